// Reading the configuration under a tight address-space limit (ulimit -v):
// a reader that cannot get memory fails the read, the start ends in its
// chain of lines with -2, and nothing escapes to the host: no exception, no
// abort, no descriptor left open. Each case runs in a child process whose
// limit is set just above what it already uses. AddressSanitizer and
// ThreadSanitizer cannot run under such a limit: this program is labelled
// nosan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"
#include "public/config/IniReader.h"

using KestTest::CLogPattern;
using KestTest::ReceiverLine;
using KestTest::ServiceLine;

namespace
{

const std::string kGood = "[config]\nmulticast_addr=239.255.9.8\nmulticast_port=32111\nlocal_addr=127.0.0.1\n";

// kGood, then key lines up to exactly nSize bytes: many entries for the
// reader to hold.
std::string ManyKeys(std::size_t nSize)
{
    std::string text = kGood;
    for (int32_t i = 0; text.size() + 16 < nSize; ++i)
    {
        text += "k" + std::to_string(i) + "=v\n";
    }
    return text + "#" + std::string(nSize - text.size() - 2, 'x') + "\n";
}

// The address space this process maps, in bytes; read without allocating.
long long MappedBytes()
{
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0)
    {
        return -1;
    }
    char text[8192];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
    {
        return -1;
    }
    text[n] = '\0';
    const char* lpLine = strstr(text, "VmSize:");
    return lpLine == nullptr ? -1 : atoll(lpLine + 7) * 1024;
}

// Without allocating (the child may have no memory left).
long long OpenFdCount()
{
    long long count = 0;
    for (int fd = 0; fd < 1024; ++fd)
    {
        count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    }
    return count;
}

using KestTest::CNullSpi;

// Runs lpBody in a child limited to its current address space plus
// nMargin bytes. The child writes "result fds-before fds-after" to
// child.txt; the parent gets the exit status.
int RunLimited(long long nMargin, int32_t (*lpBody)(), std::string& refReport)
{
    const pid_t child = fork();
    if (child == 0)
    {
        alarm(60);
        const long long fdsBefore = OpenFdCount();
        const long long mapped = MappedBytes();
        struct rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(mapped + nMargin);
        limit.rlim_max = RLIM_INFINITY;
        if (mapped < 0 || setrlimit(RLIMIT_AS, &limit) != 0)
        {
            _exit(90);
        }
        const int32_t result = lpBody();
        const long long fdsAfter = OpenFdCount();
        char line[96];
        const int length = snprintf(line, sizeof(line), "%d %lld %lld\n", result, fdsBefore, fdsAfter);
        const int fd = open("child.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, line, static_cast<std::size_t>(length)) != length)
        {
            _exit(91);
        }
        close(fd);
        _exit(0);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
    {
        return -1;
    }
    refReport = KestTest::ReadFile("child.txt");
    return status;
}

// Opens the log file, so that the descriptor counts compare like with like.
void OpenTheLog()
{
    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    (void)api.KestStart(spi, nullptr);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
}

CKestNetGfexMdApi* g_api = nullptr;

int32_t StartOnTheFile()
{
    CNullSpi spi;
    return g_api->KestStart(spi, "limit.ini");
}

struct CLimitCase
{
    const char* m_name;
    std::size_t m_fileSize;
    long long m_margin;
    int32_t m_result;
};

void PrintTo(const CLimitCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

const CLimitCase kCases[] = {
    // Not even the file's bytes fit.
    {"NoRoomForTheFile", 1 << 20, 0, -2},
    // The bytes fit, the entries of a file of short key lines do not.
    {"RoomForTheFileOnly", 1 << 20, (1 << 20) + (256 << 10), -2},
    // The limit is not what makes the start fail or succeed.
    {"RoomEnough", 1 << 20, 256LL << 20, 0},
};

class AddressLimit : public ::testing::TestWithParam<CLimitCase>
{
};

TEST_P(AddressLimit, StartFailsInItsChainOrSucceedsAndNothingEscapes)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    const CLimitCase& refCase = GetParam();
    ASSERT_TRUE(KestTest::WriteFile("limit.ini", ManyKeys(refCase.m_fileSize)));
    OpenTheLog();
    ASSERT_EQ(KestTest::LogFiles().size(), 1u);
    const std::size_t linesBefore = KestTest::LogLines().size();

    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    g_api = &api;
    std::string report;
    const int status = RunLimited(refCase.m_margin, &StartOnTheFile, report);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "90: no limit set, 91: no report";

    int32_t result = 0;
    long long fdsBefore = 0;
    long long fdsAfter = 0;
    ASSERT_EQ(sscanf(report.c_str(), "%d %lld %lld", &result, &fdsBefore, &fdsAfter), 3) << report;
    EXPECT_EQ(result, refCase.m_result);
    // A joined socket is the only descriptor a start may leave.
    EXPECT_EQ(fdsAfter, fdsBefore + (result == 0 ? 1 : 0)) << "the configuration file must not stay open";

    std::vector<std::string> lines = KestTest::LogLines();
    ASSERT_EQ(KestTest::LogFiles().size(), 1u);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    // The child's start: the version line, then the failed read's chain, or
    // a whole start.
    std::vector<CLogPattern> expected = {ReceiverLine('I', "Init", "KEST_J62_VERSION\\[[^\\]]+\\]")};
    if (refCase.m_result != 0)
    {
        expected.push_back(ReceiverLine('E', "_ReadConfig", "ReadConfig limit\\.ini failed"));
        expected.push_back(ReceiverLine('E', "Init", "_ReadConfig failed"));
        expected.push_back(ReceiverLine('E', "KestStart", "_Init error"));
    }
    else
    {
        const char* const values[] = {"log_level\\[15\\]", "cpucore\\[-1\\]", "multicast_addr\\[239\\.255\\.9\\.8\\]",
                                      "multicast_port\\[32111\\]", "local_addr\\[127\\.0\\.0\\.1\\]"};
        for (const char* lpValue : values)
        {
            expected.push_back(ReceiverLine('D', "_ReadConfig", lpValue));
        }
        expected.push_back(ReceiverLine('W', "_BindCpu", "could not set CPU\\[-1\\] affinity"));
        expected.push_back(ServiceLine('I', "InitUDP", "successful"));
    }
    ASSERT_EQ(lines.size(), expected.size()) << KestTest::Dump(lines);
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_TRUE(expected[i].Matches(lines[i])) << "line " << i << ": " << lines[i] << "\nexpected "
                                                   << expected[i].Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AddressLimit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CLimitCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

// The reader on its own, without the 1 MiB limit of the receiver: a file
// larger than the address space left (64 MiB, sparse) fails the read, and
// so does one whose bytes fit but whose entries do not.
int32_t ReadSparse()
{
    Kest_J62::CIniReader reader;
    return reader.ReadConfig("sparse.ini") ? 1 : 0;
}

int32_t ReadManyKeys()
{
    Kest_J62::CIniReader reader;
    return reader.ReadConfig("keys.ini") ? 1 : 0;
}

TEST(AddressLimitReader, ReadFailsWhenMemoryRunsOut)
{
    const int fd = open("sparse.ini", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
    ASSERT_TRUE(KestTest::WriteFile("keys.ini", ManyKeys(4 << 20)));

    struct CRead
    {
        const char* m_name;
        int32_t (*m_body)();
        long long m_margin;
        int32_t m_read;
    };
    const CRead reads[] = {
        {"sparse, 16 MiB left", &ReadSparse, 16 << 20, 0},
        {"sparse, 256 MiB left", &ReadSparse, 256LL << 20, 1},
        {"4 MiB of key lines, 5 MiB left", &ReadManyKeys, 5 << 20, 0},
        {"4 MiB of key lines, 256 MiB left", &ReadManyKeys, 256LL << 20, 1},
    };
    for (const CRead& refRead : reads)
    {
        SCOPED_TRACE(refRead.m_name);
        std::string report;
        const int status = RunLimited(refRead.m_margin, refRead.m_body, report);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        int32_t read = -1;
        long long fdsBefore = 0;
        long long fdsAfter = 0;
        ASSERT_EQ(sscanf(report.c_str(), "%d %lld %lld", &read, &fdsBefore, &fdsAfter), 3) << report;
        EXPECT_EQ(read, refRead.m_read);
        EXPECT_EQ(fdsAfter, fdsBefore);
    }
}

} // namespace
