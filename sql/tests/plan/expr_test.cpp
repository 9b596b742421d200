/*
 * Checks how a parsed SQL expression is translated into the engine's plan form. The helper plan
 * parses a text, runs translate_expr on it and returns either the plan's debug rendering or the
 * error message, so both outcomes are compared as strings. The tests cover accepted forms,
 * refusals with their exact wording, the cap on plan size and the numbering of placeholders.
 * Because the comparison is textual, a change to the debug format alters many expected strings.
 */
#include "sql/src/plan/expr.h"

#include <gtest/gtest.h>

#include "sql/src/syntax/parser.h"

namespace sql::parser {
namespace {

// Parses and translates one expression; the plan's rendering, or the error's display text.
std::string plan(std::string_view sql, uint64_t* counter = nullptr) {
    auto e = syntax::parse_expression(sql);
    // The prefix tells a parser failure from a translator refusal, whose message begins with its
    // own error kind.
    if (!e) return "syntax: " + e.error().message;
    // Without a caller's counter each call starts from zero, so the cases do not affect each
    // other's parameter numbers.
    uint64_t local = 0;
    auto p = translate_expr(*e, counter ? *counter : local);
    if (!p) return p.error().message();
    return debug(*p);
}

struct Case {
    std::string sql;
    std::string want;
};

TEST(TranslateExpr, Plans) {
    // BETWEEN becomes two comparisons that each hold a copy of the operand, and a '?' in it keeps
    // one number in both copies. The ESCAPE number is a character code: 33 is the exclamation
    // mark, and 92 is the backslash used when no ESCAPE is written. A decimal literal too long for
    // a 128-bit mantissa, such as the one with 41 digits, falls back to DOUBLE.
    std::vector<Case> cases = {
        {"a", "Column(a)"},
        {"a.b.c", "Column(b.c)"},
        {"\"Mixed\"", "Column(Mixed)"},
        {"15", "Literal(Int(15))"},
        {"1.50", "Literal(Decimal(Decimal { mantissa: 150, scale: 2 }))"},
        {"1e3", "Literal(Double(1000.0))"},
        {"1.5e1", "Literal(Double(15.0))"},
        {"1234567890123456789012345678901234567890.5", "Literal(Double(1.2345678901234568e39))"},
        {"9223372036854775807", "Literal(Int(9223372036854775807))"},
        {"-5", "Unary(Neg, Literal(Int(5)))"},
        {"'x'", "Literal(Text(\"x\"))"},
        {"TRUE", "Literal(Bool(true))"},
        {"NULL", "Literal(Null)"},
        {"? BETWEEN ? AND ?", "Binary(And, Binary(Ge, Param(0), Param(1)), Binary(Le, Param(0), Param(2)))"},
        {"x NOT BETWEEN 1 AND 2",
         "Binary(Or, Binary(Lt, Column(x), Literal(Int(1))), Binary(Gt, Column(x), Literal(Int(2))))"},
        {"? + ? * $1 - ?", "Binary(Sub, Binary(Add, Param(0), Binary(Mul, Param(1), Param(0))), Param(2))"},
        // The searched string is translated first, but '?'s are numbered as written.
        {"POSITION(? IN ?)", "Func(Position, [Param(1), Param(0)])"},
        {"x AT TIME ZONE 'ETC/UTC'", "Column(x)"},
        {"INTERVAL '1 day'", "Literal(Int(86400000))"},
        {"INTERVAL '2 hours 30 mins'", "Literal(Int(9000000))"},
        {"INTERVAL '5 ms'", "Literal(Int(5))"},
        {"INTERVAL '1 dayss'", "Literal(Int(86400000))"},
        {"INTERVAL '1.5' DAY", "Literal(Int(129600000))"},
        {"INTERVAL '-2.5 msec'", "Literal(Int(-3))"},
        {"ts - INTERVAL '1 month 2 days'",
         "Binary(Add, Func(AddMonths, [Column(ts), Literal(Int(-1))]), Literal(Int(-172800000)))"},
        {"ts + INTERVAL '1 year'", "Func(AddMonths, [Column(ts), Literal(Int(12))])"},
        {"x LIKE 'a!%' ESCAPE '!'", "Func(Like ESCAPE 33, [Column(x), Literal(Text(\"a!%\"))])"},
        {"x NOT LIKE 'a'", "Func(Like NOT ESCAPE 92, [Column(x), Literal(Text(\"a\"))])"},
        {"CASE x WHEN 1 THEN 'a' END", "Func(Case, [Binary(Eq, Column(x), Literal(Int(1))), Literal(Text(\"a\"))])"},
        {"CASE WHEN a THEN 1 ELSE 2 END", "Func(Case ELSE, [Column(a), Literal(Int(1)), Literal(Int(2))])"},
        {"c COLLATE \"NOCASE\"", "Func(Collate NOCASE, [Column(c)])"},
        {"TIMESTAMP '2024-01-01 10:00:00'", "Literal(Timestamp(1704103200000))"},
        {"CAST(x AS INT)", "Func(Cast Int, [Column(x)])"},
        {"TRY_CAST(x AS INT)", "Func(Cast Int, [Column(x)])"},
        {"x::INT", "Func(Cast Int, [Column(x)])"},
        {"CAST(x AS VARCHAR(10))", "Func(Cast Text, [Column(x)])"},
        {"EXTRACT(DAYS FROM ts)", "Func(Extract Day, [Column(ts)])"},
        {"x IS NOT NULL", "IsNotNull(Column(x))"},
        {"x NOT IN (1, ?)", "NotIn(Column(x), [Literal(Int(1)), Param(0)])"},
        {"SUBSTRING(s FROM 2 FOR 3)", "Func(Substring, [Column(s), Literal(Int(2)), Literal(Int(3))])"},
        {"TRIM(LEADING 'x' FROM s)", "Func(Ltrim, [Column(s), Literal(Text(\"x\"))])"},
        {"~a", "Unary(BitNot, Column(a))"},
        {"+a", "Column(a)"},
        {"a || b", "Binary(Concat, Column(a), Column(b))"},
        {"a <> b", "Binary(Ne, Column(a), Column(b))"},
        // functions
        {"pg_catalog.UPPER(x)", "Func(Upper, [Column(x)])"},
        {"coalesce(a)", "Func(Coalesce, [Column(a)])"},
        {"now()", "Func(Now, [])"},
        {"CURRENT_TIMESTAMP", "Func(Now, [])"},
        {"strpos('abc', 'b')", "Func(Position, [Literal(Text(\"abc\")), Literal(Text(\"b\"))])"},
        {"mod(7, 2)", "Binary(Mod, Literal(Int(7)), Literal(Int(2)))"},
        {"count(DISTINCT x)", "Aggregate(Count DISTINCT, Column(x))"},
        {"count(*)", "Aggregate(Count, *)"},
        {"count()", "Aggregate(Count, *)"},
        {"row_number() OVER (PARTITION BY a ORDER BY b DESC)", "Window(RowNumber, [Column(a)], [Column(b) DESC])"},
        {"sum(x) OVER (ORDER BY t)", "Window(Agg Sum Column(x), [], [Column(t) ASC])"},
        {"mode() WITHIN GROUP (ORDER BY x)", "Aggregate(Mode, Column(x))"},
        {"date_part('Hours', ts)", "Func(Extract Hour, [Column(ts)])"},
        {"date_part('ms', ts)", "Func(Extract Millisecond, [Column(ts)])"},
        {"date_trunc('day', ts, 'UTC')", "Func(DateTrunc Day, [Column(ts)])"},
        {"date_trunc('ms', ts)", "Func(DateTrunc Millisecond, [Column(ts)])"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
}

TEST(TranslateExpr, Refusals) {
    // The minus sign is a separate operator applied to a literal that is read first, so
    // -9223372036854775808 fails on 9223372036854775808, one past the largest 64-bit integer.
    // Written placeholders count from 1, so $1 is Param(0) and $0 is an error. An INTERVAL in
    // months is refused unless it is added to or subtracted from a timestamp, because it has no
    // fixed number of milliseconds.
    std::vector<Case> cases = {
        {"9223372036854775808", "sql parse error: bad integer literal \"9223372036854775808\""},
        {"-9223372036854775808", "sql parse error: bad integer literal \"9223372036854775808\""},
        {"$0", "sql parse error: placeholder index must be >= 1"},
        {"$x", "sql parse error: bad placeholder \"$x\""},
        {":p", "unsupported sql: placeholder \":p\""},
        {"row_number() OVER (ORDER BY a NULLS LAST)",
         "unsupported sql: ORDER BY a NULLS LAST (NULLs sort first ascending, last descending)"},
        {"x IN (SELECT a, b FROM t LIMIT 1.5)", "sql parse error: bad LIMIT value 1.5"},
        {"x AT TIME ZONE 'Europe/Paris'",
         "unsupported sql: AT TIME ZONE \"Europe/Paris\" (only 'UTC' \xE2\x80\x94 the engine's timestamps are UTC)"},
        {"INTERVAL '1 month'",
         "unsupported sql: calendar INTERVAL unit months (month/year) outside timestamp \xC2\xB1 INTERVAL"},
        {"INTERVAL '1.5 months'", "unsupported sql: fractional calendar INTERVAL"},
        {"INTERVAL '2 fortnights'", "unsupported sql: INTERVAL unit fortnights"},
        {"INTERVAL '1' QUARTER", "unsupported sql: date part QUARTER"},
        {"INTERVAL '1' DOW", "unsupported sql: INTERVAL unit Dow"},
        {"INTERVAL '1-2' YEAR TO MONTH", "unsupported sql: INTERVAL ... TO ... ranges"},
        {"x LIKE 'a' ESCAPE ''", ""},
        {"x LIKE 'a' ESCAPE '!!'", ""},
        {"c COLLATE de_DE", "unsupported sql: collation \"de_de\""},
        {"INT '5'", "unsupported sql: typed string literal for Int"},
        {"SUBSTRING(s FOR 2)", "unsupported sql: SUBSTRING without a start"},
        {"FLOOR(x TO DAY)", "unsupported sql: FLOOR/CEIL TO <field>"},
        {"EXTRACT(MICROSECOND FROM ts)", "unsupported sql: date part MICROSECOND"},
        {"upper(a, b)", "unsupported sql: upper() with 2 arguments"},
        {"ifnull(a)", "unsupported sql: ifnull() with 1 arguments"},
        {"random(1)", "unsupported sql: random() with 1 arguments"},
        {"mod(7)", "unsupported sql: mod() with 1 arguments"},
        {"upper(DISTINCT x)", "unsupported sql: upper(DISTINCT ...)"},
        {"count(DISTINCT *)", "unsupported sql: COUNT(DISTINCT *)"},
        {"count(a, b)", "unsupported sql: count() with 2 arguments"},
        // Functions the engine lacks are named, whatever their arguments.
        {"left(s, 2)", "unsupported sql: function left()"},
        {"right(s, 2)", "unsupported sql: function right()"},
        {"repeat(s, 3)", "unsupported sql: function repeat()"},
        {"split_part(s, ',', 2)", "unsupported sql: function split_part()"},
        {"concat_ws(',', a, b)", "unsupported sql: function concat_ws()"},
        {"string_agg(x ORDER BY y)", "unsupported sql: function string_agg()"},
        {"foo(x)", "unsupported sql: function foo()"},
        {"foo(x) OVER ()", "unsupported sql: window function foo()"},
        {"upper(x) OVER ()", "unsupported sql: upper() OVER (...)"},
        {"sum(x) OVER w", "unsupported sql: named WINDOW clause"},
        {"sum(x) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
         "unsupported sql: explicit window frames (ROWS/RANGE BETWEEN ...)"},
        {"count(DISTINCT x) OVER ()", "unsupported sql: DISTINCT in a window aggregate"},
        {"mode(x)", "unsupported sql: mode() takes no direct arguments"},
        {"sum(x) WITHIN GROUP (ORDER BY y)", "unsupported sql: WITHIN GROUP is only supported for mode()"},
        {"date_part('quarter', ts)", "unsupported sql: date_part part \"quarter\""},
        {"date_trunc('dow', ts)", "unsupported sql: date_trunc unit \"dow\""},
        {"date_part(unit_col, ts)", "unsupported sql: date_part() part must be a string literal"},
        {"CASE END", ""},
        {"a <=> b", "unsupported sql: operator <=>"},
        {"count(*) FILTER (WHERE x > 0)", "unsupported sql: aggregate FILTER (WHERE ...)"},
        {"x IS TRUE", ""},
        {"x ILIKE 'a'", ""},
    };
    for (const auto& c : cases) {
        std::string got = plan(c.sql);
        // An empty expectation accepts a refusal from either the parser or the translator,
        // whatever its wording, but a plan still fails the case.
        if (c.want.empty()) {
            EXPECT_TRUE(got.starts_with("unsupported sql: ") || got.starts_with("syntax: ")) << c.sql << " -> " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.sql;
        }
    }
    // Only the beginning of these two messages is compared. The second text also stands in the
    // table above with an empty expectation; here the refusal must come from the translator and
    // name LIKE ESCAPE.
    EXPECT_TRUE(plan("date_trunc('day', ts, 'CET')").starts_with("unsupported sql: date_trunc() time zone "));
    EXPECT_TRUE(plan("x LIKE 'a' ESCAPE '!!'").starts_with("unsupported sql: LIKE ESCAPE "));
}

// BETWEEN and a simple CASE repeat their operand: chained or nested, each level would double
// the plan (thirty BETWEENs, a billion nodes). Past the cap they are refused.
TEST(TranslateExpr, OperandCopiesAreCapped) {
    std::string between = "a", nested = "a";
    // Each round makes everything written so far the operand of one more BETWEEN, which copies it
    // twice: 30 rounds would give 2^30 copies of a, about 1.07 billion.
    for (int i = 0; i < 30; ++i) between += " BETWEEN 1 AND 2";
    // A simple CASE copies its operand once per WHEN. With two WHENs, 20 levels would give 2^20 =
    // 1048576 copies, already past the cap of 500000 nodes.
    for (int i = 0; i < 20; ++i) nested = "CASE " + nested + " WHEN 1 THEN 2 WHEN 3 THEN 4 END";
    const std::string refusal = "unsupported sql: expression too large (its copies pass 500000 nodes)";
    EXPECT_EQ(plan(between), refusal);
    EXPECT_EQ(plan(nested), refusal);
    // Two levels make only four copies of a, so a short chain is still translated. The compared
    // prefix is 11 characters long.
    EXPECT_EQ(plan("a BETWEEN 1 AND 2 BETWEEN 0 AND 1").substr(0, 11), "Binary(And,");
}

TEST(TranslateExpr, PlaceholdersAreNumberedInWrittenOrder) {
    // A driver binds values in the order the '?'s are written; the counter only grows past them.
    uint64_t counter = 0;
    // The two '?'s take 0 and 1. The $1 names Param(0) directly and does not advance the counter,
    // which ends at 2.
    EXPECT_EQ(plan("? + $1 + ?", &counter), "Binary(Add, Binary(Add, Param(0), Param(0)), Param(1))");
    EXPECT_EQ(counter, 2u);
    // The counter enters at 2, yet the numbers start again from 0, because they come from the
    // written position of each '?' in this text. The last one is Param(2), which raises the
    // counter to 3.
    EXPECT_EQ(plan("POSITION(? IN upper(?)) + ?", &counter),
              "Binary(Add, Func(Position, [Func(Upper, [Param(1)]), Param(0)]), Param(2))");
    EXPECT_EQ(counter, 3u);
    // A tree built without positions (no parser) still numbers in translation order.
    syntax::Value q;
    // This value is built by hand and carries no position, so it takes the counter's current
    // value, 5, and moves it to 6.
    q.kind = syntax::ValueKind::Placeholder;
    q.text = "?";
    uint64_t c2 = 5;
    EXPECT_EQ(debug(*translate_value(q, c2)), "Param(5)");
    EXPECT_EQ(c2, 6u);
}

}  // namespace
}  // namespace sql::parser
