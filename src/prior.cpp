/*
 * Turns the ratio and counts files of one or more runs into five density columns and then into
 * text. readRun gathers the ratios of usable events by type and can be called again on the same
 * PriorEvents to add a run; learnPrior comes after the last of them, since it judges and pools
 * whole samples. For a sample it takes the bandwidth from ratioBandwidth and hands it to
 * ratioDensity, and formatIRM prints the columns side by side.
 */
#include "prior.h"

#include <algorithm>
#include <cmath>

#include "fields.h"

namespace quillon {

namespace {

constexpr int kRatioFields = 18;  // name, two ratios, sequence, three exons, strand, 3 junctions, 4 coverages, 3 sizes
constexpr int kCountFields = 12;  // name, sequence, three exons, strand, 6 counts
constexpr int kLattice = 10000;   // ratios are read to four decimals: 0 .. kLattice

}  // namespace

// A name shorter than two characters yields a shorter code, which matches no column. The index
// returned is used for PriorEvents::ratios as well as for kPriorColumns, so both must keep one
// order.
int priorColumn(std::string_view event_name) {
    std::string_view code = event_name.substr(0, 2);
    if (code == "ME") code = "CA";
    for (int k = 0; k < kPriorTypes; ++k)
        if (code == kPriorColumns[size_t(k)]) return k;
    return -1;
}

void readRun(InputFile& ratio, InputFile& nums, const PriorSettings& settings, PriorEvents& events) {
    std::string_view rline, nline;
    std::string_view rf[kRatioFields], nf[kCountFields];
    for (;;) {
        // Both files are advanced before either result is tested, which keeps them in step and
        // lets one line number serve both in the messages below.
        const bool have_r = nextLine(ratio, rline);
        const bool have_n = nextLine(nums, nline);
        if (!have_r && !have_n) return;
        if (have_r != have_n) {
            const InputFile& shorter = have_r ? nums : ratio;
            const InputFile& longer = have_r ? ratio : nums;
            fail("%s '%s' ends after line %llu, but %s '%s' goes on: the two files are not of one run",
                 shorter.what.c_str(), shorter.path.c_str(), (unsigned long long)shorter.line_no, longer.what.c_str(),
                 longer.path.c_str());
        }
        const unsigned long long line = ratio.line_no;
        const int rn = splitFields(rline, rf, kRatioFields);
        if (rn != kRatioFields)
            fail("%s '%s', line %llu: %d fields, where a line of a ratio file has %d", ratio.what.c_str(),
                 ratio.path.c_str(), line, rn, kRatioFields);
        double ml = 0;
        // The negated range also rejects a NaN, for which both comparisons are false.
        if (!wholeDouble(rf[1], ml) || !(ml >= 0 && ml <= 1))
            fail("%s '%s', line %llu: ratio_ml '%s' (field 2) is not a number from 0 to 1", ratio.what.c_str(),
                 ratio.path.c_str(), line, shown(rf[1]).c_str());
        const int nn = splitFields(nline, nf, kCountFields);
        if (nn != kCountFields)
            fail("%s '%s', line %llu: %d fields, where a line of a counts file has %d", nums.what.c_str(),
                 nums.path.c_str(), line, nn, kCountFields);
        if (nf[0] != rf[0])
            fail("%s '%s', line %llu is event '%s', but line %llu of %s '%s' is '%s': the two files are not of one run",
                 nums.what.c_str(), nums.path.c_str(), line, shown(nf[0]).c_str(), line, ratio.what.c_str(),
                 ratio.path.c_str(), shown(rf[0]).c_str());
        uint64_t reads = 0;
        for (int k = 6; k < kCountFields; ++k) {
            uint64_t v = 0;
            if (!wholeCount(nf[k], v))
                fail("%s '%s', line %llu: '%s' (field %d) is not a read count", nums.what.c_str(), nums.path.c_str(),
                     line, shown(nf[k]).c_str(), k + 1);
            reads += v;
        }
        ++events.events;
        // The type is tested first: an event without a column counts as other_type even when it
        // also has too few reads, so it is never counted as both.
        const int column = priorColumn(rf[0]);
        if (column < 0) {
            ++events.other_type;
        } else if (reads < settings.min_reads) {
            ++events.few_reads;
        } else {
            events.ratios[size_t(column)].push_back(ml);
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
    // The interquartile range can be 0 although the ratios vary: 0, 0, 0, 0, 1 gives sd 0.4 and
    // iqr 0, so 0.4 is used and the bandwidth is about 0.26. When the ratios are all equal, both
    // are 0 and the lower bound of 0.005 decides.
    if (spread <= 0) spread = std::max(sd, iqr / 1.34);
    return std::max(0.9 * spread * std::pow(double(n), -0.2), 0.005);
}

std::vector<double> ratioDensity(const std::vector<double>& ratios, double bandwidth) {
    // The ratios on the lattice of four decimals; the kernel by distance on it.
    std::vector<uint64_t> at(kLattice + 1, 0);
    // Rounded, not truncated, since the product may land just under its whole number. The clamp
    // keeps the index within the kLattice + 1 counters.
    for (double r : ratios) ++at[size_t(std::lround(std::clamp(r, 0.0, 1.0) * kLattice))];
    std::vector<int> used;
    for (int j = 0; j <= kLattice; ++j)
        if (at[size_t(j)] > 0) used.push_back(j);
    // At six bandwidths the kernel is down to about 1.5e-8 of its peak and is taken as 0 beyond.
    // The cap of 2 * kLattice is the largest distance asked for, by the mirror image at 1 when x
    // and j are both 0.
    const int reach = std::min(2 * kLattice, int(std::ceil(6 * bandwidth * kLattice)));
    std::vector<double> kernel(size_t(reach) + 1);
    for (int d = 0; d <= reach; ++d) {
        const double z = double(d) / kLattice / bandwidth;
        kernel[size_t(d)] = std::exp(-0.5 * z * z);
    }
    auto k = [&](int d) { return d <= reach ? kernel[size_t(d)] : 0.0; };
    std::vector<double> density(kPriorPoints, 0.0);
    double total = 0;
    for (int i = 0; i < kPriorPoints; ++i) {
        const int x = i * (kLattice / kPriorPoints);
        double sum = 0;
        // Each ratio and its mirror images at 0 and at 1.
        for (int j : used) sum += double(at[size_t(j)]) * (k(std::abs(x - j)) + k(x + j) + k(2 * kLattice - j - x));
        density[size_t(i)] = sum;
        total += sum;
    }
    // Scaled to sum to 1 over the grid (times its step), floored, and scaled again.
    const double step = 1.0 / kPriorPoints;
    double floored = 0;
    for (double& d : density) {
        // An empty sample has total 0 and gets a flat density of 1 instead of a division by 0.
        // Raising entries to the floor adds mass, so the sum is taken again here and divided out
        // below.
        d = total > 0 ? std::max(d / (total * step), kPriorFloor) : 1.0;
        floored += d;
    }
    for (double& d : density) d /= floored * step;
    return density;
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
        // The pooled density is computed once at most, for the first type that falls short, and
        // copied to later ones. events keeps the type's own count even then.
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
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, which fits in num.
            auto r = std::to_chars(num, num + sizeof num, columns[size_t(k)].density[size_t(i)]);
            text.append(num, r.ptr);
        }
        text += '\n';
    }
    return text;
}

}  // namespace quillon
