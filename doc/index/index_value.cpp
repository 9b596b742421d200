/*
 * Turns JSON values and strings into typed keys, then orders, groups, hashes and writes them back
 * as JSON. from_json hands strings to from_str, which tries parse_date_millis first, so a key's
 * kind is settled when it is built and comparisons never parse text. The orderings and the hash
 * all rest on kind_class and total_order_key, so a change to either must keep equal numbers
 * hashing alike and the sorted order transitive. Int and Float meet through their double image,
 * which is exact for every integer only up to 2^53; cmp, group_cmp and IndexKeyLess differ only
 * for numbers beyond that.
 */
#include "doc/index/index_value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace tavri {

namespace {

// Int and Float share class 2 so that 1 and 1.0 meet by value. Values of different classes are
// ordered by this number alone, without looking at their contents.
int kind_class(IndexValue::Kind k) {
    switch (k) {
    case IndexValue::Kind::Null: return 0;
    case IndexValue::Kind::Bool: return 1;
    case IndexValue::Kind::Int:
    case IndexValue::Kind::Float: return 2;
    case IndexValue::Kind::DateTime: return 3;
    case IndexValue::Kind::String: return 4;
    }
    return 0;
}

// IEEE 754 totalOrder key of a double.
int64_t total_order_key(double d) {
    auto bits = std::bit_cast<int64_t>(d);
    // Negative doubles have the sign bit set and their magnitude bits grow as the value falls, so
    // flipping the other 63 bits makes the integers ascend with the doubles. -0.0 becomes -1 while
    // 0.0 stays 0, so the two are distinct keys with -0.0 first.
    if (bits < 0) bits ^= INT64_MAX;
    return bits;
}

std::strong_ordering cmp_bytes(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    // With a common prefix the shorter text comes first: "ab" before "abc".
    return a.size() <=> b.size();
}

bool digits(std::string_view s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int num(std::string_view s, size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // lets one formula give the day of the year. 1970-01-01 becomes year 1969 with era 4, yoe 369,
    // doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so the - 399 is needed for a floor: January of year 0
    // becomes y = -1, era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    int dim = kDays[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dim = 29;
    return d <= dim;
}

struct DateParts {
    int64_t days = 0;
    int64_t secs = 0;  // seconds of the day
};

// "YYYY-MM-DD" at the start of s.
std::optional<int64_t> parse_ymd(std::string_view s) {
    if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return std::nullopt;
    int y = num(s, 0, 4), m = num(s, 5, 2), d = num(s, 8, 2);
    if (!valid_date(y, m, d)) return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// "HH:MM:SS" at position p.
std::optional<int64_t> parse_hms(std::string_view s, size_t p) {
    if (!digits(s, p, 2) || p + 8 > s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2) || s[p + 5] != ':' ||
        !digits(s, p + 6, 2))
        return std::nullopt;
    int h = num(s, p, 2), mi = num(s, p + 3, 2), se = num(s, p + 6, 2);
    // Second 60 is refused, so a leap second text does not become a DateTime.
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    return h * 3600 + mi * 60 + se;
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
    auto days = parse_ymd(s);
    if (!days || s.size() < 20) return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    auto secs = parse_hms(s, 11);
    if (!secs) return std::nullopt;
    size_t p = 19;
    int64_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        size_t start = p;
        int taken = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // Digits past the ninth are consumed but dropped, and shorter fractions are padded
            // below: ".5" gives 500000000 nanoseconds, thus 500 milliseconds.
            if (taken < 9) {
                nanos = nanos * 10 + (s[p] - '0');
                ++taken;
            }
            ++p;
        }
        if (p == start) return std::nullopt;
        while (taken < 9) {
            nanos *= 10;
            ++taken;
        }
    }
    if (p >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        if (!digits(s, p + 1, 2) || p + 6 > s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2)) return std::nullopt;
        int oh = num(s, p + 1, 2), om = num(s, p + 4, 2);
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p += 6;
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    // Subtracting the offset gives UTC, so 2024-01-01T01:00:00+01:00 and 2024-01-01T00:00:00Z
    // yield the same number. The fraction is cut, not rounded: ".9999" adds 999.
    return (*days * 86400 + *secs - offset) * 1000 + nanos / 1000000;
}

}  // namespace

IndexValue IndexValue::boolean(bool b) {
    IndexValue v;
    v.kind_ = Kind::Bool;
    v.int_ = b ? 1 : 0;
    return v;
}

IndexValue IndexValue::integer(int64_t i) {
    IndexValue v;
    v.kind_ = Kind::Int;
    v.int_ = i;
    return v;
}

IndexValue IndexValue::floating(double d) {
    IndexValue v;
    v.kind_ = Kind::Float;
    v.float_ = d;
    return v;
}

IndexValue IndexValue::date_time(int64_t millis) {
    IndexValue v;
    v.kind_ = Kind::DateTime;
    v.int_ = millis;
    return v;
}

IndexValue IndexValue::string(std::string s) {
    IndexValue v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}

std::optional<int64_t> parse_date_millis(std::string_view s) {
    if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2)) return std::nullopt;
    if (auto r = parse_rfc3339(s)) return r;
    auto days = parse_ymd(s);
    if (!days) return std::nullopt;
    // A time without an offset is read as UTC, but only at exactly 19 characters.
    // "2024-01-01T00:00:00.5" has a fraction and no offset, fits no form and gives nullopt.
    if (s.size() == 19 && (s[10] == 'T' || s[10] == ' ')) {
        if (auto secs = parse_hms(s, 11)) return (*days * 86400 + *secs) * 1000;
        return std::nullopt;
    }
    if (s.size() == 10) return *days * 86400000;
    return std::nullopt;
}

IndexValue IndexValue::from_str(std::string_view s) {
    // The original spelling is lost: "1970-01-02" and "1970-01-02T00:00:00Z" both become the
    // DateTime 86400000 and are equal keys.
    if (auto ms = parse_date_millis(s)) return date_time(*ms);
    return string(std::string(s));
}

IndexValue IndexValue::from_json(const base::Document& v) {
    using T = base::Document::Type;
    switch (v.type()) {
    case T::Null: return null();
    case T::Bool: return boolean(v.as_bool());
    case T::Number: {
        std::string_view t = v.number_text();
        size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        bool all_digits = i < t.size();
        for (size_t j = i; j < t.size(); ++j)
            if (t[j] < '0' || t[j] > '9') {
                all_digits = false;
                break;
            }
        if (all_digits) {
            int64_t out = 0;
            // from_chars takes a minus but no plus, so the plus is cut. Digits outside the i64
            // range, such as 9223372036854775808, fail the parse and go on to become a Float.
            std::string_view body = t[0] == '+' ? t.substr(1) : t;
            auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
            if (ec == std::errc() && p == body.data() + body.size()) return integer(out);
        }
        auto d = v.as_f64();
        if (!d || !std::isfinite(*d)) return null();
        return floating(*d);
    }
    case T::String: return from_str(v.as_string());
    case T::Array:
    case T::Object: return string(v.to_json());
    }
    return null();
}

double number_as_f64(const IndexValue& v) {
    return v.kind() == IndexValue::Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

std::strong_ordering IndexValue::cmp(const IndexValue& a, const IndexValue& b) {
    int ca = kind_class(a.kind_), cb = kind_class(b.kind_);
    if (ca != cb) return ca <=> cb;
    switch (a.kind_) {
    case Kind::Null: return std::strong_ordering::equal;
    case Kind::Bool: return a.int_ <=> b.int_;
    case Kind::Int:
    case Kind::Float:
        // Two Ints compare exactly, a mixed pair by double image. Float 9007199254740992.0
        // therefore equals both Int 9007199254740992 and Int 9007199254740993, which differ from
        // each other, so this equality is not transitive and cannot order a sorted container by
        // itself.
        if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) return a.int_ <=> b.int_;
        return total_order_key(number_as_f64(a)) <=> total_order_key(number_as_f64(b));
    case Kind::DateTime: return a.int_ <=> b.int_;
    case Kind::String: return cmp_bytes(a.text_, b.text_);
    }
    return std::strong_ordering::equal;
}

int group_cmp(const IndexValue& a, const IndexValue& b) {
    // Two Ints also go through their image here, unlike in cmp, so 9007199254740992 and
    // 9007199254740993 fall into one group.
    if (a.is_number() && b.is_number()) {
        int64_t ka = total_order_key(number_as_f64(a)), kb = total_order_key(number_as_f64(b));
        return ka < kb ? -1 : ka > kb ? 1 : 0;
    }
    auto c = IndexValue::cmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool IndexKeyLess::operator()(const IndexValue& a, const IndexValue& b) const {
    if (a.is_number() && b.is_number()) {
        int64_t ka = total_order_key(number_as_f64(a)), kb = total_order_key(number_as_f64(b));
        if (ka != kb) return ka < kb;
        if (a.kind() == IndexValue::Kind::Float && b.kind() == IndexValue::Kind::Float) return false;
        // Same f64 image: a group of Ints and at most one Float bit pattern. Order by exact
        // integral value; the Float is integral here whenever an Int shares its image.
        double image = number_as_f64(a);
        if (!std::isfinite(image) || std::trunc(image) != image) return false;
        auto exact = [](const IndexValue& v) -> __int128 {
            return v.kind() == IndexValue::Kind::Int ? static_cast<__int128>(v.as_int())
                                                      : static_cast<__int128>(v.as_float());
        };
        // Exact values decide within one image. The 128-bit type is needed because INT64_MAX
        // rounds to 2^63 as a double, so its group can hold a Float that does not fit int64_t.
        return exact(a) < exact(b);
    }
    return IndexValue::cmp(a, b) < 0;
}

size_t IndexValue::hash() const {
    // Numbers of equal value share their f64 image, so they hash alike.
    uint64_t h = 0xcbf29ce484222325ULL;
    auto feed = [&h](const void* p, size_t n) {
        auto* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= c[i];
            h *= 0x100000001b3ULL;
        }
    };
    // The class is fed rather than the kind, since the kind would make 1 and 1.0 hash apart.
    uint64_t cls = static_cast<uint64_t>(kind_class(kind_));
    feed(&cls, 8);
    switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: {
        unsigned char b = int_ ? 1 : 0;
        feed(&b, 1);
        break;
    }
    case Kind::Int:
    case Kind::Float: {
        int64_t k = total_order_key(number_as_f64(*this));
        feed(&k, 8);
        break;
    }
    case Kind::DateTime: feed(&int_, 8); break;
    case Kind::String: {
        feed(text_.data(), text_.size());
        unsigned char ff = 0xFF;
        feed(&ff, 1);
        break;
    }
    }
    return std::hash<uint64_t>{}(h);
}

base::Document IndexValue::to_json() const {
    switch (kind_) {
    case Kind::Null: return base::Document();
    case Kind::Bool: return base::Document(int_ != 0);
    case Kind::Int: return base::Document::integer(int_);
    case Kind::Float: return base::Document::floating(float_);
    // A DateTime leaves as a plain integer, so passing the result to from_json again gives an Int,
    // not a DateTime.
    case Kind::DateTime: return base::Document::integer(int_);
    case Kind::String: return base::Document(text_);
    }
    return base::Document();
}

}  // namespace tavri
