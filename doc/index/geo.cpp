// Points, shapes, distances, Geohash and the geo index.
#include "doc/index/geo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byte_order.h"
#include "base/file.h"
#include "base/json.h"

namespace tavri {

namespace geo {

namespace {

// Accepts a null pointer, so the result of a member lookup can be passed straight in; NaN and
// infinity count as no number.
std::optional<double> num(const base::Document* d) {
    if (!d || !d->is_number()) return std::nullopt;
    auto v = d->as_f64();
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// The limits are inclusive: longitudes 180 and -180 are both accepted and stay different values.
std::optional<GeoPoint> checked(std::optional<double> lon, std::optional<double> lat) {
    if (!lon || !lat) return std::nullopt;
    if (std::fabs(*lon) > 180 || std::fabs(*lat) > 90) return std::nullopt;
    return GeoPoint{*lon, *lat};
}

// The digits are in ascending character order, so hashes compared as text sort like the bit
// strings they stand for. The prefix scans and the sorted file depend on this.
const char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";

}  // namespace

std::optional<GeoPoint> parse_point(const base::Document& v) {
    if (v.is_array()) {
        const auto& a = v.as_array();
        // Exactly two elements are required, so a position with a third value such as an altitude
        // is refused.
        if (a.size() != 2 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
        return checked(num(&a[0]), num(&a[1]));
    }
    if (!v.is_object()) return std::nullopt;
    const base::Document* coords = v.get("coordinates");
    // Once "coordinates" is an array, the object is judged as GeoJSON alone; a wrong type does not
    // fall back to lon and lat.
    if (coords && coords->is_array()) {
        const base::Document* t = v.get("type");
        if (!t || !t->is_string() || t->as_string() != "Point") return std::nullopt;
        const auto& a = coords->as_array();
        if (a.size() != 2) return std::nullopt;
        return checked(num(&a[0]), num(&a[1]));
    }
    const base::Document* lon = v.get("lon");
    // "lng" is tried only when "lon" is absent. A "lon" that is present but not a number makes the
    // point invalid.
    if (!lon) lon = v.get("lng");
    return checked(num(lon), num(v.get("lat")));
}

std::expected<GeoPoint, std::string> require_point(const base::Document& v) {
    if (auto p = parse_point(v)) return *p;
    return std::unexpected("expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got " + v.to_json());
}

std::expected<std::vector<GeoPoint>, std::string> parse_ring(const base::Document& v) {
    if (!v.is_array()) return std::unexpected(std::string("Polygon ring must be an array of [lon, lat] points"));
    std::vector<GeoPoint> ring;
    for (const auto& e : v.as_array()) {
        auto p = require_point(e);
        if (!p) return std::unexpected(p.error());
        ring.push_back(*p);
    }
    // point_in_ring joins the last point to the first itself, so the closing point is dropped. A,
    // B, C, A becomes three points and passes; A, B, A becomes two and is refused below.
    if (ring.size() >= 2 && ring.back() == ring.front()) ring.pop_back();
    if (ring.size() < 3) return std::unexpected(std::string("Polygon ring needs at least 3 distinct points"));
    return ring;
}

std::expected<GeoShape, std::string> parse_polygon(const base::Document& v) {
    const base::Document* coords = v.get("coordinates");
    if (!coords || !coords->is_array()) return std::unexpected(std::string("Polygon needs a 'coordinates' array of rings"));
    if (coords->as_array().empty()) return std::unexpected(std::string("Polygon needs at least an exterior ring"));
    GeoShape::Polygon poly;
    bool first = true;
    for (const auto& r : coords->as_array()) {
        auto ring = parse_ring(r);
        if (!ring) return std::unexpected(ring.error());
        // Position alone decides the role: the first ring is the outer one, and each later ring is
        // a hole.
        if (first) poly.outer = std::move(*ring);
        else poly.holes.push_back(std::move(*ring));
        first = false;
    }
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : poly.outer) {
        lo = std::min(lo, p.lon);
        hi = std::max(hi, p.lon);
    }
    // The ring test works on plain coordinates. A ring meant to cross the antimeridian from 170 to
    // -170 measures 340 degrees wide here, and would be taken as the long way round.
    if (hi - lo > 180)
        return std::unexpected(std::string(
            "Polygon spanning more than 180\xC2\xB0 of longitude is ambiguous \xE2\x80\x94 split it at the antimeridian"));
    GeoShape s;
    s.shape = std::move(poly);
    return s;
}

// The factor k turns degrees into radians, and the final factor is twice kEarthRadiusM. One degree
// along a meridian gives about 111195 m. Longitudes need no wrapping because the squared sine
// repeats: 179 and -179 differ by 358 degrees but count as 2.
double haversine_m(const GeoPoint& a, const GeoPoint& b) {
    const double k = 0.017453292519943295;
    double dlat = (a.lat - b.lat) * k, dlon = (a.lon - b.lon) * k;
    double s1 = std::sin(dlat / 2), s2 = std::sin(dlon / 2);
    double h = s1 * s1 + std::cos(a.lat * k) * std::cos(b.lat * k) * s2 * s2;
    // Rounding can lift h just above 1 for nearly opposite points, and asin would then return NaN.
    return std::asin(std::sqrt(std::min(1.0, h))) * 12742017.6;
}

// Counts the ring edges that a ray running east from the point crosses; an odd count means inside.
// In a square from 0 to 10, the point (5, 5) crosses just the edge at longitude 10.
bool point_in_ring(const GeoPoint& p, const std::vector<GeoPoint>& ring) {
    bool inside = false;
    size_t n = ring.size();
    // j trails i by one, starting at the last point, so the first edge closes the ring. For an
    // empty ring n - 1 wraps, but the loop body never runs.
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const auto& a = ring[i];
        const auto& b = ring[j];
        // An end point level with p counts as not above it, so a ray through a vertex is not
        // counted twice. The first test also ensures that the two latitudes differ before the
        // division.
        if ((a.lat > p.lat) != (b.lat > p.lat) && p.lon < (p.lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat) + a.lon)
            inside = !inside;
    }
    return inside;
}

bool point_in_shape(const GeoPoint& p, const GeoShape& shape) {
    if (auto* c = std::get_if<GeoShape::Circle>(&shape.shape)) return haversine_m(p, c->centre) <= c->radius_m;
    if (auto* b = std::get_if<GeoShape::Box>(&shape.shape))
        return b->min_lon <= p.lon && p.lon <= b->max_lon && b->min_lat <= p.lat && p.lat <= b->max_lat;
    const auto& poly = std::get<GeoShape::Polygon>(shape.shape);
    if (poly.outer.empty() || !point_in_ring(p, poly.outer)) return false;
    for (const auto& h : poly.holes)
        if (!h.empty() && point_in_ring(p, h)) return false;
    return true;
}

// Walks the dotted path through nested objects in both documents and compares the distances. A
// missing step, a non-object on the way or an invalid point gives infinity. Two such documents are
// then equivalent, as a sort comparator needs. Both distances are worked out anew on each call.
bool distance_less(std::string_view path, const GeoPoint& centre, const base::Document& a, const base::Document& b) {
    auto dist = [&](const base::Document& d) {
        const base::Document* cur = &d;
        size_t start = 0;
        while (cur) {
            size_t dot = path.find('.', start);
            auto seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            cur = cur->is_object() ? cur->as_object().find(seg) : nullptr;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        if (!cur) return std::numeric_limits<double>::infinity();
        auto p = parse_point(*cur);
        return p ? haversine_m(*p, centre) : std::numeric_limits<double>::infinity();
    };
    return dist(a) < dist(b);
}

// Halves the longitude and latitude ranges in turn, longitude first, and emits one character per
// five bits. For longitude 10, latitude 50 the first bits are 1, 1, 0, 1, 0, which make 26 and so
// the character "u".
std::string geohash_encode(double lon, double lat, unsigned precision) {
    if (precision == 0) precision = 1;
    double lon_lo = -180, lon_hi = 180, lat_lo = -90, lat_hi = 90;
    std::string out;
    out.reserve(precision);
    bool even = true;
    int bit = 0, ch = 0;
    while (out.size() < precision) {
        if (even) {
            double mid = (lon_lo + lon_hi) / 2;
            // A point on the dividing line goes to the upper half, so neighbouring cells never
            // share a point.
            if (lon >= mid) {
                ch = ch * 2 + 1;
                lon_lo = mid;
            } else {
                ch = ch * 2;
                lon_hi = mid;
            }
        } else {
            double mid = (lat_lo + lat_hi) / 2;
            if (lat >= mid) {
                ch = ch * 2 + 1;
                lat_lo = mid;
            } else {
                ch = ch * 2;
                lat_hi = mid;
            }
        }
        even = !even;
        if (++bit == 5) {
            out.push_back(kAlphabet[ch]);
            bit = 0;
            ch = 0;
        }
    }
    return out;
}

}  // namespace geo

// ---- GeoIndex ----

namespace {

// The header is a 4-byte tag, a 4-byte version and an 8-byte record count. A record is 9 hash
// characters and an 8-byte id, sorted by hash and then id.
constexpr size_t kHeader = 16;
constexpr size_t kRecord = 17;


// Converting a double that does not fit the integer type is undefined, so NaN and negative values
// become 0 and huge ones the maximum before the cast.
uint64_t to_count(double x) {
    if (std::isnan(x) || x <= 0) return 0;
    if (x >= 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(std::floor(x));
}

}  // namespace

// Two layers: a read-only mapped file, and recent changes in memory on top. cells and doc_cells
// mirror each other and must change together. An id filed in memory while a file is mapped is also
// in removed_in_file, so its old record stays hidden.
struct GeoIndex::Impl {
    // Ordered, so that all hashes sharing a prefix are neighbours and a scan can walk them as one
    // range.
    std::map<std::string, std::set<uint64_t>> cells;
    std::unordered_map<uint64_t, std::string> doc_cells;
    std::optional<base::MappedFile> file;
    uint64_t file_records = 0;
    std::unordered_set<uint64_t> removed_in_file;
    std::string path;
    bool dirty = false;

    // The view points into the mapping and lasts only as long as it does. This and record_id need
    // a mapped file and i below file_records.
    std::string_view record_hash(uint64_t i) const {
        return std::string_view(reinterpret_cast<const char*>(file->data()) + kHeader + i * kRecord, 9);
    }
    uint64_t record_id(uint64_t i) const {
        return base::load_native64(file->data() + kHeader + i * kRecord + 9);
    }
};

// Impl is incomplete in the header, so the members that destroy or move it are defined here. A
// moved-from index has no Impl and may only be destroyed or assigned to.
GeoIndex::GeoIndex() : impl_(std::make_unique<Impl>()) {}
GeoIndex::~GeoIndex() = default;
GeoIndex::GeoIndex(GeoIndex&&) noexcept = default;
GeoIndex& GeoIndex::operator=(GeoIndex&&) noexcept = default;

GeoIndex GeoIndex::with_path(std::string path) {
    GeoIndex g;
    g.impl_->path = std::move(path);
    return g;
}

bool GeoIndex::dirty() const { return impl_->dirty; }
const std::string& GeoIndex::path() const { return impl_->path; }

std::expected<GeoIndex, std::string> GeoIndex::open_file(const std::string& path) {
    auto m = base::MappedFile::open(path);
    if (!m) return std::unexpected(m.error().text());
    const uint8_t* d = m->data();
    size_t n = m->size();
    // The size is tested first so that the tag, version and count reads below stay within the
    // mapping.
    if (n < kHeader || std::memcmp(d, "TAGE", 4) != 0) return std::unexpected(std::string("not a .geoidx file"));
    uint32_t version;
    std::memcpy(&version, d + 4, 4);
    if (version != 1) return std::unexpected(std::string("unsupported .geoidx version"));
    uint64_t count = base::load_native64(d + 8);
    // Dividing avoids the overflow that count * kRecord could hit with a huge count. A 50-byte
    // file has room for (50 - 16) / 17 = 2 records. The sort order of the records is not checked,
    // though scans rely on it.
    if (count > (n - kHeader) / kRecord) return std::unexpected(std::string(".geoidx truncated"));
    GeoIndex g;
    g.impl_->path = path;
    g.impl_->file_records = count;
    g.impl_->file = std::move(*m);
    return g;
}

void GeoIndex::remove(uint64_t id) {
    auto& s = *impl_;
    auto it = s.doc_cells.find(id);
    if (it != s.doc_cells.end()) {
        auto c = s.cells.find(it->second);
        if (c != s.cells.end()) {
            c->second.erase(id);
            if (c->second.empty()) s.cells.erase(c);
        }
        s.doc_cells.erase(it);
        s.dirty = true;
    }
    // The file cannot be edited, so the id is masked instead. It is not looked up first: even an
    // id without a record is noted and marks the index dirty, though only the first time.
    if (s.file && s.removed_in_file.insert(id).second) s.dirty = true;
}

void GeoIndex::insert(uint64_t id, const base::Document* value) {
    // Comes before the checks on the value, so a document whose new value has no point also loses
    // its old one.
    remove(id);
    if (!value) return;
    auto p = geo::parse_point(*value);
    if (!p) return;
    std::string hash = geo::geohash_encode(p->lon, p->lat, 9);
    impl_->cells[hash].insert(id);
    impl_->doc_cells[id] = std::move(hash);
    impl_->dirty = true;
}

// Turns the region into a bounding box, picks the finest cell size that covers it with few probes,
// and collects the ids under those cells from memory and file. The exact shape is never tested, so
// callers must filter the result.
std::optional<std::vector<uint64_t>> GeoIndex::scan_region(const GeoRegion& region) const {
    double min_lon, min_lat, max_lon, max_lat;
    if (auto* c = std::get_if<GeoRegion::Circle>(&region.region)) {
        // The distance uses 111195 m per degree of arc; the box must cover every point within the
        // radius, so it is built with a slightly smaller metres-per-degree figure (wider box).
        constexpr double kMetresPerDegree = 111000.0;
        double dlat = std::min(c->radius_m / kMetresPerDegree, 90.0);
        // Degrees of longitude shrink towards the poles, so the width is taken at the circle's
        // highest latitude. A radius of 111000 m at latitude 60 gives dlat 1, reach 61 and dlon
        // about 2.06. Near a pole the full circle of longitude is used, which also avoids dividing
        // by a cosine near zero.
        double reach = std::fabs(c->lat) + dlat;
        double dlon = reach >= 89.9 ? 180.0
                                    : std::min(c->radius_m / (kMetresPerDegree * std::cos(reach * M_PI / 180)), 180.0);
        // The longitudes may pass 180 on either side here; the probe loop wraps them.
        min_lon = c->lon - dlon;
        max_lon = c->lon + dlon;
        min_lat = std::max(c->lat - dlat, -90.0);
        max_lat = std::min(c->lat + dlat, 90.0);
    } else if (auto* b = std::get_if<GeoRegion::Box>(&region.region)) {
        min_lon = b->lower_left.lon;
        min_lat = b->lower_left.lat;
        max_lon = b->upper_right.lon;
        max_lat = b->upper_right.lat;
    } else {
        const auto& pts = std::get<GeoRegion::Polygon>(region.region).points;
        min_lon = min_lat = std::numeric_limits<double>::infinity();
        max_lon = max_lat = -std::numeric_limits<double>::infinity();
        for (const auto& p : pts) {
            min_lon = std::min(min_lon, p.lon);
            max_lon = std::max(max_lon, p.lon);
            min_lat = std::min(min_lat, p.lat);
            max_lat = std::max(max_lat, p.lat);
        }
    }
    unsigned prec = 0;
    double w = 0, h = 0;
    // Tries small cells first because they bring in fewer documents from outside the region.
    // Longitude gets the extra bit when the count is odd: precision 1 has cells of 45 by 45
    // degrees, precision 2 of 11.25 by 5.625.
    for (unsigned p = 9; p >= 1; --p) {
        unsigned bits = 5 * p;
        double cw = 360.0 / std::ldexp(1.0, static_cast<int>((bits + 1) / 2));
        double ch = 180.0 / std::ldexp(1.0, static_cast<int>(bits / 2));
        uint64_t nx = to_count((max_lon - min_lon) / cw), ny = to_count((max_lat - min_lat) / ch);
        // The 2 allows for the partly covered cells at both ends. A box of 100 by 20 degrees at
        // precision 2 gives 8 and 3, so 10 * 5 = 50 probes. The two limits of 62 come first so
        // that the sums and the product cannot overflow.
        if (nx <= 62 && ny <= 62 && (nx + 2) * (ny + 2) <= 64) {
            prec = p;
            w = cw;
            h = ch;
            break;
        }
    }
    // No value means that the region is too large to probe, which callers must not confuse with an
    // empty list.
    if (prec == 0) return std::nullopt;
    std::set<std::string> prefixes;
    double cur_lon = min_lon, cur_lat = min_lat;
    // Steps one cell at a time, row by row, and clamps the last step to the edge so that the final
    // cell is probed as well. The guard bounds the loop should the edge never be reached.
    for (int guard = 0; guard < 1000; ++guard) {
        // Wraps the longitude into -180 up to 180: 185 becomes -175. fmod keeps the sign, so -190
        // first gives -10, then 350, and ends as 170.
        double x = std::fmod(cur_lon + 180, 360);
        if (x < 0) x += 360;
        x -= 180;
        double y = std::clamp(cur_lat, -90.0, 90.0);
        prefixes.insert(geo::geohash_encode(x, y, prec));
        if (cur_lon >= max_lon) {
            if (cur_lat >= max_lat) break;
            cur_lat = std::min(cur_lat + h, max_lat);
            cur_lon = min_lon;
        } else {
            cur_lon = std::min(cur_lon + w, max_lon);
        }
    }
    std::set<uint64_t> ids;
    const auto& s = *impl_;
    for (const auto& pre : prefixes) {
        for (auto it = s.cells.lower_bound(pre); it != s.cells.end() && it->first.compare(0, pre.size(), pre) == 0; ++it)
            ids.insert(it->second.begin(), it->second.end());
        if (s.file && s.file_records > 0) {
            uint64_t lo = 0, hi = s.file_records;
            // Finds the first record not below the prefix. A prefix sorts before its longer
            // hashes, so all matches follow from there without a gap.
            while (lo < hi) {
                uint64_t mid = lo + (hi - lo) / 2;
                if (s.record_hash(mid) < std::string_view(pre)) lo = mid + 1;
                else hi = mid;
            }
            for (uint64_t i = lo; i < s.file_records && s.record_hash(i).substr(0, pre.size()) == pre; ++i) {
                uint64_t id = s.record_id(i);
                if (s.removed_in_file.empty() || !s.removed_in_file.count(id)) ids.insert(id);
            }
        }
    }
    return std::vector<uint64_t>(ids.begin(), ids.end());
}

std::expected<void, std::string> GeoIndex::write_file() {
    auto& s = *impl_;
    if (s.path.empty()) return {};
    // Without a mapped file the write goes ahead even when nothing changed, so a new, empty index
    // still gets its file.
    if (s.file && !s.dirty) return {};
    std::string out;
    out.append("TAGE", 4);
    uint32_t version = 1;
    out.append(reinterpret_cast<const char*>(&version), 4);
    // Holds the place of the record count, which is known and filled in only after the merge.
    base::append_native64(out, 0);
    std::vector<std::pair<std::string, uint64_t>> mem;
    for (const auto& [hash, set] : s.cells)
        for (uint64_t id : set) mem.emplace_back(hash, id);
    size_t mi = 0;
    uint64_t count = 0;
    auto emit = [&](std::string_view hash, uint64_t id) {
        out.append(hash.data(), 9);
        base::append_native64(out, id);
        ++count;
    };
    uint64_t n = s.file ? s.file_records : 0;
    for (uint64_t i = 0; i < n; ++i) {
        std::string_view fh = s.record_hash(i);
        uint64_t fid = s.record_id(i);
        // Merges two sorted lists by hash and then id. With ids 3 and 7 in the file and 5 in
        // memory under one hash, the output is 3, 5, 7. A moved document appears once, because its
        // file record is masked.
        while (mi < mem.size() && (std::string_view(mem[mi].first) < fh ||
                                   (std::string_view(mem[mi].first) == fh && mem[mi].second < fid))) {
            emit(mem[mi].first, mem[mi].second);
            ++mi;
        }
        if (!s.removed_in_file.count(fid)) emit(fh, fid);
    }
    for (; mi < mem.size(); ++mi) emit(mem[mi].first, mem[mi].second);
    std::memcpy(out.data() + 8, &count, 8);
    // Nothing in the index has changed up to here. If the write or the reopening fails, the old
    // mapping and the pending changes still describe the same documents.
    if (auto w = base::atomic_write_file(s.path, out, 0600); !w) return std::unexpected(w.error().text());
    auto m = base::MappedFile::open(s.path);
    if (!m) return std::unexpected(m.error().text());
    s.file = std::move(*m);
    s.file_records = count;
    // The new file now holds these entries. The masks have to go too, or they would hide the
    // current records of documents that had moved.
    s.cells.clear();
    s.doc_cells.clear();
    s.removed_in_file.clear();
    s.dirty = false;
    return {};
}

}  // namespace tavri
