// Every bad configuration gets a clear result: the value the file format
// defines is used, it shows in the five configuration lines, no line is
// added for it, and the start returns 0 or -2, never crashes. The whole log
// of each start is compared, line by line, with what these values produce.
// Each case is a process of its own (a fresh logger and mask).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "StressSupport.h"

namespace
{

enum EPathKind
{
    PATH_FILE,      // the content is written to bad.ini
    PATH_MISSING,   // names no file
    PATH_DIRECTORY, // names a directory
    PATH_NULL,      // no path at all
    PATH_FIFO,      // names a FIFO nobody writes to
    PATH_GIVEN,     // the content is the path
    PATH_LONG,      // the content is written at a path of m_pathLength characters
    PATH_CUT,       // as PATH_LONG, and the path's first 255 characters name a
                    // file that joins the group
};

struct CBadConfigCase
{
    const char* m_name;
    EPathKind m_path;
    std::string m_content;
    // log_level, cpucore, multicast_addr, multicast_port, local_addr as the
    // lines show them; empty when no configuration is read.
    std::vector<std::string> m_values;
    int32_t m_result;
    // The lines after the configuration ("L function: message"; "a|b" takes
    // either, for pinning, which depends on the processors allowed).
    std::vector<std::string> m_tail;
    std::size_t m_pathLength = 0;
};

const std::string kGood = "multicast_addr=239.255.9.9\nmulticast_port=32101\nlocal_addr=127.0.0.1\n";
const std::vector<std::string> kJoined = {"W _BindCpu: could not set CPU[-1] affinity", "I InitUDP: successful"};
// A join that fails: the report, the line that says why, then the callers.
// The reason is ENODEV for an interface address the host does not have and
// EINVAL for a group that is not a multicast address.
std::vector<std::string> NoDevice(const std::string& refGroup = "239.255.9.9", const std::string& refPort = "32101",
                                  const std::string& refLocal = "", const std::string& refReason = "No such device")
{
    return {"W _BindCpu: could not set CPU[-1] affinity", "E InitUDP: setsockopt IP_ADD_MEMBERSHIP error",
            "E InitUDP: setsockopt IP_ADD_MEMBERSHIP: " + refReason + " (group " + refGroup + " port " + refPort +
                " interface " + refLocal + ")",
            "E Init: InitUDP failed", "E KestStart: _Init error"};
}
const std::vector<std::string> kNoDevice = NoDevice();
const std::vector<std::string> kNoDeviceDefaults = NoDevice("239.6.7.8", "1234", "");
// A configuration that is not read.
std::vector<std::string> NotRead(const std::string& refPath)
{
    return {"E _ReadConfig: ReadConfig " + refPath + " failed", "E Init: _ReadConfig failed",
            "E KestStart: _Init error"};
}
const std::vector<std::string> kDefaults = {"15", "-1", "239.6.7.8", "1234", ""};

std::vector<std::string> Values(const std::string& refLogLevel, const std::string& refCpu = "-1",
                                const std::string& refGroup = "239.255.9.9", const std::string& refPort = "32101",
                                const std::string& refLocal = "127.0.0.1")
{
    return {refLogLevel, refCpu, refGroup, refPort, refLocal};
}

std::vector<std::string> Pinned(const std::string& refCpu, bool bCanSucceed)
{
    std::string line = "W _BindCpu: set CPU[" + refCpu + "] affinity failed.";
    if (bCanSucceed)
    {
        line = "D _BindCpu: set CPU[" + refCpu + "] affinity successful.|" + line;
    }
    return {line, "I InitUDP: successful"};
}

const std::string kLongGroup(300, '7');
const std::vector<std::string> kTooLong = {"E KestStart: lpConfig is longer than 255 characters"};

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
const char kGarbage[] = "\xff\xfe\x00\x01garbage\n[config]\n\x00\x00=\x00\n\x1b[31m\n";

const CBadConfigCase kCases[] = {
    // log_level: the leading decimal integer, 64-bit saturated, low 32 bits.
    {"LogLevelLetters", PATH_FILE, "[config]\nlog_level=abc\n" + kGood, Values("0"), 0, {}},
    {"LogLevelEmpty", PATH_FILE, "[config]\nlog_level=\n" + kGood, Values("0"), 0, {}},
    {"LogLevelTwoToThe32Plus15", PATH_FILE, "[config]\nlog_level=4294967311\n" + kGood, Values("15"), 0, kJoined},
    {"LogLevelMinusOne", PATH_FILE, "[config]\nlog_level=-1\n" + kGood, Values("-1"), 0, kJoined},
    {"LogLevelTwentyNines", PATH_FILE, "[config]\nlog_level=99999999999999999999\n" + kGood, Values("-1"), 0,
     kJoined},
    {"LogLevelMinusTwentyNines", PATH_FILE, "[config]\nlog_level=-99999999999999999999\n" + kGood, Values("0"), 0,
     {}},
    {"LogLevelSignAndTrailingJunk", PATH_FILE, "[config]\nlog_level= \t+7x\n" + kGood, Values("7"), 0, kJoined},
    {"LogLevelErrorsOnly", PATH_FILE, "[config]\nlog_level=1\n" + kGood, Values("1"), 0, {}},
    // cpucore: any number is passed on; only -1 means "do not pin".
    {"CpuEmptyPinsZero", PATH_FILE, "[config]\ncpucore=\n" + kGood, Values("15", "0"), 0, Pinned("0", true)},
    {"CpuLettersPinZero", PATH_FILE, "[config]\ncpucore=abc\n" + kGood, Values("15", "0"), 0, Pinned("0", true)},
    {"CpuBeyondTheSet", PATH_FILE, "[config]\ncpucore=5000\n" + kGood, Values("15", "5000"), 0,
     Pinned("5000", false)},
    {"CpuNegative", PATH_FILE, "[config]\ncpucore=-5\n" + kGood, Values("15", "-5"), 0, Pinned("-5", false)},
    // multicast_port: low 16 bits.
    {"Port65536IsZero", PATH_FILE, "[config]\n" + kGood + "multicast_port=65536\n",
     Values("15", "-1", "239.255.9.9", "0"), 0, kJoined},
    {"PortMinusOne", PATH_FILE, "[config]\n" + kGood + "multicast_port=-1\n",
     Values("15", "-1", "239.255.9.9", "65535"), 0, kJoined},
    {"PortTwentyNines", PATH_FILE, "[config]\n" + kGood + "multicast_port=99999999999999999999\n",
     Values("15", "-1", "239.255.9.9", "65535"), 0, kJoined},
    {"PortHexIsZero", PATH_FILE, "[config]\n" + kGood + "multicast_port=0x7d65\n",
     Values("15", "-1", "239.255.9.9", "0"), 0, kJoined},
    {"PortKeyOfAnotherCase", PATH_FILE,
     "[config]\nmulticast_addr=239.255.9.9\nMulticast_Port=32101\nlocal_addr=127.0.0.1\n",
     Values("15", "-1", "239.255.9.9", "1234"), 0, kJoined},
    {"PortWithComment", PATH_FILE, "[config]\n" + kGood + "multicast_port = 32102 # feed B\n",
     Values("15", "-1", "239.255.9.9", "32102"), 0, kJoined},
    // Addresses: texts are stored as read (at most 255 characters) and
    // converted the classic way when the socket is set up.
    {"GroupOf300Characters", PATH_FILE, "[config]\n" + kGood + "multicast_addr=" + kLongGroup + "\n",
     Values("15", "-1", kLongGroup.substr(0, 255)), -2, NoDevice(kLongGroup.substr(0, 255), "32101", "127.0.0.1", "Invalid argument")},
    {"GroupNotAnAddress", PATH_FILE, "[config]\n" + kGood + "multicast_addr=not.an.ip\n",
     Values("15", "-1", "not.an.ip"), -2, NoDevice("not.an.ip", "32101", "127.0.0.1", "Invalid argument")},
    {"GroupInShortForm", PATH_FILE, "[config]\n" + kGood + "multicast_addr=239.1\n", Values("15", "-1", "239.1"), 0,
     kJoined},
    {"LocalEmpty", PATH_FILE, "[config]\n" + kGood + "local_addr=\n",
     Values("15", "-1", "239.255.9.9", "32101", ""), -2, kNoDevice},
    {"LocalAbsent", PATH_FILE, "[config]\nmulticast_addr=239.255.9.9\nmulticast_port=32101\n",
     Values("15", "-1", "239.255.9.9", "32101", ""), -2, kNoDevice},
    {"LocalNotOfThisHost", PATH_FILE, "[config]\n" + kGood + "local_addr=10.9.0.99\n",
     Values("15", "-1", "239.255.9.9", "32101", "10.9.0.99"), -2, NoDevice("239.255.9.9", "32101", "10.9.0.99")},
    {"LocalWithBlankBeforeCarriageReturn", PATH_FILE, "[config]\n" + kGood + "local_addr=127.0.0.1 \r\n",
     Values("15", "-1", "239.255.9.9", "32101", "127.0.0.1 "), 0, kJoined},
    // The file's syntax.
    {"CarriageReturnLineEnds", PATH_FILE,
     "[config]\r\nlog_level=15\r\nmulticast_addr=239.255.9.9\r\nmulticast_port=32101\r\nlocal_addr=127.0.0.1\r\n",
     Values("15"), 0, kJoined},
    {"SectionWithBlanks", PATH_FILE, "[ config ]\n" + kGood, kDefaults, -2, kNoDeviceDefaults},
    {"RepeatedKeyLastWins", PATH_FILE, "[config]\n" + kGood + "multicast_port=1\nmulticast_port=32103\n",
     Values("15", "-1", "239.255.9.9", "32103"), 0, kJoined},
    {"BracketInCommentStartsASection", PATH_FILE,
     "[config]\nmulticast_addr=239.255.9.9\nmulticast_port=32101 # see [x]\nlocal_addr=127.0.0.1\n",
     Values("15", "-1", "239.255.9.9", "1234", ""), -2, NoDevice("239.255.9.9", "1234", "")},
    {"BinaryGarbageLines", PATH_FILE,
     std::string(kGarbage, sizeof(kGarbage) - 1) + kGood + "\x80\x81\x82\n",
     Values("15"), 0, kJoined},
    {"HugeLine", PATH_FILE, "[config]\n" + kGood + "multicast_addr=" + std::string(1000 * 1000, '9') + "\n",
     Values("15", "-1", std::string(255, '9')), -2, NoDevice(std::string(255, '9'), "32101", "127.0.0.1", "Invalid argument")},
    {"EmptyFile", PATH_FILE, "", kDefaults, -2, kNoDeviceDefaults},
    // Only a regular file is read: a directory is refused.
    {"PathIsADirectory", PATH_DIRECTORY, "", {}, -2, NotRead("a-directory.ini")},
    {"PathNamesNoFile", PATH_MISSING, "", {}, -2, NotRead("no-such.ini")},
    // The path: up to 255 characters, naming a regular file of at most 1 MiB
    // that can be read; anything else is refused before it can block the
    // start, grow without end or start the wrong feed.
    {"PathOf255Characters", PATH_LONG, "[config]\n" + kGood, Values("15"), 0, kJoined, 255},
    {"PathOf256CharactersIsRefused", PATH_LONG, "[config]\n" + kGood, {}, -1, kTooLong, 256},
    {"PathWhoseFirst255CharactersNameAnotherConfig", PATH_CUT, "[config]\nmulticast_port=1\n", {}, -1, kTooLong,
     259},
    {"PathIsAFifo", PATH_FIFO, "", {}, -2, NotRead("fifo.ini")},
    {"PathIsAnEndlessDevice", PATH_GIVEN, "/dev/zero", {}, -2, NotRead("/dev/zero")},
    {"PathReadFails", PATH_GIVEN, "/proc/self/mem", {}, -2, NotRead("/proc/self/mem")},
    {"FileOfExactly1MiB", PATH_FILE, Padded("[config]\n" + kGood, 1 << 20), Values("15"), 0, kJoined},
    {"FileOneByteOver1MiB", PATH_FILE, Padded("[config]\n" + kGood, (1 << 20) + 1), {}, -2, NotRead("bad.ini")},
    {"FileOf2MiB", PATH_FILE, Padded("[config]\n" + kGood, 2 << 20), {}, -2, NotRead("bad.ini")},
    {"NoPath", PATH_NULL, "", {}, -1, {"E KestStart: lpConfig is nullptr"}},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CBadConfigCase& refCase, std::ostream* lpStream)
{
    *lpStream << refCase.m_name;
}

struct CNullSpi : public CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

bool Matches(const std::string& refLine, const std::string& refExpected)
{
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t bar = refExpected.find('|', start);
        if (refExpected.compare(start, bar == std::string::npos ? std::string::npos : bar - start, refLine) == 0)
        {
            return true;
        }
        if (bar == std::string::npos)
        {
            return false;
        }
        start = bar + 1;
    }
}

class BadConfig : public ::testing::TestWithParam<CBadConfigCase>
{
};

TEST_P(BadConfig, ValueIsUsedAsDefinedAndLoggedWithNoLineAdded)
{
    ASSERT_TRUE(KestInPrivateNamespace()) << "must run under tests/netns-run";
    const CBadConfigCase& refCase = GetParam();
    const char* lpPath = nullptr;
    std::string longPath;
    switch (refCase.m_path)
    {
    case PATH_FILE:
        ASSERT_TRUE(KestStress::WriteText("bad.ini", refCase.m_content));
        lpPath = "bad.ini";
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
        ASSERT_TRUE(KestStress::WriteText(longPath, refCase.m_content));
        if (refCase.m_path == PATH_CUT)
        {
            ASSERT_TRUE(KestStress::WriteText(longPath.substr(0, 255), "[config]\n" + kGood));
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
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    // A start that blocks (on a FIFO) ends the process instead of the run.
    alarm(30);
    EXPECT_EQ(refCase.m_result, api.KestStart(spi, lpPath));
    // Whatever the start did, a poll answers at once.
    EXPECT_EQ(0, api.KestRecv());
    alarm(0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    // A refused argument (-1) stops the start before the version line.
    std::vector<std::string> expected;
    const bool bStarted = refCase.m_result != -1;
    if (bStarted)
    {
        expected.push_back("I Init: KEST_J62_VERSION[");
    }
    if (!refCase.m_values.empty())
    {
        const char* keys[] = {"log_level", "cpucore", "multicast_addr", "multicast_port", "local_addr"};
        for (int32_t i = 0; i < 5; ++i)
        {
            expected.push_back(std::string("D _ReadConfig: ") + keys[i] + "[" + refCase.m_values[i] + "]");
        }
    }
    expected.insert(expected.end(), refCase.m_tail.begin(), refCase.m_tail.end());

    const std::string file = KestStress::FindLogFile();
    ASSERT_FALSE(file.empty()) << "no log file";
    const std::vector<std::string> lines = KestStress::LogMessages(KestStress::ReadText(file));
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> seen = lines;
    if (bStarted && seen[0].compare(0, expected[0].size(), expected[0]) == 0)
    {
        seen[0] = expected[0]; // the build's date and time
    }
    ASSERT_EQ(expected.size(), seen.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_TRUE(Matches(seen[i], expected[i])) << "line " << i << ": " << seen[i] << "\nexpected " << expected[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadConfig, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CBadConfigCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

} // namespace
