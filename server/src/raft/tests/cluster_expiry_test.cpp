#include "server/src/raft/cluster_expiry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "server/src/raft/apply.h"
#include "server/src/raft/leader_clock.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "server/src/raft/tests/engine_contents.h"
#include "doc/engine/ttl.h"

namespace {

using namespace raft;

TavriRequest req(const std::string& json) {
    auto r = TavriRequest::from_json_text(json);
    EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error());
    return r ? *r : TavriRequest{};
}

std::string outcome(const ApplyResponse& a) { return a.ok ? a.value.to_json() : "error: " + a.error; }

using raft_test::contents;

std::vector<uint64_t> ids_of(tavri::Engine& e, std::string_view coll) {
    std::vector<uint64_t> out;
    auto docs = e.find_json(coll, base::Document::object(), {});
    for (const auto& d : docs ? *docs : std::vector<base::Document>{}) out.push_back(*d.get("_id")->as_u64());
    return out;
}

// A decider that records what a pass hands it instead of proposing it.
struct Recorder final : tavri::ttl::ExpiryDecider {
    bool leads = false;
    std::vector<std::pair<std::string, std::vector<tavri::ttl::DueDocument>>> handed;
    uint64_t at = 0;
    bool deciding() override { return leads; }
    void expire(tavri::Engine&, const std::string& collection, uint64_t now_ms,
                std::vector<tavri::ttl::DueDocument> due) override {
        at = now_ms;
        handed.emplace_back(collection, std::move(due));
    }
};

constexpr uint64_t kLeaderMs = 1700000000000;  // the leader's reading in these entries
const std::string kAt = std::to_string(kLeaderMs * 1000);

struct Replicas {
    std::vector<std::shared_ptr<tavri::Engine>> nodes;
    uint64_t index = 1;
    Replicas() {
        for (int i = 0; i < 3; ++i) nodes.push_back(*tavri::Engine::open_in_memory());
    }
    // Applies one entry on every node and returns the first node's answer (all must agree).
    std::string apply(const TavriRequest& r) {
        std::string first;
        for (size_t i = 0; i < nodes.size(); ++i) {
            std::string a = outcome(apply_entry(*nodes[i], nullptr, index, r));
            if (i == 0) first = a;
            EXPECT_EQ(a, first) << "node " << i << " answers otherwise: " << r.to_json_text();
        }
        ++index;
        return first;
    }
    void expect_identical() {
        for (size_t i = 1; i < nodes.size(); ++i) EXPECT_EQ(contents(*nodes[i]), contents(*nodes[0])) << "node " << i;
    }
};

TEST(ClusterExpiry, TheLeadersPassDeletesOnEveryReplicaWhatIsStillExpired) {
    Replicas r;
    // Three documents inserted at the leader's reading, due 2 s later on every replica's schedule.
    ASSERT_EQ(r.apply(req(R"({"InsertMany":{"collection":"s","documents":[{"_ttl":2,"n":1},{"_ttl":2,"n":2},{"_ttl":2,"n":3},{"n":4}],"leader_time_micros":)" +
                          kAt + "}}")),
              "[1,2,3,4]");
    for (auto& node : r.nodes) {
        auto store = node->collection("s");
        ASSERT_TRUE(store.has_value());
        EXPECT_TRUE(tavri::ttl::due_scheduled(**store, kLeaderMs + 1999, true).empty());
        EXPECT_EQ(tavri::ttl::due_scheduled(**store, kLeaderMs + 2000, true).size(), 3u);
    }
    // The leader's pass, after the expiry: it removes nothing itself and hands over all three.
    Recorder leader;
    leader.leads = true;
    tavri::ttl::replica_pass(*r.nodes[0], leader, kLeaderMs + 2500);
    ASSERT_EQ(leader.handed.size(), 1u);
    EXPECT_EQ(leader.handed[0].first, "s");
    ASSERT_EQ(leader.handed[0].second.size(), 3u);
    EXPECT_EQ(ids_of(*r.nodes[0], "s").size(), 4u);
    auto entries = expiry_requests("tavri", "s", leader.at, leader.handed[0].second);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].to_json_text(),
              R"({"ExpireDocuments":{"collection":"s","documents":[{"_id":1},{"_id":2},{"_id":3}],"leader_time_micros":)" +
                  std::to_string((kLeaderMs + 2500) * 1000) + "}}");
    // Writes that reach the log before the expiry entry: document 1 written (its time to live
    // stays), document 2 refreshed (its "_ttl" removed), document 3 deleted.
    ASSERT_EQ(r.apply(req(R"({"UpdateOne":{"collection":"s","query":{"_id":1},"update":{"$inc":{"hits":1}}}})")),
              R"({"modified":1})");
    ASSERT_EQ(r.apply(req(R"({"UpdateOne":{"collection":"s","query":{"_id":2},"update":{"$unset":{"_ttl":""}}}})")),
              R"({"modified":1})");
    ASSERT_EQ(r.apply(req(R"({"DeleteOne":{"collection":"s","query":{"_id":3}}})")), R"({"deleted":1})");
    EXPECT_EQ(r.apply(entries[0]), R"({"deleted":1})");
    for (auto& node : r.nodes) EXPECT_EQ(ids_of(*node, "s"), (std::vector<uint64_t>{2, 4}));
    r.expect_identical();
    // Run again (a replay), the entry changes nothing.
    EXPECT_EQ(outcome(apply_entry(*r.nodes[0], nullptr, r.index - 1, entries[0])), "null");
    r.expect_identical();
    // The refreshed document left the schedule: the next pass has nothing to hand over.
    Recorder next;
    next.leads = true;
    tavri::ttl::replica_pass(*r.nodes[0], next, kLeaderMs + 3000);
    EXPECT_TRUE(next.handed.empty());
}

TEST(ClusterExpiry, ADateRefreshedBeforeTheEntryKeepsItsDocument) {
    Replicas r;
    ASSERT_EQ(r.apply(req(R"({"InsertMany":{"collection":"t","documents":[{"ts":"2000-01-01T00:00:00Z"},{"ts":"2000-01-02T00:00:00Z"}]}})")),
              "[1,2]");
    // The leader's TTL index (an hour's age) finds both due; on a replica (a decider is set) the
    // index's creation deletes nothing by itself.
    tavri::ttl::set_expiry_decider(std::make_shared<Recorder>());
    ASSERT_TRUE(r.nodes[0]->create_ttl_index("t", "ts", 3600));
    tavri::ttl::set_expiry_decider(nullptr);
    EXPECT_EQ(ids_of(*r.nodes[0], "t").size(), 2u);
    Recorder leader;
    leader.leads = true;
    tavri::ttl::replica_pass(*r.nodes[0], leader, kLeaderMs);
    ASSERT_EQ(leader.handed.size(), 1u);
    auto entries = expiry_requests("tavri", "t", leader.at, leader.handed[0].second);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].to_json_text(),
              R"({"ExpireDocuments":{"collection":"t","documents":[{"_id":1,"field":"ts","expire_after_seconds":3600},{"_id":2,"field":"ts","expire_after_seconds":3600}],"leader_time_micros":)" +
                  kAt + "}}");
    // Document 2's date moves to a minute before the leader's reading: no longer an hour old.
    ASSERT_EQ(r.apply(req(R"({"UpdateOne":{"collection":"t","query":{"_id":2},"update":{"$set":{"ts":"2023-11-14T22:12:20Z"}}}})")),
              R"({"modified":1})");
    EXPECT_EQ(r.apply(entries[0]), R"({"deleted":1})");
    for (auto& node : r.nodes) EXPECT_EQ(ids_of(*node, "t"), (std::vector<uint64_t>{2}));
    r.expect_identical();
}

// A TTL index made through the log is on every replica: whichever node leads later finds the same
// documents due, and its entry deletes them alike everywhere.
TEST(ClusterExpiry, ATtlIndexMadeThroughTheLogExpiresWhicheverNodeLeads) {
    Replicas r;
    ASSERT_EQ(r.apply(req(R"({"InsertMany":{"collection":"t","documents":[{"ts":"2000-01-01T00:00:00Z"},{"ts":"2999-01-01T00:00:00Z"}]}})")),
              "[1,2]");
    tavri::ttl::set_expiry_decider(std::make_shared<Recorder>());
    EXPECT_EQ(r.apply(req(R"({"CreateTtlIndex":{"collection":"t","field":"ts","expire_after_seconds":60}})")),
              R"("ttl index created")");
    tavri::ttl::set_expiry_decider(nullptr);
    r.expect_identical();
    std::vector<std::vector<tavri::ttl::DueDocument>> found;
    for (auto& node : r.nodes) {
        Recorder leader;
        leader.leads = true;
        tavri::ttl::replica_pass(*node, leader, kLeaderMs);
        ASSERT_EQ(leader.handed.size(), 1u);
        EXPECT_EQ(leader.handed[0].first, "t");
        ASSERT_EQ(leader.handed[0].second.size(), 1u);
        EXPECT_EQ(leader.handed[0].second[0].id, 1u);
        found.push_back(leader.handed[0].second);
    }
    // The last node leads now: its entry deletes the old document on all three.
    auto entries = expiry_requests("tavri", "t", kLeaderMs, found.back());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(r.apply(entries[0]), R"({"deleted":1})");
    for (auto& node : r.nodes) EXPECT_EQ(ids_of(*node, "t"), (std::vector<uint64_t>{2}));
    r.expect_identical();
}

TEST(ClusterExpiry, AReplicaThatDoesNotLeadDeletesNothingAndTakesOverWhenItLeads) {
    Replicas r;
    ASSERT_EQ(r.apply(req(R"({"Insert":{"collection":"s","document":{"_ttl":0,"n":1},"leader_time_micros":)" + kAt + "}}")),
              R"({"id":1})");
    ASSERT_TRUE(r.nodes[1]->create_ttl_index("t", "ts", 60));
    ASSERT_EQ(outcome(apply_entry(*r.nodes[1], nullptr, r.index, req(R"({"Insert":{"collection":"t","document":{"ts":"2000-01-01T00:00:00Z"}}})"))),
              R"({"id":1})");
    Recorder follower;
    for (int pass = 0; pass < 3; ++pass) tavri::ttl::replica_pass(*r.nodes[1], follower, kLeaderMs + 5000);
    EXPECT_TRUE(follower.handed.empty());
    EXPECT_EQ(ids_of(*r.nodes[1], "s").size(), 1u);
    EXPECT_EQ(ids_of(*r.nodes[1], "t").size(), 1u);
    // Elected: its next pass finds both the scheduled and the TTL-indexed document due.
    follower.leads = true;
    tavri::ttl::replica_pass(*r.nodes[1], follower, kLeaderMs + 5000);
    ASSERT_EQ(follower.handed.size(), 2u);
    for (auto& [coll, due] : follower.handed) EXPECT_EQ(due.size(), 1u) << coll;
    EXPECT_EQ(ids_of(*r.nodes[1], "s").size(), 1u);
}

TEST(ClusterExpiry, WriteOnceLocksAreJudgedAtTheLeadersReading) {
    char tmpl[] = "/tmp/raft_worm_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        auto e = tavri::Engine::open(dir);
        ASSERT_TRUE(e.has_value());
        uint64_t index = 1;
        auto entry = [&](const std::string& json) { return outcome(apply_entry(**e, nullptr, index++, req(json))); };
        ASSERT_EQ(entry(R"({"InsertMany":{"collection":"w","documents":[{"a":1,"_ttl":0},{"a":2,"_ttl":0}]}})"), "[1,2]");
        // Document 1 locked until an hour from now, document 2 until long ago plus 1000 µs.
        auto now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
        const uint64_t until = now_us + 3600ull * 1000000;
        ASSERT_TRUE((*e)->worm_lock("w", 1, until));
        ASSERT_TRUE((*e)->worm_lock("w", 2, 1000));
        auto at = [](uint64_t us) { return R"(,"leader_time_micros":)" + std::to_string(us); };
        // Before the lock's end every node refuses, at its end every node writes, whatever the
        // node's own clock reads.
        const raft_test::EntryCase cases[] = {
            {R"({"UpdateOne":{"collection":"w","query":{"_id":1},"update":{"$set":{"b":1}})" + at(until - 1) + "}}", "locked"},
            {R"({"Update":{"collection":"w","query":{"_id":2},"update":{"$set":{"b":1}})" + at(999) + "}}", "locked"},
            {R"({"DeleteOne":{"collection":"w","query":{"_id":2})" + at(999) + "}}", "locked"},
            {R"({"ExpireDocuments":{"collection":"w","documents":[{"_id":2}])" + at(999) + "}}",
             R"({"deleted":0})"},
            {R"({"UpdateOne":{"collection":"w","query":{"_id":1},"update":{"$set":{"b":1}})" + at(until) + "}}",
             R"({"modified":1})"},
            {R"({"ExpireDocuments":{"collection":"w","documents":[{"_id":1}])" + at(until) + "}}",
             R"({"deleted":1})"},
            {R"({"DeleteOne":{"collection":"w","query":{"_id":2})" + at(1000) + "}}", R"({"deleted":1})"},
        };
        raft_test::expect_answers(entry, cases);
        EXPECT_TRUE(ids_of(**e, "w").empty());
    }
    std::filesystem::remove_all(dir);
}

TEST(ClusterExpiry, LargePassesSplitIntoBoundedEntriesOfTheirDatabase) {
    std::vector<tavri::ttl::DueDocument> due(kExpiryBatch + 1);
    for (size_t i = 0; i < due.size(); ++i) due[i] = {i + 1, {}, 0};
    auto entries = expiry_requests("events", "c", 7, due);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.kind, RequestKind::Scoped);
        EXPECT_EQ(e.db, "events");
        EXPECT_EQ(e.inner->leader_time_micros, 7000u);
    }
    EXPECT_EQ(entries[0].inner->documents.size(), kExpiryBatch);
    EXPECT_EQ(entries[1].inner->documents.size(), 1u);
    // The leader's clock keeps the reading the pass judged by.
    auto stamped = with_leader_clock(entries[1], std::chrono::system_clock::now());
    EXPECT_EQ(stamped.inner->leader_time_micros, 7000u);
}

}  // namespace
