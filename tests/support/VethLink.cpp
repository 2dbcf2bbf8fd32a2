/*
 * Builds IPv4/UDP Ethernet frames byte by byte, including deliberately malformed ones, and sends
 * them over a veth pair whose sender end lives in a network namespace held by one dedicated
 * thread. Create starts that thread, makes the pair, moves one end across and configures both; the
 * calls that send, ping or read the sender's counters rely on it having succeeded. Work for the
 * sender side is passed as a closure through _InSender to _SenderLoop, which runs it there and
 * hands back a bool. A single task slot, guarded by one mutex and one condition variable, carries
 * this exchange, so callers take turns.
 */
#include "VethLink.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace KestTest
{

namespace
{

// Turns a running sum into the Internet checksum: carries are added back into the low 16 bits,
// then the result is inverted.
uint16_t Fold(uint32_t nSum)
{
    // One pass can carry again, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002, and the
    // result is 0xFFFD.
    while ((nSum >> 16) != 0)
    {
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    }
    return static_cast<uint16_t>(~nSum & 0xFFFF);
}

// Adds the bytes to nSum as big-endian 16-bit words without folding, so calls can be chained over
// several pieces. Every piece but the last must have an even length, or the following bytes would
// land in the wrong half of their words.
uint32_t SumBe16(const uint8_t* lpBytes, std::size_t nLength, uint32_t nSum)
{
    for (std::size_t i = 0; i + 1 < nLength; i += 2)
    {
        nSum += static_cast<uint32_t>((lpBytes[i] << 8) | lpBytes[i + 1]);
    }
    // An odd last byte counts as the high half of a word padded with zero: a trailing 0xAB adds
    // 0xAB00.
    if ((nLength & 1) != 0)
    {
        nSum += static_cast<uint32_t>(lpBytes[nLength - 1] << 8);
    }
    return nSum;
}

// Stores the low 16 bits of nValue in network order; higher bits are dropped, so a length pushed
// below zero by a delta wraps.
void PutBe16(uint8_t* lpBytes, uint32_t nValue)
{
    lpBytes[0] = static_cast<uint8_t>(nValue >> 8);
    lpBytes[1] = static_cast<uint8_t>(nValue);
}

// A shell command; whether it exited 0.
bool Run(const std::string& refCommand, std::string& refError)
{
    // The shell is forked from the calling thread and so works in that thread's network namespace;
    // the same command acts on a different end of the link depending on who calls. Output is
    // discarded, which leaves the command text as the whole error.
    const int rc = std::system((refCommand + " >/dev/null 2>&1").c_str());
    if (rc != 0)
    {
        refError = "failed: " + refCommand;
        return false;
    }
    return true;
}

// The IPv4 header (with nOptionWords words of NOP options) of a packet of
// nPayload bytes after it, checksum filled in.
CBytes IpHeader(const CUdpFrame& refFrame, std::size_t nPayload, uint16_t nFragment)
{
    // Explicit option bytes take precedence over the count of NOP words. Their size must be a
    // multiple of 4 and at most 40, because the header length is stored as a 4-bit count of words:
    // two option words give 28 bytes and a first byte of 0x47.
    const std::size_t headerLength =
        20 + (refFrame.m_ipOptions.empty() ? 4 * static_cast<std::size_t>(refFrame.m_ipOptionWords)
                                           : refFrame.m_ipOptions.size());
    CBytes ip(headerLength, 0);
    ip[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    // The delta falsifies the length field alone, not the bytes built: a 20-byte header before 108
    // bytes with a delta of -4 claims 124. The checksum is computed afterwards, so it matches the
    // false length.
    PutBe16(&ip[2], static_cast<uint32_t>(static_cast<int32_t>(headerLength + nPayload) + refFrame.m_ipLengthDelta));
    PutBe16(&ip[4], 0x1234);
    PutBe16(&ip[6], nFragment);
    ip[8] = refFrame.m_ttl;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, refFrame.m_srcIp.c_str(), &ip[12]);
    inet_pton(AF_INET, refFrame.m_dstIp.c_str(), &ip[16]);
    for (std::size_t i = 20; i < headerLength; ++i)
    {
        ip[i] = 0x01; // NOP
    }
    std::copy(refFrame.m_ipOptions.begin(), refFrame.m_ipOptions.end(), ip.begin() + 20);
    // Bytes 10 and 11 are still zero here, as the checksum's definition requires; the sum is
    // stored once it is complete.
    uint16_t sum = Fold(SumBe16(ip.data(), ip.size(), 0));
    if (refFrame.m_badIpChecksum)
    {
        sum ^= 0x0101;
    }
    PutBe16(&ip[10], sum);
    return ip;
}

// The UDP header and payload, checksum as the frame asks.
CBytes UdpDatagram(const CUdpFrame& refFrame)
{
    CBytes udp(8 + refFrame.m_payload.size(), 0);
    PutBe16(&udp[0], refFrame.m_srcPort);
    PutBe16(&udp[2], refFrame.m_dstPort);
    const uint32_t trueLength = static_cast<uint32_t>(udp.size());
    // As in the IP header, the delta changes what the field claims while the datagram keeps its
    // real size.
    PutBe16(&udp[4], static_cast<uint32_t>(static_cast<int32_t>(trueLength) + refFrame.m_udpLengthDelta));
    std::copy(refFrame.m_payload.begin(), refFrame.m_payload.end(), udp.begin() + 8);
    if (refFrame.m_udpChecksum)
    {
        // The UDP checksum also covers a pseudo header of addresses, protocol and length, which is
        // summed first and never sent. It takes the true length, even when the header's own field
        // carries a delta.
        uint8_t pseudo[12];
        inet_pton(AF_INET, refFrame.m_srcIp.c_str(), &pseudo[0]);
        inet_pton(AF_INET, refFrame.m_dstIp.c_str(), &pseudo[4]);
        pseudo[8] = 0;
        pseudo[9] = IPPROTO_UDP;
        PutBe16(&pseudo[10], trueLength);
        uint16_t sum = Fold(SumBe16(udp.data(), udp.size(), SumBe16(pseudo, sizeof(pseudo), 0)));
        // In UDP over IPv4 a zero field means that no checksum was computed, so a computed zero is
        // sent as its equivalent 0xFFFF.
        if (sum == 0)
        {
            sum = 0xFFFF;
        }
        if (refFrame.m_badUdpChecksum)
        {
            sum ^= 0x0101;
        }
        PutBe16(&udp[6], sum);
    }
    // A non-negative value is written last and replaces whatever was computed above; a negative
    // one leaves the field as it is, which is zero when no checksum was asked for.
    if (refFrame.m_udpChecksumField >= 0)
    {
        PutBe16(&udp[6], static_cast<uint32_t>(refFrame.m_udpChecksumField));
    }
    return udp;
}

CBytes Ethernet(const CUdpFrame& refFrame)
{
    CBytes eth(14);
    std::memcpy(&eth[0], refFrame.m_dstMac, 6);
    std::memcpy(&eth[6], refFrame.m_srcMac, 6);
    // EtherType 0x0800, IPv4.
    eth[12] = 0x08;
    eth[13] = 0x00;
    return eth;
}

} // namespace

// Returns an empty string when the process has the capabilities, otherwise the reason it lacks
// them, ready for a skip message.
std::string WhyNoRealCapabilities()
{
    if (geteuid() != 0)
    {
        return "needs root (CAP_NET_ADMIN, CAP_NET_RAW and CAP_BPF for an XDP program and an AF_XDP socket)";
    }
    std::ifstream uidMap("/proc/self/uid_map");
    std::string first;
    std::string second;
    std::string count;
    uidMap >> first >> second >> count;
    // The initial user namespace maps the whole ID range onto itself, "0 0 4294967295". Another
    // mapping means that root here is root of a nested namespace, whose capabilities do not reach
    // real devices.
    if (first != "0" || second != "0" || count != "4294967295")
    {
        return "runs inside a user namespace, whose root has no CAP_BPF or CAP_NET_ADMIN over real devices";
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("CapEff:", 0) == 0)
        {
            // The mask is hexadecimal and follows the 7 characters of "CapEff:"; strtoull skips
            // the white space between. Bit 39 lies beyond 32 bits, hence the 64-bit shift below.
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            const int needed[] = {12 /* NET_ADMIN */, 13 /* NET_RAW */, 39 /* BPF */};
            for (int cap : needed)
            {
                if ((caps & (1ULL << cap)) == 0)
                {
                    return "lacks CAP_NET_ADMIN, CAP_NET_RAW or CAP_BPF";
                }
            }
            return std::string();
        }
    }
    return "cannot read its capabilities";
}

// Joins Ethernet header, IP header and UDP datagram. Padding goes after the length the IP header
// declares, and the cut is then taken from the very end, so it eats padding first. The headers are
// not adjusted for either: a 52-byte frame cut by 4 still claims its full length.
CBytes BuildFrame(const CUdpFrame& refFrame)
{
    const CBytes udp = UdpDatagram(refFrame);
    CBytes frame = Ethernet(refFrame);
    const CBytes ip = IpHeader(refFrame, udp.size(), refFrame.m_fragment);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), udp.begin(), udp.end());
    frame.insert(frame.end(), refFrame.m_padding, 0xEE);
    frame.resize(frame.size() - std::min(refFrame.m_cut, frame.size()));
    return frame;
}

// Splits one datagram into two IP fragments, the first carrying the UDP header and nSplit payload
// bytes. 8 + nSplit must be a multiple of 8, the unit of fragment offsets, and must not exceed the
// datagram. With nSplit 16 the first fragment holds 24 bytes and the second has offset 3. The UDP
// checksum spans the whole datagram, and both headers carry the same identification, which ties
// them together for reassembly. The frame's own fragment field, padding and cut are not used here.
std::vector<CBytes> BuildFragments(const CUdpFrame& refFrame, std::size_t nSplit)
{
    const CBytes udp = UdpDatagram(refFrame);
    const std::size_t first = 8 + nSplit;
    std::vector<CBytes> frames;
    CBytes one = Ethernet(refFrame);
    const CBytes ip1 = IpHeader(refFrame, first, 0x2000); // more fragments
    one.insert(one.end(), ip1.begin(), ip1.end());
    one.insert(one.end(), udp.begin(), udp.begin() + static_cast<long>(first));
    frames.push_back(one);
    CBytes two = Ethernet(refFrame);
    const CBytes ip2 = IpHeader(refFrame, udp.size() - first, static_cast<uint16_t>(first / 8));
    two.insert(two.end(), ip2.begin(), ip2.end());
    two.insert(two.end(), udp.begin() + static_cast<long>(first), udp.end());
    frames.push_back(two);
    return frames;
}

CVethLink::CVethLink()
    : m_receiverMac(), m_senderIfIndex(0), m_packetFd(-1), m_queues(1), m_hasTask(false), m_taskResult(false),
      m_taskDone(false), m_stop(false), m_senderReady(false), m_senderOk(false), m_senderTid(0)
{
}

// The flag is set under the mutex so that the loop cannot miss it between testing its condition
// and going to sleep. Joining lets the thread close its packet socket before the members go away.
CVethLink::~CVethLink()
{
    if (m_sender.joinable())
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_sender.join();
    }
}

// Runs on the sender thread from Create until destruction. It reports its thread ID and whether it
// got a namespace, then serves tasks one at a time. After a failed unshare it still waits for the
// stop flag, so the destructor ends it the same way.
void CVethLink::_SenderLoop()
{
    // A namespace of this thread's own: the rest of the process stays in the
    // receiver's.
    const bool ok = ::unshare(CLONE_NEWNET) == 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_senderTid = static_cast<long>(::syscall(SYS_gettid));
        m_senderOk = ok;
        m_senderReady = true;
    }
    m_cond.notify_all();
    while (true)
    {
        std::function<bool()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_stop || m_hasTask; });
            if (m_stop)
            {
                break;
            }
            // The task is copied out and run without the lock, and clearing m_hasTask keeps it
            // from running twice.
            task = m_task;
            m_hasTask = false;
        }
        const bool result = task();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_taskResult = result;
            m_taskDone = true;
        }
        m_cond.notify_all();
    }
    if (m_packetFd >= 0)
    {
        ::close(m_packetFd);
        m_packetFd = -1;
    }
}

// Runs refTask on the sender thread and blocks until its result is there, so a task may capture
// the caller's locals by reference. The thread must be running, or the wait never ends; a task
// must not call this itself, since it would wait for its own thread.
bool CVethLink::_InSender(const std::function<bool()>& refTask)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_task = refTask;
    m_hasTask = true;
    // Cleared under the same lock that publishes the task, so the result of an earlier task cannot
    // satisfy the wait below.
    m_taskDone = false;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_taskDone; });
    return m_taskResult;
}

// Builds the link once per object, and returns false with m_error set at the first step that
// fails. The receiver end stays in the caller's namespace; the sender end is configured through
// the sender thread.
bool CVethLink::Create(int nQueues, bool bRouteMulticast)
{
    if (!InPrivateNamespace())
    {
        m_error = "this network namespace holds interfaces besides lo, v0 and v1 (or they cannot be listed): the "
                  "link is built only in a private one";
        return false;
    }
    m_sender = std::thread(&CVethLink::_SenderLoop, this);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The thread ID is needed below to name the namespace, and it is valid only after the
        // thread has reported.
        m_cond.wait(lock, [this] { return m_senderReady; });
        if (!m_senderOk)
        {
            m_error = "unshare(CLONE_NEWNET) in the sender thread failed";
            return false;
        }
    }
    m_queues = nQueues;
    const std::string queues = " numtxqueues " + std::to_string(nQueues) + " numrxqueues " + std::to_string(nQueues);
    // The chain stops at the first failing command, which m_error then names. Order matters: the
    // pair must exist before one end can move, and the multicast route needs its device up. The
    // thread's own ID is given for the move, as the process ID would stand for the receiver's
    // namespace.
    if (!Run("ip link set lo up", m_error) ||
        !Run(std::string("ip link add ") + kReceiverIf + queues + " type veth peer name " + kSenderIf + queues,
             m_error) ||
        !Run(std::string("ip link set ") + kSenderIf + " netns " + std::to_string(m_senderTid), m_error) ||
        !Run(std::string("ip addr add ") + kReceiverAddr + "/24 dev " + kReceiverIf, m_error) ||
        !Run(std::string("ip link set ") + kReceiverIf + " multicast on up", m_error) ||
        (bRouteMulticast && !Run(std::string("ip route add 224.0.0.0/4 dev ") + kReceiverIf, m_error)))
    {
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, kReceiverIf, IFNAMSIZ - 1);
    const bool macOk = fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    if (fd >= 0)
    {
        ::close(fd);
    }
    if (!macOk)
    {
        m_error = "SIOCGIFHWADDR on the receiver end failed";
        return false;
    }
    // Frame addresses unicast frames to this MAC, so it has to be read before any are built.
    std::memcpy(m_receiverMac, request.ifr_hwaddr.sa_data, 6);

    std::string senderError;
    const bool senderUp = _InSender([this, &senderError] {
        // Forked from this thread, the commands run in the sender namespace.
        if (!Run("ip link set lo up", senderError) ||
            !Run(std::string("ip addr add ") + kSenderAddr + "/24 dev " + kSenderIf, senderError) ||
            !Run(std::string("ip link set ") + kSenderIf + " up", senderError))
        {
            return false;
        }
        m_senderIfIndex = static_cast<int>(::if_nametoindex(kSenderIf));
        // Protocol 0 makes this a socket for sending: no incoming packets are queued on it. It
        // belongs to the namespace it was opened in, hence its creation inside the task.
        m_packetFd = ::socket(AF_PACKET, SOCK_RAW, 0);
        if (m_senderIfIndex == 0 || m_packetFd < 0)
        {
            senderError = "no AF_PACKET socket on the sender end";
            return false;
        }
        return true;
    });
    if (!senderUp)
    {
        m_error = senderError;
        return false;
    }
    return true;
}

// Sets each end from its own namespace, the receiver's first; false may therefore mean that the
// receiver end alone has changed.
bool CVethLink::SetMtu(int nMtu)
{
    const std::string mtu = " mtu " + std::to_string(nMtu);
    if (!Run(std::string("ip link set ") + kReceiverIf + mtu, m_error))
    {
        return false;
    }
    std::string senderError;
    if (!_InSender([&mtu, &senderError] { return Run(std::string("ip link set ") + kSenderIf + mtu, senderError); }))
    {
        m_error = senderError;
        return false;
    }
    return true;
}

// Fills in addresses and payload and leaves the other fields at their defaults, for the caller to
// alter before BuildFrame. Needs a link already created when lpDstIp is unicast.
CUdpFrame CVethLink::Frame(const char* lpDstIp, uint16_t nDstPort, const CBytes& refPayload) const
{
    CUdpFrame frame;
    frame.m_dstIp = lpDstIp;
    frame.m_dstPort = nDstPort;
    frame.m_payload = refPayload;
    struct in_addr dst;
    inet_pton(AF_INET, lpDstIp, &dst);
    const uint32_t host = ntohl(dst.s_addr);
    if (IN_MULTICAST(host))
    {
        const uint8_t mac[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>((host >> 16) & 0x7F),
                                static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
        std::memcpy(frame.m_dstMac, mac, 6);
    }
    else
    {
        std::memcpy(frame.m_dstMac, m_receiverMac, 6);
    }
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x77, 0x02};
    std::memcpy(frame.m_srcMac, src, 6);
    return frame;
}

bool CVethLink::Send(const CBytes& refFrame)
{
    return Send(std::vector<CBytes>{refFrame});
}

// Sends the frames in order and stops at the first that is not sent whole; those before it are
// already out. Each frame needs at least 6 bytes, since its destination MAC is copied from its
// start.
bool CVethLink::Send(const std::vector<CBytes>& refFrames)
{
    return _InSender([this, &refFrames] {
        for (const CBytes& frame : refFrames)
        {
            struct sockaddr_ll to;
            std::memset(&to, 0, sizeof(to));
            to.sll_family = AF_PACKET;
            to.sll_ifindex = m_senderIfIndex;
            to.sll_halen = 6;
            std::memcpy(to.sll_addr, frame.data(), 6);
            if (::sendto(m_packetFd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                         sizeof(to)) != static_cast<ssize_t>(frame.size()))
            {
                return false;
            }
        }
        return true;
    });
}

// Sends like Send, but pins the sender thread to a processor that maps to nQueue. False as well
// when the queue is out of range or no permitted processor maps to it.
bool CVethLink::SendOnQueue(const std::vector<CBytes>& refFrames, int nQueue)
{
    return _InSender([this, &refFrames, nQueue] {
        cpu_set_t before;
        if (nQueue < 0 || nQueue >= m_queues || ::sched_getaffinity(0, sizeof(before), &before) != 0)
        {
            return false;
        }
        // Without the queueing discipline, the transmit queue is the
        // sending processor's number modulo the queues.
        int cpu = -1;
        // Takes the lowest permitted processor that fits: with 4 queues, queue 1 and processors 4
        // to 7 allowed, that is 5.
        for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i)
        {
            if (CPU_ISSET(i, &before) && i % m_queues == nQueue)
            {
                cpu = i;
            }
        }
        // A socket of its own, so the bypass option set below does not stay on the shared
        // m_packetFd.
        const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
        if (cpu < 0 || fd < 0)
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
            return false;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const int bypass = 1;
        bool ok = ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof(bypass)) == 0 &&
                  ::sched_setaffinity(0, sizeof(one), &one) == 0;
        for (std::size_t i = 0; ok && i < refFrames.size(); ++i)
        {
            const CBytes& refFrame = refFrames[i];
            struct sockaddr_ll to;
            std::memset(&to, 0, sizeof(to));
            to.sll_family = AF_PACKET;
            to.sll_ifindex = m_senderIfIndex;
            to.sll_halen = 6;
            std::memcpy(to.sll_addr, refFrame.data(), 6);
            ok = ::sendto(fd, refFrame.data(), refFrame.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                          sizeof(to)) == static_cast<ssize_t>(refFrame.size());
        }
        ::close(fd);
        // The old affinity is restored first, whatever ok says, because later tasks run on this
        // same thread; with the operands swapped, a failed send would leave it pinned.
        return ::sched_setaffinity(0, sizeof(before), &before) == 0 && ok;
    });
}

// Sends one ICMP echo request from the sender end to the receiver's address and waits for the
// matching reply, which shows that the link carries packets both ways.
bool CVethLink::Ping()
{
    return _InSender([] {
        int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (fd < 0)
        {
            return false;
        }
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        inet_pton(AF_INET, kReceiverAddr, &to.sin_addr);
        uint8_t echo[16] = {ICMP_ECHO, 0, 0, 0, 0x4B, 0x45, 0x00, 0x01, 'k', 'e', 's', 't', 'p', 'i', 'n', 'g'};
        // The checksum is taken while its two bytes are still zero. Bytes 4 and 5 hold the
        // identifier that the reply must repeat.
        PutBe16(&echo[2], Fold(SumBe16(echo, sizeof(echo), 0)));
        bool replied = false;
        if (::sendto(fd, echo, sizeof(echo), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) ==
            static_cast<ssize_t>(sizeof(echo)))
        {
            // Bounded: at most 20 packets or two seconds of silence.
            for (int i = 0; i < 20 && !replied; ++i)
            {
                struct pollfd pfd = {fd, POLLIN, 0};
                if (::poll(&pfd, 1, 2000) != 1)
                {
                    break;
                }
                uint8_t reply[256];
                const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
                if (n >= 20)
                {
                    // A raw ICMP socket delivers the IP header too, and other ICMP packets as
                    // well. The low nibble gives the header's length in words, so 0x45 means 20
                    // bytes and a reply needs at least 36. That length is tested first, so the
                    // bytes compared after it were really received.
                    const std::size_t ipHeader = (reply[0] & 0x0F) * 4u;
                    replied = static_cast<std::size_t>(n) >= ipHeader + sizeof(echo) &&
                              reply[ipHeader] == ICMP_ECHOREPLY && reply[ipHeader + 4] == 0x4B &&
                              reply[ipHeader + 5] == 0x45;
                }
            }
        }
        ::close(fd);
        return replied;
    });
}

namespace
{

// Field nField (0: receive bytes; 3: receive drops; 11: transmit drops) of
// the interface's line in the calling thread's namespace's /proc/net/dev.
bool NetDevField(const char* lpIf, int nField, uint64_t& refValue)
{
    // /proc/net would show the namespace of the process's main thread; thread-self shows the
    // caller's, which differs on the sender thread.
    std::ifstream in("/proc/thread-self/net/dev");
    // The colon makes the name match in full, so "v1:" does not pick a line for "v10". Counters
    // may follow it without a space, so parsing starts right behind it.
    const std::string prefix = std::string(lpIf) + ":";
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0)
        {
            continue;
        }
        std::istringstream fields(line.substr(start + prefix.size()));
        uint64_t value = 0;
        for (int i = 0; i <= nField; ++i)
        {
            if (!(fields >> value))
            {
                return false;
            }
        }
        // Written only on success; a missing interface or a short line leaves the caller's value
        // untouched.
        refValue = value;
        return true;
    }
    return false;
}

} // namespace

// The path goes through the thread's ID, as the process's own entry leads to the receiver's
// namespace. It is good for as long as the sender thread lives.
std::string CVethLink::SenderNamespace() const
{
    return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(m_senderTid) + "/ns/net";
}

bool CVethLink::SenderDrops(uint64_t& refDrops)
{
    return _InSender([&refDrops] { return NetDevField(kSenderIf, 11, refDrops); });
}

// Reads directly, without _InSender, so the calling thread must be in the receiver's namespace.
bool CVethLink::ReceiverDrops(uint64_t& refDrops)
{
    return NetDevField(kReceiverIf, 3, refDrops);
}

// Searches the whole output of the ip tool, error text included, for "xdp". A failed command
// counts as attached too, so false means the device was listed and showed no program.
bool CVethLink::XdpAttached()
{
    FILE* lpPipe = ::popen((std::string("ip link show dev ") + kReceiverIf + " 2>&1").c_str(), "r");
    if (lpPipe == nullptr)
    {
        return true; // unknown counts as attached: the check fails loudly
    }
    std::string out;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), lpPipe)) > 0)
    {
        out.append(chunk, n);
    }
    const int rc = ::pclose(lpPipe);
    // "xdp", "xdpgeneric" or "prog/xdp" appear on the device's lines while
    // any program is attached.
    return rc != 0 || out.find("xdp") != std::string::npos;
}

} // namespace KestTest
