/*
 * Exercises rollups: definitions that condense finished time buckets of a source series into
 * derived series. rollup_add stores a definition, and refresh_rollups computes the buckets that
 * have ended by a given time, writing them under measurement@label with one field per aggregation.
 * A watermark per source series and interval records how far this has gone, so a repeated refresh
 * writes nothing twice. Time is passed in by the tests, which makes the results repeatable. The
 * later tests reopen or disturb the directory to check what is kept on disk and how failures are
 * reported.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "test_dir.h"
#include "tsdb/src/lib.h"

namespace tsdb {
namespace {

using testing::open_handle;
using testing::TestDir;

base::Document doc(const std::string& json) { return *base::parse_json(json); }

void write(SharedStore& s, std::vector<Point> pts) { ASSERT_TRUE(append_points(s, pts)); }

Point cpu(int64_t ts, double usage, const char* host = "a") {
    Point p = Point::make("cpu", ts);
    p.tag("host", host).field_float("usage", usage);
    return p;
}

// refresh_rollups takes the bare Store, so the caller must hold the lock. The result counts
// derived points: several aggregations of one bucket count once, but two labels count twice.
uint64_t refresh(SharedStore& s, int64_t now) {
    std::unique_lock lock(s.lock);
    auto r = refresh_rollups(s.store, now);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r.value_or(0);
}

std::string add(SharedStore& s, const std::string& json) {
    auto r = rollup_add(s, doc(json));
    return r ? base::to_json(*r) : "error: " + r.error();
}

// Interval 1 gives every timestamp its own bucket, and count then tells how many points are stored
// there. 1.0 means a bucket was written once; the aggregated values themselves are not checked.
std::string derived(SharedStore& s, const std::string& m, const std::string& field) {
    auto r = handle_query(s, doc(R"({"measurement":")" + m + R"(","field":")" + field +
                                 R"(","agg":"count","interval":1,"group_by":["host"]})"));
    return base::to_json(*r);
}

TEST(Rollups, RefreshWritesEndedBucketsOnce) {
    TestDir dir;
    auto h = open_handle(dir.path());
    ASSERT_EQ(add(*h, R"({"measurement":"cpu","interval":100,"label":"1m","aggs":["avg","p95"]})"), R"({"ok":true})");
    write(*h, {cpu(10, 1), cpu(110, 2), cpu(210, 3)});
    // At 250 the buckets 0 and 100 have ended, while 200 runs until 300.
    EXPECT_EQ(refresh(*h, 250), 2u);
    EXPECT_EQ(refresh(*h, 250), 0u);
    EXPECT_EQ(refresh(*h, 299), 0u);  // the bucket at 200 has not ended yet
    EXPECT_EQ(refresh(*h, 350), 1u);
    // The alias "avg" is stored under its canonical suffix, so the field is usage_mean.
    EXPECT_EQ(derived(*h, "cpu@1m", "usage_mean"),
              R"([{"tags":{"host":"a"},"type":"float","points":[{"ts":0,"value":1.0},{"ts":100,"value":1.0},{"ts":200,"value":1.0}]}])");
    EXPECT_EQ(derived(*h, "cpu@1m", "usage_p95"), derived(*h, "cpu@1m", "usage_mean"));
}

TEST(Rollups, WatermarksAreSharedAcrossLabelsAndStartFromTheEarliestBucket) {
    SharedStore s;
    ASSERT_EQ(add(s, R"({"measurement":"cpu","interval":1000,"label":"a","aggs":["sum"]})"), R"({"ok":true})");
    // Time -1 belongs to bucket -1000, which ends exactly at 0. A bucket whose end equals the
    // refresh time counts as finished.
    Point early = cpu(-1, 5);
    s.store.append_point(early);
    s.store.append_point(cpu(500, 1, "b"));
    EXPECT_EQ(refresh(s, 0), 1u);  // host a's bucket -1000; host b's bucket 0 is unfinished
    std::string key_b = watermark_key(SeriesKey::make("cpu", {{"host", "b"}}, "usage"), 1000);
    // A series with no finished bucket still gets a watermark, at the starting value.
    EXPECT_EQ(s.store.watermarks.at(key_b), kDefaultStart);
    // The watermark holds the start of the last finished bucket, not its end.
    EXPECT_EQ(s.store.watermarks.at(watermark_key(SeriesKey::make("cpu", {{"host", "a"}}, "usage"), 1000)), -1000);
    ASSERT_EQ(add(s, R"({"measurement":"cpu","interval":1000,"label":"b","aggs":["sum"]})"), R"({"ok":true})");
    // The watermark may move only after both labels are done; moving it after the first would
    // leave the second without this bucket.
    EXPECT_EQ(refresh(s, 1000), 2u);  // both labels compute host b's bucket 0 from the same watermark
    // Host a is missing because its bucket -1000 was already behind the shared watermark when
    // label b was added.
    EXPECT_EQ(derived(s, "cpu@b", "usage_sum"), R"([{"tags":{"host":"b"},"type":"float","points":[{"ts":0,"value":1.0}]}])");
}

TEST(Rollups, DefinitionValidationAndListing) {
    SharedStore s;
    // The cases share one store, and the listings below depend on their order. A missing label
    // becomes the interval plus "ms". When aggs is absent, is not a list or holds no strings,
    // mean, min, max and count are used.
    struct Case {
        const char* req;
        const char* reply;
    } cases[] = {
        {R"({"interval":1})", "error: rollup_add requires a 'measurement'"},
        {R"({"measurement":"m","interval":1.0})", "error: rollup_add requires an integer 'interval' (ms)"},
        {R"({"measurement":"m","interval":0})", "error: interval must be > 0"},
        {R"({"measurement":"m","interval":5,"aggs":["p150"]})", "error: unknown agg: p150"},
        {R"({"measurement":"m","interval":5,"aggs":["percentile"]})", "error: percentile requires 'p'"},
        {R"({"measurement":"m","interval":5,"aggs":["Mean"]})", "error: unknown agg: Mean"},
        {R"({"measurement":"m","interval":60000,"aggs":["p99","avg"]})", R"({"ok":true})"},
        {R"({"measurement":"m","interval":5,"label":"x","aggs":[1,2]})", R"({"ok":true})"},
        {R"({"measurement":"m","interval":7,"label":"y","aggs":"mean"})", R"({"ok":true})"},
        {R"({"measurement":"m","interval":9,"label":"x"})", R"({"ok":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(add(s, c.req), c.reply) << c.req;
    // The second definition labelled x replaced the first and moved to the end, so interval 9
    // comes last and 5 is gone. Refused requests left nothing behind.
    EXPECT_EQ(base::to_json(rollups_to_json(s.store.rollups)),
              R"([{"measurement":"m","label":"60000ms","interval":60000},{"measurement":"m","label":"y","interval":7},)"
              R"({"measurement":"m","label":"x","interval":9}])");
    EXPECT_EQ(rollups_text(s.store.rollups),
              R"([{"measurement":"m","label":"60000ms","interval":60000,"aggs":[{"Percentile":99.0},"Mean"]},)"
              R"({"measurement":"m","label":"y","interval":7,"aggs":["Mean","Min","Max","Count"]},)"
              R"({"measurement":"m","label":"x","interval":9,"aggs":["Mean","Min","Max","Count"]}])");
    // The suffix becomes part of a field name; whole percentiles drop their decimals, so 95 gives
    // p95 and not p95.0.
    EXPECT_EQ(agg_suffix({AggKind::Percentile, 99.9}), "p99.9");
    EXPECT_EQ(agg_suffix({AggKind::Percentile, 0.5}), "p0.5");
    EXPECT_EQ(agg_suffix({AggKind::Percentile, 95}), "p95");
}

TEST(Rollups, FileRoundTripsAndDamagedFileIsKeptAside) {
    TestDir dir;
    {
        auto h = open_handle(dir.path());
        ASSERT_EQ(add(*h, R"({"measurement":"cpu","interval":60000,"label":"1m","aggs":["mean","max","p95"]})"),
                  R"({"ok":true})");
        // Read while the store is still open: the definition is on disk by the time rollup_add
        // replies.
        EXPECT_EQ(base::read_file(dir.file("rollups.json")).value_or(""),
                  R"([{"measurement":"cpu","label":"1m","interval":60000,"aggs":["Mean","Max",{"Percentile":95.0}]}])");
    }
    auto h = open_handle(dir.path());
    ASSERT_EQ(h->store.rollups.size(), 1u);
    EXPECT_EQ(h->store.rollups[0].aggs[2], (Aggregation{AggKind::Percentile, 95}));
    // The parser also accepts a plain aggregation written as an object with null, and a
    // whole-number percentile. A bare "Percentile" is refused because it lacks its number.
    auto parsed = parse_rollups(R"([{"measurement":"m","label":"l","interval":5,"aggs":[{"Mean":null},{"Percentile":5}]}])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].aggs.size(), 2u);
    EXPECT_FALSE(parse_rollups(R"([{"measurement":"m","label":"l","interval":5,"aggs":["Percentile"]}])"));
    ASSERT_TRUE(base::write_file(dir.file("rollups.json"), "[{broken"));
    auto again = open_handle(dir.path());
    // A damaged file does not stop the store from opening; it starts without definitions, and the
    // old bytes remain readable under the .corrupt name.
    EXPECT_TRUE(again->store.rollups.empty());
    EXPECT_EQ(base::read_file(dir.file("rollups.json.corrupt")).value_or(""), "[{broken");
    EXPECT_EQ(add(*again, R"({"measurement":"m","interval":5})"), R"({"ok":true})");
    EXPECT_TRUE(std::filesystem::exists(dir.file("rollups.json")));
}

// Derived points and their watermarks become durable together: after a restart the next
// refresh neither repeats nor loses a bucket.
TEST(Rollups, RefreshSurvivesRestartWithoutDoubling) {
    TestDir dir;
    {
        auto h = open_handle(dir.path());
        ASSERT_EQ(add(*h, R"({"measurement":"cpu","interval":100,"label":"l","aggs":["count"]})"), R"({"ok":true})");
        write(*h, {cpu(10, 1), cpu(110, 2), cpu(210, 3)});
        EXPECT_EQ(refresh(*h, 250), 2u);
        // Written after the refresh, into the unfinished bucket 200, so it must survive the
        // restart separately from the derived points.
        write(*h, {cpu(260, 4)});
    }
    auto h = open_handle(dir.path());
    // Zero shows that the watermarks came back with the store; at 350 just bucket 200 is left to
    // compute.
    EXPECT_EQ(refresh(*h, 250), 0u);
    EXPECT_EQ(refresh(*h, 350), 1u);
    EXPECT_EQ(derived(*h, "cpu@l", "usage_count"),
              R"([{"tags":{"host":"a"},"type":"float","points":[{"ts":0,"value":1.0},{"ts":100,"value":1.0},{"ts":200,"value":1.0}]}])");
    // The raw series must still hold exactly its four points, so reopening neither dropped nor
    // repeated any.
    auto cnt = handle_query(*h, doc(R"({"measurement":"cpu","field":"usage","agg":"count"})"));
    EXPECT_EQ(base::to_json(*cnt), R"([{"tags":{},"type":"float","points":[{"ts":10,"value":4.0}]}])");
}

TEST(Rollups, FailedDefinitionWriteIsReportedAndNotKept) {
    TestDir dir;
    auto h = open_handle(dir.path());
    // A directory in its place makes the write fail for every user, even one whom file permissions
    // would not stop.
    std::filesystem::create_directory(dir.file("rollups.tmp"));  // the temporary file cannot be written
    EXPECT_TRUE(add(*h, R"({"measurement":"cpu","interval":100})").starts_with("error: rollup_add failed: "));
    // The definition must leave memory too, or the running store would hold one that a restart
    // loses.
    EXPECT_TRUE(h->store.rollups.empty());
}

TEST(Rollups, FailedCheckpointIsReported) {
    TestDir dir;
    auto h = open_handle(dir.path());
    ASSERT_EQ(add(*h, R"({"measurement":"cpu","interval":100,"aggs":["sum"]})"), R"({"ok":true})");
    write(*h, {cpu(10, 1)});
    // Installed after the setup, so the definition and the point are written normally. Returning 0
    // lets an operation proceed; another value is the errno it fails with.
    persist::set_fault_hook([](persist::FaultOp op, const std::string&) {
        return op == persist::FaultOp::SideWrite ? ENOSPC : 0;
    });
    std::unique_lock lock(h->lock);
    // Called directly because the refresh helper treats an error as a test failure. Bucket 0 has
    // ended by 1000, so there is something to checkpoint.
    auto r = refresh_rollups(h->store, 1000);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // hook in place for later tests.
    persist::set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("checkpoint failed: ")) << r.error();
}

}  // namespace
}  // namespace tsdb
