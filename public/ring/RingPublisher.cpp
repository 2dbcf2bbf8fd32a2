#include "public/ring/RingPublisher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "public/ring/RingFile.h"

namespace Kest_J62
{

namespace
{

int64_t ClockNs(clockid_t nClock)
{
    struct timespec now;
    clock_gettime(nClock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How long a publisher starting at the same moment as another may hold the
// readers file's start lock: a rename and a few checks.
constexpr int kStartLockTries = 50;
constexpr useconds_t kStartLockWaitUs = 2000;

} // namespace

CRingPublisher::CRingPublisher()
    : m_refCommonLog(CCommonLog::GetInstance()), m_header(nullptr), m_slots(nullptr), m_mask(0), m_published(0),
      m_polls(0), m_mapSize(0), m_fd(-1)
{
}

CRingPublisher::~CRingPublisher()
{
    if (IsOpen())
    {
        CRingCounters counters;
        counters.m_received = m_header->received.load(std::memory_order_relaxed);
        counters.m_l1 = m_header->l1.load(std::memory_order_relaxed);
        counters.m_l2 = m_header->l2.load(std::memory_order_relaxed);
        counters.m_other = m_header->other.load(std::memory_order_relaxed);
        counters.m_drops = m_header->drops.load(std::memory_order_relaxed);
        Close(counters);
    }
}

void CRingPublisher::Heartbeat(const CRingCounters& refCounters)
{
    m_header->received.store(refCounters.m_received, std::memory_order_relaxed);
    m_header->l1.store(refCounters.m_l1, std::memory_order_relaxed);
    m_header->l2.store(refCounters.m_l2, std::memory_order_relaxed);
    m_header->other.store(refCounters.m_other, std::memory_order_relaxed);
    m_header->drops.store(refCounters.m_drops, std::memory_order_relaxed);
    m_header->heartbeat_ns.store(ClockNs(CLOCK_MONOTONIC), std::memory_order_release);
}

void CRingPublisher::Close(const CRingCounters& refCounters)
{
    if (!IsOpen())
    {
        return;
    }
    Heartbeat(refCounters);
    m_header->state.store(KEST_GFEX_RING_STATE_CLOSED, std::memory_order_release);
    _Release();
}

void CRingPublisher::_Release()
{
    if (m_header != nullptr)
    {
        ::munmap(m_header, m_mapSize);
    }
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    m_header = nullptr;
    m_slots = nullptr;
    m_fd = -1;
    m_mapSize = 0;
    m_mask = 0;
    m_published = 0;
    m_polls = 0;
}

int CRingPublisher::_OpenReaders(const char* lpPath, uint32_t nMode)
{
    // Group-writable so that the ring's group can register; never
    // writable by others.
    const mode_t mode = static_cast<mode_t>((nMode | 0020) & 07775 & ~0002u);
    int fd = ::open(lpPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    fd = RingFdAboveStdio(fd);
    char text[128];
    if (fd < 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] open %s: %s", __FUNCTION__, __LINE__, lpPath,
                                strerror_r(errno, text, sizeof(text)));
        return -1;
    }
    struct stat st;
    const char* lpFailed = nullptr;
    if (::fstat(fd, &st) != 0)
    {
        lpFailed = "fstat";
    }
    else if (!S_ISREG(st.st_mode))
    {
        errno = EINVAL;
        lpFailed = "fstat: not a regular file";
    }
    else if (st.st_uid != ::geteuid())
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] owner: %s belongs to uid %u, not to this user (uid %u)",
                                __FUNCTION__, __LINE__, lpPath, static_cast<unsigned>(st.st_uid),
                                static_cast<unsigned>(::geteuid()));
        ::close(fd);
        return -1;
    }
    else if (::fchmod(fd, mode) != 0)
    {
        lpFailed = "fchmod";
    }
    if (lpFailed != nullptr)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s %s: %s", __FUNCTION__, __LINE__, lpFailed, lpPath,
                                strerror_r(errno, text, sizeof(text)));
        ::close(fd);
        return -1;
    }
    int tries = 0;
    while (!RingTryLock(fd, 0, sizeof(KestGfexRingReadersHeader)))
    {
        if (++tries == kStartLockTries)
        {
            m_refCommonLog.WriteLog(LOG_ERROR,
                                    "[%s] [%d] fcntl F_OFD_SETLK %s: another publisher of this ring is starting",
                                    __FUNCTION__, __LINE__, lpPath);
            ::close(fd);
            return -1;
        }
        ::usleep(kStartLockWaitUs);
    }
    // Made just now, or left by an older layout: this user's file, so it is
    // laid out afresh; entries of live readers keep their locks.
    bool bFresh = static_cast<uint64_t>(st.st_size) != KEST_GFEX_RING_READERS_FILE_SIZE;
    if (bFresh && ::ftruncate(fd, static_cast<off_t>(KEST_GFEX_RING_READERS_FILE_SIZE)) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] ftruncate %s to %llu bytes: %s", __FUNCTION__, __LINE__, lpPath,
                                static_cast<unsigned long long>(KEST_GFEX_RING_READERS_FILE_SIZE),
                                strerror_r(errno, text, sizeof(text)));
        ::close(fd);
        return -1;
    }
    void* lpMap = ::mmap(nullptr, KEST_GFEX_RING_READERS_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (lpMap == MAP_FAILED)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mmap %s: %s", __FUNCTION__, __LINE__, lpPath,
                                strerror_r(errno, text, sizeof(text)));
        ::close(fd);
        return -1;
    }
    if (bFresh || !KestGfexRingCheckReaders(lpMap, KEST_GFEX_RING_READERS_FILE_SIZE))
    {
        KestGfexRingReadersHeader* lpTable = static_cast<KestGfexRingReadersHeader*>(lpMap);
        lpTable->version.store(KEST_GFEX_RING_VERSION, std::memory_order_relaxed);
        lpTable->entry_size.store(sizeof(KestGfexRingReaderEntry), std::memory_order_relaxed);
        lpTable->entry_count.store(KEST_GFEX_RING_READER_ENTRIES, std::memory_order_relaxed);
        lpTable->magic.store(KEST_GFEX_RING_READERS_MAGIC, std::memory_order_release);
    }
    ::munmap(lpMap, KEST_GFEX_RING_READERS_FILE_SIZE);
    return fd;
}

int32_t CRingPublisher::Open(const char* lpName, uint32_t nSlots, uint32_t nMode)
{
    char path[kRingPathSize];
    char readersPath[kRingPathSize];
    char tempPath[kRingPathSize];
    char text[128];
    if (!RingPath(lpName, "", path) || !RingPath(lpName, KEST_GFEX_RING_READERS_SUFFIX, readersPath) ||
        snprintf(tempPath, sizeof(tempPath), "%s.%s.XXXXXX", KEST_GFEX_RING_DIR, lpName) >=
            static_cast<int>(sizeof(tempPath)))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s is not a ring name", __FUNCTION__, __LINE__,
                                lpName != nullptr ? lpName : "(null)");
        return -1;
    }
    if (nSlots < KEST_GFEX_RING_MIN_SLOTS || nSlots > KEST_GFEX_RING_MAX_SLOTS || (nSlots & (nSlots - 1)) != 0 ||
        (nMode & ~07777u) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] slots[%u] mode[%o] are not accepted", __FUNCTION__, __LINE__,
                                nSlots, nMode);
        return -1;
    }
    // A restart replaces the ring.
    if (IsOpen())
    {
        CRingCounters none = {};
        Close(none);
    }

    const std::size_t nSize = KEST_GFEX_RING_HEADER_SIZE + std::size_t{nSlots} * sizeof(KestGfexRingSlot);
    const int readersFd = _OpenReaders(readersPath, nMode);
    if (readersFd < 0)
    {
        return -1;
    }

    int fd = ::mkostemp(tempPath, O_CLOEXEC);
    bool bMade = fd >= 0;
    fd = RingFdAboveStdio(fd);
    const char* lpFailed = nullptr;
    int saved = 0;
    void* lpMap = MAP_FAILED;
    int existing = -1;
    if (fd < 0)
    {
        lpFailed = "mkostemp";
        saved = errno;
        goto fail;
    }
    // The exact mode, whatever the umask.
    if (::fchmod(fd, static_cast<mode_t>(nMode)) != 0)
    {
        lpFailed = "fchmod";
        saved = errno;
        goto fail;
    }
    {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_gid != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), ::getegid()) != 0)
        {
            lpFailed = "fchown";
            saved = errno;
            goto fail;
        }
    }
    // Every page is taken now: a full /dev/shm fails the start here, not
    // the publisher with SIGBUS at its first write into a page it lacks.
    saved = ::posix_fallocate(fd, 0, static_cast<off_t>(nSize));
    if (saved != 0)
    {
        struct statvfs vfs;
        unsigned long long freeBytes = 0;
        if (::statvfs(KEST_GFEX_RING_DIR, &vfs) == 0)
        {
            freeBytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        }
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] posix_fallocate %s of %zu bytes (%u slots): %s; %s has %llu bytes free",
                                __FUNCTION__, __LINE__, tempPath, nSize, nSlots,
                                strerror_r(saved, text, sizeof(text)), KEST_GFEX_RING_DIR, freeBytes);
        lpFailed = "";
        goto fail;
    }
    lpMap = ::mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (lpMap == MAP_FAILED)
    {
        lpFailed = "mmap";
        saved = errno;
        goto fail;
    }
    {
        KestGfexRingHeader* lpHeader = static_cast<KestGfexRingHeader*>(lpMap);
        lpHeader->version.store(KEST_GFEX_RING_VERSION, std::memory_order_relaxed);
        lpHeader->header_size.store(KEST_GFEX_RING_HEADER_SIZE, std::memory_order_relaxed);
        lpHeader->slot_size.store(sizeof(KestGfexRingSlot), std::memory_order_relaxed);
        lpHeader->data_size.store(KEST_GFEX_RING_DATA_SIZE, std::memory_order_relaxed);
        lpHeader->slot_count.store(nSlots, std::memory_order_relaxed);
        lpHeader->heartbeat_shift.store(KEST_GFEX_RING_HEARTBEAT_SHIFT, std::memory_order_relaxed);
        lpHeader->file_size.store(nSize, std::memory_order_relaxed);
        lpHeader->created_ns.store(ClockNs(CLOCK_REALTIME), std::memory_order_relaxed);
        lpHeader->publisher_pid.store(static_cast<int32_t>(::getpid()), std::memory_order_relaxed);
        lpHeader->heartbeat_ns.store(ClockNs(CLOCK_MONOTONIC), std::memory_order_relaxed);
        lpHeader->state.store(KEST_GFEX_RING_STATE_LIVE, std::memory_order_relaxed);
        lpHeader->magic.store(KEST_GFEX_RING_MAGIC, std::memory_order_release);
    }
    // The liveness lock, taken before the file has its name, so that no
    // reader sees it live without it.
    if (!RingTryLock(fd, 0, 1))
    {
        lpFailed = "fcntl F_OFD_SETLK";
        saved = errno;
        goto fail;
    }
    existing = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (existing >= 0)
    {
        const bool bLive = RingWriteLocked(existing, 0, 1);
        ::close(existing);
        if (bLive)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s has a live publisher (it holds the ring's lock)",
                                    __FUNCTION__, __LINE__, path);
            lpFailed = "";
            goto fail;
        }
    }
    if (::rename(tempPath, path) != 0)
    {
        lpFailed = "rename";
        saved = errno;
        goto fail;
    }
    bMade = false;
    ::close(readersFd);

    m_header = static_cast<KestGfexRingHeader*>(lpMap);
    m_slots = reinterpret_cast<KestGfexRingSlot*>(static_cast<char*>(lpMap) + KEST_GFEX_RING_HEADER_SIZE);
    m_mask = nSlots - 1;
    m_mapSize = nSize;
    m_fd = fd;
    m_published = 0;
    m_polls = 0;
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] publishing ring %s: %u slots, %zu bytes, mode %04o", __FUNCTION__,
                            __LINE__, path, nSlots, nSize, nMode);
    return 0;

fail:
    if (lpFailed != nullptr && lpFailed[0] != '\0')
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s %s (%zu bytes, %u slots): %s", __FUNCTION__, __LINE__,
                                lpFailed, bMade ? tempPath : path, nSize, nSlots,
                                strerror_r(saved, text, sizeof(text)));
    }
    if (lpMap != MAP_FAILED)
    {
        ::munmap(lpMap, nSize);
    }
    if (bMade)
    {
        ::unlink(tempPath);
    }
    if (fd >= 0)
    {
        ::close(fd);
    }
    ::close(readersFd);
    return -1;
}

} // namespace Kest_J62
