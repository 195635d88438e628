// The pictures as a person sees them: each one rendered by librsvg, which lays out its text with
// the fonts of the machine and tells where each element's ink lies, so that the checks are of the
// drawing (labels inside the frame and apart, lines where their values are), not of its text.
#include <gtest/gtest.h>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "picture.h"
#include "qc.h"
#include "test_util.h"
#include "volcano.h"

namespace {

using qtest::readFile;
using qtest::RunResult;
using qtest::TempDir;
using qtest::writeFile;
using quillon::Box;

struct Unref {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};

// A picture as librsvg lays it out.
struct Rendered {
    std::string svg;
    std::unique_ptr<RsvgHandle, Unref> handle;
    double width = 0, height = 0;

    explicit Rendered(std::string text) : svg(std::move(text)) {
        GError* error = nullptr;
        handle.reset(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
        if (!handle) {
            ADD_FAILURE() << "librsvg cannot read the picture: " << (error ? error->message : "?");
            return;
        }
        EXPECT_TRUE(rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height));
    }
    // Where the ink of the element of this id lies on the picture; false without ink.
    bool ink(const std::string& id, Box& box) const {
        const RsvgRectangle viewport{0, 0, width, height};
        RsvgRectangle ink{}, logical{};
        GError* error = nullptr;
        if (!handle || !rsvg_handle_get_geometry_for_layer(handle.get(), ("#" + id).c_str(), &viewport, &ink, &logical, &error)) {
            if (error) g_error_free(error);
            return false;
        }
        box = {ink.x, ink.y, ink.width, ink.height};
        return ink.width > 0 && ink.height > 0;
    }
    Box inkOf(const std::string& id) const {
        Box b;
        EXPECT_TRUE(ink(id, b)) << "no ink for #" << id;
        return b;
    }
    // Where a line or curve runs: its geometry without the stroke (librsvg 2.54 gives the ink of
    // a shape that is only stroked as reaching to the picture's corner).
    Box lineOf(const std::string& id) const {
        const RsvgRectangle viewport{0, 0, width, height};
        RsvgRectangle ink{}, logical{};
        GError* error = nullptr;
        const bool ok = handle && rsvg_handle_get_geometry_for_layer(handle.get(), ("#" + id).c_str(), &viewport, &ink, &logical, &error);
        if (error) g_error_free(error);
        EXPECT_TRUE(ok && (logical.width > 0 || logical.height > 0)) << "no line #" << id;
        return {logical.x, logical.y, logical.width, logical.height};
    }
    // The ids of the elements whose id matches the pattern, in the picture's order.
    std::vector<std::string> ids(const std::string& pattern) const {
        std::vector<std::string> found;
        const std::regex re("id=\"(" + pattern + ")\"");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        return found;
    }
    // The text of the <text> element of this id.
    std::string text(const std::string& id) const {
        const std::regex re("<text id=\"" + id + "\"[^>]*>([^<]*)</text>");
        std::smatch m;
        return std::regex_search(svg, m, re) ? std::string(m[1]) : std::string("(no text #" + id + ")");
    }
};

bool apart(const Box& a, const Box& b) {
    return a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
}
bool inside(const Box& in, const Box& out) {
    return in.x >= out.x && in.y >= out.y && in.x + in.w <= out.x + out.w && in.y + in.h <= out.y + out.h;
}
double middleY(const Box& b) { return b.y + b.h / 2; }

// Every two of the elements lie apart.
void expectApart(const Rendered& r, const std::vector<std::string>& ids) {
    std::vector<Box> boxes;
    for (const std::string& id : ids) boxes.push_back(r.inkOf(id));
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            EXPECT_TRUE(apart(boxes[i], boxes[j])) << ids[i] << " '" << r.text(ids[i]) << "' overlaps " << ids[j] << " '"
                                                   << r.text(ids[j]) << "'";
}

// ------------------------------------------------------------------------------------ volcano

// A comparison whose called events crowd into one corner, as they do in real studies.
void crowdedStudy(std::vector<std::string>& names, std::vector<quillon::EventDiff>& results) {
    for (int i = 0; i < 80; ++i) {
        quillon::EventDiff r;
        r.both = true;
        char name[32];
        snprintf(name, sizeof name, "CA_G%04d_%d", i, 1 + i % 3);
        names.push_back(name);
        if (i < 36) {  // changes: most close to certain, a few near the least probability called
            r.delta = (i % 2 ? 1 : -1) * (0.22 + 0.004 * (i % 7) + 0.01 * (i % 5));
            r.prob = i < 30 ? 0.995 + 0.0001 * (i % 9) : 0.93 + 0.005 * (i - 30);
            r.call = true;
        } else {
            r.delta = 0.002 * ((i * 37) % 41 - 20);
            r.prob = 0.004 * ((i * 13) % 50);
        }
        results.push_back(r);
    }
}

TEST(VolcanoPicture, NamesTheMostLikelyCallsApartAndDrawsTheRule) {
    std::vector<std::string> names;
    std::vector<quillon::EventDiff> results;
    crowdedStudy(names, results);
    quillon::DiffSettings settings;  // probability at least 0.9, change 0.1
    quillon::VolcanoLabels labels{"control", "treated"};
    const Rendered r(quillon::volcanoSvg(names, results, settings, labels));

    // The groups by their names.
    EXPECT_EQ(r.text("title"), "treated against control");
    EXPECT_EQ(r.text("x-axis"), "change of psi, treated minus control");
    EXPECT_NE(r.text("subtitle").find("80 events compared, 36 changes called (probability at least 0.9"), std::string::npos);

    // The names: as many as fit of the most likely calls, every one a called event, inside the
    // frame, apart from each other and from the key.
    const std::vector<std::string> drawn = r.ids("label-[0-9]+");
    ASSERT_GE(drawn.size(), 8u);
    EXPECT_LE(drawn.size(), 12u);
    Box frame = r.inkOf("y-tick-1");  // the frame: right of the probability ticks, above the change ticks
    const Box x_low = r.inkOf("x-tick--0.5"), x_high = r.inkOf("x-tick-0.5"), y_top = r.inkOf("y-tick-1"),
              y_bottom = r.inkOf("y-tick-0");
    frame = {y_top.x + y_top.w, y_top.y - 10, x_high.x + x_high.w - y_top.x - y_top.w, x_low.y - y_top.y + 10};
    const Box key = r.inkOf("key");
    std::vector<std::string> seen;
    for (const std::string& id : drawn) {
        const Box b = r.inkOf(id);
        EXPECT_TRUE(inside(b, frame)) << id << " '" << r.text(id) << "' is outside the frame";
        EXPECT_TRUE(apart(b, key)) << id << " covers the key";
        const std::string name = r.text(id);
        const auto at = std::find(names.begin(), names.end(), name);
        ASSERT_NE(at, names.end()) << name;
        EXPECT_TRUE(results[size_t(at - names.begin())].call) << name << " is named but not called";
        seen.push_back(name);
    }
    expectApart(r, drawn);
    // The most likely call of all is named.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "CA_G0008_3"), seen.end());

    // The threshold of probability where the rule puts it: 0.9, halfway between the ticks of
    // 0.8 and 1; that of the change at 0.1 on either side, a fifth of the way from 0 to 0.5.
    const double tick08 = middleY(r.inkOf("y-tick-0.8")), tick1 = middleY(r.inkOf("y-tick-1"));
    EXPECT_NEAR(middleY(r.lineOf("threshold-prob-line")), (tick08 + tick1) / 2, 1.5);
    EXPECT_EQ(r.text("threshold-prob"), "probability 0.9");
    const Box zero = r.inkOf("x-tick-0"), half = r.inkOf("x-tick-0.5"), change = r.lineOf("threshold-change-high");
    const double x0 = zero.x + zero.w / 2, x5 = half.x + half.w / 2;
    EXPECT_NEAR(change.x + change.w / 2, x0 + (x5 - x0) / 5, 1.5);
    // The least probability called lies above 0.9 here (the share of false calls stops them
    // there): its own line, with its value.
    EXPECT_EQ(r.text("threshold-fdr"), "least called 0.93");
    EXPECT_LT(middleY(r.lineOf("threshold-fdr-line")), middleY(r.lineOf("threshold-prob-line")));
    expectApart(r, {"threshold-fdr", "threshold-prob", "title", "subtitle", "x-axis", "y-axis"});
    (void)y_bottom;
}

TEST(VolcanoPicture, PlacesALabelWhereItCoversNothing) {
    const Box area{0, 0, 200, 100};
    Box out;
    // Right of the point first.
    ASSERT_TRUE(quillon::placeLabel(50, 50, 40, 10, area, {}, out));
    EXPECT_EQ(out.x, 56);
    // Taken there: to the left.
    ASSERT_TRUE(quillon::placeLabel(50, 50, 40, 10, area, {{55, 40, 60, 20}}, out));
    EXPECT_EQ(out.x + out.w, 44);
    // Against the right edge: not beyond it.
    ASSERT_TRUE(quillon::placeLabel(195, 50, 40, 10, area, {}, out));
    EXPECT_LE(out.x + out.w, 200);
    // No room anywhere.
    EXPECT_FALSE(quillon::placeLabel(50, 50, 40, 10, area, {{0, 0, 200, 100}}, out));
}

// --------------------------------------------------------------------------------- the formats

TEST(PictureFiles, TheNameSaysTheFormat) {
    struct Case {
        const char* name;
        bool ok;
        quillon::PictureFormat format;
    };
    const Case cases[] = {{"v.svg", true, quillon::PictureFormat::svg}, {"out/V.SVG", true, quillon::PictureFormat::svg},
                          {"v.png", true, quillon::PictureFormat::png}, {"v.Png", true, quillon::PictureFormat::png},
                          {"v.pdf", false, {}}, {"v", false, {}}, {".png", false, {}}, {"svg", false, {}}};
    for (const Case& c : cases) {
        quillon::PictureFormat f = quillon::PictureFormat::svg;
        std::string why;
        EXPECT_EQ(quillon::pictureFormat(c.name, f, why), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(int(f), int(c.format)) << c.name;
        else EXPECT_EQ(why, "the name must end in .svg or .png, the formats a picture is written in") << c.name;
    }
}

// A PNG's size from its header.
void pngSize(const std::string& png, uint32_t& w, uint32_t& h) {
    ASSERT_GE(png.size(), 24u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const auto be = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
               uint32_t(uint8_t(png[at + 3]));
    };
    w = be(16), h = be(20);
}

// quillon.diff's plot as a PNG at twice the picture's size, or an error naming the formats.
TEST(PictureFiles, VolcanoPlotAsPngOrAnErrorNamingTheFormats) {
    TempDir dir;
    for (const char* f : {"a1.psi", "a2.psi", "a3.psi", "b1.psi", "b2.psi"})
        writeFile(dir / f, readFile(qtest::sourcePath(std::string("tests/data/diff/") + f)));
    for (const char* run : {"a1", "a2", "a3", "b1", "b2"}) qtest::writeRunRecord(dir / run);
    RunResult r = qtest::runProgram(QUILLON_DIFF_BIN, {"-o", "cmp", "--plot", "cmp.png", "--a", "a1", "a2", "a3", "--b", "b1", "b2"},
                                    dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t w = 0, h = 0;
    pngSize(readFile(dir / "cmp.png"), w, h);
    EXPECT_EQ(w, 1520u);
    EXPECT_EQ(h, 1040u);
    r = qtest::runProgram(QUILLON_DIFF_BIN, {"-o", "cmp", "--plot", "cmp.pdf", "--a", "a1", "a2", "--b", "b1"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quillon.diff: --plot 'cmp.pdf': the name must end in .svg or .png, the formats a picture is written in\n");
    EXPECT_FALSE(qtest::exists(dir / "cmp.pdf"));
}

// ------------------------------------------------------------------------------ an event's picture

// The example's run with the .psi estimate, and one event of it with reads across every junction.
struct ExampleRun {
    TempDir dir;
    std::string event;
    std::vector<std::string> psi;  // the event's .psi line, split
    std::vector<std::string> ratio;  // its .ratio line
    ExampleRun() {
        const std::string data = qtest::sourcePath("example/data/");
        RunResult r = qtest::runTool({"-s", "36", "-d", data + "txdb.bed", "-f", data + "fzm.txt", "-1", data + "reads_1.txt",
                                      "-2", data + "reads_2.txt", "--psi", "--qc", "run.qc", "-o", "run"},
                                     dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto split = [](const std::string& line) {
            std::vector<std::string> f;
            size_t from = 0;
            for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) f.push_back(line.substr(from, tab - from));
            f.push_back(line.substr(from));
            return f;
        };
        const std::string text = readFile(dir / "run.psi");
        for (size_t from = text.find('\n') + 1, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            std::vector<std::string> f = split(text.substr(from, end - from));
            // Reads on all three junctions, an event of type CA.
            if (f[0].rfind("CA", 0) == 0 && f[1] != "NA" && f[9] != "0" && f[10] != "0" && f[11] != "0") {
                event = f[0];
                psi = f;
                break;
            }
        }
        EXPECT_FALSE(event.empty());
        const std::string ratios = readFile(dir / "run.ratio");
        const size_t at = ratios.find(event + "\t");
        ratio = split(ratios.substr(at, ratios.find('\n', at) - at));
    }
};

std::string twoPlaces(const std::string& number) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", std::stod(number));
    return buf;
}

TEST(EventPicture, ExonsToScaleCountsOnTheArcsAndEachRunsRatio) {
    ExampleRun run;
    RunResult r = qtest::runProgram(QUILLON_PLOT_BIN, {"-e", run.event, "-o", "e.svg", "first=run", "again=run"}, run.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quillon.plot: 1 picture of 2 runs written to 'e.svg'\n");
    const Rendered p(readFile(run.dir / "e.svg"));
    EXPECT_EQ(p.text("title"), run.event);

    // The exons to scale: their widths in the ratio of their sizes (.ratio's columns 16 to 18).
    double widths[3], sizes[3];
    for (int k = 0; k < 3; ++k) {
        widths[k] = p.inkOf("forms-form0-exon" + std::to_string(k + 1)).w;
        sizes[k] = std::stod(run.ratio[15 + size_t(k)]);
    }
    for (int k = 1; k < 3; ++k) EXPECT_NEAR(widths[k] / widths[0], sizes[k] / sizes[0], 0.03) << "exon " << k + 1;
    // The short form without exon 2.
    Box b;
    EXPECT_FALSE(p.ink("forms-form1-exon2", b));
    EXPECT_TRUE(p.ink("forms-form1-exon1", b) && p.ink("forms-form1-exon3", b));

    // Each row: the run's name, the read pairs of each junction (.psi's j12, j23, j13) on the
    // arcs, the ratio with its interval.
    for (int row = 0; row < 2; ++row) {
        const std::string id = "run" + std::to_string(row);
        EXPECT_EQ(p.text(id + "-label"), row == 0 ? "first" : "again");
        for (int j = 0; j < 3; ++j) EXPECT_EQ(p.text(id + "-count" + std::to_string(j)), run.psi[9 + size_t(j)]);
        EXPECT_EQ(p.text(id + "-ratio"), twoPlaces(run.psi[1]) + " (" + twoPlaces(run.psi[2]) + "-" + twoPlaces(run.psi[3]) + ")");
        // The long form's arcs above the baseline, the short form's below.
        EXPECT_LT(middleY(p.lineOf(id + "-arc0")), middleY(p.lineOf(id + "-arc2")));
    }
    // Every piece of text apart from every other, and the key drawn.
    expectApart(p, p.ids("(title|subtitle|run[0-9]+-(label|count[0-9]|ratio)|forms-exon-label[0-9]|forms-intron[0-9]|ratio-title|key-bars)"));
    EXPECT_TRUE(p.ink("key", b));
    EXPECT_TRUE(p.ink("ratio-axis", b));
}

TEST(EventPicture, GroupsSideBySideAsPng) {
    ExampleRun run;
    RunResult r = qtest::runProgram(QUILLON_PLOT_BIN,
                                    {"-e", run.event, "-o", "{}.png", "--names", "wt,ko", "--a", "wt1=run", "wt2=run", "--b", "ko1=run"},
                                    run.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t w = 0, h = 0;
    pngSize(readFile(run.dir / (run.event + ".png")), w, h);
    EXPECT_EQ(w, 1960u);
    // The same picture as SVG, to see it: each group's reads pooled (twice the run's for wt),
    // the groups side by side, every run's ratio below.
    r = qtest::runProgram(QUILLON_PLOT_BIN,
                          {"-e", run.event, "-o", "g.svg", "--names", "wt,ko", "--a", "wt1=run", "wt2=run", "--b", "ko1=run"},
                          run.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const Rendered p(readFile(run.dir / "g.svg"));
    EXPECT_EQ(p.text("group0-label"), "wt (2 runs)");
    EXPECT_EQ(p.text("group1-label"), "ko (1 run)");
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(p.text("group0-count" + std::to_string(j)), std::to_string(2 * std::stoll(run.psi[9 + size_t(j)])));
        EXPECT_EQ(p.text("group1-count" + std::to_string(j)), run.psi[9 + size_t(j)]);
    }
    const Box a = p.inkOf("group0-form0-exon1"), b = p.inkOf("group1-form0-exon1");
    EXPECT_NEAR(a.y, b.y, 0.01);  // side by side
    EXPECT_LT(a.x + a.w, b.x);
    for (const char* id : {"run0-label", "run1-label", "run2-label"}) EXPECT_GT(p.inkOf(id).y, p.inkOf("group0-coverage1").y);
    EXPECT_EQ(p.text("run2-label"), "ko1");
    expectApart(p, p.ids("(title|subtitle|group[01]-label|group[01]-count[0-9]|run[0-9]+-label|run[0-9]+-ratio|ratio-title|key-bars)"));
}

TEST(EventPicture, Failures) {
    ExampleRun run;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"-e", "NO_SUCH_1", "-o", "x.svg", "run"}, 1, "quillon.plot: ratio file 'run.ratio' has no event 'NO_SUCH_1'\n"},
        {{"-e", run.event, "-o", "x.svg", "missing"}, 1, "quillon.plot: cannot open ratio file 'missing.ratio': No such file or directory\n"},
        {{"-e", run.event, "-o", "x.gif", "run"}, 2,
         "quillon.plot: -o 'x.gif': the name must end in .svg or .png, the formats a picture is written in\n"},
        {{"-e", run.event + "," + run.event, "-o", "x.svg", "run"}, 2,
         "quillon.plot: -o 'x.svg': with several events (or --called) the name needs {} for each event's name\n"},
        {{"-e", run.event, "-o", "x.svg", "--a", "run"}, 2, "quillon.plot: no run given for group b\n"},
        {{"-e", run.event, "-o", "x.svg", "run", "--b", "run"}, 2,
         "quillon.plot: runs given both in groups (--a, --b) and without: give all runs in groups, or none\n"},
        {{"-o", "x.svg", "run"}, 2, "quillon.plot: no event given: name one with -e EVENT, or give --called TABLE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = qtest::runProgram(QUILLON_PLOT_BIN, c.args, run.dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(qtest::exists(run.dir / "x.svg"));
    }
    // Words after "--" are runs as any others: a run named there is drawn, not dropped.
    RunResult dashes = qtest::runProgram(QUILLON_PLOT_BIN, {"-e", run.event, "-o", "x.svg", "--", "run"}, run.dir.path);
    EXPECT_EQ(dashes.status, 0) << dashes.err;
    EXPECT_EQ(dashes.err, "quillon.plot: 1 picture of 1 run written to 'x.svg'\n");
    EXPECT_TRUE(qtest::exists(run.dir / "x.svg"));
    // A comparison that calls nothing: no picture, and success.
    writeFile(run.dir / "none.diff.tsv", "name\tpsi_a\tcall\n" + run.event + "\t0.5\tno\n");
    RunResult r = qtest::runProgram(QUILLON_PLOT_BIN, {"--called", "none.diff.tsv", "-o", "{}.svg", "run"}, run.dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quillon.plot: no event is called in 'none.diff.tsv': no picture written\n");
    writeFile(run.dir / "one.diff.tsv", "name\tpsi_a\tcall\n" + run.event + "\t0.5\tyes\n");
    r = qtest::runProgram(QUILLON_PLOT_BIN, {"--called", "one.diff.tsv", "-o", "{}.svg", "run"}, run.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qtest::exists(run.dir / (run.event + ".svg")));
}

TEST(CommandLines, PlotAndQcWordTheirFaults) {
    // A bad command line: status 2, the usage text (the help up to its list of options) on
    // standard output, one line naming what is wrong, and nothing written.
    struct Case {
        const char* bin;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {QUILLON_PLOT_BIN, {"-x"}, "quillon.plot: unknown option '-x'\n"},
        {QUILLON_PLOT_BIN, {"--bogus"}, "quillon.plot: unknown option '--bogus'\n"},
        {QUILLON_PLOT_BIN, {"--help=x"}, "quillon.plot: unknown option '--help'\n"},
        {QUILLON_PLOT_BIN, {"-e"}, "quillon.plot: option '-e' needs a value\n"},
        {QUILLON_PLOT_BIN, {"--names"}, "quillon.plot: option '--names' needs a value\n"},
        {QUILLON_PLOT_BIN, {"-e", "A", "-o", "x.svg", "--a", "r", "--b"}, "quillon.plot: option '--b' needs a value\n"},
        {QUILLON_PLOT_BIN, {"--names=a", "-e", "E", "-o", "x.svg", "r"}, "quillon.plot: --names 'a': give the two groups' names as A,B\n"},
        {QUILLON_PLOT_BIN, {"-e", ",", "-o", "x.svg", "r"}, "quillon.plot: -e ',': an empty event name\n"},
        {QUILLON_PLOT_BIN, {"-e", "A,,B", "-o", "x.svg", "r", "-x"}, "quillon.plot: -e 'A,,B': an empty event name\n"},
        {QUILLON_PLOT_BIN, {"-e", "A", "r"}, "quillon.plot: no output given: -o FILE is required\n"},
        {QUILLON_PLOT_BIN, {"-e", "A", "-o", "x.svg"}, "quillon.plot: no run given: name the runs to draw\n"},
        {QUILLON_QC_BIN, {"-x"}, "quillon.qc: unknown option '-x'\n"},
        {QUILLON_QC_BIN, {"--bogus"}, "quillon.qc: unknown option '--bogus'\n"},
        {QUILLON_QC_BIN, {"-o"}, "quillon.qc: option '-o' needs a value\n"},
        {QUILLON_QC_BIN, {"--out"}, "quillon.qc: option '--out' needs a value\n"},
        {QUILLON_QC_BIN, {"-o", "", "s=r"}, "quillon.qc: no output folder given: -o FOLDER is required\n"},
        {QUILLON_QC_BIN, {"s", "s=r"}, "quillon.qc: no output folder given: -o FOLDER is required\n"},
        {QUILLON_QC_BIN, {"-o", "d"}, "quillon.qc: no record given: name them as SAMPLE=RECORD\n"},
        {QUILLON_QC_BIN, {"-o", "d", "s"}, "quillon.qc: 's': give a record as SAMPLE=RECORD\n"},
        {QUILLON_QC_BIN, {"-o", "d", "s=r", "=r"}, "quillon.qc: '=r': give a record as SAMPLE=RECORD\n"},
        {QUILLON_QC_BIN, {"s=", "-o", "d"}, "quillon.qc: 's=': give a record as SAMPLE=RECORD\n"},
        {QUILLON_QC_BIN, {"-o", "d", "s", "-x"}, "quillon.qc: unknown option '-x'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        TempDir dir;
        RunResult r = qtest::runProgram(c.bin, c.args, dir.path);
        const std::string program = std::string(c.bin).substr(std::string(c.bin).rfind('/') + 1);
        const std::string help = readFile(qtest::sourcePath("tests/data/help/" + program + ".txt"));
        const std::string last = "  --version             print the version and exit\n";
        ASSERT_NE(help.find(last), std::string::npos);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, help.substr(0, help.find(last) + last.size()));
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
    // --help and --version win over a fault before or after them.
    for (const char* bin : {QUILLON_PLOT_BIN, QUILLON_QC_BIN}) {
        TempDir dir;
        RunResult r = qtest::runProgram(bin, {"-x", "--version", "-o"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(bin).substr(std::string(bin).rfind('/') + 1) + " " QUILLON_VERSION "\n");
        r = qtest::runProgram(bin, {"--bogus", "-h"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 7), "Usage: ");
        EXPECT_EQ(r.err, "");
    }
}

// ------------------------------------------------------------------------------ quality records

TEST(QualityRecord, ReadsBackWhatItWrites) {
    quillon::QcRecord r;
    r.program = "quillon.sam2map";
    quillon::qcFact(r, "pairs_in", uint64_t(60000));
    quillon::qcFact(r, "fragment_mean", 252.84, 1);
    r.warnings = {"3 alignments were left out"};
    r.fragment_sizes = {{250, 0.01}, {251, 0.0099}};
    r.have_types = true;
    r.types["CA"].events = 30;
    r.types["CA"].evidence = 28;
    r.types["CA"].psi[3] = 28;
    const std::string text = quillon::qcText(r);
    TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "r.qc", text, "quality record");
    quillon::QcRecord back;
    readQc(in, back);
    EXPECT_EQ(quillon::qcText(back), text);
    EXPECT_EQ(*quillon::qcValue(back, "fragment_mean"), "252.8");
    // Not a record.
    for (const std::string& bad : {std::string("pairs_in\t3\n"), std::string("#quillon qc record\nprogram\tx\nfragment_size\t1\n"),
                                   std::string("#quillon qc record\nprogram\tx\npsi_of_type\tCA\t1,2\n"),
                                   std::string("#quillon qc record\npairs_in\t3\n")}) {
        quillon::InputFile b;
        qtest::openText(b, dir, "bad.qc", bad, "quality record");
        quillon::QcRecord ignored;
        EXPECT_THROW(readQc(b, ignored), quillon::Failure) << bad;
    }
}

// What quillon.estimate --qc writes of the example's run: its reads, the events by type with
// their evidence, the warning of the hits on names the database lacks.
TEST(QualityRecord, TheEstimatorsRecord) {
    ExampleRun run;
    quillon::InputFile in;
    quillon::openInput(in, run.dir / "run.qc", "quality record");
    quillon::QcRecord r;
    readQc(in, r);
    EXPECT_EQ(r.program, "quillon.estimate");
    EXPECT_EQ(*quillon::qcValue(r, "read_length"), "36");
    EXPECT_EQ(*quillon::qcValue(r, "line_pairs"), "12000");  // the run log's total_read_num is 24000
    const std::string psi = readFile(run.dir / "run.psi");
    uint64_t events = 0, evidence = 0, in_bins = 0;
    for (const auto& [type, t] : r.types) {
        events += t.events;
        evidence += t.evidence;
        for (uint64_t n : t.psi) in_bins += n;
        EXPECT_LE(t.evidence, t.events) << type;
    }
    const uint64_t lines = uint64_t(std::count(psi.begin(), psi.end(), '\n')) - 1;
    uint64_t none = 0;  // events without evidence
    for (size_t at = psi.find("\tnone\n"); at != std::string::npos; at = psi.find("\tnone\n", at + 1)) ++none;
    EXPECT_EQ(events, lines);
    EXPECT_EQ(evidence, lines - none);
    EXPECT_EQ(in_bins, evidence);
    EXPECT_EQ(*quillon::qcValue(r, "events_with_evidence"), std::to_string(evidence));
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("named events that the database does not hold"), std::string::npos) << r.warnings[0];
}

// The report of two samples as Debian's MultiQC makes it: quillon's sections are in it.
TEST(QualityRecord, MultiqcShowsTheStudy) {
    if (system("multiqc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "multiqc is not installed";
    TempDir dir;
    for (const char* sample : {"s1", "s2"}) {
        std::string sam2map = "#quillon qc record\nprogram\tquillon.sam2map\npairs_in\t1000\npairs_on_forms\t800\nread_length\t75\n"
                              "fragment_mean\t250.0\nfragment_sd\t30.0\n";
        for (int len = 150; len <= 350; len += 10) sam2map += "fragment_size\t" + std::to_string(len) + "\t0.0048\n";
        sam2map += std::string("warning\t") + sample + " had a warning\n";
        writeFile(dir / (std::string(sample) + ".sam2map.qc"), sam2map);
        writeFile(dir / (std::string(sample) + ".estimate.qc"),
                  "#quillon qc record\nprogram\tquillon.estimate\nread_length\t75\njunction_read_pairs\t500\nevents_with_evidence\t9\n"
                  "events_of_type\tCA\t8\t7\npsi_of_type\tCA\t0,1,1,1,1,1,1,1,0,0\nevents_of_type\tIR\t2\t2\npsi_of_type\tIR\t0,0,0,0,0,1,1,0,0,0\n");
    }
    RunResult r = qtest::runProgram(QUILLON_QC_BIN,
                                    {"-o", ".", "s1=s1.sam2map.qc", "s1=s1.estimate.qc", "s2=s2.sam2map.qc", "s2=s2.estimate.qc"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quillon.qc: 2 samples, 7 report files written to '.'\n");
    r = qtest::runProgram("/bin/sh", {"-c", "multiqc --flat --quiet --force --config " + qtest::sourcePath("workflow/multiqc_config.yaml") +
                                                " --filename report.html . > multiqc.out 2>&1"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << readFile(dir / "multiqc.out");
    const std::string html = readFile(dir / "report.html");
    for (const char* section : {"quillon_fragment_sizes", "quillon_evidence", "quillon_psi_CA", "quillon_psi_IR", "quillon_warnings",
                                "quillon_facts"})
        EXPECT_NE(html.find(std::string("id=\"") + section + "\""), std::string::npos) << section;
    // The general statistics: quillon's columns with the samples' values.
    const std::string stats = readFile(dir / "report_data/multiqc_general_stats.txt");
    EXPECT_NE(stats.find("quillon_general-pairs_on_forms_percent"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\ns1\t1000\t80.0\t75\t250.0\t30.0\t500\t9\t1\n"), std::string::npos) << stats;
    EXPECT_NE(html.find("s2 had a warning"), std::string::npos);
}

}  // namespace
