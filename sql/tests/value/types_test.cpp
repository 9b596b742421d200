/*
 * Checks the value type from ordering to storage: how values compare, print, copy and move, and
 * how rows of them become bytes and return. Ordering ranks the class first and then the value
 * within it, with all numbers in one class, and index keys build on it cell by cell. Encoded rows
 * do not store their cell count, so each decode takes it from the caller and reports bytes that do
 * not fit it. The decoders must agree on what is corrupt, whereas skipping a cell only measures
 * it.
 */
#include "sql/src/storage/cells.h"
#include "sql/src/value/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace sql {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value B(std::string s) { return Value::bytes(std::move(s)); }
Value D(i128 m, uint32_t s) { return Value::decimal(Decimal{m, s}); }

// Reduces an ordering to -1, 0 or 1, so that a test can negate it to get the result for swapped
// operands.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// The classes rise from NULL through booleans, numbers and text to bytes, so even an empty text is
// above a number and an empty blob above a text. Text compares by code, which puts "B" before "a".
TEST(ValueOrder, ClassesAndWithinClass) {
    // Each entry is strictly less than the next.
    std::vector<Value> ascending = {Value(), Value::boolean(false), Value::boolean(true), I(-1000000), T(""),
                                    T("B"), T("a"), T("ab"), T("abc"), T("b"), B(""), B("\x01")};
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_EQ(sign(ascending[i].cmp(ascending[i + 1])), -1) << ascending[i].debug() << " " << ascending[i + 1].debug();
        EXPECT_EQ(sign(ascending[i + 1].cmp(ascending[i])), 1);
    }
}

TEST(ValueOrder, NumbersCompareByValue) {
    // INT64_MAX becomes 2^63 as a double, hence its equality with 9223372036854775808.0. 0.1 + 0.2
    // gives the double just above the one for 0.3, so decimal 0.3 is less. The decimal 10^-300
    // must stay above zero although 10^300 does not fit 128 bits, and scales near UINT32_MAX must
    // be ordered without building such powers.
    struct Case {
        Value a, b;
        int expect;
    } cases[] = {
        {I(1), F(1.0), 0},
        {I(1), D(100, 2), 0},
        {F(1.0), D(100, 2), 0},
        {I(2), D(199, 2), 1},
        {D(1, 1), D(10, 2), 0},
        {Value::timestamp(0), I(0), 0},
        {I(3), I(4), -1},
        // Integers beyond 2^53 keep their identity: they are distinct keys.
        {I(9007199254740993), I(9007199254740992), 1},
        {Value::timestamp(9007199254740993), Value::timestamp(9007199254740992), 1},
        {D(9007199254740993, 0), I(9007199254740992), 1},
        // A DOUBLE against any number compares through doubles: a decimal literal equals the
        // double it denotes, and an integer equals the double it rounds to.
        {D(1, 1), F(0.1), 0},
        {D(892, 1), F(89.2), 0},
        {D(10, 2), F(0.1), 0},
        {D(3, 1), F(0.1 + 0.2), -1},
        {D(2, 1), F(0.1), 1},
        {I(9007199254740993), F(9007199254740992.0), 0},
        {I(INT64_MAX), F(9223372036854775808.0), 0},
        {I(INT64_MIN), F(-9223372036854775808.0), 0},
        {D(1, 300), F(0.0), 1},
        {D(1, UINT32_MAX), D(1, UINT32_MAX - 1), -1},
        {F(std::numeric_limits<double>::infinity()), D(kI128Max, 0), 1},
        {F(-std::numeric_limits<double>::infinity()), D(kI128Min, 0), -1},
        {F(-0.0), I(0), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(c.a.cmp(c.b)), c.expect) << c.a.debug() << " vs " << c.b.debug();
        // Swapping the operands must give the opposite sign, which catches a pair of kinds handled
        // in one direction only.
        EXPECT_EQ(sign(c.b.cmp(c.a)), -c.expect) << c.b.debug() << " vs " << c.a.debug();
    }
}

// Ordinary floating-point comparison finds NaN unordered even with itself, which would break
// sorting. Here NaN equals NaN and stands above infinity, but still below text.
TEST(ValueOrder, NanHasOnePlace) {
    Value nan = F(std::nan(""));
    EXPECT_EQ(sign(nan.cmp(F(std::nan("")))), 0);
    EXPECT_EQ(sign(nan.cmp(I(5))), 1);
    EXPECT_EQ(sign(nan.cmp(F(std::numeric_limits<double>::infinity()))), 1);
    EXPECT_EQ(sign(nan.cmp(T(""))), -1);
    EXPECT_EQ(sign(nan.cmp(Value::boolean(true))), 1);
}

// Numbers must form a strict weak order, or sorts and ordered maps break: the exact kinds among
// themselves at any size, and DOUBLEs mixed with integers within 2^53 and short decimals (where
// each number has a double of its own).
void expect_strict_weak_order(const std::vector<Value>& pool) {
    // Goes through all triples, so the cost grows with the cube of the pool: 56 values in the
    // exact test make 175616 triples.
    for (const Value& a : pool) {
        EXPECT_EQ(sign(a.cmp(a)), 0) << a.debug();
        for (const Value& b : pool) {
            int ab = sign(a.cmp(b));
            // An ASSERT in a helper returns only from the helper, so a failure ends this check but
            // not the test that called it.
            ASSERT_EQ(ab, -sign(b.cmp(a))) << a.debug() << " " << b.debug();
            for (const Value& c : pool) {
                int bc = sign(b.cmp(c));
                // If a <= b and b <= c, then a <= c must hold. With two equalities, this triple
                // and its reverse together force a and c to be equal as well.
                if (ab <= 0 && bc <= 0) {
                    int ac = sign(a.cmp(c));
                    ASSERT_LE(ac, 0) << a.debug() << " " << b.debug() << " " << c.debug();
                    // One strict step makes the whole chain strict; otherwise equal values could
                    // join two that differ.
                    if (ab < 0 || bc < 0) {
                        ASSERT_LT(ac, 0) << a.debug() << " " << b.debug() << " " << c.debug();
                    }
                }
            }
        }
    }
}

TEST(ValueOrder, ExactKindsAreAStrictWeakOrder) {
    // The seed is fixed, so a failing pool comes back on the next run.
    std::mt19937_64 rng(7);
    std::vector<Value> pool;
    for (int64_t i : {INT64_MIN, int64_t{-3}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{9007199254740992},
                      int64_t{9007199254740993}, INT64_MAX}) {
        // Each integer enters in four forms of the same amount, which must behave as one value
        // against everything else in the pool.
        pool.push_back(I(i));
        pool.push_back(Value::timestamp(i));
        pool.push_back(D(i, 0));
        // Widened before multiplying, because INT64_MAX * 100 does not fit 64 bits.
        pool.push_back(D(static_cast<i128>(i) * 100, 2));
    }
    pool.push_back(D(1, 1));
    pool.push_back(D(5, 1));
    pool.push_back(D(kI128Max, 0));
    pool.push_back(D(kI128Min, 3));
    // The remainder is 0 to 6, so the values run from -3 to 3 and 20 draws are bound to repeat
    // some.
    for (int k = 0; k < 20; ++k) pool.push_back(I(static_cast<int64_t>(rng() % 7) - 3));
    expect_strict_weak_order(pool);
}

// The integers stop at 2^53 for a reason: 2^53 + 1 and 2^53 differ as integers but both equal the
// double 2^53, so a pool with all three would have no consistent order.
TEST(ValueOrder, DoublesWithShortNumbersAreAStrictWeakOrder) {
    std::vector<Value> pool;
    for (int64_t i : {int64_t{-9007199254740992}, int64_t{-3}, int64_t{0}, int64_t{1}, int64_t{2},
                      int64_t{9007199254740992}}) {
        pool.push_back(I(i));
        pool.push_back(F(static_cast<double>(i)));
        pool.push_back(D(i, 0));
        pool.push_back(D(static_cast<i128>(i) * 100, 2));
    }
    for (double d : {0.1, -0.0, 1e300, -1e-300, std::nan(""), 0.5, 89.2, 0.30000000000000004,
                     std::numeric_limits<double>::infinity()})
        pool.push_back(F(d));
    // These give several doubles above an equal decimal, such as 0.1 against both 0.1 and 0.10,
    // and set decimal 0.3 just below 0.30000000000000004.
    for (auto [m, s] : {std::pair<int64_t, uint32_t>{1, 1}, {10, 2}, {5, 1}, {3, 1}, {892, 1}, {-15, 1}})
        pool.push_back(D(m, s));
    expect_strict_weak_order(pool);
}

// Keys compare cell by cell, and a key that runs out first is the smaller. So (1) comes before (1,
// NULL) although NULL is the least value, and all keys that begin with 1 stay together before (2).
TEST(IndexKeyOrder, PrefixComesFirst) {
    IndexKey one(I(1));
    IndexKey one_null(std::vector<Value>{I(1), Value()});
    IndexKey one_two(std::vector<Value>{I(1), I(2)});
    IndexKey two(I(2));
    EXPECT_EQ(sign(one.cmp(one_null)), -1);
    EXPECT_EQ(sign(one_null.cmp(one_two)), -1);
    EXPECT_EQ(sign(one_two.cmp(two)), -1);
    // Key equality goes by amount, so an integer and a DOUBLE find the same entry.
    EXPECT_TRUE(IndexKey(I(1)).equals(IndexKey(F(1.0))));
}

TEST(ValueDebug, Forms) {
    // These forms appear inside evaluation error messages, so a change here changes those too. A
    // whole DOUBLE keeps ".0" and cannot be taken for an Int, and large or tiny ones use an
    // exponent. The text with a NUL is built with an explicit length, since a plain literal would
    // end at the NUL.
    struct Case {
        Value v;
        const char* text;
    } cases[] = {
        {Value(), "Null"},
        {B("hi"), "Bytes([104, 105])"},
        {B(""), "Bytes([])"},
        {I(-5), "Int(-5)"},
        {Value::timestamp(1000), "Timestamp(1000)"},
        {F(1.5), "Double(1.5)"},
        {F(1.0), "Double(1.0)"},
        {F(0.001), "Double(0.001)"},
        {F(-0.0), "Double(-0.0)"},
        {F(1e16), "Double(1e16)"},
        {F(1.5e-7), "Double(1.5e-7)"},
        {F(std::nan("")), "Double(NaN)"},
        {F(-std::numeric_limits<double>::infinity()), "Double(-inf)"},
        {T("it's"), "Text(\"it's\")"},
        {T("a\"b\\c\n\t\r"), "Text(\"a\\\"b\\\\c\\n\\t\\r\")"},
        {T(std::string("\0\x01", 2)), "Text(\"\\0\\u{1}\")"},
        {Value::boolean(true), "Bool(true)"},
        {D(1990, 2), "Decimal(Decimal { mantissa: 1990, scale: 2 })"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.text);
}

TEST(ValueCopy, DeepAndBitExact) {
    // A negated NaN checks that clone keeps the bits, which no numeric comparison could show.
    Value nan = F(-std::nan(""));
    Value c = nan.clone();
    EXPECT_TRUE(c.same_as(nan));
    Value d = D(5, 1);
    Value e = d;
    // Different addresses show that the copy owns its decimal, so neither value depends on the
    // lifetime of the other.
    EXPECT_NE(&d.as_decimal(), &e.as_decimal());
    Value t = T("x");
    Value moved = std::move(t);
    EXPECT_EQ(moved.as_text(), "x");
    // A moved-from value is exactly NULL, a firmer promise than the usual valid but unspecified
    // state.
    EXPECT_TRUE(t.is_null());
}

// Copies and moves between every pair of kinds, heap-held (long TEXT, BLOB, DECIMAL) or not:
// the target ends as the source was, a moved-from value is NULL, and nothing leaks or is freed
// twice (the sanitizer build checks).
TEST(ValueCopy, AssignmentsBetweenEveryPairOfKinds) {
    const std::vector<Value> kinds = {
        Value(), I(-7), F(-0.0), T("short"), T(std::string(40, 'x')), B(std::string(33, '\0')),
        D(-12345, 3), Value::boolean(true), Value::boolean(false), Value::timestamp(1700000000000)};
    for (size_t a = 0; a < kinds.size(); ++a) {
        for (size_t b = 0; b < kinds.size(); ++b) {
            // The target already holds a value of another kind, so the assignment has to release
            // the old content as well as take the new.
            Value copied = kinds[a];
            copied = kinds[b];
            EXPECT_TRUE(copied.same_as(kinds[b])) << a << " = " << b;
            Value source = kinds[b];
            Value moved = kinds[a];
            moved = std::move(source);
            EXPECT_TRUE(moved.same_as(kinds[b])) << a << " = move " << b;
            EXPECT_TRUE(source.is_null()) << b;
            // Move construction starts from an empty target, a different path from the assignment
            // above, but it must leave its source NULL too.
            Value built(std::move(moved));
            EXPECT_TRUE(built.same_as(kinds[b])) << b;
            EXPECT_TRUE(moved.is_null()) << b;
        }
        Value self = kinds[a];
        const Value& alias = self;
        // This assigns the value to itself; releasing the old content before copying would destroy
        // the source.
        self = alias;
        EXPECT_TRUE(self.same_as(kinds[a])) << a;
        // A move onto itself is the exception to the NULL rule: the value must survive.
        self = std::move(self);
        EXPECT_TRUE(self.same_as(kinds[a])) << a;
    }
}

// Padding may be missing or excessive, but only at the end. A lone character carries 6 bits, less
// than one byte, and so decodes to nothing. Spaces, an inner '=' and the '-' and '_' of the URL
// alphabet are refused.
TEST(Base64, Lenient) {
    EXPECT_EQ(base64_encode("hi"), "aGk=");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    EXPECT_EQ(*base64_decode("aGk="), "hi");
    EXPECT_EQ(*base64_decode("aGk"), "hi");
    EXPECT_EQ(*base64_decode("aGk==="), "hi");
    EXPECT_EQ(*base64_decode("a"), "");
    EXPECT_EQ(*base64_decode(""), "");
    EXPECT_FALSE(base64_decode("aG k="));
    EXPECT_FALSE(base64_decode("a-b_"));
    EXPECT_FALSE(base64_decode("aG=k"));
}

// Unlike the debug form, a whole number has no ".0" and no size brings in an exponent, so 1e21 is
// written out with its 21 zeros.
TEST(PlainDoubleText, NoExponent) {
    EXPECT_EQ(plain_double_text(0.1), "0.1");
    EXPECT_EQ(plain_double_text(1.0), "1");
    EXPECT_EQ(plain_double_text(1e21), "1" + std::string(21, '0'));
    EXPECT_EQ(plain_double_text(1e-7), "0.0000001");
    EXPECT_EQ(plain_double_text(-12.5), "-12.5");
}

// ---- cell codec ----

std::string H(std::initializer_list<int> bytes) {
    // Bytes are given as numbers and appended one by one, so NULs and values above 127 go in as
    // they are.
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

TEST(CellCodec, LayoutOfARow) {
    // Each cell is a tag byte and then its payload: tag 1 has 8 bytes with the lowest first, tag 3
    // a 4-byte length and the text, tag 4 one byte, and tag 0 for NULL nothing more. This row
    // takes 9 + 7 + 1 + 2 = 19 bytes.
    Row row = {I(42), T("hi"), Value(), Value::boolean(true)};
    EXPECT_EQ(types::encoded_cells(row),
              H({1, 0x2A, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0x68, 0x69, 0, 4, 1}));
    EXPECT_EQ(types::encoded_cells(Row{}), "");
}

TEST(CellCodec, RoundTrip) {
    // Values that a careless codec would change: the sign of zero, NaN, empty text and blob, and
    // the extremes of mantissa and scale.
    Row row = {F(-0.0), F(std::nan("")), T(""), B(""), D(1990, 2), D(kI128Min, UINT32_MAX),
               Value::timestamp(-1), I(INT64_MIN), Value::boolean(false), Value()};
    std::string enc = types::encoded_cells(row);
    auto back = types::decode_values(enc, row.size());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), row.size());
    for (size_t i = 0; i < row.size(); ++i) EXPECT_TRUE((*back)[i].same_as(row[i])) << i;
    // Encoding the decoded row again must give the same bytes.
    EXPECT_EQ(types::encoded_cells(*back), enc);
}

TEST(CellCodec, CorruptionMessages) {
    // The count decides which fault is reported. Three NULL tags read as two cells leave a byte
    // over, and read as four run out at the next tag. A decimal has two fixed fields, a 16-byte
    // mantissa and then a 4-byte scale, so 9 bytes fail in the first and exactly 16 fail in the
    // second.
    struct Case {
        std::string bytes;
        size_t count;
        const char* message;
    } cases[] = {
        {"", 1, "truncated cell tag"},
        {H({0, 0, 0, 0, 0}), 0, "row had trailing bytes: consumed 0 of 5"},
        {H({3}), 1, "truncated 4-byte field"},
        {H({3, 10, 0, 0, 0, 'a', 'b', 'c'}), 1, "truncated text"},
        {H({6, 10, 0, 0, 0, 'a'}), 1, "truncated bytes"},
        {H({3, 1, 0, 0, 0, 0xFF}), 1, "invalid utf8 in text cell"},
        {H({1, 1, 2}), 1, "truncated 8-byte field"},
        {H({4}), 1, "truncated bool"},
        {H({8}), 1, "unknown cell tag 8"},
        {H({255}), 1, "unknown cell tag 255"},
        {H({7, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 1, "truncated 16-byte field"},
        {H({7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 1, "truncated 4-byte field"},
        {H({0, 0, 0}), 2, "row had trailing bytes: consumed 2 of 3"},
        {H({0, 0, 0}), 4, "truncated cell tag"},
        // A 4 GiB length field is refused without allocating.
        {H({6, 0xFF, 0xFF, 0xFF, 0xFF}), 1, "truncated bytes"},
    };
    for (const auto& c : cases) {
        auto r = types::decode_values(c.bytes, c.count);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), std::string("corrupt storage: ") + c.message);
        // The projected decode of every cell names the same fault, and the scan loops' form
        // refuses the bytes.
        Row out;
        auto p = types::decode_cells_projected(c.bytes, c.count, std::vector<bool>(c.count, true), out);
        ASSERT_FALSE(p) << c.message;
        EXPECT_EQ(p.error().message(), std::string("corrupt storage: ") + c.message);
        std::vector<Value> flat;
        EXPECT_FALSE(types::append_cells_projected(c.bytes, c.count, std::vector<bool>(c.count, true), c.count, flat))
            << c.message;
    }
    // Skipping only measures, so the invalid text passes and the position moves by 1 tag byte, 4
    // length bytes and 1 text byte to 6.
    std::string bad_utf8 = H({3, 1, 0, 0, 0, 0xFF});
    size_t pos = 0;
    EXPECT_TRUE(types::skip_cell(bad_utf8, pos));
    EXPECT_EQ(pos, 6u);
    std::string cut = H({3, 9, 0, 0, 0, 'x'});
    pos = 0;
    auto s = types::skip_cell(cut, pos);
    ASSERT_FALSE(s);
    // The text field is the bare detail; message() adds the "corrupt storage: " prefix.
    EXPECT_EQ(s.error().text, "truncated cell");
    // A failed skip leaves the position at the start of the cell.
    EXPECT_EQ(pos, 0u);
}

TEST(CellCodec, BoolNormalisesAndProjection) {
    // A stored 2 reads as true and is written back as 1, so a nonstandard boolean does not keep
    // its byte.
    auto v = types::decode_values(H({4, 2}), 1);
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].as_bool());
    EXPECT_EQ(types::encoded_cells(*v), H({4, 1}));

    Row row = {I(1), T("skip me"), I(3)};
    std::string enc = types::encoded_cells(row);
    Row out;
    // The mask is shorter than the row: cells beyond its end count as not wanted. They still get a
    // NULL slot, so each column keeps its position.
    ASSERT_TRUE(types::decode_cells_projected(enc, 3, {true}, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].as_int(), 1);
    EXPECT_TRUE(out[1].is_null());
    EXPECT_TRUE(out[2].is_null());

    // The scan loops' form appends the first `limit` cells and still checks the rest.
    std::vector<Value> flat = {T("kept")};
    // New cells go after what the vector already holds, so "kept" stays first and two of the three
    // cells follow it.
    ASSERT_TRUE(types::append_cells_projected(enc, 3, {true, true, true}, 2, flat));
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0].as_text(), "kept");
    EXPECT_EQ(flat[1].as_int(), 1);
    EXPECT_EQ(flat[2].as_text(), "skip me");
    // A good integer followed by a text with an invalid byte. With a limit of 1 the text is never
    // handed out, but the mask asks for it, so it is still checked and the call fails.
    std::string bad_last = types::encoded_cells(Row{I(1)}) + H({3, 1, 0, 0, 0, 0xFF});
    flat.clear();
    EXPECT_FALSE(types::append_cells_projected(bad_last, 2, {true, true}, 1, flat));
    // A cell the mask skips is only measured, as skip_cell measures it.
    flat.clear();
    ASSERT_TRUE(types::append_cells_projected(bad_last, 2, {true, false}, 2, flat));
    EXPECT_TRUE(flat[1].is_null());
}

}  // namespace
}  // namespace sql
