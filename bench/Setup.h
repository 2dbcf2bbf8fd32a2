// What the families of rounds share, set up once for all of them: the veth
// link whose far end lies in a namespace of its own, with the sender that
// writes whole frames onto it (the veth and ring families, the xdp drain
// probe and the xdp instruction profile), and the paired ratios every family
// reports with.
#ifndef KEST_BENCH_SETUP_H
#define KEST_BENCH_SETUP_H

#include <immintrin.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "KestNetGfexMdStruct.h"
#include "Rounds.h"

namespace KestBench
{

// The frame sender of the veth link, made on the first call (root only);
// null with refWhy set when there can be none. Every family that sends
// across veth uses this one link, in this one process.
CSender* VethSender(std::string& refWhy);
// How every receiver child files a record it was handed, whichever family
// runs it, into its sheet (the loopback families' CShared, a ring round's
// CRingProc: m_rxAt, m_lat, m_received, m_probeSeen, m_preempted, m_paused,
// m_endSeen): a measured datagram's arrival and one-way latency (and, when
// lpStamps, its stamp to callback time nStampNs), or a marker. The probe
// starts the count of preemptions; the pause marker, where bPauses, stops
// polling until refGo is set (10 s at most) while a burst queues up; the end
// marker, where bEnds, ends the child: true then.
template <class TSheet>
bool FileRecord(TSheet& refSheet, const std::atomic<uint32_t>& refGo, uint64_t nMeasured, const char* lpRecord,
                bool bPauses, bool bEnds, int64_t* lpStamps = nullptr, int64_t nStampNs = 0)
{
    const int64_t now = NowNs();
    const KestGfexL1MdType* lpMd = reinterpret_cast<const KestGfexL1MdType*>(lpRecord);
    uint64_t seq;
    int64_t sentAt;
    std::memcpy(&seq, lpMd->contract_name, 8);
    std::memcpy(&sentAt, lpMd->contract_name + 8, 8);
    if (seq < nMeasured)
    {
        if (refSheet.m_rxAt[seq] == 0)
        {
            refSheet.m_rxAt[seq] = now;
            refSheet.m_lat[seq] = now - sentAt;
            if (lpStamps != nullptr)
            {
                lpStamps[seq] = nStampNs;
            }
            refSheet.m_received.store(refSheet.m_received.load(std::memory_order_relaxed) + 1,
                                      std::memory_order_relaxed);
        }
        return false;
    }
    if (seq == kSeqProbe)
    {
        // Preemptions count from here on: start-up and pinning excluded.
        struct rusage usage;
        if (refSheet.m_probeSeen.load(std::memory_order_relaxed) == 0 && getrusage(RUSAGE_SELF, &usage) == 0)
        {
            refSheet.m_preempted.store(-usage.ru_nivcsw);
        }
        refSheet.m_probeSeen.store(1, std::memory_order_release);
    }
    else if (seq == kSeqPause && bPauses && refSheet.m_paused.load(std::memory_order_relaxed) == 0)
    {
        // Polling nothing while the burst piles up in the queue. Bounded,
        // in case the sender is gone.
        refSheet.m_paused.store(1, std::memory_order_release);
        const int64_t deadline = NowNs() + 10000000000LL;
        while (refGo.load(std::memory_order_acquire) == 0 && NowNs() < deadline)
        {
            _mm_pause();
        }
    }
    else if (seq == kSeqEnd && bEnds)
    {
        refSheet.m_endSeen.store(1, std::memory_order_release);
        return true;
    }
    return false;
}

// refNum[i] / refDen[i] where both are set (per repetition).
std::vector<double> Pairs(const std::vector<double>& refNum, const std::vector<double>& refDen);

} // namespace KestBench

#endif // KEST_BENCH_SETUP_H
