// What a start leaves in the host's process, seen by a host of the shared
// object: the descriptors it opens (close-on-exec, never 0, 1 or 2, none
// left behind), a host that runs with its standard output closed, and a
// start in a directory where the log file cannot be created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"

namespace
{

const char kGroup[] = "239.20.8.1";
const uint16_t kPort = 32081;

using KestTest::CNullSpi;

bool WriteConfig(const std::string& refPath)
{
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    return !config.Write(refPath).empty();
}

using KestTest::MessageOf;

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
        const std::string target = KestTest::FdTarget(fd);
        SCOPED_TRACE(target);
        sawSocket = sawSocket || target.compare(0, 7, "socket:") == 0;
        sawLog = sawLog || target.find("/kest_j62_") != std::string::npos;
        EXPECT_GE(fd, 3);
        const long flags = KestTest::FdInfoFlags(fd);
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

    const std::string logText = KestTest::ReadLogs();
    const std::string outText = KestTest::ReadFile("host-out.txt");
    const std::vector<std::string> log = KestTest::SplitLines(logText);
    const std::vector<std::string> out = KestTest::SplitLines(outText);
    // First start: version, five values, pinning, the join; second: version
    // and the three lines of a configuration that is not read; then the
    // first receiver's summary as it is destroyed.
    ASSERT_EQ(log.size(), 13u) << logText;
    EXPECT_EQ(KestTest::CountNewlines(logText), 13u) << logText;
    for (const std::string& refLine : log)
    {
        EXPECT_NE(MessageOf(refLine), "") << refLine;
    }
    EXPECT_NE(MessageOf(log[7]).find("successful"), std::string::npos) << log[7];
    EXPECT_NE(MessageOf(log[11]).find("_Init error"), std::string::npos) << log[11];
    EXPECT_NE(MessageOf(log[12]).find("received[0]"), std::string::npos) << log[12];
    // The host's own output holds its line, then the second start's lines.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(KestTest::CountNewlines(outText), 5u) << outText;
    EXPECT_EQ(out[0], "host line");
    for (std::size_t i = 1; i < out.size(); ++i)
    {
        EXPECT_EQ(out[i], log[7 + i]) << i;
    }
}

// No log file can be created: the start still succeeds, and every line of
// it reaches standard output, each after the report of the failed open.
TEST(StartReadOnlyDirectory, EveryLineOfTheStartReachesStandardOutput)
{
    ASSERT_TRUE(WriteConfig("md.ini"));
    std::string why;
    if (!KestTest::MountTmpfs("ro", MS_RDONLY, "size=64k", why))
    {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(chdir("ro"), 0);
    KestTest::CStdoutCapture capture;
    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t started = api.KestStart(spi, "../md.ini");
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    const std::string outText = capture.Stop();
    const std::vector<std::string> out = KestTest::SplitLines(outText);
    EXPECT_TRUE(KestTest::LogFiles().empty());
    ASSERT_EQ(chdir(".."), 0);

    EXPECT_EQ(started, 0);
    // Every line of the start and the summary at the destruction, each after
    // the report that the file could not be opened.
    ASSERT_EQ(out.size(), 18u) << outText;
    EXPECT_EQ(KestTest::CountNewlines(outText), 18u) << outText;
    const std::regex failedOpen("fopen: kest_j62_[0-9]{8}_[0-9]{6}\\.log failed");
    for (std::size_t i = 0; i < out.size(); i += 2)
    {
        EXPECT_TRUE(std::regex_match(out[i], failedOpen)) << out[i];
        EXPECT_NE(MessageOf(out[i + 1]), "") << out[i + 1];
    }
    EXPECT_NE(MessageOf(out[1]).find("KEST_J62_VERSION["), std::string::npos) << out[1];
    EXPECT_NE(MessageOf(out[11]).find("local_addr[127.0.0.1]"), std::string::npos) << out[11];
    EXPECT_NE(MessageOf(out[15]).find("successful"), std::string::npos) << out[15];
    EXPECT_NE(MessageOf(out[17]).find("received[0]"), std::string::npos) << out[17];
}

} // namespace
