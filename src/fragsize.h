// The fragment-size distribution of a library, from the read pairs whose two ends lie on one form.
//
// A form of length L holds a fragment of length l at L - l + 1 places, and none longer than L,
// so the lengths seen on a form are the library's lengths weighted by (L - l + 1) and cut at L:
// short forms undercount long fragments. And a pair may lie on several forms, with a fragment of
// another length on each: a pair with ends in the first and last exon lies on both forms of its
// event, its fragment e bases longer on the long form, e being the middle exon. The distribution
// is the maximum-likelihood estimate under that sampling, found by an EM iteration that weighs
// the places of each pair by the current estimate; it is then smoothed with a Gaussian kernel and
// given a small floor, so that every length of the table has a positive probability.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillon {

// One place where a pair may have come from: a form and the fragment length on it.
struct FragmentPlace {
    int32_t form;
    int32_t length;
};

// What the pairs of a run give, gathered one pair at a time. A pair whose ends lie together on
// one form at one place gives one fragment; a pair with several such places (an end in an exon
// that both forms of an event share, or a repeat) gives all of them, and the estimate weighs
// each by how likely it is. The pairs with the same places are one entry with their number, so
// that memory and the estimate's time follow the distinct sets of places, not the pairs.
struct FragmentCounts {
    std::vector<int64_t> form_length;  // per form
    std::vector<uint64_t> by_length;   // pairs with one place, per length 0 to the table's end
    std::vector<uint64_t> by_form;     // pairs with one place, per form
    std::vector<FragmentPlace> single;  // the place of the pairs with one, entry after entry
    std::vector<FragmentPlace> places;  // the places of the pairs with several, entry after entry
    std::vector<uint32_t> pair_end;     // per such entry: the end of its places in `places`
    // How many pairs each entry of `single` and of `pair_end` stands for; empty while every entry
    // is one pair.
    std::vector<uint64_t> single_n, pair_n;
    uint64_t pairs = 0;    // pairs counted
    uint64_t dropped = 0;  // pairs left out: no place fits its form and the table
    // Where addPair finds the entry of a pair's places: open addressing on a hash of them, each
    // slot an entry's index plus one (0: free), at most half of them taken; rebuilt when empty.
    std::vector<uint32_t> single_slots, pair_slots;
};

// Counts for forms of the given lengths and a table of lengths 0 to max_length.
FragmentCounts makeFragmentCounts(std::vector<int64_t> form_lengths, int64_t max_length);

// Adds one pair with its places; places longer than their form or than the table are left out,
// repeated ones count once. A pair without a place left is counted as dropped; one with the
// places of an entry adds to its number. The vector is reordered.
void addPair(FragmentCounts& counts, std::vector<FragmentPlace>& places);

// Adds n pairs that all have these places as a new entry, as n calls of addPair would count
// them. The entries are kept in the order they are added: a caller whose sets come in an order
// of their own (the classes of the transcript estimate) keeps it.
void addPairs(FragmentCounts& counts, std::vector<FragmentPlace>& places, uint64_t n);

// Puts the entries in one order that depends only on the pairs counted, not on the order they
// came in: the pairs of one place by form and length, those of several by a hash of their
// places (sorted as addPair keeps them) and then by the places; entries with the same places
// become one. The estimate sums the shares of the pairs in the order of the entries, and sums of
// doubles taken in another order differ in their last bits: settled, the same pairs give the
// same table to the bit whatever the order of the alignment records.
void settleFragmentCounts(FragmentCounts& counts);

// A pair with a single place.
void addFragment(FragmentCounts& counts, int32_t form, int64_t length);

// The probability of each length 0 to max_length: the distribution p, with the share of pairs
// of each form, that makes the pairs most likely when a pair on a form of length L has a
// fragment of length l at one given place with probability p(l) / sum over l' <= L of
// p(l') (L - l' + 1), and a pair with several places came from one of them. Lengths without a
// pair get 0. Without pairs, an empty vector.
std::vector<double> correctedLengths(const FragmentCounts& counts, int* rounds = nullptr);

// The raw share of each length, without the correction (for comparison); a pair with several
// places counts a share of one at each.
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

// The lengths that a library's fragments plausibly have: within `scales` robust standard
// deviations (1.4826 times the median absolute deviation, at least a base) of the median of a
// distribution, cut at the table's ends. A pair seen only far outside it is not one of the
// library's fragments but a placement that joins exons its molecule does not join (an end on a
// long form, the molecule skipping an exon there that its own transcript lacks: its length is
// the fragment's plus the exon), or a chimera; a few per cent of such pairs, a thousand bases
// off, move the mean by tens of bases and blow the standard deviation up, while the median and
// the median absolute deviation barely move. The estimate trims twice: first at kRawScales of
// the lengths as the pairs show them (whose median and deviation short forms bias low, hence
// the wide margin), which keeps gross outliers from the correction, then at kCorrectedScales of
// the corrected estimate, which takes the far places of pairs that have others (a pair on a
// long form across an intron or exon its molecule lacks, its own place on the short form): on
// 20,000 pairs of genome alignments their 0.15% of the mass raised the sd from 40 to 43.
constexpr double kRawScales = 10;
constexpr double kCorrectedScales = 7;

struct LengthWindow {
    int64_t lo = 0, hi = 0;  // inclusive
};

LengthWindow robustWindow(const std::vector<double>& p, double scales);

// The counts less every place outside the window; a pair left with no place is counted in
// outliers (and in no other field).
FragmentCounts withinWindow(const FragmentCounts& counts, LengthWindow window, uint64_t& outliers);

struct FragmentSizes {
    std::vector<double> table;  // the written distribution, lengths 0 to max_length
    Moments moments;            // of the table
    double bandwidth = 0;
    uint64_t pairs = 0;     // pairs the table rests on
    uint64_t outliers = 0;  // pairs left out: every place of theirs outside the robust window
    LengthWindow window;    // where the places were kept
    int rounds = 0;  // of the iteration
};

// The whole estimate: the places outside the robust windows left out (and the pairs with no place
// left), the rest corrected, smoothed and floored.
FragmentSizes estimateFragmentSizes(const FragmentCounts& counts);

// The FZM text of a table: a header line, then line i + 2 holding the probability of length i,
// written so that reading it back gives the same doubles.
std::string formatFZM(const std::vector<double>& table, const std::string& header);

}  // namespace quillon
