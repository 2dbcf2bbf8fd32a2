/*
 * Draws the latency curves as a hand-written SVG file. WriteSvg first scans the cells of the
 * chosen receivers for the smallest and largest latency, so that all panels share one vertical
 * scale. It then writes a panel for each rate, with frame and grid before the curves because SVG
 * paints later elements on top, and ends with a legend to the right of the last panel.
 */
#include "Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace KestBench
{

// A receiver's enumerator is its index into refCells, so the outer vector must reach the highest
// receiver listed. refTitle is printed unescaped and must already be valid XML text. If the file
// cannot be opened, the function returns without a plot.
void WriteSvg(const std::string& refPath, const std::vector<double>& refRates,
              const std::vector<std::vector<CLatencyCell>>& refCells, const std::vector<EReceiver>& refReceivers,
              const std::string& refTitle)
{
    FILE* lpFile = std::fopen(refPath.c_str(), "w");
    if (lpFile == nullptr)
    {
        return;
    }
    const int panelW = 420;
    const int panelH = 320;
    const int left = 60;
    const int top = 50;
    const int gap = 40;
    const int nPanels = static_cast<int>(refRates.size());
    // 170 pixels on the right hold the legend. Three panels give 60 + 3 * 460 + 170 = 1610.
    const int width = left + nPanels * (panelW + gap) + 170;
    const int height = top + panelH + 70;

    int64_t minNs = INT64_MAX;
    int64_t maxNs = 1;
    for (EReceiver r : refReceivers)
    {
        for (const auto& cell : refCells[r])
        {
            if (!cell.m_lat.empty())
            {
                // The cells are sorted, so front and back are the extremes. The floor of 100 ns
                // keeps the logarithm defined and stops one tiny value from stretching the scale.
                minNs = std::min(minNs, std::max<int64_t>(cell.m_lat.front(), 100));
                maxNs = std::max(maxNs, cell.m_lat.back());
            }
        }
    }
    if (minNs == INT64_MAX)
    {
        minNs = 100;
    }
    // The lower end is rounded down to a whole decade, the upper end gets 30 percent of headroom.
    // Latencies from 3500 to 80000 ns give yLo = floor(log10(3.5)) = 0, which is 1 us, and yHi =
    // log10(104), about 2.02.
    const double yLo = std::floor(std::log10(static_cast<double>(minNs) / 1000.0));
    const double yHi = std::log10(static_cast<double>(maxNs) / 1000.0 * 1.3);
    const double xHi = 4.0;

    std::fprintf(lpFile,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 width, height);
    std::fprintf(lpFile, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(lpFile, "<text x=\"%d\" y=\"22\" font-size=\"15\">%s</text>\n", left, refTitle.c_str());
    for (int p = 0; p < nPanels; ++p)
    {
        const int x0 = left + p * (panelW + gap);
        const int y0 = top;
        auto px = [&](double x) { return x0 + x / xHi * panelW; };
        // SVG counts y downwards, so the height is subtracted from the panel's bottom edge and
        // larger latencies lie higher. us must be above 0.
        auto py = [&](double us) { return y0 + panelH - (std::log10(us) - yLo) / (yHi - yLo) * panelH; };
        std::fprintf(lpFile, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\"/>\n",
                     x0, y0, panelW, panelH);
        std::fprintf(lpFile, "<text x=\"%d\" y=\"%d\" font-weight=\"bold\">%.0f datagrams/s, paced</text>\n", x0 + 4,
                     y0 - 8, refRates[p]);
        const char* xLabels[] = {"p0", "p90", "p99", "p99.9", "p99.99"};
        for (int i = 0; i <= 4; ++i)
        {
            std::fprintf(lpFile,
                         "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>"
                         "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                         px(i), y0, px(i), y0 + panelH, px(i), y0 + panelH + 16, xLabels[i]);
        }
        // Grid lines at 1, 2 and 5 in each decade, up to yHi. With yHi at 2.02 the line for 100 us
        // is drawn and the one for 200 us ends the inner loop. The 1e-9 absorbs rounding in the
        // sums.
        for (double d = yLo; d <= yHi + 1e-9; d += 1)
        {
            for (int m : {1, 2, 5})
            {
                const double us = std::pow(10.0, d) * m;
                if (std::log10(us) > yHi + 1e-9)
                {
                    break;
                }
                std::fprintf(lpFile,
                             "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#eee\"/>"
                             "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                             x0, py(us), x0 + panelW, py(us), x0 - 4, py(us) + 4, us);
            }
        }
        std::fprintf(lpFile, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">percentile</text>\n", x0 + panelW / 2,
                     y0 + panelH + 34);
        if (p == 0)
        {
            std::fprintf(lpFile,
                         "<text x=\"%d\" y=\"%d\" transform=\"rotate(-90 %d %d)\" text-anchor=\"middle\">"
                         "one-way latency, us (log)</text>\n",
                         16, y0 + panelH / 2, 16, y0 + panelH / 2);
        }
        for (EReceiver r : refReceivers)
        {
            const std::vector<int64_t>& lat = refCells[r][p].m_lat;
            if (lat.empty())
            {
                continue;
            }
            // A curve stops where its samples do: 1000 of them reach x = 3, which is p99.9, and
            // beyond that there is nothing finer to show.
            const double xMax = std::min(xHi, std::log10(static_cast<double>(lat.size())));
            std::fprintf(lpFile, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\" points=\"", kReceivers[r].m_colour);
            for (double x = 0; x <= xMax + 1e-9; x += 0.02)
            {
                // Turns nines back into a fraction: x = 2 gives 1 - 0.01 = 0.99. At x = 0 the
                // fraction is raised to 1e-9. The latency is held at or above the panel's lower
                // edge, which also keeps zero out of the logarithm.
                const double pct = 1.0 - std::pow(10.0, -x);
                const double us = std::max(static_cast<double>(Percentile(lat, std::max(pct, 1e-9))) / 1000.0,
                                           std::pow(10.0, yLo));
                std::fprintf(lpFile, "%.1f,%.1f ", px(x), py(us));
            }
            std::fprintf(lpFile, "\"/>\n");
        }
    }
    const int lx = left + nPanels * (panelW + gap);
    // The legend follows the order of refReceivers, 22 pixels a row, with the colours the curves
    // use.
    for (size_t i = 0; i < refReceivers.size(); ++i)
    {
        const EReceiver r = refReceivers[i];
        const int ly = top + 20 + static_cast<int>(i) * 22;
        std::fprintf(lpFile,
                     "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"3\"/>"
                     "<text x=\"%d\" y=\"%d\">%s</text>\n",
                     lx, ly, lx + 24, ly, kReceivers[r].m_colour, lx + 30, ly + 4, kReceivers[r].m_name);
    }
    std::fprintf(lpFile, "</svg>\n");
    std::fclose(lpFile);
}

} // namespace KestBench
