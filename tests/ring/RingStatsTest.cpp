// Ring mode's counters and stamps through the shared object: KestGetStats
// gives a reader's overruns (release 1.3's field, under the size rule), read
// from a monitor thread while the reader polls; the publisher's stamps
// travel in the slots and KestRxTime gives them with the reader's own poll
// time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KestGfexRingAccess.h"
#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "RingFiles.h"
#include "TestSupport.h"

using KestTest::CBytes;
using KestTest::CNullSpi;
using KestTest::CRingName;
using KestTest::MakePatternDatagram;

namespace
{

const char kGroup[] = "239.20.21.2";
const uint16_t kPort = 32122;

std::string WriteConfig(const std::string& refPath, const std::vector<std::pair<std::string, std::string>>& refKeys)
{
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    config.m_extraKeys = refKeys;
    return config.Write(refPath);
}

class CRingStatsTest : public ::testing::Test
{
protected:
    CRingStatsTest() : m_ring("stats") {}

    void TearDown() override
    {
        for (CKestNetGfexMdApi* lpApi : m_apis)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        }
        if (m_observer >= 0)
        {
            close(m_observer);
        }
    }

    CKestNetGfexMdApi& Start(CKestNetGfexMdSpi& refSpi, const std::string& refConfig)
    {
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        m_apis.push_back(&refApi);
        EXPECT_EQ(refApi.KestStart(refSpi, refConfig.c_str()), 0);
        return refApi;
    }

    void Queue(std::size_t nCount)
    {
        if (m_observer < 0)
        {
            m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
        }
        ASSERT_GE(m_observer, 0);
        std::vector<CBytes> stream;
        for (std::size_t i = 0; i < nCount; ++i)
        {
            stream.push_back(MakePatternDatagram(0x00, 0x01, 101, static_cast<uint32_t>(i + 1)));
        }
        KestTest::CMulticastSender sender(kGroup, kPort);
        ASSERT_EQ(KestTest::SendObserved(sender, m_observer, stream), nCount);
    }

    static void Take(CKestNetGfexMdApi& refApi, std::size_t nCount)
    {
        std::size_t taken = 0;
        for (int i = 0; i < 100000 && taken < nCount; ++i)
        {
            taken += refApi.KestRecv() == 1 ? 1 : 0;
        }
        EXPECT_EQ(taken, nCount);
    }

    KestTest::CWatchdog m_watchdog{60};
    CRingName m_ring;
    std::vector<CKestNetGfexMdApi*> m_apis;
    int m_observer = -1;
};

// Ten datagrams into two slots before the reader looks: it takes the newest
// and misses nine, and says so to a monitor thread, to a 1.2 host (which
// gets its 88 bytes and no more) and in its summary line.
TEST_F(CRingStatsTest, OverrunsReachKestGetStatsFromAMonitorThread)
{
    CNullSpi publisherSpi;
    CNullSpi readerSpi;
    CKestNetGfexMdApi& publisher =
        Start(publisherSpi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "2"}}));
    CKestNetGfexMdApi& reader =
        Start(readerSpi, WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}}));
    std::atomic<bool> done(false);
    std::atomic<uint64_t> seen(0);
    std::thread monitor([&] {
        while (!done.load())
        {
            KestGfexStatsType stats;
            stats.size = sizeof(stats);
            EXPECT_EQ(reader.KestGetStats(&stats), 0);
            EXPECT_LE(stats.ring_overruns, 9u);
            seen.store(stats.ring_overruns);
        }
    });
    Queue(10);
    Take(publisher, 10);
    for (int i = 0; i < 100; ++i)
    {
        (void)reader.KestRecv();
    }
    done.store(true);
    monitor.join();
    KestGfexStatsType stats;
    std::memset(&stats, 0xA5, sizeof(stats));
    stats.size = sizeof(stats);
    ASSERT_EQ(reader.KestGetStats(&stats), 0);
    EXPECT_EQ(stats.size, sizeof(KestGfexStatsType));
    EXPECT_EQ(stats.ring_overruns, 9u);
    EXPECT_EQ(stats.received, 1u);
    EXPECT_EQ(stats.l1, 1u);
    EXPECT_EQ(stats.kernel_drops, 0u);
    EXPECT_EQ(stats.rcvbuf_granted, -1);
    // The 1.2 layout: 88 bytes filled, the 1.3 field left as it was.
    std::memset(&stats, 0xA5, sizeof(stats));
    stats.size = offsetof(KestGfexStatsType, ring_overruns);
    ASSERT_EQ(reader.KestGetStats(&stats), 0);
    EXPECT_EQ(stats.size, 88u);
    EXPECT_EQ(stats.ring_overruns, 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(stats.received, 1u);
    // The publisher's own: every datagram taken, nothing missed.
    stats.size = sizeof(stats);
    ASSERT_EQ(publisher.KestGetStats(&stats), 0);
    EXPECT_EQ(stats.received, 10u);
    EXPECT_EQ(stats.ring_overruns, 0u);

    CKestNetGfexMdApi::DestroyKestGfexMdApi(reader);
    m_apis.pop_back();
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_FALSE(summaries.empty());
    EXPECT_EQ(summaries.back(), "received[1] l1[1] l2[0] other[0] ring_overruns[9]");
}

struct CStampRecord
{
    int32_t m_sources = -1;
    KestGfexRxTimeType m_time = {};
};

// Keeps each record's receive time as KestRxTime gives it.
class CStampSpi : public CKestNetGfexMdSpi
{
public:
    CKestNetGfexMdApi* m_api = nullptr;
    std::vector<CStampRecord> m_records;

    void OnGfexL1Md(KestGfexL1MdType* pMd) override { _Take(pMd); }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override { _Take(pMd); }

private:
    void _Take(const void* lpMd)
    {
        CStampRecord record;
        record.m_time.size = sizeof(record.m_time);
        record.m_sources = m_api->KestRxTime(lpMd, &record.m_time);
        m_records.push_back(record);
    }
};

// The publisher stamps in software; a reader with stamps on gets the
// publisher's kernel stamp and its own poll time, one with stamps off gets
// none.
TEST_F(CRingStatsTest, PublisherStampsTravelInTheSlots)
{
    CStampSpi publisherSpi;
    CStampSpi stampedSpi;
    CStampSpi plainSpi;
    CKestNetGfexMdApi& publisher =
        Start(publisherSpi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"rx_timestamp", "sw"}}));
    CKestNetGfexMdApi& stamped = Start(stampedSpi, WriteConfig("stamped.ini", {{"receive_mode", "ring"},
                                                                              {"ring_name", m_ring.Name()},
                                                                              {"rx_timestamp", "sw"}}));
    CKestNetGfexMdApi& plain =
        Start(plainSpi, WriteConfig("plain.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}}));
    publisherSpi.m_api = &publisher;
    stampedSpi.m_api = &stamped;
    plainSpi.m_api = &plain;
    // The kernel turns its stamps on a little after the first socket asks:
    // enough datagrams that most carry one.
    const std::size_t count = 240;
    Queue(count);
    Take(publisher, count);
    Take(stamped, count);
    Take(plain, count);
    ASSERT_EQ(publisherSpi.m_records.size(), count);
    ASSERT_EQ(stampedSpi.m_records.size(), count);
    ASSERT_EQ(plainSpi.m_records.size(), count);
    std::size_t withKernel = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        SCOPED_TRACE(i);
        const CStampRecord& refPublished = publisherSpi.m_records[i];
        const CStampRecord& refRead = stampedSpi.m_records[i];
        EXPECT_EQ(plainSpi.m_records[i].m_sources, 0);
        const uint32_t fromPublisher = static_cast<uint32_t>(refPublished.m_sources) & KEST_RXTIME_KERNEL;
        EXPECT_EQ(static_cast<uint32_t>(refRead.m_sources) & (KEST_RXTIME_KERNEL | KEST_RXTIME_CARD | KEST_RXTIME_XDP),
                  fromPublisher);
        EXPECT_NE(static_cast<uint32_t>(refRead.m_sources) & KEST_RXTIME_POLL, 0u);
        EXPECT_EQ(refRead.m_time.kernel_ns, refPublished.m_time.kernel_ns);
        EXPECT_GE(refRead.m_time.poll_ns, refPublished.m_time.poll_ns);
        withKernel += fromPublisher != 0 ? 1 : 0;
    }
    EXPECT_GT(withKernel, 0u);
    // The stamped reader's summary counts the datagrams that came without a
    // stamp of the publisher's, as the socket modes' line does; the plain
    // reader's line reads as it always did.
    const std::size_t missing = count - withKernel;
    for (CKestNetGfexMdApi* lpApi : {&stamped, &plain})
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        m_apis.erase(std::find(m_apis.begin(), m_apis.end(), lpApi));
    }
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    const std::string stampedLine = "received[" + std::to_string(count) + "] l1[" + std::to_string(count) +
                                    "] l2[0] other[0] ring_overruns[0] stamps_missing[" + std::to_string(missing) + "]";
    const std::string plainLine =
        "received[" + std::to_string(count) + "] l1[" + std::to_string(count) + "] l2[0] other[0] ring_overruns[0]";
    EXPECT_EQ(std::count(summaries.begin(), summaries.end(), stampedLine), 1) << KestTest::Dump(summaries);
    EXPECT_EQ(std::count(summaries.begin(), summaries.end(), plainLine), 1) << KestTest::Dump(summaries);
}

// A ring written by hand through the layout header, as a publisher of any
// mode would: one slot a source of each stamp, each a value of its own. A
// reader with stamps on hands each to its own field of KestRxTime, the
// reader's poll time its own.
TEST_F(CRingStatsTest, EachStampOfThePublisherReachesItsOwnField)
{
    const std::string folder = KestTest::RingFolder();
    ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
    const std::size_t size = KEST_GFEX_RING_HEADER_SIZE + 4 * sizeof(KestGfexRingSlot);
    const int fd = open(m_ring.Path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    void* lpMap = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(lpMap, MAP_FAILED);
    ASSERT_TRUE(KestGfexRingTryLock(fd, 0, 1));
    KestGfexRingHeader* lpHeader = static_cast<KestGfexRingHeader*>(lpMap);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    lpHeader->version.store(KEST_GFEX_RING_VERSION);
    lpHeader->header_size.store(KEST_GFEX_RING_HEADER_SIZE);
    lpHeader->slot_size.store(sizeof(KestGfexRingSlot));
    lpHeader->data_size.store(KEST_GFEX_RING_DATA_SIZE);
    lpHeader->slot_count.store(4);
    lpHeader->file_size.store(size);
    lpHeader->created_ns.store(1);
    lpHeader->heartbeat_ns.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
    lpHeader->state.store(KEST_GFEX_RING_STATE_LIVE);
    lpHeader->magic.store(KEST_GFEX_RING_MAGIC);
    CStampSpi spi;
    CKestNetGfexMdApi& reader = Start(spi, WriteConfig("reader.ini", {{"receive_mode", "ring"},
                                                                      {"ring_name", m_ring.Name()},
                                                                      {"rx_timestamp", "sw"}}));
    spi.m_api = &reader;
    struct CSlot
    {
        uint32_t m_sources;
        int64_t m_kernel;
        int64_t m_card;
        int64_t m_xdp;
    };
    const CSlot slots[] = {
        {KEST_RXTIME_XDP | KEST_RXTIME_POLL, 0, 0, 3000000003},                  // an xdp publisher's
        {KEST_RXTIME_KERNEL | KEST_RXTIME_POLL, 1000000001, 0, 0},               // a socket publisher's
        {KEST_RXTIME_KERNEL | KEST_RXTIME_CARD | KEST_RXTIME_POLL, 1000000011, 2000000022, 0},
    };
    const CBytes datagram = MakePatternDatagram(0x00, 0x01, 101, 5);
    uint64_t n = 0;
    for (const CSlot& refSlot : slots)
    {
        KestGfexRingSlot* lpSlot = reinterpret_cast<KestGfexRingSlot*>(static_cast<char*>(lpMap) +
                                                                       KEST_GFEX_RING_HEADER_SIZE) +
                                   (n & 3);
        ++n;
        lpSlot->sequence.store(2 * n + 1);
        lpSlot->length.store(static_cast<uint32_t>(datagram.size()));
        lpSlot->original_length.store(static_cast<uint32_t>(datagram.size()));
        lpSlot->sources.store(refSlot.m_sources);
        lpSlot->kernel_ns.store(refSlot.m_kernel);
        lpSlot->card_ns.store(refSlot.m_card);
        lpSlot->xdp_ns.store(refSlot.m_xdp);
        lpSlot->poll_ns.store(9);
        std::memcpy(reinterpret_cast<char*>(lpSlot->data), datagram.data(), datagram.size());
        lpSlot->sequence.store(2 * n);
        lpHeader->published.store(n);
    }
    Take(reader, 3);
    ASSERT_EQ(spi.m_records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const KestGfexRxTimeType& refTime = spi.m_records[i].m_time;
        const uint32_t sources = static_cast<uint32_t>(spi.m_records[i].m_sources);
        EXPECT_EQ(sources & (KEST_RXTIME_KERNEL | KEST_RXTIME_CARD | KEST_RXTIME_XDP | KEST_RXTIME_POLL),
                  slots[i].m_sources);
        EXPECT_EQ(refTime.kernel_ns, slots[i].m_kernel);
        EXPECT_EQ(refTime.card_ns, slots[i].m_card);
        EXPECT_EQ(refTime.xdp_ns, slots[i].m_xdp);
        EXPECT_GT(refTime.poll_ns, 1000000000LL) << "the reader's own clock, not the publisher's 9";
    }
    munmap(lpMap, size);
    close(fd);
}

// The kernel's drops reach the ring's header as the publisher's last
// KestGetStats read them, at its next heartbeat (every 256 polls).
TEST_F(CRingStatsTest, HeaderDropsFollowKestGetStats)
{
    CNullSpi spi;
    CKestNetGfexMdApi& publisher = Start(spi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()},
                                                                          {"rcvbuf", "2048"}}));
    // Far more than a small buffer holds, none taken meanwhile.
    Queue(400);
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.size = sizeof(stats);
    ASSERT_EQ(publisher.KestGetStats(&stats), 0);
    ASSERT_GT(stats.kernel_drops, 0u);
    for (int i = 0; i < 1024; ++i)
    {
        (void)publisher.KestRecv();
    }
    KestGfexRingFile file;
    KestGfexRingProblem why;
    ASSERT_EQ(KestGfexRingOpen(m_ring.c_str(), geteuid(), false, &file, &why), KEST_GFEX_RING_ACCESS_OK) << why.text;
    EXPECT_EQ(KestGfexRingHeaderOf(file)->drops.load(), stats.kernel_drops);
    KestGfexRingClose(&file);
}

} // namespace
