// What a receive source is: the module a receiver takes its datagrams from.
// The receiver (exchange/gfex/network/src) knows no more of a source than
// this contract; each source is a folder of its own with a header that
// states how it keeps it:
//
//   public/socket/SocketSource.h   the kernel socket: one recv (recvmsg with
//                                  stamps) per poll, or burst mode's batch
//                                  of recvmmsg (recv_batch)
//   public/xdp/XdpSource.h         an AF_XDP socket's receive ring, beside
//                                  the joined kernel socket
//   public/ring/RingSource.h       a reader of another receiver's
//                                  shared-memory ring
//
// A source class TSource provides, for one polling thread, allocating
// nothing and taking no lock on the receive path:
//
//   TSource::CSlot          what one poll keeps on its stack between the
//                           take and the give-back (socket mode: the
//                           1024-byte buffer and the control area)
//   TSource::kLaysOutWindow true when a datagram's bytes already read zero
//                           from its end to byte 1024 (xdp mode's frames);
//                           otherwise the receiver clears that tail
//   int32_t Take(CSlot&)    the next datagram: its length (1 or more, the
//                           bytes at Data(slot), at most the first 1024 of
//                           them kept, with kRecvSlack writable bytes past
//                           the 1024), 0 for an empty datagram (taken and
//                           given back already), below 0 for none
//   int32_t TakeStamped(CSlot&)   the same with the datagram's stamps read
//   char* Data(CSlot&)      the datagram's first byte after a take
//   uint32_t Stamps(const CSlot&, KestGfexRxTimeType&, bool& refMissing)
//                           after TakeStamped: the stamps the source has for
//                           that datagram into the fields that are its own,
//                           their KEST_RXTIME_* bits, and whether one it
//                           should have brought is missing
//   void Release(CSlot&)    gives the datagram back once its callback has
//                           returned; nothing when the source was closed
//                           meanwhile (a start from inside the callback)
//
// and, off the receive path, its open from the configuration, its close,
// and what it lost for the summary line and KestGetStats (each source's
// header says how). A start picks one source (CNetGfexMdReceiver::_ChoosePoll)
// and the poll for that source, with or without stamps and publishing,
// from the one poll written for all of them (NetGfexMdReceiver.h).
#ifndef KEST_RECEIVE_SOURCE_H
#define KEST_RECEIVE_SOURCE_H

#include <cstdint>

namespace Kest_J62
{

// A poll hands over at most this many bytes of a datagram.
constexpr int32_t kRecvBufferSize = 1024;
// Past the 1024 bytes, the bytes the clear's first store may write into
// when the datagram ends within 32 bytes of the end.
constexpr int32_t kRecvSlack = 32;

} // namespace Kest_J62

#endif // KEST_RECEIVE_SOURCE_H
