/*
 * Replays the UDP datagrams of a capture through a CDumpSpi, one simulated poll for each.
 * DecodeCapture pulls them from the reader in turn, counts those that fail the filter or have no
 * payload, and gives the rest to Deliver. The loop ends at the end of the capture, on damage, at
 * the record limit or when output fails, and the summary follows in each of these cases.
 */
#include "DumpCapture.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "DumpHost.h"
#include "GfexWire.h"
#include "PcapFile.h"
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

// An empty group or a port of 0 matches everything; if both are given, both must match. nGroup is
// in network byte order, as inet_addr returns it.
bool Matches(const CDumpOptions& refOptions, in_addr_t nGroup, const CPcapDatagram& refDatagram)
{
    return (refOptions.m_captureGroup.empty() || refDatagram.m_dst.m_addr == nGroup) &&
           (refOptions.m_capturePort == 0 || refDatagram.m_dst.m_port == refOptions.m_capturePort);
}

// One poll as the receiver makes it: at most kMaxDatagram bytes, zeros past
// the datagram's end, the big-endian type at bytes 2-3, the record in place
// at byte 6.
void Deliver(const CPcapDatagram& refDatagram, CDumpSpi& refSpi)
{
    alignas(64) uint8_t buffer[kMaxDatagram];
    std::memset(buffer, 0, sizeof(buffer));
    // A longer datagram is cut to the buffer; a shorter one leaves the zeros in place, so missing
    // fields read as 0 and not as stale stack bytes.
    const std::size_t length = refDatagram.m_length < sizeof(buffer) ? refDatagram.m_length : sizeof(buffer);
    std::memcpy(buffer, refDatagram.m_data, length);
    // Bytes 0x10 0x01 give 0x1001, whatever the host's byte order.
    const uint16_t type = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
    refSpi.BeginPoll();
    // Has to precede the callback, which takes its arrival time from here.
    refSpi.SetCaptureTime(refDatagram.m_time);
    if (type == DMA_LEVEL1_DATA)
    {
        refSpi.OnGfexL1Md(reinterpret_cast<KestGfexL1MdType*>(buffer + kHeaderSize));
    }
    else if (type == DMA_LEVEL2_ARBI || type == DMA_LEVEL2_BEST)
    {
        refSpi.OnGfexL2Md(reinterpret_cast<KestGfexL2MdType*>(buffer + kHeaderSize));
    }
    // The 1 reports a datagram taken. For a type that matched neither branch no callback ran, so
    // EndPoll counts it as ignored.
    refSpi.EndPoll(1);
}

void PrintCaptureSummary(FILE* lpOut, const CPcapReader& refReader, const CCaptureSkips& refSkips)
{
    const CPcapSkipCounts& skip = refReader.Skipped();
    const uint64_t skipped = skip.m_notIpv4 + skip.m_notUdp + skip.m_fragments + skip.m_truncated +
                             skip.m_malformed + refSkips.m_notMatching + refSkips.m_empty;
    std::fprintf(lpOut, "  frames read         %" PRIu64 "\n", refReader.Frames());
    std::fprintf(lpOut,
                 "  skipped frames      %" PRIu64 "  (%" PRIu64 " not matching --group/--port, %" PRIu64
                 " empty, %" PRIu64 " not IPv4, %" PRIu64 " not UDP, %" PRIu64 " fragments, %" PRIu64
                 " truncated, %" PRIu64 " malformed)\n",
                 skipped, refSkips.m_notMatching, refSkips.m_empty, skip.m_notIpv4, skip.m_notUdp, skip.m_fragments,
                 skip.m_truncated, skip.m_malformed);
    std::fflush(lpOut);
}

} // namespace

int DecodeCapture(const CDumpOptions& refOptions, FILE* lpOut)
{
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
    CDumpSpi spi(lpOut, refOptions.m_format, refOptions.m_timestamps, ARRIVAL_CAPTURE);
    spi.WriteCsvHeader();
    CCaptureSkips skips;
    CPcapDatagram datagram;
    int32_t rc;
    while ((rc = reader.Next(datagram)) == 1)
    {
        if (!Matches(refOptions, group, datagram))
        {
            ++skips.m_notMatching;
        }
        else if (datagram.m_length == 0)
        {
            ++skips.m_empty;
        }
        else
        {
            Deliver(datagram, spi);
        }
        // Only L1 and L2 records count towards the limit; filtered, empty and ignored datagrams do
        // not use it up.
        if ((refOptions.m_count != 0 && spi.Records() >= refOptions.m_count) || !spi.OutputOk())
        {
            break;
        }
    }
    // Comes before the last OutputOk test, because a full disk or closed pipe may show only when
    // buffered lines are written out.
    spi.Flush();
    // After a break rc is still 1, so stopping early counts as success; only a negative result
    // from the reader is a failure.
    int status = rc < 0 ? kExitFailed : kExitDone;
    if (!spi.OutputOk())
    {
        std::fprintf(stderr, "kest_gfex_dump: writing the records failed: %s\n", std::strerror(errno));
        status = kExitFailed;
    }
    spi.PrintSummary(stderr);
    PrintCaptureSummary(stderr, reader, skips);
    return status;
}

} // namespace Kest_Tools
