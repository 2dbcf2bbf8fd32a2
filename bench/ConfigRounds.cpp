/*
 * Generates configuration files of growing size and times how long the library takes to start on
 * each. RunConfigRounds measures a minimal file first, then hands two lists of sizes to
 * MeasureSeries, which builds each text in memory and passes it to MeasureFile; that writes the
 * file and calls TimeOneStart up to three times. A try forks a child that runs RunTimedStart under
 * an address-space limit, and the child's figures come back through g_shared, which must therefore
 * be mapped before a round begins. Trouble ends up as a note in the row, not as an error return.
 */
#include "ConfigRounds.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Rounds.h"

namespace KestBench
{

namespace
{

const int kSections = 64;               // the re-entries cycle over these
const int kCapSeconds = 30;             // a start that takes longer is stopped
const rlim_t kAddressLimit = 4ULL << 30; // and one that grows past this fails
const double kRetryBelowMs = 2000;      // faster starts are tried three times

// The five keys of a working start, last in the file: whatever a reader
// makes of the lines before, section config ends holding them.
std::string FiveKeys(int nCpu)
{
    char text[256];
    std::snprintf(text, sizeof(text), "log_level=1\ncpucore=%d\nmulticast_addr=%s\nmulticast_port=%u\nlocal_addr=%s\n",
                  nCpu, kLoopback.m_group, kConfigPort, kLoopback.m_local);
    return text;
}

// Section config with nKeys distinct keys the library does not know.
std::string KeysFile(int nKeys, int nCpu)
{
    // A key line is 10 bytes long, so 20000 keys make about 200 kB. The six digits keep the names
    // distinct and of equal length up to 999999.
    std::string text = "[config]\n";
    char line[32];
    for (int i = 0; i < nKeys; ++i)
    {
        std::snprintf(line, sizeof(line), "k%06d=1\n", i);
        text += line;
    }
    return text + FiveKeys(nCpu);
}

// kSections sections made, then nReentries re-entries cycling over them,
// each with one new key; section config comes last, made afresh.
std::string ReentriesFile(int nReentries, int nCpu)
{
    std::string text;
    char line[32];
    // With the sections made up front, the entries written by the next loop are all re-entries;
    // none of them is the first sight of a section.
    for (int s = 0; s < kSections; ++s)
    {
        std::snprintf(line, sizeof(line), "[s%02d]\n", s);
        text += line;
    }
    for (int i = 0; i < nReentries; ++i)
    {
        // Entry 70 goes to section 70 % 64 = 6 and becomes [s06] with key r000070. With 8000
        // entries each section gathers 8000 / 64 = 125 keys.
        std::snprintf(line, sizeof(line), "[s%02d]\nr%06d=1\n", i % kSections, i);
        text += line;
    }
    return text + "[config]\n" + FiveKeys(nCpu);
}

// Counts newline characters. The generated texts end in one, so this equals the number of lines: 6
// for the base file.
uint64_t CountLines(const std::string& refText)
{
    uint64_t lines = 0;
    for (char c : refText)
    {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// Outcome of one child. Time and return code are filled only when m_finished is true; a start that
// KestStart itself refused still counts as finished and shows in m_rc.
struct CTry
{
    bool m_finished = false;  // false: stopped at the cap, or the child failed
    bool m_outOfMemory = false;
    double m_ms = 0;
    int m_rc = 0;
    long m_peakRssKb = 0;
};

CTry TimeOneStart(const CChildSpec& refChild)
{
    CTry result;
    // -1 stands for "no time filed": a child that dies inside KestStart leaves it there, and the
    // check on took then fails the try.
    g_shared->m_startNs.store(-1);
    g_shared->m_startRc.store(0);
    // Output still buffered here would be copied into the child by fork and could come out a
    // second time.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
    {
        std::perror("fork");
        return result;
    }
    if (pid == 0)
    {
        RedirectStdout(refChild.m_stdoutLog);
        const struct rlimit limit = {kAddressLimit, kAddressLimit};
        (void)setrlimit(RLIMIT_AS, &limit);
        // _exit ends the child without the exit handlers and stdio buffers it inherited from the
        // parent.
        _exit(RunTimedStart(refChild));
    }
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof(usage));
    const int64_t deadline = NowNs() + kCapSeconds * 1000000000LL;
    pid_t done = 0;
    // Polls about once a millisecond instead of blocking, so that the cap can be enforced. The
    // sleep does not blur the result, since the child times KestStart itself. wait4 reports the
    // usage of this one child, not a sum over earlier ones.
    while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 && NowNs() < deadline)
    {
        usleep(1000);
    }
    if (done == 0)
    {
        kill(pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind and it is gone before the next
        // file is timed.
        waitpid(pid, nullptr, 0);
        return result;
    }
    result.m_peakRssKb = usage.ru_maxrss;
    const int64_t took = g_shared->m_startNs.load();
    if (done != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || took < 0)
    {
        // An allocation refused under the address-space limit ends the child.
        result.m_outOfMemory = WIFSIGNALED(status);
        return result;
    }
    result.m_finished = true;
    result.m_ms = static_cast<double>(took) / 1e6;
    result.m_rc = g_shared->m_startRc.load();
    return result;
}

// Writes the file, times its start up to three times, removes it.
CConfigRow MeasureFile(int nSize, const std::string& refText, const std::string& refPath, CChildSpec& refChild)
{
    CConfigRow row;
    row.m_size = nSize;
    row.m_lines = CountLines(refText);
    row.m_bytes = refText.size();
    FILE* lpFile = std::fopen(refPath.c_str(), "w");
    if (lpFile == nullptr || std::fwrite(refText.data(), 1, refText.size(), lpFile) != refText.size())
    {
        if (lpFile != nullptr)
        {
            std::fclose(lpFile);
        }
        row.m_note = "could not write " + refPath;
        return row;
    }
    std::fclose(lpFile);
    refChild.m_config = refPath;
    // Keeps the fastest try, with the memory and return code of that same try. A first try of 2500
    // ms is above kRetryBelowMs and ends the loop at one; a failure after a good try ends it too
    // but leaves the good figures in place.
    for (int t = 0; t < 3; ++t)
    {
        const CTry one = TimeOneStart(refChild);
        if (!one.m_finished)
        {
            if (row.m_tries == 0)
            {
                row.m_note = one.m_outOfMemory ? "failed: ran out of its " + std::to_string(kAddressLimit >> 30) +
                                                     " GiB address space"
                                               : "stopped after " + std::to_string(kCapSeconds) + " s";
            }
            break;
        }
        ++row.m_tries;
        if (row.m_startMs < 0 || one.m_ms < row.m_startMs)
        {
            row.m_startMs = one.m_ms;
            row.m_peakRssKb = one.m_peakRssKb;
            row.m_rc = one.m_rc;
        }
        if (one.m_ms > kRetryBelowMs)
        {
            break;
        }
    }
    std::remove(refPath.c_str());
    return row;
}

// Appends one row for each size, measured or skipped. Once skip is set it holds for the rest of
// the series. The budget is looked at only between files, so a file already begun may run past it.
void MeasureSeries(const std::vector<int>& refSizes, bool bReentries, const std::string& refDir, int nCpu,
                   int64_t nBudgetEnd, CChildSpec& refChild, std::vector<CConfigRow>& refRows, bool& refBudgetHit)
{
    std::string skip;
    for (int size : refSizes)
    {
        if (skip.empty() && NowNs() > nBudgetEnd)
        {
            skip = "skipped: time budget reached";
            refBudgetHit = true;
        }
        if (!skip.empty())
        {
            CConfigRow row;
            row.m_size = size;
            row.m_note = skip;
            refRows.push_back(row);
            continue;
        }
        const std::string text = bReentries ? ReentriesFile(size, nCpu) : KeysFile(size, nCpu);
        const std::string path =
            refDir + (bReentries ? "/config_reentries_" : "/config_keys_") + std::to_string(size) + ".ini";
        refRows.push_back(MeasureFile(size, text, path, refChild));
        // Without a completed try the remaining sizes are skipped, which saves up to 30 s for
        // each.
        if (refRows.back().m_tries == 0)
        {
            skip = "skipped: a smaller file was not read in time";
        }
        std::fputc('.', stderr);
    }
}

} // namespace

CConfigResults RunConfigRounds(const std::vector<int>& refKeys, const std::vector<int>& refReentries,
                               const std::string& refDir, const std::string& refStdoutLog, int nCpu,
                               int64_t nBudgetEnd)
{
    CConfigResults results;
    results.m_ran = true;
    results.m_sections = kSections;
    results.m_capSeconds = kCapSeconds;
    CChildSpec child;
    child.m_rx = RX_LIB_POLL;
    child.m_cpu = nCpu;
    child.m_stdoutLog = refStdoutLog;
    // The base file holds just the five keys and is measured whatever the budget says. The same
    // child description serves all files; MeasureFile points its m_config at the current one.
    results.m_base = MeasureFile(5, "[config]\n" + FiveKeys(nCpu), refDir + "/config_base.ini", child);
    MeasureSeries(refKeys, false, refDir, nCpu, nBudgetEnd, child, results.m_keys, results.m_budgetHit);
    // Skipping starts afresh for this series: a key file that failed does not hold it back, while
    // a spent budget does.
    MeasureSeries(refReentries, true, refDir, nCpu, nBudgetEnd, child, results.m_reentries, results.m_budgetHit);
    return results;
}

} // namespace KestBench
