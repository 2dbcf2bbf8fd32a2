#include "exchange/gfex/network/src/NetGfexMdReceiver.h"

#include <sched.h>

#include <cstring>
#include <new>

using namespace Kest_J62;

std::atomic<bool> CSignalProcess::m_isExit(false);

namespace
{

const CBufferType KEST_J62_VERSION(__DATE__ " " __TIME__ " V1.4.0.1");

} // namespace

CNetGfexMdReceiver::CNetGfexMdReceiver()
    : m_kestGfexMdSpiOptional(), m_pollMode(0), m_poll(nullptr), m_socket(), m_stats(), m_currentRecord(nullptr),
      m_rxTime(), m_syncedBit(0), m_stampMode(RX_TIMESTAMP_OFF), m_ringPublisher(), m_burst(), m_xdp(), m_ring(),
      m_lpJoined(nullptr), m_source(LOSS_NONE), m_configFileName(), m_logServer(CCommonLog::GetInstance()),
      m_config(), m_loss(), m_ringDrops(0)
{
    m_rxTime.size = sizeof(m_rxTime);
}

CNetGfexMdReceiver::~CNetGfexMdReceiver()
{
    _CloseSocket();
    m_burst.Free();
}

int32_t CNetGfexMdReceiver::KestRecv()
{
    if (__builtin_expect(m_isExit.load(std::memory_order_relaxed), false))
    {
        return -1;
    }
    // The byte is tested in memory: the other polls are one jump away.
    if (__builtin_expect(m_pollMode != 0, false))
    {
        return _PollOther();
    }
    return _Poll<CSocketSource, false, false>(m_socket);
}

// Out of line, so that KestRecv's jump to it is a direct one and the poll's
// pointer is read here.
__attribute__((noinline)) int32_t CNetGfexMdReceiver::_PollOther()
{
    return m_poll(*this);
}

__attribute__((noinline)) int32_t CNetGfexMdReceiver::_NoCallbackObject()
{
    m_stats.m_other.Add();
    // Named after the poll, which the host called.
    m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", kReceiverLogFile, __LINE__, "KestRecv");
    return -1;
}

template <class TSource>
void CNetGfexMdReceiver::_UsePoll(bool bStamped, bool bPublish)
{
    m_pollMode = 1;
    m_poll = bStamped ? (bPublish ? &_PollFunction<TSource, true, true> : &_PollFunction<TSource, true, false>)
                      : (bPublish ? &_PollFunction<TSource, false, true> : &_PollFunction<TSource, false, false>);
}

void CNetGfexMdReceiver::_ChoosePoll()
{
    const bool bStamped = m_stampMode != RX_TIMESTAMP_OFF;
    const bool bPublish = m_ringPublisher.IsOpen();
    // One line per source; the single mode without stamps or a ring keeps
    // the poll inlined into KestRecv.
    if (m_ring.IsOpen())
    {
        _UsePoll<CRingSource>(bStamped, false);
    }
    else if (m_xdp.XdpOpen())
    {
        _UsePoll<CXdpSource>(bStamped, bPublish);
    }
    else if (m_burst.HasBatch())
    {
        _UsePoll<CBurstSource>(bStamped, bPublish);
    }
    else if (bStamped || bPublish)
    {
        _UsePoll<CSocketSource>(bStamped, bPublish);
    }
    else
    {
        m_pollMode = 0;
    }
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

int32_t CNetGfexMdReceiver::_AllocateBatch()
{
    const int32_t nSize = m_config.Info().recv_batch;
    if (nSize <= 1)
    {
        return 0;
    }
    std::size_t nTotal = 0;
    const int rc = m_burst.Allocate(nSize, m_stampMode != RX_TIMESTAMP_OFF, nTotal);
    if (rc != 0)
    {
        char text[128];
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] posix_memalign of %zu bytes: %s", kReceiverLogFile, __LINE__,
                             __FUNCTION__, nTotal, strerror_r(rc, text, sizeof(text)));
        return -1;
    }
    return 0;
}

void CNetGfexMdReceiver::_CloseSocket()
{
    // The ring's last counters are the live ones, read before they retire.
    _ClosePublisher();
    // While the sockets are still open: the statistics live in them.
    if ((m_lpJoined != nullptr && m_lpJoined->IsOpen()) || m_ring.IsOpen())
    {
        if (m_xdp.XdpOpen())
        {
            m_loss.DrainKernelSocket(m_xdp.Udp());
        }
        _RetireStats();
        CSummaryFacts facts;
        m_stats.Final(facts);
        facts.m_ring = m_ring.IsOpen();
        facts.m_burst = m_burst.HasBatch();
        facts.m_stamped = m_stampMode != RX_TIMESTAMP_OFF;
        facts.m_lpSocket = m_lpJoined != nullptr ? &m_lpJoined->Udp() : nullptr;
        facts.m_lpXsk = m_xdp.XdpOpen() ? &m_xdp.Xsk() : nullptr;
        facts.m_lpInfo = &m_config.Info();
        // From the counts just retired, so the line and KestGetStats agree.
        m_loss.WriteSummary(facts);
    }
    _DiscardSocket();
}

void CNetGfexMdReceiver::_RetireStats()
{
    CFinalLoss final;
    const int32_t fd = m_lpJoined != nullptr ? m_lpJoined->Udp().GetFd() : -1;
    m_loss.ReadDrops(m_source, fd, m_xdp.Xsk().Descriptor(), m_xdp.Xsk(), final.m_kernelDrops, final.m_badFrames);
    if (fd != -1)
    {
        (void)m_lpJoined->Udp().GetRcvbuf(final.m_rcvbuf);
    }
    const int32_t undelivered = m_burst.Undelivered();
    final.m_undelivered = undelivered > 0 ? static_cast<uint64_t>(undelivered) : 0;
    final.m_overruns = m_ring.Reader().Overruns();
    m_stats.Retire(final);
}

void CNetGfexMdReceiver::_GoLive()
{
    m_source = m_ring.IsOpen() ? LOSS_RING : m_xdp.XdpOpen() ? LOSS_XDP : LOSS_SOCKET;
    m_stats.GoLive(m_source, m_lpJoined != nullptr ? m_lpJoined->Udp().GetFd() : -1, m_xdp.Xsk().Descriptor());
}

void CNetGfexMdReceiver::_ReadLive(ELossSource eSource, int32_t nFd, int32_t nXdpFd, KestGfexStatsType& refStats) const
{
    const int32_t undelivered = m_burst.ReadUndelivered();
    refStats.undelivered = undelivered > 0 ? static_cast<uint64_t>(undelivered) : 0;
    m_loss.ReadDrops(eSource, nFd, nXdpFd, m_xdp.Xsk(), refStats.kernel_drops, refStats.bad_frames);
    int32_t rcvbuf = -1;
    refStats.rcvbuf_granted = nFd >= 0 && CUdpMultiReceiver::ReadRcvbuf(nFd, rcvbuf) == 0 ? rcvbuf : -1;
    refStats.ring_overruns = m_ring.Reader().ReadOverruns();
}

int32_t CNetGfexMdReceiver::KestGetStats(KestGfexStatsType* pStats)
{
    if (pStats == nullptr || pStats->size < 8)
    {
        return -1;
    }
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    const bool bLive =
        m_stats.Read(stats, [this](ELossSource eSource, int32_t nFd, int32_t nXdpFd, KestGfexStatsType& refStats) {
            _ReadLive(eSource, nFd, nXdpFd, refStats);
        });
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
    m_stats.Reset();
    m_burst.Forget();
    m_loss.Reset();
    m_pollMode = 0;
    // The attachment first: the interface gets the group's frames back at
    // once, and the kernel socket leaves the group after it.
    m_xdp.Close();
    m_burst.Close();
    m_socket.Close();
    m_lpJoined = nullptr;
    m_source = LOSS_NONE;
}

int32_t CNetGfexMdReceiver::KestStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig)
{
    // Refused arguments change nothing: a started receiver goes on as it was.
    if (lpConfig == nullptr)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] lpConfig is nullptr", kReceiverLogFile, __LINE__, __FUNCTION__);
        return -1;
    }
    // A cut path would name another file, and the start would succeed on the
    // wrong feed.
    if (strnlen(lpConfig, CConfigFileNameType::Capacity()) >= CConfigFileNameType::Capacity())
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] lpConfig is longer than 255 characters", kReceiverLogFile,
                             __LINE__, __FUNCTION__);
        return -1;
    }
    // A start replaces the socket: the earlier one's summary comes first.
    _CloseSocket();
    m_burst.Free();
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
        m_burst.Free();
        m_kestGfexMdSpiOptional = COptional<CKestNetGfexMdSpi>();
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _Init error", kReceiverLogFile, __LINE__, __FUNCTION__);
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
    // Stopped: in xdp mode (without stamps) the interface gets its
    // attachment back at once, and with it goes the summary, while the
    // ring's statistics are there.
    if (m_source == LOSS_XDP && m_stampMode == RX_TIMESTAMP_OFF)
    {
        _CloseSocket();
    }
    return 0;
}

int32_t CNetGfexMdReceiver::Init()
{
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] KEST_J62_VERSION[%s]", kReceiverLogFile, __LINE__, __FUNCTION__,
                         static_cast<const char*>(KEST_J62_VERSION));
    (void)CSignalProcess::InitSignal();
    if (m_config.Read(static_cast<const char*>(m_configFileName)) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _ReadConfig failed", kReceiverLogFile, __LINE__, __FUNCTION__);
        return -2;
    }
    const J62ConfigInfo& refInfo = m_config.Info();
    m_stampMode = m_config.StampMode();
    m_logServer.SetLogLevel(refInfo.log_level);
    (void)_BindCpu();
    m_syncedBit = 0;
    std::memset(&m_rxTime, 0, sizeof(m_rxTime));
    m_rxTime.size = sizeof(m_rxTime);
    m_xdp.SetTaiOffset(0);
    // Read from another receiver's ring: no socket, no group joined.
    if (refInfo.receive_mode == RECEIVE_MODE_RING)
    {
        if (m_ring.Open(refInfo.ring_name, static_cast<uid_t>(refInfo.ring_owner), refInfo.ring_timeout_ms) != 0)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartRingReader failed", kReceiverLogFile, __LINE__,
                                 __FUNCTION__);
            return -2;
        }
        if (m_stampMode != RX_TIMESTAMP_OFF)
        {
            m_syncedBit = ClockSynchronised(nullptr) ? KEST_RXTIME_CLOCK_SYNCED : 0;
        }
        _ChoosePoll();
        _GoLive();
        return 0;
    }
    if (_AllocateBatch() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _AllocateBatch failed", kReceiverLogFile, __LINE__,
                             __FUNCTION__);
        return -2;
    }
    // Before the join: a large ring takes a while to allocate, and a feed
    // already flowing would meanwhile fill the socket it has joined.
    if (refInfo.publish_ring.m_value[0] != '\0' && _PrepareRingPublisher() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _PrepareRingPublisher failed", kReceiverLogFile, __LINE__,
                             __FUNCTION__);
        return -2;
    }
    // The source's line: xdp mode's kernel socket is its own.
    CSocketSource& refSource = refInfo.receive_mode == RECEIVE_MODE_XDP ? m_xdp
                               : m_burst.HasBatch()                     ? static_cast<CSocketSource&>(m_burst)
                                                                        : m_socket;
    if (_StartSocketSource(refSource) != 0)
    {
        return -2;
    }
    // Last: the ring takes its name only for a receiver that could start,
    // so no reader ever follows one whose start failed.
    if (m_ringPublisher.IsPrepared() && _CommitRingPublisher() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _CommitRingPublisher failed", kReceiverLogFile, __LINE__,
                             "Init");
        return -2;
    }
    _ChoosePoll();
    _GoLive();
    return 0;
}

int32_t CNetGfexMdReceiver::_StartSocketSource(CSocketSource& refSource)
{
    const J62ConfigInfo& refInfo = m_config.Info();
    m_lpJoined = &refSource;
    if (refSource.Open(refInfo.multicast_addr, refInfo.multicast_port, refInfo.local_addr, refInfo.rcvbuf) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] InitUDP failed", kReceiverLogFile, __LINE__, "Init");
        return -1;
    }
    m_loss.Start();
    if (refInfo.receive_mode == RECEIVE_MODE_XDP)
    {
        if (_StartXdp() != 0)
        {
            m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _StartXdp failed", kReceiverLogFile, __LINE__, "Init");
            return -1;
        }
    }
    else if (refSource.EnableStamps(m_stampMode, refInfo.local_addr) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] EnableSocketStamps failed", kReceiverLogFile, __LINE__,
                             "Init");
        return -1;
    }
    if (m_stampMode != RX_TIMESTAMP_OFF)
    {
        int32_t taiOffset = 0;
        m_syncedBit = ClockSynchronised(&taiOffset) ? KEST_RXTIME_CLOCK_SYNCED : 0;
        m_xdp.SetTaiOffset(static_cast<int64_t>(taiOffset) * 1000000000);
    }
    return 0;
}

// The socket stays open and joined in xdp mode: its membership puts the
// group into the interface's multicast filter and answers IGMP queries. Its
// queue stays empty, since the program redirects the group's frames, so a
// receive buffer asked with rcvbuf holds nothing and costs nothing.
int32_t CNetGfexMdReceiver::_StartXdp()
{
    const J62ConfigInfo& refInfo = m_config.Info();
    // No quiet fallback on failure: the failed start closes the socket too
    // (KestStart), so no poll reads the group from it instead.
    if (m_xdp.OpenXdp(refInfo.multicast_addr, refInfo.multicast_port, refInfo.local_addr, refInfo.xdp_queue,
                      refInfo.xdp_copy == 1, m_stampMode == RX_TIMESTAMP_SW) != 0)
    {
        return -1;
    }
    m_loss.Attached(m_xdp.Udp());
    return 0;
}

int32_t CNetGfexMdReceiver::_BindCpu()
{
    const int32_t nCpu = m_config.Info().cpucore;
    if (nCpu == -1)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] could not set CPU[%d] affinity", kReceiverLogFile, __LINE__,
                             __FUNCTION__, nCpu);
        return -1;
    }
    cpu_set_t cpuSet;
    static_assert(sizeof(cpuSet) == 128, "a 1024-bit processor set");
    CPU_ZERO(&cpuSet);
    const uint32_t core = static_cast<uint32_t>(nCpu);
    if (core < 1024)
    {
        CPU_SET(core, &cpuSet);
    }
    if (sched_setaffinity(0, sizeof(cpuSet), &cpuSet) != 0)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] set CPU[%d] affinity failed.", kReceiverLogFile, __LINE__,
                             __FUNCTION__, nCpu);
        return -1;
    }
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] set CPU[%d] affinity successful.", kReceiverLogFile, __LINE__,
                         __FUNCTION__, nCpu);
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
        CCommonLog::GetInstance().WriteLog(LOG_ERROR, "[%s:%d] [%s] new CNetGfexMdReceiver failed", kReceiverLogFile,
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
