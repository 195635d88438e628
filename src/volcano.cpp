/*
 * Builds the volcano plot as one growing string. A first pass over the results finds the widest
 * change, the number of events shown and called, and the lowest called probability; these fix the
 * scale and the heading. X and Y then turn a change and a probability into picture coordinates,
 * and the rest appends elements through add in drawing order, so that later ones cover earlier
 * ones. An event's name is found by its index in results, so names must run parallel to results.
 */
#include "volcano.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace quillon {

namespace {

constexpr double kWidth = 720, kHeight = 500;
// The margins leave a plot area of 720 - 78 - 24 = 618 by 500 - 58 - 62 = 380 units.
constexpr double kLeft = 78, kRight = 24, kTop = 58, kBottom = 62;

// The attribute has the compiler check the arguments from the third on against the format, so a
// mismatched type shows at build time. A percent sign meant as text must be doubled.
void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length of the whole text even when it cut it short. A result of 1024
    // already does not fit, because the closing NUL needs a place too.
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // On a formatting error nothing is appended and s stays as it was.
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        s.append(buf, size_t(n));
        return;
    }
    // One character more than the text, for the NUL that vsnprintf writes; the resize below drops
    // it again. The arguments are started anew, since the first call used up the list.
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(size_t(n));
    s += big;
}

// Text as SVG holds it.
std::string escaped(const std::string& text) {
    std::string out;
    // One pass over the input, so the ampersand of an inserted entity is not escaped again. The
    // bytes of multi-byte UTF-8 characters match none of the cases and pass through unchanged.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A tick label: as few decimals as the value needs, and no minus sign on 0.
std::string tickText(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", v);
    // The zeros go first, then a bare point: 0.50 becomes 0.5 and 1.00 becomes 1, while 0.25
    // stays. The point that the format always writes for a finite number stops the loop, so 100.00
    // keeps the zeros of 100.
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    // A small negative value such as -0.001 prints as -0.00, which the steps above shorten to -0.
    if (s == "-0") s = "0";
    return s;
}

}  // namespace

std::string volcanoSvg(const std::vector<std::string>& names, const std::vector<EventDiff>& results,
                       const DiffSettings& settings, const VolcanoLabels& labels) {
    // The change axis: symmetric, wide enough for every change shown.
    double most = 0, least_called = 1;
    size_t shown = 0, called = 0;
    for (const EventDiff& r : results) {
        // The drawing loop skips the same events, so the count in the heading equals the number of
        // circles.
        if (!r.both) continue;
        most = std::max(most, std::fabs(r.delta));
        ++shown;
        called += r.call;
        if (r.call) least_called = std::min(least_called, r.prob);
    }
    // The smallest of the listed ranges that holds the widest change, else 1: a widest change of
    // 0.3 gives 0.5, and 0.8 leaves 1. With no event shown it is 0.25, so the division in X never
    // meets zero.
    double span = 1;
    for (double s : {0.25, 0.5, 0.75})
        if (most <= s) {
            span = s;
            break;
        }
    const double step = span <= 0.5 ? 0.1 : 0.25;
    const double pw = kWidth - kLeft - kRight, ph = kHeight - kTop - kBottom;
    // Maps -span to the left edge, 0 to the middle and span to the right edge. With a span of 0.5,
    // a change of 0.25 lies at 78 + 0.75 * 618 = 541.5.
    const auto X = [&](double d) { return kLeft + (d + span) / (2 * span) * pw; };
    // SVG counts y downwards, hence 1 - p: probability 1 lies at 58, 0.5 at 248 and 0 at 438.
    const auto Y = [&](double p) { return kTop + (1 - p) * ph; };

    std::string s;
    add(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    add(s,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"Helvetica, Arial, sans-serif\" font-size=\"13\">\n",
        kWidth, kHeight, kWidth, kHeight);
    add(s, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    // The group names are free text and would break the markup unescaped. The temporary strings
    // live until the call ends, so their c_str pointers hold that long.
    add(s, "<text x=\"%.1f\" y=\"22\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"bold\">%s against %s</text>\n",
        kWidth / 2, escaped(labels.b).c_str(), escaped(labels.a).c_str());
    add(s,
        "<text x=\"%.1f\" y=\"42\" text-anchor=\"middle\" fill=\"#444\">%zu events compared, %zu changes called "
        "(probability at least %s)</text>\n",
        kWidth / 2, shown, called, tickText(settings.min_prob).c_str());

    // Grid, axes and ticks.
    add(s, "<g stroke=\"#e3e3e3\" stroke-width=\"1\">\n");
    const int xticks = int(std::lround(span / step));
    for (int i = -xticks; i <= xticks; ++i)
        add(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(i * step), Y(0), X(i * step), Y(1));
    // The divisor is 5.0 because an integer division would give 0 for every line but the last.
    for (int i = 0; i <= 5; ++i)
        add(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(-span), Y(i / 5.0), X(span), Y(i / 5.0));
    add(s, "</g>\n");
    add(s, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#333\"/>\n", kLeft, kTop,
        pw, ph);
    add(s, "<g text-anchor=\"middle\" fill=\"#333\">\n");
    for (int i = -xticks; i <= xticks; ++i)
        add(s, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", X(i * step), Y(0) + 18, tickText(i * step).c_str());
    add(s, "</g>\n<g text-anchor=\"end\" fill=\"#333\">\n");
    for (int i = 0; i <= 5; ++i)
        add(s, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", kLeft - 8, Y(i / 5.0) + 4, tickText(i / 5.0).c_str());
    add(s, "</g>\n");
    add(s, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">change of psi, %s minus %s</text>\n", kLeft + pw / 2,
        kHeight - 18, escaped(labels.b).c_str(), escaped(labels.a).c_str());
    // The origin moves to the middle of the plot's height first and the text turns about it, so it
    // reads upwards, centred beside the axis.
    add(s,
        "<text transform=\"translate(22 %.1f) rotate(-90)\" text-anchor=\"middle\">probability of a change of %s "
        "or more</text>\n",
        kTop + ph / 2, tickText(settings.min_change).c_str());

    // The thresholds of a call.
    add(s, "<g stroke=\"#888\" stroke-dasharray=\"5 4\" stroke-width=\"1\">\n");
    // This line marks the lowest probability among the called events, not settings.min_prob, and
    // is left out when nothing is called.
    if (called > 0)  // the least probability called
        add(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(-span), Y(least_called), X(span),
            Y(least_called));
    // A smallest change equal to the span or beyond it would fall on the frame or outside it, so
    // its two lines are left out.
    if (settings.min_change < span)
        for (double d : {-settings.min_change, settings.min_change})
            add(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(d), Y(0), X(d), Y(1));
    add(s, "</g>\n");

    // The events: the ones not called first, so that the called ones lie on top.
    for (int pass = 0; pass < 2; ++pass) {
        add(s, pass == 0 ? "<g fill=\"#8c8c8c\" fill-opacity=\"0.55\">\n"
                         : "<g fill=\"#c0392b\" fill-opacity=\"0.85\" stroke=\"#7b1f16\" stroke-width=\"0.6\">\n");
        for (size_t i = 0; i < results.size(); ++i) {
            const EventDiff& r = results[i];
            // Passes over events without evidence in both groups and those that belong to the
            // other pass, so each event shown is drawn exactly once.
            if (!r.both || r.call != (pass == 1)) continue;
            add(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\"><title>%s: change %.3f, probability %.3f</title></circle>\n",
                X(r.delta), Y(r.prob), escaped(names[i]).c_str(), r.delta, r.prob);
        }
        add(s, "</g>\n");
    }

    // The key.
    const double kx = kLeft + 12, ky = kTop + ph - 44;  // bottom left, where changes are large and unlikely
    // The box reaches from y = 382 to 426, which is 12 units above the frame's lower edge at 438.
    // It is drawn after the events and slightly transparent, so circles under it still shine
    // through.
    add(s, "<rect x=\"%.1f\" y=\"%.1f\" width=\"118\" height=\"44\" fill=\"white\" fill-opacity=\"0.85\" stroke=\"#ccc\"/>\n",
        kx - 6, ky - 12);
    add(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"#c0392b\" stroke=\"#7b1f16\" stroke-width=\"0.6\"/>\n", kx + 4, ky);
    add(s, "<text x=\"%.1f\" y=\"%.1f\">called</text>\n", kx + 14, ky + 4);
    add(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"#8c8c8c\" fill-opacity=\"0.55\"/>\n", kx + 4, ky + 20);
    add(s, "<text x=\"%.1f\" y=\"%.1f\">not called</text>\n", kx + 14, ky + 24);
    add(s, "</svg>\n");
    return s;
}

}  // namespace quillon
