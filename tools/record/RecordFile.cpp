// The recorder's files and their rotation, as tcpdump rotates -w files:
// -C is checked against the file's size before each packet, -G against the
// seconds since the file's start, a new file is opened only for a packet
// to write into it, and the numbering and the names are tcpdump's (its
// MakeFilename: strftime with -G, then the count, zero-padded with -W).
#include "RecordFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "PcapngFormat.h"
#include "ToolClock.h"
#include "ToolVersion.h"

namespace Kest_Tools
{

namespace
{

constexpr int64_t kMillion = 1000000;

// tcpdump's getWflagChars: the digits of the largest file number, N - 1.
int CountWidth(uint64_t nFiles)
{
    // 10 files are numbered 0 to 9 and need one digit, 11 need two. A single file gives 0, and
    // _MakeName then leaves the number off.
    int width = 0;
    for (uint64_t x = nFiles > 0 ? nFiles - 1 : 0; x > 0; x /= 10)
    {
        ++width;
    }
    return width;
}

int64_t ClockNanos(clockid_t nClock)
{
    struct timespec now;
    clock_gettime(nClock, &now);
    return ToNanos(now);
}

// Rounds down for times before 1970 also, where plain division would round towards zero: -1 ns
// gives -1 and -1.5 s gives -2.
int64_t FloorSeconds(int64_t nNanos)
{
    return nNanos >= 0 ? nNanos / kNanosPerSecond : -((-nNanos + kNanosPerSecond - 1) / kNanosPerSecond);
}

// The file a command name runs: itself when it has a slash, else the first
// executable of that name in PATH (as execvp searches). Empty when none.
std::string FindCommand(const std::string& refCommand)
{
    if (refCommand.empty())
    {
        return std::string();
    }
    if (refCommand.find('/') != std::string::npos)
    {
        return access(refCommand.c_str(), X_OK) == 0 ? refCommand : std::string();
    }
    const char* lpPath = getenv("PATH");
    const std::string path = lpPath != nullptr ? lpPath : "/usr/local/bin:/bin:/usr/bin";
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t colon = path.find(':', start);
        std::string folder = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry in PATH means the current directory.
        if (folder.empty())
        {
            folder = ".";
        }
        const std::string candidate = folder + "/" + refCommand;
        if (access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
        if (colon == std::string::npos)
        {
            return std::string();
        }
        start = colon + 1;
    }
}

} // namespace

// _PostRotate uses the same search, so a caller can find out before recording whether the command
// would be found.
std::string FindRecordCommand(const std::string& refCommand)
{
    return FindCommand(refCommand);
}

// Without a clock the system's own are read. Only the pointer is kept, so a given clock has to
// stay valid while Open and Write are in use.
CRecordFile::CRecordFile(CRecordClock* lpClock) : m_clock(lpClock), m_addresses() {}

// Close also joins the syncer; destroying a std::thread that is still joinable would end the
// process.
CRecordFile::~CRecordFile()
{
    Close();
}

int64_t CRecordFile::_Realtime()
{
    return m_clock != nullptr ? m_clock->RealtimeNanos() : ClockNanos(CLOCK_REALTIME);
}

int64_t CRecordFile::_Monotonic()
{
    return m_clock != nullptr ? m_clock->MonotonicNanos() : ClockNanos(CLOCK_MONOTONIC);
}

int32_t CRecordFile::Open(const CRecordFileOptions& refOptions, const CRecordStream& refStream)
{
    // An earlier recording is finished first, its syncs and commands included, while m_options
    // still holds its settings.
    Close();
    m_options = refOptions;
    m_stream = refStream;
    if (m_stream.m_application.empty())
    {
        m_stream.m_application = ToolVersionLine("kest_gfex_record");
    }
    if (m_options.m_path.empty())
    {
        std::fprintf(stderr, "%s: an empty string is not a valid file name\n", program_invocation_short_name);
        return -1;
    }
    const bool bRotates = m_options.m_fileSizeMillions != 0 || m_options.m_rotateSeconds != 0;
    if (bRotates && m_options.m_path == "-")
    {
        std::fprintf(stderr, "%s: standard output (-w -) cannot be rotated (-C, -G)\n",
                     program_invocation_short_name);
        return -1;
    }

    char group[INET_ADDRSTRLEN] = "";
    char source[INET_ADDRSTRLEN] = "";
    struct in_addr address;
    address.s_addr = m_stream.m_group;
    inet_ntop(AF_INET, &address, group, sizeof(group));
    address.s_addr = m_stream.m_interface;
    inet_ntop(AF_INET, &address, source, sizeof(source));
    m_interface.m_linkType = kLinkTypeEthernet;
    // The longest frame Write hands on, since it cuts payloads at kRecordMaxPayload.
    m_interface.m_snapLength = static_cast<uint32_t>(kFrameHeaders + kRecordMaxPayload);
    m_interface.m_name = m_stream.m_name;
    m_interface.m_description = std::string("Gfex datagrams to ") + group + ":" + std::to_string(m_stream.m_port) +
                                " as received on " + source;

    // The sender's own address and port are not known: the frame comes from
    // the publisher's interface, from the group's port, from MAC 0.
    m_addresses = CFrameAddresses();
    MulticastMac(m_stream.m_group, m_addresses.m_dstMac);
    m_addresses.m_srcIp = m_stream.m_interface;
    m_addresses.m_dstIp = m_stream.m_group;
    m_addresses.m_srcPort = m_stream.m_port;
    m_addresses.m_dstPort = m_stream.m_port;
    m_addresses.m_ttl = 1;
    m_addresses.m_fragmentable = true;

    m_countWidth = m_options.m_fileCount > 0 ? CountWidth(m_options.m_fileCount) : 0;
    // Serves both as the start of the first -G interval and as the time in the file's name, so it
    // is set before _MakeName.
    m_rotatedAt = FloorSeconds(_Realtime());
    m_rotations = 0;
    m_sizeCount = 0;
    m_packets = 0;
    m_files = 0;
    m_ended = false;
    std::string name;
    // The first file gets a number only with both -C and -W: for 11 files "cap" becomes "cap00".
    // With -C alone it stays "cap", and the next one is "cap1".
    if (!_MakeName(0, m_options.m_fileSizeMillions != 0 ? m_countWidth : 0, name) || _OpenNamed(name) != 0)
    {
        return -1;
    }
    m_open = true;
    return 0;
}

// The name is built from m_rotatedAt, not from the present time, so all files of one -G interval
// share the same base. On false refName is unchanged and the reason has been reported.
bool CRecordFile::_MakeName(uint64_t nCount, int nWidth, std::string& refName)
{
    std::string base = m_options.m_path;
    // Without -G a percent sign in the path is kept literally.
    if (m_options.m_rotateSeconds != 0)
    {
        const time_t at = static_cast<time_t>(m_rotatedAt);
        struct tm local;
        std::memset(&local, 0, sizeof(local));
        char text[PATH_MAX];
        // As tcpdump: a name strftime cannot make in PATH_MAX bytes (0) is refused.
        if (localtime_r(&at, &local) == nullptr || strftime(text, sizeof(text), base.c_str(), &local) == 0)
        {
            std::fprintf(stderr, "%s: -w %s: strftime gives no file name for %lld\n", program_invocation_short_name,
                         base.c_str(), static_cast<long long>(at));
            return false;
        }
        base = text;
    }
    // Count 5 appends "5" at width 0 and "05" at width 2.
    if (nCount != 0 || nWidth != 0)
    {
        char number[32];
        std::snprintf(number, sizeof(number), "%0*" PRIu64, nWidth, nCount);
        base += number;
    }
    if (base.size() > PATH_MAX)
    {
        std::fprintf(stderr, "%s: too many output files or file name is too long (> %d)\n",
                     program_invocation_short_name, PATH_MAX);
        return false;
    }
    refName = base;
    return true;
}

int32_t CRecordFile::_OpenNamed(const std::string& refName)
{
    if (m_file.Open(refName.c_str(), m_stream.m_application, m_interface) != 0)
    {
        return -1;
    }
    ++m_files;
    return 0;
}

// The recording thread writes out the buffer but leaves the slow fdatasync to the syncer. Results
// of earlier syncs are collected on the way, so -1 may also stem from a file rotated before this
// one.
int32_t CRecordFile::_CloseForRotation()
{
    // Whole before the next file starts; durable soon after, by the
    // syncer, and only then handed to -z, or to whoever collects the files.
    const std::string closed = m_file.Path();
    int fd = -1;
    if (m_file.Detach(fd) != 0)
    {
        return -1;
    }
    // Without a descriptor there is nothing to sync, and the file goes to -z directly.
    if (fd < 0)
    {
        _PostRotate(closed);
        return 0;
    }
    _QueueSync(fd, closed);
    return _TakeSynced();
}

// The thread starts with the first file queued, so a recording that never rotates has none. The
// syncer owns the descriptor from here on and closes it.
void CRecordFile::_QueueSync(int fd, const std::string& refFile)
{
    std::lock_guard<std::mutex> lock(m_syncMutex);
    if (!m_syncer.joinable())
    {
        // An earlier _StopSyncer left this true, and a new thread would end as soon as its queue
        // ran empty.
        m_syncStop = false;
        m_syncer = std::thread(&CRecordFile::_SyncLoop, this);
    }
    m_toSync.push_back(CSync{fd, refFile, 0});
    m_syncWake.notify_one();
}

// Runs in the syncer thread. It only syncs, closes and records the error; messages and -z are left
// to _TakeSynced in the caller's thread, which keeps m_children out of the lock.
void CRecordFile::_SyncLoop()
{
    std::unique_lock<std::mutex> lock(m_syncMutex);
    for (;;)
    {
        m_syncWake.wait(lock, [this] { return m_syncStop || !m_toSync.empty(); });
        // A stop request alone does not end the loop. Files still queued are synced first, which
        // is what Close relies on.
        if (m_toSync.empty())
        {
            return;
        }
        CSync sync = m_toSync.front();
        m_toSync.pop_front();
        // The lock is not held during the disk work, so that Write can queue and collect files
        // meanwhile.
        lock.unlock();
        if (fdatasync(sync.m_fd) != 0 && errno != EINVAL && errno != EROFS)
        {
            sync.m_error = errno;
        }
        // The first error is kept; one from close() counts only if the sync went well.
        if (close(sync.m_fd) != 0 && sync.m_error == 0 && errno != EINTR)
        {
            sync.m_error = errno;
        }
        lock.lock();
        m_synced.push_back(sync);
    }
}

int32_t CRecordFile::_TakeSynced()
{
    std::deque<CSync> synced;
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        // The list is taken over under the lock, and the printing and forking happen after it is
        // released.
        synced.swap(m_synced);
    }
    int32_t result = 0;
    for (const CSync& refSync : synced)
    {
        if (refSync.m_error != 0)
        {
            std::fprintf(stderr, "%s: %s: fdatasync: %s; its packets may not all be on the disk\n",
                         program_invocation_short_name, refSync.m_file.c_str(), std::strerror(refSync.m_error));
            result = -1;
            // A file that failed is not handed to -z, but the rest of the list still is.
            continue;
        }
        _PostRotate(refSync.m_file);
    }
    return result;
}

// Returns once the queue has been worked off and the thread has ended. Results wait in m_synced
// for one more _TakeSynced. A later _QueueSync can start a new thread.
void CRecordFile::_StopSyncer()
{
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_syncStop = true;
        m_syncWake.notify_one();
    }
    if (m_syncer.joinable())
    {
        m_syncer.join();
    }
}

// Gives 0 for a packet written, 1 once -W has ended the recording and -1 on failure. Rotation
// comes first, so the packet that triggers it becomes the first of the new file.
int32_t CRecordFile::Write(const CRecordPacket& refPacket)
{
    if (m_ended)
    {
        return 1;
    }
    // A failed file has been reported already, so only a recording that was never opened, or is
    // closed, gets a line here.
    if (!m_open || m_file.Failed() || !m_file.IsOpen())
    {
        if (!m_open)
        {
            std::fprintf(stderr, "%s: a packet for a recording that is not open\n", program_invocation_short_name);
        }
        return -1;
    }
    if (m_options.m_rotateSeconds != 0)
    {
        const int64_t now = FloorSeconds(_Realtime());
        if (now - m_rotatedAt >= static_cast<int64_t>(m_options.m_rotateSeconds))
        {
            // The next interval counts from this packet, not from a fixed grid. With -G 60 and a
            // start at second 1000, a packet at 1075 rotates, and the next rotation is due from
            // 1135 on.
            m_rotatedAt = now;
            ++m_rotations;
            if (_CloseForRotation() != 0)
            {
                return -1;
            }
            // With -C too, -W names the files only.
            if (m_options.m_fileSizeMillions == 0 && m_options.m_fileCount > 0 &&
                m_rotations >= m_options.m_fileCount)
            {
                // With -W 3 the third rotation closes the third file, and no fourth is opened.
                // This packet is not written.
                std::fprintf(stderr, "%s: maximum file limit reached: %" PRIu64 "\n", program_invocation_short_name,
                             m_options.m_fileCount);
                m_ended = true;
                return 1;
            }
            // Each interval's first file is number 0 of the -C count.
            m_sizeCount = 0;
            std::string name;
            if (!_MakeName(0, m_options.m_fileSizeMillions != 0 ? m_countWidth : 0, name) || _OpenNamed(name) != 0)
            {
                return -1;
            }
        }
    }
    // Size() includes what is still buffered. The test is for more than the limit, so a file of
    // exactly 1000000 bytes with -C 1 takes one more packet and ends up larger.
    if (m_options.m_fileSizeMillions != 0 &&
        m_file.Size() > m_options.m_fileSizeMillions * static_cast<uint64_t>(kMillion))
    {
        if (_CloseForRotation() != 0)
        {
            return -1;
        }
        ++m_sizeCount;
        // The numbers form a ring: with -W 3 they run 0, 1, 2, 0, and opening number 0 again
        // empties the old file. Without -W they just keep rising.
        if (m_options.m_fileCount > 0 && m_sizeCount >= m_options.m_fileCount)
        {
            m_sizeCount = 0;
        }
        std::string name;
        if (!_MakeName(m_sizeCount, m_countWidth, name) || _OpenNamed(name) != 0)
        {
            return -1;
        }
    }

    // A payload above the limit is cut, while original keeps its real length. AddPacket and
    // BuildUdpFrame then treat it as a datagram captured in part.
    const std::size_t length = refPacket.m_length < kRecordMaxPayload ? refPacket.m_length : kRecordMaxPayload;
    const std::size_t original =
        refPacket.m_originalLength > refPacket.m_length ? refPacket.m_originalLength : refPacket.m_length;
    char timeText[64];
    // Large enough for three numbers of 20 digits: that text has 125 characters and its
    // terminator.
    char gapText[128];
    // The views point into the two arrays above, which is enough because AddPacket copies the
    // texts into its block before it returns.
    std::string_view comments[2];
    std::size_t count = 0;
    comments[count++] = std::string_view(
        timeText, FormatTimeComment(refPacket.m_source, refPacket.m_hasCardNs, refPacket.m_cardNs, timeText,
                                    sizeof(timeText)));
    if (refPacket.m_gapOverrun != 0 || refPacket.m_gapDropped != 0)
    {
        comments[count++] = std::string_view(
            gapText, FormatGapComment(refPacket.m_gapOverrun, refPacket.m_gapDropped, gapText, sizeof(gapText)));
    }
    // The IPv4 id is the low 16 bits of the packet count. It runs on across rotated files and
    // returns to 0 after 65536 packets.
    if (m_file.AddPacket(refPacket.m_timeNs, m_addresses, static_cast<uint16_t>(m_packets), refPacket.m_data,
                         length, original, comments, count, _Monotonic()) != 0)
    {
        return -1;
    }
    ++m_packets;
    return 0;
}

// Needed at regular intervals even when no packets come: besides writing old blocks it hands
// synced files to -z and collects ended commands. That goes on after -W has ended the recording.
int32_t CRecordFile::Flush(int64_t nNowNanos)
{
    _Reap(false);
    if (_TakeSynced() != 0)
    {
        return -1;
    }
    if (m_ended || !m_open)
    {
        return 0;
    }
    return m_file.Flush(nNowNanos);
}

// The order matters: the syncer is stopped before its last results are taken, and _Reap waits last
// because taking them may start further commands. A failure in one step does not skip the others,
// and a second call finds nothing left to do.
int32_t CRecordFile::Close()
{
    int32_t result = 0;
    if (m_open)
    {
        // The last file is not handed to -z: tcpdump passes it only the
        // files a rotation closed.
        if (m_file.IsOpen() && m_file.Close(true) != 0)
        {
            result = -1;
        }
        m_open = false;
    }
    // The rotated files still being synced are made durable, and handed to
    // -z, before the recording ends.
    _StopSyncer();
    if (_TakeSynced() != 0)
    {
        result = -1;
    }
    _Reap(true);
    return result;
}

// Runs the command with the file's name as its one argument and does not wait for it to finish.
// Failures are reported but not returned, so they do not stop the recording.
void CRecordFile::_PostRotate(const std::string& refFile)
{
    _Reap(false);
    if (m_options.m_postRotate.empty())
    {
        return;
    }
    const char* lpTool = program_invocation_short_name;
    const std::string program = FindCommand(m_options.m_postRotate);
    if (program.empty())
    {
        std::fprintf(stderr, "%s: -z %s %s: no such command in PATH; the file stays as it is\n", lpTool,
                     m_options.m_postRotate.c_str(), refFile.c_str());
        return;
    }
    // The child tells a failed exec through a close-on-exec pipe; a
    // successful one closes it without a word.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        std::fprintf(stderr, "%s: -z %s %s: pipe2: %s; not run\n", lpTool, m_options.m_postRotate.c_str(),
                     refFile.c_str(), std::strerror(errno));
        return;
    }
    // Made before the fork, as the child must not allocate memory. argv[0] is the command as the
    // user gave it, while execv gets the path that was found.
    const char* argv[] = {m_options.m_postRotate.c_str(), refFile.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid < 0)
    {
        std::fprintf(stderr, "%s: -z %s %s: fork: %s; not run\n", lpTool, m_options.m_postRotate.c_str(),
                     refFile.c_str(), std::strerror(errno));
        close(report[0]);
        close(report[1]);
        return;
    }
    if (pid == 0)
    {
        // Async-signal-safe calls only: the recorder may have threads.
        close(report[0]);
        // The lowest priority, so that a compressor, for example, yields to the recorder.
        setpriority(PRIO_PROCESS, 0, 19);
        sigset_t none;
        sigemptyset(&none);
        // Blocked signals and an ignored SIGPIPE would outlive the exec, so the command would
        // inherit the recorder's settings.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // The command reads an empty input and cannot take any from the recorder's own.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != STDIN_FILENO)
        {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        execv(program.c_str(), const_cast<char* const*>(argv));
        const int error = errno;
        (void)!write(report[1], &error, sizeof(error));
        // Not exit(), which would flush stdio buffers copied from the parent and run its exit
        // handlers a second time.
        _exit(127);
    }
    // The parent's own write end must be closed first, or the read below would never see the end
    // of the pipe.
    close(report[1]);
    int error = 0;
    ssize_t got;
    do
    {
        // Waits only until the exec: 0 bytes mean it succeeded, a whole int is the child's errno.
        got = read(report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof(error)))
    {
        std::fprintf(stderr, "%s: -z %s %s: execv %s: %s; the file stays as it is\n", lpTool,
                     m_options.m_postRotate.c_str(), refFile.c_str(), program.c_str(), std::strerror(error));
        // This child exits at once and is not in m_children, so it is collected here and does not
        // stay a zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        return;
    }
    m_children.push_back(CChild{pid, refFile});
}

// With bWait it blocks until each command has ended; otherwise it takes only those that already
// have. A command that exited with 0 is dropped silently.
void CRecordFile::_Reap(bool bWait)
{
    for (std::size_t i = 0; i < m_children.size();)
    {
        int status = 0;
        pid_t done;
        do
        {
            done = waitpid(m_children[i].m_pid, &status, bWait ? 0 : WNOHANG);
        } while (done < 0 && errno == EINTR);
        // Possible only with WNOHANG: the command is still running and stays in the list.
        if (done == 0)
        {
            ++i;
            continue;
        }
        // If waitpid itself failed, there is no status to report and the entry is just removed.
        if (done > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        {
            char how[64];
            if (WIFEXITED(status))
            {
                std::snprintf(how, sizeof(how), "exited with status %d", WEXITSTATUS(status));
            }
            else
            {
                std::snprintf(how, sizeof(how), "was ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            }
            std::fprintf(stderr, "%s: -z %s %s %s; recording goes on\n", program_invocation_short_name,
                         m_options.m_postRotate.c_str(), m_children[i].m_file.c_str(), how);
        }
        // The next entry moves to index i, so i is not advanced.
        m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

} // namespace Kest_Tools
