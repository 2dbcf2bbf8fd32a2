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

} // namespace KestBench

#endif // KEST_BENCH_POLL_PROFILE_H
