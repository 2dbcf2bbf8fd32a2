// The keys of the receive mode (receive_mode, xdp_queue, xdp_copy) through
// the shared object: which values start, which fail the start with a line
// naming the key, the value and the accepted ones, and which debug lines
// appear. Socket mode only, so no privilege is needed.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

namespace
{

class CNullSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

struct CKeyCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    int32_t result;
    const char* line;   // a line the start writes (regular expression)
    const char* absent; // a line it must not write, or null
};

void PrintTo(const CKeyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CKeyCase kKeyCases[] = {
    {"AbsentIsSocketAndNotLogged", {}, 0, "\\[InitUDP\\] \\[\\d+\\] successful", "receive_mode\\["},
    {"EmptyIsSocket", {{"receive_mode", ""}}, 0, "\\[_ReadReceiveMode\\] receive_mode\\[\\]", nullptr},
    {"Socket", {{"receive_mode", "socket"}}, 0, "\\[_ReadReceiveMode\\] receive_mode\\[socket\\]", nullptr},
    {"UnknownMode", {{"receive_mode", "kernel"}}, -2,
     "receive_mode\\[kernel\\] is not accepted: socket or xdp", nullptr},
    {"ModeIsCaseSensitive", {{"receive_mode", "XDP"}}, -2, "receive_mode\\[XDP\\] is not accepted: socket or xdp",
     nullptr},
    {"QueueLoggedWhenPresent", {{"xdp_queue", "3"}}, 0, "\\[_ReadReceiveMode\\] xdp_queue\\[3\\]", "xdp_copy\\["},
    {"NegativeQueue", {{"xdp_queue", "-1"}}, -2,
     "xdp_queue\\[-1\\] is not accepted: a receive queue number, 0 or more", nullptr},
    {"QueueNotANumber", {{"xdp_queue", "q1"}}, -2, "xdp_queue\\[q1\\] is not accepted", nullptr},
    {"QueueEmpty", {{"xdp_queue", ""}}, -2, "xdp_queue\\[\\] is not accepted", nullptr},
    {"QueueOverInt32", {{"xdp_queue", "2147483648"}}, -2, "xdp_queue\\[2147483648\\] is not accepted", nullptr},
    {"CopyOne", {{"xdp_copy", "1"}}, 0, "\\[_ReadReceiveMode\\] xdp_copy\\[1\\]", "xdp_queue\\["},
    {"CopyTwo", {{"xdp_copy", "2"}}, -2, "xdp_copy\\[2\\] is not accepted: 0 or 1", nullptr},
    {"CopyWord", {{"xdp_copy", "yes"}}, -2, "xdp_copy\\[yes\\] is not accepted: 0 or 1", nullptr},
};

class CReceiveModeKeyTest : public ::testing::TestWithParam<CKeyCase>
{
};

TEST_P(CReceiveModeKeyTest, StartsOrFailsWithTheKeyTheValueAndTheAcceptedOnes)
{
    const CKeyCase& refCase = GetParam();
    std::vector<std::pair<std::string, std::string>> pairs = {{"multicast_addr", "239.20.7.1"},
                                                              {"multicast_port", "32300"},
                                                              {"local_addr", "127.0.0.1"},
                                                              {"cpucore", "-1"}};
    pairs.insert(pairs.end(), refCase.keys.begin(), refCase.keys.end());
    ASSERT_TRUE(KestTest::WriteIni("md.ini", "config", pairs));

    KestTest::CCaptureStdout capture;
    CNullSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t result = refApi.KestStart(spi, "md.ini");
    const int32_t polled = refApi.KestRecv();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    const std::string out = capture.Stop();

    EXPECT_EQ(result, refCase.result) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(refCase.line))) << out;
    if (refCase.absent != nullptr)
    {
        EXPECT_FALSE(std::regex_search(out, std::regex(refCase.absent))) << out;
    }
    if (refCase.result != 0)
    {
        // The start ends before any socket: no join, nothing to poll.
        EXPECT_TRUE(std::regex_search(out, std::regex("_ReadConfig failed"))) << out;
        EXPECT_FALSE(std::regex_search(out, std::regex("InitUDP"))) << out;
        EXPECT_EQ(polled, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Config, CReceiveModeKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<CKeyCase>& refInfo) { return refInfo.param.name; });

} // namespace
