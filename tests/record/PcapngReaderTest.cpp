// The tools' pcapng block reader on files made byte by byte: what other
// writers put in pcapng (either byte order, other units, offsets, several
// sections, simple and obsolete packet blocks, blocks it does not know) is
// read right, and every kind of damage ends the file with the byte it is
// at, never a read past the block. The replay's schedule over a pcapng file
// keeps the nanoseconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "PcapReplay.h"
#include "PcapngReader.h"
#include "RecordFiles.h"
#include "TestSupport.h"

using namespace Kest_Tools;
using namespace KestRecordTest;

namespace
{

typedef std::vector<uint8_t> CBytes;

// pcapng blocks in either byte order.
class CBlocks
{
public:
    // Little-endian is the default, so blocks built without an argument have their low byte first.
    explicit CBlocks(bool bBigEndian = false) : m_big(bBigEndian) {}

    // The shift picks which byte goes out first: 0x0102 becomes 01 02 when m_big is set and 02 01
    // when it is not. The result does not depend on the host's own byte order.
    void U16(CBytes& refTo, uint16_t nValue) const
    {
        for (int i = 0; i < 2; ++i)
            refTo.push_back(static_cast<uint8_t>(nValue >> (m_big ? 8 * (1 - i) : 8 * i)));
    }
    void U32(CBytes& refTo, uint32_t nValue) const
    {
        for (int i = 0; i < 4; ++i)
            refTo.push_back(static_cast<uint8_t>(nValue >> (m_big ? 8 * (3 - i) : 8 * i)));
    }
    // The halves swap along with the bytes inside them, so the eight bytes are one whole number in
    // the section's order. Packet timestamps are not laid out this way; see Enhanced.
    void U64(CBytes& refTo, uint64_t nValue) const
    {
        if (m_big)
        {
            U32(refTo, static_cast<uint32_t>(nValue >> 32));
            U32(refTo, static_cast<uint32_t>(nValue));
        }
        else
        {
            U32(refTo, static_cast<uint32_t>(nValue));
            U32(refTo, static_cast<uint32_t>(nValue >> 32));
        }
    }
    // The length field holds the value's own size, without the zeros that follow it: "old" is
    // written with length 3 and one zero after it. Padding is measured on the whole of refTo, so
    // refTo has to start at a multiple of 4 for the option itself to be aligned.
    void Option(CBytes& refTo, uint16_t nCode, const CBytes& refValue) const
    {
        U16(refTo, nCode);
        U16(refTo, static_cast<uint16_t>(refValue.size()));
        refTo.insert(refTo.end(), refValue.begin(), refValue.end());
        while (refTo.size() % 4 != 0)
            refTo.push_back(0);
    }
    // A whole block: type, length, body (padded), length.
    CBytes Block(uint32_t nType, CBytes body) const
    {
        while (body.size() % 4 != 0)
            body.push_back(0);
        CBytes block;
        U32(block, nType);
        U32(block, static_cast<uint32_t>(body.size() + 12));
        block.insert(block.end(), body.begin(), body.end());
        U32(block, static_cast<uint32_t>(body.size() + 12));
        return block;
    }
    // A section block is 28 bytes long, which the expected damage offsets below count on.
    CBytes Section(uint16_t nMajor = 1) const
    {
        CBytes body;
        // Written in the section's own order, this number is how a reader learns which order the
        // rest of the section uses. The block type below reads the same from either end, so it can
        // be recognised before the order is known.
        U32(body, 0x1A2B3C4D);
        U16(body, nMajor);
        U16(body, 0);
        // All bits set means that the section's length is not given, so a reader has to find its
        // end by walking the blocks.
        U64(body, UINT64_MAX);
        return Block(0x0A0D0D0A, body);
    }
    // A negative nTsresol leaves the time unit option out, and the format's default of
    // microseconds then applies. bOffset is separate from nOffset so that an offset of 0 could be
    // written too. Without options the block is 20 bytes, with a time unit alone 32.
    CBytes Interface(uint16_t nLinkType, uint32_t nSnap, int nTsresol = -1, bool bOffset = false,
                     int64_t nOffset = 0) const
    {
        CBytes body;
        U16(body, nLinkType);
        U16(body, 0);
        U32(body, nSnap);
        if (nTsresol >= 0)
            Option(body, 9, CBytes{static_cast<uint8_t>(nTsresol)});
        if (bOffset)
        {
            CBytes value;
            // The offset is a signed number of whole seconds; the cast keeps its bits, so a
            // negative one would be written in two's complement.
            U64(value, static_cast<uint64_t>(nOffset));
            Option(body, 14, value);
        }
        if (nTsresol >= 0 || bOffset)
            Option(body, 0, {});
        return Block(1, body);
    }
    // nOriginal 0 stands for a frame captured whole, so both lengths are then the frame's size.
    // Counted from the block's start, the interface is at byte 8, the captured length at 20 and
    // the frame at 28.
    CBytes Enhanced(uint32_t nInterface, uint64_t nStamp, const CBytes& refFrame,
                    const std::vector<std::string>& refComments = {}, uint32_t nOriginal = 0) const
    {
        CBytes body;
        U32(body, nInterface);
        // The format stores a packet's time as two separate words, high word first in either byte
        // order, which is why U64 cannot be used here.
        U32(body, static_cast<uint32_t>(nStamp >> 32));
        U32(body, static_cast<uint32_t>(nStamp));
        U32(body, static_cast<uint32_t>(refFrame.size()));
        U32(body, nOriginal ? nOriginal : static_cast<uint32_t>(refFrame.size()));
        body.insert(body.end(), refFrame.begin(), refFrame.end());
        // Options start at a multiple of 4, so the frame is padded first; the captured length
        // above still gives its real size.
        while (body.size() % 4 != 0)
            body.push_back(0);
        // Each comment becomes an option of its own with the same code, which lets one packet
        // carry several.
        for (const std::string& comment : refComments)
            Option(body, 1, CBytes(comment.begin(), comment.end()));
        if (!refComments.empty())
            Option(body, 0, {});
        return Block(6, body);
    }

private:
    bool m_big;
};

// The left side is a copy that is extended and returned, so a chain of + builds a file from blocks
// and leaves named operands such as head unchanged.
CBytes operator+(CBytes lhs, const CBytes& refRhs)
{
    lhs.insert(lhs.end(), refRhs.begin(), refRhs.end());
    return lhs;
}

// A raw IPv4/UDP packet (no link header) to the test's group, checksums 0.
CBytes RawUdp(const CBytes& refPayload)
{
    // 20 bytes of IPv4 header and 8 of UDP header; the fields not set below stay 0.
    CBytes ip(28, 0);
    // Version 4 with a header of five 32-bit words, so the UDP header starts at byte 20.
    ip[0] = 0x45;
    // The IP length counts both headers and the UDP length further down only its own 8 bytes: a
    // payload of 3 gives 31 and 11, high byte first.
    ip[2] = static_cast<uint8_t>((28 + refPayload.size()) >> 8);
    ip[3] = static_cast<uint8_t>(28 + refPayload.size());
    ip[8] = 1;
    ip[9] = 17;
    // inet_addr returns addresses already in network order, so their bytes are copied as they lie.
    const in_addr_t src = inet_addr(kInterface), dst = inet_addr(kGroup);
    std::memcpy(&ip[12], &src, 4);
    std::memcpy(&ip[16], &dst, 4);
    ip[20] = static_cast<uint8_t>(kPort >> 8);
    ip[21] = static_cast<uint8_t>(kPort);
    ip[22] = static_cast<uint8_t>(kPort >> 8);
    ip[23] = static_cast<uint8_t>(kPort);
    ip[24] = static_cast<uint8_t>((8 + refPayload.size()) >> 8);
    ip[25] = static_cast<uint8_t>(8 + refPayload.size());
    return ip + refPayload;
}

struct CMemoryRead
{
    std::vector<CPcapngPacket> m_packets;
    // One list for each entry of m_packets, at the same index. The texts are strings of their own,
    // so they do not depend on the packet object that is filled again by the next read.
    std::vector<std::vector<std::string>> m_comments;
    // What the last call of Next returned: 0 at a proper end of the file, -1 on damage.
    int32_t m_end;
    std::string m_error;
    bool m_cut;
};

CMemoryRead ReadMemory(const CBytes& refBytes)
{
    CMemoryRead read;
    CPcapngReader reader;
    reader.OpenMemory(refBytes.data(), refBytes.size());
    CPcapngPacket packet;
    // The result is stored before it is compared, so the value that stops the loop is kept as
    // well. Packets read before any damage stay in the list.
    while ((read.m_end = reader.Next(packet)) == 1)
    {
        read.m_packets.push_back(packet);
        read.m_comments.emplace_back(packet.m_comments, packet.m_comments + packet.m_commentCount);
    }
    read.m_error = reader.Error();
    read.m_cut = reader.Cut();
    return read;
}

int64_t Nanos(const struct timespec& refTime)
{
    // The seconds are widened before the multiplication, so the product is formed in 64 bits.
    return static_cast<int64_t>(refTime.tv_sec) * kSecond + refTime.tv_nsec;
}

} // namespace

// Other writers' pcapng: a big-endian section in microseconds with an
// offset, then a little-endian one whose interfaces start afresh (2^-10 s
// and milliseconds), blocks it skips, a simple packet block cut to its
// interface's snapshot, an obsolete packet block with a comment.
TEST(PcapngReader, ReadsWhatOtherWritersWrite)
{
    const CBlocks big(true);
    const CBlocks little;
    CBytes nameBody;
    little.U16(nameBody, 0);  // an empty name record list
    little.U16(nameBody, 0);
    CBytes pb;
    little.U16(pb, 1);   // interface
    little.U16(pb, 0);   // drops
    little.U32(pb, 0);
    little.U32(pb, 7000);
    little.U32(pb, 3);
    little.U32(pb, 3);
    // The fourth byte is padding added by hand, so that the option after it starts at byte 24 of
    // the body; the captured length stays 3.
    pb.insert(pb.end(), {0xAA, 0xBB, 0xCC, 0});
    little.Option(pb, 1, CBytes{'o', 'l', 'd'});
    CBytes spb;
    // A simple packet block has no captured length, time or interface number. The reader has to
    // work out the captured length from this 10 and the snapshot length 6 of the section's first
    // interface.
    little.U32(spb, 10);  // original length
    spb.insert(spb.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0});

    // Interface 0 means a different interface in each section: link type 1 in the first, 101 in
    // the second. The two time units of the second section show that each packet is converted by
    // its own interface. The last block holds no packet, so the reader must also pass it before
    // reporting the end.
    const CBytes file = big.Section() + big.Interface(1, 65535, -1, true, 100) +
                        big.Enhanced(0, 1500000, CBytes{1, 2, 3}, {"first", "second"}) +
                        little.Section() + little.Block(4, nameBody) + little.Interface(101, 6, 0x8A) +
                        little.Interface(1, 0, 3) + little.Block(0x40000BAD, CBytes(8, 0x5A)) +
                        little.Enhanced(0, 5 * 1024 + 512, CBytes{9}) + little.Enhanced(1, 2500, CBytes{8, 7}, {}, 60) +
                        little.Block(3, spb) + little.Block(2, pb) + little.Block(5, CBytes(16, 0));
    const CMemoryRead read = ReadMemory(file);
    EXPECT_EQ(read.m_end, 0) << read.m_error;
    EXPECT_FALSE(read.m_cut);
    // Stops the test on a wrong count, since the loop below uses each packet's index on the five
    // expected entries.
    ASSERT_EQ(read.m_packets.size(), 5u);
    struct CExpected
    {
        int64_t m_ns;
        uint16_t m_link;
        uint32_t m_captured;
        uint32_t m_original;
        uint8_t m_first;
        std::vector<std::string> m_comments;
    };
    const CExpected expected[] = {
        {101500000000LL, 1, 3, 3, 1, {"first", "second"}},  // 1.5 s in microseconds, +100 s
        {5500000000LL, 101, 1, 1, 9, {}},                    // 5.5 s in 2^-10 s
        {2500000000LL, 1, 2, 60, 8, {}},                     // 2.5 s in milliseconds
        {0, 101, 6, 10, 1, {}},                              // simple: no time, cut to the snapshot of 6
        {7000000000LL, 1, 3, 3, 0xAA, {"old"}},              // obsolete packet block, interface 1, ms
    };
    for (std::size_t i = 0; i < read.m_packets.size(); ++i)
    {
        SCOPED_TRACE(i);
        const CPcapngPacket& p = read.m_packets[i];
        EXPECT_EQ(Nanos(p.m_time), expected[i].m_ns);
        EXPECT_EQ(p.m_linkType, expected[i].m_link);
        EXPECT_EQ(p.m_capturedLength, expected[i].m_captured);
        EXPECT_EQ(p.m_originalLength, expected[i].m_original);
        EXPECT_EQ(p.m_data[0], expected[i].m_first);
        std::vector<std::string> comments(read.m_comments[i].begin(), read.m_comments[i].end());
        EXPECT_EQ(comments, expected[i].m_comments);
    }
}

// Every kind of damage: the reader stops with "damaged at byte N: ..." at
// the byte that is wrong, after the packets before it.
TEST(PcapngReader, DamageNamesTheByteItIsAt)
{
    const CBlocks b;
    const CBytes head = b.Section() + b.Interface(1, 0, 9);
    // 60 here: 28 bytes of section and 32 of interface with its time unit option.
    const std::size_t at = head.size();  // where the damaged block starts
    const CBytes good = b.Enhanced(0, 1, CBytes(20, 1));
    // Overwrites one 32-bit word in the second of two good packet blocks, counted from that
    // block's start. The first stays whole, so these cases also show that one packet is delivered
    // before the damage. A good block is 52 bytes, so with(4, 45) changes the length field at byte
    // 60 + 52 + 4 = 116.
    auto with = [&](std::size_t nOffset, uint32_t nValue) {
        CBytes bytes = head + good + good;
        std::memcpy(&bytes[at + good.size() + nOffset], &nValue, 4);
        return bytes;
    };
    // Put together by hand because Option writes a length that matches its value. The fixed fields
    // and the frame take 24 bytes after the 8 of type and length, so the bad option starts at byte
    // 32 of the block.
    CBytes longOption;
    b.U32(longOption, 0);
    b.U32(longOption, 0);
    b.U32(longOption, 1);
    b.U32(longOption, 4);
    b.U32(longOption, 4);
    b.U32(longOption, 0x01020304);
    b.U16(longOption, 1);
    b.U16(longOption, 9);  // 9 bytes of comment in a block with 4 left
    b.U32(longOption, 0);
    CBytes shortIdb;
    b.U32(shortIdb, 0);
    struct CCase
    {
        const char* m_name;
        CBytes m_bytes;
        std::size_t m_packets;
        // Counted from the start of the file, and pointing at the faulty field where there is one:
        // 48 bytes into the block for the trailer, 8 for the interface number, but the block's
        // first byte for a bad leading length.
        std::size_t m_at;
        std::string m_what;
    };
    const std::size_t second = at + good.size();
    const CCase cases[] = {
        {"length not a multiple of 4", with(4, 45), 1, second,
         "a block length of 45 (type 0x00000006) is not a multiple of 4"},
        {"length under 12", with(4, 8), 1, second, "a block length of 8 (type 0x00000006) is shorter than 12 bytes"},
        {"block too large", with(4, 0x7ffffff0), 1, second,
         "a block of 2147483632 bytes (type 0x00000006) is larger than the 16777216 bytes a block may have"},
        {"trailer differs", with(static_cast<std::size_t>(good.size() - 4), 60), 1, second + good.size() - 4,
         "the trailing length 60 of a block differs from its leading length " + std::to_string(good.size())},
        {"unknown interface", with(8, 1), 1, second + 8, "an enhanced packet block names interface 1 of the 1 the section has"},
        {"captured longer than the block", with(20, 21), 1, second + 20,
         "an enhanced packet block's captured length 21 is longer than the 20 bytes its block holds"},
        {"option past the block", head + good + b.Block(6, longOption), 1, second + 32,
         "option 1 of 9 bytes runs past the end of its block (type 0x00000006)"},
        {"byte-order magic", [&] {
             CBytes bytes = head;
             // Byte 8 is the lowest byte of the little-endian magic, so 0x1a2b3c4d turns into
             // 0x1a2b3c99.
             bytes[8] = 0x99;
             return bytes;
         }(), 0, 8, "a section header's byte-order magic 0x1a2b3c99 is not 0x1a2b3c4d"},
        {"version 2", b.Section(2) + b.Interface(1, 0), 0, 12, "section version 2.0 is not 1.x"},
        {"no section first", b.Interface(1, 0) + good, 0, 0, "a block of type 0x00000001 before any section header"},
        {"no interface", b.Section() + good, 0, 28 + 8, "an enhanced packet block names interface 0 of the 0 the section has"},
        {"if_tsresol 20", b.Section() + b.Interface(1, 0, 20), 0, 28 + 16, "if_tsresol 20: a unit of 10^-20 s is not taken"},
        {"interface too short", b.Section() + b.Block(1, shortIdb), 0, 28,
         "an interface description of 16 bytes is shorter than 20"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const CMemoryRead read = ReadMemory(c.m_bytes);
        EXPECT_EQ(read.m_end, -1);
        EXPECT_EQ(read.m_packets.size(), c.m_packets);
        // The whole text is compared, so changing a message in the reader means changing it here
        // too.
        EXPECT_EQ(read.m_error, "damaged at byte " + std::to_string(c.m_at) + ": " + c.m_what);
        EXPECT_FALSE(read.m_cut);
    }

    // Through the tools' reader: the program's name, the file, what and where.
    char folder[] = "/tmp/kest-pcapng.XXXXXX";
    // mkdtemp writes the name it made over the X's, so folder has to be a writable array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/damaged.pcapng";
    const CBytes bytes = with(4, 45);
    ASSERT_TRUE(KestTest::WriteFile(path, std::string(bytes.begin(), bytes.end())));
    // ReadCapture reports damage on stderr itself, so the capture must begin before the call and
    // be collected after it.
    testing::internal::CaptureStderr();
    const CReadFile read = ReadCapture(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.m_end, -1);
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": " + path + " is damaged at byte " +
                       std::to_string(second) + ": a block length of 45 (type 0x00000006) is not a multiple of 4" +
                       " (after 1 frames)\n");
    // The file goes first, because rmdir removes only an empty folder.
    unlink(path.c_str());
    rmdir(folder);
}

// The capture reader takes a pcapng file's link types as libpcap's API
// numbers them (LINKTYPE_RAW is DLT_RAW), and refuses a first interface
// that carries no IP, as for pcap.
TEST(PcapngReader, CaptureReaderTakesLinkTypesAndRefusesOthers)
{
    char folder[] = "/tmp/kest-pcapng.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const CBlocks b;
    const std::string raw = std::string(folder) + "/raw.pcapng";
    // The time ends in 123 ns, which would be lost if any step went through microseconds. The
    // snapshot length 0 sets no limit, so all 31 bytes of the packet count as captured.
    const CBytes rawBytes = b.Section() + b.Interface(101, 0, 9) + b.Enhanced(0, 1700000000000000123ULL, RawUdp({5, 6, 7}));
    ASSERT_TRUE(KestTest::WriteFile(raw, std::string(rawBytes.begin(), rawBytes.end())));
    const CReadFile read = ReadCapture(raw);
    // Ends the test here if the file was refused, with the reader's reason in the output.
    ASSERT_TRUE(read.m_opened) << read.m_error;
    ASSERT_EQ(read.m_packets.size(), 1u);
    EXPECT_EQ(read.m_packets[0].m_payload, (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_EQ(read.m_packets[0].m_timeNs, 1700000000000000123LL);
    EXPECT_EQ(read.m_packets[0].m_dstPort, kPort);

    const std::string wifi = std::string(folder) + "/wifi.pcapng";
    // The blocks themselves are well formed; 105 is the link type of 802.11 frames, so the refusal
    // comes from the link type and not from damage.
    const CBytes wifiBytes = b.Section() + b.Interface(105, 0) + b.Enhanced(0, 1, CBytes(30, 0));
    ASSERT_TRUE(KestTest::WriteFile(wifi, std::string(wifiBytes.begin(), wifiBytes.end())));
    testing::internal::CaptureStderr();
    const CReadFile refused = ReadCapture(wifi);
    // The text is dropped: this call ends the capture, and the reason is checked through m_error
    // instead.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refused.m_opened);
    EXPECT_NE(refused.m_error.find("is not supported"), std::string::npos) << refused.m_error;
    unlink(raw.c_str());
    unlink(wifi.c_str());
    rmdir(folder);
}

// The replay hands its pacer each datagram's recorded offset to the
// nanosecond at speed 1 (microseconds would merge the first three), scaled
// at other speeds, and never an earlier moment than the one before.
TEST(PcapngReplay, ScheduleKeepsTheRecordedNanoseconds)
{
    char folder[] = "/tmp/kest-pcapng.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/paced.pcapng";
    const int64_t start = 1700000000000000000LL;
    // The first three fall within one microsecond, the fourth and fifth are equal, and 500 lies
    // before its predecessor, so the list covers close, repeated and backward times.
    const int64_t offsets[] = {0, 1, 999, 1000001001, 1000001001, 500, 3000000000LL};
    {
        // The writer lives in this inner scope and is closed at its end, so the recording is
        // complete before any replay opens it.
        CTestClock clock;
        CRecordFile file(&clock);
        CRecordFileOptions options;
        options.m_path = path;
        ASSERT_EQ(file.Open(options, TestStream()), 0);
        for (int64_t offset : offsets)
        {
            const uint8_t payload[] = {1, 2, 3};
            CRecordPacket packet;
            packet.m_data = payload;
            packet.m_length = sizeof(payload);
            packet.m_timeNs = start + offset;
            ASSERT_EQ(file.Write(packet), 0);
        }
        ASSERT_EQ(file.Close(), 0);
    }
    struct CCase
    {
        double m_speed;
        std::vector<int64_t> m_schedule;
    };
    // At speed 4 the offsets are divided and cut to whole nanoseconds: 999 becomes 249 and
    // 1000001001 becomes 250000250. The backward 500 would give 125, but is held at the 250000250
    // before it.
    const CCase cases[] = {
        {1.0, {0, 1, 999, 1000001001, 1000001001, 1000001001, 3000000000LL}},
        {4.0, {0, 0, 249, 250000250, 250000250, 250000250, 750000000}},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_speed);
        CReplayOptions options;
        options.m_speed = c.m_speed;
        std::vector<int64_t> schedule;
        // Stands in for the pacer: it notes the moment asked for and returns true at once, so
        // three recorded seconds replay without any waiting.
        options.m_waitUntil = [&schedule](int64_t nOffset) {
            schedule.push_back(nOffset);
            return true;
        };
        std::size_t sent = 0;
        CReplaySummary summary;
        // The sender counts the datagram and then returns 0 through the comma operator.
        ASSERT_EQ(ReplayCapture(path.c_str(), options, [&sent](const uint8_t*, std::size_t) { return ++sent, 0; },
                                nullptr, summary),
                  0);
        // All seven are sent: a repeated or backward time shifts a datagram's moment but does not
        // drop it.
        EXPECT_EQ(sent, sizeof(offsets) / sizeof(offsets[0]));
        EXPECT_EQ(schedule, c.m_schedule);
    }
    unlink(path.c_str());
    rmdir(folder);
}
