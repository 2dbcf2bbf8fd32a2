// The receiver's side of the shared-memory ring it publishes into
// (publish_ring): every datagram taken goes into the next slot before its
// callback runs, whatever the source (the ring itself: public/ring/; the
// keys: ReceiverConfig.cpp; reading another receiver's ring is a source of
// its own, public/ring/RingSource.h).
#include <arpa/inet.h>

#include "exchange/gfex/network/src/NetGfexMdReceiver.h"

using namespace Kest_J62;

int32_t CNetGfexMdReceiver::_PrepareRingPublisher()
{
    const J62ConfigInfo& refInfo = m_config.Info();
    m_ringDrops.store(0, std::memory_order_relaxed);
    CRingOrigin origin;
    origin.m_group = inet_addr(refInfo.multicast_addr);
    origin.m_interfaceAddr = inet_addr(refInfo.local_addr);
    origin.m_port = refInfo.multicast_port;
    origin.m_receiveMode = refInfo.receive_mode == RECEIVE_MODE_XDP ? KEST_GFEX_RING_SOURCE_XDP
                           : refInfo.recv_batch > 1                ? KEST_GFEX_RING_SOURCE_BURST
                                                                   : KEST_GFEX_RING_SOURCE_SOCKET;
    origin.m_rxTimestamp = m_stampMode == RX_TIMESTAMP_HW   ? KEST_GFEX_RING_STAMPS_HW
                           : m_stampMode == RX_TIMESTAMP_SW ? KEST_GFEX_RING_STAMPS_SW
                                                            : KEST_GFEX_RING_STAMPS_OFF;
    return m_ringPublisher.Prepare(refInfo.publish_ring, refInfo.ring_slots, refInfo.ring_mode, origin);
}

CRingCounters CNetGfexMdReceiver::_RingCounters(bool bWithDrops) const
{
    CRingCounters counters;
    counters.m_l1 = m_stats.m_l1.Get();
    counters.m_l2 = m_stats.m_l2.Get();
    counters.m_other = m_stats.m_other.Get();
    counters.m_received = counters.m_l1 + counters.m_l2 + counters.m_other;
    counters.m_drops = m_ringDrops.load(std::memory_order_relaxed);
    if (bWithDrops)
    {
        uint64_t badFrames = 0;
        m_loss.ReadDrops(m_xdp.XdpOpen() ? LOSS_XDP : LOSS_SOCKET,
                         m_lpJoined != nullptr ? m_lpJoined->Udp().GetFd() : -1, m_xdp.Xsk().Descriptor(),
                         m_xdp.Xsk(), counters.m_drops, badFrames);
    }
    return counters;
}

// The kernel's drop count costs a system call, which a poll does not make
// for it: the header's drops are those of the last KestGetStats (the feed
// service's status thread calls it) until the close reads them afresh.
__attribute__((noinline)) void CNetGfexMdReceiver::_RingHeartbeat()
{
    m_ringPublisher.Heartbeat(_RingCounters(false));
}

void CNetGfexMdReceiver::_ClosePublisher()
{
    if (m_ringPublisher.IsOpen())
    {
        m_ringPublisher.Close(_RingCounters((m_lpJoined != nullptr && m_lpJoined->IsOpen()) || m_xdp.XdpOpen()));
    }
}

void CNetGfexMdReceiver::_CloseRing()
{
    _ClosePublisher();
    // A ring made by a start that failed later was never named.
    m_ringPublisher.Abort();
    m_ring.Close();
}
