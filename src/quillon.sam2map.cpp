// quillon.sam2map: the end-1 and end-2 mapping files of quillon.estimate from the alignments of
// paired-end reads against the form sequences of an event database (SAM, BAM or CRAM).
//
// The run: options; the alignment file opened and its header read; the outputs created; every
// record handed to the converter, whose lines go to the files in large writes; the warnings.
#include <getopt.h>
#include <htslib/bgzf.h>
#include <htslib/cram.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli.h"
#include "io.h"
#include "qc.h"
#include "sam2map.h"

namespace {

using quillon::fail;
using quillon::optionWord;
using quillon::Parsed;
using quillon::usageError;
using quillon::wholeNumber;

constexpr const char* kProgram = "quillon.sam2map";

constexpr size_t kWriteSize = size_t(1) << 20;  // bytes of lines gathered before they are written

struct Settings {
    std::string input, out1, out2, prefix, reference, fzm;
    bool have_out1 = false, have_out2 = false, have_prefix = false, have_fzm = false, gzip = false;
    std::string qc;  // the run's quality record
    bool have_qc = false;
    int threads = 1;  // in all: the main one and those decompressing the input
    quillon::Sam2mapSettings convert;
};

// Read pairs the fragment-size estimate needs at least.
constexpr uint64_t kMinFragmentPairs = 1000;

void printUsage() {
    fputs("Usage: quillon.sam2map [options] -o PREFIX ALIGNMENTS\n"
          "       quillon.sam2map [options] -1 END1 -2 END2 ALIGNMENTS\n"
          "\n"
          "Writes the end-1 and end-2 mapping files of quillon.estimate from the alignments of\n"
          "paired-end reads against the form sequences of an event database. ALIGNMENTS is a SAM,\n"
          "BAM or CRAM file, or - for standard input, with the records of each read together (as\n"
          "aligners write them, or as 'samtools collate' leaves them).\n"
          "\n"
          "Options:\n"
          "  -o, --out PREFIX     write PREFIX_1.txt and PREFIX_2.txt (PREFIX_1.txt.gz and PREFIX_2.txt.gz with -z)\n"
          "  -1, --end1 FILE      the end-1 mapping file (with -2, instead of -o)\n"
          "  -2, --end2 FILE      the end-2 mapping file (with -1, instead of -o)\n"
          "  --fzm FILE           also write the library's fragment-size distribution (FZM, for\n"
          "                       quillon.estimate -f), from the pairs whose ends lie on one form\n"
          "  --qc FILE            also write the run's quality record (pairs, read length, fragment\n"
          "                       sizes, warnings) for quillon.qc\n"
          "  -p, --hit-prefix TEXT  prefix of every hit, without '/' or ',' [form]\n"
          "  -m, --max-hits INT   write at most INT hits per read end, the first in input order; 0 = all [0]\n"
          "  -e, --indel-end INT  leave out alignments with an insertion or deletion within INT bases\n"
          "                       of either end of the read; 0 keeps them [10]\n"
          "  -z, --gzip           compress the mapping files with gzip\n"
          "  -T, --reference FILE reference FASTA of a CRAM input: the form sequences it was written against\n"
          "  -t, --threads INT    threads in all, the others decompressing the input [1]\n"
          "  -@ INT               extra threads to decompress the input, as samtools counts them [0]\n"
          "  -h, --help           print this help and exit\n"
          "  --version            print the version and exit\n",
          stdout);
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

constexpr int kFzmOption = 1000;
constexpr int kQcOption = 1001;

Parsed parseOptions(int argc, char** argv, Settings& s) {
    static const option kLong[] = {{"out", required_argument, nullptr, 'o'},
                                   {"end1", required_argument, nullptr, '1'},
                                   {"end2", required_argument, nullptr, '2'},
                                   {"hit-prefix", required_argument, nullptr, 'p'},
                                   {"max-hits", required_argument, nullptr, 'm'},
                                   {"indel-end", required_argument, nullptr, 'e'},
                                   {"gzip", no_argument, nullptr, 'z'},
                                   {"reference", required_argument, nullptr, 'T'},
                                   {"threads", required_argument, nullptr, 't'},
                                   {"fzm", required_argument, nullptr, kFzmOption},
                                   {"qc", required_argument, nullptr, kQcOption},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    bool help = false, version = false;
    long long v = 0;
    int c;
    opterr = 0;  // this program names a bad option itself, without the path of the binary
    while ((c = getopt_long(argc, argv, ":o:1:2:p:m:e:zT:t:@:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'o': s.prefix = optarg; s.have_prefix = true; break;
            case '1': s.out1 = optarg; s.have_out1 = true; break;
            case '2': s.out2 = optarg; s.have_out2 = true; break;
            case kFzmOption: s.fzm = optarg; s.have_fzm = true; break;
            case kQcOption: s.qc = optarg; s.have_qc = true; break;
            case 'p':
                if (!quillon::validHitPrefix(optarg)) return usageError(kProgram, "-p '%s': a hit prefix cannot hold '/', ',' or control characters", optarg);
                s.convert.hit_prefix = optarg;
                break;
            case 'm':
                if (!wholeNumber(optarg, 0, 0xffffffffLL, v)) return usageError(kProgram, "-m '%s': not a count of hits", optarg);
                s.convert.max_hits = uint32_t(v);
                break;
            case 'e':
                if (!wholeNumber(optarg, 0, 1000000, v)) return usageError(kProgram, "-e '%s': not a number of bases", optarg);
                s.convert.indel_end = uint32_t(v);
                break;
            case 'z': s.gzip = true; break;
            case 'T': s.reference = optarg; break;
            case 't':
                if (!wholeNumber(optarg, 1, 1024, v))
                    return usageError(kProgram, "-t '%s': the number of threads must be a whole number from 1 to 1024", optarg);
                s.threads = int(v);
                break;
            case '@':
                if (!wholeNumber(optarg, 0, 1023, v))
                    return usageError(kProgram, "-@ '%s': the number of extra threads must be a whole number from 0 to 1023", optarg);
                s.threads = int(v) + 1;
                break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            case ':':  // an option without its value, the last word of the line
                return usageError(kProgram, "option '%s' needs a value", optionWord(argv[optind - 1]).c_str());
            default:
                return usageError(kProgram, "unknown option '%s'", optionWord(argv[optind - 1]).c_str());
        }
    }
    if (help) return Parsed::help;
    if (version) return Parsed::version;
    if (optind == argc) return usageError(kProgram, "%s", "no alignment file given (name one, or - for standard input)");
    if (argc - optind > 1) return usageError(kProgram, "one alignment file at a time: '%s' is one too many", argv[optind + 1]);
    s.input = argv[optind];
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

    AlignmentInput() = default;
    AlignmentInput(const AlignmentInput&) = delete;
    AlignmentInput& operator=(const AlignmentInput&) = delete;
    ~AlignmentInput() {
        if (record) bam_destroy1(record);
        if (header) sam_hdr_destroy(header);
        if (fp) sam_close(fp);
    }
};

// A mapping file, plain or gzip-compressed; every write and the close are checked.
struct MapFile {
    std::string path;
    const char* what = "";
    int fd = -1;           // plain, or owned by gz once that is open
    gzFile gz = nullptr;

    MapFile() = default;
    MapFile(const MapFile&) = delete;
    MapFile& operator=(const MapFile&) = delete;
    ~MapFile() {
        if (gz) gzclose(gz);
        else if (fd >= 0) ::close(fd);
    }
};

// gzip level 3: nearly as fast as level 1 on mapping lines and a third smaller; the default
// level 6 is three times slower, which would make compression the longest part of a run.
constexpr const char* kGzipMode = "wb3";

[[noreturn]] void cannotWrite(const MapFile& f, int err) {
    fail("cannot write %s '%s': %s", f.what, f.path.c_str(), strerror(err ? err : EIO));
}

// The reason zlib gives for a failed write or close.
[[noreturn]] void cannotWriteGzip(const MapFile& f, int zerr) {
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

void writeMap(MapFile& f, std::string& text) {
    if (f.gz) {
        // The text is at most a little more than kWriteSize, far below what gzwrite takes at once.
        if (!text.empty() && gzwrite(f.gz, text.data(), unsigned(text.size())) == 0) {
            int zerr = Z_OK;
            gzerror(f.gz, &zerr);
            cannotWriteGzip(f, zerr);
        }
    } else {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) cannotWrite(f, n < 0 ? errno : EIO);
            done += size_t(n);
        }
    }
    text.clear();
}

void closeMap(MapFile& f) {
    if (f.gz) {
        gzFile gz = f.gz;
        f.gz = nullptr;
        f.fd = -1;  // closed with gz
        int zerr = gzclose(gz);
        if (zerr != Z_OK) cannotWriteGzip(f, zerr);
    } else {
        int fd = f.fd;
        f.fd = -1;
        if (::close(fd) != 0) cannotWrite(f, errno);
    }
}

// The outputs of the run, each compared with the alignment file and with the others by what it
// names; then the lock of the prefix (or of the end-1 file's name).
void stageOutputs(quillon::RunOutputs& outputs, const Settings& s) {
    if (s.out1 == s.out2) fail("the end-1 and end-2 mapping files are both '%s'", s.out1.c_str());
    if (s.input != "-") quillon::addInputPath(outputs, s.input, "alignment file");
    quillon::addOutput(outputs, s.out1, "end-1 mapping file");
    quillon::addOutput(outputs, s.out2, "end-2 mapping file");
    if (s.have_fzm) quillon::addOutput(outputs, s.fzm, "FZM file");
    if (s.have_qc) quillon::addOutput(outputs, s.qc, "quality record");
    quillon::lockPrefix(outputs, s.have_prefix ? s.prefix : s.out1);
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
    if (s.threads > 1 && hts_set_threads(in.fp, s.threads - 1) != 0)
        fail("cannot start the threads decompressing alignment file '%s'", path);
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

// The run's warnings, for standard error and its quality record.
std::vector<std::string> warn(const quillon::Converter& c, const sam_hdr_t* header, const Settings& s) {
    const quillon::Sam2mapCounts& n = c.counts;
    std::vector<std::string> said;
    const auto say = [&](const char* fmt, auto... args) {
        char buf[1024];
        snprintf(buf, sizeof buf, fmt, args...);
        said.emplace_back(buf);
    };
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
    for (int i = 0; i < n && value.empty(); ++i)
        if (sam_hdr_find_tag_pos(header, "SQ", i, key, &ks) == 0) value = ks_str(&ks);
    ks_free(&ks);
    return value;
}

[[noreturn]] void readFailure(const AlignmentInput& in, const Settings& s, uint64_t record) {
    const char* path = s.input.c_str();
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

// The fragment-size table, renamed into place with the mapping files; the line of its figures for
// standard error goes to said.
quillon::FragmentSizes writeFragmentSizes(quillon::StagedOutput& out, const quillon::Converter& c, std::string& said) {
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
    std::string more;
    if (counts.past_limit > 0)
        more = " (the first of " + std::to_string(counts.pairs + counts.past_limit) + ")";
    char line[512];
    snprintf(line, sizeof line, "quillon.sam2map: fragment sizes from %llu read pairs on one form%s: mean %.1f, sd %.1f bases; written to '%s'\n",
             (unsigned long long)f.pairs, more.c_str(), f.moments.mean, f.moments.sd, out.path.c_str());
    said = line;
    return f;
}

int run(const Settings& s) {
    AlignmentInput in;
    openAlignments(in, s);
    quillon::Converter c;
    startConverter(c, s.input, in.header, s.convert);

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

    do {
        addRecord(c, in.record);
        if (c.out[0].size() + c.out[1].size() >= kWriteSize) {
            writeMap(out1, c.out[0]);
            writeMap(out2, c.out[1]);
        }
    } while ((r = sam_read1(in.fp, in.header, in.record)) >= 0);
    if (r < -1) readFailure(in, s, c.counts.records + 1);
    finishPairs(c);
    writeMap(out1, c.out[0]);
    writeMap(out2, c.out[1]);
    closeMap(out1);
    closeMap(out2);
    quillon::FragmentSizes sizes;
    std::string fragment_sizes;
    if (s.have_fzm) sizes = writeFragmentSizes(outputs.files[2], c, fragment_sizes);
    const std::vector<std::string> warnings = warn(c, in.header, s);
    if (s.have_qc) {
        quillon::QcRecord record;
        record.program = kProgram;
        record.warnings = warnings;
        addQcFacts(c, s.have_fzm ? &sizes : nullptr, record);
        writeStaged(outputs.files[s.have_fzm ? 3 : 2], qcText(record));
    }
    commitOutputs(outputs);
    // Said once the files are in place.
    fputs(fragment_sizes.c_str(), stderr);
    for (const std::string& w : warnings) fprintf(stderr, "quillon.sam2map: warning: %s\n", w.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] {
        // htslib would print its own lines for what this program reports in one.
        hts_set_log_level(HTS_LOG_OFF);
        return run(settings);
    });
}
