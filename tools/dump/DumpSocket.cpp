#include "DumpSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace Kest_Tools
{

namespace
{

// One line of /proc/net/udp, for the parts the search needs.
struct CUdpLine
{
    uint32_t m_address = 0;  // network order, as the socket holds it
    uint16_t m_port = 0;     // host order
    unsigned long m_inode = 0;
    uint64_t m_drops = 0;
};

// False for the heading or a line that cannot be read.
bool ParseUdpLine(const std::string& refLine, CUdpLine& refOut)
{
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
    // uid timeout inode ref pointer drops; addresses as the kernel prints
    // them, the 32-bit value as stored (network order) in hex, then the port.
    std::istringstream fields(refLine);
    std::vector<std::string> words;
    for (std::string word; fields >> word;)
    {
        words.push_back(word);
    }
    if (words.size() < 13 || words[0].empty() || words[0].back() != ':')
    {
        return false;
    }
    const std::string& local = words[1];
    const std::size_t colon = local.find(':');
    if (colon != 8 || local.size() != 13)
    {
        return false;
    }
    // Named, so that the end pointers stay valid while they are looked at.
    const std::string addressText = local.substr(0, 8);
    const std::string portText = local.substr(9);
    char* lpEnd = nullptr;
    const unsigned long address = std::strtoul(addressText.c_str(), &lpEnd, 16);
    if (*lpEnd != '\0')
    {
        return false;
    }
    const unsigned long port = std::strtoul(portText.c_str(), &lpEnd, 16);
    if (*lpEnd != '\0')
    {
        return false;
    }
    const unsigned long inode = std::strtoul(words[9].c_str(), &lpEnd, 10);
    if (*lpEnd != '\0')
    {
        return false;
    }
    const unsigned long long drops = std::strtoull(words.back().c_str(), &lpEnd, 10);
    if (*lpEnd != '\0')
    {
        return false;
    }
    refOut.m_address = static_cast<uint32_t>(address);
    refOut.m_port = static_cast<uint16_t>(port);
    refOut.m_inode = inode;
    refOut.m_drops = drops;
    return true;
}

// The socket inodes of this process's descriptors, each with one
// descriptor that refers to it.
std::map<unsigned long, int> OwnSockets()
{
    std::map<unsigned long, int> sockets;
    DIR* lpDir = opendir("/proc/self/fd");
    if (lpDir == nullptr)
    {
        return sockets;
    }
    for (struct dirent* lpEntry = readdir(lpDir); lpEntry != nullptr; lpEntry = readdir(lpDir))
    {
        char* lpEnd = nullptr;
        const long fd = std::strtol(lpEntry->d_name, &lpEnd, 10);
        if (lpEnd == lpEntry->d_name || *lpEnd != '\0')
        {
            continue;
        }
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + lpEntry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
        {
            continue;
        }
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
        {
            sockets.emplace(inode, static_cast<int>(fd));
        }
    }
    closedir(lpDir);
    return sockets;
}

} // namespace

CSocketLoss FindReceiverSocket()
{
    CSocketLoss loss;
    const std::map<unsigned long, int> own = OwnSockets();
    std::ifstream udp("/proc/net/udp");
    if (!udp)
    {
        loss.m_why = "/proc/net/udp cannot be read";
        return loss;
    }
    int matches = 0;
    for (std::string line; std::getline(udp, line);)
    {
        CUdpLine entry;
        if (!ParseUdpLine(line, entry) || !IN_MULTICAST(ntohl(entry.m_address)))
        {
            continue;
        }
        const auto at = own.find(entry.m_inode);
        if (at == own.end())
        {
            continue;
        }
        if (++matches > 1)
        {
            continue;
        }
        char group[INET_ADDRSTRLEN];
        struct in_addr address;
        address.s_addr = entry.m_address;
        inet_ntop(AF_INET, &address, group, sizeof(group));
        loss.m_found = true;
        loss.m_bound = std::string(group) + ":" + std::to_string(entry.m_port);
        loss.m_drops = entry.m_drops;
        int size = 0;
        socklen_t length = sizeof(size);
        loss.m_rcvbuf = getsockopt(at->second, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
    }
    if (matches == 0)
    {
        loss.m_why = "no UDP socket of this process is bound to a multicast group";
    }
    else if (matches > 1)
    {
        loss.m_why = std::to_string(matches) + " UDP sockets of this process are bound to a multicast group";
    }
    return loss;
}

} // namespace Kest_Tools
