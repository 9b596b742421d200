/*
 * Evaluates SQL expressions against one fixed row and compares the debug text of the value, or the
 * error message, with the wanted text. Each expression is parsed, translated, bound against kCols
 * and then evaluated, and the first step that fails supplies the text. The tables of cases cover
 * logic, text, numbers and dates. The last test stops after binding and looks at the rewritten
 * tree instead of a value.
 */
#include "sql/src/exec/expr/eval.h"

#include <gtest/gtest.h>

#include <ctime>

#include "sql/src/plan/expr.h"
#include "sql/src/syntax/parser.h"

namespace sql::executor {
namespace {

// One row of two tables: t(a INT, s TEXT, n TEXT NULL) and u(a INT).
const InputColumns kCols = {{"t", "a", SqlType::Int},
                            {"t", "s", SqlType::Text},
                            {"t", "n", SqlType::Text},
                            {"u", "a", SqlType::Int},
                            {"t", "ts", SqlType::Timestamp}};
// Values line up with kCols by index. The text s has five characters in six bytes, which tells
// character counts from byte counts. The timestamp is in milliseconds, 2024-01-01 10:00:00 UTC,
// and so already falls on a full hour.
const std::vector<Value> kRow = {Value::integer(7), Value::text("h\xc3\xa9llo"), Value(), Value::integer(8),
                                 Value::timestamp(1704103200000)};

SqlResult<PlanExpr> planned(std::string_view sql) {
    auto e = syntax::parse_expression(sql);
    // The parser has its own error type; converting it lets run() treat a parse failure like a
    // translation failure.
    if (!e) return std::unexpected(SqlError::make(SqlErrorKind::Parse, e.error().message));
    uint64_t ph = 0;
    return parser::translate_expr(*e, ph);
}

// The value's debug form, or the error's display text; bound against kCols first.
std::string run(std::string_view sql, std::vector<Value> params = {}) {
    auto p = planned(sql);
    if (!p) return p.error().message();
    // Binding folds constants too, so a case made only of literals may already be computed here. A
    // constant that fails to fold is left in the tree, and its error appears in the evaluation
    // below.
    auto b = bind_expr(*p, kCols);
    if (!b) return b.error().message();
    auto v = eval_expr(*b, kCols, kRow, params);
    if (!v) return v.error().message();
    return v->debug();
}

struct Case {
    std::string sql;
    std::string want;
};

void check(const std::vector<Case>& cases) {
    // No parameters are passed, so expressions with $n or ? call run() directly. A mismatch is
    // reported with its SQL and the remaining cases still run.
    for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
}

TEST(Eval, NodesAndThreeValuedLogic) {
    // AND and OR skip the right side once the left decides, so 1/0 raises an error only after TRUE
    // AND. A NULL member makes a failed IN unknown rather than false, while a match still wins. In
    // the last case the quoted 'seven' has to become an integer, the type of the ELSE branch, and
    // the cast fails even though that branch is not the one chosen.
    check({
        {"NULL = NULL", "Null"},
        {"NULL <> 1", "Null"},
        {"n IS NULL", "Bool(true)"},
        {"NULL IS NOT NULL", "Bool(false)"},
        {"1 = 'a'", "evaluation error: cannot compare Int(1) and Text(\"a\")"},
        {"FALSE AND (1/0 = 1)", "Bool(false)"},
        {"TRUE OR (1/0 = 1)", "Bool(true)"},
        {"TRUE AND (1/0 = 1)", "evaluation error: division by zero"},
        {"2 IN (1, NULL)", "Null"},
        {"1 IN (1, NULL)", "Bool(true)"},
        {"2 NOT IN (1, 3)", "Bool(true)"},
        {"NULL IN (1)", "Null"},
        {"t.a IN (1, 'x', 7)", "Bool(true)"},  // an incomparable member is simply not equal
        {"t.a IN (s, 7)", "Bool(true)"},
        {"t.a IN (7.0, 8)", "Bool(true)"},
        {"t.a + u.a", "Int(15)"},
        {"a", "evaluation error: ambiguous column a"},
        {"x.a", "no such column: a"},
        {"A", "no such column: A"},
        {"s < 'i'", "Bool(true)"},
        {"'B' < 'a'", "Bool(true)"},
        {"count(*)", "evaluation error: aggregate function used outside an aggregated query"},
        {"row_number() OVER ()", "unsupported sql: window function only allowed in the SELECT list"},
        {"CASE WHEN 1 THEN 'x' ELSE 'y' END", "Text(\"y\")"},
        {"CASE WHEN false THEN 'x' END", "Null"},
        {"CASE t.a WHEN 7 THEN 'seven' ELSE 1/0 END", "evaluation error: invalid input syntax for type integer: \"seven\""},
    });
    // Parameters are numbered from one and two are supplied, so $3 is missing.
    EXPECT_EQ(run("$3", {Value::integer(1), Value::integer(2)}), "evaluation error: missing bind parameter $3");
    // Each ? takes the next parameter from left to right: 4 * 2 + 1 = 9.
    EXPECT_EQ(run("? * 2 + ?", {Value::integer(4), Value::integer(1)}), "Int(9)");
}

// Positions count characters from one, and SUBSTRING may start before the text: start 0 with
// length 3 covers positions 0, 1 and 2, of which two exist, giving "he". From -1 the same length
// reaches position 1 alone, "h". LPAD and RPAD treat the length as the final size, so they cut
// longer text, and a negative length gives empty text.
TEST(Eval, TextFunctions) {
    // The order of argument checks shows in the results: a NULL text gives NULL before a bad
    // SUBSTRING start is looked at, whereas the same start on real text is an error. COALESCE
    // stops at its first non-NULL argument, so the failing cast behind it does no harm. REPLACE
    // goes from left to right without overlap, so 'aaa' becomes "ba".
    check({
        {"COALESCE(NULL, 1, CAST('x' AS INT))", "Int(1)"},
        {"LEAST(3, NULL, 1)", "Int(1)"},
        {"LEAST(NULL, NULL)", "Null"},
        // The branches meet in one type: INT and DECIMAL in DECIMAL; a quoted literal takes the
        // others' type or is refused.
        {"LEAST(1, 1.0)", "Decimal(Decimal { mantissa: 1, scale: 0 })"},
        {"LEAST(1, '0')", "Int(0)"},
        {"LEAST(1, 'a')", "evaluation error: invalid input syntax for type integer: \"a\""},
        {"GREATEST(2, 'a', 'b')", "evaluation error: invalid input syntax for type integer: \"a\""},
        {"GREATEST('a', 'b')", "Text(\"b\")"},
        {"GREATEST(2, 2.5, 1e0)", "Double(2.5)"},
        {"NULLIF(1, 1.0)", "Null"},
        {"NULLIF(1, 'a')", "evaluation error: invalid input syntax for type integer: \"a\""},
        {"CONCAT('a', NULL, 'b')", "Text(\"ab\")"},
        {"CONCAT('a', 1, true, 1.5)", "Text(\"a1true1.5\")"},
        {"CONCAT('a', ts)", "evaluation error: CONCAT of Timestamp(1704103200000)"},
        {"LENGTH(s)", "Int(5)"},
        {"LENGTH(12345)", "Int(5)"},
        {"UPPER('stra\xc3\x9f" "e')", "Text(\"STRASSE\")"},
        {"UPPER(true)", "Text(\"TRUE\")"},
        {"LOWER('\xce\x9f\xce\xa3')", "Text(\"\xce\xbf\xcf\x82\")"},  // final sigma
        {"SUBSTRING('hello', 2)", "Text(\"ello\")"},
        {"SUBSTRING('hello', 10)", "Text(\"\")"},
        {"SUBSTRING('hello', 2, 0)", "Text(\"\")"},
        {"SUBSTRING('hello', 0, 3)", "Text(\"he\")"},
        {"SUBSTRING('hello', -1, 3)", "Text(\"h\")"},
        {"SUBSTRING('hello', 1, -1)", "evaluation error: SUBSTRING with negative length"},
        {"SUBSTRING('hello', NULL)", "Null"},
        {"SUBSTRING(s, 'x')", "evaluation error: SUBSTRING start Text(\"x\")"},
        {"SUBSTRING(n, 'x')", "Null"},
        {"TRIM('  a  ')", "Text(\"a\")"},
        {"TRIM('xxaxx', 'x')", "Text(\"a\")"},
        {"LTRIM('xyaxy', 'yx')", "Text(\"axy\")"},
        {"TRIM('a', '')", "Text(\"a\")"},
        {"REPLACE('aaa', 'aa', 'b')", "Text(\"ba\")"},
        {"REPLACE('abc', '', 'x')", "Text(\"abc\")"},
        {"POSITION('b' IN 'abc')", "Int(2)"},
        {"POSITION('z' IN 'abc')", "Int(0)"},
        {"POSITION('' IN 'abc')", "Int(1)"},
        {"POSITION('c' IN '\xc3\xa9" "c')", "Int(2)"},
        {"POSITION('l' IN s)", "Int(3)"},
        {"LPAD('abc', 5)", "Text(\"  abc\")"},
        {"LPAD('abc', 6, 'xy')", "Text(\"xyxabc\")"},
        {"RPAD('abc', 6, 'xy')", "Text(\"abcxyx\")"},
        {"LPAD('abcdef', 3)", "Text(\"abc\")"},
        {"LPAD('abc', 5, '')", "Text(\"abc\")"},
        {"LPAD('abc', -1)", "Text(\"\")"},
        {"RPAD(ts, 3)", "evaluation error: LPAD of Timestamp(1704103200000)"},
        {"REGEXP_LIKE('abc', 'b')", "Bool(true)"},
        {"'abc' COLLATE NOCASE = 'ABC' COLLATE NOCASE", "Bool(true)"},
        {"'ABC' COLLATE \"BINARY\"", "Text(\"ABC\")"},
        {"5 COLLATE NOCASE", "evaluation error: COLLATE on Int(5)"},
        {"NULL NOT LIKE NULL", "Null"},
        {"5 LIKE '5'", "evaluation error: LIKE on Int(5) / Text(\"5\")"},
        {"s LIKE 'H%O'", "Bool(true)"},
        {"'x' || 1", "Text(\"x1\")"},
    });
    // The message ends in the current time, so the prefix alone can be compared. A NULL first
    // argument does not hide the wrong type of the second.
    EXPECT_TRUE(run("STARTS_WITH(NULL, NOW())").starts_with("evaluation error: starts_with/ends_with of Timestamp("));
    EXPECT_TRUE(run("REGEXP_LIKE('abc', '(')").starts_with("evaluation error: bad regex: "));
}

// Rounding depends on the type: 2.5 as a double goes to the even 2, as a decimal to 3. The
// smallest bigint is written as a subtraction, and its absolute value, 2^63, does not fit. The
// tiny decimals check that FLOOR keeps the sign when all the digits are dropped: the positive one
// gives 0, the negative one -1.
TEST(Eval, NumericAndDateFunctions) {
    // Weeks start on Monday and follow ISO numbering, so 2021-01-03 is still in week 53 and
    // 2024-12-30 already in week 1. MILLISECOND includes the seconds: 56 * 1000 + 789 = 56789.
    // ADD_MONTHS keeps the day unless the target month is shorter, so January 31 plus one month is
    // February 29 in 2024 and February 28 in 2023. Instants before 1970 must round down: -1 ms
    // belongs to 1969.
    check({
        {"ABS(-9223372036854775807 - 1)", "evaluation error: bigint out of range"},
        {"ABS(-0.0e0)", "Double(0.0)"},
        {"ABS(-1.50)", "Decimal(Decimal { mantissa: 150, scale: 2 })"},
        {"ABS('x')", "evaluation error: ABS of Text(\"x\")"},
        // sign(), round(), floor() of an integer are doubles; round() of a double goes to even.
        {"SIGN(-2.5e0)", "Double(-1.0)"},
        {"SIGN(-1.50)", "Decimal(Decimal { mantissa: -1, scale: 0 })"},
        {"SIGN(7)", "Double(1.0)"},
        {"ROUND(2.5e0)", "Double(2.0)"},
        {"ROUND(3.5e0)", "Double(4.0)"},
        {"ROUND(-2.5e0)", "Double(-2.0)"},
        {"ROUND(3)", "Double(3.0)"},
        {"ROUND(2.5)", "Decimal(Decimal { mantissa: 3, scale: 0 })"},
        {"ROUND(1.2345, 2)", "Decimal(Decimal { mantissa: 123, scale: 2 })"},
        {"ROUND(1.5, 3)", "Decimal(Decimal { mantissa: 1500, scale: 3 })"},
        {"ROUND(7, 2)", "Decimal(Decimal { mantissa: 700, scale: 2 })"},
        {"ROUND(2.5e0, 400)", "Double(NaN)"},
        {"ROUND(2, -1)", "evaluation error: ROUND scale must be a non-negative integer"},
        {"ROUND(NULL, -1)", "Null"},
        {"ROUND('x', 1)", "evaluation error: ROUND of Text(\"x\")"},
        {"FLOOR(-0.5e0)", "Double(-1.0)"},
        {"CEIL(-0.5e0)", "Double(-0.0)"},
        {"FLOOR(-1.50)", "Decimal(Decimal { mantissa: -2, scale: 0 })"},
        {"CEIL(-1.50)", "Decimal(Decimal { mantissa: -1, scale: 0 })"},
        {"TRUNC(-1.50)", "Decimal(Decimal { mantissa: -1, scale: 0 })"},
        {"FLOOR(0.0000000000000000000000000000000000000005)", "Decimal(Decimal { mantissa: 0, scale: 0 })"},
        {"FLOOR(-0.0000000000000000000000000000000000000005)", "Decimal(Decimal { mantissa: -1, scale: 0 })"},
        {"FLOOR(7)", "Double(7.0)"},
        {"FLOOR(ts)", "evaluation error: FLOOR/CEILING of Timestamp(1704103200000)"},
        {"POWER(2, 10)", "Double(1024.0)"},
        {"POWER(NULL, 'x')", "Null"},
        {"POWER('2', 3)", "evaluation error: POWER of Text(\"2\")"},
        {"SQRT(-1)", "evaluation error: SQRT of a negative number"},
        {"SQRT(-0.0e0)", "Double(-0.0)"},
        {"LN(0)", "Null"},
        {"LOG10(-1)", "Null"},
        {"LOG(1, 10)", "Null"},
        {"LOG(10, 0)", "Null"},
        {"LOG(2, 8)", "Double(3.0)"},
        {"EXP(CAST(0 AS TIMESTAMP))", "Double(1.0)"},
        {"SIN('a')", "evaluation error: math function of Text(\"a\")"},
        {"EXTRACT(DOW FROM TIMESTAMP '1970-01-01')", "Int(4)"},
        {"EXTRACT(WEEK FROM TIMESTAMP '2021-01-03')", "Int(53)"},
        {"EXTRACT(WEEK FROM TIMESTAMP '2024-12-30')", "Int(1)"},
        {"EXTRACT(DOY FROM TIMESTAMP '2024-12-31')", "Int(366)"},
        {"EXTRACT(MILLISECOND FROM TIMESTAMP '2024-01-01 12:34:56.789')", "Int(56789)"},
        {"EXTRACT(SECOND FROM TIMESTAMP '2024-01-01 12:34:56.789')", "Int(56)"},
        {"EXTRACT(EPOCH FROM TIMESTAMP '1970-01-01 00:00:01.5')", "Double(1.5)"},
        {"EXTRACT(YEAR FROM CAST(-1 AS TIMESTAMP))", "Int(1969)"},
        {"EXTRACT(YEAR FROM 5)", "evaluation error: EXTRACT from Int(5) (TIMESTAMP required)"},
        {"date_trunc('week', TIMESTAMP '2024-01-07 15:00:00') = TIMESTAMP '2024-01-01'", "Bool(true)"},
        {"date_trunc('month', TIMESTAMP '2024-02-29 15:00:00') = TIMESTAMP '2024-02-01'", "Bool(true)"},
        {"date_trunc('hour', ts)", "Timestamp(1704103200000)"},
        {"ADD_MONTHS(TIMESTAMP '2024-01-31 10:00:00', 1) = TIMESTAMP '2024-02-29 10:00:00'", "Bool(true)"},
        {"ADD_MONTHS(TIMESTAMP '2023-01-31', 1) = TIMESTAMP '2023-02-28'", "Bool(true)"},
        {"ADD_MONTHS(TIMESTAMP '2024-03-31', -1) = TIMESTAMP '2024-02-29'", "Bool(true)"},
        {"ADD_MONTHS(TIMESTAMP '1969-12-31 23:00:00', 1) = TIMESTAMP '1970-01-31 23:00:00'", "Bool(true)"},
        {"TIMESTAMP '2024-01-31' + INTERVAL '1 month 1 day' = TIMESTAMP '2024-03-01'", "Bool(true)"},
        {"ADD_MONTHS('2024-01-01', 1)",
         "evaluation error: ADD_MONTHS of Text(\"2024-01-01\"), Int(1) (TIMESTAMP, INT required)"},
        {"ADD_MONTHS(ts, 9223372036854775807)", "evaluation error: ADD_MONTHS result out of range"},
        {"1.5 + 2", "Decimal(Decimal { mantissa: 35, scale: 1 })"},
        {"CAST(1.99 AS INT)", "Int(1)"},
    });
    auto r1 = run("RANDOM()"), r2 = run("RANDOM()");
    // Two separate runs must draw different values, so a generator restarted with the same state
    // for each call would fail here.
    EXPECT_NE(r1, r2);
    auto now = run("EXTRACT(YEAR FROM NOW())");
    // The prefix accepts the years 2000 to 2099, so the check does not depend on the current year.
    EXPECT_TRUE(now.starts_with("Int(20")) << now;
}

TEST(Eval, HugeTextResultsAreRefused) {
    // Memory for these would be requested before anything is written. The bound is on the
    // process's CPU time, which a busy machine does not stretch the way it stretches wall time.
    const std::clock_t c0 = std::clock();
    // The limit is 2^28 bytes. The requested length alone has to trigger the refusal, since
    // padding of this size could not be built first.
    EXPECT_EQ(run("LPAD('a', 9223372036854775807)"), "evaluation error: text result longer than 268435456 bytes");
    EXPECT_EQ(run("RPAD('a', 300000000, 'xy')"), "evaluation error: text result longer than 268435456 bytes");
    std::string nested = "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'";
    // Each level turns every a into sixteen, so 32 bytes become 2^25 after five levels and would
    // be 2^29 after the sixth, beyond the limit. The check therefore has to hold for intermediate
    // results, not just for the outermost call.
    for (int i = 0; i < 8; ++i) nested = "REPLACE(" + nested + ", 'a', 'aaaaaaaaaaaaaaaa')";
    EXPECT_EQ(run(nested), "evaluation error: text result longer than 268435456 bytes");
    EXPECT_LT(static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC, 20.0);
}

TEST(Bind, FoldsConstantsAndPreparesInSets) {
    // Returns the bound tree as text without evaluating it, so what binding folds and what it
    // leaves for each row can be seen.
    auto bound = [](std::string_view sql) {
        auto p = planned(sql);
        if (!p) return p.error().message();
        auto b = bind_expr(*p, kCols);
        if (!b) return b.error().message();
        return parser::debug(*b);
    };
    // Col(3) is the position in kCols across both tables, not the position within u. The constant
    // side folds although the product as a whole cannot.
    EXPECT_EQ(bound("u.a * (1 + 2)"), "Binary(Mul, Col(3), Literal(Int(3)))");
    EXPECT_EQ(bound("UPPER('a') || 'b'"), "Literal(Text(\"Ab\"))");
    EXPECT_EQ(bound("u.a IN (1, 2, 3)"), "InSet(Col(3), 3)");
    // A member that reads a column differs from row to row, so the list cannot become a prepared
    // set.
    EXPECT_EQ(bound("u.a IN (1, u.a)"), "In(Col(3), [Literal(Int(1)), Col(3)])");
    // The NULL is kept beside the set rather than counted in it, because a miss must then give
    // NULL instead of false.
    EXPECT_EQ(bound("u.a IN (1, NULL)"), "InSet(Col(3), 1 +NULL)");
    // Members that are equal as numbers share one entry whatever their scale, so the printed count
    // is 1.
    EXPECT_EQ(bound("u.a IN (1, 1.0, 1.00)"), "InSet(Col(3), 1)");
    // Members are folded before the set is built; 1 + 1 counts as the constant 2.
    EXPECT_EQ(bound("u.a IN (1 + 1, 3)"), "InSet(Col(3), 2)");
    // A failing constant must not fail the binding: FALSE AND (1/0 = 1) is valid and never reaches
    // the division.
    EXPECT_EQ(bound("1 / 0"), "Binary(Div, Literal(Int(1)), Literal(Int(0)))");
    // NOW() is volatile, so it stays a call and is not frozen at the time of binding.
    EXPECT_EQ(bound("NOW() + 1"), "Binary(Add, Func(Now, []), Literal(Int(1)))");
    // $1 becomes index 0, and the sum stays unfolded because binding is given no parameter values.
    EXPECT_EQ(bound("$1 + 1"), "Binary(Add, Param(0), Literal(Int(1)))");
    // Binding accepts an aggregate outside an aggregated query; the error for it comes from
    // evaluation.
    EXPECT_EQ(bound("count(*)"), "Aggregate(Count, *)");
    EXPECT_EQ(bound("t.s"), "Col(1)");
}

}  // namespace
}  // namespace sql::executor
