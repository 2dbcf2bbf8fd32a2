// kest_gfex_sim: multicasts a simulated Gfex feed. It only sends, so it does
// not use the receive library at all: it shares the library's headers (the
// wire format and the release number) and nothing else.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "DatagramSink.h"
#include "FeedModel.h"
#include "FrameSink.h"
#include "SimOptions.h"
#include "SimRun.h"
#include "CaptureSink.h"
#include "SimReplay.h"
#include "ToolExit.h"
#include "ToolVersion.h"

namespace
{

// The only state the signal handler touches, of the type that a handler may write; RunSim and
// ReplayToSink get its address.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
}

void InstallStopHandlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    // With sa_flags at 0, a blocked send or write returns EINTR after a signal instead of being
    // restarted.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Kest_Tools;
    CSimOptions options;
    const std::string version = ToolVersionLine("kest_gfex_sim") +
                                "\nlibkest_gfex_md not loaded: the simulator only sends, in the library's wire format\n" +
                                PcapLibraryVersion();
    const int parsed = ParseSimOptions(argc, argv, version, options);
    // -1 means go on; anything else is the exit status to return.
    if (parsed >= 0)
    {
        return parsed;
    }
    InstallStopHandlers();

    CUdpMulticastSink udp;
    CFrameSink frames;
    CDatagramSink* lpSender = nullptr;
    if (!options.m_frames.empty())
    {
        // The interface name comes from --frames; m_interface holds --interface, here the frames'
        // source address.
        if (frames.Open(options.m_frames.c_str(), options.m_group.c_str(), options.m_port,
                        options.m_interface.c_str(), options.m_ttl, options.m_anyInterface) != 0)
        {
            return kExitFailed;
        }
        lpSender = &frames;
    }
    else if (!options.m_noSend)
    {
        if (udp.Open(options.m_group.c_str(), options.m_port, options.m_interface.c_str(), options.m_ttl) != 0)
        {
            return kExitFailed;
        }
        lpSender = &udp;
    }
    // With --write-pcap every datagram that was sent is also captured.
    CCaptureSink capture(lpSender);
    if (!options.m_pcapPath.empty() && capture.Open(options.m_pcapPath.c_str(), options.m_group.c_str(),
                                                    options.m_port, options.m_interface.c_str()) != 0)
    {
        return kExitFailed;
    }
    // The source address and port are settled only once frames.Open has run, so the capture gets
    // them here.
    if (lpSender == &frames)
    {
        capture.SetSource(CUdpAddress{frames.SourceIp(), frames.SourcePort()});
    }
    // With --no-send lpSender is null. The parser then demands --write-pcap, and with a path set
    // capture is chosen and *lpSender is not read.
    CDatagramSink& sink = options.m_pcapPath.empty() ? *lpSender : capture;
    if (!options.m_replayPath.empty())
    {
        // A replay ends here with its own status; the generator below is built only for a
        // simulated feed.
        return ReplayToSink(options, sink, &g_stop);
    }
    CFeedGenerator source(options.m_seed, options.m_instruments, options.m_weights);
    const CSimTotals totals = RunSim(options, source, sink, &g_stop);
    PrintSimSummary(options, totals, stdout);
    return totals.m_failed ? kExitFailed : kExitDone;
}
