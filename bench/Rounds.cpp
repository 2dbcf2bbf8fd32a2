// Rounds and pacing: the parent is the sender, pinned to one processor.
// Every round forks one receiver child, pinned to another, which files the
// arrival time of each datagram in shared memory; the parent sends a paced,
// burst or queued stream, stops the child and collects the samples. Library
// rounds need a process of their own anyway: KestStart takes over SIGINT
// and SIGTERM and the stop flag they set is never cleared.
#include "Rounds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace KestBench
{

// RunRound adds one when its receiver child does not come up, does not pause for a queued burst,
// or has to be killed at the end.
int g_failedRounds = 0;

namespace
{

// Idle and total ticks of every processor, from /proc/stat.
std::vector<std::pair<uint64_t, uint64_t>> ReadCpuTicks()
{
    std::vector<std::pair<uint64_t, uint64_t>> ticks;
    FILE* lpFile = std::fopen("/proc/stat", "r");
    if (lpFile == nullptr)
    {
        return ticks;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), lpFile) != nullptr)
    {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0)
        {
            if (static_cast<size_t>(cpu) >= ticks.size())
            {
                ticks.resize(cpu + 1);
            }
            uint64_t total = 0;
            for (unsigned long long x : v)
            {
                total += x;
            }
            // The fourth and fifth columns are idle and iowait; both count as idle time, and both
            // are also part of the total.
            ticks[cpu] = {v[3] + v[4], total};
        }
    }
    std::fclose(lpFile);
    return ticks;
}

// Puts the marker or sequence number in the first 8 bytes of contract_name and the send time in
// the next 8, both in host byte order. The rest of the datagram must already have been set by
// InitDatagram.
void FillDatagram(char* lpDatagram, uint64_t nSeq, int64_t nSentAt)
{
    KestGfexL1MdType* lpMd = reinterpret_cast<KestGfexL1MdType*>(lpDatagram + 6);
    std::memcpy(lpMd->contract_name, &nSeq, 8);
    std::memcpy(lpMd->contract_name + 8, &nSentAt, 8);
}

void InitDatagram(char* lpDatagram)
{
    std::memset(lpDatagram, 0, kDatagramSize);
    lpDatagram[2] = 0x00;  // DMA_LEVEL1_DATA, big-endian
    lpDatagram[3] = 0x01;
    const uint16_t len = sizeof(KestGfexL1MdType);
    std::memcpy(lpDatagram + 4, &len, 2);
    KestGfexL1MdType* lpMd = reinterpret_cast<KestGfexL1MdType*>(lpDatagram + 6);
    lpMd->contract_no = 7;
    lpMd->last_price = 4321.5;
}

// Ethernet, IPv4 without options and UDP headers, 42 bytes in all; the payload of a frame starts
// right after them.
const size_t kFrameHeaders = 14 + 20 + 8;
// Where FillDatagram writes (contract_name at byte 2 of the record): an
// even offset, so its 16-bit words are those of the checksum.
const size_t kStampOffset = 6 + 2;
// Two 8-byte values, the sequence number and the send time. FillDatagram, Transmit and
// OpenFrameSender must agree on this range, or the checksum of the frames comes out wrong.
const size_t kStampLength = 16;
static_assert(kStampOffset % 2 == 0, "the stamp starts on a checksum word");

// One datagram: through the UDP socket, or as a whole frame with its UDP
// checksum completed.
inline void Transmit(CSender& refSender, const char* lpDatagram)
{
    if (refSender.m_packetFd < 0)
    {
        ::sendto(refSender.m_fd, lpDatagram, kDatagramSize, 0, reinterpret_cast<struct sockaddr*>(&refSender.m_to),
                 sizeof(refSender.m_to));
        return;
    }
    uint8_t* lpFrame = refSender.m_frame.data();
    std::memcpy(lpFrame + kFrameHeaders, lpDatagram, kDatagramSize);
    // Only the sequence number and the send time differ from one datagram
    // to the next: the rest of the sum is refSender.m_headerSum already.
    uint32_t sum = refSender.m_headerSum;
    const uint8_t* lpBytes = lpFrame + kFrameHeaders + kStampOffset;
    for (size_t i = 0; i < kStampLength; i += 2)
    {
        sum += static_cast<uint32_t>((lpBytes[i] << 8) | lpBytes[i + 1]);
    }
    // Folds the carries back into the low 16 bits until none is left: 0x2FFFE becomes 0xFFFE + 2 =
    // 0x10000, then 0 + 1 = 1. One pass would not be enough for that sum.
    while ((sum >> 16) != 0)
    {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    uint16_t check = static_cast<uint16_t>(~sum & 0xFFFF);
    // In UDP over IPv4 a checksum field of zero means that none was computed, so a computed zero
    // goes out as 0xFFFF, its equal in one's complement arithmetic.
    if (check == 0)
    {
        check = 0xFFFF;
    }
    lpFrame[14 + 20 + 6] = static_cast<uint8_t>(check >> 8);
    lpFrame[14 + 20 + 7] = static_cast<uint8_t>(check);
    ::sendto(refSender.m_packetFd, lpFrame, refSender.m_frame.size(), 0,
             reinterpret_cast<struct sockaddr*>(&refSender.m_ll), sizeof(refSender.m_ll));
}

void SendOne(CSender& refSender, char* lpDatagram, uint64_t nSeq)
{
    FillDatagram(lpDatagram, nSeq, NowNs());
    Transmit(refSender, lpDatagram);
}

// Whether the child is still running, without reaping it: only the one
// place that reaps (WaitChild, EndChild) may, so a child's pid is never
// signalled after it has gone.
bool ChildAlive(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    // With WNOHANG, waitid succeeds and leaves si_pid at zero while the child is still running.
    // WNOWAIT leaves an exited child waitable, so the later waitpid still finds it and its pid is
    // not reused in between.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Ends a child that failed its round.
void EndChild(pid_t pid)
{
    if (ChildAlive(pid))
    {
        kill(pid, SIGKILL);
    }
    // This blocks, but not for long: the child has either exited already or has just been sent
    // SIGKILL.
    waitpid(pid, nullptr, 0);
}

// Sends lpDatagram with marker nSeq every millisecond until refFlag is set
// by the child; false when the child is gone or 3 s went by.
bool SendUntil(CSender& refSender, char* lpDatagram, uint64_t nSeq, const std::atomic<uint32_t>& refFlag, pid_t pid)
{
    const int64_t deadline = NowNs() + 3000000000LL;
    while (refFlag.load(std::memory_order_acquire) == 0)
    {
        if (NowNs() > deadline || !ChildAlive(pid))
        {
            return false;
        }
        SendOne(refSender, lpDatagram, nSeq);
        usleep(1000);
    }
    return true;
}

// Needs a rate above zero and n no larger than kMaxSeq, the size OpenSender and OpenFrameSender
// give m_before and m_after.
void SendPaced(CSender& refSender, char* lpDatagram, double dRate, uint64_t n)
{
    const double period = 1e9 / dRate;
    const int64_t start = NowNs() + 10000;
    for (uint64_t k = 0; k < n; ++k)
    {
        // Each due time is counted from the start, not from the previous send, so delays do not
        // add up. At 10000 per second the period is 100000 ns and datagram 3 is due 300000 ns
        // after the start; a late sender sends at once until it has caught up.
        const int64_t next = start + static_cast<int64_t>(period * static_cast<double>(k));
        while (NowNs() < next)
        {
        }
        // The datagram carries the moment it is really sent, not its due time, so lateness of the
        // sender is not counted as latency of the receiver.
        const int64_t before = NowNs();
        FillDatagram(lpDatagram, k, before);
        Transmit(refSender, lpDatagram);
        refSender.m_before[k] = before;
        refSender.m_after[k] = NowNs();
    }
}

// As fast as the kernel takes them, 32 datagrams per system call.
void SendBurst(CSender& refSender, uint64_t n)
{
    const int kBatch = 32;
    alignas(64) static char burst[kBatch][kDatagramSize];
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i)
    {
        InitDatagram(burst[i]);
        iov[i].iov_base = burst[i];
        iov[i].iov_len = kDatagramSize;
        std::memset(&msgs[i], 0, sizeof(msgs[i]));
        msgs[i].msg_hdr.msg_name = &refSender.m_to;
        msgs[i].msg_hdr.msg_namelen = sizeof(refSender.m_to);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (uint64_t k = 0; k < n; k += kBatch)
    {
        // The last batch may be short: with n = 70 the batches are 32, 32 and 6.
        const int count = static_cast<int>(std::min<uint64_t>(kBatch, n - k));
        // One time stands for the whole batch, so the latency of its later datagrams includes the
        // time the kernel spent on those ahead of them.
        const int64_t before = NowNs();
        for (int i = 0; i < count; ++i)
        {
            FillDatagram(burst[i], k + i, before);
        }
        int sent = 0;
        // Runs for the UDP socket only; the loop after it is for the packet socket. sendmmsg may
        // take fewer messages than offered, so it goes on from the first unsent one. On an error
        // the rest of the batch is given up.
        while (refSender.m_packetFd < 0 && sent < count)
        {
            const int r = sendmmsg(refSender.m_fd, msgs + sent, count - sent, 0);
            if (r <= 0)
            {
                break;
            }
            sent += r;
        }
        for (int i = 0; refSender.m_packetFd >= 0 && i < count; ++i)
        {
            Transmit(refSender, burst[i]);
        }
        const int64_t after = NowNs();
        for (int i = 0; i < count; ++i)
        {
            refSender.m_before[k + i] = before;
            refSender.m_after[k + i] = after;
        }
    }
}


// Has to run before the fork, while no child is writing. Just the first n slots are cleared, so a
// round must not look beyond its own n. A zero in m_rxAt afterwards means that the datagram did
// not arrive.
void ResetShared(uint64_t n)
{
    CShared& sh = *g_shared;
    sh.m_probeSeen.store(0);
    sh.m_endSeen.store(0);
    sh.m_paused.store(0);
    sh.m_go.store(0);
    sh.m_received.store(0);
    sh.m_failed.store(0);
    sh.m_rcvbuf.store(-1);
    sh.m_preempted.store(0);
    sh.m_n = n;
    std::memset(sh.m_rxAt, 0, n * sizeof(int64_t));
    std::memset(sh.m_lat, 0, n * sizeof(int64_t));
    std::memset(sh.m_stamp, 0, n * sizeof(int64_t));
}

} // namespace

// Polls about once a millisecond. The child has been reaped on return in either case, so the
// caller must not signal or wait for the pid again. lpStatus is filled in only when the result is
// true.
bool WaitChild(pid_t pid, int nMillis, int* lpStatus)
{
    for (int i = 0; i < nMillis; ++i)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            if (lpStatus != nullptr)
            {
                *lpStatus = status;
            }
            return true;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Processor numbers in ascending order, or an empty list when the affinity cannot be read. Once
// the caller has pinned itself the list holds just that one processor, so read it before pinning.
std::vector<int> AllowedCpus()
{
    std::vector<int> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
    {
        for (int i = 0; i < CPU_SETSIZE; ++i)
        {
            if (CPU_ISSET(i, &set))
            {
                allowed.push_back(i);
            }
        }
    }
    return allowed;
}

// Two given processors are taken as they are, without a check against the allowed ones; if either
// is negative, both are chosen here. With fewer than two allowed processors nothing is pinned.
CCpus ChooseCpus(int nSender, int nReceiver)
{
    CCpus cpus;
    const std::vector<int> allowed = AllowedCpus();
    cpus.m_allowed = static_cast<int>(allowed.size());
    if (nSender >= 0 && nReceiver >= 0)
    {
        cpus.m_sender = nSender;
        cpus.m_receiver = nReceiver;
        cpus.m_pinned = true;
        return cpus;
    }
    if (allowed.size() >= 3)
    {
        // The two most idle over a short look, leaving the first processor
        // to housekeeping and interrupts: other busy loops on a shared
        // machine would otherwise show up as the receiver's latency.
        const auto first = ReadCpuTicks();
        usleep(300000);
        const auto second = ReadCpuTicks();
        std::vector<std::pair<double, int>> idle;
        for (size_t i = 1; i < allowed.size(); ++i)
        {
            const size_t c = static_cast<size_t>(allowed[i]);
            double fraction = 0;
            // A processor missing from either sample, or whose total did not advance, keeps the
            // fraction 0 and so ranks as fully busy. The test also prevents a division by zero.
            if (c < first.size() && c < second.size() && second[c].second > first[c].second)
            {
                fraction = static_cast<double>(second[c].first - first[c].first) /
                           static_cast<double>(second[c].second - first[c].second);
            }
            // The fraction is negated so that an ascending sort puts the most idle first: 27 idle
            // ticks of 30 give -0.9 and come before 15 of 30 with -0.5. Equal fractions go to the
            // lower processor number.
            idle.push_back({-fraction, allowed[i]});
        }
        std::stable_sort(idle.begin(), idle.end());
        cpus.m_sender = idle[0].second;
        cpus.m_receiver = idle[1].second;
        cpus.m_pinned = true;
    }
    else if (allowed.size() == 2)
    {
        cpus.m_sender = allowed[0];
        cpus.m_receiver = allowed[1];
        cpus.m_pinned = true;
    }
    return cpus;
}

CPrivileges ProbePrivileges()
{
    CPrivileges priv;
    // The initial user namespace maps every identifier onto itself.
    FILE* lpMap = std::fopen("/proc/self/uid_map", "r");
    if (lpMap != nullptr)
    {
        unsigned long inside = 0;
        unsigned long outside = 0;
        unsigned long count = 0;
        // The first line of the map must read 0, 0 and 4294967295, the full range; a shifted or
        // shorter range counts as a user namespace.
        priv.m_userNamespace =
            !(std::fscanf(lpMap, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
              count == 4294967295UL);
        std::fclose(lpMap);
    }
    FILE* lpMax = std::fopen("/proc/sys/net/core/rmem_max", "r");
    if (lpMax != nullptr)
    {
        if (std::fscanf(lpMax, "%ld", &priv.m_rmemMax) != 1)
        {
            priv.m_rmemMax = -1;
        }
        std::fclose(lpMax);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0)
    {
        const int asked = kDrainRcvbuf;
        // SO_RCVBUFFORCE needs CAP_NET_ADMIN and may go beyond rmem_max. The plain SO_RCVBUF tried
        // after a refusal is capped by that limit.
        priv.m_rcvbufForce = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof(asked)) == 0;
        // errno is read here, before the next system call can overwrite it.
        priv.m_forceErrno = priv.m_rcvbufForce ? 0 : errno;
        if (!priv.m_rcvbufForce)
        {
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
        }
        // Reads back what the kernel really set. Linux doubles the requested size for its own
        // bookkeeping, so the figure can be larger than the one asked for.
        socklen_t len = sizeof(priv.m_granted);
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &priv.m_granted, &len) != 0)
        {
            priv.m_granted = -1;
        }
        ::close(fd);
    }
    return priv;
}

bool OpenSender(const CLink& refLink, CSender& refSender)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return false;
    }
    // A TTL of 0 keeps the multicast datagrams on this host, and the loop option set below
    // delivers them to the receivers here.
    unsigned char ttl = 0;
    unsigned char loop = 1;
    struct in_addr ifAddr;
    ifAddr.s_addr = inet_addr(refLink.m_local);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr)) != 0)
    {
        std::fprintf(stderr, "kest_bench: sender socket: %s\n", std::strerror(errno));
        ::close(fd);
        return false;
    }
    refSender.m_fd = fd;
    std::memset(&refSender.m_to, 0, sizeof(refSender.m_to));
    refSender.m_to.sin_family = AF_INET;
    refSender.m_to.sin_port = htons(refLink.m_port);
    refSender.m_to.sin_addr.s_addr = inet_addr(refLink.m_group);
    // Sized once for the largest round, so the send loops can store by sequence number without
    // allocating while they are being timed.
    refSender.m_before.assign(kMaxSeq, 0);
    refSender.m_after.assign(kMaxSeq, 0);
    return true;
}

// refFrame is a complete frame with its headers filled in; Transmit replaces the payload and the
// UDP checksum each time. The precomputed sum holds only while addresses, ports, length and the
// InitDatagram contents stay the same.
bool OpenFrameSender(int nPacketFd, int nIfIndex, const std::vector<uint8_t>& refFrame, CSender& refSender)
{
    if (nPacketFd < 0 || refFrame.size() != kFrameHeaders + kDatagramSize)
    {
        return false;
    }
    refSender.m_packetFd = nPacketFd;
    refSender.m_frame = refFrame;
    std::memset(&refSender.m_ll, 0, sizeof(refSender.m_ll));
    refSender.m_ll.sll_family = AF_PACKET;
    refSender.m_ll.sll_ifindex = nIfIndex;
    refSender.m_ll.sll_halen = 6;
    // An Ethernet frame starts with the destination address, which is also the link-level address
    // the packet socket sends to.
    std::memcpy(refSender.m_ll.sll_addr, refFrame.data(), 6);
    // Pseudo-header (source, destination, protocol, UDP length) and the UDP
    // header with a zero checksum, in 16-bit big-endian words.
    const uint8_t* lpIp = refFrame.data() + 14;
    const uint8_t* lpUdp = lpIp + 20;
    uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2)
    {
        sum += static_cast<uint32_t>((lpIp[i] << 8) | lpIp[i + 1]);
    }
    sum += IPPROTO_UDP;
    // The UDP length enters the sum twice, here for the pseudo-header and again in the loop below
    // as part of the UDP header, as the checksum requires.
    sum += static_cast<uint32_t>((lpUdp[4] << 8) | lpUdp[5]);
    for (int i = 0; i < 6; i += 2)
    {
        sum += static_cast<uint32_t>((lpUdp[i] << 8) | lpUdp[i + 1]);
    }
    // Every datagram sent is InitDatagram's but for the stamp.
    char datagram[kDatagramSize];
    InitDatagram(datagram);
    // Keeps the stamp out of the stored sum; Transmit adds its eight words for each datagram.
    std::memset(datagram + kStampOffset, 0, kStampLength);
    const uint8_t* lpBytes = reinterpret_cast<const uint8_t*>(datagram);
    for (int i = 0; i + 1 < kDatagramSize; i += 2)
    {
        sum += static_cast<uint32_t>((lpBytes[i] << 8) | lpBytes[i + 1]);
    }
    // A last odd byte counts as the high half of a word padded with zero.
    if ((kDatagramSize & 1) != 0)
    {
        sum += static_cast<uint32_t>(lpBytes[kDatagramSize - 1] << 8);
    }
    // Stored without folding: 32 bits have room for the carries of a whole datagram, and Transmit
    // folds once the stamp has been added.
    refSender.m_headerSum = sum;
    refSender.m_before.assign(kMaxSeq, 0);
    refSender.m_after.assign(kMaxSeq, 0);
    return true;
}

// Median time in nanoseconds for a value to pass from one processor to the other through shared
// memory, taken as half a round trip; -1 on failure. The median keeps a few preempted exchanges
// from moving the result.
double MeasureHandoff(int nCpu)
{
    const int count = 2000;
    g_shared->m_ball.store(0);
    // Empties the output buffer before the fork, so the child does not inherit pending text that
    // it could write a second time.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        return -1;
    }
    if (pid == 0)
    {
        _exit(RunHandoffChild(nCpu, count));
    }
    std::vector<double> halves;
    halves.reserve(count);
    std::atomic<uint32_t>& ball = g_shared->m_ball;
    // Five seconds for all the exchanges together, not for each one.
    const int64_t deadline = NowNs() + 5000000000LL;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i)
    {
        // The parent writes odd values and the child answers with the next even one: 1 is answered
        // by 2, then 3 by 4. No value repeats, so an old answer cannot be taken for a new one.
        const uint32_t theirs = static_cast<uint32_t>(2 * i + 1);
        const int64_t start = NowNs();
        ball.store(theirs, std::memory_order_release);
        while (ball.load(std::memory_order_acquire) != theirs + 1)
        {
            if (NowNs() > deadline)
            {
                ok = false;
                break;
            }
        }
        halves.push_back(static_cast<double>(NowNs() - start) / 2.0);
    }
    int status = 0;
    // WaitChild stands first in the condition so that the child is reaped even when the exchange
    // has timed out.
    if (!WaitChild(pid, 2000) || !ok)
    {
        return -1;
    }
    (void)status;
    std::sort(halves.begin(), halves.end());
    return halves[halves.size() / 2];
}

// Replaces any file at refPath. The port comes from nPort, not from the link. refExtra is appended
// as it stands, so it must bring its own line ends and may open further sections.
bool WriteConfig(const std::string& refPath, const CLink& refLink, uint16_t nPort, int nCpu,
                 const std::string& refExtra)
{
    FILE* lpFile = std::fopen(refPath.c_str(), "w");
    if (lpFile == nullptr)
    {
        std::perror(refPath.c_str());
        return false;
    }
    std::fprintf(lpFile, "[config]\nlog_level=1\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n%s",
                 nCpu, refLink.m_group, nPort, refLink.m_local, refExtra.c_str());
    // Buffered text may reach the disk only on closing, so a full disk can show up here first.
    return std::fclose(lpFile) == 0;
}

// Changes the whole process for good, so it is called only in a forked child. It appends, so
// successive rounds can share one log; if the file cannot be opened, output stays where it was.
void RedirectStdout(const std::string& refPath)
{
    int fd = ::open(refPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0)
    {
        dup2(fd, 1);
        ::close(fd);
    }
}

// Order matters: clear the shared memory, fork, probe until the child answers, warm up, send,
// drain, stop the child, and only then collect. n must not exceed kMaxSeq.
CRoundResult RunRound(const CChildSpec& refChild, EPace pace, double dRate, uint64_t n, CSender& refSender)
{
    CRoundResult res;
    res.m_n = n;
    CShared& sh = *g_shared;
    const char* lpName = kReceivers[refChild.m_rx].m_name;
    ResetShared(n);

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        std::perror("fork");
        return res;
    }
    if (pid == 0)
    {
        RedirectStdout(refChild.m_stdoutLog);
        const int rc = RunReceiver(refChild);
        struct rusage usage;
        if (getrusage(RUSAGE_SELF, &usage) == 0)
        {
            // Added just before the exit, so the count is complete once the parent has reaped the
            // child.
            g_shared->m_preempted.fetch_add(usage.ru_nivcsw);
        }
        _exit(rc);
    }

    alignas(64) char datagram[kDatagramSize];
    InitDatagram(datagram);

    // The child is ready once a probe comes back.
    if (!SendUntil(refSender, datagram, kSeqProbe, sh.m_probeSeen, pid))
    {
        std::fprintf(stderr, "kest_bench: %s did not come up\n", lpName);
        ++g_failedRounds;
        EndChild(pid);
        return res;
    }
    // Warming up uses the round's own rate, capped at 100000 per second: a paced round at 10000
    // warms at 10000, one at 500000 at 100000.
    const double warmRate = pace == PACE_PACED ? std::min(dRate, 100000.0) : 100000.0;
    for (int i = 0; i < kWarmCount; ++i)
    {
        const int64_t next = NowNs() + static_cast<int64_t>(1e9 / warmRate);
        SendOne(refSender, datagram, kSeqWarm);
        while (NowNs() < next)
        {
        }
    }

    if (pace == PACE_PACED)
    {
        SendPaced(refSender, datagram, dRate, n);
    }
    else
    {
        // For a queued round the child must have stopped reading before the burst starts, so that
        // the datagrams pile up in its socket buffer; m_go then lets it drain them.
        if (pace == PACE_QUEUED && !SendUntil(refSender, datagram, kSeqPause, sh.m_paused, pid))
        {
            std::fprintf(stderr, "kest_bench: %s did not pause\n", lpName);
            ++g_failedRounds;
            EndChild(pid);
            return res;
        }
        SendBurst(refSender, n);
        sh.m_go.store(1, std::memory_order_release);
    }

    // Drain: until all arrived, or nothing has arrived for 20 ms.
    uint64_t last = sh.m_received.load();
    int64_t lastChange = NowNs();
    const int64_t drainDeadline = NowNs() + 2000000000LL;
    // Lost datagrams keep m_received below n, so the count alone cannot end the wait. The silence
    // limit normally does, and the 2 s deadline bounds a slow drain.
    while (sh.m_received.load() < n && NowNs() < drainDeadline)
    {
        const uint64_t now = sh.m_received.load();
        if (now != last)
        {
            last = now;
            lastChange = NowNs();
        }
        else if (NowNs() - lastChange > 20000000LL)
        {
            break;
        }
        usleep(100);
    }

    if (refChild.m_rx == RX_LIB_LOOP)
    {
        // The pid still belongs to the child, since nothing has reaped it yet.
        kill(pid, SIGTERM);
    }
    else
    {
        const int64_t endDeadline = NowNs() + 1000000000LL;
        // The end marker is repeated because a single one could be lost; a child that has already
        // gone ends the loop early.
        while (sh.m_endSeen.load(std::memory_order_acquire) == 0 && NowNs() < endDeadline && ChildAlive(pid))
        {
            SendOne(refSender, datagram, kSeqEnd);
            usleep(1000);
        }
    }
    if (!WaitChild(pid, 2000))
    {
        std::fprintf(stderr, "kest_bench: %s did not stop; killed\n", lpName);
        ++g_failedRounds;
    }

    res.m_ok = true;
    res.m_received = 0;
    res.m_preempted = sh.m_preempted.load();
    res.m_rcvbuf = sh.m_rcvbuf.load();
    int64_t firstRx = INT64_MAX;
    int64_t lastRx = 0;
    res.m_lat.reserve(n);
    res.m_share.reserve(n);
    for (uint64_t k = 0; k < n; ++k)
    {
        if (sh.m_rxAt[k] != 0)
        {
            ++res.m_received;
            res.m_lat.push_back(sh.m_lat[k]);
            // Only datagrams with a kernel stamp are added, so m_stamp can be shorter than m_lat
            // and the two must not be paired by index.
            if (sh.m_stamp[k] != 0)
            {
                res.m_stamp.push_back(sh.m_stamp[k]);
            }
            // Arrival measured from the return of the send call. It is negative when the receiver
            // is faster than that return: arrival at 4200 and return at 5000 give -800.
            res.m_share.push_back(sh.m_rxAt[k] - refSender.m_after[k]);
            firstRx = std::min(firstRx, sh.m_rxAt[k]);
            lastRx = std::max(lastRx, sh.m_rxAt[k]);
        }
    }
    if (n > 1 && refSender.m_before[n - 1] > refSender.m_before[0])
    {
        res.m_sendRate =
            static_cast<double>(n) * 1e9 / static_cast<double>(refSender.m_after[n - 1] - refSender.m_before[0]);
    }
    if (res.m_received > 1 && lastRx > firstRx)
    {
        // Counts the gaps between arrivals, not the arrivals: three datagrams spread over 200000
        // ns have two gaps, which gives 10000 per second.
        res.m_receiveRate = static_cast<double>(res.m_received - 1) * 1e9 / static_cast<double>(lastRx - firstRx);
    }
    return res;
}

bool RunPollRound(const CChildSpec& refChild, const std::string& refBatchConfig, bool bQuick)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        return false;
    }
    if (pid == 0)
    {
        RedirectStdout(refChild.m_stdoutLog);
        _exit(RunPollCost(refChild, refBatchConfig.c_str(), bQuick));
    }
    int status = 0;
    // The status is examined only if the child ended by itself within 30 s; being killed, or
    // leaving with another code than 0, makes the round fail.
    return WaitChild(pid, 30000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ranks as ChooseCpus does, but returns the whole order, most idle first. The first allowed
// processor is left out, so a list of one gives an empty result. Takes about 300 ms.
std::vector<int> CpusByIdleness(const std::vector<int>& refAllowed)
{
    const std::vector<int>& allowed = refAllowed;
    const auto first = ReadCpuTicks();
    usleep(300000);
    const auto second = ReadCpuTicks();
    std::vector<std::pair<double, int>> idle;
    for (size_t i = 1; i < allowed.size(); ++i)
    {
        const size_t c = static_cast<size_t>(allowed[i]);
        double fraction = 0;
        if (c < first.size() && c < second.size() && second[c].second > first[c].second)
        {
            fraction = static_cast<double>(second[c].first - first[c].first) /
                       static_cast<double>(second[c].second - first[c].second);
        }
        idle.push_back({-fraction, allowed[i]});
    }
    std::stable_sort(idle.begin(), idle.end());
    std::vector<int> cpus;
    for (const auto& refEntry : idle)
    {
        cpus.push_back(refEntry.second);
    }
    return cpus;
}

// Sends one marker without touching m_before or m_after. There is no repeat, so a caller that
// depends on its arrival has to send again.
void SendMarker(CSender& refSender, uint64_t nSeq)
{
    alignas(64) char datagram[kDatagramSize];
    InitDatagram(datagram);
    SendOne(refSender, datagram, nSeq);
}

// Sends only: there is no warm-up, pause, m_go or drain as in RunRound, so the caller arranges
// those. PACE_QUEUED is sent like a plain burst, and dRate matters only for PACE_PACED.
void SendStream(CSender& refSender, EPace pace, double dRate, uint64_t n)
{
    alignas(64) char datagram[kDatagramSize];
    InitDatagram(datagram);
    if (pace == PACE_PACED)
    {
        SendPaced(refSender, datagram, dRate, n);
    }
    else
    {
        SendBurst(refSender, n);
    }
}

} // namespace KestBench
