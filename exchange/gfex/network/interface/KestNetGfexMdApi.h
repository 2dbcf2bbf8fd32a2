// Public interface of the Gfex market-data receiver (libkest_gfex_md.so).
//
// A host implements CKestNetGfexMdSpi, creates the API object with
// CreateKestGfexMdApi, starts it on a configuration file and either lets
// KestRecvStart run the receive loop or calls KestRecv itself. All work and
// every callback happen on the thread that calls the API; the library starts
// no thread of its own.
#ifndef KEST_NET_GFEX_MD_API_H
#define KEST_NET_GFEX_MD_API_H

#include <cstdint>

#include "KestNetGfexMdStruct.h"

// The release of this library. The build reads these three lines: the CMake
// package (find_package(KestGfexMd 1.4)), the pkg-config file and the shared
// object's file name (libkest_gfex_md.so.MAJOR.MINOR.PATCH, soname
// libkest_gfex_md.so.MAJOR) carry the same numbers.
#define KEST_GFEX_MD_VERSION_MAJOR 1
#define KEST_GFEX_MD_VERSION_MINOR 4
#define KEST_GFEX_MD_VERSION_PATCH 0

#if defined(__GNUC__)
#define KEST_GFEX_MD_EXPORT __attribute__((visibility("default")))
#else
#define KEST_GFEX_MD_EXPORT
#endif

// Since 1.4: the interface this header describes, 0x00010400 (major,
// minor, patch a byte each), under the shared object's version node
// KEST_GFEX_MD_1.4. Every translation unit that includes this header refers
// to it through the pointer below, and a data reference is bound when the
// program is loaded, not at its first use: a host built from this header is
// refused before main by any older library, with or without version nodes
// ("version `KEST_GFEX_MD_1.4' not found", or "undefined symbol:
// KestGfexMdInterface_1_4" from one without them), instead of calling slots
// that library lacks. A program that includes the header without linking
// the shared object (one that loads it with dlopen, or reads only the types
// and macros) defines KEST_GFEX_MD_NO_RELEASE_CHECK before including it.
extern "C" KEST_GFEX_MD_EXPORT const uint32_t KestGfexMdInterface_1_4;
#if !defined(KEST_GFEX_MD_NO_RELEASE_CHECK) && defined(__GNUC__)
#if defined(__has_attribute)
#if __has_attribute(retain)
// Kept by the linker's garbage collection of sections, too.
#define KEST_GFEX_MD_KEEP __attribute__((used, retain))
#endif
#endif
#ifndef KEST_GFEX_MD_KEEP
#define KEST_GFEX_MD_KEEP __attribute__((used))
#endif
static const uint32_t* const KestGfexMdNeedsInterface_1_4 KEST_GFEX_MD_KEEP = &KestGfexMdInterface_1_4;
#endif

// The receive time of the record a callback is running for (KestRxTime).
// Nanoseconds; all but card_ns are CLOCK_REALTIME. A stamp whose bit is
// clear in sources reads 0. A host may declare this type itself: the layout
// only grows at its end.
struct KestGfexRxTimeType {   // nanoseconds; all but card_ns are CLOCK_REALTIME
    uint32_t size;
    uint32_t sources;          // the KEST_RXTIME_* bits present, as returned
    int64_t  kernel_ns;        // KEST_RXTIME_KERNEL = 1: the kernel's software receive stamp
    int64_t  card_ns;          // KEST_RXTIME_CARD   = 2: the card's stamp, in the card's own clock
    int64_t  xdp_ns;           // KEST_RXTIME_XDP    = 4: taken by the XDP program
    int64_t  poll_ns;          // KEST_RXTIME_POLL   = 8: when the poll took the datagram
};                             // KEST_RXTIME_CLOCK_SYNCED = 0x100: the system clock was synchronised at start (adjtimex)

#define KEST_RXTIME_KERNEL 0x1u
#define KEST_RXTIME_CARD 0x2u
#define KEST_RXTIME_XDP 0x4u
#define KEST_RXTIME_POLL 0x8u
#define KEST_RXTIME_CLOCK_SYNCED 0x100u

// The receiver's counters (KestGetStats). The counts are those of the
// current start, or of the last one once it has ended. A host may declare
// this type itself: the layout only grows at its end.
struct KestGfexStatsType {
    uint32_t size;
    uint32_t reserved;         // 0
    uint64_t received, l1, l2, other;
    uint64_t kernel_drops;     // socket modes: the socket's drops; xdp: ring drops + frames failing a check
    uint64_t bad_frames;       // xdp mode: frames failing a check (also in kernel_drops)
    uint64_t undelivered;      // burst mode: taken by the last batch, not yet handed over
    uint64_t stamps_missing;   // datagrams delivered without a stamp that was asked for
    int64_t  rcvbuf_granted;   // the kernel socket's buffer as the kernel reports it, -1 before a start
    int64_t  snapshot_ns;      // CLOCK_REALTIME when these were read, so that a monitor computes rates
    uint64_t ring_overruns;    // since 1.3, receive_mode ring: datagrams missed for falling a ring behind
};

// Callbacks, implemented by the host. Both run on the polling thread, inside
// KestRecv. The record pointer addresses the receiver's own receive buffer:
// it is valid only until the callback returns, and the record is in place and
// unconverted (see KestNetGfexMdStruct.h). A callback must not call KestRecv
// of the same receiver; it may call KestStart (a restart, in every receive
// mode), after which its record is no longer valid.
//
// Both callbacks are pure so that a host whose override does not match the
// signature exactly fails to compile instead of silently missing records.
// Everything here is inline: a host needs nothing from the library to derive
// from it.
struct CKestNetGfexMdSpi
{
    // Message type 0x0001 (level-1 data).
    virtual void OnGfexL1Md(KestGfexL1MdType* pMd) = 0;
    // Message types 0x1001 and 0x1002 (level-2 data); the two are not told apart.
    virtual void OnGfexL2Md(KestGfexL2MdType* pMd) = 0;
    virtual ~CKestNetGfexMdSpi() {}
};

// The API object. It has no public destructor: release it only through
// DestroyKestGfexMdApi.
struct KEST_GFEX_MD_EXPORT CKestNetGfexMdApi
{
    // Starts the receiver (as KestStart) and then polls KestRecv without
    // pause on the calling thread until SIGINT or SIGTERM arrives.
    // Returns -1 when the start failed, 0 when the loop has ended.
    virtual int32_t KestRecvStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig) = 0;

    // Stores the callback object (which the host keeps alive while the
    // receiver may call it), reads the configuration file lpConfig (a
    // regular file of at most 1 MiB), applies its log mask, pins the calling
    // thread to the configured processor and joins the configured multicast
    // group. Installs process-wide handlers for SIGINT and SIGTERM (they set
    // a stop flag that is never cleared) and ignores SIGPIPE. Returns 0 when
    // started; -1 when lpConfig is null or longer than 255 characters
    // (refused before anything is done: a started receiver goes on as it
    // was); -2 when the start-up failed (the reason is logged), which leaves
    // the receiver unstarted: its socket closed, no callback object held, and
    // every poll returns 0 until a start succeeds.
    virtual int32_t KestStart(CKestNetGfexMdSpi& refKestGfexMdSpi, const char* lpConfig) = 0;

    // One poll; never blocks and allocates nothing. Its system calls depend
    // on the mode: in socket mode (the default) one recv every poll; in burst
    // mode (recv_batch from 2) one recvmmsg per batch, made by the poll that
    // finds the last batch used up, and none by the polls that hand over the
    // rest; in xdp mode none, except a recvfrom that wakes the fill ring when
    // the driver asks for it (its need-wakeup flag).
    // Returns 1 when a datagram was taken (its record handed to the matching
    // callback; other message types are ignored), 0 when none was waiting,
    // -1 once SIGINT or SIGTERM has been received (the datagram stays queued).
    virtual int32_t KestRecv() = 0;

    // Since 1.2. Only inside a callback, for the record it was handed (pMd
    // exactly as received): fills *pTime with the receive stamps of its
    // datagram that rx_timestamp asked for and returns their bits (the
    // KEST_RXTIME_* values; 0 when stamps are off, and then *pTime has only
    // size and zeros). The host sets pTime->size to sizeof(*pTime); the
    // library fills min(size, its own sizeof) bytes and sets size to that
    // count. Returns -1 with *pTime untouched outside a callback, for another
    // pointer, for a null pTime or a size below 8 (a pointer kept from an
    // earlier callback cannot be told apart from the current one: do not).
    // No system call, no lock, no allocation.
    virtual int32_t KestRxTime(const void* pMd, KestGfexRxTimeType* pTime) = 0;

    // Since 1.2. From any thread, at any time between creation and
    // destruction (e.g. a monitoring thread beside the polling one): fills
    // *pStats with the counters of the current start, or of the last one
    // once it has ended (zeros before any start, rcvbuf_granted -1), and
    // returns 0. The host sets pStats->size to sizeof(*pStats); the library
    // fills min(size, its own sizeof) bytes and sets size to that count.
    // Returns -1 for a null pointer or a size below 8. The counts of one
    // call all belong to the same start. Makes system calls (the kernel's
    // drop count), takes no lock the poll waits on and never slows the poll:
    // meant for a monitor's pace, not for every poll.
    virtual int32_t KestGetStats(KestGfexStatsType* pStats) = 0;

    // Creates an independent receiver. If memory runs out the failure is
    // logged and the reference refers to address null: a careful host tests
    // `&api == nullptr` through an opaque pointer (e.g. after storing the
    // address in a volatile or passing it through a non-inlined function),
    // since an optimiser may assume a reference is never null.
    static CKestNetGfexMdApi& CreateKestGfexMdApi();

    // Destroys a receiver made by CreateKestGfexMdApi and closes its socket.
    // Does nothing for the null reference of a failed creation.
    static void DestroyKestGfexMdApi(CKestNetGfexMdApi& refKestGfexMdApi);

protected:
    CKestNetGfexMdApi() = default;
    CKestNetGfexMdApi(const CKestNetGfexMdApi&) = delete;
    CKestNetGfexMdApi& operator=(const CKestNetGfexMdApi&) = delete;
    ~CKestNetGfexMdApi() = default;
};

#endif // KEST_NET_GFEX_MD_API_H
