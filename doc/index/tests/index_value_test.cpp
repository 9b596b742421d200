/*
 * Pins down how index keys are built from JSON and text, how they compare, and how they hash. The
 * order runs null, booleans, numbers, dates, strings, with Int and Float compared as numbers.
 * Because a large Int can equal a Float that also equals a different Int, cmp alone cannot sort
 * keys, so the last test checks that IndexKeyLess and group_cmp give a usable order that agrees
 * with it.
 */
#include "doc/index/index_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "base/json.h"

using tavri::IndexValue;

namespace {

IndexValue J(const char* json) {
    auto d = base::parse_json(json);
    EXPECT_TRUE(d.has_value()) << json;
    return IndexValue::from_json(*d);
}

// Reduces an ordering to -1, 0 or 1, so the swapped comparison can be checked by negating the
// expected number.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(IndexValueTest, OrderTable) {
    struct Case {
        IndexValue a, b;
        int want;
    };
    // 9007199254740993 has no exact f64 and rounds to 9007199254740992.0, so it equals that Float,
    // yet as an Int it is above 9007199254740992. Int 0 sorts above Float -0.0, which is itself
    // below 0.0.
    const Case cases[] = {
        {IndexValue::integer(1), IndexValue::floating(1.0), 0},
        {IndexValue::integer(0), IndexValue::floating(-0.0), 1},
        {IndexValue::floating(-0.0), IndexValue::floating(0.0), -1},
        {IndexValue::integer(9007199254740993), IndexValue::floating(9007199254740992.0), 0},
        {IndexValue::integer(9007199254740993), IndexValue::integer(9007199254740992), 1},
        {IndexValue::boolean(true), IndexValue::integer(-5), -1},
        {IndexValue::boolean(true), IndexValue::floating(-1e300), -1},
        {IndexValue::integer(5), IndexValue::date_time(-1), -1},
        {IndexValue::date_time(INT64_MAX), IndexValue::string(""), -1},
        {IndexValue::string("ab"), IndexValue::string("abc"), -1},
        {IndexValue::string("B"), IndexValue::string("a"), -1},
        {IndexValue::string("\xC3\xA9t\xC3\xA9"), IndexValue::string("z"), 1},
        {IndexValue::null(), IndexValue::boolean(false), -1},
        {IndexValue::floating(-NAN), IndexValue::floating(-INFINITY), -1},
        {IndexValue::floating(INFINITY), IndexValue::floating(NAN), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(IndexValue::cmp(c.a, c.b)), c.want);
        EXPECT_EQ(sign(IndexValue::cmp(c.b, c.a)), -c.want);
    }
}

TEST(IndexValueTest, FromJsonAndDates) {
    // 1e400 is beyond the range of a double and becomes null.
    EXPECT_EQ(J("1e400").kind(), IndexValue::Kind::Null);
    EXPECT_EQ(J("-0").kind(), IndexValue::Kind::Int);
    EXPECT_EQ(J("-0").as_int(), 0);
    EXPECT_EQ(J("1.0").kind(), IndexValue::Kind::Float);
    // One past INT64_MAX, so it no longer fits an Int.
    EXPECT_EQ(J("9223372036854775808").kind(), IndexValue::Kind::Float);
    EXPECT_EQ(J("[1, 2]").as_string(), "[1,2]");
    // Objects compare as their JSON text, so the order of members matters.
    EXPECT_FALSE(J(R"({"b":1,"a":2})") == J(R"({"a":2,"b":1})"));

    struct DateCase {
        const char* text;
        std::optional<int64_t> millis;
    };
    // A time without a zone counts as UTC: 10:00:00 adds 36000000 ms to midnight, while
    // 10:00:00+02:00 adds 28800000. Impossible dates such as 2024-02-30, and near misses such as a
    // trailing x, stay strings.
    const DateCase dates[] = {
        {"2024-03-01", 1709251200000},
        {"2024-03-01T10:00:00+02:00", 1709280000000},
        {"1969-12-31T23:59:59.5Z", -500},
        {"2024-03-01T00:00:00Z", 1709251200000},
        {"2024-03-01 10:00:00", 1709287200000},
        {"2024-03-01T10:00:00", 1709287200000},
        {"2024-03-01T10:00:00.5", std::nullopt},
        {"2024-3-1", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"20240301AB", std::nullopt},
        {"2024-03-01x", std::nullopt},
    };
    for (const auto& d : dates) {
        IndexValue v = IndexValue::from_str(d.text);
        if (d.millis) {
            ASSERT_EQ(v.kind(), IndexValue::Kind::DateTime) << d.text;
            EXPECT_EQ(v.as_date_time(), *d.millis) << d.text;
        } else {
            EXPECT_EQ(v.kind(), IndexValue::Kind::String) << d.text;
            // Text that is no date must be kept unchanged.
            EXPECT_EQ(v.as_string(), d.text);
        }
    }
}

// Equal values must hash alike, or a hash-keyed index splits 1 and 1.0 into two keys.
TEST(IndexValueTest, EqualNumbersHashAlike) {
    // A size of 1 needs both an equal hash and operator== to treat 1 and 1.0 as the same key.
    std::unordered_set<IndexValue, tavri::IndexValueHash> set;
    set.insert(IndexValue::integer(1));
    set.insert(IndexValue::floating(1.0));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(IndexValue::integer(0).hash(), IndexValue::floating(0.0).hash());
    EXPECT_EQ(IndexValue::integer(9007199254740993).hash(), IndexValue::floating(9007199254740992.0).hash());
}

// The refined order must be a strict weak order that keeps cmp-equal values in one run.
TEST(IndexValueTest, KeyOrderIsConsistentWithCmp) {
    std::vector<IndexValue> vals = {
        IndexValue::null(), IndexValue::boolean(false), IndexValue::boolean(true), IndexValue::integer(-1),
        IndexValue::floating(-0.0), IndexValue::integer(0), IndexValue::floating(0.0), IndexValue::floating(0.5),
        IndexValue::integer(1), IndexValue::floating(1.0), IndexValue::integer(9007199254740992),
        IndexValue::integer(9007199254740993), IndexValue::floating(9007199254740992.0),
        IndexValue::floating(INFINITY), IndexValue::date_time(0), IndexValue::string("a"), IndexValue::string("ab")};
    tavri::IndexKeyLess less;
    for (const auto& a : vals)
        for (const auto& b : vals) {
            // With a and b the same value this also shows that nothing sorts before itself.
            EXPECT_FALSE(less(a, b) && less(b, a));
            // Whatever group_cmp separates, less must put in the same order; less may only split
            // further within a group.
            if (tavri::group_cmp(a, b) < 0) {
                EXPECT_TRUE(less(a, b));
            }
            if (IndexValue::cmp(a, b) == 0) {
                EXPECT_EQ(tavri::group_cmp(a, b), 0);
            }
            // Transitivity over all triples, 17 * 17 * 17 = 4913 of them, including the large
            // numbers whose cmp equality does not carry over.
            for (const auto& c : vals) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c));
                }
            }
        }
    // Neither comes first, so an ordered container using this order holds Int 3 and Float 3.0 as
    // one key.
    EXPECT_FALSE(less(IndexValue::integer(3), IndexValue::floating(3.0)));
    EXPECT_FALSE(less(IndexValue::floating(3.0), IndexValue::integer(3)));
}

}  // namespace
