#include "testsupport/PairedRuns.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace ov::testing {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double PairedFigures::anchorMedian() const
{
    return median(anchor);
}

double PairedFigures::ownMedian() const
{
    return median(own);
}

double PairedFigures::ratio() const
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(anchor.size(), own.size()); ++i) {
        if (anchor[i] > 0)
            ratios.push_back(own[i] / anchor[i]);
    }
    return median(std::move(ratios));
}

PairedFigures runPairs(int pairs, const std::function<double()>& anchor, const std::function<double()>& own)
{
    PairedFigures figures;
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2 == 0) {
            figures.anchor.push_back(anchor());
            figures.own.push_back(own());
        } else {
            figures.own.push_back(own());
            figures.anchor.push_back(anchor());
        }
    }
    return figures;
}

void printPaired(const std::string& title, const std::string& unit, const PairedFigures& figures,
                 const std::string& goal)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(figures.anchor.size(), figures.own.size()); ++i) {
        if (figures.anchor[i] > 0)
            ratios.push_back(figures.own[i] / figures.anchor[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::string line =
        fmt::format("{}: anchor {:.1f} {}, own {:.1f} {}, ratio {:.2f} ({}; {} pairs, ratios {:.2f}..{:.2f})\n", title,
                    figures.anchorMedian(), unit, figures.ownMedian(), unit, figures.ratio(), goal, ratios.size(),
                    ratios.empty() ? 0.0 : ratios.front(), ratios.empty() ? 0.0 : ratios.back());
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace ov::testing
