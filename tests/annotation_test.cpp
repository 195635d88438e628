// Reading GTF and GFF3 annotations into genes, transcripts and exons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annotation.h"
#include "test_util.h"

using quillon::Annotation;
using quillon::AnnotationFormat;

namespace {

// Sends the text through the same InputFile path as a real annotation. The directory is declared
// before the input and so is destroyed after it.
Annotation readText(const std::string& text) {
    qtest::TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "a.txt", text, "annotation file");
    Annotation a;
    quillon::readAnnotation(in, a);
    return a;
}

// A transcript as text: id, gene id, gene name, sequence, strand and its exons (0-based).
std::string describe(const Annotation& a, const quillon::Transcript& t) {
    // Gene and chrom are indices into the annotation's tables, and the exons are the range from
    // exon_begin up to but not including exon_end. The quotes make an empty gene name visible as
    // ''. One string per transcript lets a test compare everything at once.
    std::string s = t.id + " " + a.genes[t.gene].id + " '" + a.genes[t.gene].name + "' " + a.chroms[t.chrom] + " " +
                    t.strand + (t.usable ? "" : " unusable");
    for (uint32_t e = t.exon_begin; e < t.exon_end; ++e)
        s += " " + std::to_string(a.exons[e].start) + "-" + std::to_string(a.exons[e].end);
    return s;
}

// Keeps the order of a.transcripts, so the tests that compare this list also pin the order in
// which transcripts are stored.
std::vector<std::string> describeAll(const Annotation& a) {
    std::vector<std::string> out;
    for (const auto& t : a.transcripts) out.push_back(describe(a, t));
    return out;
}

}  // namespace

// The rows pin that a key matches only as a whole (gene_id_version is not gene_id), that a
// semicolon inside quotes does not end a value, and that the last value needs no semicolon. An
// empty quoted value counts as found, unlike a missing key.
TEST(GtfAttribute, FindsWholeKeysQuotedOrNot) {
    struct Case {
        const char* attrs;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"gene_id \"G1\"; transcript_id \"T1\";", "transcript_id", true, "T1"},
        {" gene_id \"AAEL1\"; transcript_id \"AAEL1-RA\"; exon_number \"1\";", "gene_id", true, "AAEL1"},
        {"gene_id ENSG1; transcript_id ENST1; exon_number 1;", "transcript_id", true, "ENST1"},
        {"gene_id ENSG1; transcript_id ENST1", "transcript_id", true, "ENST1"},
        {"gene_id_version \"3\"; gene_id \"G\";", "gene_id", true, "G"},
        {"gene_name \"a;b c\"; gene_id \"G\";", "gene_name", true, "a;b c"},
        {"gene_name \"a;b c\"; gene_id \"G\";", "gene_id", true, "G"},
        {"gene_id \"381.000\"; transcript_id \"381.000.1\"; ", "transcript_id", true, "381.000.1"},
        {"gene_id \"\"; transcript_id \"T\";", "gene_id", true, ""},
        {"gene_id \"G\"; tag \"basic\"; tag \"CCDS\";", "transcript_id", false, ""},
        {"", "gene_id", false, ""},
    };
    for (const Case& c : cases) {
        std::string_view v;
        // ASSERT ends the test at the first wrong answer, so v is compared only after the expected
        // result was returned. The attribute text in the message tells which row failed.
        ASSERT_EQ(quillon::gtfAttribute(c.attrs, c.key, v), c.found) << c.attrs;
        if (c.found) {
            EXPECT_EQ(v, c.value) << c.attrs;
        }
    }
}

// The value is cut out before it is decoded, so %3B gives a semicolon without ending the value.
// Escapes that are not two hex digits stay as written, a list of parents comes back whole with its
// commas, and a key without an equals sign counts as absent.
TEST(Gff3Attribute, SplitsAtSemicolonsAndDecodesEscapes) {
    struct Case {
        const char* attrs;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"ID=exon1;Parent=mRNA1,mRNA2", "Parent", true, "mRNA1,mRNA2"},
        {"ID=g1;Name=x%3By%2Cz", "Name", true, "x;y,z"},
        {"ID=g1; Name=spaced", "Name", true, "spaced"},
        {"ParentX=1;Parent=p", "Parent", true, "p"},
        {"ID=a%zz%4", "ID", true, "a%zz%4"},
        {"ID=a;Parent", "Parent", false, ""},
        {"ID=a", "Name", false, ""},
    };
    for (const Case& c : cases) {
        // A string rather than a view as for GTF, since a decoded value need not occur in the
        // input.
        std::string v;
        ASSERT_EQ(quillon::gff3Attribute(c.attrs, c.key, v), c.found) << c.attrs;
        if (c.found) {
            EXPECT_EQ(v, c.value) << c.attrs;
        }
    }
}

// Pins the change from 1-based closed to 0-based half-open positions: the start drops by one and
// the end stays, so 801 to 900 becomes 800-900 and the single base 5 to 5 becomes 4-5. Transcripts
// keep the order of their first exon line, which puts T2 between the two transcripts of G1.
TEST(ReadAnnotation, GtfTranscriptsGenesAndExonsInGenomicOrder) {
    // Minus-strand exons listed last to first, a comment, blank lines, CR LF line ends, lines
    // of other features, and the gene name on some lines only.
    Annotation a = readText(
        "#!comment\n"
        "chr1\tsrc\tgene\t100\t900\t.\t-\t.\tgene_id \"G1\";\r\n"
        "chr1\tsrc\texon\t801\t900\t.\t-\t.\tgene_id \"G1\"; transcript_id \"T1\";\r\n"
        "\n"
        "chr1\tsrc\texon\t101\t200\t.\t-\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"One\";\r\n"
        "chr1\tsrc\tCDS\t150\t200\t.\t-\t0\tgene_id \"G1\"; transcript_id \"T1\";\r\n"
        "chr2\tsrc\texon\t5\t5\t.\t+\t.\tgene_id \"G2\"; transcript_id \"T2\"; gene_name \"Two\";\n"
        "chr1\tsrc\texon\t401\t500\t.\t-\t.\tgene_id \"G1\"; transcript_id \"T3\";\n"
        "   \t \n");
    EXPECT_EQ(a.format, AnnotationFormat::gtf);
    // Two exon lines of T1 and one each of T2 and T3; the gene and CDS lines do not count.
    EXPECT_EQ(a.exon_lines, 4u);
    // The gene name comes from the first exon of the gene's first transcript that has one.
    EXPECT_EQ(describeAll(a), (std::vector<std::string>{"T1 G1 'One' chr1 - 100-200 800-900", "T2 G2 'Two' chr2 + 4-5",
                                                         "T3 G1 'One' chr1 - 400-500"}));
}

// In half-open terms 100-200 and 200-300 share only a border and become 100-300. The second exon
// of "overlap" starts at 149, before the first one ends at 200, which makes the transcript
// unusable; an exon listed twice has the same effect.
TEST(ReadAnnotation, ExonsThatTouchAreOneAndExonsThatOverlapLeaveTheTranscriptOut) {
    Annotation a = readText(
        "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"touch\";\n"
        "c\ts\texon\t201\t300\t.\t+\t.\tgene_id \"G\"; transcript_id \"touch\";\n"
        "c\ts\texon\t501\t600\t.\t+\t.\tgene_id \"G\"; transcript_id \"touch\";\n"
        "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"overlap\";\n"
        "c\ts\texon\t150\t300\t.\t+\t.\tgene_id \"G\"; transcript_id \"overlap\";\n"
        "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"twice\";\n"
        "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"twice\";\n"
        "c\ts\texon\t101\t200\t.\t.\t.\tgene_id \"G\"; transcript_id \"nostrand\";\n"
        "c\ts\texon\t301\t400\t.\t?\t.\tgene_id \"G\"; transcript_id \"nostrand\";\n");
    // Unusable transcripts stay in the list with their exons joined, so the indices of the others
    // do not depend on them. "nostrand" shows the sign of its first line, although its second line
    // has another.
    EXPECT_EQ(describeAll(a), (std::vector<std::string>{"touch G '' c + 100-300 500-600", "overlap G '' c + unusable 100-300",
                                                         "twice G '' c + unusable 100-200",
                                                         "nostrand G '' c . unusable 100-200 300-400"}));
    // "overlap" and "twice". A transcript without a strand is counted apart, in unstranded.
    EXPECT_EQ(a.overlapping, 2u);
    // first_overlapping is an index into a.transcripts and names the earliest such transcript in
    // that order.
    EXPECT_EQ(a.transcripts[a.first_overlapping].id, "overlap");
    EXPECT_EQ(a.unstranded, 1u);
    EXPECT_EQ(a.transcripts[a.first_unstranded].id, "nostrand");
}

// Features refer to each other by ID in any order, so a parent may be named before its own line is
// read. The test pins which attribute wins when several could name a transcript or its gene.
TEST(ReadAnnotation, Gff3ParentsGenesAndIds) {
    // Exons before the features they name, an exon of two transcripts, a transcript whose id and
    // gene come from transcript_id and gene_id attributes, one without a gene feature (its gene
    // named by geneID, another by nothing), a chain of three parents, escapes in IDs, and
    // sequences after ##FASTA.
    Annotation a = readText(
        "##gff-version 3\n"
        "c\ts\texon\t101\t200\t.\t+\t.\tParent=m1,m2\n"
        "c\ts\texon\t301\t400\t.\t+\t.\tID=e2;Parent=m1\n"
        "c\ts\tmRNA\t101\t400\t.\t+\t.\tID=m1;Parent=g1;Name=ignored\n"
        "c\ts\tmRNA\t101\t200\t.\t+\t.\tID=m2;Parent=g1\n"
        "c\ts\tgene\t101\t400\t.\t+\t.\tID=g1;Name=Gene%3BOne\n"
        "c\ts\ttranscript\t1\t50\t.\t-\t.\tID=transcript:ENST9;Parent=gene:ENSG9;transcript_id=ENST9\n"
        "c\ts\tgene\t1\t50\t.\t-\t.\tID=gene:ENSG9;gene_id=ENSG9;gene_name=Nine\n"
        "c\ts\texon\t1\t50\t.\t-\t.\tParent=transcript:ENST9\n"
        "c\ts\tmRNA\t10\t20\t.\t+\t.\tID=FBtr1;geneID=FBgn1;gene_name=fly\n"
        "c\ts\texon\t10\t20\t.\t+\t.\tParent=FBtr1\n"
        "c\ts\ttRNA\t30\t40\t.\t+\t.\tID=rna%2C0\n"
        "c\ts\texon\t30\t40\t.\t+\t.\tParent=rna%2C0\n"
        "c\ts\texon\t60\t70\t.\t+\t.\tParent=x1\n"
        "c\ts\tprimary_transcript\t60\t70\t.\t+\t.\tID=x1;Parent=x2\n"
        "c\ts\tncRNA_gene\t60\t70\t.\t+\t.\tID=x2;Parent=x3\n"
        "c\ts\tregion\t1\t1000\t.\t+\t.\tID=x3;Name=top\n"
        "##FASTA\n"
        ">c\n"
        "ACGT\n");
    EXPECT_EQ(a.format, AnnotationFormat::gff3);
    // The line with two parents gives its exon to both m1 and m2. The Name of m1 is not used for
    // the gene, whose name comes from g1. ENST9 shows transcript_id and gene_id in place of the
    // prefixed IDs. FBtr1 has no parent and takes its gene from its own attributes, and rna,0 has
    // nothing to name a gene, so its own id serves, with an empty name. For x1 the climb through
    // x2 ends at the topmost feature, x3.
    EXPECT_EQ(describeAll(a),
              (std::vector<std::string>{"m1 g1 'Gene;One' c + 100-200 300-400", "m2 g1 'Gene;One' c + 100-200",
                                        "ENST9 ENSG9 'Nine' c - 0-50", "FBtr1 FBgn1 'fly' c + 9-20",
                                        "rna,0 rna,0 '' c + 29-40", "x1 x3 'top' c + 59-70"}));
}

// The two inputs differ in what their first filled attribute column looks like, and each has an
// earlier feature line that must leave the choice open.
TEST(ReadAnnotation, FormatFromTheFirstAttributes) {
    // Without a version line, key=value attributes make GFF3; a first feature without
    // attributes decides nothing.
    Annotation gff = readText(
        "c\ts\tregion\t1\t100\t.\t+\t.\t.\n"
        "c\ts\tmRNA\t1\t100\t.\t+\t.\tID=t\n"
        "c\ts\texon\t1\t100\t.\t+\t.\tParent=t\n");
    // The region line has only a dot for attributes, so ID=t on the next line decides.
    EXPECT_EQ(gff.format, AnnotationFormat::gff3);
    Annotation gtf = readText(
        "#gtf-version 2.2\n"
        "c\ts\tgene\t1\t100\t.\t+\t.\t\n"
        "c\ts\texon\t1\t100\t.\t+\t.\tgene_id \"G\"; transcript_id \"T=1\";\n");
    // The gene line has an empty attribute column. The exon line then decides for GTF, although
    // its quoted transcript id contains an equals sign.
    EXPECT_EQ(gtf.format, AnnotationFormat::gtf);
    EXPECT_EQ(gtf.transcripts[0].id, "T=1");
}
