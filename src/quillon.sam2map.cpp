// quillon.sam2map: the end-1 and end-2 mapping files of quillon.estimate from the alignments of
// paired-end reads against the form sequences of an event database (SAM, BAM or CRAM), or with
// --db from their alignments against the genome.
//
// The run: options; the alignment file opened and its header read; the outputs created; every
// record handed to the converter, whose lines go to the files in large writes; the warnings.
#include <htslib/bgzf.h>
#include <htslib/cram.h>
#include <htslib/hts.h>
#include <htslib/hfile.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "cli.h"
#include "io.h"
#include "qc.h"
#include "genome_records.h"
#include "sam2map.h"

namespace {

using quillon::fail;
using quillon::Parsed;
using quillon::usageError;
using quillon::wholeNumber;

constexpr const char* kProgram = "quillon.sam2map";

constexpr size_t kWriteSize = size_t(1) << 20;  // bytes of lines gathered before they are written

struct Settings {
    std::string input, out1, out2, prefix, reference, fzm;
    std::string db;  // with --db: the alignments are against the genome, projected onto its forms
    std::string gtf;  // with --gtf: the annotation of the database, for PREFIX.tx
    bool have_out1 = false, have_out2 = false, have_prefix = false, have_fzm = false, gzip = false;
    std::string qc;  // the run's quality record
    bool have_qc = false;
    bool have_strand = false, have_clips = false;  // given: they go with --db only
    int threads = 1;  // in all: the main one and those decompressing the input
    quillon::Sam2mapSettings convert;
    bool help = false, version = false;
};

// Read pairs the fragment-size estimate needs at least.
constexpr uint64_t kMinFragmentPairs = 1000;

constexpr int kFzmOption = 256, kVersion = 257, kQcOption = 258, kDbOption = 259, kStrandOption = 260,
              kClipsOption = 261, kDuplicatesOption = 262, kGtfOption = 263;

// The options: their help lines and what each does with its value.
const quillon::CliOption<Settings> kOptions[] = {
    {{'o', "out", "PREFIX", "write PREFIX_1.txt and PREFIX_2.txt (PREFIX_1.txt.gz and PREFIX_2.txt.gz with -z)"},
     [](Settings& s, const char* v) -> std::string {
         s.prefix = v;
         s.have_prefix = true;
         return "";
     }},
    {{'1', "end1", "FILE", "the end-1 mapping file (with -2, instead of -o)"}, [](Settings& s, const char* v) -> std::string {
         s.out1 = v;
         s.have_out1 = true;
         return "";
     }},
    {{'2', "end2", "FILE", "the end-2 mapping file (with -1, instead of -o)"}, [](Settings& s, const char* v) -> std::string {
         s.out2 = v;
         s.have_out2 = true;
         return "";
     }},
    {{kFzmOption, "fzm", "FILE",
      "also write the library's fragment-size distribution (FZM, for\n"
      "quillon.estimate -f), from the pairs whose ends lie on one form"},
     [](Settings& s, const char* v) -> std::string {
         s.fzm = v;
         s.have_fzm = true;
         return "";
     }},
    {{kQcOption, "qc", "FILE",
      "also write the run's quality record (pairs, read length, fragment\n"
      "sizes, warnings) for quillon.qc"},
     [](Settings& s, const char* v) -> std::string {
         s.qc = v;
         s.have_qc = true;
         return "";
     }},
    {{'p', "hit-prefix", "TEXT", "prefix of every hit, without '/' or ',' [form]"},
     [](Settings& s, const char* v) -> std::string {
         if (!quillon::validHitPrefix(v))
             return std::string("-p '") + v + "': a hit prefix cannot hold '/', ',' or control characters";
         s.convert.hit_prefix = v;
         return "";
     }},
    {{'m', "max-hits", "INT", "write at most INT hits per read end, the first in input order; 0 = all [0]"},
     [](Settings& s, const char* v) -> std::string {
         long long n = 0;
         if (!wholeNumber(v, 0, 0xffffffffLL, n)) return std::string("-m '") + v + "': not a count of hits";
         s.convert.max_hits = uint32_t(n);
         return "";
     }},
    {{'e', "indel-end", "INT",
      "leave out alignments with an insertion or deletion within INT bases\nof either end of the read; 0 keeps them [10]"},
     [](Settings& s, const char* v) -> std::string {
         long long n = 0;
         if (!wholeNumber(v, 0, 1000000, n)) return std::string("-e '") + v + "': not a number of bases";
         s.convert.indel_end = uint32_t(n);
         return "";
     }},
    {{'z', "gzip", nullptr, "compress the mapping files with gzip"}, [](Settings& s, const char*) -> std::string {
         s.gzip = true;
         return "";
     }},
    {{'T', "reference", "FILE", "reference FASTA of a CRAM input: the sequences it was written against"},
     [](Settings& s, const char* v) -> std::string {
         s.reference = v;
         return "";
     }},
    {{kDbOption, "db", "FILE",
      "the event database (BED12, quillon.events): the alignments are against the\n"
      "genome and are projected onto the forms of its events"},
     [](Settings& s, const char* v) -> std::string {
         s.db = v;
         return "";
     }},
    {{kGtfOption, "gtf", "FILE",
      "with --db: the annotation (GTF or GFF3) the database was made from; also\n"
      "write PREFIX.tx, each event's ratio from the abundances of its transcripts"},
     [](Settings& s, const char* v) -> std::string {
         if (*v == '\0') return "--gtf needs a file name, not an empty word";
         s.gtf = v;
         return "";
     }},
    {{kStrandOption, "strand", "RULE",
      "with --db: auto, none, fr (end 1 on the gene's strand) or rf (end 1 on the\n"
      "other, as dUTP libraries); auto decides from the first 100000 pairs [auto]"},
     [](Settings& s, const char* v) -> std::string {
         const std::string w = v;
         if (w == "auto") s.convert.strand = quillon::StrandRule::automatic;
         else if (w == "none") s.convert.strand = quillon::StrandRule::none;
         else if (w == "fr") s.convert.strand = quillon::StrandRule::fr;
         else if (w == "rf") s.convert.strand = quillon::StrandRule::rf;
         else return "--strand '" + w + "': the rule is auto, none, fr or rf";
         s.have_strand = true;
         return "";
     }},
    {{kClipsOption, "soft-clips", "RULE",
      "with --db: extend (clipped bases lie on along the form) or drop (clipped\n"
      "alignments lie on no form) [extend]"},
     [](Settings& s, const char* v) -> std::string {
         const std::string w = v;
         if (w == "extend") s.convert.clips = quillon::ClipRule::extend;
         else if (w == "drop") s.convert.clips = quillon::ClipRule::drop;
         else return "--soft-clips '" + w + "': the rule is extend or drop";
         s.have_clips = true;
         return "";
     }},
    {{kDuplicatesOption, "skip-duplicates", nullptr, "leave out the read pairs flagged as duplicates"},
     [](Settings& s, const char*) -> std::string {
         s.convert.skip_duplicates = true;
         return "";
     }},
    {{'t', "threads", "INT", "threads in all, the others decompressing the input [1]"},
     [](Settings& s, const char* v) { return quillon::takeThreads(v, s.threads); }},
    {{'@', nullptr, "INT", "extra threads to decompress the input, as samtools counts them [0]"},
     [](Settings& s, const char* v) -> std::string {
         long long n = 0;
         if (!wholeNumber(v, 0, quillon::kMaxThreads - 1, n))
             return std::string("-@ '") + v + "': the number of extra threads must be a whole number from 0 to " +
                    std::to_string(quillon::kMaxThreads - 1);
         s.threads = int(n) + 1;
         return "";
     }},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};

void printUsage() {
    const std::string text = "Usage: quillon.sam2map [options] -o PREFIX ALIGNMENTS\n"
                             "       quillon.sam2map [options] -1 END1 -2 END2 ALIGNMENTS\n"
                             "       quillon.sam2map --db EVENTS.bed [options] -o PREFIX GENOME_ALIGNMENTS\n"
                             "\n"
                             "Writes the end-1 and end-2 mapping files of quillon.estimate from the alignments of\n"
                             "paired-end reads against the form sequences of an event database, or with --db against\n"
                             "the genome. ALIGNMENTS is a SAM, BAM or CRAM file, or - for standard input, with the\n"
                             "records of each read together (as aligners write them, or as 'samtools collate' leaves\n"
                             "them); with --db it may also be sorted by position.\n"
                             "\n"
                             "Options:\n" +
                             quillon::optionsHelp(quillon::cliRows(kOptions), quillon::CliLayout{23, false});
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void printHelp() {
    printUsage();
    fputs("\n"
          "Outputs: one line per read pair in each mapping file, in the order of the input: the read\n"
          "name, the sequence of the end, the number of hits and the hit list PREFIX/NAME:POS followed\n"
          "by the strand (F or R) and the edit distance (0-9); an end without hits ends in NM. With\n"
          "--fzm, the fragment-size table (a header line, then line i+2 the probability of i bases),\n"
          "and its mean, standard deviation and number of pairs on standard error.\n"
          "\n"
          "Exit status: 0 when every output was written whole, 1 when the run failed (including an\n"
          "input without alignment records and, with --fzm, fewer than 1000 usable pairs), 2 for a\n"
          "bad command line.\n",
          stdout);
    fflush(stdout);
}

bool nameLike(const std::string& prefix) { return quillon::namesAFile(prefix); }

Parsed parseOptions(int argc, char** argv, Settings& s) {
    std::vector<std::string> words;
    const std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, words);
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (!fault.empty()) return usageError(kProgram, "%s", fault.c_str());
    if (words.empty()) return usageError(kProgram, "%s", "no alignment file given (name one, or - for standard input)");
    if (words.size() > 1) return usageError(kProgram, "one alignment file at a time: '%s' is one too many", words[1].c_str());
    s.input = words[0];
    if (s.have_prefix && (s.have_out1 || s.have_out2))
        return usageError(kProgram, "%s", "give the output names with -o PREFIX or with -1 and -2, not both");
    if (!s.have_prefix && !(s.have_out1 && s.have_out2)) {
        if (s.have_out1 || s.have_out2) return usageError(kProgram, "%s", "-1 and -2 go together");
        return usageError(kProgram, "%s", "no output names: give -o PREFIX, or -1 FILE and -2 FILE");
    }
    if (s.have_prefix && !nameLike(s.prefix))
        return usageError(kProgram, "-o '%s': the prefix must end in a file name, such as results/run", s.prefix.c_str());
    if (s.have_fzm && !nameLike(s.fzm)) return usageError(kProgram, "--fzm '%s': not a file name", s.fzm.c_str());
    if (s.have_qc && !nameLike(s.qc)) return usageError(kProgram, "--qc '%s': not a file name", s.qc.c_str());
    if (s.db.empty() && (s.have_strand || s.have_clips))
        return usageError(kProgram, "%s", "--strand and --soft-clips go with --db (alignments against the genome)");
    if (!s.gtf.empty() && s.db.empty())
        return usageError(kProgram, "%s", "--gtf goes with --db (alignments against the genome)");
    if (s.gtf == "-" && s.input == "-")
        return usageError(kProgram, "%s", "the annotation and the alignments cannot both come from standard input");
    if (!s.gtf.empty() && !s.have_prefix)
        return usageError(kProgram, "%s", "--gtf writes PREFIX.tx beside the mapping files: give them with -o PREFIX");
    if (s.have_prefix) {
        const char* ext = s.gzip ? ".txt.gz" : ".txt";
        s.out1 = s.prefix + "_1" + ext;
        s.out2 = s.prefix + "_2" + ext;
    }
    s.convert.fragments = s.have_fzm;
    return Parsed::run;
}

struct AlignmentInput {
    samFile* fp = nullptr;
    sam_hdr_t* header = nullptr;
    bam1_t* record = nullptr;
    // Plain SAM from a pipe: whether the line of the last record read ended in a line feed. A
    // SAM record cut inside its tags still parses, so only the missing line feed tells.
    bool watch_line_ends = false;
    bool line_whole = true;

    AlignmentInput() = default;
    AlignmentInput(const AlignmentInput&) = delete;
    AlignmentInput& operator=(const AlignmentInput&) = delete;
    // Each handle is tested, as openAlignments fills them one by one and can stop in between. The
    // file is closed last, after the record and header read from it.
    ~AlignmentInput() {
        if (record) bam_destroy1(record);
        if (header) sam_hdr_destroy(header);
        if (fp) sam_close(fp);
    }
};

// A mapping file, plain or gzip-compressed; every write and the close are checked.
struct MapFile {
    std::string path;
    // Names the file's role in error messages. The pointer is kept and not the text, so it must
    // outlive the object; createMap is called with string literals.
    const char* what = "";
    int fd = -1;           // plain, or owned by gz once that is open
    gzFile gz = nullptr;

    MapFile() = default;
    MapFile(const MapFile&) = delete;
    MapFile& operator=(const MapFile&) = delete;
    // The way out for a run that stops early: it releases the file but reports nothing. After
    // closeMap both handles are reset, and this does nothing.
    ~MapFile() {
        // gzclose also closes the descriptor underneath, so the plain close must be left out when
        // gz is open.
        if (gz) gzclose(gz);
        else if (fd >= 0) ::close(fd);
    }
};

// gzip level 3: nearly as fast as level 1 on mapping lines and a third smaller; the default
// level 6 is three times slower, which would make compression the longest part of a run.
constexpr const char* kGzipMode = "wb3";

// An error number of 0 is shown as EIO, so the message does not end in "Success".
[[noreturn]] void cannotWrite(const MapFile& f, int err) {
    fail("cannot write %s '%s': %s", f.what, f.path.c_str(), strerror(err ? err : EIO));
}

// The reason zlib gives for a failed write or close.
[[noreturn]] void cannotWriteGzip(const MapFile& f, int zerr) {
    // Z_ERRNO means that a file operation below zlib failed and errno holds the reason, so no call
    // that could change errno may come before this.
    if (zerr == Z_ERRNO) cannotWrite(f, errno);
    fail("cannot write %s '%s': %s", f.what, f.path.c_str(),
         zerr == Z_MEM_ERROR ? "out of memory" : "compression failed");
}

// Writes the mapping file through the staged output's descriptor, which it takes over: the
// file is renamed into place with the run's other outputs once closeMap has closed it.
void createMap(MapFile& f, quillon::StagedOutput& staged, bool gzip) {
    f.path = staged.path;
    f.what = staged.what.c_str();
    f.fd = staged.fd;
    staged.fd = -1;
    if (gzip) {
        f.gz = gzdopen(f.fd, kGzipMode);
        if (!f.gz) fail("cannot create %s '%s': out of memory", f.what, f.path.c_str());
        if (gzbuffer(f.gz, 1u << 17) != 0) fail("cannot create %s '%s': out of memory", f.what, f.path.c_str());
    }
}

// Writes the whole text or fails, then empties the string, so the converter can go on appending to
// the same one.
void writeMap(MapFile& f, std::string& text) {
    if (f.gz) {
        // The text is at most a little more than kWriteSize, far below what gzwrite takes at once.
        if (!text.empty() && gzwrite(f.gz, text.data(), unsigned(text.size())) == 0) {
            // gzwrite returns 0 for a failure and also for a length of 0, hence the test for empty
            // text above. The actual reason has to be fetched with gzerror.
            int zerr = Z_OK;
            gzerror(f.gz, &zerr);
            cannotWriteGzip(f, zerr);
        }
    } else {
        // write may take fewer bytes than offered: of 1000000 bytes it may accept 400000, and the
        // next pass then offers the other 600000 from that offset.
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
            // A signal interrupted the call before any byte was taken, so the same piece is
            // offered again.
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 counts as an error too; going on would repeat the same call without
            // progress.
            if (n <= 0) cannotWrite(f, n < 0 ? errno : EIO);
            done += size_t(n);
        }
    }
    text.clear();
}

// Closing by hand and not through the destructor is what makes late write errors visible. Each
// file is closed this way once, after its last writeMap.
void closeMap(MapFile& f) {
    if (f.gz) {
        gzFile gz = f.gz;
        // Reset before the close, so that the destructor does not close the same handle again if
        // the close fails.
        f.gz = nullptr;
        f.fd = -1;  // closed with gz
        // Compressed data still held by zlib is written here, so a full disk may show up only now.
        int zerr = gzclose(gz);
        if (zerr != Z_OK) cannotWriteGzip(f, zerr);
    } else {
        int fd = f.fd;
        f.fd = -1;
        // The system may report a delayed write error at close, and the file is then not complete.
        if (::close(fd) != 0) cannotWrite(f, errno);
    }
}

// The outputs of the run, each compared with the alignment file and with the others by what it
// names; then the lock of the prefix (or of the end-1 file's name).
void stageOutputs(quillon::RunOutputs& outputs, const Settings& s) {
    if (s.out1 == s.out2) fail("the end-1 and end-2 mapping files are both '%s'", s.out1.c_str());
    if (s.input != "-") quillon::addInputPath(outputs, s.input, "alignment file");
    if (!s.db.empty()) quillon::addInputPath(outputs, s.db, "event database");
    if (!s.gtf.empty() && s.gtf != "-") quillon::addInputPath(outputs, s.gtf, "annotation");
    quillon::addOutput(outputs, s.out1, "end-1 mapping file");
    quillon::addOutput(outputs, s.out2, "end-2 mapping file");
    if (s.have_fzm) quillon::addOutput(outputs, s.fzm, "FZM file");
    if (s.have_qc) quillon::addOutput(outputs, s.qc, "quality record");
    if (!s.gtf.empty()) quillon::addOutput(outputs, s.prefix + ".tx", "transcript estimate");
    // A transcript estimate of an older run would pass for one of these mapping files.
    else if (s.have_prefix) quillon::dropOnCommit(outputs, s.prefix + ".tx");
    quillon::lockPrefix(outputs, s.have_prefix ? s.prefix : s.out1);
}

[[noreturn]] void cutLastLine(const char* path) {
    fail("cannot read alignment file '%s': its last line has no line feed, so its last record may be cut short "
         "(truncated?)",
         path);
}

// After a record of a plain SAM read from a pipe: its line ended in a line feed when the byte
// before the reader's place is one (the reader moves the unread bytes to the front of its buffer
// only when it needs more, which for a whole line it did not).
void noteLineEnd(AlignmentInput& in) {
    const hFILE* h = in.fp->fp.hfile;
    in.line_whole = h->begin > h->buffer && h->begin[-1] == '\n';
}

void openAlignments(AlignmentInput& in, const Settings& s) {
    const char* path = s.input.c_str();
    errno = 0;
    in.fp = sam_open(path, "r");
    if (!in.fp && errno == ENOEXEC) fail("alignment file '%s' is not SAM, BAM or CRAM (unknown format)", path);
    if (!in.fp) fail("cannot open alignment file '%s': %s", path, strerror(errno ? errno : EINVAL));
    const htsFormat* format = hts_get_format(in.fp);
    if (format->format == empty_format) fail("alignment file '%s' is empty", path);
    if (format->format != sam && format->format != bam && format->format != cram) {
        char* what = hts_format_description(format);
        std::string shown = what ? what : "an unknown format";
        free(what);
        fail("alignment file '%s' is not SAM, BAM or CRAM but %s", path, shown.c_str());
    }
    if (!s.reference.empty()) {
        // The sequences of a CRAM come from this FASTA rather than from wherever the checksums
        // of its header lead (REF_PATH, which by default names a server).
        if (access(s.reference.c_str(), R_OK) != 0)
            fail("cannot open reference FASTA '%s': %s", s.reference.c_str(), strerror(errno));
        if (hts_set_fai_filename(in.fp, s.reference.c_str()) != 0)
            fail("cannot use reference FASTA '%s' for alignment file '%s'", s.reference.c_str(), path);
    }
    // A plain SAM file has nothing to decompress; its last line is checked for its line feed here
    // when it is a file, and record by record when it is a pipe (which needs the one reader).
    const bool plain_sam = format->format == sam && format->compression == no_compression;
    struct stat st;
    const bool regular = s.input != "-" && stat(path, &st) == 0 && S_ISREG(st.st_mode);
    if (plain_sam && regular && st.st_size > 0) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        char last = '\n';
        const bool got = fd >= 0 && pread(fd, &last, 1, st.st_size - 1) == 1;
        if (fd >= 0) ::close(fd);
        if (got && last != '\n') cutLastLine(path);
    }
    in.watch_line_ends = plain_sam && !regular;
    if (s.threads > 1 && !in.watch_line_ends && hts_set_threads(in.fp, s.threads - 1) != 0)
        fail("cannot start %d threads (%d decompressing alignment file '%s'); try fewer with -t", s.threads,
             s.threads - 1, path);
    in.header = sam_hdr_read(in.fp);
    if (!in.header) fail("cannot read alignment file '%s': its header is missing or corrupt", path);
    // A BAM or CRAM file ends with a marker; without it the file was cut short, maybe at a block
    // boundary where reading would stop as if at the end. A pipe cannot be checked (result 2).
    int eof = 1;
    if (format->format == bam) eof = bgzf_check_EOF(in.fp->fp.bgzf);
    if (format->format == cram) eof = cram_check_EOF(in.fp->fp.cram);
    if (eof == 0) fail("cannot read alignment file '%s': it has no end-of-file marker (truncated?)", path);
    in.record = bam_init1();
    if (!in.record) throw std::bad_alloc();
}

// The run's closing lines for standard error, after the program's name: its figures, and its
// warnings, which begin with "warning: " and go into its quality record too.
std::vector<std::string> warn(const quillon::Converter& c, const sam_hdr_t* header, const Settings& s) {
    const quillon::Sam2mapCounts& n = c.counts;
    std::vector<std::string> said;
    const auto line = [&](const char* lead, const char* fmt, auto... args) {
        char buf[1024];
        snprintf(buf, sizeof buf, fmt, args...);
        said.emplace_back(std::string(lead) + buf);
    };
    const auto tell = [&](const char* fmt, auto... args) { line("", fmt, args...); };
    const auto say = [&](const char* fmt, auto... args) { line("warning: ", fmt, args...); };
    if (n.duplicate_pairs > 0)
        tell("%llu read pair%s flagged as duplicates %s left out (--skip-duplicates)",
             (unsigned long long)n.duplicate_pairs, n.duplicate_pairs == 1 ? "" : "s", n.duplicate_pairs == 1 ? "was" : "were");
    if (c.db) {
        const std::vector<std::string> missing = quillon::chromsNotInHeader(*c.db, c.chrom_of_tid);
        if (!missing.empty())
            say("%zu of the %zu sequences of '%s' (such as '%s') %s no reference of the alignments: %s events get no reads",
                missing.size(), c.db->chroms.size(), s.db.c_str(), missing[0].c_str(), missing.size() == 1 ? "is" : "are",
                missing.size() == 1 ? "its" : "their");
        // What the projection did, and what the pairing of a sorted input needed.
        tell("%llu alignment%s lie on forms of '%s', %llu on none; %llu read pairs written", (unsigned long long)n.projected,
             n.projected == 1 ? "" : "s", s.db.c_str(), (unsigned long long)n.not_projected, (unsigned long long)n.pairs);
        if (c.by_coordinate)
            tell("sorted by position: at most %llu read pair%s waited for %s mates at once", (unsigned long long)n.peak_waiting,
                 n.peak_waiting == 1 ? "" : "s", n.peak_waiting == 1 ? "its" : "their");
        if (n.unpaired_left > 0)
            say("%llu read pair%s had fewer records than their NH tags say (a mate or an alignment missing from the "
                "file); written with what came",
                (unsigned long long)n.unpaired_left, n.unpaired_left == 1 ? "" : "s");
        if (n.orphans > 0)
            say("%llu read name%s had secondary records only, after %s pair was complete by its NH tags (or without a "
                "primary record); left out",
                (unsigned long long)n.orphans, n.orphans == 1 ? "" : "s", n.orphans == 1 ? "its" : "their");
        if (n.soft_clipped > 0)
            tell("%llu soft-clipped alignment%s on forms: the clipped bases were laid on along the form (--soft-clips)",
                 (unsigned long long)n.soft_clipped, n.soft_clipped == 1 ? "" : "s");
        if (n.wrong_strand > 0)
            tell("%llu hit%s on the other strand of %s gene left out", (unsigned long long)n.wrong_strand,
                 n.wrong_strand == 1 ? "" : "s", n.wrong_strand == 1 ? "its" : "their");
        if (n.indel_skipped > 0)
            say("%llu alignment%s with an insertion or deletion within %u bases of an end of the read %s left out (-e 0 "
                "keeps them)",
                (unsigned long long)n.indel_skipped, n.indel_skipped == 1 ? "" : "s", s.convert.indel_end,
                n.indel_skipped == 1 ? "was" : "were");
        if (n.limited_ends > 0)
            say("%llu read end%s had more hits than the limit of %u (-m)", (unsigned long long)n.limited_ends,
                n.limited_ends == 1 ? "" : "s", s.convert.max_hits);
        return said;
    }
    if (n.not_form > 0)
        say("%llu alignment%s on references without a form name NAME[F...] (such as '%s') %s left out",
            (unsigned long long)n.not_form, n.not_form == 1 ? "" : "s", sam_hdr_tid2name(header, n.first_not_form),
            n.not_form == 1 ? "was" : "were");
    if (n.indel_skipped > 0)
        say("%llu alignment%s with an insertion or deletion within %u bases of an end of the read %s left out (-e 0 "
            "keeps them)",
            (unsigned long long)n.indel_skipped, n.indel_skipped == 1 ? "" : "s", s.convert.indel_end,
            n.indel_skipped == 1 ? "was" : "were");
    if (n.soft_clipped > 0)
        say("%llu alignment record%s %s soft-clipped, so %s position%s where the alignment starts, not the read; align "
            "end to end (bowtie2 without --local)",
            (unsigned long long)n.soft_clipped, n.soft_clipped == 1 ? "" : "s", n.soft_clipped == 1 ? "is" : "are",
            n.soft_clipped == 1 ? "its" : "their", n.soft_clipped == 1 ? " is" : "s are");
    if (n.limited_ends > 0)
        say("%llu read end%s had more hits than the limit of %u (-m); the first %u %s written",
            (unsigned long long)n.limited_ends, n.limited_ends == 1 ? "" : "s", s.convert.max_hits, s.convert.max_hits,
            s.convert.max_hits == 1 ? "was" : "were");
    if (n.hits > 0 && n.several_hits == 0)
        say("%s", "no read end has more than one hit; quillon.estimate needs every place a read aligns to: align "
                  "with several hits per read (bowtie2 -k 20)");
    return said;
}

// The value of a tag of the first @SQ line that has it, or "".
std::string firstSqTag(sam_hdr_t* header, const char* key) {
    std::string value;
    kstring_t ks = KS_INITIALIZE;
    const int n = sam_hdr_count_lines(header, "SQ");
    // Stops at the first line that has a value, so one @SQ line without the tag does not hide that
    // of the next.
    for (int i = 0; i < n && value.empty(); ++i)
        if (sam_hdr_find_tag_pos(header, "SQ", i, key, &ks) == 0) value = ks_str(&ks);
    // ks is one buffer reused for each lookup and freed once; value holds a copy by then.
    ks_free(&ks);
    return value;
}

[[noreturn]] void readFailure(const AlignmentInput& in, const Settings& s, uint64_t record) {
    const char* path = s.input.c_str();
    // Records name their reference by its number in the header: without @SQ lines none can be read.
    if (sam_hdr_nref(in.header) == 0)
        fail("cannot read alignment file '%s': no reference sequences in the header (no @SQ lines), which record %llu "
             "needs; keep the header when writing it (samtools view -h, bowtie2 without --no-hd)",
             path, (unsigned long long)record);
    if (hts_get_format(in.fp)->format != cram)
        fail("cannot read alignment file '%s': record %llu is corrupt or truncated", path, (unsigned long long)record);
    // A CRAM record holds its bases as differences to the reference: most often it is that
    // reference which is missing.
    if (!s.reference.empty())
        fail("cannot read alignment file '%s': record %llu cannot be decoded against the reference FASTA '%s' given "
             "with -T (is it the FASTA the CRAM file was written against?), or is corrupt",
             path, (unsigned long long)record, s.reference.c_str());
    std::string ur = firstSqTag(in.header, "UR");
    if (ur.rfind("file://", 0) == 0) ur.erase(0, 7);
    else if (ur.rfind("file:", 0) == 0) ur.erase(0, 5);
    const std::string m5 = firstSqTag(in.header, "M5");
    std::string looked;
    if (!ur.empty() && access(ur.c_str(), R_OK) != 0)
        looked = "the FASTA '" + ur + "' that its header names (UR), which is missing";
    else if (!m5.empty())
        looked = "its sequences by their checksums (M5 " + m5 + (ur.empty() ? "" : ", and in '" + ur + "' (UR)") +
                 "), which REF_PATH does not hold";
    else
        looked = "its sequences, which its header does not locate (no UR or M5)";
    fail("cannot read alignment file '%s': record %llu needs the reference the CRAM file was written against; "
         "htslib looked for %s: give the form sequences with -T FASTA",
         path, (unsigned long long)record, looked.c_str());
}

// After the last record: the input was whole. A BAM cut at a block boundary reads as if it ended
// there, and only the missing end-of-file block tells; a pipe cannot be checked before the
// reading (openAlignments checks a file), so this looks at the last block read, piped or not.
void checkWhole(const AlignmentInput& in, const Settings& s) {
    const htsFormat* format = hts_get_format(in.fp);
    const bool blocks = format->format == bam || (format->format == sam && format->compression == bgzf);
    if (blocks && in.fp->fp.bgzf->no_eof_block)
        fail("cannot read alignment file '%s': it has no end-of-file marker (truncated?)", s.input.c_str());
    if (in.watch_line_ends && !in.line_whole) cutLastLine(s.input.c_str());
}

// The line of standard error on the transcript estimate.
std::string txSummaryLines(const quillon::TxSummary& t, const Settings& s) {
    char line[768];
    snprintf(line, sizeof line,
             "transcript estimate written to '%s.tx': %llu read pairs, %llu on no transcript of '%s', %llu classes, "
             "fragments %.1f +- %.1f bases (%llu pairs), at most %d EM rounds; junction check on %zu introns (anchor %d, "
             "dispersion %.5f)",
             s.prefix.c_str(), (unsigned long long)t.pairs, (unsigned long long)t.on_no_transcript, s.gtf.c_str(),
             (unsigned long long)t.classes, t.fragment_mean, t.fragment_sd, (unsigned long long)t.fragment_pairs,
             t.em_rounds, t.introns_checked, t.anchor, t.dispersion);
    return line;
}

void addTxQcFacts(const quillon::TxSummary& t, quillon::QcRecord& r) {
    quillon::qcFact(r, "tx_pairs", t.pairs);
    quillon::qcFact(r, "tx_pairs_on_no_transcript", t.on_no_transcript);
    quillon::qcFact(r, "tx_classes", t.classes);
    quillon::qcFact(r, "tx_fragment_mean", t.fragment_mean, 1);
    quillon::qcFact(r, "tx_fragment_sd", t.fragment_sd, 1);
    quillon::qcFact(r, "tx_em_rounds", uint64_t(t.em_rounds));
}

// The fragment-size table, renamed into place with the mapping files; the lines of its figures for
// standard error go to said.
quillon::FragmentSizes writeFragmentSizes(quillon::StagedOutput& out, const quillon::Converter& c,
                                          std::vector<std::string>& said) {
    const quillon::FragmentCounts& counts = c.fragments;
    if (counts.pairs < kMinFragmentPairs)
        fail("too few read pairs to estimate the fragment sizes for '%s': %llu pair%s %s both ends on one form, on "
             "opposite strands and facing each other, and at least %llu are needed",
             out.path.c_str(), (unsigned long long)counts.pairs, counts.pairs == 1 ? "" : "s",
             counts.pairs == 1 ? "has" : "have", (unsigned long long)kMinFragmentPairs);
    const quillon::FragmentSizes f = quillon::estimateFragmentSizes(counts);
    char header[160];
    snprintf(header, sizeof header, "#fragment length probability: %llu pairs, mean %.1f, sd %.1f (quillon.sam2map --fzm)",
             (unsigned long long)f.pairs, f.moments.mean, f.moments.sd);
    writeStaged(out, quillon::formatFZM(f.table, header));
    char line[512];
    snprintf(line, sizeof line, "fragment sizes from %llu read pairs on one form: mean %.1f, sd %.1f bases; written to '%s'",
             (unsigned long long)f.pairs, f.moments.mean, f.moments.sd, out.path.c_str());
    said.push_back(line);
    if (f.outliers > 0) {
        snprintf(line, sizeof line,
                 "%llu read pair%s on one form left out of the fragment sizes: no placement within %lld to %lld bases "
                 "(robust deviations from the median length), as when a placement spans an exon that the molecule "
                 "skips",
                 (unsigned long long)f.outliers, f.outliers == 1 ? "" : "s", (long long)f.window.lo, (long long)f.window.hi);
        said.push_back(line);
    }
    return f;
}

// The records of a file sorted by position after the first, read a block at a time so that the
// memory of each record's waiting pair is fetched while the records before it are added.
void addSortedRecords(quillon::Converter& c, const AlignmentInput& in, const Settings& s, MapFile& out1, MapFile& out2) {
    constexpr int kBlock = 64;
    constexpr int kAhead[3] = {20, 12, 5};  // records ahead of the one added, per prefetch stage
    struct Records {
        bam1_t* b[kBlock] = {};
        ~Records() {
            for (bam1_t* x : b)
                if (x) bam_destroy1(x);
        }
    } block;
    for (bam1_t*& x : block.b)
        if (!(x = bam_init1())) throw std::bad_alloc();
    for (;;) {
        int n = 0, r = 0;
        while (n < kBlock && (r = sam_read1(in.fp, in.header, block.b[n])) >= 0) ++n;
        if (r < -1) {
            for (int i = 0; i < n; ++i) addRecord(c, block.b[i]);
            readFailure(in, s, c.counts.records + 1);
        }
        uint64_t tag[kBlock];
        for (int i = 0; i < n; ++i) tag[i] = quillon::recordTag(block.b[i]);
        for (int stage = 0; stage < 3; ++stage)
            for (int i = 0; i < std::min(n, kAhead[stage]); ++i) quillon::prefetchRecord(c, tag[i], stage);
        for (int i = 0; i < n; ++i) {
            for (int stage = 0; stage < 3; ++stage)
                if (i + kAhead[stage] < n) quillon::prefetchRecord(c, tag[i + kAhead[stage]], stage);
            addRecord(c, block.b[i], tag[i]);
        }
        if (c.out[0].size() + c.out[1].size() >= kWriteSize) {
            writeMap(out1, c.out[0]);
            writeMap(out2, c.out[1]);
        }
        if (n < kBlock) return;
    }
}

// With --db and --strand auto on a regular file: the strand of the library from a first look at
// the file's first pairs on forms, which is then read again from its start, so that no pair has
// to wait in memory for the decision. Gives false for a pipe, whose pairs wait instead.
bool probeStrand(const Settings& s, const quillon::FormDb& db, quillon::StrandRule& rule) {
    struct stat st;
    if (s.input == "-" || stat(s.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    AlignmentInput in;
    openAlignments(in, s);
    quillon::Sam2mapSettings probe = s.convert;
    probe.strand_probe = true;
    probe.fragments = false;
    quillon::Converter c;
    startConverter(c, s.input, in.header, probe, &db);
    // A record that cannot be read ends the look; the run itself then says what is wrong.
    while (!c.strand_decided && sam_read1(in.fp, in.header, in.record) >= 0) addRecord(c, in.record);
    if (!c.strand_decided) finishPairs(c);
    rule = c.strand;
    announceStrand(c.counts.strand_votes, rule);
    return true;
}

int run(const Settings& s) {
    quillon::FormDb db;
    quillon::TxRun tx;
    Settings run_settings = s;
    if (!s.db.empty()) {
        db = quillon::readFormDb(s.db);
        if (!s.gtf.empty()) {
            quillon::readTxAnnotation(tx, s.gtf);
            quillon::tieTxEvents(tx, db);
        }
        quillon::StrandRule rule;
        if (s.convert.strand == quillon::StrandRule::automatic && probeStrand(s, db, rule))
            run_settings.convert.strand = rule;
    }
    AlignmentInput in;
    openAlignments(in, s);
    quillon::Converter c;
    startConverter(c, s.input, in.header, run_settings.convert, s.db.empty() ? nullptr : &db);
    if (!s.gtf.empty()) {
        quillon::mapTxReferences(tx, in.header);
        c.tx = &tx;
    }

    // The first record is read before any output exists: an input without one, or whose
    // records cannot be decoded, creates nothing.
    int r = sam_read1(in.fp, in.header, in.record);
    if (r == -1)
        fail("alignment file '%s' holds no alignment record (a header only: did the aligner fail?)", s.input.c_str());
    if (r < -1) readFailure(in, s, 1);

    quillon::RunOutputs outputs;
    stageOutputs(outputs, s);
    MapFile out1, out2;
    createMap(out1, outputs.files[0], s.gzip);
    createMap(out2, outputs.files[1], s.gzip);

    c.write_lines = [&] {
        writeMap(out1, c.out[0]);
        writeMap(out2, c.out[1]);
    };
    if (c.by_coordinate) {
        addRecord(c, in.record);
        if (in.watch_line_ends) noteLineEnd(in);  // of the record just read, before the next read moves on
        addSortedRecords(c, in, s, out1, out2);
    } else {
        do {
            addRecord(c, in.record);
            if (c.out[0].size() + c.out[1].size() >= kWriteSize) {
                writeMap(out1, c.out[0]);
                writeMap(out2, c.out[1]);
            }
            if (in.watch_line_ends) noteLineEnd(in);  // of the record just read, before the next read moves on
        } while ((r = sam_read1(in.fp, in.header, in.record)) >= 0);
        if (r < -1) readFailure(in, s, c.counts.records + 1);
    }
    checkWhole(in, s);
    finishPairs(c);
    writeMap(out1, c.out[0]);
    writeMap(out2, c.out[1]);
    closeMap(out1);
    closeMap(out2);
    quillon::FragmentSizes sizes;
    std::vector<std::string> fragment_sizes;
    if (s.have_fzm) sizes = writeFragmentSizes(outputs.files[2], c, fragment_sizes);
    std::vector<std::string> warnings = warn(c, in.header, s);
    quillon::TxSummary tx_summary;
    if (!s.gtf.empty()) {
        const std::vector<quillon::TxLine> lines = quillon::finishTxRun(tx, tx_summary);
        std::string text = quillon::txHeader();
        for (const quillon::TxLine& l : lines) quillon::appendTxLine(text, l);
        writeStaged(outputs.files.back(), text);
        warnings.insert(warnings.begin(), txSummaryLines(tx_summary, s));
    }
    if (s.have_qc) {
        quillon::QcRecord record;
        record.program = kProgram;
        for (const std::string& w : warnings)
            if (w.rfind("warning: ", 0) == 0) record.warnings.push_back(w.substr(9));
        addQcFacts(c, s.have_fzm ? &sizes : nullptr, record);
        if (!s.gtf.empty()) addTxQcFacts(tx_summary, record);
        writeStaged(outputs.files[s.have_fzm ? 3 : 2], qcText(record));
    }
    commitOutputs(outputs);
    // Said once the files are in place.
    for (const std::string& l : fragment_sizes) quillon::printNote(kProgram, "%s", l.c_str());
    for (const std::string& w : warnings) quillon::printNote(kProgram, "%s", w.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    // The lambda holds settings by reference, which is sound because both live until main returns.
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] {
        // htslib would print its own lines for what this program reports in one.
        hts_set_log_level(HTS_LOG_OFF);
        return run(settings);
    });
}
