/*
 * Checks decimals held as a 128-bit integer mantissa and a count of fraction digits, so that
 * D(1990, 2) is 19.90. Text goes through parse and back through to_string, then division,
 * remainder and rescaling are compared with exact mantissa and scale pairs, and the conversion to
 * double comes last. Rounding is half away from zero, and a rescaled value or quotient too large
 * for the mantissa stops at its limit.
 */
#include "sql/src/value/decimal.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

Decimal D(i128 m, uint32_t s) { return Decimal{m, s}; }

TEST(Decimal, ParseAndPrint) {
    // The scale counts the fraction digits as written: "-12.340" keeps scale 3 and prints its last
    // zero, while "1." has scale 0 and prints without the point. White space around the number is
    // dropped, U+00A0 and U+3000 included, and a zero mantissa cannot keep a minus sign.
    struct Case {
        const char* text;
        i128 mantissa;
        uint32_t scale;
        const char* printed;
    } cases[] = {
        {"  -12.340 ", -12340, 3, "-12.340"}, {"1.", 1, 0, "1"},     {".5", 5, 1, "0.5"},
        {"-.5", -5, 1, "-0.5"},               {"+7", 7, 0, "7"},     {"-0.00", 0, 2, "0.00"},
        {"007.50", 750, 2, "7.50"},           {"\u00a01\u3000", 1, 0, "1"},
    };
    for (const auto& c : cases) {
        auto d = Decimal::parse(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_TRUE(d->mantissa == c.mantissa) << c.text;
        EXPECT_EQ(d->scale, c.scale) << c.text;
        EXPECT_EQ(d->to_string(), c.printed) << c.text;
    }
    // The largest mantissa is about 1.7 * 10^38, so 38 nines fit and 39 do not.
    std::string nines38(38, '9'), nines39(39, '9');
    EXPECT_TRUE(Decimal::parse(nines38));
    for (std::string bad : {std::string(""), std::string("."), std::string("+"), std::string("-"),
                            std::string("1e5"), std::string("1E5"), std::string("2.5e0"), std::string("1.2.3"),
                            std::string("1,5"), std::string("1 000"), std::string("+-1"), std::string("0x10"),
                            std::string("NaN"), nines39}) {
        EXPECT_FALSE(Decimal::parse(bad)) << bad;
    }
}

TEST(Decimal, TextForm) {
    EXPECT_EQ(D(5, 3).to_string(), "0.005");
    EXPECT_EQ(D(-1990, 2).to_string(), "-19.90");
    EXPECT_EQ(D(0, 0).to_string(), "0");
    EXPECT_EQ(D(1, 40).to_string(), "0." + std::string(39, '0') + "1");
    // The magnitude of kI128Min has no positive i128, so printing cannot simply negate the
    // mantissa.
    EXPECT_EQ(D(kI128Min, 0).to_string(), "-170141183460469231731687303715884105728");
}

TEST(Decimal, DivisionRemainderRescale) {
    auto div2 = [](Decimal a, Decimal d) { return Decimal::div_to_scale(a, d, 2); };
    EXPECT_EQ(*div2(D(1, 0), D(3, 0)), D(33, 2));
    EXPECT_EQ(*div2(D(2, 0), D(3, 0)), D(67, 2));
    EXPECT_EQ(*div2(D(-2, 0), D(3, 0)), D(-67, 2));
    EXPECT_EQ(*div2(D(1, 0), D(8, 0)), D(13, 2));
    EXPECT_EQ(*div2(D(-1, 0), D(8, 0)), D(-13, 2));
    // A zero mantissa is a zero divisor at whatever scale, here 0.00.
    EXPECT_FALSE(div2(D(1, 0), D(0, 2)));
    // Saturated quotients stay in range instead of overflowing.
    EXPECT_EQ(*Decimal::div_to_scale(D(kI128Min, 0), D(-1, 0), 0), D(kI128Max, 0));

    EXPECT_EQ(Decimal::rescale(D(1005, 3), 2), D(101, 2));
    EXPECT_EQ(Decimal::rescale(D(-1005, 3), 2), D(-101, 2));
    EXPECT_EQ(Decimal::rescale(D(1004, 3), 2), D(100, 2));
    EXPECT_EQ(Decimal::rescale(D(25, 1), 0), D(3, 0));
    EXPECT_EQ(Decimal::rescale(D(-25, 1), 0), D(-3, 0));
    EXPECT_EQ(Decimal::rescale(D(15, 1), 3), D(1500, 3));
    // 10^40 does not fit the mantissa, so it stops at the limit of its sign while the requested
    // scale is kept.
    EXPECT_EQ(Decimal::rescale(D(1, 0), 40), D(kI128Max, 40));
    EXPECT_EQ(Decimal::rescale(D(-1, 0), 40), D(kI128Min, 40));
    // A scale of four billion digits stops at saturation at once.
    EXPECT_EQ(Decimal::rescale(D(1, 0), UINT32_MAX), D(kI128Max, UINT32_MAX));

    // The remainder takes the sign of the dividend and here keeps its finer scale: 7.5 rem 2 is
    // 1.5.
    EXPECT_EQ(*Decimal::rem(D(75, 1), D(2, 0)), D(15, 1));
    EXPECT_EQ(*Decimal::rem(D(-75, 1), D(2, 0)), D(-15, 1));
    EXPECT_FALSE(Decimal::rem(D(7, 0), D(0, 1)));
    // The built-in % overflows for this pair, although the remainder is plainly 0.
    EXPECT_EQ(*Decimal::rem(D(kI128Min, 0), D(-1, 0)), D(0, 0));
}

TEST(Decimal, FloatingPointValue) {
    EXPECT_EQ(D(15, 1).to_f64(), 1.5);
    EXPECT_DOUBLE_EQ(D(1, 40).to_f64(), 5.877471754111438e-39);
    EXPECT_TRUE(pow10_saturating(38) == pow10_saturating(37) * 10);
    EXPECT_TRUE(pow10_saturating(39) == kI128Max);
}

}  // namespace
}  // namespace sql
