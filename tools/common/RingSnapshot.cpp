#include "RingSnapshot.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KestGfexRing.h"
#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

// A mapped file whose owner or group may cut it short while it is read:
// the read then takes SIGBUS, which this turns into a failed look. The
// handler is process-wide, but only a thread inside Guarded() jumps; any
// other SIGBUS gets the default action as before.
thread_local sigjmp_buf* t_lpBusJump = nullptr;
struct sigaction g_previousBus;

void OnBus(int nSignal, siginfo_t* lpInfo, void* lpContext)
{
    if (t_lpBusJump != nullptr)
    {
        siglongjmp(*t_lpBusJump, 1);
    }
    // Not ours: what was there before, or the default (the fault repeats
    // on return and ends the process).
    if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr)
    {
        g_previousBus.sa_sigaction(nSignal, lpInfo, lpContext);
        return;
    }
    if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN &&
        g_previousBus.sa_handler != nullptr)
    {
        g_previousBus.sa_handler(nSignal);
        return;
    }
    signal(SIGBUS, SIG_DFL);
}

void InstallBusHandler()
{
    static bool bInstalled = false;
    if (bInstalled)
    {
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &OnBus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previousBus);
    bInstalled = true;
}

// Runs refRead; false when the file under it vanished (SIGBUS).
template <typename TRead>
bool Guarded(TRead&& refRead)
{
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0)
    {
        t_lpBusJump = nullptr;
        return false;
    }
    t_lpBusJump = &jump;
    refRead();
    t_lpBusJump = nullptr;
    return true;
}

class CMappedFile
{
public:
    CMappedFile() : m_fd(-1), m_lpMap(nullptr), m_length(0), m_size(0) {}
    ~CMappedFile()
    {
        if (m_lpMap != nullptr)
        {
            ::munmap(m_lpMap, m_length);
        }
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }

    // Opens refPath read-only (a FIFO or a device does not block or take
    // the terminal) and maps its first nLength bytes, or fewer when the
    // file is shorter.
    bool Open(const std::string& refPath, std::size_t nLength, std::string& refWhy)
    {
        m_fd = ::open(refPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0)
        {
            refWhy = "open " + refPath + ": " + std::strerror(errno);
            return false;
        }
        struct stat info;
        if (::fstat(m_fd, &info) != 0)
        {
            refWhy = "fstat " + refPath + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode))
        {
            refWhy = refPath + " is not a regular file";
            return false;
        }
        m_size = static_cast<uint64_t>(info.st_size);
        m_length = m_size < nLength ? static_cast<std::size_t>(m_size) : nLength;
        if (m_length == 0)
        {
            return true;
        }
        void* lpMap = ::mmap(nullptr, m_length, PROT_READ, MAP_SHARED, m_fd, 0);
        if (lpMap == MAP_FAILED)
        {
            refWhy = "mmap " + refPath + ": " + std::strerror(errno);
            return false;
        }
        m_lpMap = lpMap;
        return true;
    }

    // Whether a process holds a write lock on [nStart, nStart + nLength).
    bool WriteLocked(off_t nStart, off_t nLength) const
    {
        struct flock lock;
        std::memset(&lock, 0, sizeof(lock));
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = nStart;
        lock.l_len = nLength;
        return ::fcntl(m_fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
    }

    const void* Map() const { return m_lpMap; }
    uint64_t Size() const { return m_size; }

private:
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    int m_fd;
    void* m_lpMap;
    std::size_t m_length;
    uint64_t m_size;
};

constexpr auto kRelaxed = std::memory_order_relaxed;

const char kFaulted[] =
    "could not be read: a page of it faulted (SIGBUS): the file was cut short, or its memory could not be had";

int64_t RealtimeNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ToNanos(now);
}

void ReadReaders(const std::string& refPath, const CRingSnapshot& refRing, CRingSnapshot& refOut)
{
    CMappedFile file;
    std::string why;
    if (!file.Open(refPath, KEST_GFEX_RING_READERS_FILE_SIZE, why))
    {
        refOut.m_readersWhy = why;
        return;
    }
    std::vector<CRingReader> readers;
    bool bValid = false;
    const bool bRead = Guarded([&] {
        if (file.Map() == nullptr || !KestGfexRingCheckReaders(file.Map(), file.Size()))
        {
            return;
        }
        bValid = true;
        for (uint32_t i = 0; i < KEST_GFEX_RING_READER_ENTRIES; ++i)
        {
            const off_t start =
                static_cast<off_t>(sizeof(KestGfexRingReadersHeader) + i * sizeof(KestGfexRingReaderEntry));
            if (!file.WriteLocked(start, sizeof(KestGfexRingReaderEntry)))
            {
                continue;
            }
            const KestGfexRingReaderEntry* lpEntry = KestGfexRingReaderAt(file.Map(), i);
            CRingReader reader;
            reader.m_index = i;
            reader.m_pid = lpEntry->pid.load(kRelaxed);
            reader.m_delivered = lpEntry->delivered.load(kRelaxed);
            reader.m_overruns = lpEntry->overruns.load(kRelaxed);
            reader.m_lastSequence = lpEntry->last_sequence.load(kRelaxed);
            reader.m_current = lpEntry->ring_created_ns.load(kRelaxed) == refRing.m_createdNs;
            // A reader ahead of the publisher is a writer's lie; show no lag.
            reader.m_lag = reader.m_current && reader.m_lastSequence <= refRing.m_published
                               ? refRing.m_published - reader.m_lastSequence
                               : 0;
            readers.push_back(reader);
        }
    });
    if (!bRead)
    {
        refOut.m_readersWhy = refPath + " " + kFaulted;
        return;
    }
    if (!bValid)
    {
        refOut.m_readersWhy = refPath + " is not a readers file of this layout (magic, version, entry size, count "
                                        "or file size)";
        return;
    }
    refOut.m_readers = readers;
    refOut.m_readersOk = true;
}

} // namespace

std::string RingPath(const std::string& refRing)
{
    return refRing.find('/') == std::string::npos ? std::string(KEST_GFEX_RING_DIR) + refRing : refRing;
}

std::string RingStateName(uint32_t nState)
{
    switch (nState)
    {
    case KEST_GFEX_RING_STATE_LIVE: return "live";
    case KEST_GFEX_RING_STATE_CLOSED: return "closed";
    default: return "state " + std::to_string(nState);
    }
}

bool TakeRingSnapshot(const std::string& refRing, int64_t nTimeoutNs, CRingSnapshot& refSnapshot, std::string& refWhy)
{
    InstallBusHandler();
    CRingSnapshot snapshot;
    snapshot.m_path = RingPath(refRing);
    const std::size_t slash = snapshot.m_path.rfind('/');
    snapshot.m_name = slash == std::string::npos ? snapshot.m_path : snapshot.m_path.substr(slash + 1);

    CMappedFile ring;
    if (!ring.Open(snapshot.m_path, KEST_GFEX_RING_HEADER_SIZE, refWhy))
    {
        return false;
    }
    int32_t check = KEST_GFEX_RING_TRUNCATED;
    const bool bRead = Guarded([&] {
        KestGfexRingLayout layout;
        check = ring.Map() == nullptr ? KEST_GFEX_RING_TRUNCATED
                                      : KestGfexRingCheckHeader(ring.Map(), ring.Size(), &layout);
        if (check != KEST_GFEX_RING_OK)
        {
            return;
        }
        const KestGfexRingHeader* lpHeader = static_cast<const KestGfexRingHeader*>(ring.Map());
        snapshot.m_slots = layout.slot_count;
        snapshot.m_createdNs = lpHeader->created_ns.load(kRelaxed);
        snapshot.m_pid = lpHeader->publisher_pid.load(kRelaxed);
        snapshot.m_state = lpHeader->state.load(std::memory_order_acquire);
        snapshot.m_published = lpHeader->published.load(std::memory_order_acquire);
        snapshot.m_received = lpHeader->received.load(kRelaxed);
        snapshot.m_l1 = lpHeader->l1.load(kRelaxed);
        snapshot.m_l2 = lpHeader->l2.load(kRelaxed);
        snapshot.m_other = lpHeader->other.load(kRelaxed);
        snapshot.m_drops = lpHeader->drops.load(kRelaxed);
        snapshot.m_atMonotonic = MonotonicNanos();
        snapshot.m_atRealtime = RealtimeNanos();
        snapshot.m_heartbeatAgeNs = snapshot.m_atMonotonic - lpHeader->heartbeat_ns.load(kRelaxed);
    });
    if (!bRead)
    {
        refWhy = snapshot.m_path + " " + kFaulted;
        return false;
    }
    if (check != KEST_GFEX_RING_OK)
    {
        refWhy = snapshot.m_path + " is not a ring of this layout: the check of its " +
                 KestGfexRingCheckName(check) + " failed";
        return false;
    }
    snapshot.m_locked = ring.WriteLocked(0, 1);
    if (snapshot.m_state != KEST_GFEX_RING_STATE_LIVE)
    {
        snapshot.m_notAlive = "the ring is " + RingStateName(snapshot.m_state);
    }
    else if (!snapshot.m_locked)
    {
        snapshot.m_notAlive = "no process holds the publisher's lock: it died";
    }
    else if (snapshot.m_heartbeatAgeNs > nTimeoutNs)
    {
        snapshot.m_notAlive = "the publisher's last heartbeat is older than the timeout: it stopped polling";
    }
    snapshot.m_alive = snapshot.m_notAlive.empty();
    ReadReaders(snapshot.m_path + KEST_GFEX_RING_READERS_SUFFIX, snapshot, snapshot);
    refSnapshot = snapshot;
    return true;
}

} // namespace Kest_Tools
