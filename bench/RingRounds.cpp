// The ring family (see RingRounds.h). The parent stays the sender, on its
// processor, writing whole frames across the veth pair; each round forks the
// publisher (when there is one) first and its readers once its start has
// made the ring, so that no reader opens the ring of the round before.
#include "RingRounds.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <initializer_list>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "KestGfexRing.h"
#include "KestNetGfexMdApi.h"
#include "Family.h"
#include "Rounds.h"
#include "Setup.h"
#include "Stats.h"
#include "VethLink.h"
#include "VethRounds.h"

namespace KestBench
{

namespace
{

// Measures how long datagrams take to reach reader processes through a shared-memory ring, beside
// plain socket receivers on the same stream. RingPrepare maps memory shared with the children,
// assigns processors and writes one configuration file per role; RingBlock then runs the feasible
// cells of a repetition through RunRingRound, and RingReport turns the figures into tables,
// targets and summary rows. In a round, forked children file arrival times and flags in
// CRingShared, while the parent sends markers and data and waits on those flags. RingPrepare must
// come first, since the later steps rely on its mapping, sender and file names.
const int kMaxReaders = 12;
// One past the last reader index, so reader i and the publisher never share an entry and m_proc
// needs kMaxReaders + 1 of them.
const int kPublisher = kMaxReaders;  // the publisher's entry in CRingShared::m_proc
const uint64_t kMaxRingSeq = 32768;
// Long enough for the drain's steady state (the ring's 1 024 slots are
// overwritten some thirty times over); the publisher's socket holds it with
// the rcvbuf asked for.
const uint64_t kRingDrainBurst = 30000;
// The per-datagram arrays in CRingProc have kMaxRingSeq places, and ResetShared clears the first n
// of them without a check of its own. Raising the burst above 32768 therefore has to stop the
// build here rather than overrun the arrays at run time.
static_assert(kRingDrainBurst <= kMaxRingSeq, "every measured datagram has its place");

// What one child (reader, receiver or publisher) files. Only lock-free
// atomics cross while it runs; the arrays are read after it has exited.
// Each on cache lines of its own: a child's stores per datagram must not
// take a line from the publisher's polls (the stop flag) or from the others.
struct alignas(64) CRingProc
{
    // Set once KestStart has succeeded; m_failed is set instead when it has not. AwaitAll looks at
    // both, so a child that cannot start ends the wait at once instead of running it to its time
    // limit.
    std::atomic<uint32_t> m_ready;
    std::atomic<uint32_t> m_probeSeen;
    std::atomic<uint32_t> m_endSeen;
    std::atomic<uint32_t> m_paused;
    std::atomic<uint32_t> m_failed;
    // The parent polls this while the child runs, to learn when the stream has arrived. The next
    // three are filed by the child after its polling loop and are read once it has been reaped.
    std::atomic<uint64_t> m_received;  // measured datagrams filed
    std::atomic<uint64_t> m_delivered; // KestGetStats at the end: received
    std::atomic<uint64_t> m_overruns;  // and ring_overruns
    std::atomic<uint64_t> m_drops;     // and kernel_drops
    std::atomic<int64_t> m_preempted;  // involuntary context switches from the probe on
    // Zero means that the datagram never arrived: ResetShared clears the places in use before each
    // round, and PctOf and the drain rate skip zero entries.
    int64_t m_rxAt[kMaxRingSeq];
    int64_t m_lat[kMaxRingSeq];
};

// Lives in an anonymous shared mapping made before any fork, so parent and children see the same
// bytes at the same address. The small header is read by the children and written by the parent;
// each child writes its own entry of m_proc.
struct CRingShared
{
    std::atomic<uint32_t> m_go;    // the queued burst is sent: drain
    std::atomic<uint32_t> m_stop;  // the publisher's loop ends
    uint64_t m_n;
    CRingProc m_proc[kMaxReaders + 1];
};
// The header takes 4 + 4 + 8 = 16 bytes and the alignment of CRingProc pads it to 64, so m_proc
// starts on the second cache line. A larger header would move that offset and fail here.
static_assert(offsetof(CRingShared, m_proc) == 64 && sizeof(CRingProc) % 64 == 0,
              "what every poll and callback reads shares no line with what a child writes");

// Set by RingPrepare and inherited by each forked child; RunRingChild and the callback use it
// without a null check, so no round may run before the mapping exists.
CRingShared* s_shared = nullptr;
CSender* s_sender = nullptr;
// Entry i of this array and of the next name the same processor, refRun.m_cpus[i + 1], which is
// what lets a ring round be compared with a socket round of the same N.
std::string s_readerConfig[kMaxReaders];
std::string s_socketConfig[kMaxReaders];
std::string s_publisherConfig;
std::string s_publisherXdpConfig;
std::string s_publisherDrainConfig;
std::string s_alonePublisherCpuConfig;

// Labels for the printed table, whose first column is 24 characters wide; a longer label would
// push the figures out of line.
const char* KindName(ERingKind kind)
{
    switch (kind)
    {
    case RING_SOCKET:
        return "socket-mode receivers";
    case RING_READERS:
        return "ring, socket publisher";
    case RING_XDP:
        return "ring, xdp publisher";
    case RING_STALL:
        return "ring, reader 1 stalled";
    case RING_ALONE_PUBLISHER_CPU:
        return "alone, publisher's cpu";
    default:
        return "drain, socket publisher";
    }
}

// Keys for the rows of the summary and for the note on a failed round. They carry no commas, since
// they stand as one field of a comma-separated row. A kind without a case of its own would be
// filed as drain.
const char* KindKey(ERingKind kind)
{
    switch (kind)
    {
    case RING_SOCKET:
        return "socket";
    case RING_READERS:
        return "ring";
    case RING_XDP:
        return "ring-xdp";
    case RING_STALL:
        return "ring-stall";
    case RING_ALONE_PUBLISHER_CPU:
        return "socket-publisher-cpu";
    default:
        return "drain";
    }
}

// The callback side of a child. OnGfexL1Md hands each record to FileRecord, which files into this
// child's own entry, and m_end tells the polling loop in RunRingChild that the end marker has
// come.
struct CRingSpi final : CKestNetGfexMdSpi
{
    CRingProc* m_proc = nullptr;
    bool m_publisher = false;
    // Written in the callback and read in the polling loop; volatile makes the loop load it again
    // on each pass.
    volatile bool m_end = false;
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        // The publisher pauses for the drain and stops on the stop flag;
        // readers and receivers end at the end marker.
        if (FileRecord(*m_proc, s_shared->m_go, s_shared->m_n, reinterpret_cast<const char*>(pMd), m_publisher,
                       !m_publisher))
        {
            m_end = true;
        }
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

// A child: a host of the shared object on lpConfig, polling until its end
// marker (a reader or receiver) or the stop flag (the publisher), 30 s at
// most; its counters filed at the end.
int RunRingChild(int nIndex, const std::string& refConfig)
{
    // Runs in the forked child only. Its return value becomes the exit status: 2 for a failed
    // start, 0 for any other way out, and RunRingRound fails the round on anything but 0.
    CRingProc& p = s_shared->m_proc[nIndex];
    CRingSpi spi;
    spi.m_proc = &p;
    spi.m_publisher = nIndex == kPublisher;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (api.KestStart(spi, refConfig.c_str()) != 0)
    {
        p.m_failed.store(1);
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return 2;
    }
    // Stored only after KestStart has returned, because the parent takes a ready publisher to mean
    // that the ring exists and that readers may be started on it.
    p.m_ready.store(1, std::memory_order_release);
    const int64_t deadline = NowNs() + 30000000000LL;
    for (uint64_t polls = 1;; ++polls)
    {
        // An error from KestRecv ends the loop like the end marker does; the counters are still
        // filed and the instance still destroyed below.
        if (api.KestRecv() < 0 || spi.m_end)
        {
            break;
        }
        // The publisher is told not to end at the end marker, so the parent's stop flag is its
        // regular way out. That lets it go on publishing until the readers have seen their end
        // marker through the ring.
        if (spi.m_publisher && s_shared->m_stop.load(std::memory_order_relaxed) != 0)
        {
            break;
        }
        // The clock is read once in 65536 polls, which keeps its cost out of the measured path.
        // The limit stops a child from spinning for ever on its processor if the parent never ends
        // the round.
        if ((polls & 0xFFFF) == 0 && NowNs() > deadline)
        {
            break;
        }
    }
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0)
    {
        // Added rather than stored, so that a value already in the field stays part of the sum;
        // ResetShared sets it back to zero before the next round.
        p.m_preempted.fetch_add(usage.ru_nivcsw);
    }
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    // The structure carries its own size, which has to be filled in before the call. If the call
    // fails, the three counters keep the zeros from ResetShared.
    stats.size = sizeof(stats);
    if (api.KestGetStats(&stats) == 0)
    {
        p.m_delivered.store(stats.received);
        p.m_overruns.store(stats.ring_overruns);
        p.m_drops.store(stats.kernel_drops);
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return 0;
}

pid_t Spawn(int nIndex, const std::string& refConfig, const std::string& refStdoutLog)
{
    // Text still buffered at the fork would exist in both processes and could be written twice, so
    // the buffer is emptied first.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
    {
        RedirectStdout(refStdoutLog);
        // The child leaves by _exit so that it runs none of the exit handlers or static
        // destructors it inherited from the parent.
        _exit(RunRingChild(nIndex, refConfig));
    }
    return pid;
}

// Waits until every flag of lpIndices is set, sending nSeq every millisecond
// when bSend; false after nMillis or when a child failed its start.
bool AwaitAll(const std::vector<int>& refIndices, std::atomic<uint32_t> CRingProc::*lpFlag, bool bSend, uint64_t nSeq,
              int nMillis)
{
    // An empty index list counts as all set: the call returns true at once and sends nothing. The
    // drain with N = 0 depends on this when it waits for the end markers of its readers.
    const int64_t deadline = NowNs() + static_cast<int64_t>(nMillis) * 1000000LL;
    for (;;)
    {
        bool all = true;
        for (int i : refIndices)
        {
            CRingProc& p = s_shared->m_proc[i];
            if (p.m_failed.load() != 0)
            {
                return false;
            }
            // Pairs with the release store of the child. The flags are read afresh on each pass,
            // and one child not yet there is enough to go round again.
            all = all && (p.*lpFlag).load(std::memory_order_acquire) != 0;
        }
        if (all)
        {
            return true;
        }
        if (NowNs() > deadline)
        {
            return false;
        }
        if (bSend)
        {
            // Sent again on each pass, since a single marker could be lost or arrive before a
            // child is listening; a child may therefore see the same marker several times.
            SendMarker(*s_sender, nSeq);
        }
        usleep(1000);
    }
}

// Must run while no child is alive: the stores are not ordered against a running child, and a flag
// left from the last round would let AwaitAll pass too early. Only the first n places of the
// arrays are cleared, so nothing may read beyond n. RunRingRound calls it before the first fork.
void ResetShared(uint64_t n)
{
    s_shared->m_go.store(0);
    s_shared->m_stop.store(0);
    s_shared->m_n = n;
    for (CRingProc& p : s_shared->m_proc)
    {
        p.m_ready.store(0);
        p.m_probeSeen.store(0);
        p.m_endSeen.store(0);
        p.m_paused.store(0);
        p.m_failed.store(0);
        p.m_received.store(0);
        p.m_delivered.store(0);
        p.m_overruns.store(0);
        p.m_drops.store(0);
        p.m_preempted.store(0);
        std::memset(p.m_rxAt, 0, n * sizeof(int64_t));
        std::memset(p.m_lat, 0, n * sizeof(int64_t));
    }
}

// Takes the percentile over the datagrams that arrived: with 990 of 1000 received, p99 is drawn
// from 990 sorted latencies and the 10 lost ones show up in m_lost instead. With none received it
// returns 0, which Differences treats as no measurement.
double PctOf(const CRingProc& refProc, uint64_t n, double dP)
{
    std::vector<int64_t> lat;
    lat.reserve(n);
    for (uint64_t k = 0; k < n; ++k)
    {
        if (refProc.m_rxAt[k] != 0)
        {
            lat.push_back(refProc.m_lat[k]);
        }
    }
    if (lat.empty())
    {
        return 0;
    }
    std::sort(lat.begin(), lat.end());
    return static_cast<double>(Percentile(lat, dP));
}

// One round of refCell: its children up, the stream sent, the children
// stopped and reaped, the figures filed under repetition nRep.
void RunRingRound(CRingRun& refRun, CRingCell& refCell, size_t nRep, const std::string& refStdoutLog)
{
    const bool drain = refCell.m_kind == RING_DRAIN;
    // The two socket kinds have no publisher: their children read the group themselves.
    const bool publisher = refCell.m_kind != RING_SOCKET && refCell.m_kind != RING_ALONE_PUBLISHER_CPU;
    const uint64_t n = drain ? refRun.m_drainCount : refRun.m_latencyCount;
    // Before any Spawn, so that the children start with the right n and with clear flags.
    ResetShared(n);
    std::vector<pid_t> pids;  // the readers' (or receivers'), then the publisher's
    std::vector<int> readers;
    std::vector<int> waitFor;
    pid_t publisherPid = -1;
    bool ok = true;
    if (publisher)
    {
        const std::string& config = refCell.m_kind == RING_XDP ? s_publisherXdpConfig
                                    : drain                    ? s_publisherDrainConfig
                                                               : s_publisherConfig;
        publisherPid = Spawn(kPublisher, config, refStdoutLog);
        // No marker is sent in this wait, since being ready needs no traffic. If it fails, the
        // reader loop below does not start and the round goes straight on to stopping and reaping.
        ok = publisherPid > 0 && AwaitAll({kPublisher}, &CRingProc::m_ready, false, 0, 5000);
        waitFor.push_back(kPublisher);
    }
    for (int i = 0; ok && i < refCell.m_n; ++i)
    {
        // With a publisher the children are ring readers. Otherwise they are socket receivers,
        // either each on the processor of the matching reader or, for the single alone round, on
        // the publisher's.
        const std::string& config = publisher                                      ? s_readerConfig[i]
                                    : refCell.m_kind == RING_ALONE_PUBLISHER_CPU ? s_alonePublisherCpuConfig
                                                                                 : s_socketConfig[i];
        const pid_t pid = Spawn(i, config, refStdoutLog);
        ok = pid > 0;
        if (ok)
        {
            pids.push_back(pid);
            readers.push_back(i);
            waitFor.push_back(i);
        }
    }
    // The probe is repeated until the publisher and each reader have filed it, which shows that
    // the whole path from the sender through the ring carries data before anything is measured.
    ok = ok && AwaitAll(waitFor, &CRingProc::m_probeSeen, true, kSeqProbe, 5000);
    const bool stall = refCell.m_kind == RING_STALL && !pids.empty();
    if (ok && stall)
    {
        // Stopped only after its probe has been seen, so the reader is already attached to the
        // ring while the publisher and the other readers carry on without it.
        kill(pids[0], SIGSTOP);
    }
    if (ok)
    {
        for (int i = 0; i < kWarmCount; ++i)
        {
            // The time is taken before the send, so the 10 µs include the sending itself: the
            // warm-up runs at no more than 100000 markers a second. The wait spins, because a
            // sleep would not keep so short a gap.
            const int64_t next = NowNs() + 10000;
            SendMarker(*s_sender, kSeqWarm);
            while (NowNs() < next)
            {
            }
        }
        if (drain)
        {
            // The publisher has to be paused before the burst goes out, so that the datagrams
            // queue in its socket. If it read along, the figure would show the pace of the sender
            // rather than that of the publisher.
            ok = AwaitAll({kPublisher}, &CRingProc::m_paused, true, kSeqPause, 3000);
            if (ok)
            {
                SendStream(*s_sender, PACE_QUEUED, 0, n);
                // Released only once the whole burst has been sent; from here the publisher
                // empties its queue at its own speed.
                s_shared->m_go.store(1, std::memory_order_release);
            }
        }
        else
        {
            SendStream(*s_sender, PACE_PACED, refRun.m_rate, n);
        }
    }
    // Until every measured datagram is in, or nothing came for 20 ms.
    CRingProc& last = s_shared->m_proc[drain ? kPublisher : (readers.empty() ? kPublisher : readers.back())];
    // One child stands for all: the publisher in a drain, otherwise the last reader started. In a
    // stall round the last reader is number 4 and the stopped one number 1, so the wait does not
    // hang on a stopped process.
    uint64_t seen = last.m_received.load();
    int64_t lastChange = NowNs();
    const int64_t settle = NowNs() + 2000000000LL;
    // Three ways out: all n received, 2 s in total, or 20 ms without a new datagram. The last
    // keeps a round with losses short, as its count would never reach n.
    while (ok && last.m_received.load() < n && NowNs() < settle && NowNs() - lastChange < 20000000LL)
    {
        if (last.m_received.load() != seen)
        {
            seen = last.m_received.load();
            lastChange = NowNs();
        }
        usleep(100);
    }
    if (stall)
    {
        // The reader has to run again before the wait for end markers; still stopped, it could not
        // file one and the round would fail after 2 s.
        kill(pids[0], SIGCONT);
    }
    if (ok)
    {
        // The publisher is not in this list, since it runs on until the stop flag. It must still
        // be alive here, because the readers get their end marker through it.
        ok = AwaitAll(readers, &CRingProc::m_endSeen, true, kSeqEnd, 2000);
    }
    s_shared->m_stop.store(1, std::memory_order_release);
    // Also sets the publisher free if the round broke off while it was paused, as it would
    // otherwise wait for a burst that is not coming.
    s_shared->m_go.store(1, std::memory_order_release);
    if (publisherPid > 0)
    {
        // Appended last, so that the readers are reaped before the publisher and pids[0] is still
        // reader 1 for the stall.
        pids.push_back(publisherPid);
    }
    for (pid_t pid : pids)
    {
        if (stall && pid == pids[0])
        {
            kill(pid, SIGCONT);
        }
        if (!ok)
        {
            // A round that failed waits for no end marker.
            kill(pid, SIGKILL);
        }
        int status = 0;
        // A child that was killed, timed out or returned a nonzero status fails the round. As ok
        // is then false, the children still to come in this loop are killed rather than waited
        // for.
        if (!WaitChild(pid, 2000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            ok = false;
        }
    }
    // Nothing of a failed round is filed, not even its share of m_sent, so the totals cover
    // completed rounds only.
    if (!ok)
    {
        ++refCell.m_failed;
        ++g_failedRounds;
        std::fprintf(stderr, " (%s %d failed)", KindKey(refCell.m_kind), refCell.m_n);
        return;
    }

    // Indexed by repetition, not appended: if repetition 1 fails and repetition 2 succeeds, place
    // 1 holds 0 and place 2 its figure. The cells thus stay in step and can be paired by index.
    refCell.m_worstP50.resize(nRep + 1, 0);
    refCell.m_worstP99.resize(nRep + 1, 0);
    refCell.m_othersP50.resize(nRep + 1, 0);
    refCell.m_drainRate.resize(nRep + 1, 0);
    refCell.m_delivered.resize(static_cast<size_t>(refCell.m_n), 0);
    refCell.m_overruns.resize(static_cast<size_t>(refCell.m_n), 0);
    refCell.m_lost.resize(static_cast<size_t>(refCell.m_n), 0);
    refCell.m_sent += n;
    for (int i = 0; i < refCell.m_n; ++i)
    {
        const CRingProc& p = s_shared->m_proc[i];
        refCell.m_delivered[i] += p.m_delivered.load();
        refCell.m_overruns[i] += p.m_overruns.load();
        // The min keeps the unsigned difference from wrapping: 990 received of 1000 gives 10 lost,
        // while a count above n gives 0.
        refCell.m_lost[i] += n - std::min<uint64_t>(n, p.m_received.load());
        refCell.m_preempted += p.m_preempted.load();
        if (drain)
        {
            // In a drain the datagrams have waited in the socket queue, so their age says nothing
            // about the hop and no percentile is filed.
            continue;
        }
        const double p50 = PctOf(p, n, 0.50);
        // The stalled reader would hold the worst value by design, so it is left out; the other
        // readers are what the round is about.
        if (!(stall && i == 0))
        {
            refCell.m_worstP50[nRep] = std::max(refCell.m_worstP50[nRep], p50);
            refCell.m_worstP99[nRep] = std::max(refCell.m_worstP99[nRep], PctOf(p, n, 0.99));
        }
        if (i > 0)
        {
            // Filed for plain ring rounds as well as stalled ones, so that the stall target
            // compares readers 2 to 4 with the same readers in an undisturbed round.
            refCell.m_othersP50[nRep] = std::max(refCell.m_othersP50[nRep], p50);
        }
    }
    if (publisher)
    {
        const CRingProc& pub = s_shared->m_proc[kPublisher];
        refCell.m_publisherDrops += pub.m_drops.load();
        refCell.m_preempted += pub.m_preempted.load();
        int64_t first = INT64_MAX;
        int64_t lastAt = 0;
        uint64_t count = 0;
        for (uint64_t k = 0; k < n; ++k)
        {
            if (pub.m_rxAt[k] != 0)
            {
                ++count;
                first = std::min(first, pub.m_rxAt[k]);
                lastAt = std::max(lastAt, pub.m_rxAt[k]);
            }
        }
        if (drain && count > 1 && lastAt > first)
        {
            // N arrivals span N - 1 gaps, hence count - 1: 30000 datagrams over 15 ms give 29999 /
            // 0.015 s, about 1999933 a second. With fewer than two arrivals, or no time between
            // them, the rate stays 0.
            refCell.m_drainRate[nRep] = static_cast<double>(count - 1) * 1e9 / static_cast<double>(lastAt - first);
        }
    }
}


// Gives null for a cell that was planned but lacks processors, just as for one not planned, and
// the report turns that into its skip lines. The pointer goes into m_cells and holds only as long
// as the vector does not grow.
CRingCell* Find(CRingRun& refRun, ERingKind kind, int n)
{
    for (CRingCell& cell : refRun.m_cells)
    {
        if (cell.m_kind == kind && cell.m_n == n)
        {
            return cell.m_feasible ? &cell : nullptr;
        }
    }
    return nullptr;
}

// A round's processes taken off their processors more than this often, on
// average per process and round, leave a figure to the scheduler: its
// target is undecided rather than met or missed.
const double kPreemptBound = 2.0;

// Whether the cells' preemptions stay within the bound.
bool Decidable(std::initializer_list<const CRingCell*> cells)
{
    for (const CRingCell* lpCell : cells)
    {
        const double rounds = static_cast<double>(lpCell->m_worstP50.size() + lpCell->m_drainRate.size());
        const double processes = static_cast<double>(lpCell->m_n + 1);
        if (rounds > 0 && static_cast<double>(lpCell->m_preempted) > kPreemptBound * rounds * processes)
        {
            return false;
        }
    }
    return true;
}

// One target line: the median of the paired ratios against dLimit (at most,
// or at least with bAtLeast), with their quartiles; into the summary too.
// bDecidable false: "undecided", the preemptions past the bound.
void Target(FILE* lpSummary, const std::string& refWhat, const char* lpKey, const std::vector<double>& refRatios,
            double dLimit, bool bDecidable, bool bAtLeast = false)
{
    // Without ratios there is no verdict, and no row goes into the summary either.
    if (refRatios.empty())
    {
        std::printf("  %-58s no paired rounds\n", refWhat.c_str());
        return;
    }
    const double median = Median(refRatios);
    // The limit itself counts as met in both directions. With the default direction and a limit of
    // 1.25, a median of 1.20 is met and 1.30 is missed, unless the preemptions leave it undecided.
    const bool met = bAtLeast ? median >= dLimit : median <= dLimit;
    const char* const lpVerdict = !bDecidable ? "[undecided: preempted]" : met ? "[met]" : "[MISSED]";
    std::printf("  %-58s %.3f x  %s  (%s %.2f; quartiles %.3f..%.3f)\n", refWhat.c_str(), median, lpVerdict,
                bAtLeast ? ">=" : "<=", dLimit, QuartileOf(refRatios, 0.25), QuartileOf(refRatios, 0.75));
    std::fprintf(lpSummary, "ring,%s,,ratio,%.3f,%s\n", lpKey, median,
                 !bDecidable ? "undecided" : met ? "met" : "missed");
}

// The paired differences of the worst p50 (ns) between two kinds of round,
// per repetition, divided by nPer.
std::vector<double> Differences(const CRingCell& refA, const CRingCell& refB, double dPer)
{
    std::vector<double> differences;
    // Index i is the same repetition in both cells; the shorter vector sets the end, and a 0 on
    // either side drops the pair. For the cost per reader, 2400 ns with 12 readers and 1300 ns
    // with one give 1100 / 11 = 100 ns.
    for (size_t i = 0; i < refA.m_worstP50.size() && i < refB.m_worstP50.size(); ++i)
    {
        if (refA.m_worstP50[i] > 0 && refB.m_worstP50[i] > 0)
        {
            differences.push_back((refA.m_worstP50[i] - refB.m_worstP50[i]) / dPer);
        }
    }
    return differences;
}

// Shows the median difference with its sign, as a cost may come out negative, and files it without
// a verdict: these figures have no limit to meet.
void Added(FILE* lpSummary, const char* lpWhat, const char* lpKey, const std::vector<double>& refDifferences)
{
    if (refDifferences.empty())
    {
        std::printf("  %-58s no paired rounds\n", lpWhat);
        return;
    }
    const double median = Median(refDifferences);
    std::printf("  %-58s %+7.0f ns  (quartiles %+.0f..%+.0f)\n", lpWhat, median, QuartileOf(refDifferences, 0.25),
                QuartileOf(refDifferences, 0.75));
    std::fprintf(lpSummary, "ring,%s,,ns,%.0f,\n", lpKey, median);
}

} // namespace

void RingPrepare(CRingRun& refRun, bool bQuick, const std::vector<int>& refAllowed, int nSenderCpu,
                 const std::string& refOutDir)
{
    refRun.m_latencyCount = bQuick ? 300 : 1000;
    refRun.m_drainCount = kRingDrainBurst;
    refRun.m_sender = nSenderCpu;
    std::string why;
    s_sender = VethSender(why);
    if (s_sender == nullptr)
    {
        // Having no sender is a skip with a reason and does not count as a failed round, unlike
        // the failures of mmap and of the configuration files below.
        refRun.m_skipped = why;
        return;
    }
    // Shared and anonymous, so that what a forked child stores is seen by the parent. A private
    // mapping would give each child its own copy and the flags would never arrive.
    void* lpMem = mmap(nullptr, sizeof(CRingShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (lpMem == MAP_FAILED)
    {
        refRun.m_skipped = std::string("mmap: ") + std::strerror(errno);
        ++g_failedRounds;
        return;
    }
    std::memset(lpMem, 0, sizeof(CRingShared));
    s_shared = new (lpMem) CRingShared();

    // Processors: the sender's is taken; the most idle of the rest go to the
    // publisher, then to reader 1, 2, ... (a socket-mode receiver i runs
    // where reader i does, so the paired rounds differ only in the ring).
    for (int cpu : CpusByIdleness(refAllowed))
    {
        // At most 13 processors are taken: the first for the publisher, up to 12 for readers.
        // CpusByIdleness sets the order, so the publisher gets the first one that is not the
        // sender's.
        if (cpu != nSenderCpu && refRun.m_cpus.size() < static_cast<size_t>(kMaxReaders) + 1)
        {
            refRun.m_cpus.push_back(cpu);
        }
    }
    // With 10 allowed processors including the sender's, 9 are listed here and 8 remain for
    // readers: the cells with N = 12 are then skipped and those with N = 8 still run. With none
    // listed this is -1, and even the drain with N = 0 is ruled out.
    const int readerCpus = static_cast<int>(refRun.m_cpus.size()) - 1;
    // RING_SOCKET with N = 1 has to stay first: RingReport takes the number of rounds it prints
    // from m_cells[0].
    const struct
    {
        ERingKind m_kind;
        int m_n;
    } plan[] = {{RING_SOCKET, 1},  {RING_SOCKET, 4},  {RING_SOCKET, 8},  {RING_SOCKET, 12}, {RING_READERS, 1},
                {RING_READERS, 4}, {RING_READERS, 8}, {RING_READERS, 12}, {RING_XDP, 8},    {RING_STALL, 4},
                {RING_DRAIN, 0},   {RING_DRAIN, 12},  {RING_ALONE_PUBLISHER_CPU, 1}};
    for (const auto& refPlan : plan)
    {
        CRingCell cell;
        cell.m_kind = refPlan.m_kind;
        cell.m_n = refPlan.m_n;
        // One processor each for the readers and the publisher, and the
        // sender's: the socket-mode rounds are held to the same rule, as
        // the ring rounds they are paired with.
        cell.m_feasible = nSenderCpu >= 0 && cell.m_n <= readerCpus;
        if (!cell.m_feasible)
        {
            char line[200];
            std::snprintf(line, sizeof(line),
                          "ring round %s at N = %d skipped: it needs %d processors (readers, publisher, sender), "
                          "%d allowed",
                          KindName(cell.m_kind), cell.m_n, cell.m_n + 2,
                          static_cast<int>(refAllowed.size()));
            refRun.m_skipLines.push_back(line);
        }
        // Cells that cannot run are kept too, marked as such; RingBlock passes over them and Find
        // hides them.
        refRun.m_cells.push_back(cell);
    }
    if (readerCpus < 0)
    {
        refRun.m_skipped = "no processor left beside the sender's";
        return;
    }

    // The process id keeps two runs at the same time from using the same ring. Within a run the
    // name is the same for each round, which is why readers must wait for the publisher of their
    // own round.
    refRun.m_name = "kest_bench_ring_" + std::to_string(getpid());
    const std::string ring = "publish_ring=" + refRun.m_name + "\nring_slots=" + std::to_string(refRun.m_slots) + "\n";
    s_publisherConfig = refOutDir + "/kest_bench_ring_publisher.ini";
    s_publisherXdpConfig = refOutDir + "/kest_bench_ring_publisher_xdp.ini";
    s_publisherDrainConfig = refOutDir + "/kest_bench_ring_publisher_drain.ini";
    // The receiver alone where the publisher runs: a cache line's way from
    // the sender differs from one processor pair to the next (about 55 or
    // 200 ns here), so the ring's hop is judged against both placements.
    s_alonePublisherCpuConfig = refOutDir + "/kest_bench_ring_socket_publisher_cpu.ini";
    // The publisher's three variants share processor and ring and differ only in the receive mode
    // or the socket buffer. The chain stops at the first file that cannot be written.
    bool written = WriteConfig(s_publisherConfig, kVeth, kVeth.m_port, refRun.m_cpus[0], ring) &&
                   WriteConfig(s_publisherXdpConfig, kVeth, kVeth.m_port, refRun.m_cpus[0],
                               ring + "receive_mode=xdp\n") &&
                   WriteConfig(s_publisherDrainConfig, kVeth, kVeth.m_port, refRun.m_cpus[0],
                               ring + "rcvbuf=" + std::to_string(kDrainRcvbuf) + "\n") &&
                   WriteConfig(s_alonePublisherCpuConfig, kVeth, kVeth.m_port, refRun.m_cpus[0], "");
    for (int i = 0; written && i < readerCpus; ++i)
    {
        // Shifted by one because m_cpus[0] is the publisher's. readerCpus is at most 12, so i
        // stays within the configuration arrays.
        const int cpu = refRun.m_cpus[static_cast<size_t>(i) + 1];
        s_readerConfig[i] = refOutDir + "/kest_bench_ring_reader" + std::to_string(i + 1) + ".ini";
        s_socketConfig[i] = refOutDir + "/kest_bench_ring_socket" + std::to_string(i + 1) + ".ini";
        written = WriteConfig(s_readerConfig[i], kVeth, kVeth.m_port, cpu,
                              "receive_mode=ring\nring_name=" + refRun.m_name + "\n") &&
                  WriteConfig(s_socketConfig[i], kVeth, kVeth.m_port, cpu, "");
    }
    if (!written)
    {
        refRun.m_skipped = "cannot write the ring family's configuration files";
        ++g_failedRounds;
        return;
    }
    // Set last, after each step has succeeded; RingBlock does nothing without it.
    refRun.m_ready = true;
}

void RingBlock(CRingRun& refRun, int nRep, const std::string& refStdoutLog, int64_t nBudgetEnd, bool& refBudgetHit)
{
    if (!refRun.m_ready)
    {
        return;
    }
    std::fprintf(stderr, " ring");
    const size_t count = refRun.m_cells.size();
    for (size_t j = 0; j < count; ++j)
    {
        // Checked between rounds, so a round under way is finished even if it runs past the end of
        // the budget.
        if (NowNs() > nBudgetEnd)
        {
            refBudgetHit = true;
            return;
        }
        // Each repetition starts one cell further on: with 13 cells, repetition 2 begins at index
        // 2 and ends at index 1. A drift of the machine, or a budget that runs out, thus does not
        // fall on the same cells each time.
        CRingCell& cell = refRun.m_cells[(j + static_cast<size_t>(nRep)) % count];
        if (cell.m_feasible)
        {
            RunRingRound(refRun, cell, static_cast<size_t>(nRep), refStdoutLog);
            std::fputc('.', stderr);
        }
    }
}

namespace
{

// The ring and its readers folder (empty once the readers are gone).
void RemoveRing(const std::string& refName)
{
    const std::string path = KEST_GFEX_RING_DIR + refName;
    unlink(path.c_str());
    // Works only on an empty folder, so it comes after the children are reaped. The results are
    // ignored, because there may be no ring to remove.
    rmdir((path + KEST_GFEX_RING_READERS_SUFFIX).c_str());
}

} // namespace

void RingReport(CRingRun& refRun, FILE* lpSummary)
{
    std::printf("\nRing: one receiver publishes every datagram into " KEST_GFEX_RING_DIR " (publish_ring), N reader\n"
                "processes poll it (receive_mode=ring); beside them one and N socket-mode receivers on the\n"
                "group; frames across the veth pair from its second namespace, each process pinned\n");
    if (!refRun.m_ready)
    {
        std::printf("ring rounds skipped: %s\n", refRun.m_skipped.empty() ? "not asked for" : refRun.m_skipped.c_str());
        // The name is set before the configuration files are written, so a run that failed at that
        // step has one and is tidied up here too.
        if (!refRun.m_name.empty())
        {
            RemoveRing(refRun.m_name);
        }
        return;
    }
    RemoveRing(refRun.m_name);
    std::printf("paced %.0f/s, %llu datagrams a round; queued burst of %llu drained; a ring of %u slots\n",
                refRun.m_rate, static_cast<unsigned long long>(refRun.m_latencyCount),
                static_cast<unsigned long long>(refRun.m_drainCount), refRun.m_slots);
    std::printf("processors: sender %d, publisher %d, readers (and socket-mode receivers)", refRun.m_sender,
                refRun.m_cpus[0]);
    for (size_t i = 1; i < refRun.m_cpus.size(); ++i)
    {
        std::printf("%s%d", i == 1 ? " " : ",", refRun.m_cpus[i]);
    }
    std::printf("\n");
    for (const std::string& line : refRun.m_skipLines)
    {
        std::printf("%s\n", line.c_str());
    }
    std::printf("worst: of the N processes (the stalled one left out), per round; the median over %zu round(s)\n",
                refRun.m_cells.empty() ? size_t(0) : refRun.m_cells[0].m_worstP50.size());
    std::printf("%-24s %3s %12s %12s %10s %7s | %s\n", "round", "N", "worst p50 us", "worst p99 us", "drain /s",
                "preempt", "per reader: delivered/overruns/lost");
    for (CRingCell& cell : refRun.m_cells)
    {
        if (!cell.m_feasible)
        {
            continue;
        }
        std::string perReader;
        for (size_t i = 0; i < cell.m_delivered.size(); ++i)
        {
            // Room for three 64-bit counts of up to 20 digits, two slashes, a space and the
            // terminating zero, 64 characters exactly.
            char text[64];
            std::snprintf(text, sizeof(text), "%s%llu/%llu/%llu", i == 0 ? "" : " ",
                          static_cast<unsigned long long>(cell.m_delivered[i]),
                          static_cast<unsigned long long>(cell.m_overruns[i]),
                          static_cast<unsigned long long>(cell.m_lost[i]));
            perReader += text;
        }
        // A drain round measures the publisher's rate, a paced one the readers' latency.
        char p50[32] = "";
        char p99[32] = "";
        char drain[32] = "";
        if (cell.m_kind == RING_DRAIN)
        {
            std::snprintf(drain, sizeof(drain), "%.0f", Median(cell.m_drainRate));
        }
        else
        {
            std::snprintf(p50, sizeof(p50), "%.2f", Median(cell.m_worstP50) / 1000);
            std::snprintf(p99, sizeof(p99), "%.2f", Median(cell.m_worstP99) / 1000);
        }
        std::printf("%-24s %3d %12s %12s %10s %7lld | %s%s\n", KindName(cell.m_kind), cell.m_n, p50, p99, drain,
                    static_cast<long long>(cell.m_preempted), perReader.c_str(),
                    cell.m_failed > 0 ? "  (failed rounds)" : "");
        const char* key = KindKey(cell.m_kind);
        std::fprintf(lpSummary, "ring,%s,%d,worst_p50_ns,%.0f,\n", key, cell.m_n, Median(cell.m_worstP50));
        std::fprintf(lpSummary, "ring,%s,%d,worst_p99_ns,%.0f,\n", key, cell.m_n, Median(cell.m_worstP99));
        if (cell.m_kind == RING_DRAIN)
        {
            std::fprintf(lpSummary, "ring,%s,%d,drain_per_s,%.0f,\n", key, cell.m_n, Median(cell.m_drainRate));
        }
        for (size_t i = 0; i < cell.m_overruns.size(); ++i)
        {
            std::fprintf(lpSummary, "ring,%s,%d,reader%zu_delivered,%llu,\n", key, cell.m_n, i + 1,
                         static_cast<unsigned long long>(cell.m_delivered[i]));
            std::fprintf(lpSummary, "ring,%s,%d,reader%zu_overruns,%llu,\n", key, cell.m_n, i + 1,
                         static_cast<unsigned long long>(cell.m_overruns[i]));
        }
    }
    std::printf("preempt: involuntary context switches of the round's processes from the probe on, summed\n"
                "over them and the rounds; delivered: each reader's KestGetStats received (markers and warm-up\n"
                "included), summed over the rounds; overruns: its ring_overruns; lost: measured datagrams that\n"
                "never reached its callback\n");

    CRingCell* alone = Find(refRun, RING_SOCKET, 1);
    // The repetitions side by side: a receiver's processor and the sender's
    // may be near or far apart from one repetition to the next on virtual
    // processors, and every p50 of a repetition moves with it.
    std::printf("paired repetitions, worst p50 us: socket-mode receivers N = 1, 4, 8, 12 | ring N = 1, 4, 8, 12 | "
                "xdp 8 | alone on the publisher's cpu\n");
    const size_t reps = alone != nullptr ? alone->m_worstP50.size() : 0;
    for (size_t r = 0; r < reps; ++r)
    {
        std::printf("  %2zu:", r + 1);
        for (ERingKind kind : {RING_SOCKET, RING_READERS})
        {
            for (int n : {1, 4, 8, 12})
            {
                const CRingCell* lpCell = Find(refRun, kind, n);
                // Prints 0.00 where the cell was skipped or its vector ends before this
                // repetition, so that the columns stay in place.
                const double p50 = lpCell != nullptr && r < lpCell->m_worstP50.size() ? lpCell->m_worstP50[r] : 0;
                std::printf(" %7.2f", p50 / 1000);
            }
            std::printf(" |");
        }
        const CRingCell* lpXdp = Find(refRun, RING_XDP, 8);
        std::printf(" %7.2f |", lpXdp != nullptr && r < lpXdp->m_worstP50.size() ? lpXdp->m_worstP50[r] / 1000 : 0);
        const CRingCell* lpPub = Find(refRun, RING_ALONE_PUBLISHER_CPU, 1);
        std::printf(" %7.2f\n", lpPub != nullptr && r < lpPub->m_worstP50.size() ? lpPub->m_worstP50[r] / 1000 : 0);
    }
    std::printf("Ring targets (ratios of paired rounds in this run; shown, not enforced):\n");
    for (int n : {1, 4, 8, 12})
    {
        CRingCell* ring = Find(refRun, RING_READERS, n);
        CRingCell* sockets = Find(refRun, RING_SOCKET, n);
        // The receiver alone is the base of the targets here; without it there is nothing to
        // divide by, even if the ring rounds ran.
        if (ring == nullptr || alone == nullptr)
        {
            std::printf("  N = %d: skipped (too few processors)\n", n);
            continue;
        }
        char what[96];
        std::snprintf(what, sizeof(what), "N = %2d worst reader p50 / one socket receiver alone", n);
        char key[48];
        std::snprintf(key, sizeof(key), "ring%d_over_alone", n);
        Target(lpSummary, what, key, Pairs(ring->m_worstP50, alone->m_worstP50), 1.25, Decidable({ring, alone}));
        if (n == 1)
        {
            // One socket-mode receiver on the group is the receiver alone.
            std::printf("  N =  1 against 1 socket receiver: the receiver alone, above (no 0.70 target)\n");
        }
        else if (sockets != nullptr)
        {
            std::snprintf(what, sizeof(what), "N = %2d worst reader p50 / worst of %d socket receivers", n, n);
            std::snprintf(key, sizeof(key), "ring%d_over_socket%d", n, n);
            // Both cells have the same N and processors, so the ratio sets the worst ring reader
            // against the worst of as many socket receivers.
            Target(lpSummary, what, key, Pairs(ring->m_worstP50, sockets->m_worstP50), 0.70, Decidable({ring, sockets}));
        }
    }
    CRingCell* xdp = Find(refRun, RING_XDP, 8);
    if (xdp != nullptr && alone != nullptr)
    {
        Target(lpSummary, "xdp publisher, N = 8 worst reader p50 / one socket alone", "ringxdp8_over_alone",
               Pairs(xdp->m_worstP50, alone->m_worstP50), 0.95, Decidable({xdp, alone}));
    }
    else
    {
        std::printf("  xdp publisher, N = 8: skipped (too few processors)\n");
    }
    // In nanoseconds added, paired within a repetition: a ratio of one-way
    // times carries the sender's fixed part, a difference does not.
    std::printf("Ring costs in ns added (worst p50, paired differences within a repetition):\n");
    CRingCell* ring1 = Find(refRun, RING_READERS, 1);
    CRingCell* ring12 = Find(refRun, RING_READERS, 12);
    CRingCell* sockets12 = Find(refRun, RING_SOCKET, 12);
    CRingCell* alonePublisherCpu = Find(refRun, RING_ALONE_PUBLISHER_CPU, 1);
    if (ring1 != nullptr && alone != nullptr)
    {
        Added(lpSummary, "the ring's hop: 1 reader over one socket receiver alone", "ring1_minus_alone_ns",
              Differences(*ring1, *alone, 1));
    }
    if (ring1 != nullptr && alonePublisherCpu != nullptr)
    {
        Added(lpSummary, "the same over the receiver alone on the publisher's cpu", "ring1_minus_alone_pubcpu_ns",
              Differences(*ring1, *alonePublisherCpu, 1));
    }
    if (alone != nullptr && alonePublisherCpu != nullptr)
    {
        Added(lpSummary, "the receiver alone: on the publisher's cpu over reader 1's", "alone_pubcpu_minus_alone_ns",
              Differences(*alonePublisherCpu, *alone, 1));
    }
    if (ring1 != nullptr && ring12 != nullptr)
    {
        // Going from 1 to 12 readers adds 11, so the difference divided by 11 is the average cost
        // of one more reader.
        Added(lpSummary, "each further reader: (12 readers - 1) / 11", "per_reader_ns", Differences(*ring12, *ring1, 11));
    }
    if (sockets12 != nullptr && alone != nullptr)
    {
        Added(lpSummary, "each further socket receiver: (12 - 1) / 11", "per_socket_receiver_ns",
              Differences(*sockets12, *alone, 11));
    }
    CRingCell* drain0 = Find(refRun, RING_DRAIN, 0);
    CRingCell* drain12 = Find(refRun, RING_DRAIN, 12);
    if (drain0 != nullptr && drain12 != nullptr)
    {
        // Time per datagram: the rate without readers over the rate with them.
        Target(lpSummary, "publisher's drain time, N = 12 / N = 0", "drain12_over_drain0",
               Pairs(drain0->m_drainRate, drain12->m_drainRate), 1.10, Decidable({drain0, drain12}));
    }
    else
    {
        std::printf("  publisher's drain at N = 12: skipped (too few processors)\n");
    }
    CRingCell* stall = Find(refRun, RING_STALL, 4);
    CRingCell* plain = Find(refRun, RING_READERS, 4);
    if (stall != nullptr && plain != nullptr)
    {
        // Compares m_othersP50 on both sides, readers 2 to 4 in each. Only the plain round's
        // preemptions decide whether the target can be judged; those of the stall round are not
        // considered.
        Target(lpSummary, "one of 4 readers stalled: the others' worst p50 / without", "stall4_over_plain4",
               Pairs(stall->m_othersP50, plain->m_othersP50), 1.10, Decidable({plain}));
    }
    else
    {
        std::printf("  one reader stalled: skipped (too few processors)\n");
    }
    for (CRingCell* lpDrain : {drain0, drain12})
    {
        if (lpDrain != nullptr)
        {
            // Drops mean that the burst did not fit the publisher's socket, and the drain rate
            // then covers only the datagrams that got through.
            std::printf("  publisher's kernel drops in the drain at N = %d: %llu\n", lpDrain->m_n,
                        static_cast<unsigned long long>(lpDrain->m_publisherDrops));
        }
    }
}

namespace
{

// Ties the three steps to one CRingRun: Prepare fills it, each Run adds a repetition, and Report
// reads the sum. State is carried in m_run and in the static variables above, so there can be only
// one such family in a process.
class CRingFamily final : public CFamily
{
public:
    const char* Name() const override { return "ring"; }
    const char* Help() const override
    {
        return "  ring        across the same veth pair: a publisher (publish_ring, socket or xdp mode)\n"
               "              and 1, 4, 8, 12 reader processes (receive_mode=ring) beside one and N\n"
               "              socket-mode receivers (one also on the publisher's processor), one reader\n"
               "              stalled, the publisher's drain with 0 and 12 readers; each process\n"
               "              pinned, an N without a processor for every one skipped with a line; root\n"
               "              only, as veth\n";
    }
    int Order() const override { return 20; }
    void Prepare(CFamilyContext& refCtx) override
    {
        RingPrepare(m_run, refCtx.m_opt.m_quick, refCtx.m_allowedCpus, refCtx.m_senderCpu, refCtx.m_opt.m_outDir);
        // The reason is shown at once and again by RingReport, so it appears both before the
        // rounds start and beside the results.
        if (!m_run.m_ready)
        {
            std::printf("ring rounds skipped: %s\n", m_run.m_skipped.c_str());
            std::fflush(stdout);
        }
    }
    void Run(CFamilyContext& refCtx, int nRep) override
    {
        RingBlock(m_run, nRep, refCtx.m_stdoutLog, refCtx.m_budgetEnd, refCtx.m_budgetHit);
    }
    void Report(CFamilyContext&, FILE* lpSummary) override { RingReport(m_run, lpSummary); }

private:
    CRingRun m_run;
};

// Has static storage because the family and the figures in its m_run must last from registration
// until the report.
CRingFamily s_family;
KEST_BENCH_FAMILY(s_family);

} // namespace


} // namespace KestBench
