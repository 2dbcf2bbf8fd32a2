/*
 * Reads a configuration file on its own and prints hints about it to lpOut: which file it was,
 * which known keys are set, which fall back to a default, which are unknown, and what is wrong
 * with the multicast or local address. PrintConfigHint loads the text with ReadSmallFile, splits
 * it with ParseIni and checks the config section against kKeys. An unreadable file ends the hints
 * after one message, whereas a missing section is treated as an empty one, so the later checks
 * still run. Nothing is returned; the output is advice only.
 */
#include "ConfigHint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Kest_Tools
{

namespace
{

const char kPrefix[] = "kest_gfex_dump: hint: ";
const char kSection[] = "config";
// A real configuration is a few hundred bytes.
constexpr std::size_t kMaxRead = 1 << 20;

struct CKey
{
    const char* m_name;
    const char* m_default;  // what the library uses when the key is absent
    bool m_optional;        // absent is the usual case: not worth a hint
};

// Order here is the order in the found and not-found lists. The default texts are only printed, so
// they must be kept equal to what the library does. A key left out of this table is reported as
// unknown.
const CKey kKeys[] = {
    {"multicast_addr", "239.6.7.8", false},
    {"multicast_port", "1234", false},
    {"local_addr", "empty: no interface to join on", false},
    {"cpucore", "-1: not pinned", false},
    {"log_level", "15", false},
    {"rcvbuf", "0: the kernel's default", true},
    {"recv_batch", "1: one datagram a system call", true},
};

typedef std::map<std::string, std::map<std::string, std::string>> CSections;

std::string Trimmed(const std::string& refText)
{
    const std::size_t first = refText.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    return refText.substr(first, refText.find_last_not_of(" \t") - first + 1);
}

// Sections and keys of a well-formed file: "[name]" headers, "key = value"
// lines, "#" to the end of a line a comment.
CSections ParseIni(const std::string& refText)
{
    CSections sections;
    std::string section;
    std::size_t at = 0;
    while (at < refText.size())
    {
        std::size_t end = refText.find('\n', at);
        if (end == std::string::npos)
        {
            end = refText.size();
        }
        std::string line = refText.substr(at, end - at);
        at = end + 1;
        // The comment goes first, so brackets or an equals sign behind # count for nothing.
        // Without a #, find gives npos and the whole line stays.
        line = line.substr(0, line.find('#'));
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && open < close)
        {
            section = line.substr(open + 1, close - open - 1);
            // Creates the entry even when no key follows, so an empty section is still found and
            // listed.
            sections[section];
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && !Trimmed(line.substr(0, eq)).empty())
        {
            // Splits at the first equals sign, so a value may contain more of them. A repeated key
            // keeps its last value, and keys ahead of any header land under an empty section name.
            sections[section][Trimmed(line.substr(0, eq))] = Trimmed(line.substr(eq + 1));
        }
    }
    return sections;
}

// 0 with the file's text; errno otherwise (EISDIR etc. for what is not a
// regular file: a FIFO would block an ordinary open).
int ReadSmallFile(const char* lpPath, std::string& refText)
{
    const int fd = ::open(lpPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0)
    {
        // Saved first, as close may change errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(info.st_mode))
    {
        ::close(fd);
        // EINVAL marks whatever is neither a regular file nor a directory; PrintConfigHint words
        // it as "not a regular file".
        return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // The size is tested before the append, so the text can exceed kMaxRead (1048576 bytes) by
        // less than one buffer; whatever lies beyond is ignored.
        if (n <= 0 || refText.size() >= kMaxRead)
        {
            break;
        }
        refText.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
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
        // An interface may have no address, so the null test comes first. Both s_addr values are
        // in network order and compare directly.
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
    std::string text;
    const int error = ReadSmallFile(lpPath, text);
    if (error != 0)
    {
        std::fprintf(lpOut, "%scannot read %s: %s\n", kPrefix, lpPath,
                     error == EINVAL ? "not a regular file" : std::strerror(error));
        return;
    }
    char real[PATH_MAX];
    std::fprintf(lpOut, "%sread %s (%s); the library takes its keys from section [%s]\n", kPrefix, lpPath,
                 ::realpath(lpPath, real) != nullptr ? real : lpPath, kSection);

    const CSections sections = ParseIni(text);
    const auto config = sections.find(kSection);
    if (config == sections.end())
    {
        std::vector<std::string> names;
        for (const auto& section : sections)
        {
            names.push_back("[" + section.first + "]");
        }
        std::fprintf(lpOut, "%sno section [%s] (names match exactly, case included); sections in the file: %s\n",
                     kPrefix, kSection, names.empty() ? "none" : Joined(names).c_str());
    }
    // Used when the section is missing, so the loops below need no special case and list the
    // non-optional keys as not found.
    static const std::map<std::string, std::string> kNone;
    const std::map<std::string, std::string>& keys = config == sections.end() ? kNone : config->second;

    std::vector<std::string> found;
    std::vector<std::string> missing;
    for (const CKey& key : kKeys)
    {
        const auto at = keys.find(key.m_name);
        if (at == keys.end())
        {
            if (key.m_optional)
            {
                continue;
            }
            missing.push_back(std::string(key.m_name) + " (" + key.m_default + ")");
        }
        else
        {
            // A key with nothing after the equals sign counts as found; an empty local_addr is
            // picked up again further down.
            found.push_back(std::string(key.m_name) + "=" + at->second);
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
    std::vector<std::string> unknown;
    for (const auto& key : keys)
    {
        bool bKnown = false;
        for (const CKey& known : kKeys)
        {
            bKnown = bKnown || key.first == known.m_name;
        }
        if (!bKnown)
        {
            unknown.push_back(key.first);
        }
    }
    if (!unknown.empty())
    {
        std::fprintf(lpOut, "%skeys the library does not know in [%s]: %s\n", kPrefix, kSection,
                     Joined(unknown).c_str());
    }

    // The addresses the join needs.
    const auto group = keys.find("multicast_addr");
    struct in_addr address;
    // An absent key is skipped, as the list of defaults has covered it. inet_pton runs first
    // because IN_MULTICAST needs the address it fills in.
    if (group != keys.end() &&
        (::inet_pton(AF_INET, group->second.c_str(), &address) != 1 || !IN_MULTICAST(ntohl(address.s_addr))))
    {
        std::fprintf(lpOut, "%smulticast_addr '%s' is not an IPv4 multicast group\n", kPrefix, group->second.c_str());
    }
    const auto local = keys.find("local_addr");
    // From here one message at most: absent or empty, then malformed, then foreign to this host.
    // The order matters, since IsLocalAddress uses the address parsed by the branch before it.
    if (local == keys.end() || local->second.empty())
    {
        std::fprintf(lpOut, "%sset local_addr to the IPv4 address of the interface that receives the feed\n",
                     kPrefix);
    }
    else if (::inet_pton(AF_INET, local->second.c_str(), &address) != 1)
    {
        std::fprintf(lpOut, "%slocal_addr '%s' is not an IPv4 address\n", kPrefix, local->second.c_str());
    }
    else if (!IsLocalAddress(address))
    {
        std::fprintf(lpOut, "%slocal_addr %s is not an address of this host's interfaces\n", kPrefix,
                     local->second.c_str());
    }
}

} // namespace Kest_Tools
