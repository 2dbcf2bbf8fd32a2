// CReceiverStats: a receiver's live counters and what KestGetStats reads.
//
// The poll is the only writer of the counters (public/stats/PollCounters.h:
// a relaxed load and a release store of the sum, no locked instruction).
// Every datagram taken lands in exactly one of level-1, level-2 and other
// (another type, empty, or taken without a callback object). When a source
// closes, its final counts move to m_last, which KestGetStats gives until
// the next start goes live; a reader sees either the live counts with their
// source's descriptors or the final ones, never a mix, under a sequence lock
// without fences, and never a descriptor once it may close.
#ifndef KEST_RECEIVER_STATS_H
#define KEST_RECEIVER_STATS_H

#include <cstdint>
#include <cstring>

#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "exchange/gfex/network/src/LossAccount.h"
#include "public/stats/PollCounters.h"

namespace Kest_J62
{

// A source's final figures as it closes.
struct CFinalLoss
{
    uint64_t m_kernelDrops = 0;
    uint64_t m_badFrames = 0;
    uint64_t m_undelivered = 0;
    int32_t m_rcvbuf = -1;
    uint64_t m_overruns = 0;
};

class CReceiverStats
{
public:
    CReceiverStats();

    // The poll's counters.
    CPollCounter m_l1;
    CPollCounter m_l2;
    CPollCounter m_other;
    CPollCounter m_stampsMissing;

    // KestGetStats goes over to the live counters of the source just
    // opened, of kind eSource, with its descriptors (-1: none).
    void GoLive(ELossSource eSource, int32_t nFd, int32_t nXdpFd);
    // Moves the counts of the source about to close into the final ones
    // (what KestGetStats gives from then on) and starts the live counters
    // again.
    void Retire(const CFinalLoss& refFinal);
    // The counters at zero, without a reader's sequence (nothing was live).
    void Reset();
    // The facts of the last retired source, for its summary line.
    void Final(CSummaryFacts& refFacts) const;

    // KestGetStats' read, from any thread: refReadLive(eSource, nFd, nXdpFd,
    // refStats) fills what only the live source knows (drops, bad frames,
    // undelivered, rcvbuf, overruns). True when a source was live.
    template <typename TReadLive>
    bool Read(KestGfexStatsType& refStats, TReadLive&& refReadLive) const
    {
        for (;;)
        {
            const uint32_t sequence = m_sequence.ReadBegin();
            const uint32_t live = m_live.Read();
            if (live == LOSS_NONE)
            {
                refStats.l1 = m_last.l1.Read();
                refStats.l2 = m_last.l2.Read();
                refStats.other = m_last.other.Read();
                refStats.stamps_missing = m_last.stampsMissing.Read();
                refStats.kernel_drops = m_last.kernelDrops.Read();
                refStats.bad_frames = m_last.badFrames.Read();
                refStats.undelivered = m_last.undelivered.Read();
                refStats.rcvbuf_granted = m_last.rcvbuf.Read();
                refStats.ring_overruns = m_last.ringOverruns.Read();
            }
            else
            {
                const int32_t fd = m_fd.Read();
                const int32_t xdpFd = m_xdpFd.Read();
                refStats.l1 = m_l1.Read();
                refStats.l2 = m_l2.Read();
                refStats.other = m_other.Read();
                refStats.stamps_missing = m_stampsMissing.Read();
                // A descriptor read here may have closed since; the
                // sequence then tells, and the values go.
                refReadLive(static_cast<ELossSource>(live), fd, xdpFd, refStats);
            }
            if (!m_sequence.ReadAgain(sequence))
            {
                return live != LOSS_NONE;
            }
        }
    }

private:
    struct CLastStats
    {
        CPollCounter l1, l2, other, kernelDrops, badFrames, undelivered, stampsMissing;
        CPollValue<int64_t> rcvbuf;
        CPollCounter ringOverruns;
    };
    CStatsSequence m_sequence;
    CPollValue<uint32_t> m_live;
    CPollValue<int32_t> m_fd;
    CPollValue<int32_t> m_xdpFd;
    CLastStats m_last;
};

} // namespace Kest_J62

#endif // KEST_RECEIVER_STATS_H
