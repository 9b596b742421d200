// The scalar function library: conditionals, text, numeric, date-time and random functions.
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "sql/src/value/time_zone.h"
#include "sql/src/value/cast.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/value/like.h"
#include "sql/src/value/ops.h"

namespace sql::executor {

namespace {

using parser::DatePart;
using parser::ScalarKind;
using K = Value::Kind;

// Returns the bare std::unexpected rather than a typed result, so one helper can end functions
// whose SqlResult holds different value types.
std::unexpected<SqlError> scalar_eval_error(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, std::move(m)));
}

std::unexpected<SqlError> too_long() {
    return scalar_eval_error("text result longer than " + std::to_string(kMaxTextResult) + " bytes");
}

// The text argument rule: NULL gives nothing; TIMESTAMP and BLOB are refused with the family.
SqlResult<std::optional<std::string>> text_arg(const Value& v, std::string_view family) {
    switch (v.kind()) {
        case K::Null: return std::optional<std::string>();
        case K::Text: return std::optional<std::string>(v.as_text());
        case K::Int: return std::optional<std::string>(std::to_string(v.as_int()));
        case K::Double: return std::optional<std::string>(double_text(v.as_double()));
        case K::Bool: return std::optional<std::string>(v.as_bool() ? "true" : "false");
        case K::Decimal:
            // The scale alone sets how many digits are written after the point, so an oversized
            // number is refused before to_string builds its text.
            if (v.as_decimal().scale > kMaxTextResult) return too_long();
            return std::optional<std::string>(v.as_decimal().to_string());
        default: return scalar_eval_error(std::string(family) + " of " + v.debug());
    }
}

// Two layers come back: an error in the outer result when evaluation or conversion failed, and an
// empty optional inside a good result for SQL NULL. Callers test the outer one first, then the
// inner one.
SqlResult<std::optional<std::string>> text_of(const PlanExpr& e, const EvalContext& ctx, std::string_view family) {
    auto v = eval(e, ctx);
    if (!v) return std::unexpected(v.error());
    return text_arg(*v, family);
}

// Decodes UTF-8 into scalar values (a malformed byte stands for itself).
std::u32string decode(std::string_view s) {
    std::u32string out;
    // Each character takes at least one byte, so the byte count is an upper bound and the loop
    // does not reallocate.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4,
        // and any other byte counts as 1. For the bytes C3 A9, n is 2 and the result is (0x03 <<
        // 6) | 0x29 = 0xE9.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text falls back to a single byte, which keeps the
        // read of s[i + k] below inside the text.
        if (i + n > s.size()) n = 1;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The inverse of decode for one scalar value, appended to `out`: 0xE9 is below 0x800 and becomes
// C3 A9. pad and trim work on decoded characters and come back to bytes through here.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The characters TRIM removes when it is given no set of its own. These are the code points with
// Unicode's White_Space property, so a zero width space (U+200B) stays in the text.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string case_map(const std::string& s, bool upper) {
    // ASCII text maps letter by letter (full case mapping agrees there); ICU for the rest.
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out = s;
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    }
    // The root locale keeps the result independent of the machine's language settings. Full
    // mapping may lengthen the text: U+0390 takes two bytes and its upper case takes six, so UPPER
    // and LOWER check the size after this call.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    if (upper) u.toUpper(icu::Locale::getRoot());
    else u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Byte offset of the character at 0-based index `n` (the end when the text is shorter).
size_t char_offset(std::string_view s, size_t n) {
    size_t i = 0;
    while (i < s.size() && n > 0) {
        // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the offset lands
        // on a character boundary without decoding anything.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

// Gives nothing for a value that is not a number, which the math cases turn into an error showing
// that value. They deal with NULL before calling it.
std::optional<double> numeric_arg(const Value& v) {
    if (!is_numeric(v)) return std::nullopt;
    return numeric_to_double(v);
}

// Division rounding toward minus infinity, where C++ rounds toward zero. Moments before 1970 are
// negative and depend on it: -1 ms divided by 86400000 must be day -1, not day 0. `b` must not be
// zero; the callers here pass positive constants.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
// For a positive `b` the result lies in 0 to b - 1, also for a negative `a`. With -1 ms it gives
// 86399999, the last millisecond of day -1, so the time of day is not negative.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// A date in the Gregorian calendar, carried back before its introduction: month 1 to 12, day 1 to
// 31. The year is signed and may be zero or negative.
struct Civil {
    int64_t y;
    unsigned m, d;
};

// Turns days since 1970-01-01 into a date. Years are counted from 1 March, which puts the leap day
// at the end of the year, and are grouped into eras of 400 years or 146097 days. Day 0 becomes
// 719468: era 4, day 135080 of the era, year 369, day 306 of that year, month index 10, which is 1
// January 1970.
Civil civil_from_days(int64_t z) {
    z += 719468;
    // The subtraction for negative values makes the truncating division round down, so `doe` stays
    // within 0 to 146096 before it is cast to unsigned.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, with the corrections for centuries and for the era's
    // last day, so that dividing by 365 gives a year from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March, 0 to 11. Five months starting in March have 153 days
    // together, and the same pattern repeats from August, so one linear formula covers the uneven
    // month lengths.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so their calendar year is one
    // higher.
    return {y + (m <= 2), m, d};
}

// The inverse of civil_from_days, with the same years starting in March. For 1970-01-01 the year
// becomes 1969, era 4, year 369 of the era, day 306 of the year and day 135080 of the era, which
// comes back to 0. A change to one of the two functions must be matched in the other.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, since it indexes the table directly. add_months uses the result to pull a
// day back into a shorter month.
unsigned month_days(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Milliseconds since 1970, the unit the TIMESTAMP functions here compute in. A clock set before
// 1970 reads as 0.
int64_t now_millis() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : ms;
}

// Shared by all threads. The atomic add hands each call its own step of the counter, so calls that
// read the same clock value still start from different states. Relaxed order is enough because no
// other data is published through it.
std::atomic<uint64_t> g_random_counter{0};

// Combines the counter step with the nanoseconds of the current second, then scrambles the bits
// with three xor-shift rounds. No seed can be set, so a sequence cannot be repeated on request.
double next_random() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    uint64_t seed = ns < 0 ? 1 : (static_cast<uint64_t>(ns % 1000000000) | 1);
    uint64_t x = g_random_counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) ^ seed;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
    // largest result is (2^53 - 1) / 2^53, so 1.0 is not reached.
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// Powers of ten by repeated squaring, so even a large exponent takes at most 32 or so rounds. For
// 5, binary 101, r becomes 10, the base goes to 100 and then 10000, and r ends as 100000.
double pow10_double(int32_t s) {
    double base = 10, r = 1;
    bool neg = s < 0;
    // Widened to 64 bits before the sign change, because the smallest int32_t has no positive
    // counterpart in 32 bits.
    uint64_t e = neg ? static_cast<uint64_t>(-static_cast<int64_t>(s)) : static_cast<uint64_t>(s);
    while (e) {
        if (e & 1) r *= base;
        base *= base;
        e >>= 1;
    }
    return neg ? 1 / r : r;
}

// floor(m / p) and friends for DECIMAL FLOOR, CEIL and TRUNC.
i128 i128_floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

SqlResult<Value> eval_math1(ScalarKind k, const Value& v) {
    if (v.is_null()) return Value::null();
    auto x = numeric_arg(v);
    // SQRT is handled ahead of the switch because it has its own error texts, and because a
    // negative argument is an error here, while LN and LOG10 below answer NULL outside their
    // range.
    if (k == ScalarKind::Sqrt) {
        if (!x) return scalar_eval_error("SQRT of " + v.debug());
        if (*x < 0) return scalar_eval_error("SQRT of a negative number");
        return Value::real(std::sqrt(*x));
    }
    if (!x) return scalar_eval_error("math function of " + v.debug());
    switch (k) {
        case ScalarKind::Sin: return Value::real(std::sin(*x));
        case ScalarKind::Cos: return Value::real(std::cos(*x));
        case ScalarKind::Tan: return Value::real(std::tan(*x));
        case ScalarKind::Asin: return Value::real(std::asin(*x));
        case ScalarKind::Acos: return Value::real(std::acos(*x));
        case ScalarKind::Atan: return Value::real(std::atan(*x));
        case ScalarKind::Exp: return Value::real(std::exp(*x));
        case ScalarKind::Ln: return *x <= 0 ? Value::null() : Value::real(std::log(*x));
        case ScalarKind::Log10: return *x <= 0 ? Value::null() : Value::real(std::log10(*x));
        case ScalarKind::Degrees: return Value::real(*x * 57.29577951308232);
        case ScalarKind::Radians: return Value::real(*x * 0.017453292519943295);
        default: return scalar_eval_error("bad math function");
    }
}

// Evaluates both arguments from left to right, and an error in the first leaves the second
// unevaluated. NULL is passed through for the caller to judge. At least two arguments must be
// present.
SqlResult<std::pair<Value, Value>> eval_two(const std::vector<PlanExpr>& args, const EvalContext& ctx) {
    auto a = eval(args[0], ctx);
    if (!a) return std::unexpected(a.error());
    auto b = eval(args[1], ctx);
    if (!b) return std::unexpected(b.error());
    return std::pair(std::move(*a), std::move(*b));
}

// Shared by LPAD and RPAD, which differ in the side the padding goes on. A NULL text, length or
// fill gives NULL. LPAD('hi', 5, 'xy') needs 3 characters, builds 'xyx' and returns 'xyxhi'; RPAD
// returns 'hixyx'.
SqlResult<Value> pad(bool left, const std::vector<PlanExpr>& args, const EvalContext& ctx) {
    auto s = text_of(args[0], ctx, "LPAD");
    if (!s) return std::unexpected(s.error());
    if (!*s) return Value::null();
    auto len = eval(args[1], ctx);
    if (!len) return len;
    if (len->is_null()) return Value::null();
    if (len->kind() != K::Int) return scalar_eval_error("LPAD length " + len->debug());
    // A negative length counts as 0, which the cut below turns into the empty text.
    int64_t n = std::max<int64_t>(len->as_int(), 0);
    std::string fill = " ";
    if (args.size() > 2) {
        auto f = text_of(args[2], ctx, "LPAD");
        if (!f) return std::unexpected(f.error());
        if (!*f) return Value::null();
        fill = **f;
    }
    size_t c = char_count(**s);
    // A text already long enough is cut to its first n characters, for RPAD and LPAD alike.
    // Lengths count characters, so char_offset finds the byte at which to cut.
    if (static_cast<uint64_t>(n) <= c) return Value::text(std::string(std::string_view(**s).substr(0, char_offset(**s, static_cast<size_t>(n)))));
    // With nothing to pad with, the text stays short. Returning here also keeps f.size() from
    // being zero in the modulo below.
    if (fill.empty()) return Value::text(std::move(**s));
    std::u32string f = decode(fill);
    uint64_t need = static_cast<uint64_t>(n) - c;
    // Each pad character takes at least one byte, so this bound is checked before building.
    if (need > kMaxTextResult || need + (**s).size() > kMaxTextResult) return too_long();
    std::string padding;
    for (uint64_t i = 0; i < need; ++i) encode(f[i % f.size()], padding);
    // The earlier bound counted one byte per character. A fill of multi-byte characters can still
    // exceed the limit, so the real size is checked again.
    if (padding.size() + (**s).size() > kMaxTextResult) return too_long();
    return Value::text(left ? padding + **s : **s + padding);
}

SqlResult<Value> trim(ScalarKind k, const std::vector<PlanExpr>& args, const EvalContext& ctx) {
    auto s = text_of(args[0], ctx, "TRIM");
    if (!s) return std::unexpected(s.error());
    if (!*s) return Value::null();
    std::optional<std::u32string> set;
    if (args.size() > 1) {
        auto c = text_of(args[1], ctx, "TRIM");
        if (!c) return std::unexpected(c.error());
        if (!*c) return Value::null();
        // The second argument is a set of characters, not a prefix or suffix: TRIM('xyhixx', 'xy')
        // gives 'hi'.
        set = decode(**c);
    }
    auto in_set = [&](char32_t ch) {
        // An empty set that was given still counts as a set: it matches no character and nothing
        // is trimmed. White space is the rule only without a second argument.
        return set ? set->find(ch) != std::u32string::npos : is_white_space(ch);
    };
    std::u32string t = decode(**s);
    // The range b to e is what remains. Both loops stop where the bounds meet, so a text made up
    // of trimmed characters gives the empty text.
    size_t b = 0, e = t.size();
    // LTRIM and RTRIM each switch off the opposite side, and plain TRIM runs both loops.
    if (k != ScalarKind::Rtrim)
        while (b < e && in_set(t[b])) ++b;
    if (k != ScalarKind::Ltrim)
        while (e > b && in_set(t[e - 1])) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) encode(t[i], out);
    return Value::text(std::move(out));
}

// Checks the arguments and leaves the positions to substring_chars. A NULL in any argument gives
// NULL. A negative length is an error, while a start of zero or below is allowed.
SqlResult<Value> substring(const std::vector<PlanExpr>& args, const EvalContext& ctx) {
    auto s = text_of(args[0], ctx, "SUBSTRING");
    if (!s) return std::unexpected(s.error());
    if (!*s) return Value::null();
    auto start = eval(args[1], ctx);
    if (!start) return start;
    if (start->is_null()) return Value::null();
    if (start->kind() != K::Int) return scalar_eval_error("SUBSTRING start " + start->debug());
    std::optional<int64_t> len;
    if (args.size() > 2) {
        auto l = eval(args[2], ctx);
        if (!l) return l;
        if (l->is_null()) return Value::null();
        if (l->kind() != K::Int) return scalar_eval_error("SUBSTRING length " + l->debug());
        if (l->as_int() < 0) return scalar_eval_error("SUBSTRING with negative length");
        len = l->as_int();
    }
    // substring_chars returns a view into the local text, so it is copied into a string before
    // that text goes away.
    return Value::text(std::string(substring_chars(**s, start->as_int(), len)));
}

SqlResult<Value> round(const std::vector<PlanExpr>& args, const EvalContext& ctx) {
    auto x = eval(args[0], ctx);
    if (!x) return x;
    if (x->is_null()) return Value::null();
    int64_t s = 0;
    if (args.size() > 1) {
        auto sv = eval(args[1], ctx);
        if (!sv) return sv;
        if (sv->is_null()) return Value::null();
        if (sv->kind() != K::Int || sv->as_int() < 0) return scalar_eval_error("ROUND scale must be a non-negative integer");
        s = sv->as_int();
    }
    switch (x->kind()) {
        // An integer is rounded as a double, or with a scale as a numeric, as PostgreSQL
        // resolves round(integer) and round(integer, integer).
        case K::Int:
            if (args.size() > 1) return Value::decimal(Decimal::rescale(Decimal{x->as_int(), 0}, static_cast<uint32_t>(s)));
            return Value::real(static_cast<double>(x->as_int()));
        case K::Double: {
            // Halves go to the even neighbour, as the C library's rint does for PostgreSQL.
            if (args.size() == 1) return Value::real(std::nearbyint(x->as_double()));
            double p = pow10_double(static_cast<int32_t>(static_cast<uint32_t>(s)));
            // Scales up, rounds to an even neighbour and scales back. ROUND(0.125, 2) computes
            // 12.5, which rounds to 12, and returns 0.12.
            return Value::real(std::nearbyint(x->as_double() * p) / p);
        }
        case K::Decimal: return Value::decimal(Decimal::rescale(x->as_decimal(), static_cast<uint32_t>(s)));
        default: return scalar_eval_error("ROUND of " + x->debug());
    }
}

// A converted value brought to the cast's declared limits, as PostgreSQL does: VARCHAR(n) and
// CHAR(n) cut to n characters (CHAR(n) padded with blanks to n), INT and SMALLINT refuse what
// their width cannot hold, DECIMAL(p,s) rounds to s digits and refuses what p cannot hold.
SqlResult<Value> fit_cast(const parser::ScalarFunc& f, Value v) {
    // Runs after cast_value, so the kind of `v` is already that of the cast's target and selects
    // which limit applies. A limit that was not declared leaves the value as it is.
    if (v.kind() == K::Text && f.cast_len) {
        const std::string& s = v.as_text();
        size_t n = char_count(s);
        if (n > *f.cast_len) {
            size_t keep = 0, chars = 0;
            while (keep < s.size() && chars < *f.cast_len) {
                unsigned char b = static_cast<unsigned char>(s[keep]);
                // Moves by whole characters, so the cut does not split one. VARCHAR(3) of 'héllo'
                // keeps 1 + 2 + 1 = 4 bytes. A lead byte at the very end can carry `keep` past the
                // text, which the min below brings back.
                keep += b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
                ++chars;
            }
            return Value::text(s.substr(0, std::min(keep, s.size())));
        }
        if (f.cast_pad && n < *f.cast_len) {
            // Checked before the blanks are allocated, since the declared length comes from the
            // statement and may be huge. A blank is one byte, so missing characters and missing
            // bytes are the same number here.
            if (*f.cast_len - n > kMaxTextResult) return too_long();
            return Value::text(s + std::string(*f.cast_len - n, ' '));
        }
        return v;
    }
    // Width 3 carries no narrower limit, so such a value leaves unchanged at the end of the
    // function.
    if (v.kind() == K::Int && f.cast_int_width && *f.cast_int_width != 3) {
        const int64_t x = v.as_int();
        const uint8_t w = *f.cast_int_width;
        // The largest value for the width; the smallest is one further from zero, -hi - 1. For
        // width 2 the range is -32768 to 32767.
        const int64_t hi = w == 1 ? 127 : w == 2 ? 32767 : 2147483647;
        if (x > hi || x < -hi - 1)
            return scalar_eval_error(w == 2 ? "smallint out of range" : w == 1 ? "tinyint out of range"
                                                                        : "integer out of range");
        return v;
    }
    if (v.kind() == K::Decimal && f.cast_precision) {
        const uint32_t s = f.cast_scale.value_or(0);
        // Rounding comes before the range test because it can add a digit. For DECIMAL(5,2) the
        // limit is 10^5: 999.99 has mantissa 99999 and fits, while 999.996 rounds to 1000.00,
        // mantissa 100000, and is refused.
        Decimal d = Decimal::rescale(v.as_decimal(), s);
        const i128 limit = pow10_saturating(*f.cast_precision);
        if (d.mantissa >= limit || d.mantissa <= -limit) return scalar_eval_error("numeric field overflow");
        return Value::decimal(d);
    }
    return v;
}

SqlResult<Value> floor_ceil_trunc(ScalarKind k, const Value& v) {
    if (v.is_null()) return Value::null();
    const char* fam = k == ScalarKind::Trunc ? "TRUNC of " : "FLOOR/CEILING of ";
    switch (v.kind()) {
        case K::Int: return Value::real(static_cast<double>(v.as_int()));  // floor(integer) is a double
        case K::Double: {
            double d = v.as_double();
            return Value::real(k == ScalarKind::Floor ? std::floor(d) : k == ScalarKind::Ceil ? std::ceil(d) : std::trunc(d));
        }
        case K::Decimal: {
            const Decimal& d = v.as_decimal();
            i128 p = pow10_saturating(d.scale);
            // CEIL is computed as the negated floor of the negated number: for 2.5, floor(-25 /
            // 10) is -3 and the result 3. The smallest i128 cannot be negated, so the largest one
            // takes its place. TRUNC uses plain division, which already rounds toward zero.
            i128 q = k == ScalarKind::Floor ? i128_floor_div(d.mantissa, p)
                     : k == ScalarKind::Ceil ? -i128_floor_div(d.mantissa == kI128Min ? kI128Max : -d.mantissa, p)
                                             : d.mantissa / p;
            return Value::decimal(Decimal{q, 0});
        }
        default: return scalar_eval_error(fam + v.debug());
    }
}

SqlResult<Value> add_months(const Value& a, const Value& b) {
    if (a.is_null() || b.is_null()) return Value::null();
    if (a.kind() != K::Timestamp || b.kind() != K::Int)
        return scalar_eval_error("ADD_MONTHS of " + a.debug() + ", " + b.debug() + " (TIMESTAMP, INT required)");
    int64_t ts = a.as_int();
    // The day and the time of day are separated, so months move the date while the time of day is
    // added back unchanged at the end.
    int64_t d = floor_div(ts, 86400000), t = floor_mod(ts, 86400000);
    Civil c = civil_from_days(d);
    // 128-bit month arithmetic: a huge month count must not overflow.
    i128 k = static_cast<i128>(c.y) * 12 + (c.m - 1) + b.as_int();
    // Splits the month count into year and month, rounding down for negative counts so that the
    // month index stays 0 to 11. For k = -1 the year is -1 and the month December.
    i128 ny = k >= 0 ? k / 12 : -((-k + 11) / 12);
    unsigned nm = static_cast<unsigned>(k - ny * 12) + 1;
    // Bounding the year here makes the casts to int64_t below exact and keeps the day computation
    // from overflowing.
    if (ny > 100000000 || ny < -100000000) return scalar_eval_error("ADD_MONTHS result out of range");
    // A day the target month lacks becomes that month's last day. 31 January 2024 plus one month
    // gives k = 24289, year 2024, month 2, and min(31, 29) = 29 February.
    unsigned day = std::min(c.d, month_days(static_cast<int64_t>(ny), nm));
    i128 ms = static_cast<i128>(days_from_civil(static_cast<int64_t>(ny), nm, day)) * 86400000 + t;
    if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min())
        return scalar_eval_error("ADD_MONTHS result out of range");
    return Value::timestamp(static_cast<int64_t>(ms));
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so 'é', two bytes, counts as
// one character. LENGTH, POSITION, padding and VARCHAR limits share this measure.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The result is a view into `text`, which must outlive it. Positions start at 1. For 'hello' with
// start -1 and length 4, positions -1 and 0 use up two of the four, so lost is 2, take is 2 and
// the result is 'he'.
std::string_view substring_chars(std::string_view text, int64_t start, std::optional<int64_t> len) {
    int64_t skip = std::max<int64_t>(start - 1, 0);
    size_t b = char_offset(text, static_cast<size_t>(skip));
    if (!len) return text.substr(b);
    // Positions before the first character use up part of the length.
    int64_t lost = start < 1 ? 1 - start : 0;
    int64_t take = *len > lost ? *len - lost : 0;
    // Counted from b onward. char_offset stops at the end of the text, so a length reaching beyond
    // it takes what is left.
    size_t e = b + char_offset(text.substr(b), static_cast<size_t>(take));
    return text.substr(b, e - b);
}

// Reads the fields of `ts` as if it were UTC, so the caller must already have shifted it to the
// wall clock it wants. Epoch is the exception and needs the unshifted moment.
Value extract_part(DatePart p, int64_t ts) {
    int64_t d = floor_div(ts, 86400000), t = floor_mod(ts, 86400000);
    switch (p) {
        case DatePart::Year: return Value::integer(civil_from_days(d).y);
        case DatePart::Month: return Value::integer(civil_from_days(d).m);
        case DatePart::Day: return Value::integer(civil_from_days(d).d);
        case DatePart::Hour: return Value::integer(t / 3600000);
        case DatePart::Minute: return Value::integer((t / 60000) % 60);
        case DatePart::Second: return Value::integer((t / 1000) % 60);
        // Includes the seconds of the minute: 12.345 s past the minute gives 12345, not 345.
        case DatePart::Millisecond: return Value::integer(t % 60000);
        // Sunday is 0. Day 0, 1 January 1970, was a Thursday, hence the 4, and floor_mod keeps
        // earlier dates within 0 to 6.
        case DatePart::Dow: return Value::integer(floor_mod(d + 4, 7));
        case DatePart::Doy: {
            Civil c = civil_from_days(d);
            return Value::integer(d - days_from_civil(c.y, 1, 1) + 1);
        }
        case DatePart::Week: {
            // ISO week: the week of the Thursday of this date's week.
            int64_t iso_dow = floor_mod(d + 3, 7);  // Monday 0
            // The Thursday decides which year the week belongs to. 1 January 2021 is a Friday, so
            // iso_dow is 4 and the Thursday is 31 December 2020; that is 365 days after 1 January
            // 2020, and 365 / 7 + 1 = week 53.
            int64_t thursday = d - iso_dow + 3;
            Civil c = civil_from_days(thursday);
            int64_t jan1 = days_from_civil(c.y, 1, 1);
            return Value::integer((thursday - jan1) / 7 + 1);
        }
        case DatePart::Epoch: return Value::real(static_cast<double>(ts) / 1000.0);
    }
    return Value::null();
}

// Like extract_part, works on `ts` as a UTC clock. The time of day comes from floor_mod and is not
// negative, so moments before 1970 are also cut to the start of their unit, never forward.
SqlResult<Value> date_trunc(DatePart p, int64_t ts) {
    int64_t d = floor_div(ts, 86400000), t = floor_mod(ts, 86400000);
    switch (p) {
        case DatePart::Year: return Value::timestamp(days_from_civil(civil_from_days(d).y, 1, 1) * 86400000);
        case DatePart::Month: {
            Civil c = civil_from_days(d);
            return Value::timestamp(days_from_civil(c.y, c.m, 1) * 86400000);
        }
        case DatePart::Day: return Value::timestamp(d * 86400000);
        case DatePart::Hour: return Value::timestamp(d * 86400000 + t / 3600000 * 3600000);
        case DatePart::Minute: return Value::timestamp(d * 86400000 + t / 60000 * 60000);
        case DatePart::Second: return Value::timestamp(d * 86400000 + t / 1000 * 1000);
        case DatePart::Millisecond: return Value::timestamp(ts);
        // Back to Monday 00:00, the start of an ISO week: d + 3 modulo 7 is the number of days
        // since Monday.
        case DatePart::Week: return Value::timestamp((d - floor_mod(d + 3, 7)) * 86400000);
        // Dow, Doy and Epoch name no unit of time to cut to, so they end here as errors.
        default: return scalar_eval_error("date_trunc part " + std::string(parser::date_part_name(p)));
    }
}

// Arguments arrive unevaluated, and each case decides which of them run and in what order. The
// cases index `args` directly, so the argument count must already suit the function kind when this
// is called.
SqlResult<Value> eval_scalar_func(const parser::ScalarFunc& f, const std::vector<PlanExpr>& args,
                                  const EvalContext& ctx) {
    switch (f.kind) {
        case ScalarKind::Coalesce:
            for (const auto& a : args) {
                auto v = eval(a, ctx);
                // Stops at the first value that is not NULL, or at the first error. Later
                // arguments are not evaluated, so an error they would raise does not appear.
                if (!v || !v->is_null()) return v;
            }
            return Value::null();
        case ScalarKind::Least:
        case ScalarKind::Greatest: {
            std::optional<Value> best;
            for (const auto& a : args) {
                auto v = eval(a, ctx);
                if (!v) return v;
                // NULL arguments are passed over, so the result is NULL only when no argument has
                // a value. The comparison below is strict, so among equal values the earliest
                // stays.
                if (v->is_null()) continue;
                if (!best) best = std::move(*v);
                else if (f.kind == ScalarKind::Least ? v->cmp(*best) < 0 : v->cmp(*best) > 0) best = std::move(*v);
            }
            return best ? std::move(*best) : Value::null();
        }
        case ScalarKind::NullIf: {
            auto ab = eval_two(args, ctx);
            if (!ab) return std::unexpected(ab.error());
            auto& [a, b] = *ab;
            // A NULL on either side is not equal to anything, so the first argument is returned,
            // which may itself be NULL.
            if (!a.is_null() && !b.is_null() && sql_compare(a, b) == CmpOutcome::Equal) return Value::null();
            return std::move(a);
        }
        case ScalarKind::Case: {
            // Arguments lie as WHEN, THEN pairs with the ELSE value last. Five arguments with an
            // ELSE make two pairs, at 0 to 3, and the ELSE at 4.
            size_t pairs = (args.size() - (f.has_else ? 1 : 0)) / 2;
            for (size_t i = 0; i < pairs; ++i) {
                auto w = eval(args[2 * i], ctx);
                if (!w) return w;
                // A condition holds only when it is the boolean true; false, NULL and values of
                // other kinds move on to the next pair. Just the chosen branch is evaluated, so a
                // condition can guard a branch that would fail.
                if (w->kind() == K::Bool && w->as_bool()) return eval(args[2 * i + 1], ctx);
            }
            if (f.has_else) return eval(args.back(), ctx);
            return Value::null();
        }
        case ScalarKind::Cast: {
            auto v = eval(args[0], ctx);
            if (!v) return v;
            // The same bound as in text_arg, applied before cast_value would write out the digits.
            if (f.cast_type == SqlType::Text && v->kind() == K::Decimal && v->as_decimal().scale > kMaxTextResult)
                return too_long();
            auto c = cast_value(std::move(*v), f.cast_type);
            if (!c || c->is_null()) return c;
            return fit_cast(f, std::move(*c));
        }
        case ScalarKind::Like: {
            auto ab = eval_two(args, ctx);
            if (!ab) return std::unexpected(ab.error());
            auto& [t, p] = *ab;
            if (t.is_null() || p.is_null()) return Value::null();
            if (t.kind() != K::Text || p.kind() != K::Text) return scalar_eval_error("LIKE on " + t.debug() + " / " + p.debug());
            // The comparison with `negated` turns the answer around for NOT LIKE. NULL operands
            // have left already, so NOT LIKE with a NULL is NULL too and not true.
            return Value::boolean(like_match(t.as_text(), p.as_text(), f.escape) != f.negated);
        }
        case ScalarKind::Collate: {
            auto v = eval(args[0], ctx);
            if (!v || v->is_null()) return v;
            if (v->kind() != K::Text) return scalar_eval_error("COLLATE on " + v->debug());
            if (!f.case_insensitive) return v;
            // A case-insensitive collation is carried out by lower-casing the value itself, so
            // texts that differ only in case come out equal.
            return Value::text(case_map(v->as_text(), false));
        }
        case ScalarKind::Upper:
        case ScalarKind::Lower: {
            auto s = text_of(args[0], ctx, f.kind == ScalarKind::Upper ? "UPPER" : "LOWER");
            if (!s) return std::unexpected(s.error());
            if (!*s) return Value::null();
            std::string out = case_map(**s, f.kind == ScalarKind::Upper);
            if (out.size() > kMaxTextResult) return too_long();
            return Value::text(std::move(out));
        }
        case ScalarKind::Length: {
            auto s = text_of(args[0], ctx, "LENGTH");
            if (!s) return std::unexpected(s.error());
            if (!*s) return Value::null();
            return Value::integer(static_cast<int64_t>(char_count(**s)));
        }
        case ScalarKind::Substring: return substring(args, ctx);
        case ScalarKind::StartsWith:
        case ScalarKind::EndsWith: {
            // Both arguments are evaluated before NULL is considered, so an error in the second is
            // reported even when the first is NULL. The comparison is by bytes, and an empty
            // second text gives true.
            auto a = text_of(args[0], ctx, "starts_with/ends_with");
            if (!a) return std::unexpected(a.error());
            auto b = text_of(args[1], ctx, "starts_with/ends_with");
            if (!b) return std::unexpected(b.error());
            if (!*a || !*b) return Value::null();
            return Value::boolean(f.kind == ScalarKind::StartsWith ? (**a).starts_with(**b) : (**a).ends_with(**b));
        }
        case ScalarKind::Concat: {
            std::string out;
            for (const auto& a : args) {
                auto s = text_of(a, ctx, "CONCAT");
                if (!s) return std::unexpected(s.error());
                if (!*s) continue;  // concat() passes over NULL arguments, as PostgreSQL does
                if (out.size() + (**s).size() > kMaxTextResult) return too_long();
                out += **s;
            }
            // With NULL arguments passed over, a call in which every argument is NULL gives the
            // empty text, not NULL.
            return Value::text(std::move(out));
        }
        case ScalarKind::Trim:
        case ScalarKind::Ltrim:
        case ScalarKind::Rtrim: return trim(f.kind, args, ctx);
        case ScalarKind::Replace: {
            std::optional<std::string> t[3];
            for (int i = 0; i < 3; ++i) {
                auto s = text_of(args[i], ctx, "REPLACE");
                if (!s) return std::unexpected(s.error());
                t[i] = std::move(*s);
            }
            if (!t[0] || !t[1] || !t[2]) return Value::null();
            // An empty search text changes nothing. It must leave here, because a search step of
            // zero bytes would keep the loops below from advancing.
            if (t[1]->empty()) return Value::text(std::move(*t[0]));
            // The result's length is known from the number of matches: refuse an oversized one
            // before building any of it, and build the rest in one allocation.
            uint64_t hits = 0;
            // Counts matches that do not overlap, resuming after each one: 'aa' occurs once in
            // 'aaa'. The building loop below scans the same way, so its output has exactly the
            // length computed here.
            for (size_t at = t[0]->find(*t[1]); at != std::string::npos; at = t[0]->find(*t[1], at + t[1]->size()))
                ++hits;
            uint64_t removed = hits * t[1]->size();
            uint64_t kept = t[0]->size() - removed;
            // Dividing the remaining room by the replacement's size avoids a product that could
            // overflow, and the min keeps the unsigned subtraction from wrapping when `kept` is
            // already over the limit.
            if (t[2]->size() && hits > (kMaxTextResult - std::min<uint64_t>(kept, kMaxTextResult)) / t[2]->size())
                return too_long();
            // Replacing '-' by '++' in 'a-b-c' has 2 hits and 2 bytes removed, so 3 are kept and
            // the total is 3 + 2 * 2 = 7.
            uint64_t total = kept + hits * t[2]->size();
            // Still needed for an empty replacement, for which the test above is skipped.
            if (total > kMaxTextResult) return too_long();
            std::string out;
            out.reserve(total);
            size_t pos = 0;
            for (;;) {
                size_t hit = t[0]->find(*t[1], pos);
                size_t piece = (hit == std::string::npos ? t[0]->size() : hit) - pos;
                out.append(*t[0], pos, piece);
                if (hit == std::string::npos) break;
                out += *t[2];
                pos = hit + t[1]->size();
            }
            return Value::text(std::move(out));
        }
        case ScalarKind::Position: {
            auto a = text_of(args[0], ctx, "POSITION");
            if (!a) return std::unexpected(a.error());
            auto b = text_of(args[1], ctx, "POSITION");
            if (!b) return std::unexpected(b.error());
            if (!*a || !*b) return Value::null();
            size_t hit = (**a).find(**b);
            if (hit == std::string::npos) return Value::integer(0);
            // find gives a byte offset, while the answer is a character position starting at 1. In
            // 'éa', 'a' is at byte 2 with one character before it, so the result is 2. An empty
            // search text is found at once and gives 1.
            return Value::integer(static_cast<int64_t>(char_count(std::string_view(**a).substr(0, hit))) + 1);
        }
        case ScalarKind::Lpad:
        case ScalarKind::Rpad: return pad(f.kind == ScalarKind::Lpad, args, ctx);
        case ScalarKind::RegexpLike: {
            auto a = text_of(args[0], ctx, "REGEXP_LIKE");
            if (!a) return std::unexpected(a.error());
            auto b = text_of(args[1], ctx, "REGEXP_LIKE");
            if (!b) return std::unexpected(b.error());
            if (!*a || !*b) return Value::null();
            RE2::Options opt;
            opt.set_log_errors(false);
            // Limits the memory RE2 may use for one pattern to 8 MiB. A pattern that does not
            // compile within it leaves re.ok() false and becomes an error below.
            opt.set_max_mem(int64_t{8} << 20);
            RE2 re(**b, opt);
            if (!re.ok()) return scalar_eval_error("bad regex: " + re.error());
            // A match anywhere in the text is enough; a pattern has to anchor itself to cover the
            // whole text.
            return Value::boolean(RE2::PartialMatch(**a, re));
        }
        case ScalarKind::Abs: {
            auto v = eval(args[0], ctx);
            if (!v || v->is_null()) return v;
            switch (v->kind()) {
                case K::Int: {
                    int64_t x = v->as_int();
                    // The smallest 64-bit integer has no positive counterpart, so negating it
                    // would overflow.
                    if (x == std::numeric_limits<int64_t>::min())
                        return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "bigint out of range"));
                    return Value::integer(x < 0 ? -x : x);
                }
                case K::Double: return Value::real(std::fabs(v->as_double()));
                case K::Decimal: {
                    Decimal d = v->as_decimal();
                    if (d.mantissa < 0) d.mantissa = d.mantissa == kI128Min ? kI128Max : -d.mantissa;
                    return Value::decimal(d);
                }
                default: return scalar_eval_error("ABS of " + v->debug());
            }
        }
        case ScalarKind::Sign: {
            auto v = eval(args[0], ctx);
            if (!v || v->is_null()) return v;
            switch (v->kind()) {
                // sign() of an integer or a double is a double, of a numeric a numeric.
                case K::Int: return Value::real(v->as_int() > 0 ? 1.0 : v->as_int() < 0 ? -1.0 : 0.0);
                case K::Double: {
                    double d = v->as_double();
                    return Value::real(d > 0 ? 1.0 : d < 0 ? -1.0 : 0.0);
                }
                case K::Decimal: {
                    // The sign of a DECIMAL is that of its mantissa; the scale plays no part.
                    i128 m = v->as_decimal().mantissa;
                    return Value::decimal(Decimal{m > 0 ? 1 : m < 0 ? -1 : 0, 0});
                }
                default: return scalar_eval_error("SIGN of " + v->debug());
            }
        }
        case ScalarKind::Round: return round(args, ctx);
        case ScalarKind::Floor:
        case ScalarKind::Ceil:
        case ScalarKind::Trunc: {
            auto v = eval(args[0], ctx);
            if (!v) return v;
            return floor_ceil_trunc(f.kind, *v);
        }
        case ScalarKind::Power: {
            auto ab = eval_two(args, ctx);
            if (!ab) return std::unexpected(ab.error());
            auto& [a, b] = *ab;
            if (a.is_null() || b.is_null()) return Value::null();
            auto x = numeric_arg(a);
            if (!x) return scalar_eval_error("POWER of " + a.debug());
            auto y = numeric_arg(b);
            if (!y) return scalar_eval_error("POWER of " + b.debug());
            return Value::real(std::pow(*x, *y));
        }
        case ScalarKind::Atan2:
        case ScalarKind::Log: {
            auto ab = eval_two(args, ctx);
            if (!ab) return std::unexpected(ab.error());
            auto& [a, b] = *ab;
            if (a.is_null() || b.is_null()) return Value::null();
            auto x = numeric_arg(a);
            if (!x) return scalar_eval_error("math function of " + a.debug());
            auto y = numeric_arg(b);
            if (!y) return scalar_eval_error("math function of " + b.debug());
            if (f.kind == ScalarKind::Atan2) return Value::real(std::atan2(*x, *y));
            // The first argument is the base: LOG(2, 8) is 3. Base 1 has logarithm 0 and would
            // divide by zero, so like non-positive arguments it gives NULL.
            if (*x <= 0 || *x == 1 || *y <= 0) return Value::null();
            return Value::real(std::log(*y) / std::log(*x));
        }
        case ScalarKind::Sqrt:
        case ScalarKind::Sin:
        case ScalarKind::Cos:
        case ScalarKind::Tan:
        case ScalarKind::Asin:
        case ScalarKind::Acos:
        case ScalarKind::Atan:
        case ScalarKind::Exp:
        case ScalarKind::Ln:
        case ScalarKind::Log10:
        case ScalarKind::Degrees:
        case ScalarKind::Radians: {
            auto v = eval(args[0], ctx);
            if (!v) return v;
            return eval_math1(f.kind, *v);
        }
        case ScalarKind::Now: return Value::timestamp(now_millis());
        case ScalarKind::Random: return Value::real(next_random());
        case ScalarKind::Extract: {
            auto v = eval(args[0], ctx);
            if (!v || v->is_null()) return v;
            if (v->kind() != K::Timestamp) return scalar_eval_error("EXTRACT from " + v->debug() + " (TIMESTAMP required)");
            // Calendar fields are those of the session's wall clock, as for PostgreSQL's timestamptz.
            const TimeZone& zone = current_time_zone();
            const int64_t ts = v->as_int();
            if (zone.is_utc() || f.part == DatePart::Epoch) return extract_part(f.part, ts);
            // The zone's offset in seconds becomes milliseconds and is added, so that reading the
            // sum as UTC yields local fields. With an offset of 7200 s, timestamp 0 gives hour 2.
            return extract_part(f.part, ts + int64_t{zone.offset_at(ts)} * 1000);
        }
        case ScalarKind::DateTrunc: {
            auto v = eval(args[0], ctx);
            if (!v || v->is_null()) return v;
            if (v->kind() != K::Timestamp) return scalar_eval_error("DATE_TRUNC of " + v->debug() + " (TIMESTAMP required)");
            // Truncated on the session's wall clock, then read back in its zone.
            const TimeZone& zone = current_time_zone();
            const int64_t ts = v->as_int();
            // Millisecond truncation changes nothing, so the trip through local time is skipped.
            // Where a zone sets its clocks back, one wall-clock time stands for two moments, and
            // that trip could return the other one.
            if (zone.is_utc() || f.part == DatePart::Millisecond) return date_trunc(f.part, ts);
            auto local = date_trunc(f.part, ts + int64_t{zone.offset_at(ts)} * 1000);
            if (!local) return local;
            // The offset in force at the truncated time may differ from the one at `ts`, as when
            // summer time began in between, so the zone converts the result afresh instead of
            // subtracting the offset added above.
            return Value::timestamp(zone.to_utc(local->as_int()));
        }
        case ScalarKind::AddMonths: {
            auto ab = eval_two(args, ctx);
            if (!ab) return std::unexpected(ab.error());
            return add_months(ab->first, ab->second);
        }
    }
    return scalar_eval_error("bad scalar function");
}

}  // namespace sql::executor
