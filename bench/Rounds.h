// The sender's side of a round: the processors, the sending socket, the
// pacing, and one round = one receiver child forked, fed and stopped.
#ifndef KEST_BENCH_ROUNDS_H
#define KEST_BENCH_ROUNDS_H

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Receivers.h"

namespace KestBench
{

struct CCpus
{
    bool m_pinned = false;
    int m_sender = -1;
    int m_receiver = -1;
    int m_allowed = 0;
};

// nSender/nReceiver >= 0 are taken as given; otherwise the two most idle
// processors over a short look (never the first one), when there are three.
CCpus ChooseCpus(int nSender, int nReceiver);

// The processors this process may run on.
std::vector<int> AllowedCpus();

// What this process may do to a receive buffer, and whether it runs inside a
// user namespace (tests/netns-run makes one): there SO_RCVBUFFORCE is
// refused whoever we are, and nothing may exceed net.core.rmem_max.
struct CPrivileges
{
    bool m_userNamespace = false;
    bool m_rcvbufForce = false;  // SO_RCVBUFFORCE of kDrainRcvbuf was granted
    int m_forceErrno = 0;
    int m_granted = 0;           // what a socket got for kDrainRcvbuf, read back
    long m_rmemMax = -1;         // net.core.rmem_max, -1 when unreadable
};

CPrivileges ProbePrivileges();

struct CSender
{
    int m_fd = -1;
    struct sockaddr_in m_to;
    std::vector<int64_t> m_before;  // just before sendto
    std::vector<int64_t> m_after;   // sendto returned
    // Whole frames instead (the veth rounds): an AF_PACKET socket of the
    // sender namespace, the frame's headers (Ethernet, IPv4 with TTL 0,
    // UDP) in front of room for one datagram, and the one's-complement sum
    // of the UDP pseudo-header, header and the datagram's constant bytes, to
    // which each datagram's sequence number and send time are added.
    int m_packetFd = -1;
    struct sockaddr_ll m_ll;
    std::vector<uint8_t> m_frame;
    uint32_t m_headerSum = 0;
};

// Multicast TTL 0, looped back, out through the link's local address.
bool OpenSender(const CLink& refLink, CSender& refSender);

// Whole frames through nPacketFd on interface nIfIndex, whose headers are
// those of refFrame (a valid frame carrying one datagram of kDatagramSize).
bool OpenFrameSender(int nPacketFd, int nIfIndex, const std::vector<uint8_t>& refFrame, CSender& refSender);

// The cross-core hand-off: the median of half the round trips of a cache
// line between this process (on its processor) and a child on nCpu, in ns;
// -1 when it could not be measured.
double MeasureHandoff(int nCpu);

enum EPace
{
    PACE_PACED,   // evenly spaced at the round's rate
    PACE_BURST,   // back to back while the receiver polls
    PACE_QUEUED   // back to back while the receiver waits; it drains once the sender is done
};

struct CRoundResult
{
    bool m_ok = false;
    uint64_t m_n = 0;
    uint64_t m_received = 0;
    double m_sendRate = 0;     // achieved by the sender, per second
    double m_receiveRate = 0;  // first to last arrival, per second
    int64_t m_preempted = 0;
    int m_rcvbuf = -1;         // the receiving socket's buffer, read back (-1: unknown)
    std::vector<int64_t> m_lat;
    std::vector<int64_t> m_share;
    std::vector<int64_t> m_stamp;  // receivers with stamps: stamp to callback, where there was a stamp
};

// A receiver that did not come up or did not stop; the run's exit status is
// 1 when there is any.
extern int g_failedRounds;

CRoundResult RunRound(const CChildSpec& refChild, EPace pace, double dRate, uint64_t n, CSender& refSender);

// The empty-poll round: one child, its figures in g_shared->m_pollNs.
bool RunPollRound(const CChildSpec& refChild, const std::string& refBatchConfig, bool bQuick);

// A configuration file of the five keys for refLink (port nPort), pinning to
// nCpu, with refExtra (whole lines) added to section config.
bool WriteConfig(const std::string& refPath, const CLink& refLink, uint16_t nPort, int nCpu,
                 const std::string& refExtra);

// The child's standard output goes to refPath: the library logs every start.
void RedirectStdout(const std::string& refPath);

// Reaps child pid within nMillis (its wait status in *lpStatus when not
// null); past that it is killed and reaped, and the result is false.
bool WaitChild(pid_t pid, int nMillis, int* lpStatus = nullptr);

// For families that run their own children (the ring family): refAllowed
// but its first, the most idle over a 0.3 s look first; one datagram with
// marker nSeq; n datagrams paced at dRate (PACE_PACED) or back to back
// (otherwise), their send times in refSender as RunRound's.
std::vector<int> CpusByIdleness(const std::vector<int>& refAllowed);
void SendMarker(CSender& refSender, uint64_t nSeq);
void SendStream(CSender& refSender, EPace pace, double dRate, uint64_t n);

} // namespace KestBench

#endif // KEST_BENCH_ROUNDS_H
