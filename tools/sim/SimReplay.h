// The simulator's replay mode: a capture's datagrams through the sinks.
#ifndef KEST_TOOLS_SIM_REPLAY_H
#define KEST_TOOLS_SIM_REPLAY_H

#include <signal.h>

#include <cstdint>

#include "DatagramSink.h"
#include "SimOptions.h"

namespace Kest_Tools
{

// Replays refOptions.m_replayPath into refSink, prints the summary on stdout
// and finishes the sink. Returns the exit status: 0, or 1 when the capture
// is unreadable or damaged, nothing matched, or a send failed.
int ReplayToSink(const CSimOptions& refOptions, CDatagramSink& refSink, const volatile sig_atomic_t* lpStop);

} // namespace Kest_Tools

#endif // KEST_TOOLS_SIM_REPLAY_H
