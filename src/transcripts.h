// Transcript-level evidence from genome alignments: which annotated transcripts a read pair can
// come from, and the inclusion ratio of an event from the transcripts' abundances.
//
// A pair's alignment (aligned stretches between N skips, per mate) is compatible with a
// transcript when each mate's stretches lie in the transcript's exons and each N joins the end
// of one exon to the start of the next. Aligners place junctions a few bases off inside repeated
// bases and leave short pieces after an N, so a read junction is moved onto a transcript intron
// of the same length up to TxTolerance::shift bases away, terminal stretches of up to `terminal`
// bases after an N are trimmed, and the outer ends of a mate may reach `overhang` bases into an
// intron. The fragment's length on a compatible transcript is the span of both mates on it.
//
// The pairs give equivalence classes: the set of compatible transcripts with the fragment length
// on each, counted and sorted so that the result does not depend on the order of the reads. An
// EM in double over the classes of each group of transcripts that share reads gives each
// transcript's share of fragments; divided by its effective length (the places a fragment of the
// library's length distribution can take on it) this is the share of molecules. An event's ratio
// is the molecule share of the transcripts that hold its long form among those that hold either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "annotation.h"
#include "events.h"

namespace quillon {

struct TxTolerance {
    int32_t shift = 5;     // a read junction moved onto a transcript intron this many bases away
    int32_t terminal = 5;  // stretches this short at a mate's end, after an N, are trimmed
    int32_t overhang = 5;  // bases of a mate's outer end allowed past its exon
};

// One transcript as the pairs are matched against it.
struct TxModel {
    uint32_t tx = 0;     // index in Annotation::transcripts
    uint32_t chrom = 0;  // index in Annotation::chroms
    int32_t start = 0, end = 0;   // span on the genome, 0-based half-open
    int32_t length = 0;           // exonic bases
    std::vector<int32_t> exon;    // start and end of each exon, genomic order
    std::vector<int32_t> offset;  // per exon: exonic bases before it
};

// The usable transcripts of an annotation, sorted by sequence, start, end and index.
struct TxSet {
    std::vector<TxModel> models;
    std::vector<uint32_t> model_of;   // per annotation transcript: index in models, or kNoModel
    std::vector<uint32_t> chrom_begin;  // models of sequence c: [chrom_begin[c], chrom_begin[c + 1])
    std::vector<int32_t> end_before;  // per model: the largest end of the models of its sequence up to it
};

constexpr uint32_t kNoModel = ~uint32_t(0);

TxSet buildTxSet(const Annotation& a);

// Models of sequence `chrom` whose span overlaps [start, end), appended to out in index order.
void overlappingModels(const TxSet& set, uint32_t chrom, int32_t start, int32_t end, std::vector<uint32_t>& out);

// One mate's alignment: start and end of each stretch between N skips, genomic order.
struct MateBlocks {
    std::vector<int32_t> piece;
};

// The mate's place on the transcript, in exonic coordinates counted from the transcript's
// leftmost base (the same for both strands): false when it is not compatible.
bool placeMate(const TxModel& t, const MateBlocks& m, const TxTolerance& tol, int32_t& tx_start, int32_t& tx_end);

// The fragment's length on the transcript when both mates are compatible with it, else 0.
int32_t pairOnTranscript(const TxModel& t, const MateBlocks& m1, const MateBlocks& m2, const TxTolerance& tol);

// One compatible transcript of a pair and the fragment's length on it.
struct TxHit {
    uint32_t model;
    int32_t length;
    bool operator==(const TxHit& o) const { return model == o.model && length == o.length; }
    bool operator<(const TxHit& o) const { return model < o.model || (model == o.model && length < o.length); }
};

// The pairs' classes, gathered one pair at a time (all placements of a pair together).
struct TxClasses {
    std::vector<TxHit> hits;          // all classes, one after another
    std::vector<uint32_t> class_end;  // per class: the end of its hits
    std::vector<uint64_t> count;      // per class: pairs
    uint64_t pairs = 0, incompatible = 0;
};

// Adds a pair from its hits over all its placements: a transcript reached by several
// placements keeps its shortest fragment. A pair without hits counts as incompatible. The
// vector is reordered.
void addPairClass(TxClasses& c, std::vector<TxHit>& hits);

// Merges equal classes and sorts them by their hits, so that the same pairs in any order give
// the same classes.
void canonicalClasses(TxClasses& c);

// Effective length of each model: sum over fragment lengths l of p(l) (L - l + 1), at least 1.
std::vector<double> effectiveLengths(const TxSet& set, const std::vector<double>& fragment_p);

// How a transcript's molecules make fragments.
//  effective: a molecule yields fragments in proportion to its effective length, each
//    (length l, start) place weighed by the library's p(l): a fragment weighs p(l) / eff.
//  whole: a molecule yields fragments in proportion to its length (fragmentation cuts the
//    whole molecule); a fragment's length follows the library's p(l) over the lengths that fit
//    the transcript, its start any of the L - l + 1 places: a fragment weighs
//    p(l) / fit / (L - l + 1), fit the library's share of lengths up to L.
enum class TxLengths { effective, whole };

struct TxAbundance {
    std::vector<double> fragments;  // per model: expected pairs
    std::vector<double> molecules;  // per model: fragments / effective length (whole: / length), in shares of all
    std::vector<double> eff_length;
    TxLengths lengths = TxLengths::effective;
    std::vector<double> fit;        // whole: per model, the library's share of fragment lengths up to its length
    std::vector<uint32_t> group;    // per model: its group of models that share pairs (numbered by first model)
    std::vector<uint32_t> group_classes;  // classes ordered by group ...
    std::vector<uint32_t> group_begin;    // ... those of group g at [group_begin[g], group_begin[g + 1])
    int max_rounds = 0;             // the most rounds any group took
    double prior = 0;               // the fragments the EM added to each transcript of a group
};

// The EM, run per group of models linked by shared classes, from equal shares, until no
// model's share changes by more than 1e-8 of itself (plus 1e-14 of the group) in a round, or
// for 10,000 rounds. Weights of a hit as `lengths` says (the abundance keeps it, and the
// functions below that read the abundance weigh fragments the same way). `prior` adds that many
// fragments to each transcript of a group in every round: the shares that maximise the
// likelihood times a Dirichlet density of parameter 1 + prior. At low depth a transcript that
// few pairs tell apart is then not pushed to none or all of its gene.
TxAbundance estimateAbundance(const TxSet& set, const TxClasses& c, const std::vector<double>& fragment_p,
                              TxLengths lengths = TxLengths::effective, double prior = 0);

struct TxRatio {
    bool known = false;   // false: no pair tells the forms apart
    double ratio = 0, low = 0, high = 0;  // estimate and its 95% interval
    double informative = 0;  // expected pairs that tell the forms apart
    double effective = 0;    // the pairs split by the ratio that carry as much of it as they do
    double pairs = 0;        // the effective pairs the interval counts, after the dispersion
};

// The event's ratio from its long- and short-form transcripts. The informative pairs are those
// compatible with transcripts of one form only, weighed by their share on them. What the reads
// tell of the ratio r is its variance by the observed information of the transcripts' fragments
// (every class of the event's groups, the EM's prior with them): `effective`, r (1 - r) over that
// variance, is the number of pairs split by r that would tell it as well. It is below the
// informative pairs where they rest on transcripts the reads tell apart poorly (those of a form
// and others that share their reads), and can be above them where the rarer form has the more
// places to show. Where the information cannot be had (a group of over 400 transcripts, or r at 0
// or 1), the delta method on the informative pairs alone: m of them, a share q on the long
// form's side, count as m q (1 - q) / (r (1 - r)) (q and r each with half a pair added on either
// side). The interval is the Beta interval of those pairs split by the ratio (with half a pair
// added on each side). `dispersion` (rho) widens it for counts that vary more than binomially:
// the effective pairs n count as n / (1 + (n - 1) rho). Alignment errors and reads of other
// transcripts leave an error that more reads do not shrink; kRatioDispersion is the rho that
// holds it (measured on the realistic road of bench/road, where the junction counts alone vary
// about their prediction hardly more than Poisson counts do).
constexpr double kRatioDispersion = 0.003;
TxRatio eventRatio(const TxSet& set, const TxClasses& c, const TxAbundance& ab, const std::vector<double>& fragment_p,
                   const Event& e, double dispersion = 0);

// The junction check. The pairs across an intron are set against the number the abundances
// predict from every transcript that has it; where the annotation lacks a transcript that
// makes a junction's reads, the two disagree, and the event's junction reads are then the
// better evidence.
struct Intron {
    uint32_t chrom;
    int32_t donor, acceptor;  // the intron on the genome, [donor, acceptor): donor is the end of its left exon
    bool operator<(const Intron& o) const {
        if (chrom != o.chrom) return chrom < o.chrom;
        if (donor != o.donor) return donor < o.donor;
        return acceptor < o.acceptor;
    }
    bool operator==(const Intron& o) const { return chrom == o.chrom && donor == o.donor && acceptor == o.acceptor; }
};

// Pairs across each read junction (as aligned, before any move onto an annotated intron).
struct JunctionPairs {
    Intron intron;
    uint64_t pairs = 0;
    uint64_t single = 0;  // of them, pairs with one placement
};

// Sorts by intron and merges equal ones.
void mergeJunctionPairs(std::vector<JunctionPairs>& j);

// The introns of an event's forms: between blocks 1 and 2 and between 2 and 3 of the long form
// where they are apart, and between blocks 1 and 3 of the short form.
std::vector<Intron> eventIntrons(const Event& e);

// Pairs observed across the intron: those of read junctions of the same length at most `shift`
// bases from it (aligners place junctions anywhere within repeated bases).
JunctionPairs observedPairs(const std::vector<JunctionPairs>& sorted, const Intron& in, int32_t shift);

// The pairs that the abundances predict across the intron, where a mate of read_length bases
// crosses it with at least `anchor` bases on each side.
double expectedPairs(const TxSet& set, const TxAbundance& ab, const std::vector<double>& fragment_p, const Intron& in,
                     int32_t read_length, int32_t anchor);

// Two-sided p-value of observing `observed` where `expected` is predicted (Poisson, through the
// variance-stabilising square root).
double junctionPValue(double observed, double expected);

struct CheckSettings {
    double p = 0.005;           // a junction disagrees below this p-value ...
    double single_share = 0.8;  // ... unless fewer of its pairs than this map once
    int32_t anchor = 1;
    int32_t shift = 5;
};

struct EventCheck {
    bool disagrees = false;  // some tested intron of the event disagrees
    double p = 1;            // the smallest p-value of its tested introns
    int tested = 0;
};

EventCheck checkEvent(const TxSet& set, const TxAbundance& ab, const std::vector<double>& fragment_p,
                      const std::vector<JunctionPairs>& sorted, const Event& e, int32_t read_length,
                      const CheckSettings& s);

// The anchor that makes the pairs predicted across the introns as many as those observed (the
// least overhang across a junction that the aligner splices, read off the data): the anchor of
// 1 to 25 bases whose predicted total lies nearest the observed one, the smaller on a tie.
int32_t fittedAnchor(const TxSet& set, const TxAbundance& ab, const std::vector<double>& fragment_p,
                     const std::vector<Intron>& introns, double observed_total, int32_t read_length);

// The dispersion rho of the pairs across introns around their prediction (variance E + rho E^2),
// the median of ((O - E)^2 - E) / E^2 over the given introns with E >= 10, at least 0.

double junctionDispersion(const std::vector<double>& observed, const std::vector<double>& expected);

// The regularized incomplete beta function I_x(a, b) and its inverse in x.
double incompleteBeta(double a, double b, double x);
double betaQuantile(double a, double b, double q);

}  // namespace quillon
