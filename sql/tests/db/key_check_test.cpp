/*
 * These tests drive a TableStore directly rather than through SQL: how keys are spelled in
 * messages, which values count as equal, when a primary or unique key is refused, and how a
 * caller's row is fitted to the stored layout. Each test builds its own rows or table from small
 * column and value helpers, so nothing carries over from one test to another. Inside the
 * duplicate-key test the order matters, because the later checks depend on a row that is inserted,
 * overwritten in memory and then deleted.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "sql/src/storage/table_store.h"

namespace sql {
namespace {

Column col(std::string name, SqlType t, bool unique = false) {
    Column c;
    c.name = std::move(name);
    c.type = t;
    c.nullable = true;
    c.unique = unique;
    return c;
}

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

TEST(KeyChecks, RenderKey) {
    const Row row = {I(1), T("a\nb"), Value()};
    EXPECT_EQ(render_key(std::vector<size_t>{0}, row), "Int(1)");
    EXPECT_EQ(render_key(std::vector<size_t>{0, 1}, row), "(Int(1), Text(\"a\\nb\"))");
    // Cells follow the order of the index list, not of the row, and NULL is spelled out like any
    // other value.
    EXPECT_EQ(render_key(std::vector<size_t>{2, 0}, row), "(Null, Int(1))");
}

TEST(KeyChecks, StructuralEquality) {
    EXPECT_TRUE(structurally_equal(Value::real(0.0), Value::real(-0.0)));
    EXPECT_FALSE(structurally_equal(Value::real(std::nan("")), Value::real(std::nan(""))));
    EXPECT_FALSE(structurally_equal(I(1), Value::real(1.0)));
    // Both are 1.0 in value, but mantissa and scale differ (10 at scale 1, 100 at scale 2), so
    // they are not structurally equal.
    EXPECT_FALSE(structurally_equal(Value::decimal({10, 1}), Value::decimal({100, 2})));
    EXPECT_TRUE(structurally_equal(Value(), Value()));
}

TEST(KeyChecks, DuplicatesExclusionStaleEntriesAndDecimalKeys) {
    Column id = col("id", SqlType::Decimal);
    id.primary_key = true;
    TableStore s = TableStore::create(Table{"t", {id, col("u", SqlType::Decimal, true)}, {}}, false);
    s.apply_insert(1, {Value::decimal({10, 1}), Value::decimal({10, 1})});
    // PRIMARY KEY compares by value: 1.00 is taken; UNIQUE compares structurally: 1.00 is free.
    auto pk = s.check_unique({Value::decimal({100, 2}), Value()}, std::nullopt);
    ASSERT_FALSE(pk);
    EXPECT_EQ(pk.error().message(),
              "duplicate key: PRIMARY KEY value Decimal(Decimal { mantissa: 100, scale: 2 }) already exists in t");
    EXPECT_TRUE(s.check_unique({Value::decimal({2, 0}), Value::decimal({100, 2})}, std::nullopt));
    // Rewriting row 1 with its own keys passes only when row 1 is the excluded one.
    EXPECT_TRUE(s.check_unique({Value::decimal({10, 1}), Value::decimal({10, 1})}, 1));
    // Row 1 holds the key 1.0 and the excluded row is 2, so the conflict stands.
    EXPECT_FALSE(s.check_unique({Value::decimal({10, 1}), Value()}, 2));
    // A stale in-memory entry (its row rewritten underneath) never refuses.
    s.mem_rows[1] = {Value::decimal({5, 0}), Value::decimal({5, 0})};
    EXPECT_TRUE(s.check_unique({Value::decimal({10, 1}), Value::decimal({10, 1})}, std::nullopt));
    s.apply_delete(1);
    EXPECT_FALSE(s.find_primary_key(IndexKey(Value::decimal({5, 0}))));
}

TEST(KeyChecks, PrepareRowConvertsValidatesAndSpreadsOverDroppedSlots) {
    Column gone = col("gone", SqlType::Int);
    gone.dropped = true;
    Column n = col("n", SqlType::Int);
    n.nullable = false;
    TableStore s = TableStore::create(Table{"t", {n, gone, col("d", SqlType::Double)}, {}}, false);
    // Two values serve three slots: they go to n and d in order, the dropped slot between them
    // becomes NULL, and the integer 2 is converted to Double.
    auto row = s.prepare_row({I(1), I(2)});
    ASSERT_TRUE(row);
    ASSERT_EQ(row->size(), 3u);
    EXPECT_TRUE((*row)[1].is_null());
    EXPECT_EQ((*row)[2].kind(), Value::Kind::Double);
    auto bad = s.prepare_row({Value(), I(2)});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "schema mismatch: column n is NOT NULL but got NULL");
    EXPECT_FALSE(s.prepare_row({I(1)}));
}

}  // namespace
}  // namespace sql
