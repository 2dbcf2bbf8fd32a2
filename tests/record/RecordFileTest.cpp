// The recorder's file side against real files: what it writes reads back
// as written (through the tools' reader and, independently, libpcap), its
// buffer is bounded in bytes and age, its rotation is tcpdump's, it never
// writes through a link or into a FIFO, and a full disk leaves a file that
// ends at a whole block with one line saying what was lost.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "PcapngReader.h"
#include "RecordFiles.h"
#include "TestSupport.h"
#include "ToolVersion.h"

using namespace Kest_Tools;
using namespace KestRecordTest;

namespace
{

// Plain one's-complement sum, written apart from the module's.
uint32_t OnesSum(const uint8_t* lpData, std::size_t nLength, uint32_t nSum = 0)
{
    for (std::size_t i = 0; i < nLength; ++i)
    {
        nSum += (i % 2 == 0) ? static_cast<uint32_t>(lpData[i]) << 8 : lpData[i];
    }
    while (nSum > 0xffff)
    {
        nSum = (nSum & 0xffff) + (nSum >> 16);
    }
    return nSum;
}

uint16_t At16(const uint8_t* lpData)
{
    return static_cast<uint16_t>((lpData[0] << 8) | lpData[1]);
}

// A frame as libpcap itself reads it.
struct CLibpcapFrame
{
    int64_t m_timeNs;
    uint32_t m_captured;
    uint32_t m_original;
    std::vector<uint8_t> m_bytes;
};

std::vector<CLibpcapFrame> ReadWithLibpcap(const std::string& refPath, int* lpLink)
{
    std::vector<CLibpcapFrame> frames;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* lpPcap = pcap_open_offline_with_tstamp_precision(refPath.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (lpPcap == nullptr)
    {
        ADD_FAILURE() << errbuf;
        return frames;
    }
    *lpLink = pcap_datalink(lpPcap);
    struct pcap_pkthdr* lpHeader;
    const u_char* lpData;
    int rc;
    while ((rc = pcap_next_ex(lpPcap, &lpHeader, &lpData)) == 1)
    {
        frames.push_back(CLibpcapFrame{static_cast<int64_t>(lpHeader->ts.tv_sec) * kSecond + lpHeader->ts.tv_usec,
                                       lpHeader->caplen, lpHeader->len,
                                       std::vector<uint8_t>(lpData, lpData + lpHeader->caplen)});
    }
    EXPECT_EQ(rc, PCAP_ERROR_BREAK) << pcap_geterr(lpPcap);
    pcap_close(lpPcap);
    return frames;
}

std::string TimeWord(ETimeSource eSource, bool bCard, int64_t nCard)
{
    char text[64];
    return std::string(text, FormatTimeComment(eSource, bCard, nCard, text, sizeof(text)));
}

std::string GapWord(uint64_t nOverrun, uint64_t nDropped)
{
    char text[128];
    return std::string(text, FormatGapComment(nOverrun, nDropped, text, sizeof(text)));
}

class RecordFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // strftime's names in local time, the same on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        std::string folder = ::testing::TempDir() + "kest-record.XXXXXX";
        ASSERT_NE(mkdtemp(&folder[0]), nullptr);
        m_dir = folder;
    }
    void TearDown() override
    {
        if (!m_dir.empty() && getenv("KEST_KEEP_TEST_FILES") == nullptr)
        {
            EXPECT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0);
        }
    }
    std::string Path(const std::string& refName) const { return m_dir + "/" + refName; }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const std::string& name : KestTest::ListDir(m_dir.c_str(), ".*"))
        {
            if (name != "." && name != "..")
            {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A packet numbered nNumber of nLength bytes at the clock's time.
    int32_t WriteNumbered(CRecordFile& refFile, uint64_t nNumber, std::size_t nLength = 100)
    {
        const std::vector<uint8_t> payload = NumberedPayload(nNumber, nLength);
        CRecordPacket packet;
        packet.m_data = payload.data();
        packet.m_length = payload.size();
        packet.m_timeNs = m_clock.m_realtime;
        packet.m_source = TIME_KERNEL;
        return refFile.Write(packet);
    }

    std::string m_dir;
    CTestClock m_clock;
};

} // namespace

// The words a packet's comments carry are read back exactly, and nothing
// near them passes for them: the dump host's reading is the writer's.
TEST(RecordWords, CommentsReadBackAndNearMissesAreRefused)
{
    struct CTimeCase
    {
        ETimeSource m_source;
        bool m_card;
        int64_t m_cardNs;
        const char* m_text;
    };
    const CTimeCase times[] = {
        {TIME_XDP, false, 0, "time=xdp"},
        {TIME_KERNEL, true, 1700000000123456789LL, "time=kernel card_ns=1700000000123456789"},
        {TIME_POLL, true, 0, "time=poll card_ns=0"},
        {TIME_RECORD, true, -42, "time=record card_ns=-42"},
        {TIME_XDP, true, INT64_MIN, "time=xdp card_ns=-9223372036854775808"},
        {TIME_KERNEL, true, INT64_MAX, "time=kernel card_ns=9223372036854775807"},
    };
    for (const CTimeCase& c : times)
    {
        SCOPED_TRACE(c.m_text);
        EXPECT_EQ(TimeWord(c.m_source, c.m_card, c.m_cardNs), c.m_text);
        ETimeSource source = TIME_RECORD;
        bool card = !c.m_card;
        int64_t cardNs = 7;
        ASSERT_TRUE(ParseTimeComment(c.m_text, source, card, cardNs));
        EXPECT_EQ(source, c.m_source);
        EXPECT_EQ(card, c.m_card);
        EXPECT_EQ(cardNs, c.m_card ? c.m_cardNs : 0);
    }
    EXPECT_EQ(GapWord(3, 2), "gap=5 datagrams missing (3 overrun here, 2 dropped by the publisher)");
    uint64_t missing = 0, overrun = 0, dropped = 0;
    ASSERT_TRUE(ParseGapComment(GapWord(0, 18446744073709551615ULL), missing, overrun, dropped));
    EXPECT_EQ(missing, 18446744073709551615ULL);
    EXPECT_EQ(dropped, 18446744073709551615ULL);

    for (const char* bad : {"time=", "time=xdpx", "time=XDP", "time=xdp ", "time=xdp card_ns=", "time=xdp card_ns=01",
                            "time=xdp card_ns=-0", "time=xdp  card_ns=1", "time=xdp card_ns=1 ", "time=xdp card_ns=+1",
                            "time=kernel card_ns=9223372036854775808", " time=xdp", "tim=xdp", "time=xdp card=1"})
    {
        ETimeSource source;
        bool card;
        int64_t cardNs;
        EXPECT_FALSE(ParseTimeComment(bad, source, card, cardNs)) << bad;
    }
    for (const char* bad : {"gap=4 datagrams missing (1 overrun here, 2 dropped by the publisher)",
                            "gap=3 datagrams missing (1 overrun here, 2 dropped by the publisher) ",
                            "gap=3 datagrams missing (1 overrun here, 2 dropped)",
                            "gap=03 datagrams missing (1 overrun here, 2 dropped by the publisher)",
                            "gap=0 datagrams missing (18446744073709551615 overrun here, 1 dropped by the publisher)",
                            "gap=18446744073709551616 datagrams missing (0 overrun here, 0 dropped by the publisher)"})
    {
        EXPECT_FALSE(ParseGapComment(bad, missing, overrun, dropped)) << bad;
    }
}

// Every kind of packet the ring can hold, written and read back: payload
// bytes, order, count, times to the nanosecond and the comments, through
// the tools' reader; and the same frames through libpcap, whose headers are
// checked field by field with sums of the test's own.
TEST_F(RecordFileTest, PacketsReadBackAsWritten)
{
    struct CCase
    {
        std::size_t m_length;     // handed to Write
        std::size_t m_original;   // on the wire
        int64_t m_timeNs;
        ETimeSource m_source;
        bool m_card;
        int64_t m_cardNs;
        uint64_t m_overrun;
        uint64_t m_dropped;
    };
    const CCase cases[] = {
        {0, 0, 0, TIME_XDP, false, 0, 0, 0},
        {1, 1, 1, TIME_XDP, true, 12345, 0, 0},
        {6, 6, 999999999, TIME_KERNEL, false, 0, 3, 0},
        {6, 6, 1000000000, TIME_KERNEL, true, -5, 0, 2},
        {101, 101, 1700000000123456789LL, TIME_POLL, false, 0, 0, 0},
        {228, 228, 1700000000123456790LL, TIME_POLL, true, 1700000000000000001LL, 7, 9},
        {1024, 1024, 1700000001000000000LL, TIME_RECORD, false, 0, 0, 0},
        {1024, 1400, 1700000001000000001LL, TIME_RECORD, true, 1, 1, 0},
        // The ring never holds more, but the writer cuts what it is given.
        {1500, 1500, 4102444800123456789LL, TIME_XDP, false, 0, 0, 0},
        // Earlier than the packet before: written as given.
        {50, 50, 1600000000000000000LL, TIME_KERNEL, false, 0, 0, 0},
    };
    const std::string path = Path("table.pcapng");
    std::vector<std::vector<uint8_t>> payloads;
    {
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = path;
        ASSERT_EQ(file.Open(options, TestStream()), 0);
        uint64_t number = 0;
        for (const CCase& c : cases)
        {
            payloads.push_back(NumberedPayload(number++, c.m_length));
            CRecordPacket packet;
            packet.m_data = payloads.back().data();
            packet.m_length = c.m_length;
            packet.m_originalLength = c.m_original;
            packet.m_timeNs = c.m_timeNs;
            packet.m_source = c.m_source;
            packet.m_hasCardNs = c.m_card;
            packet.m_cardNs = c.m_cardNs;
            packet.m_gapOverrun = c.m_overrun;
            packet.m_gapDropped = c.m_dropped;
            ASSERT_EQ(file.Write(packet), 0);
        }
        EXPECT_EQ(file.Packets(), sizeof(cases) / sizeof(cases[0]));
        ASSERT_EQ(file.Close(), 0);
    }

    const CReadFile read = ReadCapture(path);
    ASSERT_TRUE(read.m_opened) << read.m_error;
    EXPECT_EQ(read.m_end, 0) << read.m_error;
    EXPECT_EQ(read.m_cutNote, "");
    // The cut one reads as a truncated frame: the tools skip it, as any
    // frame cut by a snapshot length; libpcap below shows it.
    std::size_t next = 0;
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const CCase& c = cases[i];
        const std::size_t stored = std::min<std::size_t>(c.m_length, kRecordMaxPayload);
        if (stored < std::max(c.m_original, c.m_length))
        {
            continue;
        }
        SCOPED_TRACE(i);
        ASSERT_LT(next, read.m_packets.size());
        const CReadPacket& p = read.m_packets[next++];
        EXPECT_EQ(p.m_payload, payloads[i]);
        EXPECT_EQ(p.m_timeNs, c.m_timeNs);
        std::vector<std::string> comments = {TimeWord(c.m_source, c.m_card, c.m_cardNs)};
        if (c.m_overrun + c.m_dropped > 0)
        {
            comments.push_back(GapWord(c.m_overrun, c.m_dropped));
        }
        EXPECT_EQ(p.m_comments, comments);
        EXPECT_EQ(p.m_dst, inet_addr(kGroup));
        EXPECT_EQ(p.m_dstPort, kPort);
        EXPECT_EQ(p.m_src, inet_addr(kInterface)) << "the publisher's interface";
        EXPECT_EQ(p.m_srcPort, kPort) << "the sender's port is not known: the group's";
    }
    EXPECT_EQ(next, read.m_packets.size());

    int link = -1;
    const std::vector<CLibpcapFrame> frames = ReadWithLibpcap(path, &link);
    EXPECT_EQ(link, DLT_EN10MB);
    ASSERT_EQ(frames.size(), sizeof(cases) / sizeof(cases[0]));
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE(i);
        const CCase& c = cases[i];
        const CLibpcapFrame& f = frames[i];
        const std::size_t stored = std::min<std::size_t>(c.m_length, kRecordMaxPayload);
        const std::size_t wire = std::max(c.m_original, c.m_length);
        EXPECT_EQ(f.m_timeNs, c.m_timeNs);
        ASSERT_EQ(f.m_captured, 42 + stored);
        EXPECT_EQ(f.m_original, 42 + wire) << "a cut datagram's original length";
        const uint8_t* eth = f.m_bytes.data();
        const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0x07, 0x08, 0x09};
        EXPECT_EQ(std::memcmp(eth, mac, 6), 0) << "the group's multicast MAC";
        EXPECT_EQ(std::vector<uint8_t>(eth + 6, eth + 12), std::vector<uint8_t>(6, 0)) << "source MAC zero";
        EXPECT_EQ(At16(eth + 12), 0x0800);
        const uint8_t* ip = eth + 14;
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(At16(ip + 2), 28 + wire) << "IPv4 total length states the original";
        EXPECT_EQ(ip[8], 1) << "TTL";
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(OnesSum(ip, 20), 0xffffu) << "IPv4 header checksum";
        const uint8_t* udp = ip + 20;
        EXPECT_EQ(At16(udp + 4), 8 + wire) << "UDP length states the original";
        if (stored == wire)
        {
            uint8_t pseudo[12];
            std::memcpy(pseudo, ip + 12, 8);
            pseudo[8] = 0;
            pseudo[9] = 17;
            pseudo[10] = static_cast<uint8_t>((8 + wire) >> 8);
            pseudo[11] = static_cast<uint8_t>(8 + wire);
            EXPECT_NE(At16(udp + 6), 0);
            EXPECT_EQ(OnesSum(udp, 8 + wire, OnesSum(pseudo, 12)), 0xffffu) << "UDP checksum";
        }
        else
        {
            EXPECT_EQ(At16(udp + 6), 0) << "no UDP checksum over bytes not all there";
        }
        EXPECT_EQ(std::vector<uint8_t>(udp + 8, udp + 8 + stored),
                  std::vector<uint8_t>(payloads[i].begin(), payloads[i].begin() + static_cast<long>(stored)));
    }

    // The section names the program, the interface has nanosecond units.
    const std::string bytes = KestTest::ReadFile(path);
    CPcapngReader blocks;
    blocks.OpenMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(blocks.ReadToPacket(), 1) << blocks.Error();
    EXPECT_EQ(blocks.Application(), ToolVersionLine("kest_gfex_record"));
    ASSERT_EQ(blocks.Interfaces(), 1u);
    EXPECT_EQ(blocks.LinkType(0), 1);
    // Host byte order: the section's magic as this machine stores it.
    uint32_t magic;
    std::memcpy(&magic, bytes.data() + 8, 4);
    EXPECT_EQ(magic, 0x1A2B3C4Du);
}

// At most 64 KiB wait in memory, for at most 100 ms: the file on disk lags
// the packets by no more, and always ends at a whole block.
TEST_F(RecordFileTest, BufferIsBoundedInBytesAndAge)
{
    const std::string path = Path("buffer.pcapng");
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = path;
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    const long long headers = FileSize(path);
    ASSERT_GT(headers, 0) << "the section and interface are on disk at once";

    ASSERT_EQ(WriteNumbered(file, 0), 0);
    EXPECT_EQ(FileSize(path), headers) << "one packet waits";
    m_clock.Advance(kRecordFlushNanos - 1);
    ASSERT_EQ(file.Flush(m_clock.m_monotonic), 0);
    EXPECT_EQ(FileSize(path), headers) << "not yet 100 ms old";
    ASSERT_EQ(WriteNumbered(file, 1), 0);
    m_clock.Advance(1);
    ASSERT_EQ(file.Flush(m_clock.m_monotonic), 0);
    const long long two = FileSize(path);
    EXPECT_GT(two, headers) << "the oldest block is 100 ms old: both go out";
    EXPECT_EQ(NumbersIn(path), (std::vector<uint64_t>{0, 1}));
    ASSERT_EQ(file.Flush(m_clock.m_monotonic + kRecordFlushNanos), 0);
    EXPECT_EQ(FileSize(path), two) << "nothing buffered, nothing written";

    // Without Flush, the buffer goes out whenever the next block would not
    // fit; the file is read whole after every packet.
    uint64_t written = 2;
    long long lastSize = two;
    int writes = 0;
    for (; written < 400; ++written)
    {
        ASSERT_EQ(WriteNumbered(file, written, 1024), 0);
        const long long size = FileSize(path);
        const std::vector<uint64_t> numbers = NumbersIn(path);
        ASSERT_EQ(ReadCapture(path).m_cutNote, "") << "the file ends at a whole block";
        // What is not on disk is at most the buffer.
        ASSERT_LE((written + 1 - numbers.size()) * (28 + 1068 + 4 + 4 + 12), kRecordBufferBytes + 1100) << written;
        if (size != lastSize)
        {
            ++writes;
            lastSize = size;
        }
    }
    EXPECT_GE(writes, 5) << "400 blocks of 1.1 KB pass through a 64 KiB buffer";
    ASSERT_EQ(file.Close(), 0);
    std::vector<uint64_t> all(400);
    for (uint64_t i = 0; i < all.size(); ++i)
    {
        all[i] = i;
    }
    EXPECT_EQ(NumbersIn(path), all);
}

namespace
{

// Files in a folder with the packets' numbers each holds.
struct CFileNumbers
{
    std::string m_name;
    std::vector<uint64_t> m_numbers;
};

} // namespace

// -G: a new file once SECONDS have passed, checked when a packet comes;
// names are strftime of the local time the file started; with -W alone the
// recording ends with 1 after that many files, the packet not written.
// Nothing is lost or doubled at a seam, and each file is whole.
TEST_F(RecordFileTest, RotatesByTimeAsTcpdumpDoes)
{
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = Path("md-%Y%m%d-%H%M%S.pcapng");
    options.m_rotateSeconds = 60;
    options.m_fileCount = 3;
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    EXPECT_EQ(file.FileName(), Path("md-20231114-221320.pcapng"));
    // At 0 s, 59.9 s; then 60 s (a new file), 119 s; 125 s (a new one); 200 s (the limit).
    const int64_t at[] = {0, 59900000000LL, 60000000000LL, 119000000000LL, 125500000000LL, 130000000000LL};
    const int64_t start = m_clock.m_realtime;
    uint64_t number = 0;
    for (int64_t offset : at)
    {
        m_clock.Advance(start + offset - m_clock.m_realtime);
        ASSERT_EQ(WriteNumbered(file, number++), 0) << offset;
    }
    m_clock.Advance(start + 185000000000LL - m_clock.m_realtime);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteNumbered(file, number), 1) << "the third rotation reaches -W 3";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("maximum file limit reached: 3"), std::string::npos) << err;
    EXPECT_EQ(WriteNumbered(file, number + 1), 1) << "and stays ended";
    ASSERT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Files(), 3u);

    const CFileNumbers expected[] = {
        {"md-20231114-221320.pcapng", {0, 1}},
        {"md-20231114-221420.pcapng", {2, 3}},
        {"md-20231114-221525.pcapng", {4, 5}},
    };
    ASSERT_EQ(Names(), (std::vector<std::string>{expected[0].m_name, expected[1].m_name, expected[2].m_name}));
    for (const CFileNumbers& f : expected)
    {
        SCOPED_TRACE(f.m_name);
        const CReadFile read = ReadCapture(Path(f.m_name));
        EXPECT_EQ(read.m_end, 0);
        EXPECT_EQ(read.m_cutNote, "") << "closed whole";
        EXPECT_EQ(NumbersIn(Path(f.m_name)), f.m_numbers);
    }
}

// A name without a time format is written over at each rotation, as
// tcpdump does; -G without -W never ends.
TEST_F(RecordFileTest, TimeRotationWithoutAFormatOverwrites)
{
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = Path("same.pcapng");
    options.m_rotateSeconds = 1;
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    for (uint64_t i = 0; i < 5; ++i)
    {
        ASSERT_EQ(WriteNumbered(file, i), 0);
        m_clock.Advance(kSecond);
    }
    ASSERT_EQ(file.Close(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"same.pcapng"}));
    EXPECT_EQ(NumbersIn(Path("same.pcapng")), (std::vector<uint64_t>{4}));
    EXPECT_EQ(file.Files(), 5u);
}

// -C: before each packet, a file larger than MB millions of bytes is closed
// and FILE1, FILE2... follow; with -W the numbers are padded and cycle, the
// oldest file written over. Across the files every packet is there once.
TEST_F(RecordFileTest, RotatesBySizeAsTcpdumpDoes)
{
    struct CCase
    {
        uint64_t m_count;  // -W, 0: none
        uint64_t m_packets;
        std::vector<std::string> m_names;  // in the order the files were last written
    };
    const CCase cases[] = {
        {0, 2500, {"rec", "rec1", "rec2"}},
        {3, 2500, {"rec0", "rec1", "rec2"}},
        {2, 2500, {"rec1", "rec0"}},
        {12, 1000, {"rec00", "rec01"}},
        {1, 2000, {"rec"}},
    };
    // The headers' size, and one packet block's.
    std::size_t headers = 0;
    std::size_t block = 0;
    {
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = Path("one");
        ASSERT_EQ(file.Open(options, TestStream()), 0);
        headers = static_cast<std::size_t>(FileSize(Path("one")));
        ASSERT_EQ(WriteNumbered(file, 0, 1000), 0);
        ASSERT_EQ(file.Close(), 0);
        block = static_cast<std::size_t>(FileSize(Path("one"))) - headers;
        ASSERT_EQ(unlink(Path("one").c_str()), 0);
    }
    for (const CCase& c : cases)
    {
        SCOPED_TRACE("-W " + std::to_string(c.m_count));
        EXPECT_EQ(system(("rm -f '" + m_dir + "'/rec*").c_str()), 0);
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = Path("rec");
        options.m_fileSizeMillions = 1;
        options.m_fileCount = c.m_count;
        ASSERT_EQ(file.Open(options, TestStream()), 0);
        std::vector<std::string> opened = {file.FileName()};
        for (uint64_t i = 0; i < c.m_packets; ++i)
        {
            ASSERT_EQ(WriteNumbered(file, i, 1000), 0);
            if (file.FileName() != opened.back())
            {
                opened.push_back(file.FileName());
            }
        }
        ASSERT_EQ(file.Close(), 0);
        // The files last written, oldest first, hold the latest packets in
        // order, each once; a file larger than 10^6 bytes has one packet more
        // than fits (checked before each packet, as tcpdump does).
        std::vector<std::string> last;
        for (auto it = opened.rbegin(); it != opened.rend(); ++it)
        {
            const std::string name = it->substr(m_dir.size() + 1);
            if (std::find(last.begin(), last.end(), name) == last.end())
            {
                last.insert(last.begin(), name);
            }
        }
        EXPECT_EQ(last, c.m_names);
        std::vector<std::string> names = c.m_names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Names(), names);
        std::vector<uint64_t> numbers;
        for (const std::string& name : last)
        {
            const std::vector<uint64_t> in = NumbersIn(Path(name));
            EXPECT_EQ(ReadCapture(Path(name)).m_cutNote, "") << name;
            if (name != last.back())
            {
                // Over 10^6 bytes by its last packet, and not before it.
                const long long size = FileSize(Path(name));
                ASSERT_FALSE(in.empty());
                EXPECT_GT(size, 1000000) << name;
                EXPECT_LE(size - static_cast<long long>(block), 1000000) << name;
                EXPECT_EQ(static_cast<std::size_t>(size - headers) % block, 0u) << name;
            }
            numbers.insert(numbers.end(), in.begin(), in.end());
        }
        ASSERT_FALSE(numbers.empty());
        for (std::size_t i = 0; i < numbers.size(); ++i)
        {
            ASSERT_EQ(numbers[i], c.m_packets - numbers.size() + i) << "at " << i;
        }
        if (c.m_count == 0)
        {
            EXPECT_EQ(numbers.size(), c.m_packets) << "nothing lost without -W";
        }
    }
}

// -C and -G together: each interval starts at number 0 of the size count
// (the strftime name alone), then name1...; -W pads the numbers and does
// not end the recording.
TEST_F(RecordFileTest, RotatesBySizeAndTimeTogether)
{
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = Path("r%H%M-");
    options.m_fileSizeMillions = 1;
    options.m_rotateSeconds = 60;
    options.m_fileCount = 10;
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    EXPECT_EQ(file.FileName(), Path("r2213-0"));
    uint64_t number = 0;
    for (int interval = 0; interval < 4; ++interval)
    {
        for (int i = 0; i < 1000; ++i)
        {
            ASSERT_EQ(WriteNumbered(file, number++, 1000), 0) << interval;
        }
        m_clock.Advance(60 * kSecond);
    }
    ASSERT_EQ(file.Close(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"r2213-0", "r2213-1", "r2214-0", "r2214-1", "r2215-0", "r2215-1",
                                                 "r2216-0", "r2216-1"}));
    std::vector<uint64_t> numbers;
    for (const std::string& name : Names())
    {
        const std::vector<uint64_t> in = NumbersIn(Path(name));
        numbers.insert(numbers.end(), in.begin(), in.end());
    }
    ASSERT_EQ(numbers.size(), number);
    for (uint64_t i = 0; i < number; ++i)
    {
        ASSERT_EQ(numbers[i], i);
    }
}

namespace
{

// A -z command of the test's own: logs its niceness and its arguments,
// then waits for the test's gate (so that the commands are seen running
// side by side), and fails for a file whose name ends in -21.
std::string WritePostRotate(const std::string& refFolder)
{
    const std::string script = refFolder + "/post-rotate";
    const std::string text = "#!/bin/sh\n"
                             "echo \"start $(nice) $#:$1\" >>'" + refFolder + "/z.log'\n"
                             "i=0\n"
                             "while [ ! -e '" + refFolder + "/gate' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                             "case \"$1\" in *-21) exit 3 ;; esac\n"
                             "exit 0\n";
    EXPECT_TRUE(KestTest::WriteFile(script, text));
    EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    return script;
}

} // namespace

// -z runs COMMAND FILE once for each file a rotation closed (not the last
// one, as tcpdump), without a shell, at the lowest priority, all at once
// while the recording goes on; a command that fails is reported, and the
// recording goes on.
TEST_F(RecordFileTest, PostRotateRunsOncePerClosedFileInParallel)
{
    KestTest::CWatchdog watchdog(90);
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = Path("z-%S");
    options.m_rotateSeconds = 1;
    options.m_postRotate = WritePostRotate(m_dir);
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    for (uint64_t i = 0; i < 4; ++i)
    {
        ASSERT_EQ(WriteNumbered(file, i), 0);
        m_clock.Advance(kSecond);
    }
    EXPECT_EQ(file.FileName(), Path("z-23"));
    // Three rotations: three commands started, none can finish (the gate is
    // shut), and the packets after each rotation were written meanwhile. A
    // rotated file goes to -z once it is synced, at the recording's next
    // look (Flush, which the recorder calls every few milliseconds).
    std::vector<std::string> started;
    const double deadline = KestTest::MonotonicSeconds() + 30;
    while (KestTest::MonotonicSeconds() < deadline)
    {
        ASSERT_EQ(file.Flush(m_clock.MonotonicNanos()), 0);
        started = KestTest::SplitLines(KestTest::ReadFile(m_dir + "/z.log"));
        if (started.size() >= 3)
        {
            break;
        }
        KestTest::SleepMillis(20);
    }
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"start 19 1:" + Path("z-20"), "start 19 1:" + Path("z-21"),
                                                 "start 19 1:" + Path("z-22")}))
        << "each closed file once, side by side, at niceness 19, as one argument";
    ASSERT_TRUE(KestTest::WriteFile(m_dir + "/gate", ""));
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.Close(), 0) << "a failed -z is not the recording's failure";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(KestTest::SplitLines(KestTest::ReadFile(m_dir + "/z.log")).size(), 3u) << "the last file is not passed";
    EXPECT_EQ(KestTest::SplitLines(err),
              (std::vector<std::string>{std::string(program_invocation_short_name) + ": -z " + options.m_postRotate +
                                        " " + Path("z-21") + " exited with status 3; recording goes on"}))
        << err;
    for (const char* name : {"z-20", "z-21", "z-22", "z-23"})
    {
        EXPECT_EQ(NumbersIn(Path(name)).size(), 1u) << name;
    }
}

// An existing regular file is written over, as tcpdump does; a symbolic
// link (to a file or to nowhere), a FIFO or a directory is refused before
// anything is opened or emptied, also when a rotation comes to its name.
TEST_F(RecordFileTest, WritesOnlyRegularFilesAndNeverThroughALink)
{
    KestTest::CWatchdog watchdog(60);
    ASSERT_TRUE(KestTest::WriteFile(Path("old"), std::string(100000, 'x')));
    ASSERT_TRUE(KestTest::WriteFile(Path("target"), "keep me"));
    ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);

    struct CCase
    {
        const char* m_name;
        const char* m_message;  // empty: opens
    };
    const CCase cases[] = {
        {"old", ""},
        {"link", " is a symbolic link; the recorder writes regular files only, and never through a link"},
        {"dangling", " is a symbolic link; the recorder writes regular files only, and never through a link"},
        {"fifo", " is a FIFO; the recorder writes regular files only, and never through a link"},
        {"folder", " is a directory; the recorder writes regular files only, and never through a link"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = Path(c.m_name);
        testing::internal::CaptureStderr();
        const int32_t opened = file.Open(options, TestStream());
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.m_message[0] == '\0')
        {
            ASSERT_EQ(opened, 0) << err;
            ASSERT_EQ(WriteNumbered(file, 7), 0);
            ASSERT_EQ(file.Close(), 0);
            EXPECT_EQ(NumbersIn(Path(c.m_name)), (std::vector<uint64_t>{7}));
            EXPECT_LT(FileSize(Path(c.m_name)), 1000) << "emptied first";
        }
        else
        {
            EXPECT_EQ(opened, -1);
            EXPECT_EQ(err, std::string(program_invocation_short_name) + ": " + Path(c.m_name) + c.m_message + "\n");
        }
    }
    EXPECT_EQ(KestTest::ReadFile(Path("target")), "keep me");
    EXPECT_EQ(FileSize(Path("nowhere")), -1) << "no file made at the end of a dangling link";

    // A rotation that comes to a link: that packet fails, the target stays.
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = Path("rot");
    options.m_fileSizeMillions = 1;
    ASSERT_EQ(symlink("target", Path("rot1").c_str()), 0);
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    int32_t rc = 0;
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < 2000 && rc == 0; ++i)
    {
        rc = WriteNumbered(file, i, 1000);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find(Path("rot1") + " is a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(KestTest::ReadFile(Path("target")), "keep me");
    EXPECT_EQ(ReadCapture(Path("rot")).m_cutNote, "") << "the file before it was closed whole";
}

// "-" writes to standard output as it is, and refuses rotation.
TEST_F(RecordFileTest, StandardOutputIsWrittenUnrotated)
{
    KestTest::CStdoutCapture capture;
    {
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = "-";
        ASSERT_EQ(file.Open(options, TestStream()), 0);
        ASSERT_EQ(WriteNumbered(file, 1), 0);
        ASSERT_EQ(WriteNumbered(file, 2), 0);
        ASSERT_EQ(file.Close(), 0);
    }
    const std::string bytes = capture.Stop();
    CPcapngReader reader;
    reader.OpenMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    CPcapngPacket packet;
    EXPECT_EQ(reader.Next(packet), 1);
    EXPECT_EQ(reader.Next(packet), 1);
    EXPECT_EQ(reader.Next(packet), 0) << reader.Error();
    EXPECT_FALSE(reader.Cut());

    for (bool bSize : {true, false})
    {
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = "-";
        (bSize ? options.m_fileSizeMillions : options.m_rotateSeconds) = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(file.Open(options, TestStream()), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("standard output (-w -) cannot be rotated"),
                  std::string::npos);
    }
}

// A full disk: the write fails with one line (the file, the call, the
// error, the bytes kept, the packets lost), the file is cut back to its
// last whole block, and every later call fails without another line.
TEST_F(RecordFileTest, FullDiskLeavesAWholeFileAndOneLine)
{
    std::string why;
    const std::string folder = Path("full");
    if (!KestTest::MountTmpfs(folder.c_str(), 0, "size=200k", why))
    {
        GTEST_SKIP() << why;
    }
    const std::string path = folder + "/rec.pcapng";
    CRecordFile file(&m_clock);
    CRecordFileOptions options;
    options.m_path = path;
    ASSERT_EQ(file.Open(options, TestStream()), 0);
    uint64_t accepted = 0;
    int32_t rc = 0;
    testing::internal::CaptureStderr();
    // An odd payload size, so blocks and the tmpfs's pages do not line up.
    for (uint64_t i = 0; i < 10000 && rc == 0; ++i)
    {
        rc = WriteNumbered(file, i, 999);
        if (rc == 0)
        {
            ++accepted;
        }
    }
    EXPECT_EQ(WriteNumbered(file, 99999), -1);
    EXPECT_EQ(file.Flush(m_clock.m_monotonic + kSecond), -1);
    EXPECT_EQ(file.Close(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, -1) << "200 KiB must fill up";

    const std::vector<std::string> lines = KestTest::SplitLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    const std::string start = std::string(program_invocation_short_name) + ": " + path +
                              ": write: No space left on device; kept ";
    ASSERT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    unsigned long long kept = 0;
    unsigned long long lost = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str() + start.size(),
                          "%llu bytes, up to the last whole block; data lost: %llu packets not written", &kept, &lost),
              2)
        << lines[0];
    EXPECT_EQ(static_cast<long long>(kept), FileSize(path));
    const CReadFile read = ReadCapture(path);
    EXPECT_EQ(read.m_end, 0) << read.m_error;
    EXPECT_EQ(read.m_cutNote, "") << "the file ends at a whole block";
    const std::vector<uint64_t> numbers = NumbersIn(path);
    EXPECT_EQ(numbers.size() + lost, accepted) << "what is in the file and what the line says was lost";
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        ASSERT_EQ(numbers[i], i);
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
}

// A file that ends anywhere inside its last block (a recorder killed in a
// write) reads to the block before, with one line saying where it was cut;
// so does one cut inside its section header or interface.
TEST_F(RecordFileTest, CutFileReadsToItsLastWholeBlock)
{
    const std::string whole = Path("whole.pcapng");
    {
        CRecordFile file(&m_clock);
        CRecordFileOptions options;
        options.m_path = whole;
        ASSERT_EQ(file.Open(options, TestStream()), 0);
        for (uint64_t i = 0; i < 5; ++i)
        {
            ASSERT_EQ(WriteNumbered(file, i, 200), 0);
        }
        ASSERT_EQ(file.Close(), 0);
    }
    const std::string bytes = KestTest::ReadFile(whole);
    // Where each packet block starts.
    std::vector<uint64_t> starts;
    uint64_t firstPacket = 0;
    {
        CPcapngReader reader;
        reader.OpenMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        CPcapngPacket packet;
        while (reader.Next(packet) == 1)
        {
            starts.push_back(packet.m_offset);
        }
        ASSERT_EQ(starts.size(), 5u);
        firstPacket = starts[0];
    }
    const uint64_t last = starts.back();
    const std::string cut = Path("cut.pcapng");
    // A block's length is known from its 8th byte on; a section header's
    // from its 12th, with the byte order its magic gives.
    auto expectCut = [&](std::size_t nAt, std::size_t nPackets, uint64_t nBlock, uint64_t nBlockLength,
                         std::size_t nHeader = 8) {
        SCOPED_TRACE(nAt);
        ASSERT_TRUE(KestTest::WriteFile(cut, bytes.substr(0, nAt)));
        testing::internal::CaptureStderr();
        const CReadFile read = ReadCapture(cut);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(read.m_opened) << read.m_error;
        EXPECT_EQ(read.m_end, 0) << read.m_error;
        EXPECT_EQ(read.m_packets.size(), nPackets);
        const std::string note =
            nAt - nBlock >= nHeader ? cut + ": cut at byte " + std::to_string(nAt) + " inside a block of " +
                                    std::to_string(nBlockLength) + " bytes; read to the last whole block"
                              : cut + ": cut at byte " + std::to_string(nAt) +
                                    " inside a block's header; read to the last whole block";
        EXPECT_EQ(read.m_cutNote, note);
        EXPECT_EQ(err, std::string(program_invocation_short_name) + ": " + note + "\n");
    };
    for (std::size_t at = last + 1; at < bytes.size(); ++at)
    {
        expectCut(at, 4, last, bytes.size() - last);
    }
    // Inside the headers (from the 4 bytes that tell a pcapng file).
    uint32_t shbLength;
    std::memcpy(&shbLength, bytes.data() + 4, 4);
    for (std::size_t at = 4; at < firstPacket; ++at)
    {
        if (at == shbLength)
        {
            continue;  // the section header whole, the interface not begun
        }
        const bool bShb = at < shbLength;
        expectCut(at, 0, bShb ? 0 : shbLength, bShb ? shbLength : firstPacket - shbLength, bShb ? 12 : 8);
    }
    // At a block's end it is whole.
    ASSERT_TRUE(KestTest::WriteFile(cut, bytes.substr(0, last)));
    const CReadFile read = ReadCapture(cut);
    EXPECT_EQ(read.m_packets.size(), 4u);
    EXPECT_EQ(read.m_cutNote, "");
}
