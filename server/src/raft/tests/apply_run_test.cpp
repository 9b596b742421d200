#include "server/src/raft/apply_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/json_values.h"

namespace {

using namespace raft;

std::string outcome(const ApplyResponse& a) { return a.ok ? a.value.to_json() : "error: " + a.error; }

// Every document of the engine's collections (the marker collection left out), ids included.
std::string contents(tavri::Engine& e) {
    std::string out;
    for (const auto& name : e.list_collection_names()) {
        if (name == kAppliedCollection) continue;
        auto docs = e.find_json(name, base::Document::object(), {});
        out += name + ":";
        for (const auto& d : docs ? *docs : std::vector<base::Document>{}) out += d.to_json();
        out += "\n";
    }
    return out;
}

// The marker documents, ids included: the replicas compare them too.
std::string markers(tavri::Engine& e) {
    std::string out;
    auto docs = e.find_json(kAppliedCollection, base::Document::object(), {});
    for (const auto& d : docs ? *docs : std::vector<base::Document>{}) out += d.to_json() + "\n";
    return out;
}

class ApplyRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/raft_apply_run_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A log store of its own, as a node that starts with nothing recorded as applied.
    LogStore fresh_store() { return LogStore::open(root_ + "/s" + std::to_string(++stores_)); }

    static std::vector<CommittedCommand> run_of(const std::vector<std::string>& texts, uint64_t first) {
        std::vector<CommittedCommand> run;
        for (const auto& t : texts) run.push_back({first++, t});
        return run;
    }

    std::string root_;
    int stores_ = 0;
};

// Consecutive inserts share one transaction, everything else runs alone between them: the
// answers, the ids and the documents must be exactly those of the entries applied one by one.
TEST_F(ApplyRunTest, ARunAnswersAndWritesAsTheEntriesAppliedOneByOne) {
    const std::vector<std::string> texts = {
        R"({"Insert":{"collection":"u","document":{"a":1}}})",
        R"({"InsertMany":{"collection":"u","documents":[{"a":2},{"a":3}]}})",
        R"({"InsertMany":{"collection":"u","documents":[]}})",
        R"({"Insert":{"collection":"v","document":{"b":1}}})",
        R"({"Insert":{"collection":"u","document":5}})",
        R"({"Insert":{"collection":"u","document":{"a":4}}})",
        R"({"CreateUniqueIndex":{"collection":"u","field":"a"}})",
        R"({"Insert":{"collection":"u","document":{"a":5}}})",
        R"({"Insert":{"collection":"u","document":{"a":1}}})",
        R"({"InsertMany":{"collection":"u","documents":[{"a":6},{"a":2}]}})",
        R"({"Insert":{"collection":"u","document":{"a":7}}})",
        R"({"Update":{"collection":"v","query":{},"update":{"$set":{"b":2}}}})",
        R"({"Insert":{"collection":"v","document":{"b":3}}})",
        R"({"Delete":{"collection":"v","query":{"b":2}}})",
        R"({"Insert":{"collection":"v","document":{"b":4}}})",
        R"({"Scoped":{"db":"d","inner":{"Insert":{"collection":"u","document":{}}}}})",
        "not a request",
        R"({"Insert":{"collection":"v","document":{"b":5}}})",
    };
    auto alone = tavri::Engine::open_in_memory();
    auto together = tavri::Engine::open_in_memory();
    ASSERT_TRUE(alone && together);
    std::vector<std::string> want;
    uint64_t index = 20;
    for (const auto& t : texts) {
        auto r = TavriRequest::from_json_text(t);
        want.push_back(r ? outcome(apply_entry(**alone, nullptr, index, *r)) : "error: " + r.error());
        ++index;
    }
    auto store = fresh_store();
    auto got = apply_run(store, **together, nullptr, run_of(texts, 20)).responses;
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(outcome(got[i]), want[i]) << texts[i];
    EXPECT_EQ(contents(**together), contents(**alone));
    EXPECT_EQ(applied_marker(**together), applied_marker(**alone));
    auto applied = store.applied_status().last_applied_log;
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->index, 20 + texts.size() - 1) << "the run ends recorded as applied";
}

// A crash may stop a run anywhere. What it leaves: the engine holds the entries committed so far
// (a group's inserts with their marker, or nothing of it), and raft_meta.json names the last
// entry recorded, which is never before the last entry that no marker guards. Replaying the
// whole run on that state must end exactly where a run without the crash ends.
TEST_F(ApplyRunTest, AReplayAfterACrashInsideARunAppliesNothingTwice) {
    const std::vector<std::string> texts = {
        R"({"Insert":{"collection":"u","document":{"a":1}}})",
        R"({"InsertMany":{"collection":"u","documents":[{"a":2},{"a":3}]}})",
        R"({"CreateIndex":{"collection":"u","field":"a"}})",
        R"({"Insert":{"collection":"u","document":{"a":4}}})",
        R"({"Update":{"collection":"u","query":{"a":4},"update":{"$inc":{"n":1}}}})",
        R"({"Insert":{"collection":"u","document":{"a":5}}})",
        R"({"CreateIndex":{"collection":"u","field":"b"}})",
        R"({"Insert":{"collection":"u","document":{"a":6}}})",
    };
    const bool guarded[] = {true, true, false, true, true, true, false, true};
    auto clean = tavri::Engine::open_in_memory();
    ASSERT_TRUE(clean.has_value());
    {
        auto store = fresh_store();
        (void)apply_run(store, **clean, nullptr, run_of(texts, 0));
    }
    std::string want = contents(**clean);
    for (size_t cut = 0; cut <= texts.size(); ++cut) {
        SCOPED_TRACE("crash after " + std::to_string(cut) + " entries");
        auto e = tavri::Engine::open_in_memory();
        ASSERT_TRUE(e.has_value());
        {
            auto store = fresh_store();
            (void)apply_run(store, **e, nullptr, run_of({texts.begin(), texts.begin() + cut}, 0));
        }
        // What raft_meta.json may still say: the last unguarded entry before the cut.
        auto store = fresh_store();
        for (size_t i = cut; i-- > 0;)
            if (!guarded[i]) {
                ASSERT_TRUE(store.set_applied(RaftLogId{{1, 1}, i}, std::nullopt).has_value());
                break;
            }
        auto replay = apply_run(store, **e, nullptr, run_of(texts, 0)).responses;
        for (size_t i = 0; i < cut; ++i)
            if (guarded[i]) { EXPECT_EQ(outcome(replay[i]), "null") << texts[i] << " ran again"; }
        EXPECT_EQ(contents(**e), want);
    }
}

// Document writes reach the engine's device only when the node makes them durable; a crash before
// that takes whole batches from the engine (the files copied as the running node leaves them).
// raft_meta.json, also written for a vote meanwhile, may never name a lost entry: the restart
// replays from it, and every entry is then held exactly once, as after a run without the crash.
TEST_F(ApplyRunTest, BatchesTheEngineLostInACrashAreReplayedExactlyOnce) {
    const std::vector<std::string> first = {
        R"({"Insert":{"collection":"u","document":{"a":1}}})",
        R"({"InsertMany":{"collection":"u","documents":[{"a":2},{"a":3}]}})",
        R"({"CreateIndex":{"collection":"u","field":"a"}})",
        R"({"Insert":{"collection":"u","document":{"a":4}}})",
    };
    const std::vector<std::string> second = {
        R"({"Insert":{"collection":"u","document":{"a":5}}})",
        R"({"Update":{"collection":"u","query":{"a":1},"update":{"$inc":{"n":1}}}})",
        R"({"Insert":{"collection":"u","document":{"a":6}}})",
    };
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    auto clean = tavri::Engine::open_in_memory();
    ASSERT_TRUE(clean.has_value());
    {
        auto store = fresh_store();
        (void)apply_run(store, **clean, nullptr, run_of(all, 0));
    }
    const std::string want = contents(**clean);
    struct Case {
        const char* name;
        bool first_tail, second_tail;
        uint64_t marker;    // the engine's marker after the crash: the last entry it kept
        uint64_t recorded;  // the last entry raft_meta.json names
    };
    const Case cases[] = {
        // The index entry's record made the inserts before it durable first.
        {"no run written out", false, false, 1, 2},
        {"first run written out", true, false, 3, 3},
        {"both runs written out", true, true, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string live = root_ + "/live" + std::to_string(++stores_), copy = live + "-crash";
        {
            auto e = tavri::Engine::open(live + "/engine");
            ASSERT_TRUE(e.has_value()) << e.error().message();
            auto store = LogStore::open(live + "/raft");
            (void)apply_run(store, **e, nullptr, run_of(first, 0), nullptr, c.first_tail);
            (void)apply_run(store, **e, nullptr, run_of(second, first.size()), nullptr, c.second_tail);
            ASSERT_TRUE(store.store_vote(RaftVote{{2, 1}, true}));
            std::filesystem::copy(live, copy, std::filesystem::copy_options::recursive);
            (*e)->shutdown();
        }
        auto e = tavri::Engine::open(copy + "/engine");
        ASSERT_TRUE(e.has_value()) << e.error().message();
        auto store = LogStore::open(copy + "/raft");
        auto marker = applied_marker(**e);
        auto recorded = store.applied_status().last_applied_log;
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(marker, c.marker) << "the engine kept other batches";
        EXPECT_EQ(recorded->index, c.recorded) << "raft_meta.json names another entry";
        // The library hands over every entry after the snapshot again; the node skips what it holds.
        auto replay = apply_run(store, **e, nullptr, run_of(all, 0)).responses;
        const uint64_t held = std::max(c.marker, c.recorded);
        for (size_t i = c.recorded + 1; i <= held; ++i) EXPECT_EQ(outcome(replay[i]), "null") << all[i] << " ran again";
        for (size_t i = held + 1; i < all.size(); ++i) EXPECT_NE(outcome(replay[i]), "null") << all[i] << " was skipped";
        EXPECT_EQ(contents(**e), want);
    }
}

// Each replica cuts its runs where its apply thread happens to wake, so the markers a run of
// inserts into several collections leaves must be those of its entries applied one by one,
// wherever the cuts fall: each collection's marker names the last entry that inserted into it.
TEST_F(ApplyRunTest, MarkersDoNotDependOnWhereTheRunsAreCut) {
    const std::vector<std::string> texts = {
        R"({"Insert":{"collection":"reg","document":{"a":1}}})",
        R"({"Insert":{"collection":"docs","document":{"b":1}}})",
        R"({"InsertMany":{"collection":"docs","documents":[{"b":2},{"b":3}]}})",
        R"({"Insert":{"collection":"reg","document":{"a":2}}})",
        R"({"InsertMany":{"collection":"other","documents":[]}})",
        R"({"Update":{"collection":"reg","query":{"a":1},"update":{"$set":{"c":1}}}})",
        R"({"Insert":{"collection":"docs","document":{"b":4}}})",
        R"({"Insert":{"collection":"other","document":{"c":1}}})",
        R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"tx1","document":{"t":1}}},{"Insert":{"collection":"tx2","document":{"t":2}}},{"Insert":{"collection":"tx3","document":{"t":3}}}]}})",
        R"({"Insert":{"collection":"docs","document":{"b":5}}})",
        R"({"Insert":{"collection":"reg","document":{"a":3}}})",
        R"({"Insert":{"collection":"tx1","document":{"t":4}}})",
    };
    auto one_by_one = tavri::Engine::open_in_memory();
    ASSERT_TRUE(one_by_one);
    auto alone = fresh_store();
    for (size_t i = 0; i < texts.size(); ++i) (void)apply_run(alone, **one_by_one, nullptr, run_of({texts[i]}, 7 + i));
    ASSERT_NE(markers(**one_by_one).find("\"collection\":\"reg\",\"index\":17"), std::string::npos)
        << markers(**one_by_one);
    const std::vector<std::vector<size_t>> cuts = {{}, {1}, {2, 4}, {3, 7, 9}, {5}, {1, 2, 3, 4, 6, 8, 10}};
    for (const auto& at : cuts) {
        auto e = tavri::Engine::open_in_memory();
        ASSERT_TRUE(e);
        auto store = fresh_store();
        size_t from = 0;
        std::vector<size_t> ends = at;
        ends.push_back(texts.size());
        for (size_t end : ends) {
            (void)apply_run(store, **e, nullptr, run_of({texts.begin() + from, texts.begin() + end}, 7 + from));
            from = end;
        }
        std::string cut_text;
        for (size_t c : at) cut_text += std::to_string(c) + " ";
        EXPECT_EQ(markers(**e), markers(**one_by_one)) << "cut before " << cut_text;
        EXPECT_EQ(contents(**e), contents(**one_by_one)) << "cut before " << cut_text;
    }
}

// An entry this node cannot apply on its own account (here its SQL engine cannot open: a file
// stands where its folder goes) stops the run there: nothing after it runs or counts as applied,
// while a statement error every node gives alike is only that entry's answer. Run again once the
// engine opens, the held entries end as a run without the fault does.
TEST_F(ApplyRunTest, ARunStopsAtAnEntryThisNodeCannotApplyAndGoesOnFromItLater) {
    // The SQL bridge reads its settings once per process; no other test here uses SQL.
    const std::string data = root_ + "/data";
    std::filesystem::create_directories(data);
    ::setenv("TAVRI_SQL", "1", 1);
    ::setenv("TAVRI_DATA", data.c_str(), 1);
    const std::string folder = data + "/sql";
    { std::ofstream(folder) << "not a folder\n"; }
    const std::vector<std::string> texts = {
        R"({"Insert":{"collection":"u","document":{"a":1}}})",
        R"j({"Sql":{"sql":"CREATE TABLE t (id INT PRIMARY KEY)","params":null}})j",
        R"({"Insert":{"collection":"u","document":{"a":2}}})",
        R"j({"Sql":{"sql":"INSERT INTO t VALUES (1)","params":null}})j",
        R"j({"Sql":{"sql":"INSERT INTO t VALUES (1)","params":null}})j",
        R"j({"Sql":{"sql":"INSERT INTO t VALUES (2)","params":null}})j",
        R"({"Insert":{"collection":"u","document":{"a":3}}})",
    };
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e);
    auto store = fresh_store();
    auto all = run_of(texts, 0);
    auto held = apply_run(store, **e, nullptr, all);
    ASSERT_EQ(held.held_from, std::optional<size_t>(1));
    for (size_t i = 1; i < texts.size(); ++i) EXPECT_TRUE(held.responses[i].local) << texts[i];
    EXPECT_NE(held.responses[1].error.find("failed to open SQL engine"), std::string::npos) << held.responses[1].error;
    EXPECT_EQ(contents(**e), R"(u:{"_id":1,"_version":1,"a":1})" "\n") << "nothing after the held entry ran";
    auto applied = store.applied_status().last_applied_log;
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->index, 0u) << "the applied index passed an entry the node does not hold";
    // Tried again while the fault lasts, it holds again from the same entry.
    std::vector<CommittedCommand> rest(all.begin() + 1, all.end());
    EXPECT_EQ(apply_run(store, **e, nullptr, rest).held_from, std::optional<size_t>(0));

    std::filesystem::remove(folder);
    auto again = apply_run(store, **e, nullptr, rest);
    EXPECT_FALSE(again.held_from.has_value());
    // The duplicate key is the same answer on every node: an error, not a hold.
    EXPECT_FALSE(again.responses[3].ok);
    EXPECT_FALSE(again.responses[3].local) << again.responses[3].error;
    EXPECT_EQ(contents(**e), R"(u:{"_id":1,"_version":1,"a":1}{"_id":2,"_version":1,"a":2}{"_id":3,"_version":1,"a":3})"
                            "\n");
    auto db = tavri::server::sql_bridge::engine_for("tavri");
    ASSERT_TRUE(db.has_value()) << db.error();
    std::optional<uint64_t> slot;
    auto rows = (*db)->execute("SELECT id FROM t ORDER BY id", {}, slot);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(sql::json::results_to_json(std::move(*rows)).to_json(), R"([{"columns":["id"],"types":["INT"],"rows":[[1],[2]]}])");
    applied = store.applied_status().last_applied_log;
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->index, texts.size() - 1);
}

}  // namespace
