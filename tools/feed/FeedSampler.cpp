#include "FeedSampler.h"

#include <unistd.h>

#include <cstring>

#include "RingSnapshot.h"
#include "ToolClock.h"

namespace Kest_Tools
{

void CFeedSampler::Sample(CFeedCounters& refCounters)
{
    // The receiver's own counters, as fresh as the call; the ring's header
    // holds the same ones as of the publisher's last heartbeat.
    // The ring first: each datagram is published before the receiver counts
    // it, so a count read after the ring is never below what it published.
    CRingSnapshot ring;
    std::string why;
    // The publisher is this process: only its state matters, not its age,
    // and the ring is this user's.
    const bool bRing = TakeRingSnapshot(m_ring, static_cast<uint32_t>(::geteuid()), INT64_MAX, ring, why);
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.size = sizeof(stats);
    const bool bStats = m_api.KestGetStats(&stats) == 0 && stats.size == sizeof(stats);
    const int64_t at = MonotonicNanos();
    refCounters.m_valid = bStats || bRing;
    refCounters.m_atNanos = bStats ? at : ring.m_atMonotonic;
    refCounters.m_received = bStats ? stats.received : ring.m_received;
    refCounters.m_l1 = bStats ? stats.l1 : ring.m_l1;
    refCounters.m_l2 = bStats ? stats.l2 : ring.m_l2;
    refCounters.m_other = bStats ? stats.other : ring.m_other;
    refCounters.m_drops = bStats ? stats.kernel_drops : ring.m_drops;
    refCounters.m_published = ring.m_published;
    refCounters.m_readers = bRing && ring.m_readersOk ? static_cast<int64_t>(ring.m_readers.size()) : -1;
}

} // namespace Kest_Tools
