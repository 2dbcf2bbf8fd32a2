// The recorder's file side (kest_gfex_record RING -w FILE): every datagram
// a ring's publisher took, as a whole Ethernet/IPv4/UDP frame in pcapng
// files kept for years, rotated as tcpdump rotates its -w files.
//
// The contract:
// - Each file is a Section Header Block (shb_userappl: the program and its
//   release), one Interface Description Block (Ethernet, snap length
//   kFrameHeaders + kRecordMaxPayload, if_tsresol 9: nanoseconds), then one
//   Enhanced Packet Block per datagram, all in the host's byte order. The
//   frame goes to the group and port from the publisher's interface address,
//   source port = the group's port, to the group's multicast MAC from MAC
//   0, TTL 1, both checksums right. A datagram the publisher cut (stored
//   shorter than its original length) has IPv4 and UDP lengths that state
//   the original, a captured length shorter than its original length, and
//   UDP checksum 0 ("none": the bytes it covers are not all there).
// - Each packet's time is the caller's, in nanoseconds since the epoch;
//   its first comment says where it came from (time=xdp|kernel|poll|record,
//   then card_ns=N when the card stamped it), and the first packet after a
//   gap has a second: gap=N datagrams missing (A overrun here, B dropped by
//   the publisher). The reading tools parse the same words (below).
// - At most kRecordBufferBytes (64 KiB) of blocks wait in memory; they are
//   written with write(2) when the next block would not fit, and by
//   Flush(now) once the oldest of them is kRecordFlushNanos (100 ms) old.
//   A SIGKILL loses at most that much or that long, and the file on disk
//   ends at a whole block except while one write is under way.
// - A failed write (a full disk) cuts the file back to its last whole
//   block and reports one line naming the file, the call, the error, the
//   bytes kept and the packets lost; Write() gives -1, the caller stops
//   (exit 1).
// - Rotation is tcpdump's: -G SECONDS (strftime(3) of local time in the
//   name, checked before each packet, -W COUNT files then exit 0), -C
//   MILLIONS of bytes (checked before each packet: FILE, FILE1, FILE2...,
//   with -W zero-padded and cycling), both together, -z COMMAND run as
//   `COMMAND FILE` on each file a rotation closed, without a shell, at
//   the lowest priority, in parallel; its failure is reported, not fatal.
//   A file is written out whole before the next one is opened, and then
//   fdatasync'd by a thread of the recorder's beside it (a sync of a large
//   file can take seconds, during which the ring would overrun), before it
//   goes to -z; a failed sync stops the recording as a failed write does.
//   Names that exist are overwritten, but never through a symbolic link
//   and never unless a regular file; "-" is standard output, unrotated.
//
// Lines go to stderr, starting with the program's name.
#ifndef KEST_TOOLS_RECORD_FILE_H
#define KEST_TOOLS_RECORD_FILE_H

#include <netinet/in.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PcapngWriter.h"

namespace CLI
{
class App;
}

namespace Kest_Tools
{

// A ring slot's payload at most, and so a packet block's.
constexpr std::size_t kRecordMaxPayload = 1024;
constexpr std::size_t kRecordBufferBytes = CPcapngFile::kBufferBytes;
constexpr int64_t kRecordFlushNanos = CPcapngFile::kFlushAfterNanos;

// ---------------------------------------------------------------- the words

// Where a packet's time came from: the XDP program's stamp, the kernel's,
// the publisher's poll, or the recorder's own read of the ring.
enum ETimeSource
{
    TIME_XDP,
    TIME_KERNEL,
    TIME_POLL,
    TIME_RECORD,
};

// "xdp", "kernel", "poll", "record".
const char* TimeSourceName(ETimeSource eSource);
// "time=<source>" and, with bCard, " card_ns=<nCardNs>", into lpText
// (nSize bytes, 64 are always enough); returns its length.
std::size_t FormatTimeComment(ETimeSource eSource, bool bCard, int64_t nCardNs, char* lpText, std::size_t nSize);
// "gap=<N> datagrams missing (<A> overrun here, <B> dropped by the
// publisher)" with N = A + B (128 bytes are always enough); its length.
std::size_t FormatGapComment(uint64_t nOverrun, uint64_t nDropped, char* lpText, std::size_t nSize);
// The same words read back, exactly as written (nothing before, after or
// between them); false for any other text.
bool ParseTimeComment(std::string_view text, ETimeSource& refSource, bool& refCard, int64_t& refCardNs);
bool ParseGapComment(std::string_view text, uint64_t& refMissing, uint64_t& refOverrun, uint64_t& refDropped);

// ---------------------------------------------------------------- options

// -w, -C, -G, -W and -z as tcpdump takes them; 0 or empty: not given.
struct CRecordFileOptions
{
    std::string m_path;             // -w FILE ("-": standard output)
    uint64_t m_fileSizeMillions = 0;  // -C: millions of bytes (10^6)
    uint64_t m_rotateSeconds = 0;   // -G
    uint64_t m_fileCount = 0;       // -W
    std::string m_postRotate;       // -z COMMAND
};

// Adds the options to a tool's app (PrepareToolApp) in group "Output
// files", with their checks: -w is required and not empty; -W and -z need
// -C or -G; -C and -G refuse "-w -"; -z names a command found in PATH (or a
// path that can be run). A refusal reads as the tools' others do
// ("TOOL: --file-count: needs -C or -G", then "Try 'TOOL --help'.");
// ParseToolArgs runs them.
void AddRecordFileOptions(CLI::App& refApp, CRecordFileOptions& refOptions);

// The file a -z command runs: the command itself when it holds a slash,
// else the first executable of that name in PATH; empty when there is none.
std::string FindRecordCommand(const std::string& refCommand);

// ---------------------------------------------------------------- the files

// What every packet of the recording shares.
struct CRecordStream
{
    in_addr_t m_group = 0;      // network order, as the ring's header gives it
    uint16_t m_port = 0;        // host order
    in_addr_t m_interface = 0;  // the publisher's interface address, network order
    std::string m_name;         // the interface's if_name (e.g. the ring), may be empty
    std::string m_application;  // shb_userappl; empty: "kest_gfex_record <release>"
};

// One datagram as the ring gives it.
struct CRecordPacket
{
    const uint8_t* m_data = nullptr;
    std::size_t m_length = 0;           // bytes at m_data; past kRecordMaxPayload they are cut
    std::size_t m_originalLength = 0;   // on the wire; less than m_length means m_length
    int64_t m_timeNs = 0;               // CLOCK_REALTIME nanoseconds
    ETimeSource m_source = TIME_RECORD;
    bool m_hasCardNs = false;
    int64_t m_cardNs = 0;               // on the card's own clock
    // Datagrams missing just before this one: the recorder's overruns, and
    // those the publisher dropped; both 0 when none are.
    uint64_t m_gapOverrun = 0;
    uint64_t m_gapDropped = 0;
};

// The clocks the files run on; a test drives its own.
class CRecordClock
{
public:
    virtual ~CRecordClock() = default;
    virtual int64_t RealtimeNanos() = 0;   // -G and the names' strftime
    virtual int64_t MonotonicNanos() = 0;  // the buffer's age
};

class CRecordFile
{
public:
    // lpClock null: the system's CLOCK_REALTIME and CLOCK_MONOTONIC.
    explicit CRecordFile(CRecordClock* lpClock = nullptr);
    CRecordFile(const CRecordFile&) = delete;
    CRecordFile& operator=(const CRecordFile&) = delete;
    // Closes as Close() does.
    ~CRecordFile();

    // Opens the first file. 0, or -1 after reporting why.
    int32_t Open(const CRecordFileOptions& refOptions, const CRecordStream& refStream);
    // Rotates when due, then adds the packet. 0 written; 1 the -G file limit
    // (-W) is reached: the last file is closed, the packet not written, the
    // caller ends with 0; -1 after reporting a failure: the caller ends
    // with 1.
    int32_t Write(const CRecordPacket& refPacket);
    // Called now and then (every few milliseconds): writes the buffer once
    // its oldest block is kRecordFlushNanos old by nNowNanos (the clock's
    // MonotonicNanos()), and reaps finished -z commands. 0, or -1 as Write().
    int32_t Flush(int64_t nNowNanos);
    // Writes out, fdatasyncs and closes the file, waits for the rotated
    // files' syncs (and hands them to -z), then for the -z commands still
    // running. 0, or -1 when the last file could not be written whole or a
    // rotated one not synced.
    int32_t Close();

    // The file now written.
    const std::string& FileName() const { return m_file.Path(); }
    uint64_t Packets() const { return m_packets; }
    // Files opened so far.
    uint64_t Files() const { return m_files; }

private:
    struct CChild
    {
        pid_t m_pid;
        std::string m_file;
    };

    int64_t _Realtime();
    int64_t _Monotonic();
    // tcpdump's name: FILE (strftime'd with -G), then nCount padded to
    // nWidth digits unless both are 0. False when it cannot be made.
    bool _MakeName(uint64_t nCount, int nWidth, std::string& refName);
    int32_t _OpenNamed(const std::string& refName);
    int32_t _CloseForRotation();
    void _PostRotate(const std::string& refFile);
    void _Reap(bool bWait);
    // The rotated files' syncs: queued here, made by m_syncer, reported
    // (and handed to -z) by the recording thread. -1 when one failed.
    void _QueueSync(int fd, const std::string& refFile);
    void _SyncLoop();
    int32_t _TakeSynced();
    void _StopSyncer();

    CRecordClock* m_clock;
    CRecordFileOptions m_options;
    CRecordStream m_stream;
    CPcapngInterfaceInfo m_interface;
    CFrameAddresses m_addresses;
    CPcapngFile m_file;
    int m_countWidth = 0;       // tcpdump's WflagChars
    int64_t m_rotatedAt = 0;    // seconds: tcpdump's Gflag_time
    uint64_t m_rotations = 0;   // -G rotations: tcpdump's Gflag_count
    uint64_t m_sizeCount = 0;   // -C file number: tcpdump's Cflag_count
    bool m_open = false;
    bool m_ended = false;       // the -W limit of -G was reached
    uint64_t m_packets = 0;
    uint64_t m_files = 0;
    std::vector<CChild> m_children;

    struct CSync
    {
        int m_fd;
        std::string m_file;
        int m_error;  // errno of a failed fdatasync or close, 0
    };
    std::mutex m_syncMutex;
    std::condition_variable m_syncWake;
    std::deque<CSync> m_toSync;
    std::deque<CSync> m_synced;
    bool m_syncStop = false;
    std::thread m_syncer;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_RECORD_FILE_H
