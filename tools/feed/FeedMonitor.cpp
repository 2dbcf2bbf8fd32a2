/*
 * Prints status lines from a thread of its own, each from the counters sampled now and those of
 * the line before. Start launches the thread, Begin hands it the callbacks and wakes it, and Stop
 * wakes it again for a last line and joins it. One mutex guards the flags and the callbacks.
 */
#include "FeedMonitor.h"

#include <chrono>

namespace Kest_Tools
{

CFeedMonitor::CFeedMonitor() : m_out(stderr), m_intervalNanos(0), m_begun(false), m_stop(false) {}

CFeedMonitor::~CFeedMonitor()
{
    Stop();
}

void CFeedMonitor::Start(FILE* lpOut, double nIntervalSeconds)
{
    m_out = lpOut;
    m_intervalNanos = static_cast<int64_t>(nIntervalSeconds * 1e9);
    m_thread = std::thread(&CFeedMonitor::_Run, this);
}

void CFeedMonitor::Begin(const std::string& refRing, CSampler sampler, CRefresher refresher)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ring = refRing;
    m_sampler = std::move(sampler);
    m_refresher = std::move(refresher);
    m_begun = true;
    m_wake.notify_all();
}

void CFeedMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void CFeedMonitor::_Line(CFeedCounters& refBefore)
{
    CFeedCounters now;
    m_sampler(now);
    const std::string line = FormatFeedStatus(m_ring, refBefore, now) + "\n";
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
    refBefore = now;
}

void CFeedMonitor::_Run()
{
    // The lock is released only while waiting, so the callbacks run under it and must not call
    // Begin or Stop, which would deadlock.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_begun || m_stop; });
    if (!m_begun)
    {
        return;
    }
    CFeedCounters before;
    // This baseline makes the first line count from Begin.
    m_sampler(before);
    const auto refresh = std::chrono::nanoseconds(kRefreshNanos);
    auto next = std::chrono::steady_clock::now() + std::chrono::nanoseconds(m_intervalNanos);
    auto nextRefresh = std::chrono::steady_clock::now() + refresh;
    while (!m_stop)
    {
        const bool bLines = m_intervalNanos > 0;
        const auto wake = bLines && next < nextRefresh ? next : nextRefresh;
        if (m_wake.wait_until(lock, wake, [this] { return m_stop; }))
        {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (bLines && now >= next)
        {
            _Line(before);
            // Counted from the due time rather than from now, so a late wake-up does not shift the
            // later lines.
            next += std::chrono::nanoseconds(m_intervalNanos);
        }
        if (now >= nextRefresh)
        {
            if (m_refresher)
            {
                m_refresher();
            }
            nextRefresh += refresh;
        }
    }
    // Reached with an interval of 0 too, so a run without periodic lines still ends with one.
    _Line(before);
}

} // namespace Kest_Tools
