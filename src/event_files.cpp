/*
 * Formats splicing events as text: two BED lines per event, one row of a descriptive table, and
 * sequence records of the two forms. The six block coordinates of an event are three start and end
 * pairs; the long form uses all three blocks and the short form leaves out the middle one.
 * writeEventFiles gathers the lines of all events in memory and passes them on in large pieces.
 * appendFormRecords is separate and works on block sequences supplied by its caller.
 */
#include "event_files.h"

#include <charconv>

namespace quillon {

namespace {

// to_chars writes no terminating zero, so the length comes from r.ptr. The longest int64_t takes
// 20 characters, which fits.
void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(r.ptr - buf));
}

// Blocks 100-150, 200-260 and 300-380 give sizes "50,60,80," and offsets "0,100,200," in the long
// form, "50,80," and "0,200," in the short. Both forms span 100 to 380, so only the name suffix,
// block count and block lists differ.
void appendBedLine(std::string& out, const Annotation& a, const Event& e, bool long_form) {
    const int32_t start = e.block[0], end = e.block[5];
    out.append(a.chroms[e.chrom]).push_back('\t');
    appendInt(out, start);
    out.push_back('\t');
    appendInt(out, end);
    out.push_back('\t');
    out.append(e.name).append(long_form ? "[L]\t0\t" : "[S]\t0\t");
    out.push_back(e.strand);
    out.push_back('\t');
    appendInt(out, start);
    out.push_back('\t');
    appendInt(out, end);
    out.append(long_form ? "\t0\t3\t" : "\t0\t2\t");
    for (int b = 0; b < 3; ++b) {
        if (b == 1 && !long_form) continue;
        appendInt(out, e.block[2 * b + 1] - e.block[2 * b]);
        out.push_back(',');
    }
    out.push_back('\t');
    for (int b = 0; b < 3; ++b) {
        if (b == 1 && !long_form) continue;
        appendInt(out, e.block[2 * b] - start);
        out.push_back(',');
    }
    out.push_back('\n');
}

// An empty list leaves the field empty, with no placeholder.
void appendIds(std::string& out, const Annotation& a, const std::vector<uint32_t>& txs) {
    for (size_t i = 0; i < txs.size(); ++i) {
        if (i) out.push_back(',');
        out.append(a.transcripts[txs[i]].id);
    }
}

// Case is kept, and ambiguity codes map to the code of the complementary set, as R (A or G) to Y
// (C or T). U gives A, but A gives T, so complementing RNA twice yields DNA letters.
char complement(char c) {
    switch (c) {
        case 'A': return 'T'; case 'T': return 'A'; case 'C': return 'G'; case 'G': return 'C';
        case 'a': return 't'; case 't': return 'a'; case 'c': return 'g'; case 'g': return 'c';
        case 'U': return 'A'; case 'u': return 'a';
        case 'R': return 'Y'; case 'Y': return 'R'; case 'r': return 'y'; case 'y': return 'r';
        case 'K': return 'M'; case 'M': return 'K'; case 'k': return 'm'; case 'm': return 'k';
        case 'B': return 'V'; case 'V': return 'B'; case 'b': return 'v'; case 'v': return 'b';
        case 'D': return 'H'; case 'H': return 'D'; case 'd': return 'h'; case 'h': return 'd';
        default: return c;  // N, S, W and anything else stand for themselves
    }
}

}  // namespace

void appendDatabaseLines(std::string& out, const Annotation& a, const Event& e) {
    appendBedLine(out, a, e, true);
    appendBedLine(out, a, e, false);
}

// Ends with its line feed, so rows can follow directly. The order must match appendTableLine.
std::string_view eventTableHeader() {
    return "name\ttype\tgene_id\tgene_name\tchrom\tstrand\tblock1_start\tblock1_end\tblock2_start\tblock2_end\t"
           "block3_start\tblock3_end\tlong_transcripts\tshort_transcripts\n";
}

void appendTableLine(std::string& out, const Annotation& a, const Event& e) {
    const Gene& g = a.genes[e.gene];
    out.append(e.name).push_back('\t');
    out.append(e.type).push_back('\t');
    out.append(g.id).push_back('\t');
    // Both branches are views, which avoids copying the gene name into a temporary string.
    out.append(g.name.empty() ? std::string_view("NA") : std::string_view(g.name)).push_back('\t');
    out.append(a.chroms[e.chrom]).push_back('\t');
    out.push_back(e.strand);
    for (int32_t v : e.block) {
        out.push_back('\t');
        appendInt(out, v);
    }
    out.push_back('\t');
    appendIds(out, a, e.long_tx);
    out.push_back('\t');
    appendIds(out, a, e.short_tx);
    out.push_back('\n');
}

void writeEventFiles(StagedOutput& database, StagedOutput& table, const Annotation& a, const std::vector<Event>& events) {
    constexpr size_t kPiece = size_t(1) << 20;  // bytes gathered per write
    // Starting with the header means that it is written even when there are no events.
    std::string lines, rows(eventTableHeader());
    for (const Event& e : events) {
        appendDatabaseLines(lines, a, e);
        appendTableLine(rows, a, e);
        // The comma keeps the write and the clear under one condition; without the clear, the same
        // lines would be written again.
        if (lines.size() >= kPiece) writeStaged(database, lines), lines.clear();
        if (rows.size() >= kPiece) writeStaged(table, rows), rows.clear();
    }
    // Writes what is left below the piece size, without which the last events would be lost.
    writeStaged(database, lines);
    writeStaged(table, rows);
}

void reverseComplement(std::string& seq) {
    // Both ends are read before either is written. In an odd length the last pass has i == j and
    // complements the middle once: "AAC" becomes "GTT".
    for (size_t i = 0, j = seq.size(); i < j;) {
        --j;
        const char x = complement(seq[i]), y = complement(seq[j]);
        seq[i] = y;
        seq[j] = x;
        ++i;
    }
}

// The blocks are expected in ascending genome order on the forward strand. Reversing the joined
// sequence, not each block, also puts the third block first, as a minus-strand transcript reads.
void appendFormRecords(std::string& out, const Event& e, std::string_view b1, std::string_view b2,
                       std::string_view b3) {
    std::string seq;
    for (int form = 0; form < 2; ++form) {
        // assign discards the previous form, which may already have been reversed.
        seq.assign(b1);
        if (form == 0) seq.append(b2);
        seq.append(b3);
        if (e.strand == '-') reverseComplement(seq);
        out.append(">").append(e.name).append(form == 0 ? "[L]\n" : "[S]\n");
        out.append(seq).push_back('\n');
    }
}

}  // namespace quillon
