// The simulator's capture and replay modes and the Wireshark dissector,
// end to end: real captures, real tshark, real multicast inside private
// network namespaces, the dump host loading the shared object.
//
// This binary runs in the default namespace because, as root, tshark runs as
// an unprivileged user (a Wireshark whose init.lua forbids it runs no Lua
// script as root), and setuid to that user is impossible inside the user
// namespace of netns-run. Everything that
// sends a datagram is started through netns-run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "GfexWire.h"
#include "KestNetGfexMdStruct.h"
#include "PcapFile.h"
#include "RecordFile.h"
#include "RecordFormat.h"
#include "TestSupport.h"

using namespace Kest_Tools;
using KestTest::ReadFile;
using KestTest::SplitLines;

namespace
{

const char kUser[] = "kestci";

// ------------------------------------------------------------ record fields

// The tools' one table of record fields (names and offsets from the public
// header): the dissector must name and place every field as it does.
struct CFieldList
{
    const CFieldDesc* m_begin;
    std::size_t m_count;
    const CFieldDesc* begin() const { return m_begin; }
    const CFieldDesc* end() const { return m_begin + m_count; }
    std::size_t size() const { return m_count; }
};

const CFieldList kL1 = {kL1Fields, kL1FieldCount};
const CFieldList kL2 = {kL2Fields, kL2FieldCount};

std::string TextOf(const uint8_t* lpRecord, const CFieldDesc& refField)
{
    return std::string(reinterpret_cast<const char*>(lpRecord + refField.m_offset), TextFieldLength(lpRecord, refField));
}

// ------------------------------------------------------------ processes

struct Output
{
    int m_status = -1; // exit status, or -1 when it did not exit normally
    std::string m_out;
    std::string m_err;
};

std::string Quote(const std::string& refText)
{
    std::string quoted = "'";
    for (char c : refText)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> Split(const std::string& refLine, char cSep)
{
    std::vector<std::string> parts;
    std::string part;
    std::stringstream in(refLine);
    while (std::getline(in, part, cSep))
        parts.push_back(part);
    if (!refLine.empty() && refLine.back() == cSep)
        parts.push_back("");
    return parts;
}

bool HaveTshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// The Info column as a -T fields field: "_ws.col.Info" before Wireshark 4.2,
// "_ws.col.info" from then on.
std::string InfoColumnField()
{
    int major = 0;
    int minor = 0;
    FILE* lpVersion = popen("tshark --version 2>/dev/null", "r");
    if (lpVersion != nullptr)
    {
        if (fscanf(lpVersion, "TShark (Wireshark) %d.%d", &major, &minor) != 2)
            major = minor = 0;
        pclose(lpVersion);
    }
    return (major > 4 || (major == 4 && minor >= 2)) ? "_ws.col.info" : "_ws.col.Info";
}

// What the dissector's Info column says of a whole datagram the simulator
// sends: the type, the contract and the prices of its record.
std::string ExpectedInfo(const std::vector<uint8_t>& refDatagram)
{
    char text[256];
    const uint16_t type = static_cast<uint16_t>((refDatagram[2] << 8) | refDatagram[3]);
    const std::size_t body = refDatagram.size() - 6;
    if (type == DMA_LEVEL1_DATA && body >= sizeof(KestGfexL1MdType))
    {
        KestGfexL1MdType r;
        memcpy(&r, refDatagram.data() + 6, sizeof(r));
        snprintf(text, sizeof(text), "L1 %.*s last %.6g bid %.6g ask %.6g",
                 static_cast<int>(strnlen(r.contract_name, sizeof(r.contract_name))), r.contract_name,
                 static_cast<double>(r.last_price), static_cast<double>(r.bid_price), static_cast<double>(r.ask_price));
    }
    else if ((type == DMA_LEVEL2_ARBI || type == DMA_LEVEL2_BEST) && body >= sizeof(KestGfexL2MdType))
    {
        KestGfexL2MdType r;
        memcpy(&r, refDatagram.data() + 6, sizeof(r));
        snprintf(text, sizeof(text), "L2 %s %.*s last %.6g bid1 %.6g ask1 %.6g",
                 type == DMA_LEVEL2_ARBI ? "arbi" : "best",
                 static_cast<int>(strnlen(r.contract_name, sizeof(r.contract_name))), r.contract_name,
                 static_cast<double>(r.last_price), static_cast<double>(r.bid1_px), static_cast<double>(r.ask1_px));
    }
    else if (type == DMA_LEVEL1_EVENT || type == DMA_RAW0_DATA)
    {
        snprintf(text, sizeof(text), "%s, %zu bytes", type == DMA_LEVEL1_EVENT ? "Level-1 event" : "Raw data 0", body);
    }
    else
    {
        return "";
    }
    return text;
}

// A world-readable directory, so the unprivileged user can read what the
// test writes; the build tree may not be readable to it.
class CSharedDir
{
public:
    CSharedDir()
    {
        char templ[] = "/tmp/kest-pcap.XXXXXX";
        const char* dir = mkdtemp(templ);
        if (dir != nullptr)
        {
            m_path = dir;
            chmod(dir, 0755);
        }
    }
    ~CSharedDir()
    {
        if (!m_path.empty() && getenv("KEST_KEEP_TEST_FILES") == nullptr)
            system(("rm -rf " + Quote(m_path)).c_str());
    }
    std::string Path(const std::string& refName) const { return m_path + "/" + refName; }
    bool Ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

class CaptureTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        m_lua = m_dir.Path("kest_gfex.lua");
        ASSERT_EQ(system(("cp " + Quote(KEST_LUA_SCRIPT) + " " + Quote(m_lua) + " && chmod 644 " + Quote(m_lua))
                             .c_str()),
                  0);
    }

    // Runs a shell command line; stdout and stderr are collected apart.
    Output Run(const std::string& refCommand)
    {
        const std::string out = m_dir.Path("cmd.out"), err = m_dir.Path("cmd.err");
        const std::string line = "(" + refCommand + ") >" + Quote(out) + " 2>" + Quote(err);
        const int rc = system(line.c_str());
        Output result;
        result.m_status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
        result.m_out = ReadFile(out);
        result.m_err = ReadFile(err);
        return result;
    }

    // netns-run PROGRAM ARGS: a private namespace for anything that sends.
    Output RunInNamespace(const std::string& refArgs) { return Run(Quote(KEST_NETNS_RUN) + " " + refArgs); }

    // tshark on a capture with the dissector.
    Output Tshark(const std::string& refCapture, const std::string& refArgs)
    {
        chmod(refCapture.c_str(), 0644);
        return TsharkRun("-n -r " + Quote(refCapture), refArgs);
    }

    // tshark LEADING -X lua_script:... ARGS, as an unprivileged user when we
    // are root.
    Output TsharkRun(const std::string& refLeading, const std::string& refArgs)
    {
        std::string prefix;
        if (geteuid() == 0)
        {
            if (getpwnam(kUser) == nullptr)
            {
                ADD_FAILURE() << "running as root without the user " << kUser
                              << ": tshark would ignore the dissector (.ci/run creates the user)";
                return Output();
            }
            prefix = std::string("runuser -u ") + kUser + " -- ";
        }
        Output result = Run(prefix + "tshark " + refLeading + " -X lua_script:" + Quote(m_lua) + " " + refArgs);
        // Any Lua complaint means the dissector did not (fully) load.
        EXPECT_EQ(result.m_err.find("Lua"), std::string::npos) << result.m_err;
        EXPECT_EQ(result.m_err.find("lua"), std::string::npos) << result.m_err;
        EXPECT_EQ(result.m_status, 0) << result.m_err;
        return result;
    }

    // Every UDP payload of a capture, in order.
    std::vector<std::vector<uint8_t>> Datagrams(const std::string& refCapture, uint16_t* lpPort = nullptr)
    {
        std::vector<std::vector<uint8_t>> datagrams;
        CPcapReader reader;
        EXPECT_EQ(reader.Open(refCapture.c_str()), 0);
        CPcapDatagram d;
        while (reader.Next(d) == 1)
        {
            datagrams.emplace_back(d.m_data, d.m_data + d.m_length);
            if (lpPort)
                *lpPort = d.m_dst.m_port;
        }
        EXPECT_EQ(reader.Error(), "");
        return datagrams;
    }

    std::string Sim(const std::string& refArgs) const { return Quote(KEST_SIM) + " " + refArgs; }

    CSharedDir m_dir;
    std::string m_lua;
};

uint16_t TypeOf(const std::vector<uint8_t>& refDatagram)
{
    return refDatagram.size() >= 6 ? static_cast<uint16_t>((refDatagram[2] << 8) | refDatagram[3]) : 0;
}

// The fields tshark printed for one record equal the record's bytes.
void ExpectFieldsEqual(const CFieldList& refFields, const uint8_t* lpRecord, const std::vector<std::string>& refValues)
{
    ASSERT_EQ(refValues.size(), refFields.size());
    for (std::size_t i = 0; i < refFields.size(); ++i)
    {
        const CFieldDesc& f = refFields.begin()[i];
        SCOPED_TRACE(f.m_name);
        const std::string& text = refValues[i];
        switch (f.m_kind)
        {
        case FIELD_F64:
        {
            char* end = nullptr;
            const double shown = strtod(text.c_str(), &end);
            ASSERT_TRUE(!text.empty() && *end == '\0') << "'" << text << "'";
            const double sent = ReadDoubleField(lpRecord, f);
            EXPECT_LE(std::fabs(shown - sent), 1e-12 * std::fabs(sent)) << text << " vs " << sent;
            break;
        }
        case FIELD_TEXT:
            EXPECT_EQ(text, TextOf(lpRecord, f));
            break;
        default:
            EXPECT_EQ(text, std::to_string(ReadIntField(lpRecord, f)));
            break;
        }
    }
}

std::string FieldArgs(const char* lpPrefix, const CFieldList& refFields)
{
    std::string args = "-e frame.number";
    for (const CFieldDesc& f : refFields)
        args += std::string(" -e kest_gfex.") + lpPrefix + "." + f.m_name;
    return args;
}

} // namespace

// Each table lists the record's fields back to back: no byte left out, none
// counted twice.
TEST(CaptureToolsFields, TablesCoverTheWholeRecords)
{
    const struct
    {
        const CFieldList* m_fields;
        std::size_t m_size;
    } records[] = {{&kL1, sizeof(KestGfexL1MdType)}, {&kL2, sizeof(KestGfexL2MdType)}};
    for (const auto& record : records)
    {
        std::size_t next = 0;
        for (const CFieldDesc& f : *record.m_fields)
        {
            EXPECT_EQ(f.m_offset, next) << f.m_name;
            next = f.m_offset + f.m_size;
        }
        EXPECT_EQ(next, record.m_size);
    }
}

namespace
{

const char kGroup[] = "239.1.2.3";
const uint16_t kPort = 31001;

// The dump host's lines for the records of these datagrams, as it would
// print them: types it ignores are left out.
std::vector<std::string> ExpectedCsv(const std::vector<std::vector<uint8_t>>& refDatagrams)
{
    std::vector<std::string> lines;
    for (const std::vector<uint8_t>& d : refDatagrams)
    {
        CLineBuffer line;
        const uint16_t type = TypeOf(d);
        if (type == DMA_LEVEL1_DATA && d.size() >= 6 + sizeof(KestGfexL1MdType))
        {
            KestGfexL1MdType record;
            memcpy(&record, d.data() + 6, sizeof(record));
            FormatL1(record, FORMAT_CSV, nullptr, line);
        }
        else if ((type == DMA_LEVEL2_ARBI || type == DMA_LEVEL2_BEST) && d.size() >= 6 + sizeof(KestGfexL2MdType))
        {
            KestGfexL2MdType record;
            memcpy(&record, d.data() + 6, sizeof(record));
            FormatL2(record, FORMAT_CSV, nullptr, line);
        }
        else
            continue;
        lines.push_back(line.Text());
    }
    return lines;
}

// The record lines of the dump host's CSV output, without its header lines.
std::vector<std::string> DumpedCsv(const std::string& refPath)
{
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(ReadFile(refPath)))
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

// Same lines in the same order; on a difference, only the first one.
void ExpectSameLines(const std::vector<std::string>& refActual, const std::vector<std::string>& refExpected)
{
    EXPECT_EQ(refActual.size(), refExpected.size());
    for (std::size_t i = 0; i < refActual.size() && i < refExpected.size(); ++i)
        if (refActual[i] != refExpected[i])
        {
            ADD_FAILURE() << "line " << i << " differs:\n  got      " << refActual[i] << "\n  expected "
                          << refExpected[i];
            return;
        }
}

} // namespace

class CaptureToolsTest : public CaptureTools
{
protected:
    void SetUp() override
    {
        CaptureTools::SetUp();
        KestTest::CReceiverConfig config(kGroup, kPort);
        config.m_logLevel = "15";
        config.m_cpuCore = "-1";
        m_config = config.Write(m_dir.Path("receiver.ini"));
        ASSERT_FALSE(m_config.empty());
    }

    // Runs the sender inside a namespace with the dump host listening there,
    // until the dump host has nCount records.
    Output SendToDump(std::size_t nCount, const std::string& refSenderArgs)
    {
        return RunInNamespace(Quote(KEST_DUMP_AND_SEND) + " --out " + Quote(m_dir.Path("")) + " " + Quote(KEST_DUMP) +
                              " -f csv -n " + std::to_string(nCount) + " -d 20 -o " + Quote(m_dir.Path("dump.csv")) +
                              " " + Quote(m_config) + " -- " + refSenderArgs);
    }

    std::string Live() const
    {
        return std::string("-g ") + kGroup + " -p " + std::to_string(kPort) + " -i 127.0.0.1 -t 0";
    }

    // A capture of the simulator, written without sending anything.
    std::string WriteCapture(const std::string& refName, const std::string& refArgs)
    {
        const std::string path = m_dir.Path(refName);
        const Output sim = RunInNamespace(Sim("--no-send -w " + Quote(path) + " -g " + kGroup + " -p " +
                                              std::to_string(kPort) + " " + refArgs));
        EXPECT_EQ(sim.m_status, 0) << sim.m_err;
        return path;
    }

    // A file of the test's directory holding refContent (a damaged capture).
    std::string WriteNamed(const char* lpName, const std::string& refContent)
    {
        const std::string path = m_dir.Path(lpName);
        EXPECT_TRUE(KestTest::WriteFile(path, refContent)) << path;
        return path;
    }

    // The dump host decoding a capture (-r); it sends nothing, but runs in a
    // namespace like every run of the tools.
    Output DumpCapture(const std::string& refCapture, const std::string& refArgs)
    {
        return RunInNamespace(Quote(KEST_DUMP) + " -r " + Quote(refCapture) + " " + refArgs);
    }

    std::string m_config;
};

// The line of refErr that holds refMessage (empty when none does).
std::string LineHolding(const std::string& refErr, const std::string& refMessage)
{
    for (const std::string& line : SplitLines(refErr))
    {
        if (line.find(refMessage) != std::string::npos)
        {
            return line;
        }
    }
    return std::string();
}

std::size_t Occurrences(const std::string& refText, const std::string& refPart)
{
    std::size_t count = 0;
    for (std::size_t at = refText.find(refPart); at != std::string::npos; at = refText.find(refPart, at + 1))
    {
        ++count;
    }
    return count;
}

// A capture's failure as the tools report it: one line that starts with the
// program's name and names the file once.
void ExpectCaptureError(const std::string& refErr, const std::string& refProgram, const std::string& refMessage,
                        const std::string& refPath)
{
    const std::string line = LineHolding(refErr, refMessage);
    ASSERT_FALSE(line.empty()) << refMessage << "\n" << refErr;
    EXPECT_EQ(line.rfind(refProgram + ": ", 0), 0u) << line;
    EXPECT_EQ(Occurrences(line, refPath), 1u) << line;
}

// One count of the dump host's summary, -1 when the line is missing.
long long SummaryCount(const std::string& refSummary, const std::string& refLabel)
{
    const std::size_t at = refSummary.find("  " + refLabel + " ");
    return at == std::string::npos ? -1 : std::atoll(refSummary.c_str() + at + refLabel.size() + 3);
}

// What the simulator captures is what it sent: the dump host, receiving
// through the library at the same time, got the same records, and decoding
// the capture afterwards gives the very same output.
TEST_F(CaptureToolsTest, SimulatorCapturesWhatItSends)
{
    const std::string capture = m_dir.Path("live.pcap");
    const Output run = SendToDump(120, Sim(Live() + " -n 120 -r 4000 -s 7 -w " + Quote(capture)));
    ASSERT_EQ(run.m_status, 0) << run.m_err << ReadFile(m_dir.Path("sender.err"));
    EXPECT_EQ(ReadFile(m_dir.Path("dump.status")), "0\n") << ReadFile(m_dir.Path("dump.err"));

    const std::vector<std::vector<uint8_t>> datagrams = Datagrams(capture);
    ASSERT_EQ(datagrams.size(), 120u);
    ExpectSameLines(DumpedCsv(m_dir.Path("dump.csv")), ExpectedCsv(datagrams));

    const Output offline = DumpCapture(capture, "-f csv");
    ASSERT_EQ(offline.m_status, 0) << offline.m_err;
    EXPECT_EQ(offline.m_out, ReadFile(m_dir.Path("dump.csv")));
    const std::string live = ReadFile(m_dir.Path("dump.err"));
    for (const char* label : {"L1 records", "L2 records", "ignored datagrams"})
    {
        EXPECT_EQ(SummaryCount(offline.m_err, label), SummaryCount(live, label)) << label << "\n" << offline.m_err;
    }
}

// Every datagram of a simulator's capture, the types the receiver ignores
// included: the records in order, the rest counted as ignored.
TEST_F(CaptureToolsTest, CaptureDecodesToEveryRecordSent)
{
    const std::string capture = WriteCapture("sim.pcap", "-n 240 -r 0 -s 5 -I 7 -u -m l1=2,arbi=1,best=1,event=1");
    const std::vector<std::vector<uint8_t>> datagrams = Datagrams(capture);
    ASSERT_EQ(datagrams.size(), 240u);
    const Output offline = DumpCapture(capture, "-f csv");
    ASSERT_EQ(offline.m_status, 0) << offline.m_err;
    std::vector<std::string> records;
    for (const std::string& line : SplitLines(offline.m_out))
        if (!line.empty() && line[0] != '#')
            records.push_back(line);
    ExpectSameLines(records, ExpectedCsv(datagrams));
    // Weights 2:1:1:1:1 over 240 datagrams.
    EXPECT_EQ(SummaryCount(offline.m_err, "L1 records"), 80) << offline.m_err;
    EXPECT_EQ(SummaryCount(offline.m_err, "L2 records"), 40 + 40) << offline.m_err;
    EXPECT_EQ(SummaryCount(offline.m_err, "ignored datagrams"), 40 + 40) << offline.m_err;
    EXPECT_EQ(SummaryCount(offline.m_err, "frames read"), 240) << offline.m_err;
    EXPECT_EQ(SummaryCount(offline.m_err, "skipped frames"), 0) << offline.m_err;
}

namespace
{

// A capture of known datagrams at known times, with traffic to other
// destinations and an empty datagram among them.
struct CKnownCapture
{
    KestGfexL1MdType m_l1;
    KestGfexL2MdType m_l2;
    KestGfexL1MdType m_shortL1;  // the L1 record as a 10-byte datagram delivers it
};

CKnownCapture MakeKnownRecords()
{
    CKnownCapture known;
    memset(&known, 0, sizeof(known));
    known.m_l1.contract_no = 7;
    memcpy(known.m_l1.contract_name, "si2509", 6);
    known.m_l1.last_price = 8505.5;
    known.m_l1.total_match_qty = 12;
    known.m_l1.ask_price = 8510;
    memcpy(known.m_l2.contract_name, "lc2511", 6);
    known.m_l2.last_price = 76020;
    known.m_l2.bid1_px = 76000;
    known.m_l2.bid1_vol = 3;
    known.m_l2.sell_imply_qty_5 = -4;
    // 4 record bytes after the header: contract_no and two name bytes.
    memcpy(&known.m_shortL1, &known.m_l1, 4);
    return known;
}

std::vector<uint8_t> Datagram(uint16_t nType, const void* lpRecord, std::size_t nLength)
{
    std::vector<uint8_t> d(6 + nLength, 0);
    d[2] = static_cast<uint8_t>(nType >> 8);
    d[3] = static_cast<uint8_t>(nType);
    if (nLength > 0)
        memcpy(d.data() + 6, lpRecord, nLength);
    return d;
}

void WriteKnownCapture(const std::string& refPath, const CKnownCapture& refKnown)
{
    const in_addr_t group = inet_addr(kGroup);
    const uint8_t raw[3] = {1, 2, 3};
    struct CFrame
    {
        long m_sec;
        long m_nsec;
        in_addr_t m_group;
        uint16_t m_port;
        std::vector<uint8_t> m_data;
    };
    const CFrame frames[] = {
        {1700000000, 1000, group, kPort, Datagram(DMA_LEVEL1_DATA, &refKnown.m_l1, sizeof(refKnown.m_l1))},
        {1700000000, 200000000, group, kPort + 1, Datagram(DMA_LEVEL1_DATA, &refKnown.m_l1, sizeof(refKnown.m_l1))},
        {1700000000, 500000000, group, kPort, Datagram(DMA_RAW0_DATA, raw, sizeof(raw))},
        {1700000000, 700000000, inet_addr("239.9.9.9"), kPort,
         Datagram(DMA_LEVEL2_ARBI, &refKnown.m_l2, sizeof(refKnown.m_l2))},
        {1700000001, 1000, group, kPort, Datagram(DMA_LEVEL2_BEST, &refKnown.m_l2, sizeof(refKnown.m_l2))},
        {1700000001, 100000000, group, kPort, {}},
        {1700000002, 1000, group, kPort, Datagram(DMA_LEVEL1_DATA, &refKnown.m_l1, 4)},
    };
    CPcapWriter writer;
    ASSERT_EQ(writer.Open(refPath.c_str()), 0);
    for (const CFrame& f : frames)
        ASSERT_EQ(writer.Write(timespec{f.m_sec, f.m_nsec}, CUdpAddress{inet_addr("10.9.0.1"), 40000},
                               CUdpAddress{f.m_group, f.m_port}, f.m_data.data(), f.m_data.size()),
                  0);
    ASSERT_EQ(writer.Close(), 0);
}

} // namespace

// -r with --group and --port: the records of the chosen destination in every
// format, with the capture's own times (-T), and a summary that counts what
// was passed over.
TEST_F(CaptureToolsTest, CaptureDecodingFiltersAndKeepsTheCapturesTimes)
{
    const CKnownCapture known = MakeKnownRecords();
    const std::string capture = m_dir.Path("known.pcap");
    WriteKnownCapture(capture, known);

    auto l1 = [](const KestGfexL1MdType& refRecord, ERecordFormat eFormat, const char* lpArrival) {
        CLineBuffer line;
        FormatL1(refRecord, eFormat, lpArrival, line);
        return std::string(line.Text()) + "\n";
    };
    auto l2 = [](const KestGfexL2MdType& refRecord, ERecordFormat eFormat, const char* lpArrival) {
        CLineBuffer line;
        FormatL2(refRecord, eFormat, lpArrival, line);
        return std::string(line.Text()) + "\n";
    };
    auto header = [](bool bArrival) {
        CLineBuffer one;
        one.AppendChar('#');
        FormatCsvHeaderL1(bArrival, one);
        CLineBuffer two;
        two.AppendChar('#');
        FormatCsvHeaderL2(bArrival, two);
        return std::string(one.Text()) + "\n" + two.Text() + "\n";
    };
    // The capture's times: 1700000000.000001 is 22:13:20 UTC.
    const char* const kText[] = {"22:13:20.000001000", "22:13:21.000001000", "22:13:22.000001000"};
    const char* const kEpoch[] = {"1700000000.000001000", "1700000001.000001000", "1700000002.000001000"};
    struct CCase
    {
        const char* m_args;
        std::string m_expected;
    };
    const CCase cases[] = {
        {"", l1(known.m_l1, FORMAT_TEXT, nullptr) + l2(known.m_l2, FORMAT_TEXT, nullptr) +
                 l1(known.m_shortL1, FORMAT_TEXT, nullptr)},
        {"-T", l1(known.m_l1, FORMAT_TEXT, kText[0]) + l2(known.m_l2, FORMAT_TEXT, kText[1]) +
                   l1(known.m_shortL1, FORMAT_TEXT, kText[2])},
        {"-f csv", header(false) + l1(known.m_l1, FORMAT_CSV, nullptr) + l2(known.m_l2, FORMAT_CSV, nullptr) +
                       l1(known.m_shortL1, FORMAT_CSV, nullptr)},
        {"-f csv -T", header(true) + l1(known.m_l1, FORMAT_CSV, kEpoch[0]) + l2(known.m_l2, FORMAT_CSV, kEpoch[1]) +
                          l1(known.m_shortL1, FORMAT_CSV, kEpoch[2])},
        {"-f json -T", l1(known.m_l1, FORMAT_JSON, kEpoch[0]) + l2(known.m_l2, FORMAT_JSON, kEpoch[1]) +
                           l1(known.m_shortL1, FORMAT_JSON, kEpoch[2])},
        {"-f json -n 2", l1(known.m_l1, FORMAT_JSON, nullptr) + l2(known.m_l2, FORMAT_JSON, nullptr)},
        {"-q", ""},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_args);
        const Output out = Run("TZ=UTC " + Quote(KEST_NETNS_RUN) + " " + Quote(KEST_DUMP) + " -r " + Quote(capture) +
                               " --group " + kGroup + " --port " + std::to_string(kPort) + " " + c.m_args);
        ASSERT_EQ(out.m_status, 0) << out.m_err;
        EXPECT_EQ(out.m_out, c.m_expected);
    }

    // The summary, from the capture's times: 4 datagrams over 2 s.
    const Output out = Run("TZ=UTC " + Quote(KEST_NETNS_RUN) + " " + Quote(KEST_DUMP) + " -q -r " + Quote(capture) +
                           " --group " + kGroup + " --port " + std::to_string(kPort));
    ASSERT_EQ(out.m_status, 0) << out.m_err;
    for (const char* line : {
             "  L1 records          2\n",
             "  L2 records          1  ",
             "  ignored datagrams   1  ",
             "  first arrival       2023-11-14 22:13:20.000001\n",
             "  last arrival        2023-11-14 22:13:22.000001\n",
             "  mean rate           1.5 datagrams/s  (4 datagrams over 2.000 s)\n",
             "  frames read         7\n",
             "  skipped frames      3  (2 not matching --group/--port, 1 empty, 0 not IPv4, 0 not UDP, 0 fragments, "
             "0 truncated, 0 malformed)\n",
         })
        EXPECT_NE(out.m_err.find(line), std::string::npos) << line << "\n" << out.m_err;
}

// A capture that cannot be decoded: a message naming the file and status 1;
// what came before a damage is still printed.
TEST_F(CaptureToolsTest, CaptureDecodingRejectsUnusableCaptures)
{
    const std::string good = WriteCapture("good.pcap", "-n 5 -r 0");
    const std::string bytes = ReadFile(good);
    struct CCase
    {
        std::string m_path;
        const char* m_message;
        std::size_t m_records;  // lines printed before the failure
    };
    const CCase cases[] = {
        {m_dir.Path("missing.pcap"), "No such file", 0},
        {WriteNamed("text.pcap", "not a capture at all, only some words\n"), "unknown file format", 0},
        {WriteNamed("cut.pcap", bytes.substr(0, bytes.size() - 30)), "truncated", 4},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_path);
        const Output run = DumpCapture(c.m_path, "");
        EXPECT_EQ(run.m_status, 1) << run.m_out << run.m_err;
        ExpectCaptureError(run.m_err, "kest_gfex_dump", c.m_message, c.m_path);
        EXPECT_EQ(SplitLines(run.m_out).size(), c.m_records) << run.m_out;
    }
}

// A reader that goes away (`| head`): the same line and status as in live
// mode, not a death by SIGPIPE.
TEST_F(CaptureToolsTest, CaptureDecodingIntoAClosedPipeSaysSoAndExitsWithOne)
{
    const std::string capture = WriteCapture("many.pcap", "-n 20000 -r 0");
    const std::string status = m_dir.Path("dump.status");
    const Output run = Run("{ " + Quote(KEST_NETNS_RUN) + " " + Quote(KEST_DUMP) + " -r " + Quote(capture) +
                           "; echo $? >" + Quote(status) + "; } | head -n 1 >/dev/null");
    EXPECT_EQ(ReadFile(status), "1\n") << run.m_err;
    EXPECT_NE(run.m_err.find("kest_gfex_dump: writing the records failed: Broken pipe\n"), std::string::npos)
        << run.m_err;
}

// The script loads without a Lua complaint and registers every field of
// both records under its name in the public header, with its type.
TEST_F(CaptureToolsTest, DissectorRegistersEveryRecordField)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    std::map<std::string, std::string> registered; // abbreviation -> FT_ type
    for (const std::string& line : SplitLines(TsharkRun("-G fields", "").m_out))
    {
        const std::vector<std::string> v = Split(line, '\t');
        if (v.size() >= 4 && v[0] == "F" && v[2].compare(0, 10, "kest_gfex.") == 0)
            registered[v[2]] = v[3];
    }
    ASSERT_FALSE(registered.empty()) << "tshark did not load the dissector";
    for (const char* header : {"net_flag", "data_type", "data_len"})
        EXPECT_EQ(registered["kest_gfex." + std::string(header)], "FT_UINT16") << header;
    struct CCase
    {
        const char* m_prefix;
        const CFieldList* m_fields;
    };
    for (const CCase& c : {CCase{"l1", &kL1}, CCase{"l2", &kL2}})
    {
        std::size_t count = 0;
        for (const auto& entry : registered)
            count += entry.first.compare(0, 13, std::string("kest_gfex.") + c.m_prefix + ".") == 0;
        EXPECT_EQ(count, c.m_fields->size()) << c.m_prefix << ": fields beyond the record's";
        for (const CFieldDesc& f : *c.m_fields)
        {
            std::string type = f.m_kind == FIELD_F64    ? "FT_DOUBLE"
                               : f.m_kind == FIELD_TEXT ? "FT_STRING"
                                                        : std::string(IsSignedField(f) ? "FT_INT" : "FT_UINT") +
                                                              std::to_string(f.m_size * 8);
            EXPECT_EQ(registered[std::string("kest_gfex.") + c.m_prefix + "." + f.m_name], type)
                << c.m_prefix << "." << f.m_name;
        }
    }
}

// The dissector decodes every field of every record in the simulator's
// capture to the value in the record's bytes; Wireshark's own checks find
// the frames' IPv4 and UDP checksums good.
TEST_F(CaptureToolsTest, DissectorDecodesTheSimulatorsCapture)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::string capture = WriteCapture("sim.pcap", "-n 300 -r 0 -s 11 -I 6 -u");
    const std::vector<std::vector<uint8_t>> datagrams = Datagrams(capture);
    ASSERT_EQ(datagrams.size(), 300u);
    const std::string port = "-o kest_gfex.port:" + std::to_string(kPort) + " ";

    struct CCase
    {
        const char* m_prefix;
        const CFieldList* m_fields;
        const char* m_filter;
    };
    const CCase cases[] = {
        {"l1", &kL1, "kest_gfex.data_type == 0x0001"},
        {"l2", &kL2, "kest_gfex.data_type == 0x1001 || kest_gfex.data_type == 0x1002"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_prefix);
        const Output out =
            Tshark(capture, port + "-Y " + Quote(c.m_filter) + " -T fields " + FieldArgs(c.m_prefix, *c.m_fields));
        std::size_t expected = 0;
        for (const std::vector<uint8_t>& d : datagrams)
        {
            const uint16_t type = TypeOf(d);
            expected += c.m_fields == &kL1 ? type == DMA_LEVEL1_DATA : (type == DMA_LEVEL2_ARBI || type == DMA_LEVEL2_BEST);
        }
        const std::vector<std::string> lines = SplitLines(out.m_out);
        ASSERT_EQ(lines.size(), expected) << out.m_out;
        for (const std::string& line : lines)
        {
            std::vector<std::string> values = Split(line, '\t');
            ASSERT_FALSE(values.empty());
            const std::size_t frame = std::stoul(values[0]);
            SCOPED_TRACE("frame " + values[0]);
            ASSERT_GE(frame, 1u);
            ASSERT_LE(frame, datagrams.size());
            values.erase(values.begin());
            ExpectFieldsEqual(*c.m_fields, datagrams[frame - 1].data() + 6, values);
        }
    }

    // Every frame: the header's type, the expert info of the types without
    // a record, valid checksums (1 is Wireshark's "good") and the Info
    // column with the record's prices.
    const Output all = Tshark(capture, port +
                                           "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields "
                                           "-e kest_gfex.data_type -e kest_gfex.data_len -e ip.checksum.status "
                                           "-e udp.checksum.status -e _ws.expert.message -e " +
                                           InfoColumnField());
    const std::vector<std::string> lines = SplitLines(all.m_out);
    ASSERT_EQ(lines.size(), datagrams.size());
    std::map<uint16_t, int> seen;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i + 1);
        const std::vector<std::string> v = Split(lines[i], '\t');
        ASSERT_EQ(v.size(), 6u) << lines[i];
        const uint16_t type = TypeOf(datagrams[i]);
        ++seen[type];
        char hex[8];
        snprintf(hex, sizeof(hex), "0x%04x", type);
        EXPECT_EQ(v[0], hex);
        EXPECT_EQ(v[1], std::to_string((datagrams[i][4] << 8) | datagrams[i][5]));
        EXPECT_EQ(v[2], "1");
        EXPECT_EQ(v[3], "1");
        if (type == DMA_LEVEL1_EVENT || type == DMA_RAW0_DATA)
            EXPECT_NE(v[4].find("is not decoded"), std::string::npos) << v[4];
        else
            EXPECT_EQ(v[4], "");
        EXPECT_EQ(v[5], ExpectedInfo(datagrams[i]));
    }
    for (uint16_t type : {DMA_LEVEL1_DATA, DMA_LEVEL2_ARBI, DMA_LEVEL2_BEST, DMA_LEVEL1_EVENT, DMA_RAW0_DATA})
        EXPECT_GT(seen[type], 0) << "the capture lacks type " << type;
}

// Datagrams the simulator never sends: short ones, unknown types, text
// without NUL, and the port preference.
TEST_F(CaptureToolsTest, DissectorFlagsTruncatedAndUnknownDatagrams)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    auto datagram = [](uint16_t nType, std::size_t nBody, const char* lpName) {
        std::vector<uint8_t> d(6 + nBody, 0);
        d[2] = static_cast<uint8_t>(nType >> 8);
        d[3] = static_cast<uint8_t>(nType);
        d[5] = static_cast<uint8_t>(nBody);
        const std::size_t at = nType == DMA_LEVEL1_DATA ? 6 + offsetof(KestGfexL1MdType, contract_name) : 6;
        for (std::size_t i = 0; lpName[i] != '\0' && at + i < d.size(); ++i)
            d[at + i] = static_cast<uint8_t>(lpName[i]);
        return d;
    };
    struct CCase
    {
        std::vector<uint8_t> m_datagram;
        uint16_t m_port;
        const char* m_type;    // kest_gfex.data_type as shown
        const char* m_name;    // contract_name of an L1 or L2 record
        const char* m_expert;  // part of the expert message, "" for none
        const char* m_info;    // the Info column; null where UDP's own shows
    };
    const CCase cases[] = {
        {datagram(DMA_LEVEL1_DATA, 101, "ag2412"), 1234, "0x0001", "ag2412", "", "L1 ag2412 last 0 bid 0 ask 0"},
        // All 20 bytes used: the name has no NUL and must stop at the field.
        {datagram(DMA_LEVEL2_ARBI, 228, "ABCDEFGHIJKLMNOPQRST"), 1234, "0x1001", "ABCDEFGHIJKLMNOPQRST", "",
         "L2 arbi ABCDEFGHIJKLMNOPQRST last 0 bid1 0 ask1 0"},
        // Prices past the datagram's end are shown as unknown, not as zero.
        {datagram(DMA_LEVEL1_DATA, 50, "cut"), 1234, "0x0001", "cut", "Record needs 101 bytes, datagram has 50",
         "L1 cut last 0 bid ? ask ? [truncated]"},
        {datagram(DMA_LEVEL2_BEST, 227, "cu2501"), 1234, "0x1002", "cu2501", "Record needs 228 bytes, datagram has 227",
         "L2 best cu2501 last 0 bid1 0 ask1 0 [truncated]"},
        {datagram(DMA_LEVEL1_DATA, 0, ""), 1234, "0x0001", "", "Record needs 101 bytes, datagram has 0",
         "L1 ? last ? bid ? ask ? [truncated]"},
        {datagram(0x0100, 101, ""), 1234, "0x0100", "", "Unknown data type 0x0100", "Unknown type 0x0100, 101 bytes"},
        {datagram(DMA_RAW0_DATA, 10, ""), 1234, "0x0003", "", "is not decoded", "Raw data 0, 10 bytes"},
        {{0x00, 0x00, 0x10}, 1234, "", "", "shorter than the 6-byte header", "Truncated header (3 bytes)"},
        {datagram(DMA_LEVEL1_DATA, 101, "other"), 4321, "", "", "", nullptr},
    };
    const std::string capture = m_dir.Path("edge.pcap");
    {
        CPcapWriter writer;
        ASSERT_EQ(writer.Open(capture.c_str()), 0);
        for (const CCase& c : cases)
            ASSERT_EQ(writer.Write(timespec{1, 0}, CUdpAddress{inet_addr("10.9.0.1"), 40000},
                                   CUdpAddress{inet_addr(kGroup), c.m_port}, c.m_datagram.data(),
                                   c.m_datagram.size()),
                      0);
        ASSERT_EQ(writer.Close(), 0);
    }
    const std::string fields = "-T fields -e kest_gfex.data_type -e kest_gfex.l1.contract_name "
                               "-e kest_gfex.l2.contract_name -e _ws.expert.message -e " +
                               InfoColumnField();
    // Default port: the last frame is plain UDP.
    std::vector<std::string> lines = SplitLines(Tshark(capture, fields).m_out);
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i + 1);
        const std::vector<std::string> v = Split(lines[i], '\t');
        ASSERT_EQ(v.size(), 5u) << lines[i];
        EXPECT_EQ(v[0], cases[i].m_type);
        EXPECT_EQ(v[1] + v[2], cases[i].m_name);
        if (cases[i].m_expert[0] == '\0')
        {
            EXPECT_EQ(v[3], "");
        }
        else
        {
            EXPECT_NE(v[3].find(cases[i].m_expert), std::string::npos) << v[3];
        }
        if (cases[i].m_info != nullptr)
        {
            EXPECT_EQ(v[4], cases[i].m_info);
        }
    }
    // The port preference moves the dissector: now only the last frame.
    lines = SplitLines(Tshark(capture, "-o kest_gfex.port:4321 " + fields).m_out);
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(Split(lines[i], '\t')[0], "") << i + 1;
    EXPECT_EQ(Split(lines.back(), '\t')[1], "other");
    // The truncation is a filterable expert info.
    lines = SplitLines(Tshark(capture, "-Y kest_gfex.truncated -T fields -e frame.number").m_out);
    EXPECT_EQ(lines, (std::vector<std::string>{"3", "4", "5", "8"}));
}

// A capture replayed into the library reaches the dump host as the same
// records, at the capture's pacing and as fast as possible.
TEST_F(CaptureToolsTest, ReplayDeliversTheCapturedRecords)
{
    const std::string capture = WriteCapture("replay.pcap", "-n 80 -r 2000 -s 3");
    const std::vector<std::string> expected = ExpectedCsv(Datagrams(capture));
    ASSERT_EQ(expected.size(), 80u);
    for (const char* speed : {"1", "0", "5"})
    {
        SCOPED_TRACE(std::string("speed ") + speed);
        const Output run =
            SendToDump(80, Sim(Live() + " -R " + Quote(capture) + " --speed " + speed));
        ASSERT_EQ(run.m_status, 0) << ReadFile(m_dir.Path("sender.err")) << ReadFile(m_dir.Path("sender.out"));
        EXPECT_EQ(ReadFile(m_dir.Path("dump.status")), "0\n") << ReadFile(m_dir.Path("dump.err"));
        ExpectSameLines(DumpedCsv(m_dir.Path("dump.csv")), expected);
        const std::string summary = ReadFile(m_dir.Path("sender.out"));
        EXPECT_NE(summary.find("sent 80 datagrams"), std::string::npos) << summary;
        EXPECT_NE(summary.find("skipped 0 not matching"), std::string::npos) << summary;
    }
}

// A capture written without sending is written at once unless a rate is
// asked for, and the summary says it was written, not sent; a replay into a
// capture alike.
TEST_F(CaptureToolsTest, WritingWithoutSendingIsUnpacedUnlessAsked)
{
    const std::string framed = std::string("; into ") + m_dir.Path("nosend.pcap") + ", framed to " + kGroup + ":" +
                               std::to_string(kPort) + ", ";
    struct CCase
    {
        const char* m_args;
        std::string m_summary;
    };
    const CCase cases[] = {
        {"-n 30", "/s, unpaced): l1 10, arbi 10, best 10, event 0, raw 0" + framed},
        {"-n 3 --rate 200", "/s, paced at 200/s): l1 1, arbi 1, best 1, event 0, raw 0" + framed},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_args);
        const Output sim = RunInNamespace(Sim("--no-send -w " + Quote(m_dir.Path("nosend.pcap")) + " -g " + kGroup +
                                              " -p " + std::to_string(kPort) + " " + c.m_args));
        ASSERT_EQ(sim.m_status, 0) << sim.m_err;
        EXPECT_EQ(sim.m_out.rfind("kest_gfex_sim: wrote ", 0), 0u) << sim.m_out;
        EXPECT_NE(sim.m_out.find(c.m_summary), std::string::npos) << sim.m_out;
    }

    const std::vector<std::vector<uint8_t>> sent = Datagrams(m_dir.Path("nosend.pcap"));
    const std::string copy = m_dir.Path("copy.pcap");
    const Output replay =
        RunInNamespace(Sim("-R " + Quote(m_dir.Path("nosend.pcap")) + " --no-send -w " + Quote(copy)));
    ASSERT_EQ(replay.m_status, 0) << replay.m_err;
    EXPECT_NE(replay.m_out.find(": wrote 3 datagrams ("), std::string::npos) << replay.m_out;
    EXPECT_NE(replay.m_out.find("replay: into " + copy + ", framed to 239.6.7.8:1234, speed 0 (as fast as possible)"),
              std::string::npos)
        << replay.m_out;
    EXPECT_EQ(Datagrams(copy), sent);
}

// Filters pick one destination out of a capture that holds several; what
// they pass over is counted as skipped.
TEST_F(CaptureToolsTest, ReplayFiltersByGroupAndPort)
{
    const std::vector<std::vector<uint8_t>> datagrams = Datagrams(WriteCapture("one.pcap", "-n 60 -r 0 -s 9"));
    ASSERT_EQ(datagrams.size(), 60u);
    // Round robin over four destinations; only the first is wanted.
    const CUdpAddress destinations[] = {{inet_addr(kGroup), kPort},
                                        {inet_addr(kGroup), static_cast<uint16_t>(kPort + 1)},
                                        {inet_addr("239.9.9.9"), kPort},
                                        {inet_addr("239.9.9.9"), static_cast<uint16_t>(kPort + 1)}};
    const std::string mixed = m_dir.Path("mixed.pcap");
    std::vector<std::vector<uint8_t>> wanted;
    {
        CPcapWriter writer;
        ASSERT_EQ(writer.Open(mixed.c_str()), 0);
        for (std::size_t i = 0; i < datagrams.size(); ++i)
        {
            if (i % 4 == 0)
                wanted.push_back(datagrams[i]);
            ASSERT_EQ(writer.Write(timespec{100, static_cast<long>(i) * 1000}, CUdpAddress{inet_addr("10.9.0.1"), 1},
                                   destinations[i % 4], datagrams[i].data(), datagrams[i].size()),
                      0);
        }
        ASSERT_EQ(writer.Close(), 0);
    }
    const Output run = SendToDump(wanted.size(), Sim(Live() + " -R " + Quote(mixed) + " --replay-group " + kGroup +
                                                     " --replay-port " + std::to_string(kPort) + " --speed 0"));
    ASSERT_EQ(run.m_status, 0) << ReadFile(m_dir.Path("sender.err"));
    ExpectSameLines(DumpedCsv(m_dir.Path("dump.csv")), ExpectedCsv(wanted));
    const std::string summary = ReadFile(m_dir.Path("sender.out"));
    EXPECT_NE(summary.find("sent 15 datagrams"), std::string::npos) << summary;
    EXPECT_NE(summary.find("skipped 45 not matching"), std::string::npos) << summary;
}

// Captures that cannot be replayed: a clear message and exit status 1.
TEST_F(CaptureToolsTest, ReplayRejectsUnusableCaptures)
{
    const std::string good = WriteCapture("good.pcap", "-n 5 -r 0");
    const std::string bytes = ReadFile(good);
    struct CCase
    {
        std::string m_path;
        std::string m_args;
        const char* m_message;
    };
    const CCase cases[] = {
        {m_dir.Path("missing.pcap"), "", "No such file"},
        {WriteNamed("text.pcap", "not a capture at all, only some words\n"), "", "unknown file format"},
        {WriteNamed("cut.pcap", bytes.substr(0, bytes.size() - 30)), "", "truncated"},
        {good, "--replay-port 999", "holds no UDP datagram to any group, port 999"},
        {good, "--replay-group 239.9.9.9", "holds no UDP datagram to 239.9.9.9"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_path + " " + c.m_args);
        const Output run = RunInNamespace(Sim(Live() + " -R " + Quote(c.m_path) + " " + c.m_args));
        EXPECT_EQ(run.m_status, 1) << run.m_out << run.m_err;
        EXPECT_NE(run.m_err.find(c.m_message), std::string::npos) << run.m_err;
        if (c.m_args.empty())
        {
            ExpectCaptureError(run.m_err, "kest_gfex_sim", c.m_message, c.m_path);
        }
    }
}

// A capture that cannot be written: the program's name, the file once.
TEST_F(CaptureToolsTest, UnwritableCaptureIsReportedByTheProgram)
{
    const std::string path = m_dir.Path("no-such-folder/out.pcap");
    const Output run = RunInNamespace(Sim("--no-send -n 1 -w " + Quote(path)));
    EXPECT_EQ(run.m_status, 1) << run.m_err;
    ExpectCaptureError(run.m_err, "kest_gfex_sim", "No such file or directory", path);
}

// dump-and-send with an --out folder that does not exist says so, and
// starts nothing.
TEST_F(CaptureToolsTest, DumpAndSendNamesAMissingOutFolder)
{
    const std::string folder = m_dir.Path("no-such-folder");
    const Output run = Run(Quote(KEST_DUMP_AND_SEND) + " --out " + Quote(folder) + " true -- true");
    EXPECT_EQ(run.m_status, 2) << run.m_err;
    EXPECT_EQ(run.m_err, "dump-and-send: the --out folder " + folder + " is missing\n");
}

// The names in a folder, for what a run left behind.
std::vector<std::string> FolderNames(const std::string& refFolder)
{
    std::vector<std::string> names;
    DIR* lpDir = opendir(refFolder.c_str());
    while (lpDir != nullptr)
    {
        const struct dirent* lpEntry = readdir(lpDir);
        if (lpEntry == nullptr)
            break;
        if (std::strcmp(lpEntry->d_name, ".") != 0 && std::strcmp(lpEntry->d_name, "..") != 0)
            names.push_back(lpEntry->d_name);
    }
    if (lpDir != nullptr)
        closedir(lpDir);
    std::sort(names.begin(), names.end());
    return names;
}

// A replay that fails leaves the capture it was to write as it was (no
// header-only stub, no temporary file beside it); one that succeeds
// replaces it.
TEST_F(CaptureToolsTest, FailedReplayLeavesTheOutputCaptureAlone)
{
    const std::string good = WriteCapture("good.pcap", "-n 5 -r 0");
    const std::string keep = WriteCapture("keep.pcap", "-n 9 -r 0 -s 3");
    const std::string kept = ReadFile(keep);
    ASSERT_GT(kept.size(), 24u);
    ASSERT_EQ(chmod(keep.c_str(), 0640), 0);
    const std::string text = WriteNamed("text.pcap", "not a capture at all, only some words\n");
    const std::string cut = WriteNamed("cut.pcap", ReadFile(good).substr(0, ReadFile(good).size() - 30));
    struct CCase
    {
        std::string m_args;
        const char* m_message;
    };
    const CCase cases[] = {
        {"-R " + Quote(m_dir.Path("missing.pcap")), "No such file"},
        {"-R " + Quote(text), "unknown file format"},
        {"-R " + Quote(cut), "truncated"},
        {"-R " + Quote(good) + " --replay-port 999", "holds no UDP datagram"},
    };
    const std::vector<std::string> before = FolderNames(m_dir.Path(""));
    for (const CCase& c : cases)
    {
        for (const char* lpSend : {" --no-send", " -g 239.6.7.8 -i 127.0.0.1 -t 0"})
        {
            SCOPED_TRACE(c.m_args + lpSend);
            const Output run = RunInNamespace(Sim(c.m_args + lpSend + " -w " + Quote(keep)));
            EXPECT_EQ(run.m_status, 1) << run.m_out << run.m_err;
            EXPECT_NE(run.m_err.find(c.m_message), std::string::npos) << run.m_err;
            EXPECT_TRUE(ReadFile(keep) == kept) << "the output capture was changed";
            EXPECT_EQ(FolderNames(m_dir.Path("")), before) << "a file was left behind";
        }
    }

    const Output replaced = RunInNamespace(Sim("-R " + Quote(good) + " --no-send -w " + Quote(keep)));
    ASSERT_EQ(replaced.m_status, 0) << replaced.m_err;
    EXPECT_EQ(Datagrams(keep), Datagrams(good));
    EXPECT_EQ(FolderNames(m_dir.Path("")), before);
    struct stat status;
    ASSERT_EQ(stat(keep.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
}

// The capture being replayed cannot be the one written, under any of its
// names: refused before anything is written.
TEST_F(CaptureToolsTest, ReplayRefusesToWriteTheCaptureItReads)
{
    const std::string good = WriteCapture("good.pcap", "-n 5 -r 0");
    const std::string bytes = ReadFile(good);
    ASSERT_EQ(link(good.c_str(), m_dir.Path("linked.pcap").c_str()), 0);
    ASSERT_EQ(symlink("good.pcap", m_dir.Path("named.pcap").c_str()), 0);
    const std::string names[] = {good, m_dir.Path("./good.pcap"), m_dir.Path("linked.pcap"), m_dir.Path("named.pcap")};
    const std::vector<std::string> before = FolderNames(m_dir.Path(""));
    for (const std::string& output : names)
    {
        for (const char* lpSend : {" --no-send", " -g 239.6.7.8 -i 127.0.0.1 -t 0"})
        {
            SCOPED_TRACE(output + lpSend);
            const Output run = RunInNamespace(Sim("-R " + Quote(good) + lpSend + " -w " + Quote(output)));
            EXPECT_EQ(run.m_status, 2) << run.m_out << run.m_err;
            EXPECT_EQ(run.m_out, "");
            EXPECT_EQ(run.m_err, "kest_gfex_sim: --write-pcap: '" + output + "' is the capture --replay reads ('" +
                                     good + "'); write to another file\nTry 'kest_gfex_sim --help'.\n");
            EXPECT_TRUE(ReadFile(good) == bytes) << "the replayed capture was changed";
            EXPECT_EQ(FolderNames(m_dir.Path("")), before);
        }
    }
}

namespace
{

// A file as the recorder writes it: the known records, each with its time
// source, two of them after a gap, a type the receiver ignores, and a
// datagram the publisher cut at 1024 of its 1400 bytes.
struct CRecordedPacket
{
    std::vector<uint8_t> m_data;
    std::size_t m_original;
    int64_t m_timeNs;
    ETimeSource m_source;
    bool m_card;
    int64_t m_cardNs;
    uint64_t m_overrun;
    uint64_t m_dropped;
};

class CFixedClock : public CRecordClock
{
public:
    int64_t RealtimeNanos() override { return 1700000000LL * 1000000000LL; }
    int64_t MonotonicNanos() override { return 0; }
};

std::vector<CRecordedPacket> RecordedPackets(const CKnownCapture& refKnown)
{
    const uint8_t event[16] = {1, 2, 3};
    std::vector<uint8_t> cut = Datagram(DMA_LEVEL1_DATA, &refKnown.m_l1, sizeof(refKnown.m_l1));
    cut.resize(1024, 0x33);
    const int64_t t = 1700000000LL * 1000000000LL;
    return {
        {Datagram(DMA_LEVEL1_DATA, &refKnown.m_l1, sizeof(refKnown.m_l1)), 0, t + 1, TIME_XDP, true,
         1700000000000000777LL, 0, 0},
        {Datagram(DMA_LEVEL2_ARBI, &refKnown.m_l2, sizeof(refKnown.m_l2)), 0, t + 1000000002LL, TIME_KERNEL, false, 0,
         3, 2},
        {Datagram(DMA_LEVEL1_EVENT, event, sizeof(event)), 0, t + 1500000000LL, TIME_POLL, true, 5, 0, 0},
        {Datagram(DMA_LEVEL2_BEST, &refKnown.m_l2, sizeof(refKnown.m_l2)), 0, t + 2000000000LL, TIME_RECORD, false, 0,
         0, 1},
        {cut, 1400, t + 2000000003LL, TIME_KERNEL, true, -9, 0, 0},
    };
}

void WriteRecordedFile(const std::string& refPath, const std::vector<CRecordedPacket>& refPackets)
{
    CFixedClock clock;
    CRecordFile file(&clock);
    CRecordFileOptions options;
    options.m_path = refPath;
    CRecordStream stream;
    stream.m_group = inet_addr(kGroup);
    stream.m_port = kPort;
    stream.m_interface = inet_addr("10.9.0.1");
    stream.m_name = "md";
    ASSERT_EQ(file.Open(options, stream), 0);
    for (const CRecordedPacket& p : refPackets)
    {
        CRecordPacket packet;
        packet.m_data = p.m_data.data();
        packet.m_length = p.m_data.size();
        packet.m_originalLength = p.m_original;
        packet.m_timeNs = p.m_timeNs;
        packet.m_source = p.m_source;
        packet.m_hasCardNs = p.m_card;
        packet.m_cardNs = p.m_cardNs;
        packet.m_gapOverrun = p.m_overrun;
        packet.m_gapDropped = p.m_dropped;
        ASSERT_EQ(file.Write(packet), 0);
    }
    ASSERT_EQ(file.Close(), 0);
}

std::string CommentsOf(const CRecordedPacket& refPacket)
{
    char time[64];
    std::string text(time, FormatTimeComment(refPacket.m_source, refPacket.m_card, refPacket.m_cardNs, time,
                                             sizeof(time)));
    if (refPacket.m_overrun + refPacket.m_dropped > 0)
    {
        char gap[128];
        text += "," + std::string(gap, FormatGapComment(refPacket.m_overrun, refPacket.m_dropped, gap, sizeof(gap)));
    }
    return text;
}

} // namespace

// The recorder's file in tshark with the dissector: every packet's
// comments, the records decoded (the cut one too, from the bytes it has),
// the IPv4 checksums good, the UDP ones good but for the cut datagram,
// which has none, and its lengths the original's.
TEST_F(CaptureToolsTest, RecordedFileOpensInTsharkWithCommentsAndRecords)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    const CKnownCapture known = MakeKnownRecords();
    const std::vector<CRecordedPacket> packets = RecordedPackets(known);
    const std::string path = m_dir.Path("recorded.pcapng");
    WriteRecordedFile(path, packets);

    // Wireshark 4.0 names a packet's comments frame.comment.
    const Output out = Tshark(path, "-o kest_gfex.port:" + std::to_string(kPort) +
                                        " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields "
                                        "-e frame.comment -e kest_gfex.data_type -e kest_gfex.l1.contract_name "
                                        "-e kest_gfex.l2.contract_name -e ip.checksum.status -e udp.checksum.status "
                                        "-e frame.len -e frame.cap_len -e udp.length -e frame.time_epoch");
    const std::vector<std::string> lines = SplitLines(out.m_out);
    ASSERT_EQ(lines.size(), packets.size()) << out.m_out;
    const char* const names[] = {"si2509", "lc2511", "", "lc2511", "si2509"};
    const char* const types[] = {"0x0001", "0x1001", "0x0002", "0x1002", "0x0001"};
    const char* const times[] = {"1700000000.000000001", "1700000001.000000002", "1700000001.500000000",
                                 "1700000002.000000000", "1700000002.000000003"};
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i + 1);
        const std::vector<std::string> v = Split(lines[i], '\t');
        ASSERT_EQ(v.size(), 10u) << lines[i];
        EXPECT_EQ(v[0], CommentsOf(packets[i]));
        EXPECT_EQ(v[1], types[i]);
        EXPECT_EQ(v[2] + v[3], names[i]);
        EXPECT_EQ(v[4], "1") << "IPv4 checksum good";
        const std::size_t wire = packets[i].m_original ? packets[i].m_original : packets[i].m_data.size();
        EXPECT_EQ(v[5], packets[i].m_original ? "3" : "1") << "UDP checksum good, or not present when cut";
        EXPECT_EQ(v[6], std::to_string(42 + wire));
        EXPECT_EQ(v[7], std::to_string(42 + packets[i].m_data.size()));
        EXPECT_EQ(v[8], std::to_string(8 + wire));
        EXPECT_EQ(v[9], times[i]);
    }
    // -V shows the comments as a packet's own section.
    const Output verbose = Tshark(path, "-V -c 2");
    EXPECT_NE(verbose.m_out.find("gap=5 datagrams missing (3 overrun here, 2 dropped by the publisher)"),
              std::string::npos)
        << verbose.m_out;
}

// kest_gfex_dump -r -T on the recorder's file: each record shows its time
// source and card stamp, each gap a line of its own before its packet, in
// every format; the cut datagram decodes as the library would have handed
// it over; without -T every line is as for a file without comments; the
// summary counts the sources and the gaps.
TEST_F(CaptureToolsTest, DumpShowsRecordedSourcesAndGaps)
{
    const CKnownCapture known = MakeKnownRecords();
    const std::vector<CRecordedPacket> packets = RecordedPackets(known);
    const std::string path = m_dir.Path("recorded.pcapng");
    WriteRecordedFile(path, packets);

    KestGfexL1MdType cutL1 = known.m_l1;  // the record whole in the cut datagram's first 1024 bytes
    auto l1 = [](const KestGfexL1MdType& refRecord, ERecordFormat eFormat, const char* lpArrival,
                 const char* lpSource, bool bCard, int64_t nCard) {
        CLineBuffer line;
        FormatL1(refRecord, eFormat, lpArrival, line);
        if (lpSource != nullptr)
            AppendTimeSource(lpSource, bCard, nCard, eFormat, line);
        return std::string(line.Text()) + "\n";
    };
    auto l2 = [](const KestGfexL2MdType& refRecord, ERecordFormat eFormat, const char* lpArrival,
                 const char* lpSource) {
        CLineBuffer line;
        FormatL2(refRecord, eFormat, lpArrival, line);
        if (lpSource != nullptr)
            AppendTimeSource(lpSource, false, 0, eFormat, line);
        return std::string(line.Text()) + "\n";
    };
    auto gap = [](uint64_t nOverrun, uint64_t nDropped, ERecordFormat eFormat, const char* lpArrival) {
        CLineBuffer line;
        FormatGap(nOverrun + nDropped, nOverrun, nDropped, eFormat, lpArrival, line);
        return std::string(line.Text()) + "\n";
    };
    auto header = [](bool bArrival, bool bSources) {
        CLineBuffer one;
        one.AppendChar('#');
        FormatCsvHeaderL1(bArrival, one);
        CLineBuffer two;
        two.AppendChar('#');
        FormatCsvHeaderL2(bArrival, two);
        if (!bSources)
            return std::string(one.Text()) + "\n" + two.Text() + "\n";
        FormatCsvHeaderTimeSource(one);
        FormatCsvHeaderTimeSource(two);
        CLineBuffer three;
        three.AppendChar('#');
        FormatCsvHeaderGap(bArrival, three);
        return std::string(one.Text()) + "\n" + two.Text() + "\n" + three.Text() + "\n";
    };
    const char* const text[] = {"22:13:20.000000001", "22:13:21.000000002", "22:13:22.000000000",
                                "22:13:22.000000003"};
    const char* const epoch[] = {"1700000000.000000001", "1700000001.000000002", "1700000002.000000000",
                                 "1700000002.000000003"};
    const int64_t card = 1700000000000000777LL;
    struct CCase
    {
        const char* m_args;
        std::string m_expected;
    };
    const CCase cases[] = {
        {"-T", l1(known.m_l1, FORMAT_TEXT, text[0], "xdp", true, card) + gap(3, 2, FORMAT_TEXT, text[1]) +
                   l2(known.m_l2, FORMAT_TEXT, text[1], "kernel") + gap(0, 1, FORMAT_TEXT, text[2]) +
                   l2(known.m_l2, FORMAT_TEXT, text[2], "record") +
                   l1(cutL1, FORMAT_TEXT, text[3], "kernel", true, -9)},
        {"-f csv -T", header(true, true) + l1(known.m_l1, FORMAT_CSV, epoch[0], "xdp", true, card) +
                          gap(3, 2, FORMAT_CSV, epoch[1]) + l2(known.m_l2, FORMAT_CSV, epoch[1], "kernel") +
                          gap(0, 1, FORMAT_CSV, epoch[2]) + l2(known.m_l2, FORMAT_CSV, epoch[2], "record") +
                          l1(cutL1, FORMAT_CSV, epoch[3], "kernel", true, -9)},
        {"-f json -T", l1(known.m_l1, FORMAT_JSON, epoch[0], "xdp", true, card) + gap(3, 2, FORMAT_JSON, epoch[1]) +
                           l2(known.m_l2, FORMAT_JSON, epoch[1], "kernel") + gap(0, 1, FORMAT_JSON, epoch[2]) +
                           l2(known.m_l2, FORMAT_JSON, epoch[2], "record") +
                           l1(cutL1, FORMAT_JSON, epoch[3], "kernel", true, -9)},
        {"", l1(known.m_l1, FORMAT_TEXT, nullptr, nullptr, false, 0) + l2(known.m_l2, FORMAT_TEXT, nullptr, nullptr) +
                 l2(known.m_l2, FORMAT_TEXT, nullptr, nullptr) + l1(cutL1, FORMAT_TEXT, nullptr, nullptr, false, 0)},
        {"-f csv", header(false, false) + l1(known.m_l1, FORMAT_CSV, nullptr, nullptr, false, 0) +
                       l2(known.m_l2, FORMAT_CSV, nullptr, nullptr) + l2(known.m_l2, FORMAT_CSV, nullptr, nullptr) +
                       l1(cutL1, FORMAT_CSV, nullptr, nullptr, false, 0)},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_args);
        const Output out = Run("TZ=UTC " + Quote(KEST_NETNS_RUN) + " " + Quote(KEST_DUMP) + " -r " + Quote(path) +
                               " " + c.m_args);
        ASSERT_EQ(out.m_status, 0) << out.m_err;
        EXPECT_EQ(out.m_out, c.m_expected);
        for (const char* line : {
                 "  L1 records          2\n",
                 "  L2 records          2  ",
                 "  ignored datagrams   1  ",
                 "  skipped frames      0  (0 not matching --group/--port, 0 empty, 0 not IPv4, 0 not UDP, "
                 "0 fragments, 0 truncated, 0 malformed)\n",
                 "  time sources        xdp 1, kernel 2, poll 1, record 1, none 0  (the recorder's comments)\n",
                 "  recorded gaps       2  (6 datagrams missing: 3 overrun by the recorder, 3 dropped by the "
                 "publisher)\n",
             })
            EXPECT_NE(out.m_err.find(line), std::string::npos) << line << "\n" << out.m_err;
    }

    // Cut inside its last block, as a recorder killed in a write leaves it:
    // the records before, the line saying where, and status 0.
    const std::string bytes = ReadFile(path);
    const std::string cut = WriteNamed("killed.pcapng", bytes.substr(0, bytes.size() - 100));
    const Output out = DumpCapture(cut, "-T");
    EXPECT_EQ(out.m_status, 0) << out.m_err;
    EXPECT_EQ(SplitLines(out.m_out).size(), 5u) << out.m_out;
    EXPECT_NE(out.m_err.find("kest_gfex_dump: " + cut + ": cut at byte " + std::to_string(bytes.size() - 100) +
                             " inside a block of "),
              std::string::npos)
        << out.m_err;
    EXPECT_NE(out.m_err.find(" bytes; read to the last whole block\n"), std::string::npos) << out.m_err;
}
