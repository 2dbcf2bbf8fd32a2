// CRingReader: one reader of a shared-memory ring (files and layout in
// KestGfexRing.h), the source of a receiver in receive_mode ring.
//
// Open trusts the ring only once KestGfexRingOpen's checks pass (the rings'
// folder and the file are its owner's alone, one link, a header of this
// layout whose sizes match the file), and maps it read-only, so no reader
// can change what the others read. Every failure is one line naming the
// check. It then registers as a reader (a file of its own in the ring's
// readers folder, KestGfexRingRegister) when it can, and reads all the same
// when it cannot.
//
// Poll looks at the next slot once and makes no system call. A slot read
// while it is rewritten is never handed over torn: the slot's sequence is
// read before and after the copy, and the copy counts only when both reads
// agree. A reader more than a ring behind jumps to the newest datagram and
// counts what it skipped, so delivered + overruns is what was published
// since it joined. Only after the publisher is seen stopped (closed, or its
// heartbeat older than the timeout; the clock is read once every 2^10 empty
// polls) does a poll make system calls, at most every 100 ms, to follow a
// new publisher of the same name.
//
// A reader closed and opened again on the same ring (a restart, even from
// inside its callback) goes on from where it stood: what was published
// meanwhile is delivered, or counted as overruns when the ring no longer
// holds it.
//
// One thread polls; the entry it registers is written by that thread alone.
#ifndef KEST_RING_READER_H
#define KEST_RING_READER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "exchange/gfex/network/interface/KestGfexRing.h"
#include "exchange/gfex/network/interface/KestGfexRingReaders.h"
#include "public/log/CommonLog.h"
#include "public/ring/RingPublisher.h"

namespace Kest_J62
{

class CRingReader
{
public:
    static constexpr uint32_t kIdleShift = 10;
    static constexpr uint64_t kIdleMask = (uint64_t{1} << kIdleShift) - 1;
    static constexpr int64_t kFollowIntervalNs = 100 * 1000 * 1000;
    // The buffer: 1024 bytes of datagram and the slack a clear of its tail
    // may write past them.
    static constexpr uint32_t kBufferWords = (KEST_GFEX_RING_DATA_SIZE + 64) / 8;

    CRingReader();
    ~CRingReader();

    // Opens the ring lpName, which must belong to nOwner or root, and
    // registers as its reader when it can (a warning when not). A publisher
    // already stopped is a warning, not a failure: the reader follows the
    // next one. 0, or -1 with the line of the failed check.
    int32_t Open(const char* lpName, uid_t nOwner, uint32_t nTimeoutMs);
    bool IsOpen() const { return m_header != nullptr; }
    // Unmaps the ring and gives up the readers entry. Nothing when closed.
    void Close();

    // The next datagram into Buffer(): its length (1 to 1024; the bytes past
    // it are unspecified), 0 for an empty datagram, -1 when none was taken.
    // Open only.
    int32_t Poll()
    {
        const KestGfexRingSlot* lpSlot = m_slots + ((m_next - 1) & m_mask);
        const uint64_t want = m_next << 1;
        const uint64_t seen = lpSlot->sequence.load(std::memory_order_acquire);
        if (__builtin_expect(seen != want, true))
        {
            if (__builtin_expect(seen > want + 1, false))
            {
                return _Overrun();
            }
            if (__builtin_expect((++m_idlePolls & kIdleMask) == 0, false))
            {
                _Idle();
            }
            return -1;
        }
        uint32_t nLength = lpSlot->length.load(std::memory_order_acquire);
        nLength = nLength <= KEST_GFEX_RING_DATA_SIZE ? nLength : KEST_GFEX_RING_DATA_SIZE;
        m_stamps.m_sources = lpSlot->sources.load(std::memory_order_acquire);
        m_stamps.m_kernelNs = lpSlot->kernel_ns.load(std::memory_order_acquire);
        m_stamps.m_cardNs = lpSlot->card_ns.load(std::memory_order_acquire);
        m_stamps.m_xdpNs = lpSlot->xdp_ns.load(std::memory_order_acquire);
        const uint32_t nWords = (nLength + 7) / 8;
        for (uint32_t i = 0; i < nWords; ++i)
        {
            // Acquire, not relaxed: no load of the copy may move past the
            // second read of the sequence (on x86-64 it is the same load).
            m_buffer[i] = lpSlot->data[i].load(std::memory_order_acquire);
        }
        if (__builtin_expect(lpSlot->sequence.load(std::memory_order_acquire) != want, false))
        {
            // Overwritten during the copy: the next poll finds the slot a
            // ring ahead and counts it as missed.
            return -1;
        }
        m_entry->last_sequence.store(m_next, std::memory_order_relaxed);
        ++m_next;
        m_entry->delivered.store(++m_delivered, std::memory_order_relaxed);
        return static_cast<int32_t>(nLength);
    }

    char* Buffer() { return reinterpret_cast<char*>(m_buffer); }
    // The publisher's stamps of the datagram the last Poll took (m_pollNs
    // unused).
    const CRingStamps& Stamps() const { return m_stamps; }
    uint64_t Delivered() const { return m_delivered; }
    uint64_t Overruns() const { return m_overruns.load(std::memory_order_relaxed); }
    // The same from any thread (a monitor beside the polling one).
    uint64_t ReadOverruns() const { return m_overruns.load(std::memory_order_acquire); }
    // The number of the next datagram this reader takes.
    uint64_t NextSequence() const { return m_next; }
    // Whether the publisher was seen stopped and not yet followed.
    bool PublisherStopped() const { return m_stopped; }
    // The mapping (read-only), for tests.
    const void* Mapping() const { return m_header; }
    // Whether this reader holds an entry in the ring's readers folder, and
    // its file's name there.
    bool Registered() const { return m_registration.file != nullptr; }
    const char* EntryName() const { return m_registration.entry_name; }

private:
    CRingReader(const CRingReader&) = delete;
    CRingReader& operator=(const CRingReader&) = delete;

    // Opens, checks and maps the ring (KestGfexRingOpen) into refRing, or
    // -1. bQuiet: no line (a follow try).
    int32_t _Map(bool bQuiet, KestGfexRingFile& refRing);
    void _Adopt(const KestGfexRingFile& refRing);
    void _Unmap();
    void _Register();
    __attribute__((noinline)) int32_t _Overrun();
    __attribute__((noinline)) void _Idle();
    void _Follow(int64_t nNow);

    CCommonLog& m_refCommonLog;
    // Hot: what Poll reads.
    const KestGfexRingSlot* m_slots;
    uint64_t m_mask;
    uint64_t m_next;
    uint64_t m_idlePolls;
    uint64_t m_delivered;
    KestGfexRingReaderEntry* m_entry;
    CRingStamps m_stamps;
    // Written by the polling thread alone, with a release store.
    std::atomic<uint64_t> m_overruns;

    const KestGfexRingHeader* m_header;
    KestGfexRingFile m_ring;
    uid_t m_owner;
    int64_t m_timeoutNs;
    bool m_stopped;
    bool m_followFailed;
    int64_t m_stoppedNs;
    int64_t m_nextFollowNs;
    int64_t m_createdNs;

    KestGfexRingRegistration m_registration;
    // Where the counters go while no readers entry is held.
    KestGfexRingReaderEntry m_ownEntry;
    char m_path[sizeof(KEST_GFEX_RING_DIR) + KEST_GFEX_RING_MAX_NAME + 1];
    char m_name[KEST_GFEX_RING_MAX_NAME + 1];
    // Where a reader closed stood, so that a new Open of the same ring goes
    // on from there.
    char m_resumeName[KEST_GFEX_RING_MAX_NAME + 1];
    uint64_t m_resumeDev;
    uint64_t m_resumeIno;
    int64_t m_resumeCreatedNs;
    uint64_t m_resumeNext;

    // m_buffer: 64-byte aligned inside m_bufferSpace, without making the
    // object over-aligned (its owner is made with a plain nothrow new).
    uint64_t* m_buffer;
    uint64_t m_bufferSpace[kBufferWords + 8];
};

} // namespace Kest_J62

#endif // KEST_RING_READER_H
