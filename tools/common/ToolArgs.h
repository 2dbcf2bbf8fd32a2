// Command-line helpers shared by the tools.
#ifndef KEST_TOOLS_TOOL_ARGS_H
#define KEST_TOOLS_TOOL_ARGS_H

#include <cstdint>
#include <string>

namespace Kest_Tools
{

// A whole decimal number within [nMin, nMax]; no sign, no spaces, nothing after.
bool ParseUnsigned(const char* lpText, uint64_t nMin, uint64_t nMax, uint64_t& refValue);
// A finite, non-negative decimal number, nothing after it.
bool ParseSeconds(const char* lpText, double& refValue);
// The option getopt_long has just rejected as unknown, for the error message.
std::string OptionName(char** lpArgv);

} // namespace Kest_Tools

#endif // KEST_TOOLS_TOOL_ARGS_H
