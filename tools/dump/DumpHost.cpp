/*
 * Turns each callback into one output line and keeps the counts and arrival times for the closing
 * summary. A record callback first fixes the arrival time, then counts, then formats into the
 * shared line buffer, appends any optional time columns and emits the line. BeginPoll and EndPoll
 * bracket each poll, which is how a datagram without a callback is noticed and when an idle socket
 * leads to a flush. A failed write is remembered in m_outputOk for the caller to test. Options
 * that add columns have to be set before WriteCsvHeader, so that header and records agree.
 */
#include "DumpHost.h"

#include <cstring>

#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

enum EWallStyle
{
    WALL_DATE_MICROS,  // 2026-12-22 18:20:01.101533, local
    WALL_TIME_MICROS,  // 18:20:01.101533, local
    WALL_TIME_NANOS,   // 18:20:01.101533042, local
    WALL_EPOCH_NANOS,  // 1798000801.101533042
};

// Splits the time into whole seconds and a remainder, then prints it in the chosen style.
// Microsecond styles cut the remainder rather than round it: 101533042 ns shows as .101533.
void FormatWall(int64_t nNanos, EWallStyle eStyle, char* lpText, std::size_t nSize)
{
    // Floor division, so a time before 1970 still has 0 <= nanos < 1 s.
    int64_t seconds = nNanos / kNanosPerSecond;
    // Division in C++ truncates toward zero, so -1 ns gives 0 s and -1 ns here; the step below
    // turns that into -1 s and 999999999 ns.
    int64_t nanos = nNanos % kNanosPerSecond;
    if (nanos < 0)
    {
        nanos += kNanosPerSecond;
        --seconds;
    }
    if (eStyle == WALL_EPOCH_NANOS)
    {
        std::snprintf(lpText, nSize, "%lld.%09lld", static_cast<long long>(seconds), static_cast<long long>(nanos));
        return;
    }
    const time_t at = static_cast<time_t>(seconds);
    struct tm local;
    // Gives the fields defined values even if localtime_r cannot convert the time.
    std::memset(&local, 0, sizeof(local));
    localtime_r(&at, &local);
    const int micros = static_cast<int>(nanos / 1000);
    switch (eStyle)
    {
    case WALL_DATE_MICROS:
        std::snprintf(lpText, nSize, "%04d-%02d-%02d %02d:%02d:%02d.%06d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros);
        break;
    case WALL_TIME_NANOS:
        std::snprintf(lpText, nSize, "%02d:%02d:%02d.%09d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(nanos));
        break;
    // Serves WALL_TIME_MICROS; the epoch style has returned above.
    default:
        std::snprintf(lpText, nSize, "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec, micros);
        break;
    }
}

int64_t WallNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ToNanos(now);
}

} // namespace

CDumpSpi::CDumpSpi(FILE* lpOut, ERecordFormat eFormat, bool bTimestamps, EArrivalClock eClock)
    : m_out(lpOut), m_format(eFormat), m_timestamps(bTimestamps), m_clock(eClock), m_called(false), m_pending(false),
      m_outputOk(true), m_l1(0), m_l2(0), m_ignored(0), m_firstWall(0), m_lastWall(0), m_firstMono(0),
      m_captureTime(0), m_rxApi(nullptr), m_stats(), m_haveStats(false)
{
    m_arrival[0] = '\0';
}

// Appends the optional columns to the line in m_line, the source columns before the receive
// stamps. WriteCsvHeader names them in the same order, so a change here needs one there.
void CDumpSpi::_AppendRxTime(const void* lpRecord)
{
    if (m_showSources)
    {
        AppendTimeSource(m_source, m_hasCard, m_cardNs, m_format, m_line);
    }
    if (m_rxApi == nullptr)
    {
        return;
    }
    KestGfexRxTimeType rxTime;
    std::memset(&rxTime, 0, sizeof(rxTime));
    // Filled in before the call, so the library is told how large the caller's struct is.
    rxTime.size = sizeof(rxTime);
    // The record is identified by its address, so the callback's own pointer has to be passed on,
    // not a copy's.
    const int32_t sources = m_rxApi->KestRxTime(lpRecord, &rxTime);
    AppendRxTime(sources, rxTime.kernel_ns, rxTime.card_ns, rxTime.xdp_ns, rxTime.poll_ns, WallNanos(), m_format,
                 m_line);
}

void CDumpSpi::SetCaptureTime(const struct timespec& refTime)
{
    m_captureTime = ToNanos(refTime);
}

void CDumpSpi::WriteGap(uint64_t nMissing, uint64_t nOverrun, uint64_t nDropped)
{
    if (m_out == nullptr)
    {
        return;
    }
    // The gap's time is its datagram's; _Arrive counts that one later.
    const int64_t last = m_lastWall;
    // Borrowed for a moment because _ArrivalText formats m_lastWall. Restoring it matters when the
    // gap's datagram is empty: that one never arrives, and the last arrival must not move.
    m_lastWall = m_captureTime;
    m_line.Clear();
    FormatGap(nMissing, nOverrun, nDropped, m_format, _ArrivalText(), m_line);
    m_lastWall = last;
    _Emit();
}

// Sets the arrival time of the current datagram. It has to run before the caller raises its
// counter, because the first arrival is recognised by all three counts still being zero.
void CDumpSpi::_Arrive()
{
    const bool bFirst = m_l1 + m_l2 + m_ignored == 0;
    if (m_clock == ARRIVAL_CAPTURE)
    {
        m_lastWall = m_captureTime;
    }
    else
    {
        const int64_t mono = MonotonicNanos();
        if (bFirst)
        {
            m_firstMono = mono;
            m_firstWall = WallNanos();
        }
        // With a first arrival at wall time 1000 and monotonic 50, one at monotonic 80 gets 1030,
        // whatever the wall clock has done since.
        m_lastWall = m_firstWall + (mono - m_firstMono);
    }
    if (bFirst)
    {
        // Needed for a capture, whose branch sets just m_lastWall; live, it stores the value
        // already there.
        m_firstWall = m_lastWall;
    }
}

// Null tells the formatters that times are off. Otherwise the text lives in m_arrival and is
// overwritten by the next call.
const char* CDumpSpi::_ArrivalText()
{
    if (!m_timestamps)
    {
        return nullptr;
    }
    EWallStyle style = WALL_TIME_MICROS;
    if (m_clock == ARRIVAL_CAPTURE)
    {
        style = m_format == FORMAT_TEXT ? WALL_TIME_NANOS : WALL_EPOCH_NANOS;
    }
    FormatWall(m_lastWall, style, m_arrival, sizeof(m_arrival));
    return m_arrival;
}

// Ends the line and hands it to the stream. Callers check m_out first, as it is null with --quiet.
void CDumpSpi::_Emit()
{
    m_line.AppendChar('\n');
    if (std::fwrite(m_line.Text(), 1, m_line.Length(), m_out) != m_line.Length())
    {
        // Nothing sets this back to true, so a single short write is still seen at the end of the
        // run.
        m_outputOk = false;
    }
    m_pending = true;
}

void CDumpSpi::OnGfexL1Md(KestGfexL1MdType* pMd)
{
    // Tells EndPoll that this poll produced a record.
    m_called = true;
    _Arrive();
    ++m_l1;
    // Time and count are taken above this test, so --quiet still gives a full summary.
    if (m_out != nullptr)
    {
        m_line.Clear();
        FormatL1(*pMd, m_format, _ArrivalText(), m_line);
        _AppendRxTime(pMd);
        _Emit();
    }
}

void CDumpSpi::OnGfexL2Md(KestGfexL2MdType* pMd)
{
    m_called = true;
    _Arrive();
    // Both L2 types come through this one callback, hence the single count.
    ++m_l2;
    if (m_out != nullptr)
    {
        m_line.Clear();
        FormatL2(*pMd, m_format, _ArrivalText(), m_line);
        _AppendRxTime(pMd);
        _Emit();
    }
}

// A result of 1 without a callback is a datagram of an ignored type, which still has an arrival
// time. A result of 0 means the poll took nothing, a good moment to write out what is buffered.
void CDumpSpi::EndPoll(int32_t nResult)
{
    if (nResult == 1 && !m_called)
    {
        _Arrive();
        ++m_ignored;
    }
    else if (nResult == 0 && m_pending)
    {
        Flush();
    }
}

// m_pending spares the system call when nothing was written since the last flush. It is cleared
// after a failure too; the failure stays in m_outputOk.
void CDumpSpi::Flush()
{
    if (m_out != nullptr && m_pending)
    {
        if (std::fflush(m_out) != 0)
        {
            m_outputOk = false;
        }
        m_pending = false;
    }
}

// Writes one header line per kind of line that can follow: L1, L2 and, with time sources shown,
// gaps. Each starts with '#'. Does nothing for the other formats or without an output.
void CDumpSpi::WriteCsvHeader()
{
    if (m_out == nullptr || m_format != FORMAT_CSV)
    {
        return;
    }
    m_line.Clear();
    m_line.AppendChar('#');
    FormatCsvHeaderL1(m_timestamps, m_line);
    if (m_showSources)
    {
        FormatCsvHeaderTimeSource(m_line);
    }
    if (m_rxApi != nullptr)
    {
        FormatCsvHeaderRxTime(m_line);
    }
    _Emit();
    m_line.Clear();
    m_line.AppendChar('#');
    FormatCsvHeaderL2(m_timestamps, m_line);
    if (m_showSources)
    {
        FormatCsvHeaderTimeSource(m_line);
    }
    if (m_rxApi != nullptr)
    {
        FormatCsvHeaderRxTime(m_line);
    }
    _Emit();
    if (m_showSources)
    {
        m_line.Clear();
        m_line.AppendChar('#');
        FormatCsvHeaderGap(m_timestamps, m_line);
        _Emit();
    }
    // Sends the header out at once, even if the first record is long in coming.
    Flush();
}

// Prefers the library's counts when SetLibraryStats was called, but the arrival times always come
// from the callbacks seen here. The two can therefore cover different numbers of datagrams.
void CDumpSpi::PrintSummary(FILE* lpOut) const
{
    const uint64_t l1 = m_haveStats ? m_stats.l1 : m_l1;
    const uint64_t l2 = m_haveStats ? m_stats.l2 : m_l2;
    const uint64_t ignored = m_haveStats ? m_stats.other : m_ignored;
    const uint64_t datagrams = l1 + l2 + ignored;
    std::fprintf(lpOut, "kest_gfex_dump summary\n");
    std::fprintf(lpOut, "  L1 records          %llu\n", static_cast<unsigned long long>(l1));
    std::fprintf(lpOut, "  L2 records          %llu  (types 0x1001 and 0x1002 together: the library does not tell them apart)\n",
                 static_cast<unsigned long long>(l2));
    std::fprintf(lpOut, "  ignored datagrams   %llu  (other types and empty ones: taken by a poll, no callback)\n",
                 static_cast<unsigned long long>(ignored));
    // Empty datagrams are counted by the library but seen by no callback:
    // they give no arrival time.
    if (datagrams == 0 || m_l1 + m_l2 + m_ignored == 0)
    {
        std::fprintf(lpOut, "  first arrival       -\n  last arrival        -\n  mean rate           -\n");
        std::fflush(lpOut);
        return;
    }
    char first[64];
    char last[64];
    FormatWall(m_firstWall, WALL_DATE_MICROS, first, sizeof(first));
    FormatWall(m_lastWall, WALL_DATE_MICROS, last, sizeof(last));
    std::fprintf(lpOut, "  first arrival       %s\n", first);
    std::fprintf(lpOut, "  last arrival        %s\n", last);
    const double seconds = static_cast<double>(m_lastWall - m_firstWall) / 1e9;
    if (datagrams < 2)
    {
        std::fprintf(lpOut, "  mean rate           -  (a single arrival)\n");
    }
    else if (seconds <= 0.0)
    {
        // Also catches a negative span, which a capture with timestamps out of order can give.
        std::fprintf(lpOut, "  mean rate           -  (no time between the first and the last arrival)\n");
    }
    else
    {
        // The rate counts the intervals between arrivals, one fewer than the datagrams: 11
        // datagrams over 2 s make 10 / 2 = 5.0 per second.
        std::fprintf(lpOut, "  mean rate           %.1f datagrams/s  (%llu datagrams over %.3f s)\n",
                     static_cast<double>(datagrams - 1) / seconds, static_cast<unsigned long long>(datagrams),
                     seconds);
    }
    std::fflush(lpOut);
}

} // namespace Kest_Tools
