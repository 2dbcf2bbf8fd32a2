// CNetGfexMdReceiver: the implementation behind CKestNetGfexMdApi.
//
// One thread drives a receiver; the callbacks run on it, inside KestRecv.
// The receiver owns its socket, its configuration record, in burst mode its
// batch of receive buffers and in xdp mode its AF_XDP socket; not the
// callback object nor the logger.
//
// It counts what its polls take, in counters the polling thread alone
// writes and KestGetStats reads from any thread (public/stats), and says so
// in one line when its socket closes (a restart, a failed restart, the
// destruction, or in xdp mode the end of KestRecvStart): the datagrams
// taken, split into level-1, level-2 and other, with the kernel's drop count
// and the buffer size read off the sockets at that moment. Those final
// counts stay what KestGetStats gives until the next start goes live.
//
// With rx_timestamp on, the socket modes receive with recvmsg/recvmmsg and
// read each message's stamps (public/stamp); the stamps of the datagram
// being handed over wait in m_rxTime for KestRxTime.
#ifndef KEST_NET_GFEX_MD_RECEIVER_H
#define KEST_NET_GFEX_MD_RECEIVER_H

#include <cstdint>

#include "exchange/gfex/network/include/ConfigKeys.h"
#include "exchange/gfex/network/include/StructType.h"
#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "include/DateType.h"
#include "public/log/CommonLog.h"
#include "public/ring/RingPublisher.h"
#include "public/ring/RingReader.h"
#include "public/signal/SignalProcess.h"
#include "public/stamp/RxStamp.h"
#include "public/stats/PollCounters.h"
#include "public/udp/UdpMultiReceiver.h"
#include "public/xdp/XdpSocket.h"

class CNetGfexMdReceiver : public CKestNetGfexMdApi, public CSignalProcess
{
public:
    static constexpr int32_t kRecvBufferSize = 1024;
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
    // Version line, signal handlers, configuration, log mask, pinning, join,
    // and in xdp mode the AF_XDP socket and its XDP program. 0, or -2 when
    // the configuration, the socket or the xdp start failed.
    int32_t Init();

private:
    int32_t _ReadConfig();
    // receive_mode, xdp_queue and xdp_copy; -1 (logged) for a value outside
    // the accepted ones.
    // An optional key of section config: 0 when absent; else its value is
    // logged (debug) and the table checks it: 1 with refValue (a view into
    // the reader's block) and refNumber set, or -1 after the refusal line.
    // lpFunction names the step in both lines.
    int32_t _ReadOptionalKey(const Kest_J62::CIniReader& refReader, const Kest_J62::CConfigKey& refKey,
                             const char* lpFunction, std::string_view& refValue, int64_t& refNumber);
    void _RefuseKey(const Kest_J62::CConfigKey& refKey, std::string_view value, const char* lpFunction);
    int32_t _ReadReceiveMode(const Kest_J62::CIniReader& refReader);
    // rcvbuf and recv_batch: an absent key keeps today's behaviour, a value
    // out of range is a warning and the default.
    void _ReadLossKeys(const Kest_J62::CIniReader& refReader);
    // rx_timestamp; -1 (logged) for a value outside the accepted ones or a
    // mode that cannot stamp.
    int32_t _ReadStampKey(const Kest_J62::CIniReader& refReader);
    int32_t _BindCpu();
    // The poll that KestRecv runs from now on, once a start has opened all.
    void _ChoosePollMode();
    // Burst mode's buffers for recv_batch datagrams; 0, or -1 (logged).
    int32_t _AllocateBatch();
    void _ReleaseBatch();
    int32_t _StartXdp();
    // The ring's keys (NetGfexMdRing.cpp): publish_ring, ring_slots,
    // ring_mode, ring_name, ring_owner, ring_timeout_ms; -1 (logged) for a
    // value outside the accepted ones or keys that do not go together.
    int32_t _ReadRingKeys(const Kest_J62::CIniReader& refReader);
    // receive_mode ring: the ring opened and checked, no socket; 0 or -1.
    int32_t _StartRingReader();
    // publish_ring: the ring made (unnamed) before the join, so that a
    // large one costs no datagram of a flowing feed; named by the start's
    // last step (CRingPublisher::Commit). 0 or -1.
    int32_t _PrepareRingPublisher();
    int32_t _CommitRingPublisher() { return m_ringPublisher.Commit(); }
    // The ring's counters in the header, and its closed mark with the final
    // ones; the reader's mapping goes.
    void _RingHeartbeat();
    void _CloseRing();
    void _ClosePublisher();
    // receive_mode ring's summary: the counts and the datagrams missed.
    void _WriteRingSummary();
    Kest_J62::CRingCounters _RingCounters(bool bWithDrops) const;
    int32_t _KestRecvRing();
    // The single mode's poll with a ring to publish into.
    int32_t _KestRecvPublish();
    // Publishing: every datagram taken, before its callback; every poll
    // counted for the heartbeat.
    // bStamped: m_rxTime holds this datagram's stamps.
    void _PublishTaken(const char* lpData, int32_t nLength, bool bStamped)
    {
        if (__builtin_expect(m_ringPublisher.IsOpen(), false))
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
    }
    // receive_mode ring with rx_timestamp: the publisher's stamps of the
    // datagram just copied and this poll's own, into m_rxTime.
    void _TakeRingStamps();
    void _PublishTick()
    {
        if (__builtin_expect(m_ringPublisher.IsOpen(), false) && m_ringPublisher.Tick())
        {
            _RingHeartbeat();
        }
    }
    // The polls of burst mode and of xdp mode, out of line so that the
    // single mode's poll stays as short as it was. Burst mode hands over the
    // next datagram of the batch, fetching a new batch once this one is used
    // up; xdp mode takes the next frame off the receive ring.
    int32_t _KestRecvOtherMode();
    int32_t _KestRecvBatch();
    int32_t _KestRecvXdp();
    // The socket modes with stamps: recvmsg, or recvmmsg with a control
    // area per message.
    int32_t _KestRecvStamped();
    int32_t _KestRecvBatchStamped();
    // xdp mode with stamps: the XDP program's TAI stamp, made CLOCK_REALTIME.
    int32_t _KestRecvXdpStamped();
    // The stamps of a message just received, into m_rxTime; a stamp asked
    // for and absent is counted.
    void _TakeStamps(const struct msghdr& refMsg);
    // KestRxTime for a size below sizeof(KestGfexRxTimeType).
    int32_t _CopyRxTimeShort(KestGfexRxTimeType* pTime, uint32_t nSize) const;
    // Everything after the receive, for a datagram of nLength bytes (1 to
    // 1024) at lpBuffer, which has 32 bytes to spare past its 1024.
    int32_t _Deliver(char* lpBuffer, int32_t nLength);
    // The callback for the message at lpMessage (record at byte 6, type
    // big-endian at bytes 2-3), and its count; every poll mode's last step.
    void _Dispatch(CKestNetGfexMdSpi* lpSpi, char* lpMessage);
    // The summary line of the socket held, if any, then the counters start
    // again, the xdp attachment goes and the socket closes.
    void _CloseSocket();
    // The same without the summary: what a start that failed had opened
    // was never started.
    void _DiscardSocket();
    // Moves the counts of the socket about to close into m_last (what
    // KestGetStats gives from then on) and starts the live counters again.
    void _RetireStats();
    // KestGetStats goes over to the live counters of the socket just opened.
    void _PublishLive();
    void _WriteSummary();
    // The datagrams lost before this receiver could take them: the kernel
    // socket's drops, or in xdp mode the AF_XDP socket's drops and the
    // frames dropped here for a failed check (a bad checksum above all,
    // also given alone in refBadFrames). Quiet: read from any thread.
    void _ReadDrops(uint32_t nLive, int32_t nFd, int32_t nXdpFd, uint64_t& refDrops, uint64_t& refBadFrames) const;
    // xdp mode: takes what waits on the joined kernel socket (frames of the
    // group the program passed to the kernel: another receive queue,
    // fragments) into m_kernelSocketTaken. Off the poll path, at the close.
    void _DrainKernelSocket();
    // The warning after a summary with drops: each cause this receiver can
    // tell apart, with what to do about it.
    void _WarnDrops(unsigned long long nDrops);
    void _WarnSocketDrops(unsigned long long nDrops);

    Kest_J62::COptional<CKestNetGfexMdSpi> m_kestGfexMdSpiOptional;
    Kest_J62::CConfigFileNameType m_configFileName;
    Kest_J62::CCommonLog& m_logServer;
    CUdpMultiReceiver m_udpMultiReceiver;
    Kest_J62::J62ConfigInfo m_j62ConfigInfo;
    Kest_J62::CXdpSocket m_xdpSocket;

    // Which poll KestRecv runs; the single mode's poll tests this one byte.
    enum EPollMode : uint8_t
    {
        POLL_SINGLE = 0,
        POLL_BATCH = 1,
        POLL_XDP = 2,
        POLL_SINGLE_STAMPED = 3,
        POLL_BATCH_STAMPED = 4,
        POLL_XDP_STAMPED = 5,
        POLL_RING = 6,
        POLL_SINGLE_PUBLISH = 7,
    };
    EPollMode m_pollMode;

    // Counted by the polls: every datagram taken lands in exactly one.
    // other: of another type, empty, or taken without a callback object.
    Kest_J62::CPollCounter m_l1Count;
    Kest_J62::CPollCounter m_l2Count;
    Kest_J62::CPollCounter m_otherCount;
    Kest_J62::CPollCounter m_stampsMissing;

    // The record the running callback was handed (null outside a callback)
    // and its datagram's stamps: size is always sizeof, sources 0 with
    // stamps off.
    const void* m_currentRecord;
    KestGfexRxTimeType m_rxTime;
    Kest_J62::ERxTimestamp m_stampMode;
    uint32_t m_stampsAsked;   // the KEST_RXTIME_* bits the socket's stamps should bring
    uint32_t m_syncedBit;     // KEST_RXTIME_CLOCK_SYNCED when the clock was synchronised at start
    int64_t m_taiOffsetNs;    // xdp mode: CLOCK_TAI less CLOCK_REALTIME at start (adjtimex)

    // Burst mode (null buffers in the other modes): m_batchSize buffers of
    // kBatchStride bytes, their message headers (and control areas of
    // kStampControlSize bytes when stamping), and the datagrams of the last
    // recvmmsg, [m_batchNext, m_batchCount) not yet handed over.
    char* m_batchBuffers;
    struct mmsghdr* m_batchMsgs;
    int32_t m_batchSize;
    Kest_J62::CPollValue<int32_t> m_batchCount;
    Kest_J62::CPollValue<int32_t> m_batchNext;

    // The network namespace's UDP counters when the socket opened (-1 when
    // they cannot be read): the socket's own drop count does not say why,
    // these tell bad checksums from full buffers for the drop warning.
    int64_t m_startCsumErrors;
    int64_t m_startRcvbufErrors;
    // xdp mode: datagrams taken off the joined kernel socket, which no poll
    // reads, so lost to the host (KestGetStats reads it too).
    Kest_J62::CPollCounter m_kernelSocketTaken;
    // Of those and the socket's drops: what came before the attachment.
    uint64_t m_kernelSocketEarly;

    // What KestGetStats reads, under m_statsSequence: which socket is live
    // (STATS_NONE: none, m_last holds the last start's final counts) and its
    // descriptors, read off the poll path.
    enum EStatsLive : uint32_t
    {
        STATS_NONE = 0,
        STATS_SOCKET = 1,
        STATS_XDP = 2,
        STATS_RING = 3,
    };
    struct CLastStats
    {
        Kest_J62::CPollCounter l1, l2, other, kernelDrops, badFrames, undelivered, stampsMissing;
        Kest_J62::CPollValue<int64_t> rcvbuf;
        Kest_J62::CPollCounter ringOverruns;
    };
    Kest_J62::CStatsSequence m_statsSequence;
    Kest_J62::CPollValue<uint32_t> m_statsLive;
    Kest_J62::CPollValue<int32_t> m_statsFd;
    Kest_J62::CPollValue<int32_t> m_statsXdpFd;
    CLastStats m_last;

    // publish_ring and receive_mode ring (NetGfexMdRing.cpp).
    Kest_J62::CRingPublisher m_ringPublisher;
    // The drops the last KestGetStats read (any thread), for the ring's header.
    std::atomic<uint64_t> m_ringDrops;
    Kest_J62::CRingReader m_ringReader;
};

namespace Kest_J62
{
// Chooses the store width of the receive buffer's clear for every receiver of
// the process: 32 bytes (the default where AVX is usable) or 16 bytes (the
// path of a processor without AVX). Wide is granted only where AVX is
// usable; returns the choice in force. Internal: for tests that run the
// receive path on both widths; not exported from the shared object.
bool UseWideRecvClear(bool bWide);
} // namespace Kest_J62

#endif // KEST_NET_GFEX_MD_RECEIVER_H
