// The simulator and the dump host against the real shared object, over real
// multicast on loopback (each test runs in a namespace of its own).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "DatagramSink.h"
#include "FeedModel.h"
#include "GfexWire.h"
#include "KestNetGfexMdApi.h"
#include "KnownRecords.h"
#include "PcapFile.h"
#include "PrivateNamespace.h"
#include "TestSupport.h"
#include "ToolProcess.h"

using namespace Kest_Tools;

namespace
{

// Checks the simulator, the dump host and the library together by sending datagrams to one group
// and port on loopback and comparing what comes out at the other end. ToolsLibraryFixture polls
// the library inside the test process while a second socket takes the same datagrams raw; other
// tests run the tools as children and read their records, messages and exit status from files in
// the working directory. A receiver must have joined before the first datagram leaves, so SetUp
// starts the library and StartDump waits for the ready line. The remaining tests give the tools
// bad arguments or configurations and match what they report.
const char kGroup[] = "239.6.7.8";
const uint16_t kPort = 1234;
// The dump host's line once its start has returned 0.
const std::regex kReady("(^|\n)kest_gfex_dump: ready\n");

// Uses the group and port that the tests send to; a receiver started on this file and a sender on
// the constants therefore meet without further arguments.
void WriteConfig(const std::string& refPath)
{
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_logLevel = "15";
    config.m_cpuCore = "-1";
    config.Write(refPath);
}

// One received datagram as the library handed it over: 'L1', 'L2', or 'I'
// for a poll that returned 1 without a callback.
struct CArrival
{
    // Holds the character '1', '2' or 'I'.
    char m_kind;
    // The whole struct as it lay in memory, padding included; empty for 'I'.
    std::string m_bytes;
};

// Copies the record inside the callback, so the later comparison does not depend on how long the
// library keeps the memory behind pMd. The order of m_arrivals is the order of the callbacks, with
// PollFor adding the ignored datagrams between them.
class CCollectSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        m_arrivals.push_back({'1', std::string(reinterpret_cast<const char*>(pMd), sizeof(*pMd))});
    }
    void OnGfexL2Md(KestGfexL2MdType* pMd) override
    {
        m_arrivals.push_back({'2', std::string(reinterpret_cast<const char*>(pMd), sizeof(*pMd))});
    }
    std::vector<CArrival> m_arrivals;
};

// A started receiver from the shared object, plus a plain socket on the
// same group that sees the raw datagrams.
class ToolsLibraryFixture : public ::testing::Test
{
protected:
    // Both receivers are open before a test body sends anything. When an assertion here fails,
    // googletest skips the body but still calls TearDown, which is why m_api and m_raw start as
    // null and -1.
    void SetUp() override
    {
        WriteConfig("recv.ini");
        m_api = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        ASSERT_EQ(m_api->KestStart(m_spi, "recv.ini"), 0);

        // Multicast is delivered to each socket that joined the group on this port, so reading
        // here takes nothing away from the library's socket.
        m_raw = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
        ASSERT_GE(m_raw, 0);
    }

    // Destroys the receiver while m_spi, to which it was given a reference, still exists; the
    // fixture's members go after this.
    void TearDown() override
    {
        if (m_api != nullptr)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*m_api);
        }
        if (m_raw >= 0)
        {
            close(m_raw);
        }
    }

    // Polls until nWanted more datagrams have been taken or 5 s have passed.
    void PollFor(std::size_t nWanted)
    {
        // Relative to what has arrived so far, so a test can call this once per datagram.
        const std::size_t target = m_spi.m_arrivals.size() + nWanted;
        // Counts empty polls, about one millisecond apart, rather than wall-clock time; polls that
        // took a datagram do not use up the limit.
        for (int idle = 0; m_spi.m_arrivals.size() < target && idle < 5000;)
        {
            const std::size_t before = m_spi.m_arrivals.size();
            const int32_t result = m_api->KestRecv();
            // A fatal assertion leaves just this method. The caller goes on, and so has to check
            // the size of m_arrivals itself, as it must after a timeout.
            ASSERT_GE(result, 0);
            // Result 1 with no new entry means the library took a datagram without a callback.
            // Recording it keeps the index in m_arrivals equal to the position in the sent stream.
            if (result == 1 && m_spi.m_arrivals.size() == before)
            {
                m_spi.m_arrivals.push_back({'I', std::string()});
            }
            if (result == 0)
            {
                ++idle;
                SleepMillis(1);
            }
        }
    }

    // Gives an empty string when nothing becomes readable in time. The caller notices this by
    // comparing the size with the length it sent, which is not 0.
    std::string RecvRaw()
    {
        bool ok = false;
        const KestTest::CBytes bytes =
            KestTest::WaitReadable(m_raw) ? KestTest::RecvNow(m_raw, ok) : KestTest::CBytes();
        return std::string(bytes.begin(), bytes.end());
    }

    CKestNetGfexMdApi* m_api = nullptr;
    CCollectSpi m_spi;
    int m_raw = -1;
};

// Gives the object representation, so comparing two results compares padding too, and tells apart
// values that the operator == would treat as equal.
std::string Bytes(const void* lpData, std::size_t nLength)
{
    return std::string(static_cast<const char*>(lpData), nLength);
}

// The simulator's wall-clock texts are the only part a seed does not fix.
std::string WithoutTimes(char nKind, std::string bytes)
{
    // The kind picks the struct whose offsets apply; anything but '1' is taken as a level-2
    // record.
    if (nKind == '1')
    {
        // Overwrites as many bytes as it removes, so the string keeps its length and the fields
        // behind the time stay at their offsets.
        bytes.replace(offsetof(KestGfexL1MdType, send_time), sizeof(KestGfexL1MdType::send_time),
                      sizeof(KestGfexL1MdType::send_time), '\0');
    }
    else
    {
        bytes.replace(offsetof(KestGfexL2MdType, gen_time), sizeof(KestGfexL2MdType::gen_time),
                      sizeof(KestGfexL2MdType::gen_time), '\0');
    }
    // Must be applied to both sides of a comparison, or the blanked field itself would differ.
    return bytes;
}

// m_type selects the encoder, the callback expected to fire and the type expected in the raw
// header, so it must agree with the struct whose bytes m_record holds.
struct CSentRecordCase
{
    const char* m_label;
    uint16_t m_type;
    std::string m_record;  // host-order bytes of the struct
};

// The known level-2 record goes in under both of its types, which must lead to the same callback
// with the same bytes.
std::vector<CSentRecordCase> RecordTable()
{
    std::vector<CSentRecordCase> table;
    const KestGfexL1MdType l1 = KnownL1();
    const KestGfexL2MdType l2 = KnownL2();
    table.push_back({"known L1", DMA_LEVEL1_DATA, Bytes(&l1, sizeof(l1))});
    table.push_back({"known L2 as 0x1001", DMA_LEVEL2_ARBI, Bytes(&l2, sizeof(l2))});
    table.push_back({"known L2 as 0x1002", DMA_LEVEL2_BEST, Bytes(&l2, sizeof(l2))});

    // Values the library must pass through untouched: a name filling all 20
    // bytes, NaN, infinities, negative zero, extreme integers.
    KestGfexL1MdType odd = l1;
    // Fills the field to its last byte, leaving no terminator: code that treated the name as a C
    // string would run on into the next field.
    std::memcpy(odd.contract_name, "ABCDEFGHIJKLMNOPQRST", 20);
    // Thirteen characters, one more than the usual form such as 09:30:01.250, so a copy cut to
    // twelve would show.
    std::memcpy(odd.send_time, "235959.999999", 13);
    // NaN is unequal to itself, so this row can pass only because records are compared as bytes.
    odd.last_price = std::numeric_limits<double>::quiet_NaN();
    // Negative zero equals 0.0 as a number but has its sign bit set, which the byte comparison
    // sees.
    odd.turn_over = -0.0;
    odd.bid_price = std::numeric_limits<double>::infinity();
    odd.bid_qty = std::numeric_limits<int32_t>::min();
    odd.open_interest = std::numeric_limits<uint32_t>::max();
    odd.update_flag = std::numeric_limits<int16_t>::min();
    table.push_back({"odd L1", DMA_LEVEL1_DATA, Bytes(&odd, sizeof(odd))});
    KestGfexL2MdType oddL2 = l2;
    // No zero byte anywhere in the time field, so nothing may rely on finding one.
    std::memset(oddL2.gen_time, 'z', sizeof(oddL2.gen_time));
    // The smallest subnormal double, which would turn into zero if the value went through
    // arithmetic that flushes subnormals.
    oddL2.ask5_px = std::numeric_limits<double>::denorm_min();
    oddL2.buy_imply_qty_5 = std::numeric_limits<int32_t>::max();
    table.push_back({"odd L2", DMA_LEVEL2_BEST, Bytes(&oddL2, sizeof(oddL2))});

    // And what the simulated market produces.
    CFeedModel model(77, 5);
    for (int i = 0; i < 20; ++i)
    {
        const std::size_t index = model.Step();
        // Even steps give ten level-1 records. Of the odd ones, 1, 5, 9, 13 and 17 go out as
        // DMA_LEVEL2_ARBI and 3, 7, 11, 15 and 19 as DMA_LEVEL2_BEST.
        if (i % 2 == 0)
        {
            KestGfexL1MdType r;
            model.FillL1(index, "11:22:33.444", r);
            table.push_back({"model L1", DMA_LEVEL1_DATA, Bytes(&r, sizeof(r))});
        }
        else
        {
            KestGfexL2MdType r;
            model.FillL2(index, "11:22:33.444", r);
            table.push_back({"model L2", i % 4 == 1 ? DMA_LEVEL2_ARBI : DMA_LEVEL2_BEST, Bytes(&r, sizeof(r))});
        }
    }
    return table;
}

} // namespace

// Both ways: what the simulator's encoder sends is what the library hands
// to the callbacks, and what the tools' decoder reads from the raw datagram.
TEST_F(ToolsLibraryFixture, ReceivedRecordsCarryExactlyTheValuesSent)
{
    CUdpMulticastSink sink;
    ASSERT_EQ(sink.Open(kGroup, kPort, "127.0.0.1", 0), 0);
    // One datagram is in flight at a time: it is sent, taken by the library and taken raw before
    // the next row, so a failure belongs to the row named in the trace.
    for (const CSentRecordCase& sent : RecordTable())
    {
        SCOPED_TRACE(sent.m_label);
        uint8_t wire[kMaxDatagram];
        std::size_t length = 0;
        if (sent.m_type == DMA_LEVEL1_DATA)
        {
            KestGfexL1MdType r;
            // The string's bytes go back into a real struct, since the encoder takes a typed
            // record and the string's storage need not be aligned for one.
            std::memcpy(&r, sent.m_record.data(), sizeof(r));
            length = EncodeL1(r, wire, sizeof(wire));
        }
        else
        {
            KestGfexL2MdType r;
            std::memcpy(&r, sent.m_record.data(), sizeof(r));
            length = EncodeL2(r, sent.m_type, wire, sizeof(wire));
        }
        // A length of 0 is treated as the encoder's refusal, so nothing is sent for it.
        ASSERT_NE(length, 0u);
        ASSERT_EQ(sink.Send(wire, length), 0);

        // The index the coming arrival will have.
        const std::size_t at = m_spi.m_arrivals.size();
        PollFor(1);
        // Also catches a PollFor that gave up, before the lines below index the vector.
        ASSERT_EQ(m_spi.m_arrivals.size(), at + 1);
        EXPECT_EQ(m_spi.m_arrivals[at].m_kind, sent.m_type == DMA_LEVEL1_DATA ? '1' : '2');
        EXPECT_EQ(m_spi.m_arrivals[at].m_bytes, sent.m_record);

        // Must be read in each round: a datagram left in the socket would be taken for the next
        // row's.
        const std::string raw = RecvRaw();
        ASSERT_EQ(raw.size(), length);
        CWireHeader header;
        ASSERT_EQ(DecodeHeader(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), header), 0);
        EXPECT_EQ(header.m_dataType, sent.m_type);
        // The decoders take the record without its header, so both the pointer and the length are
        // moved on by kHeaderSize.
        const uint8_t* lpRecord = reinterpret_cast<const uint8_t*>(raw.data()) + kHeaderSize;
        if (sent.m_type == DMA_LEVEL1_DATA)
        {
            KestGfexL1MdType decoded;
            ASSERT_EQ(DecodeL1(lpRecord, raw.size() - kHeaderSize, decoded), 0);
            // Equal bytes show that decoding undoes encoding without help from the library.
            EXPECT_EQ(Bytes(&decoded, sizeof(decoded)), sent.m_record);
        }
        else
        {
            KestGfexL2MdType decoded;
            ASSERT_EQ(DecodeL2(lpRecord, raw.size() - kHeaderSize, decoded), 0);
            EXPECT_EQ(Bytes(&decoded, sizeof(decoded)), sent.m_record);
        }
    }
}

// The binary sends the stream its seed and mix define, in order, and the
// unhandled types reach the library as ignored datagrams.
TEST_F(ToolsLibraryFixture, SimulatorSendsTheSeededStream)
{
    CToolProcess sim;
    // At 2000 a second the 120 datagrams take about 60 ms. A TTL of 0 keeps multicast on this
    // host.
    ASSERT_TRUE(sim.Start({KEST_SIM_PATH, "--seed", "42", "--count", "120", "--rate", "2000", "--instruments", "5",
                           "--mix", "l1=2,arbi=1,best=1", "--unhandled", "--ttl", "0", "--interface", "127.0.0.1"},
                          "sim.out", "sim.err"));
    // Polls while the simulator is still sending, and only then waits for its exit, so the
    // library's socket is emptied as the stream runs.
    PollFor(120);
    ASSERT_EQ(sim.Wait(10000), 0) << ReadFile("sim.err");
    EXPECT_NE(ReadFile("sim.out").find("kest_gfex_sim: sent 120 datagrams in "), std::string::npos)
        << ReadFile("sim.out");
    // The types under their --mix keys.
    EXPECT_NE(ReadFile("sim.out").find("/s, paced at 2000/s): l1 40, arbi 20, best 20, event 20, raw 20; to "),
              std::string::npos)
        << ReadFile("sim.out");

    // Repeats the command line: seed 42, 5 instruments, weights 2:1:1, and 1 each for the two
    // types that --unhandled adds. The weights sum to 6, so 120 datagrams make 20 per unit: 40,
    // 20, 20, 20 and 20. A change to the arguments above has to be made here too.
    CFeedGenerator expected(42, 5, {2, 1, 1, 1, 1});
    // Includes the ignored datagrams, so entry i of m_arrivals is datagram i of the generator.
    ASSERT_EQ(m_spi.m_arrivals.size(), 120u);
    for (std::size_t i = 0; i < 120; ++i)
    {
        SCOPED_TRACE(i);
        uint8_t wire[kMaxDatagram];
        std::size_t slot = 0;
        // Called for the ignored types as well, because each call moves the generator on by one
        // datagram.
        const std::size_t length = expected.Next(wire, sizeof(wire), slot);
        const CArrival& got = m_spi.m_arrivals[i];
        if (slot == MIX_L1)
        {
            ASSERT_EQ(got.m_kind, '1');
            KestGfexL1MdType r;
            // The generator yields wire bytes while the callback got a host-order struct, so the
            // expected side is decoded before the two are compared.
            ASSERT_EQ(DecodeL1(wire + kHeaderSize, length - kHeaderSize, r), 0);
            EXPECT_EQ(WithoutTimes('1', got.m_bytes), WithoutTimes('1', Bytes(&r, sizeof(r))));
        }
        else if (slot == MIX_L2_ARBI || slot == MIX_L2_BEST)
        {
            ASSERT_EQ(got.m_kind, '2');
            KestGfexL2MdType r;
            ASSERT_EQ(DecodeL2(wire + kHeaderSize, length - kHeaderSize, r), 0);
            EXPECT_EQ(WithoutTimes('2', got.m_bytes), WithoutTimes('2', Bytes(&r, sizeof(r))));
        }
        else
        {
            // No record reaches a callback for these types, so the position in the stream is what
            // can be checked.
            EXPECT_EQ(got.m_kind, 'I');
        }
    }
}

namespace
{

// A count of -1 means the summary had no such line, which a test can tell from a printed 0.
struct CSummary
{
    long long m_l1 = -1;
    long long m_l2 = -1;
    long long m_ignored = -1;
};

// Takes the first match of each label. The pattern allows several spaces before the number, so the
// width of the summary's columns does not matter.
CSummary ParseSummary(const std::string& refText)
{
    CSummary summary;
    std::smatch m;
    if (std::regex_search(refText, m, std::regex(R"(L1 records +([0-9]+))")))
    {
        summary.m_l1 = std::stoll(m[1]);
    }
    if (std::regex_search(refText, m, std::regex(R"(L2 records +([0-9]+))")))
    {
        summary.m_l2 = std::stoll(m[1]);
    }
    if (std::regex_search(refText, m, std::regex(R"(ignored datagrams +([0-9]+))")))
    {
        summary.m_ignored = std::stoll(m[1]);
    }
    return summary;
}

// The printed mean rate is (n - 1) / seconds, within the rounding of the two
// printed numbers (one decimal for the rate, three for the seconds).
void ExpectRateOf(double dRate, long long nDatagrams, double dSeconds)
{
    // Keeps the divisor of the upper bound below positive.
    ASSERT_GT(dSeconds, 0.0005);
    // Between n arrivals lie n - 1 gaps. For 2000 datagrams over a printed 1.000 s the true time
    // is between 0.9995 and 1.0005 s, so the rate is between about 1998.0 and 2000.0; the checks
    // widen this by 0.05 for the rounding of the rate itself.
    const double fastest = static_cast<double>(nDatagrams - 1) / (dSeconds - 0.0005);
    const double slowest = static_cast<double>(nDatagrams - 1) / (dSeconds + 0.0005);
    EXPECT_GE(dRate, slowest - 0.05) << nDatagrams << " datagrams over " << dSeconds << " s";
    EXPECT_LE(dRate, fastest + 0.05) << nDatagrams << " datagrams over " << dSeconds << " s";
}

// Starts the dump host on a fresh config and waits until it has joined.
void StartDump(CToolProcess& refDump, std::vector<std::string> args)
{
    WriteConfig("dump.ini");
    // Start runs argument 0, so the tool's path goes in front; the configuration follows the
    // options as the positional argument.
    args.insert(args.begin(), KEST_DUMP_PATH);
    args.push_back("dump.ini");
    // A failed assertion in this helper marks the test as failed but returns from the helper
    // alone; the calling test continues.
    ASSERT_TRUE(refDump.Start(args, "dump.out", "dump.err"));
    // Datagrams sent before the join would be lost and the counts would fall short. Passing the
    // process ends the wait early if the dump host exits without getting ready.
    ASSERT_TRUE(WaitForPattern("dump.err", kReady, 10000, &refDump))
        << ReadFile("dump.out") << ReadFile("dump.err");
}

// Returns after the simulator has exited, so everything it sends has been sent by then. An earlier
// sim.out or sim.err is overwritten.
void RunSim(const std::vector<std::string>& refArgs)
{
    std::vector<std::string> args = {KEST_SIM_PATH, "--ttl", "0", "--interface", "127.0.0.1"};
    args.insert(args.end(), refArgs.begin(), refArgs.end());
    CToolProcess sim;
    ASSERT_TRUE(sim.Start(args, "sim.out", "sim.err"));
    ASSERT_EQ(sim.Wait(30000), 0) << ReadFile("sim.err");
}

} // namespace

// The parameter is the number of the signal that ends the dump host; both must lead to a full
// summary and exit status 0.
class ToolsDumpStopSignal : public ::testing::TestWithParam<int>
{
};

TEST_P(ToolsDumpStopSignal, SummaryCountsEqualWhatWasSent)
{
    CToolProcess dump;
    StartDump(dump, {"--quiet"});
    // 2000 datagrams, weights 3:2:1:1:1.
    RunSim({"--count", "2000", "--rate", "2000", "--mix", "l1=3,arbi=2,best=1", "--unhandled", "--seed", "3"});
    // Gives the dump host time to take what still waits in its socket before the signal ends it.
    SleepMillis(300);
    dump.Signal(GetParam());
    ASSERT_EQ(dump.Wait(10000), 0) << ReadFile("dump.err");

    const std::string summary = ReadFile("dump.err");
    const CSummary counts = ParseSummary(summary);
    // The weights sum to 8, so one unit is 2000 / 8 = 250 datagrams: 3 units of level 1, 2 + 1
    // units of level 2, and one unit for each of the two unhandled types.
    EXPECT_EQ(counts.m_l1, 750) << summary;
    EXPECT_EQ(counts.m_l2, 500 + 250) << summary;
    EXPECT_EQ(counts.m_ignored, 250 + 250) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(first arrival +[0-9]{4}-[0-9]{2}-[0-9]{2} )"))) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(last arrival +[0-9]{4}-)"))) << summary;
    // Count and rate are of every datagram taken, the ignored ones included.
    std::smatch rate;
    // The groups are the rate, the number of datagrams and the seconds between the first and the
    // last.
    ASSERT_TRUE(std::regex_search(summary, rate,
                                  std::regex(R"(mean rate +([0-9.]+) datagrams/s +\(([0-9]+) datagrams over ([0-9.]+) s\))")))
        << summary;
    EXPECT_EQ(std::stoll(rate[2]), counts.m_l1 + counts.m_l2 + counts.m_ignored) << summary;
    ExpectRateOf(std::stod(rate[1]), std::stoll(rate[2]), std::stod(rate[3]));
    // --quiet: nothing on standard output at all, the library's lines included.
    EXPECT_EQ(ReadFile("dump.out"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolsDumpStopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Without this function the tests would be named by their index.
                             return info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

TEST(ToolsDump, StopsByItselfAtTheCount)
{
    CToolProcess dump;
    // The limit is on records: ignored datagrams do not count towards the 25, as the check of the
    // summary below shows.
    StartDump(dump, {"--count", "25"});
    CToolProcess sim;
    // Runs for 20 s unless stopped, longer than the 15 s allowed for the dump host, so the stream
    // cannot end before the dump host has had its chance to stop.
    ASSERT_TRUE(sim.Start({KEST_SIM_PATH, "--ttl", "0", "--interface", "127.0.0.1", "--rate", "200", "--duration",
                           "20", "--unhandled"},
                          "sim.out", "sim.err"));
    ASSERT_EQ(dump.Wait(15000), 0) << ReadFile("dump.err");
    // Stops the simulator once its stream is no longer needed, instead of waiting out its
    // duration.
    sim.Signal(SIGINT);
    // The simulator stops on SIGINT and still reports what it sent.
    ASSERT_EQ(sim.Wait(5000), 0);
    EXPECT_NE(ReadFile("sim.out").find("kest_gfex_sim: sent "), std::string::npos);

    const CSummary counts = ParseSummary(ReadFile("dump.err"));
    EXPECT_EQ(counts.m_l1 + counts.m_l2, 25);
    // Standard output holds the records and nothing else.
    const std::string out = ReadFile("dump.out");
    std::size_t lines = 0;
    // Steps from one line start to the next. The assertion must come first in the body: without a
    // line end find gives npos, and npos + 1 wraps to 0, which would start the loop over without
    // end.
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1, ++lines)
    {
        ASSERT_NE(out.find('\n', at), std::string::npos) << out;
        EXPECT_TRUE(out.compare(at, 3, "L1 ") == 0 || out.compare(at, 3, "L2 ") == 0) << out.substr(at, 80);
    }
    EXPECT_EQ(lines, 25u) << out;
}

// Each format, written to an --output file and to standard output: either
// way the stream holds exactly the records (and the CSV column lines).
struct CFormatCase
{
    // Points into kKnownLines, which lives as long as the program.
    const CKnownLinesCase* m_known;
    bool m_toStdout;
};

// Names the format and the target in googletest's messages in place of the raw pointer and flag.
void PrintTo(const CFormatCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_known->m_format << (refCase.m_toStdout ? " to stdout" : " to a file");
}

std::vector<CFormatCase> FormatCases()
{
    std::vector<CFormatCase> cases;
    // Must be a reference: the address is stored, and that of a loop copy would dangle.
    for (const CKnownLinesCase& known : kKnownLines)
    {
        cases.push_back({&known, false});
        cases.push_back({&known, true});
    }
    return cases;
}

class ToolsDumpFormat : public ::testing::TestWithParam<CFormatCase>
{
};

TEST_P(ToolsDumpFormat, PrintsTheKnownRecords)
{
    const CKnownLinesCase& known = *GetParam().m_known;
    // The file that must hold the records; with --output, dump.out has to stay empty instead.
    const char* lpRecords = GetParam().m_toStdout ? "dump.out" : "records.out";
    CToolProcess dump;
    std::vector<std::string> args = {"--format", known.m_format, "--count", "2"};
    if (!GetParam().m_toStdout)
    {
        args.insert(args.end(), {"--output", "records.out"});
    }
    StartDump(dump, args);
    CUdpMulticastSink sink;
    ASSERT_EQ(sink.Open(kGroup, kPort, "127.0.0.1", 0), 0);
    uint8_t wire[kMaxDatagram];
    const uint8_t ignored[] = {1, 2, 3};
    // Sent first to show that an ignored datagram prints nothing and does not use up the --count
    // of 2; if it did, the level-2 line would be missing.
    std::size_t length = EncodeRaw(DMA_RAW0_DATA, ignored, sizeof(ignored), wire, sizeof(wire));
    ASSERT_EQ(sink.Send(wire, length), 0);
    length = EncodeL1(KnownL1(), wire, sizeof(wire));
    ASSERT_EQ(sink.Send(wire, length), 0);
    length = EncodeL2(KnownL2(), DMA_LEVEL2_BEST, wire, sizeof(wire));
    ASSERT_EQ(sink.Send(wire, length), 0);
    // The dump host ends by itself after the second record, so no signal is needed and its output
    // is complete when it is read.
    ASSERT_EQ(dump.Wait(10000), 0) << ReadFile("dump.err");

    // Level 1 comes before level 2 because that is the order of sending.
    std::string expected = std::string(known.m_l1) + "\n" + known.m_l2 + "\n";
    // csv alone puts column lines in front, one per level, each starting with # and so distinct
    // from the records.
    if (std::strcmp(known.m_format, "csv") == 0)
    {
        expected = "#type,contract_no,contract_name,send_time,last_price,last_match_qty,total_match_qty,turn_over,"
                   "open_interest,open_interest_change,bid_price,bid_qty,ask_price,ask_qty,avg_price,update_flag\n"
                   "#type,contract_name,last_price,last_match_qty,match_total_qty,turn_over,open_interest,"
                   "open_interest_change,gen_time,bid1_px,bid1_vol,bid2_px,bid2_vol,bid3_px,bid3_vol,bid4_px,"
                   "bid4_vol,bid5_px,bid5_vol,ask1_px,ask1_vol,ask2_px,ask2_vol,ask3_px,ask3_vol,ask4_px,ask4_vol,"
                   "ask5_px,ask5_vol,buy_imply_qty_1,buy_imply_qty_2,buy_imply_qty_3,buy_imply_qty_4,"
                   "buy_imply_qty_5,sell_imply_qty_1,sell_imply_qty_2,sell_imply_qty_3,sell_imply_qty_4,"
                   "sell_imply_qty_5\n" +
                   expected;
    }
    // Compares the whole content, so a stray log line or a missing final line end fails as well.
    EXPECT_EQ(ReadFile(lpRecords), expected);
    if (!GetParam().m_toStdout)
    {
        EXPECT_EQ(ReadFile("dump.out"), "");
    }
    // The library's lines are not lost: they went to standard error.
    EXPECT_NE(ReadFile("dump.err").find("KEST_J62_VERSION["), std::string::npos) << ReadFile("dump.err");
    // The summary goes to standard error whether or not --output is given.
    const CSummary counts = ParseSummary(ReadFile("dump.err"));
    EXPECT_EQ(counts.m_l1, 1);
    EXPECT_EQ(counts.m_l2, 1);
    EXPECT_EQ(counts.m_ignored, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolsDumpFormat, ::testing::ValuesIn(FormatCases()),
                         [](const ::testing::TestParamInfo<CFormatCase>& info) {
                             // Gives names such as textToFile and csvToStdout.
                             return std::string(info.param.m_known->m_format) +
                                    (info.param.m_toStdout ? "ToStdout" : "ToFile");
                         });

// What a user types: `kest_gfex_dump -f json cfg.ini | jq`. jq stops at the
// first line that is not JSON, so a single log line in the pipe fails it.
TEST(ToolsDump, JsonPipedIntoJqParsesWhole)
{
    // The shell's command -v gives a non-zero status when there is no such program; the test is
    // then skipped, not failed.
    if (std::system("command -v jq >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    WriteConfig("dump.ini");
    // Without pipefail the pipeline's status would be that of jq alone, and a failing dump host
    // would pass unnoticed. The option is why bash is started by name below.
    const std::string line = std::string("set -o pipefail; '") + KEST_DUMP_PATH +
                             "' -f json -n 2 dump.ini 2>dump.err"
                             " | jq -r '.type + \" \" + .contract_name + \" \" + (.last_price | tostring)' >parsed.txt";
    CToolProcess pipe;
    ASSERT_TRUE(pipe.Start({"/bin/bash", "-c", line}, "pipe.out", "pipe.err"));
    // The process watched here is the shell around the pipeline; the ready line still reaches
    // dump.err, since the command sends the dump host's standard error there.
    ASSERT_TRUE(WaitForPattern("dump.err", kReady, 10000, &pipe)) << ReadFile("dump.err");
    CUdpMulticastSink sink;
    ASSERT_EQ(sink.Open(kGroup, kPort, "127.0.0.1", 0), 0);
    uint8_t wire[kMaxDatagram];
    std::size_t length = EncodeL1(KnownL1(), wire, sizeof(wire));
    ASSERT_EQ(sink.Send(wire, length), 0);
    length = EncodeL2(KnownL2(), DMA_LEVEL2_ARBI, wire, sizeof(wire));
    ASSERT_EQ(sink.Send(wire, length), 0);
    // After two records the dump host exits, jq sees the end of its input, and the shell passes
    // the status on.
    ASSERT_EQ(pipe.Wait(10000), 0) << ReadFile("pipe.err") << ReadFile("dump.err");
    EXPECT_EQ(ReadFile("parsed.txt"), "L1 si2509 8505\nL2 lc2511 76020\n");
}

// Empty datagrams reach no callback, but the library takes and counts them
// as other: the summary, which reads the library's counters, counts them as
// ignored, as the library's own summary line does.
TEST(ToolsDump, EmptyDatagramsAreCountedAsTheLibraryCountsThem)
{
    CToolProcess dump;
    StartDump(dump, {"--quiet", "--count", "5"});
    KestTest::CMulticastSender sender(kGroup, kPort, "127.0.0.1");
    ASSERT_TRUE(sender.IsOpen());
    for (int i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(sender.Send(nullptr, 0));
    }
    const KestTest::CBytes level1 = KestTest::MakeRecordDatagram(DMA_LEVEL1_DATA, KnownL1());
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(sender.Send(level1));
    }
    ASSERT_EQ(dump.Wait(10000), 0) << ReadFile("dump.err");
    const std::string err = ReadFile("dump.err");
    const CSummary counts = ParseSummary(err);
    EXPECT_EQ(counts.m_l1, 5) << err;
    EXPECT_EQ(counts.m_ignored, 10) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(received\[15\] l1\[5\] l2\[0\] other\[10\])"))) << err;
}

// --rx-time: each record's line carries the receive stamps and the two
// intervals, in each format; the kernel's stamp comes before the poll's.
struct CRxTimeCase
{
    const char* m_format;
    // Groups: 1 kernel_ns, 2 poll_ns, 3 kernel_to_poll_ns, 4 poll_to_print_ns.
    const char* m_tail;
};

void PrintTo(const CRxTimeCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_format;
}

class ToolsDumpRxTime : public ::testing::TestWithParam<CRxTimeCase>
{
};

TEST_P(ToolsDumpRxTime, EveryRecordCarriesItsStamps)
{
    const CRxTimeCase& refCase = GetParam();
    CToolProcess dump;
    StartDump(dump, {"--rx-time", "--format", refCase.m_format, "--count", "3"});
    // The kernel turns its software stamps on a few milliseconds after the
    // first socket asks; a fresh start's first datagrams may come without.
    SleepMillis(100);
    KestTest::CMulticastSender sender(kGroup, kPort, "127.0.0.1");
    const KestTest::CBytes level1 = KestTest::MakeRecordDatagram(DMA_LEVEL1_DATA, KnownL1());
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(sender.Send(level1));
    }
    ASSERT_EQ(dump.Wait(10000), 0) << ReadFile("dump.err");
    const std::vector<std::string> lines = KestTest::SplitLines(ReadFile("dump.out"));
    std::size_t records = 0;
    for (const std::string& refLine : lines)
    {
        if (refLine.rfind("#", 0) == 0)
        {
            EXPECT_NE(refLine.find(",rx_sources,kernel_ns,card_ns,xdp_ns,poll_ns,kernel_to_poll_ns,poll_to_print_ns"),
                      std::string::npos)
                << refLine;
            continue;
        }
        ++records;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(refLine, m, std::regex(refCase.m_tail))) << refLine;
        const long long kernel = std::stoll(m[1]);
        const long long poll = std::stoll(m[2]);
        EXPECT_LE(kernel, poll) << refLine;
        EXPECT_EQ(std::stoll(m[3]), poll - kernel) << refLine;
        EXPECT_GE(std::stoll(m[4]), 0) << refLine;
    }
    EXPECT_EQ(records, 3u);
    EXPECT_NE(ReadFile("dump.err").find("\n  stamps missing      0  "), std::string::npos) << ReadFile("dump.err");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToolsDumpRxTime,
    ::testing::Values(
        CRxTimeCase{"text", R"( flag -2 rx\[sources=[0-9]+ kernel_ns=([0-9]+) card_ns=- xdp_ns=- poll_ns=([0-9]+) )"
                            R"(kernel_to_poll_ns=([0-9]+) poll_to_print_ns=([0-9]+)\]$)"},
        CRxTimeCase{"csv", R"(,-2,[0-9]+,([0-9]+),,,([0-9]+),([0-9]+),([0-9]+)$)"},
        CRxTimeCase{"json", R"("update_flag":-2,"rx":\{"sources":[0-9]+,"kernel_ns":([0-9]+),"card_ns":null,)"
                            R"("xdp_ns":null,"poll_ns":([0-9]+),"kernel_to_poll_ns":([0-9]+),)"
                            R"("poll_to_print_ns":([0-9]+)\}\}$)"}),
    [](const ::testing::TestParamInfo<CRxTimeCase>& refInfo) { return std::string(refInfo.param.m_format); });

TEST(ToolsCommandLine, BadArgumentsAreRefusedClearly)
{
    struct CCase
    {
        const char* m_tool;
        std::vector<std::string> m_args;
        const char* m_message;  // on stderr when refused; on stdout or stderr when taken
        int m_status = 2;
    };
    std::vector<CCase> cases = {
        {KEST_SIM_PATH, {"--port", "0"}, "--port: '0' is not a whole number from 1 to 65535"},
        {KEST_SIM_PATH, {"--port", "65536"}, "--port: '65536' is not a whole number"},
        {KEST_SIM_PATH, {"--port", "0x10"}, "--port: '0x10' is not a whole number"},
        {KEST_SIM_PATH, {"--ttl", "256"}, "--ttl"},
        {KEST_SIM_PATH, {"--ttl", "-1"}, "--ttl: '-1' is not a whole number from 0 to 255"},
        {KEST_SIM_PATH, {"--group", "10.1.2.3"}, "--group: '10.1.2.3' is not an IPv4 multicast address"},
        {KEST_SIM_PATH, {"--interface", "lo"}, "--interface: 'lo' is not an IPv4 address"},
        {KEST_SIM_PATH, {"--rate", "fast"}, "--rate: 'fast' is not a non-negative number"},
        {KEST_SIM_PATH, {"--rate", "nan"}, "--rate: 'nan'"},
        {KEST_SIM_PATH, {"--count", "0"}, "--count: '0' is not a whole number"},
        {KEST_SIM_PATH, {"--count", "12x"}, "--count: '12x'"},
        // An unsigned conversion that wraps would take this as 2^64 - 1.
        {KEST_SIM_PATH, {"--count", "-1"}, "--count: '-1' is not a whole number"},
        {KEST_SIM_PATH, {"--seed", "18446744073709551616"}, "--seed: '18446744073709551616' is not a whole number"},
        // Whole numbers are decimal, leading zeros and all: CLI11's own
        // conversion would write 8 datagrams for 010 and refuse 09. The
        // simulator's --no-send writes the capture and sends nothing.
        {KEST_SIM_PATH, {"--no-send", "-w", "ten.pcap", "--count", "010"}, "wrote 10 datagrams", 0},
        {KEST_SIM_PATH, {"--no-send", "-w", "nine.pcap", "-n09"}, "wrote 9 datagrams", 0},
        {KEST_SIM_PATH,
         {"--no-send", "-w", "x.pcap", "--count=1", "--port", "01234", "--instruments", "010", "--seed", "010"},
         "framed to 239.6.7.8:1234, 10 instruments, seed 10",
         0},
        {KEST_SIM_PATH, {"--count", "0x10"}, "--count: '0x10' is not a whole number from 1 to 18446744073709551615"},
        {KEST_SIM_PATH, {"--seed", "0b11"}, "--seed: '0b11' is not a whole number"},
        {KEST_SIM_PATH, {"--ttl", "+1"}, "--ttl: '+1' is not a whole number"},
        {KEST_SIM_PATH, {"--duration", "0"}, "--duration: '0' is not a positive number"},
        {KEST_SIM_PATH, {"--instruments", "1000"}, "--instruments: '1000' is not a whole number from 1 to 999"},
        {KEST_SIM_PATH, {"--mix", "l1=1,foo=2"}, "--mix: unknown type 'foo'"},
        {KEST_SIM_PATH, {"--mix", "l1=0"}, "--mix: all weights are zero"},
        {KEST_SIM_PATH, {"--mix", "l1"}, "--mix: 'l1' is not KEY=WEIGHT"},
        {KEST_SIM_PATH, {"--mix", "l1=-3"}, "--mix: weight of 'l1': '-3' is not a whole number"},
        {KEST_SIM_PATH, {"--seed"}, "--seed: 1 required N missing"},
        {KEST_SIM_PATH, {"--bogus"}, "not expected: --bogus"},
        {KEST_SIM_PATH, {"-uz"}, "not expected: -z"},
        {KEST_SIM_PATH, {"extra"}, "not expected: extra"},
        {KEST_SIM_PATH, {"--no-send"}, "--no-send requires --write-pcap"},
        {KEST_SIM_PATH, {"--speed", "2"}, "--speed requires --replay"},
        {KEST_SIM_PATH, {"--replay-port", "5"}, "--replay-port requires --replay"},
        // A replay sends the capture as it is: the simulation's options would
        // be ignored, so they are refused.
        {KEST_SIM_PATH, {"--replay", "x.pcap", "--count", "5"}, "--count excludes --replay"},
        {KEST_SIM_PATH, {"--rate", "5", "--replay", "x.pcap"}, "--rate excludes --replay"},
        {KEST_SIM_PATH, {"--replay", "x.pcap", "--duration", "1"}, "--duration excludes --replay"},
        {KEST_SIM_PATH, {"--replay", "x.pcap", "--mix", "l1=1"}, "--mix excludes --replay"},
        {KEST_SIM_PATH, {"--replay", "x.pcap", "-u"}, "--unhandled excludes --replay"},
        {KEST_SIM_PATH, {"--replay", "x.pcap", "--seed", "4"}, "--seed excludes --replay"},
        {KEST_SIM_PATH, {"--replay", "x.pcap", "--instruments", "4"}, "--instruments excludes --replay"},
        {KEST_SIM_PATH, {"--frames", "v1", "--no-send", "-w", "x.pcap"}, "--no-send excludes --frames"},
        {KEST_SIM_PATH, {"--yes-real-interface"}, "--yes-real-interface requires --frames"},
        {KEST_DUMP_PATH, {}, "a configuration file (CONFIG or --config) or a capture (--read) is required"},
        {KEST_DUMP_PATH, {"--format", "xml", "a.ini"}, "--format: xml not in {text,csv,json}"},
        {KEST_DUMP_PATH, {"--count", "0", "a.ini"}, "--count: '0' is not a whole number"},
        {KEST_DUMP_PATH, {"--duration", "-1", "a.ini"}, "--duration: '-1' is not a positive number"},
        {KEST_DUMP_PATH, {"a.ini", "b.ini"}, "not expected: b.ini"},
        {KEST_DUMP_PATH, {"--config", "a.ini", "b.ini"}, "CONFIG excludes --config"},
        {KEST_DUMP_PATH, {"--quiet", "--output", "x", "a.ini"}, "--output excludes --quiet"},
        {KEST_DUMP_PATH, {"--nope", "a.ini"}, "not expected: --nope"},
        {KEST_DUMP_PATH, {"--read", "x.pcap", "a.ini"}, "CONFIG excludes --read"},
        {KEST_DUMP_PATH, {"--read", "x.pcap", "--duration", "5"}, "--duration excludes --read"},
        {KEST_DUMP_PATH, {"--group", "239.1.1.1", "a.ini"}, "--group requires --read"},
        {KEST_DUMP_PATH, {"-r", "x.pcap", "--group", "239.1"}, "--group: '239.1' is not an IPv4 address"},
        {KEST_DUMP_PATH, {"-r", "x.pcap", "--port", "0"}, "--port: '0' is not a whole number from 1 to 65535"},
        {KEST_DUMP_PATH, {"--rcvbuf", "-1", "a.ini"}, "--rcvbuf: '-1' is not a whole number from 0 to 1073741823"},
        {KEST_DUMP_PATH, {"--rcvbuf", "1073741824", "a.ini"},
         "--rcvbuf: '1073741824' is not a whole number from 0 to 1073741823"},
        {KEST_DUMP_PATH, {"--batch", "0", "a.ini"}, "--batch: '0' is not a whole number from 1 to 64"},
        {KEST_DUMP_PATH, {"--batch", "65", "a.ini"}, "--batch: '65' is not a whole number from 1 to 64"},
        {KEST_DUMP_PATH, {"--read", "x.pcap", "--rcvbuf", "1000"}, "--rcvbuf excludes --read"},
        {KEST_DUMP_PATH, {"--read", "x.pcap", "--batch", "8"}, "--batch excludes --read"},
        // The capture the simulator's --count 010 wrote above, and one of
        // twenty datagrams written before the table.
        {KEST_DUMP_PATH, {"--read", "ten.pcap", "--quiet"}, "frames read         10\n", 0},
        {KEST_DUMP_PATH, {"--read", "twenty.pcap", "--quiet", "--count", "010"}, "frames read         10\n", 0},
        {KEST_DUMP_PATH,
         {"-r", "twenty.pcap", "-q", "--port", "01234"},
         "frames read         20\n  skipped frames      0 ",
         0},
        // Taken, so the refusal is the one that follows (CLI11 alone could
        // not convert 09).
        {KEST_DUMP_PATH,
         {"--rcvbuf", "09", "--batch", "08", "--group", "239.1.1.1", "a.ini"},
         "--group requires --read"},
        {KEST_DUMP_PATH, {"--batch", "0x10", "a.ini"}, "--batch: '0x10' is not a whole number from 1 to 64"},
    };
#ifdef KEST_BENCH_PATH
    const std::vector<CCase> bench = {
        {KEST_BENCH_PATH, {"--reps", "0"}, "--reps: '0' is not a whole number from 1 to 100"},
        {KEST_BENCH_PATH, {"--budget", "5"}, "--budget: '5' is not a whole number from 10 to 3600"},
        {KEST_BENCH_PATH, {"--config-keys", "1000,0"}, "--config-keys: '0' is not a whole number from 1 to 80000"},
        {KEST_BENCH_PATH, {"--poll-profile", "lib", "0"}, "--poll-profile: '0' is not a whole number"},
        {KEST_BENCH_PATH, {"--cpus", "1,1"}, "--cpus: sender and receiver need two different processors"},
        {KEST_BENCH_PATH, {"--rounds", "nope"}, "--rounds: nope not in {latency,"},
        {KEST_BENCH_PATH, {"--quick", "--reps", "2"}, "--reps excludes --quick"},
        {KEST_BENCH_PATH, {"--bogus"}, "not expected: --bogus"},
        // --reps 09 is taken (CLI11 alone could not convert it), so the
        // refusal is --budget's.
        {KEST_BENCH_PATH, {"--reps", "09", "--budget", "2"}, "--budget: '2' is not a whole number from 10 to 3600"},
        {KEST_BENCH_PATH, {"--reps", "0x10"}, "--reps: '0x10' is not a whole number from 1 to 100"},
        {KEST_BENCH_PATH, {"--config-keys", "1000,0x10"}, "--config-keys: '0x10' is not a whole number"},
    };
    cases.insert(cases.end(), bench.begin(), bench.end());
#endif
    CToolProcess twenty;
    ASSERT_TRUE(
        twenty.Start({KEST_SIM_PATH, "--no-send", "-w", "twenty.pcap", "--count", "20"}, "tool.out", "tool.err"));
    ASSERT_EQ(twenty.Wait(5000), 0) << ReadFile("tool.err");
    for (const CCase& c : cases)
    {
        std::vector<std::string> args = {c.m_tool};
        args.insert(args.end(), c.m_args.begin(), c.m_args.end());
        std::string trace;
        for (const std::string& arg : c.m_args)
        {
            trace += " " + arg;
        }
        SCOPED_TRACE(args[0].substr(args[0].rfind('/') + 1) + trace);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start(args, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(5000), c.m_status) << ReadFile("tool.err");
        const std::string err = ReadFile("tool.err");
        if (c.m_status == 0)
        {
            const std::string both = ReadFile("tool.out") + err;
            EXPECT_NE(both.find(c.m_message), std::string::npos) << both;
            continue;
        }
        // "TOOL: message" and the pointer to the tool's --help, every tool
        // alike.
        const std::string name = std::string(c.m_tool).substr(std::string(c.m_tool).rfind('/') + 1);
        EXPECT_EQ(err.rfind(name + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.m_message), std::string::npos) << err;
        EXPECT_NE(err.find("\nTry '" + name + " --help'.\n"), std::string::npos) << err;
        EXPECT_EQ(ReadFile("tool.out"), "");
    }
    std::vector<const char*> tools = {KEST_SIM_PATH, KEST_DUMP_PATH};
#ifdef KEST_BENCH_PATH
    tools.push_back(KEST_BENCH_PATH);
#endif
    for (const char* lpTool : tools)
    {
        SCOPED_TRACE(lpTool);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start({lpTool, "--help"}, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(5000), 0);
        const std::string help = ReadFile("tool.out");
        EXPECT_EQ(help.rfind("Usage: ", 0), 0u) << help;
        EXPECT_NE(help.find("\nExit status: 0 "), std::string::npos) << help;
    }
}

// --frames writes onto a veth interface only, unless told otherwise, and
// needs CAP_NET_RAW: each refusal is one clear line and exit status 1. The
// namespace's lo is refused (it has no driver ethtool names) and, once
// allowed, takes the frames; v1 is veth.
TEST(ToolsSimFrames, RefusesWhatItMustNotWriteOnto)
{
    ASSERT_TRUE(KestInPrivateNamespace()) << "--frames is tried only inside a private network namespace";
    struct CCase
    {
        std::vector<std::string> m_args;
        int m_status;
        const char* m_message;  // on stderr, or with status 0 on stdout
    };
    const std::string sim = KEST_SIM_PATH;
    // Without CAP_NET_RAW in the bounding and inheritable sets, the
    // simulator runs without it, root or not.
    const std::vector<std::string> noRaw = {"/usr/bin/setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", sim};
    std::vector<std::string> withoutCap = noRaw;
    withoutCap.insert(withoutCap.end(), {"--frames", "v1", "-t", "0", "-n", "3"});
    const CCase cases[] = {
        {{sim, "--frames", "lo", "-t", "0", "-n", "3"},
         1,
         "kest_gfex_sim: --frames lo: the interface's driver is unknown (SIOCETHTOOL ETHTOOL_GDRVINFO: "},
        {{sim, "--frames", "lo", "-t", "0", "-n", "3"},
         1,
         "not veth; frames are written only onto a veth pair, whose other end stays on this machine, unless "
         "--yes-real-interface is given\n"},
        {{sim, "--frames", "nosuch0", "-t", "0", "-n", "3"},
         1,
         "kest_gfex_sim: --frames nosuch0: no such interface in this network namespace\n"},
        {withoutCap, 1,
         "kest_gfex_sim: --frames needs CAP_NET_RAW (run it as root, or give the program the capability): "
         "socket(AF_PACKET, SOCK_RAW): Operation not permitted\n"},
        {{sim, "--frames", "lo", "--yes-real-interface", "-t", "0", "-n", "5", "-r", "0"},
         0,
         "; frames on lo to 239.6.7.8:1234 ttl 0 from 127.0.0.1, 5 frames in 1 sendmmsg calls ("},
        {{sim, "--frames", "v1", "-i", "10.9.1.7", "-t", "0", "-n", "70", "-r", "0"},
         0,
         "; frames on v1 to 239.6.7.8:1234 ttl 0 from 10.9.1.7, 70 frames in 2 sendmmsg calls ("},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_args[c.m_args[0] == sim ? 2 : 5]);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start(c.m_args, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(10000), c.m_status) << ReadFile("tool.err");
        const std::string text = ReadFile(c.m_status == 0 ? "tool.out" : "tool.err");
        EXPECT_NE(text.find(c.m_message), std::string::npos) << text;
        if (c.m_status != 0)
        {
            EXPECT_EQ(ReadFile("tool.out"), "");
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        }
    }
}

// Frames held for a batch go out before any wait: paced, or replayed at
// the capture's own pace, each frame leaves alone when it is due; unpaced,
// in full batches. A datagram longer than one frame fails the run. The
// paced frames are half a second apart, so that each one has gone before
// the next is due on any machine however loaded: the count of calls shows
// the frames were not held for a batch, without a race against the clock.
// How late each send leaves is the benchmark's (its pacing family).
TEST(ToolsSimFrames, FramesLeaveWhenTheyAreDue)
{
    ASSERT_TRUE(KestInPrivateNamespace()) << "--frames is tried only inside a private network namespace";
    const std::string sim = KEST_SIM_PATH;
    {
        // Three datagrams of a capture, half a second apart.
        Kest_Tools::CPcapWriter writer;
        ASSERT_EQ(writer.Open("paced.pcap"), 0);
        const std::vector<uint8_t> datagram(101, 0x33);
        for (long half = 0; half < 3; ++half)
        {
            ASSERT_EQ(writer.Write(timespec{1 + half / 2, half % 2 * 500000000L}, {inet_addr("10.9.1.1"), 5},
                                   {inet_addr("239.6.7.8"), 1234}, datagram.data(), datagram.size()),
                      0);
        }
        ASSERT_EQ(writer.Close(), 0);
    }
    {
        Kest_Tools::CPcapWriter writer;
        ASSERT_EQ(writer.Open("long.pcap"), 0);
        const std::vector<uint8_t> longest(1472, 0x11);
        const std::vector<uint8_t> tooLong(1473, 0x22);
        for (const std::vector<uint8_t>* lpDatagram : {&longest, &tooLong, &longest})
        {
            ASSERT_EQ(writer.Write(timespec{1, 0}, {inet_addr("10.9.1.1"), 5}, {inet_addr("239.6.7.8"), 1234},
                                   lpDatagram->data(), lpDatagram->size()),
                      0);
        }
        ASSERT_EQ(writer.Close(), 0);
    }
    struct CCase
    {
        std::vector<std::string> m_args;
        int m_status;
        std::vector<const char*> m_messages;  // on stdout
        // The least span the summary may give for the sends: the pacing
        // honoured, a bound that holds whenever each frame left alone.
        double m_minSeconds;
    };
    const CCase cases[] = {
        {{"-n", "3", "-r", "2"}, 0, {", paced at 2/s)", ", 3 frames in 3 sendmmsg calls ("}, 0.5},
        {{"-n", "130", "-r", "0"}, 0, {", 130 frames in 3 sendmmsg calls ("}, 0},
        {{"-R", "paced.pcap"},
         0,
         {"replay: frames on v1 to 239.6.7.8:1234 ttl 0 from 10.9.1.1, 3 frames in 3 sendmmsg calls ("},
         1.0},
        {{"-R", "paced.pcap", "--speed", "0"}, 0, {", 3 frames in 1 sendmmsg calls ("}, 0},
        {{"-R", "long.pcap", "--speed", "0"}, 1, {", 2 frames in 1 sendmmsg calls ("}, 0},
    };
    // The simulator's "sent 3 datagrams in 1.000 s", the replay's "sent 3
    // datagrams (303 bytes) in 1.000 s".
    const std::regex span("sent [0-9]+ datagrams (\\([0-9]+ bytes\\) )?in ([0-9.]+) s");
    for (const CCase& c : cases)
    {
        std::vector<std::string> args = {sim, "--frames", "v1", "-t", "0"};
        args.insert(args.end(), c.m_args.begin(), c.m_args.end());
        SCOPED_TRACE(args[5] + " " + args[6]);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start(args, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(10000), c.m_status) << ReadFile("tool.err");
        const std::string out = ReadFile("tool.out");
        for (const char* lpMessage : c.m_messages)
        {
            EXPECT_NE(out.find(lpMessage), std::string::npos) << out;
        }
        if (c.m_minSeconds > 0)
        {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, span)) << out;
            EXPECT_GE(std::stod(m[2]), c.m_minSeconds) << out;
        }
        if (c.m_status != 0)
        {
            EXPECT_NE(ReadFile("tool.err").find("kest_gfex_sim: a datagram of 1473 bytes does not fit one frame on v1 "
                                                "(at most 1472 bytes; --frames does not fragment)\n"),
                      std::string::npos)
                << ReadFile("tool.err");
        }
    }
}

// --version names the release from the public header and, for the tools
// that load the library, the very file of the shared object they run on,
// whose name carries the version the build gave it; the receiver's log tag
// starts with the same numbers.
TEST(ToolsVersion, ToolsNameTheirReleaseAndTheLibraryFileTheyRunOn)
{
    const std::string release = std::to_string(KEST_GFEX_MD_VERSION_MAJOR) + "." +
                                std::to_string(KEST_GFEX_MD_VERSION_MINOR) + "." +
                                std::to_string(KEST_GFEX_MD_VERSION_PATCH);
    char library[PATH_MAX];
    // Follows symbolic links to the real file, since the version check needs the full file name
    // and not that of a link.
    ASSERT_NE(realpath(KEST_LIB_PATH, library), nullptr) << KEST_LIB_PATH;
    const std::string file = library;
    ASSERT_GT(file.size(), release.size());
    // The 4 is the length of ".so.": for a release 1.2.3 the last 9 characters must be .so.1.2.3.
    EXPECT_EQ(file.substr(file.size() - release.size() - 4), ".so." + release) << file;

    struct CCase
    {
        const char* m_tool;
        // The first line of the output; m_second is how the next line begins, or the full line
        // where it ends in a line break.
        std::string m_first;
        std::string m_second;
        bool m_pcap;  // reads or writes captures, so names libpcap too
    };
    const CCase cases[] = {
        {KEST_DUMP_PATH, "kest_gfex_dump " + release, "libkest_gfex_md " + file, true},
        {KEST_SIM_PATH, "kest_gfex_sim " + release, "libkest_gfex_md not loaded: the simulator only sends", true},
#ifdef KEST_BENCH_PATH
        {KEST_BENCH_PATH, "kest_bench " + release, "libkest_gfex_md " + file + "\n", false},
#endif
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_tool);
        CToolProcess tool;
        ASSERT_TRUE(tool.Start({c.m_tool, "--version"}, "tool.out", "tool.err"));
        EXPECT_EQ(tool.Wait(5000), 0);
        const std::string out = ReadFile("tool.out");
        // Both parts are joined and matched from position 0, so nothing may be printed before or
        // between them.
        EXPECT_EQ(out.rfind(c.m_first + "\n" + c.m_second, 0), 0u) << out;
        // Works in both directions: a tool marked false must not mention libpcap.
        EXPECT_EQ(out.find("libpcap version ") != std::string::npos, c.m_pcap) << out;
        EXPECT_EQ(ReadFile("tool.err"), "");
    }

    CToolProcess dump;
    // A start that fails on a missing file is enough here, because the library logs its version
    // tag even then.
    ASSERT_TRUE(dump.Start({KEST_DUMP_PATH, "missing.ini"}, "dump.out", "dump.err"));
    EXPECT_EQ(dump.Wait(5000), 1);
    std::smatch tag;
    const std::string err = ReadFile("dump.err");
    // The tag holds four numbers; the group takes the first three, which are compared with the
    // release.
    ASSERT_TRUE(std::regex_search(err, tag, std::regex(R"(KEST_J62_VERSION\[[^\]]* V([0-9]+\.[0-9]+\.[0-9]+)\.[0-9]+\])")))
        << err;
    EXPECT_EQ(tag[1].str(), release);
}

// The library says which call failed; the dump host adds what in the file
// made it fail.
TEST(ToolsDump, FailedStartHintsAtTheCauseInTheConfiguration)
{
    struct CCase
    {
        const char* m_name;
        const char* m_file;  // null: no such file
        std::vector<std::string> m_hints;
        std::vector<std::string> m_notSaid;  // text no hint may hold
    };
    const std::string h = "kest_gfex_dump: hint: ";
    const char kLocalAddr[] = "set local_addr to the IPv4 address of the interface that receives the feed\n";
    const CCase cases[] = {
        {"no file", nullptr, {h + "cannot read cfg.ini: No such file or directory\n"}, {}},
        {"section in capitals",
         "[Config]\nmulticast_addr=239.6.7.8\nmulticast_port=1234\nlocal_addr=127.0.0.1\ncpucore=-1\n",
         {h + "read cfg.ini (", "; the library takes its keys from section [config]\n",
          h + "no section [config] (names match exactly, case included); sections in the file: [Config]\n",
          h + "not found, the default used: log_level (15), cpucore (-1: not pinned), multicast_addr (239.6.7.8), "
              "multicast_port (1234), local_addr (empty",
          h + kLocalAddr},
         {}},
        {"misspelt key",
         "[config]\nmulticast_addr=239.6.7.8\nlocal_adr=127.0.0.1\ncpucore=-1\n",
         {h + "found: cpucore=-1, multicast_addr=239.6.7.8\n",
          h + "not found, the default used: log_level (15), multicast_port (1234), local_addr (empty",
          h + "keys the library does not know in [config]: local_adr\n", h + kLocalAddr},
         {}},
        {"empty local_addr",
         "[config]\nmulticast_addr=239.6.7.8\nlocal_addr=\ncpucore=-1\n",
         {h + "found: cpucore=-1, multicast_addr=239.6.7.8, local_addr=\n", h + kLocalAddr},
         {}},
        // The keys of the receive mode are the library's own, whatever their
        // value, and a value it refuses is named with the accepted ones.
        {"receive mode keys",
         "[config]\nmulticast_addr=239.6.7.8\nlocal_addr=\ncpucore=-1\nreceive_mode=socket\nxdp_queue=0\n"
         "xdp_copy=0\n",
         {h + "found: cpucore=-1, multicast_addr=239.6.7.8, local_addr=, receive_mode=socket, xdp_queue=0, "
              "xdp_copy=0\n",
          h + kLocalAddr},
         {"does not know", "not accepted"}},
        {"receive_mode in capitals",
         "[config]\nmulticast_addr=239.6.7.8\nlocal_addr=127.0.0.1\ncpucore=-1\nreceive_mode=XDP\n",
         {h + "receive_mode=XDP is not accepted (socket, xdp or ring): the start fails on it\n"},
         {"does not know"}},
        {"rcvbuf out of range",
         "[config]\nmulticast_addr=239.6.7.8\nlocal_addr=\ncpucore=-1\nrcvbuf=-1\n",
         {h + "rcvbuf=-1 is outside 0 to 1073741823 bytes: a warning, and the default (0: the kernel's default)\n"},
         {"does not know"}},
        // The trap of docs/configuration.md: the comment's brackets make a
        // header, and every key from that line on lands in section x.
        {"bracket in a comment",
         "[config]\nmulticast_addr=239.6.7.8\nmulticast_port=5000 # see [x]\nlocal_addr=127.0.0.1\ncpucore=-1\n",
         {h + "the library reads no key of the other sections: [x] (a line holding a '[' and a ']' starts one",
          h + "found: multicast_addr=239.6.7.8\n",
          h + "not found, the default used: log_level (15), cpucore (-1: not pinned), multicast_port (1234), "
              "local_addr (empty: no interface to join on)\n",
          h + kLocalAddr},
         {"multicast_port=5000", "local_addr=127.0.0.1"}},
        {"group in a short form",
         "[config]\nmulticast_addr=239.6.7\nlocal_addr=\ncpucore=-1\n",
         {h + "multicast_addr '239.6.7' is not in dotted-quad form: the library reads it as 239.6.0.7\n"},
         {"not an IPv4"}},
        {"foreign local_addr",
         "[config]\nmulticast_addr=239.6.7.8\nlocal_addr=10.77.0.1\ncpucore=-1\n",
         {h + "local_addr 10.77.0.1 is not an address of this host's interfaces\n"},
         {}},
        {"unicast group",
         "[config]\nmulticast_addr=10.9.0.1\nlocal_addr=127.0.0.1\ncpucore=-1\n",
         {h + "multicast_addr '10.9.0.1' is not an IPv4 multicast group\n"},
         {}},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        std::remove("cfg.ini");
        if (c.m_file != nullptr)
        {
            ASSERT_TRUE(KestTest::WriteFile("cfg.ini", c.m_file));
        }
        CToolProcess dump;
        ASSERT_TRUE(dump.Start({KEST_DUMP_PATH, "cfg.ini"}, "dump.out", "dump.err"));
        EXPECT_EQ(dump.Wait(5000), 1);
        const std::string err = ReadFile("dump.err");
        EXPECT_NE(err.find("kest_gfex_dump: KestStart on cfg.ini failed"), std::string::npos) << err;
        for (const std::string& hint : c.m_hints)
        {
            EXPECT_NE(err.find(hint), std::string::npos) << hint << "\n" << err;
        }
        const std::string hints = err.substr(std::min(err.find(h), err.size()));
        for (const std::string& text : c.m_notSaid)
        {
            EXPECT_EQ(hints.find(text), std::string::npos) << text << "\n" << err;
        }
    }
    // A start that works gives no hint.
    WriteConfig("cfg.ini");
    CToolProcess dump;
    ASSERT_TRUE(dump.Start({KEST_DUMP_PATH, "--duration", "0.2", "cfg.ini"}, "dump.out", "dump.err"));
    EXPECT_EQ(dump.Wait(5000), 0);
    EXPECT_EQ(ReadFile("dump.err").find("hint:"), std::string::npos) << ReadFile("dump.err");
}

TEST(ToolsDump, FailedStartIsReported)
{
    CToolProcess dump;
    // Relies on no test having left a missing.ini in the working directory.
    ASSERT_TRUE(dump.Start({KEST_DUMP_PATH, "missing.ini"}, "dump.out", "dump.err"));
    EXPECT_EQ(dump.Wait(5000), 1);
    const std::string err = ReadFile("dump.err");
    EXPECT_NE(err.find("KestStart on missing.ini failed"), std::string::npos) << err;
    // The library's lines, on standard error with the tool's own.
    EXPECT_NE(err.find("ReadConfig missing.ini failed"), std::string::npos) << err;
    EXPECT_EQ(ReadFile("dump.out"), "");
}

// A reader of the records that stalls: the dump host blocks writing to it,
// stops polling, and what it receives from overflows. The summary gives the
// count of what was lost, a line of its own says data was lost, and the exit
// status is 3. In each socket mode, and as a publisher (publish_ring), the
// socket's buffer overflows: the kernel's drop count for the socket. As a
// reader of a ring (receive_mode=ring) that this test publishes, the ring
// overruns: the datagrams written over before the reader took them.
// The counts come from the library, which holds them for every mode alike.
struct CStalledCase
{
    const char* m_label;
    std::vector<std::string> m_args;                          // the dump host's options
    std::vector<std::pair<std::string, std::string>> m_keys;  // more keys of its file
    bool m_ringReader;                                        // it reads this test's ring
};

void PrintTo(const CStalledCase& refCase, std::ostream* lpOut)
{
    *lpOut << refCase.m_label;
}

// The ring this test publishes for the ring reader: small, so that a stalled
// reader falls behind it soon.
const char kStallRing[] = "stalled";

class ToolsDumpStalled : public ::testing::TestWithParam<CStalledCase>
{
protected:
    void SetUp() override
    {
        // The rings live in a /dev/shm of this test alone (the namespace's
        // mounts are private), so none outlives it.
        if (!GetParam().m_keys.empty() && mount("kest-test-shm", "/dev/shm", "tmpfs", 0, "size=64m,mode=1777") != 0)
        {
            GTEST_SKIP() << "cannot mount a private /dev/shm: " << std::strerror(errno);
        }
        m_mounted = !GetParam().m_keys.empty();
    }

    void TearDown() override
    {
        if (m_publisher != nullptr)
        {
            CKestNetGfexMdApi::DestroyKestGfexMdApi(*m_publisher);
        }
        if (m_mounted)
        {
            umount("/dev/shm");
        }
    }

    // Polls the publisher until it has taken one more datagram (5 s at most).
    bool PublishOne()
    {
        for (int idle = 0; idle < 5000; ++idle)
        {
            const int32_t polled = m_publisher->KestRecv();
            if (polled != 0)
            {
                return polled > 0;
            }
            SleepMillis(1);
        }
        return false;
    }

    bool m_mounted = false;
    CKestNetGfexMdApi* m_publisher = nullptr;
    CCollectSpi m_publisherSpi;
};

TEST_P(ToolsDumpStalled, StalledReaderShowsWhatWasLostAndExitsWithThree)
{
    const CStalledCase& refCase = GetParam();
    const uint32_t kBurst = 4000;
    if (refCase.m_ringReader)
    {
        KestTest::CReceiverConfig publisher(kGroup, kPort);
        publisher.m_logLevel = "15";
        publisher.m_cpuCore = "-1";
        publisher.m_extraKeys = {{"publish_ring", kStallRing}, {"ring_slots", "64"}};
        ASSERT_FALSE(publisher.Write("publisher.ini").empty());
        m_publisher = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        ASSERT_EQ(m_publisher->KestStart(m_publisherSpi, "publisher.ini"), 0) << KestTest::ReadLogs();
    }
    KestTest::CReceiverConfig config(kGroup, kPort);
    config.m_logLevel = "15";
    config.m_cpuCore = "-1";
    config.m_extraKeys = refCase.m_keys;
    ASSERT_FALSE(config.Write("dump.ini").empty());
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    CToolProcess dump;
    std::vector<std::string> args = {KEST_DUMP_PATH, "--duration", "5"};
    args.insert(args.end(), refCase.m_args.begin(), refCase.m_args.end());
    args.push_back("dump.ini");
    ASSERT_TRUE(dump.StartWithOutput(args, pipeFds[1], "dump.err"));
    close(pipeFds[1]);
    ASSERT_TRUE(WaitForPattern("dump.err", kReady, 10000, &dump)) << ReadFile("dump.err");

    // Each datagram is sent once the previous one has reached the group's
    // sockets (or the publisher has taken it into the ring), so none is lost
    // on the way: only the dump host's socket can drop, once its buffer is
    // full, or the dump host fall behind the ring.
    const int observer = KestTest::OpenGroupSocket(kGroup, kPort, "127.0.0.1");
    ASSERT_GE(observer, 0);
    const int64_t errorsBefore = KestTest::ReadUdpCounter("RcvbufErrors");
    KestTest::CMulticastSender sender(kGroup, kPort);
    ASSERT_TRUE(sender.IsOpen());
    const KestTest::CBytes datagram = KestTest::MakeRecordDatagram(DMA_LEVEL1_DATA, KnownL1());
    for (uint32_t i = 0; i < kBurst; ++i)
    {
        ASSERT_TRUE(sender.Send(datagram));
        ASSERT_TRUE(KestTest::WaitReadable(observer));
        bool ok = false;
        (void)KestTest::RecvNow(observer, ok);
        if (m_publisher != nullptr)
        {
            ASSERT_TRUE(PublishOne()) << "the publisher did not take datagram " << i;
        }
    }
    close(observer);
    const int64_t drops = KestTest::ReadUdpCounter("RcvbufErrors") - errorsBefore;

    // Now the reader catches up, and the dump host ends at its duration. The
    // publisher keeps polling meanwhile, so that its heartbeat stays fresh
    // and the ring reader does not take it for stopped.
    std::string out;
    char buffer[65536];
    for (;;)
    {
        struct pollfd ready = {pipeFds[0], POLLIN, 0};
        if (m_publisher != nullptr)
        {
            m_publisher->KestRecv();
        }
        const int n = ::poll(&ready, 1, m_publisher != nullptr ? 1 : 100);
        if (n <= 0)
        {
            continue;
        }
        const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got == 0 || (got < 0 && errno != EINTR))
        {
            break;
        }
        out.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    close(pipeFds[0]);
    EXPECT_EQ(dump.Wait(30000), 3) << ReadFile("dump.err");

    const std::string err = ReadFile("dump.err");
    const CSummary counts = ParseSummary(err);
    std::size_t lines = 0;
    for (std::size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1))
    {
        ++lines;
    }
    EXPECT_EQ(counts.m_l1, static_cast<long long>(lines));
    std::smatch m;
    if (refCase.m_ringReader)
    {
        EXPECT_EQ(drops, 0) << "the publisher's socket dropped: the test sent too fast\n" << err;
        ASSERT_TRUE(std::regex_search(
            err, m,
            std::regex(R"(\n  ring overruns +([0-9]+)  \(ring mode: datagrams the publisher wrote over before this reader took them\)\n)")))
            << err;
        const long long overruns = std::stoll(m[1]);
        ASSERT_GT(overruns, 0) << "the reader did not stall the dump host\n" << err;
        // Every datagram published since the reader joined was either taken
        // or counted as missed.
        EXPECT_EQ(counts.m_l1 + overruns, static_cast<long long>(kBurst)) << err;
        EXPECT_NE(err.find("\nkest_gfex_dump: data lost: " + std::to_string(overruns) +
                           " datagrams were ring overruns, written over by the publisher before this reader took "
                           "them; read the records faster, or give the ring more ring_slots at its publisher "
                           "(docs/ring.md)\n"),
                  std::string::npos)
            << err;
        // A ring reader has no socket whose drops it could show.
        EXPECT_EQ(err.find("\n  kernel drops "), std::string::npos) << err;
        return;
    }
    ASSERT_GT(drops, 0) << "the reader did not stall the dump host\n" << err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\n  kernel drops +([0-9]+)  \(datagrams lost before the receiver took them\)\n)")))
        << err;
    EXPECT_EQ(std::stoll(m[1]), drops) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n  receive buffer +[0-9]+ bytes)"))) << err;
    EXPECT_NE(err.find("\nkest_gfex_dump: data lost: " + std::to_string(drops) + " datagrams were dropped"),
              std::string::npos)
        << err;
    EXPECT_LE(counts.m_l1 + drops, static_cast<long long>(kBurst)) << "more than was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ToolsDumpStalled,
    ::testing::Values(CStalledCase{"Single", {}, {}, false}, CStalledCase{"Burst", {"--batch", "8"}, {}, false},
                      CStalledCase{"Publisher", {}, {{"publish_ring", "stalled-publisher"}, {"ring_slots", "64"}}, false},
                      CStalledCase{"RingReader", {}, {{"receive_mode", "ring"}, {"ring_name", kStallRing}}, true}),
    [](const ::testing::TestParamInfo<CStalledCase>& refInfo) { return std::string(refInfo.param.m_label); });

// --rcvbuf and --batch reach the library through a private copy of the
// configuration, which is gone once the start has read it; the file named
// stays as it was.
TEST(ToolsDump, RcvbufAndBatchReachTheLibraryThroughACopy)
{
    WriteConfig("dump.ini");
    const std::string original = ReadFile("dump.ini");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Points the temporary directory at the working directory, so that a copy left behind can be
    // found by the listing at the end. The child sees it because Start passes on this process's
    // environment.
    ASSERT_EQ(setenv("TMPDIR", cwd, 1), 0);
    CToolProcess dump;
    ASSERT_TRUE(dump.Start({KEST_DUMP_PATH, "--rcvbuf", "100000", "--batch", "8", "--duration", "0.3", "dump.ini"},
                           "dump.out", "dump.err"));
    EXPECT_EQ(dump.Wait(10000), 0) << ReadFile("dump.err");
    // Keeps the setting from reaching tests that run later in this process.
    unsetenv("TMPDIR");

    const std::string err = ReadFile("dump.err");
    EXPECT_NE(err.find("kest_gfex_dump: starting on a copy of dump.ini with rcvbuf=100000 recv_batch=8 in section "
                       "[config]\n"),
              std::string::npos)
        << err;
    // Linux doubles the size asked for with SO_RCVBUF to cover its own overhead and reports the
    // doubled value, hence 100000 asked and 200000 granted.
    for (const char* lpLine : {"[_ReadLossKeys] rcvbuf[100000]", "[_ReadLossKeys] recv_batch[8]",
                               "rcvbuf asked[100000] granted[200000]", " undelivered[0]"})
    {
        EXPECT_NE(err.find(lpLine), std::string::npos) << lpLine << "\n" << err;
    }
    // The summary shows the granted size and not the requested one.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n  receive buffer +200000 bytes)"))) << err;
    EXPECT_EQ(ReadFile("dump.ini"), original);
    // The pattern matches the names of the copies; an empty list means the dump host removed its
    // own.
    EXPECT_TRUE(KestTest::ListDir(".", "kest_gfex_dump\\..*").empty()) << "the copy was left behind";
}
