// The recorder's ring side: one reader of a shared-memory ring through the
// installed layout, access and readers headers (KestGfexRing.h,
// KestGfexRingAccess.h, KestGfexRingReaders.h), with the checks and the registration every reader
// of the library uses, and no library started: the ring mapped read-only,
// the reader's counters in a file of its own in the ring's readers folder,
// so the stat tool shows the recorder as a reader. It never writes the ring
// nor waits for anything the publisher does.
//
// It takes every datagram the publisher took, whatever its type or length
// (the empty ones and those no callback gets included), with the
// publisher's stamps, and counts what it could not take: the datagrams the
// publisher wrote over before the recorder read them (overruns), and those
// the publisher's kernel dropped before the publisher took them (the
// header's drops, as of its last KestGetStats). Each count goes with the
// first datagram taken after it, so a gap is marked where it happened.
//
// One thread; Next makes no system call but the clock's (vDSO) when the
// publisher gave no stamp.
#ifndef KEST_TOOLS_RECORD_RING_H
#define KEST_TOOLS_RECORD_RING_H

#include <cstdint>
#include <string>

#include "KestGfexRingReaders.h"
#include "RecordFile.h"

namespace Kest_Tools
{

class CRecordRing
{
public:
    CRecordRing();
    ~CRecordRing();
    CRecordRing(const CRecordRing&) = delete;
    CRecordRing& operator=(const CRecordRing&) = delete;

    // Opens the ring lpName of nOwner (or whoever owns the rings' folder:
    // KEST_GFEX_RING_FOLDER_OWNER) as its readers do, refuses one whose
    // publisher has rx_timestamp off unless bNoStamps, registers as a
    // reader (a warning on stderr when it cannot), and joins at the ring's
    // head. false, with refWhy, when it cannot.
    bool Open(const std::string& refName, uint32_t nOwner, bool bNoStamps, std::string& refWhy);
    void Close();

    // The next datagram into refPacket (its bytes in this object until the
    // next call): 1, or 0 when none was there. bNoStamps' packets take
    // their time from CLOCK_REALTIME now.
    int32_t Next(CRecordPacket& refPacket);
    // For an empty poll: looks at the publisher (stopped, back, or a new
    // one of the name to follow, at most every 100 ms) and reports on
    // stderr what changed.
    void Idle(int64_t nNowMonotonic);

    // What the header says of the datagrams' way.
    CRecordStream Stream() const;
    const std::string& Name() const { return m_name; }
    uint32_t Slots() const { return m_ring.layout.slot_count; }
    uint32_t ReceiveMode() const { return m_receiveMode; }
    uint32_t RxTimestamp() const { return m_rxTimestamp; }
    bool Registered() const { return m_registration.file != nullptr; }

    uint64_t Taken() const { return m_taken; }
    uint64_t Overruns() const { return m_overruns; }
    uint64_t PublisherDrops() const { return m_publisherDrops; }
    // The counts that no datagram has carried yet: loss after the last one
    // taken, for the summary.
    uint64_t PendingOverruns() const { return m_pendingOverrun; }
    uint64_t PendingDrops() const;
    // Datagrams published and not yet taken.
    uint64_t Lag() const;
    uint32_t Followed() const { return m_followed; }

private:
    bool _Map(bool bQuiet, KestGfexRingFile& refRing, std::string& refWhy);
    void _Adopt(const KestGfexRingFile& refRing);
    void _Overrun();
    void _Follow(int64_t nNow);

    std::string m_name;
    uint32_t m_owner;
    bool m_noStamps;
    KestGfexRingFile m_ring;
    const KestGfexRingHeader* m_header;
    const KestGfexRingSlot* m_slots;
    uint64_t m_mask;
    KestGfexRingRegistration m_registration;
    KestGfexRingReaderEntry m_ownEntry;
    KestGfexRingReaderEntry* m_entry;
    uint32_t m_receiveMode;
    uint32_t m_rxTimestamp;

    uint64_t m_next;
    uint64_t m_taken;
    uint64_t m_overruns;
    uint64_t m_publisherDrops;
    uint64_t m_pendingOverrun;
    uint64_t m_dropsSeen;

    bool m_stopped;
    bool m_followFailed;
    int64_t m_nextFollowNs;
    uint32_t m_followed;

    alignas(64) uint64_t m_buffer[KEST_GFEX_RING_DATA_SIZE / 8];
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_RECORD_RING_H
