/*
 * Reduces each event's prepared likelihood to a line of tab-separated text, reads such lines back,
 * and evaluates the log-likelihood from them in double. Writing folds reads and pairs into two
 * counts, for those that fit one form alone, and a list of weights w with counts for those that
 * fit both. Factors that do not depend on the ratio are dropped, so results differ from those of
 * logLikelihoods by a constant for each event, besides rounding.
 */
#include "likelihood_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "fields.h"

namespace quillon {

// The leading '#' is what lets nextLikelihoodLine skip this line when it comes first.
const char* const kLikelihoodHeader = "#event\tlong_len\tshort_len\tmiddle_len\tlong_only\tshort_only\tboth_forms_w:count\n";

namespace {

constexpr int kFields = 7;

void appendNumber(std::string& out, uint64_t v) {
    // The largest 64-bit value has 20 digits; to_chars writes no terminator, so r.ptr marks the
    // end.
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, r.ptr);
}

}  // namespace

// Needs lk as prepareLikelihood left it for this same event. A negative single-read count is taken
// as 0, since the unsigned conversion would make it huge.
void appendLikelihoodLine(const TXdb_entry& ev, const EventLikelihood& lk, std::string& out) {
    uint64_t on_long = uint64_t(std::max<int64_t>(lk.long_only, 0));
    uint64_t on_short = uint64_t(std::max<int64_t>(lk.short_only, 0));
    std::vector<std::pair<double, uint64_t>> mixed;
    if (lk.both > 0) {
        // P = phi a + (1 - phi) b equals (a + b)(w phi + (1 - w)(1 - phi)) with w = a / (a + b),
        // so w alone carries the dependence on phi. With nl = 300 and ns = 100, w is 0.25.
        const double a = 1.0 / double(lk.nl), b = 1.0 / double(lk.ns);
        mixed.emplace_back(a / (a + b), uint64_t(lk.both));
    }
    for (size_t c = 0; c < lk.factors.size(); ++c) {
        const CaseFactors& f = lk.factors[c];
        const double a = f.on_long ? f.f0 / f.d0 : 0.0, b = f.on_short ? f.f1 / f.d1 : 0.0;
        if (!(a > 0) && !(b > 0)) continue;  // fits neither form: the same at every ratio
        if (!(b > 0)) on_long += lk.weight[c];
        else if (!(a > 0)) on_short += lk.weight[c];
        else mixed.emplace_back(a / (a + b), lk.weight[c]);
    }
    // Each w once, in increasing order, so that the line does not depend on the pairs' order.
    std::sort(mixed.begin(), mixed.end());
    // Merges in place: kept never passes i, so no unread entry is overwritten. Sorted (0.25, 2),
    // (0.25, 3), (0.5, 1) becomes (0.25, 5), (0.5, 1).
    size_t kept = 0;
    for (size_t i = 0; i < mixed.size(); ++i) {
        if (kept > 0 && mixed[kept - 1].first == mixed[i].first) mixed[kept - 1].second += mixed[i].second;
        else mixed[kept++] = mixed[i];
    }
    mixed.resize(kept);
    out += ev.name;
    for (uint64_t v : {uint64_t(ev.long_len), uint64_t(ev.short_len), uint64_t(ev.block_sizes[1]), on_long, on_short}) {
        out += '\t';
        appendNumber(out, v);
    }
    out += '\t';
    // A dot stands for an empty list, and the reader accepts it as such.
    if (mixed.empty()) out += '.';
    char num[32];
    for (size_t i = 0; i < mixed.size(); ++i) {
        if (i > 0) out += ',';
        // Without a precision, to_chars gives the shortest text that parses back to the same
        // double.
        auto r = std::to_chars(num, num + sizeof num, mixed[i].first);
        out.append(num, r.ptr);
        out += ':';
        appendNumber(out, mixed[i].second);
    }
    out += '\n';
}

// reads runs parallel to events and must be at least as long; lk is refilled for each event, which
// reuses its buffers.
std::string likelihoodText(const std::vector<TXdb_entry>& events, const std::vector<EventReads>& reads, int read_size,
                           const float* psi, const FragSizeDist& frag, EventLikelihood& lk) {
    std::string text = kLikelihoodHeader;
    for (size_t i = 0; i < events.size(); ++i) {
        prepareLikelihood(events[i], reads[i], read_size, psi, frag, lk);
        appendLikelihoodLine(events[i], lk, text);
    }
    return text;
}

bool nextLikelihoodLine(InputFile& in, LikelihoodTerms& t) {
    std::string_view line;
    // Only a first line can be a header; a later one starting with '#' is parsed as data.
    do {
        if (!nextLine(in, line)) return false;
    } while (in.line_no == 1 && !line.empty() && line[0] == '#');
    std::string_view f[kFields];
    const int n = splitFields(withoutCR(line), f, kFields);
    const unsigned long long at = (unsigned long long)in.line_no;
    if (n != kFields)
        fail("%s '%s', line %llu: %d fields, where a line of a likelihood file has %d", in.what.c_str(), in.path.c_str(),
             at, n, kFields);
    t.name.assign(f[0]);
    uint64_t v[5];
    // Lengths must fit in 32 bits, while counts may take all 64. The name is field 1, so v[k]
    // comes from field k + 2.
    for (int k = 0; k < 5; ++k)
        if (!wholeCount(f[k + 1], v[k]) || (k < 3 && v[k] > uint64_t(INT32_MAX)))
            fail("%s '%s', line %llu: '%s' (field %d) is not a %s", in.what.c_str(), in.path.c_str(), at,
                 shown(f[k + 1]).c_str(), k + 2, k < 3 ? "length" : "count");
    t.long_len = int64_t(v[0]), t.short_len = int64_t(v[1]), t.middle = int64_t(v[2]);
    t.on_long = v[3], t.on_short = v[4];
    t.mixed.clear();
    if (f[6] == ".") return true;
    std::string_view rest = f[6];
    // The last term has no comma after it, and substr up to npos takes all that is left. A
    // trailing comma leaves an empty term, which is refused for want of a colon.
    for (bool more = true; more;) {
        const size_t comma = rest.find(',');
        const std::string_view term = rest.substr(0, comma);
        more = comma != std::string_view::npos;
        if (more) rest = rest.substr(comma + 1);
        const size_t colon = term.find(':');
        double w = 0;
        uint64_t count = 0;
        // Written as a negated range so that a NaN is refused too.
        if (colon == std::string_view::npos || !wholeDouble(term.substr(0, colon), w) || !(w >= 0 && w <= 1) ||
            !wholeCount(term.substr(colon + 1), count))
            fail("%s '%s', line %llu: '%s' is not a term w:count with w from 0 to 1", in.what.c_str(), in.path.c_str(),
                 at, shown(term).c_str());
        t.mixed.emplace_back(w, count);
    }
    return true;
}

// With lengths 300, 200 and 100 for the middle, a ratio of 0.5 gives phi = 150 / 250 = 0.6.
double logLikelihoodAt(const LikelihoodTerms& t, float psi) {
    const double x = double(psi);
    const double phi = double(t.long_len) * x / (double(t.middle) * x + double(t.short_len));
    double v = 0;
    // A count of 0 adds nothing, even where its logarithm is not finite.
    if (t.on_long) v += double(t.on_long) * std::log(phi);
    // log1p keeps the digits that forming 1 - phi would lose when phi is small.
    if (t.on_short) v += double(t.on_short) * std::log1p(-phi);
    for (const auto& [w, n] : t.mixed) v += double(n) * std::log(w * phi + (1 - w) * (1 - phi));
    return v;
}

// Both psi and ll must hold kGridPoints entries.
void logLikelihoodOnGrid(const LikelihoodTerms& t, const float* psi, double* ll) {
    for (int g = 0; g < kGridPoints; ++g) ll[g] = logLikelihoodAt(t, psi[g]);
}

}  // namespace quillon
