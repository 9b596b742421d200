// Expression translation: syntax-tree expressions to plan expressions.
#include "sql/src/plan/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/ascii.h"
#include "sql/src/catalog/catalog.h"
#include "sql/src/value/literal.h"
#include "sql/src/plan/cte.h"
#include "sql/src/plan/query.h"
#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/display.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

// Used where the statement reads correctly but the engine has no equivalent for it; malformed text
// goes through parse_error instead. The result converts to any SqlResult, so callers can return it
// directly.
std::unexpected<SqlError> unsupported(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, std::move(m)));
}
std::unexpected<SqlError> parse_error(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Parse, std::move(m)));
}

// Changes only the bytes A to Z, by adding 32 ('A' is 65, 'a' is 97). Bytes of multi-byte UTF-8
// characters pass through unchanged and the process locale plays no part.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Lets plural units match singular names: "days" becomes "day". Every trailing s goes, so "ms"
// would become "m"; callers therefore test for "ms" before they strip.
std::string strip_trailing_s(std::string s) {
    while (!s.empty() && s.back() == 's') s.pop_back();
    return s;
}

// A decimal floating-point text read whole (an optional leading '+' allowed).
std::optional<double> read_double(std::string_view s) {
    // std::from_chars takes a leading '-' but not a '+', so one '+' is dropped here. A second one,
    // as in "++1", is rejected by the next test along with empty text.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // This comes before the range test because from_chars reports the end of the number even when
    // the value is out of range. Trailing characters thus give nullopt in both cases.
    if (p != s.data() + s.size()) return std::nullopt;
    // from_chars leaves v untouched when the value does not fit, so the result is chosen from the
    // sign of the exponent: "1e-400" gives 0.0 and "1e400" gives infinity. The sign of the number
    // is then put back, so "-1e400" gives negative infinity.
    if (ec == std::errc::result_out_of_range) {
        size_t e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (!s.empty() && s.front() == '-') v = -v;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return v;
}

// Rounded half away from zero, saturated at the INT bounds, NaN 0.
int64_t saturate(double d) {
    // NaN fails every comparison below and would reach the cast, which is undefined for it, so it
    // is handled first.
    if (std::isnan(d)) return 0;
    d = std::round(d);
    // As a double, 9223372036854775807.0 is rounded up to 2^63, which no int64_t can hold, hence
    // >= and not >. The lower bound, -2^63, is exact in both types, so only values strictly below
    // it are clamped.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// Multiplies as unsigned because signed overflow is undefined behaviour, while unsigned arithmetic
// wraps. The smallest int64_t times -1 therefore gives itself back.
int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The scalar functions selected by name: kind and accepted argument counts (max 0 = no limit).
struct ScalarName {
    // Lower-case spelling, since translate_function lower-cases the name before the lookup.
    // Several spellings may share one kind, as "len" and "length" do.
    std::string_view name;
    ScalarKind kind;
    // Both bounds are inclusive: {2, 3} for substring accepts two or three arguments and refuses
    // one or four.
    size_t min, max;
};
constexpr size_t kMany = SIZE_MAX;
constexpr ScalarName kScalarNames[] = {
    {"coalesce", ScalarKind::Coalesce, 1, kMany},  {"ifnull", ScalarKind::Coalesce, 2, 2},
    {"least", ScalarKind::Least, 1, kMany},        {"greatest", ScalarKind::Greatest, 1, kMany},
    {"nullif", ScalarKind::NullIf, 2, 2},          {"upper", ScalarKind::Upper, 1, 1},
    {"ucase", ScalarKind::Upper, 1, 1},            {"lower", ScalarKind::Lower, 1, 1},
    {"lcase", ScalarKind::Lower, 1, 1},            {"length", ScalarKind::Length, 1, 1},
    {"len", ScalarKind::Length, 1, 1},             {"char_length", ScalarKind::Length, 1, 1},
    {"character_length", ScalarKind::Length, 1, 1}, {"substring", ScalarKind::Substring, 2, 3},
    {"substr", ScalarKind::Substring, 2, 3},       {"starts_with", ScalarKind::StartsWith, 2, 2},
    {"startswith", ScalarKind::StartsWith, 2, 2},  {"ends_with", ScalarKind::EndsWith, 2, 2},
    {"endswith", ScalarKind::EndsWith, 2, 2},      {"concat", ScalarKind::Concat, 1, kMany},
    {"trim", ScalarKind::Trim, 1, 2},              {"ltrim", ScalarKind::Ltrim, 1, 2},
    {"rtrim", ScalarKind::Rtrim, 1, 2},            {"replace", ScalarKind::Replace, 3, 3},
    {"abs", ScalarKind::Abs, 1, 1},                {"round", ScalarKind::Round, 1, 2},
    {"floor", ScalarKind::Floor, 1, 1},            {"ceil", ScalarKind::Ceil, 1, 1},
    {"ceiling", ScalarKind::Ceil, 1, 1},           {"power", ScalarKind::Power, 2, 2},
    {"pow", ScalarKind::Power, 2, 2},              {"sqrt", ScalarKind::Sqrt, 1, 1},
    {"position", ScalarKind::Position, 2, 2},      {"strpos", ScalarKind::Position, 2, 2},
    {"lpad", ScalarKind::Lpad, 2, 3},              {"rpad", ScalarKind::Rpad, 2, 3},
    {"add_months", ScalarKind::AddMonths, 2, 2},   {"sin", ScalarKind::Sin, 1, 1},
    {"cos", ScalarKind::Cos, 1, 1},                {"tan", ScalarKind::Tan, 1, 1},
    {"asin", ScalarKind::Asin, 1, 1},              {"acos", ScalarKind::Acos, 1, 1},
    {"atan", ScalarKind::Atan, 1, 1},              {"atan2", ScalarKind::Atan2, 2, 2},
    {"exp", ScalarKind::Exp, 1, 1},                {"ln", ScalarKind::Ln, 1, 1},
    {"log10", ScalarKind::Log10, 1, 1},            {"log", ScalarKind::Log, 2, 2},
    {"degrees", ScalarKind::Degrees, 1, 1},        {"radians", ScalarKind::Radians, 1, 1},
    {"sign", ScalarKind::Sign, 1, 1},              {"trunc", ScalarKind::Trunc, 1, 1},
    {"truncate", ScalarKind::Trunc, 1, 1},         {"regexp_like", ScalarKind::RegexpLike, 2, 2},
    {"random", ScalarKind::Random, 0, 0},          {"rand", ScalarKind::Random, 0, 0},
    {"now", ScalarKind::Now, 0, 0},                {"current_timestamp", ScalarKind::Now, 0, 0},
};

// Linear scan with an exact comparison, so the name must already be in lower case. The pointer
// refers to the static table and stays valid. Null is no error: translate_function then goes on to
// the specially handled names, the aggregates and the window functions.
const ScalarName* find_scalar(std::string_view n) {
    for (const auto& s : kScalarNames)
        if (s.name == n) return &s;
    return nullptr;
}

// Plain aggregates by lower-case name. mode is absent because it takes its input from WITHIN GROUP
// and is built separately in translate_function. The answer also decides where DISTINCT is
// accepted.
std::optional<AggFunc> agg_of(std::string_view n) {
    if (n == "count") return AggFunc::Count;
    if (n == "sum") return AggFunc::Sum;
    if (n == "avg") return AggFunc::Avg;
    if (n == "min") return AggFunc::Min;
    if (n == "max") return AggFunc::Max;
    return std::nullopt;
}

// Maps a lower-case singular unit to its part, for date_part() when trunc is false and for
// date_trunc() when it is true. Callers strip the plural s and settle "ms" beforehand.
std::optional<DatePart> unit_part(std::string_view u, bool trunc) {
    if (u == "year") return DatePart::Year;
    if (u == "month") return DatePart::Month;
    if (u == "week") return DatePart::Week;
    if (u == "day") return DatePart::Day;
    if (u == "hour") return DatePart::Hour;
    if (u == "min" || u == "minute") return DatePart::Minute;
    if (u == "sec" || u == "second") return DatePart::Second;
    if (u == "millisecond") return DatePart::Millisecond;
    // Parts below this point, such as day of week or epoch, can be extracted from a timestamp but
    // are no unit to truncate to, so date_trunc() stops here.
    if (trunc) return std::nullopt;
    if (u == "m") return DatePart::Millisecond;
    if (u == "dow") return DatePart::Dow;
    if (u == "doy") return DatePart::Doy;
    if (u == "epoch") return DatePart::Epoch;
    return std::nullopt;
}

// Translates the arguments of an ordinary call from left to right. Counting them is left to the
// caller, since the accepted number depends on the function.
SqlResult<std::vector<PlanExpr>> translate_call_args(const std::string& name, const sx::FunctionArguments& args,
                                                     uint64_t& ph) {
    std::vector<PlanExpr> out;
    for (const auto& a : args.args) {
        // Named arguments and wildcards have no place in a positional argument list; they are
        // refused and not dropped, which would shift the arguments after them.
        if (a.name || a.arg.kind != sx::ArgExprKind::Expr)
            return unsupported(name + "() argument " + sx::to_sql(a));
        auto e = translate_expr(a.arg.expr, ph);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Returns a pointer into e, or null if e is not a text literal. The pointer is good only while
// that expression stays in place, so callers read the text before they move or destroy it.
const PlanExpr::Literal* text_literal(const PlanExpr& e) {
    const auto* l = e.as<PlanExpr::Literal>();
    return l && l->value.kind() == Value::Kind::Text ? l : nullptr;
}

bool is_utc(std::string_view z) { return base::iequals_ascii(z, "utc") || base::iequals_ascii(z, "etc/utc"); }

constexpr std::string_view kUtcOnly = " (only 'UTC' \xE2\x80\x94 the engine's timestamps are UTC)";

// Builds one binary node from the two translated operands, except for a month interval on the
// right of + or -, which becomes a function call.
[[gnu::noinline]] SqlResult<PlanExpr> translate_binary(const sx::BinaryOp& b, uint64_t& ph) {
    // timestamp +/- INTERVAL with months: AddMonths, then the millisecond part.
    if (b.op == sx::BinaryOperator::Plus || b.op == sx::BinaryOperator::Minus) {
        // Only an interval on the right is looked at here. One on the left goes through
        // translate_interval_expr, which refuses months.
        if (const auto* iv = b.right->as<sx::Interval>()) {
            auto v = translate_interval(*iv);
            if (!v) return std::unexpected(v.error());
            // Months vary in length and cannot be turned into milliseconds. An interval without
            // months falls through to the ordinary path, where it becomes an integer literal: ts +
            // INTERVAL '1 day' is Add(ts, 86400000).
            if (v->months != 0) {
                int64_t s = b.op == sx::BinaryOperator::Plus ? 1 : -1;
                auto l = translate_expr(*b.left, ph);
                if (!l) return std::unexpected(l.error());
                // Subtraction is carried by the sign of the literals, so both parts are added. For
                // ts - INTERVAL '1 month 2 days' the plan is Add(AddMonths(ts, -1), -172800000).
                // The month step sits inside the millisecond step, as the two can give different
                // dates when swapped.
                PlanExpr r = PlanExpr::func(ScalarKind::AddMonths,
                                            {std::move(*l), PlanExpr::literal(Value::integer(wrap_mul(s, v->months)))});
                if (v->millis != 0)
                    r = PlanExpr::binary(BinOp::Add, std::move(r),
                                         PlanExpr::literal(Value::integer(wrap_mul(s, v->millis))));
                return r;
            }
        }
    }
    BinOp op;
    // Operators without an engine counterpart are refused by name before either operand is
    // translated, so op is set whenever control passes this switch.
    switch (b.op) {
        case sx::BinaryOperator::Plus: op = BinOp::Add; break;
        case sx::BinaryOperator::Minus: op = BinOp::Sub; break;
        case sx::BinaryOperator::Multiply: op = BinOp::Mul; break;
        case sx::BinaryOperator::Divide: op = BinOp::Div; break;
        case sx::BinaryOperator::Modulo: op = BinOp::Mod; break;
        case sx::BinaryOperator::StringConcat: op = BinOp::Concat; break;
        case sx::BinaryOperator::Gt: op = BinOp::Gt; break;
        case sx::BinaryOperator::Lt: op = BinOp::Lt; break;
        case sx::BinaryOperator::GtEq: op = BinOp::Ge; break;
        case sx::BinaryOperator::LtEq: op = BinOp::Le; break;
        case sx::BinaryOperator::Eq: op = BinOp::Eq; break;
        case sx::BinaryOperator::NotEq: op = BinOp::Ne; break;
        case sx::BinaryOperator::And: op = BinOp::And; break;
        case sx::BinaryOperator::Or: op = BinOp::Or; break;
        case sx::BinaryOperator::BitwiseOr: op = BinOp::BitOr; break;
        case sx::BinaryOperator::BitwiseAnd: op = BinOp::BitAnd; break;
        case sx::BinaryOperator::BitwiseXor: op = BinOp::BitXor; break;
        default: return unsupported("operator " + sx::to_sql(b.op));
    }
    // The left operand goes first so that placeholders numbered from the counter follow the
    // written order.
    auto l = translate_expr(*b.left, ph);
    if (!l) return std::unexpected(l.error());
    auto r = translate_expr(*b.right, ph);
    if (!r) return std::unexpected(r.error());
    return PlanExpr::binary(op, std::move(*l), std::move(*r));
}

// BETWEEN and a simple CASE repeat their operand; nested ones would double the plan per level.
bool copies_too_large(const PlanExpr& operand, size_t copies) {
    return expr_plan_size(operand, kMaxPlanNodes) * copies > kMaxPlanNodes;
}
std::unexpected<SqlError> too_large() {
    return unsupported("expression too large (its copies pass " + std::to_string(kMaxPlanNodes) + " nodes)");
}

// Shared by the forms that are one function over one operand, with their settings held in f:
// casts, collations, EXTRACT, CEIL and FLOOR.
[[gnu::noinline]] SqlResult<PlanExpr> one_arg(ScalarFunc f, const sx::Expr& e, uint64_t& ph) {
    auto x = translate_expr(e, ph);
    if (!x) return std::unexpected(x.error());
    std::vector<PlanExpr> args;
    args.push_back(std::move(*x));
    return PlanExpr::func(f, std::move(args));
}

// Builds a Like function with the text as first argument and the pattern as second. Negation and
// the escape character are stored in the function itself, so NOT LIKE needs no extra node.
[[gnu::noinline]] SqlResult<PlanExpr> translate_like(const sx::Like& l, uint64_t& ph) {
    if (l.any) return unsupported("LIKE ANY");
    switch (l.kind) {
        case sx::LikeKind::Like: break;
        case sx::LikeKind::ILike: return unsupported("ILIKE (LIKE itself ignores ASCII case here)");
        case sx::LikeKind::SimilarTo: return unsupported("SIMILAR TO");
        case sx::LikeKind::RLike:
        case sx::LikeKind::Regexp: return unsupported("RLIKE / REGEXP (use regexp_like())");
    }
    ScalarFunc f;
    f.kind = ScalarKind::Like;
    f.negated = l.negated;
    if (l.escape) {
        const sx::Value& v = *l.escape;
        // Stays empty for everything but a quoted string of exactly one character, so an empty
        // string, a number or 'ab' all end in the refusal below.
        std::optional<char32_t> c;
        if (v.kind == sx::ValueKind::SingleQuotedString && !v.text.empty()) {
            // Exactly one Unicode scalar value.
            unsigned char b0 = static_cast<unsigned char>(v.text[0]);
            // Reads the UTF-8 sequence length from the high bits of the first byte: 0xxxxxxx is 1,
            // 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. Anything else, such as a lone
            // continuation byte, gives 0 and is refused.
            size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
            // The length must cover the whole string, which is what rejects 'ab': its first byte
            // announces 1 byte but the text has 2.
            if (n != 0 && n == v.text.size()) {
                // Keeps the payload bits of the first byte and then appends six bits for each
                // following byte. For é, bytes C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 =
                // 0xE9.
                char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
                for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(v.text[k]) & 0x3F);
                c = cp;
            }
        }
        if (!c) return unsupported("LIKE ESCAPE " + sx::to_sql(v) + " (single character only)");
        f.escape = c;
    } else {
        // Without ESCAPE a backslash escapes the next character, as in PostgreSQL.
        f.escape = U'\\';
    }
    auto x = translate_expr(*l.expr, ph);
    if (!x) return std::unexpected(x.error());
    auto p = translate_expr(*l.pattern, ph);
    if (!p) return std::unexpected(p.error());
    std::vector<PlanExpr> args;
    args.push_back(std::move(*x));
    args.push_back(std::move(*p));
    return PlanExpr::func(f, std::move(args));
}

// Flattens the CASE into one argument list of condition and result pairs, with the ELSE value
// last. CASE x WHEN 1 THEN 'a' ELSE 'b' END becomes [x = 1, 'a', 'b'] with has_else set.
[[gnu::noinline]] SqlResult<PlanExpr> translate_case(const sx::Case& c, uint64_t& ph) {
    std::optional<PlanExpr> operand;
    if (c.operand) {
        // The operand is translated once and the plan is copied for each branch, so a placeholder
        // inside it takes one number, not one per WHEN.
        auto o = translate_expr(*c.operand, ph);
        if (!o) return std::unexpected(o.error());
        // This has to run before the loop, because that is where the copies are made and the
        // memory is spent.
        if (copies_too_large(*o, c.conditions.size())) return too_large();
        operand = std::move(*o);
    }
    std::vector<PlanExpr> args;
    for (const auto& w : c.conditions) {
        auto cond = translate_expr(w.condition, ph);
        if (!cond) return std::unexpected(cond.error());
        // A simple CASE compares its operand with each WHEN value; a searched CASE has no operand
        // and uses the WHEN expression itself as the condition.
        if (operand) args.push_back(PlanExpr::binary(BinOp::Eq, *operand, std::move(*cond)));
        else args.push_back(std::move(*cond));
        auto r = translate_expr(w.result, ph);
        if (!r) return std::unexpected(r.error());
        args.push_back(std::move(*r));
    }
    ScalarFunc f;
    f.kind = ScalarKind::Case;
    if (c.else_result) {
        auto e = translate_expr(*c.else_result, ph);
        if (!e) return std::unexpected(e.error());
        args.push_back(std::move(*e));
        // Tells the reader of the list that the last argument is an ELSE value and not half of a
        // pair.
        f.has_else = true;
    }
    // Without branches and ELSE the argument list would be empty. An ELSE on its own passes and
    // gives a list with just that value.
    if (c.conditions.empty() && !c.else_result) return unsupported("CASE with no WHEN branches");
    return PlanExpr::func(f, std::move(args));
}

// Turns the SQL keyword form into the same functions the names trim, ltrim and rtrim select. BOTH
// and an omitted side both end up as Trim.
[[gnu::noinline]] SqlResult<PlanExpr> translate_trim(const sx::Trim& t, uint64_t& ph) {
    ScalarKind k = t.where == sx::TrimWhere::Leading    ? ScalarKind::Ltrim
                   : t.where == sx::TrimWhere::Trailing ? ScalarKind::Rtrim
                                                        : ScalarKind::Trim;
    if (!t.characters.empty() && t.characters.size() != 1)
        return unsupported("TRIM with " + std::to_string(t.characters.size()) + " character lists");
    std::vector<PlanExpr> args;
    // The text is always the first argument, though TRIM('x' FROM s) writes the characters first;
    // the plan there is Trim(s, 'x'). Tagged placeholders keep their written numbers despite this
    // order.
    auto s = translate_expr(*t.expr, ph);
    if (!s) return std::unexpected(s.error());
    args.push_back(std::move(*s));
    if (t.what) {
        auto w = translate_expr(*t.what, ph);
        if (!w) return std::unexpected(w.error());
        args.push_back(std::move(*w));
    }
    for (const auto& c : t.characters) {
        auto w = translate_expr(c, ph);
        if (!w) return std::unexpected(w.error());
        args.push_back(std::move(*w));
    }
    return PlanExpr::func(k, std::move(args));
}

// Only the last part of the collation name counts, in any ASCII case. "nocase" sets the flag,
// "binary" leaves it as it is, and every other name is refused so that no comparison silently uses
// a different order.
[[gnu::noinline]] SqlResult<PlanExpr> translate_collate(const sx::Expr& operand, const sx::ObjectName& name, uint64_t& ph) {
    auto last = object_name_last(name);
    if (!last) return std::unexpected(last.error());
    std::string n = lower_ascii(*last);
    ScalarFunc f;
    f.kind = ScalarKind::Collate;
    if (n == "nocase") f.case_insensitive = true;
    else if (n != "binary") return unsupported("collation " + quoted_name(n));
    return one_arg(f, operand, ph);
}

// The string is parsed at translation time, so a malformed timestamp fails here and not during
// execution. No placeholder counter is needed, since the value can only be a quoted string.
[[gnu::noinline]] SqlResult<PlanExpr> translate_typed_string(const sx::TypedString& t) {
    auto ty = translate_data_type(t.data_type);
    if (!ty) return std::unexpected(ty.error());
    if (t.value.kind != sx::ValueKind::SingleQuotedString) return unsupported("typed literal " + sx::to_sql(t.value));
    if (ty->type != SqlType::Timestamp)
        return unsupported("typed string literal for " + std::string(sql_type_variant_name(ty->type)));
    auto ts = parse_timestamp_literal(t.value.text);
    if (!ts) return std::unexpected(ts.error());
    return PlanExpr::literal(Value::timestamp(*ts));
}

// An interval standing alone becomes a plain integer of milliseconds: INTERVAL '2 hours' is
// 7200000. Months have no fixed length in milliseconds, so they need the timestamp that
// translate_binary has at hand.
[[gnu::noinline]] SqlResult<PlanExpr> translate_interval_expr(const sx::Interval& iv) {
    auto v = translate_interval(iv);
    if (!v) return std::unexpected(v.error());
    if (v->months != 0)
        return unsupported("calendar INTERVAL unit months (month/year) outside timestamp \xC2\xB1 INTERVAL");
    return PlanExpr::literal(Value::integer(v->millis));
}

// Takes an argument the caller has already translated and adds the partitioning and ordering. The
// features the plan cannot express are refused first, before the clauses are translated.
SqlResult<PlanExpr> translate_window(const std::string& name, std::optional<AggFunc> agg, Box<PlanExpr> arg,
                                     bool distinct, const sx::WindowType& over, uint64_t& ph) {
    if (distinct) return unsupported("DISTINCT in a window aggregate");
    if (over.named) return unsupported("named WINDOW clause");
    // May be null, in which case the window has neither partitioning nor ordering and both lists
    // stay empty.
    const sx::WindowSpec* spec = over.spec.get();
    if (spec && spec->frame) return unsupported("explicit window frames (ROWS/RANGE BETWEEN ...)");
    WindowFunc wf;
    // The ranking names are tested before agg, as they are not aggregates and agg is empty for
    // them. A name that is neither is refused.
    if (name == "row_number") wf.kind = WindowKind::RowNumber;
    else if (name == "rank") wf.kind = WindowKind::Rank;
    else if (name == "dense_rank") wf.kind = WindowKind::DenseRank;
    else if (agg) {
        wf.kind = WindowKind::Agg;
        wf.agg = *agg;
        wf.arg = std::move(arg);
    } else {
        return unsupported("window function " + name + "()");
    }
    PlanExpr::Window w;
    w.func = std::move(wf);
    if (spec) {
        auto parts = translate_expr_list(spec->partition_by, ph);
        if (!parts) return std::unexpected(parts.error());
        w.partition_by = std::move(*parts);
        auto order = translate_order_by(spec->order_by, ph);
        if (!order) return std::unexpected(order.error());
        w.order_by = std::move(*order);
    }
    return PlanExpr(std::move(w));
}

}  // namespace

// Qualifiers are ignored, so a function written as a.lower resolves just like lower. An empty name
// is a parse error, which also keeps back() from being called on an empty vector.
SqlResult<std::string> object_name_last(const syntax::ObjectName& n) {
    if (n.parts.empty()) return parse_error("empty object name");
    return n.parts.back().value;
}

// Maps a type name to the engine's type plus its limits. It serves casts and typed literals in
// this code; a type without an equivalent is refused with its SQL text.
SqlResult<DataTypeInfo> translate_data_type(const syntax::DataType& t) {
    using TN = sx::TypeName;
    DataTypeInfo out;
    auto refuse = [&] { return unsupported("data type " + sx::to_sql(t)); };
    // Checked before the name, since the engine's integers are signed and an unsigned column would
    // lose its upper half.
    if (t.unsigned_) return refuse();
    switch (t.name) {
        // int_width is the storage width in bytes, set for integers narrower than 64 bits. BIGINT
        // sets none.
        case TN::TinyInt: out.type = SqlType::Int; out.int_width = 1; break;
        case TN::SmallInt: out.type = SqlType::Int; out.int_width = 2; break;
        case TN::Int:
        case TN::Integer: out.type = SqlType::Int; out.int_width = 4; break;
        case TN::BigInt: out.type = SqlType::Int; break;
        case TN::Float:
        case TN::Real:
        case TN::Double:
        case TN::DoublePrecision: out.type = SqlType::Double; break;
        case TN::Char:
        case TN::CharVarying:
        case TN::Character:
        case TN::CharacterVarying:
        case TN::Varchar:
        case TN::Nvarchar: {
            out.type = SqlType::Text;
            // VARCHAR(20) sets max_len to 20. A length that is not a number, or one of 4294967296
            // and more, which would not fit the 32-bit field, leaves max_len unset.
            if (!t.args.empty() && t.args[0].kind == sx::ValueKind::Number) {
                uint64_t n = 0;
                const std::string& s = t.args[0].text;
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
                if (ec == std::errc() && p == s.data() + s.size() && n < 4294967296ULL)
                    out.max_len = static_cast<uint32_t>(n);
            }
            break;
        }
        case TN::Text:
        case TN::String: out.type = SqlType::Text; break;
        case TN::Bool:
        case TN::Boolean: out.type = SqlType::Bool; break;
        case TN::Timestamp:
        case TN::Datetime: out.type = SqlType::Timestamp; break;
        case TN::Binary:
        case TN::Varbinary:
        case TN::Blob:
        case TN::Bytea: out.type = SqlType::Blob; break;
        case TN::Decimal:
        case TN::Numeric:
        case TN::Dec:
        case TN::BigNumeric:
        case TN::BigDecimal: {
            out.type = SqlType::Decimal;
            if (t.args.empty()) break;
            // DECIMAL(p) and DECIMAL(p,s): 1 <= p <= 38, 0 <= s <= p.
            auto number = [&](size_t i) -> std::optional<uint64_t> {
                // A missing argument, a non-number, a sign or a fraction all give nullopt, because
                // the text must be read whole as an unsigned integer. DECIMAL(10, -2) is therefore
                // refused by the caller of this lambda.
                if (i >= t.args.size() || t.args[i].kind != sx::ValueKind::Number) return std::nullopt;
                uint64_t n = 0;
                const std::string& s = t.args[i].text;
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
                if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
                return n;
            };
            auto p = number(0);
            // DECIMAL(5) means scale 0. A scale that is written but unreadable stays empty and is
            // refused, so it is not mistaken for an omitted one.
            auto s = t.args.size() > 1 ? number(1) : std::optional<uint64_t>(0);
            // Must come before the range tests, which dereference both values.
            if (t.args.size() > 2 || !p || !s) return refuse();
            if (*p < 1 || *p > kMaxDecimalPrecision)
                return unsupported("DECIMAL precision " + std::to_string(*p) + " (it must be between 1 and " +
                                   std::to_string(kMaxDecimalPrecision) + ")");
            if (*s > *p)
                return unsupported("DECIMAL scale " + std::to_string(*s) + " (it must be between 0 and the precision " +
                                   std::to_string(*p) + ")");
            // The casts cannot lose anything: precision is at most kMaxDecimalPrecision and scale
            // is at most precision.
            out.precision = static_cast<uint8_t>(*p);
            out.scale = static_cast<uint8_t>(*s);
            break;
        }
        case TN::Custom: {
            // PostgreSQL's short name of TIMESTAMP WITH TIME ZONE, which drivers write in their
            // casts: an instant, which is what a TIMESTAMP holds.
            if (t.custom.parts.size() != 1) return refuse();
            std::string word = t.custom.parts[0].value;
            for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // PostgreSQL's SERIAL spellings: an integer column numbered by the table, which is
            // what an identity column is here.
            struct Serial {
                std::string_view word;
                std::optional<uint8_t> width;
            };
            // The empty width of bigserial and serial8 matches BIGINT, which sets no width either.
            static constexpr Serial kSerials[] = {{"smallserial", 2}, {"serial2", 2}, {"serial", 4},
                                                  {"serial4", 4},     {"bigserial", {}}, {"serial8", {}}};
            for (const Serial& s : kSerials) {
                // A SERIAL spelling with arguments, such as serial(4), matches no entry and ends
                // in the refusal below.
                if (word != s.word || !t.args.empty()) continue;
                out.type = SqlType::Int;
                out.int_width = s.width;
                // Marks the integer as numbered by the table. That makes sense only for a column,
                // so tr_cast refuses a type with this flag.
                out.serial = true;
                return out;
            }
            if (word != "timestamptz") return refuse();
            out.type = SqlType::Timestamp;
            break;
        }
        default: return refuse();
    }
    return out;
}

// Turns a literal into a constant and a placeholder into a Param with a zero-based index. It may
// advance ph, but only for '?' placeholders.
SqlResult<PlanExpr> translate_value(const syntax::Value& v, uint64_t& ph) {
    switch (v.kind) {
        case sx::ValueKind::Number: {
            const std::string& s = v.text;
            // The spelling picks the type: 1e3 is a double, 1.50 a decimal and 150 an integer. The
            // exponent is tested first because 1.5e3 also contains a point.
            if (s.find_first_of("eE") != std::string::npos) {
                auto d = read_double(s);
                if (!d) return parse_error("bad number literal " + quoted_name(s));
                return PlanExpr::literal(Value::real(*d));
            }
            if (s.find('.') != std::string::npos) {
                // A number with a point stays exact when Decimal can hold it; otherwise it falls
                // back to the nearest double.
                if (auto d = Decimal::parse(s)) return PlanExpr::literal(Value::decimal(*d));
                auto d = read_double(s);
                if (!d) return parse_error("bad number literal " + quoted_name(s));
                return PlanExpr::literal(Value::real(*d));
            }
            std::string_view body = s;
            // The sign is removed so that only digits may remain. from_chars accepts '-' by
            // itself, so without this check "+-5" would lose its plus below and be read as -5.
            if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
            bool digits = !body.empty();
            for (char c : body) digits = digits && c >= '0' && c <= '9';
            int64_t n = 0;
            std::string_view r = s;
            if (!r.empty() && r.front() == '+') r.remove_prefix(1);
            auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), n);
            // An integer beyond the 64-bit range, such as 9223372036854775808, is an error here
            // and does not turn into a double or decimal.
            if (!digits || ec != std::errc() || p != r.data() + r.size())
                return parse_error("bad integer literal " + quoted_name(s));
            return PlanExpr::literal(Value::integer(n));
        }
        case sx::ValueKind::SingleQuotedString:
        case sx::ValueKind::EscapedString: return PlanExpr::literal(Value::text(v.text));
        case sx::ValueKind::Boolean: return PlanExpr::literal(Value::boolean(v.text == "true"));
        case sx::ValueKind::Null: return PlanExpr::literal(Value::null());
        case sx::ValueKind::Placeholder: {
            const std::string& s = v.text;
            if (s == "?") {
                // Numbered in written order (the parser records each '?''s position among the
                // text's '?'s), so a driver binding values in written order gets them where
                // they are written even where translation visits clauses in another order.
                uint64_t n = 0;
                if (!v.tag.empty() && std::from_chars(v.tag.data(), v.tag.data() + v.tag.size(), n).ec == std::errc()) {
                    // Keeps the counter above every number already used. With ph at 0, a
                    // placeholder tagged 2 becomes Param 2 and ph becomes 3, so a later untagged
                    // one cannot share its index.
                    ph = std::max(ph, n + 1);
                    return PlanExpr(PlanExpr::Param{static_cast<size_t>(n)});
                }
                // Without a usable tag the placeholder takes the next number in translation order.
                return PlanExpr(PlanExpr::Param{ph++});
            }
            if (!s.empty() && s[0] == '$') {
                std::string_view d = std::string_view(s).substr(1);
                if (!d.empty() && d.front() == '+') d.remove_prefix(1);
                uint64_t n = 0;
                // All characters must be digits and there must be at least one, so "$" and "$name"
                // are parse errors.
                bool ok = !d.empty();
                for (char c : d) ok = ok && c >= '0' && c <= '9';
                if (ok) {
                    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
                    ok = ec == std::errc() && p == d.data() + d.size();
                }
                if (!ok) return parse_error("bad placeholder " + quoted_name(s));
                // $1 is the first parameter and becomes index 0. Zero must be refused before the
                // subtraction, which would wrap to the largest unsigned value.
                if (n == 0) return parse_error("placeholder index must be >= 1");
                return PlanExpr(PlanExpr::Param{static_cast<size_t>(n - 1)});
            }
            return unsupported("placeholder " + quoted_name(s));
        }
        default: return unsupported("literal " + sx::to_sql(v));
    }
}

// Serves EXTRACT and the INTERVAL units written as keywords. Names match in upper case only;
// fields with a custom name or a weekday argument skip the list and are refused.
SqlResult<DatePart> translate_date_part(const syntax::DateTimeField& f) {
    const std::string& n = f.name;
    if (!f.custom && !f.weekday) {
        if (n == "YEAR" || n == "YEARS") return DatePart::Year;
        if (n == "MONTH" || n == "MONTHS") return DatePart::Month;
        if (n == "WEEK" || n == "WEEKS") return DatePart::Week;
        if (n == "DAY" || n == "DAYS") return DatePart::Day;
        if (n == "DAYOFWEEK" || n == "DOW") return DatePart::Dow;
        if (n == "DAYOFYEAR" || n == "DOY") return DatePart::Doy;
        if (n == "HOUR" || n == "HOURS") return DatePart::Hour;
        if (n == "MINUTE" || n == "MINUTES") return DatePart::Minute;
        if (n == "SECOND" || n == "SECONDS") return DatePart::Second;
        if (n == "MILLISECOND" || n == "MILLISECONDS") return DatePart::Millisecond;
        if (n == "EPOCH") return DatePart::Epoch;
    }
    return unsupported("date part " + sx::to_sql(f));
}

// Reads either INTERVAL '3' MONTH, one number with a unit keyword, or INTERVAL '1 year 2 days',
// number and unit pairs inside the string. Months and milliseconds are kept apart because a month
// has no fixed length.
SqlResult<IntervalValue> translate_interval(const syntax::Interval& iv) {
    if (iv.last_field) return unsupported("INTERVAL ... TO ... ranges");
    // The value must be a literal, since the amount is fixed at translation time; a column or a
    // placeholder is refused below.
    const auto* lit = iv.value->as<sx::Literal>();
    if (!lit) return unsupported("INTERVAL value " + sx::to_sql(*iv.value));
    const sx::Value& v = lit->value;
    if (v.kind != sx::ValueKind::Number && v.kind != sx::ValueKind::SingleQuotedString)
        return unsupported("INTERVAL value " + sx::to_sql(v));
    auto bad = [&] { return parse_error("bad INTERVAL literal " + sx::to_sql(v)); };
    IntervalValue out;
    if (iv.leading_field) {
        auto n = read_double(trim_unicode(v.text));
        if (!n) return bad();
        auto part = translate_date_part(*iv.leading_field);
        if (!part) return std::unexpected(part.error());
        int64_t factor = 0;
        switch (*part) {
            case DatePart::Year:
            case DatePart::Month:
                // A part of a month has no defined length, so '1.5' MONTH is refused, and so is
                // '0.5' YEAR although it would be six months. INTERVAL '2' YEAR gives 24 months.
                if (*n != std::floor(*n)) return unsupported("fractional calendar INTERVAL");
                out.months = saturate(*part == DatePart::Year ? *n * 12 : *n);
                return out;
            case DatePart::Week: factor = 604800000; break;
            case DatePart::Day: factor = 86400000; break;
            case DatePart::Hour: factor = 3600000; break;
            case DatePart::Minute: factor = 60000; break;
            case DatePart::Second: factor = 1000; break;
            case DatePart::Millisecond: factor = 1; break;
            default: return unsupported("INTERVAL unit " + std::string(date_part_name(*part)));
        }
        // Fractions are fine for fixed-length units: '1.5' DAY is 1.5 * 86400000 = 129600000. The
        // result is rounded to whole milliseconds and clamped to the 64-bit range.
        out.millis = saturate(*n * static_cast<double>(factor));
        return out;
    }
    // Splits on ASCII whitespace without copying. The views point into the syntax tree's string,
    // which outlives this call.
    std::vector<std::string_view> toks;
    std::string_view s = v.text;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v')) ++i;
        size_t j = i;
        while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f' || s[j] == '\v')) ++j;
        // Trailing whitespace leaves j equal to i; this test keeps an empty token out of the list,
        // which would upset the pairing.
        if (j > i) toks.push_back(s.substr(i, j - i));
        i = j;
    }
    // Tokens must come in pairs of number and unit. '1day' is a single token and is therefore
    // malformed, while '1 day' works.
    if (toks.empty() || toks.size() % 2 != 0) return bad();
    double months = 0, millis = 0;
    for (size_t k = 0; k < toks.size(); k += 2) {
        auto n = read_double(toks[k]);
        if (!n) return bad();
        std::string unit = lower_ascii(toks[k + 1]);
        // "ms" is replaced first, as stripping its s would leave "m". The other plurals simply
        // lose the s: "secs" becomes "sec".
        std::string u = unit == "ms" ? "msec" : strip_trailing_s(unit);
        // Exactly one of the two becomes non-zero, and that selects the calendar or the
        // fixed-length branch below.
        double per_month = 0, factor = 0;
        if (u == "yr" || u == "year") per_month = 12;
        else if (u == "mon" || u == "month") per_month = 1;
        else if (u == "msec" || u == "millisecond") factor = 1;
        else if (u == "sec" || u == "second") factor = 1000;
        else if (u == "min" || u == "minute") factor = 60000;
        else if (u == "hour") factor = 3600000;
        else if (u == "day") factor = 86400000;
        else if (u == "week") factor = 604800000;
        else return unsupported("INTERVAL unit " + unit);
        // Pairs add up within their own kind: '1 year 2 months' gives 12 + 2 = 14 months, and '1
        // day 2 hours' gives 86400000 + 7200000 = 93600000 milliseconds. Since each fixed-length
        // pair is rounded first, '0.4 ms 0.4 ms' gives 0 and not 1.
        if (per_month != 0) {
            if (*n != std::floor(*n)) return unsupported("fractional calendar INTERVAL");
            months += *n * per_month;
        } else {
            // Each pair rounds on its own, as the literal's parts are written.
            millis += static_cast<double>(saturate(*n * factor));
        }
    }
    out.months = saturate(months);
    out.millis = saturate(millis);
    return out;
}

// Keeps the order of the list and stops at the first failure, returning that error and none of the
// results so far.
SqlResult<std::vector<PlanExpr>> translate_expr_list(const std::vector<syntax::Expr>& list, uint64_t& ph) {
    std::vector<PlanExpr> out;
    out.reserve(list.size());
    for (const auto& e : list) {
        auto x = translate_expr(e, ph);
        if (!x) return std::unexpected(x.error());
        out.push_back(std::move(*x));
    }
    return out;
}

// Resolves a call by its lower-cased last name: first the scalar table, then mod, date_part,
// date_trunc and mode, and finally the plain aggregates and window functions. Each group returns
// when it matches, so an unknown name is only refused near the end.
SqlResult<PlanExpr> translate_function(const syntax::Function& f, uint64_t& ph) {
    auto last = object_name_last(f.name);
    if (!last) return std::unexpected(last.error());
    const std::string n = lower_ascii(*last);
    const sx::FunctionArguments& args = f.args;
    if (args.kind == sx::FunctionArgsKind::Subquery) return unsupported("aggregate over subquery");
    // A FILTER that was dropped would aggregate rows the query excludes: refuse it instead.
    if (f.filter) return unsupported("aggregate FILTER (WHERE ...)");
    const bool distinct = args.duplicate == sx::DuplicateTreatment::Distinct;
    // DISTINCT changes the result only of an aggregate. Refusing it elsewhere avoids accepting a
    // word that would have no effect.
    if (distinct && !agg_of(n)) return unsupported(n + "(DISTINCT ...)");

    if (const ScalarName* s = find_scalar(n)) {
        if (f.over) return unsupported(n + "() OVER (...)");
        auto a = translate_call_args(n, args, ph);
        if (!a) return std::unexpected(a.error());
        // The count is checked after translation, so an error inside an argument is reported ahead
        // of a wrong number of arguments.
        if (a->size() < s->min || a->size() > s->max)
            return unsupported(n + "() with " + std::to_string(a->size()) + " arguments");
        return PlanExpr::func(s->kind, std::move(*a));
    }
    if (n == "mod") {
        auto a = translate_call_args(n, args, ph);
        if (!a) return std::unexpected(a.error());
        if (a->size() != 2) return unsupported("mod() with " + std::to_string(a->size()) + " arguments");
        // mod(a, b) becomes the same plan node as a % b.
        return PlanExpr::binary(BinOp::Mod, std::move((*a)[0]), std::move((*a)[1]));
    }
    if (n == "date_part") {
        if (f.over) return unsupported("date_part() OVER (...)");
        auto a = translate_call_args(n, args, ph);
        if (!a) return std::unexpected(a.error());
        if (a->size() != 2) return unsupported("date_part() with " + std::to_string(a->size()) + " arguments");
        // The part is stored in the function itself and not evaluated per row, so it must be a
        // constant string; a column or a placeholder is refused.
        const auto* lit = text_literal((*a)[0]);
        if (!lit) return unsupported("date_part() part must be a string literal");
        // The full text is compared with "ms" as well as the stripped one, because stripping turns
        // "ms" into "m". For 'Hours' the lookup sees "hour".
        std::string u = strip_trailing_s(lower_ascii(lit->value.as_text()));
        std::optional<DatePart> part = lower_ascii(lit->value.as_text()) == "ms" ? DatePart::Millisecond
                                                                                 : unit_part(u, false);
        if (!part) return unsupported("date_part part " + quoted_name(u));
        // The result is the same Extract node that EXTRACT(... FROM ...) builds, with the
        // timestamp as its only argument.
        ScalarFunc sf;
        sf.kind = ScalarKind::Extract;
        sf.part = *part;
        std::vector<PlanExpr> one;
        one.push_back(std::move((*a)[1]));
        return PlanExpr::func(sf, std::move(one));
    }
    if (n == "date_trunc") {
        if (f.over) return unsupported("date_trunc() OVER (...)");
        auto a = translate_call_args(n, args, ph);
        if (!a) return std::unexpected(a.error());
        if (a->size() != 2 && a->size() != 3)
            return unsupported("date_trunc() with " + std::to_string(a->size()) + " arguments");
        // An explicit zone is accepted only if it names UTC and is then dropped, as truncating in
        // UTC is what the two-argument form does.
        if (a->size() == 3) {
            const auto* z = text_literal((*a)[2]);
            if (!z || !is_utc(z->value.as_text()))
                return unsupported("date_trunc() time zone " + sx::to_sql(args.args[2].arg.expr) +
                                   std::string(kUtcOnly));
        }
        const auto* lit = text_literal((*a)[0]);
        if (!lit) return unsupported("date_trunc() unit must be a string literal");
        std::string lowered = lower_ascii(lit->value.as_text());
        std::string u = strip_trailing_s(lowered);
        std::optional<DatePart> part = lowered == "ms" ? DatePart::Millisecond : unit_part(u, true);
        if (!part) return unsupported("date_trunc unit " + quoted_name(u));
        ScalarFunc sf;
        sf.kind = ScalarKind::DateTrunc;
        sf.part = *part;
        std::vector<PlanExpr> one;
        // Only the second argument is moved out. The unit has already been copied into sf.part, so
        // nothing later reads the first one.
        one.push_back(std::move((*a)[1]));
        return PlanExpr::func(sf, std::move(one));
    }
    // mode() WITHIN GROUP (ORDER BY x) becomes an aggregate over x. It has to be handled before
    // the general WITHIN GROUP refusal below.
    if (n == "mode") {
        if (!args.args.empty()) return unsupported("mode() takes no direct arguments");
        if (f.over) return unsupported("mode() OVER (...)");
        if (f.within_group.size() != 1)
            return unsupported("mode() requires exactly one WITHIN GROUP (ORDER BY <expr>)");
        auto e = translate_expr(f.within_group[0].expr, ph);
        if (!e) return std::unexpected(e.error());
        return PlanExpr(PlanExpr::Aggregate{AggFunc::Mode, std::move(*e), false});
    }
    // Aggregates and window calls.
    if (!f.within_group.empty()) return unsupported("WITHIN GROUP is only supported for mode()");
    if (args.args.size() > 1) {
        // A name the engine does not know is refused as such, whatever its arguments.
        if (!agg_of(n) && !f.over) return unsupported("function " + n + "()");
        return unsupported(n + "() with " + std::to_string(args.args.size()) + " arguments");
    }
    // Stays empty when the call has no argument or a bare *, so count(*) reaches the plan as a
    // Count without an argument.
    Box<PlanExpr> arg;
    if (args.args.size() == 1) {
        const sx::FunctionArg& a = args.args[0];
        if (a.name || a.arg.kind == sx::ArgExprKind::QualifiedWildcard)
            return unsupported("aggregate argument " + sx::to_sql(a));
        if (a.arg.kind == sx::ArgExprKind::Expr) {
            auto e = translate_expr(a.arg.expr, ph);
            if (!e) return std::unexpected(e.error());
            arg = std::move(*e);
        }
    }
    auto agg = agg_of(n);
    // The OVER clause alone decides between the two: sum(x) is an aggregate of the group, sum(x)
    // OVER (...) a window function over the same argument.
    if (!f.over) {
        if (!agg) return unsupported("function " + n + "()");
        if (distinct && !arg) return unsupported("COUNT(DISTINCT *)");
        return PlanExpr(PlanExpr::Aggregate{*agg, std::move(arg), distinct});
    }
    return translate_window(n, agg, std::move(arg), distinct, *f.over, ph);
}

namespace {

// Each form is translated out of line, so that one level of nesting costs only the frame of the
// form it is: deep operator chains then fit the stack up to the nesting cap.
#define TRANSLATE_FORM [[gnu::noinline]] SqlResult<PlanExpr>

// Uses the last two parts as table and column: a.b.c becomes column c of b, and the leading a is
// not kept.
TRANSLATE_FORM tr_compound(const sx::CompoundIdentifier& x) {
    if (x.parts.empty()) return parse_error("empty compound identifier");
    if (x.parts.size() == 1) return PlanExpr::column(x.parts[0].value);
    return PlanExpr::column(x.parts.back().value, x.parts[x.parts.size() - 2].value);
}

// Only IS NULL and IS NOT NULL have a plan node. The whole expression e is passed along just to
// print it in the refusal of the other tests.
TRANSLATE_FORM tr_is(const sx::Expr& e, const sx::IsExpr& x, uint64_t& ph) {
    if (x.test != sx::IsTest::Null) return unsupported("expression " + sx::to_sql(e));
    auto a = translate_expr(*x.expr, ph);
    if (!a) return std::unexpected(a.error());
    return PlanExpr(PlanExpr::IsNull{std::move(*a), x.negated});
}

TRANSLATE_FORM tr_in_list(const sx::InList& x, uint64_t& ph) {
    auto a = translate_expr(*x.expr, ph);
    if (!a) return std::unexpected(a.error());
    auto list = translate_expr_list(x.list, ph);
    if (!list) return std::unexpected(list.error());
    return PlanExpr(PlanExpr::In{std::move(*a), std::move(*list), x.negated});
}

// Rewrites the range as two comparisons with both ends included: x BETWEEN 1 AND 5 is x >= 1 AND x
// <= 5, and the negated form is x < 1 OR x > 5. The operand is translated once, so a placeholder
// in it keeps a single index in both places.
TRANSLATE_FORM tr_between(const sx::Between& x, uint64_t& ph) {
    auto a = translate_expr(*x.expr, ph);
    if (!a) return std::unexpected(a.error());
    auto lo = translate_expr(*x.low, ph);
    if (!lo) return std::unexpected(lo.error());
    auto hi = translate_expr(*x.high, ph);
    if (!hi) return std::unexpected(hi.error());
    if (copies_too_large(*a, 2)) return too_large();
    // The copy must be made ahead of the return statement. The original is moved from there, and
    // the order in which function arguments are evaluated is not fixed.
    PlanExpr copy = *a;
    if (x.negated)
        return PlanExpr::binary(BinOp::Or, PlanExpr::binary(BinOp::Lt, std::move(*a), std::move(*lo)),
                                PlanExpr::binary(BinOp::Gt, std::move(copy), std::move(*hi)));
    return PlanExpr::binary(BinOp::And, PlanExpr::binary(BinOp::Ge, std::move(*a), std::move(*lo)),
                            PlanExpr::binary(BinOp::Le, std::move(copy), std::move(*hi)));
}

TRANSLATE_FORM tr_in_subquery(const sx::InSubquery& x, uint64_t& ph) {
    auto a = translate_expr(*x.expr, ph);
    if (!a) return std::unexpected(a.error());
    auto q = translate_query(*x.subquery, ph);
    if (!q) return std::unexpected(q.error());
    return PlanExpr(PlanExpr::InSubquery{std::move(*a), std::move(*q), x.negated});
}

// EXISTS has no node of its own: it becomes 1 IN (subquery), so the rewritten body has to supply
// the value 1 for a row that exists. The rewrite works in place and must run before the query is
// moved into the node.
TRANSLATE_FORM tr_exists(const sx::Exists& x, uint64_t& ph) {
    auto q = translate_query(*x.subquery, ph);
    if (!q) return std::unexpected(q.error());
    rewrite_exists_query(q->body);
    return PlanExpr(PlanExpr::InSubquery{PlanExpr::literal(Value::integer(1)), std::move(*q), x.negated});
}

TRANSLATE_FORM tr_subquery(const sx::Subquery& x, uint64_t& ph) {
    auto q = translate_query(*x.query, ph);
    if (!q) return std::unexpected(q.error());
    return PlanExpr(PlanExpr::Subquery{std::move(*q)});
}

TRANSLATE_FORM tr_unary(const sx::UnaryOp& x, uint64_t& ph) {
    // A unary plus adds no node; the operand's plan is returned as it is.
    if (x.op == sx::UnaryOperator::Plus) return translate_expr(*x.expr, ph);
    UnaryOp op = x.op == sx::UnaryOperator::Minus ? UnaryOp::Neg
                 : x.op == sx::UnaryOperator::Not ? UnaryOp::Not
                                                  : UnaryOp::BitNot;
    auto a = translate_expr(*x.expr, ph);
    if (!a) return std::unexpected(a.error());
    return PlanExpr::unary(op, std::move(*a));
}

TRANSLATE_FORM tr_cast(const sx::Cast& x, uint64_t& ph) {
    auto ty = translate_data_type(x.data_type);
    if (!ty) return std::unexpected(ty.error());
    // SERIAL describes how a table numbers a column, which a single converted value cannot have.
    if (ty->serial) return unsupported("CAST to a SERIAL type (cast to the integer type instead)");
    ScalarFunc f;
    f.kind = ScalarKind::Cast;
    f.cast_type = ty->type;
    f.cast_len = ty->max_len;
    f.cast_int_width = ty->int_width;
    f.cast_precision = ty->precision;
    f.cast_scale = ty->scale;
    using TN = sx::TypeName;
    if (x.data_type.name == TN::Char || x.data_type.name == TN::Character) {
        // CHAR and CHARACTER are set to pad to their length, while the varying types only carry
        // the length. The target type alone does not show the difference, as all of them map to
        // Text.
        f.cast_pad = true;
        if (!f.cast_len) f.cast_len = 1;  // CHAR alone is CHAR(1)
    }
    return one_arg(f, *x.expr, ph);
}

// Since timestamps are already in UTC, converting to UTC changes nothing: the zone is checked and
// the timestamp's plan is returned without a node around it.
TRANSLATE_FORM tr_at_time_zone(const sx::AtTimeZone& x, uint64_t& ph) {
    std::string zone;
    const auto* lit = x.time_zone->as<sx::Literal>();
    if (lit && lit->value.kind == sx::ValueKind::SingleQuotedString) zone = lit->value.text;
    else if (const auto* id = x.time_zone->as<sx::Identifier>(); id && id->ident.quote == '"') zone = id->ident.value;
    else zone = sx::to_sql(*x.time_zone);
    if (!is_utc(zone)) return unsupported("AT TIME ZONE " + quoted_name(zone) + std::string(kUtcOnly));
    return translate_expr(*x.timestamp, ph);
}

TRANSLATE_FORM tr_extract(const sx::Extract& x, uint64_t& ph) {
    auto part = translate_date_part(x.field);
    if (!part) return std::unexpected(part.error());
    ScalarFunc f;
    f.kind = ScalarKind::Extract;
    f.part = *part;
    return one_arg(f, *x.expr, ph);
}

TRANSLATE_FORM tr_ceil_floor(const sx::CeilFloor& x, uint64_t& ph) {
    if (x.to_field || x.scale) return unsupported("FLOOR/CEIL TO <field>");
    ScalarFunc f;
    f.kind = x.ceil ? ScalarKind::Ceil : ScalarKind::Floor;
    return one_arg(f, *x.expr, ph);
}

// POSITION(a IN b) writes the searched-for text first, but the plan takes the text to search in
// first, the order in which strpos(b, a) is written.
TRANSLATE_FORM tr_position(const sx::Position& x, uint64_t& ph) {
    auto hay = translate_expr(*x.in, ph);
    if (!hay) return std::unexpected(hay.error());
    auto needle = translate_expr(*x.expr, ph);
    if (!needle) return std::unexpected(needle.error());
    std::vector<PlanExpr> args;
    args.push_back(std::move(*hay));
    args.push_back(std::move(*needle));
    return PlanExpr::func(ScalarKind::Position, std::move(args));
}

TRANSLATE_FORM tr_substring(const sx::Substring& x, uint64_t& ph) {
    // Without this check a SUBSTRING with only a length would place it in the second argument,
    // where the start belongs.
    if (!x.from) return unsupported("SUBSTRING without a start");
    std::vector<PlanExpr> args;
    // The order is text, start, length. A missing length is skipped, giving the two-argument form
    // that substr() accepts as well.
    for (const sx::Expr* part : {x.expr.get(), x.from.get(), x.for_.get()}) {
        if (!part) continue;
        auto a = translate_expr(*part, ph);
        if (!a) return std::unexpected(a.error());
        args.push_back(std::move(*a));
    }
    return PlanExpr::func(ScalarKind::Substring, std::move(args));
}

TRANSLATE_FORM tr_other(const sx::Expr& e) { return unsupported("expression " + sx::to_sql(e)); }

#undef TRANSLATE_FORM

// Nesting of expressions and queries on this thread; translation, binding and evaluation all
// recurse once per level, so a plan deeper than the cap is refused rather than overflowing.
thread_local size_t nesting = 0;

}  // namespace

// Counts itself before comparing, so kMaxNesting levels are allowed and the next one is refused.
// The count goes up even on refusal.
NestingGuard::NestingGuard() : ok_(++nesting <= kMaxNesting) {}
// Runs for refused guards too, which matches the increment in the constructor. Every early return
// thus leaves the thread's count where it was.
NestingGuard::~NestingGuard() { --nesting; }
std::unexpected<SqlError> NestingGuard::refusal() {
    return unsupported("expression or query nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

// The entry point for every nested expression: it finds the node's form and hands it to one
// translator, which calls back here for its operands. On success it yields one plan expression; an
// error from any depth is passed up unchanged.
SqlResult<PlanExpr> translate_expr(const syntax::Expr& e, uint64_t& ph) {
    // Must live for the whole call so that operands count as deeper levels. Parentheses add no
    // plan node but do use up a level, since they recurse through here.
    NestingGuard guard;
    if (!guard.ok()) return NestingGuard::refusal();
    if (const auto* x = e.as<sx::Identifier>()) return PlanExpr::column(x->ident.value);
    if (const auto* x = e.as<sx::CompoundIdentifier>()) return tr_compound(*x);
    if (const auto* x = e.as<sx::Nested>()) return translate_expr(*x->expr, ph);
    if (const auto* x = e.as<sx::Literal>()) return translate_value(x->value, ph);
    if (const auto* x = e.as<sx::IsExpr>()) return tr_is(e, *x, ph);
    if (const auto* x = e.as<sx::InList>()) return tr_in_list(*x, ph);
    if (const auto* x = e.as<sx::Between>()) return tr_between(*x, ph);
    if (const auto* x = e.as<sx::InSubquery>()) return tr_in_subquery(*x, ph);
    if (const auto* x = e.as<sx::Exists>()) return tr_exists(*x, ph);
    if (const auto* x = e.as<sx::Subquery>()) return tr_subquery(*x, ph);
    if (const auto* x = e.as<sx::BinaryOp>()) return translate_binary(*x, ph);
    if (const auto* x = e.as<sx::UnaryOp>()) return tr_unary(*x, ph);
    if (const auto* x = e.as<sx::Like>()) return translate_like(*x, ph);
    if (const auto* x = e.as<sx::Cast>()) return tr_cast(*x, ph);
    if (const auto* x = e.as<sx::AtTimeZone>()) return tr_at_time_zone(*x, ph);
    if (const auto* x = e.as<sx::Extract>()) return tr_extract(*x, ph);
    if (const auto* x = e.as<sx::CeilFloor>()) return tr_ceil_floor(*x, ph);
    if (const auto* x = e.as<sx::Position>()) return tr_position(*x, ph);
    if (const auto* x = e.as<sx::Substring>()) return tr_substring(*x, ph);
    if (const auto* x = e.as<sx::Trim>()) return translate_trim(*x, ph);
    if (const auto* x = e.as<sx::Collate>()) return translate_collate(*x->expr, x->collation, ph);
    if (const auto* x = e.as<sx::TypedString>()) return translate_typed_string(*x);
    if (const auto* x = e.as<sx::FunctionCall>()) return translate_function(x->func, ph);
    if (const auto* x = e.as<sx::Case>()) return translate_case(*x, ph);
    if (const auto* x = e.as<sx::Interval>()) return translate_interval_expr(*x);
    // Forms not listed above are refused with their SQL text, so a newly added syntax node stays
    // unsupported until it gets a line here.
    return tr_other(e);
}

}  // namespace sql::parser
