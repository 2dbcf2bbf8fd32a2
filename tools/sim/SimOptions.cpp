#include "SimOptions.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstring>

namespace Kest_Tools
{

namespace
{

const char kUsage[] =
    "Usage: kest_gfex_sim [OPTIONS]\n"
    "Multicasts simulated Gfex level-1 and level-2 market-data datagrams.\n"
    "\n"
    "  -g, --group ADDR       multicast group (default 239.6.7.8)\n"
    "  -p, --port N           UDP port, 1-65535 (default 1234)\n"
    "  -i, --interface ADDR   local address to send from (IP_MULTICAST_IF);\n"
    "                         default: as the routing table says\n"
    "  -t, --ttl N            multicast TTL, 0-255 (default 1: one hop on a LAN;\n"
    "                         0 keeps the datagrams on this host)\n"
    "  -r, --rate N           messages per second, 0 for no pacing (default 1000)\n"
    "  -n, --count N          stop after N datagrams\n"
    "  -d, --duration SEC     stop after SEC seconds; with --count, whichever\n"
    "                         comes first; with neither, run until SIGINT/SIGTERM\n"
    "  -I, --instruments N    number of instruments, 1-999 (default 4)\n"
    "  -m, --mix SPEC         relative weights of the message types, e.g.\n"
    "                         l1=2,arbi=1,best=1; keys l1 (0x0001), arbi (0x1001),\n"
    "                         best (0x1002), event (0x0002), raw (0x0003); keys\n"
    "                         left out weigh 0 (default l1=1,arbi=1,best=1)\n"
    "  -u, --unhandled        also send the types the receiver ignores, 0x0002 and\n"
    "                         0x0003 (weight 1 each unless --mix sets them)\n"
    "  -s, --seed N           seed of the simulated market (default 1)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Capture and replay:\n"
    "  -w, --write-pcap FILE  also write every datagram sent to FILE (pcap,\n"
    "                         Ethernet/IPv4/UDP frames)\n"
    "      --no-send          with --write-pcap: write the capture, send nothing\n"
    "  -R, --replay FILE      send the UDP datagrams of the capture FILE to the\n"
    "                         group, port and interface above instead of\n"
    "                         simulating (the simulation options do not apply)\n"
    "      --replay-group ADDR  replay only the datagrams sent to ADDR\n"
    "      --replay-port N    replay only the datagrams sent to port N\n"
    "      --speed X          replay at X times the capture's pacing, 0 for as\n"
    "                         fast as possible (default 1)\n"
    "\n"
    "Prints one summary line when done (two for a replay: what was sent and\n"
    "what was skipped). Exit status: 0 done, 1 send, capture or replay failure\n"
    "(a damaged capture, or none of its datagrams matching), 2 bad arguments.\n";

bool ParseMix(const char* lpSpec, uint32_t (&refWeights)[MIX_SLOTS], std::string& refError)
{
    static const char* const kKeys[MIX_SLOTS] = {"l1", "arbi", "best", "event", "raw"};
    uint32_t weights[MIX_SLOTS] = {0, 0, 0, 0, 0};
    std::string spec(lpSpec);
    std::size_t at = 0;
    uint64_t total = 0;
    while (at <= spec.size())
    {
        std::size_t end = spec.find(',', at);
        if (end == std::string::npos)
        {
            end = spec.size();
        }
        const std::string item = spec.substr(at, end - at);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
        {
            refError = "'" + item + "' is not KEY=WEIGHT";
            return false;
        }
        const std::string key = item.substr(0, eq);
        std::size_t slot = MIX_SLOTS;
        for (std::size_t i = 0; i < MIX_SLOTS; ++i)
        {
            if (key == kKeys[i])
            {
                slot = i;
            }
        }
        if (slot == MIX_SLOTS)
        {
            refError = "unknown type '" + key + "' (use l1, arbi, best, event or raw)";
            return false;
        }
        uint64_t weight = 0;
        if (!ParseUnsigned(item.c_str() + eq + 1, 0, 1000000, weight))
        {
            refError = "weight of '" + key + "' must be a whole number from 0 to 1000000";
            return false;
        }
        weights[slot] = static_cast<uint32_t>(weight);
        total += weight;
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

// Long-only options of capture and replay.
enum ECaptureOption
{
    OPT_NO_SEND = 256,
    OPT_REPLAY_GROUP,
    OPT_REPLAY_PORT,
    OPT_SPEED,
};

bool IsMulticast(const char* lpAddress)
{
    struct in_addr address;
    return ::inet_pton(AF_INET, lpAddress, &address) == 1 && IN_MULTICAST(ntohl(address.s_addr));
}

} // namespace

EParseResult ParseSimOptions(int nArgc, char** lpArgv, CSimOptions& refOptions, FILE* lpOut, FILE* lpErr)
{
    static const struct option kOptions[] = {
        {"group", required_argument, nullptr, 'g'},   {"port", required_argument, nullptr, 'p'},
        {"interface", required_argument, nullptr, 'i'}, {"ttl", required_argument, nullptr, 't'},
        {"rate", required_argument, nullptr, 'r'},    {"count", required_argument, nullptr, 'n'},
        {"duration", required_argument, nullptr, 'd'}, {"instruments", required_argument, nullptr, 'I'},
        {"mix", required_argument, nullptr, 'm'},     {"unhandled", no_argument, nullptr, 'u'},
        {"seed", required_argument, nullptr, 's'},    {"help", no_argument, nullptr, 'h'},
        {"write-pcap", required_argument, nullptr, 'w'}, {"no-send", no_argument, nullptr, OPT_NO_SEND},
        {"replay", required_argument, nullptr, 'R'},  {"replay-group", required_argument, nullptr, OPT_REPLAY_GROUP},
        {"replay-port", required_argument, nullptr, OPT_REPLAY_PORT},
        {"speed", required_argument, nullptr, OPT_SPEED},
        {nullptr, 0, nullptr, 0},
    };
    const char* lpName = "kest_gfex_sim";
    bool bUnhandled = false;
    uint64_t value = 0;
    std::string error;
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(nArgc, lpArgv, ":g:p:i:t:r:n:d:I:m:us:hw:R:", kOptions, nullptr)) != -1)
    {
        switch (c)
        {
        case 'g':
            if (!IsMulticast(optarg))
            {
                error = std::string("--group: '") + optarg + "' is not an IPv4 multicast address (224.0.0.0/4)";
            }
            refOptions.m_group = optarg;
            break;
        case 'p':
            if (!ParseUnsigned(optarg, 1, 65535, value))
            {
                error = std::string("--port: '") + optarg + "' is not a port number from 1 to 65535";
            }
            refOptions.m_port = static_cast<uint16_t>(value);
            break;
        case 'i':
        {
            struct in_addr address;
            if (::inet_pton(AF_INET, optarg, &address) != 1)
            {
                error = std::string("--interface: '") + optarg + "' is not an IPv4 address";
            }
            refOptions.m_interface = optarg;
            break;
        }
        case 't':
            if (!ParseUnsigned(optarg, 0, 255, value))
            {
                error = std::string("--ttl: '") + optarg + "' is not a number from 0 to 255";
            }
            refOptions.m_ttl = static_cast<int32_t>(value);
            break;
        case 'r':
            if (!ParseSeconds(optarg, refOptions.m_rate))
            {
                error = std::string("--rate: '") + optarg + "' is not a non-negative number";
            }
            break;
        case 'n':
            if (!ParseUnsigned(optarg, 1, UINT64_MAX, refOptions.m_count))
            {
                error = std::string("--count: '") + optarg + "' is not a positive whole number";
            }
            break;
        case 'd':
            if (!ParseSeconds(optarg, refOptions.m_duration) || refOptions.m_duration <= 0.0)
            {
                error = std::string("--duration: '") + optarg + "' is not a positive number of seconds";
            }
            break;
        case 'I':
            if (!ParseUnsigned(optarg, 1, 999, value))
            {
                error = std::string("--instruments: '") + optarg + "' is not a number from 1 to 999";
            }
            refOptions.m_instruments = static_cast<uint32_t>(value);
            break;
        case 'm':
        {
            std::string why;
            if (!ParseMix(optarg, refOptions.m_weights, why))
            {
                error = std::string("--mix: ") + why;
            }
            break;
        }
        case 'u':
            bUnhandled = true;
            break;
        case 's':
            if (!ParseUnsigned(optarg, 0, UINT64_MAX, refOptions.m_seed))
            {
                error = std::string("--seed: '") + optarg + "' is not a whole number";
            }
            break;
        case 'w':
            refOptions.m_pcapPath = optarg;
            break;
        case OPT_NO_SEND:
            refOptions.m_noSend = true;
            break;
        case 'R':
            refOptions.m_replayPath = optarg;
            break;
        case OPT_REPLAY_GROUP:
            if (!IsMulticast(optarg))
            {
                error = std::string("--replay-group: '") + optarg + "' is not an IPv4 multicast address";
            }
            refOptions.m_replayGroup = optarg;
            break;
        case OPT_REPLAY_PORT:
            if (!ParseUnsigned(optarg, 1, 65535, value))
            {
                error = std::string("--replay-port: '") + optarg + "' is not a port number from 1 to 65535";
            }
            refOptions.m_replayPort = static_cast<uint16_t>(value);
            break;
        case OPT_SPEED:
            if (!ParseSeconds(optarg, refOptions.m_speed))
            {
                error = std::string("--speed: '") + optarg + "' is not a non-negative number";
            }
            break;
        case 'h':
            std::fputs(kUsage, lpOut);
            return PARSE_HELP;
        case ':':
            error = std::string("option '") + lpArgv[optind - 1] + "' needs a value";
            break;
        default:
            error = std::string("unknown option '") + OptionName(lpArgv) + "'";
            break;
        }
        if (!error.empty())
        {
            break;
        }
    }
    if (error.empty() && optind < nArgc)
    {
        error = std::string("unexpected argument '") + lpArgv[optind] + "'";
    }
    if (error.empty() && refOptions.m_noSend && refOptions.m_pcapPath.empty())
    {
        error = "--no-send needs --write-pcap";
    }
    if (error.empty() && refOptions.m_replayPath.empty() &&
        (!refOptions.m_replayGroup.empty() || refOptions.m_replayPort != 0 || refOptions.m_speed != 1.0))
    {
        error = "--replay-group, --replay-port and --speed need --replay";
    }
    if (!error.empty())
    {
        std::fprintf(lpErr, "%s: %s\nTry '%s --help'.\n", lpName, error.c_str(), lpName);
        return PARSE_ERROR;
    }
    if (bUnhandled)
    {
        for (std::size_t slot : {MIX_L1_EVENT, MIX_RAW0})
        {
            if (refOptions.m_weights[slot] == 0)
            {
                refOptions.m_weights[slot] = 1;
            }
        }
    }
    return PARSE_RUN;
}

} // namespace Kest_Tools
