#include "volcano.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "picture.h"

namespace quillon {

namespace {

constexpr double kWidth = 760, kHeight = 520;
constexpr double kLeft = 78, kRight = 128, kTop = 58, kBottom = 62;
constexpr double kLabelSize = 11;  // font size of the events' names
constexpr size_t kMaxLabels = 12;  // called events named at most, the most likely first

// A tick label: as few decimals as the value needs, and no minus sign on 0.
std::string tickText(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

bool overlaps(const Box& a, const Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

}  // namespace

bool placeLabel(double px, double py, double w, double h, const Box& area, const std::vector<Box>& taken, Box& out) {
    // Beside the point first, then further out, each ring tried right, left, above, below and
    // on the diagonals.
    static const double kDirs[8][2] = {{1, 0}, {-1, 0}, {0, -1}, {0, 1}, {1, -1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (double gap : {6.0, 16.0, 30.0, 48.0, 70.0}) {
        for (const auto& d : kDirs) {
            Box b{0, 0, w, h};
            b.x = d[0] > 0 ? px + gap : d[0] < 0 ? px - gap - w : px - w / 2;
            b.y = d[1] > 0 ? py + gap : d[1] < 0 ? py - gap - h : py - h / 2;
            if (b.x < area.x || b.y < area.y || b.x + b.w > area.x + area.w || b.y + b.h > area.y + area.h) continue;
            bool free = true;
            for (const Box& t : taken)
                if (overlaps(b, t)) {
                    free = false;
                    break;
                }
            if (free) {
                out = b;
                return true;
            }
        }
    }
    return false;
}

std::string volcanoSvg(const std::vector<std::string>& names, const std::vector<EventDiff>& results,
                       const DiffSettings& settings, const VolcanoLabels& labels) {
    // The change axis: symmetric, wide enough for every change shown.
    double most = 0, least_called = 1;
    size_t shown = 0, called = 0;
    for (const EventDiff& r : results) {
        if (!r.both) continue;
        most = std::max(most, std::fabs(r.delta));
        ++shown;
        called += r.call;
        if (r.call) least_called = std::min(least_called, r.prob);
    }
    double span = 1;
    for (double s : {0.25, 0.5, 0.75})
        if (most <= s) {
            span = s;
            break;
        }
    const double step = span <= 0.5 ? 0.1 : 0.25;
    const double pw = kWidth - kLeft - kRight, ph = kHeight - kTop - kBottom;
    const auto X = [&](double d) { return kLeft + (d + span) / (2 * span) * pw; };
    const auto Y = [&](double p) { return kTop + (1 - p) * ph; };
    const std::string a = svgEscaped(labels.a), b = svgEscaped(labels.b);

    std::string s;
    svgAdd(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svgAdd(s,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
           "font-family=\"Helvetica, Arial, sans-serif\" font-size=\"13\">\n",
           kWidth, kHeight, kWidth, kHeight);
    svgAdd(s, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    svgAdd(s, "<text id=\"title\" x=\"%.1f\" y=\"22\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"bold\">%s against %s</text>\n",
           kWidth / 2, b.c_str(), a.c_str());
    svgAdd(s,
           "<text id=\"subtitle\" x=\"%.1f\" y=\"42\" text-anchor=\"middle\" fill=\"#444\">%zu events compared, %zu changes "
           "called (probability at least %s, expected false share at most %s)</text>\n",
           kWidth / 2, shown, called, tickText(settings.min_prob).c_str(), tickText(settings.fdr).c_str());

    // Grid, axes and ticks.
    svgAdd(s, "<g stroke=\"#e3e3e3\" stroke-width=\"1\">\n");
    const int xticks = int(std::lround(span / step));
    for (int i = -xticks; i <= xticks; ++i)
        svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(i * step), Y(0), X(i * step), Y(1));
    for (int i = 0; i <= 5; ++i)
        svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(-span), Y(i / 5.0), X(span), Y(i / 5.0));
    svgAdd(s, "</g>\n");
    svgAdd(s, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#333\"/>\n", kLeft, kTop,
           pw, ph);
    svgAdd(s, "<g id=\"x-ticks\" text-anchor=\"middle\" fill=\"#333\">\n");
    for (int i = -xticks; i <= xticks; ++i)
        svgAdd(s, "<text id=\"x-tick-%s\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", tickText(i * step).c_str(), X(i * step),
               Y(0) + 18, tickText(i * step).c_str());
    svgAdd(s, "</g>\n<g id=\"y-ticks\" text-anchor=\"end\" fill=\"#333\">\n");
    for (int i = 0; i <= 5; ++i)
        svgAdd(s, "<text id=\"y-tick-%s\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", tickText(i / 5.0).c_str(), kLeft - 8,
               Y(i / 5.0) + 4, tickText(i / 5.0).c_str());
    svgAdd(s, "</g>\n");
    svgAdd(s, "<text id=\"x-axis\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">change of psi, %s minus %s</text>\n",
           kLeft + pw / 2, kHeight - 18, b.c_str(), a.c_str());
    svgAdd(s,
           "<text id=\"y-axis\" transform=\"translate(22 %.1f) rotate(-90)\" text-anchor=\"middle\">probability of a "
           "change of %s or more</text>\n",
           kTop + ph / 2, tickText(settings.min_change).c_str());

    // Boxes that no event's name may cover: the key, the called points, the other names.
    std::vector<Box> taken;
    const double kx = kLeft + 12, ky = kTop + ph - 44;  // the key: bottom left, where changes are large and unlikely
    taken.push_back({kx - 6, ky - 12, 118, 44});

    // The thresholds of a call, where the rule puts them: the least probability of a call, and
    // the smallest change of interest (what the probability is of); when the share of false
    // calls stops the calls above the least probability, the lowest probability called too.
    const double note = 10;
    svgAdd(s, "<g id=\"thresholds\" stroke=\"#555\" stroke-dasharray=\"6 4\" stroke-width=\"1\">\n");
    svgAdd(s, "<line id=\"threshold-prob-line\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(-span),
           Y(settings.min_prob), X(span), Y(settings.min_prob));
    const bool fdr_line = called > 0 && least_called - settings.min_prob > 0.01;
    if (fdr_line)
        svgAdd(s, "<line id=\"threshold-fdr-line\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke-dasharray=\"2 3\"/>\n",
               X(-span), Y(least_called), X(span), Y(least_called));
    const bool change_lines = settings.min_change < span;
    if (change_lines)
        for (double d : {-settings.min_change, settings.min_change})
            svgAdd(s, "<line id=\"threshold-change-%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n",
                   d < 0 ? "low" : "high", X(d), Y(0), X(d), Y(1));
    // Their notes, outside the frame: the probabilities on the right, the changes above.
    svgAdd(s, "</g>\n<g id=\"threshold-notes\" font-size=\"%.0f\" fill=\"#444\">\n", note);
    double prob_note_y = Y(settings.min_prob) + note / 2 - 1;
    if (fdr_line) {
        double y = Y(least_called) + note / 2 - 1;
        prob_note_y = std::max(prob_note_y, y + note * 1.3);  // the two apart, the lower one moved down
        svgAdd(s, "<text id=\"threshold-fdr\" x=\"%.1f\" y=\"%.1f\">least called %s</text>\n", X(span) + 5, y,
               tickText(least_called).c_str());
    }
    svgAdd(s, "<text id=\"threshold-prob\" x=\"%.1f\" y=\"%.1f\">probability %s</text>\n", X(span) + 5, prob_note_y,
           tickText(settings.min_prob).c_str());
    if (change_lines)
        for (double d : {-settings.min_change, settings.min_change})
            svgAdd(s, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", X(d), kTop - 4, tickText(d).c_str());
    svgAdd(s, "</g>\n");

    // The events: the ones not called first, so that the called ones lie on top.
    for (int pass = 0; pass < 2; ++pass) {
        svgAdd(s, pass == 0 ? "<g id=\"not-called\" fill=\"#8c8c8c\" fill-opacity=\"0.55\">\n"
                            : "<g id=\"called\" fill=\"#D55E00\" fill-opacity=\"0.9\" stroke=\"#7a3500\" stroke-width=\"0.6\">\n");
        for (size_t i = 0; i < results.size(); ++i) {
            const EventDiff& r = results[i];
            if (!r.both || r.call != (pass == 1)) continue;
            svgAdd(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\"><title>%s: change %.3f, probability %.3f</title></circle>\n",
                   X(r.delta), Y(r.prob), svgEscaped(names[i]).c_str(), r.delta, r.prob);
            if (r.call) taken.push_back({X(r.delta) - 4, Y(r.prob) - 4, 8, 8});
        }
        svgAdd(s, "</g>\n");
    }

    // The names of the most likely called events, each where it covers no other name, point,
    // threshold note or the key; a line leads to a point whose name had to go further out.
    std::vector<size_t> order;
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i].call) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (results[x].prob != results[y].prob) return results[x].prob > results[y].prob;
        const double dx = std::fabs(results[x].delta), dy = std::fabs(results[y].delta);
        if (dx != dy) return dx > dy;
        return names[x] < names[y];
    });
    if (order.size() > kMaxLabels) order.resize(kMaxLabels);
    const Box area{kLeft + 2, kTop + 2, pw - 4, ph - 4};
        // A white halo keeps a name legible where it crosses a line.
    std::string names_text;
    svgAdd(names_text, "<g id=\"labels\" font-size=\"%.0f\" fill=\"#222\" stroke=\"white\" stroke-width=\"3\" "
              "stroke-linejoin=\"round\" paint-order=\"stroke\">\n", kLabelSize);
    std::string leaders;  // drawn under every name
    int n = 0;
    for (size_t i : order) {
        const double px = X(results[i].delta), py = Y(results[i].prob);
        const double w = textWidth(names[i], kLabelSize), h = kLabelSize * 1.25;
        Box box;
        if (!placeLabel(px, py, w, h, area, taken, box)) continue;
        taken.push_back(box);
        const double cx = std::clamp(px, box.x, box.x + box.w), cy = std::clamp(py, box.y, box.y + box.h);
        if (std::hypot(cx - px, cy - py) > 10)
            svgAdd(leaders, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", px, py, cx, cy);
        svgAdd(names_text, "<text id=\"label-%d\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", n++, box.x, box.y + kLabelSize,
               svgEscaped(names[i]).c_str());
    }
    svgAdd(s, "<g id=\"leaders\" stroke=\"#777\" stroke-width=\"0.7\">\n%s</g>\n", leaders.c_str());
    s += names_text;
    svgAdd(s, "</g>\n");

    // The key.
    svgAdd(s, "<g id=\"key\">\n");
    svgAdd(s, "<rect x=\"%.1f\" y=\"%.1f\" width=\"118\" height=\"44\" fill=\"white\" fill-opacity=\"0.85\" stroke=\"#ccc\"/>\n",
           kx - 6, ky - 12);
    svgAdd(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"#D55E00\" stroke=\"#7a3500\" stroke-width=\"0.6\"/>\n", kx + 4, ky);
    svgAdd(s, "<text x=\"%.1f\" y=\"%.1f\">called</text>\n", kx + 14, ky + 4);
    svgAdd(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"#8c8c8c\" fill-opacity=\"0.55\"/>\n", kx + 4, ky + 20);
    svgAdd(s, "<text x=\"%.1f\" y=\"%.1f\">not called</text>\n", kx + 14, ky + 24);
    svgAdd(s, "</g>\n</svg>\n");
    return s;
}

}  // namespace quillon
