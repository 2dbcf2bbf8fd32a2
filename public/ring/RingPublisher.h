// CRingPublisher: the writer of a shared-memory ring (layout in
// KestGfexRing.h). A receiver with publish_ring holds one and writes every
// datagram it takes into the next slot before its callback runs.
//
// Lossy like a radio: Publish never waits, never reads what a reader wrote
// and makes no system call; a reader that falls a ring behind loses the
// oldest datagrams and counts them itself. One thread publishes; readers in
// any process read at the same time.
//
// Open makes the file afresh: exclusively under a temporary name, filled
// and locked, then renamed over whatever was left by a dead publisher. While
// the publisher lives it holds a write lock on the file's first byte, so a
// second publisher of the same name fails its start. Close marks the ring
// closed and leaves the file, so its readers see the end rather than a
// vanished file, and a new publisher can take the name.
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

class CRingPublisher
{
public:
    static constexpr uint32_t kHeartbeatMask = (1u << KEST_GFEX_RING_HEARTBEAT_SHIFT) - 1;

    CRingPublisher();
    // Closes the ring, if one is held (counters as they were last given).
    ~CRingPublisher();

    // Makes /dev/shm/lpName with nSlots slots (a power of two, 2 to 2^20)
    // and mode nMode, owned by the effective user and group, and the readers
    // file beside it if there is none (group-writable). 0, or -1 with a line
    // naming the step that failed; a failure leaves no file of its own
    // behind and changes no ring another publisher holds.
    int32_t Open(const char* lpName, uint32_t nSlots, uint32_t nMode);
    bool IsOpen() const { return m_header != nullptr; }

    // Writes datagram nLength bytes (0 to 1024) at lpData, which may be read
    // up to the next multiple of 8 bytes, into the next slot. Open only.
    void Publish(const char* lpData, uint32_t nLength, const CRingStamps& refStamps)
    {
        const uint64_t n = ++m_published;
        KestGfexRingSlot* lpSlot = m_slots + ((n - 1) & m_mask);
        // Odd while written. Every store after it is a release, so a reader
        // that sees any of them sees this one too and drops its copy.
        lpSlot->sequence.store(2 * n + 1, std::memory_order_relaxed);
        lpSlot->length.store(nLength, std::memory_order_release);
        lpSlot->sources.store(refStamps.m_sources, std::memory_order_release);
        lpSlot->kernel_ns.store(refStamps.m_kernelNs, std::memory_order_release);
        lpSlot->card_ns.store(refStamps.m_cardNs, std::memory_order_release);
        lpSlot->xdp_ns.store(refStamps.m_xdpNs, std::memory_order_release);
        lpSlot->poll_ns.store(refStamps.m_pollNs, std::memory_order_release);
        const uint32_t nWords = (nLength + 7) / 8;
        for (uint32_t i = 0; i < nWords; ++i)
        {
            uint64_t word;
            std::memcpy(&word, lpData + 8 * i, 8);
            lpSlot->data[i].store(word, std::memory_order_release);
        }
        if ((nLength & 7) != 0)
        {
            // Whatever lay past the datagram in the publisher's buffer stays
            // in the publisher.
            const uint64_t keep = (uint64_t{1} << (8 * (nLength & 7))) - 1;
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
    // its lock go; the file stays. Nothing when none is held.
    void Close(const CRingCounters& refCounters);

private:
    CRingPublisher(const CRingPublisher&) = delete;
    CRingPublisher& operator=(const CRingPublisher&) = delete;

    // The readers file: made when absent (or of another layout), checked to
    // be this user's; returns its descriptor holding the start lock, or -1
    // (logged).
    int _OpenReaders(const char* lpPath, uint32_t nMode);
    void _Release();

    CCommonLog& m_refCommonLog;
    KestGfexRingHeader* m_header;
    KestGfexRingSlot* m_slots;
    uint64_t m_mask;
    uint64_t m_published;
    uint64_t m_polls;
    std::size_t m_mapSize;
    int m_fd;
};

} // namespace Kest_J62

#endif // KEST_RING_PUBLISHER_H
