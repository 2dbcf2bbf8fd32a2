// What the sender (parent) and every receiver child of kest_bench share: the
// link the datagrams travel, the datagram's markers, the clock and the
// shared-memory page the children file their samples in.
#ifndef KEST_BENCH_COMMON_H
#define KEST_BENCH_COMMON_H

#include <atomic>
#include <cstdint>
#include <time.h>

#include "KestNetGfexMdStruct.h"

namespace KestBench
{

// Where a round's datagrams travel: the group and port, and the local
// address that both the receiver's join and the sender's multicast
// interface name. Today every round runs on loopback; a veth round gets a
// link of its own (an address of v0 or v1) and nothing else changes.
struct CLink
{
    const char* m_name;
    const char* m_group;
    const char* m_local;
    uint16_t m_port;
};

const CLink kLoopback = {"loopback", "239.6.7.8", "127.0.0.1", 30101};
// The veth rounds: the receiver end xr0 of tests/support/VethLink.h, whose
// sender end lies in a namespace of its own (root only).
const CLink kVeth = {"veth", "239.6.7.9", "10.77.0.1", 30104};
const uint16_t kIdlePort = 30102;    // the empty-poll child's own sockets; nothing is ever sent there
const uint16_t kConfigPort = 30103;  // the configuration-reading starts; nothing is sent there either
const uint16_t kProfilePort = 30105; // the instruction profile of a delivered datagram (loopback, TTL 0)

const int kRecvSize = 1024;
const int kDatagramSize = 6 + static_cast<int>(sizeof(KestGfexL1MdType));

// Markers in the sequence field; measured datagrams count from 0.
const uint64_t kSeqProbe = ~0ULL - 1;
const uint64_t kSeqWarm = ~0ULL - 2;
const uint64_t kSeqEnd = ~0ULL - 3;
const uint64_t kSeqPause = ~0ULL - 4;  // queued rounds: stop polling until the sender is done

const uint64_t kMaxSeq = 100000;
const int kWarmCount = 64;

// Receive buffer asked for in the drain rounds: room for the whole burst
// (a small datagram takes well under 2 KiB of buffer on loopback).
const int kDrainRcvbuf = 64 << 20;

enum EPollKind
{
    POLL_LIB,
    POLL_LIB_BATCH,
    POLL_BARE,
    POLL_BARE_MMSG,
    POLL_BARE_CLEAR,
    POLL_BARE_CLEAR_AVX,
    POLL_EPOLL0,
    POLL_CLEAR_SSE,
    POLL_CLEAR_AVX,
    POLL_CLEAR_MEMSET,
    POLL_CLEAR_REPSTOS,
    POLL_CLOCK,
    POLL_CLOCK_REALTIME, // the clock every stamped datagram's poll_ns is read with
    POLL_TSC_ORDERED,    // lfence; rdtsc: the read the system clock itself makes of the TSC
    POLL_COUNT
};

// The kinds up to this one make a system call and are shown against the bare recv.
const int kLastSystemCallPoll = POLL_EPOLL0;

const int kPollBatches = 12;

// Written by the receiver child, read by the parent. Only lock-free atomics
// cross the process boundary; the sample arrays are read after the child
// has exited.
struct CShared
{
    std::atomic<uint32_t> m_probeSeen;
    std::atomic<uint32_t> m_endSeen;
    std::atomic<uint32_t> m_paused;  // a queued round's receiver has stopped polling
    std::atomic<uint32_t> m_go;      // the sender is done: drain
    std::atomic<uint64_t> m_received;
    std::atomic<int32_t> m_failed;
    std::atomic<int32_t> m_rcvbuf;     // receive-buffer size of the child's receiving socket, read back
    std::atomic<int64_t> m_preempted;  // involuntary context switches of the receiver during the round
    std::atomic<int64_t> m_startNs;    // configuration rounds: how long KestStart took
    std::atomic<int32_t> m_startRc;
    std::atomic<uint32_t> m_ball;      // the hand-off measure: odd with the child, even with the parent
    uint64_t m_n;
    double m_pollNs[POLL_COUNT][kPollBatches];
    double m_vethPollNs[2][kPollBatches];  // veth: KestRecv in socket mode, in xdp mode
    int64_t m_rxAt[kMaxSeq];
    int64_t m_lat[kMaxSeq];
    // Receivers with receive stamps: callback entry less the kernel's stamp,
    // both CLOCK_REALTIME; 0 where the datagram came without one.
    int64_t m_stamp[kMaxSeq];
};

extern CShared* g_shared;

inline int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t RealNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace KestBench

#endif // KEST_BENCH_COMMON_H
