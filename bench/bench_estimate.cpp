// estimateRatios on one event with typical single-read counts and N paired placements whose
// fragment lengths follow the simulator's distribution (normal, mean 200, sd 35, table to 500).
// ps_per_pair_grid is the time of one call per (paired placement x grid point), single-read
// part included; BM_estimate/0 is that part alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "estimate.h"
#include "psi_model.h"

using namespace quillon;

namespace {

constexpr int kReadSize = 36;

FragSizeDist fragTable() {
    FragSizeDist f(501, 0.0);
    double total = 0;
    for (size_t i = 60; i < f.size(); ++i) total += f[i] = std::exp(-0.5 * std::pow((double(i) - 200.0) / 35.0, 2));
    for (double& x : f) x /= total;
    return f;
}

PriorTable priorTable() {
    PriorTable prior = makePriorTable();
    for (auto& [code, column] : prior)
        for (int i = 0; i <= 1000; ++i) {
            const double x = std::fmin(std::fmax(i * 0.001, 0.0005), 0.9995);
            column.push_back(std::fmax(6.0 * x * x * (1 - x) + 1e-6, 1e-6));  // a Beta(3, 2)-like shape
        }
    return prior;
}

// A cassette event of exons 190, 115, 190 with psi 0.7 and n read pairs: each comes from the
// long form with probability phi, its two ends sit at the ends of the fragment, and it is
// paired on every form that both ends map to.
// An event and its reads.
struct BenchEvent {
    TXdb_entry event;
    EventReads reads;
};

BenchEvent makeEvent(size_t n) {
    BenchEvent made;
    TXdb_entry& ev = made.event;
    EventReads& reads = made.reads;
    ev.name = "CA_00001";
    ev.strand = '+';
    const int e1 = 190, e2 = 115, e3 = 190, r = kReadSize;
    ev.block_sizes[0] = e1;
    ev.block_sizes[1] = e2;
    ev.block_sizes[2] = e3;
    ev.long_len = e1 + e2 + e3;
    ev.short_len = e1 + e3;
    const double psi = 0.7, phi = ev.long_len * psi / (e2 * psi + ev.short_len);
    std::mt19937 rng(7);
    std::normal_distribution<double> len(200, 35);
    std::uniform_real_distribution<double> u(0, 1);
    while (reads.pairs.size() < n) {
        const bool from_long = u(rng) < phi;
        const int form_len = int(from_long ? ev.long_len : ev.short_len);
        const int f = int(std::lround(len(rng)));
        if (f < 60 || f > form_len || f > 500) continue;
        const int a = int(u(rng) * (form_len - f + 1)) + 1, b = a + f - r;  // 1-based end starts
        KeptPair k{{kNotOnForm, kNotOnForm}};
        // An end lies on the other form when it sits wholly in exon 1 or exon 3.
        if (from_long) {
            auto onShort = [&](int p) { return p + r - 1 <= e1 || p > e1 + e2; };
            k.frag[0] = f;
            if (onShort(a) && onShort(b)) k.frag[1] = f - ((a <= e1) != (b <= e1) ? e2 : 0);
        } else {
            auto onLong = [&](int p) { return p + r - 1 <= e1 || p > e1; };
            k.frag[1] = f;
            if (onLong(a) && onLong(b)) k.frag[0] = f + ((a <= e1) != (b <= e1) ? e2 : 0);
        }
        reads.pairs.push_back(k);
    }
    reads.long_only_num = int64_t(n / 20);
    reads.short_only_num = int64_t(n / 40);
    reads.both_num = int64_t(n / 10);
    return made;
}

void BM_estimate(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    static const FragSizeDist frag = fragTable();
    static const PriorTable prior = priorTable();
    const EstimateModel model = makeEstimateModel(frag, prior);
    EstimateWork work;
    const BenchEvent ev = makeEvent(n);
    for (auto _ : state) {
        const EventEstimate est = estimateRatios(ev.event, ev.reads, kReadSize, model, work);
        benchmark::DoNotOptimize(est.ratio_ml);
    }
    state.counters["pairs"] = double(n);
    state.counters["points"] = double(work.values.points.size());  // evaluated exactly, of 1000
    std::set<std::pair<int32_t, int32_t>> cases;  // distinct fragment cases
    for (const KeptPair& k : ev.reads.pairs) cases.emplace(k.frag[0], k.frag[1]);
    state.counters["cases"] = double(cases.size());
    if (n > 0)
        state.counters["ps_per_pair_grid"] = benchmark::Counter(
            double(n) * kGridPoints * 1e-12, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_estimate)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The .psi posterior (estimatePsi) of 2,000 random events: ratios spread on the logit scale,
// junction reads log-normal from none to thousands, positions from 1 to 151, the dispersion of
// the file mostly; Arg 0 the flat prior, 1 a Beta(3, 2)-like one. us_per_posterior per event.
void BM_psi_posterior(benchmark::State& state) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<PsiEvidence> events;
    for (int i = 0; i < 2000; ++i) {
        const double psi = 1 / (1 + std::exp(-2 * z(rng)));
        const int64_t depth = int64_t(std::exp(2.5 + 2 * z(rng)));
        PsiEvidence e;
        e.e_long = roundPositions(1 + 150 * u(rng));
        e.e_short = roundPositions(1 + 150 * u(rng));
        const double phi = psi * e.e_long / (psi * e.e_long + (1 - psi) * e.e_short);
        e.n_long = std::binomial_distribution<int64_t>(depth, phi)(rng);
        e.n_short = depth - e.n_long;
        e.dispersion = kDispersion;
        events.push_back(e);
    }
    const PriorTable table = priorTable();
    const PsiPrior prior{state.range(0) ? &table.at("CA") : nullptr};
    for (auto _ : state)
        for (const PsiEvidence& e : events) benchmark::DoNotOptimize(estimatePsi(e, prior));
    state.counters["us_per_posterior"] = benchmark::Counter(
        double(events.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_psi_posterior)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
