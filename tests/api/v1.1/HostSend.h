// What the old-release hosts share: one datagram of the feed sent to the
// group on loopback (multicast TTL 0, so it never leaves the host), and a
// bounded wait for it. Header-only, from the C library alone, so that the
// hosts compile against the headers of their own release.
#ifndef KEST_HOST_SEND_H
#define KEST_HOST_SEND_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace KestHost
{

// One level-1 datagram (type 0x0001, its record's length, a record of
// zeros) to lpGroup:nPort through 127.0.0.1; true when it was sent.
inline bool SendLevel1(const char* lpGroup, uint16_t nPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return false;
    }
    unsigned char ttl = 0;
    struct in_addr ifAddr;
    ifAddr.s_addr = ::inet_addr("127.0.0.1");
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr));
    unsigned char datagram[6 + 120];
    std::memset(datagram, 0, sizeof(datagram));
    datagram[0] = 0xA5;
    datagram[1] = 0x5A;
    datagram[3] = 0x01;
    datagram[5] = 120;
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(nPort);
    to.sin_addr.s_addr = ::inet_addr(lpGroup);
    const bool sent = ::sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<struct sockaddr*>(&to),
                               sizeof(to)) == static_cast<ssize_t>(sizeof(datagram));
    ::close(fd);
    return sent;
}

inline double Seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace KestHost

#endif // KEST_HOST_SEND_H
