/*
 * Hands each datagram to the next sink and, once that has taken it, writes it to a capture with
 * addresses fixed beforehand. Open sets both addresses and starts the writer, so it comes before
 * Send. Finish and Abandon end the whole chain, and the capture is kept only if the next sink
 * finished well.
 */
#include "CaptureSink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace Kest_Tools
{

namespace
{

// The source the kernel picks for lpGroup: a connected UDP socket learns it
// without sending anything. Falls back to the interface address, or 0.0.0.0.
CUdpAddress SourceFor(const struct sockaddr_in& refDst, const char* lpInterface)
{
    CUdpAddress src = {htonl(INADDR_ANY), 0};
    struct in_addr local;
    const bool bInterface = lpInterface != nullptr && lpInterface[0] != '\0' &&
                            ::inet_pton(AF_INET, lpInterface, &local) == 1;
    if (bInterface)
        src.m_addr = local.s_addr;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return src;
    if (bInterface)
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
    struct sockaddr_in bound;
    socklen_t length = sizeof(bound);
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&refDst), sizeof(refDst)) == 0 &&
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) == 0)
    {
        // A valid interface address given by the caller takes precedence over the kernel's choice.
        if (!bInterface)
            src.m_addr = bound.sin_addr.s_addr;
        // The port is the one the kernel gave this short-lived socket. CUdpAddress holds it in
        // host order, but the address in network order.
        src.m_port = ntohs(bound.sin_port);
    }
    ::close(fd);
    return src;
}

} // namespace

int32_t CCaptureSink::Open(const char* lpPath, const char* lpGroup, uint16_t nPort, const char* lpInterface)
{
    struct sockaddr_in dst;
    std::memset(&dst, 0, sizeof(dst));
    dst.sin_family = AF_INET;
    dst.sin_port = htons(nPort);
    if (lpGroup == nullptr || ::inet_pton(AF_INET, lpGroup, &dst.sin_addr) != 1)
    {
        std::fprintf(stderr, "invalid group address '%s'\n", lpGroup == nullptr ? "" : lpGroup);
        return -1;
    }
    m_dst = CUdpAddress{dst.sin_addr.s_addr, nPort};
    // Overwrites m_src, so SetSource only lasts when called after Open.
    m_src = SourceFor(dst, lpInterface);
    return m_writer.Open(lpPath);
}

int32_t CCaptureSink::Send(const uint8_t* lpData, std::size_t nLength)
{
    // Only what really left goes into the capture.
    if (m_next != nullptr && m_next->Send(lpData, nLength) != 0)
        return -1;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return m_writer.Write(now, m_src, m_dst, lpData, nLength);
}

int32_t CCaptureSink::Finish()
{
    // The next sink ends first, because its failure decides whether the capture is closed or
    // abandoned.
    const int32_t next = m_next != nullptr ? m_next->Finish() : 0;
    if (next != 0)
    {
        m_writer.Abandon();
        return -1;
    }
    return m_writer.Close();
}

void CCaptureSink::Abandon()
{
    if (m_next != nullptr)
        m_next->Abandon();
    m_writer.Abandon();
}

} // namespace Kest_Tools
