// quillon.plot: the picture of one event, or of each of a list of events, across the runs of a
// study: its exons to scale, the reads of each form and across each junction, each run's ratio.
//
// The run: options; the events named, or those a comparison calls; every run's files read for
// them; the pictures staged, drawn and renamed into place.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "io.h"
#include "picture.h"
#include "plot.h"

namespace {

using quillon::Parsed;

constexpr const char* kProgram = "quillon.plot";

struct Settings {
    std::vector<std::string> events;
    std::string called;  // a quillon.diff table whose called events are drawn
    bool have_called = false;
    std::string out;
    bool have_out = false;
    quillon::PictureFormat format = quillon::PictureFormat::svg;
    std::vector<quillon::PlotRun> runs;
    bool grouped = false, plain = false;  // runs were given in groups, and without one
    std::string group_names[2] = {"a", "b"};
    bool help = false, version = false;
};

// A run as given: NAME=PREFIX, or PREFIX shown by its file name.
quillon::PlotRun runOf(const std::string& word, int group) {
    quillon::PlotRun r;
    r.group = group;
    const size_t eq = word.find('=');
    if (eq != std::string::npos && eq > 0 && word.find('/') > eq) {
        r.name = word.substr(0, eq);
        r.prefix = word.substr(eq + 1);
    } else {
        r.prefix = word;
        const size_t slash = word.rfind('/');
        r.name = slash == std::string::npos ? word : word.substr(slash + 1);
    }
    return r;
}

enum : int { kA = 256, kB, kCalled, kNames, kVersion };

// A run of a group (0 for a, 1 for b), or of none (-1).
void addRun(Settings& s, const char* word, int group) {
    s.runs.push_back(runOf(word, group));
    (group >= 0 ? s.grouped : s.plain) = true;
}

// The options: their help lines and what each does with its value. The first three are the
// required ones (one of -e and --called), which the help lists apart.
const quillon::CliOption<Settings> kOptions[] = {
    {{'e', "event", "NAME", "an event to draw (again, or NAME,NAME..., for several)"},
     [](Settings& s, const char* v) -> std::string {
         const std::string list = v;
         for (size_t from = 0; from <= list.size();) {
             const size_t comma = std::min(list.find(',', from), list.size());
             if (comma == from) return "-e '" + list + "': an empty event name";
             s.events.push_back(list.substr(from, comma - from));
             from = comma + 1;
         }
         return "";
     }},
    {{kCalled, "called", "TABLE", "or the events that a quillon.diff table calls"},
     quillon::storeText<Settings, &Settings::called, &Settings::have_called>},
    {{'o', "out", "FILE",
      "the picture: SVG for a name ending in .svg, PNG for .png; for\n"
      "several events (and with --called) the name holds {}, which\n"
      "becomes each event's name"},
     quillon::storeText<Settings, &Settings::out, &Settings::have_out>},
    {{kA, "a", "RUN...", "two groups of runs (the words after each, up to the next option),\ndrawn side by side, their reads pooled"},
     [](Settings& s, const char* v) -> std::string {
         addRun(s, v, 0);
         return "";
     }},
    {{kB, "b", "RUN...", nullptr},  // described with --a
     [](Settings& s, const char* v) -> std::string {
         addRun(s, v, 1);
         return "";
     }},
    {{kNames, "names", "A,B", "the groups' names [a,b]"}, [](Settings& s, const char* v) -> std::string {
         const std::string names = v;
         const size_t comma = names.find(',');
         if (comma == std::string::npos || comma == 0 || comma + 1 == names.size() ||
             names.find(',', comma + 1) != std::string::npos)
             return "--names '" + names + "': give the two groups' names as A,B";
         s.group_names[0] = names.substr(0, comma), s.group_names[1] = names.substr(comma + 1);
         return "";
     }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};
constexpr size_t kRequired = 3;  // the first rows

// A word that is not an option: a run of the group named by the option right before it, or of
// none.
std::string takeRun(Settings& s, const char* word, int code) {
    addRun(s, word, code == kA ? 0 : code == kB ? 1 : -1);
    return "";
}

void printUsage() {
    const std::vector<quillon::CliRow> rows = quillon::cliRows(kOptions);
    const quillon::CliLayout layout{24, false};
    const std::string text =
        "Usage: quillon.plot [options] -e EVENT -o FILE RUN...\n"
        "       quillon.plot [options] -e EVENT -o FILE --a RUN... --b RUN...\n"
        "\n"
        "Draws an event across runs: its three exons to scale (the introns shortened), the\n"
        "coverage of each exon and the reads across each junction as arcs with their counts, per\n"
        "run (or per group, the groups side by side), beside each run's ratio with its 95%\n"
        "interval. Each RUN is the -o prefix of a quillon.estimate run, whose RUN.ratio (and\n"
        "RUN.psi, when there is one) is read, or NAME=RUN to show it as NAME.\n"
        "\n" +
        quillon::optionGroups(rows, kRequired, layout);
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void printHelp() {
    printUsage();
    fputs("\n"
          "The counts on the arcs are the read pairs across each junction from RUN.psi, or, when a\n"
          "run has no .psi file, the read ends across it from RUN.ratio; the bars are each exon's\n"
          "coverage from RUN.ratio, on one scale for all runs. Pictures are written under a\n"
          "temporary name and renamed at the end.\n"
          "\n"
          "Exit status: 0 when every picture was written (also when --called finds no called\n"
          "event: then none is), 1 when the run failed (a file that cannot be read, an event that\n"
          "a run lacks), 2 for a bad command line.\n",
          stdout);
    fflush(stdout);
}

Parsed usageError(const std::string& what) { return quillon::usageError(kProgram, "%s", what.c_str()); }

Parsed parseOptions(int argc, char** argv, Settings& s) {
    const std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, takeRun);
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (!fault.empty()) return usageError(fault);
    if (s.events.empty() && !s.have_called) return usageError("no event given: name one with -e EVENT, or give --called TABLE");
    if (!s.have_out) return usageError("no output given: -o FILE is required");
    std::string why;
    if (!quillon::pictureFormat(s.out, s.format, why)) return usageError("-o '" + s.out + "': " + why);
    if ((s.events.size() > 1 || s.have_called) && s.out.find("{}") == std::string::npos)
        return usageError("-o '" + s.out + "': with several events (or --called) the name needs {} for each event's name");
    if (s.runs.empty()) return usageError("no run given: name the runs to draw");
    if (s.grouped && s.plain) return usageError("runs given both in groups (--a, --b) and without: give all runs in groups, or none");
    if (s.grouped) {
        bool seen[2] = {false, false};
        for (const quillon::PlotRun& r : s.runs) seen[r.group] = true;
        if (!seen[0] || !seen[1]) return usageError(std::string("no run given for group ") + (seen[0] ? "b" : "a"));
    }
    return Parsed::run;
}

std::string pathOf(const std::string& pattern, const std::string& event) {
    std::string path = pattern;
    for (size_t at; (at = path.find("{}")) != std::string::npos;) path.replace(at, 2, event);
    return path;
}

int run(Settings& s) {
    if (s.have_called) quillon::calledEvents(s.called, s.events);
    std::vector<std::string> names = s.events;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) {
        fprintf(stderr, "quillon.plot: no event is called in '%s': no picture written\n", s.called.c_str());
        return 0;
    }
    // Groups in order: group a's runs first.
    std::stable_sort(s.runs.begin(), s.runs.end(),
                     [](const quillon::PlotRun& a, const quillon::PlotRun& b) { return a.group < b.group; });

    std::vector<std::vector<quillon::EventRun>> data(s.runs.size());  // [run][event]
    for (size_t r = 0; r < s.runs.size(); ++r) readEventRuns(s.runs[r], names, data[r]);
    // The pictures are renamed into place together once all are drawn, as every program's files.
    quillon::RunOutputs outputs;
    std::vector<quillon::StagedOutput*> out;
    for (size_t i = 0; i < names.size(); ++i) out.push_back(&addOutput(outputs, pathOf(s.out, names[i]), "picture"));
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<quillon::EventRun> event(s.runs.size());
        for (size_t r = 0; r < s.runs.size(); ++r) event[r] = data[r][i];
        writeStaged(*out[i], pictureBytes(eventSvg(names[i], s.runs, event, s.group_names), s.format));
    }
    commitOutputs(outputs);
    fprintf(stderr, "quillon.plot: %zu picture%s of %zu run%s written%s%s\n", names.size(), names.size() == 1 ? "" : "s",
            s.runs.size(), s.runs.size() == 1 ? "" : "s", names.size() == 1 ? " to " : "",
            names.size() == 1 ? ("'" + out[0]->path + "'").c_str() : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
