// The set-operation row lists over hand-made rows: which copies survive, in which order, and
// which values count as the same row.
#include <gtest/gtest.h>

#include "sql/src/value/decimal.h"
#include "sql/src/exec/query/row_lists.h"

namespace sql::executor {
namespace {

// Runs the set operations, the row deduplication and the VALUES evaluation on tiny literal rows
// and checks what comes out. The row operations rewrite the list passed to them, so the tests look
// at that same list afterwards, either as text from show or value by value. VALUES evaluation
// instead returns rows or an error.
Row r(int64_t v) { return {Value::integer(v)}; }

// Each row ends in a bar, so two one-value rows and one two-value row give different texts; order
// and number of copies count too.
std::string show(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& row : rows) {
        for (const Value& v : row) out += v.debug() + " ";
        out += "|";
    }
    return out;
}

TEST(RowLists, CopiesKeptByEachOperation) {
    using Op = void (*)(std::vector<Row>&, const std::vector<Row>&);
    struct Case {
        const char* what;
        Op op;
        std::vector<Row> left, right, want;
    };
    const std::vector<Case> cases = {
        {"EXCEPT ALL a,a,a - a", except_all_rows, {r(1), r(1), r(1)}, {r(1)}, {r(1), r(1)}},
        {"INTERSECT ALL a,a,a & a", intersect_all_rows, {r(1), r(1), r(1)}, {r(1)}, {r(1)}},
        {"EXCEPT a,a,a - a", except_rows, {r(1), r(1), r(1)}, {r(1)}, {}},
        {"INTERSECT a,a,a & a", intersect_rows, {r(1), r(1), r(1)}, {r(1)}, {r(1)}},
        {"EXCEPT ALL keeps the last copies", except_all_rows, {r(1), r(2), r(1), r(3), r(1)}, {r(1), r(1)},
         {r(2), r(3), r(1)}},
        {"INTERSECT ALL keeps the first copies", intersect_all_rows, {r(2), r(1), r(2), r(1)}, {r(1), r(2)},
         {r(2), r(1)}},
        {"EXCEPT ALL with empty right", except_all_rows, {r(2), r(2)}, {}, {r(2), r(2)}},
        {"EXCEPT with empty right drops duplicates", except_rows, {r(2), r(1), r(2)}, {}, {r(2), r(1)}},
        {"INTERSECT ALL with empty right", intersect_all_rows, {r(2)}, {}, {}},
        {"INTERSECT with empty right", intersect_rows, {r(2)}, {}, {}},
        {"EXCEPT keeps left order", except_rows, {r(3), r(1), r(4), r(1), r(5)}, {r(4)}, {r(3), r(1), r(5)}},
    };
    for (const Case& c : cases) {
        // The case is const and the operation overwrites its first argument, so it gets a copy.
        std::vector<Row> left = c.left;
        c.op(left, c.right);
        EXPECT_EQ(show(left), show(c.want)) << c.what;
    }
}

TEST(RowLists, EqualRowsUnderTheValueOrder) {
    // INT 1, DOUBLE 1.0 and DECIMAL 1.00 are one row; NULLs in the same places are duplicates;
    // a row is never equal to a longer row it prefixes.
    std::vector<Row> rows = {{Value::integer(1)},
                             {Value::real(1.0)},
                             {Value::decimal(*Decimal::parse("1.00"))},
                             {Value::null(), Value::integer(2)},
                             {Value::null(), Value::integer(2)},
                             {Value::null()}};
    // The three numbers collapse into one row and the two (NULL, 2) rows into another; the lone
    // NULL stays, which leaves 3 of 6.
    dedupe_rows(rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0].kind(), Value::Kind::Int) << "the first occurrence stays";
    EXPECT_EQ(rows[2].size(), 1u);

    std::vector<Row> left = {{Value::null(), Value::integer(1)}, {Value::integer(2), Value::null()}};
    // NULL meets NULL and INT 1 meets DOUBLE 1.0, so the first row matches; the second has its
    // NULL in the other column and goes.
    intersect_rows(left, {{Value::null(), Value::real(1.0)}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0][0].is_null());
}

TEST(RowLists, ValuesStopAtTheFirstFailingExpression) {
    const std::vector<std::vector<PlanExpr>> values = {
        {PlanExpr::literal(Value::integer(1))},
        {PlanExpr(PlanExpr::Param{0})},
        {PlanExpr(PlanExpr::Param{5})},
    };
    // Param counts from zero and the message from one: with one value bound, Param{0} resolves and
    // Param{5} fails as $6.
    auto bound = eval_values_rows(values, std::vector<Value>{Value::text("x")});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "evaluation error: missing bind parameter $6");
    // With nothing bound, the second row fails before the third is reached, so the message names
    // $1.
    auto unbound = eval_values_rows(values, {});
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().message(), "evaluation error: missing bind parameter $1");
    auto ok = eval_values_rows({values[0], values[1]}, std::vector<Value>{Value::text("x")});
    ASSERT_TRUE(ok);
    EXPECT_EQ(show(*ok), show({r(1), {Value::text("x")}}));
}

}  // namespace
}  // namespace sql::executor
