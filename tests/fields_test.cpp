// The fields of the tables the later programs read: results read back, sample sheets, headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fields.h"

using namespace quillon;

namespace {

TEST(TableFields, SplitByEveryTabOrByRunsOfTabs) {
    struct Case {
        std::string line;
        std::vector<std::string> tabs;    // splitTabs: every tab separates
        std::vector<std::string> fields;  // splitFields: runs of tabs are one separator
    } cases[] = {
        {"a\tb\tc", {"a", "b", "c"}, {"a", "b", "c"}},
        {"a\t\tc\r", {"a", "", "c"}, {"a", "c"}},
        {"\ta\t", {"", "a", ""}, {"a"}},
        {"", {""}, {}},
        {"\r", {""}, {}},
        {"a\rb\r\r", {"a\rb\r"}, {"a\rb\r"}},  // only the last CR is the line end's
        {"a b\t c", {"a b", " c"}, {"a b", " c"}},
    };
    for (const Case& c : cases) {
        // The vector starts with an entry in it, so the comparison fails if splitTabs adds to old
        // content instead of replacing it.
        std::vector<std::string_view> tabs{"left over"};
        splitTabs(c.line, tabs);
        EXPECT_EQ(std::vector<std::string>(tabs.begin(), tabs.end()), c.tabs) << c.line;
        std::string_view fields[2];
        // splitFields stores no more than the two it has room for but returns the full count, so
        // the loop below stops at whichever is smaller. The ASSERT comes first because the loop
        // indexes c.fields by that count.
        const int n = splitFields(c.line, fields, 2);
        ASSERT_EQ(n, int(c.fields.size())) << c.line;
        for (int k = 0; k < n && k < 2; ++k) EXPECT_EQ(fields[k], c.fields[size_t(k)]) << c.line;
    }
    std::string_view first[2];
    EXPECT_EQ(splitFields("a\tb\tc\td", first, 2), 4);  // counted past the ones stored
    EXPECT_EQ(first[1], "b");
}

// 18446744073709551615 is 2 to the power 64 minus 1, the largest uint64_t. One more is refused as
// a count but still read as a double. Blanks, a leading plus and trailing letters make both
// functions refuse the field.
TEST(TableFields, NumbersAreTheWholeField) {
    struct Case {
        const char* text;
        bool is_double;
        double d;
        bool is_count;
        uint64_t n;
    } cases[] = {
        {"0.25", true, 0.25, false, 0},
        {"12", true, 12, true, 12},
        {"1e-3", true, 1e-3, false, 0},
        {"-1", true, -1, false, 0},
        {"18446744073709551615", true, 18446744073709551615.0, true, 18446744073709551615ull},
        {"18446744073709551616", true, 18446744073709551616.0, false, 0},
        {"", false, 0, false, 0},
        {" 1", false, 0, false, 0},
        {"1 ", false, 0, false, 0},
        {"+1", false, 0, false, 0},
        {"0.5x", false, 0, false, 0},
        {"NA", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        // Start values that no case expects, so a function that reports success without storing a
        // number is caught. After a refusal the variables are not looked at.
        double d = -7;
        uint64_t n = 7;
        EXPECT_EQ(wholeDouble(c.text, d), c.is_double) << c.text;
        if (c.is_double) {
            EXPECT_EQ(d, c.d) << c.text;
        }
        EXPECT_EQ(wholeCount(c.text, n), c.is_count) << c.text;
        if (c.is_count) {
            EXPECT_EQ(n, c.n) << c.text;
        }
    }
    // Long text is cut to 40 characters.
    EXPECT_EQ(shown(std::string(50, 'x')), std::string(40, 'x'));
}

}  // namespace
