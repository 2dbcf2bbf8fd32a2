// The receivers kest_bench compares, and what each runs inside its child
// process: the library through its public interface, and the loops a
// program could write with the kernel socket alone.
#ifndef KEST_BENCH_RECEIVERS_H
#define KEST_BENCH_RECEIVERS_H

#include <string>

#include "BenchCommon.h"

namespace KestBench
{

enum EReceiver
{
    RX_LIB_POLL,   // KestStart, then the host spins on KestRecv
    RX_LIB_LOOP,   // KestRecvStart runs the loop
    RX_BUSY,       // busy recv on a non-blocking socket: the limit
    RX_BLOCK,      // blocking recv
    RX_EPOLL,      // epoll_wait(-1), then recv until EAGAIN
    RX_LIB_BATCH,  // as RX_LIB_POLL, with recv_batch=32 in the configuration
    RX_MMSG,       // busy recvmmsg of 32 on a non-blocking socket
    RX_LIB_XDP,    // as RX_LIB_POLL with receive_mode=xdp: veth rounds only, root outside a user namespace
    RX_LIB_STAMP,        // as RX_LIB_POLL with rx_timestamp=sw; files the stamp to callback time
    RX_LIB_BATCH_STAMP,  // as RX_LIB_BATCH with rx_timestamp=sw
    RX_RECVMSG_STAMP,    // busy recvmsg with SO_TIMESTAMPING: the stamp to its return, the limit
    RX_LIB_XDP_STAMP,    // as RX_LIB_XDP with rx_timestamp=sw: the XDP program's stamp; veth rounds only
    RX_MMSG_STAMP,       // busy recvmmsg of 32 with SO_TIMESTAMPING, each stamp parsed: the drain's limit
    RX_COUNT
};

struct CReceiverKind
{
    const char* m_name;   // table rows and the plot's legend
    const char* m_key;    // samples.csv and summary.csv
    const char* m_colour; // the plot
    bool m_library;       // started through the shared object on a configuration file
    const char* m_keys;   // lines added to section config for this kind (library kinds only)
};

extern const CReceiverKind kReceivers[RX_COUNT];

// What a child needs to know about its round.
struct CChildSpec
{
    EReceiver m_rx = RX_BUSY;
    const CLink* m_link = &kLoopback;
    int m_cpu = -1;          // the hand-written loops pin themselves; the library pins through cpucore
    int m_rcvbuf = 0;        // hand-written loops: receive buffer to ask for (0: the kernel's default)
    std::string m_config;    // library kinds: the configuration file
    std::string m_stdoutLog; // where the child's standard output goes (the library logs every start)
};

// Runs one receiver until the end marker (or SIGTERM for RX_LIB_LOOP);
// returns the child's exit status (0, or 2 when it could not start).
int RunReceiver(const CChildSpec& refSpec);

// The empty-poll batches of one round, written into g_shared->m_pollNs.
// lpConfig and lpBatchConfig start the library on kIdlePort.
int RunPollCost(const CChildSpec& refSpec, const char* lpBatchConfig, bool bQuick);

// The veth empty-poll batches: KestRecv of a receiver started on
// lpSocketConfig and of one started on lpXdpConfig, alternately, into
// g_shared->m_vethPollNs.
int RunVethPollCost(const char* lpSocketConfig, const char* lpXdpConfig, bool bQuick);

// The hand-off measure's child: pinned to nCpu, hands the ball back nCount
// times.
int RunHandoffChild(int nCpu, int nCount);

// One KestStart on lpConfig, timed, for the configuration-reading rounds.
int RunTimedStart(const CChildSpec& refSpec);

// The hand-written receivers' socket, set up as the library's is: reuse,
// (non-)blocking, only this group, bound to the group, joined on the link's
// local address. nRcvbuf > 0 asks for that receive buffer before the bind,
// SO_RCVBUFFORCE first, SO_RCVBUF when that is refused.
int OpenReceiver(const CLink& refLink, uint16_t nPort, bool bNonBlocking, int nRcvbuf);

bool PinTo(int nCpu);

} // namespace KestBench

#endif // KEST_BENCH_RECEIVERS_H
