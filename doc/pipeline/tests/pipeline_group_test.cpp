/*
 * Feeds JSON text through the $group spec parser and the grouping stage and compares the result as
 * JSON text, so group order, number spelling and member order all count. Refused specs go through
 * the same helper and come back as text, which lets a table hold them like any other result. The
 * key hash is checked apart from that, byte for byte against a second SipHash-1-3 over a message
 * the test builds itself. The last test turns typed index keys back into JSON values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "doc/pipeline/pipeline_group.h"
#include "doc/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

// Bad JSON is recorded as a failure with its text, but the test goes on: the caller gets a default
// Document, so an empty result is never dereferenced.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Groups the documents of a JSON array with a $group spec; the output array as JSON.
std::string group(std::string_view spec, std::string_view docs) {
    // The spec is parsed before the documents are looked at, so a refusal comes back as "ERR:"
    // plus its message whatever docs holds.
    auto g = parse_group_spec(J(spec));
    if (!g) return "ERR:" + g.error().text();
    DocList list = J(docs).as_array();
    base::Array out;
    // Groups are appended in the order stage_group yields them. Nothing sorts them here, so the
    // expected strings also fix the group order.
    for (auto& d : stage_group(std::move(list), g->first, g->second)) out.push_back(std::move(d));
    return base::Document(std::move(out)).to_json();
}

// SipHash-1-3 with zero keys over a whole message, written out independently of the grouping
// code's incremental hasher.
uint64_t reference_siphash13(const std::vector<uint8_t>& m) {
    // b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined; the round uses
    // 13, 16, 17, 21 and 32.
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    // Captures by reference, so each call advances v0 to v3 in place.
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Bytes that fill complete 8-byte words. A 19-byte message gives 16; the other 3 bytes go into
    // the closing word.
    size_t whole = m.size() / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t w = 0;
        // Going from the highest byte down builds a little-endian word on a host of either byte
        // order.
        for (int k = 7; k >= 0; --k) w = (w << 8) | m[i + static_cast<size_t>(k)];
        v3 ^= w;
        round();
        v0 ^= w;
    }
    // The closing word carries the length modulo 256 in its top byte and up to 7 leftover bytes
    // from bit 0 up. For 19 bytes that is 19 << 56 with m[16] to m[18] in the low 24 bits. It is
    // mixed in even when no bytes are left over.
    uint64_t b = static_cast<uint64_t>(m.size() & 0xff) << 56;
    for (size_t i = whole; i < m.size(); ++i) b |= static_cast<uint64_t>(m[i]) << (8 * (i - whole));
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    // Three closing rounds against one per message word: the 3 and the 1 in the name SipHash-1-3.
    for (int i = 0; i < 3; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Lowest byte first, as the reference hash reads its words, so a value written at an offset
// divisible by 8 comes back as the same word.
void put_u64(std::vector<uint8_t>& m, uint64_t v) {
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// A string key hashes as the part count, the string tag, its bytes and 0xff; every length and
// every offset of the bytes against the 8-byte words must give the reference hash.
TEST(Group, KeyHashIsSipHash13OfThePartEncoding) {
    // A one-part message has 8 + 8 + len + 1 bytes, so this range passes through every leftover
    // size from 0 to 7 several times; len 7 gives 24 bytes and leaves none.
    for (size_t len = 0; len <= 40; ++len) {
        std::string text;
        // Gives a, h, o, v, c and so on. As 7 and 26 share no factor, neighbouring letters repeat
        // only after 26, so a misplaced byte changes the message.
        for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + (i * 7) % 26));
        base::Document key(text);
        std::vector<uint8_t> m;
        put_u64(m, 1);
        put_u64(m, 5);
        m.insert(m.end(), text.begin(), text.end());
        // 0xff never occurs in UTF-8 text, so the end of one string cannot be taken for part of
        // it.
        m.push_back(0xff);
        ASSERT_EQ(group_key_hash({&key}), reference_siphash13(m)) << len;
        // Two parts: the second string starts at another offset within a word.
        base::Document second(text + "!");
        // m still holds the one-part message for text; the second part is appended with its own
        // tag and end byte.
        put_u64(m, 5);
        m.insert(m.end(), text.begin(), text.end());
        m.push_back('!');
        m.push_back(0xff);
        std::vector<uint8_t> two;
        put_u64(two, 2);
        // Skips the first 8 bytes of m, the part count 1, because two already starts with the
        // count 2. Tags, strings and end bytes are reused as they are.
        two.insert(two.end(), m.begin() + 8, m.end());
        ASSERT_EQ(group_key_hash({&key, &second}), reference_siphash13(two)) << len;
    }
    // An integer key is tag 2 and the value as 8 two's complement bytes, with no end byte after
    // it.
    base::Document n = J("-3");
    std::vector<uint8_t> m;
    put_u64(m, 1);
    put_u64(m, 2);
    put_u64(m, static_cast<uint64_t>(-3));
    EXPECT_EQ(group_key_hash({&n}), reference_siphash13(m));
}

// A constant _id gathers all documents into one group, yet an empty input gives no group at all.
// In a computed object key a missing field becomes a null member.
TEST(Group, KeysAndGroupIdentity) {
    const struct { const char* spec; const char* docs; const char* want; } cases[] = {
        {R"({"_id":null,"n":{"$sum":1}})", "[{},{},{}]", R"([{"_id":null,"n":3}])"},
        {R"({"_id":null,"n":{"$sum":1}})", "[]", "[]"},
        // missing and null are one group
        {R"({"_id":"$x","n":{"$count":{}}})", R"([{"x":null},{},{"x":1}])", R"([{"_id":null,"n":2},{"_id":1,"n":1}])"},
        // number texts and member order separate keys
        {R"({"_id":"$x","n":{"$count":{}}})", R"([{"x":1},{"x":1.0},{"x":1}])", R"([{"_id":1,"n":2},{"_id":1.0,"n":1}])"},
        {R"({"_id":"$x","n":{"$count":{}}})", R"([{"x":{"a":1,"b":2}},{"x":{"b":2,"a":1}}])",
         R"([{"_id":{"a":1,"b":2},"n":1},{"_id":{"b":2,"a":1},"n":1}])"},
        {R"({"_id":{"k":"$k"},"n":{"$count":{}}})", R"([{},{"k":2}])", R"([{"_id":{"k":null},"n":1},{"_id":{"k":2},"n":1}])"},
        {R"({"_id":{},"n":{"$count":{}}})", R"([{"a":1},{"a":2}])", R"([{"_id":{},"n":2}])"},
        {R"({"_id":"lit","n":{"$count":{}}})", R"([{"a":1},{"a":2}])", R"([{"_id":"lit","n":2}])"},
        // two ways of writing a date are two keys
        {R"({"_id":"$d","n":{"$count":{}}})", R"([{"d":"2024-01-01"},{"d":"2024-01-01T00:00:00Z"}])",
         R"([{"_id":"2024-01-01","n":1},{"_id":"2024-01-01T00:00:00Z","n":1}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(group(c.spec, c.docs), c.want) << c.spec << " " << c.docs;
}

// With a null _id each row forms one group. Strings and booleans add nothing to $sum; two times
// 4611686018427387904 is one above the int64 maximum and comes out as that maximum, while 1e308
// twice leaves the double range and gives null. $addToSet ignores member order, unlike group keys,
// but keeps 1 and 1.0 apart. The 0.5 percentile of 1 to 4 lies halfway between 2 and 3, hence 2.5.
TEST(Group, Accumulators) {
    const struct { const char* acc; const char* docs; const char* want; } cases[] = {
        {R"({"$sum":"$x"})", R"([{"x":"5"},{"x":true}])", "0"},
        {R"({"$sum":"$x"})", R"([{"x":0.1},{"x":0.2}])", "0.30000000000000004"},
        {R"({"$sum":"$x"})", R"([{"x":1.5},{"x":1.5}])", "3"},
        {R"({"$sum":"$x"})", R"([{"x":1e308},{"x":1e308}])", "null"},
        {R"({"$sum":"$x"})", R"([{"x":4611686018427387904},{"x":4611686018427387904}])", "9223372036854775807"},
        {R"({"$avg":"$x"})", R"([{"x":"a"},{}])", "null"},
        {R"({"$avg":"$x"})", R"([{"x":1},{"x":2}])", "1.5"},
        {R"({"$avg":"$x"})", R"([{"x":2},{"x":4}])", "3"},
        {R"({"$min":"$x"})", R"([{"x":null},{}])", "null"},
        {R"({"$min":"$x"})", R"([{"x":1},{"x":1.0}])", "1"},
        {R"({"$max":"$x"})", R"([{"x":5},{"x":"2024-01-01"}])", R"("2024-01-01")"},
        {R"({"$max":"$x"})", R"([{"x":"abc"},{"x":[1,2]}])", R"("abc")"},
        {R"({"$min":"$x"})", R"([{"x":"b"},{"x":false},{"x":3}])", "false"},
        {R"({"$first":"$x"})", R"([{},{"x":1}])", "null"},
        {R"({"$last":"$x"})", R"([{"x":1},{}])", "null"},
        {R"({"$push":"$x"})", R"([{"x":1},{},{"x":[2]}])", "[1,null,[2]]"},
        {R"({"$addToSet":"$x"})", R"([{"x":{"a":1,"b":2}},{"x":{"b":2,"a":1}}])", R"([{"a":1,"b":2}])"},
        {R"({"$addToSet":"$x"})", R"([{"x":1},{"x":1.0},{},{}])", "[1,1.0,null]"},
        {R"({"$percentile":{"input":"$x","p":[0.5]}})", R"([{"x":1},{"x":2},{"x":3},{"x":4}])", "[2.5]"},
        {R"({"$percentile":{"input":"$x","p":[0,1]}})", R"([{"x":4},{"x":2},{"x":3},{"x":1}])", "[1,4]"},
        {R"({"$percentile":{"input":"$x","p":[0.1,0.9]}})", R"([{"x":7}])", "[7,7]"},
        {R"({"$percentile":{"input":"$x","p":[0.25,0.75]}})", R"([{"x":"a"}])", "[null,null]"},
        {R"({"$count":"ignored"})", R"([{},{"x":1}])", "2"},
        {R"({"$sum":{"$multiply":["$x",2]}})", R"([{"x":1},{"x":2}])", "6"},
    };
    for (const auto& c : cases) {
        // Rows carry just the accumulator and its value; the same _id and v wrapping is put around
        // both sides.
        std::string spec = std::string(R"({"_id":null,"v":)") + c.acc + "}";
        EXPECT_EQ(group(spec, c.docs), std::string(R"([{"_id":null,"v":)") + c.want + "}]") << c.acc << " " << c.docs;
    }
}

// The last row shows that expressions inside _id are checked while the spec is parsed, as there is
// no document to evaluate them on.
TEST(Group, SpecRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"5", "$group must be an object"},
        {R"({"n":{"$sum":1}})", "$group requires '_id' field"},
        {R"({"_id":null,"n":5})", "accumulator must be an object"},
        {R"({"_id":null,"n":{"$sum":1,"$avg":1}})", "accumulator must have exactly one operator"},
        {R"({"_id":null,"n":{"$median":1}})", "unknown accumulator: $median"},
        {R"({"_id":null,"n":{"$percentile":{"input":"$x","p":[1.5]}}})", "$percentile 'p' values must be in [0, 1], got 1.5"},
        {R"({"_id":{"$add":1}})", "$add requires an array"},
    };
    for (const auto& [spec, msg] : cases) EXPECT_EQ(group(spec, "[]"), std::string("ERR:") + msg) << spec;
}

TEST(Group, HashOfEqualKeysIsEqualAndFirstSeenOrderHolds) {
    // a and b are separate objects with equal content, so the hash may not depend on addresses.
    // Swapping the parts of a two-part key must change it as well.
    base::Document a = J("1"), b = J("1"), c = J(R"("x")");
    EXPECT_EQ(group_key_hash({&a}), group_key_hash({&b}));
    EXPECT_NE(group_key_hash({&a}), group_key_hash({&c}));
    EXPECT_NE(group_key_hash({&a, &c}), group_key_hash({&c, &a}));
    EXPECT_EQ(group(R"({"_id":"$k","n":{"$count":{}}})", R"([{"k":"b"},{"k":"a"},{"k":"b"}])"),
              R"([{"_id":"b","n":2},{"_id":"a","n":1}])");
}

// A floating key keeps its ".0", which holds 3.0 apart from the integer 3. Date keys are
// milliseconds since 1970 and come back in a single spelling, with a fraction only when there is
// one. -500 must round down to second 59 of the previous day plus 500 ms, not towards zero.
TEST(Group, IndexKeysBackToJson) {
    using tavri::IndexValue;
    EXPECT_EQ(index_key_to_json(IndexValue::null()).to_json(), "null");
    EXPECT_EQ(index_key_to_json(IndexValue::boolean(true)).to_json(), "true");
    EXPECT_EQ(index_key_to_json(IndexValue::integer(-4)).to_json(), "-4");
    EXPECT_EQ(index_key_to_json(IndexValue::floating(3.0)).to_json(), "3.0");
    EXPECT_EQ(index_key_to_json(IndexValue::floating(0.5)).to_json(), "0.5");
    EXPECT_EQ(index_key_to_json(IndexValue::date_time(1704067200000)).to_json(), R"("2024-01-01T00:00:00+00:00")");
    EXPECT_EQ(index_key_to_json(IndexValue::date_time(-500)).to_json(), R"("1969-12-31T23:59:59.500+00:00")");
    EXPECT_EQ(index_key_to_json(IndexValue::string("s")).to_json(), R"("s")");
}
