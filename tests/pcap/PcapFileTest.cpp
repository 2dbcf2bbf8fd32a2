// Capture writing, reading and replay against real files. Frames are checked
// through libpcap's own reader and an independent checksum, so a fault in
// the writer cannot hide behind the same fault in our reader.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "PcapReplay.h"
#include "TestSupport.h"

using namespace Kest_Tools;

namespace
{

typedef std::vector<uint8_t> Bytes;

// The process id keeps test processes that run at the same time off each other's files. Within one
// process the same name gives the same path, so names must differ between files that exist
// together.
std::string TempPath(const char* lpName)
{
    return std::string(::testing::TempDir()) + "kest_pcap_" + std::to_string(getpid()) + "_" + lpName;
}

// The address stays in network byte order, as inet_addr returns it, while the port is a plain
// host-order number. The comparisons below rely on this split.
CUdpAddress Addr(const char* lpAddr, uint16_t nPort)
{
    return CUdpAddress{inet_addr(lpAddr), nPort};
}

// Byte i is nSeed + 7 * i modulo 256. As 7 is odd, 256 neighbouring bytes all differ, so a shifted
// or misplaced payload shows. Pattern(20, 9) starts 9, 16, 23.
Bytes Pattern(std::size_t nLength, uint8_t nSeed)
{
    Bytes bytes(nLength);
    for (std::size_t i = 0; i < nLength; ++i)
        bytes[i] = static_cast<uint8_t>(nSeed + i * 7);
    return bytes;
}

// Plain one's-complement sum, written apart from the module's.
uint32_t OnesSum(const uint8_t* lpData, std::size_t nLength)
{
    // 32 bits hold the sum of 65536 full 16-bit words without overflow, so the carries can wait
    // until the loop is over.
    uint32_t sum = 0;
    // Even offsets are high bytes and odd ones low bytes. A last byte without a partner thus
    // counts as if a zero followed: 12 34 56 gives 0x1234 + 0x5600 = 0x6834.
    for (std::size_t i = 0; i < nLength; ++i)
        sum += (i % 2 == 0) ? static_cast<uint32_t>(lpData[i]) << 8 : lpData[i];
    // Adds the carries back in until 16 bits remain, e.g. 0x1fffe becomes 0xffff. The result is
    // not complemented, so data that includes its own correct checksum sums to 0xffff, which is
    // what the callers test.
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// A frame as captured: m_bytes holds the captured bytes and m_len the length on the wire, which is
// larger when the capture was cut short. For WriteRaw an m_len of 0 stands for the captured
// length.
struct RawFrame
{
    struct timeval m_ts;
    uint32_t m_len;
    Bytes m_bytes;
};

// Frames as libpcap itself reads them.
std::vector<RawFrame> ReadRaw(const std::string& refPath, int* lpLinkType = nullptr)
{
    std::vector<RawFrame> frames;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(refPath.c_str(), errbuf);
    if (p == nullptr)
    {
        // The ASSERT macros need a void function, so the failure is recorded here and an empty
        // list returned.
        ADD_FAILURE() << errbuf;
        return frames;
    }
    if (lpLinkType)
        *lpLinkType = pcap_datalink(p);
    struct pcap_pkthdr* h;
    const u_char* data;
    // Both the end of the file and a read error end this loop, so callers must check the number of
    // frames. The bytes are copied because libpcap may reuse its buffer at the next call.
    while (pcap_next_ex(p, &h, &data) == 1)
        frames.push_back(RawFrame{h->ts, h->len, Bytes(data, data + h->caplen)});
    pcap_close(p);
    return frames;
}

// Writes frames of any link type, for captures our writer never makes.
void WriteRaw(const std::string& refPath, int nLinkType, const std::vector<RawFrame>& refFrames)
{
    // A handle without a device or file behind it. It only supplies the link type and snapshot
    // length for the file header.
    pcap_t* p = pcap_open_dead(nLinkType, 262144);
    pcap_dumper_t* d = pcap_dump_open(p, refPath.c_str());
    // A failed ASSERT leaves only this function. The calling test goes on and fails later, when it
    // opens the file.
    ASSERT_NE(d, nullptr) << pcap_geterr(p);
    for (const RawFrame& frame : refFrames)
    {
        struct pcap_pkthdr h;
        h.ts = frame.m_ts;
        h.caplen = static_cast<bpf_u_int32>(frame.m_bytes.size());
        h.len = frame.m_len ? frame.m_len : h.caplen;
        pcap_dump(reinterpret_cast<u_char*>(d), &h, frame.m_bytes.data());
    }
    pcap_dump_close(d);
    pcap_close(p);
}

// Stores in network byte order, high byte first. There is no bounds check: nAt + 1 must lie inside
// refBytes.
void Put16(Bytes& refBytes, std::size_t nAt, uint16_t nValue)
{
    refBytes[nAt] = static_cast<uint8_t>(nValue >> 8);
    refBytes[nAt + 1] = static_cast<uint8_t>(nValue);
}

// An IPv4/UDP packet without link header; checksums zero (readers must not
// care) and fields adjustable by the cases below.
Bytes Ipv4Udp(const Bytes& refPayload, uint16_t nDstPort = 1234, uint8_t nProto = 17)
{
    // 28 is 20 bytes of IPv4 header plus 8 of UDP header. The zero fill also leaves the fragment
    // field clear and both checksums zero.
    Bytes ip(28 + refPayload.size(), 0);
    // Version 4 and a header length of five 32-bit words, so UDP starts at offset 20.
    ip[0] = 0x45;
    Put16(ip, 2, static_cast<uint16_t>(ip.size()));
    ip[8] = 1;
    ip[9] = nProto;
    in_addr_t src = inet_addr("10.9.0.1"), dst = inet_addr("239.1.2.3");
    // The addresses are already in network byte order, so they are copied as they are and not
    // passed through a swap.
    memcpy(&ip[12], &src, 4);
    memcpy(&ip[16], &dst, 4);
    Put16(ip, 20, 40000);
    Put16(ip, 22, nDstPort);
    // The UDP length counts its own 8-byte header. For a payload of 107 it is 115, and the IPv4
    // total length above is 135.
    Put16(ip, 24, static_cast<uint16_t>(8 + refPayload.size()));
    std::copy(refPayload.begin(), refPayload.end(), ip.begin() + 28);
    return ip;
}

// The left side is taken by value, so the caller's bytes stay unchanged and one packet can be put
// behind several headers.
Bytes Concat(Bytes lhs, const Bytes& refRhs)
{
    lhs.insert(lhs.end(), refRhs.begin(), refRhs.end());
    return lhs;
}

Bytes EthHeader(uint16_t nType)
{
    Bytes eth = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03, 0x02, 0, 0, 0, 0, 0x09, 0, 0};
    Put16(eth, 12, nType);
    return eth;
}

// Removes the files a test asked paths for. Files made under names that did not come from Path()
// stay behind.
class PcapFileTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The result of unlink is ignored, because some paths are never created or are renamed
        // away. For a symbolic link it removes the link and not its target.
        for (const std::string& path : m_paths)
            unlink(path.c_str());
    }
    // Registers the path before any file exists, so cleanup also works when a test stops at a
    // failed ASSERT. It returns a copy, since a later push_back may move the stored strings.
    std::string Path(const char* lpName)
    {
        m_paths.push_back(TempPath(lpName));
        return m_paths.back();
    }
    std::vector<std::string> m_paths;
};

} // namespace

TEST(PcapChecksum, MatchesKnownIpv4Header)
{
    // A textbook header whose checksum is b861.
    const uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The checksum field, bytes 10 and 11, is zero here, so the result is the value that would be
    // stored in it.
    EXPECT_EQ(InternetChecksum(header, sizeof(header)), 0xb861);
    // Odd length pads with a zero byte.
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    // The sum is 0x6834 and its complement 0x97cb. The cast drops the upper bits that ~ sets in
    // the promoted int.
    EXPECT_EQ(InternetChecksum(odd, sizeof(odd)), static_cast<uint16_t>(~(0x1234 + 0x5600)));
}

TEST(PcapChecksum, MulticastMacKeepsLow23Bits)
{
    uint8_t mac[6];
    // The second octet 129 is 0x81. Its top bit does not fit in the 23 bits and falls away,
    // leaving 0x01, so this group shares its MAC with 239.1.2.3.
    MulticastMac(inet_addr("239.129.2.3"), mac);
    const uint8_t expected[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    EXPECT_EQ(0, memcmp(mac, expected, 6));
}

// Every payload size that matters round-trips, and each frame is well formed
// as libpcap reads it: lengths, multicast MAC, valid IPv4 and UDP checksums.
TEST_F(PcapFileTest, WrittenFramesAreValidAndReadBack)
{
    struct CCase
    {
        std::size_t m_length;
        const char* m_dst;
        uint16_t m_port;
    };
    const CCase cases[] = {
        {0, "239.1.2.3", 1234}, {1, "239.1.2.3", 1234},     {6, "224.0.0.1", 1},
        {107, "239.255.255.255", 65535}, {234, "10.9.1.1", 31001}, {1025, "239.1.2.3", 1234},
        {kMaxUdpPayload, "239.1.2.3", 1234},
    };
    const std::string path = Path("valid.pcap");
    CPcapWriter writer;
    ASSERT_EQ(writer.Open(path.c_str()), 0);
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        payloads.push_back(Pattern(cases[i].m_length, static_cast<uint8_t>(i)));
        // The nanoseconds do not end on a whole microsecond, which shows the loss in the file:
        // 123456789 is read back as 123456 microseconds. The step of 1000 moves each frame on by
        // one microsecond.
        struct timespec ts = {static_cast<time_t>(1700000000 + i), static_cast<long>(123456789 + i * 1000)};
        ASSERT_EQ(writer.Write(ts, Addr("10.9.0.1", 40000), Addr(cases[i].m_dst, cases[i].m_port),
                               payloads[i].data(), payloads[i].size()),
                  0);
    }
    // One byte too many must be refused. payloads[0] is empty, so the length has to be rejected
    // before the data is read. The frame count below also shows that the refused call adds nothing
    // and the writer can still be closed.
    EXPECT_EQ(writer.Write(timespec{}, Addr("10.9.0.1", 1), Addr("239.1.2.3", 1), payloads[0].data(),
                           kMaxUdpPayload + 1),
              -1);
    // Closing must come before reading, as the target gets its new content only then.
    ASSERT_EQ(writer.Close(), 0);

    int linkType = -1;
    std::vector<RawFrame> frames = ReadRaw(path, &linkType);
    EXPECT_EQ(linkType, DLT_EN10MB);
    ASSERT_EQ(frames.size(), payloads.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE(i);
        const Bytes& f = frames[i].m_bytes;
        // Asserted, not merely expected, because the checks below index into the frame and would
        // run past a short one.
        ASSERT_EQ(f.size(), 14 + 20 + 8 + cases[i].m_length);
        EXPECT_EQ(frames[i].m_len, f.size());
        EXPECT_EQ(frames[i].m_ts.tv_sec, static_cast<time_t>(1700000000 + i));
        EXPECT_EQ(frames[i].m_ts.tv_usec, static_cast<suseconds_t>(123456 + i));
        const in_addr_t dst = inet_addr(cases[i].m_dst);
        if ((ntohl(dst) >> 28) == 0xe)
        {
            EXPECT_EQ(f[0], 0x01);
            EXPECT_EQ(f[2], 0x5e);
            EXPECT_EQ(f[5], reinterpret_cast<const uint8_t*>(&dst)[3]);
        }
        EXPECT_EQ((f[12] << 8) | f[13], 0x0800);
        const uint8_t* ip = &f[14];
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(static_cast<std::size_t>((ip[2] << 8) | ip[3]), f.size() - 14);
        // The mask 0x3f keeps the more-fragments bit and the high offset bits but ignores the
        // don't-fragment bit, which the writer is free to set.
        EXPECT_EQ((ip[6] & 0x3f) | ip[7], 0) << "no fragment bits";
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(OnesSum(ip, 20), 0xffffu) << "IPv4 header checksum";
        EXPECT_EQ(0, memcmp(ip + 16, &dst, 4));
        const uint8_t* udp = ip + 20;
        const std::size_t udpLength = (udp[4] << 8) | udp[5];
        EXPECT_EQ(udpLength, 8 + cases[i].m_length);
        EXPECT_EQ((udp[2] << 8) | udp[3], cases[i].m_port);
        // In UDP over IPv4 a zero field means that no checksum was computed, so presence is
        // checked apart from correctness.
        EXPECT_NE((udp[6] << 8) | udp[7], 0) << "UDP checksum present";
        // The UDP checksum also covers a 12-byte pseudo header: both addresses, a zero byte, the
        // protocol and the UDP length. Bytes 12 to 19 of the IPv4 header already hold the two
        // addresses in the right order.
        Bytes pseudo(ip + 12, ip + 20);
        pseudo.push_back(0);
        pseudo.push_back(17);
        pseudo.push_back(static_cast<uint8_t>(udpLength >> 8));
        pseudo.push_back(static_cast<uint8_t>(udpLength));
        pseudo.insert(pseudo.end(), udp, udp + udpLength);
        EXPECT_EQ(OnesSum(pseudo.data(), pseudo.size()), 0xffffu) << "UDP checksum";
        EXPECT_EQ(Bytes(udp + 8, udp + udpLength), payloads[i]);
    }

    CPcapReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), 0);
    CPcapDatagram d;
    for (std::size_t i = 0; i < payloads.size(); ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(reader.Next(d), 1);
        EXPECT_EQ(d.m_time.tv_sec, static_cast<time_t>(1700000000 + i));
        // The reader reports nanoseconds, but the file kept microseconds, so the last three digits
        // are zero.
        EXPECT_EQ(d.m_time.tv_nsec, static_cast<long>(123456000 + i * 1000));
        EXPECT_EQ(d.m_src.m_addr, inet_addr("10.9.0.1"));
        EXPECT_EQ(d.m_src.m_port, 40000);
        EXPECT_EQ(d.m_dst.m_addr, inet_addr(cases[i].m_dst));
        EXPECT_EQ(d.m_dst.m_port, cases[i].m_port);
        EXPECT_EQ(Bytes(d.m_data, d.m_data + d.m_length), payloads[i]);
    }
    // 0 is the regular end of the file, as opposed to -1 for a damaged one.
    EXPECT_EQ(reader.Next(d), 0);
    EXPECT_EQ(reader.Frames(), payloads.size());
}

TEST_F(PcapFileTest, WriterReportsUnwritablePath)
{
    CPcapWriter writer;
    EXPECT_EQ(writer.Open("/nonexistent-dir/x.pcap"), -1);
    EXPECT_NE(writer.Error().find("/nonexistent-dir/x.pcap"), std::string::npos) << writer.Error();
    // A writer whose Open() failed must refuse frames with an error as well.
    EXPECT_EQ(writer.Write(timespec{}, Addr("10.9.0.1", 1), Addr("239.1.2.3", 1), "x", 1), -1);
}

// The target of a writer changes only at Close(): until then, and for good
// after Abandon() or the writer's end without Close(), it holds what it
// held, and no temporary file stays beside it. A link is replaced through.
TEST_F(PcapFileTest, WriterReplacesTheTargetOnlyAtClose)
{
    const std::string path = Path("target.pcap");
    const std::string link = Path("link.pcap");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const Bytes payload = Pattern(40, 9);
    const std::string old = "what was there before";
    // Ending 0 calls Abandon(), 1 lets the writer go out of scope without Close(), and 2 closes
    // it.
    for (int ending = 0; ending < 3; ++ending)
    {
        SCOPED_TRACE(ending);
        // The unnamed stream is destroyed at the end of this statement, so the old content is on
        // file before the writer opens the target.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << old;
        {
            // The inner block ends the writer's life before the checks. For ending 1 its
            // destructor is the very step under test.
            CPcapWriter writer;
            ASSERT_EQ(writer.Open(link.c_str()), 0);
            ASSERT_EQ(writer.Write(timespec{1, 0}, Addr("10.9.0.1", 1), Addr("239.1.2.3", 2), payload.data(),
                                   payload.size()),
                      0);
            EXPECT_EQ(KestTest::ReadFile(path), old);
            if (ending == 0)
            {
                writer.Abandon();
            }
            else if (ending == 2)
            {
                ASSERT_EQ(writer.Close(), 0);
            }
        }
        struct stat status;
        // lstat looks at the link itself. stat would follow it and report the target, so a link
        // replaced by a regular file would go unnoticed.
        ASSERT_EQ(lstat(link.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
        if (ending < 2)
        {
            EXPECT_EQ(KestTest::ReadFile(path), old);
        }
        else
        {
            std::vector<RawFrame> frames = ReadRaw(path, nullptr);
            EXPECT_EQ(frames.size(), 1u);
        }
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::string name = path.substr(path.rfind('/') + 1);
        DIR* lpDir = opendir(folder.c_str());
        ASSERT_NE(lpDir, nullptr);
        // rfind with position 0 tests for a prefix. It matches names such as ".target.pcap.x" for
        // a target "target.pcap", so this check depends on the writer naming its temporary files
        // that way, after the link's target.
        for (const struct dirent* lpEntry = readdir(lpDir); lpEntry != nullptr; lpEntry = readdir(lpDir))
            EXPECT_NE(std::string(lpEntry->d_name).rfind("." + name + ".", 0), 0u) << lpEntry->d_name << " left";
        closedir(lpDir);
    }
}

// What the reader takes from Ethernet frames and what it passes over.
TEST_F(PcapFileTest, ReaderSkipsFramesWithoutWholeUdpDatagram)
{
    const Bytes payload = Pattern(107, 3);
    const Bytes udp = Ipv4Udp(payload);
    Bytes fragment = udp;
    fragment[6] = 0x20; // more fragments
    Bytes laterFragment = udp;
    laterFragment[7] = 0x10; // offset 16*8
    Bytes badUdpLength = udp;
    // Claims 135 bytes of UDP where the IPv4 payload has only 115.
    Put16(badUdpLength, 24, static_cast<uint16_t>(udp.size())); // longer than the IP payload
    Bytes badTotal = udp;
    // Claims 145 bytes where the frame carries 135. The wire length equals the captured length, so
    // the header is wrong and the capture is not cut.
    Put16(badTotal, 2, static_cast<uint16_t>(udp.size() + 10));
    Bytes vlan = EthHeader(0x8100);
    // After type 0x8100 come the tag, here VLAN 5, and the real type 0x0800, so IPv4 starts at
    // offset 18 instead of 14.
    vlan.insert(vlan.end(), {0x00, 0x05, 0x08, 0x00});
    // A 1-byte datagram padded to Ethernet's minimum frame.
    Bytes padded = Concat(EthHeader(0x0800), Ipv4Udp(Bytes{0x5a}));
    // The real content ends after 14 + 29 = 43 bytes. The reader must take the payload length from
    // the headers, or the 0xee filler would count as data.
    padded.resize(60, 0xee);
    Bytes snapped = Concat(EthHeader(0x0800), udp);
    // Keeps 50 of the 107 payload bytes. The case below gives the full wire length of 149, which
    // marks the frame as cut by the capture.
    snapped.resize(14 + 28 + 50);

    struct CCase
    {
        const char* m_name;
        Bytes m_frame;
        uint32_t m_wireLength; // 0: as captured
        std::size_t m_payload; // taken payload length, or SIZE_MAX when skipped
    };
    // Zero cannot mean skipped, since an empty datagram is a valid result.
    const std::size_t skip = SIZE_MAX;
    const std::vector<CCase> cases = {
        {"udp", Concat(EthHeader(0x0800), udp), 0, payload.size()},
        {"vlan", Concat(vlan, udp), 0, payload.size()},
        {"padded", padded, 0, 1},
        {"arp", Concat(EthHeader(0x0806), Bytes(28, 0)), 0, skip},
        {"ipv6", Concat(EthHeader(0x86dd), Bytes(48, 0)), 0, skip},
        {"tcp", Concat(EthHeader(0x0800), Ipv4Udp(payload, 1234, 6)), 0, skip},
        {"fragment", Concat(EthHeader(0x0800), fragment), 0, skip},
        {"later fragment", Concat(EthHeader(0x0800), laterFragment), 0, skip},
        {"snapped", snapped, static_cast<uint32_t>(14 + udp.size()), skip},
        {"bad udp length", Concat(EthHeader(0x0800), badUdpLength), 0, skip},
        {"bad total length", Concat(EthHeader(0x0800), badTotal), 0, skip},
        {"runt", Bytes(10, 0), 0, skip},
    };
    std::vector<RawFrame> frames;
    // The case's index serves as its timestamp, so each datagram the reader returns can be traced
    // to the case it came from.
    for (std::size_t i = 0; i < cases.size(); ++i)
        frames.push_back(RawFrame{{static_cast<time_t>(i), 0}, cases[i].m_wireLength, cases[i].m_frame});
    const std::string path = Path("mixed.pcap");
    WriteRaw(path, DLT_EN10MB, frames);

    CPcapReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), 0);
    std::vector<std::pair<time_t, std::size_t>> taken;
    CPcapDatagram d;
    // The loop ends on an error as well as at the end of the file. The empty Error() checked below
    // tells the two apart.
    while (reader.Next(d) == 1)
    {
        taken.emplace_back(d.m_time.tv_sec, d.m_length);
        EXPECT_EQ(d.m_dst.m_port, 1234);
        EXPECT_EQ(d.m_dst.m_addr, inet_addr("239.1.2.3"));
    }
    std::vector<std::pair<time_t, std::size_t>> expected;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].m_payload != skip)
            expected.emplace_back(static_cast<time_t>(i), cases[i].m_payload);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(reader.Error(), "");
    EXPECT_EQ(reader.Frames(), cases.size());
    // Each skipped frame counts under exactly one reason: 3 + 1 + 2 + 1 + 2 = 9, which with the 3
    // taken makes the 12 cases. The runt is shorter than an Ethernet header and counts as not
    // IPv4.
    const CPcapSkipCounts& s = reader.Skipped();
    EXPECT_EQ(s.m_notIpv4, 3u) << "arp, ipv6, runt";
    EXPECT_EQ(s.m_notUdp, 1u);
    EXPECT_EQ(s.m_fragments, 2u);
    EXPECT_EQ(s.m_truncated, 1u);
    EXPECT_EQ(s.m_malformed, 2u);
}

// Captures from tcpdump -i any, tun devices and BSD loopback.
TEST_F(PcapFileTest, ReaderTakesOtherLinkTypes)
{
    const Bytes udp = Ipv4Udp(Pattern(20, 9));
    // Link header for an IPv4 (or IPv6) packet on each link type.
    auto prefix = [](int nLink, bool bIpv6) {
        // Stays empty for DLT_RAW and DLT_IPV4, where the packet starts with its IP header and no
        // link header comes first.
        Bytes bytes;
        const uint16_t etherType = bIpv6 ? 0x86dd : 0x0800;
        const uint32_t family = bIpv6 ? 24 : 2; // BSD AF_INET6 / AF_INET
        switch (nLink)
        {
        case DLT_LINUX_SLL:
            // The protocol type is in the last two bytes of this 16-byte header, whereas the
            // 20-byte SLL2 header below starts with it.
            bytes.assign(16, 0);
            Put16(bytes, 14, etherType);
            break;
        case DLT_LINUX_SLL2:
            bytes.assign(20, 0);
            Put16(bytes, 0, etherType);
            break;
        case DLT_NULL:
            // DLT_NULL stores the family in the byte order of the capturing machine, hence the raw
            // copy. DLT_LOOP has the same field in network order.
            bytes.assign(reinterpret_cast<const uint8_t*>(&family), reinterpret_cast<const uint8_t*>(&family) + 4);
            break;
        case DLT_LOOP:
            bytes = {0, 0, 0, static_cast<uint8_t>(family)};
            break;
        }
        return bytes;
    };
    for (int link : {DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_NULL, DLT_LOOP})
    {
        SCOPED_TRACE(link);
        const std::string path = Path(("link" + std::to_string(link) + ".pcap").c_str());
        Bytes ipv6(40, 0);
        // Version 6 in the high nibble. Without a link header this is all that tells the packet
        // from IPv4.
        ipv6[0] = 0x60;
        // The IPv6 packet comes first with time 1, so a first datagram with time 2 shows that it
        // was passed over within a single Next().
        WriteRaw(path, link,
                 {RawFrame{{1, 0}, 0, Concat(prefix(link, true), ipv6)},
                  RawFrame{{2, 0}, 0, Concat(prefix(link, false), udp)}});
        CPcapReader reader;
        ASSERT_EQ(reader.Open(path.c_str()), 0);
        CPcapDatagram d;
        ASSERT_EQ(reader.Next(d), 1);
        EXPECT_EQ(d.m_time.tv_sec, 2);
        EXPECT_EQ(d.m_length, 20u);
        // The first payload byte is the pattern's seed. Another value would mean a wrong link
        // header length.
        EXPECT_EQ(d.m_data[0], 9);
        EXPECT_EQ(reader.Next(d), 0);
        EXPECT_EQ(reader.Skipped().m_notIpv4, 1u);
    }
}

// Damaged or foreign files: a clear message naming the file and the fault.
TEST_F(PcapFileTest, ReaderRejectsDamagedAndForeignFiles)
{
    const std::string good = Path("good.pcap");
    {
        CPcapWriter writer;
        ASSERT_EQ(writer.Open(good.c_str()), 0);
        const Bytes payload = Pattern(107, 1);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(writer.Write(timespec{i, 0}, Addr("10.9.0.1", 1), Addr("239.1.2.3", 1234), payload.data(),
                                   payload.size()),
                      0);
        ASSERT_EQ(writer.Close(), 0);
    }
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One record is a 16-byte record header, 14 of Ethernet, 28 of IPv4 and UDP, and the payload:
    // 165 bytes. With the 24-byte file header the three frames make 519, and the cuts below are
    // computed from these sizes.
    const std::size_t frame = 16 + 14 + 28 + 107;
    ASSERT_EQ(bytes.size(), 24 + 3 * frame);

    struct CCase
    {
        const char* m_name;
        std::string m_content;   // nullptr-like: file not created when m_missing
        bool m_missing;
        int32_t m_openResult;
        int m_datagramsBeforeError; // -1: error at open
        const char* m_message;
    };
    // Cutting at 24 + 165 + 40 ends inside the second record, so one datagram is still readable.
    // Cutting at 24 + 330 + 5 ends inside the third record's header, so two are.
    const CCase cases[] = {
        {"missing", "", true, -1, -1, "No such file"},
        {"empty", "", false, -1, -1, "truncated"},
        {"text", "this is not a capture, just some text that is long enough\n", false, -1, -1,
         "unknown file format"},
        {"short header", bytes.substr(0, 10), false, -1, -1, "truncated"},
        {"cut in record", bytes.substr(0, 24 + frame + 40), false, 0, 1, "truncated"},
        {"cut in record header", bytes.substr(0, 24 + 2 * frame + 5), false, 0, 2, "truncated"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::string path = Path((std::string("bad_") + c.m_name + ".pcap").c_str());
        if (!c.m_missing)
        {
            // The block closes the stream, which puts the content on file before the reader opens
            // it.
            std::ofstream out(path, std::ios::binary);
            out << c.m_content;
        }
        CPcapReader reader;
        const int32_t opened = reader.Open(path.c_str());
        ASSERT_EQ(opened, c.m_openResult) << reader.Error();
        if (opened == 0)
        {
            CPcapDatagram d;
            for (int i = 0; i < c.m_datagramsBeforeError; ++i)
                ASSERT_EQ(reader.Next(d), 1);
            EXPECT_EQ(reader.Next(d), -1);
        }
        // The path must be named both when Open() fails and when a later Next() does.
        EXPECT_NE(reader.Error().find(path), std::string::npos) << reader.Error();
        EXPECT_NE(reader.Error().find(c.m_message), std::string::npos) << reader.Error();
    }

    const std::string wifi = Path("wifi.pcap");
    // A well-formed capture whose link type the reader does not handle. It is refused at Open(),
    // not read as a file full of skipped frames.
    WriteRaw(wifi, DLT_IEEE802_11, {RawFrame{{1, 0}, 0, Bytes(30, 0)}});
    CPcapReader reader;
    EXPECT_EQ(reader.Open(wifi.c_str()), -1);
    EXPECT_NE(reader.Error().find("not supported"), std::string::npos) << reader.Error();
}

namespace
{

struct Sent
{
    int64_t m_at;
    Bytes m_data;
};

// The monotonic clock is not set back or forward with the time of day, so differences between two
// calls are true durations.
int64_t NowNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Four datagrams, two groups and two ports, 100 ms apart in capture time.
std::string WriteReplayCapture(const std::string& refPath)
{
    CPcapWriter writer;
    EXPECT_EQ(writer.Open(refPath.c_str()), 0);
    const char* groups[] = {"239.1.1.1", "239.1.1.1", "239.2.2.2", "239.2.2.2"};
    const uint16_t ports[] = {1234, 5000, 1234, 5000};
    for (uint8_t i = 0; i < 4; ++i)
    {
        // Each payload repeats the datagram's index, which lets the tests name what was sent by
        // its first byte.
        const uint8_t payload[] = {i, i, i};
        struct timespec ts = {1000, static_cast<long>(i) * 100000000};
        EXPECT_EQ(writer.Write(ts, Addr("10.9.0.1", 999), Addr(groups[i], ports[i]), payload, sizeof(payload)), 0);
    }
    EXPECT_EQ(writer.Close(), 0);
    return refPath;
}

} // namespace

TEST_F(PcapFileTest, ReplayFiltersByGroupAndPort)
{
    const std::string path = WriteReplayCapture(Path("replay.pcap"));
    struct CCase
    {
        const char* m_group; // nullptr: any
        int m_port;          // -1: any
        std::vector<uint8_t> m_sent;
    };
    const CCase cases[] = {
        {nullptr, -1, {0, 1, 2, 3}},
        {"239.2.2.2", -1, {2, 3}},
        {nullptr, 5000, {1, 3}},
        {"239.1.1.1", 1234, {0}},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_group ? c.m_group : "any") + ":" + std::to_string(c.m_port));
        CReplayOptions options;
        options.m_speed = 0;
        options.m_filterGroup = c.m_group != nullptr;
        options.m_group = c.m_group ? inet_addr(c.m_group) : 0;
        options.m_filterPort = c.m_port >= 0;
        // Without a port in the case, -1 turns into 65535 here. That has no effect, because
        // m_filterPort is then false.
        options.m_port = static_cast<uint16_t>(c.m_port);
        std::vector<uint8_t> sent;
        CReplaySummary summary;
        ASSERT_EQ(ReplayCapture(path.c_str(), options,
                                [&](const uint8_t* lpData, std::size_t nLength) {
                                    EXPECT_EQ(nLength, 3u);
                                    sent.push_back(lpData[0]);
                                    return 0;
                                },
                                nullptr, summary),
                  0);
        EXPECT_EQ(sent, c.m_sent);
        EXPECT_EQ(summary.m_sent, c.m_sent.size());
        EXPECT_EQ(summary.m_sentBytes, 3 * c.m_sent.size());
        // With no refused sends, every one of the four datagrams is either sent or counted as not
        // matching.
        EXPECT_EQ(summary.m_notMatching, 4 - c.m_sent.size());
        EXPECT_EQ(summary.m_frames, 4u);
    }
}

TEST_F(PcapFileTest, ReplayFailsWhenNothingMatchesOrFileIsBad)
{
    const std::string path = WriteReplayCapture(Path("replay.pcap"));
    CReplayOptions options;
    options.m_speed = 0;
    options.m_filterPort = true;
    options.m_port = 7777;
    CReplaySummary summary;
    int calls = 0;
    // The comma expression counts the call and returns 0, which tells the replay that the datagram
    // was sent.
    auto send = [&](const uint8_t*, std::size_t) { return ++calls, 0; };
    // The capture itself is good, yet sending nothing at all is reported as a failure.
    EXPECT_EQ(ReplayCapture(path.c_str(), options, send, nullptr, summary), -1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(summary.m_notMatching, 4u);

    // Cut inside the third frame: two are sent, the replay still fails.
    const std::string cut = Path("cut.pcap");
    // One record is 16 + 14 + 28 + 3 = 61 bytes, so the file is cut at 166: two whole records, the
    // third's record header and 4 bytes of its frame.
    truncate(path.c_str(), 24 + 2 * (16 + 14 + 28 + 3) + 20);
    rename(path.c_str(), cut.c_str());
    options.m_filterPort = false;
    EXPECT_EQ(ReplayCapture(cut.c_str(), options, send, nullptr, summary), -1);
    // The counter runs on from the first replay, which sent nothing, so both calls belong to the
    // cut file.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(summary.m_damaged);
    EXPECT_EQ(summary.m_sent, 2u);

    EXPECT_EQ(ReplayCapture(Path("none.pcap").c_str(), options, send, nullptr, summary), -1);
    options.m_speed = -1;
    EXPECT_EQ(ReplayCapture(cut.c_str(), options, send, nullptr, summary), -1);
}

TEST_F(PcapFileTest, ReplayCountsRefusedSends)
{
    const std::string path = WriteReplayCapture(Path("replay.pcap"));
    CReplayOptions options;
    options.m_speed = 0;
    CReplaySummary summary;
    int calls = 0;
    EXPECT_EQ(ReplayCapture(path.c_str(), options,
                            [&](const uint8_t*, std::size_t) { return (++calls % 2) ? 0 : -1; }, nullptr,
                            summary),
              -1);
    EXPECT_EQ(summary.m_sent, 2u);
    EXPECT_EQ(summary.m_sendFailed, 2u);
}

// Pacing never sends early: each datagram leaves no sooner than its capture
// offset divided by the speed, counted from the replay's start, which comes
// after the moment the test takes before the call. That bound is the
// code's and holds on any machine, however loaded; the first datagram's own
// moment is no base for it (a late first send would make the next gap look
// short). A speed below 1 stretches the gaps, so that a speed ignored, or
// applied the wrong way round, sends early there. How late a sleep wakes is
// the scheduler's: the benchmark's pacing family measures it.
TEST_F(PcapFileTest, ReplayKeepsCapturePacingAtEachSpeed)
{
    const std::string path = WriteReplayCapture(Path("replay.pcap"));
    for (double speed : {1.0, 4.0, 0.5})
    {
        SCOPED_TRACE(speed);
        CReplayOptions options;
        options.m_speed = speed;
        std::vector<int64_t> at;
        std::vector<uint8_t> order;
        CReplaySummary summary;
        // Must be read before the call. Taken later, it could lie after the replay's own start and
        // make a correct send look early.
        const int64_t before = NowNanos();
        ASSERT_EQ(ReplayCapture(path.c_str(), options,
                                [&](const uint8_t* lpData, std::size_t) {
                                    order.push_back(lpData[0]);
                                    return at.push_back(NowNanos()), 0;
                                },
                                nullptr, summary),
                  0);
        ASSERT_EQ(at.size(), 4u);
        EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3})) << "capture order, each once";
        for (std::size_t i = 1; i < at.size(); ++i)
        {
            // For the last datagram, 300 ms into the capture, the bound is 300 ms at speed 1, 75
            // ms at speed 4 and 600 ms at speed 0.5.
            EXPECT_GE(at[i] - before, static_cast<int64_t>(static_cast<double>(i * 100000000) / speed)) << i;
        }
        EXPECT_EQ(summary.m_sent, 4u);
        // The replay cannot be shorter than the last datagram's offset divided by the speed.
        EXPECT_GE(summary.m_seconds, 0.3 / speed);
    }
}

TEST_F(PcapFileTest, ReplayStopsWhenAsked)
{
    const std::string path = WriteReplayCapture(Path("replay.pcap"));
    for (double speed : {0.0, 1.0})
    {
        SCOPED_TRACE(speed);
        CReplayOptions options;
        options.m_speed = speed;
        int sent = 0;
        CReplaySummary summary;
        // The stop callback turns true after the second send. Exactly two sends mean it is asked
        // before the third, and the result 0 means that stopping on request is no failure, even
        // with datagrams left over.
        EXPECT_EQ(ReplayCapture(path.c_str(), options, [&](const uint8_t*, std::size_t) { return ++sent, 0; },
                                [&] { return sent >= 2; }, summary),
                  0);
        EXPECT_EQ(sent, 2);
        EXPECT_TRUE(summary.m_stopped);
    }
}
