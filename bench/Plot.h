// The latency plot: percentile curves, one panel per paced rate, one line
// per receiver.
#ifndef KEST_BENCH_PLOT_H
#define KEST_BENCH_PLOT_H

#include <string>
#include <vector>

#include "Receivers.h"
#include "Stats.h"

namespace KestBench
{

// refCells[receiver][rate] must be sorted. x runs in "nines" (0 = p0,
// 1 = p90, 2 = p99, ...), y is the latency on a log scale.
void WriteSvg(const std::string& refPath, const std::vector<double>& refRates,
              const std::vector<std::vector<CLatencyCell>>& refCells, const std::vector<EReceiver>& refReceivers,
              const std::string& refTitle);

} // namespace KestBench

#endif // KEST_BENCH_PLOT_H
