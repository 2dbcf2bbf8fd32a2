/*
 * Sends datagrams from a source to a sink at the pacer's rate until a limit, a stop or a failure
 * ends the loop, then closes the sink and reports the run. RunSim reuses one stack buffer for each
 * datagram and fills a CSimTotals, which PrintSimSummary later turns into a single line. The
 * number already sent also serves as the pacer's index for the next datagram.
 */
#include "SimRun.h"

#include "GfexWire.h"
#include "Pacer.h"

namespace Kest_Tools
{

CSimTotals RunSim(const CSimOptions& refOptions, CDatagramSource& refSource, CDatagramSink& refSink,
                  const volatile sig_atomic_t* lpStop)
{
    CSimTotals totals;
    int64_t firstSend = 0;
    int64_t lastSend = 0;
    CPacer pacer(refOptions.m_rate);
    uint8_t buffer[kMaxDatagram];
    pacer.Start();
    const int64_t start = MonotonicNanos();
    // The time limit becomes an absolute monotonic instant, with 0 for none: 2.5 s gives start +
    // 2,500,000,000 ns.
    const int64_t end = refOptions.m_duration > 0.0 ? start + static_cast<int64_t>(refOptions.m_duration * 1e9) : 0;
    while (refOptions.m_count == 0 || totals.m_sent < refOptions.m_count)
    {
        // What a batching sink holds goes out before any wait.
        if (!pacer.Due(totals.m_sent) && refSink.Flush() != 0)
        {
            totals.m_failed = true;
            break;
        }
        // Ending here leaves m_failed false, so a requested stop still finishes the sink normally.
        if (!pacer.WaitFor(totals.m_sent, lpStop))
        {
            break;
        }
        // Tested after the wait, so a datagram whose turn comes at or past the end is not sent.
        if (end != 0 && MonotonicNanos() >= end)
        {
            break;
        }
        std::size_t slot = 0;
        const std::size_t length = refSource.Next(buffer, sizeof(buffer), slot);
        if (length == 0)
        {
            break;
        }
        if (refSink.Send(buffer, length) != 0)
        {
            totals.m_failed = true;
            break;
        }
        // Read once Send has returned, so both ends of the measured span are taken at the same
        // point of a send.
        lastSend = MonotonicNanos();
        if (totals.m_sent == 0)
        {
            firstSend = lastSend;
        }
        ++totals.m_sent;
        ++totals.m_perSlot[slot];
    }
    if (totals.m_failed)
    {
        refSink.Abandon();
    }
    else if (refSink.Finish() != 0)
    {
        totals.m_failed = true;
    }
    totals.m_how = refSink.Totals();
    // The span from the first send to the last: n sends at rate r take (n-1)/r.
    totals.m_seconds = totals.m_sent > 1 ? static_cast<double>(lastSend - firstSend) / 1e9 : 0.0;
    return totals;
}

void PrintSimSummary(const CSimOptions& refOptions, const CSimTotals& refTotals, FILE* lpOut)
{
    // m_seconds is above zero only with two or more sends, so the subtraction cannot wrap. With
    // 1001 sends over 1 s the rate is 1000/s.
    const double rate =
        refTotals.m_seconds > 0.0 ? static_cast<double>(refTotals.m_sent - 1) / refTotals.m_seconds : 0.0;
    char pace[48] = "unpaced";
    if (refOptions.m_rate > 0.0)
    {
        std::snprintf(pace, sizeof(pace), "paced at %g/s", refOptions.m_rate);
    }
    std::fprintf(lpOut, "kest_gfex_sim: %s %llu datagrams in %.3f s (%.1f/s, %s):", refOptions.m_noSend ? "wrote" : "sent",
                 static_cast<unsigned long long>(refTotals.m_sent), refTotals.m_seconds, rate, pace);
    // The types by their --mix keys.
    for (std::size_t slot = 0; slot < MIX_SLOTS; ++slot)
    {
        std::fprintf(lpOut, "%s %s %llu", slot == 0 ? "" : ",", MixSlotName(slot),
                     static_cast<unsigned long long>(refTotals.m_perSlot[slot]));
    }
    if (refOptions.m_noSend)
    {
        std::fprintf(lpOut, "; into %s, framed to %s:%u", refOptions.m_pcapPath.c_str(), refOptions.m_group.c_str(),
                     static_cast<unsigned>(refOptions.m_port));
    }
    else if (!refTotals.m_how.empty())
    {
        std::fprintf(lpOut, "; %s", refTotals.m_how.c_str());
    }
    else
    {
        std::fprintf(lpOut, "; to %s:%u ttl %d interface %s", refOptions.m_group.c_str(),
                     static_cast<unsigned>(refOptions.m_port), refOptions.m_ttl,
                     refOptions.m_interface.empty() ? "default" : refOptions.m_interface.c_str());
    }
    std::fprintf(lpOut, ", %u instruments, seed %llu%s\n", refOptions.m_instruments,
                 static_cast<unsigned long long>(refOptions.m_seed),
                 refTotals.m_failed ? (refOptions.m_noSend ? "; stopped by a write failure" : "; stopped by a send failure")
                                    : "");
    std::fflush(lpOut);
}

} // namespace Kest_Tools
