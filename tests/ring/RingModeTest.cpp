// The receiver's two ring roles through the shared object: a receiver with
// publish_ring beside a receive_mode ring reader and a plain socket-mode
// receiver on the same group, all in this process. Every datagram case
// gives the reader the callbacks and bytes the socket-mode receiver gets;
// the ring keys, the start lines and the start's descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KestGfexRing.h"
#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "RingFiles.h"
#include "TestSupport.h"

using KestTest::CBytes;
using KestTest::CLogPattern;
using KestTest::CNullSpi;
using KestTest::CRecordingSpi;
using KestTest::CRingName;
using KestTest::MakePatternDatagram;
using KestTest::ReceiverLine;
using KestTest::RegexEscape;
using KestTest::ServiceLine;

namespace
{

// Shared by the senders, the observer socket and the configs WriteConfig writes, so a datagram
// sent by one test reaches whatever receiver has joined at that moment. Receivers of an earlier
// test must be gone first, which TearDown sees to.
const char kGroup[] = "239.20.21.1";
const uint16_t kPort = 32121;

// Writes a config with the group and port above, and returns a path a test can hand to Start.
// refKeys carries whatever sets the test's role apart, such as publish_ring or receive_mode.
std::string WriteConfig(const std::string& refPath, const std::vector<std::pair<std::string, std::string>>& refKeys)
{
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_cpuCore = "-1";
    // The tests match log lines of levels D, I, W and E, so the level set here has to let all four
    // through.
    config.m_logLevel = "15";
    config.m_extraKeys = refKeys;
    return config.Write(refPath);
}

// Every kind of datagram the receive path knows: each type, the empty one,
// cut ones, a full buffer and one past it.
std::vector<CBytes> DatagramCases()
{
    std::vector<CBytes> cases;
    // Eight type pairs at two sizes give the first 16 datagrams. Some get a callback and some are
    // of no known type, which must leave both roles in step as well.
    const uint8_t types[][2] = {{0x00, 0x01}, {0x10, 0x01}, {0x10, 0x02}, {0x00, 0x02}, {0x01, 0x00},
                                {0x00, 0x00}, {0x10, 0x03}, {0xFF, 0xFF}};
    // Each pattern gets a seed of its own, so bytes taken from the wrong datagram, or left from
    // the one before, differ from those expected.
    uint32_t seed = 1;
    for (const auto& refType : types)
    {
        cases.push_back(MakePatternDatagram(refType[0], refType[1], 101, seed++));
        cases.push_back(MakePatternDatagram(refType[0], refType[1], 228, seed++));
    }
    cases.push_back(CBytes());
    // Seventeen lengths, each cut from a freshly made pattern of type 0x00 0x01. The short ones
    // end before, at and just after the type and the header bytes; 1017 to 1024 close in on the
    // full buffer. With the 16 above, the empty one before this loop and the five after it, the
    // list has 39 entries.
    for (std::size_t n : {1, 2, 3, 5, 6, 7, 8, 9, 10, 63, 64, 65, 1000, 1017, 1018, 1023, 1024})
    {
        CBytes full = MakePatternDatagram(0x00, 0x01, 1024, seed++);
        full.resize(n);
        cases.push_back(full);
    }
    // A full one, then a short one: stale bytes would show.
    cases.push_back(MakePatternDatagram(0x10, 0x02, 1024 - 6, seed++));
    cases.push_back(MakePatternDatagram(0x10, 0x02, 20, seed++));
    // 1100 bytes, more than the 1024 of a full buffer. The empty and the ordinary datagram behind
    // it show whether an overlong one upsets what comes next.
    cases.push_back(MakePatternDatagram(0x00, 0x01, 1100 - 6, seed++));
    cases.push_back(CBytes());
    cases.push_back(MakePatternDatagram(0x00, 0x01, 101, seed++));
    return cases;
}

// Owns the receivers a test starts. A test that destroys one itself must take it out of m_apis, or
// TearDown destroys it a second time. TearDown runs before the members are destroyed, so the
// receivers are gone before m_ring is. The Spi objects are locals of the test bodies and have
// already ended by then, so nothing may poll a receiver from TearDown.
class CRingModeTest : public ::testing::Test
{
protected:
    CRingModeTest() : m_ring("mode") {}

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

    // Creates a receiver, starts it and checks the result: 0 for a good start, -2 where a test
    // expects the start to fail. A mismatch is reported but doesn't stop the test, and the pointer
    // comes back either way.
    CKestNetGfexMdApi* Start(CKestNetGfexMdSpi& refSpi, const std::string& refConfig, int32_t nExpected = 0)
    {
        CKestNetGfexMdApi* lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        // Listed before the start, so a receiver whose start fails is destroyed in TearDown too.
        m_apis.push_back(lpApi);
        EXPECT_EQ(lpApi->KestStart(refSpi, refConfig.c_str()), nExpected);
        return lpApi;
    }

    // Sends the datagrams to the group and checks that SendObserved accounts for every one.
    // m_observer must be open already, and the receivers started, since a socket gets nothing sent
    // before it joined. The ASSERT lines end this method alone: the calling test goes on after a
    // failure.
    void Queue(const std::vector<CBytes>& refDatagrams)
    {
        KestTest::CMulticastSender sender(kGroup, kPort);
        ASSERT_TRUE(sender.IsOpen());
        ASSERT_EQ(KestTest::SendObserved(sender, m_observer, refDatagrams), refDatagrams.size());
    }

    // Polls until nTaken polls returned 1, or nMax polls were made; the
    // polls that returned 1.
    static int32_t PollTaken(CKestNetGfexMdApi& refApi, int32_t nTaken, int32_t nMax)
    {
        int32_t taken = 0;
        for (int32_t i = 0; i < nMax && taken < nTaken; ++i)
        {
            // A result of 0 doesn't count towards nTaken, so nMax is what ends the loop when too
            // little arrives. A negative result is reported and polling goes on.
            const int32_t result = refApi.KestRecv();
            EXPECT_GE(result, 0);
            taken += result == 1 ? 1 : 0;
        }
        return taken;
    }

    // Declared first and so destroyed last, after the ring name and the list of receivers.
    KestTest::CWatchdog m_watchdog{60};
    CRingName m_ring;
    // In the order of the starts. The same-bytes test relies on it for the order of the summary
    // lines, and the trap test for finding the publisher at the front.
    std::vector<CKestNetGfexMdApi*> m_apis;
    // -1 while no socket is open. A test opens it before its first Queue, and TearDown closes it.
    int m_observer = -1;
};

// The publisher's side of the comparison: extra config keys, with publish_ring added by the test.
// The name becomes part of the test's name, so it must be unique and made of characters googletest
// allows there.
struct CPublisherCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Googletest finds this by argument-dependent lookup and prints the case's name in failures, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const CPublisherCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

// The first case leaves ring_slots at its default, 65536 as the start that doesn't fit logs it.
// The last takes the smallest ring the key accepts, where a reader has the least room to fall
// behind.
const CPublisherCase kPublisherCases[] = {
    {"SocketPublisher", {}},
    {"BurstPublisher", {{"recv_batch", "8"}}},
    {"TwoSlotRingKeptUp", {{"ring_slots", "2"}}},
};

class CRingSameAsSocketTest : public CRingModeTest, public ::testing::WithParamInterface<CPublisherCase>
{
};

// The reader polls after each datagram the publisher took, so even a ring of
// two slots keeps every one.
TEST_P(CRingSameAsSocketTest, EveryDatagramGivesTheSameCallbacksAndBytes)
{
    // A copy, since the parameter is const and publish_ring still has to be added.
    std::vector<std::pair<std::string, std::string>> keys = GetParam().keys;
    keys.push_back({"publish_ring", m_ring.Name()});
    const std::string publisherConfig = WriteConfig("publisher.ini", keys);
    const std::string socketConfig = WriteConfig("socket.ini", {});
    const std::string readerConfig =
        WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}});
    CRecordingSpi socketSpi;
    CRecordingSpi publisherSpi;
    CRecordingSpi readerSpi;
    // The starts run socket, publisher, reader. The reader must come after the publisher because
    // its start fails when the ring doesn't exist, and the summaries further down are read in this
    // same order.
    CKestNetGfexMdApi* lpSocket = Start(socketSpi, socketConfig);
    CKestNetGfexMdApi* lpPublisher = Start(publisherSpi, publisherConfig);
    CKestNetGfexMdApi* lpReader = Start(readerSpi, readerConfig);
    m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(m_observer, 0);
    const std::vector<CBytes> cases = DatagramCases();
    // All 39 datagrams are sent before the first poll, so they wait in the buffers of the two
    // joined sockets. The reader has nothing to take until the publisher polls.
    Queue(cases);

    // Socket mode: one poll per datagram (an empty one or one without a
    // callback returns 0 or 1 as it does).
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        (void)lpSocket->KestRecv();
    }
    // 39 polls must have emptied the socket. Had one datagram been left over it would be the last
    // of the list, an ordinary 0x00 0x01 one, and this poll would return 1.
    EXPECT_EQ(lpSocket->KestRecv(), 0);
    // The publisher takes each one and the reader follows it poll by poll.
    for (std::size_t i = 0; i < cases.size() * 4 && publisherSpi.m_calls.size() + readerSpi.m_calls.size() < 1000000;
         ++i)
    {
        (void)lpPublisher->KestRecv();
        (void)lpReader->KestRecv();
        (void)lpReader->KestRecv();
    }
    // Three empty records would also compare equal, so the socket-mode receiver must have made
    // callbacks at all. The loop above gave the publisher up to 39 * 4 = 156 polls and the reader
    // twice as many, which leaves room for polls that return 0.
    ASSERT_FALSE(socketSpi.m_calls.empty());
    EXPECT_EQ(publisherSpi.m_calls.size(), socketSpi.m_calls.size());
    EXPECT_TRUE(publisherSpi.m_calls == socketSpi.m_calls);
    // Fatal, unlike the checks on the publisher: the loop below indexes both records with the same
    // i.
    ASSERT_EQ(readerSpi.m_calls.size(), socketSpi.m_calls.size());
    for (std::size_t i = 0; i < socketSpi.m_calls.size(); ++i)
    {
        // Compared call by call, so that a failure names the index and says whether the kind or
        // the bytes differ.
        SCOPED_TRACE(i);
        EXPECT_EQ(readerSpi.m_calls[i].m_kind, socketSpi.m_calls[i].m_kind);
        EXPECT_TRUE(readerSpi.m_calls[i].m_buffer == socketSpi.m_calls[i].m_buffer);
    }
    // Destroyed, each says what it took: the reader the same counts as the
    // socket-mode receiver, and nothing missed.
    for (CKestNetGfexMdApi* lpApi : m_apis)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    }
    // They are destroyed already; left in the list, TearDown would destroy them again.
    m_apis.clear();
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 3u) << KestTest::Dump(summaries);
    // Cuts the summary before its drop counter, which is the part that depends on the role: the
    // two socket receivers end in kernel_drops, the reader in ring_overruns. What is left must be
    // the same text for all three.
    const std::string counts = summaries[0].substr(0, summaries[0].find(" kernel_drops"));
    EXPECT_EQ(summaries[1].substr(0, summaries[1].find(" kernel_drops")), counts);
    EXPECT_EQ(summaries[2], counts + " ring_overruns[0]");
}

// The lambda makes the case's name the suffix, as in
// Publishers/CRingSameAsSocketTest.EveryDatagramGivesTheSameCallbacksAndBytes/SocketPublisher, so
// that one case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Publishers, CRingSameAsSocketTest, ::testing::ValuesIn(kPublisherCases),
                         [](const ::testing::TestParamInfo<CPublisherCase>& info) {
                             return std::string(info.param.name);
                         });

// The ring's header after a publisher took a few datagrams and was
// destroyed: closed, with its counters; the file stays.
TEST_F(CRingModeTest, DestroyedPublisherLeavesAClosedRingWithItsCounters)
{
    // Four slots for four datagrams, and a file small enough to read whole below.
    const std::string config = WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "4"}});
    CNullSpi spi;
    CKestNetGfexMdApi* lpPublisher = Start(spi, config);
    m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(m_observer, 0);
    Queue({MakePatternDatagram(0x00, 0x01, 101), MakePatternDatagram(0x10, 0x01, 228), CBytes(),
           MakePatternDatagram(0x00, 0x03, 50)});
    // Four datagrams are queued, yet three polls return 1 and the next returns 0. One of the four
    // is therefore taken by a poll that returns 0, and it still counts: published and received
    // both read 4 below.
    EXPECT_EQ(PollTaken(*lpPublisher, 3, 100), 3);
    EXPECT_EQ(lpPublisher->KestRecv(), 0);
    struct stat st;
    ASSERT_EQ(stat(m_ring.Path().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits besides the permissions, so none of those
    // may be set either. No ring_mode is given, which makes 0640 the default.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    // The readers folder: sticky, so no reader removes another's entry.
    ASSERT_EQ(stat(m_ring.ReadersPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 01000 is the sticky bit. 0770 lets the owner and the group create entries and shuts others
    // out, in line with the file's own 0640.
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    // The closed state and the final counters are written by the time the receiver is destroyed,
    // so the file is read after this.
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpPublisher);
    m_apis.clear();
    const std::string bytes = KestTest::ReadFile(m_ring.Path());
    // The file is the header and then the slots, with nothing after them. Fatal, because the
    // memcpy below takes a whole header from these bytes.
    ASSERT_EQ(bytes.size(), KEST_GFEX_RING_HEADER_SIZE + 4 * sizeof(KestGfexRingSlot));
    // The bytes of a std::string have no such alignment, and the cast below reads them as a struct
    // with atomic fields, so they are copied into an aligned array first.
    alignas(64) static char header[KEST_GFEX_RING_HEADER_SIZE];
    std::memcpy(header, bytes.data(), sizeof(header));
    const KestGfexRingHeader* lpHeader = reinterpret_cast<const KestGfexRingHeader*>(header);
    KestGfexRingLayout layout{};
    // Gets the size of the whole file, not of the copied header, since the header also describes
    // the slots behind it.
    EXPECT_EQ(KestGfexRingCheckHeader(header, bytes.size(), &layout), KEST_GFEX_RING_OK);
    EXPECT_EQ(lpHeader->state.load(), KEST_GFEX_RING_STATE_CLOSED);
    // Where the datagrams came from, for a reader that rebuilds them.
    EXPECT_EQ(lpHeader->group.load(), inet_addr(kGroup));
    EXPECT_EQ(lpHeader->port.load(), static_cast<uint32_t>(kPort));
    EXPECT_EQ(lpHeader->interface_addr.load(), inet_addr("127.0.0.1"));
    EXPECT_EQ(lpHeader->receive_mode.load(), KEST_GFEX_RING_SOURCE_SOCKET);
    EXPECT_EQ(lpHeader->rx_timestamp.load(), KEST_GFEX_RING_STAMPS_OFF);
    // The counters add up: 1 of l1, 1 of l2 and 2 of other make the 4 received. The two others are
    // the empty datagram and the one of type 0x00 0x03.
    EXPECT_EQ(lpHeader->published.load(), 4u);
    EXPECT_EQ(lpHeader->received.load(), 4u);
    EXPECT_EQ(lpHeader->l1.load(), 1u);
    EXPECT_EQ(lpHeader->l2.load(), 1u);
    EXPECT_EQ(lpHeader->other.load(), 2u);
    EXPECT_EQ(lpHeader->publisher_pid.load(), getpid());
}

// A publisher's second start makes the ring afresh (a new file under the
// same name); the first one's is marked closed and its readers follow the
// new one and go on taking datagrams.
TEST_F(CRingModeTest, RestartedPublisherMakesTheRingAfreshAndReadersFollow)
{
    const std::string publisherConfig =
        WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "64"}});
    const std::string readerConfig = WriteConfig(
        "reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}, {"ring_timeout_ms", "50"}});
    CNullSpi publisherSpi;
    CRecordingSpi readerSpi;
    CKestNetGfexMdApi* lpPublisher = Start(publisherSpi, publisherConfig);
    CKestNetGfexMdApi* lpReader = Start(readerSpi, readerConfig);
    m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(m_observer, 0);
    // Kept for its inode number, which tells a new file from the old one rewritten in place under
    // the same name.
    struct stat first;
    ASSERT_EQ(stat(m_ring.Path().c_str(), &first), 0);
    Queue({MakePatternDatagram(0x00, 0x01, 101, 1), MakePatternDatagram(0x00, 0x01, 101, 2)});
    EXPECT_EQ(PollTaken(*lpPublisher, 2, 1000), 2);
    // The reader is brought up to date before the restart, so the log line can be expected to say
    // it stopped after datagram 2 and the third callback can come from nothing but the new ring.
    EXPECT_EQ(PollTaken(*lpReader, 2, 100000), 2);

    // The same object is started again, not a new one, so m_apis stays as it is.
    EXPECT_EQ(lpPublisher->KestStart(publisherSpi, publisherConfig.c_str()), 0);
    struct stat second;
    ASSERT_EQ(stat(m_ring.Path().c_str(), &second), 0);
    // The reader still holds the first file, so the system can't have given its inode number to
    // the second.
    EXPECT_NE(second.st_ino, first.st_ino);
    EXPECT_TRUE(m_ring.Temporaries().empty());
    Queue({MakePatternDatagram(0x10, 0x01, 228, 3)});
    // Published to the new ring while the reader still follows the old one. The reader must pick
    // it up even though it was there before the reader arrived.
    EXPECT_EQ(PollTaken(*lpPublisher, 1, 1000), 1);
    // The reader finds the old ring closed, then the new one (the clock is
    // read every 1024 empty polls, a new file looked for every 100 ms).
    const double deadline = KestTest::MonotonicSeconds() + 10;
    // Bounded by 10 seconds rather than by a number of polls, because how many polls fit into the
    // reader's waiting time depends on the machine.
    while (readerSpi.m_calls.size() < 3 && KestTest::MonotonicSeconds() < deadline)
    {
        EXPECT_GE(lpReader->KestRecv(), 0);
    }
    ASSERT_EQ(readerSpi.m_calls.size(), 3u);
    EXPECT_EQ(readerSpi.m_calls[2].m_kind, KestTest::CALLBACK_L2);
    const std::vector<std::string> lines = KestTest::LogLines();
    const std::string name = RegexEscape(m_ring.Name());
    // The W line comes when the reader finds the old ring closed, the one from _Follow when it has
    // moved on. Each must appear exactly once, however many polls were made in between.
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('W', "_Idle", "ring " + name +
                                                                           ": its publisher has stopped \\(closed, "
                                                                           ".* after datagram 2; waiting for a new one")),
              1u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('W', "_Follow", "ring " + name +
                                                                             ": following a new publisher .*")),
              1u)
        << KestTest::Dump(lines);
}

// A ring mode start joins no group and opens no socket: the ring, its
// readers folder, its own entry file there and the log; each close-on-exec
// and above 2, and a child inherits none. A publisher's start adds the ring
// to its socket and log.
TEST_F(CRingModeTest, RingStartsOpenOnlyCloseOnExecDescriptorsAboveTwo)
{
    const std::string publisherConfig = WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}});
    const std::string readerConfig =
        WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}});
    CNullSpi spi;
    // m_ring here is the role, "publisher" or "reader", and not the fixture's ring name. The steps
    // run in this order because the reader's start needs the publisher's ring. m_config refers to
    // the strings above, which outlive the steps.
    struct CStep
    {
        const std::string& m_config;
        std::size_t m_opened;
        const char* m_ring;
    } steps[] = {{publisherConfig, 3, "publisher"}, {readerConfig, 3, "reader"}};
    for (const CStep& refStep : steps)
    {
        SCOPED_TRACE(refStep.m_ring);
        // The test process has descriptors of its own, so what a start opened is the difference
        // between the listings before and after it.
        const std::set<int> before = KestTest::OpenFds();
        Start(spi, refStep.m_config);
        std::vector<std::string> targets;
        for (int fd : KestTest::OpenFds())
        {
            if (before.count(fd) != 0)
            {
                continue;
            }
            targets.push_back(KestTest::FdTarget(fd));
            // 0, 1 and 2 are the standard streams. A receiver's file on one of those numbers would
            // get whatever the process prints there.
            EXPECT_GE(fd, 3);
            const long flags = KestTest::FdInfoFlags(fd);
            EXPECT_NE(flags & O_CLOEXEC, 0) << targets.back();
            // Singles out the ring file itself: under /dev/shm/ but not in the readers folder. The
            // publisher needs it writable; the reader must not have it open for writing.
            if (targets.back().compare(0, 9, "/dev/shm/") == 0 && targets.back().find(".readers") == std::string::npos)
            {
                EXPECT_EQ(flags & O_ACCMODE, std::string(refStep.m_ring) == "reader" ? O_RDONLY : O_RDWR);
            }
        }
        // The log file is the first start's.
        std::size_t ring = 0;
        std::size_t sockets = 0;
        for (const std::string& refTarget : targets)
        {
            ring += refTarget.compare(0, 9, "/dev/shm/") == 0 ? 1 : 0;
            sockets += refTarget.compare(0, 7, "socket:") == 0 ? 1 : 0;
        }
        // Three for the reader: the ring, its readers folder and the entry in it. One for the
        // publisher, the ring alone, beside the one socket it joins the group with.
        EXPECT_EQ(ring, std::string(refStep.m_ring) == "reader" ? 3u : 1u) << KestTest::Dump(targets);
        EXPECT_EQ(sockets, std::string(refStep.m_ring) == "reader" ? 0u : 1u) << KestTest::Dump(targets);
    }
    // Both receivers are still running here. std::system starts a shell and ls, so /proc/self/fd/
    // is the list of the child, and a descriptor without close-on-exec would show in it.
    ASSERT_EQ(std::system("ls -l /proc/self/fd/ > child-fds.txt 2>&1"), 0);
    const std::string child = KestTest::ReadFile("child-fds.txt");
    EXPECT_EQ(child.find("/dev/shm/"), std::string::npos) << child;
    EXPECT_EQ(child.find("socket:"), std::string::npos) << child;
}

// Absent: the rings' folder (no ring was published since the machine
// started), or the ring in it; each with its line and what to do.
TEST_F(CRingModeTest, ReaderOfAnAbsentRingFailsTheStartWithTheChain)
{
    const std::string config = WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}});
    // The order of the cases matters: the second publishes another ring, which creates the folder
    // whose absence the first one needs.
    struct CCase
    {
        const char* m_label;
        bool m_folder;
        std::string m_line;
    } cases[] = {
        {"no folder", false,
         "folder: open /dev/shm/kest-gfex/: No such file or directory: no ring has been published since the machine "
         "started \\(start the publisher, e\\.g\\. the feed service\\)"},
        {"no ring", true,
         "open " + RegexEscape(m_ring.Path()) +
             " O_RDONLY\\|O_NOFOLLOW: No such file or directory: no ring of that name \\(start its publisher\\)"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        if (c.m_folder)
        {
            // A ring of another name brings the folder into being while the one the reader asks
            // for stays absent. Its receiver remains in m_apis until TearDown, past the end of
            // this block, and is not polled.
            CRingName other("other");
            CNullSpi publisherSpi;
            Start(publisherSpi, WriteConfig("publisher.ini", {{"publish_ring", other.Name()}, {"ring_slots", "2"}}));
        }
        // The log grows across the cases. Cutting off what is already there keeps the lines of the
        // first case, and of the other publisher's start, from answering for this one.
        const std::size_t before = KestTest::LogLines().size();
        CNullSpi spi;
        Start(spi, config, -2);
        std::vector<std::string> lines = KestTest::LogLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        // The failure is logged from the inside out: first the step with the system's error, then
        // Init, then KestStart, with no line in between.
        EXPECT_TRUE(KestTest::ConsecutiveLines(
            lines, {ServiceLine('E', "_Map", c.m_line), ReceiverLine('E', "Init", "_StartRingReader failed"),
                    ReceiverLine('E', "KestStart", "_Init error")}))
            << KestTest::Dump(lines);
    }
}

// /dev/shm too small for the ring (a tmpfs of 1 MiB over it, in a mount
// namespace of a child's own): the line gives the size and the free space,
// and nothing the start made stays: no temporary file, no readers folder.
TEST_F(CRingModeTest, RingThatDoesNotFitFailsTheStartWithSizeAndFreeSpace)
{
    // Without ring_slots the ring has 65536 slots and the file 71307264 bytes, about 68 MiB,
    // against the 1 MiB of the small tmpfs.
    const std::string config = WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}});
    // The mounts are made in a child, so this process keeps its own /dev/shm. The child reports by
    // its exit status: 77 when it can't set up the mounts, 0 when the start failed as expected and
    // left nothing, 1 otherwise.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The second call makes the mounts private. Where / is a shared mount, as on many systems,
        // the tmpfs would otherwise spread out of the new namespace and cover the machine's
        // /dev/shm. All this needs privileges, hence the skip below.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0)
        {
            // _exit and not exit or return: the child must neither run the remaining tests nor
            // flush output buffers it copied from the parent.
            _exit(77);
        }
        CNullSpi spi;
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        const int32_t result = api.KestStart(spi, config.c_str());
        // Looked at before the receiver is destroyed, so it is the failed start itself that must
        // have cleaned up. The pattern covers plain names as well as hidden ones that start with
        // .kest.
        const bool clean = KestTest::ListDir(KestTest::RingFolder().c_str(), "[^.].*|\\.kest.*").empty();
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        _exit(result == -2 && clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
    {
        GTEST_SKIP() << "no mount namespace to put a small /dev/shm in";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> lines = KestTest::LogLines();
    // posix_fallocate takes the space up front, so a full tmpfs shows as an error at the start.
    // With a file merely extended to its size, the lack of space would come later as a SIGBUS on a
    // write to the mapping.
    EXPECT_TRUE(KestTest::ConsecutiveLines(
        lines, {ServiceLine('E', "Prepare", "posix_fallocate " + RegexEscape(m_ring.Path()) +
                                                " of 71307264 bytes \\(65536 slots\\): No space left on device; "
                                                "/dev/shm/kest-gfex/ has \\d+ bytes free"),
                ReceiverLine('E', "Init", "_PrepareRingPublisher failed"),
                ReceiverLine('E', "KestStart", "_Init error")}))
        << KestTest::Dump(lines);
}

// A second receiver publishing under the same name fails its start while
// the first lives; the first goes on publishing.
TEST_F(CRingModeTest, SecondLivePublisherFailsItsStart)
{
    const std::string config = WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "8"}});
    CNullSpi spi;
    Start(spi, config);
    CNullSpi second;
    Start(second, config, -2);
    const std::vector<std::string> lines = KestTest::LogLines();
    // Both publishers live in this process, so the pid in the message is our own. The chain names
    // _CommitRingPublisher: the second start got past making its ring and failed on the name,
    // which is why temporaries are checked afterwards.
    EXPECT_TRUE(KestTest::ConsecutiveLines(
        lines, {ServiceLine('E', "_NameFree", RegexEscape(m_ring.Path()) +
                                                  " has a live publisher \\(pid " + std::to_string(getpid()) +
                                                  ", as its header says; it holds the ring's lock\\): stop it "
                                                  "first, or publish under another name"),
                ReceiverLine('E', "Init", "_CommitRingPublisher failed"),
                ReceiverLine('E', "KestStart", "_Init error")}))
        << KestTest::Dump(lines);
    EXPECT_TRUE(m_ring.Temporaries().empty());
}

// ---------------------------------------------------------------------------
// No system call on the poll path: on the polling thread the calls a poll
// could make trap (SIGSYS) instead of running. Once the publisher is gone
// the reader may look for a new one, and the trap shows it works.

// For the calling thread only, and for the rest of its life. Memory calls
// stay allowed: a sanitizer's allocator makes them on any thread.
bool TrapPollCalls()
{
    // Receiving, waiting, socket options, opening and checking files, and the clock. Where the C
    // library reads the clock through the vDSO no system call is made, so such a read isn't
    // trapped. Several of these numbers, such as __NR_open and __NR_stat, exist on x86-64 but not
    // on arm64.
    static const uint32_t kCalls[] = {
        __NR_read,      __NR_readv,      __NR_pread64,    __NR_recvfrom,   __NR_recvmsg,    __NR_recvmmsg,
        __NR_poll,      __NR_ppoll,      __NR_select,     __NR_epoll_wait, __NR_getsockopt, __NR_ioctl,
        __NR_open,      __NR_openat,     __NR_stat,       __NR_lstat,      __NR_fstat,      __NR_newfstatat,
        __NR_statx,     __NR_fcntl,      __NR_clock_gettime, __NR_gettimeofday,
    };
    return KestTest::TrapSystemCalls(kCalls, sizeof(kCalls) / sizeof(kCalls[0]));
}

// The second case is the control: no trapped call in the first proves something only if the same
// trap does catch one when the reader has a reason to make it.
struct CTrapCase
{
    const char* name;
    bool publisherGone;
};

void PrintTo(const CTrapCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CTrapCase kTrapCases[] = {
    {"LivePublisherPollsMakeNoCall", false},
    {"GonePublisherIsLookedFor", true},
};

// Adds the case to the fixture, so both cases start and destroy their receivers as the other tests
// do.
class CRingTrapTest : public CRingModeTest, public ::testing::WithParamInterface<CTrapCase>
{
};

TEST_P(CRingTrapTest, RingPollMakesNoSystemCall)
{
    const CTrapCase& c = GetParam();
    CRecordingSpi publisherSpi;
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpPublisher = Start(publisherSpi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}}));
    // The publisher isn't polled while the reader runs. An hour, the largest value the key takes,
    // keeps the live one from being taken for stopped; 50 ms makes the reader notice a gone one
    // well within the deadline.
    CKestNetGfexMdApi* lpReader =
        Start(spi, WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()},
                                              {"ring_timeout_ms", c.publisherGone ? "50" : "3600000"}}));
    m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(m_observer, 0);
    // Far fewer than the 65536 slots of a default ring, so all of them are still there when the
    // reader starts polling.
    const std::size_t count = 64;
    std::vector<CBytes> stream;
    for (std::size_t i = 0; i < count; ++i)
    {
        stream.push_back(MakePatternDatagram(0x10, 0x01, 228, static_cast<uint32_t>(i)));
    }
    Queue(stream);
    // The whole stream is in the ring before the trap is set, so the publisher makes its system
    // calls outside the measured part.
    ASSERT_EQ(PollTaken(*lpPublisher, static_cast<int32_t>(count), 100000), static_cast<int32_t>(count));
    if (c.publisherGone)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpPublisher);
        // The publisher was started first and so is at the front. It has to leave the list, having
        // just been destroyed.
        m_apis.erase(m_apis.begin());
    }
    // Room for all the calls in advance, so the record doesn't have to grow while the polls are
    // being watched.
    spi.m_calls.reserve(count);
    KestTest::ResetTrappedCalls();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &KestTest::OnTrappedCall;
    action.sa_flags = SA_SIGINFO;
    struct sigaction previous;
    // The handler belongs to the whole process, while the filter belongs to the polling thread.
    // The handler must be in place before that thread installs the filter, because SIGSYS without
    // one ends the process.
    ASSERT_EQ(sigaction(SIGSYS, &action, &previous), 0);
    bool installed = false;
    const double deadline = KestTest::MonotonicSeconds() + 5.0;
    // A thread of its own, since the filter can't be taken off again and this one still has files
    // to read and receivers to destroy.
    std::thread poller([&] {
        installed = TrapPollCalls();
        // Past the datagrams, for many empty polls: the liveness checks
        // read the clock too.
        for (long i = 0; installed && i < 5000000 && KestTest::TrappedCalls() == 0; ++i)
        {
            (void)lpReader->KestRecv();
            // The order of the conditions keeps the live case from reading the clock here, on the
            // thread whose calls are counted. The other case reads it once in 65536 polls.
            if (c.publisherGone && (i & 0xFFFF) == 0 && KestTest::MonotonicSeconds() > deadline)
            {
                break;
            }
        }
    });
    // After the join, installed can be read without an atomic, and the handler can be put back
    // because no trapped thread is left.
    poller.join();
    ASSERT_EQ(sigaction(SIGSYS, &previous, nullptr), 0);
    ASSERT_TRUE(installed) << strerror(errno);
    if (c.publisherGone)
    {
        EXPECT_GT(KestTest::TrappedCalls(), 0) << "the trap caught nothing";
    }
    else
    {
        EXPECT_EQ(KestTest::TrappedCalls(), 0) << "system call " << KestTest::LastTrappedCall() << " on the poll path";
        // All 64 datagrams must have reached a callback, so the polls without a system call
        // include ones that took data and not just empty ones.
        EXPECT_EQ(spi.m_calls.size(), count);
    }
}

INSTANTIATE_TEST_SUITE_P(Trap, CRingTrapTest, ::testing::ValuesIn(kTrapCases),
                         [](const ::testing::TestParamInfo<CTrapCase>& info) { return std::string(info.param.name); });

// A reader restarted from inside its callback (KestStart again, as a host
// that reloads its configuration may) goes on from where it stood: every
// datagram of the backlog reaches a callback, none is skipped uncounted.
TEST_F(CRingModeTest, ReaderRestartedFromItsCallbackSkipsNothing)
{
    CNullSpi publisherSpi;
    // 4096 slots hold the whole backlog of 2000, so none can be overwritten before it is read. A
    // datagram that goes missing is then the restart's doing.
    CKestNetGfexMdApi* lpPublisher =
        Start(publisherSpi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "4096"}}));
    const std::string readerConfig = WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", m_ring.Name()}});
    // Counts L1 and L2 callbacks together and restarts the reader at every 25th, while KestRecv of
    // that same reader is still on the stack.
    struct CRestartingSpi : CKestNetGfexMdSpi
    {
        // Borrowed, like m_config. Both must be set before the first poll, because the 25th
        // callback uses them.
        CKestNetGfexMdApi* m_api = nullptr;
        const char* m_config = nullptr;
        uint32_t m_calls = 0;
        uint32_t m_restarts = 0;
        bool m_failed = false;
        void OnGfexL1Md(KestGfexL1MdType*) override { _Count(); }
        void OnGfexL2Md(KestGfexL2MdType*) override { _Count(); }
        void _Count()
        {
            if (++m_calls % 25 == 0)
            {
                ++m_restarts;
                // Once a restart has failed the || skips any further KestStart, so the first
                // failure isn't covered by a later success. m_restarts goes on counting
                // regardless.
                m_failed = m_failed || m_api->KestStart(*this, m_config) != 0;
            }
        }
    } readerSpi;
    // Points into readerConfig, which isn't changed or destroyed while the reader is polled.
    readerSpi.m_config = readerConfig.c_str();
    CKestNetGfexMdApi* lpReader = Start(readerSpi, readerConfig);
    readerSpi.m_api = lpReader;
    m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(m_observer, 0);
    const int32_t count = 2000;
    std::vector<CBytes> stream;
    for (int32_t i = 0; i < count; ++i)
    {
        stream.push_back(MakePatternDatagram(i % 2 == 0 ? 0x00 : 0x10, 0x01, 101, static_cast<uint32_t>(i + 1)));
    }
    // Ten rounds of 200, each taken by the publisher before the next is sent, so its socket never
    // has to hold more than 200. The count must stay a multiple of 200, or the last slice would
    // run past the end of the stream.
    for (std::size_t at = 0; at < stream.size(); at += 200)
    {
        Queue(std::vector<CBytes>(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + 200)));
        EXPECT_EQ(PollTaken(*lpPublisher, 200, 100000), 200);
    }
    // The reader is first polled once the whole stream is published, so every restart happens with
    // a backlog still ahead of it. The limit ends the loop if something was skipped.
    for (int i = 0; i < 1000000 && readerSpi.m_calls < static_cast<uint32_t>(count); ++i)
    {
        (void)lpReader->KestRecv();
    }
    EXPECT_FALSE(readerSpi.m_failed);
    // 2000 callbacks with a restart at every 25th make 80.
    EXPECT_EQ(readerSpi.m_restarts, 80u);
    EXPECT_EQ(readerSpi.m_calls, static_cast<uint32_t>(count));
    for (const std::string& refLine : KestTest::SummaryLines())
    {
        // Tells the summaries apart by their last counter: the publisher's has kernel_drops, and a
        // reader's passes only with ring_overruns at exactly 0.
        EXPECT_EQ(refLine.find("ring_overruns[0]") != std::string::npos || refLine.find("kernel_drops") != std::string::npos,
                  true)
            << refLine;
    }
}

// The ring is made before the group is joined (a large one takes a while,
// and a flowing feed would fill the socket meanwhile) and named only by the
// start's last step; a start that fails after making it leaves nothing a
// reader could follow.
TEST_F(CRingModeTest, RingIsMadeBeforeTheJoinAndNamedLast)
{
    CNullSpi spi;
    Start(spi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "8"}}));
    const std::vector<std::string> lines = KestTest::LogLines();
    // The three lines are compared by their place in the log. Checking made against 0 covers the
    // others too: a line not found has a negative place, which breaks one of the two comparisons
    // that follow.
    const long made = KestTest::FindLine(lines, ServiceLine('D', "Prepare", "ring " + RegexEscape(m_ring.Path()) + " made: .*"));
    const long joined = KestTest::FindLine(lines, ServiceLine('I', "InitUDP", "successful"));
    const long named = KestTest::FindLine(lines, ServiceLine('I', "Commit", "publishing ring " + RegexEscape(m_ring.Path()) + ": .*"));
    ASSERT_GE(made, 0) << KestTest::Dump(lines);
    EXPECT_LT(made, joined) << KestTest::Dump(lines);
    EXPECT_LT(joined, named) << KestTest::Dump(lines);
}

TEST_F(CRingModeTest, StartThatFailsAfterMakingTheRingLeavesNothing)
{
    // Two steps that come after the ring is made: joining the group from a local address the start
    // can't use, and turning on hardware stamps. m_step is the line by which the test knows that
    // the start failed there and not earlier.
    struct CCase
    {
        const char* m_label;
        std::vector<std::pair<std::string, std::string>> m_keys;
        const char* m_step;
    };
    const CCase cases[] = {
        {"the join", {{"publish_ring", m_ring.Name()}, {"local_addr", "10.255.255.254"}}, "InitUDP failed"},
        {"the stamps", {{"publish_ring", m_ring.Name()}, {"rx_timestamp", "hw"}}, "EnableSocketStamps failed"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        config.m_extraKeys = c.m_keys;
        // The local address is a field of the config and not an extra key. It is moved to
        // m_localAddr and then taken out of m_extraKeys, so the file doesn't have the key twice.
        for (const auto& refKey : c.m_keys)
        {
            if (refKey.first == "local_addr")
            {
                config.m_localAddr = refKey.second;
            }
        }
        config.m_extraKeys.erase(std::remove_if(config.m_extraKeys.begin(), config.m_extraKeys.end(),
                                                [](const std::pair<std::string, std::string>& refKey) {
                                                    return refKey.first == "local_addr";
                                                }),
                                 config.m_extraKeys.end());
        CNullSpi spi;
        Start(spi, config.Write("failing.ini"), -2);
        EXPECT_EQ(KestTest::CountMatching(KestTest::LogLines(), ReceiverLine('E', "Init", c.m_step)), 1u)
            << KestTest::Dump(KestTest::LogLines());
        // Checked while the failed receiver still exists, so the removal is the failed start's own
        // work and not that of destroying it.
        EXPECT_NE(access(m_ring.Path().c_str(), F_OK), 0) << "a reader could follow the ring of a failed start";
        EXPECT_NE(access(m_ring.ReadersPath().c_str(), F_OK), 0);
        EXPECT_TRUE(m_ring.Temporaries().empty());
    }
}

// The longest name the key takes is the ring's file name, whole.
TEST_F(CRingModeTest, LongestNameIsTheFilesName)
{
    // 200 characters is the most the key takes. With .readers added for the folder it makes 208,
    // still within the 255 bytes Linux allows for a file name.
    const std::string name(200, 'n');
    CNullSpi spi;
    Start(spi, WriteConfig("publisher.ini", {{"publish_ring", name}, {"ring_slots", "2"}}));
    EXPECT_EQ(access(KestTest::RingFilePath(name).c_str(), F_OK), 0);
    CNullSpi readerSpi;
    // Start expects 0 here, so the reader must have found the ring under the whole name, with
    // nothing cut off.
    Start(readerSpi, WriteConfig("reader.ini", {{"receive_mode", "ring"}, {"ring_name", name}}));
    // This name isn't m_ring's, so its files are removed by hand.
    KestTest::RemoveRingFiles(KestTest::RingFilePath(name));
}

// ---------------------------------------------------------------------------
// The ring's keys.

struct CKeyCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    int32_t result;
    // A line the start writes (with the receiver's tag), or null.
    const char* function;
    char level;
    // A regular expression, hence the escaped brackets. Two long endings are left out of the table
    // and added by the test: MODE becomes kNotAMode, and a line of level E that ends in a bracket
    // gets kNotAName.
    const char* line;
};

void PrintTo(const CKeyCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

// A pattern like the table's lines, so the dots in it are escaped.
const char kNotAName[] = " is not accepted: a ring name: 1 to 200 letters, digits, _, - and \\., starting with neither "
                         "\\. nor -, not ending in \\.readers";
const char kNotAMode[] = " is not accepted: 0600, 0640, 0604 or 0644: the owner reads and writes, its group and others "
                         "may read";

// The cases for slots, mode, owner and timeout set no publish_ring, so those keys are read and
// checked even when no ring is to be made; 1048576 slots are accepted here without such a ring
// being built. Numbers are tried on both sides of a limit, as with the names of 200 and 201
// letters or the uids 4294967294 and 4294967295.
const CKeyCase kKeyCases[] = {
    {"EmptyPublishRingIsNone", {{"publish_ring", ""}}, 0, "_ReadRingKeys", 'D', "publish_ring\\[\\]"},
    {"PublishRingBadCharacter", {{"publish_ring", "a/b"}}, -2, "_ReadRingKeys", 'E', "publish_ring\\[a/b\\]"},
    {"PublishRingLeadingDot", {{"publish_ring", ".hidden"}}, -2, "_ReadRingKeys", 'E', "publish_ring\\[\\.hidden\\]"},
    {"PublishRingSpace", {{"publish_ring", "a b"}}, -2, "_ReadRingKeys", 'E', "publish_ring\\[a b\\]"},
    {"SlotsNotAPowerOfTwo", {{"ring_slots", "1000"}}, -2, "_ReadRingKeys", 'E',
     "ring_slots\\[1000\\] is not accepted: a power of two from 2 to 1048576"},
    {"SlotsOne", {{"ring_slots", "1"}}, -2, "_ReadRingKeys", 'E', "ring_slots\\[1\\] is not accepted: .*"},
    {"SlotsTooMany", {{"ring_slots", "2097152"}}, -2, "_ReadRingKeys", 'E', "ring_slots\\[2097152\\] is not .*"},
    {"SlotsNotANumber", {{"ring_slots", "64k"}}, -2, "_ReadRingKeys", 'E', "ring_slots\\[64k\\] is not .*"},
    {"SlotsLogged", {{"ring_slots", "1048576"}}, 0, "_ReadRingKeys", 'D', "ring_slots\\[1048576\\]"},
    {"PublishRingLeadingDash", {{"publish_ring", "-adv"}}, -2, "_ReadRingKeys", 'E', "publish_ring\\[-adv\\]"},
    // NAME.readers is the readers folder of the ring NAME.
    {"PublishRingReadersSuffix", {{"publish_ring", "md.readers"}}, -2, "_ReadRingKeys", 'E',
     "publish_ring\\[md\\.readers\\]"},
    {"RingNameReadersSuffix", {{"receive_mode", "ring"}, {"ring_name", "md.readers"}}, -2, "_ReadRingKeys", 'E',
     "ring_name\\[md\\.readers\\]"},
    {"PublishRingTooLong", {{"publish_ring", std::string(201, 'n')}}, -2, "_ReadRingKeys", 'E',
     "publish_ring\\[n{201}\\]"},
    {"PublishRingLongest", {{"publish_ring", std::string(200, 'n')}}, 0, "_ReadRingKeys", 'D',
     "publish_ring\\[n{200}\\]"},
    // The owner reads and writes; its group and others may read; nothing else.
    {"Mode0640", {{"ring_mode", "0640"}}, 0, "_ReadRingKeys", 'D', "ring_mode\\[0640\\]"},
    {"Mode0644", {{"ring_mode", "0644"}}, 0, "_ReadRingKeys", 'D', "ring_mode\\[0644\\]"},
    {"Mode0600", {{"ring_mode", "0600"}}, 0, "_ReadRingKeys", 'D', "ring_mode\\[0600\\]"},
    {"Mode0604", {{"ring_mode", "0604"}}, 0, "_ReadRingKeys", 'D', "ring_mode\\[0604\\]"},
    {"ModeThreeDigits", {{"ring_mode", "644"}}, 0, "_ReadRingKeys", 'D', "ring_mode\\[644\\]"},
    {"Mode0660GroupWrites", {{"ring_mode", "0660"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0660\\]MODE"},
    {"Mode0620", {{"ring_mode", "0620"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0620\\]MODE"},
    {"Mode0400OwnerCannotWrite", {{"ring_mode", "0400"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0400\\]MODE"},
    {"Mode0200OwnerCannotRead", {{"ring_mode", "0200"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0200\\]MODE"},
    {"Mode0000", {{"ring_mode", "0000"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0000\\]MODE"},
    {"Mode0750Execute", {{"ring_mode", "0750"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0750\\]MODE"},
    {"Mode1640Sticky", {{"ring_mode", "1640"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[1640\\]MODE"},
    {"Mode2750SetGid", {{"ring_mode", "2750"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[2750\\]MODE"},
    {"Mode4770SetUid", {{"ring_mode", "4770"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[4770\\]MODE"},
    {"ModeWorldWritable", {{"ring_mode", "0666"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0666\\]MODE"},
    {"ModeNotOctal", {{"ring_mode", "0680"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[0680\\]MODE"},
    {"ModeTwoDigits", {{"ring_mode", "64"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[64\\]MODE"},
    {"ModeFiveDigits", {{"ring_mode", "00640"}}, -2, "_ReadRingKeys", 'E', "ring_mode\\[00640\\]MODE"},
    {"RingModeNeedsName", {{"receive_mode", "ring"}}, -2, "_ReadRingKeys", 'E', "receive_mode ring needs ring_name"},
    {"RingModeAndPublish", {{"receive_mode", "ring"}, {"ring_name", "x"}, {"publish_ring", "y"}}, -2,
     "_ReadRingKeys", 'E', "publish_ring is not accepted in receive_mode ring: .*"},
    {"OwnerUnknown", {{"ring_owner", "no-such-user-here"}}, -2, "_ReadRingKeys", 'E',
     "ring_owner\\[no-such-user-here\\] is not accepted: no user of that name on this machine \\(a user name or "
     "uid\\)"},
    // (uid_t)-1 is chown's "leave the owner", no uid.
    {"OwnerMinusOne", {{"ring_owner", "4294967295"}}, -2, "_ReadRingKeys", 'E',
     "ring_owner\\[4294967295\\] is not accepted: a user name or uid"},
    {"OwnerLargestUid", {{"ring_owner", "4294967294"}}, 0, "_ReadRingKeys", 'D', "ring_owner\\[4294967294\\]"},
    {"OwnerRootByName", {{"ring_owner", "root"}}, 0, "_ReadRingKeys", 'D', "ring_owner\\[root\\]"},
    {"OwnerByUid", {{"ring_owner", "4242"}}, 0, "_ReadRingKeys", 'D', "ring_owner\\[4242\\]"},
    {"TimeoutZero", {{"ring_timeout_ms", "0"}}, -2, "_ReadRingKeys", 'E',
     "ring_timeout_ms\\[0\\] is not accepted: a number of milliseconds from 1 to 3600000"},
    {"TimeoutNegative", {{"ring_timeout_ms", "-5"}}, -2, "_ReadRingKeys", 'E', "ring_timeout_ms\\[-5\\] is not .*"},
    {"TimeoutLogged", {{"ring_timeout_ms", "250"}}, 0, "_ReadRingKeys", 'D', "ring_timeout_ms\\[250\\]"},
    {"RingModeIgnoresBatch", {{"recv_batch", "16"}, {"receive_mode", "ring"}, {"ring_name", "NAME"}}, 0,
     "_ReadRingKeys", 'W',
     "recv_batch\\[16\\] is ignored in receive_mode ring: the ring is read without a system call"},
};

class CRingKeyTest : public CRingModeTest, public ::testing::WithParamInterface<CKeyCase>
{
};

TEST_P(CRingKeyTest, KeyIsReadAsStated)
{
    const CKeyCase& c = GetParam();
    // A copy, since the table is const and the value NAME is replaced with the fixture's ring
    // name, which isn't known when the table is built.
    std::vector<std::pair<std::string, std::string>> keys = c.keys;
    for (auto& refKey : keys)
    {
        if (refKey.second == "NAME")
        {
            refKey.second = m_ring.Name();
        }
    }
    // True just when the case reads the fixture's ring, as RingModeIgnoresBatch does. The other
    // cases with a ring_name are refused while the keys are read, before a ring is looked for, and
    // need no publisher.
    bool bNeedsRing = false;
    for (const auto& refKey : keys)
    {
        bNeedsRing = bNeedsRing || (refKey.first == "ring_name" && refKey.second == m_ring.Name());
    }
    CNullSpi publisherSpi;
    if (bNeedsRing)
    {
        Start(publisherSpi, WriteConfig("publisher.ini", {{"publish_ring", m_ring.Name()}, {"ring_slots", "2"}}));
    }
    CNullSpi spi;
    Start(spi, WriteConfig("md.ini", keys), c.result);
    const std::vector<std::string> lines = KestTest::LogLines();
    std::string text = c.line;
    // For example ring_mode\[0660\]MODE turns into ring_mode\[0660\] followed by the text of
    // kNotAMode, which begins with " is not accepted".
    const std::size_t mode = text.find("MODE");
    if (mode != std::string::npos)
    {
        text.replace(mode, 4, kNotAMode);
    }
    else if (text.find("is not") == std::string::npos && c.level == 'E' && text.back() == ']')
    {
        // Reached by refused names such as publish_ring\[a/b\]. The level keeps accepted values
        // out, whose D lines end in a bracket too, and the search for "is not" leaves lines alone
        // that already give their reason.
        text += kNotAName;
    }
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine(c.level, c.function, text)), 1u) << KestTest::Dump(lines);
    if (c.result != 0)
    {
        // A refused key must stop the start in _ReadConfig, the step that reads the keys, and not
        // in a later one that stumbles over the value.
        EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('E', "Init", "_ReadConfig failed")), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, CRingKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<CKeyCase>& info) { return std::string(info.param.name); });

} // namespace
