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

}  // namespace

void readTxAnnotation(TxRun& run, const std::string& annotation_path) {
    run.annotation_path = annotation_path;
    InputFile in;
    openInput(in, annotation_path, "annotation");
    readAnnotation(in, run.annotation);
    run.set = buildTxSet(run.annotation);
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

    // The database's events in the order of their first line, with the lines of each form.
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
    r.piece_begin = uint32_t(pair.pieces.size());
    for (int64_t v : run.layout.piece) pair.pieces.push_back(int32_t(v));
    r.piece_end = uint32_t(pair.pieces.size());
    pair.records.push_back(r);
}

void addTxPair(TxRun& run, const TxPairRecords& pair) {
    run.hits.clear();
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
            for (uint32_t m : run.near) {
                const int32_t len = pairOnTranscript(run.set.models[m], run.mate[0], run.mate[1], {});
                if (len > 0) run.hits.push_back(TxHit{m, len});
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
    addPairClass(run.classes, run.hits);
    if (run.classes.count.size() >= run.merge_classes_at) {
        canonicalClasses(run.classes);
        run.merge_classes_at = std::max(run.merge_classes_at, 2 * run.classes.count.size());
    }
}

std::vector<TxLine> finishTxRun(TxRun& run, TxSummary& summary) {
    TxClasses& classes = run.classes;
    canonicalClasses(classes);
    // The fragment sizes of the pairs on transcripts, gathered class by class in their sorted
    // order: the same sums whatever order the pairs came in.
    std::vector<int64_t> lengths;
    for (const TxModel& m : run.set.models) lengths.push_back(m.length);
    FragmentCounts counts = makeFragmentCounts(lengths, 1000);
    std::vector<FragmentPlace> places;
    for (size_t k = 0, h = 0; k < classes.class_end.size(); ++k) {
        const size_t hb = h;
        h = classes.class_end[k];
        for (uint64_t n = 0; n < classes.count[k]; ++n) {
            places.clear();
            for (size_t i = hb; i < h; ++i) places.push_back(FragmentPlace{int32_t(classes.hits[i].model), classes.hits[i].length});
            addPair(counts, places);
        }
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
