// A burst of a million datagrams into a receiver of the shared object: every
// datagram the kernel delivered to the receiver's socket reaches a callback,
// and every one that did not is counted by the kernel as a drop of that
// socket. The sender paces itself only enough to keep the loopback backlog
// (whose drops are not per socket) from overflowing; the receiver's socket
// keeps its default buffer, so it may drop when the poller falls behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

namespace
{

constexpr const char* kGroup = "239.255.9.1";
constexpr uint16_t kPort = 32001;
constexpr uint32_t kDatagrams = 1000000;
// Datagrams sent but neither received nor dropped, at most; well below the
// 1000 of a default net.core.netdev_max_backlog.
constexpr uint32_t kWindow = 512;
constexpr double kSendSeconds = 90.0;

// The drops column of /proc/net/udp summed over the sockets bound to the
// local port; -1 when no socket is bound to it.
int64_t ReadUdpDrops(uint16_t nPort)
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);
    int64_t drops = -1;
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), ":%04X", nPort);
    while (std::getline(udp, line))
    {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, portHex) != 0)
        {
            continue;
        }
        std::string field;
        std::string last;
        while (fields >> field)
        {
            last = field;
        }
        drops = (drops < 0 ? 0 : drops) + std::strtoll(last.c_str(), nullptr, 10);
    }
    return drops;
}

// Counts level-1 records and checks that their sequence numbers only grow:
// loopback keeps order, so a gap is a drop and a step back a fault.
struct CCountingSpi : public CKestNetGfexMdSpi
{
    std::atomic<uint32_t> m_received{0};
    uint32_t m_next = 0;   // polling thread only
    uint32_t m_gaps = 0;   // sequence numbers skipped over
    uint32_t m_misordered = 0;
    uint32_t m_level2 = 0;

    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        uint32_t sequence;
        std::memcpy(&sequence, &pMd->total_match_qty, sizeof(sequence));
        if (sequence < m_next)
        {
            ++m_misordered;
        }
        else
        {
            m_gaps += sequence - m_next;
            m_next = sequence + 1;
        }
        m_received.store(m_received.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_level2; }
};

TEST(StressBurst, EveryDatagramTheKernelDeliveredReachesACallback)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_logLevel = "1";
    config.m_cpuCore = "-1";
    ASSERT_FALSE(config.Write("burst.ini").empty());

    CCountingSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(0, api.KestStart(spi, "burst.ini"));
    ASSERT_EQ(0, ReadUdpDrops(kPort)) << "the receiver's socket is not the only one on its port";
    const int64_t rcvbufBefore = KestTest::ReadUdpCounter("RcvbufErrors");
    const int64_t outBefore = KestTest::ReadUdpCounter("OutDatagrams");

    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load(std::memory_order_acquire))
        {
            api.KestRecv();
        }
    });

    KestTest::CMulticastSender sender(kGroup, kPort);
    ASSERT_TRUE(sender.IsOpen());
    KestGfexL1MdType record;
    std::memset(&record, 0x5a, sizeof(record));
    KestTest::CBytes datagram = KestTest::MakeRecordDatagram(0x0001, record);
    KestGfexL1MdType* lpRecord = reinterpret_cast<KestGfexL1MdType*>(datagram.data() + 6);

    const double start = KestTest::MonotonicSeconds();
    int64_t drops = 0;
    uint32_t sent = 0;
    uint32_t sendFailures = 0;
    while (sent < kDatagrams && KestTest::MonotonicSeconds() - start < kSendSeconds)
    {
        const uint32_t accounted = spi.m_received.load(std::memory_order_acquire) + static_cast<uint32_t>(drops);
        if (sent - accounted >= kWindow)
        {
            // Only a drop can explain a full window that does not drain.
            std::this_thread::yield();
            if (sent - spi.m_received.load(std::memory_order_acquire) - drops >= kWindow)
            {
                drops = ReadUdpDrops(kPort);
            }
            continue;
        }
        std::memcpy(&lpRecord->total_match_qty, &sent, sizeof(sent));
        if (!sender.Send(datagram))
        {
            ++sendFailures;
            continue;
        }
        ++sent;
    }
    const double sendSeconds = KestTest::MonotonicSeconds() - start;

    // Whatever is still queued is taken or dropped within moments.
    const double settle = KestTest::MonotonicSeconds();
    while (spi.m_received.load(std::memory_order_acquire) + drops < sent && KestTest::MonotonicSeconds() - settle < 10.0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drops = ReadUdpDrops(kPort);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true, std::memory_order_release);
    poller.join();
    drops = ReadUdpDrops(kPort);
    const uint32_t received = spi.m_received.load();
    const int64_t rcvbufErrors = KestTest::ReadUdpCounter("RcvbufErrors") - rcvbufBefore;
    const int64_t outDatagrams = KestTest::ReadUdpCounter("OutDatagrams") - outBefore;
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    std::ostringstream figure;
    figure << "burst: " << sent << " datagrams sent in " << sendSeconds << " s, " << received
           << " reached the callbacks, " << drops << " dropped by the kernel at the socket (RcvbufErrors "
           << rcvbufErrors << ")";
    KestTest::RecordFigure(figure.str());

    EXPECT_EQ(kDatagrams, sent) << "the burst did not finish in " << kSendSeconds << " s";
    EXPECT_EQ(0u, sendFailures);
    EXPECT_EQ(static_cast<int64_t>(sent), outDatagrams) << "the kernel did not take every datagram sent";
    EXPECT_EQ(static_cast<int64_t>(sent), static_cast<int64_t>(received) + drops)
        << "datagrams lost without a drop of the kernel";
    EXPECT_EQ(drops, rcvbufErrors) << "a drop the receive buffer does not explain";
    EXPECT_EQ(drops, static_cast<int64_t>(spi.m_gaps) + (sent - spi.m_next))
        << "the missing sequence numbers are not the drops";
    EXPECT_EQ(0u, spi.m_misordered);
    EXPECT_EQ(0u, spi.m_level2);
}

} // namespace
