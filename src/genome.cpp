#include "genome.h"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/faidx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli.h"
#include "event_files.h"
#include "fields.h"

namespace quillon {

namespace {

// A unique temporary file name, reserved by creating the file.
std::string makeTemp(Genome& g, const std::string& base, const char* what) {
    std::string tmpl = base + what + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) fail("cannot create a temporary file '%s' to read genome FASTA '%s': %s", tmpl.c_str(), g.path.c_str(),
                     strerror(errno));
    close(fd);
    g.temps.push_back(name.data());
    removeOnStop(g.temps.back());
    return g.temps.back();
}

// Copies a compressed FASTA, decompressed, into a temporary file.
std::string decompressedCopy(Genome& g, InputFile& in, const std::string& base) {
    const std::string copy = makeTemp(g, base, ".genome.tmp");
    OutputFile out;
    createOutput(out, copy, "temporary copy of the genome FASTA");
    // Copied as bytes, not lines: a FASTA may hold a whole chromosome on one line, longer than
    // the lines of a text input may be.
    std::vector<char> chunk(size_t(1) << 20);
    for (size_t got; (got = readText(in, chunk.data(), chunk.size())) > 0;)
        writeFlushed(out, std::string_view(chunk.data(), got));
    closeOutput(out);
    return copy;
}

// An index that is missing counts as out of date. Equal times count as fresh; within the same
// second the nanoseconds decide.
bool newerOrSame(const std::string& index, const struct stat& fasta) {
    struct stat st;
    if (stat(index.c_str(), &st) != 0) return false;
    return st.st_mtim.tv_sec > fasta.st_mtim.tv_sec ||
           (st.st_mtim.tv_sec == fasta.st_mtim.tv_sec && st.st_mtim.tv_nsec >= fasta.st_mtim.tv_nsec);
}

// The bytes of the FASTA at an offset: of the file itself, or of the text a bgzip file holds.
struct FastaBytes {
    int fd = -1;
    BGZF* bgzf = nullptr;
    ~FastaBytes() {
        if (fd >= 0) close(fd);
        if (bgzf) bgzf_close(bgzf);
    }
    // Up to n bytes at offset into out; fewer at the end of the text.
    bool read(int64_t offset, size_t n, std::string& out) {
        out.resize(n);
        ssize_t got = -1;
        if (bgzf) {
            if (bgzf_useek(bgzf, offset, SEEK_SET) < 0) return false;
            got = bgzf_read(bgzf, out.data(), n);
        } else {
            got = pread(fd, out.data(), n, offset);
        }
        if (got < 0) return false;
        out.resize(size_t(got));
        return true;
    }
};

// Whether an index (.fai, and .gzi for bgzip) fits its FASTA: every sequence's header line ends
// where its bases begin, its first line is as long as the index says, and its last base is
// followed by a line end or the end of the file. An index kept from before the FASTA was
// rewrapped or changed would cut wrong sequences; the timestamps, which copies keep, cannot tell.
bool indexFits(const std::string& fasta, const std::string& fai, bool bgzip) {
    FastaBytes bytes;
    if (bgzip) {
        bytes.bgzf = bgzf_open(fasta.c_str(), "r");
        if (!bytes.bgzf || bgzf_index_load(bytes.bgzf, fasta.c_str(), ".gzi") != 0) return false;
    } else {
        bytes.fd = open(fasta.c_str(), O_RDONLY | O_CLOEXEC);
        if (bytes.fd < 0) return false;
    }
    InputFile in;
    openInput(in, fai, "FASTA index");
    std::string_view line;
    std::vector<std::string_view> f;
    std::string got;
    auto lineEnd = [](std::string_view b) { return b.empty() || b[0] == '\n' || (b.size() >= 2 && b[0] == '\r' && b[1] == '\n'); };
    while (nextLine(in, line)) {
        splitTabs(line, f);
        uint64_t length = 0, offset = 0, bases = 0, width = 0;
        if (f.size() < 5 || !wholeCount(f[1], length) || !wholeCount(f[2], offset) || !wholeCount(f[3], bases) ||
            !wholeCount(f[4], width) || bases == 0 || width < bases || width > bases + 2 || offset < f[0].size() + 2 ||
            length > (uint64_t(1) << 40))
            return false;
        // The header line: ">NAME", then a blank or the line end just before the bases.
        const size_t back = std::min<uint64_t>(offset, 4096);
        if (!bytes.read(int64_t(offset - back), back, got) || got.size() != back || got.back() != '\n') return false;
        const size_t start = got.rfind('\n', got.size() - 2);
        const std::string_view header = std::string_view(got).substr(start == std::string::npos ? 0 : start + 1);
        if (header.size() < f[0].size() + 2 || header[0] != '>' || header.substr(1, f[0].size()) != f[0] ||
            !isSpace(header[f[0].size() + 1]))
            return false;
        if (length == 0) continue;
        // The end of the first line, and the byte after the last base.
        if (length > bases && (!bytes.read(int64_t(offset + bases), width - bases, got) || !lineEnd(got))) return false;
        const uint64_t last = offset + (length - 1) / bases * width + (length - 1) % bases;
        if (!bytes.read(int64_t(last), 3, got) || got.empty() || isSpace(got[0]) || !lineEnd(got.substr(1)))
            return false;
    }
    return true;
}

// faidx returns sequences allocated with malloc, so a unique_ptr holding one must release it with
// free, not delete.
struct FreeSeq {
    void operator()(char* p) const { free(p); }
};

}  // namespace

Genome::~Genome() {
    if (fai) fai_destroy(fai);
    for (const std::string& t : temps) {
        unlink(t.c_str());
        forgetOnStop(t);
    }
}

void checkGenomeReadable(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open genome FASTA '%s': %s", path.c_str(), strerror(errno));
    struct stat st;
    // Opening a directory read-only succeeds, so it has to be recognised separately.
    const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (dir) fail("cannot open genome FASTA '%s': %s", path.c_str(), strerror(EISDIR));
}

void openGenome(Genome& g, const std::string& path, const std::string& temp_base) {
    g.path = path;
    checkGenomeReadable(path);
    BGZF* probe = bgzf_open(path.c_str(), "r");
    if (!probe) fail("cannot open genome FASTA '%s': %s", path.c_str(), strerror(errno ? errno : EIO));
    const int compression = bgzf_compression(probe);  // 0 none, 1 gzip, 2 bgzip
    bgzf_close(probe);
    std::string fasta = path;
    if (compression != 2) {
        // faidx reads plain and bgzip files only; gzip, bzip2, xz and zstd are decompressed.
        InputFile in;
        openInput(in, path, "genome FASTA");
        if (in.codec != Codec::plain) fasta = decompressedCopy(g, in, temp_base);
    }

    struct stat st;
    if (stat(fasta.c_str(), &st) != 0) fail("cannot open genome FASTA '%s': %s", path.c_str(), strerror(errno));
    bool have_index = newerOrSame(fasta + ".fai", st) && (compression != 2 || newerOrSame(fasta + ".gzi", st));
    if (have_index && !indexFits(fasta, fasta + ".fai", compression == 2)) {
        printNote("quillon.events",
                "warning: the index '%s.fai' does not fit genome FASTA '%s' (was the FASTA rewrapped "
                "or changed after it was indexed?); it is indexed again for this run",
                fasta.c_str(), path.c_str());
        have_index = false;
    }
    if (have_index) {
        g.fai = fai_load3(fasta.c_str(), nullptr, nullptr, 0);
    } else {
        const std::string fai = makeTemp(g, temp_base, ".fai.tmp");
        const std::string gzi = makeTemp(g, temp_base, ".gzi.tmp");
        if (fai_build3(fasta.c_str(), fai.c_str(), gzi.c_str()) != 0)
            fail("cannot index genome FASTA '%s': it is not a FASTA file whose sequences each have lines of one "
                 "length",
                 path.c_str());
        g.fai = fai_load3(fasta.c_str(), fai.c_str(), gzi.c_str(), 0);
    }
    if (!g.fai) fail("cannot read the index of genome FASTA '%s'", path.c_str());
    fai_set_cache_size(g.fai, 16 << 20);
}

void checkEventsOnGenome(const Genome& g, const Annotation& a, const std::vector<Event>& events) {
    std::vector<int64_t> length(a.chroms.size(), -2);  // -2: not looked up yet, -1: missing
    for (const Event& e : events) {
        // A reference into the table, so the lookup below is stored and each chromosome is asked
        // for once however many events lie on it.
        int64_t& len = length[e.chrom];
        const char* chrom = a.chroms[e.chrom].c_str();
        if (len == -2) len = faidx_has_seq(g.fai, chrom) ? faidx_seq_len(g.fai, chrom) : -1;
        if (len < 0)
            fail("genome FASTA '%s' has no sequence '%s', on which event %s lies", g.path.c_str(), chrom, e.name.c_str());
        // Block ends are exclusive, so an end equal to the length is allowed: on 1000 bases, 1000
        // passes and 1001 fails. The message shows positions from 1, hence + 1 on the start alone.
        if (e.block[5] > len)
            fail("event %s (%s:%d-%d) runs off sequence '%s' of genome FASTA '%s', which has %lld bases", e.name.c_str(),
                 chrom, e.block[0] + 1, e.block[5], chrom, g.path.c_str(), (long long)len);
    }
}

// Holds the blocks of all events in one pool before the first record is written, so memory grows
// with their total length.
void writeForms(const Genome& g, const Annotation& a, const std::vector<Event>& events, StagedOutput& out) {
    // Blocks are cut in genomic order, which keeps the reads of a compressed genome local,
    // and then written in the order of the events.
    std::vector<uint32_t> order(events.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ties may fall in any order: where records the slot of each event, so the output does not
    // depend on it.
    std::sort(order.begin(), order.end(), [&events](uint32_t x, uint32_t y) {
        const Event &p = events[x], &q = events[y];
        return p.chrom != q.chrom ? p.chrom < q.chrom : p.block[0] < q.block[0];
    });
    std::string pool;
    // Three slots per event and one closing entry, so the end of a block is the start of the next
    // slot.
    std::vector<size_t> offset(events.size() * 3 + 1);
    std::vector<uint32_t> where(events.size());
    size_t slot = 0;
    for (uint32_t i : order) {
        const Event& e = events[i];
        where[i] = uint32_t(slot);
        for (int b = 0; b < 3; ++b) {
            offset[slot++] = pool.size();
            hts_pos_t got = 0;
            // faidx takes an inclusive end, hence - 1: the block 100 to 200 asks for 100 to 199,
            // which is 100 bases.
            std::unique_ptr<char, FreeSeq> seq(
                faidx_fetch_seq64(g.fai, a.chroms[e.chrom].c_str(), e.block[2 * b], e.block[2 * b + 1] - 1, &got));
            // faidx shortens a request that runs past the sequence end instead of refusing it, so
            // the length is checked as well as the pointer.
            if (!seq || got != e.block[2 * b + 1] - e.block[2 * b])
                fail("cannot read sequence '%s' of genome FASTA '%s' at %d-%d", a.chroms[e.chrom].c_str(), g.path.c_str(),
                     e.block[2 * b] + 1, e.block[2 * b + 1]);
            pool.append(seq.get(), size_t(got));
        }
    }
    offset[slot] = pool.size();
    std::string text;
    for (size_t i = 0; i < events.size(); ++i) {
        const size_t s = where[i];
        // The views point into pool, which must not grow from here on, as a reallocation would
        // leave them dangling.
        auto block = [&](size_t b) {
            return std::string_view(pool).substr(offset[s + b], offset[s + b + 1] - offset[s + b]);
        };
        appendFormRecords(text, events[i], block(0), block(1), block(2));
        if (text.size() >= (size_t(1) << 20)) writeStaged(out, text), text.clear();
    }
    // Writes what is left below the 1 MiB mark.
    writeStaged(out, text);
}

}  // namespace quillon
