// The instruction profile of the receive modes' polls (--poll-profile,
// under callgrind): see PollProfile.cpp.
#ifndef KEST_BENCH_POLL_PROFILE_H
#define KEST_BENCH_POLL_PROFILE_H

#include <string>
#include <vector>

namespace KestBench
{

// Every name --poll-profile takes.
std::vector<std::string> PollProfileNames();

// nCount polls of the profile refWhich in this process; 0, 1 when it could
// not run, 2 for an unknown name.
int PollProfile(const std::string& refWhich, long nCount);

// The xdp mode's drain with and without stamps (root, the tests' veth
// link): nRounds paired drains of a queued backlog by a host that does
// nothing per record but count and read its stamps, in ns a frame.
int DrainProbe(int nRounds);

} // namespace KestBench

#endif // KEST_BENCH_POLL_PROFILE_H
