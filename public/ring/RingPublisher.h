// CRingPublisher: the writer of a shared-memory ring (files and layout in
// KestGfexRing.h). A receiver with publish_ring holds one and writes every
// datagram it takes into the next slot before its callback runs.
//
// Lossy like a radio: Publish never waits, never reads what a reader wrote
// and makes no system call; a reader that falls a ring behind loses the
// oldest datagrams and counts them itself. One thread publishes; readers in
// any process read at the same time.
//
// A start is two steps. Prepare makes the ring as an unnamed file in the
// rings' folder (its own user's, made when absent), locked, every page
// allocated and mapped: the slow part, done before the receiver joins its
// group, so that a feed already flowing does not fill the socket meanwhile.
// Commit, the start's last step, names it: under the folder's start lock it
// removes what killed starts left, refuses a name a live publisher holds
// (or that something other than a ring holds, saying whose), makes the
// readers folder and renames the ring over a dead publisher's. A start that
// fails before Commit leaves nothing: no reader ever follows that ring.
// While the publisher lives it holds a write lock on the ring's first byte.
// Close marks the ring closed and leaves the file, so its readers see the
// end rather than a vanished file, and a new publisher can take the name.
#ifndef KEST_RING_PUBLISHER_H
#define KEST_RING_PUBLISHER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "exchange/gfex/network/interface/KestGfexRing.h"
#include "public/log/CommonLog.h"

namespace Kest_J62
{

// The stamps of one datagram, as the receiver's KestRxTime gives them.
struct CRingStamps
{
    uint32_t m_sources;
    int64_t m_kernelNs;
    int64_t m_cardNs;
    int64_t m_xdpNs;
    int64_t m_pollNs;
};

// The publisher's receiver counters, mirrored into the header.
struct CRingCounters
{
    uint64_t m_received;
    uint64_t m_l1;
    uint64_t m_l2;
    uint64_t m_other;
    uint64_t m_drops;
};

// Where the published datagrams come from, for the header's third line.
struct CRingOrigin
{
    uint32_t m_group;          // network order
    uint32_t m_interfaceAddr;  // network order
    uint32_t m_port;
    uint32_t m_receiveMode;    // KEST_GFEX_RING_SOURCE_*
    uint32_t m_rxTimestamp;    // KEST_GFEX_RING_STAMPS_*
};

// Whether nMode may be a ring's: 0600, plus 0040 and 0004 as asked, and
// nothing else (no execute, set-id or sticky bit, no write but the owner's).
constexpr bool RingModeAccepted(uint32_t nMode)
{
    return (nMode & ~uint32_t{0044}) == 0600;
}

class CRingPublisher
{
public:
    static constexpr uint32_t kHeartbeatMask = (1u << KEST_GFEX_RING_HEARTBEAT_SHIFT) - 1;

    CRingPublisher();
    // Closes the ring, if one is held (counters as they were last given),
    // or drops one prepared and never named.
    ~CRingPublisher();

    // Makes the ring lpName of nSlots slots (a power of two, 2 to 2^20) and
    // mode nMode (RingModeAccepted), owned by the effective user and group,
    // unnamed. 0, or -1 with a line naming the step; a failure leaves
    // nothing. A ring held already is closed first.
    int32_t Prepare(const char* lpName, uint32_t nSlots, uint32_t nMode, const CRingOrigin& refOrigin);
    // Names the prepared ring (see above). 0, or -1 with a line naming what
    // is in the way, whose it is and what to do; the prepared ring and
    // whatever this step made are gone then.
    int32_t Commit();
    // Drops a prepared ring never named. Nothing otherwise.
    void Abort();
    // Prepare and Commit in one.
    int32_t Open(const char* lpName, uint32_t nSlots, uint32_t nMode, const CRingOrigin& refOrigin);
    int32_t Open(const char* lpName, uint32_t nSlots, uint32_t nMode);
    bool IsOpen() const { return m_header != nullptr && m_named; }
    bool IsPrepared() const { return m_header != nullptr && !m_named; }

    // Writes the datagram of nLength bytes at lpData into the next slot:
    // at most its first 1024 bytes (lpData may be read up to the next
    // multiple of 8 of those), with nLength as its original length. Open
    // only.
    void Publish(const char* lpData, uint32_t nLength, const CRingStamps& refStamps)
    {
        const uint64_t n = ++m_published;
        KestGfexRingSlot* lpSlot = m_slots + ((n - 1) & m_mask);
        const uint32_t nHeld = nLength <= KEST_GFEX_RING_DATA_SIZE ? nLength : KEST_GFEX_RING_DATA_SIZE;
        // Odd while written. Every store after it is a release, so a reader
        // that sees any of them sees this one too and drops its copy.
        lpSlot->sequence.store(2 * n + 1, std::memory_order_relaxed);
        lpSlot->length.store(nHeld, std::memory_order_release);
        lpSlot->original_length.store(nLength, std::memory_order_release);
        lpSlot->sources.store(refStamps.m_sources, std::memory_order_release);
        lpSlot->kernel_ns.store(refStamps.m_kernelNs, std::memory_order_release);
        lpSlot->card_ns.store(refStamps.m_cardNs, std::memory_order_release);
        lpSlot->xdp_ns.store(refStamps.m_xdpNs, std::memory_order_release);
        lpSlot->poll_ns.store(refStamps.m_pollNs, std::memory_order_release);
        const uint32_t nWords = (nHeld + 7) / 8;
        for (uint32_t i = 0; i < nWords; ++i)
        {
            uint64_t word;
            std::memcpy(&word, lpData + 8 * i, 8);
            lpSlot->data[i].store(word, std::memory_order_release);
        }
        if ((nHeld & 7) != 0)
        {
            // Whatever lay past the datagram in the publisher's buffer stays
            // in the publisher.
            const uint64_t keep = (uint64_t{1} << (8 * (nHeld & 7))) - 1;
            uint64_t word;
            std::memcpy(&word, lpData + 8 * (nWords - 1), 8);
            lpSlot->data[nWords - 1].store(word & keep, std::memory_order_release);
        }
        lpSlot->sequence.store(2 * n, std::memory_order_release);
        m_header->published.store(n, std::memory_order_release);
    }

    // Counts one poll; true once every 2^KEST_GFEX_RING_HEARTBEAT_SHIFT
    // polls, when the caller gives Heartbeat its counters.
    bool Tick() { return (++m_polls & kHeartbeatMask) == 0; }
    // The clock (CLOCK_MONOTONIC, no system call) and the counters into the
    // header.
    void Heartbeat(const CRingCounters& refCounters);
    uint64_t Published() const { return m_published; }
    uint64_t Polls() const { return m_polls; }

    // Marks the ring closed with these final counters, unmaps it and lets
    // its lock go; the file stays. Drops a ring prepared and never named.
    // Nothing when none is held.
    void Close(const CRingCounters& refCounters);

private:
    CRingPublisher(const CRingPublisher&) = delete;
    CRingPublisher& operator=(const CRingPublisher&) = delete;

    // The rings' folder, made when absent, checked to be this user's: its
    // descriptor, or -1 (logged).
    int _OpenFolder();
    // The folder's start lock, held while the descriptor is open; -1
    // (logged).
    int _TakeStartLock(int nDirFd);
    // Removes temporary rings of killed starts and dead readers' entries.
    void _SweepTemporaries(int nDirFd);
    void _SweepReaders(int nReadersFd);
    // NAME.readers/, made or made right: its descriptor, or -1 (logged);
    // refMade says whether this start made it.
    int _ReadersFolder(int nDirFd, bool& refMade);
    // Whether what is at the ring's name may be replaced; false (logged)
    // for a live publisher's ring and for anything not a ring.
    bool _NameFree(int nDirFd);
    void _Release();
    // "/dev/shm/kest-gfex/" lpName lpSuffix.
    static void _RingPath(char* lpPath, std::size_t nSize, const char* lpName, const char* lpSuffix);

    CCommonLog& m_refCommonLog;
    KestGfexRingHeader* m_header;
    KestGfexRingSlot* m_slots;
    uint64_t m_mask;
    uint64_t m_published;
    uint64_t m_polls;
    std::size_t m_mapSize;
    int m_fd;
    int m_dirFd;
    bool m_named;
    uint32_t m_mode;
    uint32_t m_slotCount;
    char m_name[KEST_GFEX_RING_MAX_NAME + 1];
};

} // namespace Kest_J62

#endif // KEST_RING_PUBLISHER_H
