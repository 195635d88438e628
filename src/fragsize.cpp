#include "fragsize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace quillon {

namespace {

// The iteration stops when no probability moves by more than this share of the largest one
// (far below what the pairs can tell), or after kMaxRounds.
constexpr double kConverged = 1e-7;
constexpr int kMaxRounds = 5000;

}  // namespace

FragmentCounts makeFragmentCounts(std::vector<int64_t> form_lengths, int64_t max_length) {
    FragmentCounts c;
    // One entry more than max_length, so that a length is its own index: 500 gives entries 0 to
    // 500. A negative max_length still leaves the entry for length 0.
    c.by_length.assign(size_t(std::max<int64_t>(max_length, 0)) + 1, 0);
    // Has to come before the move below, which takes the contents of form_lengths and with them
    // its size.
    c.by_form.assign(form_lengths.size(), 0);
    c.form_length = std::move(form_lengths);
    return c;
}

namespace {

bool placeBefore(const FragmentPlace& a, const FragmentPlace& b) {
    return a.form != b.form ? a.form < b.form : a.length < b.length;
}

bool samePlace(const FragmentPlace& a, const FragmentPlace& b) { return a.form == b.form && a.length == b.length; }

// The finalizer of splitmix64: every bit of the input moves about half of the output's.
uint64_t mixBits(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// The pair's places that fit their form and the table, each once, in order.
void keptPlaces(const FragmentCounts& counts, std::vector<FragmentPlace>& places) {
    const int64_t top = int64_t(counts.by_length.size()) - 1;
    size_t kept = 0;
    for (const FragmentPlace& f : places)
        if (f.length >= 0 && f.length <= top && f.length <= counts.form_length[size_t(f.form)]) places[kept++] = f;
    places.resize(kept);
    std::sort(places.begin(), places.end(), placeBefore);
    places.erase(std::unique(places.begin(), places.end(), samePlace), places.end());
}

// Records n pairs with these (kept) places. The weights are kept only once some entry stands
// for more than one pair.
void keepPairs(FragmentCounts& counts, const std::vector<FragmentPlace>& places, uint64_t n) {
    const bool weighed = n != 1 || !counts.single_n.empty() || !counts.pair_n.empty();
    if (weighed) {
        counts.single_n.resize(counts.single.size(), 1);
        counts.pair_n.resize(counts.pair_end.size(), 1);
    }
    counts.pairs += n;
    if (places.size() == 1) {
        counts.by_length[size_t(places[0].length)] += n;
        counts.by_form[size_t(places[0].form)] += n;
        counts.single.push_back(places[0]);
        if (weighed) counts.single_n.push_back(n);
        return;
    }
    counts.places.insert(counts.places.end(), places.begin(), places.end());
    counts.pair_end.push_back(uint32_t(counts.places.size()));
    if (weighed) counts.pair_n.push_back(n);
}

uint64_t entryPairs(const std::vector<uint64_t>& n, size_t k) { return n.empty() ? 1 : n[k]; }

uint64_t hashPlaces(const FragmentPlace* begin, const FragmentPlace* end) {
    uint64_t h = 0x9e3779b97f4a7c15u;
    for (const FragmentPlace* f = begin; f != end; ++f)
        h = mixBits(h ^ (uint64_t(uint32_t(f->form)) << 32 | uint32_t(f->length)));
    return h;
}

size_t pairBegin(const FragmentCounts& c, size_t k) { return k == 0 ? 0 : size_t(c.pair_end[k - 1]); }

// The places of entry k: the place of single entry k, or those of pair entry k.
struct EntryPlaces {
    const FragmentPlace* begin;
    const FragmentPlace* end;
};

EntryPlaces entryPlaces(const FragmentCounts& c, bool single, size_t k) {
    if (single) return {&c.single[k], &c.single[k] + 1};
    return {c.places.data() + pairBegin(c, k), c.places.data() + c.pair_end[k]};
}

// Puts every entry of one kind into slots of at least four times their number (a power of two).
void rebuildSlots(const FragmentCounts& c, bool single, std::vector<uint32_t>& slots) {
    const size_t n = single ? c.single.size() : c.pair_end.size();
    size_t size = 16;
    while (size < 4 * (n + 1)) size *= 2;
    slots.assign(size, 0);
    for (size_t k = 0; k < n; ++k) {
        const EntryPlaces e = entryPlaces(c, single, k);
        size_t s = size_t(hashPlaces(e.begin, e.end)) & (size - 1);
        while (slots[s] != 0) s = (s + 1) & (size - 1);
        slots[s] = uint32_t(k + 1);
    }
}

}  // namespace

void addPair(FragmentCounts& counts, std::vector<FragmentPlace>& places) {
    keptPlaces(counts, places);
    if (places.empty()) {
        ++counts.dropped;
        return;
    }
    const bool single = places.size() == 1;
    std::vector<uint32_t>& slots = single ? counts.single_slots : counts.pair_slots;
    const size_t entries = single ? counts.single.size() : counts.pair_end.size();
    if (2 * (entries + 1) > slots.size()) rebuildSlots(counts, single, slots);
    const size_t mask = slots.size() - 1;
    size_t s = size_t(hashPlaces(places.data(), places.data() + places.size())) & mask;
    for (; slots[s] != 0; s = (s + 1) & mask) {
        const size_t k = slots[s] - 1;
        const EntryPlaces e = entryPlaces(counts, single, k);
        if (!std::equal(e.begin, e.end, places.begin(), places.end(), samePlace)) continue;
        // One more pair of an entry's places.
        std::vector<uint64_t>& n = single ? counts.single_n : counts.pair_n;
        if (n.empty()) {
            counts.single_n.resize(counts.single.size(), 1);
            counts.pair_n.resize(counts.pair_end.size(), 1);
        }
        ++n[k];
        ++counts.pairs;
        if (single) {
            ++counts.by_length[size_t(places[0].length)];
            ++counts.by_form[size_t(places[0].form)];
        }
        return;
    }
    keepPairs(counts, places, 1);
    slots[s] = uint32_t(entries + 1);
}

void addPairs(FragmentCounts& counts, std::vector<FragmentPlace>& places, uint64_t n) {
    if (n == 0) return;
    keptPlaces(counts, places);
    if (places.empty()) {
        counts.dropped += n;
        return;
    }
    keepPairs(counts, places, n);
    // The new entry is not in the slots: they are rebuilt before addPair looks again.
    counts.single_slots.clear();
    counts.pair_slots.clear();
}

void settleFragmentCounts(FragmentCounts& c) {
    // The pairs of one place.
    struct Single {
        FragmentPlace place;
        uint64_t n;
    };
    std::vector<Single> singles(c.single.size());
    for (size_t k = 0; k < singles.size(); ++k) singles[k] = {c.single[k], entryPairs(c.single_n, k)};
    std::sort(singles.begin(), singles.end(), [](const Single& a, const Single& b) { return placeBefore(a.place, b.place); });
    c.single.clear();
    c.single_n.clear();
    for (const Single& s : singles) {
        if (!c.single.empty() && samePlace(c.single.back(), s.place)) {
            c.single_n.back() += s.n;
            continue;
        }
        c.single.push_back(s.place);
        c.single_n.push_back(s.n);
    }
    std::vector<Single>().swap(singles);
    // The pairs of several places, by a hash of their places (a sort of plain numbers) and then
    // by the places themselves, so that the order is one function of the sets whatever their
    // hashes.
    const size_t n = c.pair_end.size();
    auto less = [&](size_t x, size_t y) {
        const EntryPlaces a = entryPlaces(c, false, x), b = entryPlaces(c, false, y);
        return std::lexicographical_compare(a.begin, a.end, b.begin, b.end, placeBefore);
    };
    struct Key {
        uint64_t hash;
        uint32_t entry;
    };
    std::vector<Key> keys(n);
    for (size_t k = 0; k < n; ++k) {
        const EntryPlaces e = entryPlaces(c, false, k);
        keys[k] = {hashPlaces(e.begin, e.end), uint32_t(k)};
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        return a.hash != b.hash ? a.hash < b.hash : less(a.entry, b.entry);
    });
    std::vector<FragmentPlace> places;
    places.reserve(c.places.size());
    std::vector<uint32_t> pair_end;
    std::vector<uint64_t> pair_n;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = keys[i].entry;
        if (i > 0 && keys[i - 1].hash == keys[i].hash && !less(keys[i - 1].entry, k)) {  // the places of the entry before
            pair_n.back() += entryPairs(c.pair_n, k);
            continue;
        }
        const EntryPlaces e = entryPlaces(c, false, k);
        places.insert(places.end(), e.begin, e.end);
        pair_end.push_back(uint32_t(places.size()));
        pair_n.push_back(entryPairs(c.pair_n, k));
    }
    c.places = std::move(places);
    c.pair_end = std::move(pair_end);
    c.pair_n = std::move(pair_n);
    // The entries moved: the slots are rebuilt when addPair needs them.
    c.single_slots.clear();
    c.pair_slots.clear();
}

void addFragment(FragmentCounts& counts, int32_t form, int64_t length) {
    // Clamped before narrowing, as a large length could otherwise wrap to a plausible one.
    // Negative lengths become -1, which addPair drops.
    std::vector<FragmentPlace> one{{form, int32_t(std::clamp<int64_t>(length, -1, INT32_MAX))}};
    addPair(counts, one);
}

namespace {

// Per length and per form, the pairs there: whole for pairs with one place, and for the others
// their share at each place, in proportion to the weight of the place.
template <typename Weight>
void sharePairs(const FragmentCounts& counts, std::vector<double>& by_length, std::vector<double>& by_form,
                Weight weight) {
    for (size_t l = 0; l < by_length.size(); ++l) by_length[l] = double(counts.by_length[l]);
    for (size_t k = 0; k < by_form.size(); ++k) by_form[k] = double(counts.by_form[k]);
    std::vector<double> w;
    uint32_t begin = 0;
    for (size_t k = 0; k < counts.pair_end.size(); ++k) {
        const uint32_t end = counts.pair_end[k];
        const double n = double(entryPairs(counts.pair_n, k));  // 1 leaves the share's bits as they are
        w.resize(end - begin);
        double total = 0;
        for (uint32_t j = begin; j < end; ++j) total += w[j - begin] = weight(counts.places[j]);
        for (uint32_t j = begin; j < end; ++j) {
            // Places that all weigh nothing share the pair evenly.
            const double share = (total > 0 ? w[j - begin] / total : 1.0 / double(end - begin)) * n;
            by_length[size_t(counts.places[j].length)] += share;
            by_form[size_t(counts.places[j].form)] += share;
        }
        begin = end;
    }
}

}  // namespace

std::vector<double> rawLengths(const FragmentCounts& counts) {
    if (counts.pairs == 0) return {};
    std::vector<double> p(counts.by_length.size()), by_form(counts.form_length.size());
    sharePairs(counts, p, by_form, [](const FragmentPlace&) { return 1.0; });
    for (double& v : p) v /= double(counts.pairs);
    return p;
}

// Each round shares out the pairs with several places under the current p and share, then divides
// the count at each length by the room the forms offer it. The result, scaled to sum to 1, is the
// next p. Without pairs, rounds is left untouched.
std::vector<double> correctedLengths(const FragmentCounts& counts, int* rounds) {
    if (counts.pairs == 0) return {};
    const size_t top = counts.by_length.size() - 1;
    const size_t nf = counts.form_length.size();
    const double total_pairs = double(counts.pairs);
    std::vector<double> n(top + 1), m(nf);
    sharePairs(counts, n, m, [](const FragmentPlace&) { return 1.0; });
    // The forms that hold pairs, from the longest down.
    std::vector<int32_t> forms;
    // The even split above gives weight to every form that a counted place names, so a form left
    // out here is never looked up in room by the weights below.
    for (size_t k = 0; k < nf; ++k)
        if (m[k] > 0) forms.push_back(int32_t(k));
    std::stable_sort(forms.begin(), forms.end(), [&](int32_t a, int32_t b) {
        return counts.form_length[size_t(a)] > counts.form_length[size_t(b)];
    });
    std::vector<double> p(top + 1), share(nf), room(nf, 1.0), s0(top + 1), s1(top + 1), next(top + 1);
    for (size_t l = 0; l <= top; ++l) p[l] = n[l] / total_pairs;
    for (size_t k = 0; k < nf; ++k) share[k] = m[k] / total_pairs;
    for (int round = 0; round < kMaxRounds; ++round) {
        // Running sums of p(l) and l p(l) give A(L) without a loop over lengths for each form.
        // With all probability on length 2 and L = 3, A is 4 * 1 - 2 = 2, the two positions where
        // such a fragment fits.
        double c0 = 0, c1 = 0;
        for (size_t l = 0; l <= top; ++l) {
            c0 += p[l];
            c1 += double(l) * p[l];
            s0[l] = c0;
            s1[l] = c1;
        }
        // A(L) = sum over l <= L of p(l) (L - l + 1): the chance-weighted room of a form.
        for (int32_t k : forms) {
            const int64_t L = counts.form_length[size_t(k)];
            // A form longer than the table uses the last running sums, but its full L still counts
            // in the factor L + 1.
            const size_t upto = size_t(std::min<int64_t>(L, int64_t(top)));
            room[size_t(k)] = double(L + 1) * s0[upto] - s1[upto];
        }
        // Each place of a pair with several weighs share(form) p(length) / A(form).
        if (!counts.pair_end.empty()) {
            sharePairs(counts, n, m, [&](const FragmentPlace& f) {
                return share[size_t(f.form)] * p[size_t(f.length)] / room[size_t(f.form)];
            });
            for (int32_t k : forms) share[size_t(k)] = m[size_t(k)] / total_pairs;
        }
        // The expected room for length l over all pairs, sum over forms with L >= l of
        // m (L - l + 1) / A(L), from the longest form down; the new p(l) is the count of l over it.
        double u0 = 0, u1 = 0, total = 0;
        size_t i = 0;
        // Going down in l, forms only ever join the sums. A form with L = 9 and m / A = 2 adds 2
        // to u0 and 20 to u1, so at l = 4 the room is 20 - 4 * 2 = 12, which is 2 * (9 - 4 + 1).
        for (size_t l = top + 1; l-- > 0;) {
            for (; i < forms.size() && counts.form_length[size_t(forms[i])] >= int64_t(l); ++i) {
                const size_t k = size_t(forms[i]);
                u0 += m[k] / room[k];
                u1 += m[k] / room[k] * double(counts.form_length[k] + 1);
            }
            // The test on n[l] also avoids 0 / 0 at lengths longer than every form with pairs,
            // where both sums are still zero.
            next[l] = n[l] > 0 ? n[l] / (u1 - double(l) * u0) : 0.0;
            total += next[l];
        }
        double moved = 0, peak = 0;
        for (size_t l = 0; l <= top; ++l) {
            next[l] /= total;
            moved = std::max(moved, std::fabs(next[l] - p[l]));
            peak = std::max(peak, next[l]);
        }
        // Swapped before the convergence test, so the returned p is the latest round's. The old
        // values left in next are overwritten in the next round.
        p.swap(next);
        if (rounds) *rounds = round + 1;
        if (moved <= kConverged * peak) break;
    }
    return p;
}

// Divides by the sum of p, so p need not be normalised. An empty or all-zero p gives mean and sd
// 0.
Moments momentsOf(const std::vector<double>& p) {
    Moments m;
    double total = 0, sum = 0;
    for (size_t l = 0; l < p.size(); ++l) {
        total += p[l];
        sum += double(l) * p[l];
    }
    if (total <= 0) return m;
    m.mean = sum / total;
    double sq = 0;
    for (size_t l = 0; l < p.size(); ++l) sq += (double(l) - m.mean) * (double(l) - m.mean) * p[l];
    m.sd = std::sqrt(sq / total);
    return m;
}

// Takes the first lengths at which the running sum reaches a quarter and three quarters of the
// total, without interpolation. For 0.2, 0.3, 0.3, 0.2 the sums 0.2, 0.5, 0.8 give q1 = 1 and q3 =
// 2, so 1. Since q1 is tested first, q3 is never below it and the unsigned difference cannot wrap.
double interquartileRange(const std::vector<double>& p) {
    double total = 0;
    for (double v : p) total += v;
    double acc = 0;
    size_t q1 = 0, q3 = 0;
    bool have1 = false;
    for (size_t l = 0; l < p.size(); ++l) {
        acc += p[l];
        if (!have1 && acc >= 0.25 * total) {
            q1 = l;
            have1 = true;
        }
        if (acc >= 0.75 * total) {
            q3 = l;
            break;
        }
    }
    return double(q3 - q1);
}

double lengthBandwidth(double sd, double iqr, uint64_t n) {
    // For a normal distribution iqr / 1.34 is about sd; the smaller of the two keeps long tails
    // from widening the kernel. If one is zero the other is used. With sd 50, iqr 67 and 100000
    // pairs, h is 0.9 * 50 * 0.1 = 4.5.
    double spread = std::min(sd, iqr / 1.34);
    if (spread <= 0) spread = std::max(sd, iqr / 1.34);
    const double h = 0.9 * spread * std::pow(double(std::max<uint64_t>(n, 1)), -0.2);
    return std::max(h, 0.5);
}

std::vector<double> smoothLengths(const std::vector<double>& p, double bandwidth) {
    std::vector<double> out(p.size(), 0.0);
    if (p.empty()) return out;
    const int64_t top = int64_t(p.size()) - 1;
    // At six bandwidths the kernel has fallen to exp(-18), about 1.5e-8, so the rest is cut. The
    // bandwidth must be above zero, since it divides below.
    const int64_t reach = int64_t(std::ceil(6 * bandwidth));
    std::vector<double> kernel(size_t(reach) + 1);
    for (int64_t d = 0; d <= reach; ++d) kernel[size_t(d)] = std::exp(-0.5 * (double(d) / bandwidth) * (double(d) / bandwidth));
    for (int64_t j = 0; j <= top; ++j) {
        if (p[size_t(j)] == 0) continue;
        const int64_t lo = std::max<int64_t>(0, j - reach), hi = std::min(top, j + reach);
        double sum = 0;
        for (int64_t k = lo; k <= hi; ++k) sum += kernel[size_t(std::llabs(k - j))];
        // The sum covers only the part of the kernel inside the table, so a length near either end
        // still hands out exactly its own share and the total is kept.
        const double scale = p[size_t(j)] / sum;
        for (int64_t k = lo; k <= hi; ++k) out[size_t(k)] += scale * kernel[size_t(std::llabs(k - j))];
    }
    return out;
}

std::vector<double> withFloor(const std::vector<double>& p) {
    std::vector<double> out(p.size());
    double total = 0;
    for (size_t l = 0; l < p.size(); ++l) {
        out[l] = std::max(p[l], kFragmentFloor);
        total += out[l];
    }
    for (double& v : out) v /= total;
    return out;
}

namespace {

// The smallest length at which the distribution's cumulative share reaches half.
size_t medianOf(const std::vector<double>& p, double total) {
    double acc = 0;
    for (size_t l = 0; l < p.size(); ++l)
        if ((acc += p[l]) >= 0.5 * total) return l;
    return p.size() - 1;
}

}  // namespace

LengthWindow robustWindow(const std::vector<double>& p, double scales) {
    LengthWindow w;
    double total = 0;
    for (double v : p) total += v;
    if (p.empty() || !(total > 0)) return w;
    const size_t m = medianOf(p, total);
    // The distribution of |l - m|, and its median.
    std::vector<double> dev(p.size(), 0.0);
    for (size_t l = 0; l < p.size(); ++l) dev[l > m ? l - m : m - l] += p[l];
    const double scale = std::max(1.4826 * double(medianOf(dev, total)), 1.0);
    const double reach = std::ceil(scales * scale);
    w.lo = std::max<int64_t>(0, int64_t(m) - int64_t(reach));
    w.hi = std::min<int64_t>(int64_t(p.size()) - 1, int64_t(m) + int64_t(reach));
    return w;
}

FragmentCounts withinWindow(const FragmentCounts& counts, LengthWindow window, uint64_t& outliers) {
    FragmentCounts c = makeFragmentCounts(counts.form_length, int64_t(counts.by_length.size()) - 1);
    c.dropped = counts.dropped;
    outliers = 0;
    auto inside = [&](int64_t l) { return l >= window.lo && l <= window.hi; };
    std::vector<FragmentPlace> places;
    for (size_t k = 0; k < counts.single.size(); ++k) {
        const FragmentPlace& f = counts.single[k];
        const uint64_t n = entryPairs(counts.single_n, k);
        if (!inside(f.length)) {
            outliers += n;
            continue;
        }
        places.assign(1, f);
        keepPairs(c, places, n);
    }
    uint32_t begin = 0;
    for (size_t k = 0; k < counts.pair_end.size(); ++k) {
        const uint32_t end = counts.pair_end[k];
        const uint64_t n = entryPairs(counts.pair_n, k);
        places.clear();
        for (uint32_t j = begin; j < end; ++j)
            if (inside(counts.places[j].length)) places.push_back(counts.places[j]);
        begin = end;
        if (places.empty()) {
            outliers += n;
            continue;
        }
        keepPairs(c, places, n);
    }
    return c;
}

namespace {

// The share of the raw lengths outside the window.
double outsideShare(const FragmentCounts& counts, LengthWindow w) {
    const std::vector<double> raw = rawLengths(counts);
    double outside = 0;
    for (size_t l = 0; l < raw.size(); ++l)
        if (int64_t(l) < w.lo || int64_t(l) > w.hi) outside += raw[l];
    return outside;
}

}  // namespace

FragmentSizes estimateFragmentSizes(const FragmentCounts& all) {
    FragmentSizes f;
    f.pairs = all.pairs;
    // The first window comes from the lengths as seen, not from the corrected estimate: the
    // correction cannot tell how much more likely the lengths that only long forms hold are than
    // the others from the pairs of the forms too short for them, so a few far placements on long
    // forms can take most of its mass.
    const std::vector<double> raw = rawLengths(all);
    if (raw.empty()) return f;
    FragmentCounts kept = all;
    f.window = robustWindow(raw, kRawScales);
    if (outsideShare(kept, f.window) > 0) kept = withinWindow(kept, f.window, f.outliers);
    std::vector<double> corrected = correctedLengths(kept, &f.rounds);
    if (corrected.empty()) return f;
    const LengthWindow second = robustWindow(corrected, kCorrectedScales);
    if (outsideShare(kept, second) > 0) {
        uint64_t more = 0;
        kept = withinWindow(kept, second, more);
        f.outliers += more;
        f.window.lo = std::max(f.window.lo, second.lo);
        f.window.hi = std::min(f.window.hi, second.hi);
        corrected = correctedLengths(kept, &f.rounds);
        if (corrected.empty()) return f;
    }
    f.pairs = kept.pairs;
    const Moments m = momentsOf(corrected);
    f.bandwidth = lengthBandwidth(m.sd, interquartileRange(corrected), kept.pairs);
    f.table = withFloor(smoothLengths(corrected, f.bandwidth));
    f.moments = momentsOf(f.table);
    return f;
}

std::string formatFZM(const std::vector<double>& table, const std::string& header) {
    // The header must not contain a line feed of its own, or the probability of length i would no
    // longer stand on line i + 2.
    std::string text = header;
    text += '\n';
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room. It writes no NUL, hence the append up to r.ptr.
    char num[32];
    for (double v : table) {
        // The shortest text that reads back as the same double.
        auto r = std::to_chars(num, num + sizeof num, v);
        text.append(num, r.ptr);
        text += '\n';
    }
    return text;
}

}  // namespace quillon
