/*
 * Turns receive stamping on for a socket and reports on the clock behind the stamps. For hw, the
 * local address is first resolved to an interface, then the card is checked and its filter
 * switched on if it is off, and the socket option is set last, so a card that cannot stamp fails
 * before the socket is changed. The control length set here is the one the inline receive code
 * offers to the kernel.
 */
#include "public/stamp/RxStamp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/timex.h>

#include <cerrno>

#include "public/log/CommonLog.h"

namespace Kest_J62
{

namespace
{

const char* ErrorText(int nErrno, char* lpText, std::size_t nSize)
{
    // The GNU strerror_r may return a fixed string and leave lpText unwritten, so callers must
    // print the returned pointer and not their own buffer.
    return ::strerror_r(nErrno, lpText, nSize);
}

// The name of the interface that carries lpLocalAddr; false when none does.
bool FindInterface(const char* lpLocalAddr, char (&refName)[IF_NAMESIZE])
{
    struct in_addr wanted;
    // inet_pton gives 1 only for a well-formed dotted IPv4 address, so a host name or an empty
    // string ends here as not found.
    if (lpLocalAddr == nullptr || ::inet_pton(AF_INET, lpLocalAddr, &wanted) != 1)
    {
        return false;
    }
    struct ifaddrs* lpList = nullptr;
    if (::getifaddrs(&lpList) != 0)
    {
        return false;
    }
    bool found = false;
    for (const struct ifaddrs* lpEntry = lpList; lpEntry != nullptr && !found; lpEntry = lpEntry->ifa_next)
    {
        // An interface without an address is listed with a null ifa_addr, and other families share
        // the list, so both are ruled out before the cast. The two addresses are in network byte
        // order and compare without conversion.
        if (lpEntry->ifa_addr != nullptr && lpEntry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const struct sockaddr_in*>(lpEntry->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
        {
            std::memset(refName, 0, sizeof(refName));
            // Copies at most 15 bytes, so the zeroed last byte always ends the name.
            std::memcpy(refName, lpEntry->ifa_name, strnlen(lpEntry->ifa_name, sizeof(refName) - 1));
            found = true;
        }
    }
    ::freeifaddrs(lpList);
    return found;
}

// The card's side of hw: it must stamp what it receives, and its receive
// filter must take every frame (turned on here when it is off).
int32_t EnableCardStamps(int nFd, const char* lpName)
{
    CCommonLog& refLog = CCommonLog::GetInstance();
    char text[128];
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.ifr_name, lpName, strnlen(lpName, sizeof(request.ifr_name) - 1));

    struct ethtool_ts_info info;
    std::memset(&info, 0, sizeof(info));
    info.cmd = ETHTOOL_GET_TS_INFO;
    // The request carries only a pointer: the kernel reads the command from info and writes its
    // answer back there, so info must outlive the call.
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(nFd, SIOCETHTOOL, &request) != 0)
    {
        // Kept at once, since the logging calls that follow may change errno.
        const int saved = errno;
        refLog.WriteLog(LOG_ERROR, "[%s] [%d] rx_timestamp hw: interface %s: ioctl SIOCETHTOOL ETHTOOL_GET_TS_INFO: %s",
                        __FUNCTION__, __LINE__, lpName, ErrorText(saved, text, sizeof(text)));
        return -1;
    }
    const uint32_t needed = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    // rx_filters has one bit per filter number, so HWTSTAMP_FILTER_ALL, which is 1, is tested as
    // the value 2. Both stamping flags must be present: one to generate the stamp, the other to
    // report it raw.
    if ((info.so_timestamping & needed) != needed || (info.rx_filters & (1u << HWTSTAMP_FILTER_ALL)) == 0)
    {
        refLog.WriteLog(LOG_ERROR,
                        "[%s] [%d] rx_timestamp hw: interface %s: ioctl SIOCETHTOOL ETHTOOL_GET_TS_INFO: the "
                        "interface cannot stamp every received frame in hardware (%s); use rx_timestamp sw",
                        __FUNCTION__, __LINE__, lpName, ErrorText(EOPNOTSUPP, text, sizeof(text)));
        return -1;
    }

    struct hwtstamp_config config;
    std::memset(&config, 0, sizeof(config));
    // The interface name stays in the request; only the data pointer moves on to the new
    // structure.
    request.ifr_data = reinterpret_cast<char*>(&config);
    if (::ioctl(nFd, SIOCGHWTSTAMP, &request) != 0)
    {
        const int saved = errno;
        refLog.WriteLog(LOG_ERROR, "[%s] [%d] rx_timestamp hw: interface %s: ioctl SIOCGHWTSTAMP: %s", __FUNCTION__,
                        __LINE__, lpName, ErrorText(saved, text, sizeof(text)));
        return -1;
    }
    if (config.rx_filter != HWTSTAMP_FILTER_NONE)
    {
        return 0;
    }
    refLog.WriteLog(LOG_WARNING,
                    "[%s] [%d] rx_timestamp hw: interface %s stamps no received frame; turning its receive filter "
                    "on (SIOCSHWTSTAMP HWTSTAMP_FILTER_ALL), which changes the card for every process on this host",
                    __FUNCTION__, __LINE__, lpName);
    // Only the receive filter is altered. The transmit setting just read from the card goes back
    // as it was.
    config.rx_filter = HWTSTAMP_FILTER_ALL;
    if (::ioctl(nFd, SIOCSHWTSTAMP, &request) != 0)
    {
        const int saved = errno;
        refLog.WriteLog(LOG_ERROR, "[%s] [%d] rx_timestamp hw: interface %s: ioctl SIOCSHWTSTAMP: %s%s", __FUNCTION__,
                        __LINE__, lpName, ErrorText(saved, text, sizeof(text)),
                        saved == EPERM ? " (needs CAP_NET_ADMIN)" : "");
        return -1;
    }
    return 0;
}

} // namespace

// Matches exactly and in lower case, so "SW" is refused; on false refMode keeps its earlier value.
bool ParseRxTimestamp(std::string_view value, ERxTimestamp& refMode)
{
    if (value.empty() || value == "off")
    {
        refMode = RX_TIMESTAMP_OFF;
    }
    else if (value == "sw")
    {
        refMode = RX_TIMESTAMP_SW;
    }
    else if (value == "hw")
    {
        refMode = RX_TIMESTAMP_HW;
    }
    else
    {
        return false;
    }
    return true;
}

// A value outside the enum also comes out as "off".
const char* RxTimestampName(ERxTimestamp eMode)
{
    switch (eMode)
    {
    case RX_TIMESTAMP_SW:
        return "sw";
    case RX_TIMESTAMP_HW:
        return "hw";
    case RX_TIMESTAMP_OFF:
        break;
    }
    return "off";
}

uint32_t SetStampControlLength(uint32_t nLength)
{
    // The control areas are kStampControlSize bytes, so offering more would let the kernel write
    // past them. With a size of 64, asking for 100 gives 64 and asking for 16 gives 16.
    g_stampControlLength = nLength < kStampControlSize ? nLength : static_cast<uint32_t>(kStampControlSize);
    return g_stampControlLength;
}

int32_t EnableSocketStamps(int nFd, ERxTimestamp eMode, const char* lpLocalAddr)
{
    if (eMode == RX_TIMESTAMP_OFF)
    {
        return 0;
    }
    CCommonLog& refLog = CCommonLog::GetInstance();
    char text[128];
    // The first flag has the kernel take the stamp, the second has it reported with the datagram;
    // one without the other brings no software stamp.
    int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    char name[IF_NAMESIZE] = "";
    if (eMode == RX_TIMESTAMP_HW)
    {
        if (!FindInterface(lpLocalAddr, name))
        {
            refLog.WriteLog(LOG_ERROR,
                            "[%s] [%d] rx_timestamp hw: no interface carries local_addr[%s] (getifaddrs): the card "
                            "to stamp is the one local_addr names",
                            __FUNCTION__, __LINE__, lpLocalAddr != nullptr ? lpLocalAddr : "");
            return -1;
        }
        if (EnableCardStamps(nFd, name) != 0)
        {
            return -1;
        }
        flags |= SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    }
    if (::setsockopt(nFd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) != 0)
    {
        const int saved = errno;
        // Under sw no interface was looked up and name is still empty, so the line shows the local
        // address instead.
        refLog.WriteLog(LOG_ERROR, "[%s] [%d] rx_timestamp %s: interface %s: setsockopt SO_TIMESTAMPING: %s",
                        __FUNCTION__, __LINE__, RxTimestampName(eMode), name[0] != '\0' ? name : lpLocalAddr,
                        ErrorText(saved, text, sizeof(text)));
        return -1;
    }
    return 0;
}

bool ClockSynchronised(int32_t* lpTaiOffset)
{
    struct timex state;
    // Zeroed modes make adjtimex a pure read, which changes nothing in the clock and needs no
    // privilege.
    std::memset(&state, 0, sizeof(state));
    const int result = ::adjtimex(&state);
    if (lpTaiOffset != nullptr)
    {
        *lpTaiOffset = result == -1 ? 0 : state.tai;
    }
    // adjtimex returns the clock's state, not just success, so failure and TIME_ERROR are ruled
    // out separately. On failure the offset given is 0, which alone does not tell a failed call
    // from a kernel whose offset was not set.
    return result != -1 && result != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
}

} // namespace Kest_J62
