// The file field of the receiver's lines, which hosts and log tools match
// lines by: each line names the file it always named, NetGfexMdReceiver.cpp,
// or NetGfexMdRing.cpp for the ring's own lines, whichever source file of
// the library writes it now; the function field is the step's.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "RecordingSpi.h"
#include "TestSupport.h"

namespace
{

struct CFieldCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    // The line (its function and the start of its text) and the file it
    // must name.
    const char* function;
    const char* textStart;
    const char* file;
};

void PrintTo(const CFieldCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.name;
}

const char kReceiver[] = "NetGfexMdReceiver.cpp";
const char kRing[] = "NetGfexMdRing.cpp";

const CFieldCase kCases[] = {
    {"Version", {}, "Init", "KEST_J62_VERSION[", kReceiver},
    {"KeyLogged", {}, "_ReadConfig", "multicast_addr[", kReceiver},
    {"Pinning", {}, "_BindCpu", "could not set CPU[-1] affinity", kReceiver},
    {"LossKeyWarning", {{"recv_batch", "999"}}, "_ReadLossKeys", "recv_batch[999] is outside", kReceiver},
    {"ModeRefused", {{"receive_mode", "fast"}}, "_ReadReceiveMode", "receive_mode[fast] is not accepted", kReceiver},
    {"StampRefused", {{"rx_timestamp", "maybe"}}, "_ReadStampKey", "rx_timestamp[maybe] is not accepted", kReceiver},
    {"ReadFailed", {{"receive_mode", "fast"}}, "Init", "_ReadConfig failed", kReceiver},
    {"StartFailed", {{"receive_mode", "fast"}}, "KestStart", "_Init error", kReceiver},
    // The ring's keys: the value logged and a value refused by the table
    // are the receiver's lines, the checks of the ring's own the ring's.
    {"RingKeyLogged", {{"ring_slots", "3"}}, "_ReadRingKeys", "ring_slots[3]", kReceiver},
    {"RingKeyRefused", {{"ring_slots", "3"}}, "_ReadRingKeys", "ring_slots[3] is not accepted", kReceiver},
    {"RingOwnerUnknown", {{"ring_owner", "no-such-user-here"}}, "_ReadRingKeys",
     "ring_owner[no-such-user-here] is not accepted: no user", kRing},
    {"RingNameMissing", {{"receive_mode", "ring"}}, "_ReadRingKeys", "receive_mode ring needs ring_name", kRing},
    {"RingNotPublished", {{"receive_mode", "ring"}, {"ring_name", "nobody-publishes"}, {"publish_ring", "x"}},
     "_ReadRingKeys", "publish_ring is not accepted in receive_mode ring", kRing},
};

class CLogFieldsTest : public ::testing::TestWithParam<CFieldCase>
{
};

TEST_P(CLogFieldsTest, EachLineNamesTheFileItAlwaysNamed)
{
    const CFieldCase& refCase = GetParam();
    KestTest::CReceiverConfig config;
    config.m_logLevel = "15";
    config.m_cpuCore = "-1";
    config.m_extraKeys = refCase.keys;
    const std::string path = config.Write();
    ASSERT_FALSE(path.empty());
    KestTest::CRecordingSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    (void)api.KestStart(spi, path.c_str());
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);

    const std::vector<std::string> lines = KestTest::LogLines();
    bool found = false;
    for (const std::string& refLine : lines)
    {
        const KestTest::CLogLine parsed = KestTest::ParseLogLine(refLine);
        if (parsed.m_tag == KestTest::TAG_RECEIVER && parsed.m_function == refCase.function &&
            parsed.m_text.compare(0, std::string(refCase.textStart).size(), refCase.textStart) == 0)
        {
            found = true;
            EXPECT_EQ(parsed.m_file, refCase.file) << refLine;
        }
    }
    EXPECT_TRUE(found) << KestTest::Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(LogFields, CLogFieldsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CFieldCase>& refInfo) { return refInfo.param.name; });

// The summary lines: a publisher's in socket mode is the receiver's, its
// reader's (and the reader's warning) the ring's.
TEST(LogFieldsSummaryTest, ASocketSummaryIsTheReceiversAndAReadersTheRings)
{
    KestTest::CReceiverConfig publisherConfig;
    publisherConfig.m_logLevel = "15";
    publisherConfig.m_cpuCore = "-1";
    publisherConfig.m_extraKeys = {{"publish_ring", "fields"}};
    KestTest::CReceiverConfig readerConfig = publisherConfig;
    readerConfig.m_extraKeys = {{"receive_mode", "ring"}, {"ring_name", "fields"}};
    const std::string publisherPath = publisherConfig.Write("publisher.ini");
    const std::string readerPath = readerConfig.Write("reader.ini");
    KestTest::CRecordingSpi publisherSpi;
    CKestNetGfexMdApi& publisher = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(publisher.KestStart(publisherSpi, publisherPath.c_str()), 0);
    KestTest::CRecordingSpi readerSpi;
    CKestNetGfexMdApi& reader = CKestNetGfexMdApi::CreateKestGfexMdApi();
    ASSERT_EQ(reader.KestStart(readerSpi, readerPath.c_str()), 0);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(reader);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(publisher);

    const std::vector<std::string> lines = KestTest::LogLines();
    std::vector<std::string> files;
    for (const std::string& refLine : lines)
    {
        const KestTest::CLogLine parsed = KestTest::ParseLogLine(refLine);
        if (parsed.m_tag == KestTest::TAG_RECEIVER && parsed.m_function == "_WriteSummary")
        {
            files.push_back(parsed.m_file + (parsed.m_text.find("ring_overruns[") != std::string::npos ? " ring" : ""));
        }
    }
    const std::vector<std::string> expected = {std::string(kRing) + " ring", kReceiver};
    EXPECT_EQ(files, expected) << KestTest::Dump(lines);
}

} // namespace
