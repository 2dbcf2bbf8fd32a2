// kest_bench: latency, throughput and drain rate of the receive path of
// libkest_gfex_md, the cost of a poll that finds nothing and the time its
// start takes to read a configuration file, side by side with what a
// program could do with the kernel socket alone.
//
// A run is a number of repetitions; each runs every selected family of
// rounds once (the round list below), its receivers interleaved in an order
// that rotates, so that drift on the machine falls on all of them alike.
// Every datagram carries its sequence number and the CLOCK_MONOTONIC time
// taken just before sendto in contract_name. Nothing is sent unless the
// network namespace holds only loopback and the veth pair of
// tests/netns-run; datagrams go out with multicast TTL 0 through loopback.
// The veth family (root only) builds a veth pair of its own whose sender
// end lies in a second namespace and writes whole frames with TTL 0 there.
//
//   Receivers.cpp     the receivers, in their child processes
//   Rounds.cpp        processors, the sender, pacing, one round
//   Setup.cpp         what the families share: the veth link and its sender
//   Family.cpp        the families of their own, each a file registering
//                     itself with one line (Family.h):
//   VethRounds.cpp    socket mode, xdp mode and the busy loop across veth
//   RingRounds.cpp    a publisher and N ring readers beside N socket receivers
//   PacingRounds.cpp  how late the tools' paced sends leave
//   PollProfile.cpp   the instruction profile and the xdp drain probe
//   ConfigRounds.cpp  KestStart on large configuration files
//   Stats.cpp         percentiles, medians, paired ratios
//   Report.cpp        the tables, summary.csv and the targets
//   Plot.cpp          latency.svg
//   Options.cpp       the command line
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ConfigRounds.h"
#include "Family.h"
#include "Options.h"
#include "Plot.h"
#include "PollProfile.h"
#include "PrivateNamespace.h"
#include "Report.h"
#include "Rounds.h"

using namespace KestBench;

namespace
{

// The configuration files of the library receivers: one per kind, and one
// per kind for the drain rounds, which ask for a receive buffer that holds
// the whole burst.
struct CConfigs
{
    std::string m_plain[RX_COUNT];
    std::string m_drain[RX_COUNT];
};

bool WriteConfigs(const std::string& refDir, int nCpu, CConfigs& refConfigs)
{
    const std::string rcvbuf = "rcvbuf=" + std::to_string(kDrainRcvbuf) + "\n";
    for (int r = 0; r < RX_COUNT; ++r)
    {
        // The xdp kind runs on the veth link only (VethRounds.cpp).
        if (!kReceivers[r].m_library || r == RX_LIB_XDP || r == RX_LIB_XDP_STAMP)
        {
            continue;
        }
        const std::string suffix = kReceivers[r].m_keys[0] != '\0' ? std::string("_") + kReceivers[r].m_key : "";
        refConfigs.m_plain[r] = refDir + "/kest_bench" + suffix + ".ini";
        refConfigs.m_drain[r] = refDir + "/kest_bench_drain" + suffix + ".ini";
        if (!WriteConfig(refConfigs.m_plain[r], kLoopback, kLoopback.m_port, nCpu, kReceivers[r].m_keys) ||
            !WriteConfig(refConfigs.m_drain[r], kLoopback, kLoopback.m_port, nCpu, rcvbuf + kReceivers[r].m_keys))
        {
            return false;
        }
    }
    return true;
}

struct CContext
{
    CRun& m_run;
    CSender& m_sender;
    const CConfigs& m_configs;
    std::string m_stdoutLog;
    int64_t m_budgetEnd;
    FILE* m_samples;
};

CChildSpec Child(const CContext& refCtx, EReceiver rx, bool bDrain)
{
    CChildSpec spec;
    spec.m_rx = rx;
    spec.m_link = &kLoopback;
    spec.m_cpu = refCtx.m_run.m_cpus.m_pinned ? refCtx.m_run.m_cpus.m_receiver : -1;
    spec.m_rcvbuf = bDrain && !kReceivers[rx].m_library ? kDrainRcvbuf : 0;
    spec.m_config = bDrain ? refCtx.m_configs.m_drain[rx] : refCtx.m_configs.m_plain[rx];
    spec.m_stdoutLog = refCtx.m_stdoutLog;
    return spec;
}

bool OverBudget(CContext& refCtx)
{
    if (NowNs() > refCtx.m_budgetEnd)
    {
        refCtx.m_run.m_budgetHit = true;
    }
    return refCtx.m_run.m_budgetHit;
}

// Paced rounds at every rate; the ratios to the busy loop are taken round
// by round against the busy round of the same block.
void LatencyBlock(CContext& refCtx, int nRep)
{
    CRun& run = refCtx.m_run;
    std::fprintf(stderr, " latency");
    const std::vector<EReceiver>& list = run.m_latencyRx;
    for (size_t ri = 0; ri < run.m_rates.size() && !run.m_budgetHit; ++ri)
    {
        const uint64_t n = std::min<uint64_t>(kMaxSeq, static_cast<uint64_t>(run.m_rates[ri] * run.m_seconds[ri]));
        // Rotate the order each block so that no receiver always goes first.
        for (size_t j = 0; j < list.size(); ++j)
        {
            const EReceiver rx = list[(j + static_cast<size_t>(nRep) + ri) % list.size()];
            if (OverBudget(refCtx))
            {
                break;
            }
            const CRoundResult res =
                RunRound(Child(refCtx, rx, false), PACE_PACED, run.m_rates[ri], n, refCtx.m_sender);
            CLatencyCell& cell = run.m_latency[rx][ri];
            cell.m_sent += n;
            cell.m_lost += n - res.m_received;
            cell.m_sendRate.push_back(res.m_sendRate);
            cell.m_preempted += res.m_preempted;
            for (size_t k = 0; k < res.m_lat.size(); ++k)
            {
                std::fprintf(refCtx.m_samples, "%s,%.0f,%d,%zu,%lld,%lld\n", kReceivers[rx].m_key, run.m_rates[ri],
                             nRep, k, static_cast<long long>(res.m_lat[k]), static_cast<long long>(res.m_share[k]));
            }
            cell.m_lat.insert(cell.m_lat.end(), res.m_lat.begin(), res.m_lat.end());
            cell.m_share.insert(cell.m_share.end(), res.m_share.begin(), res.m_share.end());
            cell.AddBlock(static_cast<size_t>(nRep), res.m_lat);
            cell.m_stamp.insert(cell.m_stamp.end(), res.m_stamp.begin(), res.m_stamp.end());
            cell.AddStampBlock(static_cast<size_t>(nRep), res.m_stamp);
            std::fputc('.', stderr);
        }
    }
}

// The paced ladder up to the first loss, then a burst received while sent.
void ThroughputBlock(CContext& refCtx, int nRep)
{
    CRun& run = refCtx.m_run;
    std::fprintf(stderr, " throughput");
    const std::vector<EReceiver>& list = run.m_throughputRx;
    for (size_t j = 0; j < list.size() && !run.m_budgetHit; ++j)
    {
        const EReceiver rx = list[(j + static_cast<size_t>(nRep)) % list.size()];
        const CChildSpec child = Child(refCtx, rx, false);
        double held = 0;
        bool bound = false;
        for (double rate : run.m_ladder)
        {
            if (OverBudget(refCtx))
            {
                break;
            }
            const uint64_t n = std::min<uint64_t>(kMaxSeq, static_cast<uint64_t>(rate * run.m_ladderSeconds));
            CRoundResult res = RunRound(child, PACE_PACED, rate, n, refCtx.m_sender);
            // A step the sender could not pace is tried once more: a
            // preempted sender is not a verdict on the receiver.
            if (res.m_sendRate < 0.95 * rate && NowNs() < refCtx.m_budgetEnd)
            {
                res = RunRound(child, PACE_PACED, rate, n, refCtx.m_sender);
            }
            if (res.m_sendRate < 0.95 * rate)
            {
                bound = true;  // the sender, not the receiver, fell behind
                break;
            }
            if (res.m_received < n)
            {
                break;
            }
            held = rate;
        }
        if (run.m_budgetHit)
        {
            break;
        }
        CThroughputCell& cell = run.m_throughput[rx];
        cell.m_held.push_back(held);
        cell.m_senderBound.push_back(bound || held == run.m_ladder.back());
        const CRoundResult burst = RunRound(child, PACE_BURST, 0, run.m_burstCount, refCtx.m_sender);
        cell.m_burstRate.push_back(burst.m_receiveRate);
        cell.m_burstLost += run.m_burstCount - burst.m_received;
        cell.m_burstSent += run.m_burstCount;
        std::fputc('.', stderr);
    }
}

// A burst queued while the receiver waits, then drained.
void DrainBlock(CContext& refCtx, int nRep)
{
    CRun& run = refCtx.m_run;
    std::fprintf(stderr, " drain");
    const std::vector<EReceiver>& list = run.m_drainRx;
    for (size_t j = 0; j < list.size(); ++j)
    {
        const EReceiver rx = list[(j + static_cast<size_t>(nRep)) % list.size()];
        if (OverBudget(refCtx))
        {
            break;
        }
        const CRoundResult res = RunRound(Child(refCtx, rx, true), PACE_QUEUED, 0, run.m_drainCount, refCtx.m_sender);
        CDrainCell& cell = run.m_drain[rx];
        cell.m_rate.resize(static_cast<size_t>(nRep) + 1, 0.0);
        cell.m_rate[static_cast<size_t>(nRep)] = res.m_ok ? res.m_receiveRate : 0.0;
        cell.m_lost += run.m_drainCount - res.m_received;
        cell.m_sent += run.m_drainCount;
        if (res.m_rcvbuf >= 0)
        {
            cell.m_rcvbuf = res.m_rcvbuf;
        }
        std::fputc('.', stderr);
    }
}

void PollBlock(CContext& refCtx)
{
    CRun& run = refCtx.m_run;
    if (OverBudget(refCtx))
    {
        return;
    }
    std::fprintf(stderr, " empty poll");
    if (RunPollRound(Child(refCtx, RX_LIB_POLL, false), refCtx.m_configs.m_plain[RX_LIB_BATCH], run.m_opt.m_quick))
    {
        for (int k = 0; k < POLL_COUNT; ++k)
        {
            for (int b = 0; b < kPollBatches; ++b)
            {
                run.m_pollSamples[k].push_back(g_shared->m_pollNs[k][b]);
            }
        }
    }
    else
    {
        std::fprintf(stderr, " (failed)");
        ++g_failedRounds;
    }
}

// The round list: which receivers each family measures, at which rates and
// sizes. Rounds are short and many, so that drift averages out; a full
// run's queued burst is well over the 10 000 datagrams the drain figures
// are judged on. The veth family plans its own rounds (VethRounds.cpp).
void PlanRounds(CRun& refRun)
{
    const bool bQuick = refRun.m_opt.m_quick;
    refRun.m_latencyRx = {RX_LIB_POLL,  RX_LIB_LOOP,        RX_BUSY,         RX_BLOCK, RX_EPOLL,
                          RX_LIB_BATCH, RX_LIB_STAMP, RX_LIB_BATCH_STAMP, RX_RECVMSG_STAMP};
    refRun.m_throughputRx = {RX_LIB_POLL, RX_LIB_LOOP, RX_BUSY, RX_BLOCK, RX_EPOLL};
    refRun.m_drainRx = {RX_LIB_POLL,  RX_LIB_BATCH,       RX_BUSY,          RX_MMSG,
                        RX_LIB_STAMP, RX_LIB_BATCH_STAMP, RX_RECVMSG_STAMP, RX_MMSG_STAMP};
    refRun.m_rates = {1000, 10000, 100000};
    refRun.m_seconds = {0.5, 0.2, 0.1};
    if (bQuick)
    {
        refRun.m_rates = {10000};
        refRun.m_seconds = {0.05};
    }
    refRun.m_ladder = {25000, 50000, 100000, 150000, 200000, 300000};
    refRun.m_ladderSeconds = bQuick ? 0.02 : 0.1;
    refRun.m_burstCount = bQuick ? 2000 : 30000;
    refRun.m_drainCount = bQuick ? 2000 : 30000;
}

} // namespace

int main(int argc, char** argv)
{
    CRun run;
    COptions& opt = run.m_opt;
    const int parsed = ParseOptions(argc, argv, opt);
    if (parsed >= 0)
    {
        return parsed;
    }
    if (!KestInPrivateNamespace())
    {
        std::fprintf(stderr, "kest_bench: this network namespace has interfaces besides lo, v0 and v1: not a private\n"
                             "namespace, so nothing is sent. Run it through scripts/bench or tests/netns-run.\n");
        return 2;
    }
    if (opt.m_drainProbe > 0)
    {
        return DrainProbe(opt.m_drainProbe);
    }
    if (!opt.m_profileWhich.empty())
    {
        return PollProfile(opt.m_profileWhich, opt.m_profileCount);
    }
    mkdir(opt.m_outDir.c_str(), 0755);
    const int64_t runStart = NowNs();

    const std::vector<int> allowedCpus = AllowedCpus();  // before the sender pins itself
    run.m_cpus = ChooseCpus(opt.m_cpuSender, opt.m_cpuReceiver);
    const CCpus& cpus = run.m_cpus;
    if (cpus.m_pinned)
    {
        if (!PinTo(cpus.m_sender))
        {
            std::fprintf(stderr, "kest_bench: cannot pin the sender to processor %d\n", cpus.m_sender);
            return 1;
        }
        std::printf("processors: %d allowed; sender on %d, receiver on %d\n", cpus.m_allowed, cpus.m_sender,
                    cpus.m_receiver);
    }
    else
    {
        std::printf("processors: %d allowed; fewer than 2, so sender and receiver run UNPINNED and share it:\n"
                    "busy-poll figures below mean little\n",
                    cpus.m_allowed);
    }
    std::fflush(stdout);
    run.m_priv = ProbePrivileges();

    const int receiverCpu = cpus.m_pinned ? cpus.m_receiver : -1;
    CConfigs configs;
    if (!WriteConfigs(opt.m_outDir, receiverCpu, configs))
    {
        return 1;
    }

    void* lpMem = mmap(nullptr, sizeof(CShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (lpMem == MAP_FAILED)
    {
        std::perror("mmap");
        return 1;
    }
    std::memset(lpMem, 0, sizeof(CShared));
    g_shared = new (lpMem) CShared();

    // Only the loopback families send through loopback.
    CSender sender;
    if ((opt.m_families[FAM_LATENCY] || opt.m_families[FAM_THROUGHPUT] || opt.m_families[FAM_DRAIN]) &&
        !OpenSender(kLoopback, sender))
    {
        return 1;
    }

    PlanRounds(run);
    run.m_latency.assign(RX_COUNT, std::vector<CLatencyCell>(run.m_rates.size()));
    // The families of their own (Family.h), each prepared once.
    CFamilyContext family{opt, allowedCpus, cpus.m_pinned ? cpus.m_sender : -1, receiverCpu,
                          opt.m_outDir + "/receiver-stdout.log",
                          runStart + static_cast<int64_t>(opt.m_timeBudget) * 1000000000LL, false};
    std::vector<CFamily*> families;
    for (CFamily* lpFamily : Families())
    {
        if (opt.Wants(lpFamily->Name()))
        {
            families.push_back(lpFamily);
            lpFamily->Prepare(family);
        }
    }

    const std::string samplesPath = opt.m_outDir + "/samples.csv";
    FILE* lpSamples = std::fopen(samplesPath.c_str(), "w");
    if (lpSamples == nullptr)
    {
        std::perror(samplesPath.c_str());
        return 1;
    }
    std::fprintf(lpSamples, "receiver,rate,round,seq_index,latency_ns,receiver_share_ns\n");

    CContext ctx{run, sender, configs, opt.m_outDir + "/receiver-stdout.log",
                 runStart + static_cast<int64_t>(opt.m_timeBudget) * 1000000000LL, lpSamples};
    for (int rep = 0; rep < opt.m_reps && !run.m_budgetHit; ++rep)
    {
        std::fprintf(stderr, "round %d/%d:", rep + 1, opt.m_reps);
        if (opt.m_families[FAM_LATENCY])
        {
            LatencyBlock(ctx, rep);
        }
        if (opt.m_families[FAM_THROUGHPUT] && !run.m_budgetHit)
        {
            ThroughputBlock(ctx, rep);
        }
        if (opt.m_families[FAM_DRAIN] && !run.m_budgetHit)
        {
            DrainBlock(ctx, rep);
        }
        if (opt.m_families[FAM_POLL])
        {
            PollBlock(ctx);
        }
        for (CFamily* lpFamily : families)
        {
            if (!lpFamily->Once() && !run.m_budgetHit)
            {
                family.m_budgetHit = false;
                lpFamily->Run(family, rep);
                run.m_budgetHit = run.m_budgetHit || family.m_budgetHit;
            }
        }
        std::fprintf(stderr, "\n");
    }
    std::fclose(lpSamples);
    for (CFamily* lpFamily : families)
    {
        if (lpFamily->Once())
        {
            lpFamily->Run(family, -1);
        }
    }
    if (opt.m_families[FAM_CONFIG])
    {
        std::fprintf(stderr, "configuration reading:");
        run.m_config = RunConfigRounds(opt.m_configKeys, opt.m_configReentries, opt.m_outDir, ctx.m_stdoutLog,
                                       receiverCpu, ctx.m_budgetEnd);
        std::fprintf(stderr, "\n");
    }
    if (run.m_budgetHit || run.m_config.m_budgetHit)
    {
        std::printf("time budget of %d s reached: the remaining rounds were skipped\n", opt.m_timeBudget);
    }

    if (!WriteReport(run, opt.m_outDir + "/summary.csv"))
    {
        return 1;
    }
    for (CFamily* lpFamily : families)
    {
        FILE* lpSummary = std::fopen((opt.m_outDir + "/summary.csv").c_str(), "a");
        if (lpSummary == nullptr)
        {
            return 1;
        }
        lpFamily->Report(family, lpSummary);
        std::fclose(lpSummary);
    }
    if (opt.m_families[FAM_LATENCY])
    {
        char title[160];
        std::snprintf(title, sizeof(title),
                      "libkest_gfex_md receive latency on loopback (sender cpu %d, receiver cpu %d)", cpus.m_sender,
                      cpus.m_receiver);
        WriteSvg(opt.m_outDir + "/latency.svg", run.m_rates, run.m_latency, run.m_latencyRx, title);
    }
    std::printf("\nwrote %s/{samples.csv,summary.csv%s} in %.0f s\n", opt.m_outDir.c_str(),
                opt.m_families[FAM_LATENCY] ? ",latency.svg" : "", static_cast<double>(NowNs() - runStart) / 1e9);
    if (g_failedRounds > 0)
    {
        std::printf("%d round(s) failed: a receiver did not start or did not stop\n", g_failedRounds);
        return 1;
    }
    return 0;
}
