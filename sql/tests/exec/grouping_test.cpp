/*
 * Checks how joined tuples are split into groups by key, and the equality and hashing of single
 * keys that such grouping depends on. The grouping tests build a JoinedRowSet by hand, pass it
 * with key expressions and an evaluator to group_tuples, and compare the result: lists of tuple
 * indices, ordered by each group's first tuple. The later tests leave out tuples and compare key
 * values directly, first by hash, then through the owned and borrowed column forms. Equality
 * crosses numeric kinds, so hashes must too.
 */
#include "sql/src/exec/agg/grouping.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sql::executor {
namespace {

using P = PlanExpr;

Value I(int64_t v) { return Value::integer(v); }
Value D(double v) { return Value::real(v); }
Value Dec(i128 m, uint32_t s) { return Value::decimal(Decimal{m, s}); }
Value T(std::string s) { return Value::text(std::move(s)); }

// One source of one column holding `keys`, each row its own tuple.
JoinedRowSet one_column(std::vector<Value> keys) {
    JoinedRowSet set;
    MaterializedSource s;
    s.width = 1;
    // The count is taken before the move on the next line, which leaves keys without dependable
    // contents.
    s.rows = keys.size();
    s.values = std::move(keys);
    push_join_source(set, std::move(s));
    for (uint32_t r = 0; r < set.sources[0].rows; ++r) set.rows.push_back(r);
    return set;
}

// Yields NULL for every tuple, so a test with plain column keys passes only if group_tuples reads
// the column itself: keys 1 and 2 sent through here would both become NULL and share one group.
TupleKeyEval no_eval() {
    return [](const PlanExpr&, size_t) -> SqlResult<Value> { return Value(); };
}

GroupList group_by_col0(const JoinedRowSet& set) {
    std::vector<PlanExpr> keys = {P(P::Col{0})};
    auto g = group_tuples(set, keys, no_eval());
    EXPECT_TRUE(g);
    return g ? *g : GroupList{};
}

TEST(GroupTuples, EmptyInputs) {
    auto none = group_tuples(one_column({}), {}, no_eval());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, GroupList{{}});  // aggregate without GROUP BY over no rows: one empty group
    EXPECT_EQ(group_by_col0(one_column({})), GroupList{});
    auto all = group_tuples(one_column({I(1), I(2)}), {}, no_eval());
    EXPECT_EQ(*all, (GroupList{{0, 1}}));
}

TEST(GroupTuples, GroupsByValueOrderInOrderOfFirstAppearance) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<Value> keys;
        GroupList groups;
    };
    // Numbers in groups are tuple positions, not key values. Dec(100, 2) means 100 / 10^2 = 1.00,
    // so it joins I(1) and D(1.0).
    const std::vector<Case> cases = {
        {"first appearance", {T("b"), T("a"), T("b"), T("c")}, {{0, 2}, {1}, {3}}},
        {"NULLs together", {Value(), I(1), Value()}, {{0, 2}, {1}}},
        {"numbers across kinds", {I(1), D(1.0), Dec(100, 2), Value::timestamp(1), I(2)}, {{0, 1, 2, 3}, {4}}},
        {"signed zeros", {D(0.0), D(-0.0), I(0)}, {{0, 1, 2}}},
        {"NaN apart from numbers, together", {D(nan), I(0), D(nan)}, {{0, 2}, {1}}},
        {"DECIMAL scales", {Dec(10, 1), Dec(100, 2), Dec(1, 0)}, {{0, 1, 2}}},
        {"text is not a number", {T("1"), I(1)}, {{0}, {1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(group_by_col0(one_column(c.keys)), c.groups) << c.what;
}

TEST(GroupTuples, NullExtendedSideGroupsWithNulls) {
    JoinedRowSet set = one_column({I(1), I(2)});
    MaterializedSource right;
    right.width = 1;
    right.rows = 1;
    right.values = {Value()};
    push_join_source(set, std::move(right));
    // With two sources a tuple takes two entries, one row index per source, so these four entries
    // replace the two set by one_column and still make two tuples.
    set.rows = {0, 0, 1, kAbsentRow};  // (left 0, right 0 holding NULL), (left 1, no right row)
    // Columns are numbered across the sources: the left one has width 1, so column 1 is the right
    // side's only column.
    std::vector<PlanExpr> keys = {P(P::Col{1})};
    auto g = group_tuples(set, keys, no_eval());
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (GroupList{{0, 1}}));
}

TEST(GroupTuples, ComputedKeysAndErrors) {
    JoinedRowSet set = one_column({I(1), I(2), I(3), I(4)});
    InputColumns cols = {{"t", "a", SqlType::Int}};
    // The keys are 1, 0, 1, 0 for the values 1 to 4, hence groups {0, 2} and {1, 3}.
    std::vector<PlanExpr> keys = {P::binary(parser::BinOp::Mod, P(P::Col{0}), P::literal(I(2)))};
    auto g = group_tuples(set, keys, tuple_key_evaluator(set, cols, {}));
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (GroupList{{0, 2}, {1, 3}}));

    auto failing = [](const PlanExpr&, size_t t) -> SqlResult<Value> {
        // Tuples 0 and 1 get a key before this fails, so the error has to replace the groups
        // already begun.
        if (t == 2) return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "boom"));
        return Value();
    };
    auto e = group_tuples(set, keys, failing);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "evaluation error: boom");

    std::vector<PlanExpr> far = {P(P::Col{5})};
    auto oob = group_tuples(set, far, no_eval());
    ASSERT_FALSE(oob);
    EXPECT_EQ(oob.error().message(), "evaluation error: bound column 5 out of range");
}

uint64_t hash_of(const Value& v) {
    uint64_t s = 0;
    return hash_group_key(v, s);
}

TEST(GroupKeyHash, EqualValuesHashAlikeAndKindsStayApart) {
    EXPECT_EQ(hash_of(Value()), 0u);
    EXPECT_EQ(hash_of(T("")), mix_key_word(0, 3));
    EXPECT_NE(hash_of(T("ab")), hash_of(Value::bytes("ab")));
    EXPECT_EQ(hash_of(I(1)), hash_of(D(1.0)));
    EXPECT_EQ(hash_of(I(1)), hash_of(Dec(100, 2)));
    EXPECT_EQ(hash_of(I(1)), hash_of(Value::timestamp(1)));
    // -700000000000 / 10^11 is -7, so the scale and trailing zeros must not influence the hash.
    EXPECT_EQ(hash_of(I(-7)), hash_of(Dec(-700000000000, 11)));
    EXPECT_EQ(hash_of(D(0.0)), hash_of(D(-0.0)));
    // Distinct numbers spread: DOUBLE and DECIMAL keys no longer all land on one hash.
    EXPECT_NE(hash_of(D(1.5)), hash_of(D(2.5)));
    EXPECT_NE(hash_of(Dec(15, 1)), hash_of(Dec(25, 1)));
}

TEST(GroupKeyColumns, OwnedAndBorrowedAgreeWithTheExactOrder) {
    const double nan = std::nan("");
    std::vector<Value> owned = {I(1), D(nan), Dec(10, 1), T("ab")};
    OwnedKeyColumn col(owned);
    EXPECT_TRUE(col.key_eq(0, D(1.0)));
    // NaN matches NaN as a key, unlike with the C++ == operator; otherwise every NaN row would
    // form its own group.
    EXPECT_TRUE(col.key_eq(1, D(nan)));
    EXPECT_TRUE(col.key_eq(2, Dec(100, 2)));
    EXPECT_FALSE(col.key_eq(3, Value::bytes("ab")));

    std::string bytes = "ab";
    std::vector<BorrowedKey> borrowed(4);
    borrowed[0].tag = BorrowedKey::Tag::Text;
    borrowed[0].bytes = bytes;
    borrowed[1].tag = BorrowedKey::Tag::Int;
    borrowed[1].i = 1;
    borrowed[2].tag = BorrowedKey::Tag::Timestamp;
    borrowed[2].i = 5;
    borrowed[3].tag = BorrowedKey::Tag::Bool;
    borrowed[3].b = true;
    BorrowedKeyColumn bc(borrowed);
    // Must stay parallel to borrowed, since the loop compares the two entry by entry.
    const std::vector<Value> as_owned = {T("ab"), I(1), Value::timestamp(5), Value::boolean(true)};
    for (size_t r = 0; r < borrowed.size(); ++r) {
        EXPECT_TRUE(bc.key_eq(r, as_owned[r])) << r;
        // key_eq also accepts 1.0 for the integer 1, as checked below, so it cannot show that the
        // kind survives the conversion.
        EXPECT_TRUE(bc.key_to_owned(r).same_as(as_owned[r])) << r;
        uint64_t a = 0, b = 0;
        bc.key_hash(r, a);
        hash_group_key(as_owned[r], b);
        EXPECT_EQ(a, b) << r;
    }
    EXPECT_FALSE(bc.key_eq(0, Value::bytes("ab")));
    EXPECT_TRUE(bc.key_eq(1, D(1.0)));
}

}  // namespace
}  // namespace sql::executor
