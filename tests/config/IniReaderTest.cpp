// CIniReader against real files: the accepted syntax (including the quirks
// existing configuration files rely on), the numeric conversions at their
// limits, and content that must neither crash nor hang the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "public/config/IniReader.h"

using Kest_J62::CIniReader;

namespace
{

// Returned by a look-up only when the key is absent.
const char kAbsent[] = "\x01" "absent" "\x01";

// A present but empty value comes back as "" and a missing key as kAbsent, so callers can tell the
// two apart. With an empty default they could not.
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
    // A value with a NUL in it needs its length spelled out: strlen would stop "a\0b" at 1 instead
    // of 3. An empty expected value also leaves 0 here, and strlen then gives the same 0.
    std::size_t nValueLength; // 0: strlen(lpValue)
};

struct CSyntaxCase
{
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* lpName;
    // A std::string rather than a C string, because one case carries a NUL byte in the middle of
    // the file.
    std::string strContent;
    std::vector<CExpect> vecExpect;
};

// GoogleTest prints the parameter through this operator when a case fails. Without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& refOut, const CSyntaxCase& refCase) { return refOut << refCase.lpName; }

// Leaves the length to strlen, so a value holding a NUL has to be written as a brace list with its
// length, as NulInsideValueKept does.
CExpect Has(const char* lpSection, const char* lpKey, const char* lpValue) { return {lpSection, lpKey, lpValue, 0}; }
CExpect Lacks(const char* lpSection, const char* lpKey) { return {lpSection, lpKey, nullptr, 0}; }

// The expectations pin the order of the parsing steps. Brackets are looked for before an inline
// comment is cut, so "v=1 # see [x]" opens section x, and only a '#' in the first column hides
// them. Blanks are trimmed before the CR goes, so "k = v \r" keeps the blank and gives "v ". In
// ReentryCarriesTheRunningMapBothWays, [b] clears the map, y=2 enters it, and the second [a]
// replaces x with the empty key and y. After z=3 the second [b] takes y and z, and w=4 reaches
// only b.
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
    // Re-entered sections: the running key map is cleared only when a new
    // section is met, and every line of an existing section (its header
    // included, as an empty key) stores the whole running map into it.
    {"ReenteredSection",
     "[config]\nmulticast_port=5000\n[other]\nfoo=1\n[config]\nlocal_addr=10.9.0.1\n",
     {Has("config", "", ""), Has("config", "foo", "1"), Has("config", "local_addr", "10.9.0.1"),
      Lacks("config", "multicast_port"), Has("other", "foo", "1"), Lacks("other", "local_addr"), Lacks("other", "")}},
    {"ReentryCarriesTheRunningMapBothWays", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n[b]\nw=4\n",
     {Lacks("a", "x"), Has("a", "y", "2"), Has("a", "z", "3"), Has("a", "", ""), Lacks("a", "w"), Lacks("b", "x"),
      Has("b", "y", "2"), Has("b", "z", "3"), Has("b", "w", "4"), Has("b", "", "")}},
    {"RepeatedKeyAcrossReentryLastWins", "[a]\nk=1\n[b]\nk=2\n[a]\nk=3\n",
     {Has("a", "k", "3"), Has("b", "k", "2"), Lacks("b", "")}},
    {"NamelessSectionReentered", "k=0\nj=1\n[config]\nm=2\n[]\nn=3\n",
     {Lacks("", "k"), Lacks("", "j"), Has("", "m", "2"), Has("", "n", "3"), Has("", "", ""), Has("config", "m", "2"),
      Lacks("config", "n")}},
    {"HeaderOfANewSectionStoresNothing", "[a]\n[b]\nk=1\n", {Lacks("a", ""), Lacks("a", "k"), Has("b", "k", "1")}},
};

class IniReaderSyntax : public testing::TestWithParam<CSyntaxCase>
{
};

// Checks three views of the same file against each other: the look-up, the presence query and the
// enumeration. A reader that finds a key one way but not another fails here even if the looked-up
// value is right.
TEST_P(IniReaderSyntax, Lookups)
{
    const CSyntaxCase& refCase = GetParam();
    // The preparing steps are assertions: going on after a failed write could test a file left by
    // an earlier case, as the cases share one file name.
    ASSERT_TRUE(KestTest::WriteFile("case.ini", refCase.strContent));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("case.ini"));
    for (const CExpect& refExpect : refCase.vecExpect)
    {
        // The checks below are shared by the look-ups of a case, so a failure needs the section
        // and key attached to tell which one it was.
        SCOPED_TRACE(std::string("[") + refExpect.lpSection + "] " + refExpect.lpKey);
        const std::string strGot = Lookup(reader, refExpect.lpSection, refExpect.lpKey);
        // The presence query agrees with the look-up, an empty value included.
        EXPECT_EQ(reader.HasKey(refExpect.lpSection, refExpect.lpKey), refExpect.lpValue != nullptr);
        if (refExpect.lpValue == nullptr)
        {
            EXPECT_EQ(strGot, kAbsent);
        }
        else
        {
            // Comparing with an explicit length makes bytes after a NUL count. For "a\0b" with
            // length 3, a reader that cut the value at the NUL would return "a" and fail.
            const std::size_t nLength = refExpect.nValueLength != 0 ? refExpect.nValueLength : strlen(refExpect.lpValue);
            EXPECT_EQ(strGot, std::string(refExpect.lpValue, nLength));
        }
    }

    // The enumeration gives the sections and keys the look-ups find, the
    // last value of a repeated key being the one they return.
    std::map<std::pair<std::string, std::string>, std::string> listed;
    reader.ForEachSection([&](std::string_view section) {
        // A string_view need not end in a NUL, while ForEachKey takes a C string, so the name is
        // copied before c_str() is used.
        const std::string name(section);
        reader.ForEachKey(name.c_str(), [&](std::string_view key, std::string_view value) {
            // An empty key, stored by the header of a re-entered section, can be looked up but
            // must not show up in the enumeration.
            EXPECT_FALSE(key.empty());
            // Plain assignment lets a later entry replace an earlier one. If a repeated key is
            // listed more than once, its last listing must carry the value that the look-up
            // returns.
            listed[{name, std::string(key)}] = std::string(value);
        });
    });
    // This direction also covers the keys expected to be absent: if one were listed, its look-up
    // would give kAbsent and differ from the listed value. The loop after it covers the opposite
    // mistake, a key found by look-up but left out of the list.
    for (const auto& refListed : listed)
    {
        EXPECT_EQ(Lookup(reader, refListed.first.first.c_str(), refListed.first.second.c_str()), refListed.second)
            << "[" << refListed.first.first << "] " << refListed.first.second;
    }
    for (const CExpect& refExpect : refCase.vecExpect)
    {
        // Expected absences need no check here, and the empty key is skipped because the
        // enumeration leaves it out on purpose.
        if (refExpect.lpValue != nullptr && refExpect.lpKey[0] != '\0')
        {
            EXPECT_EQ(listed.count({refExpect.lpSection, refExpect.lpKey}), 1u)
                << "[" << refExpect.lpSection << "] " << refExpect.lpKey << " not listed";
        }
    }
}

// The generator replaces the default numeric suffix with the case's own name, so a single case can
// be picked with a test filter.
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
    // The key was in the file, but the re-entry dropped it from the section, so the typed read
    // falls back to its default and not to 5000.
    EXPECT_EQ(reader.ReadUInt16("config", "multicast_port", 1234), 1234);
    EXPECT_EQ(Lookup(reader, "other", "foo"), "1");
    EXPECT_EQ(Lookup(reader, "other", "local_addr"), kAbsent);

    std::vector<std::string> sections;
    reader.ForEachSection([&](std::string_view name) { sections.emplace_back(name); });
    // Comparing whole vectors fixes the order and the count as well: "config" appears once
    // although its header stands in the file twice.
    EXPECT_EQ(sections, (std::vector<std::string>{"config", "other"}));
    std::vector<std::string> keys;
    reader.ForEachKey("config", [&](std::string_view key, std::string_view value) {
        keys.push_back(std::string(key) + "=" + std::string(value));
    });
    // The empty key found by the look-up above is missing from this list, and "foo" is there
    // although its line stands under [other].
    EXPECT_EQ(keys, (std::vector<std::string>{"foo=1", "local_addr=10.9.0.1"}));
    keys.clear();
    // An unknown section must lead to no callback at all.
    reader.ForEachKey("none", [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
    EXPECT_TRUE(keys.empty());
}

// A reader whose read failed must stay usable: look-ups give the caller's defaults.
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
    // Proves that the file was really parsed. Without this line the defaults above would also be
    // met by a reader that had read nothing.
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
    // At this point the reader still holds b=2 from the second file, so the two checks that follow
    // show that the failed read itself emptied it.
    EXPECT_FALSE(reader.ReadConfig("no-such-file.ini"));
    EXPECT_EQ(Lookup(reader, "config", "b"), kAbsent);
    EXPECT_FALSE(reader.HasKey("config", "b"));
}

struct CNumberCase
{
    const char* lpName;
    std::string strValue; // written as "k=<value>" under [config]
    // Both expectations come from the same text. The number is taken with 64 bits and then cut, so
    // a value too large for the type yields its low bits and not the default.
    int32_t nInt32;
    uint16_t nUInt16;
};

std::ostream& operator<<(std::ostream& refOut, const CNumberCase& refCase) { return refOut << refCase.lpName; }

// Parsing stops at the 64-bit limits, then the low bits are kept. "9223372036854775808" stops at
// the 64-bit maximum, whose low bits are all ones: -1 as int32_t and 65535 as uint16_t. Wrapping
// round instead would give 0 for both. "4294967311" is 2^32 + 15 and leaves 15. "-2147483649" has
// the low half 0x7FFFFFFF, hence INT32_MAX and 65535. Text without leading digits gives 0, and
// trailing text ends the number, so "1e3" is 1.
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
    // No row expects 77, so a reader that fell back to the default for a key that is present, such
    // as an empty or non-numeric one, would be caught.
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
    // A function instead of a ready string, so that contents of several megabytes are built only
    // when their case runs, and not for the whole table at program start.
    std::string (*lpMake)();
};

std::ostream& operator<<(std::ostream& refOut, const CHostileCase& refCase) { return refOut << refCase.lpName; }

// Gives 64 * 256 = 16384 bytes. Each round holds one line feed, so the text splits into lines of
// up to 255 bytes in which '#', '=', '[' and ']' occur among control characters, NUL and bytes
// above 127.
std::string AllByteValues()
{
    std::string str;
    for (int32_t nRound = 0; nRound < 64; ++nRound)
    {
        // The counter is wider than a byte because it has to reach 256 to end the loop.
        for (int32_t c = 0; c < 256; ++c)
        {
            str.push_back(static_cast<char>(c));
        }
    }
    return str;
}

// The generator starts from a fixed state, so the same megabyte comes out on each run and a
// failure can be repeated.
std::string RandomBytes()
{
    std::string str(1 << 20, '\0');
    uint64_t nState = 0x9e3779b97f4a7c15ULL;
    for (char& c : str)
    {
        // Unsigned overflow is defined to wrap modulo 2^64, and the sequence relies on it.
        nState = nState * 6364136223846793005ULL + 1442695040888963407ULL;
        // The byte is taken from the top of the state: in a generator of this kind the lowest bits
        // repeat after very short periods.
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
        // The subtraction drops the string's terminating NUL: sizeof is 12, so the index runs from
        // 0 to 10. The line feed is one of these 11 characters, which keeps lines at about ten
        // characters on average. The shift again avoids the weak low bits.
        c = kAlphabet[(nState >> 33) % (sizeof(kAlphabet) - 1)];
    }
    return str;
}

// The single-line cases press on buffer growth and on scans that might start over for each
// character, while the cases with many short lines press on the work done per line. Time that grew
// with the square of the size would show here as a test that hardly ends.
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

// The results are discarded on purpose: such content has no agreed meaning here, so the test asks
// only that the read succeeds and that the three kinds of look-up return.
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

// Large files, every answer checked: what the reader holds grows with the
// file, not with the product of its keys and its lines.

TEST(IniReaderLargeFile, TwentyThousandDistinctKeysOfOneSection)
{
    const int32_t kKeys = 20000;
    std::string text = "[config]\n";
    for (int32_t i = 0; i < kKeys; ++i)
    {
        // The value is three times the key's number, so a look-up that landed on a neighbouring
        // key would return a visibly different number.
        text += "key" + std::to_string(i) + " = " + std::to_string(i * 3) + "\n";
    }
    // Every seventh key once more, later: the last assignment wins.
    for (int32_t i = 0; i < kKeys; i += 7)
    {
        text += "key" + std::to_string(i) + "=again" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(KestTest::WriteFile("keys.ini", text));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("keys.ini"));
    for (int32_t i = 0; i < kKeys; ++i)
    {
        const std::string key = "key" + std::to_string(i);
        // Key 14 was written as 42 and later as "again14", so the later text is expected. Key 15
        // was written once and stays 45.
        const std::string expected = i % 7 == 0 ? "again" + std::to_string(i) : std::to_string(i * 3);
        // An assertion ends the test at the first wrong key, where an expectation could print
        // thousands of failures.
        ASSERT_EQ(Lookup(reader, "config", key.c_str()), expected) << key;
    }
    // One past the last key written, so it must be absent.
    EXPECT_EQ(Lookup(reader, "config", ("key" + std::to_string(kKeys)).c_str()), kAbsent);
    // 19998 leaves 6 when divided by 7, so this key was not assigned again and still holds 19998 *
    // 3.
    EXPECT_EQ(reader.ReadInt32("config", "key19998", 0), 59994);
}

// About 40 KB: 2000 sections, then 2000 keys, then every section entered
// again. Each re-entry stores the whole running map (all 2000 keys) into
// that section, so a reader that copies maps holds four million entries.
TEST(IniReaderLargeFile, TwoThousandSectionsReenteredAfterTwoThousandKeys)
{
    const int32_t kCount = 2000;
    std::string headers;
    for (int32_t i = 0; i < kCount; ++i)
    {
        headers += "[s" + std::to_string(i) + "]\n";
    }
    std::string keys;
    for (int32_t i = 0; i < kCount; ++i)
    {
        keys += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    // The order of the three parts makes the case. The first headers create the sections, the keys
    // then gather in the running map under s1999, and the second headers each find a section that
    // exists and store that map: 2000 * 2000 entries if copied. With the keys placed first, the
    // first new header would clear them.
    ASSERT_TRUE(KestTest::WriteFile("reentry.ini", headers + keys + headers));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("reentry.ini"));
    // The keys were met in the last new section, which was cleared when it
    // was met; every section entered again carries them, and its own header
    // as an empty key.
    for (int32_t i = 0; i < kCount; ++i)
    {
        const std::string section = "s" + std::to_string(i);
        SCOPED_TRACE(section);
        ASSERT_EQ(Lookup(reader, section.c_str(), "k0"), "0");
        ASSERT_EQ(Lookup(reader, section.c_str(), "k1999"), "1999");
        // Takes a different key in each section, so together with the first and last key the
        // sections are sampled without making four million look-ups. The loop further down checks
        // one section in full.
        ASSERT_EQ(Lookup(reader, section.c_str(), ("k" + std::to_string(i)).c_str()), std::to_string(i));
        ASSERT_EQ(Lookup(reader, section.c_str(), ""), "");
        ASSERT_EQ(Lookup(reader, section.c_str(), "k2000"), kAbsent);
    }
    for (int32_t i = 0; i < kCount; ++i)
    {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(Lookup(reader, "s1000", key.c_str()), std::to_string(i)) << key;
    }
}

// Here no header repeats, so each one clears the running map. A section must hold its own k and
// nothing carried over, not even the empty key that a re-entry would leave.
TEST(IniReaderLargeFile, HundredThousandSectionsEachWithItsOwnKey)
{
    const int32_t kSections = 100000;
    std::string text;
    for (int32_t i = 0; i < kSections; ++i)
    {
        text += "[s" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(KestTest::WriteFile("sections.ini", text));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("sections.ini"));
    for (int32_t i = 0; i < kSections; ++i)
    {
        const std::string section = "s" + std::to_string(i);
        // The default -1 cannot be mistaken for a stored value, since the numbers written start at
        // 0.
        ASSERT_EQ(reader.ReadInt32(section.c_str(), "k", -1), i) << section;
        ASSERT_EQ(Lookup(reader, section.c_str(), ""), kAbsent) << section;
    }
    EXPECT_EQ(Lookup(reader, "s100000", "k"), kAbsent);
}

// Only a regular file is read, and the reader never blocks on a path or
// reads without end; whatever the path, no descriptor stays open.
struct CPathCase
{
    const char* lpName;
    // An empty result means that the preparation failed, which the test reports before it touches
    // the reader.
    std::string (*lpMake)(); // prepares the path and returns it
    // Passed to ReadConfig as the largest file size accepted. A file of exactly this size is still
    // read.
    std::size_t nMaxSize;
    // Stands for two things: the return value of ReadConfig, and whether k=v can be looked up
    // afterwards.
    bool bRead;
};

std::ostream& operator<<(std::ostream& refOut, const CPathCase& refCase) { return refOut << refCase.lpName; }

std::string SizedFile(std::size_t nSize)
{
    std::string text = "[config]\nk=v\n";
    // The fixed text is 13 bytes, so a size of 100 adds 87 '#' characters, which form one comment
    // line and leave k=v untouched. A size under 13 would cut the text itself.
    text.resize(nSize, '#');
    return KestTest::WriteFile("sized.ini", text) ? "sized.ini" : "";
}

// The link, FIFO and directory rows need names that do not exist yet, since symlink, mkfifo and
// mkdir fail on an existing one and the row then yields an empty path.
const CPathCase kPathCases[] = {
    {"RegularFile", [] { return SizedFile(100); }, CIniReader::kNoSizeLimit, true},
    {"SymbolicLinkToARegularFile",
     [] {
         SizedFile(100);
         // The target is relative and is resolved from the link's own directory, so both names
         // must lie side by side.
         return std::string(symlink("sized.ini", "link.ini") == 0 ? "link.ini" : "");
     },
     CIniReader::kNoSizeLimit, true},
    {"SizeAtTheLimit", [] { return SizedFile(4096); }, 4096, true},
    {"SizeOneOverTheLimit", [] { return SizedFile(4097); }, 4096, false},
    {"Fifo", [] { return std::string(mkfifo("fifo.ini", 0600) == 0 ? "fifo.ini" : ""); }, CIniReader::kNoSizeLimit,
     false},
    {"Directory", [] { return std::string(mkdir("dir.ini", 0700) == 0 ? "dir.ini" : ""); }, CIniReader::kNoSizeLimit,
     false},
    {"EndlessDevice", [] { return std::string("/dev/zero"); }, CIniReader::kNoSizeLimit, false},
    {"EmptyDevice", [] { return std::string("/dev/null"); }, CIniReader::kNoSizeLimit, false},
    // A regular file whose read fails (EIO at offset 0).
    {"ReadError", [] { return std::string("/proc/self/mem"); }, CIniReader::kNoSizeLimit, false},
    {"Missing", [] { return std::string("missing.ini"); }, CIniReader::kNoSizeLimit, false},
};

class IniReaderPath : public testing::TestWithParam<CPathCase>
{
};

TEST_P(IniReaderPath, ReadsOnlyARegularFileWithinTheLimit)
{
    const std::string path = GetParam().lpMake();
    ASSERT_FALSE(path.empty());
    // Counted after the path is prepared and before the reader exists, so a difference later on
    // comes from the reader.
    const std::size_t fdsBefore = KestTest::CountOpenFds();
    // A reader that blocks on the FIFO ends the process instead of the run.
    alarm(20);
    CIniReader reader;
    EXPECT_EQ(reader.ReadConfig(path.c_str(), GetParam().nMaxSize), GetParam().bRead);
    // Cancels the pending signal, which would otherwise end the process during some later test.
    alarm(0);
    // The reader is still alive here, so this also shows that it does not keep the file open until
    // it is destroyed.
    EXPECT_EQ(KestTest::CountOpenFds(), fdsBefore);
    // A refused path must leave nothing behind: the look-up gives kAbsent, not part of a file that
    // was turned down.
    EXPECT_EQ(Lookup(reader, "config", "k"), GetParam().bRead ? "v" : kAbsent);
}

INSTANTIATE_TEST_SUITE_P(Table, IniReaderPath, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<CPathCase>& refInfo) { return refInfo.param.lpName; });

// The fixtures above only prove termination; these show nothing of a huge
// line is lost or cut.
TEST(IniReaderRobustness, HugeLinesKeptWhole)
{
    ASSERT_TRUE(KestTest::WriteFile("huge.ini", "[config]\nk=" + std::string(8 << 20, 'v')));
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig("huge.ini"));
    // The value runs to the end of the file without a line feed and must come back with its full
    // 8388608 characters.
    EXPECT_EQ(reader.ReadString("config", "k", "").size(), static_cast<std::size_t>(8 << 20));

    const std::string strName(4 << 20, 's');
    ASSERT_TRUE(KestTest::WriteFile("huge.ini", "[" + strName + "]\nk=1\n"));
    // Uses the same reader again, so the huge value from the first file has to make way for the
    // new contents.
    ASSERT_TRUE(reader.ReadConfig("huge.ini"));
    EXPECT_EQ(reader.ReadString(strName.c_str(), "k", ""), "1");
}

} // namespace
