#include "FeedSampler.h"

#include "RingSnapshot.h"
#include "ToolClock.h"

namespace Kest_Tools
{

void CFeedSampler::Sample(CFeedCounters& refCounters)
{
    CRingSnapshot ring;
    std::string why;
    // The publisher is this process: only its state matters, not its age.
    if (!TakeRingSnapshot(m_ring, INT64_MAX, ring, why))
    {
        refCounters.m_valid = false;
        return;
    }
    refCounters.m_valid = true;
    refCounters.m_atNanos = ring.m_atMonotonic;
    refCounters.m_received = ring.m_received;
    refCounters.m_l1 = ring.m_l1;
    refCounters.m_l2 = ring.m_l2;
    refCounters.m_other = ring.m_other;
    refCounters.m_drops = ring.m_drops;
    refCounters.m_published = ring.m_published;
    refCounters.m_readers = ring.m_readersOk ? static_cast<int64_t>(ring.m_readers.size()) : -1;
}

} // namespace Kest_Tools
