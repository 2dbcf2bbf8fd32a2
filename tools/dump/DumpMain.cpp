// kest_gfex_dump: a host of the receive library, built as a customer's
// program would be (public headers, the shared object). It prints every
// record it receives and a summary at the end.
#include <getopt.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DumpHost.h"
#include "KestNetGfexMdApi.h"
#include "RecordFormat.h"
#include "ToolArgs.h"

namespace
{

using namespace Kest_Tools;

const char kUsage[] =
    "Usage: kest_gfex_dump [OPTIONS] CONFIG\n"
    "Receives Gfex market data with libkest_gfex_md on the INI file CONFIG and\n"
    "prints every record, one per line.\n"
    "\n"
    "  -c, --config FILE      the configuration file (instead of CONFIG)\n"
    "  -f, --format FMT       text (default), csv or json (one object a line)\n"
    "  -n, --count N          stop after N records\n"
    "  -d, --duration SEC     stop after SEC seconds\n"
    "  -o, --output FILE      write the records to FILE instead of stdout\n"
    "  -q, --quiet            print no records, only the summary\n"
    "  -T, --timestamps       add each record's arrival time (local clock)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Stops at SIGINT or SIGTERM (the library's handlers), at --count or at\n"
    "--duration, then prints the summary on stderr. The library's own log\n"
    "lines go to stdout and to a log file in the current directory.\n"
    "Exit status: 0 done, 1 start or output failure, 2 bad arguments.\n";

struct CDumpOptions
{
    std::string m_config;
    ERecordFormat m_format = FORMAT_TEXT;
    uint64_t m_count = 0;
    double m_duration = 0.0;
    std::string m_output;
    bool m_quiet = false;
    bool m_timestamps = false;
};

// 0 run, 1 help shown, -1 bad arguments (reported).
int32_t ParseDumpOptions(int nArgc, char** lpArgv, CDumpOptions& refOptions)
{
    static const struct option kOptions[] = {
        {"config", required_argument, nullptr, 'c'}, {"format", required_argument, nullptr, 'f'},
        {"count", required_argument, nullptr, 'n'},  {"duration", required_argument, nullptr, 'd'},
        {"output", required_argument, nullptr, 'o'}, {"quiet", no_argument, nullptr, 'q'},
        {"timestamps", no_argument, nullptr, 'T'},   {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string error;
    opterr = 0;
    int c;
    while (error.empty() && (c = getopt_long(nArgc, lpArgv, ":c:f:n:d:o:qTh", kOptions, nullptr)) != -1)
    {
        switch (c)
        {
        case 'c':
            refOptions.m_config = optarg;
            break;
        case 'f':
            if (!ParseRecordFormat(optarg, refOptions.m_format))
            {
                error = std::string("--format: '") + optarg + "' is not text, csv or json";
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
        case 'o':
            refOptions.m_output = optarg;
            break;
        case 'q':
            refOptions.m_quiet = true;
            break;
        case 'T':
            refOptions.m_timestamps = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 1;
        case ':':
            error = std::string("option '") + lpArgv[optind - 1] + "' needs a value";
            break;
        default:
            error = std::string("unknown option '") + OptionName(lpArgv) + "'";
            break;
        }
    }
    if (error.empty() && optind < nArgc)
    {
        if (refOptions.m_config.empty() && optind + 1 == nArgc)
        {
            refOptions.m_config = lpArgv[optind];
        }
        else
        {
            error = std::string("unexpected argument '") + lpArgv[refOptions.m_config.empty() ? optind + 1 : optind] +
                    "'";
        }
    }
    if (error.empty() && refOptions.m_config.empty())
    {
        error = "no configuration file given";
    }
    if (error.empty() && refOptions.m_quiet && !refOptions.m_output.empty())
    {
        error = "--quiet and --output exclude each other";
    }
    if (!error.empty())
    {
        std::fprintf(stderr, "kest_gfex_dump: %s\nTry 'kest_gfex_dump --help'.\n", error.c_str());
        return -1;
    }
    return 0;
}

int64_t MonoNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

int main(int argc, char** argv)
{
    CDumpOptions options;
    const int32_t parsed = ParseDumpOptions(argc, argv, options);
    if (parsed != 0)
    {
        return parsed > 0 ? 0 : 2;
    }

    // Records are written in blocks and flushed whenever the socket runs dry,
    // so bursts cost no system call per line and a slow feed still shows at once.
    static char stdoutBuffer[1 << 16];
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof(stdoutBuffer));
    FILE* lpOut = stdout;
    if (!options.m_output.empty())
    {
        lpOut = std::fopen(options.m_output.c_str(), "w");
        if (lpOut == nullptr)
        {
            std::fprintf(stderr, "kest_gfex_dump: cannot open %s: %s\n", options.m_output.c_str(), std::strerror(errno));
            return 1;
        }
    }
    CDumpSpi spi(options.m_quiet ? nullptr : lpOut, options.m_format, options.m_timestamps);

    CKestNetGfexMdApi& api = CKestNetGfexMdApi::CreateKestGfexMdApi();
    CKestNetGfexMdApi* volatile lpApi = &api;
    if (lpApi == nullptr)
    {
        std::fprintf(stderr, "kest_gfex_dump: the library could not create its receiver\n");
        return 1;
    }
    const int32_t started = api.KestStart(spi, options.m_config.c_str());
    if (started != 0)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "kest_gfex_dump: KestStart on %s failed (%d); see the log lines above\n",
                     options.m_config.c_str(), started);
        CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
        return 1;
    }
    spi.WriteCsvHeader();

    const int64_t end = options.m_duration > 0.0 ? MonoNanos() + static_cast<int64_t>(options.m_duration * 1e9) : 0;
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
            (end != 0 && MonoNanos() >= end))
        {
            break;
        }
    }
    spi.Flush();
    std::fflush(stdout);
    int status = 0;
    if (!spi.OutputOk())
    {
        std::fprintf(stderr, "kest_gfex_dump: writing the records failed: %s\n", std::strerror(errno));
        status = 1;
    }
    spi.PrintSummary(stderr);
    CKestNetGfexMdApi::DestroyKestGfexMdApi(api);
    if (lpOut != stdout && std::fclose(lpOut) != 0)
    {
        status = 1;
    }
    return status;
}
