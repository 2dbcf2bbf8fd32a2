/*
 * Runs a recorded capture through the sink: the options become a replay request, ReplayCapture
 * drives the sink through callbacks, and the outcome is printed. The sink is closed in one of two
 * ways, Finish when the replay returned 0 and Abandon otherwise, and its totals are read only
 * after that.
 */
#include "SimReplay.h"

#include <arpa/inet.h>

#include <cstdio>

#include "PcapReplay.h"
#include "ToolExit.h"

namespace Kest_Tools
{

int ReplayToSink(const CSimOptions& refOptions, CDatagramSink& refSink, const volatile sig_atomic_t* lpStop)
{
    CReplayOptions replay;
    replay.m_speed = refOptions.m_speed;
    replay.m_beforeWait = [&refSink] { return refSink.Flush(); };
    if (!refOptions.m_replayGroup.empty())
    {
        replay.m_filterGroup = true;
        // inet_addr returns the address in network byte order, while the port below is passed on
        // as the plain number from the options.
        replay.m_group = ::inet_addr(refOptions.m_replayGroup.c_str());
    }
    if (refOptions.m_replayPort != 0)
    {
        replay.m_filterPort = true;
        replay.m_port = refOptions.m_replayPort;
    }
    CReplaySummary summary;
    const int32_t rc = ReplayCapture(
        refOptions.m_replayPath.c_str(), replay,
        [&refSink](const uint8_t* lpData, std::size_t nLength) { return refSink.Send(lpData, nLength); },
        [lpStop] { return lpStop != nullptr && *lpStop != 0; }, summary);
    // A replay that failed leaves no capture behind, and replaces none.
    int32_t finished = -1;
    // finished keeps its -1 when the replay fails, so the return at the end reports that failure
    // without testing rc again.
    if (rc == 0)
    {
        finished = refSink.Finish();
    }
    else
    {
        refSink.Abandon();
    }
    // With no capture opened there are no counts to print.
    if (!summary.m_opened)
    {
        return kExitFailed;
    }
    PrintReplaySummary(stdout, refOptions.m_replayPath.c_str(), refOptions.m_noSend ? "wrote" : "sent", summary);
    if (refOptions.m_noSend)
    {
        std::printf("replay: into %s, framed to %s:%u", refOptions.m_pcapPath.c_str(), refOptions.m_group.c_str(),
                    static_cast<unsigned>(refOptions.m_port));
    }
    else if (!refSink.Totals().empty())
    {
        std::printf("replay: %s", refSink.Totals().c_str());
    }
    else
    {
        std::printf("replay: to %s:%u ttl %d interface %s", refOptions.m_group.c_str(),
                    static_cast<unsigned>(refOptions.m_port), refOptions.m_ttl,
                    refOptions.m_interface.empty() ? "default" : refOptions.m_interface.c_str());
    }
    std::printf(", speed %g%s\n", refOptions.m_speed, refOptions.m_speed == 0 ? " (as fast as possible)" : "");
    std::fflush(stdout);
    return finished != 0 ? kExitFailed : kExitDone;
}

} // namespace Kest_Tools
