// Reading the logger's output back: its files, and its line layout taken
// apart by one hand-written parser (exact about every character, and quick
// enough for the hundred thousand lines of a stress run under valgrind).
#include "TestSupport.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KestTest
{

// ListDir matches the pattern against the whole name and sorts the result. The names LogFileNameAt
// builds have zero-padded dates and times, so for such names sorted order is also time order. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> LogFiles(const char* lpDir)
{
    return ListDir(lpDir, "kest_j62_.*\\.log");
}

// Joins the files in name order with nothing between them, so a file whose last line lacks its
// newline would run into the first line of the next.
std::string ReadLogs(const char* lpDir)
{
    std::string text;
    for (const std::string& name : LogFiles(lpDir))
    {
        text += ReadFile(std::string(lpDir) + "/" + name);
    }
    return text;
}

std::vector<std::string> LogLines(const char* lpDir)
{
    return SplitLines(ReadLogs(lpDir));
}

// Keeps only the text after the tag, so callers compare the summary without its colour, time,
// thread, source file and line number.
std::vector<std::string> SummaryLines(const char* lpDir)
{
    std::vector<std::string> found;
    for (const std::string& refLine : LogLines(lpDir))
    {
        const CLogLine parsed = ParseLogLine(refLine);
        if (parsed.m_level == 'I' && parsed.m_tag == TAG_RECEIVER && parsed.m_function == "_WriteSummary")
        {
            found.push_back(parsed.m_text);
        }
    }
    return found;
}

// The name depends on the process's time zone, since the time is broken down as local time.
// tm_year counts from 1900 and tm_mon from 0, hence the two corrections: 5 March 2024, 09:07:02
// local time gives kest_j62_20240305_090702.log.
std::string LogFileNameAt(long t)
{
    time_t when = static_cast<time_t>(t);
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    ::localtime_r(&when, &local);
    char name[64];
    std::snprintf(name, sizeof(name), "kest_j62_%04d%02d%02d_%02d%02d%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

namespace
{

// The source file the receiver's reports name, and the one of its ring
// roles.
const char kReceiverSource[] = "NetGfexMdReceiver.cpp";
// CLogPattern::Matches accepts either file name for a receiver line, while Describe prints only
// the first.
const char kReceiverRingSource[] = "NetGfexMdRing.cpp";

// Reads through a text, one expected piece at a time.
class CCursor
{
public:
    // Keeps a reference to the text, which must outlive the cursor. nEnd is exclusive, and nBegin
    // <= nEnd <= size must hold because Literal subtracts the positions as unsigned numbers.
    CCursor(const std::string& refText, std::size_t nBegin, std::size_t nEnd)
        : m_text(refText), m_at(nBegin), m_end(nEnd)
    {
    }

    std::size_t At() const { return m_at; }
    bool AtEnd() const { return m_at == m_end; }

    // Moves only on a match. Digits, Word and Until may have moved even when they return false, so
    // after a failed chain of calls the cursor is no longer at its start.
    bool Literal(const char* lpText)
    {
        const std::size_t length = std::strlen(lpText);
        // The length test stops a literal from matching across m_end into characters the cursor
        // was told to leave out.
        if (m_end - m_at < length || m_text.compare(m_at, length, lpText) != 0)
        {
            return false;
        }
        m_at += length;
        return true;
    }

    // Exactly nCount digits, or at least one when nCount is 0.
    bool Digits(std::size_t nCount, std::string& refOut)
    {
        const std::size_t start = m_at;
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // above 127 can be. With nCount 2, "123" yields "12" and leaves the "3" for the next
        // expected literal to reject.
        while (m_at < m_end && std::isdigit(static_cast<unsigned char>(m_text[m_at])) &&
               (nCount == 0 || m_at - start < nCount))
        {
            ++m_at;
        }
        refOut = m_text.substr(start, m_at - start);
        return nCount == 0 ? !refOut.empty() : refOut.size() == nCount;
    }

    // One or more characters of an identifier.
    bool Word(std::string& refOut)
    {
        const std::size_t start = m_at;
        while (m_at < m_end && (std::isalnum(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '_'))
        {
            ++m_at;
        }
        refOut = m_text.substr(start, m_at - start);
        return !refOut.empty();
    }

    // One or more characters up to cStop (not taken), none of them in
    // lpForbidden.
    bool Until(char cStop, const char* lpForbidden, std::string& refOut)
    {
        const std::size_t start = m_at;
        // strchr also finds the terminator of lpForbidden, so a null character in the text ends
        // the scan like a forbidden one.
        while (m_at < m_end && m_text[m_at] != cStop && std::strchr(lpForbidden, m_text[m_at]) == nullptr)
        {
            ++m_at;
        }
        refOut = m_text.substr(start, m_at - start);
        return !refOut.empty() && m_at < m_end && m_text[m_at] == cStop;
    }

private:
    const std::string& m_text;
    std::size_t m_at;
    std::size_t m_end;
};

// "[file:line] [function] " or "[function] [line] " at the start of the
// message; on success the tag's fields are set and the rest is the text.
void SplitTag(CLogLine& refLine)
{
    const std::string& message = refLine.m_message;
    std::string number;
    {
        CCursor at(message, 0, message.size());
        std::string file;
        std::string function;
        if (at.Literal("[") && at.Until(':', "[] ", file) && at.Literal(":") && at.Digits(0, number) &&
            at.Literal("] [") && at.Word(function) && at.Literal("] "))
        {
            refLine.m_tag = TAG_RECEIVER;
            refLine.m_file = file;
            refLine.m_sourceLine = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));
            refLine.m_function = function;
            refLine.m_text = message.substr(at.At());
            return;
        }
    }
    {
        // Starts again with a new cursor, because the failed attempt may have moved the first one.
        CCursor at(message, 0, message.size());
        std::string function;
        if (at.Literal("[") && at.Word(function) && at.Literal("] [") && at.Digits(0, number) && at.Literal("] "))
        {
            refLine.m_tag = TAG_SERVICE;
            refLine.m_sourceLine = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));
            refLine.m_function = function;
            refLine.m_text = message.substr(at.At());
            return;
        }
    }
    // Without a tag the whole message is the text, and the tag fields keep their initial values.
    refLine.m_text = message;
}

} // namespace

// Checks the fixed ending first, then walks the rest from the left: colour, level, date, time,
// thread, message. m_ok is set only once all of that fits. A line returned earlier may still hold
// the fields read so far, so callers must look at m_ok before relying on them.
CLogLine ParseLogLine(const std::string& refLine)
{
    static const char kReset[] = "\x1b[0m ";
    // sizeof counts the terminating null, so the ending compared is 5 characters long, its final
    // space included.
    const std::size_t resetLength = sizeof(kReset) - 1;
    CLogLine line;
    if (refLine.size() < resetLength || refLine.compare(refLine.size() - resetLength, resetLength, kReset) != 0)
    {
        return line;
    }
    const std::size_t end = refLine.size() - resetLength;
    CCursor at(refLine, 0, end);
    std::string thread;
    std::string hours;
    std::string minutes;
    std::string seconds;
    // Without the AtEnd test, a line that stops after the opening bracket would have its level
    // read from the reset sequence.
    if (!(at.Literal("\x1b[") && at.Digits(2, line.m_colour) && at.Literal(";1m [") && !at.AtEnd()))
    {
        return line;
    }
    line.m_level = refLine[at.At()];
    // strchr finds the terminator too, so a null character needs its own test to be refused as a
    // level.
    if (std::strchr("EWIDXN", line.m_level) == nullptr || line.m_level == '\0')
    {
        return line;
    }
    // Steps over the level just read. This cannot fail, as the cursor still stands on that
    // character, so the result is not looked at.
    at.Literal(std::string(1, line.m_level).c_str());
    if (!(at.Literal("] [") && at.Digits(8, line.m_date) && at.Literal("][") && at.Digits(2, hours) &&
          at.Literal(":") && at.Digits(2, minutes) && at.Literal(":") && at.Digits(2, seconds) && at.Literal("][") &&
          at.Digits(0, thread) && at.Literal("] ")))
    {
        return line;
    }
    line.m_time = hours + ":" + minutes + ":" + seconds;
    line.m_thread = std::strtoul(thread.c_str(), nullptr, 10);
    line.m_message = refLine.substr(at.At(), end - at.At());
    // A line is one line: a newline inside would be a torn or merged write.
    if (line.m_message.find('\n') != std::string::npos)
    {
        return line;
    }
    // Set before the tag is split, because a message without a tag is still a well-formed line.
    line.m_ok = true;
    SplitTag(line);
    return line;
}

// An empty result means either a line that did not parse or one with an empty message.
std::string MessageOf(const std::string& refLine)
{
    const CLogLine line = ParseLogLine(refLine);
    return line.m_ok ? line.m_message : std::string();
}

// Gives the colour as the two digits ParseLogLine stores in m_colour, or null for an unknown
// level.
const char* LevelColour(char cLevel)
{
    switch (cLevel)
    {
    case 'E':
        return "31";
    case 'W':
        return "33";
    case 'I':
        return "32";
    case 'D':
        return "37";
    case 'X':
    case 'N':
        return "34";
    default:
        return nullptr;
    }
}

// The regex is compiled once here, so a malformed pattern throws from the constructor and not from
// Matches. The source text is kept for Describe.
CLogPattern::CLogPattern(char cLevel, ESourceTag eTag, const std::string& refFunction,
                         const std::string& refTextRegex)
    : m_level(cLevel), m_tag(eTag), m_function(refFunction), m_textSource(refTextRegex), m_text(refTextRegex)
{
}

bool CLogPattern::Matches(const CLogLine& refLine) const
{
    // Looked up by the line's own level, so a '*' pattern still demands the colour that belongs to
    // that level. The null test must come before the comparison, since a std::string cannot be
    // compared with a null pointer.
    const char* lpColour = LevelColour(refLine.m_level);
    return refLine.m_ok && (m_level == '*' || m_level == refLine.m_level) && lpColour != nullptr &&
           refLine.m_colour == lpColour && refLine.m_tag == m_tag &&
           (m_tag != TAG_RECEIVER || refLine.m_file == kReceiverSource || refLine.m_file == kReceiverRingSource) &&
           (m_tag == TAG_NONE || refLine.m_function == m_function) && std::regex_match(refLine.m_text, m_text);
}

// The N stands for the source line number, which Matches does not compare.
std::string CLogPattern::Describe() const
{
    std::string text(1, m_level);
    switch (m_tag)
    {
    case TAG_RECEIVER:
        text += std::string(" [") + kReceiverSource + ":N] [" + m_function + "] ";
        break;
    case TAG_SERVICE:
        text += " [" + m_function + "] [N] ";
        break;
    case TAG_NONE:
        text += " ";
        break;
    }
    return text + m_textSource;
}

CLogPattern ReceiverLine(char cLevel, const std::string& refFunction, const std::string& refTextRegex)
{
    return CLogPattern(cLevel, TAG_RECEIVER, refFunction, refTextRegex);
}

CLogPattern ServiceLine(char cLevel, const std::string& refFunction, const std::string& refTextRegex)
{
    return CLogPattern(cLevel, TAG_SERVICE, refFunction, refTextRegex);
}

CLogPattern PlainLine(char cLevel, const std::string& refTextRegex)
{
    return CLogPattern(cLevel, TAG_NONE, "", refTextRegex);
}

std::string RegexEscape(const std::string& refText)
{
    static const char kSpecial[] = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : refText)
    {
        // strchr would find its own terminator for a null character and escape it, hence the first
        // test.
        if (c != '\0' && std::strchr(kSpecial, c) != nullptr)
        {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::size_t CountMatching(const std::vector<std::string>& refLines, const CLogPattern& refPattern)
{
    std::size_t count = 0;
    for (const std::string& line : refLines)
    {
        count += refPattern.Matches(line) ? 1 : 0;
    }
    return count;
}

// A negative nFrom starts at 0, and one past the end finds nothing and gives -1.
long FindLine(const std::vector<std::string>& refLines, const CLogPattern& refPattern, long nFrom)
{
    for (long i = nFrom < 0 ? 0 : nFrom; i < static_cast<long>(refLines.size()); ++i)
    {
        if (refPattern.Matches(refLines[i]))
        {
            return i;
        }
    }
    return -1;
}

// The run is tested only at the first line that matches the first pattern. With lines A, A, B and
// patterns A, B the start is 0, the second A fails against B, and the result is false.
bool ConsecutiveLines(const std::vector<std::string>& refLines, const std::vector<CLogPattern>& refExpected)
{
    if (refExpected.empty())
    {
        return true;
    }
    const long at = FindLine(refLines, refExpected[0]);
    // Keeps refLines[at + i] in range below: a start of 3 with 2 patterns just fits into 5 lines.
    if (at < 0 || at + static_cast<long>(refExpected.size()) > static_cast<long>(refLines.size()))
    {
        return false;
    }
    for (std::size_t i = 0; i < refExpected.size(); ++i)
    {
        if (!refExpected[i].Matches(refLines[at + i]))
        {
            return false;
        }
    }
    return true;
}

std::string Dump(const std::vector<std::string>& refLines)
{
    std::string text;
    for (const std::string& line : refLines)
    {
        text += line + "\n";
    }
    return text;
}

} // namespace KestTest
