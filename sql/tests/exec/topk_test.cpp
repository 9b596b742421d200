// The top-k buffer and the row collectors over hand-made rows: what they keep, in which order,
// when they stop a scan, and that an evaluation error surfaces.
#include <gtest/gtest.h>

#include "sql/src/exec/scan/collect.h"
#include "sql/src/exec/scan/topk.h"

namespace sql::executor {
namespace {

using parser::BinOp;
using parser::PlanExpr;

const InputColumns kScope = {{"t", "id", SqlType::Int}, {"t", "a", SqlType::Int}};

PlanExpr col(size_t p) { return PlanExpr(PlanExpr::Col{p}); }
PlanExpr num(int64_t v) { return PlanExpr::literal(Value::integer(v)); }

Value v(std::optional<int64_t> x) { return x ? Value::integer(*x) : Value::null(); }

// The kept ids of a buffer over rows (id, a) offered in order.
std::vector<int64_t> top_k(size_t k, bool asc, const std::vector<std::optional<int64_t>>& a,
                           const PlanExpr* where = nullptr) {
    TopKBuffer b;
    b.where = where;
    b.scope = &kScope;
    b.sort_keys.push_back({col(1), asc});
    b.k = k;
    b.kept_columns = {0};
    for (size_t i = 0; i < a.size(); ++i) {
        Row row = {Value::integer(static_cast<int64_t>(i)), v(a[i])};
        auto go = offer_top_k_row(b, row);
        EXPECT_TRUE(go && *go);
    }
    EXPECT_LE(b.entries.size(), k);
    std::vector<int64_t> out;
    for (const auto& e : b.entries) out.push_back(e.values[0].as_int());
    return out;
}

TEST(TopK, KeepsTheFirstKRowsInOrderWithTiesInScanOrder) {
    struct Case {
        const char* what;
        size_t k;
        bool asc;
        std::vector<std::optional<int64_t>> a;
        std::vector<int64_t> ids;
    };
    const std::vector<Case> cases = {
        {"k = 0 keeps nothing", 0, true, {3, 1, 2}, {}},
        {"ascending", 2, true, {5, 3, 4, 1}, {3, 1}},
        {"descending", 2, false, {5, 3, 4, 1}, {0, 2}},
        {"NULL first ascending", 2, true, {5, std::nullopt, 4}, {1, 2}},
        {"NULL last descending", 3, false, {std::nullopt, 5, 4}, {1, 2, 0}},
        {"ties at the cut-off keep the earliest", 2, true, {7, 1, 7, 7}, {1, 0}},
        {"all tied", 2, false, {2, 2, 2, 2}, {0, 1}},
        {"fewer rows than k", 5, true, {3, 1, 2}, {1, 2, 0}},
        {"late better row pushes one out", 2, true, {5, 6, 7, 1}, {3, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(top_k(c.k, c.asc, c.a), c.ids) << c.what;
}

TEST(TopK, RowsFailingTheFilterTakeNoOrdinal) {
    const PlanExpr where = PlanExpr::binary(BinOp::Gt, col(0), num(1));
    TopKBuffer b;
    b.where = &where;
    b.scope = &kScope;
    b.sort_keys.push_back({col(1), true});
    b.k = 3;
    b.kept_columns = {0, 1};
    for (int64_t id = 0; id < 5; ++id) ASSERT_TRUE(offer_top_k_row(b, Row{Value::integer(id), Value::integer(9)}));
    EXPECT_EQ(b.row_counter, 3u);
    ASSERT_EQ(b.entries.size(), 3u);
    EXPECT_EQ(b.entries[0].ordinal, 0u);
    EXPECT_EQ(b.entries[0].values[0].as_int(), 2);
}

TEST(TopK, AKeyErrorFailsEvenForARowThatWouldNotBeKept) {
    TopKBuffer b;
    b.scope = &kScope;
    b.sort_keys.push_back({PlanExpr::binary(BinOp::Div, num(10), col(1)), true});
    b.k = 0;
    ASSERT_TRUE(offer_top_k_row(b, Row{Value::integer(1), Value::integer(2)}));
    auto failed = offer_top_k_row(b, Row{Value::integer(2), Value::integer(0)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(b.entries.size(), 0u);
}

TEST(TopK, LaterKeysBreakTiesOfEarlierOnesInTheirOwnDirection) {
    // ORDER BY a ASC, id DESC over (id, a): among equal a the larger id comes first.
    TopKBuffer b;
    b.scope = &kScope;
    b.sort_keys.push_back({col(1), true});
    b.sort_keys.push_back({col(0), false});
    b.k = 3;
    b.kept_columns = {0};
    const std::vector<std::pair<int64_t, int64_t>> rows = {{1, 5}, {2, 3}, {3, 5}, {4, 3}, {5, 9}, {6, 3}};
    for (auto [id, a] : rows) ASSERT_TRUE(offer_top_k_row(b, Row{Value::integer(id), Value::integer(a)}));
    std::vector<int64_t> ids;
    for (const auto& e : b.entries) ids.push_back(e.values[0].as_int());
    EXPECT_EQ(ids, (std::vector<int64_t>{6, 4, 2}));
}

TEST(TopK, CompiledFilterReplacesWhere) {
    // The compiled comparison list decides alone: a WHERE that would fail is never evaluated.
    const PlanExpr failing = PlanExpr::binary(BinOp::Div, num(1), num(0));
    TopKBuffer b;
    b.compiled_filter = std::vector<PushedPredicate>{{1, BinOp::Ge, Value::integer(2)}};
    b.where = &failing;
    b.scope = &kScope;
    b.sort_keys.push_back({col(1), true});
    b.k = 2;
    b.kept_columns = {0};
    for (int64_t id = 0; id < 4; ++id) ASSERT_TRUE(offer_top_k_row(b, Row{Value::integer(id), Value::integer(id)}));
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].values[0].as_int(), 2);
    EXPECT_EQ(b.row_counter, 2u);
}

std::vector<Row> rows_of(int n) {
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) out.push_back({Value::integer(i), i % 3 == 0 ? Value::null() : Value::integer(i)});
    return out;
}

// A prefix of the keys is refused only once k rows are kept and the last sorts strictly before
// it on those keys: a tie on the prefix may still win on a later key.
TEST(TopK, OrderedRowsRefuseOnlyPrefixesThatSortAfterTheLastKept) {
    OrderedTopRows top(2, {true, false});  // ORDER BY x ASC, y DESC
    EXPECT_FALSE(top.refuses_prefix({v(100)}));
    top.offer({v(5), v(1)}, {v(1)});
    EXPECT_FALSE(top.refuses_prefix({v(100)})) << "not full yet";
    top.offer({v(3), v(7)}, {v(2)});
    struct Case {
        std::optional<int64_t> x;
        bool refused;
    } cases[] = {{6, true}, {5, false}, {4, false}, {std::nullopt, false}};
    for (const auto& c : cases) EXPECT_EQ(top.refuses_prefix({v(c.x)}), c.refused) << (c.x ? *c.x : -1);
    EXPECT_TRUE(top.admits({v(5), v(2)}));
    EXPECT_FALSE(top.admits({v(5), v(1)})) << "a full tie comes later";
    OrderedTopRows none(0, {true});
    EXPECT_TRUE(none.refuses_prefix({v(1)}));
}

TEST(Collectors, FilterLimitAndFlatOutput) {
    // a > 0 is NULL for every third row: left out, no error.
    const PlanExpr where = PlanExpr::binary(BinOp::Gt, col(1), num(0));
    FilteredRowCollector c;
    c.kept_columns = {1, 0};
    c.where = &where;
    c.scope = &kScope;
    c.row_limit = 3;
    int offered = 0;
    for (const Row& r : rows_of(10)) {
        ++offered;
        auto go = collect_filtered_row(c, r);
        ASSERT_TRUE(go);
        if (!*go) break;
    }
    EXPECT_EQ(offered, 5);  // rows 1, 2, 4: the fifth row reaches the limit
    EXPECT_EQ(c.count, 3u);
    ASSERT_EQ(c.output.size(), 6u);
    EXPECT_EQ(c.output[4].as_int(), 4);
    EXPECT_EQ(c.output[5].as_int(), 4);

    // No kept column: nothing appended, still counted.
    RowCollector none;
    for (const Row& r : rows_of(4)) ASSERT_TRUE(collect_row(none, r));
    EXPECT_EQ(none.count, 4u);
    EXPECT_TRUE(none.output.empty());

    WhereRowCollector w;
    w.kept_columns = {0};
    w.where = &where;
    w.scope = &kScope;
    for (const Row& r : rows_of(10)) ASSERT_TRUE(*collect_where_row(w, r));
    EXPECT_EQ(w.count, 6u);
}

TEST(Collectors, FilterErrorsStopTheScanAndLimitCountsPassingRows) {
    // WHERE 10 / a > 0 fails on a = 0; rows before it are collected, the error comes back.
    const PlanExpr where = PlanExpr::binary(BinOp::Gt, PlanExpr::binary(BinOp::Div, num(10), col(1)), num(0));
    FilteredRowCollector c;
    c.kept_columns = {0};
    c.where = &where;
    c.scope = &kScope;
    ASSERT_TRUE(collect_filtered_row(c, Row{Value::integer(1), Value::integer(5)}));
    EXPECT_FALSE(collect_filtered_row(c, Row{Value::integer(2), Value::integer(0)}));
    EXPECT_EQ(c.count, 1u);

    // A limit of 3 over 10 passing rows: exactly 3 collected, the third answers stop.
    FilteredRowCollector limited;
    limited.kept_columns = {0};
    limited.scope = &kScope;
    limited.row_limit = 3;
    int offered = 0;
    for (int i = 0; i < 10; ++i) {
        ++offered;
        if (!*collect_filtered_row(limited, Row{Value::integer(i), Value::integer(i)})) break;
    }
    EXPECT_EQ(offered, 3);
    EXPECT_EQ(limited.count, 3u);

    // The compiled comparisons replace WHERE here too.
    FilteredRowCollector compiled;
    const std::vector<PushedPredicate> preds = {{0, BinOp::Lt, Value::integer(2)}};
    compiled.compiled_filter = &preds;
    compiled.where = &where;
    compiled.scope = &kScope;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(collect_filtered_row(compiled, Row{Value::integer(i), Value::integer(0)}));
    EXPECT_EQ(compiled.count, 2u);
}

TEST(Collectors, KeyedRowsNeedTheirBitAndAnIntKey) {
    KeyedRowCollector c;
    c.kept_columns = {0};
    c.scope = &kScope;
    const PlanExpr key = col(1);
    c.key = &key;
    c.low = 10;
    c.high = 80;
    c.key_bits = {0, 0};
    auto set = [&](int64_t k) { c.key_bits[(k - 10) / 64] |= uint64_t{1} << ((k - 10) % 64); };
    set(10);
    set(80);
    set(40);
    const std::vector<std::pair<Value, bool>> cases = {
        {Value::integer(10), true},  {Value::integer(80), true},   {Value::integer(40), true},
        {Value::integer(41), false}, {Value::integer(9), false},   {Value::integer(81), false},
        {Value::real(40.0), false},  {Value::null(), false},       {Value::timestamp(40), false},
    };
    for (const auto& [k, kept] : cases) {
        const uint64_t before = c.count;
        ASSERT_TRUE(collect_keyed_row(c, Row{Value::integer(1), k}));
        EXPECT_EQ(c.count - before, kept ? 1u : 0u) << k.debug();
    }
}

TEST(Collectors, CountingStopsAtTheCap) {
    for (auto [rows, expected] : std::vector<std::pair<int, uint64_t>>{{10000, 8193}, {8192, 8192}, {100, 100}}) {
        uint64_t counter = 0;
        for (int i = 0; i < rows; ++i)
            if (!*count_rows_capped(counter, {})) break;
        EXPECT_EQ(counter, expected) << rows;
    }
}

}  // namespace
}  // namespace sql::executor
