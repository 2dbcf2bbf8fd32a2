// The facts about the interface an xdp socket is opened on, read at the
// start: its name, index and MAC, the namespace's addresses and settings
// the frame checks need (XdpFrame.h), and its MTU.
#include "public/xdp/XdpSocket.h"

#if KEST_WITH_XDP
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kest_J62
{

namespace
{

// "1" in /proc/sys/net/ipv4/conf/<lpIf>/<lpName> (of the calling thread's
// namespace); false for anything else, a missing file included.
bool ConfFlag(const char* lpIf, const char* lpName)
{
    char path[128];
    std::snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/%s", lpIf, lpName);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    // Zeroed and read one byte short, so the text ends in a NUL for atoi however much the read
    // returns.
    char text[8] = {};
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    // A nonzero number counts as set; a failed or empty read counts as not set.
    return n > 0 && std::atoi(text) != 0;
}

} // namespace

// Walks the getifaddrs list twice, since it holds one entry per address: the IPv4 entries give the
// interface's name and the namespace's addresses, the packet entry of that name gives the MAC.
// Fills m_ifName, m_ifIndex and the filter's fields except the group and port. It has to succeed
// before _CheckMtu, which asks about m_ifName. Each failure writes a line and returns -1, with
// some of those fields possibly already changed.
int32_t CXdpSocket::_FindInterface(const char* lpLocalAddr)
{
    struct in_addr local;
    local.s_addr = ::inet_addr(lpLocalAddr);
    struct ifaddrs* lpList = nullptr;
    if (::getifaddrs(&lpList) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getifaddrs failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }
    // An empty name means "not found yet": the first match, the second walk and the error after it
    // all test for it.
    m_ifName[0] = '\0';
    bool loopback = false;
    m_filter.m_localAddrCount = 0;
    uint32_t addrCount = 0;
    for (struct ifaddrs* lpIf = lpList; lpIf != nullptr; lpIf = lpIf->ifa_next)
    {
        // An interface without an address has a null ifa_addr, so the pointer is tested before the
        // family.
        if (lpIf->ifa_addr == nullptr || lpIf->ifa_addr->sa_family != AF_INET)
        {
            continue;
        }
        const uint32_t addr = reinterpret_cast<const struct sockaddr_in*>(lpIf->ifa_addr)->sin_addr.s_addr;
        // The count runs on past the array's end while storing stops: with 70 addresses 64 are
        // stored, and the warning below reports the other 6.
        if (addrCount++ < CFrameFilter::kMaxLocalAddrs)
        {
            m_filter.m_localAddrs[m_filter.m_localAddrCount++] = addr;
        }
        // The first interface that carries the address wins. The loop does not stop there, because
        // the remaining addresses are still needed for the source check.
        if (m_ifName[0] == '\0' && addr == local.s_addr)
        {
            std::strncpy(m_ifName, lpIf->ifa_name, sizeof(m_ifName) - 1);
            // strncpy leaves no terminator when it cuts a name short.
            m_ifName[sizeof(m_ifName) - 1] = '\0';
            loopback = (lpIf->ifa_flags & IFF_LOOPBACK) != 0;
        }
    }
    bool haveMac = false;
    // A second walk, because the packet entry can stand before the IPv4 entry that gives the name.
    // It is skipped when no name was found.
    for (struct ifaddrs* lpIf = lpList; lpIf != nullptr && m_ifName[0] != '\0'; lpIf = lpIf->ifa_next)
    {
        if (lpIf->ifa_addr != nullptr && lpIf->ifa_addr->sa_family == AF_PACKET &&
            std::strcmp(lpIf->ifa_name, m_ifName) == 0)
        {
            const struct sockaddr_ll* lpLink = reinterpret_cast<const struct sockaddr_ll*>(lpIf->ifa_addr);
            // Another hardware address length leaves haveMac false and the interface is refused
            // below. The copy of 6 bytes stays inside sll_addr, which has room for 8.
            haveMac = lpLink->sll_halen == 6;
            std::memcpy(m_filter.m_mac, lpLink->sll_addr, 6);
            break;
        }
    }
    ::freeifaddrs(lpList);
    // What is needed was copied out of the list before it was freed, so the returns from here on
    // have nothing to release.
    if (m_ifName[0] == '\0')
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] no interface carries local_addr %s", __FUNCTION__, __LINE__,
                                lpLocalAddr);
        return -1;
    }
    if (loopback)
    {
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] receive_mode xdp is refused on the loopback interface %s (local_addr %s): "
                                "a local sender's frames carry only a partial UDP checksum, which this mode drops, "
                                "and loopback has no receive queues to steer; use receive_mode socket there",
                                __FUNCTION__, __LINE__, m_ifName, lpLocalAddr);
        return -1;
    }
    if (!haveMac)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getifaddrs gave no Ethernet address for %s", __FUNCTION__,
                                __LINE__, m_ifName);
        return -1;
    }
    if (addrCount > CFrameFilter::kMaxLocalAddrs)
    {
        m_refCommonLog.WriteLog(LOG_WARNING,
                                "[%s] [%d] %u IPv4 addresses in this namespace: frames from the last %u as source "
                                "are not refused as the kernel refuses them",
                                __FUNCTION__, __LINE__, addrCount, addrCount - CFrameFilter::kMaxLocalAddrs);
    }
    // The kernel takes either when the interface or "all" sets it.
    m_filter.m_acceptLocal = ConfFlag("all", "accept_local") || ConfFlag(m_ifName, "accept_local");
    m_filter.m_routeLocalnet = ConfFlag("all", "route_localnet") || ConfFlag(m_ifName, "route_localnet");
    // A source accepted under an earlier interface or earlier settings must be validated anew, so
    // the first frame after this goes through KernelTakes.
    m_filter.m_lastSource = CFrameFilter::kNoSource;
    m_ifIndex = ::if_nametoindex(m_ifName);
    // The kernel numbers interfaces from 1, so 0 can only mean failure.
    if (m_ifIndex == 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] if_nametoindex %s failed: %s", __FUNCTION__, __LINE__,
                                m_ifName, std::strerror(errno));
        return -1;
    }
    return 0;
}

// Refuses an interface whose MTU allows frames larger than the receive mode can hold. It relies on
// the name _FindInterface stored; an MTU equal to the limit passes.
int32_t CXdpSocket::_CheckMtu()
{
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    static_assert(sizeof(request.ifr_name) >= sizeof(m_ifName), "an interface name fits");
    std::memcpy(request.ifr_name, m_ifName, sizeof(m_ifName));
    // Any socket answers for the interface; this one is closed at once.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The ioctl runs only if the socket was made, so errno belongs to whichever of the two failed.
    const bool read = fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &request) == 0;
    // Taken before close and the log call, either of which may change errno.
    const int saved = errno;
    if (fd >= 0)
    {
        ::close(fd);
    }
    if (!read)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s SIOCGIFMTU on %s failed: %s", __FUNCTION__, __LINE__,
                                fd < 0 ? "socket for" : "ioctl", m_ifName, std::strerror(saved));
        return -1;
    }
    // With stamps on, the program puts kStampPrefix bytes in front of the frame, so the frame and
    // MTU limits both shrink by that much.
    const uint32_t largestFrame = kLargestFrame - (m_stamp ? kStampPrefix : 0);
    const uint32_t largestMtu = kLargestMtu - (m_stamp ? kStampPrefix : 0);
    if (request.ifr_mtu < 0 || static_cast<uint32_t>(request.ifr_mtu) > largestMtu)
    {
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] %s has an MTU of %d bytes: receive_mode xdp takes frames of at most %u "
                                "bytes, an MTU of at most %u (the Ethernet header and a VLAN tag beside it%s); lower "
                                "the MTU or use receive_mode socket",
                                __FUNCTION__, __LINE__, m_ifName, request.ifr_mtu, largestFrame, largestMtu,
                                m_stamp ? ", and the receive stamp's 16 bytes" : "");
        return -1;
    }
    return 0;
}

} // namespace Kest_J62

#endif // KEST_WITH_XDP
