#include "public/xdp/XdpSocket.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if KEST_WITH_XDP
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "kest_xdp_program.h"
#endif

namespace Kest_J62
{

#ifndef SOL_XDP
#define SOL_XDP 283
#endif
#ifndef AF_XDP
#define AF_XDP 44
#endif

CXdpSocket::CXdpSocket()
    : m_rx(), m_fill(), m_heldAddr(0), m_lpHeldBytes(nullptr), m_heldLength(0), m_zeroCopy(false), m_lpUmem(nullptr),
      m_group(0), m_port(0), m_badFrames(), m_stamp(false), m_stampTai(0), m_badChecksums(0), m_refusedFrames(0), m_lastSource(kNoSource),
      m_mac(), m_localAddrs(), m_localAddrCount(0), m_acceptLocal(false), m_routeLocalnet(false),
      m_refCommonLog(CCommonLog::GetInstance()), m_xskFd(-1),
      m_socketMapFd(-1), m_dataMapFd(-1), m_progFd(-1), m_linkFd(-1), m_queue(0), m_ifIndex(0), m_ifName(),
      m_native(false), m_umem(), m_rxMap(),
      m_fillMap(), m_completionMap(), m_lpNextOpen(nullptr), m_registered(false)
{
}

CXdpSocket::~CXdpSocket()
{
    Close();
}

namespace
{

void CloseFd(int& refFd)
{
    if (refFd >= 0)
    {
        ::close(refFd);
        refFd = -1;
    }
}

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
    int* const fds[] = {&m_linkFd, &m_progFd, &m_xskFd, &m_socketMapFd, &m_dataMapFd};
    for (int* lpFd : fds)
    {
        if (*lpFd >= 0)
        {
            (void)::close(*lpFd);
            *lpFd = -1;
        }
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

void CXdpSocket::Close()
{
    _Unregister();
    // The link first: once it is gone no frame is redirected any more.
    CloseFd(m_linkFd);
    CloseFd(m_progFd);
    CloseFd(m_xskFd);
    CloseFd(m_socketMapFd);
    CloseFd(m_dataMapFd);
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
    m_lastSource = kNoSource;
    m_localAddrCount = 0;
    m_zeroCopy = false;
    m_native = false;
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

bool CXdpSocket::_KernelTakes(const uint8_t*, const uint8_t*, uint32_t)
{
    return false;
}

bool CXdpSocket::_SourceAccepted(uint32_t) const
{
    return false;
}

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

const uint32_t kEthHeader = 14;
const uint32_t kUdpHeader = 8;
const uint32_t kCompletionSize = 64; // never used: the socket has no transmit ring

// A new descriptor (close-on-exec already) moved off 0, 1 and 2: a host
// that closed its standard streams would otherwise write its output into
// the socket or a map, or close them when it points the streams elsewhere.
// Failures keep errno for the caller's line.
int OffStandardStreams(int nFd)
{
    if (nFd < 0 || nFd > 2)
    {
        return nFd;
    }
    const int moved = ::fcntl(nFd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(nFd);
    errno = saved;
    return moved;
}

int Bpf(int nCommand, union bpf_attr& refAttr)
{
    return static_cast<int>(::syscall(__NR_bpf, nCommand, &refAttr, sizeof(refAttr)));
}

// A bpf command that makes a descriptor (a map, the program, a link): the
// kernel opens it close-on-exec; it is kept off the standard streams.
int BpfFd(int nCommand, union bpf_attr& refAttr)
{
    return OffStandardStreams(Bpf(nCommand, refAttr));
}

// The one's-complement sum of nLength bytes, 16-bit words in memory order,
// added to nSum and not yet folded.
inline uint64_t AddBytes(const uint8_t* lpBytes, uint32_t nLength, uint64_t nSum)
{
    while (nLength >= 4)
    {
        uint32_t word;
        std::memcpy(&word, lpBytes, 4);
        nSum += word;
        lpBytes += 4;
        nLength -= 4;
    }
    if (nLength >= 2)
    {
        uint16_t half;
        std::memcpy(&half, lpBytes, 2);
        nSum += half;
        lpBytes += 2;
        nLength -= 2;
    }
    if (nLength != 0)
    {
        nSum += lpBytes[0]; // the missing second byte counts as zero
    }
    return nSum;
}

// A sum over data that carries its own checksum is all ones when intact.
inline bool SumsToOnes(uint64_t nSum)
{
    while ((nSum >> 16) != 0)
    {
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    }
    return nSum == 0xFFFF;
}

inline uint16_t Be16(const uint8_t* lpBytes)
{
    return static_cast<uint16_t>((lpBytes[0] << 8) | lpBytes[1]);
}

// Whether the kernel's receive path takes IPv4 options (nLength bytes) as
// it compiles them on receipt: a malformed option, a repeated record route
// or timestamp, a timestamp whose overflow counter is spent, a router alert
// shorter than 4 bytes or a labelling option (no domain of interpretation
// is configured) fails the datagram; so does any source route, since a
// source-routed datagram to a multicast group is refused even where source
// routes are accepted. NOP and end of list pass, and so do options the
// kernel does not know.
bool OptionsAccepted(const uint8_t* lpOption, uint32_t nLength)
{
    bool recordRoute = false;
    bool timestamp = false;
    while (nLength > 0)
    {
        const uint8_t type = lpOption[0];
        if (type == 0) // end of list: the kernel ignores what follows
        {
            return true;
        }
        if (type == 1) // NOP
        {
            ++lpOption;
            --nLength;
            continue;
        }
        if (nLength < 2)
        {
            return false;
        }
        const uint32_t length = lpOption[1];
        if (length < 2 || length > nLength)
        {
            return false;
        }
        const uint32_t pointer = length > 2 ? lpOption[2] : 0;
        switch (type)
        {
        case 131: // loose source route
        case 137: // strict source route
        case 134: // CIPSO
            return false;
        case 7: // record route
            if (recordRoute || length < 3 || pointer < 4 || (pointer <= length && pointer + 3 > length))
            {
                return false;
            }
            recordRoute = true;
            break;
        case 68: // timestamp
        {
            if (timestamp || length < 4 || pointer < 5)
            {
                return false;
            }
            const uint32_t flag = lpOption[3] & 0x0Fu;
            if (pointer <= length)
            {
                if (pointer + 3 > length || ((flag == 1 || flag == 3) && pointer + 7 > length))
                {
                    return false;
                }
            }
            else if (flag != 3 && (lpOption[3] >> 4) == 15)
            {
                return false;
            }
            timestamp = true;
            break;
        }
        case 148: // router alert
            if (length < 4)
            {
                return false;
            }
            break;
        default:
            break;
        }
        lpOption += length;
        nLength -= length;
    }
    return true;
}

// "1" in /proc/sys/net/ipv4/conf/<lpIf>/<lpName> (of the calling thread's
// namespace); false for anything else, a missing file included.
bool ConfFlag(const char* lpIf, const char* lpName)
{
    char path[128];
    std::snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/%s", lpIf, lpName);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    char text[8] = {};
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    return n > 0 && std::atoi(text) != 0;
}

void SetSourceAndImmediate(uint64_t& refInsn, uint32_t nSource, int32_t nImmediate)
{
    // Byte 1 holds the destination register (low nibble) and the source
    // register (high nibble); the immediate is the upper 32 bits.
    refInsn = (refInsn & ~(0xF0ULL << 8)) | (static_cast<uint64_t>(nSource & 0xF) << 12);
    refInsn = (refInsn & 0xFFFFFFFFULL) | (static_cast<uint64_t>(static_cast<uint32_t>(nImmediate)) << 32);
}

} // namespace

void CXdpSocket::_Drop()
{
    Release();
}

void CXdpSocket::_Wake()
{
    // The kernel asked for a kick to go on filling the card's queue.
    (void)::recvfrom(m_xskFd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
}

int32_t CXdpSocket::_Take(char*& refPayload)
{
    const struct xdp_desc& refDesc = m_rx.lpDescs[m_rx.cachedCons & (kRingSize - 1)];
    // With stamps: the program's prefix, when the frame has one, is taken
    // off first; every check below sees the Ethernet frame behind it, and
    // the prefix is held (and cleared) with the frame's bytes.
    const uint32_t prefix = m_stamp ? _TakeStamp(refDesc) : 0;
    const uint64_t addr = refDesc.addr + prefix;
    const uint32_t len = refDesc.len - prefix;
    m_heldAddr = addr & ~static_cast<uint64_t>(kFrameSize - 1);
    const uint32_t inFrame = static_cast<uint32_t>(addr & (kFrameSize - 1));
    uint8_t* const lpFrame = reinterpret_cast<uint8_t*>(m_lpUmem) + addr;
    const uint8_t* const lpIp = lpFrame + kEthHeader;
    // Until a payload is laid out: the bytes the kernel wrote, within the
    // frame's memory.
    const bool inUmem = addr < static_cast<uint64_t>(kFrames) * kFrameSize;
    m_lpHeldBytes = inUmem ? reinterpret_cast<char*>(lpFrame) - prefix : m_lpUmem;
    m_heldLength = !inUmem ? 0 : (len <= kFrameSize - inFrame ? len : kFrameSize - inFrame) + prefix;

    // Ethernet type IPv4, version 4, a header of at least 20 bytes that the
    // frame holds together with a UDP header.
    if (__builtin_expect(!inUmem || len > kFrameSize - inFrame ||
                             len < kEthHeader + 20 + kUdpHeader || lpFrame[12] != 0x08 || lpFrame[13] != 0x00 ||
                             (lpIp[0] >> 4) != 4,
                         false))
    {
        m_badFrames.Add();
        _Drop();
        return -1;
    }
    const uint32_t ipHeader = (lpIp[0] & 0x0Fu) * 4;
    const uint32_t ipTotal = Be16(lpIp + 2);
    const uint8_t* const lpUdp = lpIp + ipHeader;
    // The IPv4 total length and the UDP length against the frame; no
    // fragment (more-fragments flag or an offset); UDP to the group and port;
    // and room for the whole window inside the frame.
    if (__builtin_expect(ipHeader < 20 || ipTotal < ipHeader + kUdpHeader || kEthHeader + ipTotal > len ||
                             (lpIp[6] & 0x3F) != 0 || lpIp[7] != 0 || lpIp[9] != IPPROTO_UDP ||
                             std::memcmp(lpIp + 16, &m_group, 4) != 0 || std::memcmp(lpUdp + 2, &m_port, 2) != 0 ||
                             inFrame + kEthHeader + ipHeader + kUdpHeader + kWindow > kFrameSize,
                         false))
    {
        m_badFrames.Add();
        _Drop();
        return -1;
    }
    const uint32_t udpLength = Be16(lpUdp + 4);
    if (__builtin_expect(udpLength < kUdpHeader || udpLength > ipTotal - ipHeader ||
                             !SumsToOnes(AddBytes(lpIp, ipHeader, 0)),
                         false))
    {
        m_badFrames.Add();
        _Drop();
        return -1;
    }
    // What the kernel would refuse, looked at only for a frame out of the
    // ordinary: a unicast destination MAC, IPv4 options, a new source.
    uint32_t source;
    std::memcpy(&source, lpIp + 12, 4);
    if (__builtin_expect((lpFrame[0] & 1) == 0 || ipHeader != 20 || uint64_t{source} != m_lastSource, false) &&
        !_KernelTakes(lpFrame, lpIp, ipHeader))
    {
        m_badFrames.Add();
        ++m_refusedFrames;
        _Drop();
        return -1;
    }
    // 0 is "no checksum"; a sum that computes to 0 is sent as 0xFFFF and is
    // verified like any other.
    if ((lpUdp[6] | lpUdp[7]) != 0)
    {
        // Pseudo-header: source, destination, protocol, UDP length.
        uint64_t sum = AddBytes(lpIp + 12, 8, 0);
        sum += htons(IPPROTO_UDP);
        sum += htons(static_cast<uint16_t>(udpLength));
        if (__builtin_expect(!SumsToOnes(AddBytes(lpUdp, udpLength, sum)), false))
        {
            m_badFrames.Add();
            ++m_badChecksums;
            _Drop();
            return -1;
        }
    }
    const uint32_t payload = udpLength - kUdpHeader;
    if (__builtin_expect(payload == 0, false))
    {
        // As a socket poll: an empty datagram is taken and yields nothing.
        _Drop();
        return 0;
    }
    char* const lpPayload = reinterpret_cast<char*>(const_cast<uint8_t*>(lpUdp)) + kUdpHeader;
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
    const uint32_t recordEnd =
        prefix + static_cast<uint32_t>(lpPayload - reinterpret_cast<char*>(lpFrame)) + kRecordExtent;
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

bool CXdpSocket::_KernelTakes(const uint8_t* lpFrame, const uint8_t* lpIp, uint32_t nIpHeader)
{
    // Another host's unicast MAC: the kernel drops it as not for this host
    // (a broadcast or any multicast MAC it takes).
    if ((lpFrame[0] & 1) == 0 && std::memcmp(lpFrame, m_mac, 6) != 0)
    {
        return false;
    }
    if (nIpHeader != 20 && !OptionsAccepted(lpIp + 20, nIpHeader - 20))
    {
        return false;
    }
    uint32_t source;
    std::memcpy(&source, lpIp + 12, 4);
    if (uint64_t{source} != m_lastSource)
    {
        if (!_SourceAccepted(source))
        {
            return false;
        }
        m_lastSource = source;
    }
    return true;
}

// As the kernel validates the source of a datagram to a multicast group:
// never a multicast source or the limited broadcast, nor a loopback one
// unless route_localnet is set, 0.0.0.0/8 only towards 224.0.0.0/24, and
// none of this namespace's own addresses unless accept_local is set. The
// reverse-path filter (rp_filter), which needs a route lookup, is not
// applied here.
bool CXdpSocket::_SourceAccepted(uint32_t nSource) const
{
    const uint32_t host = ntohl(nSource);
    if ((host & 0xF0000000u) == 0xE0000000u || host == 0xFFFFFFFFu)
    {
        return false;
    }
    if ((host >> 24) == 127 && !m_routeLocalnet)
    {
        return false;
    }
    if ((host >> 24) == 0)
    {
        return (ntohl(m_group) & 0xFFFFFF00u) == 0xE0000000u;
    }
    if (!m_acceptLocal)
    {
        for (uint32_t i = 0; i < m_localAddrCount; ++i)
        {
            if (m_localAddrs[i] == nSource)
            {
                return false;
            }
        }
    }
    return true;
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
    m_group = ::inet_addr(lpGroup);
    m_port = htons(nPort);
    m_queue = nQueue;
    // Before the first descriptor: a fork from another thread during the
    // start finds whatever is open so far.
    _Register();
    if (_FindInterface(lpLocalAddr) != 0 || _CheckMtu() != 0 || _CreateSocket(bForceCopy) != 0 ||
        _LoadProgram() != 0 || _Attach() != 0)
    {
        Close();
        return -1;
    }
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] xdp receive on %s queue %d: %s XDP, %s", __FUNCTION__, __LINE__,
                            m_ifName, m_queue, m_native ? "native" : "generic",
                            m_zeroCopy ? "zero-copy" : "copy mode");
    return 0;
}

int32_t CXdpSocket::_FindInterface(const char* lpLocalAddr)
{
    struct in_addr local;
    local.s_addr = ::inet_addr(lpLocalAddr);
    struct ifaddrs* lpList = nullptr;
    if (::getifaddrs(&lpList) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getifaddrs failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }
    m_ifName[0] = '\0';
    bool loopback = false;
    m_localAddrCount = 0;
    uint32_t addrCount = 0;
    for (struct ifaddrs* lpIf = lpList; lpIf != nullptr; lpIf = lpIf->ifa_next)
    {
        if (lpIf->ifa_addr == nullptr || lpIf->ifa_addr->sa_family != AF_INET)
        {
            continue;
        }
        const uint32_t addr = reinterpret_cast<const struct sockaddr_in*>(lpIf->ifa_addr)->sin_addr.s_addr;
        if (addrCount++ < kMaxLocalAddrs)
        {
            m_localAddrs[m_localAddrCount++] = addr;
        }
        if (m_ifName[0] == '\0' && addr == local.s_addr)
        {
            std::strncpy(m_ifName, lpIf->ifa_name, sizeof(m_ifName) - 1);
            m_ifName[sizeof(m_ifName) - 1] = '\0';
            loopback = (lpIf->ifa_flags & IFF_LOOPBACK) != 0;
        }
    }
    bool haveMac = false;
    for (struct ifaddrs* lpIf = lpList; lpIf != nullptr && m_ifName[0] != '\0'; lpIf = lpIf->ifa_next)
    {
        if (lpIf->ifa_addr != nullptr && lpIf->ifa_addr->sa_family == AF_PACKET &&
            std::strcmp(lpIf->ifa_name, m_ifName) == 0)
        {
            const struct sockaddr_ll* lpLink = reinterpret_cast<const struct sockaddr_ll*>(lpIf->ifa_addr);
            haveMac = lpLink->sll_halen == 6;
            std::memcpy(m_mac, lpLink->sll_addr, 6);
            break;
        }
    }
    ::freeifaddrs(lpList);
    if (m_ifName[0] == '\0')
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] no interface carries local_addr %s", __FUNCTION__, __LINE__,
                                lpLocalAddr);
        return -1;
    }
    if (loopback)
    {
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] receive_mode xdp is refused on the loopback interface %s (local_addr %s): "
                                "a local sender's frames carry only a partial UDP checksum, which this mode drops, "
                                "and loopback has no receive queues to steer; use receive_mode socket there",
                                __FUNCTION__, __LINE__, m_ifName, lpLocalAddr);
        return -1;
    }
    if (!haveMac)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] getifaddrs gave no Ethernet address for %s", __FUNCTION__,
                                __LINE__, m_ifName);
        return -1;
    }
    if (addrCount > kMaxLocalAddrs)
    {
        m_refCommonLog.WriteLog(LOG_WARNING,
                                "[%s] [%d] %u IPv4 addresses in this namespace: frames from the last %u as source "
                                "are not refused as the kernel refuses them",
                                __FUNCTION__, __LINE__, addrCount, addrCount - kMaxLocalAddrs);
    }
    // The kernel takes either when the interface or "all" sets it.
    m_acceptLocal = ConfFlag("all", "accept_local") || ConfFlag(m_ifName, "accept_local");
    m_routeLocalnet = ConfFlag("all", "route_localnet") || ConfFlag(m_ifName, "route_localnet");
    m_lastSource = kNoSource;
    m_ifIndex = ::if_nametoindex(m_ifName);
    if (m_ifIndex == 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] if_nametoindex %s failed: %s", __FUNCTION__, __LINE__,
                                m_ifName, std::strerror(errno));
        return -1;
    }
    return 0;
}

int32_t CXdpSocket::_CheckMtu()
{
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    static_assert(sizeof(request.ifr_name) >= sizeof(m_ifName), "an interface name fits");
    std::memcpy(request.ifr_name, m_ifName, sizeof(m_ifName));
    // Any socket answers for the interface; this one is closed at once.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool read = fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &request) == 0;
    const int saved = errno;
    if (fd >= 0)
    {
        ::close(fd);
    }
    if (!read)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s SIOCGIFMTU on %s failed: %s", __FUNCTION__, __LINE__,
                                fd < 0 ? "socket for" : "ioctl", m_ifName, std::strerror(saved));
        return -1;
    }
    const uint32_t largestFrame = kLargestFrame - (m_stamp ? kStampPrefix : 0);
    const uint32_t largestMtu = kLargestMtu - (m_stamp ? kStampPrefix : 0);
    if (request.ifr_mtu < 0 || static_cast<uint32_t>(request.ifr_mtu) > largestMtu)
    {
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] %s has an MTU of %d bytes: receive_mode xdp takes frames of at most %u "
                                "bytes, an MTU of at most %u (the Ethernet header and a VLAN tag beside it%s); lower "
                                "the MTU or use receive_mode socket",
                                __FUNCTION__, __LINE__, m_ifName, request.ifr_mtu, largestFrame, largestMtu,
                                m_stamp ? ", and the receive stamp's 16 bytes" : "");
        return -1;
    }
    return 0;
}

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

int32_t CXdpSocket::_LoadProgram()
{
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_type = BPF_MAP_TYPE_XSKMAP;
    attr.key_size = 4;
    attr.value_size = 4;
    attr.max_entries = static_cast<uint32_t>(m_queue) + 1;
    std::strncpy(attr.map_name, "kest_xsks", sizeof(attr.map_name) - 1);
    m_socketMapFd = BpfFd(BPF_MAP_CREATE, attr);
    if (m_socketMapFd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_CREATE (XSKMAP) failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }

    // The program's read-only data: the group and the port, frozen so the
    // verifier may take them as constants.
    std::memset(&attr, 0, sizeof(attr));
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = 4;
    attr.value_size = XdpProgram::kReadOnlySize;
    attr.max_entries = 1;
    attr.map_flags = BPF_F_RDONLY_PROG;
    std::strncpy(attr.map_name, "kest_rodata", sizeof(attr.map_name) - 1);
    m_dataMapFd = BpfFd(BPF_MAP_CREATE, attr);
    if (m_dataMapFd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_CREATE (read-only data) failed: %s", __FUNCTION__,
                                __LINE__, std::strerror(errno));
        return -1;
    }
    uint8_t data[XdpProgram::kReadOnlySize];
    std::memset(data, 0, sizeof(data));
    std::memcpy(data + XdpProgram::kGroupOffset, &m_group, sizeof(m_group));
    std::memcpy(data + XdpProgram::kPortOffset, &m_port, sizeof(m_port));
    const uint32_t stamp = m_stamp ? 1 : 0;
    std::memcpy(data + XdpProgram::kStampOffset, &stamp, sizeof(stamp));
    uint32_t key = 0;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<uint32_t>(m_dataMapFd);
    attr.key = reinterpret_cast<uint64_t>(&key);
    attr.value = reinterpret_cast<uint64_t>(data);
    if (Bpf(BPF_MAP_UPDATE_ELEM, attr) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_UPDATE_ELEM (read-only data) failed: %s",
                                __FUNCTION__, __LINE__, std::strerror(errno));
        return -1;
    }
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<uint32_t>(m_dataMapFd);
    if (Bpf(BPF_MAP_FREEZE, attr) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_FREEZE failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(errno));
        return -1;
    }

    const std::size_t insnCount = sizeof(XdpProgram::kInsns) / sizeof(XdpProgram::kInsns[0]);
    uint64_t insns[insnCount];
    std::memcpy(insns, XdpProgram::kInsns, sizeof(insns));
    for (const XdpProgram::CRelocation& refReloc : XdpProgram::kRelocations)
    {
        if (refReloc.kind == XdpProgram::XDP_RELOCATION_SOCKET_MAP)
        {
            SetSourceAndImmediate(insns[refReloc.insn], BPF_PSEUDO_MAP_FD, m_socketMapFd);
            SetSourceAndImmediate(insns[refReloc.insn + 1], 0, 0);
        }
        else
        {
            SetSourceAndImmediate(insns[refReloc.insn], BPF_PSEUDO_MAP_VALUE, m_dataMapFd);
            SetSourceAndImmediate(insns[refReloc.insn + 1], 0, static_cast<int32_t>(refReloc.offset));
        }
    }

    std::memset(&attr, 0, sizeof(attr));
    attr.prog_type = BPF_PROG_TYPE_XDP;
    attr.expected_attach_type = BPF_XDP;
    attr.insn_cnt = static_cast<uint32_t>(insnCount);
    attr.insns = reinterpret_cast<uint64_t>(insns);
    attr.license = reinterpret_cast<uint64_t>(XdpProgram::kLicense);
    std::strncpy(attr.prog_name, "kest_xdp", sizeof(attr.prog_name) - 1);
    m_progFd = BpfFd(BPF_PROG_LOAD, attr);
    if (m_progFd < 0)
    {
        const int loadErrno = errno;
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_PROG_LOAD failed: %s", __FUNCTION__, __LINE__,
                                std::strerror(loadErrno));
        // Again with the verifier's log, for the reason.
        const uint32_t logSize = 16384;
        char* lpLog = static_cast<char*>(std::calloc(1, logSize));
        if (lpLog != nullptr)
        {
            attr.log_level = 1;
            attr.log_size = logSize;
            attr.log_buf = reinterpret_cast<uint64_t>(lpLog);
            const int fd = Bpf(BPF_PROG_LOAD, attr);
            if (fd >= 0)
            {
                ::close(fd);
            }
            lpLog[logSize - 1] = '\0';
            const std::size_t used = std::strlen(lpLog);
            // The end of the log says why.
            const char* lpTail = used > 1500 ? lpLog + used - 1500 : lpLog;
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] verifier: %s", __FUNCTION__, __LINE__, lpTail);
            std::free(lpLog);
        }
        return -1;
    }

    uint32_t queue = static_cast<uint32_t>(m_queue);
    uint32_t xsk = static_cast<uint32_t>(m_xskFd);
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<uint32_t>(m_socketMapFd);
    attr.key = reinterpret_cast<uint64_t>(&queue);
    attr.value = reinterpret_cast<uint64_t>(&xsk);
    if (Bpf(BPF_MAP_UPDATE_ELEM, attr) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_MAP_UPDATE_ELEM (XSKMAP) failed: %s", __FUNCTION__,
                                __LINE__, std::strerror(errno));
        return -1;
    }
    return 0;
}

int32_t CXdpSocket::_Attach()
{
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.link_create.prog_fd = static_cast<uint32_t>(m_progFd);
    attr.link_create.target_ifindex = m_ifIndex;
    attr.link_create.attach_type = BPF_XDP;
    attr.link_create.flags = XDP_FLAGS_DRV_MODE;
    m_linkFd = BpfFd(BPF_LINK_CREATE, attr);
    if (m_linkFd >= 0)
    {
        m_native = true;
        return 0;
    }
    const int nativeErrno = errno;
    // Something already attached, or no right to attach: generic XDP would
    // meet the same.
    if (nativeErrno != EBUSY && nativeErrno != EEXIST && nativeErrno != EPERM)
    {
        attr.link_create.flags = XDP_FLAGS_SKB_MODE;
        m_linkFd = BpfFd(BPF_LINK_CREATE, attr);
        if (m_linkFd >= 0)
        {
            m_native = false;
            return 0;
        }
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] BPF_LINK_CREATE on %s failed: native XDP: %s; generic XDP: %s",
                                __FUNCTION__, __LINE__, m_ifName, std::strerror(nativeErrno), std::strerror(errno));
        return -1;
    }
    m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] BPF_LINK_CREATE on %s failed: %s%s", __FUNCTION__, __LINE__,
                            m_ifName, std::strerror(nativeErrno),
                            nativeErrno == EPERM ? "" : " (another XDP program is attached to the interface)");
    return -1;
}

#endif // KEST_WITH_XDP

} // namespace Kest_J62
