#include "server/src/tavmem/resp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tavri::resp {
namespace {

using K = RespValue::Kind;

RespValue read_one(const std::string& bytes) {
    auto r = Reader::from_bytes(bytes);
    auto v = r.read_value();
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
    return v ? *v : RespValue{};
}

std::string read_error(const std::string& bytes) {
    auto r = Reader::from_bytes(bytes);
    auto v = r.read_value();
    EXPECT_FALSE(v.has_value());
    return v ? "" : v.error().message;
}

// An HTTP request line or header, inline or as an array, in either case; not a key named so.
TEST(RespReader, RefusesWhatAnHttpClientSends) {
    for (std::string bytes : {"POST / HTTP/1.1\r\n", "Host: example\r\n", "post /\r\n", "HOST: x\r\n",
                              "*2\r\n$4\r\nPOST\r\n$1\r\n/\r\n"}) {
        auto r = Reader::from_bytes(bytes);
        auto v = r.read_value();
        ASSERT_FALSE(v.has_value()) << bytes;
        EXPECT_EQ(v.error().kind, IoError::Kind::CrossProtocol);
        auto b = Reader::from_bytes(bytes);
        auto w = b.read_buffered();
        ASSERT_FALSE(w.has_value()) << bytes;
        EXPECT_EQ(w.error().kind, IoError::Kind::CrossProtocol);
    }
    EXPECT_EQ(read_one("GET POST\r\n"), RespValue::array_of({RespValue::bulk("GET"), RespValue::bulk("POST")}));
    EXPECT_EQ(read_one("POSTS\r\n"), RespValue::array_of({RespValue::bulk("POSTS")}));
}

// One slot reused for requests of every shape, largest first: each value read into it equals
// the same bytes read fresh, with nothing left over from the value before.
TEST(RespReader, AReusedSlotHoldsOnlyTheLastValue) {
    const std::string stream =
        "*4\r\n$4\r\nMSET\r\n$20\r\nkey:000000000000001x\r\n*2\r\n$1\r\na\r\n:7\r\n$0\r\n\r\n"
        "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"
        "$5\r\nhello\r\n"
        "*1\r\n*0\r\n"
        "$-1\r\n"
        ":42\r\n"
        "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
    auto fresh = Reader::from_bytes(stream);
    auto reused = Reader::from_bytes(stream);
    RespValue slot;
    for (int i = 0; i < 7; ++i) {
        auto want = fresh.read_buffered();
        ASSERT_TRUE(want.has_value() && want->has_value()) << i;
        auto got = reused.read_buffered_into(slot);
        ASSERT_TRUE(got.has_value() && *got) << i;
        EXPECT_EQ(slot, **want) << i;
    }
}

TEST(RespReader, ValueForms) {
    EXPECT_EQ(read_one("$0\r\n\r\n"), RespValue::bulk(""));
    EXPECT_EQ(read_one("$-1\r\n").kind, K::Nil);
    EXPECT_EQ(read_one("$-7\r\n").kind, K::Nil);
    EXPECT_EQ(read_one("*-1\r\n").kind, K::Nil);  // a negative count reads as Nil, not NilArray
    EXPECT_EQ(read_one("*0\r\n"), RespValue::array_of({}));
    EXPECT_EQ(read_one("$+3\r\nabc\r\n"), RespValue::bulk("abc"));
    EXPECT_EQ(read_one("$3\r\nabcde"), RespValue::bulk("abc"));  // trailing two bytes not examined
    EXPECT_EQ(read_one(":-42\r\n"), RespValue::integer_value(-42));
    EXPECT_EQ(read_one("+OK\r\n"), RespValue::simple("OK"));
    EXPECT_EQ(read_one("-ERR x\r\n"), RespValue::error("ERR x"));
    EXPECT_EQ(read_one("*2\r\n:1\r\nhello world\r\n"),
              RespValue::array_of({RespValue::integer_value(1),
                                   RespValue::array_of({RespValue::bulk("hello"), RespValue::bulk("world")})}));
}

TEST(RespReader, InlineCommands) {
    auto ping = RespValue::array_of({RespValue::bulk("PING")});
    EXPECT_EQ(read_one("PING\n"), ping);
    EXPECT_EQ(read_one("PING\r\n"), ping);
    EXPECT_EQ(read_one("set  a\tb\r\n"),
              RespValue::array_of({RespValue::bulk("set"), RespValue::bulk("a"), RespValue::bulk("b")}));
    EXPECT_EQ(read_one("get \"a\"\r\n"), RespValue::array_of({RespValue::bulk("get"), RespValue::bulk("\"a\"")}));
    // U+3000 (ideographic space) separates words; a non-ASCII first character is an inline line.
    EXPECT_EQ(read_one("\xC3\xA9t\xE3\x80\x80x\r\n"), RespValue::array_of({RespValue::bulk("\xC3\xA9t"), RespValue::bulk("x")}));
}

TEST(RespReader, Errors) {
    struct Case {
        std::string bytes, message;
    };
    const Case cases[] = {
        {"$\r\n", "invalid bulk string length"},
        {"$-\r\n", "invalid bulk string length"},
        {"$1a\r\n", "invalid bulk string length"},
        {"$3\rabc\r\n", "invalid bulk string length"},  // a lone "\r" ends no line
        {"*1\r:1\r\n", "invalid array length"},
        {"$99999999999999999999\r\n", "invalid bulk string length"},
        {":\r\n", "invalid integer"},
        {":1.5\r\n", "invalid integer"},
        {"$536870913\r\n", "bulk string length 536870913 exceeds max (536870912)"},
        {"*16777217\r\n", "array length 16777217 exceeds max (16777216)"},
        {"   \r\n", "empty inline command"},
        {"*1\r\n\r\n", "empty line"},
        {"\xFF\r\n", "stream did not contain valid UTF-8"},
        {"", "client disconnected"},
        {"$5\r\nab", "client disconnected"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.message) << c.bytes;
}

TEST(RespReader, LimitsAndNesting) {
    // A bulk of exactly the maximum length is accepted.
    std::string big = "$16777216\r\n" + std::string(16777216, 'x') + "\r\n";
    EXPECT_EQ(read_one(big).str.size(), 16777216u);
    // Deep nesting and endless lines are refused instead of exhausting the stack or memory.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "*1\r\n";
    EXPECT_NE(read_error(deep + ":1\r\n").find("nesting"), std::string::npos);
    EXPECT_NE(read_error(std::string(70000, 'a')).find("line length"), std::string::npos);
    // An announced length reserves nothing: a short stream is an end-of-stream error.
    EXPECT_EQ(read_error("*16777216\r\n:1\r\n"), "client disconnected");
}

TEST(RespReader, BlankLinesBetweenRequestsAreSkipped) {
    auto r = Reader::from_bytes("\r\n\n+OK\r\n\r\n");
    auto v = r.read_value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, RespValue::simple("OK"));
    EXPECT_EQ(r.read_value().error().message, "client disconnected");
}

TEST(RespReader, ErrorConsumesLineAndNextReadGoesOn) {
    auto r = Reader::from_bytes(":x\r\n+OK\r\n");
    EXPECT_FALSE(r.read_value().has_value());
    auto v = r.read_value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, RespValue::simple("OK"));
    EXPECT_FALSE(r.has_buffered());
}

// Over a live socket: read_buffered hands out only values already whole in the buffer and never
// waits for the rest, which read_value then receives; a malformed value is an error either way.
TEST(RespReader, ReadBufferedTakesOnlyWholeReceivedValues) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto send_text = [&](std::string_view s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size())); };
    Reader r(fds[0]);
    send_text("*1\r\n$4\r\nPING\r\n:7\r\n$5\r\nab");
    auto first = r.read_value();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, RespValue::array_of({RespValue::bulk("PING")}));
    auto second = r.read_buffered();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(**second, RespValue::integer_value(7));
    auto partial = r.read_buffered();  // would block with read_value: the bulk is not whole
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->has_value());
    EXPECT_TRUE(r.has_buffered());
    send_text("cde\r\n:x\r\n");
    auto third = r.read_value();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*third, RespValue::bulk("abcde"));
    auto bad = r.read_buffered();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A stream split anywhere (inside a length's digits, between "\r" and "\n") reads as the same
// values as the stream whole: a header is taken only once its line is all here. The lengths take
// every form a header may: padded to 18 digits and past them, signed, ended by a bare "\n".
TEST(RespReader, HeadersSplitAnywhereReadAsWhole) {
    const std::string stream =
        "*3\r\n$3\r\nSET\r\n$16\r\nkey:000000012345\r\n$000000000000000003\r\nabc\r\n"
        "$0000000000000000004\r\nabcd\r\n$+2\r\nab\r\n$2\nxy\r\n*0\r\n$-1\r\n*1\n$1\r\nz\r\n";
    std::vector<RespValue> whole;
    {
        auto r = Reader::from_bytes(stream);
        while (r.has_buffered()) {
            auto v = r.read_buffered();
            ASSERT_TRUE(v.has_value() && v->has_value()) << (v ? "" : v.error().message);
            whole.push_back(std::move(**v));
        }
    }
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[0], RespValue::array_of({RespValue::bulk("SET"), RespValue::bulk("key:000000012345"),
                                             RespValue::bulk("abc")}));
    EXPECT_EQ(whole[1], RespValue::bulk("abcd"));
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Reader r(fds[0]);
        std::vector<RespValue> got;
        RespValue slot;
        for (std::string_view part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
            ASSERT_EQ(::write(fds[1], part.data(), part.size()), ssize_t(part.size()));
            ASSERT_TRUE(r.receive().has_value()) << "cut " << cut;  // all of it: the socket holds it
            for (;;) {
                auto more = r.read_buffered_into(slot);
                ASSERT_TRUE(more.has_value()) << "cut " << cut << ": " << more.error().message;
                if (!*more) break;
                got.push_back(slot);
            }
        }
        EXPECT_EQ(got, whole) << "cut " << cut;
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// On non-blocking sockets, as an event loop uses them: receive reports "nothing yet" as a
// time-out and the peer's close as end of stream; a deferred writer never sends from
// write_value, and flush_some sends what the socket takes, keeping the rest in order.
TEST(RespNonBlocking, ReceiveAndFlushSome) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    Reader r(fds[0]);
    auto nothing = r.receive();
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind, IoError::Kind::TimedOut);

    Writer w(fds[1]);
    w.set_deferred(true);
    std::string big(3u << 20, 'x');  // more than a socket buffer holds
    ASSERT_TRUE(w.write_value(RespValue::bulk(big)).has_value());
    ASSERT_TRUE(w.write_value(RespValue::simple("OK")).has_value());
    EXPECT_TRUE(w.has_pending());  // nothing was sent from write_value
    auto first = w.flush_some();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first);  // the socket took part of it
    std::vector<RespValue> got;
    while (got.size() < 2) {
        auto sent = w.flush_some();
        ASSERT_TRUE(sent.has_value());
        auto rec = r.receive();
        ASSERT_TRUE(rec.has_value() || rec.error().kind == IoError::Kind::TimedOut);
        for (;;) {
            auto v = r.read_buffered();
            ASSERT_TRUE(v.has_value());
            if (!*v) break;
            got.push_back(std::move(**v));
        }
    }
    EXPECT_EQ(got[0], RespValue::bulk(big));
    EXPECT_EQ(got[1], RespValue::simple("OK"));
    EXPECT_FALSE(w.has_pending());

    ::close(fds[1]);
    ASSERT_TRUE(r.receive().has_value());
    EXPECT_TRUE(r.at_eof());
    ::close(fds[0]);
}

TEST(RespWriter, WireForms) {
    std::string out;
    encode(RespValue::integer_value(INT64_MIN), out);
    encode(RespValue::array_of({}), out);
    encode(RespValue::bulk(""), out);
    encode(RespValue::nil(), out);
    encode(RespValue::nil_array(), out);
    encode(RespValue::array_of({RespValue::simple("a"), RespValue::error("ERR b")}), out);
    EXPECT_EQ(out, ":-9223372036854775808\r\n*0\r\n$0\r\n\r\n$-1\r\n*-1\r\n*2\r\n+a\r\n-ERR b\r\n");
}

TEST(RespValue, AsText) {
    EXPECT_EQ(value_as_text(RespValue::simple("x")), "x");
    EXPECT_EQ(value_as_text(RespValue::bulk("ok")), "ok");
    EXPECT_FALSE(value_as_text(RespValue::bulk("\xFF\xFE")).has_value());
    EXPECT_FALSE(value_as_text(RespValue::integer_value(1)).has_value());
}

}  // namespace
}  // namespace tavri::resp
