// kest_record_bench: what the recorder kest_gfex_record costs and what it
// takes to plan for, measured: its sustained rate from a ring written by
// this program's own slot writer (tmpfs and the work folder's disk), a
// warm drain, the bytes a datagram takes on file, the whole machine's CPU
// beside tcpdump behind the feed service, an hour at 100 000 datagrams/s
// extrapolated from a sample (raw, gzip, xz), and how closely a replay at
// speed 1 keeps the recorded spacing.
//
//   RecordBench.cpp         the command line, the processors, the run
//   RecordBenchSupport.cpp  processes, clocks, /proc, a reader's entry, files, the report
//   RecordBenchRing.cpp     the slot writer and the families that need no network
//   RecordBenchFeed.cpp     the families behind the feed service (tcpdump, hour, replay)
#ifndef KEST_RECORD_BENCH_H
#define KEST_RECORD_BENCH_H

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "KestGfexRing.h"
#include "KestGfexRingReaders.h"

namespace KestRecordBench
{

// ---------------------------------------------------------------- options

struct COptions
{
    bool m_quick = false;
    std::string m_out = ".";
    std::string m_tools;        // the folder of kest_gfex_record, kest_gfex_feed, kest_gfex_sim
    std::string m_diskDir;      // empty: OUT/record-disk (the work folder's disk)
    std::string m_tmpfsDir = "/dev/shm/kest-record-bench";
    std::vector<std::string> m_families;  // empty: all
    int m_reps = 0;             // 0: each family's own (Reps)
    double m_hourSeconds = 0;   // the hour family's sample; 0: 60, 3 with --quick
    std::vector<int> m_cpus;    // processors to use, in this order; empty: the most idle
};

// Which families run, in this order.
extern const char* const kFamilies[5];

// ---------------------------------------------------------------- clocks

inline int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t RealNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepMs(double dMs);

// ---------------------------------------------------------------- processors

std::vector<int> AllowedCpus();
// The allowed processors, the most idle over a 0.3 s look first, never the
// first processor (interrupts and housekeeping land there).
std::vector<int> CpusByIdleness(const std::vector<int>& refAllowed);
bool PinTo(int nCpu);
bool PinToAll(const std::vector<int>& refCpus);
// Busy ticks (user, nice, system, irq, softirq, steal) of every processor,
// indexed by processor, from /proc/stat; USER_HZ ticks.
std::vector<uint64_t> BusyTicks();
double TicksToSeconds(uint64_t nTicks);
// "0.12 0.30 0.45" of /proc/loadavg.
std::string LoadAverage();

// ---------------------------------------------------------------- processes

struct CSpawn
{
    std::vector<std::string> m_argv;  // m_argv[0] is run as execvp runs it
    std::string m_cwd;                // empty: this one
    std::string m_out;                // standard output into this file; empty: /dev/null
    std::string m_err;                // standard error; empty: /dev/null
    int m_cpu = -1;                   // >= 0: through taskset -c N; -1: every allowed processor
};

// The child's process id, or -1 after a line on stderr.
pid_t Spawn(const CSpawn& refSpawn, const std::vector<int>& refAllowed);

struct CExit
{
    bool m_exited = false;  // ended by itself (or by our signal) within the wait
    int m_status = -1;      // its exit status, or 128 + the signal
    double m_selfS = 0;     // its own user + system time
    double m_childrenS = 0; // that of the children it waited for (-z commands)
};

// Waits at most nTimeoutMs for pid to end; past that kills it (SIGKILL).
// Reads its own and its children's times before reaping it.
CExit WaitExit(pid_t nPid, int nTimeoutMs);
// A live (or ended, unreaped) process's own user + system time so far.
double ProcessSeconds(pid_t nPid);
// Whether the process has ended (without reaping it).
bool HasEnded(pid_t nPid);
// Waits at most nTimeoutMs for refText to show in the file; false when it
// did not, or nPid (when > 0) ended first.
bool WaitForText(const std::string& refPath, const std::string& refText, int nTimeoutMs, pid_t nPid = -1);
std::string ReadText(const std::string& refPath);
// The state letter of /proc/PID/stat ('R', 'S', 'T', ...), or 0.
char ProcState(pid_t nPid);
bool CommandFound(const std::string& refName);

// The recorder's summary line: "done: N datagrams in F files; overruns O,
// publisher drops D".
struct CRecorderSummary
{
    bool m_found = false;
    uint64_t m_packets = 0;
    uint64_t m_files = 0;
    uint64_t m_overruns = 0;
    uint64_t m_drops = 0;
};
CRecorderSummary ParseRecorderSummary(const std::string& refStderr);

// ---------------------------------------------------------------- a reader

// One reader's entry file of a ring (the recorder's), mapped read-only, and
// the ring's header: its progress without a system call.
class CReaderWatch
{
public:
    CReaderWatch() = default;
    ~CReaderWatch() { Detach(); }
    CReaderWatch(const CReaderWatch&) = delete;
    CReaderWatch& operator=(const CReaderWatch&) = delete;

    // Finds the entry of process nPid among the ring's readers, within
    // nTimeoutMs. false, with refWhy, when it cannot.
    bool Attach(const std::string& refRing, pid_t nPid, int nTimeoutMs, std::string& refWhy);
    void Detach();

    uint64_t Published() const { return m_ring.map != nullptr ? KestGfexRingHeaderOf(m_ring)->published.load() : 0; }
    uint64_t LastSequence() const { return m_entry != nullptr ? m_entry->last_sequence.load() : 0; }
    uint64_t Delivered() const { return m_entry != nullptr ? m_entry->delivered.load() : 0; }
    uint64_t Overruns() const { return m_entry != nullptr ? m_entry->overruns.load() : 0; }
    // Published and not yet taken (from its join until its first).
    uint64_t Lag() const;
    // Waits (spinning, then sleeping) until the reader has taken everything
    // published, at most nTimeoutMs; the monotonic time it did, or 0.
    int64_t WaitCaughtUp(int nTimeoutMs, bool bSpin) const;

private:
    KestGfexRingFile m_ring = {-1, -1, nullptr, {0, 0, 0}, 0, 0, 0, 0, 0, 0, 0};
    int m_fd = -1;
    const KestGfexRingReaderFile* m_file = nullptr;
    const KestGfexRingReaderEntry* m_entry = nullptr;
};

// Samples a reader's lag every 0.5 ms on a thread of its own: the largest,
// and each episode above a threshold (when it began, how long, its peak).
class CLagMonitor
{
public:
    struct CEpisode
    {
        double m_atS;     // since Start
        double m_ms;
        uint64_t m_peak;
    };

    void Start(const CReaderWatch& refWatch, uint64_t nThreshold);
    // Stops the thread; the episodes are then the caller's to read.
    void Stop();
    uint64_t MaxLag() const { return m_maxLag.load(); }
    const std::vector<CEpisode>& Episodes() const { return m_episodes; }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_maxLag{0};
    std::vector<CEpisode> m_episodes;  // the thread's until Stop
};

// ---------------------------------------------------------------- the recorder

struct CContext;

// kest_gfex_record RING ARGS... running, its stderr in a file, its entry
// in the ring's readers watched.
struct CRecorderRun
{
    pid_t m_pid = -1;
    std::string m_err;
    CReaderWatch m_watch;
};

struct CStopped
{
    CExit m_exit;
    CRecorderSummary m_summary;
};

// Starts the recorder (through taskset on nCpu when >= 0) and waits for its
// "recording ring" line and its reader entry. false, after a line saying
// why, when it did not start.
bool StartRecorder(const CContext& refContext, const std::string& refRing, const std::vector<std::string>& refArgs,
                   int nCpu, const std::string& refErrPath, CRecorderRun& refRun);
// SIGTERM, its end (it writes out, fdatasyncs and waits for its -z
// commands), its times and its summary.
CStopped StopRecorder(CRecorderRun& refRun);

// ---------------------------------------------------------------- files

// Every file of a folder whose name starts with refPrefix, with its size.
struct CFileSize
{
    std::string m_path;
    uint64_t m_bytes;
};
std::vector<CFileSize> FilesWithPrefix(const std::string& refDir, const std::string& refPrefix);
void RemoveWithPrefix(const std::string& refDir, const std::string& refPrefix);
bool MakeDirs(const std::string& refPath);

// One UDP datagram of a capture: a hash of its payload and its time.
struct CStamped
{
    uint64_t m_hash;
    int64_t m_ns;
};
// The datagrams to port nPort of a capture (pcap or pcapng), in order;
// false when it cannot be read.
bool ReadCapture(const std::string& refPath, uint16_t nPort, std::vector<CStamped>& refOut,
                 uint64_t* lpPayloadBytes = nullptr);

// ---------------------------------------------------------------- figures

// Percentile (0..1) of sorted values, nearest rank; 0 for none.
double Percentile(const std::vector<double>& refSorted, double dQuantile);
double Median(std::vector<double> values);

// What the run prints: its tables on standard output (and table lines kept
// for the caller's file), every figure also as a row of record.csv.
class CReport
{
public:
    void Print(const char* lpFormat, ...) __attribute__((format(printf, 2, 3)));
    void Figure(const std::string& refFamily, const std::string& refCase, const std::string& refMetric,
                double dValue);
    bool WriteCsv(const std::string& refPath) const;

private:
    struct CRow
    {
        std::string m_family;
        std::string m_case;
        std::string m_metric;
        double m_value;
    };
    std::vector<CRow> m_rows;
};

// ---------------------------------------------------------------- the run

struct CContext
{
    COptions m_opt;
    std::string m_record;  // the tools' paths
    std::string m_feed;
    std::string m_sim;
    std::vector<int> m_allowed;
    std::vector<int> m_cpus;  // to hand out, best first
    bool m_root = false;      // root outside a user namespace
    CReport m_report;

    // The processor of role nIndex (0, 1, ...), or -1 (unpinned) when the
    // run has fewer than nNeeded to hand out.
    int Cpu(std::size_t nIndex, std::size_t nNeeded) const
    {
        return m_cpus.size() >= nNeeded && nIndex < m_cpus.size() ? m_cpus[nIndex] : -1;
    }
    // --reps, or nDefault (1 with --quick).
    int Reps(int nDefault) const { return m_opt.m_reps > 0 ? m_opt.m_reps : m_opt.m_quick ? 1 : nDefault; }
    std::string Tmpfs() const { return m_opt.m_tmpfsDir; }
    std::string Disk() const { return m_opt.m_diskDir; }
};

// The families; each prints its tables and files its figures. false when
// a round could not be run at all (a tool did not start); a skipped family
// says why and is no failure.
bool RunRingFamilies(CContext& refContext, bool bRate, bool bDisk);
bool RunTcpdumpFamily(CContext& refContext);
bool RunHourFamily(CContext& refContext);
bool RunReplayFamily(CContext& refContext);

} // namespace KestRecordBench

#endif // KEST_RECORD_BENCH_H
