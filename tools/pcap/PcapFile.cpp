/*
 * Writes UDP datagrams as Ethernet frames into a pcap file and reads them back out of pcap and
 * pcapng captures. The writer collects frames in a temporary file that Close() renames over the
 * target, so a capture that fails or is abandoned leaves the old file alone; pipes and devices are
 * written directly. The reader picks libpcap or the block reader from the first bytes, brings both
 * to one CFrame in _NextFrame(), and Next() then checks the IPv4 and UDP headers in the order in
 * which their bytes can be relied on, counting each frame it drops under one reason.
 */
#include "PcapFile.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "PcapngFormat.h"

namespace Kest_Tools
{

namespace
{

constexpr std::size_t kEthernetHeader = 14;
// The header without options: exactly what the writer reserves, but only the least the reader
// accepts, which takes the real length from the packet.
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88a8;
constexpr uint8_t kProtoUdp = 17;
// tcpdump's default; large enough for any IPv4 datagram in one frame.
constexpr int kSnapLength = 262144;
// The sender's own address when a caller has none to give.
constexpr uint8_t kSourceMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Reads network order byte by byte, so the address needs no alignment: 0x08, 0x00 gives 0x0800.
uint16_t Load16(const uint8_t* lpData)
{
    return static_cast<uint16_t>((lpData[0] << 8) | lpData[1]);
}

// libpcap's error text without the "PATH: " it may start with, for a line
// that names the file already.
const char* WithoutPath(const char* lpError, const std::string& refPath)
{
    // A match of n characters proves that lpError[n] is still inside the string, and the colon
    // found there that lpError[n + 1] is too.
    const std::size_t n = refPath.size();
    return n != 0 && std::strncmp(lpError, refPath.c_str(), n) == 0 && lpError[n] == ':' && lpError[n + 1] == ' '
               ? lpError + n + 2
               : lpError;
}

} // namespace

// Text beyond 1023 bytes is cut. Callers with something to release ignore the returned -1 and
// clean up afterwards; neither Abandon() nor the reader's Close() clears m_error, so the reason
// outlives the cleanup.
int32_t CPcapErrorLog::_Fail(const char* lpFormat, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, lpFormat);
    vsnprintf(buffer, sizeof(buffer), lpFormat, args);
    va_end(args);
    m_error = buffer;
    // As the program's other errors start.
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, m_error.c_str());
    return -1;
}

const char* PcapLibraryVersion()
{
    return pcap_lib_version();
}

// ---------------------------------------------------------------- writer

CPcapWriter::~CPcapWriter()
{
    Abandon();
}

// Settles the target first, then creates the libpcap handle, then the file. Failures while opening
// the file leave m_dumper null and meet in one cleanup near the end. A capture still open from
// before is abandoned, not finished.
int32_t CPcapWriter::Open(const char* lpPath)
{
    Abandon();
    m_path = lpPath ? lpPath : "";
    m_target = m_path;
    m_tempPath.clear();
    // A link is replaced by what it names, not turned into a file.
    struct stat status;
    // libpcap takes "-" as standard output.
    bool bDirect = m_path == "-";
    if (!bDirect && lstat(m_path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    {
        char resolved[PATH_MAX];
        if (realpath(m_path.c_str(), resolved) != nullptr)
            m_target = resolved;
    }
    // Refills status for the resolved target; the mode copied further down comes from this call
    // and means something only when bExists is true.
    const bool bExists = !bDirect && stat(m_target.c_str(), &status) == 0;
    // A pipe or a device cannot be renamed over: write it as it is.
    bDirect = bDirect || (bExists && !S_ISREG(status.st_mode));
    // A handle without a device: it only supplies the link type and snapshot length for the file
    // header. Its time stamps are in microseconds, which Write() has to match.
    m_pcap = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (m_pcap == nullptr)
        return _Fail("cannot create a capture handle for %s", m_path.c_str());
    if (bDirect)
    {
        m_dumper = pcap_dump_open(m_pcap, m_path.c_str());
        if (m_dumper == nullptr)
            _Fail("cannot write capture %s: %s", m_path.c_str(), WithoutPath(pcap_geterr(m_pcap), m_path));
    }
    else
    {
        // Beside the target, so that the rename stays on one file system.
        const std::size_t slash = m_target.rfind('/');
        // The slash stays with the folder: out/a.pcap gives out/.a.pcap.XXXXXX, and a bare a.pcap
        // gives .a.pcap.XXXXXX in the current directory.
        const std::string folder = slash == std::string::npos ? std::string() : m_target.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
        std::string temp = folder + "." + name + ".XXXXXX";
        // Replaces the X's in place, so temp holds the real name afterwards. The file starts with
        // mode 0600, hence the fchmod() below.
        const int fd = mkstemp(&temp[0]);
        if (fd < 0)
        {
            _Fail("cannot write capture %s: %s", m_path.c_str(), strerror(errno));
        }
        else
        {
            // Noted as soon as the file exists, so that Abandon() removes it whatever fails next.
            m_tempPath = temp;
            // The mode the file would have had: the old one's, or as created anew.
            mode_t mode = 0;
            if (bExists)
            {
                // Keeps the permission bits and drops the file type that st_mode also holds.
                mode = status.st_mode & 07777;
            }
            else
            {
                // umask() can be read only by setting it, so the old value is put back at once. A
                // mask of 022 gives 0644.
                const mode_t mask = umask(0);
                umask(mask);
                mode = 0666 & ~mask;
            }
            FILE* lpFile = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
            if (lpFile == nullptr)
            {
                _Fail("cannot write capture %s: %s: %s", m_path.c_str(), m_tempPath.c_str(), strerror(errno));
                close(fd);
            }
            else
            {
                m_dumper = pcap_dump_fopen(m_pcap, lpFile);
                if (m_dumper == nullptr)
                {
                    _Fail("cannot write capture %s: %s", m_path.c_str(), WithoutPath(pcap_geterr(m_pcap), m_path));
                    fclose(lpFile);
                }
            }
        }
    }
    // The branches above have already reported the reason; this releases the handle and removes
    // the temporary file.
    if (m_dumper == nullptr)
    {
        Abandon();
        return -1;
    }
    // Sized once for the largest frame, so Write() builds every frame in place without allocating.
    m_frame.assign(kEthernetHeader + kIpv4Header + kUdpHeader + kMaxUdpPayload, 0);
    m_frames = 0;
    m_ipId = 0;
    _ClearError();
    return 0;
}

int32_t CPcapWriter::Write(const struct timespec& refTime, const CUdpAddress& refSrc, const CUdpAddress& refDst,
                           const void* lpData, std::size_t nLength)
{
    if (m_dumper == nullptr)
        return _Fail("write to a capture that is not open");
    // A null lpData is accepted for an empty datagram, which still becomes a frame of headers
    // alone.
    if (nLength > kMaxUdpPayload || (nLength > 0 && lpData == nullptr))
        return _Fail("datagram of %zu bytes does not fit an IPv4 UDP frame", nLength);

    CFrameAddresses addresses = {};
    const uint32_t dst = ntohl(refDst.m_addr);
    if ((dst >> 28) == 0xe)
        MulticastMac(refDst.m_addr, addresses.m_dstMac);
    else
        memset(addresses.m_dstMac, 0xff, 6);
    memcpy(addresses.m_srcMac, kSourceMac, 6);
    addresses.m_srcIp = refSrc.m_addr;
    addresses.m_dstIp = refDst.m_addr;
    addresses.m_srcPort = refSrc.m_port;
    addresses.m_dstPort = refDst.m_port;
    addresses.m_ttl = 1;
    addresses.m_fragmentable = true;
    // The IP identification goes up by one per frame and wraps to 0 after 65535.
    const std::size_t frameLength =
        BuildUdpFrame(addresses, m_ipId++, static_cast<const uint8_t*>(lpData), nLength, m_frame.data());

    struct pcap_pkthdr header;
    header.ts.tv_sec = refTime.tv_sec;
    // Microseconds, as the handle was opened: 123456789 ns is stored as 123456, the rest is lost.
    header.ts.tv_usec = refTime.tv_nsec / 1000;
    header.caplen = header.len = static_cast<bpf_u_int32>(frameLength);
    pcap_dump(reinterpret_cast<u_char*>(m_dumper), &header, m_frame.data());
    // pcap_dump() returns nothing, so the stream's error flag is the only sign of a failure.
    // Output is buffered: a full disk may show only at a later frame or in Close().
    if (ferror(pcap_dump_file(m_dumper)))
        return _Fail("cannot write capture %s: %s", m_path.c_str(), strerror(errno));
    ++m_frames;
    return 0;
}

// Flush, close, rename, in this order: the target is replaced only once the whole file has been
// handed to the system. Returns 0 when nothing is open.
int32_t CPcapWriter::Close()
{
    int32_t result = 0;
    if (m_dumper != nullptr)
    {
        // Checked before closing because pcap_dump_close() reports no errors.
        if (pcap_dump_flush(m_dumper) != 0 || ferror(pcap_dump_file(m_dumper)))
            result = _Fail("cannot write capture %s: %s", m_path.c_str(), strerror(errno));
        pcap_dump_close(m_dumper);
        m_dumper = nullptr;
        if (result == 0 && !m_tempPath.empty())
        {
            // Once renamed, the temporary name is forgotten so that Abandon() below has nothing to
            // unlink; after a failure it is still set and the file is removed there.
            if (rename(m_tempPath.c_str(), m_target.c_str()) == 0)
                m_tempPath.clear();
            else
                result = _Fail("cannot write capture %s: rename %s: %s", m_path.c_str(), m_tempPath.c_str(),
                               strerror(errno));
        }
    }
    Abandon();
    return result;
}

// May be called in any state and repeatedly: each resource is released only if held and then
// marked as gone. Close() relies on this to free m_pcap.
void CPcapWriter::Abandon()
{
    if (m_dumper != nullptr)
    {
        pcap_dump_close(m_dumper);
        m_dumper = nullptr;
    }
    if (m_pcap != nullptr)
    {
        pcap_close(m_pcap);
        m_pcap = nullptr;
    }
    if (!m_tempPath.empty())
    {
        unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

// ---------------------------------------------------------------- reader

namespace
{

// Must agree with the cases of _Ipv4Offset(): a type accepted here but not handled there would
// open and then have all its frames counted as m_notIpv4.
bool LinkTypeTaken(int nDlt)
{
    switch (nDlt)
    {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
        return true;
    default:
        return false;
    }
}

// A pcapng interface's LINKTYPE_ value as libpcap's API numbers it: the
// same but for raw IP.
int DltOf(uint16_t nLinkType)
{
    return nLinkType == kLinkTypeRaw ? DLT_RAW : nLinkType;
}

} // namespace

CPcapReader::~CPcapReader()
{
    Close();
}

// Either m_pcap owns the file or this class still does, never both, so a successful libpcap open
// must end with m_file cleared here without an fclose(). Counts, cut note and error text stay
// readable until the next Open().
void CPcapReader::Close()
{
    if (m_pcap != nullptr)
    {
        // libpcap closes the file it was handed.
        pcap_close(m_pcap);
        m_pcap = nullptr;
        m_file = nullptr;
    }
    if (m_file != nullptr)
    {
        if (m_file != stdin)
            fclose(m_file);
        m_file = nullptr;
    }
    m_pcapng.reset();
}

int32_t CPcapReader::Open(const char* lpPath)
{
    Close();
    m_path = lpPath ? lpPath : "";
    m_frames = 0;
    m_skipped = CPcapSkipCounts();
    m_cutNote.clear();
    _ClearError();

    m_file = m_path == "-" ? stdin : fopen(m_path.c_str(), "rbe");
    if (m_file == nullptr)
        return _Fail("%s is not a readable capture: %s", m_path.c_str(), strerror(errno));
    // The format from the first bytes: pcapng's section header is the same
    // in either byte order. A pipe gives back only one byte, which tells a
    // pcapng file (0x0a) from every pcap magic.
    uint8_t magic[4] = {0, 0, 0, 0};
    bool bPcapng = false;
    // Standard input may be a file already read in part, so the start is the current position, not
    // 0. Seeking to where the stream already stands tests whether it can seek at all.
    const long start = ftell(m_file);
    if (start >= 0 && fseek(m_file, start, SEEK_SET) == 0)
    {
        const std::size_t got = fread(magic, 1, sizeof(magic), m_file);
        // A file shorter than four bytes is left to libpcap, which refuses it with its own
        // message.
        bPcapng = got == sizeof(magic) && magic[0] == 0x0a && magic[1] == 0x0d && magic[2] == 0x0d &&
                  magic[3] == 0x0a;
        // A short read leaves the end-of-file flag set; it is cleared before the stream is handed
        // on.
        clearerr(m_file);
        fseek(m_file, start, SEEK_SET);
    }
    else
    {
        const int first = fgetc(m_file);
        bPcapng = first == 0x0a;
        if (first != EOF)
            ungetc(first, m_file);
    }

    if (bPcapng)
    {
        m_pcapng.reset(new (std::nothrow) CPcapngReader());
        if (!m_pcapng)
        {
            _Fail("%s: no memory for a reader", m_path.c_str());
            Close();
            return -1;
        }
        m_pcapng->OpenFile(m_file);
        // The first interface's link type is checked before any packet, as
        // libpcap checks a pcap file's.
        if (m_pcapng->ReadToPacket() < 0)
        {
            _Fail("%s is %s", m_path.c_str(), m_pcapng->Error().c_str());
            Close();
            return -1;
        }
        // Without any interface before the first packet or the end, Ethernet stands in so that the
        // check below passes.
        m_linkType = m_pcapng->Interfaces() > 0 ? DltOf(m_pcapng->LinkType(0)) : DLT_EN10MB;
    }
    else
    {
        char errbuf[PCAP_ERRBUF_SIZE];
        errbuf[0] = '\0';
        // libpcap scales the stamps of microsecond files too, so tv_usec holds nanoseconds for
        // either kind.
        m_pcap = pcap_fopen_offline_with_tstamp_precision(m_file, PCAP_TSTAMP_PRECISION_NANO, errbuf);
        if (m_pcap == nullptr)
        {
            _Fail("%s is not a readable capture: %s", m_path.c_str(), WithoutPath(errbuf, m_path));
            Close();
            return -1;
        }
        m_linkType = pcap_datalink(m_pcap);
    }
    // For pcapng this covers the first interface only. Packets of a later one with another link
    // type are judged one by one in Next() and skipped as m_notIpv4.
    if (!LinkTypeTaken(m_linkType))
    {
        const char* name = pcap_datalink_val_to_name(m_linkType);
        _Fail("%s: link type %s (%d) is not supported", m_path.c_str(), name ? name : "unknown", m_linkType);
        Close();
        return -1;
    }
    return 0;
}

int32_t CPcapReader::_Ipv4Offset(int nLinkType, const uint8_t* lpFrame, std::size_t nLength)
{
    std::size_t offset = 0;
    uint16_t etherType = 0;
    switch (nLinkType)
    {
    case DLT_EN10MB:
        if (nLength < kEthernetHeader)
            return -1;
        etherType = Load16(lpFrame + 12);
        offset = kEthernetHeader;
        // Each tag adds four bytes, two of tag data and then the next EtherType. With one tag the
        // type is read at 16 and the IPv4 header starts at 18; the bound keeps the read inside the
        // captured bytes.
        while ((etherType == kEtherTypeVlan || etherType == kEtherTypeQinQ) && offset + 4 <= nLength)
        {
            etherType = Load16(lpFrame + offset + 2);
            offset += 4;
        }
        return etherType == kEtherTypeIpv4 ? static_cast<int32_t>(offset) : -1;
    // The cooked header has 16 bytes with the protocol in the last two; its second version has 20
    // with the protocol in the first two.
    case DLT_LINUX_SLL:
        if (nLength < 16)
            return -1;
        return Load16(lpFrame + 14) == kEtherTypeIpv4 ? 16 : -1;
    case DLT_LINUX_SLL2:
        if (nLength < 20)
            return -1;
        return Load16(lpFrame) == kEtherTypeIpv4 ? 20 : -1;
    case DLT_RAW:
    case DLT_IPV4:
        // No link header here: the version nibble of the first byte decides.
        return (nLength > 0 && (lpFrame[0] >> 4) == 4) ? 0 : -1;
    case DLT_NULL:
    case DLT_LOOP:
    {
        if (nLength < 4)
            return -1;
        // DLT_NULL stores the family in the writer's byte order, DLT_LOOP
        // in network order; AF_INET is 2 everywhere that matters.
        uint32_t family;
        memcpy(&family, lpFrame, 4);
        return (family == 2 || family == htonl(2)) ? 4 : -1;
    }
    default:
        return -1;
    }
}

// Returns 1, 0 or -1 as Next() does. The data and comments in refFrame belong to the reader behind
// it and are not copied.
int32_t CPcapReader::_NextFrame(CFrame& refFrame)
{
    if (m_pcapng)
    {
        CPcapngPacket packet;
        const int32_t rc = m_pcapng->Next(packet);
        // The empty note is the guard that keeps further calls after the end from printing the
        // line again.
        if (rc == 0 && m_pcapng->Cut() && m_cutNote.empty())
        {
            // A writer killed or out of space: what is whole is read, and
            // where it ends is said once, not as a failure.
            char note[512];
            if (m_pcapng->CutBlockLength() != 0)
                snprintf(note, sizeof(note), "%s: cut at byte %llu inside a block of %lu bytes; read to the last whole block",
                         m_path.c_str(), static_cast<unsigned long long>(m_pcapng->CutAt()),
                         static_cast<unsigned long>(m_pcapng->CutBlockLength()));
            else
                snprintf(note, sizeof(note), "%s: cut at byte %llu inside a block's header; read to the last whole block",
                         m_path.c_str(), static_cast<unsigned long long>(m_pcapng->CutAt()));
            m_cutNote = note;
            fprintf(stderr, "%s: %s\n", program_invocation_short_name, note);
        }
        if (rc < 0)
            return _Fail("%s is %s (after %llu frames)", m_path.c_str(), m_pcapng->Error().c_str(),
                         static_cast<unsigned long long>(m_frames));
        if (rc == 0)
            return 0;
        refFrame.m_data = packet.m_data;
        refFrame.m_captured = packet.m_capturedLength;
        refFrame.m_original = packet.m_originalLength;
        refFrame.m_linkType = DltOf(packet.m_linkType);
        refFrame.m_time = packet.m_time;
        refFrame.m_comments = packet.m_comments;
        refFrame.m_commentCount = packet.m_commentCount;
        return 1;
    }
    struct pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    const int rc = pcap_next_ex(m_pcap, &header, &frame);
    // For a file this is the normal end; any result other than 1 is then damage.
    if (rc == PCAP_ERROR_BREAK)
        return 0;
    if (rc != 1)
        return _Fail("%s is damaged after %llu frames: %s", m_path.c_str(), static_cast<unsigned long long>(m_frames),
                     WithoutPath(pcap_geterr(m_pcap), m_path));
    refFrame.m_data = frame;
    refFrame.m_captured = header->caplen;
    refFrame.m_original = header->len;
    refFrame.m_linkType = m_linkType;
    refFrame.m_time.tv_sec = header->ts.tv_sec;
    refFrame.m_time.tv_nsec = header->ts.tv_usec; // nanoseconds: opened with nano precision
    refFrame.m_comments = nullptr;
    refFrame.m_commentCount = 0;
    return 1;
}

int32_t CPcapReader::Next(CPcapDatagram& refDatagram)
{
    if (m_pcap == nullptr && !m_pcapng)
        return _Fail("read from a capture that is not open");

    for (;;)
    {
        CFrame frame;
        const int32_t rc = _NextFrame(frame);
        if (rc <= 0)
            return rc;
        // Counted before the checks, and each skip below adds to exactly one reason, so Frames()
        // is the datagrams handed out plus the sum of Skipped().
        ++m_frames;

        const std::size_t caplen = frame.m_captured;
        const int32_t ipOffset = _Ipv4Offset(frame.m_linkType, frame.m_data, caplen);
        if (ipOffset < 0)
        {
            ++m_skipped.m_notIpv4;
            continue;
        }
        const uint8_t* ip = frame.m_data + ipOffset;
        const std::size_t ipAvail = caplen - static_cast<std::size_t>(ipOffset);
        // Length on the wire from the IPv4 header on, held at 0 because the subtraction is
        // unsigned.
        const std::size_t ipWire = frame.m_original > static_cast<std::size_t>(ipOffset)
                                       ? frame.m_original - static_cast<std::size_t>(ipOffset)
                                       : 0;
        if (ipAvail < kIpv4Header)
        {
            // Too few bytes captured: truncated if the wire had a full header, malformed if the
            // packet itself was that short.
            ++(ipWire >= kIpv4Header ? m_skipped.m_truncated : m_skipped.m_malformed);
            continue;
        }
        // The low nibble counts 32-bit words: 5 means 20 bytes, 15 the most, 60.
        const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        const std::size_t total = Load16(ip + 2);
        // A total below ipWire is fine, since short Ethernet frames are padded; the padding is
        // left out because lengths from here on come from total.
        if ((ip[0] >> 4) != 4 || ihl < kIpv4Header || total < ihl || total > ipWire)
        {
            ++m_skipped.m_malformed;
            continue;
        }
        if (ip[9] != kProtoUdp)
        {
            ++m_skipped.m_notUdp;
            continue;
        }
        // Any fragment offset, or more fragments to come: not a whole datagram.
        if ((Load16(ip + 6) & 0x3fff) != 0)
        {
            ++m_skipped.m_fragments;
            continue;
        }
        const uint8_t* udp = ip + ihl;
        std::size_t stored = 0;
        if (total > ipAvail)
        {
            // Cut by the snapshot length: taken only with its UDP header and
            // enough of its payload.
            const std::size_t held = ipAvail >= ihl + kUdpHeader ? ipAvail - ihl - kUdpHeader : 0;
            if (m_keepCut == 0 || held < m_keepCut)
            {
                ++m_skipped.m_truncated;
                continue;
            }
            stored = held;
        }
        // The length field is read only if the IPv4 payload has room for a UDP header; otherwise 0
        // leads to malformed.
        const std::size_t udpLength = total - ihl >= kUdpHeader ? Load16(udp + 4) : 0;
        if (udpLength < kUdpHeader || udpLength > total - ihl)
        {
            ++m_skipped.m_malformed;
            continue;
        }
        const std::size_t payload = udpLength - kUdpHeader;
        // A whole datagram is stored in full. A cut one is limited to payload, since the UDP
        // length may end before the IPv4 total and the bytes between are not part of the datagram.
        if (total <= ipAvail || stored > payload)
        {
            stored = payload;
        }

        refDatagram.m_time = frame.m_time;
        // Addresses are copied as they stand, in network order, by memcpy() because ip may be
        // unaligned; Load16() turns the ports into host order.
        memcpy(&refDatagram.m_src.m_addr, ip + 12, 4);
        memcpy(&refDatagram.m_dst.m_addr, ip + 16, 4);
        refDatagram.m_src.m_port = Load16(udp);
        refDatagram.m_dst.m_port = Load16(udp + 2);
        refDatagram.m_data = udp + kUdpHeader;
        refDatagram.m_length = stored;
        refDatagram.m_originalLength = payload;
        refDatagram.m_comments = frame.m_comments;
        refDatagram.m_commentCount = frame.m_commentCount;
        return 1;
    }
}

} // namespace Kest_Tools
