/*
 * Finds the keys of a configuration file that the library's table lacks and prints a warning for
 * each, with the name probably meant. WarnUnknownConfigKeys gathers the unknown keys while the
 * library's reader walks the section, then hands them one by one to NearestConfigKey, which
 * measures the key against each table entry with EditDistance. Nothing is kept between calls.
 */
#include "ConfigCheck.h"

#include <algorithm>
#include <set>
#include <vector>

#include "exchange/gfex/network/include/ConfigKeys.h"

namespace Kest_Tools
{

namespace
{

// Optimal string alignment: Levenshtein plus the swap of two neighbours,
// the commonest slip in typing (rx_timestmap).
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // One flat table holds the (n + 1) by (m + 1) grid row by row; at(i, j) is the cost of turning
    // the first i characters of a into the first j of b.
    std::vector<std::size_t> d((n + 1) * (m + 1));
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i)
    {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j <= m; ++j)
    {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i <= n; ++i)
    {
        for (std::size_t j = 1; j <= m; ++j)
        {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            std::size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            // Both indexes must be above 1 so the look back stays inside the strings. rx_timestmap
            // against rx_timestamp costs 1 through this branch, where two substitutions would cost
            // 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
            {
                best = std::min(best, at(i - 2, j - 2) + 1);
            }
            at(i, j) = best;
        }
    }
    return at(n, m);
}

} // namespace

std::string NearestConfigKey(std::string_view key)
{
    // Names are short; a key of a kilobyte is no slip of any of them.
    if (key.empty() || key.size() > 256)
    {
        return std::string();
    }
    const Kest_J62::CConfigKey* lpBest = nullptr;
    std::size_t best = 0;
    for (const Kest_J62::CConfigKey& refKey : Kest_J62::kConfigKeys)
    {
        const std::size_t distance = EditDistance(key, refKey.m_name);
        if (lpBest == nullptr || distance < best)
        {
            lpBest = &refKey;
            best = distance;
        }
    }
    const std::size_t longer = std::max(key.size(), std::string_view(lpBest->m_name).size());
    // With a longer name of 10 characters, 3 edits pass (9 <= 10) and 4 do not (12 > 10).
    return best * 3 <= longer ? std::string(lpBest->m_name) : std::string();
}

std::size_t WarnUnknownConfigKeys(FILE* lpOut, const char* lpTool, const char* lpShown, const char* lpRead)
{
    Kest_J62::CIniReader reader;
    if (!reader.ReadConfig(lpRead, Kest_J62::kConfigMaxSize))
    {
        return 0;
    }
    std::vector<std::string> unknown;
    std::set<std::string> seen;
    reader.ForEachKey(Kest_J62::kConfigSection, [&](std::string_view key, std::string_view) {
        // insert reports true just for the first sighting, so a key written twice yields one
        // warning.
        if (Kest_J62::FindConfigKey(key) == nullptr && seen.insert(std::string(key)).second)
        {
            unknown.push_back(std::string(key));
        }
    });
    for (const std::string& refKey : unknown)
    {
        const std::string nearest = NearestConfigKey(refKey);
        const std::string cure =
            nearest.empty() ? std::string("its keys are in docs/configuration.md") : "did you mean " + nearest + "?";
        std::fprintf(lpOut, "%s: warning: %s: the library does not know the key %s in section [%s] and ignores it; %s\n",
                     lpTool, lpShown, refKey.c_str(), Kest_J62::kConfigSection, cure.c_str());
    }
    std::fflush(lpOut);
    return unknown.size();
}

} // namespace Kest_Tools
