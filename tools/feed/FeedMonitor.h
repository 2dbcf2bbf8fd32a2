// The thread that writes the feed service's status lines, so the polling
// thread never formats or writes anything. It is started before the
// receiver's start pins the calling thread, so it keeps the process's
// processors instead of sharing the polling one. Between two lines it calls
// the refresher once a second: the receiver's KestGetStats, which is what
// gives the ring's header its drop count (a poll makes no system call for
// it), so the stat tool sees the drops within a second whatever the
// interval of the lines.
#ifndef KEST_TOOLS_FEED_MONITOR_H
#define KEST_TOOLS_FEED_MONITOR_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "FeedStatus.h"

namespace Kest_Tools
{

class CFeedMonitor
{
public:
    // Fills the counters of the moment; called on the monitor's thread.
    typedef std::function<void(CFeedCounters&)> CSampler;
    typedef std::function<void()> CRefresher;
    static constexpr int64_t kRefreshNanos = 1000000000;

    CFeedMonitor();
    ~CFeedMonitor();

    // Starts the thread, which waits for Begin.
    void Start(FILE* lpOut, double nIntervalSeconds);
    // From now on a line every interval (none when it is 0), and the
    // refresher every kRefreshNanos.
    void Begin(const std::string& refRing, CSampler sampler, CRefresher refresher);
    // Writes the last line (after Begin), ends the thread. Safe to call twice.
    void Stop();

private:
    CFeedMonitor(const CFeedMonitor&) = delete;
    CFeedMonitor& operator=(const CFeedMonitor&) = delete;

    void _Run();
    void _Line(CFeedCounters& refBefore);

    FILE* m_out;
    int64_t m_intervalNanos;
    std::string m_ring;
    CSampler m_sampler;
    CRefresher m_refresher;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_begun;
    bool m_stop;
    std::thread m_thread;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_FEED_MONITOR_H
