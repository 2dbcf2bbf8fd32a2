// The AF_XDP module on its own, on the receiver end of a veth link: the
// checks every frame passes before its payload is handed over, the window
// of zeros behind a short payload, and the drops it counts. Needs real root
// and skips, saying why, without it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VethLink.h"
#include "public/xdp/XdpSocket.h"

using Kest_J62::CXdpSocket;
using KestTest::CBytes;
using KestTest::CVethLink;
using KestTest::MakePatternDatagram;

namespace
{

const char kGroup[] = "239.77.1.1";
const uint16_t kPort = 32200;
const std::size_t kWindow = CXdpSocket::kWindow;

class CXdpSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = KestTest::WhyNoRealCapabilities();
        if (!why.empty())
        {
            GTEST_SKIP() << "xdp receive mode: " << why;
        }
        ASSERT_TRUE(m_link.Create()) << m_link.Error();
        ASSERT_EQ(m_socket.Open(kGroup, kPort, CVethLink::kReceiverAddr, 0, false), 0);
    }

    void TearDown() override
    {
        m_socket.Close();
    }

    // The windows handed over until refLast's (at most five seconds), each
    // copied and its frame released; refLast's own window is the last.
    std::vector<CBytes> TakeUntil(const CBytes& refLast)
    {
        std::vector<CBytes> windows;
        const double deadline = KestTest::MonotonicSeconds() + 5.0;
        while (KestTest::MonotonicSeconds() < deadline)
        {
            char* lpPayload = nullptr;
            if (m_socket.Peek(lpPayload) > 0)
            {
                windows.emplace_back(lpPayload, lpPayload + kWindow);
                m_socket.Release();
                if (std::equal(refLast.begin(), refLast.end(), windows.back().begin()))
                {
                    break;
                }
            }
        }
        return windows;
    }

    uint64_t BadFrames()
    {
        uint64_t kernel = 0;
        uint64_t bad = 0;
        EXPECT_EQ(m_socket.GetDrops(kernel, bad), 0);
        return bad;
    }

    uint64_t KernelDrops()
    {
        uint64_t kernel = 0;
        uint64_t bad = 0;
        EXPECT_EQ(m_socket.GetDrops(kernel, bad), 0);
        return kernel;
    }

    // A poll loop that never ends stops the process instead of the run.
    KestTest::CWatchdog m_watchdog{90};
    CVethLink m_link;
    CXdpSocket m_socket;
};

CBytes Window(const CBytes& refPayload)
{
    return KestTest::BufferImage(refPayload, kWindow);
}

// ---------------------------------------------------------------------------
// Frames of the group that the program redirects: which are handed over.

struct CFrameCase
{
    const char* name;
    void (*mutate)(KestTest::CUdpFrame&);
    bool handedOver;
    std::size_t payloadCut; // bytes of the payload that the UDP length leaves out
    bool badChecksum = false; // dropped for its UDP checksum, the cause the summary names apart
};

void PrintTo(const CFrameCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

// The UDP checksum field as the frame's builder computes it.
uint16_t UdpChecksumField(const KestTest::CUdpFrame& refFrame)
{
    KestTest::CUdpFrame computed = refFrame;
    computed.m_udpChecksumField = -1;
    const CBytes frame = KestTest::BuildFrame(computed);
    const std::size_t at = 14 + (frame[14] & 0x0Fu) * 4 + 6;
    return static_cast<uint16_t>((frame[at] << 8) | frame[at + 1]);
}

// Changes one word of the record so that the UDP sum computes to 0, which
// goes on the wire as 0xFFFF (0 meaning "no checksum").
void MakeUdpSumZero(KestTest::CUdpFrame& refFrame)
{
    const uint32_t field = UdpChecksumField(refFrame);
    uint8_t* const lpWord = &refFrame.m_payload[6]; // an even offset in the datagram
    uint32_t word = static_cast<uint32_t>((lpWord[0] << 8) | lpWord[1]) + (field == 0xFFFF ? 0 : field);
    word = (word & 0xFFFF) + (word >> 16);
    lpWord[0] = static_cast<uint8_t>(word >> 8);
    lpWord[1] = static_cast<uint8_t>(word);
    if (UdpChecksumField(refFrame) != 0xFFFF)
    {
        ADD_FAILURE() << "the sum did not come to zero";
    }
    refFrame.m_udpChecksumField = 0xFFFF;
}

const CFrameCase kFrameCases[] = {
    {"Intact", [](KestTest::CUdpFrame&) {}, true, 0},
    {"NoUdpChecksum", [](KestTest::CUdpFrame& refFrame) { refFrame.m_udpChecksum = false; }, true, 0},
    {"IpOptions", [](KestTest::CUdpFrame& refFrame) { refFrame.m_ipOptionWords = 3; }, true, 0},
    {"PaddingAfterThePacketReadsZero", [](KestTest::CUdpFrame& refFrame) { refFrame.m_padding = 40; }, true, 0},
    {"UdpLengthShortOfTheIpPayload",
     [](KestTest::CUdpFrame& refFrame) {
         refFrame.m_udpChecksum = false;
         refFrame.m_udpLengthDelta = -4;
     },
     true, 4},
    {"UdpSumOfZeroSentAsAllOnes", MakeUdpSumZero, true, 0},
    {"BadUdpChecksum", [](KestTest::CUdpFrame& refFrame) { refFrame.m_badUdpChecksum = true; }, false, 0, true},
    {"AllOnesWithAWrongSum",
     [](KestTest::CUdpFrame& refFrame) {
         if (UdpChecksumField(refFrame) == 0xFFFF)
         {
             ADD_FAILURE() << "the payload's own sum is zero";
         }
         refFrame.m_udpChecksumField = 0xFFFF;
     },
     false, 0, true},
    {"BadIpChecksum", [](KestTest::CUdpFrame& refFrame) { refFrame.m_badIpChecksum = true; }, false, 0},
    {"UdpLengthOverTheIpPayload",
     [](KestTest::CUdpFrame& refFrame) {
         refFrame.m_udpChecksum = false;
         refFrame.m_udpLengthDelta = 4;
     },
     false, 0},
    {"UdpLengthUnderItsHeader",
     [](KestTest::CUdpFrame& refFrame) {
         refFrame.m_udpChecksum = false;
         refFrame.m_udpLengthDelta = -static_cast<int32_t>(refFrame.m_payload.size()) - 4;
     },
     false, 0},
    {"IpTotalLengthOneByteOverTheFrame", [](KestTest::CUdpFrame& refFrame) { refFrame.m_ipLengthDelta = 1; }, false,
     0},
    {"IpTotalLengthUnderItsHeaders",
     [](KestTest::CUdpFrame& refFrame) {
         refFrame.m_ipLengthDelta = -static_cast<int32_t>(refFrame.m_payload.size()) - 4;
     },
     false, 0},
    {"FrameCutShort", [](KestTest::CUdpFrame& refFrame) { refFrame.m_cut = 10; }, false, 0},
};

class CXdpFrameTest : public CXdpSocketTest, public ::testing::WithParamInterface<CFrameCase>
{
};

TEST_P(CXdpFrameTest, OnlyIntactFramesAreHandedOverAndTheOthersCounted)
{
    const CFrameCase& refCase = GetParam();
    const CBytes payload = MakePatternDatagram(0x00, 0x01, 101, 5);
    KestTest::CUdpFrame spec = m_link.Frame(kGroup, kPort, payload);
    refCase.mutate(spec);
    const CBytes last = MakePatternDatagram(0x10, 0x02, 228, 6);
    ASSERT_TRUE(m_link.Send({KestTest::BuildFrame(spec), KestTest::BuildFrame(m_link.Frame(kGroup, kPort, last))}));

    const std::vector<CBytes> windows = TakeUntil(last);
    ASSERT_FALSE(windows.empty());
    ASSERT_TRUE(windows.back() == Window(last));
    if (refCase.handedOver)
    {
        ASSERT_EQ(windows.size(), 2u);
        // The payload as sent: a case may have changed it.
        const CBytes& refSent = spec.m_payload;
        const CBytes expected(refSent.begin(), refSent.end() - static_cast<long>(refCase.payloadCut));
        EXPECT_TRUE(windows[0] == Window(expected)) << "payload, then zeros to 1024";
        EXPECT_EQ(BadFrames(), 0u);
    }
    else
    {
        EXPECT_EQ(windows.size(), 1u);
        EXPECT_EQ(BadFrames(), 1u);
    }
    EXPECT_EQ(m_socket.BadChecksums(), refCase.badChecksum ? 1u : 0u);
    EXPECT_EQ(m_socket.RefusedFrames(), 0u) << "a frame the kernel too would take";
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpFrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<CFrameCase>& refInfo) { return refInfo.param.name; });

// ---------------------------------------------------------------------------
// A full ring: the kernel's drops are counted, and frames whose memory held
// long datagrams before hand over short ones with zeros behind them.

TEST_F(CXdpSocketTest, OverflowIsCountedAndReusedFramesReadZeroBehindShortPayloads)
{
    const uint32_t sent = CXdpSocket::kRingSize + 512;
    std::vector<CBytes> frames;
    for (uint32_t i = 0; i < sent; ++i)
    {
        frames.push_back(KestTest::BuildFrame(m_link.Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 1400, i))));
        if (frames.size() == 256)
        {
            ASSERT_TRUE(m_link.Send(frames));
            frames.clear();
        }
    }
    ASSERT_TRUE(m_link.Send(frames));
    // Nothing has been taken yet: everything past the ring is lost.
    const CBytes last = MakePatternDatagram(0x10, 0x01, 20, 99);
    ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(m_link.Frame(kGroup, kPort, last))));

    char* lpPayload = nullptr;
    uint32_t taken = 0;
    while (m_socket.Peek(lpPayload) > 0)
    {
        ++taken;
        m_socket.Release();
    }
    EXPECT_LE(taken, CXdpSocket::kRingSize);
    EXPECT_GT(taken, 0u);
    EXPECT_GE(KernelDrops(), 1u) << "frames past the ring must be counted";

    // Every frame's memory now held a 1400-byte datagram once.
    for (uint32_t i = 0; i < 64; ++i)
    {
        const CBytes small = MakePatternDatagram(0x00, 0x01, i % 12, 1000 + i);
        ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(m_link.Frame(kGroup, kPort, small))));
        const std::vector<CBytes> windows = TakeUntil(small);
        ASSERT_FALSE(windows.empty());
        EXPECT_TRUE(windows.back() == Window(small)) << "frame " << i;
    }
    EXPECT_EQ(BadFrames(), 0u);
}

TEST_F(CXdpSocketTest, WritesOfACallbackIntoItsRecordDoNotShowInLaterFrames)
{
    // Every frame's memory goes round once with a record the callback
    // overwrites entirely, then short payloads land in the same memory.
    const uint32_t total = CXdpSocket::kFrames + 128;
    const uint32_t batch = 64;
    uint32_t seen = 0;
    for (uint32_t first = 0; first < total; first += batch)
    {
        std::vector<CBytes> payloads;
        std::vector<CBytes> frames;
        for (uint32_t i = first; i < first + batch; ++i)
        {
            payloads.push_back(MakePatternDatagram(0x00, 0x01, i % 24, i));
            frames.push_back(KestTest::BuildFrame(m_link.Frame(kGroup, kPort, payloads.back())));
        }
        ASSERT_TRUE(m_link.Send(frames));
        for (const CBytes& refPayload : payloads)
        {
            char* lpPayload = nullptr;
            const double deadline = KestTest::MonotonicSeconds() + 5.0;
            while (m_socket.Peek(lpPayload) <= 0 && KestTest::MonotonicSeconds() < deadline)
            {
            }
            ASSERT_NE(lpPayload, nullptr);
            ASSERT_TRUE(CBytes(lpPayload, lpPayload + kWindow) == Window(refPayload)) << "datagram " << seen;
            // A callback may write anywhere in its record: header and the
            // largest record.
            std::memset(lpPayload, 0xFF, 6 + 228);
            m_socket.Release();
            ++seen;
        }
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(BadFrames(), 0u);
    EXPECT_EQ(KernelDrops(), 0u);
}

TEST_F(CXdpSocketTest, CloseDetachesAndAllowsAnotherOpen)
{
    EXPECT_TRUE(CVethLink::XdpAttached());
    m_socket.Close();
    EXPECT_FALSE(m_socket.IsOpen());
    EXPECT_FALSE(CVethLink::XdpAttached());
    m_socket.Close();
    ASSERT_EQ(m_socket.Open(kGroup, kPort, CVethLink::kReceiverAddr, 0, true), 0) << "copy mode on request";
    const CBytes last = MakePatternDatagram(0x00, 0x01, 101, 7);
    ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(m_link.Frame(kGroup, kPort, last))));
    const std::vector<CBytes> windows = TakeUntil(last);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0] == Window(last));
}

} // namespace
