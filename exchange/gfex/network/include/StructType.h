// The receiver's internal types: its configuration record and the datagram
// header.
#ifndef KEST_STRUCT_TYPE_H
#define KEST_STRUCT_TYPE_H

#include <cstddef>
#include <cstdint>

#include "include/DateType.h"
#include "public/log/CommonLog.h"

namespace Kest_J62
{

// How KestRecv takes datagrams: from the kernel socket (the default), from
// an AF_XDP socket's receive ring without a system call, or from the
// shared-memory ring of a publishing receiver.
enum EReceiveMode : int32_t
{
    RECEIVE_MODE_SOCKET = 0,
    RECEIVE_MODE_XDP = 1,
    RECEIVE_MODE_RING = 2,
};

struct J62ConfigInfo
{
    int32_t cpucore;          // processor to pin the receiving thread to; -1: do not pin
    ELOGLEVEL log_level;      // ELOGLEVEL mask
    CIPType multicast_addr;   // group, dotted text
    CIPType local_addr;       // local interface address, dotted text
    uint16_t multicast_port;  // host order
    int32_t rcvbuf;           // receive buffer to ask for, bytes; 0: the kernel's default
    int32_t recv_batch;       // datagrams fetched by one system call; 1: one recv per poll
    EReceiveMode receive_mode;
    int32_t xdp_queue;        // the interface's receive queue in xdp mode
    int32_t xdp_copy;         // 1: copy mode only; 0: zero-copy where granted
    CIPType publish_ring;     // the ring to publish every datagram into; empty: none
    uint32_t ring_slots;      // its slots, a power of two
    uint32_t ring_mode;       // its file mode
    CIPType ring_name;        // receive_mode ring: the ring read
    uint32_t ring_owner;      // receive_mode ring: the uid that must own it (root always may)
    uint32_t ring_timeout_ms; // receive_mode ring: a heartbeat older than this is a stopped publisher
};

#pragma pack(push, 1)
// The 6 bytes in front of every record. Only data_type is examined, and it is
// big-endian on the wire.
struct KestNetGfexHeader
{
    uint16_t net_flag;
    uint16_t data_type;
    uint16_t data_len;
};
#pragma pack(pop)

static_assert(sizeof(KestNetGfexHeader) == 6, "datagram header size");
static_assert(offsetof(KestNetGfexHeader, net_flag) == 0, "header layout");
static_assert(offsetof(KestNetGfexHeader, data_type) == 2, "header layout");
static_assert(offsetof(KestNetGfexHeader, data_len) == 4, "header layout");
static_assert(sizeof(ELOGLEVEL) == 4, "log_level is 32-bit");

} // namespace Kest_J62

#endif // KEST_STRUCT_TYPE_H
