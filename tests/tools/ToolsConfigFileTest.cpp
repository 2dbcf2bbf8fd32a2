// What the tools that start the library say about its configuration file,
// the built tools run as a user runs them: the warning about keys the
// library does not know, given by the dump host and the feed service at
// every start, and the dump host's hints after a failed start in ring mode,
// which speak of the ring, and after a start on a copy of the file
// (--rx-time=hw), which read what the library read. Under root-run: the
// cases of a ring of another owner and of a reader of another user need the
// real root and skip without it. Every test mounts a /dev/shm of its own
// (the namespace's mounts are private), so no ring outlives it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "KestGfexRing.h"
#include "RingFiles.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace
{

const std::regex kDumpReady("(^|\n)kest_gfex_dump: ready\n");

// Empty when this process is the real root (no user namespace), which may
// chown a file to another user and run a tool as one; otherwise why not.
std::string WhyNotRealRoot()
{
    if (geteuid() != 0)
    {
        return "needs root";
    }
    std::ifstream uidMap("/proc/self/uid_map");
    std::string inside;
    std::string outside;
    std::string count;
    uidMap >> inside >> outside >> count;
    return inside == "0" && outside == "0" && count == "4294967295"
               ? std::string()
               : std::string("runs inside a user namespace, which maps no other user");
}

class ToolsConfigFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Room for a ring of the default 65536 slots (71 MiB).
        if (mount("kest-test-shm", "/dev/shm", "tmpfs", 0, "size=256m,mode=1777") != 0)
        {
            GTEST_SKIP() << "cannot mount a private /dev/shm: " << std::strerror(errno);
        }
        m_mounted = true;
    }

    void TearDown() override
    {
        if (m_mounted)
        {
            umount("/dev/shm");
        }
    }

    // Runs refArgs to its end; its status, with its standard error in
    // refErr and its standard output in refOut.
    static int Run(const std::vector<std::string>& refArgs, std::string& refOut, std::string& refErr)
    {
        CToolProcess tool;
        if (!tool.Start(refArgs, "tool.out", "tool.err"))
        {
            return -2;
        }
        const int status = tool.Wait(20000);
        refOut = ReadFile("tool.out");
        refErr = ReadFile("tool.err");
        return status;
    }

    bool m_mounted = false;
};

// The keys of a start that works, in socket mode on loopback, publishing a
// ring so that the feed service takes the same file.
const char kBase[] = "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr=239.6.7.8\nmulticast_port=1234\n"
                     "local_addr=127.0.0.1\npublish_ring=warned\n";

} // namespace

// The closeness rule: the slips of the hand people make get their key, a
// word that merely shares letters with one gets none.
TEST(ToolsConfigCheck, NearestKeyIsTheOneASlipOfTheHandMissed)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ring_slot", "ring_slots"},            // a letter left out
        {"ring_timeout", "ring_timeout_ms"},    // the unit left out
        {"rx_timestmap", "rx_timestamp"},       // two letters swapped
        {"local_adr", "local_addr"},
        {"Multicast_Port", "multicast_port"},   // names are case-sensitive
        {"cpu_core", "cpucore"},
        {"recv_batchs", "recv_batch"},
        {"ringslots", "ring_slots"},
        {"loglevel", "log_level"},
        {"receive", ""},                        // half of receive_mode is no slip
        {"colour", ""},
        {"x", ""},
        {"", ""},
        {"publish", ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Kest_Tools::NearestConfigKey(c.first), c.second) << c.first;
    }
}

// Every start of the dump host and of the feed service names the keys of
// [config] the library does not know, each once, with the nearest known key
// when one is close; a start that works too, and a start that fails as well.
// Keys of other sections, and the library's own keys, give no warning.
TEST_F(ToolsConfigFile, EveryStartWarnsOfKeysTheLibraryDoesNotKnow)
{
    struct CCase
    {
        const char* m_label;
        std::string m_text;
        std::vector<std::string> m_warnings;  // the keys' lines, in this order
        bool m_starts;
    };
    const std::string noSuch = "its keys are in docs/configuration.md";
    const CCase cases[] = {
        {"known keys only", std::string(kBase) + "ring_slots=64\nrcvbuf=0\n", {}, true},
        // The feed would otherwise make a ring of the default 65536 slots.
        {"ring_slot", std::string(kBase) + "ring_slot=1024\n", {"ring_slot#did you mean ring_slots?"}, true},
        {"ring_timeout", std::string(kBase) + "ring_slots=64\nring_timeout=5000\n",
         {"ring_timeout#did you mean ring_timeout_ms?"}, true},
        {"rx_timestmap", std::string(kBase) + "ring_slots=64\nrx_timestmap=sw\n",
         {"rx_timestmap#did you mean rx_timestamp?"}, true},
        {"several, in file order, each once",
         std::string(kBase) + "ring_slots=64\ncolour=blue\nMulticast_Port=1\ncolour=red\n",
         {"colour#" + noSuch, "Multicast_Port#did you mean multicast_port?"}, true},
        {"another section's keys", std::string(kBase) + "ring_slots=64\n[other]\nring_slot=5\n", {}, true},
        {"a failed start", std::string(kBase) + "ring_slots=64\nring_mode=0666\nring_mod=0640\n",
         {"ring_mod#did you mean ring_mode?"}, false},
    };
    const std::vector<std::vector<std::string>> tools = {
        {KEST_DUMP_PATH, "--quiet", "--duration", "0.2", "cfg.ini"},
        {KEST_FEED_PATH, "--interval", "0", "--duration", "0.2", "cfg.ini"},
    };
    for (const CCase& c : cases)
    {
        ASSERT_TRUE(KestTest::WriteFile("cfg.ini", c.m_text));
        for (const std::vector<std::string>& refArgs : tools)
        {
            const std::string tool = refArgs[0].substr(refArgs[0].rfind('/') + 1);
            SCOPED_TRACE(tool + ", " + c.m_label);
            std::string out;
            std::string err;
            EXPECT_EQ(Run(refArgs, out, err), c.m_starts ? 0 : 1) << err;
            std::string expected;
            for (const std::string& refWarning : c.m_warnings)
            {
                const std::size_t hash = refWarning.find('#');
                expected += tool + ": warning: cfg.ini: the library does not know the key " +
                            refWarning.substr(0, hash) + " in section [config] and ignores it; " +
                            refWarning.substr(hash + 1) + "\n";
            }
            std::string warnings;
            for (const std::string& refLine : KestTest::SplitLines(err))
            {
                if (refLine.rfind(tool + ": warning: ", 0) == 0)
                {
                    warnings += refLine + "\n";
                }
            }
            EXPECT_EQ(warnings, expected) << err;
            // Before the start, so before its outcome.
            const std::size_t outcome = err.find(c.m_starts ? tool + ": ready" : tool + ": KestStart on cfg.ini failed");
            ASSERT_NE(outcome, std::string::npos) << err;
            if (!expected.empty())
            {
                EXPECT_LT(err.find(expected), outcome) << err;
            }
        }
    }
}

namespace
{

// A failed ring-mode start of the dump host and the hints it is followed by.
struct CRingHintCase
{
    const char* m_label;
    std::string m_keys;  // after [config], log_level and cpucore
    // The ring "hint" is made by the feed service first, then given this
    // owner (-1: left as made) and mode (0: as made).
    bool m_ring;
    int m_owner;
    mode_t m_mode;
    int m_asUser;  // the dump host runs as this uid (-1: as this test)
    std::vector<std::string> m_hints;
    std::vector<std::string> m_notSaid;  // in the hints
};

void PrintTo(const CRingHintCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_label;
}

const std::string kHint = "kest_gfex_dump: hint: ";
const std::string kRingPath = std::string(KEST_GFEX_RING_DIR) + "hint";
// The socket modes' hints: none of them applies to a ring reader.
const std::vector<std::string> kSocketHints = {"set local_addr", "local_addr (empty", "multicast_addr (",
                                               "multicast_port (", "is not an address of this host"};

std::vector<std::string> WithSocketHints(std::vector<std::string> notSaid)
{
    notSaid.insert(notSaid.end(), kSocketHints.begin(), kSocketHints.end());
    return notSaid;
}

const CRingHintCase kRingHintCases[] = {
    {"NoSuchRing",
     "receive_mode=ring\nring_name=hint\n",
     false, -1, 0, -1,
     {kHint + "found: log_level=15, cpucore=-1, receive_mode=ring, ring_name=hint\n",
      kHint + "no ring hint: " + kRingPath + " does not exist; start its publisher first, the feed service on a file "
              "with publish_ring=hint (kest_gfex_feed FILE, or systemctl start kest-gfex-feed@INSTANCE), then this "
              "reader\n"},
     WithSocketHints({})},
    {"KeyMisspelt",
     "receive_mode=ring\nring_nme=hint\n",
     true, -1, 0, -1,
     {"kest_gfex_dump: warning: cfg.ini: the library does not know the key ring_nme in section [config] and "
      "ignores it; did you mean ring_name?\n",
      kHint + "keys the library does not know in [config]: ring_nme\n",
      kHint + "set ring_name to the ring to read: the publish_ring of the feed service's file (its ready line names "
              "the ring)\n"},
     WithSocketHints({"no ring"})},
    {"UnknownOwner",
     "receive_mode=ring\nring_name=hint\nring_owner=no-such-user-here\n",
     true, -1, 0, -1,
     {kHint + "ring_owner=no-such-user-here is neither a user of this host nor a uid: name the user the ring's "
              "publisher runs as (kest-gfex for the feed service's systemd unit), or its uid\n"},
     WithSocketHints({"no ring"})},
    {"WritableByOthers",
     "receive_mode=ring\nring_name=hint\n",
     true, -1, 0646, -1,
     {kHint + kRingPath + " is writable by its group or others (mode 0646), which every reader refuses: its "
                          "publisher's ring_mode leaves both bits out (0600, 0640, 0604 or 0644; the default is "
                          "0640), so it may not be the publisher's own\n"},
     WithSocketHints({})},
    {"NotARing",
     "receive_mode=ring\nring_name=plain\n",
     false, -1, 0, -1,
     {kHint + std::string(KEST_GFEX_RING_DIR) + "plain is not a ring of this layout ("},
     WithSocketHints({})},
    // A reader's file that holds the publisher's keys: they are named as
    // doing nothing here, and the ring is what the hints look at.
    {"PublisherKeysInAReader",
     "receive_mode=ring\nring_name=hint\nmulticast_addr=239.6.7.8\nlocal_addr=10.77.0.9\npublish_ring=again\n",
     false, -1, 0, -1,
     {kHint + "receive_mode=ring joins no group and opens no socket: multicast_addr, local_addr have no effect here; "
              "the publisher's file sets the group\n",
      kHint + "publish_ring=again is not accepted in receive_mode ring: a reader does not publish again; remove it "
              "(the feed service publishes the ring, docs/ring.md)\n"},
     WithSocketHints({})},
    // The real root's cases: a file of another user, and a reader that may
    // not read the ring.
    {"AnotherOwner",
     "receive_mode=ring\nring_name=hint\n",
     true, 61001, 0, -1,
     {kHint + kRingPath + " belongs to uid 61001, but a reader takes only a ring of root or of the reader's own "
                          "user root (uid 0), as ring_owner is not set: if uid 61001 is the ring's publisher "
                          "(kest-gfex for the feed service's systemd unit), set ring_owner=61001; otherwise find out "
                          "who made the ring before reading it\n"},
     WithSocketHints({})},
    {"PermissionDenied",
     "receive_mode=ring\nring_name=hint\nring_owner=0\n",
     true, -1, 0640, 61002,
     {kHint + kRingPath + " (owner root (uid 0), group root, mode 0640) is not readable by uid 61002: run this "
                          "reader as a member of the group root (usermod -aG root USER, then log in again; "
                          "docs/ring.md)\n"},
     WithSocketHints({})},
};

class ToolsRingHint : public ToolsConfigFile, public ::testing::WithParamInterface<CRingHintCase>
{
};

} // namespace

TEST_P(ToolsRingHint, FailedRingStartHintsAtTheRing)
{
    const CRingHintCase& c = GetParam();
    const bool bRoot = c.m_owner >= 0 || c.m_asUser >= 0;
    if (bRoot && !WhyNotRealRoot().empty())
    {
        GTEST_SKIP() << c.m_label << ": " << WhyNotRealRoot();
    }
    std::string out;
    std::string err;
    if (c.m_ring)
    {
        ASSERT_TRUE(KestTest::WriteFile("feed.ini", "[config]\nlog_level=15\ncpucore=-1\nlocal_addr=127.0.0.1\n"
                                                    "publish_ring=hint\nring_slots=64\n"));
        ASSERT_EQ(Run({KEST_FEED_PATH, "--interval", "0", "--duration", "0.2", "feed.ini"}, out, err), 0) << err;
        if (c.m_owner >= 0)
        {
            ASSERT_EQ(chown(kRingPath.c_str(), static_cast<uid_t>(c.m_owner), static_cast<gid_t>(-1)), 0)
                << std::strerror(errno);
        }
        if (c.m_mode != 0)
        {
            ASSERT_EQ(chmod(kRingPath.c_str(), c.m_mode), 0) << std::strerror(errno);
        }
    }
    if (std::string(c.m_label) == "NotARing")
    {
        ASSERT_TRUE(mkdir(KestTest::RingFolder().c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_TRUE(KestTest::WriteFile(std::string(KEST_GFEX_RING_DIR) + "plain", std::string(8192, 'x')));
        ASSERT_EQ(chmod((std::string(KEST_GFEX_RING_DIR) + "plain").c_str(), 0644), 0);
    }
    ASSERT_TRUE(KestTest::WriteFile("cfg.ini", "[config]\nlog_level=15\ncpucore=-1\n" + c.m_keys));
    std::vector<std::string> args = {KEST_DUMP_PATH, "cfg.ini"};
    if (c.m_asUser >= 0)
    {
        // Its log goes to the working directory.
        ASSERT_EQ(chmod(".", 0777), 0);
        ASSERT_EQ(chmod("cfg.ini", 0644), 0);
        const std::string uid = std::to_string(c.m_asUser);
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
    }
    EXPECT_EQ(Run(args, out, err), 1) << err;
    EXPECT_NE(err.find("kest_gfex_dump: KestStart on cfg.ini failed (-2); see the library's lines above\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(kHint + "read cfg.ini ("), std::string::npos) << err;
    for (const std::string& refHint : c.m_hints)
    {
        EXPECT_NE(err.find(refHint), std::string::npos) << refHint << "\n" << err;
    }
    const std::string hints = err.substr(std::min(err.find(kHint), err.size()));
    for (const std::string& refText : c.m_notSaid)
    {
        EXPECT_EQ(hints.find(refText), std::string::npos) << refText << "\n" << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolsRingHint, ::testing::ValuesIn(kRingHintCases),
                         [](const ::testing::TestParamInfo<CRingHintCase>& refInfo) {
                             return std::string(refInfo.param.m_label);
                         });

// --rx-time=hw starts the library on a copy of the file with
// rx_timestamp=hw, which an xdp-mode start refuses before it needs any
// privilege: the hints read that copy, as the library did, and name what
// failed, where the user's file alone holds no rx_timestamp at all.
TEST_F(ToolsConfigFile, HintsReadTheCopyTheStartRead)
{
    ASSERT_TRUE(KestTest::WriteFile("cfg.ini", "[config]\nlog_level=15\ncpucore=-1\nmulticast_addr=239.6.7.8\n"
                                               "local_addr=127.0.0.1\nreceive_mode=xdp\n"));
    // The copy is made in $TMPDIR: here, to see that it is gone after.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(setenv("TMPDIR", cwd, 1), 0);
    std::string out;
    std::string err;
    EXPECT_EQ(Run({KEST_DUMP_PATH, "--rx-time=hw", "cfg.ini"}, out, err), 1) << err;
    unsetenv("TMPDIR");
    for (const std::string& refHint : std::vector<std::string>{
             "kest_gfex_dump: starting on a copy of cfg.ini with rx_timestamp=hw in section [config]\n",
          "rx_timestamp[hw] is not available in receive_mode xdp",
          "kest_gfex_dump: KestStart on cfg.ini failed (-2); see the library's lines above\n",
          kHint + "read cfg.ini (",
          ") as the start did, with rx_timestamp=hw set in a copy; the library takes its keys from section [config]\n",
          kHint + "found: log_level=15, cpucore=-1, multicast_addr=239.6.7.8, local_addr=127.0.0.1, "
                  "receive_mode=xdp, rx_timestamp=hw\n",
          kHint + "rx_timestamp=hw does not go with receive_mode xdp: no XDP program this library loads reads the "
                  "card's stamp; use rx_timestamp=sw (the XDP program's stamp; --rx-time without =hw) or "
                  "receive_mode=socket\n"})
    {
        EXPECT_NE(err.find(refHint), std::string::npos) << refHint << "\n" << err;
    }
    EXPECT_EQ(err.find("cannot read"), std::string::npos) << "the copy was gone before the hints read it\n" << err;
    EXPECT_TRUE(KestTest::ListDir(".", "kest_gfex_dump\\..*").empty()) << "the copy was left behind";
}

// The examples the tools package ships start the tools they are for as they
// are, without a warning: the feed service's (its ring and all), and the
// host's through the dump host.
TEST_F(ToolsConfigFile, ShippedExamplesStartWithoutAWarning)
{
    const std::vector<std::vector<std::string>> runs = {
        {KEST_FEED_PATH, "--interval", "0", "--duration", "0.3", KEST_SOURCE_DIR "/config/kest-gfex-feed.ini"},
        {KEST_DUMP_PATH, "--quiet", "--duration", "0.3", KEST_SOURCE_DIR "/config/kest_gfex_md.ini"},
    };
    for (const std::vector<std::string>& refArgs : runs)
    {
        SCOPED_TRACE(refArgs.back());
        std::string out;
        std::string err;
        EXPECT_EQ(Run(refArgs, out, err), 0) << err;
        EXPECT_EQ(err.find(": warning: "), std::string::npos) << err;
    }
    struct stat info;
    EXPECT_EQ(stat((std::string(KEST_GFEX_RING_DIR) + "md").c_str(), &info), 0) << "the feed example's ring";
}
