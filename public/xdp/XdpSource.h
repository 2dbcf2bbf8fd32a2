// The xdp receive mode as a receive source (public/source/ReceiveSource.h):
// the kernel socket joined to the group (a CSocketSource, whose membership
// puts the group into the card's multicast filter and answers IGMP
// queries, and which no poll reads), and the AF_XDP socket whose receive
// ring the polls take frames from in place (XdpSocket.h), without a system
// call. A frame's payload is laid out as a socket poll's buffer reads (its
// 1024-byte window zero past the datagram), so the receiver clears
// nothing; the frame goes back to the kernel once the callback returns.
//
// Its stamp is the XDP program's CLOCK_TAI, made CLOCK_REALTIME with the
// offset read at start (TAI and REALTIME are slewed together by NTP, so it
// stays exact until a leap second); a frame without one is a missing stamp.
//
// What it loses: the AF_XDP socket's ring drops, the frames failing a check
// (above all bad UDP checksums), and the group's datagrams that reached the
// kernel socket instead (another receive queue, fragments), which the loss
// accounting takes off it off the poll path (LossAccount.h).
#ifndef KEST_XDP_SOURCE_H
#define KEST_XDP_SOURCE_H

#include <cstdint>

#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "public/socket/SocketSource.h"
#include "public/xdp/XdpSocket.h"

namespace Kest_J62
{

class CXdpSource : public CSocketSource
{
public:
    static constexpr bool kLaysOutWindow = true;
    struct CSlot
    {
        char* m_data = nullptr;
    };

    // The AF_XDP socket on the interface carrying lpLocalAddr, its queue
    // nQueue, after the kernel socket's Open (CXdpSocket::Open). 0, or -1
    // after the lines of the failed step.
    int32_t OpenXdp(const char* lpGroup, uint16_t nPort, const char* lpLocalAddr, int32_t nQueue, bool bForceCopy,
                    bool bStamp)
    {
        return m_xsk.Open(lpGroup, nPort, lpLocalAddr, nQueue, bForceCopy, bStamp);
    }
    // CLOCK_TAI less CLOCK_REALTIME, read at start.
    void SetTaiOffset(int64_t nTaiOffsetNs) { m_taiOffsetNs = nTaiOffsetNs; }
    // The attachment first: the interface gets the group's frames back at
    // once, and the kernel socket leaves the group after it.
    void Close()
    {
        m_xsk.Close();
        CSocketSource::Close();
    }
    bool XdpOpen() const { return m_xsk.IsOpen(); }
    CXdpSocket& Xsk() { return m_xsk; }
    const CXdpSocket& Xsk() const { return m_xsk; }

    int32_t Take(CSlot& refSlot) { return m_xsk.Peek(refSlot.m_data); }
    int32_t TakeStamped(CSlot& refSlot) { return m_xsk.Peek(refSlot.m_data); }
    static char* Data(CSlot& refSlot) { return refSlot.m_data; }
    uint32_t Stamps(const CSlot&, KestGfexRxTimeType& refTime, bool& refMissing) const
    {
        const int64_t tai = m_xsk.StampTaiNs();
        refTime.xdp_ns = tai != 0 ? tai - m_taiOffsetNs : 0;
        refMissing = tai == 0;
        return tai != 0 ? KEST_RXTIME_XDP : 0;
    }
    void Release(CSlot&) { m_xsk.Release(); }

private:
    int64_t m_taiOffsetNs = 0;
    CXdpSocket m_xsk;
};

} // namespace Kest_J62

#endif // KEST_XDP_SOURCE_H
