// quillon.events: the event database of quillon.estimate from a genome annotation (GTF or
// GFF3), with a table of the events and, given the genome, the sequences of their forms.
//
// The run: options; the inputs opened and the outputs created under temporary names; the
// annotation read into transcripts; the events found and named; the genome checked against
// them; the database, the table and the form sequences written; all renamed into place.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "annotation.h"
#include "cli.h"
#include "event_files.h"
#include "events.h"
#include "io.h"

#ifdef QUILLON_EVENTS_GENOME
#include <htslib/hts_log.h>

#include "genome.h"
#endif

namespace {

using quillon::fail;
using quillon::Parsed;

constexpr const char* kProgram = "quillon.events";

struct Settings {
    std::string annotation, prefix, genome;
    bool have_prefix = false, have_genome = false;
    int threads = 1;
    quillon::EventSettings events;
};

void printUsage() {
    fputs("Usage: quillon.events [options] -o PREFIX ANNOTATION\n"
          "\n"
          "Finds the alternative-splicing events among the transcripts of each gene of a genome\n"
          "annotation and writes the event database that quillon.estimate -d reads. ANNOTATION is\n"
          "a GTF or GFF3 file, plain or compressed (gzip, bzip2, xz, zstd), or - for standard input.\n"
          "\n"
          "Events (by the first two letters of their names):\n"
          "  CA  an exon that one transcript includes and another skips\n"
          "  AD  two introns with one acceptor and two donors (alternative 5' splice site)\n"
          "  AA  two introns with one donor and two acceptors (alternative 3' splice site)\n"
          "  IR  an intron of one transcript that another retains in an exon\n"
          "Each event has a long form (blocks 1, 2, 3; block 2 is the alternative part) and a short\n"
          "form (blocks 1 and 3). Each form lies within an annotated transcript: blocks 1 and 3\n"
          "are as long as one transcript with block 2 and one without it both allow.\n"
          "\n"
          "Required:\n"
          "  -o PREFIX            write PREFIX.bed (the event database: NAME[L] and NAME[S] lines)\n"
          "                       and PREFIX.events.tsv (one line per event: blocks, gene, transcripts)\n"
          "Options:\n"
          "  -g FILE              genome FASTA, plain or compressed: also write PREFIX.forms.fa,\n"
          "                       the sequence of both forms of every event, to build an aligner index\n"
          "  -l, --max-flank INT  make blocks 1 and 3 at most INT bases long; 0 = no limit [0]\n"
          "  -t, --threads INT    threads [1]; the work is done on one, so any number gives the same files\n"
          "  -h, --help           print this help and exit\n"
          "  --version            print the version and exit\n"
          "\n"
          "Exit status: 0 when all files were written; 1 when the run failed, in which case no output\n"
          "file is written; 2 for a command line that cannot be used.\n",
          stdout);
    fflush(stdout);
}

// The first fault of a command line, printed unless -h or --version asks for something else.
struct UsageFault {
    std::string text;
    void set(const char* fmt, const char* what) {
        if (!text.empty()) return;
        char buf[512];
        snprintf(buf, sizeof buf, fmt, what);
        text = buf;
    }
};

Parsed parseOptions(int argc, char** argv, Settings& s) {
    static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {"max-flank", required_argument, nullptr, 'l'},
                                   {"threads", required_argument, nullptr, 't'},
                                   {nullptr, 0, nullptr, 0}};
    bool help = false, version = false;
    UsageFault fault;
    long long v = 0;
    opterr = 0;  // the messages below name the option as the user wrote it
    int c;
    while ((c = getopt_long(argc, argv, ":o:g:l:t:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'o': s.prefix = optarg; s.have_prefix = true; break;
            case 'g': s.genome = optarg; s.have_genome = true; break;
            case 'l':
                if (quillon::wholeNumber(optarg, 0, 1000000000, v)) s.events.max_flank = int32_t(v);
                else fault.set("-l/--max-flank '%s': not a whole number of bases (0 for no limit)", optarg);
                break;
            case 't':
                if (quillon::wholeNumber(optarg, 1, 1024, v)) s.threads = int(v);
                else fault.set("-t/--threads '%s': the number of threads is a whole number from 1 to 1024", optarg);
                break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            case ':': fault.set("option '%s' needs a value", argv[optind - 1]); break;
            default:
                if (optopt) {
                    const char word[3] = {'-', char(optopt), '\0'};
                    fault.set("unknown option '%s'", word);
                } else {
                    fault.set("unknown option '%s'", argv[optind - 1]);
                }
        }
    }
    if (help) return Parsed::help;
    if (version) return Parsed::version;
    if (fault.text.empty()) {
        if (optind == argc) fault.set("%s", "no annotation file given");
        else if (argc - optind > 1) fault.set("one annotation file at a time: '%s' is one too many", argv[optind + 1]);
        else if (!s.have_prefix) fault.set("%s", "the output prefix -o PREFIX is required");
        else if (s.prefix.empty()) fault.set("%s", "-o '': the output prefix is empty");
        else if (!quillon::namesAFile(s.prefix))
            fault.set("-o '%s': the prefix must end in a file name, such as results/run", s.prefix.c_str());
#ifndef QUILLON_EVENTS_GENOME
        else if (s.have_genome)
            fault.set("%s", "-g needs htslib, which this build lacks (install libhts-dev and pkg-config, then rebuild)");
#endif
    }
    if (!fault.text.empty()) return quillon::usageError(kProgram, "%s", fault.text.c_str());
    s.annotation = argv[optind];
    return Parsed::run;
}

// Fails when an output would replace the genome FASTA (the annotation is checked by its
// open file).
void refuseGenome(const std::string& out, const char* what, const std::string& genome) {
    struct stat o, g;
    if (stat(out.c_str(), &o) == 0 && stat(genome.c_str(), &g) == 0 && o.st_dev == g.st_dev && o.st_ino == g.st_ino)
        fail("%s '%s' is the genome FASTA '%s'; refusing to overwrite an input", what, out.c_str(), genome.c_str());
}

void warnings(const quillon::Annotation& a, size_t events) {
    if (a.overlapping > 0) {
        const quillon::Transcript& t = a.transcripts[a.first_overlapping];
        fprintf(stderr, "quillon.events: warning: %llu transcript%s exons that overlap (the first: '%s', line %llu); %s no events\n",
                (unsigned long long)a.overlapping, a.overlapping == 1 ? " has" : "s have", t.id.c_str(),
                (unsigned long long)t.line, a.overlapping == 1 ? "it gives" : "they give");
    }
    if (a.unstranded > 0) {
        const quillon::Transcript& t = a.transcripts[a.first_unstranded];
        fprintf(stderr, "quillon.events: warning: %llu transcript%s no strand (the first: '%s', line %llu); %s no events\n",
                (unsigned long long)a.unstranded, a.unstranded == 1 ? " has" : "s have", t.id.c_str(),
                (unsigned long long)t.line, a.unstranded == 1 ? "it gives" : "they give");
    }
    if (events == 0)
        fprintf(stderr, "quillon.events: warning: annotation file '%s' gives no events: no gene has two transcripts "
                        "that differ by an exon, a splice site or a retained intron\n", a.path.c_str());
}

void printSummary(const quillon::Annotation& a, const std::vector<quillon::Event>& events) {
    size_t n[4] = {};
    const char* codes[4] = {"CA", "AD", "AA", "IR"};
    for (const quillon::Event& e : events)
        for (int i = 0; i < 4; ++i)
            if (e.type[0] == codes[i][0] && e.type[1] == codes[i][1]) ++n[i];
    char line[256];
    auto plural = [](size_t k) { return k == 1 ? "" : "s"; };
    snprintf(line, sizeof line, "%zu event%s (CA %zu, AD %zu, AA %zu, IR %zu) from %zu transcript%s of %zu gene%s",
             events.size(), plural(events.size()), n[0], n[1], n[2], n[3], a.transcripts.size(),
             plural(a.transcripts.size()), a.genes.size(), plural(a.genes.size()));
    quillon::printLine(line);
}

int run(const Settings& s) {
    quillon::InputFile in;
    if (s.annotation == "-") {
        quillon::openInput(in, "/dev/stdin", "annotation file");
        in.path = "-";
    } else {
        quillon::openInput(in, s.annotation, "annotation file");
    }
    const std::string bed = s.prefix + ".bed", table = s.prefix + ".events.tsv", forms = s.prefix + ".forms.fa";
    if (s.have_genome) {
#ifdef QUILLON_EVENTS_GENOME
        quillon::checkGenomeReadable(s.genome);
#endif
        for (const std::string* out : {&bed, &table, &forms}) refuseGenome(*out, "output file", s.genome);
    }
    quillon::RunOutputs outputs;
    quillon::addInput(outputs, in);
    if (s.have_genome) quillon::addInputPath(outputs, s.genome, "genome FASTA");
    quillon::StagedOutput& bed_out = quillon::addOutput(outputs, bed, "event database");
    quillon::StagedOutput& table_out = quillon::addOutput(outputs, table, "event table");
    // Without a genome an older form sequence file would not be of these events.
    quillon::StagedOutput* forms_out = s.have_genome ? &quillon::addOutput(outputs, forms, "form sequence file") : nullptr;
    if (!s.have_genome) quillon::dropOnCommit(outputs, forms);
    quillon::lockPrefix(outputs, s.prefix);

    quillon::Annotation a;
    quillon::readAnnotation(in, a);
    const std::vector<quillon::Event> events = quillon::findEvents(a, s.events);

#ifdef QUILLON_EVENTS_GENOME
    quillon::Genome genome;
    if (s.have_genome) {
        quillon::openGenome(genome, s.genome, s.prefix);
        quillon::checkEventsOnGenome(genome, a, events);
    }
#endif

    quillon::writeEventFiles(bed_out, table_out, a, events);
#ifdef QUILLON_EVENTS_GENOME
    if (forms_out) quillon::writeForms(genome, a, events, *forms_out);
#endif
    // Every byte is written; only closing and renaming are left.
    quillon::commitOutputs(outputs);

    warnings(a, events.size());
    printSummary(a, events);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    // The help is the usage text.
    return quillon::finishMain(kProgram, parsed, printUsage, printUsage, [&] {
#ifdef QUILLON_EVENTS_GENOME
        hts_set_log_level(HTS_LOG_OFF);  // failures are reported here, one line each
#endif
        return run(settings);
    });
}
