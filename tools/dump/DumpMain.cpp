// kest_gfex_dump: a host of the receive library, built as a customer's
// program would be (public headers, the shared object). It prints every
// record it receives and a summary at the end.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DumpHost.h"
#include "KestNetGfexMdApi.h"
#include "RecordFormat.h"
#include "DumpOptions.h"
#include "ToolClock.h"

using namespace Kest_Tools;

int main(int argc, char** argv)
{
    CDumpOptions options;
    const int parsed = ParseDumpOptions(argc, argv, options);
    if (parsed >= 0)
    {
        return parsed;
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
