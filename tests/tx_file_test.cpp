// The transcript estimate's file: what is written reads back as written, and lines that do not
// hold an estimate are refused with the file, the line and what is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "tx_file.h"

namespace {

using quillon::TxCheck;
using quillon::TxLine;

// Typed out here instead of taken from txHeader(), so a renamed or reordered column fails the
// comparison in the first test, and the bad rows of the second sit under a header that does not
// follow the writer.
const std::string kHeader = "name\ttx_psi\ttx_low\ttx_high\ttx_pairs\tcheck_p\tcheck\n";

TEST(TxFile, WrittenLinesReadBackAsWritten) {
    std::vector<TxLine> lines(4);
    lines[0] = TxLine{"CA_g1_1", true, 0.25, 0.125, 0.5, 40.0, TxCheck::agrees, 0.0123};
    lines[1] = TxLine{"AD_g2_1", true, 1.0, 0.9, 1.0, 3.5, TxCheck::disagrees, 1e-7};
    // With known false the four estimate columns are written as NA whatever the fields hold, and
    // an untested check turns check_p into NA too, so the 1 given here does not reach the file.
    lines[2] = TxLine{"IR_g3_1", false, 0, 0, 0, 0, TxCheck::untested, 1};
    // A ratio of 0 from 0 pairs is still a known estimate: it is written as 0.000000 and 0.000,
    // and only check_p becomes NA.
    lines[3] = TxLine{"AA_g4_1", true, 0.0, 0.0, 0.0625, 0.0, TxCheck::untested, 1};
    std::string text = quillon::txHeader();
    for (const TxLine& l : lines) quillon::appendTxLine(text, l);
    // The expected text fixes the precision as well: six decimals for the ratio and its bounds,
    // three for the pairs, and a short form for check_p, where 1e-7 comes out as 1e-07.
    EXPECT_EQ(text, kHeader +
                        "CA_g1_1\t0.250000\t0.125000\t0.500000\t40.000\t0.0123\tagrees\n"
                        "AD_g2_1\t1.000000\t0.900000\t1.000000\t3.500\t1e-07\tdisagrees\n"
                        "IR_g3_1\tNA\tNA\tNA\tNA\tNA\tuntested\n"
                        "AA_g4_1\t0.000000\t0.000000\t0.062500\t0.000\tNA\tuntested\n");
    qtest::TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "run.tx", text, "transcript estimate");
    const std::vector<TxLine> back = quillon::readTxFile(in);
    ASSERT_EQ(back.size(), lines.size());
    // Decimals are rounded on writing, so the round trip is judged by writing the parsed lines
    // again and comparing the text, not by comparing doubles.
    std::string again = quillon::txHeader();
    for (const TxLine& l : back) quillon::appendTxLine(again, l);
    EXPECT_EQ(again, text);
    EXPECT_EQ(back[1].check, TxCheck::disagrees);
    EXPECT_FALSE(back[2].known);
}

TEST(TxFile, LinesThatHoldNoEstimateAreRefused) {
    struct Case {
        const char* text;  // after the header, unless it starts with '#'
        // Looked for anywhere within the exception's text; a %s stands for the path of the case's
        // file.
        const char* message;
    };
    const Case cases[] = {
        {"#", "transcript estimate '%s' is empty"},
        {"#name\tpsi\tlow\n", "line 1: not the header of a transcript estimate"},
        {"CA_1\t0.5\t0.4\t0.6\t10\t0.3\n", "line 2: 6 fields where 7 are needed"},
        {"CA_1\t0.5\t0.4\t0.6\t10\t0.3\tagrees\textra\n", "line 2: 8 fields where 7 are needed"},
        {"\t0.5\t0.4\t0.6\t10\t0.3\tagrees\n", "line 2: an empty event name"},
        {"CA_1\tx\t0.4\t0.6\t10\t0.3\tagrees\n", "line 2: tx_psi is not a number ('x')"},
        {"CA_1\tnan\t0.4\t0.6\t10\t0.3\tagrees\n", "line 2: tx_psi is not a number ('nan')"},
        {"CA_1\t0.5\t0.4\tinf\t10\t0.3\tagrees\n", "line 2: tx_high is not a number ('inf')"},
        {"CA_1\t1.5\t0.4\t0.6\t10\t0.3\tagrees\n", "line 2: tx_psi is not between 0 and 1 ('1.5')"},
        {"CA_1\t0.5\t-0.1\t0.6\t10\t0.3\tagrees\n", "line 2: tx_low is not between 0 and 1 ('-0.1')"},
        {"CA_1\t0.5\t0.6\t0.7\t10\t0.3\tagrees\n", "line 2: the interval does not hold tx_psi"},
        {"CA_1\t0.5\t0.4\t0.6\t-2\t0.3\tagrees\n", "line 2: tx_pairs is negative ('-2')"},
        {"CA_1\t0.5\t0.4\t0.6\t9007199254740992\t0.3\tagrees\n", "line 2: tx_pairs is 2^53 or more ('9007199254740992')"},
        {"CA_1\t0.5\t0.4\t0.6\t1e300\t0.3\tagrees\n", "line 2: tx_pairs is 2^53 or more ('1e300')"},
        {"CA_1\t0.5\t0.4\t0.6\t 10\t0.3\tagrees\n", "line 2: tx_pairs is not a number (' 10')"},
        {"CA_1\tNA\t0.4\t0.6\t10\t0.3\tagrees\n", "line 2: NA in some of tx_psi, tx_low, tx_high and tx_pairs but not all"},
        {"CA_1\t0.5\t0.4\t0.6\t10\t0.3\tagree\n", "line 2: check is not agrees, disagrees or untested ('agree')"},
        {"CA_1\t0.5\t0.4\t0.6\t10\tNA\tagrees\n", "line 2: check_p is NA exactly where the check is untested"},
        {"CA_1\t0.5\t0.4\t0.6\t10\t0.3\tuntested\n", "line 2: check_p is NA exactly where the check is untested"},
        {"CA_1\t0.5\t0.4\t0.6\t10\t2\tdisagrees\n", "line 2: check_p is not between 0 and 1 ('2')"},
        {"CA_1\t0.5\t0.4\t0.6\t10\t0.3\tagrees\nCA_2\t0.5\t0.4\t0.6\t10\t0.3\n", "line 3: 6 fields where 7 are needed"},
    };
    for (const Case& c : cases) {
        qtest::TempDir dir;
        // The '#' is dropped and the rest is the whole file: "#" alone gives an empty file,
        // "#name..." one with a wrong header.
        const std::string text = c.text[0] == '#' ? std::string(c.text + 1) : kHeader + c.text;
        quillon::InputFile in;
        // Opening stays outside the try, so the empty file too must open without a Failure and be
        // refused by readTxFile.
        qtest::openText(in, dir, "bad.tx", text, "transcript estimate");
        std::string message = c.message;
        const size_t at = message.find("%s");
        if (at != std::string::npos) message.replace(at, 2, dir / "bad.tx");
        try {
            quillon::readTxFile(in);
            // Reached only when nothing was thrown; it records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const quillon::Failure& f) {
            EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what() << "\nwanted: " << message;
            // The path is required in each refusal, also where the expected message has no %s.
            EXPECT_NE(std::string(f.what()).find(dir / "bad.tx"), std::string::npos) << f.what();
        }
    }
}

}  // namespace
