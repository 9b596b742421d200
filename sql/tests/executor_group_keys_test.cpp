/*
 * Checks that grouping keys which compare equal also hash equal, whether a key is an owned Value
 * or is read through a BorrowedKey. The first test hashes single values with hash_group_key. The
 * second compares OwnedKeyColumn and BorrowedKeyColumn rows with owned values, then checks that
 * both forms of a key give the same hash, since a lookup compares only keys whose hashes agree.
 */
#include "sql/src/executor_group_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace sql::executor {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value D(double v) { return Value::real(v); }
Value Dec(i128 m, uint32_t s) { return Value::decimal(Decimal{m, s}); }
Value T(std::string s) { return Value::text(std::move(s)); }

// The hash is folded into a running state passed by reference, so each call starts from zero to
// make two results comparable.
uint64_t hash_of(const Value& v) {
    uint64_t s = 0;
    return hash_group_key(v, s);
}

TEST(GroupKeyHash, EqualValuesHashAlikeAndKindsStayApart) {
    EXPECT_EQ(hash_of(Value()), 0u);
    EXPECT_EQ(hash_of(T("")), hash_of(T("")));
    EXPECT_NE(hash_of(T("ab")), hash_of(Value::bytes("ab")));
    EXPECT_EQ(hash_of(I(1)), hash_of(D(1.0)));
    // Mantissa 100 with scale 2 is 1.00, so the scale must not reach the hash on its own.
    EXPECT_EQ(hash_of(I(1)), hash_of(Dec(100, 2)));
    EXPECT_EQ(hash_of(I(1)), hash_of(Value::timestamp(1)));
    EXPECT_EQ(hash_of(D(0.0)), hash_of(D(-0.0)));
    EXPECT_EQ(hash_of(D(std::nan(""))), hash_of(D(-std::nan(""))));
    // Distinct numbers spread: DOUBLE and DECIMAL keys do not all land on one hash.
    EXPECT_NE(hash_of(D(1.5)), hash_of(D(2.5)));
    EXPECT_NE(hash_of(Dec(15, 1)), hash_of(Dec(25, 1)));
}

// The fast road's keys equal what grouping calls equal: INT 1 meets DOUBLE 1.0, NaN meets NaN,
// DECIMAL 1.0 meets 1.00; TEXT never meets BLOB.
TEST(GroupKeyColumns, OwnedAndBorrowedAgreeWithTheExactOrder) {
    const double nan = std::nan("");
    std::vector<Value> owned = {I(1), D(nan), Dec(10, 1), T("ab")};
    OwnedKeyColumn col(owned);
    EXPECT_TRUE(col.key_eq(0, D(1.0)));
    EXPECT_TRUE(col.key_eq(1, D(nan)));
    EXPECT_TRUE(col.key_eq(2, Dec(100, 2)));
    EXPECT_FALSE(col.key_eq(3, Value::bytes("ab")));

    std::string bytes = "ab";
    // A borrowed DECIMAL is 20 bytes: the 16-byte mantissa, then the 4-byte scale, both in the
    // machine's own byte order. Here -125 with scale 2 stands for -1.25.
    std::string dec_bytes(20, '\0');
    const i128 m = -125;
    const uint32_t scale = 2;
    std::memcpy(dec_bytes.data(), &m, 16);
    std::memcpy(dec_bytes.data() + 16, &scale, 4);
    std::vector<BorrowedKey> borrowed(5);
    borrowed[0].tag = BorrowedKey::Tag::Text;
    borrowed[0].bytes = bytes;
    borrowed[1].tag = BorrowedKey::Tag::Int;
    borrowed[1].i = 1;
    borrowed[2].tag = BorrowedKey::Tag::Timestamp;
    borrowed[2].i = 5;
    borrowed[3].tag = BorrowedKey::Tag::Bool;
    borrowed[3].b = true;
    borrowed[4].tag = BorrowedKey::Tag::Decimal;
    borrowed[4].bytes = dec_bytes;
    BorrowedKeyColumn bc(borrowed);
    const std::vector<Value> as_owned = {T("ab"), I(1), Value::timestamp(5), Value::boolean(true), Dec(-125, 2)};
    for (size_t r = 0; r < borrowed.size(); ++r) {
        EXPECT_TRUE(bc.key_eq(r, as_owned[r])) << r;
        EXPECT_TRUE(bc.key_to_owned(r).same_as(as_owned[r])) << r;
        // Both states start at zero; a different seed would make equal keys look unequal.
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
