// The AF_XDP socket: its memory area and rings, the take and release path
// (the frame checks are XdpFrame.h's, the program XdpProgram.h's, the
// interface's facts XdpInterface.cpp's, the fork handling XdpFork.cpp's).
#include "public/xdp/XdpSocket.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if KEST_WITH_XDP
#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#endif

namespace Kest_J62
{

#ifndef SOL_XDP
// Fallback for C library headers that do not define the constant; the number is part of the Linux
// socket interface.
#define SOL_XDP 283
#endif
#ifndef AF_XDP
#define AF_XDP 44
#endif

CXdpSocket::CXdpSocket()
    : m_rx(), m_fill(), m_heldAddr(0), m_lpHeldBytes(nullptr), m_heldLength(0), m_zeroCopy(false), m_lpUmem(nullptr),
      m_badFrames(), m_stamp(false), m_stampTai(0), m_badChecksums(0), m_refusedFrames(0), m_filter(),
      m_refCommonLog(CCommonLog::GetInstance()), m_xskFd(-1), m_queue(0), m_ifIndex(0), m_ifName(), m_program(),
      m_umem(), m_rxMap(), m_fillMap(), m_completionMap(), m_lpNextOpen(nullptr), m_registered(false)
{
}

CXdpSocket::~CXdpSocket()
{
    Close();
}
namespace
{

// Taking the descriptor by reference lets it be set to -1, so a second Close cannot close an
// unrelated descriptor that has since been given the same number.
void CloseFd(int& refFd)
{
    if (refFd >= 0)
    {
        ::close(refFd);
        refFd = -1;
    }
}

} // namespace

void CXdpSocket::Close()
{
    _Unregister();
    // The link first: once it is gone no frame is redirected any more.
    m_program.Close();
    CloseFd(m_xskFd);
    CMapping* const mappings[] = {&m_rxMap, &m_fillMap, &m_completionMap, &m_umem};
    for (CMapping* lpMapping : mappings)
    {
        if (lpMapping->lpAddr != nullptr)
        {
            ::munmap(lpMapping->lpAddr, lpMapping->nLength);
            lpMapping->lpAddr = nullptr;
            lpMapping->nLength = 0;
        }
    }
    m_rx = CRxRing();
    m_fill = CFillRing();
    m_lpUmem = nullptr;
    m_heldAddr = 0;
    m_lpHeldBytes = nullptr;
    m_heldLength = 0;
    m_badFrames.Set(0);
    m_stamp = false;
    m_stampTai = 0;
    m_badChecksums = 0;
    m_refusedFrames = 0;
    m_filter.m_lastSource = CFrameFilter::kNoSource;
    m_filter.m_localAddrCount = 0;
    m_zeroCopy = false;
}

#if !KEST_WITH_XDP

int32_t CXdpSocket::Open(const char*, uint16_t, const char*, int32_t, bool, bool)
{
    m_refCommonLog.WriteLog(LOG_ERROR,
                            "[%s] [%d] receive_mode xdp: the library was built without the xdp receive mode "
                            "(KEST_WITH_XDP=OFF, or clang, libbpf-dev or the kernel headers missing at build time)",
                            __FUNCTION__, __LINE__);
    return -1;
}

int32_t CXdpSocket::_Take(char*&)
{
    return -1;
}

void CXdpSocket::_Drop() {}

void CXdpSocket::_Wake() {}

int32_t CXdpSocket::GetDrops(uint64_t&, uint64_t&) const
{
    return -1;
}

int32_t CXdpSocket::ReadRingDrops(int, uint64_t&)
{
    return -1;
}

#else

namespace
{

const uint32_t kCompletionSize = 64; // never used: the socket has no transmit ring

} // namespace

// Gives up the frame that _Take has just rejected or found empty. _Take fills the m_held fields
// before its first test, so they describe this frame when Release runs.
void CXdpSocket::_Drop()
{
    Release();
}

// The call has no buffer and does not wait, so it brings no data and cannot stall the receive
// loop. Its result is ignored because the call itself is the kick.
void CXdpSocket::_Wake()
{
    // The kernel asked for a kick to go on filling the card's queue.
    (void)::recvfrom(m_xskFd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
}

int32_t CXdpSocket::_Take(char*& refPayload)
{
    const struct xdp_desc& refDesc = m_rx.lpDescs[m_rx.cachedCons & (kRingSize - 1)];
    // A backlog: the next frame's first lines are asked for now, so that
    // their way from the core that wrote them overlaps this frame's checks,
    // callback and, with stamps, the clock read, whose ordered TSC read
    // would otherwise leave no load of the next poll in flight.
    // A prefetch never faults, so an address the kernel got wrong (checked
    // when its frame is taken) costs nothing here.
    if (m_rx.cachedCons + 1 != m_rx.cachedProd)
    {
        const char* const lpNext = m_lpUmem + m_rx.lpDescs[(m_rx.cachedCons + 1) & (kRingSize - 1)].addr;
        __builtin_prefetch(lpNext);
        __builtin_prefetch(lpNext + 64);
        __builtin_prefetch(lpNext + 128);
    }
    // With stamps: the program's prefix, when the frame has one, is taken
    // off first; every check sees the Ethernet frame behind it, and the
    // prefix is held (and cleared) with the frame's bytes.
    const uint32_t prefix = m_stamp ? _TakeStamp(refDesc) : 0;
    const uint64_t addr = refDesc.addr + prefix;
    const uint32_t len = refDesc.len - prefix;
    m_heldAddr = addr & ~static_cast<uint64_t>(kFrameSize - 1);
    const uint32_t inFrame = static_cast<uint32_t>(addr & (kFrameSize - 1));
    uint8_t* const lpFrame = reinterpret_cast<uint8_t*>(m_lpUmem) + addr;
    // Until a payload is laid out: the bytes the kernel wrote, within the
    // frame's memory.
    const bool inUmem = addr < static_cast<uint64_t>(kFrames) * kFrameSize;
    m_lpHeldBytes = inUmem ? reinterpret_cast<char*>(lpFrame) - prefix : m_lpUmem;
    m_heldLength = !inUmem ? 0 : (len <= kFrameSize - inFrame ? len : kFrameSize - inFrame) + prefix;

    uint32_t offset = 0;
    uint32_t payload = 0;
    const EFrameVerdict verdict = CheckFrame(m_filter, lpFrame, len, inUmem ? kFrameSize - inFrame : 0, offset, payload);
    if (__builtin_expect(verdict != FRAME_TAKEN, false))
    {
        // As a socket poll: an empty datagram is taken and yields nothing.
        if (verdict != FRAME_EMPTY)
        {
            m_badFrames.Add();
            m_refusedFrames += verdict == FRAME_REFUSED ? 1 : 0;
            m_badChecksums += verdict == FRAME_BAD_CHECKSUM ? 1 : 0;
        }
        _Drop();
        return verdict == FRAME_EMPTY ? 0 : -1;
    }
    char* const lpPayload = reinterpret_cast<char*>(lpFrame) + offset;
    if (payload < kWindow)
    {
        char* const lpEnd = lpPayload + payload;
        if (__builtin_expect(m_zeroCopy, false))
        {
            std::memset(lpEnd, 0, kWindow - payload);
        }
        else
        {
            // The rest of the window is zero already; only frame bytes past
            // the UDP payload (padding) may stand in it.
            char* const lpFrameEnd = reinterpret_cast<char*>(lpFrame) + len;
            char* const lpWindowEnd = lpPayload + kWindow;
            char* const lpClearEnd = lpFrameEnd < lpWindowEnd ? lpFrameEnd : lpWindowEnd;
            if (lpEnd < lpClearEnd)
            {
                std::memset(lpEnd, 0, static_cast<std::size_t>(lpClearEnd - lpEnd));
            }
        }
    }
    // Release clears the frame and what a callback may have written into
    // its record, so this memory is zero again when the kernel reuses it.
    const uint32_t recordEnd = prefix + offset + kRecordExtent;
    if (recordEnd > m_heldLength)
    {
        m_heldLength = recordEnd;
    }
    refPayload = lpPayload;
    return static_cast<int32_t>(payload);
}

uint32_t CXdpSocket::_TakeStamp(const struct xdp_desc& refDesc)
{
    m_stampTai = 0;
    const uint64_t addr = refDesc.addr;
    // Within the memory area and one frame, and longer than the prefix
    // (else the checks see it as it is, and drop it).
    if (addr >= static_cast<uint64_t>(kFrames) * kFrameSize || refDesc.len <= kStampPrefix ||
        (addr & (kFrameSize - 1)) + kStampPrefix > kFrameSize)
    {
        return 0;
    }
    uint64_t words[2];
    std::memcpy(words, m_lpUmem + addr, sizeof(words));
    if (words[0] != kStampMagic)
    {
        return 0;
    }
    m_stampTai = static_cast<int64_t>(words[1]);
    return kStampPrefix;
}

int32_t CXdpSocket::GetDrops(uint64_t& refKernelDrops, uint64_t& refBadFrames) const
{
    if (ReadRingDrops(m_xskFd, refKernelDrops) != 0)
    {
        return -1;
    }
    refBadFrames = m_badFrames.Get();
    return 0;
}

int32_t CXdpSocket::ReadRingDrops(int nFd, uint64_t& refKernelDrops)
{
    if (nFd < 0)
    {
        return -1;
    }
    struct xdp_statistics stats;
    std::memset(&stats, 0, sizeof(stats));
    socklen_t length = sizeof(stats);
    if (::getsockopt(nFd, SOL_XDP, XDP_STATISTICS, &stats, &length) != 0)
    {
        return -1;
    }
    // rx_dropped already counts the frames lost to an empty fill ring in
    // copy mode; rx_fill_ring_empty_descs counts failed attempts, not frames.
    refKernelDrops = stats.rx_dropped + stats.rx_ring_full + stats.rx_invalid_descs;
    return 0;
}

int32_t CXdpSocket::Open(const char* lpGroup, uint16_t nPort, const char* lpLocalAddr, int32_t nQueue,
                         bool bForceCopy, bool bStamp)
{
    Close();
    m_stamp = bStamp;
    if (lpGroup == nullptr || lpLocalAddr == nullptr || nQueue < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] param is invalid", __FUNCTION__, __LINE__);
        return -1;
    }
    m_filter.m_group = ::inet_addr(lpGroup);
    m_filter.m_port = htons(nPort);
    m_queue = nQueue;
    // Before the first descriptor: a fork from another thread during the
    // start finds whatever is open so far.
    _Register();
    if (_FindInterface(lpLocalAddr) != 0 || _CheckMtu() != 0 || _CreateSocket(bForceCopy) != 0 ||
        m_program.Open(m_filter.m_group, m_filter.m_port, m_stamp, m_queue, m_xskFd, m_ifIndex, m_ifName) != 0)
    {
        Close();
        return -1;
    }
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] xdp receive on %s queue %d: %s XDP, %s", __FUNCTION__, __LINE__,
                            m_ifName, m_queue, m_program.Native() ? "native" : "generic",
                            m_zeroCopy ? "zero-copy" : "copy mode");
    return 0;
}

// Maps one kernel ring of m_xskFd, chosen by nOffset. The mapping is recorded only after success,
// because Close treats a non-null address as something to unmap and MAP_FAILED is not null.
int32_t CXdpSocket::_MapRing(CMapping& refMapping, uint64_t nOffset, std::size_t nLength, const char* lpName)
{
    void* lpAddr = ::mmap(nullptr, nLength, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_xskFd,
                          static_cast<off_t>(nOffset));
    if (lpAddr == MAP_FAILED)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mmap of the %s ring failed: %s", __FUNCTION__, __LINE__,
                                lpName, std::strerror(errno));
        return -1;
    }
    refMapping.lpAddr = lpAddr;
    refMapping.nLength = nLength;
    return 0;
}

int32_t CXdpSocket::_RegisterUmem(const struct xdp_umem_reg& refReg)
{
    if (::setsockopt(m_xskFd, SOL_XDP, XDP_UMEM_REG, &refReg, sizeof(refReg)) == 0)
    {
        return 0;
    }
    if (errno != ENOBUFS)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt XDP_UMEM_REG failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }
    // ENOBUFS: the area, charged to the user's locked memory (without
    // CAP_IPC_LOCK), does not fit under RLIMIT_MEMLOCK beside what the user
    // already has locked. An AF_XDP socket closed a moment ago (a restart,
    // systemctl restart, a receiver destroyed just before) still counts
    // there: the kernel releases its area from a work queue some time after
    // the close. So, when the limit can hold the area at all, the
    // registration is tried again for at most 2 s.
    struct rlimit limit;
    const bool bBounded = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    char limitText[48] = "unlimited";
    if (bBounded)
    {
        std::snprintf(limitText, sizeof(limitText), "%llu bytes", static_cast<unsigned long long>(limit.rlim_cur));
    }
    // The kernel compares whole pages.
    const uint64_t nPage = ::sysconf(_SC_PAGESIZE) > 0 ? static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 4096;
    const bool bFits = !bBounded || static_cast<uint64_t>(limit.rlim_cur) / nPage >= refReg.len / nPage;
    int saved = ENOBUFS;
    if (bFits)
    {
        m_refCommonLog.WriteLog(LOG_WARNING,
                                "[%s] [%d] setsockopt XDP_UMEM_REG: %s: the user's locked memory (RLIMIT_MEMLOCK %s) "
                                "cannot take the memory area of %llu bytes yet; an AF_XDP socket closed a moment ago "
                                "releases its area shortly after: trying again for up to 2 s",
                                __FUNCTION__, __LINE__, std::strerror(ENOBUFS), limitText,
                                static_cast<unsigned long long>(refReg.len));
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t deadline = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 2000000000LL;
        int64_t at = 0;
        do
        {
            ::usleep(10000);
            if (::setsockopt(m_xskFd, SOL_XDP, XDP_UMEM_REG, &refReg, sizeof(refReg)) == 0)
            {
                return 0;
            }
            saved = errno;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            at = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        } while (saved == ENOBUFS && at < deadline);
    }
    if (saved != ENOBUFS)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt XDP_UMEM_REG failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(saved));
        return -1;
    }
    m_refCommonLog.WriteLog(LOG_ERROR,
                            "[%s] [%d] setsockopt XDP_UMEM_REG failed: %s: the memory area of %llu bytes is charged "
                            "to the user's locked memory, RLIMIT_MEMLOCK %s%s; raise the limit (LimitMEMLOCK= "
                            "of a systemd unit, ulimit -l) or give the process CAP_IPC_LOCK",
                            __FUNCTION__, __LINE__, std::strerror(ENOBUFS), static_cast<unsigned long long>(refReg.len),
                            limitText, bFits ? ", held by other locked memory of the user for 2 s" : ", too small for it");
    return -1;
}

int32_t CXdpSocket::_CreateSocket(bool bForceCopy)
{
    m_xskFd = OffStandardStreams(::socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (m_xskFd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] socket(AF_XDP) failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }

    const std::size_t umemLength = static_cast<std::size_t>(kFrames) * kFrameSize;
    void* lpUmem = ::mmap(nullptr, umemLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                          -1, 0);
    if (lpUmem == MAP_FAILED)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mmap of the UMEM (%zu bytes) failed: %s", __FUNCTION__,
                                __LINE__, umemLength, std::strerror(errno));
        return -1;
    }
    m_umem.lpAddr = lpUmem;
    m_umem.nLength = umemLength;
    m_lpUmem = static_cast<char*>(lpUmem);

    struct xdp_umem_reg reg;
    std::memset(&reg, 0, sizeof(reg));
    reg.addr = reinterpret_cast<uint64_t>(lpUmem);
    reg.len = umemLength;
    reg.chunk_size = kFrameSize;
    reg.headroom = 0;
    if (_RegisterUmem(reg) != 0)
    {
        return -1;
    }
    const struct
    {
        int option;
        uint32_t size;
        const char* name;
    } rings[] = {
        {XDP_UMEM_FILL_RING, kRingSize, "XDP_UMEM_FILL_RING"},
        {XDP_UMEM_COMPLETION_RING, kCompletionSize, "XDP_UMEM_COMPLETION_RING"},
        {XDP_RX_RING, kRingSize, "XDP_RX_RING"},
    };
    for (const auto& refRing : rings)
    {
        if (::setsockopt(m_xskFd, SOL_XDP, refRing.option, &refRing.size, sizeof(refRing.size)) != 0)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] setsockopt %s failed: %s", __FUNCTION__, __LINE__,
                                    refRing.name, std::strerror(errno));
            return -1;
        }
    }
    struct xdp_mmap_offsets offsets;
    std::memset(&offsets, 0, sizeof(offsets));
    socklen_t length = sizeof(offsets);
    // A shorter answer is a kernel older than the need-wakeup flag (5.4).
    if (::getsockopt(m_xskFd, SOL_XDP, XDP_MMAP_OFFSETS, &offsets, &length) != 0 ||
        (length != sizeof(offsets) && (errno = EOPNOTSUPP) != 0))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getsockopt XDP_MMAP_OFFSETS failed: %s", __FUNCTION__,
                                __LINE__, std::strerror(errno));
        return -1;
    }
    if (_MapRing(m_fillMap, XDP_UMEM_PGOFF_FILL_RING, offsets.fr.desc + kRingSize * sizeof(uint64_t), "fill") != 0 ||
        _MapRing(m_completionMap, XDP_UMEM_PGOFF_COMPLETION_RING,
                 offsets.cr.desc + kCompletionSize * sizeof(uint64_t), "completion") != 0 ||
        _MapRing(m_rxMap, XDP_PGOFF_RX_RING, offsets.rx.desc + kRingSize * sizeof(struct xdp_desc), "receive") != 0)
    {
        return -1;
    }
    char* const lpFill = static_cast<char*>(m_fillMap.lpAddr);
    m_fill.lpProducer = reinterpret_cast<uint32_t*>(lpFill + offsets.fr.producer);
    m_fill.lpFlags = reinterpret_cast<uint32_t*>(lpFill + offsets.fr.flags);
    m_fill.lpAddrs = reinterpret_cast<uint64_t*>(lpFill + offsets.fr.desc);
    // Every frame goes to the kernel before the bind, so the first frames
    // find room at once.
    for (uint32_t i = 0; i < kFrames; ++i)
    {
        m_fill.lpAddrs[i & (kRingSize - 1)] = static_cast<uint64_t>(i) * kFrameSize;
    }
    m_fill.cachedProd = kFrames;
    __atomic_store_n(m_fill.lpProducer, m_fill.cachedProd, __ATOMIC_RELEASE);

    struct sockaddr_xdp address;
    std::memset(&address, 0, sizeof(address));
    address.sxdp_family = AF_XDP;
    address.sxdp_ifindex = m_ifIndex;
    address.sxdp_queue_id = static_cast<uint32_t>(m_queue);
    // Without a mode flag the kernel tries zero-copy and falls back to copy.
    address.sxdp_flags = XDP_USE_NEED_WAKEUP | (bForceCopy ? XDP_COPY : 0);
    // A socket on the queue that was closed a moment ago (a restart, a
    // receiver destroyed just before) still holds it until a kernel work
    // queue releases it: a busy queue is retried for at most half a second.
    int bound = ::bind(m_xskFd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    for (int i = 0; i < 50 && bound != 0 && errno == EBUSY; ++i)
    {
        ::usleep(10000);
        bound = ::bind(m_xskFd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    }
    if (bound != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] bind AF_XDP socket to %s queue %d failed: %s", __FUNCTION__,
                                __LINE__, m_ifName, m_queue, std::strerror(errno));
        return -1;
    }
    struct xdp_options options;
    std::memset(&options, 0, sizeof(options));
    length = sizeof(options);
    if (::getsockopt(m_xskFd, SOL_XDP, XDP_OPTIONS, &options, &length) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getsockopt XDP_OPTIONS failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }
    m_zeroCopy = (options.flags & XDP_OPTIONS_ZEROCOPY) != 0;

    char* const lpRx = static_cast<char*>(m_rxMap.lpAddr);
    m_rx.lpConsumer = reinterpret_cast<uint32_t*>(lpRx + offsets.rx.consumer);
    m_rx.lpDescs = reinterpret_cast<const struct xdp_desc*>(lpRx + offsets.rx.desc);
    m_rx.cachedCons = __atomic_load_n(m_rx.lpConsumer, __ATOMIC_RELAXED);
    m_rx.cachedProd = m_rx.cachedCons;
    // Set last: IsOpen() is true from here on.
    m_rx.lpProducer = reinterpret_cast<uint32_t*>(lpRx + offsets.rx.producer);
    return 0;
}

#endif // KEST_WITH_XDP

} // namespace Kest_J62
