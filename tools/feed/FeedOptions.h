// Command line of the feed service.
#ifndef KEST_TOOLS_FEED_OPTIONS_H
#define KEST_TOOLS_FEED_OPTIONS_H

#include <string>

namespace Kest_Tools
{

struct CFeedOptions
{
    std::string m_config;
    double m_interval = 10.0;  // seconds between status lines; 0: only the last
    double m_duration = 0.0;   // seconds; 0: until SIGINT or SIGTERM
};

// Fills refOptions from argv. Returns -1 when the service should run;
// otherwise the exit status after --help or --version (0, on stdout) or a
// refused command line (2, the reason on stderr).
int ParseFeedOptions(int nArgc, char** lpArgv, CFeedOptions& refOptions);

} // namespace Kest_Tools

#endif // KEST_TOOLS_FEED_OPTIONS_H
