// kest_bench: latency and throughput of the receive path of libkest_gfex_md,
// side by side with what a program could do with the kernel socket alone.
//
// The parent process is the sender, pinned to one processor. Every round
// forks one receiver child, pinned to another processor, which writes the
// arrival time of each datagram into shared memory; the parent then sends a
// paced (or burst) stream, stops the child and collects the samples. Library
// rounds need a process of their own anyway: KestStart takes over SIGINT and
// SIGTERM and the stop flag they set is never cleared.
//
// Every datagram carries its sequence number and the CLOCK_MONOTONIC time
// taken just before sendto in contract_name. The parent refuses to send
// unless the network namespace holds only loopback and the veth pair of
// tests/netns-run, and sends with multicast TTL 0 through loopback.
#include <arpa/inet.h>
#include <immintrin.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "KestNetGfexMdApi.h"
#include "KestNetGfexMdStruct.h"

namespace
{

const char* const kGroup = "239.6.7.8";
const char* const kLocal = "127.0.0.1";
const uint16_t kPort = 30101;
const uint16_t kIdlePort = 30102;  // the empty-poll child's own socket; nothing is ever sent there
const int kRecvSize = 1024;
const int kDatagramSize = 6 + static_cast<int>(sizeof(KestGfexL1MdType));

// Markers in the sequence field; measured datagrams count from 0.
const uint64_t kSeqProbe = ~0ULL - 1;
const uint64_t kSeqWarm = ~0ULL - 2;
const uint64_t kSeqEnd = ~0ULL - 3;

const uint64_t kMaxSeq = 100000;
const int kWarmCount = 64;

enum EReceiver
{
    RX_LIB_POLL,
    RX_LIB_LOOP,
    RX_BUSY,
    RX_BLOCK,
    RX_EPOLL,
    RX_COUNT
};

const char* const kRxName[RX_COUNT] = {"KestStart+KestRecv", "KestRecvStart", "busy recv (limit)", "blocking recv",
                                       "epoll_wait"};
const char* const kRxKey[RX_COUNT] = {"lib-poll", "lib-loop", "busy", "blocking", "epoll"};
const char* const kRxColour[RX_COUNT] = {"#d62728", "#ff7f0e", "#1f77b4", "#2ca02c", "#9467bd"};

enum EPollKind
{
    POLL_LIB,
    POLL_BARE,
    POLL_BARE_CLEAR,
    POLL_BARE_CLEAR_AVX,
    POLL_EPOLL0,
    POLL_CLEAR_SSE,
    POLL_CLEAR_AVX,
    POLL_CLEAR_MEMSET,
    POLL_CLEAR_REPSTOS,
    POLL_CLOCK,
    POLL_COUNT
};

const char* const kPollName[POLL_COUNT] = {
    "KestRecv, nothing waiting (library)",
    "bare non-blocking recv (the limit)",
    "bare recv + 1 KiB clear, 16-byte stores",
    "bare recv + 1 KiB clear, 32-byte stores",
    "epoll_wait, timeout 0",
    "1 KiB clear, 16-byte stores (SSE2)",
    "1 KiB clear, 32-byte stores (AVX)",
    "1 KiB clear, glibc memset",
    "1 KiB clear, rep stosq",
    "clock_gettime(CLOCK_MONOTONIC)",
};
const char* const kPollKey[POLL_COUNT] = {"kestrecv",     "bare_recv",    "bare_recv_clear_sse",
                                          "bare_recv_clear_avx", "epoll_wait0", "clear_sse", "clear_avx",
                                          "clear_memset", "clear_rep_stos", "clock_gettime"};

const int kPollBatches = 12;

// Written by the receiver child, read by the parent. Only lock-free atomics
// cross the process boundary.
struct SShared
{
    std::atomic<uint32_t> probeSeen;
    std::atomic<uint32_t> endSeen;
    std::atomic<uint64_t> received;
    std::atomic<int32_t> failed;
    std::atomic<int64_t> preempted;  // involuntary context switches of the receiver during the round
    uint64_t n;
    double pollNs[POLL_COUNT][kPollBatches];
    int64_t rxAt[kMaxSeq];
    int64_t lat[kMaxSeq];
};

SShared* g_shared = nullptr;
int g_failedRounds = 0;  // a receiver that never came up or never stopped

inline int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The same few instructions after every receive, whoever received: take the
// arrival time first, then file the sample. Returns true on the end marker.
inline bool OnRecord(const char* lpRecord)
{
    const int64_t now = NowNs();
    const KestGfexL1MdType* lpMd = reinterpret_cast<const KestGfexL1MdType*>(lpRecord);
    uint64_t seq;
    int64_t sentAt;
    std::memcpy(&seq, lpMd->contract_name, 8);
    std::memcpy(&sentAt, lpMd->contract_name + 8, 8);
    SShared& sh = *g_shared;
    if (seq < sh.n)
    {
        if (sh.rxAt[seq] == 0)
        {
            sh.rxAt[seq] = now;
            sh.lat[seq] = now - sentAt;
            sh.received.store(sh.received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        return false;
    }
    if (seq == kSeqProbe)
    {
        if (sh.probeSeen.load(std::memory_order_relaxed) == 0)
        {
            // Count preemptions from here on: start-up and pinning excluded.
            struct rusage usage;
            if (getrusage(RUSAGE_SELF, &usage) == 0)
            {
                sh.preempted.store(-usage.ru_nivcsw);
            }
        }
        sh.probeSeen.store(1, std::memory_order_release);
    }
    else if (seq == kSeqEnd)
    {
        sh.endSeen.store(1, std::memory_order_release);
        return true;
    }
    return false;
}

struct CBenchSpi final : CKestNetGfexMdSpi
{
    volatile bool m_end = false;
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        if (OnRecord(reinterpret_cast<const char*>(pMd)))
        {
            m_end = true;
        }
    }
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

// ---------------------------------------------------------------- processors

struct SCpus
{
    bool pinned = false;
    int sender = -1;
    int receiver = -1;
    int allowed = 0;
};

bool PinTo(int nCpu)
{
    if (nCpu < 0)
    {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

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
            ticks[cpu] = {v[3] + v[4], total};
        }
    }
    std::fclose(lpFile);
    return ticks;
}

SCpus ChooseCpus(const char* lpOverride)
{
    SCpus cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> allowed;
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
    cpus.allowed = static_cast<int>(allowed.size());
    if (lpOverride != nullptr && std::sscanf(lpOverride, "%d,%d", &cpus.sender, &cpus.receiver) == 2)
    {
        cpus.pinned = true;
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
            if (c < first.size() && c < second.size() && second[c].second > first[c].second)
            {
                fraction = static_cast<double>(second[c].first - first[c].first) /
                           static_cast<double>(second[c].second - first[c].second);
            }
            idle.push_back({-fraction, allowed[i]});
        }
        std::stable_sort(idle.begin(), idle.end());
        cpus.sender = idle[0].second;
        cpus.receiver = idle[1].second;
        cpus.pinned = true;
    }
    else if (allowed.size() == 2)
    {
        cpus.sender = allowed[0];
        cpus.receiver = allowed[1];
        cpus.pinned = true;
    }
    return cpus;
}

// ---------------------------------------------------------------- sockets

// What the library's socket does, by hand: reuse, (non-)blocking, only this
// group, bound to the group, joined on loopback.
int OpenReceiver(bool bNonBlocking, uint16_t nPort)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return -1;
    }
    int on = 1;
    int off = 0;
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = inet_addr(kGroup);
    struct ip_mreq mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = inet_addr(kGroup);
    mreq.imr_interface.s_addr = inet_addr(kLocal);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        (bNonBlocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
    {
        std::fprintf(stderr, "kest_bench: receiver socket: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only loopback and the veth pair of tests/netns-run may exist: anything else
// means this is not a private namespace, and nothing may be sent.
bool InPrivateNamespace()
{
    struct ifaddrs* lpList = nullptr;
    if (getifaddrs(&lpList) != 0)
    {
        return false;
    }
    bool bOk = true;
    for (struct ifaddrs* lpIf = lpList; lpIf != nullptr; lpIf = lpIf->ifa_next)
    {
        const char* name = lpIf->ifa_name;
        if (std::strcmp(name, "lo") != 0 && std::strcmp(name, "v0") != 0 && std::strcmp(name, "v1") != 0)
        {
            std::fprintf(stderr, "kest_bench: interface %s present: not a private namespace\n", name);
            bOk = false;
            break;
        }
    }
    freeifaddrs(lpList);
    return bOk;
}

int OpenSender()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return -1;
    }
    unsigned char ttl = 0;
    unsigned char loop = 1;
    struct in_addr ifAddr;
    ifAddr.s_addr = inet_addr(kLocal);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr)) != 0)
    {
        std::fprintf(stderr, "kest_bench: sender socket: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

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

// ---------------------------------------------------------------- receivers (child side)

struct SOptions
{
    std::string outDir = ".";
    int reps = 8;
    bool quick = false;
    bool pollOnly = false;
    const char* cpuOverride = nullptr;
    int timeBudget = 240;
};

std::string g_configPath;

void ChildStdout(const SOptions& refOpt)
{
    // The library logs every start to standard output; keep the table clean.
    const std::string path = refOpt.outDir + "/receiver-stdout.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0)
    {
        dup2(fd, 1);
        ::close(fd);
    }
}

int RunLibPoll()
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (api.KestStart(spi, g_configPath.c_str()) != 0)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return 2;
    }
    while (!spi.m_end)
    {
        if (api.KestRecv() < 0)
        {
            break;
        }
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return 0;
}

int RunLibLoop()
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    const int32_t rc = api.KestRecvStart(spi, g_configPath.c_str());
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return rc == 0 ? 0 : 2;
}

// The hand-written loops: busy-polling a non-blocking socket (the limit) or
// sleeping in a blocking recv; the same code otherwise.
int RunRecvLoop(int nCpu, bool bNonBlocking)
{
    int fd = OpenReceiver(bNonBlocking, kPort);
    if (fd < 0 || !PinTo(nCpu))
    {
        return 2;
    }
    alignas(64) char buffer[kRecvSize];
    for (;;)
    {
        if (::recv(fd, buffer, kRecvSize, 0) > 0 && OnRecord(buffer + 6))
        {
            break;
        }
    }
    ::close(fd);
    return 0;
}

int RunEpoll(int nCpu)
{
    int fd = OpenReceiver(true, kPort);
    int ep = epoll_create1(0);
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (fd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 || !PinTo(nCpu))
    {
        return 2;
    }
    alignas(64) char buffer[kRecvSize];
    struct epoll_event events[8];
    for (;;)
    {
        if (epoll_wait(ep, events, 8, -1) <= 0)
        {
            continue;
        }
        bool bEnd = false;
        while (::recv(fd, buffer, kRecvSize, 0) > 0)
        {
            bEnd = OnRecord(buffer + 6) || bEnd;
        }
        if (bEnd)
        {
            break;
        }
    }
    ::close(ep);
    ::close(fd);
    return 0;
}

// ---------------------------------------------------------------- empty-poll cost (child side)

inline void ClearSse(char* lpBuffer)
{
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < kRecvSize; i += 64)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i + 16), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i + 32), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(lpBuffer + i + 48), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

__attribute__((target("avx"), noinline)) void ClearAvx(char* lpBuffer)
{
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < kRecvSize; i += 128)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i), zero);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i + 32), zero);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i + 64), zero);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lpBuffer + i + 96), zero);
        __asm__ volatile("" : : "r"(lpBuffer) : "memory");
    }
}

const bool g_hasAvx = __builtin_cpu_supports("avx");

inline void ClearRepStos(char* lpBuffer)
{
    void* lpDst = lpBuffer;
    size_t count = kRecvSize / 8;
    __asm__ volatile("rep stosq" : "+D"(lpDst), "+c"(count) : "a"(0ULL) : "memory");
}

void* (*volatile g_memset)(void*, int, size_t) = std::memset;

template <typename TPoll>
double TimeBatch(int nCount, TPoll&& poll)
{
    const int64_t start = NowNs();
    for (int i = 0; i < nCount; ++i)
    {
        poll();
    }
    return static_cast<double>(NowNs() - start) / nCount;
}

int RunPollCost(bool bQuick)
{
    CBenchSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (api.KestStart(spi, g_configPath.c_str()) != 0)
    {
        return 2;
    }
    int fd = OpenReceiver(true, kIdlePort);
    int ep = epoll_create1(0);
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (fd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
    {
        return 2;
    }
    alignas(64) char buffer[kRecvSize];
    struct epoll_event events[8];
    volatile int64_t sink = 0;
    const int sysCount = bQuick ? 2000 : 20000;
    const int clearCount = bQuick ? 20000 : 200000;
    // Kinds alternate batch by batch so that drift falls on all alike.
    for (int b = 0; b < kPollBatches; ++b)
    {
        SShared& sh = *g_shared;
        sh.pollNs[POLL_LIB][b] = TimeBatch(sysCount, [&] { sink = api.KestRecv(); });
        sh.pollNs[POLL_BARE][b] = TimeBatch(sysCount, [&] { sink = ::recv(fd, buffer, kRecvSize, 0); });
        sh.pollNs[POLL_BARE_CLEAR][b] = TimeBatch(sysCount, [&] {
            ClearSse(buffer);
            sink = ::recv(fd, buffer, kRecvSize, 0);
        });
        sh.pollNs[POLL_BARE_CLEAR_AVX][b] = g_hasAvx ? TimeBatch(sysCount, [&] {
            ClearAvx(buffer);
            sink = ::recv(fd, buffer, kRecvSize, 0);
        })
                                                     : 0;
        sh.pollNs[POLL_EPOLL0][b] = TimeBatch(sysCount, [&] { sink = epoll_wait(ep, events, 8, 0); });
        sh.pollNs[POLL_CLEAR_SSE][b] = TimeBatch(clearCount, [&] { ClearSse(buffer); });
        sh.pollNs[POLL_CLEAR_AVX][b] = g_hasAvx ? TimeBatch(clearCount, [&] { ClearAvx(buffer); }) : 0;
        sh.pollNs[POLL_CLEAR_MEMSET][b] = TimeBatch(clearCount, [&] {
            g_memset(buffer, 0, kRecvSize);
            __asm__ volatile("" : : "r"(buffer) : "memory");
        });
        sh.pollNs[POLL_CLEAR_REPSTOS][b] = TimeBatch(clearCount, [&] { ClearRepStos(buffer); });
        sh.pollNs[POLL_CLOCK][b] = TimeBatch(clearCount, [&] { sink = NowNs(); });
    }
    (void)sink;
    ::close(ep);
    ::close(fd);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return 0;
}

// ---------------------------------------------------------------- rounds (parent side)

struct SSender
{
    int fd = -1;
    struct sockaddr_in to;
    std::vector<int64_t> before;  // just before sendto
    std::vector<int64_t> after;   // sendto returned
};

void SendOne(SSender& refSender, char* lpDatagram, uint64_t nSeq)
{
    FillDatagram(lpDatagram, nSeq, NowNs());
    ::sendto(refSender.fd, lpDatagram, kDatagramSize, 0, reinterpret_cast<struct sockaddr*>(&refSender.to),
             sizeof(refSender.to));
}

struct SRoundResult
{
    bool ok = false;
    uint64_t n = 0;
    uint64_t received = 0;
    double sendRate = 0;     // achieved by the sender, per second
    double receiveRate = 0;  // first to last arrival, per second
    int64_t preempted = 0;
    std::vector<int64_t> lat;
    std::vector<int64_t> share;
};

enum EPace
{
    PACE_PACED,
    PACE_BURST
};

bool WaitChild(pid_t pid, int nMillis)
{
    for (int i = 0; i < nMillis; ++i)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            return true;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

bool ChildAlive(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

int RunChild(EReceiver rx, const SCpus& refCpus)
{
    const int cpu = refCpus.pinned ? refCpus.receiver : -1;
    switch (rx)
    {
    case RX_LIB_POLL:
        return RunLibPoll();
    case RX_LIB_LOOP:
        return RunLibLoop();
    case RX_BUSY:
        return RunRecvLoop(cpu, true);
    case RX_BLOCK:
        return RunRecvLoop(cpu, false);
    case RX_EPOLL:
        return RunEpoll(cpu);
    default:
        return 2;
    }
}

SRoundResult RunRound(EReceiver rx, EPace pace, double dRate, uint64_t n, SSender& refSender, const SCpus& refCpus,
                      const SOptions& refOpt)
{
    SRoundResult res;
    res.n = n;
    SShared& sh = *g_shared;
    sh.probeSeen.store(0);
    sh.endSeen.store(0);
    sh.received.store(0);
    sh.failed.store(0);
    sh.preempted.store(0);
    sh.n = n;
    std::memset(sh.rxAt, 0, n * sizeof(int64_t));
    std::memset(sh.lat, 0, n * sizeof(int64_t));

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        std::perror("fork");
        return res;
    }
    if (pid == 0)
    {
        ChildStdout(refOpt);
        const int rc = RunChild(rx, refCpus);
        struct rusage usage;
        if (getrusage(RUSAGE_SELF, &usage) == 0)
        {
            g_shared->preempted.fetch_add(usage.ru_nivcsw);
        }
        _exit(rc);
    }

    alignas(64) char datagram[kDatagramSize];
    InitDatagram(datagram);

    // The child is ready once a probe comes back.
    const int64_t probeDeadline = NowNs() + 3000000000LL;
    while (sh.probeSeen.load(std::memory_order_acquire) == 0)
    {
        if (NowNs() > probeDeadline || !ChildAlive(pid))
        {
            std::fprintf(stderr, "kest_bench: %s did not come up\n", kRxName[rx]);
            ++g_failedRounds;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return res;
        }
        SendOne(refSender, datagram, kSeqProbe);
        usleep(1000);
    }
    const double warmRate = std::min(dRate, 100000.0);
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
        const double period = 1e9 / dRate;
        const int64_t start = NowNs() + 10000;
        for (uint64_t k = 0; k < n; ++k)
        {
            const int64_t next = start + static_cast<int64_t>(period * static_cast<double>(k));
            while (NowNs() < next)
            {
            }
            const int64_t before = NowNs();
            FillDatagram(datagram, k, before);
            ::sendto(refSender.fd, datagram, kDatagramSize, 0, reinterpret_cast<struct sockaddr*>(&refSender.to),
                     sizeof(refSender.to));
            refSender.before[k] = before;
            refSender.after[k] = NowNs();
        }
    }
    else
    {
        // As fast as the kernel takes them, 32 datagrams per system call.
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
            msgs[i].msg_hdr.msg_name = &refSender.to;
            msgs[i].msg_hdr.msg_namelen = sizeof(refSender.to);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (uint64_t k = 0; k < n; k += kBatch)
        {
            const int count = static_cast<int>(std::min<uint64_t>(kBatch, n - k));
            const int64_t before = NowNs();
            for (int i = 0; i < count; ++i)
            {
                FillDatagram(burst[i], k + i, before);
            }
            int sent = 0;
            while (sent < count)
            {
                const int r = sendmmsg(refSender.fd, msgs + sent, count - sent, 0);
                if (r <= 0)
                {
                    break;
                }
                sent += r;
            }
            const int64_t after = NowNs();
            for (int i = 0; i < count; ++i)
            {
                refSender.before[k + i] = before;
                refSender.after[k + i] = after;
            }
        }
    }

    // Drain: until all arrived, or nothing has arrived for 20 ms.
    uint64_t last = sh.received.load();
    int64_t lastChange = NowNs();
    const int64_t drainDeadline = NowNs() + 2000000000LL;
    while (sh.received.load() < n && NowNs() < drainDeadline)
    {
        const uint64_t now = sh.received.load();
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

    if (rx == RX_LIB_LOOP)
    {
        kill(pid, SIGTERM);
    }
    else
    {
        const int64_t endDeadline = NowNs() + 1000000000LL;
        while (sh.endSeen.load(std::memory_order_acquire) == 0 && NowNs() < endDeadline && ChildAlive(pid))
        {
            SendOne(refSender, datagram, kSeqEnd);
            usleep(1000);
        }
    }
    if (!WaitChild(pid, 2000))
    {
        std::fprintf(stderr, "kest_bench: %s did not stop; killed\n", kRxName[rx]);
        ++g_failedRounds;
    }

    res.ok = true;
    res.received = 0;
    res.preempted = sh.preempted.load();
    int64_t firstRx = INT64_MAX;
    int64_t lastRx = 0;
    res.lat.reserve(n);
    res.share.reserve(n);
    for (uint64_t k = 0; k < n; ++k)
    {
        if (sh.rxAt[k] != 0)
        {
            ++res.received;
            res.lat.push_back(sh.lat[k]);
            res.share.push_back(sh.rxAt[k] - refSender.after[k]);
            firstRx = std::min(firstRx, sh.rxAt[k]);
            lastRx = std::max(lastRx, sh.rxAt[k]);
        }
    }
    if (n > 1 && refSender.before[n - 1] > refSender.before[0])
    {
        res.sendRate = static_cast<double>(n) * 1e9 / static_cast<double>(refSender.after[n - 1] - refSender.before[0]);
    }
    if (res.received > 1 && lastRx > firstRx)
    {
        res.receiveRate = static_cast<double>(res.received - 1) * 1e9 / static_cast<double>(lastRx - firstRx);
    }
    return res;
}

bool RunPollRound(const SOptions& refOpt)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        return false;
    }
    if (pid == 0)
    {
        ChildStdout(refOpt);
        _exit(RunPollCost(refOpt.quick));
    }
    int status = 0;
    for (int i = 0; i < 30000; ++i)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// ---------------------------------------------------------------- statistics and output

int64_t Percentile(const std::vector<int64_t>& refSorted, double dP)
{
    if (refSorted.empty())
    {
        return 0;
    }
    size_t rank = static_cast<size_t>(std::ceil(dP * static_cast<double>(refSorted.size())));
    rank = std::max<size_t>(rank, 1);
    rank = std::min(rank, refSorted.size());
    return refSorted[rank - 1];
}

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

const double kPcts[] = {0.50, 0.90, 0.99, 0.999};

struct SLatencyCell
{
    std::vector<int64_t> lat;
    std::vector<int64_t> share;
    uint64_t sent = 0;
    uint64_t lost = 0;
    std::vector<double> sendRate;
    int64_t preempted = 0;
    std::vector<double> pairRatio[3];  // p50, p90, p99 of a round over those of the busy round beside it
};

std::string Ratio(double dValue, double dBase)
{
    if (dBase == 0)
    {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", dValue / dBase);
    return text;
}

std::string Us(int64_t nNs)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(nNs) / 1000.0);
    return text;
}

// Percentile curves, one panel per rate: x runs in "nines" (0 = p0, 1 = p90,
// 2 = p99, ...), y is the latency on a log scale.
void WriteSvg(const std::string& refPath, const std::vector<double>& refRates,
              const std::vector<std::vector<SLatencyCell>>& refCells, const std::string& refTitle)
{
    FILE* lpFile = std::fopen(refPath.c_str(), "w");
    if (lpFile == nullptr)
    {
        return;
    }
    const int panelW = 420;
    const int panelH = 320;
    const int left = 60;
    const int top = 50;
    const int gap = 40;
    const int nPanels = static_cast<int>(refRates.size());
    const int width = left + nPanels * (panelW + gap) + 170;
    const int height = top + panelH + 70;

    int64_t minNs = INT64_MAX;
    int64_t maxNs = 1;
    for (const auto& row : refCells)
    {
        for (const auto& cell : row)
        {
            if (!cell.lat.empty())
            {
                minNs = std::min(minNs, std::max<int64_t>(cell.lat.front(), 100));
                maxNs = std::max(maxNs, cell.lat.back());
            }
        }
    }
    if (minNs == INT64_MAX)
    {
        minNs = 100;
    }
    const double yLo = std::floor(std::log10(static_cast<double>(minNs) / 1000.0));
    const double yHi = std::log10(static_cast<double>(maxNs) / 1000.0 * 1.3);
    const double xHi = 4.0;

    std::fprintf(lpFile,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 width, height);
    std::fprintf(lpFile, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(lpFile, "<text x=\"%d\" y=\"22\" font-size=\"15\">%s</text>\n", left, refTitle.c_str());
    for (int p = 0; p < nPanels; ++p)
    {
        const int x0 = left + p * (panelW + gap);
        const int y0 = top;
        auto px = [&](double x) { return x0 + x / xHi * panelW; };
        auto py = [&](double us) { return y0 + panelH - (std::log10(us) - yLo) / (yHi - yLo) * panelH; };
        std::fprintf(lpFile, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\"/>\n",
                     x0, y0, panelW, panelH);
        std::fprintf(lpFile, "<text x=\"%d\" y=\"%d\" font-weight=\"bold\">%.0f datagrams/s, paced</text>\n", x0 + 4,
                     y0 - 8, refRates[p]);
        const char* xLabels[] = {"p0", "p90", "p99", "p99.9", "p99.99"};
        for (int i = 0; i <= 4; ++i)
        {
            std::fprintf(lpFile,
                         "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>"
                         "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                         px(i), y0, px(i), y0 + panelH, px(i), y0 + panelH + 16, xLabels[i]);
        }
        for (double d = yLo; d <= yHi + 1e-9; d += 1)
        {
            for (int m : {1, 2, 5})
            {
                const double us = std::pow(10.0, d) * m;
                if (std::log10(us) > yHi + 1e-9)
                {
                    break;
                }
                std::fprintf(lpFile,
                             "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#eee\"/>"
                             "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                             x0, py(us), x0 + panelW, py(us), x0 - 4, py(us) + 4, us);
            }
        }
        std::fprintf(lpFile, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">percentile</text>\n", x0 + panelW / 2,
                     y0 + panelH + 34);
        if (p == 0)
        {
            std::fprintf(lpFile,
                         "<text x=\"%d\" y=\"%d\" transform=\"rotate(-90 %d %d)\" text-anchor=\"middle\">"
                         "one-way latency, us (log)</text>\n",
                         16, y0 + panelH / 2, 16, y0 + panelH / 2);
        }
        for (int r = 0; r < RX_COUNT; ++r)
        {
            const std::vector<int64_t>& lat = refCells[r][p].lat;
            if (lat.empty())
            {
                continue;
            }
            const double xMax = std::min(xHi, std::log10(static_cast<double>(lat.size())));
            std::fprintf(lpFile, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\" points=\"", kRxColour[r]);
            for (double x = 0; x <= xMax + 1e-9; x += 0.02)
            {
                const double pct = 1.0 - std::pow(10.0, -x);
                const double us = std::max(static_cast<double>(Percentile(lat, std::max(pct, 1e-9))) / 1000.0,
                                           std::pow(10.0, yLo));
                std::fprintf(lpFile, "%.1f,%.1f ", px(x), py(us));
            }
            std::fprintf(lpFile, "\"/>\n");
        }
    }
    const int lx = left + nPanels * (panelW + gap);
    for (int r = 0; r < RX_COUNT; ++r)
    {
        const int ly = top + 20 + r * 22;
        std::fprintf(lpFile,
                     "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"3\"/>"
                     "<text x=\"%d\" y=\"%d\">%s</text>\n",
                     lx, ly, lx + 24, ly, kRxColour[r], lx + 30, ly + 4, kRxName[r]);
    }
    std::fprintf(lpFile, "</svg>\n");
    std::fclose(lpFile);
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: kest_bench [--out DIR] [--reps N] [--quick] [--poll-only] [--cpus SENDER,RECEIVER]\n"
                 "                  [--budget SECONDS]\n"
                 "       kest_bench --poll-profile lib|bare COUNT   (empty polls only, for callgrind)\n"
                 "Run it inside a private network namespace (tests/netns-run).\n");
}

// N empty polls in this process, nothing sent: the instruction count of one
// poll is the difference of two runs under callgrind.
int PollProfile(const char* lpWhich, long nCount)
{
    const char* cfg = "kest_bench_profile.ini";
    FILE* lpFile = std::fopen(cfg, "w");
    if (lpFile == nullptr)
    {
        return 1;
    }
    std::fprintf(lpFile, "[config]\nlog_level=1\ncpucore=-1\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n",
                 kGroup, kIdlePort, kLocal);
    std::fclose(lpFile);
    volatile int64_t sink = 0;
    if (std::strcmp(lpWhich, "lib") == 0)
    {
        CBenchSpi spi;
        CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
        if (api.KestStart(spi, cfg) != 0)
        {
            return 1;
        }
        for (long i = 0; i < nCount; ++i)
        {
            sink = api.KestRecv();
        }
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    }
    else
    {
        int fd = OpenReceiver(true, kIdlePort);
        if (fd < 0)
        {
            return 1;
        }
        alignas(64) char buffer[kRecvSize];
        for (long i = 0; i < nCount; ++i)
        {
            sink = ::recv(fd, buffer, kRecvSize, 0);
        }
        ::close(fd);
    }
    (void)sink;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    SOptions opt;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc)
        {
            opt.outDir = argv[++i];
        }
        else if (arg == "--reps" && i + 1 < argc)
        {
            opt.reps = std::max(1, std::atoi(argv[++i]));
        }
        else if (arg == "--quick")
        {
            opt.quick = true;
            opt.reps = 1;
        }
        else if (arg == "--poll-only")
        {
            opt.pollOnly = true;
        }
        else if (arg == "--cpus" && i + 1 < argc)
        {
            opt.cpuOverride = argv[++i];
        }
        else if (arg == "--budget" && i + 1 < argc)
        {
            opt.timeBudget = std::max(10, std::atoi(argv[++i]));
        }
        else if (arg == "--poll-profile" && i + 2 < argc)
        {
            return PollProfile(argv[i + 1], std::atol(argv[i + 2]));
        }
        else
        {
            Usage();
            return 2;
        }
    }
    if (!InPrivateNamespace())
    {
        Usage();
        return 2;
    }
    mkdir(opt.outDir.c_str(), 0755);
    const int64_t runStart = NowNs();
    const int64_t budgetEnd = runStart + static_cast<int64_t>(opt.timeBudget) * 1000000000LL;

    const SCpus cpus = ChooseCpus(opt.cpuOverride);
    if (cpus.pinned)
    {
        if (!PinTo(cpus.sender))
        {
            std::fprintf(stderr, "kest_bench: cannot pin the sender to processor %d\n", cpus.sender);
            return 1;
        }
        std::printf("processors: %d allowed; sender on %d, receiver on %d\n", cpus.allowed, cpus.sender,
                    cpus.receiver);
    }
    else
    {
        std::printf("processors: %d allowed; fewer than 2, so sender and receiver run UNPINNED and share it:\n"
                    "busy-poll figures below mean little\n",
                    cpus.allowed);
    }
    std::fflush(stdout);

    g_configPath = opt.outDir + "/kest_bench.ini";
    {
        FILE* lpFile = std::fopen(g_configPath.c_str(), "w");
        if (lpFile == nullptr)
        {
            std::perror(g_configPath.c_str());
            return 1;
        }
        std::fprintf(lpFile,
                     "[config]\nlog_level=1\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n",
                     cpus.pinned ? cpus.receiver : -1, kGroup, kPort, kLocal);
        std::fclose(lpFile);
    }

    void* lpMem = mmap(nullptr, sizeof(SShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (lpMem == MAP_FAILED)
    {
        std::perror("mmap");
        return 1;
    }
    std::memset(lpMem, 0, sizeof(SShared));
    g_shared = new (lpMem) SShared();

    SSender sender;
    sender.fd = OpenSender();
    if (sender.fd < 0)
    {
        return 1;
    }
    std::memset(&sender.to, 0, sizeof(sender.to));
    sender.to.sin_family = AF_INET;
    sender.to.sin_port = htons(kPort);
    sender.to.sin_addr.s_addr = inet_addr(kGroup);
    sender.before.assign(kMaxSeq, 0);
    sender.after.assign(kMaxSeq, 0);

    // Paced latency rounds: rate and how long each round sends. Rounds are
    // short and many, so that drift averages out; the ratios to the busy loop
    // are taken round by round against the busy round of the same block.
    std::vector<double> rates = {1000, 10000, 100000};
    std::vector<double> seconds = {0.5, 0.2, 0.1};
    if (opt.quick)
    {
        rates = {10000};
        seconds = {0.05};
    }
    const std::vector<double> ladder = {25000, 50000, 100000, 150000, 200000, 300000};
    const double ladderSeconds = opt.quick ? 0.02 : 0.1;
    const uint64_t burstCount = opt.quick ? 2000 : 30000;
    const int nPairPcts = 3;  // p50, p90, p99: enough samples in every round

    std::vector<std::vector<SLatencyCell>> cells(RX_COUNT, std::vector<SLatencyCell>(rates.size()));
    std::vector<std::vector<double>> heldRates(RX_COUNT);
    std::vector<std::vector<bool>> senderBound(RX_COUNT);
    std::vector<std::vector<double>> burstRates(RX_COUNT);
    std::vector<uint64_t> burstLost(RX_COUNT, 0);
    std::vector<uint64_t> burstSent(RX_COUNT, 0);
    std::vector<std::vector<double>> pollSamples(POLL_COUNT);
    bool budgetHit = false;

    const std::string samplesPath = opt.outDir + "/samples.csv";
    FILE* lpSamples = std::fopen(samplesPath.c_str(), "w");
    if (lpSamples == nullptr)
    {
        std::perror(samplesPath.c_str());
        return 1;
    }
    std::fprintf(lpSamples, "receiver,rate,round,seq_index,latency_ns,receiver_share_ns\n");

    for (int rep = 0; rep < opt.reps && !budgetHit; ++rep)
    {
        std::fprintf(stderr, "round %d/%d:", rep + 1, opt.reps);
        if (!opt.pollOnly)
        {
            std::fprintf(stderr, " latency");
        }
        for (size_t ri = 0; ri < rates.size() && !budgetHit && !opt.pollOnly; ++ri)
        {
            const uint64_t n = std::min<uint64_t>(kMaxSeq, static_cast<uint64_t>(rates[ri] * seconds[ri]));
            double roundPct[RX_COUNT][nPairPcts] = {};
            bool roundOk[RX_COUNT] = {};
            // Rotate the order each block so that no receiver always goes first.
            for (int j = 0; j < RX_COUNT; ++j)
            {
                const EReceiver rx = static_cast<EReceiver>((j + rep + static_cast<int>(ri)) % RX_COUNT);
                if (NowNs() > budgetEnd)
                {
                    budgetHit = true;
                    break;
                }
                SRoundResult res = RunRound(rx, PACE_PACED, rates[ri], n, sender, cpus, opt);
                SLatencyCell& cell = cells[rx][ri];
                cell.sent += n;
                cell.lost += n - res.received;
                cell.sendRate.push_back(res.sendRate);
                cell.preempted += res.preempted;
                for (size_t k = 0; k < res.lat.size(); ++k)
                {
                    std::fprintf(lpSamples, "%s,%.0f,%d,%zu,%lld,%lld\n", kRxKey[rx], rates[ri], rep, k,
                                 static_cast<long long>(res.lat[k]), static_cast<long long>(res.share[k]));
                }
                cell.lat.insert(cell.lat.end(), res.lat.begin(), res.lat.end());
                cell.share.insert(cell.share.end(), res.share.begin(), res.share.end());
                if (!res.lat.empty())
                {
                    std::vector<int64_t> sorted = res.lat;
                    std::sort(sorted.begin(), sorted.end());
                    for (int i = 0; i < nPairPcts; ++i)
                    {
                        roundPct[rx][i] = static_cast<double>(Percentile(sorted, kPcts[i]));
                    }
                    roundOk[rx] = true;
                }
                std::fputc('.', stderr);
            }
            for (int r = 0; r < RX_COUNT; ++r)
            {
                if (roundOk[r] && roundOk[RX_BUSY])
                {
                    for (int i = 0; i < nPairPcts; ++i)
                    {
                        cells[r][ri].pairRatio[i].push_back(roundPct[r][i] / std::max(1.0, roundPct[RX_BUSY][i]));
                    }
                }
            }
        }
        if (!opt.pollOnly)
        {
            std::fprintf(stderr, " throughput");
        }
        for (int j = 0; j < RX_COUNT && !budgetHit && !opt.pollOnly; ++j)
        {
            const EReceiver rx = static_cast<EReceiver>((j + rep) % RX_COUNT);
            double held = 0;
            bool bound = false;
            for (double rate : ladder)
            {
                if (NowNs() > budgetEnd)
                {
                    budgetHit = true;
                    break;
                }
                const uint64_t n = std::min<uint64_t>(kMaxSeq, static_cast<uint64_t>(rate * ladderSeconds));
                SRoundResult res = RunRound(rx, PACE_PACED, rate, n, sender, cpus, opt);
                // A step the sender could not pace is tried once more: a
                // preempted sender is not a verdict on the receiver.
                if (res.sendRate < 0.95 * rate && NowNs() < budgetEnd)
                {
                    res = RunRound(rx, PACE_PACED, rate, n, sender, cpus, opt);
                }
                if (res.sendRate < 0.95 * rate)
                {
                    bound = true;  // the sender, not the receiver, fell behind
                    break;
                }
                if (res.received < n)
                {
                    break;
                }
                held = rate;
            }
            if (budgetHit)
            {
                break;
            }
            heldRates[rx].push_back(held);
            senderBound[rx].push_back(bound || held == ladder.back());
            SRoundResult burst = RunRound(rx, PACE_BURST, 0, burstCount, sender, cpus, opt);
            burstRates[rx].push_back(burst.receiveRate);
            burstLost[rx] += burstCount - burst.received;
            burstSent[rx] += burstCount;
            std::fputc('.', stderr);
        }
        if (!budgetHit)
        {
            std::fprintf(stderr, " empty poll");
            if (RunPollRound(opt))
            {
                for (int k = 0; k < POLL_COUNT; ++k)
                {
                    for (int b = 0; b < kPollBatches; ++b)
                    {
                        pollSamples[k].push_back(g_shared->pollNs[k][b]);
                    }
                }
            }
            else
            {
                std::fprintf(stderr, " (failed)");
                ++g_failedRounds;
            }
        }
        std::fprintf(stderr, "\n");
    }
    std::fclose(lpSamples);
    if (budgetHit)
    {
        std::printf("time budget of %d s reached: the remaining rounds were skipped\n", opt.timeBudget);
    }

    // ------------------------------------------------------------ report
    const std::string summaryPath = opt.outDir + "/summary.csv";
    FILE* lpSummary = std::fopen(summaryPath.c_str(), "w");
    if (lpSummary == nullptr)
    {
        std::perror(summaryPath.c_str());
        return 1;
    }
    std::fprintf(lpSummary, "section,receiver,rate,metric,value,ratio_to_busy\n");
    for (auto& row : cells)
    {
        for (auto& cell : row)
        {
            std::sort(cell.lat.begin(), cell.lat.end());
            std::sort(cell.share.begin(), cell.share.end());
        }
    }

    if (!opt.pollOnly)
    {
        std::printf("\nOne-way latency, us: just before sendto -> callback entry; %d round(s) per cell, pooled\n",
                    opt.reps);
        std::printf("share: callback entry - sendto returned (the receiver's own part; may be negative)\n");
        std::printf("p50 x, p99 x: ratio to the busy recv loop, round by round against the busy round next to it,\n"
                    "median over the rounds (drift between rounds cancels)\n");
        std::printf("preempt: involuntary context switches of the receiver in those rounds (blocking receivers\n"
                    "sleep voluntarily; for busy pollers every one is time another task took from them)\n");
        for (size_t ri = 0; ri < rates.size(); ++ri)
        {
            std::printf("\n%.0f datagrams/s paced (sender achieved %.0f/s)\n", rates[ri],
                        Median(cells[RX_BUSY][ri].sendRate));
            std::printf("%-20s %7s %5s %8s %8s %8s %8s %9s | %8s %8s | %6s %6s | %7s\n", "receiver", "samples",
                        "lost", "p50", "p90", "p99", "p99.9", "max", "share50", "share99", "p50 x", "p99 x",
                        "preempt");
            const SLatencyCell& base = cells[RX_BUSY][ri];
            for (int r = 0; r < RX_COUNT; ++r)
            {
                const SLatencyCell& cell = cells[r][ri];
                int64_t pv[4];
                for (int i = 0; i < 4; ++i)
                {
                    pv[i] = Percentile(cell.lat, kPcts[i]);
                }
                const int64_t mx = cell.lat.empty() ? 0 : cell.lat.back();
                char r50[16];
                char r99[16];
                std::snprintf(r50, sizeof(r50), "%.3f", Median(cell.pairRatio[0]));
                std::snprintf(r99, sizeof(r99), "%.3f", Median(cell.pairRatio[2]));
                std::printf("%-20s %7zu %5llu %8s %8s %8s %8s %9s | %8s %8s | %6s %6s | %7lld\n", kRxName[r],
                            cell.lat.size(), static_cast<unsigned long long>(cell.lost), Us(pv[0]).c_str(),
                            Us(pv[1]).c_str(), Us(pv[2]).c_str(), Us(pv[3]).c_str(), Us(mx).c_str(),
                            Us(Percentile(cell.share, 0.50)).c_str(), Us(Percentile(cell.share, 0.99)).c_str(), r50,
                            r99, static_cast<long long>(cell.preempted));
                const char* names[] = {"p50_ns", "p90_ns", "p99_ns", "p99.9_ns"};
                for (int i = 0; i < 4; ++i)
                {
                    std::string ratio;
                    if (i < nPairPcts)
                    {
                        char text[16];
                        std::snprintf(text, sizeof(text), "%.3f", Median(cell.pairRatio[i]));
                        ratio = text;
                    }
                    else
                    {
                        ratio = Ratio(static_cast<double>(pv[i]), static_cast<double>(Percentile(base.lat, kPcts[i])));
                    }
                    std::fprintf(lpSummary, "latency,%s,%.0f,%s,%lld,%s\n", kRxKey[r], rates[ri], names[i],
                                 static_cast<long long>(pv[i]), ratio.c_str());
                }
                std::fprintf(lpSummary, "latency,%s,%.0f,max_ns,%lld,%s\n", kRxKey[r], rates[ri],
                             static_cast<long long>(mx),
                             Ratio(static_cast<double>(mx), base.lat.empty() ? 0 : static_cast<double>(base.lat.back()))
                                 .c_str());
                for (double pc : {0.50, 0.99})
                {
                    std::fprintf(lpSummary, "latency,%s,%.0f,share_p%g_ns,%lld,%s\n", kRxKey[r], rates[ri], pc * 100,
                                 static_cast<long long>(Percentile(cell.share, pc)),
                                 Ratio(static_cast<double>(Percentile(cell.share, pc)),
                                       static_cast<double>(Percentile(base.share, pc)))
                                     .c_str());
                }
                std::fprintf(lpSummary, "latency,%s,%.0f,lost,%llu,\n", kRxKey[r], rates[ri],
                             static_cast<unsigned long long>(cell.lost));
                std::fprintf(lpSummary, "latency,%s,%.0f,preempted,%lld,\n", kRxKey[r], rates[ri],
                             static_cast<long long>(cell.preempted));
            }
        }

        std::printf("\nThroughput: paced ladder");
        for (double rate : ladder)
        {
            std::printf(" %.0fk", rate / 1000);
        }
        std::printf("/s, %.2f s a step, stopping at the first loss; median (min) over %d round(s)\n", ladderSeconds,
                    opt.reps);
        std::printf("burst: %llu datagrams back to back (sendmmsg, 32 a call); rate from first to last arrival\n",
                    static_cast<unsigned long long>(burstCount));
        std::printf("%-20s %22s %7s | %12s %7s %14s\n", "receiver", "max paced, no loss /s", "x busy", "burst rx /s",
                    "x busy", "burst lost");
        const double baseHeld = Median(heldRates[RX_BUSY]);
        const double baseBurst = Median(burstRates[RX_BUSY]);
        for (int r = 0; r < RX_COUNT; ++r)
        {
            const double held = Median(heldRates[r]);
            const double heldMin =
                heldRates[r].empty() ? 0 : *std::min_element(heldRates[r].begin(), heldRates[r].end());
            int nBound = 0;
            for (size_t i = 0; i < heldRates[r].size(); ++i)
            {
                nBound += senderBound[r][i] && heldRates[r][i] >= held ? 1 : 0;
            }
            const bool bound = nBound * 2 > static_cast<int>(heldRates[r].size());
            char heldText[48];
            std::snprintf(heldText, sizeof(heldText), "%s%.0f (%.0f)", bound ? ">=" : "", held, heldMin);
            const double burst = Median(burstRates[r]);
            char lostText[40];
            std::snprintf(lostText, sizeof(lostText), "%llu/%llu", static_cast<unsigned long long>(burstLost[r]),
                          static_cast<unsigned long long>(burstSent[r]));
            std::printf("%-20s %22s %7s | %12.0f %7s %14s\n", kRxName[r], heldText, Ratio(held, baseHeld).c_str(),
                        burst, Ratio(burst, baseBurst).c_str(), lostText);
            std::fprintf(lpSummary, "throughput,%s,,max_paced_no_loss_per_s,%.0f,%s\n", kRxKey[r], held,
                         Ratio(held, baseHeld).c_str());
            std::fprintf(lpSummary, "throughput,%s,,max_paced_no_loss_min_per_s,%.0f,\n", kRxKey[r], heldMin);
            std::fprintf(lpSummary, "throughput,%s,,max_paced_sender_bound,%d,\n", kRxKey[r], bound ? 1 : 0);
            std::fprintf(lpSummary, "throughput,%s,,burst_received_per_s,%.0f,%s\n", kRxKey[r], burst,
                         Ratio(burst, baseBurst).c_str());
            std::fprintf(lpSummary, "throughput,%s,,burst_lost,%llu,\n", kRxKey[r],
                         static_cast<unsigned long long>(burstLost[r]));
        }
        std::printf("'>=': the sender could not pace faster (or the ladder ended): the receiver was not the limit\n");
    }

    std::printf("\nEmpty poll, ns per call: median of %zu batches, nothing waiting, on the receiver's processor\n",
                pollSamples[POLL_BARE].size());
    const double bare = Median(pollSamples[POLL_BARE]);
    std::printf("%-42s %9s %9s %9s\n", "", "ns", "min", "x bare");
    for (int k = 0; k < POLL_COUNT; ++k)
    {
        const double med = Median(pollSamples[k]);
        if (med == 0)
        {
            continue;  // no AVX on this processor
        }
        const double mn = *std::min_element(pollSamples[k].begin(), pollSamples[k].end());
        const bool bPoll = k <= POLL_EPOLL0;
        std::printf("%-42s %9.1f %9.1f %9s\n", kPollName[k], med, mn, bPoll ? Ratio(med, bare).c_str() : "");
        std::fprintf(lpSummary, "empty_poll,,,%s_ns,%.1f,%s\n", kPollKey[k], med, bPoll ? Ratio(med, bare).c_str() : "");
    }
    std::printf("(blocking recv and epoll_wait(-1) never poll; KestRecvStart polls with KestRecv)\n");

    std::printf("\nTargets (shown, not enforced):\n");
    for (size_t ri = 0; ri < rates.size() && !opt.pollOnly; ++ri)
    {
        for (int r : {RX_LIB_POLL, RX_LIB_LOOP})
        {
            const SLatencyCell& cell = cells[r][ri];
            for (int i : {0, 2})
            {
                const std::vector<double>& v = cell.pairRatio[i];
                const double q = Median(v);
                const double lo = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
                const double hi = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
                std::printf("  %-20s %6.0f/s  p%-2.0f %.3f x busy  [%s]  (<= 1.030; rounds %.3f..%.3f)\n",
                            kRxName[r], rates[ri], kPcts[i] * 100, q, q <= 1.03 ? "met" : "MISSED", lo, hi);
            }
        }
    }
    {
        const double q = Median(pollSamples[POLL_LIB]) / std::max(1.0, bare);
        std::printf("  empty KestRecv %.3f x bare recv  [%s]  (<= 1.100)\n", q, q <= 1.10 ? "met" : "MISSED");
    }
    for (size_t ri = 0; ri < rates.size() && !opt.pollOnly; ++ri)
    {
        for (int r : {RX_LIB_POLL, RX_LIB_LOOP})
        {
            std::string missed;
            for (int o : {RX_BLOCK, RX_EPOLL})
            {
                for (double pc : kPcts)
                {
                    if (Percentile(cells[r][ri].lat, pc) >= Percentile(cells[o][ri].lat, pc))
                    {
                        char text[48];
                        std::snprintf(text, sizeof(text), " %s@p%g", kRxKey[o], pc * 100);
                        missed += text;
                    }
                }
            }
            std::printf("  %-20s %6.0f/s  below blocking recv and epoll at p50..p99.9  [%s]%s\n", kRxName[r],
                        rates[ri], missed.empty() ? "met" : "MISSED:", missed.c_str());
        }
    }
    std::fclose(lpSummary);

    if (!opt.pollOnly)
    {
        char title[160];
        std::snprintf(title, sizeof(title),
                      "libkest_gfex_md receive latency on loopback (sender cpu %d, receiver cpu %d)", cpus.sender,
                      cpus.receiver);
        WriteSvg(opt.outDir + "/latency.svg", rates, cells, title);
    }
    std::printf("\nwrote %s/{samples.csv,summary.csv,latency.svg} in %.0f s\n", opt.outDir.c_str(),
                static_cast<double>(NowNs() - runStart) / 1e9);
    if (g_failedRounds > 0)
    {
        std::printf("%d round(s) failed: a receiver did not start or did not stop\n", g_failedRounds);
        return 1;
    }
    return 0;
}
