#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace KestTest
{

bool SendDatagram(const char* lpGroup, uint16_t nPort, const char* lpIfAddr, const void* lpData, std::size_t nLength)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return false;
    }
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(nPort);
    bool ok = ::inet_pton(AF_INET, lpGroup, &to.sin_addr) == 1;
    if (ok && IN_MULTICAST(ntohl(to.sin_addr.s_addr)))
    {
        // TTL 0: the kernel delivers the looped-back copy and sends nothing.
        unsigned char ttl = 0;
        ok = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
        unsigned char loop = 1;
        ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
        if (ok && lpIfAddr != nullptr)
        {
            struct in_addr ifAddr;
            ok = ::inet_pton(AF_INET, lpIfAddr, &ifAddr) == 1 &&
                 ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr)) == 0;
        }
    }
    if (ok)
    {
        ssize_t n = ::sendto(fd, lpData, nLength, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
        ok = n >= 0 && static_cast<std::size_t>(n) == nLength;
    }
    int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

bool SendDatagram(const char* lpGroup, uint16_t nPort, const char* lpIfAddr, const CBytes& refBytes)
{
    return SendDatagram(lpGroup, nPort, lpIfAddr, refBytes.data(), refBytes.size());
}

CBytes MakeDatagram(uint8_t nType0, uint8_t nType1, std::size_t nRecordLength, uint32_t nSeed)
{
    CBytes bytes(6 + nRecordLength);
    bytes[0] = 0xA5;
    bytes[1] = 0x5A;
    bytes[2] = nType0;
    bytes[3] = nType1;
    bytes[4] = static_cast<uint8_t>(nRecordLength >> 8);
    bytes[5] = static_cast<uint8_t>(nRecordLength);
    uint32_t state = nSeed * 2654435761u + 12345u;
    for (std::size_t i = 6; i < bytes.size(); ++i)
    {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(1 + (state >> 16) % 255);
    }
    return bytes;
}

int OpenUdpSocket(const char* lpBindAddr, uint16_t nPort)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return -1;
    }
    int on = 1;
    int off = 0;
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
        ::inet_pton(AF_INET, lpBindAddr, &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenGroupSocket(const char* lpGroup, uint16_t nPort, const char* lpIfAddr)
{
    int fd = OpenUdpSocket(lpGroup, nPort);
    if (fd < 0)
    {
        return -1;
    }
    struct ip_mreq mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    if (::inet_pton(AF_INET, lpGroup, &mreq.imr_multiaddr) != 1 ||
        ::inet_pton(AF_INET, lpIfAddr, &mreq.imr_interface) != 1 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WaitReadable(int fd, int nTimeoutMs)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n;
    do
    {
        n = ::poll(&pfd, 1, nTimeoutMs);
    } while (n < 0 && errno == EINTR);
    return n == 1 && (pfd.revents & POLLIN) != 0;
}

bool IsReadable(int fd)
{
    return WaitReadable(fd, 0);
}

CBytes RecvNow(int fd, bool& bOk, int nFlags)
{
    CBytes bytes(65536);
    ssize_t n = ::recv(fd, bytes.data(), bytes.size(), nFlags | MSG_DONTWAIT);
    bOk = n >= 0;
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

bool WriteFile(const std::string& refPath, const std::string& refContent)
{
    std::ofstream file(refPath.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    file << refContent;
    file.close();
    return !file.fail();
}

bool WriteIni(const std::string& refPath, const std::string& refSection,
              const std::vector<std::pair<std::string, std::string>>& refPairs)
{
    std::string text = "[" + refSection + "]\n";
    for (const auto& pair : refPairs)
    {
        text += pair.first + "=" + pair.second + "\n";
    }
    return WriteFile(refPath, text);
}

std::string ReadFile(const std::string& refPath, bool* lpOk)
{
    std::ifstream file(refPath.c_str(), std::ios::in | std::ios::binary);
    if (lpOk != nullptr)
    {
        *lpOk = file.is_open();
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> ListDir(const char* lpDir, const std::string& refPattern)
{
    std::vector<std::string> names;
    const std::regex pattern(refPattern);
    DIR* dir = ::opendir(lpDir);
    if (dir == nullptr)
    {
        return names;
    }
    while (struct dirent* entry = ::readdir(dir))
    {
        if (std::regex_match(entry->d_name, pattern))
        {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::set<int> OpenFds()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return fds;
    }
    const int own = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
        {
            fds.insert(fd);
        }
    }
    ::closedir(dir);
    return fds;
}

std::size_t CountOpenFds()
{
    return OpenFds().size();
}

std::vector<int> NewSocketFds(const std::set<int>& refBefore)
{
    std::vector<int> sockets;
    for (int fd : OpenFds())
    {
        struct stat st;
        if (refBefore.count(fd) == 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
        {
            sockets.push_back(fd);
        }
    }
    return sockets;
}

CCaptureStdout::CCaptureStdout() : m_savedFd(-1), m_fileFd(-1)
{
    std::fflush(stdout);
    char name[] = "/tmp/kest-stdout.XXXXXX";
    m_fileFd = ::mkstemp(name);
    if (m_fileFd < 0)
    {
        return;
    }
    ::unlink(name);
    m_savedFd = ::dup(1);
    ::dup2(m_fileFd, 1);
}

CCaptureStdout::~CCaptureStdout()
{
    Stop();
}

std::string CCaptureStdout::Stop()
{
    if (m_savedFd < 0)
    {
        return m_text;
    }
    std::fflush(stdout);
    ::dup2(m_savedFd, 1);
    ::close(m_savedFd);
    m_savedFd = -1;
    m_text.clear();
    char chunk[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(m_fileFd, chunk, sizeof(chunk), offset)) > 0)
    {
        m_text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    ::close(m_fileFd);
    m_fileFd = -1;
    return m_text;
}

std::vector<std::string> SplitLines(const std::string& refText)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < refText.size())
    {
        std::size_t end = refText.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(refText.substr(start));
            break;
        }
        lines.push_back(refText.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> LogFiles(const char* lpDir)
{
    return ListDir(lpDir, "kest_j62_.*\\.log");
}

std::string ReadLogs(const char* lpDir)
{
    std::string text;
    for (const std::string& name : LogFiles(lpDir))
    {
        text += ReadFile(std::string(lpDir) + "/" + name);
    }
    return text;
}

std::string LogFileNameAt(long t)
{
    time_t when = static_cast<time_t>(t);
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    ::localtime_r(&when, &local);
    char name[64];
    std::snprintf(name, sizeof(name), "kest_j62_%04d%02d%02d_%02d%02d%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

} // namespace KestTest
