#include "exchange/gfex/network/src/NetGfexMdReceiver.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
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

const CBufferType KEST_J62_VERSION(__DATE__ " " __TIME__ " V1.4.0.1");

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
      m_j62ConfigInfo(), m_xdpSocket(), m_pollMode(POLL_SINGLE), m_l1Count(), m_l2Count(), m_otherCount(),
      m_stampsMissing(), m_currentRecord(nullptr), m_rxTime(), m_stampMode(RX_TIMESTAMP_OFF), m_stampsAsked(0),
      m_syncedBit(0), m_taiOffsetNs(0), m_batchBuffers(nullptr), m_batchMsgs(nullptr), m_batchSize(1), m_batchCount(), m_batchNext(),
      m_startCsumErrors(-1), m_startRcvbufErrors(-1), m_kernelSocketTaken(), m_kernelSocketEarly(0),
      m_statsSequence(), m_statsLive(), m_statsFd(), m_statsXdpFd(), m_last(),
      m_ringPublisher(), m_ringDrops(0), m_ringReader()
{
    m_j62ConfigInfo.cpucore = 1;
    m_j62ConfigInfo.recv_batch = 1;
    m_rxTime.size = sizeof(m_rxTime);
    m_statsFd.Set(-1);
    m_statsXdpFd.Set(-1);
    m_last.rcvbuf.Set(-1);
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
            m_otherCount.Add();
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
    case POLL_SINGLE_STAMPED:
        return _KestRecvStamped();
    case POLL_BATCH_STAMPED:
        return _KestRecvBatchStamped();
    case POLL_XDP_STAMPED:
        return _KestRecvXdpStamped();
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
    if (m_batchNext.Get() == m_batchCount.Get())
    {
        const int32_t nCount = m_udpMultiReceiver.RecvBatch(m_batchMsgs, m_batchSize);
        if (nCount <= 0)
        {
            return 0;
        }
        m_batchNext.Set(0);
        m_batchCount.Set(nCount);
    }
    const int32_t i = m_batchNext.Get();
    m_batchNext.Set(i + 1);
    const int32_t nLength = static_cast<int32_t>(m_batchMsgs[i].msg_len);
    char* lpBuffer = m_batchBuffers + static_cast<std::size_t>(i) * kBatchStride;
    _PublishTaken(lpBuffer, nLength, false);
    if (nLength == 0)
    {
        m_otherCount.Add();
        return 0;
    }
    return _Deliver(lpBuffer, nLength);
}

inline __attribute__((always_inline)) void CNetGfexMdReceiver::_TakeStamps(const struct msghdr& refMsg)
{
    // Once per datagram, as the poll takes it: after the kernel's stamp and
    // before the callback's clock.
    const int64_t pollNs = RealtimeNs();
    int64_t kernelNs;
    int64_t cardNs;
    const uint32_t found = ReadStamps(refMsg, kernelNs, cardNs);
    m_rxTime.sources = found | KEST_RXTIME_POLL | m_syncedBit;
    m_rxTime.kernel_ns = kernelNs;
    m_rxTime.card_ns = cardNs;
    m_rxTime.poll_ns = pollNs;
    if (__builtin_expect(found != m_stampsAsked, false))
    {
        m_stampsMissing.Add();
    }
}

__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvStamped()
{
    alignas(64) char buffer[kRecvBufferSize + kRecvSlack];
    alignas(struct cmsghdr) char control[kStampControlSize];
    struct iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = kRecvBufferSize;
    struct msghdr msg;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = StampControlLength();
    msg.msg_flags = 0;
    _PublishTick();
    const int32_t nLength = m_udpMultiReceiver.RecvMsg(&msg);
    if (nLength <= 0)
    {
        if (nLength == 0)
        {
            _PublishTaken(buffer, 0, false);
            m_otherCount.Add();
        }
        return 0;
    }
    _TakeStamps(msg);
    _PublishTaken(buffer, nLength, true);
    return _Deliver(buffer, nLength);
}

// As _KestRecvBatch; each message's control length is offered again as its
// datagram is handed over, since the kernel writes back what it used.
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvBatchStamped()
{
    _PublishTick();
    if (m_batchNext.Get() == m_batchCount.Get())
    {
        const int32_t nCount = m_udpMultiReceiver.RecvBatch(m_batchMsgs, m_batchSize);
        if (nCount <= 0)
        {
            return 0;
        }
        m_batchNext.Set(0);
        m_batchCount.Set(nCount);
    }
    const int32_t i = m_batchNext.Get();
    m_batchNext.Set(i + 1);
    struct msghdr& refHdr = m_batchMsgs[i].msg_hdr;
    const int32_t nLength = static_cast<int32_t>(m_batchMsgs[i].msg_len);
    char* lpBuffer = m_batchBuffers + static_cast<std::size_t>(i) * kBatchStride;
    if (nLength == 0)
    {
        _PublishTaken(lpBuffer, 0, false);
        refHdr.msg_controllen = StampControlLength();
        m_otherCount.Add();
        return 0;
    }
    _TakeStamps(refHdr);
    _PublishTaken(lpBuffer, nLength, true);
    refHdr.msg_controllen = StampControlLength();
    return _Deliver(lpBuffer, nLength);
}

// As _KestRecvXdp. The program's stamp is CLOCK_TAI; TAI and REALTIME are
// slewed together by NTP, so the offset read at start stays exact (until a
// leap second).
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvXdpStamped()
{
    _PublishTick();
    char* lpPayload = nullptr;
    const int32_t nLength = m_xdpSocket.Peek(lpPayload);
    if (nLength <= 0)
    {
        if (nLength == 0)
        {
            _PublishTaken(nullptr, 0, false);
            m_otherCount.Add();
        }
        return 0;
    }
    const int64_t pollNs = RealtimeNs();
    const int64_t tai = m_xdpSocket.StampTaiNs();
    m_rxTime.xdp_ns = tai != 0 ? tai - m_taiOffsetNs : 0;
    m_rxTime.poll_ns = pollNs;
    m_rxTime.sources = (tai != 0 ? KEST_RXTIME_XDP : 0) | KEST_RXTIME_POLL | m_syncedBit;
    if (__builtin_expect(tai == 0, false))
    {
        m_stampsMissing.Add();
    }
    _PublishTaken(lpPayload, nLength, true);
    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        m_otherCount.Add();
        m_xdpSocket.Release();
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", __FILE_NAME__, __LINE__, "KestRecv");
        return -1;
    }
    _Dispatch(lpSpi, lpPayload);
    m_xdpSocket.Release();
    return 1;
}

int32_t CNetGfexMdReceiver::KestRxTime(const void* pMd, KestGfexRxTimeType* pTime)
{
    if (pMd != m_currentRecord || pMd == nullptr || pTime == nullptr)
    {
        return -1;
    }
    const uint32_t nSize = pTime->size;
    if (__builtin_expect(nSize < sizeof(KestGfexRxTimeType), false))
    {
        return _CopyRxTimeShort(pTime, nSize);
    }
    *pTime = m_rxTime;
    return static_cast<int32_t>(m_rxTime.sources);
}

__attribute__((noinline)) int32_t CNetGfexMdReceiver::_CopyRxTimeShort(KestGfexRxTimeType* pTime, uint32_t nSize) const
{
    if (nSize < 8)
    {
        return -1;
    }
    std::memcpy(pTime, &m_rxTime, nSize);
    pTime->size = nSize;
    return static_cast<int32_t>(m_rxTime.sources);
}

inline __attribute__((always_inline)) void CNetGfexMdReceiver::_Dispatch(CKestNetGfexMdSpi* lpSpi, char* lpMessage)
{
    // Big-endian on the wire; read byte by byte so no alignment is assumed.
    const uint16_t type =
        static_cast<uint16_t>((static_cast<uint8_t>(lpMessage[2]) << 8) | static_cast<uint8_t>(lpMessage[3]));
    char* lpRecord = lpMessage + sizeof(KestNetGfexHeader);
    // KestRxTime answers only for the record of the running callback.
    if (type == DMA_LEVEL1_DATA)
    {
        m_l1Count.Add();
        m_currentRecord = lpRecord;
        lpSpi->OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(lpRecord));
        m_currentRecord = nullptr;
    }
    else if (static_cast<uint16_t>(type - DMA_LEVEL2_ARBI) <= DMA_LEVEL2_BEST - DMA_LEVEL2_ARBI)
    {
        m_l2Count.Add();
        m_currentRecord = lpRecord;
        lpSpi->OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(lpRecord));
        m_currentRecord = nullptr;
    }
    else
    {
        m_otherCount.Add();
    }
}

inline __attribute__((always_inline)) int32_t CNetGfexMdReceiver::_Deliver(char* lpBuffer, int32_t nLength)
{
    ClearRecvTail(lpBuffer, nLength);

    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        m_otherCount.Add();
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
        _PublishTaken(nullptr, 0, false);
    }
    else if (nLength > 0)
    {
        _PublishTaken(lpPayload, nLength, false);
    }
    if (nLength <= 0)
    {
        // An empty datagram was taken all the same (its frame is back).
        if (nLength == 0)
        {
            m_otherCount.Add();
        }
        return 0;
    }
    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        m_otherCount.Add();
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
            m_otherCount.Add();
        }
        return 0;
    }
    if (__builtin_expect(m_stampMode != RX_TIMESTAMP_OFF, false))
    {
        _TakeRingStamps();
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
    m_ringPublisher.Publish(buffer, static_cast<uint32_t>(nLength), Kest_J62::CRingStamps());
    if (nLength == 0)
    {
        m_otherCount.Add();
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
    const std::size_t nControl = m_stampMode != RX_TIMESTAMP_OFF ? kStampControlSize : 0;
    const std::size_t nTotal = nBuffers + static_cast<std::size_t>(nSize) *
                                              (nControl + sizeof(struct mmsghdr) + sizeof(struct iovec));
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
    // The control areas first, on the buffers' 64-byte alignment.
    char* lpControl = m_batchBuffers + nBuffers;
    m_batchMsgs = reinterpret_cast<struct mmsghdr*>(lpControl + static_cast<std::size_t>(nSize) * nControl);
    struct iovec* lpIov = reinterpret_cast<struct iovec*>(m_batchMsgs + nSize);
    for (int32_t i = 0; i < nSize; ++i)
    {
        lpIov[i].iov_base = m_batchBuffers + static_cast<std::size_t>(i) * kBatchStride;
        lpIov[i].iov_len = kRecvBufferSize;
        m_batchMsgs[i].msg_hdr.msg_iov = &lpIov[i];
        m_batchMsgs[i].msg_hdr.msg_iovlen = 1;
        if (nControl != 0)
        {
            m_batchMsgs[i].msg_hdr.msg_control = lpControl + static_cast<std::size_t>(i) * nControl;
            m_batchMsgs[i].msg_hdr.msg_controllen = StampControlLength();
        }
    }
    m_batchSize = nSize;
    m_batchCount.Set(0);
    m_batchNext.Set(0);
    return 0;
}

void CNetGfexMdReceiver::_ReleaseBatch()
{
    m_pollMode = POLL_SINGLE;
    std::free(m_batchBuffers);
    m_batchBuffers = nullptr;
    m_batchMsgs = nullptr;
    m_batchSize = 1;
    m_batchCount.Set(0);
    m_batchNext.Set(0);
}

void CNetGfexMdReceiver::_ChoosePollMode()
{
    const bool stamped = m_stampMode != RX_TIMESTAMP_OFF;
    if (m_ringReader.IsOpen())
    {
        m_pollMode = POLL_RING;
    }
    else if (m_xdpSocket.IsOpen())
    {
        m_pollMode = stamped ? POLL_XDP_STAMPED : POLL_XDP;
    }
    else if (m_batchBuffers != nullptr)
    {
        m_pollMode = stamped ? POLL_BATCH_STAMPED : POLL_BATCH;
    }
    else if (stamped)
    {
        m_pollMode = POLL_SINGLE_STAMPED;
    }
    else
    {
        // The single mode's own poll stays as it is without a ring.
        m_pollMode = m_ringPublisher.IsOpen() ? POLL_SINGLE_PUBLISH : POLL_SINGLE;
    }
}

void CNetGfexMdReceiver::_CloseSocket()
{
    // The ring's last counters are the live ones, read before they retire.
    _ClosePublisher();
    // While both sockets are still open: the statistics live in them.
    if (m_udpMultiReceiver.GetFd() != -1 || m_ringReader.IsOpen())
    {
        if (m_xdpSocket.IsOpen())
        {
            _DrainKernelSocket();
        }
        _RetireStats();
        _WriteSummary();
    }
    _DiscardSocket();
}

void CNetGfexMdReceiver::_RetireStats()
{
    uint64_t drops = 0;
    uint64_t badFrames = 0;
    _ReadDrops(m_statsLive.Get(), m_udpMultiReceiver.GetFd(), m_xdpSocket.Descriptor(), drops, badFrames);
    int32_t rcvbuf = -1;
    if (m_udpMultiReceiver.GetFd() != -1)
    {
        (void)m_udpMultiReceiver.GetRcvbuf(rcvbuf);
    }
    const int32_t undelivered = m_batchCount.Get() - m_batchNext.Get();

    // A reader sees either the live counts with their sockets or these,
    // never a mix, and never the descriptors once they may close.
    m_statsSequence.BeginChange();
    m_statsLive.Publish(STATS_NONE);
    m_statsFd.Publish(-1);
    m_statsXdpFd.Publish(-1);
    m_last.l1.Publish(m_l1Count.Get());
    m_last.l2.Publish(m_l2Count.Get());
    m_last.other.Publish(m_otherCount.Get());
    m_last.stampsMissing.Publish(m_stampsMissing.Get());
    m_last.kernelDrops.Publish(drops);
    m_last.badFrames.Publish(badFrames);
    m_last.undelivered.Publish(undelivered > 0 ? static_cast<uint64_t>(undelivered) : 0);
    m_last.rcvbuf.Publish(rcvbuf);
    m_last.ringOverruns.Publish(m_ringReader.Overruns());
    m_l1Count.Publish(0);
    m_l2Count.Publish(0);
    m_otherCount.Publish(0);
    m_stampsMissing.Publish(0);
    m_statsSequence.EndChange();
}

void CNetGfexMdReceiver::_PublishLive()
{
    m_statsSequence.BeginChange();
    m_l1Count.Publish(0);
    m_l2Count.Publish(0);
    m_otherCount.Publish(0);
    m_stampsMissing.Publish(0);
    m_statsFd.Publish(m_udpMultiReceiver.GetFd());
    m_statsXdpFd.Publish(m_xdpSocket.Descriptor());
    m_statsLive.Publish(m_ringReader.IsOpen() ? STATS_RING : m_xdpSocket.IsOpen() ? STATS_XDP : STATS_SOCKET);
    m_statsSequence.EndChange();
}

void CNetGfexMdReceiver::_ReadDrops(uint32_t nLive, int32_t nFd, int32_t nXdpFd, uint64_t& refDrops,
                                    uint64_t& refBadFrames) const
{
    refDrops = 0;
    refBadFrames = 0;
    // A ring's reader loses nothing to a kernel: what it misses are overruns.
    if (nLive == STATS_RING)
    {
        return;
    }
    if (nLive == STATS_XDP)
    {
        // The ring's drops, the frames failing a check, and what reached the
        // joined kernel socket instead: dropped there, or taken off it (at
        // the close; while live, what waits there is not counted yet).
        uint64_t ringDrops = 0;
        if (CXdpSocket::ReadRingDrops(nXdpFd, ringDrops) == 0)
        {
            uint32_t socketDrops = 0;
            (void)CUdpMultiReceiver::ReadKernelDrops(nFd, socketDrops);
            refBadFrames = m_xdpSocket.ReadBadFrames();
            refDrops = ringDrops + refBadFrames + socketDrops + m_kernelSocketTaken.Read();
        }
        return;
    }
    uint32_t drops = 0;
    if (CUdpMultiReceiver::ReadKernelDrops(nFd, drops) == 0)
    {
        refDrops = drops;
    }
}

int32_t CNetGfexMdReceiver::KestGetStats(KestGfexStatsType* pStats)
{
    if (pStats == nullptr || pStats->size < 8)
    {
        return -1;
    }
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    bool bLive = false;
    for (;;)
    {
        const uint32_t sequence = m_statsSequence.ReadBegin();
        const uint32_t live = m_statsLive.Read();
        bLive = live != STATS_NONE;
        if (live == STATS_NONE)
        {
            stats.l1 = m_last.l1.Read();
            stats.l2 = m_last.l2.Read();
            stats.other = m_last.other.Read();
            stats.stamps_missing = m_last.stampsMissing.Read();
            stats.kernel_drops = m_last.kernelDrops.Read();
            stats.bad_frames = m_last.badFrames.Read();
            stats.undelivered = m_last.undelivered.Read();
            stats.rcvbuf_granted = m_last.rcvbuf.Read();
            stats.ring_overruns = m_last.ringOverruns.Read();
        }
        else
        {
            const int32_t fd = m_statsFd.Read();
            const int32_t xdpFd = m_statsXdpFd.Read();
            stats.l1 = m_l1Count.Read();
            stats.l2 = m_l2Count.Read();
            stats.other = m_otherCount.Read();
            stats.stamps_missing = m_stampsMissing.Read();
            const int32_t undelivered = m_batchCount.Read() - m_batchNext.Read();
            stats.undelivered = undelivered > 0 ? static_cast<uint64_t>(undelivered) : 0;
            // A descriptor read here may have closed since; the sequence
            // then tells, and the values go.
            _ReadDrops(live, fd, xdpFd, stats.kernel_drops, stats.bad_frames);
            int32_t rcvbuf = -1;
            stats.rcvbuf_granted = fd >= 0 && CUdpMultiReceiver::ReadRcvbuf(fd, rcvbuf) == 0 ? rcvbuf : -1;
            stats.ring_overruns = m_ringReader.ReadOverruns();
        }
        if (!m_statsSequence.ReadAgain(sequence))
        {
            break;
        }
    }
    stats.received = stats.l1 + stats.l2 + stats.other;
    stats.snapshot_ns = RealtimeNs();
    if (bLive)
    {
        m_ringDrops.store(stats.kernel_drops, std::memory_order_relaxed);
    }
    const uint32_t nSize = pStats->size < sizeof(stats) ? pStats->size : static_cast<uint32_t>(sizeof(stats));
    stats.size = nSize;
    std::memcpy(pStats, &stats, nSize);
    return 0;
}

void CNetGfexMdReceiver::_DiscardSocket()
{
    // With the counters and the sockets still there: the ring's last
    // counters are theirs.
    _CloseRing();
    m_l1Count.Set(0);
    m_l2Count.Set(0);
    m_otherCount.Set(0);
    m_stampsMissing.Set(0);
    m_batchCount.Set(0);
    m_batchNext.Set(0);
    m_kernelSocketTaken.Set(0);
    m_kernelSocketEarly = 0;
    m_pollMode = POLL_SINGLE;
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

void CNetGfexMdReceiver::_DrainKernelSocket()
{
    // Bounded: frames may go on arriving on another queue while this runs.
    char byte;
    for (uint32_t i = 0; i < (1u << 20) && m_udpMultiReceiver.Recv(&byte, 1) >= 0; ++i)
    {
        m_kernelSocketTaken.Add();
    }
}

void CNetGfexMdReceiver::_WarnDrops(unsigned long long nDrops)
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
    const uint64_t all = m_kernelSocketTaken.Get() + socketDrops;
    const uint64_t passed = all > m_kernelSocketEarly ? all - m_kernelSocketEarly : 0;
    // One line per cause seen, each with its count and its cure.
    if (ring != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu for a full receive ring or no free frame: poll "
                             "sooner and keep callbacks short",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, static_cast<unsigned long long>(ring));
    }
    if (checksums != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu failed their UDP checksum: a kernel sender over "
                             "veth or with checksum offload leaves only a partial one, which this mode drops; turn "
                             "the offload off on the sender's end (ethtool -K <sender end> tx off)",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(checksums));
    }
    if (refused != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu refused as the kernel refuses them: another host's "
                             "unicast MAC, a martian source or IPv4 options it drops",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(refused));
    }
    if (malformed != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu malformed: an IPv4 header checksum, a length that "
                             "does not fit the frame, or a frame too short",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(malformed));
    }
    if (m_kernelSocketEarly != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu reached the kernel socket between its join and the "
                             "program's attachment, during the start",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(m_kernelSocketEarly));
    }
    if (passed != 0)
    {
        const char* const lpIf = m_xdpSocket.InterfaceName();
        const int32_t queue = m_j62ConfigInfo.xdp_queue;
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu reached the kernel socket, which no poll reads, "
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
void CNetGfexMdReceiver::_WarnSocketDrops(unsigned long long nDrops)
{
    int64_t csumErrors = -1;
    int64_t rcvbufErrors = -1;
    if (m_startCsumErrors < 0 || !ReadUdpCounters(csumErrors, rcvbufErrors))
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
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
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received for a full receive buffer (the namespace counted %lld full buffers and no bad "
                             "UDP checksum meanwhile); poll sooner, keep callbacks short, raise rcvbuf or set "
                             "recv_batch",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, full);
    }
    else if (checksums > 0 && full <= 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received for a bad UDP checksum (the namespace counted %lld bad checksums and no full "
                             "receive buffer meanwhile): the frames arrived damaged, or a sender wrote them with a "
                             "checksum it left unfinished",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, checksums);
    }
    else if (checksums > 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received, for a full receive buffer or a bad UDP checksum (the namespace counted %lld "
                             "full buffers and %lld bad checksums meanwhile, of every UDP socket in it): for the "
                             "first, poll sooner, keep callbacks short, raise rcvbuf or set recv_batch; for the "
                             "second, look at the sender",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops, full, checksums);
    }
    else
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received, though the namespace counted neither a full receive buffer nor a bad UDP "
                             "checksum meanwhile (a lack of kernel memory, or a socket filter)",
                             __FILE_NAME__, __LINE__, "_WriteSummary", nDrops);
    }
}

// From the counts _RetireStats kept, so the line and KestGetStats agree.
void CNetGfexMdReceiver::_WriteSummary()
{
    if (m_ringReader.IsOpen())
    {
        _WriteRingSummary();
        return;
    }
    const unsigned long long drops = m_last.kernelDrops.Get();
    const int32_t rcvbuf = static_cast<int32_t>(m_last.rcvbuf.Get());
    const unsigned long long l1 = m_last.l1.Get();
    const unsigned long long l2 = m_last.l2.Get();
    const unsigned long long other = m_last.other.Get();
    // Only where stamps were asked for: the line of a receiver without them
    // reads as it always did.
    char missing[48] = "";
    if (m_stampMode != RX_TIMESTAMP_OFF)
    {
        std::snprintf(missing, sizeof(missing), " stamps_missing[%llu]",
                      static_cast<unsigned long long>(m_last.stampsMissing.Get()));
    }
    if (m_batchBuffers != nullptr)
    {
        // Fetched from the socket, never handed over: a stop came first.
        const unsigned long long undelivered = m_last.undelivered.Get();
        m_logServer.WriteLog(LOG_INFO,
                             "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] kernel_drops[%llu] rcvbuf[%d] "
                             "undelivered[%llu]%s",
                             __FILE_NAME__, __LINE__, __FUNCTION__, l1 + l2 + other, l1, l2, other, drops, rcvbuf,
                             undelivered, missing);
    }
    else
    {
        m_logServer.WriteLog(LOG_INFO,
                             "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] kernel_drops[%llu] rcvbuf[%d]%s",
                             __FILE_NAME__, __LINE__, __FUNCTION__, l1 + l2 + other, l1, l2, other, drops, rcvbuf,
                             missing);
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
    m_stampsAsked = 0;
    m_syncedBit = 0;
    std::memset(&m_rxTime, 0, sizeof(m_rxTime));
    m_rxTime.size = sizeof(m_rxTime);
    m_taiOffsetNs = 0;
    // Read from another receiver's ring: no socket, no group joined.
    if (m_j62ConfigInfo.receive_mode == RECEIVE_MODE_RING)
    {
        if (_StartRingReader() != 0)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartRingReader failed", __FILE_NAME__, __LINE__,
                                 __FUNCTION__);
            return -2;
        }
        if (m_stampMode != RX_TIMESTAMP_OFF)
        {
            m_syncedBit = ClockSynchronised(nullptr) ? KEST_RXTIME_CLOCK_SYNCED : 0;
        }
        _ChoosePollMode();
        _PublishLive();
        return 0;
    }
    if (_AllocateBatch() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _AllocateBatch failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    // Before the join: a large ring takes a while to allocate, and a feed
    // already flowing would meanwhile fill the socket it has joined.
    if (m_j62ConfigInfo.publish_ring.m_value[0] != '\0' && _PrepareRingPublisher() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _PrepareRingPublisher failed", __FILE_NAME__, __LINE__,
                             __FUNCTION__);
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
    }
    else if (EnableSocketStamps(m_udpMultiReceiver.GetFd(), m_stampMode, m_j62ConfigInfo.local_addr) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] EnableSocketStamps failed", __FILE_NAME__, __LINE__,
                             __FUNCTION__);
        return -2;
    }
    if (m_stampMode != RX_TIMESTAMP_OFF)
    {
        m_stampsAsked = m_xdpSocket.IsOpen()                 ? KEST_RXTIME_XDP
                        : m_stampMode == RX_TIMESTAMP_HW ? KEST_RXTIME_KERNEL | KEST_RXTIME_CARD
                                                         : KEST_RXTIME_KERNEL;
        int32_t taiOffset = 0;
        m_syncedBit = ClockSynchronised(&taiOffset) ? KEST_RXTIME_CLOCK_SYNCED : 0;
        m_taiOffsetNs = static_cast<int64_t>(taiOffset) * 1000000000;
    }
    // Last: the ring takes its name only for a receiver that could start,
    // so no reader ever follows one whose start failed.
    if (m_ringPublisher.IsPrepared() && _CommitRingPublisher() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _CommitRingPublisher failed", __FILE_NAME__, __LINE__,
                             __FUNCTION__);
        return -2;
    }
    _ChoosePollMode();
    _PublishLive();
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
                         m_j62ConfigInfo.xdp_queue, m_j62ConfigInfo.xdp_copy == 1,
                         m_stampMode == RX_TIMESTAMP_SW) != 0)
    {
        return -1;
    }
    // What the kernel socket got between the join and the attachment is
    // lost too, but says nothing about the queues: counted apart.
    _DrainKernelSocket();
    uint32_t socketDrops = 0;
    (void)m_udpMultiReceiver.GetKernelDrops(socketDrops);
    m_kernelSocketEarly = m_kernelSocketTaken.Get() + socketDrops;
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
constexpr const CConfigKey& kRxTimestampKey = ConfigKey("rx_timestamp");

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
    if (_ReadReceiveMode(reader) != 0 || _ReadStampKey(reader) != 0 || _ReadRingKeys(reader) != 0)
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

int32_t CNetGfexMdReceiver::_ReadOptionalKey(const CIniReader& refReader, const CConfigKey& refKey,
                                             const char* lpFunction, std::string_view& refValue, int64_t& refNumber)
{
    if (!refReader.HasKey(kConfigSection, refKey.m_name))
    {
        return 0;
    }
    refValue = ReadConfigText(refReader, refKey);
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] %s[%.*s]", __FILE_NAME__, __LINE__, lpFunction, refKey.m_name,
                         ViewLength(refValue), refValue.data());
    if (CheckConfigValue(refKey, refValue, refNumber) != CONFIG_VALUE_USED)
    {
        _RefuseKey(refKey, refValue, lpFunction);
        return -1;
    }
    return 1;
}

void CNetGfexMdReceiver::_RefuseKey(const CConfigKey& refKey, std::string_view value, const char* lpFunction)
{
    m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] %s[%.*s] is not accepted: %s", __FILE_NAME__, __LINE__, lpFunction,
                         refKey.m_name, ViewLength(value), value.data(), refKey.m_accepted);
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
        std::string_view value;
        int64_t number = 0;
        const int32_t found = _ReadOptionalKey(refReader, *lpKey, __FUNCTION__, value, number);
        if (found <= 0)
        {
            if (found < 0)
            {
                return -1;
            }
            continue;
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

int32_t CNetGfexMdReceiver::_ReadStampKey(const CIniReader& refReader)
{
    m_stampMode = RX_TIMESTAMP_OFF;
    std::string_view value;
    int64_t number = 0;
    const int32_t found = _ReadOptionalKey(refReader, kRxTimestampKey, __FUNCTION__, value, number);
    if (found <= 0)
    {
        return found;
    }
    if (!ParseRxTimestamp(value, m_stampMode))
    {
        _RefuseKey(kRxTimestampKey, value, __FUNCTION__);
        m_stampMode = RX_TIMESTAMP_OFF;
        return -1;
    }
    // The card's stamp reaches an XDP program only through the kfunc
    // bpf_xdp_metadata_rx_timestamp, in a program bound to the device; its
    // call is resolved against the kernel's BTF when the program loads,
    // which this library's own loader (no BPF library) does not do.
    if (m_stampMode == RX_TIMESTAMP_HW && m_j62ConfigInfo.receive_mode == RECEIVE_MODE_XDP)
    {
        m_logServer.WriteLog(LOG_ERROR,
                             "[%s:%d] [%s] rx_timestamp[hw] is not available in receive_mode xdp: the card's stamp "
                             "needs the kfunc bpf_xdp_metadata_rx_timestamp in a device-bound program, which this "
                             "library cannot load without a BPF library; use rx_timestamp sw (the XDP program's "
                             "stamp) or receive_mode socket",
                             __FILE_NAME__, __LINE__, __FUNCTION__);
        m_stampMode = RX_TIMESTAMP_OFF;
        return -1;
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

// The pair's default version, which the linker gives a host built against
// this header (kest_gfex_md.map); "remove" drops the unversioned names, so
// no other node can claim them. Versions mean something only in the shared
// object: programs that link these objects directly (the fuzz targets) are
// built with KEST_NO_SYMBOL_VERSIONS.
#ifndef KEST_NO_SYMBOL_VERSIONS
__asm__(".symver _ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv, "
        "_ZN17CKestNetGfexMdApi19CreateKestGfexMdApiEv@@KEST_GFEX_MD_1.2, remove");
__asm__(".symver _ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_, "
        "_ZN17CKestNetGfexMdApi20DestroyKestGfexMdApiERS_@@KEST_GFEX_MD_1.2, remove");
#endif
