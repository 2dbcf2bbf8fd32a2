/*
 * Turns the command line into a CDumpOptions with CLI11. Each option is bound to a member of
 * refOptions or to a local, while excludes and needs keep live reception and capture decoding
 * apart. ParseToolArgs does the parsing, during which CLI11 runs the callback that demands a
 * source. Only when the tool is to run are the two locals, CONFIG and the format word, carried
 * over into refOptions.
 */
#include "DumpOptions.h"

#include "PcapFile.h"
#include "ToolCli.h"
#include "ToolVersion.h"

namespace Kest_Tools
{

namespace
{

const char kDescription[] = "Receives Gfex market data with libkest_gfex_md on the configuration file\n"
                            "CONFIG and prints every record, one a line; or decodes a capture.";

const char kFooter[] =
    "CONFIG is the library's INI file: section [config] with multicast_addr,\n"
    "multicast_port, local_addr (the address of the interface that joins the\n"
    "group), cpucore (-1: do not pin; the receive loop spins on its processor)\n"
    "and log_level; optional are rcvbuf and recv_batch against loss,\n"
    "receive_mode (socket, xdp or ring), xdp_queue, xdp_copy, rx_timestamp,\n"
    "and the ring's keys: publish_ring, ring_slots and ring_mode to publish\n"
    "the datagrams taken into a shared-memory ring, ring_name, ring_owner and\n"
    "ring_timeout_ms to read one (receive_mode=ring, which joins no group).\n"
    "Every start warns of keys of [config] the library does not know.\n"
    "\n"
    "Standard output carries the records only (no colour codes), so it pipes and\n"
    "redirects cleanly. The library's own lines go to standard error, with this\n"
    "tool's messages, and to a kest_j62_*.log file in the current directory.\n"
    "\n"
    "Stops at SIGINT or SIGTERM (the library's handlers), at --count or at\n"
    "--duration, then prints a summary on stderr from the library's counters\n"
    "(KestGetStats): records by type, ignored datagrams (other types and empty\n"
    "ones), first and last arrival, mean rate, and the datagrams dropped before\n"
    "the library could take them (a full receive buffer or ring: the tool did\n"
    "not poll fast enough, for instance because the records' reader was slow)\n"
    "with the buffer's size; in ring mode the ring overruns instead, the\n"
    "datagrams the publisher wrote over before this reader took them. When\n"
    "that count is not 0, a line of its own says so. A start that fails is\n"
    "followed by hints from the file, and in ring mode from the ring.\n"
    "\n"
    "--rcvbuf, --batch and --rx-time set the library's keys rcvbuf, recv_batch\n"
    "and rx_timestamp for the run, in a private copy of CONFIG; the file itself\n"
    "is not changed.\n"
    "\n"
    "With --read, every UDP datagram of the capture is handed over as the\n"
    "library would hand it (at most 1024 bytes, zeros past its end), in the same\n"
    "formats, and the summary adds the frames read and those skipped. A pcapng\n"
    "file cut inside its last block is read to its last whole block, with a\n"
    "line saying where it was cut.\n"
    "\n"
    "Exit status: 0 done; 1 the start failed, the capture is unreadable or\n"
    "damaged, or the records could not be written; 2 bad arguments; 3 done,\n"
    "but datagrams were lost: dropped before the library could take them, or\n"
    "in ring mode ring overruns.";

} // namespace

// The options hold references to refOptions and to the locals here, so parsing has to finish
// before this function returns. A refused command line may leave refOptions partly filled; use it
// only after -1.
int ParseDumpOptions(int nArgc, char** lpArgv, CDumpOptions& refOptions)
{
    CLI::App app(kDescription);
    PrepareToolApp(app, "kest_gfex_dump");
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "print this help and exit");
    // Given as a function, so the library file and the pcap version are looked up only when
    // --version is asked for.
    app.set_version_flag(
        "--version",
        [] {
            return ToolVersionLine("kest_gfex_dump") + "\nlibkest_gfex_md " + LoadedLibraryFile() + "\n" +
                   PcapLibraryVersion();
        },
        "print the version, the library file in use, and exit");

    std::string config;
    // The starting value is both the default shown in the help, which capture_default_str takes
    // from the variable at that moment, and the word parsed at the end when -f is absent.
    std::string format = "text";
    CLI::Option* lpPositional = app.add_option("CONFIG", config, "the library's configuration file")->type_name("");
    CLI::Option* lpConfig =
        app.add_option("-c,--config", refOptions.m_config, "the configuration file (instead of CONFIG)")
            ->type_name("FILE")
            ->excludes(lpPositional);
    app.add_option("-f,--format", format,
                   "text, csv (two # lines name the columns of the two\n"
                   "records) or json (one object a line)")
        ->type_name("FMT")
        ->check(CLI::IsMember({"text", "csv", "json"}).description(""))
        ->capture_default_str();
    // Starting at 1 keeps 0 free as the mark for no limit: --count 0 is refused rather than taken
    // as endless.
    app.add_option("-n,--count", refOptions.m_count, "stop after N records")
        ->type_name("N")
        ->check(WholeNumber(1, UINT64_MAX));
    CLI::Option* lpDuration = app.add_option("-d,--duration", refOptions.m_duration, "stop after SEC seconds")
                                  ->type_name("SEC")
                                  ->check(RealNumber(true));
    CLI::Option* lpOutput =
        app.add_option("-o,--output", refOptions.m_output, "write the records to FILE instead of stdout")
            ->type_name("FILE");
    app.add_flag("-q,--quiet", refOptions.m_quiet, "print no records, only the summary")->excludes(lpOutput);
    app.add_flag("-T,--timestamps", refOptions.m_timestamps,
                 "add each record's time: a prefix in text, a first\n"
                 "column in CSV, an \"arrival\" member in JSON; live\n"
                 "the local arrival time HH:MM:SS.uuuuuu, with\n"
                 "--read the capture's: local HH:MM:SS.nnnnnnnnn in\n"
                 "text, epoch seconds.nnnnnnnnn in CSV and JSON;\n"
                 "on a recorder's file also each record's time\n"
                 "source and card stamp, and a line for each gap");

    // 0 is a real request here, which is why the member starts at -1: --rcvbuf 0 yields 0, an
    // absent option leaves -1.
    CLI::Option* lpRcvbuf =
        app.add_option("--rcvbuf", refOptions.m_rcvbuf,
                       "receive buffer to ask for, bytes (the key rcvbuf;\n"
                       "0: the kernel's default)")
            ->type_name("N")
            ->check(WholeNumber(0, 1073741823));
    CLI::Option* lpBatch = app.add_option("--batch", refOptions.m_batch,
                                          "datagrams fetched by one system call, 1 to 64\n"
                                          "(the key recv_batch)")
                               ->type_name("N")
                               ->check(WholeNumber(1, 64));

    // The braces give the value of the bare flag: --rx-time stores sw, --rx-time=hw stores hw, and
    // without the flag the string stays empty. The value must be joined by the equals sign,
    // because a flag does not take the next word: in --rx-time hw, the hw is read as a positional
    // argument.
    CLI::Option* lpRxTime =
        app.add_flag("--rx-time{sw}", refOptions.m_rxTime,
                     "receive stamps on every record (the key\n"
                     "rx_timestamp, sw unless =hw is given): the stamps,\n"
                     "kernel to poll and poll to print, in ns")
            ->type_name("[=sw|hw]")
            ->check(CLI::IsMember({"sw", "hw"}).description(""));

    const char kOffline[] = "Offline decoding";
    // Registered after the options it excludes, since it needs their pointers. --count, --format,
    // --output, --quiet and --timestamps are left out of the exclusions because they serve live
    // and offline runs alike.
    CLI::Option* lpRead = app.add_option("-r,--read", refOptions.m_capture,
                                         "decode the pcap or pcapng capture FILE instead\n"
                                         "of receiving (no network, no configuration)")
                              ->type_name("FILE")
                              ->excludes(lpPositional)
                              ->excludes(lpConfig)
                              ->excludes(lpDuration)
                              ->excludes(lpRcvbuf)
                              ->excludes(lpBatch)
                              ->excludes(lpRxTime)
                              ->group(kOffline);
    // A filter without --read is refused by needs, instead of being ignored in a live run.
    app.add_option("--group", refOptions.m_captureGroup, "only the datagrams sent to ADDR")
        ->type_name("ADDR")
        ->check(Ipv4Address())
        ->needs(lpRead)
        ->group(kOffline);
    // 0 is outside the range because m_capturePort uses it for any port; 65535 is the largest
    // value its 16 bits hold.
    app.add_option("--port", refOptions.m_capturePort, "only the datagrams sent to port N")
        ->type_name("N")
        ->check(WholeNumber(1, 65535))
        ->needs(lpRead)
        ->group(kOffline);
    // The source may come from any of three options, which required() on one of them cannot
    // express, so the rule is checked here. CLI11 calls this after the options are processed, so
    // --help and --version end the parse first and need no source.
    app.callback([&] {
        // The one exception of our own: CLI11 takes a refusal this way, and
        // ParseToolArgs catches it with its own.
        if (lpPositional->count() == 0 && lpConfig->count() == 0 && lpRead->count() == 0)
        {
            throw CLI::RequiredError("a configuration file (CONFIG or --config) or a capture (--read)");
        }
    });

    const int parsed = ParseToolArgs(app, nArgc, lpArgv);
    if (parsed >= 0)
    {
        return parsed;
    }
    // An empty CONFIG must not be copied: with -c a.ini the member already holds a.ini, and the
    // copy would blank it.
    if (!config.empty())
    {
        refOptions.m_config = config;
    }
    // The --format check has let through only text, csv or json, so no other word reaches this
    // call.
    ParseRecordFormat(format.c_str(), refOptions.m_format);
    return -1;
}

} // namespace Kest_Tools
