#include "exchange/gfex/network/src/NetGfexMdReceiver.h"

#include <immintrin.h>
#include <sched.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "exchange/gfex/common/FpgaStructCommon.h"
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
      m_j62ConfigInfo(), m_xdpSocket()
{
    m_j62ConfigInfo.cpucore = 1;
}

CNetGfexMdReceiver::~CNetGfexMdReceiver() = default;

int32_t CNetGfexMdReceiver::KestRecv()
{
    if (__builtin_expect(m_isExit.load(std::memory_order_relaxed), false))
    {
        return -1;
    }
    if (CXdpSocket::kBuilt && __builtin_expect(m_xdpSocket.IsOpen(), false))
    {
        return _KestRecvXdp();
    }

    // The slack past the 1024 bytes takes the clear's first store when the
    // datagram ends within 32 bytes of the buffer's end.
    alignas(64) char buffer[kRecvBufferSize + kRecvSlack];
    const int32_t nLength = m_udpMultiReceiver.Recv(buffer, kRecvBufferSize);
    if (nLength <= 0)
    {
        return 0;
    }
    ClearRecvTail(buffer, nLength);

    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -1;
    }

    // Big-endian on the wire; read byte by byte so no alignment is assumed.
    const uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(buffer[2]) << 8) | static_cast<uint8_t>(buffer[3]));
    char* lpRecord = buffer + sizeof(KestNetGfexHeader);
    if (type == DMA_LEVEL1_DATA)
    {
        lpSpi->OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(lpRecord));
    }
    else if (static_cast<uint16_t>(type - DMA_LEVEL2_ARBI) <= DMA_LEVEL2_BEST - DMA_LEVEL2_ARBI)
    {
        lpSpi->OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(lpRecord));
    }
    return 1;
}

// The xdp mode's poll: the record lies in the frame itself, in the memory
// the kernel shares with the socket, and the frame goes back to the kernel
// once the callback has returned.
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_KestRecvXdp()
{
    char* lpPayload = nullptr;
    if (m_xdpSocket.Peek(lpPayload) <= 0)
    {
        return 0;
    }
    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        m_xdpSocket.Release();
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -1;
    }
    const uint16_t type =
        static_cast<uint16_t>((static_cast<uint8_t>(lpPayload[2]) << 8) | static_cast<uint8_t>(lpPayload[3]));
    char* lpRecord = lpPayload + sizeof(KestNetGfexHeader);
    if (type == DMA_LEVEL1_DATA)
    {
        lpSpi->OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(lpRecord));
    }
    else if (static_cast<uint16_t>(type - DMA_LEVEL2_ARBI) <= DMA_LEVEL2_BEST - DMA_LEVEL2_ARBI)
    {
        lpSpi->OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(lpRecord));
    }
    m_xdpSocket.Release();
    return 1;
}

uint64_t CNetGfexMdReceiver::GetXdpDrops() const
{
    uint64_t kernelDrops = 0;
    uint64_t badFrames = 0;
    if (m_xdpSocket.GetDrops(kernelDrops, badFrames) != 0)
    {
        return 0;
    }
    return kernelDrops + badFrames;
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
    m_kestGfexMdSpiOptional = COptional<CKestNetGfexMdSpi>(refKestGfexMdSpi);
    m_configFileName.UnSafeCopyFrom(lpConfig);
    if (Init() != 0)
    {
        // A failed start leaves the receiver unstarted, whatever an earlier
        // start did: no socket, no callback object (the host may free it on
        // this result), and every poll returns 0 until a start succeeds.
        m_udpMultiReceiver.Close();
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
    // Stopped: the interface gets its XDP attachment back at once.
    m_xdpSocket.Close();
    return 0;
}

int32_t CNetGfexMdReceiver::Init()
{
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] KEST_J62_VERSION[%s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                         static_cast<const char*>(KEST_J62_VERSION));
    (void)CSignalProcess::InitSignal();
    // A new start replaces the xdp attachment of an earlier one.
    m_xdpSocket.Close();
    if (_ReadConfig() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _ReadConfig failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    m_logServer.SetLogLevel(m_j62ConfigInfo.log_level);
    (void)_BindCpu();
    if (m_udpMultiReceiver.InitUDP(m_j62ConfigInfo.multicast_addr, m_j62ConfigInfo.multicast_port,
                                   m_j62ConfigInfo.local_addr) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] InitUDP failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    if (m_j62ConfigInfo.receive_mode == RECEIVE_MODE_XDP && _StartXdp() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartXdp failed", __FILE_NAME__, __LINE__, __FUNCTION__);
        return -2;
    }
    return 0;
}

// The socket stays open and joined in xdp mode: its membership puts the
// group into the interface's multicast filter and answers IGMP queries. Its
// queue stays empty, since the program redirects the group's frames.
int32_t CNetGfexMdReceiver::_StartXdp()
{
    // No quiet fallback on failure: the failed start closes the socket too
    // (KestStart), so no poll reads the group from it instead.
    return m_xdpSocket.Open(m_j62ConfigInfo.multicast_addr, m_j62ConfigInfo.multicast_port,
                            m_j62ConfigInfo.local_addr, m_j62ConfigInfo.xdp_queue, m_j62ConfigInfo.xdp_copy == 1);
}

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
    m_j62ConfigInfo.log_level = static_cast<ELOGLEVEL>(reader.ReadInt32("config", "log_level", 15));
    m_j62ConfigInfo.cpucore = reader.ReadInt32("config", "cpucore", -1);
    CopyText(m_j62ConfigInfo.multicast_addr, reader.ReadStringView("config", "multicast_addr", "239.6.7.8"));
    m_j62ConfigInfo.multicast_port = reader.ReadUInt16("config", "multicast_port", 1234);
    CopyText(m_j62ConfigInfo.local_addr, reader.ReadStringView("config", "local_addr", ""));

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
    return _ReadReceiveMode(reader);
}

namespace
{

// A decimal integer of 0 or more that fits in int32_t, and nothing else.
bool ParseQueue(std::string_view text, int32_t& refQueue)
{
    if (text.empty() || text.size() > 10)
    {
        return false;
    }
    int64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX)
    {
        return false;
    }
    refQueue = static_cast<int32_t>(value);
    return true;
}

// Values are logged as "%.*s" with this length: a view is not terminated.
int ViewLength(std::string_view text)
{
    return static_cast<int>(text.size());
}

} // namespace

int32_t CNetGfexMdReceiver::_ReadReceiveMode(CIniReader& refReader)
{
    m_j62ConfigInfo.receive_mode = RECEIVE_MODE_SOCKET;
    m_j62ConfigInfo.xdp_queue = 0;
    m_j62ConfigInfo.xdp_copy = 0;
    // Each key is optional and logged only when present. The values are
    // views into the reader's block: nothing here allocates.
    if (refReader.HasKey("config", "receive_mode"))
    {
        const std::string_view value = refReader.ReadStringView("config", "receive_mode", "");
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] receive_mode[%.*s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                             ViewLength(value), value.data());
        if (value == "xdp")
        {
            m_j62ConfigInfo.receive_mode = RECEIVE_MODE_XDP;
        }
        else if (!value.empty() && value != "socket")
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] receive_mode[%.*s] is not accepted: socket or xdp",
                                 __FILE_NAME__, __LINE__, __FUNCTION__, ViewLength(value), value.data());
            return -1;
        }
    }
    if (refReader.HasKey("config", "xdp_queue"))
    {
        const std::string_view value = refReader.ReadStringView("config", "xdp_queue", "");
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] xdp_queue[%.*s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                             ViewLength(value), value.data());
        if (!ParseQueue(value, m_j62ConfigInfo.xdp_queue))
        {
            m_logServer.WriteLog(LOG_ERROR,
                                 "[%s:%d] [%s] xdp_queue[%.*s] is not accepted: a receive queue number, 0 or more",
                                 __FILE_NAME__, __LINE__, __FUNCTION__, ViewLength(value), value.data());
            return -1;
        }
    }
    if (refReader.HasKey("config", "xdp_copy"))
    {
        const std::string_view value = refReader.ReadStringView("config", "xdp_copy", "");
        m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] xdp_copy[%.*s]", __FILE_NAME__, __LINE__, __FUNCTION__,
                             ViewLength(value), value.data());
        if (value != "0" && value != "1")
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] xdp_copy[%.*s] is not accepted: 0 or 1", __FILE_NAME__,
                                 __LINE__, __FUNCTION__, ViewLength(value), value.data());
            return -1;
        }
        m_j62ConfigInfo.xdp_copy = value[0] - '0';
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
