// quillon.prior: prior densities of the inclusion ratio per event type (an IRM file for
// quillon.estimate -b), learned from the results of first runs without a prior.
//
// Each density is learned by empirical Bayes when every run wrote its likelihood file
// (quillon.estimate --likelihood), else as a kernel density of the runs' ratio_ml.
//
// The run: options; the likelihood files of every run opened, or its ratio and counts files;
// the output staged; the events read; one density per type; the file written and renamed into
// place; a summary.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "eb_prior.h"
#include "fields.h"
#include "io.h"
#include "prior.h"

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
    int threads = 1;
    std::vector<std::string> runs;
    quillon::PriorSettings prior;
    quillon::EbSettings eb;
};

void printUsage() {
    fputs("Usage: quillon.prior [options] -o IRM_FILE RUN_PREFIX...\n"
          "\n"
          "Learns the prior densities of the inclusion ratio per event type from the results of\n"
          "first quillon.estimate runs without -b: each RUN_PREFIX is the -o of such a run, whose\n"
          "RUN_PREFIX.lik (written with --likelihood) or else RUN_PREFIX.ratio and RUN_PREFIX.nums\n"
          "are read. Writes IRM_FILE for quillon.estimate -b.\n"
          "\n"
          "Options:\n"
          "  -o, --out FILE        the IRM file to write (required)\n"
          "  -r, --min-reads INT   without likelihood files: use the events with at least INT read\n"
          "                        ends counted on them [20]\n"
          "  -n, --min-events INT  a type with fewer events gets the density of all types [50]\n"
          "  -w, --smooth NUM      with likelihood files: the width of the smoothing on the scale\n"
          "                        asin(sqrt(ratio)), 0 for none [0.04]\n"
          "  -t, --threads INT     threads [1]; the output is the same for any number\n"
          "  -h, --help            print this help and exit\n"
          "  --version             print the version and exit\n",
          stdout);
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

Parsed parseOptions(int argc, char** argv, Settings& s) {
    static const option kLong[] = {{"out", required_argument, nullptr, 'o'},
                                   {"min-reads", required_argument, nullptr, 'r'},
                                   {"min-events", required_argument, nullptr, 'n'},
                                   {"threads", required_argument, nullptr, 't'},
                                   {"smooth", required_argument, nullptr, 'w'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    bool help = false, version = false;
    long long v = 0;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":o:r:n:t:w:h", kLong, nullptr)) != -1) {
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
            case 'w':
                if (!quillon::wholeDouble(optarg, s.eb.bandwidth) || !(s.eb.bandwidth >= 0 && s.eb.bandwidth <= 1))
                    return usageError(kProgram, "-w '%s': the width of the smoothing must be a number from 0 to 1", optarg);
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
    if (s.out.empty() || s.out.back() == '/') return usageError(kProgram, "-o '%s': not a file name", s.out.c_str());
    if (optind == argc)
        return usageError(kProgram, "%s", "no run given: name the -o PREFIX of one or more quillon.estimate runs");
    for (int i = optind; i < argc; ++i) s.runs.emplace_back(argv[i]);
    return Parsed::run;
}

struct RunFiles {
    quillon::InputFile ratio, nums, lik;
};

int run(const Settings& s) {
    // Empirical Bayes needs the likelihood file of every run.
    std::string without_lik;
    for (const std::string& prefix : s.runs)
        if (without_lik.empty() && access((prefix + ".lik").c_str(), F_OK) != 0) without_lik = prefix;
    const bool eb = without_lik.empty();
    // Every input is opened before the output exists.
    std::vector<std::unique_ptr<RunFiles>> runs;
    for (const std::string& prefix : s.runs) {
        runs.push_back(std::make_unique<RunFiles>());
        if (eb) {
            openInput(runs.back()->lik, prefix + ".lik", "likelihood file");
            continue;
        }
        openInput(runs.back()->ratio, prefix + ".ratio", "ratio file");
        openInput(runs.back()->nums, prefix + ".nums", "counts file");
    }
    for (const auto& r : runs) {
        if (eb) {
            refuseSameFile(s.out, "IRM file", r->lik);
            continue;
        }
        refuseSameFile(s.out, "IRM file", r->ratio);
        refuseSameFile(s.out, "IRM file", r->nums);
    }
    quillon::StagedOutput out;
    createStaged(out, s.out, "IRM file");

    quillon::PriorEvents events;
    quillon::GridLikelihoods rows;
    std::array<quillon::PriorColumn, quillon::kPriorTypes> columns;
    if (eb) {
        for (const auto& r : runs) readLikelihoods(r->lik, rows, s.threads);
        quillon::EbSettings eb_settings = s.eb;
        eb_settings.threads = s.threads;
        columns = quillon::learnPriorEB(rows, s.prior, eb_settings);
        events.events = rows.events;
        events.other_type = rows.other_type;
    } else {
        for (const auto& r : runs) readRun(r->ratio, r->nums, s.prior, events);
        columns = quillon::learnPrior(events, s.prior);
    }
    commitStaged(out, quillon::formatIRM(columns));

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
    const std::string enough = eb ? std::string("with reads that tell the forms apart")
                                  : "with at least " + std::to_string(s.prior.min_reads) + " reads";
    if (!pooled.empty())
        fprintf(stderr,
                "quillon.prior: warning: fewer than %llu events (-n) %s for %s (%s): %s the density of all %llu "
                "events\n",
                (unsigned long long)s.prior.min_events, enough.c_str(), pooled.c_str(), counts.c_str(),
                pooled.find(',') == std::string::npos ? "its column is" : "their columns are", (unsigned long long)used);
    std::string other;
    if (events.other_type > 0) other = "; " + std::to_string(events.other_type) + " of other types left out";
    fprintf(stderr, "quillon.prior: %llu of %llu events %s (%s)%s;%s written to '%s'\n", (unsigned long long)used,
            (unsigned long long)events.events, enough.c_str(), per_type.c_str(), other.c_str(),
            eb ? " learned by empirical Bayes from their likelihoods;" : "", s.out.c_str());
    if (!eb)
        fprintf(stderr,
                "quillon.prior: warning: no likelihood file '%s.lik' (quillon.estimate --likelihood): the prior is "
                "a kernel density of ratio_ml, which makes ratio_map less accurate on events with few reads\n",
                without_lik.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
