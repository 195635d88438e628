// quillon.prior: prior densities of the inclusion ratio per event type (an IRM file for
// quillon.estimate -b), learned from the results of first runs without a prior.
//
// Each density is learned by empirical Bayes when every run wrote its likelihood file
// (quillon.estimate --likelihood), else as a kernel density of the runs' ratio_ml.
//
// The run: options; the likelihood files of every run opened, or its ratio and counts files;
// the output staged; the events read; one density per type; the file written and renamed into
// place; a summary.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "eb_prior.h"
#include "fields.h"
#include "io.h"
#include "prior.h"
#include "run_files.h"

namespace {

using quillon::fail;
using quillon::Parsed;
using quillon::usageError;
using quillon::wholeNumber;

// Turns the results of several quillon.estimate runs into one file of prior densities, one column
// per event type. The option table fills a Settings, which parseOptions checks and run then only
// reads. One decision early in run, whether every prefix has a .lik file, picks the inputs opened,
// the learning function called and the wording of the closing notes. Inputs are opened and
// registered before the output is staged, and the output is committed before the summary is
// printed, so the summary speaks of a file already in place.
constexpr const char* kProgram = "quillon.prior";

// Filled by the option table and parseOptions, then passed to run as const. The thread count is
// kept apart from eb, so run has to copy it into its own EbSettings before learning.
struct Settings {
    std::string out;
    bool have_out = false;
    int threads = 1;
    std::vector<std::string> runs;
    quillon::PriorSettings prior;
    bool help = false, version = false;
    quillon::EbSettings eb;
};

// Just past the values a single character can take, so the code of this long option cannot collide
// with a short letter such as 'n' or 'w'.
constexpr int kVersion = 256;

// The options: their help lines and what each does with its value.
const quillon::CliOption<Settings> kOptions[] = {
    {{'o', "out", "FILE", "the IRM file to write (required)"},
     quillon::storeText<Settings, &Settings::out, &Settings::have_out>},
    {{'r', "min-reads", "INT", "without likelihood files: use the events with at least INT read\nends counted on them [20]"},
     [](Settings& s, const char* v) -> std::string {
         long long n = 0;
         if (!wholeNumber(v, 1, 1000000000000LL, n))
             return std::string("-r '") + v + "': the least number of reads must be a whole number from 1";
         // The parsed range starts at 1 and ends far below the limit of uint64_t, so the cast from
         // a signed number loses nothing.
         s.prior.min_reads = uint64_t(n);
         return "";
     }},
    {{'n', "min-events", "INT", "a type with fewer events gets the density of all types [50]"},
     [](Settings& s, const char* v) -> std::string {
         long long n = 0;
         if (!wholeNumber(v, 1, 1000000000000LL, n))
             return std::string("-n '") + v + "': the least number of events must be a whole number from 1";
         s.prior.min_events = uint64_t(n);
         return "";
     }},
    {{'w', "smooth", "NUM", "with likelihood files: the width of the smoothing on the scale\nasin(sqrt(ratio)), 0 for none; auto: 0.7 times the median spread of\nthe events' likelihoods on that scale, per type [auto]"},
     [](Settings& s, const char* v) -> std::string {
         // The word has to be caught before the numeric parse, which would otherwise report it as
         // a bad width. It stores a marker value instead of a width.
         if (std::string(v) == "auto") {
             s.eb.bandwidth = quillon::kAutoWidth;
             return "";
         }
         // The range test is written as a negated "inside" test because every comparison with NaN
         // is false: a NaN width is refused here, while "below 0 or above 1" would let it through.
         if (!quillon::wholeDouble(v, s.eb.bandwidth) || !(s.eb.bandwidth >= 0 && s.eb.bandwidth <= 1))
             return std::string("-w '") + v + "': the width of the smoothing must be auto or a number from 0 to 1";
         return "";
     }},
    {{'t', "threads", "INT", "threads [1]; the output is the same for any number"},
     [](Settings& s, const char* v) { return quillon::takeThreads(v, s.threads); }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};

void printUsage() {
    const std::string text = "Usage: quillon.prior [options] -o IRM_FILE RUN_PREFIX...\n"
                             "\n"
                             "Learns the prior densities of the inclusion ratio per event type from the results of\n"
                             "first quillon.estimate runs without -b: each RUN_PREFIX is the -o of such a run, whose\n"
                             "RUN_PREFIX.lik (written with --likelihood) or else RUN_PREFIX.ratio and RUN_PREFIX.nums\n"
                             "are read. Writes IRM_FILE for quillon.estimate -b.\n"
                             "\n"
                             "Options:\n" +
                             quillon::optionsHelp(quillon::cliRows(kOptions), quillon::CliLayout{24, false});
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void printHelp() {
    printUsage();
    fputs("\n"
          "Each column (CA, AD, AA, IR, CS; events of type ME count as CA) is a density on the ratios\n"
          "0, 0.001, ..., 0.999, positive everywhere and integrating to 1. With the likelihood files\n"
          "of every run it is learned by empirical Bayes: the density under which the reads of all\n"
          "events of the type are most likely, each event's likelihood averaged over it (an EM\n"
          "iteration on the grid with a smoothing step), so that events with few reads count for what\n"
          "they tell. Without them it is a kernel density of ratio_ml over the events with at least\n"
          "-r reads, which a warning says. The output is written under a temporary name and renamed\n"
          "at the end; standard error gives the events used per type.\n"
          "\n"
          "Exit status: 0 when the IRM file was written, 1 when the run failed (an input that cannot\n"
          "be read, a line that is not one of a ratio or counts file, no event with enough reads), 2\n"
          "for a bad command line.\n",
          stdout);
    fflush(stdout);
}

// Checks run from the general to the particular and stop at the first fault. Words that belong to
// no option are the run prefixes, and they move into the settings only once everything else has
// passed.
Parsed parseOptions(int argc, char** argv, Settings& s) {
    std::vector<std::string> words;
    const std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, words);
    // Help and version are looked at before the fault, so a command line that asks for either gets
    // it even if another part of it is wrong.
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    // The fault can quote the user's own words, so it goes in as an argument to "%s"; used as the
    // format itself, a '%' in it would be read as a conversion.
    if (!fault.empty()) return usageError(kProgram, "%s", fault.c_str());
    if (!s.have_out) return usageError(kProgram, "%s", "no output given: -o IRM_FILE is required");
    if (!quillon::namesAFile(s.out)) return usageError(kProgram, "-o '%s': not a file name", s.out.c_str());
    if (words.empty())
        return usageError(kProgram, "%s", "no run given: name the -o PREFIX of one or more quillon.estimate runs");
    s.runs = std::move(words);
    return Parsed::run;
}

// Either lik alone is opened, or ratio and nums together, the same choice for every run. Each is
// held through a unique_ptr, so its address stays put while the vector of runs grows.
struct RunFiles {
    quillon::InputFile ratio, nums, lik;
};

int run(const Settings& s) {
    // Empirical Bayes needs the likelihood file of every run.
    std::string without_lik;
    // Keeps the first prefix without a .lik file, which the last warning names. With runs a, b and
    // c where only b lacks one, it ends as "b", and the likelihood files of a and c are left
    // unread too. Only existence is tested, so a file that exists but cannot be read still counts
    // as present.
    for (const std::string& prefix : s.runs)
        if (without_lik.empty() && access((prefix + ".lik").c_str(), F_OK) != 0) without_lik = prefix;
    const bool eb = without_lik.empty();
    // Every input is opened before the output exists.
    std::vector<std::unique_ptr<RunFiles>> runs;
    for (const std::string& prefix : s.runs) {
        runs.push_back(std::make_unique<RunFiles>());
        const quillon::RunNames names = quillon::runNames(prefix);
        if (eb) {
            openInput(runs.back()->lik, prefix + ".lik", "likelihood file");
            continue;
        }
        openInput(runs.back()->ratio, names.ratio, "ratio file");
        openInput(runs.back()->nums, names.nums, "counts file");
    }
    // Runs of one database, each given once, each finished, its files its own.
    const std::vector<quillon::StudyRun> study = quillon::studyRuns(s.runs, ".ratio", false);
    quillon::RunOutputs outputs;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (eb) {
            addInput(outputs, runs[k]->lik);
            continue;
        }
        // Index k names the same run in study and in runs, since both follow the order of s.runs.
        // The sizes are compared only here because the likelihood branch never opens these two
        // files.
        checkRecordedSize(study[k].record, runs[k]->ratio, &quillon::RunRecord::ratio_bytes);
        checkRecordedSize(study[k].record, runs[k]->nums, &quillon::RunRecord::nums_bytes);
        addInput(outputs, runs[k]->ratio);
        addInput(outputs, runs[k]->nums);
    }
    quillon::StagedOutput& out = addOutput(outputs, s.out, "IRM file");
    lockPrefix(outputs, s.out);
    for (const quillon::StudyRun& r : study)
        if (r.record.prior)
            quillon::printNote("quillon.prior",
                    "warning: run '%s' was made with a prior (-b); its ratios without the prior (ratio_ml) are the "
                    "ones learned from",
                    r.prefix.c_str());

    // The summary reads its totals from events in both modes. The kernel branch fills it run by
    // run, while the likelihood branch copies in just the two counters.
    quillon::PriorEvents events;
    quillon::GridLikelihoods rows;
    std::array<quillon::PriorColumn, quillon::kPriorTypes> columns;
    if (eb) {
        for (const auto& r : runs) readLikelihoods(r->lik, rows, s.threads);
        // The settings are const, so the thread count is set in a copy.
        quillon::EbSettings eb_settings = s.eb;
        eb_settings.threads = s.threads;
        columns = quillon::learnPriorEB(rows, s.prior, eb_settings);
        events.events = rows.events;
        events.other_type = rows.other_type;
    } else {
        for (const auto& r : runs) addRunEvents(r->ratio, r->nums, s.prior, events);
        columns = quillon::learnPrior(events, s.prior);
    }
    // The complete text is staged before the commit, so a failure while learning or formatting
    // comes before the rename.
    writeStaged(out, quillon::formatIRM(columns));
    commitOutputs(outputs);

    uint64_t used = 0;
    std::string per_type;
    for (int k = 0; k < quillon::kPriorTypes; ++k) {
        used += columns[size_t(k)].events;
        // Builds a list such as "CA 400, AD 90", with no separator before the first type.
        per_type += std::string(k ? ", " : "") + quillon::kPriorColumns[size_t(k)] + " " +
                    std::to_string(columns[size_t(k)].events);
    }
    std::string pooled, counts;
    for (int k = 0; k < quillon::kPriorTypes; ++k)
        if (columns[size_t(k)].pooled) {
            // Names and counts grow in step, so their positions match: with -n 50, a pooled CS
            // column that has 30 events adds "CS" to one list and "30" to the other.
            pooled += std::string(pooled.empty() ? "" : ", ") + quillon::kPriorColumns[size_t(k)];
            counts += std::string(counts.empty() ? "" : ", ") + std::to_string(columns[size_t(k)].events);
        }
    const std::string enough = eb ? std::string("with reads that tell the forms apart")
                                  : "with at least " + std::to_string(s.prior.min_reads) + " reads";
    // The type names hold no comma, so a comma in the joined list means at least two pooled types
    // and selects the plural wording.
    if (!pooled.empty())
        quillon::printNote("quillon.prior", "warning: fewer than %llu events (-n) %s for %s (%s): %s the density of all %llu %s",
                (unsigned long long)s.prior.min_events, enough.c_str(), pooled.c_str(), counts.c_str(),
                pooled.find(',') == std::string::npos ? "its column is" : "their columns are", (unsigned long long)used,
                runs.size() > 1 ? "estimates" : "events");
    std::string other;
    if (events.other_type > 0) other = "; " + std::to_string(events.other_type) + " of other types left out";
    // Each run estimates every event of the database once: several runs give several estimates
    // of each event.
    std::string of = std::to_string(events.events) + " events";
    // The total counts an event once for each run. Three runs over a database of 1000 events give
    // "3000 estimates (1000 events in 3 runs)"; the first run's record can supply the 1000 because
    // all runs share one database.
    if (runs.size() > 1)
        of = std::to_string(events.events) + " estimates (" + std::to_string(study[0].record.events) + " events in " +
             std::to_string(runs.size()) + " runs)";
    quillon::printNote("quillon.prior", "%llu of %s %s (%s)%s;%s written to '%s'", (unsigned long long)used, of.c_str(),
            enough.c_str(), per_type.c_str(), other.c_str(), eb ? " learned by empirical Bayes from their likelihoods;" : "",
            s.out.c_str());
    // Printed last, after the file is in place: the kernel density is a valid result, so the run
    // still returns 0.
    if (!eb)
        quillon::printNote("quillon.prior",
                "warning: no likelihood file '%s.lik' (quillon.estimate --likelihood): the prior is a kernel density of "
                "ratio_ml, which makes ratio_map less accurate on events with few reads",
                without_lik.c_str());
    return 0;
}

}  // namespace

// The closure captures settings by reference, which is sound because the object lives in main
// until finishMain has returned.
int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
