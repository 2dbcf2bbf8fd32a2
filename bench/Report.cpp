#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KestBench
{

namespace
{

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
};
const char* const kPollKey[POLL_COUNT] = {"kestrecv",     "kestrecv_batch32",    "bare_recv",           "bare_recvmmsg32",
                                          "bare_recv_clear_sse", "bare_recv_clear_avx", "epoll_wait0",
                                          "clear_sse",    "clear_avx",           "clear_memset",
                                          "clear_rep_stos", "clock_gettime"};

// Targets, as ratios within one run.
const double kLatencyTarget = 1.03;    // library p50 (and p99) over the busy loop's
const double kEmptyPollTarget = 1.10;  // empty KestRecv over a bare recv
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

void ReportLatency(CRun& refRun, FILE* lpSummary)
{
    const COptions& opt = refRun.opt;
    std::printf("\nOne-way latency, us: just before sendto -> callback entry; %d round(s) per cell, pooled\n",
                opt.reps);
    std::printf("share: callback entry - sendto returned (the receiver's own part; may be negative)\n");
    std::printf("p50 x, p99 x: ratio to the busy recv loop, round by round against the busy round next to it,\n"
                "median over the rounds (drift between rounds cancels)\n");
    std::printf("preempt: involuntary context switches of the receiver in those rounds (blocking receivers\n"
                "sleep voluntarily; for busy pollers every one is time another task took from them)\n");
    for (size_t ri = 0; ri < refRun.rates.size(); ++ri)
    {
        std::printf("\n%.0f datagrams/s paced (sender achieved %.0f/s)\n", refRun.rates[ri],
                    Median(refRun.latency[RX_BUSY][ri].sendRate));
        std::printf("%-20s %7s %5s %8s %8s %8s %8s %9s | %8s %8s | %6s %6s | %7s\n", "receiver", "samples", "lost",
                    "p50", "p90", "p99", "p99.9", "max", "share50", "share99", "p50 x", "p99 x", "preempt");
        const CLatencyCell& base = refRun.latency[RX_BUSY][ri];
        for (EReceiver r : refRun.latencyRx)
        {
            const CLatencyCell& cell = refRun.latency[r][ri];
            const char* lpKey = kReceivers[r].key;
            int64_t pv[4];
            for (int i = 0; i < 4; ++i)
            {
                pv[i] = Percentile(cell.lat, kPcts[i]);
            }
            const int64_t mx = cell.lat.empty() ? 0 : cell.lat.back();
            char r50[16];
            char r99[16];
            std::snprintf(r50, sizeof(r50), "%.3f", Median(PairedRatios(cell, base, 0)));
            std::snprintf(r99, sizeof(r99), "%.3f", Median(PairedRatios(cell, base, 2)));
            std::printf("%-20s %7zu %5llu %8s %8s %8s %8s %9s | %8s %8s | %6s %6s | %7lld\n", kReceivers[r].name,
                        cell.lat.size(), static_cast<unsigned long long>(cell.lost), Us(pv[0]).c_str(),
                        Us(pv[1]).c_str(), Us(pv[2]).c_str(), Us(pv[3]).c_str(), Us(mx).c_str(),
                        Us(Percentile(cell.share, 0.50)).c_str(), Us(Percentile(cell.share, 0.99)).c_str(), r50, r99,
                        static_cast<long long>(cell.preempted));
            const char* names[] = {"p50_ns", "p90_ns", "p99_ns", "p99.9_ns"};
            for (int i = 0; i < 4; ++i)
            {
                std::string ratio;
                if (i < kPairPcts)
                {
                    char text[16];
                    std::snprintf(text, sizeof(text), "%.3f", Median(PairedRatios(cell, base, i)));
                    ratio = text;
                }
                else
                {
                    ratio = Ratio(static_cast<double>(pv[i]), static_cast<double>(Percentile(base.lat, kPcts[i])));
                }
                std::fprintf(lpSummary, "latency,%s,%.0f,%s,%lld,%s\n", lpKey, refRun.rates[ri], names[i],
                             static_cast<long long>(pv[i]), ratio.c_str());
            }
            std::fprintf(
                lpSummary, "latency,%s,%.0f,max_ns,%lld,%s\n", lpKey, refRun.rates[ri], static_cast<long long>(mx),
                Ratio(static_cast<double>(mx), base.lat.empty() ? 0 : static_cast<double>(base.lat.back())).c_str());
            for (double pc : {0.50, 0.99})
            {
                std::fprintf(lpSummary, "latency,%s,%.0f,share_p%g_ns,%lld,%s\n", lpKey, refRun.rates[ri], pc * 100,
                             static_cast<long long>(Percentile(cell.share, pc)),
                             Ratio(static_cast<double>(Percentile(cell.share, pc)),
                                   static_cast<double>(Percentile(base.share, pc)))
                                 .c_str());
            }
            std::fprintf(lpSummary, "latency,%s,%.0f,lost,%llu,\n", lpKey, refRun.rates[ri],
                         static_cast<unsigned long long>(cell.lost));
            std::fprintf(lpSummary, "latency,%s,%.0f,preempted,%lld,\n", lpKey, refRun.rates[ri],
                         static_cast<long long>(cell.preempted));
        }
    }
}

void ReportThroughput(const CRun& refRun, FILE* lpSummary)
{
    std::printf("\nThroughput: paced ladder");
    for (double rate : refRun.ladder)
    {
        std::printf(" %.0fk", rate / 1000);
    }
    std::printf("/s, %.2f s a step, stopping at the first loss; median (min) over %d round(s)\n",
                refRun.ladderSeconds, refRun.opt.reps);
    std::printf("burst: %llu datagrams back to back (sendmmsg, 32 a call); rate from first to last arrival\n",
                static_cast<unsigned long long>(refRun.burstCount));
    std::printf("%-20s %22s %7s | %12s %7s %14s\n", "receiver", "max paced, no loss /s", "x busy", "burst rx /s",
                "x busy", "burst lost");
    const double baseHeld = Median(refRun.throughput[RX_BUSY].held);
    const double baseBurst = Median(refRun.throughput[RX_BUSY].burstRate);
    for (EReceiver r : refRun.throughputRx)
    {
        const CThroughputCell& cell = refRun.throughput[r];
        const char* lpKey = kReceivers[r].key;
        const double held = Median(cell.held);
        const double heldMin = MinOf(cell.held);
        int nBound = 0;
        for (size_t i = 0; i < cell.held.size(); ++i)
        {
            nBound += cell.senderBound[i] && cell.held[i] >= held ? 1 : 0;
        }
        const bool bound = nBound * 2 > static_cast<int>(cell.held.size());
        char heldText[48];
        std::snprintf(heldText, sizeof(heldText), "%s%.0f (%.0f)", bound ? ">=" : "", held, heldMin);
        const double burst = Median(cell.burstRate);
        char lostText[40];
        std::snprintf(lostText, sizeof(lostText), "%llu/%llu", static_cast<unsigned long long>(cell.burstLost),
                      static_cast<unsigned long long>(cell.burstSent));
        std::printf("%-20s %22s %7s | %12.0f %7s %14s\n", kReceivers[r].name, heldText, Ratio(held, baseHeld).c_str(),
                    burst, Ratio(burst, baseBurst).c_str(), lostText);
        std::fprintf(lpSummary, "throughput,%s,,max_paced_no_loss_per_s,%.0f,%s\n", lpKey, held,
                     Ratio(held, baseHeld).c_str());
        std::fprintf(lpSummary, "throughput,%s,,max_paced_no_loss_min_per_s,%.0f,\n", lpKey, heldMin);
        std::fprintf(lpSummary, "throughput,%s,,max_paced_sender_bound,%d,\n", lpKey, bound ? 1 : 0);
        std::fprintf(lpSummary, "throughput,%s,,burst_received_per_s,%.0f,%s\n", lpKey, burst,
                     Ratio(burst, baseBurst).c_str());
        std::fprintf(lpSummary, "throughput,%s,,burst_lost,%llu,\n", lpKey,
                     static_cast<unsigned long long>(cell.burstLost));
    }
    std::printf("'>=': the sender could not pace faster (or the ladder ended): the receiver was not the limit\n");
}

void ReportDrain(const CRun& refRun, FILE* lpSummary)
{
    const CPrivileges& priv = refRun.priv;
    std::printf("\nBurst drain: %llu datagrams queued while the receiver waits (it stops polling before the burst\n"
                "is sent and drains once the sender is done); rate from the first to the last arrival;\n"
                "median (min) over %d round(s); x: paired with the other rounds of the same repetition\n",
                static_cast<unsigned long long>(refRun.drainCount), refRun.opt.reps);
    if (priv.rcvbufForce)
    {
        std::printf("receive buffers: SO_RCVBUFFORCE granted (%d bytes read back for %d asked): the whole burst "
                    "fits\n",
                    priv.granted, kDrainRcvbuf);
    }
    else
    {
        std::printf("receive buffers: SO_RCVBUFFORCE refused here (%s: %s).\n"
                    "No buffer exceeds net.core.rmem_max (%ld bytes; %d read back for %d asked), so part of\n"
                    "the burst may be dropped: the drops are shown and the drain targets are not judged. For\n"
                    "a buffer that holds it all, run as root outside a user namespace (scripts/bench --privileged).\n",
                    priv.userNamespace ? "inside a user namespace" : "no CAP_NET_ADMIN", std::strerror(priv.forceErrno),
                    priv.rmemMax, priv.granted, kDrainRcvbuf);
    }
    std::printf("%-20s %20s %7s %9s %15s %14s\n", "receiver", "drain /s (min)", "x busy", "x single", "rcvbuf granted",
                "lost");
    const CDrainCell& busy = refRun.drain[RX_BUSY];
    const CDrainCell& single = refRun.drain[RX_LIB_POLL];
    for (EReceiver r : refRun.drainRx)
    {
        const CDrainCell& cell = refRun.drain[r];
        const char* lpKey = kReceivers[r].key;
        const double rate = Median(cell.rate);
        char rateText[40];
        std::snprintf(rateText, sizeof(rateText), "%.0f (%.0f)", rate, MinOf(cell.rate));
        char xBusy[16];
        char xSingle[16];
        std::snprintf(xBusy, sizeof(xBusy), "%.3f", Median(PairedRatios(cell, busy)));
        std::snprintf(xSingle, sizeof(xSingle), "%.3f", Median(PairedRatios(cell, single)));
        char lostText[40];
        std::snprintf(lostText, sizeof(lostText), "%llu/%llu", static_cast<unsigned long long>(cell.lost),
                      static_cast<unsigned long long>(cell.sent));
        std::printf("%-20s %20s %7s %9s %15d %14s\n", kReceivers[r].name, rateText, xBusy,
                    kReceivers[r].library ? xSingle : "", cell.rcvbuf, lostText);
        std::fprintf(lpSummary, "drain,%s,,drain_per_s,%.0f,%s\n", lpKey, rate, xBusy);
        std::fprintf(lpSummary, "drain,%s,,drain_min_per_s,%.0f,\n", lpKey, MinOf(cell.rate));
        std::fprintf(lpSummary, "drain,%s,,x_lib_poll,%s,\n", lpKey, xSingle);
        std::fprintf(lpSummary, "drain,%s,,rcvbuf_bytes,%d,\n", lpKey, cell.rcvbuf);
        std::fprintf(lpSummary, "drain,%s,,lost,%llu,\n", lpKey, static_cast<unsigned long long>(cell.lost));
    }
    std::printf("rcvbuf granted: the receiving socket's SO_RCVBUF read back (the kernel doubles what it is asked);\n"
                "the library's comes from the rcvbuf key of its configuration, the hand-written loops ask for\n"
                "%d bytes themselves. A library that does not know a key ignores it.\n",
                kDrainRcvbuf);
}

void ReportPoll(const CRun& refRun, FILE* lpSummary)
{
    const std::vector<double>* samples = refRun.pollSamples;
    std::printf("\nEmpty poll, ns per call: median of %zu batches, nothing waiting, on the receiver's processor\n",
                samples[POLL_BARE].size());
    const double bare = Median(samples[POLL_BARE]);
    std::printf("%-42s %9s %9s %9s\n", "", "ns", "min", "x bare");
    for (int k = 0; k < POLL_COUNT; ++k)
    {
        const double med = Median(samples[k]);
        if (med == 0)
        {
            continue;  // no AVX on this processor
        }
        const double mn = MinOf(samples[k]);
        const bool bPoll = k <= kLastSystemCallPoll;
        std::printf("%-42s %9.1f %9.1f %9s\n", kPollName[k], med, mn, bPoll ? Ratio(med, bare).c_str() : "");
        std::fprintf(lpSummary, "empty_poll,,,%s_ns,%.1f,%s\n", kPollKey[k], med,
                     bPoll ? Ratio(med, bare).c_str() : "");
    }
    std::printf("(blocking recv and epoll_wait(-1) never poll; KestRecvStart polls with KestRecv)\n");
    const double mmsg = Median(samples[POLL_BARE_MMSG]);
    if (mmsg > 0 && Median(samples[POLL_LIB_BATCH]) > 0)
    {
        std::printf("burst mode's empty poll: %s x a bare recvmmsg of 32 (no target)\n",
                    Ratio(Median(samples[POLL_LIB_BATCH]), mmsg).c_str());
    }
}

void ReportConfigSeries(const CConfigResults& refConfig, const std::vector<CConfigRow>& refRows, const char* lpSizeName,
                        const char* lpPerName, const char* lpSection, FILE* lpSummary)
{
    const double baseMs = refConfig.base.startMs > 0 ? refConfig.base.startMs : 0;
    std::printf("%-24s %7s %8s %13s %11s %12s %8s %12s\n", lpSizeName, "lines", "file KB", "KestStart ms",
                "reading ms", lpPerName, "x first", "peak RSS MB");
    double firstPer = 0;
    for (const CConfigRow& row : refRows)
    {
        if (row.tries == 0)
        {
            std::printf("%-24d %7llu %8.1f   %s\n", row.size, static_cast<unsigned long long>(row.lines),
                        static_cast<double>(row.bytes) / 1024.0, row.note.c_str());
            std::fprintf(lpSummary, "%s,lib-poll,%d,start_ms,,\n", lpSection, row.size);
            continue;
        }
        const double readingMs = std::max(0.0, row.startMs - baseMs);
        const double perNs = readingMs * 1e6 / row.size;
        if (firstPer == 0)
        {
            firstPer = perNs;
        }
        char rcText[48] = "";
        if (row.rc != 0)
        {
            std::snprintf(rcText, sizeof(rcText), "  (KestStart returned %d)", row.rc);
        }
        std::printf("%-24d %7llu %8.1f %13.2f %11.2f %12.1f %8s %12.1f%s\n", row.size,
                    static_cast<unsigned long long>(row.lines), static_cast<double>(row.bytes) / 1024.0, row.startMs,
                    readingMs, perNs, Ratio(perNs, firstPer).c_str(), static_cast<double>(row.peakRssKb) / 1024.0,
                    rcText);
        std::fprintf(lpSummary, "%s,lib-poll,%d,start_ms,%.3f,\n", lpSection, row.size, row.startMs);
        std::fprintf(lpSummary, "%s,lib-poll,%d,reading_ns_per_item,%.1f,%s\n", lpSection, row.size, perNs,
                     Ratio(perNs, firstPer).c_str());
        std::fprintf(lpSummary, "%s,lib-poll,%d,peak_rss_kb,%ld,\n", lpSection, row.size, row.peakRssKb);
        std::fprintf(lpSummary, "%s,lib-poll,%d,start_rc,%d,\n", lpSection, row.size, row.rc);
    }
}

void ReportConfig(const CRun& refRun, FILE* lpSummary)
{
    const CConfigResults& config = refRun.config;
    std::printf("\nConfiguration reading: KestStart on generated files, each start in a process of its own,\n"
                "fastest of up to 3 starts (one when a start takes over 2 s; stopped after %.0f s)\n",
                config.capSeconds);
    if (config.base.tries > 0)
    {
        std::printf("the five keys alone: %.2f ms (socket, join, log lines: all but the reading; taken off below)\n",
                    config.base.startMs);
        std::fprintf(lpSummary, "config_base,lib-poll,5,start_ms,%.3f,\n", config.base.startMs);
    }
    else
    {
        std::printf("the five keys alone: %s\n", config.base.note.c_str());
    }
    std::printf("\nSection config holding that many distinct keys (unknown to the library, so ignored)\n");
    ReportConfigSeries(config, config.keys, "keys in section config", "ns per key", "config_keys", lpSummary);
    std::printf("\nSections re-entered: %d sections, then that many re-entries cycling over them, each a header\n"
                "and one new key; section config last\n",
                config.sections);
    ReportConfigSeries(config, config.reentries, "section re-entries", "ns per entry", "config_reentries",
                       lpSummary);
    std::printf("x first: time per key (or re-entry) over the first row's. It stays near 1 down a column when\n"
                "reading is linear in the file's size and grows with the size when it is not.\n");
}

void ReportTargets(const CRun& refRun)
{
    const COptions& opt = refRun.opt;
    if (!opt.families[FAM_LATENCY] && !opt.families[FAM_POLL] && !opt.families[FAM_DRAIN])
    {
        return;  // the other families have none
    }
    std::printf("\nTargets (shown, not enforced):\n");
    if (opt.families[FAM_LATENCY])
    {
        std::printf(" one-way latency, library over the hand-written busy loop, paired rounds:\n");
        for (size_t ri = 0; ri < refRun.rates.size(); ++ri)
        {
            for (EReceiver r : {RX_LIB_POLL, RX_LIB_LOOP})
            {
                const CLatencyCell& cell = refRun.latency[r][ri];
                for (int i : {0, 2})
                {
                    const std::vector<double> v = PairedRatios(cell, refRun.latency[RX_BUSY][ri], i);
                    const double q = Median(v);
                    std::printf("  %-20s %6.0f/s  p%-2.0f %.3f x busy  [%s]  (<= %.3f; rounds %.3f..%.3f)\n",
                                kReceivers[r].name, refRun.rates[ri], kPcts[i] * 100, q,
                                Verdict(q <= kLatencyTarget), kLatencyTarget, MinOf(v), MaxOf(v));
                }
            }
        }
    }
    if (opt.families[FAM_POLL])
    {
        std::printf(" empty poll, KestRecv over a bare non-blocking recv:\n");
        const double q = Median(refRun.pollSamples[POLL_LIB]) / std::max(1.0, Median(refRun.pollSamples[POLL_BARE]));
        std::printf("  empty KestRecv %.3f x bare recv  [%s]  (<= %.3f)\n", q, Verdict(q <= kEmptyPollTarget),
                    kEmptyPollTarget);
    }
    if (opt.families[FAM_LATENCY])
    {
        std::printf(" the library against what most programs do:\n");
        for (size_t ri = 0; ri < refRun.rates.size(); ++ri)
        {
            for (EReceiver r : {RX_LIB_POLL, RX_LIB_LOOP})
            {
                std::string missed;
                for (EReceiver o : {RX_BLOCK, RX_EPOLL})
                {
                    for (double pc : kPcts)
                    {
                        if (Percentile(refRun.latency[r][ri].lat, pc) >= Percentile(refRun.latency[o][ri].lat, pc))
                        {
                            char text[48];
                            std::snprintf(text, sizeof(text), " %s@p%g", kReceivers[o].key, pc * 100);
                            missed += text;
                        }
                    }
                }
                std::printf("  %-20s %6.0f/s  below blocking recv and epoll at p50..p99.9  [%s]%s\n",
                            kReceivers[r].name, refRun.rates[ri], missed.empty() ? "met" : "MISSED:", missed.c_str());
            }
        }
    }
    if (opt.families[FAM_DRAIN])
    {
        std::printf(" burst drain, recv_batch=32 (same run, paired rounds):\n");
        const CDrainCell& batch = refRun.drain[RX_LIB_BATCH];
        std::string why;
        if (!refRun.priv.rcvbufForce)
        {
            why = "no SO_RCVBUFFORCE here";
        }
        for (EReceiver r : {RX_LIB_POLL, RX_LIB_BATCH, RX_MMSG})
        {
            if (why.empty() && refRun.drain[r].lost > 0)
            {
                why = std::string(kReceivers[r].name) + " lost datagrams, its buffer " +
                      std::to_string(refRun.drain[r].rcvbuf) + " bytes";
            }
        }
        if (refRun.drainCount < 10000 && why.empty())
        {
            why = "a burst below 10000 datagrams";
        }
        const struct
        {
            EReceiver base;
            const char* name;
            double target;
        } kDrainTargets[] = {{RX_LIB_POLL, "the single mode", kBatchOverSingle},
                             {RX_MMSG, "a recvmmsg loop of 32", kBatchOverMmsg}};
        for (const auto& t : kDrainTargets)
        {
            const std::vector<double> v = PairedRatios(batch, refRun.drain[t.base]);
            const double q = Median(v);
            const std::string verdict = why.empty() ? Verdict(q >= t.target) : "not judged: " + why;
            std::printf("  %-20s drain %.3f x %s  [%s]  (>= %.3f; rounds %.3f..%.3f)\n", kReceivers[RX_LIB_BATCH].name,
                        q, t.name, verdict.c_str(), t.target, MinOf(v), MaxOf(v));
        }
    }
    if (opt.families[FAM_LATENCY] && Has(refRun.latencyRx, RX_LIB_BATCH))
    {
        std::printf(" burst mode's latency beside the single mode's (no target: it is the user's trade):\n");
        for (size_t ri = 0; ri < refRun.rates.size(); ++ri)
        {
            const std::vector<double> v =
                PairedRatios(refRun.latency[RX_LIB_BATCH][ri], refRun.latency[RX_LIB_POLL][ri], 0);
            std::printf("  %-20s %6.0f/s  p50 %s us against %s us, %.3f x single  (rounds %.3f..%.3f)\n",
                        kReceivers[RX_LIB_BATCH].name, refRun.rates[ri],
                        Us(Percentile(refRun.latency[RX_LIB_BATCH][ri].lat, 0.5)).c_str(),
                        Us(Percentile(refRun.latency[RX_LIB_POLL][ri].lat, 0.5)).c_str(), Median(v), MinOf(v),
                        MaxOf(v));
        }
    }
}

} // namespace

bool WriteReport(CRun& refRun, const std::string& refSummaryPath)
{
    FILE* lpSummary = std::fopen(refSummaryPath.c_str(), "w");
    if (lpSummary == nullptr)
    {
        std::perror(refSummaryPath.c_str());
        return false;
    }
    std::fprintf(lpSummary, "section,receiver,rate,metric,value,ratio_to_busy\n");
    for (auto& row : refRun.latency)
    {
        for (auto& cell : row)
        {
            std::sort(cell.lat.begin(), cell.lat.end());
            std::sort(cell.share.begin(), cell.share.end());
        }
    }
    const bool* families = refRun.opt.families;
    if (families[FAM_LATENCY])
    {
        ReportLatency(refRun, lpSummary);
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
    if (families[FAM_CONFIG] && refRun.config.ran)
    {
        ReportConfig(refRun, lpSummary);
    }
    ReportTargets(refRun);
    return std::fclose(lpSummary) == 0;
}

} // namespace KestBench
