// The receiver side of every round: each function here runs in a child
// process forked for its round and files what it sees in g_shared.
#include "Receivers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <immintrin.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
// After <time.h>: scm_timestamping is made of the C library's timespec.
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KestNetGfexMdApi.h"
#include "Rounds.h"
#include "Setup.h"

namespace KestBench
{

// Runs one receiver per round, either through the library or through a hand-written socket loop,
// and also times polls that find nothing. RunReceiver picks the loop by the spec's kind; the loops
// set up their socket or library instance first, then pass what arrives to OnRecord until it
// reports the end marker. Results leave through this pointer, so it has to be set before a Run
// function is called: they use it without a null check. A return of 2 means the setup failed, or,
// in the handoff, that time ran out.
CShared* g_shared = nullptr;

// Row order is the order of the tables; a kind's enumerator is its index.
const CReceiverKind kReceivers[RX_COUNT] = {
    {"KestStart+KestRecv", "lib-poll", "#d62728", true, ""},
    {"KestRecvStart", "lib-loop", "#ff7f0e", true, ""},
    {"busy recv (limit)", "busy", "#1f77b4", false, ""},
    {"blocking recv", "blocking", "#2ca02c", false, ""},
    {"epoll_wait", "epoll", "#9467bd", false, ""},
    {"KestRecv batch 32", "lib-batch", "#8c564b", true, "recv_batch=32\n"},
    {"recvmmsg loop, 32", "recvmmsg", "#17becf", false, ""},
    {"KestRecv, xdp mode", "lib-xdp", "#e377c2", true, "receive_mode=xdp\n"},
    {"KestRecv, sw stamps", "lib-stamp", "#bcbd22", true, "rx_timestamp=sw\n"},
    {"batch 32, sw stamps", "lib-batch-stamp", "#7f7f7f", true, "recv_batch=32\nrx_timestamp=sw\n"},
    {"recvmsg+TIMESTAMPING", "recvmsg-stamp", "#aec7e8", false, ""},
    {"xdp mode, sw stamps", "lib-xdp-stamp", "#ff9896", true, "receive_mode=xdp\nrx_timestamp=sw\n"},
    {"recvmmsg+TIMESTAMPING", "recvmmsg-stamp", "#c49c94", false, ""},
};

namespace
{

// Has to agree with recv_batch=32 in the rows of kReceivers, so that the library's batches and the
// hand-written recvmmsg loops are compared at the same size.
const int kBatch = 32;

// The same few instructions after every receive, whoever received: take the
// arrival time first, then file the sample (Setup.h). nStampNs, when not 0,
// is the time from the receive stamp to the callback (or to the return of
// the hand-written receive), filed beside it. Returns true on the end marker.
inline bool OnRecord(const char* lpRecord, int64_t nStampNs = 0)
{
    CShared& sh = *g_shared;
    return FileRecord(sh, sh.m_go, sh.m_n, lpRecord, true, true, sh.m_stamp, nStampNs);
}

// The callback side of the library kinds: L1 records go to OnRecord, L2 records are dropped. It is
// handed to the library by reference, so it has to outlive the api object's use of it.
struct CBenchSpi final : CKestNetGfexMdSpi
{
    // Set on the end marker and not cleared again, so a marker followed by more records in the
    // same poll still ends RunLibPoll's loop.
    volatile bool m_end = false;
    // Set for the kinds with stamps: each callback asks for its record's.
    CKestNetGfexMdApi* m_stampApi = nullptr;
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        // 0 tells OnRecord that there is no stamp time to file.
        int64_t stampNs = 0;
        if (m_stampApi != nullptr)
        {
            // A queued drain files no stamp to callback time: there the host
            // reads its stamps, as every stamped host does, without the
            // second clock read that measures them, which would otherwise be
            // charged to the stamps' cost against the unstamped drain.
            const bool bMeasure = g_shared->m_paused.load(std::memory_order_relaxed) == 0;
            // Read on the realtime clock, which the kernel's software stamps also use, and before
            // KestRxTime so that the lookup's own cost stays out of the difference.
            const int64_t entry = bMeasure ? RealNowNs() : 0;
            KestGfexRxTimeType rxTime;
            rxTime.size = sizeof(rxTime);
            // Called even when nothing is measured, so that a queued drain still pays for the
            // lookup. The stamps in rxTime are read only after the returned bits say they are
            // there.
            const int32_t sources = m_stampApi->KestRxTime(pMd, &rxTime);
            if (!bMeasure)
            {
                stampNs = 0;
            }
            else if (sources > 0 && (sources & KEST_RXTIME_XDP) != 0)
            {
                // The xdp stamp wins when both bits are set. The test for a positive result
                // matters because a negative one such as -1 has the flag bits set too. An entry of
                // 1000500 and a stamp of 1000200 file 300 ns.
                stampNs = entry - rxTime.xdp_ns;
            }
            else if (sources > 0 && (sources & KEST_RXTIME_KERNEL) != 0)
            {
                stampNs = entry - rxTime.kernel_ns;
            }
        }
        if (OnRecord(reinterpret_cast<const char*>(pMd), stampNs))
        {
            m_end = true;
        }
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

// Gives the size in force, not the one asked for: Linux doubles the requested value, so a request
// of 1000000 that was granted reads back as 2000000. -1 when the option cannot be read.
int ReadRcvbuf(int fd)
{
    int size = 0;
    socklen_t len = sizeof(size);
    return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

// The library's socket is the one of this process bound to the link's group
// and port; its receive buffer shows whether the configuration's rcvbuf was
// applied. -1 when there is none.
int LibraryRcvbuf(const CLink& refLink)
{
    // The names in this directory are the process's open descriptors, so the library's socket can
    // be found without the library handing it out.
    DIR* lpDir = opendir("/proc/self/fd");
    if (lpDir == nullptr)
    {
        return -1;
    }
    int size = -1;
    // The open directory has a descriptor of its own, which turns up in the listing and is skipped
    // below.
    const int self = dirfd(lpDir);
    for (struct dirent* lpEntry = readdir(lpDir); lpEntry != nullptr; lpEntry = readdir(lpDir))
    {
        char* lpEnd = nullptr;
        const long fd = std::strtol(lpEntry->d_name, &lpEnd, 10);
        struct stat st;
        // "." and ".." give no digits, so lpEnd stays at the start of the name and they are
        // skipped; "7" is consumed to its end and goes on to the socket test.
        if (*lpEnd != '\0' || lpEnd == lpEntry->d_name || fd == self || fstat(static_cast<int>(fd), &st) != 0 ||
            !S_ISSOCK(st.st_mode))
        {
            continue;
        }
        struct sockaddr_in addr;
        socklen_t len = sizeof(addr);
        // The family is tested before port and address, as those fields mean nothing for a socket
        // of another family. The first match ends the search.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && addr.sin_port == htons(refLink.m_port) &&
            addr.sin_addr.s_addr == inet_addr(refLink.m_group))
        {
            size = ReadRcvbuf(static_cast<int>(fd));
            break;
        }
    }
    closedir(lpDir);
    return size;
}

// Six kinds share this loop and differ in their configuration and in whether m_stampApi is set.
// The api is destroyed while spi is still in scope.
int RunLibPoll(const CChildSpec& refSpec)
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (api.KestStart(spi, refSpec.m_config.c_str()) != 0)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return 2;
    }
    // Can be looked up only after KestStart has succeeded, since the socket belongs to the
    // library.
    g_shared->m_rcvbuf.store(LibraryRcvbuf(*refSpec.m_link));
    if (refSpec.m_rx == RX_LIB_STAMP || refSpec.m_rx == RX_LIB_BATCH_STAMP || refSpec.m_rx == RX_LIB_XDP_STAMP)
    {
        // Done before the first KestRecv, so that the records polled below have their stamps
        // looked up. For the other kinds the pointer stays null and the callback skips the lookup
        // and both clock decisions.
        spi.m_stampApi = &api;
    }
    while (!spi.m_end)
    {
        // A result of 0 or more keeps the loop polling, whether or not a record came; a negative
        // one ends it.
        if (api.KestRecv() < 0)
        {
            break;
        }
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return 0;
}

// Here the library owns the loop: KestRecvStart takes spi and configuration in one call, and the
// api is destroyed as soon as it returns, so the records have to be delivered within that call. No
// receive buffer size is filed for this kind.
int RunLibLoop(const CChildSpec& refSpec)
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t rc = api.KestRecvStart(spi, refSpec.m_config.c_str());
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return rc == 0 ? 0 : 2;
}

// The hand-written loops: busy-polling a non-blocking socket (the limit) or
// sleeping in a blocking recv; the same code otherwise.
int RunRecvLoop(const CChildSpec& refSpec, bool bNonBlocking)
{
    int fd = OpenReceiver(*refSpec.m_link, refSpec.m_link->m_port, bNonBlocking, refSpec.m_rcvbuf);
    if (fd < 0 || !PinTo(refSpec.m_cpu))
    {
        return 2;
    }
    g_shared->m_rcvbuf.store(ReadRcvbuf(fd));
    alignas(64) char buffer[kRecvSize];
    for (;;)
    {
        // The record begins 6 bytes into the datagram. An empty datagram or an error, such as
        // EAGAIN from the non-blocking socket, just leads to the next recv.
        if (::recv(fd, buffer, kRecvSize, 0) > 0 && OnRecord(buffer + 6))
        {
            break;
        }
    }
    ::close(fd);
    return 0;
}

// The busy loop of a program that reads the kernel's software stamp itself:
// recvmsg with SO_TIMESTAMPING, the clock read as it returns, the stamp
// parsed out of the control data.
int RunRecvmsgStampLoop(const CChildSpec& refSpec)
{
    int fd = OpenReceiver(*refSpec.m_link, refSpec.m_link->m_port, true, refSpec.m_rcvbuf);
    // Both flags are needed: the first has the kernel take a software stamp on receive, the second
    // has it reported in the control data.
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) != 0 || !PinTo(refSpec.m_cpu))
    {
        return 2;
    }
    g_shared->m_rcvbuf.store(ReadRcvbuf(fd));
    alignas(64) char buffer[kRecvSize];
    // Room for exactly one timestamping message; if more control data came, the kernel would set
    // MSG_CTRUNC and the stamp would be ignored below.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct scm_timestamping))];
    struct iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = kRecvSize;
    for (;;)
    {
        struct msghdr msg;
        // Rebuilt on each pass because recvmsg overwrites msg_controllen with the length it used.
        // Left alone, a message without control data would leave no room for the next stamp.
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (::recvmsg(fd, &msg, 0) <= 0)
        {
            continue;
        }
        // As the library's stamped host: no clock read in a queued drain.
        const bool bMeasure = g_shared->m_paused.load(std::memory_order_relaxed) == 0;
        const int64_t entry = bMeasure ? RealNowNs() : 0;
        int64_t stampNs = 0;
        const struct cmsghdr* lpCmsg = CMSG_FIRSTHDR(&msg);
        // Only the first control message is looked at, and it counts only if it is complete and of
        // the right level, type and length. Otherwise the record is still filed, without a stamp
        // time.
        if ((msg.msg_flags & MSG_CTRUNC) == 0 && lpCmsg != nullptr && lpCmsg->cmsg_level == SOL_SOCKET &&
            lpCmsg->cmsg_type == SCM_TIMESTAMPING && lpCmsg->cmsg_len >= CMSG_LEN(sizeof(struct scm_timestamping)))
        {
            struct scm_timestamping stamps;
            // Copied out rather than read through a cast pointer, which avoids alignment and
            // aliasing trouble.
            std::memcpy(&stamps, CMSG_DATA(lpCmsg), sizeof(stamps));
            // ts[0] is the software stamp. 2 s and 500 ns become 2000000500.
            const int64_t kernel = static_cast<int64_t>(stamps.ts[0].tv_sec) * 1000000000LL + stamps.ts[0].tv_nsec;
            // A zero stamp means none was taken; subtracting it would file the whole time since
            // the epoch as a delay.
            stampNs = kernel != 0 && bMeasure ? entry - kernel : 0;
        }
        if (OnRecord(buffer + 6, stampNs))
        {
            break;
        }
    }
    ::close(fd);
    return 0;
}

// Up to 32 datagrams a system call; every one is filed as the busy loop
// files its one.
int RunMmsgLoop(const CChildSpec& refSpec)
{
    int fd = OpenReceiver(*refSpec.m_link, refSpec.m_link->m_port, true, refSpec.m_rcvbuf);
    if (fd < 0 || !PinTo(refSpec.m_cpu))
    {
        return 2;
    }
    g_shared->m_rcvbuf.store(ReadRcvbuf(fd));
    alignas(64) static char buffers[kBatch][kRecvSize];
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i)
    {
        iov[i].iov_base = buffers[i];
        iov[i].iov_len = kRecvSize;
        // Zeroed before the pointers go in, so that name and control stay null. With no control
        // data asked for, the headers can be reused call after call without a reset.
        std::memset(&msgs[i], 0, sizeof(msgs[i]));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    bool bEnd = false;
    while (!bEnd)
    {
        // On the non-blocking socket this returns what is queued, up to kBatch, without waiting
        // for a full batch. With nothing queued it returns -1 and the loop below runs zero times.
        const int count = recvmmsg(fd, msgs, kBatch, 0, nullptr);
        for (int i = 0; i < count; ++i)
        {
            // OnRecord stands before bEnd in the expression so that it still runs once the marker
            // was seen: with the marker at index 3 of 5 messages, index 4 is filed too.
            bEnd = (msgs[i].msg_len > 0 && OnRecord(buffers[i] + 6)) || bEnd;
        }
    }
    ::close(fd);
    return 0;
}

// What a program that batches and reads the kernel's stamps itself pays:
// recvmmsg of 32 with SO_TIMESTAMPING, each message's stamp parsed and its
// control length offered again. For the drain (it files no stamp time).
int RunMmsgStampLoop(const CChildSpec& refSpec)
{
    int fd = OpenReceiver(*refSpec.m_link, refSpec.m_link->m_port, true, refSpec.m_rcvbuf);
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) != 0 || !PinTo(refSpec.m_cpu))
    {
        return 2;
    }
    g_shared->m_rcvbuf.store(ReadRcvbuf(fd));
    constexpr size_t kControl = CMSG_SPACE(sizeof(struct scm_timestamping));
    alignas(64) static char buffers[kBatch][kRecvSize];
    alignas(struct cmsghdr) static char controls[kBatch][kControl];
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i)
    {
        iov[i].iov_base = buffers[i];
        iov[i].iov_len = kRecvSize;
        std::memset(&msgs[i], 0, sizeof(msgs[i]));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = kControl;
    }
    // The stamp is parsed but not filed; the volatile store keeps the compiler from dropping the
    // work whose cost is wanted.
    volatile int64_t sink = 0;
    bool bEnd = false;
    while (!bEnd)
    {
        const int count = recvmmsg(fd, msgs, kBatch, 0, nullptr);
        for (int i = 0; i < count; ++i)
        {
            struct msghdr& refHdr = msgs[i].msg_hdr;
            const struct cmsghdr* lpCmsg = CMSG_FIRSTHDR(&refHdr);
            if ((refHdr.msg_flags & MSG_CTRUNC) == 0 && lpCmsg != nullptr && lpCmsg->cmsg_level == SOL_SOCKET &&
                lpCmsg->cmsg_type == SCM_TIMESTAMPING &&
                lpCmsg->cmsg_len >= CMSG_LEN(sizeof(struct scm_timestamping)))
            {
                struct scm_timestamping stamps;
                std::memcpy(&stamps, CMSG_DATA(lpCmsg), sizeof(stamps));
                sink = static_cast<int64_t>(stamps.ts[0].tv_sec) * 1000000000LL + stamps.ts[0].tv_nsec;
            }
            // recvmmsg has replaced this with the length used, so the full room has to be offered
            // again before the next call. It comes after the parsing, because CMSG_FIRSTHDR
            // depends on the received length.
            refHdr.msg_controllen = kControl;
            bEnd = (msgs[i].msg_len > 0 && OnRecord(buffers[i] + 6)) || bEnd;
        }
    }
    (void)sink;
    ::close(fd);
    return 0;
}

int RunEpoll(const CChildSpec& refSpec)
{
    int fd = OpenReceiver(*refSpec.m_link, refSpec.m_link->m_port, true, refSpec.m_rcvbuf);
    int ep = epoll_create1(0);
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // Both descriptors are checked here together. The registration is level-triggered, so data
    // left in the socket wakes the next epoll_wait again.
    if (fd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 || !PinTo(refSpec.m_cpu))
    {
        return 2;
    }
    g_shared->m_rcvbuf.store(ReadRcvbuf(fd));
    alignas(64) char buffer[kRecvSize];
    struct epoll_event events[8];
    for (;;)
    {
        if (epoll_wait(ep, events, 8, -1) <= 0)
        {
            continue;
        }
        bool bEnd = false;
        // One wake-up empties the queue. This needs the non-blocking socket: on a blocking one the
        // last recv would sleep instead of returning to epoll_wait.
        while (::recv(fd, buffer, kRecvSize, 0) > 0)
        {
            bEnd = OnRecord(buffer + 6) || bEnd;
        }
        // Looked at only after the queue is empty, so records queued behind the marker are filed
        // as well.
        if (bEnd)
        {
            break;
        }
    }
    ::close(ep);
    ::close(fd);
    return 0;
}

// ---------------------------------------------------------------- empty-poll cost

inline void ClearSse(char* lpBuffer)
{
    // Aligned stores need lpBuffer on a 16-byte boundary, and the steps of 64 need kRecvSize to be
    // a multiple of 64 to stay inside the buffer.
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < kRecvSize; i += 64)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i + 16), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i + 32), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i + 48), zero);
        // Emits no instruction, but makes the compiler assume the buffer is read here, so the
        // stores cannot be removed or merged into something else.
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

// AVX code is generated for this function alone, so it may be called only when g_hasAvx is true;
// elsewhere it would die on an illegal instruction. The buffer has to be 32-byte aligned and
// kRecvSize a multiple of 128: with 192, the second pass would write up to byte 255.
__attribute__((target("avx"), noinline)) void ClearAvx(char* lpBuffer)
{
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < kRecvSize; i += 128)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i), zero);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i + 32), zero);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i + 64), zero);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i + 96), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

const bool g_hasAvx = __builtin_cpu_supports("avx");

// The instruction advances rdi and counts rcx down, hence the local copies as in-out operands. It
// works in 8-byte words, so 2048 bytes would take a count of 256.
inline void ClearRepStos(char* lpBuffer)
{
    void* lpDst = lpBuffer;
    size_t count = kRecvSize / 8;
    __asm__ volatile("rep stosq" : "+D"(lpDst), "+c"(count) : "a"(0ULL) : "memory");
}

// Called through a volatile pointer so that the compiler cannot see the target and replace the
// call with inline stores; the C library's memset itself is timed.
void* (*volatile g_memset)(void*, int, size_t) = std::memset;

// Mean time of one call in ns. The two clock reads are spread over the batch: 2000 polls in 600000
// ns give 300. nCount has to be above 0.
template <typename TPoll>
double TimeBatch(int nCount, TPoll&& poll)
{
    const int64_t start = NowNs();
    for (int i = 0; i < nCount; ++i)
    {
        poll();
    }
    return static_cast<double>(NowNs() - start) / nCount;
}

} // namespace

// A negative CPU means no pinning and counts as success. Otherwise the calling thread is bound to
// that one CPU.
bool PinTo(int nCpu)
{
    if (nCpu < 0)
    {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Returns a bound and joined socket that the caller has to close, or -1 after reporting the
// reason. An nRcvbuf of 0 keeps the system's default size.
int OpenReceiver(const CLink& refLink, uint16_t nPort, bool bNonBlocking, int nRcvbuf)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return -1;
    }
    int on = 1;
    int off = 0;
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    // Binding to the group rather than to any address keeps out datagrams sent to other addresses
    // on the same port.
    addr.sin_addr.s_addr = inet_addr(refLink.m_group);
    struct ip_mreq mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = inet_addr(refLink.m_group);
    mreq.imr_interface.s_addr = inet_addr(refLink.m_local);
    // SO_RCVBUFFORCE can pass the system's limit but needs privilege; without it SO_RCVBUF is
    // tried, which is silently capped, so callers read the size back. Address reuse has to precede
    // bind to let sockets share the group and port, and the buffer is sized before datagrams can
    // arrive. Switching IP_MULTICAST_ALL off limits delivery to groups this socket joined. The
    // chain stops at the first failure, which leaves its errno for the message.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        (nRcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &nRcvbuf, sizeof(nRcvbuf)) != 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nRcvbuf, sizeof(nRcvbuf)) != 0) ||
        (bNonBlocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
    {
        // Printed before the close, which could change errno.
        std::fprintf(stderr, "kest_bench: receiver socket: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int RunReceiver(const CChildSpec& refSpec)
{
    switch (refSpec.m_rx)
    {
    case RX_LIB_POLL:
    case RX_LIB_BATCH:
    case RX_LIB_XDP:
    case RX_LIB_STAMP:
    case RX_LIB_BATCH_STAMP:
    case RX_LIB_XDP_STAMP:
        return RunLibPoll(refSpec);
    case RX_RECVMSG_STAMP:
        return RunRecvmsgStampLoop(refSpec);
    case RX_LIB_LOOP:
        return RunLibLoop(refSpec);
    case RX_BUSY:
        return RunRecvLoop(refSpec, true);
    case RX_BLOCK:
        return RunRecvLoop(refSpec, false);
    case RX_EPOLL:
        return RunEpoll(refSpec);
    case RX_MMSG:
        return RunMmsgLoop(refSpec);
    case RX_MMSG_STAMP:
        return RunMmsgStampLoop(refSpec);
    default:
        return 2;
    }
}

// Times polls of two library instances beside bare system calls, buffer clears and clock reads, so
// that a library poll can be set against its parts. The bare socket listens on kIdlePort, apart
// from the round's traffic.
int RunPollCost(const CChildSpec& refSpec, const char* lpBatchConfig, bool bQuick)
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (api.KestStart(spi, refSpec.m_config.c_str()) != 0)
    {
        return 2;
    }
    CBenchSpi batchSpi;
    CKestNetGfexMdApi& batchApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (batchApi.KestStart(batchSpi, lpBatchConfig) != 0)
    {
        return 2;
    }
    int fd = OpenReceiver(*refSpec.m_link, kIdlePort, true, 0);
    int ep = epoll_create1(0);
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (fd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
    {
        return 2;
    }
    alignas(64) char buffer[kRecvSize];
    struct epoll_event events[8];
    // An empty recvmmsg of a batch's size: what burst mode's empty poll
    // cannot go below. Nothing ever arrives, so one buffer serves all.
    struct mmsghdr msgs[kBatch];
    struct iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = kRecvSize;
    std::memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kBatch; ++i)
    {
        msgs[i].msg_hdr.msg_iov = &iov;
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    volatile int64_t sink = 0;
    // Clears and clock reads are far shorter than a system call, so they get ten times as many
    // repetitions to keep the clock reads around a batch negligible.
    const int sysCount = bQuick ? 2000 : 20000;
    const int clearCount = bQuick ? 20000 : 200000;
    // Kinds alternate batch by batch so that drift falls on all alike.
    for (int b = 0; b < kPollBatches; ++b)
    {
        CShared& sh = *g_shared;
        sh.m_pollNs[POLL_LIB][b] = TimeBatch(sysCount, [&] { sink = api.KestRecv(); });
        sh.m_pollNs[POLL_LIB_BATCH][b] = TimeBatch(sysCount, [&] { sink = batchApi.KestRecv(); });
        sh.m_pollNs[POLL_BARE][b] = TimeBatch(sysCount, [&] { sink = ::recv(fd, buffer, kRecvSize, 0); });
        sh.m_pollNs[POLL_BARE_MMSG][b] =
            TimeBatch(sysCount, [&] { sink = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr); });
        // Clearing and receiving are timed together here and the clear alone further down, as the
        // cost of the pair need not be the sum of the two.
        sh.m_pollNs[POLL_BARE_CLEAR][b] = TimeBatch(sysCount, [&] {
            ClearSse(buffer);
            sink = ::recv(fd, buffer, kRecvSize, 0);
        });
        // Without AVX a 0 is filed, which stands for not measured.
        sh.m_pollNs[POLL_BARE_CLEAR_AVX][b] = g_hasAvx ? TimeBatch(sysCount, [&] {
            ClearAvx(buffer);
            sink = ::recv(fd, buffer, kRecvSize, 0);
        })
                                                       : 0;
        // A timeout of 0 makes epoll_wait return at once instead of sleeping.
        sh.m_pollNs[POLL_EPOLL0][b] = TimeBatch(sysCount, [&] { sink = epoll_wait(ep, events, 8, 0); });
        sh.m_pollNs[POLL_CLEAR_SSE][b] = TimeBatch(clearCount, [&] { ClearSse(buffer); });
        sh.m_pollNs[POLL_CLEAR_AVX][b] = g_hasAvx ? TimeBatch(clearCount, [&] { ClearAvx(buffer); }) : 0;
        sh.m_pollNs[POLL_CLEAR_MEMSET][b] = TimeBatch(clearCount, [&] {
            g_memset(buffer, 0, kRecvSize);
            __asm__ volatile("" : : "r"(buffer) : "memory");
        });
        sh.m_pollNs[POLL_CLEAR_REPSTOS][b] = TimeBatch(clearCount, [&] { ClearRepStos(buffer); });
        sh.m_pollNs[POLL_CLOCK][b] = TimeBatch(clearCount, [&] { sink = NowNs(); });
        sh.m_pollNs[POLL_CLOCK_REALTIME][b] = TimeBatch(clearCount, [&] { sink = RealNowNs(); });
        // The fence keeps rdtsc from being executed ahead of earlier instructions. The tick value
        // is discarded; what is filed is the ns that such a read takes.
        sh.m_pollNs[POLL_TSC_ORDERED][b] = TimeBatch(clearCount, [&] {
            _mm_lfence();
            sink = static_cast<int64_t>(__rdtsc());
        });
    }
    (void)sink;
    ::close(ep);
    ::close(fd);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(batchApi);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return 0;
}

// Only KestStart lies between the clock reads; creating and destroying the api stay outside. The
// child returns 0 even when the start fails, so the outcome has to be taken from m_startRc.
int RunTimedStart(const CChildSpec& refSpec)
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int64_t start = NowNs();
    const int32_t rc = api.KestStart(spi, refSpec.m_config.c_str());
    const int64_t took = NowNs() - start;
    g_shared->m_startNs.store(took);
    g_shared->m_startRc.store(rc);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return 0;
}

int RunVethPollCost(const char* lpSocketConfig, const char* lpXdpConfig, bool bQuick)
{
    CBenchSpi socketSpi;
    CKestNetGfexMdApi& socketApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    CBenchSpi xdpSpi;
    CKestNetGfexMdApi& xdpApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (socketApi.KestStart(socketSpi, lpSocketConfig) != 0 || xdpApi.KestStart(xdpSpi, lpXdpConfig) != 0)
    {
        return 2;
    }
    volatile int64_t sink = 0;
    const int sysCount = bQuick ? 2000 : 20000;
    // An empty xdp poll is some hundred times cheaper: as many more polls
    // give each batch a comparable length.
    const int ringCount = sysCount * 100;
    for (int b = 0; b < kPollBatches; ++b)
    {
        // Row 0 is the socket mode, row 1 the xdp mode, taken in turn so that drift falls on both.
        // TimeBatch divides by the count it was given, so both are ns a poll despite 20000 polls
        // against 2000000.
        g_shared->m_vethPollNs[0][b] = TimeBatch(sysCount, [&] { sink = socketApi.KestRecv(); });
        g_shared->m_vethPollNs[1][b] = TimeBatch(ringCount, [&] { sink = xdpApi.KestRecv(); });
    }
    (void)sink;
    CKestNetGfexMdApi::DestroyKestGfexMdApi(xdpApi);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(socketApi);
    return 0;
}

// The answering side of a ping-pong over m_ball: it waits for odd values and replies with the next
// even one, while the other side has to supply the odd ones.
int RunHandoffChild(int nCpu, int nCount)
{
    if (!PinTo(nCpu))
    {
        return 2;
    }
    std::atomic<uint32_t>& ball = g_shared->m_ball;
    // One limit of 5 s for all the rounds together, so the child does not spin for ever if the
    // other side stops.
    const int64_t deadline = NowNs() + 5000000000LL;
    for (int i = 0; i < nCount; ++i)
    {
        // Round 0 waits for 1 and stores 2, round 1 waits for 3 and stores 4; a value left from an
        // earlier turn is therefore not mistaken for the next.
        const uint32_t mine = static_cast<uint32_t>(2 * i + 1);
        // Spins without yielding, since a sleep would add wake-up time to the handoff. The acquire
        // load and the release store below order what each side wrote before passing the ball.
        while (ball.load(std::memory_order_acquire) != mine)
        {
            if (NowNs() > deadline)
            {
                return 2;
            }
        }
        ball.store(mine + 1, std::memory_order_release);
    }
    return 0;
}

} // namespace KestBench
