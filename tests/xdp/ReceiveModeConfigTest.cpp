// The keys of the receive mode (receive_mode, xdp_queue, xdp_copy) through
// the shared object: which values start, which fail the start with a line
// naming the key, the value and the accepted ones, and which debug lines
// appear. Socket mode only, so no privilege is needed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"

using KestTest::CLogPattern;
using KestTest::ReceiverLine;

namespace
{

using KestTest::CNullSpi;

// The names the test looks for when it checks that an absent key is not logged; a key missing from
// this array escapes that check.
const char* const kModeKeys[] = {"receive_mode", "xdp_queue", "xdp_copy"};
const char kNotAQueue[] = " is not accepted: a receive queue number, 0 or more";

// A line of the keys' reader.
CLogPattern Read(char cLevel, const std::string& refTextRegex)
{
    // The function name is the one the test filters the captured lines by, so the two strings have
    // to change together.
    return ReceiverLine(cLevel, "_ReadReceiveMode", refTextRegex);
}

struct CKeyCase
{
    // Becomes the suffix of the generated test name, so it has to be unique in the table and hold
    // only letters, digits or underscores.
    const char* name;
    // A pair with an empty value is not the same as no pair: the first expects its debug line, the
    // second expects silence.
    std::vector<std::pair<std::string, std::string>> keys;
    int32_t result;
    // Every line the keys' reader writes, in order.
    std::vector<CLogPattern> lines;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const CKeyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

// Text patterns are regular expressions, hence the escaped brackets. An accepted value expects its
// debug line alone, a refused one the debug line and then the error, which has to stay last
// because the test takes it with back(). 2147483648 is one more than the largest int32_t,
// 2147483647.
const CKeyCase kKeyCases[] = {
    {"AbsentIsSocketAndNotLogged", {}, 0, {}},
    {"EmptyIsSocket", {{"receive_mode", ""}}, 0, {Read('D', "receive_mode\\[\\]")}},
    {"Socket", {{"receive_mode", "socket"}}, 0, {Read('D', "receive_mode\\[socket\\]")}},
    {"UnknownMode",
     {{"receive_mode", "kernel"}},
     -2,
     {Read('D', "receive_mode\\[kernel\\]"), Read('E', "receive_mode\\[kernel\\] is not accepted: socket, xdp or ring")}},
    {"ModeIsCaseSensitive",
     {{"receive_mode", "XDP"}},
     -2,
     {Read('D', "receive_mode\\[XDP\\]"), Read('E', "receive_mode\\[XDP\\] is not accepted: socket, xdp or ring")}},
    {"QueueLoggedWhenPresent", {{"xdp_queue", "3"}}, 0, {Read('D', "xdp_queue\\[3\\]")}},
    {"NegativeQueue",
     {{"xdp_queue", "-1"}},
     -2,
     {Read('D', "xdp_queue\\[-1\\]"), Read('E', std::string("xdp_queue\\[-1\\]") + kNotAQueue)}},
    {"QueueNotANumber",
     {{"xdp_queue", "q1"}},
     -2,
     {Read('D', "xdp_queue\\[q1\\]"), Read('E', std::string("xdp_queue\\[q1\\]") + kNotAQueue)}},
    {"QueueEmpty",
     {{"xdp_queue", ""}},
     -2,
     {Read('D', "xdp_queue\\[\\]"), Read('E', std::string("xdp_queue\\[\\]") + kNotAQueue)}},
    {"QueueOverInt32",
     {{"xdp_queue", "2147483648"}},
     -2,
     {Read('D', "xdp_queue\\[2147483648\\]"), Read('E', std::string("xdp_queue\\[2147483648\\]") + kNotAQueue)}},
    {"CopyOne", {{"xdp_copy", "1"}}, 0, {Read('D', "xdp_copy\\[1\\]")}},
    {"CopyTwo",
     {{"xdp_copy", "2"}},
     -2,
     {Read('D', "xdp_copy\\[2\\]"), Read('E', "xdp_copy\\[2\\] is not accepted: 0 or 1")}},
    {"CopyWord",
     {{"xdp_copy", "yes"}},
     -2,
     {Read('D', "xdp_copy\\[yes\\]"), Read('E', "xdp_copy\\[yes\\] is not accepted: 0 or 1")}},
};

class CReceiveModeKeyTest : public ::testing::TestWithParam<CKeyCase>
{
};

TEST_P(CReceiveModeKeyTest, StartsOrFailsWithTheKeyTheValueAndTheAcceptedOnes)
{
    const CKeyCase& refCase = GetParam();
    KestTest::CReceiverConfig config("239.20.7.1", 32300);
    config.m_cpuCore = "-1";
    config.m_extraKeys = refCase.keys;
    ASSERT_FALSE(config.Write("md.ini").empty());

    // The capture spans creation to destruction of the API object, so the searches below see the
    // output of the whole run.
    KestTest::CStdoutCapture capture;
    CNullSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t result = refApi.KestStart(spi, "md.ini");
    // Polled whatever the start returned; the value is checked only for a start that failed.
    const int32_t polled = refApi.KestRecv();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    const std::string out = capture.Stop();
    const std::vector<std::string> lines = KestTest::SplitLines(out);

    EXPECT_EQ(result, refCase.result) << out;
    std::vector<std::string> read;
    for (const std::string& line : lines)
    {
        const KestTest::CLogLine parsed = KestTest::ParseLogLine(line);
        if (parsed.m_ok && parsed.m_function == "_ReadReceiveMode")
        {
            read.push_back(line);
        }
    }
    // Stops the test on a mismatch, since the loop below indexes the expected lines by the number
    // of lines read.
    ASSERT_EQ(read.size(), refCase.lines.size()) << out;
    for (std::size_t i = 0; i < read.size(); ++i)
    {
        EXPECT_TRUE(refCase.lines[i].Matches(read[i])) << read[i] << "\nexpected " << refCase.lines[i].Describe();
    }
    // A key that is not in the file is logged nowhere.
    for (const char* lpKey : kModeKeys)
    {
        bool inFile = false;
        for (const auto& key : refCase.keys)
        {
            // For QueueLoggedWhenPresent this is true for xdp_queue alone, so the output must hold
            // neither receive_mode[ nor xdp_copy[.
            inFile = inFile || key.first == lpKey;
        }
        if (!inFile)
        {
            EXPECT_EQ(out.find(std::string(lpKey) + "["), std::string::npos) << out;
        }
    }
    if (refCase.result == 0)
    {
        EXPECT_EQ(KestTest::CountMatching(lines, KestTest::ServiceLine('I', "InitUDP", "successful")), 1u) << out;
    }
    else
    {
        // The start ends before any socket: no join, nothing to poll.
        ASSERT_FALSE(read.empty());
        // The error of the keys' reader has to be followed directly by the two lines that report
        // the failure further up. back() is valid here: read is not empty and has the size of
        // refCase.lines.
        const std::vector<CLogPattern> failed = {refCase.lines.back(), ReceiverLine('E', "Init", "_ReadConfig failed"),
                                                 ReceiverLine('E', "KestStart", "_Init error")};
        EXPECT_TRUE(KestTest::ConsecutiveLines(lines, failed)) << out;
        EXPECT_EQ(out.find("InitUDP"), std::string::npos) << out;
        EXPECT_EQ(polled, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Config, CReceiveModeKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<CKeyCase>& refInfo) { return refInfo.param.name; });

} // namespace
