/*
 * Turns two readings of the feed counters into one line of text. Totals come from the newer
 * reading; the rate and the change of the drops are differences to the older one and appear only
 * when the two can be compared.
 */
#include "FeedStatus.h"

#include <cstdio>

namespace Kest_Tools
{

namespace
{

std::string Number(uint64_t nValue)
{
    return std::to_string(nValue);
}

} // namespace

std::string FormatFeedStatus(const std::string& refRing, const CFeedCounters& refBefore, const CFeedCounters& refNow)
{
    std::string line = "kest_gfex_feed: ring " + refRing + ": ";
    if (!refNow.m_valid)
    {
        return line + "counters not readable";
    }
    line += "received " + Number(refNow.m_received) + " (l1 " + Number(refNow.m_l1) + ", l2 " + Number(refNow.m_l2) +
            ", other " + Number(refNow.m_other) + ")";
    // The counters are unsigned: one that went back would wrap to a huge difference, and equal
    // times would divide by zero.
    const bool bSpan = refBefore.m_valid && refNow.m_atNanos > refBefore.m_atNanos &&
                       refNow.m_received >= refBefore.m_received && refNow.m_drops >= refBefore.m_drops;
    if (bSpan)
    {
        char rate[48];
        // Times are nanoseconds: 5000 more datagrams over 10000000000 ns print as 500.0/s.
        std::snprintf(rate, sizeof(rate), ", %.1f/s",
                      static_cast<double>(refNow.m_received - refBefore.m_received) * 1e9 /
                          static_cast<double>(refNow.m_atNanos - refBefore.m_atNanos));
        line += rate;
    }
    line += ", drops " + Number(refNow.m_drops);
    if (bSpan)
    {
        line += " (+" + Number(refNow.m_drops - refBefore.m_drops) + ")";
    }
    line += ", published " + Number(refNow.m_published);
    line += ", readers " + (refNow.m_readers < 0 ? std::string("?") : std::to_string(refNow.m_readers));
    return line;
}

} // namespace Kest_Tools
