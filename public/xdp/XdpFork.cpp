// The fork handling of the xdp sockets: a child forked without exec gets
// no part of an open socket (XdpSocket.h).
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "public/xdp/XdpSocket.h"

namespace Kest_J62
{

namespace
{

// The sockets open in this process, and the lock of that list; a forked
// child's handler takes neither the list's lock nor anything else: the
// prepare handler holds the lock across the fork.
pthread_mutex_t s_openLock = PTHREAD_MUTEX_INITIALIZER;
CXdpSocket* s_lpOpenList = nullptr;
pthread_once_t s_atforkOnce = PTHREAD_ONCE_INIT;

// What a forked child's sockets point at: a ring that never holds a frame.
struct
{
    uint32_t producer;
    uint32_t consumer;
    uint32_t fillProducer;
    uint32_t flags;
} s_emptyRing = {0, 0, 0, 0};

} // namespace

void CXdpSocket::_PrepareFork()
{
    (void)pthread_mutex_lock(&s_openLock);
}

void CXdpSocket::_ParentAfterFork()
{
    (void)pthread_mutex_unlock(&s_openLock);
}

void CXdpSocket::_ChildAfterFork()
{
    // The child has one thread, this one: the list is as the lock left it.
    for (CXdpSocket* lpSocket = s_lpOpenList; lpSocket != nullptr;)
    {
        CXdpSocket* const lpNext = lpSocket->m_lpNextOpen;
        lpSocket->_ForgetInChild();
        lpSocket = lpNext;
    }
    s_lpOpenList = nullptr;
    (void)pthread_mutex_init(&s_openLock, nullptr);
}

void CXdpSocket::_Register()
{
    // Once per process; glibc removes the handlers when a host unloads the
    // library.
    (void)pthread_once(&s_atforkOnce, [] {
        (void)pthread_atfork(&CXdpSocket::_PrepareFork, &CXdpSocket::_ParentAfterFork,
                             &CXdpSocket::_ChildAfterFork);
    });
    (void)pthread_mutex_lock(&s_openLock);
    m_lpNextOpen = s_lpOpenList;
    s_lpOpenList = this;
    m_registered = true;
    (void)pthread_mutex_unlock(&s_openLock);
}

void CXdpSocket::_Unregister()
{
    if (!m_registered)
    {
        return;
    }
    (void)pthread_mutex_lock(&s_openLock);
    for (CXdpSocket** lpLink = &s_lpOpenList; *lpLink != nullptr; lpLink = &(*lpLink)->m_lpNextOpen)
    {
        if (*lpLink == this)
        {
            *lpLink = m_lpNextOpen;
            break;
        }
    }
    m_lpNextOpen = nullptr;
    m_registered = false;
    (void)pthread_mutex_unlock(&s_openLock);
}

void CXdpSocket::_ForgetInChild()
{
    // close and munmap only: system calls that take no lock of the process.
    // The mappings hold the socket too, so they must go for the queue to be
    // released when the parent closes.
    m_program.ForgetInChild();
    if (m_xskFd >= 0)
    {
        (void)::close(m_xskFd);
        m_xskFd = -1;
    }
    CMapping* const mappings[] = {&m_rxMap, &m_fillMap, &m_completionMap, &m_umem};
    for (CMapping* lpMapping : mappings)
    {
        if (lpMapping->lpAddr != nullptr)
        {
            (void)::munmap(lpMapping->lpAddr, lpMapping->nLength);
            lpMapping->lpAddr = nullptr;
            lpMapping->nLength = 0;
        }
    }
    m_rx.cachedProd = 0;
    m_rx.cachedCons = 0;
    m_rx.lpDescs = nullptr;
    m_rx.lpConsumer = &s_emptyRing.consumer;
    m_rx.lpProducer = &s_emptyRing.producer;
    m_fill.cachedProd = 0;
    m_fill.lpAddrs = nullptr;
    m_fill.lpProducer = &s_emptyRing.fillProducer;
    m_fill.lpFlags = &s_emptyRing.flags;
    m_lpUmem = nullptr;
    m_lpHeldBytes = nullptr;
    m_heldLength = 0;
    m_lpNextOpen = nullptr;
    m_registered = false;
}

} // namespace Kest_J62
