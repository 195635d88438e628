/*
 * Turns the ratios of first runs into one density per event type and prints them as text.
 * addRunEvents gathers ratios into one PriorEvents, run after run; learnPrior then smooths each
 * type's list, or falls back on all ratios together, and formatIRM writes the columns. The index
 * from priorColumn ties the steps together: the same number picks the ratio list, the density and
 * the header name.
 */
#include "prior.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "run_files.h"

namespace quillon {

namespace {

constexpr int kLattice = 10000;   // ratios are read to four decimals: 0 .. kLattice

}  // namespace

int priorColumn(std::string_view event_name) {
    const std::string_view code = priorTypeCode(event_name);
    for (int k = 0; k < kPriorTypes; ++k)
        if (code == kPriorColumns[size_t(k)]) return k;
    return -1;
}

// The type is tested before the reads, so an event left out is counted under one reason only.
// Nothing is reset here: an event listed in three runs can add three ratios.
void addRunEvents(InputFile& ratio, InputFile& nums, const PriorSettings& settings, PriorEvents& events) {
    RunLine line;
    while (nextRunLine(ratio, nums, line)) {
        ++events.events;
        const int column = priorColumn(line.name());
        if (column < 0) {
            ++events.other_type;
        } else if (line.reads < settings.min_reads) {
            ++events.few_reads;
        } else {
            events.ratios[size_t(column)].push_back(line.ratio_ml);
        }
    }
}

double ratioBandwidth(const std::vector<double>& ratios) {
    const size_t n = ratios.size();
    if (n < 2) return 0.005;
    double mean = 0;
    for (double r : ratios) mean += r;
    mean /= double(n);
    double sq = 0;
    for (double r : ratios) sq += (r - mean) * (r - mean);
    const double sd = std::sqrt(sq / double(n));
    std::vector<double> sorted(ratios);
    std::sort(sorted.begin(), sorted.end());
    const double iqr = sorted[size_t(0.75 * double(n - 1))] - sorted[size_t(0.25 * double(n - 1))];
    double spread = std::min(sd, iqr / 1.34);
    // When the middle half of the ratios are equal, iqr is 0 and sd takes over. When all are
    // equal, the lower limit of 0.005 remains, so ratioDensity does not divide by 0.
    if (spread <= 0) spread = std::max(sd, iqr / 1.34);
    return std::max(0.9 * spread * std::pow(double(n), -0.2), 0.005);
}

std::vector<double> ratioDensity(const std::vector<double>& ratios, double bandwidth) {
    // The ratios on the lattice of four decimals; the kernel by distance on it.
    std::vector<uint64_t> at(kLattice + 1, 0);
    for (double r : ratios) ++at[size_t(std::lround(std::clamp(r, 0.0, 1.0) * kLattice))];
    std::vector<int> used;
    for (int j = 0; j <= kLattice; ++j)
        if (at[size_t(j)] > 0) used.push_back(j);
    // Past six bandwidths the kernel counts as 0, as exp(-18) is about 1.5e-8. A bandwidth of
    // 0.005 reaches about 300 lattice steps; no distance asked for exceeds 2 * kLattice.
    const int reach = std::min(2 * kLattice, int(std::ceil(6 * bandwidth * kLattice)));
    std::vector<double> kernel(size_t(reach) + 1);
    for (int d = 0; d <= reach; ++d) {
        const double z = double(d) / kLattice / bandwidth;
        kernel[size_t(d)] = std::exp(-0.5 * z * z);
    }
    auto k = [&](int d) { return d <= reach ? kernel[size_t(d)] : 0.0; };
    std::vector<double> density(kPriorPoints, 0.0);
    for (int i = 0; i < kPriorPoints; ++i) {
        // Entries lie 10 lattice steps apart, so kLattice must stay a multiple of kPriorPoints.
        // Seen from x = 50, a ratio of 0.01 (j = 100) counts at distance 50, its image at -100 at
        // 150 and the one at 19900 at 19850.
        const int x = i * (kLattice / kPriorPoints);
        double sum = 0;
        // Each ratio and its mirror images at 0 and at 1.
        for (int j : used) sum += double(at[size_t(j)]) * (k(std::abs(x - j)) + k(x + j) + k(2 * kLattice - j - x));
        density[size_t(i)] = sum;
    }
    floorDensity(density);
    return density;
}

void floorDensity(std::vector<double>& density) {
    double total = 0;
    for (double d : density) total += d;
    const double step = 1.0 / kPriorPoints;
    double floored = 0;
    for (double& d : density) {
        d = total > 0 ? std::max(d / (total * step), kPriorFloor) : 1.0;
        floored += d;
    }
    // Raising entries to the floor adds mass, so the new sum has to be divided out.
    for (double& d : density) d /= floored * step;
}

std::array<PriorColumn, kPriorTypes> learnPrior(const PriorEvents& events, const PriorSettings& settings) {
    std::vector<double> all;
    for (const std::vector<double>& r : events.ratios) all.insert(all.end(), r.begin(), r.end());
    if (all.empty())
        fail("no event of the runs has at least %llu read ends counted on it (-r) and a type with a column: nothing "
             "to learn a prior from",
             (unsigned long long)settings.min_reads);
    std::array<PriorColumn, kPriorTypes> columns;
    PriorColumn pooled;
    bool have_pooled = false;
    for (int k = 0; k < kPriorTypes; ++k) {
        const std::vector<double>& r = events.ratios[size_t(k)];
        PriorColumn& c = columns[size_t(k)];
        c.events = r.size();
        if (r.size() >= settings.min_events) {
            c.bandwidth = ratioBandwidth(r);
            c.density = ratioDensity(r, c.bandwidth);
            continue;
        }
        // The density of all ratios, those of types with their own column included, is worked out
        // at most once. c.events keeps the type's own count.
        if (!have_pooled) {
            pooled.bandwidth = ratioBandwidth(all);
            pooled.density = ratioDensity(all, pooled.bandwidth);
            have_pooled = true;
        }
        c.bandwidth = pooled.bandwidth;
        c.density = pooled.density;
        c.pooled = true;
    }
    return columns;
}

std::string formatIRM(const std::array<PriorColumn, kPriorTypes>& columns) {
    std::string text = "#";
    for (int k = 0; k < kPriorTypes; ++k) {
        if (k > 0) text += '\t';
        text += kPriorColumns[size_t(k)];
    }
    text += '\n';
    char num[32];
    for (int i = 0; i < kPriorPoints; ++i) {
        for (int k = 0; k < kPriorTypes; ++k) {
            if (k > 0) text += '\t';
            // to_chars gives the shortest text that reads back as the same double, whatever the
            // locale, and 32 characters hold it.
            auto r = std::to_chars(num, num + sizeof num, columns[size_t(k)].density[size_t(i)]);
            text.append(num, r.ptr);
        }
        text += '\n';
    }
    return text;
}

}  // namespace quillon
