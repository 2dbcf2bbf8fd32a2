// The benchmark's statistics and the target lines it prints: each paired
// target shows the spread of its per-round ratios as first and third
// quartile beside the extremes, in the order min <= q1 <= median <= q3 <= max.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Stats.h"
#include "ToolProcess.h"

namespace
{

struct CQuartileCase
{
    std::vector<double> m_values;
    double m_q;
    double m_expected;
};

TEST(BenchReportTest, QuartileOfTakesTheNearestRankOfTheSortedValues)
{
    const std::vector<CQuartileCase> cases = {
        {{}, 0.25, 0},
        {{7}, 0.25, 7},
        {{7}, 0.75, 7},
        {{5, 1, 4, 2, 3}, 0.25, 2},  // unsorted on entry
        {{5, 1, 4, 2, 3}, 0.75, 4},
        {{5, 1, 4, 2, 3}, 0.0, 1},
        {{5, 1, 4, 2, 3}, 1.0, 5},
        {{4, 3, 2, 1}, 0.25, 2},  // rank 0.75 rounds to 1
        {{4, 3, 2, 1}, 0.75, 3},  // rank 2.25 rounds to 2
        {{1.2, 0.9, 1.0, 1.1, 0.95, 1.05, 1.3, 1.01}, 0.25, 1.0},  // rank 2.25 of 0.9 0.95 1.0 ...
        {{1.2, 0.9, 1.0, 1.1, 0.95, 1.05, 1.3, 1.01}, 0.75, 1.1},
    };
    for (const CQuartileCase& c : cases)
    {
        EXPECT_DOUBLE_EQ(KestBench::QuartileOf(c.m_values, c.m_q), c.m_expected)
            << c.m_values.size() << " values, q " << c.m_q;
    }
}

struct CTargetLine
{
    const char* m_what;
    std::regex m_pattern;  // groups: median, q1, q3, min, max
};

// A quick run of the latency and empty-poll families: every target line of
// both carries its quartiles, and they lie in order within the extremes
// (the empty poll pairs many batches even in a quick run).
TEST(BenchReportTest, TargetLinesShowThePairedQuartiles)
{
    CToolProcess bench;
    ASSERT_TRUE(bench.Start({KEST_BENCH_PATH, "--quick", "--rounds", "latency", "--rounds", "poll", "--out", "."},
                            "bench.out", "bench.err"));
    ASSERT_EQ(bench.Wait(60000), 0) << ReadFile("bench.err");
    const std::string out = ReadFile("bench.out");
    const std::string n = "([0-9]+\\.[0-9]+)";
    const std::vector<CTargetLine> lines = {
        {"latency", std::regex("p(?:50|99) " + n + " x busy  \\[(?:met|MISSED)\\]  \\(<= 1\\.030; quartiles " + n +
                               "\\.\\." + n + "; rounds " + n + "\\.\\." + n + "\\)")},
        {"empty poll", std::regex("empty KestRecv [0-9.]+ x bare recv  \\[(?:met|MISSED)\\]  \\(<= 1\\.030; paired "
                                  "batches: median " +
                                  n + ", quartiles " + n + "\\.\\." + n + ", batches " + n + "\\.\\." + n + "\\)")},
    };
    for (const CTargetLine& line : lines)
    {
        int found = 0;
        for (std::sregex_iterator it(out.begin(), out.end(), line.m_pattern), end; it != end; ++it, ++found)
        {
            const double median = std::stod((*it)[1]);
            const double q1 = std::stod((*it)[2]);
            const double q3 = std::stod((*it)[3]);
            const double lo = std::stod((*it)[4]);
            const double hi = std::stod((*it)[5]);
            EXPECT_LE(lo, q1) << it->str();
            EXPECT_LE(q1, median) << it->str();
            EXPECT_LE(median, q3) << it->str();
            EXPECT_LE(q3, hi) << it->str();
            EXPECT_GT(lo, 0) << it->str();
        }
        // Latency: two ways of driving the library, p50 and p99, one rate.
        EXPECT_EQ(found, std::string(line.m_what) == "latency" ? 4 : 1) << line.m_what << " in:\n" << out;
    }
}

} // namespace
