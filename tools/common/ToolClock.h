// The tools' clock for pacing and spans: monotonic nanoseconds.
#ifndef KEST_TOOLS_TOOL_CLOCK_H
#define KEST_TOOLS_TOOL_CLOCK_H

#include <time.h>

#include <cstdint>

namespace Kest_Tools
{

constexpr int64_t kNanosPerSecond = 1000000000LL;

inline int64_t ToNanos(const struct timespec& refTime)
{
    return static_cast<int64_t>(refTime.tv_sec) * kNanosPerSecond + refTime.tv_nsec;
}

inline int64_t MonotonicNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ToNanos(now);
}

} // namespace Kest_Tools

#endif // KEST_TOOLS_TOOL_CLOCK_H
