/*
 * Gives tests their UDP multicast traffic, files and folder listings, a view of their own
 * descriptors, captured standard output, a hang watchdog and a trap for chosen system calls.
 * Datagrams are byte vectors with a 6-byte header; a sender that opens its socket only inside the
 * private namespace sends them, and poll with a non-blocking receive reads them back. Failures are
 * mostly reported through return values, so the calling test has to check them. Descriptor 1, the
 * mount namespace flag and the trap counters are shared by the whole process. An installed
 * system-call filter cannot be taken out again.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace KestTest
{

// ------------------------------------------------------------ datagrams

namespace
{

// The record length goes in high byte first: 300 is 0x012C, so byte 4 is 1 and byte 5 is 44. The
// field holds 16 bits, so a length above 65535 would be stored without its upper bits although the
// vector has the full size.
CBytes Header(uint8_t nType0, uint8_t nType1, std::size_t nRecordLength)
{
    CBytes bytes(6 + nRecordLength, 0);
    bytes[0] = 0xA5;
    bytes[1] = 0x5A;
    bytes[2] = nType0;
    bytes[3] = nType1;
    bytes[4] = static_cast<uint8_t>(nRecordLength >> 8);
    bytes[5] = static_cast<uint8_t>(nRecordLength);
    return bytes;
}

} // namespace

CBytes MakeDatagram(uint16_t nType, const void* lpRecord, std::size_t nLength)
{
    CBytes bytes = Header(static_cast<uint8_t>(nType >> 8), static_cast<uint8_t>(nType), nLength);
    // Lets an empty record come with a null pointer, which memcpy does not allow even for zero
    // bytes.
    if (nLength > 0)
    {
        std::memcpy(bytes.data() + 6, lpRecord, nLength);
    }
    return bytes;
}

// The same seed gives the same bytes, so a test can rebuild the expected datagram instead of
// keeping it. The unsigned arithmetic wraps by design of the language, on every platform alike.
CBytes MakePatternDatagram(uint8_t nType0, uint8_t nType1, std::size_t nRecordLength, uint32_t nSeed)
{
    CBytes bytes = Header(nType0, nType1, nRecordLength);
    uint32_t state = nSeed * 2654435761u + 12345u;
    for (std::size_t i = 6; i < bytes.size(); ++i)
    {
        state = state * 1103515245u + 12345u;
        // The result lies between 1 and 255 and is never 0, so record bytes can be told from the
        // zero fill of a buffer such as BufferImage makes.
        bytes[i] = static_cast<uint8_t>(1 + (state >> 16) % 255);
    }
    return bytes;
}

// Shows the datagram as it would lie at the start of a zeroed buffer of nSize bytes: a shorter one
// is padded with zeros, a longer one is cut.
CBytes BufferImage(const CBytes& refBytes, std::size_t nSize)
{
    CBytes image(nSize, 0);
    std::copy(refBytes.begin(), refBytes.begin() + static_cast<long>(std::min(refBytes.size(), nSize)), image.begin());
    return image;
}

// Failure leaves m_fd at -1 and the reason in errno; nothing is thrown.
CMulticastSender::CMulticastSender(const char* lpAddr, uint16_t nPort, const char* lpIfAddr) : m_fd(-1)
{
    std::memset(&m_to, 0, sizeof(m_to));
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(nPort);
    // Comes before the socket is made, so outside the private namespace there is no descriptor
    // Send could use.
    if (!InPrivateNamespace())
    {
        errno = EPERM;
        return;
    }
    if (lpAddr == nullptr || ::inet_pton(AF_INET, lpAddr, &m_to.sin_addr) != 1)
    {
        errno = EINVAL;
        return;
    }
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0)
    {
        return;
    }
    // TTL 0: the kernel delivers the looped-back copy and sends nothing.
    const unsigned char ttl = 0;
    // With TTL 0 the looped-back copy is the only delivery, so receivers on this host depend on
    // this option.
    const unsigned char loop = 1;
    bool ok = ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
              ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
    // A null lpIfAddr leaves the choice of interface to the kernel's routing.
    if (ok && lpIfAddr != nullptr)
    {
        struct in_addr ifAddr;
        ok = ::inet_pton(AF_INET, lpIfAddr, &ifAddr) == 1 &&
             ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr)) == 0;
    }
    if (!ok)
    {
        // close may overwrite errno, and the caller needs the error of the step that failed.
        const int savedErrno = errno;
        ::close(m_fd);
        m_fd = -1;
        errno = savedErrno;
    }
}

CMulticastSender::~CMulticastSender()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
}

// On a sender that failed to open, errno becomes EBADF, so the constructor's own error must be
// read before the first Send.
bool CMulticastSender::Send(const void* lpData, std::size_t nLength) const
{
    if (m_fd < 0)
    {
        errno = EBADF;
        return false;
    }
    const ssize_t n = ::sendto(m_fd, lpData, nLength, 0, reinterpret_cast<const struct sockaddr*>(&m_to),
                               sizeof(m_to));
    return n >= 0 && static_cast<std::size_t>(n) == nLength;
}

bool SendDatagram(const char* lpAddr, uint16_t nPort, const char* lpIfAddr, const void* lpData, std::size_t nLength)
{
    const CMulticastSender sender(lpAddr, nPort, lpIfAddr);
    return sender.Send(lpData, nLength);
}

bool SendDatagram(const char* lpAddr, uint16_t nPort, const char* lpIfAddr, const CBytes& refBytes)
{
    return SendDatagram(lpAddr, nPort, lpIfAddr, refBytes.data(), refBytes.size());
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
    // SO_REUSEADDR has to be set before bind to let several sockets share one group and port.
    // Turning IP_MULTICAST_ALL off limits the socket to groups it joined itself; otherwise it
    // would also get groups joined by other sockets on the host.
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
    // Binding to the group address, not to a local one, keeps out datagrams sent to other
    // addresses on the same port. The caller owns the returned descriptor.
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

// Sends one datagram at a time and waits until the observer has it before sending the next, so
// they cannot pile up in the observer's buffer. The result is the number that arrived intact
// before the first failure: if the fourth of five differs, it is 3.
std::size_t SendObserved(const CMulticastSender& refSender, int nObserver, const std::vector<CBytes>& refDatagrams)
{
    std::size_t done = 0;
    for (const CBytes& refBytes : refDatagrams)
    {
        bool ok = false;
        // The order of the tests matters: RecvNow sets ok before the last operand reads it.
        if (!refSender.Send(refBytes) || !WaitReadable(nObserver) || RecvNow(nObserver, ok) != refBytes || !ok)
        {
            break;
        }
        ++done;
    }
    return done;
}

bool WaitReadable(int fd, int nTimeoutMs)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n;
    // A signal restarts the wait with the full timeout, so the total can exceed nTimeoutMs.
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
    // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram gives an
    // empty vector with bOk true; nothing waiting gives the same vector with bOk false.
    CBytes bytes(65536);
    ssize_t n = ::recv(fd, bytes.data(), bytes.size(), nFlags | MSG_DONTWAIT);
    bOk = n >= 0;
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Linux reports twice the size that was asked for, as it adds room for its own bookkeeping.
int ReceiveBufferSize(int fd)
{
    int size = -1;
    socklen_t length = sizeof(size);
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
}

void GrowReceiveBuffer(int fd, int nBytes)
{
    // The forced option passes the system's limit but needs CAP_NET_ADMIN. The plain one is capped
    // at that limit without an error, so ReceiveBufferSize is the way to learn what was granted.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &nBytes, sizeof(nBytes)) != 0)
    {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof(nBytes));
    }
}

int64_t ReadUdpCounter(const std::string& refName)
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    // Two "Udp:" lines: the names, then the values.
    while (std::getline(snmp, line))
    {
        // The colon in the prefix keeps the "UdpLite:" lines out.
        if (line.compare(0, 5, "Udp: ") == 0)
        {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    // Walks both lines in step, their "Udp:" labels pairing up first. With "Udp: InDatagrams
    // NoPorts" over "Udp: 7 2", NoPorts gives 2. An unknown name or an unreadable file gives -1.
    while (n >> name && v >> value)
    {
        if (name == refName)
        {
            return std::strtoll(value.c_str(), nullptr, 10);
        }
    }
    return -1;
}

// ------------------------------------------------------------ files

bool WriteFile(const std::string& refPath, const std::string& refContent)
{
    std::ofstream file(refPath.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    file.write(refContent.data(), static_cast<std::streamsize>(refContent.size()));
    // Closing flushes the buffer, so a write error such as a full disk shows up before fail() is
    // asked.
    file.close();
    return !file.fail();
}

// A file that cannot be opened and an empty one both give an empty string; only lpOk tells them
// apart.
std::string ReadFile(const std::string& refPath, bool* lpOk)
{
    std::ifstream file(refPath.c_str(), std::ios::in | std::ios::binary);
    if (lpOk != nullptr)
    {
        *lpOk = file.is_open();
    }
    std::ostringstream text;
    if (file.is_open())
    {
        text << file.rdbuf();
    }
    return text.str();
}

std::vector<std::string> ListDir(const char* lpDir, const std::string& refPattern)
{
    std::vector<std::string> names;
    // Compiled before the folder is opened, so a malformed pattern throws without leaving the
    // folder open. The pattern must match the whole name, and "." and ".." are candidates like
    // other entries.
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
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A newline ends a line and does not begin another: "a\n" gives one line, "a\n\nb" gives "a", ""
// and "b", and empty text gives none.
std::vector<std::string> SplitLines(const std::string& refText)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < refText.size())
    {
        const std::size_t end = refText.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(refText.substr(start));
            break;
        }
        lines.push_back(refText.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t CountNewlines(const std::string& refText)
{
    return static_cast<std::size_t>(std::count(refText.begin(), refText.end(), '\n'));
}

CReceiverConfig::CReceiverConfig(const std::string& refGroup, uint16_t nPort)
    : m_multicastAddr(refGroup), m_multicastPort(std::to_string(nPort))
{
}

std::string CReceiverConfig::Text() const
{
    const std::pair<const char*, const std::string*> keys[] = {
        {"log_level", &m_logLevel},           {"cpucore", &m_cpuCore},       {"multicast_addr", &m_multicastAddr},
        {"multicast_port", &m_multicastPort}, {"local_addr", &m_localAddr},
        {"rcvbuf", &m_rcvbuf},                {"recv_batch", &m_recvBatch},
    };
    std::string text = "[config]\n";
    for (const auto& key : keys)
    {
        // An empty setting is left out of the file altogether. The extra keys below are written
        // even when empty, so they can express a key without a value.
        if (!key.second->empty())
        {
            text += std::string(key.first) + "=" + *key.second + "\n";
        }
    }
    for (const auto& key : m_extraKeys)
    {
        text += key.first + "=" + key.second + "\n";
    }
    return text;
}

// Returns the path so that the call can stand where a path is needed; an empty string means the
// write failed.
std::string CReceiverConfig::Write(const std::string& refPath) const
{
    return WriteFile(refPath, Text()) ? refPath : std::string();
}

// ------------------------------------------------------------ the process

std::set<int> OpenFds()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return fds;
    }
    // Reading the folder takes a descriptor of its own, which appears in the listing but is closed
    // again before the caller sees the set.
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

// Compares by number only: if a descriptor in refBefore was closed and its number reused for a
// socket, that socket is not reported.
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

std::string FdTarget(int fd)
{
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    // readlink adds no terminator, so the length must come from its result.
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

long FdInfoFlags(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string value;
    while (info >> key >> value)
    {
        if (key == "flags:")
        {
            // The kernel prints the flags in octal, hence base 8: "0100002" is 32770.
            return std::strtol(value.c_str(), nullptr, 8);
        }
    }
    return -1;
}

bool MountTmpfs(const char* lpDir, unsigned long nFlags, const char* lpOptions, std::string& refWhy)
{
    // The move into a mount namespace is done once and later calls mount inside it. The flag is
    // set only after both steps succeed, so a failed first call is tried again.
    static bool s_private = false;
    if (!s_private)
    {
        // mount(2) ignores source and type for a change of propagation, but
        // memcheck reads the type string: it must not be null.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            refWhy = std::string("no mount namespace: ") + std::strerror(errno);
            return false;
        }
        s_private = true;
    }
    if ((::mkdir(lpDir, 0755) != 0 && errno != EEXIST) || ::mount("tmpfs", lpDir, "tmpfs", nFlags, lpOptions) != 0)
    {
        refWhy = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

CStdoutCapture::CStdoutCapture() : m_savedFd(-1), m_fileFd(-1)
{
    // Text printed before the capture may still sit in stdio's buffer, and without this flush it
    // would end up in the captured file.
    std::fflush(stdout);
    const char* lpDir = std::getenv("TMPDIR");
    // mkstemp writes the final name over the X's, so it needs a modifiable string. The file is
    // unlinked at once and lives on through its descriptor alone.
    std::string name = std::string(lpDir != nullptr && *lpDir != '\0' ? lpDir : "/tmp") + "/kest-stdout.XXXXXX";
    m_fileFd = ::mkstemp(&name[0]);
    if (m_fileFd < 0)
    {
        return;
    }
    ::unlink(name.c_str());
    m_savedFd = ::dup(1);
    ::dup2(m_fileFd, 1);
}

CStdoutCapture::~CStdoutCapture()
{
    Stop();
}

std::string CStdoutCapture::Text() const
{
    if (m_fileFd < 0)
    {
        return m_text;
    }
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    ssize_t n;
    // Descriptor 1 shares its file offset with m_fileFd, so an ordinary read would move the place
    // where the next output lands; pread leaves it alone. Output still in stdio's buffer is not
    // seen until it is flushed.
    while ((n = ::pread(m_fileFd, chunk, sizeof(chunk), offset)) > 0)
    {
        text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

// May be called repeatedly: once m_savedFd is -1 it returns the stored text, which also lets the
// destructor call it.
std::string CStdoutCapture::Stop()
{
    if (m_savedFd < 0)
    {
        return m_text;
    }
    std::fflush(stdout);
    ::dup2(m_savedFd, 1);
    ::close(m_savedFd);
    m_savedFd = -1;
    // Has to come after the flush and before m_fileFd is closed, because Text reads from that file
    // while it is open.
    m_text = Text();
    ::close(m_fileFd);
    m_fileFd = -1;
    return m_text;
}

struct CWatchdog::CState
{
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

CWatchdog::CWatchdog(unsigned nSeconds) : m_state(new CState)
{
    CState* lpState = m_state;
    m_state->m_thread = std::thread([lpState, nSeconds] {
        std::unique_lock<std::mutex> lock(lpState->m_mutex);
        // The predicate covers a spurious wakeup as well as a test that finishes before this
        // thread begins to wait.
        if (!lpState->m_done.wait_for(lock, std::chrono::seconds(nSeconds), [lpState] { return lpState->m_finished; }))
        {
            // Formats into a local buffer for write and leaves through _exit, so neither stdio
            // locks nor exit handlers can hold up the ending of a hung test.
            char message[128];
            const int n = std::snprintf(message, sizeof(message),
                                        "watchdog: the test still runs after %u s (a hang); ending it\n", nSeconds);
            (void)!::write(2, message, static_cast<std::size_t>(n));
            ::_exit(124);
        }
    });
}

CWatchdog::~CWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        m_state->m_finished = true;
    }
    m_state->m_done.notify_all();
    // The thread uses the state until it returns, so it must be joined before the delete.
    m_state->m_thread.join();
    delete m_state;
}

void SleepMillis(int nMillis)
{
    struct timespec pause = {nMillis / 1000, (nMillis % 1000) * 1000000L};
    // nanosleep stores the time left in pause, so a wait cut short by a signal resumes with the
    // remainder.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

// Counts from an unspecified start, so only differences between two results mean anything.
double MonotonicSeconds()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void RecordFigure(const std::string& refLine)
{
    std::printf("FIGURE %s\n", refLine.c_str());
    std::fflush(stdout);
    const char* lpFile = std::getenv("KEST_FIGURES_FILE");
    if (lpFile != nullptr && *lpFile != '\0')
    {
        // Appending lets several test processes add to one file.
        std::ofstream figures(lpFile, std::ios::app);
        figures << refLine << '\n';
    }
}


// ------------------------------------------------------------ system-call trap

namespace
{
// Atomic because the signal handler writes them while ordinary code may be reading.
std::atomic<int> g_trappedCalls(0);
std::atomic<long> g_trappedCall(-1);
} // namespace

bool TrapSystemCalls(const uint32_t* lpCalls, std::size_t nCalls)
{
    if (nCalls > 250)
    {
        return false; // the jumps below are 8 bits wide
    }
    const uint8_t count = static_cast<uint8_t>(nCalls);
    // System-call numbers belong to one architecture, so calls made under another are allowed
    // unexamined. On x86-64 the jump of 1 skips that allow and loads the call number.
    std::vector<struct sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    // With three calls the jumps are 3, 2 and 1, and each lands on the trap just after the final
    // allow.
    for (uint8_t i = 0; i < count; ++i)
    {
        // A match jumps over the remaining tests and the allow, to the trap.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lpCalls[i], static_cast<uint8_t>(count - i), 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without privileges the kernel accepts a filter only after no_new_privs is set. The filter
    // covers the calling thread and the threads and processes it starts later, not threads already
    // running.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

void OnTrappedCall(int, siginfo_t* lpInfo, void*)
{
    // The number is stored before the count rises, so code that sees a new count also finds a call
    // number.
    g_trappedCall.store(lpInfo->si_syscall);
    g_trappedCalls.fetch_add(1);
}

int TrappedCalls()
{
    return g_trappedCalls.load();
}

long LastTrappedCall()
{
    return g_trappedCall.load();
}

// Clears only the record; an installed filter goes on trapping.
void ResetTrappedCalls()
{
    g_trappedCalls.store(0);
    g_trappedCall.store(-1);
}

} // namespace KestTest
