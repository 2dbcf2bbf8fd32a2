// Reading and writing UDP datagrams in pcap captures.
//
// The writer frames each datagram as Ethernet/IPv4/UDP with correct lengths
// and checksums (UdpFrame.h), so tcpdump, Wireshark and our own reader take
// the file as a real capture; libpcap writes the file. The reader accepts
// what tcpdump and Wireshark write (pcap and pcapng; Ethernet, Linux cooked,
// raw IP and loopback links) and yields the IPv4 UDP datagrams, counting
// whatever else it passes over. pcap files are read through libpcap, pcapng
// files through the tools' own block reader (PcapngReader.h), which also
// hands out each packet's comments and reads a file cut inside its last
// block up to its last whole block.
//
// Failures are reported on stderr where they happen and kept in Error().
#ifndef KEST_TOOLS_PCAP_FILE_H
#define KEST_TOOLS_PCAP_FILE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PcapngReader.h"
#include "UdpFrame.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace Kest_Tools
{

// Addresses in network order, ports in host order.
struct CUdpAddress
{
    in_addr_t m_addr;
    uint16_t m_port;
};

// One datagram of a capture. m_data points into the reader and is valid until
// the next call of Next().
struct CPcapDatagram
{
    struct timespec m_time;
    CUdpAddress m_src;
    CUdpAddress m_dst;
    const uint8_t* m_data;
    std::size_t m_length;
    // The datagram's length on the wire: m_length but for a datagram cut by
    // the capture's snapshot length and taken all the same (KeepCut()).
    std::size_t m_originalLength;
    // A pcapng packet's opt_comment texts, in file order (none from pcap).
    const std::string_view* m_comments;
    std::size_t m_commentCount;
};

// The last failure of a reader or writer, reported on stderr where it
// happens and kept for the caller.
class CPcapErrorLog
{
public:
    const std::string& Error() const { return m_error; }

protected:
    // Formats, keeps and reports the failure; returns -1.
    int32_t _Fail(const char* lpFormat, ...) __attribute__((format(printf, 2, 3)));
    void _ClearError() { m_error.clear(); }

private:
    std::string m_error;
};

class CPcapWriter : public CPcapErrorLog
{
public:
    CPcapWriter() = default;
    CPcapWriter(const CPcapWriter&) = delete;
    CPcapWriter& operator=(const CPcapWriter&) = delete;
    ~CPcapWriter();

    // Starts a capture that will replace lpPath. The frames go to a new
    // temporary file beside it (same folder, created exclusively), so lpPath
    // itself is untouched until Close(); "-" and an existing file that is not
    // a regular one (a pipe, a device) are written directly. A symbolic link
    // is followed: the file it names is replaced. 0 on success, -1 on failure.
    int32_t Open(const char* lpPath);
    // Appends one frame. -1 when not open, nLength exceeds kMaxUdpPayload or
    // the file cannot be written.
    int32_t Write(const struct timespec& refTime, const CUdpAddress& refSrc, const CUdpAddress& refDst,
                  const void* lpData, std::size_t nLength);
    // Flushes, closes and renames the temporary file over the target. -1
    // when buffered frames could not be written or the rename failed; the
    // temporary file is then removed and the target left as it was.
    int32_t Close();
    // Closes and removes the temporary file: the target stays as it was.
    // The destructor does this for a capture never closed.
    void Abandon();

    bool IsOpen() const { return m_dumper != nullptr; }
    uint64_t Frames() const { return m_frames; }

private:
    pcap_t* m_pcap = nullptr;
    pcap_dumper_t* m_dumper = nullptr;
    std::string m_path;
    std::string m_target;    // the file the capture replaces (m_path, links followed)
    std::string m_tempPath;  // empty when writing m_path directly
    std::vector<uint8_t> m_frame;
    uint16_t m_ipId = 0;
    uint64_t m_frames = 0;
};

// What the reader passed over, by reason.
struct CPcapSkipCounts
{
    uint64_t m_notIpv4 = 0;    // other link protocols, IPv6, ARP, ...
    uint64_t m_notUdp = 0;     // IPv4 but not UDP
    uint64_t m_fragments = 0;  // IPv4 fragments: no whole datagram to take
    uint64_t m_truncated = 0;  // frames cut by the capture's snapshot length
    uint64_t m_malformed = 0;  // inconsistent IPv4 or UDP lengths
};

class CPcapReader : public CPcapErrorLog
{
public:
    CPcapReader() = default;
    CPcapReader(const CPcapReader&) = delete;
    CPcapReader& operator=(const CPcapReader&) = delete;
    ~CPcapReader();

    // 0 on success; -1 when the file is missing, not a capture, or its
    // (first) link type carries no IP. "-" reads standard input.
    int32_t Open(const char* lpPath);
    // 1 with the next UDP datagram, 0 at the end of the capture, -1 when the
    // file is damaged (e.g. a pcap file truncated in the middle of a frame,
    // a pcapng block whose lengths do not add up). A pcapng file that ends
    // inside a block ends (0) after its last whole block, with one line on
    // stderr saying where it was cut (CutNote()).
    int32_t Next(CPcapDatagram& refDatagram);
    void Close();

    // Datagrams cut by the snapshot length with at least nPayload bytes of
    // their payload left are handed out (m_length < m_originalLength), not
    // skipped as truncated: a receiver that takes nPayload bytes at most
    // sees them as if whole. 0 (the default): every cut one is skipped.
    void KeepCut(std::size_t nPayload) { m_keepCut = nPayload; }

    uint64_t Frames() const { return m_frames; }
    const CPcapSkipCounts& Skipped() const { return m_skipped; }
    // "FILE: cut at byte N inside a block of M bytes; read to the last whole
    // block" once a pcapng file has ended so, empty otherwise.
    const std::string& CutNote() const { return m_cutNote; }

private:
    struct CFrame
    {
        const uint8_t* m_data;
        std::size_t m_captured;
        std::size_t m_original;
        int m_linkType;  // DLT_*
        struct timespec m_time;
        const std::string_view* m_comments;
        std::size_t m_commentCount;
    };

    int32_t _NextFrame(CFrame& refFrame);
    // Offset of the IPv4 header in a frame, or -1 when the frame holds none.
    static int32_t _Ipv4Offset(int nLinkType, const uint8_t* lpFrame, std::size_t nLength);

    pcap_t* m_pcap = nullptr;
    FILE* m_file = nullptr;
    std::unique_ptr<CPcapngReader> m_pcapng;
    int m_linkType = 0;
    std::string m_path;
    std::string m_cutNote;
    std::size_t m_keepCut = 0;
    uint64_t m_frames = 0;
    CPcapSkipCounts m_skipped;
};

// libpcap's own version text, for --version.
const char* PcapLibraryVersion();

} // namespace Kest_Tools

#endif // KEST_TOOLS_PCAP_FILE_H
