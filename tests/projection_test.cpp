// Genome alignments projected onto the forms of an event database, and the pairing of their
// records by quillon.sam2map --db (grouped by read or sorted by position).
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "projection.h"
#include "genome_records.h"
#include "sam2map.h"
#include <unistd.h>

namespace {

using quillon::ClipRule;
using quillon::Converter;
using quillon::FormDb;
using quillon::Sam2mapSettings;
using quillon::StrandRule;

// A cassette exon on the plus strand (exons 100-200, 300-350, 500-600), the same shape on the
// minus strand 10,000 bases on, a retained intron (three touching blocks from 1000 to 1300), and
// on chr2 a two-exon form that crosses the border of two bins of the index.
const char* const kDb =
    "chr1\t100\t600\tCA_P[L]\t0\t+\t100\t600\t0\t3\t100,50,100,\t0,200,400,\n"
    "chr1\t100\t600\tCA_P[S]\t0\t+\t100\t600\t0\t2\t100,100,\t0,400,\n"
    "chr1\t10100\t10600\tCA_M[L]\t0\t-\t10100\t10600\t0\t3\t100,50,100,\t0,200,400,\n"
    "chr1\t10100\t10600\tCA_M[S]\t0\t-\t10100\t10600\t0\t2\t100,100,\t0,400,\n"
    "chr1\t1000\t1300\tIR_P[L]\t0\t+\t1000\t1300\t0\t3\t100,100,100,\t0,100,200,\n"
    "chr1\t1000\t1300\tIR_P[S]\t0\t+\t1000\t1300\t0\t2\t100,100,\t0,200,\n"
    "chr2\t16300\t16600\tCA_X[S]\t0\t+\t16300\t16600\t0\t2\t100,100,\t0,200,\n";

const char* const kHeader = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n@SQ\tSN:chrM\tLN:16000\n";
const char* const kSortedHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n@SQ\tSN:chrM\tLN:16000\n";

struct HeaderFree {
    void operator()(sam_hdr_t* h) const { sam_hdr_destroy(h); }
};
struct RecordFree {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

// A file of the given text in the tests' temporary folder.
std::string tempFile(const char* name, const std::string& text) {
    const std::string path = testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path) << text;
    return path;
}

const FormDb& database() {
    static const FormDb db = [] {
        const std::string path = tempFile("projection_db.bed", std::string("# forms of the projection tests\n") + kDb);
        FormDb read = quillon::readFormDb(path);
        std::remove(path.c_str());
        return read;
    }();
    return db;
}

// The places of an alignment on chrom at the 0-based pos with the CIGAR, as NAME:POS and F or R.
std::string places(const char* chrom, int64_t pos, const char* cigar, bool reverse,
                   ClipRule clips = ClipRule::extend) {
    const FormDb& db = database();
    uint32_t* ops = nullptr;
    size_t m = 0;
    const ssize_t n = sam_parse_cigar(cigar, nullptr, &ops, &m);
    EXPECT_GT(n, 0) << cigar;
    quillon::RecordLayout layout;
    quillon::layoutOf(layout, pos, ops, uint32_t(n));
    free(ops);
    int32_t c = -1;
    for (size_t i = 0; i < db.chroms.size(); ++i)
        if (db.chroms[i] == chrom) c = int32_t(i);
    std::vector<quillon::FormPlace> out;
    quillon::projectRecord(db, c, layout, reverse, clips, out);
    std::string s;
    for (const quillon::FormPlace& p : out) {
        if (!s.empty()) s += ' ';
        s += db.names[size_t(db.forms[p.form].name)] + ":" + std::to_string(p.pos1) + (p.reverse ? "R" : "F");
        EXPECT_EQ(p.pos1, p.start + 1);
    }
    return s;
}

TEST(Projection, ReadsTheFormsOfTheDatabase) {
    const FormDb& db = database();
    ASSERT_EQ(db.forms.size(), 7u);
    EXPECT_EQ(db.names[0], "CA_P[L]");
    EXPECT_EQ(db.forms[0].length, 250);
    EXPECT_EQ(db.forms[1].length, 200);
    // The retained intron's long form is one stretch of the genome.
    EXPECT_EQ(db.forms[4].n_exons, 1u);
    EXPECT_EQ(db.forms[4].length, 300);
    EXPECT_TRUE(db.forms[2].minus);
}

TEST(Projection, PlacesOnTheForms) {
    struct Case {
        const char* chrom;
        int64_t pos;
        const char* cigar;
        bool reverse;
        const char* expected;
    } cases[] = {
        // Inside exon 1: on both forms, at the same place.
        {"chr1", 120, "50M", false, "CA_P[L]:21F CA_P[S]:21F"},
        {"chr1", 120, "50M", true, "CA_P[L]:21R CA_P[S]:21R"},
        // Across the junctions of the long form, and across the skipping junction.
        {"chr1", 170, "30M100N20M", false, "CA_P[L]:71F"},
        {"chr1", 320, "30M150N20M", false, "CA_P[L]:121F"},
        {"chr1", 170, "30M300N20M", false, "CA_P[S]:71F"},
        // Across both junctions of the long form.
        {"chr1", 190, "10M100N50M150N10M", false, "CA_P[L]:91F"},
        // Inside exon 3.
        {"chr1", 540, "60M", false, "CA_P[L]:191F CA_P[S]:141F"},
        // Splice sites one base off, a block into an intron, an N inside an exon.
        {"chr1", 170, "29M101N20M", false, ""},
        {"chr1", 171, "30M99N20M", false, ""},
        {"chr1", 190, "20M", false, ""},
        {"chr1", 120, "20M10N20M", false, ""},
        // N from exon 1 to exon 3 on the long form, which has exon 2 between them: short form only.
        {"chr1", 190, "10M300N10M", false, "CA_P[S]:91F"},
        // Deletions and insertions inside exons stay as they are.
        {"chr1", 120, "20M2D28M", false, "CA_P[L]:21F CA_P[S]:21F"},
        {"chr1", 120, "20M2I28M", false, "CA_P[L]:21F CA_P[S]:21F"},
        {"chr1", 170, "10M3D17M100N20M", false, "CA_P[L]:71F"},
        // Soft clips lie on along the form, across a junction too; off the form, nowhere.
        {"chr1", 175, "5S25M100N20M", false, "CA_P[L]:71F"},
        {"chr1", 170, "30M20S", false, "CA_P[L]:71F CA_P[S]:71F"},
        {"chr1", 300, "5S20M", false, "CA_P[L]:96F"},
        {"chr1", 100, "5S45M", false, ""},
        {"chr1", 580, "20M5S", false, ""},
        {"chr1", 580, "20M", false, "CA_P[L]:231F CA_P[S]:181F"},
        // The minus strand: positions on the reverse-complemented form, strands swapped.
        {"chr1", 10120, "50M", false, "CA_M[L]:181R CA_M[S]:131R"},
        {"chr1", 10170, "30M100N20M", true, "CA_M[L]:131F"},
        {"chr1", 10580, "20M", true, "CA_M[L]:1F CA_M[S]:1F"},
        // Soft clips on the minus strand: the read's place as if the clipped bases were aligned.
        {"chr1", 10175, "5S25M100N20M", true, "CA_M[L]:131F"},
        {"chr1", 10120, "45M5S", false, "CA_M[L]:181R CA_M[S]:131R"},
        {"chr1", 10580, "15M5S", true, "CA_M[L]:1F CA_M[S]:1F"},
        {"chr1", 10580, "20M1S", true, ""},
        // A retained intron: its long form runs on through the touching blocks.
        {"chr1", 1080, "40M", false, "IR_P[L]:81F"},
        {"chr1", 1080, "20M100N20M", false, "IR_P[S]:81F"},
        {"chr1", 1050, "200M", false, "IR_P[L]:51F"},
        // A form whose span crosses the border of two bins of the index.
        {"chr2", 16390, "10M100N20M", false, "CA_X[S]:91F"},
        {"chr2", 16380, "20M", false, "CA_X[S]:81F"},
        // Sequences without forms, and places before or after every form.
        {"chrM", 100, "20M", false, ""},
        {"chr1", 0, "20M", false, ""},
        {"chr1", 99990, "20M", false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(places(c.chrom, c.pos, c.cigar, c.reverse), c.expected) << c.chrom << ":" << c.pos << " " << c.cigar;
}

TEST(Projection, DroppedSoftClipsLieOnNoForm) {
    EXPECT_EQ(places("chr1", 170, "30M20S", false, ClipRule::drop), "");
    EXPECT_EQ(places("chr1", 170, "30M100N20M", false, ClipRule::drop), "CA_P[L]:71F");
    EXPECT_EQ(places("chr1", 120, "50M", false, ClipRule::drop), "CA_P[L]:21F CA_P[S]:21F");
}

TEST(Projection, CigarsThatAreNoAlignment) {
    for (const char* cigar : {"20N30M", "30M20N", "10M5N5N10M", "10M5S10M", "20S"}) {
        uint32_t* ops = nullptr;
        size_t m = 0;
        const ssize_t n = sam_parse_cigar(cigar, nullptr, &ops, &m);
        ASSERT_GT(n, 0);
        quillon::RecordLayout layout;
        quillon::layoutOf(layout, 120, ops, uint32_t(n));
        free(ops);
        EXPECT_FALSE(layout.usable) << cigar;
    }
}

TEST(Projection, RefusesBrokenDatabaseLines) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"chr1\t100\t600\tE[L]\t0\t+\t100\t600\t0\t2\t100,100,\n", "fewer than 12"},
        {"chr1\t100\t600\tE[L]\t0\t.\t100\t600\t0\t2\t100,100,\t0,400,\n", "strand"},
        {"chr1\t100\t600\tE[L]\t0\t+\t100\t600\t0\t2\t100,100,\t0,450,\n", "leave the line's span"},
        {"chr1\t100\t600\tE[L]\t0\t+\t100\t600\t0\t2\t450,100,\t0,400,\n", "overlap"},
        {"chr1\t100\t600\tE[L]\t0\t+\t100\t600\t0\t3\t100,100,\t0,400,\n", "as many numbers"},
        {"chr1\t600\t100\tE[L]\t0\t+\t100\t600\t0\t2\t100,100,\t0,400,\n", "not a span"},
        {"chr1\t100\t600\tnot_a_form\t0\t+\t100\t600\t0\t2\t100,100,\t0,400,\n", "holds no form"},
    };
    for (const Case& c : cases) {
        const std::string path = tempFile("projection_bad.bed", c.line);
        try {
            quillon::readFormDb(path);
            ADD_FAILURE() << "no failure for " << c.line;
        } catch (const quillon::Failure& f) {
            EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
        }
        std::remove(path.c_str());
    }
}

struct Converted {
    std::unique_ptr<sam_hdr_t, HeaderFree> header;
    Converter c;
};

void convert(Converted& run, const std::vector<std::string>& records, Sam2mapSettings settings = {},
             const char* header = kHeader) {
    if (settings.strand == StrandRule::automatic) settings.strand = StrandRule::none;
    run.header.reset(sam_hdr_parse(strlen(header), header));
    ASSERT_TRUE(run.header);
    startConverter(run.c, "test.sam", run.header.get(), settings, &database());
    std::unique_ptr<bam1_t, RecordFree> b(bam_init1());
    for (const std::string& line : records) {
        kstring_t ks = KS_INITIALIZE;
        kputs(line.c_str(), &ks);
        const int r = sam_parse1(&ks, run.header.get(), b.get());
        ks_free(&ks);
        ASSERT_GE(r, 0) << line;
        addRecord(run.c, b.get());
    }
    finishPairs(run.c);
}

// A record of 20 bases (1-based pos, as SAM writes it).
std::string rec(const char* name, int flag, const char* ref, int pos1, const char* cigar = "20M",
                const char* tags = "") {
    std::string line = std::string(name) + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos1) +
                       "\t60\t" + cigar + "\t*\t0\t0\tACGTACGTACGTACGTAAAC\t*";
    if (*tags) line += std::string("\t") + tags;
    return line;
}

// The hit lists of the lines written for each end, one line each.
std::string hitLists(const std::string& out) {
    std::string s;
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        s += line.substr(0, t1) + " " + line.substr(t2 + 1) + "\n";
    }
    return s;
}

TEST(ProjectionPairs, PlacesOfBothEndsWithTheirEdits) {
    Converted run;
    convert(run, {rec("r1", 99, "chr1", 121, "20M", "NM:i:1"), rec("r1", 147, "chr1", 341, "10M150N10M", "NM:i:0")});
    EXPECT_EQ(hitLists(run.c.out[0]), "r1 2\tform/CA_P[L]:21F1,form/CA_P[S]:21F1\n");
    EXPECT_EQ(hitLists(run.c.out[1]), "r1 1\tform/CA_P[L]:141R0\n");
}

TEST(ProjectionPairs, MultiMappedReadsKeepEveryPlaceSupplementaryOnesNone) {
    Converted run;
    // The primary pair in exon 1 of the minus event, a secondary one in the plus event, a
    // supplementary record that would lie on the retained intron.
    convert(run, {rec("r1", 99, "chr1", 10121, "20M", "NH:i:2"), rec("r1", 147, "chr1", 10181, "20M", "NH:i:2"),
                  rec("r1", 355, "chr1", 121, "20M", "NH:i:2"), rec("r1", 403, "chr1", 181, "20M", "NH:i:2"),
                  rec("r1", 2145, "chr1", 1081, "20M", "NH:i:2")});
    // In the order of the database's forms, whatever the order of the records.
    EXPECT_EQ(hitLists(run.c.out[0]),
              "r1 4\tform/CA_P[L]:21F0,form/CA_P[S]:21F0,form/CA_M[L]:211R0,form/CA_M[S]:161R0\n");
    EXPECT_EQ(hitLists(run.c.out[1]),
              "r1 4\tform/CA_P[L]:81R0,form/CA_P[S]:81R0,form/CA_M[L]:151F0,form/CA_M[S]:101F0\n");
    EXPECT_EQ(run.c.counts.supplementary, 1u);
}

TEST(ProjectionPairs, DuplicatesLeftOutOnlyWhenAsked) {
    const std::vector<std::string> records = {rec("d", 1123, "chr1", 121), rec("d", 1171, "chr1", 181),
                                              rec("k", 99, "chr1", 121), rec("k", 147, "chr1", 181)};
    Converted kept;
    convert(kept, records);
    EXPECT_EQ(kept.c.counts.pairs, 2u);
    Sam2mapSettings s;
    s.skip_duplicates = true;
    Converted skipped;
    convert(skipped, records, s);
    EXPECT_EQ(hitLists(skipped.c.out[0]), "k 2\tform/CA_P[L]:21F0,form/CA_P[S]:21F0\n");
    EXPECT_EQ(skipped.c.counts.duplicate_pairs, 1u);
}

TEST(ProjectionPairs, IndelsNearAnEndOfTheReadLeftOut) {
    Converted run;
    convert(run, {rec("r1", 99, "chr1", 121, "3M2I15M"), rec("r1", 147, "chr1", 171, "10M2D10M")});
    EXPECT_EQ(hitLists(run.c.out[0]), "r1 NM\n");
    EXPECT_EQ(hitLists(run.c.out[1]), "r1 2\tform/CA_P[L]:71R0,form/CA_P[S]:71R0\n");
    EXPECT_EQ(run.c.counts.indel_skipped, 1u);
}

TEST(ProjectionSorted, MatesFarApartArePairedByName) {
    Converted run;
    // Pair a's mates lie 10,000 bases apart with pair b between them; b has two placements per
    // end (NH:i:2), and waits for all four records.
    convert(run,
            {rec("a", 99, "chr1", 121, "20M", "NH:i:1"), rec("b", 99, "chr1", 131, "20M", "NH:i:2"),
             rec("b", 147, "chr1", 181, "20M", "NH:i:2"), rec("b", 355, "chr1", 1021, "20M", "NH:i:2"),
             rec("a", 147, "chr1", 10181, "20M", "NH:i:1"), rec("c", 99, "chr1", 10521, "20M", "NH:i:1"),
             rec("c", 147, "chr1", 10581, "20M", "NH:i:1"), rec("b", 403, "chr1", 16001, "20M", "NH:i:2")},
            {}, kSortedHeader);
    // In the order in which pairs become complete.
    EXPECT_EQ(hitLists(run.c.out[0]),
              "a 2\tform/CA_P[L]:21F0,form/CA_P[S]:21F0\n"
              "c 2\tform/CA_M[L]:61R0,form/CA_M[S]:61R0\n"
              "b 4\tform/CA_P[L]:31F0,form/CA_P[S]:31F0,form/IR_P[L]:21F0,form/IR_P[S]:21F0\n");
    EXPECT_EQ(hitLists(run.c.out[1]),
              "a 2\tform/CA_M[L]:151F0,form/CA_M[S]:101F0\n"
              "c 2\tform/CA_M[L]:1F0,form/CA_M[S]:1F0\n"
              "b 2\tform/CA_P[L]:81R0,form/CA_P[S]:81R0\n");
    EXPECT_EQ(run.c.counts.peak_waiting, 2u);
    EXPECT_EQ(run.c.counts.unpaired_left, 0u);
}

TEST(ProjectionSorted, AMateNeverSeenIsWrittenAtTheEnd) {
    Converted run;
    convert(run,
            {rec("lost", 73, "chr1", 121, "20M", "NH:i:1"), rec("p", 99, "chr1", 131, "20M", "NH:i:1"),
             rec("p", 147, "chr1", 181, "20M", "NH:i:1"), rec("late", 355, "chr1", 151, "20M", "NH:i:2")},
            {}, kSortedHeader);
    EXPECT_EQ(hitLists(run.c.out[0]),
              "p 2\tform/CA_P[L]:31F0,form/CA_P[S]:31F0\n"
              "lost 2\tform/CA_P[L]:21F0,form/CA_P[S]:21F0\n");
    EXPECT_EQ(hitLists(run.c.out[1]), "p 2\tform/CA_P[L]:81R0,form/CA_P[S]:81R0\nlost NM\n");
    EXPECT_EQ(run.c.counts.unpaired_left, 1u);
    EXPECT_EQ(run.c.counts.orphans, 1u);  // secondary records only: no line
}

TEST(ProjectionSorted, SupplementaryAndLateRecordsMakeNoPair) {
    Converted run;
    convert(run,
            {rec("p", 99, "chr1", 131, "20M", "NH:i:1"), rec("p", 147, "chr1", 181, "20M", "NH:i:1"),
             rec("p", 2145, "chr1", 521, "20M", "NH:i:1"), rec("p", 355, "chr1", 531, "20M")},
            {}, kSortedHeader);
    EXPECT_EQ(run.c.counts.pairs, 1u);
    EXPECT_EQ(run.c.counts.supplementary, 1u);
    EXPECT_EQ(run.c.counts.orphans, 1u);
}

TEST(ProjectionStrand, AStrandedLibraryKeepsThePairsOnTheGenesStrand) {
    // End 1 forward on the plus event and reverse on the minus event: fr on both.
    const std::vector<std::string> records = {rec("f", 99, "chr1", 121), rec("f", 147, "chr1", 181),
                                              rec("m", 83, "chr1", 10121), rec("m", 163, "chr1", 10181)};
    Sam2mapSettings s;
    s.strand = StrandRule::fr;
    Converted fr;
    convert(fr, records, s);
    EXPECT_EQ(hitLists(fr.c.out[0]), "f 2\tform/CA_P[L]:21F0,form/CA_P[S]:21F0\nm 2\tform/CA_M[L]:211F0,form/CA_M[S]:161F0\n");
    EXPECT_EQ(fr.c.counts.wrong_strand, 0u);
    s.strand = StrandRule::rf;
    Converted rf;
    convert(rf, records, s);
    EXPECT_EQ(hitLists(rf.c.out[0]), "f NM\nm NM\n");
    EXPECT_EQ(hitLists(rf.c.out[1]), "f NM\nm NM\n");
    EXPECT_EQ(rf.c.counts.wrong_strand, 8u);
}

TEST(ProjectionStrand, AutoDecidesFromThePairsOnForms) {
    // Three pairs fr, one rf: 75% one way is not a stranded library.
    std::vector<std::string> records;
    for (const char* name : {"a", "b", "c"}) {
        records.push_back(rec(name, 99, "chr1", 121));
        records.push_back(rec(name, 147, "chr1", 181));
    }
    records.push_back(rec("d", 83, "chr1", 121));
    records.push_back(rec("d", 163, "chr1", 181));
    records.push_back(rec("n", 77, "*", 0));
    records.push_back(rec("n", 141, "*", 0));
    Sam2mapSettings s;
    s.strand = StrandRule::automatic;
    Converted run;
    run.header.reset(sam_hdr_parse(strlen(kHeader), kHeader));
    startConverter(run.c, "test.sam", run.header.get(), s, &database());
    std::unique_ptr<bam1_t, RecordFree> b(bam_init1());
    for (const std::string& line : records) {
        kstring_t ks = KS_INITIALIZE;
        kputs(line.c_str(), &ks);
        ASSERT_GE(sam_parse1(&ks, run.header.get(), b.get()), 0);
        ks_free(&ks);
        addRecord(run.c, b.get());
    }
    testing::internal::CaptureStderr();
    finishPairs(run.c);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("of 4 read pairs on forms, 75.0% lie with end 1 on the gene's strand (fr) and 25.0%"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("unstranded"), std::string::npos) << said;
    EXPECT_EQ(run.c.strand, StrandRule::none);
    // The pair without hits is written at once, those on forms once the rule is known.
    EXPECT_EQ(hitLists(run.c.out[0]).substr(0, 5), "n NM\n");
    EXPECT_EQ(run.c.counts.pairs, 5u);
}

TEST(ProjectionStrand, AutoTakesAFewPairsAsUnstranded) {
    // Two pairs, both fr: an unstranded library's two pairs lie both one way as often as not, so
    // the hits of both strands stay.
    Sam2mapSettings s;
    s.strand = StrandRule::automatic;
    Converted run;
    run.header.reset(sam_hdr_parse(strlen(kHeader), kHeader));
    startConverter(run.c, "test.sam", run.header.get(), s, &database());
    std::unique_ptr<bam1_t, RecordFree> b(bam_init1());
    for (const std::string& line : {rec("f", 99, "chr1", 121), rec("f", 147, "chr1", 181), rec("m", 83, "chr1", 10121),
                                    rec("m", 163, "chr1", 10181)}) {
        kstring_t ks = KS_INITIALIZE;
        kputs(line.c_str(), &ks);
        ASSERT_GE(sam_parse1(&ks, run.header.get(), b.get()), 0);
        ks_free(&ks);
        addRecord(run.c, b.get());
    }
    testing::internal::CaptureStderr();
    finishPairs(run.c);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "quillon.sam2map: strand: of 2 read pairs on forms, 100.0% lie with end 1 on the gene's strand (fr) and "
              "0.0% with end 1 on the other (rf), 0 both ways; taken as unstranded (--strand none): too few pairs lie "
              "one way to tell a stranded library\n");
    EXPECT_EQ(run.c.strand, StrandRule::none);
    EXPECT_EQ(run.c.counts.wrong_strand, 0u);
}

TEST(ProjectionStrand, DecisionFromTheShares) {
    struct Case {
        uint64_t fr, rf, both;
        StrandRule expected;
    } cases[] = {
        {0, 0, 0, StrandRule::none},      {0, 0, 10, StrandRule::none}, {90, 10, 50, StrandRule::fr},
        {89, 11, 0, StrandRule::none},    {10, 90, 0, StrandRule::rf},  {50, 50, 0, StrandRule::none},
        {1000, 0, 0, StrandRule::fr},
        // Too few pairs lie one way to tell: an unstranded library's few lie all one way often.
        {1, 0, 0, StrandRule::none},      {2, 0, 9, StrandRule::none},  {19, 0, 0, StrandRule::none},
        {0, 19, 40, StrandRule::none},    {20, 0, 0, StrandRule::fr},   {0, 20, 0, StrandRule::rf},
        {18, 2, 0, StrandRule::fr},
    };
    for (const Case& c : cases) {
        const uint64_t votes[3] = {c.fr, c.rf, c.both};
        EXPECT_EQ(quillon::decideStrand(votes), c.expected) << c.fr << "/" << c.rf << "/" << c.both;
    }
}

}  // namespace
