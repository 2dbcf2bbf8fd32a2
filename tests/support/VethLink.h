// The link of the tests that need real capabilities (the xdp receive mode):
// a veth pair between the test's own network namespace and a second one that
// a sender thread of the test creates for itself.
//
//   this namespace:   xr0 10.77.0.1/24, 224.0.0.0/4 routed to it
//   sender namespace: xs0 10.77.0.2/24
//
// The test process must run as real root (not inside a user namespace) in a
// fresh network namespace that holds only loopback (tests/root-run --bare
// makes one), or loopback and the v0/v1 pair of tests/netns-run's layout
// (tests/root-run): Create refuses anywhere else. Both namespaces
// and the pair vanish with the process. The sender writes whole Ethernet
// frames through AF_PACKET, so checksums are what the test made them, and
// its multicast frames carry TTL 0: nothing can be forwarded anywhere.
#ifndef KEST_VETH_LINK_H
#define KEST_VETH_LINK_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace KestTest
{

// Empty when this process may run the capability tests; otherwise why not
// (not root, inside a user namespace, CAP_NET_ADMIN / CAP_NET_RAW / CAP_BPF
// missing), for the skip message.
std::string WhyNoRealCapabilities();

// One IPv4 UDP datagram as a whole Ethernet frame; the defaults make a valid
// frame with full checksums. The flags break it in one way each.
struct CUdpFrame
{
    uint8_t m_dstMac[6];
    uint8_t m_srcMac[6];
    std::string m_srcIp = "10.77.0.2";
    std::string m_dstIp;
    uint16_t m_srcPort = 40000;
    uint16_t m_dstPort = 0;
    CBytes m_payload;
    uint8_t m_ttl = 0;
    uint8_t m_ipOptionWords = 0;        // 4-byte words of IPv4 options (NOPs)
    CBytes m_ipOptions;                 // when not empty, the options instead (a multiple of 4 bytes)
    uint16_t m_fragment = 0;            // the flags-and-offset field, host order
    bool m_udpChecksum = true;          // false: leave it 0 (no checksum)
    bool m_badUdpChecksum = false;
    bool m_badIpChecksum = false;
    int32_t m_udpChecksumField = -1;    // 0 to 0xFFFF: written as the UDP checksum, whatever the sum
    int32_t m_udpLengthDelta = 0;       // added to the true UDP length
    int32_t m_ipLengthDelta = 0;        // added to the true IPv4 total length
    std::size_t m_padding = 0;          // bytes of 0xEE after the IPv4 packet
    std::size_t m_cut = 0;              // bytes removed from the end of the frame
};

CBytes BuildFrame(const CUdpFrame& refFrame);

// The two fragments of a UDP datagram too long for one frame (first: the
// UDP header and nSplit payload bytes with more-fragments set; second: the
// rest at its offset). nSplit must be a multiple of 8 less 8.
std::vector<CBytes> BuildFragments(const CUdpFrame& refFrame, std::size_t nSplit);

class CVethLink
{
public:
    static constexpr const char* kReceiverIf = "xr0";
    static constexpr const char* kSenderIf = "xs0";
    static constexpr const char* kReceiverAddr = "10.77.0.1";
    static constexpr const char* kSenderAddr = "10.77.0.2";

    CVethLink();
    // Stops the sender thread: its namespace, xs0 and xr0 go with it.
    ~CVethLink();

    // Builds the pair with nQueues receive and transmit queues a side, and
    // with bRouteMulticast routes 224.0.0.0/4 to xr0 (a namespace that
    // routes it to lo already, as tests/netns-run's, keeps that). false with
    // Error() set on any failure.
    bool Create(int nQueues = 1, bool bRouteMulticast = true);
    const std::string& Error() const { return m_error; }

    // Sets the MTU of both ends (the sender's too, so that it can write
    // frames of that size); false with Error() set when either fails.
    bool SetMtu(int nMtu);

    // A frame addressed to the receiver end: to the group's multicast MAC
    // for a multicast destination, to xr0's MAC otherwise.
    CUdpFrame Frame(const char* lpDstIp, uint16_t nDstPort, const CBytes& refPayload) const;

    // Writes whole frames onto xs0 from the sender namespace.
    bool Send(const CBytes& refFrame);
    bool Send(const std::vector<CBytes>& refFrames);
    // The same onto xs0's transmit queue nQueue, which veth makes xr0's
    // receive queue: the frames bypass the queueing discipline, where the
    // kernel picks the queue from the sending processor, so the sender
    // thread runs on a processor that picks nQueue while it writes them.
    bool SendOnQueue(const std::vector<CBytes>& refFrames, int nQueue);

    // One ICMP echo from the sender namespace to xr0's address, the reply
    // awaited for at most two seconds: whether it came.
    bool Ping();

    // The frames the sender end dropped so far for want of room on the
    // receiver end (its transmit drops in its namespace's /proc/net/dev):
    // frames that never reached the receiver end's XDP program nor its
    // kernel. false when they cannot be read.
    bool SenderDrops(uint64_t& refDrops);
    // The receiver end's receive drops (in this namespace), which count the
    // frames its XDP program failed to redirect too; for failure messages.
    static bool ReceiverDrops(uint64_t& refDrops);

    // Whether an XDP program is attached to xr0 (as `ip link` shows it).
    static bool XdpAttached();

    // The sender namespace as a file (/proc/PID/task/TID/ns/net), for a
    // program started there: nsenter --net=FILE PROGRAM.
    std::string SenderNamespace() const;

    // The sender end's AF_PACKET socket (made in the sender namespace, so
    // any thread may write frames with it) and its interface index there.
    int PacketFd() const { return m_packetFd; }
    int SenderIfIndex() const { return m_senderIfIndex; }

private:
    CVethLink(const CVethLink&) = delete;
    CVethLink& operator=(const CVethLink&) = delete;

    // Runs refTask on the sender thread, inside the sender namespace.
    bool _InSender(const std::function<bool()>& refTask);
    void _SenderLoop();

    std::string m_error;
    uint8_t m_receiverMac[6];
    int m_senderIfIndex;
    int m_packetFd;
    int m_queues;

    std::thread m_sender;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::function<bool()> m_task;
    bool m_hasTask;
    bool m_taskResult;
    bool m_taskDone;
    bool m_stop;
    bool m_senderReady;
    bool m_senderOk;
    long m_senderTid;
};

} // namespace KestTest

#endif // KEST_VETH_LINK_H
