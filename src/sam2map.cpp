#include "sam2map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "io.h"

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

// The tag of a name in the table of waiting pairs: eight bytes at a time, as every record of a
// sorted file looks its name up once and prefetches it once.
uint64_t waitingTag(std::string_view s) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    h *= 0xff51afd7ed558ccdull;
    return h >> 32;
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

std::string_view readName(const bam1_t* b) {
    return std::string_view(bam_get_qname(b), size_t(b->core.l_qname - b->core.l_extranul - 1));
}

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

void clearPair(PairRecords& p) {
    for (EndRecords& end : p.end) clearEnd(end);
    p.seen[0] = p.seen[1] = p.expected[0] = p.expected[1] = 0;
    p.duplicate = false;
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
    for (int e = 0; e < 2; ++e) {
        const EndRecords& end = p.end[e];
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

// Keeps the hits and places of an end that lie on the gene's strand under the rule: for fr,
// end 1 forward on the form and end 2 reverse; for rf the other way round.
void keepStrand(Converter& c, EndRecords& end, bool reverse_kept) {
    const size_t before = end.hits.size();
    end.hits.erase(std::remove_if(end.hits.begin(), end.hits.end(),
                                  [&](const EndHit& h) { return h.reverse != reverse_kept; }),
                   end.hits.end());
    end.places.erase(std::remove_if(end.places.begin(), end.places.end(),
                                    [&](const Placement& h) { return h.reverse != reverse_kept; }),
                     end.places.end());
    c.counts.wrong_strand += before - end.hits.size();
    if (!end.keys.empty()) {
        end.keys.clear();
        if (end.hits.size() > kLinearHits)
            for (const EndHit& h : end.hits) end.keys.insert(hitKey(h));
    }
}

void emitStranded(Converter& c, PairRecords& p) {
    if (c.strand == StrandRule::fr || c.strand == StrandRule::rf) {
        const bool fr = c.strand == StrandRule::fr;
        keepStrand(c, p.end[0], !fr);
        keepStrand(c, p.end[1], fr);
    }
    emitPair(c, p);
}

void decideHeld(Converter& c) {
    c.strand = decideStrand(c.counts.strand_votes);
    c.strand_decided = true;
    announceStrand(c.counts.strand_votes, c.strand);
    HeldPairs& h = c.held;
    PairRecords p;
    size_t text = 0, hits = 0, places = 0;
    for (const HeldPairs::Pair& k : h.pairs) {
        p.name.assign(h.text, text, k.name_len);
        text += k.name_len;
        for (int e = 0; e < 2; ++e) {
            EndRecords& end = p.end[e];
            end.seq.assign(h.text, text, k.seq_len[e]);
            text += k.seq_len[e];
            end.have_seq = k.have_seq[e];
            end.limited = k.limited[e];
            end.hits.assign(h.hits.begin() + long(hits), h.hits.begin() + long(hits + k.hits[e]));
            hits += k.hits[e];
            end.places.assign(h.places.begin() + long(places), h.places.begin() + long(places + k.places[e]));
            places += k.places[e];
        }
        emitStranded(c, p);
        clearPair(p);
    }
    c.held = HeldPairs{};
}

void holdPair(Converter& c, const PairRecords& p) {
    HeldPairs& h = c.held;
    if (h.pairs.size() == 1024) {
        // Room for all the pairs to come, from what the first ones took: doubling would ask for
        // up to twice that, and copying for three times.
        const double more = 1.25 * double(kStrandPairs) / 1024.0;
        h.pairs.reserve(kStrandPairs + 1024);
        h.text.reserve(size_t(more * double(h.text.size())));
        h.hits.reserve(size_t(more * double(h.hits.size())));
        h.places.reserve(size_t(more * double(h.places.size())));
    }
    HeldPairs::Pair k;
    k.name_len = uint32_t(p.name.size());
    h.text += p.name;
    for (int e = 0; e < 2; ++e) {
        const EndRecords& end = p.end[e];
        k.seq_len[e] = uint32_t(end.seq.size());
        h.text += end.seq;
        k.have_seq[e] = end.have_seq;
        k.limited[e] = end.limited;
        k.hits[e] = uint32_t(end.hits.size());
        h.hits.insert(h.hits.end(), end.hits.begin(), end.hits.end());
        k.places[e] = uint32_t(end.places.size());
        h.places.insert(h.places.end(), end.places.begin(), end.places.end());
    }
    h.pairs.push_back(k);
}

// The way a pair on forms lies: fr only, rf only, or both ways.
void countStrand(Converter& c, const PairRecords& p) {
    int fr = 0, rf = 0;
    for (int e = 0; e < 2; ++e)
        for (const EndHit& h : p.end[e].hits) {
            // End 1 forward on the form, or end 2 reverse, is the fr way.
            if (h.reverse == (e == 1)) fr = 1;
            else rf = 1;
        }
    if (fr || rf) ++c.counts.strand_votes[fr && rf ? 2 : fr ? 0 : 1];
}

// A pair whose records have all come: left out as a duplicate, kept back while the strand is not
// yet decided, or written.
void writePair(Converter& c, PairRecords& p) {
    if (c.settings.strand_probe) {
        if (!p.duplicate && !c.strand_decided) countStrand(c, p);
        if (!c.strand_decided && c.counts.strand_votes[0] + c.counts.strand_votes[1] + c.counts.strand_votes[2] >= kStrandPairs) {
            c.strand = decideStrand(c.counts.strand_votes);
            c.strand_decided = true;
        }
    } else if (p.duplicate) {
        ++c.counts.duplicate_pairs;
        if (!c.by_coordinate) rememberName(c.written, p.name);
    } else if (!c.strand_decided && (!p.end[0].hits.empty() || !p.end[1].hits.empty())) {
        countStrand(c, p);
        holdPair(c, p);
        if (c.counts.strand_votes[0] + c.counts.strand_votes[1] + c.counts.strand_votes[2] >= kStrandPairs)
            decideHeld(c);
    } else {
        emitPair(c, p);  // its hits on the wrong strand were left out as they came
    }
    clearPair(p);
}

// The integer value of an aux field of the given type at p, or 0 for a type that is no integer.
int64_t auxInteger(char type, const uint8_t* p) {
    switch (type) {
        case 'c': return int8_t(p[0]);
        case 'C': return p[0];
        case 's': { int16_t v; memcpy(&v, p, 2); return v; }
        case 'S': { uint16_t v; memcpy(&v, p, 2); return v; }
        case 'i': { int32_t v; memcpy(&v, p, 4); return v; }
        case 'I': { uint32_t v; memcpy(&v, p, 4); return v; }
        default: return 0;
    }
}

// The NM and NH tags of a record in one pass over its fields (0 when absent or not integers):
// the edit distance of its hits and the number of its end's records.
void readTags(Converter& c, const bam1_t* b) {
    c.record_nm = c.record_nh = 0;
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* const end = b->data + b->l_data;
    while (end - p >= 4) {
        const char type = char(p[2]);
        const bool nm = p[0] == 'N' && p[1] == 'M', nh = p[0] == 'N' && p[1] == 'H';
        p += 3;
        size_t size = 0;
        switch (type) {
            case 'A': case 'c': case 'C': size = 1; break;
            case 's': case 'S': size = 2; break;
            case 'i': case 'I': case 'f': size = 4; break;
            case 'd': size = 8; break;
            case 'Z': case 'H': {
                const void* z = memchr(p, 0, size_t(end - p));
                if (!z) return;
                size = size_t(static_cast<const uint8_t*>(z) - p) + 1;
                break;
            }
            case 'B': {
                if (end - p < 5) return;
                const char sub = char(p[0]);
                uint32_t n;
                memcpy(&n, p + 1, 4);
                const size_t each = sub == 'c' || sub == 'C' || sub == 'A' ? 1 : sub == 's' || sub == 'S' ? 2 : 4;
                size = 5 + size_t(n) * each;
                break;
            }
            default: return;  // a broken field: what follows cannot be read
        }
        if (size_t(end - p) < size) return;
        if (nm) c.record_nm = auxInteger(type, p);
        if (nh) c.record_nh = auxInteger(type, p);
        p += size;
    }
}

// The places of a genome alignment on the forms of the database, as hits of the end.
void projectOnForms(Converter& c, EndRecords& end, int e, const bam1_t* b) {
    const int32_t chrom = c.chrom_of_tid[size_t(b->core.tid)];
    const uint32_t* cigar = bam_get_cigar(b);
    const uint32_t n_cigar = b->core.n_cigar;
    c.projected.clear();
    if (chrom >= 0) {
        layoutOf(c.layout, int64_t(b->core.pos), cigar, n_cigar);
        projectRecord(*c.db, chrom, c.layout, bool(b->core.flag & BAM_FREVERSE), c.settings.clips, c.projected);
    }
    if (c.projected.empty()) {
        ++c.counts.not_projected;
        return;
    }
    const AlignmentShape shape = alignmentShape(cigar, n_cigar, c.settings.indel_end);
    if (shape.indel_near_end) {
        ++c.counts.indel_skipped;
        return;
    }
    ++c.counts.projected;
    if (shape.soft_clipped) ++c.counts.soft_clipped;
    const uint8_t edit_digit = uint8_t(std::clamp<int64_t>(c.record_nm, 0, 9));
    // Once the strand is known, the places on the other strand of their gene are left out here;
    // before, they wait with their pair.
    const bool stranded = c.strand_decided && (c.strand == StrandRule::fr || c.strand == StrandRule::rf);
    const bool reverse_kept = (c.strand == StrandRule::fr) == (e == 1);
    for (const FormPlace& f : c.projected) {
        if (stranded && f.reverse != reverse_kept) {
            ++c.counts.wrong_strand;
            continue;
        }
        addHit(c, end, EndHit{c.db->forms[f.form].name, f.pos1, f.reverse, edit_digit});
        if (c.settings.fragments) end.places.push_back(Placement{int32_t(f.form), f.start, f.end, f.reverse});
    }
}

// What the records of a pair give: the sequence of each end, and its hits on forms.
void addToPair(Converter& c, PairRecords& p, const bam1_t* b, int e) {
    const uint16_t flag = b->core.flag;
    const std::string_view name = readName(b);
    EndRecords& end = p.end[e];
    if (flag & BAM_FDUP && c.settings.skip_duplicates) p.duplicate = true;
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

size_t waitingFind(const Converter& c, std::string_view name, uint64_t tag, bool& found) {
    const std::vector<uint64_t>& t = c.waiting.table;
    const size_t mask = t.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
        const uint64_t x = t[i];
        if (x == 0) {
            found = false;
            return i;
        }
        if ((x >> 32) == tag && c.slots[size_t(x & 0xffffffffu) - 1].name == name) {
            found = true;
            return i;
        }
    }
}

void waitingGrow(Converter& c) {
    std::vector<uint64_t> old;
    old.swap(c.waiting.table);
    c.waiting.table.assign(old.empty() ? 1024 : 2 * old.size(), 0);
    const size_t mask = c.waiting.table.size() - 1;
    for (uint64_t x : old) {
        if (x == 0) continue;
        size_t i = size_t(x >> 32) & mask;
        while (c.waiting.table[i] != 0) i = (i + 1) & mask;
        c.waiting.table[i] = x;
    }
}

// Empties place i and moves back the entries after it that belong before it.
void waitingErase(Converter& c, size_t i) {
    std::vector<uint64_t>& t = c.waiting.table;
    const size_t mask = t.size() - 1;
    for (size_t j = (i + 1) & mask; t[j] != 0; j = (j + 1) & mask) {
        const size_t home = size_t(t[j] >> 32) & mask;
        // The entry at j may move to i when i lies between its home and j, cyclically.
        if (((j - home) & mask) >= ((j - i) & mask)) {
            t[i] = t[j];
            i = j;
        }
    }
    t[i] = 0;
    --c.waiting.count;
}

// The number of records an end has in all, from a record of it: its NH tag when it is aligned.
uint32_t recordsOfEnd(const Converter& c, const bam1_t* b) {
    if (b->core.flag & BAM_FUNMAP) return 1;
    const int64_t n = c.record_nh;
    return n < 1 ? 1 : n > 1000000 ? 1000000 : uint32_t(n);
}

// A record of a file sorted by position: its pair waits by name until all its records have come.
void addSortedRecord(Converter& c, const bam1_t* b, std::string_view name, int e, uint64_t tag) {
    if (b->core.flag & BAM_FSUPPLEMENTARY) {
        ++c.counts.supplementary;
        return;
    }
    if (2 * (c.waiting.count + 1) > c.waiting.table.size()) waitingGrow(c);
    if (tag == kNoTag) tag = waitingTag(name);
    bool found = false;
    size_t at = waitingFind(c, name, tag, found);
    uint32_t slot;
    if (found) {
        slot = uint32_t(c.waiting.table[at] & 0xffffffffu) - 1;
    } else {
        if (!c.free_slots.empty()) {
            slot = c.free_slots.back();
            c.free_slots.pop_back();
        } else {
            slot = uint32_t(c.slots.size());
            c.slots.emplace_back();
        }
        c.slots[slot].name.assign(name);
        c.slots[slot].first_record = c.counts.records;
        c.waiting.table[at] = tag << 32 | (uint64_t(slot) + 1);
        ++c.waiting.count;
        c.counts.peak_waiting = std::max<uint64_t>(c.counts.peak_waiting, c.waiting.count);
    }
    PairRecords& p = c.slots[slot];
    addToPair(c, p, b, e);
    ++p.seen[e];
    p.expected[e] = std::max(p.expected[e], recordsOfEnd(c, b));
    if (p.seen[0] >= p.expected[0] && p.seen[1] >= p.expected[1] && p.expected[0] > 0 && p.expected[1] > 0) {
        waitingErase(c, at);
        writePair(c, p);
        c.free_slots.push_back(slot);
    }
}

}  // namespace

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

uint64_t recordTag(const bam1_t* b) { return waitingTag(readName(b)); }

void prefetchRecord(const Converter& c, uint64_t tag, int stage) {
    const std::vector<uint64_t>& t = c.waiting.table;
    if (t.empty()) return;
    const size_t mask = t.size() - 1;
    size_t i = tag & mask;
    if (stage == 0) {
        __builtin_prefetch(&t[i]);
        return;
    }
    // The entry of the name, if it waits; the table may change before the record comes, which
    // only makes a prefetch useless.
    for (; t[i] != 0; i = (i + 1) & mask)
        if ((t[i] >> 32) == tag) break;
    // A new name takes the slot freed last, most likely.
    const size_t slot = t[i] != 0 ? size_t(t[i] & 0xffffffffu) - 1
                        : c.free_slots.empty() ? c.slots.size() : c.free_slots.back();
    if (slot >= c.slots.size()) return;
    const PairRecords& p = c.slots[slot];
    if (stage == 1) {
        // The name, the counts and the first fields of both ends.
        const char* at = reinterpret_cast<const char*>(&p);
        const char* last = reinterpret_cast<const char*>(&p.end[1].places);
        for (; at < last; at += 64) __builtin_prefetch(at);
        __builtin_prefetch(last - 1);
        return;
    }
    for (const EndRecords& end : p.end) {
        __builtin_prefetch(end.seq.data());
        __builtin_prefetch(end.seq.data() + 64);
        if (end.hits.capacity() > 0) __builtin_prefetch(end.hits.data());
    }
    __builtin_prefetch(p.name.data());
}

void finishPairs(Converter& c) {
    if (c.in_pair) writePair(c, c.pair);
    c.in_pair = false;
    if (c.waiting.count > 0) {
        // Pairs whose mate never came (or fewer records than their NH said), in the order of their first record.
        std::vector<uint32_t> left;
        left.reserve(c.waiting.count);
        for (uint64_t x : c.waiting.table)
            if (x != 0) left.push_back(uint32_t(x & 0xffffffffu) - 1);
        std::sort(left.begin(), left.end(),
                  [&](uint32_t a, uint32_t b) { return c.slots[a].first_record < c.slots[b].first_record; });
        c.waiting = WaitingNames{};
        for (uint32_t slot : left) {
            PairRecords& p = c.slots[slot];
            if (!p.end[0].primary && !p.end[1].primary) {
                // Secondary records only: they came after their pair was complete by its NH tags.
                ++c.counts.orphans;
                clearPair(p);
                continue;
            }
            ++c.counts.unpaired_left;
            writePair(c, p);
        }
    }
    if (c.strand_decided) return;
    if (c.settings.strand_probe) {
        c.strand = decideStrand(c.counts.strand_votes);
        c.strand_decided = true;
    } else {
        decideHeld(c);
    }
}

void announceStrand(const uint64_t votes[3], StrandRule rule) {
    const uint64_t one_way = votes[0] + votes[1], all = one_way + votes[2];
    auto pct = [&](uint64_t n) { return one_way ? 100.0 * double(n) / double(one_way) : 0.0; };
    fprintf(stderr,
            "quillon.sam2map: strand: of %llu read pairs on forms, %.1f%% lie with end 1 on the gene's strand (fr) "
            "and %.1f%% with end 1 on the other (rf), %llu both ways; taken as %s\n",
            (unsigned long long)all, pct(votes[0]), pct(votes[1]), (unsigned long long)votes[2],
            rule == StrandRule::fr ? "fr (--strand fr)" : rule == StrandRule::rf ? "rf (--strand rf)"
                                                                                : "unstranded (--strand none)");
}

StrandRule decideStrand(const uint64_t votes[3]) {
    const uint64_t one_way = votes[0] + votes[1];
    if (one_way == 0) return StrandRule::none;
    if (double(votes[0]) >= kStrandedShare * double(one_way)) return StrandRule::fr;
    if (double(votes[1]) >= kStrandedShare * double(one_way)) return StrandRule::rf;
    return StrandRule::none;
}

}  // namespace quillon
