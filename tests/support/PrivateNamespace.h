// The guard of everything that sends: true only when the interfaces of this
// network namespace are those tests/netns-run creates (lo, v0, v1), so no
// datagram sent here can reach a real network. Header-only, no dependencies
// beyond the C++ library, for tests and fuzz targets alike.
#ifndef KEST_PRIVATE_NAMESPACE_H
#define KEST_PRIVATE_NAMESPACE_H

#include <cstdint>
#include <fstream>
#include <string>

inline bool KestInPrivateNamespace()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    int32_t lineNo = 0;
    while (std::getline(dev, line))
    {
        if (++lineNo <= 2)
        {
            continue;
        }
        const std::size_t start = line.find_first_not_of(' ');
        const std::string name = line.substr(start, line.find(':') - start);
        if (name != "lo" && name != "v0" && name != "v1")
        {
            return false;
        }
    }
    // An unreadable file proves nothing.
    return lineNo >= 3;
}

#endif // KEST_PRIVATE_NAMESPACE_H
