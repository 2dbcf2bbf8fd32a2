// A pcapng block reader of the tools' own: libpcap 1.10 reads pcapng but
// hands out neither a packet's options (its comments) nor what it read of a
// file that ends inside a block. This one reads every section and interface
// (either byte order, any if_tsresol and if_tsoffset), hands out each
// packet's frame, time in nanoseconds and opt_comment texts, and tells a file
// cut inside its last block (a writer killed, a disk full) from other damage.
//
// It trusts nothing in the file: every length is checked against the block
// and the block against the bytes there, so no input makes it read past what
// it holds or loop; a block longer than kMaxBlock is damage, not an
// allocation. It prints nothing: the caller words the failure (Error(),
// CutAt()). No libpcap, so the fuzz target builds it alone.
#ifndef KEST_TOOLS_PCAPNG_READER_H
#define KEST_TOOLS_PCAPNG_READER_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace Kest_Tools
{

// One packet of a pcapng file. Pointers are into the reader and valid until
// its next call.
struct CPcapngPacket
{
    struct timespec m_time;       // the interface's units and offset applied
    uint64_t m_offset;            // the block's first byte in the file
    uint32_t m_interface;         // of the current section
    uint16_t m_linkType;          // LINKTYPE_* of that interface
    uint32_t m_capturedLength;    // bytes at m_data
    uint32_t m_originalLength;    // bytes on the wire
    const uint8_t* m_data;
    const std::string_view* m_comments;  // opt_comment texts, in file order
    std::size_t m_commentCount;
};

class CPcapngReader
{
public:
    // Blocks larger than this are damage (libpcap's own limit).
    static constexpr uint32_t kMaxBlock = 16u * 1024u * 1024u;

    CPcapngReader() = default;
    CPcapngReader(const CPcapngReader&) = delete;
    CPcapngReader& operator=(const CPcapngReader&) = delete;

    // Reads from lpFile (not closed by the reader), from its current
    // position, which is the file's first byte.
    void OpenFile(FILE* lpFile);
    // Reads nSize bytes at lpData, which stay the caller's.
    void OpenMemory(const uint8_t* lpData, std::size_t nSize);

    // 1 with the next packet (Enhanced, Simple or obsolete Packet Block);
    // 0 at the end of the file: a whole one, or one cut inside a block
    // (Cut()); -1 when the file is damaged (Error() says where and how).
    // After 0 or -1 every call gives the same.
    int32_t Next(CPcapngPacket& refPacket);
    // Reads the blocks before the next packet (section headers, interfaces,
    // anything else), and leaves the packet for Next(): 1 when a packet is
    // next, 0 or -1 as Next().
    int32_t ReadToPacket();

    bool Cut() const { return m_cut; }
    // Where the file ends, and the length of the block it ends inside (0
    // when it ends inside the 8 bytes that give a block's length).
    uint64_t CutAt() const { return m_cutAt; }
    uint32_t CutBlockLength() const { return m_cutLength; }
    // "damaged at byte N: what", empty when not damaged.
    const std::string& Error() const { return m_error; }

    // The current section's interfaces' link types, in order.
    std::size_t Interfaces() const { return m_interfaces.size(); }
    uint16_t LinkType(std::size_t nInterface) const { return m_interfaces[nInterface].m_linkType; }
    // The current section's shb_userappl, empty when it has none.
    const std::string& Application() const { return m_application; }
    uint64_t Blocks() const { return m_blocks; }

private:
    struct CInterface
    {
        uint16_t m_linkType;
        uint32_t m_snapLength;
        uint64_t m_unitsPerSecond;
        int64_t m_offsetSeconds;
    };

    void _Reset();
    int32_t _Read(CPcapngPacket* lpPacket);
    // Makes nWanted bytes from m_pos readable if the file has them; returns
    // how many are (at most nWanted).
    std::size_t _Ensure(std::size_t nWanted);
    int32_t _Damaged(uint64_t nAt, const char* lpFormat, ...) __attribute__((format(printf, 3, 4)));
    int32_t _Ended(uint64_t nAt, uint32_t nLength);
    uint16_t _Get16(const uint8_t* lpData) const;
    uint32_t _Get32(const uint8_t* lpData) const;
    uint64_t _Get64(const uint8_t* lpData) const;
    // Walks the options in [lpBegin, lpEnd): -1 after a malformed one.
    int32_t _Options(const uint8_t* lpBlock, const uint8_t* lpBegin, const uint8_t* lpEnd, uint64_t nBlockAt,
                     uint32_t nType);
    int32_t _SectionHeader(const uint8_t* lpBlock, uint32_t nLength, uint64_t nAt);
    int32_t _Interface(const uint8_t* lpBlock, uint32_t nLength, uint64_t nAt);
    int32_t _Packet(const uint8_t* lpBlock, uint32_t nType, uint32_t nLength, uint64_t nAt,
                    CPcapngPacket& refPacket);
    void _Time(const CInterface& refInterface, uint64_t nStamp, struct timespec& refTime) const;

    FILE* m_file = nullptr;
    const uint8_t* m_memory = nullptr;
    std::size_t m_memorySize = 0;
    std::vector<uint8_t> m_buffer;  // file mode: bytes [m_pos, m_end) not yet taken
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    uint64_t m_offset = 0;          // file offset of m_pos
    bool m_inSection = false;
    bool m_swap = false;            // the section is in the other byte order
    std::vector<CInterface> m_interfaces;
    std::vector<std::string_view> m_comments;
    std::string m_application;
    uint64_t m_blocks = 0;
    int32_t m_final = 1;            // 0 or -1 once the file has ended
    bool m_cut = false;
    uint64_t m_cutAt = 0;
    uint32_t m_cutLength = 0;
    std::string m_error;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_PCAPNG_READER_H
