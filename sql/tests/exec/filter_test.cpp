/*
 * Turns WHERE text into plan expressions and checks what the scan filter does with them. One test
 * renders the per-column key bounds to a string, so each case is a pair of texts. The other calls
 * the filter directly on hand-made rows, covering NULLs, evaluation errors, the match limit and
 * the examined count.
 */
#include "sql/src/exec/scan/filter.h"

#include <gtest/gtest.h>

#include "sql/src/plan/expr.h"
#include "sql/src/syntax/parser.h"

namespace sql::executor {
namespace {

// Both results are dereferenced without a check, so the text passed in must parse and translate.
PlanExpr planned(std::string_view sql) {
    auto e = syntax::parse_expression(sql);
    uint64_t ph = 0;
    return *parser::translate_expr(*e, ph);
}

Table table() {
    Table t;
    t.name = "t";
    for (const char* n : {"a", "b"}) {
        Column c;
        c.name = n;
        c.type = SqlType::Int;
        t.columns.push_back(c);
    }
    return t;
}

// An open side prints as *, and both sides use an opening bracket: a = 3 gives
// a:[Int(3)..[Int(3);.
std::string render(const std::vector<ColumnBound>& bounds) {
    auto side = [](const KeyBound& k) {
        switch (k.kind) {
            case KeyBound::Kind::Unbounded: return std::string("*");
            case KeyBound::Kind::Inclusive: return "[" + k.value.debug();
            case KeyBound::Kind::Exclusive: return "(" + k.value.debug();
        }
        return std::string();
    };
    std::string out;
    for (const auto& b : bounds) out += b.column + ":" + side(b.lower) + ".." + side(b.upper) + ";";
    return out;
}

TEST(KeyBounds, Table) {
    struct Case {
        std::string where;
        std::string want;
    };
    // Of two ranges on one side the later wins, even when it is wider: a > 7 AND a > 5 starts at
    // 5. A range also replaces an equality on its column, while of two equalities the first stays.
    // OR and <> give no bound.
    std::vector<Case> cases = {
        {"a > 5 AND a < 10", "a:(Int(5)..(Int(10);"},
        {"a > 5 AND a > 7", "a:(Int(7)..*;"},
        {"a > 7 AND a > 5", "a:(Int(5)..*;"},
        {"5 < a", "a:(Int(5)..*;"},
        {"a > 5 AND b > 1", "a:(Int(5)..*;"},
        {"b = 3 AND a > 5", "a:(Int(5)..*;b:[Int(3)..[Int(3);"},
        {"a = 3 AND a > 1", "a:(Int(1)..*;"},
        {"a = 3 AND a = 4", "a:[Int(3)..[Int(3);"},
        {"a = 3 OR a = 4", ""},
        {"a <> 3", ""},
        {"a = -5", "a:[Int(-5)..[Int(-5);"},
        {"a = $1", "a:[Int(42)..[Int(42);"},
        {"a = $2", ""},
        {"u.a = 1", ""},
        {"t.a <= 1", "a:*..[Int(1);"},
    };
    // One value only: $1 resolves to 42, while $2 has no value and therefore yields no bound.
    std::vector<Value> params = {Value::integer(42)};
    for (const auto& c : cases)
        EXPECT_EQ(render(extract_column_bounds(planned(c.where), std::string("t"), params, table())), c.want) << c.where;
}

TEST(CompiledFilter, PredicatesGeneralPathAndLimit) {
    std::vector<Value> row_null = {Value(), Value::integer(1)};
    std::vector<Value> row = {Value::integer(3), Value::integer(1)};
    std::vector<PushedPredicate> ne = {{0, parser::BinOp::Ne, Value::integer(5)}};
    EXPECT_FALSE(*CompiledFilter::eval_comparisons(ne, row_null));  // NULL rejects, even for <>
    EXPECT_TRUE(*CompiledFilter::eval_comparisons(ne, row));
    std::vector<PushedPredicate> bad = {{0, parser::BinOp::Eq, Value::text("x")}};
    EXPECT_EQ(CompiledFilter::eval_comparisons(bad, row).error().message(),
              "evaluation error: cannot compare Int(3) and Text(\"x\")");
    std::vector<PushedPredicate> far = {{5, parser::BinOp::Eq, Value::integer(1)}};
    EXPECT_EQ(CompiledFilter::eval_comparisons(far, row).error().message(),
              "evaluation error: bound column 5 out of range");

    const InputColumns cols = {{"t", "a", SqlType::Int}, {"t", "b", SqlType::Int}};
    CompiledFilter f;
    f.limit = 2;
    // Columns must be bound to positions in cols before test() can read them from a row.
    PlanExpr all = *bind_expr(planned("a > 0"), cols);
    EXPECT_TRUE(*f.test(&all, cols, {}, 1, row));
    EXPECT_FALSE(*f.test(&all, cols, {}, 2, row));  // the second match reaches the limit
    EXPECT_EQ(f.matches, (std::vector<uint64_t>{1, 2}));
    CompiledFilter g;
    PlanExpr one = planned("1");
    EXPECT_TRUE(*g.test(&one, cols, {}, 7, row));
    EXPECT_TRUE(g.matches.empty());  // INT 1 is not true
    EXPECT_EQ(g.examined, 1u);
}

}  // namespace
}  // namespace sql::executor
