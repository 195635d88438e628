/*
 * Looks for signs that the user gave wrong or mismatched input, at two points of a run. Before the
 * reads are counted, the two mapping files, the read size and the fragment-size table can be
 * judged on their own. Afterwards checkReads judges the tallies of the read loop, so it needs both
 * mapping files read through and their line counts final. Input that can give no result goes to
 * fail; what is merely suspicious goes to warn, which prints one line on stderr and lets the run
 * go on.
 */
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"

namespace quillon {

namespace {

// Zero takes the plural. The two forms may be endings or whole words, so a message can also switch
// its verb or pronoun.
const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// The arguments must match the printf format, as nothing converts them: hence the casts to long
// long and the c_str() calls at the callers.
void warn(const char* fmt, ...) {
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 4095 characters, say with very long paths, is cut there rather than
    // written past the buffer.
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fprintf(stderr, "quillon.estimate: warning: %s\n", escaped(msg).c_str());
}

// Device and inode are compared, not paths, so a link or another spelling of the same path is
// caught. Two copies of one file are not.
void checkMappingFilesDiffer(const InputFile& end1, const InputFile& end2) {
    if (end1.dev == end2.dev && end1.ino == end2.ino)
        warn("the %s '%s' and the %s '%s' are the same file; every read pair is then one end twice", end1.what.c_str(),
             end1.path.c_str(), end2.what.c_str(), end2.path.c_str());
}

namespace {

// The empty test is needed because all_of is true on an empty range. A sign or a space makes the
// field fail too.
bool allDigits(std::string_view f) {
    return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kind of alignment file the text begins with, or nullptr. SAM: a header line, or a record of
// at least 11 fields whose flag, position and mapping quality are numbers (a mapping line has
// four fields, the second a sequence).
const char* alignmentKind(const InputFile& in, std::string_view head) {
    if (in.codec == Codec::plain && head.substr(0, 4) == "CRAM") return "CRAM";
    // BAM is compressed in gzip blocks, so its magic shows up in the decompressed text, while
    // CRAM's stands in the raw bytes.
    if (in.codec == Codec::gzip && head.substr(0, 4) == std::string_view("BAM\1", 4)) return "BAM";
    for (const char* tag : {"@HD\t", "@SQ\t", "@RG\t", "@PG\t", "@CO\t"})
        if (head.substr(0, 4) == tag) return "SAM";
    std::vector<std::string_view> fields;
    splitTabs(head.substr(0, head.find('\n')), fields);
    // The size test comes first because it guards the indexing. Counted from 0, fields 1, 3 and 4
    // are the flag, position and mapping quality.
    if (fields.size() >= 11 && allDigits(fields[1]) && allDigits(fields[3]) && allDigits(fields[4])) return "SAM";
    return nullptr;
}

}  // namespace

void refuseAlignmentFile(InputFile& in) {
    if (const char* kind = alignmentKind(in, peekText(in, 4096)))
        fail("%s '%s' is %s, alignments rather than a mapping file: convert it with quillon.sam2map", in.what.c_str(),
             in.path.c_str(), kind);
}

void checkReadSize(const EventTable& table, int read_size) {
    // Without events longest would stay 0 and every positive read size would be warned about.
    if (table.events.empty()) return;
    int64_t longest = 0;
    for (const TXdb_entry& e : table.events) longest = std::max(longest, e.long_len);
    // A read as long as the longest form still has one place on it: with a longest form of 300,
    // 300 passes and 301 warns.
    if (read_size > longest)
        warn("the read size (-s) is %d, longer than every long form of the database (the longest has %lld base%s)",
             read_size, (long long)longest, plural(uint64_t(longest), "", "s"));
}

void checkFragSizes(const InputFile& fzm, const FragSizeDist& dist, bool header_is_number) {
    if (header_is_number)
        warn("%s '%s' begins with a number, but its first line is a header and is not read; a file without a header "
             "is read one base off",
             fzm.what.c_str(), fzm.path.c_str());
    // The test below is a negated <= so that a NaN sum warns as well. A sum of 0.95 passes; 0, as
    // from an empty table, warns.
    double sum = 0;
    for (double p : dist) sum += p;
    // A distribution truncated at its tail or rounded sums to a little less or more than 1; a
    // prior file or a table of counts sums to hundreds.
    if (!(std::fabs(sum - 1.0) <= 0.1))
        warn("the probabilities of %s '%s' sum to %g, not 1; is it a fragment-size distribution?", fzm.what.c_str(),
             fzm.path.c_str(), sum);
}

void checkReads(const MappingSummary& reads, const ReadTotals& totals, const InputFile& db, const InputFile& end1,
                const InputFile& end2, int read_size) {
    // With no usable line this is skipped, and an empty file gets its own warning further down.
    if (reads.usable > 0 && reads.naming_events == 0) {
        if (reads.unknown.hits > 0)
            fail("no hit of the %s '%s' and the %s '%s' names an event of the %s '%s' (the first names '%s'); were "
                 "the reads aligned to the forms of another database?",
                 end1.what.c_str(), end1.path.c_str(), end2.what.c_str(), end2.path.c_str(), db.what.c_str(),
                 db.path.c_str(), reads.unknown.first[0].c_str());
        fail("no line of the %s '%s' and the %s '%s' holds a hit (such as form/CA_1[L]:10F0 in its fourth field); are "
             "they mapping files?",
             end1.what.c_str(), end1.path.c_str(), end2.what.c_str(), end2.path.c_str());
    }
    if (reads.unreadable > 0)
        warn("%llu mapping line%s had a hit list that could not be read to its end; the hits before the fault were used",
             (unsigned long long)reads.unreadable, plural(reads.unreadable, "", "s"));
    // keepPair counts per form, so one pair can add 2. A fragment of 250 on a form of 200 is
    // counted; one of 200 still fits.
    if (totals.longer_than_form > 0)
        warn("%lld placement%s of read pairs had a fragment longer than %s form; the pair was taken as not lying on that form",
             (long long)totals.longer_than_form, plural(uint64_t(totals.longer_than_form), "", "s"),
             plural(uint64_t(totals.longer_than_form), "its", "their"));
    // The plural argument carries both the ending and the verb: "1 extra end-2 line was", "3 extra
    // end-2 lines were".
    if (reads.end2_extra > 0)
        warn("%s '%s' has %llu lines and %s '%s' has %llu; the %llu extra end-2 line%s ignored", end2.what.c_str(),
             end2.path.c_str(), (unsigned long long)end2.line_no, end1.what.c_str(), end1.path.c_str(),
             (unsigned long long)end1.line_no, (unsigned long long)reads.end2_extra, plural(reads.end2_extra, " was", "s were"));
    for (const InputFile* in : {&end1, &end2})
        if (in->line_no == 0) warn("%s '%s' has no line", in->what.c_str(), in->path.c_str());
    if (reads.mates_differ > 0)
        warn("the read names of %llu line pair%s differ between the mapping files, the first on line %llu: '%s' in '%s' "
             "and '%s' in '%s'; are both files from the same run?",
             (unsigned long long)reads.mates_differ, plural(reads.mates_differ, "", "s"),
             (unsigned long long)reads.first_differing_line, reads.first_name1.c_str(), end1.path.c_str(),
             reads.first_name2.c_str(), end2.path.c_str());
    uint64_t with_it = 0;
    const int64_t usual = usualLength(reads.lengths, &with_it);
    // A negative usual length means there is none to compare with, so nothing is said.
    if (usual >= 0 && usual != read_size)
        warn("the read size (-s) is %d, but the reads of the mapping files are %lld bases long (%llu of the first %llu "
             "usable lines); is -s right?",
             read_size, (long long)usual, (unsigned long long)with_it, (unsigned long long)reads.lengths.lines);
    if (reads.unknown.hits > 0) {
        std::string names;
        for (const std::string& n : reads.unknown.first) names += (names.empty() ? "'" : ", '") + n + "'";
        // The dots show that more distinct names were met than are listed.
        if (reads.unknown.names.size() > reads.unknown.first.size()) names += ", ...";
        // Hits count repeats, names do not: 7 hits on 2 unknown events read as "7 hits" and "2
        // names".
        const uint64_t n = reads.unknown.hits, distinct = reads.unknown.names.size();
        warn("%llu hit%s named %s that the %s '%s' does not hold and %s not counted (%llu name%s: %s)",
             (unsigned long long)n, plural(n, "", "s"), plural(n, "an event", "events"), db.what.c_str(),
             db.path.c_str(), plural(n, "was", "were"), (unsigned long long)distinct, plural(distinct, "", "s"),
             names.c_str());
    }
}

}  // namespace quillon
