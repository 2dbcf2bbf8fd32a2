/*
 * Turns the results of a finished benchmark run into tables on stdout and a comma-separated
 * summary file. The entry point at the end opens the summary, sorts the latency samples in place,
 * then calls one section writer for each measurement family that was selected, and lastly prints
 * the verdicts against the targets. Section writers share the run and the open summary handle;
 * they do no measuring, only medians, percentiles and ratios over what the run holds. The sort has
 * to come first, because the latency section takes its maximum from the last element. Where rounds
 * can be matched, a ratio is formed round by round and the median of those is shown.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KestBench
{

namespace
{

// Indexed by poll kind, in the same order as kPollKey and the run's m_pollSamples. A kind added in
// the middle must be added at the same place in both tables: a shifted entry labels another kind's
// numbers, and a missing one leaves a null pointer at the end.
const char* const kPollName[POLL_COUNT] = {
    "KestRecv, nothing waiting (library)",
    "KestRecv recv_batch=32, nothing waiting",
    "bare non-blocking recv (the limit)",
    "bare recvmmsg of 32 (burst mode's limit)",
    "bare recv + 1 KiB clear, 16-byte stores",
    "bare recv + 1 KiB clear, 32-byte stores",
    "epoll_wait, timeout 0",
    "1 KiB clear, 16-byte stores (SSE2)",
    "1 KiB clear, 32-byte stores (AVX)",
    "1 KiB clear, glibc memset",
    "1 KiB clear, rep stosq",
    "clock_gettime(CLOCK_MONOTONIC)",
    "clock_gettime(CLOCK_REALTIME)",
    "lfence; rdtsc (the TSC read alone)",
};
// The stable names for the summary file; ReportPoll appends _ns, so the first one is written as
// kestrecv_ns. Scripts that read the summary depend on these, while the names above can be
// reworded freely.
const char* const kPollKey[POLL_COUNT] = {"kestrecv",     "kestrecv_batch32",    "bare_recv",           "bare_recvmmsg32",
                                          "bare_recv_clear_sse", "bare_recv_clear_avx", "epoll_wait0",
                                          "clear_sse",    "clear_avx",           "clear_memset",
                                          "clear_rep_stos", "clock_gettime", "clock_gettime_realtime",
                                          "tsc_ordered"};

// Targets, as ratios within one run.
const double kLatencyTarget = 1.03;    // library p50 (and p99) over the busy loop's
// Both this and the latency target are ceilings on a time ratio, met at or below the value.
const double kEmptyPollTarget = 1.03;  // empty KestRecv over a bare recv
// The two drain targets are floors on a rate ratio, met at or above the value: 0.9 below still
// passes a library that drains 10% slower than the recvmmsg loop.
const double kBatchOverSingle = 1.5;   // drain rate, recv_batch=32 over the single mode
const double kBatchOverMmsg = 0.9;     // drain rate, recv_batch=32 over a recvmmsg loop of 32

bool Has(const std::vector<EReceiver>& refList, EReceiver rx)
{
    return std::find(refList.begin(), refList.end(), rx) != refList.end();
}

const char* Verdict(bool bMet)
{
    return bMet ? "met" : "MISSED";
}

// Prints one table per paced rate and writes the same cells to the summary, each receiver beside
// the busy loop at the same rate. It relies on WriteReport having sorted m_lat and m_share.
// Columns p50 to max come from the samples of all rounds pooled, whereas the x columns are medians
// of per-round ratios, so dividing two printed percentiles need not give the printed ratio.
void ReportLatency(CRun& refRun, FILE* lpSummary)
{
    const COptions& opt = refRun.m_opt;
    std::printf("\nOne-way latency, us: just before sendto -> callback entry; %d round(s) per cell, pooled\n",
                opt.m_reps);
    std::printf("share: callback entry - sendto returned (the receiver's own part; may be negative)\n");
    std::printf("p50 x, p99 x: ratio to the busy recv loop, round by round against the busy round next to it,\n"
                "median over the rounds (drift between rounds cancels)\n");
    std::printf("preempt: involuntary context switches of the receiver in those rounds (blocking receivers\n"
                "sleep voluntarily; for busy pollers every one is time another task took from them)\n");
    for (size_t ri = 0; ri < refRun.m_rates.size(); ++ri)
    {
        // The achieved rate is the median over the busy loop's rounds only; it is not an average
        // over the receivers in the table.
        std::printf("\n%.0f datagrams/s paced (sender achieved %.0f/s)\n", refRun.m_rates[ri],
                    Median(refRun.m_latency[RX_BUSY][ri].m_sendRate));
        std::printf("%-20s %7s %5s %8s %8s %8s %8s %9s | %8s %8s | %6s %6s | %7s\n", "receiver", "samples", "lost",
                    "p50", "p90", "p99", "p99.9", "max", "share50", "share99", "p50 x", "p99 x", "preempt");
        const CLatencyCell& base = refRun.m_latency[RX_BUSY][ri];
        for (EReceiver r : refRun.m_latencyRx)
        {
            const CLatencyCell& cell = refRun.m_latency[r][ri];
            const char* lpKey = kReceivers[r].m_key;
            int64_t pv[4];
            for (int i = 0; i < 4; ++i)
            {
                pv[i] = Percentile(cell.m_lat, kPcts[i]);
            }
            // The samples are in ascending order, so the last is the largest. The check matters
            // because back() on an empty vector is undefined.
            const int64_t mx = cell.m_lat.empty() ? 0 : cell.m_lat.back();
            char r50[16];
            char r99[16];
            // The last argument is an index into kPcts, not a percentile: 0 selects p50 and 2
            // selects p99, matching the names array below.
            std::snprintf(r50, sizeof(r50), "%.3f", Median(PairedRatios(cell, base, 0)));
            std::snprintf(r99, sizeof(r99), "%.3f", Median(PairedRatios(cell, base, 2)));
            std::printf("%-20s %7zu %5llu %8s %8s %8s %8s %9s | %8s %8s | %6s %6s | %7lld\n", kReceivers[r].m_name,
                        cell.m_lat.size(), static_cast<unsigned long long>(cell.m_lost), Us(pv[0]).c_str(),
                        Us(pv[1]).c_str(), Us(pv[2]).c_str(), Us(pv[3]).c_str(), Us(mx).c_str(),
                        Us(Percentile(cell.m_share, 0.50)).c_str(), Us(Percentile(cell.m_share, 0.99)).c_str(), r50,
                        r99, static_cast<long long>(cell.m_preempted));
            const char* names[] = {"p50_ns", "p90_ns", "p99_ns", "p99.9_ns"};
            for (int i = 0; i < 4; ++i)
            {
                std::string ratio;
                // Per-round ratios exist only for the first kPairPcts percentiles. The rest fall
                // back to the ratio of the pooled values, which does not cancel drift between
                // rounds, so the two kinds of ratio in this column should not be compared closely.
                if (i < kPairPcts)
                {
                    char text[16];
                    std::snprintf(text, sizeof(text), "%.3f", Median(PairedRatios(cell, base, i)));
                    ratio = text;
                }
                else
                {
                    ratio = Ratio(static_cast<double>(pv[i]), static_cast<double>(Percentile(base.m_lat, kPcts[i])));
                }
                std::fprintf(lpSummary, "latency,%s,%.0f,%s,%lld,%s\n", lpKey, refRun.m_rates[ri], names[i],
                             static_cast<long long>(pv[i]), ratio.c_str());
            }
            // The maximum is a single sample out of all rounds, so its ratio is pooled over pooled
            // as well.
            std::fprintf(
                lpSummary, "latency,%s,%.0f,max_ns,%lld,%s\n", lpKey, refRun.m_rates[ri], static_cast<long long>(mx),
                Ratio(static_cast<double>(mx), base.m_lat.empty() ? 0 : static_cast<double>(base.m_lat.back()))
                    .c_str());
            // %g drops trailing zeros, so 0.50 and 0.99 give the metrics share_p50_ns and
            // share_p99_ns. Shares can be negative, and so can their ratios.
            for (double pc : {0.50, 0.99})
            {
                std::fprintf(lpSummary, "latency,%s,%.0f,share_p%g_ns,%lld,%s\n", lpKey, refRun.m_rates[ri], pc * 100,
                             static_cast<long long>(Percentile(cell.m_share, pc)),
                             Ratio(static_cast<double>(Percentile(cell.m_share, pc)),
                                   static_cast<double>(Percentile(base.m_share, pc)))
                                 .c_str());
            }
            // Counts have no ratio; the trailing comma keeps the sixth column present but empty,
            // so each row has as many fields as the header.
            std::fprintf(lpSummary, "latency,%s,%.0f,lost,%llu,\n", lpKey, refRun.m_rates[ri],
                         static_cast<unsigned long long>(cell.m_lost));
            std::fprintf(lpSummary, "latency,%s,%.0f,preempted,%lld,\n", lpKey, refRun.m_rates[ri],
                         static_cast<long long>(cell.m_preempted));
        }
    }
}

// The receivers with rx_timestamp=sw beside a hand-written recvmsg loop that
// reads SO_TIMESTAMPING itself, in the same paced rounds: the time from the
// kernel's stamp to the callback (to the loop's return from recvmsg), and
// what the stamps cost the drain.
void ReportStamps(CRun& refRun, FILE* lpSummary)
{
    const EReceiver stamped[] = {RX_LIB_STAMP, RX_LIB_BATCH_STAMP, RX_RECVMSG_STAMP};
    // The recvmsg loop is the divisor of the stamp ratios, so without it the whole section is left
    // out, including the drain costs further down.
    if (!Has(refRun.m_latencyRx, RX_RECVMSG_STAMP))
    {
        return;
    }
    std::printf("\nStamp to callback, us: the kernel's software receive stamp -> callback entry (CLOCK_REALTIME;\n"
                "for the recvmsg loop: -> its return); x loop: paired ratio to the recvmsg loop's, median over rounds\n");
    for (size_t ri = 0; ri < refRun.m_rates.size(); ++ri)
    {
        std::printf("\n%.0f datagrams/s paced\n", refRun.m_rates[ri]);
        std::printf("%-22s %7s %8s %8s %8s | %7s %7s %7s\n", "receiver", "stamps", "p25", "p50", "p75", "p50 x",
                    "min", "max");
        const CLatencyCell& base = refRun.m_latency[RX_RECVMSG_STAMP][ri];
        for (EReceiver r : stamped)
        {
            CLatencyCell& cell = refRun.m_latency[r][ri];
            // WriteReport sorts only m_lat and m_share, so the stamps are put in order here,
            // before their percentiles are read. This is why the run is passed by non-const
            // reference.
            std::sort(cell.m_stamp.begin(), cell.m_stamp.end());
            const std::vector<double> v = PairedStampRatios(cell, base, 0);
            std::printf("%-22s %7zu %8s %8s %8s | %7.3f %7.3f %7.3f\n", kReceivers[r].m_name, cell.m_stamp.size(),
                        Us(Percentile(cell.m_stamp, 0.25)).c_str(), Us(Percentile(cell.m_stamp, 0.50)).c_str(),
                        Us(Percentile(cell.m_stamp, 0.75)).c_str(), Median(v), MinOf(v), MaxOf(v));
            // The last field is the ratio to the recvmsg loop, not to the busy loop as the
            // header's column name suggests.
            for (double pc : {0.25, 0.50, 0.75})
            {
                std::fprintf(lpSummary, "stamp,%s,%.0f,p%g_ns,%lld,%.3f\n", kReceivers[r].m_key, refRun.m_rates[ri],
                             pc * 100, static_cast<long long>(Percentile(cell.m_stamp, pc)), Median(v));
            }
        }
        // Only the single mode is judged against the 1.10 ceiling; the batch mode's figures appear
        // in the table without a verdict. When no rounds could be paired there is nothing to
        // judge, and the line says so instead of reporting a miss.
        const std::vector<double> v = PairedStampRatios(refRun.m_latency[RX_LIB_STAMP][ri], base, 0);
        std::printf("  %-20s stamp to callback p50 %.3f x the recvmsg loop's  [%s]  (<= 1.10)\n",
                    kReceivers[RX_LIB_STAMP].m_name, Median(v), v.empty() ? "not judged" : Verdict(Median(v) <= 1.10));
    }
    // This function is called for the latency family, but the rest of it reads drain results,
    // which call for the drain family to have been selected too.
    if (!refRun.m_opt.m_families[FAM_DRAIN])
    {
        return;
    }
    std::printf("\nWhat sw stamps cost a queued drain (time per datagram, paired rounds):\n");
    // Each stamped receiver is set against the same mode without stamps. The target is a ceiling
    // on time per datagram: 1.20 allows 20% more.
    const struct
    {
        EReceiver m_stamped;
        EReceiver m_base;
        double m_target;
    } kCosts[] = {{RX_LIB_BATCH_STAMP, RX_LIB_BATCH, 1.20}, {RX_LIB_STAMP, RX_LIB_POLL, 1.35}};
    // For example, 1,000,000/s plain and 800,000/s stamped are 1000 ns and 1250 ns a datagram, a
    // ratio of 1.25: within the single mode's 1.35 but over the batch mode's 1.20.
    for (const auto& c : kCosts)
    {
        // Rates: the base's over the stamped one's is the stamped one's time over the base's.
        const std::vector<double> v = PairedRatios(refRun.m_drain[c.m_base], refRun.m_drain[c.m_stamped]);
        const double q = Median(v);
        std::printf("  %-22s %.3f x %s  [%s]  (<= %.2f; rounds %.3f..%.3f)\n", kReceivers[c.m_stamped].m_name, q,
                    kReceivers[c.m_base].m_name, v.empty() ? "not judged" : Verdict(q <= c.m_target), c.m_target,
                    MinOf(v), MaxOf(v));
        std::fprintf(lpSummary, "stamp,%s,0,drain_time_ratio,%.3f,\n", kReceivers[c.m_stamped].m_key, q);
    }
    // The same cost to hand-written loops that read the stamps themselves:
    // the kernel's part (recvmsg for recv, the control data), which the
    // library's ratios above include.
    const struct
    {
        EReceiver m_stamped;
        EReceiver m_base;
    } kLoops[] = {{RX_MMSG_STAMP, RX_MMSG}, {RX_RECVMSG_STAMP, RX_BUSY}};
    for (const auto& c : kLoops)
    {
        // These lines carry no verdict that could read "not judged", so a loop that took no part
        // in the drain is skipped altogether.
        if (!Has(refRun.m_drainRx, c.m_stamped))
        {
            continue;
        }
        const std::vector<double> v = PairedRatios(refRun.m_drain[c.m_base], refRun.m_drain[c.m_stamped]);
        std::printf("  %-22s %.3f x %s  (no target: the kernel's part; rounds %.3f..%.3f)\n",
                    kReceivers[c.m_stamped].m_name, Median(v), kReceivers[c.m_base].m_name, MinOf(v), MaxOf(v));
        std::fprintf(lpSummary, "stamp,%s,0,drain_time_ratio,%.3f,\n", kReceivers[c.m_stamped].m_key, Median(v));
    }
}

// Reports two measurements per receiver: the highest paced rate held without loss, and the arrival
// rate and losses of an unpaced burst. Unlike the latency and drain sections, the ratios here are
// medians over medians, not paired by round.
void ReportThroughput(const CRun& refRun, FILE* lpSummary)
{
    std::printf("\nThroughput: paced ladder");
    for (double rate : refRun.m_ladder)
    {
        std::printf(" %.0fk", rate / 1000);
    }
    std::printf("/s, %.2f s a step, stopping at the first loss; median (min) over %d round(s)\n",
                refRun.m_ladderSeconds, refRun.m_opt.m_reps);
    std::printf("burst: %llu datagrams back to back (sendmmsg, 32 a call); rate from first to last arrival\n",
                static_cast<unsigned long long>(refRun.m_burstCount));
    std::printf("%-20s %22s %7s | %12s %7s %14s\n", "receiver", "max paced, no loss /s", "x busy", "burst rx /s",
                "x busy", "burst lost");
    const double baseHeld = Median(refRun.m_throughput[RX_BUSY].m_held);
    const double baseBurst = Median(refRun.m_throughput[RX_BUSY].m_burstRate);
    for (EReceiver r : refRun.m_throughputRx)
    {
        const CThroughputCell& cell = refRun.m_throughput[r];
        const char* lpKey = kReceivers[r].m_key;
        const double held = Median(cell.m_held);
        const double heldMin = MinOf(cell.m_held);
        // Decides whether the held rate is only a lower bound. m_senderBound runs parallel to
        // m_held, one entry per round, and a round counts when the sender was the limit and the
        // round held at least the median. More than half of all rounds must count. With three
        // rounds at 500k, 600k and 700k the median is 600k, so both upper rounds must be
        // sender-bound: 2 * 2 > 3 holds, 1 * 2 > 3 does not. No rounds gives 0 > 0, not bound.
        int nBound = 0;
        for (size_t i = 0; i < cell.m_held.size(); ++i)
        {
            nBound += cell.m_senderBound[i] && cell.m_held[i] >= held ? 1 : 0;
        }
        const bool bound = nBound * 2 > static_cast<int>(cell.m_held.size());
        char heldText[48];
        std::snprintf(heldText, sizeof(heldText), "%s%.0f (%.0f)", bound ? ">=" : "", held, heldMin);
        const double burst = Median(cell.m_burstRate);
        char lostText[40];
        std::snprintf(lostText, sizeof(lostText), "%llu/%llu", static_cast<unsigned long long>(cell.m_burstLost),
                      static_cast<unsigned long long>(cell.m_burstSent));
        std::printf("%-20s %22s %7s | %12.0f %7s %14s\n", kReceivers[r].m_name, heldText, Ratio(held, baseHeld).c_str(),
                    burst, Ratio(burst, baseBurst).c_str(), lostText);
        std::fprintf(lpSummary, "throughput,%s,,max_paced_no_loss_per_s,%.0f,%s\n", lpKey, held,
                     Ratio(held, baseHeld).c_str());
        std::fprintf(lpSummary, "throughput,%s,,max_paced_no_loss_min_per_s,%.0f,\n", lpKey, heldMin);
        // The ">=" of the table is not part of the numeric field, so it goes out as a separate 0
        // or 1; without it a reader of the summary could take a sender's limit for the receiver's.
        std::fprintf(lpSummary, "throughput,%s,,max_paced_sender_bound,%d,\n", lpKey, bound ? 1 : 0);
        std::fprintf(lpSummary, "throughput,%s,,burst_received_per_s,%.0f,%s\n", lpKey, burst,
                     Ratio(burst, baseBurst).c_str());
        std::fprintf(lpSummary, "throughput,%s,,burst_lost,%llu,\n", lpKey,
                     static_cast<unsigned long long>(cell.m_burstLost));
    }
    std::printf("'>=': the sender could not pace faster (or the ladder ended): the receiver was not the limit\n");
}

// Reports how fast each receiver empties a queue that was filled while it waited. The ratios are
// of rates, so above 1 means faster, the opposite of the latency tables.
void ReportDrain(const CRun& refRun, FILE* lpSummary)
{
    const CPrivileges& priv = refRun.m_priv;
    std::printf("\nBurst drain: %llu datagrams queued while the receiver waits (it stops polling before the burst\n"
                "is sent and drains once the sender is done); rate from the first to the last arrival;\n"
                "median (min) over %d round(s); x: paired with the other rounds of the same repetition\n",
                static_cast<unsigned long long>(refRun.m_drainCount), refRun.m_opt.m_reps);
    // The buffer grant decides how the numbers may be read: if the burst cannot fit, drops reflect
    // the buffer and not the receiver. ReportTargets tests the same flag and withholds its drain
    // verdicts when it is false.
    if (priv.m_rcvbufForce)
    {
        std::printf("receive buffers: SO_RCVBUFFORCE granted (%d bytes read back for %d asked): the whole burst "
                    "fits\n",
                    priv.m_granted, kDrainRcvbuf);
    }
    else
    {
        std::printf("receive buffers: SO_RCVBUFFORCE refused here (%s: %s).\n"
                    "No buffer exceeds net.core.rmem_max (%ld bytes; %d read back for %d asked), so part of\n"
                    "the burst may be dropped: the drops are shown and the drain targets are not judged. For\n"
                    "a buffer that holds it all, run as root outside a user namespace (scripts/bench --privileged).\n",
                    priv.m_userNamespace ? "inside a user namespace" : "no CAP_NET_ADMIN",
                    std::strerror(priv.m_forceErrno), priv.m_rmemMax, priv.m_granted, kDrainRcvbuf);
    }
    std::printf("%-20s %20s %7s %9s %15s %14s\n", "receiver", "drain /s (min)", "x busy", "x single", "rcvbuf granted",
                "lost");
    const CDrainCell& busy = refRun.m_drain[RX_BUSY];
    const CDrainCell& single = refRun.m_drain[RX_LIB_POLL];
    for (EReceiver r : refRun.m_drainRx)
    {
        const CDrainCell& cell = refRun.m_drain[r];
        const char* lpKey = kReceivers[r].m_key;
        const double rate = Median(cell.m_rate);
        char rateText[40];
        std::snprintf(rateText, sizeof(rateText), "%.0f (%.0f)", rate, MinOf(cell.m_rate));
        char xBusy[16];
        char xSingle[16];
        // Both ratios are formatted once, and the same text goes to the table and the summary, so
        // the two cannot differ in rounding.
        std::snprintf(xBusy, sizeof(xBusy), "%.3f", Median(PairedRatios(cell, busy)));
        std::snprintf(xSingle, sizeof(xSingle), "%.3f", Median(PairedRatios(cell, single)));
        char lostText[40];
        std::snprintf(lostText, sizeof(lostText), "%llu/%llu", static_cast<unsigned long long>(cell.m_lost),
                      static_cast<unsigned long long>(cell.m_sent));
        // The ratio to the single mode is blank in the table for hand-written loops, but the
        // summary's x_lib_poll row below is written for them too.
        std::printf("%-20s %20s %7s %9s %15d %14s\n", kReceivers[r].m_name, rateText, xBusy,
                    kReceivers[r].m_library ? xSingle : "", cell.m_rcvbuf, lostText);
        std::fprintf(lpSummary, "drain,%s,,drain_per_s,%.0f,%s\n", lpKey, rate, xBusy);
        std::fprintf(lpSummary, "drain,%s,,drain_min_per_s,%.0f,\n", lpKey, MinOf(cell.m_rate));
        std::fprintf(lpSummary, "drain,%s,,x_lib_poll,%s,\n", lpKey, xSingle);
        std::fprintf(lpSummary, "drain,%s,,rcvbuf_bytes,%d,\n", lpKey, cell.m_rcvbuf);
        std::fprintf(lpSummary, "drain,%s,,lost,%llu,\n", lpKey, static_cast<unsigned long long>(cell.m_lost));
    }
    std::printf("rcvbuf granted: the receiving socket's SO_RCVBUF read back (the kernel doubles what it is asked);\n"
                "the library's comes from the rcvbuf key of its configuration, the hand-written loops ask for\n"
                "%d bytes themselves. A library that does not know a key ignores it.\n",
                kDrainRcvbuf);
}

// Reports the cost of a poll that finds nothing, beside the costs of its possible parts such as
// clearing a buffer or reading a clock. Each element of m_pollSamples holds one kind's samples,
// one per batch, in ns per call.
void ReportPoll(const CRun& refRun, FILE* lpSummary)
{
    const std::vector<double>* samples = refRun.m_pollSamples;
    std::printf("\nEmpty poll, ns per call: median of %zu batches, nothing waiting, on the receiver's processor\n",
                samples[POLL_BARE].size());
    const double bare = Median(samples[POLL_BARE]);
    std::printf("%-42s %9s %9s %9s\n", "", "ns", "min", "x bare");
    for (int k = 0; k < POLL_COUNT; ++k)
    {
        const double med = Median(samples[k]);
        // A median of exactly 0 marks a kind that was not measured; it is left out of the table
        // and the summary alike, so readers must not count on each key being there.
        if (med == 0)
        {
            continue;  // no AVX on this processor
        }
        const double mn = MinOf(samples[k]);
        // Depends on the enum's order: the kinds up to kLastSystemCallPoll are compared with a
        // bare recv, while the later ones, the bare clears and clock reads, are parts of a poll
        // and get no ratio.
        const bool bPoll = k <= kLastSystemCallPoll;
        std::printf("%-42s %9.1f %9.1f %9s\n", kPollName[k], med, mn, bPoll ? Ratio(med, bare).c_str() : "");
        std::fprintf(lpSummary, "empty_poll,,,%s_ns,%.1f,%s\n", kPollKey[k], med,
                     bPoll ? Ratio(med, bare).c_str() : "");
    }
    std::printf("(blocking recv and epoll_wait(-1) never poll; KestRecvStart polls with KestRecv)\n");
    const double mmsg = Median(samples[POLL_BARE_MMSG]);
    // Both kinds must have been measured, or the quotient would mean nothing.
    if (mmsg > 0 && Median(samples[POLL_LIB_BATCH]) > 0)
    {
        std::printf("burst mode's empty poll: %s x a bare recvmmsg of 32 (no target)\n",
                    Ratio(Median(samples[POLL_LIB_BATCH]), mmsg).c_str());
    }
}

// Prints one table of start times against growing file size, and is used for both the key series
// and the re-entry series. The cost of a start that has nothing to do with reading is subtracted
// first, so that the time per item shows whether reading stays linear. In the summary the rate
// column carries the row's size.
void ReportConfigSeries(const CConfigResults& refConfig, const std::vector<CConfigRow>& refRows, const char* lpSizeName,
                        const char* lpPerName, const char* lpSection, FILE* lpSummary)
{
    // If the base start gave no time, nothing is subtracted and the reading column then includes
    // the whole start.
    const double baseMs = refConfig.m_base.m_startMs > 0 ? refConfig.m_base.m_startMs : 0;
    std::printf("%-24s %7s %8s %13s %11s %12s %8s %12s\n", lpSizeName, "lines", "file KB", "KestStart ms",
                "reading ms", lpPerName, "x first", "peak RSS MB");
    // Time per item of the first measured row, against which later rows are divided. Zero means
    // not set yet, so rows that were not run, or whose reading time came out as 0, do not become
    // the reference.
    double firstPer = 0;
    for (const CConfigRow& row : refRows)
    {
        // A size that was never started shows its note in place of numbers, and its summary row
        // keeps the value and ratio fields empty, which tells it apart from a measured 0.
        if (row.m_tries == 0)
        {
            std::printf("%-24d %7llu %8.1f   %s\n", row.m_size, static_cast<unsigned long long>(row.m_lines),
                        static_cast<double>(row.m_bytes) / 1024.0, row.m_note.c_str());
            std::fprintf(lpSummary, "%s,lib-poll,%d,start_ms,,\n", lpSection, row.m_size);
            continue;
        }
        // A small file's start can be quicker than the base start through noise alone; the clamp
        // keeps that from showing as negative reading time.
        const double readingMs = std::max(0.0, row.m_startMs - baseMs);
        // Milliseconds to nanoseconds, then per item: a 12 ms start over a 2 ms base with 10,000
        // keys is 10 ms of reading, or 1000 ns per key.
        const double perNs = readingMs * 1e6 / row.m_size;
        if (firstPer == 0)
        {
            firstPer = perNs;
        }
        char rcText[48] = "";
        // A start that returned an error code still has its time shown and still counts in the
        // ratios; the code is appended to the line and written as start_rc.
        if (row.m_rc != 0)
        {
            std::snprintf(rcText, sizeof(rcText), "  (KestStart returned %d)", row.m_rc);
        }
        std::printf("%-24d %7llu %8.1f %13.2f %11.2f %12.1f %8s %12.1f%s\n", row.m_size,
                    static_cast<unsigned long long>(row.m_lines), static_cast<double>(row.m_bytes) / 1024.0,
                    row.m_startMs, readingMs, perNs, Ratio(perNs, firstPer).c_str(),
                    static_cast<double>(row.m_peakRssKb) / 1024.0, rcText);
        std::fprintf(lpSummary, "%s,lib-poll,%d,start_ms,%.3f,\n", lpSection, row.m_size, row.m_startMs);
        std::fprintf(lpSummary, "%s,lib-poll,%d,reading_ns_per_item,%.1f,%s\n", lpSection, row.m_size, perNs,
                     Ratio(perNs, firstPer).c_str());
        std::fprintf(lpSummary, "%s,lib-poll,%d,peak_rss_kb,%ld,\n", lpSection, row.m_size, row.m_peakRssKb);
        std::fprintf(lpSummary, "%s,lib-poll,%d,start_rc,%d,\n", lpSection, row.m_size, row.m_rc);
    }
}

// Prints the base start, then the two series that have it taken off. The section names handed
// down, config_keys and config_reentries, become the first field of the summary rows.
void ReportConfig(const CRun& refRun, FILE* lpSummary)
{
    const CConfigResults& config = refRun.m_config;
    std::printf("\nConfiguration reading: KestStart on generated files, each start in a process of its own,\n"
                "fastest of up to 3 starts (one when a start takes over 2 s; stopped after %.0f s)\n",
                config.m_capSeconds);
    if (config.m_base.m_tries > 0)
    {
        std::printf("the five keys alone: %.2f ms (socket, join, log lines: all but the reading; taken off below)\n",
                    config.m_base.m_startMs);
        std::fprintf(lpSummary, "config_base,lib-poll,5,start_ms,%.3f,\n", config.m_base.m_startMs);
    }
    else
    {
        std::printf("the five keys alone: %s\n", config.m_base.m_note.c_str());
    }
    std::printf("\nSection config holding that many distinct keys (unknown to the library, so ignored)\n");
    ReportConfigSeries(config, config.m_keys, "keys in section config", "ns per key", "config_keys", lpSummary);
    std::printf("\nSections re-entered: %d sections, then that many re-entries cycling over them, each a header\n"
                "and one new key; section config last\n",
                config.m_sections);
    ReportConfigSeries(config, config.m_reentries, "section re-entries", "ns per entry", "config_reentries",
                       lpSummary);
    std::printf("x first: time per key (or re-entry) over the first row's. It stays near 1 down a column when\n"
                "reading is linear in the file's size and grows with the size when it is not.\n");
}

// Judges the run against the targets on stdout only: nothing here goes to the summary file, and a
// missed target does not change what WriteReport returns. Each block recomputes its ratios from
// the run, so it can be changed without touching the section tables.
void ReportTargets(const CRun& refRun)
{
    const COptions& opt = refRun.m_opt;
    if (!opt.m_families[FAM_LATENCY] && !opt.m_families[FAM_POLL] && !opt.m_families[FAM_DRAIN])
    {
        return;  // the other families have none
    }
    std::printf("\nTargets (shown, not enforced):\n");
    if (opt.m_families[FAM_LATENCY])
    {
        std::printf(" one-way latency, library over the hand-written busy loop, paired rounds:\n");
        for (size_t ri = 0; ri < refRun.m_rates.size(); ++ri)
        {
            for (EReceiver r : {RX_LIB_POLL, RX_LIB_LOOP})
            {
                const CLatencyCell& cell = refRun.m_latency[r][ri];
                // Indexes into kPcts: p50 and p99, the two percentiles that have a target.
                for (int i : {0, 2})
                {
                    const std::vector<double> v = PairedRatios(cell, refRun.m_latency[RX_BUSY][ri], i);
                    const double q = Median(v);
                    std::printf("  %-20s %6.0f/s  p%-2.0f %.3f x busy  [%s]  (<= %.3f; quartiles %.3f..%.3f; "
                                "rounds %.3f..%.3f)\n",
                                kReceivers[r].m_name, refRun.m_rates[ri], kPcts[i] * 100, q,
                                Verdict(q <= kLatencyTarget), kLatencyTarget, QuartileOf(v, 0.25),
                                QuartileOf(v, 0.75), MinOf(v), MaxOf(v));
                }
            }
        }
    }
    if (opt.m_families[FAM_POLL])
    {
        std::printf(" empty poll, KestRecv over a bare non-blocking recv:\n");
        // The verdict uses the ratio of the two overall medians; the paired-batch median is
        // printed beside it for comparison and is not judged. Flooring the divisor at 1 ns avoids
        // a division by zero when the bare recv has a zero median.
        const double q =
            Median(refRun.m_pollSamples[POLL_LIB]) / std::max(1.0, Median(refRun.m_pollSamples[POLL_BARE]));
        // The kinds alternate batch by batch: batch b of one is paired with
        // batch b of the other.
        const std::vector<double>& lib = refRun.m_pollSamples[POLL_LIB];
        const std::vector<double>& bare = refRun.m_pollSamples[POLL_BARE];
        std::vector<double> v;
        // Stops at the shorter series so that each batch has a partner, and drops pairs with a
        // zero on either side, which would give an infinite or meaningless ratio.
        for (size_t b = 0; b < std::min(lib.size(), bare.size()); ++b)
        {
            if (lib[b] > 0 && bare[b] > 0)
            {
                v.push_back(lib[b] / bare[b]);
            }
        }
        std::printf("  empty KestRecv %.3f x bare recv  [%s]  (<= %.3f; paired batches: median %.3f, quartiles "
                    "%.3f..%.3f, batches %.3f..%.3f)\n",
                    q, Verdict(q <= kEmptyPollTarget), kEmptyPollTarget, Median(v), QuartileOf(v, 0.25),
                    QuartileOf(v, 0.75), MinOf(v), MaxOf(v));
    }
    if (opt.m_families[FAM_LATENCY])
    {
        std::printf(" the library against what most programs do:\n");
        for (size_t ri = 0; ri < refRun.m_rates.size(); ++ri)
        {
            for (EReceiver r : {RX_LIB_POLL, RX_LIB_LOOP})
            {
                // Collects each comparison the library loses, so an empty string means met. The
                // test uses pooled percentiles, not paired rounds, and a tie counts as a loss. An
                // entry is the rival's key and the percentile, ending for instance in @p99.9.
                std::string missed;
                for (EReceiver o : {RX_BLOCK, RX_EPOLL})
                {
                    for (double pc : kPcts)
                    {
                        if (Percentile(refRun.m_latency[r][ri].m_lat, pc) >=
                            Percentile(refRun.m_latency[o][ri].m_lat, pc))
                        {
                            char text[48];
                            std::snprintf(text, sizeof(text), " %s@p%g", kReceivers[o].m_key, pc * 100);
                            missed += text;
                        }
                    }
                }
                std::printf("  %-20s %6.0f/s  below blocking recv and epoll at p50..p99.9  [%s]%s\n",
                            kReceivers[r].m_name, refRun.m_rates[ri], missed.empty() ? "met" : "MISSED:",
                            missed.c_str());
            }
        }
    }
    if (opt.m_families[FAM_DRAIN])
    {
        std::printf(" burst drain, recv_batch=32 (same run, paired rounds):\n");
        const CDrainCell& batch = refRun.m_drain[RX_LIB_BATCH];
        // The reason the drain targets cannot be judged, empty when they can. The checks run from
        // the most general cause to the least and the first one found is kept, which is why the
        // later ones test for an empty string. The ratios are printed either way.
        std::string why;
        if (!refRun.m_priv.m_rcvbufForce)
        {
            why = "no SO_RCVBUFFORCE here";
        }
        // These three receivers supply the two ratios below. A loss in any of them means its rate
        // was not measured on the full queue, so neither target is judged.
        for (EReceiver r : {RX_LIB_POLL, RX_LIB_BATCH, RX_MMSG})
        {
            if (why.empty() && refRun.m_drain[r].m_lost > 0)
            {
                why = std::string(kReceivers[r].m_name) + " lost datagrams, its buffer " +
                      std::to_string(refRun.m_drain[r].m_rcvbuf) + " bytes";
            }
        }
        if (refRun.m_drainCount < 10000 && why.empty())
        {
            why = "a burst below 10000 datagrams";
        }
        const struct
        {
            EReceiver m_base;
            const char* m_name;
            double m_target;
        } kDrainTargets[] = {{RX_LIB_POLL, "the single mode", kBatchOverSingle},
                             {RX_MMSG, "a recvmmsg loop of 32", kBatchOverMmsg}};
        for (const auto& t : kDrainTargets)
        {
            const std::vector<double> v = PairedRatios(batch, refRun.m_drain[t.m_base]);
            const double q = Median(v);
            // An example with nothing lost: 1.6 times the single mode passes the 1.5 floor, while
            // 0.85 times the recvmmsg loop misses 0.9.
            const std::string verdict = why.empty() ? Verdict(q >= t.m_target) : "not judged: " + why;
            std::printf("  %-20s drain %.3f x %s  [%s]  (>= %.3f; rounds %.3f..%.3f)\n",
                        kReceivers[RX_LIB_BATCH].m_name, q, t.m_name, verdict.c_str(), t.m_target, MinOf(v), MaxOf(v));
        }
    }
    // The batch mode may be absent from the latency rounds even when that family ran, so its
    // presence is checked separately.
    if (opt.m_families[FAM_LATENCY] && Has(refRun.m_latencyRx, RX_LIB_BATCH))
    {
        std::printf(" burst mode's latency beside the single mode's (no target: it is the user's trade):\n");
        for (size_t ri = 0; ri < refRun.m_rates.size(); ++ri)
        {
            const std::vector<double> v =
                PairedRatios(refRun.m_latency[RX_LIB_BATCH][ri], refRun.m_latency[RX_LIB_POLL][ri], 0);
            std::printf("  %-20s %6.0f/s  p50 %s us against %s us, %.3f x single  (rounds %.3f..%.3f)\n",
                        kReceivers[RX_LIB_BATCH].m_name, refRun.m_rates[ri],
                        Us(Percentile(refRun.m_latency[RX_LIB_BATCH][ri].m_lat, 0.5)).c_str(),
                        Us(Percentile(refRun.m_latency[RX_LIB_POLL][ri].m_lat, 0.5)).c_str(), Median(v), MinOf(v),
                        MaxOf(v));
        }
    }
}

} // namespace

// Writes the whole report and returns whether the summary was opened and closed without error. The
// file is opened before anything is printed, so a bad path gives false and no partial report; an
// existing summary is overwritten. The run is changed: its samples are left sorted and no longer
// in order of arrival.
bool WriteReport(CRun& refRun, const std::string& refSummaryPath)
{
    FILE* lpSummary = std::fopen(refSummaryPath.c_str(), "w");
    if (lpSummary == nullptr)
    {
        std::perror(refSummaryPath.c_str());
        return false;
    }
    // The last column is named for the busy loop, but several sections divide by a baseline of
    // their own: empty_poll by the bare recv, stamp by the recvmsg loop, and the config series by
    // their first measured row.
    std::fprintf(lpSummary, "section,receiver,rate,metric,value,ratio_to_busy\n");
    // All cells are sorted, whichever families were chosen; sorting an empty cell does nothing.
    // Both ReportLatency and ReportTargets read these samples afterwards.
    for (auto& row : refRun.m_latency)
    {
        for (auto& cell : row)
        {
            std::sort(cell.m_lat.begin(), cell.m_lat.end());
            std::sort(cell.m_share.begin(), cell.m_share.end());
        }
    }
    const bool* families = refRun.m_opt.m_families;
    if (families[FAM_LATENCY])
    {
        ReportLatency(refRun, lpSummary);
        ReportStamps(refRun, lpSummary);
    }
    if (families[FAM_THROUGHPUT])
    {
        ReportThroughput(refRun, lpSummary);
    }
    if (families[FAM_DRAIN])
    {
        ReportDrain(refRun, lpSummary);
    }
    if (families[FAM_POLL])
    {
        ReportPoll(refRun, lpSummary);
    }
    // Selecting the family is not enough here: the results must also be marked as having run.
    if (families[FAM_CONFIG] && refRun.m_config.m_ran)
    {
        ReportConfig(refRun, lpSummary);
    }
    ReportTargets(refRun);
    // Output to the file is buffered, so a full disk may show only when closing flushes it; the
    // result of the close therefore becomes the return value.
    return std::fclose(lpSummary) == 0;
}

} // namespace KestBench
