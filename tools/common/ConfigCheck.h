// The warning every tool that starts the library gives at every start, a
// start that works included: the keys of section [config] the library does
// not know. The library ignores them without a word, so `ring_slot=1024`
// leaves the ring at its default size and `rx_timestmap=sw` leaves the
// stamps off. The file is read with the library's own reader and its table
// of keys (ConfigKeys.h), so a key is unknown exactly when the library
// ignores it.
#ifndef KEST_TOOLS_CONFIG_CHECK_H
#define KEST_TOOLS_CONFIG_CHECK_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace Kest_Tools
{

// The key of the library's table nearest to refKey by edit distance
// (insertions, deletions, substitutions and swaps of two neighbours, each
// one step), when it is close enough to be a slip of the hand: at most a
// third of the longer name's characters differ. Empty otherwise. On a tie
// the table's first.
std::string NearestConfigKey(std::string_view key);

// Reads lpRead as the library reads it and writes one line on lpOut for
// each key of section [config] the library does not know, in file order,
// each once, naming the file as lpShown (the user's file when lpRead is a
// copy of it):
//   TOOL: warning: FILE: the library does not know the key ring_slot in
//   section [config] and ignores it; did you mean ring_slots?
// Nothing when the file cannot be read: the start says why. Returns the
// number of lines written.
std::size_t WarnUnknownConfigKeys(FILE* lpOut, const char* lpTool, const char* lpShown, const char* lpRead);

} // namespace Kest_Tools

#endif // KEST_TOOLS_CONFIG_CHECK_H
