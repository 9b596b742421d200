/*
 * Checks decimals held as a 128-bit mantissa and a scale, where {5, 2} means 0.05: parsing,
 * formatting, arithmetic, rounding and overflow. Results are mostly compared as formatted text,
 * because that shows the scale, which equal ignores. The text form of floats is tested as well,
 * and a generated table then compares the arithmetic with Python's decimal module.
 */
#include "zefra/src/decimal.h"

#include <gtest/gtest.h>

#include "zefra/src/value.h"

using namespace zefra_decimal;

namespace {

// A refused text is recorded as a failure and the test goes on with a default value, so a bad
// literal does not end in an invalid dereference.
VmDecimal D(const char* s) {
    auto d = parse(s);
    EXPECT_TRUE(d) << s;
    return d.value_or(VmDecimal{});
}

TEST(Decimal, ParseAcceptsAndRefuses) {
    // The size limit applies to the digits with the point taken out: the last case has a small
    // enough integer part, but its digits together are one above the largest mantissa. Leading
    // zeros go, while zeros at the end of the fraction stay, so 12.30 keeps both places.
    struct Case {
        const char* text;
        const char* formatted;  // nullptr: refused
    } cases[] = {
        {"1.", "1"}, {".5", "0.5"}, {"-.5", "-0.5"}, {"+3", "3"}, {" 12.30 ", "12.30"}, {"-0.05", "-0.05"},
        {"007", "7"}, {"\u00a012\u3000", "12"}, {"", nullptr}, {".", nullptr}, {"-", nullptr}, {"+", nullptr},
        {"1.2.3", nullptr}, {"1e3", nullptr}, {"1 000", nullptr}, {"0x10", nullptr},
        {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727"},
        {"170141183460469231731687303715884105728", nullptr},
        {"17014118346046923173168730371588410572.8", nullptr},
    };
    for (auto& c : cases) {
        auto d = parse(c.text);
        if (!c.formatted) {
            EXPECT_FALSE(d) << c.text;
        } else {
            ASSERT_TRUE(d) << c.text;
            EXPECT_EQ(format(*d), c.formatted) << c.text;
        }
    }
}

TEST(Decimal, FormatKeepsScale) {
    EXPECT_EQ(format({5, 2}), "0.05");
    EXPECT_EQ(format({-12345, 2}), "-123.45");
    EXPECT_EQ(format({0, 3}), "0.000");
    EXPECT_EQ(format({100, 0}), "100");
    EXPECT_EQ(format({-5, 3}), "-0.005");
    // The magnitude of this mantissa is one more than the largest positive one, so it cannot be
    // formatted by simply negating it in the same type.
    EXPECT_EQ(format({kI128Min, 0}), "-170141183460469231731687303715884105728");
}

TEST(Decimal, ArithmeticScales) {
    // A sum takes the larger scale, giving 4.00, whereas a product adds the scales: 1 + 2 places
    // give 2.250.
    EXPECT_EQ(format(*add(D("1.50"), D("2.5"))), "4.00");
    EXPECT_EQ(format(*add(D("1.10"), {2, 0})), "3.10");
    EXPECT_EQ(format(*mul(D("1.5"), D("1.50"))), "2.250");
    // The quotients here have six places, the last one rounded: 2 / 3 gives 0.666667.
    EXPECT_EQ(format(*div({10, 0}, D("4"))), "2.500000");
    EXPECT_EQ(format(*div(D("1"), D("3"))), "0.333333");
    EXPECT_EQ(format(*div(D("2"), D("3"))), "0.666667");
    EXPECT_EQ(format(*div(D("0"), D("5"))), "0.000000");
    // The remainder takes the sign of the dividend: -7.0 = -3 * 2 - 1.0.
    EXPECT_EQ(format(*mod(D("-7.0"), {2, 0})), "-1.0");
    EXPECT_TRUE(equal(D("1.5"), D("1.50")));
    EXPECT_EQ(div(D("1"), D("0")).error(), "division by zero");
    EXPECT_EQ(mod(D("1"), D("0.00")).error(), "division by zero");
}

TEST(Decimal, DivideRoundsHalfAwayFromZero) {
    // The last argument is the number of places to keep. The dropped 5 is exactly half, so 2.345
    // becomes 2.35 and -2.345 becomes -2.35.
    EXPECT_EQ(format(*divide(D("2.345"), {1, 0}, 2)), "2.35");
    EXPECT_EQ(format(*divide(D("-2.345"), {1, 0}, 2)), "-2.35");
    EXPECT_EQ(format(*divide(D("7.5"), {1, 0}, 0)), "8");
    EXPECT_EQ(format(*divide(D("-7.5"), {1, 0}, 0)), "-8");
    EXPECT_EQ(format(*divide(D("7.4"), {1, 0}, 0)), "7");
    EXPECT_FALSE(divide(D("1"), D("0"), 2));
}

TEST(Decimal, OverflowIsAnErrorNotAWrap) {
    VmDecimal max{kI128Max, 0};
    EXPECT_EQ(add(max, {1, 0}).error(), "decimal overflow");
    EXPECT_EQ(sub({kI128Min, 0}, {1, 0}).error(), "decimal overflow");
    EXPECT_EQ(mul(max, {2, 0}).error(), "decimal overflow");
    // The mantissas multiply to 1, but the scales add up to one more than a 32-bit integer holds.
    EXPECT_EQ(mul({1, INT32_MAX}, {1, 1}).error(), "decimal overflow");
    // Rescaling saturates: a huge scale difference compares by the saturated mantissa.
    EXPECT_EQ(compare({1, 0}, {1, 60}), std::strong_ordering::greater);
    // The one remainder a saturated operand can reach gives a value, not a trap.
    EXPECT_EQ(format(*mod({kI128Min, 0}, {-1, 0})), "0");
    EXPECT_TRUE(divide({kI128Min, 0}, {-1, 0}, 0));
}

TEST(Decimal, ToDouble) {
    EXPECT_DOUBLE_EQ(to_f64(D("0.1")), 0.1);
    EXPECT_DOUBLE_EQ(to_f64(D("-12.5")), -12.5);
    EXPECT_DOUBLE_EQ(to_f64({1, 0}), 1.0);
}

TEST(FloatText, Forms) {
    // Whole values get ".0" so that they still read as floats. Exponents appear from 1e16 upwards
    // and below 0.0001, with at least two digits.
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {2.0, "2.0"}, {0.1, "0.1"}, {0.0001, "0.0001"}, {1e15, "1000000000000000.0"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {1e16, "1e+16"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}, {5e-324, "5e-324"}, {1e-5, "1e-05"},
        {123456789.0, "123456789.0"}, {9999999999999998.0, "9999999999999998.0"},
        {1.2345678901234567e19, "1.2345678901234567e+19"}, {0.30000000000000004, "0.30000000000000004"},
        {__builtin_nan(""), "NaN"}, {__builtin_inf(), "+Inf"}, {-__builtin_inf(), "-Inf"},
    };
    for (auto& c : cases) EXPECT_EQ(zefra_value::format_float(c.v), c.text) << c.text;
}

}  // namespace

namespace {

// Random operations answered by Python's decimal module (support/gen_decimal_cases.py).
struct DiffCase {
    const char* a;
    char op;
    const char* b;
    const char* want;
};
// The included text supplies the initialisers of this array, so it must hold rows in the field
// order of DiffCase.
const DiffCase kDiffCases[] = {
#include "support/decimal_cases.inc"
};

TEST(Decimal, AgreesWithPythonDecimal) {
    for (const DiffCase& c : kDiffCases) {
        VmDecimal a = *parse(c.a), b = *parse(c.b);
        std::expected<VmDecimal, std::string> r;
        switch (c.op) {
            case '+': r = add(a, b); break;
            case '-': r = sub(a, b); break;
            case '*': r = mul(a, b); break;
            case '/': r = div(a, b); break;
            // Any operator other than the four above is taken as a remainder.
            default: r = mod(a, b); break;
        }
        // An error text is compared in the same way, so a row may expect a failure.
        std::string got = r ? format(*r) : r.error();
        EXPECT_EQ(got, c.want) << c.a << " " << c.op << " " << c.b;
    }
}

}  // namespace
