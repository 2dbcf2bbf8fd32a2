// Spaces sends evenly at a given rate on the monotonic clock. Deadlines are
// computed from the start and the message index, so a late send does not
// shift every later one. The last stretch before each deadline is spent
// spinning, which keeps high rates accurate; gaps of several milliseconds
// sleep first so that low rates do not burn a processor.
#ifndef KEST_TOOLS_PACER_H
#define KEST_TOOLS_PACER_H

#include <signal.h>
#include <time.h>

#include <cstdint>

#include "ToolClock.h"

namespace Kest_Tools
{

class CPacer
{
public:
    // nRate in messages per second; 0 or less sends without pause.
    explicit CPacer(double dRate);

    void Start();
    // Waits until message nIndex (counted from 0) is due. Returns early, with
    // false, when *lpStop becomes true.
    bool WaitFor(uint64_t nIndex, const volatile sig_atomic_t* lpStop);
    // Whether message nIndex may go now, without waiting.
    bool Due(uint64_t nIndex) const;

private:
    double m_intervalNanos;
    int64_t m_start;
};

} // namespace Kest_Tools

#endif // KEST_TOOLS_PACER_H
