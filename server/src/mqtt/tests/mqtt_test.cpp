#include "server/src/mqtt/mqtt.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tavri::mqtt {
namespace {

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
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.feed(0xFF), LengthDecoder::Step::More);
    EXPECT_EQ(d.feed(0x80), LengthDecoder::Step::Malformed);
}

TEST(MqttCodec, StringFieldsKeepThePositionOnFailure) {
    std::string body("\x00\x05" "abc", 5);
    size_t pos = 0;
    auto r = read_string(body, pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "short string data");
    EXPECT_EQ(pos, 0u);
    pos = 4;
    EXPECT_EQ(read_string(body, pos).error().text, "short string length");
    std::string ok;
    put_string(ok, "hé");
    ok += "x";
    pos = 0;
    EXPECT_EQ(read_string(ok, pos).value(), "hé");
    EXPECT_EQ(pos, 5u);
}

TEST(MqttCodec, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(lossy_utf8("\xC3\x28"), "\xEF\xBF\xBD\x28");
    EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");        // truncated sequence: one U+FFFD
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80ok"), "\xF0\x9F\x98\x80ok");
    EXPECT_EQ(lossy_utf8("\xFF"), "\xEF\xBF\xBD");
}

TEST(MqttCodec, PacketFraming) {
    EXPECT_EQ(packet(13, 0, ""), std::string("\xD0\x00", 2));
    EXPECT_EQ(packet(6, 2, std::string("\x00\x07", 2)), std::string("\x62\x02\x00\x07", 4));
    EXPECT_EQ(packet(3, 0, std::string(200, 'x')).substr(0, 3), std::string("\x30\xC8\x01", 3));
}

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
        EXPECT_EQ(RE2::PartialMatch(m.topic, *re), m.matches) << m.filter << " " << m.topic;
    }
}

TEST(MqttFilters, LongTopicsMatchWithoutRecursion) {
    auto re = filter_to_regex("#");
    ASSERT_TRUE(re);
    std::string topic;
    for (int i = 0; i < 30000; ++i) topic += "a/";
    EXPECT_TRUE(RE2::PartialMatch(topic, *re));
    auto plus = filter_to_regex("+/#");
    EXPECT_TRUE(RE2::PartialMatch(topic, *plus));
}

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
