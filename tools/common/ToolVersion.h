// --version of the tools: the release they were built from (the public
// header's macros) and, for a tool that loads it, the real file of the
// shared object this process runs on, so a user sees which library a tool
// uses when several are installed.
#ifndef KEST_TOOLS_TOOL_VERSION_H
#define KEST_TOOLS_TOOL_VERSION_H

#include <string>

#include "KestNetGfexMdApi.h"

#define KEST_TOOLS_TEXT(x) #x
#define KEST_TOOLS_NUMBER(x) KEST_TOOLS_TEXT(x)

namespace Kest_Tools
{

// "1.4.0"
inline constexpr char kReleaseVersion[] = KEST_TOOLS_NUMBER(KEST_GFEX_MD_VERSION_MAJOR) "." KEST_TOOLS_NUMBER(
    KEST_GFEX_MD_VERSION_MINOR) "." KEST_TOOLS_NUMBER(KEST_GFEX_MD_VERSION_PATCH);

// "kest_gfex_dump 1.4.0"
inline std::string ToolVersionLine(const char* lpTool)
{
    return std::string(lpTool) + " " + kReleaseVersion;
}

// The resolved path of the libkest_gfex_md file loaded into this process,
// found with dladdr on the factory; a text in parentheses when it cannot be
// found. Defined in the kest_tools_library target, which links the library.
std::string LoadedLibraryFile();

} // namespace Kest_Tools

#undef KEST_TOOLS_NUMBER
#undef KEST_TOOLS_TEXT

#endif // KEST_TOOLS_TOOL_VERSION_H
