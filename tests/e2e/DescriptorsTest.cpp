// What a start leaves in the host's process, seen by a host of the shared
// object: the descriptors it opens in every receive mode (close-on-exec,
// never 0, 1 or 2, none left behind), a host that runs with its standard
// streams closed, and a start in a directory where the log file cannot be
// created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "RingFiles.h"
#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"
#include "VethLink.h"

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

// Every descriptor a start opens, in each receive mode, as the host sees
// them. xdp mode needs real root and a veth link of the test's own (the
// program runs under root-run); without root its rows skip and say why.
struct CDescriptorCase
{
    const char* name;
    // receive_mode, or "burst": socket mode with recv_batch; "publish":
    // socket mode with publish_ring
    const char* mode;
    std::size_t sockets;   // socket:[...] (the UDP socket; the AF_XDP socket)
    std::size_t bpf;       // anon_inode:bpf... (the maps, the program, the link)
    std::size_t rings;     // /dev/shm/... (the ring; a reader's readers folder and entry)
};

void PrintTo(const CDescriptorCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CDescriptorCase kDescriptorCases[] = {
    {"Socket", "socket", 1, 0, 0},
    {"Burst", "burst", 1, 0, 0},
    {"Xdp", "xdp", 2, 4, 0},
    {"RingPublisher", "publish", 1, 0, 1},
    {"RingReader", "ring", 0, 0, 3},
};

class CStartDescriptorsTest : public ::testing::TestWithParam<CDescriptorCase>
{
protected:
    void SetUp() override
    {
        if (std::strcmp(GetParam().mode, "xdp") == 0)
        {
            const std::string why = KestTest::WhyNoRealCapabilities();
            if (!why.empty())
            {
                GTEST_SKIP() << "xdp receive mode: " << why;
            }
            // The pair beside tests/root-run's own interfaces; the route of
            // the groups to lo stays.
            ASSERT_TRUE(m_link.Create(1, false)) << m_link.Error();
        }
        // A ring to read, made before the descriptors are counted.
        if (std::strcmp(GetParam().mode, "ring") == 0)
        {
            KestTest::CReceiverConfig config(kGroup, kPort);
            config.m_cpuCore = "-1";
            config.m_extraKeys = {{"publish_ring", m_ring.Name()}, {"ring_slots", "2"}};
            ASSERT_FALSE(config.Write("publisher.ini").empty());
            m_publisher = &CKestNetGfexMdApi::CreateKestGfexMdApi();
            ASSERT_EQ(m_publisher->KestStart(m_publisherSpi, "publisher.ini"), 0);
        }
    }

    void TearDown() override
    {
        if (m_publisher != nullptr)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*m_publisher);
        }
    }

    std::string WriteModeConfig(const std::string& refPath) const
    {
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        const char* lpMode = GetParam().mode;
        if (std::strcmp(lpMode, "burst") == 0)
        {
            config.m_recvBatch = "8";
        }
        else if (std::strcmp(lpMode, "xdp") == 0)
        {
            config.m_localAddr = KestTest::CVethLink::kReceiverAddr;
            config.m_extraKeys = {{"receive_mode", "xdp"}};
        }
        else if (std::strcmp(lpMode, "publish") == 0)
        {
            config.m_extraKeys = {{"publish_ring", m_ring.Name()}, {"ring_slots", "2"}};
        }
        else if (std::strcmp(lpMode, "ring") == 0)
        {
            config.m_extraKeys = {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}};
        }
        return config.Write(refPath);
    }

    // The descriptors opened since refBefore: number and target.
    static std::vector<std::pair<int, std::string>> Opened(const std::set<int>& refBefore)
    {
        std::vector<std::pair<int, std::string>> opened;
        for (int fd : KestTest::OpenFds())
        {
            if (refBefore.count(fd) == 0)
            {
                opened.push_back({fd, KestTest::FdTarget(fd)});
            }
        }
        return opened;
    }

    // Checks the kinds of a start's descriptors against the row; what is
    // open besides the log, the sockets and the BPF objects is reported.
    void ExpectKinds(const std::vector<std::pair<int, std::string>>& refOpened) const
    {
        std::size_t sockets = 0;
        std::size_t bpf = 0;
        std::size_t logs = 0;
        std::size_t rings = 0;
        for (const auto& refFd : refOpened)
        {
            const std::string& refTarget = refFd.second;
            if (refTarget.compare(0, 7, "socket:") == 0)
            {
                ++sockets;
            }
            else if (refTarget.compare(0, 9, "/dev/shm/") == 0)
            {
                ++rings;
            }
            else if (refTarget.compare(0, 14, "anon_inode:bpf") == 0)
            {
                ++bpf;
            }
            else if (refTarget.find("/kest_j62_") != std::string::npos)
            {
                ++logs;
            }
            else
            {
                ADD_FAILURE() << "descriptor " << refFd.first << " -> " << refTarget;
            }
        }
        EXPECT_EQ(sockets, GetParam().sockets);
        EXPECT_EQ(bpf, GetParam().bpf);
        EXPECT_EQ(rings, GetParam().rings);
        // The log file is the process's first start's: the publisher's,
        // where the row has one.
        EXPECT_EQ(logs, m_publisher == nullptr ? 1u : 0u);
    }

    // Starts a receiver of the row's mode in a host that closed the
    // standard descriptors refClosed before the start: none of the start's
    // descriptors takes one of them, each one moved off them is still
    // close-on-exec, and the host's own next files get them back, lowest
    // first.
    void StartWithClosed(const std::vector<int>& refClosed)
    {
        ASSERT_FALSE(WriteModeConfig("md.ini").empty());
        std::fflush(stdout);
        std::fflush(stderr);
        std::vector<int> saved;
        for (int fd : refClosed)
        {
            saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
            ASSERT_GE(saved.back(), 0);
        }
        std::set<int> before = KestTest::OpenFds();
        for (int fd : refClosed)
        {
            close(fd);
            before.erase(fd);
        }
        CNullSpi spi;
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        const int32_t started = api.KestStart(spi, "md.ini");
        const std::vector<std::pair<int, std::string>> opened = Opened(before);
        std::vector<long> flags;
        for (const auto& refFd : opened)
        {
            flags.push_back(KestTest::FdInfoFlags(refFd.first));
        }
        // The host's own files, opened after the start.
        std::vector<int> hostFds;
        for (std::size_t i = 0; i < refClosed.size(); ++i)
        {
            hostFds.push_back(open("/dev/null", O_RDWR));
        }
        // Destroyed first: a library descriptor on 0, 1 or 2 would otherwise be
        // closed with the streams put back.
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        for (int fd : hostFds)
        {
            if (fd > 2)
            {
                close(fd);
            }
        }
        for (std::size_t i = 0; i < refClosed.size(); ++i)
        {
            dup2(saved[i], refClosed[i]);
            close(saved[i]);
        }

        ASSERT_EQ(started, 0);
        ExpectKinds(opened);
        for (std::size_t i = 0; i < opened.size(); ++i)
        {
            SCOPED_TRACE(opened[i].second);
            EXPECT_GT(opened[i].first, 2) << "the start took a standard descriptor";
            ASSERT_GE(flags[i], 0);
            EXPECT_NE(flags[i] & O_CLOEXEC, 0) << "moved without close-on-exec: flags " << std::oct << flags[i];
        }
        EXPECT_EQ(hostFds, refClosed);
    }

    KestTest::CVethLink m_link;
    KestTest::CRingName m_ring{"fds"};
    CNullSpi m_publisherSpi;
    CKestNetGfexMdApi* m_publisher = nullptr;
};

TEST_P(CStartDescriptorsTest, EveryDescriptorOfTheStartIsCloseOnExecAndNoChildInheritsOne)
{
    ASSERT_FALSE(WriteModeConfig("md.ini").empty());
    const std::set<int> before = KestTest::OpenFds();
    CNullSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(api.KestStart(spi, "md.ini"), 0);

    // The log file, the sockets and the BPF objects; the configuration file
    // is closed again.
    const std::vector<std::pair<int, std::string>> opened = Opened(before);
    ExpectKinds(opened);
    for (const auto& refFd : opened)
    {
        SCOPED_TRACE(refFd.second);
        EXPECT_GE(refFd.first, 3);
        const long flags = KestTest::FdInfoFlags(refFd.first);
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & O_CLOEXEC, 0) << "flags " << std::oct << flags;
    }

    // A child the host starts holds none of them (so it can neither keep the
    // membership or the program attached nor take datagrams off the
    // receiver's queue or ring).
    ASSERT_EQ(std::system("ls -l /proc/self/fd/ > child-fds.txt 2>&1"), 0);
    const std::string child = KestTest::ReadFile("child-fds.txt");
    for (const auto& refFd : opened)
    {
        // A socket by its inode, the log by its name, a BPF object by its
        // kind.
        const bool log = refFd.second.find("/kest_j62_") != std::string::npos;
        const std::string seen = log ? std::string("kest_j62_") : refFd.second;
        EXPECT_EQ(child.find(seen), std::string::npos) << seen << " in\n" << child;
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
}

// A host that closed its standard input, output and error before the start
// (as a daemon may, before pointing them at /dev/null): none of the start's
// descriptors takes 0, 1 or 2, so the host's own next files get them.
TEST_P(CStartDescriptorsTest, HostWithStandardStreamsClosedKeepsThemFree)
{
    StartWithClosed({0, 1, 2});
}

// A host started with its standard error alone closed (`2>&-`): every new
// descriptor lands on 2 first, so each one the start makes is moved off it.
TEST_P(CStartDescriptorsTest, HostWithStandardErrorClosedKeepsItFree)
{
    StartWithClosed({2});
}

INSTANTIATE_TEST_SUITE_P(StartDescriptors, CStartDescriptorsTest, ::testing::ValuesIn(kDescriptorCases),
                         [](const ::testing::TestParamInfo<CDescriptorCase>& refInfo) { return refInfo.param.name; });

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
