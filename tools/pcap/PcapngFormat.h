// The pcapng file format's numbers, as the tools' block writer and block
// reader use them (the IETF draft "PCAP Next Generation (pcapng) Capture
// File Format"). Every block is: type (4 bytes), total length (4), body,
// total length again; lengths count the whole block and are multiples of 4;
// numbers are in the byte order of the section, which its header's magic
// tells.
#ifndef KEST_TOOLS_PCAPNG_FORMAT_H
#define KEST_TOOLS_PCAPNG_FORMAT_H

#include <cstdint>

namespace Kest_Tools
{

// Block types.
constexpr uint32_t kPcapngSectionHeader = 0x0A0D0D0A;  // the same in either byte order
constexpr uint32_t kPcapngInterface = 0x00000001;
constexpr uint32_t kPcapngObsoletePacket = 0x00000002;
constexpr uint32_t kPcapngSimplePacket = 0x00000003;
constexpr uint32_t kPcapngEnhancedPacket = 0x00000006;

// The section header's byte-order magic, as read in the section's own order.
constexpr uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kPcapngMajorVersion = 1;

// Options: code (2 bytes), length (2), value padded to 4 bytes.
constexpr uint16_t kPcapngOptEnd = 0;
constexpr uint16_t kPcapngOptComment = 1;       // any block: UTF-8 text
constexpr uint16_t kPcapngShbUserAppl = 4;      // the application that wrote the section
constexpr uint16_t kPcapngIfName = 2;
constexpr uint16_t kPcapngIfDescription = 3;
constexpr uint16_t kPcapngIfTsresol = 9;        // 1 byte: 10^-n s, or 2^-n s with the top bit set
constexpr uint16_t kPcapngIfTsoffset = 14;      // 8 bytes: seconds added to every time

constexpr uint16_t kLinkTypeEthernet = 1;
// LINKTYPE_RAW, which libpcap's own API calls DLT_RAW (12 on Linux).
constexpr uint16_t kLinkTypeRaw = 101;

// Fixed parts: block header and trailer, then each block's own fields.
constexpr uint32_t kPcapngBlockOverhead = 12;
constexpr uint32_t kPcapngShbFixed = 16;  // magic, versions, section length
constexpr uint32_t kPcapngIdbFixed = 8;   // link type, reserved, snap length
constexpr uint32_t kPcapngEpbFixed = 20;  // interface, time high and low, captured and original length
constexpr uint32_t kPcapngSpbFixed = 4;   // original length
constexpr uint32_t kPcapngPbFixed = 20;   // interface, drops, time high and low, captured and original length

constexpr uint32_t PcapngPadded(uint32_t nLength)
{
    return (nLength + 3u) & ~3u;
}

} // namespace Kest_Tools

#endif // KEST_TOOLS_PCAPNG_FORMAT_H
