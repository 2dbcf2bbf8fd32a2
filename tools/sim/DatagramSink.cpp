/*
 * Sends datagrams to one IPv4 multicast group through a UDP socket that the object owns. Open
 * builds the destination and sets the socket options, Send then reuses both for each datagram, and
 * the destructor closes the socket. A descriptor of -1 means no socket is open, and a failed Open
 * leaves the object in that state.
 */
#include "DatagramSink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Kest_Tools
{

CUdpMulticastSink::CUdpMulticastSink() : m_fd(-1)
{
    std::memset(&m_destination, 0, sizeof(m_destination));
}

CUdpMulticastSink::~CUdpMulticastSink()
{
    _Close();
}

void CUdpMulticastSink::_Close()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        // Resetting the descriptor makes a repeated call do nothing, so the destructor can run
        // after a failed Open.
        m_fd = -1;
    }
}

int32_t CUdpMulticastSink::Open(const char* lpGroup, uint16_t nPort, const char* lpInterface, int32_t nTtl)
{
    // A second Open drops the earlier socket first, so it cannot leak.
    _Close();
    std::memset(&m_destination, 0, sizeof(m_destination));
    m_destination.sin_family = AF_INET;
    m_destination.sin_port = htons(nPort);
    if (lpGroup == nullptr || ::inet_pton(AF_INET, lpGroup, &m_destination.sin_addr) != 1)
    {
        std::fprintf(stderr, "invalid group address '%s'\n", lpGroup == nullptr ? "" : lpGroup);
        return -1;
    }
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0)
    {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return -1;
    }
    const unsigned char ttl = static_cast<unsigned char>(nTtl);
    if (::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0)
    {
        // The message is printed before _Close, because closing could overwrite errno.
        std::fprintf(stderr, "setsockopt IP_MULTICAST_TTL %d: %s\n", nTtl, std::strerror(errno));
        _Close();
        return -1;
    }
    // Receivers on this host must see the feed too.
    const unsigned char loop = 1;
    if (::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
    {
        std::fprintf(stderr, "setsockopt IP_MULTICAST_LOOP: %s\n", std::strerror(errno));
        _Close();
        return -1;
    }
    if (lpInterface != nullptr && lpInterface[0] != '\0')
    {
        struct in_addr local;
        if (::inet_pton(AF_INET, lpInterface, &local) != 1)
        {
            std::fprintf(stderr, "invalid interface address '%s'\n", lpInterface);
            _Close();
            return -1;
        }
        if (::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0)
        {
            std::fprintf(stderr, "setsockopt IP_MULTICAST_IF %s: %s\n", lpInterface, std::strerror(errno));
            _Close();
            return -1;
        }
    }
    return 0;
}

int32_t CUdpMulticastSink::Send(const uint8_t* lpData, std::size_t nLength)
{
    for (;;)
    {
        const ssize_t sent = ::sendto(m_fd, lpData, nLength, 0, reinterpret_cast<const struct sockaddr*>(&m_destination),
                                      sizeof(m_destination));
        if (sent == static_cast<ssize_t>(nLength))
        {
            return 0;
        }
        // A signal that arrives before data was sent gives EINTR; the same datagram is tried
        // again, so a signal alone does not lose it.
        if (sent < 0 && errno == EINTR)
        {
            continue;
        }
        // errno is only meaningful after a negative result, so a short count gets its own text.
        std::fprintf(stderr, "sendto: %s\n", sent < 0 ? std::strerror(errno) : "short send");
        return -1;
    }
}

} // namespace Kest_Tools
