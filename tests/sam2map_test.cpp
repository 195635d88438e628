// The line writer and the grouping of quillon.sam2map, fed with SAM records parsed in memory.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "mapping.h"
#include "reference_loop.h"
#include "sam2map.h"
#include "txdb.h"

namespace {

using quillon::Converter;
using quillon::Sam2mapSettings;

// The references of most cases: two forms of one event, the same forms with the suffixes that
// bedtools and other tools add, a form of a second event and a reference that is no form.
const char* const kHeader =
    "@SQ\tSN:CA_1[L]\tLN:5000\n"
    "@SQ\tSN:CA_1[S]\tLN:5000\n"
    "@SQ\tSN:CA_1[L](+)\tLN:5000\n"
    "@SQ\tSN:CA_2[S]::chr1:100-900(-)\tLN:5000\n"
    "@SQ\tSN:chrM\tLN:16000\n";

struct HeaderFree {
    void operator()(sam_hdr_t* h) const { sam_hdr_destroy(h); }
};
struct RecordFree {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

struct Converted {
    std::unique_ptr<sam_hdr_t, HeaderFree> header;
    Converter c;
};

// Parses the records, one SAM line each, and runs them through a converter; the lines it wrote
// are in run.c.out. Fails the test on a record that is not valid SAM.
void convert(Converted& run, const std::vector<std::string>& records, const Sam2mapSettings& settings = {},
             const char* header = kHeader) {
    run.header.reset(sam_hdr_parse(strlen(header), header));
    ASSERT_TRUE(run.header);
    startConverter(run.c, "test.sam", run.header.get(), settings);
    std::unique_ptr<bam1_t, RecordFree> b(bam_init1());
    for (const std::string& line : records) {
        kstring_t ks = KS_INITIALIZE;
        kputs(line.c_str(), &ks);
        int r = sam_parse1(&ks, run.header.get(), b.get());
        ks_free(&ks);
        ASSERT_GE(r, 0) << line;
        addRecord(run.c, b.get());
    }
    finishPairs(run.c);
}

// The message of the Failure that converting the records throws, or "" when none is thrown.
std::string failureOf(const std::vector<std::string>& records, const char* header = kHeader) {
    Converted run;
    try {
        convert(run, records, {}, header);
    } catch (const quillon::Failure& f) {
        return f.what();
    }
    return "";
}

// A record of a read called r, 20 bases long, on reference ref at pos with the flag and tags.
std::string rec(const char* name, int flag, const char* ref, int pos, const char* tags = "",
                const char* seq = "ACGTACGTACGTACGTAAAC") {
    std::string cigar = ref[0] == '*' ? "*" : std::to_string(strlen(seq)) + "M";
    if (seq[0] == '*') cigar = "20M";
    std::string line = std::string(name) + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) +
                       "\t0\t" + cigar + "\t*\t0\t0\t" + seq + "\t*";
    if (*tags) line += std::string("\t") + tags;
    return line;
}

TEST(Sam2mapHit, WritesPrefixNamePositionStrandAndEditDigit) {
    struct Case {
        const char* prefix;
        const char* name;
        int64_t pos;
        bool reverse;
        int64_t edit;
        const char* expected;
    };
    const Case cases[] = {
        {"form", "CA_1[L]", 1, false, 0, "form/CA_1[L]:1F0"},
        {"form", "CA_1[S]", 1234567, true, 3, "form/CA_1[S]:1234567R3"},
        {"txdb", "CA_1[L]", 9, false, 9, "txdb/CA_1[L]:9F9"},
        {"txdb", "CA_1[L]", 9, true, 10, "txdb/CA_1[L]:9R9"},    // one digit: capped
        {"txdb", "CA_1[L]", 9, true, 250, "txdb/CA_1[L]:9R9"},
        {"txdb", "CA_1[L]", 9, false, -4, "txdb/CA_1[L]:9F0"},  // a broken tag is no edit
        {"", "CA_1[L]", 7, false, 1, "/CA_1[L]:7F1"},
    };
    for (const Case& k : cases) {
        std::string out = "x,";
        quillon::appendHit(out, k.prefix, k.name, k.pos, k.reverse, k.edit);
        EXPECT_EQ(out, std::string("x,") + k.expected);
    }
}

TEST(Sam2mapHit, FormNameKeepsTheNameUpToItsFirstClosingBracket) {
    const std::pair<const char*, const char*> cases[] = {
        {"CA_1[L]", "CA_1[L]"},
        {"CA_1[L](+)", "CA_1[L]"},
        {"CA_1[S](-)", "CA_1[S]"},
        {"CA_1[S]::chr1:100-900(-)", "CA_1[S]"},
        {"CA_1[L]x]", "CA_1[L]"},
        {"CA_1[L", "CA_1[L"},  // no "]": the reader needs only the "["
        {"a/b[L]", "a/b[L]"},  // the reader splits at the first "/", the one after the prefix
        // Not forms: no "[", or what the reader would misread.
        {"chrM", ""},
        {"a]b[L]", ""},
        {"CA_1[L:2]", ""},
        {"CA,1[L]", ""},
        {"CA 1[L]", ""},
        {"", ""},
    };
    for (const auto& [ref, kept] : cases) EXPECT_EQ(quillon::formName(ref), kept) << ref;
}

TEST(Sam2mapHit, PrefixMustNotHoldWhatEndsAPrefixOrAHit) {
    EXPECT_TRUE(quillon::validHitPrefix("form"));
    EXPECT_TRUE(quillon::validHitPrefix(""));
    EXPECT_TRUE(quillon::validHitPrefix("hg38:forms[v2]"));
    for (const char* bad : {"a/b", "a,b", "a\tb", "a\nb"}) EXPECT_FALSE(quillon::validHitPrefix(bad)) << bad;
}

TEST(Sam2mapHit, ReferencesWithTheSameWrittenNameShareAnId) {
    std::unique_ptr<sam_hdr_t, HeaderFree> h(sam_hdr_parse(strlen(kHeader), kHeader));
    quillon::FormNames f = quillon::makeFormNames(h.get());
    EXPECT_EQ(f.names, (std::vector<std::string>{"CA_1[L]", "CA_1[S]", "CA_2[S]"}));
    EXPECT_EQ(f.id, (std::vector<int32_t>{0, 1, 0, 2, -1}));
}

TEST(Sam2mapLines, PairWithHitsOnBothFormsAndBothStrands) {
    Converted run;
    convert(run, {
                     rec("r1", 99, "CA_1[L]", 11, "NM:i:0"),
                     rec("r1", 147, "CA_1[L]", 201, "NM:i:1"),
                     rec("r1", 355, "CA_1[S]", 11, "NM:i:0"),
                     rec("r1", 403, "CA_1[S]", 151, "NM:i:2"),
                 });
    EXPECT_EQ(run.c.out[0], "r1\tACGTACGTACGTACGTAAAC\t2\tform/CA_1[L]:11F0,form/CA_1[S]:11F0\n");
    // End 2 aligns reverse: its sequence is turned back to the read's own orientation.
    EXPECT_EQ(run.c.out[1], "r1\tGTTTACGTACGTACGTACGT\t2\tform/CA_1[L]:201R1,form/CA_1[S]:151R2\n");
    EXPECT_EQ(run.c.counts.pairs, 1u);
}

TEST(Sam2mapLines, ReverseComplementCoversAmbiguityCodes) {
    Converted run;
    convert(run, {rec("r1", 83, "CA_1[L]", 1, "", "ACGTNRYKMSWBDHV"), rec("r1", 163, "CA_1[L]", 100)});
    EXPECT_EQ(run.c.out[0], "r1\tBDHVWSKMRYNACGT\t1\tform/CA_1[L]:1R0\n");
}

TEST(Sam2mapLines, EditDistanceFromTheNmTag) {
    struct Case {
        const char* tags;
        char digit;
    };
    const Case cases[] = {{"", '0'},           {"NM:i:4", '4'}, {"NM:i:9", '9'},        {"NM:i:10", '9'},
                          {"NM:i:300", '9'},   {"NM:i:-2", '0'}, {"NM:Z:3", '0'},       {"XM:i:5", '0'},
                          {"AS:i:-8\tNM:i:7", '7'}};
    for (const Case& k : cases) {
        Converted run;
        convert(run, {rec("r1", 99, "CA_1[L]", 5, k.tags), rec("r1", 147, "CA_1[L]", 50)});
        EXPECT_EQ(run.c.out[0], std::string("r1\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[L]:5F") + k.digit + "\n") << k.tags;
    }
}

TEST(Sam2mapLines, SuffixesOfReferenceNamesAreDropped) {
    Converted run;
    convert(run, {rec("r1", 99, "CA_2[S]::chr1:100-900(-)", 30), rec("r1", 147, "CA_1[L](+)", 60)});
    EXPECT_EQ(run.c.out[0], "r1\tACGTACGTACGTACGTAAAC\t1\tform/CA_2[S]:30F0\n");
    EXPECT_EQ(run.c.out[1], "r1\tGTTTACGTACGTACGTACGT\t1\tform/CA_1[L]:60R0\n");
}

TEST(Sam2mapLines, RecordsThatGiveNoHit) {
    Converted run;
    convert(run, {
                     // End 1: primary unmapped; end 2 only on a reference that is not a form.
                     rec("r1", 77, "*", 0),
                     rec("r1", 137, "chrM", 500),
                     // Supplementary parts never count, not even for the sequence.
                     rec("r2", 2145, "CA_1[S]", 40, "", "ACGT"),
                     rec("r2", 65, "CA_1[L]", 40),
                     rec("r2", 129, "chrM", 9),
                     rec("r2", 385, "CA_1[S]", 70),
                     // An unmapped end placed at its mate's position, as bowtie2 writes it.
                     "r3\t69\tCA_1[L]\t30\t0\t*\t=\t30\t0\tACGTACGTACGTACGTAAAC\t*",
                     rec("r3", 137, "CA_1[L]", 30),
                 });
    EXPECT_EQ(run.c.out[0],
              "r1\tACGTACGTACGTACGTAAAC\tNM\n"
              "r2\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[L]:40F0\n"
              "r3\tACGTACGTACGTACGTAAAC\tNM\n");
    EXPECT_EQ(run.c.out[1],
              "r1\tACGTACGTACGTACGTAAAC\tNM\n"
              "r2\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[S]:70F0\n"
              "r3\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[L]:30F0\n");
    EXPECT_EQ(run.c.counts.supplementary, 1u);
    EXPECT_EQ(run.c.counts.not_form, 2u);
    EXPECT_EQ(run.c.counts.first_not_form, 4);
}

TEST(Sam2mapLines, EndMissingFromTheInputIsUnmapped) {
    Converted run;
    convert(run, {rec("r1", 73, "CA_1[L]", 3), rec("r2", 137, "CA_1[S]", 8)});
    EXPECT_EQ(run.c.out[0], "r1\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[L]:3F0\nr2\t*\tNM\n");
    EXPECT_EQ(run.c.out[1], "r1\t*\tNM\nr2\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[S]:8F0\n");
}

TEST(Sam2mapLines, SequenceOfThePrimaryRecordElseOfAnother) {
    Converted run;
    convert(run, {
                     // The secondary record comes first; the primary's sequence wins.
                     rec("r1", 329, "CA_1[S]", 3, "", "TTTTTTTTTTTTTTTTTTTT"),
                     rec("r1", 73, "CA_1[L]", 3, "", "CCCCCCCCCCCCCCCCCCCC"),
                     // A primary record without a sequence leaves that of a secondary one.
                     rec("r2", 329, "CA_1[S]", 3, "", "TTTTTTTTTTTTTTTTTTTT"),
                     rec("r2", 73, "CA_1[L]", 3, "", "*"),
                     rec("r3", 73, "CA_1[L]", 3, "", "*"),
                 });
    EXPECT_EQ(run.c.out[0],
              "r1\tCCCCCCCCCCCCCCCCCCCC\t2\tform/CA_1[S]:3F0,form/CA_1[L]:3F0\n"
              "r2\tTTTTTTTTTTTTTTTTTTTT\t2\tform/CA_1[S]:3F0,form/CA_1[L]:3F0\n"
              "r3\t*\t1\tform/CA_1[L]:3F0\n");
}

TEST(Sam2mapLines, DuplicateHitsAreWrittenOnceWithTheLeastEdit) {
    Converted run;
    convert(run, {
                     rec("r1", 99, "CA_1[L]", 11, "NM:i:2"),
                     rec("r1", 147, "CA_1[L]", 201),
                     rec("r1", 355, "CA_1[L]", 11, "NM:i:1"),  // end 1 again, paired elsewhere
                     rec("r1", 403, "CA_1[L]", 301),
                     rec("r1", 323, "CA_1[L](+)", 11, "NM:i:0"),  // the same form under another name
                     rec("r1", 403, "CA_1[L]", 201, "NM:i:0"),
                     rec("r1", 371, "CA_1[L]", 11),  // the other strand is another hit
                 });
    EXPECT_EQ(run.c.out[0], "r1\tACGTACGTACGTACGTAAAC\t2\tform/CA_1[L]:11F0,form/CA_1[L]:11R0\n");
    EXPECT_EQ(run.c.out[1], "r1\tGTTTACGTACGTACGTACGT\t2\tform/CA_1[L]:201R0,form/CA_1[L]:301R0\n");
    EXPECT_EQ(run.c.counts.duplicates, 3u);
}

TEST(Sam2mapLines, HitLimitKeepsTheFirstDistinctHits) {
    Sam2mapSettings s;
    s.max_hits = 2;
    s.hit_prefix = "txdb";
    Converted run;
    convert(run,
            {
                rec("r1", 99, "CA_1[L]", 1),
                rec("r1", 355, "CA_1[L]", 1),  // a duplicate takes no room
                rec("r1", 355, "CA_1[S]", 1),
                rec("r1", 355, "CA_2[S]::chr1:100-900(-)", 1),
                rec("r1", 147, "CA_1[L]", 100),
                rec("r2", 99, "CA_1[L]", 1),
                rec("r2", 147, "CA_1[L]", 100),
            },
            s);
    EXPECT_EQ(run.c.out[0],
              "r1\tACGTACGTACGTACGTAAAC\t2\ttxdb/CA_1[L]:1F0,txdb/CA_1[S]:1F0\n"
              "r2\tACGTACGTACGTACGTAAAC\t1\ttxdb/CA_1[L]:1F0\n");
    EXPECT_EQ(run.c.counts.limited_ends, 1u);
}

TEST(Sam2mapLines, ManyHitsOfOneEndStillLoseTheirDuplicates) {
    std::vector<std::string> records = {rec("r1", 99, "CA_1[L]", 1)};
    std::string expected;
    for (int round = 0; round < 2; ++round)
        for (int p = 2; p <= 80; ++p) records.push_back(rec("r1", 355, "CA_1[L]", p));
    records.push_back(rec("r1", 147, "CA_1[S]", 100));
    Converted run;
    convert(run, records);
    for (int p = 1; p <= 80; ++p) expected += (p > 1 ? ",form/CA_1[L]:" : "form/CA_1[L]:") + std::to_string(p) + "F0";
    EXPECT_EQ(run.c.out[0], "r1\tACGTACGTACGTACGTAAAC\t80\t" + expected + "\n");
    EXPECT_EQ(run.c.counts.duplicates, 79u);
}

TEST(Sam2mapLines, PairsInTheOrderOfTheirFirstRecord) {
    Converted run;
    convert(run, {rec("b", 147, "CA_1[L]", 9), rec("b", 99, "CA_1[L]", 1), rec("a", 99, "CA_1[S]", 2),
                  rec("a", 147, "CA_1[S]", 8), rec("c", 141, "*", 0), rec("c", 77, "*", 0)});
    EXPECT_EQ(run.c.out[0],
              "b\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[L]:1F0\n"
              "a\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[S]:2F0\n"
              "c\tACGTACGTACGTACGTAAAC\tNM\n");
    EXPECT_EQ(run.c.out[1],
              "b\tGTTTACGTACGTACGTACGT\t1\tform/CA_1[L]:9R0\n"
              "a\tGTTTACGTACGTACGTACGT\t1\tform/CA_1[S]:8R0\n"
              "c\tACGTACGTACGTACGTAAAC\tNM\n");
}

TEST(Sam2mapInput, RefusesWhatCannotBeReadAsPairs) {
    struct Case {
        std::vector<std::string> records;
        const char* message;
    };
    const Case cases[] = {
        {{rec("r1", 0, "CA_1[L]", 1)}, "record 1 (read 'r1'): not flagged paired (flag 0)"},
        {{rec("r1", 99, "CA_1[L]", 1), rec("r1", 16, "CA_1[L]", 9)}, "record 2 (read 'r1'): not flagged paired"},
        {{rec("r1", 1, "CA_1[L]", 1)}, "flag 1 marks neither end 1 nor end 2"},
        {{rec("r1", 193, "CA_1[L]", 1)}, "flag 193 marks both end 1 and end 2"},
        {{rec("r1", 99, "CA_1[L]", 1), rec("r1", 147, "CA_1[L]", 9), rec("r1", 97, "CA_1[S]", 1)},
         "record 3 (read 'r1'): a second primary record of end 1"},
        {{rec("r1", 99, "CA_1[L]", 1), rec("r2", 99, "CA_1[L]", 2), rec("r1", 147, "CA_1[L]", 9)},
         "record 3: the records of read 'r1' are not together"},
    };
    for (const Case& k : cases) {
        std::string message = failureOf(k.records);
        EXPECT_NE(message.find(k.message), std::string::npos) << message;
        EXPECT_EQ(message.rfind("alignment file 'test.sam'", 0), 0u) << message;
    }
    EXPECT_NE(failureOf({rec("r1", 99, "CA_1[L]", 1), rec("r2", 99, "CA_1[L]", 2), rec("r1", 147, "CA_1[L]", 9)})
                  .find("samtools collate"),
              std::string::npos);
}

TEST(Sam2mapInput, RefusesAFileSortedByCoordinate) {
    std::string header = std::string("@HD\tVN:1.6\tSO:coordinate\n") + kHeader;
    std::string message = failureOf({}, header.c_str());
    EXPECT_NE(message.find("sorted by coordinate"), std::string::npos) << message;
    // What samtools collate writes is fine.
    header = std::string("@HD\tVN:1.6\tSO:unsorted\tGO:query\n") + kHeader;
    EXPECT_EQ(failureOf({rec("r1", 99, "CA_1[L]", 1)}, header.c_str()), "");
}

TEST(Sam2mapInput, RecentNamesHoldAtLeastOneGeneration) {
    quillon::RecentNames recent;
    recent.per_generation = 8;
    for (int i = 0; i < 100; ++i) {
        rememberName(recent, "read" + std::to_string(i));
        for (int j = std::max(0, i - 7); j <= i; ++j) EXPECT_TRUE(seenRecently(recent, "read" + std::to_string(j)));
        EXPECT_FALSE(seenRecently(recent, "read" + std::to_string(i + 1)));
        EXPECT_FALSE(seenRecently(recent, "read"));  // a prefix of every name is none of them
    }
}

// A CIGAR string as the BAM operations it stands for.
std::vector<uint32_t> cigarOf(const std::string& text) {
    std::vector<uint32_t> ops;
    uint32_t len = 0;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            len = len * 10 + uint32_t(ch - '0');
            continue;
        }
        ops.push_back(bam_cigar_gen(len, uint32_t(strchr(BAM_CIGAR_STR, ch) - BAM_CIGAR_STR)));
        len = 0;
    }
    return ops;
}

TEST(Sam2mapShape, InsertionsAndDeletionsNearAnEndOfTheRead) {
    struct Case {
        const char* cigar;
        uint32_t distance;
        bool near_end, soft_clipped;
    };
    const Case cases[] = {
        {"50M", 10, false, false},
        {"63M8I4M", 10, true, false},     // an overhanging end forced in by an insertion
        {"4M8I63M", 10, true, false},
        {"10M2D40M", 10, false, false},   // 10 read bases on the near side: kept
        {"9M2D41M", 10, true, false},
        {"9M2D41M", 9, false, false},
        {"40M2I10M", 10, false, false},   // the inserted bases are on neither side
        {"40M3I9M", 10, true, false},
        {"48M2I", 10, true, false},       // ends in the insertion
        {"20M1D10M1I19M", 10, false, false},
        {"20M1D10M1I9M", 10, true, false},  // the second gap is the near one
        {"63M8I4M", 0, false, false},     // 0 keeps every alignment
        {"5S45M", 10, false, true},
        {"3S7M1D40M", 10, false, true},   // soft-clipped bases are bases of the read
        {"2S7M1D40M", 10, true, true},
        {"10H40M", 10, false, false},     // hard-clipped bases are not in the record
        {"30M200N20M", 10, false, false}, // a skipped region is no deletion
    };
    for (const Case& k : cases) {
        const std::vector<uint32_t> ops = cigarOf(k.cigar);
        const quillon::AlignmentShape shape = quillon::alignmentShape(ops.data(), uint32_t(ops.size()), k.distance);
        EXPECT_EQ(shape.indel_near_end, k.near_end) << k.cigar << " at " << k.distance;
        EXPECT_EQ(shape.soft_clipped, k.soft_clipped) << k.cigar;
    }
}

TEST(Sam2mapShape, LeftOutAlignmentsGiveNoHitButTheirSequence) {
    Converted run;
    convert(run, {
                     "r1\t99\tCA_1[L]\t11\t0\t15M1I4M\t*\t0\t0\tACGTACGTACGTACGTAAAC\t*",
                     "r1\t355\tCA_1[S]\t11\t0\t20M\t*\t0\t0\t*\t*",
                     "r1\t147\tCA_1[L]\t201\t0\t3S17M\t*\t0\t0\tACGTACGTACGTACGTAAAC\t*",
                 });
    EXPECT_EQ(run.c.out[0], "r1\tACGTACGTACGTACGTAAAC\t1\tform/CA_1[S]:11F0\n");
    EXPECT_EQ(run.c.out[1], "r1\tGTTTACGTACGTACGTACGT\t1\tform/CA_1[L]:201R0\n");
    EXPECT_EQ(run.c.counts.indel_skipped, 1u);
    EXPECT_EQ(run.c.counts.soft_clipped, 1u);
    EXPECT_EQ(run.c.counts.several_hits, 0u);
    EXPECT_EQ(run.c.counts.hits, 2u);
}

TEST(Sam2mapFragments, PairsWhosePrimaryRecordsLieOnOneFormFacingEachOther) {
    Sam2mapSettings settings;
    settings.fragments = true;
    Converted run;
    convert(run,
            {
                // Counted: 200 bases from the start of the forward end to the end of the reverse one.
                rec("a", 99, "CA_1[L]", 101), rec("a", 147, "CA_1[L]", 281),
                // Counted, end 2 forward and first: 100 bases; the secondary records do not count.
                rec("b", 163, "CA_1[S]", 50), rec("b", 419, "CA_1[L]", 900), rec("b", 83, "CA_1[S]", 130),
                // Both ends forward; facing away; on two forms; one end unmapped.
                rec("c", 65, "CA_1[L]", 101), rec("c", 129, "CA_1[L]", 281),
                rec("d", 83, "CA_1[L]", 101), rec("d", 163, "CA_1[L]", 281),
                rec("e", 99, "CA_1[L]", 101), rec("e", 147, "CA_1[S]", 281),
                rec("f", 73, "CA_1[L]", 101), rec("f", 133, "*", 0),
                // The primary records on two forms, a secondary one with its mate on one: counted.
                rec("g", 99, "CA_1[L]", 101), rec("g", 147, "CA_1[S]", 281), rec("g", 403, "CA_1[L]", 281),
                // Two references with one written name are still two forms.
                rec("h", 99, "CA_1[L]", 101), rec("h", 147, "CA_1[L](+)", 281),
                // A soft-clipped primary record does not say where the fragment ends.
                rec("i", 99, "CA_1[L]", 101), "i\t147\tCA_1[L]\t281\t0\t2S18M\t*\t0\t0\tACGTACGTACGTACGTAAAC\t*",
                // Overlapping ends of a fragment shorter than two reads: counted, 25 bases.
                rec("j", 99, "CA_2[S]::chr1:100-900(-)", 11), rec("j", 147, "CA_2[S]::chr1:100-900(-)", 16),
            },
            settings);
    const quillon::FragmentCounts& f = run.c.fragments;
    EXPECT_EQ(f.pairs, 4u);
    EXPECT_EQ(f.by_length.size(), 5001u);  // up to the longest form
    EXPECT_EQ(f.by_length[200], 2u);
    EXPECT_EQ(f.by_length[100], 1u);
    EXPECT_EQ(f.by_length[25], 1u);
    EXPECT_EQ(f.by_form[0], 2u);
    EXPECT_EQ(f.by_form[1], 1u);
    EXPECT_EQ(f.by_form[3], 1u);
    EXPECT_TRUE(f.pair_end.empty());
    // A pair on both forms of an event, at two lengths: both places are kept for the estimate.
    Converted both;
    convert(both,
            {rec("a", 99, "CA_1[L]", 101), rec("a", 147, "CA_1[L]", 281), rec("a", 355, "CA_1[S]", 101),
             rec("a", 403, "CA_1[S]", 231)},
            settings);
    ASSERT_EQ(both.c.fragments.pair_end, std::vector<uint32_t>{2});
    EXPECT_EQ(both.c.fragments.places[0].length, 200);
    EXPECT_EQ(both.c.fragments.places[1].length, 150);
    // Without the option nothing is gathered.
    Converted plain;
    convert(plain, {rec("a", 99, "CA_1[L]", 101), rec("a", 147, "CA_1[L]", 281)});
    EXPECT_EQ(plain.c.fragments.pairs, 0u);
}

// Every line reads back in quillon.estimate's own reader as the hits the records describe.
TEST(Sam2mapReadBack, TheEstimatorReadsThePositionsOfEveryHit) {
    quillon::EventTable table;
    for (const char* name : {"CA_1", "CA_2"}) {
        quillon::TXdb_entry e;
        e.name = name;
        table.events.push_back(e);
    }
    quillon::indexEvents(table);
    const int32_t ca1 = quillon::findEvent(table, "CA_1"), ca2 = quillon::findEvent(table, "CA_2");
    Converted run;
    convert(run, {
                     rec("r1", 99, "CA_1[L]", 7, "NM:i:12"),
                     rec("r1", 355, "CA_1[S]", 1234, "NM:i:3"),
                     rec("r1", 371, "CA_2[S]::chr1:100-900(-)", 98, "NM:i:9"),
                     rec("r1", 339, "chrM", 5),
                     rec("r1", 147, "CA_2[S]::chr1:100-900(-)", 10),
                 });
    struct Expected {
        int32_t event, pos_long, pos_short;
    };
    const std::vector<Expected> want[2] = {{{ca1, 7, 1234}, {ca2, -1, 98}}, {{ca2, -1, 10}}};
    for (int e = 0; e < 2; ++e) {
        std::string line = run.c.out[e].substr(0, run.c.out[e].size() - 1);  // without its line feed
        quillon::ReadInfo info = quillon::classifyLine(line);
        ASSERT_TRUE(info.valid) << line;
        quillon::HitMap hits;
        ASSERT_TRUE(scanLine(info, hits, table)) << line;
        ASSERT_EQ(hits.hits.size(), want[e].size()) << line;
        for (const Expected& w : want[e]) {
            const quillon::Hit* h = quillon::findHit(hits, uint32_t(w.event));
            ASSERT_NE(h, nullptr) << line;
            EXPECT_EQ(h->pos[0], w.pos_long) << line;
            EXPECT_EQ(h->pos[1], w.pos_short) << line;
        }
    }
    Converted unmapped;
    convert(unmapped, {rec("r1", 77, "*", 0), rec("r1", 141, "*", 0, "", "*")});
    for (const std::string& out : unmapped.c.out)
        EXPECT_FALSE(quillon::classifyLine(out.substr(0, out.size() - 1)).valid) << out;
}

}  // namespace
