#include "fragsize.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillon {

namespace {

// The iteration stops when no probability moves by more than this, or after kMaxRounds.
constexpr double kConverged = 1e-13;
constexpr int kMaxRounds = 20000;

}  // namespace

FragmentCounts makeFragmentCounts(int64_t max_length) {
    FragmentCounts c;
    c.by_length.assign(size_t(std::max<int64_t>(max_length, 0)) + 1, 0);
    return c;
}

void addFragment(FragmentCounts& counts, int64_t form_length, int64_t fragment_length) {
    if (fragment_length > form_length) {
        ++counts.longer_than_form;
        return;
    }
    if (fragment_length < 0 || uint64_t(fragment_length) >= counts.by_length.size()) {
        ++counts.longer_than_table;
        return;
    }
    ++counts.by_length[size_t(fragment_length)];
    ++counts.by_form_length[form_length];
    ++counts.pairs;
}

std::vector<double> rawLengths(const FragmentCounts& counts) {
    if (counts.pairs == 0) return {};
    std::vector<double> p(counts.by_length.size());
    for (size_t l = 0; l < p.size(); ++l) p[l] = double(counts.by_length[l]) / double(counts.pairs);
    return p;
}

std::vector<double> correctedLengths(const FragmentCounts& counts) {
    std::vector<double> p = rawLengths(counts);
    if (p.empty()) return p;
    const size_t top = p.size() - 1;
    // The forms from the longest down, each with its pairs m and, per round, m / A(L), where
    // A(L) = sum over l <= L of p(l) (L - l + 1) is the chance-weighted room the form offers.
    std::vector<std::pair<int64_t, double>> forms(counts.by_form_length.rbegin(), counts.by_form_length.rend());
    std::vector<double> share(forms.size());
    std::vector<double> s0(p.size()), s1(p.size()), next(p.size());
    for (int round = 0; round < kMaxRounds; ++round) {
        double c0 = 0, c1 = 0;
        for (size_t l = 0; l <= top; ++l) {
            c0 += p[l];
            c1 += double(l) * p[l];
            s0[l] = c0;
            s1[l] = c1;
        }
        for (size_t k = 0; k < forms.size(); ++k) {
            const int64_t L = forms[k].first;
            const size_t upto = size_t(std::min<int64_t>(L, int64_t(top)));
            const double room = double(L + 1) * s0[upto] - s1[upto];
            share[k] = forms[k].second / room;
        }
        // The expected room for length l over all pairs, sum over forms with L >= l of
        // m (L - l + 1) / A(L), from the longest form down; the new p(l) is the count of l over it.
        double u0 = 0, u1 = 0, total = 0;
        size_t k = 0;
        for (size_t l = top + 1; l-- > 0;) {
            for (; k < forms.size() && forms[k].first >= int64_t(l); ++k) {
                u0 += share[k];
                u1 += share[k] * double(forms[k].first + 1);
            }
            const uint64_t n = counts.by_length[l];
            next[l] = n == 0 ? 0.0 : double(n) / (u1 - double(l) * u0);
            total += next[l];
        }
        double moved = 0;
        for (size_t l = 0; l <= top; ++l) {
            next[l] /= total;
            moved = std::max(moved, std::fabs(next[l] - p[l]));
        }
        p.swap(next);
        if (moved <= kConverged) break;
    }
    return p;
}

Moments momentsOf(const std::vector<double>& p) {
    Moments m;
    double total = 0, sum = 0;
    for (size_t l = 0; l < p.size(); ++l) {
        total += p[l];
        sum += double(l) * p[l];
    }
    if (total <= 0) return m;
    m.mean = sum / total;
    double sq = 0;
    for (size_t l = 0; l < p.size(); ++l) sq += (double(l) - m.mean) * (double(l) - m.mean) * p[l];
    m.sd = std::sqrt(sq / total);
    return m;
}

double interquartileRange(const std::vector<double>& p) {
    double total = 0;
    for (double v : p) total += v;
    double acc = 0;
    size_t q1 = 0, q3 = 0;
    bool have1 = false;
    for (size_t l = 0; l < p.size(); ++l) {
        acc += p[l];
        if (!have1 && acc >= 0.25 * total) {
            q1 = l;
            have1 = true;
        }
        if (acc >= 0.75 * total) {
            q3 = l;
            break;
        }
    }
    return double(q3 - q1);
}

double lengthBandwidth(double sd, double iqr, uint64_t n) {
    double spread = std::min(sd, iqr / 1.34);
    if (spread <= 0) spread = std::max(sd, iqr / 1.34);
    const double h = 0.9 * spread * std::pow(double(std::max<uint64_t>(n, 1)), -0.2);
    return std::max(h, 0.5);
}

std::vector<double> smoothLengths(const std::vector<double>& p, double bandwidth) {
    std::vector<double> out(p.size(), 0.0);
    if (p.empty()) return out;
    const int64_t top = int64_t(p.size()) - 1;
    const int64_t reach = int64_t(std::ceil(6 * bandwidth));
    std::vector<double> kernel(size_t(reach) + 1);
    for (int64_t d = 0; d <= reach; ++d) kernel[size_t(d)] = std::exp(-0.5 * (double(d) / bandwidth) * (double(d) / bandwidth));
    for (int64_t j = 0; j <= top; ++j) {
        if (p[size_t(j)] == 0) continue;
        const int64_t lo = std::max<int64_t>(0, j - reach), hi = std::min(top, j + reach);
        double sum = 0;
        for (int64_t k = lo; k <= hi; ++k) sum += kernel[size_t(std::llabs(k - j))];
        const double scale = p[size_t(j)] / sum;
        for (int64_t k = lo; k <= hi; ++k) out[size_t(k)] += scale * kernel[size_t(std::llabs(k - j))];
    }
    return out;
}

std::vector<double> withFloor(const std::vector<double>& p) {
    std::vector<double> out(p.size());
    double total = 0;
    for (size_t l = 0; l < p.size(); ++l) {
        out[l] = std::max(p[l], kFragmentFloor);
        total += out[l];
    }
    for (double& v : out) v /= total;
    return out;
}

FragmentSizes estimateFragmentSizes(const FragmentCounts& counts) {
    FragmentSizes f;
    f.pairs = counts.pairs;
    const std::vector<double> corrected = correctedLengths(counts);
    if (corrected.empty()) return f;
    const Moments m = momentsOf(corrected);
    f.bandwidth = lengthBandwidth(m.sd, interquartileRange(corrected), counts.pairs);
    f.table = withFloor(smoothLengths(corrected, f.bandwidth));
    f.moments = momentsOf(f.table);
    return f;
}

std::string formatFZM(const std::vector<double>& table, const std::string& header) {
    std::string text = header;
    text += '\n';
    char num[32];
    for (double v : table) {
        // The shortest text that reads back as the same double.
        auto r = std::to_chars(num, num + sizeof num, v);
        text.append(num, r.ptr);
        text += '\n';
    }
    return text;
}

}  // namespace quillon
