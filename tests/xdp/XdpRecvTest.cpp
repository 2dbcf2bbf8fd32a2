// The xdp receive mode as a host sees it: the shared object started with
// receive_mode=xdp on the receiver end of a veth link, whose other end lies
// in a second namespace and writes whole frames. Every case needs real root
// (CAP_NET_ADMIN, CAP_NET_RAW, CAP_BPF) and skips, saying why, without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RingFiles.h"
#include "KestGfexRing.h"
#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"
#include "VethLink.h"

using KestTest::CALLBACK_L1;
using KestTest::CALLBACK_L2;
using KestTest::CBytes;
using KestTest::CLogPattern;
using KestTest::CReceiverConfig;
using KestTest::CRecordedCall;
using KestTest::CRecordingSpi;
using KestTest::CVethLink;
using KestTest::MakePatternDatagram;
using KestTest::ReceiverLine;
using KestTest::ServiceLine;

namespace
{

const char kGroup[] = "239.77.0.1";
const char kOtherGroup[] = "239.77.0.2";
const uint16_t kPort = 32100;
const std::size_t kWindow = 1024;
const std::size_t kHeader = 6;

// What a receiver made of some frames: the callbacks and the count of polls
// that returned 1, both up to the sentinel datagram sent after them.
struct CExchange
{
    std::vector<CRecordedCall> calls;
    int32_t taken = 0;
    bool sentinelSeen = false;
};

const CBytes& Sentinel()
{
    static const CBytes sentinel = MakePatternDatagram(0x00, 0x01, 101, 4242);
    return sentinel;
}

CBytes Window(const CBytes& refDatagram)
{
    return KestTest::BufferImage(refDatagram, kWindow);
}

// Descriptors opened since refBefore, files (the log) aside: sockets and
// BPF objects left behind show here.
std::vector<std::string> NewDescriptors(const std::set<int>& refBefore)
{
    std::vector<std::string> found;
    for (int fd : KestTest::OpenFds())
    {
        const std::string target = KestTest::FdTarget(fd);
        if (refBefore.count(fd) == 0 && !target.empty() && target[0] != '/')
        {
            found.push_back(std::to_string(fd) + " -> " + target);
        }
    }
    return found;
}

// What a failed start in xdp mode writes: the failed step's line, then the
// start's own two lines directly after it.
std::vector<CLogPattern> FailedXdpStart(const CLogPattern& refStep)
{
    return {refStep, ReceiverLine('E', "Init", "_StartXdp failed"), ReceiverLine('E', "KestStart", "_Init error")};
}

// Loads "return XDP_PASS" and attaches it to ifindex through a BPF link;
// the link's descriptor, or -1.
int AttachPassProgram(unsigned nIfIndex)
{
    const uint64_t insns[] = {
        0x00000002000000b7ULL, // r0 = XDP_PASS
        0x0000000000000095ULL, // exit
    };
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.prog_type = BPF_PROG_TYPE_XDP;
    attr.expected_attach_type = BPF_XDP;
    attr.insn_cnt = 2;
    attr.insns = reinterpret_cast<uint64_t>(insns);
    attr.license = reinterpret_cast<uint64_t>("GPL");
    const int prog = static_cast<int>(syscall(__NR_bpf, BPF_PROG_LOAD, &attr, sizeof(attr)));
    if (prog < 0)
    {
        return -1;
    }
    std::memset(&attr, 0, sizeof(attr));
    attr.link_create.prog_fd = static_cast<uint32_t>(prog);
    attr.link_create.target_ifindex = nIfIndex;
    attr.link_create.attach_type = BPF_XDP;
    attr.link_create.flags = XDP_FLAGS_SKB_MODE;
    const int link = static_cast<int>(syscall(__NR_bpf, BPF_LINK_CREATE, &attr, sizeof(attr)));
    close(prog);
    return link;
}

class CXdpRecvTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = KestTest::WhyNoRealCapabilities();
        if (!why.empty())
        {
            GTEST_SKIP() << "xdp receive mode: " << why;
        }
        ASSERT_TRUE(m_link.Create(Queues())) << m_link.Error();
    }

    void TearDown() override
    {
        for (CKestNetGfexMdApi* lpApi : m_apis)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        }
        m_apis.clear();
    }

    virtual int Queues() const { return 1; }

    // The receiver on the link's receiver end, in the mode given.
    static CReceiverConfig Config(const char* lpMode)
    {
        CReceiverConfig config(kGroup, kPort);
        config.m_localAddr = CVethLink::kReceiverAddr;
        config.m_cpuCore = "-1";
        config.m_logLevel = "15";
        config.m_extraKeys = {{"receive_mode", lpMode}};
        return config;
    }

    // Creates a receiver and starts it on a fresh file of the configuration.
    CKestNetGfexMdApi* Start(CRecordingSpi& refSpi, const CReceiverConfig& refConfig, int32_t& refResult)
    {
        const std::string path = refConfig.Write(std::string("md-") + std::to_string(m_apis.size()) + ".ini");
        EXPECT_FALSE(path.empty());
        CKestNetGfexMdApi* lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        m_apis.push_back(lpApi);
        refResult = lpApi->KestStart(refSpi, path.c_str());
        return lpApi;
    }

    CKestNetGfexMdApi* Start(CRecordingSpi& refSpi, const char* lpMode)
    {
        int32_t result = -9;
        CKestNetGfexMdApi* lpApi = Start(refSpi, Config(lpMode), result);
        EXPECT_EQ(result, 0) << "start in " << lpMode << " mode";
        return lpApi;
    }

    void Destroy(CKestNetGfexMdApi* lpApi)
    {
        for (std::size_t i = 0; i < m_apis.size(); ++i)
        {
            if (m_apis[i] == lpApi)
            {
                m_apis.erase(m_apis.begin() + static_cast<long>(i));
                break;
            }
        }
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
    }

    KestTest::CUdpFrame Frame(const char* lpDstIp, uint16_t nPort, const CBytes& refPayload) const
    {
        return m_link.Frame(lpDstIp, nPort, refPayload);
    }

    // Sends the frames, then the sentinel to the group, and polls until the
    // sentinel's callback (at most five seconds).
    CExchange Exchange(CKestNetGfexMdApi& refApi, CRecordingSpi& refSpi, const std::vector<CBytes>& refFrames)
    {
        CExchange result;
        std::vector<CBytes> frames = refFrames;
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, Sentinel())));
        const std::size_t before = refSpi.m_calls.size();
        EXPECT_TRUE(m_link.Send(frames));
        const CRecordedCall sentinel = {CALLBACK_L1, nullptr, Window(Sentinel()), nullptr};
        const double deadline = KestTest::MonotonicSeconds() + 5.0;
        while (KestTest::MonotonicSeconds() < deadline)
        {
            const int32_t polled = refApi.KestRecv();
            EXPECT_GE(polled, 0);
            if (polled < 0)
            {
                break;
            }
            result.taken += polled;
            if (refSpi.m_calls.size() > before && refSpi.m_calls.back() == sentinel)
            {
                result.sentinelSeen = true;
                result.taken -= 1;
                break;
            }
        }
        result.calls.assign(refSpi.m_calls.begin() + static_cast<long>(before), refSpi.m_calls.end());
        if (result.sentinelSeen)
        {
            result.calls.pop_back();
        }
        return result;
    }

    // A poll loop that never ends stops the process instead of the run.
    KestTest::CWatchdog m_watchdog{90};
    CVethLink m_link;
    std::vector<CKestNetGfexMdApi*> m_apis;
};

// ---------------------------------------------------------------------------
// The datagram cases: xdp mode hands over what socket mode hands over.

struct CDatagramCase
{
    const char* name;
    uint8_t type0;
    uint8_t type1;
    std::size_t recordLength;
    bool delivered; // a callback runs
    std::size_t padding;
};

void PrintTo(const CDatagramCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CDatagramCase kDatagramCases[] = {
    {"Level1Data", 0x00, 0x01, 101, true, 0},
    {"Level2Arbi", 0x10, 0x01, 228, true, 0},
    {"Level2Best", 0x10, 0x02, 228, true, 0},
    {"Level1Event", 0x00, 0x02, 101, false, 0},
    {"Raw0Data", 0x00, 0x03, 101, false, 0},
    {"Level1DataLittleEndian", 0x01, 0x00, 101, false, 0},
    {"Level2BestLittleEndian", 0x02, 0x10, 228, false, 0},
    {"AboveLevel2", 0x10, 0x03, 228, false, 0},
    {"Short10Bytes", 0x00, 0x01, 4, true, 0},
    {"ShortWithEthernetPadding", 0x10, 0x01, 2, true, 14},
    {"HeaderOnly", 0x00, 0x01, 0, true, 0},
    {"Exactly1024Bytes", 0x10, 0x02, kWindow - kHeader, true, 0},
    {"Over1024BytesIsCut", 0x00, 0x01, 1400 - kHeader, true, 0},
};

class CXdpDatagramTest : public CXdpRecvTest, public ::testing::WithParamInterface<CDatagramCase>
{
};

TEST_P(CXdpDatagramTest, XdpModeHandsOverWhatSocketModeHandsOver)
{
    const CDatagramCase& refCase = GetParam();
    const CBytes datagram = MakePatternDatagram(refCase.type0, refCase.type1, refCase.recordLength, 17);
    KestTest::CUdpFrame spec = Frame(kGroup, kPort, datagram);
    spec.m_padding = refCase.padding;
    const CBytes frame = KestTest::BuildFrame(spec);
    // A long datagram first, so that a window not cleared would show its
    // bytes behind a short one in either mode.
    const CBytes full = MakePatternDatagram(0x00, 0x02, 1400, 3);
    const std::vector<CBytes> frames = {KestTest::BuildFrame(Frame(kGroup, kPort, full)), frame};

    CRecordingSpi socketSpi;
    CKestNetGfexMdApi* lpSocket = Start(socketSpi, "socket");
    const CExchange bySocket = Exchange(*lpSocket, socketSpi, frames);
    Destroy(lpSocket);

    CRecordingSpi xdpSpi;
    CKestNetGfexMdApi* lpXdp = Start(xdpSpi, "xdp");
    const CExchange byXdp = Exchange(*lpXdp, xdpSpi, frames);

    ASSERT_TRUE(bySocket.sentinelSeen);
    ASSERT_TRUE(byXdp.sentinelSeen);
    EXPECT_EQ(bySocket.taken, 2);
    ASSERT_EQ(bySocket.calls.size(), refCase.delivered ? 1u : 0u);
    if (refCase.delivered)
    {
        EXPECT_EQ(bySocket.calls[0].m_kind, refCase.type0 == 0 ? CALLBACK_L1 : CALLBACK_L2);
        EXPECT_TRUE(bySocket.calls[0].m_buffer == Window(datagram)) << "datagram, then zeros, cut at 1024";
    }
    EXPECT_EQ(byXdp.taken, bySocket.taken);
    EXPECT_TRUE(byXdp.calls == bySocket.calls) << "the same callbacks with the same 1024 bytes";
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpDatagramTest, ::testing::ValuesIn(kDatagramCases),
                         [](const ::testing::TestParamInfo<CDatagramCase>& refInfo) { return refInfo.param.name; });

// The interface's MTU against the frames the mode takes (2048-byte frames,
// 256 bytes of them the kernel's headroom): up to the largest MTU whose
// frames fit, the longest datagram the MTU allows is cut at 1024 bytes as in
// socket mode; above it the start fails, naming the MTU and the limit,
// instead of dropping every long datagram.
struct CMtuCase
{
    const char* name;
    int mtu;
    bool started; // in xdp mode
};

void PrintTo(const CMtuCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CMtuCase kMtuCases[] = {
    {"Ethernet1500", 1500, true},
    {"LargestTaken", 1774, true},
    {"OneAboveTheLargest", 1775, false},
    {"Jumbo9000", 9000, false},
};

class CXdpMtuTest : public CXdpRecvTest, public ::testing::WithParamInterface<CMtuCase>
{
};

TEST_P(CXdpMtuTest, LongestDatagramIsCutOrTheStartSaysWhy)
{
    const CMtuCase& refCase = GetParam();
    ASSERT_TRUE(m_link.SetMtu(refCase.mtu)) << m_link.Error();
    // The longest datagram the MTU carries, and one of 1760 bytes where it
    // fits.
    std::vector<CBytes> datagrams = {
        MakePatternDatagram(0x10, 0x02, static_cast<std::size_t>(refCase.mtu) - 28 - kHeader, 89)};
    if (refCase.mtu - 28 > 1760)
    {
        datagrams.push_back(MakePatternDatagram(0x00, 0x01, 1760 - kHeader, 97));
    }
    std::vector<CBytes> frames;
    for (const CBytes& refDatagram : datagrams)
    {
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, refDatagram)));
    }

    CRecordingSpi socketSpi;
    CKestNetGfexMdApi* lpSocket = Start(socketSpi, "socket");
    const CExchange bySocket = Exchange(*lpSocket, socketSpi, frames);
    Destroy(lpSocket);
    ASSERT_TRUE(bySocket.sentinelSeen);
    ASSERT_EQ(bySocket.calls.size(), datagrams.size()) << "socket mode cuts, never drops";
    for (std::size_t i = 0; i < datagrams.size(); ++i)
    {
        EXPECT_TRUE(bySocket.calls[i].m_buffer == Window(datagrams[i])) << "datagram " << i;
    }

    CRecordingSpi xdpSpi;
    if (refCase.started)
    {
        CKestNetGfexMdApi* lpXdp = Start(xdpSpi, "xdp");
        const CExchange byXdp = Exchange(*lpXdp, xdpSpi, frames);
        ASSERT_TRUE(byXdp.sentinelSeen);
        EXPECT_EQ(byXdp.taken, bySocket.taken);
        EXPECT_TRUE(byXdp.calls == bySocket.calls) << "the same callbacks with the same 1024 bytes";
        EXPECT_EQ(KestTest::CountMatching(KestTest::LogLines(),
                                          ServiceLine('I', "Open", "xdp receive on xr0 queue 0: native XDP, .*")),
                  1u)
            << KestTest::Dump(KestTest::LogLines());
        return;
    }
    KestTest::CStdoutCapture capture;
    int32_t result = 0;
    CKestNetGfexMdApi* lpXdp = Start(xdpSpi, Config("xdp"), result);
    const std::string out = capture.Stop();
    EXPECT_EQ(result, -2);
    const std::string mtu = std::to_string(refCase.mtu);
    EXPECT_TRUE(KestTest::ConsecutiveLines(
        KestTest::SplitLines(out),
        FailedXdpStart(ServiceLine('E', "_CheckMtu",
                                   "xr0 has an MTU of " + mtu +
                                       " bytes: receive_mode xdp takes frames of at most 1792 bytes, an MTU of at "
                                       "most 1774 \\(the Ethernet header and a VLAN tag beside it\\); lower the "
                                       "MTU or use receive_mode socket"))))
        << out;
    EXPECT_FALSE(CVethLink::XdpAttached());
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_EQ(lpXdp->KestRecv(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpMtuTest, ::testing::ValuesIn(kMtuCases),
                         [](const ::testing::TestParamInfo<CMtuCase>& refInfo) { return refInfo.param.name; });

TEST_F(CXdpRecvTest, ZeroLengthDatagramIsTakenAndPollsZeroInBothModes)
{
    const std::vector<CBytes> frames = {KestTest::BuildFrame(Frame(kGroup, kPort, CBytes()))};
    CRecordingSpi socketSpi;
    CKestNetGfexMdApi* lpSocket = Start(socketSpi, "socket");
    const CExchange bySocket = Exchange(*lpSocket, socketSpi, frames);
    Destroy(lpSocket);
    CRecordingSpi xdpSpi;
    const CExchange byXdp = Exchange(*Start(xdpSpi, "xdp"), xdpSpi, frames);

    ASSERT_TRUE(bySocket.sentinelSeen);
    ASSERT_TRUE(byXdp.sentinelSeen);
    EXPECT_EQ(bySocket.taken, 0);
    EXPECT_EQ(byXdp.taken, 0);
    EXPECT_TRUE(bySocket.calls.empty());
    EXPECT_TRUE(byXdp.calls.empty());
}

// An xdp-mode receiver that publishes a ring: a ring-mode reader beside it
// gets every datagram it took, the empty one and the sentinel included, with
// the same callbacks and bytes, and the ring counts the empty one too.
TEST_F(CXdpRecvTest, XdpPublisherFillsTheRingAReaderTakesEveryDatagramFrom)
{
    const KestTest::CRingName ring("xdp");
    CReceiverConfig publisherConfig = Config("xdp");
    publisherConfig.m_extraKeys.push_back({"publish_ring", ring.Name()});
    CRecordingSpi publisherSpi;
    int32_t result = -9;
    CKestNetGfexMdApi* lpPublisher = Start(publisherSpi, publisherConfig, result);
    ASSERT_EQ(result, 0);
    CReceiverConfig readerConfig = Config("ring");
    readerConfig.m_extraKeys.push_back({"ring_name", ring.Name()});
    CRecordingSpi readerSpi;
    CKestNetGfexMdApi* lpReader = Start(readerSpi, readerConfig, result);
    ASSERT_EQ(result, 0);
    std::vector<CBytes> frames = {KestTest::BuildFrame(Frame(kGroup, kPort, CBytes()))};
    for (uint32_t i = 0; i < 20; ++i)
    {
        frames.push_back(KestTest::BuildFrame(
            Frame(kGroup, kPort, MakePatternDatagram(i % 2 == 0 ? 0x00 : 0x10, 0x01, 50 + 40 * i, i + 1))));
    }
    const CExchange byXdp = Exchange(*lpPublisher, publisherSpi, frames);
    ASSERT_TRUE(byXdp.sentinelSeen);
    for (int i = 0; i < 1000 && readerSpi.m_calls.size() < publisherSpi.m_calls.size(); ++i)
    {
        (void)lpReader->KestRecv();
    }
    EXPECT_EQ(lpReader->KestRecv(), 0);
    ASSERT_EQ(readerSpi.m_calls.size(), publisherSpi.m_calls.size());
    EXPECT_TRUE(readerSpi.m_calls == publisherSpi.m_calls);
    Destroy(lpPublisher);
    const std::string bytes = KestTest::ReadFile(ring.Path());
    ASSERT_GE(bytes.size(), sizeof(KestGfexRingHeader));
    KestGfexRingHeader header;
    std::memcpy(static_cast<void*>(&header), bytes.data(), sizeof(header));
    EXPECT_EQ(header.published.load(), frames.size() + 1) << "the frames and the sentinel";
    EXPECT_EQ(header.state.load(), KEST_GFEX_RING_STATE_CLOSED);
}

// Datagrams longer than a slot's 1024 bytes, published in both modes into a
// ring of four slots, twice round it: every slot holds at most 1024 bytes,
// the datagram's first ones, with its length as it arrived beside them (in
// xdp mode; socket mode reads at most 1024), and no slot's header, nor what
// lies past the ring's last slot, is written over.
class CXdpOversizeTest : public CXdpRecvTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(CXdpOversizeTest, EverySlotHoldsAtMost1024BytesAndTheNextSlotIsIntact)
{
    const bool bXdp = std::string(GetParam()) == "xdp";
    ASSERT_TRUE(m_link.SetMtu(1500)) << m_link.Error();
    const KestTest::CRingName ring("oversize");
    CReceiverConfig config = Config(GetParam());
    config.m_extraKeys.push_back({"publish_ring", ring.Name()});
    config.m_extraKeys.push_back({"ring_slots", "4"});
    CRecordingSpi spi;
    int32_t result = -9;
    CKestNetGfexMdApi* lpPublisher = Start(spi, config, result);
    ASSERT_EQ(result, 0);
    // 1024, one more, 1400, and the most a 1500-byte MTU carries; twice.
    const std::size_t lengths[] = {1024, 1025, 1400, 1500 - 28};
    std::vector<CBytes> datagrams;
    for (int round = 0; round < 2; ++round)
    {
        for (std::size_t length : lengths)
        {
            datagrams.push_back(MakePatternDatagram(0x00, 0x01, length - kHeader, 31 * datagrams.size() + 7));
        }
    }
    std::vector<CBytes> frames;
    for (const CBytes& refDatagram : datagrams)
    {
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, refDatagram)));
    }
    const CExchange exchange = Exchange(*lpPublisher, spi, frames);
    ASSERT_TRUE(exchange.sentinelSeen);
    ASSERT_EQ(exchange.calls.size(), datagrams.size());
    datagrams.push_back(Sentinel());
    const std::string bytes = KestTest::ReadFile(ring.Path());
    ASSERT_EQ(bytes.size(), KEST_GFEX_RING_HEADER_SIZE + 4 * sizeof(KestGfexRingSlot));
    alignas(64) static char image[KEST_GFEX_RING_HEADER_SIZE + 4 * sizeof(KestGfexRingSlot)];
    std::memcpy(image, bytes.data(), bytes.size());
    KestGfexRingLayout layout{};
    ASSERT_EQ(KestGfexRingCheckHeader(image, bytes.size(), &layout), KEST_GFEX_RING_OK);
    const uint64_t published = reinterpret_cast<const KestGfexRingHeader*>(image)->published.load();
    ASSERT_EQ(published, datagrams.size());
    for (uint64_t n = published - 3; n <= published; ++n)
    {
        SCOPED_TRACE("datagram " + std::to_string(n));
        const KestGfexRingSlot* lpSlot = KestGfexRingSlotOf(image, layout, n);
        const CBytes& refDatagram = datagrams[n - 1];
        const std::size_t held = refDatagram.size() < 1024 ? refDatagram.size() : 1024;
        EXPECT_EQ(lpSlot->sequence.load(), 2 * n) << "a slot's header written over";
        EXPECT_EQ(lpSlot->length.load(), held);
        EXPECT_EQ(lpSlot->original_length.load(), bXdp ? refDatagram.size() : held);
        EXPECT_EQ(std::memcmp(lpSlot->data, refDatagram.data(), held), 0);
    }
    // The receiver goes on after them, its own ring and callbacks intact.
    const CExchange again = Exchange(*lpPublisher, spi, {});
    EXPECT_TRUE(again.sentinelSeen);
}

INSTANTIATE_TEST_SUITE_P(Modes, CXdpOversizeTest, ::testing::Values("socket", "xdp"),
                         [](const ::testing::TestParamInfo<const char*>& refInfo) {
                             return std::string(refInfo.param);
                         });

// ---------------------------------------------------------------------------
// What the program leaves to the kernel, and what never reaches a callback.

enum EKernelSocket
{
    KERNEL_NONE,
    KERNEL_OTHER_PORT,
    KERNEL_OTHER_GROUP,
    KERNEL_UNICAST,
    KERNEL_GROUP,
};

struct CFilterCase
{
    const char* name;
    EKernelSocket receivedBy; // the plain kernel socket that gets the datagram
};

void PrintTo(const CFilterCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CFilterCase kFilterCases[] = {
    {"OtherPort", KERNEL_OTHER_PORT},
    {"OtherGroup", KERNEL_OTHER_GROUP},
    {"Unicast", KERNEL_UNICAST},
    {"Fragments", KERNEL_GROUP},
    {"BadUdpChecksum", KERNEL_NONE},
};

class CXdpFilterTest : public CXdpRecvTest, public ::testing::WithParamInterface<CFilterCase>
{
};

TEST_P(CXdpFilterTest, NeverReachesACallbackWhileTheKernelKeepsItsTraffic)
{
    const CFilterCase& refCase = GetParam();
    const CBytes datagram = MakePatternDatagram(0x00, 0x01, 101, 23);
    std::vector<CBytes> frames;
    switch (refCase.receivedBy)
    {
    case KERNEL_OTHER_PORT:
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort + 1, datagram)));
        break;
    case KERNEL_OTHER_GROUP:
        frames.push_back(KestTest::BuildFrame(Frame(kOtherGroup, kPort, datagram)));
        break;
    case KERNEL_UNICAST:
        frames.push_back(KestTest::BuildFrame(Frame(CVethLink::kReceiverAddr, kPort, datagram)));
        break;
    case KERNEL_GROUP:
        frames = KestTest::BuildFragments(Frame(kGroup, kPort, datagram), 48);
        break;
    case KERNEL_NONE:
    {
        KestTest::CUdpFrame spec = Frame(kGroup, kPort, datagram);
        spec.m_badUdpChecksum = true;
        frames.push_back(KestTest::BuildFrame(spec));
        break;
    }
    }

    const int otherPort = KestTest::OpenGroupSocket(kGroup, kPort + 1, CVethLink::kReceiverAddr);
    const int otherGroup = KestTest::OpenGroupSocket(kOtherGroup, kPort, CVethLink::kReceiverAddr);
    const int unicast = KestTest::OpenUdpSocket(CVethLink::kReceiverAddr, kPort);
    const int group = KestTest::OpenGroupSocket(kGroup, kPort, CVethLink::kReceiverAddr);
    ASSERT_GE(otherPort, 0);
    ASSERT_GE(otherGroup, 0);
    ASSERT_GE(unicast, 0);
    ASSERT_GE(group, 0);
    const int sockets[] = {-1, otherPort, otherGroup, unicast, group};

    CRecordingSpi spi;
    const CExchange byXdp = Exchange(*Start(spi, "xdp"), spi, frames);
    ASSERT_TRUE(byXdp.sentinelSeen);
    EXPECT_EQ(byXdp.taken, 0);
    EXPECT_TRUE(byXdp.calls.empty());

    if (refCase.receivedBy != KERNEL_NONE)
    {
        const int fd = sockets[refCase.receivedBy];
        ASSERT_TRUE(KestTest::WaitReadable(fd)) << "the kernel must still get it";
        bool ok = false;
        EXPECT_EQ(KestTest::RecvNow(fd, ok), datagram);
    }
    // The group's own frames go to the AF_XDP socket, never to the kernel's.
    for (int i = 1; i < 5; ++i)
    {
        if (i != refCase.receivedBy)
        {
            EXPECT_FALSE(KestTest::IsReadable(sockets[i])) << "kernel socket " << i;
        }
    }
    for (int i = 1; i < 5; ++i)
    {
        close(sockets[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpFilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<CFilterCase>& refInfo) { return refInfo.param.name; });

TEST_F(CXdpRecvTest, PingStillWorksWhileAttached)
{
    CRecordingSpi spi;
    Start(spi, "xdp");
    ASSERT_TRUE(CVethLink::XdpAttached());
    EXPECT_TRUE(m_link.Ping()) << "ARP and ICMP must pass to the kernel";
}

// ---------------------------------------------------------------------------
// The counters and the summary line in xdp mode.

// The numbers of a summary line; ok false when the text is not one.
struct CSummary
{
    bool ok = false;
    unsigned long long received = 0;
    unsigned long long l1 = 0;
    unsigned long long l2 = 0;
    unsigned long long other = 0;
    unsigned long long drops = 0;
    long long rcvbuf = 0;
    bool undelivered = false; // burst mode's field is there
};

CSummary ParseSummary(const std::string& refText)
{
    static const std::regex pattern("received\\[(\\d+)\\] l1\\[(\\d+)\\] l2\\[(\\d+)\\] other\\[(\\d+)\\] "
                                    "kernel_drops\\[(\\d+)\\] rcvbuf\\[(-?\\d+)\\]( undelivered\\[\\d+\\])?"
                                    "( stamps_missing\\[\\d+\\])?");
    std::smatch match;
    CSummary summary;
    if (std::regex_match(refText, match, pattern))
    {
        summary.ok = true;
        summary.received = std::stoull(match[1]);
        summary.l1 = std::stoull(match[2]);
        summary.l2 = std::stoull(match[3]);
        summary.other = std::stoull(match[4]);
        summary.drops = std::stoull(match[5]);
        summary.rcvbuf = std::stoll(match[6]);
        summary.undelivered = match[7].matched;
    }
    return summary;
}

// The group's kernel socket as /proc/net/udp of this namespace shows it:
// the bytes queued on it and its drops. false when no socket is bound to
// the group and port.
bool GroupSocketQueue(uint64_t& refQueued, uint64_t& refDrops)
{
    struct in_addr group;
    inet_pton(AF_INET, kGroup, &group);
    char local[32];
    std::snprintf(local, sizeof(local), "%08X:%04X", group.s_addr, kPort);
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        std::string remote;
        std::string state;
        std::string queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address != local)
        {
            continue;
        }
        // tx_queue:rx_queue in hex; the drops are the last field.
        refQueued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        std::string field;
        while (fields >> field)
        {
            refDrops = std::stoull(field);
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Frames of the group that the kernel's receive path refuses or takes: in
// socket mode the kernel decides, and xdp mode must decide alike, counting
// what it drops.

struct CKernelCase
{
    const char* name;
    void (*mutate)(KestTest::CUdpFrame&);
    bool kernelTakes;
};

void PrintTo(const CKernelCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

void SetMac(KestTest::CUdpFrame& refFrame, std::initializer_list<uint8_t> mac)
{
    std::copy(mac.begin(), mac.end(), refFrame.m_dstMac);
}

// 4-byte words of options; what the list leaves free is end of list.
void SetOptions(KestTest::CUdpFrame& refFrame, std::initializer_list<uint8_t> options)
{
    refFrame.m_ipOptions.assign(options.begin(), options.end());
    refFrame.m_ipOptions.resize((refFrame.m_ipOptions.size() + 3) & ~static_cast<std::size_t>(3), 0);
}

const CKernelCase kKernelCases[] = {
    {"Plain", [](KestTest::CUdpFrame&) {}, true},
    {"BroadcastMac", [](KestTest::CUdpFrame& refFrame) { SetMac(refFrame, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); },
     true},
    {"AnotherMulticastMac",
     [](KestTest::CUdpFrame& refFrame) { SetMac(refFrame, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}); }, true},
    {"AnotherHostsUnicastMac",
     [](KestTest::CUdpFrame& refFrame) { SetMac(refFrame, {0x02, 0x00, 0x00, 0x00, 0x99, 0x01}); }, false},
    {"NopOptions", [](KestTest::CUdpFrame& refFrame) { refFrame.m_ipOptionWords = 2; }, true},
    {"EndOfListThenAnything", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {0x00, 0x44, 0x01, 0x02}); },
     true},
    {"RouterAlert", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {148, 4, 0, 0}); }, true},
    {"RecordRoute", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {1, 7, 7, 4, 0, 0, 0, 0}); }, true},
    {"RecordRouteFull",
     [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {1, 7, 7, 8, 10, 77, 0, 2}); }, true},
    {"Timestamp", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
     true},
    {"UnknownOption", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {158, 4, 1, 2}); }, true},
    {"LooseSourceRoute",
     [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {1, 131, 7, 4, 10, 77, 0, 1}); }, false},
    {"StrictSourceRoute",
     [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {1, 137, 7, 4, 10, 77, 0, 1}); }, false},
    {"OptionLengthPastTheHeader", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {148, 8, 0, 0}); },
     false},
    {"OptionLengthUnderTwo", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {158, 1, 0, 0}); }, false},
    {"OptionCutByTheHeaderEnd", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {1, 1, 1, 158}); },
     false},
    {"RecordRoutePointerUnderFour",
     [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {1, 7, 7, 3, 0, 0, 0, 0}); }, false},
    {"RecordRouteTwice",
     [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {7, 3, 4, 7, 3, 4, 0, 0}); }, false},
    {"TimestampOverflowSpent", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {68, 4, 5, 0xF0}); },
     false},
    {"RouterAlertTooShort", [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {148, 2, 1, 1}); }, false},
    {"Cipso",
     [](KestTest::CUdpFrame& refFrame) { SetOptions(refFrame, {134, 8, 0, 0, 0, 1, 7, 2}); }, false},
    {"SourceZero", [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = "0.0.0.0"; }, false},
    {"SourceLoopback", [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = "127.0.0.1"; }, false},
    // Of 127/8 but no address of the namespace's (lo has 127.0.0.1 alone):
    // only the loopback rule refuses it, route_localnet being off.
    {"SourceLoopbackNet", [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = "127.1.2.3"; }, false},
    {"SourceMulticast", [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = "224.0.0.5"; }, false},
    {"SourceLimitedBroadcast", [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = "255.255.255.255"; }, false},
    {"SourceIsTheReceiversAddress",
     [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = CVethLink::kReceiverAddr; }, false},
    {"SourceAnotherOnTheLink", [](KestTest::CUdpFrame& refFrame) { refFrame.m_srcIp = "10.77.0.9"; }, true},
};

class CXdpKernelTest : public CXdpRecvTest, public ::testing::WithParamInterface<CKernelCase>
{
};

TEST_P(CXdpKernelTest, XdpModeTakesWhatTheKernelTakesAndCountsTheRest)
{
    const CKernelCase& refCase = GetParam();
    const CBytes datagram = MakePatternDatagram(0x00, 0x01, 101, 53);
    KestTest::CUdpFrame spec = Frame(kGroup, kPort, datagram);
    refCase.mutate(spec);
    // Then a good frame from the usual source: a source refused must not
    // stay refused for it, nor one taken for the next.
    const CBytes after = MakePatternDatagram(0x10, 0x01, 228, 54);
    const std::vector<CBytes> frames = {KestTest::BuildFrame(spec),
                                        KestTest::BuildFrame(Frame(kGroup, kPort, after)),
                                        KestTest::BuildFrame(spec)};

    CRecordingSpi socketSpi;
    CKestNetGfexMdApi* lpSocket = Start(socketSpi, "socket");
    const CExchange bySocket = Exchange(*lpSocket, socketSpi, frames);
    Destroy(lpSocket);
    CRecordingSpi xdpSpi;
    CKestNetGfexMdApi* lpXdp = Start(xdpSpi, "xdp");
    const CExchange byXdp = Exchange(*lpXdp, xdpSpi, frames);
    Destroy(lpXdp);

    ASSERT_TRUE(bySocket.sentinelSeen);
    ASSERT_TRUE(byXdp.sentinelSeen);
    EXPECT_EQ(bySocket.taken, refCase.kernelTakes ? 3 : 1) << "the kernel decided otherwise";
    EXPECT_EQ(byXdp.taken, bySocket.taken);
    EXPECT_TRUE(byXdp.calls == bySocket.calls) << "the same callbacks with the same 1024 bytes";

    const std::vector<std::string> lines = KestTest::LogLines();
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 2u) << KestTest::Dump(lines);
    const CSummary xdp = ParseSummary(summaries[1]);
    ASSERT_TRUE(xdp.ok) << summaries[1];
    EXPECT_EQ(xdp.drops, refCase.kernelTakes ? 0u : 2u) << summaries[1];
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary",
                                                          "kernel_drops\\[2\\]: 2 refused as the kernel refuses "
                                                          "them: .*")),
              refCase.kernelTakes ? 0u : 1u)
        << KestTest::Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpKernelTest, ::testing::ValuesIn(kKernelCases),
                         [](const ::testing::TestParamInfo<CKernelCase>& refInfo) { return refInfo.param.name; });

// One datagram for each case of the table, then a datagram too short to
// hold a type, two empty ones and one with a bad UDP checksum: what both
// modes must count alike.
TEST_F(CXdpRecvTest, CountsAndSummaryAsSocketModeDoes)
{
    std::vector<CBytes> frames;
    unsigned long long l1 = 1; // the sentinel
    unsigned long long l2 = 0;
    unsigned long long other = 0;
    for (const CDatagramCase& refCase : kDatagramCases)
    {
        KestTest::CUdpFrame spec =
            Frame(kGroup, kPort, MakePatternDatagram(refCase.type0, refCase.type1, refCase.recordLength, 29));
        spec.m_padding = refCase.padding;
        frames.push_back(KestTest::BuildFrame(spec));
        (!refCase.delivered ? other : refCase.type0 == 0 ? l1 : l2) += 1;
    }
    CBytes tooShort = MakePatternDatagram(0x00, 0x01, 0, 31);
    tooShort.resize(3);
    frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, tooShort)));
    frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, CBytes())));
    frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, CBytes())));
    other += 3;
    KestTest::CUdpFrame bad = Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 101, 37));
    bad.m_badUdpChecksum = true;
    frames.push_back(KestTest::BuildFrame(bad));

    for (const char* lpMode : {"socket", "xdp"})
    {
        CRecordingSpi spi;
        CKestNetGfexMdApi* lpApi = Start(spi, lpMode);
        EXPECT_TRUE(Exchange(*lpApi, spi, frames).sentinelSeen) << lpMode;
        Destroy(lpApi);
    }
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 2u) << KestTest::Dump(KestTest::LogLines());
    EXPECT_EQ(summaries[1], summaries[0]) << "xdp mode, then socket mode";
    const CSummary bySocket = ParseSummary(summaries[0]);
    ASSERT_TRUE(bySocket.ok) << summaries[0];
    EXPECT_EQ(bySocket.l1, l1);
    EXPECT_EQ(bySocket.l2, l2);
    EXPECT_EQ(bySocket.other, other);
    EXPECT_EQ(bySocket.received, l1 + l2 + other);
    EXPECT_EQ(bySocket.drops, 1u) << "the bad checksum";
    EXPECT_FALSE(bySocket.undelivered);
}

// An overflowing receive ring: the kernel drops frames while the host is
// slow, and no dropped frame's bytes ever show behind a short datagram.

// Checks every short (level-1) datagram's window past its payload, and
// spends about 3 us in every callback so that the ring overflows.
class COverloadSpi : public CKestNetGfexMdSpi
{
public:
    explicit COverloadSpi(std::size_t nShort) : m_short(nShort) {}

    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        const uint8_t* lpWindow = reinterpret_cast<const uint8_t*>(pMd) - kHeader;
        ++m_shorts;
        for (std::size_t i = m_short; i < kWindow; ++i)
        {
            if (lpWindow[i] != 0)
            {
                ++m_dirty;
                if (m_firstDirtyByte < 0)
                {
                    m_firstDirtyByte = static_cast<long>(i);
                }
                break;
            }
        }
        Spend();
    }
    void OnGfexL2Md(KestGfexL2MdType*) override
    {
        ++m_longs;
        Spend();
    }

    std::size_t m_short;
    uint64_t m_shorts = 0;
    uint64_t m_longs = 0;
    uint64_t m_dirty = 0;
    long m_firstDirtyByte = -1;

private:
    static void Spend()
    {
        const double until = KestTest::MonotonicSeconds() + 3e-6;
        while (KestTest::MonotonicSeconds() < until)
        {
        }
    }
};

struct COverloadCase
{
    const char* name;
    std::size_t longLength;  // a level-2 datagram
    std::size_t shortLength; // a level-1 datagram
    const char* stamps = "off"; // rx_timestamp: with sw every frame carries the program's prefix
};

void PrintTo(const COverloadCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const COverloadCase kOverloadCases[] = {
    {"LongAndTwelveBytes", 1400, 12},
    {"FeedSizes", 234, 107},
    // With the prefix: the long frame ends inside the short one's window, so
    // its last bytes show if the prefix shifted what is cleared.
    {"StampedWithinTheWindow", 600, 12, "sw"},
};

class CXdpOverloadTest : public CXdpRecvTest, public ::testing::WithParamInterface<COverloadCase>
{
};

TEST_P(CXdpOverloadTest, ShortDatagramsReadZeroPastTheirPayloadWhileTheRingOverflows)
{
    const COverloadCase& refCase = GetParam();
    const CBytes longFrame = KestTest::BuildFrame(
        Frame(kGroup, kPort, MakePatternDatagram(0x10, 0x01, refCase.longLength - kHeader, 61)));
    const CBytes shortFrame = KestTest::BuildFrame(
        Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, refCase.shortLength - kHeader, 67)));
    COverloadSpi spi(refCase.shortLength);
    int32_t result = -9;
    CKestNetGfexMdApi* lpApi = nullptr;
    {
        CReceiverConfig config = Config("xdp");
        config.m_extraKeys.push_back({"rx_timestamp", refCase.stamps});
        const std::string path = config.Write("overload.ini");
        ASSERT_FALSE(path.empty());
        lpApi = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        m_apis.push_back(lpApi);
        result = lpApi->KestStart(spi, path.c_str());
    }
    ASSERT_EQ(result, 0);

    // Several bursts, each far past the ring, sent as fast as the link
    // takes them while the host polls.
    const int bursts = 6;
    const unsigned perBurst = 40000;
    uint64_t sent = 0;
    for (int burst = 0; burst < bursts; ++burst)
    {
        std::atomic<bool> done(false);
        std::thread sender([&] {
            struct sockaddr_ll to;
            std::memset(&to, 0, sizeof(to));
            to.sll_family = AF_PACKET;
            to.sll_ifindex = m_link.SenderIfIndex();
            to.sll_halen = 6;
            std::memcpy(to.sll_addr, longFrame.data(), 6);
            for (unsigned i = 0; i < perBurst; ++i)
            {
                const CBytes& refFrame = (i & 1) == 0 ? longFrame : shortFrame;
                for (int tries = 0; tries < 1000; ++tries)
                {
                    if (sendto(m_link.PacketFd(), refFrame.data(), refFrame.size(), 0,
                               reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) ==
                        static_cast<ssize_t>(refFrame.size()))
                    {
                        ++sent;
                        break;
                    }
                    if (errno != ENOBUFS)
                    {
                        break;
                    }
                }
            }
            done.store(true);
        });
        // Polls while the burst goes, then until the ring has been empty
        // for a while.
        for (int zeros = 0; !done.load() || zeros < 20000;)
        {
            const int32_t polled = lpApi->KestRecv();
            ASSERT_GE(polled, 0);
            zeros = polled == 0 ? zeros + 1 : 0;
        }
        sender.join();
    }
    Destroy(lpApi);

    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u);
    const CSummary summary = ParseSummary(summaries[0]);
    ASSERT_TRUE(summary.ok) << summaries[0];
    EXPECT_GT(summary.drops, 0u) << "the ring never overflowed: " << summaries[0];
    EXPECT_GT(spi.m_shorts, 0u);
    EXPECT_EQ(spi.m_dirty, 0u) << "of " << spi.m_shorts << " short datagrams (" << spi.m_longs
                               << " long ones delivered, " << sent << " frames sent; " << summaries[0]
                               << "), the first dirty byte at " << spi.m_firstDirtyByte;
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpOverloadTest, ::testing::ValuesIn(kOverloadCases),
                         [](const ::testing::TestParamInfo<COverloadCase>& refInfo) { return refInfo.param.name; });

// A full receive ring and bad checksums: the kernel's drops for the ring and
// the frames the poll dropped make up kernel_drops; received, the drops and
// what the link itself lost add up to what was sent. The rcvbuf asked for
// goes to the kernel socket, whose queue stays empty.
TEST_F(CXdpRecvTest, SummaryCountsRingDropsAndBadChecksumsAsKernelDrops)
{
    CReceiverConfig config = Config("xdp");
    config.m_rcvbuf = "1048576";
    CRecordingSpi spi;
    int32_t result = -9;
    CKestNetGfexMdApi* lpApi = Start(spi, config, result);
    ASSERT_EQ(result, 0);
    uint64_t lostBefore = 0;
    ASSERT_TRUE(m_link.SenderDrops(lostBefore));

    // Nothing is polled until all are sent: past the ring's 4096 frames,
    // every one is dropped.
    const unsigned bad = 7;
    const unsigned good = 4096 + 300;
    std::vector<CBytes> frames;
    for (unsigned i = 0; i < bad; ++i)
    {
        KestTest::CUdpFrame spec = Frame(kGroup, kPort, MakePatternDatagram(0x10, 0x02, 228, 500 + i));
        spec.m_badUdpChecksum = true;
        frames.push_back(KestTest::BuildFrame(spec));
    }
    for (unsigned i = 0; i < good; ++i)
    {
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 101, i))));
        if (frames.size() == 256)
        {
            ASSERT_TRUE(m_link.Send(frames));
            frames.clear();
        }
    }
    ASSERT_TRUE(m_link.Send(frames));
    // The full ring first, or the sentinel would find no room either.
    int32_t drained = 0;
    for (int i = 0, zeros = 0; i < 100000 && zeros < 1000; ++i)
    {
        const int32_t polled = lpApi->KestRecv();
        ASSERT_GE(polled, 0);
        drained += polled;
        zeros = polled == 0 ? zeros + 1 : 0;
    }
    const CExchange exchange = Exchange(*lpApi, spi, {});
    ASSERT_TRUE(exchange.sentinelSeen);
    uint64_t lostAfter = 0;
    ASSERT_TRUE(m_link.SenderDrops(lostAfter));
    uint64_t queued = 1;
    uint64_t socketDrops = 1;
    ASSERT_TRUE(GroupSocketQueue(queued, socketDrops)) << "the kernel socket stays open and joined";
    EXPECT_EQ(queued, 0u) << "the kernel socket's queue holds nothing";
    EXPECT_EQ(socketDrops, 0u);
    Destroy(lpApi);

    const std::vector<std::string> lines = KestTest::LogLines();
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u) << KestTest::Dump(lines);
    const CSummary summary = ParseSummary(summaries[0]);
    ASSERT_TRUE(summary.ok) << summaries[0];
    uint64_t receiverDrops = 0;
    (void)CVethLink::ReceiverDrops(receiverDrops);
    const uint64_t lost = lostAfter - lostBefore;
    EXPECT_EQ(summary.l1, static_cast<unsigned long long>(drained + exchange.taken) + 1);
    EXPECT_EQ(summary.received, summary.l1);
    EXPECT_EQ(summary.received - 1 + summary.drops + lost, good + bad)
        << summaries[0] << "; lost on the link " << lost << "; the receiver end's drops " << receiverDrops;
    EXPECT_GT(summary.drops, bad) << "the ring overflowed";
    // A line for each cause, with its count.
    const std::string prefix = "kernel_drops\\[" + std::to_string(summary.drops) + "\\]: ";
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary", ".*")), 2u) << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary",
                                                          prefix + std::to_string(summary.drops - bad) +
                                                              " for a full receive ring or no free frame: poll "
                                                              "sooner and keep callbacks short")),
              1u);
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary",
                                                          prefix + std::to_string(bad) +
                                                              " failed their UDP checksum: .*\\(ethtool -K <sender "
                                                              "end> tx off\\)")),
              1u);

    // The size granted is the one read back: root's SO_RCVBUFFORCE gets
    // twice the size asked.
    EXPECT_EQ(summary.rcvbuf, 2 * 1048576);
    EXPECT_EQ(KestTest::CountMatching(lines, ServiceLine('I', "_SetRcvbuf", "rcvbuf asked\\[1048576\\] granted\\[" +
                                                                               std::to_string(summary.rcvbuf) + "\\]")),
              1u);
}

// Bad checksums alone: the warning after the summary names that cause, in
// either mode, and not a full buffer or ring.
struct CChecksumWarningCase
{
    const char* name;
    const char* mode;
    const char* warning; // after "kernel_drops[30]: "
};

void PrintTo(const CChecksumWarningCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CChecksumWarningCase kChecksumWarningCases[] = {
    {"SocketMode", "socket",
     "the kernel dropped datagrams before they could be received for a bad UDP checksum \\(the namespace counted "
     "\\d+ bad checksums and no full receive buffer meanwhile\\): .*"},
    {"XdpMode", "xdp",
     "30 failed their UDP checksum: a kernel sender over veth or with checksum offload leaves only a partial one, "
     "which this mode drops; turn the offload off on the sender's end \\(ethtool -K <sender end> tx off\\)"},
};

class CXdpChecksumWarningTest : public CXdpRecvTest, public ::testing::WithParamInterface<CChecksumWarningCase>
{
};

TEST_P(CXdpChecksumWarningTest, WarningNamesBadChecksumsAsTheCause)
{
    const CChecksumWarningCase& refCase = GetParam();
    std::vector<CBytes> frames;
    for (unsigned i = 0; i < 30; ++i)
    {
        KestTest::CUdpFrame spec = Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 101, 600 + i));
        spec.m_badUdpChecksum = true;
        frames.push_back(KestTest::BuildFrame(spec));
    }
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, refCase.mode);
    const CExchange exchange = Exchange(*lpApi, spi, frames);
    ASSERT_TRUE(exchange.sentinelSeen);
    EXPECT_EQ(exchange.taken, 0);
    Destroy(lpApi);

    const std::vector<std::string> lines = KestTest::LogLines();
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u) << KestTest::Dump(lines);
    EXPECT_EQ(ParseSummary(summaries[0]).drops, 30u) << summaries[0];
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary", ".*")), 1u) << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary",
                                                          std::string("kernel_drops\\[30\\]: ") + refCase.warning)),
              1u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary", ".*(for a full|poll sooner).*")), 0u)
        << KestTest::Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpChecksumWarningTest, ::testing::ValuesIn(kChecksumWarningCases),
                         [](const ::testing::TestParamInfo<CChecksumWarningCase>& refInfo) {
                             return refInfo.param.name;
                         });

// Frames of the group on a receive queue without the AF_XDP socket go to
// the joined kernel socket, which no poll reads: counted in kernel_drops,
// both those it queued and those it dropped for a full buffer, with a
// warning naming the queue steering.
class CXdpQueueTest : public CXdpRecvTest, public ::testing::WithParamInterface<unsigned>
{
protected:
    int Queues() const override { return 2; }
};

TEST_P(CXdpQueueTest, FramesOnAnotherQueueAreCountedAsDropsAndNamed)
{
    const unsigned count = GetParam();
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, "xdp");
    std::vector<CBytes> frames;
    for (unsigned i = 0; i < count; ++i)
    {
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 101, 700 + i))));
    }
    uint64_t lostBefore = 0;
    ASSERT_TRUE(m_link.SenderDrops(lostBefore));
    ASSERT_TRUE(m_link.SendOnQueue(frames, 1));
    ASSERT_TRUE(m_link.SendOnQueue({KestTest::BuildFrame(Frame(kGroup, kPort, Sentinel()))}, 0));
    const CRecordedCall sentinel = {CALLBACK_L1, nullptr, Window(Sentinel()), nullptr};
    const double deadline = KestTest::MonotonicSeconds() + 5.0;
    while (KestTest::MonotonicSeconds() < deadline && (spi.m_calls.empty() || !(spi.m_calls.back() == sentinel)))
    {
        ASSERT_GE(lpApi->KestRecv(), 0);
    }
    ASSERT_EQ(spi.m_calls.size(), 1u) << "only the sentinel, on the socket's queue";
    // The other queue's frames, handled apart, all reach the kernel socket.
    uint64_t queued = 0;
    uint64_t socketDrops = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_TRUE(GroupSocketQueue(queued, socketDrops));
        if (queued != 0 && queued == bytes)
        {
            break;
        }
        bytes = queued;
        KestTest::SleepMillis(20);
    }
    EXPECT_GT(queued, 0u);
    uint64_t lostAfter = 0;
    ASSERT_TRUE(m_link.SenderDrops(lostAfter));
    // What the link itself lost never reached the receiver end at all.
    const uint64_t arrived = count - (lostAfter - lostBefore);
    Destroy(lpApi);

    const std::vector<std::string> lines = KestTest::LogLines();
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u) << KestTest::Dump(lines);
    const CSummary summary = ParseSummary(summaries[0]);
    ASSERT_TRUE(summary.ok) << summaries[0];
    EXPECT_EQ(summary.received, 1u);
    EXPECT_EQ(summary.drops, arrived) << summaries[0] << "; the kernel socket's own drops " << socketDrops;
    EXPECT_GT(arrived, count / 2) << "the link lost most of them";
    const std::string n = std::to_string(arrived);
    EXPECT_EQ(KestTest::CountMatching(
                  lines, ReceiverLine('W', "_WriteSummary",
                                      "kernel_drops\\[" + n + "\\]: " + n +
                                          " reached the kernel socket, which no poll reads, instead of the ring on "
                                          "xr0 queue 0: frames of the group on another receive queue \\(steer the "
                                          "flow to queue 0: ethtool -N xr0 flow-type udp4 dst-ip 239\\.77\\.0\\.1 "
                                          "dst-port 32100 action 0; or set xdp_queue to its queue\\), IP fragments, "
                                          "datagrams sent from this host, or unicast datagrams to the port")),
              1u)
        << KestTest::Dump(lines);
    if (count > 100)
    {
        EXPECT_GT(socketDrops, 0u) << "the kernel socket's buffer was meant to overflow";
    }
}

// Few enough for the kernel socket's default buffer, and more.
INSTANTIATE_TEST_SUITE_P(Xdp, CXdpQueueTest, ::testing::Values(20u, 600u),
                         [](const ::testing::TestParamInfo<unsigned>& refInfo) {
                             return std::to_string(refInfo.param) + "Frames";
                         });

// A feed that streams while the receiver starts: what reaches the kernel
// socket before the program is attached is lost, counted, and said to be
// the start's, not blamed on the queues.
TEST_F(CXdpRecvTest, DatagramsBeforeTheAttachmentAreCountedApart)
{
    const std::vector<CBytes> batch(
        16, KestTest::BuildFrame(Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 101, 800))));
    const std::string early = "kernel_drops\\[\\d+\\]: [1-9]\\d* reached the kernel socket between its join and the "
                              "program's attachment, during the start";
    // The window between the join and the attachment lasts a few
    // milliseconds: on a machine busy with other jobs the streamer may miss
    // it, so the start is tried again until a frame fell into it.
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        std::atomic<bool> stop(false);
        std::thread streamer([&] {
            const double end = KestTest::MonotonicSeconds() + 10.0;
            while (!stop.load() && KestTest::MonotonicSeconds() < end && m_link.Send(batch))
            {
                KestTest::SleepMillis(1);
            }
        });
        KestTest::SleepMillis(20);
        CRecordingSpi spi;
        CKestNetGfexMdApi* lpApi = Start(spi, "xdp");
        const double until = KestTest::MonotonicSeconds() + 0.1;
        while (KestTest::MonotonicSeconds() < until)
        {
            ASSERT_GE(lpApi->KestRecv(), 0);
        }
        stop.store(true);
        streamer.join();
        EXPECT_TRUE(Exchange(*lpApi, spi, {}).sentinelSeen);
        Destroy(lpApi);
        lines = KestTest::LogLines();
        if (KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary", early)) != 0)
        {
            break;
        }
    }
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary", early)), 1u)
        << KestTest::Dump(lines);
    EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', "_WriteSummary", ".* which no poll reads.*")), 0u)
        << KestTest::Dump(lines);
}

// The polls of xdp mode never read or wait on a descriptor, nor ask a socket
// anything: on the polling thread such a call traps (SIGSYS) instead of
// running. Socket mode, whose poll is a recv, shows that the trap works.
// For the calling thread only, and for the rest of its life.
bool TrapDescriptorCalls()
{
    static const uint32_t kCalls[] = {
        __NR_read,     __NR_readv,    __NR_pread64, __NR_preadv,     __NR_preadv2,     __NR_recvfrom,
        __NR_recvmsg,  __NR_recvmmsg, __NR_poll,    __NR_ppoll,      __NR_select,      __NR_pselect6,
        __NR_epoll_wait, __NR_epoll_pwait, __NR_getsockopt, __NR_setsockopt, __NR_ioctl, __NR_sendto,
        __NR_sendmsg,  __NR_sendmmsg,
    };
    return KestTest::TrapSystemCalls(kCalls, sizeof(kCalls) / sizeof(kCalls[0]));
}

struct CTrapCase
{
    const char* name;
    const char* mode;
    bool trapped; // the poll made one of the calls
};

void PrintTo(const CTrapCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CTrapCase kTrapCases[] = {
    {"XdpModePollsTheRingWithoutACall", "xdp", false},
    {"SocketModeReceivesWithACall", "socket", true},
};

class CXdpTrapTest : public CXdpRecvTest, public ::testing::WithParamInterface<CTrapCase>
{
};

TEST_P(CXdpTrapTest, PollsOfXdpModeMakeNoDescriptorCall)
{
    const CTrapCase& refCase = GetParam();
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, refCase.mode);
    // Queued before the polls begin: the polling thread sends nothing.
    const unsigned frames = 64;
    std::vector<CBytes> stream;
    for (unsigned i = 0; i < frames; ++i)
    {
        stream.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, MakePatternDatagram(0x10, 0x01, 228, i))));
    }
    ASSERT_TRUE(m_link.Send(stream));
    spi.m_calls.reserve(frames);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &KestTest::OnTrappedCall;
    action.sa_flags = SA_SIGINFO;
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGSYS, &action, &previous), 0);
    bool installed = false;
    std::thread poller([&] {
        installed = TrapDescriptorCalls();
        const double deadline = KestTest::MonotonicSeconds() + 5.0;
        while (installed && spi.m_calls.size() < frames && KestTest::TrappedCalls() == 0 &&
               KestTest::MonotonicSeconds() < deadline)
        {
            (void)lpApi->KestRecv();
        }
    });
    poller.join();
    ASSERT_EQ(sigaction(SIGSYS, &previous, nullptr), 0);
    ASSERT_TRUE(installed) << strerror(errno);

    if (refCase.trapped)
    {
        EXPECT_GT(KestTest::TrappedCalls(), 0) << "the trap caught nothing";
        EXPECT_EQ(KestTest::LastTrappedCall(), static_cast<long>(__NR_recvfrom));
    }
    else
    {
        EXPECT_EQ(KestTest::TrappedCalls(), 0) << "system call " << KestTest::LastTrappedCall() << " on the poll path";
        EXPECT_EQ(spi.m_calls.size(), frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpTrapTest, ::testing::ValuesIn(kTrapCases),
                         [](const ::testing::TestParamInfo<CTrapCase>& refInfo) { return refInfo.param.name; });

// recv_batch has nothing to batch in xdp mode: a value above 1 is a warning
// naming the key and the mode, and the ring is polled as without it.
struct CBatchCase
{
    const char* name;
    const char* value; // null: the key is absent
    const char* function; // of the warning; null: none
    const char* warning;
};

void PrintTo(const CBatchCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CBatchCase kBatchCases[] = {
    {"KeyAbsent", nullptr, nullptr, nullptr},
    {"One", "1", nullptr, nullptr},
    {"ThirtyTwo", "32", "_ReadConfig",
     "recv_batch\\[32\\] is ignored in receive_mode xdp: the receive ring already takes datagrams without a system "
     "call"},
    {"SixtyFour", "64", "_ReadConfig", "recv_batch\\[64\\] is ignored in receive_mode xdp: .*"},
    {"OutOfRange", "65", "_ReadLossKeys", "recv_batch\\[65\\] is outside 1 to 64: 1 is used"},
};

class CXdpBatchTest : public CXdpRecvTest, public ::testing::WithParamInterface<CBatchCase>
{
};

TEST_P(CXdpBatchTest, RecvBatchIsNotUsedInXdpMode)
{
    const CBatchCase& refCase = GetParam();
    CReceiverConfig config = Config("xdp");
    if (refCase.value != nullptr)
    {
        config.m_recvBatch = refCase.value;
    }
    CRecordingSpi spi;
    int32_t result = -9;
    CKestNetGfexMdApi* lpApi = Start(spi, config, result);
    ASSERT_EQ(result, 0);
    const CBytes level2 = MakePatternDatagram(0x10, 0x01, 228, 41);
    const std::vector<CBytes> frames(3, KestTest::BuildFrame(Frame(kGroup, kPort, level2)));
    const CExchange exchange = Exchange(*lpApi, spi, frames);
    EXPECT_TRUE(exchange.sentinelSeen) << "the ring, not the kernel socket, is polled";
    EXPECT_EQ(exchange.taken, 3);
    Destroy(lpApi);

    const std::vector<std::string> lines = KestTest::LogLines();
    // The configuration's warnings (the unpinned thread's aside).
    const std::size_t warnings = KestTest::CountMatching(lines, ReceiverLine('W', "_ReadConfig", ".*")) +
                                 KestTest::CountMatching(lines, ReceiverLine('W', "_ReadLossKeys", ".*"));
    if (refCase.warning == nullptr)
    {
        EXPECT_EQ(warnings, 0u) << KestTest::Dump(lines);
    }
    else
    {
        EXPECT_EQ(warnings, 1u) << KestTest::Dump(lines);
        EXPECT_EQ(KestTest::CountMatching(lines, ReceiverLine('W', refCase.function, refCase.warning)), 1u)
            << KestTest::Dump(lines);
    }
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 1u);
    const CSummary summary = ParseSummary(summaries[0]);
    ASSERT_TRUE(summary.ok) << summaries[0];
    EXPECT_FALSE(summary.undelivered) << "burst mode's field: " << summaries[0];
    EXPECT_EQ(summary.l2, 3u);
    EXPECT_EQ(summary.received, 4u);
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpBatchTest, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<CBatchCase>& refInfo) { return refInfo.param.name; });

// One summary per started receiver's sockets, xdp ones included, written
// while the AF_XDP socket's statistics are still there: each start sends
// good datagrams, one with a bad checksum and the sentinel.
struct CXdpLifeCase
{
    const char* name;
    const char* first;  // the first start's configuration
    const char* second; // a second start on the same object; null: none
    // Per started socket, the datagrams it took (each also dropped one).
    std::vector<unsigned long long> received;
};

void PrintTo(const CXdpLifeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CXdpLifeCase kXdpLifeCases[] = {
    {"XdpStartedAndDestroyed", "xdp.ini", nullptr, {3}},
    {"XdpRestartedInXdpMode", "xdp.ini", "xdp.ini", {3, 2}},
    {"XdpRestartedInSocketMode", "xdp.ini", "socket.ini", {3, 2}},
    {"SocketRestartedInXdpMode", "socket.ini", "xdp.ini", {3, 2}},
    {"FailedXdpStart", "busy.ini", nullptr, {}},
    {"FailedXdpRestartWritesTheFirstLineOnly", "xdp.ini", "busy.ini", {3}},
    {"XdpStartAfterAFailedOne", "busy.ini", "xdp.ini", {2}},
};

class CXdpLifeTest : public CXdpRecvTest, public ::testing::WithParamInterface<CXdpLifeCase>
{
};

TEST_P(CXdpLifeTest, OneSummaryPerStartedReceiverWithItsDrops)
{
    const CXdpLifeCase& refCase = GetParam();
    ASSERT_FALSE(Config("xdp").Write("xdp.ini").empty());
    ASSERT_FALSE(Config("socket").Write("socket.ini").empty());
    // A queue the link lacks: the AF_XDP socket's bind fails, after the
    // kernel socket was opened and joined.
    CReceiverConfig busy = Config("xdp");
    busy.m_extraKeys.push_back({"xdp_queue", "5"});
    ASSERT_FALSE(busy.Write("busy.ini").empty());

    KestTest::CUdpFrame badSpec = Frame(kGroup, kPort, MakePatternDatagram(0x00, 0x01, 101, 43));
    badSpec.m_badUdpChecksum = true;
    const CBytes bad = KestTest::BuildFrame(badSpec);
    const CBytes good = KestTest::BuildFrame(Frame(kGroup, kPort, MakePatternDatagram(0x10, 0x02, 228, 47)));

    CRecordingSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    m_apis.push_back(&refApi);
    std::size_t written = 0;
    const char* const paths[] = {refCase.first, refCase.second};
    for (int i = 0; i < 2 && paths[i] != nullptr; ++i)
    {
        const bool started = refApi.KestStart(spi, paths[i]) == 0;
        // The line of the sockets a start closes comes with that start.
        EXPECT_EQ(KestTest::SummaryLines().size(), written) << paths[i];
        if (started)
        {
            ++written;
            std::vector<CBytes> frames(i == 0 ? 2 : 1, good);
            frames.insert(frames.begin(), bad);
            EXPECT_TRUE(Exchange(refApi, spi, frames).sentinelSeen) << paths[i];
        }
        else
        {
            // Unstarted: nothing attached, and no socket polled.
            EXPECT_FALSE(CVethLink::XdpAttached()) << paths[i];
            ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(Frame(kGroup, kPort, Sentinel()))));
            const std::size_t calls = spi.m_calls.size();
            for (int j = 0; j < 1000; ++j)
            {
                ASSERT_EQ(refApi.KestRecv(), 0);
            }
            EXPECT_EQ(spi.m_calls.size(), calls);
        }
    }
    m_apis.clear();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    EXPECT_FALSE(CVethLink::XdpAttached());

    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), refCase.received.size()) << KestTest::Dump(KestTest::LogLines());
    for (std::size_t i = 0; i < summaries.size(); ++i)
    {
        const CSummary summary = ParseSummary(summaries[i]);
        ASSERT_TRUE(summary.ok) << summaries[i];
        EXPECT_EQ(summary.received, refCase.received[i]) << summaries[i];
        EXPECT_EQ(summary.drops, 1u) << summaries[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpLifeTest, ::testing::ValuesIn(kXdpLifeCases),
                         [](const ::testing::TestParamInfo<CXdpLifeCase>& refInfo) { return refInfo.param.name; });

// A start from inside a callback, in every mode into every mode: the
// callback of the first datagram starts the receiver again, and the new
// sockets then deliver every datagram sent to them, each once and intact.
// The frame the first callback ran on belongs to the socket that was
// closed: it never reaches the rings of the new one.
class CRestartSpi : public CRecordingSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        CRecordingSpi::OnGfexL1Md(pMd);
        if (m_lpApi != nullptr)
        {
            CKestNetGfexMdApi* const lpApi = m_lpApi;
            m_lpApi = nullptr;
            m_restarted = lpApi->KestStart(*this, m_path.c_str());
        }
    }

    CKestNetGfexMdApi* m_lpApi = nullptr; // restarted at the next callback
    std::string m_path;
    int32_t m_restarted = -9;
};

struct CCallbackRestartCase
{
    const char* name;
    const char* from;
    const char* to;
};

void PrintTo(const CCallbackRestartCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CCallbackRestartCase kCallbackRestartCases[] = {
    {"SocketIntoSocket", "socket", "socket"}, {"SocketIntoBurst", "socket", "burst"},
    {"SocketIntoXdp", "socket", "xdp"},       {"BurstIntoSocket", "burst", "socket"},
    {"BurstIntoBurst", "burst", "burst"},     {"BurstIntoXdp", "burst", "xdp"},
    {"XdpIntoSocket", "xdp", "socket"},       {"XdpIntoBurst", "xdp", "burst"},
    {"XdpIntoXdp", "xdp", "xdp"},
};

class CXdpCallbackRestartTest : public CXdpRecvTest, public ::testing::WithParamInterface<CCallbackRestartCase>
{
protected:
    // Burst mode is socket mode with recv_batch above 1.
    static CReceiverConfig ModeConfig(const char* lpMode)
    {
        const bool burst = std::strcmp(lpMode, "burst") == 0;
        CReceiverConfig config = Config(burst ? "socket" : lpMode);
        if (burst)
        {
            config.m_extraKeys.push_back({"recv_batch", "8"});
        }
        return config;
    }
};

TEST_P(CXdpCallbackRestartTest, NewSocketsDeliverEveryDatagramOnce)
{
    const CCallbackRestartCase& refCase = GetParam();
    ASSERT_FALSE(ModeConfig(refCase.from).Write("from.ini").empty());
    ASSERT_FALSE(ModeConfig(refCase.to).Write("to.ini").empty());
    CRestartSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    m_apis.push_back(&refApi);
    ASSERT_EQ(refApi.KestStart(spi, "from.ini"), 0);

    spi.m_lpApi = &refApi;
    spi.m_path = "to.ini";
    const CBytes first = MakePatternDatagram(0x00, 0x01, 101, 71);
    ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(Frame(kGroup, kPort, first))));
    const double deadline = KestTest::MonotonicSeconds() + 5.0;
    while (spi.m_calls.empty() && KestTest::MonotonicSeconds() < deadline)
    {
        ASSERT_GE(refApi.KestRecv(), 0);
    }
    ASSERT_EQ(spi.m_calls.size(), 1u);
    EXPECT_TRUE(spi.m_calls[0].m_buffer == Window(first));
    ASSERT_EQ(spi.m_restarted, 0) << "the start from inside the callback";
    EXPECT_EQ(CVethLink::XdpAttached(), std::strcmp(refCase.to, "xdp") == 0);

    std::vector<CBytes> datagrams;
    std::vector<CBytes> frames;
    for (uint32_t i = 0; i < 64; ++i)
    {
        datagrams.push_back(MakePatternDatagram(0x10, 0x02, 228, 100 + i));
        frames.push_back(KestTest::BuildFrame(Frame(kGroup, kPort, datagrams.back())));
    }
    const CExchange after = Exchange(refApi, spi, frames);
    ASSERT_TRUE(after.sentinelSeen) << "nothing delivered after the restart";
    EXPECT_EQ(after.taken, 64);
    ASSERT_EQ(after.calls.size(), datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i)
    {
        EXPECT_TRUE(after.calls[i].m_buffer == Window(datagrams[i])) << "datagram " << i;
    }
    m_apis.clear();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);

    // The first receiver's line (the datagram of the restart), then the
    // second's: 64 and the sentinel, nothing dropped.
    const std::vector<std::string> summaries = KestTest::SummaryLines();
    ASSERT_EQ(summaries.size(), 2u) << KestTest::Dump(KestTest::LogLines());
    const CSummary second = ParseSummary(summaries[1]);
    ASSERT_TRUE(second.ok) << summaries[1];
    EXPECT_EQ(second.received, 65u) << summaries[1];
    EXPECT_EQ(second.drops, 0u) << summaries[1];
}

INSTANTIATE_TEST_SUITE_P(Xdp, CXdpCallbackRestartTest, ::testing::ValuesIn(kCallbackRestartCases),
                         [](const ::testing::TestParamInfo<CCallbackRestartCase>& refInfo) {
                             return refInfo.param.name;
                         });

// ---------------------------------------------------------------------------
// Start failures: each with its line, nothing attached, nothing left open,
// and no quiet fallback to the socket.

class CXdpStartFailureTest : public CXdpRecvTest
{
protected:
    // Starts a receiver on refConfig in xdp mode, expected to fail at the
    // step refStep reports, then checks what it left: no descriptor, and
    // polls that never read the group's datagrams from a socket.
    void ExpectFailedStart(const CReceiverConfig& refConfig, const CLogPattern& refStep)
    {
        const std::set<int> before = KestTest::OpenFds();
        KestTest::CStdoutCapture capture;
        CRecordingSpi spi;
        int32_t result = 0;
        CKestNetGfexMdApi* lpApi = Start(spi, refConfig, result);
        const std::string out = capture.Stop();
        EXPECT_EQ(result, -2);
        EXPECT_TRUE(KestTest::ConsecutiveLines(KestTest::SplitLines(out), FailedXdpStart(refStep)))
            << "expected " << refStep.Describe() << ", then the start's failure lines, in\n"
            << out;
        EXPECT_EQ(NewDescriptors(before), std::vector<std::string>()) << "the failed start left them open";

        ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(Frame(kGroup, kPort, Sentinel()))));
        for (int i = 0; i < 1000; ++i)
        {
            ASSERT_EQ(lpApi->KestRecv(), 0);
        }
        EXPECT_TRUE(spi.m_calls.empty());
        Destroy(lpApi);
    }
};

TEST_F(CXdpStartFailureTest, NoInterfaceCarriesTheLocalAddress)
{
    // The join itself works: 0.0.0.0 lets the kernel choose by the route.
    CReceiverConfig config = Config("xdp");
    config.m_localAddr = "0.0.0.0";
    ExpectFailedStart(config, ServiceLine('E', "_FindInterface", "no interface carries local_addr 0\\.0\\.0\\.0"));
    EXPECT_FALSE(CVethLink::XdpAttached());
}

TEST_F(CXdpStartFailureTest, LoopbackIsRefusedSayingWhy)
{
    CReceiverConfig config = Config("xdp");
    config.m_localAddr = "127.0.0.1";
    ExpectFailedStart(config, ServiceLine('E', "_FindInterface",
                                          "receive_mode xdp is refused on the loopback interface lo \\(local_addr "
                                          "127\\.0\\.0\\.1\\): a local sender's frames carry only a partial UDP "
                                          "checksum, which this mode drops, and loopback has no receive queues to "
                                          "steer; use receive_mode socket there"));
    EXPECT_FALSE(CVethLink::XdpAttached());
}

TEST_F(CXdpStartFailureTest, QueueTheInterfaceLacks)
{
    CReceiverConfig config = Config("xdp");
    config.m_extraKeys.push_back({"xdp_queue", "5"});
    ExpectFailedStart(config,
                      ServiceLine('E', "_CreateSocket", "bind AF_XDP socket to xr0 queue 5 failed: Invalid argument"));
    EXPECT_FALSE(CVethLink::XdpAttached());
}

TEST_F(CXdpStartFailureTest, ProgramAlreadyAttached)
{
    const int link = AttachPassProgram(if_nametoindex(CVethLink::kReceiverIf));
    ASSERT_GE(link, 0) << strerror(errno);
    // Generic XDP is attached, so native XDP is refused with "File exists".
    ExpectFailedStart(Config("xdp"), ServiceLine('E', "_Attach",
                                                 "BPF_LINK_CREATE on xr0 failed: File exists \\(another XDP program "
                                                 "is attached to the interface\\)"));
    EXPECT_TRUE(CVethLink::XdpAttached()) << "the other program stays";
    close(link);
    EXPECT_FALSE(CVethLink::XdpAttached());
}

TEST_F(CXdpStartFailureTest, QueueInUseByAnotherReceiver)
{
    CRecordingSpi firstSpi;
    CKestNetGfexMdApi* lpFirst = Start(firstSpi, "xdp");
    ExpectFailedStart(Config("xdp"), ServiceLine('E', "_CreateSocket",
                                                 "bind AF_XDP socket to xr0 queue 0 failed: Device or resource busy"));

    const CExchange byFirst = Exchange(*lpFirst, firstSpi, {});
    EXPECT_TRUE(byFirst.sentinelSeen) << "the first receiver keeps receiving";
    Destroy(lpFirst);
    EXPECT_FALSE(CVethLink::XdpAttached());
}

class CXdpTwoQueueTest : public CXdpStartFailureTest
{
protected:
    int Queues() const override { return 2; }
};

TEST_F(CXdpTwoQueueTest, SecondReceiverOnAnotherQueueOfTheInterfaceFails)
{
    CRecordingSpi firstSpi;
    CKestNetGfexMdApi* lpFirst = Start(firstSpi, "xdp");
    CReceiverConfig config = Config("xdp");
    config.m_extraKeys.push_back({"xdp_queue", "1"});
    ExpectFailedStart(config, ServiceLine('E', "_Attach",
                                          "BPF_LINK_CREATE on xr0 failed: Device or resource busy \\(another XDP "
                                          "program is attached to the interface\\)"));
    EXPECT_TRUE(CVethLink::XdpAttached());
    Destroy(lpFirst);
    EXPECT_FALSE(CVethLink::XdpAttached());
}

TEST_F(CXdpRecvTest, WithoutCapabilitiesTheStartFailsWithItsLine)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(pipeFds[0]);
        // Root without any capability.
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2];
        std::memset(data, 0, sizeof(data));
        int code = syscall(SYS_capset, &header, data) == 0 ? 0 : 3;
        std::string out;
        if (code == 0)
        {
            KestTest::CStdoutCapture capture;
            CRecordingSpi spi;
            Config("xdp").Write("nocap.ini");
            CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
            code = refApi.KestStart(spi, "nocap.ini") == -2 ? 0 : 4;
            CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
            out = capture.Stop();
        }
        const ssize_t written = write(pipeFds[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? code : 5);
    }
    close(pipeFds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0)
    {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_TRUE(KestTest::ConsecutiveLines(
        KestTest::SplitLines(out),
        FailedXdpStart(ServiceLine('E', "_CreateSocket", "socket\\(AF_XDP\\) failed: Operation not permitted"))))
        << out;
    EXPECT_FALSE(CVethLink::XdpAttached());
}

// ---------------------------------------------------------------------------
// The stop flag, destruction and a killed host.

TEST_F(CXdpRecvTest, StopFlagEndsThePollBeforeTheRing)
{
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, "xdp");
    ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(Frame(kGroup, kPort, Sentinel()))));
    ASSERT_EQ(raise(SIGINT), 0);
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ(lpApi->KestRecv(), -1);
    }
    EXPECT_TRUE(spi.m_calls.empty());
}

TEST_F(CXdpRecvTest, StoppedReceiveLoopDetachesBeforeDestruction)
{
    ASSERT_FALSE(Config("xdp").Write("loop.ini").empty());
    CRecordingSpi spi;
    CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
    m_apis.push_back(&refApi);
    int32_t result = -9;
    std::thread loop([&] { result = refApi.KestRecvStart(spi, "loop.ini"); });
    // Until the loop's start has attached (at most five seconds).
    const double deadline = KestTest::MonotonicSeconds() + 5.0;
    while (!CVethLink::XdpAttached() && KestTest::MonotonicSeconds() < deadline)
    {
        KestTest::SleepMillis(10);
    }
    EXPECT_TRUE(CVethLink::XdpAttached());
    ASSERT_EQ(raise(SIGTERM), 0);
    loop.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(CVethLink::XdpAttached()) << "KestRecvStart returns with nothing attached";
    // The summary went with the attachment; the destruction adds none.
    EXPECT_EQ(KestTest::SummaryLines().size(), 1u);
    m_apis.clear();
    CKestNetGfexMdApi::DestroyKestGfexMdApi(refApi);
    EXPECT_EQ(KestTest::SummaryLines().size(), 1u);
}

TEST_F(CXdpRecvTest, DestroyDetachesAndTheKernelGetsTheGroupAgain)
{
    const int group = KestTest::OpenGroupSocket(kGroup, kPort, CVethLink::kReceiverAddr);
    ASSERT_GE(group, 0);
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, "xdp");
    EXPECT_TRUE(CVethLink::XdpAttached());
    EXPECT_TRUE(Exchange(*lpApi, spi, {}).sentinelSeen);
    EXPECT_FALSE(KestTest::IsReadable(group));

    Destroy(lpApi);
    EXPECT_FALSE(CVethLink::XdpAttached());
    ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(Frame(kGroup, kPort, Sentinel()))));
    ASSERT_TRUE(KestTest::WaitReadable(group));
    bool ok = false;
    EXPECT_EQ(KestTest::RecvNow(group, ok), Sentinel());
    close(group);
}

TEST_F(CXdpRecvTest, RestartReplacesTheAttachment)
{
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, "xdp");
    ASSERT_FALSE(Config("xdp").Write("again.ini").empty());
    ASSERT_EQ(lpApi->KestStart(spi, "again.ini"), 0) << "a second start must release the first attachment";
    EXPECT_TRUE(Exchange(*lpApi, spi, {}).sentinelSeen);
    ASSERT_FALSE(Config("socket").Write("socket.ini").empty());
    ASSERT_EQ(lpApi->KestStart(spi, "socket.ini"), 0);
    EXPECT_FALSE(CVethLink::XdpAttached()) << "a start in socket mode leaves nothing attached";
    EXPECT_TRUE(Exchange(*lpApi, spi, {}).sentinelSeen);
}

// A child forked without exec while the receiver is started: its copy of
// the receiver polls an empty ring (it takes nothing off the parent's), and
// it holds none of the mode's descriptors or mappings, so the parent's
// destruction detaches the program and a new start gets the queue while
// the child lives on.
TEST_F(CXdpRecvTest, ForkedChildHoldsNothingOfTheMode)
{
    CRecordingSpi spi;
    CKestNetGfexMdApi* lpApi = Start(spi, "xdp");
    const CBytes waiting = MakePatternDatagram(0x10, 0x01, 228, 83);
    ASSERT_TRUE(m_link.Send(KestTest::BuildFrame(Frame(kGroup, kPort, waiting))));
    // Until the frame is on the ring (the sender's write has returned).
    KestTest::SleepMillis(50);

    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // No watchdog thread in a child of a process with threads.
        alarm(30);
        close(toParent[0]);
        close(toChild[1]);
        const std::size_t calls = spi.m_calls.size();
        char verdict = 'P';
        for (int i = 0; i < 10000 && verdict == 'P'; ++i)
        {
            if (lpApi->KestRecv() != 0)
            {
                verdict = 'R';
            }
        }
        if (spi.m_calls.size() != calls)
        {
            verdict = 'C';
        }
        char go = 0;
        if (write(toParent[1], &verdict, 1) != 1 || read(toChild[0], &go, 1) != 1)
        {
            _exit(3);
        }
        // The child's own use of its copy ends as usual.
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpApi);
        _exit(verdict == 'P' ? 0 : 4);
    }
    close(toParent[1]);
    close(toChild[0]);
    char verdict = 0;
    ASSERT_EQ(read(toParent[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'P') << "the child's polls: R a poll returned other than 0, C a callback ran";

    // The frame that waited is still the parent's.
    const CExchange exchange = Exchange(*lpApi, spi, {});
    ASSERT_TRUE(exchange.sentinelSeen);
    ASSERT_EQ(exchange.calls.size(), 1u);
    EXPECT_TRUE(exchange.calls[0].m_buffer == Window(waiting));

    Destroy(lpApi);
    EXPECT_FALSE(CVethLink::XdpAttached()) << "the child keeps the program attached";
    CRecordingSpi againSpi;
    int32_t result = -9;
    CKestNetGfexMdApi* lpAgain = Start(againSpi, Config("xdp"), result);
    EXPECT_EQ(result, 0) << "a new start while the child lives";
    if (result == 0)
    {
        EXPECT_TRUE(Exchange(*lpAgain, againSpi, {}).sentinelSeen);
    }

    const char go = 'G';
    EXPECT_EQ(write(toChild[1], &go, 1), 1);
    close(toChild[1]);
    close(toParent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(CXdpRecvTest, KilledHostLeavesNoProgramAttached)
{
    ASSERT_FALSE(Config("xdp").Write("killed.ini").empty());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(pipeFds[0]);
        // Killed by the parent; should the parent fail first, it ends itself.
        // An alarm, not a watchdog thread: a child forked from a process
        // with threads starts none (ThreadSanitizer refuses it).
        alarm(30);
        CRecordingSpi spi;
        CKestNetGfexMdApi& refApi = CKestNetGfexMdApi::CreateKestGfexMdApi();
        const char ready = refApi.KestStart(spi, "killed.ini") == 0 ? 'R' : 'F';
        if (write(pipeFds[1], &ready, 1) != 1 || ready != 'R')
        {
            _exit(1);
        }
        while (refApi.KestRecv() != -1)
        {
        }
        _exit(0);
    }
    close(pipeFds[1]);
    char ready = 0;
    ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);
    close(pipeFds[0]);
    ASSERT_EQ(ready, 'R');
    EXPECT_TRUE(CVethLink::XdpAttached());
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The kernel releases the link with the last descriptor; allow it a
    // moment in case that work is deferred.
    bool attached = CVethLink::XdpAttached();
    for (int i = 0; i < 100 && attached; ++i)
    {
        KestTest::SleepMillis(20);
        attached = CVethLink::XdpAttached();
    }
    EXPECT_FALSE(attached);
}

} // namespace
