// CLossAccount: what a receiver lost before its polls could take it, and
// the summary line that says so when its source closes.
//
// The causes, by source: the kernel socket's own drop count (SO_MEMINFO),
// told apart by the network namespace's UDP counters since the start (bad
// checksums against full buffers); in xdp mode the AF_XDP socket's ring
// drops, the frames failing a check by kind, and the group's datagrams that
// reached the joined kernel socket instead (taken off it here, off the poll
// path, at the attachment and at the close); for a ring's reader, its
// overruns. Each summary with drops is followed by one warning per cause
// seen, with its count and what to do about it. The lines keep the file
// and function fields they always had (ReceiverLog.h; "_WriteSummary").
#ifndef KEST_LOSS_ACCOUNT_H
#define KEST_LOSS_ACCOUNT_H

#include <cstdint>

#include "exchange/gfex/network/include/StructType.h"
#include "public/log/CommonLog.h"
#include "public/stats/PollCounters.h"
#include "public/udp/UdpMultiReceiver.h"
#include "public/xdp/XdpSocket.h"

namespace Kest_J62
{

// Which kind of source a receiver's drops are read from.
enum ELossSource : uint32_t
{
    LOSS_NONE = 0,
    LOSS_SOCKET = 1,
    LOSS_XDP = 2,
    LOSS_RING = 3,
};

// What a summary line says: the final counts of the source that closed.
struct CSummaryFacts
{
    bool m_ring = false;    // a ring's reader: its own line
    bool m_burst = false;   // burst mode: the undelivered field
    bool m_stamped = false; // rx_timestamp on: the stamps_missing field
    uint64_t m_l1 = 0;
    uint64_t m_l2 = 0;
    uint64_t m_other = 0;
    uint64_t m_kernelDrops = 0;
    uint64_t m_undelivered = 0;
    uint64_t m_stampsMissing = 0;
    uint64_t m_overruns = 0;
    int32_t m_rcvbuf = -1;
    // For the warnings: the kernel socket, and in xdp mode its AF_XDP
    // socket (null otherwise) and the configuration (queue, group, port).
    const CUdpMultiReceiver* m_lpSocket = nullptr;
    const CXdpSocket* m_lpXsk = nullptr;
    const J62ConfigInfo* m_lpInfo = nullptr;
};

class CLossAccount
{
public:
    CLossAccount();

    // The socket opened: the namespace's counters from now on.
    void Start();
    // Forgets what the last source lost.
    void Reset();
    // xdp mode, the program attached: what the kernel socket got meanwhile
    // was the start's loss.
    void Attached(CUdpMultiReceiver& refSocket);
    // xdp mode: takes what waits on the joined kernel socket (frames of the
    // group the program passed to the kernel: another receive queue,
    // fragments), counted as lost. Off the poll path.
    void DrainKernelSocket(CUdpMultiReceiver& refSocket);

    // The datagrams lost before they could be taken, from any thread: the
    // kernel socket nFd's drops, or in xdp mode the AF_XDP socket nXdpFd's,
    // the frames refXsk dropped for a failed check (a bad checksum above
    // all, also given alone in refBadFrames) and what reached the kernel
    // socket; nothing for a ring's reader.
    void ReadDrops(ELossSource eSource, int32_t nFd, int32_t nXdpFd, const CXdpSocket& refXsk, uint64_t& refDrops,
                   uint64_t& refBadFrames) const;
    uint64_t KernelSocketTaken() const { return m_kernelSocketTaken.Get(); }

    // The summary line, then a warning per cause of its drops.
    void WriteSummary(const CSummaryFacts& refFacts) const;

private:
    void _WarnDrops(const CSummaryFacts& refFacts, unsigned long long nDrops) const;
    void _WarnSocketDrops(unsigned long long nDrops) const;
    void _WriteRingSummary(const CSummaryFacts& refFacts) const;

    CCommonLog& m_logServer;
    // The network namespace's UDP counters when the socket opened (-1 when
    // they cannot be read): the socket's own drop count does not say why,
    // these tell bad checksums from full buffers for the drop warning.
    int64_t m_startCsumErrors;
    int64_t m_startRcvbufErrors;
    // xdp mode: datagrams taken off the joined kernel socket, which no poll
    // reads, so lost to the host (KestGetStats reads it too).
    CPollCounter m_kernelSocketTaken;
    // Of those and the socket's drops: what came before the attachment.
    uint64_t m_kernelSocketEarly;
};

} // namespace Kest_J62

#endif // KEST_LOSS_ACCOUNT_H
