#include "tx_run.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "fragsize.h"
#include "io.h"

namespace quillon {

namespace {

// The ends of a form's exons without its outer two: what the event is, whatever its flanks.
std::vector<int64_t> innerEnds(const std::vector<std::pair<int64_t, int64_t>>& exons) {
    std::vector<int64_t> ends;
    for (const auto& [s, e] : exons) {
        if (!ends.empty() && ends.back() == s) ends.back() = e;  // touching blocks read on as one exon
        else {
            ends.push_back(s);
            ends.push_back(e);
        }
    }
    if (ends.size() < 2) return {};
    return std::vector<int64_t>(ends.begin() + 1, ends.end() - 1);
}

std::vector<int64_t> innerEndsOfForm(const FormDb& db, const FormRecord& f) {
    std::vector<std::pair<int64_t, int64_t>> exons;
    for (uint32_t k = f.first_exon; k < f.first_exon + f.n_exons; ++k) exons.push_back({db.exons[k].start, db.exons[k].end});
    return innerEnds(exons);
}

std::vector<int64_t> innerEndsOfEvent(const Event& e, bool long_form) {
    const int32_t* b = e.block;
    std::vector<std::pair<int64_t, int64_t>> exons = {{b[0], b[1]}};
    if (long_form) exons.push_back({b[2], b[3]});
    exons.push_back({b[4], b[5]});
    return innerEnds(exons);
}

std::string shownEnds(const std::vector<int64_t>& v) {
    std::string s;
    for (int64_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s.empty() ? "none" : s;
}

uint64_t hashOfHits(const TxHit* h, const TxHit* end) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (; h != end; ++h) {
        x ^= (uint64_t(h->model) << 32) | uint32_t(h->length);
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 32;
    }
    return x;
}

const TxHit* hitsBegin(const TxClasses& c, size_t k) { return c.hits.data() + (k == 0 ? 0 : c.class_end[k - 1]); }
const TxHit* hitsEnd(const TxClasses& c, size_t k) { return c.hits.data() + c.class_end[k]; }

// The slot of the table that holds a class with these hits, or the free one where it would go.
size_t slotOf(const std::vector<uint32_t>& slot, const TxClasses& c, const TxHit* b, const TxHit* e) {
    const size_t mask = slot.size() - 1;
    for (size_t i = size_t(hashOfHits(b, e)) & mask;; i = (i + 1) & mask)
        if (slot[i] == 0 || std::equal(b, e, hitsBegin(c, slot[i] - 1), hitsEnd(c, slot[i] - 1))) return i;
}

// The table of the classes before `upto` (all different), with room for twice as many.
void slotClasses(std::vector<uint32_t>& slot, const TxClasses& c, size_t upto) {
    size_t size = 1024;
    while (size < 4 * upto) size *= 2;
    slot.assign(size, 0);
    for (size_t k = 0; k < upto; ++k) slot[slotOf(slot, c, hitsBegin(c, k), hitsEnd(c, k))] = uint32_t(k + 1);
}

// Puts the last class k in the table, or, when an earlier class has the same hits, adds k's pairs
// to it and drops k. Returns whether k stayed.
bool slotLastClass(std::vector<uint32_t>& slot, TxClasses& c) {
    const size_t k = c.class_end.size() - 1;
    const TxHit *b = hitsBegin(c, k), *e = hitsEnd(c, k);
    const size_t i = slotOf(slot, c, b, e);
    if (slot[i] == 0) {
        slot[i] = uint32_t(k + 1);
        return true;
    }
    c.count[slot[i] - 1] += c.count[k];
    c.hits.resize(size_t(b - c.hits.data()));
    c.class_end.pop_back();
    c.count.pop_back();
    return false;
}

// Adds the pair's class (its hits) to the table.
void addClass(TxClassTable& t, std::vector<TxHit>& hits) {
    TxClasses& c = t.classes;
    const size_t before = c.class_end.size();
    addPairClass(c, hits);
    if (c.class_end.size() == before) return;  // on no transcript
    if (2 * (before + 1) > t.slot.size()) slotClasses(t.slot, c, before);
    if (!slotLastClass(t.slot, c)) return;
    if (c.count.size() >= t.merge_at) {
        canonicalClasses(c);
        t.merge_at = std::max(t.merge_at, 2 * c.count.size());
        slotClasses(t.slot, c, c.class_end.size());
    }
}

// Once the library's strand is known, the pairs counted while it was not are those under its rule.
void settleStrand(TxRun& run) {
    // Each pair counted undecided counts in every table (on no transcript if need be).
    if (run.strand == TxStrand::undecided || run.undecided[0].classes.pairs == 0) return;
    run.classes = std::move(run.undecided[size_t(run.strand)]);
    for (TxClassTable& t : run.undecided) t = TxClassTable();
}

}  // namespace

void readTxAnnotation(TxRun& run, const std::string& annotation_path) {
    run.annotation_path = annotation_path;
    InputFile in;
    openInput(in, annotation_path, "annotation");
    readAnnotation(in, run.annotation);
    run.set = buildTxSet(run.annotation);
    run.model_strand.clear();
    for (const TxModel& m : run.set.models) run.model_strand.push_back(run.annotation.transcripts[m.tx].strand);
    run.events = findEvents(run.annotation, {});
}

void useAllTxEvents(TxRun& run) {
    run.in_database.clear();
    for (uint32_t i = 0; i < run.events.size(); ++i) run.in_database.push_back(TxEvent{run.events[i].name, i});
}

void tieTxEvents(TxRun& run, const FormDb& db) {
    const Annotation& a = run.annotation;
    const std::string& annotation_path = run.annotation_path;
    std::unordered_map<std::string, uint32_t> event_of;
    for (uint32_t i = 0; i < run.events.size(); ++i) event_of.emplace(run.events[i].name, i);

    // The database's events with a long-form line, with the lines of each form, in the order in
    // which quillon.estimate lists them (byte-wise by name).
    struct Forms {
        std::string name;
        int32_t form[2] = {-1, -1};  // long, short: index in db.forms
    };
    std::vector<Forms> listed;
    std::unordered_map<std::string, size_t> listed_at;
    for (size_t f = 0; f < db.forms.size(); ++f) {
        const std::string& written = db.names[size_t(db.forms[f].name)];
        const size_t open = written.find('[');
        const std::string name = written.substr(0, open);
        const char kind = open + 1 < written.size() ? written[open + 1] : '?';
        auto [it, added] = listed_at.emplace(name, listed.size());
        if (added) listed.push_back(Forms{name, {-1, -1}});
        if (kind == 'L' || kind == 'S') listed[it->second].form[kind == 'L' ? 0 : 1] = int32_t(f);
    }
    listed.erase(std::remove_if(listed.begin(), listed.end(), [](const Forms& l) { return l.form[0] < 0; }), listed.end());
    std::sort(listed.begin(), listed.end(), [](const Forms& x, const Forms& y) { return x.name < y.name; });
    for (const Forms& l : listed) {
        auto it = event_of.find(l.name);
        if (it == event_of.end())
            fail("event database '%s': event '%s' is not an event of the annotation '%s' (make the database from this "
                 "annotation with quillon.events)",
                 db.path.c_str(), escaped(l.name).c_str(), annotation_path.c_str());
        const Event& e = run.events[it->second];
        for (int k = 0; k < 2; ++k) {
            if (l.form[k] < 0) continue;
            const FormRecord& f = db.forms[size_t(l.form[k])];
            const std::vector<int64_t> in_db = innerEndsOfForm(db, f), in_a = innerEndsOfEvent(e, k == 0);
            const std::string& chrom_db = db.chroms[size_t(f.chrom)], &chrom_a = a.chroms[e.chrom];
            const char strand_db = f.minus ? '-' : '+';
            if (chrom_db != chrom_a || strand_db != e.strand || in_db != in_a)
                fail("event database '%s': event '%s' does not lie where the annotation '%s' puts it (its %s form on "
                     "%s %c with inner block ends %s, in the annotation on %s %c with %s); make the database from this "
                     "annotation with quillon.events",
                     db.path.c_str(), escaped(l.name).c_str(), annotation_path.c_str(), k == 0 ? "long" : "short",
                     escaped(chrom_db).c_str(), strand_db, shownEnds(in_db).c_str(), escaped(chrom_a).c_str(),
                     e.strand, shownEnds(in_a).c_str());
        }
        run.in_database.push_back(TxEvent{l.name, it->second});
    }
}

void mapTxReferences(TxRun& run, const sam_hdr_t* header) {
    std::unordered_map<std::string, uint32_t> chrom_of;
    for (uint32_t c = 0; c < run.annotation.chroms.size(); ++c) chrom_of.emplace(run.annotation.chroms[c], c);
    run.chrom_of_tid.assign(size_t(std::max(header->n_targets, 0)), kNoModel);
    for (int i = 0; i < header->n_targets; ++i) {
        auto it = chrom_of.find(header->target_name[i]);
        if (it != chrom_of.end()) run.chrom_of_tid[size_t(i)] = it->second;
    }
}

void addTxRecord(TxRun& run, TxPairRecords& pair, const bam1_t* b) {
    const uint16_t flag = b->core.flag;
    if ((flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL)) || !(flag & BAM_FPAIRED)) return;
    if (b->core.tid < 0 || b->core.mtid != b->core.tid) return;
    if (size_t(b->core.tid) >= run.chrom_of_tid.size() || run.chrom_of_tid[size_t(b->core.tid)] == kNoModel) return;
    layoutOf(run.layout, b->core.pos, bam_get_cigar(b), b->core.n_cigar);
    if (!run.layout.usable) return;
    run.read_length = std::max(run.read_length, int32_t(b->core.l_qseq));
    TxPairRecords::Record r;
    r.tid = b->core.tid;
    r.pos = b->core.pos;
    r.mpos = b->core.mpos;
    r.first = (flag & BAM_FREAD1) != 0;
    r.reverse = (flag & BAM_FREVERSE) != 0;
    r.piece_begin = uint32_t(pair.pieces.size());
    for (int64_t v : run.layout.piece) pair.pieces.push_back(int32_t(v));
    r.piece_end = uint32_t(pair.pieces.size());
    pair.records.push_back(r);
}

void addTxPair(TxRun& run, const TxPairRecords& pair) {
    settleStrand(run);
    run.hits.clear();
    run.hits_fr.clear();
    run.hits_rf.clear();
    run.of_pair.clear();
    size_t placements = 0;
    auto blocks = [&](const TxPairRecords::Record& r, MateBlocks& m) {
        m.piece.assign(pair.pieces.begin() + r.piece_begin, pair.pieces.begin() + r.piece_end);
    };
    // A placement of the pair: a record of end 1 and one of end 2 that name each other's place.
    for (const TxPairRecords::Record& r1 : pair.records) {
        if (!r1.first) continue;
        for (const TxPairRecords::Record& r2 : pair.records) {
            if (r2.first || r2.tid != r1.tid || r2.pos != r1.mpos || r2.mpos != r1.pos) continue;
            const uint32_t chrom = run.chrom_of_tid[size_t(r1.tid)];
            blocks(r1, run.mate[0]);
            blocks(r2, run.mate[1]);
            ++placements;
            for (const MateBlocks* m : {&run.mate[0], &run.mate[1]})
                for (size_t k = 1; k + 1 < m->piece.size(); k += 2)
                    run.of_pair.push_back(JunctionPairs{{chrom, m->piece[k], m->piece[k + 1]}, 1, 0});
            const int32_t lo = std::min(run.mate[0].piece.front(), run.mate[1].piece.front());
            const int32_t hi = std::max(run.mate[0].piece.back(), run.mate[1].piece.back());
            run.near.clear();
            overlappingModels(run.set, chrom, lo, hi, run.near);
            // Of a library with end 1 on its molecule's strand (fr), this placement's molecule
            // lies on end 1's strand; of one with end 2 on it (rf), on the other.
            const char fr_strand = r1.reverse ? '-' : '+';
            for (uint32_t m : run.near) {
                const int32_t len = pairOnTranscript(run.set.models[m], run.mate[0], run.mate[1], {});
                if (len <= 0) continue;
                const bool as_fr = run.model_strand[m] == fr_strand;
                if (run.strand == TxStrand::unstranded || run.strand == TxStrand::undecided) run.hits.push_back(TxHit{m, len});
                if (as_fr && (run.strand == TxStrand::fr || run.strand == TxStrand::undecided)) run.hits_fr.push_back(TxHit{m, len});
                if (!as_fr && (run.strand == TxStrand::rf || run.strand == TxStrand::undecided)) run.hits_rf.push_back(TxHit{m, len});
            }
        }
    }
    // Each read junction counts once per pair, whichever mates and placements show it.
    std::sort(run.of_pair.begin(), run.of_pair.end(),
              [](const JunctionPairs& x, const JunctionPairs& y) { return x.intron < y.intron; });
    for (size_t k = 0; k < run.of_pair.size(); ++k)
        if (k == 0 || !(run.of_pair[k].intron == run.of_pair[k - 1].intron)) {
            run.junctions.push_back(run.of_pair[k]);
            run.junctions.back().single = placements == 1;
        }
    if (run.junctions.size() >= run.merge_junctions_at) {
        mergeJunctionPairs(run.junctions);
        run.merge_junctions_at = std::max(run.merge_junctions_at, 2 * run.junctions.size());
    }
    switch (run.strand) {
        case TxStrand::unstranded: addClass(run.classes, run.hits); break;
        case TxStrand::fr: addClass(run.classes, run.hits_fr); break;
        case TxStrand::rf: addClass(run.classes, run.hits_rf); break;
        case TxStrand::undecided:
            addClass(run.undecided[size_t(TxStrand::unstranded)], run.hits);
            addClass(run.undecided[size_t(TxStrand::fr)], run.hits_fr);
            addClass(run.undecided[size_t(TxStrand::rf)], run.hits_rf);
            break;
    }
}

std::vector<TxLine> finishTxRun(TxRun& run, TxSummary& summary) {
    // A run that ends undecided (too few pairs to tell) is taken as unstranded, as the mapping
    // files are.
    if (run.strand == TxStrand::undecided) run.strand = TxStrand::unstranded;
    settleStrand(run);
    TxClasses& classes = run.classes.classes;
    canonicalClasses(classes);
    // The fragment sizes of the pairs on transcripts, from the classes in their sorted order, each
    // weighed by its pairs: the same sums whatever order the pairs came in, and a cost that
    // follows the distinct classes rather than the pairs.
    std::vector<int64_t> lengths;
    for (const TxModel& m : run.set.models) lengths.push_back(m.length);
    FragmentCounts counts = makeFragmentCounts(lengths, 1000);
    std::vector<FragmentPlace> places;
    for (size_t k = 0, h = 0; k < classes.class_end.size(); ++k) {
        const size_t hb = h;
        h = classes.class_end[k];
        places.clear();
        for (size_t i = hb; i < h; ++i) places.push_back(FragmentPlace{int32_t(classes.hits[i].model), classes.hits[i].length});
        addPairs(counts, places, classes.count[k]);
    }
    const FragmentSizes fs = estimateFragmentSizes(counts);
    if (fs.table.empty())
        fail("no read pair lies on a transcript of the annotation '%s' (%llu pairs with genome alignments): are the "
             "alignments against the genome this annotation describes?",
             run.annotation_path.c_str(), (unsigned long long)classes.pairs);
    const TxAbundance ab = estimateAbundance(run.set, classes, fs.table);
    mergeJunctionPairs(run.junctions);

    // The spread of the junction counts around their prediction, over the introns of the events
    // (those whose pairs mostly map once), with the aligner's anchor read off the same introns.
    CheckSettings check;
    std::vector<Intron> introns, checked;
    for (const TxEvent& te : run.in_database)
        for (const Intron& in : eventIntrons(run.events[te.event])) introns.push_back(in);
    std::sort(introns.begin(), introns.end());
    introns.erase(std::unique(introns.begin(), introns.end()), introns.end());
    std::vector<double> observed, expected;
    double sum_o = 0;
    for (const Intron& in : introns) {
        const JunctionPairs o = observedPairs(run.junctions, in, check.shift);
        if (o.pairs > 0 && double(o.single) < check.single_share * double(o.pairs)) continue;
        checked.push_back(in);
        observed.push_back(double(o.pairs));
        sum_o += observed.back();
    }
    check.anchor = fittedAnchor(run.set, ab, fs.table, checked, sum_o, run.read_length);
    for (const Intron& in : checked) expected.push_back(expectedPairs(run.set, ab, fs.table, in, run.read_length, check.anchor));
    const double rho = junctionDispersion(observed, expected);

    summary.pairs = classes.pairs;
    summary.on_no_transcript = classes.incompatible;
    summary.classes = classes.count.size();
    summary.fragment_mean = fs.moments.mean;
    summary.fragment_sd = fs.moments.sd;
    summary.fragment_pairs = fs.pairs;
    summary.em_rounds = ab.max_rounds;
    summary.anchor = check.anchor;
    summary.dispersion = rho;
    summary.introns_checked = checked.size();
    summary.fragment_table = fs.table;
    summary.observed = observed;
    summary.expected = expected;

    std::vector<TxLine> out;
    out.reserve(run.in_database.size());
    for (const TxEvent& te : run.in_database) {
        const Event& e = run.events[te.event];
        const TxRatio r = eventRatio(run.set, classes, ab, fs.table, e, std::max(rho, kRatioDispersion));
        const EventCheck c = checkEvent(run.set, ab, fs.table, run.junctions, e, run.read_length, check);
        TxLine l;
        l.name = te.name;
        l.known = r.known;
        l.informative = r.informative;
        if (r.known) {
            l.psi = r.ratio;
            l.low = r.low;
            l.high = r.high;
            l.pairs = r.pairs;
        }
        l.check = c.tested == 0 ? TxCheck::untested : c.disagrees ? TxCheck::disagrees : TxCheck::agrees;
        l.check_p = c.p;
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace quillon
