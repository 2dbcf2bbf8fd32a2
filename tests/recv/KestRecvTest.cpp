// The receive path as a host sees it: the shared object, started on a
// configuration file, polled with KestRecv while real multicast datagrams
// arrive inside the test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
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
using KestTest::CRecordedCall;
using KestTest::CRecordingSpi;
using KestTest::ECallback;
using KestTest::MakePatternDatagram;
using KestTest::SendDatagram;
using KestTest::WaitReadable;

namespace
{

const char kGroup[] = "239.20.0.1";
const uint16_t kPort = 32001;
const std::size_t kBuffer = 1024;
const std::size_t kHeader = 6;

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
    void ExpectInPlace(const CRecordedCall& refCall, const CBytes& refSent)
    {
        const std::size_t taken = refSent.size() < kBuffer ? refSent.size() : kBuffer;
        EXPECT_TRUE(std::equal(refSent.begin(), refSent.begin() + taken, refCall.m_buffer.begin()));
        EXPECT_TRUE(IsZero(refCall.m_buffer, taken)) << "bytes past the datagram must read as zero";
        EXPECT_GT(static_cast<const void*>(refCall.m_record), refCall.m_calleeFrame);
        EXPECT_LT(static_cast<const void*>(refCall.m_record + kBuffer - kHeader), m_callerFrame)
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
        EXPECT_EQ(m_spi.m_calls[0].m_kind, refCase.expected);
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
    std::memcpy(&record, m_spi.m_calls[1].m_buffer.data() + kHeader, sizeof(record));
    // Packed fields are read by value: a reference to one may be misaligned.
    const int contractNo = record.contract_no;
    const double lastPrice = record.last_price;
    const int updateFlag = record.update_flag;
    EXPECT_EQ(contractNo, shortOne[6] | (shortOne[7] << 8));
    EXPECT_EQ(record.contract_name[2], 0);
    EXPECT_EQ(lastPrice, 0.0);
    EXPECT_EQ(updateFlag, 0);
}

// After a datagram that fills the buffer, a shorter one of every kind of
// end: inside the header, at and around the 16- and 32-byte boundaries the
// clear's stores use, the two record sizes, near and at the buffer's end.
struct CTailCase
{
    const char* name;
    std::size_t length;
    ECallback expected;
};

void PrintTo(const CTailCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CTailCase kTailCases[] = {
    // Bytes 2 and 3 of the full datagram were 00 01: a stale byte 3 would
    // make the type level-1 data.
    {"EndsAtTheTypesFirstByte", 3, CALLBACK_NONE},
    {"EndsAfterTheType", 4, CALLBACK_L1},
    {"HeaderOnly", 6, CALLBACK_L1},
    {"Ten", 10, CALLBACK_L1},
    {"Fifteen", 15, CALLBACK_L1},
    {"Sixteen", 16, CALLBACK_L1},
    {"Seventeen", 17, CALLBACK_L1},
    {"ThirtyOne", 31, CALLBACK_L1},
    {"ThirtyTwo", 32, CALLBACK_L1},
    {"ThirtyThree", 33, CALLBACK_L1},
    {"SixtyFour", 64, CALLBACK_L1},
    {"Level1Record", 107, CALLBACK_L1},
    {"Level2Record", 234, CALLBACK_L1},
    {"JustBelowTheLastBlock", 991, CALLBACK_L1},
    {"AtTheLastBlock", 992, CALLBACK_L1},
    {"InsideTheLastBlock", 1000, CALLBACK_L1},
    {"OneShortOfTheBuffer", 1023, CALLBACK_L1},
};

class CRecvTailTest : public CRecvTest, public ::testing::WithParamInterface<CTailCase>
{
};

TEST_P(CRecvTailTest, ShortDatagramAfterAFullOneReadsZerosPastItsEnd)
{
    const CTailCase& refCase = GetParam();
    const CBytes full = MakePatternDatagram(0x00, 0x01, kBuffer - kHeader, 11);
    Deliver(full);
    ASSERT_EQ(Poll(), 1);
    CBytes shortOne = MakePatternDatagram(0x00, 0x01, kBuffer - kHeader, 12);
    shortOne.resize(refCase.length);
    Deliver(shortOne);
    ASSERT_EQ(Poll(), 1);

    ASSERT_EQ(m_spi.m_calls.size(), refCase.expected == CALLBACK_NONE ? 1u : 2u);
    ExpectInPlace(m_spi.m_calls[0], full);
    if (refCase.expected != CALLBACK_NONE)
    {
        EXPECT_EQ(m_spi.m_calls[1].m_kind, refCase.expected);
        ExpectInPlace(m_spi.m_calls[1], shortOne);
    }
}

INSTANTIATE_TEST_SUITE_P(Recv, CRecvTailTest, ::testing::ValuesIn(kTailCases),
                         [](const ::testing::TestParamInfo<CTailCase>& refInfo) { return refInfo.param.name; });

// ---------------------------------------------------------------------------
// A datagram whose UDP checksum is wrong, queued ahead of a short good one.
// The kernel verifies the checksum only while it copies the datagram out,
// drops it and copies the next one within the same recv: the short one's
// record must still read zeros past its end, not the dropped one's bytes.
// Loopback never verifies checksums, so the frames are written onto the
// veth link (v0 to v1) through a packet socket.

const char kVethLocal[] = "10.9.1.1";
const char kVethPeer[] = "10.9.1.2"; // a source on v1's own subnet
const uint16_t kVethPort = kPort + 7;

uint16_t OnesComplementSum(const uint8_t* lpData, std::size_t nLength, uint32_t nSum)
{
    for (std::size_t i = 0; i + 1 < nLength; i += 2)
    {
        nSum += static_cast<uint32_t>(lpData[i] << 8 | lpData[i + 1]);
    }
    if (nLength % 2 != 0)
    {
        nSum += static_cast<uint32_t>(lpData[nLength - 1] << 8);
    }
    while (nSum >> 16 != 0)
    {
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    }
    return static_cast<uint16_t>(~nSum);
}

// An Ethernet frame carrying refPayload as a UDP datagram from kVethPeer to
// the group; TTL 0, a correct IP checksum, and a correct UDP checksum unless
// bBadChecksum.
CBytes UdpFrame(const CBytes& refPayload, bool bBadChecksum)
{
    const uint32_t source = ntohl(inet_addr(kVethPeer));
    const uint32_t group = ntohl(inet_addr(kGroup));
    const std::size_t udpLength = 8 + refPayload.size();
    CBytes frame(14 + 20 + udpLength, 0);
    uint8_t* eth = frame.data();
    const uint8_t dst[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>((group >> 16) & 0x7F),
                            static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)};
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(eth, dst, 6);
    std::memcpy(eth + 6, src, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    uint8_t* ip = eth + 14;
    const std::size_t total = 20 + udpLength;
    const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x12, 0x34,
                                0x40, 0, 0, 17, 0, 0,
                                static_cast<uint8_t>(source >> 24), static_cast<uint8_t>(source >> 16),
                                static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source),
                                static_cast<uint8_t>(group >> 24), static_cast<uint8_t>(group >> 16),
                                static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)};
    std::memcpy(ip, header, 20);
    const uint16_t ipSum = OnesComplementSum(ip, 20, 0);
    ip[10] = static_cast<uint8_t>(ipSum >> 8);
    ip[11] = static_cast<uint8_t>(ipSum);
    uint8_t* udp = ip + 20;
    udp[0] = 40000 >> 8;
    udp[1] = 40000 & 0xFF;
    udp[2] = static_cast<uint8_t>(kVethPort >> 8);
    udp[3] = static_cast<uint8_t>(kVethPort);
    udp[4] = static_cast<uint8_t>(udpLength >> 8);
    udp[5] = static_cast<uint8_t>(udpLength);
    std::memcpy(udp + 8, refPayload.data(), refPayload.size());
    const uint32_t pseudo = (source >> 16) + (source & 0xFFFF) + (group >> 16) + (group & 0xFFFF) + 17 +
                            static_cast<uint32_t>(udpLength);
    uint16_t udpSum = OnesComplementSum(udp, udpLength, pseudo);
    if (udpSum == 0)
    {
        udpSum = 0xFFFF;
    }
    if (bBadChecksum)
    {
        udpSum = static_cast<uint16_t>(udpSum ^ 0x5A5A);
    }
    udp[6] = static_cast<uint8_t>(udpSum >> 8);
    udp[7] = static_cast<uint8_t>(udpSum);
    return frame;
}

// The kernel's count of UDP datagrams dropped for their checksum.
long UdpChecksumErrors()
{
    return static_cast<long>(KestTest::ReadUdpCounter("InCsumErrors"));
}

TEST_F(CRecvTest, DatagramAfterOneWithABadChecksumReadsZerosPastItsEnd)
{
    KestTest::CReceiverConfig veth(kGroup, kVethPort);
    veth.m_cpuCore = "-1";
    veth.m_localAddr = kVethLocal;
    ASSERT_FALSE(veth.Write("veth.ini").empty());
    const std::set<int> before = KestTest::OpenFds();
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    m_apis.push_back(lpApi);
    ASSERT_EQ(lpApi->KestStart(spi, "veth.ini"), 0);
    const std::vector<int> sockets = KestTest::NewSocketFds(before);
    ASSERT_EQ(sockets.size(), 1u);
    // Sees the same frames; its receive shows when both are queued.
    const int observer = KestTest::OpenGroupSocket(kGroup, kVethPort, kVethLocal);
    ASSERT_GE(observer, 0);

    const int packet = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
    if (packet < 0)
    {
        GTEST_SKIP() << "no packet socket in this namespace: " << std::strerror(errno);
    }
    struct sockaddr_ll to;
    std::memset(&to, 0, sizeof(to));
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = static_cast<int>(if_nametoindex("v0"));
    to.sll_halen = 6;
    ASSERT_GT(to.sll_ifindex, 0);

    const CBytes corrupted = MakePatternDatagram(0x00, 0x01, 194, 21); // 200 bytes
    const CBytes good = MakePatternDatagram(0x00, 0x01, 4, 22);        // 10 bytes
    const long errorsBefore = UdpChecksumErrors();
    for (const CBytes* lpFrame : {&corrupted, &good})
    {
        const CBytes frame = UdpFrame(*lpFrame, lpFrame == &corrupted);
        ASSERT_EQ(sendto(packet, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(frame.size()))
            << std::strerror(errno);
    }
    close(packet);

    // The observer's receive drops its copy of the corrupted datagram and
    // returns the good one: both are queued on the receiver's socket too.
    ASSERT_TRUE(WaitReadable(observer));
    bool ok = false;
    EXPECT_EQ(KestTest::RecvNow(observer, ok), good) << "the kernel did not drop the corrupted datagram";
    close(observer);
    EXPECT_GT(UdpChecksumErrors(), errorsBefore);
    ASSERT_TRUE(WaitReadable(sockets[0]));

    EXPECT_EQ(PollOnce(*lpApi, &m_callerFrame), 1);
    ASSERT_EQ(spi.m_calls.size(), 1u);
    EXPECT_EQ(spi.m_calls[0].m_kind, CALLBACK_L1);
    ExpectInPlace(spi.m_calls[0], good);
    EXPECT_EQ(PollOnce(*lpApi, &m_callerFrame), 0);
    EXPECT_GE(UdpChecksumErrors(), errorsBefore + 2) << "the receiver's copy was dropped as well";

    // The summary's warning names the cause the namespace counted, not a
    // full buffer.
    m_apis.pop_back();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    const std::vector<std::string> lines = KestTest::LogLines();
    const std::string warning = "kernel_drops\\[1\\]: the kernel dropped datagrams before they could be received "
                                "for a bad UDP checksum \\(the namespace counted \\d+ bad checksums and no full "
                                "receive buffer meanwhile\\).*";
    EXPECT_EQ(KestTest::CountMatching(lines, KestTest::ReceiverLine('W', "_WriteSummary", warning)), 1u)
        << KestTest::Dump(lines);
}

// ---------------------------------------------------------------------------
// A start on a started receiver that fails.

struct CRestartCase
{
    const char* name;
    const char* config; // the path given to the second start
    int32_t result;
    // Refused before anything is done (-1): the first start goes on.
    bool stillStarted;
};

void PrintTo(const CRestartCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const std::string kLongConfigPath(300, 'p');

const CRestartCase kRestartCases[] = {
    {"ConfigurationMissing", "/nonexistent", -2, false},
    {"SocketCannotJoin", "nojoin.ini", -2, false},
    {"PathTooLong", kLongConfigPath.c_str(), -1, true},
    {"NullPath", nullptr, -1, true},
};

class CRecvRestartTest : public CRecvTest, public ::testing::WithParamInterface<CRestartCase>
{
};

TEST_P(CRecvRestartTest, FailedStartLeavesTheReceiverUnstarted)
{
    const CRestartCase& refCase = GetParam();
    KestTest::CReceiverConfig noJoin(kGroup, kPort);
    noJoin.m_cpuCore = "-1";
    noJoin.m_localAddr = "10.9.7.7";
    ASSERT_FALSE(noJoin.Write("nojoin.ini").empty());
    const CBytes first = MakePatternDatagram(0x00, 0x01, 101, 31);
    Deliver(first);
    ASSERT_EQ(Poll(), 1);
    ASSERT_EQ(m_spi.m_calls.size(), 1u);

    // The host may free `second` as soon as the start has failed.
    CRecordingSpi second;
    EXPECT_EQ(m_api->KestStart(second, refCase.config), refCase.result);
    // Sees every datagram sent below, so the polls are not early.
    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(observer, 0);
    for (uint32_t i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, MakePatternDatagram(0x00, 0x01, 101, 40 + i)));
        ASSERT_TRUE(WaitReadable(observer));
        bool ok = false;
        (void)KestTest::RecvNow(observer, ok);
        EXPECT_EQ(Poll(), refCase.stillStarted ? 1 : 0) << i;
    }
    close(observer);
    EXPECT_TRUE(second.m_calls.empty()) << "the failed start's callback object was called";
    EXPECT_EQ(m_spi.m_calls.size(), refCase.stillStarted ? 6u : 1u);
    EXPECT_EQ(fcntl(m_fd, F_GETFD) >= 0, refCase.stillStarted) << "the socket of the first start";

    // A start that succeeds makes it a receiver again, for the new object.
    CRecordingSpi third;
    ASSERT_EQ(m_api->KestStart(third, "md.ini"), 0);
    const int lastObserver = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(lastObserver, 0);
    const CBytes last = MakePatternDatagram(0x10, 0x02, 228, 50);
    ASSERT_TRUE(SendDatagram(kGroup, kPort, nullptr, last));
    ASSERT_TRUE(WaitReadable(lastObserver));
    close(lastObserver);
    EXPECT_EQ(Poll(), 1);
    ASSERT_EQ(third.m_calls.size(), 1u);
    ExpectInPlace(third.m_calls[0], last);
    EXPECT_TRUE(second.m_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Recv, CRecvRestartTest, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<CRestartCase>& refInfo) { return refInfo.param.name; });

TEST_F(CRecvTest, DatagramOverTheBufferIsCut)
{
    const CBytes big = MakePatternDatagram(0x10, 0x02, 1494);
    Deliver(big);
    EXPECT_EQ(Poll(), 1);
    ASSERT_EQ(m_spi.m_calls.size(), 1u);
    EXPECT_EQ(m_spi.m_calls[0].m_kind, CALLBACK_L2);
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
