// --rcvbuf and --batch: the configuration file with keys replaced for one
// run. The library reads one file and takes no other input, so the dump
// host hands it a private copy (mkstemp) in which the keys are set inside
// section config.
//
// The copy keeps every other line as it is and places the keys on lines of
// their own after the last line the library counts in section config. A
// second [config] block is never appended: the library does not continue a
// section it meets again, the keys read before would be lost.
#ifndef KEST_TOOLS_CONFIG_OVERRIDE_H
#define KEST_TOOLS_CONFIG_OVERRIDE_H

#include <string>
#include <utility>
#include <vector>

namespace Kest_Tools
{

typedef std::vector<std::pair<std::string, std::string>> CKeyValues;

// refText with every line of section config that sets one of refKeys
// removed and "key=value" lines for all of them added after that section's
// last line (a file without the section gets one at its end). Lines are
// read as the library reads them: split at line feeds; "#" in the first
// column a comment; a line with "[" and "]" anywhere a header named by the
// text between the first "[" and the first "]" after it.
std::string ReplaceKeys(const std::string& refText, const CKeyValues& refKeys);

// Writes ReplaceKeys of the file lpPath to a new file made by mkstemp in
// $TMPDIR (or /tmp) and sets refCopy to its path. False, with refWhy, when
// the file cannot be read or the copy written.
bool WriteConfigCopy(const char* lpPath, const CKeyValues& refKeys, std::string& refCopy, std::string& refWhy);

} // namespace Kest_Tools

#endif // KEST_TOOLS_CONFIG_OVERRIDE_H
