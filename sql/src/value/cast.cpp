// CAST: the conversion table of source kind by target type.
#include "sql/src/value/cast.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "sql/src/value/literal.h"
#include "sql/src/value/time_zone.h"

namespace sql::executor {

namespace {

// Converts a value to an SQL type by switching on the source kind and, inside that, on the target
// type. The text parsers return an empty optional for input they refuse; those cases, like
// unsupported pairs, leave both switches and end in cannot_cast. A DOUBLE or DECIMAL beyond the
// INT bounds returns its own error at once instead. The storage layer reaches the same conversion
// through caster, which a static initializer registers by running install_value_caster.
SqlError cannot_cast(const Value& v, SqlType type) {
    return SqlError::make(SqlErrorKind::Evaluation,
                          "cannot cast " + v.debug() + " to " + std::string(sql_type_variant_name(type)));
}

SqlError bigint_out_of_range() { return SqlError::make(SqlErrorKind::Evaluation, "bigint out of range"); }

// Truncation toward zero; a value beyond the INT bounds (NaN and the infinities too) is refused
// as PostgreSQL refuses it, never saturated.
SqlResult<int64_t> double_to_int(double d) {
    // The test must come before the static_cast, which is undefined for a double that int64_t
    // cannot hold. The bounds are 2^63 and -2^63, both exact as doubles: the upper one is refused
    // because INT ends one below it, the lower one is itself a valid INT.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return std::unexpected(bigint_out_of_range());
    return static_cast<int64_t>(d);
}

std::optional<int64_t> parse_int_text(std::string_view s) {
    s = trim_unicode(s);
    // One optional sign, then digits only; from_chars reads the '-' itself.
    std::string_view digits = s;
    // Only one sign is removed, so in "+-5" the '-' is left among the digits and the text is
    // refused.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars does not accept a leading '+', so it is dropped here; " +42 " thus gives 42. The
    // empty check above guarantees that s still has a first character.
    if (s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits beyond the int64_t range also give nothing, so such a text ends in the cannot-cast
    // error rather than "bigint out of range".
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double_text(std::string_view s) {
    s = trim_unicode(s);
    if (s.empty()) return std::nullopt;
    bool neg = false;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    // The special words are matched before the shape check, which would refuse them for having no
    // digits. The sign has already been split off, so "-Infinity" works in any letter case.
    if (base::iequals_ascii(body, "inf") || base::iequals_ascii(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (base::iequals_ascii(body, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN()
                                         : std::numeric_limits<double>::quiet_NaN();
    // Shape check: digits with an optional '.', at least one digit, optional exponent.
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // The digits on both sides of the point are counted together, so "5." and ".5" pass while "."
    // alone does not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        // An exponent mark needs at least one digit after its optional sign: "1e" and "1e+" are
        // refused.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (p != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves v unspecified here: huge magnitudes are infinities, tiny ones zero.
        size_t e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    // The sign is applied last because from_chars saw only the unsigned body; "-0" therefore gives
    // negative zero.
    return neg ? -v : v;
}

std::optional<bool> parse_bool_text(std::string_view s) {
    // Beyond surrounding white space and letter case nothing is tolerated: "yes", "on" and "10"
    // give no value.
    s = trim_unicode(s);
    if (base::iequals_ascii(s, "t") || base::iequals_ascii(s, "true") || s == "1") return true;
    if (base::iequals_ascii(s, "f") || base::iequals_ascii(s, "false") || s == "0") return false;
    return std::nullopt;
}

// "\\x" followed by pairs of hex digits (either case); nothing for any other text.
std::optional<std::string> parse_hex_bytes(std::string_view s) {
    // The prefix is two characters, so an even total length means whole digit pairs. White space
    // is not trimmed, and the prefix alone passes and yields zero bytes.
    if (s.size() < 2 || s[0] != '\\' || (s[1] != 'x' && s[1] != 'X') || s.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half of the byte: "4a" gives 4 * 16 + 10 = 74.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// A timestamp as PostgreSQL writes a timestamp with time zone for text: the wall-clock time in
// the session's zone, a fraction of the second only when there is one (trailing zeros dropped),
// then the offset as +hh or +hh:mm.
std::string timestamp_cast_text(int64_t utc_ms) {
    // The offset is looked up for this very instant, so a zone whose offset changes over the year
    // prints the one in force at that time.
    const int32_t offset = current_time_zone().offset_at(utc_ms);
    const int64_t local = utc_ms + int64_t{offset} * 1000;
    int64_t days = local / 86400000, rest = local % 86400000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. With offset
    // 0, -1 ms gives days 0 and rest -1, corrected to day -1 and 86399999 ms: 1969-12-31
    // 23:59:59.999.
    if (rest < 0) rest += 86400000, --days;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    // Years are counted from March here, so a leap day falls at the end of its year. Day 0 gives z
    // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day 1 of month 1; the final
    // +1 for January and February makes the year 369 + 1600 + 1 = 1970. The adjustment for
    // negative z makes the division round down.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600000),
                  static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60));
    std::string out = buf;
    // 120 ms prints as ".120" and is cut to ".12". The loop that drops zeros ends because ms is
    // not 0, so some other digit remains.
    if (int64_t ms = rest % 1000; ms != 0) {
        std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    // The sign is printed separately, so hours and minutes come from the absolute offset: -12600
    // seconds gives "-03:30", and 3600 gives "+01" with no minutes.
    const int32_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d", offset < 0 ? '-' : '+', a / 3600);
    out += buf;
    if (a % 3600 != 0) {
        std::snprintf(buf, sizeof buf, ":%02d", a / 60 % 60);
        out += buf;
    }
    return out;
}

// Takes the value by reference where cast_value takes it by value, so the two have different
// function types and this wrapper is the one registered.
SqlResult<Value> caster(const Value& v, SqlType type) { return cast_value(v, type); }

// The storage layer casts through Value::cast_or_keep; it must find CAST installed.
const bool g_installed = (install_value_caster(), true);

}  // namespace

// The three special spellings are ones that parse_double_text reads back, so NaN and the
// infinities survive a cast to TEXT and back.
std::string double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return plain_double_text(v);
}

void install_value_caster() { set_value_caster(&caster); }

SqlResult<Value> cast_value(Value v, SqlType type) {
    using K = Value::Kind;
    (void)g_installed;
    switch (v.kind()) {
        // NULL stays NULL for every target type, so no conversion below has to deal with it.
        case K::Null: return v;
        case K::Int:
            switch (type) {
                case SqlType::Int: return v;
                case SqlType::Double: return Value::real(static_cast<double>(v.as_int()));
                case SqlType::Text: return Value::text(std::to_string(v.as_int()));
                case SqlType::Bool: return Value::boolean(v.as_int() != 0);
                // The integer is taken as milliseconds since 1970 in UTC, the unit
                // timestamp_cast_text prints from; TIMESTAMP to INT below returns the same number.
                case SqlType::Timestamp: return Value::timestamp(v.as_int());
                case SqlType::Decimal: return Value::decimal(Decimal{v.as_int(), 0});
                // This break leaves only the inner switch; the one after it leaves the outer
                // switch and so reaches the error at the end.
                case SqlType::Blob: break;
            }
            break;
        case K::Double:
            switch (type) {
                case SqlType::Int: {
                    auto i = double_to_int(v.as_double());
                    if (!i) return std::unexpected(i.error());
                    return Value::integer(*i);
                }
                case SqlType::Double: return v;
                case SqlType::Text: return Value::text(double_text(v.as_double()));
                case SqlType::Decimal: {
                    if (!std::isfinite(v.as_double())) break;
                    // Going through text gives the DECIMAL the digits of the printed double.
                    // Decimal::parse refuses exponents and digits beyond 2^127 - 1, so a value
                    // such as 1e300 ends in the cannot-cast error.
                    if (auto d = Decimal::parse(plain_double_text(v.as_double()))) return Value::decimal(*d);
                    break;
                }
                default: break;
            }
            break;
        case K::Decimal: {
            const Decimal& d = v.as_decimal();
            switch (type) {
                case SqlType::Int: {
                    // Truncated toward zero; beyond the INT bounds refused, as DOUBLE to INT.
                    i128 q = d.mantissa / pow10_saturating(d.scale);
                    // The range is checked on the truncated 128-bit quotient, before narrowing:
                    // 9223372036854775807.9 becomes 9223372036854775807 and is accepted, while
                    // 9223372036854775808 is refused. For a negative case, -2.75 is -275 / 100 =
                    // -2.
                    if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min())
                        return std::unexpected(bigint_out_of_range());
                    return Value::integer(static_cast<int64_t>(q));
                }
                case SqlType::Double:
                    return Value::real(static_cast<double>(d.mantissa) /
                                       static_cast<double>(pow10_saturating(d.scale)));
                case SqlType::Text: return Value::text(d.to_string());
                case SqlType::Decimal: return v;
                default: break;
            }
            break;
        }
        case K::Text: {
            const std::string& s = v.as_text();
            switch (type) {
                case SqlType::Int:
                    // A refused text falls through to the final error, which quotes the source;
                    // the other text conversions below follow the same pattern.
                    if (auto i = parse_int_text(s)) return Value::integer(*i);
                    break;
                case SqlType::Double:
                    if (auto x = parse_double_text(s)) return Value::real(*x);
                    break;
                case SqlType::Text: return v;
                case SqlType::Bool:
                    if (auto b = parse_bool_text(s)) return Value::boolean(*b);
                    break;
                case SqlType::Timestamp:
                    if (auto t = parser::parse_timestamp_literal(s)) return Value::timestamp(*t);
                    break;
                case SqlType::Decimal:
                    if (auto d = Decimal::parse(s)) return Value::decimal(*d);
                    break;
                case SqlType::Blob:
                    // The hex form of bytea ("\\x" and two hex digits a byte), as PostgreSQL drivers
                    // write bytes; any other text is refused as before.
                    if (auto b = parse_hex_bytes(s)) return Value::bytes(std::move(*b));
                    break;
            }
            break;
        }
        case K::Bool:
            switch (type) {
                case SqlType::Int: return Value::integer(v.as_bool() ? 1 : 0);
                case SqlType::Text: return Value::text(v.as_bool() ? "true" : "false");
                case SqlType::Bool: return v;
                default: break;
            }
            break;
        case K::Timestamp:
            switch (type) {
                case SqlType::Int: return Value::integer(v.as_int());
                case SqlType::Text: return Value::text(timestamp_cast_text(v.as_int()));
                case SqlType::Timestamp: return v;
                default: break;
            }
            break;
        case K::Bytes:
            // A BLOB converts to nothing else, but casting it to its own type is the identity.
            if (type == SqlType::Blob) return v;
            break;
    }
    // No path that gets here has changed or moved from v, so the message shows the source value as
    // it was passed in.
    return std::unexpected(cannot_cast(v, type));
}

}  // namespace sql::executor
