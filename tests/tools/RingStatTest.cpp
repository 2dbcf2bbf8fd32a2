// kest_gfex_stat against ring files this test writes itself through the
// layout header, with counters it knows: the three formats, the publisher's
// liveness and the exit status, -o's rename, and readers files that lie.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "KestGfexRing.h"
#include "RingFiles.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace
{

constexpr uint32_t kSlots = 8;
constexpr int64_t kCreatedNs = 1798000000123456789LL;

int64_t MonotonicNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A mapped file of this test, read and written through the layout's atomics.
class CSharedFile
{
public:
    ~CSharedFile() { Close(); }

    bool Create(const std::string& refPath, std::size_t nSize, mode_t nMode = 0640)
    {
        m_fd = open(refPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
        if (m_fd < 0 || fchmod(m_fd, nMode) != 0 || ftruncate(m_fd, static_cast<off_t>(nSize)) != 0)
        {
            return false;
        }
        m_size = nSize;
        void* lpMap = mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        m_lpMap = lpMap == MAP_FAILED ? nullptr : lpMap;
        return m_lpMap != nullptr;
    }

    // Holds the write lock a live publisher or reader holds.
    bool Lock(off_t nStart, off_t nLength)
    {
        struct flock lock;
        std::memset(&lock, 0, sizeof(lock));
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = nStart;
        lock.l_len = nLength;
        return fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    }

    void Close()
    {
        if (m_lpMap != nullptr)
        {
            munmap(m_lpMap, m_size);
            m_lpMap = nullptr;
        }
        if (m_fd >= 0)
        {
            close(m_fd);
            m_fd = -1;
        }
    }

    template <typename T>
    T* At(std::size_t nOffset)
    {
        return reinterpret_cast<T*>(static_cast<char*>(m_lpMap) + nOffset);
    }

private:
    int m_fd = -1;
    void* m_lpMap = nullptr;
    std::size_t m_size = 0;
};

struct CKnownReader
{
    const char* m_entry;   // its file's name
    int32_t m_pid;
    uint64_t m_delivered;
    uint64_t m_overruns;
    uint64_t m_lastSequence;
    bool m_locked;         // registered and alive
    bool m_currentRing;    // follows this ring (else an earlier one)
    uint64_t m_joinedSequence = 0;
};

// The ring "known" in the rings' folder (this test's own /dev/shm) with
// fixed counters, and its readers folder.
class RingStatFixture : public ::testing::Test
{
protected:
    const std::string m_folder = KestTest::RingFolder();
    const std::string m_path = KestTest::RingFilePath("known");
    const std::string m_readersPath = m_path + KEST_GFEX_RING_READERS_SUFFIX;

    void SetUp() override
    {
        ASSERT_TRUE(mkdir(m_folder.c_str(), 0755) == 0 || errno == EEXIST) << strerror(errno);
        ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
    }

    void WriteRing(uint32_t nState, bool bLocked, int64_t nHeartbeatAgeNs)
    {
        const std::size_t size = KEST_GFEX_RING_HEADER_SIZE + kSlots * sizeof(KestGfexRingSlot);
        ASSERT_TRUE(m_ring.Create(m_path, size));
        KestGfexRingHeader* lpHeader = m_ring.At<KestGfexRingHeader>(0);
        lpHeader->magic.store(KEST_GFEX_RING_MAGIC);
        lpHeader->version.store(KEST_GFEX_RING_VERSION);
        lpHeader->header_size.store(KEST_GFEX_RING_HEADER_SIZE);
        lpHeader->slot_size.store(sizeof(KestGfexRingSlot));
        lpHeader->data_size.store(KEST_GFEX_RING_DATA_SIZE);
        lpHeader->slot_count.store(kSlots);
        lpHeader->heartbeat_shift.store(KEST_GFEX_RING_HEARTBEAT_SHIFT);
        lpHeader->file_size.store(size);
        lpHeader->created_ns.store(kCreatedNs);
        lpHeader->publisher_pid.store(4242);
        lpHeader->published.store(1000);
        lpHeader->heartbeat_ns.store(MonotonicNanos() - nHeartbeatAgeNs);
        lpHeader->state.store(nState);
        lpHeader->received.store(1003);
        lpHeader->l1.store(500);
        lpHeader->l2.store(480);
        lpHeader->other.store(23);
        lpHeader->drops.store(7);
        lpHeader->group.store(inet_addr("239.6.7.8"));
        lpHeader->interface_addr.store(inet_addr("10.9.0.1"));
        lpHeader->port.store(1234);
        lpHeader->receive_mode.store(KEST_GFEX_RING_SOURCE_XDP);
        lpHeader->rx_timestamp.store(KEST_GFEX_RING_STAMPS_SW);
        if (bLocked)
        {
            ASSERT_TRUE(m_ring.Lock(0, 1));
        }
    }

    void WriteReaders(const std::vector<CKnownReader>& refReaders, mode_t nFolderMode = 01770)
    {
        ASSERT_TRUE(mkdir(m_readersPath.c_str(), 0700) == 0 || errno == EEXIST) << strerror(errno);
        ASSERT_EQ(chmod(m_readersPath.c_str(), nFolderMode), 0);
        for (const CKnownReader& reader : refReaders)
        {
            m_readers.emplace_back(new CSharedFile);
            CSharedFile& refFile = *m_readers.back();
            ASSERT_TRUE(refFile.Create(m_readersPath + "/" + reader.m_entry, KEST_GFEX_RING_READER_FILE_SIZE, 0644));
            KestGfexRingReaderFile* lpFile = refFile.At<KestGfexRingReaderFile>(0);
            lpFile->header.magic.store(KEST_GFEX_RING_READERS_MAGIC);
            lpFile->header.version.store(KEST_GFEX_RING_VERSION);
            lpFile->header.entry_size.store(sizeof(KestGfexRingReaderEntry));
            KestGfexRingReaderEntry& refEntry = lpFile->entry;
            refEntry.delivered.store(reader.m_delivered);
            refEntry.overruns.store(reader.m_overruns);
            refEntry.last_sequence.store(reader.m_lastSequence);
            refEntry.joined_sequence.store(reader.m_joinedSequence);
            refEntry.ring_created_ns.store(reader.m_currentRing ? kCreatedNs : kCreatedNs - 1);
            refEntry.pid.store(reader.m_pid);
            refEntry.state.store(1);
            if (reader.m_locked)
            {
                ASSERT_TRUE(refFile.Lock(0, 1));
            }
        }
    }

    // The usual live ring: three readers alive (one of them lagging, one
    // ahead of the publisher, which a lying entry can claim), one left by a
    // reader that died, one of an earlier ring.
    void WriteLiveRing()
    {
        WriteRing(KEST_GFEX_RING_STATE_LIVE, true, 0);
        WriteReaders({{"101-aaaaaa", 101, 1000, 0, 1000, true, true},
                      {"103-bbbbbb", 103, 600, 390, 990, true, true},
                      {"105-cccccc", 105, 10, 0, 5000, true, true},
                      {"107-dddddd", 107, 99, 1, 99, false, true},
                      {"109-eeeeee", 109, 44, 0, 44, true, false}});
    }

    void CloseAll()
    {
        m_ring.Close();
        m_readers.clear();
        KestTest::RemoveRingFiles(m_path);
    }

    int RunStat(const std::vector<std::string>& refArgs, std::string& refOut)
    {
        std::vector<std::string> args = {KEST_STAT_PATH};
        args.insert(args.end(), refArgs.begin(), refArgs.end());
        CToolProcess stat;
        EXPECT_TRUE(stat.Start(args, "stat.out", "stat.err"));
        const int status = stat.Wait(20000);
        refOut = KestTest::ReadFile("stat.out");
        return status;
    }

    CSharedFile m_ring;
    std::vector<std::unique_ptr<CSharedFile>> m_readers;
};

bool HaveCommand(const char* lpName)
{
    return std::system((std::string("command -v ") + lpName + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

TEST_F(RingStatFixture, TextShowsThePublishersCountersAndTheLiveReaders)
{
    WriteLiveRing();
    std::string out;
    ASSERT_EQ(RunStat({"known"}, out), 0) << out << KestTest::ReadFile("stat.err");
    EXPECT_NE(out.find("ring known (/dev/shm/kest-gfex/known): publisher alive\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  owner uid " + std::to_string(geteuid())), std::string::npos) << out;
    EXPECT_NE(out.find(", mode 0640, 8 slots, created "), std::string::npos) << out;
    EXPECT_NE(out.find("  publisher pid 4242, live, heartbeat "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms ago, xdp mode, stamps sw, group 239.6.7.8:1234 on 10.9.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  published 1000, "), std::string::npos) << out;
    EXPECT_NE(out.find("  received 1003 (l1 500, l2 480, other 23), drops 7\n"), std::string::npos) << out;
    const std::string uid = "uid " + std::to_string(geteuid());
    EXPECT_NE(out.find("  readers 4\n"), std::string::npos) << out;
    for (const std::string& line : std::vector<std::string>{"    pid 101 (" + uid, "101-aaaaaa): delivered 1000, overruns 0, lag 0\n",
          "103-bbbbbb): delivered 600, overruns 390, lag 10 MORE THAN THE RING: it is losing what it has not read\n", "105-cccccc): delivered 10, overruns 0, lag 0\n",
          "109-eeeeee): delivered 44, overruns 0, lag - (follows an earlier ring)\n"})
    {
        EXPECT_NE(out.find(line), std::string::npos) << line << " not in\n" << out;
    }
    EXPECT_EQ(out.find("pid 107"), std::string::npos) << "a dead reader's entry is shown\n" << out;
}

TEST_F(RingStatFixture, JsonIsOneObjectWithTheKnownCounters)
{
    WriteLiveRing();
    std::string out;
    ASSERT_EQ(RunStat({"-f", "json", "known"}, out), 0) << out << KestTest::ReadFile("stat.err");
    ASSERT_EQ(KestTest::CountNewlines(out), 1u) << out;
    const std::vector<std::string> expected = {
        "{\"ring\":\"known\",\"path\":\"/dev/shm/kest-gfex/known\",\"alive\":true,\"owner\":" +
            std::to_string(geteuid()) + ",\"mode\":\"0640\",\"publisher\":{\"pid\":4242,\"state\":\"live\","
                                        "\"heartbeat_age_ns\":",
        ",\"slots\":8,\"created_ns\":1798000000123456789,\"published\":1000,\"received\":1003,\"l1\":500,"
        "\"l2\":480,\"other\":23,\"drops\":7,\"receive_mode\":\"xdp\",\"rx_timestamp\":\"sw\","
        "\"group\":\"239.6.7.8\",\"port\":1234,\"interface\":\"10.9.0.1\",\"rate\":",
        "},\"readers\":[{\"entry\":\"101-aaaaaa\",\"uid\":" + std::to_string(geteuid()) +
            ",\"pid\":101,\"delivered\":1000,\"overruns\":0,\"last_sequence\":1000,\"joined_sequence\":0,"
            "\"lag\":0,\"beyond_ring\":false},",
        "\"pid\":103,\"delivered\":600,\"overruns\":390,\"last_sequence\":990,\"joined_sequence\":0,\"lag\":10,"
        "\"beyond_ring\":true}",
        "\"pid\":105,\"delivered\":10,\"overruns\":0,\"last_sequence\":5000,\"joined_sequence\":0,\"lag\":0,",
        "\"pid\":109,\"delivered\":44,\"overruns\":0,\"last_sequence\":44,\"joined_sequence\":0,\"lag\":null,"
        "\"beyond_ring\":false}],\"readers_beyond\":0}\n"};
    for (const std::string& part : expected)
    {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\nnot in\n" << out;
    }
    if (HaveCommand("jq"))
    {
        KestTest::WriteFile("stat.json", out);
        EXPECT_EQ(std::system("jq -e '.readers | length == 4' stat.json >/dev/null"), 0) << out;
    }
}

TEST_F(RingStatFixture, PrometheusIsTheTextfileFormatAndPassesPromtool)
{
    WriteLiveRing();
    std::string out;
    ASSERT_EQ(RunStat({"-f", "prometheus", "known"}, out), 0) << out << KestTest::ReadFile("stat.err");
    const std::vector<std::string> samples = {
        "kest_gfex_ring_publisher_up{ring=\"known\"} 1\n",
        "kest_gfex_ring_published_total{ring=\"known\"} 1000\n",
        "kest_gfex_ring_received_total{ring=\"known\"} 1003\n",
        "kest_gfex_ring_l1_total{ring=\"known\"} 500\n",
        "kest_gfex_ring_l2_total{ring=\"known\"} 480\n",
        "kest_gfex_ring_other_total{ring=\"known\"} 23\n",
        "kest_gfex_ring_drops_total{ring=\"known\"} 7\n",
        "kest_gfex_ring_slots{ring=\"known\"} 8\n",
        "kest_gfex_ring_readers{ring=\"known\"} 4\n",
        "kest_gfex_ring_reader_delivered_total{ring=\"known\",reader=\"103-bbbbbb\",pid=\"103\"} 600\n",
        "kest_gfex_ring_reader_overruns_total{ring=\"known\",reader=\"103-bbbbbb\",pid=\"103\"} 390\n",
        "kest_gfex_ring_reader_lag{ring=\"known\",reader=\"103-bbbbbb\",pid=\"103\"} 10\n",
        "kest_gfex_ring_reader_beyond_ring{ring=\"known\",reader=\"103-bbbbbb\",pid=\"103\"} 1\n",
        "kest_gfex_ring_reader_beyond_ring{ring=\"known\",reader=\"101-aaaaaa\",pid=\"101\"} 0\n",
        "# TYPE kest_gfex_ring_published_total counter\n",
        "# TYPE kest_gfex_ring_publisher_up gauge\n",
    };
    for (const std::string& sample : samples)
    {
        EXPECT_NE(out.find(sample), std::string::npos) << sample << "not in\n" << out;
    }
    // Every sample is "name{labels} value": no timestamp after the value.
    for (const std::string& line : KestTest::SplitLines(out))
    {
        if (!line.empty() && line[0] != '#')
        {
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(kest_gfex_ring_[a-z0-9_]+\{[^}]*\} [0-9.]+)"))) << line;
        }
    }
    EXPECT_EQ(out.find("reader=\"107-dddddd\""), std::string::npos) << out;
    if (!HaveCommand("promtool"))
    {
        GTEST_SKIP() << "promtool (Debian package prometheus) is missing: the format was not checked by it";
    }
    KestTest::WriteFile("stat.prom", out);
    EXPECT_EQ(std::system("promtool check metrics < stat.prom > promtool.out 2>&1"), 0)
        << KestTest::ReadFile("promtool.out") << out;
}

TEST_F(RingStatFixture, OutputFileIsReplacedWholeAndNoTemporaryStays)
{
    WriteLiveRing();
    ASSERT_TRUE(KestTest::WriteFile("ring.prom", "old\n"));
    std::string out;
    ASSERT_EQ(RunStat({"-f", "prometheus", "-o", "ring.prom", "known"}, out), 0) << KestTest::ReadFile("stat.err");
    EXPECT_EQ(out, "");
    const std::string written = KestTest::ReadFile("ring.prom");
    EXPECT_EQ(written.rfind("# HELP kest_gfex_ring_publisher_up ", 0), 0u) << written;
    EXPECT_NE(written.find("kest_gfex_ring_published_total{ring=\"known\"} 1000\n"), std::string::npos) << written;
    EXPECT_EQ(KestTest::ListDir(".", R"(.*ring\.prom.+)"), std::vector<std::string>()) << "a temporary file stayed";
    // A collector runs as another user: the file is readable by all.
    struct stat st;
    ASSERT_EQ(stat("ring.prom", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A look that cannot be written takes the earlier one away, so no collector
// goes on reading that the publisher is up.
TEST_F(RingStatFixture, OutputThatCannotBeWrittenRemovesTheEarlierLook)
{
    WriteLiveRing();
    ASSERT_EQ(mkdir("out", 0755), 0);
    std::string out;
    ASSERT_EQ(RunStat({"-f", "prometheus", "-o", "out/ring.prom", "known"}, out), 0) << KestTest::ReadFile("stat.err");
    ASSERT_EQ(access("out/ring.prom", F_OK), 0);
    // The folder full: no temporary file can be written beside the look.
    std::string why;
    if (!KestTest::MountTmpfs("out-full", 0, "size=8k", why))
    {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(KestTest::WriteFile("out-full/ring.prom", "kest_gfex_ring_publisher_up{ring=\"known\"} 1\n"));
    ASSERT_TRUE(KestTest::WriteFile("out-full/filler", std::string(4096, 'x')));
    EXPECT_EQ(RunStat({"-f", "prometheus", "-o", "out-full/ring.prom", "known"}, out), 1);
    const std::string err = KestTest::ReadFile("stat.err");
    EXPECT_NE(err.find("kest_gfex_stat: -o out-full/ring.prom: "), std::string::npos) << err;
    EXPECT_NE(access("out-full/ring.prom", F_OK), 0) << "a stale look stayed: " << err;
}

// The gauges in the units their names say: the heartbeat's age in seconds.
TEST_F(RingStatFixture, HeartbeatAgeIsInSeconds)
{
    WriteRing(KEST_GFEX_RING_STATE_LIVE, true, 2500000000LL);
    WriteReaders({});
    std::string out;
    EXPECT_EQ(RunStat({"-f", "prometheus", "--timeout", "60000", "known"}, out), 0) << out;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(kest_gfex_ring_heartbeat_age_seconds\{ring="known"\} ([0-9.]+)\n)")))
        << out;
    const double age = std::stod(match[1].str());
    EXPECT_GE(age, 2.5);
    EXPECT_LT(age, 60.0) << "not milliseconds";
    EXPECT_EQ(RunStat({"known", "--timeout", "60000"}, out), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(heartbeat 2[5-9][0-9][0-9]\.[0-9] ms ago)"))) << out;
}

// A heartbeat written after the look read its clock never shows as an age
// below zero ("-0.0 ms ago").
TEST_F(RingStatFixture, HeartbeatAgeIsNeverNegative)
{
    WriteRing(KEST_GFEX_RING_STATE_LIVE, true, -50000000LL);
    WriteReaders({});
    std::string out;
    EXPECT_EQ(RunStat({"known"}, out), 0) << out;
    EXPECT_NE(out.find(", heartbeat 0.0 ms ago, "), std::string::npos) << out;
    EXPECT_EQ(RunStat({"-f", "json", "known"}, out), 0) << out;
    EXPECT_NE(out.find("\"heartbeat_age_ns\":0,"), std::string::npos) << out;
}

// A reader names its own file: whatever bytes it puts there are escaped in
// every format, and a lag counts from where it joined until its first
// datagram.
TEST_F(RingStatFixture, ReaderNamesAreEscapedAndLagCountsFromTheJoin)
{
    WriteRing(KEST_GFEX_RING_STATE_LIVE, true, 0);
    WriteReaders({{"300-new\nline\"q\\", 300, 0, 0, 0, true, true, 995}});
    std::string out;
    EXPECT_EQ(RunStat({"-f", "prometheus", "known"}, out), 0) << out;
    EXPECT_NE(out.find("kest_gfex_ring_reader_lag{ring=\"known\",reader=\"300-new\\nline\\\"q\\\\\",pid=\"300\"} 5\n"),
              std::string::npos)
        << out;
    if (HaveCommand("promtool"))
    {
        KestTest::WriteFile("stat.prom", out);
        EXPECT_EQ(std::system("promtool check metrics < stat.prom > promtool.out 2>&1"), 0)
            << KestTest::ReadFile("promtool.out") << out;
    }
    EXPECT_EQ(RunStat({"known"}, out), 0) << out;
    EXPECT_NE(out.find("300-new\\x0aline\"q\\): delivered 0, overruns 0, lag 5\n"), std::string::npos) << out;
    EXPECT_EQ(RunStat({"-f", "json", "known"}, out), 0) << out;
    EXPECT_NE(out.find("\"entry\":\"300-new\\u000aline\\\"q\\\\\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"joined_sequence\":995,\"lag\":5,"), std::string::npos) << out;
}

// A ring its readers would refuse is no live ring: the stat tool applies
// their checks, expecting the folder's owner (or --owner) or root.
TEST_F(RingStatFixture, RingTheReadersWouldRefuseIsNotAlive)
{
    struct CCase
    {
        const char* m_label;
        std::function<void()> m_damage;
        std::vector<std::string> m_args;
        std::string m_why;
    };
    // (A ring of another owner needs the real root to make: the same check
    // of the same code is the library's readers', tests/ring.)
    const CCase cases[] = {
        {"group-writable ring", [this] { ASSERT_EQ(chmod(m_path.c_str(), 0660), 0); }, {},
         "mode: /dev/shm/kest-gfex/known is writable by its group (mode 0660)"},
        {"other-writable ring", [this] { ASSERT_EQ(chmod(m_path.c_str(), 0646), 0); }, {},
         "mode: /dev/shm/kest-gfex/known is writable by others (mode 0646)"},
        {"a second name for it",
         [this] { ASSERT_EQ(link(m_path.c_str(), (m_folder + "/other").c_str()), 0); }, {},
         "links: /dev/shm/kest-gfex/known has 2 links"},
        {"folder writable by its group", [this] { ASSERT_EQ(chmod(m_folder.c_str(), 0775), 0); },
         {}, "folder: /dev/shm/kest-gfex/ is writable by its group or others (mode 0775"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CloseAll();
        ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
        unlink((m_folder + "/other").c_str());
        WriteLiveRing();
        c.m_damage();
        std::vector<std::string> args = c.m_args;
        args.push_back("known");
        std::string out;
        EXPECT_EQ(RunStat(args, out), 1) << out;
        EXPECT_NE(out.find(c.m_why), std::string::npos) << out;
        args.insert(args.begin(), {"-f", "prometheus"});
        EXPECT_EQ(RunStat(args, out), 1) << out;
        EXPECT_EQ(out.find("kest_gfex_ring_published_total"), std::string::npos) << out;
        EXPECT_NE(out.find("kest_gfex_ring_publisher_up{ring=\"known\"} 0\n"), std::string::npos) << out;
    }
    ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
    // Outside the rings' folder nothing is checked as a reader checks it.
    std::string out;
    EXPECT_EQ(RunStat({"/etc/passwd"}, out), 2);
    EXPECT_NE(KestTest::ReadFile("stat.err").find("/etc/passwd is not in the rings' folder /dev/shm/kest-gfex/"),
              std::string::npos)
        << KestTest::ReadFile("stat.err");
    EXPECT_EQ(RunStat({"--owner", "no-such-user-here", "known"}, out), 2);
    EXPECT_NE(KestTest::ReadFile("stat.err").find("--owner no-such-user-here: no user of that name"),
              std::string::npos);
}

// The publisher is alive only while the ring is live, its lock is held and
// its heartbeat is recent; the exit status and publisher_up follow.
TEST_F(RingStatFixture, ExitStatusAndPublisherUpFollowTheLiveness)
{
    struct CCase
    {
        const char* m_label;
        uint32_t m_state;
        bool m_locked;
        int64_t m_heartbeatAgeNs;
        bool m_alive;
        const char* m_why;
    };
    const CCase cases[] = {
        {"live, locked, fresh heartbeat", KEST_GFEX_RING_STATE_LIVE, true, 0, true, ""},
        {"closed by its publisher", KEST_GFEX_RING_STATE_CLOSED, false, 0, false, "the ring is closed"},
        {"closed, lock still held", KEST_GFEX_RING_STATE_CLOSED, true, 0, false, "the ring is closed"},
        {"live but no lock: killed", KEST_GFEX_RING_STATE_LIVE, false, 0, false,
         "no process holds the publisher's lock"},
        {"live, locked, heartbeat 5 s old", KEST_GFEX_RING_STATE_LIVE, true, 5000000000LL, false,
         "heartbeat is older than the timeout"},
        {"a state word of no meaning", 77, true, 0, false, "the ring is state 77"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CloseAll();
        WriteRing(c.m_state, c.m_locked, c.m_heartbeatAgeNs);
        WriteReaders({});
        std::string out;
        EXPECT_EQ(RunStat({"known"}, out), c.m_alive ? 0 : 1) << out;
        EXPECT_NE(out.find(c.m_why), std::string::npos) << out;
        EXPECT_EQ(RunStat({"-f", "prometheus", "known"}, out), c.m_alive ? 0 : 1) << out;
        EXPECT_NE(out.find(std::string("kest_gfex_ring_publisher_up{ring=\"known\"} ") + (c.m_alive ? "1" : "0")),
                  std::string::npos)
            << out;
    }
}

// A ring that cannot be read fails with the check that failed, and the
// prometheus format still says the publisher is not up.
TEST_F(RingStatFixture, UnreadableRingsFailNamingTheCheck)
{
    struct CCase
    {
        const char* m_label;
        std::size_t m_offset;  // the 32-bit word changed, or the size cut to it
        bool m_truncate;
        uint32_t m_value;
        const char* m_why;
    };
    const CCase cases[] = {
        {"cut below a header", 100, true, 0, "truncated"},
        {"cut between slots", KEST_GFEX_RING_HEADER_SIZE + 1000, true, 0, "file size"},
        {"wrong magic", 0, false, 0x12345678, "magic"},
        {"wrong version", offsetof(KestGfexRingHeader, version), false, 99, "version"},
        {"slot count not a power of two", offsetof(KestGfexRingHeader, slot_count), false, 6, "slot count"},
        {"slot size", offsetof(KestGfexRingHeader, slot_size), false, 1024, "slot size"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CloseAll();
        WriteRing(KEST_GFEX_RING_STATE_LIVE, true, 0);
        if (c.m_truncate)
        {
            ASSERT_EQ(truncate(m_path.c_str(), static_cast<off_t>(c.m_offset)), 0);
        }
        else
        {
            m_ring.At<std::atomic<uint32_t>>(c.m_offset)->store(c.m_value);
        }
        std::string out;
        EXPECT_EQ(RunStat({"known"}, out), 1) << out;
        EXPECT_NE(out.find(c.m_why), std::string::npos) << out;
        EXPECT_EQ(RunStat({"-f", "prometheus", "known"}, out), 1) << out;
        EXPECT_EQ(out.find("kest_gfex_ring_published_total"), std::string::npos) << out;
        EXPECT_NE(out.find("kest_gfex_ring_publisher_up{ring=\"known\"} 0\n"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(RunStat({"no-such-ring-here"}, out), 1);
    EXPECT_NE(out.find("open /dev/shm/kest-gfex/no-such-ring-here O_RDONLY|O_NOFOLLOW: No such file or directory"),
              std::string::npos)
        << out;
}

// The readers folder is writable by the ring's group: an entry that is not
// a live reader's file is passed over, and a folder that is not as its
// publisher makes it costs the readers' part of the look, never the
// publisher's or the process.
TEST_F(RingStatFixture, DamagedReaderEntriesLeaveThePublishersPart)
{
    struct CCase
    {
        const char* m_label;
        off_t m_size;       // -1: keep
        std::size_t m_word; // offset of a 32-bit word set to 0xBAD, or 0 for none
    };
    const CCase cases[] = {
        {"cut short", 100, 0},
        {"empty", 0, 0},
        {"wrong magic", -1, 4},
        {"wrong version", -1, offsetof(KestGfexRingReaderHeader, version)},
        {"wrong entry size", -1, offsetof(KestGfexRingReaderHeader, entry_size)},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CloseAll();
        WriteRing(KEST_GFEX_RING_STATE_LIVE, true, 0);
        WriteReaders({{"201-damage", 201, 5, 0, 5, true, true}, {"202-intact", 202, 6, 0, 6, true, true}});
        if (c.m_word != 0)
        {
            m_readers[0]->At<std::atomic<uint32_t>>(c.m_word)->store(0xBAD);
        }
        if (c.m_size >= 0)
        {
            ASSERT_EQ(truncate((m_readersPath + "/201-damage").c_str(), c.m_size), 0);
        }
        std::string out;
        EXPECT_EQ(RunStat({"known"}, out), 0) << out;
        EXPECT_NE(out.find("  received 1003 (l1 500, l2 480, other 23), drops 7\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  readers 1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("202-intact): delivered 6"), std::string::npos) << out;
        EXPECT_EQ(out.find("201-damage"), std::string::npos) << out;
    }
    // Things in the folder that are no reader's file at all.
    CloseAll();
    WriteLiveRing();
    ASSERT_EQ(mkfifo((m_readersPath + "/a-fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((m_readersPath + "/a-folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink((m_readersPath + "/101-aaaaaa").c_str(), (m_readersPath + "/a-link").c_str()), 0);
    std::string out;
    EXPECT_EQ(RunStat({"known"}, out), 0) << out;
    EXPECT_NE(out.find("  readers 4\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("a-"), std::string::npos) << out;
    rmdir((m_readersPath + "/a-folder").c_str());

    // A folder that is not the publisher's: anyone of the group could take
    // another's entries away.
    struct CFolderCase
    {
        const char* m_label;
        mode_t m_mode;
        const char* m_why;
    };
    const CFolderCase folders[] = {
        {"group-writable, not sticky", 0770, "is not the ring's readers folder"},
        {"writable by others, not sticky", 0777, "is not the ring's readers folder"},
    };
    for (const CFolderCase& c : folders)
    {
        SCOPED_TRACE(c.m_label);
        ASSERT_EQ(chmod(m_readersPath.c_str(), c.m_mode), 0);
        EXPECT_EQ(RunStat({"known"}, out), 0) << out;
        EXPECT_NE(out.find("  received 1003 (l1 500, l2 480, other 23), drops 7\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("  readers: ") + m_readersPath), std::string::npos) << out;
        EXPECT_NE(out.find(c.m_why), std::string::npos) << out;
    }
    CloseAll();
    WriteRing(KEST_GFEX_RING_STATE_LIVE, true, 0);
    EXPECT_EQ(RunStat({"known"}, out), 0) << out;
    EXPECT_NE(out.find("readers: open " + m_readersPath + ": No such file or directory"), std::string::npos) << out;
}

// --watch looks again until SIGTERM, with the rate over the time between
// two looks, and exits with the last look's status.
TEST_F(RingStatFixture, WatchRepeatsUntilSignalled)
{
    WriteLiveRing();
    CToolProcess stat;
    ASSERT_TRUE(stat.Start({KEST_STAT_PATH, "-f", "json", "--watch", "0.05", "known"}, "stat.out", "stat.err"));
    ASSERT_TRUE(WaitForPattern("stat.out", std::regex("(.*\n){3}"), 10000, &stat)) << KestTest::ReadFile("stat.out");
    m_ring.At<KestGfexRingHeader>(0)->published.store(2000);
    ASSERT_TRUE(WaitForPattern("stat.out", std::regex("\"published\":2000"), 10000, &stat));
    // A new publisher: another ring, numbered from 1 again. No rate is taken
    // across the two.
    m_ring.At<KestGfexRingHeader>(0)->created_ns.store(kCreatedNs + 1000000000LL);
    m_ring.At<KestGfexRingHeader>(0)->published.store(5);
    ASSERT_TRUE(WaitForPattern("stat.out", std::regex("\"created_ns\":1798000001123456789,\"published\":5,"), 10000,
                               &stat));
    m_ring.At<KestGfexRingHeader>(0)->state.store(KEST_GFEX_RING_STATE_CLOSED);
    ASSERT_TRUE(WaitForPattern("stat.out", std::regex("\"alive\":false"), 10000, &stat));
    stat.Signal(SIGTERM);
    EXPECT_EQ(stat.Wait(10000), 1);
    const std::string out = KestTest::ReadFile("stat.out");
    // The first look's rate is the mean since creation; later ones are over
    // the span between looks, and the jump to 2000 makes one positive.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"("published":2000[^\n]*"rate":[1-9][0-9.]*\})"))) << out;
    // The first look at the new ring has no rate: 5 less 2000 is no count.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n[^\n]*"created_ns":1798000001123456789,"published":5,[^\n]*"rate":null\})")))
        << out;
}

// A ring whose pages cannot be had when the tool reads it (here a tmpfs
// over the rings' folder that is full: touching a hole of a shared mapping
// raises SIGBUS, as a file cut short under the mapping does) costs the look,
// never the process: its header is read, not mapped, so it reads as zeros.
// Only the ring's owner or root can make such a file: the readers' checks
// come first.
TEST_F(RingStatFixture, ARingThatCannotBeHadIsReportedNotFaulted)
{
    std::string why;
    if (!KestTest::MountTmpfs(m_folder.c_str(), 0, "size=4k,mode=0755", why))
    {
        GTEST_SKIP() << why;
    }
    // The one page the tmpfs has goes to a file beside the ring; the ring's
    // header and slots are holes.
    ASSERT_TRUE(KestTest::WriteFile(m_folder + "/.filler", std::string(4096, 'x')));
    const std::size_t size = KEST_GFEX_RING_HEADER_SIZE + kSlots * sizeof(KestGfexRingSlot);
    const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    std::string out;
    EXPECT_EQ(RunStat({"known"}, out), 1) << out << KestTest::ReadFile("stat.err");
    EXPECT_NE(out.find("header check of " + m_path + " (" + std::to_string(size) + " bytes) failed: magic"),
              std::string::npos)
        << out;
    EXPECT_EQ(umount2(m_folder.c_str(), MNT_DETACH), 0);
}
