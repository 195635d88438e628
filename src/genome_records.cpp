#include "genome_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillon {

namespace {

constexpr size_t kHeldLines = size_t(1) << 20;  // bytes of lines of pairs kept back written at once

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
    if (!end.keys.empty()) reindexHits(end);
}

void emitStranded(Converter& c, PairRecords& p) {
    if (c.strand == StrandRule::fr || c.strand == StrandRule::rf) {
        const bool fr = c.strand == StrandRule::fr;
        keepStrand(c, p.end[0], !fr);
        keepStrand(c, p.end[1], fr);
    }
    emitPair(c, p);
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

}  // namespace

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
        if (c.write_lines && c.out[0].size() + c.out[1].size() >= kHeldLines) c.write_lines();
    }
    c.held = HeldPairs{};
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

void finishWaiting(Converter& c) {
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
}

bool waitForStrand(Converter& c, PairRecords& p) {
    uint64_t* votes = c.counts.strand_votes;
    if (c.settings.strand_probe) {
        if (!p.duplicate) countStrand(c, p);
        if (votes[0] + votes[1] + votes[2] >= kStrandPairs) {
            c.strand = decideStrand(votes);
            c.strand_decided = true;
        }
        return true;
    }
    if (p.duplicate || (p.end[0].hits.empty() && p.end[1].hits.empty())) return false;
    countStrand(c, p);
    holdPair(c, p);
    if (votes[0] + votes[1] + votes[2] >= kStrandPairs) decideHeld(c);
    return true;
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

void announceStrand(const uint64_t votes[3], StrandRule rule) {
    const uint64_t one_way = votes[0] + votes[1], all = one_way + votes[2];
    auto pct = [&](uint64_t n) { return one_way ? 100.0 * double(n) / double(one_way) : 0.0; };
    fprintf(stderr,
            "quillon.sam2map: strand: of %llu read pairs on forms, %.1f%% lie with end 1 on the gene's strand (fr) "
            "and %.1f%% with end 1 on the other (rf), %llu both ways; taken as %s%s\n",
            (unsigned long long)all, pct(votes[0]), pct(votes[1]), (unsigned long long)votes[2],
            rule == StrandRule::fr ? "fr (--strand fr)" : rule == StrandRule::rf ? "rf (--strand rf)"
                                                                                : "unstranded (--strand none)",
            one_way < kStrandedLeast ? ": too few pairs lie one way to tell a stranded library" : "");
}

StrandRule decideStrand(const uint64_t votes[3]) {
    const uint64_t one_way = votes[0] + votes[1];
    if (one_way < kStrandedLeast) return StrandRule::none;
    if (double(votes[0]) >= kStrandedShare * double(one_way)) return StrandRule::fr;
    if (double(votes[1]) >= kStrandedShare * double(one_way)) return StrandRule::rf;
    return StrandRule::none;
}

}  // namespace quillon
