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
// package (find_package(KestGfexMd 1.1)), the pkg-config file and the shared
// object's file name (libkest_gfex_md.so.MAJOR.MINOR.PATCH, soname
// libkest_gfex_md.so.MAJOR) carry the same numbers.
#define KEST_GFEX_MD_VERSION_MAJOR 1
#define KEST_GFEX_MD_VERSION_MINOR 1
#define KEST_GFEX_MD_VERSION_PATCH 1

#if defined(__GNUC__)
#define KEST_GFEX_MD_EXPORT __attribute__((visibility("default")))
#else
#define KEST_GFEX_MD_EXPORT
#endif

// Callbacks, implemented by the host. Both run on the polling thread, inside
// KestRecv. The record pointer addresses the receiver's own receive buffer:
// it is valid only until the callback returns, and the record is in place and
// unconverted (see KestNetGfexMdStruct.h). A callback must not call KestRecv
// of the same receiver.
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

    // One poll; never blocks, allocates nothing and makes one system call.
    // Returns 1 when a datagram was taken (its record handed to the matching
    // callback; other message types are ignored), 0 when none was waiting,
    // -1 once SIGINT or SIGTERM has been received (the datagram stays queued).
    virtual int32_t KestRecv() = 0;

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
