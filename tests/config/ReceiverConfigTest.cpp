// The receiver's configuration as a host meets it: a real file in the working
// directory, KestStart on the shared object, and the whole log of the start
// read back line by line. Every value, good or bad, gets its defined result:
// the value the file format gives is used and shows in the five
// configuration lines, no line is added for it, and the start returns 0,
// -1 or -2, never crashes. The path itself is checked first: up to 255
// characters, naming a regular file of at most 1 MiB that can be read;
// anything else is refused before it can block the start, grow without end
// or start the wrong feed.
//
// Each case runs as a process of its own (tests/netns-run), so it meets a
// fresh logger, its initial mask and no log file. Joins on 127.0.0.1 need the
// multicast-capable loopback of that namespace; nothing is sent.
#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"
#include "exchange/gfex/network/include/ConfigKeys.h"
#include "public/config/IniReader.h"

using KestTest::CLogPattern;
using KestTest::ReceiverLine;
using KestTest::ServiceLine;

namespace
{

struct CNullSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

const char* const kKeysInOrder[] = {"log_level", "cpucore", "multicast_addr", "multicast_port", "local_addr"};

// Every key set, the group and port to values other than their defaults,
// for a file that starts and joins.
const std::string kWorkingKeys = "log_level=15\n"
                                 "cpucore=-1\n"
                                 "multicast_addr=239.255.9.9\n"
                                 "multicast_port=32101\n"
                                 "local_addr=127.0.0.1\n";
const std::string kWorking = "[config]\n" + kWorkingKeys;

// The five values in the order _ReadConfig logs them.
typedef std::vector<std::string> CValues;

const CValues kWorkingValues = {"15", "-1", "239.255.9.9", "32101", "127.0.0.1"};
const CValues kDefaults = {"15", "-1", "239.6.7.8", "1234", ""};

std::size_t KeyIndex(const std::string& refKey)
{
    std::size_t i = 0;
    while (i < 5 && refKey != kKeysInOrder[i])
    {
        ++i;
    }
    return i;
}

// kWorking with the line of refKey replaced (by nothing when refLine is
// empty), and the values it gives.
std::string WorkingWith(const std::string& refKey, const std::string& refLine)
{
    std::string out;
    for (const std::string& old : KestTest::SplitLines(kWorking))
    {
        const std::string line = old.compare(0, refKey.size() + 1, refKey + "=") == 0 ? refLine : old;
        out += line.empty() ? "" : line + "\n";
    }
    return out;
}

CValues WorkingValuesWith(const std::string& refKey, const std::string& refValue)
{
    CValues values = kWorkingValues;
    values.at(KeyIndex(refKey)) = refValue;
    return values;
}

CValues DefaultsWith(const std::string& refKey, const std::string& refValue)
{
    CValues values = kDefaults;
    values.at(KeyIndex(refKey)) = refValue;
    return values;
}

const CLogPattern kVersion = ReceiverLine('I', "Init", "KEST_J62_VERSION\\[[^\\]]+\\]");
const CLogPattern kNotPinned = ReceiverLine('W', "_BindCpu", "could not set CPU\\[-1\\] affinity");
const CLogPattern kJoinFailed = ServiceLine('E', "InitUDP", "setsockopt IP_ADD_MEMBERSHIP error");
const CLogPattern kInitFailed = ReceiverLine('E', "Init", "InitUDP failed");
const CLogPattern kStartFailed = ReceiverLine('E', "KestStart", "_Init error");

// The line a started receiver writes when it is destroyed, having taken
// nothing.
const CLogPattern kNothingTaken = ReceiverLine(
    'I', "_WriteSummary", "received\\[0\\] l1\\[0\\] l2\\[0\\] other\\[0\\] kernel_drops\\[0\\] rcvbuf\\[\\d+\\]");

// What follows the five configuration lines of a start that joins, up to
// the receiver's destruction.
const std::vector<CLogPattern> kJoined = {kNotPinned, ServiceLine('I', "InitUDP", "successful"), kNothingTaken};

// A join that fails with the values read: the report, the line that says
// why with the values used, then the callers. The reason is ENODEV for an
// interface address the host does not have, EINVAL for a group that is not
// a multicast address.
const char kNoDevice[] = "No such device";
const char kInvalid[] = "Invalid argument";
std::vector<CLogPattern> CannotJoin(const CValues& refValues, const char* lpReason)
{
    const std::string why = std::string("setsockopt IP_ADD_MEMBERSHIP: ") + lpReason + " (group " + refValues.at(2) +
                            " port " + refValues.at(3) + " interface " + refValues.at(4) + ")";
    return {kNotPinned, kJoinFailed, ServiceLine('E', "InitUDP", KestTest::RegexEscape(why)), kInitFailed,
            kStartFailed};
}

// A configuration that is not read (missing, refused, or the read failed).
std::vector<CLogPattern> NotRead(const std::string& refPath)
{
    return {ReceiverLine('E', "_ReadConfig", "ReadConfig " + KestTest::RegexEscape(refPath) + " failed"),
            ReceiverLine('E', "Init", "_ReadConfig failed"), kStartFailed};
}

// Refused before anything is done: no version line, nothing stored.
const std::vector<CLogPattern> kTooLong = {ReceiverLine('E', "KestStart", "lpConfig is longer than 255 characters")};
// A mask without warnings and information drops everything after the
// configuration lines, which the mask before it let through.
const std::vector<CLogPattern> kSilenced = {};

// Pinning to nCpu succeeds when this process may run there.
std::vector<CLogPattern> Pinned(int nCpu)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool bAllowed = nCpu >= 0 && nCpu < CPU_SETSIZE && sched_getaffinity(0, sizeof(allowed), &allowed) == 0 &&
                          CPU_ISSET(nCpu, &allowed);
    const std::string cpu = "set CPU\\[" + std::to_string(nCpu) + "\\] affinity ";
    return {bAllowed ? ReceiverLine('D', "_BindCpu", cpu + "successful\\.")
                     : ReceiverLine('W', "_BindCpu", cpu + "failed\\."),
            ServiceLine('I', "InitUDP", "successful"), kNothingTaken};
}

// The configuration lines of a start that read these values.
std::vector<CLogPattern> ConfigLines(const CValues& refValues)
{
    std::vector<CLogPattern> lines;
    for (std::size_t i = 0; i < refValues.size(); ++i)
    {
        const std::string value = KestTest::RegexEscape(refValues[i]);
        lines.push_back(ReceiverLine('D', "_ReadConfig", std::string(kKeysInOrder[i]) + "\\[" + value + "\\]"));
    }
    return lines;
}

std::vector<CLogPattern> Join(std::vector<CLogPattern> first, const std::vector<CLogPattern>& refSecond)
{
    first.insert(first.end(), refSecond.begin(), refSecond.end());
    return first;
}

// An address the socket's set-up reads in another form than four decimal
// numbers: what it was read as, then the start goes on.
std::vector<CLogPattern> NotDottedQuad(const std::string& refKey, const std::string& refText,
                                       const std::string& refReadAs, const std::vector<CLogPattern>& refThen)
{
    return Join({ReceiverLine('W', "_ReadConfig",
                              KestTest::RegexEscape(refKey + "[" + refText + "] is not in dotted-quad form: read as " +
                                                    refReadAs))},
                refThen);
}

// The whole log, line by line, and the configuration lines (from nConfigAt
// on, five a start) written from one source line after the other.
void ExpectLog(const std::vector<std::string>& refLines, const std::vector<CLogPattern>& refExpected,
               const std::vector<std::size_t>& refConfigAt)
{
    ASSERT_EQ(refLines.size(), refExpected.size()) << KestTest::Dump(refLines);
    for (std::size_t i = 0; i < refExpected.size(); ++i)
    {
        EXPECT_TRUE(refExpected[i].Matches(refLines[i]))
            << "line " << i << ": " << refLines[i] << "\nexpected " << refExpected[i].Describe();
    }
    for (std::size_t at : refConfigAt)
    {
        for (std::size_t i = at + 1; i < at + 5; ++i)
        {
            EXPECT_GT(KestTest::ParseLogLine(refLines[i]).m_sourceLine,
                      KestTest::ParseLogLine(refLines[i - 1]).m_sourceLine)
                << refLines[i];
        }
    }
}

enum EPathKind
{
    PATH_FILE,      // the content is written to kest.ini
    PATH_MISSING,   // names no file
    PATH_DIRECTORY, // names a directory
    PATH_NULL,      // no path at all
    PATH_FIFO,      // names a FIFO nobody writes to
    PATH_GIVEN,     // the content is the path
    PATH_LONG,      // the content is written at a path of m_pathLength characters
    PATH_CUT,       // as PATH_LONG, and the path's first 255 characters name a
                    // file that joins the group
};

struct CConfigCase
{
    const char* m_name;
    EPathKind m_path;
    std::string m_content;
    CValues m_values; // as the configuration lines show them; empty when no file is read
    int32_t m_result;
    std::vector<CLogPattern> m_tail; // the lines after the configuration lines
    std::size_t m_pathLength = 0;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CConfigCase& refCase, std::ostream* lpStream)
{
    *lpStream << refCase.m_name;
}

CConfigCase File(const char* lpName, const std::string& refContent, const CValues& refValues, int32_t nResult,
                 const std::vector<CLogPattern>& refTail)
{
    return {lpName, PATH_FILE, refContent, refValues, nResult, refTail};
}

// A file read whose values cannot join: -2 with the join's chain.
CConfigCase CannotJoinFile(const char* lpName, const std::string& refContent, const CValues& refValues,
                           const char* lpReason = kNoDevice)
{
    return File(lpName, refContent, refValues, -2, CannotJoin(refValues, lpReason));
}

// The content followed by a comment line that brings the file to nSize bytes.
std::string Padded(const std::string& refContent, std::size_t nSize)
{
    return refContent + "#" + std::string(nSize - refContent.size() - 2, 'x') + "\n";
}

// A relative path of exactly nLength characters (at least 201): two
// directories of 99 characters, then a file name.
std::string LongPath(std::size_t nLength)
{
    const std::string dirs = std::string(99, 'a') + "/" + std::string(99, 'b') + "/";
    mkdir(std::string(99, 'a').c_str(), 0755);
    mkdir(dirs.c_str(), 0755);
    return dirs + std::string(nLength - dirs.size(), 'c');
}

std::vector<CConfigCase> ConfigCases()
{
    const std::string longGroup(300, '7');
    const char garbage[] = "\xff\xfe\x00\x01garbage\n[config]\n\x00\x00=\x00\n\x1b[31m\n";
    return {
        File("AllKeys", kWorking, kWorkingValues, 0, kJoined),
        File("OnlyLocalAddr", "[config]\nlocal_addr=127.0.0.1\n", DefaultsWith("local_addr", "127.0.0.1"), 0,
             kJoined),
        CannotJoinFile("EmptyFile", "", kDefaults),
        CannotJoinFile("NoConfigSection",
                       "[other]\nlog_level=1\ncpucore=3\nmulticast_port=99\nlocal_addr=127.0.0.1\n", kDefaults),
        {"NoPath", PATH_NULL, "", {}, -1, {ReceiverLine('E', "KestStart", "lpConfig is nullptr")}},

        // The path: only a regular file is read.
        {"PathIsADirectory", PATH_DIRECTORY, "", {}, -2, NotRead("a-directory.ini")},
        {"PathNamesNoFile", PATH_MISSING, "", {}, -2, NotRead("no-such.ini")},
        {"PathOf255Characters", PATH_LONG, kWorking, kWorkingValues, 0, kJoined, 255},
        {"PathOf256CharactersIsRefused", PATH_LONG, kWorking, {}, -1, kTooLong, 256},
        {"PathWhoseFirst255CharactersNameAnotherConfig", PATH_CUT, "[config]\nmulticast_port=1\n", {}, -1, kTooLong,
         259},
        {"PathIsAFifo", PATH_FIFO, "", {}, -2, NotRead("fifo.ini")},
        {"PathIsAnEndlessDevice", PATH_GIVEN, "/dev/zero", {}, -2, NotRead("/dev/zero")},
        {"PathReadFails", PATH_GIVEN, "/proc/self/mem", {}, -2, NotRead("/proc/self/mem")},
        // The file's size: at most 1 MiB.
        File("FileOfExactly1MiB", Padded(kWorking, 1 << 20), kWorkingValues, 0, kJoined),
        File("FileOneByteOver1MiB", Padded(kWorking, (1 << 20) + 1), {}, -2, NotRead("kest.ini")),
        File("FileOf2MiB", Padded(kWorking, 2 << 20), {}, -2, NotRead("kest.ini")),

        // log_level: the leading decimal integer, saturated at the 64-bit
        // limits, of which the low 32 bits are kept.
        File("LogLevelLetters", WorkingWith("log_level", "log_level=abc"), WorkingValuesWith("log_level", "0"), 0,
             kSilenced),
        File("LogLevelEmpty", WorkingWith("log_level", "log_level="), WorkingValuesWith("log_level", "0"), 0,
             kSilenced),
        File("LogLevelTwoToThe32Plus15", WorkingWith("log_level", "log_level=4294967311"),
             WorkingValuesWith("log_level", "15"), 0, kJoined),
        File("LogLevelMinusOne", WorkingWith("log_level", "log_level=-1"), WorkingValuesWith("log_level", "-1"), 0,
             kJoined),
        File("LogLevelTwentyNines", WorkingWith("log_level", "log_level=99999999999999999999"),
             WorkingValuesWith("log_level", "-1"), 0, kJoined),
        File("LogLevelMinusTwentyNines", WorkingWith("log_level", "log_level=-99999999999999999999"),
             WorkingValuesWith("log_level", "0"), 0, kSilenced),
        File("LogLevelSignAndTrailingJunk", WorkingWith("log_level", "log_level= \t+7x"),
             WorkingValuesWith("log_level", "7"), 0, kJoined),
        // The mask is applied after the values are logged.
        File("LogLevelErrorsOnly", WorkingWith("log_level", "log_level=1"), WorkingValuesWith("log_level", "1"), 0,
             kSilenced),

        // cpucore: any number is passed on; only -1 means "do not pin".
        File("CpuCoreAbsent", WorkingWith("cpucore", ""), kWorkingValues, 0, kJoined),
        File("CpuCoreEmptyPinsZero", WorkingWith("cpucore", "cpucore="), WorkingValuesWith("cpucore", "0"), 0,
             Pinned(0)),
        File("CpuCoreLettersPinZero", WorkingWith("cpucore", "cpucore=abc"), WorkingValuesWith("cpucore", "0"), 0,
             Pinned(0)),
        File("CpuCoreBeyondTheSet", WorkingWith("cpucore", "cpucore=5000"), WorkingValuesWith("cpucore", "5000"), 0,
             Pinned(5000)),
        File("CpuCoreNegative", WorkingWith("cpucore", "cpucore=-5"), WorkingValuesWith("cpucore", "-5"), 0,
             Pinned(-5)),

        // multicast_port: the same number, of which the low 16 bits are kept.
        File("Port65536IsZero", WorkingWith("multicast_port", "multicast_port=65536"),
             WorkingValuesWith("multicast_port", "0"), 0, kJoined),
        File("PortMinusOne", WorkingWith("multicast_port", "multicast_port=-1"),
             WorkingValuesWith("multicast_port", "65535"), 0, kJoined),
        File("PortTwentyNines", WorkingWith("multicast_port", "multicast_port=99999999999999999999"),
             WorkingValuesWith("multicast_port", "65535"), 0, kJoined),
        // 2^64 + 5: saturation gives 65535, wrapping past the 64-bit range
        // would give 5.
        File("PortTwoToThe64Plus5", WorkingWith("multicast_port", "multicast_port=18446744073709551621"),
             WorkingValuesWith("multicast_port", "65535"), 0, kJoined),
        File("PortHexIsZero", WorkingWith("multicast_port", "multicast_port=0x7d65"),
             WorkingValuesWith("multicast_port", "0"), 0, kJoined),
        File("PortEmpty", WorkingWith("multicast_port", "multicast_port="), WorkingValuesWith("multicast_port", "0"),
             0, kJoined),
        File("PortKeyOfAnotherCase", WorkingWith("multicast_port", "Multicast_Port=32101"),
             WorkingValuesWith("multicast_port", "1234"), 0, kJoined),
        File("PortWithComment", WorkingWith("multicast_port", "multicast_port = 32102 # feed B"),
             WorkingValuesWith("multicast_port", "32102"), 0, kJoined),

        // Addresses: texts are stored as read (at most 255 characters) and
        // converted the classic way when the socket is set up.
        CannotJoinFile("GroupEmpty", WorkingWith("multicast_addr", "multicast_addr="),
                       WorkingValuesWith("multicast_addr", ""), kInvalid),
        CannotJoinFile("GroupOf300Characters", WorkingWith("multicast_addr", "multicast_addr=" + longGroup),
                       WorkingValuesWith("multicast_addr", longGroup.substr(0, 255)), kInvalid),
        CannotJoinFile("GroupNotAnAddress", WorkingWith("multicast_addr", "multicast_addr=not.an.ip"),
                       WorkingValuesWith("multicast_addr", "not.an.ip"), kInvalid),
        // inet_addr takes fewer parts, octal and hexadecimal parts, and
        // text after a blank: kept so, with a warning naming what was read.
        File("GroupInShortForm", WorkingWith("multicast_addr", "multicast_addr=239.1"),
             WorkingValuesWith("multicast_addr", "239.1"), 0,
             NotDottedQuad("multicast_addr", "239.1", "239.0.0.1", kJoined)),
        File("GroupOfThreeParts", WorkingWith("multicast_addr", "multicast_addr=239.6.7"),
             WorkingValuesWith("multicast_addr", "239.6.7"), 0,
             NotDottedQuad("multicast_addr", "239.6.7", "239.6.0.7", kJoined)),
        File("GroupWithAnOctalPart", WorkingWith("multicast_addr", "multicast_addr=239.010.7.8"),
             WorkingValuesWith("multicast_addr", "239.010.7.8"), 0,
             NotDottedQuad("multicast_addr", "239.010.7.8", "239.8.7.8", kJoined)),
        File("GroupWithTextAfterABlank", WorkingWith("multicast_addr", "multicast_addr=239.255.9.9 b"),
             WorkingValuesWith("multicast_addr", "239.255.9.9 b"), 0,
             NotDottedQuad("multicast_addr", "239.255.9.9 b", "239.255.9.9", kJoined)),
        File("LocalInShortForm", WorkingWith("local_addr", "local_addr=127.1"), WorkingValuesWith("local_addr", "127.1"),
             0, NotDottedQuad("local_addr", "127.1", "127.0.0.1", kJoined)),
        CannotJoinFile("LocalEmpty", WorkingWith("local_addr", "local_addr="), WorkingValuesWith("local_addr", "")),
        CannotJoinFile("LocalAbsent", WorkingWith("local_addr", ""), WorkingValuesWith("local_addr", "")),
        CannotJoinFile("LocalNotOfThisHost", WorkingWith("local_addr", "local_addr=10.9.0.99"),
                       WorkingValuesWith("local_addr", "10.9.0.99")),
        File("LocalWithBlankBeforeCarriageReturn", WorkingWith("local_addr", "local_addr=127.0.0.1 \r"),
             WorkingValuesWith("local_addr", "127.0.0.1 "), 0,
             NotDottedQuad("local_addr", "127.0.0.1 ", "127.0.0.1", kJoined)),

        // The file's syntax.
        File("CarriageReturnLineEnds",
             "[config]\r\nlog_level=15\r\ncpucore=-1\r\nmulticast_addr=239.255.9.9\r\nmulticast_port=32101\r\n"
             "local_addr=127.0.0.1\r\n",
             kWorkingValues, 0, kJoined),
        File("CarriageReturnsAndComments",
             "# receiver\r\n[config]\r\nlog_level = 15 # all but X\r\ncpucore=-1\r\n"
             "multicast_addr = 239.255.9.9\r\nmulticast_port = 32101\r\nlocal_addr = 127.0.0.1 # lo\r\n",
             kWorkingValues, 0, kJoined),
        CannotJoinFile("SectionWithBlanks", "[ config ]\n" + kWorkingKeys, kDefaults),
        File("RepeatedKeyLastWins", kWorking + "multicast_port=1\nmulticast_port=32103\n",
             WorkingValuesWith("multicast_port", "32103"), 0, kJoined),
        // A re-entered section loses what it held before the other section.
        File("ReenteredSectionLosesKeys",
             "[config]\nmulticast_port=5000\n[other]\nfoo=1\n[config]\nlocal_addr=127.0.0.1\n",
             DefaultsWith("local_addr", "127.0.0.1"), 0, kJoined),
        // Brackets in a trailing comment make the line a header: the keys
        // before it stay, the keys after it land in section x.
        CannotJoinFile("BracketsInCommentStartASection",
                       "[config]\nmulticast_addr=239.255.9.9\nmulticast_port=32101 # see [x]\nlocal_addr=127.0.0.1\n",
                       DefaultsWith("multicast_addr", "239.255.9.9")),
        File("BinaryGarbageLines", std::string(garbage, sizeof(garbage) - 1) + kWorkingKeys + "\x80\x81\x82\n",
             kWorkingValues, 0, kJoined),
        // A line of a million characters, in a file within the size limit.
        CannotJoinFile("HugeLine", WorkingWith("multicast_addr", "multicast_addr=" + std::string(1000 * 1000, '9')),
                       WorkingValuesWith("multicast_addr", std::string(255, '9')), kInvalid),
    };
}

class ReceiverConfig : public ::testing::TestWithParam<CConfigCase>
{
};

TEST_P(ReceiverConfig, ValueIsUsedAsDefinedAndLoggedWithNoLineAdded)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    const CConfigCase& refCase = GetParam();
    const char* lpPath = nullptr;
    std::string longPath;
    switch (refCase.m_path)
    {
    case PATH_FILE:
        ASSERT_TRUE(KestTest::WriteFile("kest.ini", refCase.m_content));
        lpPath = "kest.ini";
        break;
    case PATH_FIFO:
        ASSERT_EQ(0, mkfifo("fifo.ini", 0644));
        lpPath = "fifo.ini";
        break;
    case PATH_GIVEN:
        lpPath = refCase.m_content.c_str();
        break;
    case PATH_LONG:
    case PATH_CUT:
        longPath = LongPath(refCase.m_pathLength);
        ASSERT_EQ(refCase.m_pathLength, longPath.size());
        ASSERT_TRUE(KestTest::WriteFile(longPath, refCase.m_content));
        if (refCase.m_path == PATH_CUT)
        {
            ASSERT_TRUE(KestTest::WriteFile(longPath.substr(0, 255), kWorking));
        }
        lpPath = longPath.c_str();
        break;
    case PATH_MISSING:
        lpPath = "no-such.ini";
        break;
    case PATH_DIRECTORY:
        ASSERT_EQ(0, mkdir("a-directory.ini", 0755));
        lpPath = "a-directory.ini";
        break;
    case PATH_NULL:
        break;
    }

    CNullSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    {
        // A start that blocks (on a FIFO) ends the process instead of the run.
        KestTest::CWatchdog watchdog(30);
        EXPECT_EQ(refApi.KestStart(spi, lpPath), refCase.m_result);
        // Whatever the start did, a poll answers at once.
        EXPECT_EQ(refApi.KestRecv(), 0);
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);

    // A refused argument (-1) is reported before anything else is done.
    std::vector<CLogPattern> expected;
    if (refCase.m_result != -1)
    {
        expected.push_back(kVersion);
    }
    expected = Join(Join(expected, ConfigLines(refCase.m_values)), refCase.m_tail);
    ASSERT_EQ(KestTest::LogFiles().size(), 1u);
    ExpectLog(KestTest::LogLines(), expected,
              refCase.m_values.empty() ? std::vector<std::size_t>() : std::vector<std::size_t>{1});
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiverConfig, ::testing::ValuesIn(ConfigCases()),
                         [](const ::testing::TestParamInfo<CConfigCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

// Each start reads the file anew and overwrites every field, so keys a later
// file lacks fall back to their defaults rather than keeping old values.
TEST(ReceiverConfigFile, SecondStartOverwritesEveryField)
{
    ASSERT_TRUE(KestTest::WriteFile("first.ini", "[config]\nlog_level=9\ncpucore=-1\nmulticast_addr=239.1.2.3\n"
                                                 "multicast_port=4000\nlocal_addr=127.0.0.1\n"));
    ASSERT_TRUE(KestTest::WriteFile("second.ini", "[other]\n"));
    CNullSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    EXPECT_EQ(refApi.KestStart(spi, "first.ini"), 0);
    EXPECT_EQ(refApi.KestStart(spi, "second.ini"), -2);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);

    // Mask 9 (errors and debug lines) lets only the configuration lines of
    // the first start through, and of the second the lines before its
    // default mask 15 takes effect; after that, the failed join.
    const std::vector<CLogPattern> expected =
        Join(Join(Join({kVersion}, ConfigLines({"9", "-1", "239.1.2.3", "4000", "127.0.0.1"})),
                  ConfigLines(kDefaults)),
             CannotJoin(kDefaults, kNoDevice));
    ExpectLog(KestTest::LogLines(), expected, {1, 6});
}

// The example file shipped with the sources is what hosts, the demo and the
// other tests start from: it must give the documented values, start, and
// avoid every trap of the syntax (brackets or "#" after a value turn a line
// into a header or cut it).
TEST(ExampleConfig, GivesTheDocumentedValues)
{
    Kest_J62::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(KEST_EXAMPLE_CONFIG));
    EXPECT_EQ(reader.ReadInt32("config", "log_level", 0), 15);
    EXPECT_EQ(reader.ReadInt32("config", "cpucore", 0), -1);
    EXPECT_EQ(reader.ReadString("config", "multicast_addr", ""), "239.6.7.8");
    EXPECT_EQ(reader.ReadUInt16("config", "multicast_port", 0), 1234);
    EXPECT_EQ(reader.ReadString("config", "local_addr", ""), "127.0.0.1");
}

TEST(ExampleConfig, StartsAndLogsItsValues)
{
    CNullSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    EXPECT_EQ(refApi.KestStart(spi, KEST_EXAMPLE_CONFIG), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    const CValues documented = DefaultsWith("local_addr", "127.0.0.1");
    ExpectLog(KestTest::LogLines(), Join(Join({kVersion}, ConfigLines(documented)), kJoined), {1});
}

// A key added to the library is shown in the example, set or commented out,
// so that a user who starts from it meets every key; and a line commented
// out there names a key the library still knows.
TEST(ExampleConfig, ShowsEveryKeyOfTheLibrary)
{
    std::set<std::string> shown;
    for (const std::string& line : KestTest::SplitLines(KestTest::ReadFile(KEST_EXAMPLE_CONFIG)))
    {
        const std::string text = line.rfind("#", 0) == 0 ? line.substr(1) : line;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0 || text.find_first_of(" \t") < equals)
        {
            continue;
        }
        const std::string key = text.substr(0, equals);
        EXPECT_NE(Kest_J62::FindConfigKey(key), nullptr) << line << ": no key of the library";
        shown.insert(key);
    }
    for (const Kest_J62::CConfigKey& refKey : Kest_J62::kConfigKeys)
    {
        EXPECT_EQ(shown.count(refKey.m_name), 1u) << refKey.m_name << " is not in " << KEST_EXAMPLE_CONFIG;
    }
}

TEST(ExampleConfig, UsesOnlySafeLines)
{
    const std::vector<std::string> lines = KestTest::SplitLines(KestTest::ReadFile(KEST_EXAMPLE_CONFIG));
    ASSERT_FALSE(lines.empty());
    const std::set<std::string> known(std::begin(kKeysInOrder), std::end(kKeysInOrder));
    std::multiset<std::string> assigned;
    int32_t headers = 0;
    for (const std::string& line : lines)
    {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        if (line.empty())
        {
            continue;
        }
        if (line[0] == '#')
        {
            EXPECT_EQ(line.find_first_of("[]"), std::string::npos) << "brackets in a comment make a header";
            continue;
        }
        if (line == "[config]")
        {
            EXPECT_TRUE(assigned.empty()) << "keys before the header are lost";
            ++headers;
            continue;
        }
        EXPECT_EQ(line.find_first_of("[]#\t "), std::string::npos) << "a key line holds key=value only";
        const std::size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos);
        const std::string key = line.substr(0, equals);
        EXPECT_TRUE(known.count(key)) << key;
        assigned.insert(key);
    }
    EXPECT_EQ(headers, 1);
    EXPECT_EQ(assigned.size(), known.size());
    for (const std::string& key : known)
    {
        EXPECT_EQ(assigned.count(key), 1u) << key;
    }
}

} // namespace
