/*
 * Compiles JSON expression specs into PipelineExpr trees and evaluates a tree against one document
 * at a time. Shape errors, such as a wrong argument count, are reported while compiling;
 * evaluation has no error path and yields null when an operand does not fit. The evaluator indexes
 * operands without checking, so it depends on the counts that compile_operator enforces. The
 * readers for numbers, text and dates define the conversions the operators share, and other stages
 * use some of them too.
 */
#include "doc/pipeline/pipeline_expr.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <date/date.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "doc/pipeline/pipeline_deps.h"

namespace tavri::pipeline {

namespace {

EngineError invalid_expr(std::string msg) { return EngineError::invalid_pipeline(std::move(msg)); }

using Kind = PipelineExpr::Kind;

// Operator names by kind, looked up by length first.
std::optional<Kind> operator_kind(std::string_view n) {
    switch (n.size()) {
        case 4:
            if (n == "$add") return Kind::Add;
            if (n == "$mod") return Kind::Mod;
            break;
        case 5:
            if (n == "$cond") return Kind::Cond;
            if (n == "$trim") return Kind::Trim;
            if (n == "$year") return Kind::Year;
            if (n == "$hour") return Kind::Hour;
            if (n == "$size") return Kind::Size;
            break;
        case 6:
            if (n == "$split") return Kind::Split;
            if (n == "$month") return Kind::Month;
            break;
        case 7:
            if (n == "$divide") return Kind::Divide;
            if (n == "$ifNull") return Kind::IfNull;
            if (n == "$concat") return Kind::Concat;
            if (n == "$substr") return Kind::Substr;
            if (n == "$minute") return Kind::Minute;
            if (n == "$second") return Kind::Second;
            break;
        case 8:
            if (n == "$toLower") return Kind::ToLower;
            if (n == "$toUpper") return Kind::ToUpper;
            break;
        case 9:
            if (n == "$subtract") return Kind::Subtract;
            if (n == "$multiply") return Kind::Multiply;
            break;
        case 10:
            if (n == "$dayOfWeek") return Kind::DayOfWeek;
            break;
        case 11:
            if (n == "$dayOfMonth") return Kind::DayOfMonth;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Stops at the first item that fails. The items already compiled stay in out, so callers drop the
// node on error.
std::expected<void, EngineError> compile_list(const base::Array& items, std::vector<PipelineExpr>& out) {
    out.reserve(items.size());
    for (const auto& item : items) {
        auto e = compile_expression(item);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return {};
}

// Checks the operand shape for the kind and puts the compiled operands into args in the order
// eval_expression reads them.
std::expected<PipelineExpr, EngineError> compile_operator(Kind kind, std::string_view name, const base::Document& v) {
    PipelineExpr node;
    node.kind = kind;
    // Moves node out on success, so it can be called only once per node.
    auto one = [&](const base::Document& operand) -> std::expected<PipelineExpr, EngineError> {
        auto e = compile_expression(operand);
        if (!e) return std::unexpected(e.error());
        node.args.push_back(std::move(*e));
        return std::move(node);
    };
    switch (kind) {
        case Kind::ToLower: case Kind::ToUpper: case Kind::Year: case Kind::Month: case Kind::DayOfMonth:
        case Kind::Hour: case Kind::Minute: case Kind::Second: case Kind::DayOfWeek: case Kind::Size:
            // The operand is compiled as it stands, without unwrapping an array: {"$size": [1, 2]}
            // has a literal array as its operand and evaluates to 2.
            return one(v);
        // Any number of operands is accepted. An empty list evaluates to the starting value: 0 for
        // $add, 1 for $multiply and an empty string for $concat.
        case Kind::Add: case Kind::Multiply: case Kind::Concat: {
            if (!v.is_array()) return std::unexpected(invalid_expr(std::string(name) + " requires an array"));
            auto r = compile_list(v.as_array(), node.args);
            if (!r) return std::unexpected(r.error());
            return node;
        }
        case Kind::Subtract: case Kind::Divide: case Kind::Mod: case Kind::Split: case Kind::IfNull: case Kind::Substr: {
            // The evaluator reads args[0] and args[1], and args[2] for $substr, so the exact count
            // is settled here.
            size_t want = kind == Kind::Substr ? 3 : 2;
            if (!v.is_array()) return std::unexpected(invalid_expr(std::string(name) + " requires an array"));
            if (v.as_array().size() != want)
                return std::unexpected(invalid_expr(std::string(name) + " requires exactly " + std::to_string(want) + " arguments"));
            auto r = compile_list(v.as_array(), node.args);
            if (!r) return std::unexpected(r.error());
            return node;
        }
        case Kind::Trim:
            // An object is taken as the {input: ...} form, so a nested operator has to be placed
            // under input. Its other members are not read.
            if (v.is_object()) {
                const auto* input = v.get("input");
                if (!input) return std::unexpected(invalid_expr("$trim requires 'input' field"));
                return one(*input);
            }
            return one(v);
        case Kind::Cond: {
            // An array of another length falls through to the general message at the end of this
            // case.
            if (v.is_array() && v.as_array().size() == 3) {
                auto r = compile_list(v.as_array(), node.args);
                if (!r) return std::unexpected(r.error());
                return node;
            }
            if (v.is_object()) {
                const auto* i = v.get("if");
                if (!i) return std::unexpected(invalid_expr("$cond requires 'if' field"));
                const auto* t = v.get("then");
                if (!t) return std::unexpected(invalid_expr("$cond requires 'then' field"));
                const auto* e = v.get("else");
                if (!e) return std::unexpected(invalid_expr("$cond requires 'else' field"));
                // The fixed order makes args if, then, else, however the members are ordered in
                // the spec.
                for (const auto* part : {i, t, e}) {
                    auto c = compile_expression(*part);
                    if (!c) return std::unexpected(c.error());
                    node.args.push_back(std::move(*c));
                }
                return node;
            }
            return std::unexpected(invalid_expr("$cond requires array [if,then,else] or object {if,then,else}"));
        }
        default:
            break;
    }
    return PipelineExpr::make_literal(v);
}

// Unsigned count from a numeric reading: toward zero, negatives 0, saturating.
uint64_t to_count(double x) {
    // Written as a negation so that NaN also gives 0.
    if (!(x > 0)) return 0;
    // The bound is 2^64; converting a double that large to uint64_t is undefined, so it is caught
    // first.
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// Byte offsets of each UTF-8 character start, plus the end.
std::vector<size_t> char_offsets(const std::string& s) {
    std::vector<size_t> out;
    out.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(s.size());
    return out;
}

// The root locale keeps the mapping independent of the machine's language settings. The length may
// change: upper case of "ß" is "SS".
std::string case_map(const std::string& s, bool upper) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    if (upper)
        u.toUpper(icu::Locale::getRoot());
    else
        u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Decodes one code point at i (invalid bytes read as themselves), advancing i.
UChar32 next_cp(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four.
    // Anything else is read as one byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is read as a single byte, which keeps the loop
    // below within s.
    if (i + len > s.size()) len = 1;
    UChar32 cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// One forward pass: begin is fixed at the first character that is not white space, and end moves
// past each later one. For " a b " they finish at 1 and 4, which keeps the inner space.
std::string trim_unicode(const std::string& s) {
    size_t begin = std::string::npos, end = 0, i = 0;
    while (i < s.size()) {
        size_t at = i;
        UChar32 cp = next_cp(s, i);
        if (u_isUWhiteSpace(cp)) continue;
        if (begin == std::string::npos) begin = at;
        end = i;
    }
    // An empty string, or one of white space only, never sets begin.
    if (begin == std::string::npos) return std::string();
    return s.substr(begin, end - begin);
}

base::Document split_text(const std::string& s, const std::string& delim) {
    base::Array parts;
    // An empty delimiter matches at each character boundary including both ends, so "ab" gives "",
    // "a", "b", "". It is handled apart because the search below would not advance.
    if (delim.empty()) {
        parts.emplace_back(std::string());
        auto offs = char_offsets(s);
        for (size_t k = 0; k + 1 < offs.size(); ++k) parts.emplace_back(s.substr(offs[k], offs[k + 1] - offs[k]));
        parts.emplace_back(std::string());
        return base::Document(std::move(parts));
    }
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(delim, pos);
        // The rest is added even when empty: "a,b," split at "," gives "a", "b", "", and an empty
        // text gives one empty part.
        if (hit == std::string::npos) {
            parts.emplace_back(s.substr(pos));
            break;
        }
        parts.emplace_back(s.substr(pos, hit - pos));
        // Matches do not overlap: "aaa" split at "aa" gives "" and "a".
        pos = hit + delim.size();
    }
    return base::Document(std::move(parts));
}

// Reads a decimal field of `s` at [at, at+width): an optional sign ('-' only when signed) takes
// one position. Nothing when it does not read or cuts a multi-byte character.
std::optional<int64_t> read_field(const std::string& s, size_t at, size_t width, bool allow_minus) {
    if (at + width > s.size()) return std::nullopt;
    auto is_cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // A continuation byte at either edge means the field would start or end inside a character.
    if (is_cont(at) || is_cont(at + width)) return std::nullopt;
    std::string_view f(s.data() + at, width);
    bool neg = false;
    size_t k = 0;
    if (!f.empty() && (f[0] == '+' || (allow_minus && f[0] == '-'))) {
        neg = f[0] == '-';
        k = 1;
    }
    // A lone sign, or an empty field, is not a number.
    if (k >= f.size()) return std::nullopt;
    int64_t v = 0;
    for (; k < f.size(); ++k) {
        if (f[k] < '0' || f[k] > '9') return std::nullopt;
        v = v * 10 + (f[k] - '0');
    }
    return neg ? -v : v;
}

// Rounds toward negative infinity, so times before 1970 fall into the earlier second, day or
// bucket: -1 / 86400 gives -1. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

PipelineExpr PipelineExpr::make_literal(base::Document v) {
    PipelineExpr e;
    e.kind = Kind::Literal;
    e.literal = std::move(v);
    return e;
}

PipelineExpr PipelineExpr::make_field_path(std::string p) {
    PipelineExpr e;
    e.kind = Kind::FieldPath;
    e.path = std::move(p);
    return e;
}

// The only builder of DateBucket nodes here, as operator_kind has no name for them. The interval
// is not checked; a width of 0 seconds shows up as null at evaluation.
PipelineExpr PipelineExpr::make_date_bucket(DateInterval iv, PipelineExpr operand) {
    PipelineExpr e;
    e.kind = Kind::DateBucket;
    e.interval = iv;
    e.args.push_back(std::move(operand));
    return e;
}

std::expected<PipelineExpr, EngineError> compile_expression(const base::Document& spec) {
    if (spec.is_string()) {
        const auto& s = spec.as_string();
        // "$a.b" becomes the path a.b, so a string that begins with a dollar sign cannot be
        // written as a literal in this form.
        if (!s.empty() && s[0] == '$') return PipelineExpr::make_field_path(s.substr(1));
        return PipelineExpr::make_literal(spec);
    }
    // Only an object with exactly one member can be an operator. Objects with more members and
    // arrays are literals as a whole, and strings such as "$a" inside them are not resolved.
    if (spec.is_object() && spec.as_object().size() == 1) {
        const auto& m = spec.as_object().members().front();
        if (auto k = operator_kind(m.first)) return compile_operator(*k, m.first, m.second);
    }
    return PipelineExpr::make_literal(spec);
}

// The gate for all arithmetic: strings are not converted, so "5" gives nothing, and a number whose
// double value is not finite gives nothing either.
std::optional<double> numeric_reading(const base::Document& v) {
    if (!v.is_number()) return std::nullopt;
    auto d = v.as_f64();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// Of the non-null types, only false, 0, a number without a finite reading and the empty string are
// false. The strings "0" and "false", and empty arrays and objects, are true.
bool is_truthy(const base::Document& v) {
    switch (v.type()) {
        case base::Document::Type::Null: return false;
        case base::Document::Type::Bool: return v.as_bool();
        case base::Document::Type::Number: {
            auto d = numeric_reading(v);
            return d && *d != 0.0;
        }
        case base::Document::Type::String: return !v.as_string().empty();
        default: return true;
    }
}

// Takes the shortest digits that read back as x and lays them out again, plain for exponents -5 to
// 15 and scientific otherwise. x must be finite, since inf and nan have no exponent to find; the
// callers test this first.
std::string shortest_double_text(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    std::string digits;
    // Dropping the point leaves the bare digits, with exp as the power of ten of the first one:
    // 1234.5 is 1.2345e+03, so digits is 12345 and exp is 3.
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // std::from_chars does not accept a leading plus, so it is stepped over; a minus is read as
    // part of the number.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    if (exp >= -5 && exp <= 15) {
        // For 1.234e-05 this writes "0.", four zeros and 1234, giving 0.00001234.
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
            // All digits lie before the point, so zeros fill up to it: 15 with exp 3 gives 1500.
            out += digits;
            out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
        } else {
            // The point goes after exp + 1 digits: 12345 with exp 3 gives 1234.5.
            out += digits.substr(0, exp + 1);
            out += '.';
            out += digits.substr(exp + 1);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        // The exponent gets a sign and no padding: 1e+16, 1.5e-7.
        out += 'e';
        out += exp < 0 ? '-' : '+';
        out += std::to_string(exp < 0 ? -exp : exp);
    }
    return out;
}

// Whole results become integers, so 1.5 + 1.5 gives 3 and not 3.0. Whole values beyond 2^63 and
// fractions go through the shortest text, and infinity or NaN becomes null.
base::Document number_from_f64(double x) {
    constexpr double two63 = 9223372036854775808.0;
    if (std::isfinite(x) && std::fabs(x) <= two63 && std::trunc(x) == x) {
        // 2^63 itself passes the test above but is one more than int64_t holds, so it is clamped
        // before the cast.
        if (x >= two63) return base::Document::integer(std::numeric_limits<int64_t>::max());
        if (x <= -two63) return base::Document::integer(std::numeric_limits<int64_t>::min());
        return base::Document::integer(static_cast<int64_t>(x));
    }
    if (!std::isfinite(x)) return base::Document();
    return base::Document::number_from_text(shortest_double_text(x));
}

// Null has no text, which lets the text operators return null. A number keeps the text it is
// stored with, and arrays and objects give their JSON.
std::optional<std::string> value_to_text(const base::Document& v) {
    switch (v.type()) {
        case base::Document::Type::Null: return std::nullopt;
        case base::Document::Type::Bool: return std::string(v.as_bool() ? "true" : "false");
        case base::Document::Type::Number: return std::string(v.number_text());
        case base::Document::Type::String: return v.as_string();
        default: return v.to_json();
    }
}

// Reads fixed positions, year at 0, month at 5 and day at 8, and does not look at the characters
// between them, so 2024/03/15 reads like 2024-03-15. The parts are those written in the text; no
// time zone is applied.
std::optional<DateParts> date_parts(const base::Document& v) {
    if (!v.is_string() || v.as_string().size() < 10) return std::nullopt;
    const auto& s = v.as_string();
    auto y = read_field(s, 0, 4, true);
    auto m = read_field(s, 5, 2, false);
    auto d = read_field(s, 8, 2, false);
    if (!y || !m || !d) return std::nullopt;
    DateParts p;
    p.year = static_cast<int32_t>(*y);
    p.month = static_cast<uint32_t>(*m);
    p.day = static_cast<uint32_t>(*d);
    // A time is read only after a T and when it reaches the seconds. A time field that does not
    // read counts as 0 and does not reject the date.
    if (s.size() >= 19 && s[10] == 'T') {
        p.hour = static_cast<uint32_t>(read_field(s, 11, 2, false).value_or(0));
        p.minute = static_cast<uint32_t>(read_field(s, 14, 2, false).value_or(0));
        p.second = static_cast<uint32_t>(read_field(s, 17, 2, false).value_or(0));
    }
    // Zeller's congruence, which counts January and February as months 13 and 14 of the year
    // before.
    int64_t yy = p.year, mm = p.month;
    if (mm < 3) {
        yy -= 1;
        mm += 12;
    }
    int64_t K = yy % 100, J = yy / 100;
    // For 2024-03-15: 15 + 10 + 24 + 6 + 5 - 40 = 20, and 20 % 7 = 6, a Friday. 2000-03-01 gives
    // -24 and a remainder of -3, which the next line turns into 4, a Wednesday.
    int64_t h = (static_cast<int64_t>(p.day) + (13 * (mm + 1)) / 5 + K + K / 4 + yy / 400 - 2 * J) % 7;
    if (h < 0) h += 7;
    // h is 0 for Saturday and 1 for Sunday, so the result runs from 1 for Sunday to 7 for
    // Saturday.
    p.day_of_week = h != 0 ? static_cast<uint32_t>(h) : 7;
    return p;
}

std::optional<int64_t> value_to_millis(const base::Document& v) {
    if (v.is_number()) {
        // Tried first so that large integers do not lose digits in a double.
        if (auto i = v.as_i64()) return *i;
        auto d = numeric_reading(v);
        if (!d) return std::nullopt;
        // Values outside int64_t are clamped before the cast, which would be undefined for them.
        // Fractions are cut toward zero, so 1.9 gives 1.
        if (*d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(*d);
    }
    if (v.is_string()) return deps::date_millis_of_string(v.as_string());
    return std::nullopt;
}

// Works in whole seconds and follows the same bucket rules as interval_start, so a change to the
// rules or limits here has to be made there too. For 90061000 and 3600 seconds the start is 25 *
// 3600 = 90000, printed as 1970-01-02T01:00:00Z.
std::optional<std::string> date_bucket_label(int64_t millis, const DateInterval& interval) {
    int64_t s = floor_div(millis, 1000);
    // Keep within years -9999..9999 so the label has the four-digit form.
    constexpr int64_t kMinSecs = -377705116800LL, kMaxSecs = 253402300799LL;
    if (s < kMinSecs || s > kMaxSecs) return std::nullopt;
    int64_t start = s;
    int64_t days = floor_div(s, 86400);
    date::year_month_day ymd{date::sys_days{date::days{days}}};
    switch (interval.kind) {
        case DateInterval::Kind::Seconds: {
            if (interval.seconds == 0) return std::nullopt;
            // Limits the width to what the signed division can take.
            int64_t n = interval.seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(interval.seconds);
            start = floor_div(s, n) * n;
            break;
        }
        case DateInterval::Kind::Month:
            start = date::sys_days{ymd.year() / ymd.month() / 1}.time_since_epoch().count() * 86400LL;
            break;
        case DateInterval::Kind::Year:
            start = date::sys_days{ymd.year() / 1 / 1}.time_since_epoch().count() * 86400LL;
            break;
    }
    // Checked again because a wide interval can start far before the instant: second -5 with the
    // largest width starts near the lower end of int64_t.
    if (start < kMinSecs || start > kMaxSecs) return std::nullopt;
    int64_t sd = floor_div(start, 86400);
    int64_t rem = start - sd * 86400;
    date::year_month_day out{date::sys_days{date::days{sd}}};
    int y = static_cast<int>(out.year());
    char buf[48];
    // The sign is printed apart from the year so that four digits follow it, as in -0005.
    std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02dZ", y < 0 ? "-" : "", y < 0 ? -y : y,
                  static_cast<unsigned>(out.month()), static_cast<unsigned>(out.day()), static_cast<int>(rem / 3600),
                  static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
    return std::string(buf);
}

// Walks the tree recursively, handing the same document to each operand. Null doubles as the
// result for an absent field and for an operand of the wrong type.
base::Document eval_expression(const PipelineExpr& e, const base::Document& doc) {
    const auto& a = e.args;
    auto ev = [&](size_t i) { return eval_expression(a[i], doc); };
    auto text_of = [&](size_t i) { return value_to_text(ev(i)); };
    switch (e.kind) {
        case Kind::Literal: return e.literal;
        case Kind::FieldPath: return deps::get_path_cloned(doc, e.path);
        case Kind::Add:
        case Kind::Multiply: {
            bool add = e.kind == Kind::Add;
            double acc = add ? 0.0 : 1.0;
            bool ok = true;
            for (size_t i = 0; i < a.size(); ++i) {
                auto d = numeric_reading(ev(i));
                // One operand that is not a number makes the whole result null. A sum or product
                // that overflows to infinity also ends as null, through number_from_f64.
                if (!d) ok = false;
                else if (add) acc += *d;
                else acc *= *d;
            }
            return ok ? number_from_f64(acc) : base::Document();
        }
        case Kind::Subtract:
        case Kind::Divide:
        case Kind::Mod: {
            auto x = numeric_reading(ev(0));
            auto y = numeric_reading(ev(1));
            if (!x || !y) return {};
            if (e.kind == Kind::Subtract) return number_from_f64(*x - *y);
            // Division and remainder by zero, negative zero included, give null. The remainder
            // takes the sign of the dividend, so -7 mod 3 is -1.
            if (*y == 0.0) return {};
            return number_from_f64(e.kind == Kind::Divide ? *x / *y : std::fmod(*x, *y));
        }
        // Only the chosen branch is evaluated.
        case Kind::Cond: return is_truthy(ev(0)) ? ev(1) : ev(2);
        case Kind::IfNull: {
            auto v = ev(0);
            // The fallback is evaluated only for null; false, 0 and "" are kept.
            return v.is_null() ? ev(1) : v;
        }
        case Kind::Concat: {
            std::string out;
            bool ok = true;
            for (size_t i = 0; i < a.size(); ++i) {
                auto t = text_of(i);
                // A single null operand makes the whole text null, not just an empty piece.
                if (!t) ok = false;
                else out += *t;
            }
            return ok ? base::Document(std::move(out)) : base::Document();
        }
        case Kind::ToLower:
        case Kind::ToUpper: {
            auto t = text_of(0);
            if (!t) return {};
            return base::Document(case_map(*t, e.kind == Kind::ToUpper));
        }
        case Kind::Trim: {
            auto t = text_of(0);
            if (!t) return {};
            return base::Document(trim_unicode(*t));
        }
        case Kind::Split: {
            auto s = text_of(0);
            auto d = text_of(1);
            if (!s || !d) return {};
            return split_text(*s, *d);
        }
        case Kind::Substr: {
            auto s = text_of(0);
            if (!s) return {};
            auto sv = numeric_reading(ev(1));
            // Positions count characters, not bytes. A start that is missing, negative or not a
            // number counts as 0.
            uint64_t start = sv ? to_count(*sv) : 0;
            auto lv = numeric_reading(ev(2));
            auto offs = char_offsets(*s);
            uint64_t nchars = offs.size() - 1;
            // A start at or past the end, or a length that is not a number, gives an empty string,
            // while a null text has already given null.
            if (start >= nchars || !lv) return base::Document(std::string());
            uint64_t len = to_count(*lv);
            // A sum below start means the addition wrapped, so the range runs to the end. For
            // "héllo" with start 1 and length 3, end is 4 and bytes 1 to 4 give "éll".
            uint64_t end = start + len < start ? nchars : std::min(nchars, start + len);
            return base::Document(s->substr(offs[start], offs[end] - offs[start]));
        }
        case Kind::Year: case Kind::Month: case Kind::DayOfMonth: case Kind::Hour: case Kind::Minute:
        case Kind::Second: case Kind::DayOfWeek: {
            auto p = date_parts(ev(0));
            if (!p) return {};
            switch (e.kind) {
                case Kind::Year: return base::Document::integer(p->year);
                case Kind::Month: return base::Document::integer(p->month);
                case Kind::DayOfMonth: return base::Document::integer(p->day);
                case Kind::Hour: return base::Document::integer(p->hour);
                case Kind::Minute: return base::Document::integer(p->minute);
                case Kind::Second: return base::Document::integer(p->second);
                default: return base::Document::integer(p->day_of_week);
            }
        }
        case Kind::Size: {
            auto v = ev(0);
            // Only arrays have a size; strings and objects give null.
            if (!v.is_array()) return {};
            return base::Document::unsigned_integer(v.as_array().size());
        }
        case Kind::DateBucket: {
            // Accepts numbers as epoch milliseconds as well as date strings. A value that is
            // neither, or a bucket outside the label range, gives null.
            auto ms = value_to_millis(ev(0));
            if (!ms) return {};
            auto label = date_bucket_label(*ms, e.interval);
            if (!label) return {};
            return base::Document(std::move(*label));
        }
    }
    return {};
}

}  // namespace tavri::pipeline
