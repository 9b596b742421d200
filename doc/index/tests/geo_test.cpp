/*
 * Exercises point parsing, region scans and the saved form of GeoIndex. Points go in under an id
 * as JSON values, a scan returns the candidate ids or nothing when it declines the region, and the
 * tests look for single ids in that answer. A scan may return ids outside the circle but must not
 * miss one inside it, so the randomized test compares in that direction alone.
 */
#include "doc/tests/support/fixtures.h"
#include "doc/index/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "base/file.h"
#include "base/json.h"

using namespace tavri;

using test::J;
using test::TempDir;

namespace {



// Longitude comes first; the radius is in metres, as it is compared with haversine_m.
GeoRegion circle(double lon, double lat, double r) { return GeoRegion{GeoRegionCircle{lon, lat, r}}; }

// A declined scan also gives false, so a negative check by itself does not show that the scan ran.
bool has(const std::optional<std::vector<uint64_t>>& ids, uint64_t id) {
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

TEST(GeoPointTest, ParseForms) {
    EXPECT_TRUE(geo::parse_point(J("[10, 20]")).has_value());
    EXPECT_TRUE(geo::parse_point(J(R"({"type":"Point","coordinates":[1,2]})")).has_value());
    EXPECT_FALSE(geo::parse_point(J(R"({"type":"Polygon","coordinates":[1,2]})")).has_value());
    // Refused although lon and lat are present, so they do not rescue an object with untyped
    // coordinates.
    EXPECT_FALSE(geo::parse_point(J(R"({"coordinates":[1,2],"lon":1,"lat":2})")).has_value());
    EXPECT_TRUE(geo::parse_point(J(R"({"lng":1,"lat":2})")).has_value());
    EXPECT_FALSE(geo::parse_point(J("[200, 0]")).has_value());
    EXPECT_FALSE(geo::parse_point(J(R"(["1","2"])")).has_value());
    // One degree of latitude on the sphere, about 111195 m.
    EXPECT_NEAR(geo::haversine_m({0, 0}, {0, 1}), 111195, 1);
}

// The scan must return every point the distance test accepts; the cover box is built so that
// the index is a superset of the scan, also east-west where the degree is widest.
TEST(GeoIndexTest, CircleScanIsSupersetOfDistanceTest) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-89.9, 89.9), off(-0.2, 0.2), rad(100, 30000);
    for (int round = 0; round < 200; ++round) {
        GeoIndex g;
        double clon = lon(rng), clat = lat(rng), r = rad(rng);
        std::vector<GeoPoint> pts;
        for (uint64_t i = 0; i < 60; ++i) {
            // Offsets reach 0.4 degrees in longitude and 0.2 in latitude, so points fall on both
            // sides of the radius; the clamp keeps them within valid coordinates.
            GeoPoint p{std::clamp(clon + off(rng) * 2, -180.0, 180.0), std::clamp(clat + off(rng), -90.0, 90.0)};
            pts.push_back(p);
            base::Document v(base::Array{base::Document(p.lon), base::Document(p.lat)});
            g.insert(i, &v);
        }
        auto ids = g.scan_region(circle(clon, clat, r));
        ASSERT_TRUE(ids.has_value());
        for (uint64_t i = 0; i < pts.size(); ++i) {
            if (geo::haversine_m(pts[i], {clon, clat}) <= r) {
                EXPECT_TRUE(has(ids, i)) << clon << "," << clat << " r " << r;
            }
        }
    }
    // A point due east at 99.9% of the radius, at the equator.
    GeoIndex g;
    double r = 50000;
    // 50000 / 111195 * 0.999 is about 0.4492 degrees, just inside the circle, where a box slightly
    // too narrow would lose the point.
    double dlon = r / 111195.0 * 0.999;
    base::Document p(base::Array{base::Document(dlon), base::Document(0.0)});
    g.insert(1, &p);
    EXPECT_TRUE(has(g.scan_region(circle(0, 0, r)), 1));
}

TEST(GeoIndexTest, MoveRemoveAndTooLarge) {
    GeoIndex g;
    auto a = J("[10, 10]"), b = J("[-50, -20]");
    g.insert(1, &a);
    EXPECT_TRUE(has(g.scan_region(circle(10, 10, 100)), 1));
    // Inserting under a known id moves the point: the old place must stop answering.
    g.insert(1, &b);
    EXPECT_FALSE(has(g.scan_region(circle(10, 10, 100)), 1));
    EXPECT_TRUE(has(g.scan_region(circle(-50, -20, 100)), 1));
    g.remove(1);
    EXPECT_FALSE(has(g.scan_region(circle(-50, -20, 100)), 1));
    EXPECT_TRUE(g.scan_region(GeoRegion{GeoRegionBox{{-180, -90}, {180, 90}}}).has_value());
    // 405 degrees of longitude is more than a full turn and is declined, while the whole world
    // above, 360 degrees wide, is scanned.
    EXPECT_FALSE(g.scan_region(GeoRegion{GeoRegionBox{{-200, -90}, {205, 90}}}).has_value());
}

TEST(GeoIndexTest, FileRoundTripAndDamage) {
    TempDir dir;
    std::string path = dir.path + "/c.loc.geoidx";
    GeoIndex g = GeoIndex::with_path(path);
    auto a = J("[1, 1]"), b = J("[2, 2]");
    g.insert(1, &a);
    g.insert(2, &b);
    ASSERT_TRUE(g.write_file().has_value());
    EXPECT_FALSE(g.dirty());
    g.remove(1);
    // About one metre east of the removed point, so it lies well inside the 1000 m circle.
    auto c = J("[1.00001, 1]");
    g.insert(3, &c);
    auto before = g.scan_region(circle(1, 1, 1000));
    EXPECT_FALSE(has(before, 1));
    EXPECT_TRUE(has(before, 3));
    ASSERT_TRUE(g.write_file().has_value());
    EXPECT_EQ(g.scan_region(circle(1, 1, 1000)), before);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto opened = GeoIndex::open_file(path);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->scan_region(circle(1, 1, 1000)), before);

    auto bytes = base::read_file(path);
    // Fifteen bytes are not recognised as an index at all; a file short of its last byte is
    // recognised and then fails as truncated.
    ASSERT_TRUE(base::write_file(path, bytes->substr(0, 15)).has_value());
    EXPECT_EQ(GeoIndex::open_file(path).error(), "not a .geoidx file");
    ASSERT_TRUE(base::write_file(path, bytes->substr(0, bytes->size() - 1)).has_value());
    EXPECT_EQ(GeoIndex::open_file(path).error(), ".geoidx truncated");
    // Unchanged and without a path: nothing to do.
    EXPECT_TRUE(GeoIndex().write_file().has_value());
}

}  // namespace
