// The dump host's copy of a configuration file with --rcvbuf and --batch
// set, read back with the library's own INI reader: the keys given have
// their new values in section config, and every other key of every section
// reads as it did in the original, whatever the file's layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "ConfigOverride.h"
#include "TestSupport.h"
#include "public/config/IniReader.h"

using namespace Kest_Tools;

namespace
{

// Runs WriteConfigCopy over a table of small INI texts, one layout a row, and compares the copy
// with the original by reading both through CIniReader. A row becomes one parameterized test: it
// writes original.ini, has the copy made, notes its text and mode, removes it and stores the text
// again as copy.ini. The comparison goes over fixed lists of sections and keys, with the word
// absent as the default, so a lost key and a kept one differ. A plain test after the table covers
// two inputs that cannot be copied.
struct CCopyCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, or googletest refuses the suite.
    const char* name;
    std::string text;
};

// googletest finds this overload by argument-dependent lookup and shows the case's name in place
// of a dump of the struct's bytes.
void PrintTo(const CCopyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

// Holds neither rcvbuf nor recv_batch, so a row decides by itself whether, where and how often
// those two occur.
const char kFive[] = "log_level=15\ncpucore=-1\nmulticast_addr=239.6.7.8\nmulticast_port=1234\nlocal_addr=127.0.0.1\n";

const CCopyCase kCopyCases[] = {
    {"FiveKeys", std::string("[config]\n") + kFive},
    {"KeysAlreadySet", std::string("[config]\nrcvbuf=5\n") + kFive + "recv_batch = 2 # old\n"},
    {"KeySetTwice", std::string("[config]\nrecv_batch=2\n") + kFive + "recv_batch=3\n"},
    {"SectionBeforeAnother", std::string("# feed A\n[config]\n") + kFive + "\n[other]\nfoo=1\nrcvbuf=9\n"},
    {"SectionAfterAnother", std::string("[other]\nfoo=1\n[config]\n") + kFive},
    // A section met again does not continue: it takes the running keys.
    {"SectionReentered", "[config]\nmulticast_port=5000\nrcvbuf=7\n[other]\nfoo=1\n[config]\nlocal_addr=127.0.0.1\n"},
    {"SectionReenteredLast", std::string("[config]\n") + kFive + "[other]\nfoo=1\n[config]\n"},
    {"NoConfigSection", "[other]\nlocal_addr=127.0.0.1\n"},
    {"EmptyFile", ""},
    {"KeysBeforeAnyHeader", std::string("rcvbuf=1\nrecv_batch=4\n[config]\n") + kFive},
    {"CarriageReturnLineEnds", "[config]\r\nmulticast_port=32101\r\nrcvbuf=3\r\nlocal_addr=127.0.0.1\r\n"},
    {"NoNewlineAtTheEnd", "[config]\nmulticast_port=32101\nlocal_addr=127.0.0.1"},
    {"CommentedKeysStay", std::string("[config]\n#rcvbuf=1\n") + kFive + "#recv_batch=8\n"},
    // An indented comment with brackets is a header to the library.
    {"BracketsInAnIndentedComment", std::string("[config]\n") + kFive + "  # see [notes]\nrcvbuf=1\n"},
    {"HeaderWithComment", std::string("[config] # receiver\n") + kFive},
};

// The comparison sees just these keys: a row that brings in another key needs it added here, or
// its loss goes unnoticed.
const char* const kConfigKeys[] = {"log_level", "cpucore",   "multicast_addr", "multicast_port",
                                   "local_addr", "rcvbuf",   "recv_batch",     "foo"};

class ConfigOverride : public ::testing::TestWithParam<CCopyCase>
{
};

TEST_P(ConfigOverride, CopyGivesTheNewKeysAndKeepsEveryOther)
{
    const CCopyCase& refCase = GetParam();
    ASSERT_TRUE(KestTest::WriteFile("original.ini", refCase.text));
    const CKeyValues keys = {{"rcvbuf", "33554432"}, {"recv_batch", "32"}};
    std::string copy;
    std::string why;
    ASSERT_TRUE(WriteConfigCopy("original.ini", keys, copy, why)) << why;
    // Read now, because the copy is deleted a few lines down, before the readers run.
    const std::string copied = KestTest::ReadFile(copy);
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // The mask strips the file type that st_mode carries beside the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private copy";
    ASSERT_EQ(std::remove(copy.c_str()), 0);
    EXPECT_EQ(KestTest::ReadFile("original.ini"), refCase.text) << "the file itself is not changed";
    ASSERT_TRUE(KestTest::WriteFile("copy.ini", copied));

    Kest_J62::CIniReader before;
    Kest_J62::CIniReader after;
    ASSERT_TRUE(before.ReadConfig("original.ini"));
    ASSERT_TRUE(after.ReadConfig("copy.ini"));
    SCOPED_TRACE(copied);
    EXPECT_EQ(after.ReadString("config", "rcvbuf", "absent"), "33554432");
    EXPECT_EQ(after.ReadString("config", "recv_batch", "absent"), "32");
    for (const char* lpSection : {"config", "other", ""})
    {
        for (const char* lpKey : kConfigKeys)
        {
            // The section counts too: rcvbuf=9 under [other] in SectionBeforeAnother must still
            // read 9 from the copy.
            const bool replaced = std::string(lpSection) == "config" &&
                                  (std::string(lpKey) == "rcvbuf" || std::string(lpKey) == "recv_batch");
            if (!replaced)
            {
                // With the same default on both sides, a key missing from both files compares
                // equal, while one gained or lost by the copy fails.
                EXPECT_EQ(after.ReadString(lpSection, lpKey, "absent"), before.ReadString(lpSection, lpKey, "absent"))
                    << "[" << lpSection << "] " << lpKey;
            }
        }
    }
    // Never a second block: one more header at most, and only where the
    // original had none of the section.
    std::size_t headersBefore = 0;
    std::size_t headersAfter = 0;
    for (const std::string& refLine : KestTest::SplitLines(refCase.text))
    {
        // rfind from position 0 is a starts-with test, so "[config] # receiver" counts as a header
        // and an indented one does not.
        headersBefore += refLine.rfind("[config]", 0) == 0 ? 1 : 0;
    }
    for (const std::string& refLine : KestTest::SplitLines(copied))
    {
        headersAfter += refLine.rfind("[config]", 0) == 0 ? 1 : 0;
    }
    // EmptyFile has no header and must end with 1; SectionReentered has 2 and must keep 2.
    EXPECT_EQ(headersAfter, headersBefore == 0 ? 1u : headersBefore);
}

INSTANTIATE_TEST_SUITE_P(Tools, ConfigOverride, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CCopyCase>& refInfo) { return refInfo.param.name; });

TEST(ConfigOverrideFile, FileThatCannotBeReadIsRefusedWithTheReason)
{
    std::string copy;
    std::string why;
    EXPECT_FALSE(WriteConfigCopy("absent.ini", {{"rcvbuf", "1"}}, copy, why));
    EXPECT_NE(why.find("absent.ini"), std::string::npos) << why;
    EXPECT_TRUE(copy.empty());
    // Fails if the directory is already there, so the test needs a working directory without
    // leftovers of an earlier run.
    ASSERT_EQ(mkdir("a-directory.ini", 0755), 0);
    EXPECT_FALSE(WriteConfigCopy("a-directory.ini", {{"rcvbuf", "1"}}, copy, why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

} // namespace
