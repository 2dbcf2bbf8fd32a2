// The families behind a real publisher: the feed service kest_gfex_feed in
// socket mode with rx_timestamp=sw on loopback, fed by kest_gfex_sim
// processes with TTL 0, its ring read by kest_gfex_record.
//
// - tcpdump: paired rounds without a capture, with the recorder, with
//   tcpdump on lo, and with both (for the stamps): the CPU time of the
//   processors of the run and of the whole machine per datagram, less an
//   idle baseline, so that the kernel's copies into tcpdump's ring count;
//   the loss of each; tcpdump's stamp against the publisher's kernel stamp
//   of the same datagram (matched by its payload), which is the recorder's
//   packet time itself;
// - hour: a sample at 100 000 datagrams/s with -G and -z gzip into the work
//   folder's disk, xz on a slice of it, extrapolated to an hour;
// - replay: a paced stream recorded, replayed by kest_gfex_sim -R --speed 1
//   into the same publisher and recorded again: the receiving kernel's
//   inter-arrival gaps against the recording's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "RecordBench.h"

namespace KestRecordBench
{

namespace
{

// Measures the recorder behind a live publisher. The three families share a pattern: start the
// feed, start a capture, send with the simulator, wait until the reader has caught up, stop the
// capture, then work out the figures. Children report through text files and process times, so
// much of the code looks for known words in logs. The feed has to be up before a recorder can
// attach to its ring, and a capture has to end before its summary and file are read.
// RunTcpdumpFamily subtracts an idle baseline and a capture-free round, RunHourFamily scales a
// sample up, and RunReplayFamily compares two recordings gap by gap.
struct CFeedRun
{
    // -1 while no feed runs. StopFeed sets it back, so a second stop does nothing.
    pid_t m_pid = -1;
    // Read at the start for the ready line and after the end for the drop count.
    std::string m_err;
    std::string m_ring;
};

// The feed service on loopback, its polling thread on nCpu (cpucore), the
// ring of the shipped example's size; false after a line when it did not
// start.
bool StartFeed(const CContext& refContext, const std::string& refRing, const std::string& refGroup, uint16_t nPort,
               int nCpu, const std::string& refDir, CFeedRun& refFeed)
{
    if (!MakeDirs(refDir))
    {
        return false;
    }
    const std::string ini = refDir + "/" + refRing + ".ini";
    {
        // The inner block closes the stream, so the whole file is written before the feed opens
        // it. In an unpinned run nCpu is -1 and is written as it is.
        std::ofstream out(ini);
        out << "[config]\nlog_level=3\ncpucore=" << nCpu << "\nmulticast_addr=" << refGroup
            << "\nmulticast_port=" << nPort << "\nlocal_addr=127.0.0.1\npublish_ring=" << refRing
            << "\nring_slots=65536\nring_mode=0640\nrcvbuf=33554432\nrx_timestamp=sw\n";
    }
    // m_cpu keeps its -1, so no taskset is used: the configuration's cpucore places the polling
    // thread.
    CSpawn spawn;
    spawn.m_argv = {refContext.m_feed, "--interval", "0", ini};
    spawn.m_cwd = refDir;
    spawn.m_err = refDir + "/" + refRing + ".feed.err";
    refFeed.m_err = spawn.m_err;
    refFeed.m_ring = refRing;
    refFeed.m_pid = Spawn(spawn, refContext.m_allowed);
    if (refFeed.m_pid < 0)
    {
        return false;
    }
    // Passing the process id ends the wait as soon as the feed dies, instead of after the full 30
    // s.
    if (!WaitForText(spawn.m_err, "kest_gfex_feed: ready", 30000, refFeed.m_pid))
    {
        std::fprintf(stderr, "kest_record_bench: the feed service did not start: %s\n", ReadText(spawn.m_err).c_str());
        ::kill(refFeed.m_pid, SIGKILL);
        // Reaps the killed child; the -1 below then tells StopFeed that there is nothing to stop.
        WaitExit(refFeed.m_pid, 5000);
        refFeed.m_pid = -1;
        return false;
    }
    return true;
}

// Stops the feed; the kernel's drops of its last status line.
uint64_t StopFeed(CFeedRun& refFeed)
{
    if (refFeed.m_pid <= 0)
    {
        return 0;
    }
    ::kill(refFeed.m_pid, SIGTERM);
    // The log is read only after the process has ended, so that its last status line is in it.
    WaitExit(refFeed.m_pid, 30000);
    refFeed.m_pid = -1;
    const std::string text = ReadText(refFeed.m_err);
    // Searches from the end, because the last status line is the one wanted. The 8 is the length
    // of ", drops ": a line ending in ", drops 12" gives 12. Without such a line the result is 0.
    const std::size_t at = text.rfind(", drops ");
    return at != std::string::npos ? std::strtoull(text.c_str() + at + 8, nullptr, 10) : 0;
}

// A simulator's summary: "sent N datagrams in T s".
uint64_t SimSent(const std::string& refOut)
{
    const std::string text = ReadText(refOut);
    // The 5 is the length of "sent ", so "sent 400000 datagrams in 1.2 s" gives 400000. Text
    // without the word gives 0, which callers must be able to divide by or guard against.
    const std::size_t at = text.find("sent ");
    return at != std::string::npos ? std::strtoull(text.c_str() + at + 5, nullptr, 10) : 0;
}

// The arguments common to every simulator run here: the group and port the feed listens on, the
// loopback interface its configuration names, and TTL 0. Callers append what differs: rate, count
// or duration, or the recording to replay.
std::vector<std::string> SimArgs(const CContext& refContext, const std::string& refGroup, uint16_t nPort)
{
    return {refContext.m_sim, "-g", refGroup, "-p", std::to_string(nPort), "-i", "127.0.0.1", "-t", "0"};
}

// Sum of busy ticks over the given processors.
uint64_t SumTicks(const std::vector<uint64_t>& refTicks, const std::vector<int>& refCpus)
{
    uint64_t sum = 0;
    for (int c : refCpus)
    {
        // A processor of -1, or one beyond the table, adds nothing. With ticks {5, 7, 9} and
        // processors {2, -1, 4} the sum is 9.
        if (c >= 0 && static_cast<std::size_t>(c) < refTicks.size())
        {
            sum += refTicks[c];
        }
    }
    return sum;
}

// Formats with a set number of decimals, for arguments and file text: Fixed(3, 3) is "3.000".
std::string Fixed(double dValue, int nDecimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", nDecimals, dValue);
    return text;
}

// ---------------------------------------------------------------- tcpdump

enum ECapture
{
    // The values index kCaptureNames and the arrays of parts in RunTcpdumpFamily, so they start at
    // 0 without holes, and a new kind needs its name at the same position.
    CAP_NONE,
    CAP_RECORDER,
    CAP_TCPDUMP,
    CAP_BOTH,
    CAP_COUNT
};
const char* const kCaptureNames[CAP_COUNT] = {"none", "recorder", "tcpdump", "both"};

// What one round yielded. The per-datagram times divide by the number sent, not by the number
// captured, so a capture that loses datagrams does not look dearer or cheaper for that reason.
// Fields of a capture that did not take part stay 0.
struct CCaptureRound
{
    ECapture m_kind = CAP_NONE;
    uint64_t m_sent = 0;
    // Datagrams per second from the first sender's start to the last one's end; draining the
    // captures is left out.
    double m_sendRate = 0;
    double m_processNs = 0;  // per datagram, the senders' and the captures' own times
    double m_setNs = 0;      // per datagram, the run's processors less idle
    double m_machineNs = 0;  // per datagram, every processor but the publisher's, less idle
    double m_recorderOwnNs = 0;
    double m_tcpdumpOwnNs = 0;
    uint64_t m_recorded = 0;
    uint64_t m_overruns = 0;
    uint64_t m_publisherDrops = 0;
    uint64_t m_captured = 0;       // datagrams of ours in tcpdump's file
    uint64_t m_tcpdumpDropped = 0; // its "dropped by kernel"
    uint64_t m_tcpdumpFilter = 0;  // its "received by filter"
};

// Despite its name it returns the number at the start of the line that holds the words: for "12
// packets dropped by kernel" it finds the words, steps back to the line's start and reads 12. Text
// without the words gives 0.
uint64_t CountAfter(const std::string& refText, const std::string& refWords)
{
    const std::size_t at = refText.find(refWords);
    if (at == std::string::npos)
    {
        return 0;
    }
    // No newline before the words means that they stand on the first line, which starts at 0.
    const std::size_t start = refText.rfind('\n', at);
    return std::strtoull(refText.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
}

// Waits until a file has stopped growing for nQuietMs (at most nTimeoutMs).
void WaitQuiet(const std::string& refPath, int nQuietMs, int nTimeoutMs)
{
    const int64_t end = NowNs() + static_cast<int64_t>(nTimeoutMs) * 1000000;
    // A missing file also counts as size -1, so a file that never appears is taken as quiet after
    // nQuietMs rather than holding the caller for the whole timeout.
    off_t last = -1;
    int64_t since = NowNs();
    while (NowNs() < end)
    {
        struct stat st;
        const off_t size = ::stat(refPath.c_str(), &st) == 0 ? st.st_size : -1;
        if (size != last)
        {
            // Any change of size starts the quiet period again.
            last = size;
            since = NowNs();
        }
        else if (NowNs() - since >= static_cast<int64_t>(nQuietMs) * 1000000)
        {
            return;
        }
        SleepMs(10);
    }
}

// What stays the same over all rounds of the family. The ring, group and port differ from those of
// the hour and replay families, so one family's stream does not reach another's feed.
struct CTcpdumpPlan
{
    std::string m_ring = "kest-record-bench-td";
    std::string m_group = "239.61.0.1";
    uint16_t m_port = 30211;
    std::string m_dir;
    int m_recorderCpu = -1;
    int m_tcpdumpCpu = -1;
    int m_senderCpu[3] = {-1, -1, -1};
    std::vector<int> m_set;       // the processors summed
    std::vector<int> m_machine;   // every processor but the publisher's
    // Datagrams each sender is asked for; a round aims at three times this.
    uint64_t m_perSender = 0;
};

// Runs one round: starts the captures of eKind, lets them settle, reads the clocks, runs three
// senders at once, drains and ends the captures, and reads the clocks again. The two idle rates
// are CPU seconds per second of wall time. lpStampDiffs, when not null, is appended to by a round
// with both captures. The result is false only when a capture did not start.
bool CaptureRound(CContext& refContext, const CTcpdumpPlan& refPlan, ECapture eKind, double dIdleSetPerS,
                  double dIdleMachinePerS, CCaptureRound& refRound, std::vector<double>* lpStampDiffs)
{
    refRound.m_kind = eKind;
    const bool recorder = eKind == CAP_RECORDER || eKind == CAP_BOTH;
    const bool tcpdump = eKind == CAP_TCPDUMP || eKind == CAP_BOTH;
    const std::string recFile = refPlan.m_dir + "/cap-rec.pcapng";
    const std::string tdFile = refPlan.m_dir + "/cap-td.pcap";
    const std::string tdErr = refPlan.m_dir + "/cap-td.err";
    CRecorderRun rec;
    // The && keeps StartRecorder from being called in rounds without a recorder.
    if (recorder && !StartRecorder(refContext, refPlan.m_ring, {"-w", recFile, "-i", "0"}, refPlan.m_recorderCpu,
                                   refPlan.m_dir + "/cap-rec.err", rec))
    {
        return false;
    }
    pid_t td = -1;
    if (tcpdump)
    {
        CSpawn spawn;
        // Nanosecond stamps are needed because they are later subtracted from the recorder's
        // nanosecond times. -B counts KiB, so the kernel buffer is 64 MiB.
        spawn.m_argv = {"tcpdump", "-i", "lo", "-w", tdFile, "-j", "host", "--time-stamp-precision=nano", "-B",
                        "65536"};
        spawn.m_err = tdErr;
        spawn.m_cpu = refPlan.m_tcpdumpCpu;
        td = Spawn(spawn, refContext.m_allowed);
        if (td < 0 || !WaitForText(tdErr, "listening on", 20000, td))
        {
            std::fprintf(stderr, "kest_record_bench: tcpdump did not start: %s\n", ReadText(tdErr).c_str());
            if (td > 0)
            {
                ::kill(td, SIGKILL);
                WaitExit(td, 5000);
            }
            StopRecorder(rec);
            return false;
        }
    }
    // tcpdump misses datagrams for a while after its "listening on" (0.1 s
    // later some were still missing, 1 s later none): every round waits.
    SleepMs(1000);
    // The captures' starts (the recorder maps the whole ring, tcpdump its
    // buffer) are no datagram's cost: their times count from here.
    const double recStartS = recorder ? ProcessSeconds(rec.m_pid) : 0;
    const double tdStartS = tcpdump ? ProcessSeconds(td) : 0;
    // The span up to the second reading also covers draining and ending the captures: work that a
    // capture puts off until after the last datagram is still a cost of the datagrams.
    const std::vector<uint64_t> before = BusyTicks();
    const int64_t t0 = NowNs();
    pid_t senders[3];
    for (int i = 0; i < 3; ++i)
    {
        CSpawn spawn;
        spawn.m_argv = SimArgs(refContext, refPlan.m_group, refPlan.m_port);
        // Rate 0 runs the senders unpaced; the count, not a duration, ends them.
        spawn.m_argv.insert(spawn.m_argv.end(),
                            {"-r", "0", "-n", std::to_string(refPlan.m_perSender), "-s", std::to_string(11 + i)});
        spawn.m_out = refPlan.m_dir + "/cap-sim" + std::to_string(i) + ".out";
        spawn.m_cpu = refPlan.m_senderCpu[i];
        // All three are started before the first is waited for, so they send side by side.
        senders[i] = Spawn(spawn, refContext.m_allowed);
    }
    double processS = 0;
    for (int i = 0; i < 3; ++i)
    {
        processS += WaitExit(senders[i], 300000).m_selfS;
        // Read after this sender has ended, when its summary is in the file. The simulator's own
        // count is used, so a sender that fell short lowers the divisor too.
        refRound.m_sent += SimSent(refPlan.m_dir + "/cap-sim" + std::to_string(i) + ".out");
    }
    const int64_t sentAt = NowNs();
    CStopped stopped;
    if (recorder)
    {
        // Lets the recorder take what is still in the ring before it is told to stop. It waits
        // without spinning, since this process's own CPU time would land in the machine's ticks.
        // After a timeout the round goes on, and the shortfall shows as recorded below sent.
        rec.m_watch.WaitCaughtUp(30000, false);
        stopped = StopRecorder(rec);
    }
    CExit tdExit;
    if (tcpdump)
    {
        // tcpdump has no reader entry to watch, so a file that has not grown for 1.5 s stands for
        // "caught up". The SIGINT that follows makes tcpdump write out its buffer and print the
        // counts read below.
        WaitQuiet(tdFile, 1500, 30000);
        ::kill(td, SIGINT);
        tdExit = WaitExit(td, 60000);
    }
    // Taken after both captures have ended, so that their final writes are counted.
    const std::vector<uint64_t> after = BusyTicks();
    const int64_t t1 = NowNs();
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    // At least 1, so that a round in which nothing was sent does not divide by zero.
    const double sent = static_cast<double>(std::max<uint64_t>(refRound.m_sent, 1));
    refRound.m_sendRate = static_cast<double>(refRound.m_sent) * 1e9 / static_cast<double>(sentAt - t0);
    // Takes the idle share off over the round's real length. Example: 5 CPU seconds over a 2 s
    // round with 0.5 idle CPU seconds per second leaves 4 s; for 1 200 000 datagrams that is about
    // 3333 ns each. The result can fall below 0 when the baseline was busier than the round.
    const double setS =
        TicksToSeconds(SumTicks(after, refPlan.m_set) - SumTicks(before, refPlan.m_set)) - dIdleSetPerS * seconds;
    const double machineS = TicksToSeconds(SumTicks(after, refPlan.m_machine) - SumTicks(before, refPlan.m_machine)) -
                            dIdleMachinePerS * seconds;
    const double recS = recorder ? stopped.m_exit.m_selfS - recStartS : 0;
    const double tdS = tcpdump ? tdExit.m_selfS - tdStartS : 0;
    // processS already holds the senders' whole times; the captures add only what they used since
    // the round's start.
    processS += recS + tdS;
    refRound.m_processNs = processS * 1e9 / sent;
    refRound.m_setNs = setS * 1e9 / sent;
    refRound.m_machineNs = machineS * 1e9 / sent;
    if (recorder)
    {
        refRound.m_recorderOwnNs = recS * 1e9 / sent;
        refRound.m_recorded = stopped.m_summary.m_packets;
        refRound.m_overruns = stopped.m_summary.m_overruns;
        refRound.m_publisherDrops = stopped.m_summary.m_drops;
    }
    std::vector<CStamped> tdStamps;
    if (tcpdump)
    {
        refRound.m_tcpdumpOwnNs = tdS * 1e9 / sent;
        const std::string text = ReadText(tdErr);
        refRound.m_tcpdumpDropped = CountAfter(text, "packets dropped by kernel");
        refRound.m_tcpdumpFilter = CountAfter(text, "packets received by filter");
        // Only datagrams to the plan's port are returned, so other traffic on lo does not raise
        // the captured count.
        ReadCapture(tdFile, refPlan.m_port, tdStamps);
        refRound.m_captured = tdStamps.size();
    }
    if (recorder && tcpdump && lpStampDiffs != nullptr)
    {
        std::vector<CStamped> recStamps;
        ReadCapture(recFile, refPlan.m_port, recStamps);
        // equal_range below searches by halves, so the list must be sorted with the very
        // comparison used there.
        std::sort(recStamps.begin(), recStamps.end(),
                  [](const CStamped& refA, const CStamped& refB) { return refA.m_hash < refB.m_hash; });
        for (const CStamped& refTd : tdStamps)
        {
            auto range = std::equal_range(recStamps.begin(), recStamps.end(), refTd,
                                          [](const CStamped& refA, const CStamped& refB) { return refA.m_hash < refB.m_hash; });
            // A payload seen twice names no one datagram.
            if (range.second - range.first == 1)
            {
                // Above 0 when tcpdump stamped the datagram later than the publisher's kernel
                // stamp: 1000 less 600 gives 400 ns.
                lpStampDiffs->push_back(static_cast<double>(refTd.m_ns - range.first->m_ns));
            }
        }
    }
    ::unlink(recFile.c_str());
    ::unlink(tdFile.c_str());
    return true;
}

} // namespace

// One feed serves all rounds. Each repetition measures an idle baseline and then runs the four
// kinds of round; the tables come afterwards from the collected rounds. A family that cannot run
// here returns true, so that main does not count the skip as a failure.
bool RunTcpdumpFamily(CContext& refContext)
{
    CReport& report = refContext.m_report;
    report.Print("\n== beside tcpdump: the machine's CPU per datagram behind the feed service ==\n");
    if (!refContext.m_root)
    {
        report.Print("tcpdump comparison skipped: it needs the real root (in a user namespace tcpdump cannot change "
                     "to its own user); run scripts/bench --record --privileged\n");
        return true;
    }
    if (!CommandFound("tcpdump"))
    {
        report.Print("tcpdump comparison skipped: tcpdump is not installed (scripts/install-deps installs it)\n");
        return true;
    }
    const bool quick = refContext.m_opt.m_quick;
    const int reps = refContext.Reps(5);
    CTcpdumpPlan plan;
    plan.m_dir = refContext.Tmpfs() + "/td";
    // Three senders make 1 200 000 datagrams a round, or 60 000 with --quick.
    plan.m_perSender = quick ? 20000 : 400000;
    // Six roles: the publisher, the recorder, tcpdump and three senders. Every call asks for 6, so
    // with fewer processors all of them give -1.
    const int publisherCpu = refContext.Cpu(0, 6);
    plan.m_recorderCpu = refContext.Cpu(1, 6);
    plan.m_tcpdumpCpu = refContext.Cpu(2, 6);
    for (int i = 0; i < 3; ++i)
    {
        plan.m_senderCpu[i] = refContext.Cpu(3 + i, 6);
    }
    // Pinning is all or nothing, so looking at the publisher alone is enough.
    const bool pinned = publisherCpu >= 0;
    for (int c : refContext.m_allowed)
    {
        // The publisher polls without pause and keeps its processor busy whether or not anything
        // arrives, so that processor is left out. Unpinned, it cannot be told where the publisher
        // runs, and every allowed processor is summed.
        if (!pinned || c != publisherCpu)
        {
            plan.m_machine.push_back(c);
        }
    }
    // In an unpinned run the set and the machine are the same list, so both columns then cover the
    // same processors.
    plan.m_set = pinned ? std::vector<int>{plan.m_recorderCpu, plan.m_tcpdumpCpu, plan.m_senderCpu[0],
                                           plan.m_senderCpu[1], plan.m_senderCpu[2]}
                        : plan.m_machine;
    if (pinned)
    {
        report.Print("publisher (kest_gfex_feed, socket mode, rx_timestamp=sw, polling) on processor %d; recorder "
                     "(not spinning, as its service) on %d; tcpdump on %d; three kest_gfex_sim senders, unpaced, "
                     "%llu datagrams each, on %d, %d, %d\n",
                     publisherCpu, plan.m_recorderCpu, plan.m_tcpdumpCpu,
                     static_cast<unsigned long long>(plan.m_perSender), plan.m_senderCpu[0], plan.m_senderCpu[1],
                     plan.m_senderCpu[2]);
    }
    else
    {
        report.Print("fewer than 6 processors to hand out: every process UNPINNED; the machine's figure includes "
                     "the publisher's polling\n");
    }
    report.Print("tcpdump -i lo -w FILE -j host --time-stamp-precision=nano -B 65536; the recorder -w FILE -i 0; "
                 "files on tmpfs\n");
    CFeedRun feed;
    // Started once, ahead of the first baseline, so its start-up falls into no round; its drop
    // count is therefore a total for the family.
    if (!StartFeed(refContext, plan.m_ring, plan.m_group, plan.m_port, publisherCpu, plan.m_dir, feed))
    {
        return false;
    }
    std::vector<CCaptureRound> rounds;
    std::vector<double> stampDiffs;
    bool ok = true;
    for (int rep = 0; rep < reps && ok; ++rep)
    {
        // The idle baseline: the same processors with the publisher polling
        // and nothing sent.
        const std::vector<uint64_t> before = BusyTicks();
        const int64_t t0 = NowNs();
        SleepMs(quick ? 300 : 1000);
        const std::vector<uint64_t> after = BusyTicks();
        // The time that really passed, not the sleep asked for, since a sleep can run longer.
        const double seconds = static_cast<double>(NowNs() - t0) / 1e9;
        // CPU seconds per second: 0.2 s of busy time in a 1 s look gives 0.2, which CaptureRound
        // multiplies by its own length.
        const double idleSet = TicksToSeconds(SumTicks(after, plan.m_set) - SumTicks(before, plan.m_set)) / seconds;
        const double idleMachine =
            TicksToSeconds(SumTicks(after, plan.m_machine) - SumTicks(before, plan.m_machine)) / seconds;
        report.Figure("tcpdump", "idle", "set_cpu_per_s", idleSet);
        report.Figure("tcpdump", "idle", "machine_cpu_per_s", idleMachine);
        for (int k = 0; k < CAP_COUNT && ok; ++k)
        {
            // Each repetition starts one kind further on: none, recorder, tcpdump, both, then
            // recorder, tcpdump, both, none. No kind always comes first, and each still occurs
            // once per repetition, which the grouping below needs.
            const ECapture kind = static_cast<ECapture>((k + rep) % CAP_COUNT);
            CCaptureRound round;
            ok = CaptureRound(refContext, plan, kind, idleSet, idleMachine, round, &stampDiffs);
            round.m_kind = kind;
            rounds.push_back(round);
        }
    }
    // Stopped before ok is looked at, so the feed does not outlive a failed family.
    const uint64_t feedDrops = StopFeed(feed);
    // Every round file and log starts with "cap-", so this also takes what a failed round left.
    RemoveWithPrefix(plan.m_dir, "cap-");
    if (!ok)
    {
        return false;
    }
    report.Print("  %-9s %9s %9s %10s %10s %11s %10s %10s %10s %8s %9s %10s %9s %9s\n", "round", "sent", "sent/s",
                 "procs ns", "set ns/dg", "machine ns", "rec own", "recorded", "overruns", "pub drop", "td own", "captured",
                 "td drop", "td seen");
    for (const CCaptureRound& refRound : rounds)
    {
        report.Print("  %-9s %9llu %8.2fM %10.1f %10.1f %11.1f %10.1f %10llu %10llu %8llu %9.1f %10llu %9llu %9llu\n",
                     kCaptureNames[refRound.m_kind], static_cast<unsigned long long>(refRound.m_sent),
                     refRound.m_sendRate / 1e6, refRound.m_processNs, refRound.m_setNs, refRound.m_machineNs, refRound.m_recorderOwnNs,
                     static_cast<unsigned long long>(refRound.m_recorded),
                     static_cast<unsigned long long>(refRound.m_overruns),
                     static_cast<unsigned long long>(refRound.m_publisherDrops), refRound.m_tcpdumpOwnNs,
                     static_cast<unsigned long long>(refRound.m_captured),
                     static_cast<unsigned long long>(refRound.m_tcpdumpDropped),
                     static_cast<unsigned long long>(refRound.m_tcpdumpFilter));
    }
    report.Print("procs ns: the senders' and the captures' own user and system time (the kernel's work in their "
                 "system calls and the softirqs they ran included), per datagram sent; set ns/dg: CPU time of the "
                 "run's processors but the publisher's, machine ns: of every processor but the publisher's, each "
                 "less its idle baseline (both take in whatever else the machine ran there); own: the capture process's "
                 "own user and system time from the round's start (its own start left out) per datagram; td seen: tcpdump's 'received by filter' (on lo every "
                 "datagram passes the taps twice, out and in; libpcap keeps one)\n");

    // Each capture's part: its round less the round without a capture of
    // the same repetition.
    std::vector<double> partProcess[CAP_COUNT];
    std::vector<double> partSet[CAP_COUNT];
    std::vector<double> partMachine[CAP_COUNT];
    // The capture's own time as measured, with no other round subtracted.
    std::vector<double> own[CAP_COUNT];
    // Steps over whole repetitions of CAP_COUNT rounds; five repetitions give 20 rounds and starts
    // at 0, 4, 8, 12 and 16. The bound leaves out an incomplete group.
    for (std::size_t r = 0; r + CAP_COUNT <= rounds.size(); r += CAP_COUNT)
    {
        const CCaptureRound* lpNone = nullptr;
        for (std::size_t k = r; k < r + CAP_COUNT; ++k)
        {
            // The rotation moves the round without a capture, so it is searched for within the
            // group.
            lpNone = rounds[k].m_kind == CAP_NONE ? &rounds[k] : lpNone;
        }
        for (std::size_t k = r; k < r + CAP_COUNT && lpNone != nullptr; ++k)
        {
            // Subtracting within one repetition cancels slow changes of the machine's load between
            // repetitions. A recorder round at 900 ns against 700 ns without a capture makes the
            // recorder's part 200 ns.
            partProcess[rounds[k].m_kind].push_back(rounds[k].m_processNs - lpNone->m_processNs);
            partSet[rounds[k].m_kind].push_back(rounds[k].m_setNs - lpNone->m_setNs);
            partMachine[rounds[k].m_kind].push_back(rounds[k].m_machineNs - lpNone->m_machineNs);
            own[rounds[k].m_kind].push_back(rounds[k].m_kind == CAP_TCPDUMP ? rounds[k].m_tcpdumpOwnNs
                                                                            : rounds[k].m_recorderOwnNs);
        }
    }
    report.Print("\neach capture's CPU per datagram: its round less the round without one of the same "
                 "repetition, median [lowest .. highest] over %d repetitions:\n",
                 reps);
    report.Print("  %-9s %26s %26s %26s %12s\n", "capture", "procs ns/dg", "set ns/dg", "machine ns/dg", "own ns/dg");
    // One table cell, "median [lowest .. highest]"; sorting a copy puts the lowest first and the
    // highest last.
    auto cell = [](const std::vector<double>& refValues) {
        char text[64];
        std::vector<double> sorted = refValues;
        std::sort(sorted.begin(), sorted.end());
        std::snprintf(text, sizeof(text), "%.0f [%.0f .. %.0f]", Median(sorted), sorted.empty() ? 0 : sorted.front(),
                      sorted.empty() ? 0 : sorted.back());
        return std::string(text);
    };
    // Only the rounds with a single capture are compared; the rounds with both serve the stamps.
    for (ECapture kind : {CAP_RECORDER, CAP_TCPDUMP})
    {
        report.Print("  %-9s %26s %26s %26s %12.0f\n", kCaptureNames[kind], cell(partProcess[kind]).c_str(),
                     cell(partSet[kind]).c_str(), cell(partMachine[kind]).c_str(), Median(own[kind]));
        report.Figure("tcpdump", kCaptureNames[kind], "process_ns_per_datagram", Median(partProcess[kind]));
        report.Figure("tcpdump", kCaptureNames[kind], "set_ns_per_datagram", Median(partSet[kind]));
        report.Figure("tcpdump", kCaptureNames[kind], "machine_ns_per_datagram", Median(partMachine[kind]));
        report.Figure("tcpdump", kCaptureNames[kind], "own_ns_per_datagram", Median(own[kind]));
    }
    report.Print("target: the recorder's total <= 0.5 x tcpdump's (the medians' ratio):");
    const char* const kColumns[3] = {"procs", "set", "machine"};
    // Each array decays to a pointer to its first vector, so kParts[c][kind] selects a measure and
    // then a capture.
    const std::vector<double>* kParts[3] = {partProcess, partSet, partMachine};
    for (int c = 0; c < 3; ++c)
    {
        const double recorder = Median(kParts[c][CAP_RECORDER]);
        const double tcpdump = Median(kParts[c][CAP_TCPDUMP]);
        // A part is a difference of two noisy rounds and can come out at 0 or below, where a ratio
        // would mean nothing.
        if (tcpdump > 0)
        {
            // A ratio of two medians, not a median of ratios: 150 ns against 400 ns is 0.375 and
            // meets the target.
            report.Print(" %s %.3f x (%s)%s", kColumns[c], recorder / tcpdump,
                         recorder / tcpdump <= 0.5 ? "met" : "MISSED", c < 2 ? "," : "\n");
            report.Figure("tcpdump", "ratio", kColumns[c], recorder / tcpdump);
        }
        else
        {
            report.Print(" %s: tcpdump's part not above 0, no ratio%s", kColumns[c], c < 2 ? "," : "\n");
        }
    }
    report.Print("the publisher's kernel drops over the family: %llu\n", static_cast<unsigned long long>(feedDrops));

    // Percentile expects sorted values, and front and back are then the smallest and the largest.
    std::sort(stampDiffs.begin(), stampDiffs.end());
    report.Print("\nstamps of the same datagram (rounds with both, matched by payload; %zu matched): the recorder's "
                 "packet time is the publisher's kernel stamp itself (time=kernel), 0 ns by construction; "
                 "tcpdump's -j host stamp less it:\n",
                 stampDiffs.size());
    report.Print("  %-10s %10s %10s %10s %10s %10s %10s\n", "", "min", "p1", "p50", "p99", "p99.9", "max");
    if (!stampDiffs.empty())
    {
        report.Print("  %-10s %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f  ns\n", "tcpdump", stampDiffs.front(),
                     Percentile(stampDiffs, 0.01), Percentile(stampDiffs, 0.5), Percentile(stampDiffs, 0.99),
                     Percentile(stampDiffs, 0.999), stampDiffs.back());
        report.Figure("tcpdump", "stamp", "p50_ns", Percentile(stampDiffs, 0.5));
        report.Figure("tcpdump", "stamp", "p99_ns", Percentile(stampDiffs, 0.99));
    }
    return true;
}

// ---------------------------------------------------------------- hour

namespace
{

// gzip -l's uncompressed size of a file (its trailer, modulo 4 GiB: the
// sample's files are far smaller).
uint64_t GzipUncompressed(const CContext& refContext, const std::string& refPath)
{
    CSpawn spawn;
    spawn.m_argv = {"gzip", "-l", refPath};
    spawn.m_out = refContext.Tmpfs() + "/gzip-l.out";
    const pid_t pid = Spawn(spawn, refContext.m_allowed);
    WaitExit(pid, 60000);
    std::istringstream in(ReadText(spawn.m_out));
    // The first line holds column titles; the second starts with the compressed and the
    // uncompressed size, so "1000 4000 ..." gives 4000.
    std::string header;
    std::getline(in, header);
    // Both stay 0 when there is no second line to read, and the file then adds nothing to the
    // caller's raw total.
    unsigned long long compressed = 0;
    unsigned long long uncompressed = 0;
    in >> compressed >> uncompressed;
    ::unlink(spawn.m_out.c_str());
    return uncompressed;
}

// One compressor's result on a slice. The other fields count only when m_ran is true. m_ratio is
// compressed size over raw size, and m_bytes is the raw size, which turns m_cpuS into CPU time per
// raw byte.
struct CCompressed
{
    bool m_ran = false;
    double m_ratio = 0;
    double m_cpuS = 0;
    uint64_t m_bytes = 0;
};

// COMMAND -c SLICE > SLICE.out, timed by the process's own times.
CCompressed CompressSlice(const CContext& refContext, const std::vector<std::string>& refCommand,
                          const std::string& refSlice, uint64_t nBytes)
{
    CCompressed result;
    CSpawn spawn;
    // The callers' commands carry -c, so the result goes to standard output and the slice stays in
    // place for the next compressor; without it gzip would replace the slice and xz would find no
    // input.
    spawn.m_argv = refCommand;
    spawn.m_argv.push_back(refSlice);
    spawn.m_out = refSlice + ".out";
    const pid_t pid = Spawn(spawn, refContext.m_allowed);
    const CExit exit = WaitExit(pid, 600000);
    struct stat st;
    // A timeout, a non-zero status or a missing output leaves m_ran false, so no figure is made
    // from a partial result.
    if (exit.m_exited && exit.m_status == 0 && ::stat(spawn.m_out.c_str(), &st) == 0)
    {
        result.m_ran = true;
        // A 64 MiB slice that shrinks to 16 MiB gives 0.25.
        result.m_ratio = static_cast<double>(st.st_size) / static_cast<double>(nBytes);
        result.m_cpuS = exit.m_selfS;
        result.m_bytes = nBytes;
    }
    ::unlink(spawn.m_out.c_str());
    return result;
}

// Copies at most nBytes from the start of a file; a shorter file is copied whole, and refCopied
// says how much it was. The cut may fall inside a record, which does not matter because the slice
// is only compressed, never parsed.
bool CopyPrefix(const std::string& refFrom, const std::string& refTo, uint64_t nBytes, uint64_t& refCopied)
{
    std::ifstream in(refFrom, std::ios::binary);
    std::ofstream out(refTo, std::ios::binary);
    std::vector<char> block(1 << 20);
    refCopied = 0;
    while (refCopied < nBytes && in)
    {
        // The last read may be short, and gcount tells by how much. A 2.5 MiB file with a 4 MiB
        // limit is read as 1, 1 and 0.5 MiB; the short read then ends the loop.
        in.read(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), nBytes - refCopied)));
        out.write(block.data(), in.gcount());
        refCopied += static_cast<uint64_t>(in.gcount());
    }
    // An empty source counts as failure, so callers never divide by a slice of 0 bytes.
    return static_cast<bool>(out) && refCopied > 0;
}

} // namespace

// Sends at the fixed rate for the sample's length while the recorder rotates and compresses its
// files. Afterwards it derives bytes and CPU time per datagram, and multiplies them up to an hour.
// Both compressors are also timed on a slice of a file that was left uncompressed.
bool RunHourFamily(CContext& refContext)
{
    CReport& report = refContext.m_report;
    const bool quick = refContext.m_opt.m_quick;
    const double sample = refContext.m_opt.m_hourSeconds;
    // Rotation has to happen inside the sample, or there would be no compressed file to measure: a
    // 60 s sample at 15 s makes about four files.
    const int rotate = quick ? 1 : 15;
    const double rate = 100000;
    const std::string dir = refContext.Disk() + "/hour";
    const std::string ring = "kest-record-bench-hour";
    const std::string group = "239.61.0.2";
    const uint16_t port = 30212;
    const int publisherCpu = refContext.Cpu(0, 2);
    const int senderCpu = refContext.Cpu(1, 2);
    report.Print("\n== an hour at 100 000 datagrams/s: a %.0f s sample, extrapolated ==\n", sample);
    report.Print("kest_gfex_sim -r 100000 (the simulator's mix) -> kest_gfex_feed (socket, rx_timestamp=sw, "
                 "processor %d) -> kest_gfex_record -G %d -z gzip into %s (not pinned, not spinning, as its "
                 "service); sender on processor %d\n",
                 publisherCpu, rotate, dir.c_str(), senderCpu);
    // Files left by an earlier run would be counted as this sample's bytes further down.
    RemoveWithPrefix(dir, "hour-");
    CFeedRun feed;
    if (!StartFeed(refContext, ring, group, port, publisherCpu, dir, feed))
    {
        return false;
    }
    CRecorderRun rec;
    if (!StartRecorder(refContext, ring,
                       {"-G", std::to_string(rotate), "-z", "gzip", "-w", dir + "/hour-%Y%m%d-%H%M%S.pcapng", "-i",
                        "0"},
                       -1, dir + "/record.err", rec))
    {
        // The feed is already running here and has to be ended by hand on this early return.
        StopFeed(feed);
        return false;
    }
    CLagMonitor monitor;
    // Episodes of more than 10 ms of datagrams behind.
    monitor.Start(rec.m_watch, 1000);
    CSpawn spawn;
    spawn.m_argv = SimArgs(refContext, group, port);
    spawn.m_argv.insert(spawn.m_argv.end(), {"-r", "100000", "-d", Fixed(sample, 3), "-s", "21"});
    spawn.m_out = dir + "/sim.out";
    spawn.m_cpu = senderCpu;
    const int64_t t0 = NowNs();
    const pid_t sim = Spawn(spawn, refContext.m_allowed);
    // The simulator ends by itself after the sample; two more minutes are allowed before it is
    // killed.
    WaitExit(sim, static_cast<int>(sample * 1000) + 120000);
    const int64_t t1 = NowNs();
    const uint64_t sent = SimSent(spawn.m_out);
    rec.m_watch.WaitCaughtUp(60000, false);
    // Stopped after the drain, so that the lag at the end of the stream is seen, and before the
    // recorder whose entry the monitor reads. The episodes may be read only from here on.
    monitor.Stop();
    // Returns after the recorder's -z commands have ended, so the .gz files listed below are
    // complete.
    const CStopped stopped = StopRecorder(rec);
    const uint64_t feedDrops = StopFeed(feed);

    uint64_t rawOpen = 0;       // the last file, never rotated, so never compressed
    uint64_t gzBytes = 0;
    uint64_t gzRaw = 0;
    uint64_t gzFiles = 0;
    std::string rawPath;
    for (const CFileSize& refFile : FilesWithPrefix(dir, "hour-"))
    {
        // The length is tested first because compare throws when its start lies beyond the end of
        // the string.
        if (refFile.m_path.size() > 3 && refFile.m_path.compare(refFile.m_path.size() - 3, 3, ".gz") == 0)
        {
            gzBytes += refFile.m_bytes;
            // Adds the size before compression, so compressed and open files can be summed as raw
            // bytes.
            gzRaw += GzipUncompressed(refContext, refFile.m_path);
            ++gzFiles;
        }
        else
        {
            rawOpen += refFile.m_bytes;
            rawPath = refFile.m_path;
        }
    }
    const uint64_t raw = rawOpen + gzRaw;
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    const double packets = static_cast<double>(std::max<uint64_t>(stopped.m_summary.m_packets, 1));
    // File bytes over recorded datagrams, so the capture format's own headers are included: 1.2 GB
    // for 6 million datagrams is 200 bytes each.
    const double perDatagram = static_cast<double>(raw) / packets;
    const double gzRatio = gzRaw > 0 ? static_cast<double>(gzBytes) / static_cast<double>(gzRaw) : 0;
    // The recorder reaps its -z commands: their times are its children's.
    const double gzCpuPerByte = gzRaw > 0 ? stopped.m_exit.m_childrenS / static_cast<double>(gzRaw) : 0;
    report.Print("sample: sent %llu in %.1f s (%.0f/s); recorded %llu in %llu files (%llu compressed by -z gzip); "
                 "overruns %llu, publisher drops %llu (the feed's kernel drops %llu); largest lag %llu datagrams "
                 "(%.1f ms at 100 000/s; the ring holds %u)\n",
                 static_cast<unsigned long long>(sent), seconds, static_cast<double>(sent) / seconds,
                 static_cast<unsigned long long>(stopped.m_summary.m_packets),
                 static_cast<unsigned long long>(stopped.m_summary.m_files), static_cast<unsigned long long>(gzFiles),
                 static_cast<unsigned long long>(stopped.m_summary.m_overruns),
                 static_cast<unsigned long long>(stopped.m_summary.m_drops),
                 static_cast<unsigned long long>(feedDrops), static_cast<unsigned long long>(monitor.MaxLag()),
                 static_cast<double>(monitor.MaxLag()) / rate * 1000, 65536u);
    std::string episodes;
    for (const CLagMonitor::CEpisode& refEpisode : monitor.Episodes())
    {
        char text[96];
        std::snprintf(text, sizeof(text), "%s%.1f s (%.0f ms, peak %llu)", episodes.empty() ? "" : ", ",
                      refEpisode.m_atS, refEpisode.m_ms, static_cast<unsigned long long>(refEpisode.m_peak));
        episodes += text;
    }
    report.Print("  lag above 1000 datagrams (10 ms) %zu times%s%s; -G %d rotates at about every %d s of the "
                 "sample\n",
                 monitor.Episodes().size(), episodes.empty() ? "" : ", at ", episodes.c_str(), rotate, rotate);
    // Nanoseconds a datagram times datagrams a second gives the share of a processor: 500 ns at
    // 100 000/s is 5%.
    report.Print("  raw %.1f bytes a datagram; the recorder's own CPU %.0f ns a datagram (%.1f%% of a processor at "
                 "100 000/s)\n",
                 perDatagram, stopped.m_exit.m_selfS * 1e9 / packets,
                 stopped.m_exit.m_selfS * 1e9 / packets * rate / 1e9 * 100);
    report.Figure("hour", "sample", "recorded", packets);
    report.Figure("hour", "sample", "overruns", static_cast<double>(stopped.m_summary.m_overruns));
    report.Figure("hour", "sample", "max_lag", static_cast<double>(monitor.MaxLag()));
    report.Figure("hour", "sample", "bytes_per_datagram", perDatagram);
    report.Figure("hour", "sample", "recorder_ns_per_datagram", stopped.m_exit.m_selfS * 1e9 / packets);

    // gzip and xz on the same slice of a raw file: xz through -z would take
    // longer than the sample itself.
    CCompressed gzSlice;
    CCompressed xzSlice;
    const bool xz = CommandFound("xz");
    // Empty when the folder held no uncompressed file; both slice results then keep m_ran false
    // and their rows are left out.
    if (!rawPath.empty())
    {
        const std::string slice = refContext.Tmpfs() + "/hour-slice.pcapng";
        uint64_t copied = 0;
        // copied can be below the 4 or 64 MiB asked for, so the ratios below divide by it and not
        // by the limit.
        if (CopyPrefix(rawPath, slice, quick ? (4u << 20) : (64u << 20), copied))
        {
            gzSlice = CompressSlice(refContext, {"gzip", "-c"}, slice, copied);
            if (xz)
            {
                xzSlice = CompressSlice(refContext, {"xz", "-c", "-T1"}, slice, copied);
            }
        }
        ::unlink(slice.c_str());
    }
    const double perHour = rate * 3600;
    // 100 000 datagrams/s make 360 million an hour; at 200 bytes each that is 72 GB.
    const double rawHour = perHour * perDatagram;
    report.Print("\nan hour at 100 000 datagrams/s, EXTRAPOLATED from the sample (%.0f datagrams, %.1f bytes each; "
                 "-G 3600: one file an hour, 24 a day):\n",
                 perHour, perDatagram);
    report.Print("  %-28s %12s %12s %14s %16s\n", "", "GB an hour", "GB a day", "ratio to raw", "CPU s an hour");
    report.Print("  %-28s %12.1f %12.0f %14s %16s\n", "raw pcapng", rawHour / 1e9, rawHour * 24 / 1e9, "1", "-");
    report.Figure("hour", "raw", "bytes_per_hour", rawHour);
    // Without a rotated file there is neither a ratio nor a compressor time to scale.
    if (gzRaw > 0)
    {
        report.Print("  %-28s %12.1f %12.0f %14.3f %16.0f\n", "-z gzip (its files)", rawHour * gzRatio / 1e9,
                     rawHour * gzRatio * 24 / 1e9, gzRatio, gzCpuPerByte * rawHour);
        report.Figure("hour", "gzip_z", "ratio", gzRatio);
        report.Figure("hour", "gzip_z", "cpu_s_per_hour", gzCpuPerByte * rawHour);
    }
    if (gzSlice.m_ran)
    {
        // Scales the slice's CPU time by bytes: 2 s for 64 MiB becomes about 2146 s for 72 GB.
        const double cpu = gzSlice.m_cpuS / static_cast<double>(gzSlice.m_bytes) * rawHour;
        report.Print("  %-28s %12.1f %12.0f %14.3f %16.0f\n", "gzip -c (a slice)", rawHour * gzSlice.m_ratio / 1e9,
                     rawHour * gzSlice.m_ratio * 24 / 1e9, gzSlice.m_ratio, cpu);
        report.Figure("hour", "gzip_slice", "ratio", gzSlice.m_ratio);
        report.Figure("hour", "gzip_slice", "cpu_s_per_hour", cpu);
    }
    if (xzSlice.m_ran)
    {
        const double cpu = xzSlice.m_cpuS / static_cast<double>(xzSlice.m_bytes) * rawHour;
        report.Print("  %-28s %12.1f %12.0f %14.3f %16.0f\n", "xz -T1 (a slice)", rawHour * xzSlice.m_ratio / 1e9,
                     rawHour * xzSlice.m_ratio * 24 / 1e9, xzSlice.m_ratio, cpu);
        report.Figure("hour", "xz_slice", "ratio", xzSlice.m_ratio);
        report.Figure("hour", "xz_slice", "cpu_s_per_hour", cpu);
    }
    else
    {
        report.Print("  xz: %s\n", xz ? "did not run on the slice" : "not installed: no xz figures");
    }
    report.Print("slice: the first %s MiB of the last (uncompressed) file; CPU s an hour: the compressor's own time "
                 "for an hour's file, one processor (3600 s = one processor all the time)\n",
                 quick ? "4" : "64");
    // Only now, since the slice was cut from one of these files.
    RemoveWithPrefix(dir, "hour-");
    // Success means that the recorder's summary was found. Overruns and drops do not fail the
    // family; they are reported as figures.
    return stopped.m_summary.m_found;
}

// ---------------------------------------------------------------- replay

bool RunReplayFamily(CContext& refContext)
{
    CReport& report = refContext.m_report;
    const bool quick = refContext.m_opt.m_quick;
    const std::string dir = refContext.Tmpfs() + "/replay";
    const std::string ring = "kest-record-bench-replay";
    const std::string group = "239.61.0.3";
    const uint16_t port = 30213;
    const int publisherCpu = refContext.Cpu(0, 3);
    const int recorderCpu = refContext.Cpu(1, 3);
    const int senderCpu = refContext.Cpu(2, 3);
    // 2 s make 20 000 datagrams at 10 000/s and 200 000 at 100 000/s; the --quick run sends 2000.
    const double seconds = quick ? 0.2 : 2.0;
    const std::vector<double> rates = quick ? std::vector<double>{10000} : std::vector<double>{10000, 100000};
    report.Print("\n== replay fidelity: a paced stream recorded, replayed with kest_gfex_sim -R --speed 1, recorded "
                 "again ==\n");
    report.Print("publisher on processor %d, recorder on %d, sender (the paced one, then the replay) on %d; both "
                 "recordings' times are the publisher's kernel stamps; %.1f s a stream\n",
                 publisherCpu, recorderCpu, senderCpu, seconds);
    CFeedRun feed;
    // One feed takes both the original stream and its replay, so the two recordings are stamped by
    // the same receiver under the same settings.
    if (!StartFeed(refContext, ring, group, port, publisherCpu, dir, feed))
    {
        return false;
    }
    report.Print("  %-8s %9s %9s %10s %10s %10s %10s %10s %10s %12s\n", "rate/s", "recorded", "replayed",
                 "gap p50", "diff p50", "|d| p50", "|d| p99", "|d| p99.9", "|d| max", "end drift");
    bool ok = true;
    for (double rate : rates)
    {
        // Serves as part of the file names, as the simulator's -r argument and as the case in
        // record.csv.
        const std::string tag = std::to_string(static_cast<long long>(rate));
        const std::string original = dir + "/replay-orig-" + tag + ".pcapng";
        const std::string back = dir + "/replay-back-" + tag + ".pcapng";
        CRecorderRun rec;
        if (!StartRecorder(refContext, ring, {"-w", original, "-i", "0"}, recorderCpu, dir + "/rec.err", rec))
        {
            ok = false;
            // Leaves the loop rather than the function, so that the feed is still stopped at the
            // end.
            break;
        }
        CSpawn spawn;
        spawn.m_argv = SimArgs(refContext, group, port);
        spawn.m_argv.insert(spawn.m_argv.end(),
                            {"-r", tag, "-n", std::to_string(static_cast<long long>(rate * seconds)), "-s", "31"});
        spawn.m_out = dir + "/sim.out";
        spawn.m_cpu = senderCpu;
        WaitExit(Spawn(spawn, refContext.m_allowed), 120000);
        rec.m_watch.WaitCaughtUp(30000, false);
        // The recorder has to end its file before the simulator reads it for the replay.
        StopRecorder(rec);

        if (!StartRecorder(refContext, ring, {"-w", back, "-i", "0"}, recorderCpu, dir + "/rec.err", rec))
        {
            ok = false;
            break;
        }
        // Only the arguments are replaced; the replay runs on the same processor as the paced
        // sender, so the placement does not add a difference.
        spawn.m_argv = SimArgs(refContext, group, port);
        spawn.m_argv.insert(spawn.m_argv.end(), {"-R", original, "--speed", "1"});
        WaitExit(Spawn(spawn, refContext.m_allowed), 120000);
        rec.m_watch.WaitCaughtUp(30000, false);
        StopRecorder(rec);

        std::vector<CStamped> first;
        std::vector<CStamped> second;
        ReadCapture(original, port, first);
        ReadCapture(back, port, second);
        // Maps a payload's hash to its position in the original recording.
        std::unordered_map<uint64_t, int64_t> index;
        for (std::size_t i = 0; i < first.size(); ++i)
        {
            auto inserted = index.emplace(first[i].m_hash, static_cast<int64_t>(i));
            // emplace leaves an existing entry alone and says so, which is how a repeated payload
            // is noticed; a third sighting sets -1 again.
            if (!inserted.second)
            {
                inserted.first->second = -1;  // seen twice: names no one datagram
            }
        }
        // Gives -1 both for an unknown payload and for an ambiguous one, so callers need a single
        // test.
        auto indexOf = [&](uint64_t nHash) {
            auto found = index.find(nHash);
            return found == index.end() ? int64_t{-1} : found->second;
        };
        std::vector<double> gaps;
        std::vector<double> diffs;
        std::vector<double> absDiffs;
        for (std::size_t j = 1; j < second.size(); ++j)
        {
            const int64_t i0 = indexOf(second[j - 1].m_hash);
            const int64_t i1 = indexOf(second[j].m_hash);
            // Keeps only pairs that were neighbours in the original as well; a datagram lost or
            // reordered in between would otherwise pass for a long gap. i0 needs its own test,
            // because -1 followed by index 0 would satisfy i1 == i0 + 1.
            if (i0 < 0 || i1 != i0 + 1)
            {
                continue;
            }
            const double recorded = static_cast<double>(first[i1].m_ns - first[i0].m_ns);
            const double arrived = static_cast<double>(second[j].m_ns - second[j - 1].m_ns);
            gaps.push_back(recorded);
            // The signed difference shows a steady lean, the absolute one the size of the error. A
            // gap recorded as 100 us that arrives as 103 us gives +3000 ns in both.
            diffs.push_back(arrived - recorded);
            absDiffs.push_back(std::fabs(arrived - recorded));
        }
        double drift = 0;
        if (!second.empty())
        {
            const int64_t a = indexOf(second.front().m_hash);
            const int64_t b = indexOf(second.back().m_hash);
            if (a >= 0 && b >= 0)
            {
                // Compares whole spans, where small errors of one sign add up: 2 000 050 us
                // replayed against 2 000 000 us recorded is a drift of 50 us. It covers the
                // original only between the replay's first and last datagram, and stays 0 when
                // either cannot be identified.
                drift = static_cast<double>((second.back().m_ns - second.front().m_ns) - (first[b].m_ns - first[a].m_ns));
            }
        }
        std::sort(gaps.begin(), gaps.end());
        std::sort(diffs.begin(), diffs.end());
        std::sort(absDiffs.begin(), absDiffs.end());
        report.Print("  %-8s %9zu %9zu %9.2fu %9.0fn %9.0fn %9.0fn %9.0fn %9.0fn %11.1fu\n", tag.c_str(), first.size(),
                     second.size(), Percentile(gaps, 0.5) / 1e3, Percentile(diffs, 0.5), Percentile(absDiffs, 0.5),
                     Percentile(absDiffs, 0.99), Percentile(absDiffs, 0.999),
                     absDiffs.empty() ? 0 : absDiffs.back(), drift / 1e3);
        report.Figure("replay", tag, "recorded", static_cast<double>(first.size()));
        report.Figure("replay", tag, "replayed", static_cast<double>(second.size()));
        report.Figure("replay", tag, "diff_p50_ns", Percentile(diffs, 0.5));
        report.Figure("replay", tag, "absdiff_p50_ns", Percentile(absDiffs, 0.5));
        report.Figure("replay", tag, "absdiff_p99_ns", Percentile(absDiffs, 0.99));
        report.Figure("replay", tag, "end_drift_ns", drift);
        ::unlink(original.c_str());
        ::unlink(back.c_str());
    }
    report.Print("gap: the recording's inter-arrival time; diff: the replay's arrival gap less the recording's, "
                 "for each pair of datagrams adjacent in both (u: microseconds, n: nanoseconds); end drift: the "
                 "replay's span less the recording's\n");
    // Reached after a break as well, so the feed ends on both paths. ok turns false only when a
    // recorder did not start; poor fidelity is a figure, not a failure.
    StopFeed(feed);
    return ok;
}

} // namespace KestRecordBench
