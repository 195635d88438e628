// quillon.estimate: the inclusion ratio of the middle exon of every three-exon event of a
// database, from the mapped reads of a paired-end run, with and without a prior.
//
// The run, phase by phase: options; every input opened; run log and header; event database;
// prior and fragment-size tables; the read loop over both mapping files; totals; one estimate
// and two result lines per event, in name order; the time used.
#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "assign.h"
#include "estimate.h"
#include "fields.h"
#include "io.h"
#include "mapping.h"
#include "model_tables.h"
#include "progress.h"
#include "txdb.h"

using namespace quillon;

namespace {

struct Settings {
    int read_size = 36;
    int threads = 1;
    std::string db, fzm, prefix, end1, end2, irm;
    bool have_db = false, have_fzm = false, have_prefix = false, have_end1 = false, have_end2 = false,
         have_irm = false;
};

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

enum class Parsed { run, usage, bad, help, version };

// A thread count: a whole number of at least 1 and nothing else.
bool threadCount(const char* text, int& n) {
    const char* end = text + strlen(text);
    auto [stop, ec] = std::from_chars(text, end, n);
    return ec == std::errc() && stop == end && stop != text && n >= 1;
}

Parsed parseOptions(int argc, char** argv, Settings& s) {
    static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {"threads", required_argument, nullptr, 't'},
                                   {nullptr, 0, nullptr, 0}};
    // The leading "-" hands words that are not options back as code 1, to be ignored wherever
    // they stand, whatever POSIXLY_CORRECT says.
    int c;
    bool help = false, version = false;
    while ((c = getopt_long(argc, argv, "-s:d:b:f:o:1:2:t:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 's': {
                int32_t v;  // read as "%d"; no number keeps the value so far
                if (scanInt(optarg, optarg + strlen(optarg), v) != IntScan::no_number) s.read_size = v;
                break;
            }
            case 'd': s.db = optarg; s.have_db = true; break;
            case 'b': s.irm = optarg; s.have_irm = true; break;
            case 'f': s.fzm = optarg; s.have_fzm = true; break;
            case 'o': s.prefix = optarg; s.have_prefix = true; break;
            case '1': s.end1 = optarg; s.have_end1 = true; break;
            case '2': s.end2 = optarg; s.have_end2 = true; break;
            case 't':
                if (!threadCount(optarg, s.threads)) {
                    fprintf(stderr, "quillon.estimate: option -t/--threads needs a whole number of at least 1, not '%s'\n", optarg);
                    return Parsed::bad;
                }
                break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            default: break;  // the option parser has reported it; otherwise ignored
        }
    }
    if (help) return Parsed::help;
    if (version) return Parsed::version;
    if (s.read_size == 0 || !s.have_db || !s.have_fzm || !s.have_prefix || !s.have_end1 || !s.have_end2)
        return Parsed::usage;
    return Parsed::run;
}

std::string keyed(const char* key, const std::string& value) { return std::string(key) + value; }

void warnMissingPriors(const std::vector<EstimateWork>& works) {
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
    fprintf(stderr, "quillon.estimate: warning: %llu event%s had no usable prior; %s ratio with prior is 0 (type codes: %s)\n",
            (unsigned long long)n, n == 1 ? "" : "s", n == 1 ? "its" : "their", codes.c_str());
}

int run(const Settings& s) {
    const clock_t started = clock();
    const std::string log_name = s.prefix + ".log", ratio_name = s.prefix + ".ratio", nums_name = s.prefix + ".nums";

    // Every input is opened before any output exists, so a mistyped path creates nothing.
    InputFile db, irm, fzm, end1, end2;
    openInput(db, s.db, "database file");
    if (s.have_irm) openInput(irm, s.irm, "IRM file");
    openInput(fzm, s.fzm, "FZM file");
    openInput(end1, s.end1, "end-1 mapping file");
    openInput(end2, s.end2, "end-2 mapping file");
    const InputFile* inputs[] = {&db, &fzm, &end1, &end2, s.have_irm ? &irm : nullptr};
    const std::pair<const std::string*, const char*> outputs[] = {
        {&log_name, "run log"}, {&ratio_name, "ratio file"}, {&nums_name, "counts file"}};
    for (const auto& [name, what] : outputs)
        for (const InputFile* in : inputs)
            if (in) refuseSameFile(*name, what, *in);

    OutputFile log;
    createOutput(log, log_name, "run log");
    const std::string irm_shown = s.have_irm ? s.irm : "NA";
    printLine("Log file name:\t" + log_name);
    printLine("Parameters:");
    printLine("Read size:\t" + std::to_string(s.read_size));
    writeFlushed(log, "#read_size:\t" + std::to_string(s.read_size) + "\n");
    printLine(keyed("Database:\t", s.db));
    writeFlushed(log, keyed("#dbfile_name:\t", s.db) + "\n");
    printLine(keyed("Fragment size file name:\t", s.fzm));
    writeFlushed(log, keyed("#FZM_file_name:\t", s.fzm) + "\n");
    printLine(keyed("Output file prefix:\t", s.prefix));
    printLine(keyed("Read end1 file:\t", s.end1));
    printLine(keyed("Read end2 file:\t", s.end2));
    writeFlushed(log, keyed("#read1_nomt_file_name:\t", s.end1) + "\n");
    writeFlushed(log, keyed("#read2_nomt_file_name:\t", s.end2) + "\n");
    printLine(keyed("Inclusion ratio distn. file:\t", irm_shown));
    writeFlushed(log, keyed("#IRM_file_name:\t", irm_shown) + "\n");

    EventTable table;
    readTXdb(db, table);
    PriorTable prior = makePriorTable();
    if (s.have_irm) readIRM(irm, prior);
    const FragSizeDist frag = readFZM(fzm);

    ReadTotals totals;
    Progress progress = makeProgress();
    const MappingSummary reads = readMappingFiles(end1, end2, s.read_size, table, frag.size(), totals, progress);
    if (reads.unreadable > 0)
        fprintf(stderr, "quillon.estimate: warning: %llu mapping line%s had a hit list that could not be read to its end; the hits before the fault were used\n",
                (unsigned long long)reads.unreadable, reads.unreadable == 1 ? "" : "s");
    if (totals.longer_than_form > 0)
        fprintf(stderr, "quillon.estimate: warning: %lld placement%s of read pairs had a fragment longer than %s form; the pair was taken as not lying on that form\n",
                (long long)totals.longer_than_form, totals.longer_than_form == 1 ? "" : "s",
                totals.longer_than_form == 1 ? "its" : "their");
    if (reads.end2_extra > 0)
        fprintf(stderr, "quillon.estimate: warning: %s '%s' has %llu lines and %s '%s' has %llu; the %llu extra end-2 line%s ignored\n",
                end2.what.c_str(), end2.path.c_str(), (unsigned long long)end2.line_no, end1.what.c_str(),
                end1.path.c_str(), (unsigned long long)end1.line_no, (unsigned long long)reads.end2_extra,
                reads.end2_extra == 1 ? " was" : "s were");

    const std::string total_read_num = std::to_string(2 * reads.iterations);
    printLine("Total read number:\t" + total_read_num);
    printLine("Singled reads used:\t" + std::to_string(totals.single));
    printLine("Paired reads used:\t" + std::to_string(totals.pair));
    writeFlushed(log, "#total_read_num:\t" + total_read_num + "\n");
    writeFlushed(log, "#total_single_read_num:\t" + std::to_string(totals.single) + "\n");
    writeFlushed(log, "#total_pair_read_num:\t" + std::to_string(totals.pair) + "\n");
    printLine("Now doing estimations and output to " + ratio_name + "\t" + nums_name);

    OutputFile ratio, nums;
    createOutput(ratio, ratio_name, "ratio file");
    createOutput(nums, nums_name, "counts file");
    const EstimateModel model = makeEstimateModel(frag, prior);
    std::vector<EstimateWork> works(size_t(s.threads));
    // The lines go out in name order, a few hundred events at a time (a write per line would
    // cost more than the estimates).
    std::string ratio_lines, nums_lines;
    auto flushLines = [&] {
        writeFlushed(ratio, ratio_lines);
        writeFlushed(nums, nums_lines);
        ratio_lines.clear();
        nums_lines.clear();
    };
    estimateEvents(table.events, s.read_size, model, works, [&](size_t i) {
        appendResultLines(table.events[i], s.read_size, ratio_lines, nums_lines);
        if (ratio_lines.size() >= 65536) flushLines();
        if ((i & 63) == 0) progressEvents(progress, i, table.events.size());
    });
    flushLines();
    progressDone(progress);
    closeOutput(log);
    closeOutput(ratio);
    closeOutput(nums);
    warnMissingPriors(works);

    const double used = double(clock() - started) / 1000000.0;
    char done[64];
    snprintf(done, sizeof done, "Done! time used:%g seconds", used);
    printLine(done);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    switch (parseOptions(argc, argv, settings)) {
        case Parsed::help: printusage(); return 0;
        case Parsed::version: printf("quillon.estimate %s\n", QUILLON_VERSION); return 0;
        case Parsed::usage:
        case Parsed::bad: printusage(); return 2;
        case Parsed::run: break;
    }
    try {
        return run(settings);
    } catch (const Failure& f) {
        fflush(stdout);
        if (isatty(STDERR_FILENO)) fputs("\r\033[K", stderr);  // over a progress line left standing
        fprintf(stderr, "quillon.estimate: %s\n", f.what());
        return 1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "quillon.estimate: out of memory\n");
        return 1;
    }
}
