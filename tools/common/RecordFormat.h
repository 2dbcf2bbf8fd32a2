// One-line renderings of market-data records for the dump host: human text,
// CSV and JSON lines. Records are read in host order, as the receiver hands
// them over.
#ifndef KEST_TOOLS_RECORD_FORMAT_H
#define KEST_TOOLS_RECORD_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "KestNetGfexMdStruct.h"

namespace Kest_Tools
{

enum ERecordFormat
{
    FORMAT_TEXT,
    FORMAT_CSV,
    FORMAT_JSON,
};

// Parses "text", "csv" or "json"; false for anything else.
bool ParseRecordFormat(const char* lpName, ERecordFormat& refFormat);

// A fixed buffer for one output line; formatting never allocates, so a dump
// host keeps up with the feed. Output past the capacity is cut off.
class CLineBuffer
{
public:
    static constexpr std::size_t kCapacity = 4096;

    CLineBuffer() : m_length(0) { m_text[0] = '\0'; }

    void Clear()
    {
        m_length = 0;
        m_text[0] = '\0';
    }
    void Append(const char* lpText);
    void Append(const char* lpText, std::size_t nLength);
    void AppendChar(char c);
    void AppendInt(int64_t nValue);
    // Shortest text that reads back as the same double.
    void AppendDouble(double dValue);
    // Removes the last character, if any (a JSON object's closing brace,
    // before members are added to it).
    void DropLast()
    {
        if (m_length > 0)
        {
            m_text[--m_length] = '\0';
        }
    }

    const char* Text() const { return m_text; }
    std::size_t Length() const { return m_length; }

private:
    char m_text[kCapacity];
    std::size_t m_length;
};

// Each appends one line, without the trailing newline, to refLine. A non-null
// lpArrival is added as the first item: a prefix in text, a column in CSV, an
// "arrival" member in JSON.
void FormatL1(const KestGfexL1MdType& refRecord, ERecordFormat eFormat, const char* lpArrival, CLineBuffer& refLine);
void FormatL2(const KestGfexL2MdType& refRecord, ERecordFormat eFormat, const char* lpArrival, CLineBuffer& refLine);

// --rx-time: the receive stamps of the record just formatted into refLine,
// appended to it (text: " rx[...]"; CSV: seven columns; JSON: an "rx"
// member). Each stamp is CLOCK_REALTIME nanoseconds (card_ns the card's
// clock), empty in CSV, "-" in text and null in JSON when its bit is clear
// in nSources; kernel_to_poll is poll_ns less the kernel's (or the XDP
// program's) stamp, poll_to_print nPrintNs less poll_ns. A negative
// nSources (KestRxTime refused) writes every field as absent.
void AppendRxTime(int32_t nSources, int64_t nKernelNs, int64_t nCardNs, int64_t nXdpNs, int64_t nPollNs,
                  int64_t nPrintNs, ERecordFormat eFormat, CLineBuffer& refLine);
void FormatCsvHeaderRxTime(CLineBuffer& refLine);

// -T on a capture whose packets carry the recorder's comments: the packet's
// time source and card stamp, appended to the record just formatted (text:
// " time[source=xdp card_ns=N]"; CSV: two columns; JSON: a "time" member);
// lpSource null, and card_ns without bCard, are absent ("-", empty, null).
void AppendTimeSource(const char* lpSource, bool bCard, int64_t nCardNs, ERecordFormat eFormat, CLineBuffer& refLine);
void FormatCsvHeaderTimeSource(CLineBuffer& refLine);
// The line of a recorded gap before the packet that follows it, with
// lpArrival first as the records have it: text "gap 5 datagrams missing (3
// overrun here, 2 dropped by the publisher)", CSV "gap,5,3,2", JSON
// {"type":"gap","missing":5,"overrun":3,"dropped":2}; and its CSV columns.
void FormatGap(uint64_t nMissing, uint64_t nOverrun, uint64_t nDropped, ERecordFormat eFormat, const char* lpArrival,
               CLineBuffer& refLine);
void FormatCsvHeaderGap(bool bArrival, CLineBuffer& refLine);

// Column lists of the CSV lines, from the type column on (with the arrival
// column in front when bArrival).
void FormatCsvHeaderL1(bool bArrival, CLineBuffer& refLine);
void FormatCsvHeaderL2(bool bArrival, CLineBuffer& refLine);

} // namespace Kest_Tools

#endif // KEST_TOOLS_RECORD_FORMAT_H
