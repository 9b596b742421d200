/*
 * Checks the JSON reader and writer, mostly by sending text through both and comparing exact
 * bytes. Numbers must keep their spelling, strings must be escaped and decoded exactly, and
 * objects must settle repeated keys while keeping their order. Refused input is checked down to
 * the message, line and column, so a change in how the reader counts positions shows here. The
 * last test damages one text in many ways and accepts either a clean error or a document that
 * survives another round trip.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using base::Document;
using base::parse_json;
using base::to_json;

TEST(JsonNumbers, LiteralTextSurvivesRoundTrip) {
    // Several of these would change on a trip through a double or a 64-bit integer: 1e999 would
    // become infinity, 1.50 would lose its zero, and the 30-digit number its last digits.
    for (const char* lit : {"18446744073709551615", "-9223372036854775808", "-0", "1.50", "1e999", "0",
                            "-0.0", "1E+2", "1e-7", "123456789012345678901234567890", "0.000001", "2.5E-3"}) {
        auto d = parse_json(lit);
        ASSERT_TRUE(d) << lit << ": " << d.error().text();
        EXPECT_TRUE(d->is_number());
        EXPECT_EQ(d->number_text(), lit);
        EXPECT_EQ(to_json(*d), lit);
        // Inside an array the number ends at the bracket and not at the end of the input, so the
        // scan has to stop in time.
        std::string arr = std::string("[") + lit + "]";
        EXPECT_EQ(to_json(*parse_json(arr)), arr);
    }
}

TEST(JsonNumbers, AccessorsFollowTheLiteral) {
    // The largest unsigned 64-bit value: it fits as_u64 but is too big for as_i64, which gives
    // nothing instead of wrapping.
    auto big = *parse_json("18446744073709551615");
    EXPECT_EQ(big.as_u64(), 18446744073709551615ull);
    EXPECT_FALSE(big.as_i64());
    auto neg = *parse_json("-9223372036854775808");
    EXPECT_EQ(neg.as_i64(), INT64_MIN);
    EXPECT_FALSE(neg.as_u64());
    auto mz = *parse_json("-0");
    EXPECT_EQ(mz.as_i64(), 0);
    // The minus sign alone does not rule out an unsigned reading, since the value is zero.
    EXPECT_EQ(mz.as_u64(), 0u);
    auto frac = *parse_json("1.50");
    EXPECT_FALSE(frac.is_integer_literal());
    // A fraction is not rounded or cut: the integer accessor gives nothing, and only as_f64 yields
    // a value.
    EXPECT_FALSE(frac.as_i64());
    EXPECT_EQ(frac.as_f64(), 1.5);
    auto huge = *parse_json("1e999");
    // Too large for a double gives infinity with the literal's sign, and too small, as in 1e-999
    // below, gives zero; neither counts as having no value.
    EXPECT_EQ(huge.as_f64(), HUGE_VAL);
    EXPECT_EQ(parse_json("-1e999")->as_f64(), -HUGE_VAL);
    EXPECT_EQ(parse_json("1e-999")->as_f64(), 0.0);
    // One past the unsigned maximum has no integer form, yet as a double it is exactly 2 to the
    // power 64.
    EXPECT_FALSE(parse_json("18446744073709551616")->as_u64());
    EXPECT_EQ(parse_json("18446744073709551616")->as_f64(), 18446744073709551616.0);
}

TEST(JsonNumbers, MalformedLiteralsAreRefused) {
    // These cover a leading zero, missing digits before or after the point or in the exponent, a
    // plus sign, hexadecimal, and names that JSON does not have.
    for (const char* bad :
         {"01", "-", "1.", "1.e5", ".5", "+1", "1e", "1e+", "-a", "0x10", "NaN", "Infinity"}) {
        EXPECT_FALSE(parse_json(bad)) << bad;
    }
}

TEST(JsonStrings, EscapingIsExact) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    std::string expected =
        "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
        "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
        "\\u001e\\u001f\"";
    EXPECT_EQ(to_json(Document(all)), expected);
    EXPECT_EQ(*parse_json(expected), Document(all));

    EXPECT_EQ(to_json(Document("a\"b\\c")), R"("a\"b\\c")");
    // Only the quote, the backslash and bytes below 0x20 are escaped; DEL, the slash and UTF-8
    // text go out as they are.
    EXPECT_EQ(to_json(Document("\x7f/é€😀")), "\"\x7f/é€😀\"");
    std::string out;
    base::write_json_string("x\ny", out);
    EXPECT_EQ(out, R"("x\ny")");
}

TEST(JsonStrings, EscapesAreDecoded) {
    struct Case {
        const char* json;
        std::string value;
    };
    for (const auto& c : std::vector<Case>{{R"("\/")", "/"},
                                           {R"("\u00e9")", "é"},
                                           {R"("\u20AC")", "€"},
                                           {R"("\ud83d\ude00")", "😀"},
                                           {R"("\u0000")", std::string(1, '\0')},
                                           {R"("a\tb")", "a\tb"}}) {
        auto d = parse_json(c.json);
        ASSERT_TRUE(d) << c.json << ": " << d.error().text();
        EXPECT_EQ(d->as_string(), c.value) << c.json;
    }
}

// The reader scans plain text in blocks; a special byte must be seen at every offset.
TEST(JsonStrings, SpecialByteAtEveryOffset) {
    for (size_t at = 0; at < 20; ++at) {
        std::string plain(20, 'a');
        std::string with_escape = plain;
        // This inserts a backslash and an n, the escape as it stands in JSON text, not a newline
        // byte.
        with_escape.insert(at, "\\n");
        auto d = parse_json("\"" + with_escape + "\"");
        ASSERT_TRUE(d) << at;
        EXPECT_EQ(d->as_string(), plain.substr(0, at) + "\n" + plain.substr(at)) << at;

        std::string with_control = plain;
        with_control[at] = '\x1f';
        auto e = parse_json("\"" + with_control + "\"");
        ASSERT_FALSE(e) << at;
        // Columns count from 1 and the opening quote takes the first, so the byte at index 0 is in
        // column 2.
        EXPECT_EQ(e.error().column, at + 2) << at;

        std::string with_utf8 = plain;
        // Two bytes replace one, so at some offset the character straddles the edge between two
        // blocks.
        with_utf8.replace(at, 1, "\xc3\xa9");
        EXPECT_EQ(parse_json("\"" + with_utf8 + "\"")->as_string(), with_utf8) << at;

        std::string with_bad = plain;
        with_bad[at] = '\xff';
        EXPECT_FALSE(parse_json("\"" + with_bad + "\"")) << at;

        // Shortening the text moves the closing quote through the same offsets, from the empty
        // string up to 19 characters.
        EXPECT_EQ(parse_json("\"" + plain.substr(0, at) + "\"")->as_string(), plain.substr(0, at));
    }
}

TEST(JsonWriter, EscapeAtEveryOffset) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    for (const auto& c : std::vector<Case>{{"\"", "\\\""},
                                           {"\\", "\\\\"},
                                           {"\x01", "\\u0001"},
                                           {"\x1f", "\\u001f"},
                                           {"\n", "\\n"},
                                           {"\x7f", "\x7f"},
                                           {"\xc3\xa9", "\xc3\xa9"},
                                           {" ", " "}}) {
        // The bound includes 20, which puts the special byte after the last plain one.
        for (size_t at = 0; at <= 20; ++at) {
            std::string plain(20, 'x');
            std::string raw = plain, escaped = plain;
            raw.insert(at, c.raw);
            escaped.insert(at, c.escaped);
            EXPECT_EQ(to_json(Document(raw)), "\"" + escaped + "\"") << at << " " << c.escaped;
        }
    }
}

TEST(JsonWriter, AppendsToExistingText) {
    std::string out = "prefix:";
    // The writer adds to the string it is given and must leave the text already there alone.
    base::write_json(*parse_json(R"({"a":[1,"x"]})"), out);
    EXPECT_EQ(out, R"(prefix:{"a":[1,"x"]})");
    std::string many;
    // Many small writes make the one string grow repeatedly; each growth must keep what came
    // before and leave no filler between the numbers.
    for (int i = 0; i < 2000; ++i) base::write_json(Document(i), many);
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += std::to_string(i);
    EXPECT_EQ(many, expected);
}

TEST(JsonWriter, CompactAndPretty) {
    auto d = parse_json(R"( { "b" : [ 1 , true , null , { } , [ ] ] , "a" : { "x" : "y" } } )");
    ASSERT_TRUE(d);
    // Whitespace goes, but the members stay in input order, with b before a.
    EXPECT_EQ(to_json(*d), R"({"b":[1,true,null,{},[]],"a":{"x":"y"}})");
    // The pretty form indents by two spaces and keeps empty containers on one line.
    EXPECT_EQ(base::to_json_pretty(*d),
              "{\n  \"b\": [\n    1,\n    true,\n    null,\n    {},\n    []\n  ],\n  \"a\": {\n    \"x\": "
              "\"y\"\n  }\n}");
    EXPECT_EQ(d->to_json(), to_json(*d));
}

TEST(JsonReader, DuplicateKeysLastWinsInPlace) {
    // The repeated key keeps its first position and takes its last value, so a stays ahead of b
    // and becomes 3.
    EXPECT_EQ(to_json(*parse_json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
    // Past the inline check size the same rule holds.
    std::string big = "{";
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Three repeats follow the 100 distinct keys. k3 comes twice more, so "last" has to win over
    // "late" while k3 stays at index 3.
    big += "\"k3\":\"late\",\"k99\":\"later\",\"k3\":\"last\"}";
    auto d = parse_json(big);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 100u);
    EXPECT_EQ(d->as_object().members()[3].first, "k3");
    EXPECT_EQ(d->get("k3")->as_string(), "last");
    EXPECT_EQ(d->as_object().members()[99].second.as_string(), "later");
}

TEST(JsonReader, DepthLimit) {
    auto nested = [](size_t n, char open, char close) {
        return std::string(n, open) + std::string(n, close);
    };
    EXPECT_TRUE(parse_json(nested(128, '[', ']')));
    // One level past the limit of 128; the error points at the bracket that goes too deep, the
    // 129th.
    auto e = parse_json(nested(129, '[', ']'));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "recursion limit exceeded at line 1 column 129");

    std::string objs;
    // Objects count towards the same limit as arrays.
    for (int i = 0; i < 129; ++i) objs += "{\"a\":";
    objs += "1" + std::string(129, '}');
    EXPECT_EQ(parse_json(objs).error().message, "recursion limit exceeded");
    // Deep input far past the limit fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(parse_json(nested(100000, '[', ']')));
}

TEST(JsonReader, TrailingText) {
    for (const char* ok : {"1 ", "[1]\n", "{}\r\n\t ", " \t\n\r\"x\""}) EXPECT_TRUE(parse_json(ok)) << ok;
    // Form feed and vertical tab are not JSON whitespace, though the C library's isspace accepts
    // both.
    for (const char* bad : {"1 x", "[1]]", "{} {}", "1\f", "1\v", "\"x\"\x01"}) {
        auto r = parse_json(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "trailing characters") << bad;
    }
}

TEST(JsonReader, ErrorMessagesAndPositions) {
    struct Case {
        std::string json;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{
             {"", "EOF while parsing a value at line 1 column 0"},
             {"   ", "EOF while parsing a value at line 1 column 3"},
             {"[1,", "EOF while parsing a value at line 1 column 3"},
             {"x", "expected value at line 1 column 1"},
             {"[1,\n  x]", "expected value at line 2 column 3"},
             {"[1 2]", "expected `,` or `]` at line 1 column 4"},
             {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
             {"{\"a\" 1}", "expected `:` at line 1 column 6"},
             {"{1:2}", "key must be a string at line 1 column 2"},
             {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
             {"[1", "EOF while parsing a list at line 1 column 2"},
             {"\"abc", "EOF while parsing a string at line 1 column 4"},
             {"\"a\\q\"", "invalid escape at line 1 column 4"},
             {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
             {"[01]", "invalid number at line 1 column 3"},
             {"[1,]", "trailing comma at line 1 column 4"},
             {"{\"a\":1,}", "trailing comma at line 1 column 8"},
             {"tru", "EOF while parsing a value at line 1 column 3"},
             {"trux", "expected ident at line 1 column 4"},
             {"\"a\tb\"",
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
             {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
             {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
             {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
             {"\"\n\"",
              "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
             {"{", "EOF while parsing an object at line 1 column 1"},
             {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
             {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
             {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
             {"[", "EOF while parsing a list at line 1 column 1"},
             {"-", "EOF while parsing a value at line 1 column 1"},
             {"1.", "EOF while parsing a value at line 1 column 2"},
             {"1.a", "invalid number at line 1 column 3"},
             {"0x80", "trailing characters at line 1 column 2"},
             {"\n\n  ]", "expected value at line 3 column 3"},
         }) {
        auto r = parse_json(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().text(), c.text) << c.json;
    }
    EXPECT_EQ((base::JsonError{"plain", 0, 0}.text()), "plain");
}

TEST(JsonReader, InvalidUtf8IsRefused) {
    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong slash, an
    // encoded surrogate, a value above U+10FFFF, a three-byte sequence missing its last byte, and
    // a continuation byte on its own.
    for (std::string bad : {std::string("\"\xff\""), std::string("\"\xc3\""), std::string("\"\xc0\xaf\""),
                            std::string("\"\xed\xa0\x80\""), std::string("\"\xf4\x90\x80\x80\""),
                            std::string("\"\xe2\x82\""), std::string("\"\x80\"")}) {
        auto r = parse_json(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid unicode code point");
    }
    // Well-formed sequences of four, three and two bytes pass, so the refusals above do not come
    // from a ban on non-ASCII text.
    EXPECT_TRUE(parse_json("\"\xf0\x9f\x98\x80\xe2\x82\xac\xc3\xa9\""));
}

// Every prefix and every single-byte corruption of a realistic text either parses to a document
// that writes and reads back to itself, or fails with a position inside the text.
TEST(JsonReader, DamagedInputNeverMisbehaves) {
    // The outer brace closes on the last byte, so every shorter prefix is incomplete and has to
    // fail.
    const std::string text =
        R"({"_id":7,"name":"Zürich \"HB\"","tags":["a","b\u00e9",[]],"n":-1.25e+3,"o":{"x":null,"y":true,)"
        R"("z":false},"s":"\ud83d\ude00\n","big":18446744073709551616})";
    ASSERT_TRUE(parse_json(text));
    // A failed ASSERT in here leaves only the lambda, so the loops below carry on with the next
    // input.
    auto check = [](std::string_view input) {
        auto r = parse_json(input);
        if (r) {
            std::string out = to_json(*r);
            auto again = parse_json(out);
            ASSERT_TRUE(again) << out;
            EXPECT_EQ(*again, *r);
            EXPECT_EQ(to_json(*again), out);
        } else {
            EXPECT_GE(r.error().line, 1u);
            // The bound holds because neither the text nor the substituted bytes contain a raw
            // newline, so everything is on one line.
            EXPECT_LE(r.error().column, input.size());
        }
    };
    // Prefixes live in buffers of exactly their size, so reading past the end is caught.
    for (size_t n = 0; n < text.size(); ++n) {
        // The empty prefix still gets one byte of storage, so there is a real pointer to pass with
        // length 0.
        auto buf = std::make_unique<char[]>(n == 0 ? 1 : n);
        std::memcpy(buf.get(), text.data(), n);
        auto r = parse_json(std::string_view(buf.get(), n));
        ASSERT_FALSE(r) << n;
        EXPECT_GE(r.error().line, 1u);
        EXPECT_LE(r.error().column, n);
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Most of these bytes mean something to the reader, so each can open, close, split or
        // extend a token. A swap may also leave the text valid, which is why check accepts both
        // outcomes.
        for (char c : {'\0', '"', '\\', '{', ']', ',', ':', '\xff', 'e', '1', ' '}) {
            std::string damaged = text;
            damaged[i] = c;
            check(damaged);
        }
    }
}

}  // namespace
