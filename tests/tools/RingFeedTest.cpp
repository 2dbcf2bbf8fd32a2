// The feed service kest_gfex_feed as built, publishing to three readers of
// the shared object in ring mode: in socket mode on loopback, and in xdp
// mode on a veth link as root, where it also runs as an unprivileged user
// with only the capabilities and the locked-memory limit its systemd unit
// gives it. Every test mounts a /dev/shm of its own (the test's mount
// namespace is private), so no ring outlives it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "RingFiles.h"
#include "TestSupport.h"
#include "ToolProcess.h"
#include "VethLink.h"

using KestTest::CBytes;
using KestTest::CReceiverConfig;
using KestTest::CRecordedCall;
using KestTest::CRecordingSpi;
using KestTest::CVethLink;

namespace
{

const char kGroup[] = "239.6.7.8";
const uint16_t kPort = 24690;
const char kRing[] = "feed";
constexpr std::size_t kReaders = 3;
const std::regex kFeedReady("(^|\n)kest_gfex_feed: ready, publishing /dev/shm/kest-gfex/feed\n");

// The datagrams of the receive path's cases: each record type, the types
// without a callback, empty and short ones, and the longest and a longer.
std::vector<CBytes> FeedDatagrams()
{
    std::vector<CBytes> datagrams;
    datagrams.push_back(KestTest::MakePatternDatagram(0x00, 0x01, 101, 1));  // L1
    datagrams.push_back(KestTest::MakePatternDatagram(0x10, 0x01, 228, 2));  // L2, 0x1001
    datagrams.push_back(KestTest::MakePatternDatagram(0x10, 0x02, 228, 3));  // L2, 0x1002
    datagrams.push_back(KestTest::MakePatternDatagram(0x00, 0x02, 16, 4));   // no callback
    datagrams.push_back(KestTest::MakePatternDatagram(0x01, 0x00, 101, 5));  // the other byte order
    datagrams.push_back(CBytes());                                           // empty
    datagrams.push_back(CBytes(1, 0xA5));                                    // too short for a type
    datagrams.push_back(KestTest::MakePatternDatagram(0x00, 0x01, 40, 6));   // a short L1
    datagrams.push_back(KestTest::MakePatternDatagram(0x10, 0x02, 1018, 7)); // exactly 1024 bytes
    datagrams.push_back(KestTest::MakePatternDatagram(0x00, 0x01, 1200, 8)); // cut at 1024
    for (uint32_t i = 0; i < 40; ++i)
    {
        datagrams.push_back(KestTest::MakePatternDatagram(0x00, i % 2 == 0 ? 0x01 : 0x00, 101, 100 + i));
    }
    return datagrams;
}

// The polls that return 1 for them: all but the empty datagram's, which a
// poll takes and counts as other but returns 0 for, in every mode.
uint64_t TakenPolls(const std::vector<CBytes>& refDatagrams)
{
    uint64_t polls = 0;
    for (const CBytes& datagram : refDatagrams)
    {
        polls += datagram.empty() ? 0 : 1;
    }
    return polls;
}

// One reader of the ring in this process, through the shared object.
struct CReader
{
    CKestNetGfexMdApi* m_lpApi = nullptr;
    CRecordingSpi m_spi;
    uint64_t m_taken = 0;  // polls that returned 1
};

class RingFeedFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A /dev/shm of this test alone: the namespace's mounts are private.
        if (mount("kest-test-shm", "/dev/shm", "tmpfs", 0, "size=64m,mode=1777") != 0)
        {
            GTEST_SKIP() << "cannot mount a private /dev/shm: " << std::strerror(errno);
        }
    }

    void TearDown() override
    {
        for (CReader& reader : m_readers)
        {
            if (reader.m_lpApi != nullptr)
            {
                CKestNetGfexMdApi::DestroyKestGfexMdApi(*reader.m_lpApi);
            }
        }
        m_feed.Signal(SIGKILL);
        m_feed.Wait(5000);
        umount("/dev/shm");
    }

    static CReceiverConfig FeedConfig(const std::string& refLocal, const std::string& refMode)
    {
        CReceiverConfig config(kGroup, kPort);
        config.m_localAddr = refLocal;
        config.m_logLevel = "15";
        config.m_cpuCore = "-1";
        config.m_extraKeys = {{"publish_ring", kRing}, {"ring_slots", "256"}};
        if (!refMode.empty())
        {
            config.m_extraKeys.push_back({"receive_mode", refMode});
        }
        return config;
    }

    // Starts refArgs as the feed service and waits for its ready line.
    ::testing::AssertionResult StartFeed(const std::vector<std::string>& refArgs)
    {
        if (!m_feed.Start(refArgs, "feed.out", "feed.err"))
        {
            return ::testing::AssertionFailure() << "cannot spawn " << refArgs[0];
        }
        if (!WaitForPattern("feed.err", kFeedReady, 20000, &m_feed))
        {
            return ::testing::AssertionFailure() << "the feed service did not get ready:\n"
                                                 << KestTest::ReadFile("feed.err") << KestTest::ReadFile("feed.out");
        }
        return ::testing::AssertionSuccess();
    }

    // Starts the readers on the ring, owned by nOwner (empty: this user).
    void StartReaders(const std::string& refOwner = std::string())
    {
        CReceiverConfig config(kGroup, kPort);
        config.m_localAddr.clear();
        config.m_logLevel = "15";
        config.m_cpuCore = "-1";
        config.m_extraKeys = {{"receive_mode", "ring"}, {"ring_name", kRing}};
        if (!refOwner.empty())
        {
            config.m_extraKeys.push_back({"ring_owner", refOwner});
        }
        ASSERT_FALSE(config.Write("reader.ini").empty());
        m_readers.resize(kReaders);
        for (CReader& reader : m_readers)
        {
            reader.m_lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
            ASSERT_EQ(reader.m_lpApi->KestStart(reader.m_spi, "reader.ini"), 0) << KestTest::ReadLogs();
        }
    }

    // Polls every reader until nCount of its polls returned 1 (10 s at most).
    void PollReaders(uint64_t nCount)
    {
        const double deadline = KestTest::MonotonicSeconds() + 10.0;
        bool bAll = false;
        while (!bAll && KestTest::MonotonicSeconds() < deadline)
        {
            bAll = true;
            for (CReader& reader : m_readers)
            {
                const int32_t polled = reader.m_lpApi->KestRecv();
                ASSERT_GE(polled, 0);
                reader.m_taken += static_cast<uint64_t>(polled);
                bAll = bAll && reader.m_taken >= nCount;
            }
        }
    }

    // What every reader must have been handed: nPolls polls that returned 1
    // and the callbacks of refReference (a socket-mode receiver's, or those
    // the datagrams' types call for), in order, over the same bytes.
    void ExpectEveryReaderGot(const std::vector<CRecordedCall>& refReference, uint64_t nPolls)
    {
        for (std::size_t i = 0; i < m_readers.size(); ++i)
        {
            SCOPED_TRACE("reader " + std::to_string(i));
            EXPECT_EQ(m_readers[i].m_taken, nPolls);
            ASSERT_EQ(m_readers[i].m_spi.m_calls.size(), refReference.size());
            for (std::size_t k = 0; k < refReference.size(); ++k)
            {
                EXPECT_TRUE(m_readers[i].m_spi.m_calls[k] == refReference[k]) << "callback " << k;
            }
        }
    }

    // Stops the feed with SIGTERM: exit 0, and its last status line counts
    // nPublished and three readers.
    void StopFeedAndCheckStatus(uint64_t nPublished)
    {
        m_feed.Signal(SIGTERM);
        EXPECT_EQ(m_feed.Wait(20000), 0) << KestTest::ReadFile("feed.err");
        const std::string err = KestTest::ReadFile("feed.err");
        const std::regex last("kest_gfex_feed: ring feed: received ([0-9]+) \\(l1 [0-9]+, l2 [0-9]+, other [0-9]+\\)"
                              "(, [0-9.]+/s)?, drops 0( \\(\\+0\\))?, published ([0-9]+), readers 3\n"
                              "kest_gfex_feed: stopped\n$");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, last)) << err;
        EXPECT_EQ(m[1], std::to_string(nPublished)) << err;
        EXPECT_EQ(m[4], std::to_string(nPublished)) << err;
    }

    int RunStat(std::string& refOut)
    {
        CToolProcess stat;
        EXPECT_TRUE(stat.Start({KEST_STAT_PATH, kRing}, "stat.out", "stat.err"));
        const int status = stat.Wait(20000);
        refOut = KestTest::ReadFile("stat.out") + KestTest::ReadFile("stat.err");
        return status;
    }

    KestTest::CWatchdog m_watchdog{100};
    CToolProcess m_feed;
    std::vector<CReader> m_readers;
};

} // namespace

// The kernel socket's modes: one datagram a poll, and a batch a poll.
class RingFeedSocketModes : public RingFeedFixture, public ::testing::WithParamInterface<const char*>
{
};

// On loopback: the three readers are handed exactly what a socket-mode
// receiver on the group is handed, and the stat tool and the service's
// status line count them.
TEST_P(RingFeedSocketModes, FeedsThreeReadersEveryDatagram)
{
    CReceiverConfig feedConfig = FeedConfig("127.0.0.1", "");
    if (GetParam()[0] != '\0')
    {
        feedConfig.m_recvBatch = GetParam();
    }
    ASSERT_FALSE(feedConfig.Write("feed.ini").empty());
    ASSERT_TRUE(StartFeed({KEST_FEED_PATH, "--interval", "0.1", "feed.ini"}));
    StartReaders();

    CReceiverConfig direct(kGroup, kPort);
    direct.m_logLevel = "15";
    direct.m_cpuCore = "-1";
    ASSERT_FALSE(direct.Write("direct.ini").empty());
    CRecordingSpi directSpi;
    CKestNetGfexMdApi& directApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(directApi.KestStart(directSpi, "direct.ini"), 0);

    const std::vector<CBytes> datagrams = FeedDatagrams();
    KestTest::CMulticastSender sender(kGroup, kPort);
    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(observer, 0);
    ASSERT_EQ(KestTest::SendObserved(sender, observer, datagrams), datagrams.size());
    close(observer);
    uint64_t directTaken = 0;
    for (int idle = 0; directTaken < TakenPolls(datagrams) && idle < 2000; ++idle)
    {
        const int32_t polled = directApi.KestRecv();
        directTaken += polled > 0 ? 1 : 0;
        idle = polled > 0 ? 0 : idle;
    }
    ASSERT_EQ(directTaken, TakenPolls(datagrams));
    PollReaders(TakenPolls(datagrams));
    ExpectEveryReaderGot(directSpi.m_calls, TakenPolls(datagrams));
    CKestNetGfexMdApi::DestroyKestGfexMdApi(directApi);

    std::string stat;
    EXPECT_EQ(RunStat(stat), 0) << stat;
    EXPECT_NE(stat.find("  published " + std::to_string(datagrams.size()) + ", "), std::string::npos) << stat;
    EXPECT_NE(stat.find("  readers 3\n"), std::string::npos) << stat;
    EXPECT_EQ(std::regex_search(stat, std::regex("lag [1-9]|overruns [1-9]")), false) << stat;

    StopFeedAndCheckStatus(datagrams.size());
    EXPECT_EQ(RunStat(stat), 1) << "the ring of a stopped service is closed\n" << stat;
    EXPECT_NE(stat.find("publisher NOT ALIVE (the ring is closed)"), std::string::npos) << stat;
}

INSTANTIATE_TEST_SUITE_P(Modes, RingFeedSocketModes, ::testing::Values("", "16"),
                         [](const ::testing::TestParamInfo<const char*>& refInfo) {
                             return std::string(refInfo.param[0] == '\0' ? "Socket" : "Burst");
                         });

// --duration ends the service by itself; --interval 0 leaves only the line
// written at the end.
TEST_F(RingFeedFixture, DurationStopsTheServiceWithOneLastStatusLine)
{
    ASSERT_FALSE(FeedConfig("127.0.0.1", "").Write("feed.ini").empty());
    ASSERT_TRUE(StartFeed({KEST_FEED_PATH, "--interval", "0", "--duration", "0.3", "feed.ini"}));
    EXPECT_EQ(m_feed.Wait(20000), 0) << KestTest::ReadFile("feed.err");
    const std::string err = KestTest::ReadFile("feed.err");
    EXPECT_TRUE(std::regex_search(err, std::regex("ready, publishing /dev/shm/kest-gfex/feed\n"
                                                  "kest_gfex_feed: ring feed: received 0 \\(l1 0, l2 0, other 0\\)"
                                                  ", [0-9.]+/s, drops 0 \\(\\+0\\), published 0, readers 0\n"
                                                  "kest_gfex_feed: stopped\n$")))
        << err;
}

// What the service refuses: a file without publish_ring (it would start a
// plain receiver that nobody reads), and a start the library fails.
TEST_F(RingFeedFixture, RefusesConfigurationsThatPublishNothing)
{
    struct CCase
    {
        const char* m_label;
        std::vector<std::pair<std::string, std::string>> m_keys;
        const char* m_line;
    };
    const CCase cases[] = {
        {"no publish_ring", {}, "feed.ini sets no publish_ring in section [config]"},
        {"an empty publish_ring", {{"publish_ring", ""}}, "feed.ini sets no publish_ring in section [config]"},
        {"a ring others may write", {{"publish_ring", kRing}, {"ring_mode", "0666"}},
         "KestStart on feed.ini failed; see the library's lines above"},
        {"a name with a slash", {{"publish_ring", "a/b"}}, "KestStart on feed.ini failed"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        config.m_extraKeys = c.m_keys;
        ASSERT_FALSE(config.Write("feed.ini").empty());
        CToolProcess feed;
        ASSERT_TRUE(feed.Start({KEST_FEED_PATH, "feed.ini"}, "feed.out", "feed.err"));
        EXPECT_EQ(feed.Wait(20000), 1);
        EXPECT_NE(KestTest::ReadFile("feed.err").find(c.m_line), std::string::npos) << KestTest::ReadFile("feed.err");
    }
}

// The two tools' command lines: a refusal names the option and points at
// --help (status 2, nothing on stdout); --help and --version answer on
// stdout with 0, the feed service naming the library file it loaded.
TEST_F(RingFeedFixture, CommandLinesRefuseClearlyAndAnswerHelpAndVersion)
{
    struct CCase
    {
        const char* m_tool;
        std::vector<std::string> m_args;
        const char* m_message;
    };
    const CCase cases[] = {
        {KEST_FEED_PATH, {}, "CONFIG is required"},
        {KEST_FEED_PATH, {"--interval", "-1", "a.ini"}, "--interval: '-1' is not a non-negative number"},
        {KEST_FEED_PATH, {"--interval", "nan", "a.ini"}, "--interval: 'nan'"},
        {KEST_FEED_PATH, {"--duration", "0", "a.ini"}, "--duration: '0' is not a positive number"},
        {KEST_FEED_PATH, {"a.ini", "b.ini"}, "not expected: b.ini"},
        {KEST_STAT_PATH, {}, "RING is required"},
        {KEST_STAT_PATH, {"-f", "xml", "r"}, "--format: xml not in {text,json,prometheus}"},
        {KEST_STAT_PATH, {"--watch", "0", "r"}, "--watch: '0' is not a positive number"},
        {KEST_STAT_PATH, {"--timeout", "0", "r"}, "--timeout: '0' is not a whole number from 1 to 86400000"},
        {KEST_STAT_PATH, {"--bogus", "r"}, "not expected: --bogus"},
    };
    for (const CCase& c : cases)
    {
        std::vector<std::string> args = {c.m_tool};
        args.insert(args.end(), c.m_args.begin(), c.m_args.end());
        SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start(args, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(5000), 2);
        const std::string err = KestTest::ReadFile("tool.err");
        EXPECT_NE(err.find(c.m_message), std::string::npos) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
        EXPECT_EQ(KestTest::ReadFile("tool.out"), "");
    }
    const std::string release = std::to_string(KEST_GFEX_MD_VERSION_MAJOR) + "." +
                                std::to_string(KEST_GFEX_MD_VERSION_MINOR) + "." +
                                std::to_string(KEST_GFEX_MD_VERSION_PATCH);
    char library[PATH_MAX];
    ASSERT_NE(realpath(KEST_LIB_PATH, library), nullptr) << KEST_LIB_PATH;
    const std::pair<const char*, std::string> versions[] = {
        {KEST_FEED_PATH, "kest_gfex_feed " + release + "\nlibkest_gfex_md " + library + "\n"},
        {KEST_STAT_PATH,
         "kest_gfex_stat " + release + "\nlibkest_gfex_md not loaded: the tool reads the ring's files\n"},
    };
    for (const auto& version : versions)
    {
        SCOPED_TRACE(version.first);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start({version.first, "--version"}, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(5000), 0);
        EXPECT_EQ(KestTest::ReadFile("tool.out"), version.second);
        ASSERT_TRUE(tool.Start({version.first, "--help"}, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(5000), 0);
        const std::string help = KestTest::ReadFile("tool.out");
        EXPECT_EQ(help.rfind("Usage: ", 0), 0u) << help;
        EXPECT_NE(help.find("\nExit status: 0 "), std::string::npos) << help;
        for (const std::string& line : KestTest::SplitLines(help))
        {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}

// ---------------------------------------------------------------------------
// xdp mode, as root on a veth link.

class RingFeedXdpFixture : public RingFeedFixture
{
protected:
    void SetUp() override
    {
        const std::string why = KestTest::WhyNoRealCapabilities();
        if (!why.empty())
        {
            GTEST_SKIP() << "the feed service in xdp mode: " << why;
        }
        RingFeedFixture::SetUp();
        if (IsSkipped())
        {
            return;
        }
        ASSERT_TRUE(m_link.Create(1)) << m_link.Error();
    }

    // Sends the datagrams as frames onto the link and checks each reader got
    // the callbacks they call for, over the same bytes.
    void SendAndCheck()
    {
        const std::vector<CBytes> datagrams = FeedDatagrams();
        std::vector<CBytes> frames;
        std::vector<CRecordedCall> expected;
        for (const CBytes& datagram : datagrams)
        {
            frames.push_back(KestTest::BuildFrame(m_link.Frame(kGroup, kPort, datagram)));
            const uint16_t type = datagram.size() < 4 ? 0 : static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
            if (type == 0x0001 || type == 0x1001 || type == 0x1002)
            {
                expected.push_back({type == 0x0001 ? KestTest::CALLBACK_L1 : KestTest::CALLBACK_L2, nullptr,
                                    KestTest::BufferImage(datagram, CRecordingSpi::kBuffer), nullptr});
            }
        }
        // A frame longer than the link's MTU would not go: the 1200-byte
        // payload fits 1500.
        ASSERT_TRUE(m_link.Send(frames));
        PollReaders(TakenPolls(datagrams));
        ExpectEveryReaderGot(expected, TakenPolls(datagrams));
        StopFeedAndCheckStatus(datagrams.size());
    }

    // The unit's ExecStart in xdp mode, run in svc/ as user nUid with only
    // the capabilities lpCaps (setpriv's list: "net_admin,+net_raw,+bpf")
    // and a locked-memory limit of nMemlock bytes. Empty when setpriv is
    // missing.
    static std::vector<std::string> UnitCommand(uint32_t nUid, const char* lpCaps, rlim_t nMemlock,
                                                const char* lpInterval)
    {
        const std::string user = std::to_string(nUid);
        const std::string caps = std::string("-all,+") + lpCaps;
        return {"/bin/sh", "-c",
                "cd svc && ulimit -l " + std::to_string(nMemlock / 1024) + " && exec setpriv --reuid=" + user +
                    " --regid=" + user + " --clear-groups --inh-caps=" + caps + " --ambient-caps=" + caps +
                    " --bounding-set=" + caps + " " + KEST_FEED_PATH + " --interval " + lpInterval + " feed.ini"};
    }

    // A folder the service's users can write their logs in, with the feed's
    // configuration in xdp mode.
    void MakeServiceFolder()
    {
        ASSERT_EQ(mkdir("svc", 0777), 0);
        ASSERT_EQ(chmod("svc", 0777), 0);
        ASSERT_EQ(chmod(".", 0755), 0);
        ASSERT_FALSE(FeedConfig(CVethLink::kReceiverAddr, "xdp").Write("svc/feed.ini").empty());
    }

    CVethLink m_link;
};

TEST_F(RingFeedXdpFixture, XdpModeFeedsThreeReadersEveryDatagram)
{
    ASSERT_FALSE(FeedConfig(CVethLink::kReceiverAddr, "xdp").Write("feed.ini").empty());
    ASSERT_TRUE(StartFeed({KEST_FEED_PATH, "--interval", "0.1", "feed.ini"}));
    StartReaders();
    SendAndCheck();
}

// The unit's promise: an unprivileged user with CAP_NET_ADMIN, CAP_NET_RAW
// and CAP_BPF alone, and a locked-memory limit that holds the memory area,
// runs the xdp mode; without any one of the three, or with too small a
// limit, the start fails.
TEST_F(RingFeedXdpFixture, XdpModeNeedsTheUnitsCapabilitiesAndNoOthers)
{
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    }
    struct rlimit memlock;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    // The unit's limit, or the most this process may give when it is lower
    // (root without CAP_SYS_RESOURCE, in some containers).
    const rlim_t unitLimit = 16u << 20;
    const rlim_t enough = memlock.rlim_max == RLIM_INFINITY || memlock.rlim_max >= unitLimit ? unitLimit
                                                                                            : memlock.rlim_max;
    if (enough < (8u << 20))
    {
        GTEST_SKIP() << "RLIMIT_MEMLOCK's hard limit (" << memlock.rlim_max << ") is below the 8 MiB memory area";
    }
    MakeServiceFolder();
    struct CCase
    {
        const char* m_label;
        const char* m_caps;
        rlim_t m_memlock;
        bool m_starts;
        const char* m_line;  // in the library's lines of a failed start
    };
    const CCase cases[] = {
        {"the unit's three", "net_admin,+net_raw,+bpf", enough, true, ""},
        {"without CAP_NET_RAW", "net_admin,+bpf", enough, false, "socket(AF_XDP) failed: Operation not permitted"},
        {"without CAP_NET_ADMIN", "net_raw,+bpf", enough, false, "Operation not permitted"},
        {"without CAP_BPF", "net_admin,+net_raw", enough, false, "Operation not permitted"},
        // Refused at once: no wait for a release that could not make room.
        {"the three, memlock too small for the area", "net_admin,+net_raw,+bpf", 1u << 20, false,
         "XDP_UMEM_REG failed: No buffer space available: the memory area of 8388608 bytes is charged to the "
         "user's locked memory, RLIMIT_MEMLOCK 1048576 bytes, too small for it"},
    };
    // Each case as a user of its own: the kernel charges the memory area to
    // the user's locked memory and releases it only some time after the
    // socket closed, so a user shared with the case before would find its
    // limit still taken.
    uint32_t uid = 61000;
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::string user = std::to_string(++uid);
        // The rings' folder is its publisher's alone: the case before made
        // it as another user.
        ASSERT_EQ(std::system(("rm -rf " + KestTest::RingFolder()).c_str()), 0);
        const std::vector<std::string> command = UnitCommand(uid, c.m_caps, c.m_memlock, "0.1");
        if (c.m_starts)
        {
            ASSERT_TRUE(StartFeed(command));
            std::string stat;
            EXPECT_EQ(RunStat(stat), 0) << stat;
            StartReaders(user);
            SendAndCheck();
            for (CReader& reader : m_readers)
            {
                CKestNetGfexMdApi::DestroyKestGfexMdApi(*reader.m_lpApi);
            }
            m_readers.clear();
            continue;
        }
        CToolProcess feed;
        ASSERT_TRUE(feed.Start(command, "feed.out", "feed.err"));
        EXPECT_EQ(feed.Wait(20000), 1) << KestTest::ReadFile("feed.err");
        EXPECT_NE(KestTest::ReadFile("feed.err").find("KestStart on feed.ini failed"), std::string::npos)
            << KestTest::ReadFile("feed.err") << KestTest::ReadFile("feed.out");
        EXPECT_NE(KestTest::ReadFile("feed.out").find(c.m_line), std::string::npos) << KestTest::ReadFile("feed.out");
        EXPECT_FALSE(CVethLink::XdpAttached()) << "a failed start left its program attached";
    }
}

// What systemctl restart does: the unit's ExecStart again as soon as the
// stopped service has exited. The kernel releases the memory area the
// closed AF_XDP socket had charged to the user's locked memory a moment
// after the exit, so a start at once finds the user's limit still taken
// by it (under the unit's 16 MiB as under the 8 MiB of one area, this
// machine's limit). The new start must still succeed, and the service run.
TEST_F(RingFeedXdpFixture, XdpModeRestartsAtOnceAfterAStop)
{
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    }
    const rlim_t oneArea = 8u << 20;
    struct rlimit memlock;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    if (memlock.rlim_max != RLIM_INFINITY && memlock.rlim_max < oneArea)
    {
        GTEST_SKIP() << "RLIMIT_MEMLOCK's hard limit (" << memlock.rlim_max << ") is below the 8 MiB memory area";
    }
    MakeServiceFolder();
    const std::vector<std::string> command = UnitCommand(61100, "net_admin,+net_raw,+bpf", oneArea, "60");
    for (int start = 1; start <= 3; ++start)
    {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_TRUE(StartFeed(command));
        // Stopped as systemd stops it, and started again with nothing between.
        m_feed.Signal(SIGTERM);
        ASSERT_EQ(m_feed.Wait(20000), 0) << KestTest::ReadFile("feed.err") << KestTest::ReadFile("feed.out");
    }
    // The last start still receives: three readers get every datagram.
    ASSERT_TRUE(StartFeed(command));
    StartReaders("61100");
    SendAndCheck();
}
