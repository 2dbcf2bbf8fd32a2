/*
 * Turns the command line into a COptions. CLI11 holds the option definitions, checks values while
 * parsing, and writes some straight into refOpt and others into locals, which are resolved into
 * families, processors and the profile mode once the parse has succeeded. The registered families
 * supply their own help text and names, so they have to be registered before ParseOptions runs.
 * Drain probe and poll profile return before any family is chosen, and the quick run's smaller
 * defaults come last, because they depend on which options were given.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Family.h"
#include "PollProfile.h"
#include "Rounds.h"
#include "ToolCli.h"
#include "ToolVersion.h"

namespace KestBench
{

// Indexed by EFamily, so the names must stand in the order of the enum. ParseOptions uses a name's
// position here as the index into m_families.
const char* const kFamilyNames[FAM_COUNT] = {"latency", "throughput", "drain", "poll", "config"};

// Answers for registered families only. After --rounds poll it is false even for "poll", because
// loopback choices go into m_families and leave m_rounds empty.
bool COptions::Wants(const std::string& refName) const
{
    return m_allRounds || std::find(m_rounds.begin(), m_rounds.end(), refName) != m_rounds.end();
}

namespace
{

// SENDER,RECEIVER: two different processors this process may run on.
std::string CheckCpuPair(std::string& refText)
{
    // The validator's convention is an empty string for an accepted value and the message to show
    // for a refused one.
    int sender = -1;
    int receiver = -1;
    int used = 0;
    // %n stores how many characters were read, and comparing it with the length refuses trailing
    // text: "2,3x" gives two numbers but used is 3 against a size of 4. When the second number is
    // missing, sscanf returns 1 and the first test already fails.
    if (std::sscanf(refText.c_str(), "%d,%d%n", &sender, &receiver, &used) != 2 ||
        used != static_cast<int>(refText.size()) || sender < 0 || receiver < 0)
    {
        return "expected SENDER,RECEIVER (two processor numbers), got " + refText;
    }
    if (sender == receiver)
    {
        return "sender and receiver need two different processors";
    }
    // Checked against the processors this process may use, not those the machine has, so a number
    // outside a restricted affinity mask is refused here with a message instead of failing later
    // when pinning.
    const std::vector<int> allowed = AllowedCpus();
    for (int cpu : {sender, receiver})
    {
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
        {
            return "processor " + std::to_string(cpu) + " is not one this process may run on";
        }
    }
    return "";
}

} // namespace

// Definitions come first, then one parse, then the resolution of the locals. Options bound to
// refOpt keep the defaults of COptions when they are not given, so the caller should pass a fresh
// object.
int ParseOptions(int argc, char** argv, COptions& refOpt)
{
    CLI::App app{"kest_bench: the receive path of libkest_gfex_md (latency, throughput, drain rate,\n"
                  "empty-poll cost, configuration reading) beside what a program could do with the kernel\n"
                  "socket alone. It sends multicast with TTL 0 and runs only in a private network namespace\n"
                  "holding lo, v0 and v1: start it through scripts/bench or tests/netns-run.",
                  "kest_bench"};
    std::string families;
    // The help text is joined in Families() order, and each piece has to bring its own indentation
    // and final newline because it is pasted into the footer as it is.
    for (const CFamily* lpFamily : Families())
    {
        families += lpFamily->Help();
    }
    app.footer("Families of rounds (--rounds):\n"
               "  latency     one-way latency of a paced stream, 1k, 10k and 100k datagrams/s\n"
               "  throughput  a paced ladder up to the first loss; a burst received while it is sent\n"
               "  drain       a burst queued while the receiver waits, then drained (root outside a user\n"
               "              namespace for a buffer that holds it all: scripts/bench --privileged)\n"
               "  poll        the cost of a poll that finds nothing\n"
               "  config      KestStart on large generated configuration files\n" +
               families +
               "Output: the tables on standard output; samples.csv, summary.csv, latency.svg and\n"
               "receiver-stdout.log in --out.\n"
               "\n"
               "Exit status: 0 done; 1 a receiver did not start or did not stop; 2 bad arguments,\n"
               "or not in a private namespace.");
    // The tools' help layout and refusals ("kest_bench: --option: why" and
    // a pointer to --help).
    Kest_Tools::PrepareToolApp(app, "kest_bench");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.get_formatter()->column_width(34);
    app.set_version_flag(
        "--version",
        [] {
            return Kest_Tools::ToolVersionLine("kest_bench") + "\nlibkest_gfex_md " + Kest_Tools::LoadedLibraryFile();
        },
        "print the version, the library file in use, and exit");

    std::vector<std::string> rounds;
    std::string cpus;
    std::vector<std::string> profile;  // WHICH COUNT
    // Loopback names first, registered ones behind them: the resolution of --rounds below relies
    // on this order to tell the two groups apart by index.
    std::vector<std::string> familyNames(kFamilyNames, kFamilyNames + FAM_COUNT);
    for (const CFamily* lpFamily : Families())
    {
        familyNames.push_back(lpFamily->Name());
    }

    app.add_option("--out", refOpt.m_outDir,
                   "where the files go")
        ->type_name("DIR")
        ->capture_default_str();
    CLI::Option* lpReps =
        app.add_option("--reps", refOpt.m_reps,
                       "repetitions of every family")
            ->type_name("N")
            ->check(Kest_Tools::WholeNumber(1, 100))
            ->capture_default_str();
    // An exclusion in CLI11 works in both directions, so naming lpReps here is enough to refuse
    // the pair in either order.
    CLI::Option* lpQuick =
        app.add_flag("--quick", refOpt.m_quick,
                     "one short repetition: shows it works")
            ->excludes(lpReps);
    bool pollOnly = false;
    CLI::Option* lpPollOnly = app.add_flag("--poll-only", pollOnly, "as --rounds poll");
    // IsMember takes the finished name list, so a family registered after this point would be
    // refused as unknown. The delimiter splits "poll,pacing" into two values, each checked by
    // itself.
    CLI::Option* lpRounds =
        app.add_option("--rounds", rounds,
                       "families to run (default: all)")
            ->type_name("LIST")
            ->delimiter(',')
            ->check(CLI::IsMember(familyNames))
            ->excludes(lpPollOnly);
    CLI::Option* lpCpus =
        app.add_option("--cpus", cpus,
                       "processors (default: the two most\nidle, never the first)")
            ->type_name("SENDER,RECEIVER")
            ->check(CLI::Validator(CheckCpuPair, ""));
    CLI::Option* lpBudget =
        app.add_option("--budget", refOpt.m_timeBudget,
                       "time budget: later rounds are skipped")
            ->type_name("SECONDS")
            ->check(Kest_Tools::WholeNumber(10, 3600))
            ->capture_default_str();
    // A key line is about 12 bytes and a re-entry about 16: the largest
    // files stay below the 1 MiB a configuration file may have.
    CLI::Option* lpKeys =
        app.add_option("--config-keys", refOpt.m_configKeys,
                       "config: distinct keys of a section")
            ->type_name("LIST")
            ->delimiter(',')
            ->check(Kest_Tools::WholeNumber(1, 80000))
            ->capture_default_str()
            ->excludes(lpPollOnly);
    // The limits follow from the sizes above: 60000 re-entries of 16 bytes make 960000 bytes, as
    // do 80000 keys of 12, and 1 MiB is 1048576. Longer generated lines would call for lower
    // limits.
    CLI::Option* lpReentries =
        app.add_option("--config-reentries", refOpt.m_configReentries,
                       "config: section re-entries")
            ->type_name("LIST")
            ->delimiter(',')
            ->check(Kest_Tools::WholeNumber(1, 60000))
            ->capture_default_str()
            ->excludes(lpPollOnly);
    // Takes exactly two values of different kinds. application_index ties each check to its own
    // position; without it the mode name would also have to pass as a whole number.
    CLI::Option* lpProfile =
        app.add_option("--poll-profile", profile,
                       "for callgrind: COUNT polls of one receive\nmode, empty (MODE) or each delivering a\n"
                       "datagram (MODE-data); bare: a bare recv.\nMODE: socket burst stamp burst-stamp\n"
                       "publish burst-publish ring ring-stamp,\nxdp xdp-stamp (root)")
            ->type_name("WHICH COUNT")
            ->expected(2)
            ->check(CLI::IsMember(PollProfileNames()).application_index(0))
            ->check(Kest_Tools::WholeNumber(1, 1000000000).application_index(1));
    CLI::Option* lpProbe =
        app.add_option("--drain-probe", refOpt.m_drainProbe,
                       "root: ROUNDS paired xdp drains of a queued\nbacklog without and with stamps, by a host\n"
                       "doing nothing but KestRxTime; ns a frame")
            ->type_name("ROUNDS")
            ->check(Kest_Tools::WholeNumber(1, 1000));
    // Both special modes replace the normal run, so combining them with an option that shapes that
    // run is refused rather than ignored. A new option for the rounds belongs in this list too.
    for (CLI::Option* lpOther : {lpReps, lpQuick, lpPollOnly, lpRounds, lpCpus, lpBudget, lpKeys, lpReentries})
    {
        lpProfile->excludes(lpOther);
        lpProbe->excludes(lpOther);
    }
    lpProbe->excludes(lpProfile);

    // Zero or more is an exit status to hand back, for example after --help or a bad command line;
    // a negative value means the parse succeeded.
    const int parsed = Kest_Tools::ParseToolArgs(app, argc, argv);
    if (parsed >= 0)
    {
        return parsed;
    }

    // Accepted values start at 1 and the default is 0, so a positive number means the option was
    // given. The families stay at their defaults on this path, so the caller has to look at
    // m_drainProbe before them.
    if (refOpt.m_drainProbe > 0)
    {
        return -1;
    }
    // The vector is either empty or holds both values. The count has already passed its range
    // check, which is why strtol runs without an error test.
    if (profile.size() == 2)
    {
        refOpt.m_profileWhich = profile[0];
        refOpt.m_profileCount = std::strtol(profile[1].c_str(), nullptr, 10);
        return -1;
    }
    // Any explicit choice first clears the defaults, so what is named is all that runs. With
    // --poll-only, m_rounds stays empty and m_allRounds is false, which turns off the registered
    // families as well.
    if (pollOnly || !rounds.empty())
    {
        std::fill(refOpt.m_families, refOpt.m_families + FAM_COUNT, false);
        refOpt.m_allRounds = false;
        if (pollOnly)
        {
            refOpt.m_families[FAM_POLL] = true;
        }
        for (const std::string& name : rounds)
        {
            // The search cannot miss, since IsMember has checked the name. "drain" is at index 2
            // and sets m_families[2]; "pacing" lies at FAM_COUNT or beyond and goes into m_rounds
            // by name. A repeated name does no harm to Wants, which only looks for a match.
            const long index = std::find(familyNames.begin(), familyNames.end(), name) - familyNames.begin();
            if (index < FAM_COUNT)
            {
                refOpt.m_families[index] = true;
            }
            else
            {
                refOpt.m_rounds.push_back(name);
            }
        }
    }
    // CheckCpuPair has accepted this text, so both numbers are read. Without --cpus both fields
    // remain -1, which leaves the choice to the benchmark.
    if (!cpus.empty())
    {
        (void)std::sscanf(cpus.c_str(), "%d,%d", &refOpt.m_cpuSender, &refOpt.m_cpuReceiver);
    }
    // Overwriting m_reps loses nothing because --reps and --quick exclude each other. The
    // configuration lists may be given together with --quick, so they shrink only when their
    // option is absent.
    if (refOpt.m_quick)
    {
        refOpt.m_reps = 1;
        if (lpKeys->count() == 0)
        {
            refOpt.m_configKeys = {200, 1000};
        }
        if (lpReentries->count() == 0)
        {
            refOpt.m_configReentries = {200, 1000};
        }
    }
    return -1;
}

} // namespace KestBench
