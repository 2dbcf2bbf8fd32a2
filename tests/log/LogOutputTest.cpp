// Where the logger's lines go when its outputs misbehave: a host with its
// standard output closed, a signal storm while the output blocks, a full or
// stuck output, a full file system, a read-only directory; the log file's
// descriptor; and the date arithmetic of the signal report. Every case runs
// in a process and a directory of its own (tests/netns-run).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "public/log/CommonLog.h"

using namespace Kest_J62;
using KestTest::CStdoutCapture;
using KestTest::LogFiles;
using KestTest::MessageOf;
using KestTest::MountTmpfs;
using KestTest::ReadFile;
using KestTest::SplitLines;

namespace
{

CCommonLog& Log()
{
    return CCommonLog::GetInstance();
}

// The descriptor of the open log file, or -1.
int LogFileFd()
{
    for (int fd : KestTest::OpenFds())
    {
        if (KestTest::FdTarget(fd).find("/kest_j62_") != std::string::npos)
        {
            return fd;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Descriptors.

TEST(LogDescriptor, TheFileIsCloseOnExecAndNeverAStandardDescriptor)
{
    // A host started with its standard input and output closed.
    const int savedIn = dup(0);
    const int savedOut = dup(1);
    ASSERT_GE(savedIn, 0);
    ASSERT_GE(savedOut, 0);
    close(0);
    close(1);
    Log().WriteLog(LOG_INFO, "first");
    const int fd = LogFileFd();
    // The host opens its own output now: it gets descriptor 0, then 1.
    const int hostIn = open("/dev/null", O_RDONLY);
    const int hostOut = open("host-out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::printf("host says\n");
    Log().WriteLog(LOG_INFO, "second");
    std::fflush(stdout);
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    close(savedIn);
    close(savedOut);

    ASSERT_GE(fd, 3) << "the log file took a standard descriptor";
    EXPECT_NE(KestTest::FdInfoFlags(fd) & O_CLOEXEC, 0) << "flags " << std::oct << KestTest::FdInfoFlags(fd);
    EXPECT_EQ(hostIn, 0);
    EXPECT_EQ(hostOut, 1);
    // The file holds each line once and nothing of the host.
    const std::string file = ReadFile(LogFiles().at(0));
    const std::vector<std::string> lines = SplitLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(KestTest::CountNewlines(file), 2u) << file;
    EXPECT_EQ(MessageOf(lines[0]), "first");
    EXPECT_EQ(MessageOf(lines[1]), "second");
    // Standard output, once the host had one, got its own line and then the
    // library's.
    const std::string hostOutput = ReadFile("host-out.txt");
    const std::vector<std::string> out = SplitLines(hostOutput);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(KestTest::CountNewlines(hostOutput), 2u) << hostOutput;
    EXPECT_EQ(out[0], "host says");
    EXPECT_EQ(MessageOf(out[1]), "second");
}

// The host's stdout stream is flushed before each line, so its own output
// and the library's lines reach descriptor 1 in the order they were made.
TEST(LogOrder, HostOutputAndLinesKeepTheirOrder)
{
    CStdoutCapture capture;
    std::printf("host 1\n");
    Log().WriteLog(LOG_INFO, "library 1");
    std::printf("host 2\n");
    std::printf("host 3\n");
    Log().WriteLog(LOG_ERROR, "library 2");
    std::printf("host 4\n");
    const std::string out = capture.Stop();
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(KestTest::CountNewlines(out), 6u) << out;
    EXPECT_EQ(lines[0], "host 1");
    EXPECT_EQ(MessageOf(lines[1]), "library 1");
    EXPECT_EQ(lines[2], "host 2");
    EXPECT_EQ(lines[3], "host 3");
    EXPECT_EQ(MessageOf(lines[4]), "library 2");
    EXPECT_EQ(lines[5], "host 4");
}

// ---------------------------------------------------------------------------
// Outputs that block, stick or fill up.

std::atomic<int> g_signals(0);
void CountSignal(int)
{
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

// Standard output is a pipe read slowly, so writes block, and a signal
// handler without SA_RESTART interrupts them again and again: every line
// still arrives whole, once, in order, on both outputs.
TEST(LogInterrupted, SignalStormDuringBlockedWritesLosesNoLine)
{
    alarm(100);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &CountSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&received, fd = fds[0]] {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof(chunk))) != 0)
        {
            if (n > 0)
            {
                received.append(chunk, static_cast<std::size_t>(n));
                usleep(200);
            }
            else if (errno != EINTR)
            {
                break;
            }
        }
    });
    std::fflush(stdout);
    const int savedOut = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);

    const int kLines = 2000;
    const std::string padding(200, '.');
    std::atomic<bool> done(false);
    const pthread_t writer = pthread_self();
    std::thread signaller([&done, writer] {
        for (int i = 0; i < 400000 && !done.load(); ++i)
        {
            pthread_kill(writer, SIGUSR1);
            usleep(10);
        }
    });
    for (int i = 0; i < kLines; ++i)
    {
        Log().WriteLog(LOG_INFO, "line %d %s", i, padding.c_str());
    }
    done.store(true);
    signaller.join();
    // The pipe's last writer goes: the reader sees the end.
    dup2(savedOut, 1);
    close(savedOut);
    reader.join();
    close(fds[0]);

    EXPECT_GT(g_signals.load(), 0);
    const std::string file = ReadFile(LogFiles().at(0));
    for (const std::string* lpText : {static_cast<const std::string*>(&received), &file})
    {
        const std::vector<std::string> lines = SplitLines(*lpText);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << (lpText == &file ? "file" : "stdout");
        ASSERT_EQ(KestTest::CountNewlines(*lpText), static_cast<std::size_t>(kLines)) << (lpText == &file ? "file" : "stdout");
        for (int i = 0; i < kLines; ++i)
        {
            ASSERT_EQ(MessageOf(lines[i]), "line " + std::to_string(i) + " " + padding) << i;
        }
    }
}

// A non-blocking standard output that nobody reads: the write gives up on
// EAGAIN instead of spinning, and the file still gets every line.
TEST(LogStuck, FullNonBlockingStdoutNeverHoldsTheLogger)
{
    alarm(30);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string fill(4096, 'f');
    while (write(fds[1], fill.data(), fill.size()) > 0)
    {
    }
    ASSERT_EQ(errno, EAGAIN);
    std::fflush(stdout);
    const int savedOut = dup(1);
    dup2(fds[1], 1);
    for (int i = 0; i < 3; ++i)
    {
        Log().WriteLog(LOG_ERROR, "stuck %d", i);
    }
    dup2(savedOut, 1);
    close(savedOut);
    close(fds[0]);
    close(fds[1]);

    const std::string file = ReadFile(LogFiles().at(0));
    const std::vector<std::string> lines = SplitLines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(KestTest::CountNewlines(file), 3u) << file;
    EXPECT_EQ(MessageOf(lines[2]), "stuck 2");
}

// A file system with room for one more page: the line that crosses its end
// is torn, the lines after it find no room, and once room is made the next
// line starts on a line of its own. Standard output gets every line whole.
TEST(LogFullDisk, LineAfterATornOneStartsOnANewLine)
{
    std::string why;
    if (!MountTmpfs("small", 0, "size=8k", why))
    {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(chdir("small"), 0);
    {
        // One page of the two.
        std::ofstream filler("filler", std::ios::binary);
        filler << std::string(4096, 'z');
        ASSERT_TRUE(filler.good());
    }
    const std::string padding(250, '-');
    CStdoutCapture capture;
    const int kLines = 30; // about 9 KB: the file's page fills within the first 15
    for (int i = 0; i < kLines; ++i)
    {
        Log().WriteLog(LOG_INFO, "line %d %s", i, padding.c_str());
    }
    ASSERT_EQ(unlink("filler"), 0);
    Log().WriteLog(LOG_INFO, "after the room was made");
    const std::string stdoutText = capture.Stop();
    const std::vector<std::string> out = SplitLines(stdoutText);
    const std::string file = ReadFile(LogFiles().at(0));
    ASSERT_EQ(chdir(".."), 0);

    ASSERT_EQ(out.size(), static_cast<std::size_t>(kLines + 1));
    EXPECT_EQ(KestTest::CountNewlines(stdoutText), static_cast<std::size_t>(kLines + 1));
    for (int i = 0; i < kLines; ++i)
    {
        EXPECT_EQ(MessageOf(out[i]), "line " + std::to_string(i) + " " + padding) << i;
    }
    // The last line and its own line feed, after the one added to the torn
    // line.
    ASSERT_EQ(file.size() % 4096, out.back().size() + 2) << "the torn line, a line feed, then the new line";
    const std::vector<std::string> lines = SplitLines(file);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(KestTest::CountNewlines(file), lines.size()) << "every line of the file, the torn one too, ends with a line feed";
    const std::size_t torn = lines.size() - 2;
    for (std::size_t i = 0; i < torn; ++i)
    {
        EXPECT_EQ(lines[i], out[i]) << i;
    }
    // The torn line is a beginning of its line, ended by the added line feed.
    const std::string& refTorn = lines[torn];
    ASSERT_LT(refTorn.size(), out[torn].size());
    EXPECT_EQ(out[torn].compare(0, refTorn.size(), refTorn), 0) << refTorn;
    EXPECT_EQ(lines.back(), out.back());
    EXPECT_EQ(MessageOf(lines.back()), "after the room was made");
}

// A working directory where no file can be created: each line is reported
// as a failed open and retried, and every line, errors included, still
// reaches standard output.
TEST(LogReadOnlyDirectory, EveryLineReachesStandardOutput)
{
    std::string why;
    if (!MountTmpfs("ro", MS_RDONLY, "size=64k", why))
    {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(chdir("ro"), 0);
    CStdoutCapture capture;
    Log().WriteLog(LOG_ERROR, "error %d", 1);
    Log().WriteLog(LOG_INFO, "info %d", 2);
    const std::string stdoutText = capture.Stop();
    const std::vector<std::string> out = SplitLines(stdoutText);
    EXPECT_TRUE(LogFiles().empty());
    ASSERT_EQ(chdir(".."), 0);

    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(KestTest::CountNewlines(stdoutText), 4u) << stdoutText;
    for (std::size_t i : {0u, 2u})
    {
        EXPECT_EQ(out[i].compare(0, 16, "fopen: kest_j62_"), 0) << out[i];
        ASSERT_GE(out[i].size(), 11u);
        EXPECT_EQ(out[i].substr(out[i].size() - 11), ".log failed") << out[i];
    }
    EXPECT_EQ(MessageOf(out[1]), "error 1");
    EXPECT_EQ(MessageOf(out[3]), "info 2");
    EXPECT_EQ(out[1].compare(0, 12, "\x1b[31;1m [E] "), 0) << out[1];
}

// ---------------------------------------------------------------------------
// The signal report's own conversion of the time to calendar fields.

struct CCivilCase
{
    const char* m_name;
    long long m_seconds;
    CCivilTime m_expected;
};

void PrintTo(const CCivilCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

const CCivilCase kCivilCases[] = {
    {"Epoch", 0, {1970, 1, 1, 0, 0, 0}},
    {"LastSecondBeforeTheEpoch", -1, {1969, 12, 31, 23, 59, 59}},
    {"LeapDay2024", 1709164800 + 12 * 3600 + 34 * 60 + 56, {2024, 2, 29, 12, 34, 56}},
    {"DayAfterLeapDay2024", 1709251200, {2024, 3, 1, 0, 0, 0}},
    {"FirstOfMarch2025", 1740787200 + 9 * 3600, {2025, 3, 1, 9, 0, 0}},
    {"LastOfFebruary2025", 1740787199, {2025, 2, 28, 23, 59, 59}},
    {"NewYearsEve2023", 1704067199, {2023, 12, 31, 23, 59, 59}},
    {"NewYearsEveOfALeapYear", 1735603200, {2024, 12, 31, 0, 0, 0}},
    {"NewYear2024", 1704067200, {2024, 1, 1, 0, 0, 0}},
    {"LeapDayOfA400Year", 951782400, {2000, 2, 29, 0, 0, 0}},
    {"NoLeapDayIn2100", 4107542400, {2100, 3, 1, 0, 0, 0}},
};

class CivilTime : public ::testing::TestWithParam<CCivilCase>
{
};

TEST_P(CivilTime, FixedDays)
{
    const CCivilTime got = CivilTimeFromSeconds(GetParam().m_seconds);
    const CCivilTime& refExpected = GetParam().m_expected;
    EXPECT_EQ(got.m_year, refExpected.m_year);
    EXPECT_EQ(got.m_month, refExpected.m_month);
    EXPECT_EQ(got.m_day, refExpected.m_day);
    EXPECT_EQ(got.m_hour, refExpected.m_hour);
    EXPECT_EQ(got.m_minute, refExpected.m_minute);
    EXPECT_EQ(got.m_second, refExpected.m_second);
}

INSTANTIATE_TEST_SUITE_P(Days, CivilTime, ::testing::ValuesIn(kCivilCases),
                         [](const ::testing::TestParamInfo<CCivilCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

// Every day from 1960 to 2160 at a moment that moves through the day,
// against the C library's own conversion.
TEST(CivilTimeSweep, AgreesWithGmtimeOnEveryDay)
{
    for (long long day = -3653; day < 69397; ++day)
    {
        const long long seconds = day * 86400 + (day * 7919) % 86400;
        const time_t when = static_cast<time_t>(seconds);
        struct tm expected;
        ASSERT_NE(gmtime_r(&when, &expected), nullptr);
        const CCivilTime got = CivilTimeFromSeconds(seconds);
        ASSERT_EQ(got.m_year, expected.tm_year + 1900) << seconds;
        ASSERT_EQ(got.m_month, expected.tm_mon + 1) << seconds;
        ASSERT_EQ(got.m_day, expected.tm_mday) << seconds;
        ASSERT_EQ(got.m_hour * 3600 + got.m_minute * 60 + got.m_second,
                  expected.tm_hour * 3600 + expected.tm_min * 60 + expected.tm_sec)
            << seconds;
    }
}

} // namespace
