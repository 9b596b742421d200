// Build rows of the fused join: runs absorbed in run order keep their rows in order with gaps
// after partly filled blocks, values outlive the runs and pools they came from, and the key
// partitions over them chain exactly the rows a flat buffer of the same rows chains.
#include "sql/src/exec/join/join_build.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sql/src/exec/join/join.h"

namespace sql::executor {
namespace {

using parser::PlanExpr;

constexpr size_t B = BuildRows::kBlockRows;
const std::vector<size_t> kKeepBoth = {0, 1};

Value I(int64_t v) { return Value::integer(v); }

// Run r holds counts[r] rows (key, text): key = a running number, text naming it.
std::vector<BuildRows> runs_of(const std::vector<size_t>& counts, const std::shared_ptr<BlockPool>& pool,
                               int64_t& next) {
    std::vector<BuildRows> runs;
    for (size_t n : counts) {
        runs.emplace_back(2, pool);
        for (size_t i = 0; i < n; ++i, ++next) {
            const std::vector<Value> row = {I(next % 50), Value::text("row " + std::to_string(next))};
            runs.back().append(row, kKeepBoth);
        }
    }
    return runs;
}

// The rows held, in index order, as text.
std::vector<std::string> rows_of(const BuildRows& b) {
    std::vector<std::string> out;
    for (size_t r = 0; r < b.index_end(); ++r) {
        if (!b.holds(r)) continue;
        std::string line;
        for (size_t c = 0; c < b.width(); ++c) {
            Value scratch;
            line += (c ? "|" : "") + b.cell(r, c, scratch).debug();
        }
        out.push_back(line);
    }
    return out;
}

TEST(BuildRows, AbsorbedRunsKeepRunOrderWithGapsAfterPartBlocks) {
    // Empty runs, a run of exactly one block, runs ending inside a block, a run over two blocks.
    const std::vector<size_t> counts = {3, 0, B, B + 5, 0, 1, 2 * B - 1};
    auto pool = std::make_shared<BlockPool>(2, 2);  // too small: later slabs are taken on demand
    int64_t next = 0;
    auto runs = runs_of(counts, pool, next);
    BuildRows all(2, pool);
    for (BuildRows& r : runs) all.absorb(std::move(r));
    for (const BuildRows& r : runs) EXPECT_EQ(r.count(), 0u);

    size_t total = 0;
    for (size_t n : counts) total += n;
    EXPECT_EQ(all.count(), total);
    std::vector<std::string> expected;
    for (int64_t i = 0; i < next; ++i)
        expected.push_back(I(i % 50).debug() + "|" + Value::text("row " + std::to_string(i)).debug());
    EXPECT_EQ(rows_of(all), expected);
    // Every non-empty run starts a block: 3 rows, then B, then B + 5 (two blocks), 1, 2B - 1.
    for (size_t r : {size_t{0}, B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B}) EXPECT_TRUE(all.holds(r)) << r;
    for (size_t r : {size_t{3}, B - 1, 3 * B + 5, 4 * B + 1, 7 * B - 1}) EXPECT_FALSE(all.holds(r)) << r;
    EXPECT_EQ(all.index_end(), 7 * B - 1);
}

// Cells without a heap part come back with their kind and payload bit for bit; a column whose
// cells start carrying TEXT, BLOB or DECIMAL in the middle of a block keeps its earlier cells.
TEST(BuildRows, EveryKindComesBackAsAppended) {
    const std::vector<Value> kinds = {Value(),
                                      I(-9223372036854775807 - 1),
                                      Value::real(-0.0),
                                      Value::real(std::numeric_limits<double>::quiet_NaN()),
                                      Value::boolean(true),
                                      Value::boolean(false),
                                      Value::timestamp(1700000000123),
                                      Value::text("t"),
                                      Value::bytes(std::string("\0b", 2)),
                                      Value::decimal(Decimal{12345, 2}),
                                      I(7)};
    BuildRows b(3);
    std::vector<std::vector<Value>> appended;
    for (size_t i = 0; i < B + 40; ++i) {
        // Column 0 is compact throughout, column 1 turns whole at row 600, column 2 cycles kinds.
        std::vector<Value> row = {I(static_cast<int64_t>(i)), i < 600 ? Value::real(i * 0.5) : kinds[i % kinds.size()],
                                  kinds[i % kinds.size()]};
        b.append(row, std::vector<size_t>{0, 1, 2});
        appended.push_back(row);
    }
    ASSERT_EQ(b.count(), appended.size());
    for (size_t r = 0; r < appended.size(); ++r) {
        for (size_t c = 0; c < 3; ++c) {
            Value scratch;
            const Value& v = b.cell(r, c, scratch);
            EXPECT_TRUE(v.same_as(appended[r][c])) << r << "," << c << ": " << v.debug();
        }
    }
}

TEST(BuildRows, ValuesOutliveTheRunsAndPoolsTheyCameFrom) {
    BuildRows kept;
    {
        int64_t next = 0;
        auto first = runs_of({B + 3}, std::make_shared<BlockPool>(2, 1), next);
        auto second = runs_of({7}, std::make_shared<BlockPool>(2, 1), next);
        kept.absorb(std::move(first[0]));
        kept.absorb(std::move(second[0]));
        BuildRows moved = std::move(kept);
        kept = std::move(moved);
    }
    ASSERT_EQ(kept.count(), B + 10);
    Value scratch;
    EXPECT_EQ(kept.cell(2 * B + 6, 1, scratch).as_text(), "row " + std::to_string(B + 9));
    EXPECT_FALSE(kept.holds(B + 3));
}

// Chains over build rows with gaps equal the chains over the same rows packed flat, mapped
// through the index each row got: dense and hash forms, a key that is not a plain column.
TEST(BuildRows, KeyPartitionsChainTheRowsAFlatBufferChains) {
    const InputColumns cols = {{"b", "k", SqlType::Int}, {"b", "s", SqlType::Text}};
    auto pool = std::make_shared<BlockPool>(2, 4);
    int64_t next = 0;
    auto runs = runs_of({5, B + 2, 40}, pool, next);
    BuildRows blocks(2, pool);
    for (BuildRows& r : runs) blocks.absorb(std::move(r));

    MaterializedSource flat;
    flat.width = 2;
    std::vector<int32_t> index_of;  // flat row -> build index
    for (size_t r = 0; r < blocks.index_end(); ++r) {
        if (!blocks.holds(r)) continue;
        std::vector<Value> row;
        blocks.row_values(r, row);
        flat.values.insert(flat.values.end(), row.begin(), row.end());
        index_of.push_back(static_cast<int32_t>(r));
        ++flat.rows;
    }
    auto mapped = [&](int32_t i) { return i < 0 ? i : index_of[static_cast<size_t>(i)]; };
    const std::vector<std::vector<PlanExpr>> key_sets = {
        {PlanExpr(PlanExpr::Col{0})},
        {PlanExpr::binary(parser::BinOp::Mul, PlanExpr(PlanExpr::Col{0}), PlanExpr(PlanExpr::Col{0}))},
        {PlanExpr(PlanExpr::Col{1})},
        {PlanExpr(PlanExpr::Col{0}), PlanExpr(PlanExpr::Col{1})},
    };
    for (const auto& keys : key_sets) {
        auto a = group_rows_by_key(keys, cols, {}, flat);
        auto b = group_rows_by_key(keys, cols, {}, blocks);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->index(), b->index());
        auto next_of = [](const KeyPartitions& k) -> const std::vector<int32_t>& {
            if (const auto* d = std::get_if<DensePartitions>(&k)) return d->next;
            return std::get<HashPartitions>(k).next;
        };
        const std::vector<int32_t>& next_a = next_of(*a);
        const std::vector<int32_t>& next_b = next_of(*b);
        ASSERT_EQ(next_b.size(), blocks.index_end());
        for (size_t i = 0; i < flat.rows; ++i)
            EXPECT_EQ(next_b[static_cast<size_t>(index_of[i])], mapped(next_a[i]));
        if (const auto* d = std::get_if<DensePartitions>(&*a)) {
            const auto& e = std::get<DensePartitions>(*b);
            EXPECT_EQ(d->min, e.min);
            ASSERT_EQ(d->first.size(), e.first.size());
            for (size_t s = 0; s < d->first.size(); ++s) EXPECT_EQ(e.first[s], mapped(d->first[s]));
        } else {
            const auto& ha = std::get<HashPartitions>(*a).chains;
            const auto& hb = std::get<HashPartitions>(*b).chains;
            ASSERT_EQ(ha.size(), hb.size());
            for (const auto& [key, ends] : ha) {
                auto it = hb.find(key);
                ASSERT_NE(it, hb.end());
                EXPECT_EQ(it->second.first, mapped(ends.first));
                EXPECT_EQ(it->second.second, mapped(ends.second));
            }
        }
    }
}

}  // namespace
}  // namespace sql::executor
