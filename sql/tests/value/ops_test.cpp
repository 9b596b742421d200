/*
 * Runs eval_binary_op and eval_unary_op over tables of operands and compares each outcome with an
 * expected value or a complete error message. The expected values state the kind of the result as
 * well as its amount, which matters where kinds mix. Limits that must still work stand in the
 * arithmetic table, and the steps just past them stand in the error table.
 */
#include "sql/src/value/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sql::executor {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
// The arguments are mantissa and scale, so D(11, 2) is 0.11.
Value D(i128 m, uint32_t s) { return Value::decimal(Decimal{m, s}); }
Value TS(int64_t v) { return Value::timestamp(v); }
Value Bo(bool b) { return Value::boolean(b); }

// Rows are written as operator, left, right and wanted result; a default Value is NULL.
struct OpCase {
    BinOp op;
    Value l, r;
    Value want;
};

// AND and OR use three-valued logic: false AND NULL is false because the other side cannot change
// it, while true AND NULL stays NULL. An integer operand there counts as unknown instead of
// raising an error, so false OR 5 is NULL and 1 AND false is false. Arithmetic and || give NULL
// when an operand is NULL.
TEST(Operators, Arithmetic) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // Integer division truncates toward zero and the remainder takes the sign of the dividend: -7
    // / 2 is -3 and -7 mod 2 is -1, so -3 * 2 - 1 gives -7 back. Decimal products add the scales
    // (0.11 * 0.111 is 0.01221), and sums take the larger one. A fractional offset to a timestamp
    // is rounded half away from zero before it is added: 2.5 becomes 3 and gives 13, -2.5 becomes
    // -3 and gives 7. Two timestamps subtract to an integer but add to a DOUBLE.
    std::vector<OpCase> cases = {
        {BinOp::Add, I(kMax), I(0), I(kMax)},
        {BinOp::Sub, I(kMin), I(0), I(kMin)},
        {BinOp::Mul, I(kMin), I(1), I(kMin)},
        {BinOp::Div, I(7), I(2), I(3)},
        {BinOp::Div, I(-7), I(2), I(-3)},
        {BinOp::Mod, I(-7), I(2), I(-1)},
        {BinOp::Mod, I(7), I(-2), I(1)},
        {BinOp::Mod, I(kMin), I(-1), I(0)},
        {BinOp::Div, I(1), F(2.0), F(0.5)},
        // Numeric division keeps at least 16 significant digits, as PostgreSQL's does.
        {BinOp::Div, D(1, 0), I(3), Value::decimal(*Decimal::parse("0.33333333333333333333"))},
        {BinOp::Mul, D(11, 2), D(111, 3), D(1221, 5)},
        {BinOp::Add, D(15, 1), I(2), D(35, 1)},
        {BinOp::Sub, D(1, 2), D(1, 1), D(-9, 2)},
        {BinOp::Mod, D(75, 1), I(2), D(15, 1)},
        {BinOp::Add, T("a"), T("b"), T("ab")},
        {BinOp::Sub, TS(10), TS(4), I(6)},
        {BinOp::Add, TS(10), TS(4), F(14.0)},
        {BinOp::Add, TS(10), F(2.5), TS(13)},
        {BinOp::Add, TS(10), F(-2.5), TS(7)},
        {BinOp::Add, I(1), TS(10), TS(11)},
        {BinOp::Add, F(0.5), TS(10), TS(11)},
        {BinOp::Sub, TS(10), I(3), TS(7)},
        {BinOp::Add, D(5, 1), F(1.0), F(1.5)},
        {BinOp::Mod, F(-7.5), F(2.0), F(-1.5)},
        {BinOp::Add, I(1), Value(), Value()},
        {BinOp::BitAnd, I(6), I(3), I(2)},
        {BinOp::BitOr, I(6), I(3), I(7)},
        {BinOp::BitXor, I(6), I(3), I(5)},
        {BinOp::BitAnd, Bo(true), Bo(false), Bo(false)},
        {BinOp::BitXor, Bo(true), Bo(false), Bo(true)},
        {BinOp::Concat, T("x"), I(1), T("x1")},
        {BinOp::Concat, T("x"), F(1.0), T("x1")},
        {BinOp::Concat, T("x"), D(10, 1), T("x1.0")},
        {BinOp::Concat, T("x"), Bo(true), T("xtrue")},
        {BinOp::Concat, T("x"), Value(), Value()},
        {BinOp::And, Bo(true), Value(), Value()},
        {BinOp::And, Bo(false), Value(), Bo(false)},
        {BinOp::Or, Bo(true), I(5), Bo(true)},
        {BinOp::Or, Bo(false), I(5), Value()},
        {BinOp::And, I(1), Bo(false), Bo(false)},
    };
    for (const auto& c : cases) {
        auto r = eval_binary_op(c.op, c.l, c.r);
        // This must stop the test on an error, since the next check reads the value through r.
        ASSERT_TRUE(r.has_value()) << c.l.debug() << " op " << static_cast<int>(c.op) << " " << c.r.debug() << ": "
                                   << r.error().message();
        EXPECT_TRUE(r->same_as(c.want)) << c.l.debug() << " op " << static_cast<int>(c.op) << " " << c.r.debug()
                                        << " = " << r->debug() << ", want " << c.want.debug();
    }
}

// Numbers of different kinds compare by amount, text compares with a prefix before its extensions,
// and a NULL operand makes the answer NULL rather than false.
TEST(Operators, Comparisons) {
    // 9007199254740993 is 2^53 + 1, which no double can hold. Converted, it rounds to
    // 9007199254740992, so it equals that DOUBLE and yet is greater than that integer.
    std::vector<OpCase> cases = {
        {BinOp::Eq, I(1), F(1.0), Bo(true)},
        {BinOp::Eq, I(1), D(100, 2), Bo(true)},
        {BinOp::Lt, D(199, 2), I(2), Bo(true)},
        {BinOp::Eq, TS(5), I(5), Bo(true)},
        {BinOp::Lt, T("ab"), T("b"), Bo(true)},
        {BinOp::Lt, T("a"), T("ab"), Bo(true)},
        {BinOp::Gt, Bo(true), Bo(false), Bo(true)},
        {BinOp::Le, I(2), I(2), Bo(true)},
        {BinOp::Ne, I(2), I(2), Bo(false)},
        {BinOp::Ge, I(1), I(2), Bo(false)},
        {BinOp::Eq, I(1), Value(), Value()},
        // Integers compare exactly, as the sort order and the join keys do; through doubles
        // these two would be equal. A DOUBLE against any number compares through doubles.
        {BinOp::Eq, I(9007199254740993), I(9007199254740992), Bo(false)},
        {BinOp::Gt, I(9007199254740993), TS(9007199254740992), Bo(true)},
        {BinOp::Eq, I(9007199254740993), F(9007199254740992.0), Bo(true)},
        {BinOp::Eq, F(0.1), D(1, 1), Bo(true)},
        {BinOp::Gt, F(0.1), D(1, 1), Bo(false)},
        {BinOp::Eq, D(892, 1), F(89.2), Bo(true)},
    };
    for (const auto& c : cases) {
        auto r = eval_binary_op(c.op, c.l, c.r);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(r->same_as(c.want)) << c.l.debug() << " vs " << c.r.debug() << " = " << r->debug();
    }
}

TEST(Operators, Errors) {
    // Both limits are needed because the range is lopsided: kMin / -1 would be 2^63, one more than
    // kMax.
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Bad {
        BinOp op;
        Value l, r;
        // The complete text, with the prefix that SqlError puts before evaluation errors.
        std::string message;
    };
    // The range error names the kind of the result: timestamp plus integer reports a timestamp,
    // but the difference of two timestamps reports a bigint. The decimal sum kI128Max - 1 + 1 fits
    // the mantissa exactly and is still refused, because kI128Max is also where saturated decimal
    // arithmetic stops. A divisor of -0.0 counts as zero. A non-numeric operand is named whichever
    // side it stands on, and comparing with NaN is an error here although Value::cmp gives NaN a
    // place.
    std::vector<Bad> cases = {
        // INT and TIMESTAMP arithmetic never wraps; nor does DECIMAL's 128-bit mantissa clamp.
        {BinOp::Add, I(kMax), I(1), "evaluation error: bigint out of range"},
        {BinOp::Sub, I(kMin), I(1), "evaluation error: bigint out of range"},
        {BinOp::Mul, I(kMax), I(2), "evaluation error: bigint out of range"},
        {BinOp::Div, I(kMin), I(-1), "evaluation error: bigint out of range"},
        {BinOp::Add, TS(kMax), I(1), "evaluation error: timestamp out of range"},
        {BinOp::Sub, TS(kMin), TS(1), "evaluation error: bigint out of range"},
        {BinOp::Mul, D(kI128Max / 2, 0), I(3), "evaluation error: numeric value out of range"},
        {BinOp::Add, D(kI128Max - 1, 0), D(1, 0), "evaluation error: numeric value out of range"},
        {BinOp::Div, I(5), I(0), "evaluation error: division by zero"},
        {BinOp::Mod, I(5), I(0), "evaluation error: division by zero"},
        {BinOp::Div, F(5), F(-0.0), "evaluation error: division by zero"},
        {BinOp::Mod, F(5), I(0), "evaluation error: division by zero"},
        {BinOp::Div, D(5, 0), D(0, 3), "evaluation error: division by zero"},
        {BinOp::Mod, D(5, 0), I(0), "evaluation error: division by zero"},
        {BinOp::Add, T("a"), I(1), "evaluation error: non-numeric operand Text(\"a\")"},
        {BinOp::Add, I(1), T("a"), "evaluation error: non-numeric operand Text(\"a\")"},
        {BinOp::Mul, Bo(true), I(1), "evaluation error: non-numeric operand Bool(true)"},
        {BinOp::Concat, T("x"), TS(1), "evaluation error: || of Timestamp(1)"},
        {BinOp::Concat, Value::bytes("a"), T("x"), "evaluation error: || of Bytes([97])"},
        {BinOp::BitAnd, F(1.5), I(1), "evaluation error: bitwise op on Double(1.5) / Int(1)"},
        {BinOp::Eq, T("1"), I(1), "evaluation error: cannot compare Text(\"1\") and Int(1)"},
        {BinOp::Eq, Bo(true), I(1), "evaluation error: cannot compare Bool(true) and Int(1)"},
        {BinOp::Lt, F(std::nan("")), I(1), "evaluation error: cannot compare Double(NaN) and Int(1)"},
        {BinOp::Eq, TS(1), T("x"), "evaluation error: cannot compare Timestamp(1) and Text(\"x\")"},
    };
    for (const auto& c : cases) {
        auto r = eval_binary_op(c.op, c.l, c.r);
        // The error may be read only when there is no value, so an unexpected success stops the
        // test here and prints what it gave.
        ASSERT_FALSE(r.has_value()) << c.l.debug() << " " << c.r.debug() << " gave " << r->debug();
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Operators, Unary) {
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // The negation of kMin is 2^63, which does not fit, so it is reported instead of wrapping back
    // to kMin.
    EXPECT_EQ(eval_unary_op(UnaryOp::Neg, I(kMin)).error().message(), "evaluation error: bigint out of range");
    EXPECT_TRUE(eval_unary_op(UnaryOp::Neg, D(5, 1))->same_as(D(-5, 1)));
    // The sign bit is read directly because -0.0 == 0.0 holds and an ordinary comparison would not
    // see the difference.
    EXPECT_TRUE(std::signbit(eval_unary_op(UnaryOp::Neg, F(0.0))->as_double()));
    // On a boolean this flips the truth value; on an integer it flips all 64 bits, which turns 0
    // into -1.
    EXPECT_TRUE(eval_unary_op(UnaryOp::BitNot, Bo(true))->same_as(Bo(false)));
    EXPECT_TRUE(eval_unary_op(UnaryOp::BitNot, I(0))->same_as(I(-1)));
    EXPECT_TRUE(eval_unary_op(UnaryOp::Not, Value())->is_null());
    // NOT is stricter than AND and OR, which take an integer operand as unknown.
    EXPECT_EQ(eval_unary_op(UnaryOp::Not, I(1)).error().message(), "evaluation error: NOT of non-boolean Int(1)");
    EXPECT_EQ(eval_unary_op(UnaryOp::Neg, T("a")).error().message(), "evaluation error: negation of Text(\"a\")");
    // Timestamps can be subtracted from each other but have no negative of their own.
    EXPECT_EQ(eval_unary_op(UnaryOp::Neg, TS(1)).error().message(), "evaluation error: negation of Timestamp(1)");
    EXPECT_EQ(eval_unary_op(UnaryOp::BitNot, F(1)).error().message(),
              "evaluation error: bitwise NOT of Double(1.0)");
}

}  // namespace
}  // namespace sql::executor
