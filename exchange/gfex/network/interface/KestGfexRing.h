// The shared-memory ring a publishing receiver fills and ring-mode readers
// poll: its files, their layout, and the pure checks of a header. Opening a
// ring with every check a reader applies is KestGfexRingAccess.h;
// registering as its reader and walking its readers, KestGfexRingReaders.h.
// Header-only, so a tool reads a ring with nothing from the library but
// these three files.
//
// Every ring of the machine lives in one folder, KEST_GFEX_RING_DIR, which
// belongs to the user that publishes there and which no one else may write
// (the feed service's tmpfiles.d line makes it at boot; a publisher makes
// it when it is absent). In it:
//
//   NAME            the ring: one 4096-byte header, then slot_count slots of
//                   1088 bytes. Mode 0600 plus, as ring_mode asks, 0040 and
//                   0004; one link; the publisher's.
//   NAME.readers/   a folder of the ring's readers, sticky and writable by
//                   the ring's group: each reader makes a file of its own in
//                   it (KestGfexRingReaderFile), that no one else can write,
//                   cut or remove. Entries are shown, never trusted.
//   .start.lock     the publishers' start lock (mode 0600).
//   .NAME.XXXXXX    a publisher's new ring, between its naming and its
//                   rename over NAME; a later start removes one left by a
//                   start that was killed.
//
// The publisher writes datagram number n (1, 2, 3, ...: the library's own
// sequence, restarting at 1 with each publisher) into slot
// (n - 1) % slot_count and never waits for a reader: a slow reader loses
// the oldest records, it never slows the others.
//
// Liveness is told by open-file-description locks (F_OFD_SETLK), which the
// kernel drops when their process dies: the publisher holds a write lock on
// byte 0 of its ring and each reader one on byte 0 of its entry file. Only
// a process that may write a file can hold a write lock on it; a look tests
// with F_OFD_GETLK for F_RDLCK.
//
// Every field a reader reads is an atomic: the publisher rewrites the file
// while it is read. The layout is fixed by the static_asserts below; a
// change of it changes KEST_GFEX_RING_VERSION.
#ifndef KEST_GFEX_RING_H
#define KEST_GFEX_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define KEST_GFEX_RING_DIR "/dev/shm/kest-gfex/"
#define KEST_GFEX_RING_READERS_SUFFIX ".readers"
#define KEST_GFEX_RING_START_LOCK ".start.lock"

// "KESTRING" and "KESTREAD" in the file's first eight bytes (little-endian).
constexpr uint64_t KEST_GFEX_RING_MAGIC = 0x474E495254534B45ull;
constexpr uint64_t KEST_GFEX_RING_READERS_MAGIC = 0x4441455254534B45ull;
// 1: release 1.3 (/dev/shm/NAME, one shared readers file). 2: this layout.
constexpr uint32_t KEST_GFEX_RING_VERSION = 2;

constexpr uint32_t KEST_GFEX_RING_HEADER_SIZE = 4096;
constexpr uint32_t KEST_GFEX_RING_DATA_SIZE = 1024;  // datagram bytes a slot holds
constexpr uint32_t KEST_GFEX_RING_MIN_SLOTS = 2;
constexpr uint32_t KEST_GFEX_RING_MAX_SLOTS = 1u << 20;
constexpr uint32_t KEST_GFEX_RING_DEFAULT_SLOTS = 1u << 16;
// A name is 1 to this many letters, digits, '_', '-' and '.', starting with
// neither '.' (the folder's own files start with one) nor '-' (it would
// read as an option), and not ending in KEST_GFEX_RING_READERS_SUFFIX.
constexpr std::size_t KEST_GFEX_RING_MAX_NAME = 200;

// The header's state word.
constexpr uint32_t KEST_GFEX_RING_STATE_LIVE = 1;    // a publisher fills it
constexpr uint32_t KEST_GFEX_RING_STATE_CLOSED = 2;  // its publisher was destroyed

// How the publisher takes the datagrams it publishes (the header's
// receive_mode), and which receive stamps it asks for (rx_timestamp).
constexpr uint32_t KEST_GFEX_RING_SOURCE_SOCKET = 1;  // a recv per poll
constexpr uint32_t KEST_GFEX_RING_SOURCE_BURST = 2;   // recvmmsg, recv_batch from 2
constexpr uint32_t KEST_GFEX_RING_SOURCE_XDP = 3;     // an AF_XDP socket
constexpr uint32_t KEST_GFEX_RING_STAMPS_OFF = 0;
constexpr uint32_t KEST_GFEX_RING_STAMPS_SW = 1;
constexpr uint32_t KEST_GFEX_RING_STAMPS_HW = 2;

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
    std::atomic<uint32_t> length;     // datagram bytes held, 0 to 1024
    std::atomic<uint32_t> sources;    // the KEST_RXTIME_* bits of the stamps below
    std::atomic<int64_t> kernel_ns;   // the publisher's stamps, as its KestRxTime gives them
    std::atomic<int64_t> card_ns;
    std::atomic<int64_t> xdp_ns;
    std::atomic<int64_t> poll_ns;     // when the publisher's poll took it (0 when stamps are off)
    // The datagram's length as it arrived where the publisher's source
    // tells it (xdp mode); more than length for a datagram cut to 1024
    // bytes. The socket modes read at most 1024 bytes: there it is length.
    std::atomic<uint32_t> original_length;
    std::atomic<uint32_t> reserved0;
    std::atomic<uint64_t> reserved1;
    // The datagram, in eight-byte words (the bytes in order, as received);
    // the bytes of the last word past the datagram's end are zero, the
    // words after it hold whatever an earlier datagram left.
    std::atomic<uint64_t> data[KEST_GFEX_RING_DATA_SIZE / 8];
};

// At offset 0 of the ring file. The first and third lines are written once,
// before the file takes its name, and never change; the second is the
// publisher's.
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

    // Where the datagrams come from, as the publisher's configuration says.
    std::atomic<uint32_t> group;          // multicast_addr, IPv4 in network order
    std::atomic<uint32_t> interface_addr; // local_addr, IPv4 in network order
    std::atomic<uint32_t> port;           // multicast_port, host order
    std::atomic<uint32_t> receive_mode;   // KEST_GFEX_RING_SOURCE_*
    std::atomic<uint32_t> rx_timestamp;   // KEST_GFEX_RING_STAMPS_*
    std::atomic<uint32_t> reserved2[11];
};

// A reader's entry file, NAME.readers/PID-XXXXXX: this header, then its
// entry. Its reader made it, holds the write lock on byte 0 while it reads
// and removes it when it stops; a dead reader's file is removed by the next
// reader of the same user or the next publisher.
struct KestGfexRingReaderHeader
{
    std::atomic<uint64_t> magic;          // KEST_GFEX_RING_READERS_MAGIC
    std::atomic<uint32_t> version;        // KEST_GFEX_RING_VERSION
    std::atomic<uint32_t> entry_size;     // sizeof(KestGfexRingReaderEntry)
    std::atomic<uint32_t> reserved[12];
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
    // The ring's published count when the reader took its place in it (a
    // join or a new publisher): its lag counts from there until it takes one.
    std::atomic<uint64_t> joined_sequence;
    std::atomic<uint64_t> reserved;
};

struct KestGfexRingReaderFile
{
    KestGfexRingReaderHeader header;
    KestGfexRingReaderEntry entry;
};

constexpr uint64_t KEST_GFEX_RING_READER_FILE_SIZE = sizeof(KestGfexRingReaderFile);
// How many entries of a readers folder a look reads, and how many a
// publisher's clean-up of dead ones goes through: the folder is writable by
// the ring's group, so no count of it bounds what a look costs.
constexpr uint32_t KEST_GFEX_RING_READER_ENTRIES = 256;

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the ring is shared between processes: its atomics must not hide a lock");
static_assert(sizeof(std::atomic<uint64_t>) == 8 && alignof(std::atomic<uint64_t>) == 8, "ring word layout");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<int32_t>) == 4, "ring word layout");
static_assert(sizeof(KestGfexRingSlot) == 1088, "a slot is 64 bytes of fields and 1024 of datagram");
static_assert(offsetof(KestGfexRingSlot, length) == 8 && offsetof(KestGfexRingSlot, sources) == 12 &&
                  offsetof(KestGfexRingSlot, kernel_ns) == 16 && offsetof(KestGfexRingSlot, card_ns) == 24 &&
                  offsetof(KestGfexRingSlot, xdp_ns) == 32 && offsetof(KestGfexRingSlot, poll_ns) == 40 &&
                  offsetof(KestGfexRingSlot, original_length) == 48 && offsetof(KestGfexRingSlot, data) == 64,
              "slot layout");
static_assert(sizeof(KestGfexRingHeader) == 192, "the header's fields fill its first three cache lines");
static_assert(offsetof(KestGfexRingHeader, version) == 8 && offsetof(KestGfexRingHeader, header_size) == 12 &&
                  offsetof(KestGfexRingHeader, slot_size) == 16 && offsetof(KestGfexRingHeader, data_size) == 20 &&
                  offsetof(KestGfexRingHeader, slot_count) == 24 &&
                  offsetof(KestGfexRingHeader, heartbeat_shift) == 28 &&
                  offsetof(KestGfexRingHeader, file_size) == 32 && offsetof(KestGfexRingHeader, created_ns) == 40 &&
                  offsetof(KestGfexRingHeader, publisher_pid) == 48 &&
                  offsetof(KestGfexRingHeader, published) == 64 && offsetof(KestGfexRingHeader, heartbeat_ns) == 72 &&
                  offsetof(KestGfexRingHeader, state) == 80 && offsetof(KestGfexRingHeader, received) == 88 &&
                  offsetof(KestGfexRingHeader, l1) == 96 && offsetof(KestGfexRingHeader, l2) == 104 &&
                  offsetof(KestGfexRingHeader, other) == 112 && offsetof(KestGfexRingHeader, drops) == 120 &&
                  offsetof(KestGfexRingHeader, group) == 128 && offsetof(KestGfexRingHeader, interface_addr) == 132 &&
                  offsetof(KestGfexRingHeader, port) == 136 && offsetof(KestGfexRingHeader, receive_mode) == 140 &&
                  offsetof(KestGfexRingHeader, rx_timestamp) == 144,
              "header layout");
static_assert(sizeof(KestGfexRingReaderHeader) == 64 && sizeof(KestGfexRingReaderEntry) == 64 &&
                  offsetof(KestGfexRingReaderFile, entry) == 64,
              "a reader's file is a header line and an entry line");
static_assert(offsetof(KestGfexRingReaderEntry, overruns) == 8 &&
                  offsetof(KestGfexRingReaderEntry, last_sequence) == 16 &&
                  offsetof(KestGfexRingReaderEntry, ring_created_ns) == 24 &&
                  offsetof(KestGfexRingReaderEntry, joined_ns) == 32 && offsetof(KestGfexRingReaderEntry, pid) == 40 &&
                  offsetof(KestGfexRingReaderEntry, state) == 44 &&
                  offsetof(KestGfexRingReaderEntry, joined_sequence) == 48,
              "reader entry layout");

// What KestGfexRingCheckHeader found. Each value names the check that failed.
enum EKestGfexRingCheck : int32_t
{
    KEST_GFEX_RING_OK = 0,
    KEST_GFEX_RING_TRUNCATED = -1,    // the file is shorter than a header
    KEST_GFEX_RING_BAD_MAGIC = -2,
    KEST_GFEX_RING_BAD_VERSION = -3,  // another layout (release 1.3 wrote version 1)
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
    case KEST_GFEX_RING_BAD_MAGIC: return "magic: not a ring";
    case KEST_GFEX_RING_BAD_VERSION: return "version: another layout";
    case KEST_GFEX_RING_BAD_HEADER_SIZE: return "header size";
    case KEST_GFEX_RING_BAD_SLOT_SIZE: return "slot size";
    case KEST_GFEX_RING_BAD_SLOT_COUNT: return "slot count: not a power of two from 2 to 1048576";
    case KEST_GFEX_RING_BAD_FILE_SIZE: return "file size";
    default: return "unknown";
    }
}

// Checks the header of a ring file of nFileSize bytes (as fstat gave it),
// whose first bytes are at lpHeader (mapped, or read into a buffer), which
// must be 8-byte aligned and readable for sizeof(KestGfexRingHeader) bytes
// when nFileSize is at least KEST_GFEX_RING_HEADER_SIZE. Reads each field
// once.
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

// Whether lpName may name a ring (see KEST_GFEX_RING_MAX_NAME).
inline bool KestGfexRingNameValid(const char* lpName)
{
    if (lpName == nullptr || lpName[0] == '\0' || lpName[0] == '.' || lpName[0] == '-')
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
    // NAME.readers is the readers folder of the ring NAME.
    const std::size_t nSuffix = sizeof(KEST_GFEX_RING_READERS_SUFFIX) - 1;
    return n < nSuffix || std::memcmp(lpName + n - nSuffix, KEST_GFEX_RING_READERS_SUFFIX, nSuffix) != 0;
}

// Checks a reader's entry file of nFileSize bytes whose first
// KEST_GFEX_RING_READER_FILE_SIZE bytes (or fewer, for a shorter file) are
// at lpFile: true when it is a reader's file of this layout.
inline bool KestGfexRingCheckReaderFile(const void* lpFile, uint64_t nFileSize)
{
    if (nFileSize < KEST_GFEX_RING_READER_FILE_SIZE)
    {
        return false;
    }
    const KestGfexRingReaderHeader* lpHeader = static_cast<const KestGfexRingReaderHeader*>(lpFile);
    return lpHeader->magic.load(std::memory_order_relaxed) == KEST_GFEX_RING_READERS_MAGIC &&
           lpHeader->version.load(std::memory_order_relaxed) == KEST_GFEX_RING_VERSION &&
           lpHeader->entry_size.load(std::memory_order_relaxed) == sizeof(KestGfexRingReaderEntry);
}

#endif // KEST_GFEX_RING_H
