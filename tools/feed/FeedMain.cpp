// kest_gfex_feed: the feed service. A host of the receive library like any
// other (public headers, the shared object) whose configuration has
// publish_ring: the library writes every datagram it takes into the ring
// before the callback, so this host's callbacks have nothing left to do.
// It polls until SIGINT or SIGTERM and reports on a thread of its own.
#include <cstdio>
#include <string>

#include "ConfigCheck.h"
#include "FeedConfig.h"
#include "FeedMonitor.h"
#include "FeedOptions.h"
#include "FeedSampler.h"
#include "KestGfexRing.h"
#include "KestNetGfexMdApi.h"
#include "ToolClock.h"
#include "ToolExit.h"

using namespace Kest_Tools;

namespace
{

// The records are in the ring already when these run.
class CFeedSpi : public CKestNetGfexMdSpi
{
public:
    void OnGfexL1Md(KestGfexL1MdType*) override {}
    void OnGfexL2Md(KestGfexL2MdType*) override {}
};

// Checks the clock every this many polls for --duration.
constexpr uint32_t kPollsPerClockRead = 1u << 12;

} // namespace

int main(int argc, char** argv)
{
    CFeedOptions options;
    const int parsed = ParseFeedOptions(argc, argv, options);
    if (parsed >= 0)
    {
        return parsed;
    }
    std::string text;
    std::string why;
    std::string ring;
    if (!ReadConfigText(options.m_config.c_str(), text, why))
    {
        std::fprintf(stderr, "kest_gfex_feed: cannot read %s: %s\n", options.m_config.c_str(), why.c_str());
        return kExitFailed;
    }
    // The library ignores a key it does not know without a word: ring_slot
    // would leave the ring at its default size.
    WarnUnknownConfigKeys(stderr, "kest_gfex_feed", options.m_config.c_str(), options.m_config.c_str());
    if (!FindConfigKey(text, "config", "publish_ring", ring) || ring.empty())
    {
        std::fprintf(stderr,
                     "kest_gfex_feed: %s sets no publish_ring in section [config]: the service publishes a ring, "
                     "name it there (docs/ring.md)\n",
                     options.m_config.c_str());
        return kExitFailed;
    }

    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    CKestNetGfexMdApi* volatile lpApi = &api;
    if (lpApi == nullptr)
    {
        std::fprintf(stderr, "kest_gfex_feed: the library could not create its receiver\n");
        return kExitFailed;
    }
    CFeedSpi spi;
    CFeedMonitor monitor;
    monitor.Start(stderr, options.m_interval);
    if (api.KestStart(spi, options.m_config.c_str()) != 0)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "kest_gfex_feed: KestStart on %s failed; see the library's lines above\n",
                     options.m_config.c_str());
        monitor.Stop();
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return kExitFailed;
    }
    CFeedSampler sampler(api, ring);
    monitor.Begin(
        ring, [&sampler](CFeedCounters& refCounters) { sampler.Sample(refCounters); },
        [&api] {
            KestGfexStatsType stats;
            stats.size = sizeof(stats);
            (void)api.KestGetStats(&stats);
        });
    std::fflush(stdout);
    // Scripts and tests start readers and senders on this line.
    std::fprintf(stderr, "kest_gfex_feed: ready, publishing " KEST_GFEX_RING_DIR "%s\n", ring.c_str());

    const int64_t end =
        options.m_duration > 0.0 ? MonotonicNanos() + static_cast<int64_t>(options.m_duration * 1e9) : 0;
    for (uint32_t polls = 0;; ++polls)
    {
        if (api.KestRecv() < 0)
        {
            break;
        }
        if (end != 0 && polls % kPollsPerClockRead == 0 && MonotonicNanos() >= end)
        {
            break;
        }
    }
    monitor.Stop();
    std::fflush(stdout);
    std::fprintf(stderr, "kest_gfex_feed: stopped\n");
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    return kExitDone;
}
