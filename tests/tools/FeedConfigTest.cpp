// The feed service's look at publish_ring against the library's own INI
// reader: over files of every layout the reader has rules for, both find
// the same value, or both find none.
#include <gtest/gtest.h>

#include <string>

#include "FeedConfig.h"
#include "TestSupport.h"
#include "public/config/IniReader.h"

namespace
{

// The row holds no expected result: the library's reader supplies it at run time, so a new layout
// needs only a label and a text.
struct CFeedConfigCase
{
    const char* m_label;
    std::string m_text;
};

// The labels only describe the rows and show up in failure messages. A row passes when both
// readers agree, whichever value they agree on.
const CFeedConfigCase kCases[] = {
    {"plain", "[config]\npublish_ring=md\n"},
    {"blanks and a comment", "[config]\n  publish_ring = md  # the feed\n"},
    {"tabs", "[config]\n\tpublish_ring\t=\tmd\n"},
    {"empty value", "[config]\npublish_ring=\n"},
    {"absent", "[config]\nlocal_addr=127.0.0.1\n"},
    {"in another section", "[other]\npublish_ring=md\n"},
    {"before any header", "publish_ring=md\n[config]\n"},
    {"commented out", "[config]\n#publish_ring=md\n"},
    {"repeated, the last wins", "[config]\npublish_ring=a\npublish_ring=b\n"},
    {"carriage return", "[config]\r\npublish_ring=md\r\n"},
    {"two carriage returns", "[config]\npublish_ring=md\r\r\n"},
    {"a lone carriage return", "[config]\npublish_ring=\r\n"},
    {"no final newline", "[config]\npublish_ring=md"},
    {"section re-entered keeps the running keys", "[config]\npublish_ring=a\n[other]\nfoo=1\n[config]\nx=1\n"},
    {"re-entered after the key", "[config]\nx=1\n[other]\npublish_ring=b\n[config]\n"},
    {"brackets in the value make a header", "[config]\npublish_ring=[x]\n"},
    {"brackets in a comment make a header", "[config]\npublish_ring=md # see [x]\n"},
    {"indented header", "  [config]\npublish_ring=md\n"},
    {"header with blanks inside", "[ config ]\npublish_ring=md\n"},
    {"key case", "[config]\nPublish_Ring=md\n"},
    {"equals in the value", "[config]\npublish_ring==md\n"},
    {"closing bracket first", "]config[\npublish_ring=md\n"},
    {"empty file", ""},
};

TEST(FeedConfig, FindsPublishRingAsTheLibraryReadsIt)
{
    for (const CFeedConfigCase& c : kCases)
    {
        SCOPED_TRACE(c.m_label);
        // Every row overwrites the same file, so a failed write ends the test here; going on would
        // compare the readers over the previous row's text.
        ASSERT_TRUE(KestTest::WriteFile("feed.ini", c.m_text));
        Kest_J62::CIniReader reader;
        ASSERT_TRUE(reader.ReadConfig("feed.ini"));
        // Presence is asked separately because ReadString's default is the empty string: by value
        // alone, the "empty value" row would look the same as "absent".
        const bool bLibrary = reader.HasKey("config", "publish_ring");
        const std::string library = reader.ReadString("config", "publish_ring", "");

        std::string text;
        std::string why;
        ASSERT_TRUE(Kest_Tools::ReadConfigText("feed.ini", text, why)) << why;
        std::string value;
        const bool bFeed = Kest_Tools::FindConfigKey(text, "config", "publish_ring", value);
        EXPECT_EQ(bFeed, bLibrary);
        // When only one side finds the key, the check above has already failed, and comparing
        // values would add only a second, misleading message.
        if (bFeed && bLibrary)
        {
            EXPECT_EQ(value, library);
        }
    }
}

TEST(FeedConfig, ReadsOnlyRegularFilesOfAtMostOneMebibyte)
{
    std::string text;
    std::string why;
    EXPECT_FALSE(Kest_Tools::ReadConfigText("missing.ini", text, why));
    EXPECT_EQ(why, "open: No such file or directory");
    // The current directory exists, so this refusal concerns the kind of file, while the missing
    // file above fails at open with the system's error text.
    EXPECT_FALSE(Kest_Tools::ReadConfigText(".", text, why));
    EXPECT_EQ(why, "not a regular file of at most 1 MiB");
    // The limit is 1 << 20 = 1048576 bytes and is inclusive: 1048577 bytes are refused here, and
    // exactly 1048576 are accepted below.
    ASSERT_TRUE(KestTest::WriteFile("big.ini", std::string((1 << 20) + 1, '#')));
    EXPECT_FALSE(Kest_Tools::ReadConfigText("big.ini", text, why));
    ASSERT_TRUE(KestTest::WriteFile("full.ini", std::string(1 << 20, '#')));
    EXPECT_TRUE(Kest_Tools::ReadConfigText("full.ini", text, why)) << why;
    // The size shows that a file at the limit comes back whole, not cut short.
    EXPECT_EQ(text.size(), std::size_t{1} << 20);
}

} // namespace
