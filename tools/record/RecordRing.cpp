/*
 * Reads a publisher's datagrams one by one out of a shared-memory ring and accounts for those it
 * missed. Open maps the ring and joins behind the newest datagram, Next copies the slot that
 * m_next points to, and Idle watches the heartbeat and moves to a new ring of the same name
 * through _Follow. The position, the drop baseline and the pending overruns are carried from call
 * to call, so a loss is charged to the next packet taken. Next and Idle need an Open that
 * succeeded; Stream, Lag and PendingDrops also answer on a closed ring.
 */
#include "RecordRing.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KestNetGfexMdApi.h"
#include "ToolClock.h"

namespace Kest_Tools
{

namespace
{

// As the library's readers: a heartbeat older than this, a publisher
// stopped; a new one of the name looked for at most this often.
constexpr int64_t kTimeoutNs = 1000LL * 1000 * 1000;
constexpr int64_t kFollowIntervalNs = 100LL * 1000 * 1000;

int64_t RealtimeNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ToNanos(now);
}

// Zero is a valid descriptor, so after the clearing both are set to -1 to mean none.
void ClearFile(KestGfexRingFile& refRing)
{
    std::memset(&refRing, 0, sizeof(refRing));
    refRing.dir_fd = -1;
    refRing.fd = -1;
}

// The fields are atomics, so each is stored by itself instead of the whole being overwritten with
// memset.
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

} // namespace

// m_entry starts at m_ownEntry, so the counters have a place to go whether or not a registration
// exists, and the code that stores them need not ask.
CRecordRing::CRecordRing()
    : m_owner(0), m_noStamps(false), m_ring(), m_header(nullptr), m_slots(nullptr), m_mask(0), m_registration(),
      m_ownEntry(), m_entry(&m_ownEntry), m_receiveMode(0), m_rxTimestamp(0), m_next(1), m_taken(0), m_overruns(0),
      m_publisherDrops(0), m_pendingOverrun(0), m_dropsSeen(0), m_stopped(false), m_followFailed(false),
      m_nextFollowNs(0), m_followed(0), m_buffer()
{
    ClearFile(m_ring);
    ClearEntry(m_ownEntry);
    m_registration.readers_fd = -1;
    m_registration.fd = -1;
    m_registration.file = nullptr;
    m_registration.entry = nullptr;
}

CRecordRing::~CRecordRing()
{
    Close();
}

// Opens by m_name and m_owner, which must be set before. refWhy gets the reason on failure, quiet
// or not.
bool CRecordRing::_Map(bool bQuiet, KestGfexRingFile& refRing, std::string& refWhy)
{
    KestGfexRingProblem why;
    ClearFile(refRing);
    if (KestGfexRingOpen(m_name.c_str(), m_owner, true, &refRing, &why) != KEST_GFEX_RING_ACCESS_OK)
    {
        refWhy = why.text;
        if (!bQuiet)
        {
            std::fprintf(stderr, "kest_gfex_record: %s\n", why.text);
        }
        return false;
    }
    return true;
}

// Takes over the mapping and descriptors by copying the struct, so the caller must not close its
// own copy afterwards. It does not release what m_ring held before, nor set m_next or the drop
// baseline: both are left to the caller.
void CRecordRing::_Adopt(const KestGfexRingFile& refRing)
{
    m_ring = refRing;
    m_header = KestGfexRingHeaderOf(refRing);
    m_slots = reinterpret_cast<const KestGfexRingSlot*>(static_cast<const char*>(refRing.map) +
                                                        KEST_GFEX_RING_HEADER_SIZE);
    m_mask = refRing.layout.slot_mask;
    m_receiveMode = m_header->receive_mode.load(std::memory_order_relaxed);
    m_rxTimestamp = m_header->rx_timestamp.load(std::memory_order_relaxed);
    m_entry->ring_created_ns.store(refRing.created_ns, std::memory_order_relaxed);
}

// Closes first, so an open object can be opened again. Until _Adopt the new ring lives in a local
// variable, and a return of false leaves this object closed.
bool CRecordRing::Open(const std::string& refName, uint32_t nOwner, bool bNoStamps, std::string& refWhy)
{
    Close();
    m_name = refName;
    m_owner = nOwner;
    m_noStamps = bNoStamps;
    KestGfexRingFile ring;
    if (!_Map(true, ring, refWhy))
    {
        return false;
    }
    const uint32_t stamps = KestGfexRingHeaderOf(ring)->rx_timestamp.load(std::memory_order_relaxed);
    if (stamps == KEST_GFEX_RING_STAMPS_OFF && !bNoStamps)
    {
        refWhy = "ring " + refName +
                 ": its publisher has rx_timestamp off, so no datagram carries a receive stamp; set rx_timestamp=sw "
                 "in the publisher's file (the shipped feed example does), or record with --no-stamps, each packet "
                 "then stamped with the recorder's own read";
        KestGfexRingClose(&ring);
        return false;
    }
    KestGfexRingProblem why;
    // Registration comes before _Adopt, which stores ring_created_ns through m_entry; the other
    // way round the value would land in m_ownEntry. When registration fails, m_entry stays at
    // m_ownEntry, where Close put it.
    if (KestGfexRingRegister(ring, refName.c_str(), &m_registration, &why) == KEST_GFEX_RING_ACCESS_OK)
    {
        m_entry = m_registration.entry;
    }
    else
    {
        std::fprintf(stderr, "kest_gfex_record: warning: %s: not registered; the ring is read all the same\n",
                     why.text);
    }
    // Registered; a follow goes by the path (a new publisher may make the
    // folder afresh).
    ::close(ring.dir_fd);
    // Keeps the closed number out of m_ring, since the system may give the same number to another
    // file later.
    ring.dir_fd = -1;
    _Adopt(ring);
    // Skips what was published before: with published at 41, m_next becomes 42 and joined_sequence
    // 41.
    m_next = m_header->published.load(std::memory_order_acquire) + 1;
    // Drops from before the join become the baseline, so the first packet is not charged with
    // them.
    m_dropsSeen = m_header->drops.load(std::memory_order_relaxed);
    m_entry->joined_sequence.store(m_next - 1, std::memory_order_relaxed);
    m_taken = 0;
    m_overruns = 0;
    m_publisherDrops = 0;
    m_pendingOverrun = 0;
    m_stopped = false;
    m_followFailed = false;
    m_followed = 0;
    return true;
}

// The pointers into the mapping are cleared with it, and m_entry goes back to m_ownEntry before
// the registration is given up. The totals stay readable until the next Open.
void CRecordRing::Close()
{
    KestGfexRingClose(&m_ring);
    m_header = nullptr;
    m_slots = nullptr;
    m_entry = &m_ownEntry;
    KestGfexRingUnregister(&m_registration);
}

CRecordStream CRecordRing::Stream() const
{
    CRecordStream stream;
    if (m_header != nullptr)
    {
        stream.m_group = m_header->group.load(std::memory_order_relaxed);
        stream.m_port = static_cast<uint16_t>(m_header->port.load(std::memory_order_relaxed));
        stream.m_interface = m_header->interface_addr.load(std::memory_order_relaxed);
    }
    stream.m_name = m_name;
    return stream;
}

// On a closed ring the result is 0, so a summary has to ask before Close.
uint64_t CRecordRing::PendingDrops() const
{
    const uint64_t drops = m_header != nullptr ? m_header->drops.load(std::memory_order_relaxed) : m_dropsSeen;
    return drops > m_dropsSeen ? drops - m_dropsSeen : 0;
}

// With published at 50 and m_next at 42 it gives 9, numbers 42 to 50; once 50 is taken it gives 0.
// It can exceed the slot count, as datagrams already written over are included until Next notices
// them.
uint64_t CRecordRing::Lag() const
{
    if (m_header == nullptr)
    {
        return 0;
    }
    const uint64_t published = m_header->published.load(std::memory_order_acquire);
    return published >= m_next ? published - m_next + 1 : 0;
}

// Jumps to the newest datagram and not to the oldest still held, which leaves the most room before
// the publisher comes round again. The newest is still to be read and is not counted: from m_next
// 10 with newest 2010, the 2000 numbers 10 to 2009 are lost. The amount goes into the total and
// into the part the next packet carries.
void CRecordRing::_Overrun()
{
    const uint64_t newest = m_header->published.load(std::memory_order_acquire);
    if (newest > m_next)
    {
        m_pendingOverrun += newest - m_next;
        m_overruns += newest - m_next;
        m_next = newest;
        m_entry->overruns.store(m_overruns, std::memory_order_relaxed);
    }
}

// Copies without a lock: the slot's sequence is read before and after, and the copy counts only if
// both reads give the expected value. A result of 0 means nothing new, an overrun just counted or
// a copy spoiled on the way; the caller simply polls again.
int32_t CRecordRing::Next(CRecordPacket& refPacket)
{
    // Datagrams are numbered from 1, so number 1 is in slot 0; with a mask of 1023, number 1025 is
    // there too.
    const KestGfexRingSlot* lpSlot = m_slots + ((m_next - 1) & m_mask);
    // A slot ready to read carries twice its datagram's number: for m_next 5 that is 10, and in a
    // ring of 1024 slots datagram 1029 later makes it 2058.
    const uint64_t want = m_next << 1;
    const uint64_t seen = lpSlot->sequence.load(std::memory_order_acquire);
    if (seen != want)
    {
        // Lower values mean not yet written. want + 1 is odd and so no datagram's finished mark;
        // it is left for the next call instead of being counted as loss.
        if (seen > want + 1)
        {
            _Overrun();
        }
        return 0;
    }
    uint32_t nLength = lpSlot->length.load(std::memory_order_acquire);
    // The length may change while it is read, and the second look at the sequence comes only after
    // the copy, so the limit is needed here to keep the loop inside m_buffer.
    nLength = nLength <= KEST_GFEX_RING_DATA_SIZE ? nLength : KEST_GFEX_RING_DATA_SIZE;
    const uint32_t nOriginal = lpSlot->original_length.load(std::memory_order_acquire);
    const uint32_t sources = lpSlot->sources.load(std::memory_order_acquire);
    const int64_t kernelNs = lpSlot->kernel_ns.load(std::memory_order_acquire);
    const int64_t cardNs = lpSlot->card_ns.load(std::memory_order_acquire);
    const int64_t xdpNs = lpSlot->xdp_ns.load(std::memory_order_acquire);
    const int64_t pollNs = lpSlot->poll_ns.load(std::memory_order_acquire);
    // Rounded up to whole words: 13 bytes take 2 words, while m_length stays 13; an empty datagram
    // copies none.
    const uint32_t nWords = (nLength + 7) / 8;
    for (uint32_t i = 0; i < nWords; ++i)
    {
        // Acquire: no load of the copy may move past the second read of the
        // sequence (on x86-64 it is the same load).
        m_buffer[i] = lpSlot->data[i].load(std::memory_order_acquire);
    }
    // refPacket is filled only past this check, so a spoiled copy leaves it and the counters
    // untouched.
    if (lpSlot->sequence.load(std::memory_order_acquire) != want)
    {
        // Written over during the copy: the next look finds the slot a ring
        // ahead and counts what was missed.
        return 0;
    }
    refPacket.m_data = reinterpret_cast<const uint8_t*>(m_buffer);
    refPacket.m_length = nLength;
    // An original length below the bytes held is raised to them, so a packet never claims to be
    // shorter than its data.
    refPacket.m_originalLength = nOriginal > nLength ? nOriginal : nLength;
    refPacket.m_hasCardNs = (sources & KEST_RXTIME_CARD) != 0;
    refPacket.m_cardNs = refPacket.m_hasCardNs ? cardNs : 0;
    // The first stamp present wins, in the order XDP, kernel, poll. The card's stamp is handed
    // over apart and is not chosen as the packet's time.
    if ((sources & KEST_RXTIME_XDP) != 0)
    {
        refPacket.m_source = TIME_XDP;
        refPacket.m_timeNs = xdpNs;
    }
    else if ((sources & KEST_RXTIME_KERNEL) != 0)
    {
        refPacket.m_source = TIME_KERNEL;
        refPacket.m_timeNs = kernelNs;
    }
    else if ((sources & KEST_RXTIME_POLL) != 0)
    {
        refPacket.m_source = TIME_POLL;
        refPacket.m_timeNs = pollNs;
    }
    else
    {
        refPacket.m_source = TIME_RECORD;
        refPacket.m_timeNs = RealtimeNanos();
    }
    // Loss since the last datagram taken goes with this one.
    const uint64_t drops = m_header->drops.load(std::memory_order_relaxed);
    // With drops at 7 and 4 seen before, this packet carries 3 and the baseline moves to 7. A
    // smaller reading counts as no loss, where a plain unsigned subtraction would wrap.
    refPacket.m_gapDropped = drops > m_dropsSeen ? drops - m_dropsSeen : 0;
    m_publisherDrops += refPacket.m_gapDropped;
    m_dropsSeen = drops > m_dropsSeen ? drops : m_dropsSeen;
    refPacket.m_gapOverrun = m_pendingOverrun;
    m_pendingOverrun = 0;
    m_entry->last_sequence.store(m_next, std::memory_order_relaxed);
    ++m_next;
    m_entry->delivered.store(++m_taken, std::memory_order_relaxed);
    return 1;
}

// nNowMonotonic must be on the clock the heartbeat is written with. The call that finds the
// publisher stopped only reports it; later calls look for a new ring.
void CRecordRing::Idle(int64_t nNowMonotonic)
{
    const uint32_t state = m_header->state.load(std::memory_order_acquire);
    const int64_t heartbeat = m_header->heartbeat_ns.load(std::memory_order_acquire);
    // A closed ring is not live however fresh its heartbeat; a heartbeat newer than nNowMonotonic
    // gives a negative age and passes.
    const bool bLive = state == KEST_GFEX_RING_STATE_LIVE && nNowMonotonic - heartbeat <= kTimeoutNs;
    if (!m_stopped)
    {
        if (!bLive)
        {
            m_stopped = true;
            m_followFailed = false;
            m_nextFollowNs = nNowMonotonic;
            std::fprintf(stderr,
                         "kest_gfex_record: ring %s: its publisher has stopped (%s, last heartbeat %lld ms ago) "
                         "after datagram %llu; waiting for a new one\n",
                         m_name.c_str(), state == KEST_GFEX_RING_STATE_CLOSED ? "closed" : "silent",
                         static_cast<long long>((nNowMonotonic - heartbeat) / 1000000),
                         static_cast<unsigned long long>(m_header->published.load(std::memory_order_relaxed)));
        }
        return;
    }
    // The same ring has come alive again, so the mapping and m_next stay as they are.
    if (bLive)
    {
        m_stopped = false;
        std::fprintf(stderr, "kest_gfex_record: ring %s: its publisher is back\n", m_name.c_str());
        return;
    }
    if (nNowMonotonic >= m_nextFollowNs)
    {
        // Set before the attempt, so that one that fails also waits out the interval.
        m_nextFollowNs = nNowMonotonic + kFollowIntervalNs;
        _Follow(nNowMonotonic);
    }
}

// The old ring stays mapped until the new one has been opened and found live; each early return
// leaves m_ring and the position unchanged.
void CRecordRing::_Follow(int64_t nNow)
{
    const std::string path = KEST_GFEX_RING_DIR + m_name;
    struct stat st;
    // The same device and inode mean the path still names the ring already mapped, so it is not
    // opened again.
    if (::lstat(path.c_str(), &st) != 0 ||
        (static_cast<uint64_t>(st.st_dev) == m_ring.dev && static_cast<uint64_t>(st.st_ino) == m_ring.ino))
    {
        return;
    }
    KestGfexRingFile ring;
    std::string why;
    if (!_Map(true, ring, why))
    {
        // Reported once per stop, as the attempts can repeat ten times a second.
        if (!m_followFailed)
        {
            std::fprintf(stderr, "kest_gfex_record: ring %s: a new file is there but cannot be read: %s\n",
                         m_name.c_str(), why.c_str());
        }
        m_followFailed = true;
        return;
    }
    const KestGfexRingHeader* lpHeader = KestGfexRingHeaderOf(ring);
    // The limit is the one Idle uses: a ring taken over with an older heartbeat would be declared
    // stopped again at once.
    if (lpHeader->state.load(std::memory_order_acquire) != KEST_GFEX_RING_STATE_LIVE ||
        nNow - lpHeader->heartbeat_ns.load(std::memory_order_acquire) > kTimeoutNs)
    {
        KestGfexRingClose(&ring);
        return;
    }
    // These come from the old header and position, so they must be read before the old ring is
    // closed and m_next is reset.
    const CRecordStream before = Stream();
    const int64_t lastHeartbeat = m_header->heartbeat_ns.load(std::memory_order_acquire);
    const unsigned long long ended = m_next - 1;
    ::close(ring.dir_fd);
    ring.dir_fd = -1;
    KestGfexRingClose(&m_ring);
    _Adopt(ring);
    // A new publisher numbers from 1: whatever of its stream the ring still
    // holds is recorded, what it no longer holds counts as overruns.
    m_next = 1;
    // Drops the new publisher has counted so far become the baseline and are charged to no packet.
    // m_taken and m_overruns run on across publishers.
    m_dropsSeen = m_header->drops.load(std::memory_order_relaxed);
    m_entry->joined_sequence.store(0, std::memory_order_relaxed);
    m_entry->last_sequence.store(0, std::memory_order_relaxed);
    m_stopped = false;
    m_followFailed = false;
    ++m_followed;
    const CRecordStream after = Stream();
    std::fprintf(stderr,
                 "kest_gfex_record: ring %s: following a new publisher (pid %d, %u slots) after a gap of %lld ms "
                 "since the last one's last heartbeat; the last one's stream ended at datagram %llu, and what "
                 "reached neither publisher is not known\n",
                 m_name.c_str(), m_header->publisher_pid.load(std::memory_order_relaxed), ring.layout.slot_count,
                 static_cast<long long>(nNow > lastHeartbeat ? (nNow - lastHeartbeat) / 1000000 : 0), ended);
    if (after.m_group != before.m_group || after.m_port != before.m_port || after.m_interface != before.m_interface)
    {
        std::fprintf(stderr,
                     "kest_gfex_record: warning: ring %s: the new publisher receives another group, port or "
                     "interface; its frames are written with the first one's addresses for the rest of this recording\n",
                     m_name.c_str());
    }
}

} // namespace Kest_Tools
