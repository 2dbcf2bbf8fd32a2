// Everything a run collected, and the tables, summary.csv and targets made
// of it.
#ifndef KEST_BENCH_REPORT_H
#define KEST_BENCH_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"
#include "Rounds.h"
#include "Stats.h"

namespace KestBench
{

struct CRun
{
    COptions opt;
    CCpus cpus;
    CPrivileges priv;
    bool budgetHit = false;

    // Which receivers each family measures, in the order of its rows.
    std::vector<EReceiver> latencyRx;
    std::vector<EReceiver> throughputRx;
    std::vector<EReceiver> drainRx;

    std::vector<double> rates;    // paced latency: datagrams per second
    std::vector<double> seconds;  // and how long each round sends
    std::vector<double> ladder;   // paced throughput steps
    double ladderSeconds = 0;
    uint64_t burstCount = 0;      // the throughput family's burst
    uint64_t drainCount = 0;      // the drain family's queued burst

    std::vector<std::vector<CLatencyCell>> latency;  // [receiver][rate]
    CThroughputCell throughput[RX_COUNT];
    CDrainCell drain[RX_COUNT];
    std::vector<double> pollSamples[POLL_COUNT];
    CConfigResults config;
};

// Prints the tables and the targets on standard output and writes every
// figure to refSummaryPath. Sorts the latency cells. False when the summary
// could not be written.
bool WriteReport(CRun& refRun, const std::string& refSummaryPath);

} // namespace KestBench

#endif // KEST_BENCH_REPORT_H
