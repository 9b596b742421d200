// Geo points (sorted sets whose scores are 52-bit position codes) and HyperLogLog commands.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "server/src/tavmem/hll.h"
#include "server/src/tavmem/command.h"
#include "doc/index/geo.h"

namespace tavri::tavmem {

namespace {

// Stores a point as one sorted set score by interleaving its latitude and longitude cells, and
// answers geo queries from the centres of those cells. The geo handlers check their arguments,
// then lock the key's stripe, shared to read and exclusive to write, and hold it until the reply
// is built. The sketch commands run check_keys first, then lock the string stripes and work on the
// stored values; merge relies on its caller holding those locks. Distances are in metres until a
// reply divides them by the unit asked for.
constexpr double kLatMax = 85.05112878, kLatSpan = 170.10225756;
constexpr double kEarthRadius = 6372797.560856, kRad = M_PI / 180.0;

// Maps a fraction of a range to one of 2^26 cells. Zero, negative and NaN inputs land in cell 0,
// and 1.0, the upper edge of the range, is pulled back into the last cell, 67108863.
uint64_t cell(double v) {
    double c = v * 67108864.0;
    if (!(c > 0)) return 0;
    uint64_t u = static_cast<uint64_t>(c);
    return std::min<uint64_t>(u, 67108863);
}

// Leaves a gap after each bit so that two values can be interleaved: binary 101 becomes 10001.
// Only the low 32 bits take part.
uint64_t spread(uint64_t v) {  // bit i of v to bit 2i
    uint64_t out = 0;
    for (int i = 0; i < 32; ++i) out |= ((v >> i) & 1ULL) << (2 * i);
    return out;
}
// The inverse of spread: gathers the even bits and ignores the odd ones. For the value in the odd
// bits, shift right by one first.
uint64_t squash(uint64_t v) {
    uint64_t out = 0;
    for (int i = 0; i < 32; ++i) out |= ((v >> (2 * i)) & 1ULL) << i;
    return out;
}

// Latitude takes the even bits and longitude the odd ones. Point 0,0 falls in cell 2^25 on both
// axes, giving 2^50 + 2^51 = 3377699720527872. The code has 52 bits, so a double holds it exactly
// and equal cells compare equal as scores.
double encode(double lon, double lat) {
    uint64_t la = cell((lat + kLatMax) / kLatSpan), lo = cell((lon + 180) / 360);
    return static_cast<double>(spread(la) | (spread(lo) << 1));
}

std::pair<double, double> decode(double score) {
    uint64_t code;
    // Scores in a sorted set need not come from encode, and converting a negative, NaN or too
    // large double to an integer is undefined, so those are clamped first.
    if (!(score > 0)) code = 0;
    else if (score >= 18446744073709551616.0) code = UINT64_MAX;
    else code = static_cast<uint64_t>(score);
    double la = static_cast<double>(squash(code)), lo = static_cast<double>(squash(code >> 1));
    // The half cell added gives the middle of the cell, not the point first given: 0,0 comes back
    // as about 0.0000027, 0.0000013.
    return {(lo + 0.5) / 67108864.0 * 360 - 180, (la + 0.5) / 67108864.0 * kLatSpan - kLatMax};
}

// Redis's distance: the haversine formula on its Earth radius, in the same steps (so that the
// last digits agree), with its shortcut along a meridian.
double haversine(std::pair<double, double> p1, std::pair<double, double> p2) {
    double lon1 = p1.first * kRad, lon2 = p2.first * kRad;
    double v = std::sin((lon2 - lon1) / 2);
    // Equal longitudes leave only the difference in latitude, so the arc is the radius times that
    // angle. This also gives exactly 0 for a point and itself.
    if (v == 0.0) return kEarthRadius * std::fabs(p2.second * kRad - p1.second * kRad);
    double lat1 = p1.second * kRad, lat2 = p2.second * kRad;
    double u = std::sin((lat2 - lat1) / 2);
    double a = u * u + std::cos(lat1) * std::cos(lat2) * v * v;
    return 2.0 * kEarthRadius * std::asin(std::sqrt(a));
}

// The 11-character geohash Redis gives: the point re-encoded on the standard ranges (latitude
// -90..90) with 52 bits, the 11th character's missing bits taken as zero.
std::string geohash_text(double lon, double lat) {
    static constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
    uint64_t la = static_cast<uint32_t>((lat + 90) / 180 * 67108864.0);
    uint64_t lo = static_cast<uint32_t>((lon + 180) / 360 * 67108864.0);
    uint64_t bits = spread(la) | (spread(lo) << 1);
    std::string out(11, '0');
    // Each character takes five bits from the top: the shift is 47 for the first and 2 for the
    // tenth. The two bits left over are not used, and the last character stays the '0' it was
    // filled with.
    for (int i = 0; i < 10; ++i) out[static_cast<size_t>(i)] = kAlphabet[(bits >> (52 - (i + 1) * 5)) & 31];
    return out;
}

// Metres in one unit, in either letter case; nothing for an unknown name, which callers turn into
// kBadUnit.
std::optional<double> unit_metres(std::string_view u) {
    std::string l(u);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "m") return 1.0;
    if (l == "km") return 1000.0;
    if (l == "mi") return 1609.34;
    if (l == "ft") return 0.3048;
    return std::nullopt;
}

std::string fixed(double v, int digits) {
    // The largest double has 309 digits before the point, so with a sign, the point and 17
    // decimals it still fits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

const char* kBadUnit = "unsupported unit provided. please use m, km, ft, mi";

// The centre of the member's cell, or nothing when it is absent. The caller must hold the set's
// stripe lock.
std::optional<std::pair<double, double>> position(const SortedSet& z, std::string_view member) {
    auto it = z.scores.find(member);
    if (it == z.scores.end()) return std::nullopt;
    return decode(it->second);
}

}  // namespace

TAVMEM_HANDLER(cmd_geoadd) {
    (void)extra;
    if (a.size() < 4) return wrong_args("geoadd");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    bool nx = false, xx = false, ch = false;
    size_t i = 1;
    // Options end at the first argument that is not one of them; the triples start there.
    for (; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "NX") nx = true;
        else if (w == "XX") xx = true;
        else if (w == "CH") ch = true;
        else break;
    }
    if (nx && xx) return syntax_error();  // Redis's GEOADD answer, unlike ZADD's
    size_t rest = a.size() - i;
    // Zero needs its own test because it is divisible by 3: a key followed by NX CH CH passes the
    // size check above yet has no points.
    if (rest == 0 || rest % 3 != 0) return RespValue::err("syntax error");
    // Every triple is checked before any is written, so a bad one leaves the set as it was.
    std::vector<std::pair<double, std::string_view>> points;
    for (size_t p = i; p + 2 < a.size(); p += 3) {
        auto lon = arg_float(a[p]), lat = arg_float(a[p + 1]);
        if (!lon || !lat) return RespValue::err(kNotFloat);
        // The latitude limit is the range encode works on, so the poles are refused. The limits
        // themselves are allowed, and cell puts them in the last cell.
        if (!std::isfinite(*lon) || !std::isfinite(*lat) || std::fabs(*lon) > 180 || std::fabs(*lat) > kLatMax)
            return RespValue::err("invalid longitude,latitude pair " + format_float_plain(*lon) + "," + format_float_plain(*lat));
        auto m = bytes(a[p + 2]);
        if (!m) return RespValue::err("invalid value");
        points.emplace_back(encode(*lon, *lat), *m);
    }
    // The exclusive lock covers the whole loop, so a reader sees the points of this call all at
    // once or not at all.
    auto& g_ = ks.zsets.of(*key);
    std::unique_lock lock(g_.mutex);
    SortedSet& z = g_.map[*key];
    int64_t added = 0, changed = 0;
    for (auto [score, member] : points) {
        auto it = z.scores.find(member);
        bool exists = it != z.scores.end();
        if ((exists && nx) || (!exists && xx)) continue;
        // Worked out before insert, which may change the score `it` refers to. A move within one
        // cell yields the same score and does not count as a change.
        bool differs = !exists || it->second != score;
        if (z.insert(member, score)) ++added;
        if (differs) ++changed;
    }
    // `changed` includes new members, so CH reports new and moved ones together; otherwise only
    // new ones count.
    return RespValue::integer_value(ch ? changed : added);
}

TAVMEM_HANDLER(cmd_geopos) {
    (void)extra;
    if (a.size() < 2) return wrong_args("geopos");
    auto key = text(a[0]);
    // A key that is not text still needs some stripe to lock. `it` then stays at the end, so the
    // members are answered as absent.
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    std::vector<RespValue> out;
    for (size_t i = 1; i < a.size(); ++i) {
        auto m = bytes(a[i]);
        std::optional<std::pair<double, double>> p;
        if (it != g_.map.end() && m) p = position(it->second, *m);
        // An absent member keeps its place as a nil array, so replies line up with the arguments.
        if (!p) out.push_back(RespValue::nil_array());
        else out.push_back(RespValue::array_of({RespValue::bulk(fixed(p->first, 17)), RespValue::bulk(fixed(p->second, 17))}));
    }
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_geodist) {
    (void)extra;
    if (a.size() < 3 || a.size() > 4) return wrong_args("geodist");
    double unit = 1;
    if (a.size() == 4) {
        auto u = unit_metres(text_or_empty(a[3]));
        // Checked before the key is looked up, so a bad unit is an error even when the key does
        // not exist.
        if (!u) return RespValue::err(kBadUnit);
        unit = *u;
    }
    auto key = text(a[0]);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    if (it == g_.map.end()) return RespValue::nil();
    auto m1 = bytes(a[1]), m2 = bytes(a[2]);
    auto p1 = m1 ? position(it->second, *m1) : std::nullopt;
    auto p2 = m2 ? position(it->second, *m2) : std::nullopt;
    if (!p1 || !p2) return RespValue::nil();
    // Measured between cell centres and given with four decimals: 1500 metres in km is "1.5000".
    return RespValue::bulk(fixed(haversine(*p1, *p2) / unit, 4));
}

TAVMEM_HANDLER(cmd_geohash) {
    (void)extra;
    if (a.size() < 2) return wrong_args("geohash");
    auto key = text(a[0]);
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    std::vector<RespValue> out;
    for (size_t i = 1; i < a.size(); ++i) {
        auto m = bytes(a[i]);
        std::optional<std::pair<double, double>> p;
        if (it != g_.map.end() && m) p = position(it->second, *m);
        // The score's own code cannot be printed directly, since it divides a narrower latitude
        // range; the decoded point is encoded again by geohash_text.
        out.push_back(p ? RespValue::bulk(geohash_text(p->first, p->second)) : RespValue::nil());
    }
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_geosearch) {
    (void)extra;
    if (a.size() < 2) return wrong_args("geosearch");
    auto key = text(a[0]);
    std::optional<std::string_view> from_member;
    std::optional<std::pair<double, double>> from_point;
    int shape = 0;  // 1 circle, 2 box
    double radius = 0, half_w = 0, half_h = 0;
    double unit = 1;  // metres per unit of the shape: WITHDIST answers in it, as Redis does
    bool asc = false, desc = false, with_dist = false, with_hash = false, with_coord = false;
    std::optional<uint64_t> count;
    // Options may come in any order, and a repeated one replaces the earlier. Each branch moves
    // `i` past its own values, so that they are not read as options.
    for (size_t i = 1; i < a.size(); ++i) {
        std::string w = upper(text_or_empty(a[i]));
        if (w == "FROMMEMBER") {
            if (i + 1 >= a.size() || !text(a[i + 1])) return RespValue::err("syntax error");
            from_member = text(a[++i]);
        } else if (w == "FROMLONLAT") {
            if (i + 2 >= a.size()) return RespValue::err("syntax error");
            auto lon = arg_float(a[i + 1]), lat = arg_float(a[i + 2]);
            if (!lon || !lat) return RespValue::err("syntax error");
            from_point = std::make_pair(*lon, *lat);
            i += 2;
        } else if (w == "BYRADIUS") {
            if (i + 1 >= a.size()) return RespValue::err("syntax error");
            auto r = arg_float(a[i + 1]);
            if (!r) return RespValue::err("syntax error");
            auto u = i + 2 < a.size() ? unit_metres(text_or_empty(a[i + 2])) : std::nullopt;
            if (!u) return RespValue::err(kBadUnit);
            shape = 1;
            unit = *u;
            // Kept in metres, as haversine returns them: 5 km becomes 5000.
            radius = *r * *u;
            i += 2;
        } else if (w == "BYBOX") {
            if (i + 2 >= a.size()) return RespValue::err("syntax error");
            auto bw = arg_float(a[i + 1]), bh = arg_float(a[i + 2]);
            if (!bw || !bh) return RespValue::err("syntax error");
            auto u = i + 3 < a.size() ? unit_metres(text_or_empty(a[i + 3])) : std::nullopt;
            if (!u) return RespValue::err(kBadUnit);
            shape = 2;
            unit = *u;
            // Half the side, because the match below measures outwards from the centre: a box 4 km
            // wide reaches 2000 metres either way.
            half_w = *bw * *u / 2;
            half_h = *bh * *u / 2;
            i += 3;
        } else if (w == "ASC") {
            asc = true;
        } else if (w == "DESC") {
            desc = true;
        } else if (w == "COUNT") {
            auto c = i + 1 < a.size() ? arg_u64(a[i + 1]) : std::nullopt;
            if (!c || *c == 0) return RespValue::err("COUNT must be > 0");
            count = c;
            ++i;
            // ANY is accepted and skipped; the scan still visits the whole set and the nearest
            // matches are kept.
            if (i + 1 < a.size() && iequals(text_or_empty(a[i + 1]), "ANY")) ++i;
        } else if (w == "WITHDIST") {
            with_dist = true;
        } else if (w == "WITHHASH") {
            with_hash = true;
        } else if (w == "WITHCOORD") {
            with_coord = true;
        } else {
            return RespValue::err("syntax error");
        }
    }
    if (!shape) return RespValue::err("GEOSEARCH needs BYRADIUS or BYBOX");
    // The two flags are equal when both origins or neither were given.
    if (from_member.has_value() == from_point.has_value()) return RespValue::err("GEOSEARCH needs exactly one of FROMMEMBER or FROMLONLAT");
    auto& g_ = ks.zsets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto it = key ? g_.map.find(*key) : g_.map.end();
    // A missing key gives an empty list, while a missing FROMMEMBER in an existing set is an
    // error.
    if (it == g_.map.end()) return RespValue::array_of({});
    const SortedSet& z = it->second;
    std::pair<double, double> centre;
    if (from_member) {
        auto p = position(z, *from_member);
        if (!p) return RespValue::err("could not decode requested zset member");
        centre = *p;
    } else {
        centre = *from_point;
    }
    struct Match {
        const std::string* member;
        double dist;
        std::pair<double, double> pos;
        double score;
    };
    std::vector<Match> matches;
    // Visits the whole set, so the cost grows with its size and not with the area searched.
    for (const auto& [m, s] : z.scores) {
        auto p = decode(s);
        double d = haversine(centre, p);
        bool keep;
        if (shape == 1) {
            keep = d <= radius;
        } else {
            // As Redis measures a box: north-south along the meridian, east-west at the point's
            // own latitude.
            double ns = kEarthRadius * std::fabs(centre.second * kRad - p.second * kRad);
            double ew = haversine({p.first, p.second}, {centre.first, p.second});
            keep = ew <= half_w && ns <= half_h;
        }
        // The match points at the member inside the set instead of copying it. That holds only
        // while the shared lock does, so the reply must be built before it is released.
        if (keep) matches.push_back({&m, d, p, s});
    }
    // Nearest first even when no order was asked for. Members at equal distance keep the order of
    // the scan.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& x, const Match& y) { return x.dist < y.dist; });
    // ASC wins when both are given.
    if (desc && !asc) std::reverse(matches.begin(), matches.end());
    // Cut only after ordering, so COUNT keeps the nearest matches, or the farthest with DESC.
    if (count && matches.size() > *count) matches.resize(static_cast<size_t>(*count));
    std::vector<RespValue> out;
    for (const auto& m : matches) {
        if (!with_dist && !with_hash && !with_coord) {
            out.push_back(RespValue::bulk(*m.member));
            continue;
        }
        std::vector<RespValue> el{RespValue::bulk(*m.member)};
        if (with_dist) el.push_back(RespValue::bulk(fixed(m.dist / unit, 4)));
        if (with_hash) {
            // The same clamping as in decode, so the code shown is the one the position was taken
            // from.
            uint64_t code = !(m.score > 0) ? 0 : m.score >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(m.score);
            el.push_back(RespValue::integer_value(static_cast<int64_t>(code)));
        }
        if (with_coord)
            el.push_back(RespValue::array_of({RespValue::bulk(fixed(m.pos.first, 17)), RespValue::bulk(fixed(m.pos.second, 17))}));
        out.push_back(RespValue::array_of(std::move(el)));
    }
    return RespValue::array_of(std::move(out));
}

// ---- HyperLogLog -------------------------------------------------------------------------------

namespace {

const char* kNotHll = "WRONGTYPE Key is not a valid HyperLogLog string value.";

// A live key held by another kind cannot be a sketch.
bool held_by_other_kind(Keyspace& ks, std::string_view key) {
    // Each stripe is locked only for its own lookup and released before the next, so no two are
    // held together. Strings are left out because sketches are stored as strings.
    auto in = [&](auto& s) {
        auto& g = s.of(key);
        std::shared_lock l(g.mutex);
        return g.map.contains(key);
    };
    return in(ks.hashes) || in(ks.lists) || in(ks.sets) || in(ks.zsets);
}

// Looks at the first `n` arguments: PFADD passes 1, as its elements follow the key. After it
// succeeds, callers may dereference text() of those arguments. It does not tell whether a string
// is a valid sketch; that shows when the value is decoded.
std::optional<RespValue> check_keys(Keyspace& ks, Args a, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        auto k = text(a[i]);
        if (!k) return invalid_key();
        // The liveness test comes first, so an expired key of another kind does not block the
        // command.
        if (ks.exists_live(*k) && held_by_other_kind(ks, *k))
            return RespValue::error("WRONGTYPE Operation against a key holding the wrong kind of value");
    }
    return std::nullopt;
}

// Register-wise maximum over the live sketches of the keys; strings lock held by the caller.
std::optional<hll::Registers> merge(Keyspace& ks, Args keys) {
    hll::Registers regs{};
    // Read once, so that all keys are judged against the same instant.
    auto now = deadline_now();
    for (const auto& arg : keys) {
        auto k = text(arg);
        if (!k) continue;
        auto& m = ks.strings.of(*k).map;
        auto it = m.find(*k);
        if (it == m.end()) continue;
        // An expired key counts as absent. If no key contributes, the result is all-zero
        // registers; nothing is returned only when a value does not decode.
        if (auto d = ks.expiry_of(*k); d && reached(*d, now)) continue;
        auto r = hll::decode(it->second);
        if (!r) return std::nullopt;
        // Taking the maximum gives the sketch of the union: registers 3,0,5 and 1,4,5 merge to
        // 3,4,5, and merging a sketch twice changes nothing.
        for (size_t i = 0; i < hll::kRegisters; ++i) regs[i] = std::max(regs[i], (*r)[i]);
    }
    return regs;
}

}  // namespace

TAVMEM_HANDLER(cmd_pfadd) {
    (void)extra;
    if (a.empty()) return wrong_args("pfadd");
    if (auto e = check_keys(ks, a, 1)) return *e;
    std::string key(*text(a[0]));
    std::vector<std::string_view> elements;
    for (size_t i = 1; i < a.size(); ++i)
        if (auto b = bytes(a[i])) elements.push_back(*b);
    auto& g_ = ks.strings.of(key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(key);
    if (it != g_.map.end()) {
        // An expired sketch is removed first, so the elements start a new one instead of adding to
        // the old count.
        if (auto d = ks.expiry_of(key); d && reached(*d, deadline_now())) {
            g_.map.erase(it);
            it = g_.map.end();
        }
    }
    // Creating the key counts as a change, so the answer is 1 even without elements.
    if (it == g_.map.end()) {
        std::string t = "HYLLs";
        hll::add_elements(t, elements);
        g_.map.emplace(key, std::move(t));
        return RespValue::integer_value(1);
    }
    // Works on a copy that is stored only when something changed, so an invalid value stays
    // exactly as it was.
    std::string t = it->second.str();
    switch (hll::add_elements(t, elements)) {
        case hll::AddOutcome::Invalid:
            return RespValue::error(kNotHll);
        case hll::AddOutcome::Unchanged:
            return RespValue::integer_value(0);
        case hll::AddOutcome::Changed:
            it->second = std::move(t);
            return RespValue::integer_value(1);
    }
    return RespValue::integer_value(0);
}

TAVMEM_HANDLER(cmd_pfcount) {
    (void)extra;
    if (a.empty()) return wrong_args("pfcount");
    if (auto e = check_keys(ks, a, a.size())) return *e;
    std::vector<std::string_view> keys;
    for (const auto& arg : a)
        if (auto k = text(arg)) keys.push_back(*k);
    // Shared locks on the stripes of all the keys, held to the end, as merge requires.
    auto locks = share_stripes(ks.strings, keys);
    // A single key needs no merging: its histogram is taken from the stored value without building
    // the registers.
    if (a.size() == 1) {
        auto k = *text(a[0]);
        const auto& m = ks.strings.of(k).map;
        auto it = m.find(k);
        if (it == m.end()) return RespValue::integer_value(0);
        if (auto d = ks.expiry_of(k); d && reached(*d, deadline_now())) return RespValue::integer_value(0);
        auto h = hll::histogram_of_value(it->second);
        if (!h) return RespValue::error(kNotHll);
        return RespValue::integer_value(static_cast<int64_t>(hll::estimate(*h)));
    }
    // Counts the union, so an element present in two keys counts once: {a, b} and {b, c} estimate
    // about 3, not 4.
    auto regs = merge(ks, a);
    if (!regs) return RespValue::error(kNotHll);
    return RespValue::integer_value(static_cast<int64_t>(hll::estimate(hll::histogram_of(*regs))));
}

TAVMEM_HANDLER(cmd_pfmerge) {
    (void)extra;
    if (a.empty()) return wrong_args("pfmerge");
    if (auto e = check_keys(ks, a, a.size())) return *e;
    std::vector<std::string_view> keys;
    for (const auto& arg : a) keys.push_back(*text(arg));
    // Exclusive, since the destination is written under the same locks its sources are read with.
    auto locks = lock_stripes(ks.strings, keys);
    // The destination is the first argument and is merged too, so what it already holds is kept.
    // An invalid sketch among the keys ends the command before anything is written.
    auto regs = merge(ks, a);
    if (!regs) return RespValue::error(kNotHll);
    // Creates the destination if it is absent, even when all the sources are absent and the sketch
    // is empty.
    ks.strings.of(keys[0]).map.insert_or_assign(std::string(keys[0]), hll::encode_best(*regs));
    return RespValue::ok();
}

}  // namespace tavri::tavmem
