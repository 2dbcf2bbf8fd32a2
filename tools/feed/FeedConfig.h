// The one key of the configuration file the feed service looks at itself:
// publish_ring, so that it refuses a file that would start a plain receiver
// and names the ring in its status lines. Read as the library reads the
// file, so a section entered twice or a key repeated gives the library's
// answer.
#ifndef KEST_TOOLS_FEED_CONFIG_H
#define KEST_TOOLS_FEED_CONFIG_H

#include <string>

namespace Kest_Tools
{

// The value of lpKey in section lpSection of the INI text refText, as the
// library's reader gives it. False when the key is absent.
bool FindConfigKey(const std::string& refText, const char* lpSection, const char* lpKey, std::string& refValue);

// Reads the file (a regular file of at most 1 MiB, as the library takes)
// into refText. False with refWhy when it cannot.
bool ReadConfigText(const char* lpPath, std::string& refText, std::string& refWhy);

} // namespace Kest_Tools

#endif // KEST_TOOLS_FEED_CONFIG_H
