#include "estimate.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "parallel.h"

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

EstimateModel makeEstimateModel(const FragSizeDist& frag, const PriorTable& prior) {
    EstimateModel model;
    model.frag = &frag;
    makeGrid(model.psi, model.prior_index);
    auto ca = prior.find("CA");
    model.prior_in_force = ca != prior.end() && !ca->second.empty();
    if (model.prior_in_force) {
        for (const auto& [code, column] : prior) {
            // Every grid point must find its entry; a shorter column gives its events no prior.
            if (column.size() <= size_t(model.prior_index[kGridPoints - 1])) continue;
            double lp[kGridPoints];
            for (int g = 0; g < kGridPoints; ++g) lp[g] = std::log(column[size_t(model.prior_index[g])]);
            model.prior.emplace(code, makePriorColumn(lp));
        }
    }
    return model;
}

std::string typeCode(const std::string& name) {
    std::string code = name.substr(0, 2);
    return code == "ME" ? "CA" : code;
}

void estimateRatios(TXdb_entry& ev, int read_size, const EstimateModel& model, EstimateWork& work) {
    const PriorColumn* prior = nullptr;
    if (model.prior_in_force) {
        std::string code = typeCode(ev.name);
        auto it = model.prior.find(code);
        if (it != model.prior.end()) prior = &it->second;
        else ++work.no_prior[code];
    }
    prepareLikelihood(ev, read_size, model.psi, *model.frag, work.lk);
    GridValues& v = work.values;
    v.clear();
    if (model.search && searchGrid(work.lk, prior, work.search, v)) {
        std::sort(v.points.begin(), v.points.end());
    } else {
        v.points.resize(kGridPoints);
        for (int g = 0; g < kGridPoints; ++g) v.points[size_t(g)] = g;
        logLikelihoods(work.lk, v.points.data(), kGridPoints, v.ll);
        for (uint64_t& word : v.evaluated) word = ~uint64_t(0);
        ++work.full_events;
    }
    ++work.events;
    work.points += v.points.size();
    work.pair_points += v.points.size() * ev.pairs.size();
    work.case_points += v.points.size() * work.lk.factors.size();

    // The points not evaluated cannot win: the best of the evaluated ones, in grid order (they
    // are sorted) and with strict comparisons (the first of equal points wins, and NaN never
    // does), is the best.
    float best_ll = -FLT_MAX, best_llp = -FLT_MAX, best_psi = 0, best_psi_prior = 0;
    for (int g : v.points) {
        if (prior) {
            const float llp = float(double(v.ll[g]) + prior->log[g]);
            if (llp > best_llp) {
                best_llp = llp;
                best_psi_prior = model.psi[g];
            }
        }
        if (v.ll[g] > best_ll) {
            best_ll = v.ll[g];
            best_psi = model.psi[g];
        }
    }
    ev.ratio_ml = best_psi;
    ev.ratio_map = best_psi_prior;
}

void estimateEvents(std::vector<TXdb_entry>& events, int read_size, const EstimateModel& model,
                    std::vector<EstimateWork>& works, const std::function<void(size_t)>& written,
                    const std::function<void(size_t)>& made) {
    // Each event's estimate depends on the event and the model only, so the thread that makes
    // it does not matter; the lines are written in order as the estimates come in.
    inOrder(
        events.size(), int(works.size()),
        [&](int worker, size_t i) {
            estimateRatios(events[i], read_size, model, works[size_t(worker)]);
            if (made) made(i);
        },
        written);
}

void writeResultLines(const TXdb_entry& ev, int read_size, OutputFile& ratio, OutputFile& nums) {
    std::string ratio_line, nums_line;
    appendResultLines(ev, read_size, ratio_line, nums_line);
    writeFlushed(ratio, ratio_line);
    writeFlushed(nums, nums_line);
}

void appendResultLines(const TXdb_entry& ev, int read_size, std::string& ratio, std::string& nums) {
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

    std::string& line = ratio;
    line += ev.name;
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

    nums += ev.name;
    nums += '\t';
    nums += place;
    for (int64_t v : {ev.exon1_num, ev.exon2_num, ev.exon3_num, ev.junc12_num, ev.junc23_num, ev.junc13_num}) {
        nums += '\t';
        appendInt(nums, v);
    }
    nums += '\n';
}

}  // namespace quillon
