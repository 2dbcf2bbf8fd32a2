// What the dump host says when the library's start fails: the library's
// lines name the failing call, not the cause, and the usual causes are in
// the configuration file (a [Config] section, a misspelt key, an empty or
// foreign local_addr). The file is read here again, for the hint only, with
// the library's own reader and its table of keys (ConfigKeys.h), so the hint
// sees what the library saw.
#ifndef KEST_TOOLS_CONFIG_HINT_H
#define KEST_TOOLS_CONFIG_HINT_H

#include <cstdio>

namespace Kest_Tools
{

// Lines "kest_gfex_dump: hint: ..." on lpOut: the file read, the section
// the library expects ("config") and the other sections, the keys found and
// not found (with the defaults then used), values the library refuses or
// replaces by the default, keys it does not know, and addresses that cannot
// work on this host or are not in dotted-quad form.
void PrintConfigHint(FILE* lpOut, const char* lpPath);

} // namespace Kest_Tools

#endif // KEST_TOOLS_CONFIG_HINT_H
