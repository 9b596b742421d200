#include "server/src/pubsub/hub.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <vector>

namespace tavri::tavmem {
namespace {

TEST(PubSubHub, ChannelDeliveryAndGoneSubscribers) {
    PubSubHub hub;
    EXPECT_EQ(hub.publish("nobody", "x"), 0u);
    EXPECT_EQ(hub.channel_entries(), 0u);
    {
        auto r = hub.subscribe("c");
        EXPECT_EQ(hub.publish("c", "1"), 1u);
        auto m = r.try_recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->channel, "c");
        EXPECT_EQ(m->payload, "1");
    }
    // The receiver is gone: the next publish counts nothing and drops the entry.
    EXPECT_EQ(hub.publish("c", "2"), 0u);
    EXPECT_EQ(hub.channel_entries(), 0u);
}

TEST(PubSubHub, UnsubscribeKeepsOtherSubscribers) {
    PubSubHub hub;
    auto a = hub.subscribe("c");
    std::optional<Receiver> b(hub.subscribe("c"));
    b.reset();
    hub.unsubscribe("c");  // a is still there: nothing changes
    EXPECT_EQ(hub.publish("c", "m"), 1u);
    EXPECT_TRUE(a.try_recv());
}

TEST(PubSubHub, PatternsShareEntriesAndCountTwice) {
    PubSubHub hub;
    auto p1 = hub.psubscribe("news.*");
    std::optional<Receiver> p2(hub.psubscribe("news.*"));
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(hub.pattern_entries(), 1u);
    auto c = hub.subscribe("news.sport");
    EXPECT_EQ(hub.publish("news.sport", "x"), 3u);  // channel + two pattern subscribers
    p2.reset();
    hub.punsubscribe("news.*");  // the other subscriber of the pattern keeps receiving
    EXPECT_EQ(hub.publish("news.sport", "y"), 2u);
    EXPECT_EQ(hub.publish("other", "z"), 0u);
}

// A sender that takes a message (writing it, or keeping it itself) keeps it out of its channel
// and is not notified; one that refuses has it queued and notified; a gone receiver is neither
// offered nor counted.
TEST(PubSubHub, OfferTakesOrQueues) {
    PubSubHub hub;
    Taken take = Taken::Written;
    int offered = 0, notified = 0;
    auto offer = [&](std::string_view channel, std::string_view payload, bool) {
        ++offered;
        EXPECT_EQ(channel, "t/1");
        EXPECT_EQ(payload, "p");
        return take;
    };
    auto notify = [&] { ++notified; };
    auto re = std::make_shared<const re2::RE2>("^t/.*$");
    {
        auto exact = hub.subscribe("t/1", notify, offer);
        auto pattern = hub.psubscribe("t/#", re, notify, offer);
        for (Taken t : {Taken::Written, Taken::Kept}) {
            take = t;
            EXPECT_EQ(hub.publish("t/1", "p"), 2u);
            EXPECT_EQ(notified, 0);
            EXPECT_FALSE(exact.try_recv());
            EXPECT_FALSE(pattern.try_recv());
        }
        EXPECT_EQ(offered, 4);
        take = Taken::No;
        EXPECT_EQ(hub.publish("t/1", "p"), 2u);
        EXPECT_EQ(offered, 6);
        EXPECT_EQ(notified, 2);
        EXPECT_TRUE(exact.try_recv());
        EXPECT_TRUE(pattern.try_recv());
    }
    take = Taken::Written;
    EXPECT_EQ(hub.publish("t/1", "p"), 0u);
    EXPECT_EQ(offered, 6);
}

// A publication may be written directly by the publisher to its first few subscribers only; the
// others are told to keep it, so that other threads write it in parallel, and a subscriber that
// could not write (its socket busy) leaves the direct write to the next one. Each subscriber
// still gets it exactly once, and the next publication starts the count again.
TEST(PubSubHub, ALargeFanOutIsKeptPastTheFirstDirectWrites) {
    PubSubHub hub;
    constexpr int kSubs = 20;
    int written = 0, kept = 0, asked_to_write = 0, notified = 0;
    std::vector<Receiver> subs;
    for (int i = 0; i < kSubs; ++i) {
        // Every third subscriber's socket is busy: it keeps what it may write.
        auto offer = [&, busy = i % 3 == 0](std::string_view, std::string_view, bool may_write) {
            if (may_write) ++asked_to_write;
            if (may_write && !busy) return ++written, Taken::Written;
            return ++kept, Taken::Kept;
        };
        subs.push_back(hub.subscribe("fan", [&] { ++notified; }, offer));
    }
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(hub.publish_local("fan", "m"), static_cast<uint64_t>(kSubs));
        EXPECT_EQ(written, 4 * round);
        EXPECT_GT(asked_to_write, written);  // the busy ones were asked, and did not count
        EXPECT_EQ(written + kept, kSubs * round);
        EXPECT_EQ(notified, 0);
    }
    for (auto& r : subs) EXPECT_FALSE(r.try_recv());
}

TEST(PubSubHub, Retained) {
    PubSubHub hub;
    hub.set_retained("a/b", "1");
    hub.set_retained("a/b", "2");
    hub.set_retained("c", "3");
    RE2 ab("^a/.*$");
    auto got = hub.retained_matching(ab);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "2");
    RE2 none("^zzz$");
    EXPECT_TRUE(hub.retained_matching(none).empty());
    hub.clear_retained("a/b");
    EXPECT_TRUE(hub.retained_matching(ab).empty());
}

// Matches as Redis's stringmatchlen does, byte by byte.
TEST(GlobToRegex, MatchesAsRedisGlobDoes) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    const Case cases[] = {
        {"user:*", "user:1", true},     {"user:*", "user", false},    {"a?c", "abc", true},
        {"a?c", "ac", false},           {"news.[ab]*", "news.a1", true}, {"news.[ab]*", "news.c1", false},
        {"[^a]x", "bx", true},          {"[^a]x", "ax", false},       {"[a-c]", "b", true},
        {"[c-a]", "b", true},           {"[a-c]", "d", false},        {"\\*", "*", true},
        {"\\*", "x", false},            {"a\\?", "a?", true},         {"[\\]]", "]", true},
        {"[abc", "b", true},            {"[]", "x", false},           {"[^]", "x", true},
        {"1+1=2", "1+1=2", true},       {"(x)", "(x)", true},         {"", "", true},
        {"*", "line\nbreak", true},     {"?", "\xc3\xa9", false},     {"??", "\xc3\xa9", true},
        {"*.$", "a.$", true},           {"a\\", "a\\", true},         {"h*llo", "heeello", true},
    };
    for (const auto& c : cases) {
        auto re = compile_glob(c.pattern);
        ASSERT_NE(re, nullptr) << c.pattern;
        EXPECT_EQ(RE2::FullMatch(c.text, *re), c.match) << c.pattern << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace tavri::tavmem
