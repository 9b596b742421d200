/*
 * Checks the change stream hub without an engine: events are published by hand and read through
 * receivers. Publishing gives events increasing tokens and keeps the newest in a bounded ring from
 * which a later watcher can resume. A live subscriber is fed through a fixed channel, then through
 * an overflow queue that gives up older events when full. Except in the last test, publishing and
 * reading share one thread, so queue sizes can be checked exactly.
 */
#include "doc/engine/change_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace tavri {
namespace {

ChangeEvent ev(std::string coll, uint64_t doc, ChangeOperation op = ChangeOperation::Insert) {
    ChangeEvent e;
    e.operation = op;
    e.collection = std::move(coll);
    e.doc_id = doc;
    e.token = 999;  // always overwritten
    return e;
}

// Sets the replay capacity variable, or clears it for null. Leaving the scope clears it rather
// than restoring an earlier value. A guard has to be constructed before the hub that should see
// its setting.
struct EnvGuard {
    explicit EnvGuard(const char* v) {
        if (v)
            ::setenv("TAVRI_CHANGE_REPLAY_EVENTS", v, 1);
        else
            ::unsetenv("TAVRI_CHANGE_REPLAY_EVENTS");
    }
    ~EnvGuard() { ::unsetenv("TAVRI_CHANGE_REPLAY_EVENTS"); }
};

TEST(ChangeStream, ReplayCapacitySetting) {
    struct Case {
        const char* value;
        size_t want;
    } cases[] = {{nullptr, 4096}, {"3", 3}, {"+7", 7}, {"0", 4096}, {"", 4096}, {" 5", 4096},
                 {"5 ", 4096},    {"-1", 4096}, {"99999999999999999999", 4096}};
    // A leading plus is accepted, while zero, an empty text, blanks, a negative number and a
    // number beyond 64 bits fall back to 4096, as an unset variable does.
    for (auto& c : cases) {
        EnvGuard g(c.value);
        EXPECT_EQ(change_replay_capacity_from_env(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(ChangeStream, TokensStartAtOneAndRingResume) {
    EnvGuard g("3");
    ChangeStreamHub hub;
    for (int i = 1; i <= 5; ++i) hub.publish(ev("a", static_cast<uint64_t>(i)));
    EXPECT_EQ(hub.ring_tokens(), (std::vector<uint64_t>{3, 4, 5}));

    // A resume token names the last event already seen, so 3 replays 4 and 5.
    auto s3 = hub.watch(std::nullopt, 3);
    ASSERT_TRUE(s3);
    auto e = s3->receiver.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->token, 4u);
    EXPECT_EQ(s3->receiver.try_recv()->token, 5u);
    EXPECT_FALSE(s3->receiver.try_recv());

    // 5 is the newest token and 9 has not been issued yet; both are accepted and replay nothing.
    for (uint64_t r : {5u, 9u}) {
        auto s = hub.watch(std::nullopt, r);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->receiver.try_recv());
    }
    // The oldest token in the ring is 3, so 2 is refused even though event 3 is still held.
    auto old = hub.watch(std::nullopt, 2);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message(), "resume token too old");
}

TEST(ChangeStream, NoSubscriberMeansEmptyRingIsAcceptedForAnyToken) {
    ChangeStreamHub hub;
    EXPECT_EQ(hub.active_subscribers(), 0u);
    auto s = hub.watch(std::nullopt, 12345);
    ASSERT_TRUE(s);
    EXPECT_EQ(hub.active_subscribers(), 1u);
    hub.unwatch(777);  // unknown: nothing happens
    EXPECT_EQ(hub.active_subscribers(), 1u);
    hub.unwatch(s->id);
    EXPECT_EQ(hub.active_subscribers(), 0u);
}

TEST(ChangeStream, CollectionFilterIsExact) {
    ChangeStreamHub hub;
    auto s = hub.watch(std::string("a"), std::nullopt);
    ASSERT_TRUE(s);
    hub.publish(ev("b", 1));
    hub.publish(ev("A", 2));
    hub.publish(ev("a", 3));
    auto e = s->receiver.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->doc_id, 3u);
    // Tokens count across the whole hub, so this event carries 3 although the filter dropped the
    // first two.
    EXPECT_EQ(e->token, 3u);
    EXPECT_FALSE(s->receiver.try_recv());
    // Replay with the filter skips other collections too.
    auto r = hub.watch(std::string("a"), 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->receiver.try_recv()->doc_id, 3u);
    EXPECT_FALSE(r->receiver.try_recv());
}

TEST(ChangeStream, OverflowQueueCollapsesAndEvicts) {
    ChangeStreamHub hub;
    auto s = hub.watch(std::nullopt, std::nullopt);
    ASSERT_TRUE(s);
    uint64_t doc = 0;
    for (size_t i = 0; i < ChangeStreamHub::kChannelCapacity; ++i) hub.publish(ev("c", ++doc));
    EXPECT_EQ(s->receiver.queued(), ChangeStreamHub::kChannelCapacity);
    for (size_t i = 0; i < ChangeStreamHub::kOverflowCapacity; ++i) hub.publish(ev("c", ++doc));
    {
        std::lock_guard l(s->overflow->mutex);
        EXPECT_EQ(s->overflow->events.size(), ChangeStreamHub::kOverflowCapacity);
    }
    EXPECT_EQ(s->superseded->load(), 0u);
    // Channel and overflow are both full here. The oldest overflow event, document
    // kChannelCapacity + 1, is dropped and counted, which leaves + 2 at the front; the channel
    // keeps its events.
    hub.publish(ev("c", ++doc));
    EXPECT_EQ(s->superseded->load(), 1u);
    {
        std::lock_guard l(s->overflow->mutex);
        EXPECT_EQ(s->overflow->events.size(), ChangeStreamHub::kOverflowCapacity);
        EXPECT_EQ(s->overflow->events.front().doc_id, ChangeStreamHub::kChannelCapacity + 2);
    }
    // Same document again: its older event goes, the new one joins the back, counted once more.
    hub.publish(ev("c", doc, ChangeOperation::Update));
    EXPECT_EQ(s->superseded->load(), 2u);
    // A document queued earlier: its newer event must not overtake the events queued after it.
    hub.publish(ev("c", ChangeStreamHub::kChannelCapacity + 3, ChangeOperation::Update));
    EXPECT_EQ(s->superseded->load(), 3u);
    {
        std::lock_guard l(s->overflow->mutex);
        EXPECT_EQ(s->overflow->events.back().doc_id, ChangeStreamHub::kChannelCapacity + 3);
        EXPECT_EQ(s->overflow->events.back().operation, ChangeOperation::Update);
    }
    // Without any further write the consumer reads the channel, then the overflow, in token order.
    std::vector<uint64_t> tokens;
    while (auto e = s->receiver.try_recv()) tokens.push_back(e->token);
    // The eviction and the two replacements each took one event out and put one in, so both queues
    // were still full before this read.
    EXPECT_EQ(tokens.size(), ChangeStreamHub::kChannelCapacity + ChangeStreamHub::kOverflowCapacity);
    EXPECT_TRUE(std::is_sorted(tokens.begin(), tokens.end()));
    EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
    hub.publish(ev("c", 1000000));
    auto next = s->receiver.try_recv();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->doc_id, 1000000u);
}

TEST(ChangeStream, WaitingReaderGetsOverflowWithoutAnotherWrite) {
    ChangeStreamHub hub;
    auto s = hub.watch(std::string("c"), std::nullopt);
    ASSERT_TRUE(s);
    // The 40 events beyond the channel have distinct documents, so none replaces another, and they
    // must arrive although nothing is published after them.
    const uint64_t total = ChangeStreamHub::kChannelCapacity + 40;
    for (uint64_t d = 1; d <= total; ++d) hub.publish(ev("c", d));
    uint64_t last = 0;
    for (uint64_t i = 0; i < total; ++i) {
        auto e = s->receiver.recv_for(std::chrono::milliseconds(5000));
        ASSERT_TRUE(e) << "event " << i + 1 << " of " << total << " never came";
        EXPECT_EQ(e->doc_id, i + 1);
        EXPECT_GT(e->token, last);
        last = e->token;
    }
}

TEST(ChangeStream, ResumeFarBehindReplaysEveryEventInOrder) {
    ChangeStreamHub hub;
    // Three times the channel capacity forces the replay past the channel, yet it must fit in the
    // ring, or token 1 would be too old.
    const uint64_t total = ChangeStreamHub::kChannelCapacity * 3;
    for (uint64_t d = 1; d <= total; ++d) hub.publish(ev("c", d));
    auto s = hub.watch(std::nullopt, uint64_t{1});  // after the first event's token
    ASSERT_TRUE(s);
    std::vector<uint64_t> docs;
    while (auto e = s->receiver.try_recv()) docs.push_back(e->doc_id);
    ASSERT_EQ(docs.size(), total - 1);
    // Documents are numbered like their tokens and the first is skipped, so docs[0] is 2.
    for (uint64_t i = 0; i + 1 < total; ++i) EXPECT_EQ(docs[i], i + 2);
}

// Leaving the block destroys the receiver without an unwatch, so the hub finds out only when it
// next has an event that passes the filter.
TEST(ChangeStream, DroppedReceiverIsRemovedByNextMatchingPublication) {
    ChangeStreamHub hub;
    {
        auto s = hub.watch(std::string("x"), std::nullopt);
        ASSERT_TRUE(s);
        EXPECT_EQ(hub.active_subscribers(), 1u);
    }
    hub.publish(ev("y", 1));  // filtered out: not noticed
    EXPECT_EQ(hub.active_subscribers(), 1u);
    hub.publish(ev("x", 2));
    EXPECT_EQ(hub.active_subscribers(), 0u);
}

TEST(ChangeStream, JsonFormKeysInOrder) {
    ChangeEvent e = ev("c", 7);
    e.token = 3;
    e.document = base::Document(base::Object{{"a", base::Document(1)}});
    EXPECT_EQ(e.to_json().to_json(),
              R"({"token":3,"operation":"insert","collection":"c","doc_id":7,"document":{"a":1}})");
    ChangeEvent d = ev("c", 8, ChangeOperation::Delete);
    d.token = 4;
    EXPECT_EQ(d.to_json().to_json(), R"({"token":4,"operation":"delete","collection":"c","doc_id":8})");
    // tx_id appears only once it is set, after the other keys.
    d.tx_id = 12;
    EXPECT_EQ(d.to_json().as_object().members().back().first, "tx_id");
}

TEST(ChangeStream, UnwatchWakesWaitingReader) {
    ChangeStreamHub hub;
    auto s = hub.watch(std::nullopt, std::nullopt);
    ASSERT_TRUE(s);
    // The unwatch may run before or during the wait, and both orders must end the same way.
    std::thread t([&] { hub.unwatch(s->id); });
    auto got = s->receiver.recv_for(std::chrono::seconds(10));
    t.join();
    EXPECT_FALSE(got);
    // An empty result alone could also be a timeout; the disconnected state shows that the
    // subscription was ended.
    EXPECT_TRUE(s->receiver.disconnected());
}

}  // namespace
}  // namespace tavri
