/*
 * Turns a rate into an interval and compares the clock with start plus index times interval. Start
 * must run before paced waits, as deadlines count from it. An interval of 0 means no pacing, and
 * WaitFor then only looks at the stop flag.
 */
#include "Pacer.h"

#include <emmintrin.h>

namespace Kest_Tools
{

namespace
{

// Sleep only while at least this much is left, and wake this early.
constexpr int64_t kSleepAbove = 2000000;
constexpr int64_t kWakeEarly = 1000000;

} // namespace

CPacer::CPacer(double dRate) : m_intervalNanos(dRate > 0.0 ? 1e9 / dRate : 0.0), m_start(0) {}

void CPacer::Start()
{
    m_start = MonotonicNanos();
}

bool CPacer::Due(uint64_t nIndex) const
{
    return m_intervalNanos <= 0.0 ||
           m_start + static_cast<int64_t>(m_intervalNanos * static_cast<double>(nIndex)) <= MonotonicNanos();
}

bool CPacer::WaitFor(uint64_t nIndex, const volatile sig_atomic_t* lpStop)
{
    if (m_intervalNanos <= 0.0)
    {
        return *lpStop == 0;
    }
    // At 1000 messages per second, message 2500 is due 2.5 s after Start.
    const int64_t due = m_start + static_cast<int64_t>(m_intervalNanos * static_cast<double>(nIndex));
    for (;;)
    {
        if (*lpStop != 0)
        {
            return false;
        }
        const int64_t left = due - MonotonicNanos();
        if (left <= 0)
        {
            return true;
        }
        if (left > kSleepAbove)
        {
            // With 5 ms left it sleeps 4 and spins the last; a signal ends the sleep early and the
            // loop sees *lpStop.
            const int64_t nap = left - kWakeEarly;
            struct timespec pause = {static_cast<time_t>(nap / 1000000000LL), static_cast<long>(nap % 1000000000LL)};
            nanosleep(&pause, nullptr);
        }
        else
        {
            _mm_pause();
        }
    }
}

} // namespace Kest_Tools
