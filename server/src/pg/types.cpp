/*
 * Converts between the engine's values and the text and binary forms of the PostgreSQL protocol,
 * and works out how result columns are announced. A bound parameter enters through
 * decode_parameter, which picks the text or the binary reader by its format code. On the way out,
 * encode_text gives the text form, while encode_binary_as first fits the value to the announced
 * column type and then uses encode_binary or numeric_binary, with the text form as its fallback.
 * Nothing is stored between calls, but timestamp text and zoneless timestamp parameters depend on
 * the session's current time zone.
 */
#include "server/src/pg/types.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "sql/src/db/values.h"

namespace tavri::pg_types {

namespace {

// A TIMESTAMP holds an instant (milliseconds since 1970 UTC): it travels as timestamptz, with its
// offset, so a client outside UTC reads back the same instant.
constexpr uint32_t kCodeOids[] = {kInt8, kFloat8, kText, kBool, kTimestamptz, kBytea, kNumeric};
// The engine counts milliseconds from 1970, the binary protocol microseconds from 2000-01-01. The
// distance is 10957 days, and 10957 * 86400 s = 946684800 s. The two constants hold the same gap
// in the two units and must agree.
constexpr int64_t kEpochGapMs = 946'684'800'000;
constexpr int64_t kEpochGapUs = 946'684'800'000'000;

// Appends the low `bytes` bytes of `v`, highest first. Higher bits are dropped, so 70000 (0x11170)
// in two bytes gives 11 70. Negative numbers come in as their 64-bit two's complement, whose low
// bytes are also the right narrower form: -2 in four bytes is ff ff ff fe.
void put_be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Takes the bytes as an unsigned number, without a length check: callers make sure there are at
// most eight. The result is not sign-extended, so signed types need a cast to their own width.
// Reading through unsigned char matters, since a negative char would set all the higher bits.
uint64_t get_be(std::string_view b) {
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to begin in March, so that the leap day is its last day and the month
    // lengths follow one formula. January and February therefore belong to the year before.
    y -= m <= 2;
    // Floor division into 400-year eras; the -399 makes years before 0 round down, which keeps yoe
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, with March as month 0 and February as month 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
    // 2000-03-01 the era is 5 and doe is 0: 5 * 146097 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468, which is era 4 with doe 135080; that gives
// yoe 369 and doy 306, so mp is 10 and d is 1. Month 10 counted from March is January, and the
// last line moves the year from 1969 to 1970.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far before dividing by 365, so the last day of a leap year
    // does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to lie within 1 to 12.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` ASCII digits at `i`.
bool digits(std::string_view s, size_t& i, size_t n, int64_t& out) {
    // The bound is checked before a character is read. On failure neither `i` nor `out` changes;
    // the position moves only after all `n` digits were good.
    if (i + n > s.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
}

// Timestamp parameter text: an RFC 3339 date-time with an offset, a date-time without one, or a
// bare date (midnight); `zoned` says whether it had an offset.
std::optional<int64_t> parse_timestamp(std::string_view s, bool& zoned) {
    zoned = false;
    size_t i = 0;
    int64_t sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        sign = s[i] == '-' ? -1 : 1;
        ++i;
    }
    size_t start = i;
    int64_t year = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9) year = year * 10 + (s[i++] - '0');
    // A year needs at least four digits, so "24-01-02" is refused.
    if (i - start < 4) return std::nullopt;
    year *= sign;
    int64_t mon = 0, day = 0;
    // The order of the conditions matters: each bound check stands before the read that also
    // advances `i`, and the first mismatch ends the chain.
    if (i >= s.size() || s[i++] != '-' || !digits(s, i, 2, mon) || i >= s.size() || s[i++] != '-' ||
        !digits(s, i, 2, day))
        return std::nullopt;
    // The month is tested first because days_in_month uses it as an index. The day limit depends
    // on the year, which refuses 2024-02-30 but allows 2024-02-29.
    if (mon < 1 || mon > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(mon))) return std::nullopt;
    int64_t days = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
    // A bare date leaves `zoned` false, so the caller takes it as midnight in the session's zone.
    if (i == s.size()) return days * 86'400'000;
    char sep = s[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    int64_t hh = 0, mm = 0, ss = 0;
    if (!digits(s, i, 2, hh) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, mm) || i >= s.size() ||
        s[i++] != ':' || !digits(s, i, 2, ss))
        return std::nullopt;
    // A leap second written as :60 is refused.
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t f = i;
        // The first fraction digit is worth 100 million nanoseconds. After nine digits the scale
        // is 0, so further digits are accepted but add nothing.
        int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        // A point must be followed by at least one digit.
        if (i == f) return std::nullopt;
    }
    int64_t offset_s = 0;
    if (i < s.size()) {
        // Whatever follows the seconds has to be an offset; other text is refused below, so
        // `zoned` is only used with a valid result.
        zoned = true;
        char c = s[i++];
        if (c == 'Z' || c == 'z') {
        } else if (c == '+' || c == '-') {
            // "+HH", "+HHMM", "+HH:MM" and "+HH:MM:SS", as drivers write them (pgjdbc "+00").
            int64_t oh = 0, om = 0, os = 0;
            // Two digits are required, so "+1" fails here, and "+16" fails on the limit of 15
            // hours.
            if (!digits(s, i, 2, oh) || oh > 15) return std::nullopt;
            if (i < s.size()) {
                bool colon = s[i] == ':';
                if (colon) ++i;
                if (!digits(s, i, 2, om) || om > 59) return std::nullopt;
                // Offset seconds are read only in the colon form. In "+053015" the last two digits
                // stay unread and the end check below refuses the text.
                if (colon && i < s.size() && s[i] == ':') {
                    ++i;
                    if (!digits(s, i, 2, os) || os > 59) return std::nullopt;
                }
            }
            offset_s = (oh * 3600 + om * 60 + os) * (c == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
        if (i != s.size()) return std::nullopt;
    } else if (sep == 't') {
        return std::nullopt;  // the lower-case separator is only RFC 3339's
    }
    // Local time minus offset is UTC: 03:04:05+02:00 becomes 01:04:05.
    int64_t secs = days * 86'400 + hh * 3600 + mm * 60 + ss - offset_s;
    // The fraction is cut, not rounded, and is added to the second even before 1970: 23:59:59.999
    // on 1969-12-31 in UTC is -1 * 1000 + 999 = -1.
    return secs * 1000 + nanos / 1'000'000;
}

// Reads a whole signed 64-bit integer. Empty text, a lone sign, spaces and numbers outside the
// range give nothing.
std::optional<int64_t> parse_int(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    // Checked after the sign is taken off, so a second sign is refused; otherwise from_chars would
    // take the "-7" in "+-7".
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // from_chars knows no leading plus, so only a minus is put back. It has to be parsed with the
    // digits, because the magnitude of the smallest int64 does not fit a positive one.
    std::string digits_text = (neg ? "-" : "") + std::string(s.substr(i));
    int64_t v = 0;
    auto r = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), v);
    if (r.ec != std::errc() || r.ptr != digits_text.data() + digits_text.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    // from_chars accepts a minus itself, so a second sign such as "+-1" has to be stopped here.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    // Only decimal digits, a point, an exponent or the words inf/infinity/nan.
    std::string lower;
    for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
    if (lower == "nan") return NAN;
    // Limits the text to decimal notation before from_chars sees it; its further special forms,
    // such as "nan(...)", do not get through.
    for (char c : lower)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ptr != body.data() + body.size()) return std::nullopt;
    // from_chars leaves `v` unset when the number is too large or too small. strtod then settles
    // it: 1e999 becomes infinity and 1e-999 becomes 0. It needs the copy because a string_view has
    // no terminating zero.
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    // The sign is applied last, so "-0" gives negative zero.
    return neg ? -v : v;
}

// Returns -1 for anything but a hex digit; the bytea reader tests for it before it joins two
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<sql::Value, std::string> decode_text(std::string_view s, uint32_t oid) {
    // Comes before the switch, so it holds for every type: a bytea given as plain text must be
    // UTF-8 too.
    if (!base::is_valid_utf8(s)) return std::unexpected(std::string("parameter is not valid UTF-8"));
    switch (oid) {
        case kBool: {
            // Exact spellings: "true" and "TRUE" match, "True" does not.
            static constexpr std::string_view kTrue[] = {"true", "TRUE", "yes", "on", "t", "y", "1"};
            static constexpr std::string_view kFalse[] = {"false", "FALSE", "no", "off", "f", "n", "0"};
            for (auto w : kTrue)
                if (s == w) return sql::Value::boolean(true);
            for (auto w : kFalse)
                if (s == w) return sql::Value::boolean(false);
            return std::unexpected("invalid boolean parameter " + quoted(s));
        }
        case kBytea: {
            if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
                // The two-character prefix does not change whether the length is even, so the
                // whole length can be tested. It also ensures that s[i + 1] exists in the loop.
                if (s.size() % 2 != 0) return std::unexpected(std::string("bytea hex string has an odd length"));
                std::string out;
                for (size_t i = 2; i < s.size(); i += 2) {
                    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
                    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid bytea hex"));
                    out.push_back(static_cast<char>(hi * 16 + lo));
                }
                return sql::Value::bytes(std::move(out));
            }
            // Without the "\x" prefix the characters themselves are the bytes: "abc" is 61 62 63.
            return sql::Value::bytes(std::string(s));
        }
        // The three widths share one 64-bit reader and the declared width sets no limit, so
        // 4294967296 is accepted for int4.
        case kInt8:
        case kInt2:
        case kInt4: {
            auto v = parse_int(s);
            if (!v) return std::unexpected("invalid integer parameter " + quoted(s));
            return sql::Value::integer(*v);
        }
        case kFloat4:
        case kFloat8: {
            auto v = parse_float(s);
            if (!v) return std::unexpected("invalid float parameter " + quoted(s));
            return sql::Value::real(*v);
        }
        case kTimestamp:
        case kTimestamptz: {
            bool zoned = false;
            auto v = parse_timestamp(s, zoned);
            if (!v) return std::unexpected("invalid timestamp parameter " + quoted(s));
            // Without an offset the text is a wall-clock time of the session's zone.
            return sql::Value::timestamp(zoned ? *v : sql::current_time_zone().to_utc(*v));
        }
        case kNumeric: {
            auto d = sql::Decimal::parse(s);
            if (!d) return std::unexpected("invalid numeric parameter " + quoted(s));
            return sql::Value::decimal(*d);
        }
        // An unspecified type (0) and types without a case above, oid among them, keep their text
        // as a text value.
        default:
            return sql::Value::text(std::string(s));
    }
}

// The PostgreSQL binary numeric (ndigits, weight, sign, dscale, base-10000 digits) as decimal text.
std::expected<sql::Value, std::string> decode_numeric(std::string_view b) {
    // The header is four 16-bit fields, eight bytes in all, and must be there before any of them
    // is read.
    if (b.size() < 8) return std::unexpected(std::string("binary numeric parameter is truncated"));
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(get_be(b.substr(at, 2))); };
    int16_t ndigits = static_cast<int16_t>(u16(0));
    int16_t weight = static_cast<int16_t>(u16(2));
    uint16_t sign = u16(4);
    int16_t dscale = static_cast<int16_t>(u16(6));
    // Tested before the group count is checked against the length, so a NaN is reported as such
    // whatever count it announces.
    if (sign == 0xC000) return std::unexpected(std::string("numeric NaN has no engine representation"));
    // A negative count is treated as no groups.
    int n = ndigits > 0 ? ndigits : 0;
    if (b.size() < 8 + 2 * static_cast<size_t>(n)) return std::unexpected(std::string("binary numeric parameter is truncated"));
    std::vector<uint16_t> groups(n);
    for (int k = 0; k < n; ++k) groups[k] = u16(8 + 2 * k);
    int scale_min = dscale > 0 ? dscale : 0;
    // Each group after the first stands for four decimal places, so it needs its leading zeros: 5
    // is "0005".
    auto four = [](uint16_t g) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(g % 10000));
        return std::string(buf);
    };
    // Zero groups at the end are not sent, so a missing group reads as 0: 10000 arrives as the
    // single group 1 with weight 1 and becomes "1" and "0000".
    auto group = [&](int k) -> uint16_t { return k >= 0 && k < n ? groups[k] : 0; };
    std::string text = sign == 0x4000 ? "-" : "";
    if (weight < 0) {
        text += "0";
    } else {
        text += std::to_string(group(0));
        for (int k = 1; k <= weight; ++k) text += four(group(k));
    }
    std::string frac;
    // Weight -1 means the first group stands directly after the point. Each step below that is
    // four more zeros: weight -2 with the group 5 gives "0000" and "0005", so 0.00000005.
    if (weight < -1)
        for (int k = 0; k < -weight - 1; ++k) frac += "0000";
    for (int k = weight < 0 ? 0 : weight + 1; k < n; ++k) frac += four(groups[k]);
    // Trailing zeros of the last group are cut, but not below the display scale: 12 and 5000 with
    // scale 2 give "12.50". Digits other than zero stay even past the scale, and a fraction
    // shorter than the scale is not filled up.
    size_t keep = frac.size();
    while (keep > 0 && frac[keep - 1] == '0' && keep > static_cast<size_t>(scale_min)) --keep;
    frac.resize(keep);
    if (!frac.empty()) text += "." + frac;
    // Going through the text lets Decimal::parse decide what the engine can hold; what it refuses
    // is reported as out of range.
    auto d = sql::Decimal::parse(text);
    if (!d) return std::unexpected("binary numeric parameter " + quoted(text) + " is out of range");
    return sql::Value::decimal(*d);
}

std::expected<sql::Value, std::string> decode_binary(std::string_view b, uint32_t oid) {
    // Gives the error text for a wrong length and nothing for the right one. It has to run before
    // get_be, which does not check the length.
    auto width = [&](size_t want) -> std::optional<std::string> {
        if (b.size() == want) return std::nullopt;
        return "binary " + std::string(type_name(oid)) + " parameter is " + std::to_string(b.size()) +
               " bytes, expected " + std::to_string(want);
    };
    switch (oid) {
        // Type 0 is a parameter whose type was not specified; it is read as text.
        case 0:
        case kText:
        case kVarchar:
            if (!base::is_valid_utf8(b)) return std::unexpected(std::string("binary text parameter is not valid UTF-8"));
            return sql::Value::text(std::string(b));
        case kBool:
            // The first byte alone decides, any value but 0 being true. An empty parameter is
            // false.
            return sql::Value::boolean(!b.empty() && b[0] != 0);
        case kBytea:
            return sql::Value::bytes(std::string(b));
        case kInt8:
            if (auto e = width(8)) return std::unexpected(*e);
            return sql::Value::integer(static_cast<int64_t>(get_be(b)));
        case kInt2:
            if (auto e = width(2)) return std::unexpected(*e);
            // The cast to 16 bits restores the sign: ff fe is read as 65534 and becomes -2. The
            // int4 case does the same with 32 bits.
            return sql::Value::integer(static_cast<int16_t>(get_be(b)));
        case kInt4:
            if (auto e = width(4)) return std::unexpected(*e);
            return sql::Value::integer(static_cast<int32_t>(get_be(b)));
        case kFloat4: {
            if (b.size() != 4) return std::unexpected(std::string("binary float4 parameter is not 4 bytes"));
            uint32_t bits = static_cast<uint32_t>(get_be(b));
            float f;
            // Copies the bit pattern; a numeric cast from the integer would convert its value
            // instead.
            std::memcpy(&f, &bits, 4);
            return sql::Value::real(f);
        }
        case kFloat8: {
            if (b.size() != 8) return std::unexpected(std::string("binary float8 parameter is not 8 bytes"));
            uint64_t bits = get_be(b);
            double d;
            std::memcpy(&d, &bits, 8);
            return sql::Value::real(d);
        }
        case kTimestamp:
        case kTimestamptz: {
            if (auto e = width(8)) return std::unexpected(*e);
            int64_t us = static_cast<int64_t>(get_be(b));
            // Rounds down to the millisecond, where plain division would round towards zero. For
            // -1 the quotient is 0 and the remainder -1, so the result is one millisecond before
            // 2000-01-01.
            int64_t ms = us / 1000 - ((us % 1000) < 0 ? 1 : 0) + kEpochGapMs;
            // A binary timestamp (without time zone) is a wall-clock time of the session's zone;
            // a timestamptz an instant.
            return sql::Value::timestamp(oid == kTimestamp ? sql::current_time_zone().to_utc(ms) : ms);
        }
        case kNumeric:
            return decode_numeric(b);
        default:
            return std::unexpected("binary parameter format for type " + std::string(type_name(oid)) +
                                   " is not supported \u2014 send it as text");
    }
}

// PostgreSQL's binary numeric layout of a decimal: base-10000 digit groups around the point.
std::string numeric_binary(const sql::Decimal& d) {
    bool neg = d.mantissa < 0;
    std::string digits_text = sql::i128_to_string(neg ? -d.mantissa : d.mantissa);
    // Fills up with zeros so that at least one digit stands before the point. Mantissa 5 with
    // scale 8 becomes "000000005", split into "0" and "00000005".
    if (digits_text.size() <= d.scale) digits_text.insert(0, d.scale - digits_text.size() + 1, '0');
    std::string int_part = digits_text.substr(0, digits_text.size() - d.scale);
    std::string frac_part = digits_text.substr(digits_text.size() - d.scale);
    // Groups are aligned on the point, so the integer part is filled on the left and the fraction
    // on the right: 12.50 becomes "0012" and "5000". The outer % 4 adds nothing when the length
    // already fits.
    int_part.insert(0, (4 - int_part.size() % 4) % 4, '0');
    frac_part.append((4 - frac_part.size() % 4) % 4, '0');
    std::vector<uint16_t> groups;
    for (size_t i = 0; i < int_part.size(); i += 4) groups.push_back(static_cast<uint16_t>(std::stoi(int_part.substr(i, 4))));
    // The weight is the power of 10000 of the first group, so it comes from the integer groups
    // alone and is taken before the fraction is added.
    int weight = static_cast<int>(groups.size()) - 1;
    for (size_t i = 0; i < frac_part.size(); i += 4)
        groups.push_back(static_cast<uint16_t>(std::stoi(frac_part.substr(i, 4))));
    size_t lead = 0;
    while (lead < groups.size() && groups[lead] == 0) ++lead;
    // Each leading zero group dropped lowers the weight by one: 0.00000005 has the groups 0, 0, 5
    // and ends with weight -2. Dropping zero groups at the end leaves the weight alone; 10000
    // keeps weight 1 with the single group 1.
    weight -= static_cast<int>(lead);
    groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(lead));
    while (!groups.empty() && groups.back() == 0) groups.pop_back();
    // Zero has no groups left, and its weight would otherwise be negative.
    if (groups.empty()) weight = 0;
    std::string out;
    put_be(out, groups.size(), 2);
    put_be(out, static_cast<uint16_t>(static_cast<int16_t>(weight)), 2);
    put_be(out, neg && !groups.empty() ? 0x4000 : 0, 2);
    // The scale keeps the zeros to be shown, which tells 12.50 from 12.5 although both have the
    // same groups.
    put_be(out, d.scale, 2);
    for (uint16_t g : groups) put_be(out, g, 2);
    return out;
}

}  // namespace

// The 7 is the length of kCodeOids, and describe_columns_into tests against the same number; a new
// type code means changing all three. A code past the table gives the caller's fallback.
uint32_t oid_for_code(uint8_t code, uint32_t unknown) { return code < 7 ? kCodeOids[code] : unknown; }

uint32_t oid_for_value(const sql::Value& v) {
    using K = sql::Value::Kind;
    switch (v.kind()) {
        case K::Int: return kInt8;
        case K::Double: return kFloat8;
        case K::Text: return kText;
        case K::Bool: return kBool;
        case K::Timestamp: return kTimestamptz;
        case K::Bytes: return kBytea;
        case K::Decimal: return kNumeric;
        case K::Null: break;
    }
    return kText;
}

// Besides naming types in error messages, this is the list has_binary_form goes by: an OID added
// here counts at once as having a binary form, so the encoder must be able to produce it.
std::string_view type_name(uint32_t oid) {
    switch (oid) {
        case kBool: return "bool";
        case kBytea: return "bytea";
        case kChar: return "char";
        case kName: return "name";
        case kInt8: return "int8";
        case kInt2: return "int2";
        case kInt4: return "int4";
        case kText: return "text";
        case kOid: return "oid";
        case kFloat4: return "float4";
        case kFloat8: return "float8";
        case kVarchar: return "varchar";
        case kTimestamp: return "timestamp";
        case kTimestamptz: return "timestamptz";
        case kNumeric: return "numeric";
        default: return "unknown";
    }
}

// The size announced with a column, in bytes; -1 stands for a variable length.
int16_t type_len(uint32_t oid) {
    switch (oid) {
        case kBool:
        case kChar: return 1;
        case kInt2: return 2;
        case kInt4:
        case kOid:
        case kFloat4: return 4;
        case kInt8:
        case kFloat8:
        case kTimestamp:
        case kTimestamptz: return 8;
        case kName: return 64;
        default: return -1;
    }
}

// The protocol's rule for format codes: none means text throughout, a single one holds for every
// position, otherwise each position has its own. A position past the end is text.
int16_t format_for(std::span<const int16_t> formats, size_t position) {
    if (formats.empty()) return 0;
    if (formats.size() == 1) return formats[0];
    return position < formats.size() ? formats[position] : 0;
}

std::string timestamp_text(int64_t ms) {
    // Rounds down, so that the milliseconds are never negative: -1 gives second -1 and 999 ms,
    // shown as 23:59:59.999. The days below are split off in the same way.
    int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
    int64_t milli = ms - secs * 1000;
    int64_t days = secs / 86400 - ((secs % 86400) < 0 ? 1 : 0);
    int64_t sod = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // Years outside this range are not written as a date; the raw millisecond count is returned.
    if (y < -262143 || y > 262142) return std::to_string(ms);
    char buf[64];
    // Years of up to four digits are written plainly, others with a sign: 10000 becomes "+10000"
    // and -1 becomes "-0001".
    if (y >= 0 && y <= 9999)
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
    else
        std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
    std::string out = buf;
    std::snprintf(buf, sizeof buf, "-%02u-%02u %02lld:%02lld:%02lld", m, d, static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
    out += buf;
    // Whole seconds show no fraction; otherwise it has three digits, so 250 ms is ".250".
    if (milli != 0) {
        std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(milli));
        out += buf;
    }
    return out;
}

namespace {

// A timestamp as PostgreSQL shows a timestamptz: the wall clock of the session's zone and its
// offset ("+00", "+09", "+05:30", "-00:25:21").
std::string zoned_timestamp_text(int64_t ms) {
    // The offset is asked for at this very instant, since a zone's offset can change over time.
    const int32_t off = sql::current_time_zone().offset_at(ms);
    // The sign is printed apart from the hours, because an offset such as -00:25:21 has 0 hours
    // and would lose it.
    const int32_t a = off < 0 ? -off : off;
    char buf[24];
    if (a % 60 != 0)
        std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
    else if (a % 3600 != 0)
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    else
        std::snprintf(buf, sizeof buf, "%c%02d", off < 0 ? '-' : '+', a / 3600);
    // timestamp_text knows no zone, so the value is moved to local time first and the offset is
    // added behind it.
    return timestamp_text(ms + int64_t{off} * 1000) + buf;
}

}  // namespace

// NULL gives nothing, which the caller must keep apart from an empty string. Timestamps are shown
// in the session's zone.
std::optional<std::string> encode_text(const sql::Value& v) {
    using K = sql::Value::Kind;
    switch (v.kind()) {
        case K::Null: return std::nullopt;
        case K::Int: return std::to_string(v.as_int());
        case K::Double: {
            double d = v.as_double();
            if (std::isnan(d)) return std::string("NaN");
            if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
            // Fixed notation writes large doubles out in full, up to 309 digits, and very small
            // ones with over 300 zeros after the point, hence the size. to_chars gives the
            // shortest digits that read back as the same double: 0.1, not 0.1000000000000000055.
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
            return std::string(buf, r.ptr);
        }
        case K::Text: return v.as_text();
        case K::Bool: return std::string(v.as_bool() ? "t" : "f");
        case K::Timestamp: return zoned_timestamp_text(v.as_int());
        case K::Bytes: {
            static constexpr char kHex[] = "0123456789abcdef";
            std::string out = "\\x";
            for (unsigned char c : v.as_bytes()) {
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
            return out;
        }
        case K::Decimal: {
            std::string out;
            v.as_decimal().write_text(out);
            return out;
        }
    }
    return std::nullopt;
}

// The value's own kind picks the layout and `oid` only chooses among the forms of that kind; no
// kind is converted to another number type. Callers whose column may have a different type go
// through encode_binary_as.
std::optional<std::string> encode_binary(const sql::Value& v, uint32_t oid) {
    using K = sql::Value::Kind;
    std::string out;
    switch (v.kind()) {
        case K::Null: return std::nullopt;
        case K::Text:
        case K::Bytes: return v.as_text();
        case K::Int: {
            // Any OID but int2 and int4 gets eight bytes.
            int width = oid == kInt2 ? 2 : oid == kInt4 ? 4 : 8;
            put_be(out, static_cast<uint64_t>(v.as_int()), width);
            return out;
        }
        case K::Double: {
            if (oid == kFloat4) {
                float f = static_cast<float>(v.as_double());
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                put_be(out, bits, 4);
            } else {
                uint64_t bits;
                double d = v.as_double();
                std::memcpy(&bits, &d, 8);
                put_be(out, bits, 8);
            }
            return out;
        }
        case K::Bool: return std::string(1, v.as_bool() ? '\1' : '\0');
        case K::Timestamp:
            if (oid == kTimestamp || oid == kTimestamptz) {
                // Milliseconds since 1970 become microseconds since 2000, so instant 0 is sent as
                // -946684800000000.
                put_be(out, static_cast<uint64_t>(v.as_int() * 1000 - kEpochGapUs), 8);
                return out;
            }
            return encode_text(v);
        case K::Decimal:
            if (oid == kNumeric) return numeric_binary(v.as_decimal());
            return encode_text(v);
    }
    return std::nullopt;
}

bool has_binary_form(uint32_t oid) { return type_name(oid) != "unknown"; }

// Used when the announced type may differ from the value's kind. A case that can convert returns
// at once; a mismatch leaves the switch and ends in the text form.
std::optional<std::string> encode_binary_as(const sql::Value& v, uint32_t oid) {
    using K = sql::Value::Kind;
    if (v.is_null()) return std::nullopt;
    switch (oid) {
        case kOid:
            if (v.kind() == K::Int) {
                std::string out;
                // An oid is four unsigned bytes: 16385 is 00 00 40 01.
                put_be(out, static_cast<uint32_t>(v.as_int()), 4);
                return out;
            }
            break;
        case kInt2: case kInt4: case kInt8:
            if (v.kind() == K::Int) return encode_binary(v, oid);
            break;
        case kFloat4: case kFloat8:
            if (v.kind() == K::Double) return encode_binary(v, oid);
            // The integer has to become a double first, since its own bytes would be read as a
            // quite different float. Above 2^53 it may be rounded.
            if (v.kind() == K::Int) return encode_binary(sql::Value::real(static_cast<double>(v.as_int())), oid);
            if (v.kind() == K::Decimal) return encode_binary(sql::Value::real(v.as_decimal().to_f64()), oid);
            break;
        case kBool:
            if (v.kind() == K::Bool) return encode_binary(v, oid);
            break;
        case kTimestamp: case kTimestamptz:
            if (v.kind() == K::Timestamp) return encode_binary(v, oid);
            break;
        case kBytea:
            if (v.kind() == K::Bytes) return encode_binary(v, oid);
            break;
        case kNumeric:
            if (v.kind() == K::Decimal) return encode_binary(v, oid);
            // An integer is a decimal with scale 0, so -1 gives the single group 1 with the
            // negative sign.
            if (v.kind() == K::Int) return numeric_binary(sql::Decimal{v.as_int(), 0});
            // NaN and the infinities have no digits to parse. Fixed notation is needed because
            // Decimal::parse takes no exponent; 12.5 becomes "12.5" and goes out with scale 1.
            if (v.kind() == K::Double && std::isfinite(v.as_double())) {
                char buf[400];
                auto r = std::to_chars(buf, buf + sizeof buf, v.as_double(), std::chars_format::fixed);
                if (auto d = sql::Decimal::parse(std::string_view(buf, static_cast<size_t>(r.ptr - buf))))
                    return numeric_binary(*d);
            }
            break;
        default: break;
    }
    // Text, varchar, name and every other type: the text form is the binary form of text.
    return encode_text(v);
}

std::expected<sql::Value, std::string> decode_parameter(std::optional<std::string_view> bytes, uint32_t oid,
                                                        int16_t format) {
    // NULL is settled before the type or format is looked at. After that only format 1 is binary;
    // any other code is read as text.
    if (!bytes) return sql::Value::null();
    if (format == 1) return decode_binary(*bytes, oid);
    return decode_text(*bytes, oid);
}

std::vector<pg::ColumnDesc> describe_columns(const std::vector<std::string>& names, std::span<const uint8_t> types,
                                             const std::vector<sql::Row>& rows, std::span<const int16_t> formats) {
    std::vector<pg::ColumnDesc> out;
    describe_columns_into(out, names, types, rows, formats);
    return out;
}

void describe_columns_into(std::vector<pg::ColumnDesc>& out, const std::vector<std::string>& names,
                           std::span<const uint8_t> types, const std::vector<sql::Row>& rows,
                           std::span<const int16_t> formats) {
    // Replaces what the vector held, while clear leaves its capacity for a caller that uses it
    // again.
    out.clear();
    out.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        // There may be fewer type codes than names; a column without one counts as unknown.
        uint8_t code = i < types.size() ? types[i] : sql::kNoTypeCode;
        uint32_t oid = kText;
        if (code < 7) {
            oid = kCodeOids[code];
        } else {
            // For an unknown type the first value that is not NULL decides, so NULL, NULL, 1 gives
            // int8. Later rows are not compared, and a column with no such value stays text. The
            // size check allows for rows shorter than the name list.
            for (const auto& row : rows) {
                if (i < row.size() && !row[i].is_null()) {
                    oid = oid_for_value(row[i]);
                    break;
                }
            }
        }
        out.push_back(pg::ColumnDesc{names[i], oid, type_len(oid), format_for(formats, i)});
    }
}

}  // namespace tavri::pg_types
