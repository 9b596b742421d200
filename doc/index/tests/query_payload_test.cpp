/*
 * Tests filters that run directly on an encoded document, without decoding it first. Such a match
 * may answer yes, no or undecided, and a decided answer must equal what the same filter says about
 * the decoded document. A table fixes the answers for chosen pairs, and a second test covers the
 * readers that fetch one field from the bytes. A seeded generator then supplies documents and
 * filters for two random tests, one on intact payloads and one on payloads that were cut or
 * altered.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/common/doc_codec.h"
#include "doc/index/query.h"
#include "doc/tests/support/fixtures.h"

using tavri::Filter;
using tavri::PayloadMatch;
using tavri::test::J;
namespace query = tavri::query;

namespace {

// The result of encoding is dereferenced unchecked, so the text must be a document that the codec
// accepts.
std::string encoded(std::string_view json) { return *tavri::doc_codec::encode(J(json)); }

// Returns a view and copies nothing, so the string must outlive every use of the span. That is why
// the tests keep each payload in a named variable.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Filter C(std::string_view text) {
    // The failure is recorded with EXPECT because ASSERT cannot be used in a function that returns
    // a value. The caller then goes on with a default filter.
    auto f = Filter::compile(J(text));
    EXPECT_TRUE(f.has_value()) << text;
    return f ? std::move(*f) : Filter();
}

const char* name(PayloadMatch m) {
    // The switch has no default, so a compiler can warn when an enumerator is added; the return
    // below covers values outside the enum.
    switch (m) {
    case PayloadMatch::No: return "No";
    case PayloadMatch::Yes: return "Yes";
    case PayloadMatch::Undecided: return "Undecided";
    }
    return "?";
}

TEST(PayloadMatchTest, Table) {
    using PM = PayloadMatch;
    // The wanted value is the answer from the bytes. Undecided is a correct result here and means
    // that the document has to be decoded to know.
    struct Case {
        const char* doc;
        const char* filter;
        PM want;
    };
    // A missing field reads as null for $ne and $nin, yet $exists tells the two apart. Conditions
    // are taken in order and the first one that settles the result ends the work: with $size first
    // the answer is Undecided, but with the failing test on b first it is No. An $or is likewise
    // Yes once its branch on b matches, and Undecided when only the $type branch is left.
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})", PM::Yes},
        {R"({"b":1})", R"({"a":1})", PM::No},
        {R"({"b":1})", R"({"a":{"$ne":1}})", PM::Yes},
        {R"({"b":1})", R"({"a":{"$ne":null}})", PM::No},
        {R"({"b":1})", R"({"a":{"$exists":false}})", PM::Yes},
        {R"({"a":null})", R"({"a":{"$exists":true}})", PM::Yes},
        {R"({"a":"x"})", R"({"a":{"$gt":5}})", PM::Yes},
        {R"({"d":"2024-03-01T00:00:00Z"})", R"({"d":"2024-03-01"})", PM::Yes},
        {R"({"a":5})", R"({"a":{"$regex":"x"}})", PM::No},
        {R"({"b":5})", R"({"a":{"$regex":"x"}})", PM::No},
        {R"({"a":"axe"})", R"({"a":{"$regex":"x"}})", PM::Yes},
        {R"({"a":"AXE"})", R"({"a":{"$regex":"x","$options":"i"}})", PM::Yes},
        {R"({"tags":[1,2]})", R"({"tags":{"$size":2}})", PM::Undecided},
        {R"({"a":[1],"b":2})", R"({"a":{"$size":2},"b":1})", PM::Undecided},
        {R"({"a":[1],"b":2})", R"({"b":1,"a":{"$size":2}})", PM::No},
        {R"({"b":2})", R"({"$or":[{"b":2},{"a":{"$type":"int"}}]})", PM::Yes},
        {R"({"b":3})", R"({"$or":[{"b":2},{"a":{"$type":"int"}}]})", PM::Undecided},
        {R"({"a":1})", R"({"$nor":[{"a":1}]})", PM::Undecided},
        {R"({"a":1})", R"({"$expr":{"$eq":["$a",1]}})", PM::Undecided},
        {R"({"a":1})", R"({})", PM::Yes},
        {R"({"a":[{"b":1}]})", R"({"a.b":1})", PM::No},
        {R"({"a":{"b":{"c":7}}})", R"({"a.b.c":{"$gte":7}})", PM::Yes},
        {R"({"a":{"b":7}})", R"({"a.b.c":7})", PM::No},
        // Objects and arrays compare as their compact JSON text, members in stored (sorted) order.
        {R"({"a":{"y":1,"x":2}})", R"({"a":{"x":2,"y":1}})", PM::Yes},
        {R"({"a":[1,"s"]})", R"({"a":[1,"s"]})", PM::Yes},
        // Numbers: integer and float of one value are equal; beyond i64 an integer reads as f64.
        {R"({"n":3})", R"({"n":3.0})", PM::Yes},
        {R"({"n":-0.0})", R"({"n":0})", PM::No},  // totalOrder puts -0.0 below 0
        {R"({"n":18446744073709551615})", R"({"n":{"$gt":9223372036854775807}})", PM::Yes},
        {R"({"n":-9223372036854775808})", R"({"n":{"$lt":-9223372036854775807}})", PM::Yes},
        {R"({"n":1e400})", R"({"n":null})", PM::Yes},
        {R"({"n":2.5e3})", R"({"n":{"$in":[1,2500]}})", PM::Yes},
        {R"({"n":7})", R"({"n":{"$nin":[1,2]}})", PM::Yes},
        {R"({})", R"({"n":{"$nin":[null]}})", PM::No},
        {R"({"a":true})", R"({"a":{"$lt":0}})", PM::Yes},
        // The empty path is the whole document to the decoded test: left to it.
        {R"({"":1})", R"({"":1})", PM::Undecided},
        {R"({"a":{"":1}})", R"({"a.":1})", PM::Yes},
    };
    for (const auto& c : cases) {
        std::string p = encoded(c.doc);
        Filter f = C(c.filter);
        // Comparing names instead of enum values makes a failure print readable words.
        EXPECT_STREQ(name(f.matches_payload(bytes(p))), name(c.want)) << c.doc << " ~ " << c.filter;
    }
    // JSON text is never read as the binary form.
    std::string text = R"({"a":1})";
    EXPECT_EQ(C(R"({"a":1})").matches_payload(bytes(text)), PayloadMatch::Undecided);
}

TEST(PayloadMatchTest, FieldReaders) {
    std::string p = encoded(R"({"s":"2024-03-01","t":"plain","n":{"x":1.5},"z":null})");
    // A string that reads as a date becomes a date key, so it compares by time and not by its
    // letters.
    auto d = query::payload_key_at(bytes(p), "s");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind(), tavri::IndexValue::Kind::DateTime);
    // A missing field gives no key at all, while the null stored under z gives a key that is null.
    EXPECT_FALSE(query::payload_key_at(bytes(p), "missing"));
    EXPECT_EQ(query::payload_key_at(bytes(p), "n.x")->as_float(), 1.5);
    // An object turns into its compact JSON text when used as a key.
    EXPECT_EQ(query::payload_key_at(bytes(p), "n")->as_string(), R"({"x":1.5})");
    EXPECT_TRUE(query::payload_key_at(bytes(p), "z")->is_null());

    using K = query::PayloadString::Kind;
    auto t = query::payload_string_at(bytes(p), "t");
    EXPECT_EQ(t.kind, K::String);
    EXPECT_EQ(t.text, "plain");
    // Null, an object and a missing field all give NotString, which is a definite answer, unlike
    // the Undecided of the damaged payload below.
    EXPECT_EQ(query::payload_string_at(bytes(p), "z").kind, K::NotString);
    EXPECT_EQ(query::payload_string_at(bytes(p), "n").kind, K::NotString);
    EXPECT_EQ(query::payload_string_at(bytes(p), "nope").kind, K::NotString);

    // A payload cut inside the value area: the string is undecided, the key absent.
    std::string cut = p.substr(0, p.size() - 3);
    EXPECT_EQ(query::payload_string_at(bytes(cut), "t").kind, K::Undecided);
    EXPECT_FALSE(query::payload_key_at(bytes(cut), "z"));
}

// Random documents and filters: a decided payload answer never contradicts the decoded test, and
// plain comparisons on named paths are always decided.
class Random {
public:
    explicit Random(uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1, so n must be at least 1. The standard leaves the distribution's method
    // open, so one seed may give other cases with another standard library.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string scalar() {
        // The texts crowd around the edges: the largest 64-bit integer and the one after it,
        // 1e400, which overflows a double, both zeros, and 2024-02-30, which looks like a date but
        // names no real day.
        static const char* const kScalars[] = {
            "null", "true", "false", "0", "1", "-1", "1.0", "-0.0", "0.0", "2.5", "-7", "100", "1e3",
            "9223372036854775807", "-9223372036854775808", "18446744073709551615", "9223372036854775808",
            "1e400", "\"\"", "\"a\"", "\"b\"", "\"abc\"", "\"2024-03-01\"", "\"2024-03-01T00:00:00Z\"",
            "\"2024-02-30\"", "\"x.y\"", "\"\\u00e9t\\u00e9\""};
        return kScalars[pick(sizeof kScalars / sizeof *kScalars)];
    }

    std::string value(int depth) {
        // At depth 0 the draw stays below 7, so only scalars come out and the recursion ends.
        // Above that, 7 draws in 10 are scalars, 2 are objects and 1 is an array.
        int r = pick(depth > 0 ? 10 : 7);
        if (r < 7) return scalar();
        if (r < 9) {
            std::string out = "{";
            int n = pick(4);
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                // Appending the position keeps the member names of one object distinct. It also
                // yields names such as x0, which lets the path a.x0 find something.
                out += "\"" + std::string(1, "xyab"[pick(4)]) + std::to_string(i) + "\":" + value(depth - 1);
            }
            return out + "}";
        }
        std::string out = "[";
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
            if (i) out += ',';
            out += value(depth - 1);
        }
        return out + "]";
    }

    // Fields a, b, c and an object n with members x0, y1 (sometimes an array instead).
    std::string document() {
        std::string out = "{";
        bool first = true;
        auto add = [&](const char* k, const std::string& v) {
            if (!first) out += ',';
            first = false;
            out += "\"" + std::string(k) + "\":" + v;
        };
        for (const char* k : {"a", "b", "c"})
            if (pick(5)) add(k, value(2));
        // Shape 0 serves the paths n.x0 and n.y1, shape 1 puts an array in the way of n.x0, shape
        // 2 gives n.x0.z a target, and shape 3 leaves n out.
        int shape = pick(4);
        if (shape == 0) add("n", "{\"x0\":" + value(1) + ",\"y1\":" + value(1) + "}");
        else if (shape == 1) add("n", "[{\"x0\":" + value(0) + "}]");
        else if (shape == 2) add("n", "{\"x0\":{\"z\":" + value(0) + "}}");
        return out + "}";
    }

    std::string path() {
        // No generated document has a field zz, so that path always tests a missing field.
        static const char* const kPaths[] = {"a", "b", "c", "n", "n.x0", "n.y1", "n.x0.z", "a.x0", "zz"};
        return kPaths[pick(sizeof kPaths / sizeof *kPaths)];
    }

    // A comparison the payload reader must always decide.
    std::string plain() {
        std::string p = "\"" + path() + "\":";
        // Operators that may stay undecided, such as $size, $type and $regex, must be kept out of
        // these cases, because the random test fails on any undecided plain filter.
        switch (pick(7)) {
        case 0: return "{" + p + scalar() + "}";
        case 1: {
            static const char* const kOps[] = {"$ne", "$gt", "$gte", "$lt", "$lte", "$eq"};
            return "{" + p + "{\"" + kOps[pick(6)] + "\":" + scalar() + "}}";
        }
        case 2: return "{" + p + "{\"$gte\":" + scalar() + ",\"$lt\":" + scalar() + "}}";
        case 3:
        case 4: {
            std::string list = "[";
            // The count may be 0, so empty $in and $nin lists are tested as well.
            int n = pick(4);
            for (int i = 0; i < n; ++i) list += (i ? "," : "") + scalar();
            return "{" + p + "{\"" + (pick(2) ? "$in" : "$nin") + "\":" + list + "]}}";
        }
        case 5: return "{" + p + "{\"$exists\":" + (pick(2) ? "true" : "false") + "}}";
        default: return "{" + p + value(1) + "}";
        }
    }

    std::string any(int depth) {
        // At depth 0 the draw stops at 4, which leaves plain filters and the fixed list, so the
        // nesting ends. With depth left, 5, 6 and 7 choose $and, $or and $nor.
        int r = pick(depth > 0 ? 8 : 5);
        if (r < 4) return plain();
        if (r == 4) {
            // These filters may be decided or not, depending on the document. The number passed to
            // pick below must follow the length of this list.
            static const char* const kOther[] = {R"({"a":{"$size":1}})", R"({"b":{"$type":"int"}})",
                                                 R"({"c":{"$regex":"^a"}})", R"({"n.x0":{"$regex":"b|2024"}})",
                                                 R"({"a":{"$not":{"$gt":1}}})", R"({"$expr":{"$gt":["$a","$b"]}})"};
            return kOther[pick(6)];
        }
        std::string op = r == 5 ? "$and" : r == 6 ? "$or" : "$nor";
        std::string out = "{\"" + op + "\":[";
        int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + any(depth - 1);
        return out + "]}";
    }

private:
    std::mt19937 rng_;
};

TEST(PayloadMatchTest, RandomizedAgreesWithDecodedMatch) {
    Random rnd(20261215);
    int decided = 0, total = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = rnd.document();
        base::Document doc = J(text);
        std::string p = *tavri::doc_codec::encode(doc);
        // The wanted answer comes from the document after a trip through the codec, since that is
        // what the payload holds.
        base::Document back = *tavri::doc_codec::decode(p);
        for (int k = 0; k < 6; ++k) {
            bool plain = k < 3;
            std::string ftext = plain ? rnd.plain() : rnd.any(2);
            Filter f = C(ftext);
            PayloadMatch m = f.matches_payload(bytes(p));
            bool want = f.matches(back);
            // The same filter must give the same answer before and after encoding; otherwise the
            // payload would be judged against a document that the codec had changed.
            ASSERT_EQ(f.matches(doc), want) << text << " ~ " << ftext;
            if (plain) {
                ASSERT_NE(m, PayloadMatch::Undecided) << text << " ~ " << ftext;
            }
            if (m != PayloadMatch::Undecided) {
                ASSERT_EQ(m == PayloadMatch::Yes, want) << text << " ~ " << ftext;
                ++decided;
            }
            ++total;
        }
    }
    // Most random filters combine plain comparisons, so most answers are decided.
    EXPECT_GT(decided, total / 2);
}

TEST(PayloadMatchTest, DamagedPayloadsNeverContradictAValidDecode) {
    Random rnd(7);
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string p = *tavri::doc_codec::encode(J(rnd.document()));
        std::string bad = p;
        // The payload is either cut to a random shorter length, possibly 0, or has one byte
        // changed. The XOR value lies between 1 and 255 and is never 0, so that byte really
        // differs.
        if (rng() % 2 && bad.size() > 1) bad.resize(rng() % bad.size());
        else bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
        if (bad.empty()) continue;
        // Altered bytes may still decode, for instance to a different string. The payload answer
        // must then agree with that new document, not with the undamaged one.
        auto decoded = tavri::doc_codec::decode(bad);
        for (int k = 0; k < 4; ++k) {
            Filter f = C(rnd.any(1));
            PayloadMatch m = f.matches_payload(bytes(bad));  // must not crash or read out of bounds
            // Setting bit 0x20 turns '[' (0x5B) into '{' (0x7B), so this one test leaves out
            // payloads that begin like a JSON object or array. Those are read as text and not as
            // the binary form.
            if (decoded && m != PayloadMatch::Undecided && (bad[0] | 0x20) != '{') {
                ASSERT_EQ(m == PayloadMatch::Yes, f.matches(*decoded));
            }
        }
    }
}

}  // namespace
