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
//   VethRounds.cpp    socket mode, xdp mode and the busy loop across veth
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
#include "Options.h"
#include "Plot.h"
#include "PrivateNamespace.h"
#include "Report.h"
#include "Rounds.h"
#include "VethRounds.h"

using namespace KestBench;

namespace
{

// The configuration files of the library receivers: one per kind, and one
// per kind for the drain rounds, which ask for a receive buffer that holds
// the whole burst.
struct CConfigs
{
    std::string plain[RX_COUNT];
    std::string drain[RX_COUNT];
};

bool WriteConfigs(const std::string& refDir, int nCpu, CConfigs& refConfigs)
{
    const std::string rcvbuf = "rcvbuf=" + std::to_string(kDrainRcvbuf) + "\n";
    for (int r = 0; r < RX_COUNT; ++r)
    {
        // The xdp kind runs on the veth link only (VethRounds.cpp).
        if (!kReceivers[r].library || r == RX_LIB_XDP)
        {
            continue;
        }
        const std::string suffix = kReceivers[r].keys[0] != '\0' ? std::string("_") + kReceivers[r].key : "";
        refConfigs.plain[r] = refDir + "/kest_bench" + suffix + ".ini";
        refConfigs.drain[r] = refDir + "/kest_bench_drain" + suffix + ".ini";
        if (!WriteConfig(refConfigs.plain[r], kLoopback, kLoopback.port, nCpu, kReceivers[r].keys) ||
            !WriteConfig(refConfigs.drain[r], kLoopback, kLoopback.port, nCpu, rcvbuf + kReceivers[r].keys))
        {
            return false;
        }
    }
    return true;
}

struct CContext
{
    CRun& run;
    CSender& sender;
    const CConfigs& configs;
    std::string stdoutLog;
    int64_t budgetEnd;
    FILE* lpSamples;
};

CChildSpec Child(const CContext& refCtx, EReceiver rx, bool bDrain)
{
    CChildSpec spec;
    spec.rx = rx;
    spec.link = &kLoopback;
    spec.cpu = refCtx.run.cpus.pinned ? refCtx.run.cpus.receiver : -1;
    spec.rcvbuf = bDrain && !kReceivers[rx].library ? kDrainRcvbuf : 0;
    spec.config = bDrain ? refCtx.configs.drain[rx] : refCtx.configs.plain[rx];
    spec.stdoutLog = refCtx.stdoutLog;
    return spec;
}

bool OverBudget(CContext& refCtx)
{
    if (NowNs() > refCtx.budgetEnd)
    {
        refCtx.run.budgetHit = true;
    }
    return refCtx.run.budgetHit;
}

// Paced rounds at every rate; the ratios to the busy loop are taken round
// by round against the busy round of the same block.
void LatencyBlock(CContext& refCtx, int nRep)
{
    CRun& run = refCtx.run;
    std::fprintf(stderr, " latency");
    const std::vector<EReceiver>& list = run.latencyRx;
    for (size_t ri = 0; ri < run.rates.size() && !run.budgetHit; ++ri)
    {
        const uint64_t n = std::min<uint64_t>(kMaxSeq, static_cast<uint64_t>(run.rates[ri] * run.seconds[ri]));
        // Rotate the order each block so that no receiver always goes first.
        for (size_t j = 0; j < list.size(); ++j)
        {
            const EReceiver rx = list[(j + static_cast<size_t>(nRep) + ri) % list.size()];
            if (OverBudget(refCtx))
            {
                break;
            }
            const CRoundResult res = RunRound(Child(refCtx, rx, false), PACE_PACED, run.rates[ri], n, refCtx.sender);
            CLatencyCell& cell = run.latency[rx][ri];
            cell.sent += n;
            cell.lost += n - res.received;
            cell.sendRate.push_back(res.sendRate);
            cell.preempted += res.preempted;
            for (size_t k = 0; k < res.lat.size(); ++k)
            {
                std::fprintf(refCtx.lpSamples, "%s,%.0f,%d,%zu,%lld,%lld\n", kReceivers[rx].key, run.rates[ri], nRep, k,
                             static_cast<long long>(res.lat[k]), static_cast<long long>(res.share[k]));
            }
            cell.lat.insert(cell.lat.end(), res.lat.begin(), res.lat.end());
            cell.share.insert(cell.share.end(), res.share.begin(), res.share.end());
            cell.AddBlock(static_cast<size_t>(nRep), res.lat);
            std::fputc('.', stderr);
        }
    }
}

// The paced ladder up to the first loss, then a burst received while sent.
void ThroughputBlock(CContext& refCtx, int nRep)
{
    CRun& run = refCtx.run;
    std::fprintf(stderr, " throughput");
    const std::vector<EReceiver>& list = run.throughputRx;
    for (size_t j = 0; j < list.size() && !run.budgetHit; ++j)
    {
        const EReceiver rx = list[(j + static_cast<size_t>(nRep)) % list.size()];
        const CChildSpec child = Child(refCtx, rx, false);
        double held = 0;
        bool bound = false;
        for (double rate : run.ladder)
        {
            if (OverBudget(refCtx))
            {
                break;
            }
            const uint64_t n = std::min<uint64_t>(kMaxSeq, static_cast<uint64_t>(rate * run.ladderSeconds));
            CRoundResult res = RunRound(child, PACE_PACED, rate, n, refCtx.sender);
            // A step the sender could not pace is tried once more: a
            // preempted sender is not a verdict on the receiver.
            if (res.sendRate < 0.95 * rate && NowNs() < refCtx.budgetEnd)
            {
                res = RunRound(child, PACE_PACED, rate, n, refCtx.sender);
            }
            if (res.sendRate < 0.95 * rate)
            {
                bound = true;  // the sender, not the receiver, fell behind
                break;
            }
            if (res.received < n)
            {
                break;
            }
            held = rate;
        }
        if (run.budgetHit)
        {
            break;
        }
        CThroughputCell& cell = run.throughput[rx];
        cell.held.push_back(held);
        cell.senderBound.push_back(bound || held == run.ladder.back());
        const CRoundResult burst = RunRound(child, PACE_BURST, 0, run.burstCount, refCtx.sender);
        cell.burstRate.push_back(burst.receiveRate);
        cell.burstLost += run.burstCount - burst.received;
        cell.burstSent += run.burstCount;
        std::fputc('.', stderr);
    }
}

// A burst queued while the receiver waits, then drained.
void DrainBlock(CContext& refCtx, int nRep)
{
    CRun& run = refCtx.run;
    std::fprintf(stderr, " drain");
    const std::vector<EReceiver>& list = run.drainRx;
    for (size_t j = 0; j < list.size(); ++j)
    {
        const EReceiver rx = list[(j + static_cast<size_t>(nRep)) % list.size()];
        if (OverBudget(refCtx))
        {
            break;
        }
        const CRoundResult res = RunRound(Child(refCtx, rx, true), PACE_QUEUED, 0, run.drainCount, refCtx.sender);
        CDrainCell& cell = run.drain[rx];
        cell.rate.resize(static_cast<size_t>(nRep) + 1, 0.0);
        cell.rate[static_cast<size_t>(nRep)] = res.ok ? res.receiveRate : 0.0;
        cell.lost += run.drainCount - res.received;
        cell.sent += run.drainCount;
        if (res.rcvbuf >= 0)
        {
            cell.rcvbuf = res.rcvbuf;
        }
        std::fputc('.', stderr);
    }
}

void PollBlock(CContext& refCtx)
{
    CRun& run = refCtx.run;
    if (OverBudget(refCtx))
    {
        return;
    }
    std::fprintf(stderr, " empty poll");
    if (RunPollRound(Child(refCtx, RX_LIB_POLL, false), refCtx.configs.plain[RX_LIB_BATCH], run.opt.quick))
    {
        for (int k = 0; k < POLL_COUNT; ++k)
        {
            for (int b = 0; b < kPollBatches; ++b)
            {
                run.pollSamples[k].push_back(g_shared->pollNs[k][b]);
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
    const bool bQuick = refRun.opt.quick;
    refRun.latencyRx = {RX_LIB_POLL, RX_LIB_LOOP, RX_BUSY, RX_BLOCK, RX_EPOLL, RX_LIB_BATCH};
    refRun.throughputRx = {RX_LIB_POLL, RX_LIB_LOOP, RX_BUSY, RX_BLOCK, RX_EPOLL};
    refRun.drainRx = {RX_LIB_POLL, RX_LIB_BATCH, RX_BUSY, RX_MMSG};
    refRun.rates = {1000, 10000, 100000};
    refRun.seconds = {0.5, 0.2, 0.1};
    if (bQuick)
    {
        refRun.rates = {10000};
        refRun.seconds = {0.05};
    }
    refRun.ladder = {25000, 50000, 100000, 150000, 200000, 300000};
    refRun.ladderSeconds = bQuick ? 0.02 : 0.1;
    refRun.burstCount = bQuick ? 2000 : 30000;
    refRun.drainCount = bQuick ? 2000 : 30000;
}

} // namespace

int main(int argc, char** argv)
{
    CRun run;
    COptions& opt = run.opt;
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
    if (!opt.profileWhich.empty())
    {
        return PollProfile(opt.profileWhich, opt.profileCount);
    }
    mkdir(opt.outDir.c_str(), 0755);
    const int64_t runStart = NowNs();

    run.cpus = ChooseCpus(opt.cpuSender, opt.cpuReceiver);
    const CCpus& cpus = run.cpus;
    if (cpus.pinned)
    {
        if (!PinTo(cpus.sender))
        {
            std::fprintf(stderr, "kest_bench: cannot pin the sender to processor %d\n", cpus.sender);
            return 1;
        }
        std::printf("processors: %d allowed; sender on %d, receiver on %d\n", cpus.allowed, cpus.sender,
                    cpus.receiver);
    }
    else
    {
        std::printf("processors: %d allowed; fewer than 2, so sender and receiver run UNPINNED and share it:\n"
                    "busy-poll figures below mean little\n",
                    cpus.allowed);
    }
    std::fflush(stdout);
    run.priv = ProbePrivileges();

    const int receiverCpu = cpus.pinned ? cpus.receiver : -1;
    CConfigs configs;
    if (!WriteConfigs(opt.outDir, receiverCpu, configs))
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
    if ((opt.families[FAM_LATENCY] || opt.families[FAM_THROUGHPUT] || opt.families[FAM_DRAIN]) &&
        !OpenSender(kLoopback, sender))
    {
        return 1;
    }

    PlanRounds(run);
    run.latency.assign(RX_COUNT, std::vector<CLatencyCell>(run.rates.size()));
    CVethRun veth;
    if (opt.families[FAM_VETH])
    {
        VethPrepare(veth, opt.quick, receiverCpu, opt.outDir);
        if (!veth.ready)
        {
            std::printf("veth rounds (socket and xdp mode) skipped: %s\n", veth.skipped.c_str());
            std::fflush(stdout);
        }
    }

    const std::string samplesPath = opt.outDir + "/samples.csv";
    FILE* lpSamples = std::fopen(samplesPath.c_str(), "w");
    if (lpSamples == nullptr)
    {
        std::perror(samplesPath.c_str());
        return 1;
    }
    std::fprintf(lpSamples, "receiver,rate,round,seq_index,latency_ns,receiver_share_ns\n");

    CContext ctx{run, sender, configs, opt.outDir + "/receiver-stdout.log",
                 runStart + static_cast<int64_t>(opt.timeBudget) * 1000000000LL, lpSamples};
    for (int rep = 0; rep < opt.reps && !run.budgetHit; ++rep)
    {
        std::fprintf(stderr, "round %d/%d:", rep + 1, opt.reps);
        if (opt.families[FAM_LATENCY])
        {
            LatencyBlock(ctx, rep);
        }
        if (opt.families[FAM_THROUGHPUT] && !run.budgetHit)
        {
            ThroughputBlock(ctx, rep);
        }
        if (opt.families[FAM_DRAIN] && !run.budgetHit)
        {
            DrainBlock(ctx, rep);
        }
        if (opt.families[FAM_POLL])
        {
            PollBlock(ctx);
        }
        if (opt.families[FAM_VETH] && !run.budgetHit)
        {
            VethBlock(veth, rep, receiverCpu, ctx.stdoutLog, ctx.budgetEnd, run.budgetHit);
        }
        std::fprintf(stderr, "\n");
    }
    std::fclose(lpSamples);
    if (opt.families[FAM_CONFIG])
    {
        std::fprintf(stderr, "configuration reading:");
        run.config = RunConfigRounds(opt.configKeys, opt.configReentries, opt.outDir, ctx.stdoutLog, receiverCpu,
                                     ctx.budgetEnd);
        std::fprintf(stderr, "\n");
    }
    if (run.budgetHit || run.config.budgetHit)
    {
        std::printf("time budget of %d s reached: the remaining rounds were skipped\n", opt.timeBudget);
    }

    if (!WriteReport(run, opt.outDir + "/summary.csv"))
    {
        return 1;
    }
    if (opt.families[FAM_VETH])
    {
        FILE* lpSummary = std::fopen((opt.outDir + "/summary.csv").c_str(), "a");
        if (lpSummary == nullptr)
        {
            return 1;
        }
        VethReport(veth, lpSummary);
        std::fclose(lpSummary);
    }
    if (opt.families[FAM_LATENCY])
    {
        char title[160];
        std::snprintf(title, sizeof(title),
                      "libkest_gfex_md receive latency on loopback (sender cpu %d, receiver cpu %d)", cpus.sender,
                      cpus.receiver);
        WriteSvg(opt.outDir + "/latency.svg", run.rates, run.latency, run.latencyRx, title);
    }
    std::printf("\nwrote %s/{samples.csv,summary.csv%s} in %.0f s\n", opt.outDir.c_str(),
                opt.families[FAM_LATENCY] ? ",latency.svg" : "", static_cast<double>(NowNs() - runStart) / 1e9);
    if (g_failedRounds > 0)
    {
        std::printf("%d round(s) failed: a receiver did not start or did not stop\n", g_failedRounds);
        return 1;
    }
    return 0;
}
