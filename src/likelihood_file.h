// The likelihood file (quillon.estimate --likelihood, PREFIX.lik): each event's likelihood as a
// function of the inclusion ratio, in an exact compact form, for learning a prior from it.
//
// A read or pair on the long form only is as likely as phi (the long form's share of read
// positions at the ratio), one on the short form only as 1 - phi, and one that lies on both
// forms as w phi + (1 - w)(1 - phi) times a factor that does not depend on the ratio, w being
// its chance on the long form against the short: for a single read (1 / Nl) / (1 / Nl + 1 / Ns),
// for a pair a / (a + b) with a and b its fragment-size probability over the fragment's starts
// on each form. So a line per event, in the order of the ratio file, holds
//
//   name  long_len  short_len  middle_len  long_only  short_only  w:count,w:count,...
//
// the counts being reads and pairs together, each distinct w once (as the shortest decimal
// that reads back as the same double), "." when there is none. Pairs whose fragment fits
// neither form say nothing of the ratio and are left out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io.h"
#include "likelihood.h"
#include "txdb.h"

namespace quillon {

// The header line of a likelihood file, with its line feed.
extern const char* const kLikelihoodHeader;

// Appends the event's line, from what prepareLikelihood made of it.
void appendLikelihoodLine(const TXdb_entry& ev, const EventLikelihood& lk, std::string& out);

// The whole file: the header and every event's line, in the order of the events (reads: one per
// event, in the same order).
std::string likelihoodText(const std::vector<TXdb_entry>& events, const std::vector<EventReads>& reads, int read_size,
                           const float* psi, const FragSizeDist& frag, EventLikelihood& lk);

// One event's line.
struct LikelihoodTerms {
    std::string name;
    int64_t long_len = 0, short_len = 0, middle = 0;
    uint64_t on_long = 0, on_short = 0;              // reads and pairs of one form only
    std::vector<std::pair<double, uint64_t>> mixed;  // (w, count) of those on both
};

// Reads the next event's line into t (the header is skipped); false at the end of the file.
// Fails on a line that is not one of a likelihood file.
bool nextLikelihoodLine(InputFile& in, LikelihoodTerms& t);

// ln L at a ratio of the grid, up to a constant, with phi in double from the grid's
// single-precision ratio and the form lengths. As a function of phi it is a sum of logarithms
// of linear functions, so concave, and phi grows with the ratio: it has one peak on the grid.
double logLikelihoodAt(const LikelihoodTerms& t, float psi);

// The same at each of the estimator's grid points.
void logLikelihoodOnGrid(const LikelihoodTerms& t, const float* psi, double* ll);

}  // namespace quillon
