/*
 * Loads a small INI file whole and looks up one key in it, following the library's reader in its
 * handling of repeats. ReadConfigText fills the text; FindConfigKey then goes through it line by
 * line, with AnalyseLine sorting the lines into headers, keys and skipped ones. The current
 * section name and the running key set carry over from line to line, so the order of the lines
 * decides the result.
 */
#include "FeedConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace Kest_Tools
{

namespace
{

constexpr off_t kMaxConfig = 1 << 20;

typedef std::map<std::string, std::string> CKeys;

std::string Trim(const std::string& refText)
{
    const std::size_t first = refText.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    return refText.substr(first, refText.find_last_not_of(" \t") - first + 1);
}

// One line: true for a header (refSection changed) or a key line (refKey and
// refValue set), false for a line the reader skips.
bool AnalyseLine(const std::string& refLine, std::string& refSection, std::string& refKey, std::string& refValue)
{
    if (refLine.empty())
    {
        return false;
    }
    const std::size_t hash = refLine.find('#');
    if (hash == 0)
    {
        return false;
    }
    // Brackets are looked for before the comment is cut off, so ring=a # [b] counts as a header
    // for section b.
    const std::size_t open = refLine.find('[');
    const std::size_t close = refLine.find(']');
    if (open != std::string::npos && close != std::string::npos)
    {
        refSection = open < close ? refLine.substr(open + 1, close - open - 1) : std::string();
        return true;
    }
    const std::string content = refLine.substr(0, hash);
    const std::size_t eq = content.find('=');
    if (eq == std::string::npos)
    {
        return false;
    }
    refKey = Trim(content.substr(0, eq));
    if (refKey.empty())
    {
        return false;
    }
    refValue = Trim(content.substr(eq + 1));
    // Trim leaves a carriage return in place, so the one of a CRLF line end goes here; a value
    // that is nothing else keeps it.
    const std::size_t cr = refValue.find('\r');
    if (cr != std::string::npos && cr > 0)
    {
        refValue.erase(cr, 1);
    }
    return true;
}

} // namespace

bool FindConfigKey(const std::string& refText, const char* lpSection, const char* lpKey, std::string& refValue)
{
    std::map<std::string, CKeys> sections;
    CKeys running;
    std::string section;
    std::size_t at = 0;
    while (at < refText.size())
    {
        std::size_t end = refText.find('\n', at);
        if (end == std::string::npos)
        {
            end = refText.size();
        }
        std::string key;
        std::string value;
        if (AnalyseLine(refText.substr(at, end - at), section, key, value))
        {
            // A new name empties running; a known one adds to it and overwrites the section with
            // it. After [a] x=1 [b] y=2, a second [a] gives a the keys of b: y is found there, x
            // no longer.
            if (sections.find(section) == sections.end())
            {
                running.clear();
                sections[section];
            }
            else
            {
                running[key] = value;
                sections[section] = running;
            }
        }
        at = end + 1;
    }
    const auto found = sections.find(lpSection);
    if (found == sections.end())
    {
        return false;
    }
    const auto key = found->second.find(lpKey);
    if (key == found->second.end())
    {
        return false;
    }
    refValue = key->second;
    return true;
}

bool ReadConfigText(const char* lpPath, std::string& refText, std::string& refWhy)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; fstat on the open
    // descriptor then refuses it.
    const int fd = ::open(lpPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        refWhy = std::string("open: ") + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxConfig)
    {
        refWhy = "not a regular file of at most 1 MiB";
        ::close(fd);
        return false;
    }
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            refWhy = std::string("read: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // The file can grow after fstat, so the length is checked again: reading ends once the
        // text is over the limit.
        if (n == 0 || static_cast<off_t>(refText.size()) > kMaxConfig)
        {
            break;
        }
        // Appended, so the caller has to pass refText empty.
        refText.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace Kest_Tools
