// The helpers every test program shares: datagrams and sockets, files and
// configuration files, descriptors, captured standard output, a watchdog,
// and the logger's output read back line by line. They depend on nothing but
// the C and C++ libraries, so unit tests and hosts that see only the public
// headers can both use them.
//
// Every test process runs inside its own network namespace (tests/netns-run):
// lo with 224.0.0.0/4 routed to it, and a veth pair v0 10.9.0.1 / v1 10.9.1.1.
#ifndef KEST_TEST_SUPPORT_H
#define KEST_TEST_SUPPORT_H

#include <netinet/in.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PrivateNamespace.h"

namespace KestTest
{

// ------------------------------------------------------------ namespace

// True only inside a namespace made by tests/netns-run (interfaces lo, v0,
// v1 and nothing else); whatever sends checks it first.
inline bool InPrivateNamespace()
{
    return KestInPrivateNamespace();
}

// ------------------------------------------------------------ system-call trap

// Makes each of the nCalls system calls (__NR_* numbers) trap with SIGSYS
// on the calling thread, for the rest of its life (a seccomp filter, after
// PR_SET_NO_NEW_PRIVS); every other call runs. False when the filter could
// not be installed. With OnTrappedCall as the SIGSYS handler (installed by
// the caller, SA_SIGINFO), TrappedCalls() counts the calls trapped and
// LastTrappedCall() names the last one (-1: none).
bool TrapSystemCalls(const uint32_t* lpCalls, std::size_t nCalls);
void OnTrappedCall(int nSignal, siginfo_t* lpInfo, void* lpContext);
int TrappedCalls();
long LastTrappedCall();
void ResetTrappedCalls();

// ------------------------------------------------------------ datagrams

typedef std::vector<uint8_t> CBytes;

// The feed's datagram: flag bytes A5 5A, the type big-endian in bytes 2 and
// 3, the record's length big-endian in bytes 4 and 5, then the record.
CBytes MakeDatagram(uint16_t nType, const void* lpRecord, std::size_t nLength);

template <typename TRecord>
CBytes MakeRecordDatagram(uint16_t nType, const TRecord& refRecord)
{
    return MakeDatagram(nType, &refRecord, sizeof(TRecord));
}

// What a buffer of nSize bytes, zeroed before, holds once refBytes were
// received into it: their first nSize bytes, zeros after them.
CBytes BufferImage(const CBytes& refBytes, std::size_t nSize);

// A datagram whose type bytes are given one by one (so either byte order can
// be sent) and whose nRecordLength record bytes are a pattern that depends on
// nSeed and never contains a zero byte.
CBytes MakePatternDatagram(uint8_t nType0, uint8_t nType1, std::size_t nRecordLength, uint32_t nSeed = 1);

// One UDP socket that sends to lpAddr:nPort (a group, or a unicast address)
// with multicast TTL 0: the kernel loops a copy back on the sending interface
// and nothing leaves the host. lpIfAddr, when not null, chooses the
// multicast interface (IP_MULTICAST_IF); otherwise the route decides, which
// is lo in the test's namespace. Outside a private namespace the socket is
// never opened and every send fails.
class CMulticastSender
{
public:
    CMulticastSender(const char* lpAddr, uint16_t nPort, const char* lpIfAddr = nullptr);
    ~CMulticastSender();

    bool IsOpen() const { return m_fd >= 0; }
    // True when the whole datagram was sent; errno tells why not.
    bool Send(const void* lpData, std::size_t nLength) const;
    bool Send(const CBytes& refBytes) const { return Send(refBytes.data(), refBytes.size()); }

private:
    CMulticastSender(const CMulticastSender&) = delete;
    CMulticastSender& operator=(const CMulticastSender&) = delete;

    int m_fd;
    struct sockaddr_in m_to;
};

// One datagram from a sender of its own.
bool SendDatagram(const char* lpAddr, uint16_t nPort, const char* lpIfAddr, const void* lpData, std::size_t nLength);
bool SendDatagram(const char* lpAddr, uint16_t nPort, const char* lpIfAddr, const CBytes& refBytes);

// Plain UDP sockets for checking what the kernel delivers next to the socket
// under test: bound to lpBindAddr:nPort (SO_REUSEADDR, IP_MULTICAST_ALL off),
// the second one also joined to lpGroup on lpIfAddr. Return the descriptor or
// -1.
int OpenUdpSocket(const char* lpBindAddr, uint16_t nPort);
int OpenGroupSocket(const char* lpGroup, uint16_t nPort, const char* lpIfAddr);

// Sends every datagram with refSender, each once nObserver (a socket joined
// to the same group beside the receiver under test, which the kernel hands
// every datagram as it queues it on the receiver's) has taken it off with
// the same bytes: once it returns, all of them wait on the receiver's
// socket. Returns how many went through so, in order; a datagram not sent,
// not seen within two seconds or seen with other bytes stops it.
std::size_t SendObserved(const CMulticastSender& refSender, int nObserver, const std::vector<CBytes>& refDatagrams);

// Waits up to nTimeoutMs for fd to become readable.
bool WaitReadable(int fd, int nTimeoutMs = 2000);
// Whether fd is readable right now.
bool IsReadable(int fd);
// One non-blocking receive; bOk tells whether a datagram (maybe empty) came.
CBytes RecvNow(int fd, bool& bOk, int nFlags = 0);

// The receive buffer size of socket fd (SO_RCVBUF read back), or -1.
int ReceiveBufferSize(int fd);
// Asks for a receive buffer of nBytes on fd, past net.core.rmem_max where
// the namespace's owner may (SO_RCVBUFFORCE), so an observer that falls
// behind a fast sender for a while, on a loaded machine, loses nothing.
void GrowReceiveBuffer(int fd, int nBytes);

// One counter of the "Udp:" lines of /proc/net/snmp (this namespace's, e.g.
// "InCsumErrors", "RcvbufErrors"); -1 when there is no such counter.
int64_t ReadUdpCounter(const std::string& refName);

// ------------------------------------------------------------ files

bool WriteFile(const std::string& refPath, const std::string& refContent);
// Reads the whole file; empty when it cannot be opened (lpOk tells which).
std::string ReadFile(const std::string& refPath, bool* lpOk = nullptr);
// Names (not paths) of the entries of lpDir whose names match the ECMAScript
// regular expression refPattern in full, sorted.
std::vector<std::string> ListDir(const char* lpDir, const std::string& refPattern);

// The lines of a text without their '\n' (a '\r' stays); a last line without
// a newline counts too. "a\n\nb" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& refText);
// The number of '\n' in a text: with SplitLines, whether every line of it
// was ended.
std::size_t CountNewlines(const std::string& refText);

// The receiver's configuration file; a member left empty leaves its key out.
struct CReceiverConfig
{
    CReceiverConfig(const std::string& refGroup = "239.6.7.8", uint16_t nPort = 24680);

    std::string m_logLevel;
    std::string m_cpuCore;
    std::string m_multicastAddr;
    std::string m_multicastPort;
    std::string m_localAddr = "127.0.0.1";
    // Optional keys, left out unless set.
    std::string m_rcvbuf;
    std::string m_recvBatch;
    // More optional keys (receive_mode, xdp_queue, ...) after those, in this
    // order and each written even when its value is empty, since an empty
    // value is present; a key named again here wins over its member.
    std::vector<std::pair<std::string, std::string>> m_extraKeys;

    // "[config]" and one "key=value" line per key, in the receiver's order,
    // then the extra keys.
    std::string Text() const;
    // Writes Text() to refPath and returns the path (empty when it failed).
    std::string Write(const std::string& refPath = "receiver.ini") const;
};

// ------------------------------------------------------------ the process

// Open descriptors of this process, from /proc/self/fd.
std::set<int> OpenFds();
std::size_t CountOpenFds();
// Descriptors in OpenFds() that are not in refBefore and are sockets.
std::vector<int> NewSocketFds(const std::set<int>& refBefore);
// What descriptor fd of this process refers to ("socket:[N]", a path), from
// /proc/self/fd; empty when it is not open.
std::string FdTarget(int fd);
// The "flags:" field of /proc/self/fdinfo/FD (the open flags, O_CLOEXEC
// among them), or -1.
long FdInfoFlags(int fd);

// Mounts a tmpfs (mount(2) flags nFlags, options lpOptions such as
// "size=8k") on the new directory lpDir. The first call moves this process
// into a private mount namespace of its own (the test's user namespace, or
// root, allows it), so nothing shows outside. False, with the reason, when
// it cannot; tests then skip.
bool MountTmpfs(const char* lpDir, unsigned long nFlags, const char* lpOptions, std::string& refWhy);

// Points descriptor 1 at an unnamed temporary file while it lives. Text()
// reads what has reached the descriptor so far without flushing stdio, so a
// line the logger left in a buffer does not show; Stop() (or the destructor)
// flushes stdout, restores descriptor 1 and returns everything written.
// gtest prints failures to stdout too, so assert after Stop().
class CStdoutCapture
{
public:
    CStdoutCapture();
    ~CStdoutCapture();
    std::string Text() const;
    std::string Stop();

private:
    CStdoutCapture(const CStdoutCapture&) = delete;
    CStdoutCapture& operator=(const CStdoutCapture&) = delete;

    int m_savedFd;
    int m_fileFd;
    std::string m_text;
};

// Ends the process with a message on standard error and exit status 124 if
// it still lives nSeconds after the watchdog was made: a hang becomes a
// failure of this test instead of a stuck run. Not a timing assertion: the
// limit is far above any normal run, sanitizers and valgrind included.
class CWatchdog
{
public:
    explicit CWatchdog(unsigned nSeconds);
    ~CWatchdog();

private:
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    struct CState;
    CState* m_state;
};

void SleepMillis(int nMillis);

// Seconds on the monotonic clock, for the deadline of a bounded wait (never
// for a timed assertion).
double MonotonicSeconds();

// Prints one figure of the run ("FIGURE ..." on stdout) and, when
// KEST_FIGURES_FILE names a file, appends it there for the summary of
// scripts/run-tests.
void RecordFigure(const std::string& refLine);

// ------------------------------------------------------------ the log

// The logger's files in lpDir (every "kest_j62_*.log", so a misnamed one
// shows too), sorted; their concatenated content; and its lines.
std::vector<std::string> LogFiles(const char* lpDir = ".");
std::string ReadLogs(const char* lpDir = ".");
std::vector<std::string> LogLines(const char* lpDir = ".");
// The text of every summary line of a receiver logged so far ("received[..]
// l1[..] ..."), in order.
std::vector<std::string> SummaryLines(const char* lpDir = ".");

// "kest_j62_YYYYMMDD_HHMMSS.log" for the local time t.
std::string LogFileNameAt(long t);

enum ESourceTag
{
    TAG_NONE,     // the message starts with neither tag
    TAG_RECEIVER, // "[file:line] [function] "
    TAG_SERVICE,  // "[function] [line] "
};

// One line of the logger, without its '\n':
// "ESC[<colour>;1m [<level>] [YYYYMMDD][hh:mm:ss][<thread>] <message>ESC[0m ".
struct CLogLine
{
    bool m_ok = false; // the whole line has that layout
    std::string m_colour;
    char m_level = 0;  // E W I D X N
    std::string m_date;
    std::string m_time;
    unsigned long m_thread = 0;
    std::string m_message;
    // The message split into its source tag and the text after it (the
    // whole message when it has no tag).
    ESourceTag m_tag = TAG_NONE;
    std::string m_file;
    int32_t m_sourceLine = 0;
    std::string m_function;
    std::string m_text;
};

CLogLine ParseLogLine(const std::string& refLine);
// The message of a line of the logger's layout (without '\n'), or "" for
// any other line.
std::string MessageOf(const std::string& refLine);

// The colour number the logger gives a level letter ("31" for E); null for
// a letter it does not write.
const char* LevelColour(char cLevel);

// What a test expects of one line: a level letter ('*': any) in its own
// colour, the source tag, the function, and an ECMAScript regular
// expression that the text after the tag must match in full.
class CLogPattern
{
public:
    CLogPattern(char cLevel, ESourceTag eTag, const std::string& refFunction, const std::string& refTextRegex);

    bool Matches(const CLogLine& refLine) const;
    bool Matches(const std::string& refLine) const { return Matches(ParseLogLine(refLine)); }
    // For failure messages.
    std::string Describe() const;

private:
    char m_level;
    ESourceTag m_tag;
    std::string m_function;
    std::string m_textSource;
    std::regex m_text;
};

// A report of the receiver, "[NetGfexMdReceiver.cpp:N] [function] text", one
// of a runtime service, "[function] [N] text", and a line without a source
// tag (as a test writes through the logger itself).
CLogPattern ReceiverLine(char cLevel, const std::string& refFunction, const std::string& refTextRegex);
CLogPattern ServiceLine(char cLevel, const std::string& refFunction, const std::string& refTextRegex);
CLogPattern PlainLine(char cLevel, const std::string& refTextRegex);

// refText with every character that means something in a regular expression
// escaped.
std::string RegexEscape(const std::string& refText);

std::size_t CountMatching(const std::vector<std::string>& refLines, const CLogPattern& refPattern);
// Index of the first line at or after nFrom that matches, or -1.
long FindLine(const std::vector<std::string>& refLines, const CLogPattern& refPattern, long nFrom = 0);
// True when the expected lines follow one another directly, starting at the
// first line that matches the first of them.
bool ConsecutiveLines(const std::vector<std::string>& refLines, const std::vector<CLogPattern>& refExpected);
// The lines one per row, for failure messages.
std::string Dump(const std::vector<std::string>& refLines);

} // namespace KestTest

#endif // KEST_TEST_SUPPORT_H
