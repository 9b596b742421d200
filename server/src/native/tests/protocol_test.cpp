// Request decoding (JSON, MessagePack, TavWire), the reply envelopes and the list replies.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "server/src/native/list_reply.h"
#include "server/src/native/protocol.h"
#include "server/src/native/reply.h"
#include "server/src/common/server_metrics.h"
#include "server/src/native/tavwire.h"
#include "server/src/common/wire_values.h"

using namespace tavri::server;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string decode_error(std::string_view body) {
    auto r = protocol::decode_request(body);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error();
}

struct FormatGuard {
    explicit FormatGuard(WireFormat f) { protocol::set_reply_format(f); }
    ~FormatGuard() { protocol::set_reply_format(WireFormat::Json); }
};

}  // namespace

TEST(DecodeRequest, PicksDecoderByFirstByte) {
    auto j = protocol::decode_request(R"({"cmd":"ping"} )" "\n");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->format, WireFormat::Json);
    EXPECT_EQ(j->request.get("cmd")->as_string(), "ping");

    // Leading whitespace is not JSON: 0x20 is the MessagePack integer 32.
    auto m = protocol::decode_request(" {}");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->format, WireFormat::MsgPack);
    EXPECT_EQ(m->request.number_text(), "32");

    // TavWire object {"a": true} with trailing junk ignored.
    std::string tw = bytes({0xDB, 8, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 2, 0x55});
    auto t = protocol::decode_request(tw);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, WireFormat::TavWire);
    EXPECT_TRUE(t->request.get("a")->as_bool());
}

TEST(DecodeRequest, ExactFailureTexts) {
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "invalid MsgPack: IO error while reading marker: failed to fill whole buffer"},
        {bytes({0xDB}), "invalid TavWire request: unexpected end of input"},
        {bytes({0xDB, 0x09}), "invalid TavWire request: unknown tag 0x09 at position 1"},
        {bytes({0xDB, 6, 5, 0, 0, 0, 'a', 'b', 'c'}), "invalid TavWire request: truncated string data"},
        {bytes({0xDB, 7, 1, 0, 0}), "invalid TavWire request: truncated array length"},
        {bytes({0xDB, 3, 1, 2}), "invalid TavWire request: truncated int64"},
        {bytes({0xDB, 7, 0xFF, 0xFF, 0xFF, 0xFF}), "invalid TavWire request: unexpected end of input"},
        {bytes({0x81, 0x01, 0x02}), "invalid MsgPack: invalid type: integer `1`, expected a string key"},
        {bytes({0xc4, 0x01, 0x00}), "invalid MsgPack: invalid type: byte array, expected any valid JSON value"},
        {bytes({0xd4, 0x01, 0x00}), "invalid MsgPack: invalid type: newtype struct, expected any valid JSON value"},
        {bytes({0xc1}), "invalid MsgPack: wrong msgpack marker Reserved"},
        {bytes({0x92, 0x01}), "invalid MsgPack: IO error while reading marker: failed to fill whole buffer"},
        {bytes({0xcd, 0x01}), "invalid MsgPack: IO error while reading data: failed to fill whole buffer"},
        {bytes({0xa2, 0xff, 0xfe}).substr(0, 3), ""},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) continue;
        EXPECT_EQ(decode_error(c.body), c.message) << "body size " << c.body.size();
    }
    EXPECT_TRUE(decode_error(bytes({0xa2, 0xff, 0xfe})).starts_with("invalid MsgPack: string found to be invalid utf8: "));
    EXPECT_TRUE(decode_error(R"({"cmd":"ping"}x)").starts_with("invalid JSON: "));
}

TEST(DecodeRequest, NestingLimits) {
    auto nest_json = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(protocol::decode_request(nest_json(127)));
    EXPECT_TRUE(decode_error(nest_json(128)).starts_with("invalid JSON: recursion limit exceeded"));

    // TavWire: 129 nested arrays decode (innermost at depth 128); 130 do not.
    auto nest_tw = [](int n) {
        std::string s(1, static_cast<char>(0xDB));
        for (int i = 0; i < n - 1; ++i) s += bytes({7, 1, 0, 0, 0});
        s += bytes({7, 0, 0, 0, 0});
        return s;
    };
    EXPECT_TRUE(protocol::decode_request(nest_tw(129)));
    EXPECT_EQ(decode_error(nest_tw(130)), "invalid TavWire request: value nested deeper than 128 levels");

    // MessagePack: 1023 nested arrays decode, 1024 hit the budget.
    auto nest_mp = [](int n) { return std::string(static_cast<size_t>(n - 1), static_cast<char>(0x91)) + bytes({0x90}); };
    EXPECT_TRUE(protocol::decode_request(nest_mp(1023)));
    EXPECT_EQ(decode_error(nest_mp(1024)), "invalid MsgPack: depth limit exceeded");
}

TEST(DecodeRequest, NumbersGetCanonicalText) {
    float f = 0.1f;
    std::string mp = bytes({0xca});
    wire::put_be(mp, std::bit_cast<uint32_t>(f), 4);
    EXPECT_EQ(protocol::decode_request(mp)->request.number_text(), "0.10000000149011612");

    std::string nan = bytes({0xDB, 5});
    wire::put_le64(nan, std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(protocol::decode_request(nan)->request.is_null());

    std::string two = bytes({0xDB, 5});
    wire::put_le64(two, std::bit_cast<uint64_t>(2.0));
    EXPECT_EQ(protocol::decode_request(two)->request.number_text(), "2.0");

    // Tag 3 carrying a positive value is that positive integer.
    std::string pos = bytes({0xDB, 3, 5, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(protocol::decode_request(pos)->request.number_text(), "5");

    auto dup = protocol::decode_request(bytes({0xDB, 8, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 4, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                               0, 0, 'a', 4, 2, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->request.to_json(), R"({"a":2})");
}

TEST(WireValues, FloatText) {
    struct {
        double v;
        const char* text;
    } cases[] = {{1.0, "1.0"}, {1.5, "1.5"}, {0.1, "0.1"}, {-2.0, "-2.0"}, {1e300, "1e300"},
                 {1e-7, "1e-7"}, {123456.789, "123456.789"}, {0.001, "0.001"}, {1e16, "1e16"}, {0.0, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(wire::format_f64(c.v), c.text);
}

TEST(TavWire, NumberTags) {
    auto tag_of = [](const char* text) {
        std::string out;
        tavwire::encode_value(out, base::Document::number_from_text(text));
        return static_cast<int>(static_cast<unsigned char>(out[0]));
    };
    EXPECT_EQ(tag_of("9223372036854775807"), 4);
    EXPECT_EQ(tag_of("9223372036854775808"), 4);
    EXPECT_EQ(tag_of("-9223372036854775809"), 5);
    EXPECT_EQ(tag_of("-1"), 3);
    EXPECT_EQ(tag_of("-0"), 4);
    EXPECT_EQ(tag_of("0.1"), 5);
    EXPECT_EQ(tag_of("1e400"), 0);
}

TEST(ReplyEnvelope, BytesPerFormat) {
    {
        FormatGuard g(WireFormat::TavWire);
        EXPECT_EQ(handler::ok_reply(base::Document()), bytes({0xDB, 0, 0}));
        EXPECT_EQ(handler::error_reply(""), bytes({0xDB, 1, 6, 0, 0, 0, 0}));
    }
    {
        FormatGuard g(WireFormat::MsgPack);
        EXPECT_EQ(handler::ok_reply(base::Document()),
                  bytes({0x82, 0xa2, 'o', 'k', 0xc3, 0xa4, 'd', 'a', 't', 'a', 0xc0}));
        EXPECT_EQ(handler::error_reply(std::string(40, 'x')).substr(11, 2), bytes({0xd9, 0x28}));
        EXPECT_EQ(handler::error_reply(std::string(31, 'x')).substr(11, 1), bytes({0xbf}));
    }
    EXPECT_EQ(handler::ok_reply(base::Document()), R"({"ok":true,"data":null})");
    EXPECT_EQ(handler::error_reply("a\"b"), R"({"ok":false,"error":"a\"b"})");
}

TEST(ReplyEnvelope, ErrorCounter) {
    uint64_t before = ServerMetrics::global().wire_errors();
    (void)handler::error_reply("x");
    (void)protocol::decode_request("");
    EXPECT_EQ(ServerMetrics::global().wire_errors(), before + 1);
}

TEST(MsgPackEncode, SmallestForms) {
    auto enc = [](const char* text) {
        std::string out;
        protocol::encode_msgpack_value(out, base::Document::number_from_text(text));
        return static_cast<int>(static_cast<unsigned char>(out[0]));
    };
    struct {
        const char* text;
        int marker;
    } cases[] = {{"127", 0x7f}, {"128", 0xcc}, {"-32", 0xe0}, {"-33", 0xd0}, {"4294967296", 0xcf},
                 {"-2147483649", 0xd3}, {"18446744073709551615", 0xcf}, {"1.5", 0xcb}, {"1e2", 0xcb},
                 {"-0", 0x00}, {"1e400", 0xc0}};
    for (const auto& c : cases) EXPECT_EQ(enc(c.text), c.marker) << c.text;
    base::Object o;
    for (int i = 0; i < 16; ++i) o.push_back_unchecked("k" + std::to_string(i), base::Document());
    std::string out;
    protocol::encode_msgpack_value(out, base::Document(std::move(o)));
    EXPECT_EQ(out.substr(0, 3), bytes({0xde, 0x00, 0x10}));
}

TEST(ListReply, EmptyAndParallelMatchSequential) {
    std::vector<std::shared_ptr<const base::Document>> none;
    EXPECT_EQ(handler::documents_reply(none), R"({"ok":true,"data":[]})");
    {
        FormatGuard g(WireFormat::MsgPack);
        EXPECT_EQ(handler::documents_reply(none), bytes({0x82, 0xa2, 'o', 'k', 0xc3, 0xa4, 'd', 'a', 't', 'a', 0x90}));
    }
    FormatGuard g(WireFormat::TavWire);
    EXPECT_EQ(handler::documents_reply(none), bytes({0xDB, 0, 7, 0, 0, 0, 0}));
    EXPECT_EQ(tavwire::reply_from_encoded({}), bytes({0xDB, 0, 7, 0, 0, 0, 0}));
    std::vector<std::shared_ptr<const base::Document>> docs;
    for (int i = 0; i < 5003; ++i) {
        base::Object o;
        o.push_back_unchecked("i", base::Document(i));
        docs.push_back(std::make_shared<const base::Document>(std::move(o)));
    }
    EXPECT_EQ(handler::documents_reply(docs), tavwire::documents_reply_sequential(docs));
    // The reply decodes back to the same documents.
    std::string r = handler::documents_reply(docs);
    size_t pos = 2;
    auto back = tavwire::decode_value(r, pos, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 5003u);
    EXPECT_EQ(back->as_array()[5002].to_json(), R"({"i":5002})");
}
