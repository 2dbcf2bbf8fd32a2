// The recorder's file options on CLI11, as the tools parse theirs.
#include <CLI/CLI.hpp>

#include "RecordFile.h"
#include "ToolCli.h"

namespace Kest_Tools
{

namespace
{

// A check that looks at other options: CLI11 counts every option before it
// runs any check, so their counts and texts are there whatever the order.
CLI::Validator Needs(const std::function<std::string()>& refWhy)
{
    // The option's own text is ignored: the verdict is whatever refWhy returns, where CLI11 takes
    // an empty string as a pass and anything else as the error. refWhy is captured by copy, so the
    // validator may outlive the caller's argument.
    return CLI::Validator([refWhy](std::string&) { return refWhy(); }, "");
}

// Reads the texts CLI11 has collected instead of m_path, which need not be filled in yet when
// another option's check runs. Only a text of exactly "-" counts; "./-" is an ordinary file name.
bool ToStandardOutput(const CLI::Option* lpWrite)
{
    for (const std::string& value : lpWrite->results())
    {
        if (value == "-")
        {
            return true;
        }
    }
    return false;
}

} // namespace

// The options are bound to refOptions by reference, so it has to live until refApp has parsed.
void AddRecordFileOptions(CLI::App& refApp, CRecordFileOptions& refOptions)
{
    const char kGroup[] = "Output files";
    CLI::Option* lpWrite =
        refApp
            .add_option("-w,--write", refOptions.m_path,
                        "write the datagrams to FILE as pcapng (- for\n"
                        "standard output); an existing FILE is replaced,\n"
                        "but never through a link, nor unless a regular\n"
                        "file")
            ->type_name("FILE")
            ->required()
            ->check(CLI::Validator(
                [](std::string& refText) {
                    // required() only asks that -w be given; an empty text given with it is
                    // refused here.
                    return refText.empty() ? std::string("an empty string is not a valid file name") : std::string();
                },
                ""))
            ->group(kGroup);
    // The pointer is captured by value because the check runs during the parse, after this
    // function has returned; the option itself belongs to refApp.
    const auto notToStandardOutput = [lpWrite] {
        return ToStandardOutput(lpWrite) ? std::string("standard output (-w -) cannot be rotated") : std::string();
    };
    CLI::Option* lpSize =
        refApp
            .add_option("-C,--file-size", refOptions.m_fileSizeMillions,
                        "before each datagram, start a new file once this\n"
                        "one is larger than MB millions of bytes: FILE,\n"
                        "FILE1, FILE2...")
            ->type_name("MB")
            ->check(WholeNumber(1, 1000000000))
            ->check(Needs(notToStandardOutput))
            ->group(kGroup);
    CLI::Option* lpSeconds =
        refApp
            .add_option("-G,--rotate-seconds", refOptions.m_rotateSeconds,
                        "before each datagram, start a new file once SEC\n"
                        "seconds have passed; FILE is a strftime(3) format\n"
                        "of local time (FILE%Y%m%d-%H%M%S)")
            ->type_name("SEC")
            ->check(WholeNumber(1, 2147483647))
            ->check(Needs(notToStandardOutput))
            ->group(kGroup);
    // Either option is enough: with -C alone the counts are 1 and 0, the text is empty and the
    // check passes. Only when both are 0 are -W and -z refused.
    const auto rotating = [lpSize, lpSeconds] {
        return lpSize->count() == 0 && lpSeconds->count() == 0 ? std::string("needs -C or -G") : std::string();
    };
    refApp
        .add_option("-W,--file-count", refOptions.m_fileCount,
                    "with -C: N files, numbered with zeros in front,\n"
                    "then the first is written again; with -G alone:\n"
                    "stop (status 0) after N files")
        ->type_name("N")
        ->check(WholeNumber(1, 2147483647))
        ->check(Needs(rotating))
        ->group(kGroup);
    refApp
        .add_option("-z,--post-rotate", refOptions.m_postRotate,
                    "run CMD FILE, without a shell and at the lowest\n"
                    "priority, on each file a rotation closes (e.g.\n"
                    "gzip); a failure is reported, recording goes on")
        ->type_name("CMD")
        ->check(CLI::Validator(
            [](std::string& refText) {
                // Looked up during the parse, so a mistyped command is an error at once and not at
                // the first rotation. The path found is dropped: the option keeps the text as
                // typed.
                return FindRecordCommand(refText).empty()
                           ? "'" + refText + "' is not a command found in PATH nor a file that can be run"
                           : std::string();
            },
            ""))
        ->check(Needs(rotating))
        ->group(kGroup);
}

} // namespace Kest_Tools
