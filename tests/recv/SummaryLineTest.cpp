// The receiver's summary line: written once per socket when it closes (the
// destruction, a restart, a failed restart), with the counts of what the
// polls took, the kernel's drop count and the buffer size of that socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

using KestTest::CBytes;
using KestTest::MakePatternDatagram;
using KestTest::SummaryLines;

namespace
{

const char kGroup[] = "239.20.4.1";
const uint16_t kPort = 32401;

class CCountingSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType*) override { ++m_l1; }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_l2; }

    unsigned m_l1 = 0;
    unsigned m_l2 = 0;
};

std::string SummaryText(unsigned nL1, unsigned nL2, unsigned nOther, int nRcvbuf, int nBatch)
{
    std::string text = "received[" + std::to_string(nL1 + nL2 + nOther) + "] l1[" + std::to_string(nL1) + "] l2[" +
                       std::to_string(nL2) + "] other[" + std::to_string(nOther) + "] kernel_drops[0] rcvbuf[" +
                       std::to_string(nRcvbuf) + "]";
    if (nBatch > 1)
    {
        text += " undelivered[0]";
    }
    return text;
}

class CSummaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
        m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
        ASSERT_GE(m_observer, 0);
    }

    void TearDown() override { close(m_observer); }

    // A configuration file of the test's group with recv_batch nBatch (the
    // key left out for 0).
    static std::string Config(const std::string& refPath, int nBatch)
    {
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        if (nBatch > 0)
        {
            config.m_recvBatch = std::to_string(nBatch);
        }
        return config.Write(refPath);
    }

    // Starts refApi and returns its socket, or -1. A restart closes the
    // earlier socket first, so the new one may have the same number.
    int Start(CKestNetGfexMdApi& refApi, CKestNetGfexMdSpi& refSpi, const char* lpPath) const
    {
        if (refApi.KestStart(refSpi, lpPath) != 0)
        {
            return -1;
        }
        std::vector<int> sockets;
        for (int fd : KestTest::OpenFds())
        {
            struct sockaddr_in address;
            socklen_t length = sizeof(address);
            if (fd != m_observer && getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
                address.sin_family == AF_INET && ntohs(address.sin_port) == kPort)
            {
                sockets.push_back(fd);
            }
        }
        return sockets.size() == 1 ? sockets[0] : -1;
    }

    // Sends, and returns once every datagram is queued on the receivers.
    void Queue(const std::vector<CBytes>& refDatagrams)
    {
        KestTest::CMulticastSender sender(kGroup, kPort);
        ASSERT_TRUE(sender.IsOpen());
        for (const CBytes& refBytes : refDatagrams)
        {
            ASSERT_TRUE(sender.Send(refBytes));
            ASSERT_TRUE(KestTest::WaitReadable(m_observer));
            bool ok = false;
            (void)KestTest::RecvNow(m_observer, ok);
            ASSERT_TRUE(ok);
        }
    }

    // Polls until everything queued was taken: a batch of at most 64 may
    // still be handed over while the socket is no longer readable, and an
    // empty datagram polls 0 too, so the end is 65 polls of 0 in a row with
    // nothing readable.
    static void Drain(CKestNetGfexMdApi& refApi, int fd)
    {
        int zeros = 0;
        for (int i = 0; i < 100000 && zeros < 65; ++i)
        {
            const int32_t result = refApi.KestRecv();
            ASSERT_GE(result, 0);
            zeros = result == 0 && !KestTest::IsReadable(fd) ? zeros + 1 : 0;
        }
        EXPECT_EQ(zeros, 65) << "the receiver did not drain";
    }

    KestTest::CWatchdog m_watchdog{60};
    int m_observer = -1;
};

// ------------------------------------------------------------ the counts

class CSummaryCountTest : public CSummaryTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CSummaryCountTest, CountsAreExactAfterAMixedStream)
{
    const int batch = GetParam();
    ASSERT_FALSE(Config("mixed.ini", batch).empty());
    CCountingSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int fd = Start(api, spi, "mixed.ini");
    ASSERT_GE(fd, 0);

    // 5 level-1; 3 + 4 level-2 and one cut at 1024 bytes; other: 2 level-1
    // events, a raw datagram, 2 level-1 types in the wrong byte order, 2 empty
    // datagrams and one too short to hold a type.
    struct CPart
    {
        uint8_t type0;
        uint8_t type1;
        std::size_t length;
        int count;
    };
    const CPart parts[] = {{0x00, 0x01, 107, 5}, {0x10, 0x01, 234, 3}, {0x10, 0x02, 234, 4}, {0x10, 0x02, 1500, 1},
                           {0x00, 0x02, 22, 2},  {0x00, 0x03, 54, 1},  {0x01, 0x00, 107, 2}, {0x00, 0x00, 0, 2},
                           {0x00, 0x01, 3, 1}};
    std::vector<CBytes> stream;
    // Interleaved, so that a batch holds every kind.
    for (int round = 0; round < 5; ++round)
    {
        for (const CPart& refPart : parts)
        {
            if (round < refPart.count)
            {
                CBytes bytes = MakePatternDatagram(refPart.type0, refPart.type1,
                                                   refPart.length < 6 ? 0 : refPart.length - 6,
                                                   static_cast<uint32_t>(stream.size() + 1));
                bytes.resize(refPart.length);
                stream.push_back(bytes);
            }
        }
    }
    ASSERT_EQ(stream.size(), 21u);
    Queue(stream);
    Drain(api, fd);
    EXPECT_EQ(spi.m_l1, 5u);
    EXPECT_EQ(spi.m_l2, 8u);
    const int rcvbuf = KestTest::ReceiveBufferSize(fd);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    const std::vector<std::string> summaries = SummaryLines();
    ASSERT_EQ(summaries.size(), 1u) << KestTest::Dump(KestTest::LogLines());
    EXPECT_EQ(summaries[0], SummaryText(5, 8, 8, rcvbuf, batch));
    EXPECT_EQ(KestTest::CountMatching(KestTest::LogLines(), KestTest::ReceiverLine('W', "_WriteSummary", ".*")), 0u)
        << "no warning without a drop";
}

INSTANTIATE_TEST_SUITE_P(Recv, CSummaryCountTest, ::testing::Values(0, 1, 2, 32),
                         [](const ::testing::TestParamInfo<int>& refInfo) {
                             return refInfo.param == 0 ? std::string("KeyAbsent")
                                                       : "Batch" + std::to_string(refInfo.param);
                         });

// ------------------------------------------------------------ when it is written

struct CLifeCase
{
    const char* name;
    const char* first;  // the first start's path; null: never started
    const char* second; // a second start on the same object; null: none
    // The summaries expected, in order: the datagrams each socket took.
    std::vector<unsigned> summaries;
};

void PrintTo(const CLifeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CLifeCase kLifeCases[] = {
    {"NeverStarted", nullptr, nullptr, {}},
    {"FailedStart", "/nonexistent.ini", nullptr, {}},
    {"StartedAndDestroyed", "one.ini", nullptr, {3}},
    {"RestartedWritesTheFirstSocketsLineAndCountsAfresh", "one.ini", "one.ini", {3, 2}},
    {"RestartedInBurstMode", "one.ini", "batch.ini", {3, 2}},
    {"FailedRestartWritesTheFirstSocketsLineOnly", "one.ini", "/nonexistent.ini", {3}},
    {"RestartAfterAFailedStart", "/nonexistent.ini", "one.ini", {2}},
};

class CSummaryLifeTest : public CSummaryTest, public ::testing::WithParamInterface<CLifeCase>
{
};

TEST_P(CSummaryLifeTest, OneLinePerSocketThatWasOpen)
{
    const CLifeCase& refCase = GetParam();
    ASSERT_FALSE(Config("one.ini", 0).empty());
    ASSERT_FALSE(Config("batch.ini", 8).empty());
    CCountingSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const std::vector<CBytes> three(3, MakePatternDatagram(0x00, 0x01, 101));
    const std::vector<CBytes> two(2, MakePatternDatagram(0x10, 0x01, 228));
    bool started = false;
    const char* const paths[] = {refCase.first, refCase.second};
    for (int i = 0; i < 2 && paths[i] != nullptr; ++i)
    {
        const int fd = Start(api, spi, paths[i]);
        // The line of the socket a start closes comes with that start.
        EXPECT_EQ(SummaryLines().size(), started ? 1u : 0u) << paths[i];
        started = fd >= 0;
        if (started)
        {
            Queue(i == 0 ? three : two);
            Drain(api, fd);
        }
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    const std::vector<std::string> summaries = SummaryLines();
    ASSERT_EQ(summaries.size(), refCase.summaries.size()) << KestTest::Dump(KestTest::LogLines());
    for (std::size_t i = 0; i < summaries.size(); ++i)
    {
        const std::string received = "received[" + std::to_string(refCase.summaries[i]) + "] ";
        EXPECT_EQ(summaries[i].compare(0, received.size(), received), 0) << summaries[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Recv, CSummaryLifeTest, ::testing::ValuesIn(kLifeCases),
                         [](const ::testing::TestParamInfo<CLifeCase>& refInfo) { return refInfo.param.name; });

} // namespace
