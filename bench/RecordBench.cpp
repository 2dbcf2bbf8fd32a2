// kest_record_bench: the recorder's benchmark (RecordBench.h lists the
// families). Every datagram it makes the simulator send goes to loopback
// with TTL 0, and only inside a private network namespace holding lo, v0
// and v1 (scripts/bench --record, tests/netns-run, tests/root-run); the rate
// families send nothing at all.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "PrivateNamespace.h"
#include "RecordBench.h"
#include "ToolCli.h"

using namespace KestRecordBench;

namespace KestRecordBench
{
// Turns the command line into one CContext, which the family functions share, and folds their
// results into one exit status. main works in a fixed order: options, then the network namespace
// before anything can be sent, then the tools, the folders and the processors. Each family reads
// its paths, processors and sample sizes from the context and adds figures to the context's
// report, which goes to record.csv once, after the last family. A family that fails does not stop
// the ones after it.
const char* const kFamilies[5] = {"rate", "disk", "tcpdump", "hour", "replay"};
}

namespace
{

#ifndef KEST_RECORD_BENCH_TOOLS
// Used twice: as the default that the help shows for --tools, and as the folder main falls back to
// when the option was not given.
#define KEST_RECORD_BENCH_TOOLS ""
#endif

// Binds every option to a field of refOpt. An option that was not given leaves the COptions
// default, and main relies on that to tell "not given" (0 or empty) from a chosen value. A result
// >= 0 is the exit status main returns at once; a negative one means go on.
int ParseOptions(int argc, char** argv, COptions& refOpt)
{
    CLI::App app{"kest_record_bench: what the recorder kest_gfex_record costs, measured. Its sustained rate from\n"
                 "a ring the benchmark writes itself (tmpfs, the work folder's disk), a warm drain, the bytes a\n"
                 "datagram takes on file, the machine's CPU beside tcpdump behind the feed service, an hour at\n"
                 "100 000 datagrams/s extrapolated from a sample, and a replay's spacing against the recording's.\n"
                 "It sends multicast with TTL 0 and runs only in a private network namespace holding lo, v0 and\n"
                 "v1: start it through scripts/bench --record (--privileged for the tcpdump family).",
                 "kest_record_bench"};
    Kest_Tools::PrepareToolApp(app, "kest_record_bench");
    app.footer("Families (--families, comma-separated; default all):\n"
               "  rate     the recorder (--spin, pinned) against the benchmark's slot writer into a tmpfs: paced\n"
               "           rounds at rising rates, the unpaced writer, a warm drain, the bytes a datagram takes\n"
               "  disk     the paced rounds into the work folder's disk, beside the disk's own write rate\n"
               "  tcpdump  paired rounds behind kest_gfex_feed: no capture, the recorder, tcpdump, both; CPU per\n"
               "           datagram, loss, stamps (root outside a user namespace, tcpdump installed)\n"
               "  hour     100 000 datagrams/s for the sample (-G, -z gzip, xz on a slice), extrapolated\n"
               "  replay   a paced stream recorded, replayed at speed 1, recorded again: the gaps compared\n"
               "\n"
               "Writes record.csv (every figure) to --out; scripts/bench --record keeps what it prints in\n"
               "record.txt there.");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.add_flag("--quick", refOpt.m_quick, "a few seconds a family, small samples: shows that it works");
    app.add_option("--out", refOpt.m_out, "folder of record.csv and, by default, of the disk family's files")
        ->capture_default_str();
    // default_str changes only what the help prints; m_tools stays empty until main fills it.
    app.add_option("--tools", refOpt.m_tools, "folder of kest_gfex_record, kest_gfex_feed and kest_gfex_sim")
        ->default_str(KEST_RECORD_BENCH_TOOLS);
    app.add_option("--disk-dir", refOpt.m_diskDir, "where the disk and hour families write (default OUT/record-disk)");
    app.add_option("--tmpfs-dir", refOpt.m_tmpfsDir, "a folder on a tmpfs for the other families' files")
        ->capture_default_str();
    app.add_option("--families", refOpt.m_families, "families to run")
        ->delimiter(',')
        ->check(CLI::IsMember({"rate", "disk", "tcpdump", "hour", "replay"}));
    // The range starts at 1, so a 0 in m_reps can only mean that the option is absent;
    // CContext::Reps depends on this.
    app.add_option("--reps", refOpt.m_reps, "repetitions of the rate ladders (default 3) and of the tcpdump "
                                            "rounds (default 5); 1 with --quick")
        ->check(CLI::Range(1, 100));
    app.add_option("--hour-seconds", refOpt.m_hourSeconds, "the hour family's sample (default 60, 3 with --quick)")
        ->check(CLI::Range(1.0, 3600.0));
    app.add_option("--cpus", refOpt.m_cpus, "processors to hand out, in this order (default: the most idle, never "
                                            "the first)")
        ->delimiter(',');
    return Kest_Tools::ParseToolArgs(app, argc, argv);
}

bool Wanted(const COptions& refOpt, const char* lpFamily)
{
    return refOpt.m_families.empty() ||
           std::find(refOpt.m_families.begin(), refOpt.m_families.end(), lpFamily) != refOpt.m_families.end();
}

// An effective user id of 0 is not enough: inside a user namespace an ordinary user can be mapped
// to 0, so the map itself is read as well.
bool RealRoot()
{
    if (geteuid() != 0)
    {
        return false;
    }
    // The initial user namespace maps every identifier onto itself.
    const std::string map = ReadText("/proc/self/uid_map");
    unsigned long long inside = 1, outside = 1, count = 0;
    // Only the identity map of the full range passes. "0 0 4294967295" is real root; "0 1000 1",
    // user 1000 shown as root, fails on outside. Text that does not yield three numbers counts as
    // not root.
    return std::sscanf(map.c_str(), "%llu %llu %llu", &inside, &outside, &count) == 3 && inside == 0 &&
           outside == 0 && count == 4294967295ull;
}

} // namespace

int main(int argc, char** argv)
{
    CContext context;
    COptions& opt = context.m_opt;
    const int parsed = ParseOptions(argc, argv, opt);
    if (parsed >= 0)
    {
        return parsed;
    }
    // Checked before any folder is made or any process started, so a refused run leaves nothing
    // behind.
    if (!KestInPrivateNamespace())
    {
        std::fprintf(stderr, "kest_record_bench: this network namespace has interfaces besides lo, v0 and v1: not a\n"
                             "private namespace, so nothing is sent. Run it through scripts/bench --record or\n"
                             "tests/netns-run.\n");
        return 2;
    }
    if (opt.m_tools.empty())
    {
        opt.m_tools = KEST_RECORD_BENCH_TOOLS;
    }
    context.m_record = opt.m_tools + "/kest_gfex_record";
    context.m_feed = opt.m_tools + "/kest_gfex_feed";
    context.m_sim = opt.m_tools + "/kest_gfex_sim";
    // All three are checked whatever families were asked for, so a missing tool shows now and not
    // after minutes of measuring.
    for (const std::string& refTool : {context.m_record, context.m_feed, context.m_sim})
    {
        if (::access(refTool.c_str(), X_OK) != 0)
        {
            std::fprintf(stderr, "kest_record_bench: %s cannot be run: build the tools, or name their folder "
                                 "with --tools\n",
                         refTool.c_str());
            return 1;
        }
    }
    if (opt.m_hourSeconds == 0)
    {
        opt.m_hourSeconds = opt.m_quick ? 3 : 60;
    }
    // The folder has to exist before realpath, which fails on a missing path.
    if (!MakeDirs(opt.m_out))
    {
        return 1;
    }
    char resolved[PATH_MAX];
    // StartFeed runs the feed inside a family's own folder, where a relative path would point
    // elsewhere. The default disk folder below is built from the resolved path for the same
    // reason.
    if (realpath(opt.m_out.c_str(), resolved) != nullptr)
    {
        opt.m_out = resolved;
    }
    if (opt.m_diskDir.empty())
    {
        opt.m_diskDir = opt.m_out + "/record-disk";
    }
    if (!MakeDirs(opt.m_diskDir) || !MakeDirs(opt.m_tmpfsDir))
    {
        return 1;
    }
    // A child that ends early must not end the run.
    signal(SIGPIPE, SIG_IGN);
    context.m_root = RealRoot();
    context.m_allowed = AllowedCpus();
    if (opt.m_cpus.empty())
    {
        context.m_cpus = CpusByIdleness(context.m_allowed);
    }
    else
    {
        // The order given is kept, because CContext::Cpu hands processors out by role index. With
        // --cpus 4,5,6 the replay family puts its publisher on 4, its recorder on 5 and its sender
        // on 6.
        for (int cpu : opt.m_cpus)
        {
            if (std::find(context.m_allowed.begin(), context.m_allowed.end(), cpu) == context.m_allowed.end())
            {
                std::fprintf(stderr, "kest_record_bench: --cpus: processor %d is not one this process may run on\n",
                             cpu);
                return 2;
            }
        }
        context.m_cpus = opt.m_cpus;
    }
    CReport& report = context.m_report;
    struct utsname name;
    uname(&name);
    report.Print("kest_record_bench%s: kernel %s, %zu processors allowed, load average %s at the start\n",
                 opt.m_quick ? " --quick" : "", name.release, context.m_allowed.size(), LoadAverage().c_str());
    std::string order;
    for (int cpu : context.m_cpus)
    {
        order += (order.empty() ? "" : ",") + std::to_string(cpu);
    }
    report.Print("processors handed out in this order: %s; %s\n", order.c_str(),
                 context.m_root ? "real root (no user namespace)" : "in a user namespace");
    if (opt.m_quick)
    {
        report.Print("--quick: samples too small for any figure or target of this run to mean anything\n");
    }

    const int64_t start = NowNs();
    bool ok = true;
    if (Wanted(opt, "rate") || Wanted(opt, "disk"))
    {
        // The call stands to the left of && so that it runs whatever ok already is; the other way
        // round, one failure would skip every later family. The two ring families share this one
        // call.
        ok = RunRingFamilies(context, Wanted(opt, "rate"), Wanted(opt, "disk")) && ok;
    }
    if (Wanted(opt, "tcpdump"))
    {
        ok = RunTcpdumpFamily(context) && ok;
    }
    if (Wanted(opt, "hour"))
    {
        ok = RunHourFamily(context) && ok;
    }
    if (Wanted(opt, "replay"))
    {
        ok = RunReplayFamily(context) && ok;
    }
    report.Print("\nrun: %.0f s, load average %s at the end%s\n", static_cast<double>(NowNs() - start) / 1e9,
                 LoadAverage().c_str(), ok ? "" : "; SOME ROUNDS FAILED (lines above say why)");
    // Written even when a family failed, so the figures gathered up to then are kept.
    if (!report.WriteCsv(opt.m_out + "/record.csv"))
    {
        return 1;
    }
    return ok ? 0 : 1;
}
