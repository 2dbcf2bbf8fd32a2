#include "exchange/gfex/network/src/NetGfexMdReceiver.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "exchange/gfex/common/FpgaStructCommon.h"
#include "exchange/gfex/network/include/ConfigKeys.h"
#include "public/config/IniReader.h"

using namespace Kest_J62;

std::atomic<bool> CSignalProcess::m_isExit(false);

namespace
{

const CBufferType KEST_J62_VERSION(__DATE__ " " __TIME__ " V1.1.1.1");

// After each receive, the buffer is cleared from the datagram's end to the
// end of the 1024 bytes, so every byte a short datagram does not cover reads
// zero, whatever was there before: an earlier datagram, other stack
// contents, or the bytes of a datagram the kernel copied in and then dropped
// within the same recv (a failed UDP checksum is found only while copying).
// Nothing is cleared before the receive, so an empty poll stores nothing.
//
// One unaligned store covers the datagram's ragged end (it may run into the
// slack past the 1024 bytes), then aligned stores run to the end: 32 bytes
// wide where the processor and the system support AVX, 16 bytes otherwise
// (g++ turns a plain memset of a variable length into a call or `rep stos`,
// slower than either). The empty asm keeps the loops from being folded back
// into one.
constexpr int32_t kRecvSlack = 32;

// Burst mode's buffers follow each other at this distance: each starts on a
// cache line and has the slack the clear needs past its 1024 bytes.
constexpr std::size_t kBatchStride = CNetGfexMdReceiver::kRecvBufferSize + 64;

__attribute__((target("avx"))) void ClearRecvTailAvx(char* lpBuffer, int32_t nLength)
{
    const __m256i zero = _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lpBuffer + nLength), zero);
    for (int32_t i = (nLength + 32) & ~31; i < CNetGfexMdReceiver::kRecvBufferSize; i += 32)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

void ClearRecvTailSse2(char* lpBuffer, int32_t nLength)
{
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lpBuffer + nLength), zero);
    for (int32_t i = (nLength + 16) & ~15; i < CNetGfexMdReceiver::kRecvBufferSize; i += 16)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

// Whether AVX may be used at all (checked once when the library is loaded,
// including the system's support for the 32-byte registers, XCR0, not only
// the instruction set), and whether it is.
const bool s_canAvx = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0);
bool s_wideClear = s_canAvx;

} // namespace

bool Kest_J62::UseWideRecvClear(bool bWide)
{
    s_wideClear = bWide && s_canAvx;
    return s_wideClear;
}

namespace
{

// nLength: 1 to kRecvBufferSize.
inline void ClearRecvTail(char* lpBuffer, int32_t nLength)
{
    if (__builtin_expect(s_wideClear, true))
    {
        ClearRecvTailAvx(lpBuffer, nLength);
    }
    else
    {
        ClearRecvTailSse2(lpBuffer, nLength);
    }
}

// Copies a value that may hold a NUL byte as the text up to it, at most
// N-1 characters, as CCharArray::UnSafeCopyFrom does for a C string.
template <std::size_t N>
void CopyText(CCharArray<N>& refTarget, std::string_view value)
{
    const std::size_t nLength = strnlen(value.data(), value.size() < N ? value.size() : N - 1);
    refTarget.Clear();
    std::memcpy(refTarget.m_value, value.data(), nLength);
}

} // namespace

CNetGfexMdReceiver::CNetGfexMdReceiver()
    : m_kestGfexMdSpiOptional(), m_configFileName(), m_logServer(CCommonLog::GetInstance()), m_udpMultiReceiver(),
      m_j62ConfigInfo(), m_xdpSocket(), m_pollMode(POLL_SINGLE), m_l1Count(0), m_l2Count(0), m_otherCount(0),
      m_batchBuffers(nullptr), m_batchMsgs(nullptr), m_batchSize(1), m_batchCount(0), m_batchNext(0),
      m_startCsumErrors(-1), m_startRcvbufErrors(-1), m_kernelSocketTaken(0), m_kernelSocketEarly(0),
      m_ringPublisher(), m_ringStamps(), m_ringDrops(0), m_ringReader()
{
    m_j62ConfigInfo.cpucore = 1;
    m_j62ConfigInfo.recv_batch = 1;
}

CNetGfexMdReceiver::~CNetGfexMdReceiver()
{
    _CloseSocket();
    _ReleaseBatch();
}

int32_t CNetGfexMdReceiver::KestRecv()
{
    if (__builtin_expect(m_isExit.load(std::memory_order_relaxed), false))
    {
        return -1;
    }
    if (__builtin_expect(m_pollMode != POLL_SINGLE, false))
    {
        return _KestRecvOtherMode();
    }

    // The slack past the 1024 bytes takes the clear's first store when the
    // datagram ends within 32 bytes of the buffer's end.
    alignas(64) char buffer[kRecvBufferSize + kRecvSlack];
    const int32_t nLength = m_udpMultiReceiver.Recv(buffer, kRecvBufferSize);
    if (nLength <= 0)
    {
        // An empty datagram was taken all the same.
        if (nLength == 0)
        {
            ++m_otherCount;
        }
        return 0;
    }
    return _Deliver(buffer, nLength);
}

// Out of line and reading the mode again itself, so that the single mode's
// poll tests the byte in memory and keeps no register for it.
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvOtherMode()
{
    switch (m_pollMode)
    {
    case POLL_XDP:
        return _KestRecvXdp();
    case POLL_RING:
        return _KestRecvRing();
    case POLL_SINGLE_PUBLISH:
        return _KestRecvPublish();
    default:
        return _KestRecvBatch();
    }
}

__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvBatch()
{
    _PublishTick();
    if (m_batchNext == m_batchCount)
    {
        const int32_t nCount = m_udpMultiReceiver.RecvBatch(m_batchMsgs, m_batchSize);
        if (nCount <= 0)
        {
            return 0;
        }
        m_batchCount = nCount;
        m_batchNext = 0;
    }
    const int32_t i = m_batchNext++;
    const int32_t nLength = static_cast<int32_t>(m_batchMsgs[i].msg_len);
    char* lpBuffer = m_batchBuffers + static_cast<std::size_t>(i) * kBatchStride;
    _PublishTaken(lpBuffer, nLength);
    if (nLength == 0)
    {
        ++m_otherCount;
        return 0;
    }
    return _Deliver(lpBuffer, nLength);
}

inline __attribute__((always_inline)) void CNetGfexMdReceiver::_Dispatch(CKestNetGfexMdSpi* lpSpi, char* lpMessage)
{
    // Big-endian on the wire; read byte by byte so no alignment is assumed.
    const uint16_t type =
        static_cast<uint16_t>((static_cast<uint8_t>(lpMessage[2]) << 8) | static_cast<uint8_t>(lpMessage[3]));
    char* lpRecord = lpMessage + sizeof(KestNetGfexHeader);
    if (type == DMA_LEVEL1_DATA)
    {
        ++m_l1Count;
        lpSpi->OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(lpRecord));
    }
    else if (static_cast<uint16_t>(type - DMA_LEVEL2_ARBI) <= DMA_LEVEL2_BEST - DMA_LEVEL2_ARBI)
    {
        ++m_l2Count;
        lpSpi->OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(lpRecord));
    }
    else
    {
        ++m_otherCount;
    }
}

inline __attribute__((always_inline)) int32_t CNetGfexMdReceiver::_Deliver(char* lpBuffer, int32_t nLength)
{
    ClearRecvTail(lpBuffer, nLength);

    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        ++m_otherCount;
        // Named after the poll, which the host called.
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", __FILE_NAME__, __LINE__, "KestRecv");
        return -1;
    }

    _Dispatch(lpSpi, lpBuffer);
    return 1;
}

// The record lies in the frame itself, in the memory the kernel shares with
// the AF_XDP socket, already laid out as a socket poll's buffer reads (see
// CXdpSocket::Peek); the frame goes back to the kernel once the callback has
// returned. Counted as a socket poll counts.
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvXdp()
{
    _PublishTick();
    char* lpPayload = nullptr;
    const int32_t nLength = m_xdpSocket.Peek(lpPayload);
    if (nLength == 0)
    {
        // The empty datagram's frame is already back: published with no
        // bytes to read.
        _PublishTaken(nullptr, 0);
    }
    else if (nLength > 0)
    {
        _PublishTaken(lpPayload, nLength);
    }
    if (nLength <= 0)
    {
        // An empty datagram was taken all the same (its frame is back).
        if (nLength == 0)
        {
            ++m_otherCount;
        }
        return 0;
    }
    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        ++m_otherCount;
        m_xdpSocket.Release();
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", __FILE_NAME__, __LINE__, "KestRecv");
        return -1;
    }
    _Dispatch(lpSpi, lpPayload);
    m_xdpSocket.Release();
    return 1;
}

// The ring's next slot, copied into the reader's own buffer, then as a
// socket poll: the tail cleared, the callback, the counts.
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvRing()
{
    const int32_t nLength = m_ringReader.Poll();
    if (nLength <= 0)
    {
        if (nLength == 0)
        {
            ++m_otherCount;
        }
        return 0;
    }
    return _Deliver(m_ringReader.Buffer(), nLength);
}

__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvPublish()
{
    _PublishTick();
    alignas(64) char buffer[kRecvBufferSize + kRecvSlack];
    const int32_t nLength = m_udpMultiReceiver.Recv(buffer, kRecvBufferSize);
    if (nLength < 0)
    {
        return 0;
    }
    m_ringPublisher.Publish(buffer, static_cast<uint32_t>(nLength), m_ringStamps);
    if (nLength == 0)
    {
        ++m_otherCount;
        return 0;
    }
    return _Deliver(buffer, nLength);
}

int32_t CNetGfexMdReceiver::_AllocateBatch()
{
    const int32_t nSize = m_j62ConfigInfo.recv_batch;
    if (nSize <= 1)
    {
        return 0;
    }
    // One block: the buffers, then their message headers and vectors. Every
    // byte is written here, so no page of it faults in the middle of a burst.
    const std::size_t nBuffers = static_cast<std::size_t>(nSize) * kBatchStride;
    const std::size_t nTotal =
        nBuffers + static_cast<std::size_t>(nSize) * (sizeof(struct mmsghdr) + sizeof(struct iovec));
    void* lpBlock = nullptr;
    const int rc = posix_memalign(&lpBlock, 64, nTotal);
    if (rc != 0)
    {
        char text[128];
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] posix_memalign of %zu bytes: %s", __FILE_NAME__, __LINE__,
                             __FUNCTION__, nTotal, strerror_r(rc, text, sizeof(text)));
        return -1;
    }
    std::memset(lpBlock, 0, nTotal);
    m_batchBuffers = static_cast<char*>(lpBlock);
    m_batchMsgs = reinterpret_cast<struct mmsghdr*>(m_batchBuffers + nBuffers);
    struct iovec* lpIov = reinterpret_cast<struct iovec*>(m_batchMsgs + nSize);
    for (int32_t i = 0; i < nSize; ++i)
    {
        lpIov[i].iov_base = m_batchBuffers + static_cast<std::size_t>(i) * kBatchStride;
        lpIov[i].iov_len = kRecvBufferSize;
        m_batchMsgs[i].msg_hdr.msg_iov = &lpIov[i];
        m_batchMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    m_batchSize = nSize;
    m_batchCount = 0;
    m_batchNext = 0;
    m_pollMode = POLL_BATCH;
    return 0;
}

void CNetGfexMdReceiver::_ReleaseBatch()
{
    if (m_pollMode == POLL_BATCH)
    {
        m_pollMode = POLL_SINGLE;
    }
    std::free(m_batchBuffers);
    m_batchBuffers = nullptr;
    m_batchMsgs = nullptr;
    m_batchSize = 1;
    m_batchCount = 0;
    m_batchNext = 0;
}

void CNetGfexMdReceiver::_CloseSocket()
{
    // While both sockets are still open: the statistics live in them.
    if (m_udpMultiReceiver.GetFd() != -1 || m_ringReader.IsOpen())
    {
        _WriteSummary();
    }
    _DiscardSocket();
}

void CNetGfexMdReceiver::_DiscardSocket()
{
    // With the counters and the sockets still there: the ring's last
    // counters are theirs.
    _CloseRing();
    m_l1Count = 0;
    m_l2Count = 0;
    m_otherCount = 0;
    m_batchCount = 0;
    m_batchNext = 0;
    m_kernelSocketTaken = 0;
    m_kernelSocketEarly = 0;
    if (m_pollMode == POLL_XDP || m_pollMode == POLL_RING || m_pollMode == POLL_SINGLE_PUBLISH)
    {
        m_pollMode = POLL_SINGLE;
    }
    // The attachment first: the interface gets the group's frames back at
    // once, and the kernel socket leaves the group after it.
    m_xdpSocket.Close();
    m_udpMultiReceiver.Close();
}

namespace
{

// The InCsumErrors and RcvbufErrors counters of the Udp lines of the calling
// thread's network namespace; false when they cannot be read.
bool ReadUdpCounters(int64_t& refCsumErrors, int64_t& refRcvbufErrors)
{
    const int fd = ::open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    char text[8192];
    std::size_t used = 0;
    ssize_t n = 0;
    while (used < sizeof(text) - 1 && (n = ::read(fd, text + used, sizeof(text) - 1 - used)) > 0)
    {
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[used] = '\0';
    // Two "Udp:" lines: the names, then the values.
    const char* lpNames = std::strstr(text, "\nUdp: ");
    const char* lpValues = lpNames == nullptr ? nullptr : std::strstr(lpNames + 1, "\nUdp: ");
    if (lpValues == nullptr)
    {
        return false;
    }
    lpNames += 6;
    lpValues += 6;
    refCsumErrors = -1;
    refRcvbufErrors = -1;
    while (*lpNames != '\n' && *lpNames != '\0' && *lpValues != '\n' && *lpValues != '\0')
    {
        const std::size_t nameLength = std::strcspn(lpNames, " \n");
        char* lpEnd = nullptr;
        const long long value = std::strtoll(lpValues, &lpEnd, 10);
        const std::string_view name(lpNames, nameLength);
        if (name == "InCsumErrors")
        {
            refCsumErrors = value;
        }
        else if (name == "RcvbufErrors")
        {
            refRcvbufErrors = value;
        }
        lpNames += nameLength;
        lpNames += std::strspn(lpNames, " ");
        lpValues = lpEnd + std::strspn(lpEnd, " ");
    }
    return refCsumErrors >= 0 && refRcvbufErrors >= 0;
}

} // namespace

uint32_t CNetGfexMdReceiver::_KernelDrops() const
{
    if (m_xdpSocket.IsOpen())
    {
        uint64_t kernelDrops = 0;
        uint64_t badFrames = 0;
        if (m_xdpSocket.GetDrops(kernelDrops, badFrames) != 0)
        {
            return 0;
        }
        uint32_t socketDrops = 0;
        (void)m_udpMultiReceiver.GetKernelDrops(socketDrops);
        const uint64_t drops = kernelDrops + badFrames + m_kernelSocketTaken + socketDrops;
        return drops < UINT32_MAX ? static_cast<uint32_t>(drops) : UINT32_MAX;
    }
    uint32_t drops = 0;
    return m_udpMultiReceiver.GetKernelDrops(drops) == 0 ? drops : 0;
}

void CNetGfexMdReceiver::_DrainKernelSocket()
{
    // Bounded: frames may go on arriving on another queue while this runs.
    char byte;
    for (uint32_t i = 0; i < (1u << 20) && m_udpMultiReceiver.Recv(&byte, 1) >= 0; ++i)
    {
        ++m_kernelSocketTaken;
    }
}

void CNetGfexMdReceiver::_WarnDrops(uint32_t nDrops)
{
    if (!m_xdpSocket.IsOpen())
    {
        _WarnSocketDrops(nDrops);
        return;
    }
    uint64_t ring = 0;
    uint64_t bad = 0;
    (void)m_xdpSocket.GetDrops(ring, bad);
    const uint64_t checksums = m_xdpSocket.BadChecksums();
    const uint64_t refused = m_xdpSocket.RefusedFrames();
    const uint64_t malformed = bad - checksums - refused;
    uint32_t socketDrops = 0;
    (void)m_udpMultiReceiver.GetKernelDrops(socketDrops);
    const uint64_t all = m_kernelSocketTaken + socketDrops;
    const uint64_t passed = all > m_kernelSocketEarly ? all - m_kernelSocketEarly : 0;
    // One line per cause seen, each with its count and its cure.
    if (ring != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: %llu for a full receive ring or no free frame: poll "
                             "sooner and keep callbacks short",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, static_cast<unsigned long long>(ring));
    }
    if (checksums != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: %llu failed their UDP checksum: a kernel sender over "
                             "veth or with checksum offload leaves only a partial one, which this mode drops; turn "
                             "the offload off on the sender's end (ethtool -K <sender end> tx off)",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(checksums));
    }
    if (refused != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: %llu refused as the kernel refuses them: another host's "
                             "unicast MAC, a martian source or IPv4 options it drops",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(refused));
    }
    if (malformed != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: %llu malformed: an IPv4 header checksum, a length that "
                             "does not fit the frame, or a frame too short",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(malformed));
    }
    if (m_kernelSocketEarly != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: %llu reached the kernel socket between its join and the "
                             "program's attachment, during the start",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(m_kernelSocketEarly));
    }
    if (passed != 0)
    {
        const char* const lpIf = m_xdpSocket.InterfaceName();
        const int32_t queue = m_j62ConfigInfo.xdp_queue;
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: %llu reached the kernel socket, which no poll reads, "
                             "instead of the ring on %s queue %d: frames of the group on another receive queue "
                             "(steer the flow to queue %d: ethtool -N %s flow-type udp4 dst-ip %s dst-port %u "
                             "action %d; or set xdp_queue to its queue), IP fragments, datagrams sent from this "
                             "host, or unicast datagrams to the port",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, static_cast<unsigned long long>(passed),
                             lpIf, queue, queue, lpIf, static_cast<const char*>(m_j62ConfigInfo.multicast_addr),
                             static_cast<unsigned>(m_j62ConfigInfo.multicast_port), queue);
    }
}

// The socket's drop count does not say why a datagram was dropped; the
// namespace's counters since the start do, for every UDP socket in it at
// once: a cause they did not count is not this socket's either.
void CNetGfexMdReceiver::_WarnSocketDrops(uint32_t nDrops)
{
    int64_t csumErrors = -1;
    int64_t rcvbufErrors = -1;
    if (m_startCsumErrors < 0 || !ReadUdpCounters(csumErrors, rcvbufErrors))
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: the kernel dropped datagrams before they could be "
                             "received, for a full receive buffer or a bad UDP checksum; poll sooner, keep callbacks "
                             "short, raise rcvbuf or set recv_batch",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops);
        return;
    }
    const long long checksums = csumErrors - m_startCsumErrors;
    const long long full = rcvbufErrors - m_startRcvbufErrors;
    if (checksums <= 0 && full > 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: the kernel dropped datagrams before they could be "
                             "received for a full receive buffer (the namespace counted %lld full buffers and no bad "
                             "UDP checksum meanwhile); poll sooner, keep callbacks short, raise rcvbuf or set "
                             "recv_batch",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, full);
    }
    else if (checksums > 0 && full <= 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: the kernel dropped datagrams before they could be "
                             "received for a bad UDP checksum (the namespace counted %lld bad checksums and no full "
                             "receive buffer meanwhile): the frames arrived damaged, or a sender wrote them with a "
                             "checksum it left unfinished",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, checksums);
    }
    else if (checksums > 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: the kernel dropped datagrams before they could be "
                             "received, for a full receive buffer or a bad UDP checksum (the namespace counted %lld "
                             "full buffers and %lld bad checksums meanwhile, of every UDP socket in it): for the "
                             "first, poll sooner, keep callbacks short, raise rcvbuf or set recv_batch; for the "
                             "second, look at the sender",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, full, checksums);
    }
    else
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%u]: the kernel dropped datagrams before they could be "
                             "received, though the namespace counted neither a full receive buffer nor a bad UDP "
                             "checksum meanwhile (a lack of kernel memory, or a socket filter)",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops);
    }
}

void CNetGfexMdReceiver::_WriteSummary()
{
    if (m_ringReader.IsOpen())
    {
        _WriteRingSummary();
        return;
    }
    if (m_xdpSocket.IsOpen())
    {
        _DrainKernelSocket();
    }
    const uint32_t drops = _KernelDrops();
    int32_t rcvbuf = -1;
    (void)m_udpMultiReceiver.GetRcvbuf(rcvbuf);
    const unsigned long long l1 = m_l1Count;
    const unsigned long long l2 = m_l2Count;
    const unsigned long long other = m_otherCount;
    if (m_batchBuffers != nullptr)
    {
        // Fetched from the socket, never handed over: a stop came first.
        const unsigned long long undelivered = static_cast<unsigned long long>(m_batchCount - m_batchNext);
        m_logServer.WriteLog(LOG_INFO,
                             "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] kernel_drops[%u] rcvbuf[%d] "
                             "undelivered[%llu]",
                             __FILE_NAME__, __LINE__, __FUNCTION__, l1 + l2 + other, l1, l2, other, drops, rcvbuf,
                             undelivered);
    }
    else
    {
        m_logServer.WriteLog(LOG_INFO,
                             "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] kernel_drops[%u] rcvbuf[%d]",
                             __FILE_NAME__, __LINE__, __FUNCTION__, l1 + l2 + other, l1, l2, other, drops, rcvbuf);
    }
    if (drops != 0)
    {
        _WarnDrops(drops);
    }
}

int32_t CNetGfexMdReceiver::KestStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig)
{
    // Refused arguments change nothing: a started receiver goes on as it was.
    if (lpConfig == nullptr)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] lpConfig is nullptr", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -1;
    }
    // A cut path would name another file, and the start would succeed on the
    // wrong feed.
    if (strnlen(lpConfig, CConfigFileNameType::Capacity()) >= CConfigFileNameType::Capacity())
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] lpConfig is longer than 255 characters", __FILE_NAME__,
                             __LINE__, __FUNCTION__);
        return -1;
    }
    // A start replaces the socket: the earlier one's summary comes first.
    _CloseSocket();
    _ReleaseBatch();
    m_kestGfexMdSpiOptional = COptional<CKestNetGfexMdSpi>(refKestGfexMdSpi);
    m_configFileName.UnSafeCopyFrom(lpConfig);
    if (Init() != 0)
    {
        // A failed start leaves the receiver unstarted, whatever an earlier
        // start did: no socket, no attachment, no callback object (the host
        // may free it on this result), and every poll returns 0 until a
        // start succeeds. Whatever this start opened was never started, so
        // it has no summary.
        _DiscardSocket();
        _ReleaseBatch();
        m_kestGfexMdSpiOptional = COptional<CKestNetGfexMdSpi>();
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _Init error", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    return 0;
}

int32_t CNetGfexMdReceiver::KestRecvStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig)
{
    if (KestStart(refKestGfexMdSpi, lpConfig) != 0)
    {
        return -1;
    }
    while (KestRecv() != -1)
    {
    }
    // Stopped: in xdp mode the interface gets its attachment back at once,
    // and with it goes the summary, while the ring's statistics are there.
    if (m_pollMode == POLL_XDP)
    {
        _CloseSocket();
    }
    return 0;
}

int32_t CNetGfexMdReceiver::Init()
{
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] KEST_J62_VERSION[%s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         static_cast<const char*>(KEST_J62_VERSION));
    (void)CSignalProcess::InitSignal();
    if (_ReadConfig() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _ReadConfig failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    m_logServer.SetLogLevel(m_j62ConfigInfo.log_level);
    (void)_BindCpu();
    // Read from another receiver's ring: no socket, no group joined.
    if (m_j62ConfigInfo.receive_mode == RECEIVE_MODE_RING)
    {
        if (_StartRingReader() != 0)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartRingReader failed", __FILE_NAME__, __LINE__,
                                 __FUNCTION__);
            return -2;
        }
        m_pollMode = POLL_RING;
        return 0;
    }
    if (_AllocateBatch() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _AllocateBatch failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    if (m_udpMultiReceiver.InitUDP(m_j62ConfigInfo.multicast_addr, m_j62ConfigInfo.multicast_port,
                                   m_j62ConfigInfo.local_addr, m_j62ConfigInfo.rcvbuf) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] InitUDP failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    if (!ReadUdpCounters(m_startCsumErrors, m_startRcvbufErrors))
    {
        m_startCsumErrors = -1;
        m_startRcvbufErrors = -1;
    }
    if (m_j62ConfigInfo.receive_mode == RECEIVE_MODE_XDP)
    {
        if (_StartXdp() != 0)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartXdp failed", __FILE_NAME__, __LINE__, __FUNCTION__);
            return -2;
        }
        m_pollMode = POLL_XDP;
    }
    if (m_j62ConfigInfo.publish_ring.m_value[0] != '\0')
    {
        if (_StartRingPublisher() != 0)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartRingPublisher failed", __FILE_NAME__, __LINE__,
                                 __FUNCTION__);
            return -2;
        }
        if (m_pollMode == POLL_SINGLE)
        {
            m_pollMode = POLL_SINGLE_PUBLISH;
        }
    }
    return 0;
}

// The socket stays open and joined in xdp mode: its membership puts the
// group into the interface's multicast filter and answers IGMP queries. Its
// queue stays empty, since the program redirects the group's frames, so a
// receive buffer asked with rcvbuf holds nothing and costs nothing.
int32_t CNetGfexMdReceiver::_StartXdp()
{
    // No quiet fallback on failure: the failed start closes the socket too
    // (KestStart), so no poll reads the group from it instead.
    if (m_xdpSocket.Open(m_j62ConfigInfo.multicast_addr, m_j62ConfigInfo.multicast_port, m_j62ConfigInfo.local_addr,
                         m_j62ConfigInfo.xdp_queue, m_j62ConfigInfo.xdp_copy == 1) != 0)
    {
        return -1;
    }
    // What the kernel socket got between the join and the attachment is
    // lost too, but says nothing about the queues: counted apart.
    _DrainKernelSocket();
    uint32_t socketDrops = 0;
    (void)m_udpMultiReceiver.GetKernelDrops(socketDrops);
    m_kernelSocketEarly = m_kernelSocketTaken + socketDrops;
    return 0;
}

namespace
{

// The rows of the keys read here; a name missing from the table does not
// compile.
constexpr const CConfigKey& kLogLevelKey = ConfigKey("log_level");
constexpr const CConfigKey& kCpuCoreKey = ConfigKey("cpucore");
constexpr const CConfigKey& kGroupKey = ConfigKey("multicast_addr");
constexpr const CConfigKey& kPortKey = ConfigKey("multicast_port");
constexpr const CConfigKey& kLocalAddrKey = ConfigKey("local_addr");
constexpr const CConfigKey& kRcvbufKey = ConfigKey("rcvbuf");
constexpr const CConfigKey& kRecvBatchKey = ConfigKey("recv_batch");
constexpr const CConfigKey& kReceiveModeKey = ConfigKey("receive_mode");
constexpr const CConfigKey& kXdpQueueKey = ConfigKey("xdp_queue");
constexpr const CConfigKey& kXdpCopyKey = ConfigKey("xdp_copy");

// The key's number (its default's when absent): every text gives one.
int64_t ReadNumber(const CIniReader& refReader, const CConfigKey& refKey)
{
    int64_t value = 0;
    (void)CheckConfigValue(refKey, ReadConfigText(refReader, refKey), value);
    return value;
}

// The low 32 bits of a number, as a 32-bit field keeps them.
int32_t Low32(int64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Values are logged as "%.*s" with this length: a view is not terminated.
int ViewLength(std::string_view text)
{
    return static_cast<int>(text.size());
}

} // namespace

int32_t CNetGfexMdReceiver::_ReadConfig()
{
    // A regular file of at most 1 MiB (a real one is a few hundred bytes);
    // anything else, a read error or a lack of memory fails the read.
    CIniReader reader;
    if (!reader.ReadConfig(static_cast<const char*>(m_configFileName), kMaxConfigSize))
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] ReadConfig %s failed", __FILE_NAME__, __LINE__, __FUNCTION__,
                             static_cast<const char*>(m_configFileName));
        return -1;
    }
    m_j62ConfigInfo.log_level = static_cast<ELOGLEVEL>(Low32(ReadNumber(reader, kLogLevelKey)));
    m_j62ConfigInfo.cpucore = Low32(ReadNumber(reader, kCpuCoreKey));
    CopyText(m_j62ConfigInfo.multicast_addr, ReadConfigText(reader, kGroupKey));
    m_j62ConfigInfo.multicast_port = static_cast<uint16_t>(static_cast<uint64_t>(ReadNumber(reader, kPortKey)));
    CopyText(m_j62ConfigInfo.local_addr, ReadConfigText(reader, kLocalAddrKey));

    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] log_level[%d]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         static_cast<int32_t>(m_j62ConfigInfo.log_level));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] cpucore[%d]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         m_j62ConfigInfo.cpucore);
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] multicast_addr[%s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         static_cast<const char*>(m_j62ConfigInfo.multicast_addr));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] multicast_port[%d]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         static_cast<int32_t>(m_j62ConfigInfo.multicast_port));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] local_addr[%s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         static_cast<const char*>(m_j62ConfigInfo.local_addr));
    // The sockets convert the addresses with inet_addr, which also takes
    // fewer parts ("239.6.7" is 239.6.0.7), octal or hexadecimal parts and
    // text after a blank: kept so, since files rely on it, but said.
    const char* const lpAddresses[] = {m_j62ConfigInfo.multicast_addr, m_j62ConfigInfo.local_addr};
    const CConfigKey* const lpAddressKeys[] = {&kGroupKey, &kLocalAddrKey};
    for (std::size_t i = 0; i < 2; ++i)
    {
        struct in_addr address;
        char dotted[INET_ADDRSTRLEN];
        if (ReadConfigAddress(lpAddresses[i], address) == ADDRESS_OTHER_FORM &&
            inet_ntop(AF_INET, &address, dotted, sizeof(dotted)) != nullptr)
        {
            m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] %s[%s] is not in dotted-quad form: read as %s",
                                 __FILE_NAME__, __LINE__, __FUNCTION__, lpAddressKeys[i]->m_name, lpAddresses[i],
                                 dotted);
        }
    }
    _ReadLossKeys(reader);
    if (_ReadReceiveMode(reader) != 0 || _ReadRingKeys(reader) != 0)
    {
        return -1;
    }
    // The receive ring hands over whatever has arrived without a system
    // call: there is nothing for a batch of recvmmsg to save.
    if (m_j62ConfigInfo.receive_mode == RECEIVE_MODE_XDP && m_j62ConfigInfo.recv_batch > 1)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] recv_batch[%d] is ignored in receive_mode xdp: the receive ring already "
                             "takes datagrams without a system call",
                             __FILE_NAME__, __LINE__, __FUNCTION__, m_j62ConfigInfo.recv_batch);
        m_j62ConfigInfo.recv_batch = 1;
    }
    return 0;
}

// Both numbers are read and checked as written, 64 bits wide: cut to 32
// bits first, 4294967297 would pass as 1.
void CNetGfexMdReceiver::_ReadLossKeys(const CIniReader& refReader)
{
    m_j62ConfigInfo.rcvbuf = static_cast<int32_t>(ConfigDefaultNumber(kRcvbufKey));
    if (refReader.HasKey(kConfigSection, kRcvbufKey.m_name))
    {
        int64_t value = 0;
        const EConfigCheck check = CheckConfigValue(kRcvbufKey, ReadConfigText(refReader, kRcvbufKey), value);
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] rcvbuf[%lld]", __FILE_NAME__, __LINE__, __FUNCTION__,
                             static_cast<long long>(value));
        if (check != CONFIG_VALUE_USED)
        {
            m_logServer.WriteLog(LOG_WARNING,
                                 "[%s:%d] [%s] rcvbuf[%lld] is outside %lld to %lld bytes: the kernel's default is kept",
                                 __FILE_NAME__, __LINE__, __FUNCTION__, static_cast<long long>(value),
                                 static_cast<long long>(kRcvbufKey.m_min), static_cast<long long>(kRcvbufKey.m_max));
        }
        else
        {
            m_j62ConfigInfo.rcvbuf = static_cast<int32_t>(value);
        }
    }
    m_j62ConfigInfo.recv_batch = static_cast<int32_t>(ConfigDefaultNumber(kRecvBatchKey));
    if (refReader.HasKey(kConfigSection, kRecvBatchKey.m_name))
    {
        int64_t value = 0;
        const EConfigCheck check = CheckConfigValue(kRecvBatchKey, ReadConfigText(refReader, kRecvBatchKey), value);
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] recv_batch[%lld]", __FILE_NAME__, __LINE__, __FUNCTION__,
                             static_cast<long long>(value));
        if (check != CONFIG_VALUE_USED)
        {
            m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] recv_batch[%lld] is outside %lld to %lld: %s is used",
                                 __FILE_NAME__, __LINE__, __FUNCTION__, static_cast<long long>(value),
                                 static_cast<long long>(kRecvBatchKey.m_min),
                                 static_cast<long long>(kRecvBatchKey.m_max), kRecvBatchKey.m_default);
        }
        else
        {
            m_j62ConfigInfo.recv_batch = static_cast<int32_t>(value);
        }
    }
}

int32_t CNetGfexMdReceiver::_ReadReceiveMode(const CIniReader& refReader)
{
    m_j62ConfigInfo.receive_mode = RECEIVE_MODE_SOCKET;
    m_j62ConfigInfo.xdp_queue = 0;
    m_j62ConfigInfo.xdp_copy = 0;
    // Each key is optional and logged only when present; a value the table
    // does not accept fails the start. The values are views into the
    // reader's block: nothing here allocates.
    const CConfigKey* const lpKeys[] = {&kReceiveModeKey, &kXdpQueueKey, &kXdpCopyKey};
    for (const CConfigKey* lpKey : lpKeys)
    {
        if (!refReader.HasKey(kConfigSection, lpKey->m_name))
        {
            continue;
        }
        const std::string_view value = ReadConfigText(refReader, *lpKey);
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] %s[%.*s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                             lpKey->m_name, ViewLength(value), value.data());
        int64_t number = 0;
        if (CheckConfigValue(*lpKey, value, number) != CONFIG_VALUE_USED)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] %s[%.*s] is not accepted: %s", __FILE_NAME__, __LINE__,
                                 __FUNCTION__, lpKey->m_name, ViewLength(value), value.data(), lpKey->m_accepted);
            return -1;
        }
        if (lpKey == &kReceiveModeKey)
        {
            m_j62ConfigInfo.receive_mode = value == "xdp"    ? RECEIVE_MODE_XDP
                                           : value == "ring" ? RECEIVE_MODE_RING
                                                             : RECEIVE_MODE_SOCKET;
        }
        else if (lpKey == &kXdpQueueKey)
        {
            m_j62ConfigInfo.xdp_queue = static_cast<int32_t>(number);
        }
        else
        {
            m_j62ConfigInfo.xdp_copy = value[0] - '0';
        }
    }
    return 0;
}

int32_t CNetGfexMdReceiver::_BindCpu()
{
    if (m_j62ConfigInfo.cpucore == -1)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] could not set CPU[%d] affinity", __FILE_NAME__, __LINE__,
                             __FUNCTION__, m_j62ConfigInfo.cpucore);
        return -1;
    }
    cpu_set_t cpuSet;
    static_assert(sizeof(cpuSet) == 128, "a 1024-bit processor set");
    CPU_ZERO(&cpuSet);
    const uint32_t core = static_cast<uint32_t>(m_j62ConfigInfo.cpucore);
    if (core < 1024)
    {
        CPU_SET(core, &cpuSet);
    }
    if (sched_setaffinity(0, sizeof(cpuSet), &cpuSet) != 0)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] set CPU[%d] affinity failed.", __FILE_NAME__, __LINE__,
                             __FUNCTION__, m_j62ConfigInfo.cpucore);
        return -1;
    }
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] set CPU[%d] affinity successful.", __FILE_NAME__, __LINE__,
                         __FUNCTION__, m_j62ConfigInfo.cpucore);
    return 0;
}

CKestNetGfexMdApi& CKestNetGfexMdApi::CreateKestGfexMdApi()
{
    CKestNetGfexMdApi* lpApi = new (std::nothrow) CNetGfexMdReceiver();
    // The optimiser must not assume the result of a nothrow new is non-null
    // once it has become a reference.
    __asm__("" : "+r"(lpApi));
    if (lpApi == nullptr)
    {
        CCommonLog::GetInstance().WriteLog(LOG_ERROR, "[%s:%d] [%s] new CNetGfexMdReceiver failed", __FILE_NAME__,
                                           __LINE__, __FUNCTION__);
    }
    return *lpApi;
}

void CKestNetGfexMdApi::DestroyKestGfexMdApi(CKestNetGfexMdApi& refKestGfexMdApi)
{
    CKestNetGfexMdApi* lpApi = &refKestGfexMdApi;
    // A reference is never null to the compiler; hide where the address came
    // from so the test of a failed creation survives optimisation.
    __asm__("" : "+r"(lpApi));
    if (lpApi == nullptr)
    {
        return;
    }
    delete static_cast<CNetGfexMdReceiver*>(lpApi);
}
