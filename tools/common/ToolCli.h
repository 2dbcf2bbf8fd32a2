// Command lines of the tools, on CLI11: one look for every tool's --help,
// one form for every refusal ("TOOL: --option: why" and a pointer to
// --help), and one exit status for bad arguments.
//
// CLI11 reports through exceptions; they are caught in ParseToolArgs and
// nowhere else, so no other code of the tools sees one.
#ifndef KEST_TOOLS_TOOL_CLI_H
#define KEST_TOOLS_TOOL_CLI_H

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "ToolExit.h"

namespace Kest_Tools
{

// Gives refApp the tools' help layout: each option's default, what it needs
// and what it excludes are appended to its description from the option
// itself, so the text cannot drift from the checks.
void PrepareToolApp(CLI::App& refApp, const char* lpTool);

// Parses the command line. Returns -1 when the tool should go on; otherwise
// the status to exit with, the text already printed: 0 after --help or
// --version (on stdout), kExitBadArguments after a refusal (on stderr).
int ParseToolArgs(CLI::App& refApp, int nArgc, char** lpArgv);

// Checks for ->check(). CLI11's own number conversion accepts "-1" for an
// unsigned value (it wraps), reads "010" as octal and "0x10" as hex, and
// takes "nan"; these accept plain decimal text only. Each message quotes the
// refused text; CLI11 puts the option's name in front.
//
// WholeNumber reads its digits as decimal, leading zeros and all ("010" is
// ten), and refuses any sign, blank, "0x" or other base. An accepted text is
// rewritten in its plain decimal form, which is what CLI11 then converts:
// ParseToolArgs lets these checks change the text, which ->check() alone
// does not, so every option with one reads "010" as ten.
CLI::Validator WholeNumber(uint64_t nMin, uint64_t nMax);
// A finite decimal number, at least 0 (bPositive false) or above 0.
CLI::Validator RealNumber(bool bPositive);
// Dotted-quad IPv4 address, and one in 224.0.0.0/4.
CLI::Validator Ipv4Address();
CLI::Validator MulticastAddress();

} // namespace Kest_Tools

#endif // KEST_TOOLS_TOOL_CLI_H
