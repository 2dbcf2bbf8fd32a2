// A reader of another receiver's shared-memory ring as a receive source
// (public/source/ReceiveSource.h; the ring itself: RingReader.h): each poll
// copies the next slot, if the publisher has written it, into the reader's
// own buffer, without a system call while the publisher lives.
//
// Its stamps are the publisher's (kernel, card or xdp, as it took them);
// one the publisher did not bring is a missing stamp. A reader loses
// nothing to a kernel: what it misses are overruns, datagrams written over
// before it read them (Reader().Overruns()), counted by the reader and
// given as ring_overruns.
#ifndef KEST_RING_SOURCE_H
#define KEST_RING_SOURCE_H

#include <sys/types.h>

#include <cstdint>

#include "exchange/gfex/network/interface/KestNetGfexMdApi.h"
#include "public/ring/RingReader.h"
#include "public/source/ReceiveSource.h"

namespace Kest_J62
{

class CRingSource
{
public:
    static constexpr bool kLaysOutWindow = false;
    struct CSlot
    {
    };

    int32_t Open(const char* lpName, uid_t nOwner, uint32_t nTimeoutMs)
    {
        return m_reader.Open(lpName, nOwner, nTimeoutMs);
    }
    void Close() { m_reader.Close(); }
    bool IsOpen() const { return m_reader.IsOpen(); }
    CRingReader& Reader() { return m_reader; }
    const CRingReader& Reader() const { return m_reader; }

    int32_t Take(CSlot&)
    {
        const int32_t nLength = m_reader.Poll();
        return nLength < 0 ? -1 : nLength;
    }
    int32_t TakeStamped(CSlot& refSlot) { return Take(refSlot); }
    char* Data(CSlot&) { return m_reader.Buffer(); }
    uint32_t Stamps(const CSlot&, KestGfexRxTimeType& refTime, bool& refMissing) const
    {
        const CRingStamps& refStamps = m_reader.Stamps();
        const uint32_t fromPublisher = refStamps.m_sources & (KEST_RXTIME_KERNEL | KEST_RXTIME_CARD | KEST_RXTIME_XDP);
        refTime.kernel_ns = (fromPublisher & KEST_RXTIME_KERNEL) != 0 ? refStamps.m_kernelNs : 0;
        refTime.card_ns = (fromPublisher & KEST_RXTIME_CARD) != 0 ? refStamps.m_cardNs : 0;
        refTime.xdp_ns = (fromPublisher & KEST_RXTIME_XDP) != 0 ? refStamps.m_xdpNs : 0;
        // The publisher brought none of its own: stamps off there, or missing.
        refMissing = fromPublisher == 0;
        return fromPublisher;
    }
    static void Release(CSlot&) {}

private:
    CRingReader m_reader;
};

} // namespace Kest_J62

#endif // KEST_RING_SOURCE_H
