// The veth family (see VethRounds.h). The parent stays the sender, on its
// processor: it writes whole frames through the AF_PACKET socket that the
// link made in the sender namespace, so nothing changes in the rounds
// themselves but the link and the way a datagram leaves.
#include "VethRounds.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <signal.h>

#include "Setup.h"
#include "Family.h"
#include "Stats.h"
#include "VethLink.h"

namespace KestBench
{

namespace
{

// Measures the library's receivers against plain socket loops over the veth link and turns the
// rounds into tables, targets and summary rows. CVethFamily, at the end, is what main drives:
// Prepare, then Run for the repetitions, then Report, all on the same CVethRun. VethPrepare fills
// the sender and the configuration paths kept here and sets m_ready last; VethBlock relies on them
// and does nothing without that flag. VethBlock files its figures in one cell per receiver, both
// pooled and by repetition; the reports sort the pools and pair the repetitions. The empty poll is
// timed in a forked child, whose figures come back through g_shared, so main must have mapped that
// before the first repetition.
CSender* s_sender = nullptr;
// Configuration paths for the paced rounds, indexed by EReceiver. Entries of receivers that are
// not the library's stay empty, since VethPrepare writes no file for them.
std::string s_plain[RX_COUNT];
std::string s_drain[RX_COUNT];
// Configurations for the empty poll, one per mode. They name kIdlePort instead of the link's own
// port, which the rounds send to.
std::string s_idleSocket;
std::string s_idleXdp;

// The queued burst fills the AF_XDP receive ring (4096 frames, all of the
// memory area) but for 64: the pause marker's frame is held while its
// callback waits, and the marker is sent again every millisecond until the
// receiver says it has paused. The kernel sockets drain it from a buffer
// asked for with SO_RCVBUFFORCE (the library's through its rcvbuf key), so
// every receiver can drain all of it.
const uint64_t kDrainBurst = 4096 - 64;

// Percentile of one round's samples, or 0 for a round that gave none. The vector is taken by value
// because it must be sorted first, while the caller still appends its own copy to the pool.
double RoundPct(std::vector<int64_t> lat, double dP)
{
    if (lat.empty())
    {
        return 0;
    }
    std::sort(lat.begin(), lat.end());
    return static_cast<double>(Percentile(lat, dP));
}

double Quartile(std::vector<double> values, double dQ)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(dQ * static_cast<double>(values.size() - 1) + 0.5)];
}

const char* Verdict(bool bMet)
{
    return bMet ? "[met]" : "[MISSED]";
}

// Runs the empty-poll measurement in a child process and reports whether it ended in time with
// exit code 0. Only on true may the caller read the figures in g_shared; a failed fork, a timeout,
// a signal or another exit code all give false.
bool RunPollChild(const std::string& refStdoutLog, bool bQuick)
{
    // Text still buffered at the fork would exist in both processes and could be printed twice, so
    // it is flushed first.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        return false;
    }
    if (pid == 0)
    {
        RedirectStdout(refStdoutLog);
        // _exit leaves without running the exit handlers and static destructors inherited from the
        // parent, which still uses what they would tear down.
        _exit(RunVethPollCost(s_idleSocket.c_str(), s_idleXdp.c_str(), bQuick));
    }
    int status = 0;
    return WaitChild(pid, 30000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void VethPrepare(CVethRun& refRun, bool bQuick, int nReceiverCpu, const std::string& refOutDir)
{
    // The order here is the starting point of the rotation in VethBlock. The xdp receiver with
    // stamps stands in this list and in the drain list, next to the plain xdp one, because
    // VethStampReport compares the two in both kinds of round.
    refRun.m_latencyRx = {RX_LIB_POLL,        RX_LIB_XDP,       RX_BUSY,         RX_LIB_STAMP,
                          RX_LIB_BATCH_STAMP, RX_LIB_XDP_STAMP, RX_RECVMSG_STAMP};
    refRun.m_drainRx = {RX_LIB_POLL, RX_LIB_XDP, RX_MMSG, RX_LIB_XDP_STAMP};
    // At the default rate of 10000 datagrams a second this makes a round of 0.05 s in a quick run
    // and 0.2 s in a full one. VethBlock tells the two runs apart by this count, so the full
    // figure must not fall below the 2000 it compares with.
    refRun.m_latencyCount = bQuick ? 500 : 2000;
    refRun.m_drainCount = kDrainBurst;
    std::string why;
    s_sender = VethSender(why);
    if (s_sender == nullptr)
    {
        // m_ready stays false, so VethBlock returns at once and VethReport prints this reason
        // instead of its tables.
        refRun.m_skipped = why;
        return;
    }
    // Each library receiver named in m_latencyRx or m_drainRx has to be in this list too, or its
    // rounds would be started with an empty configuration path.
    for (EReceiver rx : {RX_LIB_POLL, RX_LIB_XDP, RX_LIB_STAMP, RX_LIB_BATCH_STAMP, RX_LIB_XDP_STAMP})
    {
        // A receiver without keys of its own gets the bare name kest_bench_veth.ini; the others
        // add an underscore and their key, so no two kinds share a file unless their keys are the
        // same.
        const std::string suffix = kReceivers[rx].m_keys[0] != '\0' ? std::string("_") + kReceivers[rx].m_key : "";
        s_plain[rx] = refOutDir + "/kest_bench_veth" + suffix + ".ini";
        // Socket mode drains from a buffer that holds the whole burst; xdp
        // mode's kernel socket receives nothing, so it needs none.
        const bool xdp = rx == RX_LIB_XDP || rx == RX_LIB_XDP_STAMP;
        // The newline closes the rcvbuf line, so that the receiver's own keys, appended below,
        // begin on a line of their own.
        const std::string rcvbuf = !xdp ? "rcvbuf=" + std::to_string(kDrainRcvbuf) + "\n" : "";
        s_drain[rx] = refOutDir + "/kest_bench_veth_drain" + suffix + ".ini";
        if (!WriteConfig(s_plain[rx], kVeth, kVeth.m_port, nReceiverCpu, kReceivers[rx].m_keys) ||
            !WriteConfig(s_drain[rx], kVeth, kVeth.m_port, nReceiverCpu, rcvbuf + kReceivers[rx].m_keys))
        {
            refRun.m_skipped = "cannot write " + s_plain[rx];
            // Unlike a plain skip, this makes main end with exit code 1, as it does for any count
            // above 0.
            ++g_failedRounds;
            return;
        }
    }
    s_idleSocket = refOutDir + "/kest_bench_veth_idle.ini";
    s_idleXdp = refOutDir + "/kest_bench_veth_idle_lib-xdp.ini";
    if (!WriteConfig(s_idleSocket, kVeth, kIdlePort, nReceiverCpu, "") ||
        !WriteConfig(s_idleXdp, kVeth, kIdlePort, nReceiverCpu, kReceivers[RX_LIB_XDP].m_keys))
    {
        refRun.m_skipped = "cannot write the idle configurations";
        ++g_failedRounds;
        return;
    }
    // Set last, after the sender and all the files exist. VethBlock takes this flag as its proof
    // that s_sender is not null and that the paths are filled.
    refRun.m_ready = true;
}

// One repetition. Receivers take turns within it, so the figures that share an index in the cells
// were measured close together and can be compared as a pair. The sums and pools grow from call to
// call, which is why the same CVethRun must be passed each time.
void VethBlock(CVethRun& refRun, int nRep, int nReceiverCpu, const std::string& refStdoutLog, int64_t nBudgetEnd,
               bool& refBudgetHit)
{
    if (!refRun.m_ready)
    {
        return;
    }
    std::fprintf(stderr, " veth");
    const size_t rep = static_cast<size_t>(nRep);
    // Taken before the first budget check, so m_handoff can be one entry longer than the
    // receivers' lists when time runs out. Without a processor for the receiver, -1 keeps the
    // entry in place.
    refRun.m_handoff.push_back(nReceiverCpu >= 0 ? MeasureHandoff(nReceiverCpu) : -1);
    const std::vector<EReceiver>& latencyRx = refRun.m_latencyRx;
    for (size_t j = 0; j < latencyRx.size(); ++j)
    {
        // The budget is looked at between rounds only: a round that has begun is finished, even
        // past the end. Returning here also leaves out the drain rounds and the empty poll of this
        // repetition.
        if (NowNs() > nBudgetEnd)
        {
            refBudgetHit = true;
            return;
        }
        // Repetition 0 starts with the first entry, repetition 1 with the second, and so on. With
        // the 7 receivers of the list, repetition 1 at j = 6 gives 7 % 7 = 0, so the first entry
        // then goes last.
        const EReceiver rx = latencyRx[(j + rep) % latencyRx.size()];
        CChildSpec spec;
        spec.m_rx = rx;
        spec.m_link = &kVeth;
        spec.m_cpu = nReceiverCpu;
        spec.m_config = s_plain[rx];
        spec.m_stdoutLog = refStdoutLog;
        const CRoundResult res = RunRound(spec, PACE_PACED, refRun.m_rate, refRun.m_latencyCount, *s_sender);
        CVethCell& cell = refRun.m_cells[rx];
        cell.m_sent += refRun.m_latencyCount;
        cell.m_lost += refRun.m_latencyCount - res.m_received;
        // Growing to rep + 1 and writing by index, instead of appending, keeps slot rep tied to
        // repetition rep, which the pairing in the reports depends on.
        cell.m_p50.resize(rep + 1, 0);
        cell.m_p99.resize(rep + 1, 0);
        cell.m_p50[rep] = RoundPct(res.m_lat, 0.50);
        cell.m_p99[rep] = RoundPct(res.m_lat, 0.99);
        // The pool feeds the percentiles of the whole run and loses the borders between rounds, so
        // it cannot serve for the paired ratios; m_p50 and m_p99 hold those.
        cell.m_lat.insert(cell.m_lat.end(), res.m_lat.begin(), res.m_lat.end());
        cell.m_share.insert(cell.m_share.end(), res.m_share.begin(), res.m_share.end());
        cell.m_stampP50.resize(rep + 1, 0);
        // Receivers that take no stamps have an empty m_stamp, for which RoundPct gives 0.
        cell.m_stampP50[rep] = RoundPct(res.m_stamp, 0.50);
        cell.m_stamp.insert(cell.m_stamp.end(), res.m_stamp.begin(), res.m_stamp.end());
        std::fputc('.', stderr);
    }
    const std::vector<EReceiver>& drainRx = refRun.m_drainRx;
    for (size_t j = 0; j < drainRx.size(); ++j)
    {
        if (NowNs() > nBudgetEnd)
        {
            refBudgetHit = true;
            return;
        }
        // The rotation turns over 4 receivers here, so the order of the drain rounds repeats
        // sooner than that of the 7 paced ones.
        const EReceiver rx = drainRx[(j + rep) % drainRx.size()];
        CChildSpec spec;
        spec.m_rx = rx;
        spec.m_link = &kVeth;
        spec.m_cpu = nReceiverCpu;
        spec.m_config = s_drain[rx];
        // The library takes its buffer size from the rcvbuf key in its drain file; only the
        // hand-written loop has to be told through the spec.
        spec.m_rcvbuf = kReceivers[rx].m_library ? 0 : kDrainRcvbuf;
        spec.m_stdoutLog = refStdoutLog;
        // A queued round has no pace, hence the rate of 0. RunRound sends the whole burst while
        // the receiver is paused and then lets it drain.
        const CRoundResult res = RunRound(spec, PACE_QUEUED, 0, refRun.m_drainCount, *s_sender);
        CVethCell& cell = refRun.m_cells[rx];
        // A round that read no size back leaves the value of an earlier round standing.
        if (res.m_rcvbuf >= 0)
        {
            cell.m_drainRcvbuf = res.m_rcvbuf;
        }
        cell.m_drainRate.resize(rep + 1, 0);
        cell.m_drainRate[rep] = res.m_ok ? res.m_receiveRate : 0;
        cell.m_drainSent += refRun.m_drainCount;
        cell.m_drainLost += refRun.m_drainCount - res.m_received;
        std::fputc('.', stderr);
    }
    // The second argument is the quick flag, recovered from the count that VethPrepare chose: 500
    // gives true, 2000 gives false.
    if (RunPollChild(refStdoutLog, refRun.m_latencyCount < 2000))
    {
        for (int k = 0; k < 2; ++k)
        {
            for (int b = 0; b < kPollBatches; ++b)
            {
                // Copied out after each repetition, because the next child writes its figures to
                // the same place in g_shared. Index 0 is socket mode and 1 is xdp mode.
                refRun.m_pollNs[k].push_back(g_shared->m_vethPollNs[k][b]);
            }
        }
    }
    else
    {
        std::fprintf(stderr, " (veth empty poll failed)");
        // The repetition adds no empty-poll samples, but the latency and drain figures it has
        // already stored stay.
        ++g_failedRounds;
    }
}

namespace
{

// Stamp to callback with rx_timestamp=sw across veth: the kernel's stamp in
// socket and burst mode, the XDP program's in xdp mode, beside the recvmsg
// loop's stamp to its return, in the same paced rounds; and what the stamps
// cost the xdp mode.
void VethStampReport(CVethRun& refRun, FILE* lpSummary)
{
    std::printf("\nVeth stamp to callback, us (rx_timestamp=sw; the recvmsg loop: the kernel's stamp to its return)\n");
    std::printf("%-22s %8s %9s %9s %9s | %8s\n", "receiver", "stamps", "p25", "p50", "p75", "p50 x");
    CVethCell& loop = refRun.m_cells[RX_RECVMSG_STAMP];
    for (EReceiver rx : {RX_LIB_STAMP, RX_LIB_BATCH_STAMP, RX_LIB_XDP_STAMP, RX_RECVMSG_STAMP})
    {
        CVethCell& cell = refRun.m_cells[rx];
        // Percentile reads positions in an ordered list, so the pool is sorted before the first
        // call.
        std::sort(cell.m_stamp.begin(), cell.m_stamp.end());
        // One ratio per repetition against the recvmsg loop, of which the median is printed. The
        // loop's own row is measured against itself and so serves as the reference.
        const std::vector<double> ratios = Pairs(cell.m_stampP50, loop.m_stampP50);
        std::printf("%-22s %8zu %9s %9s %9s | %8.3f\n", kReceivers[rx].m_name, cell.m_stamp.size(),
                    Us(Percentile(cell.m_stamp, 0.25)).c_str(), Us(Percentile(cell.m_stamp, 0.50)).c_str(),
                    Us(Percentile(cell.m_stamp, 0.75)).c_str(), Median(ratios));
        for (double pc : {0.25, 0.50, 0.75})
        {
            // %g writes the percentile without trailing zeros, so 0.25 becomes p25_ns.
            std::fprintf(lpSummary, "veth-stamp,%s,%.0f,p%g_ns,%lld,%.3f\n", kReceivers[rx].m_key, refRun.m_rate,
                         pc * 100, static_cast<long long>(Percentile(cell.m_stamp, pc)), Median(ratios));
        }
    }
    CVethCell& sock = refRun.m_cells[RX_LIB_STAMP];
    CVethCell& xdpStamp = refRun.m_cells[RX_LIB_XDP_STAMP];
    CVethCell& xdp = refRun.m_cells[RX_LIB_XDP];
    const std::vector<double> sockOverLoop = Pairs(sock.m_stampP50, loop.m_stampP50);
    const std::vector<double> xdpOverSock = Pairs(xdpStamp.m_stampP50, sock.m_stampP50);
    const std::vector<double> xdpCostP50 = Pairs(xdpStamp.m_p50, xdp.m_p50);
    // Rates: the unstamped one's over the stamped one's is the time ratio.
    const std::vector<double> xdpCostDrain = Pairs(xdp.m_drainRate, xdpStamp.m_drainRate);
    std::printf("Veth stamp targets (paired rounds; shown, not enforced):\n");
    // The test for an empty list matters because the bound is an upper one: a run without a single
    // pair must not pass for having a very small ratio.
    std::printf("  socket mode stamp to callback p50 %.3f x the recvmsg loop's  %s  (<= 1.10; quartiles %.3f..%.3f)\n",
                Median(sockOverLoop), Verdict(!sockOverLoop.empty() && Median(sockOverLoop) <= 1.10),
                Quartile(sockOverLoop, 0.25), Quartile(sockOverLoop, 0.75));
    std::printf("  xdp mode stamp to callback p50 %.3f x socket mode's  %s  (<= 0.3; quartiles %.3f..%.3f)\n",
                Median(xdpOverSock), Verdict(!xdpOverSock.empty() && Median(xdpOverSock) <= 0.3),
                Quartile(xdpOverSock, 0.25), Quartile(xdpOverSock, 0.75));
    std::printf("  xdp mode with stamps: p50 %.3f x without  %s  (<= 1.05), drain time %.3f x without  %s  (<= 1.15)\n",
                Median(xdpCostP50), Verdict(!xdpCostP50.empty() && Median(xdpCostP50) <= 1.05), Median(xdpCostDrain),
                Verdict(!xdpCostDrain.empty() && Median(xdpCostDrain) <= 1.15));
    std::fprintf(lpSummary, "veth-stamp,lib-stamp,%.0f,p50_ratio_to_recvmsg,%.3f,\n", refRun.m_rate,
                 Median(sockOverLoop));
    std::fprintf(lpSummary, "veth-stamp,lib-xdp-stamp,%.0f,p50_ratio_to_socket,%.3f,\n", refRun.m_rate,
                 Median(xdpOverSock));
    std::fprintf(lpSummary, "veth-stamp,lib-xdp-stamp,%.0f,latency_p50_ratio_to_xdp,%.3f,\n", refRun.m_rate,
                 Median(xdpCostP50));
    // The rate column is left empty, since a queued drain is not paced.
    std::fprintf(lpSummary, "veth-stamp,lib-xdp-stamp,,drain_time_ratio_to_xdp,%.3f,\n", Median(xdpCostDrain));
}

} // namespace

// Prints the tables and writes the matching rows to lpSummary, which the caller opens and closes.
// The pools in the cells are sorted in place, so refRun is changed, but the lists by repetition
// keep their order.
void VethReport(CVethRun& refRun, FILE* lpSummary)
{
    std::printf("\nVeth: the sender end in a second namespace writes whole frames (TTL 0, full UDP checksum);\n"
                "the library in socket mode, in xdp mode (copy mode: veth has no zero-copy) and the busy loop\n");
    if (!refRun.m_ready)
    {
        std::printf("veth rounds skipped: %s\n", refRun.m_skipped.empty() ? "not asked for" : refRun.m_skipped.c_str());
        return;
    }
    CVethCell& sock = refRun.m_cells[RX_LIB_POLL];
    CVethCell& xdp = refRun.m_cells[RX_LIB_XDP];
    CVethCell& busy = refRun.m_cells[RX_BUSY];
    CVethCell& mmsg = refRun.m_cells[RX_MMSG];
    std::printf("paced %.0f/s, %llu datagrams a round; queued burst of %llu drained; %zu paired repetition(s)\n",
                refRun.m_rate, static_cast<unsigned long long>(refRun.m_latencyCount),
                static_cast<unsigned long long>(refRun.m_drainCount), sock.m_p50.size());
    std::printf("%-22s %8s %6s %9s %9s %9s %9s | %12s %6s %10s\n", "receiver", "samples", "lost", "p50 us", "p99 us",
                "p99.9 us", "share50", "drain /s", "lost", "rcvbuf");
    // The stamped receivers are left out here and get their own table in VethStampReport.
    for (EReceiver rx : {RX_LIB_POLL, RX_LIB_XDP, RX_BUSY, RX_MMSG})
    {
        CVethCell& cell = refRun.m_cells[rx];
        std::sort(cell.m_lat.begin(), cell.m_lat.end());
        std::sort(cell.m_share.begin(), cell.m_share.end());
        const bool paced =
            std::find(refRun.m_latencyRx.begin(), refRun.m_latencyRx.end(), rx) != refRun.m_latencyRx.end();
        const bool drained = std::find(refRun.m_drainRx.begin(), refRun.m_drainRx.end(), rx) != refRun.m_drainRx.end();
        // Stays empty for a receiver without paced rounds, as the recvmmsg loop is, and drainText
        // likewise for the busy loop. The row then shows a blank half instead of zeros that would
        // look like measurements.
        char pacedText[96] = "";
        if (paced)
        {
            std::snprintf(pacedText, sizeof(pacedText), "%8zu %6llu %9s %9s %9s %9s", cell.m_lat.size(),
                          static_cast<unsigned long long>(cell.m_lost), Us(Percentile(cell.m_lat, 0.50)).c_str(),
                          Us(Percentile(cell.m_lat, 0.99)).c_str(), Us(Percentile(cell.m_lat, 0.999)).c_str(),
                          Us(Percentile(cell.m_share, 0.50)).c_str());
        }
        char drainText[48] = "";
        if (drained)
        {
            std::snprintf(drainText, sizeof(drainText), "%12.0f %6llu %10d", Median(cell.m_drainRate),
                          static_cast<unsigned long long>(cell.m_drainLost), cell.m_drainRcvbuf);
        }
        // The width of 54 is that of a filled pacedText: fields of 8, 6 and four times 9, with
        // five spaces between them. Changing a column above means changing this width and the
        // heading too.
        std::printf("%-22s %-54s | %s\n", kReceivers[rx].m_name, pacedText, drainText);
        if (paced)
        {
            std::fprintf(lpSummary, "veth,%s,%.0f,p50_ns,%lld,\n", kReceivers[rx].m_key, refRun.m_rate,
                         static_cast<long long>(Percentile(cell.m_lat, 0.50)));
            std::fprintf(lpSummary, "veth,%s,%.0f,p99_ns,%lld,\n", kReceivers[rx].m_key, refRun.m_rate,
                         static_cast<long long>(Percentile(cell.m_lat, 0.99)));
            std::fprintf(lpSummary, "veth,%s,%.0f,lost,%llu,\n", kReceivers[rx].m_key, refRun.m_rate,
                         static_cast<unsigned long long>(cell.m_lost));
        }
        if (drained)
        {
            std::fprintf(lpSummary, "veth,%s,,drain_per_s,%.0f,\n", kReceivers[rx].m_key, Median(cell.m_drainRate));
            std::fprintf(lpSummary, "veth,%s,,drain_lost,%llu,\n", kReceivers[rx].m_key,
                         static_cast<unsigned long long>(cell.m_drainLost));
            std::fprintf(lpSummary, "veth,%s,,drain_rcvbuf_bytes,%d,\n", kReceivers[rx].m_key, cell.m_drainRcvbuf);
        }
    }

    std::printf("share50: p50 of the arrival after sendto returned; the rest of a latency is the sender's\n"
                "system call, in which the kernel runs the veth receive path (and, in xdp mode, the copy)\n"
                "rcvbuf: the draining socket's SO_RCVBUF read back (xdp mode: its kernel socket, which\n"
                "receives nothing; the burst waits in the receive ring)\n");
    std::printf("paired repetitions: hand-off ns | p50 us socket, xdp, busy | xdp/socket, busy/socket\n");
    for (size_t r = 0; r < sock.m_p50.size(); ++r)
    {
        // When the budget ends a block early, socket mode may have had its round while xdp mode or
        // the busy loop had not; their lists are then shorter and the missing figure is shown as
        // 0.
        const double x = r < xdp.m_p50.size() ? xdp.m_p50[r] : 0;
        const double b = r < busy.m_p50.size() ? busy.m_p50[r] : 0;
        // Latencies are kept in nanoseconds and divided by 1000 for the table, while the hand-off
        // stays in nanoseconds.
        std::printf("  %2zu: %6.0f | %7.2f %7.2f %7.2f | %s %s\n", r + 1,
                    r < refRun.m_handoff.size() ? refRun.m_handoff[r] : -1, sock.m_p50[r] / 1000, x / 1000, b / 1000,
                    Ratio(x, sock.m_p50[r]).c_str(), Ratio(b, sock.m_p50[r]).c_str());
    }
    const double handoffMedian = Median(refRun.m_handoff);
    std::printf("cross-core hand-off: median %.0f ns, %.0f..%.0f ns over the repetitions\n", handoffMedian,
                MinOf(refRun.m_handoff), MaxOf(refRun.m_handoff));
    std::fprintf(lpSummary, "veth,,,handoff_ns,%.0f,\n", handoffMedian);

    const double pollSocket = Median(refRun.m_pollNs[0]);
    const double pollXdp = Median(refRun.m_pollNs[1]);
    std::printf("empty poll, ns: KestRecv socket mode %.1f, xdp mode %.2f (x%s)\n", pollSocket, pollXdp,
                Ratio(pollXdp, pollSocket).c_str());
    std::fprintf(lpSummary, "veth,lib-poll,,empty_poll_ns,%.2f,\n", pollSocket);
    std::fprintf(lpSummary, "veth,lib-xdp,,empty_poll_ns,%.2f,%s\n", pollXdp, Ratio(pollXdp, pollSocket).c_str());

    // Each ratio sets two rounds of the same repetition against each other before the median is
    // taken, so slow drift of the machine largely cancels out.
    const std::vector<double> p50Ratios = Pairs(xdp.m_p50, sock.m_p50);
    const std::vector<double> p99Ratios = Pairs(xdp.m_p99, sock.m_p99);
    const std::vector<double> drainSocket = Pairs(xdp.m_drainRate, sock.m_drainRate);
    const std::vector<double> drainMmsg = Pairs(xdp.m_drainRate, mmsg.m_drainRate);
    const double p50 = Median(p50Ratios);
    // Stays 0 when socket mode has no usable figure, which avoids a division by zero; the verdict
    // below asks for more than 0 and so reports that case as missed. With 200 ns in socket mode
    // and 3 ns in xdp mode it is 0.015, within the bound of 0.02.
    const double empty = pollSocket > 0 ? pollXdp / pollSocket : 0;
    const double overSocket = Median(drainSocket);
    const double overMmsg = Median(drainMmsg);
    std::printf("Veth targets (ratios of paired rounds in this run; shown, not enforced):\n");
    // Two bounds are judged on the same median: 0.80 would meet 0.85 and miss the stretch bound of
    // 0.75.
    std::printf("  xdp p50 %.3f x socket  %s  (<= 0.85; stretch <= 0.75 %s; quartiles %.3f..%.3f); p99 %.3f x\n",
                p50, Verdict(!p50Ratios.empty() && p50 <= 0.85), Verdict(!p50Ratios.empty() && p50 <= 0.75),
                Quartile(p50Ratios, 0.25), Quartile(p50Ratios, 0.75), Median(p99Ratios));
    std::printf("  xdp empty poll %.4f x socket  %s  (<= 0.02)\n", empty, Verdict(empty > 0 && empty <= 0.02));
    std::printf("  xdp drain %.2f x socket  %s  (>= 3), %.2f x recvmmsg 32  %s  (>= 2)\n", overSocket,
                Verdict(overSocket >= 3), overMmsg, Verdict(overMmsg >= 2));
    std::printf("  drops: socket mode %llu paced, %llu drained; xdp mode %llu paced, %llu drained\n",
                static_cast<unsigned long long>(sock.m_lost), static_cast<unsigned long long>(sock.m_drainLost),
                static_cast<unsigned long long>(xdp.m_lost), static_cast<unsigned long long>(xdp.m_drainLost));
    std::fprintf(lpSummary, "veth,lib-xdp,%.0f,p50_ratio_to_socket,%.3f,\n", refRun.m_rate, p50);
    // Prints its table after the veth targets, and its summary rows land between the ratio rows of
    // this method.
    VethStampReport(refRun, lpSummary);
    std::fprintf(lpSummary, "veth,lib-xdp,,drain_ratio_to_socket,%.3f,\n", overSocket);
    std::fprintf(lpSummary, "veth,lib-xdp,,drain_ratio_to_recvmmsg,%.3f,\n", overMmsg);
}

namespace
{

// Fits the three functions above to the interface main works with, and holds the run's state
// between those calls.
class CVethFamily final : public CFamily
{
public:
    const char* Name() const override { return "veth"; }
    const char* Help() const override
    {
        return "  veth        across a veth pair from a second namespace: the library in socket and in\n"
               "              xdp mode and the busy loop in paired rounds (latency, queued drain, empty\n"
               "              poll), with the cross-core hand-off of each round; with rx_timestamp=sw\n"
               "              in socket, burst and xdp mode beside a recvmsg loop with SO_TIMESTAMPING,\n"
               "              the stamp to the callback; root outside a user namespace (scripts/bench\n"
               "              --privileged), skipped with a line elsewhere\n";
    }
    int Order() const override { return 10; }
    void Prepare(CFamilyContext& refCtx) override
    {
        VethPrepare(m_run, refCtx.m_opt.m_quick, refCtx.m_receiverCpu, refCtx.m_opt.m_outDir);
        if (!m_run.m_ready)
        {
            // Said at once, before the repetitions start; VethReport gives the reason again at the
            // end.
            std::printf("veth rounds (socket and xdp mode) skipped: %s\n", m_run.m_skipped.c_str());
            std::fflush(stdout);
        }
    }
    void Run(CFamilyContext& refCtx, int nRep) override
    {
        // The context carries the budget both ways: the end time goes in, and the flag set by
        // VethBlock makes main stop the repetitions.
        VethBlock(m_run, nRep, refCtx.m_receiverCpu, refCtx.m_stdoutLog, refCtx.m_budgetEnd, refCtx.m_budgetHit);
    }
    void Report(CFamilyContext&, FILE* lpSummary) override { VethReport(m_run, lpSummary); }

private:
    CVethRun m_run;
};

// Has static storage because main works through CFamily pointers taken from Families(), so the
// object must outlive every use there.
CVethFamily s_family;
KEST_BENCH_FAMILY(s_family);

} // namespace



} // namespace KestBench
