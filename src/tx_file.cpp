/*
 * Writes transcript estimates as tab-separated text and reads them back. txHeader builds the
 * header from kTxColumnNames and readTxFile compares a file's first line with that same string, so
 * renaming a column makes files with the old name unreadable. The data columns are matched by
 * position alone, so appendTxLine and readTxFile must change together. Numbers are rounded on
 * writing and may differ slightly when read back.
 */
#include "tx_file.h"

#include <cmath>
#include <cstdio>

#include "fields.h"

namespace quillon {

const char* txCheckWord(TxCheck c) {
    switch (c) {
        case TxCheck::agrees: return "agrees";
        case TxCheck::disagrees: return "disagrees";
        default: return "untested";
    }
}

std::string txHeader() {
    std::string s;
    for (int i = 0; i < kTxColumns; ++i) {
        if (i) s += '\t';
        s += kTxColumnNames[i];
    }
    s += '\n';
    return s;
}

namespace {

// A count just below 2^53 with three decimals takes 20 characters, well within the buffer;
// snprintf would cut a longer text short.
void appendFormatted(std::string& out, const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    out += buf;
}

}  // namespace

void appendTxLine(std::string& out, const TxLine& l) {
    out += l.name;
    if (l.known) {
        for (double v : {l.psi, l.low, l.high}) {
            out += '\t';
            appendFormatted(out, "%.6f", v);
        }
        out += '\t';
        appendFormatted(out, "%.3f", l.pairs);
    } else {
        out += "\tNA\tNA\tNA\tNA";
    }
    out += '\t';
    if (l.check == TxCheck::untested) out += "NA";
    else appendFormatted(out, "%.3g", l.check_p);
    out += '\t';
    out += txCheckWord(l.check);
    out += '\n';
}

namespace {

[[noreturn]] void badLine(const InputFile& in, const char* what, std::string_view field) {
    fail("transcript estimate '%s', line %llu: %s ('%s')", in.path.c_str(), (unsigned long long)in.line_no, what,
         escaped(shown(field)).c_str());
}

double numberField(const InputFile& in, std::string_view f, const char* column, double lo, double hi) {
    double v = 0;
    // NaN must be caught here, because it compares false with both bounds and would pass the range
    // test below.
    if (!wholeDouble(f, v) || !std::isfinite(v)) {
        const std::string what = std::string(column) + " is not a number";
        badLine(in, what.c_str(), f);
    }
    // Both bounds are themselves allowed, so tx_pairs passes the largest double below 2^53 to keep
    // 2^53 out.
    if (v < lo || v > hi) {
        const std::string what = std::string(column) + (hi > 1 ? (v < lo ? " is negative" : " is 2^53 or more")
                                                                : " is not between 0 and 1");
        badLine(in, what.c_str(), f);
    }
    return v;
}

}  // namespace

std::vector<TxLine> readTxFile(InputFile& in) {
    std::vector<TxLine> lines;
    std::string_view line;
    std::vector<std::string_view> f;
    if (!nextLine(in, line))
        fail("transcript estimate '%s' is empty (quillon.sam2map --gtf writes a header line and a line per event)",
             in.path.c_str());
    // The header's line feed is cut off before comparing.
    if (withoutCR(line) != std::string_view(txHeader()).substr(0, txHeader().size() - 1))
        fail("transcript estimate '%s', line 1: not the header of a transcript estimate ('%s'); quillon.sam2map --gtf "
             "writes PREFIX.tx",
             in.path.c_str(), escaped(shown(line)).c_str());
    while (nextLine(in, line)) {
        splitTabs(line, f);
        if (f.size() != size_t(kTxColumns))
            fail("transcript estimate '%s', line %llu: %zu fields where %d are needed", in.path.c_str(),
                 (unsigned long long)in.line_no, f.size(), kTxColumns);
        TxLine t;
        if (f[0].empty()) badLine(in, "an empty event name", f[0]);
        t.name.assign(f[0]);
        int na = 0;
        // Each match adds one, so 0 means a known estimate, 4 an unknown one, and 1 to 3 a broken
        // line.
        for (int i = 1; i <= 4; ++i) na += f[size_t(i)] == "NA";
        if (na != 0 && na != 4) badLine(in, "NA in some of tx_psi, tx_low, tx_high and tx_pairs but not all", line);
        t.known = na == 0;
        if (t.known) {
            t.psi = numberField(in, f[1], "tx_psi", 0, 1);
            t.low = numberField(in, f[2], "tx_low", 0, 1);
            t.high = numberField(in, f[3], "tx_high", 0, 1);
            // Below 2^53, as every count of pairs: quillon.diff sums them exactly in double.
            t.pairs = numberField(in, f[4], "tx_pairs", 0, std::nextafter(0x1p53, 0.0));
            // Equality is allowed because rounding can close the gap: 0.1234561 and 0.1234564 are
            // both written as 0.123456.
            if (!(t.low <= t.psi && t.psi <= t.high)) badLine(in, "the interval does not hold tx_psi", line);
        }
        if (f[6] == "agrees") t.check = TxCheck::agrees;
        else if (f[6] == "disagrees") t.check = TxCheck::disagrees;
        else if (f[6] == "untested") t.check = TxCheck::untested;
        else badLine(in, "check is not agrees, disagrees or untested", f[6]);
        // Fails when just one side holds: NA beside agrees, or 0.03 beside untested.
        if ((f[5] == "NA") != (t.check == TxCheck::untested))
            badLine(in, "check_p is NA exactly where the check is untested", line);
        // An untested line keeps the default check_p of 1.
        if (t.check != TxCheck::untested) t.check_p = numberField(in, f[5], "check_p", 0, 1);
        lines.push_back(std::move(t));
    }
    return lines;
}

}  // namespace quillon
