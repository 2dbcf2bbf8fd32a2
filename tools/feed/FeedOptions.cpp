/*
 * Builds the feed service's command line with CLI11 and turns argv into a CFeedOptions. Options
 * are bound by reference to the struct's fields, so parsing writes straight into the caller's
 * object, and a field whose option is absent keeps the value it came in with. The result of
 * ParseToolArgs() is handed back as it is and decides whether the service runs.
 */
#include "FeedOptions.h"

#include "ToolCli.h"
#include "ToolVersion.h"

namespace Kest_Tools
{

namespace
{

const char kDescription[] = "Receives the Gfex feed once with libkest_gfex_md on the configuration file\n"
                            "CONFIG and publishes every datagram into the shared-memory ring that its\n"
                            "key publish_ring names, for readers started with receive_mode=ring.";

const char kFooter[] =
    "CONFIG is the library's INI file; section [config] must set publish_ring\n"
    "(the ring is /dev/shm/kest-gfex/NAME) and may set ring_slots and ring_mode.\n"
    "The receive itself is configured as for any host: socket mode (the\n"
    "default), burst mode (recv_batch) or receive_mode=xdp. Every start warns\n"
    "of keys of [config] the library does not know, which it ignores.\n"
    "\n"
    "Polls without pause on the processor of cpucore until SIGINT or SIGTERM\n"
    "(the library's handlers) or --duration. Every --interval seconds, and once\n"
    "at the end, a status line on stderr gives the receiver's counters, the\n"
    "rate since the line before, the kernel's drops, the ring's published\n"
    "count and its live readers. The library's lines go to stdout and to a\n"
    "kest_j62_*.log file in the current directory.\n"
    "\n"
    "Exit status: 0 stopped; 1 the start failed (the library's lines say why)\n"
    "or CONFIG sets no publish_ring; 2 bad arguments.";

} // namespace

// The CLI::App holds references into refOptions but lives only for this call, so nothing keeps
// pointing at the caller's struct afterwards.
int ParseFeedOptions(int nArgc, char** lpArgv, CFeedOptions& refOptions)
{
    CLI::App app(kDescription);
    PrepareToolApp(app, "kest_gfex_feed");
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "print this help and exit");
    // Given as a function, not a string, so LoadedLibraryFile() is asked only when --version is
    // really on the command line.
    app.set_version_flag(
        "--version", [] { return ToolVersionLine("kest_gfex_feed") + "\nlibkest_gfex_md " + LoadedLibraryFile(); },
        "print the version and the library file in use");
    app.add_option("CONFIG", refOptions.m_config, "the library's configuration file")->type_name("")->required();
    app.add_option("-i,--interval", refOptions.m_interval, "seconds between status lines (0: only the last)")
        ->type_name("SEC")
        ->check(RealNumber(false))
        ->capture_default_str();
    app.add_option("-d,--duration", refOptions.m_duration, "stop after SEC seconds")
        ->type_name("SEC")
        ->check(RealNumber(true));
    return ParseToolArgs(app, nArgc, lpArgv);
}

} // namespace Kest_Tools
