/*
 * Builds each datagram's frame in place in one buffer and writes the frames out in batches. Open
 * checks the interface, settles the addresses and cuts the buffer into kBatch equal slots, which
 * the message and iovec arrays point into. Send fills the next slot and calls Flush when the batch
 * is full; Flush repeats sendmmsg until the kernel has taken everything or it gives up. m_pending
 * joins the two: it counts filled slots, and Flush zeroes it on success and failure alike. The
 * destructor only closes the socket, so a part batch needs Flush, Finish or Abandon first.
 */
#include "FrameSink.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "UdpFrame.h"
#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

// ENOBUFS without any frame getting through for this long ends the run:
// the other end is gone or stopped reading.
constexpr int64_t kNoBufferGiveUpNanos = 10LL * 1000000000LL;

// An interface request on a plain socket; false with errno set.
bool InterfaceIoctl(unsigned long nRequest, const char* lpInterface, struct ifreq& refRequest)
{
    std::memset(&refRequest, 0, sizeof(refRequest));
    std::strncpy(refRequest.ifr_name, lpInterface, IFNAMSIZ - 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    const bool ok = ::ioctl(fd, nRequest, &refRequest) == 0;
    // close may change errno, and callers print it as the reason for a failed request.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// The interface's driver as ethtool names it, or an empty text with the
// reason in refWhy.
std::string DriverOf(const char* lpInterface, std::string& refWhy)
{
    struct ethtool_drvinfo info;
    std::memset(&info, 0, sizeof(info));
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    // The kernel writes its answer through this pointer into info. InterfaceIoctl cannot serve
    // here, because it clears the whole request and would wipe the pointer.
    request.ifr_data = reinterpret_cast<char*>(&info);
    std::strncpy(request.ifr_name, lpInterface, IFNAMSIZ - 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::ioctl(fd, SIOCETHTOOL, &request) != 0)
    {
        refWhy = std::string("SIOCETHTOOL ETHTOOL_GDRVINFO: ") + std::strerror(errno);
        if (fd >= 0)
        {
            ::close(fd);
        }
        return std::string();
    }
    ::close(fd);
    info.driver[sizeof(info.driver) - 1] = '\0';
    return info.driver;
}

} // namespace

CFrameSink::CFrameSink()
    : m_fd(-1), m_slot(0), m_addresses(), m_ipId(0), m_to(), m_iov(), m_messages(), m_pending(0), m_frames(0),
      m_calls(0), m_noBuffer(0), m_firstCall(0), m_lastCall(0)
{
}

CFrameSink::~CFrameSink()
{
    _Close();
}

void CFrameSink::_Close()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

int32_t CFrameSink::Open(const char* lpInterface, const char* lpGroup, uint16_t nPort, const char* lpSource,
                         int32_t nTtl, bool bAnyDriver)
{
    // A repeated Open drops the earlier socket first, so any failure below leaves m_fd at -1 and
    // Send refuses to queue.
    _Close();
    m_interface = lpInterface != nullptr ? lpInterface : "";
    m_group = lpGroup != nullptr ? lpGroup : "";
    const char* name = m_interface.c_str();
    struct in_addr group;
    if (::inet_pton(AF_INET, m_group.c_str(), &group) != 1)
    {
        std::fprintf(stderr, "kest_gfex_sim: invalid group address '%s'\n", m_group.c_str());
        return -1;
    }
    // A name of IFNAMSIZ bytes or more is refused here, since the helpers above would cut it and
    // ask about a different name. Index 0 means no interface.
    const unsigned index = m_interface.size() < IFNAMSIZ ? ::if_nametoindex(name) : 0;
    if (index == 0)
    {
        std::fprintf(stderr, "kest_gfex_sim: --frames %s: no such interface in this network namespace\n", name);
        return -1;
    }
    // Frames written here bypass routing and TTL: they leave on whatever
    // the interface is wired to. Only a veth pair is sure to end on this
    // machine.
    std::string why;
    const std::string driver = DriverOf(name, why);
    // An empty driver name, from a failed query, is refused like a wrong one; bAnyDriver lets both
    // through.
    if (driver != "veth" && !bAnyDriver)
    {
        const std::string which = driver.empty() ? "unknown (" + why + ")" : "'" + driver + "'";
        std::fprintf(stderr,
                     "kest_gfex_sim: --frames %s: the interface's driver is %s, not veth; frames are written only "
                     "onto a veth pair, whose other end stays on this machine, unless --yes-real-interface is "
                     "given\n",
                     name, which.c_str());
        return -1;
    }
    struct ifreq request;
    if (!InterfaceIoctl(SIOCGIFMTU, name, request))
    {
        std::fprintf(stderr, "kest_gfex_sim: --frames %s: SIOCGIFMTU: %s\n", name, std::strerror(errno));
        return -1;
    }
    // Taken out now because the next request clears the structure and stores its answer in the
    // same union.
    const int mtu = request.ifr_mtu;
    if (!InterfaceIoctl(SIOCGIFHWADDR, name, request))
    {
        std::fprintf(stderr, "kest_gfex_sim: --frames %s: SIOCGIFHWADDR: %s\n", name, std::strerror(errno));
        return -1;
    }
    std::memcpy(m_addresses.m_srcMac, request.ifr_hwaddr.sa_data, 6);
    MulticastMac(group.s_addr, m_addresses.m_dstMac);
    if (lpSource != nullptr && lpSource[0] != '\0')
    {
        struct in_addr source;
        if (::inet_pton(AF_INET, lpSource, &source) != 1)
        {
            std::fprintf(stderr, "kest_gfex_sim: invalid source address '%s'\n", lpSource);
            return -1;
        }
        m_addresses.m_srcIp = source.s_addr;
    }
    else if (InterfaceIoctl(SIOCGIFADDR, name, request))
    {
        m_addresses.m_srcIp = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr;
    }
    else
    {
        // The receiving kernel drops a source of 0.0.0.0 as a martian.
        std::fprintf(stderr,
                     "kest_gfex_sim: --frames %s: the interface has no IPv4 address (SIOCGIFADDR: %s); give the "
                     "frames' source address with --interface ADDR\n",
                     name, std::strerror(errno));
        return -1;
    }
    m_addresses.m_dstIp = group.s_addr;
    m_addresses.m_srcPort = nPort;
    m_addresses.m_dstPort = nPort;
    // Only the low eight bits are kept, so 256 would become 0; ParseSimOptions limits --ttl to
    // 0-255.
    m_addresses.m_ttl = static_cast<uint8_t>(nTtl);

    // Protocol 0: the socket is hooked to no received traffic, so it
    // queues nothing however long the run.
    m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
    {
        const int error = errno;
        if (error == EPERM || error == EACCES)
        {
            std::fprintf(stderr,
                         "kest_gfex_sim: --frames needs CAP_NET_RAW (run it as root, or give the program the "
                         "capability): socket(AF_PACKET, SOCK_RAW): %s\n",
                         std::strerror(error));
        }
        else
        {
            std::fprintf(stderr, "kest_gfex_sim: socket(AF_PACKET, SOCK_RAW): %s\n", std::strerror(error));
        }
        return -1;
    }
    struct sockaddr_ll bound;
    std::memset(&bound, 0, sizeof(bound));
    bound.sll_family = AF_PACKET;
    bound.sll_protocol = 0;
    bound.sll_ifindex = static_cast<int>(index);
    if (::bind(m_fd, reinterpret_cast<const struct sockaddr*>(&bound), sizeof(bound)) != 0)
    {
        std::fprintf(stderr, "kest_gfex_sim: bind(AF_PACKET) to %s: %s\n", name, std::strerror(errno));
        _Close();
        return -1;
    }
    std::memset(&m_to, 0, sizeof(m_to));
    m_to.sll_family = AF_PACKET;
    // The socket has protocol 0, so each message tells the kernel that it carries IPv4. The
    // frame's own Ethernet header still goes out exactly as built.
    m_to.sll_protocol = htons(ETH_P_IP);
    m_to.sll_ifindex = static_cast<int>(index);
    m_to.sll_halen = 6;
    std::memcpy(m_to.sll_addr, m_addresses.m_dstMac, 6);

    // The MTU leaves out the 14-byte Ethernet header: 1500 gives a slot of 1514 bytes. A negative
    // MTU counts as 0, since the cast would make it huge.
    m_slot = 14 + static_cast<std::size_t>(mtu > 0 ? mtu : 0);
    if (m_slot > kFrameHeaders + kMaxUdpPayload)
    {
        m_slot = kFrameHeaders + kMaxUdpPayload;
    }
    // Sized before any pointer is taken, because assign may move the storage. Nothing resizes it
    // until the next Open.
    m_buffer.assign(m_slot * kBatch, 0);
    std::memset(m_messages, 0, sizeof(m_messages));
    for (std::size_t i = 0; i < kBatch; ++i)
    {
        // Slot i starts at i * m_slot, so with 1514-byte slots the third begins at byte 3028. The
        // length is left to Send, which knows it per frame.
        m_iov[i].iov_base = m_buffer.data() + i * m_slot;
        m_messages[i].msg_hdr.msg_name = &m_to;
        m_messages[i].msg_hdr.msg_namelen = sizeof(m_to);
        m_messages[i].msg_hdr.msg_iov = &m_iov[i];
        m_messages[i].msg_hdr.msg_iovlen = 1;
    }
    m_pending = 0;
    m_frames = 0;
    m_calls = 0;
    m_noBuffer = 0;
    m_firstCall = 0;
    m_lastCall = 0;
    m_ipId = 0;
    return 0;
}

int32_t CFrameSink::Send(const uint8_t* lpData, std::size_t nLength)
{
    if (m_fd < 0)
    {
        std::fprintf(stderr, "kest_gfex_sim: frames sent before the interface was opened\n");
        return -1;
    }
    // Tested before anything is written, so a refused datagram leaves the batch and m_ipId as they
    // were.
    if (kFrameHeaders + nLength > m_slot)
    {
        std::fprintf(stderr,
                     "kest_gfex_sim: a datagram of %zu bytes does not fit one frame on %s (at most %zu bytes; "
                     "--frames does not fragment)\n",
                     nLength, m_interface.c_str(), m_slot - kFrameHeaders);
        return -1;
    }
    // m_pending is below kBatch here, because the call that fills the last slot flushes and every
    // return from Flush resets it.
    uint8_t* lpFrame = static_cast<uint8_t*>(m_iov[m_pending].iov_base);
    // The frame's length is what sendmmsg will write from the slot. m_ipId moves on by one per
    // frame and wraps from 65535 to 0.
    m_iov[m_pending].iov_len = BuildUdpFrame(m_addresses, m_ipId++, lpData, nLength, lpFrame);
    if (++m_pending == kBatch)
    {
        // The result stands for the whole batch: -1 can mean the loss of earlier datagrams whose
        // Send returned 0.
        return Flush();
    }
    return 0;
}

int32_t CFrameSink::Flush()
{
    // done counts frames the kernel has taken. It may take fewer than offered: if 40 of 64 go, the
    // next call offers 24 starting at message 40.
    std::size_t done = 0;
    int64_t stuckSince = 0;
    while (done < m_pending)
    {
        if (m_firstCall == 0)
        {
            m_firstCall = MonotonicNanos();
        }
        const int sent = ::sendmmsg(m_fd, m_messages + done, static_cast<unsigned>(m_pending - done), 0);
        if (sent > 0)
        {
            m_lastCall = MonotonicNanos();
            ++m_calls;
            done += static_cast<std::size_t>(sent);
            m_frames += static_cast<uint64_t>(sent);
            // Any progress ends the stall, so the ten-second limit applies to a stretch with no
            // frame taken, not to the batch.
            stuckSince = 0;
            continue;
        }
        if (sent < 0 && errno == EINTR)
        {
            // A signal, such as the one that stops the run, interrupts the call but loses nothing:
            // the same frames are offered again.
            continue;
        }
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN))
        {
            // The frame was not taken: give the other end a moment and
            // write it again.
            ++m_noBuffer;
            const int64_t now = MonotonicNanos();
            if (stuckSince == 0)
            {
                stuckSince = now;
            }
            else if (now - stuckSince > kNoBufferGiveUpNanos)
            {
                std::fprintf(stderr,
                             "kest_gfex_sim: sendmmsg on %s: %s for %lld s without a frame taken; %zu frames not "
                             "sent\n",
                             m_interface.c_str(), std::strerror(ENOBUFS), kNoBufferGiveUpNanos / 1000000000LL,
                             m_pending - done);
                // The unsent frames are dropped, so the next Send starts at slot 0 and a later
                // Flush does not try them again.
                m_pending = 0;
                return -1;
            }
            const struct timespec pause = {0, 20000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        std::fprintf(stderr, "kest_gfex_sim: sendmmsg on %s: %s; %zu frames not sent\n", m_interface.c_str(),
                     sent < 0 ? std::strerror(errno) : "no frame taken", m_pending - done);
        m_pending = 0;
        return -1;
    }
    m_pending = 0;
    return 0;
}

std::string CFrameSink::Totals() const
{
    char source[INET_ADDRSTRLEN] = "";
    struct in_addr address;
    address.s_addr = m_addresses.m_srcIp;
    ::inet_ntop(AF_INET, &address, source, sizeof(source));
    // What the interface took, from the first call to the end of the last
    // (n frames, n - 1 gaps, as the send loop counts): unpaced, the rate
    // the link achieved; paced, the pace.
    const double seconds = static_cast<double>(m_lastCall - m_firstCall) / 1e9;
    // 1001 frames over 0.5 s give 1000 / 0.5 = 2000 frames/s. With fewer than two frames or no
    // elapsed time the rate is 0, which avoids dividing by zero.
    const double rate = m_frames > 1 && seconds > 0.0 ? static_cast<double>(m_frames - 1) / seconds : 0.0;
    char text[320];
    std::snprintf(text, sizeof(text),
                  "frames on %s to %s:%u ttl %u from %s, %llu frames in %llu sendmmsg calls (%.1f frames/s), %llu "
                  "ENOBUFS retries",
                  m_interface.c_str(), m_group.c_str(), static_cast<unsigned>(m_addresses.m_dstPort),
                  static_cast<unsigned>(m_addresses.m_ttl), source, static_cast<unsigned long long>(m_frames),
                  static_cast<unsigned long long>(m_calls), rate, static_cast<unsigned long long>(m_noBuffer));
    return text;
}

} // namespace Kest_Tools
