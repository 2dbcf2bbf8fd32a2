// The recorder benchmark's plumbing: processors, child processes and their
// times, a reader's entry watched through its mapping, capture files read
// back, percentiles, and the report.
#include "RecordBench.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "PcapFile.h"

namespace KestRecordBench
{

// Splits the pause into whole seconds and a remainder, since nanosleep refuses a tv_nsec of
// 1000000000 or more: 1500 ms becomes 1 s and 500000000 ns, 0.2 ms becomes 0 s and 200000 ns.
void SleepMs(double dMs)
{
    struct timespec pause;
    const int64_t ns = static_cast<int64_t>(dMs * 1e6);
    pause.tv_sec = static_cast<time_t>(ns / 1000000000);
    pause.tv_nsec = static_cast<long>(ns % 1000000000);
    // nanosleep stores the time still left in its second argument, so handing it the same struct
    // makes a retry after a signal sleep only the rest, not the whole pause again.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

// ---------------------------------------------------------------- processors

std::vector<int> AllowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed query leaves the list empty, which callers see as no processors to hand out.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
    {
        for (int c = 0; c < CPU_SETSIZE; ++c)
        {
            if (CPU_ISSET(c, &set))
            {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

namespace
{

// Idle and total ticks of every processor.
std::vector<std::pair<uint64_t, uint64_t>> IdleTicks()
{
    std::vector<std::pair<uint64_t, uint64_t>> ticks;
    FILE* lpFile = std::fopen("/proc/stat", "r");
    if (lpFile == nullptr)
    {
        return ticks;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), lpFile) != nullptr)
    {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0)
        {
            if (static_cast<std::size_t>(cpu) >= ticks.size())
            {
                ticks.resize(cpu + 1);
            }
            // The total takes the first eight columns only; the guest columns after them are
            // already counted by the kernel within user and nice time.
            uint64_t total = 0;
            for (unsigned long long x : v)
            {
                total += x;
            }
            // idle + iowait
            ticks[cpu] = {v[3] + v[4], total};
        }
    }
    std::fclose(lpFile);
    return ticks;
}

} // namespace

// Samples the tick counters twice, 300 ms apart, and orders the allowed processors by the idle
// share of that interval, most idle first. Processor 0 is left out as long as another one is
// allowed, so the result can be one shorter than the input.
std::vector<int> CpusByIdleness(const std::vector<int>& refAllowed)
{
    const auto first = IdleTicks();
    SleepMs(300);
    const auto second = IdleTicks();
    std::vector<std::pair<double, int>> idle;
    for (std::size_t i = 0; i < refAllowed.size(); ++i)
    {
        const std::size_t c = static_cast<std::size_t>(refAllowed[i]);
        if (c == 0 && refAllowed.size() > 1)
        {
            continue;
        }
        // Stays 0 when a sample lacks the processor or its total has not moved, which avoids a
        // division by zero and ranks that processor as fully busy.
        double fraction = 0;
        if (c < first.size() && c < second.size() && second[c].second > first[c].second)
        {
            fraction = static_cast<double>(second[c].first - first[c].first) /
                       static_cast<double>(second[c].second - first[c].second);
        }
        // The share is negated so that an ascending sort puts the idlest first: 0.95 is stored as
        // -0.95 and comes before 0.40 stored as -0.40. Equal shares fall back to the lower
        // processor number, the pair's second member.
        idle.push_back({-fraction, refAllowed[i]});
    }
    std::stable_sort(idle.begin(), idle.end());
    std::vector<int> cpus;
    for (const auto& refEntry : idle)
    {
        cpus.push_back(refEntry.second);
    }
    return cpus;
}

// Pins the calling thread only. Threads it starts later inherit the mask, while those already
// running keep theirs: RunRingFamilies opens the slot writer first, so its heartbeat thread does
// not end up on the writer's processor through this call. A negative number means no pinning was
// wanted and counts as success.
bool PinTo(int nCpu)
{
    if (nCpu < 0)
    {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Undoes PinTo by giving the calling thread the whole list again. An empty list makes an empty
// set, which the kernel rejects, so the result is then false and the old mask stays.
bool PinToAll(const std::vector<int>& refCpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : refCpus)
    {
        CPU_SET(c, &set);
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The values are running totals since boot, indexed by processor number, so a load figure needs
// the difference of two calls. The result is empty when /proc/stat cannot be opened.
std::vector<uint64_t> BusyTicks()
{
    std::vector<uint64_t> busy;
    FILE* lpFile = std::fopen("/proc/stat", "r");
    if (lpFile == nullptr)
    {
        return busy;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), lpFile) != nullptr)
    {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0)
        {
            if (static_cast<std::size_t>(cpu) >= busy.size())
            {
                busy.resize(cpu + 1);
            }
            // user nice system [idle iowait] irq softirq steal
            busy[cpu] = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        }
    }
    std::fclose(lpFile);
    return busy;
}

// The tick rate is asked for once and kept; 100 stands in if sysconf gives none. At 100 ticks a
// second, 250 ticks are 2.5 s.
double TicksToSeconds(uint64_t nTicks)
{
    static const long s_hz = sysconf(_SC_CLK_TCK);
    return static_cast<double>(nTicks) / static_cast<double>(s_hz > 0 ? s_hz : 100);
}

// Keeps the averages over 1, 5 and 15 minutes and drops the task counts and last process number
// that follow them in the file.
std::string LoadAverage()
{
    std::string text = ReadText("/proc/loadavg");
    std::istringstream in(text);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---------------------------------------------------------------- processes

pid_t Spawn(const CSpawn& refSpawn, const std::vector<int>& refAllowed)
{
    // taskset replaces itself with the command by exec, so the pid returned below is the tool's
    // own with or without pinning. Signals, /proc lookups and the match of a reader entry by pid
    // depend on that.
    std::vector<std::string> args;
    if (refSpawn.m_cpu >= 0)
    {
        args = {"taskset", "-c", std::to_string(refSpawn.m_cpu)};
    }
    args.insert(args.end(), refSpawn.m_argv.begin(), refSpawn.m_argv.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not be changed between here and the
    // exec.
    for (std::string& refArg : args)
    {
        argv.push_back(&refArg[0]);
    }
    argv.push_back(nullptr);
    // fork copies whatever stdio still holds, so the buffers are emptied first and the child
    // starts without pending text of the parent.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        std::fprintf(stderr, "kest_record_bench: fork for %s: %s\n", args[0].c_str(), std::strerror(errno));
        return -1;
    }
    if (pid == 0)
    {
        // Our own pinning is not the child's: it gets every allowed
        // processor, or the one taskset gives it.
        PinToAll(refAllowed);
        // Changing folder comes before the opens below, so relative output paths are taken from
        // the child's working folder, not from the benchmark's. Status 126 marks a failed setup,
        // 127 a failed exec.
        if (!refSpawn.m_cwd.empty() && ::chdir(refSpawn.m_cwd.c_str()) != 0)
        {
            _exit(126);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(refSpawn.m_out.empty() ? "/dev/null" : refSpawn.m_out.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(refSpawn.m_err.empty() ? "/dev/null" : refSpawn.m_err.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
        {
            _exit(126);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // A signal mask or ignored signal of ours must not reach the tools.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        ::execvp(argv[0], argv.data());
        // Standard error is already redirected here, so this message lands in the m_err file. With
        // pinning, argv[0] is taskset. _exit skips the exit handlers and stdio flushing that
        // belong to the parent.
        std::fprintf(stderr, "kest_record_bench: exec %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

namespace
{

// utime, stime, cutime, cstime of /proc/PID/stat, in ticks.
bool ProcTimes(pid_t nPid, uint64_t& refSelf, uint64_t& refChildren)
{
    const std::string text = ReadText("/proc/" + std::to_string(nPid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so splitting
    // starts after the last ')' and not at the first space.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
    {
        return false;
    }
    std::istringstream in(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field)
    {
        fields.push_back(field);
    }
    // Fields from the state on (field 3 of the file): utime is field 14.
    if (fields.size() < 15)
    {
        return false;
    }
    // Field n of the file is at index n - 3 here: utime 14 at 11, stime 15 at 12, cutime 16 at 13
    // and cstime 17 at 14. The second pair covers only children the process has already waited
    // for.
    refSelf = std::stoull(fields[11]) + std::stoull(fields[12]);
    refChildren = std::stoull(fields[13]) + std::stoull(fields[14]);
    return true;
}

} // namespace

// Processor time of the process itself since it started, without its children, so a load figure
// needs two calls. A pid that is not positive or cannot be read also gives 0, the same as a
// process that has used less than one tick.
double ProcessSeconds(pid_t nPid)
{
    uint64_t self = 0;
    uint64_t children = 0;
    return nPid > 0 && ProcTimes(nPid, self, children) ? TicksToSeconds(self) : 0;
}

// Asks without reaping: WNOWAIT leaves the ended child as a zombie, so its /proc entry stays
// readable and WaitExit can still collect it. With WNOHANG, waitid also returns 0 when nothing has
// ended; si_pid, cleared beforehand, then stays 0 and tells the two apart. It works only for our
// own children.
bool HasEnded(pid_t nPid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    return ::waitid(P_PID, static_cast<id_t>(nPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == nPid;
}

// Polls for the end each millisecond, kills the child at the timeout, then reads its times and
// reaps it. After this call the pid must not be used again, since the system may give it to
// another process. A pid that is not positive returns the default result at once.
CExit WaitExit(pid_t nPid, int nTimeoutMs)
{
    CExit result;
    if (nPid <= 0)
    {
        return result;
    }
    const int64_t end = NowNs() + static_cast<int64_t>(nTimeoutMs) * 1000000;
    bool ended = false;
    while (!(ended = HasEnded(nPid)) && NowNs() < end)
    {
        SleepMs(1);
    }
    if (!ended)
    {
        std::fprintf(stderr, "kest_record_bench: process %d did not end within %d ms: killed\n",
                     static_cast<int>(nPid), nTimeoutMs);
        ::kill(nPid, SIGKILL);
    }
    uint64_t self = 0;
    uint64_t children = 0;
    // This has to come before wait4, which reaps the zombie and removes its /proc entry. A child
    // killed at the timeout skips it and gets its time from the usage below.
    if (ended && ProcTimes(nPid, self, children))
    {
        result.m_selfS = TicksToSeconds(self);
        result.m_childrenS = TicksToSeconds(children);
    }
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof(usage));
    while (::wait4(nPid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    // Covers a child that was killed, whose entry could not be read, or that used less than one
    // tick. These figures are finer than a tick, but they include descendants the child waited
    // for, all booked under m_selfS.
    if (result.m_selfS == 0 && result.m_childrenS == 0)
    {
        result.m_selfS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    result.m_exited = ended;
    // A death by signal is reported as a shell does it, 128 plus the signal number: SIGKILL, 9,
    // gives 137. m_exited tells a child that ended by itself from one killed at the timeout.
    result.m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Reads to the end of the stream without asking for a size, which matters for /proc files, whose
// reported size is 0. A file that cannot be opened gives the same empty string as an empty one.
std::string ReadText(const std::string& refPath)
{
    std::ifstream in(refPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rereads the whole file every 5 ms. The text is looked for before the deadline and the process
// are checked, so even a timeout of 0 gets one look. The end of nPid cuts the wait short; with
// nPid at 0 or below only the timeout does.
bool WaitForText(const std::string& refPath, const std::string& refText, int nTimeoutMs, pid_t nPid)
{
    const int64_t end = NowNs() + static_cast<int64_t>(nTimeoutMs) * 1000000;
    for (;;)
    {
        if (ReadText(refPath).find(refText) != std::string::npos)
        {
            return true;
        }
        if (NowNs() >= end || (nPid > 0 && HasEnded(nPid)))
        {
            return false;
        }
        SleepMs(5);
    }
}

// Returns the state letter two characters after the last ')': "1234 (name) T 1" gives 'T', which
// the drain rounds wait for after SIGSTOP before they write the burst. A process that is gone
// gives 0.
char ProcState(pid_t nPid)
{
    const std::string text = ReadText("/proc/" + std::to_string(nPid) + "/stat");
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

bool CommandFound(const std::string& refName)
{
    const char* lpPath = getenv("PATH");
    std::istringstream in(lpPath != nullptr ? lpPath : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(in, folder, ':'))
    {
        // Empty PATH elements, which a shell takes as the current folder, are skipped here.
        if (!folder.empty() && ::access((folder + "/" + refName).c_str(), X_OK) == 0)
        {
            return true;
        }
    }
    return false;
}

// Picks the totals out of the recorder's standard error. From "kest_gfex_record: 5000 datagrams in
// 2 files; overruns 7, publisher drops 3" it takes 5000, 2, 7 and 3. Lines lacking one of the
// marks, or holding "recorded ", are passed over, and the last match wins. Without a match m_found
// stays as constructed, and RateRound returns it as its result.
CRecorderSummary ParseRecorderSummary(const std::string& refStderr)
{
    CRecorderSummary summary;
    std::istringstream in(refStderr);
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t in_ = line.find(" datagrams in ");
        const std::size_t over = line.find("; overruns ");
        const std::size_t drops = line.find(", publisher drops ");
        if (line.rfind("kest_gfex_record: ", 0) != 0 || in_ == std::string::npos || over == std::string::npos ||
            drops == std::string::npos || line.find("recorded ") != std::string::npos)
        {
            continue;
        }
        // The count ends where the mark begins, so its start is found by going back to the space
        // before it. The added 14, 11 and 18 below are the lengths of the three marks and must
        // change with their texts.
        const std::size_t number = line.rfind(' ', in_ - 1);
        summary.m_packets = std::strtoull(line.c_str() + number + 1, nullptr, 10);
        summary.m_files = std::strtoull(line.c_str() + in_ + 14, nullptr, 10);
        summary.m_overruns = std::strtoull(line.c_str() + over + 11, nullptr, 10);
        summary.m_drops = std::strtoull(line.c_str() + drops + 18, nullptr, 10);
        summary.m_found = true;
    }
    return summary;
}

// ---------------------------------------------------------------- a reader

bool CReaderWatch::Attach(const std::string& refRing, pid_t nPid, int nTimeoutMs, std::string& refWhy)
{
    // Drops an earlier attachment first, so one watch can be used for several recorders in turn
    // without leaking a mapping or descriptor.
    Detach();
    KestGfexRingProblem why;
    if (KestGfexRingOpen(refRing.c_str(), KEST_GFEX_RING_FOLDER_OWNER, false, &m_ring, &why) !=
        KEST_GFEX_RING_ACCESS_OK)
    {
        refWhy = why.text;
        return false;
    }
    const int readers = KestGfexRingOpenReaders(m_ring, refRing.c_str(), &why);
    if (readers < 0)
    {
        refWhy = why.text;
        Detach();
        return false;
    }
    // The entry may appear only some time after the process starts, so the readers' folder is
    // searched every 2 ms until one carries its pid or the time is up.
    const int64_t end = NowNs() + static_cast<int64_t>(nTimeoutMs) * 1000000;
    std::string entry;
    while (entry.empty() && NowNs() < end)
    {
        KestGfexRingForEachReader(readers, [&](const KestGfexRingReaderView& refView) {
            if (refView.pid == static_cast<int32_t>(nPid))
            {
                entry = refView.entry_name;
            }
        });
        if (entry.empty())
        {
            SleepMs(2);
        }
    }
    if (!entry.empty())
    {
        // Opened and mapped read-only: the watch observes the recorder's position and cannot
        // disturb it. The mapping does not depend on the folder's descriptor, which is closed
        // right after.
        m_fd = ::openat(readers, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        void* lpMap = m_fd >= 0 ? ::mmap(nullptr, KEST_GFEX_RING_READER_FILE_SIZE, PROT_READ, MAP_SHARED, m_fd, 0)
                                : MAP_FAILED;
        if (lpMap != MAP_FAILED)
        {
            m_file = static_cast<const KestGfexRingReaderFile*>(lpMap);
            m_entry = &m_file->entry;
        }
    }
    ::close(readers);
    // Reached alike when no entry turned up, when it could not be opened and when it could not be
    // mapped; the message is the same for all three, and Detach releases whatever was obtained.
    if (m_entry == nullptr)
    {
        refWhy = "no reader entry of process " + std::to_string(nPid) + " in ring " + refRing + " within " +
                 std::to_string(nTimeoutMs) + " ms";
        Detach();
        return false;
    }
    return true;
}

// Resets each member, so a second call finds no mapping or descriptor to release. Once detached,
// Lag returns 0 and WaitCaughtUp reports success at once, so any waiting has to be done before
// StopRecorder, which detaches first.
void CReaderWatch::Detach()
{
    if (m_file != nullptr)
    {
        ::munmap(const_cast<KestGfexRingReaderFile*>(m_file), KEST_GFEX_RING_READER_FILE_SIZE);
    }
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    m_file = nullptr;
    m_entry = nullptr;
    m_fd = -1;
    KestGfexRingClose(&m_ring);
}

uint64_t CReaderWatch::Lag() const
{
    if (m_entry == nullptr)
    {
        return 0;
    }
    // Until the reader has taken something its last sequence is 0, and the count starts from where
    // it joined. Joined at 1000 with 1500 published, the lag is 500; once the last sequence is
    // 1400 it is 100.
    const uint64_t last = m_entry->last_sequence.load();
    const uint64_t from = last != 0 ? last : m_entry->joined_sequence.load();
    // Read after the reader's position, so a datagram published in between adds to the lag instead
    // of being missed. The comparison below keeps the unsigned difference from wrapping.
    const uint64_t published = Published();
    return published > from ? published - from : 0;
}

// Returns the moment the reader was seen level with the publisher, or 0 on timeout, so callers
// must test for 0 before computing a rate. Spinning matters for short bursts: 8192 datagrams at 8
// million a second take about 1 ms, and a sleep of 0.2 ms between looks would blur that by a
// fifth.
int64_t CReaderWatch::WaitCaughtUp(int nTimeoutMs, bool bSpin) const
{
    const int64_t end = NowNs() + static_cast<int64_t>(nTimeoutMs) * 1000000;
    for (;;)
    {
        // Taken before the lag is read, so the cost of the look itself is not added to the
        // returned time.
        const int64_t now = NowNs();
        if (Lag() == 0)
        {
            return now;
        }
        if (now >= end)
        {
            return 0;
        }
        if (!bSpin)
        {
            SleepMs(0.2);
        }
    }
}

// Samples the lag about every 0.5 ms in its own thread and gathers the stretches spent above the
// threshold. The watch must stay attached and alive until Stop, since the thread reads through its
// mapping. Call Stop before starting again: assigning over a running std::thread ends the program.
void CLagMonitor::Start(const CReaderWatch& refWatch, uint64_t nThreshold)
{
    m_stop = false;
    m_maxLag = 0;
    m_episodes.clear();
    const CReaderWatch* lpWatch = &refWatch;
    m_thread = std::thread([this, lpWatch, nThreshold] {
        const int64_t start = NowNs();
        int64_t since = 0;
        uint64_t peak = 0;
        while (!m_stop.load())
        {
            const uint64_t lag = lpWatch->Lag();
            const int64_t now = NowNs();
            if (lag > m_maxLag.load())
            {
                m_maxLag = lag;
            }
            if (lag > nThreshold)
            {
                // since is 0 outside an episode, so only the first sample above the threshold sets
                // it. With a threshold of 100 and samples 50, 150, 300, 80 taken 0.5 ms apart, one
                // episode of about 1 ms with a peak of 300 results.
                since = since == 0 ? now : since;
                peak = std::max(peak, lag);
            }
            else if (since != 0)
            {
                // Stored when the lag is back at or below the threshold: the start in seconds
                // since monitoring began, the length in milliseconds, and the peak in datagrams.
                m_episodes.push_back({static_cast<double>(since - start) / 1e9, static_cast<double>(now - since) / 1e6,
                                      peak});
                since = 0;
                peak = 0;
            }
            SleepMs(0.5);
        }
    });
}

// m_episodes is filled by the thread without a lock, so it may be read only after this join.
// Calling it again, or without a Start, does nothing more.
void CLagMonitor::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

// ---------------------------------------------------------------- the recorder

bool StartRecorder(const CContext& refContext, const std::string& refRing, const std::vector<std::string>& refArgs,
                   int nCpu, const std::string& refErrPath, CRecorderRun& refRun)
{
    CSpawn spawn;
    spawn.m_argv = {refContext.m_record, refRing};
    spawn.m_argv.insert(spawn.m_argv.end(), refArgs.begin(), refArgs.end());
    spawn.m_err = refErrPath;
    spawn.m_cpu = nCpu;
    // Kept in the run because StopRecorder parses the summary from this file.
    refRun.m_err = refErrPath;
    refRun.m_pid = Spawn(spawn, refContext.m_allowed);
    if (refRun.m_pid < 0)
    {
        return false;
    }
    std::string why;
    if (!WaitForText(refErrPath, "kest_gfex_record: recording ring", 20000, refRun.m_pid) ||
        !refRun.m_watch.Attach(refRing, refRun.m_pid, 10000, why))
    {
        std::fprintf(stderr, "kest_record_bench: the recorder did not start: %s %s\n", why.c_str(),
                     ReadText(refErrPath).c_str());
        ::kill(refRun.m_pid, SIGKILL);
        // The killed child is reaped here and the pid set to -1, so a later StopRecorder on this
        // run sends no signal.
        WaitExit(refRun.m_pid, 5000);
        refRun.m_pid = -1;
        return false;
    }
    return true;
}

CStopped StopRecorder(CRecorderRun& refRun)
{
    CStopped stopped;
    refRun.m_watch.Detach();
    if (refRun.m_pid <= 0)
    {
        return stopped;
    }
    ::kill(refRun.m_pid, SIGTERM);
    // Long enough for the -z commands of the last rotations to finish.
    stopped.m_exit = WaitExit(refRun.m_pid, 300000);
    // Parsed only after the process has ended, when its standard error is complete. The file must
    // therefore not be removed before this call; RateRound calls RemoveWithPrefix afterwards.
    stopped.m_summary = ParseRecorderSummary(ReadText(refRun.m_err));
    refRun.m_pid = -1;
    return stopped;
}

// ---------------------------------------------------------------- files

std::vector<CFileSize> FilesWithPrefix(const std::string& refDir, const std::string& refPrefix)
{
    std::vector<CFileSize> files;
    DIR* lpDir = ::opendir(refDir.c_str());
    if (lpDir == nullptr)
    {
        return files;
    }
    for (struct dirent* lpEntry = ::readdir(lpDir); lpEntry != nullptr; lpEntry = ::readdir(lpDir))
    {
        const std::string name = lpEntry->d_name;
        struct stat st;
        const std::string path = refDir + "/" + name;
        // lstat does not follow links, so symbolic links and folders are left out, and
        // RemoveWithPrefix never deletes them. An empty prefix matches each regular file in the
        // folder.
        if (name.rfind(refPrefix, 0) == 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        {
            files.push_back({path, static_cast<uint64_t>(st.st_size)});
        }
    }
    ::closedir(lpDir);
    // readdir gives no particular order; sorting by path makes the first element predictable for
    // callers that take files[0].
    std::sort(files.begin(), files.end(),
              [](const CFileSize& refA, const CFileSize& refB) { return refA.m_path < refB.m_path; });
    return files;
}

// The prefix also catches neighbours: "rate" in the tmpfs folder removes rate.pcapng and the
// recorder's rate.err with it.
void RemoveWithPrefix(const std::string& refDir, const std::string& refPrefix)
{
    for (const CFileSize& refFile : FilesWithPrefix(refDir, refPrefix))
    {
        ::unlink(refFile.m_path.c_str());
    }
}

// Creates each level in turn: "/work//run" makes "/work/" and then "/work/run/", the doubled slash
// being skipped. Levels that exist already are accepted, so repeating the call does no harm.
bool MakeDirs(const std::string& refPath)
{
    std::string partial;
    std::istringstream in(refPath);
    std::string part;
    if (!refPath.empty() && refPath[0] == '/')
    {
        partial = "/";
    }
    while (std::getline(in, part, '/'))
    {
        if (part.empty())
        {
            continue;
        }
        partial += part + "/";
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
        {
            std::fprintf(stderr, "kest_record_bench: mkdir %s: %s\n", partial.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Appends to refOut and adds to *lpPayloadBytes without clearing either, so the caller sets their
// starting values. Only datagrams sent to nPort count. Those read before an error stay in refOut
// even though the result is false.
bool ReadCapture(const std::string& refPath, uint16_t nPort, std::vector<CStamped>& refOut, uint64_t* lpPayloadBytes)
{
    Kest_Tools::CPcapReader reader;
    reader.KeepCut(1);
    if (reader.Open(refPath.c_str()) != 0)
    {
        return false;
    }
    Kest_Tools::CPcapDatagram datagram;
    int32_t got = 0;
    while ((got = reader.Next(datagram)) == 1)
    {
        if (datagram.m_dst.m_port != nPort)
        {
            continue;
        }
        // FNV-1a over the payload: the sender's bytes name the datagram in
        // either capture.
        uint64_t hash = 1469598103934665603ull;
        for (std::size_t i = 0; i < datagram.m_length; ++i)
        {
            hash = (hash ^ datagram.m_data[i]) * 1099511628211ull;
        }
        // Equal payloads give equal hashes, so the hash identifies a datagram only as far as the
        // sender's bytes differ. The seconds are widened to 64 bits before being multiplied into
        // nanoseconds.
        refOut.push_back({hash, static_cast<int64_t>(datagram.m_time.tv_sec) * 1000000000LL + datagram.m_time.tv_nsec});
        if (lpPayloadBytes != nullptr)
        {
            *lpPayloadBytes += datagram.m_length;
        }
    }
    // Next returned something other than 1: 0 is the regular end of the capture, anything else
    // makes the whole read a failure.
    return got == 0;
}

// ---------------------------------------------------------------- figures

double Percentile(const std::vector<double>& refSorted, double dQuantile)
{
    // The input must already be sorted ascending; Median, in contrast, sorts its own copy.
    if (refSorted.empty())
    {
        return 0;
    }
    // Nearest rank, without interpolation: quantile 0.95 of 10 values gives 9.5, rounded up to
    // rank 10, index 9. Quantile 0 gives the first value, and the cap below keeps a quantile above
    // 1 on the last.
    const double rank = std::ceil(dQuantile * static_cast<double>(refSorted.size()));
    std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    index = std::min(index, refSorted.size() - 1);
    return refSorted[index];
}

// Takes the values by copy, so the caller's order is untouched. {4, 1, 3} gives 3, and {4, 1, 3,
// 2} gives 2.5, the mean of the middle two.
double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void CReport::Print(const char* lpFormat, ...)
{
    va_list args;
    va_start(args, lpFormat);
    std::vprintf(lpFormat, args);
    va_end(args);
    // Flushed at each call, so progress shows during long rounds and keeps its place among
    // messages on standard error even when the output goes to a pipe or file.
    std::fflush(stdout);
}

void CReport::Figure(const std::string& refFamily, const std::string& refCase, const std::string& refMetric,
                     double dValue)
{
    // Rows stay in memory in call order until WriteCsv, and equal names are not merged: repeated
    // rounds at one rate give one row each.
    m_rows.push_back({refFamily, refCase, refMetric, dValue});
}

bool CReport::WriteCsv(const std::string& refPath) const
{
    FILE* lpFile = std::fopen(refPath.c_str(), "w");
    if (lpFile == nullptr)
    {
        std::fprintf(stderr, "kest_record_bench: cannot write %s: %s\n", refPath.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(lpFile, "family,case,metric,value\n");
    for (const CRow& refRow : m_rows)
    {
        // The names are written unquoted, so they must not contain a comma. Values keep six
        // significant digits: 1234567 is written as 1.23457e+06.
        std::fprintf(lpFile, "%s,%s,%s,%.6g\n", refRow.m_family.c_str(), refRow.m_case.c_str(),
                     refRow.m_metric.c_str(), refRow.m_value);
    }
    // Buffered rows may reach the file only at fclose, so a full disk can show up here, and its
    // result decides the return value.
    return std::fclose(lpFile) == 0;
}

} // namespace KestRecordBench
