// quillon.diff: which events change between two groups of runs, replicates counted as such.
//
// The run: options; every run's .psi file opened; the outputs staged; the runs read; the model
// fitted and every event compared; the table (and the plot) written and renamed into place.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "diff.h"
#include "diff_files.h"
#include "io.h"
#include "picture.h"
#include "run_files.h"
#include "volcano.h"

namespace {

using quillon::fail;
using quillon::Parsed;

constexpr const char* kProgram = "quillon.diff";

// Filled by parseOptions and passed to run. The have_ flags tell an option that was given from one
// left out, since the text alone could be empty in both cases. The diff member goes to
// compareGroups as it stands, so the number options write straight into it.
struct Settings {
    std::string out;  // the prefix of PREFIX.diff.tsv
    bool have_out = false;
    std::vector<std::string> runs_a, runs_b;
    std::string plot;
    bool have_plot = false;
    quillon::PictureFormat plot_format = quillon::PictureFormat::svg;  // by the plot's name
    quillon::VolcanoLabels labels;
    quillon::DiffSettings diff;
    bool help = false, version = false;
};

// The whole word must be a number. An empty word fails because strtod does not move, "0.1x"
// because text is left over, "1e999" through errno, and "nan" because it is not equal to itself.
// An infinity passes here and is refused by the range that each option checks afterwards. On
// failure value keeps what it had.
bool readNumber(const char* text, double& value) {
    char* stop = nullptr;
    errno = 0;
    const double v = strtod(text, &stop);
    if (stop == text || *stop != '\0' || errno != 0 || !(v == v)) return false;
    value = v;
    return true;
}

// The codes start at 256, above every value of a character, so a long-only option cannot be taken
// for a one-letter one such as 'o' or 't'. takeRun compares against kA and kB to know which group
// is open.
enum : int { kA = 256, kB, kMinChange, kFdr, kMinProb, kSpread, kPlot, kNames, kVersion };

// A number option: its value read and checked, or the usage error.
template <double quillon::DiffSettings::*field>
std::string numberIn(Settings& s, const char* v, bool (*fits)(double), const char* option, const char* what) {
    // The number is stored before its range is checked, so a refused one stays in the settings;
    // that does no harm because the returned text ends in a usage error. An empty text means
    // success here, as for all the option handlers. With --fdr 0.7 the result is "--fdr '0.7': "
    // followed by what.
    if (readNumber(v, s.diff.*field) && fits(s.diff.*field)) return "";
    return std::string(option) + " '" + v + "': " + what;
}

// The word after --a or --b: the group's first run. An option there (--a --b b1 b2) means the
// group was given no run; taken as a run, it would make --b's runs group a's and the error
// name the wrong group, or open '-t.psi'.
std::string firstRun(std::vector<std::string>& runs, const char* group, const char* v) {
    // A lone "-" passes as a run name; a longer word starting with a dash does not, so a run
    // called -x has to be given as ./-x. Only the word right after --a or --b comes through here,
    // the later ones go to takeRun.
    if (v[0] == '-' && v[1] != '\0')
        return std::string("--") + group + " has no run: '" + v + "' after it is an option; name the runs of group " + group +
               " after --" + group;
    runs.emplace_back(v);
    return "";
}

// The options: their help lines and what each does with its value. The first three are the
// required ones, which the help lists apart.
const quillon::CliOption<Settings> kOptions[] = {
    {{kA, "a", "RUN...", "the runs of group a (the words after it, up to the next option)"},
     [](Settings& s, const char* v) { return firstRun(s.runs_a, "a", v); }},
    {{kB, "b", "RUN...", "the runs of group b; the change is b minus a"},
     [](Settings& s, const char* v) { return firstRun(s.runs_b, "b", v); }},
    {{'o', "out", "PREFIX", "the output prefix: writes PREFIX.diff.tsv"},
     quillon::storeText<Settings, &Settings::out, &Settings::have_out>},
    {{kMinChange, "min-change", "X", "the smallest change of psi of interest, above 0 and below 1 [0.1]"},
     [](Settings& s, const char* v) {
         // The range test captures nothing, so it converts to the plain function pointer that
         // numberIn takes. Both ends are excluded: 0 and 1 are refused.
         return numberIn<&quillon::DiffSettings::min_change>(
             s, v, [](double x) { return x > 0 && x < 1; }, "--min-change", "the change must be a number above 0 and below 1");
     }},
    {{kFdr, "fdr", "Q", "the expected share of false calls among the calls, above 0 and\nat most 0.5 [0.05]"},
     [](Settings& s, const char* v) {
         return numberIn<&quillon::DiffSettings::fdr>(
             s, v, [](double x) { return x > 0 && x <= 0.5; }, "--fdr",
             "the share of false calls must be a number above 0, at most 0.5");
     }},
    {{kMinProb, "min-prob", "P", "the least probability of a call, from 0.5 to below 1 [0.9]"},
     [](Settings& s, const char* v) {
         // Here 0.5 itself is accepted and 1 is not, unlike --fdr, where the upper end 0.5 is
         // accepted and the lower end 0 is not.
         return numberIn<&quillon::DiffSettings::min_prob>(
             s, v, [](double x) { return x >= 0.5 && x < 1; }, "--min-prob",
             "the probability must be a number from 0.5 to below 1");
     }},
    {{kSpread, "spread", "S",
      "the spread of replicates on the logit scale, from 0.01 to 5, for\n"
      "both groups, instead of estimating each group's from its runs\n"
      "(needed when neither group has two runs)"},
     [](Settings& s, const char* v) {
         // Every accepted spread is positive, which leaves negative values of the field free to
         // mean that the option was not given; parseOptions relies on this.
         return numberIn<&quillon::DiffSettings::spread>(
             s, v, [](double x) { return x >= 0.01 && x <= 5; }, "--spread", "the spread must be a number from 0.01 to 5");
     }},
    {{kPlot, "plot", "FILE", "also draw the volcano plot (change against probability): SVG\nfor a name ending in .svg, PNG for one ending in .png"},
     quillon::storeText<Settings, &Settings::plot, &Settings::have_plot>},
    {{kNames, "names", "A,B", "the groups' names in the plot and the table [a,b]"}, [](Settings& s, const char* v) -> std::string {
         const std::string names = v;
         const size_t comma = names.find(',');
         // There must be exactly one comma with text on both sides: ",b", "a," and "a,b,c" are all
         // refused. Tabs and line breaks are refused because the names become part of the column
         // names in a tab-separated table, where they would split the header.
         if (comma == std::string::npos || comma == 0 || comma + 1 == names.size() ||
             names.find(',', comma + 1) != std::string::npos || names.find_first_of("\t\n") != std::string::npos)
             return "--names '" + names + "': give the two groups' names as A,B";
         // For "ctrl,kd" the comma is at 4, so a becomes "ctrl" and b becomes "kd".
         s.labels.a = names.substr(0, comma), s.labels.b = names.substr(comma + 1);
         return "";
     }},
    {{'t', "threads", "INT", "threads [1]; the results are the same for any number"},
     [](Settings& s, const char* v) { return quillon::takeThreads(v, s.diff.threads); }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};

// A word that is not an option: a run of the group named by the option before it.
std::string takeRun(Settings& s, const char* word, int code) {
    // The code is that of the option before the word. In "--a r1 r2 --b r3" the word r2 arrives
    // here with kA, while r1 and r3 were taken by firstRun. In "--a r1 -t 4 r2" the option before
    // r2 is -t, so r2 is refused rather than added to group a.
    if (code == kA) s.runs_a.emplace_back(word);
    else if (code == kB) s.runs_b.emplace_back(word);
    else return std::string("'") + word + "': a run belongs after --a or --b";
    return "";
}

// Also the first part of the help, since printHelp calls it before its own text.
void printUsage() {
    // The option lines come from kOptions, so a new option shows up here by itself. The 3 given to
    // optionGroups below is the number of required options at the top of that table (--a, --b and
    // --out) and must change if that group grows or shrinks.
    const std::vector<quillon::CliRow> rows = quillon::cliRows(kOptions);
    const quillon::CliLayout layout{24, false};
    const std::string text = "Usage: quillon.diff [options] -o PREFIX --a RUN... --b RUN...\n"
                             "\n"
                             "Tells which events change between two groups of runs (such as two conditions, each with\n"
                             "its replicates). Each RUN is the -o prefix of a quillon.estimate --psi run, whose\n"
                             "RUN.psi is read; every run must come from one event database. Writes PREFIX.diff.tsv.\n"
                             "\n" +
                             quillon::optionGroups(rows, 3, layout);
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// The columns, the model and the exit statuses are described by hand here, unlike the option
// lines, so a change to the table's columns or to the meaning of a call needs a change of this
// text too.
void printHelp() {
    printUsage();
    fputs("\n"
          "The table: a header, then a line per event in name order: name; psi_a and psi_b, the\n"
          "groups' ratios; delta, psi_b - psi_a, with delta_low and delta_high, its 95% credible\n"
          "interval; prob, the posterior probability that the change is at least --min-change in\n"
          "size; call, yes or no, or 'no evidence' when a group has no run with evidence of the\n"
          "event (its numbers are then NA, but for the ratio of a group that has some, from its\n"
          "runs alone); runs_a, reads_a, runs_b, reads_b, the runs of each group with evidence and\n"
          "their reads across the junctions used (each group's columns carry its name of --names,\n"
          "such as psi_control); where a run's file has the transcript estimate's columns, a last\n"
          "column, evidence, says what the event's comparison rests on: transcripts, both junctions,\n"
          "weaker junction or none. The calls are the events of highest prob, each with prob at\n"
          "least --min-prob, as many as keep the mean of 1 - prob over them (the share of them\n"
          "expected to be false) at most --fdr.\n"
          "\n"
          "The evidence: each run's reads across the junctions of the two forms; of the long form's\n"
          "two junctions both where their reads agree within each group, else the weaker one. An\n"
          "event whose every run with evidence rests on the transcript estimate (quillon.estimate\n"
          "--psi --tx, evidence transcripts) is compared on it instead: each run's tx_psi from its\n"
          "tx_pairs effective pairs. Runs made without it keep an event on its junctions.\n"
          "The model: a run's ratio varies about its group's on the logit scale (a t distribution\n"
          "with 4 degrees of freedom, its scale the group's spread, estimated from all events,\n"
          "times a factor of the event), and the change between the groups follows a prior\n"
          "learned from all events, with a share of events that do not change at all. A summary of\n"
          "what was fitted goes to standard error.\n"
          "Outputs are written under a temporary name and renamed at the end.\n"
          "\n"
          "Exit status: 0 when the table was written, 1 when the run failed (a file that cannot be\n"
          "read, a line that is not one of a .psi file, runs of different event databases), 2 for a\n"
          "bad command line.\n",
          stdout);
    fflush(stdout);
}

// The message is passed as an argument of "%s" and not as the format, because it can hold words
// from the command line, and a percent sign in a file name would otherwise be read as a
// conversion.
Parsed usageError(const std::string& what) { return quillon::usageError(kProgram, "%s", what.c_str()); }


// The checks run from the general to the particular and stop at the first fault, so one message is
// given per call. When it returns Parsed::run, both groups have a run, the output prefix ends in a
// file name and plot_format fits the plot's name; run depends on all of this.
Parsed parseOptions(int argc, char** argv, Settings& s) {
    // The result is kept and not acted on at once, so that --help and --version win even when the
    // same command line has a fault.
    const std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, takeRun);
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (!fault.empty()) return usageError(fault);
    if (!s.have_out) return usageError("no output given: -o PREFIX is required");
    if (!quillon::namesAFile(s.out)) return usageError("-o '" + s.out + "': the prefix must end in a file name");
    // When both groups are empty the message names group a.
    if (s.runs_a.empty() || s.runs_b.empty())
        return usageError(std::string("no run given for group ") + (s.runs_a.empty() ? "a" : "b") +
                          ": name the runs after --a and after --b");
    if (s.have_plot && !quillon::namesAFile(s.plot))
        return usageError("--plot '" + s.plot + "': not a file name");
    std::string why;
    // This fills plot_format from the ending of the name, or why with the reason it cannot.
    if (s.have_plot && !quillon::pictureFormat(s.plot, s.plot_format, why)) return usageError("--plot '" + s.plot + "': " + why);
    // Both groups are checked as one list. A run repeated within a group would count as two
    // replicates that agree perfectly, and a run in both groups would be compared with itself.
    // This compares the words as typed; the files behind them are compared in run, through
    // studyRuns.
    std::vector<std::string> all = s.runs_a;
    all.insert(all.end(), s.runs_b.begin(), s.runs_b.end());
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (all[i] == all[j]) return usageError("run '" + all[i] + "' is given twice");
    // One group with two or more runs is enough: two runs against one pass without --spread, one
    // against one does not. A negative spread means that the option was not given.
    if (s.runs_a.size() < 2 && s.runs_b.size() < 2 && s.diff.spread < 0)
        return usageError("each group has one run, so the spread between replicates cannot be estimated: give it "
                          "with --spread");
    return Parsed::run;
}

// Works in a fixed order: open and check all runs, stage the outputs, read the evidence, choose
// what each event rests on, fit, write, commit. Nothing has its final name before commitOutputs,
// so a failure at an earlier step leaves no half-written table there.
int run(Settings& s) {
    // Every input is opened before an output exists.
    struct Run {
        std::string prefix;
        // Handed to readPsiRun, which needs it to put the run's evidence with the right group.
        bool in_a;
    };
    std::vector<Run> runs;
    for (const std::string& p : s.runs_a) runs.push_back({p, true});
    for (const std::string& p : s.runs_b) runs.push_back({p, false});
    const std::string table_path = s.out + ".diff.tsv";
    // Both outputs would be staged for one path, and the one renamed last would replace the other.
    if (s.have_plot && s.plot == table_path) fail("--plot '%s' is the table's own path", s.plot.c_str());
    quillon::RunOutputs outputs;
    std::vector<std::string> prefixes;
    // The list of prefixes is built in the order of runs. The loop after it pairs study[k] with
    // runs[k], so neither list may be sorted or thinned out between the two.
    for (const Run& r : runs) {
        quillon::InputFile in;
        quillon::openRun(in, r.prefix);
        addInput(outputs, in);
        prefixes.push_back(r.prefix);
    }
    // Runs of one database, each given once (by its files, whatever the spelling), each finished
    // with its .psi file.
    const std::vector<quillon::StudyRun> study = quillon::studyRuns(prefixes, ".psi", false);
    for (size_t k = 0; k < runs.size(); ++k) {
        quillon::InputFile in;
        quillon::openRun(in, runs[k].prefix);
        checkRecordedSize(study[k].record, in, &quillon::RunRecord::psi_bytes);
        // quillon.estimate removes an older PREFIX.psi when it runs without --psi. A .psi file
        // beside a record that says none was written therefore did not come from the recorded run,
        // and its numbers must not be mixed in.
        if (!study[k].record.psi)
            fail("run '%s' wrote no psi file (its record '%s' says so), so '%s' is of another run; run "
                 "quillon.estimate --psi for it again",
                 runs[k].prefix.c_str(), study[k].record.path.c_str(), in.path.c_str());
    }
    // The reference is used again after the next addOutput call, so RunOutputs has to keep its
    // elements in place when it grows.
    quillon::StagedOutput& table = addOutput(outputs, table_path, "table");
    // Null when no plot was asked for; the drawing step below tests this pointer and not the
    // option.
    quillon::StagedOutput* plot = s.have_plot ? &addOutput(outputs, s.plot, "plot") : nullptr;
    lockPrefix(outputs, s.out);

    // The runs are read one at a time.
    quillon::DiffRuns evidence;
    // Each pass adds one run to the same evidence, which is complete only after the loop. The
    // choices of basis that follow look at all runs of a group together and so cannot be made
    // inside it.
    for (const Run& r : runs) {
        quillon::InputFile in;
        quillon::openRun(in, r.prefix);
        readPsiRun(in, r.in_a, evidence);
    }

    // The transcript estimate where every run with evidence of an event rests on it; elsewhere the
    // long form's evidence from both of its junctions where they agree.
    const size_t on_transcripts = quillon::useTranscripts(evidence.a, evidence.b);
    // Filled by useAgreeingJunctions, after useTranscripts has settled which events rest on
    // transcripts.
    std::vector<quillon::DiffBasis> basis;
    const size_t both_junctions = quillon::useAgreeingJunctions(evidence.a, evidence.b, &basis);
    // The table says what each event rests on where a run could rest on the transcript estimate.
    const std::vector<quillon::DiffBasis>* shown_basis = evidence.transcript_columns ? &basis : nullptr;

    quillon::DiffModel model;
    std::vector<quillon::EventDiff> results;
    // The settings go in; the fitted model and one result per event come out. The results are used
    // beside evidence.names from here on, so the two must stay in the same order.
    compareGroups(evidence.a, evidence.b, s.diff, model, results);

    writeStaged(table, quillon::diffTable(evidence.names, results, s.labels.a, s.labels.b, shown_basis));
    // The plot is drawn from the same results as the table and before the commit, so a failure
    // while drawing keeps the table from appearing alone.
    if (plot) writeStaged(*plot, pictureBytes(volcanoSvg(evidence.names, results, s.diff, s.labels), s.plot_format));
    commitOutputs(outputs);

    // These totals serve only the closing note. The true-or-false fields are added as 0 or 1.
    size_t both = 0, none_a = 0, none_b = 0, called = 0;
    double false_calls = 0;
    for (const quillon::EventDiff& r : results) {
        both += r.both;
        none_a += r.runs_a == 0;
        none_b += r.runs_b == 0;
        called += r.call;
        // Each call adds its probability of being false. Three calls with prob 0.99, 0.95 and 0.90
        // add 0.01 + 0.05 + 0.10 = 0.16, which the note prints as 0.2.
        if (r.call) false_calls += 1 - r.prob;
    }
    // The number of events is shown only when own is set; otherwise the spread stands alone, such
    // as "0.300".
    const auto spread = [](double v, bool own, size_t events) {
        char buf[96];
        if (own) snprintf(buf, sizeof buf, "%.3f (from %zu events)", v, events);
        else snprintf(buf, sizeof buf, "%.3f", v);
        return std::string(buf);
    };
    // Stays empty when no run had the transcript columns. The format below puts it directly before
    // the junction count, so its text has to end in a comma and a space.
    char transcripts[64] = "";
    if (evidence.transcript_columns) snprintf(transcripts, sizeof transcripts, "%zu on the transcript estimate, ", on_transcripts);
    // Printed after commitOutputs, so the path it names already holds the finished table.
    quillon::printNote("quillon.diff",
            "%zu events, %zu with evidence in both groups (none in group a: %zu, in group b: %zu), "
            "%s%zu with both junctions of the long form; spread of replicates (logit scale): %s in a, %s in b; prior "
            "share of unchanged events %.3f (from %zu events); %zu changes called, of which %.1f expected to be "
            "false; written to '%s'",
            results.size(), both, none_a, none_b, transcripts, both_junctions,
            spread(model.spread_a, model.spread_a_own, model.spread_events_a).c_str(),
            spread(model.spread_b, model.spread_b_own, model.spread_events_b).c_str(), model.unchanged(),
            model.prior_events, called, false_calls, table_path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    // The usage error, if there was one, has already been worded by parseOptions; finishMain gets
    // only the outcome and what to call for each. The settings are captured by reference, which is
    // enough because the call to run happens inside finishMain.
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
