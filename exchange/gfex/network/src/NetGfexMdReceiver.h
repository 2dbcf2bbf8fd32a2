// CNetGfexMdReceiver: the implementation behind CKestNetGfexMdApi, a thin
// shell around the modules that do the work (docs/design.md shows how a
// datagram flows through them):
//
//   the interface's operations and the start's sequence (this class);
//   the configuration's keys, read through the table (ReceiverConfig.h);
//   the receive sources, one of which a start opens (public/source/): the
//     kernel socket, single or burst (public/socket/), xdp (public/xdp/)
//     and a ring's reader (public/ring/RingSource.h);
//   publishing every datagram taken into a ring (public/ring/
//     RingPublisher.h; NetGfexMdRing.cpp), whatever the source;
//   the live counters KestGetStats reads (ReceiverStats.h);
//   the loss accounting and the summary line (LossAccount.h).
//
// One thread drives a receiver; the callbacks run on it, inside KestRecv.
// The poll of every combination of source, stamps and publishing is one
// template (_Poll), chosen at start (_ChoosePoll); the single mode's poll
// without stamps or a ring is that template inlined into KestRecv behind one
// byte test, every other one a function reached through one pointer.
//
// With rx_timestamp on, the stamps of the datagram being handed over wait in
// m_rxTime for KestRxTime.
#ifndef KEST_NET_GFEX_MD_RECEIVER_H
#define KEST_NET_GFEX_MD_RECEIVER_H

#include <atomic>
#include <cstdint>

#include "exchange/gfex/common/FpgaStructCommon.h"
#include "exchange/gfex/network/include/ConfigKeys.h"
#include "exchange/gfex/network/include/ReceiverConfig.h"
#include "exchange/gfex/network/include/StructType.h"
#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "exchange/gfex/network/src/LossAccount.h"
#include "exchange/gfex/network/src/ReceiverLog.h"
#include "exchange/gfex/network/src/ReceiverStats.h"
#include "include/DateType.h"
#include "public/log/CommonLog.h"
#include "public/ring/RingPublisher.h"
#include "public/ring/RingSource.h"
#include "public/signal/SignalProcess.h"
#include "public/socket/SocketSource.h"
#include "public/source/RecvClear.h"
#include "public/stamp/RxStamp.h"
#include "public/xdp/XdpSource.h"

class CNetGfexMdReceiver : public CKestNetGfexMdApi, public CSignalProcess
{
public:
    static constexpr int32_t kRecvBufferSize = Kest_J62::kRecvBufferSize;
    // From the table of keys (ConfigKeys.h).
    static constexpr std::size_t kMaxConfigSize = Kest_J62::kConfigMaxSize;
    static constexpr int32_t kMaxRecvBatch = static_cast<int32_t>(Kest_J62::ConfigKey("recv_batch").m_max);
    static constexpr int32_t kMaxRcvbuf = static_cast<int32_t>(Kest_J62::ConfigKey("rcvbuf").m_max);

    CNetGfexMdReceiver();
    virtual ~CNetGfexMdReceiver();

    int32_t KestRecvStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig) override;
    int32_t KestStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig) override;
    int32_t KestRecv() override;
    int32_t KestRxTime(const void* pMd, KestGfexRxTimeType* pTime) override;
    int32_t KestGetStats(KestGfexStatsType* pStats) override;

protected:
    // Version line, signal handlers, configuration, log mask, pinning, the
    // source's open (the join, in xdp mode the AF_XDP socket and its XDP
    // program, in ring mode the ring) and the ring to publish into. 0, or -2
    // when the configuration or a step of the start failed.
    int32_t Init();

private:
    typedef int32_t (*PollFunction)(CNetGfexMdReceiver& refReceiver);

    int32_t _BindCpu();
    // The source a start with these keys opens, and its steps.
    int32_t _StartSocketSource(Kest_J62::CSocketSource& refSource);
    int32_t _AllocateBatch();
    int32_t _StartXdp();
    // The poll that KestRecv runs from now on, once a start has opened all.
    void _ChoosePoll();
    template <class TSource>
    void _UsePoll(bool bStamped, bool bPublish);

    // The poll of source TSource, with stamps or not, publishing or not:
    // take, stamp, publish, clear the tail, dispatch, give back.
    template <class TSource, bool kStamped, bool kPublish>
    int32_t _Poll(TSource& refSource);
    // The stamps of the datagram in refSlot into m_rxTime, with the poll's
    // clock; a missing one counted.
    template <class TSource>
    void _TakeStamps(TSource& refSource, const typename TSource::CSlot& refSlot);
    template <class TSource, bool kStamped, bool kPublish>
    static __attribute__((noinline)) int32_t _PollFunction(CNetGfexMdReceiver& refReceiver)
    {
        return refReceiver._Poll<TSource, kStamped, kPublish>(refReceiver._Source(static_cast<TSource*>(nullptr)));
    }
    Kest_J62::CSocketSource& _Source(Kest_J62::CSocketSource*) { return m_socket; }
    Kest_J62::CBurstSource& _Source(Kest_J62::CBurstSource*) { return m_burst; }
    Kest_J62::CXdpSource& _Source(Kest_J62::CXdpSource*) { return m_xdp; }
    Kest_J62::CRingSource& _Source(Kest_J62::CRingSource*) { return m_ring; }
    // The callback for the message at lpMessage (record at byte 6, type
    // big-endian at bytes 2-3), and its count.
    void _Dispatch(CKestNetGfexMdSpi* lpSpi, char* lpMessage);
    __attribute__((noinline)) int32_t _NoCallbackObject();
    int32_t _PollOther();
    // KestRxTime for a size below sizeof(KestGfexRxTimeType).
    int32_t _CopyRxTimeShort(KestGfexRxTimeType* pTime, uint32_t nSize) const;

    // The ring's side (NetGfexMdRing.cpp). publish_ring: the ring made
    // (unnamed) before the join, so that a large one costs no datagram of a
    // flowing feed; named by the start's last step (CRingPublisher::Commit).
    // 0 or -1.
    int32_t _PrepareRingPublisher();
    int32_t _CommitRingPublisher() { return m_ringPublisher.Commit(); }
    // The ring's counters in the header, and its closed mark with the final
    // ones; the reader's mapping goes.
    __attribute__((noinline)) void _RingHeartbeat();
    void _CloseRing();
    void _ClosePublisher();
    Kest_J62::CRingCounters _RingCounters(bool bWithDrops) const;
    // Every datagram taken, before its callback; bStamped: m_rxTime holds
    // this datagram's stamps.
    void _Publish(const char* lpData, int32_t nLength, bool bStamped)
    {
        Kest_J62::CRingStamps stamps = {};
        if (bStamped)
        {
            stamps.m_sources = m_rxTime.sources;
            stamps.m_kernelNs = m_rxTime.kernel_ns;
            stamps.m_cardNs = m_rxTime.card_ns;
            stamps.m_xdpNs = m_rxTime.xdp_ns;
            stamps.m_pollNs = m_rxTime.poll_ns;
        }
        m_ringPublisher.Publish(lpData, static_cast<uint32_t>(nLength), stamps);
    }

    // The summary line of the source held, if any, then the counters start
    // again, the xdp attachment goes and the socket closes.
    void _CloseSocket();
    // The same without the summary: what a start that failed had opened
    // was never started.
    void _DiscardSocket();
    void _RetireStats();
    void _GoLive();
    void _ReadLive(Kest_J62::ELossSource eSource, int32_t nFd, int32_t nXdpFd, KestGfexStatsType& refStats) const;

    Kest_J62::COptional<CKestNetGfexMdSpi> m_kestGfexMdSpiOptional;
    // Which poll KestRecv runs: 0 the inline one, else m_poll.
    uint8_t m_pollMode;
    PollFunction m_poll;
    // The sources; one is open at a time (xdp mode's kernel socket is its
    // own). The single mode's is the one the inline poll reads.
    Kest_J62::CSocketSource m_socket;
    Kest_J62::CReceiverStats m_stats;
    // The record the running callback was handed (null outside a callback)
    // and its datagram's stamps: size is always sizeof, sources 0 with
    // stamps off.
    const void* m_currentRecord;
    KestGfexRxTimeType m_rxTime;
    uint32_t m_syncedBit; // KEST_RXTIME_CLOCK_SYNCED when the clock was synchronised at start
    Kest_J62::ERxTimestamp m_stampMode;
    Kest_J62::CRingPublisher m_ringPublisher;
    Kest_J62::CBurstSource m_burst;
    Kest_J62::CXdpSource m_xdp;
    Kest_J62::CRingSource m_ring;
    // The kernel socket of the source open (null: none, or a ring's reader),
    // and which kind of source that is.
    Kest_J62::CSocketSource* m_lpJoined;
    Kest_J62::ELossSource m_source;

    Kest_J62::CConfigFileNameType m_configFileName;
    Kest_J62::CCommonLog& m_logServer;
    Kest_J62::CReceiverConfig m_config;
    Kest_J62::CLossAccount m_loss;
    // The drops the last KestGetStats read (any thread), for the ring's header.
    std::atomic<uint64_t> m_ringDrops;
};

inline __attribute__((always_inline)) void CNetGfexMdReceiver::_Dispatch(CKestNetGfexMdSpi* lpSpi, char* lpMessage)
{
    // Big-endian on the wire; read byte by byte so no alignment is assumed.
    const uint16_t type =
        static_cast<uint16_t>((static_cast<uint8_t>(lpMessage[2]) << 8) | static_cast<uint8_t>(lpMessage[3]));
    char* lpRecord = lpMessage + sizeof(Kest_J62::KestNetGfexHeader);
    // KestRxTime answers only for the record of the running callback.
    if (type == Kest_J62::DMA_LEVEL1_DATA)
    {
        m_stats.m_l1.Add();
        m_currentRecord = lpRecord;
        lpSpi->OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(lpRecord));
        m_currentRecord = nullptr;
    }
    else if (static_cast<uint16_t>(type - Kest_J62::DMA_LEVEL2_ARBI) <= Kest_J62::DMA_LEVEL2_BEST - Kest_J62::DMA_LEVEL2_ARBI)
    {
        m_stats.m_l2.Add();
        m_currentRecord = lpRecord;
        lpSpi->OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(lpRecord));
        m_currentRecord = nullptr;
    }
    else
    {
        m_stats.m_other.Add();
    }
}

template <class TSource>
inline __attribute__((always_inline)) void CNetGfexMdReceiver::_TakeStamps(TSource& refSource,
                                                                           const typename TSource::CSlot& refSlot)
{
    // Once per datagram, as the poll takes it: after the source's stamp and
    // before the callback's clock.
    const int64_t pollNs = Kest_J62::RealtimeNs();
    bool bMissing = false;
    const uint32_t found = refSource.Stamps(refSlot, m_rxTime, bMissing);
    m_rxTime.sources = found | KEST_RXTIME_POLL | m_syncedBit;
    m_rxTime.poll_ns = pollNs;
    if (__builtin_expect(bMissing, false))
    {
        m_stats.m_stampsMissing.Add();
    }
}

template <class TSource, bool kStamped, bool kPublish>
inline __attribute__((always_inline)) int32_t CNetGfexMdReceiver::_Poll(TSource& refSource)
{
    // Every poll counted for the ring's heartbeat.
    if (kPublish && __builtin_expect(m_ringPublisher.Tick(), false))
    {
        _RingHeartbeat();
    }
    typename TSource::CSlot slot;
    const int32_t nLength = kStamped ? refSource.TakeStamped(slot) : refSource.Take(slot);
    if (nLength <= 0)
    {
        // An empty datagram was taken all the same (and given back), and is
        // published with no bytes to read, and its stamps.
        if (nLength == 0)
        {
            if (kPublish)
            {
                if (kStamped)
                {
                    _TakeStamps(refSource, slot);
                }
                _Publish(refSource.Data(slot), 0, kStamped);
            }
            m_stats.m_other.Add();
        }
        return 0;
    }
    char* const lpData = refSource.Data(slot);
    if (kStamped)
    {
        _TakeStamps(refSource, slot);
    }
    if (kPublish)
    {
        _Publish(lpData, nLength, kStamped);
    }
    if (!TSource::kLaysOutWindow)
    {
        Kest_J62::ClearRecvTail(lpData, nLength);
    }
    bool bHeld = false;
    CKestNetGfexMdSpi* lpSpi = m_kestGfexMdSpiOptional.GetData(bHeld);
    if (__builtin_expect(!bHeld, false))
    {
        refSource.Release(slot);
        return _NoCallbackObject();
    }
    _Dispatch(lpSpi, lpData);
    refSource.Release(slot);
    return 1;
}

#endif // KEST_NET_GFEX_MD_RECEIVER_H
