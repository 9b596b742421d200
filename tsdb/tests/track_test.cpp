/*
 * Runs handle_distance_track on fixes appended straight to a SharedStore, with JSON requests and a
 * flag that selects a track (true) or distances (false). The helpers write the fixes, parse the
 * request and turn the answer or the error into text, so that whole responses can be compared.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "tsdb/src/lib.h"

namespace tsdb {
namespace {

// The parse result is dereferenced unchecked, so pass only valid JSON.
base::Document doc(const std::string& json) { return *base::parse_json(json); }

void fix(SharedStore& s, const char* host, int64_t ts, double lat, double lon) {
    Point p = Point::make("gps", ts);
    // Both coordinates go into one point, so the two series share tags and timestamp, which
    // pairing and joining them relies on.
    p.tag("host", host).field_float("lat", lat).field_float("lon", lon);
    s.store.append_point(p);
}

std::string run(SharedStore& s, const std::string& json, bool track) {
    auto r = handle_distance_track(s, doc(json), track);
    return r ? base::to_json(*r) : "error: " + r.error();
}

TEST(Distance, OneDegreeOfLatitudeAndBuckets) {
    SharedStore s;
    fix(s, "a", 59000, 0, 0);
    fix(s, "a", 61000, 1, 0);
    auto r = handle_distance_track(s, doc(R"({"measurement":"gps"})"), false);
    ASSERT_TRUE(r);
    const auto& pt = r->as_array()[0].get("points")->as_array()[0];
    // A distance is stamped with the later of its two fixes; the first fix has no predecessor and
    // yields no point.
    EXPECT_EQ(*pt.get("ts")->as_i64(), 61000);
    // With equal longitudes the haversine formula reduces to the diameter times asin(sin(half the
    // latitude difference)), here about 111195 metres. The comparison is exact, so even a change
    // in rounding fails it.
    EXPECT_EQ(*pt.get("value")->as_f64(), 12742017.6 * std::asin(std::sin(0.5 * 0.017453292519943295)));
    EXPECT_EQ(base::to_json(*r->as_array()[0].get("tags")), "{}");
    // The distance belongs to the bucket of the later fix: 61000 falls in the one starting at
    // 60000. A fractional start is accepted.
    auto b = handle_distance_track(s, doc(R"({"measurement":"gps","interval":60000,"start":1000.5})"), false);
    EXPECT_EQ(*b->as_array()[0].get("points")->as_array()[0].get("ts")->as_i64(), 60000);
    EXPECT_EQ(run(s, R"({"measurement":1})", false), "error: distance/track requires a 'measurement'");
}

TEST(Distance, GroupsWithTooFewFixesStillAppear) {
    SharedStore s;
    fix(s, "a", 1, 0, 0);
    fix(s, "b", 1, 0, 0);
    fix(s, "b", 2, 0, 1);
    auto r = run(s, R"({"measurement":"gps","group_by":["host"]})", false);
    // Host a has a single fix and so no distance, yet its group is listed with empty points.
    EXPECT_TRUE(r.starts_with(R"([{"tags":{"host":"a"},"type":"float","points":[]},{"tags":{"host":"b"})")) << r;
}

TEST(Track, SimplificationKeepsOnlyFixesBeyondTolerance) {
    SharedStore s;
    // Three collinear fixes on the equator, then a detour well off the line.
    fix(s, "a", 1, 0, 0);
    fix(s, "a", 2, 0, 0.001);
    fix(s, "a", 3, 0, 0.002);
    std::string all = run(s, R"({"measurement":"gps","tolerance":0})", true);
    EXPECT_EQ(all, R"([{"tags":{"host":"a"},"points":[{"ts":1,"lat":0.0,"lon":0.0},{"ts":2,"lat":0.0,"lon":0.001},{"ts":3,"lat":0.0,"lon":0.002}]}])");
    // A negative tolerance acts like zero and keeps every fix.
    EXPECT_EQ(run(s, R"({"measurement":"gps","tolerance":-5})", true), all);
    // The middle fix lies on the line between its neighbours, so even a tiny tolerance drops it;
    // the two ends stay.
    EXPECT_EQ(run(s, R"({"measurement":"gps","tolerance":0.001})", true),
              R"([{"tags":{"host":"a"},"points":[{"ts":1,"lat":0.0,"lon":0.0},{"ts":3,"lat":0.0,"lon":0.002}]}])");
    fix(s, "a", 4, 0.01, 0.002);  // about 1.1 km north of the line's end
    auto kept = handle_distance_track(s, doc(R"({"measurement":"gps","tolerance":100})"), true);
    // Fix 3 is about 218 m off the line from fix 1 to fix 4, beyond the 100 m tolerance, so it
    // stays. Fix 2 lies on the line from 1 to 3 and goes.
    EXPECT_EQ(kept->as_array()[0].get("points")->size(), 3u);
}

}  // namespace
}  // namespace tsdb
