// Distance travelled (haversine, per group and bucket) and tracks (Ramer-Douglas-Peucker in a
// local flat projection) over paired latitude and longitude series.
#include <cmath>
#include <map>
#include <mutex>

#include "tsdb/src/lib.h"

namespace tsdb {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
// Twice the mean Earth radius of 6371008.8 m. The factor 2 of the haversine formula is folded in,
// so haversine multiplies by asin directly.
constexpr double kEarthDiameter = 12742017.6;
constexpr double kMetresPerDegLat = 110574.0;
// Holds at the equator. Elsewhere a degree of longitude is shorter by the cosine of the latitude,
// which simplify applies: at 60 degrees it is 111320 * 0.5 = 55660 m.
constexpr double kMetresPerDegLon = 111320.0;

// Great-circle distance in metres on a sphere. Two points one degree of latitude apart on the same
// meridian give about 111195 m.
double haversine(const JoinedPoint& a, const JoinedPoint& b) {
    double p1 = a.lat * kDegToRad;
    double p2 = b.lat * kDegToRad;
    double dp = (b.lat - a.lat) * kDegToRad;
    // The difference needs no wrapping at the 180th meridian: only the squared sine of its half is
    // used, and 359 degrees gives the same value there as 1 degree.
    double dl = (b.lon - a.lon) * kDegToRad;
    double s1 = std::sin(dp / 2);
    double s2 = std::sin(dl / 2);
    double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
    return kEarthDiameter * std::asin(std::sqrt(h));
}

// Returns a subset of the given fixes, in their order and with unchanged coordinates; the flat x
// and y serve only to measure. `fixes` must not be empty, because `n` is a divisor and `n - 1` an
// index. The tolerance is in metres.
std::vector<JoinedPoint> simplify(const std::vector<JoinedPoint>& fixes, double tolerance) {
    size_t n = fixes.size();
    double mean = 0;
    for (const auto& f : fixes) mean += f.lat;
    mean /= static_cast<double>(n);
    // One scale for the whole track, taken at its mean latitude, keeps the projection linear, so
    // straight lines can be compared by plain geometry.
    double coslat = std::cos(mean * kDegToRad);
    std::vector<double> x(n);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = fixes[i].lon * kMetresPerDegLon * coslat;
        y[i] = fixes[i].lat * kMetresPerDegLat;
    }
    std::vector<bool> keep(n, false);
    keep[0] = keep[n - 1] = true;
    // An explicit stack replaces recursion, so a long track whose splits are very uneven cannot
    // exhaust the call stack.
    std::vector<std::pair<size_t, size_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        auto [s, e] = stack.back();
        stack.pop_back();
        if (e <= s + 1) continue;
        double dx = x[e] - x[s];
        double dy = y[e] - y[s];
        double len = std::sqrt(dx * dx + dy * dy);
        size_t m = s + 1;
        // Starts below every possible distance, so that an interior point lying exactly on the
        // line still sets `best` to 0.
        double best = -1;
        for (size_t i = s + 1; i < e; ++i) {
            // When both ends coincide, as in a closed loop, there is no line and `len` would be a
            // zero divisor; the distance to the shared end is used instead. Otherwise this is the
            // perpendicular distance: for ends (0,0) and (10,0), the point (5,3) gives 30 / 10 =
            // 3.
            double d = len == 0 ? std::hypot(x[i] - x[s], y[i] - y[s])
                                : std::fabs(dy * x[i] - dx * y[i] + x[e] * y[s] - y[e] * x[s]) / len;
            if (d > best) {
                best = d;
                m = i;
            }
        }
        // A point exactly at the tolerance is dropped, along with the others between `s` and `e`.
        // Otherwise the farthest point is kept and both sides are examined again; each is shorter
        // than before, so the loop ends.
        if (best > tolerance) {
            keep[m] = true;
            stack.emplace_back(s, m);
            stack.emplace_back(m, e);
        }
    }
    std::vector<JoinedPoint> out;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(fixes[i]);
    return out;
}

}  // namespace

// Serves both operations with one reading of the request. A track reports each matching pair of
// series by itself and uses `tolerance`; a distance merges pairs by `group_by` and `interval`. The
// options of the other mode are read but have no effect.
std::expected<base::Document, std::string> handle_distance_track(SharedStore& s, const base::Document& req,
                                                                 bool track) {
    const base::Document* m = req.is_object() ? req.get("measurement") : nullptr;
    if (m == nullptr || !m->is_string()) return std::unexpected("distance/track requires a 'measurement'");
    TagList filters;
    if (const auto* t = req.get("tags"); t && t->is_object())
        for (const auto& [k, v] : t->as_object())
            if (v.is_string()) filters.emplace_back(k, v.as_string());
    std::vector<std::string> group_by;
    if (const auto* g = req.get("group_by"); g && g->is_array())
        for (const auto& v : g->as_array())
            if (v.is_string()) group_by.push_back(v.as_string());
    auto text = [&](const char* key, const char* def) {
        const auto* v = req.get(key);
        return v && v->is_string() ? v->as_string() : std::string(def);
    };
    std::string lat_field = text("lat_field", "lat");
    std::string lon_field = text("lon_field", "lon");
    int64_t start = integer_member(req, "start").value_or(kDefaultStart);
    int64_t end = integer_member(req, "end").value_or(kDefaultEnd);
    std::optional<int64_t> interval;
    if (auto v = integer_member(req, "interval"); v && *v > 0) interval = *v;
    double tolerance = 0;
    // A negative tolerance becomes 0, which turns simplification off. A value that is not finite
    // is ignored.
    if (const auto* v = req.get("tolerance"); v && v->is_number())
        if (auto f = v->as_f64(); f && std::isfinite(*f)) tolerance = std::max(0.0, *f);

    // Kept until the reply is built, because the pairs hold pointers to series and tags that are
    // followed further down.
    std::shared_lock lock(s.lock);
    auto pairs = s.store.pair_series(m->as_string(), lat_field, lon_field, filters);
    base::Array reply;
    if (track) {
        for (const auto& pr : pairs) {
            auto fixes = s.store.read_joined(*pr.lat, *pr.lon, start, end);
            // With fewer than three fixes there is no interior point to drop, and simplify must
            // not be given an empty list.
            if (tolerance > 0 && fixes.size() >= 3) fixes = simplify(fixes, tolerance);
            base::Object tags;
            for (const auto& [k, v] : *pr.tags) tags.insert_or_assign(k, base::Document(v));
            base::Array pts;
            for (const auto& f : fixes) {
                base::Object o;
                o.push_back_unchecked("ts", base::Document::integer(f.ts));
                o.push_back_unchecked("lat", base::Document::floating(f.lat));
                o.push_back_unchecked("lon", base::Document::floating(f.lon));
                pts.push_back(base::Document(std::move(o)));
            }
            base::Object g;
            g.push_back_unchecked("tags", base::Document(std::move(tags)));
            g.push_back_unchecked("points", base::Document(std::move(pts)));
            reply.push_back(base::Document(std::move(g)));
        }
        return base::Document(std::move(reply));
    }
    // Per group and bucket: the earliest end time of a segment, then the sum of metres.
    std::map<std::vector<std::string>, std::map<int64_t, std::pair<int64_t, double>>> groups;
    for (const auto& pr : pairs) {
        std::vector<std::string> gk;
        for (const auto& name : group_by) {
            std::string v;
            for (const auto& [k, val] : *pr.tags)
                if (k == name) {
                    v = val;
                    break;
                }
            gk.push_back(std::move(v));
        }
        // Creates the group even if the pair yields no segment, so it still appears in the reply
        // with an empty point list.
        auto& buckets = groups[gk];
        auto fixes = s.store.read_joined(*pr.lat, *pr.lon, start, end);
        // Starts at 1 because a segment needs two fixes. Segments join neighbours within one pair
        // only, so no distance is counted between different series of a group.
        for (size_t i = 1; i < fixes.size(); ++i) {
            double d = haversine(fixes[i - 1], fixes[i]);
            int64_t t2 = fixes[i].ts;
            // A segment counts wholly in the bucket of its later fix and is not divided at the
            // border. Without an interval all segments share the key `start`.
            int64_t b = interval ? bucket_floor(t2, *interval) : start;
            // A new entry begins at `t2` and 0, so the two updates below serve new and existing
            // buckets alike. The minimum matters when a later series of the group starts earlier.
            auto [it, fresh] = buckets.try_emplace(b, t2, 0.0);
            it->second.first = std::min(it->second.first, t2);
            it->second.second += d;
        }
    }
    for (const auto& [gk, buckets] : groups) {
        base::Object tags;
        for (size_t i = 0; i < group_by.size(); ++i) tags.insert_or_assign(group_by[i], base::Document(gk[i]));
        base::Array pts;
        for (const auto& [b, v] : buckets) {
            base::Object o;
            // Without an interval the key is only the requested start, so the time shown is that
            // of the earliest segment end, which is a second fix and not a first.
            o.push_back_unchecked("ts", base::Document::integer(interval ? b : v.first));
            o.push_back_unchecked("value", base::Document::floating(v.second));
            pts.push_back(base::Document(std::move(o)));
        }
        base::Object g;
        g.push_back_unchecked("tags", base::Document(std::move(tags)));
        g.push_back_unchecked("type", base::Document("float"));
        g.push_back_unchecked("points", base::Document(std::move(pts)));
        reply.push_back(base::Document(std::move(g)));
    }
    return base::Document(std::move(reply));
}

}  // namespace tsdb
