// The volcano plot of a comparison: every event with evidence in both groups at its change of
// psi (across) and the probability that the change is at least the smallest of interest (up),
// the called ones marked, as an SVG picture written as text.
#pragma once

#include <string>
#include <vector>

#include "diff.h"

namespace quillon {

struct VolcanoLabels {
    std::string a = "a", b = "b";  // the groups' names
};

std::string volcanoSvg(const std::vector<std::string>& names, const std::vector<EventDiff>& results,
                       const DiffSettings& settings, const VolcanoLabels& labels);

}  // namespace quillon
