// The fragment-size distribution of a library, from the read pairs whose two ends lie on one form.
//
// A form of length L holds a fragment of length l at L - l + 1 places, and none longer than L,
// so the lengths seen on a form are the library's lengths weighted by (L - l + 1) and cut at L:
// short forms undercount long fragments. The distribution is the maximum-likelihood estimate
// under that sampling (the counts of each form length given), found by a fixed-point (EM)
// iteration; it is then smoothed with a Gaussian kernel and given a small floor, so that every
// length of the table has a positive probability.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillon {

// What the pairs of a run give, gathered one pair at a time.
struct FragmentCounts {
    std::vector<uint64_t> by_length;              // pairs per fragment length, 0 to the table's end
    std::map<int64_t, uint64_t> by_form_length;   // pairs per length of the form they lie on
    uint64_t pairs = 0;                           // pairs counted in both
    uint64_t longer_than_form = 0;                // left out: their ends hang over the form
    uint64_t longer_than_table = 0;               // left out: longer than the table's last length
};

// Counts for a table of lengths 0 to max_length.
FragmentCounts makeFragmentCounts(int64_t max_length);

void addFragment(FragmentCounts& counts, int64_t form_length, int64_t fragment_length);

// The probability of each length 0 to max_length under the sampling above: the distribution p
// that makes the pairs most likely, where a pair of length l on a form of length L has
// probability p(l) (L - l + 1) / sum over l' <= L of p(l') (L - l' + 1). Lengths without a pair
// get 0. Empty counts give an empty vector.
std::vector<double> correctedLengths(const FragmentCounts& counts);

// The raw share of each length, without the correction (for comparison).
std::vector<double> rawLengths(const FragmentCounts& counts);

struct Moments {
    double mean = 0, sd = 0;
};

Moments momentsOf(const std::vector<double>& p);

// The bandwidth of the Gaussian kernel for n samples of a distribution with standard deviation
// sd and interquartile range iqr (Silverman's rule), in bases, at least 0.5.
double lengthBandwidth(double sd, double iqr, uint64_t n);

// The interquartile range of a distribution over 0, 1, 2, ...
double interquartileRange(const std::vector<double>& p);

// p convolved with a Gaussian kernel of the bandwidth, each length's share kept inside the table
// (the kernel is cut at both ends of the table and scaled back to 1).
std::vector<double> smoothLengths(const std::vector<double>& p, double bandwidth);

// The smallest probability of any length of a written table.
constexpr double kFragmentFloor = 1e-12;

// Every value raised to at least kFragmentFloor, then scaled to sum to 1.
std::vector<double> withFloor(const std::vector<double>& p);

struct FragmentSizes {
    std::vector<double> table;  // the written distribution, lengths 0 to max_length
    Moments moments;            // of the table
    double bandwidth = 0;
    uint64_t pairs = 0;
};

// The whole estimate: corrected, smoothed and floored.
FragmentSizes estimateFragmentSizes(const FragmentCounts& counts);

// The FZM text of a table: a header line, then line i + 2 holding the probability of length i,
// written so that reading it back gives the same doubles.
std::string formatFZM(const std::vector<double>& table, const std::string& header);

}  // namespace quillon
