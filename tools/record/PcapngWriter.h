// One pcapng file as the recorder writes it: a Section Header Block, one
// Interface Description Block, then one Enhanced Packet Block per packet,
// all in the host's byte order, built in a buffer of kBufferBytes and
// written with write(2) when the next block would not fit, when Flush()
// finds the oldest buffered block kFlushAfterNanos old, and at Close(). The
// buffer holds whole blocks only, so the file on disk ends at a whole block
// except while one write is under way.
//
// A failed write (a full disk: ENOSPC, EDQUOT, EFBIG, EIO; any other error
// alike) cuts a regular file back to its last whole block (ftruncate) and
// reports one line: the file, the call, the error, the bytes kept and the
// packets lost. Every later call then fails without a further line.
#ifndef KEST_TOOLS_PCAPNG_WRITER_H
#define KEST_TOOLS_PCAPNG_WRITER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "UdpFrame.h"

namespace Kest_Tools
{

struct CPcapngInterfaceInfo
{
    uint16_t m_linkType;        // LINKTYPE_*
    uint32_t m_snapLength;      // the longest frame a packet block holds
    std::string m_name;         // if_name, left out when empty
    std::string m_description;  // if_description, left out when empty
};

class CPcapngFile
{
public:
    // Bytes buffered at most, and the age of the oldest buffered block at
    // which Flush() writes them: a SIGKILL loses at most either.
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    static constexpr int64_t kFlushAfterNanos = 100 * 1000 * 1000;

    CPcapngFile() = default;
    CPcapngFile(const CPcapngFile&) = delete;
    CPcapngFile& operator=(const CPcapngFile&) = delete;
    ~CPcapngFile();

    // Creates lpPath, or empties it when it exists, and writes the section
    // header (shb_userappl refApplication) and the interface at once. A
    // symbolic link is never followed (O_NOFOLLOW) and anything but a
    // regular file is refused, before it is emptied; "-" is standard output,
    // written as it is. 0, or -1 after reporting why.
    int32_t Open(const char* lpPath, const std::string& refApplication, const CPcapngInterfaceInfo& refInterface);

    // Appends one Enhanced Packet Block: the frame BuildUdpFrame makes of
    // nLength bytes at lpData (a datagram nOriginalLength bytes long on the
    // wire, when longer), at nTimeNs since the epoch (10^-9 s units; a time
    // before 1970 is written as 0), with one opt_comment per text (at most
    // 65535 bytes each). nNowNanos is the caller's monotonic clock, for the
    // buffer's age. 0, or -1 after reporting why.
    int32_t AddPacket(int64_t nTimeNs, const CFrameAddresses& refAddresses, uint16_t nIpId, const uint8_t* lpData,
                      std::size_t nLength, std::size_t nOriginalLength, const std::string_view* lpComments,
                      std::size_t nComments, int64_t nNowNanos);
    // Writes the buffer when its oldest block is kFlushAfterNanos old or
    // older by nNowNanos. 0, or -1 after reporting why.
    int32_t Flush(int64_t nNowNanos);
    // Writes the buffer now.
    int32_t WriteOut();
    // Writes the buffer, with bSync makes it durable (fdatasync; nothing on
    // a pipe or terminal) and closes the file. 0, or -1 after reporting why;
    // the file is closed either way.
    int32_t Close(bool bSync);
    // Writes the buffer and gives up the file without syncing it: its
    // descriptor into refFd, for the caller to fdatasync and close (or -1
    // for a file that has none to sync, standard output, already closed).
    // 0, or -1 after reporting why; the file is closed then.
    int32_t Detach(int& refFd);

    bool IsOpen() const { return m_fd >= 0; }
    bool Failed() const { return m_failed; }
    const std::string& Path() const { return m_path; }
    // The file's size once the buffer is written.
    uint64_t Size() const { return m_written + m_used; }
    uint64_t Packets() const { return m_packets; }

private:
    int32_t _Fail(const char* lpFormat, ...) __attribute__((format(printf, 2, 3)));
    // Reports a failed write of the buffer after nDone of its bytes went out.
    int32_t _WriteFailed(const char* lpCall, int nError, std::size_t nDone);
    uint8_t* _Reserve(std::size_t nLength, int64_t nNowNanos);
    void _Put16(uint8_t* lpAt, uint16_t nValue) const;
    void _Put32(uint8_t* lpAt, uint32_t nValue) const;
    // Writes one option at lpAt and returns the bytes it took.
    std::size_t _Option(uint8_t* lpAt, uint16_t nCode, const void* lpValue, std::size_t nLength) const;

    int m_fd = -1;
    bool m_ownFd = false;     // false for standard output
    bool m_regular = false;   // a regular file: can be cut back and synced
    bool m_failed = false;
    off_t m_base = 0;         // where the file starts in fd (standard output)
    std::string m_path;
    std::vector<uint8_t> m_buffer;
    std::size_t m_used = 0;
    int64_t m_oldestAt = 0;   // when the first block now buffered was added
    uint64_t m_written = 0;   // bytes in the file, all whole blocks
    uint64_t m_packets = 0;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_PCAPNG_WRITER_H
