// CUdpMultiReceiver: one non-blocking IPv4 UDP socket joined to one multicast
// group on one local interface.
//
// The socket is bound to the group address and has IP_MULTICAST_ALL off, so
// it receives only datagrams addressed to its own group and port that arrive
// on the joined interface: no unicast to the port and no other group joined
// elsewhere in the process. Used by one thread at a time; no lock.
#ifndef KEST_UDP_MULTI_RECEIVER_H
#define KEST_UDP_MULTI_RECEIVER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "public/log/CommonLog.h"
#include "public/string/os_common.h"

class CUdpMultiReceiver
{
public:
    CUdpMultiReceiver();
    // Closes the socket, if one is held.
    virtual ~CUdpMultiReceiver();

    // Opens, configures, binds and joins: multicastAddr and localAddr are
    // dotted IPv4 texts (localAddr must not be null; an unreadable text
    // becomes 255.255.255.255 and the join fails), multicastPort is in host
    // order. Returns 0 on success, -1 on failure; a failure leaves no socket
    // behind. A socket already held is closed first, unless the arguments
    // are refused before anything is done. A failed step logs its own line,
    // then one naming the system call, its error and the values used. The
    // socket is close-on-exec and never descriptor 0, 1 or 2.
    //
    // nRcvbuf > 0 asks for that receive buffer (bytes) before the bind:
    // SO_RCVBUFFORCE, which needs CAP_NET_ADMIN, then SO_RCVBUF, which the
    // kernel caps at net.core.rmem_max. The size granted is read back and
    // logged; one short of twice the size asked (the kernel doubles it for
    // its own bookkeeping) is a warning, never a failure. nRcvbuf 0 makes no
    // buffer call at all.
    int32_t InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr, int32_t nRcvbuf = 0);

    // One non-blocking receive of at most nLength bytes; a longer datagram is
    // cut and the rest lost. Returns the byte count, or -1 when nothing is
    // waiting, no socket is held, or the receive failed. Reports nothing.
    int32_t Recv(char* lpBuffer, int32_t nLength)
    {
        return static_cast<int32_t>(::recv(m_multicastFd, lpBuffer, static_cast<size_t>(nLength), 0));
    }

    // As Recv, into the buffers and control area lpMsg describes (recvmsg);
    // msg_controllen and msg_flags come back as the kernel set them.
    int32_t RecvMsg(struct msghdr* lpMsg)
    {
        return static_cast<int32_t>(::recvmsg(m_multicastFd, lpMsg, 0));
    }

    // Up to nCount datagrams with one non-blocking recvmmsg into the buffers
    // lpMsgs describes; each one's length lands in its msg_len. Returns the
    // count taken, or -1 as Recv does. Reports nothing.
    int32_t RecvBatch(struct mmsghdr* lpMsgs, int32_t nCount)
    {
        return static_cast<int32_t>(::recvmmsg(m_multicastFd, lpMsgs, static_cast<unsigned>(nCount), MSG_DONTWAIT,
                                               nullptr));
    }

    SOCKET GetFd() const { return m_multicastFd; }

    // Off the receive path. The datagrams the kernel dropped for this socket
    // since it opened (SO_MEMINFO: a full receive buffer, a bad checksum),
    // and its receive buffer's size as the kernel reports it (SO_RCVBUF).
    // 0, or -1 (logged) when no socket is held or the call fails.
    int32_t GetKernelDrops(uint32_t& refDrops) const;
    int32_t GetRcvbuf(int32_t& refSize) const;
    // The same for any socket nFd, from any thread, reporting nothing: 0, or
    // -1 with errno set.
    static int32_t ReadKernelDrops(SOCKET nFd, uint32_t& refDrops);
    static int32_t ReadRcvbuf(SOCKET nFd, int32_t& refSize);

    // Closes the socket, if one is held (leaving the group with it).
    void Close();

private:
    CUdpMultiReceiver(const CUdpMultiReceiver&) = delete;
    CUdpMultiReceiver& operator=(const CUdpMultiReceiver&) = delete;

    int32_t _SetReuse(SOCKET sock);
    // Never fails the start: what cannot be had is a warning.
    void _SetRcvbuf(SOCKET sock, int32_t nRcvbuf);
    // On failure refCall names the call that failed; errno is its error.
    int32_t _SetNonBlock(SOCKET sock, const char*& refCall);
    void _ReportCall(const char* lpFunction, int32_t nLine, const char* lpCall, int nErrno, const char* multicastAddr,
                     uint16_t multicastPort, const char* localAddr);
    void _Close();

    Kest_J62::CCommonLog& m_refCommonLog;
    SOCKET m_multicastFd;
    struct sockaddr_in m_multicast_addr;
};

#endif // KEST_UDP_MULTI_RECEIVER_H
