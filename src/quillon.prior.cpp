// quillon.prior: prior densities of the inclusion ratio per event type (an IRM file for
// quillon.estimate -b), learned from the results of first runs without a prior.
//
// The run: options; the ratio and counts files of every run opened; the output staged; the
// events read; one density per type; the file written and renamed into place; a summary.
#include <getopt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "io.h"
#include "prior.h"
#include "run_files.h"

namespace {

using quillon::fail;
using quillon::optionWord;
using quillon::Parsed;
using quillon::usageError;
using quillon::wholeNumber;

constexpr const char* kProgram = "quillon.prior";

struct Settings {
    std::string out;
    bool have_out = false;
    int threads = 1;  // accepted as every program of the suite does; the work is a few milliseconds
    std::vector<std::string> runs;
    quillon::PriorSettings prior;
};

void printUsage() {
    fputs("Usage: quillon.prior [options] -o IRM_FILE RUN_PREFIX...\n"
          "\n"
          "Learns the prior densities of the inclusion ratio per event type from the results of\n"
          "first quillon.estimate runs without -b: each RUN_PREFIX is the -o of such a run, whose\n"
          "RUN_PREFIX.ratio and RUN_PREFIX.nums are read. Writes IRM_FILE for quillon.estimate -b.\n"
          "\n"
          "Options:\n"
          "  -o, --out FILE        the IRM file to write (required)\n"
          "  -r, --min-reads INT   use the events with at least INT read ends counted on them [20]\n"
          "  -n, --min-events INT  a type with fewer such events gets the density of all types [50]\n"
          "  -t, --threads INT     threads (the work is small and takes one) [1]\n"
          "  -h, --help            print this help and exit\n"
          "  --version             print the version and exit\n",
          stdout);
    fflush(stdout);
}

void printHelp() {
    printUsage();
    fputs("\n"
          "Each column (CA, AD, AA, IR, CS; events of type ME count as CA) is a kernel density of\n"
          "ratio_ml over the events of its type with enough reads, on the ratios 0, 0.001, ..., 0.999,\n"
          "positive everywhere and integrating to 1. The output is written under a temporary name and\n"
          "renamed at the end; standard error gives the events used per type.\n"
          "\n"
          "Exit status: 0 when the IRM file was written, 1 when the run failed (an input that cannot\n"
          "be read, a line that is not one of a ratio or counts file, no event with enough reads), 2\n"
          "for a bad command line.\n",
          stdout);
    fflush(stdout);
}

Parsed parseOptions(int argc, char** argv, Settings& s) {
    static const option kLong[] = {{"out", required_argument, nullptr, 'o'},
                                   {"min-reads", required_argument, nullptr, 'r'},
                                   {"min-events", required_argument, nullptr, 'n'},
                                   {"threads", required_argument, nullptr, 't'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    bool help = false, version = false;
    long long v = 0;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":o:r:n:t:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'o': s.out = optarg; s.have_out = true; break;
            case 'r':
                if (!wholeNumber(optarg, 1, 1000000000000LL, v))
                    return usageError(kProgram, "-r '%s': the least number of reads must be a whole number from 1", optarg);
                s.prior.min_reads = uint64_t(v);
                break;
            case 'n':
                if (!wholeNumber(optarg, 1, 1000000000000LL, v))
                    return usageError(kProgram, "-n '%s': the least number of events must be a whole number from 1", optarg);
                s.prior.min_events = uint64_t(v);
                break;
            case 't':
                if (!wholeNumber(optarg, 1, 1024, v))
                    return usageError(kProgram, "-t '%s': the number of threads must be a whole number from 1 to 1024", optarg);
                s.threads = int(v);
                break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            case ':': return usageError(kProgram, "option '%s' needs a value", optionWord(argv[optind - 1]).c_str());
            default: return usageError(kProgram, "unknown option '%s'", optionWord(argv[optind - 1]).c_str());
        }
    }
    if (help) return Parsed::help;
    if (version) return Parsed::version;
    if (!s.have_out) return usageError(kProgram, "%s", "no output given: -o IRM_FILE is required");
    if (!quillon::namesAFile(s.out)) return usageError(kProgram, "-o '%s': not a file name", s.out.c_str());
    if (optind == argc)
        return usageError(kProgram, "%s", "no run given: name the -o PREFIX of one or more quillon.estimate runs");
    for (int i = optind; i < argc; ++i) s.runs.emplace_back(argv[i]);
    return Parsed::run;
}

struct RunFiles {
    quillon::InputFile ratio, nums;
};

int run(const Settings& s) {
    // Every input is opened before the output exists.
    std::vector<std::unique_ptr<RunFiles>> runs;
    for (const std::string& prefix : s.runs) {
        runs.push_back(std::make_unique<RunFiles>());
        const quillon::RunNames names = quillon::runNames(prefix);
        openInput(runs.back()->ratio, names.ratio, "ratio file");
        openInput(runs.back()->nums, names.nums, "counts file");
    }
    // Runs of one database, each given once, each finished, its files its own.
    const std::vector<quillon::StudyRun> study = quillon::studyRuns(s.runs, ".ratio", false);
    quillon::RunOutputs outputs;
    for (size_t k = 0; k < runs.size(); ++k) {
        checkRecordedSize(study[k].record, runs[k]->ratio, &quillon::RunRecord::ratio_bytes);
        checkRecordedSize(study[k].record, runs[k]->nums, &quillon::RunRecord::nums_bytes);
        addInput(outputs, runs[k]->ratio);
        addInput(outputs, runs[k]->nums);
    }
    quillon::StagedOutput& out = addOutput(outputs, s.out, "IRM file");
    lockPrefix(outputs, s.out);
    for (const quillon::StudyRun& r : study)
        if (r.record.prior)
            fprintf(stderr,
                    "quillon.prior: warning: run '%s' was made with a prior (-b); its ratios without the prior "
                    "(ratio_ml) are the ones learned from\n",
                    r.prefix.c_str());

    quillon::PriorEvents events;
    for (const auto& r : runs) addRunEvents(r->ratio, r->nums, s.prior, events);
    const auto columns = quillon::learnPrior(events, s.prior);
    writeStaged(out, quillon::formatIRM(columns));
    commitOutputs(outputs);

    uint64_t used = 0;
    std::string per_type;
    for (int k = 0; k < quillon::kPriorTypes; ++k) {
        used += columns[size_t(k)].events;
        per_type += std::string(k ? ", " : "") + quillon::kPriorColumns[size_t(k)] + " " +
                    std::to_string(columns[size_t(k)].events);
    }
    std::string pooled, counts;
    for (int k = 0; k < quillon::kPriorTypes; ++k)
        if (columns[size_t(k)].pooled) {
            pooled += std::string(pooled.empty() ? "" : ", ") + quillon::kPriorColumns[size_t(k)];
            counts += std::string(counts.empty() ? "" : ", ") + std::to_string(columns[size_t(k)].events);
        }
    if (!pooled.empty())
        fprintf(stderr,
                "quillon.prior: warning: fewer than %llu events (-n) with at least %llu reads for %s (%s): %s the "
                "density of all %llu %s\n",
                (unsigned long long)s.prior.min_events, (unsigned long long)s.prior.min_reads, pooled.c_str(),
                counts.c_str(), pooled.find(',') == std::string::npos ? "its column is" : "their columns are",
                (unsigned long long)used, runs.size() > 1 ? "estimates" : "events");
    std::string other;
    if (events.other_type > 0) other = "; " + std::to_string(events.other_type) + " of other types left out";
    // Each run estimates every event of the database once: several runs give several estimates
    // of each event.
    std::string of = std::to_string(events.events) + " events";
    if (runs.size() > 1)
        of = std::to_string(events.events) + " estimates (" + std::to_string(study[0].record.events) + " events in " +
             std::to_string(runs.size()) + " runs)";
    fprintf(stderr, "quillon.prior: %llu of %s with at least %llu reads (%s)%s; written to '%s'\n",
            (unsigned long long)used, of.c_str(), (unsigned long long)s.prior.min_reads, per_type.c_str(),
            other.c_str(), s.out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
