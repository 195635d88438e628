// quillon.events: the event database of quillon.estimate from a genome annotation (GTF or
// GFF3), with a table of the events and, given the genome, the sequences of their forms.
//
// The run: options; the inputs opened and the outputs created under temporary names; the
// annotation read into transcripts; the events found and named; the genome checked against
// them; the database, the table and the form sequences written; all renamed into place.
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

// The have_ flags record that an option was given at all, which the strings alone cannot show: an
// absent -o and -o '' both leave prefix empty, yet parseOptions answers them with different
// messages.
struct Settings {
    std::string annotation, prefix, genome;
    bool have_prefix = false, have_genome = false;
    int threads = 1;
    quillon::EventSettings events;
    bool help = false, version = false;
};

// Lies just above the range of an unsigned char (0 to 255), so this code cannot equal the letter
// of a short option such as 'o' or 'g'.
constexpr int kVersion = 256;

// The options: their help lines and what each does with its value. The first is the required
// one, which the help lists apart.
const quillon::CliOption<Settings> kOptions[] = {
    {{'o', nullptr, "PREFIX",
      "write PREFIX.bed (the event database: NAME[L] and NAME[S] lines)\n"
      "and PREFIX.events.tsv (one line per event: blocks, gene, transcripts)"},
     quillon::storeText<Settings, &Settings::prefix, &Settings::have_prefix>},
    {{'g', nullptr, "FILE",
      "genome FASTA, plain or compressed: also write PREFIX.forms.fa,\n"
      "the sequence of both forms of every event, to build an aligner index"},
     quillon::storeText<Settings, &Settings::genome, &Settings::have_genome>},
    {{'l', "max-flank", "INT", "make blocks 1 and 3 at most INT bases long; 0 = no limit [0]"},
     [](Settings& s, const char* v) -> std::string {
         // The text returned is the fault, and an empty one means the value was taken. The upper
         // bound of 1000000000 also keeps the narrowing to int32_t lossless, as that type holds up
         // to 2147483647; raising the bound past that would break the cast.
         long long n = 0;
         if (!quillon::wholeNumber(v, 0, 1000000000, n))
             return std::string("-l/--max-flank '") + v + "': not a whole number of bases (0 for no limit)";
         s.events.max_flank = int32_t(n);
         return "";
     }},
    {{'t', "threads", "INT", "threads [1]; the work is done on one, so any number gives the same files"},
     [](Settings& s, const char* v) { return quillon::takeThreads(v, s.threads); }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};

// The option lines are generated from kOptions, so a new row there shows up here by itself. The 1
// given to optionGroups is the number of leading rows listed as required, so -o has to stay the
// first row.
void printUsage() {
    const std::vector<quillon::CliRow> rows = quillon::cliRows(kOptions);
    const quillon::CliLayout layout{23, false};
    const std::string text =
        "Usage: quillon.events [options] -o PREFIX ANNOTATION\n"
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
        "\n" +
        quillon::optionGroups(rows, 1, layout) +
        "\n"
        "Exit status: 0 when all files were written; 1 when the run failed, in which case no output\n"
        "file is written; 2 for a command line that cannot be used.\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// Help and version are looked at before any fault, so -h beside an unusable option still prints
// the help. The checks after that form one chain that runs only when parsing succeeded, and the
// first that applies gives the message.
Parsed parseOptions(int argc, char** argv, Settings& s) {
    std::vector<std::string> words;
    std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, words);
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (fault.empty()) {
        if (words.empty()) fault = "no annotation file given";
        else if (words.size() > 1) fault = "one annotation file at a time: '" + words[1] + "' is one too many";
        else if (!s.have_prefix) fault = "the output prefix -o PREFIX is required";
        else if (s.prefix.empty()) fault = "-o '': the output prefix is empty";
        else if (!quillon::namesAFile(s.prefix))
            fault = "-o '" + s.prefix + "': the prefix must end in a file name, such as results/run";
#ifndef QUILLON_EVENTS_GENOME
        else if (s.have_genome)
            fault = "-g needs htslib, which this build lacks (install libhts-dev and pkg-config, then rebuild)";
#endif
    }
    if (!fault.empty()) return quillon::usageError(kProgram, "%s", fault.c_str());
    // The chain above has left exactly one word by now, so index 0 exists.
    s.annotation = words[0];
    return Parsed::run;
}

// Fails when an output would replace the genome FASTA (the annotation is checked by its
// open file).
void refuseGenome(const std::string& out, const char* what, const std::string& genome) {
    // Comparing device and inode numbers finds the same file behind another spelling, a symbolic
    // link or a hard link, which comparing paths would miss. An output that does not exist yet
    // makes the first stat fail and so passes.
    struct stat o, g;
    if (stat(out.c_str(), &o) == 0 && stat(genome.c_str(), &g) == 0 && o.st_dev == g.st_dev && o.st_ino == g.st_ino)
        fail("%s '%s' is the genome FASTA '%s'; refusing to overwrite an input", what, out.c_str(), genome.c_str());
}

// Each first_ index is used only when its count is above zero, since without such a transcript
// there is none to name.
void warnings(const quillon::Annotation& a, size_t events) {
    if (a.overlapping > 0) {
        const quillon::Transcript& t = a.transcripts[a.first_overlapping];
        quillon::printNote("quillon.events", "warning: %llu transcript%s exons that overlap (the first: '%s', line %llu); %s no events",
                (unsigned long long)a.overlapping, a.overlapping == 1 ? " has" : "s have", t.id.c_str(),
                (unsigned long long)t.line, a.overlapping == 1 ? "it gives" : "they give");
    }
    if (a.unstranded > 0) {
        const quillon::Transcript& t = a.transcripts[a.first_unstranded];
        quillon::printNote("quillon.events", "warning: %llu transcript%s no strand (the first: '%s', line %llu); %s no events",
                (unsigned long long)a.unstranded, a.unstranded == 1 ? " has" : "s have", t.id.c_str(),
                (unsigned long long)t.line, a.unstranded == 1 ? "it gives" : "they give");
    }
    // Finding no events is a warning and not a failure: the files are already in place and the
    // exit status stays 0.
    if (events == 0)
        quillon::printNote("quillon.events", "warning: annotation file '%s' gives no events: no gene has two transcripts "
                        "that differ by an exon, a splice site or a retained intron", a.path.c_str());
}

void printSummary(const quillon::Annotation& a, const std::vector<quillon::Event>& events) {
    // The counters run parallel to codes, so n[0] counts CA and n[3] counts IR; the snprintf below
    // relies on that order.
    size_t n[4] = {};
    const char* codes[4] = {"CA", "AD", "AA", "IR"};
    for (const quillon::Event& e : events)
        for (int i = 0; i < 4; ++i)
            if (e.type[0] == codes[i][0] && e.type[1] == codes[i][1]) ++n[i];
    // Large enough for any counts: the fixed text and plural endings take at most 56 characters
    // and seven 64-bit numbers at most 20 digits each, 196 in all.
    char line[256];
    auto plural = [](size_t k) { return k == 1 ? "" : "s"; };
    snprintf(line, sizeof line, "%zu event%s (CA %zu, AD %zu, AA %zu, IR %zu) from %zu transcript%s of %zu gene%s",
             events.size(), plural(events.size()), n[0], n[1], n[2], n[3], a.transcripts.size(),
             plural(a.transcripts.size()), a.genes.size(), plural(a.genes.size()));
    quillon::printLine(line);
}

int run(const Settings& s) {
    quillon::InputFile in;
    // Standard input is opened through its device path, then path is set back to the word the user
    // typed.
    if (s.annotation == "-") {
        quillon::openInput(in, "/dev/stdin", "annotation file");
        in.path = "-";
    } else {
        quillon::openInput(in, s.annotation, "annotation file");
    }
    // With -o results/run these are results/run.bed, results/run.events.tsv and
    // results/run.forms.fa.
    const std::string bed = s.prefix + ".bed", table = s.prefix + ".events.tsv", forms = s.prefix + ".forms.fa";
    if (s.have_genome) {
#ifdef QUILLON_EVENTS_GENOME
        quillon::checkGenomeReadable(s.genome);
#endif
        // Runs before any output is added, so a clash with the genome ends the run before the
        // outputs are touched.
        for (const std::string* out : {&bed, &table, &forms}) refuseGenome(*out, "output file", s.genome);
    }
    quillon::RunOutputs outputs;
    quillon::addInput(outputs, in);
    if (s.have_genome) quillon::addInputPath(outputs, s.genome, "genome FASTA");
    // This reference and the next are kept while further outputs are added, so RunOutputs must not
    // move its entries when it grows.
    quillon::StagedOutput& bed_out = quillon::addOutput(outputs, bed, "event database");
    quillon::StagedOutput& table_out = quillon::addOutput(outputs, table, "event table");
    // Without a genome an older form sequence file would not be of these events.
    quillon::StagedOutput* forms_out = s.have_genome ? &quillon::addOutput(outputs, forms, "form sequence file") : nullptr;
    if (!s.have_genome) quillon::dropOnCommit(outputs, forms);
    quillon::lockPrefix(outputs, s.prefix);

    // The events are handed on together with this annotation in each later step, so it must stay
    // unchanged once findEvents has run.
    quillon::Annotation a;
    quillon::readAnnotation(in, a);
    const std::vector<quillon::Event> events = quillon::findEvents(a, s.events);

#ifdef QUILLON_EVENTS_GENOME
    // Declared outside the condition because writeForms needs it after the event files are
    // written. Without -g it is never opened.
    quillon::Genome genome;
    if (s.have_genome) {
        quillon::openGenome(genome, s.genome, s.prefix);
        // Comes before the first write, so events that do not fit the genome stop the run early.
        quillon::checkEventsOnGenome(genome, a, events);
    }
#endif

    quillon::writeEventFiles(bed_out, table_out, a, events);
#ifdef QUILLON_EVENTS_GENOME
    // forms_out is non-null exactly when -g was given, which is also when genome was opened above.
    if (forms_out) quillon::writeForms(genome, a, events, *forms_out);
#endif
    // Every byte is written; only closing and renaming are left.
    quillon::commitOutputs(outputs);

    // Warnings and summary follow the commit, so the summary line is printed only for a run whose
    // files are in place.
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
        // Set before run starts, and so before the genome is opened.
        hts_set_log_level(HTS_LOG_OFF);  // failures are reported here, one line each
#endif
        return run(settings);
    });
}
