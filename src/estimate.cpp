#include "estimate.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillon {

namespace {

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
    ctx.p_long.resize(kGridPoints);
    ctx.p_short.resize(kGridPoints);
    ctx.p_both.resize(kGridPoints);
    ctx.pair_work = makePairLikelihood();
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
        ctx.p_long[size_t(g)] = phi / nl;
        ctx.p_short[size_t(g)] = (1.0f - phi) / ns;
        ctx.p_both[size_t(g)] = (1.0f - phi) / ns + phi / nl;
        ctx.phi[size_t(g)] = double(phi);
        ctx.omphi[size_t(g)] = double(1.0f - phi);
    }
    singleReads(ev.short_only_num, ev.long_only_num, ev.both_num, ctx.p_short.data(), ctx.p_long.data(),
                ctx.p_both.data(), kGridPoints, ll, ctx.pair_work);
    addPairs(ev, *ctx.frag, ctx.phi.data(), ctx.omphi.data(), kGridPoints, ll, ctx.pair_work);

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
