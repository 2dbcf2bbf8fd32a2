/*
 * Connects a polling reader to a shared-memory ring and keeps it connected when the publisher is
 * replaced. Open maps a checked ring, registers and picks the first number to take. The inline
 * Poll then walks the slots and calls in here only when it has fallen behind (_Overrun) or on
 * every 1024th empty poll (_Idle). _Idle judges from the header whether the publisher lives, and
 * _Follow swaps the mapping once a new ring stands at the name. They share m_next, the next number
 * to take, and m_entry, where the counters go.
 */
#include "public/ring/RingReader.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>

namespace Kest_J62
{

namespace
{

// The seconds are widened before the multiplication, so the product is 64-bit whatever the size of
// time_t. Ages are formed by subtracting the header's heartbeat, so both sides must use the same
// clock.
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
    refEntry.joined_sequence.store(0, std::memory_order_relaxed);
}

void ClearFile(KestGfexRingFile& refRing)
{
    // Zero is a valid descriptor, so the zeroed fields are set to -1 afterwards; otherwise an
    // unused record would name standard input.
    std::memset(&refRing, 0, sizeof(refRing));
    refRing.dir_fd = -1;
    refRing.fd = -1;
    refRing.map = nullptr;
}

} // namespace

CRingReader::CRingReader()
    : m_refCommonLog(CCommonLog::GetInstance()), m_slots(nullptr), m_mask(0), m_next(1), m_idlePolls(0),
      m_delivered(0), m_entry(&m_ownEntry), m_stamps(), m_overruns(0), m_header(nullptr), m_ring(), m_owner(0),
      m_timeoutNs(0), m_stopped(false), m_followFailed(false), m_stoppedNs(0), m_nextFollowNs(0), m_createdNs(0),
      m_registration(), m_ownEntry(), m_path(), m_name(), m_resumeName(), m_resumeDev(0), m_resumeIno(0),
      m_resumeCreatedNs(0), m_resumeNext(0), m_buffer(nullptr), m_bufferSpace()
{
    ClearEntry(m_ownEntry);
    ClearFile(m_ring);
    // The first Open begins with Close, which passes this registration on before anything was
    // registered, so it has to read as empty.
    m_registration.readers_fd = -1;
    m_registration.fd = -1;
    m_registration.file = nullptr;
    m_registration.entry = nullptr;
    const uintptr_t space = reinterpret_cast<uintptr_t>(m_bufferSpace);
    // Rounds up to the next multiple of 64: 0x1008 + 63 is 0x1047, masked to 0x1040, a move of 56
    // bytes that the eight spare words cover. The pointer leads into the object itself, as m_entry
    // may, so a copied reader would point into the other one.
    m_buffer = reinterpret_cast<uint64_t*>((space + 63) & ~uintptr_t{63});
}

CRingReader::~CRingReader()
{
    Close();
}

// Works from m_name and m_owner, so Open sets them first. On success the descriptors and the
// mapping in refRing are the caller's to adopt or close.
int32_t CRingReader::_Map(bool bQuiet, KestGfexRingFile& refRing)
{
    KestGfexRingProblem why;
    if (KestGfexRingOpen(m_name, static_cast<uint32_t>(m_owner), true, &refRing, &why) != KEST_GFEX_RING_ACCESS_OK)
    {
        if (!bQuiet)
        {
            m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] %s", __FUNCTION__, __LINE__, why.text);
        }
        return -1;
    }
    return 0;
}

// Takes over what refRing holds, so the caller must not close its own copy afterwards. The ring
// held before has to be unmapped first, or its mapping would be lost, and m_next is left for the
// caller to set.
void CRingReader::_Adopt(const KestGfexRingFile& refRing)
{
    m_ring = refRing;
    m_header = static_cast<const KestGfexRingHeader*>(refRing.map);
    m_slots = reinterpret_cast<const KestGfexRingSlot*>(static_cast<const char*>(refRing.map) +
                                                        KEST_GFEX_RING_HEADER_SIZE);
    // Poll finds a slot with (m_next - 1) & m_mask: with a mask of 7, datagrams 1 and 9 both use
    // slot 0.
    m_mask = refRing.layout.slot_mask;
    m_createdNs = refRing.created_ns;
    m_entry->ring_created_ns.store(m_createdNs, std::memory_order_relaxed);
}

void CRingReader::_Unmap()
{
    KestGfexRingClose(&m_ring);
    // A null header is what marks the reader as closed, for IsOpen and for Close.
    m_header = nullptr;
    m_slots = nullptr;
}

int32_t CRingReader::Open(const char* lpName, uid_t nOwner, uint32_t nTimeoutMs)
{
    // Comes before every check, so a failed Open leaves the reader closed and not on its former
    // ring. It also records the place that may be resumed below.
    Close();
    if (!KestGfexRingNameValid(lpName))
    {
        m_refCommonLog.WriteLog(LOG_ERROR, "[%s] [%d] ring_name[%s] is not a ring name", __FUNCTION__, __LINE__,
                                lpName != nullptr ? lpName : "(null)");
        return -1;
    }
    std::snprintf(m_name, sizeof(m_name), "%s", lpName);
    std::snprintf(m_path, sizeof(m_path), "%s%s", KEST_GFEX_RING_DIR, lpName);
    m_owner = nOwner;
    // Widened first: 5000 ms are 5000000000 ns, more than 32 bits hold.
    m_timeoutNs = static_cast<int64_t>(nTimeoutMs) * 1000000;
    KestGfexRingFile ring;
    ClearFile(ring);
    if (_Map(false, ring) != 0)
    {
        return -1;
    }
    m_delivered = 0;
    m_overruns.store(0, std::memory_order_release);
    m_idlePolls = 0;
    m_stopped = false;
    m_followFailed = false;
    _Adopt(ring);
    _Register();
    // The folder's descriptor served the registration; a follow goes by
    // the path, since a new publisher may have made the folder afresh.
    ::close(m_ring.dir_fd);
    m_ring.dir_fd = -1;
    // _Adopt stored this before the registration, when m_entry was still the reader's own; the
    // registered entry needs it too.
    m_entry->ring_created_ns.store(m_createdNs, std::memory_order_relaxed);
    const uint64_t published = m_header->published.load(std::memory_order_acquire);
    // An inode number can be used again once a file is gone, so the creation time must match as
    // well. A reader that stood at 41 when 60 are published goes on with 41; without a match it
    // would begin at 61.
    const bool bResume = std::strcmp(m_resumeName, m_name) == 0 && m_resumeDev == ring.dev &&
                         m_resumeIno == ring.ino && m_resumeCreatedNs == m_createdNs && m_resumeNext != 0 &&
                         m_resumeNext <= published + 1;
    // Joined mid-stream: what was published before is not this reader's;
    // opened again where it stood, it goes on from there.
    m_next = bResume ? m_resumeNext : published + 1;
    // The place is used once, whether it matched or not. An Open that failed earlier returns
    // before this line, so the place survives for the next attempt.
    m_resumeName[0] = '\0';
    m_entry->joined_sequence.store(m_next - 1, std::memory_order_relaxed);
    const int64_t now = ClockNs(CLOCK_MONOTONIC);
    const uint32_t state = m_header->state.load(std::memory_order_acquire);
    const int64_t heartbeat = m_header->heartbeat_ns.load(std::memory_order_acquire);
    if (state != KEST_GFEX_RING_STATE_LIVE || now - heartbeat > m_timeoutNs)
    {
        m_stopped = true;
        m_stoppedNs = now;
        // Due at once: the first _Idle that still finds the publisher stopped looks for a new ring
        // without waiting out an interval.
        m_nextFollowNs = now;
        m_refCommonLog.WriteLog(LOG_WARNING,
                                "[%s] [%d] ring %s: its publisher has stopped (%s, last heartbeat %lld ms ago); "
                                "waiting for a new one",
                                __FUNCTION__, __LINE__, m_name, state == KEST_GFEX_RING_STATE_CLOSED ? "closed" : "silent",
                                static_cast<long long>((now - heartbeat) / 1000000));
    }
    m_refCommonLog.WriteLog(LOG_INFO, "[%s] [%d] reading ring %s: %u slots, next datagram %llu%s, readers entry %s",
                            __FUNCTION__, __LINE__, m_path, ring.layout.slot_count,
                            static_cast<unsigned long long>(m_next), bResume ? " (where this reader stood)" : "",
                            Registered() ? m_registration.entry_name : "none");
    return 0;
}

// On failure m_entry keeps pointing at m_ownEntry, where Close put it, so Poll can store its
// counters without testing for a registration.
void CRingReader::_Register()
{
    KestGfexRingProblem why;
    if (KestGfexRingRegister(m_ring, m_name, &m_registration, &why) != KEST_GFEX_RING_ACCESS_OK)
    {
        m_refCommonLog.WriteLog(LOG_WARNING, "[%s] [%d] %s: not registered; the ring is read all the same",
                                __FUNCTION__, __LINE__, why.text);
        return;
    }
    m_entry = m_registration.entry;
}

void CRingReader::Close()
{
    // A second Close finds no header and leaves the recorded place alone. The record is taken
    // before _Unmap, while m_ring still describes the file.
    if (m_header != nullptr)
    {
        // Where it stood, for an Open of the same ring.
        std::snprintf(m_resumeName, sizeof(m_resumeName), "%s", m_name);
        m_resumeDev = m_ring.dev;
        m_resumeIno = m_ring.ino;
        m_resumeCreatedNs = m_createdNs;
        m_resumeNext = m_next;
    }
    _Unmap();
    // The entry pointer leaves the entry's mapping before the mapping goes.
    m_entry = &m_ownEntry;
    KestGfexRingUnregister(&m_registration);
    m_stopped = false;
}

// Poll comes here when its slot already holds a later datagram. With m_next at 5 and 20 published,
// 5 to 19 count as 15 missed and the next poll tries 20; this poll hands over nothing.
int32_t CRingReader::_Overrun()
{
    const uint64_t newest = m_header->published.load(std::memory_order_acquire);
    // Without this test a smaller number would wrap the unsigned difference and move the reader
    // backwards.
    if (newest > m_next)
    {
        // A plain load and store is enough, since only the polling thread writes the counter.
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
    // A heartbeat written after the clock was read makes the difference negative, which counts as
    // live because both values are signed.
    const bool bLive = state == KEST_GFEX_RING_STATE_LIVE && now - heartbeat <= m_timeoutNs;
    if (!m_stopped)
    {
        if (!bLive)
        {
            m_stopped = true;
            m_stoppedNs = now;
            m_nextFollowNs = now;
            // Lets the first failed follow of this stop be logged again, even if an earlier stop
            // had silenced it.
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
        // Set before the try, so that failed tries are spaced out as well.
        m_nextFollowNs = now + kFollowIntervalNs;
        _Follow(now);
    }
}

// The old ring stays mapped until the new one has passed every check, so an early return leaves
// the reader as it was, to try again later.
void CRingReader::_Follow(int64_t nNow)
{
    // A new file at the name, else nothing to do (a stat, no open).
    struct stat st;
    // The mapping keeps the old inode in use, so a new file cannot have its number and the
    // creation time need not be compared here.
    if (::lstat(m_path, &st) != 0 ||
        (static_cast<uint64_t>(st.st_dev) == m_ring.dev && static_cast<uint64_t>(st.st_ino) == m_ring.ino))
    {
        return;
    }
    // The checks of a start, quiet at every try but the first that fails.
    KestGfexRingFile ring;
    ClearFile(ring);
    if (_Map(m_followFailed, ring) != 0)
    {
        if (!m_followFailed)
        {
            m_refCommonLog.WriteLog(LOG_WARNING, "[%s] [%d] ring %s: a new file is there but cannot be read",
                                    __FUNCTION__, __LINE__, m_name);
        }
        m_followFailed = true;
        return;
    }
    const KestGfexRingHeader* lpHeader = KestGfexRingHeaderOf(ring);
    if (lpHeader->state.load(std::memory_order_acquire) != KEST_GFEX_RING_STATE_LIVE ||
        nNow - lpHeader->heartbeat_ns.load(std::memory_order_acquire) > m_timeoutNs)
    {
        // A file whose publisher is itself closed or silent is let go without a message; a later
        // try looks again.
        KestGfexRingClose(&ring);
        return;
    }
    const unsigned long long taken = m_next - 1;
    // The gap runs from the old publisher's last heartbeat, its last sign of
    // life, not from when this reader noticed the silence.
    const int64_t lastHeartbeat = m_header->heartbeat_ns.load(std::memory_order_acquire);
    // Read while the old header is still mapped. A last heartbeat at 5000 ms and a clock at 5250
    // ms give a gap of 250; a heartbeat later than nNow gives 0.
    const long long gapMs = nNow > lastHeartbeat ? static_cast<long long>((nNow - lastHeartbeat) / 1000000) : 0;
    _Unmap();
    _Adopt(ring);
    ::close(m_ring.dir_fd);
    m_ring.dir_fd = -1;
    // A new publisher numbers from 1: whatever of its stream the ring still
    // holds is delivered, and what it no longer holds counts as missed.
    m_next = 1;
    // Only the sequence fields start over. The reader keeps its entry, and delivered and overruns
    // run on across the change of publisher.
    m_entry->joined_sequence.store(0, std::memory_order_relaxed);
    m_entry->last_sequence.store(0, std::memory_order_relaxed);
    m_stopped = false;
    m_followFailed = false;
    m_refCommonLog.WriteLog(LOG_WARNING,
                            "[%s] [%d] ring %s: following a new publisher (pid %d, %u slots) after a gap of %lld ms "
                            "since the last one's last heartbeat; the last one's stream ended at datagram %llu",
                            __FUNCTION__, __LINE__, m_name, m_header->publisher_pid.load(std::memory_order_relaxed),
                            ring.layout.slot_count, gapMs, taken);
}

} // namespace Kest_J62
