// Loss the kernel sees and the receiver reports: a burst larger than the
// receive buffer arrives while nobody polls, then the receiver drains what
// the buffer held. The summary line's kernel_drops must be the socket's own
// drops, every datagram sent must be either received or dropped, and the
// ones missing must be exactly those that came after the buffer filled. With
// a buffer large enough (rcvbuf, granted through SO_RCVBUFFORCE as the real
// root) the same burst loses nothing.
//
// Run under tests/root-run: as root there is no user namespace, so
// SO_RCVBUFFORCE works; otherwise that case skips and says why.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

namespace
{

const char kGroup[] = "239.20.5.1";
const uint16_t kPort = 32501;
// Far more than the kernel's default buffer holds (a few hundred of these).
const uint32_t kBurst = 3000;

// Notes the sequence number each level-1 record carries.
class CSequenceSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        uint32_t sequence;
        std::memcpy(&sequence, &pMd->total_match_qty, sizeof(sequence));
        m_sequences.push_back(sequence);
    }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_level2; }

    std::vector<uint32_t> m_sequences;
    unsigned m_level2 = 0;
};

// Whether this process is the real root: uid 0 with every identifier
// mapped onto itself, as outside any user namespace.
bool RealRoot(std::string& refWhy)
{
    if (geteuid() != 0)
    {
        refWhy = "not root";
        return false;
    }
    FILE* lpMap = std::fopen("/proc/self/uid_map", "r");
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long count = 0;
    const bool read = lpMap != nullptr && std::fscanf(lpMap, "%lu %lu %lu", &inside, &outside, &count) == 3;
    if (lpMap != nullptr)
    {
        std::fclose(lpMap);
    }
    if (!read || inside != 0 || outside != 0 || count != 4294967295UL)
    {
        refWhy = "root of a user namespace, where SO_RCVBUFFORCE is refused";
        return false;
    }
    return true;
}

struct CBurstResult
{
    uint32_t sent = 0;
    int64_t rcvbufErrors = 0;  // the namespace's RcvbufErrors over the burst
    int rcvbuf = -1;           // the receiver's socket, read back
    std::vector<uint32_t> sequences;
    std::vector<std::string> summaries;
};

// Starts a receiver on a file with refExtra added to section config, sends
// the burst while it does not poll (each datagram once an observer has it,
// so that every one reaches the receiver's socket and none is lost on the
// way there), then drains it and destroys it.
CBurstResult RunBurst(const std::string& refExtra)
{
    CBurstResult result;
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    EXPECT_TRUE(KestTest::WriteFile("drops.ini", config.Text() + refExtra));
    CSequenceSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const std::set<int> before = KestTest::OpenFds();
    EXPECT_EQ(api.KestStart(spi, "drops.ini"), 0);
    const std::vector<int> sockets = KestTest::NewSocketFds(before);
    EXPECT_EQ(sockets.size(), 1u);
    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    EXPECT_GE(observer, 0);
    if (sockets.size() != 1 || observer < 0)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return result;
    }
    socklen_t length = sizeof(result.rcvbuf);
    EXPECT_EQ(getsockopt(sockets[0], SOL_SOCKET, SO_RCVBUF, &result.rcvbuf, &length), 0);

    const int64_t errorsBefore = KestTest::ReadUdpCounter("RcvbufErrors");
    KestTest::CMulticastSender sender(kGroup, kPort);
    EXPECT_TRUE(sender.IsOpen());
    KestGfexL1MdType record;
    std::memset(&record, 0x5a, sizeof(record));
    KestTest::CBytes datagram = KestTest::MakeRecordDatagram(0x0001, record);
    for (uint32_t i = 0; i < kBurst; ++i)
    {
        std::memcpy(datagram.data() + 6 + offsetof(KestGfexL1MdType, total_match_qty), &i, sizeof(i));
        if (!sender.Send(datagram) || !KestTest::WaitReadable(observer))
        {
            ADD_FAILURE() << "datagram " << i << " did not arrive";
            break;
        }
        bool ok = false;
        (void)KestTest::RecvNow(observer, ok);
        ++result.sent;
    }
    close(observer);
    result.rcvbufErrors = KestTest::ReadUdpCounter("RcvbufErrors") - errorsBefore;

    // Everything the buffer held is queued already: a poll of 0 ends it.
    while (api.KestRecv() == 1 && spi.m_sequences.size() <= kBurst)
    {
    }
    EXPECT_EQ(spi.m_level2, 0u);
    EXPECT_FALSE(KestTest::IsReadable(sockets[0]));
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    result.sequences = spi.m_sequences;
    for (const std::string& refLine : KestTest::LogLines())
    {
        const KestTest::CLogLine parsed = KestTest::ParseLogLine(refLine);
        if (parsed.m_function == "_WriteSummary")
        {
            result.summaries.push_back(std::string(1, parsed.m_level) + " " + parsed.m_text);
        }
    }
    return result;
}

TEST(KernelDrops, BurstOverTheBufferIsCountedDatagramForDatagram)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run or tests/root-run";
    KestTest::CWatchdog watchdog(120);
    const CBurstResult result = RunBurst("");
    ASSERT_EQ(result.sent, kBurst);
    const uint32_t received = static_cast<uint32_t>(result.sequences.size());
    ASSERT_GT(result.rcvbufErrors, 0) << "the burst fitted the buffer: nothing was shown";
    const uint64_t drops = static_cast<uint64_t>(result.rcvbufErrors);
    EXPECT_EQ(received + drops, kBurst) << "a datagram neither received nor dropped";
    // The buffer filled and stayed full until the drain: the ones received
    // are the first ones, in order, and every later one was dropped.
    for (uint32_t i = 0; i < received; ++i)
    {
        ASSERT_EQ(result.sequences[i], i) << "the missing sequence numbers are not the dropped ones";
    }

    ASSERT_EQ(result.summaries.size(), 2u) << "a summary and a warning";
    const std::string expected = "I received[" + std::to_string(received) + "] l1[" + std::to_string(received) +
                                 "] l2[0] other[0] kernel_drops[" + std::to_string(drops) + "] rcvbuf[" +
                                 std::to_string(result.rcvbuf) + "]";
    EXPECT_EQ(result.summaries[0], expected);
    EXPECT_TRUE(std::regex_match(result.summaries[1],
                                 std::regex("W kernel_drops\\[" + std::to_string(drops) + "\\]: .*rcvbuf.*")))
        << result.summaries[1];
}

TEST(KernelDrops, LargeBufferHoldsTheWholeBurst)
{
    std::string why;
    if (!RealRoot(why))
    {
        GTEST_SKIP() << "needs the real root for SO_RCVBUFFORCE (run under tests/root-run as root): " << why;
    }
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/root-run";
    KestTest::CWatchdog watchdog(120);
    const int asked = 16 << 20;
    const CBurstResult result = RunBurst("rcvbuf=" + std::to_string(asked) + "\n");
    ASSERT_EQ(result.sent, kBurst);
    EXPECT_EQ(result.rcvbuf, 2 * asked) << "SO_RCVBUFFORCE grants twice the size asked";
    EXPECT_EQ(result.rcvbufErrors, 0);
    ASSERT_EQ(result.sequences.size(), kBurst);
    for (uint32_t i = 0; i < kBurst; ++i)
    {
        ASSERT_EQ(result.sequences[i], i);
    }
    ASSERT_EQ(result.summaries.size(), 1u) << "no warning without a drop";
    EXPECT_EQ(result.summaries[0], "I received[" + std::to_string(kBurst) + "] l1[" + std::to_string(kBurst) +
                                       "] l2[0] other[0] kernel_drops[0] rcvbuf[" + std::to_string(2 * asked) + "]");
}

} // namespace
