#include "psi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "estimate.h"
#include "parallel.h"
#include "run_files.h"

namespace quillon {

namespace {

void appendNumber(std::string& s, const char* fmt, double v) {
    char b[64];
    const int n = snprintf(b, sizeof b, fmt, v);
    s.append(b, size_t(n));
}

void appendCount(std::string& s, int64_t v) {
    char b[24];
    const int n = snprintf(b, sizeof b, "%lld", (long long)v);
    s.append(b, size_t(n));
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

    const std::vector<int32_t> read_lengths = readLengths(evidence);
    auto ca = prior.find("CA");
    const bool prior_in_force = ca != prior.end() && !ca->second.empty();
    std::vector<PsiRow> rows(table.events.size());
    // Each row depends on its event and the evidence only, so which thread makes it does not matter.
    auto row = [&](int, size_t i) {
        const TXdb_entry& ev = table.events[i];
        const FormLayout f = formLayout(ev);
        PsiRow& r = rows[i];
        r.j12 = junctionReads(evidence, ev, i, kJ12, read_lengths);
        r.j23 = junctionReads(evidence, ev, i, kJ23, read_lengths);
        r.j13 = junctionReads(evidence, ev, i, kJ13, read_lengths);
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
        r.used.n_long = use12 ? r.j12 : r.j23;
        r.used.e_long = use12 ? r.e12 : r.e23;
        r.used.n_short = r.j13;
        r.used.e_short = r.e13;
        r.used.dispersion = kDispersion;
        if (r.used.n_long + r.used.n_short > 0 && r.used.e_long > 0 && r.used.e_short > 0) r.kind = use12 ? "j12:j13" : "j23:j13";
        else r.used = PsiEvidence{};

        PsiPrior p;
        if (prior_in_force) {
            auto it = prior.find(typeCode(ev.name));
            if (it != prior.end() && it->second.size() >= size_t(kPriorValues)) p.column = &it->second;
        }
        r.estimate = estimatePsi(r.used, p);
        if (!r.estimate.known) r.kind = "none";
        if (!tx) return;
        const TxLine& t = (*tx)[i];
        r.tx = &t;
        if (!t.known) return;
        if (t.check != TxCheck::disagrees) {
            r.estimate = PsiEstimate{true, t.psi, t.low, t.high};
            r.kind = "transcripts";
        } else if (r.estimate.known && std::fabs(r.estimate.psi - t.psi) > kTxJunctionGap) {
            r.kind = use12 ? "j12:j13,transcripts disagree" : "j23:j13,transcripts disagree";
        } else {
            const PsiEstimate j = r.estimate;
            r.estimate = PsiEstimate{true, t.psi, t.low, t.high};
            if (j.known) {
                r.estimate.low = std::min(t.low, j.low);
                r.estimate.high = std::max(t.high, j.high);
            }
            r.kind = "transcripts,junctions disagree";
        }
    };
    inOrder(rows.size(), threads, row, [](size_t) {});
    return rows;
}

std::string psiText(const EventTable& table, const std::vector<PsiRow>& rows, bool with_tx) {
    std::string s = psiHeader(with_tx);
    for (size_t i = 0; i < rows.size(); ++i) {
        const PsiRow& r = rows[i];
        s += table.events[i].name;
        for (double v : {r.estimate.psi, r.estimate.low, r.estimate.high}) {
            s += '\t';
            if (r.estimate.known) appendNumber(s, "%.6f", v);
            else s += "NA";
        }
        s += '\t';
        appendCount(s, r.used.n_long);
        s += '\t';
        appendNumber(s, "%.3f", r.used.e_long);
        s += '\t';
        appendCount(s, r.used.n_short);
        s += '\t';
        appendNumber(s, "%.3f", r.used.e_short);
        s += '\t';
        appendNumber(s, "%g", r.used.dispersion);
        for (int64_t v : {r.j12, r.j23, r.j13}) {
            s += '\t';
            appendCount(s, v);
        }
        for (double v : {r.e12, r.e23, r.e13}) {
            s += '\t';
            appendNumber(s, "%.3f", v);
        }
        s += '\t';
        s += r.kind;
        if (with_tx) {
            const bool known = r.tx && r.tx->known;
            for (double v : {r.tx ? r.tx->psi : 0, r.tx ? r.tx->low : 0, r.tx ? r.tx->high : 0}) {
                s += '\t';
                if (known) appendNumber(s, "%.6f", v);
                else s += "NA";
            }
            s += '\t';
            if (known) appendNumber(s, "%.3f", r.tx->pairs);
            else s += "NA";
        }
        s += '\n';
    }
    return s;
}

}  // namespace quillon
