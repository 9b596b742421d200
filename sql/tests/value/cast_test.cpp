/*
 * Pins down what cast_value accepts, what it returns and how it refuses. One table lists
 * conversions with their exact results, another lists inputs that must fail with a "cannot cast"
 * message. Numbers too large for Int are checked apart from that table because they fail with a
 * different message. The final test goes through Value::cast_or_keep, which hands back a value
 * even where the cast is refused.
 */
#include "sql/src/value/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/src/catalog/catalog.h"

namespace sql::executor {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
// The value is m divided by 10 to the power s, so D(150, 2) is 1.50.
Value D(i128 m, uint32_t s) { return Value::decimal(Decimal{m, s}); }

struct CastCase {
    Value in;
    SqlType to;
    Value want;
};

TEST(Cast, ConversionTable) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    // Its magnitude is one more than kMax, so a parser cannot reach it by building a positive
    // int64_t and negating it.
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // Fractions are cut toward zero: 3.9 gives 3 and -1.99 gives -1. F(0.1) becomes 1 at scale 1,
    // not a long binary expansion. Text is trimmed for Int, Double and Bool, and 1e999 becomes
    // infinity instead of an error. Timestamps count milliseconds from 1970 in UTC, so 5 prints as
    // .005 and 04:04:05+01:00 equals 03:04:05. The literal "A" stands apart because \xffA would
    // read as one escape, and the length 3 keeps the leading zero byte.
    std::vector<CastCase> cases = {
        {F(3.9), SqlType::Int, I(3)},
        {F(-3.9), SqlType::Int, I(-3)},
        {T(" 42 "), SqlType::Int, I(42)},
        {T("+7"), SqlType::Int, I(7)},
        {T("-9223372036854775808"), SqlType::Int, I(kMin)},
        {T("1e3"), SqlType::Double, F(1000.0)},
        {T(" -Infinity "), SqlType::Double, F(-std::numeric_limits<double>::infinity())},
        {T("5."), SqlType::Double, F(5.0)},
        {T(".5"), SqlType::Double, F(0.5)},
        {T("1e999"), SqlType::Double, F(std::numeric_limits<double>::infinity())},
        {T("T"), SqlType::Bool, Value::boolean(true)},
        {T(" TRUE "), SqlType::Bool, Value::boolean(true)},
        {T("0"), SqlType::Bool, Value::boolean(false)},
        {I(2), SqlType::Bool, Value::boolean(true)},
        {Value::boolean(true), SqlType::Int, I(1)},
        {Value::boolean(true), SqlType::Text, T("true")},
        {F(0.1), SqlType::Decimal, D(1, 1)},
        {F(2.0), SqlType::Decimal, D(2, 0)},
        {D(199, 2), SqlType::Int, I(1)},
        {D(-199, 2), SqlType::Int, I(-1)},
        {D(150, 2), SqlType::Double, F(1.5)},
        {D(150, 2), SqlType::Text, T("1.50")},
        {I(5), SqlType::Timestamp, Value::timestamp(5)},
        {Value::timestamp(5), SqlType::Text, T("1970-01-01 00:00:00.005+00")},
        {I(5), SqlType::Decimal, D(5, 0)},
        {I(-42), SqlType::Text, T("-42")},
        {F(1.0), SqlType::Text, T("1")},
        {F(1e21), SqlType::Text, T("1000000000000000000000")},
        {F(1e-7), SqlType::Text, T("0.0000001")},
        {F(-0.0), SqlType::Text, T("-0")},
        {F(std::nan("")), SqlType::Text, T("NaN")},
        {T("2024-01-02 03:04:05"), SqlType::Timestamp, Value::timestamp(1704164645000)},
        // A DECIMAL at the INT bounds converts; beyond them it is refused (below).
        {D(-(static_cast<i128>(kMax) * 10), 1), SqlType::Int, I(-kMax)},
        // Every type to itself is the identity, BLOB included.
        {Value::bytes("\x01\x02"), SqlType::Blob, Value::bytes("\x01\x02")},
        {T("x"), SqlType::Text, T("x")},
        // bytea's hex text, as drivers write bytes, and an offset timestamp as its instant.
        {T("\\x00fF41"), SqlType::Blob, Value::bytes(std::string("\0\xff" "A", 3))},
        {T("\\x"), SqlType::Blob, Value::bytes("")},
        {T("2024-01-02T04:04:05+01:00"), SqlType::Timestamp, Value::timestamp(1704164645000)},
    };
    for (const auto& c : cases) {
        auto r = cast_value(c.in, c.to);
        ASSERT_TRUE(r.has_value()) << c.in.debug() << " -> " << sql_type_variant_name(c.to) << ": "
                                   << r.error().message();
        EXPECT_TRUE(r->same_as(c.want)) << c.in.debug() << " -> " << r->debug() << ", want " << c.want.debug();
    }
    // NULL casts to NULL for the types numbered 0 to 6. The bound is a literal, so a type with a
    // higher number is not covered until it is raised.
    for (int t = 0; t < 7; ++t) EXPECT_TRUE(cast_value(Value(), static_cast<SqlType>(t))->is_null());
}

TEST(Cast, RefusalsShowTheSourceAsPassed) {
    struct Bad {
        Value in;
        SqlType to;
        // Empty means that only the error kind and the "cannot cast" part of the message are
        // checked.
        std::string message;
    };
    // Acceptance depends on the pair of types, not on the value alone: 1e3 is refused as Int text
    // yet casts to Double, and the text 2 is no Bool while the integer 2 is. 1e39 exceeds a signed
    // 128-bit integer, which ends near 1.7e38.
    std::vector<Bad> cases = {
        {T("abc"), SqlType::Int, "evaluation error: cannot cast Text(\"abc\") to Int"},
        {T("4 2"), SqlType::Int, ""},
        {T("4.0"), SqlType::Int, ""},
        {T("1e3"), SqlType::Int, ""},
        {T(""), SqlType::Int, ""},
        {T("-"), SqlType::Int, ""},
        {T("+-5"), SqlType::Int, ""},
        {T("9223372036854775808"), SqlType::Int, ""},
        {T("1,5"), SqlType::Double, ""},
        {T("."), SqlType::Double, ""},
        {T("1e"), SqlType::Double, ""},
        {T(" Yes "), SqlType::Bool, "evaluation error: cannot cast Text(\" Yes \") to Bool"},
        {T("2"), SqlType::Bool, ""},
        {Value::boolean(true), SqlType::Double, ""},
        {Value::boolean(true), SqlType::Timestamp, ""},
        {F(1e39), SqlType::Decimal, "evaluation error: cannot cast Double(1e39) to Decimal"},
        {F(std::numeric_limits<double>::infinity()), SqlType::Decimal, ""},
        {T("abc"), SqlType::Blob, ""},
        {T("\\x0"), SqlType::Blob, ""},
        {T("\\xzz"), SqlType::Blob, ""},
        {Value::bytes("a"), SqlType::Text, ""},
        {Value::timestamp(1), SqlType::Double, ""},
        {Value::timestamp(1), SqlType::Decimal, ""},
        {D(1, 0), SqlType::Bool, ""},
        {T("not a date"), SqlType::Timestamp, "evaluation error: cannot cast Text(\"not a date\") to Timestamp"},
    };
    // Numbers beyond the INT bounds are refused as PostgreSQL refuses them, never saturated; a
    // timestamp as text is its wall-clock time with the offset.
    for (const auto& in : {F(1e300), F(-1e300), F(std::nan("")), F(9223372036854775808.0)}) {
        // 9223372036854775808.0 is 2^63. The largest int64_t rounds up to it when converted to
        // double, so an upper bound check made in double has to exclude equality.
        auto r = cast_value(in, SqlType::Int);
        ASSERT_FALSE(r.has_value()) << in.debug();
        EXPECT_EQ(r.error().message(), "evaluation error: bigint out of range") << in.debug();
    }
    // Widened before the multiplication, which would overflow int64_t; the product fits i128, so
    // it is the Int range that refuses it.
    auto big = cast_value(Value::decimal(Decimal{static_cast<i128>(std::numeric_limits<int64_t>::max()) * 10 + 5, 0}),
                          SqlType::Int);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message(), "evaluation error: bigint out of range");
    // -2^63 is exact as a double and is the smallest int64_t, so the lower bound is inclusive.
    EXPECT_TRUE(cast_value(F(-9223372036854775808.0), SqlType::Int)->same_as(I(std::numeric_limits<int64_t>::min())));
    // The 250 milliseconds print as .25, with the trailing zero dropped.
    auto text = cast_value(Value::timestamp(1704103230250), SqlType::Text);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->as_text(), "2024-01-01 10:00:30.25+00");
    for (const auto& c : cases) {
        auto r = cast_value(c.in, c.to);
        ASSERT_FALSE(r.has_value()) << c.in.debug() << " -> " << r->debug();
        EXPECT_EQ(r.error().kind, SqlErrorKind::Evaluation);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_NE(r.error().message().find("cannot cast "), std::string::npos);
    }
}

TEST(Cast, StorageLayerCastsThroughTheInstalledCaster) {
    // Runs before the first cast_or_keep call, as the conversion of "12" is expected to come from
    // the caster set up here. The text "x" cannot become an Int and stays Text.
    install_value_caster();
    EXPECT_TRUE(Value::cast_or_keep(T("12"), SqlType::Int).same_as(I(12)));
    EXPECT_TRUE(Value::cast_or_keep(T("x"), SqlType::Int).same_as(T("x")));
}

}  // namespace
}  // namespace sql::executor
