// How precisely the tools pace what they send: the simulator's pacer
// (tools/sim/Pacer, every paced run of kest_gfex_sim, --frames included)
// and a capture's replay at its own pace (tools/pcap/PcapReplay, -R). Each
// send's moment is taken against the moment it was due, on the monotonic
// clock, at 1 000, 10 000 and 100 000 sends a second. Nothing is sent: the
// send is the clock read. The tests assert only that no send leaves early
// and that each one leaves within a bound no loaded machine misses; how
// late a send leaves is the scheduler's and the machine's, measured here.
#ifndef KEST_BENCH_PACING_ROUNDS_H
#define KEST_BENCH_PACING_ROUNDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KestBench
{

struct CPacingRow
{
    std::string m_what;    // "sim pacer", "pcap replay"
    double m_rate = 0;     // sends a second asked for
    std::size_t m_sends = 0;
    std::string m_note;    // set: the row was not measured, and why
    int64_t m_p50 = 0;     // ns after the moment due
    int64_t m_p99 = 0;
    int64_t m_max = 0;
    int64_t m_min = 0;
};

// The rows of one run: each rate for 0.2 s (0.02 s with bQuick); the
// replay's capture is written into refDir and removed.
std::vector<CPacingRow> RunPacingRounds(bool bQuick, const std::string& refDir);

// The table on standard output, and rows of section "pacing" appended to
// summary.csv (lpSummary).
void ReportPacing(const std::vector<CPacingRow>& refRows, FILE* lpSummary);

} // namespace KestBench

#endif // KEST_BENCH_PACING_ROUNDS_H
