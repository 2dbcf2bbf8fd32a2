// kest_gfex_dump: a host of the receive library, built as a customer's
// program would be (public headers, the shared object). It prints every
// record it receives and a summary at the end; with --read it decodes a
// capture instead, without the library's receive path.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "ConfigCheck.h"
#include "ConfigHint.h"
#include "ConfigOverride.h"
#include "DumpCapture.h"
#include "DumpHost.h"
#include "DumpOptions.h"
#include "KestNetGfexMdApi.h"
#include "RecordFormat.h"
#include "ToolClock.h"
#include "ToolExit.h"

using namespace Kest_Tools;

namespace
{

// The stream the records go to: the --output file, or what standard output
// was when the tool started (null with --quiet). Descriptor 1 then points at
// standard error, so the library's lines (it writes them to standard output)
// never mix with the records: `-f json | jq` and `-f csv > out.csv` get data
// only. Returns 0, or -1 after reporting why.
int32_t OpenRecords(const CDumpOptions& refOptions, FILE*& refOut)
{
    // A descriptor 0-2 the tool was started without would be taken by the
    // next open (the output file) and then replaced below.
    const bool bStdout = ::fcntl(STDOUT_FILENO, F_GETFD) >= 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (::fcntl(fd, F_GETFD) < 0)
        {
            ::open("/dev/null", O_RDWR);
        }
    }
    FILE* lpOut = nullptr;
    if (!refOptions.m_output.empty())
    {
        lpOut = std::fopen(refOptions.m_output.c_str(), "we");
        if (lpOut == nullptr)
        {
            std::fprintf(stderr, "kest_gfex_dump: cannot open %s: %s\n", refOptions.m_output.c_str(),
                         std::strerror(errno));
            return -1;
        }
    }
    else if (!refOptions.m_quiet)
    {
        if (!bStdout)
        {
            std::fputs("kest_gfex_dump: standard output is closed; give --output FILE or --quiet\n", stderr);
            return -1;
        }
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        lpOut = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (lpOut == nullptr)
        {
            std::fprintf(stderr, "kest_gfex_dump: standard output is not usable for the records: %s\n",
                         std::strerror(errno));
            if (fd >= 0)
            {
                ::close(fd);
            }
            return -1;
        }
    }
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // Records are written in blocks and flushed whenever the socket runs dry,
    // so bursts cost no system call per line and a slow feed still shows at once.
    static char buffer[1 << 16];
    if (lpOut != nullptr)
    {
        std::setvbuf(lpOut, buffer, _IOFBF, sizeof(buffer));
    }
    refOut = lpOut;
    return 0;
}

// The library's side of the summary (KestGetStats, read before the receiver
// is destroyed): the datagrams lost before they could be received, in every
// receive mode (the socket's drops; in xdp mode the ring's drops and the
// frames failing a check; in ring mode the overruns, the datagrams the
// publisher wrote over before this reader took them), then a line of its
// own when any were. Returns whether any were.
bool PrintLibraryLoss(FILE* lpOut, const KestGfexStatsType& refStats, bool bStamps, EConfigReceiveMode eMode)
{
    const unsigned long long drops = refStats.kernel_drops;
    const unsigned long long overruns = refStats.ring_overruns;
    const bool bRing = eMode == CONFIG_MODE_RING;
    // A ring reader has no socket of its own: the publisher's drops are the
    // publisher's (kest_gfex_stat shows them).
    if (!bRing || drops != 0)
    {
        std::fprintf(lpOut, "  kernel drops        %llu  (datagrams lost before the receiver took them)\n", drops);
    }
    if (bRing || overruns != 0)
    {
        std::fprintf(lpOut,
                     "  ring overruns       %llu  (ring mode: datagrams the publisher wrote over before this "
                     "reader took them)\n",
                     overruns);
    }
    if (refStats.bad_frames != 0)
    {
        std::fprintf(lpOut, "  bad frames          %llu  (xdp mode: frames failing a check, in the drops)\n",
                     static_cast<unsigned long long>(refStats.bad_frames));
    }
    if (refStats.rcvbuf_granted >= 0)
    {
        std::fprintf(lpOut, "  receive buffer      %lld bytes  (SO_RCVBUF read back: the kernel doubles the size asked)\n",
                     static_cast<long long>(refStats.rcvbuf_granted));
    }
    else
    {
        std::fprintf(lpOut, bRing ? "  receive buffer      -  (ring mode: no socket)\n" : "  receive buffer      -\n");
    }
    if (bStamps)
    {
        std::fprintf(lpOut, "  stamps missing      %llu  (datagrams delivered without the stamp asked for)\n",
                     static_cast<unsigned long long>(refStats.stamps_missing));
    }
    // Frames failing a check arrived damaged or are refused as the kernel
    // refuses them: reading faster would not have saved them.
    const unsigned long long bad = refStats.bad_frames;
    if (drops != 0 && bad == 0 && eMode == CONFIG_MODE_XDP)
    {
        // The ring's size is fixed, and rcvbuf and recv_batch are the
        // socket modes' keys.
        std::fprintf(lpOut,
                     "kest_gfex_dump: data lost: %llu datagrams were dropped before they could be received; "
                     "read the records faster (docs/xdp.md)\n",
                     drops);
    }
    else if (drops != 0 && bad == 0)
    {
        std::fprintf(lpOut,
                     "kest_gfex_dump: data lost: %llu datagrams were dropped before they could be received; "
                     "read the records faster, or try --rcvbuf and --batch (docs/loss.md)\n",
                     drops);
    }
    else if (drops != 0)
    {
        std::fprintf(lpOut,
                     "kest_gfex_dump: data lost: %llu datagrams were dropped before they could be received, "
                     "%llu of them frames failing a check of the xdp mode (a bad checksum or a frame the kernel "
                     "refuses: the library's warning at its summary line names the cause, docs/xdp.md)%s\n",
                     drops, bad, bad < drops ? "; for the others read the records faster" : "");
    }
    // --rcvbuf and --batch do nothing for a ring reader: only reading
    // faster, or a ring that holds more, saves the records.
    if (overruns != 0)
    {
        std::fprintf(lpOut,
                     "kest_gfex_dump: data lost: %llu datagrams were ring overruns, written over by the publisher "
                     "before this reader took them; read the records faster, or give the ring more ring_slots at "
                     "its publisher (docs/ring.md)\n",
                     overruns);
    }
    std::fflush(lpOut);
    return drops != 0 || overruns != 0;
}

} // namespace

int main(int argc, char** argv)
{
    CDumpOptions options;
    const int parsed = ParseDumpOptions(argc, argv, options);
    if (parsed >= 0)
    {
        return parsed;
    }

    // A reader that goes away (`| head`) is a failed write, reported with
    // status 1, in either mode: live mode's start ignores SIGPIPE too.
    std::signal(SIGPIPE, SIG_IGN);
    FILE* lpOut = nullptr;
    if (OpenRecords(options, lpOut) != 0)
    {
        return kExitFailed;
    }
    if (!options.m_capture.empty())
    {
        int status = DecodeCapture(options, lpOut);
        if (lpOut != nullptr && std::fclose(lpOut) != 0)
        {
            status = kExitFailed;
        }
        return status;
    }
    CDumpSpi spi(lpOut, options.m_format, options.m_timestamps);

    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    CKestNetGfexMdApi* volatile lpApi = &api;
    if (lpApi == nullptr)
    {
        std::fprintf(stderr, "kest_gfex_dump: the library could not create its receiver\n");
        return kExitFailed;
    }
    // The keys given on the command line go to the library through a copy
    // of the file, which is removed once the start has read it.
    CKeyValues keys;
    if (options.m_rcvbuf >= 0)
    {
        keys.emplace_back("rcvbuf", std::to_string(options.m_rcvbuf));
    }
    if (options.m_batch >= 0)
    {
        keys.emplace_back("recv_batch", std::to_string(options.m_batch));
    }
    if (!options.m_rxTime.empty())
    {
        keys.emplace_back("rx_timestamp", options.m_rxTime);
        spi.ShowRxTime(lpApi);
    }
    std::string config = options.m_config;
    std::string set;
    if (!keys.empty())
    {
        std::string why;
        if (!WriteConfigCopy(options.m_config.c_str(), keys, config, why))
        {
            std::fprintf(stderr, "kest_gfex_dump: --rcvbuf/--batch/--rx-time: %s\n", why.c_str());
            CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
            return kExitFailed;
        }
        for (const auto& refKey : keys)
        {
            set += (set.empty() ? "" : " ") + refKey.first + "=" + refKey.second;
        }
        std::fprintf(stderr, "kest_gfex_dump: starting on a copy of %s with %s in section [config]\n",
                     options.m_config.c_str(), set.c_str());
    }
    // At every start: the library ignores a key it does not know without a
    // word, so rx_timestmap=sw would leave the stamps off.
    WarnUnknownConfigKeys(stderr, "kest_gfex_dump", options.m_config.c_str(), config.c_str());
    // Before the start: the copy's keys differ only in those of loss and stamps.
    const EConfigReceiveMode eMode = ConfigReceiveMode(config.c_str());
    const int32_t started = api.KestStart(spi, config.c_str());
    if (started != 0)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "kest_gfex_dump: KestStart on %s failed (%d); see the library's lines above\n",
                     options.m_config.c_str(), started);
        // What the library read: the copy, when the command line set keys
        // (rx_timestamp=hw fails a start in xdp mode), before it is removed.
        PrintConfigHint(stderr, options.m_config.c_str(), config.c_str(), set);
    }
    if (config != options.m_config)
    {
        ::unlink(config.c_str());
    }
    if (started != 0)
    {
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return kExitFailed;
    }
    // Scripts and tests start a sender on this line, not on a log line.
    std::fputs("kest_gfex_dump: ready\n", stderr);
    spi.WriteCsvHeader();

    const int64_t end = options.m_duration > 0.0 ? MonotonicNanos() + static_cast<int64_t>(options.m_duration * 1e9) : 0;
    for (;;)
    {
        spi.BeginPoll();
        const int32_t result = api.KestRecv();
        if (result < 0)
        {
            break;
        }
        spi.EndPoll(result);
        if ((options.m_count != 0 && spi.Records() >= options.m_count) || !spi.OutputOk() ||
            (end != 0 && MonotonicNanos() >= end))
        {
            break;
        }
    }
    spi.Flush();
    int status = kExitDone;
    if (!spi.OutputOk())
    {
        std::fprintf(stderr, "kest_gfex_dump: writing the records failed: %s\n", std::strerror(errno));
        status = kExitFailed;
    }
    // Read before the library closes its socket.
    KestGfexStatsType stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.size = sizeof(stats);
    const bool haveStats = api.KestGetStats(&stats) == 0;
    if (haveStats)
    {
        spi.SetLibraryStats(stats);
    }
    spi.PrintSummary(stderr);
    if (haveStats && PrintLibraryLoss(stderr, stats, !options.m_rxTime.empty(), eMode) && status == kExitDone)
    {
        status = kExitDataLost;
    }
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    if (lpOut != nullptr && std::fclose(lpOut) != 0)
    {
        status = kExitFailed;
    }
    return status;
}
