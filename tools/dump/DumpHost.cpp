#include "DumpHost.h"

#include <cstring>

#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

// Wall time of an arrival: the first one's wall clock plus the monotonic
// time since, so a clock step during the run does not reorder arrivals.
struct timespec WallAt(const struct timespec& refFirstWall, int64_t nSinceFirst)
{
    int64_t nanos = static_cast<int64_t>(refFirstWall.tv_nsec) + nSinceFirst;
    struct timespec at;
    at.tv_sec = refFirstWall.tv_sec + static_cast<time_t>(nanos / kNanosPerSecond);
    at.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return at;
}

void FormatWall(const struct timespec& refAt, bool bDate, char* lpText, std::size_t nSize)
{
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    localtime_r(&refAt.tv_sec, &local);
    if (bDate)
    {
        std::snprintf(lpText, nSize, "%04d-%02d-%02d %02d:%02d:%02d.%06d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(refAt.tv_nsec / 1000));
    }
    else
    {
        std::snprintf(lpText, nSize, "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(refAt.tv_nsec / 1000));
    }
}

} // namespace

CDumpSpi::CDumpSpi(FILE* lpOut, ERecordFormat eFormat, bool bTimestamps)
    : m_out(lpOut), m_format(eFormat), m_timestamps(bTimestamps), m_called(false), m_pending(false), m_outputOk(true),
      m_l1(0), m_l2(0), m_ignored(0), m_firstWall(), m_firstMono(0), m_lastMono(0)
{
    m_arrival[0] = '\0';
}

void CDumpSpi::_Arrive()
{
    m_lastMono = MonotonicNanos();
    if (m_l1 + m_l2 + m_ignored == 0)
    {
        clock_gettime(CLOCK_REALTIME, &m_firstWall);
        m_firstMono = m_lastMono;
    }
}

const char* CDumpSpi::_ArrivalText()
{
    if (!m_timestamps)
    {
        return nullptr;
    }
    FormatWall(WallAt(m_firstWall, m_lastMono - m_firstMono), false, m_arrival, sizeof(m_arrival));
    return m_arrival;
}

void CDumpSpi::_Emit()
{
    m_line.AppendChar('\n');
    if (std::fwrite(m_line.Text(), 1, m_line.Length(), m_out) != m_line.Length())
    {
        m_outputOk = false;
    }
    m_pending = true;
}

void CDumpSpi::OnGfexL1Md(KestGfexL1MdType* pMd)
{
    m_called = true;
    _Arrive();
    ++m_l1;
    if (m_out != nullptr)
    {
        m_line.Clear();
        FormatL1(*pMd, m_format, _ArrivalText(), m_line);
        _Emit();
    }
}

void CDumpSpi::OnGfexL2Md(KestGfexL2MdType* pMd)
{
    m_called = true;
    _Arrive();
    ++m_l2;
    if (m_out != nullptr)
    {
        m_line.Clear();
        FormatL2(*pMd, m_format, _ArrivalText(), m_line);
        _Emit();
    }
}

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

void CDumpSpi::WriteCsvHeader()
{
    if (m_out == nullptr || m_format != FORMAT_CSV)
    {
        return;
    }
    m_line.Clear();
    m_line.AppendChar('#');
    FormatCsvHeaderL1(m_timestamps, m_line);
    _Emit();
    m_line.Clear();
    m_line.AppendChar('#');
    FormatCsvHeaderL2(m_timestamps, m_line);
    _Emit();
    Flush();
}

void CDumpSpi::PrintSummary(FILE* lpOut) const
{
    const uint64_t datagrams = m_l1 + m_l2 + m_ignored;
    std::fprintf(lpOut, "kest_gfex_dump summary\n");
    std::fprintf(lpOut, "  L1 records          %llu\n", static_cast<unsigned long long>(m_l1));
    std::fprintf(lpOut, "  L2 records          %llu  (types 0x1001 and 0x1002 together: the library does not tell them apart)\n",
                 static_cast<unsigned long long>(m_l2));
    std::fprintf(lpOut, "  ignored datagrams   %llu  (other types: taken by a poll, no callback)\n",
                 static_cast<unsigned long long>(m_ignored));
    if (datagrams == 0)
    {
        std::fprintf(lpOut, "  first arrival       -\n  last arrival        -\n  mean rate           -\n");
        std::fflush(lpOut);
        return;
    }
    char first[64];
    char last[64];
    FormatWall(m_firstWall, true, first, sizeof(first));
    FormatWall(WallAt(m_firstWall, m_lastMono - m_firstMono), true, last, sizeof(last));
    std::fprintf(lpOut, "  first arrival       %s\n", first);
    std::fprintf(lpOut, "  last arrival        %s\n", last);
    const double seconds = static_cast<double>(m_lastMono - m_firstMono) / 1e9;
    if (datagrams < 2 || seconds <= 0.0)
    {
        std::fprintf(lpOut, "  mean rate           -  (a single arrival)\n");
    }
    else
    {
        std::fprintf(lpOut, "  mean rate           %.1f datagrams/s  (%llu datagrams over %.3f s)\n",
                     static_cast<double>(datagrams - 1) / seconds, static_cast<unsigned long long>(datagrams),
                     seconds);
    }
    std::fflush(lpOut);
}

} // namespace Kest_Tools
