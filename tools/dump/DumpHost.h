// The dump host's callback object: formats every record it is handed and
// keeps the counts and arrival times for the summary.
#ifndef KEST_TOOLS_DUMP_HOST_H
#define KEST_TOOLS_DUMP_HOST_H

#include <time.h>

#include <cstdint>
#include <cstdio>

#include "KestNetGfexMdApi.h"
#include "RecordFormat.h"

namespace Kest_Tools
{

class CDumpSpi : public CKestNetGfexMdSpi
{
public:
    // lpOut null: count only, print nothing.
    CDumpSpi(FILE* lpOut, ERecordFormat eFormat, bool bTimestamps);

    void OnGfexL1Md(KestGfexL1MdType* pMd) override;
    void OnGfexL2Md(KestGfexL2MdType* pMd) override;

    // Around each poll: BeginPoll before KestRecv, EndPoll with its result.
    // A poll that took a datagram without a callback is an ignored type.
    void BeginPoll() { m_called = false; }
    void EndPoll(int32_t nResult);

    uint64_t Records() const { return m_l1 + m_l2; }
    // False once a write to the output has failed (e.g. a closed pipe).
    bool OutputOk() const { return m_outputOk; }
    // Writes out what is buffered; called when the socket is idle.
    void Flush();
    void WriteCsvHeader();
    void PrintSummary(FILE* lpOut) const;

private:
    void _Arrive();
    const char* _ArrivalText();
    void _Emit();

    FILE* m_out;
    ERecordFormat m_format;
    bool m_timestamps;
    bool m_called;
    bool m_pending;
    bool m_outputOk;
    uint64_t m_l1;
    uint64_t m_l2;
    uint64_t m_ignored;
    struct timespec m_firstWall;
    int64_t m_firstMono;
    int64_t m_lastMono;
    char m_arrival[48];
    CLineBuffer m_line;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_DUMP_HOST_H
