/*
 * Sends JSON requests to the query engine and compares the JSON replies as text, then checks the
 * accumulator beneath it on its own. Points enter a SharedStore as line protocol through a helper,
 * or straight through append_point where the data is generated. handle_query picks the matching
 * series, splits them into groups and time buckets, and folds each bucket into one value. Every
 * test builds its own store without a directory, so tests do not depend on each other. Where
 * block_points is lowered, that happens before the first point, so that small inputs already form
 * several blocks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "base/json.h"
#include "test_dir.h"
#include "tsdb/src/lib.h"
#include "tsdb/src/line_protocol.h"

namespace tsdb {
namespace {

base::Document doc(const std::string& json) {
    auto d = base::parse_json(json);
    EXPECT_TRUE(d) << json;
    return *d;
}

// Turns success and failure into one string, so a single EXPECT_EQ can check either. A refused
// request reads "error: " plus its message, which also shows up in the diff when JSON was
// expected.
std::string query(SharedStore& s, const std::string& json) {
    auto r = handle_query(s, doc(json));
    return r ? base::to_json(*r) : "error: " + r.error();
}

// ASSERT_TRUE returns from this helper alone: after a parse error the calling test goes on, with
// none of these points added.
void write(SharedStore& s, const std::string& lp) {
    Store& st = s.store;
    auto pts = line_protocol::parse(lp, 0);
    ASSERT_TRUE(pts) << pts.error();
    for (const auto& p : *pts) st.append_point(p);
}

// The store stays empty, so these errors come from the request itself. "p150" has the form of a
// percentile and fails on its range, while "p" and "pxyz" have no number and count as unknown
// names. Names are case-sensitive, and a 'p' given as a string is not accepted.
TEST(Query, Errors) {
    SharedStore s;
    struct Case {
        const char* req;
        const char* error;
    } cases[] = {
        {R"([])", "query requires a 'measurement'"},
        {R"({"field":"v"})", "query requires a 'measurement'"},
        {R"({"measurement":"m"})", "query requires a 'field'"},
        {R"({"measurement":"m","field":"v","agg":"Mean"})", "unknown agg: Mean"},
        {R"({"measurement":"m","field":"v","agg":"P99"})", "unknown agg: P99"},
        {R"({"measurement":"m","field":"v","agg":"p"})", "unknown agg: p"},
        {R"({"measurement":"m","field":"v","agg":""})", "unknown agg: "},
        {R"({"measurement":"m","field":"v","agg":"pxyz"})", "unknown agg: pxyz"},
        {R"({"measurement":"m","field":"v","agg":"p150"})", "percentile requires a 'p' (0..=100)"},
        {R"({"measurement":"m","field":"v","agg":"percentile"})", "percentile requires a 'p' (0..=100)"},
        {R"({"measurement":"m","field":"v","agg":"quantile","p":150})", "percentile requires a 'p' (0..=100)"},
        {R"({"measurement":"m","field":"v","agg":"percentile","p":"50"})", "percentile requires a 'p' (0..=100)"},
    };
    for (const auto& c : cases) EXPECT_EQ(query(s, c.req), std::string("error: ") + c.error) << c.req;
}

TEST(Query, AggregationsOverOneBucket) {
    SharedStore s;
    // The values 1, 1, 2, 4 give a sum of 8 and a mean of 8/4 = 2. The rate is (4-1) over the 4
    // seconds from 1000 to 5000, so 0.75. p50 has rank 0.5*3 = 1.5, halfway between the sorted
    // values 1 and 2, so 1.5.
    write(s, "m v=1 1000\nm v=1 2000\nm v=2 3000\nm v=4 5000");
    struct Case {
        const char* agg;
        const char* value;
    } cases[] = {{"mean", "2.0"},  {"avg", "2.0"},   {"sum", "8.0"},     {"min", "1.0"},
                 {"max", "4.0"},   {"count", "4.0"}, {"first", "1.0"},   {"last", "4.0"},
                 {"distinct", "3.0"}, {"rate", "0.75"}, {"p50", "1.5"}, {"p100", "4.0"}, {"p0", "1.0"}};
    for (const auto& c : cases) {
        // Without an interval there is one bucket, stamped with the time of its first point, here
        // 1000.
        std::string want = R"([{"tags":{},"type":"float","points":[{"ts":1000,"value":)" + std::string(c.value) + "}]}]";
        EXPECT_EQ(query(s, R"({"measurement":"m","field":"v","agg":")" + std::string(c.agg) + "\"}"), want) << c.agg;
    }
    EXPECT_EQ(query(s, R"({"measurement":"m","field":"v","agg":"quantile","p":50})"),
              query(s, R"({"measurement":"m","field":"v","agg":"p50"})"));
}

TEST(Query, BucketsGroupsAndDefaults) {
    SharedStore s;
    // Times -1 and -1000 both round down to bucket -1000, giving 1+3 = 4; rounding toward zero
    // would put -1 in bucket 0. Host a is written with integer fields and reports type integer,
    // yet its sum is still printed as 4.0. The series without a host tag forms the group with an
    // empty host, and the 5 in group_by is ignored.
    write(s, "cpu,host=a v=1i -1\ncpu,host=a v=3i -1000\ncpu,host=b v=5 10\ncpu v=7 20\nother v=1 1");
    EXPECT_EQ(query(s, R"({"measurement":"cpu","field":"v","interval":1000,"group_by":["host",5],"agg":"sum"})"),
              R"([{"tags":{"host":""},"type":"float","points":[{"ts":0,"value":7.0}]},)"
              R"({"tags":{"host":"a"},"type":"integer","points":[{"ts":-1000,"value":4.0}]},)"
              R"({"tags":{"host":"b"},"type":"float","points":[{"ts":0,"value":5.0}]}])");
    // Interval 0, negative or 5.5 means no interval; a start given as a string is ignored.
    for (const char* iv : {"0", "-5", "5.5", "\"1000\""})
        EXPECT_EQ(query(s, std::string(R"({"measurement":"cpu","field":"v","tags":{"host":"a","n":1},"start":"0","agg":"count","interval":)") + iv + "}"),
                  R"([{"tags":{},"type":"integer","points":[{"ts":-1000,"value":2.0}]}])")
            << iv;
    // A matching series with nothing in range still gives its group; start >= end too.
    EXPECT_EQ(query(s, R"({"measurement":"cpu","field":"v","tags":{"host":"b"},"start":100,"end":100})"),
              R"([{"tags":{},"type":"float","points":[]}])");
    // An unknown measurement matches no series, so there is not even an empty group.
    EXPECT_EQ(query(s, R"({"measurement":"none","field":"v"})"), "[]");
}

TEST(Query, StringSeriesWinOverNumericOnes) {
    SharedStore s;
    // Hosts a and b hold strings and host c a number, all under the same field name.
    write(s, "ev,host=a state=\"on\" 10\nev,host=a state=\"off\" 20\nev,host=b state=\"on\" 30\nev,host=c state=1 5");
    // A string result without an interval is stamped with the start of the range, not with its
    // first point; the request with start 0 below therefore reports ts 0.
    EXPECT_EQ(query(s, R"({"measurement":"ev","field":"state","agg":"last"})"),
              R"([{"tags":{},"type":"string","points":[{"ts":-4611686018427387904,"value":"on"}]}])");
    // The distinct strings are "on" and "off", so the value is the number 2.0 although the type
    // stays string.
    EXPECT_EQ(query(s, R"({"measurement":"ev","field":"state","agg":"distinct","start":0})"),
              R"([{"tags":{},"type":"string","points":[{"ts":0,"value":2.0}]}])");
    // With interval 20, time 10 falls in bucket 0 while 20 and 30 fall in bucket 20. Host c is
    // numeric and gets no group.
    EXPECT_EQ(query(s, R"({"measurement":"ev","field":"state","agg":"first","interval":20,"group_by":["host"]})"),
              R"([{"tags":{"host":"a"},"type":"string","points":[{"ts":0,"value":"on"},{"ts":20,"value":"off"}]},)"
              R"({"tags":{"host":"b"},"type":"string","points":[{"ts":20,"value":"on"}]}])");
    // The tag filter leaves just the numeric series, and the answer is still empty: string series
    // elsewhere under this field decide the matter before the tags do.
    EXPECT_EQ(query(s, R"({"measurement":"ev","field":"state","tags":{"host":"c"}})"), "[]");
}

TEST(Query, OverflowAndNanWriteNull) {
    SharedStore s;
    // 1e308 + 1e308 exceeds the range of a double and becomes infinity. JSON has no form for
    // infinity or NaN, so both replies carry null.
    write(s, "m v=1e308 1\nm v=1e308 2\nn v=nan 1");
    EXPECT_EQ(query(s, R"({"measurement":"m","field":"v","agg":"sum"})"),
              R"([{"tags":{},"type":"float","points":[{"ts":1,"value":null}]}])");
    EXPECT_EQ(query(s, R"({"measurement":"n","field":"v","agg":"p50"})"),
              R"([{"tags":{},"type":"float","points":[{"ts":1,"value":null}]}])");
}

// The reference decodes every point and folds it one by one; the query uses block summaries
// where it may. On shuffled, duplicated and NaN data they must agree bit for bit (integer values
// keep sums exact whatever the association).
TEST(Query, MatchesDecodeEverythingReference) {
    // The fixed seed gives the same data on every run, so a mismatch can be repeated.
    std::mt19937_64 rng(42);
    SharedStore s;
    // The 600 rows and their duplicates spread over six series (three hosts, two dc values),
    // roughly 120 points each, so blocks of 8 give every series many summaries.
    s.store.block_points = 8;
    const char* hosts[] = {"a", "b", "c"};
    for (int i = 0; i < 600; ++i) {
        // Mostly increasing with late and early points, so that many blocks fit in one bucket.
        int64_t ts = i / 2 - 100 + static_cast<int64_t>(rng() % 7) - 3;
        Point p = Point::make("m", ts);
        p.tag("host", hosts[rng() % 3]).tag("dc", rng() % 2 ? "x" : "y");
        // The cast to signed must come before the subtraction, since an unsigned result below
        // 100000 would wrap. Values run from -100000 to 100000.
        double v = static_cast<double>(static_cast<int64_t>(rng() % 200001) - 100000);
        if (rng() % 5 == 0) v = std::nan("");
        p.field_float("v", v);
        s.store.append_point(p);
        if (rng() % 5 == 0) s.store.append_point(p);  // exact duplicate
    }
    const char* aggs[] = {"mean", "sum", "min", "max", "count", "first", "last", "distinct", "rate", "p90", "p0"};
    // Eight points of one series span about 20 time units. Interval 50 can hold whole blocks,
    // interval 7 cuts through them, and the range 13 to 170 cuts blocks at its ends.
    struct Range {
        int64_t start, end;
        std::optional<int64_t> interval;
    } ranges[] = {{kDefaultStart, kDefaultEnd, std::nullopt}, {-50, 250, 50}, {0, 300, 7}, {13, 170, std::nullopt}};
    for (const char* name : aggs) {
        Aggregation agg = *parse_query_agg(name, std::nullopt).agg;
        for (const auto& r : ranges) {
            // Ordered maps make the reference walk hosts and buckets in ascending order, the order
            // in which the reply is read below.
            std::map<std::string, std::map<int64_t, BucketAccumulator>> ref;
            for (const auto& [key, ser] : s.store.numeric) {
                // Tags in the key are sorted by name, so dc comes first and host second, although
                // host was added first.
                std::string g = key.tags[1].second;  // host
                // Creates the group even when no point is in range, as the query does for a
                // matching series.
                auto& buckets = ref[g];
                std::vector<gorilla::TimedValue> pts;
                collect_points(ser, r.start, r.end, pts);
                for (const auto& p : pts) {
                    int64_t b = r.interval ? bucket_floor(p.ts, *r.interval) : r.start;
                    // Series are added in the store's own order, because for equal timestamps
                    // first and last depend on which point was added first.
                    buckets.try_emplace(b, agg.needs_values()).first->second.add(p.ts, p.value);
                }
            }
            std::string req = R"({"measurement":"m","field":"v","group_by":["host"],"agg":")" + std::string(name) +
                              "\",\"start\":" + std::to_string(r.start) + ",\"end\":" + std::to_string(r.end) +
                              (r.interval ? ",\"interval\":" + std::to_string(*r.interval) : std::string()) + "}";
            auto got = handle_query(s, doc(req));
            ASSERT_TRUE(got);
            // The size checks are ASSERTs because the loops below index the reply by position.
            ASSERT_EQ(got->size(), ref.size());
            size_t gi = 0;
            for (const auto& [g, buckets] : ref) {
                const auto& pts = got->as_array()[gi++].get("points")->as_array();
                ASSERT_EQ(pts.size(), buckets.size()) << req;
                size_t bi = 0;
                for (const auto& [b, acc] : buckets) {
                    const auto& pt = pts[bi++];
                    // Without an interval the reference bucket is keyed by the range start, but
                    // the reply carries the time of the first point.
                    EXPECT_EQ(*pt.get("ts")->as_i64(), r.interval ? b : acc.first_ts()) << req;
                    double want = acc.finish(agg);
                    const auto* v = pt.get("value");
                    if (!std::isfinite(want)) {
                        EXPECT_TRUE(v->is_null()) << req;
                    } else {
                        ASSERT_TRUE(v->is_number()) << req;
                        // Comparing bits also tells 0.0 from -0.0, which == would treat as equal.
                        EXPECT_EQ(std::bit_cast<uint64_t>(*v->as_f64()), std::bit_cast<uint64_t>(want)) << req;
                    }
                }
            }
        }
    }
}

// A block whose earliest point is NaN has a NaN min and max in its summary; folding that
// summary would hide the block's other values from min and max.
TEST(Query, BlockStartingWithNanIsNotFoldedFromItsSummary) {
    SharedStore s;
    s.store.block_points = 2;
    // The blocks hold (5, 6) and (NaN, -7). The minimum -7 sits behind the NaN, so it is found by
    // reading the second block's points.
    write(s, "m v=5 0\nm v=6 1\nm v=nan 2\nm v=-7 3");
    // Without two finished blocks no summary would be involved and the test would prove nothing.
    ASSERT_EQ(s.store.numeric.begin()->second.blocks.size(), 2u);
    EXPECT_EQ(query(s, R"({"measurement":"m","field":"v","agg":"min"})"),
              R"([{"tags":{},"type":"float","points":[{"ts":0,"value":-7.0}]}])");
    EXPECT_EQ(query(s, R"({"measurement":"m","field":"v","agg":"max"})"),
              R"([{"tags":{},"type":"float","points":[{"ts":0,"value":6.0}]}])");
}

TEST(Accumulator, EqualTimestampsFirstAddedIsFirstLastAddedIsLast) {
    // First, last and rate work without stored values, so false is enough here; distinct and
    // percentile below need true.
    BucketAccumulator a(false);
    a.add(5, 1.0);
    a.add(5, 2.0);
    a.add(5, 3.0);
    EXPECT_EQ(a.finish({AggKind::First, 0}), 1.0);
    EXPECT_EQ(a.finish({AggKind::Last, 0}), 3.0);
    // All three points share one time, so the rate has no time span to divide by and is 0.
    EXPECT_EQ(a.finish({AggKind::Rate, 0}), 0.0);
    BucketAccumulator d(true);
    for (double v : {1.0, 1.0, 2.0, 0.0, -0.0}) d.add(1, v);
    // 1, 2, 0.0 and -0.0 make four: the two zeros count as different values.
    EXPECT_EQ(d.finish({AggKind::Distinct, 0}), 4.0);
    // NaN values sort consistently (last) instead of breaking the sort.
    BucketAccumulator p(true);
    // Sorted, the values are 1, 2, 3, NaN. p50 has rank 1.5 and gives 2.5, while p100 lands on the
    // NaN.
    for (double v : {3.0, std::nan(""), 1.0, 2.0}) p.add(1, v);
    EXPECT_EQ(p.finish({AggKind::Percentile, 0}), 1.0);
    EXPECT_EQ(p.finish({AggKind::Percentile, 50}), 2.5);
    EXPECT_TRUE(std::isnan(p.finish({AggKind::Percentile, 100})));
}

}  // namespace
}  // namespace tsdb
