// Command line of the simulator.
#ifndef KEST_TOOLS_SIM_OPTIONS_H
#define KEST_TOOLS_SIM_OPTIONS_H

#include <cstdint>
#include <string>

#include "FeedModel.h"

namespace Kest_Tools
{

struct CSimOptions
{
    std::string m_group = "239.6.7.8";
    uint16_t m_port = 1234;
    std::string m_interface;
    int32_t m_ttl = 1;
    double m_rate = 1000.0;    // 0: no pacing
    uint64_t m_count = 0;      // 0: no limit
    double m_duration = 0.0;   // seconds; 0: no limit
    uint32_t m_instruments = 4;
    uint32_t m_weights[MIX_SLOTS] = {1, 1, 1, 0, 0};
    uint64_t m_seed = 1;
    // Capture and replay.
    std::string m_pcapPath;      // also write what is sent to this capture
    bool m_noSend = false;       // write the capture only
    std::string m_replayPath;    // send this capture's datagrams instead of simulating
    std::string m_replayGroup;   // only those to this group (empty: any)
    uint16_t m_replayPort = 0;   // only those to this port (0: any)
    double m_speed = 1.0;        // multiple of the capture's pacing; 0: no pacing
    // Whole Ethernet frames onto this interface instead of a UDP socket.
    std::string m_frames;
    bool m_anyInterface = false; // --frames on an interface that is not veth
};

// Fills refOptions from argv. Returns -1 when the simulator should run;
// otherwise the exit status after --help or --version (refVersion, on
// stdout: 0) or a refused command line (2, the reason on stderr).
int ParseSimOptions(int nArgc, char** lpArgv, const std::string& refVersion, CSimOptions& refOptions);

} // namespace Kest_Tools

#endif // KEST_TOOLS_SIM_OPTIONS_H
