/*
 * Prepares what the socket polls work on: the stamp bits a datagram is measured against, and the
 * single block a batch receive fills. Allocate lays that block out once, and the takes then only
 * index into it, so the layout has to match kStride.
 */
#include "public/socket/SocketSource.h"

#include <cstdlib>
#include <cstring>


namespace Kest_J62
{

int32_t CSocketSource::EnableStamps(ERxTimestamp eMode, const char* lpLocalAddr)
{
    // Set before the socket is asked. The later check is for equality, so under hw a datagram
    // bringing only the kernel's stamp counts as missing one.
    m_stampsAsked = eMode == RX_TIMESTAMP_HW   ? KEST_RXTIME_KERNEL | KEST_RXTIME_CARD
                    : eMode == RX_TIMESTAMP_SW ? KEST_RXTIME_KERNEL
                                               : 0;
    return EnableSocketStamps(m_udp.GetFd(), eMode, lpLocalAddr);
}

CBurstSource::~CBurstSource()
{
    Free();
}

int CBurstSource::Allocate(int32_t nSize, bool bStamped, std::size_t& refBytes)
{
    // One block: the buffers, then their message headers and vectors.
    const std::size_t nBuffers = static_cast<std::size_t>(nSize) * kStride;
    const std::size_t nControl = bStamped ? kStampControlSize : 0;
    // With nSize 2, a stride of 1088 and 64-byte control areas, buffers start at 0 and 1088,
    // control areas at 2176 and 2240, headers at 2304.
    const std::size_t nTotal =
        nBuffers + static_cast<std::size_t>(nSize) * (nControl + sizeof(struct mmsghdr) + sizeof(struct iovec));
    refBytes = nTotal;
    void* lpBlock = nullptr;
    const int rc = posix_memalign(&lpBlock, 64, nTotal);
    if (rc != 0)
    {
        return rc;
    }
    std::memset(lpBlock, 0, nTotal);
    m_buffers = static_cast<char*>(lpBlock);
    // The control areas first, on the buffers' 64-byte alignment.
    char* lpControl = m_buffers + nBuffers;
    m_msgs = reinterpret_cast<struct mmsghdr*>(lpControl + static_cast<std::size_t>(nSize) * nControl);
    struct iovec* lpIov = reinterpret_cast<struct iovec*>(m_msgs + nSize);
    for (int32_t i = 0; i < nSize; ++i)
    {
        lpIov[i].iov_base = m_buffers + static_cast<std::size_t>(i) * kStride;
        lpIov[i].iov_len = kRecvBufferSize;
        m_msgs[i].msg_hdr.msg_iov = &lpIov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
        if (nControl != 0)
        {
            m_msgs[i].msg_hdr.msg_control = lpControl + static_cast<std::size_t>(i) * nControl;
            m_msgs[i].msg_hdr.msg_controllen = StampControlLength();
        }
    }
    m_size = nSize;
    Forget();
    return 0;
}

void CBurstSource::Free()
{
    // The buffers begin the block, so this releases the headers and control areas too; a repeated
    // call frees null, which does nothing.
    std::free(m_buffers);
    m_buffers = nullptr;
    m_msgs = nullptr;
    m_size = 1;
    Forget();
}

} // namespace Kest_J62
