// The picture of one event across the runs of a study: its three exons to scale (the introns
// between them shortened), each form's coverage and the reads across each junction as arcs with
// their counts, per run, or per group of runs side by side; beside them each run's inclusion
// ratio with its 95% interval. What quillon.plot draws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon {

// A run of the picture: the name shown and the -o PREFIX of its quillon.estimate run; group 0 or
// 1 when the runs are in two groups, -1 otherwise.
struct PlotRun {
    std::string name, prefix;
    int group = -1;
};

// What one run's files say of an event.
struct EventRun {
    // From PREFIX.ratio: where the exons are (0-based, end excluded, in the order of the file),
    // the ratio of all reads and the coverage of each exon.
    std::string chrom;
    char strand = '+';
    int64_t start[3] = {0, 0, 0}, end[3] = {0, 0, 0};
    double ratio_ml = 0;
    double coverage[3] = {0, 0, 0};
    int64_t junction_ends[3] = {0, 0, 0};  // read ends across junctions 1-2, 2-3, 1-3
    // From PREFIX.psi when the run has one: the ratio from the junction reads with its 95%
    // interval (known: not NA) and the read pairs across each junction.
    bool have_psi = false, psi_known = false;
    double psi = 0, low = 0, high = 0;
    int64_t junction_pairs[3] = {0, 0, 0};
};

// Reads the events of one run (names sorted byte-wise, without repeats) from PREFIX.ratio and,
// when it exists, PREFIX.psi; out[i] is names[i]. Fails on a file that cannot be read, a line
// that is not one of its kind, and an event the ratio file lacks.
void readEventRuns(const PlotRun& run, const std::vector<std::string>& names, std::vector<EventRun>& out);

// The picture as SVG: one row per run, or with groups the two groups' reads pooled side by side
// and every run's ratio below. data[r] is the event in runs[r]; every run must place the exons
// alike (the same event database). group_names name groups 0 and 1.
std::string eventSvg(const std::string& event, const std::vector<PlotRun>& runs, const std::vector<EventRun>& data,
                     const std::string group_names[2]);

// The events that a quillon.diff table calls (call "yes"), in its order.
void calledEvents(const std::string& path, std::vector<std::string>& names);

}  // namespace quillon
