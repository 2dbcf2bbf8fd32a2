/*
 * Builds pcapng blocks in one buffer and writes them to a file or to standard output. Open writes
 * the two header blocks, AddPacket lays each packet's block into space from _Reserve, and WriteOut
 * empties the buffer for _Reserve, Flush, Detach and Close alike. m_written counts bytes already
 * out and m_used those still buffered. The first failed write sets m_failed, which stays set until
 * the next Open.
 */
#include "PcapngWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "PcapngFormat.h"

namespace Kest_Tools
{

namespace
{

const char* KindOf(mode_t nMode)
{
    if (S_ISDIR(nMode))
        return "a directory";
    if (S_ISFIFO(nMode))
        return "a FIFO";
    if (S_ISCHR(nMode))
        return "a character device";
    if (S_ISBLK(nMode))
        return "a block device";
    if (S_ISSOCK(nMode))
        return "a socket";
    if (S_ISLNK(nMode))
        return "a symbolic link";
    return "not a regular file";
}

} // namespace

// What is still buffered is written, but not synced. A failure here shows only as the line on
// stderr.
CPcapngFile::~CPcapngFile()
{
    if (m_fd >= 0)
    {
        Close(false);
    }
}

// The result is -1 in every case, so that a caller can report and return in one statement. Text
// beyond 1023 characters is cut.
int32_t CPcapngFile::_Fail(const char* lpFormat, ...)
{
    char text[1024];
    va_list args;
    va_start(args, lpFormat);
    std::vsnprintf(text, sizeof(text), lpFormat, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
    return -1;
}

void CPcapngFile::_Put16(uint8_t* lpAt, uint16_t nValue) const
{
    std::memcpy(lpAt, &nValue, 2);
}

// The value goes out in host order; the magic in the section header tells a reader which order
// that is. memcpy leaves lpAt free of any alignment.
void CPcapngFile::_Put32(uint8_t* lpAt, uint32_t nValue) const
{
    std::memcpy(lpAt, &nValue, 4);
}

// The length field states the value without its padding, while the result counts it: a 1-byte
// value takes 4 + 4 = 8 bytes and an 8-byte one 12. nLength must not exceed 65535, the most the
// 16-bit field can state.
std::size_t CPcapngFile::_Option(uint8_t* lpAt, uint16_t nCode, const void* lpValue, std::size_t nLength) const
{
    _Put16(lpAt, nCode);
    _Put16(lpAt + 2, static_cast<uint16_t>(nLength));
    if (nLength > 0)
    {
        std::memcpy(lpAt + 4, lpValue, nLength);
    }
    const std::size_t padded = PcapngPadded(static_cast<uint32_t>(nLength));
    std::memset(lpAt + 4 + nLength, 0, padded - nLength);
    return 4 + padded;
}

int32_t CPcapngFile::Open(const char* lpPath, const std::string& refApplication,
                          const CPcapngInterfaceInfo& refInterface)
{
    // An object can be opened again: the earlier file is written and closed before its state is
    // reset.
    if (m_fd >= 0)
    {
        Close(false);
    }
    m_path = lpPath != nullptr ? lpPath : "";
    m_failed = false;
    m_used = 0;
    m_written = 0;
    m_packets = 0;
    m_base = 0;
    m_buffer.assign(kBufferBytes, 0);
    if (m_path == "-")
    {
        m_fd = STDOUT_FILENO;
        m_ownFd = false;
        struct stat status;
        m_regular = fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode);
        if (m_regular)
        {
            // Bytes in front of the present offset do not belong to this capture. _WriteFailed
            // adds m_base to what it keeps, so that a cut leaves them in place.
            const off_t at = lseek(m_fd, 0, SEEK_CUR);
            m_base = at > 0 ? at : 0;
        }
    }
    else
    {
        // What is there already decides before anything is opened: opening a
        // FIFO for writing would wait for its reader.
        struct stat status;
        if (lstat(m_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        {
            return _Fail("%s is %s; the recorder writes regular files only, and never through a link",
                         m_path.c_str(), KindOf(status.st_mode));
        }
        // There is no O_TRUNC, because the file is emptied only after fstat has shown it to be a
        // regular one. O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since
        // the lstat.
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0)
        {
            const int error = errno;
            if (error == ELOOP)
            {
                return _Fail("%s is a symbolic link; the recorder never writes through one (open O_NOFOLLOW: %s)",
                             m_path.c_str(), std::strerror(error));
            }
            return _Fail("%s: open: %s", m_path.c_str(), std::strerror(error));
        }
        // It may have changed between the look and the open.
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        {
            close(fd);
            return _Fail("%s is %s; the recorder writes regular files only", m_path.c_str(),
                         KindOf(status.st_mode));
        }
        if (ftruncate(fd, 0) != 0)
        {
            // Saved first, since close() may overwrite errno.
            const int error = errno;
            close(fd);
            return _Fail("%s: ftruncate: %s", m_path.c_str(), std::strerror(error));
        }
        // Non-blocking mode was wanted for the open alone.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        m_fd = fd;
        m_ownFd = true;
        m_regular = true;
    }

    // Section Header Block: magic, version 1.0, section length unknown.
    const std::size_t application = refApplication.size() > 65535 ? 65535 : refApplication.size();
    uint8_t* lpShb = m_buffer.data();
    // The first 8 bytes, block type and total length, are left for later: the length is known only
    // once the options are in.
    std::size_t at = 8;
    _Put32(lpShb + at, kPcapngByteOrderMagic);
    _Put16(lpShb + at + 4, kPcapngMajorVersion);
    _Put16(lpShb + at + 6, 0);
    // All ones stand for an unknown length, so this header need not be rewritten as packets are
    // added.
    const uint64_t unknown = UINT64_MAX;
    std::memcpy(lpShb + at + 8, &unknown, 8);
    at += kPcapngShbFixed;
    if (application > 0)
    {
        at += _Option(lpShb + at, kPcapngShbUserAppl, refApplication.data(), application);
    }
    at += _Option(lpShb + at, kPcapngOptEnd, nullptr, 0);
    _Put32(lpShb, kPcapngSectionHeader);
    // The total length stands at both ends of the block and counts its own last 4 bytes, hence at
    // + 4. A reader can walk the blocks in either direction with it.
    _Put32(lpShb + 4, static_cast<uint32_t>(at + 4));
    _Put32(lpShb + at, static_cast<uint32_t>(at + 4));
    at += 4;

    // Interface Description Block, nanosecond units.
    uint8_t* lpIdb = lpShb + at;
    std::size_t idb = 8;
    _Put16(lpIdb + idb, refInterface.m_linkType);
    _Put16(lpIdb + idb + 2, 0);
    _Put32(lpIdb + idb + 4, refInterface.m_snapLength);
    idb += kPcapngIdbFixed;
    // Longer names and descriptions are cut to 1024 bytes without a message.
    const std::size_t name = refInterface.m_name.size() > 1024 ? 1024 : refInterface.m_name.size();
    const std::size_t description = refInterface.m_description.size() > 1024 ? 1024 : refInterface.m_description.size();
    if (name > 0)
    {
        idb += _Option(lpIdb + idb, kPcapngIfName, refInterface.m_name.data(), name);
    }
    if (description > 0)
    {
        idb += _Option(lpIdb + idb, kPcapngIfDescription, refInterface.m_description.data(), description);
    }
    // The option's value is a negative power of ten: 9 means units of 10^-9 s, so AddPacket can
    // store nTimeNs unscaled.
    const uint8_t nanoseconds = 9;
    idb += _Option(lpIdb + idb, kPcapngIfTsresol, &nanoseconds, 1);
    idb += _Option(lpIdb + idb, kPcapngOptEnd, nullptr, 0);
    _Put32(lpIdb, kPcapngInterface);
    _Put32(lpIdb + 4, static_cast<uint32_t>(idb + 4));
    _Put32(lpIdb + idb, static_cast<uint32_t>(idb + 4));
    // Set directly and not through _Reserve. m_oldestAt is not needed, as the buffer is written
    // out on the next line.
    m_used = at + idb + 4;
    // On disk at once: a file that exists is a valid capture from the start.
    return WriteOut();
}

// Returns nLength bytes in one piece, writing the buffer out first when they do not fit behind
// m_used. The bytes count as used at once, so the caller must fill them all before anything is
// written. nLength must not exceed the buffer's size, which AddPacket checks beforehand. Null
// means that write failed and was reported.
uint8_t* CPcapngFile::_Reserve(std::size_t nLength, int64_t nNowNanos)
{
    if (m_used + nLength > m_buffer.size() && WriteOut() != 0)
    {
        return nullptr;
    }
    // The age is that of the first block in an empty buffer; later blocks do not renew it.
    if (m_used == 0)
    {
        m_oldestAt = nNowNanos;
    }
    uint8_t* lpAt = m_buffer.data() + m_used;
    m_used += nLength;
    return lpAt;
}

// Everything that can refuse the packet comes before _Reserve, and the block's exact length is
// computed there too. A refused packet therefore leaves no half-built block in the buffer.
int32_t CPcapngFile::AddPacket(int64_t nTimeNs, const CFrameAddresses& refAddresses, uint16_t nIpId,
                               const uint8_t* lpData, std::size_t nLength, std::size_t nOriginalLength,
                               const std::string_view* lpComments, std::size_t nComments, int64_t nNowNanos)
{
    if (m_fd < 0 || m_failed)
    {
        return m_failed ? -1 : _Fail("%s: a packet for a file that is not open", m_path.c_str());
    }
    // A caller without a wire length may pass 0; the packet then counts as complete.
    if (nOriginalLength < nLength)
    {
        nOriginalLength = nLength;
    }
    if (nOriginalLength > kMaxUdpPayload)
    {
        return _Fail("%s: a datagram of %zu bytes does not fit an IPv4 UDP frame", m_path.c_str(), nOriginalLength);
    }
    const uint32_t captured = static_cast<uint32_t>(kFrameHeaders + nLength);
    const uint32_t original = static_cast<uint32_t>(kFrameHeaders + nOriginalLength);
    // For 100 bytes of payload the frame is 142 bytes, padded to 144, and the block 8 + 20 + 144 +
    // 4 = 176. A comment of 8 bytes adds 12 and the end option 4, making 192.
    std::size_t length = 8 + kPcapngEpbFixed + PcapngPadded(captured) + 4;
    for (std::size_t i = 0; i < nComments; ++i)
    {
        if (lpComments[i].size() > 65535)
        {
            return _Fail("%s: a comment of %zu bytes is longer than an option holds", m_path.c_str(),
                         lpComments[i].size());
        }
        length += 4 + PcapngPadded(static_cast<uint32_t>(lpComments[i].size()));
    }
    if (nComments > 0)
    {
        length += 4;  // opt_endofopt
    }
    // A block is never split over two writes of the buffer, so it has to fit an empty one. A full
    // payload of kMaxUdpPayload does not: its frame alone is 65549 bytes against 65536.
    if (length > m_buffer.size())
    {
        return _Fail("%s: a packet block of %zu bytes is larger than the %zu-byte buffer", m_path.c_str(), length,
                     m_buffer.size());
    }
    uint8_t* lpBlock = _Reserve(length, nNowNanos);
    if (lpBlock == nullptr)
    {
        return -1;
    }
    const uint64_t stamp = nTimeNs < 0 ? 0 : static_cast<uint64_t>(nTimeNs);
    _Put32(lpBlock, kPcapngEnhancedPacket);
    _Put32(lpBlock + 4, static_cast<uint32_t>(length));
    _Put32(lpBlock + 8, 0);  // the one interface
    // The time is stored as two 32-bit halves, high one first: 5000000000 ns becomes 1 and
    // 705032704.
    _Put32(lpBlock + 12, static_cast<uint32_t>(stamp >> 32));
    _Put32(lpBlock + 16, static_cast<uint32_t>(stamp));
    _Put32(lpBlock + 20, captured);
    _Put32(lpBlock + 24, original);
    uint8_t* lpFrame = lpBlock + 28;
    // The frame is built in its final place, behind 8 bytes of block header and 20 of fixed
    // fields.
    BuildUdpFrame(refAddresses, nIpId, lpData, nLength, lpFrame, nOriginalLength);
    // The buffer is reused, so the padding would otherwise carry bytes of earlier blocks.
    std::memset(lpFrame + captured, 0, PcapngPadded(captured) - captured);
    std::size_t at = 28 + PcapngPadded(captured);
    for (std::size_t i = 0; i < nComments; ++i)
    {
        at += _Option(lpBlock + at, kPcapngOptComment, lpComments[i].data(), lpComments[i].size());
    }
    if (nComments > 0)
    {
        at += _Option(lpBlock + at, kPcapngOptEnd, nullptr, 0);
    }
    _Put32(lpBlock + at, static_cast<uint32_t>(length));
    ++m_packets;
    return 0;
}

// nNowNanos must come from the same clock as the times given to AddPacket, since the two are
// subtracted.
int32_t CPcapngFile::Flush(int64_t nNowNanos)
{
    if (m_fd < 0 || m_failed)
    {
        return m_failed ? -1 : 0;
    }
    if (m_used > 0 && nNowNanos - m_oldestAt >= kFlushAfterNanos)
    {
        return WriteOut();
    }
    return 0;
}

// write() may take only a part, so the loop goes on from done until all is out. m_written and
// m_used change only after that; on an error _WriteFailed sets them from the count in done.
int32_t CPcapngFile::WriteOut()
{
    if (m_failed)
    {
        return -1;
    }
    std::size_t done = 0;
    while (done < m_used)
    {
        const ssize_t n = write(m_fd, m_buffer.data() + done, m_used - done);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // Standard output may be non-blocking: wait for room.
            struct pollfd wait = {m_fd, POLLOUT, 0};
            // There is no time limit. If the reader goes away, poll returns and the next write
            // gets the error.
            poll(&wait, 1, -1);
            continue;
        }
        // A write of 0 bytes sets no errno and is reported as EIO.
        return _WriteFailed("write", n < 0 ? errno : EIO, done);
    }
    m_written += m_used;
    m_used = 0;
    return 0;
}

int32_t CPcapngFile::_WriteFailed(const char* lpCall, int nError, std::size_t nDone)
{
    // From here on WriteOut, AddPacket and Flush return -1 silently, so the failure is reported
    // once.
    m_failed = true;
    // The whole blocks of the buffer that reached the file stay; the rest,
    // a torn block included, goes.
    std::size_t whole = 0;
    uint64_t lost = 0;
    std::size_t at = 0;
    // The walk follows each block's own length field. With three packet blocks of 176 bytes and
    // nDone at 400, whole ends at 352 and the third packet counts as lost.
    while (at + 8 <= m_used)
    {
        uint32_t type;
        uint32_t length;
        std::memcpy(&type, m_buffer.data() + at, 4);
        std::memcpy(&length, m_buffer.data() + at + 4, 4);
        if (at + length <= nDone)
        {
            whole = at + length;
        }
        else if (type == kPcapngEnhancedPacket)
        {
            ++lost;
        }
        at += length;
    }
    const uint64_t kept = m_written + whole;
    std::string cut;
    if (m_regular)
    {
        if (ftruncate(m_fd, static_cast<off_t>(m_base + kept)) != 0)
        {
            cut = std::string(" (ftruncate to it failed too: ") + std::strerror(errno) + ")";
        }
    }
    else if (nDone > whole)
    {
        cut = " (standard output cannot be cut back: it ends inside a block)";
    }
    // Size() then matches what was kept, and nothing is left for Close to write.
    m_written = kept;
    m_used = 0;
    _Fail("%s: %s: %s; kept %" PRIu64 " bytes, up to the last whole block%s; data lost: %" PRIu64
          " packets not written",
          m_path.c_str(), lpCall, std::strerror(nError), kept, cut.c_str(), lost);
    return -1;
}

int32_t CPcapngFile::Detach(int& refFd)
{
    refFd = -1;
    if (m_fd < 0)
    {
        return 0;
    }
    // WriteOut runs only for a file that can be handed over. If it fails, Close sees m_failed,
    // writes nothing more and returns -1 without a second report. Standard output takes this way
    // too, and Close writes its buffer.
    if (!m_regular || !m_ownFd || m_failed || WriteOut() != 0)
    {
        return Close(false);
    }
    refFd = m_fd;
    m_fd = -1;
    return 0;
}

int32_t CPcapngFile::Close(bool bSync)
{
    if (m_fd < 0)
    {
        return 0;
    }
    int32_t result = m_failed ? -1 : WriteOut();
    // EINVAL and EROFS mean that the descriptor does not support syncing, which does not count as
    // a failure.
    if (result == 0 && bSync && m_regular && fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
    {
        m_failed = true;
        result = _Fail("%s: fdatasync: %s; its packets may not all be on the disk", m_path.c_str(),
                       std::strerror(errno));
    }
    // On Linux the descriptor is released even when close() returns EINTR, so that is neither
    // retried nor reported. An earlier failure keeps its own report.
    if (m_ownFd && close(m_fd) != 0 && result == 0 && errno != EINTR)
    {
        result = _Fail("%s: close: %s; the file may not hold every packet", m_path.c_str(), std::strerror(errno));
    }
    m_fd = -1;
    return result;
}

} // namespace Kest_Tools
