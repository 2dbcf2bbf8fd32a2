// Command line of the ring's stat tool.
#ifndef KEST_TOOLS_STAT_OPTIONS_H
#define KEST_TOOLS_STAT_OPTIONS_H

#include <cstdint>
#include <string>

namespace Kest_Tools
{

enum EStatFormat
{
    STAT_TEXT,
    STAT_JSON,
    STAT_PROMETHEUS,
};

struct CStatOptions
{
    std::string m_ring;
    std::string m_owner;         // empty: the owner of the rings' folder
    EStatFormat m_format = STAT_TEXT;
    double m_watch = 0.0;        // seconds between looks; 0: one look
    std::string m_output;        // empty: standard output
    uint64_t m_timeoutMs = 1000; // a heartbeat older than this: not alive
};

// Fills refOptions from argv. Returns -1 when the tool should run;
// otherwise the exit status after --help or --version (0, on stdout) or a
// refused command line (2, the reason on stderr).
int ParseStatOptions(int nArgc, char** lpArgv, CStatOptions& refOptions);

} // namespace Kest_Tools

#endif // KEST_TOOLS_STAT_OPTIONS_H
