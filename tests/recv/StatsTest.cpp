// KestGetStats: its arguments, what it gives before, during and after a
// start, and a reader thread beside the polling one (the case it exists
// for, run under ThreadSanitizer in the tsan stage). After a real overflow
// of the receive buffer the counts agree with the kernel's (/proc/net/snmp)
// and with the summary line; across restarts a reader never sees the counts
// of two starts mixed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"

namespace
{

const char kGroup[] = "239.20.7.1";
const uint16_t kPort = 32701;

int64_t RealtimeNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

KestGfexStatsType ReadStats(CKestNetGfexMdApi& refApi)
{
    KestGfexStatsType stats;
    std::memset(&stats, 0xAB, sizeof(stats));
    stats.size = sizeof(stats);
    EXPECT_EQ(refApi.KestGetStats(&stats), 0);
    return stats;
}

struct CCountingSpi : public CKestNetGfexMdSpi
{
    void OnGfexL1Md(KestGfexL1MdType*) override { ++m_level1; }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_level2; }
    uint64_t m_level1 = 0;
    uint64_t m_level2 = 0;
};

// ------------------------------------------------------------ arguments

struct CSizeCase
{
    const char* m_name;
    uint32_t m_size;
    int32_t m_result;
    uint32_t m_written; // bytes the call may change, size included
};

void PrintTo(const CSizeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

class CStatsSizeTest : public testing::TestWithParam<CSizeCase>
{
};

// The library fills min(size, its sizeof) bytes and says so in size; below
// 8 nothing is touched. The bytes past what it fills keep the host's.
TEST_P(CStatsSizeTest, FillsOnlyWhatTheHostOffers)
{
    const CSizeCase& refCase = GetParam();
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    struct CHostStats
    {
        KestGfexStatsType m_stats;
        unsigned char m_later[64]; // fields a later release might add
    } host;
    std::memset(&host, 0xAB, sizeof(host));
    host.m_stats.size = refCase.m_size;
    CHostStats before = host;
    EXPECT_EQ(api.KestGetStats(&host.m_stats), refCase.m_result);
    const unsigned char* lpAfter = reinterpret_cast<const unsigned char*>(&host);
    const unsigned char* lpBefore = reinterpret_cast<const unsigned char*>(&before);
    for (std::size_t i = refCase.m_written; i < sizeof(host); ++i)
    {
        ASSERT_EQ(lpAfter[i], lpBefore[i]) << "byte " << i << " changed";
    }
    if (refCase.m_result == 0)
    {
        EXPECT_EQ(host.m_stats.size, refCase.m_written);
        EXPECT_EQ(host.m_stats.reserved, 0u);
    }
    else
    {
        EXPECT_EQ(host.m_stats.size, refCase.m_size);
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CStatsSizeTest,
    testing::Values(CSizeCase{"Zero", 0, -1, 0}, CSizeCase{"Seven", 7, -1, 0}, CSizeCase{"Eight", 8, 0, 8},
                    CSizeCase{"UpToReceived", 16, 0, 16}, CSizeCase{"OneShort", sizeof(KestGfexStatsType) - 1, 0,
                                                                    sizeof(KestGfexStatsType) - 1},
                    CSizeCase{"Exact", sizeof(KestGfexStatsType), 0, sizeof(KestGfexStatsType)},
                    CSizeCase{"LaterRelease", sizeof(KestGfexStatsType) + 64, 0, sizeof(KestGfexStatsType)}),
    [](const testing::TestParamInfo<CSizeCase>& refInfo) { return std::string(refInfo.param.m_name); });

TEST(Stats, NullIsRefusedAndNothingStartedReadsZero)
{
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    EXPECT_EQ(api.KestGetStats(nullptr), -1);
    const int64_t before = RealtimeNs();
    const KestGfexStatsType stats = ReadStats(api);
    EXPECT_EQ(stats.size, sizeof(KestGfexStatsType));
    EXPECT_EQ(stats.received + stats.l1 + stats.l2 + stats.other + stats.kernel_drops + stats.bad_frames +
                  stats.undelivered + stats.stamps_missing,
              0u);
    EXPECT_EQ(stats.rcvbuf_granted, -1);
    EXPECT_GE(stats.snapshot_ns, before);
    EXPECT_LE(stats.snapshot_ns, RealtimeNs());
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
}

// The layout a host may declare itself, field by field.
// 1.3 appended ring_overruns to the 88 bytes of 1.2.
static_assert(sizeof(KestGfexStatsType) == 96, "stats size");
static_assert(offsetof(KestGfexStatsType, received) == 8 && offsetof(KestGfexStatsType, kernel_drops) == 40 &&
                  offsetof(KestGfexStatsType, stamps_missing) == 64 &&
                  offsetof(KestGfexStatsType, snapshot_ns) == 80 && offsetof(KestGfexStatsType, ring_overruns) == 88,
              "stats layout");
static_assert(sizeof(KestGfexRxTimeType) == 40 && offsetof(KestGfexRxTimeType, kernel_ns) == 8 &&
                  offsetof(KestGfexRxTimeType, poll_ns) == 32,
              "receive time layout");

// ------------------------------------------------------------ an overflow

struct CModeCase
{
    const char* m_name;
    const char* m_extra; // keys added to section config
    bool m_burst;
    bool m_stamps;
};

void PrintTo(const CModeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

// The numbers of the summary line's "name[N]" fields.
uint64_t SummaryField(const std::string& refLine, const std::string& refName)
{
    std::smatch match;
    if (!std::regex_search(refLine, match, std::regex("(^| )" + refName + "\\[([0-9]+)\\]")))
    {
        return UINT64_MAX;
    }
    return std::stoull(match[2].str());
}

class CStatsOverflowTest : public testing::TestWithParam<CModeCase>
{
};

// The burst arrives while nobody polls and overflows the smallest buffer;
// a monitoring thread reads the counters all through the drain. What it
// reads never goes back, never passes what was sent, and at the end agrees
// with the callbacks, the namespace's RcvbufErrors and the summary line.
TEST_P(CStatsOverflowTest, CountsAgreeWithTheKernelAndTheSummary)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    KestTest::CWatchdog watchdog(120);
    const CModeCase& refCase = GetParam();
    const uint32_t kBurst = 1500;
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    config.m_rcvbuf = "2048";
    ASSERT_TRUE(KestTest::WriteFile("stats.ini", config.Text() + refCase.m_extra));
    CCountingSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(api.KestStart(spi, "stats.ini"), 0);

    std::atomic<bool> stop(false);
    std::atomic<uint64_t> reads(0);
    std::atomic<bool> wentBack(false);
    std::atomic<bool> tooMany(false);
    std::thread monitor([&] {
        uint64_t last = 0;
        while (!stop.load())
        {
            KestGfexStatsType stats;
            stats.size = sizeof(stats);
            if (api.KestGetStats(&stats) != 0)
            {
                continue;
            }
            wentBack = wentBack || stats.received < last;
            tooMany = tooMany || stats.received + stats.kernel_drops > kBurst + 0u ||
                      stats.received != stats.l1 + stats.l2 + stats.other;
            last = stats.received;
            reads.fetch_add(1);
        }
    });

    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(observer, 0);
    const int64_t errorsBefore = KestTest::ReadUdpCounter("RcvbufErrors");
    KestTest::CMulticastSender sender(kGroup, kPort);
    KestGfexL1MdType record;
    std::memset(&record, 0x5a, sizeof(record));
    const KestTest::CBytes datagram = KestTest::MakeRecordDatagram(0x0001, record);
    uint32_t sent = 0;
    for (; sent < kBurst; ++sent)
    {
        bool ok = false;
        if (!sender.Send(datagram) || !KestTest::WaitReadable(observer))
        {
            break;
        }
        (void)KestTest::RecvNow(observer, ok);
    }
    close(observer);
    const int64_t kernelDrops = KestTest::ReadUdpCounter("RcvbufErrors") - errorsBefore;
    ASSERT_EQ(sent, kBurst);
    ASSERT_GT(kernelDrops, 0) << "the burst fitted the buffer: nothing was shown";

    while (api.KestRecv() == 1)
    {
    }
    const KestGfexStatsType live = ReadStats(api);
    stop = true;
    monitor.join();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(wentBack.load()) << "a count went back within one start";
    EXPECT_FALSE(tooMany.load()) << "a read gave more than was sent, or a received apart from its parts";
    EXPECT_EQ(live.received, spi.m_level1);
    EXPECT_EQ(live.l1, spi.m_level1);
    EXPECT_EQ(live.kernel_drops, static_cast<uint64_t>(kernelDrops));
    EXPECT_EQ(live.received + live.kernel_drops, kBurst);
    EXPECT_EQ(live.undelivered, 0u);
    EXPECT_GT(live.rcvbuf_granted, 0);

    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(SummaryField(summaries[0], "received"), live.received) << summaries[0];
    EXPECT_EQ(SummaryField(summaries[0], "l1"), live.l1) << summaries[0];
    EXPECT_EQ(SummaryField(summaries[0], "kernel_drops"), live.kernel_drops) << summaries[0];
    EXPECT_EQ(SummaryField(summaries[0], "rcvbuf"), static_cast<uint64_t>(live.rcvbuf_granted)) << summaries[0];
    if (refCase.m_burst)
    {
        EXPECT_EQ(SummaryField(summaries[0], "undelivered"), 0u) << summaries[0];
    }
    // The stamps' own count shows only where they were asked for; on a
    // machine that already stamps (the monitor's kernel has them on from
    // earlier tests) nearly all arrive with theirs.
    if (refCase.m_stamps)
    {
        EXPECT_EQ(SummaryField(summaries[0], "stamps_missing"), live.stamps_missing) << summaries[0];
    }
    else
    {
        EXPECT_EQ(summaries[0].find("stamps_missing"), std::string::npos) << summaries[0];
        EXPECT_EQ(live.stamps_missing, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CStatsOverflowTest,
                         testing::Values(CModeCase{"Single", "", false, false},
                                         CModeCase{"Burst", "recv_batch=8\n", true, false},
                                         CModeCase{"SingleStamped", "rx_timestamp=sw\n", false, true},
                                         CModeCase{"BurstStamped", "recv_batch=8\nrx_timestamp=sw\n", true, true}),
                         [](const testing::TestParamInfo<CModeCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

// ------------------------------------------------------------ restarts

// The polling thread restarts the receiver over and over, each start on a
// feed of its own kind (level-1 only, then level-2 only), with a failed
// start in between, while a monitor reads. A read belongs to one start: it
// never shows level-1 and level-2 counts together. Once a start has ended
// (a failed restart leaves none live), the last one's final counts stay.
TEST(Stats, AReaderNeverMixesTwoStarts)
{
    ASSERT_TRUE(KestTest::InPrivateNamespace());
    KestTest::CWatchdog watchdog(120);
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    config.m_logLevel = "3"; // errors and warnings: forty summaries stay out of the way
    ASSERT_FALSE(config.Write("good.ini").empty());
    CCountingSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();

    std::atomic<bool> stop(false);
    std::atomic<bool> mixed(false);
    std::atomic<uint64_t> reads(0);
    std::thread monitor([&] {
        while (!stop.load())
        {
            KestGfexStatsType stats;
            stats.size = sizeof(stats);
            (void)api.KestGetStats(&stats);
            mixed = mixed || (stats.l1 != 0 && stats.l2 != 0);
            reads.fetch_add(1);
        }
    });

    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(observer, 0);
    KestTest::CMulticastSender sender(kGroup, kPort);
    KestGfexL1MdType level1;
    std::memset(&level1, 0x11, sizeof(level1));
    KestGfexL2MdType level2;
    std::memset(&level2, 0x22, sizeof(level2));
    const KestTest::CBytes datagrams[2] = {KestTest::MakeRecordDatagram(0x0001, level1),
                                           KestTest::MakeRecordDatagram(0x1001, level2)};
    const uint32_t kRounds = 20;
    const uint32_t kPerStart = 30;
    for (uint32_t round = 0; round < kRounds; ++round)
    {
        ASSERT_EQ(api.KestStart(spi, "good.ini"), 0);
        for (uint32_t i = 0; i < kPerStart; ++i)
        {
            bool ok = false;
            ASSERT_TRUE(sender.Send(datagrams[round % 2]) && KestTest::WaitReadable(observer));
            (void)KestTest::RecvNow(observer, ok);
            (void)api.KestRecv();
        }
        while (api.KestRecv() == 1)
        {
        }
        // Ended by a failed start: the counts of the one that ran stay.
        ASSERT_EQ(api.KestStart(spi, "missing.ini"), -2);
        const KestGfexStatsType ended = ReadStats(api);
        EXPECT_EQ(ended.received, kPerStart);
        EXPECT_EQ(round % 2 == 0 ? ended.l1 : ended.l2, kPerStart);
        EXPECT_GT(ended.rcvbuf_granted, 0);
    }
    stop = true;
    monitor.join();
    close(observer);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(mixed.load()) << "a read showed the counts of two starts";
    EXPECT_EQ(spi.m_level1 + spi.m_level2, uint64_t{kRounds} * kPerStart);
}

} // namespace
