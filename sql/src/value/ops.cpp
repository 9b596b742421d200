// Operators over values: comparison, arithmetic, bitwise, concatenation, unary.
#include "sql/src/value/ops.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "sql/src/value/cast.h"

namespace sql::executor {

namespace {

using K = Value::Kind;

// Evaluates SQL operators on values that are already computed. eval_binary_op and eval_unary_op
// are the entry points: they settle NULL first, except for AND and OR, and then dispatch on the
// operator and the operand kinds. Comparisons go through sql_compare and compare_result_to_bool,
// while arithmetic goes to arith, which picks 64-bit integer, timestamp, exact decimal or double
// computation. Failures come back as Evaluation errors in the SqlResult, and no state is kept
// between calls.
SqlError ops_eval_error(std::string text) { return SqlError::make(SqlErrorKind::Evaluation, std::move(text)); }

// INT arithmetic is 64-bit and never wraps: a result outside the range is an error, as
// PostgreSQL's bigint gives "bigint out of range"; TIMESTAMP arithmetic likewise.
constexpr std::string_view kIntRange = "bigint out of range";
constexpr std::string_view kTimestampRange = "timestamp out of range";

// The builtin reports overflow through its return value instead of running into undefined signed
// overflow. range is the error text, so timestamp callers can pass their own.
SqlResult<int64_t> checked_add(int64_t a, int64_t b, std::string_view range = kIntRange) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::unexpected(ops_eval_error(std::string(range)));
    return r;
}
SqlResult<int64_t> checked_sub(int64_t a, int64_t b, std::string_view range = kIntRange) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return std::unexpected(ops_eval_error(std::string(range)));
    return r;
}
SqlResult<int64_t> checked_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(ops_eval_error(std::string(kIntRange)));
    return r;
}
SqlResult<Value> int_value(SqlResult<int64_t> r) {
    if (!r) return std::unexpected(r.error());
    return Value::integer(*r);
}
SqlResult<Value> timestamp_value(SqlResult<int64_t> r) {
    if (!r) return std::unexpected(r.error());
    return Value::timestamp(*r);
}

// DECIMAL arithmetic is exact within the 128-bit mantissa; a result beyond it is an error, never
// a clamped number.
SqlError decimal_range() { return ops_eval_error("numeric value out of range"); }

// The two extreme mantissas count as overflow because the saturating scale helpers use them as
// their limit values. A result that lands exactly on one of them is therefore rejected too.
SqlResult<Value> decimal_of(bool overflow, i128 m, uint32_t scale) {
    if (overflow || m == kI128Min || m == kI128Max) return std::unexpected(decimal_range());
    return Value::decimal(Decimal{m, scale});
}

// Expects an INT or a DECIMAL, which arith checks before calling. An INT n becomes mantissa n with
// scale 0, so no digit is lost.
Decimal as_decimal(const Value& v) {
    if (v.kind() == K::Decimal) return v.as_decimal();
    return Decimal{v.as_int(), 0};
}

// Orders by unsigned bytes, and when one string is a prefix of the other the shorter comes first:
// "ab" sorts before "abc". Sizes are compared only after the common part ties.
int cmp_bytes(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Only the sign of c counts, since memcmp promises no particular magnitude.
CmpOutcome from_int(int c) { return c < 0 ? CmpOutcome::Less : c > 0 ? CmpOutcome::Greater : CmpOutcome::Equal; }

// Add and Sub need both mantissas at the larger scale: 1.5 + 0.25 is 15 at scale 1 and 25 at scale
// 2, aligned to 150 + 25 = 175 at scale 2, or 1.75. The subtractions below cannot wrap because s
// is the maximum of both scales.
SqlResult<Value> decimal_arith(BinOp op, const Decimal& a, const Decimal& b) {
    uint32_t s = std::max(a.scale, b.scale);
    i128 am = scale_up_saturating(a.mantissa, s - a.scale);
    i128 bm = scale_up_saturating(b.mantissa, s - b.scale);
    // A limit value here means that scaling up may have saturated, so the sum would be wrong. Only
    // Add and Sub look at this flag; the other operators work from the original operands.
    const bool aligned = am != kI128Min && am != kI128Max && bm != kI128Min && bm != kI128Max;
    i128 r = 0;
    switch (op) {
        case BinOp::Add: {
            const bool over = !aligned || __builtin_add_overflow(am, bm, &r);
            return decimal_of(over, r, s);
        }
        case BinOp::Sub: {
            const bool over = !aligned || __builtin_sub_overflow(am, bm, &r);
            return decimal_of(over, r, s);
        }
        case BinOp::Mul: {
            // Multiplication needs no alignment because the scales add: 1.5 * 0.25 is 15 * 25 =
            // 375 at scale 3, or 0.375. The sum is taken in 64 bits so that it can be checked
            // before it is narrowed.
            uint64_t scale = static_cast<uint64_t>(a.scale) + b.scale;
            if (scale > std::numeric_limits<uint32_t>::max()) return std::unexpected(ops_eval_error("DECIMAL scale overflow"));
            const bool over = __builtin_mul_overflow(a.mantissa, b.mantissa, &r);
            return decimal_of(over, r, static_cast<uint32_t>(scale));
        }
        case BinOp::Div: {
            if (b.mantissa == 0) return std::unexpected(ops_eval_error("division by zero"));
            auto scale = Decimal::quotient_scale(a, b);
            if (!scale) return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "numeric field overflow"));
            auto q = Decimal::div_to_scale(a, b, *scale);
            if (!q) return std::unexpected(ops_eval_error("division by zero"));
            return Value::decimal(*q);
        }
        case BinOp::Mod: {
            auto r = Decimal::rem(a, b);
            if (!r) return std::unexpected(ops_eval_error("division by zero"));
            return Value::decimal(*r);
        }
        default: break;
    }
    return std::unexpected(ops_eval_error("bad DECIMAL operator"));
}

// The order of the tests matters. TIMESTAMP also counts as numeric, so its exact integer cases
// must come before the double fallback, and INT with INT must be caught before it as well. NULL
// operands are expected to be gone by now.
SqlResult<Value> arith(BinOp op, const Value& l, const Value& r) {
    K a = l.kind(), b = r.kind();
    if (a == K::Text && b == K::Text && op == BinOp::Add) return Value::text(l.as_text() + r.as_text());
    if (a == K::Int && b == K::Timestamp && op == BinOp::Add)
        return timestamp_value(checked_add(l.as_int(), r.as_int(), kTimestampRange));
    if (a == K::Int && b == K::Int) {
        int64_t x = l.as_int(), y = r.as_int();
        switch (op) {
            case BinOp::Add: return int_value(checked_add(x, y));
            case BinOp::Sub: return int_value(checked_sub(x, y));
            case BinOp::Mul: return int_value(checked_mul(x, y));
            case BinOp::Div:
                if (y == 0) return std::unexpected(ops_eval_error("division by zero"));
                // The one quotient that does not fit is out of range like the other INT operators.
                if (y == -1) return int_value(checked_sub(0, x));
                // Truncates toward zero, so -7 / 2 is -3. The divisors 0 and -1 are already
                // handled, which leaves no quotient that could overflow.
                return Value::integer(x / y);
            case BinOp::Mod:
                if (y == 0) return std::unexpected(ops_eval_error("division by zero"));
                // The remainder by -1 is 0 for every x. It is answered directly because the
                // smallest int64 % -1 is undefined behaviour in C++.
                if (y == -1) return Value::integer(0);
                // The sign follows the dividend: -7 % 3 is -1.
                return Value::integer(x % y);
            default: break;
        }
    }
    if (a == K::Double && b == K::Timestamp && op == BinOp::Add)
        return timestamp_value(checked_add(r.as_int(), round_double_to_int(l.as_double()), kTimestampRange));
    if (a == K::Timestamp && b == K::Int && (op == BinOp::Add || op == BinOp::Sub))
        return timestamp_value(op == BinOp::Add ? checked_add(l.as_int(), r.as_int(), kTimestampRange)
                                                : checked_sub(l.as_int(), r.as_int(), kTimestampRange));
    if (a == K::Timestamp && b == K::Double && (op == BinOp::Add || op == BinOp::Sub)) {
        // The double is rounded to a whole number first, so adding 2.5 adds 3. A huge double
        // saturates at the INT bounds, and the checked operation then decides whether the result
        // still fits.
        int64_t d = round_double_to_int(r.as_double());
        return timestamp_value(op == BinOp::Add ? checked_add(l.as_int(), d, kTimestampRange)
                                                : checked_sub(l.as_int(), d, kTimestampRange));
    }
    // The difference of two timestamps is a plain INT, hence the bigint error text.
    if (a == K::Timestamp && b == K::Timestamp && op == BinOp::Sub)
        return int_value(checked_sub(l.as_int(), r.as_int(), kIntRange));
    // DECIMAL with INT or DECIMAL stays exact. DECIMAL with DOUBLE or TIMESTAMP passes on to the
    // double branch below.
    if ((a == K::Decimal && (b == K::Int || b == K::Decimal)) || (b == K::Decimal && a == K::Int))
        return decimal_arith(op, as_decimal(l), as_decimal(r));
    // Takes the numeric pairs left over, including TIMESTAMP combinations not matched above:
    // TIMESTAMP * INT gives a DOUBLE.
    if (is_numeric(l) && is_numeric(r)) {
        double x = numeric_to_double(l), y = numeric_to_double(r);
        switch (op) {
            case BinOp::Add: return Value::real(x + y);
            case BinOp::Sub: return Value::real(x - y);
            case BinOp::Mul: return Value::real(x * y);
            case BinOp::Div:
                // Tested explicitly because IEEE division would yield an infinity or NaN instead
                // of an error. The test also catches -0.0.
                if (y == 0) return std::unexpected(ops_eval_error("division by zero"));
                return Value::real(x / y);
            case BinOp::Mod:
                if (y == 0) return std::unexpected(ops_eval_error("division by zero"));
                return Value::real(std::fmod(x, y));
            default: break;
        }
    }
    // Names the left operand unless it is numeric, in which case the right one is to blame: 1 +
    // TRUE reports TRUE.
    const Value& bad = is_numeric(l) ? r : l;
    return std::unexpected(ops_eval_error("non-numeric operand " + bad.debug()));
}

}  // namespace

bool is_numeric(const Value& v) {
    K k = v.kind();
    return k == K::Int || k == K::Double || k == K::Timestamp || k == K::Decimal;
}

// The caller must pass a numeric value, since the default branch reads anything else as an
// integer. DECIMAL 12345 at scale 2 becomes 12345 / 100 = 123.45. Integers beyond 2^53 may lose
// low digits.
double numeric_to_double(const Value& v) {
    switch (v.kind()) {
        case K::Double: return v.as_double();
        case K::Decimal:
            return static_cast<double>(v.as_decimal().mantissa) /
                   static_cast<double>(pow10_saturating(v.as_decimal().scale));
        default: return static_cast<double>(v.as_int());
    }
}

int64_t round_double_to_int(double d) {
    // NaN fails both range tests below, and casting it to an integer is undefined, so it has to
    // leave here.
    if (std::isnan(d)) return 0;
    double r = std::round(d);  // halves away from zero
    // The literal rounds to 2^63 as a double, so >= catches the first value that does not fit. The
    // lower bound -2^63 is exact and does fit, hence the strict < on the next test.
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

CmpOutcome sql_compare(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) {
        if ((a.kind() == K::Double && std::isnan(a.as_double())) || (b.kind() == K::Double && std::isnan(b.as_double())))
            return CmpOutcome::Incomparable;
        auto c = a.cmp(b);
        return c < 0 ? CmpOutcome::Less : c > 0 ? CmpOutcome::Greater : CmpOutcome::Equal;
    }
    // Past the numeric case the kinds must be identical, so TEXT against BLOB is incomparable even
    // when the bytes are equal.
    if (a.kind() != b.kind()) return CmpOutcome::Incomparable;
    switch (a.kind()) {
        case K::Text:
        case K::Bytes: return from_int(cmp_bytes(a.as_text(), b.as_text()));
        case K::Bool: return from_int(static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool()));
        default: return CmpOutcome::Incomparable;
    }
}

// Relies on the declaration order of BinOp, where Eq to Ge come first. An operator inserted before
// Ge would be treated as a comparison.
bool is_comparison(BinOp op) { return op <= BinOp::Ge; }

// Incomparable must be ruled out beforehand: Ne, Le and Ge test for the absence of one outcome and
// would answer true for it.
Value compare_result_to_bool(BinOp op, CmpOutcome c) {
    switch (op) {
        case BinOp::Eq: return Value::boolean(c == CmpOutcome::Equal);
        case BinOp::Ne: return Value::boolean(c != CmpOutcome::Equal);
        case BinOp::Lt: return Value::boolean(c == CmpOutcome::Less);
        case BinOp::Le: return Value::boolean(c != CmpOutcome::Greater);
        case BinOp::Gt: return Value::boolean(c == CmpOutcome::Greater);
        case BinOp::Ge: return Value::boolean(c != CmpOutcome::Less);
        default: return Value::null();
    }
}

// One deciding operand settles the result whatever the other is: NULL AND FALSE is FALSE and NULL
// OR TRUE is TRUE, while NULL AND TRUE stays NULL. An INT 1 is unknown here, not true.
Value and_or_3vl(const Value& l, const Value& r, bool is_or) {
    // 0 false, 1 true, 2 unknown
    auto truth = [](const Value& v) { return v.kind() == K::Bool ? (v.as_bool() ? 1 : 0) : 2; };
    int a = truth(l), b = truth(r);
    if (is_or) {
        if (a == 1 || b == 1) return Value::boolean(true);
        if (a == 0 && b == 0) return Value::boolean(false);
        return Value::null();
    }
    if (a == 0 || b == 0) return Value::boolean(false);
    if (a == 1 && b == 1) return Value::boolean(true);
    return Value::null();
}

SqlResult<std::string> concat_text(const Value& v) {
    switch (v.kind()) {
        case K::Text: return v.as_text();
        case K::Int: return std::to_string(v.as_int());
        case K::Double: return double_text(v.as_double());
        case K::Bool: return std::string(v.as_bool() ? "true" : "false");
        case K::Decimal: return v.as_decimal().to_string();
        default: return std::unexpected(ops_eval_error("|| of " + v.debug()));
    }
}

SqlResult<Value> eval_binary_op(BinOp op, const Value& l, const Value& r) {
    // NULL is tested before the kinds are compared, because sql_compare reports NULL as
    // incomparable and that would turn into an error.
    if (is_comparison(op)) {
        if (l.is_null() || r.is_null()) return Value::null();
        CmpOutcome c = sql_compare(l, r);
        if (c == CmpOutcome::Incomparable)
            return std::unexpected(ops_eval_error("cannot compare " + l.debug() + " and " + r.debug()));
        return compare_result_to_bool(op, c);
    }
    switch (op) {
        // AND and OR receive NULL operands unfiltered, since a NULL can still lead to a definite
        // result there.
        case BinOp::And: return and_or_3vl(l, r, false);
        case BinOp::Or: return and_or_3vl(l, r, true);
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul:
        case BinOp::Div:
        case BinOp::Mod:
            // NULL wins over every check in arith, so NULL / 0 is NULL and not a division by zero.
            if (l.is_null() || r.is_null()) return Value::null();
            return arith(op, l, r);
        case BinOp::BitXor:
        case BinOp::BitAnd:
        case BinOp::BitOr: {
            if (l.is_null() || r.is_null()) return Value::null();
            // INT pairs work bit by bit: 6 ^ 3 is 5, 6 & 3 is 2 and 6 | 3 is 7. BOOL pairs below
            // stay BOOL, and an INT with a BOOL is an error.
            if (l.kind() == K::Int && r.kind() == K::Int) {
                int64_t x = l.as_int(), y = r.as_int();
                return Value::integer(op == BinOp::BitXor ? (x ^ y) : op == BinOp::BitAnd ? (x & y) : (x | y));
            }
            if (l.kind() == K::Bool && r.kind() == K::Bool) {
                bool x = l.as_bool(), y = r.as_bool();
                return Value::boolean(op == BinOp::BitXor ? (x != y) : op == BinOp::BitAnd ? (x && y) : (x || y));
            }
            return std::unexpected(ops_eval_error("bitwise op on " + l.debug() + " / " + r.debug()));
        }
        case BinOp::Concat: {
            if (l.is_null() || r.is_null()) return Value::null();
            // The left side is converted first, so its error is the one reported when both fail.
            // Its string then serves as the buffer for the result: 1 || TRUE gives "1true".
            auto a = concat_text(l);
            if (!a) return std::unexpected(a.error());
            auto b = concat_text(r);
            if (!b) return std::unexpected(b.error());
            *a += *b;
            return Value::text(std::move(*a));
        }
        default: break;
    }
    return std::unexpected(ops_eval_error("bad binary operator"));
}

SqlResult<Value> eval_unary_op(UnaryOp op, Value v) {
    if (v.is_null()) return v;
    switch (op) {
        case UnaryOp::Not:
            if (v.kind() == K::Bool) return Value::boolean(!v.as_bool());
            return std::unexpected(ops_eval_error("NOT of non-boolean " + v.debug()));
        case UnaryOp::Neg:
            switch (v.kind()) {
                // Subtracting from 0 with the overflow check turns the negation of the smallest
                // INT, which has no positive counterpart, into a range error.
                case K::Int: return int_value(checked_sub(0, v.as_int()));
                case K::Double: return Value::real(-v.as_double());
                case K::Decimal: {
                    Decimal d = v.as_decimal();
                    d.mantissa = d.mantissa == kI128Min ? kI128Max : -d.mantissa;
                    return Value::decimal(d);
                }
                default: return std::unexpected(ops_eval_error("negation of " + v.debug()));
            }
        case UnaryOp::BitNot:
            // In two's complement ~x equals -x - 1, so ~5 is -6 and no input can overflow.
            if (v.kind() == K::Int) return Value::integer(~v.as_int());
            if (v.kind() == K::Bool) return Value::boolean(!v.as_bool());
            return std::unexpected(ops_eval_error("bitwise NOT of " + v.debug()));
    }
    return std::unexpected(ops_eval_error("bad unary operator"));
}

}  // namespace sql::executor
