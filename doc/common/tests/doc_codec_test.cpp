#include "doc/common/doc_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json.h"

namespace tavri {
namespace {

std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

base::Document parse(std::string_view t) { return *base::parse_json(t); }

std::string roundtrip(std::string_view json) {
    auto enc = doc_codec::encode(parse(json));
    EXPECT_TRUE(enc.has_value());
    auto dec = doc_codec::decode(*enc);
    EXPECT_TRUE(dec.has_value()) << (dec ? "" : dec.error().message());
    return dec ? dec->to_json() : "";
}

TEST(DocCodec, LayoutBytesOfKnownDocuments) {
    base::Object o;
    o.push_back_unchecked("b", base::Document::integer(1));
    o.push_back_unchecked("a", base::Document("x"));
    EXPECT_EQ(hex(*doc_codec::encode(base::Document(std::move(o)))),
              "40000002" "10000001" "10000001" "10000001" "20000002" "6162" "785001");
    EXPECT_EQ(hex(*doc_codec::encode(parse("[]"))), "80000000");
    EXPECT_EQ(hex(*doc_codec::encode(parse("{}"))), "40000000");
    EXPECT_EQ(hex(*doc_codec::encode(base::Document("abc"))), "20000000" "10000003" "616263");
    EXPECT_EQ(roundtrip(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1})");
}

TEST(DocCodec, IntegerWidths) {
    struct Case {
        const char* literal;
        const char* number_bytes;
        const char* back;
    };
    const Case cases[] = {
        {"255", "50ff", "255"},
        {"256", "500100", "256"},
        {"-128", "4080", "-128"},
        {"-129", "40ff7f", "-129"},
        {"0", "00", "0"},
        {"-0", "00", "0"},
        {"18446744073709551615", "50ffffffffffffffff", "18446744073709551615"},
        {"-9223372036854775808", "408000000000000000", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        auto enc = *doc_codec::encode(parse(std::string("[") + c.literal + "]"));
        EXPECT_EQ(hex(enc.substr(8)), c.number_bytes) << c.literal;
        EXPECT_EQ(roundtrip(std::string("[") + c.literal + "]"), std::string("[") + c.back + "]") << c.literal;
    }
}

TEST(DocCodec, FloatTextOnRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.50", "1.5"},
        {"1e2", "100.0"},
        {"1.0", "1.0"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"0.000001", "1e-6"},
        {"0.0000015", "1.5e-6"},
        {"0.00001", "0.00001"},
        {"-0.0", "-0.0"},
        {"1e999", "null"},
        {"1e16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"123.456", "123.456"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(roundtrip(std::string("[") + in + "]"), std::string("[") + out + "]") << in;
}

// The in-memory stored form is exactly what a decode of the encoding gives, so caches holding it
// answer like a read from disk.
TEST(DocCodec, StoredFormMatchesTheRoundTrip) {
    const char* cases[] = {
        R"({"b":1,"a":2})",
        R"({"n":[-0,0,-1,255,-9223372036854775808,18446744073709551615,18446744073709551616]})",
        R"({"f":[1.50,1e2,1.0,1E0,0.000001,-0.0,1e999,-1e999,1e16,123.456,2.5e-7]})",
        R"({"z":{"y":{"x":1,"B":2,"_id":3}},"A":[{"d":1,"c":2}],"":null,"é":true,"e":"s"})",
        R"([{"b":1,"a":1},3,"x"])",
        R"("scalar")",
        R"(1e0)",
    };
    for (const char* c : cases) {
        base::Document d = parse(c);
        const std::string expect = roundtrip(c);
        const bool already = d.to_json() == expect;
        EXPECT_EQ(doc_codec::is_stored_form(d), already) << c;
        doc_codec::to_stored_form(d);
        EXPECT_EQ(d.to_json(), expect) << c;
        EXPECT_TRUE(doc_codec::is_stored_form(d)) << c;
    }
}

// Member order by key bytes for small objects (sorted in place) and large ones, whatever the
// insertion order: every key once, each with its own value.
TEST(DocCodec, MembersSortedByKeyAtEverySize) {
    for (size_t n : {2u, 7u, 32u, 33u, 40u}) {
        base::Object o;
        for (size_t i = 0; i < n; ++i) {
            size_t k = (i * 13 + 3) % n;  // a fixed shuffle (13 is prime to every n)
            o.push_back_unchecked("k" + std::to_string(100 + k), base::Document::integer(static_cast<int64_t>(k)));
        }
        base::Document d(std::move(o));
        auto dec = doc_codec::decode(*doc_codec::encode(d));
        ASSERT_TRUE(dec);
        doc_codec::to_stored_form(d);
        for (const base::Document* doc : {&*dec, &d}) {
            const auto& m = doc->as_object().members();
            ASSERT_EQ(m.size(), n);
            for (size_t i = 0; i < n; ++i) {
                EXPECT_EQ(m[i].first, "k" + std::to_string(100 + i)) << n;
                EXPECT_EQ(m[i].second.as_i64(), std::optional<int64_t>(static_cast<int64_t>(i))) << n;
            }
        }
        EXPECT_TRUE(doc_codec::is_stored_form(d));
    }
}

// A writer that puts the system fields in while encoding stores the very bytes of the document
// with them set: keys on either side of both fields, fields the document already has (of any
// type), every integer width of the id, and an object past the inline member room.
TEST(DocCodec, EncodeWithIdMatchesTheDocumentWithItsFieldsSet) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(40 - i) + "\":" + std::to_string(i);
    wide += "}";
    const std::vector<std::string> docs = {
        "{}",
        R"({"_key":"k","_value":"v"})",
        R"({"A":1,"_":2,"_a":3,"_idx":4,"_key":5,"_vers":6,"_versionz":7,"z":[1,{"b":2,"a":1}],"\u00e9":null})",
        R"({"_id":"not a number","_version":2.5,"v":"x"})",
        R"({"_version":7,"_id":99,"_exp":1700000000})",
        wide,
    };
    for (const auto& json : docs) {
        for (uint64_t id : {uint64_t{1}, uint64_t{300}, uint64_t{70000}, uint64_t{5000000000}}) {
            for (uint64_t version : {uint64_t{1}, uint64_t{256}}) {
                base::Document d = parse(json);
                auto got = doc_codec::encode_with_id(d, id, version);
                ASSERT_TRUE(got) << json;
                EXPECT_EQ(d, parse(json)) << "the document itself changed: " << json;
                d.as_object().insert_or_assign("_id", base::Document::unsigned_integer(id));
                d.as_object().insert_or_assign("_version", base::Document::unsigned_integer(version));
                EXPECT_EQ(hex(*got), hex(*doc_codec::encode(d))) << json << " id " << id;
            }
        }
    }
    EXPECT_FALSE(doc_codec::encode_with_id(parse("[1]"), 1, 1));
}

// A stored form made before its id is known (on the thread that built the document) and given
// the id later is those very bytes: the id at each of its widths and at their edges, with members
// whose data follows the id's (and moves) and none, and an object past the inline room.
TEST(DocCodec, AnUnnumberedFormGivenItsIdIsTheEncodingWithThatId) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(40 - i) + "\":\"" + std::string(i, 'x') + "\"";
    wide += "}";
    const std::vector<std::string> docs = {
        "{}",
        R"({"_key":"key:000000012345","_value":"xxx"})",
        R"({"A":"before the id","_key":"k","_items":["a",{"b64":"AA=="}],"z":1.5})",
        R"({"_id":"any","_key":"k"})",
        wide,
    };
    const uint64_t ids[] = {0, 1, 0xFF, 0x100, 0xFFFF, 0x10000, 0xFFFFFFFFull, 0x100000000ull, UINT64_MAX};
    for (const auto& json : docs) {
        for (uint64_t id : ids) {
            const base::Document d = parse(json);
            auto form = doc_codec::encode_unnumbered(d, 1);
            ASSERT_TRUE(form) << json;
            EXPECT_EQ(hex(doc_codec::number(std::move(*form), id)), hex(*doc_codec::encode_with_id(d, id, 1)))
                << json << " id " << id;
        }
    }
    EXPECT_FALSE(doc_codec::encode_unnumbered(parse("\"text\""), 1));
}

// The form of an object of string members made without the object is encode_unnumbered's of
// the object, bytes and id slot alike: names on either side of both system fields, an empty name
// and value, bytes that are not text, a system field among the members, past the inline room;
// members given in key order or not.
TEST(DocCodec, AnObjectOfStringsEncodedWithoutTheObjectIsItsUnnumberedForm) {
    using Members = std::vector<doc_codec::StringMember>;
    std::vector<std::string> many_names;
    for (int i = 0; i < 12; ++i) many_names.push_back("f" + std::to_string(12 - i));
    Members many;
    for (const auto& name : many_names) many.emplace_back(name, name);
    Members many_in_order = many;
    std::sort(many_in_order.begin(), many_in_order.end());
    const std::string binary("\x00\xff\xfe", 3);
    const std::vector<Members> cases = {
        {},
        {{"_key", "key:000000012345"}, {"_value", "xxx"}},
        {{"_value_b64", "AAEC"}, {"_key", "k"}},
        {{"A", ""}, {"", "empty name"}, {"_idx", binary}, {"z", "last"}, {"_versions", "after"}},
        {{"_id", "dropped"}, {"_key", "k"}, {"_version", "dropped"}},
        many,
        // Already in key order: the system fields go in among them, before a name that starts
        // with a byte past 0x7f, and after the last.
        {{"", "empty name"}, {"A", ""}, {"_idx", binary}, {"_versions", "after"}, {"z", "last"}},
        {{"\xc3\xa9t\xc3\xa9", "a byte past 0x7f"}},
        {{"_a", "x"}, {"_key", "k"}, {"_value", "v"}},
        many_in_order,
    };
    for (const auto& members : cases) {
        base::Document d = base::Document::object();
        for (const auto& [name, value] : members)
            if (name != "_id" && name != "_version") d.set(std::string(name), base::Document(std::string(value)));
        for (uint64_t version : {uint64_t{1}, uint64_t{300}}) {
            auto want = doc_codec::encode_unnumbered(d, version);
            ASSERT_TRUE(want);
            auto got = doc_codec::encode_unnumbered_strings(members, version);
            EXPECT_EQ(hex(got.bytes), hex(want->bytes)) << d.to_json();
            EXPECT_EQ(got.slot.word, want->slot.word) << d.to_json();
            EXPECT_EQ(got.slot.at, want->slot.at) << d.to_json();
            // A shape made once gives the same bytes for every object of its names, whatever
            // their values' sizes (the values' words and bytes are the only ones it writes).
            std::vector<std::string_view> names, values;
            for (const auto& [name, value] : members)
                if (name != "_id" && name != "_version") {
                    names.push_back(name);
                    values.push_back(value);
                }
            const doc_codec::StringsShape shape(names, version);
            for (int round = 0; round < 2; ++round) {
                base::Document other = d;
                if (round == 1) {
                    for (size_t i = 0; i < names.size(); ++i)
                        other.set(std::string(names[i]), base::Document(std::string(3 * i + 1, 'v')));
                    for (size_t i = 0; i < names.size(); ++i) values[i] = other.get(names[i])->as_string();
                }
                auto want_shaped = doc_codec::encode_unnumbered(other, version);
                ASSERT_TRUE(want_shaped);
                auto shaped = shape.encode(values);
                EXPECT_EQ(hex(shaped.bytes), hex(want_shaped->bytes)) << other.to_json();
                EXPECT_EQ(shaped.slot.word, want_shaped->slot.word) << other.to_json();
                EXPECT_EQ(shaped.slot.at, want_shaped->slot.at) << other.to_json();
            }
        }
    }
}

TEST(DocCodec, DecodeRefusals) {
    auto reason = [](std::string_view b) {
        auto r = doc_codec::decode(b);
        return r ? std::string("ok") : r.error().message();
    };
    const std::string not_doc = "codec error: payload is not a document \u2014 wrong encryption key, or a corrupt record";
    EXPECT_EQ(reason(""), "codec error: empty payload");
    EXPECT_EQ(reason("a"), not_doc);
    EXPECT_EQ(reason("ab"), not_doc);
    EXPECT_EQ(reason(std::string("\x60\0\0\0", 4)), not_doc);
    EXPECT_EQ(reason(std::string("\xE0\0\0\0", 4)), not_doc);
    EXPECT_EQ(reason(" {}"), not_doc);
    auto valid = *doc_codec::encode(parse(R"({"a":[1,2]})"));
    EXPECT_EQ(reason(valid), "ok");
    EXPECT_EQ(reason(valid + "x"), "codec error: InvalidLayout");
    EXPECT_EQ(reason(valid.substr(0, valid.size() - 1)), "codec error: InvalidEOF");
    // A number entry with a bad tag.
    std::string bad = *doc_codec::encode(parse("[1]"));
    bad[8] = 0x51;
    EXPECT_EQ(reason(bad), "codec error: InvalidNumber");
    auto json_err = doc_codec::decode("{\"a\":");
    ASSERT_FALSE(json_err);
    EXPECT_NE(json_err.error().message().find(" at line 1 column"), std::string::npos);
    EXPECT_EQ(doc_codec::decode("{\"b\":1,\"a\":2}")->to_json(), "{\"b\":1,\"a\":2}");
}

// Decoding must stay near-linear in the key count: a writer can store one document with a
// couple of hundred thousand keys, and every scan, index build and restart decodes it.
TEST(DocCodec, WideObjectsDecodeInNearLinearTime) {
    constexpr int kKeys = 200000;
    base::Object o;
    char key[16];
    for (int i = 0; i < kKeys; ++i) {
        std::snprintf(key, sizeof key, "k%07d", i);
        o.push_back_unchecked(key, base::Document(i));
    }
    auto enc = doc_codec::encode(base::Document(std::move(o)));
    ASSERT_TRUE(enc);
    auto t = std::chrono::steady_clock::now();
    auto dec = doc_codec::decode(*enc);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->as_object().size(), size_t(kKeys));
    EXPECT_EQ(dec->get("k0199999")->as_i64(), 199999);
    EXPECT_LT(secs, 10.0);  // a per-key search takes minutes here
    // A repeated key is still refused in a wide object.
    std::string dup = *enc;
    auto at = dup.find("k0000001");
    ASSERT_NE(at, std::string::npos);
    dup[at + 7] = '0';
    auto r = doc_codec::decode(dup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "codec error: InvalidLayout");
}

TEST(DocCodec, ScalarsNestingAndStrings) {
    EXPECT_EQ(roundtrip("\"abc\""), "\"abc\"");
    EXPECT_EQ(roundtrip("12"), "12");
    EXPECT_EQ(roundtrip(R"({"z":{"y":[true,false,null,"q\"\n\u0001"]},"a":{}})"),
              R"({"a":{},"z":{"y":[true,false,null,"q\"\n\u0001"]}})");
    // Deep nesting is refused instead of exhausting the stack.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "\x80\0\0\x01" + std::string("\x50\0\0\0", 4);
    EXPECT_FALSE(doc_codec::decode(std::string(deep.data(), deep.size())));
}

}  // namespace
}  // namespace tavri
