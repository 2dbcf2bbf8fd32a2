// The receiver's configuration, driven through KestStart with a real file in
// the working directory and checked through the debug lines _ReadConfig
// writes to the log file: each key's value, its default and its conversion.
//
// A case that joins 239.6.7.8 on 127.0.0.1 needs the private namespace the
// test runner provides (loopback multicast-capable); nothing is sent.
#include <glob.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "public/config/IniReader.h"
#include "public/log/CommonLog.h"

namespace
{

struct CNullSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

// The five values in the order _ReadConfig logs them.
struct CConfigValues
{
    std::string strLogLevel;
    std::string strCpuCore;
    std::string strMulticastAddr;
    std::string strMulticastPort;
    std::string strLocalAddr;
};

const char* const kKeysInOrder[] = {"log_level", "cpucore", "multicast_addr", "multicast_port", "local_addr"};

struct CLoggedValue
{
    std::string strFile;
    int32_t nLine;
    std::string strKey;
    std::string strValue;
};

std::string ReadWholeFile(const std::string& strPath)
{
    std::ifstream file(strPath, std::ios::in | std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& strPath, const std::string& strContent)
{
    std::ofstream file(strPath, std::ios::out | std::ios::binary | std::ios::trunc);
    file << strContent;
    ASSERT_TRUE(file.good()) << strPath;
}

// The logger opens one file per process, named after its first line.
std::string LogFilePath()
{
    glob_t matches;
    std::string strPath;
    if (glob("kest_j62_*.log", 0, nullptr, &matches) == 0 && matches.gl_pathc > 0)
    {
        strPath = matches.gl_pathv[matches.gl_pathc - 1];
    }
    globfree(&matches);
    return strPath;
}

std::vector<std::string> SplitLines(const std::string& strText)
{
    std::vector<std::string> vecLines;
    std::istringstream stream(strText);
    for (std::string strLine; std::getline(stream, strLine);)
    {
        vecLines.push_back(strLine);
    }
    return vecLines;
}

// Lines of the form "[FILE:LINE] [_ReadConfig] key[value]" followed by the
// colour reset.
std::vector<CLoggedValue> LoggedValues(const std::string& strLog)
{
    static const std::string kFunction = "] [_ReadConfig] ";
    static const std::string kEnd = "]\x1b[0m";
    std::vector<CLoggedValue> vecValues;
    for (const std::string& strLine : SplitLines(strLog))
    {
        const std::size_t nFunction = strLine.find(kFunction);
        const std::size_t nEnd = strLine.rfind(kEnd);
        if (nFunction == std::string::npos || nEnd == std::string::npos || nEnd < nFunction)
        {
            continue;
        }
        const std::size_t nOpen = strLine.rfind('[', nFunction);
        const std::size_t nColon = strLine.find(':', nOpen);
        const std::size_t nKeyStart = nFunction + kFunction.size();
        const std::size_t nValueOpen = strLine.find('[', nKeyStart);
        if (nOpen == std::string::npos || nColon > nFunction || nValueOpen == std::string::npos || nValueOpen > nEnd)
        {
            continue;
        }
        CLoggedValue value;
        value.strFile = strLine.substr(nOpen + 1, nColon - nOpen - 1);
        value.nLine = std::atoi(strLine.substr(nColon + 1, nFunction - nColon - 1).c_str());
        value.strKey = strLine.substr(nKeyStart, nValueOpen - nKeyStart);
        value.strValue = strLine.substr(nValueOpen + 1, nEnd - nValueOpen - 1);
        vecValues.push_back(value);
    }
    return vecValues;
}

class ReceiverConfigBase : public testing::Test
{
protected:
    void SetUp() override
    {
        // Only matters when several cases share one process: each case
        // starts from the logger's initial mask and the process's own
        // processors, and reads only the log it produced.
        Kest_J62::CCommonLog::GetInstance().SetLogLevel(static_cast<Kest_J62::ELOGLEVEL>(15));
        m_bAffinitySaved = sched_getaffinity(0, sizeof(m_affinity), &m_affinity) == 0;
        const std::string strPath = LogFilePath();
        m_nLogOffset = strPath.empty() ? 0 : ReadWholeFile(strPath).size();
    }

    void TearDown() override
    {
        if (m_bAffinitySaved)
        {
            (void)sched_setaffinity(0, sizeof(m_affinity), &m_affinity);
        }
    }

    int32_t Start(const char* lpConfig)
    {
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        const int32_t nResult = refApi.KestStart(m_spi, lpConfig);
        CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
        return nResult;
    }

    std::string NewLog() const
    {
        const std::string strPath = LogFilePath();
        EXPECT_FALSE(strPath.empty()) << "no kest_j62_*.log in the working directory";
        const std::string strLog = strPath.empty() ? std::string() : ReadWholeFile(strPath);
        return strLog.size() > m_nLogOffset ? strLog.substr(m_nLogOffset) : std::string();
    }

    // The five lines, in order, from consecutive source lines of one file.
    static void ExpectLogged(const std::vector<CLoggedValue>& vecLogged, const CConfigValues& refExpected)
    {
        const std::string* const kExpected[] = {&refExpected.strLogLevel, &refExpected.strCpuCore,
                                                &refExpected.strMulticastAddr, &refExpected.strMulticastPort,
                                                &refExpected.strLocalAddr};
        ASSERT_EQ(vecLogged.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i)
        {
            SCOPED_TRACE(kKeysInOrder[i]);
            EXPECT_EQ(vecLogged[i].strFile, "NetGfexMdReceiver.cpp");
            EXPECT_EQ(vecLogged[i].strKey, kKeysInOrder[i]);
            EXPECT_EQ(vecLogged[i].strValue, *kExpected[i]);
            if (i > 0)
            {
                EXPECT_GT(vecLogged[i].nLine, vecLogged[i - 1].nLine);
            }
        }
    }

    CNullSpi m_spi;
    cpu_set_t m_affinity;
    bool m_bAffinitySaved = false;
    std::size_t m_nLogOffset = 0;
};

// Every key set, for a file that starts and joins.
const char kWorking[] = "[config]\n"
                        "log_level=15\n"
                        "cpucore=-1\n"
                        "multicast_addr=239.6.7.8\n"
                        "multicast_port=1234\n"
                        "local_addr=127.0.0.1\n";

// kWorking with one key's line replaced.
std::string WorkingWith(const std::string& strKey, const std::string& strLine)
{
    std::string strOut;
    for (const std::string& strOld : SplitLines(kWorking))
    {
        strOut += (strOld.compare(0, strKey.size() + 1, strKey + "=") == 0 ? strLine : strOld) + "\n";
    }
    return strOut;
}

struct CConfigCase
{
    const char* lpName;
    std::string strContent;
    CConfigValues expected;
    int32_t nStartResult; // 0 joins; -2 fails in the socket set-up
};

std::ostream& operator<<(std::ostream& refOut, const CConfigCase& refCase) { return refOut << refCase.lpName; }

const CConfigValues kDefaults = {"15", "-1", "239.6.7.8", "1234", ""};
const CConfigValues kWorkingValues = {"15", "-1", "239.6.7.8", "1234", "127.0.0.1"};

CConfigValues WorkingValuesWith(std::string CConfigValues::*lpField, const std::string& strValue)
{
    CConfigValues values = kWorkingValues;
    values.*lpField = strValue;
    return values;
}

std::vector<CConfigCase> ConfigCases()
{
    using V = CConfigValues;
    const std::string strLongAddr(300, '7');
    return {
        {"AllKeys", kWorking, kWorkingValues, 0},
        {"EmptyFile", "", kDefaults, -2},
        {"NoConfigSection", "[other]\nlog_level=1\ncpucore=3\nmulticast_port=99\nlocal_addr=127.0.0.1\n", kDefaults, -2},
        {"OnlyLocalAddr", "[config]\nlocal_addr=127.0.0.1\n", kWorkingValues, 0},
        {"CrLfAndComments",
         "# receiver\r\n[config]\r\nlog_level = 15 # all but X\r\ncpucore=-1\r\n"
         "multicast_addr = 239.6.7.8\r\nmulticast_port = 1234\r\nlocal_addr = 127.0.0.1 # lo\r\n",
         kWorkingValues, 0},
        {"Port65536", WorkingWith("multicast_port", "multicast_port=65536"),
         WorkingValuesWith(&V::strMulticastPort, "0"), 0},
        {"PortMinusOne", WorkingWith("multicast_port", "multicast_port=-1"),
         WorkingValuesWith(&V::strMulticastPort, "65535"), 0},
        {"PortTwentyNines", WorkingWith("multicast_port", "multicast_port=99999999999999999999"),
         WorkingValuesWith(&V::strMulticastPort, "65535"), 0},
        {"PortEmpty", WorkingWith("multicast_port", "multicast_port="), WorkingValuesWith(&V::strMulticastPort, "0"),
         0},
        {"PortKeyCaseMatters", WorkingWith("multicast_port", "Multicast_Port=5000"), kWorkingValues, 0},
        {"LogLevelTwoPow32Plus15", WorkingWith("log_level", "log_level=4294967311"),
         WorkingValuesWith(&V::strLogLevel, "15"), 0},
        {"LogLevelLetters", WorkingWith("log_level", "log_level=abc"), WorkingValuesWith(&V::strLogLevel, "0"), 0},
        {"LogLevelEmpty", WorkingWith("log_level", "log_level="), WorkingValuesWith(&V::strLogLevel, "0"), 0},
        // The mask is applied after the values are logged.
        {"LogLevelErrorsOnly", WorkingWith("log_level", "log_level=1"), WorkingValuesWith(&V::strLogLevel, "1"), 0},
        {"CpuCoreEmptyPinsZero", WorkingWith("cpucore", "cpucore="), WorkingValuesWith(&V::strCpuCore, "0"), 0},
        {"CpuCoreBeyondSet", WorkingWith("cpucore", "cpucore=5000"), WorkingValuesWith(&V::strCpuCore, "5000"), 0},
        {"CpuCoreAbsent", "[config]\nlog_level=15\nlocal_addr=127.0.0.1\n", kWorkingValues, 0},
        {"MulticastAddrEmpty", WorkingWith("multicast_addr", "multicast_addr="),
         WorkingValuesWith(&V::strMulticastAddr, ""), -2},
        {"MulticastAddrCutTo255", WorkingWith("multicast_addr", "multicast_addr=" + strLongAddr),
         WorkingValuesWith(&V::strMulticastAddr, strLongAddr.substr(0, 255)), -2},
        {"LocalAddrEmpty", WorkingWith("local_addr", "local_addr="), WorkingValuesWith(&V::strLocalAddr, ""), -2},
        {"LastOccurrenceWins", std::string(kWorking) + "multicast_port=4321\n",
         WorkingValuesWith(&V::strMulticastPort, "4321"), 0},
        // A re-entered section loses what it held before the other section.
        {"ReenteredSectionLosesKeys",
         "[config]\nmulticast_port=5000\n[other]\nfoo=1\n[config]\nlocal_addr=127.0.0.1\n", kWorkingValues, 0},
        // Brackets in a trailing comment make the line a header: both keys
        // land in section x.
        {"BracketsInCommentMoveKeys", "[config]\nmulticast_port=5000 # see [x]\nlocal_addr=127.0.0.1\n", kDefaults,
         -2},
    };
}

class ReceiverConfig : public ReceiverConfigBase, public testing::WithParamInterface<CConfigCase>
{
};

TEST_P(ReceiverConfig, LoggedValues)
{
    const CConfigCase& refCase = GetParam();
    WriteFile("kest.ini", refCase.strContent);
    EXPECT_EQ(Start("kest.ini"), refCase.nStartResult);
    const std::string strLog = NewLog();
    ExpectLogged(LoggedValues(strLog), refCase.expected);
    EXPECT_EQ(strLog.find("_ReadConfig failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiverConfig, testing::ValuesIn(ConfigCases()),
                         [](const testing::TestParamInfo<CConfigCase>& refInfo) { return refInfo.param.lpName; });

class ReceiverConfigFile : public ReceiverConfigBase
{
};

TEST_F(ReceiverConfigFile, MissingFileFailsTheStart)
{
    EXPECT_EQ(Start("missing.ini"), -2);
    const std::string strLog = NewLog();
    EXPECT_TRUE(LoggedValues(strLog).empty());
    const std::size_t nRead = strLog.find("[_ReadConfig] ReadConfig missing.ini failed");
    const std::size_t nReadConfig = strLog.find("] _ReadConfig failed");
    const std::size_t nInit = strLog.find("[KestStart] _Init error");
    ASSERT_NE(nRead, std::string::npos) << strLog;
    ASSERT_NE(nReadConfig, std::string::npos) << strLog;
    ASSERT_NE(nInit, std::string::npos) << strLog;
    EXPECT_LT(nRead, nReadConfig);
    EXPECT_LT(nReadConfig, nInit);
}

// Each start reads the file anew and overwrites every field, so keys a later
// file lacks fall back to their defaults rather than keeping old values.
TEST_F(ReceiverConfigFile, SecondStartOverwritesEveryField)
{
    WriteFile("first.ini", "[config]\nlog_level=9\ncpucore=-1\nmulticast_addr=239.1.2.3\n"
                           "multicast_port=4000\nlocal_addr=127.0.0.1\n");
    WriteFile("second.ini", "[other]\n");
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    EXPECT_EQ(refApi.KestStart(m_spi, "first.ini"), 0);
    EXPECT_EQ(refApi.KestStart(m_spi, "second.ini"), -2);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);

    const std::vector<CLoggedValue> vecLogged = LoggedValues(NewLog());
    ASSERT_EQ(vecLogged.size(), 10u);
    ExpectLogged(std::vector<CLoggedValue>(vecLogged.begin(), vecLogged.begin() + 5),
                 {"9", "-1", "239.1.2.3", "4000", "127.0.0.1"});
    ExpectLogged(std::vector<CLoggedValue>(vecLogged.begin() + 5, vecLogged.end()), kDefaults);
}

// The example file shipped with the sources is what hosts, the demo and the
// other tests start from: it must give the documented values, start, and
// avoid every trap of the syntax (brackets or "#" after a value turn a line
// into a header or cut it).
class ExampleConfig : public ReceiverConfigBase
{
};

TEST_F(ExampleConfig, GivesTheDocumentedValues)
{
    Kest_J62::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(KEST_EXAMPLE_CONFIG));
    EXPECT_EQ(reader.ReadInt32("config", "log_level", 0), 15);
    EXPECT_EQ(reader.ReadInt32("config", "cpucore", 0), -1);
    EXPECT_EQ(reader.ReadString("config", "multicast_addr", ""), "239.6.7.8");
    EXPECT_EQ(reader.ReadUInt16("config", "multicast_port", 0), 1234);
    EXPECT_EQ(reader.ReadString("config", "local_addr", ""), "127.0.0.1");
}

TEST_F(ExampleConfig, StartsAndLogsItsValues)
{
    EXPECT_EQ(Start(KEST_EXAMPLE_CONFIG), 0);
    ExpectLogged(LoggedValues(NewLog()), kWorkingValues);
}

TEST_F(ExampleConfig, UsesOnlySafeLines)
{
    const std::vector<std::string> vecLines = SplitLines(ReadWholeFile(KEST_EXAMPLE_CONFIG));
    ASSERT_FALSE(vecLines.empty());
    const std::set<std::string> setKnown(std::begin(kKeysInOrder), std::end(kKeysInOrder));
    std::multiset<std::string> setAssigned;
    int32_t nHeaders = 0;
    for (const std::string& strLine : vecLines)
    {
        SCOPED_TRACE(strLine);
        EXPECT_EQ(strLine.find('\r'), std::string::npos);
        if (strLine.empty())
        {
            continue;
        }
        if (strLine[0] == '#')
        {
            EXPECT_EQ(strLine.find_first_of("[]"), std::string::npos) << "brackets in a comment make a header";
            continue;
        }
        if (strLine == "[config]")
        {
            EXPECT_TRUE(setAssigned.empty()) << "keys before the header are lost";
            ++nHeaders;
            continue;
        }
        EXPECT_EQ(strLine.find_first_of("[]#\t "), std::string::npos) << "a key line holds key=value only";
        const std::size_t nEquals = strLine.find('=');
        ASSERT_NE(nEquals, std::string::npos);
        const std::string strKey = strLine.substr(0, nEquals);
        EXPECT_TRUE(setKnown.count(strKey)) << strKey;
        setAssigned.insert(strKey);
    }
    EXPECT_EQ(nHeaders, 1);
    EXPECT_EQ(setAssigned.size(), setKnown.size());
    for (const std::string& strKey : setKnown)
    {
        EXPECT_EQ(setAssigned.count(strKey), 1u) << strKey;
    }
}

} // namespace
