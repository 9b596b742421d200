/*
 * Tests the hash join's building blocks on hand-built rows, without a database. Rows are flattened
 * into a MaterializedSource, group_rows_by_key links the row numbers of equal keys into dense or
 * hash partitions, and the probe functions walk those partitions for each outer row. A probe
 * answers a flat list of row numbers, outer then inner, so the expected vectors read in pairs. The
 * Probe fixture must have built its partitions before a job is used, because the job only points
 * at them. The last test covers the column mapping and key binding around a build table.
 */
#include "sql/src/exec/join/join.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>

namespace sql::executor {
namespace {

using parser::PlanExpr;

// The declared types do not limit the test values: several cases put DOUBLE, DECIMAL or TEXT
// values under these INT columns.
const InputColumns kInnerCols = {{"i", "k", SqlType::Int}, {"i", "k2", SqlType::Int}};

// Flattens the rows one after another. The width comes from the first row, so all rows must have
// the same length; an empty list gives width 0 and no rows.
MaterializedSource source(const std::vector<std::vector<Value>>& rows) {
    MaterializedSource s;
    s.width = rows.empty() ? 0 : rows[0].size();
    s.rows = rows.size();
    for (const auto& r : rows) s.values.insert(s.values.end(), r.begin(), r.end());
    return s;
}

std::vector<PlanExpr> col_keys(std::initializer_list<size_t> pos) {
    std::vector<PlanExpr> out;
    for (size_t p : pos) out.push_back(PlanExpr(PlanExpr::Col{p}));
    return out;
}

Value I(int64_t v) { return Value::integer(v); }

TEST(KeyPartitions, DenseChainsAndHashFallback) {
    // Slots are key minus min: 5 is slot 0 with head row 0, the unused 6 is slot 1 with -1, and 7
    // is slot 2 with head row 3. Row 0 links on to row 2, while the NULL in row 1 belongs to no
    // chain.
    auto p = group_rows_by_key(col_keys({0}), kInnerCols, {},
                               source({{I(5), I(0)}, {Value(), I(0)}, {I(5), I(0)}, {I(7), I(0)}}));
    ASSERT_TRUE(p.has_value());
    const auto* d = std::get_if<DensePartitions>(&*p);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->min, 5);
    EXPECT_EQ(d->first, (std::vector<int32_t>{0, -1, 3}));
    EXPECT_EQ(d->next, (std::vector<int32_t>{2, -1, -1, -1}));

    // Ten rows whose keys span 1 to 1000000000: one slot per possible key would be far too many,
    // so the hash form is expected.
    std::vector<std::vector<Value>> wide(10, {I(1), I(0)});
    wide[9][0] = I(1000000000);
    auto h = group_rows_by_key(col_keys({0}), kInnerCols, {}, source(wide));
    EXPECT_TRUE(std::holds_alternative<HashPartitions>(*h));
    // One key that is not a whole number is enough to rule out the dense form, even beside an INT
    // key.
    for (Value v : {Value::real(2.5), Value::text("a")}) {
        auto q = group_rows_by_key(col_keys({0}), kInnerCols, {}, source({{I(1), I(0)}, {v, I(0)}}));
        EXPECT_TRUE(std::holds_alternative<HashPartitions>(*q)) << v.debug();
    }
    // DOUBLE 2.0 equals an integer exactly, so it can still take a dense slot.
    auto q = group_rows_by_key(col_keys({0}), kInnerCols, {}, source({{I(1), I(0)}, {Value::real(2.0), I(0)}}));
    EXPECT_TRUE(std::holds_alternative<DensePartitions>(*q));
}

// The chains of a partitioning (each the rows it links from its head), ordered by head row.
std::vector<std::vector<int32_t>> chains_of(const KeyPartitions& p) {
    std::vector<int32_t> heads;
    const std::vector<int32_t>* next = nullptr;
    if (const auto* d = std::get_if<DensePartitions>(&p)) {
        next = &d->next;
        // Dense heads come out in key order with -1 for empty slots; keys 4, 2 would give head 1
        // before head 0.
        for (int32_t h : d->first)
            if (h != -1) heads.push_back(h);
    } else {
        const auto& h = std::get<HashPartitions>(p);
        next = &h.next;
        for (const auto& [key, ends] : h.chains) heads.push_back(ends.first);
    }
    // Sorting by head row makes both forms comparable with expected_chains, which lists its groups
    // by first appearance.
    std::sort(heads.begin(), heads.end());
    std::vector<std::vector<int32_t>> out;
    for (int32_t h : heads) {
        out.emplace_back();
        for (int32_t n = h; n != -1; n = (*next)[static_cast<size_t>(n)]) out.back().push_back(n);
    }
    return out;
}

// The rows of each distinct non-NULL key in row order, by first row: what any partitioning of
// `keys` must chain.
std::vector<std::vector<int32_t>> expected_chains(const std::vector<Value>& keys) {
    std::vector<std::vector<int32_t>> out;
    for (size_t n = 0; n < keys.size(); ++n) {
        // NULL equals nothing in a join, so such a row must appear in no chain.
        if (keys[n].is_null()) continue;
        // Comparing with cmp rather than by kind puts INT 5, DOUBLE 5.0 and DECIMAL 5.00 into one
        // group.
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& c) {
            return keys[static_cast<size_t>(c[0])].cmp(keys[n]) == 0;
        });
        if (same == out.end()) out.push_back({static_cast<int32_t>(n)});
        else same->push_back(static_cast<int32_t>(n));
    }
    return out;
}

TEST(KeyPartitions, ChainsFollowRowOrderForAKeyInAnyColumn) {
    // The key sits in the second column of the rows, read in place as a column and through an
    // expression; chains of three and more rows, NULLs, and keys equal across kinds.
    const Value d500 = Value::decimal(Decimal{500, 2});
    struct Case {
        const char* name;
        std::vector<Value> keys;
        bool dense;
    };
    // In the first case key 4 must chain rows 0, 2, 5, 7, key 2 rows 1, 4 and key 9 row 6 alone.
    // With only NULLs the dense form is still chosen, but it holds no chain.
    const std::vector<Case> cases = {
        {"dense", {I(4), I(2), I(4), Value(), I(2), I(4), I(9), I(4)}, true},
        {"dense across kinds", {I(5), Value::real(5.0), d500, I(6), Value(), d500, I(6)}, true},
        {"hash by range", {I(1), I(1000000000), I(1), I(-3), I(1000000000), I(1)}, false},
        {"hash by kind", {Value::text("b"), I(2), Value::text("b"), Value(), I(2), Value::text("a")}, false},
        {"only NULLs", {Value(), Value()}, true},
    };
    const PlanExpr column(PlanExpr::Col{1});
    // COALESCE of one argument returns that argument, so the keys stay the same while the key is
    // no longer a bare column.
    const PlanExpr coalesced = PlanExpr::func(parser::ScalarKind::Coalesce, {column});
    for (const Case& c : cases) {
        std::vector<std::vector<Value>> rows;
        // The first column is different in every row, so reading the key from the wrong column
        // would give only chains of one row.
        for (size_t n = 0; n < c.keys.size(); ++n) rows.push_back({I(static_cast<int64_t>(n) * 10), c.keys[n]});
        const MaterializedSource src = source(rows);
        for (const PlanExpr* key : {&column, &coalesced}) {
            auto p = group_rows_by_key({*key}, kInnerCols, {}, src);
            ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
            EXPECT_EQ(std::holds_alternative<DensePartitions>(*p), c.dense) << c.name;
            EXPECT_EQ(chains_of(*p), expected_chains(c.keys)) << c.name << (key == &column ? " (column)" : " (expression)");
        }
    }
}

// Probes one outer source of one column against inner rows; returns the inner partner of each
// outer row (-1 for none), in result order.
struct Probe {
    JoinedRowSet outer;
    // Source 0 is the outer side and source 1 the inner one, matching the column order of
    // combined_cols.
    JoinedRowSet combined;
    InputColumns outer_cols = {{"o", "k", SqlType::Int}};
    InputColumns combined_cols = {{"o", "k", SqlType::Int}, {"i", "k", SqlType::Int}, {"i", "k2", SqlType::Int}};
    KeyPartitions parts;

    Probe(const std::vector<Value>& outer_keys, const std::vector<std::vector<Value>>& inner, size_t key_count) {
        std::vector<std::vector<Value>> orows;
        for (const auto& v : outer_keys) orows.push_back({v});
        push_join_source(outer, source(orows));
        push_join_source(combined, source(orows));
        push_join_source(combined, source(inner));
        // Lists each outer row once, in order; these row numbers are what the probe walks.
        for (size_t i = 0; i < outer_keys.size(); ++i) outer.rows.push_back(static_cast<uint32_t>(i));
        std::vector<PlanExpr> keys = key_count == 1 ? col_keys({0}) : col_keys({0, 1});
        parts = *group_rows_by_key(keys, kInnerCols, {}, combined.sources[1]);
    }

    // The job keeps pointers into this Probe and to the residual, so both must outlive it.
    ProbeJob job(size_t key_count, const PlanExpr* residual = nullptr, bool keep = false) const {
        ProbeJob j;
        j.outer = &outer;
        j.outer_cols = &outer_cols;
        j.outer_keys = col_keys({0});
        // The outer side has one column, so the second key is the constant 0 and matches inner
        // rows whose k2 is 0.
        if (key_count == 2) j.outer_keys.push_back(PlanExpr::literal(I(0)));
        j.partitions = &parts;
        j.combined = &combined;
        j.combined_cols = &combined_cols;
        j.residual = residual;
        j.keep_unmatched = keep;
        j.track_matched = true;
        // Sizes the matched flags, one for each inner row.
        j.inner_rows = combined.sources[1].rows;
        return j;
    }
};

// EXPECT_TRUE does not stop the test, so a failed probe answers an empty list instead of reading a
// missing result.
std::vector<uint32_t> probe(const ProbeJob& j, const JoinedRowSet& outer) {
    auto r = probe_join_rows_chunked(j, outer.rows);
    EXPECT_TRUE(r.has_value());
    return r ? r->rows : std::vector<uint32_t>{};
}

TEST(Probe, KeysMatchByExactValueInBothForms) {
    // 9007199254740993 is 2^53 + 1, which a DOUBLE cannot hold: compared as DOUBLE it would round
    // to 2^53 and wrongly match that inner key.
    std::vector<Value> outer = {Value::decimal(Decimal{500, 2}), Value::real(1.0), Value::text("1"), Value::real(1.5),
                                I(9007199254740993), I(9007199254740992), Value()};
    // Dense (one narrow INT key) and hash (two keys; the wide third key rules dense out).
    struct Form {
        size_t keys;
        std::vector<std::vector<Value>> inner;
        bool dense;
    };
    std::vector<Form> forms = {
        {1, {{I(5), I(0)}, {I(1), I(0)}}, true},
        {2, {{I(5), I(0)}, {I(1), I(0)}, {I(9007199254740992), I(0)}}, false},
        {1, {{I(5), I(0)}, {I(1), I(0)}, {I(9007199254740992), I(0)}}, false},
    };
    for (const auto& f : forms) {
        Probe p(outer, f.inner, f.keys);
        EXPECT_EQ(std::holds_alternative<DensePartitions>(p.parts), f.dense);
        // DECIMAL 5.00 finds INT 5 and DOUBLE 1.0 finds INT 1 whatever the form; TEXT '1', 1.5, the
        // neighbour of 2^53 and NULL find nothing.
        std::vector<uint32_t> want = {0, 0, 1, 1};
        // Only the three-row forms hold 2^53, in inner row 2, and outer row 5 is its exact match.
        if (f.inner.size() == 3) want.insert(want.end(), {5, 2});
        EXPECT_EQ(probe(p.job(f.keys), p.outer), want) << f.keys << " " << f.dense;
    }
}

TEST(Probe, LeftJoinKeepsUnmatchedAndResidualRejects) {
    Probe p({I(1), Value(), I(2)}, {{I(1), I(0)}, {I(1), I(1)}}, 1);
    // Column 2 of the combined row is the inner k2, so the residual rejects inner row 0 and
    // accepts inner row 1.
    PlanExpr residual = PlanExpr::binary(parser::BinOp::Eq, PlanExpr(PlanExpr::Col{2}), PlanExpr::literal(I(1)));
    auto j = p.job(1, &residual, true);
    auto r = probe_join_rows(j, p.outer.rows);
    ASSERT_TRUE(r.has_value());
    // Outer row 0 keeps its one surviving partner; the NULL key and the key 2 find none and are
    // kept with kAbsentRow.
    EXPECT_EQ(r->rows, (std::vector<uint32_t>{0, 1, 1, kAbsentRow, 2, kAbsentRow}));
    // Inner row 0 had an equal key but failed the residual, so it does not count as matched.
    EXPECT_EQ(r->matched, (std::vector<bool>{false, true}));
    // Both key hits of outer row 0 now fail, yet the row must come out once, not once per rejected
    // partner.
    PlanExpr never = PlanExpr::literal(Value::boolean(false));
    auto j2 = p.job(1, &never, true);
    auto r2 = probe_join_rows(j2, p.outer.rows);
    EXPECT_EQ(r2->rows, (std::vector<uint32_t>{0, kAbsentRow, 1, kAbsentRow, 2, kAbsentRow}));
    EXPECT_EQ(r2->matched, (std::vector<bool>{false, false}));
}

TEST(Probe, ParallelRunsEqualTheSequentialRun) {
    std::mt19937_64 rng(7);
    std::vector<Value> outer_keys;
    // The fixed seed repeats the same data on each run. Drawing 40000 keys from 60000 values gives
    // repeated keys as well as misses, and about one outer key in fifty is NULL.
    for (int i = 0; i < 40000; ++i) outer_keys.push_back(rng() % 50 == 0 ? Value() : I(static_cast<int64_t>(rng() % 60000)));
    std::vector<std::vector<Value>> inner;
    for (int i = 0; i < 40000; ++i) inner.push_back({I(static_cast<int64_t>(rng() % 60000)), I(0)});
    for (size_t keys : {1, 2}) {
        Probe p(outer_keys, inner, keys);
        auto j = p.job(keys, nullptr, true);
        auto sequential = probe_join_rows(j, p.outer.rows);
        ASSERT_TRUE(sequential.has_value());
        // The arena caps the threads at 1 and then 8; neither the row order nor the matched flags
        // may depend on that.
        for (int threads : {1, 8}) {
            tbb::task_arena arena(threads);
            arena.execute([&] {
                auto again = group_rows_by_key(keys == 1 ? col_keys({0}) : col_keys({0, 1}), kInnerCols, {},
                                               p.combined.sources[1]);
                ASSERT_TRUE(again.has_value());
                auto par = probe_join_rows_chunked(j, p.outer.rows);
                ASSERT_TRUE(par.has_value());
                EXPECT_EQ(par->rows, sequential->rows) << threads;
                EXPECT_EQ(par->matched, sequential->matched) << threads;
            });
        }
    }
}

TEST(Probe, FirstErrorOfAParallelKeyEvaluationIsReturned) {
    std::vector<std::vector<Value>> inner;
    // Only row 30000 divides by zero, so the expected error does not depend on which thread
    // reaches it first.
    for (int i = 0; i < 40000; ++i) inner.push_back({I(i), I(i == 30000 ? 0 : 1)});
    const auto inner_source = source(inner);
    // One key, and two keys (each evaluated row by row in parallel): the failing row's error.
    for (size_t extra : {0, 1}) {
        std::vector<PlanExpr> keys;
        // Puts a key that evaluates without error before the failing one.
        if (extra) keys.push_back(PlanExpr(PlanExpr::Col{1}));
        keys.push_back(PlanExpr::binary(parser::BinOp::Div, PlanExpr(PlanExpr::Col{0}), PlanExpr(PlanExpr::Col{1})));
        auto r = group_rows_by_key(keys, kInnerCols, {}, inner_source);
        ASSERT_FALSE(r.has_value()) << extra;
        EXPECT_EQ(r.error().message(), "evaluation error: division by zero");
    }
}

TEST(JoinAggregationSteps, BuildColumnsMapToTheirKeptPositions) {
    // Probe width 3; the build table keeps its columns 4, 1 and 2.
    const std::vector<size_t> used{0, 2, 4, 5, 7}, kept{4, 1, 2};
    // Positions from 3 on belong to the build side: 7 is build column 4, kept at position 0, so it
    // maps to {7, 0}. Positions 0 and 2 are probe columns and are left out.
    EXPECT_EQ(map_build_columns(used, 3, kept),
              (std::vector<std::pair<size_t, size_t>>{{4, 1}, {5, 2}, {7, 0}}));
    EXPECT_TRUE(map_build_columns(std::vector<size_t>{0, 1}, 3, kept).empty());
    // Position 6 is build column 3, which was not kept; this must end the process rather than map
    // to another column.
    EXPECT_DEATH(map_build_columns(std::vector<size_t>{6}, 3, kept), "used right columns were added to rkeep");

    const InputColumns scope{{"p", "a", SqlType::Int}, {"p", "b", SqlType::Text}, {"b", "c", SqlType::Double}};
    // The copy follows the order of the requested positions, not the scope's order.
    auto copied = copy_scope_columns(scope, std::vector<size_t>{2, 0});
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].name, "c");
    EXPECT_EQ(copied[1].name, "a");
    std::vector<std::pair<PlanExpr, PlanExpr>> pairs;
    pairs.emplace_back(PlanExpr::column("a", "p"), PlanExpr::column("c", "b"));
    auto bound = bind_build_keys(pairs, copied);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->size(), 1u);
    // One unknown build column makes the whole binding fail, although the first pair still
    // resolves.
    pairs.emplace_back(PlanExpr::column("a", "p"), PlanExpr::column("zz", "b"));
    EXPECT_FALSE(bind_build_keys(pairs, copied).has_value());
}

}  // namespace
}  // namespace sql::executor
