/*
 * Reads the command line into CSimOptions and settles the values that depend on more than one
 * option. ParseSimOptions declares the options, with checks and the needs and excludes rules
 * between them, then parses, refuses to overwrite the capture being replayed, and last works out
 * the mix weights, rate and speed. The --mix text goes through ParseMix twice: once as a check, so
 * that a bad spec is reported like any other bad argument, and once to store the weights. The
 * result is -1 when the program should go on and an exit status otherwise.
 */
#include "SimOptions.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "ToolCli.h"

namespace Kest_Tools
{

namespace
{

const char kDescription[] = "Multicasts simulated Gfex level-1 and level-2 market-data datagrams (through a\n"
                            "UDP socket, or as whole Ethernet frames), writes them to a capture, or\n"
                            "replays a capture.";

const char kFooter[] = "Every datagram is a 6-byte header (big-endian type) and one record, as the\n"
                       "FPGA feed handler writes it. Stops at --count, at --duration, at the end of\n"
                       "a replayed capture, or at SIGINT/SIGTERM, then prints one summary line on\n"
                       "stdout (two for a replay: what was sent and what was skipped); with --frames\n"
                       "it ends with the interface, the frames' source, and the counts of sendmmsg\n"
                       "calls and of frames written again after ENOBUFS (retries).\n"
                       "\n"
                       "Exit status: 0 done; 1 a socket, send or capture failure (a damaged capture,\n"
                       "or none of its datagrams matching; an interface --frames refuses, or no\n"
                       "CAP_NET_RAW), reported on stderr; 2 bad arguments.";

// "l1=2,arbi=1": weights by MixSlotName; keys left out weigh 0.
bool ParseMix(const std::string& refSpec, uint32_t (&refWeights)[MIX_SLOTS], std::string& refError)
{
    // Filled here and copied out only at the end, so a bad spec leaves refWeights untouched. Keys
    // not named keep 0.
    uint32_t weights[MIX_SLOTS] = {0, 0, 0, 0, 0};
    std::size_t at = 0;
    uint64_t total = 0;
    // <= rather than < gives an empty last item a turn, so an empty text or a trailing comma is
    // refused. For "l1=2,arbi=1", 11 characters, the items start at 0 and 5, and at = 12 then ends
    // the loop.
    while (at <= refSpec.size())
    {
        std::size_t end = refSpec.find(',', at);
        if (end == std::string::npos)
        {
            end = refSpec.size();
        }
        const std::string item = refSpec.substr(at, end - at);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
        {
            refError = "'" + item + "' is not KEY=WEIGHT";
            return false;
        }
        const std::string key = item.substr(0, eq);
        // MIX_SLOTS is one past the last slot and stands for a key not found.
        std::size_t slot = MIX_SLOTS;
        for (std::size_t i = 0; i < MIX_SLOTS; ++i)
        {
            if (key == MixSlotName(i))
            {
                slot = i;
            }
        }
        if (slot == MIX_SLOTS)
        {
            refError = "unknown type '" + key + "' (use l1, arbi, best, event or raw)";
            return false;
        }
        std::string weightText = item.substr(eq + 1);
        // The validator is called directly: it returns an empty text for a good value or the
        // reason for a bad one. It has to come before stoul, which throws on text that is no
        // number or is too large.
        const std::string why = WholeNumber(0, 1000000)(weightText);
        if (!why.empty())
        {
            refError = "weight of '" + key + "': " + why;
            return false;
        }
        weights[slot] = static_cast<uint32_t>(std::stoul(weightText));
        total += weights[slot];
        at = end + 1;
    }
    if (total == 0)
    {
        refError = "all weights are zero";
        return false;
    }
    std::memcpy(refWeights, weights, sizeof(weights));
    return true;
}

CLI::Validator MixSpec()
{
    // An empty text from the function tells CLI11 the value is good; any other is its error
    // message. The weights are thrown away, as a validator only judges the text.
    return CLI::Validator(
        [](std::string& refText)
        {
            uint32_t weights[MIX_SLOTS];
            std::string why;
            return ParseMix(refText, weights, why) ? std::string() : why;
        },
        "");
}

} // namespace

int ParseSimOptions(int nArgc, char** lpArgv, const std::string& refVersion, CSimOptions& refOptions)
{
    CLI::App app(kDescription);
    PrepareToolApp(app, "kest_gfex_sim");
    app.footer(kFooter);
    app.set_version_flag("--version", refVersion, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");

    // Holds the weights used when --mix is absent and shown as its default in the help. It is
    // local, since only the parsed weights go into refOptions.
    std::string mix = "l1=1,arbi=1,best=1";
    bool bUnhandled = false;
    // CLI11 keeps references to these fields and writes them during the parse. capture_default_str
    // shows the value a field holds now, so the defaults come from refOptions as passed in.
    app.add_option("-g,--group", refOptions.m_group, "multicast group")
        ->type_name("ADDR")
        ->check(MulticastAddress())
        ->capture_default_str();
    app.add_option("-p,--port", refOptions.m_port, "UDP port, 1-65535")
        ->type_name("N")
        ->check(WholeNumber(1, 65535))
        ->capture_default_str();
    app.add_option("-i,--interface", refOptions.m_interface,
                   "local address to send from (IP_MULTICAST_IF);\n"
                   "by default the routing table chooses; with\n"
                   "--frames the frames' source address (by default\n"
                   "the interface's)")
        ->type_name("ADDR")
        ->check(Ipv4Address());
    app.add_option("-t,--ttl", refOptions.m_ttl,
                   "multicast TTL, 0-255: 1 reaches one hop on a\n"
                   "LAN, 0 keeps the datagrams on this host")
        ->type_name("N")
        ->check(WholeNumber(0, 255))
        ->capture_default_str();
    // The pointer is kept for the exclusions of --replay and for count() below. default_str sets
    // only the help text; the rate in force without the option is what m_rate already holds.
    CLI::Option* lpRate = app.add_option("-r,--rate", refOptions.m_rate,
                                         "datagrams per second, 0 for no pacing; with\n"
                                         "--no-send no pacing unless given")
                              ->type_name("N")
                              ->check(RealNumber(false))
                              ->default_str("1000");
    // 0 is refused: a run without a limit is asked for by leaving the option out.
    CLI::Option* lpCount = app.add_option("-n,--count", refOptions.m_count, "stop after N datagrams")
                               ->type_name("N")
                               ->check(WholeNumber(1, UINT64_MAX));
    CLI::Option* lpDuration = app.add_option("-d,--duration", refOptions.m_duration,
                                             "stop after SEC seconds; with --count, whichever\n"
                                             "comes first; with neither, at SIGINT or SIGTERM")
                                  ->type_name("SEC")
                                  ->check(RealNumber(true));
    CLI::Option* lpInstruments =
        app.add_option("-I,--instruments", refOptions.m_instruments, "number of instruments, 1-999")
            ->type_name("N")
            ->check(WholeNumber(1, 999))
            ->capture_default_str();
    CLI::Option* lpMix = app.add_option("-m,--mix", mix,
                                        "relative weights of the message types, e.g.\n"
                                        "l1=2,arbi=1,best=1; keys l1 (0x0001),\n"
                                        "arbi (0x1001), best (0x1002), event (0x0002),\n"
                                        "raw (0x0003); keys left out weigh 0; each\n"
                                        "weight 0-1000000")
                             ->type_name("SPEC")
                             ->check(MixSpec())
                             ->capture_default_str();
    // Goes into a local flag because its effect depends on --mix, which may come later on the
    // command line.
    CLI::Option* lpUnhandled = app.add_flag("-u,--unhandled", bUnhandled,
                                            "also send the types the receiver ignores,\n"
                                            "0x0002 and 0x0003 (weight 1 each unless --mix\n"
                                            "sets them)");
    CLI::Option* lpSeed = app.add_option("-s,--seed", refOptions.m_seed, "seed of the simulated market")
                              ->type_name("N")
                              ->check(WholeNumber(0, UINT64_MAX))
                              ->capture_default_str();

    const char kCapture[] = "Capture and replay";
    CLI::Option* lpWrite = app.add_option("-w,--write-pcap", refOptions.m_pcapPath,
                                          "also write every datagram sent to FILE (pcap,\n"
                                          "Ethernet/IPv4/UDP frames)")
                               ->type_name("FILE")
                               ->group(kCapture);
    // main relies on this needs rule: with --no-send there is no sender, so the capture has to be
    // the sink.
    app.add_flag("--no-send", refOptions.m_noSend, "write the capture, send nothing (opens no socket)")
        ->needs(lpWrite)
        ->group(kCapture);
    // The excluded options shape the simulated feed, its pacing or its length, which a replay
    // takes from the capture; giving one along with --replay is an error rather than being
    // ignored.
    CLI::Option* lpReplay = app.add_option("-R,--replay", refOptions.m_replayPath,
                                           "send the UDP datagrams of the capture FILE\n"
                                           "(pcap or pcapng) to the group, port and\n"
                                           "interface above instead of simulating")
                                ->type_name("FILE")
                                ->group(kCapture)
                                ->excludes(lpRate)
                                ->excludes(lpCount)
                                ->excludes(lpDuration)
                                ->excludes(lpInstruments)
                                ->excludes(lpMix)
                                ->excludes(lpUnhandled)
                                ->excludes(lpSeed);
    // This filters what is read from the capture, while --group says where it is sent; hence the
    // need for --replay.
    app.add_option("--replay-group", refOptions.m_replayGroup, "replay only the datagrams sent to ADDR")
        ->type_name("ADDR")
        ->check(MulticastAddress())
        ->needs(lpReplay)
        ->group(kCapture);
    app.add_option("--replay-port", refOptions.m_replayPort, "replay only the datagrams sent to port N")
        ->type_name("N")
        ->check(WholeNumber(1, 65535))
        ->needs(lpReplay)
        ->group(kCapture);
    CLI::Option* lpSpeed = app.add_option("--speed", refOptions.m_speed,
                                          "replay at X times the capture's pacing, 0 for\n"
                                          "as fast as possible; with --no-send 0 unless\n"
                                          "given")
                               ->type_name("X")
                               ->check(RealNumber(false))
                               ->needs(lpReplay)
                               ->group(kCapture)
                               ->default_str("1");

    const char kFrames[] = "Frames";
    // --no-send is looked up by name, and CLI11 throws if it is not there yet, so the flag must be
    // added before this option.
    CLI::Option* lpFrames =
        app.add_option("--frames", refOptions.m_frames,
                       "write each datagram as a whole Ethernet frame\n"
                       "onto the interface IFACE (AF_PACKET, batched by\n"
                       "sendmmsg): IPv4 and UDP checksums in full, to the\n"
                       "group's multicast MAC, from IFACE's MAC and\n"
                       "address and from UDP port --port; seen only at\n"
                       "IFACE's other end, not by this host's sockets;\n"
                       "needs CAP_NET_RAW; a veth interface only, unless\n"
                       "--yes-real-interface; a datagram longer than\n"
                       "IFACE's MTU allows fails the send")
            ->type_name("IFACE")
            ->group(kFrames)
            ->excludes("--no-send");
    // Ends up as Open's bAnyDriver, which skips the test for a veth driver.
    app.add_flag("--yes-real-interface", refOptions.m_anyInterface,
                 "let --frames write onto an interface whose driver\n"
                 "is not veth: its frames may leave the machine")
        ->needs(lpFrames)
        ->group(kFrames);

    const int parsed = ParseToolArgs(app, nArgc, lpArgv);
    if (parsed >= 0)
    {
        return parsed;
    }
    // Writing the capture being read would lose it, by whatever path or
    // link it is named: refused before any file is touched.
    struct stat input;
    struct stat output;
    // Device and inode numbers together identify a file. && stops at the first failure, so the
    // fields are read only after both stat calls worked. An output that does not exist yet fails
    // stat and passes, as a new file cannot be the input.
    if (!refOptions.m_replayPath.empty() && !refOptions.m_pcapPath.empty() &&
        ::stat(refOptions.m_replayPath.c_str(), &input) == 0 && ::stat(refOptions.m_pcapPath.c_str(), &output) == 0 &&
        input.st_dev == output.st_dev && input.st_ino == output.st_ino)
    {
        std::fprintf(stderr,
                     "kest_gfex_sim: --write-pcap: '%s' is the capture --replay reads ('%s'); write to another "
                     "file\nTry 'kest_gfex_sim --help'.\n",
                     refOptions.m_pcapPath.c_str(), refOptions.m_replayPath.c_str());
        return kExitBadArguments;
    }
    std::string unused;
    // The text is the default or has passed MixSpec, so neither the result nor the error needs a
    // look.
    ParseMix(mix, refOptions.m_weights, unused);
    if (bUnhandled)
    {
        // Only zero weights are raised: "--mix event=5 -u" keeps 5 for event and gives raw 1, and
        // without --mix both get 1.
        for (std::size_t slot : {MIX_L1_EVENT, MIX_RAW0})
        {
            if (refOptions.m_weights[slot] == 0)
            {
                refOptions.m_weights[slot] = 1;
            }
        }
    }
    // Nothing waits for a file: pace it only when asked to.
    if (refOptions.m_noSend && lpRate->count() == 0)
    {
        // count() tells a given option from a default, which the value cannot: an explicit --rate
        // 1000 with --no-send is still paced.
        refOptions.m_rate = 0.0;
    }
    if (refOptions.m_noSend && lpSpeed->count() == 0)
    {
        refOptions.m_speed = 0.0;
    }
    return -1;
}

} // namespace Kest_Tools
