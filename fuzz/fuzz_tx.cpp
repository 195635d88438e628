// Fuzzes the reader of PREFIX.tx (quillon.sam2map --gtf's transcript estimate, read by
// quillon.estimate --tx): the input is a whole file, plain or compressed. What it accepts must
// keep the file's rules (ratios and p-values between 0 and 1, intervals that hold their
// estimate, pairs not negative, check_p NA exactly where untested), must read back the same from
// the text it writes, and a small plain input must load the same with CR LF line ends.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "io.h"
#include "tx_file.h"

using namespace quillon;
using namespace quillon_fuzz;

namespace {

// Reads the file's bytes; false when they are refused (with a message: the expected outcome).
bool readLines(const MemFile& file, std::vector<TxLine>& lines, bool* plain = nullptr) {
    lines.clear();
    try {
        InputFile in;
        openInput(in, file.path, "transcript estimate");
        if (plain) *plain = in.codec == Codec::plain;
        lines = readTxFile(in);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

std::string textOf(const std::vector<TxLine>& lines) {
    std::string text = txHeader();
    for (const TxLine& l : lines) appendTxLine(text, l);
    return text;
}

bool inUnit(double v) { return v >= 0 && v <= 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemFile file = makeMemFile("tx");
    fillMemFile(file, data, size);
    std::vector<TxLine> lines;
    bool plain = false;
    const bool accepted = readLines(file, lines, &plain);

    for (const TxLine& l : lines) {
        if (l.name.empty() || l.name.find('\t') != std::string::npos || l.name.find('\n') != std::string::npos)
            broken("an accepted event name is empty or holds a tab or line feed");
        if (l.known && !(inUnit(l.low) && inUnit(l.psi) && inUnit(l.high) && l.low <= l.psi && l.psi <= l.high))
            broken("an accepted interval does not hold its ratio inside 0 to 1");
        if (l.known && !(l.pairs >= 0 && std::isfinite(l.pairs))) broken("accepted pairs are negative or not finite");
        if (l.check != TxCheck::untested && !inUnit(l.check_p)) broken("an accepted check_p is not between 0 and 1");
    }

    if (accepted) {
        // What is written from the lines reads back as the same lines, and writes the same text.
        const std::string text = textOf(lines);
        fillMemFile(file, text);
        std::vector<TxLine> again;
        if (!readLines(file, again)) broken("the text written from accepted lines is refused");
        if (again.size() != lines.size()) broken("the text written from accepted lines reads back as other lines");
        for (size_t i = 0; i < lines.size(); ++i)
            if (again[i].name != lines[i].name || again[i].known != lines[i].known || again[i].check != lines[i].check)
                broken("the text written from accepted lines reads back as other lines");
        if (textOf(again) != text) broken("the lines read back write another text");
    }

    // The same text with CR LF line ends loads the same lines, or is refused too. Only for small
    // plain inputs without a CR; inserting a CR never makes a plain file's first bytes those of a
    // compressed format.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (plain && size < 4096 && text.find('\r') == std::string_view::npos && text.find('\n') != std::string_view::npos) {
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        fillMemFile(file, crlf);
        std::vector<TxLine> again;
        if (readLines(file, again) != accepted || again.size() != lines.size()) broken("CR LF line ends load other lines");
        for (size_t i = 0; i < lines.size(); ++i)
            if (again[i].name != lines[i].name || again[i].known != lines[i].known || again[i].psi != lines[i].psi ||
                again[i].low != lines[i].low || again[i].high != lines[i].high || again[i].pairs != lines[i].pairs ||
                again[i].check != lines[i].check || again[i].check_p != lines[i].check_p)
                broken("CR LF line ends load other lines");
    }
    return 0;
}
