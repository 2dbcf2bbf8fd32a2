// What the dump host says when the library's start fails: the library's
// lines name the failing call, not the cause, and the usual causes are in
// the configuration file (a [Config] section, a misspelt key, an empty or
// foreign local_addr). The file is read here again, for the hint only, the
// way the library reads a well-formed one.
#ifndef KEST_TOOLS_CONFIG_HINT_H
#define KEST_TOOLS_CONFIG_HINT_H

#include <cstdio>

namespace Kest_Tools
{

// Lines "kest_gfex_dump: hint: ..." on lpOut: the file read, the section
// the library expects ("config"), the keys found and not found (with the
// defaults then used), keys it does not know, and addresses that cannot
// work on this host.
void PrintConfigHint(FILE* lpOut, const char* lpPath);

} // namespace Kest_Tools

#endif // KEST_TOOLS_CONFIG_HINT_H
