/*
 * Reduces each round's samples to a few percentiles filed under the round's block number, then
 * compares two cells by dividing the values they hold for the same block. Zero stands for a block
 * without a result; the ratio functions drop it, so their output can be shorter than the number of
 * blocks and its positions are not block numbers. Percentile expects sorted input, which the
 * functions that add a block provide by sorting a copy.
 */
#include "Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KestBench
{

namespace
{

void AddPercentiles(std::vector<std::vector<double>>& refBlocks, size_t nBlock, const std::vector<int64_t>& refRound)
{
    // The index must stay equal to the block number, so skipped blocks become rows of zeros: a
    // first call with block 2 also creates rows 0 and 1.
    if (refBlocks.size() <= nBlock)
    {
        refBlocks.resize(nBlock + 1, std::vector<double>(kPairPcts, 0.0));
    }
    // Comes after the resize so that an empty round still has its row of zeros.
    if (refRound.empty())
    {
        return;
    }
    std::vector<int64_t> sorted = refRound;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kPairPcts; ++i)
    {
        refBlocks[nBlock][i] = static_cast<double>(Percentile(sorted, kPcts[i]));
    }
}

std::vector<double> RatiosOf(const std::vector<std::vector<double>>& refCell,
                             const std::vector<std::vector<double>>& refBase, int nPct)
{
    std::vector<double> ratios;
    // Blocks that only one of the cells has reached have no partner and are left out.
    const size_t blocks = std::min(refCell.size(), refBase.size());
    for (size_t b = 0; b < blocks; ++b)
    {
        const double value = refCell[b][nPct];
        const double base = refBase[b][nPct];
        if (value > 0 && base > 0)
        {
            ratios.push_back(value / std::max(1.0, base));
        }
    }
    return ratios;
}

} // namespace

void CLatencyCell::AddStampBlock(size_t nBlock, const std::vector<int64_t>& refRoundStamps)
{
    AddPercentiles(m_stampBlockPct, nBlock, refRoundStamps);
}

std::vector<double> PairedStampRatios(const CLatencyCell& refCell, const CLatencyCell& refBase, int nPct)
{
    return RatiosOf(refCell.m_stampBlockPct, refBase.m_stampBlockPct, nPct);
}

// Follows the same steps as AddPercentiles, on m_blockPct. The pooled m_lat is not touched here.
void CLatencyCell::AddBlock(size_t nBlock, const std::vector<int64_t>& refRoundLat)
{
    if (m_blockPct.size() <= nBlock)
    {
        m_blockPct.resize(nBlock + 1, std::vector<double>(kPairPcts, 0.0));
    }
    if (refRoundLat.empty())
    {
        return;
    }
    std::vector<int64_t> sorted = refRoundLat;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kPairPcts; ++i)
    {
        m_blockPct[nBlock][i] = static_cast<double>(Percentile(sorted, kPcts[i]));
    }
}

std::vector<double> PairedRatios(const CLatencyCell& refCell, const CLatencyCell& refBase, int nPct)
{
    std::vector<double> ratios;
    const size_t blocks = std::min(refCell.m_blockPct.size(), refBase.m_blockPct.size());
    for (size_t b = 0; b < blocks; ++b)
    {
        const double value = refCell.m_blockPct[b][nPct];
        const double base = refBase.m_blockPct[b][nPct];
        // A percentile of zero or below on either side drops the whole block, which also keeps the
        // division away from zero.
        if (value > 0 && base > 0)
        {
            ratios.push_back(value / std::max(1.0, base));
        }
    }
    return ratios;
}

std::vector<double> PairedRatios(const CDrainCell& refCell, const CDrainCell& refBase)
{
    std::vector<double> ratios;
    const size_t blocks = std::min(refCell.m_rate.size(), refBase.m_rate.size());
    for (size_t b = 0; b < blocks; ++b)
    {
        if (refCell.m_rate[b] > 0 && refBase.m_rate[b] > 0)
        {
            ratios.push_back(refCell.m_rate[b] / refBase.m_rate[b]);
        }
    }
    return ratios;
}

int64_t Percentile(const std::vector<int64_t>& refSorted, double dP)
{
    if (refSorted.empty())
    {
        return 0;
    }
    // Nearest rank, counted from 1: five samples at 0.50 give ceil(2.5) = 3, the third smallest,
    // at index 2.
    size_t rank = static_cast<size_t>(std::ceil(dP * static_cast<double>(refSorted.size())));
    // Without this, dP = 0 would give rank 0 and the unsigned rank - 1 would wrap around.
    rank = std::max<size_t>(rank, 1);
    rank = std::min(rank, refSorted.size());
    return refSorted[rank - 1];
}

// Takes its own copy, so sorting leaves the caller's order, often block order, intact.
double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t m = values.size() / 2;
    // An even count averages the middle two: {1, 2, 4, 9} gives 3.
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

double MinOf(const std::vector<double>& refValues)
{
    // On an empty vector min_element returns end(), which must not be dereferenced.
    return refValues.empty() ? 0 : *std::min_element(refValues.begin(), refValues.end());
}

double MaxOf(const std::vector<double>& refValues)
{
    return refValues.empty() ? 0 : *std::max_element(refValues.begin(), refValues.end());
}

double QuartileOf(std::vector<double> values, double dQ)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Adding 0.5 before the cast rounds to the nearest index: for four values, 0.25 gives 1.25, so
    // index 1, and 0.75 gives 2.75, so index 2. dQ must lie between 0 and 1, as the index is not
    // clamped.
    return values[static_cast<size_t>(dQ * static_cast<double>(values.size() - 1) + 0.5)];
}

std::string Ratio(double dValue, double dBase)
{
    if (dBase == 0)
    {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", dValue / dBase);
    return text;
}

std::string Us(int64_t nNs)
{
    // Room enough for any int64_t: the longest result has 20 characters. 1234 ns becomes "1.23".
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(nNs) / 1000.0);
    return text;
}

} // namespace KestBench
