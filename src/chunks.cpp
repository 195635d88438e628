#include "chunks.h"

#include <algorithm>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillon {

namespace {

// Line pairs scanned together. A name's index slot and an event's counters lie anywhere in
// memory, and each read from far memory takes hundreds of cycles: so the hit lists of a whole
// batch are read first, asking for every slot on the way; then the names are looked up, asking
// for the counters of their events; and only then are the pairs counted, when all of it is at
// hand. A batch's slots and counters stay well within a core's cache.
constexpr size_t kBatch = 64;

// Always inlined, as a call that only fetches would be dropped by the compiler.
__attribute__((always_inline)) inline void prefetchCounts(const ScanWork& w, const EventTable& t, uint32_t event,
                                                         const JunctionEvidence* evidence) {
    __builtin_prefetch(&w.events[event], 1);
    if (evidence) {
        __builtin_prefetch(&evidence->junction_of[size_t(event) * 3]);
        __builtin_prefetch(&t.shapes[event]);
    }
}

bool isBlank(std::string_view s, size_t i) { return i == s.size() || s[i] == '\t' || s[i] == ' '; }

// Whether the first fields of both lines are one name, or one name with the mate suffixes "/1"
// and "/2": what mostly holds, told in one pass over both names. False leaves it to the full
// comparison.
bool sameMateQuick(std::string_view a, std::string_view b, const char* readable_a, const char* readable_b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
#ifdef __SSE2__
    // The first byte where the names differ or a blank ends them, sixteen bytes at a time.
    if (readable_a - a.data() >= 16 && readable_b - b.data() >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data()));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data()));
        const __m128i blank =
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
        const __m128i differ = _mm_cmpeq_epi8(_mm_cmpeq_epi8(x, y), _mm_setzero_si128());
        const unsigned stop = unsigned(_mm_movemask_epi8(_mm_or_si128(blank, differ))) & 0xffffu;
        if (stop) i = std::min(size_t(__builtin_ctz(stop)), n);
        else i = std::min(size_t(16), n);
    }
#else
    (void)readable_a, (void)readable_b;
#endif
    while (i < n && a[i] == b[i] && a[i] != '\t' && a[i] != ' ') ++i;
    if (i == 0) return false;  // a field after leading tabs, or names that differ at once
    if (isBlank(a, i) && isBlank(b, i)) return true;
    return i < n && a[i - 1] == '/' && (a[i] == '1' || a[i] == '2') && (b[i] == '1' || b[i] == '2') &&
           isBlank(a, i + 1) && isBlank(b, i + 1);
}

// Line n of both files should hold the two ends of one read; files of two runs do not.
void compareMates(std::string_view line1, std::string_view line2, const char* readable1, const char* readable2,
                  uint64_t line_no, ChunkResult& c) {
    if (sameMateQuick(line1, line2, readable1, readable2)) return;
    const std::string_view name1 = mateName(line1), name2 = mateName(line2);
    if (name1 == name2 || name1.empty() || name2.empty()) return;
    if (c.mates_differ++ == 0) {
        c.first_differing_line = line_no;
        c.first_name1 = nameField(line1);
        c.first_name2 = nameField(line2);
    }
}

// Notes what the run's checks need of a usable line once its names are looked up.
void noteEnd(const HitMap& h, std::string_view line, bool sample, ChunkResult& c) {
    ++c.usable;
    if (h.unreadable) ++c.unreadable;
    if (!h.hits.empty()) ++c.naming_events;
    std::string_view last;  // an end mostly names one event twice, on both forms
    for (std::string_view name : h.unknown) {
        ++c.unknown_hits;
        if (name == last && last.data() != nullptr) continue;
        last = name;
        if (c.unknown_seen.insert(name).second) c.unknown_names.push_back(name);
    }
    if (sample && c.lengths.size() < ReadLengths::kLines) c.lengths.push_back(sequenceLength(line));
}

// The placement of a read end whose mate has no hit on its event: single, counted by the forms
// it lies on, each of its positions on the exon or junction where it falls (on the long form
// only where it lies on both).
inline void countSingle(const Hit& h, int64_t rs, EventTally& tally, ChunkResult& c) {
    const EventShape& shape = tally.shape;
    EventCounts& n = tally.counts;
    const bool on_long = h.pos[0] != -1, on_short = h.pos[1] != -1;
    if (on_long) countReadEnd(shape, h.pos[0], true, on_short, rs, n);
    else if (on_short) countReadEnd(shape, h.pos[1], false, false, rs, n);
    n.read_num += 1;
    if (on_long) ++(on_short ? n.both : n.long_only);
    else ++n.short_only;
    c.totals.single += 2;
}

// The placements of one read pair, counted where they fall and the paired ones kept, straight
// from the hits of both ends: as makeReadPair, countPlacement and keepPair give them, without the
// placement records between.
inline void countReadPair(const HitMap& end1, const HitMap& end2, ScanWork& w, int64_t rs, size_t frag_table_size,
                          ChunkResult& c) {
    for (const Hit& h1 : end1.hits) {
        EventTally& tally = w.events[h1.event];
        const Hit* h2 = findHit(end2, h1.event);
        if (!h2) {
            countSingle(h1, rs, tally, c);
            continue;
        }
        // Paired on each form that both ends have a position on; a position that only one end has
        // on a form is not counted.
        const bool on_long = h1.pos[0] != -1 && h2->pos[0] != -1;
        const bool on_short = h1.pos[1] != -1 && h2->pos[1] != -1;
        EventCounts& n = tally.counts;
        if (!on_long && !on_short) {  // both ends on the event, on no form together
            n.read_num += 1;
            ++n.short_only;
            c.totals.single += 2;
            continue;
        }
        const EventShape& shape = tally.shape;
        int64_t frag[2] = {0, 0};
        if (on_long) {
            countReadEnd(shape, h1.pos[0], true, on_short, rs, n);
            countReadEnd(shape, h2->pos[0], true, on_short, rs, n);
            frag[0] = rs + (h2->pos[0] > h1.pos[0] ? int64_t(h2->pos[0]) - h1.pos[0] : int64_t(h1.pos[0]) - h2->pos[0]);
        }
        if (on_short) {
            if (!on_long) {
                countReadEnd(shape, h1.pos[1], false, false, rs, n);
                countReadEnd(shape, h2->pos[1], false, false, rs, n);
            }
            frag[1] = rs + (h2->pos[1] > h1.pos[1] ? int64_t(h2->pos[1]) - h1.pos[1] : int64_t(h1.pos[1]) - h2->pos[1]);
        }
        n.read_num += 2;
        c.totals.pair += 2;
        ChunkPair& kept = c.pairs.emplace_back();
        kept.event = h1.event;
        kept.pair.frag[0] = keptLength(on_long, frag[0], shape.longLength(), frag_table_size, c.totals);
        kept.pair.frag[1] = keptLength(on_short, frag[1], shape.shortLength(), frag_table_size, c.totals);
    }
    for (const Hit& h2 : end2.hits)
        if (!findHit(end1, h2.event)) countSingle(h2, rs, w.events[h2.event], c);
}

}  // namespace

void clearChunk(ChunkResult& c) {
    c.first_line = c.lines = 0;
    c.usable = c.unreadable = c.naming_events = 0;
    c.mates_differ = c.first_differing_line = 0;
    c.first_name1 = c.first_name2 = std::string_view();
    c.unknown_hits = 0;
    c.unknown_names.clear();
    c.unknown_seen.clear();
    c.lengths.clear();
    c.totals = ReadTotals{};
    c.pairs.clear();
    c.crossings.clear();
}

ScanWork makeScanWork(const ScanSettings& s) {
    ScanWork w;
    w.events.reserve(s.table->events.size());
    adviseHugePages(w.events.data(), w.events.capacity() * sizeof(EventTally));
    w.events.resize(s.table->events.size());
    for (size_t e = 0; e < w.events.size(); ++e) w.events[e].shape = s.table->shapes[e];
    w.with_evidence = s.evidence != nullptr;
    if (s.evidence) w.read_lengths.assign(s.evidence->read_lengths.size(), 0);
    w.ends.resize(2 * kBatch);
    for (HitMap& h : w.ends) h.keep_form_hits = w.with_evidence;
    return w;
}

void scanChunk(const ScanSettings& s, const LineBlock& b1, size_t from1, const LineBlock& b2, size_t from2, size_t n,
               bool sample, ScanWork& w, ChunkResult& c) {
    const EventTable& t = *s.table;
    const JunctionEvidence* const evidence = w.with_evidence ? s.evidence : nullptr;
    std::string_view lines[2 * kBatch];
    bool usable[2 * kBatch];
    const bool marked[2] = {b1.marked(), b2.marked()};
    for (size_t at = 0; at < n; at += kBatch) {
        const size_t m = std::min(kBatch, n - at);
        // The hit lists, each name's slot asked for.
        for (size_t k = 0; k < m; ++k) {
            lines[2 * k] = b1.line(from1 + at + k);
            lines[2 * k + 1] = b2.line(from2 + at + k);
            for (size_t e = 2 * k; e < 2 * k + 2; ++e) {
                HitMap& h = w.ends[e];
                clearHits(h);
                ReadInfo r = classifyLine(lines[e]);
                const LineBlock& b = e % 2 ? b2 : b1;
                r.readable = b.readable_end;
                usable[e] = r.valid;
                if (!r.valid) continue;
                // The fields from the tabs the reader marked, or else by a search of the line.
                LineFields f;
                size_t count = 0;
                if (marked[e % 2]) {
                    const uint32_t* tabs = b.lineTabs((e % 2 ? from2 : from1) + at + k, count);
                    if (fieldsFromTabs(b.text, tabs, count, r.line.data(), r.line.data() + r.line.size(), f)) {
                        parseHitList(f, r.readable, h, t);
                        continue;
                    }
                }
                parseHits(r, h, t);
            }
            compareMates(lines[2 * k], lines[2 * k + 1], b1.readable_end, b2.readable_end, c.first_line + at + k + 1, c);
        }
        // The names, each event's counters asked for.
        for (size_t e = 0; e < 2 * m; ++e) {
            if (!usable[e]) continue;
            HitMap& h = w.ends[e];
            resolveHits(h, t);
            noteEnd(h, lines[e], sample, c);
            for (const Hit& hit : h.hits) prefetchCounts(w, t, hit.event, evidence);
        }
        // The pairs.
        for (size_t k = 0; k < m; ++k) {
            const HitMap &h1 = w.ends[2 * k], &h2 = w.ends[2 * k + 1];
            if (h1.hits.empty() && h2.hits.empty()) continue;
            if (evidence) pairCrossings(*evidence, h1, h2, t, w.scratch, w.read_lengths, c.crossings);
            countReadPair(h1, h2, w, s.read_size, s.frag_table_size, c);
        }
    }
    c.lines += n;
    w.counted += n;
}

bool mergeChunk(const ChunkResult& c, MappingSummary& sum, ReadTotals& totals, std::vector<EventReads>& reads,
                JunctionEvidence* evidence) {
    sum.iterations += c.lines;
    sum.usable += c.usable;
    sum.unreadable += c.unreadable;
    sum.naming_events += c.naming_events;
    if (c.mates_differ > 0) {
        if (sum.mates_differ == 0) {
            sum.first_differing_line = c.first_differing_line;
            sum.first_name1 = std::string(c.first_name1);
            sum.first_name2 = std::string(c.first_name2);
        }
        sum.mates_differ += c.mates_differ;
    }
    sum.unknown.hits += c.unknown_hits;
    for (std::string_view name : c.unknown_names)
        if (sum.unknown.names.emplace(name).second && sum.unknown.first.size() < 3) sum.unknown.first.emplace_back(name);
    for (int64_t len : c.lengths) {
        if (sum.lengths.lines >= ReadLengths::kLines) break;
        ++sum.lengths.lines;
        if (len >= 0) ++sum.lengths.count[len];
    }
    totals.single += c.totals.single;
    totals.pair += c.totals.pair;
    totals.longer_than_form += c.totals.longer_than_form;
    // Each append reaches into the list of another event: the lists' ends are asked for a few
    // appends ahead, their records a few more.
    const size_t n = c.pairs.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + 16 < n) __builtin_prefetch(&reads[c.pairs[i + 16].event].pairs);
        if (i + 8 < n) {
            const std::vector<KeptPair>& ahead = reads[c.pairs[i + 8].event].pairs;
            __builtin_prefetch(ahead.data() + ahead.size(), 1);
        }
        reads[c.pairs[i].event].pairs.push_back(c.pairs[i].pair);
    }
    if (evidence) addCrossings(*evidence, c.crossings);
    return sum.lengths.lines < ReadLengths::kLines;
}

void handOn(ScanWork& w, std::vector<EventReads>& reads, JunctionEvidence* evidence) {
    for (size_t e = 0; e < w.events.size(); ++e) {
        addCounts(reads[e], w.events[e].counts);
        w.events[e].counts = EventCounts{};
    }
    w.counted = 0;
    if (evidence && w.with_evidence)
        for (size_t len = 0; len < w.read_lengths.size(); ++len) {
            evidence->read_lengths[len] += w.read_lengths[len];
            w.read_lengths[len] = 0;
        }
}

}  // namespace quillon
