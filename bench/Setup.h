// What the families of rounds share, set up once for all of them: the veth
// link whose far end lies in a namespace of its own, with the sender that
// writes whole frames onto it (the veth and ring families, the xdp drain
// probe and the xdp instruction profile), and the paired ratios every family
// reports with.
#ifndef KEST_BENCH_SETUP_H
#define KEST_BENCH_SETUP_H

#include <string>
#include <vector>

#include "Rounds.h"

namespace KestBench
{

// The frame sender of the veth link, made on the first call (root only);
// null with refWhy set when there can be none. Every family that sends
// across veth uses this one link, in this one process.
CSender* VethSender(std::string& refWhy);
// refNum[i] / refDen[i] where both are set (per repetition).
std::vector<double> Pairs(const std::vector<double>& refNum, const std::vector<double>& refDen);

} // namespace KestBench

#endif // KEST_BENCH_SETUP_H
