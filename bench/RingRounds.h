// The ring family: one receiver publishing into a shared-memory ring
// (publish_ring) and N reader processes of it (receive_mode=ring), beside one
// and N socket-mode receivers on the group, across the veth pair of the veth
// family (tests/support/VethLink.h), in paired rounds of one repetition:
//
//   socket N    N socket-mode receivers on the group (N = 1: one alone)
//   ring N      the publisher in socket mode, N readers
//   ring xdp 8  the publisher in xdp mode, 8 readers
//   stall       as ring N, the first reader stopped (SIGSTOP) after the probe
//   drain N     a queued burst drained by the publisher, N readers polling
//
// Every process is pinned to a processor of its own (the sender on its own
// too); an N the machine has too few processors for is skipped with a line
// saying so. Each reader files the one-way latency from the sender's clock
// in the payload to its callback, and its delivered and overrun counts
// (KestGetStats). Root outside a user namespace only, as the veth family.
#ifndef KEST_BENCH_RING_ROUNDS_H
#define KEST_BENCH_RING_ROUNDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KestBench
{

enum ERingKind
{
    RING_SOCKET,  // N socket-mode receivers, no ring
    RING_READERS, // publisher in socket mode, N readers
    RING_XDP,     // publisher in xdp mode, N readers
    RING_STALL,   // as RING_READERS, reader 0 stopped for the round
    RING_DRAIN,   // publisher in socket mode drains a queued burst, N readers polling
    RING_ALONE_PUBLISHER_CPU // one socket-mode receiver, on the publisher's processor
};

struct CRingCell
{
    ERingKind m_kind = RING_SOCKET;
    int m_n = 0;
    bool m_feasible = false;
    // Per repetition, 0 where the round gave nothing: the worst reader's p50
    // and p99 (the highest of the readers'), the worst p50 of readers 1..N-1
    // (the stall round's others, and the same readers in the plain round),
    // the publisher's drain rate.
    std::vector<double> m_worstP50;
    std::vector<double> m_worstP99;
    std::vector<double> m_othersP50;
    std::vector<double> m_drainRate;
    // Per reader, summed over the repetitions.
    std::vector<uint64_t> m_delivered;
    std::vector<uint64_t> m_overruns;
    std::vector<uint64_t> m_lost;  // measured datagrams that never reached its callback
    uint64_t m_sent = 0;           // measured datagrams, over the repetitions
    uint64_t m_publisherDrops = 0; // the publisher's kernel_drops
    int64_t m_preempted = 0;       // involuntary context switches, all its processes and rounds
    int m_failed = 0;
};

struct CRingRun
{
    bool m_ready = false;
    std::string m_skipped;
    double m_rate = 10000;
    uint64_t m_latencyCount = 0;
    uint64_t m_drainCount = 0;
    uint32_t m_slots = 1024;
    std::string m_name;             // the ring's name under /dev/shm
    int m_sender = -1;              // the sender's processor
    std::vector<int> m_cpus;        // [0] the publisher, [1..] the readers
    std::vector<CRingCell> m_cells; // the plan, in the order of the tables
    std::vector<std::string> m_skipLines;
};

// Plans the rounds for the processors there are, writes the configuration
// files and finds a frame sender (the veth family's link when it built one,
// else a link of its own); sets refRun.m_skipped when it cannot run.
// refAllowed: the processors the run may use (read before the sender pinned
// itself), nSenderCpu the sender's, -1 when nothing is pinned.
void RingPrepare(CRingRun& refRun, bool bQuick, const std::vector<int>& refAllowed, int nSenderCpu,
                 const std::string& refOutDir);

// One repetition: every feasible round once, in an order that rotates with
// nRep. Stops early when the budget is over.
void RingBlock(CRingRun& refRun, int nRep, const std::string& refStdoutLog, int64_t nBudgetEnd, bool& refBudgetHit);

// The ring tables and targets on standard output, the figures into
// lpSummary; removes the ring's files.
void RingReport(CRingRun& refRun, FILE* lpSummary);

} // namespace KestBench

#endif // KEST_BENCH_RING_ROUNDS_H
