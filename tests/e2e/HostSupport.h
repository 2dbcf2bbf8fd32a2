// Helpers for tests that drive the receiver as a host does: configuration
// files, the log file and captured standard output, a multicast sender, open
// descriptors and a watchdog. Uses nothing of the library, so an end-to-end
// host stays on the public headers alone.
#ifndef KEST_TEST_HOST_SUPPORT_H
#define KEST_TEST_HOST_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kesttest
{

inline void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The logger's files in the working directory (each test process has its
// own directory, so there is at most one).
inline std::vector<std::string> LogFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (dir == nullptr)
    {
        return names;
    }
    static const std::regex pattern("kest_j62_[0-9]{8}_[0-9]{6}\\.log");
    while (dirent* entry = readdir(dir))
    {
        if (std::regex_match(entry->d_name, pattern))
        {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

inline std::vector<std::string> LogLines()
{
    std::vector<std::string> files = LogFiles();
    return files.size() == 1 ? SplitLines(ReadTextFile(files[0])) : std::vector<std::string>();
}

inline std::string RegexEscape(const std::string& text)
{
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : text)
    {
        if (special.find(c) != std::string::npos)
        {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// One whole log line of the given level letter (E, W, I, D) whose message
// matches messageRegex: colour, letter, date, time, thread, message, reset.
inline std::regex LogLine(char level, const std::string& messageRegex)
{
    static const char* const kColour[] = {"31", "33", "32", "37"};
    const std::string levels = "EWID";
    const std::string colour = kColour[levels.find(level)];
    return std::regex("\x1b\\[" + colour + ";1m \\[" + std::string(1, level) +
                      "\\] \\[[0-9]{8}\\]\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]\\[[0-9]+\\] " + messageRegex +
                      "\x1b\\[0m ");
}

// A report of the receiver: "[file:line] [function] text".
inline std::regex ReceiverLine(char level, const std::string& function, const std::string& textRegex)
{
    return LogLine(level, "\\[NetGfexMdReceiver\\.cpp:[0-9]+\\] \\[" + function + "\\] " + textRegex);
}

// A report of a runtime service: "[function] [line] text".
inline std::regex ServiceLine(char level, const std::string& function, const std::string& textRegex)
{
    return LogLine(level, "\\[" + function + "\\] \\[[0-9]+\\] " + textRegex);
}

inline std::size_t CountMatching(const std::vector<std::string>& lines, const std::regex& line)
{
    std::size_t count = 0;
    for (const std::string& text : lines)
    {
        count += std::regex_match(text, line) ? 1 : 0;
    }
    return count;
}

// Index of the first line at or after `from` that matches, or -1.
inline long FindLine(const std::vector<std::string>& lines, const std::regex& line, long from = 0)
{
    for (long i = from; i < static_cast<long>(lines.size()); ++i)
    {
        if (std::regex_match(lines[i], line))
        {
            return i;
        }
    }
    return -1;
}

// True when the expected lines follow one another directly, starting at the
// first match of the first one.
inline bool ConsecutiveLines(const std::vector<std::string>& lines, const std::vector<std::regex>& expected)
{
    long at = FindLine(lines, expected.at(0));
    if (at < 0 || at + static_cast<long>(expected.size()) > static_cast<long>(lines.size()))
    {
        return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        if (!std::regex_match(lines[at + i], expected[i]))
        {
            return false;
        }
    }
    return true;
}

inline std::string Dump(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
    {
        text += line + "\n";
    }
    return text;
}

inline int CountOpenFds()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return -1;
    }
    while (dirent* entry = readdir(dir))
    {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// Sends datagrams to a group through the loopback interface with TTL 0, so
// they stay on this machine (and, in a test namespace, inside it).
class CMulticastSender
{
public:
    CMulticastSender(const char* lpGroup, uint16_t nPort) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        std::memset(&m_to, 0, sizeof(m_to));
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(nPort);
        m_to.sin_addr.s_addr = inet_addr(lpGroup);
        in_addr loopback;
        loopback.s_addr = inet_addr("127.0.0.1");
        unsigned char ttl = 0;
        m_ok = m_fd >= 0 && setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
               setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) == 0;
    }
    ~CMulticastSender()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    CMulticastSender(const CMulticastSender&) = delete;
    CMulticastSender& operator=(const CMulticastSender&) = delete;

    bool Ok() const { return m_ok; }

    bool Send(const std::vector<char>& datagram)
    {
        return ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_to),
                        sizeof(m_to)) == static_cast<ssize_t>(datagram.size());
    }

private:
    int m_fd;
    bool m_ok;
    sockaddr_in m_to;
};

// Header (flag, big-endian type, length) followed by the record's bytes.
template <typename TRecord>
std::vector<char> MakeDatagram(uint16_t nType, const TRecord& refRecord)
{
    std::vector<char> datagram(6 + sizeof(TRecord), 0);
    datagram[2] = static_cast<char>(nType >> 8);
    datagram[3] = static_cast<char>(nType & 0xff);
    datagram[4] = static_cast<char>(sizeof(TRecord) >> 8);
    datagram[5] = static_cast<char>(sizeof(TRecord) & 0xff);
    std::memcpy(datagram.data() + 6, &refRecord, sizeof(TRecord));
    return datagram;
}

// Points descriptor 1 at a file for as long as it lives.
class CStdoutCapture
{
public:
    explicit CStdoutCapture(const char* lpPath) : m_path(lpPath)
    {
        fflush(stdout);
        m_saved = ::dup(1);
        int fd = ::open(lpPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~CStdoutCapture() { Restore(); }
    CStdoutCapture(const CStdoutCapture&) = delete;
    CStdoutCapture& operator=(const CStdoutCapture&) = delete;

    void Restore()
    {
        if (m_saved >= 0)
        {
            fflush(stdout);
            ::dup2(m_saved, 1);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    std::vector<std::string> Lines() const { return SplitLines(ReadTextFile(m_path)); }

private:
    std::string m_path;
    int m_saved;
};

// Ends the process with SIGALRM if the test is still running after the
// given time: a hang becomes a failure, never a stuck run. Not a timing
// assertion; the limit is far above any normal run, sanitizers and valgrind
// included.
class CWatchdog
{
public:
    explicit CWatchdog(unsigned nSeconds) { ::alarm(nSeconds); }
    ~CWatchdog() { ::alarm(0); }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;
};

// A configuration file as the receiver reads it; empty values are left out.
struct SConfig
{
    std::string logLevel;
    std::string cpucore;
    std::string multicastAddr = "239.6.7.8";
    std::string multicastPort = "24680";
    std::string localAddr = "127.0.0.1";

    std::string Text() const
    {
        std::string text = "[config]\n";
        text += logLevel.empty() ? "" : "log_level=" + logLevel + "\n";
        text += cpucore.empty() ? "" : "cpucore=" + cpucore + "\n";
        text += multicastAddr.empty() ? "" : "multicast_addr=" + multicastAddr + "\n";
        text += multicastPort.empty() ? "" : "multicast_port=" + multicastPort + "\n";
        text += localAddr.empty() ? "" : "local_addr=" + localAddr + "\n";
        return text;
    }
    // Writes the file in the working directory and returns its path.
    std::string Write(const std::string& name = "receiver.ini") const
    {
        WriteTextFile(name, Text());
        return name;
    }
};

} // namespace kesttest

#endif // KEST_TEST_HOST_SUPPORT_H
