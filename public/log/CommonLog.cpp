#include "public/log/CommonLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace Kest_J62
{

namespace
{

const char kLineEnd[] = "\x1b[0m \n";
constexpr std::size_t kLineEndLength = sizeof(kLineEnd) - 1;

const char* PrefixOf(ELOGLEVEL logLevel)
{
    switch (logLevel)
    {
    case LOG_ERROR:
        return "\x1b[31;1m [E]";
    case LOG_WARNING:
        return "\x1b[33;1m [W]";
    case LOG_INFO:
        return "\x1b[32;1m [I]";
    case LOG_DEBUG:
        return "\x1b[37;1m [D]";
    case LOG_DEBUG_EX:
        return "\x1b[34;1m [X]";
    default:
        return "\x1b[34;1m [N]";
    }
}

// write(2) until everything is out, a signal (EINTR) or a short write
// notwithstanding; gives up on any other error, EAGAIN included, so a stuck
// output never holds the caller. Returns the bytes written.
std::size_t WriteAll(int fd, const char* lpData, std::size_t nLength)
{
    std::size_t nWritten = 0;
    while (nWritten < nLength)
    {
        const ssize_t n = ::write(fd, lpData + nWritten, nLength - nWritten);
        if (n > 0)
        {
            nWritten += static_cast<std::size_t>(n);
        }
        else if (n == 0 || errno != EINTR)
        {
            break;
        }
    }
    return nWritten;
}

// Writes the line lpLine[0, nLength); lpLine[-1] must hold '\n', written
// first when the previous line to this output stopped part-way, so the two
// never share a line. Safe inside a signal handler.
void WriteLine(int fd, std::atomic<bool>& refTorn, const char* lpLine, std::size_t nLength)
{
    const bool bTorn = refTorn.exchange(false, std::memory_order_relaxed);
    const char* lpFrom = bTorn ? lpLine - 1 : lpLine;
    const std::size_t nTotal = nLength + (bTorn ? 1 : 0);
    const int savedErrno = errno;
    const std::size_t nWritten = WriteAll(fd, lpFrom, nTotal);
    errno = savedErrno;
    if (nWritten == 0 ? bTorn : nWritten < nTotal)
    {
        refTorn.store(true, std::memory_order_relaxed);
    }
}

} // namespace

CCivilTime CivilTimeFromSeconds(long long nSeconds)
{
    long long days = nSeconds / 86400;
    long long secondOfDay = nSeconds % 86400;
    if (secondOfDay < 0)
    {
        secondOfDay += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date, counted in 400-year eras from
    // 0000-03-01 so that the leap day ends a year.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    CCivilTime civil;
    civil.m_day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    civil.m_month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    civil.m_year = static_cast<int32_t>(yoe + era * 400 + (civil.m_month <= 2 ? 1 : 0));
    civil.m_hour = static_cast<int32_t>(secondOfDay / 3600);
    civil.m_minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    civil.m_second = static_cast<int32_t>(secondOfDay % 60);
    return civil;
}

CCommonLog& CCommonLog::GetInstance()
{
    static CCommonLog instance;
    return instance;
}

CCommonLog::CCommonLog()
    : m_logLevel(15), m_log_flag(false), m_logFd(-1), m_utcOffset(0), m_stdoutTorn(false), m_fileTorn(false)
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
    {
        m_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
}

void CCommonLog::SetLogLevel(ELOGLEVEL logLevel)
{
    std::lock_guard<std::mutex> lock(m_mutexLog);
    m_logLevel.store(static_cast<int32_t>(logLevel), std::memory_order_relaxed);
}

void CCommonLog::SetLogPath(std::string& refLogPath)
{
    std::lock_guard<std::mutex> lock(m_mutexLog);
    if (m_log_flag)
    {
        return;
    }
    m_log_path = refLogPath;
    m_log_flag = true;
}

int CCommonLog::_OpenFile(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
{
    char name[kNameCapacity];
    int n;
    if (m_log_path.empty())
    {
        n = snprintf(name, sizeof(name), "kest_j62_%04d%02d%02d_%02d%02d%02d.log", year, month, day, hour, minute,
                     second);
    }
    else
    {
        n = snprintf(name, sizeof(name), "%s/kest_j62_%04d%02d%02d_%02d%02d%02d.log", m_log_path.c_str(), year,
                     month, day, hour, minute, second);
    }
    // A cut name would be another file: refused like a failed open.
    int fd = -1;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof(name))
    {
        // Never follow a planted link, never block on a planted FIFO while
        // the lock is held, and never append to a file someone else can
        // read through another name or owns.
        const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
        fd = ::open(name, flags | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST)
        {
            fd = ::open(name, flags);
            struct stat st;
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                            st.st_uid != ::geteuid()))
            {
                ::close(fd);
                fd = -1;
            }
        }
        // A host that closed a standard descriptor must not get the log file
        // in its place: its output would land in the file and every line
        // would be written to the file twice.
        if (fd >= 0 && fd <= 2)
        {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = moved;
        }
        const int status = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
        if (fd >= 0 && (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0))
        {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
    {
        char report[kNameCapacity + 32];
        report[0] = '\n';
        const int length = snprintf(report + 1, sizeof(report) - 1, "fopen: %s failed\n", name);
        const std::size_t nLength = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof(report) - 2);
        fflush(stdout);
        WriteLine(1, m_stdoutTorn, report + 1, nLength);
        return -1;
    }
    m_logFd.store(fd, std::memory_order_release);
    return fd;
}

void CCommonLog::WriteLog(ELOGLEVEL logLevel, const char* fmt, ...)
{
    if ((static_cast<int32_t>(logLevel) & m_logLevel.load(std::memory_order_relaxed)) == 0)
    {
        return;
    }

    time_t now = time(nullptr);
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    localtime_r(&now, &local);
    m_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);

    // The caller's message is formatted on its own first, so that cutting an
    // over-long line never splits a conversion. buffer[0] is the line feed
    // that separates this line from a torn one.
    char buffer[1 + kLineCapacity];
    buffer[0] = '\n';
    char* const line = buffer + 1;
    int head = snprintf(line, kLineCapacity, "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] ", PrefixOf(logLevel),
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<unsigned long>(pthread_self()));
    std::size_t length = static_cast<std::size_t>(head);
    const std::size_t room = kLineCapacity - 1 - kLineEndLength - length;
    va_list args;
    va_start(args, fmt);
    int body = vsnprintf(line + length, room + 1, fmt, args);
    va_end(args);
    if (body > 0)
    {
        length += static_cast<std::size_t>(body) < room ? static_cast<std::size_t>(body) : room;
    }
    std::memcpy(line + length, kLineEnd, kLineEndLength + 1);
    length += kLineEndLength;

    std::lock_guard<std::mutex> lock(m_mutexLog);
    int fd = m_logFd.load(std::memory_order_relaxed);
    if (fd < 0)
    {
        fd = _OpenFile(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec);
    }
    fflush(stdout);
    WriteLine(1, m_stdoutTorn, line, length);
    if (fd >= 0)
    {
        WriteLine(fd, m_fileTorn, line, length);
    }
}

void CCommonLog::WriteLogSignalSafe(ELOGLEVEL logLevel, const char* lpMessage)
{
    if ((static_cast<int32_t>(logLevel) & m_logLevel.load(std::memory_order_relaxed)) == 0)
    {
        return;
    }
    // The clock of every other line (time(), async-signal-safe): the
    // precise CLOCK_REALTIME runs up to a tick ahead of it, so a report
    // could carry a later second than the lines written after it.
    const time_t now = time(nullptr);
    const CCivilTime civil =
        CivilTimeFromSeconds(static_cast<long long>(now) + m_utcOffset.load(std::memory_order_relaxed));

    // Starts with the line feed WriteLine may need in front of the line.
    CSignalSafeText text;
    text.Append("\n").Append(PrefixOf(logLevel)).Append(" [");
    text.AppendPadded(civil.m_year, 4).AppendPadded(civil.m_month, 2).AppendPadded(civil.m_day, 2).Append("][");
    text.AppendPadded(civil.m_hour, 2).Append(":").AppendPadded(civil.m_minute, 2).Append(":");
    text.AppendPadded(civil.m_second, 2).Append("][");
    text.Append(static_cast<long long>(static_cast<unsigned long>(pthread_self()))).Append("] ");
    text.Append(lpMessage).Append(kLineEnd);

    WriteLine(1, m_stdoutTorn, text.Text() + 1, text.Length() - 1);
    const int fd = m_logFd.load(std::memory_order_acquire);
    if (fd >= 0)
    {
        WriteLine(fd, m_fileTorn, text.Text() + 1, text.Length() - 1);
    }
}

CSignalSafeText& CSignalSafeText::Append(const char* lpText)
{
    if (lpText == nullptr)
    {
        return *this;
    }
    while (*lpText != '\0' && m_length + 1 < kCapacity)
    {
        m_text[m_length++] = *lpText++;
    }
    m_text[m_length] = '\0';
    return *this;
}

CSignalSafeText& CSignalSafeText::AppendPadded(long long value, int32_t nWidth)
{
    char digits[24];
    int32_t count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do
    {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && count < static_cast<int32_t>(sizeof(digits)));
    while (count < nWidth && count < static_cast<int32_t>(sizeof(digits)))
    {
        digits[count++] = '0';
    }
    char text[sizeof(digits) + 2];
    std::size_t length = 0;
    if (negative)
    {
        text[length++] = '-';
    }
    while (count > 0)
    {
        text[length++] = digits[--count];
    }
    text[length] = '\0';
    return Append(text);
}

CSignalSafeText& CSignalSafeText::Append(long long value)
{
    return AppendPadded(value, 1);
}

} // namespace Kest_J62
