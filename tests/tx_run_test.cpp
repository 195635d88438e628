// The transcript estimate's run (tx_run): pairs of SAM records parsed in memory on the two
// antisense genes of tests/data/tx_strand, through addTxRecord, addTxPair and finishTxRun.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"
#include "tx_run.h"

namespace {

using quillon::TxStrand;

struct HeaderFree {
    void operator()(sam_hdr_t* h) const { sam_hdr_destroy(h); }
};
struct RecordFree {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

// One read pair: end 1's record and end 2's, as SAM lines.
struct Pair {
    std::string one, two;
};

// A pair on chrA: end 1 at pos1 with cigar1, end 2 at pos2 with cigar2 (1-based), end 1 on the
// minus strand when reverse (end 2 then on the plus strand).
Pair pairAt(int n, int pos1, const std::string& cigar1, int pos2, const std::string& cigar2, bool reverse) {
    const std::string name = "p" + std::to_string(n), seq(50, 'A');
    const int f1 = reverse ? 83 : 99, f2 = reverse ? 163 : 147;
    auto line = [&](int flag, int pos, const std::string& cigar, int mpos) {
        return name + "\t" + std::to_string(flag) + "\tchrA\t" + std::to_string(pos) + "\t60\t" + cigar + "\t=\t" +
               std::to_string(mpos) + "\t0\t" + seq + "\t*";
    };
    return {line(f1, pos1, cigar1, pos2), line(f2, pos2, cigar2, pos1)};
}

// Pairs on the genes' exons (201-500, 901-1000, 1401-1700): inside the first or last exon, across
// the middle exon, and across the skip; both orientations; fragments of 130 to 320 bases.
std::vector<Pair> somePairs() {
    std::vector<Pair> pairs;
    for (int n = 0; n < 600; ++n) {
        const bool reverse = n % 3 == 0;
        const int len = 130 + (n * 37) % 191;
        switch (n % 4) {
            case 0: pairs.push_back(pairAt(n, 210 + n % 60, "50M", 210 + n % 60 + len - 50, "50M", reverse)); break;
            case 1: pairs.push_back(pairAt(n, 1410 + n % 70, "50M", 1410 + n % 70 + len - 50, "50M", reverse)); break;
            case 2: pairs.push_back(pairAt(n, 481, "20M400N30M", 901 + n % 50, "50M", reverse)); break;
            default: pairs.push_back(pairAt(n, 471, "30M900N20M", 1401 + n % 100, "50M", reverse)); break;
        }
    }
    return pairs;
}

struct TxFixture {
    std::unique_ptr<sam_hdr_t, HeaderFree> header;
    quillon::TxRun run;
};

void startRun(TxFixture& f) {
    const char* text = "@SQ\tSN:chrA\tLN:3200\n";
    f.header.reset(sam_hdr_parse(strlen(text), text));
    ASSERT_TRUE(f.header);
    quillon::readTxAnnotation(f.run, qtest::sourcePath("tests/data/tx_strand/genes.gtf"));
    quillon::useAllTxEvents(f.run);
    quillon::mapTxReferences(f.run, f.header.get());
}

void addPair(TxFixture& f, const Pair& p) {
    std::unique_ptr<bam1_t, RecordFree> b(bam_init1());
    quillon::TxPairRecords records;
    for (const std::string* line : {&p.one, &p.two}) {
        kstring_t ks = KS_INITIALIZE;
        kputs(line->c_str(), &ks);
        const int r = sam_parse1(&ks, f.header.get(), b.get());
        ks_free(&ks);
        ASSERT_GE(r, 0) << *line;
        quillon::addTxRecord(f.run, records, b.get());
    }
    quillon::addTxPair(f.run, records);
}

// The text of PREFIX.tx for the pairs under a rule; the first `undecided` pairs counted before
// the rule is known, and the classes merged from `merge_at` on.
std::string txText(const std::vector<Pair>& pairs, TxStrand rule, size_t undecided = 0, size_t merge_at = 0,
                   quillon::TxSummary* summary = nullptr) {
    TxFixture f;
    startRun(f);
    if (merge_at) f.run.classes.merge_at = merge_at;
    for (quillon::TxClassTable& t : f.run.undecided)
        if (merge_at) t.merge_at = merge_at;
    for (size_t i = 0; i < pairs.size(); ++i) {
        f.run.strand = i < undecided ? TxStrand::undecided : rule;
        addPair(f, pairs[i]);
    }
    f.run.strand = rule;
    quillon::TxSummary s;
    std::string text = quillon::txHeader();
    for (const quillon::TxLine& l : quillon::finishTxRun(f.run, s)) quillon::appendTxLine(text, l);
    if (summary) *summary = s;
    return text;
}

// A pair in the first exon, with end 1 on the plus strand, comes from GP's transcripts of an fr
// library, GM's of an rf one, and either unstranded; end 1 on the minus strand the other way.
TEST(TxRun, AStrandedPairLiesOnTheTranscriptsOfItsStrand) {
    struct Case {
        TxStrand rule;
        bool reverse;
        char strand;  // of the transcripts the pair's class holds, '*' for both
    };
    for (const Case& c : {Case{TxStrand::fr, false, '+'}, Case{TxStrand::fr, true, '-'}, Case{TxStrand::rf, false, '-'},
                          Case{TxStrand::rf, true, '+'}, Case{TxStrand::unstranded, false, '*'},
                          Case{TxStrand::unstranded, true, '*'}}) {
        TxFixture f;
        startRun(f);
        f.run.strand = c.rule;
        addPair(f, pairAt(1, 250, "50M", 350, "50M", c.reverse));
        const quillon::TxClasses& k = f.run.classes.classes;
        ASSERT_EQ(k.class_end.size(), 1u);
        std::string strands;
        for (const quillon::TxHit& h : k.hits) strands += f.run.model_strand[h.model];
        std::sort(strands.begin(), strands.end());
        EXPECT_EQ(strands, c.strand == '*' ? "++--" : std::string(2, c.strand)) << int(c.rule) << c.reverse;
    }
}

// The same pairs give the same bytes whether the classes are merged often along the way or once,
// and whether the first pairs were counted before the library's strand was known.
TEST(TxRun, MergesAndALateStrandLeaveTheEstimateAsItIs) {
    const std::vector<Pair> pairs = somePairs();
    for (TxStrand rule : {TxStrand::fr, TxStrand::rf, TxStrand::unstranded}) {
        quillon::TxSummary s;
        const std::string once = txText(pairs, rule, 0, 0, &s);
        EXPECT_GT(s.classes, 20u);
        EXPECT_EQ(txText(pairs, rule, 0, 3), once) << int(rule);
        EXPECT_EQ(txText(pairs, rule, 250), once) << int(rule);
        EXPECT_EQ(txText(pairs, rule, pairs.size(), 5), once) << int(rule);
    }
    // Stranded, the pairs with end 1 on the plus strand are GP's and the others GM's: the same
    // pairs on no transcript, and more classes than when the genes share them all.
    quillon::TxSummary fr, none;
    txText(pairs, TxStrand::fr, 0, 0, &fr);
    txText(pairs, TxStrand::unstranded, 0, 0, &none);
    EXPECT_EQ(fr.pairs, pairs.size());
    EXPECT_EQ(fr.on_no_transcript, none.on_no_transcript);  // these pairs lie alike on both genes
    EXPECT_GT(fr.classes, none.classes);
}

}  // namespace
