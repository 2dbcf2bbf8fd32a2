/*
 * Strict readers for numeric option values, which report a refusal as false and leave refValue
 * untouched, and a helper that names the option getopt_long rejected.
 */
#include "ToolArgs.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace Kest_Tools
{

std::string OptionName(char** lpArgv)
{
    // A short option inside a cluster has no argv entry of its own.
    if (optopt != 0)
    {
        return std::string("-") + static_cast<char>(optopt);
    }
    // getopt_long has already stepped past a rejected long option, so its text is the entry before
    // optind.
    return lpArgv[optind - 1];
}

bool ParseUnsigned(const char* lpText, uint64_t nMin, uint64_t nMax, uint64_t& refValue)
{
    // strtoull would skip leading blanks and wrap "-1" to a huge value, so the text must start
    // with a digit.
    if (lpText == nullptr || !std::isdigit(static_cast<unsigned char>(lpText[0])))
    {
        return false;
    }
    errno = 0;
    char* lpEnd = nullptr;
    const unsigned long long value = std::strtoull(lpText, &lpEnd, 10);
    if (errno != 0 || *lpEnd != '\0' || value < nMin || value > nMax)
    {
        return false;
    }
    refValue = value;
    return true;
}

bool ParseSeconds(const char* lpText, double& refValue)
{
    if (lpText == nullptr || lpText[0] == '\0' || std::isspace(static_cast<unsigned char>(lpText[0])))
    {
        return false;
    }
    errno = 0;
    char* lpEnd = nullptr;
    const double value = std::strtod(lpText, &lpEnd);
    if (errno != 0 || *lpEnd != '\0' || !std::isfinite(value) || value < 0.0)
    {
        return false;
    }
    refValue = value;
    return true;
}

} // namespace Kest_Tools
