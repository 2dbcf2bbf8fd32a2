// Helpers shared by the test programs: datagrams, files, descriptors and
// captured standard output. They depend on nothing but the C and C++
// libraries, so unit tests and end-to-end hosts can both use them.
//
// Every test process runs inside its own network namespace (tests/netns-run):
// lo with 224.0.0.0/4 routed to it, and a veth pair v0 10.9.0.1 / v1 10.9.1.1.
#ifndef KEST_TEST_SUPPORT_H
#define KEST_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace KestTest
{

typedef std::vector<uint8_t> CBytes;

// Sends one UDP datagram from a fresh socket. For a multicast destination the
// TTL is 0 (the datagram never leaves the host; the kernel loops a copy back
// on the sending interface) and lpIfAddr, when not null, selects that
// interface with IP_MULTICAST_IF. Returns false (with errno) on failure.
bool SendDatagram(const char* lpGroup, uint16_t nPort, const char* lpIfAddr, const void* lpData, std::size_t nLength);
bool SendDatagram(const char* lpGroup, uint16_t nPort, const char* lpIfAddr, const CBytes& refBytes);

// A datagram of the feed: 6-byte header with the type bytes at offsets 2 and
// 3 as given, then nRecordLength bytes of a pattern that depends on nSeed and
// never contains a zero byte.
CBytes MakeDatagram(uint8_t nType0, uint8_t nType1, std::size_t nRecordLength, uint32_t nSeed = 1);

// Plain UDP sockets for checking what the kernel delivers next to the socket
// under test: bound to lpBindAddr:nPort (SO_REUSEADDR, IP_MULTICAST_ALL off),
// the second one also joined to lpGroup on lpIfAddr. Return the descriptor or
// -1.
int OpenUdpSocket(const char* lpBindAddr, uint16_t nPort);
int OpenGroupSocket(const char* lpGroup, uint16_t nPort, const char* lpIfAddr);

// Waits up to nTimeoutMs for fd to become readable.
bool WaitReadable(int fd, int nTimeoutMs = 2000);
// Whether fd is readable right now.
bool IsReadable(int fd);
// One non-blocking receive; empty optional-like result through bOk.
CBytes RecvNow(int fd, bool& bOk, int nFlags = 0);

bool WriteFile(const std::string& refPath, const std::string& refContent);
// Writes "[section]" and one "key=value" line per pair.
bool WriteIni(const std::string& refPath, const std::string& refSection,
              const std::vector<std::pair<std::string, std::string>>& refPairs);
// Reads the whole file; empty when it cannot be opened (bOk tells which).
std::string ReadFile(const std::string& refPath, bool* lpOk = nullptr);
// Names (not paths) of the entries of lpDir whose names match the ECMAScript
// regular expression refPattern in full, sorted.
std::vector<std::string> ListDir(const char* lpDir, const std::string& refPattern);

// Open descriptors of this process, from /proc/self/fd.
std::set<int> OpenFds();
std::size_t CountOpenFds();
// Descriptors in OpenFds() that are not in refBefore and are sockets.
std::vector<int> NewSocketFds(const std::set<int>& refBefore);

// Redirects descriptor 1 into a temporary file while it lives; Stop() (or the
// destructor) flushes stdout, restores descriptor 1 and returns what was
// written. gtest prints failures to stdout too, so assert after Stop().
class CCaptureStdout
{
public:
    CCaptureStdout();
    ~CCaptureStdout();
    std::string Stop();

private:
    CCaptureStdout(const CCaptureStdout&) = delete;
    CCaptureStdout& operator=(const CCaptureStdout&) = delete;

    int m_savedFd;
    int m_fileFd;
    std::string m_text;
};

// Splits text after every '\n' (the newline stays with its line).
std::vector<std::string> SplitLines(const std::string& refText);

// The logger's files in the current directory ("kest_j62_*.log"), sorted,
// and their concatenated content.
std::vector<std::string> LogFiles(const char* lpDir = ".");
std::string ReadLogs(const char* lpDir = ".");

// "kest_j62_YYYYMMDD_HHMMSS.log" for the local time t.
std::string LogFileNameAt(long t);

} // namespace KestTest

#endif // KEST_TEST_SUPPORT_H
