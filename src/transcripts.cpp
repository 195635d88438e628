#include "transcripts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <numeric>

#include "fragsize.h"

namespace quillon {

TxSet buildTxSet(const Annotation& a) {
    TxSet set;
    for (uint32_t i = 0; i < a.transcripts.size(); ++i) {
        const Transcript& tr = a.transcripts[i];
        if (!tr.usable || tr.exon_end <= tr.exon_begin) continue;
        TxModel m;
        m.tx = i;
        m.chrom = tr.chrom;
        m.start = a.exons[tr.exon_begin].start;
        m.end = a.exons[tr.exon_end - 1].end;
        for (uint32_t k = tr.exon_begin; k < tr.exon_end; ++k) {
            m.exon.push_back(a.exons[k].start);
            m.exon.push_back(a.exons[k].end);
            m.offset.push_back(m.length);
            m.length += a.exons[k].end - a.exons[k].start;
        }
        set.models.push_back(std::move(m));
    }
    std::sort(set.models.begin(), set.models.end(), [](const TxModel& x, const TxModel& y) {
        if (x.chrom != y.chrom) return x.chrom < y.chrom;
        if (x.start != y.start) return x.start < y.start;
        if (x.end != y.end) return x.end < y.end;
        return x.tx < y.tx;
    });
    set.model_of.assign(a.transcripts.size(), kNoModel);
    set.chrom_begin.assign(a.chroms.size() + 1, 0);
    set.end_before.resize(set.models.size());
    for (uint32_t k = 0; k < set.models.size(); ++k) {
        const TxModel& m = set.models[k];
        set.model_of[m.tx] = k;
        ++set.chrom_begin[m.chrom + 1];
        const bool first = k == 0 || set.models[k - 1].chrom != m.chrom;
        set.end_before[k] = first ? m.end : std::max(set.end_before[k - 1], m.end);
    }
    for (size_t c = 1; c < set.chrom_begin.size(); ++c) set.chrom_begin[c] += set.chrom_begin[c - 1];
    return set;
}

void overlappingModels(const TxSet& set, uint32_t chrom, int32_t start, int32_t end, std::vector<uint32_t>& out) {
    if (chrom + 1 >= set.chrom_begin.size()) return;
    const uint32_t b = set.chrom_begin[chrom], e = set.chrom_begin[chrom + 1];
    // The first model that starts at or after `end`: none from there on overlaps.
    uint32_t lo = b, hi = e;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (set.models[mid].start < end) lo = mid + 1;
        else hi = mid;
    }
    const size_t first_out = out.size();
    for (uint32_t k = lo; k > b && set.end_before[k - 1] > start; --k)
        if (set.models[k - 1].end > start) out.push_back(k - 1);
    std::reverse(out.begin() + first_out, out.end());
}

namespace {

// The mate's stretches [lo, hi) placed on the transcript, see placeMate.
bool placeStretches(const TxModel& t, const std::vector<int32_t>& p, size_t lo, size_t hi, const TxTolerance& tol,
                    int32_t& tx_start, int32_t& tx_end) {
    const auto& ex = t.exon;
    const size_t ne = ex.size() / 2;
    // The first exon that ends after position x.
    auto firstEndingAfter = [&](int32_t x) {
        size_t a = 0, b = ne;
        while (a < b) {
            const size_t mid = (a + b) / 2;
            if (ex[2 * mid + 1] > x) b = mid;
            else a = mid + 1;
        }
        return a;
    };
    if (hi - lo == 1) {
        const int32_t s = p[2 * lo], e = p[2 * lo + 1];
        for (size_t j = firstEndingAfter(s - tol.overhang); j < ne && ex[2 * j] - tol.overhang < e; ++j) {
            if (ex[2 * j] - tol.overhang <= s && e <= ex[2 * j + 1] + tol.overhang) {
                tx_start = t.offset[j] + (s - ex[2 * j]);
                tx_end = t.offset[j] + (e - ex[2 * j]);
                return true;
            }
        }
        return false;
    }
    size_t first = 0, prev = 0;
    for (size_t k = lo; k + 1 < hi; ++k) {
        const int32_t donor = p[2 * k + 1], acceptor = p[2 * k + 2];
        // The transcript intron of the same length nearest to the read's, within the shift.
        size_t best = ne;
        int32_t best_d = 0;
        for (size_t i = firstEndingAfter(donor - tol.shift - 1); i + 1 < ne && ex[2 * i + 1] <= donor + tol.shift;
             ++i) {
            const int32_t d = ex[2 * i + 1] - donor;
            if (ex[2 * i + 2] - acceptor != d) continue;
            if (best == ne || std::abs(d) < std::abs(best_d)) best = i, best_d = d;
        }
        if (best == ne) return false;
        if (k == lo) first = best;
        else if (best != prev + 1) return false;  // the junctions must join consecutive exons
        prev = best;
    }
    // A junction moved within repeated bases leaves the mate's outer ends where they are.
    const int32_t s0 = p[2 * lo];
    if (s0 < ex[2 * first] - tol.overhang) return false;
    const size_t j = prev + 1;
    const int32_t e_last = p[2 * (hi - 1) + 1];
    if (e_last > ex[2 * j + 1] + tol.overhang) return false;
    tx_start = t.offset[first] + (s0 - ex[2 * first]);
    tx_end = t.offset[j] + (e_last - ex[2 * j]);
    return true;
}

}  // namespace

bool placeMate(const TxModel& t, const MateBlocks& m, const TxTolerance& tol, int32_t& tx_start, int32_t& tx_end) {
    const auto& p = m.piece;
    const size_t n = p.size() / 2;
    if (n == 0 || t.exon.empty()) return false;
    if (placeStretches(t, p, 0, n, tol, tx_start, tx_end)) return true;
    // Short stretches left beyond a mate's last N are often an aligner's guess: try without them.
    size_t lo = 0, hi = n;
    while (hi - lo >= 2 && p[2 * lo + 1] - p[2 * lo] <= tol.terminal) ++lo;
    while (hi - lo >= 2 && p[2 * hi - 1] - p[2 * hi - 2] <= tol.terminal) --hi;
    if (lo == 0 && hi == n) return false;
    return placeStretches(t, p, lo, hi, tol, tx_start, tx_end);
}

int32_t pairOnTranscript(const TxModel& t, const MateBlocks& m1, const MateBlocks& m2, const TxTolerance& tol) {
    int32_t s1, e1, s2, e2;
    if (!placeMate(t, m1, tol, s1, e1) || !placeMate(t, m2, tol, s2, e2)) return 0;
    const int32_t len = std::max(e1, e2) - std::min(s1, s2);
    return len > 0 ? len : 0;
}

void addPairClass(TxClasses& c, std::vector<TxHit>& hits) {
    ++c.pairs;
    std::sort(hits.begin(), hits.end());
    // One hit per transcript: the shortest fragment, which sorts first.
    hits.erase(std::unique(hits.begin(), hits.end(), [](const TxHit& x, const TxHit& y) { return x.model == y.model; }),
               hits.end());
    if (hits.empty()) {
        ++c.incompatible;
        return;
    }
    c.hits.insert(c.hits.end(), hits.begin(), hits.end());
    c.class_end.push_back(uint32_t(c.hits.size()));
    c.count.push_back(1);
}

void canonicalClasses(TxClasses& c) {
    const size_t n = c.class_end.size();
    auto begin = [&](size_t k) { return k == 0 ? 0u : c.class_end[k - 1]; };
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    auto less = [&](uint32_t x, uint32_t y) {
        return std::lexicographical_compare(c.hits.begin() + begin(x), c.hits.begin() + c.class_end[x],
                                            c.hits.begin() + begin(y), c.hits.begin() + c.class_end[y]);
    };
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return less(x, y) || (!less(y, x) && x < y); });
    TxClasses out;
    out.pairs = c.pairs;
    out.incompatible = c.incompatible;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = order[i];
        if (i > 0 && !less(order[i - 1], k)) {
            out.count.back() += c.count[k];
            continue;
        }
        out.hits.insert(out.hits.end(), c.hits.begin() + begin(k), c.hits.begin() + c.class_end[k]);
        out.class_end.push_back(uint32_t(out.hits.size()));
        out.count.push_back(c.count[k]);
    }
    c = std::move(out);
}

std::vector<double> effectiveLengths(const TxSet& set, const std::vector<double>& p) {
    std::vector<double> eff(set.models.size());
    for (size_t k = 0; k < eff.size(); ++k) {
        const int64_t len = set.models[k].length;
        double sum = 0;
        for (int64_t l = 1; l <= len && l < int64_t(p.size()); ++l) sum += p[size_t(l)] * double(len - l + 1);
        eff[k] = std::max(sum, 1.0);
    }
    return eff;
}

namespace {

double lengthProbability(const std::vector<double>& p, int32_t len) {
    return len >= 0 && size_t(len) < p.size() ? std::max(p[size_t(len)], kFragmentFloor) : kFragmentFloor;
}

// The library's share of fragment lengths from 1 to len.
double fitShare(const std::vector<double>& p, int64_t len) {
    double z = 0;
    for (int64_t l = 1; l <= len && l < int64_t(p.size()); ++l) z += p[size_t(l)];
    return z > 0 ? z : 1;
}

// The chance of one fragment of model m to be this one, of length len (up to a factor common to
// all transcripts).
double hitWeight(const TxSet& set, const TxAbundance& ab, const std::vector<double>& p, uint32_t m, int32_t len) {
    if (ab.lengths == TxLengths::effective) return lengthProbability(p, len) / ab.eff_length[m];
    const int64_t places = std::max<int64_t>(int64_t(set.models[m].length) - len + 1, 1);
    return lengthProbability(p, len) / ab.fit[m] / double(places);
}

// What a transcript's fragments are divided by to count its molecules.
double moleculeLength(const TxSet& set, const TxAbundance& ab, uint32_t m) {
    return ab.lengths == TxLengths::effective ? ab.eff_length[m] : double(std::max(set.models[m].length, 1));
}

uint32_t findRoot(std::vector<uint32_t>& parent, uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
}

constexpr int kMaxRounds = 10000;
constexpr double kRelativeStep = 1e-8, kAbsoluteStep = 1e-14;

}  // namespace

TxAbundance estimateAbundance(const TxSet& set, const TxClasses& c, const std::vector<double>& p,
                              TxLengths lengths, double prior) {
    const size_t nm = set.models.size(), nc = c.class_end.size();
    TxAbundance ab;
    ab.eff_length = effectiveLengths(set, p);
    ab.lengths = lengths;
    ab.prior = prior;
    if (lengths == TxLengths::whole) {
        ab.fit.resize(nm);
        for (size_t m = 0; m < nm; ++m) ab.fit[m] = fitShare(p, set.models[m].length);
    }
    ab.fragments.assign(nm, 0);
    ab.molecules.assign(nm, 0);
    // Groups: models joined by a class, numbered in order of their first model.
    std::vector<uint32_t> parent(nm);
    std::iota(parent.begin(), parent.end(), 0u);
    std::vector<double> weight(c.hits.size());
    for (size_t k = 0, h = 0; k < nc; ++k) {
        const uint32_t first = c.hits[h].model;
        for (; h < c.class_end[k]; ++h) {
            const uint32_t a = findRoot(parent, first), b = findRoot(parent, c.hits[h].model);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
            weight[h] = hitWeight(set, ab, p, c.hits[h].model, c.hits[h].length);
        }
    }
    ab.group.assign(nm, 0);
    std::vector<uint32_t> dense(nm, kNoModel);
    uint32_t groups = 0;
    for (uint32_t m = 0; m < nm; ++m) {
        const uint32_t r = findRoot(parent, m);
        if (dense[r] == kNoModel) dense[r] = groups++;
        ab.group[m] = dense[r];
    }
    ab.group_begin.assign(groups + 1, 0);
    for (size_t k = 0; k < nc; ++k) ++ab.group_begin[ab.group[c.hits[k == 0 ? 0 : c.class_end[k - 1]].model] + 1];
    for (uint32_t g = 0; g < groups; ++g) ab.group_begin[g + 1] += ab.group_begin[g];
    ab.group_classes.resize(nc);
    {
        std::vector<uint32_t> at(ab.group_begin.begin(), ab.group_begin.end() - 1);
        for (uint32_t k = 0; k < nc; ++k) ab.group_classes[at[ab.group[c.hits[k == 0 ? 0 : c.class_end[k - 1]].model]]++] = k;
    }

    std::vector<double> share(nm, 0), next(nm, 0);
    std::vector<uint32_t> members;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t cb = ab.group_begin[g], ce = ab.group_begin[g + 1];
        if (cb == ce) continue;
        members.clear();
        double pairs = 0;
        for (uint32_t i = cb; i < ce; ++i) {
            const uint32_t k = ab.group_classes[i];
            pairs += double(c.count[k]);
            for (uint32_t h = k == 0 ? 0 : c.class_end[k - 1]; h < c.class_end[k]; ++h) members.push_back(c.hits[h].model);
        }
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        for (uint32_t m : members) share[m] = 1.0 / double(members.size());
        int round = 0;
        for (bool moved = true; moved && round < kMaxRounds; ++round) {
            for (uint32_t m : members) next[m] = 0;
            for (uint32_t i = cb; i < ce; ++i) {
                const uint32_t k = ab.group_classes[i];
                const uint32_t hb = k == 0 ? 0 : c.class_end[k - 1], he = c.class_end[k];
                double total = 0;
                for (uint32_t h = hb; h < he; ++h) total += share[c.hits[h].model] * weight[h];
                if (!(total > 0)) continue;
                const double scale = double(c.count[k]) / total;
                for (uint32_t h = hb; h < he; ++h) next[c.hits[h].model] += share[c.hits[h].model] * weight[h] * scale;
            }
            moved = false;
            for (uint32_t m : members) {
                const double v = prior > 0 ? (next[m] + prior) / (pairs + prior * double(members.size())) : next[m] / pairs;
                if (std::fabs(v - share[m]) > kRelativeStep * share[m] + kAbsoluteStep) moved = true;
                share[m] = v;
            }
        }
        ab.max_rounds = std::max(ab.max_rounds, round);
        for (uint32_t m : members) ab.fragments[m] = share[m] * pairs;
    }
    double total = 0;
    for (uint32_t m = 0; m < nm; ++m) total += ab.fragments[m] / moleculeLength(set, ab, m);
    if (total > 0)
        for (uint32_t m = 0; m < nm; ++m) ab.molecules[m] = ab.fragments[m] / moleculeLength(set, ab, m) / total;
    return ab;
}

namespace {

// Groups of more transcripts than this keep the delta method's count (the information matrix
// grows with the square of its transcripts, its solution with the cube).
constexpr size_t kMaxInformation = 400;

// The variance of an event's ratio r = A / (A + B) (A and B the molecules of its long- and
// short-form transcripts) from the observed information of the transcripts' expected fragments
// f_m: each class k of a group is a Poisson count of mean mu_k = sum over its hits of f_m w_km,
// whose information on the fragments is count_k w_k w_k' / mu_k^2; the EM's prior adds
// prior / f_m^2 to each diagonal term. The variance is g' I^-1 g summed over the event's groups,
// g the gradient of r in the fragments: coef_m / (L_m D), coef_m = 1 - r per listing of m in the
// long form and -r per listing in the short form, L_m its molecule length, D = A + B in
// fragments over lengths. Where the reads cannot tell two transcripts apart, the information
// says so: their difference is known no better than the prior holds it. Negative where it
// cannot be had (a group too large, or an information matrix that is not positive definite).
double ratioVariance(const TxSet& set, const TxClasses& c, const TxAbundance& ab, const std::vector<double>& p,
                     const std::vector<uint32_t>& groups, const std::vector<std::pair<uint32_t, double>>& coef,
                     double d) {
    std::vector<uint32_t> members;
    std::vector<double> info, grad;
    double variance = 0;
    for (uint32_t g : groups) {
        members.clear();
        for (uint32_t i = ab.group_begin[g]; i < ab.group_begin[g + 1]; ++i) {
            const uint32_t k = ab.group_classes[i];
            for (uint32_t h = k == 0 ? 0 : c.class_end[k - 1]; h < c.class_end[k]; ++h) members.push_back(c.hits[h].model);
        }
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        const size_t n = members.size();
        if (n > kMaxInformation) return -1;
        auto at = [&](uint32_t m) { return size_t(std::lower_bound(members.begin(), members.end(), m) - members.begin()); };
        info.assign(n * n, 0);
        for (uint32_t i = ab.group_begin[g]; i < ab.group_begin[g + 1]; ++i) {
            const uint32_t k = ab.group_classes[i];
            const uint32_t hb = k == 0 ? 0 : c.class_end[k - 1], he = c.class_end[k];
            double mu = 0;
            for (uint32_t h = hb; h < he; ++h) mu += ab.fragments[c.hits[h].model] * hitWeight(set, ab, p, c.hits[h].model, c.hits[h].length);
            if (!(mu > 0)) continue;
            const double f = double(c.count[k]) / (mu * mu);
            for (uint32_t h1 = hb; h1 < he; ++h1) {
                const double w1 = hitWeight(set, ab, p, c.hits[h1].model, c.hits[h1].length) * f;
                const size_t row = at(c.hits[h1].model) * n;
                for (uint32_t h2 = hb; h2 < he; ++h2)
                    info[row + at(c.hits[h2].model)] += w1 * hitWeight(set, ab, p, c.hits[h2].model, c.hits[h2].length);
            }
        }
        grad.assign(n, 0);
        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t m = members[i];
            if (ab.prior > 0 && ab.fragments[m] > 0) info[i * n + i] += ab.prior / (ab.fragments[m] * ab.fragments[m]);
            auto it = std::lower_bound(coef.begin(), coef.end(), std::make_pair(m, -1e300));
            if (it != coef.end() && it->first == m && it->second != 0) {
                grad[i] = it->second / (moleculeLength(set, ab, m) * d);
                any = true;
            }
        }
        if (!any) continue;
        // Cholesky, I = L L' (L in the lower triangle), then |L^-1 g|^2.
        for (size_t j = 0; j < n; ++j) {
            double diag = info[j * n + j];
            for (size_t k = 0; k < j; ++k) diag -= info[j * n + k] * info[j * n + k];
            if (!(diag > 1e-14 * info[j * n + j]) || !std::isfinite(diag)) return -1;
            diag = std::sqrt(diag);
            info[j * n + j] = diag;
            for (size_t i = j + 1; i < n; ++i) {
                double v = info[i * n + j];
                for (size_t k = 0; k < j; ++k) v -= info[i * n + k] * info[j * n + k];
                info[i * n + j] = v / diag;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            double v = grad[i];
            for (size_t k = 0; k < i; ++k) v -= info[i * n + k] * grad[k];
            grad[i] = v / info[i * n + i];
            variance += grad[i] * grad[i];
        }
    }
    return variance;
}

}  // namespace

TxRatio eventRatio(const TxSet& set, const TxClasses& c, const TxAbundance& ab, const std::vector<double>& p,
                   const Event& e, double dispersion) {
    TxRatio r;
    // side[m]: 1 long form, 2 short form, 0 neither (a transcript in both lists counts for neither).
    std::vector<std::pair<uint32_t, int>> side;
    for (uint32_t t : e.long_tx)
        if (t < set.model_of.size() && set.model_of[t] != kNoModel) side.push_back({set.model_of[t], 1});
    for (uint32_t t : e.short_tx)
        if (t < set.model_of.size() && set.model_of[t] != kNoModel) side.push_back({set.model_of[t], 2});
    std::sort(side.begin(), side.end());
    auto sideOf = [&](uint32_t m) {
        auto it = std::lower_bound(side.begin(), side.end(), std::make_pair(m, 0));
        int s = 0;
        for (; it != side.end() && it->first == m; ++it) s |= it->second;
        return s == 3 ? 0 : s;
    };
    double a = 0, b = 0;
    for (const auto& [m, s] : side) (s == 1 ? a : b) += ab.molecules[m];
    std::vector<uint32_t> groups;
    for (const auto& sm : side) groups.push_back(ab.group[sm.first]);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    double informative = 0, informative_long = 0;
    for (uint32_t g : groups) {
        for (uint32_t i = ab.group_begin[g]; i < ab.group_begin[g + 1]; ++i) {
            const uint32_t k = ab.group_classes[i];
            const uint32_t hb = k == 0 ? 0 : c.class_end[k - 1], he = c.class_end[k];
            double total = 0, on[3] = {0, 0, 0};
            int sides = 0;
            for (uint32_t h = hb; h < he; ++h) {
                const uint32_t m = c.hits[h].model;
                const double w = ab.lengths == TxLengths::effective
                                     ? ab.fragments[m] * lengthProbability(p, c.hits[h].length) / ab.eff_length[m]
                                     : ab.fragments[m] * hitWeight(set, ab, p, m, c.hits[h].length);
                const int s = sideOf(m);
                total += w;
                on[s] += w;
                sides |= s;
            }
            // A pair that some transcript of each form could hold tells nothing about the ratio.
            if (!(total > 0) || sides == 0 || sides == 3) continue;
            informative += double(c.count[k]) * on[sides] / total;
            if (sides == 1) informative_long += double(c.count[k]) * on[sides] / total;
        }
    }
    r.informative = informative;
    if (!(informative > 0) || !(a + b > 0)) return r;
    r.known = true;
    r.ratio = a / (a + b);
    // The ratio's variance from the information the classes hold on the transcripts' fragments
    // (ratioVariance): the effective pairs are the pairs split by r of that variance,
    // r (1 - r) / variance. Where it cannot be had (or r is 0 or 1), the delta method on the informative pairs
    // alone: they fall on the long form's side with their own share q, not with r (the stretches
    // that tell the forms apart differ from form to form); half a pair on each side of q and of r
    // keeps a few pairs from passing for certainty near 0 or 1.
    std::vector<std::pair<uint32_t, double>> coef;  // per model of the event: its part of the gradient
    double d = 0;
    for (const auto& [m, s] : side) {
        if (coef.empty() || coef.back().first != m) coef.push_back({m, 0});
        coef.back().second += s == 1 ? 1 - r.ratio : -r.ratio;
        d += ab.fragments[m] / moleculeLength(set, ab, m);
    }
    const double variance = d > 0 ? ratioVariance(set, c, ab, p, groups, coef, d) : -1;
    if (variance > 0 && r.ratio > 0 && r.ratio < 1) {
        r.effective = r.ratio * (1 - r.ratio) / variance;
    } else {
        const double q = (informative_long + 0.5) / (informative + 1);
        const double rq = (r.ratio * informative + 0.5) / (informative + 1);
        r.effective = informative * q * (1 - q) / (rq * (1 - rq));
    }
    const double n = r.effective / (1 + std::max(r.effective - 1, 0.0) * dispersion);
    r.pairs = n;
    r.low = betaQuantile(r.ratio * n + 0.5, (1 - r.ratio) * n + 0.5, 0.025);
    r.high = betaQuantile(r.ratio * n + 0.5, (1 - r.ratio) * n + 0.5, 0.975);
    // At a ratio of 0 or 1 the Beta quantiles stop short of it; the interval holds the estimate.
    r.low = std::min(r.low, r.ratio);
    r.high = std::max(r.high, r.ratio);
    return r;
}

void mergeJunctionPairs(std::vector<JunctionPairs>& j) {
    std::sort(j.begin(), j.end(), [](const JunctionPairs& x, const JunctionPairs& y) { return x.intron < y.intron; });
    size_t out = 0;
    for (size_t i = 0; i < j.size(); ++i) {
        if (out > 0 && j[out - 1].intron == j[i].intron) {
            j[out - 1].pairs += j[i].pairs;
            j[out - 1].single += j[i].single;
        } else {
            j[out++] = j[i];
        }
    }
    j.resize(out);
}

std::vector<Intron> eventIntrons(const Event& e) {
    std::vector<Intron> out;
    const int32_t* b = e.block;
    if (b[2] > b[1]) out.push_back(Intron{e.chrom, b[1], b[2]});
    if (b[4] > b[3]) out.push_back(Intron{e.chrom, b[3], b[4]});
    if (b[4] > b[1]) out.push_back(Intron{e.chrom, b[1], b[4]});
    return out;
}

JunctionPairs observedPairs(const std::vector<JunctionPairs>& sorted, const Intron& in, int32_t shift) {
    JunctionPairs got;
    got.intron = in;
    auto it = std::lower_bound(sorted.begin(), sorted.end(), Intron{in.chrom, in.donor - shift, INT32_MIN},
                               [](const JunctionPairs& x, const Intron& y) { return x.intron < y; });
    for (; it != sorted.end() && it->intron.chrom == in.chrom && it->intron.donor <= in.donor + shift; ++it)
        if (it->intron.acceptor - it->intron.donor == in.acceptor - in.donor) {
            got.pairs += it->pairs;
            got.single += it->single;
        }
    return got;
}

namespace {

// Fragment starts x in [0, last] with a + x <= j <= x + b: the size of [j - b, j - a] within it.
int64_t startsBetween(int64_t lo, int64_t hi, int64_t last, int64_t& from, int64_t& to) {
    from = std::max<int64_t>(lo, 0);
    to = std::min<int64_t>(hi, last);
    return to >= from ? to - from + 1 : 0;
}

}  // namespace

double expectedPairs(const TxSet& set, const TxAbundance& ab, const std::vector<double>& p, const Intron& in,
                     int32_t read_length, int32_t anchor) {
    std::vector<uint32_t> near;
    overlappingModels(set, in.chrom, in.donor, in.acceptor, near);
    const bool whole = ab.lengths == TxLengths::whole;
    double total = 0;
    for (uint32_t m : near) {
        const TxModel& t = set.models[m];
        if (!(ab.fragments[m] > 0)) continue;
        size_t i = 0;
        while (i + 1 < t.exon.size() / 2 && t.exon[2 * i + 1] != in.donor) ++i;
        if (i + 1 >= t.exon.size() / 2 || t.exon[2 * i + 2] != in.acceptor) continue;
        const int64_t j = t.offset[i + 1], len = t.length;  // the junction lies before base j of the transcript
        double places = 0;
        for (int64_t l = 1; l <= len && l < int64_t(p.size()); ++l) {
            if (!(p[size_t(l)] > 0)) continue;
            const int64_t r = std::min<int64_t>(read_length, l), last = len - l;
            int64_t f1, t1, f2, t2;
            const int64_t n1 = startsBetween(j - r + anchor, j - anchor, last, f1, t1);
            const int64_t n2 = startsBetween(j - l + anchor, j - l + r - anchor, last, f2, t2);
            const int64_t both = n1 && n2 ? std::max<int64_t>(0, std::min(t1, t2) - std::max(f1, f2) + 1) : 0;
            // whole: each length's starts are shares of its L - l + 1 places
            places += p[size_t(l)] * double(n1 + n2 - both) / (whole ? double(len - l + 1) : 1.0);
        }
        total += whole ? ab.fragments[m] / ab.fit[m] * places : ab.fragments[m] / ab.eff_length[m] * places;
    }
    return total;
}

double junctionPValue(double observed, double expected) {
    const double z = 2 * (std::sqrt(observed + 0.375) - std::sqrt(expected + 0.375));
    return std::erfc(std::fabs(z) / std::sqrt(2.0));
}

EventCheck checkEvent(const TxSet& set, const TxAbundance& ab, const std::vector<double>& p,
                      const std::vector<JunctionPairs>& sorted, const Event& e, int32_t read_length,
                      const CheckSettings& s) {
    EventCheck c;
    for (const Intron& in : eventIntrons(e)) {
        const JunctionPairs o = observedPairs(sorted, in, s.shift);
        // Reads of near-identical genes map to both and make a junction look over- or underused.
        if (o.pairs > 0 && double(o.single) < s.single_share * double(o.pairs)) continue;
        const double pv = junctionPValue(double(o.pairs), expectedPairs(set, ab, p, in, read_length, s.anchor));
        ++c.tested;
        c.p = std::min(c.p, pv);
        if (pv < s.p) c.disagrees = true;
    }
    return c;
}

int32_t fittedAnchor(const TxSet& set, const TxAbundance& ab, const std::vector<double>& p,
                     const std::vector<Intron>& introns, double observed_total, int32_t read_length) {
    int32_t best = 1;
    double best_gap = 0;
    for (int32_t anchor = 1; anchor <= 25 && 2 * anchor < read_length; ++anchor) {
        double total = 0;
        for (const Intron& in : introns) total += expectedPairs(set, ab, p, in, read_length, anchor);
        const double gap = std::fabs(total - observed_total);
        if (anchor == 1 || gap < best_gap) best = anchor, best_gap = gap;
    }
    return best;
}

double junctionDispersion(const std::vector<double>& observed, const std::vector<double>& expected) {
    std::vector<double> v;
    for (size_t i = 0; i < observed.size() && i < expected.size(); ++i) {
        const double e = expected[i];
        if (!(e >= 10)) continue;
        const double d = observed[i] - e;
        v.push_back((d * d - e) / (e * e));
    }
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return std::max(median, 0.0);
}

namespace {

// The continued fraction of the incomplete beta function, by the modified Lentz method.
double betaFraction(double a, double b, double x) {
    const double tiny = 1e-300;
    double c = 1, d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1 / d;
    double f = d;
    for (int m = 1; m <= 1000; ++m) {
        const double m2 = 2.0 * m;
        double num = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
        d = 1 + num * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1 + num / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        f *= d * c;
        num = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
        d = 1 + num * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1 + num / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const double step = d * c;
        f *= step;
        if (std::fabs(step - 1) < 1e-15) break;
    }
    return f;
}

}  // namespace

double incompleteBeta(double a, double b, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    const double front =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    if (x < (a + 1) / (a + b + 2)) return front * betaFraction(a, b, x) / a;
    return 1 - front * betaFraction(b, a, 1 - x) / b;
}

double betaQuantile(double a, double b, double q) {
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        if (incompleteBeta(a, b, mid) < q) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2;
}

}  // namespace quillon
