// The multicast socket against the kernel: joins, what it is and is not
// delivered, failures, and the descriptor it holds. Datagrams are real and
// stay inside the test's own network namespace (lo, and v0 10.9.0.1 /
// v1 10.9.1.1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "public/udp/UdpMultiReceiver.h"

using KestTest::CBytes;
using KestTest::CountOpenFds;
using KestTest::MakePatternDatagram;
using KestTest::SendDatagram;
using KestTest::WaitReadable;

namespace
{

const char kGroup[] = "239.10.0.1";
const char kOtherGroup[] = "239.10.0.2";
const uint16_t kPort = 31001;
const char kLo[] = "127.0.0.1";
const char kV0[] = "10.9.0.1";
const char kV1[] = "10.9.1.1";

// Takes the next datagram of the object under test; empty when none waits.
CBytes Take(CUdpMultiReceiver& refReceiver, int32_t nLength = 2048)
{
    std::vector<char> buffer(static_cast<std::size_t>(nLength));
    const int32_t n = refReceiver.Recv(buffer.data(), nLength);
    if (n <= 0)
    {
        return CBytes();
    }
    return CBytes(buffer.begin(), buffer.begin() + n);
}

CBytes TakeFd(int fd)
{
    bool ok = false;
    return KestTest::RecvNow(fd, ok);
}

// Lines of the log that carry this report of InitUDP.
std::size_t CountReports(const std::string& refText, char cLevel, const std::string& refReport)
{
    return KestTest::CountMatching(KestTest::SplitLines(refText), KestTest::ServiceLine(cLevel, "InitUDP", refReport));
}

// ---------------------------------------------------------------------------
// Failures: one report each, and nothing left open.

struct CFailCase
{
    const char* name;
    const char* group;
    const char* local;
    const char* report;
    // The line that follows the report: the failed call and its error
    // (none when nothing was called).
    const char* call;
    int error;
};

void PrintTo(const CFailCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CFailCase kFailCases[] = {
    {"NullGroup", nullptr, kLo, "param is invalid", nullptr, 0},
    {"EmptyLocal", kGroup, "", "setsockopt IP_ADD_MEMBERSHIP error", "setsockopt IP_ADD_MEMBERSHIP", ENODEV},
    {"MalformedLocal", kGroup, "not-an-address", "setsockopt IP_ADD_MEMBERSHIP error", "setsockopt IP_ADD_MEMBERSHIP",
     ENODEV},
    {"LocalOctetOutOfRange", kGroup, "10.9.0.256", "setsockopt IP_ADD_MEMBERSHIP error",
     "setsockopt IP_ADD_MEMBERSHIP", ENODEV},
    {"LocalNotOnHost", kGroup, "10.9.7.7", "setsockopt IP_ADD_MEMBERSHIP error", "setsockopt IP_ADD_MEMBERSHIP",
     ENODEV},
    {"UnicastGroupNotOnHost", "10.77.0.1", kLo, "bind error", "bind", EADDRNOTAVAIL},
    {"UnicastGroupOnHost", kV0, kV0, "setsockopt IP_ADD_MEMBERSHIP error", "setsockopt IP_ADD_MEMBERSHIP", EINVAL},
};

class CInitFailureTest : public ::testing::TestWithParam<CFailCase>
{
};

TEST_P(CInitFailureTest, ReportsOnceLeavesNoDescriptorAndLeaksNothing)
{
    const CFailCase& refCase = GetParam();
    const std::size_t fdsBefore = CountOpenFds();
    const int kRepeats = 5;
    {
        CUdpMultiReceiver receiver;
        for (int i = 0; i < kRepeats; ++i)
        {
            EXPECT_EQ(receiver.InitUDP(refCase.group, kPort, refCase.local), -1);
            EXPECT_EQ(receiver.GetFd(), -1);
            // The logger's file is the only descriptor that may appear.
            EXPECT_EQ(CountOpenFds(), fdsBefore + 1) << "after attempt " << i;
        }
        char buffer[64];
        EXPECT_EQ(receiver.Recv(buffer, sizeof(buffer)), -1);
    }
    const std::string log = KestTest::ReadLogs();
    EXPECT_EQ(CountReports(log, 'E', KestTest::RegexEscape(refCase.report)), static_cast<std::size_t>(kRepeats))
        << log;
    if (refCase.call == nullptr)
    {
        EXPECT_EQ(KestTest::SplitLines(log).size(), static_cast<std::size_t>(kRepeats)) << log;
        return;
    }
    // Each report is followed by the line that says why, with the values
    // used.
    const std::string detail =
        KestTest::RegexEscape(std::string(refCase.call) + ": " + std::strerror(refCase.error) + " (group " +
                              refCase.group + " port " + std::to_string(kPort) + " interface " + refCase.local + ")");
    EXPECT_EQ(CountReports(log, 'E', detail), static_cast<std::size_t>(kRepeats)) << log;
    const std::vector<std::string> lines = KestTest::SplitLines(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kRepeats)) << log;
    for (std::size_t i = 0; i < lines.size(); i += 2)
    {
        EXPECT_EQ(CountReports(lines[i], 'E', KestTest::RegexEscape(refCase.report)), 1u) << lines[i];
        EXPECT_EQ(CountReports(lines[i + 1], 'E', detail), 1u) << lines[i + 1];
    }
}

INSTANTIATE_TEST_SUITE_P(Udp, CInitFailureTest, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<CFailCase>& refInfo) { return refInfo.param.name; });

class CUdpTest : public ::testing::Test
{
protected:
    void SetUp() override { m_fdsBefore = CountOpenFds(); }

    std::size_t m_fdsBefore = 0;
};

TEST_F(CUdpTest, SuccessIsReportedAtInfo)
{
    CUdpMultiReceiver receiver;
    ASSERT_EQ(receiver.InitUDP(kGroup, kPort, kLo), 0);
    EXPECT_GE(receiver.GetFd(), 0);
    const std::string log = KestTest::ReadLogs();
    EXPECT_EQ(CountReports(log, 'I', "successful"), 1u) << log;
}

TEST_F(CUdpTest, NullGroupKeepsTheWorkingSocket)
{
    CUdpMultiReceiver receiver;
    ASSERT_EQ(receiver.InitUDP(kGroup, kPort, kLo), 0);
    const int fd = receiver.GetFd();
    EXPECT_EQ(receiver.InitUDP(nullptr, kPort, kLo), -1);
    EXPECT_EQ(receiver.GetFd(), fd);

    const CBytes sent = MakePatternDatagram(0x00, 0x01, 101);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, sent));
    ASSERT_TRUE(WaitReadable(receiver.GetFd()));
    EXPECT_EQ(Take(receiver), sent);
}

TEST_F(CUdpTest, FailedRestartDropsTheSocketItHeld)
{
    CUdpMultiReceiver receiver;
    ASSERT_EQ(receiver.InitUDP(kGroup, kPort, kLo), 0);
    EXPECT_EQ(receiver.InitUDP(kGroup, kPort, "bad"), -1);
    EXPECT_EQ(receiver.GetFd(), -1);
    EXPECT_EQ(CountOpenFds(), m_fdsBefore + 1) << "only the log file stays open";

    // Nothing is joined any more: the group's datagrams go nowhere, and a
    // receive fails at once.
    const int control = KestTest::OpenGroupSocket(kGroup, kPort, kLo);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, MakePatternDatagram(0x00, 0x01, 20)));
    ASSERT_TRUE(WaitReadable(control));
    EXPECT_TRUE(Take(receiver).empty());
    close(control);
}

TEST_F(CUdpTest, SecondInitClosesTheFirstSocket)
{
    CUdpMultiReceiver receiver;
    ASSERT_EQ(receiver.InitUDP(kGroup, kPort, kLo), 0);
    const std::size_t fdsOpen = CountOpenFds();
    ASSERT_EQ(receiver.InitUDP(kOtherGroup, kPort + 1, kLo), 0);
    EXPECT_EQ(CountOpenFds(), fdsOpen);

    // The first group is no longer joined by anything in the process.
    const int control = KestTest::OpenGroupSocket(kOtherGroup, kPort + 1, kLo);
    ASSERT_GE(control, 0);
    const CBytes first = MakePatternDatagram(0x00, 0x01, 30, 1);
    const CBytes second = MakePatternDatagram(0x00, 0x01, 30, 2);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, first));
    ASSERT_TRUE(SendDatagram(kOtherGroup, kPort + 1, nullptr, second));
    ASSERT_TRUE(WaitReadable(receiver.GetFd()));
    EXPECT_EQ(Take(receiver), second);
    EXPECT_TRUE(Take(receiver).empty());
    close(control);
}

TEST_F(CUdpTest, OwnsItsDescriptorOnlyWhenOpened)
{
    {
        CUdpMultiReceiver never;
        EXPECT_EQ(never.GetFd(), -1);
        char buffer[16];
        EXPECT_EQ(never.Recv(buffer, sizeof(buffer)), -1);
    }
    EXPECT_EQ(CountOpenFds(), m_fdsBefore) << "destroying an unopened object closes nothing";
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    {
        CUdpMultiReceiver opened;
        ASSERT_EQ(opened.InitUDP(kGroup, kPort, kLo), 0);
        EXPECT_EQ(CountOpenFds(), m_fdsBefore + 2); // socket and log file
    }
    EXPECT_EQ(CountOpenFds(), m_fdsBefore + 1);
}

// ---------------------------------------------------------------------------
// Receiving.

TEST_F(CUdpTest, ReceiveNeverWaitsAndCutsLongDatagrams)
{
    CUdpMultiReceiver receiver;
    ASSERT_EQ(receiver.InitUDP(kGroup, kPort, kLo), 0);
    EXPECT_TRUE(Take(receiver).empty()) << "nothing waiting";

    const CBytes big = MakePatternDatagram(0x00, 0x01, 1494);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, big));
    ASSERT_TRUE(WaitReadable(receiver.GetFd()));
    EXPECT_EQ(Take(receiver, 1024), CBytes(big.begin(), big.begin() + 1024));
    EXPECT_TRUE(Take(receiver).empty()) << "the rest of a cut datagram is lost";

    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, nullptr, 0));
    ASSERT_TRUE(WaitReadable(receiver.GetFd()));
    char buffer[16];
    EXPECT_EQ(receiver.Recv(buffer, sizeof(buffer)), 0) << "an empty datagram";
    EXPECT_FALSE(KestTest::IsReadable(receiver.GetFd()));
}

TEST_F(CUdpTest, TwoObjectsOnOneGroupAndPortBothReceive)
{
    CUdpMultiReceiver first;
    CUdpMultiReceiver second;
    ASSERT_EQ(first.InitUDP(kGroup, kPort, kLo), 0);
    ASSERT_EQ(second.InitUDP(kGroup, kPort, kLo), 0);
    const CBytes sent = MakePatternDatagram(0x10, 0x01, 228);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, sent));
    ASSERT_TRUE(WaitReadable(first.GetFd()));
    ASSERT_TRUE(WaitReadable(second.GetFd()));
    EXPECT_EQ(Take(first), sent);
    EXPECT_EQ(Take(second), sent);
}

TEST_F(CUdpTest, TakesOnlyItsOwnGroup)
{
    CUdpMultiReceiver receiver;
    ASSERT_EQ(receiver.InitUDP(kGroup, kPort, kLo), 0);
    // Another group joined in the same process on the same port; its socket
    // shows when that group's datagram has been delivered.
    const int otherGroup = KestTest::OpenGroupSocket(kOtherGroup, kPort, kLo);
    ASSERT_GE(otherGroup, 0);

    const CBytes toOther = MakePatternDatagram(0x00, 0x01, 40, 1);
    const CBytes toLo = MakePatternDatagram(0x00, 0x01, 40, 2);
    const CBytes toV0 = MakePatternDatagram(0x00, 0x01, 40, 3);
    const CBytes mine = MakePatternDatagram(0x00, 0x01, 40, 4);
    ASSERT_TRUE(SendDatagram(kOtherGroup, kPort, nullptr, toOther));
    ASSERT_TRUE(WaitReadable(otherGroup));
    // Unicast to the port takes the same loopback path as the group's own
    // datagram sent after it, so it would be queued first.
    ASSERT_TRUE(SendDatagram(kLo, kPort, nullptr, toLo));
    ASSERT_TRUE(SendDatagram(kV0, kPort, nullptr, toV0));
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, mine));
    ASSERT_TRUE(WaitReadable(receiver.GetFd()));

    EXPECT_EQ(Take(receiver), mine);
    EXPECT_TRUE(Take(receiver).empty());
    EXPECT_EQ(TakeFd(otherGroup), toOther);
    close(otherGroup);
}

TEST_F(CUdpTest, JoinsOnTheChosenInterfaceOnly)
{
    // The same group joined on v0 and on v1. With TTL 0 a datagram is looped
    // back on the interface it is sent from, so it arrives on that interface
    // alone.
    CUdpMultiReceiver onV0;
    CUdpMultiReceiver onV1;
    ASSERT_EQ(onV0.InitUDP(kGroup, kPort, kV0), 0);
    ASSERT_EQ(onV1.InitUDP(kGroup, kPort, kV1), 0);

    const CBytes viaV1 = MakePatternDatagram(0x00, 0x01, 50, 1);
    const CBytes viaV0 = MakePatternDatagram(0x00, 0x01, 50, 2);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, kV1, viaV1));
    ASSERT_TRUE(WaitReadable(onV1.GetFd()));
    ASSERT_TRUE(SendDatagram(kGroup, kPort, kV0, viaV0));
    ASSERT_TRUE(WaitReadable(onV0.GetFd()));

    EXPECT_EQ(Take(onV0), viaV0);
    EXPECT_TRUE(Take(onV0).empty());
    EXPECT_EQ(Take(onV1), viaV1);
    EXPECT_TRUE(Take(onV1).empty());
}

} // namespace
