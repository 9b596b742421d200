/*
 * Checks parse_timestamp_literal, which turns text into milliseconds since 1970-01-01 UTC, against
 * plain numbers or values that utc builds from calendar fields. Accepted spellings come first,
 * then refused ones, ending with the kind and wording of the error. No zone is installed here, so
 * a literal without an offset is read as UTC.
 */
#include <gtest/gtest.h>

#include "sql/src/value/literal.h"
#include "sql/tests/value/utc_millis.h"

namespace sql {
namespace {

using test_time::utc;

TEST(TimestampLiteral, Accepted) {
    // An offset is taken away to reach UTC: 10:30 at +02:00 is 08:30, and 10:30 at -0130 is 12:00.
    // A day that the month lacks rolls over as long as it is at most 31, so 2023-02-30 becomes 2
    // March. Fraction digits after the third are cut off, not rounded.
    struct Case {
        const char* text;
        int64_t ms;
    } cases[] = {
        {"1970-01-01", 0},
        {"1970-01-01T00:00:01Z", 1000},
        {"1969-12-31T23:59:59.999", -1},
        {"2024-01-15", utc(2024, 1, 15)},
        {"2024-01-15 10:30:00", utc(2024, 1, 15, 10, 30)},
        {"2024-01-15T10:30:00.5Z", utc(2024, 1, 15, 10, 30, 0, 500)},
        {"2024-01-15T10:30:00+02:00", utc(2024, 1, 15, 8, 30)},
        {"2024-01-15T10:30:00-0130", utc(2024, 1, 15, 12, 0)},
        {"2024-01-15T10:30:00+02", utc(2024, 1, 15, 8, 30)},
        {"2024-01-15-05:00", utc(2024, 1, 15, 5, 0)},
        {" 2000-02-29T12:00:00 ", utc(2000, 2, 29, 12)},
        {"2023-02-30", utc(2023, 3, 2)},
        {"2024-01-15 10", utc(2024, 1, 15, 10)},
        {"2024-01-15 10:30", utc(2024, 1, 15, 10, 30)},
        {"2024-01-15 10:30:00.05", utc(2024, 1, 15, 10, 30, 0, 50)},
        {"2024-01-15 10:30:00.1234", utc(2024, 1, 15, 10, 30, 0, 123)},
        {"2024-01-15 10:30:00.1234x", utc(2024, 1, 15, 10, 30, 0, 123)},
        {"1600-03-01", utc(1600, 3, 1)},
    };
    for (const auto& c : cases) {
        auto r = parser::parse_timestamp_literal(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.ms) << c.text;
    }
}

TEST(TimestampLiteral, Refused) {
    // Hours end at 23, minutes and seconds at 59. The huge years would overflow the millisecond
    // count and must be refused rather than wrap.
    for (const char* text : {"2024-13-01", "2024-01-32", "2024-01-15 24:00:00", "2024-01-15 10:60:00",
                             "2024-01-15 10:30:60", "2024-01-15T", "2024-01", "2024-01-15 10:30:00.",
                             "2024/01/15", "2024-01-15t10:30", "2024-01-15 10:30:00.12x9", "2024-01-15 1:2:3:4",
                             "99999999999999999-01-01", "9223372036854775807-01-01", "2024-01-15T10:00+\xff\xfe",
                             ""}) {
        auto r = parser::parse_timestamp_literal(text);
        EXPECT_FALSE(r) << text;
    }
    auto r = parser::parse_timestamp_literal(" x\"y ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlErrorKind::Parse);
    // The message quotes the input as given, with its outer spaces kept and the inner quote
    // escaped.
    EXPECT_EQ(r.error().message(), "sql parse error: bad timestamp literal \" x\\\"y \"");
}

}  // namespace
}  // namespace sql
