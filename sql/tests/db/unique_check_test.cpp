/*
 * Runs lists of write-ahead-log records against committed table stores and checks which ones the
 * uniqueness recheck accepts. The table-driven test builds a new store for each case, passes it
 * with the list to recheck_unique, and compares success or the exact error text. The later tests
 * change the store first, by adding a column or a second decimal of equal value, and then run the
 * same recheck. The last one also asks the store directly through check_unique, before and after a
 * delete.
 */
#include <gtest/gtest.h>

#include "sql/src/db/database.h"

namespace sql {
namespace {

Column col(std::string name, SqlType t, bool unique = false) {
    Column c;
    c.name = std::move(name);
    c.type = t;
    // Nullable even when unique, so fixture rows and cases can leave name or amount NULL.
    c.nullable = true;
    c.unique = unique;
    return c;
}

// The number is m divided by ten to the power of scale: dec(10, 1) is 1.0 and dec(100, 2) is 1.00,
// equal in size but stored differently.
Value dec(i128 m, uint32_t scale) { return Value::decimal(Decimal{m, scale}); }
Value I(int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

// users(id INT PRIMARY KEY, name TEXT UNIQUE, amount DECIMAL UNIQUE) holding rows 1..3.
std::map<std::string, TableStore> users_with_rows() {
    Column id = col("id", SqlType::Int);
    id.primary_key = true;
    Table t{"users", {id, col("name", SqlType::Text, true), col("amount", SqlType::Decimal, true)}, {}};
    std::map<std::string, TableStore> stores;
    // Runs once, with disk false. A further value in the list would add no second store, because
    // emplace keeps the existing entry for "users".
    for (bool disk : {false}) stores.emplace("users", TableStore::create(t, disk));
    TableStore& s = stores.at("users");
    // Row 1 alone has an amount, 1.0. Rows 2 and 3 both hold NULL there, so the fixture itself
    // already repeats NULL in a UNIQUE column.
    s.apply_insert(1, {I(1), T("ann"), dec(10, 1)});
    s.apply_insert(2, {I(2), T("bob"), Value()});
    s.apply_insert(3, {I(3), Value(), Value()});
    return stores;
}

WalRecord ins(uint64_t row, Row cells) { return WalRecord::insert("users", row, std::move(cells)); }
WalRecord del(uint64_t row) { return WalRecord::remove("users", row); }

// Ends the messages expected from recheck_unique; the direct check_unique message in the last test
// lacks it and names the column instead.
const std::string kSuffix = " (committed by another writer while this transaction was open)";

TEST(RecheckUnique, ListsAgainstCommittedRowsAndEachOther) {
    struct Case {
        const char* what;
        // Order matters: deleting row 1 before reusing its key passes, while the reverse order
        // fails.
        std::vector<WalRecord> list;
        std::string error;  // empty: accepted
    };
    // An insert with an existing row number replaces that row and frees its old values. In the
    // accepted swap, row 1 moves to "tmp", row 2 takes "ann" and gives up "bob", then row 1 takes
    // "bob". Without the first step, row 2 asks for "ann" while row 1 still holds it. The created,
    // dropped and too-wide cases reuse id 1 and "ann", which would clash if they were tested.
    const std::vector<Case> cases = {
        {"new row takes a committed key", {ins(9, {I(2), T("x"), Value()})},
         "duplicate key: PRIMARY KEY value Int(2) already exists in users" + kSuffix},
        {"rewrite keeps its own keys", {ins(1, {I(1), T("ann"), dec(10, 1)})}, ""},
        {"delete then take the key", {del(1), ins(9, {I(1), T("ann"), Value()})}, ""},
        {"take the key then delete", {ins(9, {I(1), T("new"), Value()}), del(1)},
         "duplicate key: PRIMARY KEY value Int(1) already exists in users" + kSuffix},
        {"swap keys, freeing write first",
         {ins(1, {I(1), T("tmp"), Value()}), ins(2, {I(2), T("ann"), Value()}), ins(1, {I(1), T("bob"), Value()})},
         ""},
        {"swap keys, taking write first", {ins(2, {I(2), T("ann"), Value()}), ins(1, {I(1), T("bob"), Value()})},
         "duplicate key: UNIQUE value Text(\"ann\") already exists in users" + kSuffix},
        {"two rows of the list share a UNIQUE value",
         {ins(8, {I(8), T("cy"), Value()}), ins(9, {I(9), T("cy"), Value()})},
         "duplicate key: UNIQUE value Text(\"cy\") already exists in users" + kSuffix},
        {"NULL twice in a UNIQUE column", {ins(8, {I(8), Value(), Value()}), ins(9, {I(9), Value(), Value()})}, ""},
        {"a key freed inside the list is free again",
         {ins(8, {I(8), T("cy"), Value()}), ins(8, {I(8), T("dee"), Value()}), ins(9, {I(9), T("cy"), Value()})}, ""},
        {"UNIQUE DECIMAL of another scale is another value", {ins(9, {I(9), Value(), dec(100, 2)})}, ""},
        {"UNIQUE DECIMAL 1.0 and 1.00 within the list",
         {ins(8, {I(8), Value(), dec(20, 1)}), ins(9, {I(9), Value(), dec(200, 2)})}, ""},
        {"PRIMARY KEY compares by value", {ins(9, {I(9), Value(), Value()}), ins(10, {I(9), Value(), Value()})},
         "duplicate key: PRIMARY KEY value Int(9) already exists in users" + kSuffix},
        {"table created in the list is not tested",
         {WalRecord::create_table(Table{"users", {}, {}}), ins(9, {I(1), T("ann"), Value()})}, ""},
        {"table dropped in the list is not tested",
         {WalRecord::drop_table("users"), ins(9, {I(1), T("ann"), Value()})}, ""},
        {"unknown table", {WalRecord::insert("nobody", 1, {I(1)})}, ""},
        {"row wider than the table is not tested", {ins(9, {I(1), T("ann"), Value(), Value()})}, ""},
    };
    for (const Case& c : cases) {
        auto stores = users_with_rows();
        auto r = SqlDatabase::recheck_unique(stores, c.list);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message());
        } else {
            // Stops the whole test here, since error() has nothing to return when the recheck
            // succeeded.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), c.error) << c.what;
        }
    }
}

// A row written before a concurrent ADD COLUMN carries fewer cells than the table now has: it
// is checked as it will read, not skipped.
TEST(RecheckUnique, ShortRowsAfterAddColumnAreWidenedAndChecked) {
    auto stores = users_with_rows();
    TableStore& s = stores.at("users");
    s.definition.columns.push_back(col("extra", SqlType::Int, true));
    // The definition changed in place, so the layout and then the indexes are rebuilt to match it
    // before the recheck uses them.
    s.rebuild_column_layout();
    ASSERT_TRUE(s.rebuild_indexes());
    // Three cells against four columns; id 3 belongs to committed row 3, so the short row must
    // still be refused.
    auto r = SqlDatabase::recheck_unique(stores, std::vector{ins(9, {I(3), T("zed"), Value()})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "duplicate key: PRIMARY KEY value Int(3) already exists in users" + kSuffix);
    // With a free id the same short row passes: its missing "extra" cell is no duplicate, though
    // that column is UNIQUE.
    EXPECT_TRUE(SqlDatabase::recheck_unique(stores, std::vector{ins(9, {I(9), T("zed"), Value()})}));
}

// 1.0 (row A), then 1.00 (row B) in one UNIQUE DECIMAL column: both are held, and a third row
// with 1.0 is refused although B's 1.00 is what the in-memory entry would show first.
TEST(RecheckUnique, EveryOrderEqualUniqueHolderCounts) {
    auto stores = users_with_rows();
    TableStore& s = stores.at("users");
    s.apply_insert(4, {I(4), Value(), dec(100, 2)});
    // Id 9 is free and the name is NULL, so amount is the one column that can clash, with row 1.
    auto r = SqlDatabase::recheck_unique(stores, std::vector{ins(9, {I(9), Value(), dec(10, 1)})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "duplicate key: UNIQUE value Decimal(Decimal { mantissa: 10, scale: 1 }) already exists in users" +
                  kSuffix);
    auto direct = s.check_unique({I(9), Value(), dec(10, 1)}, std::nullopt);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(),
              "duplicate key: UNIQUE value Decimal(Decimal { mantissa: 10, scale: 1 }) already exists in users.amount");
    // Deleting A leaves B's holder in place and frees 1.0.
    s.apply_delete(1);
    EXPECT_TRUE(s.check_unique({I(9), Value(), dec(10, 1)}, std::nullopt));
    // Row 4 still holds 1.00, so the delete removed row 1's entry and not its equal-valued
    // neighbour.
    EXPECT_FALSE(s.check_unique({I(9), Value(), dec(100, 2)}, std::nullopt));
}

}  // namespace
}  // namespace sql
