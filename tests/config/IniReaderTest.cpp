// CIniReader against real files: the accepted syntax (including the quirks
// existing configuration files rely on), the numeric conversions at their
// limits, and content that must neither crash nor hang the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "public/config/IniReader.h"

using Kest_J62::CIniReader;

namespace
{

// Returned by a look-up only when the key is absent.
const char kAbsent[] = "\x01" "absent" "\x01";

std::string Lookup(CIniReader& refReader, const char* lpSection, const char* lpKey)
{
    return refReader.ReadString(lpSection, lpKey, kAbsent);
}

// One expected look-up; a null value means the key must be absent.
struct CExpect
{
    const char* lpSection;
    const char* lpKey;
    const char* lpValue;
    std::size_t nValueLength; // 0: strlen(lpValue)
};

struct CSyntaxCase
{
    const char* lpName;
    std::string strContent;
    std::vector<CExpect> vecExpect;
};

std::ostream& operator<<(std::ostream& refOut, const CSyntaxCase& refCase) { return refOut << refCase.lpName; }

CExpect Has(const char* lpSection, const char* lpKey, const char* lpValue) { return {lpSection, lpKey, lpValue, 0}; }
CExpect Lacks(const char* lpSection, const char* lpKey) { return {lpSection, lpKey, nullptr, 0}; }

const CSyntaxCase kSyntaxCases[] = {
    {"InlineCommentEndsValue", "[config]\nkey = value # note\n", {Has("config", "key", "value")}},
    {"HashAtStartIsComment", "[config]\n#k=v\n", {Lacks("config", "k"), Lacks("config", "#k")}},
    {"HashAtStartHidesBrackets", "[config]\n#[x]\nk=1\n", {Has("config", "k", "1"), Lacks("x", "k")}},
    {"CommentCutsBeforeEquals", "[config]\nabc # x=y\n", {Lacks("config", "abc"), Lacks("config", "abc # x")}},
    {"LeadingSpace", "[config]\n k=v\n", {Has("config", "k", "v")}},
    {"SecondEqualsBelongsToValue", "[config]\nk==x\n", {Has("config", "k", "=x")}},
    {"NoEqualsSkipped", "[config]\nk\n", {Lacks("config", "k")}},
    {"EmptyKeySkipped", "[config]\n=x\n  \t=y\n", {Lacks("config", "")}},
    {"EmptyValueIsPresent", "[config]\na=\n", {Has("config", "a", "")}},
    {"InnerBlanksKept", "[config]\nmy key =  a b \t\n", {Has("config", "my key", "a b")}},
    {"IndentedHeader", "  [config]\nk=v\n", {Has("config", "k", "v")}},
    {"HeaderWithTrailingText", "[config] main\nk=v\n", {Has("config", "k", "v")}},
    {"BracketedValueIsHeader", "[config]\nk=[x]\nafter=1\n",
     {Lacks("config", "k"), Lacks("config", "after"), Has("x", "after", "1")}},
    {"BracketsInCommentMakeHeader", "[config]\nv=1 # see [x]\nw=2\n",
     {Lacks("config", "v"), Lacks("config", "w"), Has("x", "w", "2")}},
    {"IndentedCommentWithBracketsIsHeader", "[config]\n  # see [x]\nk=1\n", {Lacks("config", "k"), Has("x", "k", "1")}},
    {"SpacedHeaderKeepsSpaces", "[ config ]\nk=v\n", {Lacks("config", "k"), Has(" config ", "k", "v")}},
    {"NamesAreCaseSensitive", "[Config]\nK=v\n", {Lacks("config", "K"), Lacks("Config", "k"), Has("Config", "K", "v")}},
    {"CrLfLines", "[config]\r\nk=v\r\n", {Has("config", "k", "v")}},
    {"CrAloneStays", "[config]\nk=\r\n", {Has("config", "k", "\r")}},
    {"TrimBeforeCr", "[config]\nk = v \r\n", {Has("config", "k", "v ")}},
    {"OnlyFirstCrRemoved", "[config]\nk=a\r\r\n", {Has("config", "k", "a\r")}},
    {"CrInsideValueRemoved", "[config]\nk=a\rb\n", {Has("config", "k", "ab")}},
    {"OtherControlsNotTrimmed", "[config]\nk= v\f\n", {Has("config", "k", "v\f")}},
    {"Tabs", "[config]\n\tk\t=\tv\n", {Has("config", "k", "v")}},
    {"LastValueWins", "[config]\nk=1\nk=2\n", {Has("config", "k", "2")}},
    {"LastLineWithoutLineFeed", "[config]\nk=1", {Has("config", "k", "1")}},
    {"EmptyValueOnLastLine", "[config]\nk=", {Has("config", "k", "")}},
    {"KeysBeforeAnyHeader", "a=1\nb=2\n", {Lacks("", "a"), Has("", "b", "2")}},
    {"NulInsideValueKept", std::string("[config]\nk=a") + '\0' + "b\n", {{"config", "k", "a\0b", 3}}},
    {"EmptyFile", "", {Lacks("config", "k"), Lacks("", "")}},
};

class IniReaderSyntax : public testing::TestWithParam<CSyntaxCase>
{
};

TEST_P(IniReaderSyntax, Lookups)
{
    const CSyntaxCase& refCase = GetParam();
    ASSERT_TRUE(KestTest::WriteFile("case.ini", refCase.strContent));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("case.ini"));
    for (const CExpect& refExpect : refCase.vecExpect)
    {
        SCOPED_TRACE(std::string("[") + refExpect.lpSection + "] " + refExpect.lpKey);
        const std::string strGot = Lookup(reader, refExpect.lpSection, refExpect.lpKey);
        if (refExpect.lpValue == nullptr)
        {
            EXPECT_EQ(strGot, kAbsent);
        }
        else
        {
            const std::size_t nLength = refExpect.nValueLength != 0 ? refExpect.nValueLength : strlen(refExpect.lpValue);
            EXPECT_EQ(strGot, std::string(refExpect.lpValue, nLength));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IniReaderSyntax, testing::ValuesIn(kSyntaxCases),
                         [](const testing::TestParamInfo<CSyntaxCase>& refInfo) { return refInfo.param.lpName; });

// A header of a section met before is a key line with an empty key, and the
// running key map is cleared only by a new section: "config" collects what
// "other" held and loses what it held itself.
TEST(IniReaderFile, ReenteredSection)
{
    ASSERT_TRUE(KestTest::WriteFile("reentered.ini", "[config]\n"
                                                      "multicast_port=5000\n"
                                                      "[other]\n"
                                                      "foo=1\n"
                                                      "[config]\n"
                                                      "local_addr=10.9.0.1\n"));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("reentered.ini"));
    EXPECT_EQ(Lookup(reader, "config", ""), "");
    EXPECT_EQ(Lookup(reader, "config", "foo"), "1");
    EXPECT_EQ(Lookup(reader, "config", "local_addr"), "10.9.0.1");
    EXPECT_EQ(Lookup(reader, "config", "multicast_port"), kAbsent);
    EXPECT_EQ(reader.ReadUInt16("config", "multicast_port", 1234), 1234);
    EXPECT_EQ(Lookup(reader, "other", "foo"), "1");
    EXPECT_EQ(Lookup(reader, "other", "local_addr"), kAbsent);
}

TEST(IniReaderFile, MissingFileGivesFalseAndDefaults)
{
    CIniReader reader;
    EXPECT_FALSE(reader.ReadConfig("no-such-file.ini"));
    EXPECT_EQ(reader.ReadString("config", "multicast_addr", "239.6.7.8"), "239.6.7.8");
    EXPECT_EQ(reader.ReadInt32("config", "cpucore", -1), -1);
    EXPECT_EQ(reader.ReadUInt16("config", "multicast_port", 1234), 1234);
}

TEST(IniReaderFile, NoConfigSectionGivesDefaults)
{
    ASSERT_TRUE(KestTest::WriteFile("other.ini", "[other]\nlog_level=1\ncpucore=3\nmulticast_port=99\n"));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("other.ini"));
    EXPECT_EQ(reader.ReadInt32("config", "log_level", 15), 15);
    EXPECT_EQ(reader.ReadInt32("config", "cpucore", -1), -1);
    EXPECT_EQ(reader.ReadUInt16("config", "multicast_port", 1234), 1234);
    EXPECT_EQ(reader.ReadString("config", "local_addr", ""), "");
    EXPECT_EQ(reader.ReadInt32("other", "cpucore", -1), 3);
}

// Each ReadConfig starts from nothing, a failed one included.
TEST(IniReaderFile, ReadConfigReplacesEarlierContents)
{
    ASSERT_TRUE(KestTest::WriteFile("first.ini", "[config]\na=1\n"));
    ASSERT_TRUE(KestTest::WriteFile("second.ini", "[config]\nb=2\n"));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("first.ini"));
    ASSERT_TRUE(reader.ReadConfig("second.ini"));
    EXPECT_EQ(Lookup(reader, "config", "a"), kAbsent);
    EXPECT_EQ(Lookup(reader, "config", "b"), "2");
    EXPECT_FALSE(reader.ReadConfig("no-such-file.ini"));
    EXPECT_EQ(Lookup(reader, "config", "b"), kAbsent);
}

struct CNumberCase
{
    const char* lpName;
    std::string strValue; // written as "k=<value>" under [config]
    int32_t nInt32;
    uint16_t nUInt16;
};

std::ostream& operator<<(std::ostream& refOut, const CNumberCase& refCase) { return refOut << refCase.lpName; }

const CNumberCase kNumberCases[] = {
    {"Plain", "1234", 1234, 1234},
    {"PortOverflow65536", "65536", 65536, 0},
    {"MinusOne", "-1", -1, 65535},
    {"TwentyNines", "99999999999999999999", -1, 65535},
    {"FortyDigits", "9999999999999999999999999999999999999999", -1, 65535},
    {"Int64Max", "9223372036854775807", -1, 65535},
    {"JustAboveInt64MaxStops", "9223372036854775808", -1, 65535},
    {"Int64Min", "-9223372036854775808", 0, 0},
    {"FarBelowInt64MinStops", "-99999999999999999999", 0, 0},
    {"TwoPow32Plus15", "4294967311", 15, 15},
    {"TwoPow31", "2147483648", INT32_MIN, 0},
    {"BelowInt32Min", "-2147483649", INT32_MAX, 65535},
    {"Letters", "abc", 0, 0},
    {"Empty", "", 0, 0},
    {"TrailingText", "12abc", 12, 12},
    {"PlusSign", "+7", 7, 7},
    {"SignThenBlank", "- 7", 0, 0},
    {"DoubleSign", "--7", 0, 0},
    {"LeadingZeros", "00012", 12, 12},
    {"NoHex", "0x1F", 0, 0},
    {"NoExponent", "1e3", 1, 1},
    {"ControlWhiteSpaceSkipped", "\f\v 42", 42, 42},
    {"LeadingCrSkipped", "\r5", 5, 5},
    {"InlineComment", "8 # debug only", 8, 8},
};

class IniReaderNumbers : public testing::TestWithParam<CNumberCase>
{
};

TEST_P(IniReaderNumbers, Int32AndUInt16)
{
    const CNumberCase& refCase = GetParam();
    ASSERT_TRUE(KestTest::WriteFile("number.ini", "[config]\nk=" + refCase.strValue + "\n"));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("number.ini"));
    EXPECT_EQ(reader.ReadInt32("config", "k", 77), refCase.nInt32);
    EXPECT_EQ(reader.ReadUInt16("config", "k", 77), refCase.nUInt16);
}

INSTANTIATE_TEST_SUITE_P(Table, IniReaderNumbers, testing::ValuesIn(kNumberCases),
                         [](const testing::TestParamInfo<CNumberCase>& refInfo) { return refInfo.param.lpName; });

// Content no configuration file should hold: the reader must still return,
// with true, and answer look-ups.
struct CHostileCase
{
    const char* lpName;
    std::string (*lpMake)();
};

std::ostream& operator<<(std::ostream& refOut, const CHostileCase& refCase) { return refOut << refCase.lpName; }

std::string AllByteValues()
{
    std::string str;
    for (int32_t nRound = 0; nRound < 64; ++nRound)
    {
        for (int32_t c = 0; c < 256; ++c)
        {
            str.push_back(static_cast<char>(c));
        }
    }
    return str;
}

std::string RandomBytes()
{
    std::string str(1 << 20, '\0');
    uint64_t nState = 0x9e3779b97f4a7c15ULL;
    for (char& c : str)
    {
        nState = nState * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>(nState >> 56);
    }
    return str;
}

// Short lines drawn from the characters the parser looks at.
std::string RandomSyntaxChars()
{
    const char kAlphabet[] = "[]#=\r\n\t ak0";
    std::string str(1 << 20, '\0');
    uint64_t nState = 42;
    for (char& c : str)
    {
        nState = nState * 6364136223846793005ULL + 1442695040888963407ULL;
        c = kAlphabet[(nState >> 33) % (sizeof(kAlphabet) - 1)];
    }
    return str;
}

const CHostileCase kHostileCases[] = {
    {"AllByteValues", AllByteValues},
    {"RandomBytes", RandomBytes},
    {"RandomSyntaxChars", RandomSyntaxChars},
    {"HugeValueNoNewline", [] { return "[config]\nk=" + std::string(8 << 20, 'v'); }},
    {"HugeKeyLine", [] { return std::string(4 << 20, 'k') + "=1\n"; }},
    {"HugeHeaderName", [] { return "[" + std::string(4 << 20, 's') + "]\n"; }},
    {"OnlyOpenBrackets", [] { return std::string(2 << 20, '['); }},
    {"OnlyCloseBrackets", [] { return std::string(2 << 20, ']'); }},
    {"CloseBeforeOpen", [] { return std::string("]x[\n][\n]]]][[[[\n"); }},
    {"BracketLines", [] {
         std::string str;
         for (int32_t i = 0; i < 50000; ++i)
         {
             str += "[]][[]\n";
         }
         return str;
     }},
    {"OnlyLineFeeds", [] { return std::string(2 << 20, '\n'); }},
    {"OnlyCarriageReturns", [] { return std::string(2 << 20, '\r'); }},
    {"OnlyHashes", [] { return std::string(1 << 20, '#'); }},
    {"OnlyEquals", [] { return std::string(1 << 20, '='); }},
    {"OnlyNuls", [] { return std::string(1 << 20, '\0'); }},
    {"SameKeyRepeated", [] {
         std::string str = "[config]\n";
         for (int32_t i = 0; i < 100000; ++i)
         {
             str += "k=1\n";
         }
         return str;
     }},
    {"ManySections", [] {
         std::string str;
         for (int32_t i = 0; i < 100000; ++i)
         {
             str += "[s" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
         }
         return str;
     }},
};

class IniReaderRobustness : public testing::TestWithParam<CHostileCase>
{
};

TEST_P(IniReaderRobustness, ReadsAndAnswers)
{
    ASSERT_TRUE(KestTest::WriteFile("hostile.ini", GetParam().lpMake()));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("hostile.ini"));
    (void)reader.ReadString("config", "k", "");
    (void)reader.ReadInt32("config", "k", 0);
    (void)reader.ReadUInt16("", "", 0);
}

INSTANTIATE_TEST_SUITE_P(Table, IniReaderRobustness, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<CHostileCase>& refInfo) { return refInfo.param.lpName; });

// The fixtures above only prove termination; these show nothing of a huge
// line is lost or cut.
TEST(IniReaderRobustness, HugeLinesKeptWhole)
{
    ASSERT_TRUE(KestTest::WriteFile("huge.ini", "[config]\nk=" + std::string(8 << 20, 'v')));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("huge.ini"));
    EXPECT_EQ(reader.ReadString("config", "k", "").size(), static_cast<std::size_t>(8 << 20));

    const std::string strName(4 << 20, 's');
    ASSERT_TRUE(KestTest::WriteFile("huge.ini", "[" + strName + "]\nk=1\n"));
    ASSERT_TRUE(reader.ReadConfig("huge.ini"));
    EXPECT_EQ(reader.ReadString(strName.c_str(), "k", ""), "1");
}

} // namespace
