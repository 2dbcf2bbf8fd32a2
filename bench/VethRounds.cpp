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

#include "Stats.h"
#include "VethLink.h"

namespace KestBench
{

namespace
{

std::unique_ptr<KestTest::CVethLink> s_link;
CSender s_sender;
std::string s_plain[RX_COUNT];
std::string s_drain[RX_COUNT];
std::string s_idleSocket;
std::string s_idleXdp;

// The queued burst fills the AF_XDP receive ring (4096 frames, all of the
// memory area) but for 64: the pause marker's frame is held while its
// callback waits, and the marker is sent again every millisecond until the
// receiver says it has paused. The kernel sockets drain it from a buffer
// asked for with SO_RCVBUFFORCE (the library's through its rcvbuf key), so
// every receiver can drain all of it.
const uint64_t kDrainBurst = 4096 - 64;

double RoundPct(std::vector<int64_t> lat, double dP)
{
    if (lat.empty())
    {
        return 0;
    }
    std::sort(lat.begin(), lat.end());
    return static_cast<double>(Percentile(lat, dP));
}

// refNum[i] / refDen[i] where both are set.
std::vector<double> Pairs(const std::vector<double>& refNum, const std::vector<double>& refDen)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < refNum.size() && i < refDen.size(); ++i)
    {
        if (refNum[i] > 0 && refDen[i] > 0)
        {
            ratios.push_back(refNum[i] / refDen[i]);
        }
    }
    return ratios;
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

bool RunPollChild(const std::string& refStdoutLog, bool bQuick)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        return false;
    }
    if (pid == 0)
    {
        RedirectStdout(refStdoutLog);
        _exit(RunVethPollCost(s_idleSocket.c_str(), s_idleXdp.c_str(), bQuick));
    }
    int status = 0;
    for (int i = 0; i < 30000; ++i)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

} // namespace

void VethPrepare(CVethRun& refRun, bool bQuick, int nReceiverCpu, const std::string& refOutDir)
{
    refRun.latencyRx = {RX_LIB_POLL, RX_LIB_XDP, RX_BUSY};
    refRun.drainRx = {RX_LIB_POLL, RX_LIB_XDP, RX_MMSG};
    refRun.latencyCount = bQuick ? 500 : 2000;
    refRun.drainCount = kDrainBurst;
    const std::string why = KestTest::WhyNoRealCapabilities();
    if (!why.empty())
    {
        refRun.skipped = why;
        return;
    }
    s_link.reset(new KestTest::CVethLink());
    // The namespace routes multicast to lo for the loopback rounds already.
    if (!s_link->Create(1, false))
    {
        refRun.skipped = "the veth link could not be built: " + s_link->Error();
        ++g_failedRounds;
        return;
    }
    const KestTest::CBytes frame =
        KestTest::BuildFrame(s_link->Frame(kVeth.group, kVeth.port, KestTest::CBytes(kDatagramSize, 0)));
    if (!OpenFrameSender(s_link->PacketFd(), s_link->SenderIfIndex(), frame, s_sender))
    {
        refRun.skipped = "no frame sender on the veth link";
        ++g_failedRounds;
        return;
    }
    for (EReceiver rx : {RX_LIB_POLL, RX_LIB_XDP})
    {
        const std::string suffix = kReceivers[rx].keys[0] != '\0' ? std::string("_") + kReceivers[rx].key : "";
        s_plain[rx] = refOutDir + "/kest_bench_veth" + suffix + ".ini";
        // Socket mode drains from a buffer that holds the whole burst; xdp
        // mode's kernel socket receives nothing, so it needs none.
        const std::string rcvbuf = rx == RX_LIB_POLL ? "rcvbuf=" + std::to_string(kDrainRcvbuf) + "\n" : "";
        s_drain[rx] = refOutDir + "/kest_bench_veth_drain" + suffix + ".ini";
        if (!WriteConfig(s_plain[rx], kVeth, kVeth.port, nReceiverCpu, kReceivers[rx].keys) ||
            !WriteConfig(s_drain[rx], kVeth, kVeth.port, nReceiverCpu, rcvbuf + kReceivers[rx].keys))
        {
            refRun.skipped = "cannot write " + s_plain[rx];
            ++g_failedRounds;
            return;
        }
    }
    s_idleSocket = refOutDir + "/kest_bench_veth_idle.ini";
    s_idleXdp = refOutDir + "/kest_bench_veth_idle_lib-xdp.ini";
    if (!WriteConfig(s_idleSocket, kVeth, kIdlePort, nReceiverCpu, "") ||
        !WriteConfig(s_idleXdp, kVeth, kIdlePort, nReceiverCpu, kReceivers[RX_LIB_XDP].keys))
    {
        refRun.skipped = "cannot write the idle configurations";
        ++g_failedRounds;
        return;
    }
    refRun.ready = true;
}

void VethBlock(CVethRun& refRun, int nRep, int nReceiverCpu, const std::string& refStdoutLog, int64_t nBudgetEnd,
               bool& refBudgetHit)
{
    if (!refRun.ready)
    {
        return;
    }
    std::fprintf(stderr, " veth");
    const size_t rep = static_cast<size_t>(nRep);
    refRun.handoff.push_back(nReceiverCpu >= 0 ? MeasureHandoff(nReceiverCpu) : -1);
    const std::vector<EReceiver>& latencyRx = refRun.latencyRx;
    for (size_t j = 0; j < latencyRx.size(); ++j)
    {
        if (NowNs() > nBudgetEnd)
        {
            refBudgetHit = true;
            return;
        }
        const EReceiver rx = latencyRx[(j + rep) % latencyRx.size()];
        CChildSpec spec;
        spec.rx = rx;
        spec.link = &kVeth;
        spec.cpu = nReceiverCpu;
        spec.config = s_plain[rx];
        spec.stdoutLog = refStdoutLog;
        const CRoundResult res = RunRound(spec, PACE_PACED, refRun.rate, refRun.latencyCount, s_sender);
        CVethCell& cell = refRun.cells[rx];
        cell.sent += refRun.latencyCount;
        cell.lost += refRun.latencyCount - res.received;
        cell.p50.resize(rep + 1, 0);
        cell.p99.resize(rep + 1, 0);
        cell.p50[rep] = RoundPct(res.lat, 0.50);
        cell.p99[rep] = RoundPct(res.lat, 0.99);
        cell.lat.insert(cell.lat.end(), res.lat.begin(), res.lat.end());
        cell.share.insert(cell.share.end(), res.share.begin(), res.share.end());
        std::fputc('.', stderr);
    }
    const std::vector<EReceiver>& drainRx = refRun.drainRx;
    for (size_t j = 0; j < drainRx.size(); ++j)
    {
        if (NowNs() > nBudgetEnd)
        {
            refBudgetHit = true;
            return;
        }
        const EReceiver rx = drainRx[(j + rep) % drainRx.size()];
        CChildSpec spec;
        spec.rx = rx;
        spec.link = &kVeth;
        spec.cpu = nReceiverCpu;
        spec.config = s_drain[rx];
        spec.rcvbuf = kReceivers[rx].library ? 0 : kDrainRcvbuf;
        spec.stdoutLog = refStdoutLog;
        const CRoundResult res = RunRound(spec, PACE_QUEUED, 0, refRun.drainCount, s_sender);
        CVethCell& cell = refRun.cells[rx];
        if (res.rcvbuf >= 0)
        {
            cell.drainRcvbuf = res.rcvbuf;
        }
        cell.drainRate.resize(rep + 1, 0);
        cell.drainRate[rep] = res.ok ? res.receiveRate : 0;
        cell.drainSent += refRun.drainCount;
        cell.drainLost += refRun.drainCount - res.received;
        std::fputc('.', stderr);
    }
    if (RunPollChild(refStdoutLog, refRun.latencyCount < 2000))
    {
        for (int k = 0; k < 2; ++k)
        {
            for (int b = 0; b < kPollBatches; ++b)
            {
                refRun.pollNs[k].push_back(g_shared->vethPollNs[k][b]);
            }
        }
    }
    else
    {
        std::fprintf(stderr, " (veth empty poll failed)");
        ++g_failedRounds;
    }
}

void VethReport(CVethRun& refRun, FILE* lpSummary)
{
    std::printf("\nVeth: the sender end in a second namespace writes whole frames (TTL 0, full UDP checksum);\n"
                "the library in socket mode, in xdp mode (copy mode: veth has no zero-copy) and the busy loop\n");
    if (!refRun.ready)
    {
        std::printf("veth rounds skipped: %s\n", refRun.skipped.empty() ? "not asked for" : refRun.skipped.c_str());
        return;
    }
    CVethCell& sock = refRun.cells[RX_LIB_POLL];
    CVethCell& xdp = refRun.cells[RX_LIB_XDP];
    CVethCell& busy = refRun.cells[RX_BUSY];
    CVethCell& mmsg = refRun.cells[RX_MMSG];
    std::printf("paced %.0f/s, %llu datagrams a round; queued burst of %llu drained; %zu paired repetition(s)\n",
                refRun.rate, static_cast<unsigned long long>(refRun.latencyCount),
                static_cast<unsigned long long>(refRun.drainCount), sock.p50.size());
    std::printf("%-22s %8s %6s %9s %9s %9s %9s | %12s %6s %10s\n", "receiver", "samples", "lost", "p50 us", "p99 us",
                "p99.9 us", "share50", "drain /s", "lost", "rcvbuf");
    for (EReceiver rx : {RX_LIB_POLL, RX_LIB_XDP, RX_BUSY, RX_MMSG})
    {
        CVethCell& cell = refRun.cells[rx];
        std::sort(cell.lat.begin(), cell.lat.end());
        std::sort(cell.share.begin(), cell.share.end());
        const bool paced = std::find(refRun.latencyRx.begin(), refRun.latencyRx.end(), rx) != refRun.latencyRx.end();
        const bool drained = std::find(refRun.drainRx.begin(), refRun.drainRx.end(), rx) != refRun.drainRx.end();
        char pacedText[96] = "";
        if (paced)
        {
            std::snprintf(pacedText, sizeof(pacedText), "%8zu %6llu %9s %9s %9s %9s", cell.lat.size(),
                          static_cast<unsigned long long>(cell.lost), Us(Percentile(cell.lat, 0.50)).c_str(),
                          Us(Percentile(cell.lat, 0.99)).c_str(), Us(Percentile(cell.lat, 0.999)).c_str(),
                          Us(Percentile(cell.share, 0.50)).c_str());
        }
        char drainText[48] = "";
        if (drained)
        {
            std::snprintf(drainText, sizeof(drainText), "%12.0f %6llu %10d", Median(cell.drainRate),
                          static_cast<unsigned long long>(cell.drainLost), cell.drainRcvbuf);
        }
        std::printf("%-22s %-54s | %s\n", kReceivers[rx].name, pacedText, drainText);
        if (paced)
        {
            std::fprintf(lpSummary, "veth,%s,%.0f,p50_ns,%lld,\n", kReceivers[rx].key, refRun.rate,
                         static_cast<long long>(Percentile(cell.lat, 0.50)));
            std::fprintf(lpSummary, "veth,%s,%.0f,p99_ns,%lld,\n", kReceivers[rx].key, refRun.rate,
                         static_cast<long long>(Percentile(cell.lat, 0.99)));
            std::fprintf(lpSummary, "veth,%s,%.0f,lost,%llu,\n", kReceivers[rx].key, refRun.rate,
                         static_cast<unsigned long long>(cell.lost));
        }
        if (drained)
        {
            std::fprintf(lpSummary, "veth,%s,,drain_per_s,%.0f,\n", kReceivers[rx].key, Median(cell.drainRate));
            std::fprintf(lpSummary, "veth,%s,,drain_lost,%llu,\n", kReceivers[rx].key,
                         static_cast<unsigned long long>(cell.drainLost));
            std::fprintf(lpSummary, "veth,%s,,drain_rcvbuf_bytes,%d,\n", kReceivers[rx].key, cell.drainRcvbuf);
        }
    }

    std::printf("share50: p50 of the arrival after sendto returned; the rest of a latency is the sender's\n"
                "system call, in which the kernel runs the veth receive path (and, in xdp mode, the copy)\n"
                "rcvbuf: the draining socket's SO_RCVBUF read back (xdp mode: its kernel socket, which\n"
                "receives nothing; the burst waits in the receive ring)\n");
    std::printf("paired repetitions: hand-off ns | p50 us socket, xdp, busy | xdp/socket, busy/socket\n");
    for (size_t r = 0; r < sock.p50.size(); ++r)
    {
        const double x = r < xdp.p50.size() ? xdp.p50[r] : 0;
        const double b = r < busy.p50.size() ? busy.p50[r] : 0;
        std::printf("  %2zu: %6.0f | %7.2f %7.2f %7.2f | %s %s\n", r + 1,
                    r < refRun.handoff.size() ? refRun.handoff[r] : -1, sock.p50[r] / 1000, x / 1000, b / 1000,
                    Ratio(x, sock.p50[r]).c_str(), Ratio(b, sock.p50[r]).c_str());
    }
    const double handoffMedian = Median(refRun.handoff);
    std::printf("cross-core hand-off: median %.0f ns, %.0f..%.0f ns over the repetitions\n", handoffMedian,
                MinOf(refRun.handoff), MaxOf(refRun.handoff));
    std::fprintf(lpSummary, "veth,,,handoff_ns,%.0f,\n", handoffMedian);

    const double pollSocket = Median(refRun.pollNs[0]);
    const double pollXdp = Median(refRun.pollNs[1]);
    std::printf("empty poll, ns: KestRecv socket mode %.1f, xdp mode %.2f (x%s)\n", pollSocket, pollXdp,
                Ratio(pollXdp, pollSocket).c_str());
    std::fprintf(lpSummary, "veth,lib-poll,,empty_poll_ns,%.2f,\n", pollSocket);
    std::fprintf(lpSummary, "veth,lib-xdp,,empty_poll_ns,%.2f,%s\n", pollXdp, Ratio(pollXdp, pollSocket).c_str());

    const std::vector<double> p50Ratios = Pairs(xdp.p50, sock.p50);
    const std::vector<double> p99Ratios = Pairs(xdp.p99, sock.p99);
    const std::vector<double> drainSocket = Pairs(xdp.drainRate, sock.drainRate);
    const std::vector<double> drainMmsg = Pairs(xdp.drainRate, mmsg.drainRate);
    const double p50 = Median(p50Ratios);
    const double empty = pollSocket > 0 ? pollXdp / pollSocket : 0;
    const double overSocket = Median(drainSocket);
    const double overMmsg = Median(drainMmsg);
    std::printf("Veth targets (ratios of paired rounds in this run; shown, not enforced):\n");
    std::printf("  xdp p50 %.3f x socket  %s  (<= 0.85; stretch <= 0.75 %s; quartiles %.3f..%.3f); p99 %.3f x\n",
                p50, Verdict(!p50Ratios.empty() && p50 <= 0.85), Verdict(!p50Ratios.empty() && p50 <= 0.75),
                Quartile(p50Ratios, 0.25), Quartile(p50Ratios, 0.75), Median(p99Ratios));
    std::printf("  xdp empty poll %.4f x socket  %s  (<= 0.02)\n", empty, Verdict(empty > 0 && empty <= 0.02));
    std::printf("  xdp drain %.2f x socket  %s  (>= 3), %.2f x recvmmsg 32  %s  (>= 2)\n", overSocket,
                Verdict(overSocket >= 3), overMmsg, Verdict(overMmsg >= 2));
    std::printf("  drops: socket mode %llu paced, %llu drained; xdp mode %llu paced, %llu drained\n",
                static_cast<unsigned long long>(sock.lost), static_cast<unsigned long long>(sock.drainLost),
                static_cast<unsigned long long>(xdp.lost), static_cast<unsigned long long>(xdp.drainLost));
    std::fprintf(lpSummary, "veth,lib-xdp,%.0f,p50_ratio_to_socket,%.3f,\n", refRun.rate, p50);
    std::fprintf(lpSummary, "veth,lib-xdp,,drain_ratio_to_socket,%.3f,\n", overSocket);
    std::fprintf(lpSummary, "veth,lib-xdp,,drain_ratio_to_recvmmsg,%.3f,\n", overMmsg);
}

} // namespace KestBench
