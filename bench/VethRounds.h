// The veth family: the library in socket mode and in xdp mode and the busy
// loop (and, with rx_timestamp=sw, the library in socket, burst and xdp mode
// beside a hand-written recvmsg loop reading SO_TIMESTAMPING), across a veth
// pair whose sender end lies in a second namespace
// (tests/support/VethLink.h), in paired rounds: paced latency, a queued
// burst drained (with a recvmmsg loop of 32 beside them) and the empty
// poll, with the cross-core hand-off time measured before each repetition.
// It needs root outside a user namespace (an XDP program, an AF_XDP
// socket); anywhere else it is skipped with a line saying why, never
// counted as failed rounds.
#ifndef KEST_BENCH_VETH_ROUNDS_H
#define KEST_BENCH_VETH_ROUNDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Rounds.h"

namespace KestBench
{

struct CVethCell
{
    std::vector<double> m_p50;  // per repetition, 0 where the round gave no sample
    std::vector<double> m_p99;
    std::vector<int64_t> m_lat;  // pooled
    std::vector<int64_t> m_share;  // pooled: arrival after sendto returned (the receiver's part)
    uint64_t m_sent = 0;
    uint64_t m_lost = 0;
    std::vector<double> m_drainRate;  // per repetition, 0 where the round failed
    uint64_t m_drainSent = 0;
    uint64_t m_drainLost = 0;
    int m_drainRcvbuf = -1;  // the draining socket's receive buffer, read back
    // Receivers with stamps: stamp to callback, pooled, and its p50 per repetition.
    std::vector<int64_t> m_stamp;
    std::vector<double> m_stampP50;
};

struct CVethRun
{
    bool m_ready = false;
    std::string m_skipped;  // why the family did not run, when it did not
    double m_rate = 10000;
    uint64_t m_latencyCount = 0;
    uint64_t m_drainCount = 0;
    std::vector<EReceiver> m_latencyRx;
    std::vector<EReceiver> m_drainRx;
    CVethCell m_cells[RX_COUNT];
    std::vector<double> m_handoff;    // ns, per repetition (-1: not measured)
    std::vector<double> m_pollNs[2];  // socket mode, xdp mode: every batch of every repetition
};

// Builds the link, the frame sender and the configuration files, when this
// process may; otherwise sets refRun.m_skipped. A link that root cannot build
// counts as a failed round.
void VethPrepare(CVethRun& refRun, bool bQuick, int nReceiverCpu, const std::string& refOutDir);

// One repetition: hand-off, latency, drain and empty poll, receivers in an
// order that rotates with nRep. Stops early when the budget is over.
void VethBlock(CVethRun& refRun, int nRep, int nReceiverCpu, const std::string& refStdoutLog, int64_t nBudgetEnd,
               bool& refBudgetHit);

// The frame sender of the link VethPrepare built, null when it built none:
// the ring family sends across the same pair (there is room for one).
// The veth tables and targets on standard output, the figures into
// lpSummary (the rows of summary.csv).
void VethReport(CVethRun& refRun, FILE* lpSummary);

} // namespace KestBench

#endif // KEST_BENCH_VETH_ROUNDS_H
