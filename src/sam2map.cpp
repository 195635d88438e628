#include "sam2map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "genome_records.h"
#include "io.h"
#include "qc.h"

namespace quillon {

namespace {

constexpr size_t kLinearHits = 32;  // past this many hits of an end, duplicates are found by hash
constexpr size_t kMaxPairPlaces = 4096;  // hits of end 1 times hits of end 2 that a fragment is sought among

// The complement of every 4-bit base code, in the order of seq_nt16_str ("=ACMGRSVTWYHKDBN").
constexpr char kComplement[] = "=TGKCYSBAWRDMHVN";

uint64_t hashName(std::string_view s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    return h;
}

size_t slotCount(uint32_t per_generation) {
    size_t n = 16;
    while (n < 2 * size_t(per_generation)) n *= 2;
    return n;
}

bool inGeneration(const NameGeneration& g, std::string_view name, uint64_t h) {
    if (g.count == 0) return false;
    const size_t mask = g.slots.size() - 1;
    const uint64_t tag = h >> 32;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        uint64_t s = g.slots[i];
        if (s == 0) return false;
        if ((s >> 32) == tag) {
            size_t off = size_t(s & 0xffffffffu) - 1;
            if (g.text.size() - off > name.size() && g.text[off + name.size()] == '\0' &&
                memcmp(g.text.data() + off, name.data(), name.size()) == 0)
                return true;
        }
    }
}

}  // namespace

std::string_view readName(const bam1_t* b) {
    return std::string_view(bam_get_qname(b), size_t(b->core.l_qname - b->core.l_extranul - 1));
}

namespace {

// Two bases per byte of a record's sequence, as text: [b] for the byte b read forward, and
// [256 + b] for its complement read backward, the second base first.
struct BasePairs {
    char text[512][2];
};

constexpr BasePairs makeBasePairs() {
    BasePairs t{};
    const char* bases = "=ACMGRSVTWYHKDBN";
    for (int b = 0; b < 256; ++b) {
        t.text[b][0] = bases[b >> 4];
        t.text[b][1] = bases[b & 15];
        t.text[256 + b][0] = kComplement[b & 15];
        t.text[256 + b][1] = kComplement[b >> 4];
    }
    return t;
}

constexpr BasePairs kBasePairs = makeBasePairs();

// The sequence of the record in the read's own orientation: a record of a reverse alignment
// holds the reverse complement of the read.
void takeSeq(EndRecords& end, const bam1_t* b) {
    const size_t n = size_t(b->core.l_qseq);
    const uint8_t* s = bam_get_seq(b);
    // One spare base for an odd length; the last byte then holds a base and padding.
    end.seq.resize(n + 1);
    char* out = end.seq.data();
    const size_t bytes = (n + 1) / 2;
    if (b->core.flag & BAM_FREVERSE) {
        // Backward from the last byte: with an odd length its padding comes out first, and is
        // cut off at the front.
        char* p = out;
        for (size_t i = bytes; i-- > 0; p += 2) memcpy(p, kBasePairs.text[256 + s[i]], 2);
        if (n & 1) memmove(out, out + 1, n);
    } else {
        for (size_t i = 0; i < bytes; ++i) memcpy(out + 2 * i, kBasePairs.text[s[i]], 2);
    }
    end.seq.resize(n);
    end.have_seq = n > 0;
}

uint64_t hitKey(const EndHit& h) {
    return (uint64_t(uint32_t(h.form)) << 33) ^ (uint64_t(h.pos1) << 1) ^ uint64_t(h.reverse);
}

bool samePlace(const EndHit& a, const EndHit& b) {
    return a.form == b.form && a.pos1 == b.pos1 && a.reverse == b.reverse;
}

}  // namespace

void addHit(Converter& c, EndRecords& end, const EndHit& hit) {
    EndHit* same = nullptr;
    // An end with many hits looks its key up first and scans only when the place is there.
    if (end.keys.empty() || end.keys.count(hitKey(hit))) {
        for (EndHit& h : end.hits)
            if (samePlace(h, hit)) {
                same = &h;
                break;
            }
    }
    if (same) {
        // The same place twice, as when one end pairs with several placements of its mate.
        ++c.counts.duplicates;
        same->edit = std::min(same->edit, hit.edit);
        return;
    }
    if (c.settings.max_hits != 0 && end.hits.size() >= c.settings.max_hits) {
        end.limited = true;
        return;
    }
    end.hits.push_back(hit);
    if (!end.keys.empty()) {
        end.keys.insert(hitKey(hit));
    } else if (end.hits.size() > kLinearHits) {
        for (const EndHit& h : end.hits) end.keys.insert(hitKey(h));
    }
}

void reindexHits(EndRecords& end) {
    end.keys.clear();
    if (end.hits.size() > kLinearHits)
        for (const EndHit& h : end.hits) end.keys.insert(hitKey(h));
}

namespace {

// Writes one hit at p, which has room for it, and gives the end of what was written.
char* writeHit(char* p, std::string_view prefix, std::string_view name, int64_t pos1, bool reverse, int64_t edit) {
    memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    *p++ = '/';
    memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    p = std::to_chars(p, p + 20, pos1).ptr;
    *p++ = reverse ? 'R' : 'F';
    *p++ = char('0' + std::clamp<int64_t>(edit, 0, 9));
    return p;
}

// The most bytes a hit takes besides its prefix and name.
constexpr size_t kHitExtra = 1 + 1 + 20 + 2 + 1;

void appendLine(std::string& out, const std::string& name, const EndRecords& end, const Converter& c) {
    const std::string_view prefix = c.settings.hit_prefix;
    size_t most = name.size() + 1 + (end.have_seq ? end.seq.size() : 1) + 4 + 20 + 2;
    for (const EndHit& h : end.hits) most += prefix.size() + c.forms.names[size_t(h.form)].size() + kHitExtra;
    const size_t at = out.size();
    out.resize(at + most);
    char* const start = out.data() + at;
    char* p = start;
    memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '\t';
    if (end.have_seq) {
        memcpy(p, end.seq.data(), end.seq.size());
        p += end.seq.size();
    } else {
        *p++ = '*';  // the field must not be empty: the reader counts only non-empty fields
    }
    if (end.hits.empty()) {
        memcpy(p, "\tNM\n", 4);
        p += 4;
    } else {
        *p++ = '\t';
        p = std::to_chars(p, p + 20, end.hits.size()).ptr;
        *p++ = '\t';
        for (size_t i = 0; i < end.hits.size(); ++i) {
            const EndHit& h = end.hits[i];
            if (i > 0) *p++ = ',';
            p = writeHit(p, prefix, c.forms.names[size_t(h.form)], h.pos1, h.reverse, h.edit);
        }
        *p++ = '\n';
    }
    out.resize(at + size_t(p - start));
}

void clearEnd(EndRecords& end) {
    end.places.clear();
    end.hits.clear();
    if (!end.keys.empty()) end.keys.clear();
    end.seq.clear();
    end.have_seq = end.primary = end.primary_seq = end.limited = false;
}

// The places of a pair on one form: a hit of one end forward, one of the other reverse, the
// forward one not behind the reverse one; the fragment spans from the start of the first to the
// end of the second.
void addPairFragments(Converter& c, const PairRecords& p) {
    std::vector<FragmentPlace>& places = c.pair_places;
    places.clear();
    // A pair of repeats, whose ends lie in many places each, says little about its fragment.
    if (p.end[0].places.size() * p.end[1].places.size() > kMaxPairPlaces) {
        if (!p.end[0].places.empty() && !p.end[1].places.empty()) ++c.fragments.dropped;
        return;
    }
    for (const Placement& a : p.end[0].places)
        for (const Placement& b : p.end[1].places) {
            if (a.tid != b.tid || a.reverse == b.reverse) continue;
            const Placement& fwd = a.reverse ? b : a;
            const Placement& rev = a.reverse ? a : b;
            if (fwd.start > rev.start || fwd.end > rev.end) continue;  // facing away from each other
            places.push_back({a.tid, int32_t(std::min<int64_t>(rev.end - fwd.start, INT32_MAX))});
        }
    if (!places.empty()) addPair(c.fragments, places);
}

}  // namespace

void clearPair(PairRecords& p) {
    for (EndRecords& end : p.end) clearEnd(end);
    p.seen[0] = p.seen[1] = p.expected[0] = p.expected[1] = 0;
    p.duplicate = false;
    p.tx.records.clear();
    p.tx.pieces.clear();
}

void emitPair(Converter& c, PairRecords& p) {
    if (c.settings.fragments) addPairFragments(c, p);
    if (c.db) {
        // Hits of genome alignments in the order of the database's forms, whatever the order of
        // the records: a file sorted by position and one grouped by read give the same lines.
        auto before = [](const EndHit& a, const EndHit& b) {
            if (a.form != b.form) return a.form < b.form;
            if (a.pos1 != b.pos1) return a.pos1 < b.pos1;
            return a.reverse < b.reverse;
        };
        for (EndRecords& end : p.end)
            if (!std::is_sorted(end.hits.begin(), end.hits.end(), before))
                std::sort(end.hits.begin(), end.hits.end(), before);
    }
    if (!p.end[0].hits.empty() || !p.end[1].hits.empty()) ++c.counts.pairs_on_forms;
    for (int e = 0; e < 2; ++e) {
        const EndRecords& end = p.end[e];
        if (!end.seq.empty()) {
            constexpr size_t kLongestCounted = 100000;
            const size_t n = std::min(end.seq.size(), kLongestCounted);
            if (c.counts.read_lengths.size() <= n) c.counts.read_lengths.resize(n + 1);
            ++c.counts.read_lengths[n];
        }
        appendLine(c.out[e], p.name, end, c);
        c.counts.hits += end.hits.size();
        if (end.hits.size() > 1 || end.limited) ++c.counts.several_hits;
        if (end.limited) ++c.counts.limited_ends;
    }
    ++c.counts.pairs;
    // A name coming back later shows an input not grouped by read; in a sorted one, a record
    // that comes after its pair was complete waits as a pair of its own (left out at the end).
    if (!c.by_coordinate) rememberName(c.written, p.name);
}

namespace {

// The library's strand for the transcript estimate: the rule in force, once decided.
TxStrand txStrandOf(const Converter& c) {
    if (!c.strand_decided) return TxStrand::undecided;
    return c.strand == StrandRule::fr ? TxStrand::fr : c.strand == StrandRule::rf ? TxStrand::rf : TxStrand::unstranded;
}

}  // namespace

void writePair(Converter& c, PairRecords& p) {
    if (c.tx && !c.settings.strand_probe && !p.duplicate) {
        c.tx->strand = txStrandOf(c);
        addTxPair(*c.tx, p.tx);
    }
    if (!c.strand_decided && waitForStrand(c, p)) {
        // counted, and kept back or (on a first look) dropped
    } else if (c.settings.strand_probe) {
        // a first look writes nothing
    } else if (p.duplicate) {
        ++c.counts.duplicate_pairs;
        if (!c.by_coordinate) rememberName(c.written, p.name);
    } else {
        emitPair(c, p);  // its hits on the wrong strand were left out as they came
    }
    clearPair(p);
}

void addToPair(Converter& c, PairRecords& p, const bam1_t* b, int e) {
    const uint16_t flag = b->core.flag;
    const std::string_view name = readName(b);
    EndRecords& end = p.end[e];
    if (flag & BAM_FDUP && c.settings.skip_duplicates) p.duplicate = true;
    if (c.tx) addTxRecord(*c.tx, p.tx, b);
    if (!(flag & BAM_FSECONDARY)) {
        if (end.primary)
            fail("alignment file '%s', record %llu (read '%.*s'): a second primary record of end %d; each read "
                 "pair needs a name of its own",
                 c.input.c_str(), (unsigned long long)c.counts.records, int(name.size()), name.data(), e + 1);
        end.primary = true;
        if (b->core.l_qseq > 0) {
            takeSeq(end, b);
            end.primary_seq = true;
        }
    } else if (!end.primary_seq && !end.have_seq && b->core.l_qseq > 0) {
        takeSeq(end, b);  // unless the primary record, which may come later, has one
    }
    const int32_t tid = b->core.tid;
    if ((flag & BAM_FUNMAP) || tid < 0) return;
    if (c.db) {
        projectOnForms(c, end, e, b);
        return;
    }
    const int32_t form = c.forms.id[size_t(tid)];
    if (form < 0) {
        if (c.counts.not_form++ == 0) c.counts.first_not_form = tid;
        return;
    }
    const AlignmentShape shape = alignmentShape(bam_get_cigar(b), b->core.n_cigar, c.settings.indel_end);
    if (shape.soft_clipped) ++c.counts.soft_clipped;
    if (shape.indel_near_end) {
        // Most often an end that hangs over the end of the form, forced onto it by a gap.
        ++c.counts.indel_skipped;
        return;
    }
    int64_t edit = 0;
    if (const uint8_t* nm = bam_aux_get(b, "NM")) edit = bam_aux2i(nm);  // not an integer: 0
    addHit(c, end, EndHit{form, int64_t(b->core.pos) + 1, bool(flag & BAM_FREVERSE),
                          uint8_t(std::clamp<int64_t>(edit, 0, 9))});
    // A record without a CIGAR does not say where it ends.
    if (c.settings.fragments && !shape.soft_clipped && b->core.n_cigar > 0)
        end.places.push_back(Placement{tid, int64_t(b->core.pos), int64_t(bam_endpos(b)), bool(flag & BAM_FREVERSE)});
}

AlignmentShape alignmentShape(const uint32_t* cigar, uint32_t n_cigar, uint32_t indel_end) {
    AlignmentShape shape;
    int64_t read_len = 0;
    for (uint32_t i = 0; i < n_cigar; ++i) {
        if (bam_cigar_type(bam_cigar_op(cigar[i])) & 1) read_len += bam_cigar_oplen(cigar[i]);
        if (bam_cigar_op(cigar[i]) == BAM_CSOFT_CLIP) shape.soft_clipped = true;
    }
    if (indel_end == 0) return shape;
    // Read bases before each operation; an insertion's own bases are on neither side of it.
    int64_t before = 0;
    for (uint32_t i = 0; i < n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(cigar[i]);
        const int64_t len = bam_cigar_oplen(cigar[i]);
        if (op == BAM_CINS || op == BAM_CDEL) {
            const int64_t after = read_len - before - (op == BAM_CINS ? len : 0);
            if (before < int64_t(indel_end) || after < int64_t(indel_end)) {
                shape.indel_near_end = true;
                break;
            }
        }
        if (bam_cigar_type(op) & 1) before += len;
    }
    return shape;
}

std::string_view formName(std::string_view reference) {
    size_t close = reference.find(']');
    std::string_view kept = close == std::string_view::npos ? reference : reference.substr(0, close + 1);
    size_t open = kept.find('[');
    if (open == std::string_view::npos) return {};
    if (kept.find(':', open) != std::string_view::npos) return {};
    for (char ch : kept)
        if (ch == ',' || ch == ' ' || (unsigned char)ch < 0x20 || ch == 0x7f) return {};
    return kept;
}

FormNames makeFormNames(const sam_hdr_t* header) {
    FormNames f;
    const int32_t n = header->n_targets;
    f.id.assign(size_t(n), -1);
    std::unordered_map<std::string_view, int32_t> seen;
    // Keyed by views of the header's names, which outlive this function.
    for (int32_t t = 0; t < n; ++t) {
        std::string_view name = formName(header->target_name[t]);
        if (name.empty()) continue;
        auto [it, added] = seen.emplace(name, int32_t(f.names.size()));
        if (added) f.names.emplace_back(name);
        f.id[size_t(t)] = it->second;
    }
    return f;
}

void appendHit(std::string& out, std::string_view prefix, std::string_view name, int64_t pos1, bool reverse,
               int64_t edit) {
    const size_t at = out.size();
    out.resize(at + prefix.size() + name.size() + kHitExtra);
    char* end = writeHit(out.data() + at, prefix, name, pos1, reverse, edit);
    out.resize(size_t(end - out.data()));
}

bool validHitPrefix(std::string_view prefix) {
    for (char ch : prefix)
        if (ch == '/' || ch == ',' || (unsigned char)ch < 0x20 || ch == 0x7f) return false;
    return true;
}

bool seenRecently(const RecentNames& recent, std::string_view name) {
    const uint64_t h = hashName(name);
    return inGeneration(recent.gen[0], name, h) || inGeneration(recent.gen[1], name, h);
}

void rememberName(RecentNames& recent, std::string_view name) {
    if (recent.gen[recent.current].count >= recent.per_generation) {
        recent.current ^= 1;
        NameGeneration& fresh = recent.gen[recent.current];
        std::fill(fresh.slots.begin(), fresh.slots.end(), 0);
        fresh.text.clear();
        fresh.count = 0;
    }
    NameGeneration& g = recent.gen[recent.current];
    if (g.slots.empty()) g.slots.assign(slotCount(recent.per_generation), 0);
    const uint64_t h = hashName(name);
    const size_t mask = g.slots.size() - 1;
    size_t i = h & mask;
    while (g.slots[i] != 0) i = (i + 1) & mask;
    g.slots[i] = (h >> 32 << 32) | (uint64_t(g.text.size()) + 1);
    g.text += name;
    g.text += '\0';
    ++g.count;
}

void startConverter(Converter& c, const std::string& input, sam_hdr_t* header, const Sam2mapSettings& s,
                    const FormDb* db) {
    c.input = input;
    c.settings = s;
    c.db = db;
    int64_t longest = 0;
    if (db) {
        // The references of the hits are the forms; their ids are the lines of the database.
        c.forms.names = db->names;
        c.chrom_of_tid = chromsOfHeader(*db, header);
        // Not one read could lie on an event: the alignments were made against another genome or
        // name its sequences otherwise, and a run would write empty mapping files as if all were
        // well. (A header without references has a message of its own when its first record is read.)
        if (header->n_targets > 0 && chromsNotInHeader(*db, c.chrom_of_tid).size() == db->chroms.size())
            fail("no sequence of event database '%s' (such as '%s') is a reference of alignment file '%s' (such as "
                 "'%s'): were they made against another genome, or with other sequence names ('chr1' against '1')?",
                 db->path.c_str(), db->chroms[0].c_str(), input.c_str(), header->target_name[0]);
        c.ref_length.resize(db->forms.size());
        for (size_t f = 0; f < db->forms.size(); ++f) {
            c.ref_length[f] = db->forms[f].length;
            longest = std::max(longest, c.ref_length[f]);
        }
        c.strand = s.strand == StrandRule::automatic ? StrandRule::none : s.strand;
        c.strand_decided = s.strand != StrandRule::automatic;
    } else {
        c.forms = makeFormNames(header);
        c.ref_length.resize(size_t(header->n_targets));
        for (int32_t t = 0; t < header->n_targets; ++t) {
            c.ref_length[size_t(t)] = int64_t(sam_hdr_tid2len(header, t));
            if (c.forms.id[size_t(t)] >= 0) longest = std::max(longest, c.ref_length[size_t(t)]);
        }
    }
    if (s.fragments) c.fragments = makeFragmentCounts(c.ref_length, std::min(longest, kMaxFragmentTable));
    kstring_t so = KS_INITIALIZE;
    // A header without @HD, or with an @HD that lacks SO, returns a negative value.
    bool by_coordinate = sam_hdr_find_tag_hd(header, "SO", &so) == 0 &&
                         strcmp(ks_str(&so), "coordinate") == 0;
    ks_free(&so);
    if (by_coordinate && db) c.by_coordinate = true;
    else if (by_coordinate)
        fail("alignment file '%s' is sorted by coordinate (@HD SO:coordinate), which puts the two ends of a read "
             "apart; group the records of each read with 'samtools collate' first",
             input.c_str());
}

void addRecord(Converter& c, const bam1_t* b, uint64_t tag) {
    ++c.counts.records;
    const uint16_t flag = b->core.flag;
    const std::string_view name = readName(b);
    if (!(flag & BAM_FPAIRED))
        fail("alignment file '%s', record %llu (read '%.*s'): not flagged paired (flag %u); quillon.sam2map needs "
             "the alignments of paired-end reads",
             c.input.c_str(), (unsigned long long)c.counts.records, int(name.size()), name.data(), unsigned(flag));
    const bool first = flag & BAM_FREAD1, second = flag & BAM_FREAD2;
    if (first == second)
        fail("alignment file '%s', record %llu (read '%.*s'): flag %u marks %s", c.input.c_str(),
             (unsigned long long)c.counts.records, int(name.size()), name.data(), unsigned(flag),
             first ? "both end 1 and end 2" : "neither end 1 nor end 2");
    if (c.db) readTags(c, b);
    if (c.by_coordinate) {
        addSortedRecord(c, b, name, first ? 0 : 1, tag);
        return;
    }
    if (!c.in_pair || name != c.pair.name) {
        if (c.in_pair) writePair(c, c.pair);
        if (seenRecently(c.written, name))
            fail("alignment file '%s', record %llu: the records of read '%.*s' are not together (other reads "
                 "came between them); group the records of each read with 'samtools collate' first",
                 c.input.c_str(), (unsigned long long)c.counts.records, int(name.size()), name.data());
        c.pair.name.assign(name);
        c.in_pair = true;
    }
    if (flag & BAM_FSUPPLEMENTARY) {
        // A part of a chimeric alignment: the primary record already places the read.
        ++c.counts.supplementary;
        return;
    }
    addToPair(c, c.pair, b, first ? 0 : 1);
}

void finishPairs(Converter& c) {
    if (c.in_pair) writePair(c, c.pair);
    c.in_pair = false;
    finishWaiting(c);
    if (!c.strand_decided) {
        if (c.settings.strand_probe) {
            c.strand = decideStrand(c.counts.strand_votes);
            c.strand_decided = true;
        } else {
            decideHeld(c);
        }
    }
    if (c.tx) c.tx->strand = txStrandOf(c);
    // The fragment sizes the same bytes for any order of the records.
    if (c.settings.fragments) settleFragmentCounts(c.fragments);
}

}  // namespace quillon

namespace quillon {

void addQcFacts(const Converter& c, const FragmentSizes* sizes, QcRecord& r) {
    qcFact(r, "pairs_in", c.counts.pairs);
    qcFact(r, "pairs_on_forms", c.counts.pairs_on_forms);
    const std::vector<uint64_t>& lengths = c.counts.read_lengths;
    const auto usual = std::max_element(lengths.begin(), lengths.end());  // the shorter one of a tie
    if (usual != lengths.end() && *usual > 0) qcFact(r, "read_length", uint64_t(usual - lengths.begin()));
    qcFact(r, "hits", c.counts.hits);
    // The library's strand, as the converter of genome alignments decided it or was told it;
    // alignments to the forms do not tell it.
    if (c.db && c.strand_decided)
        qcFact(r, "library_strand", std::string(c.strand == StrandRule::fr ? "fr" : c.strand == StrandRule::rf ? "rf" : "unstranded"));
    if (!sizes) return;
    qcFact(r, "fragment_pairs", sizes->pairs);
    qcFact(r, "fragment_mean", sizes->moments.mean, 1);
    qcFact(r, "fragment_sd", sizes->moments.sd, 1);
    for (size_t i = 0; i < sizes->table.size(); ++i)  // the lengths of the library, not the table's floor
        if (sizes->table[i] >= 1e-6) r.fragment_sizes.emplace_back(int(i), sizes->table[i]);
}

}  // namespace quillon
