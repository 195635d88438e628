/*
 * Reads the result files of runs for chosen events and draws one event as an SVG page.
 * readEventRuns fills one EventRun per name from a run's ratio file and then from its psi file, if
 * there is one; calledEvents can supply the names from a comparison table. eventSvg takes one
 * event's entries across the runs, fixes the exon positions with placeExons and passes them to the
 * drawing helpers, which append to one string. Later elements cover earlier ones, so the order of
 * the calls is also the order of painting.
 */
#include "plot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fields.h"
#include "io.h"
#include "picture.h"

namespace quillon {

namespace {

// ------------------------------------------------------------------------------ reading the runs

// The position of name in the sorted names, or -1.
long findName(const std::vector<std::string>& names, std::string_view name) {
    const auto it = std::lower_bound(names.begin(), names.end(), name,
                                     [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return it != names.end() && *it == name ? long(it - names.begin()) : -1;
}

// Accepts a count only up to INT64_MAX, so that the cast cannot turn it negative; value keeps its
// old content on failure.
bool readCount(std::string_view text, int64_t& value) {
    uint64_t v = 0;
    if (!wholeCount(text, v) || v > uint64_t(INT64_MAX)) return false;
    value = int64_t(v);
    return true;
}

// A number of a result file as C's %f writes it, inf and nan too (an exon of size 0); the
// picture draws those as 0.
bool readShown(std::string_view text, double& value) {
    const std::string t(text);
    char* stop = nullptr;
    errno = 0;
    const double v = strtod(t.c_str(), &stop);
    if (t.empty() || *stop != '\0') return false;
    value = std::isfinite(v) ? v : 0;
    return true;
}

// Splits at the first comma, so 100,250 gives start 100 and end 250. An end equal to the start is
// accepted as an exon of size 0, which placeExons can still place.
bool readExon(std::string_view text, int64_t& start, int64_t& end) {
    const size_t comma = text.find(',');
    return comma != std::string_view::npos && readCount(text.substr(0, comma), start) &&
           readCount(text.substr(comma + 1), end) && end >= start;
}

// Fills out for the events in names and marks each one in found. Lines of other events are skipped
// before their fields are checked, so their content does not matter. If an event is listed twice,
// the later line wins.
void readRatio(const PlotRun& run, const std::vector<std::string>& names, std::vector<EventRun>& out,
               std::vector<bool>& found) {
    InputFile in;
    openInput(in, run.prefix + ".ratio", "ratio file");
    std::string_view line, f[18];
    while (nextLine(in, line)) {
        const int n = splitFields(line, f, 18);
        if (n == 0) continue;
        const long at = findName(names, f[0]);
        if (at < 0) continue;
        if (n < 18)
            fail("%s '%s', line %llu: %d fields where a line of a ratio file has 18", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no, n);
        EventRun& e = out[size_t(at)];
        bool ok = readShown(f[1], e.ratio_ml) && f[7].size() == 1;
        e.chrom = std::string(f[3]);
        e.strand = f[7].empty() ? '+' : f[7][0];
        for (int k = 0; k < 3 && ok; ++k)
            ok = readExon(f[4 + k], e.start[k], e.end[k]) && readCount(f[8 + k], e.junction_ends[k]) &&
                 readShown(f[11 + k], e.coverage[k]);
        if (!ok)
            fail("%s '%s', line %llu: event '%s' is not a line of a ratio file (exons as start,end, counts, "
                 "coverages)", in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no, shown(f[0]).c_str());
        found[size_t(at)] = true;
    }
}

// Adds the ratio from junction reads, its interval and the pair counts to the entries readRatio
// has filled. Columns are found by their header names, so their order and extra columns do not
// matter. Without the file, out stays as it was.
void readPsi(const PlotRun& run, const std::vector<std::string>& names, std::vector<EventRun>& out) {
    const std::string path = run.prefix + ".psi";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return;  // a run without --psi
    InputFile in;
    openInput(in, path, "psi file");
    static const char* const kColumns[] = {"name", "psi", "psi_low", "psi_high", "j12", "j23", "j13"};
    constexpr int kCount = 7;
    int at[kCount];
    std::string_view line;
    std::vector<std::string_view> fields;
    if (!nextLine(in, line)) fail("%s '%s' is empty: it has no header line", in.what.c_str(), in.path.c_str());
    splitTabs(line, fields);
    // The lowest field count that reaches every wanted column: with the last of them at index 10,
    // a line needs 11 fields.
    size_t need = 0;
    for (int c = 0; c < kCount; ++c) {
        at[c] = -1;
        for (size_t k = 0; k < fields.size(); ++k)
            if (fields[k] == kColumns[c]) at[c] = int(k);
        if (at[c] < 0)
            fail("%s '%s', line 1: the header has no column '%s' (is it the .psi file of quillon.estimate --psi?)",
                 in.what.c_str(), in.path.c_str(), kColumns[c]);
        need = std::max(need, size_t(at[c]) + 1);
    }
    // Set for every event, even one that has no line in the file, because have_psi tells of the
    // run's file and psi_known of the event.
    for (EventRun& e : out) e.have_psi = true;
    while (nextLine(in, line)) {
        splitTabs(line, fields);
        if (fields.empty() || fields[0].empty()) continue;
        if (fields.size() < need)
            fail("%s '%s', line %llu: %zu fields where the header names %zu", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no, fields.size(), need);
        const long i = findName(names, fields[size_t(at[0])]);
        if (i < 0) continue;
        EventRun& e = out[size_t(i)];
        bool ok = true;
        // With NA the ratio and interval columns are not parsed, so psi, low and high mean nothing
        // unless psi_known holds; the junction counts are read either way.
        e.psi_known = fields[size_t(at[1])] != "NA";
        if (e.psi_known)
            ok = wholeDouble(fields[size_t(at[1])], e.psi) && wholeDouble(fields[size_t(at[2])], e.low) &&
                 wholeDouble(fields[size_t(at[3])], e.high) && e.low >= 0 && e.high <= 1 && e.low <= e.high;
        for (int k = 0; k < 3 && ok; ++k) ok = readCount(fields[size_t(at[4 + k])], e.junction_pairs[k]);
        if (!ok)
            fail("%s '%s', line %llu: event '%s' has a ratio, interval or junction count that is not one",
                 in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no, shown(fields[0]).c_str());
    }
}

// ------------------------------------------------------------------------------ drawing

constexpr double kWidth = 980;
constexpr double kIntron = 46;    // the width an intron is drawn at, whatever its length
constexpr double kBarHeight = 44;  // of the highest coverage
// Has to hold what drawReads draws: in the layout with a row per run, the lowest count sits 10 +
// 62 + 34 + 12 = 118 below the top of its row.
constexpr double kRowHeight = 128;

const char* const kGroupColour[2] = {colour::orange, colour::green};

// Where each exon is drawn: exons to scale, in genome order, the introns between them shortened
// to kIntron.
struct ExonPlaces {
    // Indexed by exon and not by position on the page: left[0] belongs to exon 1 even when that
    // exon is drawn last.
    double left[3], right[3];
};

// Takes the introns off the width and spreads the rest over the bases. Exons of 100, 50 and 150
// bases with two introns in a width of 540 leave 540 - 92 = 448 for 300 bases, about 1.49 per
// base; from x0 = 150 the last exon then ends at 690. Exons that touch or overlap get no gap and
// are drawn side by side.
ExonPlaces placeExons(const EventRun& e, double x0, double width) {
    int order[3] = {0, 1, 2};
    // The exons may be numbered against the direction of the genome, so order holds their indices
    // sorted by start, and positions are translated through it.
    std::sort(order, order + 3, [&](int a, int b) { return e.start[a] < e.start[b]; });
    double introns = 0, bases = 0;
    for (int k = 0; k < 3; ++k) bases += double(e.end[k] - e.start[k]);
    for (int k = 0; k + 1 < 3; ++k)
        if (e.start[order[k + 1]] > e.end[order[k]]) introns += kIntron;
    const double scale = bases > 0 ? (width - introns) / bases : 0;
    ExonPlaces p;
    double x = x0;
    for (int k = 0; k < 3; ++k) {
        const int i = order[k];
        if (k > 0 && e.start[i] > e.end[order[k - 1]]) x += kIntron;
        p.left[i] = x;
        // A tiny exon is widened to 2 to stay visible, which can push the right edge slightly past
        // x0 + width.
        x += std::max(2.0, double(e.end[i] - e.start[i]) * scale);
        p.right[i] = x;
    }
    return p;
}

// The two facing ends of exons a and b: the right end of the one on the left, the left end of
// the other.
void facingEnds(const ExonPlaces& p, int a, int b, double& x1, double& x2) {
    if (p.left[a] <= p.left[b]) x1 = p.right[a], x2 = p.left[b];
    else x1 = p.right[b], x2 = p.left[a];
    if (x2 - x1 < 16) {  // exons that touch: an arc wide enough to see
        // Keeps the middle and widens to 16: ends at 200 and 206 have their middle at 203 and
        // become 195 and 211.
        const double m = (x1 + x2) / 2;
        x1 = m - 8, x2 = m + 8;
    }
}

std::string bases(int64_t n) {
    char buf[32];
    if (n >= 10000) snprintf(buf, sizeof buf, "%.1f kb", double(n) / 1000);
    else snprintf(buf, sizeof buf, "%lld b", (long long)n);
    return buf;
}

std::string fixed(double v, int places) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

// The two forms of the event, drawn on one line each: exons 1 and 3 grey (in both forms),
// exon 2 blue, the introns as thin lines with their lengths.
void drawForms(std::string& s, const EventRun& e, const ExonPlaces& p, double y, const std::string& id) {
    const double h = 12;
    // Form 0 is the long form and form 1 the short one, drawn 26 lower.
    for (int form = 0; form < 2; ++form) {
        const double fy = y + form * 26;
        int first = 0, last = 0;
        for (int k = 0; k < 3; ++k) {
            if (p.left[k] < p.left[first]) first = k;
            if (p.right[k] > p.right[last]) last = k;
        }
        // The line goes down first and the exons are painted over it, so only the parts between
        // them show as introns. In the short form it runs on through the place of a middle exon 2.
        svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\" stroke-width=\"1\"/>\n",
               p.right[first], fy + h / 2, p.left[last], fy + h / 2);
        for (int k = 0; k < 3; ++k) {
            if (form == 1 && k == 1) continue;  // the short form skips exon 2
            svgAdd(s, "<rect id=\"%s-form%d-exon%d\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"#333\" stroke-width=\"0.6\"/>\n",
                   id.c_str(), form, k + 1, p.left[k], fy, p.right[k] - p.left[k], h, k == 1 ? colour::blue : colour::grey);
        }
    }
    // The exons' numbers and sizes under the long form, and the introns' lengths between.
    svgAdd(s, "<g font-size=\"10\" fill=\"#333\" text-anchor=\"middle\">\n");
    for (int k = 0; k < 3; ++k)
        svgAdd(s, "<text id=\"%s-exon-label%d\" x=\"%.1f\" y=\"%.1f\">exon %d</text>\n", id.c_str(), k + 1,
               (p.left[k] + p.right[k]) / 2, y - 4, k + 1);
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return p.left[a] < p.left[b]; });
    for (int k = 0; k + 1 < 3; ++k) {
        // Measured in genome coordinates, since the drawn gap is kIntron whatever the length.
        // Touching or overlapping exons give 0 or less and so no label.
        const int64_t gap = e.start[order[k + 1]] - e.end[order[k]];
        if (gap > 0)
            svgAdd(s, "<text id=\"%s-intron%d\" x=\"%.1f\" y=\"%.1f\" fill=\"#777\">%s</text>\n", id.c_str(), k + 1,
                   (p.right[order[k]] + p.left[order[k + 1]]) / 2, y + 23, bases(gap).c_str());
    }
    svgAdd(s, "</g>\n");
}

// The reads of one run or group: each exon's coverage as a bar (blue for exon 2, the long form's
// own, grey for the exons of both forms), the long form's junctions as solid blue arcs above with
// their counts, the short form's as a dashed vermillion arc below.
void drawReads(std::string& s, const ExonPlaces& p, const double coverage[3], double top_coverage,
               const int64_t counts[3], double y, const std::string& id) {
    const double base = y + 62;  // the baseline of the bars
    double bar_top[3];
    for (int k = 0; k < 3; ++k) {
        // Scaled against the highest coverage of the page: 22 where the top is 88 gives 22 / 88 x
        // 44 = 11. Coverage above 0 gets a height of at least 1, so that it can be told from none.
        // A top of 0 leaves the bars flat instead of dividing by it.
        const double h = top_coverage > 0 ? std::max(coverage[k] > 0 ? 1.0 : 0.0, coverage[k] / top_coverage * kBarHeight) : 0;
        bar_top[k] = base - h;
        svgAdd(s, "<rect id=\"%s-coverage%d\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" fill-opacity=\"0.75\"/>\n",
               id.c_str(), k + 1, p.left[k], base - h, p.right[k] - p.left[k], h, k == 1 ? colour::blue : colour::grey);
    }
    svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\" stroke-width=\"0.8\"/>\n",
           std::min({p.left[0], p.left[1], p.left[2]}), base, std::max({p.right[0], p.right[1], p.right[2]}), base);
    const int64_t most = std::max({counts[0], counts[1], counts[2], int64_t(1)});
    // Same order as j12, j23 and j13 in readPsi, with the short form's junction last; the test for
    // above relies on that.
    const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    // The counts are gathered apart and added after the loop, so that no later arc is painted over
    // a number.
    std::string numbers;
    for (int j = 0; j < 3; ++j) {
        double x1, x2;
        facingEnds(p, pairs[j][0], pairs[j][1], x1, x2);
        const bool above = j < 2;
        // The long form's arcs rise from the tops of the bars they join, over every bar; the
        // short form's hangs below the baseline.
        const int left = p.left[pairs[j][0]] <= p.left[pairs[j][1]] ? pairs[j][0] : pairs[j][1];
        const int right = left == pairs[j][0] ? pairs[j][1] : pairs[j][0];
        // facingEnds returns x1 on the left, so the heights must follow the same order from left
        // to right; otherwise an arc could start at the height of the other exon's bar.
        const double y1 = above ? bar_top[left] : base, y2 = above ? bar_top[right] : base;
        const double apex = above ? base - kBarHeight - 10 : base + 34;
        // At its middle such a curve lies halfway between the control point and the mean of its
        // ends. With base = 222 the short form's apex is 256 and the control 512 - 222 = 290, and
        // (222 + 290) / 2 is 256 again.
        const double control = 2 * apex - (y1 + y2) / 2;  // a quadratic curve through the apex
        // Runs from 1 to 5, relative to the largest count of this drawing and not of the page:
        // counts of 10, 5 and 0 give 5, 3 and 1.
        const double width = 1 + 4 * double(counts[j]) / double(most);
        svgAdd(s, "<path id=\"%s-arc%d\" d=\"M %.1f %.1f Q %.1f %.1f %.1f %.1f\" fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\"%s/>\n",
               id.c_str(), j, x1, y1, (x1 + x2) / 2, control, x2, y2, above ? colour::blue : colour::vermillion,
               width, above ? "" : " stroke-dasharray=\"6 3\"");
        svgAdd(numbers, "<text id=\"%s-count%d\" x=\"%.1f\" y=\"%.1f\">%lld</text>\n", id.c_str(), j, (x1 + x2) / 2,
               above ? apex - 3 : apex + 12, (long long)counts[j]);
    }
    svgAdd(s, "<g font-size=\"11\" text-anchor=\"middle\" fill=\"#111\" stroke=\"white\" stroke-width=\"3\" "
              "paint-order=\"stroke\" stroke-linejoin=\"round\">\n%s</g>\n", numbers.c_str());
}

// An axis of psi from 0 to 1 across [x0, x1] at y, its ticks below it.
void drawRatioAxis(std::string& s, double x0, double x1, double y, const char* id) {
    svgAdd(s, "<g id=\"%s\" font-size=\"10\" fill=\"#333\" text-anchor=\"middle\">\n", id);
    svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", x0, y, x1, y);
    for (int t = 0; t <= 4; ++t) {
        const double x = x0 + (x1 - x0) * t / 4;
        svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", x, y, x, y + 4);
        svgAdd(s, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x, y + 15, t == 0 ? "0" : t == 4 ? "1" : fixed(t / 4.0, 2).c_str());
    }
    svgAdd(s, "</g>\n");
}

// One run's ratio on [x0, x1] at y: the ratio from the junction reads with its interval, or,
// without a .psi file, the ratio of all reads (no interval); "no evidence" for NA.
void drawRatio(std::string& s, const EventRun& e, double x0, double x1, double y, const char* line_colour, const std::string& id) {
    // Clamps to the axis, so a ratio outside 0 to 1 is drawn at the nearer end. On an axis from
    // 730 to 950, a value of 0.25 lands at 785.
    const auto X = [&](double v) { return x0 + (x1 - x0) * std::clamp(v, 0.0, 1.0); };
    svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e0e0e0\"/>\n", x0, y, x1, y);
    if (e.have_psi && !e.psi_known) {
        svgAdd(s, "<text id=\"%s-ratio\" x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#555\" text-anchor=\"middle\">no evidence</text>\n",
               id.c_str(), (x0 + x1) / 2, y + 4);
        return;
    }
    if (e.have_psi) {
        svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"/>\n", X(e.low), y,
               X(e.high), y, line_colour);
        for (double v : {e.low, e.high})
            svgAdd(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.5\"/>\n", X(v),
                   y - 5, X(v), y + 5, line_colour);
        svgAdd(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"black\"/>\n", X(e.psi), y);
    } else {
        svgAdd(s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"white\" stroke=\"black\" stroke-width=\"1.5\"/>\n",
               X(e.ratio_ml), y);
    }
    const double v = e.have_psi ? e.psi : e.ratio_ml;
    const std::string text = e.have_psi ? fixed(e.psi, 2) + " (" + fixed(e.low, 2) + "-" + fixed(e.high, 2) + ")" : fixed(v, 2);
    // The value above the point, kept inside the axis.
    const double w = textWidth(text, 10);
    // The centre may come no nearer to an end than half the text's width. At psi 0.05 on an axis
    // from 730 to 950 the point is at 741, but a text 92 wide is centred at 776.
    const double tx = std::clamp(X(v), x0 + w / 2, x1 - w / 2);
    svgAdd(s, "<text id=\"%s-ratio\" x=\"%.1f\" y=\"%.1f\" font-size=\"10\" fill=\"#111\" text-anchor=\"middle\">%s</text>\n",
           id.c_str(), tx, y - 9, text.c_str());
}

// Lays the marks out from left to right. pairs chooses the unit named in the key and must agree
// with the counts that eventSvg hands to drawReads.
void drawKey(std::string& s, double y, bool pairs) {
    svgAdd(s, "<g id=\"key\" font-size=\"11\" fill=\"#333\">\n");
    double x = 20;
    // Moves x past the mark and its text, with a gap of 18. The arguments are built from x before
    // the body changes it, so the order of the calls below is the layout.
    const auto item = [&](const std::string& mark, const std::string& text) {
        s += mark;
        svgAdd(s, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 26, y + 4, svgEscaped(text).c_str());
        x += 26 + textWidth(text, 11) + 18;
    };
    item(std::string("<rect x=\"") + fixed(x, 1) + "\" y=\"" + fixed(y - 5, 1) + "\" width=\"20\" height=\"10\" fill=\"" +
             colour::blue + "\"/>\n",
         "exon 2 (long form only)");
    item(std::string("<rect x=\"") + fixed(x, 1) + "\" y=\"" + fixed(y - 5, 1) + "\" width=\"20\" height=\"10\" fill=\"" +
             colour::grey + "\"/>\n",
         "exons of both forms");
    const char* unit = pairs ? "read pairs" : "read ends";
    item(std::string("<line x1=\"") + fixed(x, 1) + "\" y1=\"" + fixed(y, 1) + "\" x2=\"" + fixed(x + 20, 1) + "\" y2=\"" +
             fixed(y, 1) + "\" stroke=\"" + colour::blue + "\" stroke-width=\"3\"/>\n",
         std::string("long form's junctions (") + unit + ")");
    item(std::string("<line x1=\"") + fixed(x, 1) + "\" y1=\"" + fixed(y, 1) + "\" x2=\"" + fixed(x + 20, 1) + "\" y2=\"" +
             fixed(y, 1) + "\" stroke=\"" + colour::vermillion + "\" stroke-width=\"3\" stroke-dasharray=\"6 3\"/>\n",
         std::string("short form's junction"));
    svgAdd(s, "</g>\n");
    svgAdd(s, "<text id=\"key-bars\" x=\"20\" y=\"%.1f\" font-size=\"10\" fill=\"#555\">bars: each exon's coverage "
              "(read length x read ends on the exon and its junctions / exon size), on one scale for all rows</text>\n",
           y + 17);
}

std::string eventType(const std::string& name) { return name.size() >= 2 ? name.substr(0, 2) : name; }

}  // namespace

// out is reset and then follows names index by index. names must be sorted and without repeats,
// because findName does a binary search and gives one position; a second copy would stay unfound
// and fail. readRatio goes first, since every event has to be in the ratio file, while readPsi
// only adds to its entries.
void readEventRuns(const PlotRun& run, const std::vector<std::string>& names, std::vector<EventRun>& out) {
    out.assign(names.size(), EventRun());
    std::vector<bool> found(names.size(), false);
    readRatio(run, names, out, found);
    for (size_t i = 0; i < names.size(); ++i)
        if (!found[i]) fail("ratio file '%s.ratio' has no event '%s'", run.prefix.c_str(), names[i].c_str());
    readPsi(run, names, out);
}

// Appends the names whose call is yes in table order, without clearing or sorting names, so they
// must be in sorted order before readEventRuns can search them. Lines too short to hold both
// columns are skipped.
void calledEvents(const std::string& path, std::vector<std::string>& names) {
    InputFile in;
    openInput(in, path, "comparison table");
    std::string_view line;
    std::vector<std::string_view> fields;
    if (!nextLine(in, line)) fail("%s '%s' is empty: it has no header line", in.what.c_str(), in.path.c_str());
    splitTabs(line, fields);
    int name = -1, call = -1;
    for (size_t k = 0; k < fields.size(); ++k) {
        if (fields[k] == "name") name = int(k);
        if (fields[k] == "call") call = int(k);
    }
    if (name < 0 || call < 0)
        fail("%s '%s', line 1: the header has no column '%s' (is it the table of quillon.diff?)", in.what.c_str(),
             in.path.c_str(), name < 0 ? "name" : "call");
    while (nextLine(in, line)) {
        splitTabs(line, fields);
        if (fields.size() <= size_t(std::max(name, call))) continue;
        if (fields[size_t(call)] == "yes") names.emplace_back(fields[size_t(name)]);
    }
}

// data[i] must be this event's entry for runs[i], and there must be at least one. Coordinates,
// chromosome and strand come from the first entry alone, so all entries have to describe the same
// event. The first run's group chooses the layout: below 0 gives a row per run, otherwise two
// pooled groups, and then each run's group must be 0 or 1 because it indexes kGroupColour.
std::string eventSvg(const std::string& event, const std::vector<PlotRun>& runs, const std::vector<EventRun>& data,
                     const std::string group_names[2]) {
    const EventRun& first = data.front();
    const bool groups = !runs.empty() && runs.front().group >= 0;
    // One run without a psi file switches the whole page to read ends, since pairs in one row and
    // ends in another could not be compared.
    bool have_psi = true;
    for (const EventRun& e : data) have_psi = have_psi && e.have_psi;
    // Counts of read pairs from .psi, or of read ends from .ratio when a run has no .psi.
    const auto counts = [&](const EventRun& e, int j) { return have_psi ? e.junction_pairs[j] : e.junction_ends[j]; };

    // The rows of reads: a run each, or a group each.
    struct ReadRow {
        std::string label;
        int group;
        double coverage[3] = {0, 0, 0};
        int64_t counts[3] = {0, 0, 0};
        int runs = 0;
    };
    std::vector<ReadRow> rows;
    if (groups) {
        for (int g = 0; g < 2; ++g) {
            ReadRow r;
            r.group = g;
            for (size_t i = 0; i < runs.size(); ++i) {
                if (runs[i].group != g) continue;
                ++r.runs;
                // Coverage is averaged by the loop below, but counts stay summed: two runs with
                // coverages 10 and 20 and counts 4 and 6 give 15 and 10. A group without runs
                // keeps its zeros.
                for (int k = 0; k < 3; ++k) r.coverage[k] += data[i].coverage[k], r.counts[k] += counts(data[i], k);
            }
            for (double& c : r.coverage) c = r.runs ? c / r.runs : 0;
            r.label = group_names[g] + " (" + std::to_string(r.runs) + (r.runs == 1 ? " run)" : " runs)");
            rows.push_back(r);
        }
    } else {
        for (size_t i = 0; i < runs.size(); ++i) {
            ReadRow r;
            r.group = -1;
            r.label = runs[i].name;
            r.runs = 1;
            for (int k = 0; k < 3; ++k) r.coverage[k] = data[i].coverage[k], r.counts[k] = counts(data[i], k);
            rows.push_back(r);
        }
    }
    // Taken over the rows as drawn, so with groups it is the highest mean and not the highest
    // single run. The tallest bar of the page then gets the full kBarHeight.
    double top_coverage = 0;
    for (const ReadRow& r : rows)
        for (double c : r.coverage) top_coverage = std::max(top_coverage, c);

    // The frame: a header, the forms, then the rows.
    const double header = 150;
    // Four runs in groups give 150 + 128 + 56 = 334 here and a height of 334 + 104 + 50 = 488;
    // three runs in rows of their own give 150 + 384 + 40 = 574.
    const double ratio_top = groups ? header + kRowHeight + 56 : 0;
    const double height = groups ? ratio_top + 26 * double(runs.size()) + 50 : header + kRowHeight * double(rows.size()) + 40;
    std::string s;
    svgAdd(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svgAdd(s,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
           "font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n",
           kWidth, height, kWidth, height);
    // Comes before everything else so that it lies beneath. Without it a PNG would have a
    // transparent ground, as the cairo surface starts out clear.
    svgAdd(s, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    int64_t lo = first.start[0], hi = first.end[0];
    for (int k = 0; k < 3; ++k) lo = std::min(lo, first.start[k]), hi = std::max(hi, first.end[k]);
    svgAdd(s, "<text id=\"title\" x=\"20\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n", svgEscaped(event).c_str());
    // Exon sizes are end - start, so the end is left out of the exon and adding 1 to lo gives the
    // first base counted from 1: 999 to 2000 is shown as 1000-2000, which is 1001 bases.
    svgAdd(s,
           "<text id=\"subtitle\" x=\"20\" y=\"44\" fill=\"#444\">%s:%lld-%lld (%c strand), type %s; exons %s, %s and %s "
           "to scale, introns shortened</text>\n",
           svgEscaped(first.chrom).c_str(), (long long)lo + 1, (long long)hi, first.strand, svgEscaped(eventType(event)).c_str(),
           bases(first.end[0] - first.start[0]).c_str(), bases(first.end[1] - first.start[1]).c_str(),
           bases(first.end[2] - first.start[2]).c_str());
    drawKey(s, 64, have_psi);

    if (groups) {
        // The two groups side by side, their reads pooled; below, every run's ratio.
        const double panel = 440, gap = 60;
        for (int g = 0; g < 2; ++g) {
            const double x0 = 20 + g * (panel + gap);
            const ExonPlaces p = placeExons(first, x0, panel);
            const std::string id = "group" + std::to_string(g);
            svgAdd(s, "<text id=\"%s-label\" x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\" fill=\"%s\">%s</text>\n",
                   id.c_str(), x0, 104.0, "#222", svgEscaped(rows[size_t(g)].label).c_str());
            svgAdd(s, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"4\" fill=\"%s\"/>\n", x0, 109.0, panel, kGroupColour[g]);
            drawForms(s, first, p, 130, id);
            drawReads(s, p, rows[size_t(g)].coverage, top_coverage, rows[size_t(g)].counts, header + 26, id);
        }
        svgAdd(s, "<text id=\"ratio-title\" x=\"20\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">each run's psi with its "
                  "95%% interval%s</text>\n",
               ratio_top - 8, have_psi ? "" : " (ratio of all reads, no interval: no .psi file)");
        const double ax0 = 230, ax1 = kWidth - 40;
        for (size_t i = 0; i < runs.size(); ++i) {
            const double y = ratio_top + 14 + 26 * double(i);
            const std::string id = "run" + std::to_string(i);
            svgAdd(s, "<rect x=\"20\" y=\"%.1f\" width=\"8\" height=\"12\" fill=\"%s\"/>\n", y - 6, kGroupColour[runs[i].group]);
            svgAdd(s, "<text id=\"%s-label\" x=\"34\" y=\"%.1f\">%s</text>\n", id.c_str(), y + 4, svgEscaped(runs[i].name).c_str());
            drawRatio(s, data[i], ax0, ax1, y, kGroupColour[runs[i].group], id);
        }
        drawRatioAxis(s, ax0, ax1, ratio_top + 26 * double(runs.size()) + 4, "ratio-axis");
    } else {
        // A row per run: its reads, and beside them its ratio.
        const double x0 = 150, panel = 540, ax0 = 730, ax1 = kWidth - 30;
        // One placement serves the forms and all the rows, so each exon stands at the same x down
        // the whole page.
        const ExonPlaces p = placeExons(first, x0, panel);
        drawForms(s, first, p, 104, "forms");
        svgAdd(s, "<text x=\"20\" y=\"114\" font-size=\"11\" fill=\"#333\">long form</text>\n");
        svgAdd(s, "<text x=\"20\" y=\"140\" font-size=\"11\" fill=\"#333\">short form</text>\n");
        svgAdd(s, "<text id=\"ratio-title\" x=\"%.1f\" y=\"114\" font-size=\"11\" fill=\"#333\" text-anchor=\"middle\">%s</text>\n",
               (ax0 + ax1) / 2, have_psi ? "psi with its 95% interval" : "ratio of all reads (no .psi)");
        for (size_t i = 0; i < rows.size(); ++i) {
            const double y = header + kRowHeight * double(i);
            const std::string id = "run" + std::to_string(i);
            svgAdd(s, "<line x1=\"20\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", y, kWidth - 20, y);
            svgAdd(s, "<text id=\"%s-label\" x=\"20\" y=\"%.1f\" font-weight=\"bold\">%s</text>\n", id.c_str(), y + 66,
                   svgEscaped(rows[i].label).c_str());
            drawReads(s, p, rows[i].coverage, top_coverage, rows[i].counts, y + 10, id);
            drawRatio(s, data[i], ax0, ax1, y + 66, "#444", id);
        }
        drawRatioAxis(s, ax0, ax1, header + kRowHeight * double(rows.size()) + 4, "ratio-axis");
    }
    svgAdd(s, "</svg>\n");
    return s;
}

}  // namespace quillon
