// The shared-memory ring a publishing receiver fills and ring-mode readers
// poll: its file layout, and the checks every reader of the file applies
// before trusting it. Header-only, so a tool reads a ring with nothing from
// the library but this file.
//
// A ring is the file /dev/shm/NAME: one 4096-byte header, then slot_count
// slots of 1088 bytes. The publisher writes datagram number n (1, 2, 3, ...:
// the library's own sequence, restarting at 1 with each publisher) into slot
// (n - 1) % slot_count and never waits for a reader: a slow reader loses the
// oldest records, it never slows the others.
//
// Beside it, /dev/shm/NAME.readers holds one entry per registered reader,
// written by that reader alone. Its entries are untrusted: any member of the
// ring's group may write them. An entry is in use while a process holds an
// open-file-description write lock (F_OFD_SETLK) on the entry's byte range;
// the kernel drops the lock when the process dies. The publisher holds such
// a lock on byte 0 of the ring file while it lives (a reader tests it with
// F_OFD_GETLK for F_RDLCK: only a writer of the file can hold a write lock),
// and one on the readers file's first 64 bytes while it starts, so that two
// publishers starting at once cannot both take the name.
//
// Every field a reader reads is an atomic: the file is shared with processes
// this one does not trust, and the publisher rewrites it while it is read.
// The layout is fixed by the static_asserts below; a change of it changes
// KEST_GFEX_RING_VERSION.
#ifndef KEST_GFEX_RING_H
#define KEST_GFEX_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#define KEST_GFEX_RING_DIR "/dev/shm/"
#define KEST_GFEX_RING_READERS_SUFFIX ".readers"

// "KESTRING" and "KESTREAD" in the file's first eight bytes (little-endian).
constexpr uint64_t KEST_GFEX_RING_MAGIC = 0x474E495254534B45ull;
constexpr uint64_t KEST_GFEX_RING_READERS_MAGIC = 0x4441455254534B45ull;
constexpr uint32_t KEST_GFEX_RING_VERSION = 1;

constexpr uint32_t KEST_GFEX_RING_HEADER_SIZE = 4096;
constexpr uint32_t KEST_GFEX_RING_DATA_SIZE = 1024;  // datagram bytes a slot holds
constexpr uint32_t KEST_GFEX_RING_MIN_SLOTS = 2;
constexpr uint32_t KEST_GFEX_RING_MAX_SLOTS = 1u << 20;
constexpr uint32_t KEST_GFEX_RING_DEFAULT_SLOTS = 1u << 16;
// A name is 1 to this many letters, digits, '_', '-' and '.', not starting
// with '.' (the publisher's temporary files start with one).
constexpr std::size_t KEST_GFEX_RING_MAX_NAME = 200;

// The header's state word.
constexpr uint32_t KEST_GFEX_RING_STATE_LIVE = 1;    // a publisher fills it
constexpr uint32_t KEST_GFEX_RING_STATE_CLOSED = 2;  // its publisher was destroyed

// The publisher writes heartbeat_ns (CLOCK_MONOTONIC) once every
// 2^heartbeat_shift of its polls, and its counters with it; a reader takes a
// publisher whose heartbeat is older than its ring_timeout_ms for stopped.
// A host that stops polling therefore looks stopped: the library starts no
// thread of its own.
constexpr uint32_t KEST_GFEX_RING_HEARTBEAT_SHIFT = 8;

// One slot. sequence is 0 while the slot was never written, 2n + 1 while
// datagram n is being written into it, 2n once it is complete. A reader
// reads sequence (acquire), copies, and reads sequence again: the copy is
// datagram n only when both reads gave 2n.
struct KestGfexRingSlot
{
    std::atomic<uint64_t> sequence;
    std::atomic<uint32_t> length;     // datagram bytes, 0 to 1024
    std::atomic<uint32_t> sources;    // the KEST_RXTIME_* bits of the stamps below
    std::atomic<int64_t> kernel_ns;   // the publisher's stamps, as its KestRxTime gives them
    std::atomic<int64_t> card_ns;
    std::atomic<int64_t> xdp_ns;
    std::atomic<int64_t> poll_ns;     // when the publisher's poll took it (0 when stamps are off)
    std::atomic<uint64_t> reserved[2];
    // The datagram, in eight-byte words (the bytes in order, as received);
    // the words past the datagram's end hold whatever an earlier one left.
    std::atomic<uint64_t> data[KEST_GFEX_RING_DATA_SIZE / 8];
};

// At offset 0 of the ring file. The first line is written once, before the
// file takes its name, and never changes; the second is the publisher's.
struct KestGfexRingHeader
{
    std::atomic<uint64_t> magic;          // KEST_GFEX_RING_MAGIC
    std::atomic<uint32_t> version;        // KEST_GFEX_RING_VERSION
    std::atomic<uint32_t> header_size;    // KEST_GFEX_RING_HEADER_SIZE: the slots start here
    std::atomic<uint32_t> slot_size;      // sizeof(KestGfexRingSlot)
    std::atomic<uint32_t> data_size;      // KEST_GFEX_RING_DATA_SIZE
    std::atomic<uint32_t> slot_count;     // a power of two, 2 to 2^20
    std::atomic<uint32_t> heartbeat_shift;
    std::atomic<uint64_t> file_size;      // header_size + slot_count * slot_size
    std::atomic<int64_t> created_ns;      // CLOCK_REALTIME when the publisher made the file
    std::atomic<int32_t> publisher_pid;   // for people: liveness is the lock, not the pid
    std::atomic<uint32_t> reserved0[3];

    // Written by the publisher's polls.
    std::atomic<uint64_t> published;      // the last complete datagram's number
    std::atomic<int64_t> heartbeat_ns;    // CLOCK_MONOTONIC
    std::atomic<uint32_t> state;          // KEST_GFEX_RING_STATE_*
    std::atomic<uint32_t> reserved1;
    // The publisher's receiver's counters (as its KestGetStats), as of the
    // last heartbeat; final once the ring is closed.
    std::atomic<uint64_t> received;
    std::atomic<uint64_t> l1;
    std::atomic<uint64_t> l2;
    std::atomic<uint64_t> other;
    std::atomic<uint64_t> drops;          // the kernel's (or the AF_XDP ring's) drops, as the publisher's last
                                          // KestGetStats read them (a poll makes no system call for them)
};

// /dev/shm/NAME.readers: this header, then KEST_GFEX_RING_READER_ENTRIES
// entries of 64 bytes. Entry i lies at byte 64 + 64 * i; a reader holds the
// write lock on those 64 bytes while it reads.
struct KestGfexRingReadersHeader
{
    std::atomic<uint64_t> magic;          // KEST_GFEX_RING_READERS_MAGIC
    std::atomic<uint32_t> version;        // KEST_GFEX_RING_VERSION
    std::atomic<uint32_t> entry_size;     // sizeof(KestGfexRingReaderEntry)
    std::atomic<uint32_t> entry_count;    // KEST_GFEX_RING_READER_ENTRIES
    std::atomic<uint32_t> reserved[11];
};

struct KestGfexRingReaderEntry
{
    std::atomic<uint64_t> delivered;      // datagrams handed to the reader's host
    std::atomic<uint64_t> overruns;       // datagrams it missed for being too far behind
    std::atomic<uint64_t> last_sequence;  // the number of the last one it took (0: none yet)
    std::atomic<int64_t> ring_created_ns; // created_ns of the ring it follows
    std::atomic<int64_t> joined_ns;       // CLOCK_REALTIME when it registered
    std::atomic<int32_t> pid;             // for people: liveness is the lock
    std::atomic<uint32_t> state;          // 1 while registered (the lock decides)
    std::atomic<uint64_t> reserved[2];
};

constexpr uint32_t KEST_GFEX_RING_READER_ENTRIES = 256;
constexpr uint64_t KEST_GFEX_RING_READERS_FILE_SIZE =
    sizeof(KestGfexRingReadersHeader) + uint64_t{KEST_GFEX_RING_READER_ENTRIES} * sizeof(KestGfexRingReaderEntry);

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the ring is shared between processes: its atomics must not hide a lock");
static_assert(sizeof(std::atomic<uint64_t>) == 8 && alignof(std::atomic<uint64_t>) == 8, "ring word layout");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<int32_t>) == 4, "ring word layout");
static_assert(sizeof(KestGfexRingSlot) == 1088, "a slot is 64 bytes of fields and 1024 of datagram");
static_assert(offsetof(KestGfexRingSlot, length) == 8 && offsetof(KestGfexRingSlot, sources) == 12 &&
                  offsetof(KestGfexRingSlot, kernel_ns) == 16 && offsetof(KestGfexRingSlot, card_ns) == 24 &&
                  offsetof(KestGfexRingSlot, xdp_ns) == 32 && offsetof(KestGfexRingSlot, poll_ns) == 40 &&
                  offsetof(KestGfexRingSlot, data) == 64,
              "slot layout");
static_assert(sizeof(KestGfexRingHeader) <= 128, "the header's fields fit in its first two cache lines");
static_assert(offsetof(KestGfexRingHeader, version) == 8 && offsetof(KestGfexRingHeader, header_size) == 12 &&
                  offsetof(KestGfexRingHeader, slot_size) == 16 && offsetof(KestGfexRingHeader, data_size) == 20 &&
                  offsetof(KestGfexRingHeader, slot_count) == 24 &&
                  offsetof(KestGfexRingHeader, heartbeat_shift) == 28 &&
                  offsetof(KestGfexRingHeader, file_size) == 32 && offsetof(KestGfexRingHeader, created_ns) == 40 &&
                  offsetof(KestGfexRingHeader, publisher_pid) == 48 &&
                  offsetof(KestGfexRingHeader, published) == 64 && offsetof(KestGfexRingHeader, heartbeat_ns) == 72 &&
                  offsetof(KestGfexRingHeader, state) == 80 && offsetof(KestGfexRingHeader, received) == 88 &&
                  offsetof(KestGfexRingHeader, l1) == 96 && offsetof(KestGfexRingHeader, l2) == 104 &&
                  offsetof(KestGfexRingHeader, other) == 112 && offsetof(KestGfexRingHeader, drops) == 120,
              "header layout");
static_assert(sizeof(KestGfexRingReadersHeader) == 64 && sizeof(KestGfexRingReaderEntry) == 64,
              "the readers table is one cache line a reader");
static_assert(offsetof(KestGfexRingReaderEntry, overruns) == 8 &&
                  offsetof(KestGfexRingReaderEntry, last_sequence) == 16 &&
                  offsetof(KestGfexRingReaderEntry, ring_created_ns) == 24 &&
                  offsetof(KestGfexRingReaderEntry, joined_ns) == 32 && offsetof(KestGfexRingReaderEntry, pid) == 40 &&
                  offsetof(KestGfexRingReaderEntry, state) == 44,
              "reader entry layout");

// What KestGfexRingCheckHeader found. Each value names the check that failed.
enum EKestGfexRingCheck : int32_t
{
    KEST_GFEX_RING_OK = 0,
    KEST_GFEX_RING_TRUNCATED = -1,    // the file is shorter than a header
    KEST_GFEX_RING_BAD_MAGIC = -2,
    KEST_GFEX_RING_BAD_VERSION = -3,
    KEST_GFEX_RING_BAD_HEADER_SIZE = -4,
    KEST_GFEX_RING_BAD_SLOT_SIZE = -5,
    KEST_GFEX_RING_BAD_SLOT_COUNT = -6, // not a power of two from 2 to 2^20
    KEST_GFEX_RING_BAD_FILE_SIZE = -7,  // the header's or the file's size is not header + slots
};

// The layout a checked header gave: the values to use from then on, so that
// a later change of the file's first line cannot move a reader's bounds.
struct KestGfexRingLayout
{
    uint32_t slot_count;
    uint32_t slot_mask;
    uint64_t file_size;
};

// The name of a check result, for an error line.
inline const char* KestGfexRingCheckName(int32_t nResult)
{
    switch (nResult)
    {
    case KEST_GFEX_RING_OK: return "ok";
    case KEST_GFEX_RING_TRUNCATED: return "truncated: shorter than the ring header";
    case KEST_GFEX_RING_BAD_MAGIC: return "magic";
    case KEST_GFEX_RING_BAD_VERSION: return "version";
    case KEST_GFEX_RING_BAD_HEADER_SIZE: return "header size";
    case KEST_GFEX_RING_BAD_SLOT_SIZE: return "slot size";
    case KEST_GFEX_RING_BAD_SLOT_COUNT: return "slot count: not a power of two from 2 to 1048576";
    case KEST_GFEX_RING_BAD_FILE_SIZE: return "file size";
    default: return "unknown";
    }
}

// Checks the header of a ring file of nFileSize bytes (as fstat gave it)
// mapped at lpHeader, which must be 8-byte aligned and readable for
// min(nFileSize, KEST_GFEX_RING_HEADER_SIZE) bytes. Reads each field once.
// Returns KEST_GFEX_RING_OK and fills *pLayout, or the first check that
// failed (*pLayout untouched). Never reads past those bytes, whatever they
// hold.
inline int32_t KestGfexRingCheckHeader(const void* lpHeader, uint64_t nFileSize, KestGfexRingLayout* pLayout)
{
    if (nFileSize < KEST_GFEX_RING_HEADER_SIZE)
    {
        return KEST_GFEX_RING_TRUNCATED;
    }
    const KestGfexRingHeader* lpRing = static_cast<const KestGfexRingHeader*>(lpHeader);
    if (lpRing->magic.load(std::memory_order_relaxed) != KEST_GFEX_RING_MAGIC)
    {
        return KEST_GFEX_RING_BAD_MAGIC;
    }
    if (lpRing->version.load(std::memory_order_relaxed) != KEST_GFEX_RING_VERSION)
    {
        return KEST_GFEX_RING_BAD_VERSION;
    }
    if (lpRing->header_size.load(std::memory_order_relaxed) != KEST_GFEX_RING_HEADER_SIZE)
    {
        return KEST_GFEX_RING_BAD_HEADER_SIZE;
    }
    if (lpRing->slot_size.load(std::memory_order_relaxed) != sizeof(KestGfexRingSlot) ||
        lpRing->data_size.load(std::memory_order_relaxed) != KEST_GFEX_RING_DATA_SIZE)
    {
        return KEST_GFEX_RING_BAD_SLOT_SIZE;
    }
    const uint32_t nSlots = lpRing->slot_count.load(std::memory_order_relaxed);
    if (nSlots < KEST_GFEX_RING_MIN_SLOTS || nSlots > KEST_GFEX_RING_MAX_SLOTS || (nSlots & (nSlots - 1)) != 0)
    {
        return KEST_GFEX_RING_BAD_SLOT_COUNT;
    }
    const uint64_t nExpected = uint64_t{KEST_GFEX_RING_HEADER_SIZE} + uint64_t{nSlots} * sizeof(KestGfexRingSlot);
    if (lpRing->file_size.load(std::memory_order_relaxed) != nExpected || nFileSize != nExpected)
    {
        return KEST_GFEX_RING_BAD_FILE_SIZE;
    }
    pLayout->slot_count = nSlots;
    pLayout->slot_mask = nSlots - 1;
    pLayout->file_size = nExpected;
    return KEST_GFEX_RING_OK;
}

// The slot of datagram number nSequence (1 or more) in a checked ring.
inline const KestGfexRingSlot* KestGfexRingSlotOf(const void* lpRing, const KestGfexRingLayout& refLayout,
                                                  uint64_t nSequence)
{
    return reinterpret_cast<const KestGfexRingSlot*>(static_cast<const char*>(lpRing) + KEST_GFEX_RING_HEADER_SIZE) +
           ((nSequence - 1) & refLayout.slot_mask);
}

// Whether lpName may name a ring: 1 to KEST_GFEX_RING_MAX_NAME characters
// of letters, digits, '_', '-' and '.', not starting with '.'.
inline bool KestGfexRingNameValid(const char* lpName)
{
    if (lpName == nullptr || lpName[0] == '\0' || lpName[0] == '.')
    {
        return false;
    }
    std::size_t n = 0;
    for (; lpName[n] != '\0'; ++n)
    {
        const char c = lpName[n];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok || n >= KEST_GFEX_RING_MAX_NAME)
        {
            return false;
        }
    }
    return true;
}

// Checks the header of a readers file of nFileSize bytes mapped at
// lpHeader: true when its magic, version, entry size and count and its size
// are this layout's.
inline bool KestGfexRingCheckReaders(const void* lpHeader, uint64_t nFileSize)
{
    if (nFileSize != KEST_GFEX_RING_READERS_FILE_SIZE)
    {
        return false;
    }
    const KestGfexRingReadersHeader* lpTable = static_cast<const KestGfexRingReadersHeader*>(lpHeader);
    return lpTable->magic.load(std::memory_order_relaxed) == KEST_GFEX_RING_READERS_MAGIC &&
           lpTable->version.load(std::memory_order_relaxed) == KEST_GFEX_RING_VERSION &&
           lpTable->entry_size.load(std::memory_order_relaxed) == sizeof(KestGfexRingReaderEntry) &&
           lpTable->entry_count.load(std::memory_order_relaxed) == KEST_GFEX_RING_READER_ENTRIES;
}

// Entry i of a checked readers file.
inline const KestGfexRingReaderEntry* KestGfexRingReaderAt(const void* lpTable, uint32_t nIndex)
{
    return reinterpret_cast<const KestGfexRingReaderEntry*>(static_cast<const char*>(lpTable) +
                                                            sizeof(KestGfexRingReadersHeader)) +
           nIndex;
}

#endif // KEST_GFEX_RING_H
