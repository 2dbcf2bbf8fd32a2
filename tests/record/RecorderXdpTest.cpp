// The recorder beside a publisher in xdp mode, as root on a veth pair of the
// test's own (tests/root-run --bare): every frame the publisher took is in
// the recording, its bytes and order, stamped with the XDP program's stamp
// (time=xdp), and the publisher's interface address, group and port are the
// frames'. Skipped without the real root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <regex>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "PcapFile.h"
#include "RecordingSpi.h"
#include "RingFiles.h"
#include "TestSupport.h"
#include "ToolProcess.h"
#include "VethLink.h"

using KestTest::CBytes;
using KestTest::CVethLink;
using KestTest::MakePatternDatagram;

namespace
{

const char kGroup[] = "239.77.0.1";
const uint16_t kPort = 32100;

// The order carries the test: the recorder reports that it is on the ring before the first frame
// goes out, the file is read while the recorder still runs, and the recorder has exited before the
// publisher is destroyed.
TEST(RecorderXdp, RecordingOfAnXdpPublisherCarriesTheXdpStamps)
{
    const std::string why = KestTest::WhyNoRealCapabilities();
    if (!why.empty())
    {
        GTEST_SKIP() << "xdp receive mode: " << why;
    }
    KestTest::CWatchdog watchdog(90);
    CVethLink link;
    ASSERT_TRUE(link.Create(1)) << link.Error();
    const KestTest::CRingName ring("xdp");
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_localAddr = CVethLink::kReceiverAddr;
    config.m_cpuCore = "-1";
    config.m_extraKeys = {{"receive_mode", "xdp"}, {"rx_timestamp", "sw"}, {"publish_ring", ring.Name()}};
    KestTest::CNullSpi spi;
    CKestNetGfexMdApi& publisher = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(publisher.KestStart(spi, config.Write("publisher.ini").c_str()), 0);
    CToolProcess recorder;
    ASSERT_TRUE(recorder.Start({KEST_RECORD_PATH, "--interval", "0", ring.Name(), "-w", "xdp.pcapng"}, "record.out",
                               "record.err"));
    ASSERT_TRUE(WaitForPattern("record.err", std::regex("recording ring .* xdp mode, stamps sw"), 10000, &recorder))
        << ReadFile("record.err");
    std::vector<CBytes> sent;
    std::vector<CBytes> frames;
    for (uint32_t i = 0; i < 200; ++i)
    {
        // Datagrams 3, 43, 83, 123 and 163 are empty. The rest alternate between types 0x0001 and
        // 0x1001, and each is 4 bytes longer than its index before would give, so a lost, swapped
        // or cut record shows up in the comparison by index.
        sent.push_back(i % 40 == 3 ? CBytes() : MakePatternDatagram(i % 2 == 0 ? 0x00 : 0x10, 0x01, 50 + 4 * i, i + 1));
        frames.push_back(KestTest::BuildFrame(link.Frame(kGroup, kPort, sent.back())));
    }
    ASSERT_TRUE(link.Send(frames));
    KestGfexStatsType stats;
    // KestRecv gives 0 for an empty datagram as well as for an empty queue, so the received
    // counter decides when to stop. It is read on every 256th poll, and the bound on i ends the
    // loop if frames go missing.
    for (int i = 0; i < 10000000; ++i)
    {
        (void)publisher.KestRecv();
        stats.size = sizeof(stats);
        if ((i & 255) == 0 && publisher.KestGetStats(&stats) == 0 && stats.received >= sent.size())
        {
            break;
        }
    }
    ASSERT_EQ(stats.received, sent.size());
    std::vector<CBytes> got;
    std::vector<std::string> sources;
    // Each try reads the file again from its start, because the recorder may still be writing it.
    // Both vectors are cleared first, or records from an earlier pass would be counted twice.
    for (int tries = 0; tries < 500 && got.size() < sent.size(); ++tries)
    {
        KestTest::SleepMillis(10);
        got.clear();
        sources.clear();
        Kest_Tools::CPcapReader reader;
        ASSERT_EQ(reader.Open("xdp.pcapng"), 0);
        Kest_Tools::CPcapDatagram datagram;
        while (reader.Next(datagram) == 1)
        {
            got.emplace_back(datagram.m_data, datagram.m_data + datagram.m_length);
            // A record without a comment still adds an entry, which keeps sources in step with
            // got.
            sources.emplace_back(datagram.m_commentCount > 0 ? std::string(datagram.m_comments[0]) : "");
            EXPECT_EQ(datagram.m_dst.m_addr, inet_addr(kGroup));
            EXPECT_EQ(datagram.m_dst.m_port, kPort);
            EXPECT_EQ(datagram.m_src.m_addr, inet_addr(CVethLink::kReceiverAddr));
        }
    }
    recorder.Signal(SIGTERM);
    EXPECT_EQ(recorder.Wait(20000), 0) << ReadFile("record.err");
    CKestNetGfexMdApi::DestroyKestGfexMdApi(publisher);
    // Must stop the test on a mismatch, since the loop below indexes got and sources by the
    // positions in sent.
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(got[i], sent[i]) << i;
        EXPECT_EQ(sources[i], "time=xdp") << i;
    }
}

} // namespace
