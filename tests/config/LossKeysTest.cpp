// The two optional keys against loss, rcvbuf and recv_batch, as a host of
// the shared object meets them: the lines a start logs for each value, the
// buffer the socket gets, and the mode the summary line shows. Left out,
// they change nothing: no line, and no buffer call at all, which a seccomp
// filter that kills the process on a buffer call proves.
//
// Runs under tests/netns-run, a user namespace: SO_RCVBUFFORCE is refused
// there whoever we are, so SO_RCVBUF and net.core.rmem_max decide.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

using KestTest::CLogPattern;
using KestTest::ReceiverLine;
using KestTest::ServiceLine;

namespace
{

const char kGroup[] = "239.20.6.1";
const uint16_t kPort = 32601;

struct CNullSpi : CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

long RmemMax()
{
    long value = -1;
    FILE* lpFile = std::fopen("/proc/sys/net/core/rmem_max", "r");
    if (lpFile != nullptr)
    {
        if (std::fscanf(lpFile, "%ld", &value) != 1)
        {
            value = -1;
        }
        std::fclose(lpFile);
    }
    return value;
}

// The size of a socket nobody asked anything for: the kernel's default.
int DefaultRcvbuf()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = KestTest::ReceiveBufferSize(fd);
    close(fd);
    return size;
}

// Whether this process may set a buffer past net.core.rmem_max.
bool ForceGranted()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 1 << 20;
    const bool granted = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0;
    close(fd);
    return granted;
}

enum EBuffer
{
    BUFFER_DEFAULT,   // no buffer call: the kernel's default
    BUFFER_GRANTED,   // twice the size asked
    BUFFER_CAPPED,    // twice net.core.rmem_max, with the warning
};

// One value of a key, and what a start on it gives. "OVER_CAP" stands for
// net.core.rmem_max plus 4096, read when the case runs.
struct CKeyCase
{
    const char* name;
    const char* rcvbuf;    // null: the key left out
    const char* batch;     // null: the key left out
    EBuffer buffer;
    bool rcvbufRefused;    // the warning that the value is out of range
    bool batchRefused;     // likewise for recv_batch
    bool burst;            // the summary line shows the burst mode
};

void PrintTo(const CKeyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CKeyCase kKeyCases[] = {
    {"NeitherKey", nullptr, nullptr, BUFFER_DEFAULT, false, false, false},
    {"RcvbufZero", "0", nullptr, BUFFER_DEFAULT, false, false, false},
    {"RcvbufEmptyIsZero", "", nullptr, BUFFER_DEFAULT, false, false, false},
    {"RcvbufWithinTheCap", "65536", nullptr, BUFFER_GRANTED, false, false, false},
    {"RcvbufOverTheCap", "OVER_CAP", nullptr, BUFFER_CAPPED, false, false, false},
    {"RcvbufNegative", "-1", nullptr, BUFFER_DEFAULT, true, false, false},
    {"RcvbufOneGiB", "1073741824", nullptr, BUFFER_DEFAULT, true, false, false},
    {"RcvbufTopOfTheRange", "1073741823", nullptr, BUFFER_CAPPED, false, false, false},
    // Checked as written, never cut to 32 bits first: 2^32 is not 0, and
    // 2^32 + 1 is no 1-byte buffer (the kernel's 2304 bytes).
    {"RcvbufTwoToThe32IsOutOfRange", "4294967296", nullptr, BUFFER_DEFAULT, true, false, false},
    {"RcvbufOver32BitsIsOutOfRange", "4294967297", nullptr, BUFFER_DEFAULT, true, false, false},
    {"RcvbufPast64BitsIsOutOfRange", "99999999999999999999", nullptr, BUFFER_DEFAULT, true, false, false},
    {"BatchOne", nullptr, "1", BUFFER_DEFAULT, false, false, false},
    {"BatchTwo", nullptr, "2", BUFFER_DEFAULT, false, false, true},
    {"BatchSixtyFour", nullptr, "64", BUFFER_DEFAULT, false, false, true},
    {"BatchSixtyFive", nullptr, "65", BUFFER_DEFAULT, false, true, false},
    {"BatchZero", nullptr, "0", BUFFER_DEFAULT, false, true, false},
    {"BatchEmptyIsZero", nullptr, "", BUFFER_DEFAULT, false, true, false},
    {"BatchNegative", nullptr, "-8", BUFFER_DEFAULT, false, true, false},
    {"BatchOver32BitsIsOutOfRange", nullptr, "4294967298", BUFFER_DEFAULT, false, true, false},
    {"BothKeys", "65536", "32", BUFFER_GRANTED, false, false, true},
};

class CLossKeysTest : public ::testing::TestWithParam<CKeyCase>
{
};

TEST_P(CLossKeysTest, EachValueLogsItsLinesAndGivesItsBuffer)
{
    const CKeyCase& refCase = GetParam();
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    const long rmemMax = RmemMax();
    ASSERT_GT(rmemMax, 0);
    if (refCase.buffer == BUFFER_CAPPED && ForceGranted())
    {
        GTEST_SKIP() << "SO_RCVBUFFORCE is granted here: nothing is capped (not a user namespace?)";
    }
    std::string rcvbuf = refCase.rcvbuf != nullptr ? refCase.rcvbuf : "";
    if (rcvbuf == "OVER_CAP")
    {
        if (rmemMax + 4096 > 1073741823)
        {
            GTEST_SKIP() << "net.core.rmem_max " << rmemMax << " leaves no value over it to ask for";
        }
        rcvbuf = std::to_string(rmemMax + 4096);
    }
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    std::string text = config.Text();
    if (refCase.rcvbuf != nullptr)
    {
        text += "rcvbuf=" + rcvbuf + "\n";
    }
    if (refCase.batch != nullptr)
    {
        text += "recv_batch=" + std::string(refCase.batch) + "\n";
    }
    ASSERT_TRUE(KestTest::WriteFile("keys.ini", text));

    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const std::set<int> before = KestTest::OpenFds();
    ASSERT_EQ(api.KestStart(spi, "keys.ini"), 0) << "no value of these keys fails a start";
    const std::vector<int> sockets = KestTest::NewSocketFds(before);
    ASSERT_EQ(sockets.size(), 1u);
    const int size = KestTest::ReceiveBufferSize(sockets[0]);
    EXPECT_EQ(api.KestRecv(), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    const std::vector<std::string> lines = KestTest::LogLines();
    SCOPED_TRACE(KestTest::Dump(lines));

    // The value read, as a debug line, only when the key is there: the
    // number written (a 64-bit one, stopping at the 64-bit limits), which
    // the warning names too.
    const long long asked = std::atoll(rcvbuf.c_str());
    const std::string batch = refCase.batch != nullptr ? std::to_string(std::atoll(refCase.batch)) : "";
    const int32_t askedLow = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(asked)));
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('D', "_ReadLossKeys", "rcvbuf\\[-?\\d+\\]")),
              refCase.rcvbuf != nullptr ? 1u : 0u);
    if (refCase.rcvbuf != nullptr)
    {
        EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('D', "_ReadLossKeys",
                                                              "rcvbuf\\[" + std::to_string(asked) + "\\]")),
                  1u);
    }
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('D', "_ReadLossKeys", "recv_batch\\[" + batch + "\\]")),
              refCase.batch != nullptr ? 1u : 0u);
    EXPECT_EQ(KestTest::CountMatching(
                  lines, ReceiverLine('W', "_ReadLossKeys",
                                      "rcvbuf\\[" + std::to_string(asked) +
                                          "\\] is outside 0 to 1073741823 bytes: the kernel's default is kept")),
              refCase.rcvbufRefused ? 1u : 0u);
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_ReadLossKeys",
                                                          "recv_batch\\[" + batch + "\\] is outside 1 to 64: 1 is used")),
              refCase.batchRefused ? 1u : 0u);

    // The buffer: what the socket has is what the start logged it got.
    const CLogPattern granted =
        ServiceLine('I', "_SetRcvbuf", "rcvbuf asked\\[" + std::to_string(askedLow) + "\\] granted\\[" +
                                           std::to_string(size) + "\\]");
    const CLogPattern capped = ServiceLine(
        'W', "_SetRcvbuf",
        "rcvbuf granted\\[" + std::to_string(size) + "\\] is less than twice asked\\[" + std::to_string(askedLow) +
            "\\]: .*net\\.core\\.rmem_max.*CAP_NET_ADMIN");
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('*', "_SetRcvbuf", ".*")),
              refCase.buffer == BUFFER_DEFAULT ? 0u : refCase.buffer == BUFFER_GRANTED ? 1u : 2u);
    switch (refCase.buffer)
    {
    case BUFFER_DEFAULT:
        EXPECT_EQ(size, DefaultRcvbuf());
        break;
    case BUFFER_GRANTED:
        EXPECT_EQ(size, 2 * askedLow);
        EXPECT_EQ(KestTest::CountMatching(lines, granted), 1u);
        break;
    case BUFFER_CAPPED:
        EXPECT_EQ(size, 2 * rmemMax);
        EXPECT_EQ(KestTest::CountMatching(lines, granted), 1u);
        EXPECT_EQ(KestTest::CountMatching(lines, capped), 1u);
        break;
    }

    // The mode in force, as the summary line shows it.
    const std::string summary = "received\\[0\\] l1\\[0\\] l2\\[0\\] other\\[0\\] kernel_drops\\[0\\] rcvbuf\\[" +
                                std::to_string(size) + "\\]" + (refCase.burst ? " undelivered\\[0\\]" : "");
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('I', "_WriteSummary", summary)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Config, CLossKeysTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<CKeyCase>& refInfo) { return refInfo.param.name; });

// ------------------------------------------------------------ no buffer call

// Kills the calling process on setsockopt(fd, SOL_SOCKET, SO_RCVBUF or
// SO_RCVBUFFORCE, ...) and allows every other call.
bool ForbidBufferCalls()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The low halves of the level and of the option name (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVBUF, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVBUFFORCE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct CFilterCase
{
    const char* name;
    const char* extra; // lines added to section config
    bool killed;       // a buffer call was made
};

void PrintTo(const CFilterCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CFilterCase kFilterCases[] = {
    {"KeyAbsent", "", false},
    {"KeyZero", "rcvbuf=0\n", false},
    {"KeyRefused", "rcvbuf=-5\n", false},
    {"BurstModeAlone", "recv_batch=16\n", false},
    // Shows that the filter catches the call when one is made.
    {"KeySet", "rcvbuf=65536\n", true},
};

class CNoBufferCallTest : public ::testing::TestWithParam<CFilterCase>
{
};

TEST_P(CNoBufferCallTest, StartMakesABufferCallOnlyWhenAskedTo)
{
    const CFilterCase& refCase = GetParam();
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    ASSERT_TRUE(KestTest::WriteFile("filtered.ini", config.Text() + refCase.extra));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The whole life of a receiver under the filter: start, polls and
        // the summary at the end read the buffer's size, which is no call
        // of setsockopt.
        if (!ForbidBufferCalls())
        {
            _exit(3);
        }
        CNullSpi spi;
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        const int32_t started = api.KestStart(spi, "filtered.ini");
        for (int i = 0; i < 3; ++i)
        {
            (void)api.KestRecv();
        }
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        _exit(started == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (refCase.killed)
    {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": the filter caught nothing";
        EXPECT_EQ(WTERMSIG(status), SIGSYS);
    }
    else
    {
        ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << ": a buffer call was made";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no filter, 4: the start failed";
    }
}

INSTANTIATE_TEST_SUITE_P(Config, CNoBufferCallTest, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<CFilterCase>& refInfo) { return refInfo.param.name; });

} // namespace
