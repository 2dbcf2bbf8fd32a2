// The kernel socket as a receive source (public/source/ReceiveSource.h):
// the socket joined to the group (public/udp), read with one recv per poll
// (CSocketSource), or burst mode's batch: one recvmmsg of up to recv_batch
// datagrams whenever the last batch is used up, into buffers allocated and
// written once at start, then one datagram of it per poll (CBurstSource).
//
// With stamps (rx_timestamp sw or hw) the receive is recvmsg, or recvmmsg
// with one control area per message in the batch's block, and the stamps
// are read while the datagram is taken: a control message only when whole,
// a cut one (MSG_CTRUNC) or a short one a missing stamp. A burst message's
// control length is offered again as its datagram is taken, since the
// kernel writes back what it used.
//
// What the source loses is the kernel's: its drop count (SO_MEMINFO) and
// buffer size are read by the loss accounting off the poll path
// (exchange/gfex/network/src/LossAccount.h); burst mode adds what a stop
// left in the batch (Undelivered).
//
// The xdp source (public/xdp/XdpSource.h) is a CSocketSource too: its
// socket stays joined, for the card's multicast filter and IGMP, and no
// poll reads it.
#ifndef KEST_SOCKET_SOURCE_H
#define KEST_SOCKET_SOURCE_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "public/source/ReceiveSource.h"
#include "public/stamp/RxStamp.h"
#include "public/stats/PollCounters.h"
#include "public/udp/UdpMultiReceiver.h"

namespace Kest_J62
{

class CSocketSource
{
public:
    static constexpr bool kLaysOutWindow = false;

    // The poll's own buffer, on its stack: the slack past the 1024 bytes
    // takes the clear's first store when the datagram ends within 32 bytes
    // of the end.
    struct CSlot
    {
        alignas(64) char m_buffer[kRecvBufferSize + kRecvSlack];
        alignas(struct cmsghdr) char m_control[kStampControlSize];
        uint32_t m_found;
        int64_t m_kernelNs;
        int64_t m_cardNs;
    };

    CSocketSource() = default;
    virtual ~CSocketSource() = default;

    // The socket opened, bound and joined (CUdpMultiReceiver::InitUDP);
    // 0 or -1 with its lines.
    int32_t Open(const char* lpGroup, uint16_t nPort, const char* lpLocalAddr, int32_t nRcvbuf)
    {
        return m_udp.InitUDP(lpGroup, nPort, lpLocalAddr, nRcvbuf);
    }
    // The kernel's stamps of eMode on the socket (EnableSocketStamps) and
    // the bits each datagram should bring; 0 or -1 with its line.
    int32_t EnableStamps(ERxTimestamp eMode, const char* lpLocalAddr);
    void Close() { m_udp.Close(); }
    bool IsOpen() const { return m_udp.GetFd() != -1; }
    CUdpMultiReceiver& Udp() { return m_udp; }
    const CUdpMultiReceiver& Udp() const { return m_udp; }

    int32_t Take(CSlot& refSlot) { return m_udp.Recv(refSlot.m_buffer, kRecvBufferSize); }
    int32_t TakeStamped(CSlot& refSlot)
    {
        struct iovec iov;
        iov.iov_base = refSlot.m_buffer;
        iov.iov_len = kRecvBufferSize;
        struct msghdr msg;
        msg.msg_name = nullptr;
        msg.msg_namelen = 0;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = refSlot.m_control;
        msg.msg_controllen = StampControlLength();
        msg.msg_flags = 0;
        const int32_t nLength = m_udp.RecvMsg(&msg);
        // An empty datagram has its stamps too: a publisher passes them on.
        if (nLength >= 0)
        {
            refSlot.m_found = ReadStamps(msg, refSlot.m_kernelNs, refSlot.m_cardNs);
        }
        return nLength;
    }
    static char* Data(CSlot& refSlot) { return refSlot.m_buffer; }
    uint32_t Stamps(const CSlot& refSlot, KestGfexRxTimeType& refTime, bool& refMissing) const
    {
        return _Stamps(refSlot.m_found, refSlot.m_kernelNs, refSlot.m_cardNs, refTime, refMissing);
    }
    static void Release(CSlot&) {}

protected:
    uint32_t _Stamps(uint32_t nFound, int64_t nKernelNs, int64_t nCardNs, KestGfexRxTimeType& refTime,
                     bool& refMissing) const
    {
        refTime.kernel_ns = nKernelNs;
        refTime.card_ns = nCardNs;
        refMissing = nFound != m_stampsAsked;
        return nFound;
    }

    CUdpMultiReceiver m_udp;
    uint32_t m_stampsAsked = 0; // the KEST_RXTIME_* bits the socket's stamps should bring
};

class CBurstSource : public CSocketSource
{
public:
    // The datagram of the batch being handed over.
    struct CSlot
    {
        char* m_data;
        uint32_t m_found;
        int64_t m_kernelNs;
        int64_t m_cardNs;
    };
    // Burst mode's buffers follow each other at this distance: each starts
    // on a cache line and has the slack the clear needs past its 1024 bytes.
    static constexpr std::size_t kStride = kRecvBufferSize + 64;

    CBurstSource() = default;
    ~CBurstSource() override;

    // nSize buffers (2 or more) with their message headers, and a control
    // area each when bStamped, in one block written whole here, so that no
    // page of it faults in during a burst. 0, or posix_memalign's error,
    // with the block's size in refBytes.
    int Allocate(int32_t nSize, bool bStamped, std::size_t& refBytes);
    void Free();
    bool HasBatch() const { return m_buffers != nullptr; }
    // The batch is empty again (its datagrams forgotten: the socket closes).
    void Forget()
    {
        m_count.Set(0);
        m_next.Set(0);
    }

    int32_t Take(CSlot& refSlot)
    {
        const int32_t i = _Next();
        if (i < 0)
        {
            return i;
        }
        refSlot.m_data = m_buffers + static_cast<std::size_t>(i) * kStride;
        return static_cast<int32_t>(m_msgs[i].msg_len);
    }
    int32_t TakeStamped(CSlot& refSlot)
    {
        const int32_t i = _Next();
        if (i < 0)
        {
            return i;
        }
        struct msghdr& refHdr = m_msgs[i].msg_hdr;
        const int32_t nLength = static_cast<int32_t>(m_msgs[i].msg_len);
        refSlot.m_data = m_buffers + static_cast<std::size_t>(i) * kStride;
        refSlot.m_found = ReadStamps(refHdr, refSlot.m_kernelNs, refSlot.m_cardNs);
        refHdr.msg_controllen = StampControlLength();
        return nLength;
    }
    static char* Data(CSlot& refSlot) { return refSlot.m_data; }
    uint32_t Stamps(const CSlot& refSlot, KestGfexRxTimeType& refTime, bool& refMissing) const
    {
        return _Stamps(refSlot.m_found, refSlot.m_kernelNs, refSlot.m_cardNs, refTime, refMissing);
    }
    static void Release(CSlot&) {}

    // Fetched from the socket and not handed over yet; the second from any
    // thread.
    int32_t Undelivered() const { return m_count.Get() - m_next.Get(); }
    int32_t ReadUndelivered() const { return m_count.Read() - m_next.Read(); }

private:
    // The index of the datagram to hand over, fetching a new batch once this
    // one is used up; -1 when none came.
    int32_t _Next()
    {
        if (m_next.Get() == m_count.Get())
        {
            const int32_t nCount = m_udp.RecvBatch(m_msgs, m_size);
            if (nCount <= 0)
            {
                return -1;
            }
            m_next.Set(0);
            m_count.Set(nCount);
        }
        const int32_t i = m_next.Get();
        m_next.Set(i + 1);
        return i;
    }

    // m_size buffers of kStride bytes, their message headers (and control
    // areas of kStampControlSize bytes when stamping), and the datagrams of
    // the last recvmmsg, [m_next, m_count) not yet handed over.
    char* m_buffers = nullptr;
    struct mmsghdr* m_msgs = nullptr;
    int32_t m_size = 1;
    CPollValue<int32_t> m_count;
    CPollValue<int32_t> m_next;
};

} // namespace Kest_J62

#endif // KEST_SOCKET_SOURCE_H
