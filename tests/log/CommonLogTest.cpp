// The logger as a process sees it: what reaches descriptor 1 and the log
// file in the working directory. Every test case runs in a process and a
// directory of its own, so each one meets a fresh singleton and no file.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "public/log/CommonLog.h"

using namespace Kest_J62;
using KestTest::CLogLine;
using KestTest::CStdoutCapture;
using KestTest::LogFileNameAt;
using KestTest::LogFiles;
using KestTest::ParseLogLine;
using KestTest::ReadFile;
using KestTest::SplitLines;

namespace
{

// The end of every line, after the message.
const char kEnd[] = "\x1b[0m ";
// sizeof counts the terminating zero, so one is taken off: escape, bracket, 0, m and space make 5.
const std::size_t kEndLength = sizeof(kEnd) - 1;
// The longest line the logger writes, its newline included.
const std::size_t kMaxLine = 2047;

// Seconds since the epoch of a line's local stamp.
long StampSeconds(const CLogLine& refLine)
{
    // struct tm counts years from 1900 and months from 0, so "20240105" becomes 124, 0 and 5. A
    // tm_isdst of -1 lets mktime work out daylight saving itself; a fixed 0 would shift summer
    // stamps by an hour.
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    local.tm_year = std::stoi(refLine.m_date.substr(0, 4)) - 1900;
    local.tm_mon = std::stoi(refLine.m_date.substr(4, 2)) - 1;
    local.tm_mday = std::stoi(refLine.m_date.substr(6, 2));
    local.tm_hour = std::stoi(refLine.m_time.substr(0, 2));
    local.tm_min = std::stoi(refLine.m_time.substr(3, 2));
    local.tm_sec = std::stoi(refLine.m_time.substr(6, 2));
    local.tm_isdst = -1;
    return static_cast<long>(mktime(&local));
}

// Builds the file name from a line's own stamp by skipping the colons: "20240105" and "09:30:01"
// give kest_j62_20240105_093001.log. Tests compare it with the real name to learn which line
// opened the file.
std::string FileNameOf(const CLogLine& refLine)
{
    return "kest_j62_" + refLine.m_date + "_" + refLine.m_time.substr(0, 2) + refLine.m_time.substr(3, 2) +
           refLine.m_time.substr(6, 2) + ".log";
}

// The colour and level in front of a line, as the logger writes them.
std::string PrefixOf(const CLogLine& refLine)
{
    return "\x1b[" + refLine.m_colour + ";1m [" + std::string(1, refLine.m_level) + "]";
}

CCommonLog& Log()
{
    return CCommonLog::GetInstance();
}

// ---------------------------------------------------------------------------
// Prefix by level and the mask test, one line per case.

struct CLevelCase
{
    const char* name;
    // When false, mask is ignored and the case runs against the mask the logger starts with.
    bool setMask;
    int32_t mask;
    int32_t level;
    const char* prefix; // null: nothing may be written and no file created
};

// A line passes when its level and the mask share at least one bit. Error|Info passes a mask of
// Info but not one of Warning; level 32 lies outside the five bits of mask 31 and passes with -1,
// which has all bits set. A level that is not exactly one of the named ones gets the letter N,
// combinations included.
const CLevelCase kLevelCases[] = {
    {"Error", false, 0, LOG_ERROR, "\x1b[31;1m [E]"},
    {"Warning", false, 0, LOG_WARNING, "\x1b[33;1m [W]"},
    {"Info", false, 0, LOG_INFO, "\x1b[32;1m [I]"},
    {"Debug", false, 0, LOG_DEBUG, "\x1b[37;1m [D]"},
    {"DebugExEnabled", true, 31, LOG_DEBUG_EX, "\x1b[34;1m [X]"},
    {"CombinedErrorWarning", false, 0, LOG_ERROR | LOG_WARNING, "\x1b[34;1m [N]"},
    {"CombinedPassesOnOneBit", true, LOG_INFO, LOG_ERROR | LOG_INFO, "\x1b[34;1m [N]"},
    {"UnknownBitEnabled", true, -1, 32, "\x1b[34;1m [N]"},
    {"DebugExWithInitialMask", false, 0, LOG_DEBUG_EX, nullptr},
    {"UnknownBitWithInitialMask", false, 0, 32, nullptr},
    {"MaskZeroSilencesErrors", true, 0, LOG_ERROR, nullptr},
    {"MaskZeroSilencesEverything", true, 0, -1, nullptr},
    {"DebugExOnlyDropsErrors", true, LOG_DEBUG_EX, LOG_ERROR, nullptr},
    {"CombinedWithoutCommonBit", true, LOG_WARNING, LOG_ERROR | LOG_INFO, nullptr},
};

void PrintTo(const CLevelCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

class CLogLevelTest : public ::testing::TestWithParam<CLevelCase>
{
};

// Writes one line and compares three views of it: standard output, the parsed fields and the file.
// The time is read before and after the write, so the stamp, which has whole seconds, must lie
// between the two, both ends included.
TEST_P(CLogLevelTest, WritesPrefixedLineOrNothing)
{
    const CLevelCase& refCase = GetParam();
    if (refCase.setMask)
    {
        Log().SetLogLevel(static_cast<ELOGLEVEL>(refCase.mask));
    }
    const long before = static_cast<long>(time(nullptr));
    CStdoutCapture capture;
    Log().WriteLog(static_cast<ELOGLEVEL>(refCase.level), "[%s] [%d] hello %s", "Func", 42, "world");
    // Stopped before the first check, because GoogleTest reports failures on standard output too
    // and they would land in the captured text.
    const std::string out = capture.Stop();
    const long after = static_cast<long>(time(nullptr));

    if (refCase.prefix == nullptr)
    {
        EXPECT_EQ(out, "");
        EXPECT_TRUE(LogFiles().empty()) << "a filtered line must not create the file";
        return;
    }

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    // Shows that the output is the line and one newline, with nothing after it.
    EXPECT_EQ(out, lines[0] + "\n");
    const CLogLine line = ParseLogLine(lines[0]);
    ASSERT_TRUE(line.m_ok) << out;
    EXPECT_EQ(PrefixOf(line), refCase.prefix);
    EXPECT_EQ(line.m_message, "[Func] [42] hello world");
    EXPECT_EQ(line.m_thread, static_cast<unsigned long>(pthread_self()));
    const long stamp = StampSeconds(line);
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);

    // The file gets the same bytes, colour codes included, under the name of
    // the first line's stamp.
    const std::vector<std::string> files = LogFiles();
    // Fatal, as the checks below index the first name.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("kest_j62_\\d{8}_\\d{6}\\.log"))) << files[0];
    EXPECT_EQ(files[0], FileNameOf(line));
    EXPECT_EQ(ReadFile(files[0]), out);
}

INSTANTIATE_TEST_SUITE_P(Levels, CLogLevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<CLevelCase>& refInfo) { return refInfo.param.name; });

// ---------------------------------------------------------------------------
// The file.

TEST(CommonLogFile, OneFileNamedByTheFirstLineTakesEveryLaterLine)
{
    CStdoutCapture capture;
    Log().WriteLog(LOG_INFO, "first");
    // Cross at least one second so that a file reopened per line would get
    // another name.
    usleep(1100 * 1000);
    // At least 1.1 seconds after the first line, so its stamp falls in a later second.
    Log().WriteLog(LOG_ERROR, "second");
    const std::string out = capture.Stop();

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    const CLogLine first = ParseLogLine(lines[0]);
    const CLogLine second = ParseLogLine(lines[1]);
    ASSERT_TRUE(first.m_ok && second.m_ok) << out;
    // Guards the test itself: with equal stamps a file reopened for each line would have the same
    // name, and the checks below would pass without proving anything.
    EXPECT_NE(first.m_time, second.m_time);
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], FileNameOf(first));
    EXPECT_EQ(ReadFile(files[0]), out);
}

// Plants a file for the current second and the three after it, then writes two lines. Just the
// file named by the first line's stamp may grow, and its old text must stay in front; the second
// line goes there even if the clock has moved on.
TEST(CommonLogFile, AppendsToAnEarlierRunsFileOfTheSameName)
{
    // The name is known only to the second: plant files for the next few.
    const long now = static_cast<long>(time(nullptr));
    const std::string earlier = "earlier run's line\n";
    for (long t = now; t < now + 4; ++t)
    {
        ASSERT_TRUE(KestTest::WriteFile(LogFileNameAt(t), earlier));
    }
    CStdoutCapture capture;
    Log().WriteLog(LOG_WARNING, "this run");
    Log().WriteLog(LOG_WARNING, "this run again");
    const std::string out = capture.Stop();

    const CLogLine line = ParseLogLine(SplitLines(out).at(0));
    ASSERT_TRUE(line.m_ok) << out;
    const std::string name = FileNameOf(line);
    for (long t = now; t < now + 4; ++t)
    {
        const std::string planted = LogFileNameAt(t);
        // The other planted files must be untouched, which also catches a logger that switches
        // files between the two lines.
        EXPECT_EQ(ReadFile(planted), planted == name ? earlier + out : earlier) << planted;
    }
}

// The log directory does not exist for the first two lines and is made before the third, so one
// run shows both the failure and the recovery.
TEST(CommonLogFile, ReportsAFailedOpenAndRetriesOnTheNextLine)
{
    std::string dir = "missing";
    Log().SetLogPath(dir);
    CStdoutCapture capture;
    Log().WriteLog(LOG_ERROR, "lost %d", 1);
    Log().WriteLog(LOG_ERROR, "lost %d", 2);
    ASSERT_EQ(mkdir("missing", 0755), 0);
    Log().WriteLog(LOG_ERROR, "kept %d", 3);
    const std::string out = capture.Stop();

    // Each failed open is reported, and the line still reaches standard
    // output.
    const std::vector<std::string> lines = SplitLines(out);
    // Two failed opens give a report and the line itself each, and the third line opens the file
    // without a report: 2 + 2 + 1 = 5.
    ASSERT_EQ(lines.size(), 5u) << out;
    // Counted apart from the split, which does not by itself show that the last line ended with a
    // newline.
    EXPECT_EQ(KestTest::CountNewlines(out), 5u) << out;
    const std::regex failed("fopen: missing/kest_j62_\\d{8}_\\d{6}\\.log failed");
    EXPECT_TRUE(std::regex_match(lines[0], failed)) << lines[0];
    EXPECT_EQ(ParseLogLine(lines[1]).m_message, "lost 1") << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], failed)) << lines[2];
    EXPECT_EQ(ParseLogLine(lines[3]).m_message, "lost 2") << lines[3];
    const CLogLine kept = ParseLogLine(lines[4]);
    ASSERT_TRUE(kept.m_ok) << lines[4];
    EXPECT_EQ(kept.m_message, "kept 3");

    // A failed open must not fall back to the working directory. The file that is finally made
    // carries the stamp of the third line and holds that line alone: the lost ones are not written
    // later.
    EXPECT_TRUE(LogFiles().empty());
    const std::vector<std::string> files = LogFiles("missing");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], FileNameOf(kept));
    EXPECT_EQ(ReadFile("missing/" + files[0]), lines[4] + "\n");
}

struct CPathCase
{
    const char* name;
    std::vector<const char*> paths; // SetLogPath calls, in order ("" included)
    const char* expectedDir;
};

void PrintTo(const CPathCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

class CLogPathTest : public ::testing::TestWithParam<CPathCase>
{
};

// Runs the listed SetLogPath calls, writes a line to open the file, then tries to redirect the
// logger and writes again. Both directories exist beforehand, so a wrong choice would leave a file
// there rather than a failed open.
TEST_P(CLogPathTest, OnlyTheFirstCallChoosesTheDirectory)
{
    ASSERT_EQ(mkdir("d1", 0755), 0);
    ASSERT_EQ(mkdir("d2", 0755), 0);
    for (const char* lpPath : GetParam().paths)
    {
        std::string path = lpPath;
        Log().SetLogPath(path);
    }
    CStdoutCapture capture;
    Log().WriteLog(LOG_INFO, "where");
    capture.Stop();
    std::string otherPath = "d2";
    Log().SetLogPath(otherPath); // after the open: the file stays
    Log().WriteLog(LOG_INFO, "still there");

    const std::string dir = GetParam().expectedDir;
    for (const char* lpDir : {".", "d1", "d2"})
    {
        // Exactly one of the three places may hold a log file. The comparison is by text, since
        // dir is a std::string.
        EXPECT_EQ(LogFiles(lpDir).size(), dir == lpDir ? 1u : 0u) << lpDir;
    }
    // Both lines in the expected directory show that the call after the open changed nothing.
    EXPECT_EQ(SplitLines(KestTest::ReadLogs(dir.c_str())).size(), 2u);
}

// In the second case the empty string uses up the first call: d1 comes too late and the file stays
// in the working directory.
const CPathCase kPathCases[] = {
    {"FirstOfTwo", {"d1", "d2"}, "d1"},
    {"EmptyFirstKeepsWorkingDirectory", {"", "d1"}, "."},
    {"NeverSet", {}, "."},
};

INSTANTIATE_TEST_SUITE_P(Paths, CLogPathTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<CPathCase>& refInfo) { return refInfo.param.name; });

// Something planted under the predictable name is refused, never followed
// and never waited on.
enum EPlant
{
    // The values start at 0 and index the table in PlantName, so a new or moved entry has to be
    // matched there.
    PLANT_SYMLINK_TO_FILE,
    PLANT_DANGLING_SYMLINK,
    PLANT_FIFO,
    PLANT_DIRECTORY,
    PLANT_HARD_LINK,   // a second name of a file, which the file's owner reads
    PLANT_OTHER_OWNER, // a regular file of another user (needs a real chown)
};

// Another user, for files planted by "someone else".
const uid_t kOtherUser = 4242;

class CLogPlantTest : public ::testing::TestWithParam<EPlant>
{
};

// Puts the same kind of obstacle under the names of four successive seconds, because the logger
// picks the name from the clock. It then writes one line and checks that the open was refused,
// that the text reached standard output and that the planted data is unchanged.
TEST_P(CLogPlantTest, RefusesWhatIsNotARegularFile)
{
    ASSERT_TRUE(KestTest::WriteFile("target", "precious\n"));
    const long now = static_cast<long>(time(nullptr));
    for (long t = now; t < now + 4; ++t)
    {
        const std::string name = LogFileNameAt(t);
        switch (GetParam())
        {
        case PLANT_SYMLINK_TO_FILE:
            // A logger that followed the link would append to target, which the check of its
            // content would reveal.
            ASSERT_EQ(symlink("target", name.c_str()), 0);
            break;
        case PLANT_DANGLING_SYMLINK:
            // Opening this for writing with creation would make the missing file through the link;
            // the access check below looks for it.
            ASSERT_EQ(symlink("created-through-link", name.c_str()), 0);
            break;
        case PLANT_FIFO:
            // An ordinary open of a FIFO for writing waits until there is a reader, and none comes
            // here, hence the watchdog around the write.
            ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
            break;
        case PLANT_DIRECTORY:
            ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
            break;
        case PLANT_HARD_LINK:
            // The name then leads to a regular file, so its type gives nothing away; what differs
            // is a link count above one.
            ASSERT_EQ(link("target", name.c_str()), 0);
            break;
        case PLANT_OTHER_OWNER:
            ASSERT_TRUE(KestTest::WriteFile(name, "precious\n"));
            // Apart from its owner this is an ordinary file with a single name. Giving a file away
            // needs privileges, so the case is skipped where chown fails.
            if (chown(name.c_str(), kOtherUser, kOtherUser) != 0)
            {
                GTEST_SKIP() << "chown to another user needs root outside a user namespace ("
                             << std::strerror(errno) << "); tests/root-run runs this case so";
            }
            break;
        }
    }
    std::string out;
    {
        // A logger that blocks on the FIFO is ended here instead of hanging.
        KestTest::CWatchdog watchdog(20);
        CStdoutCapture capture;
        Log().WriteLog(LOG_ERROR, "must not land anywhere");
        out = capture.Stop();
    }

    // Refused like a failed open; the line still reaches standard output.
    const std::vector<std::string> lines = SplitLines(out);
    // The report of the refused open comes first, then the line itself.
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(KestTest::CountNewlines(out), 2u) << out;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, std::regex("fopen: (kest_j62_\\d{8}_\\d{6}\\.log) failed")))
        << out;
    EXPECT_EQ(ParseLogLine(lines[1]).m_message, "must not land anywhere") << out;
    const std::string name = match[1];
    bool planted = false;
    for (long t = now; t < now + 4; ++t)
    {
        // The refused name must be one of the four planted. Otherwise the clock has left the
        // window, and the failed open says nothing about the obstacle.
        planted = planted || LogFileNameAt(t) == name;
    }
    EXPECT_TRUE(planted) << name;
    EXPECT_EQ(ReadFile("target"), "precious\n");
    EXPECT_NE(access("created-through-link", F_OK), 0);
    // Here the planted name is itself the file to protect, so it is read directly. The same read
    // on a FIFO would wait for a writer.
    if (GetParam() == PLANT_OTHER_OWNER)
    {
        EXPECT_EQ(ReadFile(name), "precious\n");
    }
}

std::string PlantName(const ::testing::TestParamInfo<EPlant>& refInfo)
{
    static const char* const names[] = {"SymlinkToFile", "DanglingSymlink", "Fifo",
                                        "Directory",     "HardLink",        "OtherOwner"};
    return names[refInfo.param];
}

INSTANTIATE_TEST_SUITE_P(Planted, CLogPlantTest,
                         ::testing::Values(PLANT_SYMLINK_TO_FILE, PLANT_DANGLING_SYMLINK, PLANT_FIFO, PLANT_DIRECTORY,
                                           PLANT_HARD_LINK, PLANT_OTHER_OWNER),
                         PlantName);

// ---------------------------------------------------------------------------
// The message.

TEST(CommonLogMessage, CallersArgumentsAreConsumedInOrder)
{
    CStdoutCapture capture;
    // %% takes no argument, so "ab" goes to %5s and is padded on the left to "   ab", while %-3d
    // pads 9 on the right to "9  ". The mix of int, long, double and pointer arguments would show
    // one read with the wrong type or out of turn.
    Log().WriteLog(LOG_INFO, "%d|%s|%c|%.2f|%lu|%x|%%|%5s|%-3d|", -7, "two", 'c', 4.5, 123456789012UL, 255u, "ab",
                   9);
    // Twelve integers are more than the common 64-bit calling conventions pass in registers, so
    // the later ones come from the stack.
    Log().WriteLog(LOG_INFO, "%d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    // A conversion inside an argument is text, not a format.
    Log().WriteLog(LOG_INFO, "%s", "100%d %s %n");
    const std::string out = capture.Stop();

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(ParseLogLine(lines[0]).m_message, "-7|two|c|4.50|123456789012|ff|%|   ab|9  |");
    EXPECT_EQ(ParseLogLine(lines[1]).m_message, "1 2 3 4 5 6 7 8 9 10 11 12");
    // Would differ if the finished message were used as a format a second time; %n would then even
    // write to memory.
    EXPECT_EQ(ParseLogLine(lines[2]).m_message, "100%d %s %n");
    EXPECT_EQ(ReadFile(LogFiles().at(0)), out);
}

// Measures the fixed part of a line with a one-character message, derives the space left for text
// and tries lengths around that limit. The expected cut thus follows the frame's real length,
// thread number included.
TEST(CommonLogMessage, LongLinesAreCutAndStillEndWithTheReset)
{
    CStdoutCapture capture;
    Log().WriteLog(LOG_INFO, "x");
    const std::string probe = capture.Stop();
    // Everything but the message has a fixed length within one thread; the
    // newline comes on top.
    const std::size_t frame = SplitLines(probe).at(0).size() - 1;
    // The limit counts the newline, which the split has removed from the probe, so one more is
    // taken off. With a frame of 60 bytes the room would be 2047 - 1 - 60 = 1986.
    const std::size_t room = kMaxLine - 1 - frame;

    struct CCase
    {
        std::string fmt;
        std::string arg;      // passed with %s when fmt contains it
        std::string expected; // the message as written
    };
    const std::string digits = "1234567890";
    std::vector<CCase> cases;
    // These three sit one below the limit, on it and one above it; the first two must come through
    // whole and the third loses its last character.
    cases.push_back({std::string(room - 1, 'a'), "", std::string(room - 1, 'a')});
    cases.push_back({std::string(room, 'b'), "", std::string(room, 'b')});
    cases.push_back({std::string(room + 1, 'c'), "", std::string(room, 'c')});
    cases.push_back({std::string(5000, 'd'), "", std::string(room, 'd')});
    cases.push_back({"%s", std::string(6000, 'e'), std::string(room, 'e')});
    // The cut falls inside what one conversion produced.
    cases.push_back({std::string(room - 3, 'f') + "%s", digits, std::string(room - 3, 'f') + "123"});

    CStdoutCapture again;
    for (const CCase& refCase : cases)
    {
        // The argument is passed in each case; a printf format without a conversion ignores it.
        Log().WriteLog(LOG_INFO, refCase.fmt.c_str(), refCase.arg.c_str());
    }
    const std::string out = again.Stop();

    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_EQ(KestTest::CountNewlines(out), cases.size()) << "every line, the cut ones too, ends with a newline";
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_LE(lines[i].size() + 1, kMaxLine) << i;
        EXPECT_EQ(lines[i].size(), frame + cases[i].expected.size()) << i;
        // Fatal, because the subtraction in the next line is unsigned: on a shorter line it would
        // wrap and make substr throw.
        ASSERT_GE(lines[i].size(), kEndLength);
        EXPECT_EQ(lines[i].substr(lines[i].size() - kEndLength), kEnd) << i;
        // The frame is the prefix plus the 5 bytes of kEnd, so the message starts at frame -
        // kEndLength, at offset 55 for a frame of 60.
        EXPECT_EQ(lines[i].substr(frame - kEndLength, cases[i].expected.size()), cases[i].expected) << i;
    }
    // The second capture belongs to the same process and so to the same file, which therefore
    // begins with the probe line.
    EXPECT_EQ(ReadFile(LogFiles().at(0)), probe + out);
}

TEST(CommonLogThreads, LinesFromSeveralThreadsNeverInterleave)
{
    const int kThreads = 8;
    const int kLines = 300;
    const std::string padding(400, '.');
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing moves the storage.
    std::vector<unsigned long> tids(kThreads);

    CStdoutCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        // The index is captured by value because the loop goes on changing it. The ids and the
        // padding are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([i, &tids, &padding]() {
            tids[i] = static_cast<unsigned long>(pthread_self());
            for (int j = 0; j < kLines; ++j)
            {
                Log().WriteLog(LOG_INFO, "t%d s%d %s end", i, j, padding.c_str());
            }
        });
    }
    for (std::thread& refThread : threads)
    {
        // All joins come before the capture ends and before tids is read, so no line is still on
        // its way and the ids are complete.
        refThread.join();
    }
    const std::string out = capture.Stop();

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u) << "the file is opened once";
    const std::string file = ReadFile(files[0]);
    for (const std::string* lpText : {&out, &file})
    {
        const std::vector<std::string> lines = SplitLines(*lpText);
        // 8 threads with 300 lines each make 2400, in the output and in the file alike.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
        std::vector<int> next(kThreads, 0);
        // The match covers the whole message with all 400 dots, so a fragment of another thread's
        // line inside it breaks the match.
        const std::regex message("t(\\d+) s(\\d+) \\.{400} end");
        for (const std::string& refLine : lines)
        {
            const CLogLine line = ParseLogLine(refLine);
            std::smatch match;
            ASSERT_TRUE(line.m_ok && std::regex_match(line.m_message, match, message)) << refLine;
            const int thread = std::stoi(match[1]);
            // Fatal, since the number read from the text is used as an index next.
            ASSERT_LT(thread, kThreads);
            // Each thread's numbers must run from 0 without a gap. Together with the total this
            // rules out lost and repeated lines.
            EXPECT_EQ(std::stoi(match[2]), next[thread]) << "lines of one thread keep their order";
            ++next[thread];
            EXPECT_EQ(line.m_thread, tids[thread]);
        }
    }
    // Beyond the content, this shows that both places received the lines of all threads in the
    // same order.
    EXPECT_EQ(out, file);
}

} // namespace
