/*
 * Opens one multicast socket and keeps it until it is closed or replaced. InitUDP drops the
 * earlier socket, opens a new one, sets its options, binds it to the group and joins last; a step
 * that fails after the open logs its error and leaves through one exit that closes the socket. The
 * state the methods share is the descriptor, where -1 stands for no socket. The const getters add
 * logging to static readers that take a descriptor and report through errno alone.
 */
#include "public/udp/UdpMultiReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using Kest_J62::LOG_ERROR;
using Kest_J62::LOG_INFO;
using Kest_J62::LOG_WARNING;

// Starting at -1 lets Close and the destructor run before any InitUDP; a zero here would make
// _Close close descriptor 0 of the host.
CUdpMultiReceiver::CUdpMultiReceiver()
    : m_refCommonLog(Kest_J62::CCommonLog::GetInstance()), m_multicastFd(-1)
{
    std::memset(&m_multicast_addr, 0, sizeof(m_multicast_addr));
}

CUdpMultiReceiver::~CUdpMultiReceiver()
{
    _Close();
}

void CUdpMultiReceiver::Close()
{
    _Close();
}

void CUdpMultiReceiver::_Close()
{
    if (m_multicastFd != -1)
    {
        ::close(m_multicastFd);
        // Without this a second call would close the same number again, which the process may have
        // given to another file by then.
        m_multicastFd = -1;
    }
}

// With SO_REUSEADDR on each of them, several sockets of one host can bind the same group and port.
// It has to precede the bind, which is where the kernel checks for a conflict. errno is left for
// InitUDP to save.
int32_t CUdpMultiReceiver::_SetReuse(SOCKET sock)
{
    int on = 1;
    return ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

// Judges the result by reading the size back, because SO_RCVBUF succeeds even when it cuts the
// request. Asked for 4194304 under a net.core.rmem_max of 212992, it returns 0 and the read gives
// 425984; that is below 8388608, so the last warning is logged.
void CUdpMultiReceiver::_SetRcvbuf(SOCKET sock, int32_t nRcvbuf)
{
    char text[128];
    int forceErrno = 0;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &nRcvbuf, sizeof(nRcvbuf)) != 0)
    {
        // Kept for the last warning, since later calls may overwrite errno. A value of 0 there
        // means SO_RCVBUFFORCE was accepted.
        forceErrno = errno;
        if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &nRcvbuf, sizeof(nRcvbuf)) != 0)
        {
            const int saved = errno;
            m_refCommonLog.WriteLog(LOG_WARNING, "[%s] [%d] setsockopt SO_RCVBUF: %s; the buffer stays as it was",
                                    __FUNCTION__, __LINE__, ::strerror_r(saved, text, sizeof(text)));
        }
    }
    int granted = 0;
    socklen_t nLength = sizeof(granted);
    if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &nLength) != 0)
    {
        const int saved = errno;
        m_refCommonLog.WriteLog(LOG_WARNING, "[%s] [%d] getsockopt SO_RCVBUF: %s", __FUNCTION__, __LINE__,
                                ::strerror_r(saved, text, sizeof(text)));
        return;
    }
    // The test that follows doubles in 64 bits: an nRcvbuf of 1073741824 or more would overflow an
    // int when doubled.
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] rcvbuf asked[%d] granted[%d]", __FUNCTION__, __LINE__, nRcvbuf,
                            granted);
    // The kernel keeps twice the size it is given (half of it pays for its
    // own bookkeeping), so less than twice means the size was cut.
    if (static_cast<int64_t>(granted) < 2 * static_cast<int64_t>(nRcvbuf))
    {
        m_refCommonLog.WriteLog(LOG_WARNING,
                                "[%s] [%d] rcvbuf granted[%d] is less than twice asked[%d]: SO_RCVBUFFORCE refused "
                                "(%s) and SO_RCVBUF capped at net.core.rmem_max; raise net.core.rmem_max or give the "
                                "process CAP_NET_ADMIN",
                                __FUNCTION__, __LINE__, granted, nRcvbuf,
                                forceErrno != 0 ? ::strerror_r(forceErrno, text, sizeof(text)) : "not refused");
    }
}

// refDrops is written on success alone, so a caller's earlier value survives a failure.
int32_t CUdpMultiReceiver::ReadKernelDrops(SOCKET nFd, uint32_t& refDrops)
{
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t nLength = sizeof(meminfo);
    if (::getsockopt(nFd, SOL_SOCKET, SO_MEMINFO, meminfo, &nLength) != 0)
    {
        return -1;
    }
    // The kernel sets nLength to the bytes it filled in, and a shorter answer may end before the
    // drop counter. SK_MEMINFO_DROPS is an index, hence the + 1. Without this test the zero from
    // the initializer would pass for a real count of no drops.
    if (nLength < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    {
        errno = EMSGSIZE;
        return -1;
    }
    refDrops = meminfo[SK_MEMINFO_DROPS];
    return 0;
}

int32_t CUdpMultiReceiver::ReadRcvbuf(SOCKET nFd, int32_t& refSize)
{
    int size = 0;
    socklen_t nLength = sizeof(size);
    if (::getsockopt(nFd, SOL_SOCKET, SO_RCVBUF, &size, &nLength) != 0)
    {
        return -1;
    }
    refSize = size;
    return 0;
}

// Needs no test for a missing socket: descriptor -1 makes getsockopt fail with EBADF, which is
// logged like other errors.
int32_t CUdpMultiReceiver::GetKernelDrops(uint32_t& refDrops) const
{
    if (ReadKernelDrops(m_multicastFd, refDrops) != 0)
    {
        char text[128];
        const int saved = errno;
        // EMSGSIZE is the mark ReadKernelDrops sets for an answer that is too short, so its system
        // text would mislead here.
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getsockopt SO_MEMINFO: %s", __FUNCTION__, __LINE__,
                                saved == EMSGSIZE ? "no drop count" : ::strerror_r(saved, text, sizeof(text)));
        return -1;
    }
    return 0;
}

int32_t CUdpMultiReceiver::GetRcvbuf(int32_t& refSize) const
{
    if (ReadRcvbuf(m_multicastFd, refSize) != 0)
    {
        char text[128];
        const int saved = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getsockopt SO_RCVBUF: %s", __FUNCTION__, __LINE__,
                                ::strerror_r(saved, text, sizeof(text)));
        return -1;
    }
    return 0;
}

// F_SETFL replaces the status flags as a set, so the current ones are read first and O_NONBLOCK is
// added to them. Recv and RecvMsg pass no flag of their own and would block on an empty queue
// without this.
int32_t CUdpMultiReceiver::_SetNonBlock(SOCKET sock, const char*& refCall)
{
    refCall = "fcntl F_GETFL";
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0)
    {
        return -1;
    }
    refCall = "fcntl F_SETFL O_NONBLOCK";
    if (::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        return -1;
    }
    return 0;
}

// The caller saves errno and passes it in, because the WriteLog it makes first may change errno.
// Function and line are the caller's too, so the log points at the failed step and not at this
// helper.
void CUdpMultiReceiver::_ReportCall(const char* lpFunction, int32_t nLine, const char* lpCall, int nErrno,
                                    const char* multicastAddr, uint16_t multicastPort, const char* localAddr)
{
    char text[128];
    // This is the GNU strerror_r: it returns the text, which need not be in the buffer, so the
    // returned pointer is what gets logged.
    const char* lpReason = ::strerror_r(nErrno, text, sizeof(text));
    m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s: %s (group %s port %u interface %s)", lpFunction, nLine, lpCall,
                            lpReason, multicastAddr, static_cast<unsigned>(multicastPort), localAddr);
}

int32_t CUdpMultiReceiver::InitUDP(const char* multicastAddr, uint16_t multicastPort, const char* localAddr,
                                   int32_t nRcvbuf)
{
    if (multicastAddr == nullptr)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] param is invalid", __FUNCTION__, __LINE__);
        return -1;
    }
    // A new start replaces the socket; the old one must not stay open and
    // joined.
    _Close();

    // Close-on-exec: a child the host starts must not hold the membership nor
    // take datagrams off this socket's queue.
    int saved = 0;
    m_multicastFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    saved = errno;
    const char* lpCall = "socket";
    if (m_multicastFd >= 0 && m_multicastFd <= 2)
    {
        // Never one of the standard descriptors: a host that closed its
        // standard output would otherwise write its output to the socket.
        lpCall = "fcntl F_DUPFD_CLOEXEC";
        // Asks for the lowest free descriptor from 3 up. If socket gave 1, the copy lands on 3 or
        // higher and 1 is closed again. errno is saved before that close can change it, and a
        // failed copy leaves -1 for the test below.
        const int moved = ::fcntl(m_multicastFd, F_DUPFD_CLOEXEC, 3);
        saved = errno;
        ::close(m_multicastFd);
        m_multicastFd = moved;
    }
    if (m_multicastFd < 0)
    {
        m_multicastFd = -1;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] create multicast socket error", __FUNCTION__, __LINE__);
        _ReportCall(__FUNCTION__, __LINE__, lpCall, saved, multicastAddr, multicastPort, localAddr);
        return -1;
    }

    // Declared before the first goto: C++ does not let a jump to fail pass over the initialization
    // of off.
    struct ip_mreq mreq;
    int off = 0;
    if (_SetReuse(m_multicastFd) != 0)
    {
        saved = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt SO_REUSEADDR error", __FUNCTION__, __LINE__);
        _ReportCall(__FUNCTION__, __LINE__, "setsockopt SO_REUSEADDR", saved, multicastAddr, multicastPort, localAddr);
        goto fail;
    }
    // Before the bind: from then on datagrams queue against the buffer.
    if (nRcvbuf > 0)
    {
        _SetRcvbuf(m_multicastFd, nRcvbuf);
    }
    if (_SetNonBlock(m_multicastFd, lpCall) != 0)
    {
        saved = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt NONBLOCK error", __FUNCTION__, __LINE__);
        _ReportCall(__FUNCTION__, __LINE__, lpCall, saved, multicastAddr, multicastPort, localAddr);
        goto fail;
    }
    // Linux otherwise delivers every group joined by any socket of the host
    // to a socket bound to a matching port.
    if (::setsockopt(m_multicastFd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0)
    {
        saved = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt IP_MULTICAST_ALL error", __FUNCTION__, __LINE__);
        _ReportCall(__FUNCTION__, __LINE__, "setsockopt IP_MULTICAST_ALL", saved, multicastAddr, multicastPort,
                    localAddr);
        goto fail;
    }

    // Bound to the group rather than the wildcard, so unicast to the port
    // and other groups on the same port never reach the callbacks.
    std::memset(&m_multicast_addr, 0, sizeof(m_multicast_addr));
    m_multicast_addr.sin_family = AF_INET;
    m_multicast_addr.sin_port = htons(multicastPort);
    // inet_addr already returns network byte order, so the address is stored unswapped, while the
    // port needs htons.
    m_multicast_addr.sin_addr.s_addr = ::inet_addr(multicastAddr);
    if (::bind(m_multicastFd, reinterpret_cast<struct sockaddr*>(&m_multicast_addr), sizeof(m_multicast_addr)) != 0)
    {
        saved = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] bind error", __FUNCTION__, __LINE__);
        _ReportCall(__FUNCTION__, __LINE__, "bind", saved, multicastAddr, multicastPort, localAddr);
        goto fail;
    }

    std::memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = ::inet_addr(multicastAddr);
    mreq.imr_interface.s_addr = ::inet_addr(localAddr);
    if (::setsockopt(m_multicastFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
    {
        saved = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt IP_ADD_MEMBERSHIP error", __FUNCTION__, __LINE__);
        _ReportCall(__FUNCTION__, __LINE__, "setsockopt IP_ADD_MEMBERSHIP", saved, multicastAddr, multicastPort,
                    localAddr);
        goto fail;
    }

    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] successful", __FUNCTION__, __LINE__);
    return 0;

fail:
    // The steps above have saved and logged their errno by now, so the close may overwrite it.
    _Close();
    return -1;
}
