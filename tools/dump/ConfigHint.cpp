#include "ConfigHint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/gfex/network/include/ConfigKeys.h"

namespace Kest_Tools
{

namespace
{

using Kest_J62::CConfigKey;
using Kest_J62::kConfigSection;

const char kPrefix[] = "kest_gfex_dump: hint: ";

// What an absent key gives, as the hints name it: "1234", "-1: not pinned",
// "empty: no interface to join on".
std::string DefaultText(const CConfigKey& refKey)
{
    std::string text = refKey.m_default[0] != '\0' ? refKey.m_default : "empty";
    if (refKey.m_defaultMeans[0] != '\0')
    {
        text += std::string(": ") + refKey.m_defaultMeans;
    }
    return text;
}

// Reads the file with the library's own reader and limit; the reason on
// failure.
bool ReadFile(Kest_J62::CIniReader& refReader, const char* lpPath, std::string& refReason)
{
    struct stat info;
    if (::stat(lpPath, &info) != 0)
    {
        refReason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        refReason = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > Kest_J62::kConfigMaxSize)
    {
        refReason = "larger than the " + std::to_string(Kest_J62::kConfigMaxSize) + " bytes the library reads";
        return false;
    }
    errno = 0;
    if (!refReader.ReadConfig(lpPath, Kest_J62::kConfigMaxSize))
    {
        refReason = errno != 0 ? std::strerror(errno) : "the read failed";
        return false;
    }
    return true;
}

bool IsLocalAddress(const struct in_addr& refAddress)
{
    struct ifaddrs* lpList = nullptr;
    if (::getifaddrs(&lpList) != 0)
    {
        return true;  // cannot tell: say nothing
    }
    bool bFound = false;
    for (struct ifaddrs* lpAt = lpList; lpAt != nullptr && !bFound; lpAt = lpAt->ifa_next)
    {
        bFound = lpAt->ifa_addr != nullptr && lpAt->ifa_addr->sa_family == AF_INET &&
                 reinterpret_cast<const struct sockaddr_in*>(lpAt->ifa_addr)->sin_addr.s_addr == refAddress.s_addr;
    }
    ::freeifaddrs(lpList);
    return bFound;
}

std::string Joined(const std::vector<std::string>& refItems)
{
    std::string text;
    for (const std::string& item : refItems)
    {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

} // namespace

void PrintConfigHint(FILE* lpOut, const char* lpPath)
{
    Kest_J62::CIniReader reader;
    std::string reason;
    if (!ReadFile(reader, lpPath, reason))
    {
        std::fprintf(lpOut, "%scannot read %s: %s\n", kPrefix, lpPath, reason.c_str());
        return;
    }
    char real[PATH_MAX];
    std::fprintf(lpOut, "%sread %s (%s); the library takes its keys from section [%s]\n", kPrefix, lpPath,
                 ::realpath(lpPath, real) != nullptr ? real : lpPath, kConfigSection);

    std::vector<std::string> others;
    bool bConfig = false;
    reader.ForEachSection([&](std::string_view name) {
        if (name == kConfigSection)
        {
            bConfig = true;
        }
        else
        {
            others.push_back("[" + std::string(name) + "]");
        }
    });
    if (!bConfig)
    {
        std::fprintf(lpOut, "%sno section [%s] (names match exactly, case included); sections in the file: %s\n",
                     kPrefix, kConfigSection, others.empty() ? "none" : Joined(others).c_str());
    }
    else if (!others.empty())
    {
        std::fprintf(lpOut,
                     "%sthe library reads no key of the other sections: %s (a line holding a '[' and a ']' "
                     "starts one, even where they stand in a comment or a value)\n",
                     kPrefix, Joined(others).c_str());
    }

    std::vector<std::string> found;
    std::vector<std::string> missing;
    std::vector<std::string> values;
    for (const CConfigKey& refKey : Kest_J62::kConfigKeys)
    {
        if (!reader.HasKey(kConfigSection, refKey.m_name))
        {
            if (!refKey.m_optional)
            {
                missing.push_back(std::string(refKey.m_name) + " (" + DefaultText(refKey) + ")");
            }
            continue;
        }
        const std::string value(Kest_J62::ReadConfigText(reader, refKey));
        const std::string line = std::string(refKey.m_name) + "=" + value;
        found.push_back(line);
        int64_t number = 0;
        switch (Kest_J62::CheckConfigValue(refKey, value, number))
        {
        case Kest_J62::CONFIG_VALUE_USED:
            break;
        case Kest_J62::CONFIG_VALUE_DEFAULTED:
            values.push_back(line + " is outside " + refKey.m_accepted + ": a warning, and the default (" +
                             DefaultText(refKey) + ")");
            break;
        case Kest_J62::CONFIG_VALUE_REFUSED:
            values.push_back(line + " is not accepted (" + refKey.m_accepted + "): the start fails on it");
            break;
        }
    }
    if (!found.empty())
    {
        std::fprintf(lpOut, "%sfound: %s\n", kPrefix, Joined(found).c_str());
    }
    if (!missing.empty())
    {
        std::fprintf(lpOut, "%snot found, the default used: %s\n", kPrefix, Joined(missing).c_str());
    }
    for (const std::string& refLine : values)
    {
        std::fprintf(lpOut, "%s%s\n", kPrefix, refLine.c_str());
    }
    std::set<std::string> unknown;
    reader.ForEachKey(kConfigSection, [&](std::string_view key, std::string_view) {
        if (Kest_J62::FindConfigKey(key) == nullptr)
        {
            unknown.insert(std::string(key));
        }
    });
    if (!unknown.empty())
    {
        std::fprintf(lpOut, "%skeys the library does not know in [%s]: %s\n", kPrefix, kConfigSection,
                     Joined(std::vector<std::string>(unknown.begin(), unknown.end())).c_str());
    }

    // The addresses the join needs, read as the library reads them.
    const std::string group(Kest_J62::ReadConfigText(reader, Kest_J62::ConfigKey("multicast_addr")));
    struct in_addr address;
    switch (Kest_J62::ReadConfigAddress(group.c_str(), address))
    {
    case Kest_J62::ADDRESS_INVALID:
        std::fprintf(lpOut, "%smulticast_addr '%s' is not an IPv4 address\n", kPrefix, group.c_str());
        break;
    case Kest_J62::ADDRESS_OTHER_FORM:
        std::fprintf(lpOut, "%smulticast_addr '%s' is not in dotted-quad form: the library reads it as %s\n",
                     kPrefix, group.c_str(), ::inet_ntoa(address));
        [[fallthrough]];
    case Kest_J62::ADDRESS_DOTTED_QUAD:
        if (!IN_MULTICAST(ntohl(address.s_addr)))
        {
            std::fprintf(lpOut, "%smulticast_addr '%s' is not an IPv4 multicast group\n", kPrefix, group.c_str());
        }
        break;
    }
    const std::string local(Kest_J62::ReadConfigText(reader, Kest_J62::ConfigKey("local_addr")));
    if (local.empty())
    {
        std::fprintf(lpOut, "%sset local_addr to the IPv4 address of the interface that receives the feed\n",
                     kPrefix);
        return;
    }
    switch (Kest_J62::ReadConfigAddress(local.c_str(), address))
    {
    case Kest_J62::ADDRESS_INVALID:
        std::fprintf(lpOut, "%slocal_addr '%s' is not an IPv4 address\n", kPrefix, local.c_str());
        return;
    case Kest_J62::ADDRESS_OTHER_FORM:
        std::fprintf(lpOut, "%slocal_addr '%s' is not in dotted-quad form: the library reads it as %s\n", kPrefix,
                     local.c_str(), ::inet_ntoa(address));
        break;
    case Kest_J62::ADDRESS_DOTTED_QUAD:
        break;
    }
    if (!IsLocalAddress(address))
    {
        std::fprintf(lpOut, "%slocal_addr %s is not an address of this host's interfaces\n", kPrefix, local.c_str());
    }
}

} // namespace Kest_Tools
