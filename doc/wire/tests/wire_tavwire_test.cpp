/*
 * Checks that stored documents reach the same TavWire bytes by whichever route they are encoded.
 * The converter tests compare jsonb_to_tavwire with the value encoder run on the decoded document,
 * or with bytes put together by hand, and feed it damaged payloads. The number tests pin how
 * literal text is typed. The CachedDocument tests put payloads into a store and follow
 * encode_cached_document through cached bytes, a decoded document, the payload and the decoder
 * fallback. They clear both caches for an id before writing it, since a cached entry would
 * otherwise answer first.
 */
#include "doc/wire/wire_tavwire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "base/json.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/wire/jsonb_tavwire.h"

namespace tavri::tavwire {
namespace {

// A parse failure is recorded but does not stop the test, which goes on with a default document.
base::Document json(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? std::move(*d) : base::Document();
}

// The result is dereferenced unchecked, so `text` has to be JSON that encodes.
std::string stored(std::string_view text) { return *doc_codec::encode(json(text)); }

// The value encoder's output, which serves as the expected side of the comparisons.
std::string wire(const base::Document& d) {
    std::string out;
    encode_json_value(out, d);
    return out;
}

// The low `n` bytes of `v`, lowest first: le(1, 4) is 01 00 00 00. Written without the production
// helpers, so a byte-order mistake there would show.
std::string le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
std::string tag(Tag t, uint64_t v) { return std::string(1, static_cast<char>(t)) + le(v, 8); }

// Besides converting, this requires the value to span the whole payload, so an encoding that is
// right but stops early still fails.
std::string convert(std::string_view payload) {
    std::string out;
    size_t pos = 0;
    auto r = jsonb_to_tavwire(payload, pos, out);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    EXPECT_EQ(pos, payload.size());
    return out;
}

// A scalar container around one number entry of the stored layout.
std::string scalar_number(std::string_view data) {
    std::string p = {'\x20', 0, 0, 0};
    // The entry word carries the type above bit 28 and the length below it, and is appended
    // highest byte first as the layout requires. The length always matches `data`, so a bad number
    // is rejected for its own content and not for its framing.
    uint32_t w = (uint32_t(doc_codec::EntryType::Number) << 28) | uint32_t(data.size());
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(w >> (8 * i)));
    return p + std::string(data);
}

TEST(JsonbToTavwire, ConvertsLikeTheValueEncoder) {
    // Keys already sorted, so the stored order equals the value's order.
    for (const char* text : {
             R"({"a":1,"b":-3,"c":"x","d":[true,false,null],"e":{"f":1.5}})",
             R"({"big":18446744073709551615,"min":-9223372036854775808,"zero":0,"neg0":-0})",
             R"({"w1":200,"w2":60000,"w4":4000000000,"n1":-100,"n2":-30000,"n4":-2000000000})",
             R"([[],{},[[[1]]],"",{"k":[{"x":null}]}])",
             R"({"f":-0.0,"g":1e300,"h":0.1})",
         }) {
        // The expected value is decoded from the stored form and not parsed from `text`, so both
        // sides start from what the layout kept.
        base::Document sorted = *doc_codec::decode(stored(text));
        EXPECT_EQ(convert(stored(text)), wire(sorted)) << text;
    }
}

TEST(JsonbToTavwire, IntegerKindsAndWidths) {
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"[-1]", tag(kNegInt, static_cast<uint64_t>(-1))},
        {"[7]", tag(kUInt, 7)},  // one stored byte, eight on the wire
        {"[9223372036854775808]", tag(kUInt, 9223372036854775808ull)},
        {"[0]", tag(kUInt, 0)},
    };
    for (const auto& c : cases) {
        // One-element arrays: the array tag, a four-byte count of 1, then the number's nine bytes.
        std::string want = std::string(1, static_cast<char>(kArray)) + le(1, 4) + c.want;
        EXPECT_EQ(convert(stored(c.text)), want) << c.text;
    }
}

TEST(JsonbToTavwire, DecimalBecomesFloat) {
    std::string data = {'\x70'};
    // Kind byte, eight coefficient bytes and the scale: 12345 with scale 2 is 123.45. The bits are
    // compared, so the division has to give exactly the same double.
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>(uint64_t(12345) >> (8 * i)));
    data.push_back(2);  // scale
    EXPECT_EQ(convert(scalar_number(data)), tag(kFloat, std::bit_cast<uint64_t>(12345.0 / 100.0)));

    // A negative coefficient.
    std::string neg = {'\x70'};
    // The cast gives the two's-complement bytes of -25, FF down to a last byte of E7; scale 1
    // makes it -2.5.
    for (int i = 7; i >= 0; --i) neg.push_back(static_cast<char>(static_cast<uint64_t>(-25) >> (8 * i)));
    neg.push_back(1);
    EXPECT_EQ(convert(scalar_number(neg)), tag(kFloat, std::bit_cast<uint64_t>(-2.5)));
}

TEST(JsonbToTavwire, ObjectKeysInStoredOrder) {
    // The stored layout sorts keys; the value's insertion order is not kept.
    std::string want = std::string(1, static_cast<char>(kObject)) + le(2, 4) + le(1, 4) + "a" + tag(kUInt, 2) +
                       le(1, 4) + "b" + tag(kUInt, 1);
    EXPECT_EQ(convert(stored(R"({"b":1,"a":2})")), want);
}

TEST(JsonbToTavwire, MalformedPayloadsFail) {
    // Cutting this payload to 3 bytes leaves less than a header, and dropping its last byte leaves
    // the final value shorter than its entry word says.
    std::string good = stored(R"({"a":[1,2],"s":"text"})");
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"short header", good.substr(0, 3)},
        {"truncated body", good.substr(0, good.size() - 1)},
        {"json text", R"({"a":1})"},
        {"bad number width", scalar_number(std::string("\x50\x01\x02\x03", 4))},
        {"bad number tag", scalar_number(std::string("\x81", 1))},
        {"unknown container", std::string("\x00\x00\x00\x00", 4)},
        // Damage the decoder rejects must not convert either.
        {"scalar header with a count",
         std::string("\x20\x08\x00\x00\x20\x00\x00\x0a\x70\x00\x00\x01\x00\x00\x00\x30\x39\x02", 18)},
        {"keys out of order",
         std::string("\x40\x00\x00\x02\x10\x00\x00\x01\x10\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00" "ba", 22)},
        {"repeated key",
         std::string("\x40\x00\x00\x02\x10\x00\x00\x01\x10\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00" "aa", 22)},
    };
    for (const auto& c : cases) {
        // Fresh for each case, since a failed conversion may leave a partial encoding behind.
        std::string out;
        size_t pos = 0;
        auto r = jsonb_to_tavwire(c.payload, pos, out);
        EXPECT_FALSE(r.has_value()) << c.what;
        // The error may be read only when there is one; the check above records a failure and
        // carries on.
        if (!r) {
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Codec) << c.what;
        }
        EXPECT_EQ(pos, 0u) << c.what;
    }
    // An extension entry: the layout defines no typed scalars, so it is damage.
    std::string out;
    // Called directly, because the container walk handles nested containers itself and never
    // passes one to this function.
    EXPECT_FALSE(convert_scalar_entry(doc_codec::EntryType::Extension, "x", out).has_value());
    EXPECT_FALSE(convert_scalar_entry(doc_codec::EntryType::Container, "", out).has_value());
}

TEST(JsonbToTavwire, StopsAfterTheValue) {
    std::string p = stored(R"({"a":1})");
    // Two values back to back: the first call has to stop at the boundary, and the second
    // continues from the position it left.
    std::string two = p + p;
    std::string out;
    size_t pos = 0;
    ASSERT_TRUE(jsonb_to_tavwire(two, pos, out).has_value());
    EXPECT_EQ(pos, p.size());
    ASSERT_TRUE(jsonb_to_tavwire(two, pos, out).has_value());
    EXPECT_EQ(pos, two.size());
    // The output is appended to, so the two encodings follow each other with nothing between them.
    EXPECT_EQ(out, wire(json(R"({"a":1})")) + wire(json(R"({"a":1})")));
}

TEST(ValueEncoder, NumbersTypedFromText) {
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"-5", tag(kNegInt, static_cast<uint64_t>(-5))},
        {"+5", tag(kUInt, 5)},
        {"18446744073709551615", tag(kUInt, UINT64_MAX)},
        {"2.5", tag(kFloat, std::bit_cast<uint64_t>(2.5))},
        {"-18446744073709551616", tag(kFloat, std::bit_cast<uint64_t>(-18446744073709551616.0))},
        {"1e400", std::string(1, static_cast<char>(kNull))},
    };
    for (const auto& c : cases) {
        std::string out;
        // The magnitude of -18446744073709551616 is one more than a u64 holds, so it is typed as a
        // float, which represents this power of two exactly. 1e400 overflows a double and becomes
        // null.
        encode_number_text(out, c.text);
        EXPECT_EQ(out, c.want) << c.text;
    }
}

class CachedDocument : public ::testing::Test {
protected:
    std::shared_ptr<BtreeStorage> store = BtreeStorage::new_empty("c");

    void put(uint64_t id, std::string payload) {
        // A hit in either cache would be served ahead of the payload appended here, so the id is
        // removed from both first.
        store->doc_bytes_cache().remove(id);
        store->doc_cache().remove(id);
        // A failed ASSERT leaves this helper only; the calling test continues.
        ASSERT_TRUE(store->append_document(id, std::move(payload)).has_value());
    }
    EngineResult<std::optional<SharedBytes>> get(uint64_t id) { return encode_cached_document(*store, id); }
};

TEST_F(CachedDocument, AbsentDocumentIsNothing) {
    auto r = get(42);
    // A missing document is a success holding nothing, which callers can tell apart from a read
    // error.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

TEST_F(CachedDocument, ConvertsOnceThenServesFromCache) {
    put(1, stored(R"({"_id":1,"b":1,"a":"x"})"));
    // The counters are shared by the whole process, so the test compares differences and not
    // absolute values.
    auto before = bytes_cache_counters();
    auto first = get(1);
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The three stars go through the result, the optional and the shared pointer.
    EXPECT_EQ(***first, wire(*doc_codec::decode(stored(R"({"_id":1,"b":1,"a":"x"})"))));
    auto second = get(1);
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(first->value().get(), second->value().get());  // the same shared bytes
    auto after = bytes_cache_counters();
    EXPECT_EQ(after.misses - before.misses, 1u);
    EXPECT_EQ(after.hits - before.hits, 1u);
}

// The second put drops the cached bytes of the first; without that, get would still return the
// encoding of v = 1.
TEST_F(CachedDocument, UpdateIsSeenAfterInvalidation) {
    put(2, stored(R"({"v":1})"));
    ASSERT_TRUE(get(2).has_value());
    put(2, stored(R"({"v":2})"));
    auto r = get(2);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(***r, wire(json(R"({"v":2})")));
}

TEST_F(CachedDocument, DecodedDocumentIsUsedBeforeThePayload) {
    // The cache holds a decoded document; the encoding comes from it, not from the payload.
    put(3, stored(R"({"v":1})"));
    auto doc = std::make_shared<const base::Document>(json(R"({"v":"cached"})"));
    // The cached value differs from the stored one on purpose, so the bytes show which source was
    // used.
    store->doc_cache().insert(3, doc);
    auto r = get(3);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(***r, wire(*doc));
}

TEST_F(CachedDocument, JsonTextPayloadTakesThePlainRoad) {
    put(4, R"({"z":1,"y":[true]})");
    auto r = get(4);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(***r, wire(json(R"({"z":1,"y":[true]})")));
}

TEST_F(CachedDocument, UnconvertiblePayloadIsAnErrorNotAGap) {
    // One byte after the value: neither the converter nor the decoder accepts it, and the caller
    // learns of it instead of silently leaving the document out.
    put(5, stored(R"({"a":1})") + "x");
    auto r = get(5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Codec);
    EXPECT_FALSE(store->doc_bytes_cache().get(5));  // nothing cached
}

}  // namespace
}  // namespace tavri::tavwire
