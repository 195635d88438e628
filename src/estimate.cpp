#include "estimate.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "parallel.h"

namespace quillon {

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

std::string typeCode(const std::string& name) { return std::string(priorTypeCode(name)); }

EventEstimate estimateRatios(const TXdb_entry& ev, const EventReads& reads, int read_size, const EstimateModel& model,
                             EstimateWork& work) {
    const PriorColumn* prior = nullptr;
    if (model.prior_in_force) {
        std::string code = typeCode(ev.name);
        auto it = model.prior.find(code);
        if (it != model.prior.end()) prior = &it->second;
        else ++work.no_prior[code];
    }
    prepareLikelihood(ev, reads, read_size, model.psi, *model.frag, work.lk);
    work.lk.literal = model.literal_logs;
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
    work.pair_points += v.points.size() * reads.pairs.size();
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
    return EventEstimate{best_psi, best_psi_prior};
}

void estimateEvents(const std::vector<TXdb_entry>& events, const std::vector<EventReads>& reads, int read_size,
                    const EstimateModel& model,
                    std::vector<EstimateWork>& works, std::vector<EventEstimate>& estimates,
                    const std::function<void(size_t)>& written, const std::function<void(size_t)>& made) {
    estimates.assign(events.size(), EventEstimate{});
    // Each event's estimate depends on the event and the model only, so the thread that makes
    // it does not matter; the lines are written in order as the estimates come in.
    inOrder(
        events.size(), int(works.size()),
        [&](int worker, size_t i) {
            estimates[i] = estimateRatios(events[i], reads[i], read_size, model, works[size_t(worker)]);
            if (made) made(i);
        },
        written);
}

}  // namespace quillon
