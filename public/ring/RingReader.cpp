#include "public/ring/RingReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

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

void ClearEntry(KestGfexRingReaderEntry& refEntry)
{
    refEntry.delivered.store(0, std::memory_order_relaxed);
    refEntry.overruns.store(0, std::memory_order_relaxed);
    refEntry.last_sequence.store(0, std::memory_order_relaxed);
    refEntry.ring_created_ns.store(0, std::memory_order_relaxed);
    refEntry.joined_ns.store(0, std::memory_order_relaxed);
    refEntry.pid.store(0, std::memory_order_relaxed);
    refEntry.state.store(0, std::memory_order_relaxed);
}

} // namespace

CRingReader::CRingReader()
    : m_refCommonLog(CCommonLog::GetInstance()), m_slots(nullptr), m_mask(0), m_next(1), m_idlePolls(0),
      m_delivered(0), m_entry(&m_ownEntry), m_stamps(), m_overruns(0), m_header(nullptr), m_mapSize(0), m_fd(-1),
      m_dev(0), m_ino(0), m_owner(0), m_timeoutNs(0), m_stopped(false), m_followFailed(false), m_stoppedNs(0),
      m_nextFollowNs(0), m_createdNs(0), m_readersFd(-1), m_readersMap(nullptr), m_entryIndex(-1), m_ownEntry(),
      m_path(), m_name(), m_buffer(nullptr), m_bufferSpace()
{
    ClearEntry(m_ownEntry);
    const uintptr_t space = reinterpret_cast<uintptr_t>(m_bufferSpace);
    m_buffer = reinterpret_cast<uint64_t*>((space + 63) & ~uintptr_t{63});
}

CRingReader::~CRingReader()
{
    Close();
}

int32_t CRingReader::_Map(bool bQuiet, int& refFd, void*& refMap, KestGfexRingLayout& refLayout, dev_t& refDev,
                          ino_t& refIno)
{
    char text[128];
    int fd = ::open(m_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    fd = RingFdAboveStdio(fd);
    if (fd < 0)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] open %s O_RDONLY|O_NOFOLLOW: %s", __FUNCTION__, __LINE__,
                                    m_path, strerror_r(errno, text, sizeof(text)));
        }
        return -1;
    }
    struct stat st;
    const char* lpFailed = nullptr;
    if (::fstat(fd, &st) != 0)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] fstat %s: %s", __FUNCTION__, __LINE__, m_path,
                                    strerror_r(errno, text, sizeof(text)));
        }
        lpFailed = "";
    }
    else if (!S_ISREG(st.st_mode))
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] file type: %s is not a regular file", __FUNCTION__,
                                    __LINE__, m_path);
        }
        lpFailed = "";
    }
    else if (st.st_uid != m_owner && st.st_uid != 0)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] owner: %s belongs to uid %u, not to ring_owner uid %u or root",
                                    __FUNCTION__, __LINE__, m_path, static_cast<unsigned>(st.st_uid),
                                    static_cast<unsigned>(m_owner));
        }
        lpFailed = "";
    }
    else if ((st.st_mode & S_IWOTH) != 0)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mode: %s is writable by others (mode %04o)", __FUNCTION__,
                                    __LINE__, m_path, static_cast<unsigned>(st.st_mode & 07777));
        }
        lpFailed = "";
    }
    if (lpFailed != nullptr)
    {
        ::close(fd);
        return -1;
    }
    // The header page alone first: the sizes it states are checked against
    // the file before the whole of it is mapped.
    KestGfexRingLayout layout = {};
    int32_t check = KEST_GFEX_RING_TRUNCATED;
    if (st.st_size >= static_cast<off_t>(KEST_GFEX_RING_HEADER_SIZE))
    {
        void* lpHead = ::mmap(nullptr, KEST_GFEX_RING_HEADER_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        if (lpHead == MAP_FAILED)
        {
            if (!bQuiet)
            {
                m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mmap %s: %s", __FUNCTION__, __LINE__, m_path,
                                        strerror_r(errno, text, sizeof(text)));
            }
            ::close(fd);
            return -1;
        }
        check = KestGfexRingCheckHeader(lpHead, static_cast<uint64_t>(st.st_size), &layout);
        ::munmap(lpHead, KEST_GFEX_RING_HEADER_SIZE);
    }
    if (check != KEST_GFEX_RING_OK)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] header check of %s (%lld bytes) failed: %s", __FUNCTION__,
                                    __LINE__, m_path, static_cast<long long>(st.st_size),
                                    KestGfexRingCheckName(check));
        }
        ::close(fd);
        return -1;
    }
    void* lpMap = ::mmap(nullptr, layout.file_size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (lpMap == MAP_FAILED)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] mmap %s of %llu bytes: %s", __FUNCTION__, __LINE__, m_path,
                                    static_cast<unsigned long long>(layout.file_size),
                                    strerror_r(errno, text, sizeof(text)));
        }
        ::close(fd);
        return -1;
    }
    refFd = fd;
    refMap = lpMap;
    refLayout = layout;
    refDev = st.st_dev;
    refIno = st.st_ino;
    return 0;
}

void CRingReader::_Adopt(int fd, void* lpMap, const KestGfexRingLayout& refLayout, dev_t nDev, ino_t nIno)
{
    m_fd = fd;
    m_header = static_cast<const KestGfexRingHeader*>(lpMap);
    m_slots = reinterpret_cast<const KestGfexRingSlot*>(static_cast<const char*>(lpMap) + KEST_GFEX_RING_HEADER_SIZE);
    m_mask = refLayout.slot_mask;
    m_mapSize = refLayout.file_size;
    m_dev = nDev;
    m_ino = nIno;
    m_createdNs = m_header->created_ns.load(std::memory_order_relaxed);
    m_entry->ring_created_ns.store(m_createdNs, std::memory_order_relaxed);
}

void CRingReader::_Unmap()
{
    if (m_header != nullptr)
    {
        ::munmap(const_cast<KestGfexRingHeader*>(m_header), m_mapSize);
    }
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    m_header = nullptr;
    m_slots = nullptr;
    m_fd = -1;
    m_mapSize = 0;
}

int32_t CRingReader::Open(const char* lpName, uid_t nOwner, uint32_t nTimeoutMs)
{
    Close();
    if (!RingPath(lpName, "", m_path))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] ring_name[%s] is not a ring name", __FUNCTION__, __LINE__,
                                lpName != nullptr ? lpName : "(null)");
        return -1;
    }
    std::snprintf(m_name, sizeof(m_name), "%s", lpName);
    m_owner = nOwner;
    m_timeoutNs = static_cast<int64_t>(nTimeoutMs) * 1000000;
    int fd = -1;
    void* lpMap = nullptr;
    KestGfexRingLayout layout;
    dev_t dev = 0;
    ino_t ino = 0;
    if (_Map(false, fd, lpMap, layout, dev, ino) != 0)
    {
        return -1;
    }
    m_next = 1;
    m_delivered = 0;
    m_overruns.store(0, std::memory_order_release);
    m_idlePolls = 0;
    m_stopped = false;
    m_followFailed = false;
    _Register();
    _Adopt(fd, lpMap, layout, dev, ino);
    // Joined mid-stream: what was published before is not this reader's.
    m_next = m_header->published.load(std::memory_order_acquire) + 1;
    const int64_t now = ClockNs(CLOCK_MONOTONIC);
    const uint32_t state = m_header->state.load(std::memory_order_acquire);
    const int64_t heartbeat = m_header->heartbeat_ns.load(std::memory_order_acquire);
    if (state != KEST_GFEX_RING_STATE_LIVE || now - heartbeat > m_timeoutNs)
    {
        m_stopped = true;
        m_stoppedNs = now;
        m_nextFollowNs = now;
        m_refCommonLog.WriteLog(LOG_WARNING,
                                "[%s] [%d] ring %s: its publisher has stopped (%s, last heartbeat %lld ms ago); "
                                "waiting for a new one",
                                __FUNCTION__, __LINE__, m_name, state == KEST_GFEX_RING_STATE_CLOSED ? "closed" : "silent",
                                static_cast<long long>((now - heartbeat) / 1000000));
    }
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] reading ring %s: %u slots, next datagram %llu, readers entry %d",
                            __FUNCTION__, __LINE__, m_path, layout.slot_count, static_cast<unsigned long long>(m_next),
                            m_entryIndex);
    return 0;
}

void CRingReader::_Register()
{
    char path[kRingPathSize];
    char text[128];
    const char* lpWhy = nullptr;
    if (!RingPath(m_name, KEST_GFEX_RING_READERS_SUFFIX, path))
    {
        return;
    }
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    fd = RingFdAboveStdio(fd);
    struct stat st;
    void* lpMap = MAP_FAILED;
    if (fd < 0)
    {
        lpWhy = strerror_r(errno, text, sizeof(text));
    }
    else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != m_owner && st.st_uid != 0) ||
             static_cast<uint64_t>(st.st_size) != KEST_GFEX_RING_READERS_FILE_SIZE)
    {
        lpWhy = "not a readers file of the ring's owner";
    }
    else if ((lpMap = ::mmap(nullptr, KEST_GFEX_RING_READERS_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
             MAP_FAILED)
    {
        lpWhy = strerror_r(errno, text, sizeof(text));
    }
    else if (!KestGfexRingCheckReaders(lpMap, KEST_GFEX_RING_READERS_FILE_SIZE))
    {
        lpWhy = "its header is not this layout";
    }
    else
    {
        for (uint32_t i = 0; i < KEST_GFEX_RING_READER_ENTRIES; ++i)
        {
            const off_t offset = static_cast<off_t>(sizeof(KestGfexRingReadersHeader) + i * sizeof(KestGfexRingReaderEntry));
            if (RingTryLock(fd, offset, sizeof(KestGfexRingReaderEntry)))
            {
                m_readersFd = fd;
                m_readersMap = lpMap;
                m_entryIndex = static_cast<int32_t>(i);
                m_entry = const_cast<KestGfexRingReaderEntry*>(KestGfexRingReaderAt(lpMap, i));
                ClearEntry(*m_entry);
                m_entry->joined_ns.store(ClockNs(CLOCK_REALTIME), std::memory_order_relaxed);
                m_entry->pid.store(static_cast<int32_t>(::getpid()), std::memory_order_relaxed);
                m_entry->state.store(1, std::memory_order_release);
                return;
            }
        }
        lpWhy = "every entry is taken";
    }
    m_refCommonLog.WriteLog(LOG_WARNING, "[%s] [%d] %s: not registered (%s); the ring is read all the same",
                            __FUNCTION__, __LINE__, path, lpWhy);
    if (lpMap != MAP_FAILED)
    {
        ::munmap(lpMap, KEST_GFEX_RING_READERS_FILE_SIZE);
    }
    if (fd >= 0)
    {
        ::close(fd);
    }
}

void CRingReader::Close()
{
    _Unmap();
    if (m_readersMap != nullptr)
    {
        m_entry->state.store(0, std::memory_order_release);
        ::munmap(m_readersMap, KEST_GFEX_RING_READERS_FILE_SIZE);
        m_readersMap = nullptr;
    }
    if (m_readersFd >= 0)
    {
        ::close(m_readersFd);
        m_readersFd = -1;
    }
    m_entry = &m_ownEntry;
    m_entryIndex = -1;
    m_stopped = false;
}

int32_t CRingReader::_Overrun()
{
    const uint64_t newest = m_header->published.load(std::memory_order_acquire);
    if (newest > m_next)
    {
        const uint64_t overruns = m_overruns.load(std::memory_order_relaxed) + (newest - m_next);
        m_overruns.store(overruns, std::memory_order_release);
        m_next = newest;
        m_entry->overruns.store(overruns, std::memory_order_relaxed);
    }
    return -1;
}

void CRingReader::_Idle()
{
    const int64_t now = ClockNs(CLOCK_MONOTONIC);
    const uint32_t state = m_header->state.load(std::memory_order_acquire);
    const int64_t heartbeat = m_header->heartbeat_ns.load(std::memory_order_acquire);
    const bool bLive = state == KEST_GFEX_RING_STATE_LIVE && now - heartbeat <= m_timeoutNs;
    if (!m_stopped)
    {
        if (!bLive)
        {
            m_stopped = true;
            m_stoppedNs = now;
            m_nextFollowNs = now;
            m_followFailed = false;
            m_refCommonLog.WriteLog(LOG_WARNING,
                                    "[%s] [%d] ring %s: its publisher has stopped (%s, last heartbeat %lld ms ago) "
                                    "after datagram %llu; waiting for a new one",
                                    __FUNCTION__, __LINE__, m_name,
                                    state == KEST_GFEX_RING_STATE_CLOSED ? "closed" : "silent",
                                    static_cast<long long>((now - heartbeat) / 1000000),
                                    static_cast<unsigned long long>(m_header->published.load(std::memory_order_relaxed)));
        }
        return;
    }
    if (bLive)
    {
        // The same publisher polls again (its host had paused).
        m_stopped = false;
        m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] ring %s: its publisher is back after %lld ms", __FUNCTION__,
                                __LINE__, m_name, static_cast<long long>((now - m_stoppedNs) / 1000000));
        return;
    }
    if (now >= m_nextFollowNs)
    {
        m_nextFollowNs = now + kFollowIntervalNs;
        _Follow(now);
    }
}

void CRingReader::_Follow(int64_t nNow)
{
    int fd = -1;
    void* lpMap = nullptr;
    KestGfexRingLayout layout;
    dev_t dev = 0;
    ino_t ino = 0;
    // The checks of a start, quiet at every try but the first that fails.
    struct stat st;
    if (::stat(m_path, &st) != 0 || (st.st_dev == m_dev && st.st_ino == m_ino))
    {
        return;
    }
    if (_Map(m_followFailed, fd, lpMap, layout, dev, ino) != 0)
    {
        if (!m_followFailed)
        {
            m_refCommonLog.WriteLog(LOG_WARNING, "[%s] [%d] ring %s: a new file is there but cannot be read",
                                    __FUNCTION__, __LINE__, m_name);
        }
        m_followFailed = true;
        return;
    }
    const KestGfexRingHeader* lpHeader = static_cast<const KestGfexRingHeader*>(lpMap);
    if (lpHeader->state.load(std::memory_order_acquire) != KEST_GFEX_RING_STATE_LIVE ||
        nNow - lpHeader->heartbeat_ns.load(std::memory_order_acquire) > m_timeoutNs)
    {
        ::munmap(lpMap, layout.file_size);
        ::close(fd);
        return;
    }
    const unsigned long long taken = m_next - 1;
    _Unmap();
    _Adopt(fd, lpMap, layout, dev, ino);
    // A new publisher numbers from 1: whatever of its stream the ring still
    // holds is delivered, and what it no longer holds counts as missed.
    m_next = 1;
    m_stopped = false;
    m_followFailed = false;
    m_refCommonLog.WriteLog(LOG_WARNING,
                            "[%s] [%d] ring %s: following a new publisher (pid %d, %u slots) after a gap of %lld ms; "
                            "the last one's stream ended at datagram %llu",
                            __FUNCTION__, __LINE__, m_name, m_header->publisher_pid.load(std::memory_order_relaxed),
                            layout.slot_count, static_cast<long long>((nNow - m_stoppedNs) / 1000000), taken);
}

} // namespace Kest_J62
