/*
 * Checks the MQTT layer from the bytes up: the outbox against a real socket pair, then the codec's
 * lengths, strings, headers and topics, then topic filters, matched both as regular expressions
 * and level by level. The codec and filter tests are independent of one another, and several walk
 * a table, streaming the case into the assertion so that a failing row names itself. The outbox
 * test is one long sequence instead: each expectation depends on the state the earlier calls left,
 * so its steps cannot be reordered or dropped singly.
 */
#include "server/src/mqtt/mqtt.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server/src/mqtt/outbox.h"

namespace tavri::mqtt {
namespace {

// What publishers hand a connection's outbox goes out once, in the order handed over: written at
// once only to an idle socket with nothing kept before it, else kept; kept bytes go to the
// connection's thread while it is writing, or are sent by a fan-out writer while it waits. Kept
// bytes are bounded, and once messages wait in the session nothing is taken until the
// connection has caught up. Only the session store's wake-ups ask the store.
TEST(Outbox, WritesOrKeepsInOrderWithinItsBound) {
    // fds[0] is the end the outbox writes to, fds[1] the peer's end, which only the test reads.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto wake = std::make_shared<const Wakeup>();
    auto out = std::make_shared<Outbox>(fds[0], wake);
    // What the peer has received, waiting up to 10 s for `want` bytes.
    auto peer_reads = [&](size_t want) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A stream may deliver the bytes in pieces, so reads are gathered until enough have come.
        // Polling in slices of 100 ms lets the deadline be checked; on time-out the short string
        // is returned and the caller's comparison fails instead of hanging.
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[1], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    using tavmem::Taken;
    EXPECT_EQ(out->offer("a"), Taken::Kept);  // the connection's thread has not waited yet
    // Offering bytes must not count as work from the session store, so this flag is still down.
    EXPECT_FALSE(wake->take_work());
    // hold() hands over the kept bytes and marks the connection as writing until release(). The
    // bytes leave the outbox: the next hold() gives "cd", not "acd".
    EXPECT_EQ(out->hold(), "a");
    EXPECT_EQ(out->offer("c"), Taken::Kept);  // it is writing: kept for it
    EXPECT_EQ(out->offer("d", false), Taken::Kept);
    // A refused write_if_idle() keeps nothing, which is why "x" is missing from the bytes held
    // next.
    EXPECT_FALSE(out->write_if_idle("x"));
    EXPECT_EQ(out->hold(), "cd");
    out->release();
    EXPECT_EQ(out->offer("b"), Taken::Written);
    EXPECT_EQ(peer_reads(1), "b");
    EXPECT_TRUE(out->write_if_idle("e"));
    EXPECT_EQ(peer_reads(1), "e");
    // Not this publisher's turn to write: the fan-out writer sends it, and nothing is left.
    EXPECT_EQ(out->offer("fg", false), Taken::Kept);
    // Reading first waits until the other writer has sent both bytes; only then is hold() expected
    // to find nothing.
    EXPECT_EQ(peer_reads(2), "fg");
    EXPECT_EQ(out->hold(), "");

    out->queued();  // a message waits in the session's queue
    EXPECT_TRUE(wake->take_work());
    // The answer is No rather than Kept: these bytes would otherwise overtake the message already
    // waiting in the session.
    EXPECT_EQ(out->offer("h"), Taken::No);
    EXPECT_FALSE(out->write_if_idle("h"));
    EXPECT_EQ(out->hold(), "");  // the connection caught up

    // No release() has followed the last hold(), so nothing drains to the socket and each 1 MiB
    // offer adds to the kept bytes until the bound refuses one. The refused offer must leave no
    // part behind, so the held size equals the sum of those kept.
    const std::string big(1 << 20, 'z');
    size_t kept = 0;
    while (out->offer(big) == Taken::Kept) kept += big.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, Outbox::kMaxKeptBytes);
    EXPECT_EQ(out->hold().size(), kept);
    out->close();
    EXPECT_EQ(out->offer("i"), Taken::No);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Each byte carries seven bits, lowest group first, with the high bit set when another follows.
// The values sit on the edges: 127 fits one byte, 128 becomes 80 01 (0 + 1 * 128), and 268435455
// is 2^28 - 1, the most that four bytes hold.
TEST(MqttCodec, RemainingLengthRoundTripsAndRefusesFiveBytes) {
    struct Case {
        uint32_t value;
        std::string bytes;
    } cases[] = {{0, std::string("\x00", 1)}, {127, "\x7F"}, {128, "\x80\x01"}, {16383, "\xFF\x7F"},
                 {268435455, "\xFF\xFF\xFF\x7F"}};
    for (const auto& c : cases) {
        std::string enc;
        put_remaining_length(enc, c.value);
        EXPECT_EQ(enc, c.bytes) << c.value;
        LengthDecoder d;
        LengthDecoder::Step s = LengthDecoder::Step::More;
        for (char b : c.bytes) s = d.feed(static_cast<uint8_t>(b));
        EXPECT_EQ(s, LengthDecoder::Step::Done);
        EXPECT_EQ(d.value(), c.value);
    }
    LengthDecoder d;
    // The fourth byte still has its continuation bit set, so it is refused at once, without
    // waiting for a fifth. Its seven value bits are zero: the bit alone is the cause.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.feed(0xFF), LengthDecoder::Step::More);
    EXPECT_EQ(d.feed(0x80), LengthDecoder::Step::Malformed);
}

TEST(MqttCodec, StringFieldsKeepThePositionOnFailure) {
    // The prefix claims five bytes but three follow. The literal is split because "\x05abc" would
    // be read as one long hex escape.
    std::string body("\x00\x05" "abc", 5);
    size_t pos = 0;
    auto r = read_string(body, pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "short string data");
    EXPECT_EQ(pos, 0u);
    // One byte is left from here, too few for the two-byte length.
    pos = 4;
    EXPECT_EQ(read_string(body, pos).error().text, "short string length");
    std::string ok;
    put_string(ok, "hé");
    ok += "x";
    pos = 0;
    EXPECT_EQ(read_string(ok, pos).value(), "hé");
    // Two length bytes plus three for "hé" in UTF-8; the "x" stays for the next read.
    EXPECT_EQ(pos, 5u);
}

TEST(MqttCodec, StringFieldsMustBeUtf8TextWithoutNul) {
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"topic/\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"a\xC3\x28", false},           // a lead byte without its continuation
        {"a\xE2\x82", false},           // cut short
        {"\xED\xA0\x80", false},       // a surrogate, U+D800
        {"\xC0\xAF", false},            // an overlong '/'
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        std::string field;
        // The length prefix is right in each case, so a refusal can only come from the content.
        put_string(field, c.bytes);
        size_t pos = 0;
        auto r = read_string(field, pos);
        EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidData);
            EXPECT_EQ(pos, 0u);
        }
    }
}

// The high four bits are the packet type, the low four its flags. For PUBLISH, 0x3B is DUP, QoS 1
// and retain, and 0x35 is QoS 2 and retain. Types 6, 8 and 10 need the flags 0010; the other
// accepted types need zero.
TEST(MqttCodec, FixedHeaderFlagsOfClientPackets) {
    struct Case {
        uint8_t first;
        bool ok;
    } cases[] = {
        {0x10, true},  {0x11, false},  // CONNECT
        {0x20, false},                 // CONNACK comes from the server
        {0x30, true},  {0x3B, true},  {0x35, true}, {0x36, false}, {0x38, false},  // PUBLISH: QoS 3, DUP at QoS 0
        {0x40, true},  {0x42, false}, {0x50, true}, {0x62, true}, {0x60, false}, {0x70, true},
        {0x82, true},  {0x80, false}, {0x83, false}, {0xA2, true}, {0xA0, false},
        {0xC0, true},  {0xC2, false}, {0xE0, true}, {0xE1, false},
        {0x00, false}, {0x02, false}, {0xF0, false}, {0x90, false}, {0xB0, false}, {0xD0, false},
    };
    // The cast prints a number; a uint8_t would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(valid_client_header(c.first), c.ok) << int(c.first);
}

// A topic's length travels in two bytes, so 65535 is the longest and 65536 is refused. Wildcards
// belong to filters, not to names.
TEST(MqttCodec, OnlyTopicNamesAClientCanTakeAreDelivered) {
    EXPECT_TRUE(deliverable_topic("a/b"));
    EXPECT_TRUE(deliverable_topic("caf\xC3\xA9"));
    EXPECT_TRUE(deliverable_topic(std::string(65535, 'a')));
    for (const std::string& bad : {std::string(""), std::string("a/#"), std::string("a/+/b"), std::string("a\xFF"),
                                   std::string("a\0b", 3), std::string(65536, 'a')})
        EXPECT_FALSE(deliverable_topic(bad)) << bad.substr(0, 10);
}

TEST(MqttCodec, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(lossy_utf8("\xC3\x28"), "\xEF\xBF\xBD\x28");
    EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");        // truncated sequence: one U+FFFD
    // 0xA0 cannot follow 0xED, so no prefix longer than one byte is valid and each of the three
    // bytes is replaced separately.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80ok"), "\xF0\x9F\x98\x80ok");
    EXPECT_EQ(lossy_utf8("\xFF"), "\xEF\xBF\xBD");
}

TEST(MqttCodec, PacketFraming) {
    EXPECT_EQ(packet(13, 0, ""), std::string("\xD0\x00", 2));
    EXPECT_EQ(packet(6, 2, std::string("\x00\x07", 2)), std::string("\x62\x02\x00\x07", 4));
    // 200 is 72 + 1 * 128, so the length is 72 with the continuation bit (0xC8), then 0x01.
    EXPECT_EQ(packet(3, 0, std::string(200, 'x')).substr(0, 3), std::string("\x30\xC8\x01", 3));
}

// A trailing "/#" takes its slash into the optional group, so the parent level matches too. A
// wildcard at the very start refuses a topic beginning with '$'. A '+' that does not fill its
// level is plain text, and '#' before the end gives no expression.
TEST(MqttFilters, MatchersOfTheFilterForms) {
    struct Case {
        std::string filter;
        std::optional<std::string> regex;
    } cases[] = {{"sensors/temp", "^sensors/temp$"}, {"sensors/+/temp", "^sensors/[^/]+/temp$"},
                 {"sensors/#", "^sensors(/.*)?$"},    {"#", "^([^$].*)?$"},
                 {"+", "^[^/$][^/]*$"},               {"+/#", "^[^/$][^/]*(/.*)?$"},
                 {"a/#/b", std::nullopt},             {"a.b/c+", "^a\\.b/c\\+$"}};
    for (const auto& c : cases) EXPECT_EQ(filter_regex_text(c.filter), c.regex) << c.filter;
    EXPECT_FALSE(filter_to_regex("a/#/b"));

    struct Match {
        std::string filter, topic;
        bool matches;
    } matches[] = {{"sensors/#", "sensors", true},    {"sensors/#", "sensors/", true},
                   {"sensors/#", "sensors/x/y", true}, {"sensors/#", "sensorsX", false},
                   {"a/+/c", "a//c", false},           {"a/+/c", "a/b/c", true},
                   {"#", "$SYS/x", false},             {"+/x", "$SYS/x", false},
                   {"$SYS/#", "$SYS/x", true},         {"$SYS/+", "$SYS/x", true},
                   {"a/#", "a/$x", true},              {"+/x", "a$/x", true},
                   {"a.b", "aXb", false},
                   {"a+", "a+", true},                 {"a+", "aa", false}};
    for (const auto& m : matches) {
        auto re = filter_to_regex(m.filter);
        ASSERT_TRUE(re) << m.filter;
        // PartialMatch does not anchor by itself; the ^ and $ in the expression make it cover the
        // whole topic.
        EXPECT_EQ(RE2::PartialMatch(m.topic, *re), m.matches) << m.filter << " " << m.topic;
    }
}

TEST(MqttFilters, LongTopicsMatchWithoutRecursion) {
    auto re = filter_to_regex("#");
    ASSERT_TRUE(re);
    std::string topic;
    // Gives 60000 bytes in 30000 levels, a size at which a matcher recursing per character could
    // exhaust the stack.
    for (int i = 0; i < 30000; ++i) topic += "a/";
    EXPECT_TRUE(RE2::PartialMatch(topic, *re));
    auto plus = filter_to_regex("+/#");
    EXPECT_TRUE(RE2::PartialMatch(topic, *plus));
}

// Here '+' accepts an empty level, so "a/+" matches "a/", whereas the expressions above need at
// least one character there. It still needs the level to exist: "a" alone does not match.
TEST(MqttFilters, RouteMatchingByLevel) {
    struct Case {
        std::string filter, topic;
        bool matches;
    } cases[] = {{"a/+", "a/", true},       {"a/+", "a", false},      {"a/#", "a", true},
                 {"a/#", "a/b/c", true},    {"sensors/+/temp", "sensors/k1/temp", true},
                 {"a/b", "a/b/c", false},   {"$x/#", "$x/y", true},   {"", "", true}};
    for (const auto& c : cases) EXPECT_EQ(route_matches(c.filter, c.topic), c.matches) << c.filter << " " << c.topic;
}

}  // namespace
}  // namespace tavri::mqtt
