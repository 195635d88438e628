#include "model_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fields.h"

namespace quillon {

namespace {

bool blankLine(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return isSpace(c); });
}

// A decimal number at the start of the text, such as "0.004" or "-1e-3"; not "inf" or "nan",
// which begin words of a header.
bool beginsWithDigits(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && text[i] == '.') ++i;
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// Probabilities and densities are finite and not negative: "nan", "inf" or "-0.2" read as numbers
// but would give ratios that look real and are not.
bool probabilityLike(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

PriorTable makePriorTable() {
    PriorTable t;
    for (const char* code : {"CA", "CS", "IR", "AA", "AD"}) t[code];
    return t;
}

void readIRM(InputFile& in, PriorTable& prior) {
    printLine("Reading inclusion ratio distn. file...");
    // Field k + 1 of a data line goes to column[k]: the file's column order, not the keys' order.
    std::vector<double>* column[5] = {&prior["CA"], &prior["AD"], &prior["AA"], &prior["IR"], &prior["CS"]};
    std::string_view line;
    if (!nextLine(in, line)) return;  // the header
    while (nextLine(in, line)) {
        FieldSplitter split(line);
        std::string_view field;
        for (int k = 0; k < 5 && split.next(field); ++k) {
            double v;
            if (!scanDouble(field, v))
                fail("%s '%s', line %llu, field %d: '%s' is not a number", in.what.c_str(), in.path.c_str(),
                     (unsigned long long)in.line_no, k + 1, shown(field).c_str());
            if (!probabilityLike(v))
                fail("%s '%s', line %llu, field %d: '%s' is not a density (a finite number, 0 or more)", in.what.c_str(),
                     in.path.c_str(), (unsigned long long)in.line_no, k + 1, shown(field).c_str());
            column[k]->push_back(v);
        }
    }
}

FragSizeDist readFZM(InputFile& in, bool* header_is_number) {
    printLine("Reading fragment size distn. file...");
    FragSizeDist dist;
    std::string_view line;
    if (header_is_number) *header_is_number = false;
    if (!nextLine(in, line)) return dist;  // the header
    if (header_is_number) *header_is_number = beginsWithDigits(line);
    uint64_t blank_run = 0, blank_from = 0;  // empty lines are an error unless nothing follows them
    while (nextLine(in, line)) {
        if (blankLine(line)) {
            if (blank_run++ == 0) blank_from = in.line_no;
            continue;
        }
        if (blank_run > 0)
            fail("%s '%s', line %llu: empty line; every line stands for one fragment length", in.what.c_str(),
                 in.path.c_str(), (unsigned long long)blank_from);
        double v;
        if (!scanDouble(line, v))
            fail("%s '%s', line %llu: '%s' is not a number", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no, shown(line).c_str());
        if (!probabilityLike(v))
            fail("%s '%s', line %llu: '%s' is not a probability (a finite number, 0 or more)", in.what.c_str(),
                 in.path.c_str(), (unsigned long long)in.line_no, shown(line).c_str());
        // Lengths are indexed with 32-bit ints.
        if (dist.size() >= size_t(std::numeric_limits<int32_t>::max()))
            fail("%s '%s', line %llu: too many fragment lengths", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no);
        dist.push_back(v);
    }
    return dist;
}

}  // namespace quillon
