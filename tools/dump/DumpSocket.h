// What the kernel says about the dump host's own receiving socket: the
// datagrams it dropped for it and the size of its receive buffer. The
// library keeps its socket to itself, so the dump host finds it the way an
// operator would: among the descriptors of its own process
// (/proc/self/fd), the UDP socket of this network namespace
// (/proc/net/udp) that is bound to a multicast group.
#ifndef KEST_TOOLS_DUMP_SOCKET_H
#define KEST_TOOLS_DUMP_SOCKET_H

#include <cstdint>
#include <string>

namespace Kest_Tools
{

struct CSocketLoss
{
    bool m_found = false;
    std::string m_bound;   // "group:port" the socket is bound to
    uint64_t m_drops = 0;  // the drops column of /proc/net/udp
    int m_rcvbuf = -1;     // SO_RCVBUF read back; -1 when it could not be read
    // Why none was found, or how many there were when several.
    std::string m_why;
};

// Looks for the process's one UDP socket bound to a multicast group; with
// several, the first in /proc/net/udp, and m_why names how many there were.
CSocketLoss FindReceiverSocket();

} // namespace Kest_Tools

#endif // KEST_TOOLS_DUMP_SOCKET_H
