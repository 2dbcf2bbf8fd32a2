// The dump host in xdp mode, as a user runs it over veth with a reader that
// stalls: its summary takes the drops from the library (KestGetStats: the
// ring's drops and the frames failing a check), says data was lost and
// exits with 3, as in the socket modes. Real root only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "KestNetGfexMdStruct.h"
#include "TestSupport.h"
#include "ToolProcess.h"
#include "VethLink.h"

namespace
{

const char kGroup[] = "239.77.2.1";
const uint16_t kPort = 32300;

TEST(XdpDump, StalledReaderShowsTheRingDropsAndExitsWithThree)
{
    const std::string why = KestTest::WhyNoRealCapabilities();
    if (!why.empty())
    {
        GTEST_SKIP() << "xdp receive mode: " << why;
    }
    KestTest::CWatchdog watchdog(90);
    KestTest::CVethLink link;
    ASSERT_TRUE(link.Create()) << link.Error();
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_localAddr = KestTest::CVethLink::kReceiverAddr;
    config.m_cpuCore = "-1";
    config.m_logLevel = "7";
    config.m_extraKeys = {{"receive_mode", "xdp"}};
    ASSERT_FALSE(config.Write("dump.ini").empty());

    // Standard output is a pipe nobody reads yet: once it is full, the dump
    // host blocks writing a record and its ring fills behind it.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    CToolProcess dump;
    ASSERT_TRUE(dump.StartWithOutput({KEST_DUMP_PATH, "--duration", "5", "dump.ini"}, pipeFds[1], "dump.err"));
    close(pipeFds[1]);
    ASSERT_TRUE(WaitForPattern("dump.err", std::regex("(^|\n)kest_gfex_dump: ready\n"), 10000, &dump))
        << ReadFile("dump.err");

    uint64_t lostBefore = 0;
    ASSERT_TRUE(link.SenderDrops(lostBefore));
    KestGfexL1MdType record;
    std::memset(&record, 0x31, sizeof(record));
    const KestTest::CBytes frame =
        KestTest::BuildFrame(link.Frame(kGroup, kPort, KestTest::MakeRecordDatagram(0x0001, record)));
    const unsigned kSent = 4096 + 3000;
    std::vector<KestTest::CBytes> frames;
    for (unsigned i = 0; i < kSent; ++i)
    {
        frames.push_back(frame);
        if (frames.size() == 256)
        {
            ASSERT_TRUE(link.Send(frames));
            frames.clear();
        }
    }
    ASSERT_TRUE(link.Send(frames));
    uint64_t lostAfter = 0;
    ASSERT_TRUE(link.SenderDrops(lostAfter));

    // Now the reader catches up, and the dump host ends at its duration.
    std::size_t lines = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) != 0;)
    {
        if (n < 0 && errno != EINTR)
        {
            break;
        }
        for (ssize_t i = 0; i < n; ++i)
        {
            lines += buffer[i] == '\n';
        }
    }
    close(pipeFds[0]);
    EXPECT_EQ(dump.Wait(30000), 3) << ReadFile("dump.err");

    const std::string err = ReadFile("dump.err");
    std::smatch drops;
    ASSERT_TRUE(std::regex_search(err, drops, std::regex(R"(\n  kernel drops +([0-9]+)  \()"))) << err;
    const unsigned long long dropped = std::stoull(drops[1]);
    EXPECT_GT(dropped, 0u) << "the ring did not overflow\n" << err;
    std::smatch level1;
    ASSERT_TRUE(std::regex_search(err, level1, std::regex(R"(L1 records +([0-9]+))"))) << err;
    EXPECT_EQ(std::stoull(level1[1]), lines);
    EXPECT_EQ(std::stoull(level1[1]) + dropped + (lostAfter - lostBefore), kSent) << err;
    EXPECT_NE(err.find("\nkest_gfex_dump: data lost: " + std::to_string(dropped) + " datagrams were dropped"),
              std::string::npos)
        << err;
    // The library's own summary line says the same.
    EXPECT_TRUE(std::regex_search(err, std::regex("kernel_drops\\[" + std::to_string(dropped) + "\\]"))) << err;
}

} // namespace
