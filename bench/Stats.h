// What a run collects, cell by cell, and the few statistics the report
// takes of it.
#ifndef KEST_BENCH_STATS_H
#define KEST_BENCH_STATS_H

#include <cstdint>
#include <string>
#include <vector>

namespace KestBench
{

const double kPcts[] = {0.50, 0.90, 0.99, 0.999};
const int kPairPcts = 3;  // p50, p90, p99: enough samples in every round

// One receiver at one paced rate, pooled over the blocks (repetitions).
struct CLatencyCell
{
    std::vector<int64_t> m_lat;
    std::vector<int64_t> m_share;
    uint64_t m_sent = 0;
    uint64_t m_lost = 0;
    std::vector<double> m_sendRate;
    int64_t m_preempted = 0;
    // p50, p90, p99 of the cell's round in each block, 0 where the round gave
    // no sample: rounds of one block ran side by side, so their ratios are
    // free of the drift between blocks.
    std::vector<std::vector<double>> m_blockPct;
    // Receivers with stamps: the stamp to callback times, pooled, and their
    // p50, p90, p99 block by block, as above.
    std::vector<int64_t> m_stamp;
    std::vector<std::vector<double>> m_stampBlockPct;

    void AddBlock(size_t nBlock, const std::vector<int64_t>& refRoundLat);
    void AddStampBlock(size_t nBlock, const std::vector<int64_t>& refRoundStamps);
};

// As PairedRatios of the two cells' stamp to callback times.
std::vector<double> PairedStampRatios(const CLatencyCell& refCell, const CLatencyCell& refBase, int nPct);

// Ratio of refCell's percentile kPcts[nPct] to refBase's, block by block,
// where both rounds gave samples.
std::vector<double> PairedRatios(const CLatencyCell& refCell, const CLatencyCell& refBase, int nPct);

struct CThroughputCell
{
    std::vector<double> m_held;  // highest paced rate without loss, per block
    std::vector<bool> m_senderBound;
    std::vector<double> m_burstRate;
    uint64_t m_burstLost = 0;
    uint64_t m_burstSent = 0;
};

// A queued burst drained, per block (0: the round failed).
struct CDrainCell
{
    std::vector<double> m_rate;
    uint64_t m_lost = 0;
    uint64_t m_sent = 0;
    int m_rcvbuf = -1;  // the receiving socket's buffer, read back in the last round
};

// Ratio of refCell's drain rate to refBase's, block by block.
std::vector<double> PairedRatios(const CDrainCell& refCell, const CDrainCell& refBase);

// One KestStart on a generated configuration file.
struct CConfigRow
{
    int m_size = 0;            // keys, or re-entries
    uint64_t m_lines = 0;
    uint64_t m_bytes = 0;
    double m_startMs = -1;     // fastest of the tries; < 0 when not measured
    int m_tries = 0;
    long m_peakRssKb = 0;      // of the fastest try's process
    int m_rc = 0;              // KestStart's result
    std::string m_note;        // why it was not measured, when it was not
};

struct CConfigResults
{
    CConfigRow m_base;                 // the five keys alone: everything KestStart does besides reading
    std::vector<CConfigRow> m_keys;    // section config with that many distinct keys
    std::vector<CConfigRow> m_reentries;
    int m_sections = 0;                // the re-entries cycle over this many sections
    double m_capSeconds = 0;           // a start that takes longer is stopped
    bool m_ran = false;
    bool m_budgetHit = false;          // sizes were skipped for the time budget
};

int64_t Percentile(const std::vector<int64_t>& refSorted, double dP);
double Median(std::vector<double> values);
double MinOf(const std::vector<double>& refValues);
double MaxOf(const std::vector<double>& refValues);
// The value at rank dQ of the sorted values, the nearest rank (0.25: the
// first quartile, 0.75: the third); 0 for none.
double QuartileOf(std::vector<double> values, double dQ);

// "%.3f" of dValue / dBase, "-" when dBase is 0.
std::string Ratio(double dValue, double dBase);

// Nanoseconds as microseconds, "%.2f".
std::string Us(int64_t nNs);

} // namespace KestBench

#endif // KEST_BENCH_STATS_H
