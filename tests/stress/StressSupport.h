// Helpers of the stress and bad-input tests (with the namespace guard): files, the
// logger's file, the kernel's UDP counters, a multicast sender and the
// figures a run reports. Header-only, C and C++ libraries only.
#ifndef KEST_STRESS_SUPPORT_H
#define KEST_STRESS_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/PrivateNamespace.h"

namespace KestStress
{

inline bool WriteText(const std::string& refPath, const std::string& refText)
{
    std::ofstream file(refPath, std::ios::binary | std::ios::trunc);
    file << refText;
    return static_cast<bool>(file);
}

inline std::string ReadText(const std::string& refPath)
{
    std::ifstream file(refPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The logger's file in the working directory; empty when there is none.
inline std::string FindLogFile()
{
    std::string found;
    DIR* dir = opendir(".");
    if (dir == nullptr)
    {
        return found;
    }
    const std::regex name("kest_j62_[0-9]{8}_[0-9]{6}\\.log");
    while (struct dirent* entry = readdir(dir))
    {
        if (std::regex_match(entry->d_name, name))
        {
            found = entry->d_name;
        }
    }
    closedir(dir);
    return found;
}

// The lines of a log text reduced to "L function: message" (L the level
// letter); the time, thread, source line and colours are dropped. A line
// that is not of the logger's layout is kept whole behind "? ", so a
// malformed line never goes unseen.
inline std::vector<std::string> LogMessages(const std::string& refText)
{
    static const std::regex layout("\x1b\\[[0-9;]+m \\[([EWIDXN])\\] \\[[0-9]{8}\\]\\[[0-9:]{8}\\]\\[[0-9]+\\] (.*)\x1b\\[0m ");
    static const std::regex receiver("\\[[^\\]]+:[0-9]+\\] \\[(\\w+)\\] (.*)");
    static const std::regex service("\\[(\\w+)\\] \\[[0-9]+\\] (.*)");
    std::vector<std::string> messages;
    std::istringstream lines(refText);
    std::string line;
    while (std::getline(lines, line))
    {
        std::smatch match;
        if (!std::regex_match(line, match, layout))
        {
            messages.push_back("? " + line);
            continue;
        }
        const std::string level = match[1];
        const std::string body = match[2];
        std::smatch part;
        if (std::regex_match(body, part, receiver) || std::regex_match(body, part, service))
        {
            messages.push_back(level + " " + std::string(part[1]) + ": " + std::string(part[2]));
        }
        else
        {
            messages.push_back(level + " " + body);
        }
    }
    return messages;
}

inline int32_t CountOpenFds()
{
    int32_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return -1;
    }
    while (struct dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            ++count;
        }
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// One counter of the "Udp:" lines of /proc/net/snmp (this namespace's).
inline int64_t ReadUdpCounter(const std::string& refName)
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    while (std::getline(snmp, line))
    {
        if (line.compare(0, 5, "Udp: ") == 0)
        {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value)
    {
        if (name == refName)
        {
            return std::strtoll(value.c_str(), nullptr, 10);
        }
    }
    return -1;
}

// The drops column of /proc/net/udp summed over the sockets bound to the
// local port; -1 when no socket is bound to it.
inline int64_t ReadUdpDrops(uint16_t nPort)
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);
    int64_t drops = -1;
    char portHex[8];
    snprintf(portHex, sizeof(portHex), ":%04X", nPort);
    while (std::getline(udp, line))
    {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, portHex) != 0)
        {
            continue;
        }
        std::string field;
        std::string last;
        while (fields >> field)
        {
            last = field;
        }
        drops = (drops < 0 ? 0 : drops) + std::strtoll(last.c_str(), nullptr, 10);
    }
    return drops;
}

// Prints one figure of the run and, when KEST_FIGURES_FILE names a file,
// appends it there for the summary of scripts/run-tests.
inline void RecordFigure(const std::string& refLine)
{
    printf("FIGURE %s\n", refLine.c_str());
    fflush(stdout);
    const char* lpFile = getenv("KEST_FIGURES_FILE");
    if (lpFile != nullptr && *lpFile != '\0')
    {
        std::ofstream figures(lpFile, std::ios::app);
        figures << refLine << '\n';
    }
}

// A blocking UDP socket that sends to one group over loopback with TTL 0.
class CMulticastSender
{
public:
    CMulticastSender(const char* lpGroup, uint16_t nPort) : m_fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        const unsigned char ttl = 0;
        struct in_addr loopback;
        loopback.s_addr = inet_addr("127.0.0.1");
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(nPort);
        to.sin_addr.s_addr = inet_addr(lpGroup);
        if (m_fd >= 0 && (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
                          setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
                          connect(m_fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) != 0))
        {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CMulticastSender()
    {
        if (m_fd >= 0)
        {
            close(m_fd);
        }
    }
    CMulticastSender(const CMulticastSender&) = delete;
    CMulticastSender& operator=(const CMulticastSender&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    bool Send(const void* lpData, std::size_t nLength) const
    {
        return send(m_fd, lpData, nLength, 0) == static_cast<ssize_t>(nLength);
    }

private:
    int m_fd;
};

// Sends standard output (the logger's lines among it) to /dev/null between
// Quiet and Loud; its descriptors are open for the object's whole life.
class CQuietStdout
{
public:
    CQuietStdout() : m_saved(dup(1)), m_null(open("/dev/null", O_WRONLY)) {}
    ~CQuietStdout()
    {
        Loud();
        close(m_saved);
        close(m_null);
    }
    void Quiet()
    {
        fflush(stdout);
        dup2(m_null, 1);
    }
    void Loud()
    {
        fflush(stdout);
        dup2(m_saved, 1);
    }

private:
    int m_saved;
    int m_null;
};

// A receiver configuration on loopback that pins nothing.
inline std::string LoopbackConfig(const char* lpGroup, uint16_t nPort, int32_t nLogLevel)
{
    std::ostringstream text;
    text << "[config]\nlog_level=" << nLogLevel << "\ncpucore=-1\nmulticast_addr=" << lpGroup
         << "\nmulticast_port=" << nPort << "\nlocal_addr=127.0.0.1\n";
    return text.str();
}

} // namespace KestStress

#endif // KEST_STRESS_SUPPORT_H
