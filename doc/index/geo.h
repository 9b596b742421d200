// Geographic points, shapes and the geo index of one point field.
//
// geo::parse_point is the one point reader of the system (filter operands, document values, the
// geo index, the $near distance order). GeoIndex files each document under the 9-character
// Geohash of its point and answers region scans with a superset of the documents in the region;
// it persists in a ".geoidx" file of its own, mapped read-only, with recent changes in memory.
//
// Callers: the filter compiler and evaluator (doc/index/query.h), candidate selection, the collection's
// write paths (insert, update, delete, batch append) and the collection open and checkpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/document.h"

namespace tavri {

struct GeoPoint {
    double lon = 0;
    double lat = 0;
    bool operator==(const GeoPoint&) const = default;
};

struct GeoCircle {
    GeoPoint centre;
    double radius_m = 0;
};
struct GeoBox {
    double min_lon = 0, min_lat = 0, max_lon = 0, max_lat = 0;
};
struct GeoPolygon {
    std::vector<GeoPoint> outer;
    std::vector<std::vector<GeoPoint>> holes;
};

// A shape of $geoWithin: circle (metres), inclusive box (no antimeridian wrap) or polygon.
struct GeoShape {
    using Circle = GeoCircle;
    using Box = GeoBox;
    using Polygon = GeoPolygon;
    std::variant<GeoCircle, GeoBox, GeoPolygon> shape;
};

struct GeoRegionCircle {
    double lon = 0, lat = 0, radius_m = 0;
};
struct GeoRegionBox {
    GeoPoint lower_left, upper_right;
};
struct GeoRegionPolygon {
    std::vector<GeoPoint> points;
};

// The region of a geo index scan.
struct GeoRegion {
    using Circle = GeoRegionCircle;
    using Box = GeoRegionBox;
    using Polygon = GeoRegionPolygon;
    std::variant<GeoRegionCircle, GeoRegionBox, GeoRegionPolygon> region;
};

namespace geo {

// Metres per radian of the distance formula (mean Earth radius).
inline constexpr double kEarthRadiusM = 6371008.8;

// [lon, lat], a GeoJSON Point, or {lon|lng, lat}; finite numbers, |lon| <= 180, |lat| <= 90.
std::optional<GeoPoint> parse_point(const base::Document& v);
// parse_point, failing with the "expected a point ..." message.
std::expected<GeoPoint, std::string> require_point(const base::Document& v);
// One ring: at least 3 points after dropping a closing point equal to the first.
std::expected<std::vector<GeoPoint>, std::string> parse_ring(const base::Document& v);
// A GeoJSON Polygon object: outer ring then holes; the outer ring spans at most 180° longitude.
std::expected<GeoShape, std::string> parse_polygon(const base::Document& v);

// Great-circle distance in metres.
double haversine_m(const GeoPoint& a, const GeoPoint& b);
// Even-odd rule of a point in a ring (plain lon/lat coordinates).
bool point_in_ring(const GeoPoint& p, const std::vector<GeoPoint>& ring);
// The point lies in the shape (inclusive box, haversine circle, polygon minus holes).
bool point_in_shape(const GeoPoint& p, const GeoShape& shape);
// Order of $near results: a's point is nearer to the centre than b's; no point sorts last.
bool distance_less(std::string_view path, const GeoPoint& centre, const base::Document& a, const base::Document& b);

// Geohash text of the point with that many characters (0 gives one character).
std::string geohash_encode(double lon, double lat, unsigned precision);

}  // namespace geo

// Geo index of one point field; no lock of its own (the collection's geo lock guards it).
class GeoIndex {
public:
    GeoIndex();
    ~GeoIndex();
    GeoIndex(GeoIndex&&) noexcept;
    GeoIndex& operator=(GeoIndex&&) noexcept;

    // An empty index that is never written.
    static GeoIndex make_new() { return GeoIndex(); }
    // An empty index that write_file writes to `path`.
    static GeoIndex with_path(std::string path);
    // Maps and checks an existing file; invalid data errors name the file kind.
    static std::expected<GeoIndex, std::string> open_file(const std::string& path);

    // Files the document under its point (moving it when it had one); nothing when the value is
    // absent or no point. Never fails.
    void insert(uint64_t id, const base::Document* value);
    void remove(uint64_t id);
    // Ascending candidate ids, a superset of the documents inside the region; nothing when the
    // region needs more than 64 probe cells even at precision 1.
    std::optional<std::vector<uint64_t>> scan_region(const GeoRegion& region) const;
    // Merges file and memory into a fresh file (atomic replace, 0600); on failure the index is
    // unchanged and the error returned. Succeeds at once without a path or without changes.
    std::expected<void, std::string> write_file();

    bool dirty() const;
    const std::string& path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavri
