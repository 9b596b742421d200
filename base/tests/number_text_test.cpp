/*
 * Compares the text of doubles with exact strings and parses each text back, so a layout that
 * loses precision fails as well. A second test looks at the digits and the decimal exponent by
 * themselves.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <vector>

namespace {

TEST(FloatText, LayoutByExponent) {
    struct Case {
        double v;
        const char* text;
    };
    // The rows sit on both sides of the layout switches: 1e15 is written out with ".0" but 1e16
    // takes an exponent, and 0.00001 stays plain but 0.000001 becomes "1e-6".
    for (auto [v, text] : std::vector<Case>{{1.5, "1.5"},
                                            {100.0, "100.0"},
                                            {1.0, "1.0"},
                                            {0.0, "0.0"},
                                            {-0.0, "-0.0"},
                                            {1e16, "1e+16"},
                                            {1.5e16, "1.5e+16"},
                                            {1e15, "1000000000000000.0"},
                                            {0.00001, "0.00001"},
                                            {0.000001, "1e-6"},
                                            {0.0000015, "1.5e-6"},
                                            {123.456, "123.456"},
                                            {0.1 + 0.2, "0.30000000000000004"},
                                            {18446744073709551616.0, "1.8446744073709552e+19"},
                                            {1.7976931348623157e308, "1.7976931348623157e+308"},
                                            {5e-324, "5e-324"},
                                            {-2.5e-7, "-2.5e-7"},
                                            {-123.0, "-123.0"}}) {
        std::string t = base::float_text(v);
        EXPECT_EQ(t, text) << v;
        double back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        // Zero and negative zero compare equal here, so the text comparison above is what checks
        // the sign.
        EXPECT_EQ(back, v) << t;
    }
}

TEST(FloatText, ShortestDigits) {
    auto d = base::shortest_digits(-1234.5);
    EXPECT_EQ(d.digits, "12345");
    // The exponent belongs to the first digit: 1234.5 is 1.2345 times 10^3.
    EXPECT_EQ(d.exponent, 3);
    EXPECT_TRUE(d.negative);
    d = base::shortest_digits(0.001);
    EXPECT_EQ(d.digits, "1");
    EXPECT_EQ(d.exponent, -3);
}

}  // namespace
