// Command line of the dump host.
#ifndef KEST_TOOLS_DUMP_OPTIONS_H
#define KEST_TOOLS_DUMP_OPTIONS_H

#include <cstdint>
#include <string>

#include "RecordFormat.h"

namespace Kest_Tools
{

struct CDumpOptions
{
    std::string m_config;
    ERecordFormat m_format = FORMAT_TEXT;
    uint64_t m_count = 0;      // 0: no limit
    double m_duration = 0.0;   // seconds; 0: no limit
    std::string m_output;      // empty: standard output
    bool m_quiet = false;
    bool m_timestamps = false;
    // --rcvbuf and --batch: the keys rcvbuf and recv_batch for this run, set
    // in a private copy of the configuration file; -1 when not given.
    int64_t m_rcvbuf = -1;
    int64_t m_batch = -1;
    // --rx-time: the key rx_timestamp for this run (sw or hw) and the
    // stamps on every record; empty when not given.
    std::string m_rxTime;
    // Offline decoding (--read): no configuration file, no network.
    std::string m_capture;       // the pcap or pcapng file; empty: receive live
    std::string m_captureGroup;  // only datagrams to this group (empty: any)
    uint16_t m_capturePort = 0;  // only datagrams to this port (0: any)
};

// Fills refOptions from argv. Returns -1 when the dump host should run;
// otherwise the exit status after --help or --version (0, on stdout) or a
// refused command line (2, the reason on stderr).
int ParseDumpOptions(int nArgc, char** lpArgv, CDumpOptions& refOptions);

} // namespace Kest_Tools

#endif // KEST_TOOLS_DUMP_OPTIONS_H
