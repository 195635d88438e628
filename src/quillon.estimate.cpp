// quillon.estimate: the inclusion ratio of the middle exon of every three-exon event of a
// database, from the mapped reads of a paired-end run, with and without a prior.
//
// The run, phase by phase: options; every input opened; run log and header; event database;
// prior and fragment-size tables; the read loop over both mapping files; the checks of what it
// read; totals; one estimate and two result lines per event, in name order; the time used.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "assign.h"
#include "checks.h"
#include "cli.h"
#include "estimate.h"
#include "fields.h"
#include "io.h"
#include "mapping.h"
#include "model_tables.h"
#include "progress.h"
#include "likelihood_file.h"
#include "psi.h"
#include "qc.h"
#include "readloop.h"
#include "run_files.h"
#include "txdb.h"
#include "tx_file.h"

using namespace quillon;

namespace {

// Filled by parseOptions and read-only in run. The have_ flags are needed beside the texts because
// an empty text does not tell a missing option from one given as an empty word, and the two get
// different messages.
struct Settings {
    // The default is also written in the help line of -s, which has to change with it.
    int read_size = 36;
    int threads = 1;
    std::string db, fzm, prefix, end1, end2, irm;
    bool have_db = false, have_fzm = false, have_prefix = false, have_end1 = false, have_end2 = false,
         have_irm = false;
    bool help = false, version = false;
    bool psi = false;  // also write PREFIX.psi
    std::string qc;    // the run's quality record
    bool have_qc = false;
    bool likelihood = false;  // also write PREFIX.lik
    std::string tx;  // with --psi: the transcript estimate of quillon.sam2map --gtf
    bool have_tx = false;
};

// The codes of options without a letter lie above 255, the largest value of a character. named
// uses that limit to decide between "--psi" and the form with a letter and a description, so a new
// long-only option needs a code above it too.
constexpr int kVersion = 256;
constexpr int kPsi = 257;
constexpr int kQc = 258;
constexpr int kLikelihood = 259;
constexpr int kTx = 260;

// What each option is, in messages.
const char* whatOption(int code) {
    // A code with no case of its own is described as "version", so a new option with a letter
    // needs a line here for its messages to be right.
    switch (code) {
        case 'd': return "event database";
        case 'f': return "FZM file";
        case '1': return "end-1 mapping file";
        case '2': return "end-2 mapping file";
        case 'o': return "output prefix";
        case 's': return "read size";
        case 'b': return "IRM file";
        case 't': return "threads";
        case kPsi: return "psi";
        case kQc: return "quality record";
        case kLikelihood: return "likelihood";
        case kTx: return "transcript estimate";
        case 'h': return "help";
        default: return "version";
    }
}

// Declared ahead of its body because of a circle: the handlers in kOptions use named, named uses
// longName, and longName looks through kOptions.
const char* longName(int code);

// "-s (read size)", or "--version" for a long-only option.
std::string named(int code) {
    // Code 260 gives "--tx". The letter codes go on to the line below.
    if (code > 255) return std::string("--") + longName(code);
    return std::string("-") + char(code) + " (" + whatOption(code) + ")";
}

// A text option: the value and that it was given; an empty word is a value for -o only, where
// the prefix rule below names what is wrong with it.
std::string takeText(std::string& field, bool& given, const char* v, int code) {
    // The text and the flag are set before the check, so a refused empty word still counts as
    // given; the returned message is what stops the run.
    field = v;
    given = true;
    if (*v == '\0' && code != 'o') return "option " + named(code) + " needs a value, not an empty word";
    return "";
}

// Both limits must fit in an int, as the accepted number is narrowed to one at the end. The field
// keeps its default when the word is refused: "-s 0" gives "option -s (read size): '0' is not a
// whole number from 1 to 10000".
std::string takeNumber(int& field, const char* v, int code, long long min, long long max) {
    long long n = 0;
    if (!quillon::wholeNumber(v, min, max, n))
        return "option " + named(code) + ": '" + v + "' is not a whole number from " + std::to_string(min) + " to " +
               std::to_string(max);
    field = int(n);
    return "";
}

// The options, required ones first: the help lists them in this order, in two groups.
const quillon::CliOption<Settings> kOptions[] = {
    {{'d', "db", "TXDB",
      "the event database: BED12, a line per form of each event;\nits long-form lines (those holding \"[L]\") are read"},
     [](Settings& s, const char* v) { return takeText(s.db, s.have_db, v, 'd'); }},
    {{'f', "fzm", "FZM",
      "the fragment-size distribution: a header line, then on\nline i + 2 the probability of a fragment of i bases"},
     [](Settings& s, const char* v) { return takeText(s.fzm, s.have_fzm, v, 'f'); }},
    {{'1', "end1", "READS_1", "the mapping results of read end 1, a line per read pair"},
     [](Settings& s, const char* v) { return takeText(s.end1, s.have_end1, v, '1'); }},
    {{'2', "end2", "READS_2", "the mapping results of read end 2; line n is the mate\nof line n of READS_1"},
     [](Settings& s, const char* v) { return takeText(s.end2, s.have_end2, v, '2'); }},
    {{'o', "out", "PREFIX", "writes PREFIX.ratio, PREFIX.nums and PREFIX.log; a folder\nin it must exist"},
     [](Settings& s, const char* v) { return takeText(s.prefix, s.have_prefix, v, 'o'); }},
    {{'s', "read-size", "N", "the read length in bases, 1 to 10000 (default 36)"},
     [](Settings& s, const char* v) { return takeNumber(s.read_size, v, 's', 1, 10000); }},
    {{'b', "irm", "IRM", "prior densities of the inclusion ratio per event type\n(default: none, and the ratio with prior is 0)"},
     [](Settings& s, const char* v) { return takeText(s.irm, s.have_irm, v, 'b'); }},
    {{'t', "threads", "N", "read the mapping files and estimate the events on N threads\n(default 1); the results are the same for every N"},
     [](Settings& s, const char* v) { return takeNumber(s.threads, v, 't', 1, quillon::kMaxThreads); }},
    {{kPsi, "psi", nullptr,
      "also write PREFIX.psi: per event the inclusion ratio from the\nreads across its junctions, with a 95% credible interval"},
     [](Settings& s, const char*) -> std::string {
         // A switch has a null value name in its row, so the word passed to the handler is
         // ignored. Whether --tx has its --psi is not checked here, because the two may come in
         // either order; parseOptions does it once all options are read.
         s.psi = true;
         return "";
     }},
    {{kTx, "tx", "TX",
      "with --psi: the transcript estimate of quillon.sam2map --gtf\n(PREFIX.tx); psi rests on it, on the junction reads or on both,\nas the junction check tells (the evidence column says which)"},
     [](Settings& s, const char* v) { return takeText(s.tx, s.have_tx, v, kTx); }},
    {{kQc, "qc", "FILE",
      "also write the run's quality record to FILE (reads, events\nwith evidence by type, warnings) for quillon.qc"},
     [](Settings& s, const char* v) { return takeText(s.qc, s.have_qc, v, kQc); }},
    {{kLikelihood, "likelihood", nullptr,
      "also write PREFIX.lik: per event its likelihood as a function\nof the ratio, for quillon.prior"},
     [](Settings& s, const char*) -> std::string {
         s.likelihood = true;
         return "";
     }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};
// This splits the help into its two groups and sizes the list of required options in parseOptions.
// A required option therefore goes among the first rows of the table, with this number and that
// list changed together.
constexpr size_t kRequired = 5;  // the first rows

// Returns a pointer into kOptions, which lasts as long as the program, or null for a code that is
// not in the table. unknownOption uses the null to tell a letter nobody defined from a switch that
// was given a value.
const quillon::CliRow* findOption(int code) {
    for (const auto& o : kOptions)
        if (o.row.code == code) return &o.row;
    return nullptr;
}

// The code must be one of the table's, since the result of the search is used without a test for
// null.
const char* longName(int code) { return findOption(code)->long_name; }

// The usage text of a bad command line.
void printusage() {
    fputs("\tUsage:\n"
          "\t-s\tread_size\n"
          "\t-b\tIRM file\n"
          "\t-f\tFZM file\n"
          "\t-1\tmapping result 1\n"
          "\t-2\tmapping result 2\n"
          "\t-d\tTXdb database file\n"
          "\t-o\toutput prefix\n",
          stdout);
    fflush(stdout);
}

// The option lines are made from kOptions, while the usage line, the list of outputs and the exit
// statuses are written by hand and need care when an option or an output file is added.
void printHelp() {
    std::string text =
        "quillon.estimate " QUILLON_VERSION "\n"
        "How often the middle exon of every three-exon splicing event is included, from\n"
        "where the reads of a paired-end RNA-seq run mapped on the event's two forms.\n"
        "\n"
        "Usage: quillon.estimate -d TXDB -f FZM -1 READS_1 -2 READS_2 -o PREFIX [-s N] [-b IRM] [-t N] [--psi] [--likelihood]\n";
    const std::vector<quillon::CliRow> rows = quillon::cliRows(kOptions);
    const quillon::CliLayout layout{24, true};
    // The first kRequired rows make this group and the rest the next one, so the order of the
    // table alone decides where an option is listed.
    text += "\nRequired:\n" + quillon::optionsHelp({rows.begin(), rows.begin() + kRequired}, layout);
    text += "\nOptional:\n" + quillon::optionsHelp({rows.begin() + kRequired, rows.end()}, layout);
    text +=
        "\n"
        "Every input may be plain text or compressed with gzip, bzip2, xz or zstd, and may be a pipe.\n"
        "\n"
        "Outputs:\n"
        "  PREFIX.ratio  per event: the ratio without and with the prior, the exons,\n"
        "                junction counts and coverages\n"
        "  PREFIX.nums   per event: the read ends counted on each exon and junction\n"
        "  PREFIX.log    the parameters and the read totals\n"
        "  PREFIX.psi    with --psi: per event the ratio from its junction reads, its 95%\n"
        "                credible interval and the evidence it rests on; with --tx, the\n"
        "                ratio from its transcripts, its junctions or both, as their\n"
        "                junction check tells, and that estimate as read in four more columns\n"
        "  PREFIX.run    the run record: the database's fingerprint, the prior, the sizes of\n"
        "                the files; all the files appear together when the run has succeeded\n"
        "  PREFIX.lik    with --likelihood: per event what its likelihood is made of (the\n"
        "                form lengths, the reads of each form and of both), for quillon.prior\n"
        "Standard output shows the parameters and each phase as it starts; warnings and errors go to\n"
        "standard error.\n"
        "\n"
        "Exit status:\n"
        "  0  the run did its whole job (also for --help and --version)\n"
        "  1  the run failed; one line on standard error says why, and the prefix keeps its older files\n"
        "  2  a bad command line; the usage text is printed and nothing is created\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// What is wrong with a long option that getopt_long refused, from the word as given.
std::string longOptionProblem(const char* word) {
    // The word must begin with two dashes, which are skipped. For "--psi=3" the name becomes "psi"
    // and has_value is true.
    std::string name = word + 2;
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) name.resize(eq);
    std::vector<const quillon::CliRow*> matches;
    for (const auto& option : kOptions) {
        const quillon::CliRow& o = option.row;
        // A full name wins over all abbreviations: it replaces the matches gathered so far and
        // ends the search. Without this a name that is also the beginning of a longer one would be
        // called ambiguous.
        if (name == o.long_name) {
            matches.assign(1, &o);
            break;
        }
        // An empty name, as in "--=x", is kept out because a comparison of zero characters would
        // match every option.
        if (!name.empty() && strncmp(o.long_name, name.c_str(), name.size()) == 0) matches.push_back(&o);
    }
    // A null value in the row marks a switch. "--psi=3" ends here, and so does a shortened
    // "--ps=3", with the full name in the message.
    if (matches.size() == 1 && has_value && !matches[0]->value)
        return std::string("option --") + matches[0]->long_name + " takes no value";
    // "--end" begins both end1 and end2, which gives "ambiguous option '--end' (--end1, --end2)",
    // in the order of the table.
    if (matches.size() > 1) {
        std::string all;
        for (const quillon::CliRow* o : matches) all += std::string(all.empty() ? "" : ", ") + "--" + o->long_name;
        return "ambiguous option '--" + name + "' (" + all + ")";
    }
    return "unknown option '--" + name + "'";
}

// The faults that getopt_long finds, in this program's words: an option it does not know (or a
// switch given a value, such as --help=x), and an option without its value.
std::string unknownOption(const char* word, int optopt) {
    // getopt_long leaves the option's code in optopt when a switch was given a value, the letter
    // when a short option is unknown, and 0 when a long name is unknown or ambiguous. The three
    // returns follow these cases, and only the last has to look at the word itself.
    const quillon::CliRow* o = optopt ? findOption(optopt) : nullptr;
    if (o) return std::string("option --") + o->long_name + " takes no value";
    if (optopt) return std::string("unknown option '-") + char(optopt) + "'";
    return longOptionProblem(word);
}

std::string missingValue(const char* word, int optopt) {
    // A value can only be missing at the last word, which holds the option as typed.
    const bool as_long = strncmp(word, "--", 2) == 0;
    // The message follows the style the user typed: "-f" is answered with "-f (FZM file)" and
    // "--fzm" with "--fzm". A shortened "--fz" is also answered with the full name, because the
    // name is looked up from the code.
    return "option " + (as_long ? std::string("--") + longName(optopt) : named(optopt)) + " needs a value";
}

// This program takes no words outside its options, so each one is a fault. The unused parameters
// are there because parseWithTable calls a function of this shape, as it does takeRun in
// quillon.diff.
std::string unexpectedWord(Settings&, const char* word, int) {
    return std::string("unexpected word '") + word + "' (not the value of an option)";
}

// Reads the command line into s. A bad one gives Parsed::usage and, in problem, the first thing
// wrong with it; --help and --version win over any such problem.
Parsed parseOptions(int argc, char** argv, Settings& s, std::string& problem) {
    static const quillon::CliWording kWording{unknownOption, missingValue};
    problem = quillon::parseWithTable(argc, argv, kOptions, s, unexpectedWord, &kWording);
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (!problem.empty()) return Parsed::usage;
    // The pairs follow the order of the required rows in kOptions, so the message lists missing
    // options as the help does. All of them are named at once: without both mapping files it reads
    // "missing options -1 (end-1 mapping file), -2 (end-2 mapping file)".
    const std::pair<bool, int> required[kRequired] = {
        {s.have_db, 'd'}, {s.have_fzm, 'f'}, {s.have_end1, '1'}, {s.have_end2, '2'}, {s.have_prefix, 'o'}};
    std::string missing;
    int n_missing = 0;
    // The counter is raised after it is tested, so the first name gets no comma and each later one
    // does.
    for (const auto& [given, code] : required)
        if (!given) missing += (n_missing++ ? ", " : "") + named(code);
    if (n_missing > 0) {
        problem = std::string(n_missing == 1 ? "missing option " : "missing options ") + missing;
        return Parsed::usage;
    }
    // The transcript estimate is used only in making the rows of PREFIX.psi, so without --psi the
    // file would be read to no effect.
    if (s.have_tx && !s.psi) {
        problem = "option --tx (transcript estimate) goes with --psi";
        return Parsed::usage;
    }
    if (!quillon::namesAFile(s.prefix)) {
        // The example repairs what was typed: an empty prefix gives "run", "out/" gives "out/run",
        // and any other refused prefix gets "/run" added.
        const std::string example = s.prefix.empty() || s.prefix.back() == '/' ? s.prefix + "run" : s.prefix + "/run";
        problem = "option -o (output prefix): '" + s.prefix + "' does not end in a file name (such as '" + example + "')";
        return Parsed::usage;
    }
    return Parsed::run;
}

// Only the value goes through escaped; the key is written as it is, so the tab at the end of a key
// remains a real tab.
std::string keyed(const char* key, const std::string& value) { return std::string(key) + escaped(value); }

void warnMissingPriors(const std::vector<EstimateWork>& works) {
    // Each thread counted into its own EstimateWork, so the same type code can be in several of
    // them; counts of 2 and 3 for one code are reported as 5. The map keeps the codes sorted,
    // which makes the message the same for any number of threads.
    std::map<std::string, uint64_t> no_prior;
    for (const EstimateWork& w : works)
        for (const auto& [code, count] : w.no_prior) no_prior[code] += count;
    if (no_prior.empty()) return;
    uint64_t n = 0;
    std::string codes;
    for (const auto& [code, count] : no_prior) {
        n += count;
        if (!codes.empty()) codes += ", ";
        codes += "'" + code + "' " + std::to_string(count);
    }
    warn("%llu event%s had no usable prior; %s ratio with prior is 0 (type codes: %s)", (unsigned long long)n,
         n == 1 ? "" : "s", n == 1 ? "its" : "their", codes.c_str());
}

// The transcript estimate must be of the run's database: its events, in its order.
void checkTxEvents(const InputFile& in, const std::vector<TxLine>& lines, const EventTable& table, const std::string& db) {
    // The names are compared over the shorter of the two lists first, so a file made with another
    // database is reported at the first line that differs. Only when all of those agree is a
    // difference in length reported. Line i + 2 in the message allows for the header line and for
    // counting from 1.
    const size_t n = std::min(lines.size(), table.events.size());
    for (size_t i = 0; i < n; ++i)
        if (lines[i].name != table.events[i].name)
            fail("transcript estimate '%s', line %zu: event '%s' where the database '%s' has '%s'; give the PREFIX.tx "
                 "that quillon.sam2map --gtf wrote with this database",
                 in.path.c_str(), i + 2, escaped(lines[i].name).c_str(), db.c_str(),
                 escaped(table.events[i].name).c_str());
    if (lines.size() != table.events.size())
        fail("transcript estimate '%s' has %zu events where the database '%s' has %zu; give the PREFIX.tx that "
             "quillon.sam2map --gtf wrote with this database",
             in.path.c_str(), lines.size(), db.c_str(), table.events.size());
}

// Result lines gathered before a write: the files appear only whole, at the end of the run, so
// nothing is gained by a write per line.
constexpr size_t kResultBlock = size_t(1) << 20;

// Carries one run from open inputs to committed files. Checks come as early as their data allows:
// paths before outputs, the tables before the long read loop, the reads before any estimate. The
// result files get their final names in commitOutputs near the end, so a failure on the way leaves
// the older files of the prefix.
int run(const Settings& s) {
    const clock_t started = clock();
    const RunNames names = runNames(s.prefix);
    const std::string& log_name = names.log;
    const std::string& ratio_name = names.ratio;
    const std::string& nums_name = names.nums;
    // Used both to write the file and to drop an older one, so the two cannot come to differ in
    // name.
    const std::string lik_name = s.prefix + ".lik";

    // Every input is opened before any output exists, so a mistyped path creates nothing.
    InputFile db, irm, fzm, end1, end2, tx_in;
    // Each input is opened once and the same InputFile is read later on, because an input may be a
    // pipe, which cannot be opened again from its start.
    openInput(db, s.db, "database file");
    if (s.have_tx) openInput(tx_in, s.tx, "transcript estimate");
    if (s.have_irm) openInput(irm, s.irm, "IRM file");
    openInput(fzm, s.fzm, "FZM file");
    openInput(end1, s.end1, "end-1 mapping file");
    openInput(end2, s.end2, "end-2 mapping file");
    // These refusals need only the opened files and so come before any output is staged.
    checkMappingFilesDiffer(end1, end2);
    refuseAlignmentFile(end1);
    refuseAlignmentFile(end2);

    // The files of the run, renamed into place together when it has done its whole job; the
    // record last, as the mark that the run finished. A file of an older run that this one does
    // not write goes, so that the prefix holds one run's files.
    RunOutputs outputs;
    // An optional input that was not given stands in the list as null, since its InputFile was
    // never opened.
    for (const InputFile* in : {&db, &fzm, &end1, &end2, s.have_irm ? &irm : nullptr, s.have_tx ? &tx_in : nullptr})
        if (in) addInput(outputs, *in);
    // These references and the pointers below are used until the end of the run, while more
    // outputs are added after them, so RunOutputs must not move its elements.
    StagedOutput& log = addOutput(outputs, log_name, "run log");
    StagedOutput& ratio = addOutput(outputs, ratio_name, "ratio file");
    StagedOutput& nums = addOutput(outputs, nums_name, "counts file");
    // A null pointer means that the output was not asked for. The steps that write these optional
    // files test the pointer.
    StagedOutput* psi_file = s.psi ? &addOutput(outputs, names.psi, "psi file") : nullptr;
    StagedOutput* qc_file = s.have_qc ? &addOutput(outputs, s.qc, "quality record") : nullptr;
    StagedOutput* lik_file = s.likelihood ? &addOutput(outputs, lik_name, "likelihood file") : nullptr;
    StagedOutput& record_file = addOutput(outputs, names.record, "run record");
    // The record is both dropped and written anew. An older one left in place during the renames
    // would vouch for a mixture of old and new files. For the same reason commitOutputs has to
    // drop before it renames; the other way round it would remove the new record.
    dropOnCommit(outputs, names.record);
    // Without this a .psi file of an earlier run would stay beside a record that says this run
    // wrote none, the very case that quillon.diff stops at.
    if (!s.psi) dropOnCommit(outputs, names.psi);
    if (!s.likelihood) dropOnCommit(outputs, lik_name);
    lockPrefix(outputs, s.prefix);

    // The log always has an IRM line, with NA where no file was given, so its set of lines does
    // not depend on the options.
    const std::string irm_shown = s.have_irm ? s.irm : "NA";
    printLine(keyed("Log file name:\t", log_name));
    printLine("Parameters:");
    printLine("Read size:\t" + std::to_string(s.read_size));
    // The log is staged like the other outputs. What is written to it during the run shows under
    // its own name only if the run succeeds, while standard output shows each line at once.
    writeStaged(log, "#read_size:\t" + std::to_string(s.read_size) + "\n");
    printLine(keyed("Database:\t", s.db));
    writeStaged(log, keyed("#dbfile_name:\t", s.db) + "\n");
    printLine(keyed("Fragment size file name:\t", s.fzm));
    writeStaged(log, keyed("#FZM_file_name:\t", s.fzm) + "\n");
    printLine(keyed("Output file prefix:\t", s.prefix));
    printLine(keyed("Read end1 file:\t", s.end1));
    printLine(keyed("Read end2 file:\t", s.end2));
    writeStaged(log, keyed("#read1_nomt_file_name:\t", s.end1) + "\n");
    writeStaged(log, keyed("#read2_nomt_file_name:\t", s.end2) + "\n");
    printLine(keyed("Inclusion ratio distn. file:\t", irm_shown));
    writeStaged(log, keyed("#IRM_file_name:\t", irm_shown) + "\n");

    EventTable table;
    // The table comes first because the checks of the transcript estimate and of the read size,
    // the junction evidence and the read loop all need it. Its order of events is the order of
    // every list per event below.
    readTXdb(db, table);
    RunRecord record;
    // The record identifies the database by its contents as read and not by its path, which is how
    // runs can be told to be of one database when they are compared.
    record.database = databaseFingerprint(table);
    record.events = table.events.size();
    record.prior = s.have_irm;
    record.psi = s.psi;
    record.tx = s.have_tx;
    std::vector<TxLine> tx_lines;
    if (s.have_tx) {
        tx_lines = readTxFile(tx_in);
        // From here on the lines are used by position, entry i for event i, so this check must
        // come before psiRows sees them.
        checkTxEvents(tx_in, tx_lines, table, s.db);
    }
    checkReadSize(table, s.read_size);
    // The table exists without -b as well, because the model and the psi rows take one in either
    // case; only reading a file into it is optional.
    PriorTable prior = makePriorTable();
    if (s.have_irm) readIRM(irm, prior);
    // Set by readFZM and handed to checkFragSizes, which can then judge a first line that looks
    // like data, as the header is not part of the distribution.
    bool fzm_header_is_number = false;
    const FragSizeDist frag = readFZM(fzm, &fzm_header_is_number);
    checkFragSizes(fzm, frag, fzm_header_is_number);

    ReadTotals totals;
    Progress progress = makeProgress();
    JunctionEvidence evidence;
    // Built from the table and the read size before the read loop, which fills it. Without --psi
    // it stays empty and the loop gets a null pointer instead.
    if (s.psi) evidence = makeJunctionEvidence(table, s.read_size);
    std::vector<EventReads> event_reads;  // per event, in the table's order
    const MappingSummary reads = readMappingFiles(end1, end2, s.read_size, table, event_reads, frag.size(), totals,
                                                  progress, s.psi ? &evidence : nullptr, s.threads);
    // Stands between reading and estimating, so that input which fails the checks stops the run
    // before any result line is made.
    checkReads(reads, totals, db, end1, end2, s.read_size);

    // One iteration reads a line from each mapping file, which is one pair, hence two read ends:
    // 60000 iterations are reported as 120000 reads.
    const std::string total_read_num = std::to_string(2 * reads.iterations);
    printLine("Total read number:\t" + total_read_num);
    printLine("Singled reads used:\t" + std::to_string(totals.single));
    printLine("Paired reads used:\t" + std::to_string(totals.pair));
    writeStaged(log, "#total_read_num:\t" + total_read_num + "\n");
    writeStaged(log, "#total_single_read_num:\t" + std::to_string(totals.single) + "\n");
    writeStaged(log, "#total_pair_read_num:\t" + std::to_string(totals.pair) + "\n");
    printLine(keyed("Now doing estimations and output to ", ratio_name) + "\t" + escaped(nums_name));

    const EstimateModel model = makeEstimateModel(frag, prior);
    // Each thread gets its own working space, so the estimates need no lock on it. The option -t
    // is at least 1, so there is always a works[0] for the likelihood file below.
    std::vector<EstimateWork> works(size_t(s.threads));
    // The lines are made by the thread that made the estimate and go out in name order, in
    // blocks of about a megabyte.
    std::vector<std::string> ratio_lines(table.events.size()), nums_lines(table.events.size());
    std::string ratio_block, nums_block;
    // Both sizes start at 0 because flush_blocks adds to them block by block; the final sums go
    // into the run record.
    record.ratio_bytes = record.nums_bytes = 0;
    // Both blocks are written together although only the ratio block is measured, so the nums
    // block may be somewhat larger or smaller than a megabyte. clear drops the text, so a block is
    // never written twice.
    const auto flush_blocks = [&]() {
        writeStaged(ratio, ratio_block);
        writeStaged(nums, nums_block);
        record.ratio_bytes += int64_t(ratio_block.size());
        record.nums_bytes += int64_t(nums_block.size());
        ratio_block.clear();
        nums_block.clear();
    };
    std::vector<EventEstimate> estimates;
    // The first function takes finished lines in the table's order, the second makes the lines of
    // one event on the thread that estimated it. The two meet only in slot i of the line vectors,
    // which were given their full size beforehand, so no thread can cause them to move.
    estimateEvents(
        table.events, event_reads, s.read_size, model, works, estimates,
        [&](size_t i) {
            // The blocks are shared and have no lock, so this function must not run for two events
            // at the same time, and it must see them in order for the files to be in name order.
            ratio_block += ratio_lines[i];
            nums_block += nums_lines[i];
            // Swapping with an empty string gives the memory back at once, which clear would not
            // do; otherwise the lines of all events would stay in memory until the end.
            std::string().swap(ratio_lines[i]);
            std::string().swap(nums_lines[i]);
            if (ratio_block.size() >= kResultBlock) flush_blocks();
            // The low six bits of i are zero for 0, 64, 128 and so on, so progress is reported
            // once in 64 events.
            if ((i & 63) == 0) progressEvents(progress, i, table.events.size());
        },
        [&](size_t i) {
            appendResultLines(table.events[i], event_reads[i], estimates[i], s.read_size, ratio_lines[i], nums_lines[i]);
        });
    // Writes what is left below the size of a block; for a small database this is the only write.
    // It must come before the record is made, or the recorded sizes would miss these bytes.
    flush_blocks();
    progressDone(progress);
    // Stays empty without --psi, which tells estimateQc that there is no psi estimate to
    // summarise.
    std::vector<PsiRow> psi_rows;
    if (psi_file) {
        psi_rows = psiRows(table, evidence, prior, s.threads, s.have_tx ? &tx_lines : nullptr);
        const std::string text = psiText(table, psi_rows, s.have_tx);
        writeStaged(*psi_file, text);
        // quillon.diff compares this size with the .psi file it opens, so it has to be the size of
        // exactly the text that was written.
        record.psi_bytes = int64_t(text.size());
    }
    // Comes after estimateEvents has returned, when no thread is using works[0] any more.
    if (lik_file)
        writeStaged(*lik_file, likelihoodText(table.events, event_reads, s.read_size, model.psi, frag, works[0].lk));
    if (qc_file) writeStaged(*qc_file, qcText(estimateQc(table, event_reads, reads, totals, s.read_size, psi_rows)));
    // Must be set before the record is turned into text. The record stays staged with the rest, so
    // a failure before the commit does not publish it.
    record.finished = true;
    writeStaged(record_file, runRecordText(record));
    commitOutputs(outputs);
    // Given after the commit because a missing prior does not fail the run: the files are
    // complete, with 0 as the ratio with prior for these events.
    warnMissingPriors(works);

    // clock counts processor time, summed over all threads, so with several threads this can be
    // more than the time that passed. Dividing by a million gives seconds because POSIX fixes the
    // clock's unit at a microsecond.
    const double used = double(clock() - started) / 1000000.0;
    char done[64];
    snprintf(done, sizeof done, "Done! time used:%g seconds", used);
    printLine(done);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::string problem;
    const Parsed parsed = parseOptions(argc, argv, settings, problem);
    // Unlike quillon.diff, which words its usage error while parsing, this program hands the
    // problem text to finishMain along with the outcome.
    return finishMain("quillon.estimate", parsed, printusage, printHelp, [&] { return run(settings); }, problem);
}
