#include "server/src/mqtt/mqtt_session.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/document.h"
#include "base/utf8.h"
#include "server/src/mqtt/mqtt.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"

namespace tavri::mqtt_session {
namespace {

void subscribe(SessionStore& st, tavmem::PubSubHub& hub, const std::string& client, const std::string& filter,
               uint8_t qos, bool persistent) {
    auto m = mqtt::filter_to_regex(filter);
    tavmem::Receiver rx = persistent ? dead_receiver() : hub.psubscribe(filter, m);
    st.add_subscription(client, std::move(rx), filter, m, qos);
}

TEST(MqttSessions, StoredPayloadsKeepEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Long runs of ASCII with one other byte at every offset of a word, and a short tail: a
    // single byte above 0x7F anywhere is found, and only well-formed UTF-8 stays text.
    std::vector<std::string> cases = {std::string("text é"), all, std::string(), std::string(1000, 'a')};
    for (size_t at : {0, 5, 7, 8, 15, 39}) {
        std::string p(40, 'a');
        p[at] = '\xff';
        cases.push_back(p);
        p[at] = '\xc3';
        cases.push_back(p);  // a cut sequence
    }
    for (const std::string& p : cases) {
        base::Document d = base::Document::object();
        set_stored_payload(d, p);
        EXPECT_EQ(stored_payload(d), p);
        EXPECT_EQ(d.get("payload") != nullptr, base::is_valid_utf8(p)) << p.size();
    }
    base::Document none = base::Document::object();
    EXPECT_FALSE(stored_payload(none));
}

TEST(MqttSessions, KeptSessionCollectsWhileAwayAndResumesInFlightWithDup) {
    SessionStore st;
    tavmem::PubSubHub hub;
    auto c1 = st.connect("c", false, false);
    EXPECT_FALSE(c1.session_present);
    subscribe(st, hub, "c", "a/#", 1, false);
    st.disconnect("c", c1.generation, true);
    hub.publish("a/1", "one");
    st.pump_away_sessions();
    EXPECT_EQ(st.pending_count("c"), 1u);

    auto c2 = st.connect("c", false, false);
    EXPECT_TRUE(c2.session_present);
    auto out = st.take_outgoing("c", c2.generation, true);
    ASSERT_EQ(out.publishes.size(), 1u);
    EXPECT_EQ(out.publishes[0].payload, "one");
    EXPECT_FALSE(out.publishes[0].dup);
    uint16_t id = out.publishes[0].packet_id;
    EXPECT_NE(id, 0);
    // The stale connection is told so and changes nothing.
    EXPECT_EQ(st.take_outgoing("c", c1.generation, false).status, Outgoing::Status::Superseded);

    // Dropped before PUBACK: the resume re-sends with DUP and the same identifier.
    st.disconnect("c", c2.generation, true);
    auto c3 = st.connect("c", false, false);
    auto again = st.take_outgoing("c", c3.generation, true);
    ASSERT_EQ(again.publishes.size(), 1u);
    EXPECT_TRUE(again.publishes[0].dup);
    EXPECT_EQ(again.publishes[0].packet_id, id);
    EXPECT_EQ(st.ack_inflight("c", id).status, AckResult::Status::Removed);
    EXPECT_EQ(st.ack_inflight("c", id).status, AckResult::Status::NotFound);

    // A clean connect drops the kept session.
    auto c4 = st.connect("c", true, false);
    EXPECT_FALSE(c4.session_present);
    EXPECT_TRUE(st.take_outgoing("c", c4.generation, false).publishes.empty());
    // A second clean connect supersedes the first even though the session was recreated.
    auto c5 = st.connect("c", true, false);
    EXPECT_EQ(st.take_outgoing("c", c4.generation, false).status, Outgoing::Status::Superseded);
    EXPECT_EQ(st.take_outgoing("c", c5.generation, false).status, Outgoing::Status::Ok);
    EXPECT_EQ(st.ack_inflight("nobody", 1).status, AckResult::Status::NoSession);
}

TEST(MqttSessions, AwayQueueKeepsTheNewest4096InOrder) {
    SessionStore st;
    tavmem::PubSubHub hub;
    auto c = st.connect("c", false, false);
    subscribe(st, hub, "c", "t", 0, false);
    st.disconnect("c", c.generation, true);
    for (int i = 0; i < 5000; ++i) hub.publish("t", std::to_string(i));
    st.pump_away_sessions();
    auto c2 = st.connect("c", false, false);
    auto out = st.take_outgoing("c", c2.generation, true);
    ASSERT_EQ(out.publishes.size(), kMaxPending);
    EXPECT_EQ(out.publishes.front().payload, "904");
    EXPECT_EQ(out.publishes.back().payload, "4999");
}

// Takes, acknowledges and reads back stored messages until `want` deliveries came; their payloads.
std::vector<std::string> drain(SessionStore& st, const std::string& client, uint64_t generation, size_t want) {
    std::vector<std::string> got;
    for (int pass = 0; got.size() < want && pass < 100; ++pass) {
        auto out = st.take_outgoing(client, generation, false);
        EXPECT_LE(out.publishes.size(), kMaxInflight);
        for (const auto& p : out.publishes) {
            got.push_back(p.payload);
            if (p.qos == 0) continue;
            auto r = st.ack_inflight(client, p.packet_id);
            EXPECT_EQ(r.status, AckResult::Status::Removed);
            if (r.seq) st.unpersist_message(client, *r.seq);
        }
        if (out.refill) st.refill(client, generation);
    }
    return got;
}

std::vector<std::string> numbers(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
}

TEST(MqttSessions, AwayQueueKeepsEveryQos1MessageInOrder) {
    // While away a memory-only session takes every QoS 1 delivery into its queue (its bytes are
    // bounded instead); the window of unacknowledged ones is bounded, so no identifier is handed
    // out twice.
    SessionStore st;
    tavmem::PubSubHub hub;
    auto c = st.connect("c", false, false);
    subscribe(st, hub, "c", "t", 1, false);
    st.disconnect("c", c.generation, true);
    for (int i = 0; i < 9000; ++i) hub.publish("t", std::to_string(i));
    st.pump_away_sessions();
    EXPECT_EQ(st.pending_count("c"), 9000u);
    auto c2 = st.connect("c", false, false);
    auto first = st.take_outgoing("c", c2.generation, true);
    EXPECT_EQ(first.publishes.size(), kMaxInflight);
    std::vector<std::string> got;
    for (const auto& p : first.publishes) {
        got.push_back(p.payload);
        EXPECT_EQ(st.ack_inflight("c", p.packet_id).status, AckResult::Status::Removed);
    }
    for (auto& p : drain(st, "c", c2.generation, 9000 - got.size())) got.push_back(std::move(p));
    EXPECT_EQ(got, numbers(9000));
}

TEST(MqttSessions, AFullAwaySessionHeldInMemoryRefusesWhatIsForIt) {
    SessionStore st;
    tavmem::PubSubHub hub;
    auto c = st.connect("c", false, false);
    subscribe(st, hub, "c", "t/+", 1, false);
    subscribe(st, hub, "c", "q0", 0, false);
    EXPECT_FALSE(st.full_away_session("t/a"));  // connected: nothing is held for it
    st.disconnect("c", c.generation, true);
    const std::string big(64 * 1024, 'x');
    const size_t fits = kMaxAwayBytes / (big.size() + 3 + kMessageOverhead);
    for (size_t i = 0; i < fits; ++i) hub.publish("t/a", big);
    EXPECT_FALSE(st.full_away_session("t/a"));
    hub.publish("t/a", big);
    EXPECT_EQ(st.full_away_session("t/b"), std::optional<std::string>("c"));
    EXPECT_FALSE(st.full_away_session("other"));  // no subscription of it matches
    EXPECT_FALSE(st.full_away_session("q0"));     // QoS 0 only: dropped, never refused
    for (int i = 0; i < 10; ++i) hub.publish("q0", big);
    st.pump_away_sessions();
    EXPECT_EQ(st.pending_count("c"), fits + 1);  // the QoS 0 messages found no room
    // Back and drained, it takes messages again.
    auto c2 = st.connect("c", false, false);
    EXPECT_EQ(drain(st, "c", c2.generation, fits + 1).size(), fits + 1);
    st.disconnect("c", c2.generation, true);
    EXPECT_FALSE(st.full_away_session("t/a"));
}

TEST(MqttSessions, AConnectedClientThatDoesNotReadIsCutAtItsOutputLimits) {
    using std::chrono::seconds;
    SessionStore st;
    tavmem::PubSubHub hub;
    auto c = st.connect("slow", true, false);
    subscribe(st, hub, "slow", "t", 1, false);
    const std::string mib(1 << 20, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i) hub.publish("t", mib);
    EXPECT_TRUE(st.enforce_output_limits(t0).empty());  // past the soft limit: the clock starts
    EXPECT_TRUE(st.enforce_output_limits(t0 + seconds(59)).empty());
    EXPECT_EQ(st.enforce_output_limits(t0 + seconds(60)), std::vector<std::string>{"slow"});
    // Read down below the soft limit, the clock starts again.
    (void)drain(st, "slow", c.generation, 5);
    EXPECT_TRUE(st.enforce_output_limits(t0 + seconds(61)).empty());
    for (int i = 0; i < 5; ++i) hub.publish("t", mib);
    EXPECT_TRUE(st.enforce_output_limits(t0 + seconds(100)).empty());
    // The hard limit cuts at once.
    for (int i = 0; i < 28; ++i) hub.publish("t", mib);
    EXPECT_EQ(st.enforce_output_limits(t0 + seconds(100)), std::vector<std::string>{"slow"});
}

TEST(MqttSessions, IdentifiersWrapAndSkipThoseInUse) {
    SessionStore st;
    tavmem::PubSubHub hub;
    auto c = st.connect("c", false, false);
    // Identifiers 1..3 in flight (QoS 1 deliveries not acknowledged).
    subscribe(st, hub, "c", "t", 1, false);
    for (int i = 0; i < 3; ++i) hub.publish("t", "x");
    auto first = st.take_outgoing("c", c.generation, false);
    ASSERT_EQ(first.publishes.size(), 3u);
    EXPECT_EQ(first.publishes[2].packet_id, 3);
    // Retained copies take identifiers too and must not reuse one still in flight.
    for (uint32_t want = 4; want <= 65535; ++want) {
        auto id = st.track_inflight("c", "t", "r", 1);
        ASSERT_EQ(id, std::optional<uint16_t>(static_cast<uint16_t>(want)));
        (void)st.ack_inflight("c", *id);
    }
    // After 65535 the count goes on with 1, skipping 1..3 still in flight.
    EXPECT_EQ(st.track_inflight("c", "t", "r", 1), std::optional<uint16_t>(4));
    EXPECT_FALSE(st.track_inflight("nobody", "t", "r", 1));
}

TEST(MqttSessions, Qos2ReceivedGuardAndReleasedSet) {
    SessionStore st;
    auto c = st.connect("c", false, false);
    (void)c;
    EXPECT_FALSE(st.record_qos2_received("c", 7));
    EXPECT_TRUE(st.record_qos2_received("c", 7));
    st.release_qos2_received("c", 7);
    EXPECT_FALSE(st.record_qos2_received("c", 7));
    EXPECT_FALSE(st.complete_released("c", 9));
}

class MqttPersistence : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e);
        engine = *e;
    }
    size_t count(std::string_view kind) {
        base::Document f = base::Document::object();
        f.set("_kind", std::string(kind));
        auto r = engine->find("_mqtt", f, btree_collection::FindOptions{});
        return r ? r->size() : 0;
    }
    void insert(const std::string& json) { ASSERT_TRUE(engine->insert_one("_mqtt", *base::parse_json(json))); }
    // A kept session "p" with a stored QoS 1 subscription to "a/#", disconnected: what it is sent
    // from now on is stored for it.
    void keep_away_session(SessionStore& st) {
        st.set_persistence(engine);
        auto c = st.connect("p", false, true);
        subscribe(st, *std::make_unique<tavmem::PubSubHub>(), "p", "a/#", 1, true);
        st.persist_subscription("p", "a/#", 1);
        st.disconnect("p", c.generation, true);
    }
    std::shared_ptr<Engine> engine;
};

TEST_F(MqttPersistence, StoredMessagesStayOutOfTheDocumentCache) {
    // An away session's messages are on disk and read back once; held in the process's document
    // cache as well, every one an away session holds would grow the broker's memory.
    SessionStore st;
    keep_away_session(st);
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(st.enqueue_persistent("a/t", std::string(1024, 'x'), 1));
    auto store = engine->collection("_mqtt");
    ASSERT_TRUE(store);
    size_t cached = 0, records = 0;
    for (uint64_t id : (*store)->all_ids()) {
        ++records;
        cached += (*store)->doc_cache().get(id) != nullptr;
    }
    EXPECT_EQ(records, static_cast<size_t>(kCount) + 1);  // the messages and the subscription
    EXPECT_LE(cached, 1u);
}

TEST_F(MqttPersistence, AwayMessagesSurviveARestartAndGoOnAck) {
    {
        SessionStore st;
        keep_away_session(st);
        for (int i = 0; i < 3; ++i) st.enqueue_persistent("a/" + std::to_string(i), "m", 2);
        EXPECT_EQ(count("msg"), 3u);
    }
    SessionStore st;
    st.set_persistence(engine);
    auto counts = st.restore();
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.pending, 3u);
    auto c = st.connect("p", false, true);
    EXPECT_TRUE(c.session_present);
    auto out = st.take_outgoing("p", c.generation, true);
    ASSERT_EQ(out.publishes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.publishes[i].topic, "a/" + std::to_string(i));
        EXPECT_EQ(out.publishes[i].qos, 1);  // the lower of 2 and the granted 1
        auto r = st.ack_inflight("p", out.publishes[i].packet_id);
        ASSERT_TRUE(r.seq);
        st.unpersist_message("p", *r.seq);
    }
    EXPECT_EQ(count("msg"), 0u);
    // New messages continue the sequence after the restored ones.
    st.enqueue_persistent("a/x", "m", 1);
    EXPECT_EQ(count("msg"), 1u);
}

TEST_F(MqttPersistence, StoredQos0MessageIsDeliveredOnceAcrossRestarts) {
    // Stored QoS 0 and QoS 1 messages of a kept session; each round restores the store (as after
    // a kill), takes the queue and deletes the QoS 0 records the way the connection does before
    // it writes, and ends before any PUBACK. Every QoS 0 message comes in the first round only;
    // the unacknowledged QoS 1 messages come every round.
    {
        SessionStore st;
        keep_away_session(st);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(st.enqueue_persistent("a/t", std::to_string(i), i % 2));
    }
    std::vector<std::string> qos0;
    for (int round = 0; round < 3; ++round) {
        SessionStore st;
        st.set_persistence(engine);
        st.restore();
        auto c = st.connect("p", false, true);
        auto out = st.take_outgoing("p", c.generation, true);
        ASSERT_TRUE(st.unpersist_messages("p", out.finished));
        std::vector<std::string> qos1;
        for (const auto& p : out.publishes) (p.qos == 0 ? qos0 : qos1).push_back(p.payload);
        EXPECT_EQ(out.finished.size(), round == 0 ? 3u : 0u) << "round " << round;
        EXPECT_EQ(qos1, (std::vector<std::string>{"1", "3", "5"})) << "round " << round;
        EXPECT_EQ(count("msg"), 3u);
    }
    EXPECT_EQ(qos0, (std::vector<std::string>{"0", "2", "4"}));
}

TEST_F(MqttPersistence, NoQos0RecordOutlivesItsDeliveryWhilePublishesRace) {
    // A connected kept session takes messages while a publisher stores them. A message handed
    // out before its record is written would have its delete miss the record, which then brings
    // the delivered message back after a restart.
    constexpr int kCount = 3000;
    SessionStore st;
    st.set_persistence(engine);
    auto c = st.connect("p", false, true);
    subscribe(st, *std::make_unique<tavmem::PubSubHub>(), "p", "a/#", 0, true);
    st.persist_subscription("p", "a/#", 0);
    std::thread publisher([&] {
        for (int i = 0; i < kCount; ++i) st.enqueue_persistent("a/t", std::to_string(i), 0);
    });
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got.size() < static_cast<size_t>(kCount) && std::chrono::steady_clock::now() < deadline) {
        auto out = st.take_outgoing("p", c.generation, false);
        EXPECT_TRUE(st.unpersist_messages("p", out.finished));
        for (const auto& p : out.publishes) got.push_back(p.payload);
        if (out.publishes.empty()) std::this_thread::yield();
    }
    publisher.join();
    EXPECT_EQ(got, numbers(kCount));
    EXPECT_EQ(count("msg"), 0u);
}

TEST_F(MqttPersistence, MessagesPastTheQueueStayStoredAndComeBackInOrder) {
    // An away persistent session past its queue's bound: the later messages are kept in
    // "_mqtt" only, read back as the queue empties, and survive a restart the same way.
    constexpr int kCount = static_cast<int>(kMaxPending) + 300;
    auto make = [&](SessionStore& st) {
        keep_away_session(st);
        for (int i = 0; i < kCount; ++i) EXPECT_TRUE(st.enqueue_persistent("a/t", std::to_string(i), 1));
        EXPECT_EQ(st.pending_count("p"), kMaxPending);
        EXPECT_EQ(st.spilled_count("p"), kCount - kMaxPending);
        EXPECT_EQ(count("msg"), static_cast<size_t>(kCount));
    };
    {
        SessionStore st;
        make(st);
        auto c = st.connect("p", false, true);
        EXPECT_EQ(drain(st, "p", c.generation, kCount), numbers(kCount));
        EXPECT_EQ(count("msg"), 0u);
        // Once read back, new messages go to the queue again.
        EXPECT_TRUE(st.enqueue_persistent("a/t", "next", 1));
        EXPECT_EQ(st.pending_count("p"), 1u);
        EXPECT_EQ(drain(st, "p", c.generation, 1), std::vector<std::string>{"next"});
        st.disconnect("p", c.generation, true);
        for (int i = 0; i < kCount; ++i) st.enqueue_persistent("a/t", std::to_string(i), 1);
    }
    SessionStore st;
    st.set_persistence(engine);
    auto counts = st.restore();
    EXPECT_EQ(counts.pending, static_cast<uint64_t>(kCount));
    EXPECT_EQ(st.spilled_count("p"), kCount - kMaxPending);
    auto c = st.connect("p", false, true);
    EXPECT_EQ(drain(st, "p", c.generation, kCount), numbers(kCount));
    EXPECT_EQ(count("msg"), 0u);
    EXPECT_EQ(st.spilled_count("p"), 0u);
}

TEST_F(MqttPersistence, Qos2DeliveriesKeepTheirIdentifiersAcrossRestarts) {
    // A kept QoS 2 session is sent stored messages, answers one with PUBREC, and the process
    // is gone (each round restores the store, as after a kill). Each message comes again under
    // the identifier it first went out under, marked DUP, until its PUBREC; the one answered
    // comes back as a PUBREL only, and new identifiers never take one still held.
    auto setup = [&](SessionStore& st) {
        st.set_persistence(engine);
        auto c = st.connect("p", false, true);
        subscribe(st, *std::make_unique<tavmem::PubSubHub>(), "p", "a/#", 2, true);
        st.persist_subscription("p", "a/#", 2);
        return c;
    };
    std::map<std::string, uint16_t> first;  // payload -> identifier of its first send
    {
        SessionStore st;
        auto c = setup(st);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(st.enqueue_persistent("a/t", std::to_string(i), 2));
        auto out = st.take_outgoing("p", c.generation, false);
        EXPECT_TRUE(out.new_ids.empty());  // written with the messages
        ASSERT_EQ(out.publishes.size(), 3u);
        for (const auto& p : out.publishes) {
            EXPECT_FALSE(p.dup);
            first[p.payload] = p.packet_id;
        }
        auto r = st.inflight_to_released("p", first["1"]);
        ASSERT_EQ(r.status, AckResult::Status::Removed);
        st.persist_received("p", r.seq, first["1"]);
        EXPECT_EQ(count("msg"), 2u);
        EXPECT_EQ(count("rel"), 1u);
    }
    for (int round = 0; round < 2; ++round) {
        SessionStore st;
        st.set_persistence(engine);
        st.restore();
        auto c = st.connect("p", false, true);
        ASSERT_TRUE(c.session_present);
        // A message stored now takes none of the identifiers held.
        ASSERT_TRUE(st.enqueue_persistent("a/t", "new" + std::to_string(round), 2));
        auto out = st.take_outgoing("p", c.generation, true);
        EXPECT_EQ(out.released, std::vector<uint16_t>{first["1"]}) << round;
        ASSERT_EQ(out.publishes.size(), 3u + round) << round;
        std::set<uint16_t> ids;
        for (const auto& p : out.publishes) {
            ids.insert(p.packet_id);
            if (!first.contains(p.payload)) {
                first[p.payload] = p.packet_id;  // taken into account next round
                continue;
            }
            EXPECT_EQ(p.packet_id, first[p.payload]) << p.payload;
            EXPECT_TRUE(p.dup) << p.payload;
        }
        EXPECT_EQ(ids.size(), out.publishes.size()) << round;
        EXPECT_FALSE(ids.contains(first["1"])) << round;
    }
    // A PUBREC whose message has no record any more (removed by hand) still stores its PUBREL.
    SessionStore st;
    st.set_persistence(engine);
    st.persist_received("p", uint64_t{999999}, 77);
    EXPECT_EQ(count("rel"), 2u);
    base::Document f = base::Document::object();
    f.set("pkt_id", uint64_t{77});
    auto rel = engine->find("_mqtt", f, btree_collection::FindOptions{});
    ASSERT_TRUE(rel && rel->size() == 1u);
    EXPECT_EQ((*rel)[0]->to_json().find("seq"), std::string::npos) << (*rel)[0]->to_json();
}

TEST_F(MqttPersistence, BacklogQos2MessagesHaveTheirIdentifiersStoredBeforeTheyGo) {
    // Messages past the queue's bound are stored without an identifier; read back, each QoS 2
    // one is handed out with one the connection stores first, and a restart sends it under it.
    SessionStore st;
    st.set_persistence(engine);
    auto c = st.connect("p", false, true);
    subscribe(st, *std::make_unique<tavmem::PubSubHub>(), "p", "a/#", 2, true);
    st.persist_subscription("p", "a/#", 2);
    st.disconnect("p", c.generation, true);
    for (size_t i = 0; i < kMaxPending + 2; ++i) ASSERT_TRUE(st.enqueue_persistent("a/t", std::to_string(i), 2));
    auto c2 = st.connect("p", false, true);
    std::map<std::string, uint16_t> sent;  // the backlog's last two, left unanswered
    size_t taken = 0, stored_ids = 0;
    for (int pass = 0; pass < 10 && taken < kMaxPending + 2; ++pass) {
        auto out = st.take_outgoing("p", c2.generation, false);
        ASSERT_TRUE(st.send_ids("p", out.new_ids));
        stored_ids += out.new_ids.size();
        for (const auto& p : out.publishes) {
            ++taken;
            if (std::stoul(p.payload) >= kMaxPending) {
                sent[p.payload] = p.packet_id;
                continue;
            }
            auto r = st.inflight_to_released("p", p.packet_id);  // PUBREC, PUBREL, PUBCOMP
            st.persist_received("p", r.seq, p.packet_id);
            ASSERT_TRUE(st.complete_released("p", p.packet_id));
            st.unpersist_rel("p", p.packet_id);
        }
        if (out.refill) st.refill("p", c2.generation);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(stored_ids, 2u);  // the backlog's; the queue's came with their records
    EXPECT_EQ(count("msg"), 2u);
    EXPECT_EQ(count("rel"), 0u);
    SessionStore after;
    after.set_persistence(engine);
    after.restore();
    auto c3 = after.connect("p", false, true);
    auto out = after.take_outgoing("p", c3.generation, true);
    ASSERT_EQ(out.publishes.size(), 2u);
    for (const auto& p : out.publishes) {
        EXPECT_EQ(p.packet_id, sent[p.payload]) << p.payload;
        EXPECT_TRUE(p.dup);
    }
    EXPECT_TRUE(out.new_ids.empty());
}

TEST_F(MqttPersistence, RestoreSkipsBadDocumentsAndLeavesThem) {
    insert(R"({"_kind":"sub","client":"k","filter":"a/#/b","qos":1})");
    insert(R"({"_kind":"sub","client":"k","filter":"x","qos":1})");
    insert(R"({"_kind":"msg","client":"k","seq":4,"topic":"x","payload":"no qos"})");
    insert(R"({"_kind":"msg","client":"k","seq":-1,"topic":"x","payload":"bad seq"})");
    insert(R"({"_kind":"msg","client":"orphan","seq":5,"topic":"x","payload":"p"})");
    insert(R"({"_kind":"rel","client":"k","pkt_id":65537})");
    SessionStore st;
    st.set_persistence(engine);
    auto counts = st.restore();
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.pending, 1u);
    EXPECT_EQ(count("msg"), 3u);  // nothing restored is deleted, nothing skipped is lost
    auto c = st.connect("k", false, true);
    auto out = st.take_outgoing("k", c.generation, true);
    ASSERT_EQ(out.released, std::vector<uint16_t>{1});  // 65537 taken modulo 65536
    ASSERT_EQ(out.publishes.size(), 1u);
    EXPECT_EQ(out.publishes[0].qos, 1);
    EXPECT_EQ(out.publishes[0].payload, "no qos");
}

TEST_F(MqttPersistence, CleanConnectAndEmptyRetainRemoveDocuments) {
    SessionStore st;
    st.set_persistence(engine);
    st.connect("p", false, true);
    st.persist_subscription("p", "a", 0);
    st.persist_rx2("p", 3);
    st.persist_retained("r", "v");
    EXPECT_EQ(count("retain"), 1u);
    st.persist_retained("r", "");
    EXPECT_EQ(count("retain"), 0u);
    st.connect("p", true, false);
    EXPECT_EQ(count("sub") + count("rx2"), 0u);
}

}  // namespace
}  // namespace tavri::mqtt_session
