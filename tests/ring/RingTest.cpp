// The ring itself (public/ring): a publisher and readers in this process and
// in children, with no network. Torn copies, the count of what a reader
// missed, liveness between publishers, and the reader's read-only mapping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RingFiles.h"
#include "TestSupport.h"
#include "public/ring/RingPublisher.h"
#include "public/ring/RingReader.h"
#include "exchange/gfex/network/interface/KestGfexRingReaders.h"

using Kest_J62::CRingCounters;
using Kest_J62::CRingPublisher;
using Kest_J62::CRingReader;
using Kest_J62::CRingStamps;
using KestTest::CRingName;
using KestTest::ServiceLine;

namespace
{

constexpr uint32_t kNoTimeout = 3600 * 1000;

uint32_t Fnv(const uint8_t* lpBytes, std::size_t nLength)
{
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < nLength; ++i)
    {
        hash = (hash ^ lpBytes[i]) * 16777619u;
    }
    return hash;
}

// Datagram n of the hammering writer: every length from 0 to 1024 in turn;
// from 16 bytes on, n itself, a pattern of n and a checksum of the rest at
// the end; below 16, one byte repeated that depends on the length.
uint32_t LengthOf(uint64_t n)
{
    return static_cast<uint32_t>((n * 7919) % 1025);
}

void MakePayload(uint64_t n, uint8_t* lpOut, uint32_t& refLength)
{
    const uint32_t nLength = LengthOf(n);
    refLength = nLength;
    if (nLength < 16)
    {
        std::memset(lpOut, static_cast<int>(0xA0 ^ nLength), nLength);
        return;
    }
    std::memcpy(lpOut, &n, 8);
    for (uint32_t i = 8; i < nLength - 4; ++i)
    {
        lpOut[i] = static_cast<uint8_t>(n * 131 + i * 7);
    }
    const uint32_t sum = Fnv(lpOut, nLength - 4);
    std::memcpy(lpOut + nLength - 4, &sum, 4);
}

// Whether a copy is one whole datagram of the writer; its number when it
// says one.
bool CheckPayload(const char* lpData, int32_t nLength, uint64_t& refNumber)
{
    const uint8_t* lpBytes = reinterpret_cast<const uint8_t*>(lpData);
    refNumber = 0;
    if (nLength < 16)
    {
        for (int32_t i = 0; i < nLength; ++i)
        {
            if (lpBytes[i] != (0xA0 ^ nLength))
            {
                return false;
            }
        }
        return true;
    }
    uint32_t sum = 0;
    std::memcpy(&sum, lpBytes + nLength - 4, 4);
    std::memcpy(&refNumber, lpBytes, 8);
    return sum == Fnv(lpBytes, static_cast<std::size_t>(nLength) - 4) &&
           LengthOf(refNumber) == static_cast<uint32_t>(nLength);
}

const CRingStamps kNoStamps = {};

void Publish(CRingPublisher& refPublisher, uint64_t n)
{
    alignas(8) uint8_t payload[1024 + 8];
    uint32_t nLength = 0;
    MakePayload(n, payload, nLength);
    refPublisher.Publish(reinterpret_cast<const char*>(payload), nLength, kNoStamps);
}

// Polls until the reader has taken or counted everything published, at
// most nPolls times; the polls that took a datagram.
uint64_t Drain(CRingReader& refReader, uint64_t nPublished, uint64_t nPolls = 10000000)
{
    uint64_t taken = 0;
    for (uint64_t i = 0; i < nPolls && refReader.NextSequence() <= nPublished; ++i)
    {
        if (refReader.Poll() >= 0)
        {
            ++taken;
        }
    }
    return taken;
}

class CRingTest : public ::testing::Test
{
protected:
    CRingTest() : m_ring("unit") {}
    CRingName m_ring;
};

// Readers copy while the writer rewrites the same few slots with every
// length: a copy that mixed two datagrams would fail its checksum or its
// length. ThreadSanitizer shows races, not torn copies; this shows those.
TEST_F(CRingTest, HammeredSlotsAreNeverDeliveredTorn)
{
    KestTest::CWatchdog watchdog(240);
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    constexpr int kReaders = 3;
    constexpr uint64_t kCount = 300000;
    CRingReader readers[kReaders];
    for (CRingReader& refReader : readers)
    {
        ASSERT_EQ(refReader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    }
    std::atomic<bool> done(false);
    struct CResult
    {
        uint64_t m_delivered = 0;
        uint64_t m_torn = 0;
        uint64_t m_backwards = 0;
    } results[kReaders];
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r)
    {
        threads.emplace_back([&, r] {
            CRingReader& refReader = readers[r];
            uint64_t last = 0;
            while (!done.load(std::memory_order_acquire) || refReader.NextSequence() <= kCount)
            {
                const int32_t nLength = refReader.Poll();
                if (nLength < 0)
                {
                    continue;
                }
                uint64_t n = 0;
                if (!CheckPayload(refReader.Buffer(), nLength, n))
                {
                    ++results[r].m_torn;
                }
                if (n != 0)
                {
                    results[r].m_backwards += n <= last ? 1 : 0;
                    last = n;
                }
                ++results[r].m_delivered;
                // Readers 1 and 2 dawdle, so that they keep falling a ring
                // behind, where the writer overwrites the slot they copy.
                for (int spin = 0; spin < r * 40; ++spin)
                {
                    __asm__ volatile("pause");
                }
            }
        });
    }
    for (uint64_t n = 1; n <= kCount; ++n)
    {
        Publish(publisher, n);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& refThread : threads)
    {
        refThread.join();
    }
    for (int r = 0; r < kReaders; ++r)
    {
        SCOPED_TRACE(r);
        EXPECT_EQ(results[r].m_torn, 0u);
        EXPECT_EQ(results[r].m_backwards, 0u);
        EXPECT_EQ(results[r].m_delivered, readers[r].Delivered());
        EXPECT_EQ(readers[r].Delivered() + readers[r].Overruns(), kCount);
        KestTest::RecordFigure("ring hammer reader " + std::to_string(r) + ": delivered " +
                               std::to_string(readers[r].Delivered()) + " overruns " +
                               std::to_string(readers[r].Overruns()) + " of " + std::to_string(kCount));
    }
}

// How a reader keeps up, in one thread so the counts are known exactly.
struct CPaceCase
{
    const char* name;
    uint32_t slots;
    uint64_t before;     // published before the reader joins
    uint64_t count;      // published after it joined
    uint64_t perPoll;    // published between two polls; 0: no poll until the end
    uint64_t delivered;  // then, once drained
    uint64_t overruns;
};

void PrintTo(const CPaceCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CPaceCase kPaceCases[] = {
    // Stalled while a hundred rings go by: the newest one, the rest missed.
    {"StalledReader", 16, 0, 1600, 0, 1, 1599},
    {"StalledReaderTwoSlots", 2, 0, 1000, 0, 1, 999},
    // One poll per datagram keeps up, even on two slots.
    {"KeepingUp", 16, 0, 1000, 1, 1000, 0},
    {"KeepingUpTwoSlots", 2, 0, 1000, 1, 1000, 0},
    // Three published per poll on two slots: each poll finds itself a ring
    // behind, jumps to the newest and takes it on the next poll.
    {"SlowReaderTwoSlots", 2, 0, 999, 3, 0, 0},
    {"SlowReader", 8, 0, 1000, 9, 0, 0},
    // What was published before it joined is not its own.
    {"JoinsMidStream", 16, 500, 100, 1, 100, 0},
    {"JoinsMidStreamStalled", 16, 500, 100, 0, 1, 99},
    {"NothingPublished", 4, 7, 0, 1, 0, 0},
};

class CRingPaceTest : public CRingTest, public ::testing::WithParamInterface<CPaceCase>
{
};

TEST_P(CRingPaceTest, DeliveredAndMissedAddUpToPublished)
{
    const CPaceCase& c = GetParam();
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), c.slots, 0640), 0);
    for (uint64_t n = 1; n <= c.before; ++n)
    {
        Publish(publisher, n);
    }
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    for (uint64_t i = 1; i <= c.count; ++i)
    {
        Publish(publisher, c.before + i);
        if (c.perPoll != 0 && i % c.perPoll == 0)
        {
            uint64_t n = 0;
            const int32_t nLength = reader.Poll();
            if (nLength >= 0)
            {
                EXPECT_TRUE(CheckPayload(reader.Buffer(), nLength, n));
            }
        }
    }
    Drain(reader, c.before + c.count);
    EXPECT_EQ(reader.NextSequence(), c.before + c.count + 1);
    EXPECT_EQ(reader.Delivered() + reader.Overruns(), c.count);
    if (c.delivered != 0 || c.overruns != 0)
    {
        EXPECT_EQ(reader.Delivered(), c.delivered);
        EXPECT_EQ(reader.Overruns(), c.overruns);
    }
    // The publisher never waited on the reader: it wrote them all.
    EXPECT_EQ(publisher.Published(), c.before + c.count);
}

INSTANTIATE_TEST_SUITE_P(Paces, CRingPaceTest, ::testing::ValuesIn(kPaceCases),
                         [](const ::testing::TestParamInfo<CPaceCase>& info) { return std::string(info.param.name); });

// A reader in another process, stopped with SIGSTOP, holds its readers
// entry and its mapping; the publisher writes a thousand rings past it all
// the same, and once the reader goes on it counts exactly what it missed.
TEST_F(CRingTest, StoppedReaderProcessNeverHoldsThePublisherBack)
{
    KestTest::CWatchdog watchdog(120);
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CRingReader reader;
        char go = 0;
        const bool ok = reader.Open(m_ring.c_str(), getuid(), kNoTimeout) == 0;
        (void)!write(fromChild[1], ok ? "r" : "f", 1);
        (void)!read(toChild[0], &go, 1);
        Drain(reader, 4000);
        const uint64_t sums[2] = {reader.Delivered(), reader.Overruns()};
        (void)!write(fromChild[1], sums, sizeof(sums));
        _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(read(fromChild[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    for (uint64_t n = 1; n <= 4000; ++n)
    {
        Publish(publisher, n);
    }
    EXPECT_EQ(publisher.Published(), 4000u);
    ASSERT_EQ(kill(child, SIGCONT), 0);
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    uint64_t sums[2] = {0, 0};
    ASSERT_EQ(read(fromChild[0], sums, sizeof(sums)), static_cast<ssize_t>(sizeof(sums)));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sums[0], 1u);
    EXPECT_EQ(sums[0] + sums[1], 4000u);
}

// The reader's mapping is read-only: a write through it faults, in a child
// (the parent's mapping stays as it was), and the mapping says so.
TEST_F(CRingTest, WriteThroughReaderMappingFaults)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    const uintptr_t address = reinterpret_cast<uintptr_t>(reader.Mapping());
    bool sawReadOnly = false;
    for (const std::string& refLine : KestTest::SplitLines(KestTest::ReadFile("/proc/self/maps")))
    {
        if (refLine.find(m_ring.Path()) != std::string::npos &&
            std::stoull(refLine.substr(0, refLine.find('-')), nullptr, 16) == address)
        {
            sawReadOnly = refLine.find(" r--s ") != std::string::npos;
        }
    }
    EXPECT_TRUE(sawReadOnly);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The default action, whatever a sanitizer installed.
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        *reinterpret_cast<volatile uint64_t*>(address) = 0;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(static_cast<const KestGfexRingHeader*>(reader.Mapping())->magic.load(), KEST_GFEX_RING_MAGIC);
}

TEST_F(CRingTest, SecondLivePublisherFailsAndTheFirstGoesOn)
{
    CRingPublisher first;
    ASSERT_EQ(first.Open(m_ring.c_str(), 4, 0640), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    CRingPublisher second;
    EXPECT_EQ(second.Open(m_ring.c_str(), 4, 0640), -1);
    EXPECT_TRUE(m_ring.Temporaries().empty());
    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('E', "_NameFree", KestTest::RegexEscape(m_ring.Path()) +
                                                                               " has a live publisher .*")),
              1u)
        << KestTest::Dump(lines);
    Publish(first, 1);
    EXPECT_GE(reader.Poll(), 0);
    EXPECT_EQ(reader.Delivered(), 1u);
    // Closed, the name is free: the next publisher makes a new file.
    CRingCounters none = {};
    first.Close(none);
    EXPECT_EQ(second.Open(m_ring.c_str(), 4, 0640), 0);
}

// What a publisher leaves: a closed ring, or a live-looking one of a process
// killed with SIGKILL (its lock went with it). Either is replaced.
TEST_F(CRingTest, LeftoverOfDeadPublisherIsReplaced)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CRingPublisher publisher;
        if (publisher.Open(m_ring.c_str(), 4, 0640) != 0)
        {
            _exit(1);
        }
        kill(getpid(), SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    CRingReader old;
    ASSERT_EQ(old.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    EXPECT_EQ(static_cast<const KestGfexRingHeader*>(old.Mapping())->state.load(), KEST_GFEX_RING_STATE_LIVE);
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 8, 0640), 0);
    EXPECT_TRUE(m_ring.Temporaries().empty());
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    EXPECT_NE(reader.Mapping(), nullptr);
    EXPECT_EQ(static_cast<const KestGfexRingHeader*>(reader.Mapping())->slot_count.load(), 8u);
}

// The publisher in a child that dies by SIGKILL, then a second child that
// publishes under the same name: the readers see the first stop by its
// heartbeat, follow the second and say both.
TEST_F(CRingTest, ReadersFollowPublisherRestartedAfterSigkill)
{
    KestTest::CWatchdog watchdog(120);
    auto startPublisher = [this](uint64_t nFirst) {
        const pid_t pid = fork();
        if (pid == 0)
        {
            CRingPublisher publisher;
            if (publisher.Open(m_ring.c_str(), 64, 0640) != 0)
            {
                _exit(1);
            }
            const CRingCounters none = {};
            // Bounded: the parent kills it long before.
            for (uint64_t n = nFirst; n < nFirst + 60000; ++n)
            {
                Publish(publisher, n);
                publisher.Heartbeat(none);
                usleep(1000);
            }
            _exit(0);
        }
        return pid;
    };
    const pid_t first = startPublisher(1);
    ASSERT_GT(first, 0);
    CRingReader readers[2];
    const double deadline = KestTest::MonotonicSeconds() + 30;
    for (CRingReader& refReader : readers)
    {
        while (refReader.Open(m_ring.c_str(), getuid(), 200) != 0 && KestTest::MonotonicSeconds() < deadline)
        {
            KestTest::SleepMillis(10);
        }
        ASSERT_TRUE(refReader.IsOpen());
    }
    auto pollUntil = [&](const std::function<bool()>& refDone) {
        while (!refDone() && KestTest::MonotonicSeconds() < deadline)
        {
            for (CRingReader& refReader : readers)
            {
                const int32_t nLength = refReader.Poll();
                uint64_t n = 0;
                if (nLength >= 0)
                {
                    EXPECT_TRUE(CheckPayload(refReader.Buffer(), nLength, n));
                }
            }
        }
        return refDone();
    };
    ASSERT_TRUE(pollUntil([&] { return readers[0].Delivered() >= 10 && readers[1].Delivered() >= 10; }));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(pollUntil([&] { return readers[0].PublisherStopped() && readers[1].PublisherStopped(); }));
    const uint64_t before[2] = {readers[0].Delivered(), readers[1].Delivered()};
    const pid_t second = startPublisher(1000001);
    ASSERT_GT(second, 0);
    const bool followed = pollUntil([&] {
        return readers[0].Delivered() >= before[0] + 10 && readers[1].Delivered() >= before[1] + 10;
    });
    kill(second, SIGKILL);
    waitpid(second, &status, 0);
    ASSERT_TRUE(followed);
    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(KestTest::CountMatching(
                  lines, ServiceLine('W', "_Idle", "ring " + KestTest::RegexEscape(m_ring.Name()) +
                                                       ": its publisher has stopped \\(silent, last heartbeat \\d+ ms "
                                                       "ago\\) after datagram \\d+; waiting for a new one")),
              2u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(
                  lines, ServiceLine('W', "_Follow", "ring " + KestTest::RegexEscape(m_ring.Name()) +
                                                         ": following a new publisher \\(pid \\d+, 64 slots\\) after a "
                                                         "gap of \\d+ ms since the last one's last heartbeat; the "
                                                         "last one's stream ended at datagram \\d+")),
              2u)
        << KestTest::Dump(lines);
    // The gap runs from the killed publisher's last heartbeat: at least the
    // 200 ms of silence the readers waited before they took it for stopped.
    for (const std::string& refLine : lines)
    {
        const std::size_t at = refLine.find("after a gap of ");
        if (refLine.find("following a new publisher") != std::string::npos && at != std::string::npos)
        {
            EXPECT_GE(std::stol(refLine.substr(at + 15)), 200) << refLine;
        }
    }
}

// A publisher whose host stops polling looks stopped once its heartbeat is
// older than the reader's timeout (said once), and back when it beats
// again; a closed one is said closed. Between the two, no new file.
TEST_F(CRingTest, SilentPublisherIsSaidStoppedOnceThenBack)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), 30), 0);
    KestTest::SleepMillis(60);
    auto pollEmpty = [&reader](int nRounds) {
        for (int i = 0; i < nRounds * (1 << CRingReader::kIdleShift); ++i)
        {
            EXPECT_EQ(reader.Poll(), -1);
        }
    };
    pollEmpty(3);
    EXPECT_TRUE(reader.PublisherStopped());
    const CRingCounters none = {};
    publisher.Heartbeat(none);
    pollEmpty(1);
    EXPECT_FALSE(reader.PublisherStopped());
    Publish(publisher, 1);
    EXPECT_GE(reader.Poll(), 0);
    EXPECT_EQ(reader.Delivered(), 1u);
    publisher.Close(none);
    pollEmpty(2);
    EXPECT_TRUE(reader.PublisherStopped());
    const std::vector<std::string> lines = KestTest::LogLines();
    const std::string name = KestTest::RegexEscape(m_ring.Name());
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('W', "_Idle", "ring " + name +
                                                                           ": its publisher has stopped \\(silent, "
                                                                           "last heartbeat \\d+ ms ago\\) after "
                                                                           "datagram 0; waiting for a new one")),
              1u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('I', "_Idle", "ring " + name +
                                                                           ": its publisher is back after \\d+ ms")),
              1u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('W', "_Idle", "ring " + name +
                                                                           ": its publisher has stopped \\(closed, "
                                                                           ".*after datagram 1; waiting for a new one")),
              1u)
        << KestTest::Dump(lines);
}

// The readers folder as the stat tool sees it: a file of each reader's own,
// with its counts, in use while its lock is held; a reader killed with
// SIGKILL leaves its file unlocked, and the next reader of the same user
// removes it; a reader that closes takes its file away.
TEST_F(CRingTest, ReadersRegisterAndTheirEntriesGoWithTheirLocks)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CRingReader reader;
        if (reader.Open(m_ring.c_str(), getuid(), kNoTimeout) != 0 || !reader.Registered())
        {
            _exit(1);
        }
        kill(getpid(), SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    ASSERT_EQ(m_ring.Entries().size(), 1u) << "the killed reader's file stays until someone removes it";
    CRingReader first;
    CRingReader second;
    ASSERT_EQ(first.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    ASSERT_EQ(second.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    ASSERT_TRUE(first.Registered());
    ASSERT_TRUE(second.Registered());
    EXPECT_NE(std::string(first.EntryName()), std::string(second.EntryName()));
    EXPECT_EQ(m_ring.Entries().size(), 2u) << "the dead reader's file is gone";
    for (uint64_t n = 1; n <= 10; ++n)
    {
        Publish(publisher, n);
        EXPECT_GE(first.Poll(), 0);
    }
    (void)second.Poll();
    Drain(second, 10);

    KestGfexRingFile file;
    KestGfexRingProblem why;
    ASSERT_EQ(KestGfexRingOpen(m_ring.c_str(), getuid(), false, &file, &why), KEST_GFEX_RING_ACCESS_OK) << why.text;
    const int readersFd = KestGfexRingOpenReaders(file, m_ring.c_str(), &why);
    ASSERT_GE(readersFd, 0) << why.text;
    auto look = [&] {
        std::map<std::string, KestGfexRingReaderView> views;
        EXPECT_EQ(KestGfexRingForEachReader(readersFd, [&](const KestGfexRingReaderView& refView) {
                      views[refView.entry_name] = refView;
                  }),
                  0u);
        return views;
    };
    std::map<std::string, KestGfexRingReaderView> views = look();
    ASSERT_EQ(views.size(), 2u);
    const KestGfexRingReaderView& refFirst = views[first.EntryName()];
    const KestGfexRingReaderView& refSecond = views[second.EntryName()];
    EXPECT_EQ(refFirst.delivered, 10u);
    EXPECT_EQ(refFirst.overruns, 0u);
    EXPECT_EQ(refFirst.last_sequence, 10u);
    EXPECT_EQ(refFirst.joined_sequence, 0u);
    EXPECT_EQ(refFirst.pid, getpid());
    EXPECT_EQ(refFirst.uid, geteuid());
    EXPECT_EQ(refSecond.delivered + refSecond.overruns, 10u);
    EXPECT_EQ(refSecond.last_sequence, 10u);
    const std::string gone = second.EntryName();
    second.Close();
    views = look();
    EXPECT_EQ(views.size(), 1u);
    EXPECT_EQ(views.count(gone), 0u);
    EXPECT_EQ(m_ring.Entries().size(), 1u) << "a reader that closes takes its file away";
    close(readersFd);
    KestGfexRingClose(&file);
}

// The header check on a buffer of its own: every slot count the key
// accepts, and the other fields one at a time.
TEST(RingHeaderCheck, AcceptsEverySlotCountTheKeyTakesAndNoOther)
{
    struct CCase
    {
        uint32_t m_slots;
        int32_t m_result;
    };
    const CCase cases[] = {
        {1, KEST_GFEX_RING_BAD_SLOT_COUNT},           {2, KEST_GFEX_RING_OK},
        {3, KEST_GFEX_RING_BAD_SLOT_COUNT},           {65536, KEST_GFEX_RING_OK},
        {1u << 20, KEST_GFEX_RING_OK},                {(1u << 20) + 1, KEST_GFEX_RING_BAD_SLOT_COUNT},
        {1u << 21, KEST_GFEX_RING_BAD_SLOT_COUNT},    {0, KEST_GFEX_RING_BAD_SLOT_COUNT},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_slots);
        alignas(64) static char header[KEST_GFEX_RING_HEADER_SIZE];
        std::memset(header, 0, sizeof(header));
        KestGfexRingHeader* lpHeader = reinterpret_cast<KestGfexRingHeader*>(header);
        const uint64_t size = KEST_GFEX_RING_HEADER_SIZE + uint64_t{c.m_slots} * sizeof(KestGfexRingSlot);
        lpHeader->magic.store(KEST_GFEX_RING_MAGIC);
        lpHeader->version.store(KEST_GFEX_RING_VERSION);
        lpHeader->header_size.store(KEST_GFEX_RING_HEADER_SIZE);
        lpHeader->slot_size.store(sizeof(KestGfexRingSlot));
        lpHeader->data_size.store(KEST_GFEX_RING_DATA_SIZE);
        lpHeader->slot_count.store(c.m_slots);
        lpHeader->file_size.store(size);
        KestGfexRingLayout layout = {};
        EXPECT_EQ(KestGfexRingCheckHeader(header, size, &layout), c.m_result);
        if (c.m_result == KEST_GFEX_RING_OK)
        {
            EXPECT_EQ(layout.slot_count, c.m_slots);
            EXPECT_EQ(layout.slot_mask, c.m_slots - 1);
            EXPECT_EQ(layout.file_size, size);
            lpHeader->data_size.store(KEST_GFEX_RING_DATA_SIZE / 2);
            EXPECT_EQ(KestGfexRingCheckHeader(header, size, &layout), KEST_GFEX_RING_BAD_SLOT_SIZE);
        }
    }
}

TEST(RingNames, TableOfNames)
{
    struct CCase
    {
        std::string m_name;
        bool m_valid;
    };
    const CCase cases[] = {
        {"md", true},
        {"md-l1.v2_A", true},
        {std::string(200, 'n'), true},
        {std::string(201, 'n'), false},
        {"", false},
        {".hidden", false},
        {"-adv", false},
        {"a-", true},
        {"md.readers", false},
        {"md.readersx", true},
        {".readers", false},
        {"readers", true},
        {"a/b", false},
        {"a b", false},
        {"..", false},
        {"caf\xc3\xa9", false},
    };
    for (const CCase& c : cases)
    {
        EXPECT_EQ(KestGfexRingNameValid(c.m_name.c_str()), c.m_valid) << "'" << c.m_name << "'";
    }
    EXPECT_FALSE(KestGfexRingNameValid(nullptr));
}

// What lay in the publisher's buffer past a datagram stays in the
// publisher: the last word of every length is cut at its end.
TEST_F(CRingTest, BytesPastTheDatagramAreNeverPublished)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 16, 0640), 0);
    alignas(8) char buffer[1024 + 8];
    std::memset(buffer, 0xEE, sizeof(buffer));
    for (uint32_t length = 1; length <= 16; ++length)
    {
        std::memset(buffer, 0x11, length);
        publisher.Publish(buffer, length, kNoStamps);
    }
    KestGfexRingFile file;
    KestGfexRingProblem why;
    ASSERT_EQ(KestGfexRingOpen(m_ring.c_str(), getuid(), false, &file, &why), KEST_GFEX_RING_ACCESS_OK) << why.text;
    for (uint32_t length = 1; length <= 16; ++length)
    {
        SCOPED_TRACE(length);
        const KestGfexRingSlot* lpSlot = KestGfexRingSlotOf(file.map, file.layout, length);
        ASSERT_EQ(lpSlot->length.load(), length);
        uint8_t bytes[16];
        const uint64_t words[2] = {lpSlot->data[0].load(), lpSlot->data[1].load()};
        std::memcpy(bytes, words, sizeof(bytes));
        for (uint32_t i = 0; i < (length + 7) / 8 * 8; ++i)
        {
            EXPECT_EQ(bytes[i], i < length ? 0x11 : 0x00) << "byte " << i;
        }
    }
    KestGfexRingClose(&file);
}

// A reader closed and opened again, after its registration went away with
// its readers folder (removed, or a tmpfs with no room left): it reads
// unregistered, its counters in memory of its own, never in the unmapped
// file.
TEST_F(CRingTest, ReaderOpenedAgainAfterItsEntryWentAwayReadsUnregistered)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 4, 0640), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    ASSERT_TRUE(reader.Registered());
    reader.Close();
    KestTest::RemoveRingFiles(m_ring.ReadersPath());
    ASSERT_EQ(std::system(("rm -rf " + m_ring.ReadersPath()).c_str()), 0);
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    EXPECT_FALSE(reader.Registered());
    for (uint64_t n = 1; n <= 6; ++n)
    {
        Publish(publisher, n);
        EXPECT_GE(reader.Poll(), 0);
    }
    EXPECT_EQ(reader.Delivered(), 6u);
}

// Opened again on the ring it read (a restart), a reader goes on from where
// it stood: what came meanwhile is delivered, or counted when the ring no
// longer holds it. Opened on a ring made afresh, it joins at its head.
TEST_F(CRingTest, ReaderOpenedAgainGoesOnFromWhereItStood)
{
    CRingPublisher publisher;
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 8, 0640), 0);
    CRingReader reader;
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    for (uint64_t n = 1; n <= 3; ++n)
    {
        Publish(publisher, n);
    }
    EXPECT_EQ(Drain(reader, 1, 100), 1u);
    reader.Close();
    for (uint64_t n = 4; n <= 6; ++n)
    {
        Publish(publisher, n);
    }
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    EXPECT_EQ(reader.NextSequence(), 2u);
    EXPECT_EQ(Drain(reader, 6), 5u);
    EXPECT_EQ(reader.Delivered() + reader.Overruns(), 5u);
    // Closed while the ring goes more than round: the rest is counted.
    reader.Close();
    for (uint64_t n = 7; n <= 30; ++n)
    {
        Publish(publisher, n);
    }
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    EXPECT_EQ(reader.NextSequence(), 7u);
    (void)Drain(reader, 30);
    EXPECT_EQ(reader.Delivered() + reader.Overruns(), 24u);
    EXPECT_GT(reader.Overruns(), 0u);
    // A new ring under the name: joined at its head.
    reader.Close();
    const CRingCounters none = {};
    publisher.Close(none);
    ASSERT_EQ(publisher.Open(m_ring.c_str(), 8, 0640), 0);
    Publish(publisher, 1);
    ASSERT_EQ(reader.Open(m_ring.c_str(), getuid(), kNoTimeout), 0);
    EXPECT_EQ(reader.NextSequence(), 2u);
}

} // namespace
