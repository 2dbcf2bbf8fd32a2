/*
 * Replays a capture through a CDumpSpi as if a live receiver were polling. DecodeCapture pulls
 * datagrams from CPcapReader one by one, filters them by group and port, reads the recorder's
 * comments attached to each, and passes those with a payload to Deliver, which builds the receive
 * buffer and makes the callback. The time sources must be switched on before the CSV header is
 * written, and a datagram's time and source must be set before its record is formatted. Counts
 * gathered along the way are printed after the callback object's own summary.
 */
#include "DumpCapture.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "DumpHost.h"
#include "GfexWire.h"
#include "PcapFile.h"
#include "RecordFile.h"
#include "ToolExit.h"

namespace Kest_Tools
{

namespace
{

// What was passed over besides the reader's own skips.
struct CCaptureSkips
{
    uint64_t m_notMatching = 0;  // UDP datagrams to another group or port
    uint64_t m_empty = 0;        // no payload: a receive takes nothing
};

// The recorder's comments of one datagram (RecordFile.h's words).
struct CPacketWords
{
    bool m_hasTime = false;
    ETimeSource m_source = TIME_RECORD;
    bool m_hasCard = false;
    int64_t m_cardNs = 0;
    bool m_hasGap = false;
    uint64_t m_missing = 0;
    uint64_t m_overrun = 0;
    uint64_t m_dropped = 0;
};

// Sorts a datagram's comments into at most one time and one gap, the first of each kind winning.
// Text that neither parser accepts is passed over, so foreign comments in a capture do no harm.
CPacketWords WordsOf(const CPcapDatagram& refDatagram)
{
    CPacketWords words;
    for (std::size_t i = 0; i < refDatagram.m_commentCount; ++i)
    {
        const std::string_view text = refDatagram.m_comments[i];
        // Once a time is held, the short circuit keeps the parser from being called again and
        // writing over the stored values; a second time comment is then offered to the gap parser.
        if (!words.m_hasTime && ParseTimeComment(text, words.m_source, words.m_hasCard, words.m_cardNs))
        {
            words.m_hasTime = true;
        }
        else if (!words.m_hasGap && ParseGapComment(text, words.m_missing, words.m_overrun, words.m_dropped))
        {
            words.m_hasGap = true;
        }
    }
    return words;
}

// What the recorder's comments said over the capture, for the summary.
struct CRecordedCounts
{
    // Set by the first time or gap comment; without one the summary leaves out both recorder
    // lines.
    bool m_any = false;
    // Indexed by ETimeSource, so TIME_RECORD has to stay the highest value of that enum.
    uint64_t m_sources[TIME_RECORD + 1] = {};
    uint64_t m_none = 0;     // datagrams without a time comment
    uint64_t m_gaps = 0;
    uint64_t m_missing = 0;
    uint64_t m_overrun = 0;
    uint64_t m_dropped = 0;

    void Add(const CPacketWords& refWords)
    {
        m_any = m_any || refWords.m_hasTime || refWords.m_hasGap;
        if (refWords.m_hasTime)
        {
            ++m_sources[refWords.m_source];
        }
        else
        {
            ++m_none;
        }
        if (refWords.m_hasGap)
        {
            ++m_gaps;
            m_missing += refWords.m_missing;
            m_overrun += refWords.m_overrun;
            m_dropped += refWords.m_dropped;
        }
    }
};

// An empty group or a port of 0 matches everything. With no group and port 5000, a datagram to
// port 5000 passes whatever its address.
bool Matches(const CDumpOptions& refOptions, in_addr_t nGroup, const CPcapDatagram& refDatagram)
{
    // The group option's text is tested, not nGroup, because nGroup is 0 when no group was given.
    return (refOptions.m_captureGroup.empty() || refDatagram.m_dst.m_addr == nGroup) &&
           (refOptions.m_capturePort == 0 || refDatagram.m_dst.m_port == refOptions.m_capturePort);
}

// One poll as the receiver makes it: at most kMaxDatagram bytes, zeros past
// the datagram's end, the big-endian type at bytes 2-3, the record in place
// at byte 6.
void Deliver(const CPcapDatagram& refDatagram, CDumpSpi& refSpi)
{
    alignas(64) uint8_t buffer[kMaxDatagram];
    // Records are read in place at their full struct size, so a short datagram would otherwise
    // show leftover stack bytes in its last fields.
    std::memset(buffer, 0, sizeof(buffer));
    const std::size_t length = refDatagram.m_length < sizeof(buffer) ? refDatagram.m_length : sizeof(buffer);
    std::memcpy(buffer, refDatagram.m_data, length);
    // Bytes 0x10 0x01 give 0x1001, one of the two L2 types. A datagram under four bytes still
    // yields a defined value, as the rest is zero.
    const uint16_t type = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
    // Clears the callback flag that EndPoll tests; without it a record of the previous datagram
    // would hide an ignored type here.
    refSpi.BeginPoll();
    refSpi.SetCaptureTime(refDatagram.m_time);
    if (type == DMA_LEVEL1_DATA)
    {
        // The pointer leads into this function's stack buffer and is valid just for the duration
        // of the callback.
        refSpi.OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(buffer + kHeaderSize));
    }
    else if (type == DMA_LEVEL2_ARBI || type == DMA_LEVEL2_BEST)
    {
        refSpi.OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(buffer + kHeaderSize));
    }
    // The result is 1 because a datagram was taken. When neither branch above matched, EndPoll
    // counts it as ignored.
    refSpi.EndPoll(1);
}

void PrintCaptureSummary(FILE* lpOut, const CPcapReader& refReader, const CCaptureSkips& refSkips,
                         const CRecordedCounts& refRecorded)
{
    const CPcapSkipCounts& skip = refReader.Skipped();
    // Adds the reader's own skips to the two kinds counted here. Datagrams of an unknown type are
    // not among them: they were delivered and appear as ignored in the other summary.
    const uint64_t skipped = skip.m_notIpv4 + skip.m_notUdp + skip.m_fragments + skip.m_truncated +
                             skip.m_malformed + refSkips.m_notMatching + refSkips.m_empty;
    std::fprintf(lpOut, "  frames read         %" PRIu64 "\n", refReader.Frames());
    std::fprintf(lpOut,
                 "  skipped frames      %" PRIu64 "  (%" PRIu64 " not matching --group/--port, %" PRIu64
                 " empty, %" PRIu64 " not IPv4, %" PRIu64 " not UDP, %" PRIu64 " fragments, %" PRIu64
                 " truncated, %" PRIu64 " malformed)\n",
                 skipped, refSkips.m_notMatching, refSkips.m_empty, skip.m_notIpv4, skip.m_notUdp, skip.m_fragments,
                 skip.m_truncated, skip.m_malformed);
    if (refRecorded.m_any)
    {
        std::fprintf(lpOut,
                     "  time sources        xdp %" PRIu64 ", kernel %" PRIu64 ", poll %" PRIu64 ", record %" PRIu64
                     ", none %" PRIu64 "  (the recorder's comments)\n",
                     refRecorded.m_sources[TIME_XDP], refRecorded.m_sources[TIME_KERNEL],
                     refRecorded.m_sources[TIME_POLL], refRecorded.m_sources[TIME_RECORD], refRecorded.m_none);
        std::fprintf(lpOut,
                     "  recorded gaps       %" PRIu64 "  (%" PRIu64 " datagrams missing: %" PRIu64
                     " overrun by the recorder, %" PRIu64 " dropped by the publisher)\n",
                     refRecorded.m_gaps, refRecorded.m_missing, refRecorded.m_overrun, refRecorded.m_dropped);
    }
    std::fflush(lpOut);
}

} // namespace

int DecodeCapture(const CDumpOptions& refOptions, FILE* lpOut)
{
    // Stays 0 without --group; Matches does not look at it then.
    in_addr_t group = 0;
    if (!refOptions.m_captureGroup.empty())
    {
        group = ::inet_addr(refOptions.m_captureGroup.c_str());
    }
    CPcapReader reader;
    if (reader.Open(refOptions.m_capture.c_str()) != 0)
    {
        return kExitFailed;
    }
    // A datagram the capture (or the ring's publisher) cut after the bytes
    // a poll takes is what the library would have handed over.
    reader.KeepCut(kMaxDatagram);
    // The first datagram decides whether the records show the recorder's
    // time sources (-T): the CSV header names its columns before any record.
    CPcapDatagram datagram;
    // Next gives 1 with a datagram and a negative value on a failure; the loop below ends on
    // anything but 1.
    int32_t rc = reader.Next(datagram);
    CDumpSpi spi(lpOut, refOptions.m_format, refOptions.m_timestamps, ARRIVAL_CAPTURE);
    // This first datagram is judged before the group and port filter, and its answer holds for the
    // whole run. If it has no time comment, later ones that do are counted but not shown.
    const bool bSources = refOptions.m_timestamps && rc == 1 && WordsOf(datagram).m_hasTime;
    if (bSources)
    {
        spi.ShowTimeSources();
    }
    spi.WriteCsvHeader();
    CCaptureSkips skips;
    CRecordedCounts recorded;
    // Starts with the datagram already read above, so the look ahead loses nothing.
    for (; rc == 1; rc = reader.Next(datagram))
    {
        if (!Matches(refOptions, group, datagram))
        {
            ++skips.m_notMatching;
            continue;
        }
        // Done before the length test, so the comments of an empty datagram still reach the counts
        // and its gap is still printed.
        const CPacketWords words = WordsOf(datagram);
        recorded.Add(words);
        if (bSources)
        {
            // WriteGap stamps its line with the capture time last set, which would otherwise be
            // the previous datagram's. Deliver sets the same time again.
            spi.SetCaptureTime(datagram.m_time);
            if (words.m_hasGap)
            {
                spi.WriteGap(words.m_missing, words.m_overrun, words.m_dropped);
            }
            // Set for every matching datagram, with null when it names no source, so that no
            // record inherits the source of the one before.
            spi.SetCaptureSource(words.m_hasTime ? TimeSourceName(words.m_source) : nullptr, words.m_hasCard,
                                 words.m_cardNs);
        }
        if (datagram.m_length == 0)
        {
            ++skips.m_empty;
        }
        else
        {
            Deliver(datagram, spi);
        }
        // A limit of 0 means no limit. Leaving here keeps rc at 1, so reaching the limit counts as
        // success; ignored types do not count towards it.
        if ((refOptions.m_count != 0 && spi.Records() >= refOptions.m_count) || !spi.OutputOk())
        {
            break;
        }
    }
    // Comes before OutputOk is tested, since buffered records may fail to be written only now.
    spi.Flush();
    int status = rc < 0 ? kExitFailed : kExitDone;
    if (!spi.OutputOk())
    {
        std::fprintf(stderr, "kest_gfex_dump: writing the records failed: %s\n", std::strerror(errno));
        status = kExitFailed;
    }
    spi.PrintSummary(stderr);
    PrintCaptureSummary(stderr, reader, skips, recorded);
    return status;
}

} // namespace Kest_Tools
