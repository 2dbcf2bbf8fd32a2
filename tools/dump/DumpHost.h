// The dump host's callback object: formats every record it is handed and
// keeps the counts and times for the summary. The library calls it when
// receiving live; the capture decoder calls it the same way for each
// datagram of a capture.
#ifndef KEST_TOOLS_DUMP_HOST_H
#define KEST_TOOLS_DUMP_HOST_H

#include <time.h>

#include <cstdint>
#include <cstdio>

#include "KestNetGfexMdApi.h"
#include "RecordFormat.h"

namespace Kest_Tools
{

// Where a record's time comes from.
enum EArrivalClock
{
    // The moment the callback runs: the wall clock of the first arrival plus
    // the monotonic time since, so a clock step during the run does not
    // reorder arrivals. Shown as local HH:MM:SS.uuuuuu.
    ARRIVAL_LIVE,
    // The capture's timestamp, given by SetCaptureTime before each poll.
    // Shown as local HH:MM:SS.nnnnnnnnn in text, as epoch seconds with
    // nanoseconds in CSV and JSON.
    ARRIVAL_CAPTURE,
};

class CDumpSpi : public CKestNetGfexMdSpi
{
public:
    // lpOut null: count only, print nothing.
    CDumpSpi(FILE* lpOut, ERecordFormat eFormat, bool bTimestamps, EArrivalClock eClock = ARRIVAL_LIVE);

    // --rx-time: each record's receive stamps, asked of lpApi inside the
    // callback, follow its line.
    void ShowRxTime(CKestNetGfexMdApi* lpApi) { m_rxApi = lpApi; }
    // Live: the summary's counts are the library's own (KestGetStats),
    // which also count the datagrams no callback saw (empty ones too).
    void SetLibraryStats(const KestGfexStatsType& refStats)
    {
        m_stats = refStats;
        m_haveStats = true;
    }

    void OnGfexL1Md(KestGfexL1MdType* pMd) override;
    void OnGfexL2Md(KestGfexL2MdType* pMd) override;

    // Around each poll: BeginPoll before KestRecv, EndPoll with its result.
    // A poll that took a datagram without a callback is an ignored type.
    void BeginPoll() { m_called = false; }
    void EndPoll(int32_t nResult);
    // ARRIVAL_CAPTURE: the time of the datagram the next poll hands over.
    void SetCaptureTime(const struct timespec& refTime);
    // -T on a capture with the recorder's comments: every record shows the
    // time source and card stamp SetCaptureSource gave for its datagram
    // (AppendTimeSource), and the CSV header names those columns and the
    // gap lines'. Set before WriteCsvHeader.
    void ShowTimeSources() { m_showSources = true; }
    // lpSource null: the datagram names none.
    void SetCaptureSource(const char* lpSource, bool bCard, int64_t nCardNs)
    {
        m_source = lpSource;
        m_hasCard = bCard;
        m_cardNs = nCardNs;
    }
    // The line of a recorded gap, at the capture time last set.
    void WriteGap(uint64_t nMissing, uint64_t nOverrun, uint64_t nDropped);

    uint64_t Records() const { return m_l1 + m_l2; }
    // False once a write to the output has failed (e.g. a closed pipe).
    bool OutputOk() const { return m_outputOk; }
    // Writes out what is buffered; called when the socket is idle.
    void Flush();
    void WriteCsvHeader();
    // The summary; callers may add lines of their own after it.
    void PrintSummary(FILE* lpOut) const;

private:
    void _Arrive();
    const char* _ArrivalText();
    void _Emit();
    void _AppendRxTime(const void* lpRecord);

    FILE* m_out;
    ERecordFormat m_format;
    bool m_timestamps;
    EArrivalClock m_clock;
    bool m_called;
    bool m_pending;
    bool m_outputOk;
    uint64_t m_l1;
    uint64_t m_l2;
    uint64_t m_ignored;
    // Wall-clock times in nanoseconds since the epoch.
    int64_t m_firstWall;
    int64_t m_lastWall;
    int64_t m_firstMono;
    int64_t m_captureTime;
    char m_arrival[48];
    CLineBuffer m_line;
    CKestNetGfexMdApi* m_rxApi;
    KestGfexStatsType m_stats;
    bool m_haveStats;
    bool m_showSources = false;
    const char* m_source = nullptr;
    bool m_hasCard = false;
    int64_t m_cardNs = 0;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_DUMP_HOST_H
