/*
 * Turns GTF or GFF3 lines into chromosomes, genes, transcripts and exons that refer to one another
 * by index. readAnnotation feeds each feature line to readLine, which checks its columns, settles
 * the format and passes exons to the GTF or GFF3 path. A GTF exon names its gene itself, while
 * GFF3 features are only collected, and resolveGff3 links transcripts to genes after the last
 * line, because a parent may follow its children. finishAnnotation must run last: it sorts and
 * merges the exons and sets each transcript's exon range and usable flag. A single Reader carries
 * the lookup tables and reused strings through the read.
 */
#include "annotation.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace quillon {

namespace {

// Feature types that are never the parent of an exon; GFF3 lines of these types are not kept.
bool isLeafType(std::string_view type) {
    // The comparison is exact and case-sensitive. A type that is not listed, even an unknown one,
    // is kept as a possible parent, so an unusual transcript type still resolves.
    static constexpr std::string_view kLeaves[] = {"CDS",        "five_prime_UTR", "three_prime_UTR", "UTR",
                                                   "start_codon", "stop_codon",     "intron",          "exon"};
    for (std::string_view t : kLeaves)
        if (type == t) return true;
    return false;
}

// A GFF3 feature that may be the parent of exons or of transcripts: what a transcript or a
// gene takes from it.
struct Feature {
    std::string parent;         // the first Parent, empty when there is none
    std::string gene_id;        // gene_id (or geneID) attribute
    std::string transcript_id;  // transcript_id attribute
    std::string gene_name;      // gene_name attribute
    std::string name;           // Name (or gene) attribute
};

// Working state of one readAnnotation call. It holds references to the caller's annotation and
// input, so it must not outlive them. Items are known by their index because the vectors grow
// while reading, which would invalidate pointers into them.
struct Reader {
    Annotation& a;
    InputFile& in;
    std::unordered_map<std::string, uint32_t> tx_index;  // GTF transcript_id, or GFF3 Parent ID
    std::unordered_map<std::string, uint32_t> gene_index, chrom_index, feature_index;
    std::vector<Feature> features;
    // Runs parallel to a.transcripts: an entry is pushed exactly when transcriptFor adds a
    // transcript. resolveGff3 relies on this, since it may replace the transcript's id while still
    // needing the original key.
    std::vector<std::string> tx_key;  // GFF3: per transcript, the ID its exons name as Parent
    std::string key;                  // reused for lookups
    std::string last_chrom_name;
    // The largest uint32_t means that nothing is cached yet. Neighbouring lines often repeat the
    // sequence and the transcript, and the cached pair then spares a hash lookup.
    uint32_t last_chrom = std::numeric_limits<uint32_t>::max();
    std::string last_tx_key;
    uint32_t last_tx = std::numeric_limits<uint32_t>::max();
    std::string value, raw_parents;  // reused attribute values

    Reader(Annotation& an, InputFile& input) : a(an), in(input) {}
};

// The line is a parameter rather than taken from the input because resolveGff3 reports problems
// after reading has ended, when the current line number no longer belongs to the transcript. Text
// beyond the buffer is cut off by vsnprintf.
[[noreturn]] __attribute__((format(printf, 3, 4))) void lineFail(const Reader& r, uint64_t line, const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fail("annotation file '%s', line %llu: %s", r.a.path.c_str(), (unsigned long long)line, msg);
}

// A short, printable piece of a field for a message.
std::string shown(std::string_view text) {
    std::string s = escaped(text.substr(0, 60));
    if (text.size() > 60) s += "...";
    return s;
}

// Accepts plain decimal digits only and returns a position from 1 to 2147483647; anything else
// ends the read with a message naming the column.
int32_t readPosition(const Reader& r, std::string_view field, const char* which) {
    int64_t v = 0;
    const char* b = field.data();
    const char* e = b + field.size();
    auto res = std::from_chars(b, e, v);
    // The empty test comes first, so that *b is not read from an empty field. A sign is refused
    // here, and res.ptr != e catches trailing text such as "12a". A number too large for int64_t
    // passes this test, since from_chars still consumes all its digits, and gets the range message
    // below.
    if (field.empty() || *b == '-' || *b == '+' || res.ec == std::errc::invalid_argument || res.ptr != e)
        lineFail(r, r.in.line_no, "%s '%s' is not a number", which, shown(field).c_str());
    if (res.ec == std::errc::result_out_of_range || v > std::numeric_limits<int32_t>::max())
        lineFail(r, r.in.line_no, "%s %s is beyond %d, the largest position an event database holds", which,
                 shown(field).c_str(), std::numeric_limits<int32_t>::max());
    if (v < 1) lineFail(r, r.in.line_no, "%s %lld is not a position (positions count from 1)", which, (long long)v);
    return int32_t(v);
}

// Called for exon lines only, so a.chroms lists just the sequences that carry exons, in order of
// first appearance.
uint32_t chromIndex(Reader& r, std::string_view name) {
    if (r.last_chrom != std::numeric_limits<uint32_t>::max() && name == r.last_chrom_name) return r.last_chrom;
    r.key.assign(name);
    auto [it, added] = r.chrom_index.try_emplace(r.key, uint32_t(r.a.chroms.size()));
    if (added) r.a.chroms.push_back(r.key);
    r.last_chrom_name = r.key;
    r.last_chrom = it->second;
    return it->second;
}

// Genes are told apart by id alone. The first name that is not empty stays: a later call can fill
// in a missing name but not replace one.
uint32_t geneIndex(Reader& r, std::string_view id, std::string_view name) {
    r.key.assign(id);
    auto [it, added] = r.gene_index.try_emplace(r.key, uint32_t(r.a.genes.size()));
    if (added) r.a.genes.push_back(Gene{r.key, std::string(name)});
    else if (r.a.genes[it->second].name.empty() && !name.empty()) r.a.genes[it->second].name.assign(name);
    return it->second;
}

// The transcript that the key (GTF transcript_id, GFF3 Parent) names, made at its first exon;
// `added` tells whether it is new. Checks that its exons keep to one sequence and strand.
uint32_t transcriptFor(Reader& r, std::string_view tx_key, uint32_t chrom, char strand, bool& added) {
    // Both the cached and the looked-up path go on to the sequence and strand checks below, so a
    // cache hit skips no check.
    uint32_t t;
    if (r.last_tx != std::numeric_limits<uint32_t>::max() && tx_key == r.last_tx_key) {
        t = r.last_tx;
        added = false;
    } else {
        r.key.assign(tx_key);
        auto it = r.tx_index.try_emplace(r.key, uint32_t(r.a.transcripts.size()));
        added = it.second;
        t = it.first->second;
        if (added) {
            Transcript tx;
            // Final for GTF; for GFF3 this is the Parent ID, which resolveGff3 may replace by a
            // transcript_id attribute. The gene is left to the caller or to resolveGff3.
            tx.id = r.key;
            tx.chrom = chrom;
            tx.strand = strand;
            tx.line = r.in.line_no;
            r.a.transcripts.push_back(std::move(tx));
        }
        r.last_tx_key = r.key;
        r.last_tx = t;
    }
    const Transcript& tx = r.a.transcripts[t];
    if (tx.chrom != chrom)
        lineFail(r, r.in.line_no, "an exon of transcript '%s' lies on '%s', but its exon at line %llu lies on '%s'",
                 shown(tx_key).c_str(), shown(r.a.chroms[chrom]).c_str(), (unsigned long long)tx.line,
                 shown(r.a.chroms[tx.chrom]).c_str());
    if (tx.strand != strand)
        lineFail(r, r.in.line_no, "an exon of transcript '%s' is on strand '%c', but its exon at line %llu is on '%c'",
                 shown(tx_key).c_str(), strand, (unsigned long long)tx.line, tx.strand);
    return t;
}

// Converts from positions that count from 1 with an inclusive end to a start that counts from 0
// with an exclusive end. An exon at 101 to 200 is stored as 100 and 200, so end minus start gives
// its 100 bases.
void addExon(Reader& r, uint32_t t, int32_t start1, int32_t end1) {
    r.a.exons.push_back(Exon{t, start1 - 1, end1});
}

// The gene is set when the transcript is new; later exons must repeat the same gene_id. In the
// chain of conditions below, g stays in scope for the branch that fills in a missing gene name.
void gtfExon(Reader& r, std::string_view attrs, uint32_t chrom, char strand, int32_t start, int32_t end) {
    std::string_view tid, gid, gname;
    if (!gtfAttribute(attrs, "transcript_id", tid)) lineFail(r, r.in.line_no, "exon has no transcript_id attribute");
    if (tid.empty()) lineFail(r, r.in.line_no, "exon has an empty transcript_id");
    if (!gtfAttribute(attrs, "gene_id", gid)) lineFail(r, r.in.line_no, "exon has no gene_id attribute");
    if (gid.empty()) lineFail(r, r.in.line_no, "exon has an empty gene_id");
    bool added = false;
    uint32_t t = transcriptFor(r, tid, chrom, strand, added);
    if (added) {
        if (!gtfAttribute(attrs, "gene_name", gname)) gname = {};
        r.a.transcripts[t].gene = geneIndex(r, gid, gname);
    } else if (Gene& g = r.a.genes[r.a.transcripts[t].gene]; g.id != gid) {
        lineFail(r, r.in.line_no, "transcript '%s' is in gene '%s' here, but in gene '%s' at line %llu", shown(tid).c_str(),
                 shown(gid).c_str(), shown(r.a.genes[r.a.transcripts[t].gene].id).c_str(),
                 (unsigned long long)r.a.transcripts[t].line);
    } else if (g.name.empty() && gtfAttribute(attrs, "gene_name", gname)) {
        g.name.assign(gname);  // some files name the gene on a later line only
    }
    addExon(r, t, start, end);
}

// The raw value of a GFF3 attribute, escapes not decoded.
bool gff3Raw(std::string_view attrs, std::string_view key, std::string_view& raw) {
    size_t i = 0;
    while (i < attrs.size()) {
        size_t stop = attrs.find(';', i);
        if (stop == std::string_view::npos) stop = attrs.size();
        std::string_view item = attrs.substr(i, stop - i);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == key) {
            raw = item.substr(eq + 1);
            return true;
        }
        i = stop + 1;
    }
    return false;
}

// Returns -1 for a character that is no hexadecimal digit, which makes decodeInto keep the '%' as
// it stands.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces out by raw with its %XX escapes decoded; raw must not view out, which is cleared first.
// For example, %2C gives 2 * 16 + 12 = 44, a comma. A '%' without two hexadecimal digits after it
// is copied unchanged.
void decodeInto(std::string_view raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        int hi, lo;
        if (raw[i] == '%' && i + 2 < raw.size() && (hi = hexDigit(raw[i + 1])) >= 0 && (lo = hexDigit(raw[i + 2])) >= 0) {
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
}

// Adds the exon once to each parent it names, so transcripts can share one exon line. The list is
// split at commas before decoding, so that an escaped comma stays part of an ID.
void gff3Exon(Reader& r, std::string_view attrs, uint32_t chrom, char strand, int32_t start, int32_t end) {
    std::string_view raw;
    if (!gff3Raw(attrs, "Parent", raw)) lineFail(r, r.in.line_no, "exon has no Parent attribute");
    r.raw_parents.assign(raw);
    std::string_view parents(r.raw_parents);
    // The bound is <= so that an empty list, or the empty piece after a trailing comma, still gets
    // a turn and is reported as an empty Parent.
    for (size_t i = 0; i <= parents.size();) {
        size_t comma = parents.find(',', i);
        if (comma == std::string_view::npos) comma = parents.size();
        decodeInto(parents.substr(i, comma - i), r.value);
        if (r.value.empty()) lineFail(r, r.in.line_no, "exon has an empty Parent");
        bool added = false;
        uint32_t t = transcriptFor(r, r.value, chrom, strand, added);
        if (added) r.tx_key.push_back(r.value);
        addExon(r, t, start, end);
        i = comma + 1;
    }
}

// Stores the feature under its ID without looking up its parent, which may not have been read yet.
// Of several parents only the first is kept, so each feature has a single chain upwards.
void gff3Feature(Reader& r, std::string_view attrs) {
    std::string id;
    if (!gff3Attribute(attrs, "ID", id) || id.empty()) return;  // nothing can name it as Parent
    Feature f;
    std::string_view raw;
    if (gff3Raw(attrs, "Parent", raw)) {
        size_t comma = raw.find(',');
        decodeInto(raw.substr(0, comma), f.parent);
    }
    if (!gff3Attribute(attrs, "gene_id", f.gene_id)) gff3Attribute(attrs, "geneID", f.gene_id);
    gff3Attribute(attrs, "transcript_id", f.transcript_id);
    gff3Attribute(attrs, "gene_name", f.gene_name);
    if (!gff3Attribute(attrs, "Name", f.name)) gff3Attribute(attrs, "gene", f.name);
    // A feature written over several lines (one ID) keeps what its first line said.
    auto [it, added] = r.feature_index.try_emplace(std::move(id), uint32_t(r.features.size()));
    if (added) r.features.push_back(std::move(f));
}

// Gives every GFF3 transcript its shown id and its gene, now that every feature is known.
void resolveGff3(Reader& r) {
    for (uint32_t t = 0; t < r.a.transcripts.size(); ++t) {
        Transcript& tx = r.a.transcripts[t];
        const std::string& key = r.tx_key[t];
        auto it = r.feature_index.find(key);
        if (it == r.feature_index.end())
            lineFail(r, tx.line, "the exon's Parent '%s' is not the ID of any transcript or gene in the file",
                     shown(key).c_str());
        const Feature& f = r.features[it->second];
        // The feature's own transcript_id is preferred as the shown id; without one, the Parent ID
        // set by transcriptFor stays.
        if (!f.transcript_id.empty()) tx.id = f.transcript_id;
        if (f.parent.empty()) {
            // A transcript without a gene feature: its own gene, unless it names one.
            tx.gene = geneIndex(r, f.gene_id.empty() ? key : f.gene_id, f.gene_name);
            continue;
        }
        // The gene is the top of the chain of parents.
        std::string top_id = f.parent;
        const Feature* top = nullptr;
        // Climbs until a feature has no parent or the file does not describe the parent. For a
        // transcript t1 with Parent=g1, where g1 has no parent, top_id stays g1 and top is its
        // feature. The step limit ends the climb when parents form a cycle.
        for (int steps = 0;; ++steps) {
            auto p = r.feature_index.find(top_id);
            if (p == r.feature_index.end()) break;  // a parent the file does not describe: known by its ID
            top = &r.features[p->second];
            if (top->parent.empty()) break;
            if (steps > 100)
                lineFail(r, tx.line, "the Parent attributes above '%s' go round in a loop", shown(key).c_str());
            top_id = top->parent;
        }
        // The gene_id attribute of the topmost described feature comes before the ID reached by
        // the climb. If not even the direct parent is described, top is null and the gene has that
        // parent's ID and no name.
        const std::string* gene_id = &top_id;
        std::string_view name;
        if (top) {
            if (!top->gene_id.empty()) gene_id = &top->gene_id;
            name = !top->gene_name.empty() ? std::string_view(top->gene_name) : std::string_view(top->name);
        }
        tx.gene = geneIndex(r, *gene_id, name);
    }
}

// Judges by the character that ends the first key: '=' as in ID=t1 means GFF3, anything else, as
// in gene_id "G1", means GTF. An empty or "." column leaves the format unknown, so that a later
// line can decide.
void detectFormat(Reader& r, std::string_view attrs) {
    size_t i = 0;
    while (i < attrs.size() && attrs[i] == ' ') ++i;
    if (i == attrs.size() || attrs.substr(i) == ".") return;  // nothing to tell by yet
    while (i < attrs.size() && attrs[i] != ' ' && attrs[i] != '=' && attrs[i] != ';' && attrs[i] != '"') ++i;
    r.a.format = i < attrs.size() && attrs[i] == '=' ? AnnotationFormat::gff3 : AnnotationFormat::gtf;
}

// Columns, positions and strand are checked on lines of every feature type, not just exons, so a
// malformed line of an ignored type also stops the read.
void readLine(Reader& r, std::string_view line) {
    std::string_view col[9];
    size_t n = 0;
    for (size_t i = 0;;) {
        size_t tab = line.find('\t', i);
        // Tested before storing, so that a tenth column is never written past col. The rest is
        // scanned only to report the full count: with one more tab left, more becomes 2 and the
        // message says 11.
        if (n == 9) {
            size_t more = 1;
            for (size_t j = i; (j = line.find('\t', j)) != std::string_view::npos; ++j) ++more;
            lineFail(r, r.in.line_no, "has %zu tab-separated columns; an annotation line has 9", 9 + more);
        }
        col[n++] = line.substr(i, tab == std::string_view::npos ? std::string_view::npos : tab - i);
        if (tab == std::string_view::npos) break;
        i = tab + 1;
    }
    if (n != 9) lineFail(r, r.in.line_no, "has %zu tab-separated column%s; an annotation line has 9", n, n == 1 ? "" : "s");
    if (col[0].empty()) lineFail(r, r.in.line_no, "column 1 (the sequence name) is empty");
    const int32_t start = readPosition(r, col[3], "start");
    const int32_t end = readPosition(r, col[4], "end");
    if (end < start) lineFail(r, r.in.line_no, "end %d is before start %d", end, start);
    const std::string_view s = col[6];
    if (s.size() != 1 || (s[0] != '+' && s[0] != '-' && s[0] != '.' && s[0] != '?'))
        lineFail(r, r.in.line_no, "strand '%s' is not +, -, . or ?", shown(s).c_str());
    // Both signs for a missing strand become '.', the one value that finishAnnotation tests for.
    const char strand = s[0] == '?' ? '.' : s[0];
    // Must come before the branch on the feature type, which picks the parser by format. Once
    // known, the format is not judged again.
    if (r.a.format == AnnotationFormat::unknown) detectFormat(r, col[8]);
    if (col[2] == "exon") {
        ++r.a.exon_lines;
        const uint32_t chrom = chromIndex(r, col[0]);
        if (r.a.format == AnnotationFormat::gff3) gff3Exon(r, col[8], chrom, strand, start, end);
        else gtfExon(r, col[8], chrom, strand, start, end);
    } else if (r.a.format == AnnotationFormat::gff3 && !isLeafType(col[2])) {
        gff3Feature(r, col[8]);
    }
}

}  // namespace

// Finds the first attribute with this key and sets value to a view into s, without the quotes. A
// ';' inside quotes belongs to the value, and a missing closing quote lets the value run to the
// end. An unquoted value ends at ';' and loses its trailing spaces. When the key is absent, value
// is left untouched.
bool gtfAttribute(std::string_view s, std::string_view key, std::string_view& value) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        while (i < n && (s[i] == ' ' || s[i] == ';')) ++i;
        const size_t k0 = i;
        while (i < n && s[i] != ' ' && s[i] != ';' && s[i] != '"') ++i;
        const std::string_view k = s.substr(k0, i - k0);
        while (i < n && s[i] == ' ') ++i;
        std::string_view v;
        if (i < n && s[i] == '"') {
            const size_t v0 = ++i;
            size_t q = s.find('"', i);
            if (q == std::string_view::npos) q = n;
            v = s.substr(v0, q - v0);
            i = q + 1;
        } else {
            const size_t v0 = i;
            while (i < n && s[i] != ';') ++i;
            v = s.substr(v0, i - v0);
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        }
        while (i < n && s[i] != ';') ++i;
        if (!k.empty() && k == key) {
            value = v;
            return true;
        }
    }
    return false;
}

// Leaves value unchanged when the key is absent, which lets gff3Feature try a second key for the
// same field.
bool gff3Attribute(std::string_view attrs, std::string_view key, std::string& value) {
    std::string_view raw;
    if (!gff3Raw(attrs, key, raw)) return false;
    decodeInto(raw, value);
    return true;
}

void readAnnotation(InputFile& in, Annotation& a) {
    a.path = in.path;
    Reader r(a, in);
    std::string_view line;
    while (nextLine(in, line)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.find_first_not_of(" \t") == std::string_view::npos) continue;
        if (line[0] == '#') {
            // Compares only the beginning, so a version such as 3.1.26 counts too. The directive
            // settles the format before any feature line has to be judged.
            if (line.substr(0, 15) == "##gff-version 3" && a.format == AnnotationFormat::unknown)
                a.format = AnnotationFormat::gff3;
            if (line.substr(0, 7) == "##FASTA") break;  // sequences follow, no more features
            continue;
        }
        readLine(r, line);
    }
    a.lines = in.line_no;
    if (a.exon_lines == 0) fail("annotation file '%s' has no exon lines", a.path.c_str());
    // Runs before finishAnnotation and only for GFF3; GTF transcripts received their genes while
    // reading.
    if (a.format == AnnotationFormat::gff3) resolveGff3(r);
    finishAnnotation(a);
}

// Sorting brings the exons of a transcript together in order of start, so one pass that compares
// each exon with the last one kept is enough to merge them.
void finishAnnotation(Annotation& a) {
    std::sort(a.exons.begin(), a.exons.end(), [](const Exon& x, const Exon& y) {
        if (x.tx != y.tx) return x.tx < y.tx;
        if (x.start != y.start) return x.start < y.start;
        return x.end < y.end;
    });
    // Merged exons are written back into the same vector. Each step reads at least one exon and
    // writes at most one, so out never passes i and no unread exon is overwritten.
    size_t out = 0;
    for (size_t i = 0; i < a.exons.size();) {
        const uint32_t t = a.exons[i].tx;
        Transcript& tx = a.transcripts[t];
        tx.exon_begin = uint32_t(out);
        bool overlap = false;
        a.exons[out++] = a.exons[i++];
        for (; i < a.exons.size() && a.exons[i].tx == t; ++i) {
            Exon& last = a.exons[out - 1];
            // Exons 100 to 200 and 200 to 300 touch and become 100 to 300. With 150 to 300 as the
            // second, 150 is below 200, so the transcript is marked as overlapping; an exon given
            // twice counts the same way.
            if (a.exons[i].start <= last.end) {
                // Exons that only touch are one exon; exons that share bases make no sense as
                // one molecule, and the transcript is left out.
                if (a.exons[i].start < last.end) overlap = true;
                last.end = std::max(last.end, a.exons[i].end);
            } else {
                a.exons[out++] = a.exons[i];
            }
        }
        // The transcript's exons are those from exon_begin up to but not including exon_end. The
        // range is never empty, since a transcript is only made together with an exon.
        tx.exon_end = uint32_t(out);
        tx.usable = !overlap && tx.strand != '.';
        // The count is compared before it is raised, so only the first such transcript is
        // remembered. Transcripts are visited in order of index, so this is the one that appeared
        // earliest in the file. One transcript can count both here and as unstranded.
        if (overlap && a.overlapping++ == 0) a.first_overlapping = t;
        if (tx.strand == '.' && a.unstranded++ == 0) a.first_unstranded = t;
    }
    a.exons.resize(out);
}

}  // namespace quillon
