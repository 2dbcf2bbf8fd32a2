// The receiver's loss accounting: what was lost before a poll could take
// it, by cause (LossAccount.h).
#include "exchange/gfex/network/src/LossAccount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "exchange/gfex/network/src/ReceiverLog.h"

namespace Kest_J62
{

namespace
{

// The InCsumErrors and RcvbufErrors counters of the Udp lines of the calling
// thread's network namespace; false when they cannot be read.
bool ReadUdpCounters(int64_t& refCsumErrors, int64_t& refRcvbufErrors)
{
    // The thread-self path gives the counters of the calling thread's own network namespace, which
    // may differ from that of the process's main thread. The file is opened anew for each call, so
    // a later call sees current values.
    const int fd = ::open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    char text[8192];
    // One read may return only part of the file, so reading goes on until end of file, an error or
    // a full buffer. The last byte is held back for the NUL that the string searches need. At most
    // 8191 bytes are looked at: Udp lines beyond them count as not found.
    std::size_t used = 0;
    ssize_t n = 0;
    while (used < sizeof(text) - 1 && (n = ::read(fd, text + used, sizeof(text) - 1 - used)) > 0)
    {
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[used] = '\0';
    // Two "Udp:" lines: the names, then the values.
    const char* lpNames = std::strstr(text, "\nUdp: ");
    // The search starts one character past the first match, or it would find the names line again.
    // The newline and the colon in the pattern keep lines such as "UdpLite:" from matching.
    const char* lpValues = lpNames == nullptr ? nullptr : std::strstr(lpNames + 1, "\nUdp: ");
    if (lpValues == nullptr)
    {
        return false;
    }
    // Six characters is the length of the pattern: the newline, "Udp:" and the space. Both
    // pointers now stand on the first column of their line.
    lpNames += 6;
    lpValues += 6;
    // -1 marks a column not yet seen. Before this point a failure leaves the caller's variables
    // untouched; after it, one of them may be filled and the other still -1.
    refCsumErrors = -1;
    refRcvbufErrors = -1;
    // Names and values are walked in step, one column a pass, so a value is matched by its name
    // and not by a fixed position: kernels differ in which columns they print. With names
    // "RcvbufErrors SndbufErrors InCsumErrors" and values "40 0 2", the passes store 40, skip 0
    // and store 2. The shorter line ends the walk.
    while (*lpNames != '\n' && *lpNames != '\0' && *lpValues != '\n' && *lpValues != '\0')
    {
        const std::size_t nameLength = std::strcspn(lpNames, " \n");
        char* lpEnd = nullptr;
        const long long value = std::strtoll(lpValues, &lpEnd, 10);
        const std::string_view name(lpNames, nameLength);
        if (name == "InCsumErrors")
        {
            refCsumErrors = value;
        }
        else if (name == "RcvbufErrors")
        {
            refRcvbufErrors = value;
        }
        // The name pointer moves by at least one character each pass, even where no number could
        // be parsed and the value pointer stays put, so the loop must end.
        lpNames += nameLength;
        lpNames += std::strspn(lpNames, " ");
        lpValues = lpEnd + std::strspn(lpEnd, " ");
    }
    // Both columns are required: the warning compares the two causes, and one alone could not rule
    // the other out.
    return refCsumErrors >= 0 && refRcvbufErrors >= 0;
}

} // namespace

// The baselines begin at -1, meaning none taken, so a summary written without a successful Start
// falls back to the general warning instead of subtracting from a made-up zero.
CLossAccount::CLossAccount()
    : m_logServer(CCommonLog::GetInstance()), m_startCsumErrors(-1), m_startRcvbufErrors(-1), m_kernelSocketTaken(),
      m_kernelSocketEarly(0)
{
}

// Takes the baseline of the namespace's UDP counters. They run on across receivers and starts, so
// only their growth from here says anything about this run; _WarnSocketDrops does the subtraction.
void CLossAccount::Start()
{
    if (!ReadUdpCounters(m_startCsumErrors, m_startRcvbufErrors))
    {
        // A failed read may have filled one value, or left those of an earlier start. Both go back
        // to -1 because _WarnSocketDrops tests only the checksum baseline to learn whether there
        // is one.
        m_startCsumErrors = -1;
        m_startRcvbufErrors = -1;
    }
}

// Clears what was counted off the kernel socket. The UDP baselines are left alone; they belong to
// Start.
void CLossAccount::Reset()
{
    m_kernelSocketTaken.Set(0);
    m_kernelSocketEarly = 0;
}

// Fixes the share of the kernel socket's losses that belongs to the start-up. Draining empties the
// queue first, so datagrams already waiting are not taken later for frames that went past the
// ring.
void CLossAccount::Attached(CUdpMultiReceiver& refSocket)
{
    // What the kernel socket got between the join and the attachment is
    // lost too, but says nothing about the queues: counted apart.
    DrainKernelSocket(refSocket);
    uint32_t socketDrops = 0;
    (void)refSocket.GetKernelDrops(socketDrops);
    // The sum covers everything drained since the last Reset plus the socket's own drops: 5
    // drained and 2 dropped give 7. _WarnDrops subtracts this figure from the later total.
    m_kernelSocketEarly = m_kernelSocketTaken.Get() + socketDrops;
}

// Both results are zeroed first, so a source whose counters cannot be read reports 0 and not a
// stale number. The kernel's counts are read through the descriptors passed in, and nothing in
// this object changes.
void CLossAccount::ReadDrops(ELossSource eSource, int32_t nFd, int32_t nXdpFd, const CXdpSocket& refXsk,
                             uint64_t& refDrops, uint64_t& refBadFrames) const
{
    refDrops = 0;
    refBadFrames = 0;
    // A ring's reader loses nothing to a kernel: what it misses are overruns.
    if (eSource == LOSS_RING)
    {
        return;
    }
    if (eSource == LOSS_XDP)
    {
        // The ring's drops, the frames failing a check, and what reached the
        // joined kernel socket instead: dropped there, or taken off it (at
        // the close; while live, what waits there is not counted yet).
        uint64_t ringDrops = 0;
        // The ring's count decides for the whole mode: if it cannot be read, the other parts are
        // left out too and both results stay 0.
        if (CXdpSocket::ReadRingDrops(nXdpFd, ringDrops) == 0)
        {
            uint32_t socketDrops = 0;
            (void)CUdpMultiReceiver::ReadKernelDrops(nFd, socketDrops);
            refBadFrames = refXsk.ReadBadFrames();
            // Bad frames are part of the drops as well as reported alone, so a caller must not add
            // the two. Ring 10, bad 3, socket 2 and taken 4 give 19 drops, 3 of them bad.
            refDrops = ringDrops + refBadFrames + socketDrops + m_kernelSocketTaken.Read();
        }
        return;
    }
    uint32_t drops = 0;
    if (CUdpMultiReceiver::ReadKernelDrops(nFd, drops) == 0)
    {
        refDrops = drops;
    }
}

// Takes waiting datagrams off the socket only to count them; their content is thrown away, so a
// one-byte buffer will do. It must not run on a socket whose datagrams are still to be delivered.
void CLossAccount::DrainKernelSocket(CUdpMultiReceiver& refSocket)
{
    // Bounded: frames may go on arriving on another queue while this runs.
    char byte;
    // The bound is 1,048,576 datagrams; what is left after that stays uncounted here. A result of
    // 0 still counts as a datagram, and the first negative one ends the loop.
    for (uint32_t i = 0; i < (1u << 20) && refSocket.Recv(&byte, 1) >= 0; ++i)
    {
        m_kernelSocketTaken.Add();
    }
}

// The counts come ready in refFacts, but the warnings on an xdp receiver's drops query its sockets
// again. Whenever m_lpXsk is set and drops are not 0, m_lpSocket and m_lpInfo must therefore be
// valid too, as they are used without a null check.
void CLossAccount::WriteSummary(const CSummaryFacts& refFacts) const
{
    if (refFacts.m_ring)
    {
        _WriteRingSummary(refFacts);
        return;
    }
    // The copies have the exact type that %llu expects; uint64_t is a different type on some
    // platforms.
    const unsigned long long drops = refFacts.m_kernelDrops;
    const int32_t rcvbuf = refFacts.m_rcvbuf;
    const unsigned long long l1 = refFacts.m_l1;
    const unsigned long long l2 = refFacts.m_l2;
    const unsigned long long other = refFacts.m_other;
    // Only where stamps were asked for: the line of a receiver without them
    // reads as it always did.
    char missing[48] = "";
    if (refFacts.m_stamped)
    {
        // The longest text is 16 characters, 20 digits and a bracket, 37 in all, so it fits the 48
        // bytes with its NUL.
        std::snprintf(missing, sizeof(missing), " stamps_missing[%llu]",
                      static_cast<unsigned long long>(refFacts.m_stampsMissing));
    }
    if (refFacts.m_burst)
    {
        // Fetched from the socket, never handed over: a stop came first.
        const unsigned long long undelivered = refFacts.m_undelivered;
        // The received figure is the sum of the three kinds, so undelivered datagrams are not in
        // it: 100, 50 and 2 show as 152, whatever undelivered says. The helpers below log under
        // the same "_WriteSummary" label, so one search finds the summary and its warnings; the
        // line number tells them apart.
        m_logServer.WriteLog(LOG_INFO,
                             "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] kernel_drops[%llu] rcvbuf[%d] "
                             "undelivered[%llu]%s",
                             kReceiverLogFile, __LINE__, "_WriteSummary", l1 + l2 + other, l1, l2, other, drops, rcvbuf,
                             undelivered, missing);
    }
    else
    {
        m_logServer.WriteLog(LOG_INFO,
                             "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] kernel_drops[%llu] rcvbuf[%d]%s",
                             kReceiverLogFile, __LINE__, "_WriteSummary", l1 + l2 + other, l1, l2, other, drops, rcvbuf,
                             missing);
    }
    if (drops != 0)
    {
        _WarnDrops(refFacts, drops);
    }
}

// Splits the total into causes that do not overlap. With ring 10, bad 6 (4 checksums, 1 refused, 1
// malformed) and 9 at the kernel socket, 7 of them early, the lines show 10, 4, 1, 1, 7 and 2,
// together 25. The parts are read now while nDrops was handed in, so they add up to it only if
// nothing was counted in between.
void CLossAccount::_WarnDrops(const CSummaryFacts& refFacts, unsigned long long nDrops) const
{
    if (refFacts.m_lpXsk == nullptr)
    {
        _WarnSocketDrops(nDrops);
        return;
    }
    const CXdpSocket& refXsk = *refFacts.m_lpXsk;
    uint64_t ring = 0;
    uint64_t bad = 0;
    (void)refXsk.GetDrops(ring, bad);
    const uint64_t checksums = refXsk.BadChecksums();
    const uint64_t refused = refXsk.RefusedFrames();
    // What remains of the bad frames once the two named causes are taken out. The values are
    // unsigned, so this relies on bad including both of the others.
    const uint64_t malformed = bad - checksums - refused;
    uint32_t socketDrops = 0;
    (void)refFacts.m_lpSocket->GetKernelDrops(socketDrops);
    const uint64_t all = m_kernelSocketTaken.Get() + socketDrops;
    // Early arrivals are already in the total and have a line of their own, so they come off here.
    // The comparison keeps the unsigned subtraction from wrapping when the total is not above the
    // early count.
    const uint64_t passed = all > m_kernelSocketEarly ? all - m_kernelSocketEarly : 0;
    // One line per cause seen, each with its count and its cure.
    if (ring != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu for a full receive ring or no free frame: poll "
                             "sooner and keep callbacks short",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops, static_cast<unsigned long long>(ring));
    }
    if (checksums != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu failed their UDP checksum: a kernel sender over "
                             "veth or with checksum offload leaves only a partial one, which this mode drops; turn "
                             "the offload off on the sender's end (ethtool -K <sender end> tx off)",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(checksums));
    }
    if (refused != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu refused as the kernel refuses them: another host's "
                             "unicast MAC, a martian source or IPv4 options it drops",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(refused));
    }
    if (malformed != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu malformed: an IPv4 header checksum, a length that "
                             "does not fit the frame, or a frame too short",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(malformed));
    }
    if (m_kernelSocketEarly != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu reached the kernel socket between its join and the "
                             "program's attachment, during the start",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops,
                             static_cast<unsigned long long>(m_kernelSocketEarly));
    }
    if (passed != 0)
    {
        const char* const lpIf = refXsk.InterfaceName();
        const int32_t queue = refFacts.m_lpInfo->xdp_queue;
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: %llu reached the kernel socket, which no poll reads, "
                             "instead of the ring on %s queue %d: frames of the group on another receive queue "
                             "(steer the flow to queue %d: ethtool -N %s flow-type udp4 dst-ip %s dst-port %u "
                             "action %d; or set xdp_queue to its queue), IP fragments, datagrams sent from this "
                             "host, or unicast datagrams to the port",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops, static_cast<unsigned long long>(passed),
                             lpIf, queue, queue, lpIf, static_cast<const char*>(refFacts.m_lpInfo->multicast_addr),
                             static_cast<unsigned>(refFacts.m_lpInfo->multicast_port), queue);
    }
}

// The socket's drop count does not say why a datagram was dropped; the
// namespace's counters since the start do, for every UDP socket in it at
// once: a cause they did not count is not this socket's either.
void CLossAccount::_WarnSocketDrops(unsigned long long nDrops) const
{
    int64_t csumErrors = -1;
    int64_t rcvbufErrors = -1;
    // Without a baseline or a current reading no cause can be singled out, so the line names both
    // and the advice covers the full buffer.
    if (m_startCsumErrors < 0 || !ReadUdpCounters(csumErrors, rcvbufErrors))
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received, for a full receive buffer or a bad UDP checksum; poll sooner, keep callbacks "
                             "short, raise rcvbuf or set recv_batch",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops);
        return;
    }
    // Growth since Start, in signed numbers: a counter that stood still or went back counts as a
    // cause not seen. With baselines of 2 bad checksums and 100 full buffers, and 2 and 140 now,
    // the results are 0 and 40, which selects the full-buffer line.
    const long long checksums = csumErrors - m_startCsumErrors;
    const long long full = rcvbufErrors - m_startRcvbufErrors;
    if (checksums <= 0 && full > 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received for a full receive buffer (the namespace counted %lld full buffers and no bad "
                             "UDP checksum meanwhile); poll sooner, keep callbacks short, raise rcvbuf or set "
                             "recv_batch",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops, full);
    }
    else if (checksums > 0 && full <= 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received for a bad UDP checksum (the namespace counted %lld bad checksums and no full "
                             "receive buffer meanwhile): the frames arrived damaged, or a sender wrote them with a "
                             "checksum it left unfinished",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops, checksums);
    }
    else if (checksums > 0)
    {
        // Both counters grew. They cover every UDP socket in the namespace, so the drops cannot be
        // divided between the causes; the line gives both counts and the advice for each.
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received, for a full receive buffer or a bad UDP checksum (the namespace counted %lld "
                             "full buffers and %lld bad checksums meanwhile, of every UDP socket in it): for the "
                             "first, poll sooner, keep callbacks short, raise rcvbuf or set recv_batch; for the "
                             "second, look at the sender",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops, full, checksums);
    }
    else
    {
        // Neither counter grew although the socket reports drops, so the two usual causes are
        // ruled out and the line names rarer ones.
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] kernel_drops[%llu]: the kernel dropped datagrams before they could be "
                             "received, though the namespace counted neither a full receive buffer nor a bad UDP "
                             "checksum meanwhile (a lack of kernel memory, or a socket filter)",
                             kReceiverLogFile, __LINE__, "_WriteSummary", nDrops);
    }
}

// The ring mode's counterpart of the socket summary. It shows no kernel_drops, since ReadDrops
// leaves that at 0 for a ring; overruns are the loss figure here, and they are not part of
// received.
void CLossAccount::_WriteRingSummary(const CSummaryFacts& refFacts) const
{
    // From the counts _RetireStats kept, so the line and KestGetStats agree.
    const unsigned long long l1 = refFacts.m_l1;
    const unsigned long long l2 = refFacts.m_l2;
    const unsigned long long other = refFacts.m_other;
    const unsigned long long overruns = refFacts.m_overruns;
    // As in the socket modes: the missing stamps only where stamps were
    // asked for.
    char missing[48] = "";
    if (refFacts.m_stamped)
    {
        std::snprintf(missing, sizeof(missing), " stamps_missing[%llu]",
                      static_cast<unsigned long long>(refFacts.m_stampsMissing));
    }
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] received[%llu] l1[%llu] l2[%llu] other[%llu] ring_overruns[%llu]%s",
                         kRingLogFile, __LINE__, "_WriteSummary", l1 + l2 + other, l1, l2, other, overruns, missing);
    if (overruns != 0)
    {
        m_logServer.WriteLog(LOG_WARNING,
                             "[%s:%d] [%s] ring_overruns[%llu]: this reader fell more than the ring behind its "
                             "publisher; poll sooner, keep callbacks short or give the ring more ring_slots",
                             kRingLogFile, __LINE__, "_WriteSummary", overruns);
    }
}

} // namespace Kest_J62
