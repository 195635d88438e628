// quillon.table: the results of many quillon.estimate runs in one table, a line per event and a
// group of columns per sample.
//
// The run: options; the sample sheet read; the columns chosen; every input opened; the output
// staged; the events table and the samples read; the table written and renamed into place.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "io.h"
#include "run_files.h"
#include "table.h"

namespace {

using quillon::fail;
using quillon::Parsed;
using quillon::usageError;
using quillon::SampleColumn;

constexpr const char* kProgram = "quillon.table";

// Holds only what the command line said. Samples from a sheet never get here: run() joins them
// with these in a vector of its own, after reading the sheet.
struct Settings {
    std::string out;  // empty: standard output
    std::string sheet, events;
    // have_columns tells a list that was asked for from the default, which run() can choose only
    // once it has looked for the psi files.
    bool have_sheet = false, have_events = false, have_columns = false;
    std::vector<SampleColumn> columns;
    bool allow_missing = false;
    int threads = 1;
    std::vector<quillon::SampleRun> runs;  // given as SAMPLE=PREFIX words
    bool help = false, version = false;
};

// The columns of a --columns list; an empty string when it is good, otherwise what is wrong.
std::string readColumns(const std::string& list, std::vector<SampleColumn>& columns) {
    // A repeated --columns replaces the earlier list instead of adding to it.
    columns.clear();
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        // For "reads,psi" the first comma is at 5, so the word is "reads" and from becomes 6; then
        // no comma is found and the rest, "psi", is the last word. An empty list or a trailing
        // comma gives an empty word, looked up like any other; substr allows a start equal to the
        // length.
        const std::string word = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        SampleColumn c;
        if (!quillon::columnByName(word, c))
            return "--columns '" + list + "': '" + word +
                   "' is not a column (ratio_ml, ratio_map, reads, psi, psi_low, psi_high, evidence)";
        // A column named twice would put two columns with the same SAMPLE.COLUMN heading into the
        // table.
        for (SampleColumn had : columns)
            if (had == c) return "--columns '" + list + "': '" + word + "' is named twice";
        columns.push_back(c);
        // The fault is an empty string only here, after the last word has passed; on a fault,
        // columns keeps the words accepted before it.
        if (comma == std::string::npos) return "";
        from = comma + 1;
    }
}

// These options have no single-letter form. Their codes lie above the range of a character, so
// they cannot clash with 's', 'e' and the other letters.
constexpr int kAllowMissing = 256, kVersion = 257;

// The options: their help lines and what each does with its value.
const quillon::CliOption<Settings> kOptions[] = {
    {{'s', "samples", "FILE",
      "a sample sheet: a header naming the columns 'sample' and 'prefix',\nthen a line per sample (other columns are ignored)"},
     quillon::storeText<Settings, &Settings::sheet, &Settings::have_sheet>},
    {{'e', "events", "FILE",
      "the events table of quillon.events (PREFIX.events.tsv): adds the\ncolumns gene_id and gene_name"},
     quillon::storeText<Settings, &Settings::events, &Settings::have_events>},
    {{'c', "columns", "LIST",
      "the columns of each sample, comma-separated, from ratio_ml,\n"
      "ratio_map, reads, psi, psi_low, psi_high, evidence\n"
      "[ratio_ml,ratio_map,reads, and psi,psi_low,psi_high when every\n"
      "run wrote a .psi file]"},
     [](Settings& s, const char* v) -> std::string {
         s.have_columns = true;
         return readColumns(v, s.columns);
     }},
    {{kAllowMissing, "allow-missing", nullptr,
      "write NA for an event that a sample (or the events table) lacks,\ninstead of failing"},
     [](Settings& s, const char*) -> std::string {
         s.allow_missing = true;
         return "";
     }},
    {{'o', "out", "FILE", "the table to write [standard output]"}, [](Settings& s, const char* v) -> std::string {
         // A "-" is stored as it stands; parseOptions turns it into the empty string.
         s.out = v;
         return "";
     }},
    {{'t', "threads", "INT", "samples read at once [1]"},
     [](Settings& s, const char* v) { return quillon::takeThreads(v, s.threads); }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};

void printUsage() {
    // The option lines are built from kOptions, so a new row there shows up in the usage text
    // without a change here.
    const std::string text = "Usage: quillon.table [options] SAMPLE=PREFIX...\n"
                             "       quillon.table [options] --samples SHEET [SAMPLE=PREFIX...]\n"
                             "\n"
                             "Writes the results of many quillon.estimate runs as one tab-separated table: a header,\n"
                             "then a line per event in name order, with a group of columns per sample. PREFIX is the\n"
                             "-o of a run, whose PREFIX.ratio and PREFIX.nums (and PREFIX.psi, when written) are read.\n"
                             "\n"
                             "Options:\n" +
                             quillon::optionsHelp(quillon::cliRows(kOptions), quillon::CliLayout{24, false});
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void printHelp() {
    printUsage();
    fputs("\n"
          "Columns: name, type (the first two letters of the name), gene_id and gene_name with\n"
          "--events, then SAMPLE.COLUMN for every sample and column: ratio_ml and ratio_map as the\n"
          "ratio file writes them, reads the read ends counted on the event (the six counts of the\n"
          "counts file), psi, psi_low, psi_high and evidence from the psi file (found by the names\n"
          "of its header). The events are those of every sample and of the events table; each must\n"
          "be in all of them unless --allow-missing. A file given with -o is written under a\n"
          "temporary name and renamed at the end.\n"
          "\n"
          "Exit status: 0 when the table was written, 1 when the run failed (an input that cannot\n"
          "be read, a line that is not one of its file, an event missing from a sample), 2 for a\n"
          "bad command line.\n",
          stdout);
    fflush(stdout);
}

Parsed parseOptions(int argc, char** argv, Settings& s) {
    std::vector<std::string> words;
    const std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, words);
    // Help and version are looked at before the fault, so a request for either that was read wins
    // over a mistake elsewhere on the command line.
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (!fault.empty()) return usageError(kProgram, "%s", fault.c_str());
    // "-" and no -o become the same empty string, so run() has one test for standard output. This
    // must come before the file name check.
    if (s.out == "-") s.out.clear();
    if (!s.out.empty() && !quillon::namesAFile(s.out)) return usageError(kProgram, "-o '%s': not a file name", s.out.c_str());
    for (const std::string& word : words) {
        // The first '=' splits the word, so "a=b=c" is sample "a" with prefix "b=c". "=x" (eq is
        // 0) and "x=" (eq + 1 is the length, 2) are refused, as the name or the prefix would be
        // empty.
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
            return usageError(kProgram, "'%s': a sample is given as SAMPLE=PREFIX (the name, '=', the -o of its run)",
                              word.c_str());
        const std::string sample = word.substr(0, eq);
        // Sample names go into the header, where a tab would split a heading and a line feed would
        // end the line early.
        if (sample.find_first_of("\t\n") != std::string::npos)
            return usageError(kProgram, "'%s': a sample name may not hold a tab or a line feed", word.c_str());
        // This compares the words with each other only; a clash with a name from the sheet can be
        // seen only in run().
        for (const quillon::SampleRun& had : s.runs)
            if (had.sample == sample) return usageError(kProgram, "sample '%s' is given twice", sample.c_str());
        s.runs.push_back({sample, word.substr(eq + 1)});
    }
    // With a sheet, having no words is fine; whether the sheet lists a sample is known once run()
    // has read it.
    if (!s.have_sheet && s.runs.empty())
        return usageError(kProgram, "%s", "no sample given: name SAMPLE=PREFIX words or a sample sheet (--samples)");
    return Parsed::run;
}

// Whatever makes stat fail counts as absent, a directory that may not be searched included; the
// kind of file is not looked at.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes text to standard output, checked.
void writeStdout(std::string_view text) {
    // A short write is a failure, but a full count may only mean that the text is in the stdio
    // buffer, which is why run() also checks its last fflush.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size())
        fail("cannot write standard output: %s", strerror(errno));
}

int run(Settings& s) {
    // The samples: those of the sheet, then those of the command line.
    std::vector<quillon::SampleRun> runs;
    if (s.have_sheet) {
        quillon::InputFile sheet;
        openInput(sheet, s.sheet, "sample sheet");
        readSampleSheet(sheet, runs);
        for (const quillon::SampleRun& word : s.runs)
            for (const quillon::SampleRun& listed : runs)
                if (listed.sample == word.sample)
                    fail("sample '%s' is in sample sheet '%s' and on the command line", word.sample.c_str(),
                         s.sheet.c_str());
        // An empty sheet passes when the command line names samples. From here on there is at
        // least one run, which the tests against runs.size() and study[0] rely on.
        if (runs.empty() && s.runs.empty()) fail("sample sheet '%s' lists no sample", s.sheet.c_str());
    }
    runs.insert(runs.end(), s.runs.begin(), s.runs.end());

    // The columns: by default the psi ones when every run has them.
    std::vector<SampleColumn> columns = s.columns;
    if (!s.have_columns) {
        columns = {SampleColumn::ratio_ml, SampleColumn::ratio_map, SampleColumn::reads};
        size_t with_psi = 0;
        std::string lacking;
        for (const quillon::SampleRun& r : runs) {
            // Only the first missing psi file is remembered, as the example for the warning.
            if (exists(r.prefix + ".psi")) ++with_psi;
            else if (lacking.empty()) lacking = r.prefix + ".psi";
        }
        // The default is all or nothing, since every sample gets the same columns: with 2 psi
        // files for 3 runs the psi columns are left out and the warning says 1 of 3.
        if (with_psi == runs.size()) {
            columns.insert(columns.end(), {SampleColumn::psi, SampleColumn::psi_low, SampleColumn::psi_high});
        } else if (with_psi > 0) {
            quillon::printNote("quillon.table",
                    "warning: %zu of %zu samples have no psi file (such as '%s'): the table has no psi "
                    "columns",
                    runs.size() - with_psi, runs.size(), lacking.c_str());
        }
    }
    // Taken from the final columns, whether asked for or chosen by default. With --columns reads
    // no psi file is opened, even where the runs have them.
    bool need_psi = false;
    for (SampleColumn c : columns) need_psi = need_psi || quillon::fromPsi(c);

    // Every input is opened before the output exists; the samples' files are opened again when
    // they are read, so that only a few are open at a time.
    quillon::EventGenes genes;
    std::unique_ptr<quillon::InputFile> events;
    quillon::RunOutputs outputs;
    if (s.have_events) {
        // Held by pointer so that it outlives this block and can be let go as soon as the genes
        // are read.
        events = std::make_unique<quillon::InputFile>();
        openInput(*events, s.events, "events table");
        addInput(outputs, *events);
    }
    std::vector<std::string> prefixes;
    for (const quillon::SampleRun& r : runs) {
        // These live for one turn of the loop. psi stays unopened when no column needs it, hence
        // the same guard on each use.
        quillon::InputFile ratio, nums, psi;
        const quillon::RunNames names = quillon::runNames(r.prefix);
        openInput(ratio, names.ratio, "ratio file");
        openInput(nums, names.nums, "counts file");
        if (need_psi) openInput(psi, names.psi, "psi file");
        // The record after the files, so that a missing file is named as such.
        quillon::RunRecord record;
        readRunRecord(r.prefix, record);
        // The member pointer picks which size in the run's record belongs to the file being
        // checked.
        checkRecordedSize(record, ratio, &quillon::RunRecord::ratio_bytes);
        checkRecordedSize(record, nums, &quillon::RunRecord::nums_bytes);
        if (need_psi) checkRecordedSize(record, psi, &quillon::RunRecord::psi_bytes);
        addInput(outputs, ratio);
        addInput(outputs, nums);
        if (need_psi) addInput(outputs, psi);
        // Kept in the order of runs, because the warning below takes study[k] and runs[k] for the
        // same sample.
        prefixes.push_back(r.prefix);
    }
    // Runs of other databases lack events of each other: with --allow-missing they are merged by
    // name, and said so.
    const std::vector<quillon::StudyRun> study = quillon::studyRuns(prefixes, ".ratio", true);
    // Comparing each run with the first is enough: if none differs from it, none differ from each
    // other. With a single run the loop does nothing.
    for (size_t k = 1; k < study.size(); ++k)
        if (study[k].record.database != study[0].record.database) {
            if (!s.allow_missing)
                quillon::checkRunsBelongTogether({study[0], study[k]}, false);
            fprintf(stderr,
                    "quillon.table: warning: samples '%s' and '%s' were made with different event databases: their "
                    "events are matched by name (--allow-missing)\n",
                    runs[0].sample.c_str(), runs[k].sample.c_str());
            // The first run that differs is reported and the rest are not looked at.
            break;
        }
    // Stays null for standard output; sink uses it only under the same s.out test that sets it.
    quillon::StagedOutput* out = nullptr;
    if (!s.out.empty()) {
        out = &addOutput(outputs, s.out, "table");
        lockPrefix(outputs, s.out);
    }

    if (events) {
        readEventGenes(*events, genes);
        events.reset();
    }
    std::vector<quillon::SampleTable> tables;
    readSamples(runs, columns, s.threads, tables);

    quillon::TableLayout layout;
    layout.runs = runs;
    layout.columns = columns;
    layout.allow_missing = s.allow_missing;
    const auto sink = [&](std::string_view text) {
        if (s.out.empty()) writeStdout(text);
        else writeStaged(*out, text);
    };
    // Standard output cannot be taken back: an event missing from a sample fails the run before
    // the first line is written.
    if (s.out.empty()) writeTableLines(layout, tables, s.have_events ? &genes : nullptr, [](std::string_view) {});
    // For standard output the pass above, with a sink that drops its text, has already gone
    // through every line with the same arguments. Keep the two calls alike, or the trial no longer
    // stands for the real one.
    sink(tableHeader(layout, s.have_events));
    // With -o no trial pass is needed: the lines go to the staged file, so a failure halfway
    // leaves no partial table under the final name.
    writeTableLines(layout, tables, s.have_events ? &genes : nullptr, sink);
    if (s.out.empty()) {
        // Buffered text may meet a full disk only now, so without this check a cut-off table could
        // end with status 0.
        if (fflush(stdout) != 0) fail("cannot write standard output: %s", strerror(errno));
    } else {
        // Must come after the last line is written, as this is what gives the table its final
        // name.
        commitOutputs(outputs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    // The run is handed over as a callable, so help, version, a bad command line and a real run
    // all leave through this one call. The lambda refers to settings, which lives until main
    // returns.
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
