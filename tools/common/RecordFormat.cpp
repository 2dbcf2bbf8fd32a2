/*
 * Turns level-1 and level-2 records, receive times and gap reports into single lines of text, CSV
 * or JSON, appended to a CLineBuffer the caller owns. For records, CSV and JSON walk the field
 * tables of GfexWire.h, which also give the CSV headers, so names and values keep one order; the
 * text layout is written out by hand. AppendRxTime and AppendTimeSource extend a line that already
 * holds a record, and in JSON they reopen its closing brace, so they must run after the record is
 * formatted. The buffer cuts what does not fit instead of failing.
 */
#include "RecordFormat.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "GfexWire.h"

namespace Kest_Tools
{

namespace
{

const char kHex[] = "0123456789abcdef";

// The range leaves out DEL (0x7f) as well as the control characters and the bytes from 0x80 up.
bool IsPlain(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// Text fields come from the wire and may hold anything: bytes outside
// printable ASCII become \xNN so a record always stays on one line.
void AppendEscapedText(CLineBuffer& refLine, const char* lpText, std::size_t nLength)
{
    for (std::size_t i = 0; i < nLength; ++i)
    {
        // Where char is signed, a byte of 0x80 or more would be negative without this cast, and c
        // >> 4 would then index before the start of kHex.
        const unsigned char c = static_cast<unsigned char>(lpText[i]);
        // A backslash is doubled so that a field holding the four characters \x41 can be told from
        // one escaped byte.
        if (c == '\\')
        {
            refLine.Append("\\\\");
        }
        else if (IsPlain(c))
        {
            refLine.AppendChar(static_cast<char>(c));
        }
        else
        {
            // High half first: a line feed, 0x0a, becomes \x0a. The array has no terminating NUL,
            // so it is appended with its size.
            const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            refLine.Append(esc, sizeof(esc));
        }
    }
}

// Escapes into a buffer of its own first, because whether to quote depends on the whole text. Line
// breaks are gone after the escaping, which leaves the comma and the double quote as the
// characters that call for quotes.
void AppendCsvText(CLineBuffer& refLine, const char* lpText, std::size_t nLength)
{
    CLineBuffer escaped;
    AppendEscapedText(escaped, lpText, nLength);
    const bool bQuote = std::memchr(escaped.Text(), ',', escaped.Length()) != nullptr ||
                        std::memchr(escaped.Text(), '"', escaped.Length()) != nullptr;
    if (!bQuote)
    {
        refLine.Append(escaped.Text(), escaped.Length());
        return;
    }
    refLine.AppendChar('"');
    for (std::size_t i = 0; i < escaped.Length(); ++i)
    {
        // A quote inside a quoted CSV value is written twice: a"b,c becomes "a""b,c".
        if (escaped.Text()[i] == '"')
        {
            refLine.AppendChar('"');
        }
        refLine.AppendChar(escaped.Text()[i]);
    }
    refLine.AppendChar('"');
}

// Bytes 0x80 and above are taken as Latin-1 and written as \u00NN, which
// keeps the line valid JSON whatever the sender put in the field.
void AppendJsonText(CLineBuffer& refLine, const char* lpText, std::size_t nLength)
{
    refLine.AppendChar('"');
    for (std::size_t i = 0; i < nLength; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(lpText[i]);
        if (c == '"' || c == '\\')
        {
            refLine.AppendChar('\\');
            refLine.AppendChar(static_cast<char>(c));
        }
        else if (IsPlain(c))
        {
            refLine.AppendChar(static_cast<char>(c));
        }
        else
        {
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            refLine.Append(esc, sizeof(esc));
        }
    }
    refLine.AppendChar('"');
}

void AppendText(CLineBuffer& refLine, const void* lpRecord, const CFieldDesc& refField)
{
    AppendEscapedText(refLine, static_cast<const char*>(lpRecord) + refField.m_offset,
                      TextFieldLength(lpRecord, refField));
}

// Writes one table field's value without name or separator; the caller adds those. The field's
// kind picks the reader and, for text, the format picks the escaping.
void AppendValue(CLineBuffer& refLine, const void* lpRecord, const CFieldDesc& refField, ERecordFormat eFormat)
{
    const char* lpText = static_cast<const char*>(lpRecord) + refField.m_offset;
    switch (refField.m_kind)
    {
    case FIELD_TEXT:
        if (eFormat == FORMAT_JSON)
        {
            AppendJsonText(refLine, lpText, TextFieldLength(lpRecord, refField));
        }
        else if (eFormat == FORMAT_CSV)
        {
            AppendCsvText(refLine, lpText, TextFieldLength(lpRecord, refField));
        }
        else
        {
            AppendText(refLine, lpRecord, refField);
        }
        break;
    case FIELD_F64:
    {
        const double value = ReadDoubleField(lpRecord, refField);
        // JSON has no NaN or infinity; a garbled record must not break the
        // consumer's parser.
        if (eFormat == FORMAT_JSON && !std::isfinite(value))
        {
            refLine.Append("null");
        }
        else
        {
            refLine.AppendDouble(value);
        }
        break;
    }
    // The four integer kinds share this branch: ReadIntField returns each as an int64_t, so one
    // way of printing serves signed and unsigned fields.
    default:
        refLine.AppendInt(ReadIntField(lpRecord, refField));
        break;
    }
}

// Writes a record by walking its field table, as a JSON object or a CSV row. lpArrival may be
// null, which leaves the arrival out altogether rather than empty. lpType and the field names go
// in unescaped, so they must be plain words that need no quoting in either format.
void FormatFields(const void* lpRecord, const CFieldDesc* lpFields, std::size_t nCount, const char* lpType,
                  ERecordFormat eFormat, const char* lpArrival, CLineBuffer& refLine)
{
    if (eFormat == FORMAT_JSON)
    {
        refLine.AppendChar('{');
        if (lpArrival != nullptr)
        {
            refLine.Append("\"arrival\":");
            AppendJsonText(refLine, lpArrival, std::strlen(lpArrival));
            refLine.AppendChar(',');
        }
        refLine.Append("\"type\":\"");
        refLine.Append(lpType);
        refLine.AppendChar('"');
        for (std::size_t i = 0; i < nCount; ++i)
        {
            // The comma can lead each field because the type member has already been written
            // before the loop.
            refLine.Append(",\"");
            refLine.Append(lpFields[i].m_name);
            refLine.Append("\":");
            AppendValue(refLine, lpRecord, lpFields[i], eFormat);
        }
        refLine.AppendChar('}');
        return;
    }
    // CSV from here on: FormatL1 and FormatL2 deal with text themselves. The order arrival, type,
    // fields is the one FormatHeader writes.
    if (lpArrival != nullptr)
    {
        AppendCsvText(refLine, lpArrival, std::strlen(lpArrival));
        refLine.AppendChar(',');
    }
    refLine.Append(lpType);
    for (std::size_t i = 0; i < nCount; ++i)
    {
        refLine.AppendChar(',');
        AppendValue(refLine, lpRecord, lpFields[i], eFormat);
    }
}

void FormatHeader(const CFieldDesc* lpFields, std::size_t nCount, bool bArrival, CLineBuffer& refLine)
{
    if (bArrival)
    {
        refLine.Append("arrival,");
    }
    refLine.Append("type");
    for (std::size_t i = 0; i < nCount; ++i)
    {
        refLine.AppendChar(',');
        refLine.Append(lpFields[i].m_name);
    }
}

// Text lines: "price x qty" pairs, and the open interest change with its sign.
void AppendSigned(CLineBuffer& refLine, int64_t nValue)
{
    // Zero takes the plus too, giving +0; a negative number brings its own sign from AppendInt.
    if (nValue >= 0)
    {
        refLine.AppendChar('+');
    }
    refLine.AppendInt(nValue);
}

void AppendLevel(CLineBuffer& refLine, double dPrice, int64_t nQty)
{
    refLine.AppendDouble(dPrice);
    refLine.AppendChar('x');
    refLine.AppendInt(nQty);
}

// Starts with a space, so the caller adds none after the time. A sample result is " last 8000x2
// vol 150 turnover 16000 oi 900 (+5)".
void AppendTrade(CLineBuffer& refLine, double dLast, int64_t nLastQty, int64_t nTotal, double dTurnover, int64_t nOi,
                 int64_t nOiChange)
{
    refLine.Append(" last ");
    AppendLevel(refLine, dLast, nLastQty);
    refLine.Append(" vol ");
    refLine.AppendInt(nTotal);
    refLine.Append(" turnover ");
    refLine.AppendDouble(dTurnover);
    refLine.Append(" oi ");
    refLine.AppendInt(nOi);
    refLine.Append(" (");
    AppendSigned(refLine, nOiChange);
    refLine.AppendChar(')');
}

// A fixed-size text field of a record, up to its first NUL.
template <std::size_t N>
void AppendTextField(CLineBuffer& refLine, const char (&refField)[N])
{
    // N is taken from the array's type, which bounds the search for the NUL: a field filled to its
    // last byte is still read within its size.
    AppendEscapedText(refLine, refField, strnlen(refField, N));
}

// One side of the book: "PRICExQTY" per level.
void AppendLevels(CLineBuffer& refLine, const double (&refPrices)[5], const uint32_t (&refQty)[5])
{
    for (std::size_t level = 0; level < 5; ++level)
    {
        refLine.AppendChar(' ');
        AppendLevel(refLine, refPrices[level], refQty[level]);
    }
}

// Slashes stand between the levels but not at the ends, as in 3/0/0/1/2.
void AppendImplied(CLineBuffer& refLine, const int32_t (&refQty)[5])
{
    for (std::size_t level = 0; level < 5; ++level)
    {
        if (level > 0)
        {
            refLine.AppendChar('/');
        }
        refLine.AppendInt(refQty[level]);
    }
}

} // namespace

// Names match exactly, in lower case. On a null or unknown name refFormat keeps the value it had,
// so a caller may set a default beforehand.
bool ParseRecordFormat(const char* lpName, ERecordFormat& refFormat)
{
    if (lpName == nullptr)
    {
        return false;
    }
    if (std::strcmp(lpName, "text") == 0)
    {
        refFormat = FORMAT_TEXT;
    }
    else if (std::strcmp(lpName, "csv") == 0)
    {
        refFormat = FORMAT_CSV;
    }
    else if (std::strcmp(lpName, "json") == 0)
    {
        refFormat = FORMAT_JSON;
    }
    else
    {
        return false;
    }
    return true;
}

void CLineBuffer::Append(const char* lpText)
{
    Append(lpText, std::strlen(lpText));
}

// The other Append methods end here, so the bound is kept in one place. m_length must stay at or
// below kCapacity - 1, or the unsigned subtraction would wrap. With 3 bytes of room "abcdef" adds
// "abc"; with none, nothing is added and no error is reported. lpText must not point into this
// buffer, since memcpy does not allow overlap.
void CLineBuffer::Append(const char* lpText, std::size_t nLength)
{
    const std::size_t room = kCapacity - 1 - m_length;
    const std::size_t n = nLength < room ? nLength : room;
    std::memcpy(m_text + m_length, lpText, n);
    m_length += n;
    m_text[m_length] = '\0';
}

void CLineBuffer::AppendChar(char c)
{
    // The length is passed because a lone character has no NUL after it for strlen to find.
    Append(&c, 1);
}

void CLineBuffer::AppendInt(int64_t nValue)
{
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room. It writes no NUL; the length comes from r.ptr.
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), nValue);
    Append(digits, static_cast<std::size_t>(r.ptr - digits));
}

void CLineBuffer::AppendDouble(double dValue)
{
    // Without a precision to_chars gives the shortest digits that read back as the same double, at
    // most 24 characters. It picks the shorter of fixed and exponent notation, so 0.1 stays 0.1
    // but 100000 prints as 1e+05, which JSON accepts as a number.
    char digits[32];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), dValue);
    Append(digits, static_cast<std::size_t>(r.ptr - digits));
}

// Appends to refLine without clearing it. CSV and JSON come from the field table; a field added to
// kL1Fields shows up there by itself, but in the text line only when it is added below.
void FormatL1(const KestGfexL1MdType& refRecord, ERecordFormat eFormat, const char* lpArrival, CLineBuffer& refLine)
{
    if (eFormat != FORMAT_TEXT)
    {
        FormatFields(&refRecord, kL1Fields, kL1FieldCount, "L1", eFormat, lpArrival, refLine);
        return;
    }
    if (lpArrival != nullptr)
    {
        // The arrival is escaped like wire text, so it cannot break the line either.
        AppendEscapedText(refLine, lpArrival, std::strlen(lpArrival));
        refLine.AppendChar(' ');
    }
    // Packed fields are copied out before use; none may be bound by reference.
    const KestGfexL1MdType r = refRecord;
    refLine.Append("L1 ");
    AppendTextField(refLine, r.contract_name);
    refLine.Append(" #");
    refLine.AppendInt(r.contract_no);
    refLine.AppendChar(' ');
    AppendTextField(refLine, r.send_time);
    AppendTrade(refLine, r.last_price, r.last_match_qty, r.total_match_qty, r.turn_over, r.open_interest,
                r.open_interest_change);
    refLine.Append(" bid ");
    AppendLevel(refLine, r.bid_price, r.bid_qty);
    refLine.Append(" ask ");
    AppendLevel(refLine, r.ask_price, r.ask_qty);
    refLine.Append(" avg ");
    refLine.AppendDouble(r.avg_price);
    refLine.Append(" flag ");
    refLine.AppendInt(r.update_flag);
}

// Built like FormatL1, except that the record has no contract number to print and carries five
// levels a side plus the implied quantities.
void FormatL2(const KestGfexL2MdType& refRecord, ERecordFormat eFormat, const char* lpArrival, CLineBuffer& refLine)
{
    if (eFormat != FORMAT_TEXT)
    {
        FormatFields(&refRecord, kL2Fields, kL2FieldCount, "L2", eFormat, lpArrival, refLine);
        return;
    }
    if (lpArrival != nullptr)
    {
        AppendEscapedText(refLine, lpArrival, std::strlen(lpArrival));
        refLine.AppendChar(' ');
    }
    // A copy for the same reason as in FormatL1.
    const KestGfexL2MdType r = refRecord;
    refLine.Append("L2 ");
    AppendTextField(refLine, r.contract_name);
    refLine.AppendChar(' ');
    AppendTextField(refLine, r.gen_time);
    AppendTrade(refLine, r.last_price, r.last_match_qty, r.match_total_qty, r.turn_over, r.open_interest,
                r.open_interest_change);
    refLine.Append(" bids");
    // The braces copy the packed fields into temporary, aligned arrays that last until the call
    // returns; the helper's array references bind to those and not to the record. The order inside
    // the braces is the order of the levels.
    AppendLevels(refLine, {r.bid1_px, r.bid2_px, r.bid3_px, r.bid4_px, r.bid5_px},
                 {r.bid1_vol, r.bid2_vol, r.bid3_vol, r.bid4_vol, r.bid5_vol});
    refLine.Append(" asks");
    AppendLevels(refLine, {r.ask1_px, r.ask2_px, r.ask3_px, r.ask4_px, r.ask5_px},
                 {r.ask1_vol, r.ask2_vol, r.ask3_vol, r.ask4_vol, r.ask5_vol});
    refLine.Append(" implied buy ");
    AppendImplied(refLine, {r.buy_imply_qty_1, r.buy_imply_qty_2, r.buy_imply_qty_3, r.buy_imply_qty_4,
                            r.buy_imply_qty_5});
    refLine.Append(" sell ");
    AppendImplied(refLine, {r.sell_imply_qty_1, r.sell_imply_qty_2, r.sell_imply_qty_3, r.sell_imply_qty_4,
                            r.sell_imply_qty_5});
}

// bArrival must agree with whether FormatL1 is given an arrival, or the columns shift by one
// against the names.
void FormatCsvHeaderL1(bool bArrival, CLineBuffer& refLine)
{
    FormatHeader(kL1Fields, kL1FieldCount, bArrival, refLine);
}

void FormatCsvHeaderL2(bool bArrival, CLineBuffer& refLine)
{
    FormatHeader(kL2Fields, kL2FieldCount, bArrival, refLine);
}

namespace
{

// KEST_RXTIME_* as the public header gives them; a record formatter must
// not depend on the API header.
constexpr int32_t kRxKernel = 0x1;
// Each source is one bit, so several can be set in one number: kRxXdp and kRxPoll together make
// 12.
constexpr int32_t kRxCard = 0x2;
constexpr int32_t kRxXdp = 0x4;
constexpr int32_t kRxPoll = 0x8;

// Writes one named value, or the format's mark for a missing one: an empty cell in CSV, null in
// JSON, a dash in text. nValue is not looked at when bPresent is false, so callers may pass a
// meaningless number. CSV ignores lpName and bFirst and leads with a comma, as its cells follow
// the record's.
void AppendRxField(const char* lpName, bool bPresent, int64_t nValue, ERecordFormat eFormat, bool bFirst,
                   CLineBuffer& refLine)
{
    switch (eFormat)
    {
    case FORMAT_CSV:
        refLine.AppendChar(',');
        if (bPresent)
        {
            refLine.AppendInt(nValue);
        }
        break;
    case FORMAT_JSON:
        refLine.Append(bFirst ? "\"" : ",\"");
        refLine.Append(lpName);
        refLine.Append("\":");
        if (bPresent)
        {
            refLine.AppendInt(nValue);
        }
        else
        {
            refLine.Append("null");
        }
        break;
    default:
        refLine.Append(bFirst ? "" : " ");
        refLine.Append(lpName);
        refLine.AppendChar('=');
        if (bPresent)
        {
            refLine.AppendInt(nValue);
        }
        else
        {
            refLine.AppendChar('-');
        }
        break;
    }
}

} // namespace

// Adds the receive stamps and two delays to a record's line. With an XDP stamp of 1000, a poll at
// 1450 and printing at 1700, kernel_to_poll_ns is 450 and poll_to_print_ns is 250. For JSON the
// line must end with the record's closing brace.
void AppendRxTime(int32_t nSources, int64_t nKernelNs, int64_t nCardNs, int64_t nXdpNs, int64_t nPollNs,
                  int64_t nPrintNs, ERecordFormat eFormat, CLineBuffer& refLine)
{
    // A negative nSources counts as no stamps at all. It is still told apart from 0 below:
    // negative shows sources as missing, 0 shows the number 0.
    const int32_t sources = nSources < 0 ? 0 : nSources;
    const bool kernel = (sources & kRxKernel) != 0;
    const bool xdp = (sources & kRxXdp) != 0;
    const bool poll = (sources & kRxPoll) != 0;
    // The XDP stamp wins when both are there, so kernel_to_poll_ns is measured from it and not
    // from kernel_ns.
    const int64_t arrived = xdp ? nXdpNs : nKernelNs;
    if (eFormat == FORMAT_JSON)
    {
        // Takes off the record's closing brace so that rx becomes its last member.
        refLine.DropLast();
        refLine.Append(",\"rx\":{");
    }
    else if (eFormat == FORMAT_TEXT)
    {
        refLine.Append(" rx[");
    }
    AppendRxField("sources", nSources >= 0, sources, eFormat, true, refLine);
    AppendRxField("kernel_ns", kernel, nKernelNs, eFormat, false, refLine);
    AppendRxField("card_ns", (sources & kRxCard) != 0, nCardNs, eFormat, false, refLine);
    AppendRxField("xdp_ns", xdp, nXdpNs, eFormat, false, refLine);
    AppendRxField("poll_ns", poll, nPollNs, eFormat, false, refLine);
    // The difference is computed even when a stamp is absent; the flag keeps such a result from
    // being printed. It needs the poll stamp and at least one of the other two.
    AppendRxField("kernel_to_poll_ns", poll && (kernel || xdp), nPollNs - arrived, eFormat, false, refLine);
    AppendRxField("poll_to_print_ns", poll, nPrintNs - nPollNs, eFormat, false, refLine);
    if (eFormat == FORMAT_JSON)
    {
        // The first brace closes rx, the second replaces the one dropped from the record.
        refLine.Append("}}");
    }
    else if (eFormat == FORMAT_TEXT)
    {
        refLine.AppendChar(']');
    }
}

// Continues a record's header line, hence the leading comma. The seven names must stay in the
// order of AppendRxTime's calls, as CSV rows carry no names of their own.
void FormatCsvHeaderRxTime(CLineBuffer& refLine)
{
    refLine.Append(",rx_sources,kernel_ns,card_ns,xdp_ns,poll_ns,kernel_to_poll_ns,poll_to_print_ns");
}

// Adds the name of the time source and the card's stamp to a record's line; a null lpSource means
// there is no source to name. Just the JSON branch escapes the name, so for CSV it must hold no
// comma or quote. As with AppendRxTime, a JSON line must end with the record's brace.
void AppendTimeSource(const char* lpSource, bool bCard, int64_t nCardNs, ERecordFormat eFormat, CLineBuffer& refLine)
{
    switch (eFormat)
    {
    case FORMAT_CSV:
        refLine.AppendChar(',');
        if (lpSource != nullptr)
        {
            refLine.Append(lpSource);
        }
        AppendRxField("card_ns", bCard, nCardNs, eFormat, false, refLine);
        break;
    case FORMAT_JSON:
        refLine.DropLast();
        refLine.Append(",\"time\":{\"source\":");
        if (lpSource != nullptr)
        {
            AppendJsonText(refLine, lpSource, std::strlen(lpSource));
        }
        else
        {
            refLine.Append("null");
        }
        // Passing false for bFirst makes AppendRxField put its own separator after the source.
        AppendRxField("card_ns", bCard, nCardNs, eFormat, false, refLine);
        refLine.Append("}}");
        break;
    default:
        refLine.Append(" time[source=");
        refLine.Append(lpSource != nullptr ? lpSource : "-");
        AppendRxField("card_ns", bCard, nCardNs, eFormat, false, refLine);
        refLine.AppendChar(']');
        break;
    }
}

void FormatCsvHeaderTimeSource(CLineBuffer& refLine)
{
    refLine.Append(",time_source,card_ns");
}

// Writes a whole line of its own, not an addition to a record. The three counts are printed as
// given, with no check that they add up: 7, 5 and 2 give "gap,7,5,2" in CSV.
void FormatGap(uint64_t nMissing, uint64_t nOverrun, uint64_t nDropped, ERecordFormat eFormat, const char* lpArrival,
               CLineBuffer& refLine)
{
    // AppendInt takes a signed number; counts up to 2^63 - 1 keep their value through the cast.
    const int64_t missing = static_cast<int64_t>(nMissing);
    const int64_t overrun = static_cast<int64_t>(nOverrun);
    const int64_t dropped = static_cast<int64_t>(nDropped);
    switch (eFormat)
    {
    case FORMAT_CSV:
        if (lpArrival != nullptr)
        {
            AppendCsvText(refLine, lpArrival, std::strlen(lpArrival));
            refLine.AppendChar(',');
        }
        // A gap row has fewer cells than a record row, so a reader of mixed output has to go by
        // the type column first.
        refLine.Append("gap,");
        refLine.AppendInt(missing);
        refLine.AppendChar(',');
        refLine.AppendInt(overrun);
        refLine.AppendChar(',');
        refLine.AppendInt(dropped);
        break;
    case FORMAT_JSON:
        refLine.AppendChar('{');
        if (lpArrival != nullptr)
        {
            refLine.Append("\"arrival\":");
            AppendJsonText(refLine, lpArrival, std::strlen(lpArrival));
            refLine.AppendChar(',');
        }
        refLine.Append("\"type\":\"gap\",\"missing\":");
        refLine.AppendInt(missing);
        refLine.Append(",\"overrun\":");
        refLine.AppendInt(overrun);
        refLine.Append(",\"dropped\":");
        refLine.AppendInt(dropped);
        refLine.AppendChar('}');
        break;
    default:
        if (lpArrival != nullptr)
        {
            AppendEscapedText(refLine, lpArrival, std::strlen(lpArrival));
            refLine.AppendChar(' ');
        }
        refLine.Append("gap ");
        refLine.AppendInt(missing);
        refLine.Append(" datagrams missing (");
        refLine.AppendInt(overrun);
        refLine.Append(" overrun here, ");
        refLine.AppendInt(dropped);
        refLine.Append(" dropped by the publisher)");
        break;
    }
}

// A complete header and not a continuation, so it has no leading comma. bArrival must match what
// FormatGap is given.
void FormatCsvHeaderGap(bool bArrival, CLineBuffer& refLine)
{
    refLine.Append(bArrival ? "arrival,type,missing,overrun,dropped" : "type,missing,overrun,dropped");
}

} // namespace Kest_Tools
