// kest_gfex_record end to end: a publisher of the shared object in this
// process (socket or burst mode, software stamps), the recorder as a child
// reading its ring, the files read back with the tools' capture reader. The
// recording is what the publisher took: bytes, order, count, stamps and
// their sources; files rotate without a datagram lost or doubled at a seam;
// a SIGKILL or a full disk leaves a file readable to its last whole block;
// gaps are comments where they happened and the exit status says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "PcapFile.h"
#include "RecordFile.h"
#include "RecordingSpi.h"
#include "RingFiles.h"
#include "TestSupport.h"
#include "ToolProcess.h"

using KestTest::CBytes;
using KestTest::CNullSpi;
using KestTest::MakePatternDatagram;

namespace
{

const char kGroup[] = "239.40.41.1";
const uint16_t kPort = 32140;

// One datagram as a recording gives it back.
struct CRecorded
{
    CBytes m_bytes;
    std::size_t m_originalLength = 0;
    int64_t m_timeNs = 0;
    std::vector<std::string> m_comments;
};

// Every datagram of the files, in order; false when one cannot be read.
bool ReadRecording(const std::vector<std::string>& refFiles, std::vector<CRecorded>& refOut, std::string* lpCut = nullptr)
{
    for (const std::string& refFile : refFiles)
    {
        Kest_Tools::CPcapReader reader;
        reader.KeepCut(1);
        if (reader.Open(refFile.c_str()) != 0)
        {
            return false;
        }
        Kest_Tools::CPcapDatagram datagram;
        int32_t got = 0;
        while ((got = reader.Next(datagram)) == 1)
        {
            CRecorded recorded;
            recorded.m_bytes.assign(datagram.m_data, datagram.m_data + datagram.m_length);
            recorded.m_originalLength = datagram.m_originalLength;
            recorded.m_timeNs = static_cast<int64_t>(datagram.m_time.tv_sec) * 1000000000 + datagram.m_time.tv_nsec;
            for (std::size_t i = 0; i < datagram.m_commentCount; ++i)
            {
                recorded.m_comments.emplace_back(datagram.m_comments[i]);
            }
            refOut.push_back(recorded);
        }
        if (got < 0)
        {
            return false;
        }
        if (lpCut != nullptr)
        {
            *lpCut += reader.CutNote();
        }
    }
    return true;
}

// Every kind of datagram a publisher takes: each type, the empty one, the
// shortest and the longest.
std::vector<CBytes> Mix(std::size_t nCount, uint32_t nSeed)
{
    const uint8_t types[][2] = {{0x00, 0x01}, {0x10, 0x01}, {0x10, 0x02}, {0x00, 0x02}, {0x00, 0x03}, {0xFF, 0xFF}};
    std::vector<CBytes> out;
    for (std::size_t i = 0; i < nCount; ++i)
    {
        const auto& refType = types[i % 6];
        const std::size_t kinds[] = {101, 228, 0, 1018};
        if (i % 50 == 7)
        {
            out.push_back(CBytes());
            continue;
        }
        if (i % 50 == 13)
        {
            out.push_back(CBytes{0x00});
            continue;
        }
        out.push_back(MakePatternDatagram(refType[0], refType[1], kinds[i % 4], nSeed + static_cast<uint32_t>(i)));
    }
    return out;
}

class CRecorderTest : public ::testing::Test
{
protected:
    CRecorderTest() : m_ring("rec") {}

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

    CKestNetGfexMdApi& Start(CKestNetGfexMdSpi& refSpi, const std::vector<std::pair<std::string, std::string>>& refKeys,
                             const std::string& refFile)
    {
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        config.m_logLevel = "7";
        config.m_extraKeys = refKeys;
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        m_apis.push_back(&refApi);
        EXPECT_EQ(refApi.KestStart(refSpi, config.Write(refFile).c_str()), 0);
        return refApi;
    }

    CKestNetGfexMdApi& StartPublisher(const std::vector<std::pair<std::string, std::string>>& refMore = {})
    {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"publish_ring", m_ring.Name()}, {"ring_slots", "65536"}, {"rx_timestamp", "sw"}};
        keys.insert(keys.end(), refMore.begin(), refMore.end());
        return Start(m_publisherSpi, keys, "publisher.ini");
    }

    bool StartRecorder(const std::vector<std::string>& refArgs)
    {
        std::vector<std::string> args = {KEST_RECORD_PATH, "--interval", "0"};
        args.insert(args.end(), refArgs.begin(), refArgs.end());
        args.push_back(m_ring.Name());
        if (!m_recorder.Start(args, "record.out", "record.err"))
        {
            return false;
        }
        return WaitForPattern("record.err", std::regex("kest_gfex_record: recording ring "), 10000, &m_recorder);
    }

    // Sends the datagrams to the group, each seen by a socket beside the
    // publisher's, then polls the publisher until it took them all.
    void Publish(CKestNetGfexMdApi& refPublisher, const std::vector<CBytes>& refDatagrams)
    {
        if (m_observer < 0)
        {
            m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
        }
        ASSERT_GE(m_observer, 0);
        KestTest::CMulticastSender sender(kGroup, kPort);
        for (std::size_t at = 0; at < refDatagrams.size(); at += 100)
        {
            const std::vector<CBytes> part(refDatagrams.begin() + static_cast<long>(at),
                                           refDatagrams.begin() +
                                               static_cast<long>(std::min(at + 100, refDatagrams.size())));
            ASSERT_EQ(KestTest::SendObserved(sender, m_observer, part), part.size());
            KestGfexStatsType stats;
            const uint64_t want = m_taken + part.size();
            for (int i = 0; i < 1000000; ++i)
            {
                (void)refPublisher.KestRecv();
                stats.size = sizeof(stats);
                if ((i & 63) == 0 && refPublisher.KestGetStats(&stats) == 0 && stats.received >= want)
                {
                    break;
                }
            }
            ASSERT_EQ(refPublisher.KestGetStats(&stats), 0);
            ASSERT_EQ(stats.received, want);
            m_taken = want;
        }
    }

    // Until the recorder's file holds nCount packets (at most ten seconds).
    bool WaitRecorded(const std::string& refFile, std::size_t nCount)
    {
        for (int i = 0; i < 1000; ++i)
        {
            std::vector<CRecorded> recorded;
            if (ReadRecording({refFile}, recorded) && recorded.size() >= nCount)
            {
                return true;
            }
            KestTest::SleepMillis(10);
        }
        return false;
    }

    int StopRecorder()
    {
        m_recorder.Signal(SIGTERM);
        return m_recorder.Wait(20000);
    }

    KestTest::CWatchdog m_watchdog{120};
    KestTest::CRingName m_ring;
    CNullSpi m_publisherSpi;
    std::vector<CKestNetGfexMdApi*> m_apis;
    int m_observer = -1;
    uint64_t m_taken = 0;
    CToolProcess m_recorder;
};

// ---------------------------------------------------------------------------
// The recording is what the publisher took, in socket and burst mode: every
// datagram, of every type and length, its bytes, in order, each stamped with
// the publisher's kernel stamp (as a ring reader's KestRxTime gives it), the
// source in its comment; the recorder shows in the stat tool as a reader.

class CRecorderModeTest : public CRecorderTest, public ::testing::WithParamInterface<const char*>
{
};

// Keeps each record's bytes and its KestRxTime.
struct CStampedSpi : CKestNetGfexMdSpi
{
    CKestNetGfexMdApi* m_api = nullptr;
    std::vector<int64_t> m_kernelNs;
    void OnGfexL1Md(KestGfexL1MdType* pMd) override { _Take(pMd); }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override { _Take(pMd); }
    void _Take(const void* lpMd)
    {
        KestGfexRxTimeType time;
        time.size = sizeof(time);
        m_kernelNs.push_back(m_api->KestRxTime(lpMd, &time) >= 0 ? time.kernel_ns : -1);
    }
};

TEST_P(CRecorderModeTest, RecordingHoldsEveryDatagramThePublisherTook)
{
    const std::string batch = GetParam();
    CKestNetGfexMdApi& publisher = StartPublisher(batch.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                                : std::vector<std::pair<std::string, std::string>>{
                                                                      {"recv_batch", batch}});
    CStampedSpi readerSpi;
    CKestNetGfexMdApi& reader =
        Start(readerSpi, {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}, {"rx_timestamp", "sw"}}, "reader.ini");
    readerSpi.m_api = &reader;
    ASSERT_TRUE(StartRecorder({"-w", "rec.pcapng"})) << ReadFile("record.err");
    std::string stat;
    {
        CToolProcess statTool;
        ASSERT_TRUE(statTool.Start({KEST_STAT_PATH, m_ring.Name()}, "stat.out", "stat.err"));
        EXPECT_EQ(statTool.Wait(10000), 0);
        stat = ReadFile("stat.out");
    }
    EXPECT_NE(stat.find("  readers 2\n"), std::string::npos) << "the recorder is a reader\n" << stat;

    const std::vector<CBytes> sent = Mix(1200, 11);
    Publish(publisher, sent);
    ASSERT_TRUE(WaitRecorded("rec.pcapng", sent.size()));
    EXPECT_EQ(StopRecorder(), 0) << ReadFile("record.err");
    for (int i = 0; i < 100000 && readerSpi.m_kernelNs.size() < 800; ++i)
    {
        (void)reader.KestRecv();
    }

    std::vector<CRecorded> recorded;
    ASSERT_TRUE(ReadRecording({"rec.pcapng"}, recorded));
    ASSERT_EQ(recorded.size(), sent.size());
    std::size_t records = 0;
    std::size_t kernel = 0;
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorded[i].m_bytes, sent[i]);
        EXPECT_EQ(recorded[i].m_originalLength, sent[i].size());
        ASSERT_FALSE(recorded[i].m_comments.empty());
        const std::string& refTime = recorded[i].m_comments[0];
        EXPECT_TRUE(refTime == "time=kernel" || refTime == "time=poll") << refTime;
        kernel += refTime == "time=kernel" ? 1 : 0;
        EXPECT_EQ(recorded[i].m_comments.size(), 1u) << "no gap";
        // The records a callback got: the same stamp as the ring's reader.
        const unsigned type = (sent[i].size() > 2 ? sent[i][2] << 8 : 0) | (sent[i].size() > 3 ? sent[i][3] : 0);
        const bool bRecord = !sent[i].empty() && (type == 0x0001 || type == 0x1001 || type == 0x1002);
        if (bRecord && records < readerSpi.m_kernelNs.size())
        {
            if (refTime == "time=kernel")
            {
                EXPECT_EQ(recorded[i].m_timeNs, readerSpi.m_kernelNs[records]);
            }
            ++records;
        }
    }
    EXPECT_GT(kernel, sent.size() / 2) << "most datagrams carry the kernel's stamp";
    EXPECT_EQ(records, readerSpi.m_kernelNs.size());
    // Times never go back: the publisher takes datagrams in order.
    for (std::size_t i = 1; i < recorded.size(); ++i)
    {
        if (recorded[i].m_comments[0] == "time=kernel" && recorded[i - 1].m_comments[0] == "time=kernel")
        {
            EXPECT_GE(recorded[i].m_timeNs, recorded[i - 1].m_timeNs) << i;
        }
    }
    const std::string err = ReadFile("record.err");
    EXPECT_NE(err.find("kest_gfex_record: done: 1200 datagrams in 1 file; overruns 0, publisher drops 0\n"),
              std::string::npos)
        << err;
}

INSTANTIATE_TEST_SUITE_P(Modes, CRecorderModeTest, ::testing::Values("", "16"),
                         [](const ::testing::TestParamInfo<const char*>& refInfo) {
                             return std::string(refInfo.param[0] == '\0' ? "Socket" : "Burst");
                         });

// ---------------------------------------------------------------------------
// Rotation by size and by time: whole files, and together exactly the
// datagrams sent, none lost or doubled at a seam.

TEST_F(CRecorderTest, RotationBySizeAndTimeLosesNothingAtTheSeams)
{
    CKestNetGfexMdApi& publisher = StartPublisher();
    struct CCase
    {
        const char* m_label;
        std::vector<std::string> m_args;
        std::size_t m_count;
        int m_rounds;  // sent in this many rounds, 1.2 s apart
    };
    const CCase cases[] = {
        {"by size", {"-C", "1", "-w", "size.pcapng"}, 6000, 1},
        {"by time", {"-G", "1", "-w", "time-%s.pcapng"}, 900, 3},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        ASSERT_TRUE(StartRecorder(c.m_args)) << ReadFile("record.err");
        std::vector<CBytes> sent;
        for (int round = 0; round < c.m_rounds; ++round)
        {
            const std::vector<CBytes> part = Mix(c.m_count / c.m_rounds, 100 + 7 * round);
            Publish(publisher, part);
            sent.insert(sent.end(), part.begin(), part.end());
            if (round + 1 < c.m_rounds)
            {
                KestTest::SleepMillis(1200);
            }
        }
        // The recorder has taken them once the files hold them all.
        std::vector<std::string> files;
        for (int i = 0; i < 1000; ++i)
        {
            files = KestTest::ListDir(".", std::string(c.m_label) == "by size" ? "size\\.pcapng[0-9]*"
                                                                              : "time-[0-9]+\\.pcapng");
            std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
            std::vector<CRecorded> recorded;
            if (ReadRecording(files, recorded) && recorded.size() >= sent.size())
            {
                break;
            }
            KestTest::SleepMillis(10);
        }
        EXPECT_EQ(StopRecorder(), 0) << ReadFile("record.err");
        EXPECT_GE(files.size(), 2u) << "no rotation";
        std::vector<CRecorded> recorded;
        std::string cut;
        ASSERT_TRUE(ReadRecording(files, recorded, &cut));
        EXPECT_EQ(cut, "") << "a file was not closed whole";
        ASSERT_EQ(recorded.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            ASSERT_EQ(recorded[i].m_bytes, sent[i]) << "datagram " << i;
        }
        for (const std::string& refFile : files)
        {
            struct stat st;
            ASSERT_EQ(stat(refFile.c_str(), &st), 0);
            if (std::string(c.m_label) == "by size" && refFile != files.back())
            {
                EXPECT_GT(st.st_size, 1000000) << refFile << ": a new file only past a million bytes";
                EXPECT_LT(st.st_size, 1000000 + 2000) << refFile << ": at most one datagram past it";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A recorder killed with SIGKILL mid-file: the file holds a prefix of what
// was sent, read to its last whole block, and the dump host reads it.

TEST_F(CRecorderTest, SigkillLeavesTheOpenFileReadableToItsLastWholeBlock)
{
    CKestNetGfexMdApi& publisher = StartPublisher();
    ASSERT_TRUE(StartRecorder({"-w", "killed.pcapng"})) << ReadFile("record.err");
    const std::vector<CBytes> sent = Mix(3000, 5);
    Publish(publisher, std::vector<CBytes>(sent.begin(), sent.begin() + 2000));
    // More than the writer's buffer holds reaches the file, the rest waits
    // at most 100 ms: some of the last ones may be lost with the process.
    ASSERT_TRUE(WaitRecorded("killed.pcapng", 1000));
    Publish(publisher, std::vector<CBytes>(sent.begin() + 2000, sent.end()));
    m_recorder.Signal(SIGKILL);
    m_recorder.Wait(10000);
    std::vector<CRecorded> recorded;
    ASSERT_TRUE(ReadRecording({"killed.pcapng"}, recorded));
    ASSERT_GE(recorded.size(), 1000u);
    ASSERT_LE(recorded.size(), sent.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
    {
        ASSERT_EQ(recorded[i].m_bytes, sent[i]) << "datagram " << i;
    }
    CToolProcess dump;
    ASSERT_TRUE(dump.Start({KEST_DUMP_PATH, "-r", "killed.pcapng", "--quiet"}, "dump.out", "dump.err"));
    EXPECT_EQ(dump.Wait(20000), 0) << ReadFile("dump.err");
}

// ---------------------------------------------------------------------------
// A full disk: the file is cut back to its last whole block, the recorder
// stops with a line and status 1, and the file reads whole.

TEST_F(CRecorderTest, FullDiskStopsWithTheLineAndLeavesAWholeFile)
{
    std::string why;
    if (!KestTest::MountTmpfs("small", 0, "size=256k", why))
    {
        GTEST_SKIP() << why;
    }
    CKestNetGfexMdApi& publisher = StartPublisher();
    ASSERT_TRUE(StartRecorder({"-w", "small/full.pcapng"})) << ReadFile("record.err");
    Publish(publisher, Mix(2000, 9));
    EXPECT_EQ(m_recorder.Wait(20000), 1) << ReadFile("record.err");
    const std::string err = ReadFile("record.err");
    EXPECT_TRUE(std::regex_search(err, std::regex("small/full\\.pcapng.*No space left on device"))) << err;
    EXPECT_NE(err.find("kest_gfex_record: stopped by a failure: "), std::string::npos) << err;
    std::vector<CRecorded> recorded;
    std::string cut;
    ASSERT_TRUE(ReadRecording({"small/full.pcapng"}, recorded, &cut));
    EXPECT_EQ(cut, "") << "the file does not end at a whole block";
    EXPECT_GT(recorded.size(), 100u);
    EXPECT_LT(recorded.size(), 2000u);
}

// ---------------------------------------------------------------------------
// Loss, never silent: datagrams the publisher wrote over before the
// recorder (stopped meanwhile) took them, and datagrams the publisher's
// kernel dropped, each a comment on the first packet after its gap, counted
// in the summary, and status 3.

TEST_F(CRecorderTest, GapsAreCommentsWhereTheyHappenedAndTheStatusIs3)
{
    CKestNetGfexMdApi& publisher =
        Start(m_publisherSpi,
              {{"publish_ring", m_ring.Name()}, {"ring_slots", "64"}, {"rx_timestamp", "sw"}},
              "publisher.ini");
    ASSERT_TRUE(StartRecorder({"-w", "gaps.pcapng"})) << ReadFile("record.err");
    Publish(publisher, Mix(10, 1));
    ASSERT_TRUE(WaitRecorded("gaps.pcapng", 10));
    // Overruns: the recorder stopped while the ring goes round.
    m_recorder.Signal(SIGSTOP);
    Publish(publisher, Mix(500, 2));
    m_recorder.Signal(SIGCONT);
    // It finds its next slot written over, jumps to the newest datagram
    // (the 510th) and counts the 499 before it, then takes the five after
    // (published once it has run again, or it would jump further).
    ASSERT_TRUE(WaitRecorded("gaps.pcapng", 10 + 1)) << ReadFile("record.err");
    Publish(publisher, Mix(5, 3));
    ASSERT_TRUE(WaitRecorded("gaps.pcapng", 10 + 1 + 5)) << ReadFile("record.err");
    // The publisher's kernel drops: a burst it does not poll for, then its
    // counters read (the ring's header takes them at the next heartbeat).
    {
        KestTest::CMulticastSender sender(kGroup, kPort);
        const CBytes datagram = MakePatternDatagram(0x00, 0x01, 1018, 77);
        // More than the socket's default buffer holds.
        for (int i = 0; i < 600; ++i)
        {
            ASSERT_TRUE(sender.Send(datagram));
        }
        KestTest::SleepMillis(100);
        KestGfexStatsType stats;
        stats.size = sizeof(stats);
        ASSERT_EQ(publisher.KestGetStats(&stats), 0);
        ASSERT_GT(stats.kernel_drops, 0u);
        for (int i = 0; i < 100000; ++i)
        {
            (void)publisher.KestRecv();
        }
        ASSERT_EQ(publisher.KestGetStats(&stats), 0);
        m_taken = stats.received;
        // What the observer saw of the burst stays unread.
        close(m_observer);
        m_observer = -1;
    }
    Publish(publisher, Mix(5, 4));
    KestTest::SleepMillis(300);
    EXPECT_EQ(StopRecorder(), 3) << ReadFile("record.err");
    std::vector<CRecorded> recorded;
    ASSERT_TRUE(ReadRecording({"gaps.pcapng"}, recorded));
    std::vector<std::size_t> overrunAt;
    std::vector<uint64_t> overrunCounts;
    uint64_t overrun = 0;
    uint64_t dropped = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i)
    {
        for (std::size_t c = 1; c < recorded[i].m_comments.size(); ++c)
        {
            uint64_t missing = 0;
            uint64_t a = 0;
            uint64_t b = 0;
            ASSERT_TRUE(Kest_Tools::ParseGapComment(recorded[i].m_comments[c], missing, a, b))
                << recorded[i].m_comments[c];
            overrun += a;
            dropped += b;
            if (a != 0)
            {
                overrunAt.push_back(i);
                overrunCounts.push_back(a);
            }
        }
    }
    // The first packet after the stop carries the overrun: ten before it.
    ASSERT_FALSE(overrunAt.empty());
    EXPECT_EQ(overrunAt.front(), 10u);
    EXPECT_EQ(overrunCounts.front(), 499u);
    // The burst the publisher then took at once may have run past the ring
    // too, while the recorder slept: more overruns, each at its place.
    EXPECT_GE(overrun, 499u);
    EXPECT_GT(dropped, 0u);
    const std::string err = ReadFile("record.err");
    EXPECT_NE(err.find("overruns " + std::to_string(overrun) + ", publisher drops " + std::to_string(dropped)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kest_gfex_record: data lost: "), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// A publisher with stamps off: refused with a line naming rx_timestamp, or
// recorded with --no-stamps, stamped with the recorder's read.

TEST_F(CRecorderTest, PublisherWithoutStampsIsRefusedUnlessNoStamps)
{
    CKestNetGfexMdApi& publisher =
        Start(m_publisherSpi, {{"publish_ring", m_ring.Name()}, {"ring_slots", "1024"}}, "publisher.ini");
    CToolProcess refused;
    ASSERT_TRUE(refused.Start({KEST_RECORD_PATH, m_ring.Name(), "-w", "no.pcapng"}, "refused.out", "refused.err"));
    EXPECT_EQ(refused.Wait(10000), 1);
    EXPECT_NE(ReadFile("refused.err").find("its publisher has rx_timestamp off"), std::string::npos)
        << ReadFile("refused.err");
    EXPECT_NE(access("no.pcapng", F_OK), 0);
    ASSERT_TRUE(StartRecorder({"--no-stamps", "-w", "own.pcapng"})) << ReadFile("record.err");
    const std::vector<CBytes> sent = Mix(20, 6);
    Publish(publisher, sent);
    ASSERT_TRUE(WaitRecorded("own.pcapng", sent.size()));
    EXPECT_EQ(StopRecorder(), 0);
    std::vector<CRecorded> recorded;
    ASSERT_TRUE(ReadRecording({"own.pcapng"}, recorded));
    ASSERT_EQ(recorded.size(), sent.size());
    for (const CRecorded& refRecorded : recorded)
    {
        EXPECT_EQ(refRecorded.m_comments.front(), "time=record");
    }
}

// ---------------------------------------------------------------------------
// A recording replayed into a receiver gives the same datagrams in the same
// order.

TEST_F(CRecorderTest, ReplayedRecordingGivesTheSameDatagramsInOrder)
{
    CKestNetGfexMdApi& publisher = StartPublisher();
    ASSERT_TRUE(StartRecorder({"-w", "day.pcapng"})) << ReadFile("record.err");
    const std::vector<CBytes> sent = Mix(600, 21);
    Publish(publisher, sent);
    ASSERT_TRUE(WaitRecorded("day.pcapng", sent.size()));
    EXPECT_EQ(StopRecorder(), 0);
    // Into a receiver on another group and port, as the replay is told.
    const int observer = KestTest::OpenGroupSocket("239.40.41.9", 32149, "127.0.0.1");
    ASSERT_GE(observer, 0);
    // The replay keeps the recording's few microseconds between datagrams.
    KestTest::GrowReceiveBuffer(observer, 16 << 20);
    CToolProcess replay;
    ASSERT_TRUE(replay.Start({KEST_SIM_PATH, "-R", "day.pcapng", "-g", "239.40.41.9", "-p", "32149", "-i", "127.0.0.1",
                              "-t", "0"},
                             "replay.out", "replay.err"));
    std::vector<CBytes> got;
    while (got.size() < sent.size() && KestTest::WaitReadable(observer, 5000))
    {
        bool bOk = false;
        CBytes datagram = KestTest::RecvNow(observer, bOk);
        if (bOk)
        {
            got.push_back(datagram);
        }
    }
    EXPECT_EQ(replay.Wait(20000), 0) << ReadFile("replay.err");
    close(observer);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

} // namespace
