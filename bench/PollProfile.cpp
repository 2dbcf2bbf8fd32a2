// The instruction profile (--poll-profile, run under callgrind by
// scripts/bench --callgrind): COUNT polls of one receive mode in this
// process, empty or each delivering a datagram. The count of one poll is
// the difference of two runs of different COUNT, divided by the extra
// polls, free of start-up and exit.
//
//   bare                     a bare non-blocking recv, nothing waiting
//   MODE                     KestRecv finding nothing
//   MODE-data                KestRecv delivering a datagram sent to this
//                            process (the sender's user-space part in the
//                            count, the same for every mode)
//
// MODE: socket (the single mode; its old names lib, lib-data), burst
// (recv_batch=32), stamp and burst-stamp (rx_timestamp=sw), publish and
// burst-publish (publish_ring), ring and ring-stamp (a reader of a ring a
// socket-mode publisher of this process fills: the data count holds the
// publisher's poll too, which publish-data alone gives), xdp and xdp-stamp
// (root only: the veth link of the tests, frames written from its second
// namespace).
#include "PollProfile.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "KestNetGfexMdApi.h"
#include "Receivers.h"
#include "Rounds.h"
#include "Setup.h"
#include "VethLink.h"

namespace KestBench
{

namespace
{

struct CProfileSpi final : CKestNetGfexMdSpi
{
    long m_records = 0;
    CKestNetGfexMdApi* m_stampApi = nullptr;
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        // A stamped host reads its stamps: part of what stamps cost.
        if (m_stampApi != nullptr)
        {
            KestGfexRxTimeType rxTime;
            rxTime.size = sizeof(rxTime);
            (void)m_stampApi->KestRxTime(pMd, &rxTime);
        }
        ++m_records;
    }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_records; }
};

struct CMode
{
    const char* m_name;
    const char* m_keys;     // lines added to section config
    bool m_ring;            // a reader of this process's publisher's ring
    bool m_xdp;             // across the veth link, root only
};

const CMode kModes[] = {
    {"socket", "", false, false},
    {"burst", "recv_batch=32\n", false, false},
    {"stamp", "rx_timestamp=sw\n", false, false},
    {"burst-stamp", "recv_batch=32\nrx_timestamp=sw\n", false, false},
    {"publish", "publish_ring=kest_bench_profile\n", false, false},
    {"burst-publish", "recv_batch=32\npublish_ring=kest_bench_profile\n", false, false},
    {"ring", "receive_mode=ring\nring_name=kest_bench_profile\n", true, false},
    {"ring-stamp", "receive_mode=ring\nring_name=kest_bench_profile\nrx_timestamp=sw\n", true, false},
    {"xdp", "receive_mode=xdp\n", false, true},
    {"xdp-stamp", "receive_mode=xdp\nrx_timestamp=sw\n", false, true},
};

bool WriteProfileConfig(const char* lpPath, const CLink& refLink, uint16_t nPort, const std::string& refKeys)
{
    FILE* lpFile = std::fopen(lpPath, "w");
    if (lpFile == nullptr)
    {
        return false;
    }
    std::fprintf(lpFile, "[config]\nlog_level=1\ncpucore=-1\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n%s",
                 refLink.m_group, nPort, refLink.m_local, refKeys.c_str());
    return std::fclose(lpFile) == 0;
}

// Polls until refSpi has seen nWant records; false after a million polls
// without them, or a stop.
bool PollFor(CKestNetGfexMdApi& refApi, CProfileSpi& refSpi, long nWant)
{
    for (long polls = 0; refSpi.m_records < nWant; ++polls)
    {
        if (refApi.KestRecv() < 0 || polls > 1000000)
        {
            return false;
        }
    }
    return true;
}

int Profile(const CMode& refMode, bool bData, long nCount)
{
    // xdp: the veth link every family shares, its far end in a namespace
    // of its own.
    CSender loopSender;
    CSender* lpSender = &loopSender;
    const CLink loop = {"loopback", kLoopback.m_group, kLoopback.m_local, bData ? kProfilePort : kIdlePort};
    const CLink& target = refMode.m_xdp ? kVeth : loop;
    if (refMode.m_xdp)
    {
        std::string why;
        lpSender = VethSender(why);
        if (lpSender == nullptr)
        {
            std::fprintf(stderr, "kest_bench: --poll-profile %s: %s\n", refMode.m_name, why.c_str());
            return 1;
        }
        lpSender->m_before.resize(32);
        lpSender->m_after.resize(32);
    }
    const uint16_t port = refMode.m_xdp ? kVeth.m_port : loop.m_port;
    const char* const lpConfig = "kest_bench_profile.ini";
    const char* const lpPublisherConfig = "kest_bench_profile_publisher.ini";
    if (!WriteProfileConfig(lpConfig, target, port, refMode.m_keys) ||
        (refMode.m_ring && !WriteProfileConfig(lpPublisherConfig, loop, port, kModes[4].m_keys)))
    {
        return 1;
    }
    CProfileSpi publisherSpi;
    CKestNetGfexMdApi* lpPublisher = nullptr;
    if (refMode.m_ring)
    {
        lpPublisher = &CKestNetGfexMdApi::CreateKestGfexMdApi();
        if (lpPublisher->KestStart(publisherSpi, lpPublisherConfig) != 0)
        {
            return 1;
        }
    }
    CProfileSpi spi;
    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    if (api.KestStart(spi, lpConfig) != 0)
    {
        return 1;
    }
    if (std::strstr(refMode.m_keys, "rx_timestamp") != nullptr)
    {
        spi.m_stampApi = &api;
    }
    if ((bData && !refMode.m_xdp) && !OpenSender(loop, loopSender))
    {
        return 1;
    }
    int status = 0;
    volatile int64_t sink = 0;
    if (!bData)
    {
        for (long i = 0; i < nCount; ++i)
        {
            sink = api.KestRecv();
        }
    }
    for (long done = 0; bData && done < nCount && status == 0; done += 32)
    {
        if (refMode.m_xdp)
        {
            SendStream(*lpSender, PACE_BURST, 0, 32);
            // The frames cross veth in its receive softirq: waited for, so
            // that no poll finds the ring empty.
            usleep(2000);
        }
        else
        {
            alignas(64) char datagram[kDatagramSize];
            std::memset(datagram, 0, sizeof(datagram));
            datagram[3] = 1; // type 0x0001 (big-endian), a level-1 record
            for (int i = 0; i < 32; ++i)
            {
                (void)::sendto(loopSender.m_fd, datagram, sizeof(datagram), 0,
                               reinterpret_cast<const struct sockaddr*>(&loopSender.m_to), sizeof(loopSender.m_to));
            }
        }
        if ((lpPublisher != nullptr && !PollFor(*lpPublisher, publisherSpi, publisherSpi.m_records + 32)) ||
            !PollFor(api, spi, spi.m_records + 32))
        {
            status = 1;
        }
    }
    (void)sink;
    if (loopSender.m_fd >= 0)
    {
        ::close(loopSender.m_fd);
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    if (lpPublisher != nullptr)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(*lpPublisher);
    }
    return status;
}

// The xdp drain probe's host: nothing per record but a count, and the
// stamps read with KestRxTime when it has them.
struct CDrainSpi final : CKestNetGfexMdSpi
{
    long m_records = 0;
    CKestNetGfexMdApi* m_stampApi = nullptr;
    void OnGfexL1Md(KestGfexL1MdType* pMd) override
    {
        if (m_stampApi != nullptr)
        {
            KestGfexRxTimeType rxTime;
            rxTime.size = sizeof(rxTime);
            (void)m_stampApi->KestRxTime(pMd, &rxTime);
        }
        ++m_records;
    }
    void OnGfexL2Md(KestGfexL2MdType*) override { ++m_records; }
};

// One drain: nFrames queued in the receive ring while nobody polls, then
// taken; ns a frame from the first poll to the last record, or -1.
double DrainOnce(CKestNetGfexMdApi& refApi, CDrainSpi& refSpi, CSender& refSender, uint64_t nFrames, int nSenderCpu)
{
    // Sent from another processor, whose softirq writes the frames into the
    // memory area: the poll finds them in another core's cache, as it finds
    // a card's.
    std::thread sender([&refSender, nFrames, nSenderCpu] {
        (void)PinTo(nSenderCpu);
        SendStream(refSender, PACE_BURST, 0, nFrames);
    });
    sender.join();
    // The frames cross veth in its receive softirq; then every one waits.
    usleep(20000);
    const long want = refSpi.m_records + static_cast<long>(nFrames);
    const int64_t start = NowNs();
    for (long polls = 0; refSpi.m_records < want; ++polls)
    {
        if (refApi.KestRecv() < 0 || polls > 100000000)
        {
            return -1;
        }
    }
    return static_cast<double>(NowNs() - start) / static_cast<double>(nFrames);
}

} // namespace

int DrainProbe(int nRounds)
{
    std::string why;
    CSender* const lpSender = VethSender(why);
    const uint64_t kFrames = 4000; // the receive ring holds 4096
    if (lpSender == nullptr)
    {
        std::fprintf(stderr, "kest_bench: --drain-probe: %s\n", why.c_str());
        return 1;
    }
    CSender& sender = *lpSender;
    sender.m_before.resize(kFrames);
    sender.m_after.resize(kFrames);
    // The receiver and the sender on two processors of their own.
    const std::vector<int> cpus = CpusByIdleness(AllowedCpus());
    if (cpus.size() < 2 || !PinTo(cpus[0]))
    {
        std::fprintf(stderr, "kest_bench: --drain-probe needs two processors\n");
        return 1;
    }
    const int senderCpu = cpus[1];
    std::printf("receiver on processor %d, sender on %d\n", cpus[0], senderCpu);
    const char* const lpPlain = "kest_bench_probe.ini";
    const char* const lpStamped = "kest_bench_probe_stamped.ini";
    if (!WriteProfileConfig(lpPlain, kVeth, kVeth.m_port, "receive_mode=xdp\n") ||
        !WriteProfileConfig(lpStamped, kVeth, kVeth.m_port, "receive_mode=xdp\nrx_timestamp=sw\n"))
    {
        return 1;
    }
    std::vector<double> plain;
    std::vector<double> stamped;
    std::vector<double> added;
    for (int r = 0; r < nRounds; ++r)
    {
        double ns[2] = {-1, -1};
        // Alternating, the order turning each round; each receiver alone on
        // the interface.
        for (int k = 0; k < 2; ++k)
        {
            const bool bStamped = ((r + k) & 1) != 0;
            CDrainSpi spi;
            CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
            if (api.KestStart(spi, bStamped ? lpStamped : lpPlain) != 0)
            {
                return 1;
            }
            spi.m_stampApi = bStamped ? &api : nullptr;
            (void)DrainOnce(api, spi, sender, kFrames, senderCpu); // warm
            ns[bStamped ? 1 : 0] = DrainOnce(api, spi, sender, kFrames, senderCpu);
            CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        }
        if (ns[0] > 0 && ns[1] > 0)
        {
            plain.push_back(ns[0]);
            stamped.push_back(ns[1]);
            added.push_back(ns[1] - ns[0]);
            std::printf("round %2d: xdp %.1f ns a frame, with stamps %.1f (+%.1f)\n", r + 1, ns[0], ns[1],
                        ns[1] - ns[0]);
        }
    }
    if (added.empty())
    {
        return 1;
    }
    std::sort(plain.begin(), plain.end());
    std::sort(stamped.begin(), stamped.end());
    std::sort(added.begin(), added.end());
    const auto median = [](const std::vector<double>& refSorted) { return refSorted[refSorted.size() / 2]; };
    std::printf("xdp drain of %llu queued frames, host doing nothing but count (and KestRxTime with stamps), "
                "%zu paired rounds:\n  median %.1f ns a frame without stamps, %.1f with; the stamps add %.1f "
                "(paired, quartiles %.1f..%.1f)\n",
                static_cast<unsigned long long>(kFrames), added.size(), median(plain), median(stamped),
                median(added), added[added.size() / 4], added[(3 * added.size()) / 4]);
    return 0;
}

std::vector<std::string> PollProfileNames()
{
    std::vector<std::string> names = {"bare", "lib", "lib-data", "lib-stamp-data"};
    for (const CMode& refMode : kModes)
    {
        names.push_back(refMode.m_name);
        names.push_back(std::string(refMode.m_name) + "-data");
    }
    return names;
}

int PollProfile(const std::string& refWhich, long nCount)
{
    if (refWhich == "bare")
    {
        int fd = OpenReceiver(kLoopback, kIdlePort, true, 0);
        if (fd < 0)
        {
            return 1;
        }
        volatile int64_t sink = 0;
        alignas(64) char buffer[kRecvSize];
        for (long i = 0; i < nCount; ++i)
        {
            sink = ::recv(fd, buffer, kRecvSize, 0);
        }
        (void)sink;
        ::close(fd);
        return 0;
    }
    // The names of earlier runs.
    const std::string which = refWhich == "lib"              ? "socket"
                              : refWhich == "lib-data"       ? "socket-data"
                              : refWhich == "lib-stamp-data" ? "stamp-data"
                                                             : refWhich;
    for (const CMode& refMode : kModes)
    {
        if (which == refMode.m_name)
        {
            return Profile(refMode, false, nCount);
        }
        if (which == std::string(refMode.m_name) + "-data")
        {
            return Profile(refMode, true, nCount);
        }
    }
    return 2;
}

} // namespace KestBench
