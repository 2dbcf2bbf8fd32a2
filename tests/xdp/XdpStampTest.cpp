// The xdp mode's receive stamps and counters, through the shared object on
// the receiver end of a veth link whose sender end writes whole frames from
// its own namespace: the XDP program's stamp in order with the sender's
// clock, the poll's and the callback's, the records intact behind the
// stamp's prefix; hw refused with its reason; and after a real overflow of
// the receive ring the counters a monitoring thread reads agree with the
// AF_XDP socket's XDP_STATISTICS and with the summary line. Real root only.
#include <gtest/gtest.h>

#include <linux/if_xdp.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"
#include "VethLink.h"

#ifndef SOL_XDP
#define SOL_XDP 283
#endif

namespace
{

using KestTest::CBytes;
using KestTest::CReceiverConfig;
using KestTest::CVethLink;

const char kGroup[] = "239.77.1.1";
const uint16_t kPort = 32200;

int64_t RealtimeNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct CStampedCall
{
    int64_t m_sentNs;
    int64_t m_callbackNs;
    int32_t m_sources;
    KestGfexRxTimeType m_time;
    KestGfexL1MdType m_record;
};

class CStampSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        CStampedCall call;
        call.m_callbackNs = RealtimeNs();
        std::memcpy(&call.m_sentNs, pMd->contract_name, sizeof(call.m_sentNs));
        call.m_time.size = sizeof(call.m_time);
        call.m_sources = m_lpApi->KestRxTime(pMd, &call.m_time);
        call.m_record = *pMd;
        m_calls.push_back(call);
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}

    CKestNetGfexMdApi* m_lpApi = nullptr;
    std::vector<CStampedCall> m_calls;
};

struct CXdpStatistics
{
    bool m_ok = false;
    uint64_t m_drops = 0; // rx_dropped + rx_ring_full + rx_invalid_descs, as the library adds them
};

// The AF_XDP socket among this process's descriptors: the one that answers
// XDP_STATISTICS.
CXdpStatistics ReadXdpStatistics(const std::set<int>& refBefore)
{
    CXdpStatistics result;
    for (int fd : KestTest::NewSocketFds(refBefore))
    {
        struct xdp_statistics stats;
        std::memset(&stats, 0, sizeof(stats));
        socklen_t length = sizeof(stats);
        if (getsockopt(fd, SOL_XDP, XDP_STATISTICS, &stats, &length) == 0)
        {
            result.m_ok = true;
            result.m_drops = stats.rx_dropped + stats.rx_ring_full + stats.rx_invalid_descs;
        }
    }
    return result;
}

uint64_t SummaryField(const std::string& refLine, const std::string& refName)
{
    std::smatch match;
    if (!std::regex_search(refLine, match, std::regex("(^| )" + refName + "\\[([0-9]+)\\]")))
    {
        return UINT64_MAX;
    }
    return std::stoull(match[2].str());
}

class CXdpStampTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = KestTest::WhyNoRealCapabilities();
        if (!why.empty())
        {
            GTEST_SKIP() << "xdp receive mode: " << why;
        }
        ASSERT_TRUE(m_link.Create()) << m_link.Error();
    }

    static CReceiverConfig Config(const char* lpStamps)
    {
        CReceiverConfig config(kGroup, kPort);
        config.m_localAddr = CVethLink::kReceiverAddr;
        config.m_cpuCore = "-1";
        config.m_extraKeys = {{"receive_mode", "xdp"}, {"rx_timestamp", lpStamps}};
        return config;
    }

    // One level-1 frame carrying the sender's clock, taken just before.
    CBytes StampedFrame(uint32_t nSequence)
    {
        KestGfexL1MdType record;
        std::memset(&record, 0, sizeof(record));
        const int64_t now = RealtimeNs();
        std::memcpy(record.contract_name, &now, sizeof(now));
        record.total_match_qty = nSequence;
        return KestTest::BuildFrame(m_link.Frame(kGroup, kPort, KestTest::MakeRecordDatagram(0x0001, record)));
    }

    KestTest::CWatchdog m_watchdog{90};
    CVethLink m_link;
};

struct CStampModeCase
{
    const char* m_name;
    const char* m_stamps;
    uint32_t m_sources; // without the synchronised bit
};

void PrintTo(const CStampModeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_name;
}

class CXdpStampOrderTest : public CXdpStampTest, public ::testing::WithParamInterface<CStampModeCase>
{
};

// Each frame is sent on its own, so the sender's clock comes before the
// program's stamp: sent <= xdp_ns <= poll_ns <= the callback's clock, the
// stamps rise in the order sent, and the record behind the prefix is the
// one sent. Off: no source, and the same records.
TEST_P(CXdpStampOrderTest, ClocksInOrderAndRecordsIntact)
{
    const CStampModeCase& refCase = GetParam();
    ASSERT_FALSE(Config(refCase.m_stamps).Write("xdp.ini").empty());
    CStampSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    spi.m_lpApi = &api;
    ASSERT_EQ(api.KestStart(spi, "xdp.ini"), 0) << KestTest::Dump(KestTest::LogLines());
    const uint32_t kCount = 30;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        ASSERT_TRUE(m_link.Send(StampedFrame(i)));
        const double deadline = KestTest::MonotonicSeconds() + 5;
        while (spi.m_calls.size() <= i && KestTest::MonotonicSeconds() < deadline)
        {
            (void)api.KestRecv();
        }
        ASSERT_EQ(spi.m_calls.size(), i + 1u) << "frame " << i << " did not arrive";
    }
    KestGfexStatsType stats;
    stats.size = sizeof(stats);
    ASSERT_EQ(api.KestGetStats(&stats), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    EXPECT_EQ(stats.stamps_missing, 0u);
    EXPECT_EQ(stats.received, kCount);

    int64_t last = 0;
    for (uint32_t i = 0; i < kCount; ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        const CStampedCall& refCall = spi.m_calls[i];
        const uint32_t sequence = refCall.m_record.total_match_qty; // a packed field: read, not bound
        EXPECT_EQ(sequence, i) << "the record behind the prefix";
        EXPECT_EQ(static_cast<uint32_t>(refCall.m_sources) & ~KEST_RXTIME_CLOCK_SYNCED, refCase.m_sources);
        EXPECT_EQ(refCall.m_time.kernel_ns, 0);
        EXPECT_EQ(refCall.m_time.card_ns, 0);
        if (refCase.m_sources == 0)
        {
            EXPECT_EQ(refCall.m_time.xdp_ns, 0);
            EXPECT_EQ(refCall.m_time.poll_ns, 0);
            continue;
        }
        EXPECT_LE(refCall.m_sentNs, refCall.m_time.xdp_ns);
        EXPECT_LE(refCall.m_time.xdp_ns, refCall.m_time.poll_ns);
        EXPECT_LE(refCall.m_time.poll_ns, refCall.m_callbackNs);
        EXPECT_LE(last, refCall.m_time.xdp_ns);
        last = refCall.m_time.xdp_ns;
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, CXdpStampOrderTest,
                         ::testing::Values(CStampModeCase{"Software", "sw", KEST_RXTIME_XDP | KEST_RXTIME_POLL},
                                           CStampModeCase{"Off", "off", 0}),
                         [](const ::testing::TestParamInfo<CStampModeCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

TEST_F(CXdpStampTest, HardwareStampsInXdpModeFailTheStartSayingWhy)
{
    ASSERT_FALSE(Config("hw").Write("xdp.ini").empty());
    CStampSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    EXPECT_EQ(api.KestStart(spi, "xdp.ini"), -2);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(KestTest::CountMatching(
                  lines, KestTest::ReceiverLine('E', "_ReadStampKey",
                                                "rx_timestamp\\[hw\\] is not available in receive_mode xdp: .*"
                                                "bpf_xdp_metadata_rx_timestamp.*without a BPF library.*")),
              1u)
        << KestTest::Dump(lines);
    EXPECT_FALSE(CVethLink::XdpAttached());
}

class CXdpStatsOverflowTest : public CXdpStampTest, public ::testing::WithParamInterface<CStampModeCase>
{
};

// Nothing is polled until all frames are sent: past the ring's 4096 frames
// every one is dropped. A monitor reads KestGetStats throughout; the counts
// it reads never go back, and at the end they are the summary line's, with
// kernel_drops the AF_XDP socket's own XDP_STATISTICS plus the bad frames.
TEST_P(CXdpStatsOverflowTest, CountersAgreeWithXdpStatisticsAndTheSummary)
{
    const CStampModeCase& refCase = GetParam();
    CReceiverConfig config = Config(refCase.m_stamps);
    config.m_logLevel = "7";
    ASSERT_FALSE(config.Write("xdp.ini").empty());
    CStampSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    spi.m_lpApi = &api;
    const std::set<int> before = KestTest::OpenFds();
    ASSERT_EQ(api.KestStart(spi, "xdp.ini"), 0) << KestTest::Dump(KestTest::LogLines());

    std::atomic<bool> stop(false);
    std::atomic<bool> wentBack(false);
    std::atomic<uint64_t> reads(0);
    std::thread monitor([&] {
        uint64_t lastReceived = 0;
        uint64_t lastDrops = 0;
        while (!stop.load())
        {
            KestGfexStatsType stats;
            stats.size = sizeof(stats);
            if (api.KestGetStats(&stats) == 0)
            {
                wentBack = wentBack || stats.received < lastReceived || stats.kernel_drops < lastDrops;
                lastReceived = stats.received;
                lastDrops = stats.kernel_drops;
                reads.fetch_add(1);
            }
        }
    });

    uint64_t lostBefore = 0;
    ASSERT_TRUE(m_link.SenderDrops(lostBefore));
    const unsigned bad = 5;
    const unsigned good = 4096 + 400;
    std::vector<CBytes> frames;
    for (unsigned i = 0; i < bad; ++i)
    {
        KestTest::CUdpFrame spec = m_link.Frame(kGroup, kPort, KestTest::MakePatternDatagram(0x00, 0x01, 101, i));
        spec.m_badUdpChecksum = true;
        frames.push_back(KestTest::BuildFrame(spec));
    }
    for (unsigned i = 0; i < good; ++i)
    {
        frames.push_back(StampedFrame(i));
        if (frames.size() == 256)
        {
            ASSERT_TRUE(m_link.Send(frames));
            frames.clear();
        }
    }
    ASSERT_TRUE(m_link.Send(frames));
    for (int i = 0, zeros = 0; i < 200000 && zeros < 2000; ++i)
    {
        zeros = api.KestRecv() == 0 ? zeros + 1 : 0;
    }
    uint64_t lostAfter = 0;
    ASSERT_TRUE(m_link.SenderDrops(lostAfter));
    const CXdpStatistics kernel = ReadXdpStatistics(before);
    KestGfexStatsType live;
    live.size = sizeof(live);
    ASSERT_EQ(api.KestGetStats(&live), 0);
    stop = true;
    monitor.join();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(wentBack.load()) << "a count went back within one start";
    ASSERT_TRUE(kernel.m_ok) << "no descriptor answered XDP_STATISTICS";
    EXPECT_GT(kernel.m_drops, 0u) << "the ring did not overflow";
    EXPECT_EQ(live.bad_frames, bad);
    EXPECT_EQ(live.kernel_drops, kernel.m_drops + bad);
    EXPECT_EQ(live.received, spi.m_calls.size());
    EXPECT_EQ(live.received + live.kernel_drops + (lostAfter - lostBefore), good + bad);
    EXPECT_EQ(live.stamps_missing, 0u);

    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(SummaryField(summaries[0], "received"), live.received) << summaries[0];
    EXPECT_EQ(SummaryField(summaries[0], "kernel_drops"), live.kernel_drops) << summaries[0];
    EXPECT_EQ(SummaryField(summaries[0], "rcvbuf"), static_cast<uint64_t>(live.rcvbuf_granted)) << summaries[0];
    if (refCase.m_sources != 0)
    {
        EXPECT_EQ(SummaryField(summaries[0], "stamps_missing"), 0u) << summaries[0];
        for (const CStampedCall& refCall : spi.m_calls)
        {
            ASSERT_NE(refCall.m_sources & KEST_RXTIME_XDP, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, CXdpStatsOverflowTest,
                         ::testing::Values(CStampModeCase{"Off", "off", 0},
                                           CStampModeCase{"Software", "sw", KEST_RXTIME_XDP | KEST_RXTIME_POLL}),
                         [](const ::testing::TestParamInfo<CStampModeCase>& refInfo) {
                             return std::string(refInfo.param.m_name);
                         });

} // namespace
