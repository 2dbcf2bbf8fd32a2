// What the dump host says when the library's start fails: the library's
// lines name the failing call, not the cause, and the usual causes are in
// the configuration file (a [Config] section, a misspelt key, an empty or
// foreign local_addr) or, in ring mode, in the ring it names (absent, of
// another owner, not readable by this user). The file the start read is
// read here again, for the hint only, with the library's own reader and its
// table of keys (ConfigKeys.h), so the hint sees what the library saw, and
// follows the receive mode it asks for.
#ifndef KEST_TOOLS_CONFIG_HINT_H
#define KEST_TOOLS_CONFIG_HINT_H

#include <cstdio>
#include <string>

namespace Kest_Tools
{

// Lines "kest_gfex_dump: hint: ..." on lpOut about lpRead, the file the
// start read, named as lpPath, the user's file (lpRead is a private copy
// of it when refSet, the keys the copy set such as "rx_timestamp=hw", is
// not empty): the section the library expects ("config") and the other
// sections, the keys found and not found (with the defaults then used),
// values the library refuses or replaces by the default, keys it does not
// know; then, by receive mode, the socket modes' addresses that cannot work
// on this host or are not in dotted-quad form, and the keys of the mode that
// do not go together; in ring mode the ring: its name, whether its file is
// there and readable by this user, its owner against ring_owner, its mode
// and layout, and the group to join or the feed to start.
void PrintConfigHint(FILE* lpOut, const char* lpPath, const char* lpRead, const std::string& refSet);

enum EConfigReceiveMode
{
    CONFIG_MODE_SOCKET,  // socket or burst mode, and a value the start refuses
    CONFIG_MODE_XDP,
    CONFIG_MODE_RING,
};

// The receive mode the file asks for, read as the library reads it (socket
// when it cannot be read).
EConfigReceiveMode ConfigReceiveMode(const char* lpPath);

} // namespace Kest_Tools

#endif // KEST_TOOLS_CONFIG_HINT_H
