/*
 * Holds the datagram counts of a running receiver and the outcome of its last finished run. GoLive
 * zeroes the counts and publishes the loss source with its descriptors; Retire moves the counts,
 * with the loss figures its caller supplies, into m_last, from which Final fills a summary. Both
 * make their switch inside one m_sequence change.
 */
#include "exchange/gfex/network/src/ReceiverStats.h"

namespace Kest_J62
{

CReceiverStats::CReceiverStats() : m_l1(), m_l2(), m_other(), m_stampsMissing(), m_sequence(), m_live(), m_fd(), m_xdpFd(), m_last()
{
    // Descriptor 0 is valid, so -1 stands for none.
    m_fd.Set(-1);
    m_xdpFd.Set(-1);
    m_last.rcvbuf.Set(-1);
}

void CReceiverStats::GoLive(ELossSource eSource, int32_t nFd, int32_t nXdpFd)
{
    m_sequence.BeginChange();
    m_l1.Publish(0);
    m_l2.Publish(0);
    m_other.Publish(0);
    m_stampsMissing.Publish(0);
    m_fd.Publish(nFd);
    m_xdpFd.Publish(nXdpFd);
    m_live.Publish(eSource);
    m_sequence.EndChange();
}

void CReceiverStats::Retire(const CFinalLoss& refFinal)
{
    // A reader sees either the live counts with their sockets or these,
    // never a mix, and never the descriptors once they may close.
    m_sequence.BeginChange();
    m_live.Publish(LOSS_NONE);
    m_fd.Publish(-1);
    m_xdpFd.Publish(-1);
    // Copied before the zeroing below: 500 in m_l1 becomes 500 in m_last.l1, then m_l1 restarts at
    // 0.
    m_last.l1.Publish(m_l1.Get());
    m_last.l2.Publish(m_l2.Get());
    m_last.other.Publish(m_other.Get());
    m_last.stampsMissing.Publish(m_stampsMissing.Get());
    m_last.kernelDrops.Publish(refFinal.m_kernelDrops);
    m_last.badFrames.Publish(refFinal.m_badFrames);
    m_last.undelivered.Publish(refFinal.m_undelivered);
    m_last.rcvbuf.Publish(refFinal.m_rcvbuf);
    m_last.ringOverruns.Publish(refFinal.m_overruns);
    m_l1.Publish(0);
    m_l2.Publish(0);
    m_other.Publish(0);
    m_stampsMissing.Publish(0);
    m_sequence.EndChange();
}

// Clears the running counts without an m_sequence change; m_live, the descriptors and m_last stay.
void CReceiverStats::Reset()
{
    m_l1.Set(0);
    m_l2.Set(0);
    m_other.Set(0);
    m_stampsMissing.Set(0);
}

// Until a first Retire, m_rcvbuf comes out as the constructor's -1.
void CReceiverStats::Final(CSummaryFacts& refFacts) const
{
    refFacts.m_l1 = m_last.l1.Get();
    refFacts.m_l2 = m_last.l2.Get();
    refFacts.m_other = m_last.other.Get();
    refFacts.m_kernelDrops = m_last.kernelDrops.Get();
    refFacts.m_undelivered = m_last.undelivered.Get();
    refFacts.m_stampsMissing = m_last.stampsMissing.Get();
    refFacts.m_overruns = m_last.ringOverruns.Get();
    refFacts.m_rcvbuf = static_cast<int32_t>(m_last.rcvbuf.Get());
}

} // namespace Kest_J62
