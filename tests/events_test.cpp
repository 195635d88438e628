// Finding and naming events in annotations built in the test, and the text of the output files.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "annotation.h"
#include "event_files.h"
#include "events.h"

using quillon::Annotation;

namespace {

using Exons = std::vector<std::pair<int32_t, int32_t>>;  // 0-based, half-open

// Puts an annotation together in memory, so that the tests need no parser. Chain the calls to tx()
// and finish with done(), which runs finishAnnotation on the collected genes, transcripts and
// exons before the annotation goes to findEvents.
struct Builder {
    Annotation a;
    // Returns the position of a name in the list and appends the name when it is new, so that
    // transcripts on one sequence share one index.
    uint32_t index(std::vector<std::string>& names, const std::string& n) {
        for (uint32_t i = 0; i < names.size(); ++i)
            if (names[i] == n) return i;
        names.push_back(n);
        return uint32_t(names.size() - 1);
    }
    Builder& tx(const std::string& gene, const std::string& chrom, char strand, const std::string& id, const Exons& exons) {
        uint32_t g = 0;
        while (g < a.genes.size() && a.genes[g].id != gene) ++g;
        // The search above ran to the end, so the gene is new and g is already the index it gets.
        // A later tx() with the same gene id finds it and adds its transcript to that gene.
        if (g == a.genes.size()) a.genes.push_back(quillon::Gene{gene, ""});
        quillon::Transcript t;
        t.id = id;
        t.gene = g;
        t.chrom = index(a.chroms, chrom);
        t.strand = strand;
        a.transcripts.push_back(t);
        // An exon refers to its transcript by index, which is the last one because the transcript
        // has just been pushed. Turning these two steps round would tie the exons to the
        // transcript before.
        for (auto [s, e] : exons) a.exons.push_back(quillon::Exon{uint32_t(a.transcripts.size() - 1), s, e});
        return *this;
    }
    Annotation done() {
        quillon::finishAnnotation(a);
        return a;
    }
};

// "NAME chrom strand b1s-b1e,b2s-b2e,b3s-b3e long=ids short=ids"
std::vector<std::string> describe(const Annotation& a, int32_t max_flank = 0) {
    quillon::EventSettings s;
    s.max_flank = max_flank;
    std::vector<std::string> out;
    for (const quillon::Event& e : quillon::findEvents(a, s)) {
        std::string d = e.name + " " + a.chroms[e.chrom] + " " + e.strand + " ";
        // The block array holds the start and end of three blocks one after the other, so block b
        // is at 2b and 2b + 1: the middle one is block[2] to block[3].
        for (int b = 0; b < 3; ++b)
            d += (b ? "," : "") + std::to_string(e.block[2 * b]) + "-" + std::to_string(e.block[2 * b + 1]);
        // The event lists its transcripts as indexes into the annotation. They are turned into ids
        // here, so that expected texts do not depend on how the transcripts are numbered.
        for (const auto& [label, list] : {std::pair{" long=", &e.long_tx}, std::pair{" short=", &e.short_tx}}) {
            d += label;
            for (size_t i = 0; i < list->size(); ++i) d += (i ? "," : "") + a.transcripts[(*list)[i]].id;
        }
        out.push_back(d);
    }
    return out;
}

}  // namespace

// The four numbers are the end of block 1, the start and end of block 2, and the start of block 3.
// A middle block that touches just block 1, as in 100, 100, 150, 400, is AD on the plus strand and
// AA on the minus strand; one that touches just block 3 is the reverse. Touching both gives IR and
// touching neither gives CA, on either strand.
TEST(EventType, FollowsTheBlocksAndTheStrand) {
    struct Case {
        int32_t k[4];
        char strand;
        const char* type;
    } cases[] = {
        {{100, 200, 300, 400}, '+', "CA"}, {{100, 200, 300, 400}, '-', "CA"},
        {{100, 100, 150, 400}, '+', "AD"}, {{100, 100, 150, 400}, '-', "AA"},
        {{100, 300, 350, 350}, '+', "AA"}, {{100, 300, 350, 350}, '-', "AD"},
        {{100, 100, 400, 400}, '+', "IR"}, {{100, 100, 400, 400}, '-', "IR"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(quillon::eventType(c.k[0], c.k[1], c.k[2], c.k[3], c.strand), c.type) << c.k[0] << " " << c.strand;
}

// Each byte that is not kept becomes one underscore, without merging neighbours: ']/' gives two.
// The accented letter is two bytes in UTF-8 and so also gives two.
TEST(CleanId, KeepsLettersDigitsAndSafePunctuation) {
    const std::pair<const char*, const char*> cases[] = {
        {"ENSG00000223972.5", "ENSG00000223972.5"}, {"gene:ENSG1", "gene_ENSG1"}, {"a[1]/b,c", "a_1__b_c"},
        {"two words\tand tab", "two_words_and_tab"}, {"x+y-z_w", "x+y-z_w"},    {"caf\xc3\xa9", "caf__"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quillon::cleanId(in), out) << in;
}

TEST(FindEvents, FlanksAreTheLongestInTotalThatOneLongAndOneShortTranscriptHold) {
    Annotation a = Builder()
                       .tx("G", "c", '+', "L1", {{500, 1000}, {1100, 1200}, {1300, 1400}})
                       .tx("G", "c", '+', "L2", {{900, 1000}, {1100, 1200}, {1300, 2000}})
                       .tx("G", "c", '+', "S1", {{600, 1000}, {1300, 1900}})
                       .done();
    // L1 with S1 allows 400 + 100 bases, L2 with S1 100 + 600.
    EXPECT_EQ(describe(a), (std::vector<std::string>{"CA_G_1 c + 900-1000,1100-1200,1300-1900 long=L2 short=S1"}));
    // Capped at 150, both pairs allow 250 bases: the longer block 1 wins.
    EXPECT_EQ(describe(a, 150), (std::vector<std::string>{"CA_G_1 c + 850-1000,1100-1200,1300-1400 long=L1 short=S1"}));
    // With a cap of 1 both long transcripts contain the whole event and both are listed. In the
    // results above one drops out: L1 ends at 1400, short of 1900, and L2 starts at 900, after
    // 850.
    EXPECT_EQ(describe(a, 1), (std::vector<std::string>{"CA_G_1 c + 999-1000,1100-1200,1300-1301 long=L1,L2 short=S1"}));
}

TEST(FindEvents, TranscriptsPairOnlyWithinOneGeneSequenceAndStrand) {
    // In the first three cases L spans the intron 200-300 of S and would give an IR event if the
    // two shared gene, sequence and strand. In the fourth, the exons of L overlap between 350 and
    // 400, so it is left out. The touching case joins 100-250 and 250-400 to 100-400 and does give
    // the event.
    struct Case {
        const char* what;
        Annotation a;
        std::vector<std::string> events;
    } cases[] = {
        {"another sequence",
         Builder().tx("G", "c1", '+', "S", {{100, 200}, {300, 400}}).tx("G", "c2", '+', "L", {{100, 400}}).done(),
         {}},
        {"another strand",
         Builder().tx("G", "c", '+', "S", {{100, 200}, {300, 400}}).tx("G", "c", '-', "L", {{100, 400}}).done(),
         {}},
        {"another gene",
         Builder().tx("G", "c", '+', "S", {{100, 200}, {300, 400}}).tx("H", "c", '+', "L", {{100, 400}}).done(),
         {}},
        {"overlapping exons",
         Builder().tx("G", "c", '+', "S", {{100, 200}, {300, 400}}).tx("G", "c", '+', "L", {{100, 400}, {350, 450}}).done(),
         {}},
        {"touching exons are one",
         Builder().tx("G", "c", '+', "S", {{100, 200}, {300, 400}}).tx("G", "c", '+', "L", {{100, 250}, {250, 400}}).done(),
         {"IR_G_1 c + 100-200,200-300,300-400 long=L short=S"}},
        {"a retaining exon that ends at the intron's end holds no flank",
         Builder().tx("G", "c", '+', "S", {{100, 200}, {300, 400}}).tx("G", "c", '+', "L", {{150, 300}}).done(),
         {}},
        {"an alternative donor inside the other exon only",
         Builder().tx("G", "c", '+', "S", {{100, 200}, {300, 400}}).tx("G", "c", '+', "L", {{220, 250}, {300, 400}}).done(),
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.a), c.events) << c.what;
}

TEST(FindEvents, NamesAreNumberedInGenomicOrderAndUniqueAfterCleaning) {
    // Exon k of ten internal exons skipped by transcript Sk: ten cassette exons of one gene.
    Builder b;
    Exons all;
    // Twelve exons of 100 bases, one every 1000. The loop below leaves out exons 1 to 10 in turn,
    // so that the first and last stay in every transcript as flanks.
    for (int k = 0; k <= 11; ++k) all.push_back({k * 1000, k * 1000 + 100});
    b.tx("G", "c", '+', "L", all);
    for (int k = 1; k <= 10; ++k) {
        Exons skip;
        for (int j = 0; j <= 11; ++j)
            if (j != k) skip.push_back(all[j]);
        b.tx("G", "c", '+', "S" + std::to_string(k), skip);
    }
    // Three genes whose ids clean to one text, each with a cassette exon (at 20, 120, 220).
    int32_t at = 0;
    for (const char* g : {"a_b", "a:b", "a/b"}) {
        b.tx(g, "d", '+', std::string(g) + "L", {{at, at + 10}, {at + 20, at + 30}, {at + 40, at + 50}});
        b.tx(g, "d", '+', std::string(g) + "S", {{at, at + 10}, {at + 40, at + 50}});
        // Moves the next gene 100 bases on, so that a_b has its middle exon at 20, a:b at 120 and
        // a/b at 220. This is the reverse of the byte order of the ids, which lets the numbers
        // show which of the two orders counts first.
        at += 100;
    }
    const Annotation a = b.done();
    std::vector<std::string> names;
    // Numbers follow position within gene G, while the list itself is in the byte order of the
    // names: CA_G_10 comes before CA_G_2, and the capital G before the small a. Appending the
    // start of the middle block ties each number to its exon.
    for (const quillon::Event& e : quillon::findEvents(a, {})) names.push_back(e.name + "@" + std::to_string(e.block[2]));
    EXPECT_EQ(names, (std::vector<std::string>{"CA_G_1@1000", "CA_G_10@10000", "CA_G_2@2000", "CA_G_3@3000",
                                                "CA_G_4@4000", "CA_G_5@5000", "CA_G_6@6000", "CA_G_7@7000",
                                                "CA_G_8@8000", "CA_G_9@9000", "CA_a_b_1@220", "CA_a_b_2@120",
                                                "CA_a_b_3@20"}));
    // Numbered in byte-wise order of the original ids (a/b, a:b, a_b), then by position.
    const std::vector<quillon::Event> events = quillon::findEvents(a, {});
    EXPECT_EQ(a.genes[events[10].gene].id, "a/b");
    EXPECT_EQ(a.genes[events[11].gene].id, "a:b");
    EXPECT_EQ(a.genes[events[12].gene].id, "a_b");
    // Each cassette exon is one event: exon 1 lies between exons 0 and 2 in L and in S3 to S10.
    EXPECT_EQ(events[0].long_tx.size(), 9u);
    // S1 alone joins exon 0 to exon 2. S2 has exon 1 but not exon 2, so it lacks the last block
    // and is on neither side.
    EXPECT_EQ(events[0].short_tx.size(), 1u);
}

// T1 with T3 allows 100 + 120 bases of flank, T2 with T3 only 100 + 100, so the event runs from
// 100 to 620 and T2, which ends at 600, is not listed. The long form has three blocks and the
// short form two, with starts relative to 100. The blocks stay in ascending order on the minus
// strand too.
TEST(EventFiles, DatabaseAndTableLines) {
    Annotation a = Builder()
                       .tx("G:1", "chrX", '-', "T2", {{100, 200}, {300, 350}, {500, 600}})
                       .tx("G:1", "chrX", '-', "T1", {{100, 200}, {300, 350}, {500, 650}})
                       .tx("G:1", "chrX", '-', "T3", {{50, 200}, {500, 620}})
                       .done();
    // Set after done(), as tx() leaves the name empty. The table prints it with its blanks and the
    // gene id as 'G:1', whereas the event's name has the cleaned 'G_1'.
    a.genes[0].name = "name with blanks";
    const std::vector<quillon::Event> events = quillon::findEvents(a, {});
    ASSERT_EQ(events.size(), 1u);
    std::string bed, table;
    quillon::appendDatabaseLines(bed, a, events[0]);
    quillon::appendTableLine(table, a, events[0]);
    EXPECT_EQ(bed,
              "chrX\t100\t620\tCA_G_1_1[L]\t0\t-\t100\t620\t0\t3\t100,50,120,\t0,200,400,\n"
              "chrX\t100\t620\tCA_G_1_1[S]\t0\t-\t100\t620\t0\t2\t100,120,\t0,400,\n");
    EXPECT_EQ(table, "CA_G_1_1\tCA\tG:1\tname with blanks\tchrX\t-\t100\t200\t300\t350\t500\t620\tT1\tT3\n");
}

// Ambiguity codes are complemented as well, such as R to Y, while N, S and W stand for themselves;
// case is kept, and a u becomes an a. On the minus strand the blocks are joined first and then
// turned as a whole: AAC + GG + Tt gives aACCGTT. The second call must add to the text and not
// replace it.
TEST(EventFiles, FormsAreSplicedAndReverseComplementedOnTheMinusStrand) {
    std::string s = "ACGTacgtNRYKMBVDHSWnu";
    quillon::reverseComplement(s);
    EXPECT_EQ(s, "anWSDHBVKMRYNacgtACGT");
    quillon::Event e;
    e.name = "CA_x_1";
    e.strand = '+';
    std::string out;
    quillon::appendFormRecords(out, e, "AAC", "GG", "Tt");
    e.strand = '-';
    quillon::appendFormRecords(out, e, "AAC", "GG", "Tt");
    EXPECT_EQ(out,
              ">CA_x_1[L]\nAACGGTt\n>CA_x_1[S]\nAACTt\n"
              ">CA_x_1[L]\naACCGTT\n>CA_x_1[S]\naAGTT\n");
}
