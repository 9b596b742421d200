/*
 * Exercises Store directly, with no log or directory behind it. Apart from the size-limit test,
 * the tests build a Store of their own, append points and then check the state this leaves: blocks
 * and buffers per series, summaries, retention results and joined reads. Several lower or raise
 * block_points first, so that sealing happens at a chosen moment. The expected values therefore
 * depend on the order of the appends, seals and retention calls within a test.
 */
#include "tsdb/src/store.h"

#include <gtest/gtest.h>

#include "test_dir.h"

namespace tsdb {
namespace {

using testing::all_points;
using testing::point;

// The default field "v" matches the default of testing::point, so key_of("m") finds the series
// that point("m", ts, v) writes.
SeriesKey key_of(const std::string& m, const std::string& field = "v", TagList tags = {}) {
    return SeriesKey::make(m, std::move(tags), field);
}

TEST(Store, SealsAtBlockSize) {
    Store s;
    s.block_points = 4;
    for (int i = 0; i < 5; ++i) s.append_point(point("m", i, i));
    const auto& ser = s.numeric.at(key_of("m"));
    // Five appends at a block size of 4 leave one block of four points and one point still
    // buffered.
    ASSERT_EQ(ser.blocks.size(), 1u);
    EXPECT_EQ(ser.blocks[0].count, 4u);
    EXPECT_EQ(ser.buffer.size(), 1u);
    EXPECT_GT(ser.blocks[0].id, 0u);
}

TEST(Store, SummaryOfOutOfOrderAndEqualTimestamps) {
    Store s;
    // A block size far above four points keeps them all buffered until the explicit seal below.
    s.block_points = 1000;
    for (auto [ts, v] : std::vector<std::pair<int64_t, double>>{{30, 3}, {10, 1}, {20, 2}, {20, 5}})
        s.append_point(point("m", ts, v));
    auto& ser = s.numeric.at(key_of("m"));
    s.seal(ser);
    const Block& b = ser.blocks.at(0);
    EXPECT_EQ(b.min_ts, 10);
    EXPECT_EQ(b.max_ts, 30);
    // First and last follow time, not arrival: in time order the values are 1, 2, 5, 3, whereas by
    // arrival they would begin with 3 and end with 5.
    EXPECT_EQ(b.summary.first_value, 1);
    EXPECT_EQ(b.summary.last_value, 3);
    EXPECT_EQ(b.summary.sum, 11);
    EXPECT_EQ(b.summary.max, 5);
}

TEST(Store, KindFollowsLastWriteAndStringsLiveApart) {
    Store s;
    Point a = Point::make("m", 1);
    a.field_integer("x", 3).field_string("state", "on");
    s.append_point(a);
    s.append_point(point("m", 2, 1.5, "x"));
    Point c = Point::make("m", 3);
    c.field_string("x", "text");
    s.append_point(c);
    // The float at 2 replaces the integer kind set at 1. The string at 3 goes to the separate
    // strings map and leaves the numeric kind alone.
    EXPECT_EQ(s.numeric.at(key_of("m", "x")).kind, 0);
    EXPECT_EQ(all_points(s, key_of("m", "x")).at(0).value, 3.0);
    EXPECT_EQ(s.strings.at(key_of("m", "state")).points.size(), 1u);
    EXPECT_EQ(s.strings.at(key_of("m", "x")).points.size(), 1u);
    Point empty = Point::make("m", 4);
    s.append_point(empty);
    // Two numeric points for x, one string for state and one string for x make four; a point
    // without fields adds nothing.
    EXPECT_EQ(s.point_count(), 4u);
}

TEST(Store, StatsCountBufferedBytes) {
    Store s;
    for (int i = 0; i < 3; ++i) s.append_point(point("m", i, i));
    Point str = Point::make("m", 1);
    str.field_string("s", "x");
    s.append_point(str);
    EXPECT_EQ(s.numeric.size(), 1u);
    // Numeric and string points are counted together, 3 + 1, while numeric.size() above counts
    // series.
    EXPECT_EQ(s.point_count(), 4u);
    EXPECT_EQ(s.byte_size(), 48u);
}

TEST(Retention, BlocksStayWholeAndBuffersAreCut) {
    Store s;
    s.block_points = 1000;
    for (int64_t ts = 100; ts <= 200; ts += 50) s.append_point(point("m", ts, 1));
    s.seal(s.numeric.at(key_of("m")));
    for (int64_t ts : {100, 160, 300}) s.append_point(point("m", ts, 1));
    // Nothing is older than 50, so the epoch must not move either.
    EXPECT_EQ(s.enforce_retention(50), 0u);
    EXPECT_EQ(s.epoch, 0u);
    EXPECT_EQ(s.enforce_retention(150), 1u);  // the block 100..200 stays whole; buffered 100 goes
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_FALSE(s.full_rewrite);  // nothing persisted was removed
    // The block's newest point, 200, is now below the cutoff, so its three points go together with
    // the buffered 160; only 300 is left.
    EXPECT_EQ(s.enforce_retention(201), 4u);
    EXPECT_EQ(s.point_count(), 1u);
    EXPECT_EQ(s.enforce_retention(1000), 1u);
    // A series that loses its last point is erased from the map, not kept empty.
    EXPECT_TRUE(s.numeric.empty());
}

TEST(Retention, PersistedStringsForceRewrite) {
    Store s;
    for (int64_t ts : {10, 20, 30, 40, 50}) {
        Point p = Point::make("m", ts);
        p.field_string("s", "v");
        s.append_point(p);
    }
    // Marks the first three strings as already persisted. The cutoff 25 removes 10 and 20, both
    // among those three, so one persisted string remains and a full rewrite is called for.
    s.strings.at(key_of("m", "s")).persisted = 3;
    EXPECT_EQ(s.enforce_retention(25), 2u);
    EXPECT_EQ(s.strings.at(key_of("m", "s")).persisted, 1u);
    EXPECT_TRUE(s.full_rewrite);
}

TEST(PairedReads, PairsByTagsAndJoinsOnTimestamps) {
    Store s;
    auto fix = [&](const char* host, const char* field, int64_t ts, double v) {
        Point p = Point::make("gps", ts);
        p.tag("host", host);
        p.field_float(field, v);
        s.append_point(p);
    };
    for (int64_t t : {1, 2, 3}) fix("a", "lat", t, t);
    fix("a", "lat", 5, 1.0);
    fix("a", "lat", 5, 2.0);
    for (int64_t t : {2, 3, 4, 5}) fix("a", "lon", t, t * 10);
    fix("b", "lat", 2, 1);
    // The extra tag gives this lon a different tag set from host b's lat, so the two form no pair
    // and only host a is returned.
    Point extra = Point::make("gps", 2);
    extra.tag("host", "b").tag("x", "1").field_float("lon", 1);
    s.append_point(extra);
    auto pairs = s.pair_series("gps", "lat", "lon", {});
    ASSERT_EQ(pairs.size(), 1u);
    auto joined = s.read_joined(*pairs[0].lat, *pairs[0].lon, 2, 6);
    // The range is half-open, [2, 6): 2, 3 and 5 match, 1 is too early and 4 has no latitude. With
    // the end at 5, as below, only 2 and 3 remain.
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0].ts, 2);
    EXPECT_EQ(joined[1].ts, 3);
    EXPECT_EQ(joined[2].ts, 5);
    EXPECT_EQ(joined[2].lat, 1.0);  // the first of the two latitudes at 5
    EXPECT_EQ(s.read_joined(*pairs[0].lat, *pairs[0].lon, 2, 5).size(), 2u);
}

TEST(Store, PointLimits) {
    Point p = Point::make(std::string(65536, 'm'), 1);
    p.field_float("v", 1);
    EXPECT_TRUE(point_limit_error(p));
    Point q = Point::make("m", 1);
    // Repeating one key still counts towards the limit: 65536 tags are refused. A length of 65535
    // is the largest accepted for a name, as the last case checks.
    for (int i = 0; i < 65536; ++i) q.tag("k", "v");
    q.field_float("v", 1);
    EXPECT_TRUE(point_limit_error(q));
    Point ok = Point::make(std::string(65535, 'm'), 1);
    ok.field_float(std::string(65535, 'f'), 1);
    EXPECT_FALSE(point_limit_error(ok));
}

}  // namespace
}  // namespace tsdb
