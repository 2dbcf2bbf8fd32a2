// The families that need no network: a ring written by the benchmark's
// own slot writer, as a publisher writes one (the rings' folder, the ring
// taking its name only once whole, the lock on byte 0, the header, the
// slots, the heartbeat), read by kest_gfex_record pinned with taskset and
// spinning, into a tmpfs and into the work folder's disk.
//
// - rate: paced rounds at rising rates and one unpaced, each long enough
//   to fill the ring many times over: does the recorder keep up without an
//   overrun, and how fast does it go when it cannot;
// - drain: the recorder stopped (SIGSTOP), a burst smaller than the ring
//   written, the recorder continued: how fast it works through a warm
//   backlog;
// - bytes: what one datagram of the simulator's mix takes on file;
// - disk: the paced rounds again into the work folder's disk, beside the
//   disk's own write rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "FeedModel.h"
#include "KestNetGfexMdApi.h"
#include "RecordBench.h"

namespace KestRecordBench
{

namespace
{

const char kRingName[] = "kest-record-bench";
const uint32_t kRingSlots = KEST_GFEX_RING_DEFAULT_SLOTS;  // the feed service's default
const uint16_t kPort = 30210;

// The datagrams the writer cycles through: the simulator's default mix
// (level 1, level-2 arbitrage and best, one each in turn, four instruments),
// each padded to a multiple of 8 so a slot's last word reads whole.
class CMix
{
public:
    explicit CMix(std::size_t nCount) : m_bytes(nCount * kStride), m_lengths(nCount)
    {
        const uint32_t weights[Kest_Tools::MIX_SLOTS] = {1, 1, 1, 0, 0};
        Kest_Tools::CFeedGenerator generator(1, 4, weights);
        std::size_t slot = 0;
        for (std::size_t i = 0; i < nCount; ++i)
        {
            m_lengths[i] = static_cast<uint32_t>(generator.Next(&m_bytes[i * kStride], kStride - 8, slot));
            m_payload += m_lengths[i];
        }
    }
    std::size_t Count() const { return m_lengths.size(); }
    const uint8_t* Data(std::size_t i) const { return &m_bytes[i * kStride]; }
    uint32_t Length(std::size_t i) const { return m_lengths[i]; }
    double MeanLength() const { return static_cast<double>(m_payload) / static_cast<double>(Count()); }

private:
    static const std::size_t kStride = 512;
    std::vector<uint8_t> m_bytes;
    std::vector<uint32_t> m_lengths;
    uint64_t m_payload = 0;
};

// A publisher of a ring, written by hand through the layout header: what
// a feed service does, without a socket. A thread keeps its heartbeat
// fresh, so the recorder never takes a pause between rounds for a stopped
// publisher.
class CSlotWriter
{
public:
    ~CSlotWriter() { Close(); }

    bool Open(const std::string& refName, uint32_t nSlots, std::string& refWhy)
    {
        m_name = refName;
        const std::string folder = std::string(KEST_GFEX_RING_DIR).substr(0, sizeof(KEST_GFEX_RING_DIR) - 2);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        {
            refWhy = "mkdir " + folder + ": " + std::strerror(errno);
            return false;
        }
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0)
        {
            refWhy = "open " + folder + ": " + std::strerror(errno);
            return false;
        }
        m_size = KEST_GFEX_RING_HEADER_SIZE + std::size_t{nSlots} * sizeof(KestGfexRingSlot);
        // Unnamed until whole, locked before anyone can open it.
        m_fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        bool ok = m_fd >= 0 && KestGfexRingTryLock(m_fd, 0, 1) && ::fchmod(m_fd, 0640) == 0 &&
                  ::posix_fallocate(m_fd, 0, static_cast<off_t>(m_size)) == 0;
        void* lpMap = ok ? ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_fd, 0)
                         : MAP_FAILED;
        if (lpMap == MAP_FAILED)
        {
            refWhy = "the ring file in " + folder + " (O_TMPFILE, lock, fallocate, mmap): " + std::strerror(errno);
            ::close(dirFd);
            return false;
        }
        m_header = static_cast<KestGfexRingHeader*>(lpMap);
        m_slots = reinterpret_cast<KestGfexRingSlot*>(static_cast<char*>(lpMap) + KEST_GFEX_RING_HEADER_SIZE);
        m_mask = nSlots - 1;
        m_header->version.store(KEST_GFEX_RING_VERSION, std::memory_order_relaxed);
        m_header->header_size.store(KEST_GFEX_RING_HEADER_SIZE, std::memory_order_relaxed);
        m_header->slot_size.store(sizeof(KestGfexRingSlot), std::memory_order_relaxed);
        m_header->data_size.store(KEST_GFEX_RING_DATA_SIZE, std::memory_order_relaxed);
        m_header->slot_count.store(nSlots, std::memory_order_relaxed);
        m_header->heartbeat_shift.store(KEST_GFEX_RING_HEARTBEAT_SHIFT, std::memory_order_relaxed);
        m_header->file_size.store(m_size, std::memory_order_relaxed);
        m_header->created_ns.store(RealNowNs(), std::memory_order_relaxed);
        m_header->publisher_pid.store(static_cast<int32_t>(::getpid()), std::memory_order_relaxed);
        m_header->group.store(htonl(0xEF060708u), std::memory_order_relaxed);       // 239.6.7.8
        m_header->interface_addr.store(htonl(0x7F000001u), std::memory_order_relaxed);  // 127.0.0.1
        m_header->port.store(kPort, std::memory_order_relaxed);
        m_header->receive_mode.store(KEST_GFEX_RING_SOURCE_SOCKET, std::memory_order_relaxed);
        m_header->rx_timestamp.store(KEST_GFEX_RING_STAMPS_SW, std::memory_order_relaxed);
        m_header->heartbeat_ns.store(NowNs(), std::memory_order_relaxed);
        m_header->state.store(KEST_GFEX_RING_STATE_LIVE, std::memory_order_relaxed);
        m_header->magic.store(KEST_GFEX_RING_MAGIC, std::memory_order_release);
        // The readers' folder (sticky, the group may add files), then the
        // ring's name through a temporary one.
        const std::string readers = refName + KEST_GFEX_RING_READERS_SUFFIX;
        ::mkdirat(dirFd, readers.c_str(), 0700);
        const int readersFd = ::openat(dirFd, readers.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = readersFd >= 0 && ::fchmod(readersFd, 01770) == 0;
        if (readersFd >= 0)
        {
            ::close(readersFd);
        }
        const std::string temporary = "." + refName + ".bench";
        ::unlinkat(dirFd, temporary.c_str(), 0);
        ok = ok && KestGfexRingLinkUnnamed(m_fd, dirFd, temporary.c_str()) == 0 &&
             ::renameat(dirFd, temporary.c_str(), dirFd, refName.c_str()) == 0;
        ::close(dirFd);
        if (!ok)
        {
            refWhy = "naming the ring " + refName + " (readers folder, link, rename): " + std::strerror(errno);
            Close();
            return false;
        }
        m_stop = false;
        m_beat = std::thread([this] {
            while (!m_stop.load())
            {
                m_header->received.store(m_header->published.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
                m_header->heartbeat_ns.store(NowNs(), std::memory_order_release);
                SleepMs(10);
            }
        });
        return true;
    }

    void Close()
    {
        m_stop = true;
        if (m_beat.joinable())
        {
            m_beat.join();
        }
        if (m_header != nullptr)
        {
            m_header->state.store(KEST_GFEX_RING_STATE_CLOSED, std::memory_order_release);
            ::munmap(m_header, m_size);
            m_header = nullptr;
            const std::string path = KEST_GFEX_RING_DIR + m_name;
            ::unlink(path.c_str());
            const std::string readers = path + KEST_GFEX_RING_READERS_SUFFIX;
            for (const CFileSize& refFile : FilesWithPrefix(readers, ""))
            {
                ::unlink(refFile.m_path.c_str());
            }
            ::rmdir(readers.c_str());
        }
        if (m_fd >= 0)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // The library publisher's slot protocol: odd while written, every store
    // after it a release, then even, then the header's count.
    void Write(const uint8_t* lpData, uint32_t nLength, int64_t nKernelNs)
    {
        const uint64_t n = ++m_published;
        KestGfexRingSlot* lpSlot = m_slots + ((n - 1) & m_mask);
        lpSlot->sequence.store(2 * n + 1, std::memory_order_relaxed);
        lpSlot->length.store(nLength, std::memory_order_release);
        lpSlot->original_length.store(nLength, std::memory_order_release);
        lpSlot->sources.store(KEST_RXTIME_KERNEL | KEST_RXTIME_POLL, std::memory_order_release);
        lpSlot->kernel_ns.store(nKernelNs, std::memory_order_release);
        lpSlot->card_ns.store(0, std::memory_order_release);
        lpSlot->xdp_ns.store(0, std::memory_order_release);
        lpSlot->poll_ns.store(nKernelNs + 900, std::memory_order_release);
        const uint32_t nWords = (nLength + 7) / 8;
        for (uint32_t i = 0; i < nWords; ++i)
        {
            uint64_t word;
            std::memcpy(&word, lpData + 8 * i, 8);
            lpSlot->data[i].store(word, std::memory_order_release);
        }
        lpSlot->sequence.store(2 * n, std::memory_order_release);
        m_header->published.store(n, std::memory_order_release);
    }

    uint64_t Published() const { return m_published; }

private:
    std::string m_name;
    int m_fd = -1;
    std::size_t m_size = 0;
    KestGfexRingHeader* m_header = nullptr;
    KestGfexRingSlot* m_slots = nullptr;
    uint64_t m_mask = 0;
    uint64_t m_published = 0;
    std::thread m_beat;
    std::atomic<bool> m_stop{false};
};

// Writes nCount datagrams of the mix, paced at dRate a second (0: as fast
// as it can); the lag of the watched reader is sampled every 1024.
struct CWriteResult
{
    int64_t m_startNs = 0;
    int64_t m_endNs = 0;
    uint64_t m_maxLag = 0;
};

CWriteResult WriteStream(CSlotWriter& refWriter, const CMix& refMix, uint64_t nCount, double dRate,
                         const CReaderWatch* lpWatch)
{
    CWriteResult result;
    const std::size_t mixCount = refMix.Count();
    std::size_t next = static_cast<std::size_t>(refWriter.Published() % mixCount);
    result.m_startNs = NowNs();
    const double nsPer = dRate > 0 ? 1e9 / dRate : 0;
    uint64_t i = 0;
    while (i < nCount)
    {
        if (nsPer > 0)
        {
            const int64_t due = result.m_startNs + static_cast<int64_t>(static_cast<double>(i) * nsPer);
            while (NowNs() < due)
            {
            }
        }
        // One stamp for 16 datagrams, a nanosecond apart: the recorder
        // formats each all the same.
        const int64_t stamp = RealNowNs();
        for (int k = 0; k < 16 && i < nCount; ++k, ++i)
        {
            refWriter.Write(refMix.Data(next), refMix.Length(next), stamp + k);
            next = next + 1 == mixCount ? 0 : next + 1;
        }
        if (lpWatch != nullptr && (i & 1023) < 16)
        {
            result.m_maxLag = std::max(result.m_maxLag, lpWatch->Lag());
        }
    }
    result.m_endNs = NowNs();
    return result;
}

// How a round's recorder writes: one file (removed after the round), one
// file rotated every 256 MB (-C 256: each written out before the next
// opens and synced beside the recording, every name new), or standard
// output into /dev/null (-w -).
enum EOutput
{
    OUT_FILE,
    OUT_ROTATED,
    OUT_NULL,
};

// kest_gfex_record on the bench's ring, spinning, on nCpu, into
// DIR/PREFIX.pcapng.
bool StartRingRecorder(CContext& refContext, const std::string& refDir, const std::string& refPrefix, int nCpu,
                       EOutput eOutput, CRecorderRun& refRecorder)
{
    std::vector<std::string> args = {"-w", eOutput == OUT_NULL ? "-" : refDir + "/" + refPrefix + ".pcapng",
                                     "--spin", "-i", "0"};
    if (eOutput == OUT_ROTATED)
    {
        args.insert(args.end(), {"-C", "256"});
    }
    return StartRecorder(refContext, kRingName, args, nCpu, refContext.Tmpfs() + "/" + refPrefix + ".err",
                         refRecorder);
}

struct CRateRow
{
    double m_asked = 0;        // 0: unpaced
    uint64_t m_written = 0;
    double m_writerRate = 0;
    uint64_t m_recorded = 0;
    uint64_t m_overruns = 0;
    uint64_t m_maxLag = 0;
    double m_recorderRate = 0; // what it took, from the first write until it had caught up
    double m_tailMs = 0;       // from the last write until it had caught up
    int m_status = -1;
};

// One round: a fresh recorder, nCount datagrams at dRate, the recorder's
// catch-up, its stop.
bool RateRound(CContext& refContext, CSlotWriter& refWriter, const CMix& refMix, const std::string& refDir,
               EOutput eOutput, int nRecorderCpu, double dRate, uint64_t nCount, CRateRow& refRow)
{
    CRecorderRun recorder;
    if (!StartRingRecorder(refContext, refDir, "rate", nRecorderCpu, eOutput, recorder))
    {
        return false;
    }
    const CWriteResult written = WriteStream(refWriter, refMix, nCount, dRate, &recorder.m_watch);
    const int64_t caught = recorder.m_watch.WaitCaughtUp(60000, true);
    const CStopped stopped = StopRecorder(recorder);
    RemoveWithPrefix(refDir, "rate");
    refRow.m_asked = dRate;
    refRow.m_written = nCount;
    refRow.m_writerRate = static_cast<double>(nCount) * 1e9 / static_cast<double>(written.m_endNs - written.m_startNs);
    refRow.m_recorded = stopped.m_summary.m_packets;
    refRow.m_overruns = stopped.m_summary.m_overruns;
    refRow.m_maxLag = written.m_maxLag;
    if (caught != 0)
    {
        refRow.m_recorderRate =
            static_cast<double>(stopped.m_summary.m_packets) * 1e9 / static_cast<double>(caught - written.m_startNs);
        refRow.m_tailMs = static_cast<double>(caught - written.m_endNs) / 1e6;
    }
    refRow.m_status = stopped.m_exit.m_status;
    return stopped.m_summary.m_found;
}

void PrintRateRows(CContext& refContext, const char* lpFamily, const std::vector<CRateRow>& refRows)
{
    CReport& report = refContext.m_report;
    report.Print("  %-10s %10s %12s %10s %10s %10s %12s %9s %6s\n", "asked/s", "written", "writer/s", "recorded",
                 "overruns", "max lag", "recorder/s", "tail ms", "exit");
    for (const CRateRow& refRow : refRows)
    {
        char asked[32];
        if (refRow.m_asked > 0)
        {
            std::snprintf(asked, sizeof(asked), "%.2fM", refRow.m_asked / 1e6);
        }
        else
        {
            std::snprintf(asked, sizeof(asked), "unpaced");
        }
        report.Print("  %-10s %10llu %11.2fM %10llu %10llu %10llu %11.2fM %9.1f %6d\n", asked,
                     static_cast<unsigned long long>(refRow.m_written), refRow.m_writerRate / 1e6,
                     static_cast<unsigned long long>(refRow.m_recorded),
                     static_cast<unsigned long long>(refRow.m_overruns),
                     static_cast<unsigned long long>(refRow.m_maxLag), refRow.m_recorderRate / 1e6, refRow.m_tailMs,
                     refRow.m_status);
        const std::string name = refRow.m_asked > 0 ? std::to_string(static_cast<long long>(refRow.m_asked)) : "unpaced";
        report.Figure(lpFamily, name, "writer_per_s", refRow.m_writerRate);
        report.Figure(lpFamily, name, "recorded", static_cast<double>(refRow.m_recorded));
        report.Figure(lpFamily, name, "overruns", static_cast<double>(refRow.m_overruns));
        report.Figure(lpFamily, name, "max_lag", static_cast<double>(refRow.m_maxLag));
        report.Figure(lpFamily, name, "recorder_per_s", refRow.m_recorderRate);
    }
}

// The paced ladder: each rate once a repetition, rising; a rate stays in the
// ladder until a repetition overran at it and at the rate above. Then the
// unpaced writer. Returns the highest rate every round of which, and of
// every lower rate, recorded without an overrun.
double Ladder(CContext& refContext, CSlotWriter& refWriter, const CMix& refMix, const std::string& refDir,
              EOutput eOutput, int nRecorderCpu, const std::vector<double>& refRates, double dSeconds, int nReps, const char* lpFamily,
              bool bUnpaced, bool& refFailed)
{
    std::vector<CRateRow> rows;
    std::vector<bool> clean(refRates.size(), true);
    std::vector<int> ran(refRates.size(), 0);
    for (int rep = 0; rep < nReps; ++rep)
    {
        // Up the ladder until two rates in a row overran.
        int overrunInARow = 0;
        for (std::size_t r = 0; r < refRates.size() && overrunInARow < 2; ++r)
        {
            CRateRow row;
            const uint64_t count = std::max<uint64_t>(static_cast<uint64_t>(refRates[r] * dSeconds), 4 * kRingSlots);
            if (!RateRound(refContext, refWriter, refMix, refDir, eOutput, nRecorderCpu, refRates[r], count, row))
            {
                refFailed = true;
                return 0;
            }
            rows.push_back(row);
            const bool ok = row.m_overruns == 0 && row.m_recorded == row.m_written;
            clean[r] = clean[r] && ok;
            ++ran[r];
            overrunInARow = ok ? 0 : overrunInARow + 1;
        }
    }
    if (bUnpaced)
    {
        for (int rep = 0; rep < nReps; ++rep)
        {
            CRateRow row;
            const uint64_t count = std::max<uint64_t>(static_cast<uint64_t>(12e6 * dSeconds), 4 * kRingSlots);
            if (!RateRound(refContext, refWriter, refMix, refDir, eOutput, nRecorderCpu, 0, count, row))
            {
                refFailed = true;
                return 0;
            }
            rows.push_back(row);
        }
    }
    PrintRateRows(refContext, lpFamily, rows);
    double sustained = 0;
    for (std::size_t r = 0; r < refRates.size() && clean[r] && ran[r] == nReps; ++r)
    {
        sustained = refRates[r];
    }
    return sustained;
}

// The disk's own rate: nBytes written in 1 MiB blocks, then fdatasync.
double DiskWriteRate(const std::string& refDir, uint64_t nBytes)
{
    const std::string path = refDir + "/disk-probe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return 0;
    }
    std::vector<char> block(1 << 20, 'x');
    const int64_t start = NowNs();
    bool ok = true;
    for (uint64_t done = 0; done < nBytes && ok; done += block.size())
    {
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ok = ok && ::fdatasync(fd) == 0;
    const int64_t end = NowNs();
    ::close(fd);
    ::unlink(path.c_str());
    return ok ? static_cast<double>(nBytes) * 1e9 / static_cast<double>(end - start) : 0;
}

} // namespace

bool RunRingFamilies(CContext& refContext, bool bRate, bool bDisk)
{
    CReport& report = refContext.m_report;
    const bool quick = refContext.m_opt.m_quick;
    const int reps = refContext.Reps(3);
    const int writerCpu = refContext.Cpu(0, 2);
    const int recorderCpu = refContext.Cpu(1, 2);
    report.Print("\n== recorder rate: a ring written by the benchmark's slot writer (no network) ==\n");
    if (writerCpu >= 0)
    {
        report.Print("writer on processor %d, kest_gfex_record --spin on processor %d (taskset); ring of %u slots\n",
                     writerCpu, recorderCpu, kRingSlots);
    }
    else
    {
        report.Print("fewer than 2 processors to hand out: writer and recorder UNPINNED; ring of %u slots\n",
                     kRingSlots);
    }
    const CMix mix(1024);
    CSlotWriter writer;
    std::string why;
    if (!writer.Open(kRingName, kRingSlots, why))
    {
        std::fprintf(stderr, "kest_record_bench: %s\n", why.c_str());
        return false;
    }
    if (!PinTo(writerCpu))
    {
        std::fprintf(stderr, "kest_record_bench: cannot pin the writer to processor %d\n", writerCpu);
    }
    bool failed = false;
    const double seconds = quick ? 0.05 : 1.0;

    if (bRate)
    {
        // The bytes of a datagram on file: one unrotated recording, paced
        // well within the recorder's rate.
        {
            CRecorderRun recorder;
            const uint64_t count = quick ? 20000 : 200000;
            if (!StartRingRecorder(refContext, refContext.Tmpfs(), "bytes", recorderCpu, OUT_FILE, recorder))
            {
                writer.Close();
                PinToAll(refContext.m_allowed);
                return false;
            }
            WriteStream(writer, mix, count, 500000, &recorder.m_watch);
            recorder.m_watch.WaitCaughtUp(60000, true);
            const CStopped stopped = StopRecorder(recorder);
            const std::vector<CFileSize> files = FilesWithPrefix(refContext.Tmpfs(), "bytes.pcapng");
            const uint64_t bytes = files.empty() ? 0 : files[0].m_bytes;
            RemoveWithPrefix(refContext.Tmpfs(), "bytes");
            const double perDatagram =
                stopped.m_summary.m_packets > 0 ? static_cast<double>(bytes) / stopped.m_summary.m_packets : 0;
            report.Print("\nbytes on file: %llu datagrams of the simulator's mix (mean payload %.1f bytes) took %llu "
                         "bytes: %.1f bytes a datagram\n",
                         static_cast<unsigned long long>(stopped.m_summary.m_packets), mix.MeanLength(),
                         static_cast<unsigned long long>(bytes), perDatagram);
            report.Print("  (an Enhanced Packet Block of 32 bytes, the 42 bytes of Ethernet, IPv4 and UDP headers, "
                         "the payload padded to 4, the time=kernel comment and the end of options, 20)\n");
            report.Figure("bytes", "mix", "bytes_per_datagram", perDatagram);
            report.Figure("bytes", "mix", "mean_payload", mix.MeanLength());
        }

        report.Print("\ntmpfs (%s), each paced round %.2f s or 4 rings at least, one file a round:\n",
                     refContext.Tmpfs().c_str(), seconds);
        const std::vector<double> rates = quick ? std::vector<double>{500e3}
                                                : std::vector<double>{0.5e6, 1e6, 1.5e6, 2e6, 2.25e6, 2.5e6, 2.75e6,
                                                                      3e6, 3.5e6, 4e6, 5e6, 6e6, 8e6};
        const double sustained = Ladder(refContext, writer, mix, refContext.Tmpfs(), OUT_FILE, recorderCpu, rates, seconds,
                                        reps, "rate_tmpfs", true, failed);
        if (!failed)
        {
            const bool judged = rates.back() >= 3e6;
            report.Print("sustained without overrun into tmpfs: %.2f M datagrams/s (the highest paced rate every "
                         "round of which, and of every lower rate, overran nothing; target >= 3 M/s: %s)\n",
                         sustained / 1e6,
                         !judged ? "not judged, the ladder stops below it" : sustained >= 3e6 ? "met" : "MISSED");
            report.Figure("rate_tmpfs", "sustained", "per_s", sustained);
        }

        // The warm drain: the recorder stopped, a burst written, continued;
        // into a file on tmpfs, and into /dev/null (-w -), which leaves the
        // recorder's own work alone.
        if (!failed)
        {
            report.Print("\nwarm drain: the recorder stopped (SIGSTOP), a burst smaller than the ring written into "
                         "it, then continued (SIGCONT) until it had caught up\n");
            report.Print("  %-22s %-8s %5s %12s %12s %12s %10s %10s\n", "into", "burst", "runs", "median/s", "min/s",
                         "max/s", "ns/dg", "overruns");
        }
        for (EOutput output : {OUT_FILE, OUT_NULL})
        {
            if (failed)
            {
                break;
            }
            const char* lpInto = output == OUT_FILE ? "a file on tmpfs" : "/dev/null (-w -)";
            CRecorderRun recorder;
            if (!StartRingRecorder(refContext, refContext.Tmpfs(), "drain", recorderCpu, output, recorder))
            {
                failed = true;
                break;
            }
            const std::vector<uint64_t> bursts = {8192, 32768, 60000};
            const int runs = quick ? 1 : 5;
            for (uint64_t burst : bursts)
            {
                std::vector<double> rates;
                for (int run = 0; run < runs; ++run)
                {
                    WriteStream(writer, mix, 1024, 0, nullptr);
                    recorder.m_watch.WaitCaughtUp(10000, true);
                    ::kill(recorder.m_pid, SIGSTOP);
                    for (int i = 0; i < 2000 && ProcState(recorder.m_pid) != 'T'; ++i)
                    {
                        SleepMs(0.5);
                    }
                    WriteStream(writer, mix, burst, 0, nullptr);
                    const int64_t resumed = NowNs();
                    ::kill(recorder.m_pid, SIGCONT);
                    const int64_t caught = recorder.m_watch.WaitCaughtUp(10000, true);
                    if (caught > resumed)
                    {
                        rates.push_back(static_cast<double>(burst) * 1e9 / static_cast<double>(caught - resumed));
                    }
                }
                std::sort(rates.begin(), rates.end());
                const double median = Median(rates);
                report.Print("  %-22s %-8llu %5zu %11.2fM %11.2fM %11.2fM %10.0f %10llu\n", lpInto,
                             static_cast<unsigned long long>(burst), rates.size(), median / 1e6,
                             rates.empty() ? 0 : rates.front() / 1e6, rates.empty() ? 0 : rates.back() / 1e6,
                             median > 0 ? 1e9 / median : 0, static_cast<unsigned long long>(recorder.m_watch.Overruns()));
                report.Figure(output == OUT_FILE ? "drain_tmpfs" : "drain_null", std::to_string(burst), "median_per_s",
                              median);
            }
            const CStopped stopped = StopRecorder(recorder);
            if (stopped.m_summary.m_overruns != 0)
            {
                report.Print("  the drain's recorder overran %llu datagrams\n",
                             static_cast<unsigned long long>(stopped.m_summary.m_overruns));
            }
            RemoveWithPrefix(refContext.Tmpfs(), "drain");
        }
    }

    if (bDisk && !failed)
    {
        const std::string dir = refContext.Disk();
        const double diskRate = DiskWriteRate(dir, quick ? (16u << 20) : (1024u << 20));
        const double diskSeconds = quick ? 0.05 : 2.0;
        report.Print("\nthe work folder's disk (%s): its own write rate %.0f MB/s (%s MiB in 1 MiB writes, then "
                     "fdatasync); each paced round %.2f s, -C 256 (each 256 MB file synced beside the "
                     "recording, after the next opens):\n",
                     dir.c_str(), diskRate / 1e6, quick ? "16" : "1024", diskSeconds);
        report.Figure("rate_disk", "disk", "write_bytes_per_s", diskRate);
        const std::vector<double> rates = quick ? std::vector<double>{200e3}
                                                : std::vector<double>{0.25e6, 0.5e6, 1e6, 1.5e6, 2e6, 3e6};
        const double sustained =
            Ladder(refContext, writer, mix, dir, OUT_ROTATED, recorderCpu, rates, diskSeconds, refContext.Reps(2), "rate_disk", false,
                   failed);
        if (!failed)
        {
            report.Print("sustained without overrun into the disk: %.2f M datagrams/s\n", sustained / 1e6);
            report.Figure("rate_disk", "sustained", "per_s", sustained);
        }
        RemoveWithPrefix(dir, "rate");
    }
    writer.Close();
    PinToAll(refContext.m_allowed);
    return !failed;
}

} // namespace KestRecordBench
