// Burst mode (recv_batch 2 to 64) through the shared object: a poll whose
// batch is used up fetches up to N datagrams with one recvmmsg, and every
// record must read exactly as it does with one recv per poll; a stop ends
// the handing over at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"

using KestTest::CALLBACK_L1;
using KestTest::CALLBACK_L2;
using KestTest::CALLBACK_NONE;
using KestTest::CBytes;
using KestTest::CRecordingSpi;
using KestTest::ECallback;
using KestTest::MakePatternDatagram;
using KestTest::SummaryLines;

namespace
{

const char kGroup[] = "239.20.3.1";
const uint16_t kPort = 32301;
const std::size_t kBuffer = 1024;
const std::size_t kHeader = 6;

// One poll as the host saw it: its result, the callback it made, and the
// 1024 bytes of the buffer the record lies in, header included.
struct CPoll
{
    int32_t result = 0;
    ECallback kind = CALLBACK_NONE;
    CBytes buffer;

    bool operator==(const CPoll& refOther) const
    {
        return result == refOther.result && kind == refOther.kind && buffer == refOther.buffer;
    }
};

std::ostream& operator<<(std::ostream& refOut, const CPoll& refPoll)
{
    std::size_t end = refPoll.buffer.size();
    while (end > 0 && refPoll.buffer[end - 1] == 0)
    {
        --end;
    }
    return refOut << "{result " << refPoll.result << ", callback " << refPoll.kind << ", " << end
                  << " bytes before the zeros}";
}

// What a poll of refSent must give: 1 and the callback of its type with
// its first 1024 bytes and zeros after them; 0 and nothing for an empty
// datagram.
CPoll Expected(const CBytes& refSent)
{
    CPoll poll;
    if (refSent.empty())
    {
        return poll;
    }
    poll.result = 1;
    const uint16_t type = refSent.size() >= 4 ? static_cast<uint16_t>(refSent[2] << 8 | refSent[3]) : 0;
    if (type == 0x0001)
    {
        poll.kind = CALLBACK_L1;
    }
    else if (type == 0x1001 || type == 0x1002)
    {
        poll.kind = CALLBACK_L2;
    }
    if (poll.kind != CALLBACK_NONE)
    {
        poll.buffer = KestTest::BufferImage(refSent, kBuffer);
    }
    return poll;
}

// The datagrams of the receive tests: every type, either byte order, and
// every kind of length.
struct CDatagramCase
{
    const char* name;
    uint8_t type0;
    uint8_t type1;
    std::size_t length; // the whole datagram, header included
};

const CDatagramCase kDatagramCases[] = {
    {"Level1", 0x00, 0x01, 107},
    {"Level2Arbi", 0x10, 0x01, 234},
    {"Level2Best", 0x10, 0x02, 234},
    {"Level1Event", 0x00, 0x02, 22},
    {"Raw0", 0x00, 0x03, 54},
    {"Level1LittleEndian", 0x01, 0x00, 107},
    {"Level2AbovetheRange", 0x10, 0x03, 234},
    {"FullBuffer", 0x00, 0x01, 1024},
    {"ShortLevel1", 0x00, 0x01, 10},
    {"ZeroLength", 0x00, 0x00, 0},
    {"OverTheBuffer", 0x10, 0x02, 1500},
    {"HeaderOnly", 0x10, 0x01, 6},
    {"EndsInsideTheType", 0x00, 0x01, 3},
    {"OneShortOfTheBuffer", 0x10, 0x01, 1023},
};

CBytes MakeCase(const CDatagramCase& refCase, uint32_t nSeed)
{
    if (refCase.length == 0)
    {
        return CBytes();
    }
    CBytes bytes = MakePatternDatagram(refCase.type0, refCase.type1, refCase.length < kHeader ? 0 : refCase.length - kHeader,
                                       nSeed);
    bytes.resize(refCase.length);
    return bytes;
}

class CBurstTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KestTest::InPrivateNamespace()) << "must run under tests/netns-run";
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        config.m_recvBatch = std::to_string(GetParam());
        ASSERT_FALSE(config.Write("burst.ini").empty());
        const std::set<int> before = KestTest::OpenFds();
        m_api = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        ASSERT_EQ(m_api->KestStart(m_spi, "burst.ini"), 0);
        const std::vector<int> sockets = KestTest::NewSocketFds(before);
        ASSERT_EQ(sockets.size(), 1u);
        m_fd = sockets[0];
        // Sees every datagram the receiver's socket sees, at the same moment.
        m_observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
        ASSERT_GE(m_observer, 0);
    }

    void TearDown() override
    {
        if (m_observer >= 0)
        {
            close(m_observer);
        }
        if (m_api != nullptr)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*m_api);
        }
    }

    // Sends every datagram and returns once all of them are queued on the
    // receiver's socket.
    void Queue(const std::vector<CBytes>& refDatagrams)
    {
        KestTest::CMulticastSender sender(kGroup, kPort);
        ASSERT_TRUE(sender.IsOpen());
        ASSERT_EQ(KestTest::SendObserved(sender, m_observer, refDatagrams), refDatagrams.size());
    }

    CPoll Poll()
    {
        const std::size_t calls = m_spi.m_calls.size();
        CPoll poll;
        poll.result = m_api->KestRecv();
        if (m_spi.m_calls.size() != calls)
        {
            EXPECT_EQ(m_spi.m_calls.size(), calls + 1) << "one poll, one record at most";
            poll.kind = m_spi.m_calls.back().m_kind;
            poll.buffer = m_spi.m_calls.back().m_buffer;
        }
        return poll;
    }

    // Polls once per datagram, each against what the single mode gives it.
    void ExpectPolls(const std::vector<CBytes>& refSent, const char* lpPhase)
    {
        for (std::size_t i = 0; i < refSent.size(); ++i)
        {
            EXPECT_EQ(Poll(), Expected(refSent[i])) << lpPhase << ", datagram " << i << " of " << refSent.size();
        }
        EXPECT_EQ(Poll(), CPoll()) << lpPhase << ": nothing is left";
    }

    KestTest::CWatchdog m_watchdog{60};
    CRecordingSpi m_spi;
    CKestNetGfexMdApi* m_api = nullptr;
    int m_fd = -1;
    int m_observer = -1;
};

TEST_P(CBurstTest, EveryRecordReadsAsInTheSingleMode)
{
    std::vector<CBytes> table;
    for (const CDatagramCase& refCase : kDatagramCases)
    {
        table.push_back(MakeCase(refCase, static_cast<uint32_t>(table.size() + 1)));
    }
    Queue(table);
    const CPoll first = Poll();
    EXPECT_EQ(first, Expected(table[0]));
    if (GetParam() >= static_cast<int>(table.size()))
    {
        EXPECT_FALSE(KestTest::IsReadable(m_fd)) << "one recvmmsg takes the whole table";
    }
    std::vector<CBytes> rest(table.begin() + 1, table.end());
    ExpectPolls(rest, "the table");

    // Every buffer of a batch, and the single mode's one, has just held a
    // datagram that filled it: a byte a shorter datagram does not cover must
    // still read zero.
    std::vector<CBytes> full;
    for (int i = 0; i < GetParam(); ++i)
    {
        full.push_back(MakePatternDatagram(0x00, 0x01, kBuffer - kHeader, 100 + static_cast<uint32_t>(i)));
    }
    Queue(full);
    ExpectPolls(full, "full datagrams");
    std::reverse(table.begin(), table.end());
    Queue(table);
    ExpectPolls(table, "the table after full datagrams");
}

INSTANTIATE_TEST_SUITE_P(Recv, CBurstTest, ::testing::Values(1, 2, 32),
                         [](const ::testing::TestParamInfo<int>& refInfo) {
                             return "Batch" + std::to_string(refInfo.param);
                         });

class CBurstStopTest : public CBurstTest
{
};

TEST_P(CBurstStopTest, StopLeavesTheRestOfTheBatchUndelivered)
{
    const int batch = GetParam();
    std::vector<CBytes> sent;
    for (int i = 0; i < batch + 2; ++i)
    {
        sent.push_back(MakePatternDatagram(0x00, 0x01, 101, 200 + static_cast<uint32_t>(i)));
    }
    Queue(sent);
    EXPECT_EQ(Poll(), Expected(sent[0]));
    // The handlers are installed by the start: the signal only sets the flag.
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(Poll().result, -1);
    EXPECT_EQ(Poll().result, -1);
    EXPECT_EQ(m_spi.m_calls.size(), 1u);
    // What one recvmmsg did not take is still queued.
    int queued = 0;
    for (bool ok = true; ok;)
    {
        const CBytes bytes = KestTest::RecvNow(m_fd, ok);
        if (ok)
        {
            EXPECT_EQ(bytes, sent[static_cast<std::size_t>(batch + queued)]);
            ++queued;
        }
    }
    EXPECT_EQ(queued, 2);

    CKestNetGfexMdApi::DestroyKestGfexMdApi(*m_api);
    m_api = nullptr;
    const std::vector<std::string> summaries = SummaryLines();
    ASSERT_EQ(summaries.size(), 1u) << KestTest::Dump(KestTest::LogLines());
    EXPECT_TRUE(std::regex_match(summaries[0], std::regex("received\\[1\\] l1\\[1\\] l2\\[0\\] other\\[0\\] "
                                                          "kernel_drops\\[0\\] rcvbuf\\[\\d+\\] undelivered\\[" +
                                                          std::to_string(batch - 1) + "\\]")))
        << summaries[0];
}

INSTANTIATE_TEST_SUITE_P(Recv, CBurstStopTest, ::testing::Values(2, 32, 64),
                         [](const ::testing::TestParamInfo<int>& refInfo) {
                             return "Batch" + std::to_string(refInfo.param);
                         });

} // namespace
