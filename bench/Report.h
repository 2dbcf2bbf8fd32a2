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
    COptions m_opt;
    CCpus m_cpus;
    CPrivileges m_priv;
    bool m_budgetHit = false;

    // Which receivers each family measures, in the order of its rows.
    std::vector<EReceiver> m_latencyRx;
    std::vector<EReceiver> m_throughputRx;
    std::vector<EReceiver> m_drainRx;

    std::vector<double> m_rates;    // paced latency: datagrams per second
    std::vector<double> m_seconds;  // and how long each round sends
    std::vector<double> m_ladder;   // paced throughput steps
    double m_ladderSeconds = 0;
    uint64_t m_burstCount = 0;      // the throughput family's burst
    uint64_t m_drainCount = 0;      // the drain family's queued burst

    std::vector<std::vector<CLatencyCell>> m_latency;  // [receiver][rate]
    CThroughputCell m_throughput[RX_COUNT];
    CDrainCell m_drain[RX_COUNT];
    std::vector<double> m_pollSamples[POLL_COUNT];
    CConfigResults m_config;
};

// Prints the tables and the targets on standard output and writes every
// figure to refSummaryPath. Sorts the latency cells. False when the summary
// could not be written.
bool WriteReport(CRun& refRun, const std::string& refSummaryPath);

} // namespace KestBench

#endif // KEST_BENCH_REPORT_H
