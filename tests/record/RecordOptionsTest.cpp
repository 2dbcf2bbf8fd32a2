// The recorder's file options as its main will parse them: tcpdump's
// letters, the tools' checks and their one form of refusal.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "RecordFile.h"
#include "TestSupport.h"
#include "ToolCli.h"

using namespace Kest_Tools;

namespace
{

// One Parse call hands this back, and the tests check it: the status, what went to stderr and the
// options as filled in. A status of -1 means the arguments were taken; a refusal gives
// kExitBadArguments and its text in m_err.
struct CParsed
{
    int m_status;
    std::string m_err;
    CRecordFileOptions m_options;
};

// Takes the arguments by value because it adds the program name and passes out writable pointers
// into the strings.
CParsed Parse(std::vector<std::string> arguments)
{
    CParsed parsed;
    CLI::App app("records a ring");
    PrepareToolApp(app, "kest_gfex_record");
    AddRecordFileOptions(app, parsed.m_options);
    // The name has to go in before any pointer is taken: inserting moves the strings, which would
    // leave earlier pointers dangling.
    arguments.insert(arguments.begin(), "kest_gfex_record");
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
        // For an empty argument this points at the terminating null, so the case with an empty
        // file name still passes a valid C string.
        argv.push_back(&argument[0]);
    }
    testing::internal::CaptureStderr();
    parsed.m_status = ParseToolArgs(app, static_cast<int>(argv.size()), argv.data());
    parsed.m_err = testing::internal::GetCapturedStderr();
    return parsed;
}

} // namespace

TEST(RecordOptions, TakesTcpdumpsOptions)
{
    const CParsed all = Parse({"-w", "rec-%H", "-C", "010", "-G", "60", "-W", "5", "-z", "sh"});
    ASSERT_EQ(all.m_status, -1) << all.m_err;
    EXPECT_EQ(all.m_options.m_path, "rec-%H");
    EXPECT_EQ(all.m_options.m_fileSizeMillions, 10u) << "decimal, leading zeros and all";
    EXPECT_EQ(all.m_options.m_rotateSeconds, 60u);
    EXPECT_EQ(all.m_options.m_fileCount, 5u);
    EXPECT_EQ(all.m_options.m_postRotate, "sh");

    // Any order: the checks look at the other options once all are read.
    const CParsed later = Parse({"-z", "/bin/sh", "-W", "2", "--file-size", "1", "--write", "f"});
    ASSERT_EQ(later.m_status, -1) << later.m_err;
    EXPECT_EQ(later.m_options.m_postRotate, "/bin/sh");

    const CParsed plain = Parse({"-w", "-"});
    ASSERT_EQ(plain.m_status, -1) << plain.m_err;
    EXPECT_EQ(plain.m_options.m_path, "-");
    // Since -C 0 is refused, 0 here can only mean that no size was given.
    EXPECT_EQ(plain.m_options.m_fileSizeMillions, 0u);
}

// Each refusal names the option and why, then points to --help, and the
// status is the tools' one for bad arguments.
TEST(RecordOptions, RefusalsReadAsTheToolsOthers)
{
    struct CCase
    {
        std::vector<std::string> m_args;
        std::string m_line;
    };
    // Each row meets the other rules so that one check alone can refuse it: -W -1 comes with -C 1,
    // which leaves the range as the only fault.
    const CCase cases[] = {
        {{}, "--write is required"},
        {{"-w", ""}, "--write: an empty string is not a valid file name"},
        {{"-w", "-", "-C", "1"}, "--file-size: standard output (-w -) cannot be rotated"},
        {{"-w", "-", "-G", "1"}, "--rotate-seconds: standard output (-w -) cannot be rotated"},
        {{"-w", "f", "-W", "3"}, "--file-count: needs -C or -G"},
        {{"-w", "f", "-z", "sh"}, "--post-rotate: needs -C or -G"},
        {{"-w", "f", "-G", "1", "-z", "kest-no-such-command"},
         "--post-rotate: 'kest-no-such-command' is not a command found in PATH nor a file that can be run"},
        {{"-w", "f", "-C", "0"}, "--file-size: '0' is not a whole number from 1 to 1000000000"},
        {{"-w", "f", "-G", "0x10"}, "--rotate-seconds: '0x10' is not a whole number from 1 to 2147483647"},
        {{"-w", "f", "-W", "-1", "-C", "1"}, "--file-count: '-1' is not a whole number from 1 to 2147483647"},
    };
    for (const CCase& c : cases)
    {
        std::string shown;
        for (const std::string& a : c.m_args)
        {
            // Brackets keep an empty argument visible in the trace: -w and an empty string show as
            // [-w][].
            shown += "[" + a + "]";
        }
        SCOPED_TRACE(shown);
        const CParsed parsed = Parse(c.m_args);
        EXPECT_EQ(parsed.m_status, kExitBadArguments);
        // Compares the whole of stderr, so an extra line fails too.
        EXPECT_EQ(parsed.m_err, "kest_gfex_record: " + c.m_line + "\nTry 'kest_gfex_record --help'.\n");
    }
}
