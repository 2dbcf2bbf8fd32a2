/*
 * Parses pcapng from a FILE or from memory in one loop that serves both Next and ReadToPacket. For
 * each block it checks the 8-byte head, makes the whole block contiguous, compares the two
 * lengths, steps past it and passes it to a handler for its type. Section headers set the byte
 * order and empty the interface list, interface blocks append to that list, and packets look their
 * link type and time units up in it, so blocks must be handled in file order. m_pos (in the
 * buffer) and m_offset (in the file) advance together, and m_final makes an end or an error stick.
 */
#include "PcapngReader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "PcapngFormat.h"

namespace Kest_Tools
{

namespace
{

// Times are kept within +-2^62 ns of the epoch (years 1824 to 2116), so
// that nanoseconds since the epoch, and the difference of two, fit 64 bits.
constexpr int64_t kMaxSeconds = 4611686018LL;

uint32_t Swap32(uint32_t nValue)
{
    return __builtin_bswap32(nValue);
}

// Must name the same types that lead to _Packet in _Read's switch: that call dereferences the
// packet pointer, which is null when ReadToPacket is the caller.
bool IsPacketBlock(uint32_t nType)
{
    return nType == kPcapngEnhancedPacket || nType == kPcapngSimplePacket || nType == kPcapngObsoletePacket;
}

} // namespace

// Lets one reader be opened again. m_buffer keeps its size for reuse; its old bytes are out of
// reach because m_pos and m_end are 0.
void CPcapngReader::_Reset()
{
    m_file = nullptr;
    m_memory = nullptr;
    m_memorySize = 0;
    m_pos = 0;
    m_end = 0;
    m_eof = false;
    m_offset = 0;
    m_inSection = false;
    m_swap = false;
    m_interfaces.clear();
    m_comments.clear();
    m_application.clear();
    m_blocks = 0;
    m_final = 1;
    m_cut = false;
    m_cutAt = 0;
    m_cutLength = 0;
    m_error.clear();
}

void CPcapngReader::OpenFile(FILE* lpFile)
{
    _Reset();
    m_file = lpFile;
}

void CPcapngReader::OpenMemory(const uint8_t* lpData, std::size_t nSize)
{
    _Reset();
    m_memory = lpData;
    m_memorySize = nSize;
    // The whole input counts as already loaded, so _Ensure neither reads nor moves anything in
    // this mode.
    m_end = nSize;
    m_eof = true;
}

// This and the two readers below copy with memcpy because a field may lie at an unaligned address.
// They depend on m_swap, so the section's magic has to be read first.
uint16_t CPcapngReader::_Get16(const uint8_t* lpData) const
{
    uint16_t value;
    std::memcpy(&value, lpData, 2);
    return m_swap ? __builtin_bswap16(value) : value;
}

uint32_t CPcapngReader::_Get32(const uint8_t* lpData) const
{
    uint32_t value;
    std::memcpy(&value, lpData, 4);
    return m_swap ? Swap32(value) : value;
}

uint64_t CPcapngReader::_Get64(const uint8_t* lpData) const
{
    uint64_t value;
    std::memcpy(&value, lpData, 8);
    return m_swap ? __builtin_bswap64(value) : value;
}

std::size_t CPcapngReader::_Ensure(std::size_t nWanted)
{
    // A reader that was not opened also ends up here, has 0 bytes, and so reports a plain end of
    // file.
    if (m_memory != nullptr || m_file == nullptr)
    {
        const std::size_t have = m_end - m_pos;
        return have < nWanted ? have : nWanted;
    }
    if (m_end - m_pos >= nWanted)
    {
        return nWanted;
    }
    // What was handed out before this call may move: it is valid until now.
    if (m_pos > 0)
    {
        // The unread rest moves to the front so that a block lies in one piece. Pointers into the
        // buffer go stale here, which is why _Read takes its base again after _Ensure.
        std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_end - m_pos);
        m_end -= m_pos;
        m_pos = 0;
    }
    if (m_buffer.size() < nWanted)
    {
        // Read ahead in 64 KiB steps; a block's length was checked first.
        std::size_t size = m_buffer.size() < 65536 ? 65536 : m_buffer.size();
        // For a block of 200000 bytes the size goes 65536, 131072, 262144. As blocks are limited
        // to kMaxBlock, the buffer does not grow past 16 MiB.
        while (size < nWanted)
        {
            size *= 2;
        }
        m_buffer.resize(size);
    }
    // m_pos is 0 by now, so m_end is the number of bytes held. There is free space whenever the
    // loop runs, so a read of 0 bytes means the end or an error.
    while (!m_eof && m_end < nWanted)
    {
        const std::size_t got = std::fread(m_buffer.data() + m_end, 1, m_buffer.size() - m_end, m_file);
        m_end += got;
        if (got == 0)
        {
            // A read error reads as the end of the file: the block it cuts
            // is reported where it starts.
            m_eof = true;
        }
    }
    const std::size_t have = m_end - m_pos;
    return have < nWanted ? have : nWanted;
}

// Returns -1 so that a caller can report and return in one statement. Setting m_final makes later
// calls return -1 as well, with the first message kept; text beyond 255 characters is cut off.
int32_t CPcapngReader::_Damaged(uint64_t nAt, const char* lpFormat, ...)
{
    char what[256];
    va_list args;
    va_start(args, lpFormat);
    std::vsnprintf(what, sizeof(what), lpFormat, args);
    va_end(args);
    m_error = "damaged at byte " + std::to_string(nAt) + ": " + what;
    m_final = -1;
    return -1;
}

// A cut file gives 0, like a whole one, and is told apart by Cut(). nAt is where the bytes run
// out: a 64-byte block at 100 with 20 bytes present gives 120 and length 64.
int32_t CPcapngReader::_Ended(uint64_t nAt, uint32_t nLength)
{
    m_cut = true;
    m_cutAt = nAt;
    m_cutLength = nLength;
    m_final = 0;
    return 0;
}

int32_t CPcapngReader::Next(CPcapngPacket& refPacket)
{
    return _Read(&refPacket);
}

// The null pointer makes _Read stop in front of a packet block without taking it, so repeated
// calls return 1 until Next() is called.
int32_t CPcapngReader::ReadToPacket()
{
    return _Read(nullptr);
}

int32_t CPcapngReader::_Read(CPcapngPacket* lpPacket)
{
    if (m_final <= 0)
    {
        return m_final;
    }
    for (;;)
    {
        // Kept because m_offset moves past the block before the handlers run, and they report
        // positions from the block's start.
        const uint64_t at = m_offset;
        const std::size_t head = _Ensure(8);
        // Nothing left exactly at a block boundary is a whole file; 1 to 7 bytes left is a cut
        // one.
        if (head == 0)
        {
            m_final = 0;
            return 0;
        }
        const uint8_t* lpBase = m_memory != nullptr ? m_memory : m_buffer.data();
        if (head < 8)
        {
            return _Ended(at + head, 0);
        }
        // Read without swapping, since m_swap may still belong to the previous section. The
        // section header's type is the same in both orders, so it is recognised anyway.
        uint32_t type;
        std::memcpy(&type, lpBase + m_pos, 4);
        if (type == kPcapngSectionHeader)
        {
            // The byte order is the new section's, from its magic.
            const std::size_t have = _Ensure(12);
            lpBase = m_memory != nullptr ? m_memory : m_buffer.data();
            if (have < 12)
            {
                return _Ended(at + have, 0);
            }
            // The magic has to be settled before the length below is read, because the length is
            // in the new section's byte order too.
            uint32_t magic;
            std::memcpy(&magic, lpBase + m_pos + 8, 4);
            if (magic == kPcapngByteOrderMagic)
            {
                m_swap = false;
            }
            else if (magic == Swap32(kPcapngByteOrderMagic))
            {
                m_swap = true;
            }
            else
            {
                return _Damaged(at + 8, "a section header's byte-order magic 0x%08" PRIx32 " is not 0x1a2b3c4d",
                                magic);
            }
        }
        else
        {
            type = _Get32(lpBase + m_pos);
            if (!m_inSection)
            {
                return _Damaged(at, "a block of type 0x%08" PRIx32 " before any section header", type);
            }
        }
        const uint32_t length = _Get32(lpBase + m_pos + 4);
        // 12 bytes hold just the type and the two lengths. The minimum keeps the trailer's
        // position inside the block and makes the loop move forward on every turn.
        if (length < kPcapngBlockOverhead || length % 4 != 0)
        {
            return _Damaged(at, "a block length of %" PRIu32 " (type 0x%08" PRIx32 ") is %s", length, type,
                            length < kPcapngBlockOverhead ? "shorter than 12 bytes" : "not a multiple of 4");
        }
        // Checked before _Ensure is asked for the block, so that a damaged length cannot make the
        // buffer grow to fit it.
        if (length > kMaxBlock)
        {
            return _Damaged(at, "a block of %" PRIu32 " bytes (type 0x%08" PRIx32 ") is larger than the %" PRIu32
                                " bytes a block may have",
                            length, type, kMaxBlock);
        }
        // Only the block's head has been checked at this point: a packet that is cut or damaged
        // further on still gives 1 here, and Next() reports it.
        if (lpPacket == nullptr && IsPacketBlock(type) && m_inSection)
        {
            return 1;
        }
        const std::size_t have = _Ensure(length);
        lpBase = m_memory != nullptr ? m_memory : m_buffer.data();
        if (have < length)
        {
            return _Ended(at + have, length);
        }
        const uint8_t* lpBlock = lpBase + m_pos;
        const uint32_t trailer = _Get32(lpBlock + length - 4);
        if (trailer != length)
        {
            return _Damaged(at + length - 4,
                            "the trailing length %" PRIu32 " of a block differs from its leading length %" PRIu32,
                            trailer, length);
        }
        // The block is taken before it is handled, so the next call starts after a packet that was
        // returned. lpBlock stays valid because bytes move only in _Ensure, which no handler
        // calls.
        m_pos += length;
        m_offset += length;
        ++m_blocks;
        int32_t result = 0;
        switch (type)
        {
        case kPcapngSectionHeader:
            result = _SectionHeader(lpBlock, length, at);
            break;
        case kPcapngInterface:
            result = _Interface(lpBlock, length, at);
            break;
        case kPcapngEnhancedPacket:
        case kPcapngSimplePacket:
        case kPcapngObsoletePacket:
            return _Packet(lpBlock, type, length, at, *lpPacket);
        default:
            // Statistics, name resolution, secrets, custom blocks: not ours.
            break;
        }
        if (result < 0)
        {
            return result;
        }
    }
}

// lpBlock serves to turn an option's address into its file position for messages. A list may end
// without an end option: fewer than 4 bytes left ends it too.
int32_t CPcapngReader::_Options(const uint8_t* lpBlock, const uint8_t* lpBegin, const uint8_t* lpEnd,
                                uint64_t nBlockAt, uint32_t nType)
{
    const uint8_t* lpAt = lpBegin;
    while (lpEnd - lpAt >= 4)
    {
        const uint16_t code = _Get16(lpAt);
        const uint16_t length = _Get16(lpAt + 2);
        if (code == kPcapngOptEnd)
        {
            break;
        }
        const uint64_t optionAt = nBlockAt + static_cast<uint64_t>(lpAt - lpBlock);
        // Padding counts: a 5-byte value takes 8 bytes after its 4-byte head, so with 10 bytes
        // left the test is 6 < 8 and the option is refused.
        if (static_cast<std::size_t>(lpEnd - lpAt) - 4 < PcapngPadded(length))
        {
            return _Damaged(optionAt, "option %u of %u bytes runs past the end of its block (type 0x%08" PRIx32 ")",
                            code, length, nType);
        }
        const uint8_t* lpValue = lpAt + 4;
        if (code == kPcapngOptComment && nType != kPcapngSectionHeader && nType != kPcapngInterface)
        {
            // A view into the block, not a copy, so it lasts only as long as the packet's data.
            // The application name below is copied because it outlives its block.
            m_comments.emplace_back(reinterpret_cast<const char*>(lpValue), length);
        }
        else if (nType == kPcapngSectionHeader && code == kPcapngShbUserAppl)
        {
            m_application.assign(reinterpret_cast<const char*>(lpValue), length);
        }
        else if (nType == kPcapngInterface && code == kPcapngIfTsresol)
        {
            if (length < 1)
            {
                return _Damaged(optionAt, "if_tsresol has no value");
            }
            const uint8_t resolution = lpValue[0];
            CInterface& refInterface = m_interfaces.back();
            // The top bit selects powers of two: 0x8a gives 2^10 = 1024 units per second. 63 is
            // the largest shift that fits 64 bits.
            if ((resolution & 0x80) != 0)
            {
                if ((resolution & 0x7f) > 63)
                {
                    return _Damaged(optionAt, "if_tsresol 0x%02x: a unit of 2^-%u s is not taken", resolution,
                                    resolution & 0x7f);
                }
                refInterface.m_unitsPerSecond = uint64_t{1} << (resolution & 0x7f);
            }
            else
            {
                // 10^19 is the largest power of ten that fits an unsigned 64-bit number; a value
                // of 9 gives 1000000000 units, that is nanoseconds.
                if (resolution > 19)
                {
                    return _Damaged(optionAt, "if_tsresol %u: a unit of 10^-%u s is not taken", resolution,
                                    resolution);
                }
                uint64_t units = 1;
                for (uint8_t i = 0; i < resolution; ++i)
                {
                    units *= 10;
                }
                refInterface.m_unitsPerSecond = units;
            }
        }
        else if (nType == kPcapngInterface && code == kPcapngIfTsoffset)
        {
            if (length < 8)
            {
                return _Damaged(optionAt, "if_tsoffset of %u bytes is not 8", length);
            }
            m_interfaces.back().m_offsetSeconds = static_cast<int64_t>(_Get64(lpValue));
        }
        lpAt = lpValue + PcapngPadded(length);
    }
    return 0;
}

int32_t CPcapngReader::_SectionHeader(const uint8_t* lpBlock, uint32_t nLength, uint64_t nAt)
{
    if (nLength < kPcapngBlockOverhead + kPcapngShbFixed)
    {
        return _Damaged(nAt, "a section header of %" PRIu32 " bytes is shorter than 28", nLength);
    }
    // Only the major number decides, so 1.0 and 1.2 are both read. The section length field is not
    // used: a section lasts until the next section header.
    const uint16_t major = _Get16(lpBlock + 12);
    if (major != kPcapngMajorVersion)
    {
        return _Damaged(nAt + 12, "section version %u.%u is not 1.x", major, _Get16(lpBlock + 14));
    }
    m_inSection = true;
    // Interface numbers start again at 0 in each section, so entries of the previous one must not
    // remain to be found by the new section's packets.
    m_interfaces.clear();
    m_application.clear();
    return _Options(lpBlock, lpBlock + 8 + kPcapngShbFixed, lpBlock + nLength - 4, nAt, kPcapngSectionHeader);
}

int32_t CPcapngReader::_Interface(const uint8_t* lpBlock, uint32_t nLength, uint64_t nAt)
{
    if (nLength < kPcapngBlockOverhead + kPcapngIdbFixed)
    {
        return _Damaged(nAt, "an interface description of %" PRIu32 " bytes is shorter than 20", nLength);
    }
    CInterface interface;
    interface.m_linkType = _Get16(lpBlock + 8);
    interface.m_snapLength = _Get32(lpBlock + 12);
    interface.m_unitsPerSecond = 1000000;  // the default: microseconds
    interface.m_offsetSeconds = 0;
    // Added before the options are walked, because _Options writes the time units and offset to
    // the last entry of the list.
    m_interfaces.push_back(interface);
    return _Options(lpBlock, lpBlock + 8 + kPcapngIdbFixed, lpBlock + nLength - 4, nAt, kPcapngInterface);
}

// With 1000000 units per second and an offset of 10 s, a stamp of 2500000 gives 12 s and 500000000
// ns. The 128-bit types are needed because adding the offset, or multiplying a fraction of up to
// 10^19 units by 10^9, can overflow 64 bits. The unit count is at least 1, so the divisions are
// defined.
void CPcapngReader::_Time(const CInterface& refInterface, uint64_t nStamp, struct timespec& refTime) const
{
    const uint64_t units = refInterface.m_unitsPerSecond;
    __int128 seconds = static_cast<__int128>(nStamp / units) + refInterface.m_offsetSeconds;
    const unsigned __int128 fraction = nStamp % units;
    long nanos = static_cast<long>(fraction * 1000000000u / units);
    // Times out of range collapse to the limit itself, with the nanoseconds cleared so that the
    // result does not pass it.
    if (seconds > kMaxSeconds)
    {
        seconds = kMaxSeconds;
        nanos = 0;
    }
    else if (seconds < -kMaxSeconds)
    {
        seconds = -kMaxSeconds;
        nanos = 0;
    }
    refTime.tv_sec = static_cast<time_t>(seconds);
    refTime.tv_nsec = nanos;
}

int32_t CPcapngReader::_Packet(const uint8_t* lpBlock, uint32_t nType, uint32_t nLength, uint64_t nAt,
                               CPcapngPacket& refPacket)
{
    const uint32_t body = nLength - kPcapngBlockOverhead;
    const uint8_t* lpBody = lpBlock + 8;
    const uint8_t* lpEnd = lpBlock + nLength - 4;
    // These defaults stand for a simple packet block, which carries neither an interface number
    // nor a time and so belongs to interface 0.
    uint32_t interface = 0;
    uint64_t stamp = 0;
    uint32_t captured = 0;
    uint32_t original = 0;
    uint32_t fixed = 0;
    const char* lpName = "an enhanced packet block";
    if (nType == kPcapngEnhancedPacket || nType == kPcapngObsoletePacket)
    {
        fixed = nType == kPcapngEnhancedPacket ? kPcapngEpbFixed : kPcapngPbFixed;
        if (nType == kPcapngObsoletePacket)
        {
            lpName = "a packet block";
        }
        if (body < fixed)
        {
            return _Damaged(nAt, "%s of %" PRIu32 " bytes is shorter than %" PRIu32, lpName, nLength,
                            fixed + kPcapngBlockOverhead);
        }
        // The obsolete block has a 16-bit interface number followed by a 16-bit drop count where
        // the enhanced one has 32 bits, so the fields after it share the same offsets.
        interface = nType == kPcapngEnhancedPacket ? _Get32(lpBody) : _Get16(lpBody);
        // The high half comes first in either byte order, so the stamp is joined from two 32-bit
        // reads instead of one 64-bit read.
        stamp = (static_cast<uint64_t>(_Get32(lpBody + 4)) << 32) | _Get32(lpBody + 8);
        captured = _Get32(lpBody + 12);
        original = _Get32(lpBody + 16);
        if (captured > body - fixed)
        {
            return _Damaged(nAt + 20, "%s's captured length %" PRIu32 " is longer than the %" PRIu32
                                      " bytes its block holds",
                            lpName, captured, body - fixed);
        }
    }
    else
    {
        lpName = "a simple packet block";
        fixed = kPcapngSpbFixed;
        if (body < fixed)
        {
            return _Damaged(nAt, "%s of %" PRIu32 " bytes is shorter than 16", lpName, nLength);
        }
        original = _Get32(lpBody);
        // Its captured length is what the block holds, within the snapshot.
        captured = body - fixed;
        // The space in the block includes padding: an 80-byte block has 64 bytes after its fixed
        // fields, and an original length of 61 brings that down to 61.
        if (original < captured)
        {
            captured = original;
        }
    }
    // Also catches a simple packet in a section that has no interface yet, as its number 0 is then
    // out of range.
    if (interface >= m_interfaces.size())
    {
        return _Damaged(nAt + 8, "%s names interface %" PRIu32 " of the %zu the section has", lpName, interface,
                        m_interfaces.size());
    }
    const CInterface& refInterface = m_interfaces[interface];
    // Needed when the snapshot length cut the packet: with a limit of 41 the block holds 44 padded
    // bytes, and the last 3 are not packet data.
    if (nType == kPcapngSimplePacket && refInterface.m_snapLength != 0 && captured > refInterface.m_snapLength)
    {
        captured = refInterface.m_snapLength;
    }
    // Cleared for simple packets too, which have no options, so that they do not show the previous
    // packet's comments.
    m_comments.clear();
    if (nType != kPcapngSimplePacket)
    {
        // Options begin after the padded data: 61 captured bytes put them 64 bytes after the start
        // of the data.
        const uint8_t* lpOptions = lpBody + fixed + PcapngPadded(captured);
        if (lpOptions > lpEnd)
        {
            lpOptions = lpEnd;
        }
        if (_Options(lpBlock, lpOptions, lpEnd, nAt, nType) < 0)
        {
            return -1;
        }
    }
    // Filled in only once the checks have passed, so a damaged packet leaves the caller's
    // structure as it was.
    refPacket.m_offset = nAt;
    refPacket.m_interface = interface;
    refPacket.m_linkType = refInterface.m_linkType;
    refPacket.m_capturedLength = captured;
    refPacket.m_originalLength = original;
    refPacket.m_data = lpBody + fixed;
    refPacket.m_comments = m_comments.data();
    refPacket.m_commentCount = m_comments.size();
    if (nType == kPcapngSimplePacket)
    {
        refPacket.m_time.tv_sec = 0;
        refPacket.m_time.tv_nsec = 0;
    }
    else
    {
        _Time(refInterface, stamp, refPacket.m_time);
    }
    return 1;
}

} // namespace Kest_Tools
