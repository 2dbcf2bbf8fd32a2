// What a start leaves in the host's process, seen by a host of the shared
// object: the descriptors it opens (close-on-exec, never 0, 1 or 2, none
// left behind), a host that runs with its standard output closed, and a
// start in a directory where the log file cannot be created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

namespace
{

const char kGroup[] = "239.20.8.1";
const uint16_t kPort = 32081;

struct CNullSpi : public CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

bool WriteConfig(const std::string& refPath)
{
    return KestTest::WriteIni(refPath, "config",
                              {{"multicast_addr", kGroup},
                               {"multicast_port", std::to_string(kPort)},
                               {"local_addr", "127.0.0.1"},
                               {"cpucore", "-1"}});
}

// The "flags:" field of /proc/self/fdinfo/FD (octal), or -1.
long FdInfoFlags(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string value;
    while (info >> key >> value)
    {
        if (key == "flags:")
        {
            return std::stol(value, nullptr, 8);
        }
    }
    return -1;
}

std::string Target(int fd)
{
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The message of a line of the logger's layout, or "" for anything else.
std::string MessageOf(const std::string& refLine)
{
    static const std::regex layout("\x1b\\[3[0-9];1m \\[[EWIDXN]\\] \\[[0-9]{8}\\]\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]"
                                   "\\[[0-9]+\\] ([^\n]*)\x1b\\[0m \n");
    std::smatch match;
    return std::regex_match(refLine, match, layout) ? match[1].str() : std::string();
}

TEST(StartDescriptors, EveryDescriptorOfTheStartIsCloseOnExecAndNoChildInheritsOne)
{
    ASSERT_TRUE(WriteConfig("md.ini"));
    const std::set<int> before = KestTest::OpenFds();
    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(api.KestStart(spi, "md.ini"), 0);

    // The log file and the socket; the configuration file is closed again.
    std::vector<int> opened;
    for (int fd : KestTest::OpenFds())
    {
        if (before.count(fd) == 0)
        {
            opened.push_back(fd);
        }
    }
    ASSERT_EQ(opened.size(), 2u);
    bool sawSocket = false;
    bool sawLog = false;
    for (int fd : opened)
    {
        const std::string target = Target(fd);
        SCOPED_TRACE(target);
        sawSocket = sawSocket || target.compare(0, 7, "socket:") == 0;
        sawLog = sawLog || target.find("/kest_j62_") != std::string::npos;
        EXPECT_GE(fd, 3);
        const long flags = FdInfoFlags(fd);
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & O_CLOEXEC, 0) << "flags " << std::oct << flags;
    }
    EXPECT_TRUE(sawSocket);
    EXPECT_TRUE(sawLog);

    // A child the host starts holds neither (so it can neither keep the
    // membership nor take datagrams off the receiver's queue).
    ASSERT_EQ(std::system("ls -l /proc/self/fd/ > child-fds.txt 2>&1"), 0);
    const std::string child = KestTest::ReadFile("child-fds.txt");
    EXPECT_EQ(child.find("socket:"), std::string::npos) << child;
    EXPECT_EQ(child.find("kest_j62_"), std::string::npos) << child;
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
}

// A host started with its standard output closed: the library's descriptors
// stay off 0, 1 and 2, so the output the host makes for itself later never
// goes into the log file or the socket, and the file holds each line once.
TEST(StartDescriptors, HostWithStandardOutputClosed)
{
    ASSERT_TRUE(WriteConfig("md.ini"));
    std::fflush(stdout);
    const int savedOut = dup(1);
    ASSERT_GE(savedOut, 0);
    close(1);
    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t started = api.KestStart(spi, "md.ini");
    // Now the host opens its own output; it gets descriptor 1.
    const int hostOut = open("host-out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::printf("host line\n");
    CKestNetGfexMdApi& other = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t failed = other.KestStart(spi, "absent.ini");
    std::fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(other);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    ASSERT_EQ(started, 0);
    EXPECT_EQ(failed, -2);
    EXPECT_EQ(hostOut, 1) << "a library descriptor took the host's standard output";

    const std::vector<std::string> log = KestTest::SplitLines(KestTest::ReadLogs());
    const std::vector<std::string> out = KestTest::SplitLines(KestTest::ReadFile("host-out.txt"));
    // First start: version, five values, pinning, the join; second: version
    // and the three lines of a configuration that is not read.
    ASSERT_EQ(log.size(), 12u) << KestTest::ReadLogs();
    for (const std::string& refLine : log)
    {
        EXPECT_NE(MessageOf(refLine), "") << refLine;
    }
    EXPECT_NE(MessageOf(log[7]).find("successful"), std::string::npos) << log[7];
    EXPECT_NE(MessageOf(log[11]).find("_Init error"), std::string::npos) << log[11];
    // The host's own output holds its line, then the second start's lines.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "host line\n");
    for (std::size_t i = 1; i < out.size(); ++i)
    {
        EXPECT_EQ(out[i], log[7 + i]) << i;
    }
}

// A tmpfs mounted read-only in a mount namespace of this process alone.
bool MountReadOnlyTmpfs(const char* lpDir, std::string& refWhy)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        refWhy = std::string("no mount namespace: ") + std::strerror(errno);
        return false;
    }
    if (mkdir(lpDir, 0755) != 0 || mount("tmpfs", lpDir, "tmpfs", MS_RDONLY, "size=64k") != 0)
    {
        refWhy = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// No log file can be created: the start still succeeds, and every line of
// it reaches standard output, each after the report of the failed open.
TEST(StartReadOnlyDirectory, EveryLineOfTheStartReachesStandardOutput)
{
    ASSERT_TRUE(WriteConfig("md.ini"));
    std::string why;
    if (!MountReadOnlyTmpfs("ro", why))
    {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(chdir("ro"), 0);
    KestTest::CCaptureStdout capture;
    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t started = api.KestStart(spi, "../md.ini");
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    const std::vector<std::string> out = KestTest::SplitLines(capture.Stop());
    EXPECT_TRUE(KestTest::LogFiles().empty());
    ASSERT_EQ(chdir(".."), 0);

    EXPECT_EQ(started, 0);
    ASSERT_EQ(out.size(), 16u) << ::testing::PrintToString(out);
    const std::regex failedOpen("fopen: kest_j62_[0-9]{8}_[0-9]{6}\\.log failed\n");
    for (std::size_t i = 0; i < out.size(); i += 2)
    {
        EXPECT_TRUE(std::regex_match(out[i], failedOpen)) << out[i];
        EXPECT_NE(MessageOf(out[i + 1]), "") << out[i + 1];
    }
    EXPECT_NE(MessageOf(out[1]).find("KEST_J62_VERSION["), std::string::npos) << out[1];
    EXPECT_NE(MessageOf(out[11]).find("local_addr[127.0.0.1]"), std::string::npos) << out[11];
    EXPECT_NE(MessageOf(out[15]).find("successful"), std::string::npos) << out[15];
}

} // namespace
