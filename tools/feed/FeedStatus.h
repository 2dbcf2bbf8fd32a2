// The feed service's status line: the receiver's counters at one moment,
// and the line that compares two such moments.
#ifndef KEST_TOOLS_FEED_STATUS_H
#define KEST_TOOLS_FEED_STATUS_H

#include <cstdint>
#include <string>

namespace Kest_Tools
{

struct CFeedCounters
{
    bool m_valid = false;      // false: nothing could be read
    int64_t m_atNanos = 0;     // when they were read, any one clock
    uint64_t m_received = 0;
    uint64_t m_l1 = 0;
    uint64_t m_l2 = 0;
    uint64_t m_other = 0;
    uint64_t m_drops = 0;      // the kernel's (socket modes) or the xdp ring's
    uint64_t m_published = 0;  // slots written into the ring
    int64_t m_readers = -1;    // live readers of the ring; -1 unknown
};

// "kest_gfex_feed: ring NAME: received N (l1 A, l2 B, other C), R/s, drops
// D (+d), published P, readers K". The rate and the change of the drops are
// over refBefore when it is valid and earlier, else left out.
std::string FormatFeedStatus(const std::string& refRing, const CFeedCounters& refBefore,
                             const CFeedCounters& refNow);

} // namespace Kest_Tools

#endif // KEST_TOOLS_FEED_STATUS_H
