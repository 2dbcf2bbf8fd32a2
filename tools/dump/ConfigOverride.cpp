/*
 * Makes a private copy of a configuration file in which some keys are set anew. WriteConfigCopy
 * reads the whole file into memory, passes the text through ReplaceKeys and writes the result to a
 * fresh temporary file. ReplaceKeys has Classify label each line as a header, a key line or
 * neither, then rebuilds the text without the replaced keys and with the new ones placed inside
 * the section. On success the file belongs to the caller, who has to unlink it; when a write or
 * close fails it is unlinked here.
 */
#include "ConfigOverride.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Kest_Tools
{

namespace
{

const char kSection[] = "config";
// A real configuration is a few hundred bytes.
constexpr std::size_t kMaxRead = 1 << 20;

struct CLine
{
    std::string m_text;      // without its '\n'
    bool m_header = false;
    std::string m_name;      // a header's section name
    std::string m_key;       // a key line's key, trimmed; empty otherwise
};

std::string Trimmed(const std::string& refText)
{
    const std::size_t first = refText.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    return refText.substr(first, refText.find_last_not_of(" \t") - first + 1);
}

CLine Classify(const std::string& refText)
{
    CLine line;
    line.m_text = refText;
    if (refText.empty() || refText[0] == '#')
    {
        return line;
    }
    // Tested before the key form, so a value with brackets turns its line into a header: "a=[b]"
    // opens section "b" and sets no key.
    const std::size_t open = refText.find('[');
    if (open != std::string::npos && refText.find(']') != std::string::npos)
    {
        line.m_header = true;
        const std::size_t close = refText.find(']', open + 1);
        // When the only "]" stands before the "[", as in "]x[", the line is still a header but
        // with an empty name, so it ends section config.
        line.m_name = close == std::string::npos ? std::string() : refText.substr(open + 1, close - open - 1);
        return line;
    }
    // Text after "#" is cut first, so "a#b=1" has no "=" left and yields no key, while " rcvbuf =
    // 5 # x" yields "rcvbuf".
    const std::string content = refText.substr(0, refText.find('#'));
    const std::size_t equals = content.find('=');
    if (equals != std::string::npos)
    {
        line.m_key = Trimmed(content.substr(0, equals));
    }
    return line;
}

} // namespace

std::string ReplaceKeys(const std::string& refText, const CKeyValues& refKeys)
{
    std::vector<CLine> lines;
    std::size_t start = 0;
    while (start < refText.size())
    {
        const std::size_t end = refText.find('\n', start);
        const std::size_t stop = end == std::string::npos ? refText.size() : end;
        lines.push_back(Classify(refText.substr(start, stop - start)));
        // Steps over the line feed. Without a final one this lands past the end and stops the
        // loop; with one, no extra empty line is made.
        start = stop + 1;
    }

    // The lines that count in section config, and the last of them.
    std::string section;
    bool inSection = false;
    // Stays -1 only if no header of the section is met, since a header has an empty key and so
    // matches no named key.
    long last = -1;
    std::vector<bool> keep(lines.size(), true);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const CLine& refLine = lines[i];
        if (refLine.m_header)
        {
            section = refLine.m_name;
            inSection = section == kSection;
        }
        if (!inSection || (!refLine.m_header && refLine.m_key.empty()))
        {
            continue;
        }
        bool replaced = false;
        for (const auto& refKey : refKeys)
        {
            replaced = replaced || refLine.m_key == refKey.first;
        }
        if (replaced)
        {
            keep[i] = false;
        }
        else
        {
            last = static_cast<long>(i);
        }
    }

    std::string added;
    for (const auto& refKey : refKeys)
    {
        added += refKey.first + "=" + refKey.second + "\n";
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (keep[i])
        {
            out += lines[i].m_text + "\n";
        }
        if (static_cast<long>(i) == last)
        {
            out += added;
        }
    }
    if (last < 0)
    {
        out += std::string("[") + kSection + "]\n" + added;
    }
    return out;
}

bool WriteConfigCopy(const char* lpPath, const CKeyValues& refKeys, std::string& refCopy, std::string& refWhy)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test then turns it down.
    const int in = ::open(lpPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRead)
    {
        refWhy = std::string("cannot read ") + lpPath + ": " +
                 (in < 0 ? std::strerror(errno) : "not a regular file of at most 1 MiB");
        if (in >= 0)
        {
            ::close(in);
        }
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            refWhy = std::string("cannot read ") + lpPath + ": " + std::strerror(errno);
            ::close(in);
            return false;
        }
        if (n == 0)
        {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(in);

    const char* lpDir = std::getenv("TMPDIR");
    std::string path = std::string(lpDir != nullptr && lpDir[0] != '\0' ? lpDir : "/tmp") + "/kest_gfex_dump.XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, terminated array.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int out = ::mkostemp(name.data(), O_CLOEXEC);
    if (out < 0)
    {
        refWhy = std::string("cannot make a copy in ") + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string copy = ReplaceKeys(text, refKeys);
    std::size_t done = 0;
    while (done < copy.size())
    {
        // A write may take only part of the data, so done advances by what was taken and the rest
        // is offered again.
        const ssize_t n = ::write(out, copy.data() + done, copy.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            refWhy = std::string("cannot write ") + name.data() + ": " + std::strerror(errno);
            ::close(out);
            ::unlink(name.data());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so the path is handed out only after it
    // succeeds.
    if (::close(out) != 0)
    {
        refWhy = std::string("cannot write ") + name.data() + ": " + std::strerror(errno);
        ::unlink(name.data());
        return false;
    }
    refCopy = name.data();
    return true;
}

} // namespace Kest_Tools
