/*
 * Exercises the queue broker directly, without sockets: topic matching, topology rules, delivery,
 * persistence and publisher limits. Messages go in by two steps, resolve_routes to pick the target
 * queues and publish_batch to store and enqueue the copies. They come out through basic_get, or
 * through take_deliveries, which is called per connection and also shares messages out to the
 * consumers of other connections. Tests that pass a null engine run purely in memory, while the
 * persistence tests hand the broker an in-memory engine.
 */
#include "server/src/amqp/amqp_queue.h"

#include <gtest/gtest.h>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::amqp_queue {
namespace {

TEST(AmqpTopics, MatchingTable) {
    // "#" stands for zero or more dot-separated words and "*" for exactly one. An empty word
    // counts as a word, so "*" matches "" and "a.*" matches "a." but not "a". A star inside a
    // longer word is an ordinary character, which is why "a*" matches only itself.
    struct Case {
        std::string pattern, key;
        bool matches;
    } cases[] = {{"#", "", true},        {"#", "a.b.c", true},   {"a.#", "a", true},      {"a.#", "a.b.c", true},
                 {"*", "", true},        {"*", "x", true},       {"*", "a.b", false},     {"a.*", "a.", true},
                 {"a.*", "a", false},    {"#.b", "b", true},     {"#.b", "x.y.b", true},  {"a*", "a*", true},
                 {"a*", "ab", false},    {"#.#", "a", true},     {"a.#.c", "a.c", true},  {"a.#.c", "a.b.b.c", true},
                 {"a.#.c", "a.b", false}};
    for (const auto& c : cases) EXPECT_EQ(topic_matches(c.pattern, c.key), c.matches) << c.pattern << " " << c.key;
    // Many "#" against a long key finish at once.
    std::string pattern, key;
    for (int i = 0; i < 200; ++i) pattern += "#.", key += "a.";
    // The last words, "z" and "b", differ, so no split of the key can succeed. A matcher that
    // backtracked through every way of sharing 200 words among 200 "#" would effectively never
    // return.
    EXPECT_FALSE(topic_matches(pattern + "z", key + "b"));
}

TEST(AmqpBroker, TopologyAndRefusals) {
    Broker b;
    b.init_broker_state(nullptr, nullptr);
    EXPECT_TRUE(b.declare_exchange("", "headers", false));
    // Type names are case-sensitive: "Topic" is refused although "topic" is the type of amq.topic.
    EXPECT_EQ(b.declare_exchange("x", "Topic", false).error().reply_code, 540);
    EXPECT_EQ(b.declare_exchange("amq.topic", "direct", false).error().reply_text,
              "exchange 'amq.topic' exists as type 'topic', redeclared as 'direct'");
    std::vector<std::string> names;
    // An empty name asks the broker to generate one. The suffix counts in hexadecimal, so the
    // eleventh queue, number 10, ends in "a".
    for (int i = 0; i < 11; ++i) names.push_back(b.declare_queue("", false, false, false, false, 1)->name);
    EXPECT_EQ(names[0], "amq.gen-0");
    EXPECT_EQ(names[10], "amq.gen-a");
    // Both names are unknown here, and the error reports the queue, so callers see that failure
    // ahead of the exchange one.
    EXPECT_EQ(b.bind_queue("nope", "nope", "k", 1).error().reply_text, "no queue 'nope'");
    EXPECT_EQ(b.bind_queue("amq.gen-0", "", "k", 1).error().reply_text, "no exchange ''");

    // a.* and a.# both match a.b: one copy.
    ASSERT_TRUE(b.declare_queue("t", false, false, false, false, 1));
    ASSERT_TRUE(b.bind_queue("t", "amq.topic", "a.*", 1));
    ASSERT_TRUE(b.bind_queue("t", "amq.topic", "a.#", 1));
    auto rp = b.resolve_routes("amq.topic", "a.b", "", "x", false, 0, true);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->targets.size(), 1u);
    EXPECT_EQ(b.publish_batch({*rp})[0].routed, 1u);
    EXPECT_EQ(b.resolve_routes("missing", "k", "", "", false, 0, true).error().reply_text, "no exchange 'missing'");

    // Exclusive: other connections are refused; the owner's end removes it.
    ASSERT_TRUE(b.declare_queue("ex", false, true, false, false, 7));
    EXPECT_EQ(b.add_consumer("ex", 8, 1, "c", false).error().reply_code, 405);
    EXPECT_EQ(b.basic_get("ex", true, 8).error().reply_code, 405);
    b.release_connection(7);
    EXPECT_FALSE(b.has_queue("ex"));

    // Auto-delete only after a consumer came and went.
    ASSERT_TRUE(b.declare_queue("ad", false, false, true, false, 1));
    // Cancelling a tag that was never registered must not count as a consumer leaving, or the
    // queue would vanish before its first use.
    b.cancel_consumer(1, "none");
    EXPECT_TRUE(b.has_queue("ad"));
    ASSERT_TRUE(b.add_consumer("ad", 1, 1, "c1", false));
    b.cancel_consumer(1, "c1");
    EXPECT_FALSE(b.has_queue("ad"));
}

TEST(AmqpBroker, PrefetchRotationAndRequeueAtHead) {
    Broker b;
    b.init_broker_state(nullptr, nullptr);
    ASSERT_TRUE(b.declare_queue("q", false, false, false, false, 1));
    for (int i = 0; i < 3; ++i) b.publish_batch({*b.resolve_routes("", "q", "", std::to_string(i), false, 0, true)});
    // The limit of 2 covers connection 1, channel 1. With three messages waiting, the first pass
    // yields "0" and "1", and the next yields nothing until a slot is released.
    b.set_prefetch(1, 1, 2);
    ASSERT_TRUE(b.add_consumer("q", 1, 1, "c", false));
    auto d = b.take_deliveries(1);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(b.take_deliveries(1).empty());
    b.release_prefetch_slot(1, 1);
    auto third = b.take_deliveries(1);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].message.body, "2");
    b.requeue("q", d[0].message);
    // "1" and "2" still fill the window once "0" is handed back, so a slot has to be released
    // before the returned message can go out again.
    b.release_prefetch_slot(1, 1);
    auto again = b.take_deliveries(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].message.body, "0");
    EXPECT_TRUE(again[0].message.redelivered);

    // Two connections take turns: a pass of one connection sets the other's turns aside in its
    // consumer's buffer, so each gets every second message.
    ASSERT_TRUE(b.declare_queue("rr", false, false, false, false, 1));
    ASSERT_TRUE(b.add_consumer("rr", 1, 5, "a", true));
    ASSERT_TRUE(b.add_consumer("rr", 2, 5, "b", true));
    for (int i = 0; i < 4; ++i) b.publish_batch({*b.resolve_routes("", "rr", "", std::to_string(i), false, 0, true)});
    std::vector<std::string> order;
    for (int round = 0; round < 4; ++round)
        for (uint64_t conn : {1, 2})
            for (auto& x : b.take_deliveries(conn)) order.push_back(std::to_string(conn) + x.message.body);
    // Messages 0 and 2 fall to connection 1, 1 and 3 to connection 2. The first pass of connection
    // 1 already settles all four turns, so its two come out together and connection 2 then finds
    // its own two waiting; later rounds add nothing.
    EXPECT_EQ(order, (std::vector<std::string>{"10", "12", "21", "23"}));
}

TEST(AmqpBroker, PersistentCopiesAreStoredAndRebuilt) {
    auto engine = *Engine::open_in_memory();
    {
        // This broker ends with the block, so whatever the second one knows must have come from
        // the engine.
        Broker b;
        b.init_broker_state(engine, nullptr);
        ASSERT_TRUE(b.declare_queue("d1", true, false, false, false, 1));
        ASSERT_TRUE(b.declare_queue("d2", true, false, false, false, 1));
        ASSERT_TRUE(b.declare_queue("mem", false, false, false, false, 1));
        ASSERT_TRUE(b.declare_exchange("fan", "fanout", true));
        for (const char* q : {"d1", "d2", "mem"}) ASSERT_TRUE(b.bind_queue(q, "fan", "", 1));
        // The explicit length keeps the zero byte; built from the bare literal, the string would
        // stop after one byte.
        auto rp = b.resolve_routes("fan", "k", std::string("\x10\x00\x02", 3), "body", true, 2, true);
        ASSERT_TRUE(rp);
        ASSERT_EQ(rp->targets.size(), 3u);
        // Each stored copy has its own number, so settling the one in d2 leaves the one in d1
        // stored.
        EXPECT_NE(rp->targets[0].seq, rp->targets[1].seq);
        // A persistent message is still not stored for a queue that isn't durable.
        EXPECT_FALSE(rp->targets[2].persist);
        b.publish_batch({*rp});
        b.publish_batch({*b.resolve_routes("", "d1", "", "transient", false, 0, true)});
        auto got = b.basic_get("d2", false, 1);
        ASSERT_TRUE(got && *got);
        b.settle((*got)->message.persisted_seq);
    }
    Broker b;
    auto counts = b.init_broker_state(engine, nullptr);
    EXPECT_EQ(counts.queues, 2u);
    // Three copies reached durable queues: "body" in d1 and d2, and "transient" in d1. The d2 copy
    // was settled and the transient one never stored, which leaves one.
    EXPECT_EQ(counts.messages, 1u);
    auto m = b.basic_get("d1", true, 1);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->message.properties, std::string("\x10\x00\x02", 3));
    EXPECT_EQ((*m)->message.body, "body");
    // Rebuilt messages are flagged as redelivered even if, like this one, they were never handed
    // out, since a restarted broker cannot rule out an earlier delivery.
    EXPECT_TRUE((*m)->message.redelivered);
    // The next stored copy continues past the rebuilt numbers.
    auto rp = b.resolve_routes("fan", "k", "", "", true, 2, true);
    ASSERT_TRUE(rp);
    // Starting again from a low number could give a new copy the number of one still stored.
    // Routing through "fan" also shows that the exchange and its bindings were rebuilt.
    EXPECT_GT(rp->targets[0].seq, *(*m)->message.persisted_seq);
}

TEST(AmqpBroker, AFailedStoreQueuesNothingAndSaysSo) {
    auto engine = *Engine::open_in_memory();
    // A unique index on "queue" makes the second stored copy for a queue fail to insert.
    ASSERT_TRUE(engine->create_unique_index("_amqp", "queue"));
    Broker b;
    b.init_broker_state(engine, nullptr);
    ASSERT_TRUE(b.declare_queue("d", true, false, false, false, 1));
    ASSERT_TRUE(b.declare_queue("mem", false, false, false, false, 1));
    auto persistent = [&](const std::string& q) { return *b.resolve_routes("", q, "", "x", true, 2, true); };
    EXPECT_TRUE(b.publish_batch({persistent("d")})[0].stored);
    // Results come back in the order of the batch, one per message, so a failure can be reported
    // for exactly the publish it concerns.
    auto out = b.publish_batch({persistent("d"), persistent("mem")});
    EXPECT_FALSE(out[0].stored);
    EXPECT_EQ(out[0].routed, 0u);
    // The transient copy in the same batch still goes through.
    EXPECT_TRUE(out[1].stored);
    EXPECT_EQ(out[1].routed, 1u);
    // Only the first publish counts; a copy whose insert failed must not be delivered from memory.
    EXPECT_EQ(b.ready_count("d"), 1u);
}

TEST(AmqpBroker, AConsumerThatStopsTakingHoldsOnlyItsBuffer) {
    Broker b;
    b.init_broker_state(nullptr, nullptr);
    ASSERT_TRUE(b.declare_queue("q", false, false, false, false, 1));
    ASSERT_TRUE(b.add_consumer("q", 1, 1, "live", true));
    ASSERT_TRUE(b.add_consumer("q", 2, 1, "stuck", true));
    const size_t total = 3 * kConsumerBuffer;
    for (size_t i = 0; i < total; ++i)
        b.publish_batch({*b.resolve_routes("", "q", "", std::to_string(i), false, 0, true)});
    size_t live = 0;
    for (int pass = 0; pass < 3; ++pass) live += b.take_deliveries(1).size();  // connection 2 never comes
    // Turns alternate until the stuck consumer holds kConsumerBuffer messages; from then on it is
    // passed over and the live one gets everything left, two thirds of the total.
    EXPECT_EQ(live, total - kConsumerBuffer);
    // Messages set aside in a consumer's buffer no longer count as ready.
    EXPECT_EQ(b.ready_count("q"), 0u);
    // When the stuck one leaves, what it held goes back to the queue, in order, for the others.
    b.release_connection(2);
    auto back = b.take_deliveries(1);
    ASSERT_EQ(back.size(), kConsumerBuffer);
    // "0" went to the live consumer, so "1" is the oldest one the stuck consumer held. It never
    // left the broker, hence no redelivered flag.
    EXPECT_EQ(back[0].message.body, "1");
    EXPECT_FALSE(back[0].message.redelivered);
}

TEST(AmqpBroker, AFullQueueHoldsPublishersInsteadOfDropping) {
    Broker b;
    b.init_broker_state(nullptr, nullptr);
    b.set_ready_limit(3);
    ASSERT_TRUE(b.declare_queue("q", false, false, false, false, 1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(b.has_room({"q"}));
        b.publish_batch({*b.resolve_routes("", "q", "", std::to_string(i), false, 0, true)});
    }
    // Room is checked before each publish: depths 0, 1 and 2 pass, and depth 3 reaches the limit.
    // publish_batch itself does not enforce it, so holding back is up to the caller.
    EXPECT_FALSE(b.has_room({"q"}));
    EXPECT_TRUE(b.has_room({"other"}));
    // Publishing past the limit (a forced flush) keeps everything: nothing is dropped.
    b.publish_batch({*b.resolve_routes("", "q", "", "3", false, 0, true)});
    EXPECT_EQ(b.ready_count("q"), 4u);
    auto first = b.basic_get("q", true, 1);
    ASSERT_TRUE(first && *first);
    // The oldest message is still at the head, so going over the limit did not push it out.
    EXPECT_EQ((*first)->message.body, "0");
}

}  // namespace
}  // namespace tavri::amqp_queue
