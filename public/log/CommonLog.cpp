#include "public/log/CommonLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// write(2) until done; a signal may interrupt it part-way.
void WriteAll(int fd, const char* lpData, std::size_t nLength)
{
    while (nLength > 0)
    {
        ssize_t n = ::write(fd, lpData, nLength);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        lpData += n;
        nLength -= static_cast<std::size_t>(n);
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian); pure
// arithmetic, so it is safe inside a signal handler.
void CivilFromDays(long long days, int32_t& year, int32_t& month, int32_t& day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int32_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

} // namespace

CCommonLog& CCommonLog::GetInstance()
{
    static CCommonLog instance;
    return instance;
}

CCommonLog::CCommonLog()
    : m_logLevel(15), m_logHandler(nullptr), m_log_flag(false), m_logFd(-1), m_utcOffset(0)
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

bool CCommonLog::_OpenFile(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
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
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(name))
    {
        // A cut name would be another file; refuse it like a failed open.
        printf("fopen: %s failed\n", name);
        fflush(stdout);
        return false;
    }

    // The name is predictable: never follow a planted link, and never block
    // on a planted FIFO while the lock is held.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd >= 0)
    {
        struct stat st;
        int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (m_logHandler = fdopen(fd, "a")) == nullptr)
        {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
    {
        printf("fopen: %s failed\n", name);
        fflush(stdout);
        return false;
    }
    m_logFd.store(fd, std::memory_order_release);
    return true;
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
    // over-long line never splits a conversion.
    char line[kLineCapacity];
    int head = snprintf(line, sizeof(line), "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] ", PrefixOf(logLevel),
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<unsigned long>(pthread_self()));
    std::size_t length = static_cast<std::size_t>(head);
    const std::size_t room = sizeof(line) - 1 - kLineEndLength - length;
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
    if (m_logHandler == nullptr &&
        !_OpenFile(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec))
    {
        return;
    }
    fwrite(line, 1, length, stdout);
    fwrite(line, 1, length, m_logHandler);
    fflush(stdout);
    fflush(m_logHandler);
}

void CCommonLog::WriteLogSignalSafe(ELOGLEVEL logLevel, const char* lpMessage)
{
    if ((static_cast<int32_t>(logLevel) & m_logLevel.load(std::memory_order_relaxed)) == 0)
    {
        return;
    }
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + m_utcOffset.load(std::memory_order_relaxed);
    long long days = local / 86400;
    long long secondOfDay = local % 86400;
    if (secondOfDay < 0)
    {
        secondOfDay += 86400;
        --days;
    }
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    CivilFromDays(days, year, month, day);

    CSignalSafeText text;
    text.Append(PrefixOf(logLevel)).Append(" [");
    text.AppendPadded(year, 4).AppendPadded(month, 2).AppendPadded(day, 2).Append("][");
    text.AppendPadded(secondOfDay / 3600, 2).Append(":").AppendPadded(secondOfDay / 60 % 60, 2).Append(":");
    text.AppendPadded(secondOfDay % 60, 2).Append("][");
    text.Append(static_cast<long long>(static_cast<unsigned long>(pthread_self()))).Append("] ");
    text.Append(lpMessage).Append(kLineEnd);

    WriteAll(1, text.Text(), text.Length());
    const int fd = m_logFd.load(std::memory_order_acquire);
    if (fd >= 0)
    {
        WriteAll(fd, text.Text(), text.Length());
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
