// Replays the UDP datagrams of a capture through a sender of the caller's.
#ifndef KEST_TOOLS_PCAP_REPLAY_H
#define KEST_TOOLS_PCAP_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "PcapFile.h"

namespace Kest_Tools
{

struct CReplayOptions
{
    // Only datagrams to this destination are sent; unset means any.
    bool m_filterGroup = false;
    in_addr_t m_group = 0; // network order
    bool m_filterPort = false;
    uint16_t m_port = 0;
    // Multiple of the capture's pacing: 1 keeps the recorded gaps, 2 halves
    // them; 0 sends as fast as possible.
    double m_speed = 1.0;
    // Called before each wait for a later datagram's moment, so that a
    // sender that batches sends what it holds first; a negative result
    // counts as a failed send. Unset: nothing to do.
    std::function<int32_t()> m_beforeWait;
    // The wait for each datagram's moment, nOffsetNanos after the replay's
    // start: its capture time less the first datagram's, divided by the
    // speed, in nanoseconds. False ends the replay as a stop does. Unset:
    // the monotonic clock, polling the stop check while it waits.
    std::function<bool(int64_t nOffsetNanos)> m_waitUntil;
};

struct CReplaySummary
{
    uint64_t m_frames = 0;        // frames read from the capture
    uint64_t m_sent = 0;          // datagrams handed to the sender
    uint64_t m_sentBytes = 0;
    uint64_t m_sendFailed = 0;    // datagrams the sender refused
    uint64_t m_notMatching = 0;   // UDP datagrams the filter passed over
    CPcapSkipCounts m_skipped;    // frames that held no whole UDP datagram
    double m_seconds = 0;
    bool m_opened = false;        // the capture could be opened at all
    bool m_damaged = false;       // the capture ended in an error
    bool m_stopped = false;       // the stop check ended the replay early
};

// Sends one payload; a negative result counts as a failed send.
typedef std::function<int32_t(const uint8_t* lpData, std::size_t nLength)> CReplaySend;
// Polled between datagrams and while waiting; true ends the replay.
typedef std::function<bool()> CReplayStop;

// Sends every matching datagram of lpPath in capture order. Returns 0 when
// the whole capture was read and at least one datagram was sent without a
// failed send, -1 otherwise (the reason is printed on stderr; refSummary
// holds what happened up to then).
int32_t ReplayCapture(const char* lpPath, const CReplayOptions& refOptions, const CReplaySend& refSend,
                      const CReplayStop& refStop, CReplaySummary& refSummary);

// One line of totals and one of the reasons for skipping; lpVerb says what
// became of the datagrams ("sent", or "wrote" into a capture only).
void PrintReplaySummary(FILE* lpFile, const char* lpPath, const char* lpVerb, const CReplaySummary& refSummary);

} // namespace Kest_Tools

#endif // KEST_TOOLS_PCAP_REPLAY_H
