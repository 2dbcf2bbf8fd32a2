// A family of rounds of its own: a file that defines one CFamily and
// registers it with one line (KEST_BENCH_FAMILY), and that file's line in
// bench/CMakeLists.txt. kest_bench then offers it in --rounds and --help,
// prepares it once, runs its rounds in every repetition (or once after them)
// and appends its report to the tables and summary.csv. The loopback
// families (latency, throughput, drain, poll, config) share one run and one
// report (Report.cpp); VethRounds.cpp, RingRounds.cpp and PacingRounds.cpp
// are families of their own.
#ifndef KEST_BENCH_FAMILY_H
#define KEST_BENCH_FAMILY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"

namespace KestBench
{

// What a run gives every family.
struct CFamilyContext
{
    const COptions& m_opt;
    std::vector<int> m_allowedCpus; // before the sender pinned itself
    int m_senderCpu;                // -1 when nothing is pinned
    int m_receiverCpu;              // -1 when nothing is pinned
    std::string m_stdoutLog;        // where the receiver children's standard output goes
    int64_t m_budgetEnd;            // NowNs() past which rounds are skipped
    bool m_budgetHit;
};

class CFamily
{
public:
    virtual ~CFamily() = default;
    // Its --rounds name and its --help lines (each starting with the name).
    virtual const char* Name() const = 0;
    virtual const char* Help() const = 0;
    // Its place among the families of a repetition, and in the tables.
    virtual int Order() const = 0;
    // Once: the links, configuration files and processors it needs; a line
    // saying why when it cannot run.
    virtual void Prepare(CFamilyContext&) {}
    // One repetition of its rounds (nRep from 0), or, for a family that runs
    // once after the repetitions, nRep -1.
    virtual bool Once() const { return false; }
    virtual void Run(CFamilyContext&, int) {}
    // Its tables on standard output and its figures into lpSummary.
    virtual void Report(CFamilyContext&, FILE*) {}
};

// The families registered, in their order.
std::vector<CFamily*> Families();

struct CFamilyRegistration
{
    explicit CFamilyRegistration(CFamily& refFamily);
};

#define KEST_BENCH_FAMILY(object) const CFamilyRegistration s_familyRegistration(object)

} // namespace KestBench

#endif // KEST_BENCH_FAMILY_H
