/*
 * Replays a capture's UDP datagrams: each datagram read is filtered, given a moment counted from
 * the start of the replay, waited for and handed to the caller's send callback. The outcome
 * gathers in the caller's summary, which is reset first and keeps its counts when the replay fails
 * or is stopped. Unless the caller supplies a wait of its own, waiting means sleeping in slices
 * and then spinning, with the stop check polled throughout. Printing works from the summary alone,
 * so it belongs after the replay.
 */
#include "PcapReplay.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <ctime>

#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

// Longest single sleep, so that a stop request is seen within this time.
constexpr int64_t kMaxSleepNanos = 100000000;
// A sleep wakes late by the timer's slack (50 us by default) and the
// scheduler's delay: the last stretch before a send is spun instead, as the
// simulator's pacer does, so a capture's spacing of a few microseconds is
// kept rather than sent in bursts.
constexpr int64_t kSpinNanos = 200000;

// Waits until the monotonic clock reaches nDeadline; false when stopped.
bool SleepUntil(int64_t nDeadline, const CReplayStop& refStop)
{
    // The stop check comes before the clock check, so a stop also ends a replay that runs late and
    // finds its deadlines already passed.
    for (;;)
    {
        if (refStop && refStop())
            return false;
        const int64_t now = MonotonicNanos();
        if (now >= nDeadline)
            return true;
        if (nDeadline - now <= kSpinNanos)
        {
            __builtin_ia32_pause();
            continue;
        }
        // With the deadline 1 s away the wake time is 999.8 ms ahead, so the sleep is cut to 100
        // ms; later turns come closer, and the last 0.2 ms is spun.
        const int64_t wake = nDeadline - kSpinNanos;
        const int64_t until = wake - now > kMaxSleepNanos ? now + kMaxSleepNanos : wake;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(until / kNanosPerSecond);
        ts.tv_nsec = static_cast<long>(until % kNanosPerSecond);
        // EINTR just re-checks the stop request.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

// A filter counts only when its flag is set, and with both set both must match. The addresses are
// compared as stored, in network order.
bool Matches(const CReplayOptions& refOptions, const CPcapDatagram& refDatagram)
{
    if (refOptions.m_filterGroup && refDatagram.m_dst.m_addr != refOptions.m_group)
        return false;
    if (refOptions.m_filterPort && refDatagram.m_dst.m_port != refOptions.m_port)
        return false;
    return true;
}

} // namespace

// Deadlines are counted from the start of the replay and not from the previous send, so one late
// send does not delay those after it.
int32_t ReplayCapture(const char* lpPath, const CReplayOptions& refOptions, const CReplaySend& refSend,
                      const CReplayStop& refStop, CReplaySummary& refSummary)
{
    refSummary = CReplaySummary();
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(refOptions.m_speed >= 0))
    {
        fprintf(stderr, "replay: speed must be 0 (as fast as possible) or positive\n");
        return -1;
    }
    CPcapReader reader;
    if (reader.Open(lpPath) != 0)
        return -1;
    refSummary.m_opened = true;

    const int64_t start = MonotonicNanos();
    bool first = true;
    int64_t captureStart = 0;
    int64_t lastOffset = 0;
    // Judged after the loop: 0 is the end of the capture, negative is damage, and it is still 1
    // when a stop broke out.
    int32_t rc;
    CPcapDatagram datagram;
    while ((rc = reader.Next(datagram)) == 1)
    {
        // Filtered datagrams are dropped before the schedule is touched, so the first matching one
        // sets the origin and gets offset 0.
        if (!Matches(refOptions, datagram))
        {
            ++refSummary.m_notMatching;
            continue;
        }
        if (refOptions.m_speed > 0)
        {
            const int64_t stamp = ToNanos(datagram.m_time);
            if (first)
                captureStart = stamp;
            // A capture merged from several sources may step back in time:
            // never wait for an earlier moment than the one already passed.
            // At the recorded pace the nanoseconds are kept exactly.
            int64_t offset = refOptions.m_speed == 1.0
                                 ? stamp - captureStart
                                 : static_cast<int64_t>(static_cast<double>(stamp - captureStart) / refOptions.m_speed);
            // Captured at 0, 30 and 20 ms, three datagrams get offsets 0, 30 and 30 ms at speed 1;
            // at speed 2 they get 0, 15 and 15.
            if (offset < lastOffset)
                offset = lastOffset;
            lastOffset = offset;
            // Skipped when the moment has already passed, so a replay running behind does not make
            // a batching sender flush early.
            if (refOptions.m_beforeWait && start + offset > MonotonicNanos() && refOptions.m_beforeWait() < 0)
                ++refSummary.m_sendFailed;
            // With m_waitUntil set, refStop is not polled on this path: that callback has to
            // notice a stop itself and return false.
            if (refOptions.m_waitUntil ? !refOptions.m_waitUntil(offset) : !SleepUntil(start + offset, refStop))
            {
                refSummary.m_stopped = true;
                break;
            }
        }
        else if (refStop && refStop())
        {
            refSummary.m_stopped = true;
            break;
        }
        first = false;
        if (refSend(datagram.m_data, datagram.m_length) < 0)
        {
            ++refSummary.m_sendFailed;
            continue;
        }
        ++refSummary.m_sent;
        refSummary.m_sentBytes += datagram.m_length;
    }
    refSummary.m_seconds = static_cast<double>(MonotonicNanos() - start) / kNanosPerSecond;
    refSummary.m_frames = reader.Frames();
    refSummary.m_skipped = reader.Skipped();
    refSummary.m_damaged = rc < 0;

    // The order decides the result: damage comes first, then a stop, which returns 0 whatever was
    // sent or failed before it.
    if (rc < 0)
        return -1;
    if (refSummary.m_stopped)
        return 0;
    // Failed sends are excluded here, so that they are not reported as a capture without matching
    // datagrams.
    if (refSummary.m_sent == 0 && refSummary.m_sendFailed == 0)
    {
        char group[INET_ADDRSTRLEN] = "any group";
        if (refOptions.m_filterGroup)
        {
            struct in_addr addr;
            addr.s_addr = refOptions.m_group;
            inet_ntop(AF_INET, &addr, group, sizeof(group));
        }
        char port[16] = "any port";
        if (refOptions.m_filterPort)
            snprintf(port, sizeof(port), "port %u", refOptions.m_port);
        fprintf(stderr, "replay: %s holds no UDP datagram to %s, %s (%" PRIu64 " frames read)\n", lpPath, group,
                port, refSummary.m_frames);
        return -1;
    }
    // This count also holds failed m_beforeWait calls.
    if (refSummary.m_sendFailed > 0)
    {
        fprintf(stderr, "replay: %" PRIu64 " datagrams could not be sent\n", refSummary.m_sendFailed);
        return -1;
    }
    return 0;
}

// The byte total covers the payloads the sender accepted, without headers. ReplayCapture does not
// set both the stopped and the damaged flag in one run.
void PrintReplaySummary(FILE* lpFile, const char* lpPath, const char* lpVerb, const CReplaySummary& refSummary)
{
    const CPcapSkipCounts& skip = refSummary.m_skipped;
    fprintf(lpFile, "replay: %s: %s %" PRIu64 " datagrams (%" PRIu64 " bytes) in %.3f s%s%s\n", lpPath, lpVerb,
            refSummary.m_sent, refSummary.m_sentBytes, refSummary.m_seconds,
            refSummary.m_stopped ? ", stopped early" : "", refSummary.m_damaged ? ", capture damaged" : "");
    fprintf(lpFile,
            "replay: skipped %" PRIu64 " not matching, %" PRIu64 " send failed, %" PRIu64 " not IPv4, %" PRIu64
            " not UDP, %" PRIu64 " fragments, %" PRIu64 " truncated, %" PRIu64 " malformed (of %" PRIu64
            " frames)\n",
            refSummary.m_notMatching, refSummary.m_sendFailed, skip.m_notIpv4, skip.m_notUdp, skip.m_fragments,
            skip.m_truncated, skip.m_malformed, refSummary.m_frames);
}

} // namespace Kest_Tools
