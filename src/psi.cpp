#include "psi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "estimate.h"
#include "parallel.h"
#include "run_files.h"

namespace quillon {

namespace {

// Numbers as printf's %.*f (fixed) and %g (general) write them, by to_chars, which gives the
// same characters from the same double without the format's parsing: the .psi file has 15 a line.
void appendFixed(std::string& s, double v, int decimals) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, decimals);
    s.append(b, size_t(r.ptr - b));
}

void appendGeneral(std::string& s, double v) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::general, 6);
    s.append(b, size_t(r.ptr - b));
}

// psi and the ends of its interval, as far as estimatePsi finds them.
void appendPsi(std::string& s, double v) { appendFixed(s, v, kPsiDecimals); }

void appendCount(std::string& s, int64_t v) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    s.append(b, size_t(r.ptr - b));
}

// The inputs of estimatePsi, bit for bit: equal keys give equal estimates.
struct PosteriorKey {
    int64_t n_long, n_short;
    uint64_t e_long, e_short, dispersion;  // the doubles' bits
    const std::vector<double>* column;
    bool operator==(const PosteriorKey& o) const {
        return n_long == o.n_long && n_short == o.n_short && e_long == o.e_long && e_short == o.e_short &&
               dispersion == o.dispersion && column == o.column;
    }
};

struct PosteriorKeyHash {
    size_t operator()(const PosteriorKey& k) const {
        uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (uint64_t v : {uint64_t(k.n_long), uint64_t(k.n_short), k.e_long, k.e_short, k.dispersion,
                           uint64_t(reinterpret_cast<uintptr_t>(k.column))})
            h = (h ^ v) * 0xff51afd7ed558ccdULL, h ^= h >> 32;
        return size_t(h);
    }
};

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The group of each row: rows whose posteriors have the same inputs share one, numbered in the
// order of their first row.
std::vector<uint32_t> groupsOfEqualInputs(const std::vector<PsiRow>& rows,
                                          const std::vector<const std::vector<double>*>& columns) {
    std::unordered_map<PosteriorKey, uint32_t, PosteriorKeyHash> seen;
    seen.reserve(rows.size());
    std::vector<uint32_t> group(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const PsiEvidence& u = rows[i].used;
        const PosteriorKey k{u.n_long, u.n_short, bitsOf(u.e_long), bitsOf(u.e_short), bitsOf(u.dispersion), columns[i]};
        group[i] = seen.try_emplace(k, uint32_t(seen.size())).first->second;
    }
    return group;
}

}  // namespace

std::vector<PsiRow> psiRows(const EventTable& table, const JunctionEvidence& evidence, const PriorTable& prior,
                            int threads, const std::vector<TxLine>* tx) {
    // The share of read ends of each length.
    std::vector<std::pair<int64_t, double>> lengths;
    uint64_t ends = 0;
    for (uint64_t n : evidence.read_lengths) ends += n;
    for (size_t len = 1; len < evidence.read_lengths.size(); ++len)
        if (evidence.read_lengths[len]) lengths.emplace_back(int64_t(len), double(evidence.read_lengths[len]) / double(ends));
    if (lengths.empty()) lengths.emplace_back(evidence.read_size, 1.0);

    const CrossingIndex crossings = crossingIndex(evidence);
    auto ca = prior.find("CA");
    const bool prior_in_force = ca != prior.end() && !ca->second.empty();
    std::vector<PsiRow> rows(table.events.size());
    std::vector<const std::vector<double>*> columns(rows.size(), nullptr);  // each event's prior, or none
    std::vector<uint8_t> long12(rows.size(), 0);  // whether the long form is taken by junction 1-2
    // The evidence each event's posterior is made from, and its prior. Each row depends on its
    // event and the evidence only, so which thread makes it does not matter.
    auto evidenceOf = [&](int, size_t i) {
        const TXdb_entry& ev = table.events[i];
        const FormLayout f = formLayout(ev);
        PsiRow& r = rows[i];
        r.j12 = junctionReads(crossings, evidence, ev, i, kJ12);
        r.j23 = junctionReads(crossings, evidence, ev, i, kJ23);
        r.j13 = junctionReads(crossings, evidence, ev, i, kJ13);
        double ex1 = 0, ex2 = 0, e13 = 0;  // junctions in form order on the long form, and the short one
        for (const auto& [len, share] : lengths) {
            ex1 += share * double(crossingStarts(f.first, f.long_len, len));
            ex2 += share * double(crossingStarts(f.first + f.middle, f.long_len, len));
            e13 += share * double(crossingStarts(f.first, f.short_len, len));
        }
        r.e12 = roundPositions(f.minus ? ex2 : ex1);
        r.e23 = roundPositions(f.minus ? ex1 : ex2);
        r.e13 = roundPositions(e13);

        // The long form by the weaker of its two junctions: reads of other transcripts that share
        // a flank and the middle exon cross only one of them.
        bool use12 = r.e12 > 0 && (r.e23 <= 0 || double(r.j12) * r.e23 <= double(r.j23) * r.e12);
        // Without a read on the weaker junction nor on the short form's, the stronger junction's
        // reads are all that can tell the forms apart: the estimate rests on them (a wide
        // interval up to 1) where the weaker junction's none agrees with them, as it does for a
        // few reads. Many on one junction and none on the other come from another transcript,
        // and tell nothing of these forms: no estimate.
        if ((use12 ? r.j12 : r.j23) + r.j13 == 0 && (use12 ? r.e23 > 0 && r.j23 > 0 : r.e12 > 0 && r.j12 > 0)) {
            double excess = 0, variance = 0;
            addJunctionExcess(r.j12, r.j23, r.e12, r.e23, kDispersion, excess, variance);
            if (std::fabs(excess) <= kJunctionAgreement * std::sqrt(variance)) use12 = !use12;
        }
        long12[i] = use12;
        r.used.n_long = use12 ? r.j12 : r.j23;
        r.used.e_long = use12 ? r.e12 : r.e23;
        r.used.n_short = r.j13;
        r.used.e_short = r.e13;
        r.used.dispersion = kDispersion;
        if (r.used.n_long + r.used.n_short > 0 && r.used.e_long > 0 && r.used.e_short > 0) r.kind = use12 ? "j12:j13" : "j23:j13";
        else r.used = PsiEvidence{};

        if (prior_in_force) {
            auto it = prior.find(typeCode(ev.name));
            if (it != prior.end() && it->second.size() >= size_t(kPriorValues)) columns[i] = &it->second;
        }
    };
    forEach(rows.size(), threads, evidenceOf);

    // Many events of few reads share their counts, positions and prior: the posterior of each
    // distinct set of inputs is computed once and given to all of them. estimatePsi depends on
    // nothing else, so every row gets the bytes it would get on its own, whichever event of
    // the group is computed and on whichever thread.
    const std::vector<uint32_t> group = groupsOfEqualInputs(rows, columns);
    std::vector<uint32_t> first;  // the first row of each group, in row order
    for (size_t i = 0; i < rows.size(); ++i)
        if (group[i] == first.size()) first.push_back(uint32_t(i));
    // Groups of the same evidence with different priors share the likelihood's work: their
    // posteriors are made together, each the same as on its own.
    const std::vector<const std::vector<double>*> no_columns(rows.size(), nullptr);
    const std::vector<uint32_t> same_evidence = groupsOfEqualInputs(rows, no_columns);
    std::vector<std::vector<uint32_t>> together;  // the groups of each evidence, in group order
    for (uint32_t g = 0; g < first.size(); ++g) {
        const uint32_t e = same_evidence[first[g]];
        if (e == together.size()) together.emplace_back();
        together[e].push_back(g);
    }
    std::vector<PsiEstimate> estimates(first.size());
    forEach(together.size(), threads, [&](int, size_t e) {
        std::vector<PsiPrior> priors;
        for (const uint32_t g : together[e]) priors.push_back(PsiPrior{columns[first[g]]});
        const std::vector<PsiEstimate> made = estimatePsiPriors(rows[first[together[e][0]]].used, priors);
        for (size_t k = 0; k < made.size(); ++k) estimates[together[e][k]] = made[k];
    });

    auto finish = [&](int, size_t i) {
        PsiRow& r = rows[i];
        r.estimate = estimates[group[i]];
        if (!r.estimate.known) r.kind = "none";
        if (!tx) return;
        r.tx = &(*tx)[i];
        if (const char* kind = combineWithTx(*r.tx, long12[i], r.estimate)) r.kind = kind;
    };
    forEach(rows.size(), threads, finish);
    return rows;
}

const char* combineWithTx(const TxLine& t, bool use12, PsiEstimate& estimate) {
    if (!t.known) return nullptr;
    const PsiEstimate j = estimate;
    estimate = PsiEstimate{true, t.psi, t.low, t.high};
    const bool disagrees = t.check == TxCheck::disagrees;
    if (!j.known) return disagrees ? "transcripts,junctions disagree" : "transcripts";
    const double z = 2 * 1.959963984540054;  // a 95% interval's width in standard errors
    const double st = (t.high - t.low) / z, sj = (j.high - j.low) / z;
    const double vt = st * st, vj = sj * sj;
    const double d = j.psi - t.psi;
    const double dist = std::fabs(d);
    if (disagrees && dist > kTxJunctionGap && dist > kTxDecideSd * std::sqrt(vt + vj)) {
        estimate = j;
        return use12 ? "j12:j13,transcripts disagree" : "j23:j13,transcripts disagree";
    }
    const bool tested = t.check != TxCheck::untested;
    if (tested && (disagrees || t.check_p < kTxWidenP)) {
        estimate.low = std::min(t.low, j.low);
        estimate.high = std::max(t.high, j.high);
    }
    if (!(tested && (disagrees || t.check_p < kTxBlendP))) return "transcripts";
    // The transcript estimate's squared bias: what the difference shows beyond its variance.
    const double bias2 = std::max(0.0, d * d - kTxBiasMargin * (vt + vj));
    const double total = vt + bias2 + vj;
    if (total > 0) estimate.psi = t.psi + (vt + bias2) / total * d;
    // Disagreeing and apart: the transcripts are suspect, and quillon.diff compares the event on
    // the junctions, which the evidence word names first.
    if (disagrees && dist > kTxJunctionGap) return use12 ? "j12:j13,transcripts blended" : "j23:j13,transcripts blended";
    return disagrees ? "transcripts,junctions disagree" : "transcripts,junctions";
}

std::string psiText(const EventTable& table, const std::vector<PsiRow>& rows, bool with_tx) {
    std::string s = psiHeader(with_tx);
    for (size_t i = 0; i < rows.size(); ++i) {
        const PsiRow& r = rows[i];
        s += table.events[i].name;
        for (double v : {r.estimate.psi, r.estimate.low, r.estimate.high}) {
            s += '\t';
            if (r.estimate.known) appendPsi(s, v);
            else s += "NA";
        }
        s += '\t';
        appendCount(s, r.used.n_long);
        s += '\t';
        appendFixed(s, r.used.e_long, 3);
        s += '\t';
        appendCount(s, r.used.n_short);
        s += '\t';
        appendFixed(s, r.used.e_short, 3);
        s += '\t';
        appendGeneral(s, r.used.dispersion);
        for (int64_t v : {r.j12, r.j23, r.j13}) {
            s += '\t';
            appendCount(s, v);
        }
        for (double v : {r.e12, r.e23, r.e13}) {
            s += '\t';
            appendFixed(s, v, 3);
        }
        s += '\t';
        s += r.kind;
        if (with_tx) {
            const bool known = r.tx && r.tx->known;
            for (double v : {r.tx ? r.tx->psi : 0, r.tx ? r.tx->low : 0, r.tx ? r.tx->high : 0}) {
                s += '\t';
                if (known) appendFixed(s, v, 6);
                else s += "NA";
            }
            s += '\t';
            if (known) appendFixed(s, r.tx->pairs, 3);
            else s += "NA";
        }
        s += '\n';
    }
    return s;
}

}  // namespace quillon
