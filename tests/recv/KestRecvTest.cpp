// The receive path as a host sees it: the shared object, started on a
// configuration file, polled with KestRecv while real multicast datagrams
// arrive inside the test's own network namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "TestSupport.h"

using KestTest::CBytes;
using KestTest::MakePatternDatagram;
using KestTest::SendDatagram;
using KestTest::WaitReadable;

namespace
{

const char kGroup[] = "239.20.0.1";
const uint16_t kPort = 32001;
const std::size_t kBuffer = 1024;
const std::size_t kHeader = 6;

enum ECallback
{
    CALLBACK_NONE,
    CALLBACK_L1,
    CALLBACK_L2,
};

// One callback as it happened: which one, the record's address, the whole
// receive buffer around it (the header in front of the record included), and
// the address of a local of the callback, which bounds the stack from below.
struct CCall
{
    ECallback kind;
    const uint8_t* record;
    CBytes buffer;
    const void* calleeFrame;
};

class CRecordingSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType* pMd) override { Record(CALLBACK_L1, pMd); }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override { Record(CALLBACK_L2, pMd); }

    std::vector<CCall> m_calls;

private:
    void Record(ECallback kind, const void* lpRecord)
    {
        volatile char local = 0;
        const uint8_t* lpBytes = static_cast<const uint8_t*>(lpRecord);
        // The record sits at byte 6 of the receiver's 1024-byte buffer, so
        // the whole buffer is readable from here while the callback runs.
        m_calls.push_back({kind, lpBytes, CBytes(lpBytes - kHeader, lpBytes - kHeader + kBuffer),
                           const_cast<const char*>(&local)});
    }
};

// Polls once; *lppCallerFrame gets the address of a local of the frame that
// calls KestRecv, which bounds the receiver's stack buffer from above.
__attribute__((noinline)) int32_t PollOnce(CKestNetGfexMdApi& refApi, const void** lppCallerFrame)
{
    volatile char local = 0;
    *lppCallerFrame = const_cast<const char*>(&local);
    return refApi.KestRecv();
}

bool IsZero(const CBytes& refBytes, std::size_t nFrom)
{
    for (std::size_t i = nFrom; i < refBytes.size(); ++i)
    {
        if (refBytes[i] != 0)
        {
            return false;
        }
    }
    return true;
}

class CRecvTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_cpuCore = "-1";
        config.m_logLevel = "15";
        ASSERT_FALSE(config.Write("md.ini").empty());
        m_api = Start(m_spi, m_fd);
    }

    void TearDown() override
    {
        for (CKestNetGfexMdApi* lpApi : m_apis)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        }
    }

    // Creates and starts a receiver; refFd gets the socket it opened.
    CKestNetGfexMdApi* Start(CRecordingSpi& refSpi, int& refFd)
    {
        const std::set<int> before = KestTest::OpenFds();
        CKestNetGfexMdApi* lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        m_apis.push_back(lpApi);
        EXPECT_EQ(lpApi->KestStart(refSpi, "md.ini"), 0);
        const std::vector<int> sockets = KestTest::NewSocketFds(before);
        EXPECT_EQ(sockets.size(), 1u);
        refFd = sockets.empty() ? -1 : sockets[0];
        return lpApi;
    }

    // Sends and waits until the datagram is queued on the receiver's socket.
    void Deliver(const CBytes& refBytes)
    {
        ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, refBytes));
        ASSERT_TRUE(WaitReadable(m_fd));
    }

    int32_t Poll()
    {
        return PollOnce(*m_api, &m_callerFrame);
    }

    // The checks every delivered record must pass: the buffer starts with
    // the datagram (at most 1024 bytes of it), the rest of the buffer is
    // zero, and the record is handed over in place, inside the poll's frame.
    void ExpectInPlace(const CCall& refCall, const CBytes& refSent)
    {
        const std::size_t taken = refSent.size() < kBuffer ? refSent.size() : kBuffer;
        EXPECT_TRUE(std::equal(refSent.begin(), refSent.begin() + taken, refCall.buffer.begin()));
        EXPECT_TRUE(IsZero(refCall.buffer, taken)) << "bytes past the datagram must read as zero";
        EXPECT_GT(static_cast<const void*>(refCall.record), refCall.calleeFrame);
        EXPECT_LT(static_cast<const void*>(refCall.record + kBuffer - kHeader), m_callerFrame)
            << "the record must lie in the receiver's stack buffer";
    }

    // A poll that blocks ends the process instead of the test run.
    KestTest::CWatchdog m_watchdog{30};
    CRecordingSpi m_spi;
    CKestNetGfexMdApi* m_api = nullptr;
    int m_fd = -1;
    const void* m_callerFrame = nullptr;
    std::vector<CKestNetGfexMdApi*> m_apis;
};

// ---------------------------------------------------------------------------
// Dispatch by the big-endian type in bytes 2 and 3.

struct CTypeCase
{
    const char* name;
    uint8_t type0;
    uint8_t type1;
    ECallback expected;
};

void PrintTo(const CTypeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CTypeCase kTypeCases[] = {
    {"Level1Data", 0x00, 0x01, CALLBACK_L1},
    {"Level2Arbi", 0x10, 0x01, CALLBACK_L2},
    {"Level2Best", 0x10, 0x02, CALLBACK_L2},
    {"Level1Event", 0x00, 0x02, CALLBACK_NONE},
    {"Raw0Data", 0x00, 0x03, CALLBACK_NONE},
    {"Level1DataLittleEndian", 0x01, 0x00, CALLBACK_NONE},
    {"Level2ArbiLittleEndian", 0x01, 0x10, CALLBACK_NONE},
    {"Level2BestLittleEndian", 0x02, 0x10, CALLBACK_NONE},
    {"Zero", 0x00, 0x00, CALLBACK_NONE},
    {"BelowLevel2", 0x10, 0x00, CALLBACK_NONE},
    {"AboveLevel2", 0x10, 0x03, CALLBACK_NONE},
    {"AllOnes", 0xFF, 0xFF, CALLBACK_NONE},
};

class CRecvTypeTest : public CRecvTest, public ::testing::WithParamInterface<CTypeCase>
{
};

TEST_P(CRecvTypeTest, DispatchesByTypeAndHandsTheRecordOverInPlace)
{
    const CTypeCase& refCase = GetParam();
    const CBytes sent = MakePatternDatagram(refCase.type0, refCase.type1, refCase.expected == CALLBACK_L1 ? 101 : 228);
    Deliver(sent);
    EXPECT_EQ(Poll(), 1) << "a datagram taken is 1 whether or not its type is handled";
    if (refCase.expected == CALLBACK_NONE)
    {
        EXPECT_TRUE(m_spi.m_calls.empty());
    }
    else
    {
        ASSERT_EQ(m_spi.m_calls.size(), 1u);
        EXPECT_EQ(m_spi.m_calls[0].kind, refCase.expected);
        ExpectInPlace(m_spi.m_calls[0], sent);
    }
    EXPECT_FALSE(KestTest::IsReadable(m_fd));
    EXPECT_EQ(Poll(), 0);
}

INSTANTIATE_TEST_SUITE_P(Recv, CRecvTypeTest, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<CTypeCase>& refInfo) { return refInfo.param.name; });

// ---------------------------------------------------------------------------
// Lengths.

TEST_F(CRecvTest, ShortDatagramReadsAsZerosPastItsEnd)
{
    // A full buffer first, so stale bytes would show if the clear were
    // missing or partial.
    const CBytes full = MakePatternDatagram(0x00, 0x01, kBuffer - kHeader, 7);
    Deliver(full);
    ASSERT_EQ(Poll(), 1);
    const CBytes shortOne = MakePatternDatagram(0x00, 0x01, 4, 8);
    Deliver(shortOne);
    ASSERT_EQ(Poll(), 1);

    ASSERT_EQ(m_spi.m_calls.size(), 2u);
    ExpectInPlace(m_spi.m_calls[0], full);
    ExpectInPlace(m_spi.m_calls[1], shortOne);
    KestGfexL1MdType record;
    std::memcpy(&record, m_spi.m_calls[1].buffer.data() + kHeader, sizeof(record));
    // Packed fields are read by value: a reference to one may be misaligned.
    const int contractNo = record.contract_no;
    const double lastPrice = record.last_price;
    const int updateFlag = record.update_flag;
    EXPECT_EQ(contractNo, shortOne[6] | (shortOne[7] << 8));
    EXPECT_EQ(record.contract_name[2], 0);
    EXPECT_EQ(lastPrice, 0.0);
    EXPECT_EQ(updateFlag, 0);
}

TEST_F(CRecvTest, DatagramOverTheBufferIsCut)
{
    const CBytes big = MakePatternDatagram(0x10, 0x02, 1494);
    Deliver(big);
    EXPECT_EQ(Poll(), 1);
    ASSERT_EQ(m_spi.m_calls.size(), 1u);
    EXPECT_EQ(m_spi.m_calls[0].kind, CALLBACK_L2);
    ExpectInPlace(m_spi.m_calls[0], big);
    EXPECT_FALSE(KestTest::IsReadable(m_fd)) << "the rest is lost, not queued";
    EXPECT_EQ(Poll(), 0);
}

TEST_F(CRecvTest, ZeroLengthDatagramIsTakenAndPollsZero)
{
    Deliver(CBytes());
    EXPECT_EQ(Poll(), 0);
    EXPECT_TRUE(m_spi.m_calls.empty());
    EXPECT_FALSE(KestTest::IsReadable(m_fd)) << "the empty datagram was consumed";

    const CBytes next = MakePatternDatagram(0x00, 0x01, 101);
    Deliver(next);
    EXPECT_EQ(Poll(), 1);
    ASSERT_EQ(m_spi.m_calls.size(), 1u);
    ExpectInPlace(m_spi.m_calls[0], next);
}

TEST_F(CRecvTest, EmptySocketPollsZeroWithoutWaiting)
{
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Poll(), 0);
    }
    EXPECT_TRUE(m_spi.m_calls.empty());
}

TEST_F(CRecvTest, SeveralDatagramsOnePerPollInOrder)
{
    std::vector<CBytes> sent;
    for (uint32_t i = 0; i < 5; ++i)
    {
        sent.push_back(MakePatternDatagram(0x00, 0x01, 101, 100 + i));
        ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, sent.back()));
    }
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        ASSERT_TRUE(WaitReadable(m_fd));
        EXPECT_EQ(Poll(), 1);
    }
    EXPECT_EQ(Poll(), 0);
    ASSERT_EQ(m_spi.m_calls.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        ExpectInPlace(m_spi.m_calls[i], sent[i]);
    }
}

// ---------------------------------------------------------------------------
// Stop flag, several receivers, log lines.

TEST_F(CRecvTest, StopLeavesTheWaitingDatagramInTheSocket)
{
    const CBytes sent = MakePatternDatagram(0x00, 0x01, 101);
    Deliver(sent);
    // The handlers are installed by the start: the signal only sets the flag.
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(Poll(), -1);
    EXPECT_EQ(Poll(), -1);
    EXPECT_TRUE(m_spi.m_calls.empty());

    bool ok = false;
    EXPECT_EQ(KestTest::RecvNow(m_fd, ok), sent) << "the datagram must still be queued";
    EXPECT_TRUE(ok);
}

TEST_F(CRecvTest, TwoReceiversOnOneGroupAndPortBothReceive)
{
    CRecordingSpi secondSpi;
    int secondFd = -1;
    CKestNetGfexMdApi* lpSecond = Start(secondSpi, secondFd);
    ASSERT_GE(secondFd, 0);

    const CBytes sent = MakePatternDatagram(0x10, 0x01, 228);
    Deliver(sent);
    ASSERT_TRUE(WaitReadable(secondFd));
    EXPECT_EQ(Poll(), 1);
    EXPECT_EQ(PollOnce(*lpSecond, &m_callerFrame), 1);
    ASSERT_EQ(m_spi.m_calls.size(), 1u);
    ASSERT_EQ(secondSpi.m_calls.size(), 1u);
    ExpectInPlace(m_spi.m_calls[0], sent);
    ExpectInPlace(secondSpi.m_calls[0], sent);
}

TEST_F(CRecvTest, ReportsNameTheSourceFileByItsBaseName)
{
    CKestNetGfexMdApi& refOther = CKestNetGfexMdApi::CreateKestGfexMdApi();
    CRecordingSpi spi;
    EXPECT_EQ(refOther.KestStart(spi, nullptr), -1);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refOther);

    const std::vector<std::string> lines = KestTest::LogLines();
    EXPECT_EQ(KestTest::CountMatching(lines, KestTest::ReceiverLine('E', "KestStart", "lpConfig is nullptr")), 1u)
        << KestTest::Dump(lines);
    // Every receiver report of the start, the version line included.
    std::size_t count = 0;
    for (const std::string& line : lines)
    {
        const KestTest::CLogLine parsed = KestTest::ParseLogLine(line);
        if (parsed.m_tag == KestTest::TAG_RECEIVER)
        {
            EXPECT_EQ(parsed.m_file, "NetGfexMdReceiver.cpp") << line;
            ++count;
        }
    }
    EXPECT_GE(count, 2u) << KestTest::Dump(lines);
}

} // namespace
