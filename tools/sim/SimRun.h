// The simulator's send loop: pull from a source, pace, push to a sink.
#ifndef KEST_TOOLS_SIM_RUN_H
#define KEST_TOOLS_SIM_RUN_H

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "DatagramSink.h"
#include "FeedModel.h"
#include "SimOptions.h"

namespace Kest_Tools
{

struct CSimTotals
{
    uint64_t m_sent = 0;
    uint64_t m_perSlot[MIX_SLOTS] = {0, 0, 0, 0, 0};
    double m_seconds = 0.0;  // first send to last send
    bool m_failed = false;
    std::string m_how;       // the sink's own totals, if it has any
};

// Runs until the source is exhausted, the count or duration of refOptions is
// reached, *lpStop turns non-zero or the sink fails.
CSimTotals RunSim(const CSimOptions& refOptions, CDatagramSource& refSource, CDatagramSink& refSink,
                  const volatile sig_atomic_t* lpStop);

void PrintSimSummary(const CSimOptions& refOptions, const CSimTotals& refTotals, FILE* lpOut);

} // namespace Kest_Tools

#endif // KEST_TOOLS_SIM_RUN_H
