#include "estimate.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillon {

namespace {

constexpr int kBlock = 40;  // grid points whose ln p are made at once: 25 blocks of 40
static_assert(kGridPoints % kBlock == 0, "blocks must tile the grid");
constexpr double kZeroPenalty = 308.0;

// count * ln P in double. A zero count still multiplies its logarithm, which only matters when
// the logarithm is not finite (0 * -inf is NaN); otherwise the product is a zero of the
// logarithm's sign, known without computing it.
double countTerm(int64_t count, float p) {
    if (count == 0 && p > 0.0f && p <= FLT_MAX) return p < 1.0f ? -0.0 : 0.0;
    return double(count) * std::log(double(p));
}

// Gives each distinct fragment case of the event's pairs a number, in ctx.pair_case.
void numberCases(const std::vector<KeptPair>& pairs, EstimateContext& ctx) {
    size_t cap = 64;
    while (cap < 2 * pairs.size() && cap < (size_t(1) << 22)) cap *= 2;
    ctx.key_slot.assign(cap, UINT64_MAX);  // no pair encodes as all ones: frag values >= -3
    ctx.key_id.resize(cap);
    ctx.keys.clear();
    ctx.pair_case.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        uint64_t key = uint64_t(uint32_t(pairs[i].frag[0])) << 32 | uint32_t(pairs[i].frag[1]);
        uint64_t hash = key * 0x9E3779B97F4A7C15ull;
        size_t s = size_t(hash ^ (hash >> 29)) & (cap - 1);
        while (ctx.key_slot[s] != key && ctx.key_slot[s] != UINT64_MAX) s = (s + 1) & (cap - 1);
        if (ctx.key_slot[s] == UINT64_MAX) {
            if (ctx.keys.size() * 2 >= cap) {  // full enough: grow and start over
                cap *= 2;
                ctx.key_slot.assign(cap, UINT64_MAX);
                ctx.key_id.resize(cap);
                ctx.keys.clear();
                i = size_t(-1);
                continue;
            }
            ctx.key_slot[s] = key;
            ctx.key_id[s] = uint32_t(ctx.keys.size());
            ctx.keys.push_back(pairs[i]);
        }
        ctx.pair_case[i] = ctx.key_id[s];
    }
}

// The fragment-size probability of a form and the number of fragment starts on it, as doubles.
// A length beyond the table has probability 0; then only whether its span is 0 matters.
void formFactors(int32_t frag, int64_t form_len, const FragSizeDist& table, double& f, double& d) {
    if (frag >= 0) {
        f = table[size_t(frag)];
        d = double(form_len - frag + 1);
    } else {
        f = 0.0;
        d = frag == kOutsideZeroSpan ? 0.0 : 1.0;
    }
}

// ln p, or the penalty for a pair that has probability 0 in single precision, for every case at
// the grid points [g0, g0 + kBlock).
void caseLogs(const TXdb_entry& ev, int g0, EstimateContext& ctx) {
    const FragSizeDist& table = *ctx.frag;
    ctx.log_p.resize(ctx.keys.size() * kBlock);
    for (size_t k = 0; k < ctx.keys.size(); ++k) {
        const KeptPair& key = ctx.keys[k];
        double* out = &ctx.log_p[k * kBlock];
        double f0 = 0, d0 = 1, f1 = 0, d1 = 1;
        const bool on_long = key.frag[0] != kNotOnForm, on_short = key.frag[1] != kNotOnForm;
        if (on_long) formFactors(key.frag[0], ev.long_len, table, f0, d0);
        if (on_short) formFactors(key.frag[1], ev.short_len, table, f1, d1);
        for (int j = 0; j < kBlock; ++j) {
            const double ph = ctx.phi[size_t(g0 + j)], om = ctx.omphi[size_t(g0 + j)];
            double p;
            if (on_long && on_short) p = om * f1 / d1 + ph * f0 / d0;
            else if (on_long) p = ph * f0 / d0;
            else p = om * f1 / d1;
            float ps = float(p);
            // Subtracting 308 in double and rounding once to single is the single-precision
            // subtraction: double holds more than twice single's digits.
            out[j] = ps == 0.0f ? -kZeroPenalty : std::log(double(ps));
        }
    }
}

// Adds the pairs' ln p to the grid points of one block, pair after pair in file order, rounding
// each sum to single precision.
void addPairs(const EstimateContext& ctx, int g0, float* __restrict ll) {
    const double* logs = ctx.log_p.data();
    for (uint32_t c : ctx.pair_case) {
        const double* __restrict row = logs + size_t(c) * kBlock;
        for (int j = 0; j < kBlock; ++j) ll[g0 + j] = float(double(ll[g0 + j]) + row[j]);
    }
}

void appendInt(std::string& s, int64_t v) {
    char b[24];
    int n = snprintf(b, sizeof b, "%lld", (long long)v);
    s.append(b, size_t(n));
}

// Four decimals as C's fixed-point conversion writes them, "inf" and "nan" included.
void appendFixed(std::string& s, double v) {
    char b[400];
    int n = snprintf(b, sizeof b, "%.4f", v);
    s.append(b, size_t(n));
}

void appendInterval(std::string& s, int64_t from, int64_t to) {
    appendInt(s, from);
    s += ',';
    appendInt(s, to);
}

}  // namespace

EstimateContext makeEstimateContext(const FragSizeDist& frag, const PriorTable& prior) {
    EstimateContext ctx;
    ctx.frag = &frag;
    // 0.001 added in double and rounded to single each time: the rounding errors accumulate so
    // that the 1000th point, 0.99999070, is still below 1.
    float psi = 0.001f;
    for (int g = 0; g < kGridPoints; ++g) {
        ctx.psi[g] = psi;
        ctx.prior_index[g] = int(double(psi) / 0.001);
        psi = float(double(psi) + 0.001);
    }
    auto ca = prior.find("CA");
    ctx.prior_in_force = ca != prior.end() && !ca->second.empty();
    if (ctx.prior_in_force) {
        for (const auto& [code, column] : prior) {
            // Every grid point must find its entry; a shorter column gives its events no prior.
            if (column.size() <= size_t(ctx.prior_index[kGridPoints - 1])) continue;
            std::vector<double>& lp = ctx.log_prior[code];
            lp.resize(kGridPoints);
            for (int g = 0; g < kGridPoints; ++g) lp[size_t(g)] = std::log(column[size_t(ctx.prior_index[g])]);
        }
    }
    ctx.ll.resize(kGridPoints);
    ctx.phi.resize(kGridPoints);
    ctx.omphi.resize(kGridPoints);
    return ctx;
}

std::string typeCode(const std::string& name) {
    std::string code = name.substr(0, 2);
    return code == "ME" ? "CA" : code;
}

void estimateRatios(TXdb_entry& ev, int read_size, EstimateContext& ctx) {
    const float lf = float(ev.long_len), sf = float(ev.short_len), mf = float(ev.block_sizes[1]);
    const float nl = float(ev.long_len - read_size + 1), ns = float(ev.short_len - read_size + 1);
    float* ll = ctx.ll.data();
    for (int g = 0; g < kGridPoints; ++g) {
        const float psi = ctx.psi[g];
        const float phi = (lf * psi) / (mf * psi + sf);
        const float p_long = phi / nl;
        const float p_short = (1.0f - phi) / ns;
        const float p_both = (1.0f - phi) / ns + phi / nl;
        ll[g] = float(countTerm(ev.short_only_num, p_short) +
                      (countTerm(ev.long_only_num, p_long) + countTerm(ev.both_num, p_both)));
        ctx.phi[size_t(g)] = double(phi);
        ctx.omphi[size_t(g)] = double(1.0f - phi);
    }
    if (!ev.pairs.empty()) {
        numberCases(ev.pairs, ctx);
        for (int g0 = 0; g0 < kGridPoints; g0 += kBlock) {
            caseLogs(ev, g0, ctx);
            addPairs(ctx, g0, ll);
        }
    }

    const std::vector<double>* lp = nullptr;
    if (ctx.prior_in_force) {
        std::string code = typeCode(ev.name);
        auto it = ctx.log_prior.find(code);
        if (it != ctx.log_prior.end()) lp = &it->second;
        else ++ctx.no_prior[code];
    }
    // Strict comparisons: the first of equal points wins, and NaN never does.
    float best_ll = -FLT_MAX, best_llp = -FLT_MAX, best_psi = 0, best_psi_prior = 0;
    for (int g = 0; g < kGridPoints; ++g) {
        if (lp) {
            const float llp = float(double(ll[g]) + (*lp)[size_t(g)]);
            if (llp > best_llp) {
                best_llp = llp;
                best_psi_prior = ctx.psi[g];
            }
        }
        if (ll[g] > best_ll) {
            best_ll = ll[g];
            best_psi = ctx.psi[g];
        }
    }
    ev.ratio_ml = best_psi;
    ev.ratio_map = best_psi_prior;
}

void writeResultLines(const TXdb_entry& ev, int read_size, OutputFile& ratio, OutputFile& nums) {
    const int64_t start = ev.start;
    const int64_t e2 = start + ev.block_starts[1], e3 = start + ev.block_starts[2];
    const double rs = double(read_size);
    const double cov1 = rs * double(ev.exon1_num + ev.junc12_num + ev.junc13_num) / double(ev.block_sizes[0]);
    const double cov2 = rs * double(ev.exon2_num + ev.junc12_num + ev.junc23_num) / double(ev.block_sizes[1]);
    const double cov3 = rs * double(ev.exon3_num + ev.junc23_num + ev.junc13_num) / double(ev.block_sizes[2]);
    const double cov_long = double(ev.read_num) * rs / double(ev.long_len);

    std::string place;  // chrom, the three exon intervals and the strand, shared by both lines
    place += ev.chrom;
    place += '\t';
    appendInterval(place, start, start + ev.block_sizes[0]);
    place += '\t';
    appendInterval(place, e2, e2 + ev.block_sizes[1]);
    place += '\t';
    appendInterval(place, e3, e3 + ev.block_sizes[2]);
    place += '\t';
    place += ev.strand;

    std::string line = ev.name;
    line += '\t';
    appendFixed(line, double(ev.ratio_ml));
    line += '\t';
    appendFixed(line, double(ev.ratio_map));
    line += '\t';
    line += place;
    for (int64_t v : {ev.junc12_num, ev.junc23_num, ev.junc13_num}) {
        line += '\t';
        appendInt(line, v);
    }
    for (double v : {cov1, cov2, cov3, cov_long}) {
        line += '\t';
        appendFixed(line, v);
    }
    for (int32_t v : ev.block_sizes) {
        line += '\t';
        appendInt(line, v);
    }
    line += '\n';
    writeFlushed(ratio, line);

    line = ev.name;
    line += '\t';
    line += place;
    for (int64_t v : {ev.exon1_num, ev.exon2_num, ev.exon3_num, ev.junc12_num, ev.junc23_num, ev.junc13_num}) {
        line += '\t';
        appendInt(line, v);
    }
    line += '\n';
    writeFlushed(nums, line);
}

}  // namespace quillon
