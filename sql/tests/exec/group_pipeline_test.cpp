/*
 * Runs grouped aggregation and window calls over small in-memory tables and compares the rendered
 * results with expected text. SQL fragments are parsed, translated and bound to the columns of a
 * Rows table, then handed to run_aggregation_pipeline, compute_window or the integer column
 * functions. Errors are rendered as their message, so a failing query is checked by the same
 * string comparison as a successful one. The window tests treat compute_window as the reference:
 * its answers are first pinned by hand-worked cases, then the integer column road must reproduce
 * them for several block layouts, serially and in parallel.
 */
#include "sql/src/exec/agg/group_pipeline.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/window/window.h"
#include "sql/src/exec/window/column_road.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sql/src/value/decimal.h"
#include "sql/src/plan/expr.h"
#include "sql/src/syntax/parser.h"

namespace sql::executor {
namespace {

using P = PlanExpr;

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
// A default-constructed Value is SQL NULL, which lets the tables below write N for a missing
// value.
const Value N;

// One source "t" (k, x, v), its rows the tuples in order.
struct Rows {
    InputColumns cols{{"t", "k", SqlType::Text}, {"t", "x", SqlType::Int}, {"t", "v", SqlType::Int}};
    JoinedRowSet set;
    // Values are stored flat in row order, so the value of row r and column c sits at r * 3 + c.
    // Each row must therefore have exactly three values, or later rows would shift.
    explicit Rows(std::vector<Row> rows) {
        MaterializedSource s;
        s.width = 3;
        s.rows = rows.size();
        for (Row& r : rows) s.values.insert(s.values.end(), r.begin(), r.end());
        push_join_source(set, std::move(s));
        // With a single source a joined row is just one row number, so n rows give the entries 0
        // to n - 1.
        for (uint32_t r = 0; r < rows.size(); ++r) set.rows.push_back(r);
    }
};

const RunSubquery kNoRunner = [](parser::SelectQuery, std::span<const Value>) -> SqlResult<SubqueryRows> {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "no subqueries here"));
};

// Parse, translate and bind in turn. Each failed stage records a test failure and returns an empty
// expression, so a failed result is not dereferenced.
PlanExpr bound(std::string_view sql, const InputColumns& cols) {
    auto e = syntax::parse_expression(sql);
    EXPECT_TRUE(e) << sql;
    if (!e) return PlanExpr();
    uint64_t ph = 0;
    auto p = parser::translate_expr(*e, ph);
    // The message is streamed when the check fails and not otherwise, so error() is not read from
    // a successful result.
    EXPECT_TRUE(p) << sql << ": " << p.error().message();
    if (!p) return PlanExpr();
    auto b = bind_expr(*p, cols);
    EXPECT_TRUE(b) << sql << ": " << b.error().message();
    return b ? *b : PlanExpr();
}

// Each row gets its own brackets, so no rows render as an empty string and row order is part of
// what is compared.
std::string text_of(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) {
        out += "[";
        for (size_t i = 0; i < r.size(); ++i) out += (i ? " " : "") + r[i].debug();
        out += "]";
    }
    return out;
}

// The clauses of one query as SQL text. The default initializers let a case stop after the clauses
// it needs; the flag in order_by is true for ascending.
struct Query {
    std::vector<std::string> items{};
    std::vector<std::string> group_by{};
    std::string having{};
    std::vector<std::pair<std::string, bool>> order_by{};
    std::vector<std::string> distinct_on{};
};

// Binds each clause against the same source columns, runs the pipeline once and returns either the
// rows as text or the error message.
std::string aggregate(const Rows& src, const Query& q) {
    AggregationQuery a;
    for (const auto& g : q.group_by) a.group_by.push_back(bound(g, src.cols));
    // An empty string stands for no HAVING; binding it would fail in the parser.
    if (!q.having.empty()) a.having = bound(q.having, src.cols);
    for (const auto& [e, asc] : q.order_by) a.order_by.push_back({bound(e, src.cols), asc});
    for (const auto& d : q.distinct_on) a.distinct_on.push_back(bound(d, src.cols));
    std::vector<PlanExpr> items;
    for (const auto& i : q.items) items.push_back(bound(i, src.cols));
    RowsContext ctx{kNoRunner, src.cols, src.set, {}};
    auto r = run_aggregation_pipeline(ctx, a, items);
    return r ? text_of(*r) : r.error().message();
}

TEST(AggregationPipeline, GroupsHavingOrderAndDistinctOn) {
    const Rows empty({});
    // Per group, sum(v) is a 40, b 7 (its NULL is skipped) and c 5, so HAVING > 6 drops c and > 20
    // leaves a alone. The x values add up to 13 over five rows, hence the average 2.6.
    const Rows t({{T("a"), I(1), I(10)}, {T("b"), I(2), N}, {T("a"), I(2), I(30)}, {T("c"), I(5), I(5)},
                  {T("b"), I(3), I(7)}});
    // src is a reference, so the tables have to outlive the case list.
    struct Case {
        const char* what;
        const Rows& src;
        Query q;
        std::string want;
    };
    // In the DISTINCT ON case the sort by k, then x descending, gives a2 a1 b3 b2 c5, and keeping
    // the first row of each k leaves a2 b3 c5. Deduplicating before the sort would keep a1 and b2
    // instead.
    const std::vector<Case> cases = {
        {"aggregates over no rows", empty, {{"count(*)", "sum(x)", "avg(x)", "min(x)", "max(x)"}},
         "[Int(0) Null Null Null Null]"},
        {"grouped over no rows", empty, {{"count(*)"}, {"k"}}, ""},
        {"groups in first appearance", t, {{"k", "count(*)", "count(v)", "sum(v)"}, {"k"}},
         "[Text(\"a\") Int(2) Int(2) Int(40)][Text(\"b\") Int(2) Int(1) Int(7)][Text(\"c\") Int(1) Int(1) Int(5)]"},
        {"ungrouped column from the first row", t, {{"count(*)", "k"}}, "[Int(5) Text(\"a\")]"},
        {"avg of ints", t, {{"avg(x)"}}, "[Double(2.6)]"},
        {"having drops NULL and false", t, {{"k"}, {"k"}, "sum(v) > 6"}, "[Text(\"a\")][Text(\"b\")]"},
        {"having over a NULL sum", t, {{"k"}, {"k"}, "sum(v) > 20"}, "[Text(\"a\")]"},
        {"order by an aggregate, ties in group order", t, {{"k", "count(*)"}, {"k"}, "", {{"count(*)", false}}},
         "[Text(\"a\") Int(2)][Text(\"b\") Int(2)][Text(\"c\") Int(1)]"},
        {"order by a select item", t, {{"k", "sum(x)"}, {"k"}, "", {{"sum(x)", true}}},
         "[Text(\"a\") Int(3)][Text(\"b\") Int(5)][Text(\"c\") Int(5)]"},
        {"distinct and plain counts together", t, {{"count(DISTINCT x)", "count(x)"}}, "[Int(4) Int(5)]"},
        {"distinct on keeps the first after the sort", t,
         {{"k", "x"}, {"k", "x"}, "", {{"k", true}, {"x", false}}, {"k"}},
         "[Text(\"a\") Int(2)][Text(\"b\") Int(3)][Text(\"c\") Int(5)]"},
        {"sum over text fails", t, {{"sum(k)"}}, "evaluation error: SUM over non-numeric value Text(\"a\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(aggregate(c.src, c.q), c.want) << c.what;
}

TEST(AggregationPipeline, DecimalAverageScale) {
    // The column values play no part here; the table supplies the two rows over which the literal
    // is averaged. The expected mantissa 10^20 at scale 20 is the value 1, and comparing debug
    // text pins the scale along with the value.
    const Rows t({{T("a"), I(0), I(0)}, {T("a"), I(0), I(0)}});
    // The aggregate argument here is a literal: AVG of 1.0 twice divides 2.0 by 2 as
    // PostgreSQL does, to 16 significant digits.
    EXPECT_EQ(aggregate(t, {{"avg(CAST('1.0' AS DECIMAL))"}}),
              "[Decimal(Decimal { mantissa: 100000000000000000000, scale: 20 })]");
}

// Evaluates one window call over the whole table. The column holds one value per input row, in
// input order rather than window order, so expected strings read in the order the table was
// written.
std::string window(const Rows& src, std::string_view call) {
    RowsContext ctx{kNoRunner, src.cols, src.set, {}};
    auto col = compute_window(ctx, bound(call, src.cols));
    if (!col) return col.error().message();
    std::string out;
    for (const Value& v : *col) out += (out.empty() ? "" : " ") + v.debug();
    return out;
}

TEST(WindowFunctions, RanksRunningAggregatesAndPartitions) {
    // Ordered by x, the two rows with 20 are peers and share one running result: sum(v) is 10,
    // then 10 + 20 + 30 = 60 for both, then 100.
    const Rows r({{T("p"), I(10), I(10)}, {T("q"), I(20), I(20)}, {T("p"), I(20), I(30)}, {T("q"), I(30), I(40)}});
    // Ascending x visits NULL, 1, 2 with v 1, 3, NULL. The running average is thus 1, then (1 + 3)
    // / 2 = 2, and stays 2 because the last v is NULL.
    const Rows nulls({{T("p"), I(2), N}, {T("p"), N, I(1)}, {T("p"), I(1), I(3)}});
    const Rows texts({{T("x"), I(1), I(1)}, {T("y"), I(2), I(2)}});
    const Rows none({});
    // INT 1 and DOUBLE 1.0 are peers; NULL order keys tie with each other.
    const Rows mixed({{T("p"), I(2), I(1)}, {T("p"), Value::real(1.0), I(2)}, {T("p"), I(1), I(4)}});
    // Descending order puts NULL last: the two 5s share rank 1 and sum 2 + 8 = 10, and the two
    // NULLs share rank 3, dense rank 2 and sum 15. The ascending row_number shows that tied rows
    // are numbered in input order.
    const Rows tied_nulls({{T("p"), N, I(1)}, {T("p"), I(5), I(2)}, {T("p"), N, I(4)}, {T("p"), I(5), I(8)}});
    struct Case {
        const Rows& src;
        const char* call;
        std::string want;
    };
    // Without ORDER BY the whole partition is one peer group, so rank is 1 everywhere and an
    // aggregate covers the full partition, while row_number still counts row by row.
    const std::vector<Case> cases = {
        {r, "row_number() over ()", "Int(1) Int(2) Int(3) Int(4)"},
        {r, "rank() over ()", "Int(1) Int(1) Int(1) Int(1)"},
        {r, "rank() over (order by x)", "Int(1) Int(2) Int(2) Int(4)"},
        {r, "dense_rank() over (order by x)", "Int(1) Int(2) Int(2) Int(3)"},
        {r, "row_number() over (order by x)", "Int(1) Int(2) Int(3) Int(4)"},
        {r, "sum(v) over (order by x)", "Int(10) Int(60) Int(60) Int(100)"},
        {r, "sum(v) over (partition by k)", "Int(40) Int(60) Int(40) Int(60)"},
        {r, "count(*) over ()", "Int(4) Int(4) Int(4) Int(4)"},
        {r, "row_number() over (partition by k order by x desc)", "Int(2) Int(2) Int(1) Int(1)"},
        {nulls, "count(v) over (order by x)", "Int(2) Int(1) Int(2)"},  // NULL x sorts first; NULL v not counted
        {nulls, "avg(v) over (order by x)", "Double(2.0) Double(1.0) Double(2.0)"},
        {nulls, "row_number() over (order by x desc)", "Int(1) Int(3) Int(2)"},
        {texts, "avg(k) over (order by x)", "evaluation error: SUM over non-numeric value Text(\"x\")"},
        {none, "row_number() over (order by x)", ""},
        {mixed, "rank() over (order by x)", "Int(3) Int(1) Int(1)"},
        {mixed, "sum(v) over (order by x)", "Int(7) Int(6) Int(6)"},
        {mixed, "row_number() over (order by x desc)", "Int(1) Int(2) Int(3)"},
        {tied_nulls, "rank() over (order by x desc)", "Int(3) Int(1) Int(3) Int(1)"},
        {tied_nulls, "dense_rank() over (order by x desc)", "Int(2) Int(1) Int(2) Int(1)"},
        {tied_nulls, "sum(v) over (order by x desc)", "Int(15) Int(10) Int(15) Int(10)"},
        {tied_nulls, "row_number() over (order by x)", "Int(1) Int(3) Int(2) Int(4)"},
        {tied_nulls, "max(v) over (partition by x order by v desc)", "Int(4) Int(8) Int(4) Int(8)"},
    };
    for (const Case& c : cases) EXPECT_EQ(window(c.src, c.call), c.want) << c.call;
}

// INT partition, order and argument columns take the counting partitioner and 64-bit running
// aggregates; wide or mixed keys and an overflowing SUM go the general way and answer alike.
TEST(WindowFunctions, IntegerColumnsAnswerAsTheGeneralRoad) {
    // Partition x = 3 holds v 5, NULL, 5. Ascending, the NULL row comes first and has no value in
    // its frame, so its SUM is NULL and its COUNT(v) 0, while the two 5s are peers and both get
    // 10. Descending, the NULL comes last and its MIN is 5.
    const Rows ints({{T("a"), I(3), I(5)},
                     {T("a"), N, I(1)},
                     {T("a"), I(1), I(2)},
                     {T("a"), I(3), N},
                     {T("a"), N, I(4)},
                     {T("a"), I(3), I(5)},
                     {T("a"), I(1), I(-7)}});
    // The keys lie 8 * 10^18 apart, far too wide for one counter per possible key. Rows 0 and 2
    // still share a partition, giving running sums 1 and 1 + 3 = 4.
    const Rows wide({{T("a"), I(4000000000000000000), I(1)},
                     {T("a"), I(-4000000000000000000), I(2)},
                     {T("a"), I(4000000000000000000), I(3)}});
    // INT 1 and DOUBLE 1.0 are one partition key, so the first two rows both sum to 1 + 2 = 3.
    const Rows mixed_keys({{T("a"), I(1), I(1)}, {T("a"), Value::real(1.0), I(2)}, {T("a"), I(2), I(4)}});
    // In partition 2 the running sum reaches 1 + INT64_MAX, and that overflow fails the whole
    // call, although partition 1 could be answered. MAX adds nothing up and succeeds on the same
    // rows.
    const Rows big({{T("a"), I(1), I(1)}, {T("a"), I(2), I(INT64_MAX)}, {T("a"), I(2), I(1)}});
    struct Case {
        const Rows& src;
        const char* call;
        std::string want;
    };
    const std::vector<Case> cases = {
        // NULL partition keys form one partition; NULL order keys sort first and are peers.
        {ints, "sum(v) over (partition by x order by v)", "Int(10) Int(1) Int(-5) Null Int(5) Int(10) Int(-7)"},
        {ints, "count(v) over (partition by x order by v)", "Int(2) Int(1) Int(2) Int(0) Int(2) Int(2) Int(1)"},
        {ints, "count(*) over (partition by x order by v)", "Int(3) Int(1) Int(2) Int(1) Int(2) Int(3) Int(1)"},
        {ints, "min(v) over (partition by x order by v desc)", "Int(5) Int(1) Int(2) Int(5) Int(4) Int(5) Int(-7)"},
        {ints, "max(v) over (partition by x order by v)", "Int(5) Int(1) Int(2) Null Int(4) Int(5) Int(-7)"},
        {ints, "row_number() over (partition by x order by v)", "Int(2) Int(1) Int(2) Int(1) Int(2) Int(3) Int(1)"},
        {ints, "avg(v) over (partition by x order by v)",
         "Double(5.0) Double(1.0) Double(-2.5) Null Double(2.5) Double(5.0) Double(-7.0)"},
        {wide, "sum(v) over (partition by x order by v)", "Int(1) Int(2) Int(4)"},
        {mixed_keys, "sum(v) over (partition by x)", "Int(3) Int(3) Int(4)"},
        {mixed_keys, "count(*) over (partition by x order by v)", "Int(1) Int(2) Int(1)"},
        {big, "sum(v) over (partition by x order by v)", "evaluation error: bigint out of range"},
        {big, "max(v) over (partition by x order by v)", "Int(1) Int(9223372036854775807) Int(1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(window(c.src, c.call), c.want) << c.call;
}

// Enough rows for the partitions to run side by side; each running SUM equals the sum over its
// partition's rows up to its last peer, counted here directly.
TEST(WindowFunctions, ParallelRunningSumOverManyPartitions) {
    std::vector<Row> rows;
    // This gives 500 integer keys plus the NULL partition. v cycles through -6 to 6, so every
    // partition of about 66 rows has many peers and its running sum falls before it rises.
    for (int64_t i = 0; i < 33000; ++i) rows.push_back({T("a"), i % 101 == 0 ? N : I(i % 500), I(i % 13 - 6)});
    const Rows src(rows);
    // The switch lives outside this test, so its setting is kept here and put back after both
    // modes have run.
    const bool was = parallel_reads_enabled();
    for (bool parallel : {true, false}) {
        set_parallel_reads(parallel);
        RowsContext ctx{kNoRunner, src.cols, src.set, {}};
        auto col = compute_window(ctx, bound("sum(v) over (partition by x order by v)", src.cols));
        ASSERT_TRUE(col);
        // The null flag is part of the key because 0 is also a real key: row 500 has x = 0 and
        // must not be mixed with the NULL rows.
        std::map<std::pair<bool, int64_t>, std::vector<int64_t>> by_key;
        for (const Row& r : rows) by_key[{r[1].is_null(), r[1].is_null() ? 0 : r[1].as_int()}].push_back(r[2].as_int());
        // Each check scans a whole partition, so a sample of 341 rows is checked instead of all
        // 33000.
        for (size_t t = 0; t < rows.size(); t += 97) {
            const Row& r = rows[t];
            int64_t want = 0;
            // Comparing with <= takes in the row's peers as well as the rows before it. For v of
            // -1, 2, 2, both rows with 2 expect 3.
            for (int64_t v : by_key[{r[1].is_null(), r[1].is_null() ? 0 : r[1].as_int()}])
                if (v <= r[2].as_int()) want += v;
            ASSERT_EQ((*col)[t].debug(), I(want).debug()) << "tuple " << t << (parallel ? " parallel" : " serial");
        }
    }
    set_parallel_reads(was);
}

// The rows' INT columns x and v as the column road's blocks, cut into `cuts` blocks of uneven
// sizes; block column 0 stands for the TEXT column k and is never read.
IntBlocks int_blocks(const Rows& src, size_t cuts) {
    const MaterializedSource& m = src.set.sources[0];
    IntBlocks out;
    size_t at = 0;
    for (size_t b = 0; b < cuts; ++b) {
        // Blocks take half or one and a half times the even share in turn, and the last takes the
        // rest. Seven rows in five cuts give sizes 0, 1, 0, 1, 5, so empty blocks are covered too;
        // 40000 rows give 4000, 12000, 4000, 12000, 8000.
        const size_t end = b + 1 == cuts ? m.rows : std::min(m.rows, at + (m.rows / cuts) * (b % 2 ? 3 : 1) / 2);
        std::vector<IntColumn> cols(3);
        for (size_t r = at; r < end; ++r) {
            for (size_t c = 1; c < 3; ++c) {
                const Value& v = m.values[r * m.width + c];
                // A NULL still takes a slot, with 0 as filler, so that values and flags stay
                // aligned by row.
                cols[c].values.push_back(v.is_null() ? 0 : v.as_int());
                cols[c].null.push_back(v.is_null());
            }
        }
        // The copy merely gives column 0 the right length. It has to come after the fill loop and
        // before the columns are moved into the block.
        cols[0] = cols[1];
        out.blocks.push_back(std::move(cols));
        out.sizes.push_back(end - at);
        at = end;
    }
    return out;
}

// The column road's column, rendered as the general road renders its values; its SUM-overflow
// refusal as "declined".
std::string int_window(const Rows& src, std::string_view call, size_t cuts, bool parallel) {
    const PlanExpr e = bound(call, src.cols);
    const auto* w = e.as<P::Window>();
    if (!w) return "not a window call";
    auto c = int_window_call(*w, src.cols);
    if (!c) return "not an INT call";
    auto read = int_window_column(int_blocks(src, cuts), *c, parallel);
    if (!read) return read.error().message();
    // The result has two layers: the outer one carries an error, while an empty inner one means
    // the call was understood but its sum could not be kept in 64 bits.
    if (!*read) return "declined";
    const IntColumn& col = **read;
    std::string out;
    for (size_t t = 0; t < col.values.size(); ++t)
        out += (out.empty() ? "" : " ") + (col.null[t] ? N : I(col.values[t])).debug();
    return out;
}

// The column road's values, as a column and as a fold, equal the general road's over every
// partitioning it takes (counted, hashed for a wide key range, none), NULL and tied ORDER BY
// keys in both directions, several keys, and blocks cut anywhere; a SUM that overflows on the
// way is refused and left to the general road's error.
TEST(WindowFunctions, ColumnRoadAnswersAsTheGeneralRoad) {
    // The fixed seed makes the random tables the same on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    // x takes x_span evenly spaced values around zero, x_step apart, with about one in nine NULL;
    // v runs from -5 to 9 with about one in seven NULL. The narrow range of v ensures plenty of
    // ties.
    auto rows_of = [&](size_t n, int64_t x_span, int64_t x_step) {
        std::vector<Row> rows;
        for (size_t i = 0; i < n; ++i) {
            const Value x = rng() % 9 == 0 ? N : I((static_cast<int64_t>(rng() % x_span) - x_span / 2) * x_step);
            const Value v = rng() % 7 == 0 ? N : I(static_cast<int64_t>(rng() % 15) - 5);
            rows.push_back({T("a"), x, v});
        }
        return rows;
    };
    const Rows small({{T("a"), I(3), I(5)},
                      {T("a"), N, I(1)},
                      {T("a"), I(1), I(2)},
                      {T("a"), I(3), N},
                      {T("a"), N, I(4)},
                      {T("a"), I(3), I(5)},
                      {T("a"), I(1), I(-7)}});
    // Keys from -150 to 149 are dense enough to be counted, whereas the next table's 50 keys lie
    // 10^14 apart and span 4.9 * 10^15.
    const Rows many(rows_of(40000, 300, 1));
    const Rows wide(rows_of(5000, 50, 100000000000000LL));
    const Rows none({});
    // The row_number calls are the strict ones: rows tied on their keys must be numbered in the
    // same order on both roads, even when the ties fall in different blocks.
    const char* calls[] = {
        "row_number() over (partition by x order by v)",
        "row_number() over (partition by x)",
        "row_number() over (order by v desc, x)",
        "rank() over (partition by v order by x desc)",
        "dense_rank() over (order by x, v desc)",
        "sum(v) over (partition by x order by v)",
        "sum(v) over (partition by x order by v desc)",
        "sum(v) over ()",
        "count(v) over (partition by x order by v desc)",
        "count(*) over (partition by v)",
        "count(*) over (partition by x order by v)",
        "min(v) over (order by x)",
        "max(x) over (partition by v order by x desc)",
    };
    for (const Rows* src : {&small, &many, &wide, &none}) {
        for (const char* call : calls) {
            const std::string want = window(*src, call);
            EXPECT_EQ(int_window(*src, call, 1, false), want) << call;
            EXPECT_EQ(int_window(*src, call, 5, true), want) << call << " in blocks";
            // The fold sees the same values.
            const PlanExpr e = bound(call, src->cols);
            // Dereferencing the call relies on every entry in calls being one that int_window_call
            // accepts.
            auto fold = fold_int_window(int_blocks(*src, 3), *int_window_call(*e.as<P::Window>(), src->cols), true);
            ASSERT_TRUE(fold && *fold) << call;
            const std::optional<IntFold>& folded = *fold;
            RowsContext ctx{kNoRunner, src->cols, src->set, {}};
            auto col = compute_window(ctx, e);
            ASSERT_TRUE(col);
            // The reference fold is built from the general road's column, skipping NULLs. Over no
            // rows it stays without a value, which is why min, max and sum are compared only when
            // have is set.
            IntFold direct;
            for (const Value& v : *col)
                if (!v.is_null()) direct.add(v.as_int());
            EXPECT_EQ(folded->have, direct.have) << call;
            EXPECT_EQ(folded->count, direct.count) << call;
            if (direct.have) {
                EXPECT_EQ(folded->min, direct.min) << call;
                EXPECT_EQ(folded->max, direct.max) << call;
                EXPECT_EQ(folded->exact_sum(), direct.exact_sum()) << call;
            }
        }
    }
    // The sum passes INT64_MAX in partition 2 and is declined, while MAX over the same rows is
    // answered. AVG and the TEXT partition key k are turned down before any block is read.
    const Rows big({{T("a"), I(1), I(1)}, {T("a"), I(2), I(INT64_MAX)}, {T("a"), I(2), I(1)}});
    EXPECT_EQ(int_window(big, "sum(v) over (partition by x order by v)", 1, false), "declined");
    EXPECT_EQ(int_window(big, "max(v) over (partition by x order by v)", 2, false), window(big, "max(v) over (partition by x order by v)"));
    EXPECT_EQ(int_window(big, "avg(v) over (partition by x order by v)", 1, false), "not an INT call");
    EXPECT_EQ(int_window(big, "sum(v) over (partition by k order by v)", 1, false), "not an INT call");
}

// A fold's SUM is given only when no order of adding its values leaves the 64-bit range.
TEST(WindowFunctions, FoldSumIsExactOrNothing) {
    struct Case {
        std::vector<int64_t> values;
        std::optional<int64_t> want;
    };
    // A wanted 0 in the first case differs from nothing: the sum is known and happens to be zero.
    const std::vector<Case> cases = {
        {{1, 2, -3}, 0},
        {{INT64_MAX, -1}, INT64_MAX - 1},
        {{INT64_MIN, 5}, INT64_MIN + 5},
        {{INT64_MAX, 1, -2}, std::nullopt},  // fits at the end, but not after the first two
        {{INT64_MIN, -1, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        IntFold a, b;
        // Values alternate between two folds, so merge is tested too. For INT64_MAX, 1, -2, fold a
        // holds INT64_MAX and -2 and fold b holds 1; these partial sums and their total all fit,
        // yet the answer must be nothing, because adding 1 to INT64_MAX first would overflow.
        for (size_t i = 0; i < c.values.size(); ++i) (i % 2 ? a : b).add(c.values[i]);
        a.merge(b);
        EXPECT_EQ(a.exact_sum(), c.want) << c.values.size();
    }
}

TEST(WindowFunctions, RowParameters) {
    const std::vector<Value> params = {I(7)};
    const std::vector<std::vector<Value>> cols = {{I(1), I(2)}, {T("a"), T("b")}};
    std::vector<Value> out = {T("stale")};
    // The output is the parameters padded with NULL to three places, then the value of each column
    // at row 1: 7, NULL, NULL, 2, b. The old content of out is replaced.
    window_row_params(params, 3, cols, 1, out);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].debug(), "Int(7)");
    EXPECT_TRUE(out[1].is_null() && out[2].is_null());
    EXPECT_EQ(out[3].debug(), "Int(2)");
    EXPECT_EQ(out[4].debug(), "Text(\"b\")");
    std::vector<Value> kept = {T("kept")};
    // With no window columns the output vector is left at its old size, not padded to three.
    window_row_params(params, 3, {}, 0, kept);
    EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace sql::executor
