// kest_bench's command line. Its --help, generated from the definitions in
// Options.cpp, is the one description of the options.
#ifndef KEST_BENCH_OPTIONS_H
#define KEST_BENCH_OPTIONS_H

#include <string>
#include <vector>

namespace KestBench
{

// The loopback families of rounds, which share one run and one report
// (Report.cpp); every repetition runs each selected one once, in this
// order, except FAM_CONFIG, which runs once after the repetitions. The
// families of their own (veth, ring, pacing, ...) register themselves
// (Family.h).
enum EFamily
{
    FAM_LATENCY,
    FAM_THROUGHPUT,
    FAM_DRAIN,
    FAM_POLL,
    FAM_CONFIG,
    FAM_COUNT
};

extern const char* const kFamilyNames[FAM_COUNT];

struct COptions
{
    std::string m_outDir = ".";
    int m_reps = 8;
    bool m_quick = false;
    bool m_families[FAM_COUNT] = {true, true, true, true, true};
    // The registered families asked for by name; all when m_allRounds.
    std::vector<std::string> m_rounds;
    bool m_allRounds = true;
    bool Wants(const std::string& refName) const;
    int m_cpuSender = -1;  // both -1: chosen by the benchmark
    int m_cpuReceiver = -1;
    int m_timeBudget = 240;
    std::vector<int> m_configKeys = {1000, 5000, 20000};
    std::vector<int> m_configReentries = {500, 2000, 8000};
    std::string m_profileWhich;  // set: --poll-profile, the callgrind mode
    long m_profileCount = 0;
    int m_drainProbe = 0;        // set: --drain-probe, its paired rounds
};

// Fills refOpt from the command line. Returns -1 when the run should go on,
// otherwise the exit status: 0 after --help, 2 for a bad command line (the
// message names the option).
int ParseOptions(int argc, char** argv, COptions& refOpt);

} // namespace KestBench

#endif // KEST_BENCH_OPTIONS_H
