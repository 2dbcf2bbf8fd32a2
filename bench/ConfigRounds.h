// How long KestStart takes to read a configuration file, against the number
// of distinct keys in a section and the number of section re-entries. The
// library is reached through its public interface only: each start runs in
// a child of its own, on a generated file, and nothing is sent.
#ifndef KEST_BENCH_CONFIG_ROUNDS_H
#define KEST_BENCH_CONFIG_ROUNDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Stats.h"

namespace KestBench
{

CConfigResults RunConfigRounds(const std::vector<int>& refKeys, const std::vector<int>& refReentries,
                               const std::string& refDir, const std::string& refStdoutLog, int nCpu,
                               int64_t nBudgetEnd);

} // namespace KestBench

#endif // KEST_BENCH_CONFIG_ROUNDS_H
