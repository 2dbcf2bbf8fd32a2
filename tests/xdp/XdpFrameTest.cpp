// The xdp mode's frame checks (public/xdp/XdpFrame.h) on a table of frames
// built in memory: what they take, what they refuse and for which cause,
// with no root, no network namespace and no socket. The same frames reach
// a real AF_XDP socket in XdpSocketTest and the receiver beside socket mode
// in XdpRecvTest.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>

#include "TestSupport.h"
#include "VethLink.h"
#include "public/xdp/XdpFrame.h"

using Kest_J62::CFrameFilter;
using Kest_J62::EFrameVerdict;
using KestTest::CBytes;

namespace
{

// The last three numbers, 6.7.8, reappear as the last three bytes of the group MAC in Frame(), so
// the two change together.
const char kGroup[] = "239.6.7.8";
// In host byte order: Filter() converts it with htons, while the frame description takes it as it
// is.
const uint16_t kPort = 1234;
// The OwnUnicastMac case spells out the same six bytes and has to follow a change made here.
const uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x00, 0x77, 0x01};
const char kOwnAddr[] = "10.77.0.1";

uint32_t Address(const char* lpText)
{
    // The result is in network byte order, the order in which the address bytes stand in a packet,
    // so it can be compared with bytes copied straight out of a frame.
    return inet_addr(lpText);
}

// Returns a new filter on each call. That matters because CheckFrame writes m_lastSource into the
// filter it gets, and a filter shared between cases would carry one case's source into the next.
CFrameFilter Filter()
{
    CFrameFilter filter;
    filter.m_group = Address(kGroup);
    filter.m_port = htons(kPort);
    std::memcpy(filter.m_mac, kOwnMac, 6);
    // The post-increment fills the next free slot and raises the count in one step, so the count
    // keeps matching the filled slots.
    filter.m_localAddrs[filter.m_localAddrCount++] = Address("127.0.0.1");
    filter.m_localAddrs[filter.m_localAddrCount++] = Address(kOwnAddr);
    return filter;
}

// The frame that the Intact case expects to be taken; the other cases change one aspect of it. The
// source address stays at the default of CUdpFrame, and the cases about sources overwrite it.
KestTest::CUdpFrame Frame(const CBytes& refPayload)
{
    KestTest::CUdpFrame frame;
    frame.m_dstIp = kGroup;
    frame.m_dstPort = kPort;
    frame.m_payload = refPayload;
    const uint8_t groupMac[6] = {0x01, 0x00, 0x5E, 0x06, 0x07, 0x08};
    std::memcpy(frame.m_dstMac, groupMac, 6);
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x77, 0x02};
    std::memcpy(frame.m_srcMac, src, 6);
    return frame;
}

// The copy has no bound of its own, so the list must not be longer than the six bytes of a MAC; a
// shorter one would leave the tail of the group MAC in place.
void SetMac(KestTest::CUdpFrame& refFrame, std::initializer_list<uint8_t> mac)
{
    std::copy(mac.begin(), mac.end(), refFrame.m_dstMac);
}

// 4-byte words of options; what the list leaves free is end of list.
void SetOptions(KestTest::CUdpFrame& refFrame, std::initializer_list<uint8_t> options)
{
    refFrame.m_ipOptions.assign(options.begin(), options.end());
    // The IPv4 header length counts 4-byte words, so the size is rounded up to a multiple of four:
    // 6 bytes become 8 with two zeros added, while 4 stay 4.
    refFrame.m_ipOptions.resize((refFrame.m_ipOptions.size() + 3) & ~static_cast<std::size_t>(3), 0);
}

struct CFrameCheckCase
{
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing. It runs
    // before the frame is built and may change the frame, the filter or both.
    void (*mutate)(KestTest::CUdpFrame&, CFrameFilter&);
    EFrameVerdict verdict;
    // Left at 0 by the cases that do not shorten the payload through the UDP length; the test
    // subtracts it from the payload size it expects.
    std::size_t payloadCut = 0; // bytes of the payload that the UDP length leaves out
};

void PrintTo(const CFrameCheckCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

// One row for each rule, with the verdict telling the causes apart: FRAME_MALFORMED for lengths,
// the IP checksum, fragments and a wrong port or group, FRAME_BAD_CHECKSUM for the UDP sum, and
// FRAME_REFUSED for the MAC, the options and the source. A new row needs a unique name, as it
// becomes part of the test name.
const CFrameCheckCase kCases[] = {
    // Whole datagrams of the group.
    {"Intact", [](KestTest::CUdpFrame&, CFrameFilter&) {}, Kest_J62::FRAME_TAKEN},
    {"NoUdpChecksum", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_udpChecksum = false; },
     Kest_J62::FRAME_TAKEN},
    {"PaddingAfterThePacket", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_padding = 40; },
     Kest_J62::FRAME_TAKEN},
    {"UdpLengthShortOfTheIpPayload",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) {
         // Without a UDP checksum the verdict cannot come from a wrong sum, so it rests on the
         // length alone.
         refFrame.m_udpChecksum = false;
         // With a payload of n bytes the UDP length says n + 4 instead of n + 8, which leaves n -
         // 4 bytes of payload. That is the 4 given as payloadCut below.
         refFrame.m_udpLengthDelta = -4;
     },
     Kest_J62::FRAME_TAKEN, 4},
    {"EmptyDatagram", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_payload.clear(); },
     Kest_J62::FRAME_EMPTY},
    // Lengths and checksums.
    {"BadUdpChecksum", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_badUdpChecksum = true; },
     Kest_J62::FRAME_BAD_CHECKSUM},
    {"AllOnesWithAWrongSum",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_udpChecksumField = 0xFFFF; },
     Kest_J62::FRAME_BAD_CHECKSUM},
    {"BadIpChecksum", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_badIpChecksum = true; },
     Kest_J62::FRAME_MALFORMED},
    {"UdpLengthOverTheIpPayload",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) {
         // The checksum is off here too, so that the length is what decides: the UDP header claims
         // four bytes more than the IP payload holds.
         refFrame.m_udpChecksum = false;
         refFrame.m_udpLengthDelta = 4;
     },
     Kest_J62::FRAME_MALFORMED},
    {"UdpLengthUnderItsHeader",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) {
         refFrame.m_udpChecksum = false;
         // Takes away the whole payload and four bytes more: n + 8 - n - 4 leaves a UDP length of
         // 4, less than the 8 bytes of the UDP header.
         refFrame.m_udpLengthDelta = -static_cast<int32_t>(refFrame.m_payload.size()) - 4;
     },
     Kest_J62::FRAME_MALFORMED},
    {"IpTotalLengthOneByteOverTheFrame",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_ipLengthDelta = 1; }, Kest_J62::FRAME_MALFORMED},
    {"IpTotalLengthUnderItsHeaders",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) {
         // The total length becomes 20 + 8 + n - n - 4 = 24, enough for the IP header but for only
         // four of the eight bytes of the UDP header.
         refFrame.m_ipLengthDelta = -static_cast<int32_t>(refFrame.m_payload.size()) - 4;
     },
     Kest_J62::FRAME_MALFORMED},
    {"FrameCutShort", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_cut = 10; },
     Kest_J62::FRAME_MALFORMED},
    {"FirstFragment", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_fragment = 0x2000; },
     Kest_J62::FRAME_MALFORMED},
    {"LaterFragment", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_fragment = 0x0010; },
     Kest_J62::FRAME_MALFORMED},
    {"AnotherPort", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_dstPort = kPort + 1; },
     Kest_J62::FRAME_MALFORMED},
    {"AnotherGroup", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_dstIp = "239.6.7.9"; },
     Kest_J62::FRAME_MALFORMED},
    // The MAC: multicast and broadcast taken, another host's unicast refused.
    {"BroadcastMac",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetMac(refFrame, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); },
     Kest_J62::FRAME_TAKEN},
    {"OwnUnicastMac",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetMac(refFrame, {0x02, 0x00, 0x00, 0x00, 0x77, 0x01}); },
     Kest_J62::FRAME_TAKEN},
    {"AnotherHostsUnicastMac",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetMac(refFrame, {0x02, 0x00, 0x00, 0x00, 0x99, 0x01}); },
     Kest_J62::FRAME_REFUSED},
    // IPv4 options as the kernel compiles them.
    {"NopOptions", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_ipOptionWords = 3; },
     Kest_J62::FRAME_TAKEN},
    {"EndOfListThenAnything",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {0x00, 0x44, 0x01, 0x02}); },
     Kest_J62::FRAME_TAKEN},
    {"RouterAlert", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {148, 4, 0, 0}); },
     Kest_J62::FRAME_TAKEN},
    {"RecordRoute",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {1, 7, 7, 4, 0, 0, 0, 0}); },
     Kest_J62::FRAME_TAKEN},
    {"Timestamp",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) {
         // Option type 68 with length 12 and pointer 5, the first slot after its four header
         // bytes. The eight bytes left hold two timestamps, so there is still room.
         SetOptions(refFrame, {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
     },
     Kest_J62::FRAME_TAKEN},
    {"TimestampFullButCounting",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {68, 4, 5, 0x10}); },
     Kest_J62::FRAME_TAKEN},
    {"UnknownOption", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {158, 4, 1, 2}); },
     Kest_J62::FRAME_TAKEN},
    {"LooseSourceRoute",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {1, 131, 7, 4, 10, 77, 0, 1}); },
     Kest_J62::FRAME_REFUSED},
    {"StrictSourceRoute",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {1, 137, 7, 4, 10, 77, 0, 1}); },
     Kest_J62::FRAME_REFUSED},
    {"OptionLengthPastTheHeader",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {148, 8, 0, 0}); },
     Kest_J62::FRAME_REFUSED},
    {"OptionLengthUnderTwo",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {158, 1, 0, 0}); },
     Kest_J62::FRAME_REFUSED},
    {"OptionCutByTheHeaderEnd",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {1, 1, 1, 158}); },
     Kest_J62::FRAME_REFUSED},
    {"RecordRoutePointerUnderFour",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {1, 7, 7, 3, 0, 0, 0, 0}); },
     Kest_J62::FRAME_REFUSED},
    {"RecordRouteTwice",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {7, 3, 4, 7, 3, 4, 0, 0}); },
     Kest_J62::FRAME_REFUSED},
    {"TimestampTwice",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {68, 4, 5, 0, 68, 4, 5, 0}); },
     Kest_J62::FRAME_REFUSED},
    {"TimestampOverflowSpent",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {68, 4, 5, 0xF0}); },
     Kest_J62::FRAME_REFUSED},
    {"RouterAlertTooShort",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {148, 2, 1, 1}); },
     Kest_J62::FRAME_REFUSED},
    {"Cipso",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { SetOptions(refFrame, {134, 8, 0, 0, 0, 1, 7, 2}); },
     Kest_J62::FRAME_REFUSED},
    // Martian sources, and the two settings that let some of them in.
    {"SourceAnotherOnTheLink", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_srcIp = "10.77.0.9"; },
     Kest_J62::FRAME_TAKEN},
    {"SourceZero", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_srcIp = "0.0.0.0"; },
     Kest_J62::FRAME_REFUSED},
    {"SourceZeroToTheLocalBlock",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter& refFilter) {
         refFrame.m_srcIp = "0.0.0.0";
         refFrame.m_dstIp = "224.0.0.77";
         refFilter.m_group = Address("224.0.0.77");
     },
     Kest_J62::FRAME_TAKEN},
    {"SourceLoopback", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_srcIp = "127.1.2.3"; },
     Kest_J62::FRAME_REFUSED},
    {"SourceLoopbackWithRouteLocalnet",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter& refFilter) {
         refFrame.m_srcIp = "127.1.2.3";
         // The setting is the one difference in the filter from SourceLoopback, where the same
         // source is refused.
         refFilter.m_routeLocalnet = true;
     },
     Kest_J62::FRAME_TAKEN},
    {"SourceMulticast", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_srcIp = "224.0.0.5"; },
     Kest_J62::FRAME_REFUSED},
    {"SourceLimitedBroadcast",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_srcIp = "255.255.255.255"; },
     Kest_J62::FRAME_REFUSED},
    {"SourceIsOwnAddress", [](KestTest::CUdpFrame& refFrame, CFrameFilter&) { refFrame.m_srcIp = kOwnAddr; },
     Kest_J62::FRAME_REFUSED},
    {"SourceIsOwnAddressWithAcceptLocal",
     [](KestTest::CUdpFrame& refFrame, CFrameFilter& refFilter) {
         refFrame.m_srcIp = kOwnAddr;
         // Lets in a source that is in the filter's own address list; SourceIsOwnAddress has the
         // same frame without the setting and is refused.
         refFilter.m_acceptLocal = true;
     },
     Kest_J62::FRAME_TAKEN},
};

class CFrameCheckTest : public ::testing::TestWithParam<CFrameCheckCase>
{
};

// Builds the good frame and filter, lets the case change them, and runs CheckFrame on the frame
// inside a larger buffer. The verdict is compared for every case. Payload position and stored
// source are looked at for taken and empty frames, and refused frames must leave their source out
// of the filter.
TEST_P(CFrameCheckTest, VerdictAndPayloadAsTheKernelsReceivePathWouldHaveThem)
{
    const CFrameCheckCase& refCase = GetParam();
    const CBytes payload = KestTest::MakePatternDatagram(0x00, 0x01, 101, 7);
    KestTest::CUdpFrame spec = Frame(payload);
    CFrameFilter filter = Filter();
    // Has to come before BuildFrame, which turns the description into bytes; a later change to
    // spec would not reach the frame.
    refCase.mutate(spec, filter);
    const CBytes frame = KestTest::BuildFrame(spec);
    // In a frame of memory of the mode's size, with room for the window.
    CBytes memory(2048 - 256, 0xAB);
    // The frame goes to the start of the buffer and the bytes behind it stay 0xAB, so that what
    // follows the frame is not zero.
    std::copy(frame.begin(), frame.end(), memory.begin());

    uint32_t offset = 0;
    uint32_t length = 0;
    // Frame length and memory size are passed separately, because the check bounds the packet by
    // the first and the window by the second. The offset it returns counts from the start of the
    // memory.
    const EFrameVerdict verdict =
        Kest_J62::CheckFrame(filter, memory.data(), static_cast<uint32_t>(frame.size()),
                             static_cast<uint32_t>(memory.size()), offset, length);
    EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(refCase.verdict));
    if (verdict == Kest_J62::FRAME_TAKEN || verdict == Kest_J62::FRAME_EMPTY)
    {
        // An empty datagram passes through here as well, with length 0 and an empty comparison
        // below.
        ASSERT_EQ(length, spec.m_payload.size() - refCase.payloadCut);
        EXPECT_TRUE(std::equal(spec.m_payload.begin(), spec.m_payload.end() - static_cast<long>(refCase.payloadCut),
                               memory.begin() + offset))
            << "the payload where the check says";
        // A source taken is the one the next frame is compared with.
        uint32_t source = 0;
        // The source address is at byte 12 of the IP header, after the 14 bytes of the Ethernet
        // header, so at byte 26 of the frame. IP options do not move it, since they come after the
        // fixed 20 bytes.
        std::memcpy(&source, memory.data() + 14 + 12, 4);
        EXPECT_EQ(filter.m_lastSource, uint64_t{source});
    }
    else if (verdict == Kest_J62::FRAME_REFUSED)
    {
        EXPECT_NE(filter.m_lastSource, uint64_t{Address(spec.m_srcIp.c_str())}) << "a refused source is not kept";
    }
}

INSTANTIATE_TEST_SUITE_P(XdpFrame, CFrameCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CFrameCheckCase>& refInfo) { return refInfo.param.name; });

// The frame's memory: a frame longer than its memory, or one whose window
// would run past it, is never read beyond it.
TEST(XdpFrameMemoryTest, AFrameOrItsWindowOutsideItsMemoryIsMalformed)
{
    const CBytes frame = KestTest::BuildFrame(Frame(KestTest::MakePatternDatagram(0x00, 0x01, 101, 8)));
    const uint32_t nLength = static_cast<uint32_t>(frame.size());
    // Ethernet, IP and UDP headers put the payload at byte 42, and the window runs 1024 bytes from
    // there, to 1066. A room of 1065 is therefore malformed and 1066 is taken.
    const uint32_t windowEnd = 14 + 20 + 8 + 1024;
    struct CRoom
    {
        // The memory size told to CheckFrame. The buffer itself has 2048 bytes in each round, so
        // the verdict depends on this number and not on the real size.
        uint32_t room;
        EFrameVerdict verdict;
    };
    for (const CRoom& refRoom : {CRoom{0, Kest_J62::FRAME_MALFORMED}, CRoom{nLength - 1, Kest_J62::FRAME_MALFORMED},
                                 CRoom{windowEnd - 1, Kest_J62::FRAME_MALFORMED}, CRoom{windowEnd, Kest_J62::FRAME_TAKEN}})
    {
        CFrameFilter filter = Filter();
        uint32_t offset = 0;
        uint32_t length = 0;
        CBytes memory(frame);
        memory.resize(2048, 0);
        EXPECT_EQ(static_cast<int>(Kest_J62::CheckFrame(filter, memory.data(), nLength, refRoom.room, offset, length)),
                  static_cast<int>(refRoom.verdict))
            << "room " << refRoom.room;
    }
}

// A new source is looked at once; after one refused, the usual one is
// still taken, and a refused one stays refused.
TEST(XdpFrameMemoryTest, TheLastSourceSkipsTheCheckOnlyForTheSourceTaken)
{
    // One filter for all four frames on purpose: the source it keeps from one frame to the next is
    // what this test is about.
    CFrameFilter filter = Filter();
    const CBytes payload = KestTest::MakePatternDatagram(0x00, 0x01, 101, 9);
    KestTest::CUdpFrame usual = Frame(payload);
    KestTest::CUdpFrame martian = Frame(payload);
    // An address from the filter's own list, refused because m_acceptLocal is not set here.
    martian.m_srcIp = kOwnAddr;
    // The second frame shows that a kept source does not let a different one through, the third
    // that a refusal does not harm the usual source. The fourth would be taken if a refused
    // address were ever kept, as a source equal to the last one skips the check.
    const EFrameVerdict expected[] = {Kest_J62::FRAME_TAKEN, Kest_J62::FRAME_REFUSED, Kest_J62::FRAME_TAKEN,
                                      Kest_J62::FRAME_REFUSED};
    const KestTest::CUdpFrame* const frames[] = {&usual, &martian, &usual, &martian};
    for (std::size_t i = 0; i < 4; ++i)
    {
        CBytes memory = KestTest::BuildFrame(*frames[i]);
        // Taken before the resize, which makes size() 2048; afterwards the length of the frame
        // could no longer be read from the buffer.
        const uint32_t nLength = static_cast<uint32_t>(memory.size());
        memory.resize(2048, 0);
        uint32_t offset = 0;
        uint32_t length = 0;
        EXPECT_EQ(static_cast<int>(Kest_J62::CheckFrame(filter, memory.data(), nLength, 2048, offset, length)),
                  static_cast<int>(expected[i]))
            << "frame " << i;
    }
}

} // namespace
