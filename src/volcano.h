// The volcano plot of a comparison: every event with evidence in both groups at its change of
// psi (across) and the probability that the change is at least the smallest of interest (up),
// the called ones marked and the most likely of them named, the thresholds of a call drawn where
// the rule puts them, as an SVG picture written as text.
#pragma once

#include <string>
#include <vector>

#include "diff.h"

namespace quillon {

struct VolcanoLabels {
    std::string a = "a", b = "b";  // the groups' names
};

// A rectangle of the picture: its top left corner and its size.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

// Where a label of size w by h goes beside the point (px, py): the first place, out from the
// point, inside area and over none of the boxes taken. False when there is none.
bool placeLabel(double px, double py, double w, double h, const Box& area, const std::vector<Box>& taken, Box& out);

std::string volcanoSvg(const std::vector<std::string>& names, const std::vector<EventDiff>& results,
                       const DiffSettings& settings, const VolcanoLabels& labels);

}  // namespace quillon
