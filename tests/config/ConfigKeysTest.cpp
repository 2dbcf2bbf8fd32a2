// The table of the receiver's keys (ConfigKeys.h): what each value gives by
// the table, and that the receiver, started on a file with that value, does
// the same: a refused value fails the start naming the accepted ones, a
// number out of range is a warning and the default, any other value starts.
// The dump host's hints read the same table (tests/tools).
//
// Every key of the table has rows here, and a test fails for one without:
// a new key is a row in the table and rows in kCases.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"
#include "exchange/gfex/network/include/ConfigKeys.h"

using namespace Kest_J62;

namespace
{

// The base configuration each case starts from; the key and value of the row are then added to it.
const char kGroup[] = "239.20.7.1";
const uint16_t kPort = 32701;

// One row: a key, a value and the verdict expected both from CheckConfigValue and from the log of
// a started receiver.
struct CConfigKeyCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold only letters and
    // digits.
    const char* m_name;
    const char* m_key;
    // Not owned: it points at a literal or into kLongRingName, which lives as long as the table.
    const char* m_value;
    EConfigCheck m_check;
    // The number the value holds, for the numeric kinds.
    int64_t m_number;
};

// GoogleTest finds this by the argument's type and prints the row's name in a failure, instead of
// a dump of the struct's bytes.
void PrintTo(const CConfigKeyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

// One character more than a ring name may have.
const std::string kLongRingName(KEST_GFEX_RING_MAX_NAME + 1, 'a');

// Several numbers are chosen so that a cut to 32 bits would show: 4294967297 would become 1 and
// 4294967298 would become 2, both plausible values. The number of a refused row is not compared.
// The table must stay below kLongRingName, since globals of one file are initialised in order and
// a row takes its c_str().
const CConfigKeyCase kCases[] = {
    {"LogLevel", "log_level", "15", CONFIG_VALUE_USED, 15},
    {"LogLevelOver32Bits", "log_level", "4294967311", CONFIG_VALUE_USED, 4294967311LL},
    {"CpuCoreNone", "cpucore", "-1", CONFIG_VALUE_USED, -1},
    {"CpuCoreText", "cpucore", "abc", CONFIG_VALUE_USED, 0},
    {"Group", "multicast_addr", "239.20.7.1", CONFIG_VALUE_USED, 0},
    {"PortOver16Bits", "multicast_port", "65536", CONFIG_VALUE_USED, 65536},
    {"LocalAddrEmpty", "local_addr", "", CONFIG_VALUE_USED, 0},
    {"RcvbufZero", "rcvbuf", "0", CONFIG_VALUE_USED, 0},
    {"RcvbufTop", "rcvbuf", "1073741823", CONFIG_VALUE_USED, 1073741823},
    {"RcvbufOneGiB", "rcvbuf", "1073741824", CONFIG_VALUE_DEFAULTED, 1073741824},
    {"RcvbufNegative", "rcvbuf", "-1", CONFIG_VALUE_DEFAULTED, -1},
    {"RcvbufOver32Bits", "rcvbuf", "4294967297", CONFIG_VALUE_DEFAULTED, 4294967297LL},
    {"BatchSixtyFour", "recv_batch", "64", CONFIG_VALUE_USED, 64},
    {"BatchSixtyFive", "recv_batch", "65", CONFIG_VALUE_DEFAULTED, 65},
    {"BatchEmpty", "recv_batch", "", CONFIG_VALUE_DEFAULTED, 0},
    {"BatchOver32Bits", "recv_batch", "4294967298", CONFIG_VALUE_DEFAULTED, 4294967298LL},
    {"ModeEmpty", "receive_mode", "", CONFIG_VALUE_USED, 0},
    {"ModeSocket", "receive_mode", "socket", CONFIG_VALUE_USED, 0},
    {"ModeXdp", "receive_mode", "xdp", CONFIG_VALUE_USED, 0},
    {"ModeInCapitals", "receive_mode", "XDP", CONFIG_VALUE_REFUSED, 0},
    {"ModeWithABlankInside", "receive_mode", "x dp", CONFIG_VALUE_REFUSED, 0},
    {"QueueTop", "xdp_queue", "2147483647", CONFIG_VALUE_USED, 2147483647},
    {"QueueOverInt32", "xdp_queue", "2147483648", CONFIG_VALUE_REFUSED, 0},
    {"QueueMoreDigitsThanItsTop", "xdp_queue", "00000000001", CONFIG_VALUE_REFUSED, 0},
    {"QueueSigned", "xdp_queue", "+1", CONFIG_VALUE_REFUSED, 0},
    {"CopyOne", "xdp_copy", "1", CONFIG_VALUE_USED, 0},
    {"CopyEmpty", "xdp_copy", "", CONFIG_VALUE_REFUSED, 0},
    {"StampsOff", "rx_timestamp", "off", CONFIG_VALUE_USED, 0},
    {"StampsEmpty", "rx_timestamp", "", CONFIG_VALUE_USED, 0},
    {"StampsSoftware", "rx_timestamp", "sw", CONFIG_VALUE_USED, 0},
    {"StampsInCapitals", "rx_timestamp", "SW", CONFIG_VALUE_REFUSED, 0},
    {"StampsOn", "rx_timestamp", "on", CONFIG_VALUE_REFUSED, 0},
    // A ring mode start needs a ring, and a used publish_ring would leave
    // one in /dev/shm: those are in tests/ring. These start in socket mode.
    {"ModeRingWord", "receive_mode", "Ring", CONFIG_VALUE_REFUSED, 0},
    {"PublishRingEmpty", "publish_ring", "", CONFIG_VALUE_USED, 0},
    {"PublishRingSlash", "publish_ring", "a/b", CONFIG_VALUE_REFUSED, 0},
    {"PublishRingLeadingDot", "publish_ring", ".feed", CONFIG_VALUE_REFUSED, 0},
    {"PublishRingTooLong", "publish_ring", kLongRingName.c_str(), CONFIG_VALUE_REFUSED, 0},
    {"RingSlotsTop", "ring_slots", "1048576", CONFIG_VALUE_USED, 1048576},
    {"RingSlotsTwo", "ring_slots", "2", CONFIG_VALUE_USED, 2},
    {"RingSlotsNotAPowerOfTwo", "ring_slots", "1000", CONFIG_VALUE_REFUSED, 0},
    {"RingSlotsOne", "ring_slots", "1", CONFIG_VALUE_REFUSED, 0},
    {"RingSlotsOverTop", "ring_slots", "2097152", CONFIG_VALUE_REFUSED, 0},
    {"RingModeFourDigits", "ring_mode", "0600", CONFIG_VALUE_USED, 0},
    {"RingModeThreeDigits", "ring_mode", "644", CONFIG_VALUE_USED, 0},
    {"RingModeNotOctal", "ring_mode", "0680", CONFIG_VALUE_REFUSED, 0},
    {"RingModeWritableByOthers", "ring_mode", "0662", CONFIG_VALUE_REFUSED, 0},
    {"RingModeFiveDigits", "ring_mode", "00640", CONFIG_VALUE_REFUSED, 0},
    {"RingNameEmpty", "ring_name", "", CONFIG_VALUE_USED, 0},
    {"RingName", "ring_name", "feed-a.1", CONFIG_VALUE_USED, 0},
    {"RingNameBlank", "ring_name", "feed a", CONFIG_VALUE_REFUSED, 0},
    {"RingOwnerRoot", "ring_owner", "root", CONFIG_VALUE_USED, 0},
    {"RingOwnerUid", "ring_owner", "0", CONFIG_VALUE_USED, 0},
    {"RingTimeout", "ring_timeout_ms", "250", CONFIG_VALUE_USED, 250},
    {"RingTimeoutZero", "ring_timeout_ms", "0", CONFIG_VALUE_REFUSED, 0},
    {"RingTimeoutSigned", "ring_timeout_ms", "+5", CONFIG_VALUE_REFUSED, 0},
    {"RingTimeoutOverTop", "ring_timeout_ms", "3600001", CONFIG_VALUE_REFUSED, 0},
};

// Lines of the receiver at level cLevel whose text matches refRegex, from
// whichever of its functions reads the key.
std::size_t CountReceiverLines(const std::vector<std::string>& refLines, char cLevel, const std::string& refRegex)
{
    // Compiled once for all lines. regex_match below needs the whole text to fit, so a pattern for
    // part of a line must say so with its own wildcards.
    const std::regex pattern(refRegex);
    std::size_t count = 0;
    for (const std::string& refLine : refLines)
    {
        const KestTest::CLogLine line = KestTest::ParseLogLine(refLine);
        // The whole condition adds 0 or 1. The tag and level are tested first, so the regex runs
        // only on lines that pass both.
        count += line.m_tag == KestTest::TAG_RECEIVER && line.m_level == cLevel &&
                 std::regex_match(line.m_text, pattern);
    }
    return count;
}

// The kinds whose parsed number the tests compare. A new numeric kind must be added here, or its
// numbers go unchecked without any failure.
bool IsNumeric(EConfigKind eKind)
{
    return eKind == CONFIG_INTEGER || eKind == CONFIG_NUMBER || eKind == CONFIG_DIGITS ||
           eKind == CONFIG_POWER_OF_TWO;
}

TEST(ConfigKeys, EveryKeyHasRowsAndEveryRowAKey)
{
    // A set, so a key with many rows still counts once, and the count below is 1 for present and 0
    // for missing.
    std::set<std::string> tested;
    for (const CConfigKeyCase& refCase : kCases)
    {
        // Catches a row whose key is misspelt or was removed from the table.
        EXPECT_NE(FindConfigKey(refCase.m_key), nullptr) << refCase.m_name << ": no key " << refCase.m_key;
        tested.insert(refCase.m_key);
    }
    std::set<std::string> names;
    for (const CConfigKey& refKey : kConfigKeys)
    {
        EXPECT_EQ(tested.count(refKey.m_name), 1u) << refKey.m_name << " has no row in kCases";
        // insert reports false in second when the name is already there, which is how a duplicate
        // shows.
        EXPECT_TRUE(names.insert(refKey.m_name).second) << refKey.m_name << " is in the table twice";
        EXPECT_NE(std::string(refKey.m_accepted), "") << refKey.m_name;
        EXPECT_NE(std::string(refKey.m_meaning), "") << refKey.m_name;
    }
    EXPECT_EQ(FindConfigKey("Multicast_Port"), nullptr) << "names are case-sensitive";
}

// An absent key gives its default, which the key itself must accept.
TEST(ConfigKeys, EveryDefaultIsAnAcceptedValue)
{
    for (const CConfigKey& refKey : kConfigKeys)
    {
        int64_t number = 0;
        // The default goes through the same check as a value from a file.
        EXPECT_EQ(CheckConfigValue(refKey, refKey.m_default, number), CONFIG_VALUE_USED) << refKey.m_name;
        if (IsNumeric(refKey.m_kind))
        {
            // Ties the number parsed from the default's text to the one ConfigDefaultNumber gives,
            // so the two cannot drift apart.
            EXPECT_EQ(number, ConfigDefaultNumber(refKey)) << refKey.m_name;
        }
    }
}

// The reader's documentation lists every key.
TEST(ConfigKeys, EveryKeyIsDocumented)
{
    // Tells a file that could not be read from one that lacks a row; otherwise each key would be
    // reported as undocumented.
    bool bOk = false;
    const std::string text = KestTest::ReadFile(KEST_CONFIGURATION_DOC, &bOk);
    ASSERT_TRUE(bOk) << KEST_CONFIGURATION_DOC;
    for (const CConfigKey& refKey : kConfigKeys)
    {
        // The leading newline and the closing backtick demand a table row whose first cell is
        // exactly this name. A mention in the prose, or a longer name starting the same way, does
        // not count.
        EXPECT_NE(text.find("\n| `" + std::string(refKey.m_name) + "` |"), std::string::npos)
            << refKey.m_name << " has no row in docs/configuration.md";
    }
}

// Adds nothing to the base; it only ties the row type to the suite's name.
class CConfigKeyTest : public ::testing::TestWithParam<CConfigKeyCase>
{
};

TEST_P(CConfigKeyTest, TheTableAndTheReceiverGiveTheSame)
{
    const CConfigKeyCase& refCase = GetParam();
    const CConfigKey* lpKey = FindConfigKey(refCase.m_key);
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(lpKey, nullptr);
    int64_t number = 0;
    EXPECT_EQ(CheckConfigValue(*lpKey, refCase.m_value, number), refCase.m_check);
    // A refused value has no number to expect.
    if (IsNumeric(lpKey->m_kind) && refCase.m_check != CONFIG_VALUE_REFUSED)
    {
        EXPECT_EQ(number, refCase.m_number);
    }

    // Fatal and ahead of the start, so that no receiver joins a group in the machine's own
    // network.
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    KestTest::CReceiverConfig config(kGroup, kPort);
    // Leaves the choice of processor out of the case. The affinity warning this can log does not
    // match the pattern counted below for defaulted values.
    config.m_cpuCore = "-1";
    config.m_extraKeys.push_back({refCase.m_key, refCase.m_value});
    ASSERT_FALSE(config.Write("key.ini").empty());
    KestTest::CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t result = api.KestStart(spi, "key.ini");
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    // The counts below are exact, so the log must hold the lines of this one start only.
    const std::vector<std::string> lines = KestTest::LogLines();
    SCOPED_TRACE(KestTest::Dump(lines));

    // Keys, values and accepted texts are matched literally: unescaped, the value +1 or .feed
    // would act as a pattern.
    const std::string key = KestTest::RegexEscape(refCase.m_key);
    const std::size_t refused = CountReceiverLines(
        lines, 'E',
        key + "\\[" + KestTest::RegexEscape(refCase.m_value) +
            "\\] is not accepted: " + KestTest::RegexEscape(lpKey->m_accepted));
    // Checks only that the warning names this key and a range; the value and the wording of the
    // range are left open.
    const std::size_t defaulted = CountReceiverLines(lines, 'W', key + "\\[.*\\] is outside .*");
    const std::size_t readFailed = KestTest::CountMatching(lines, KestTest::ReceiverLine('E', "Init", "_ReadConfig failed"));
    // Each count is checked in both directions. For rcvbuf 1073741824 there must be one warning
    // and no refusal; for 1073741823 neither line may appear.
    EXPECT_EQ(refused, refCase.m_check == CONFIG_VALUE_REFUSED ? 1u : 0u);
    EXPECT_EQ(readFailed, refCase.m_check == CONFIG_VALUE_REFUSED ? 1u : 0u);
    EXPECT_EQ(defaulted, refCase.m_check == CONFIG_VALUE_DEFAULTED ? 1u : 0u);
    if (refCase.m_check == CONFIG_VALUE_REFUSED)
    {
        // -2 is a failed start-up. -1 would mean a null or overlong path, which key.ini is not.
        EXPECT_EQ(result, -2);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CConfigKeyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CConfigKeyCase>& refInfo) {
                             // Names each test after its row instead of its index, so adding a row
                             // in the middle does not rename the others.
                             return std::string(refInfo.param.m_name);
                         });

} // namespace
