/*
 * Measures how late paced sends leave, using the clock read as the send. One path drives the
 * simulator's pacer directly; the other, built with KEST_BENCH_REPLAY, writes a temporary capture
 * and replays it with a callback that notes the time. Both reduce their lateness samples to one
 * row per rate through Summarise. The family object at the end keeps the rows from Run until
 * Report prints them and appends them to the summary, so Run has to come first.
 */
#include "PacingRounds.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "Family.h"
#include "Pacer.h"
#include "Stats.h"
#include "ToolClock.h"
#ifdef KEST_BENCH_REPLAY
#include "PcapFile.h"
#include "PcapReplay.h"
#endif

namespace KestBench
{

namespace
{

// Each rate divides a second into a whole number of nanoseconds (1000000, 100000 and 10000), so
// the integer interval in ReplayRow loses nothing. A rate such as 3000 would be cut there and
// drift from send to send.
const double kRates[] = {1000, 10000, 100000};

// Fills the row's percentiles from each send's lateness.
void Summarise(std::vector<int64_t>& refLate, CPacingRow& refRow)
{
    // The number of samples, which may be below the number of sends asked for.
    refRow.m_sends = refLate.size();
    if (refLate.empty())
    {
        refRow.m_note = "no send";
        return;
    }
    // Sorts the caller's vector in place; the smallest and largest samples are then simply its two
    // ends.
    std::sort(refLate.begin(), refLate.end());
    refRow.m_p50 = Percentile(refLate, 0.50);
    refRow.m_p99 = Percentile(refLate, 0.99);
    refRow.m_max = refLate.back();
    refRow.m_min = refLate.front();
}

// The simulator's loop without its sink: wait for send i, read the clock.
// The pacer's own start is taken just after the moment kept here, so each
// lateness is at most a clock read too large.
CPacingRow PacerRow(double dRate, std::size_t nSends)
{
    CPacingRow row;
    row.m_what = "sim pacer";
    row.m_rate = dRate;
    // WaitFor takes a pointer to a stop flag. This one stays zero, so no stop is requested through
    // it.
    static const volatile sig_atomic_t kNoStop = 0;
    std::vector<int64_t> late;
    // Room is taken before the clock starts, so that a growing vector does not add its copying to
    // the lateness of a later send.
    late.reserve(nSends);
    Kest_Tools::CPacer pacer(dRate);
    const int64_t start = Kest_Tools::MonotonicNanos();
    pacer.Start();
    const double interval = 1e9 / dRate;
    for (std::size_t i = 0; i < nSends; ++i)
    {
        if (!pacer.WaitFor(i, &kNoStop))
        {
            break;
        }
        const int64_t now = Kest_Tools::MonotonicNanos();
        // The due moment is computed from the start and not from the previous send, so one late
        // send does not shift the ones after it. At 10000 sends a second, send 3 is due 300000 ns
        // after the start.
        late.push_back(now - (start + static_cast<int64_t>(interval * static_cast<double>(i))));
    }
    Summarise(late, row);
    return row;
}

#ifdef KEST_BENCH_REPLAY
// A capture of nSends datagrams 1/rate apart, replayed at speed 1. The
// replay's start is its own, so each send is taken against the first one's
// moment plus its offset in the capture: the first is due at once.
CPacingRow ReplayRow(double dRate, std::size_t nSends, const std::string& refDir)
{
    CPacingRow row;
    row.m_what = "pcap replay";
    row.m_rate = dRate;
    const std::string path = refDir + "/pacing.pcap";
    Kest_Tools::CPcapWriter writer;
    if (writer.Open(path.c_str()) != 0)
    {
        row.m_note = "cannot write " + path;
        return row;
    }
    const uint8_t payload[16] = {};
    const int64_t interval = static_cast<int64_t>(1e9 / dRate);
    for (std::size_t i = 0; i < nSends; ++i)
    {
        // Timestamps begin at one second and are split into seconds and nanoseconds: at 1000 a
        // second, datagram 3 gets 1003000000 ns, written as 1 s and 3000000 ns.
        const int64_t at = 1000000000LL + static_cast<int64_t>(i) * interval;
        const struct timespec stamp = {static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
        if (writer.Write(stamp, {inet_addr("10.9.1.1"), 5}, {inet_addr("239.6.7.8"), 1234}, payload,
                         sizeof(payload)) != 0)
        {
            row.m_note = "cannot write " + path;
            return row;
        }
    }
    // Closing is checked like the writes, so that the replay is not started on a capture whose end
    // failed to reach the file.
    if (writer.Close() != 0)
    {
        row.m_note = "cannot write " + path;
        return row;
    }
    std::vector<int64_t> at;
    at.reserve(nSends);
    Kest_Tools::CReplayOptions options;
    options.m_speed = 1.0;
    Kest_Tools::CReplaySummary summary;
    // The callback stands in for the send: it records the moment, and its 0 reports success. As in
    // PacerRow, the vector already has its room.
    const int32_t rc = Kest_Tools::ReplayCapture(
        path.c_str(), options,
        [&at](const uint8_t*, std::size_t) {
            at.push_back(Kest_Tools::MonotonicNanos());
            return 0;
        },
        nullptr, summary);
    ::unlink(path.c_str());
    // Tested only after the unlink, so the capture is removed whether or not the replay succeeded.
    if (rc != 0)
    {
        row.m_note = "the replay failed";
        return row;
    }
    std::vector<int64_t> late;
    // Starts at 1 because the first send is the reference: 200 replayed datagrams give 199
    // samples. A lateness can be negative here. If the first send left 5 us late and the next
    // exactly on time, the second counts as -5000 ns. With an empty vector the loop does not run
    // and at[0] is not touched.
    for (std::size_t i = 1; i < at.size(); ++i)
    {
        late.push_back(at[i] - (at[0] + static_cast<int64_t>(i) * interval));
    }
    Summarise(late, row);
    return row;
}
#endif

} // namespace

// The simulator's rows come first, then the replay's, each in the order of kRates. The number of
// sends is the rate times the duration: 1000 a second gives 200 sends, or 20 in a quick run.
std::vector<CPacingRow> RunPacingRounds(bool bQuick, const std::string& refDir)
{
    std::vector<CPacingRow> rows;
    const double seconds = bQuick ? 0.02 : 0.2;
    for (double rate : kRates)
    {
        rows.push_back(PacerRow(rate, static_cast<std::size_t>(rate * seconds)));
    }
    for (double rate : kRates)
    {
#ifdef KEST_BENCH_REPLAY
        rows.push_back(ReplayRow(rate, static_cast<std::size_t>(rate * seconds), refDir));
#else
        (void)refDir;
        // Without the replay each rate still gets a row, with the reason in its note, so the table
        // shows what was left out.
        CPacingRow row;
        row.m_what = "pcap replay";
        row.m_rate = rate;
        row.m_note = "not built: the tools (libpcap) are not part of this tree";
        rows.push_back(row);
#endif
    }
    return rows;
}

void ReportPacing(const std::vector<CPacingRow>& refRows, FILE* lpSummary)
{
    std::printf("\nPacing, us late: each send's moment after the moment it was due (monotonic clock; nothing\n"
                "sent). sim pacer: the simulator's paced loop (sleeps down to 1 ms before, spins the rest);\n"
                "pcap replay: a capture's replay at speed 1, against the first send plus the capture's offset\n");
    std::printf("%-14s %8s %7s %9s %9s %9s %9s\n", "sender", "rate", "sends", "min", "p50", "p99", "max");
    for (const CPacingRow& row : refRows)
    {
        // A note means there are no figures: the row prints its reason and adds nothing to the
        // summary, where zeros would read as measurements.
        if (!row.m_note.empty())
        {
            std::printf("%-14s %8.0f   %s\n", row.m_what.c_str(), row.m_rate, row.m_note.c_str());
            continue;
        }
        std::printf("%-14s %8.0f %7zu %9.2f %9.2f %9.2f %9.2f\n", row.m_what.c_str(), row.m_rate, row.m_sends,
                    static_cast<double>(row.m_min) / 1000.0, static_cast<double>(row.m_p50) / 1000.0,
                    static_cast<double>(row.m_p99) / 1000.0, static_cast<double>(row.m_max) / 1000.0);
        // The summary keeps whole nanoseconds while the table shows microseconds: 1234 ns prints
        // as 1.23. The line ends with a comma, leaving its last field empty.
        const struct
        {
            const char* name;
            int64_t value;
        } metrics[] = {{"late_min_ns", row.m_min}, {"late_p50_ns", row.m_p50}, {"late_p99_ns", row.m_p99},
                       {"late_max_ns", row.m_max}};
        for (const auto& metric : metrics)
        {
            std::fprintf(lpSummary, "pacing,%s,%.0f,%s,%lld,\n", row.m_what.c_str(), row.m_rate, metric.name,
                         static_cast<long long>(metric.value));
        }
    }
}

namespace
{

// Runs once after the repetitions, so the repetition number passed to Run is ignored.
class CPacingFamily final : public CFamily
{
public:
    const char* Name() const override { return "pacing"; }
    const char* Help() const override
    {
        return "  pacing      how late the simulator's pacer and a capture's replay send after each\n"
               "              moment due, at 1k, 10k and 100k sends/s (nothing is sent)\n";
    }
    int Order() const override { return 30; }
    bool Once() const override { return true; }
    void Run(CFamilyContext& refCtx, int) override
    {
        // Progress goes to standard error, which keeps standard output for the tables.
        std::fprintf(stderr, "pacing\n");
        m_rows = RunPacingRounds(refCtx.m_opt.m_quick, refCtx.m_opt.m_outDir);
    }
    void Report(CFamilyContext&, FILE* lpSummary) override { ReportPacing(m_rows, lpSummary); }

private:
    // Replaced by Run and read by Report; before a Run it is empty, and the table would have only
    // its heading.
    std::vector<CPacingRow> m_rows;
};

// Must be defined ahead of the registration below, which takes a reference to it. It has static
// storage, so the pointer kept by the registry stays valid throughout main.
CPacingFamily s_family;
KEST_BENCH_FAMILY(s_family);

} // namespace


} // namespace KestBench
