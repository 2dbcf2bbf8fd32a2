// kest_gfex_stat: one look (or one every --watch seconds) at a ring of the
// receive library, from its files alone: it loads no library and changes
// nothing it reads.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "KestGfexRing.h"
#include "RingSnapshot.h"
#include "StatFormat.h"
#include "StatOptions.h"
#include "ToolExit.h"

using namespace Kest_Tools;

namespace
{

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
}

void InstallStopHandlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Writes refText to refPath through a temporary file in the same folder,
// renamed over it: a collector reading the file sees the old look or the
// new one, never a part. False, with refWhy, when it cannot.
bool ReplaceFile(const std::string& refPath, const std::string& refText, std::string& refWhy)
{
    const std::size_t slash = refPath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : refPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? refPath : refPath.substr(slash + 1);
    // A leading dot: the textfile collector reads only *.prom.
    std::string temporary = dir + "." + base + ".XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0)
    {
        refWhy = "mkstemp " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool bOk = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (bOk && done < refText.size())
    {
        const ssize_t n = ::write(fd, refText.data() + done, refText.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        bOk = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (!bOk)
    {
        refWhy = "write " + temporary + ": " + std::strerror(errno);
    }
    if (::close(fd) != 0 && bOk)
    {
        refWhy = "close " + temporary + ": " + std::strerror(errno);
        bOk = false;
    }
    if (bOk && ::rename(temporary.c_str(), refPath.c_str()) != 0)
    {
        refWhy = "rename to " + refPath + ": " + std::strerror(errno);
        bOk = false;
    }
    if (!bOk)
    {
        ::unlink(temporary.c_str());
    }
    return bOk;
}

void SleepSeconds(double nSeconds)
{
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(nSeconds);
    pause.tv_nsec = static_cast<long>((nSeconds - static_cast<double>(pause.tv_sec)) * 1e9);
    // A signal ends the pause (no SA_RESTART), so a stop is seen at once.
    ::nanosleep(&pause, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    CStatOptions options;
    const int parsed = ParseStatOptions(argc, argv, options);
    if (parsed >= 0)
    {
        return parsed;
    }
    std::string name;
    uint32_t owner = 0;
    std::string refused;
    if (!RingNameOf(options.m_ring, name, refused) || !RingOwnerOf(options.m_owner, owner, refused))
    {
        std::fprintf(stderr, "kest_gfex_stat: %s\nTry 'kest_gfex_stat --help'.\n", refused.c_str());
        return kExitBadArguments;
    }
    InstallStopHandlers();
    const int64_t timeoutNs = static_cast<int64_t>(options.m_timeoutMs) * 1000000;
    CRingSnapshot before;
    bool bHaveBefore = false;
    int status = kExitDone;
    do
    {
        CStatLook look;
        look.m_ok = TakeRingSnapshot(name, owner, timeoutNs, look.m_now, look.m_why);
        if (!look.m_ok)
        {
            look.m_now.m_name = name;
            look.m_now.m_path = std::string(KEST_GFEX_RING_DIR) + name;
        }
        look.m_lpBefore = bHaveBefore && look.m_ok ? &before : nullptr;
        const std::string text = FormatStat(options.m_format, look);
        status = look.m_ok && look.m_now.m_alive ? kExitDone : kExitFailed;
        if (!look.m_ok && options.m_format != STAT_TEXT)
        {
            std::fprintf(stderr, "kest_gfex_stat: %s\n", look.m_why.c_str());
        }
        if (options.m_output.empty())
        {
            std::fputs(text.c_str(), stdout);
            if (std::fflush(stdout) != 0)
            {
                std::fprintf(stderr, "kest_gfex_stat: writing to standard output failed: %s\n", std::strerror(errno));
                return kExitFailed;
            }
        }
        else
        {
            std::string why;
            if (!ReplaceFile(options.m_output, text, why))
            {
                // A stale look would go on saying the publisher is up: gone,
                // it is a missing metric, which an alert can see.
                const bool bRemoved = ::unlink(options.m_output.c_str()) == 0;
                std::fprintf(stderr, "kest_gfex_stat: -o %s: %s%s\n", options.m_output.c_str(), why.c_str(),
                             bRemoved ? "; the earlier look there is removed" : "");
                return kExitFailed;
            }
        }
        if (look.m_ok)
        {
            before = look.m_now;
            bHaveBefore = true;
        }
        if (options.m_watch > 0.0 && g_stop == 0)
        {
            SleepSeconds(options.m_watch);
        }
    } while (options.m_watch > 0.0 && g_stop == 0);
    return status;
}
