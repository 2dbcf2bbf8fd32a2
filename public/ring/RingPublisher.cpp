/*
 * Makes a shared-memory ring in two steps, mirrors the receiver's counters into its mapped header
 * and takes it down again. Prepare builds the file without a name and fills the members; Commit
 * works from those members to name it. m_header and m_named together hold the state: no mapping is
 * empty, a mapping without a name is prepared, a mapping with one is open. Close and Abort both
 * end in _Release, which brings the object back to empty, so that Prepare can run again on the
 * same object.
 */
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

#include "exchange/gfex/network/interface/KestGfexRingAccess.h"

namespace Kest_J62
{

namespace
{

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005. Heartbeats use the
// monotonic clock, which setting the wall clock does not move; only the creation stamp is wall
// time.
int64_t ClockNs(clockid_t nClock)
{
    struct timespec now;
    clock_gettime(nClock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

CRingPublisher::CRingPublisher()
    : m_refCommonLog(CCommonLog::GetInstance()), m_header(nullptr), m_slots(nullptr), m_mask(0), m_published(0),
      m_polls(0), m_mapSize(0), m_fd(-1), m_dirFd(-1), m_named(false), m_mode(0), m_slotCount(0), m_name()
{
}

CRingPublisher::~CRingPublisher()
{
    if (IsOpen())
    {
        // Close writes the counters it is given into the header, so the last mirrored values are
        // read back first; zeros here would wipe what readers see.
        CRingCounters counters;
        counters.m_received = m_header->received.load(std::memory_order_relaxed);
        counters.m_l1 = m_header->l1.load(std::memory_order_relaxed);
        counters.m_l2 = m_header->l2.load(std::memory_order_relaxed);
        counters.m_other = m_header->other.load(std::memory_order_relaxed);
        counters.m_drops = m_header->drops.load(std::memory_order_relaxed);
        Close(counters);
    }
    // Does nothing after the Close above, which leaves no mapping; it is for a ring prepared and
    // never named.
    Abort();
}

// Writes through m_header without a test, so a ring must be held.
void CRingPublisher::Heartbeat(const CRingCounters& refCounters)
{
    m_header->received.store(refCounters.m_received, std::memory_order_relaxed);
    m_header->l1.store(refCounters.m_l1, std::memory_order_relaxed);
    m_header->l2.store(refCounters.m_l2, std::memory_order_relaxed);
    m_header->other.store(refCounters.m_other, std::memory_order_relaxed);
    m_header->drops.store(refCounters.m_drops, std::memory_order_relaxed);
    // Stored last and as a release: a reader that loads this stamp with acquire also sees counters
    // at least as new as it.
    m_header->heartbeat_ns.store(ClockNs(CLOCK_MONOTONIC), std::memory_order_release);
}

void CRingPublisher::Close(const CRingCounters& refCounters)
{
    if (IsOpen())
    {
        Heartbeat(refCounters);
        // Comes after the final counters, so a reader that sees the closed state with acquire has
        // them too.
        m_header->state.store(KEST_GFEX_RING_STATE_CLOSED, std::memory_order_release);
    }
    _Release();
}

void CRingPublisher::Abort()
{
    if (IsPrepared())
    {
        _Release();
    }
}

// Closing m_fd ends the liveness lock as well, which is why Close stores the closed state before
// it calls this.
void CRingPublisher::_Release()
{
    if (m_header != nullptr)
    {
        ::munmap(m_header, m_mapSize);
    }
    // An unnamed ring goes with its last descriptor.
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    // Still open only for a prepared ring; a successful Commit has closed it and left -1.
    if (m_dirFd >= 0)
    {
        ::close(m_dirFd);
    }
    // m_name, m_mode and m_slotCount keep old values, as Prepare sets them again before Commit can
    // use them.
    m_header = nullptr;
    m_slots = nullptr;
    m_fd = -1;
    m_dirFd = -1;
    m_named = false;
    m_mapSize = 0;
    m_mask = 0;
    m_published = 0;
    m_polls = 0;
}


int32_t CRingPublisher::Prepare(const char* lpName, uint32_t nSlots, uint32_t nMode, const CRingOrigin& refOrigin)
{
    char text[128];
    if (!KestGfexRingNameValid(lpName))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s is not a ring name", __FUNCTION__, __LINE__,
                                lpName != nullptr ? lpName : "(null)");
        return -1;
    }
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4 and is
    // refused. The slot mask depends on this.
    if (nSlots < KEST_GFEX_RING_MIN_SLOTS || nSlots > KEST_GFEX_RING_MAX_SLOTS || (nSlots & (nSlots - 1)) != 0 ||
        !RingModeAccepted(nMode))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] slots[%u] mode[%04o] are not accepted", __FUNCTION__, __LINE__,
                                nSlots, nMode);
        return -1;
    }
    // A restart replaces the ring.
    if (IsOpen())
    {
        CRingCounters none = {};
        Close(none);
    }
    Abort();

    const std::size_t nSize = KEST_GFEX_RING_HEADER_SIZE + std::size_t{nSlots} * sizeof(KestGfexRingSlot);
    const int dirFd = _OpenFolder();
    if (dirFd < 0)
    {
        return -1;
    }
    // Used for log lines only; the file itself is reached through dirFd.
    char path[sizeof(KEST_GFEX_RING_DIR) + KEST_GFEX_RING_MAX_NAME + 1];
    _RingPath(path, sizeof(path), lpName, "");
    // Unnamed until Commit: a start killed before it leaves nothing.
    int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    fd = KestGfexRingFdAboveStdio(fd);
    // What the shared exit reports: lpFailed names the step and saved keeps its error number,
    // taken before another call can change errno. An empty name means the step has logged its own
    // line.
    const char* lpFailed = nullptr;
    int saved = 0;
    void* lpMap = MAP_FAILED;
    if (fd < 0)
    {
        lpFailed = "open O_TMPFILE";
        saved = errno;
        goto fail;
    }
    // The liveness lock first, before anyone may open the file at all.
    if (!KestGfexRingTryLock(fd, 0, 1))
    {
        lpFailed = "fcntl F_OFD_SETLK";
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
        // A file made in a set-group-ID folder takes the folder's group, so the effective group is
        // put back. The -1 leaves the owner as it is.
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
    // posix_fallocate returns its error number and does not set errno.
    if (saved != 0)
    {
        struct statvfs vfs;
        unsigned long long freeBytes = 0;
        if (::fstatvfs(fd, &vfs) == 0)
        {
            // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes
            // are 4096000 bytes. The figure stays 0 when fstatvfs fails.
            freeBytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        }
        m_refCommonLog.WriteLog(LOG_ERROR,
                                "[%s] [%d] posix_fallocate %s of %zu bytes (%u slots): %s; %s has %llu bytes free",
                                __FUNCTION__, __LINE__, path, nSize, nSlots, strerror_r(saved, text, sizeof(text)),
                                KEST_GFEX_RING_DIR, freeBytes);
        lpFailed = "";
        goto fail;
    }
    // MAP_POPULATE fills the page tables now, sparing Publish most page faults on its first pass
    // through the slots.
    lpMap = ::mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (lpMap == MAP_FAILED)
    {
        lpFailed = "mmap";
        saved = errno;
        goto fail;
    }
    {
        // The block gives lpHeader its own scope, since C++ forbids a goto fail that jumps past an
        // initialised variable. Fields not stored here, such as published and the counters, start
        // at zero because newly allocated file space reads as zeros.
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
        lpHeader->group.store(refOrigin.m_group, std::memory_order_relaxed);
        lpHeader->interface_addr.store(refOrigin.m_interfaceAddr, std::memory_order_relaxed);
        lpHeader->port.store(refOrigin.m_port, std::memory_order_relaxed);
        lpHeader->receive_mode.store(refOrigin.m_receiveMode, std::memory_order_relaxed);
        lpHeader->rx_timestamp.store(refOrigin.m_rxTimestamp, std::memory_order_relaxed);
        lpHeader->heartbeat_ns.store(ClockNs(CLOCK_MONOTONIC), std::memory_order_relaxed);
        lpHeader->state.store(KEST_GFEX_RING_STATE_LIVE, std::memory_order_relaxed);
        // Last, and a release: whoever loads the magic with acquire also sees every field stored
        // above.
        lpHeader->magic.store(KEST_GFEX_RING_MAGIC, std::memory_order_release);
    }
    // Members are set only once every step has succeeded, so a failed Prepare leaves the object
    // empty. From here the object owns the mapping and both descriptors.
    m_header = static_cast<KestGfexRingHeader*>(lpMap);
    m_slots = reinterpret_cast<KestGfexRingSlot*>(static_cast<char*>(lpMap) + KEST_GFEX_RING_HEADER_SIZE);
    // Turns a datagram's number into its slot: with 8 slots the mask is 7, so datagram 9 goes to
    // (9 - 1) & 7 = 0, over datagram 1.
    m_mask = nSlots - 1;
    m_mapSize = nSize;
    m_fd = fd;
    m_dirFd = dirFd;
    m_named = false;
    m_mode = nMode;
    m_slotCount = nSlots;
    m_published = 0;
    m_polls = 0;
    std::snprintf(m_name, sizeof(m_name), "%s", lpName);
    m_refCommonLog.WriteLog(LOG_DEBUG, "[%s] [%d] ring %s made: %u slots, %zu bytes, mode %04o", __FUNCTION__,
                            __LINE__, path, nSlots, nSize, nMode);
    return 0;

fail:
    if (lpFailed != nullptr && lpFailed[0] != '\0')
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s %s (%zu bytes, %u slots): %s", __FUNCTION__, __LINE__,
                                lpFailed, path, nSize, nSlots, strerror_r(saved, text, sizeof(text)));
    }
    if (lpMap != MAP_FAILED)
    {
        ::munmap(lpMap, nSize);
    }
    if (fd >= 0)
    {
        ::close(fd);
    }
    ::close(dirFd);
    return -1;
}


int32_t CRingPublisher::Commit()
{
    // Also refuses a ring that is already open, and leaves it untouched.
    if (!IsPrepared())
    {
        return -1;
    }
    char text[128];
    char path[sizeof(KEST_GFEX_RING_DIR) + KEST_GFEX_RING_MAX_NAME + 1];
    _RingPath(path, sizeof(path), m_name, "");
    // Held until the rename is done. Otherwise two starts could both find the name free, and the
    // later rename would displace the other's live ring.
    const int lockFd = _TakeStartLock(m_dirFd);
    if (lockFd < 0)
    {
        Abort();
        return -1;
    }
    // Needs the start lock: without it, a temporary name could belong to a start still between its
    // link and its rename.
    _SweepTemporaries(m_dirFd);
    bool bMadeReaders = false;
    int readersFd = -1;
    char temporary[KEST_GFEX_RING_MAX_NAME + 16];
    bool bLinked = false;
    // The name is tested first, so a refused start does not touch the readers folder; readersFd is
    // then still -1 at the exit.
    if (!_NameFree(m_dirFd) || (readersFd = _ReadersFolder(m_dirFd, bMadeReaders)) < 0)
    {
        goto fail;
    }
    _SweepReaders(readersFd);
    // Readers take a heartbeat older than their timeout for a stopped
    // publisher: the start's later steps may have taken a while, and a
    // reader may open the ring the moment it has its name.
    m_header->heartbeat_ns.store(ClockNs(CLOCK_MONOTONIC), std::memory_order_release);
    // A link cannot replace an existing name but a rename can, in one step, so the ring gets a
    // temporary name first. A reader opening the final name finds either the old ring or the
    // complete new one. A taken tag is retried, up to 17 attempts in all.
    for (int tries = 0; !bLinked; ++tries)
    {
        char tag[8];
        KestGfexRingUniqueTag(tag);
        std::snprintf(temporary, sizeof(temporary), ".%s.%s", m_name, tag);
        if (KestGfexRingLinkUnnamed(m_fd, m_dirFd, temporary) == 0)
        {
            bLinked = true;
        }
        else if (errno != EEXIST || tries == 16)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] linkat %s%s: %s", __FUNCTION__, __LINE__, KEST_GFEX_RING_DIR,
                                    temporary, strerror_r(errno, text, sizeof(text)));
            goto fail;
        }
    }
    if (::renameat(m_dirFd, temporary, m_dirFd, m_name) != 0)
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] rename %s%s to %s: %s", __FUNCTION__, __LINE__,
                                KEST_GFEX_RING_DIR, temporary, path, strerror_r(errno, text, sizeof(text)));
        (void)::unlinkat(m_dirFd, temporary, 0);
        goto fail;
    }
    // IsOpen holds from here on, so Abort no longer drops the ring and only Close ends it.
    m_named = true;
    ::close(readersFd);
    ::close(lockFd);
    ::close(m_dirFd);
    // Keeps _Release from closing this number again, when it may already belong to another file.
    m_dirFd = -1;
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] publishing ring %s: %u slots, %zu bytes, mode %04o", __FUNCTION__,
                            __LINE__, path, m_slotCount, m_mapSize, m_mode);
    return 0;

fail:
    if (readersFd >= 0)
    {
        ::close(readersFd);
    }
    // Only a folder this start made is removed. This must come before Abort, which closes m_dirFd,
    // and while the start lock still keeps other starts out.
    if (bMadeReaders)
    {
        char name[KEST_GFEX_RING_MAX_NAME + sizeof(KEST_GFEX_RING_READERS_SUFFIX)];
        std::snprintf(name, sizeof(name), "%s%s", m_name, KEST_GFEX_RING_READERS_SUFFIX);
        (void)::unlinkat(m_dirFd, name, AT_REMOVEDIR);
    }
    ::close(lockFd);
    Abort();
    return -1;
}

int32_t CRingPublisher::Open(const char* lpName, uint32_t nSlots, uint32_t nMode, const CRingOrigin& refOrigin)
{
    // Neither failure needs cleaning up here: Prepare undoes its own steps and Commit drops the
    // prepared ring.
    if (Prepare(lpName, nSlots, nMode, refOrigin) != 0)
    {
        return -1;
    }
    return Commit();
}

int32_t CRingPublisher::Open(const char* lpName, uint32_t nSlots, uint32_t nMode)
{
    // Without an origin, the header's group, interface, port, receive mode and timestamp fields
    // are all zero.
    const CRingOrigin origin = {};
    return Open(lpName, nSlots, nMode, origin);
}

} // namespace Kest_J62
