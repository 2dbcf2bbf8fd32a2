// CCommonLog: the process-wide logger.
//
// Each line is filtered by a level mask, stamped with local date, time and
// the calling thread, coloured for a terminal, and written to standard output
// and to "kest_j62_YYYYMMDD_HHMMSS.log" (in the current directory unless
// SetLogPath named another), opened by the first line that passes the mask.
// Any thread may call any operation. Lines are at most 2047 bytes; a longer
// message is cut and the line still ends with the colour reset.
//
// The file's name is predictable and its directory may be shared, so the
// file is created new (O_EXCL); an existing one is appended to only when it
// is a regular file with one link, owned by the effective user (the same
// user's run that started within the same second). Anything else (a link, a
// FIFO, a directory, another user's file) is refused like a failed open:
// "fopen: NAME failed" on standard output, and the next line tries again.
// Until a file opens, lines still reach standard output. The file is
// close-on-exec and never descriptor 0, 1 or 2.
//
// Each line goes out with one write loop per output (retried on EINTR and on
// a short write, abandoned on any other error), after the host's stdout
// stream is flushed so that the host's output and the library's lines keep
// their order. A line that could not be written whole leaves the next line
// to start on a new line of that output.
#ifndef KEST_COMMON_LOG_H
#define KEST_COMMON_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace Kest_J62
{

enum ELOGLEVEL : int32_t
{
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG = 8,
    LOG_DEBUG_EX = 16,
};

class CCommonLog
{
public:
    static constexpr std::size_t kLineCapacity = 2048; // terminator included
    static constexpr std::size_t kNameCapacity = 1024; // terminator included

    // Created on first use (thread-safe), lives until the process exits.
    static CCommonLog& GetInstance();

    // Replaces the mask; any value is taken as a mask (0 silences everything).
    void SetLogLevel(ELOGLEVEL logLevel);

    // printf-style. Writes one line when logLevel & mask is non-zero; a level
    // that is not a single known bit gets the "[N]" prefix. Blocks on the
    // logger's lock; never call it from a signal handler.
    void WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Async-signal-safe: writes lpMessage (already composed) as one line with
    // the usual layout, straight to descriptor 1 and to the log file's
    // descriptor when the file is open. Takes no lock, allocates nothing and
    // never flushes stdio; the local time comes from the UTC offset seen by
    // the last WriteLog.
    void WriteLogSignalSafe(ELOGLEVEL logLevel, const char* lpMessage);

    // Stores the directory for the log file, on the first call only; later
    // calls change nothing. Has no effect on a file already open.
    void SetLogPath(std::string& refLogPath);

private:
    CCommonLog();
    ~CCommonLog() = default;
    CCommonLog(const CCommonLog&) = delete;
    CCommonLog& operator=(const CCommonLog&) = delete;

    // The log file's descriptor, or -1 after reporting the failure.
    int _OpenFile(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

    std::atomic<int32_t> m_logLevel;
    std::mutex m_mutexLog;
    std::string m_log_path;
    bool m_log_flag;
    // The log file, -1 until it opens; also read by the signal-safe path,
    // which cannot take the lock.
    std::atomic<int> m_logFd;
    std::atomic<long> m_utcOffset;
    // Whether the last line written to standard output, or to the file,
    // stopped part-way.
    std::atomic<bool> m_stdoutTorn;
    std::atomic<bool> m_fileTorn;
};

// Calendar fields of a count of seconds since 1970-01-01 00:00 (already moved
// to local time by the caller), proleptic Gregorian. Pure arithmetic, so the
// signal-safe path can use it.
struct CCivilTime
{
    int32_t m_year;
    int32_t m_month; // 1-12
    int32_t m_day;   // 1-31
    int32_t m_hour;
    int32_t m_minute;
    int32_t m_second;
};
CCivilTime CivilTimeFromSeconds(long long nSeconds);

// Builds a line inside a signal handler: appends text and integers into a
// fixed buffer, cutting silently at its end. Uses no library call.
class CSignalSafeText
{
public:
    static constexpr std::size_t kCapacity = 512;

    CSignalSafeText() : m_length(0) { m_text[0] = '\0'; }

    CSignalSafeText& Append(const char* lpText);
    CSignalSafeText& Append(long long value);
    // Zero-padded to at least nWidth digits (non-negative values).
    CSignalSafeText& AppendPadded(long long value, int32_t nWidth);

    const char* Text() const { return m_text; }
    std::size_t Length() const { return m_length; }

private:
    char m_text[kCapacity];
    std::size_t m_length;
};

} // namespace Kest_J62

#endif // KEST_COMMON_LOG_H
