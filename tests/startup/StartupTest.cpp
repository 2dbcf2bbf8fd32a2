// Start-up sequence and signal handling, on the library's own objects.
//
// Each case runs as a process of its own (tests/netns-run), since the stop
// flag, the dispositions and the logger's mask are process-wide; starts that
// pin run on a thread of their own so the pinning dies with it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingSpi.h"
#include "TestSupport.h"
#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"

using namespace KestTest;

namespace
{

// One receiver made and destroyed through the factory pair.
class CReceiver
{
public:
    // The factory hands out a reference, which this object keeps and gives back in its destructor.
    // Copying is deleted because two holders of the same reference would destroy the receiver
    // twice.
    CReceiver() : m_api(CKestNetGfexMdApi::CreateKestGfexMdApi()) {}
    ~CReceiver() { CKestNetGfexMdApi::DestroyKestGfexMdApi(m_api); }
    CReceiver(const CReceiver&) = delete;
    CReceiver& operator=(const CReceiver&) = delete;
    CKestNetGfexMdApi* operator->() { return &m_api; }

private:
    CKestNetGfexMdApi& m_api;
};

// Processor numbers come out in ascending order, so front() is the lowest allowed one and back()
// the highest. A failed query gives an empty vector, which the tests reject before they use either
// end.
std::vector<int> AffinityOfThisThread()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
    {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            if (CPU_ISSET(cpu, &set))
            {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// The day may start with a blank because the C++ __DATE__ form pads it: "Jan  5 2024 10:20:30"
// fits as well as "Jan 15 2024 10:20:30".
const CLogPattern kVersionLine = ReceiverLine('I', "Init", "KEST_J62_VERSION\\[[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} V1\\.4\\.0\\.1\\]");
const CLogPattern kSocketSuccess = ServiceLine('I', "InitUDP", "successful");
// Counted beside the exact line a case expects: if both counts are 1, no further _BindCpu line
// with another text was written.
const CLogPattern kAnyBindCpuLine = ReceiverLine('*', "_BindCpu", ".*");

// The process id is taken at the time of the call, so the pattern fits reports of the calling
// process and not those of a forked child. For process 1234 and SIGINT the message part is
// "\[1234\]received signal 2".
CLogPattern SignalReport(int sigNo)
{
    return ServiceLine('E', "SignalHandler", "\\[" + std::to_string(getpid()) + "\\]received signal " +
                                                 std::to_string(sigNo));
}

} // namespace

// ---------------------------------------------------------------- pinning

struct CPinCase
{
    const char* name;
    const char* cpucore; // empty: key absent
    // A regular expression, hence the escaped brackets and full stop.
    const char* expectedLine;
    char level;
    // True: the starting thread must end up on exactly processor 0. False: its affinity must be
    // the same after the start as before it.
    bool pinsToZero;
};

// GoogleTest finds this overload by the argument's type and shows the case name instead of the raw
// bytes of the struct.
void PrintTo(const CPinCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

class BindCpu : public ::testing::TestWithParam<CPinCase>
{
};

// Runs one start on a separate thread and compares three views of the affinity: the main thread's,
// the starter's before the start and the starter's after it. A new thread inherits its creator's
// mask, so the first two must agree, and the main thread's must still be the same at the end.
TEST_P(BindCpu, ReportsAndPinsOnlyTheStartingThread)
{
    const CPinCase& param = GetParam();
    const std::vector<int> allowed = AffinityOfThisThread();
    ASSERT_FALSE(allowed.empty());
    // The list is ascending, so a first element other than 0 means that processor 0 is missing and
    // pinning to it could not succeed.
    if (param.pinsToZero && allowed.front() != 0)
    {
        GTEST_SKIP() << "processor 0 is not in the allowed set";
    }
    CReceiverConfig config;
    config.m_cpuCore = param.cpucore;
    const std::string path = config.Write();

    // Neither success nor a plausible error code, so a result that was never assigned cannot pass
    // for 0.
    int32_t result = 99;
    std::vector<int> before;
    std::vector<int> after;
    std::thread starter([&] {
        CNullSpi spi;
        CReceiver receiver;
        before = AffinityOfThisThread();
        result = receiver->KestStart(spi, path.c_str());
        after = AffinityOfThisThread();
    });
    // The lambda writes result, before and after by reference; the join is what makes those writes
    // visible to the checks below.
    starter.join();

    EXPECT_EQ(0, result) << "a pinning problem must not stop the start";
    EXPECT_EQ(allowed, before);
    if (param.pinsToZero)
    {
        EXPECT_EQ(std::vector<int>{0}, after);
    }
    else
    {
        EXPECT_EQ(before, after);
    }
    EXPECT_EQ(allowed, AffinityOfThisThread()) << "only the starting thread is pinned";

    const std::vector<std::string> lines = LogLines();
    const CLogPattern expected = ReceiverLine(param.level, "_BindCpu", param.expectedLine);
    EXPECT_EQ(1u, CountMatching(lines, expected)) << Dump(lines);
    EXPECT_EQ(1u, CountMatching(lines, kAnyBindCpuLine)) << Dump(lines);
    const long bindAt = FindLine(lines, expected);
    EXPECT_GT(FindLine(lines, kSocketSuccess, bindAt), bindAt) << "the start goes on to the socket\n" << Dump(lines);
}

// A cpu_set_t holds processors 0 to 1023, so 1024 is the first number outside it and 5000 is well
// beyond. -1 has a message of its own and is also what an absent key yields, while -2 is attempted
// and reported as a failed pinning.
INSTANTIATE_TEST_SUITE_P(
    Pinning, BindCpu,
    ::testing::Values(CPinCase{"Absent", "", "could not set CPU\\[-1\\] affinity", 'W', false},
                      CPinCase{"MinusOne", "-1", "could not set CPU\\[-1\\] affinity", 'W', false},
                      CPinCase{"Zero", "0", "set CPU\\[0\\] affinity successful\\.", 'D', true},
                      CPinCase{"Beyond1024", "5000", "set CPU\\[5000\\] affinity failed\\.", 'W', false},
                      CPinCase{"Just1024", "1024", "set CPU\\[1024\\] affinity failed\\.", 'W', false},
                      CPinCase{"OtherNegative", "-2", "set CPU\\[-2\\] affinity failed\\.", 'W', false}),
    [](const ::testing::TestParamInfo<CPinCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- log mask

TEST(StartLogMask, ConfigurationLinesPrecedeTheNewMask)
{
    const std::vector<int> allowed = AffinityOfThisThread();
    ASSERT_FALSE(allowed.empty());
    CReceiverConfig config;
    config.m_logLevel = "1";
    // An allowed processor is chosen so that pinning can succeed. Its message would then be of
    // debug level, which mask 1 has to suppress.
    config.m_cpuCore = std::to_string(allowed.back()); // would log a debug success line
    const std::string path = config.Write();

    int32_t result = 99;
    std::thread starter([&] {
        CNullSpi spi;
        CReceiver receiver;
        result = receiver->KestStart(spi, path.c_str());
    });
    starter.join();
    ASSERT_EQ(0, result);

    const std::vector<std::string> lines = LogLines();
    // The log_level line and the four after it are debug lines, yet they must appear although the
    // file sets the mask to 1. The mask therefore may not change before local_addr has been
    // logged.
    const std::vector<CLogPattern> expected = {
        kVersionLine,
        ReceiverLine('D', "_ReadConfig", "log_level\\[1\\]"),
        ReceiverLine('D', "_ReadConfig", "cpucore\\[" + config.m_cpuCore + "\\]"),
        ReceiverLine('D', "_ReadConfig", "multicast_addr\\[239\\.6\\.7\\.8\\]"),
        ReceiverLine('D', "_ReadConfig", "multicast_port\\[24680\\]"),
        ReceiverLine('D', "_ReadConfig", "local_addr\\[127\\.0\\.0\\.1\\]"),
    };
    EXPECT_TRUE(ConsecutiveLines(lines, expected)) << Dump(lines);
    EXPECT_EQ(expected.size(), lines.size()) << "pinning and socket lines are below the new mask\n" << Dump(lines);
}

// ------------------------------------------------------------ dispositions

namespace
{
// Atomic because it is changed inside a signal handler. It must still be 0 after both signals have
// been raised.
std::atomic<int> g_hostHandlerCalls(0);
void HostHandler(int)
{
    g_hostHandlerCalls.fetch_add(1);
}
} // namespace

// Installs recognisable host dispositions, starts the receiver, then checks the result twice: by
// reading the dispositions back and by provoking the signals.
TEST(StartSignals, ReplaceTheHostsHandlersAndIgnoreSigpipe)
{
    struct sigaction host;
    std::memset(&host, 0, sizeof(host));
    host.sa_handler = &HostHandler;
    // Set here so that its absence after the start proves that the flags were replaced along with
    // the handler.
    host.sa_flags = SA_RESTART;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(0, sigaction(SIGINT, &host, nullptr));
    ASSERT_EQ(0, sigaction(SIGTERM, &host, nullptr));
    // An ignored SIGPIPE can be inherited from the parent process; resetting it makes sure that
    // SIG_IGN found later comes from the start.
    signal(SIGPIPE, SIG_DFL);

    CNullSpi spi;
    CReceiver receiver;
    ASSERT_EQ(0, receiver->KestStart(spi, CReceiverConfig().Write().c_str()));

    for (int sigNo : {SIGINT, SIGTERM})
    {
        struct sigaction current;
        ASSERT_EQ(0, sigaction(sigNo, nullptr, &current));
        EXPECT_NE(0, current.sa_flags & SA_SIGINFO) << sigNo;
        EXPECT_EQ(0, current.sa_flags & SA_RESTART) << "interrupted calls are not restarted: " << sigNo;
        // On Linux sa_handler and sa_sigaction share storage, so this comparison also holds for a
        // handler installed with SA_SIGINFO.
        EXPECT_NE(reinterpret_cast<void*>(&HostHandler), reinterpret_cast<void*>(current.sa_handler)) << sigNo;
    }
    struct sigaction pipeAction;
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &pipeAction));
    EXPECT_EQ(reinterpret_cast<void*>(SIG_IGN), reinterpret_cast<void*>(pipeAction.sa_handler));

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // With no reader left, the write raises SIGPIPE. Under the default action the process would
    // die here; with the signal ignored, write returns -1 with EPIPE.
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(-1, write(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(fds[1]);

    // raise() returns after the handler has run on this thread, so the counter and the stop can be
    // checked straight away without waiting.
    ASSERT_EQ(0, raise(SIGINT));
    ASSERT_EQ(0, raise(SIGTERM));
    EXPECT_EQ(0, g_hostHandlerCalls.load()) << "the host's handlers are replaced, not chained";
    EXPECT_EQ(-1, receiver->KestRecv());
}

// A second thread blocks in read() on an empty pipe and is sent SIGINT. Because the handler is
// installed without SA_RESTART, the read must fail with EINTR instead of resuming, and the same
// signal must also stop the receiver.
TEST(StartSignals, BlockingCallElsewhereFailsWithEintr)
{
    CWatchdog watchdog(90);
    CNullSpi spi;
    CReceiver receiver;
    ASSERT_EQ(0, receiver->KestStart(spi, CReceiverConfig().Write().c_str()));

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::atomic<bool> reading(false);
    std::atomic<int> readErrno(0);
    std::thread reader([&] {
        char byte;
        // End of file does not set errno, so clearing it first lets 0 mean that the read ended
        // without an error.
        errno = 0;
        reading.store(true);
        // Nothing is written until the end, so only a signal ends the read.
        while (read(fds[0], &byte, 1) > 0)
        {
        }
        readErrno.store(errno);
    });
    while (!reading.load())
    {
        std::this_thread::yield();
    }
    // The reader may not have entered read() yet: repeat, boundedly.
    for (int i = 0; i < 2000 && readErrno.load() == 0; ++i)
    {
        // Directed at the reader: a signal sent to the whole process could be handled by the main
        // thread and leave the read blocked. The loop makes up to 2000 attempts a millisecond
        // apart, about two seconds in all.
        pthread_kill(reader.native_handle(), SIGINT);
        usleep(1000);
    }
    // Ends the read in any case: a byte, then end of file.
    close(fds[1]);
    reader.join();
    // Closed after the join because the reader uses this descriptor until it ends.
    close(fds[0]);
    EXPECT_EQ(EINTR, readErrno.load()) << "a byte or end of file ended the read, not the signal";
    EXPECT_EQ(-1, receiver->KestRecv());
}

// A filter that makes installing the SIGINT disposition fail, as a
// restrictive sandbox would.
static bool RefuseSigintDisposition()
{
    // Jump offsets count from the following instruction. Another architecture falls through to the
    // first ALLOW; a call other than rt_sigaction skips three instructions to the last ALLOW, and
    // a signal other than SIGINT skips one to the same place. What remains, rt_sigaction for
    // SIGINT, fails with EPERM without being carried out.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigaction, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGINT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program;
    program.len = sizeof(filter) / sizeof(filter[0]);
    program.filter = filter;
    // Without no_new_privs an unprivileged process may not install a filter, so this has to
    // succeed first. The filter goes in through syscall() with flags 0 and covers the calling
    // thread.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The child prepares SIGTERM and SIGPIPE, blocks the SIGINT installation and starts a receiver; it
// reports back through its exit code. The parent waits with a limit, decodes the code and then
// reads the log the child left behind.
TEST(StartSignals, FailedSigintInstallStopsInstallingButNotTheStart)
{
    const std::string path = CReceiverConfig().Write();
    // The filter cannot be removed again, so it goes into a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The parent's bounded wait below ends a child that hangs.
        struct sigaction host;
        std::memset(&host, 0, sizeof(host));
        host.sa_handler = &HostHandler;
        sigemptyset(&host.sa_mask);
        if (sigaction(SIGTERM, &host, nullptr) != 0 || signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        {
            // The child leaves through _exit so that it never returns into the test runner it was
            // forked from. Codes 10 and 11 mark a failed preparation, apart from the result bits
            // 1, 2 and 4.
            _exit(10);
        }
        if (!RefuseSigintDisposition())
        {
            _exit(11);
        }
        CNullSpi spi;
        CReceiver receiver;
        // The code is a sum of bits: a start that succeeds but replaces both other dispositions
        // gives 0 + 2 + 4 = 6.
        int code = receiver->KestStart(spi, path.c_str()) == 0 ? 0 : 1;
        struct sigaction current;
        // Reading a disposition also uses rt_sigaction, but the filter refuses it for SIGINT
        // alone, so these two queries get through.
        sigaction(SIGTERM, nullptr, &current);
        code |= current.sa_handler == &HostHandler ? 0 : 2;
        sigaction(SIGPIPE, nullptr, &current);
        code |= current.sa_handler == SIG_DFL ? 0 : 4;
        // _exit does not flush stdio buffers; without this, buffered output of the child would be
        // lost.
        fflush(stdout);
        _exit(code);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 6000 && done == 0; ++i)
    {
        // WNOHANG returns 0 while the child is still running. 6000 rounds of 10 ms give it at
        // least a minute before it is killed.
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
        {
            usleep(10000);
        }
    }
    if (done == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not finish";
    }
    // The exit code has a meaning only after a normal exit, so death by a signal is ruled out
    // first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 11)
    {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: start failed, 2: SIGTERM replaced, 4: SIGPIPE replaced";

    const std::vector<std::string> lines = LogLines();
    const CLogPattern anyFailure = ServiceLine('E', "InitSignal", "Failed to install SIG[A-Z]+ handle!");
    // One failure of any signal name, together with one for SIGINT, means that the installation
    // stopped there and no later signal was tried.
    EXPECT_EQ(1u, CountMatching(lines, anyFailure)) << Dump(lines);
    EXPECT_EQ(1u, CountMatching(lines, ServiceLine('E', "InitSignal", "Failed to install SIGINT handle!")))
        << Dump(lines);
    EXPECT_EQ(1u, CountMatching(lines, kSocketSuccess)) << Dump(lines);
}

// ------------------------------------------------------------ the report

namespace
{
// Fixed-width digits from year down to second, so comparing two stamps as strings orders them by
// time.
std::string LocalStamp()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
    return text;
}

// "YYYYMMDDhhmmss" of a log line, or empty.
std::string StampOf(const std::string& line)
{
    // Picks the digits around the separators: a time beginning "09:30:05" contributes "093005".
    const CLogLine parsed = ParseLogLine(line);
    return parsed.m_ok ? parsed.m_date + parsed.m_time.substr(0, 2) + parsed.m_time.substr(3, 2) +
                             parsed.m_time.substr(6, 2)
                       : std::string();
}

std::string ThreadOf(const std::string& line)
{
    const CLogLine parsed = ParseLogLine(line);
    return parsed.m_ok ? std::to_string(parsed.m_thread) : std::string();
}
} // namespace

// Raises two signals while stdout is captured, then applies the same checks to the captured text
// and to the log file: both reports present and in order, written under this thread's id, and
// stamped in local time between two readings of the clock.
TEST(SignalReport, AppearsAtOnceOnStdoutAndInTheLogFileInTheUsualLayout)
{
    // A zone with a quarter-hour offset shows a report computed in UTC, or
    // with the offset cut to hours.
    setenv("TZ", "XYZ-5:45", 1);
    // localtime_r need not look at TZ again by itself, so the new zone is loaded explicitly before
    // any stamp is made.
    tzset();
    CNullSpi spi;
    CReceiver receiver;
    ASSERT_EQ(0, receiver->KestStart(spi, CReceiverConfig().Write().c_str()));

    const std::string before = LocalStamp();
    std::vector<std::string> captured;
    {
        CStdoutCapture capture;
        // Results are kept and asserted after the capture has stopped, so that a failure message
        // does not land in the captured text.
        const int interrupted = raise(SIGINT);
        const int terminated = raise(SIGTERM);
        // Read before anything else can write: the report must not wait for
        // a later line or a flush.
        captured = SplitLines(capture.Text());
        capture.Stop();
        ASSERT_EQ(0, interrupted);
        ASSERT_EQ(0, terminated);
    }
    const std::string after = LocalStamp();

    const std::vector<std::string> logged = LogLines();
    const std::string self = std::to_string(static_cast<unsigned long>(pthread_self()));
    for (const std::vector<std::string>* lines : std::initializer_list<const std::vector<std::string>*>{&captured, &logged})
    {
        const long first = FindLine(*lines, SignalReport(SIGINT));
        const long second = FindLine(*lines, SignalReport(SIGTERM));
        ASSERT_GE(first, 0) << Dump(*lines);
        ASSERT_GT(second, first) << "a second signal writes another report\n" << Dump(*lines);
        for (long at : {first, second})
        {
            const std::string& line = (*lines)[at];
            EXPECT_EQ(self, ThreadOf(line)) << line;
            // Both bounds are inclusive because stamps have whole seconds. A line that cannot be
            // parsed gives an empty stamp, which sorts before any digits and fails here.
            EXPECT_LE(before, StampOf(line)) << line;
            EXPECT_GE(after, StampOf(line)) << line;
        }
    }
    // Counted for stdout alone, since the log file also holds the lines of the start.
    EXPECT_EQ(2u, captured.size()) << Dump(captured);
    EXPECT_EQ(-1, receiver->KestRecv());
}

// With mask 0 the signal must leave neither stdout output nor a new log line, yet the next poll
// must still return -1: stopping may not depend on the report being written.
TEST(SignalReport, FollowsTheMaskButTheStopDoesNot)
{
    CReceiverConfig config;
    config.m_logLevel = "0";
    CNullSpi spi;
    CReceiver receiver;
    ASSERT_EQ(0, receiver->KestStart(spi, config.Write().c_str()));
    const std::vector<std::string> before = LogLines();
    std::vector<std::string> captured;
    {
        CStdoutCapture capture;
        const int interrupted = raise(SIGINT);
        captured = SplitLines(capture.Text());
        capture.Stop();
        ASSERT_EQ(0, interrupted);
    }
    EXPECT_TRUE(captured.empty()) << Dump(captured);
    EXPECT_EQ(before, LogLines());
    EXPECT_EQ(-1, receiver->KestRecv());
}
