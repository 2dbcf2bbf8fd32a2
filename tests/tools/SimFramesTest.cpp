// The simulator's --frames on a veth link between two private namespaces:
// the simulator runs in the sender namespace and writes onto xs0, the
// receiver takes the frames on xr0 through the shared object in socket mode
// and in xdp mode. Both modes drop a frame whose checksums are wrong, so
// every datagram delivered, byte for byte, shows the frames whole. Needs
// real root (the veth link, the XDP program) and skips, saying why, without.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "KestNetGfexMdApi.h"
#include "PcapFile.h"
#include "RecordingSpi.h"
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

const char kGroup[] = "239.77.0.1";
const uint16_t kPort = 32100;

// A level-1 datagram whose frame from the sender end to the group has a UDP
// sum of 0, so that its checksum field must read 0xFFFF: two of its bytes
// are set to the checksum the datagram has with them zero.
CBytes ZeroSumDatagram()
{
    CBytes datagram = KestTest::MakePatternDatagram(0x00, 0x01, 101, 77);
    datagram[20] = 0;
    datagram[21] = 0;
    Kest_Tools::CFrameAddresses addresses = {};
    addresses.m_srcIp = ::inet_addr(CVethLink::kSenderAddr);
    addresses.m_dstIp = ::inet_addr(kGroup);
    addresses.m_srcPort = kPort;
    addresses.m_dstPort = kPort;
    std::vector<uint8_t> frame(Kest_Tools::kFrameHeaders + datagram.size());
    Kest_Tools::BuildUdpFrame(addresses, 0, datagram.data(), datagram.size(), frame.data());
    datagram[20] = frame[14 + 20 + 6];
    datagram[21] = frame[14 + 20 + 7];
    return datagram;
}

// The UDP payloads of a capture, in order.
std::vector<CBytes> CapturedDatagrams(const std::string& refPath)
{
    std::vector<CBytes> datagrams;
    Kest_Tools::CPcapReader reader;
    if (reader.Open(refPath.c_str()) != 0)
    {
        return datagrams;
    }
    Kest_Tools::CPcapDatagram datagram;
    while (reader.Next(datagram) == 1)
    {
        datagrams.emplace_back(datagram.m_data, datagram.m_data + datagram.m_length);
    }
    return datagrams;
}

// The callbacks the datagrams make, in order: the types without one are
// counted by the poll but not handed over.
std::vector<CRecordedCall> ExpectedCalls(const std::vector<CBytes>& refDatagrams)
{
    std::vector<CRecordedCall> calls;
    for (const CBytes& datagram : refDatagrams)
    {
        // The big-endian type follows two bytes of the 6-byte header.
        const bool level1 = datagram.size() >= 6 && datagram[2] == 0x00 && datagram[3] == 0x01;
        const bool level2 = datagram.size() >= 6 && datagram[2] == 0x10 && (datagram[3] == 0x01 || datagram[3] == 0x02);
        if (level1 || level2)
        {
            calls.push_back({level1 ? KestTest::CALLBACK_L1 : KestTest::CALLBACK_L2, nullptr,
                             KestTest::BufferImage(datagram, CRecordingSpi::kBuffer), nullptr});
        }
    }
    return calls;
}

struct CFramesCase
{
    const char* name;
    const char* mode;
    std::vector<std::string> args;  // what to send, besides the destination
    // A token bucket on the sender end drops what exceeds it, and sendmmsg
    // says ENOBUFS for that frame: each is written again, and counted.
    bool throttled;
};

void PrintTo(const CFramesCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const CFramesCase kFramesCases[] = {
    {"SocketModeSimulated", "socket", {"-n", "1000", "-r", "20000", "-u"}, false},
    {"XdpModeSimulated", "xdp", {"-n", "1000", "-r", "20000", "-u"}, false},
    // Full batches of sendmmsg, as fast as the link takes them.
    {"XdpModeUnpaced", "xdp", {"-n", "3000", "-r", "0", "-m", "l1=1,arbi=1,best=1"}, false},
    {"XdpModeUnpacedThrottled", "xdp", {"-n", "3000", "-r", "0", "-m", "l1=1,arbi=1,best=1"}, true},
    {"SocketModeUnpacedThrottled", "socket", {"-n", "2000", "-r", "0", "-m", "l1=1,arbi=1,best=1"}, true},
    {"SocketModeReplayed", "socket", {"-R", "replay.pcap", "--speed", "0"}, false},
    {"XdpModeReplayed", "xdp", {"-R", "replay.pcap", "--speed", "0"}, false},
};

class CSimFramesTest : public ::testing::TestWithParam<CFramesCase>
{
protected:
    void SetUp() override
    {
        const std::string why = KestTest::WhyNoRealCapabilities();
        if (!why.empty())
        {
            GTEST_SKIP() << "the simulator's frames on a veth link: " << why;
        }
        ASSERT_TRUE(m_link.Create()) << m_link.Error();
    }

    void TearDown() override
    {
        if (m_api != nullptr)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*m_api);
        }
    }

    // A capture to replay: datagrams of every kind the receiver tells
    // apart, the zero-sum one among them.
    static void WriteReplayCapture(const char* lpPath)
    {
        const CBytes datagrams[] = {
            KestTest::MakePatternDatagram(0x00, 0x01, 101, 3), ZeroSumDatagram(),
            KestTest::MakePatternDatagram(0x10, 0x01, 228, 4), KestTest::MakePatternDatagram(0x10, 0x02, 228, 5),
            KestTest::MakePatternDatagram(0x00, 0x02, 101, 6), KestTest::MakePatternDatagram(0x00, 0x01, 4, 7),
            KestTest::MakePatternDatagram(0x00, 0x01, 1400, 8), ZeroSumDatagram(),
        };
        Kest_Tools::CPcapWriter writer;
        ASSERT_EQ(writer.Open(lpPath), 0);
        long nanos = 0;
        for (const CBytes& datagram : datagrams)
        {
            ASSERT_EQ(writer.Write(timespec{100, nanos += 1000}, {::inet_addr("10.1.1.1"), 9},
                                   {::inet_addr("239.1.1.1"), 9}, datagram.data(), datagram.size()),
                      0);
        }
        ASSERT_EQ(writer.Close(), 0);
    }

    KestTest::CWatchdog m_watchdog{90};
    CVethLink m_link;
    CKestNetGfexMdApi* m_api = nullptr;
};

TEST_P(CSimFramesTest, EveryFrameIsReceivedWhole)
{
    const CFramesCase& refCase = GetParam();
    if (refCase.args[0] == "-R")
    {
        WriteReplayCapture("replay.pcap");
    }
    CReceiverConfig config(kGroup, kPort);
    config.m_localAddr = CVethLink::kReceiverAddr;
    config.m_cpuCore = "-1";
    config.m_logLevel = "15";
    // Room for what arrives while this process is off its processor: the
    // load of the machine must not drop frames in socket mode.
    config.m_extraKeys = {{"receive_mode", refCase.mode}, {"rcvbuf", "16777216"}};
    const std::string path = config.Write("md.ini");
    ASSERT_FALSE(path.empty());
    CRecordingSpi spi;
    m_api = &CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(m_api->KestStart(spi, path.c_str()), 0) << refCase.mode << " mode";

    std::vector<std::string> args = {"/usr/bin/nsenter", "--net=" + m_link.SenderNamespace(), KEST_SIM_PATH, "--frames",
                                     CVethLink::kSenderIf, "-g", kGroup, "-p", std::to_string(kPort), "-t", "0",
                                     "-w", "sent.pcap"};
    args.insert(args.end(), refCase.args.begin(), refCase.args.end());
    if (refCase.throttled)
    {
        const std::string tc = "nsenter --net=" + m_link.SenderNamespace() + " tc qdisc add dev " +
                               CVethLink::kSenderIf + " root tbf rate 50mbit burst 4kb limit 4kb";
        ASSERT_EQ(std::system(tc.c_str()), 0) << tc;
    }
    CToolProcess sim;
    ASSERT_TRUE(sim.Start(args, "sim.out", "sim.err"));

    // Poll while the simulator runs, and then until every record it wrote
    // has come or a second has passed without one.
    int status = -1;
    std::vector<CBytes> sent;
    std::vector<CRecordedCall> expected;
    double quietSince = 0.0;
    const double deadline = KestTest::MonotonicSeconds() + 60.0;
    while (KestTest::MonotonicSeconds() < deadline)
    {
        const std::size_t before = spi.m_calls.size();
        ASSERT_GE(m_api->KestRecv(), 0);
        if (status < 0 && sim.Exited())
        {
            status = sim.Wait(0);
            sent = CapturedDatagrams("sent.pcap");
            expected = ExpectedCalls(sent);
            quietSince = KestTest::MonotonicSeconds();
        }
        if (status < 0)
        {
            continue;
        }
        if (spi.m_calls.size() >= expected.size())
        {
            break;
        }
        if (spi.m_calls.size() != before)
        {
            quietSince = KestTest::MonotonicSeconds();
        }
        else if (KestTest::MonotonicSeconds() - quietSince > 1.0)
        {
            break;
        }
    }
    ASSERT_EQ(status, 0) << ReadFile("sim.err");
    const std::string summary = ReadFile("sim.out");
    const std::string frames = std::string("frames on ") + CVethLink::kSenderIf + " to " + kGroup + ":" +
                               std::to_string(kPort) + " ttl 0 from " + CVethLink::kSenderAddr + ", " +
                               std::to_string(sent.size()) + " frames in ";
    EXPECT_NE(summary.find(frames), std::string::npos) << summary;
    std::smatch retries;
    ASSERT_TRUE(std::regex_search(summary, retries, std::regex(" sendmmsg calls \\([0-9.]+ frames/s\\), ([0-9]+) ENOBUFS retries"))) << summary;
    if (refCase.throttled)
    {
        EXPECT_GT(std::stoll(retries[1]), 0) << summary;
    }
    ASSERT_FALSE(expected.empty()) << summary << ReadFile("sim.err");
    ASSERT_EQ(spi.m_calls.size(), expected.size()) << "of " << sent.size() << " frames written; " << summary;
    std::vector<CRecordedCall> received = spi.m_calls;
    if (refCase.throttled)
    {
        // The token bucket sends some frames from the sender's processor
        // and some from its timer's, and each processor queues what it
        // sends for the kernel on the other end apart: the kernel's socket
        // may get them out of order. Each must still come once, whole.
        const auto byBytes = [](const CRecordedCall& refA, const CRecordedCall& refB) {
            return refA.m_kind != refB.m_kind ? refA.m_kind < refB.m_kind : refA.m_buffer < refB.m_buffer;
        };
        std::sort(received.begin(), received.end(), byBytes);
        std::sort(expected.begin(), expected.end(), byBytes);
    }
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        ASSERT_TRUE(received[i] == expected[i]) << "record " << i << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, CSimFramesTest, ::testing::ValuesIn(kFramesCases),
                         [](const ::testing::TestParamInfo<CFramesCase>& refInfo) { return refInfo.param.name; });

} // namespace
