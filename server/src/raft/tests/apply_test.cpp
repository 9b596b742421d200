/*
 * Runs replicated requests against document engines and compares the answer, the stored documents
 * and the applied marker with what they should be. Requests start as JSON text, go through
 * apply_request (straight to the engine) or apply_entry (with a log index), and come back as one
 * string that outcome can compare. The marker lives in the engine beside the documents, while the
 * log store records its own applied index, and several tests drive the two apart to see that a
 * replay changes nothing twice. Indexes must rise from entry to entry, since one at or below the
 * marker is answered "null" without running.
 */
#include "server/src/raft/apply.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "doc/engine/database_manager.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "server/src/raft/tests/engine_contents.h"
#include "server/src/common/server_context.h"
#include "server/src/auth/user_store.h"

namespace {

using namespace raft;

// A text that does not parse is recorded as a non-fatal failure and yields a default request, so
// the calling test goes on and its later checks may fail too; the first message is the one to
// read.
TavriRequest req(std::string_view json) {
    auto r = TavriRequest::from_json_text(json);
    EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error());
    return r ? *r : TavriRequest{};
}

// Folds both halves of a response into one comparable string: an accepted insert reads {"id":1}, a
// refusal starts with "error: ", and an entry skipped as already applied reads "null".
std::string outcome(const ApplyResponse& a) { return a.ok ? a.value.to_json() : "error: " + a.error; }

// A find that fails counts as 0, the same as a collection with no documents.
uint64_t count(tavri::Engine& e, std::string_view coll) {
    auto docs = e.find(coll, base::Document::object(), {});
    return docs ? docs->size() : 0;
}

// The cases run in order on one engine, so the ids and counts in the answers depend on the cases
// above them; inserting a case in the middle shifts the later ones.
TEST(ApplyRequest, EachKindAnswersWhatTheClientSees) {
    struct Case {
        const char* request;
        const char* answer;
    };
    // Traced for collection u: the first insert takes id 1 and InsertMany ids 2 to 4, the
    // non-object document takes none, Update matches the two documents with a = 2, DeleteOne
    // removes one of them, and the final Delete finds the 3 that are left.
    const Case cases[] = {
        {R"({"Insert":{"collection":"u","document":{"a":1}}})", R"({"id":1})"},
        {R"({"InsertMany":{"collection":"u","documents":[{"a":2},{"a":2},{"a":3}]}})", "[2,3,4]"},
        {R"({"Insert":{"collection":"u","document":5}})", "error: document must be a JSON object"},
        {R"({"UpdateOne":{"collection":"u","query":{"a":2},"update":{"$set":{"b":1}}}})", R"({"modified":1})"},
        {R"({"Update":{"collection":"u","query":{"a":2},"update":{"$set":{"b":2}}}})", R"({"modified":2})"},
        {R"({"Update":{"collection":"fresh","query":{},"update":{"$set":{"b":2}}}})", R"({"modified":0})"},
        {R"({"DeleteOne":{"collection":"u","query":{"a":2}}})", R"({"deleted":1})"},
        {R"({"Delete":{"collection":"u","query":{}}})", R"({"deleted":3})"},
        {R"({"CreateCollection":{"name":"k"}})", R"("collection created")"},
        {R"({"CreateIndex":{"collection":"k","field":"x"}})", R"("index created")"},
        {R"({"DropCollection":{"name":"k"}})", R"("collection dropped")"},
        {R"({"CommitTransaction":{"write_ops":[]}})", R"("transaction committed")"},
        {R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"t","document":1}},{"Insert":{"collection":"t","document":{"a":1}}},{"Insert":{"collection":"t","document":"x"}}]}})",
         "error: document must be a JSON object"},
        {R"({"CreateDatabase":{"name":"d","if_not_exists":false}})",
         "error: multi-database requests need a database registry on this node"},
        {R"({"Scoped":{"db":"d","inner":{"Insert":{"collection":"u","document":{}}}}})",
         "error: multi-database requests need a database registry on this node"},
        {R"({"Sql":{"sql":"DELETE FROM t","params":null}})", "error: SQL engine is not enabled (set TAVRI_SQL=1)"},
    };
    // The direct engine calls and the log-entry path (document writes in one transaction with
    // the applied marker) answer alike.
    for (bool as_entry : {false, true}) {
        SCOPED_TRACE(as_entry ? "apply_entry" : "apply_request");
        // A new engine for each of the two paths, because the expected ids start at 1 both times.
        auto e = tavri::Engine::open_in_memory();
        ASSERT_TRUE(e.has_value());
        // Only apply_entry uses the index. It has to rise with each case: an index used before
        // would be taken for a replay and answered "null" instead of the case's answer.
        uint64_t index = 10;
        for (const auto& c : cases) {
            auto r = req(c.request);
            // The null second argument is the database registry, which is why CreateDatabase and
            // Scoped are expected to be refused here.
            auto a = as_entry ? apply_entry(**e, nullptr, index++, r) : apply_request(**e, nullptr, "tavri", r);
            EXPECT_EQ(outcome(a), c.answer) << c.request;
        }
        // The middle write of that transaction is a valid document standing between two invalid
        // ones, so a count of 1 would mean that writes are applied one by one.
        EXPECT_EQ(count(**e, "t"), 0u) << "a transaction with a failing write applies none of them";
    }
}

using raft_test::contents;

// Applies each request under one index twice and compares the whole contents after both runs.
// Comparing contents as well as answers catches a second run that says "null" but still writes.
TEST(ApplyEntry, AnEntryRunTwiceChangesTheEngineOnce) {
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(outcome(apply_entry(**e, nullptr, 1, req(R"({"InsertMany":{"collection":"u","documents":[{"a":1},{"a":1},{"a":2}]}})"))),
              "[1,2,3]");
    // Most of these would visibly change the data if run again: $inc adds once more, $push appends
    // a second element, a Delete with a limit takes two further documents and an insert takes new
    // ids.
    const char* requests[] = {
        R"({"Insert":{"collection":"u","document":{"a":3}}})",
        R"({"InsertMany":{"collection":"u","documents":[{"a":4},{"a":4}]}})",
        R"({"Update":{"collection":"u","query":{"a":1},"update":{"$inc":{"n":1}}}})",
        R"({"UpdateOne":{"collection":"u","query":{},"update":{"$push":{"l":1}}}})",
        R"({"DeleteOne":{"collection":"u","query":{"a":4}}})",
        R"({"Delete":{"collection":"u","query":{},"limit":2}})",
        R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"w","document":{"x":1}}},{"Update":{"collection":"u","query":{},"update":{"$inc":{"n":5}}}}]}})",
        R"({"Delete":{"collection":"u","query":{"a":2}}})",
    };
    uint64_t index = 2;
    for (const char* text : requests) {
        auto r = req(text);
        auto first = apply_entry(**e, nullptr, index, r);
        EXPECT_TRUE(first.ok) << text << ": " << first.error;
        // Taken between the two runs, so it holds the effect of exactly one.
        std::string after = contents(**e);
        auto again = apply_entry(**e, nullptr, index, r);
        EXPECT_EQ(outcome(again), "null") << text;
        EXPECT_EQ(contents(**e), after) << text << " ran twice";
        // The marker stays at the entry's own index after the replay, so the next index is still
        // accepted as new.
        EXPECT_EQ(applied_marker(**e), index);
        // An older entry is also known as applied.
        EXPECT_EQ(outcome(apply_entry(**e, nullptr, index - 1, r)), "null") << text;
        // The call before this one passed the current request under the previous index: what
        // counts is the index, not whether the request resembles the one applied there.
        EXPECT_EQ(contents(**e), after) << text;
        ++index;
    }
    // One marker per collection inserted into (u, w) and one of the last entry, which inserted nothing.
    EXPECT_EQ(count(**e, kAppliedCollection), 3u);
}

// Feeds the same entries to two engines, one of which has its id counters pushed ahead before each
// entry. Equal answers and contents then show that ids are derived from what the log has applied
// and not from the counter a node happens to hold.
TEST(ApplyEntry, DocumentIdsFollowTheLogNotTheNodesCounter) {
    auto a = tavri::Engine::open_in_memory();
    auto b = tavri::Engine::open_in_memory();
    ASSERT_TRUE(a.has_value() && b.has_value());
    const char* entries[] = {
        R"({"InsertMany":{"collection":"u","documents":[{"k":1},{"k":2}]}})",
        // Fails after its first insert took an id.
        R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"u","document":{"k":3}}},{"Insert":{"collection":"u","document":7}}]}})",
        R"({"Insert":{"collection":"u","document":{"k":4}}})",
        R"({"Delete":{"collection":"u","query":{"k":4}}})",
        R"({"InsertMany":{"collection":"u","documents":[{"k":5},{"k":6}]}})",
        // More markers than one entry's share of ids: the next entry's start past them.
        R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"v","document":{}}},{"Insert":{"collection":"w","document":{}}},{"Insert":{"collection":"x","document":{}}}]}})",
        R"({"Update":{"collection":"v","query":{},"update":{"$set":{"s":1}}}})",
    };
    uint64_t index = 1;
    for (const char* text : entries) {
        auto r = req(text);
        auto on_b = apply_entry(**b, nullptr, index, r);
        // Node a's counters run ahead of its documents, as a crash can leave them.
        for (const char* name : {"u", kAppliedCollection}) {
            auto store = (*a)->collection(name);
            // Pushes the counter two further in each round, so the gap would keep growing if the
            // ids were taken from it.
            ASSERT_TRUE(store.has_value());
            (*store)->raise_next_id((*store)->peek_next_id() + 2);
        }
        auto on_a = apply_entry(**a, nullptr, index, r);
        // Covers the failing entry as well: both nodes must refuse it with the same text, or they
        // would diverge in what they tell the client.
        EXPECT_EQ(outcome(on_a), outcome(on_b)) << text;
        ++index;
    }
    EXPECT_EQ(contents(**a), contents(**b));
    // Collects the _id values of the marker documents. The starts for entries 5, 6 and 7 are 12,
    // 14 and 16, two apart, so the three markers of entry 6 take 14, 15 and 16 and entry 7 has to
    // move on to 17.
    auto ids = [](tavri::Engine& e) {
        std::set<uint64_t> out;
        auto docs = e.find_json(kAppliedCollection, base::Document::object(), {});
        for (const auto& d : docs ? *docs : std::vector<base::Document>{}) out.insert(*d.get("_id")->as_u64());
        return out;
    };
    // u's marker (entry 5), those of v, w and x (entry 6, from 14) and the plain one of entry 7
    // (its own start, 16, is taken by x's marker).
    EXPECT_EQ(ids(**a), (std::set<uint64_t>{12, 14, 15, 16, 17}));
    // Five documents were stored in u by the entries above (two, one and two), so the next id is
    // 6: neither the refused transaction nor the deletion of k = 4 shifts the numbering.
    EXPECT_EQ(outcome(apply_entry(**b, nullptr, index, req(entries[2]))), R"({"id":6})");
}

TEST(ApplyEntry, AFailedWriteLeavesNoMarkerAndSchemaChangesLeaveIt) {
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(apply_entry(**e, nullptr, 3, req(R"({"Insert":{"collection":"u","document":{}}})")).ok);
    EXPECT_FALSE(apply_entry(**e, nullptr, 4, req(R"({"Insert":{"collection":"u","document":7}})")).ok);
    // The marker is written in the same transaction as the documents, so when entry 4 fails it
    // goes with them and the marker still names entry 3.
    EXPECT_EQ(applied_marker(**e), 3u);
    EXPECT_TRUE(apply_entry(**e, nullptr, 5, req(R"({"CreateIndex":{"collection":"u","field":"a"}})")).ok);
    // A successful index creation does not move the marker either, so the marker can lag behind
    // the last entry applied, and such an entry runs again on a replay.
    EXPECT_EQ(applied_marker(**e), 3u);
    // A schema change run again leaves the same state (an error answer would reach nobody).
    (void)apply_entry(**e, nullptr, 5, req(R"({"CreateIndex":{"collection":"u","field":"a"}})"));
    // Neither the refused insert nor the repeated index creation touched the one document stored
    // by entry 3.
    EXPECT_EQ(count(**e, "u"), 1u);
    EXPECT_EQ(applied_marker(**e), 3u);
}

// Sends entry 2 into database d and entry 3 into the default one, then replays entry 2. Each
// database must end with the index of its own last write: 2 for d, 3 for the default.
TEST(ApplyEntry, ScopedWritesKeepTheMarkerOfTheirOwnDatabase) {
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    auto m = tavri::DatabaseManager::in_memory(*e);
    ASSERT_TRUE(apply_entry(**e, m.get(), 1, req(R"({"CreateDatabase":{"name":"d","if_not_exists":false}})")).ok);
    auto scoped = req(R"({"Scoped":{"db":"d","inner":{"Insert":{"collection":"u","document":{}}}}})");
    ASSERT_TRUE(apply_entry(**e, m.get(), 2, scoped).ok);
    ASSERT_TRUE(apply_entry(**e, m.get(), 3, req(R"({"Insert":{"collection":"u","document":{}}})")).ok);
    EXPECT_EQ(outcome(apply_entry(**e, m.get(), 2, scoped)), "null");
    auto d = m->get_or_open("d");
    ASSERT_TRUE(d.has_value());
    // Still one document after the replay, so the skip took effect in d itself.
    EXPECT_EQ(count(**d, "u"), 1u);
    EXPECT_EQ(applied_marker(**d), 2u);
    EXPECT_EQ(applied_marker(**e), 3u);
}

// Follows an account from a detached copy of the store, through a log record, into the live store,
// and then out again. Account entries are sent twice under the same index and must give the same
// answer and state both times.
TEST(ApplyEntry, AccountRecordsReplaceAndRemoveWholeAccounts) {
    using tavri::server::UserStore;
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/raft_users_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto opened = UserStore::open(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    tavri::server::LockedUserStore users;
    users.store = std::make_unique<UserStore>(std::move(*opened));
    // The record a leader built by hashing the password on its own copy of the store.
    auto scratch = users.store->detached();
    ASSERT_TRUE(scratch.create_user("carol", "pw-1", tavri::server::Role::ReadWrite));
    ASSERT_TRUE(scratch.grant_db_role("carol", "shop", tavri::server::Role::Read));
    EXPECT_EQ(users.store->get("carol"), nullptr) << "a detached copy changes nothing";
    TavriRequest put;
    put.kind = RequestKind::PutUser;
    put.name = "carol";
    // The record is the stored form of the account, not the password, and it carries the user's
    // name, which has to match the request's name.
    put.account = UserStore::record_value(*scratch.get("carol"));
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    // Passes the request through its JSON text, so that a field lost in writing or parsing would
    // show in the comparisons below.
    auto round_trip = TavriRequest::from_json_text(put.to_json_text());
    ASSERT_TRUE(round_trip.has_value()) << round_trip.error();
    // Unlike document writes, the second run answers "user saved" and not "null": the record
    // replaces the whole account, so repeating it ends in the same state.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(outcome(apply_entry(**e, nullptr, 1, *round_trip, &users)), R"("user saved")");
    ASSERT_NE(users.store->get("carol"), nullptr);
    EXPECT_EQ(*users.store->get("carol"), *scratch.get("carol"));
    EXPECT_TRUE(users.store->authenticate("carol", "pw-1").has_value());
    // The account's general role is ReadWrite, but the grant for shop is Read, and the grant
    // decides for that database.
    EXPECT_EQ(users.store->role_for("carol", "shop"), tavri::server::Role::Read);
    // The saved file holds what was applied.
    auto reread = UserStore::open(dir);
    ASSERT_TRUE(reread.has_value());
    EXPECT_NE(reread->get("carol"), nullptr);

    // Changes only the request's name and leaves the record as it was, so the two disagree;
    // nothing may be stored under the new name.
    TavriRequest other = put;
    other.name = "mallory";
    EXPECT_EQ(outcome(apply_entry(**e, nullptr, 2, other, &users)), "error: account record names another user");
    EXPECT_EQ(users.store->get("mallory"), nullptr);
    EXPECT_FALSE(apply_entry(**e, nullptr, 2, put, nullptr).ok) << "a node without accounts refuses";

    TavriRequest drop;
    drop.kind = RequestKind::DropUser;
    drop.name = "carol";
    // The second run finds no such user and still answers "user dropped", so a replayed drop is
    // not reported as an error.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(outcome(apply_entry(**e, nullptr, 3, drop, &users)), R"("user dropped")");
    EXPECT_EQ(users.store->get("carol"), nullptr);
    std::filesystem::remove_all(dir);
}

// A node killed after an entry's engine commit but before its applied index reached
// raft_meta.json: the replay after the restart must not run the entry again.
TEST(ApplyCommitted, AKillBetweenTheEngineWriteAndTheMetaWriteAppliesOnce) {
    char tmpl[] = "/tmp/raft_kill_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        auto store = LogStore::open(dir);
        std::vector<RaftEntry> entries;
        for (uint64_t i = 0; i < 3; ++i) {
            RaftEntry en;
            en.log_id = RaftLogId{{1, 1}, i};
            en.payload.kind = RaftEntryPayload::Kind::Normal;
            // The three closing braces end the document, the Insert and the request: for i = 0 the
            // text is {"Insert":{"collection":"u","document":{"n":0}}}.
            en.payload.request = req(R"({"Insert":{"collection":"u","document":{"n":)" + std::to_string(i) + "}}}");
            entries.push_back(en);
        }
        ASSERT_TRUE(store.append(entries));
    }
    // The parent has no engine open at this point and opens one only after the child has ended, so
    // the two processes never share an open engine.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child applies entries 0 and 1 fully and entry 2 to the engine only (made durable
        // there), then dies.
        auto e = tavri::Engine::open(dir + "/db");
        // Each step that can fail has its own exit code, which the parent's check of the exit
        // status then shows. A gtest assertion in the child would not reach the parent's results.
        if (!e) ::_exit(2);
        auto store = LogStore::open(dir);
        if (!apply_committed(store, **e, nullptr, 1).stored) ::_exit(3);
        // The end of the range is exclusive, so (2, 3) reads entry 2 alone.
        auto last = store.read_entries(2, 3);
        // Calling apply_entry directly bypasses the log store, so raft_meta.json keeps naming
        // entry 1 while the engine already holds entry 2.
        if (last.size() != 1 || !apply_entry(**e, nullptr, 2, last[0].payload.request).ok) ::_exit(4);
        // _exit runs no destructors, so the engine is not closed in an orderly way; this call is
        // what brings entry 2's write to the device before the process ends.
        if (!make_engines_durable(**e, nullptr)) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    {
        auto e = tavri::Engine::open(dir + "/db");
        ASSERT_TRUE(e.has_value());
        auto store = LogStore::open(dir);
        // These two checks confirm the gap the test depends on: entry 1 is recorded, yet all three
        // documents are in the engine.
        EXPECT_EQ(store.applied_status().last_applied_log->index, 1u);
        EXPECT_EQ(count(**e, "u"), 3u);
        auto replay = apply_committed(store, **e, nullptr, 2);
        ASSERT_EQ(replay.responses.size(), 1u);
        // The store hands entry 2 over again because it records only entry 1; the engine's marker
        // already names 2, so the answer is "null".
        EXPECT_EQ(outcome(replay.responses[0].second), "null");
        EXPECT_EQ(count(**e, "u"), 3u);
        // A skipped entry still counts as applied in the store, otherwise it would be handed over
        // again after each restart.
        EXPECT_EQ(store.applied_status().last_applied_log->index, 2u);
    }
    std::filesystem::remove_all(dir);
}

TEST(ApplyRequest, ScopedRequestsReachTheirDatabase) {
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    auto m = tavri::DatabaseManager::in_memory(*e);
    auto answer = apply_request(**e, m.get(), "tavri",
                                req(R"({"Scoped":{"db":"postgres","inner":{"Insert":{"collection":"u","document":{}}}}})"));
    // The name "postgres" reaches the engine passed in as the default, as the count on that engine
    // confirms; no database was created for it.
    EXPECT_EQ(outcome(answer), R"({"id":1})");
    EXPECT_EQ(count(**e, "u"), 1u);
    auto missing = apply_request(**e, m.get(), "tavri",
                                 req(R"({"Scoped":{"db":"nowhere","inner":{"Insert":{"collection":"u","document":{}}}}})"));
    EXPECT_FALSE(missing.ok);
    // rfind with position 0 matches only at the start, so the message may go on after the database
    // name.
    EXPECT_EQ(missing.error.rfind("database not found: nowhere", 0), 0u) << missing.error;
}

TEST(ApplyCommitted, EntriesApplyInOrderOnceAcrossReopen) {
    char tmpl[] = "/tmp/raft_apply_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The engine stays open for the whole test and only the log store is reopened, so what is
    // checked is the applied index read back from disk.
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    {
        auto store = LogStore::open(dir);
        std::vector<RaftEntry> entries;
        for (uint64_t i = 1; i <= 4; ++i) {
            RaftEntry en;
            en.log_id = RaftLogId{{1, 1}, i};
            if (i == 1) continue;  // index 1: the leader's blank entry is below
            en.payload.kind = RaftEntryPayload::Kind::Normal;
            en.payload.request = req(R"({"Insert":{"collection":"u","document":{"n":)" + std::to_string(i) + "}}}");
            entries.push_back(en);
        }
        RaftEntry blank;
        blank.log_id = RaftLogId{{1, 1}, 1};
        // The blank entry goes in front because the log is appended in index order: 1, 2, 3, 4.
        entries.insert(entries.begin(), blank);
        ASSERT_TRUE(store.append(entries));
        auto first = apply_committed(store, **e, nullptr, 2);
        ASSERT_TRUE(first.stored);
        // The blank entry gets a response too, so the insert at index 2 is the second response and
        // takes document id 1.
        ASSERT_EQ(first.responses.size(), 2u);
        EXPECT_EQ(outcome(first.responses[1].second), R"({"id":1})");
        EXPECT_EQ(count(**e, "u"), 1u);
    }
    // After a restart only what was not yet applied runs: nothing twice.
    auto store = LogStore::open(dir);
    EXPECT_EQ(store.applied_status().last_applied_log->index, 2u);
    auto rest = apply_committed(store, **e, nullptr, 4);
    ASSERT_EQ(rest.responses.size(), 2u);
    // Application resumes right after the recorded index 2, and a further call up to 4 finds
    // nothing left to do.
    EXPECT_EQ(rest.responses.front().first.index, 3u);
    EXPECT_TRUE(apply_committed(store, **e, nullptr, 4).responses.empty());
    // Entries 2, 3 and 4 insert one document each; the blank entry adds none.
    EXPECT_EQ(count(**e, "u"), 3u);
    std::filesystem::remove_all(dir);
}

// Write-once locks travel in the log: every replica holds the same lock, refuses the same
// deletes and lifts the lock at the same entry, whatever its own clock reads.
TEST(ApplyEntry, WriteOnceLocksAreTheSameOnEveryReplica) {
    char tmpl[] = "/tmp/raft_apply_worm_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    {
        std::vector<std::shared_ptr<tavri::Engine>> nodes;
        for (int i = 0; i < 3; ++i) {
            auto e = tavri::Engine::open(root + "/n" + std::to_string(i));
            ASSERT_TRUE(e.has_value());
            nodes.push_back(*e);
        }
        uint64_t index = 1;
        // Applies one entry on every replica; all must answer alike.
        auto entry = [&](const std::string& json) {
            // The request is parsed once and applied under the same index on each replica. The
            // index advances after refusals as well, so the next entry is never mistaken for a
            // replay.
            auto r = req(json);
            std::string first;
            for (size_t i = 0; i < nodes.size(); ++i) {
                std::string a = outcome(apply_entry(*nodes[i], nullptr, index, r));
                if (i == 0) first = a;
                EXPECT_EQ(a, first) << "replica " << i << " answers otherwise: " << json;
            }
            ++index;
            return first;
        };
        // Locked until 2 s after the leader's reading, far in this machine's past: a replica that
        // judged by its own clock would already lift the lock.
        const std::string t0 = "1700000000000000", end = "1700000002000000";
        // The text begins with a comma because it is appended after the last field of a request
        // body that is still open; the caller adds the closing braces.
        auto at = [](const std::string& us) { return R"(,"leader_time_micros":)" + us; };
        ASSERT_EQ(entry(R"({"InsertMany":{"collection":"w","documents":[{"a":1},{"a":2}]}})"), "[1,2]");
        EXPECT_EQ(entry(R"({"WormLock":{"collection":"w","doc_id":1,"locked_until_micros":)" + end + "}}"),
                  R"({"locked":true,"doc_id":1,"locked_until_micros":)" + end + "}");
        for (auto& n : nodes) EXPECT_EQ(*n->worm_status("w", 1), 1700000002000000u);
        // Order matters. At t0 the lock on document 1 holds, and the refused Delete of everything
        // also leaves document 2, which the later DeleteOne still finds. A release stamped exactly
        // at the end time is accepted, so the lock no longer holds at that instant. The last
        // Delete carries t0 again and succeeds only because the lock has been released by then.
        const raft_test::EntryCase cases[] = {
            {R"({"DeleteOne":{"collection":"w","query":{"_id":1})" + at(t0) + "}}", "locked"},
            {R"({"Delete":{"collection":"w","query":{})" + at(t0) + "}}", "locked"},
            {R"({"WormRelease":{"collection":"w","doc_id":1)" + at(t0) + "}}", "locked"},
            {R"({"WormLock":{"collection":"w","doc_id":1,"locked_until_micros":1700000001000000}})",
             "error: invalid query: worm_lock: refuse to lower existing lock on doc 1 (existing "
             "locked_until=1700000002000000 requested=1700000001000000)"},
            // The same end again is no lowering.
            {R"({"WormLock":{"collection":"w","doc_id":1,"locked_until_micros":)" + end + "}}",
             R"({"locked":true,"doc_id":1,"locked_until_micros":)" + end + "}"},
            {R"({"DeleteOne":{"collection":"w","query":{"_id":2})" + at(t0) + "}}", R"({"deleted":1})"},
            {R"({"WormRelease":{"collection":"w","doc_id":1)" + at(end) + "}}", R"({"released":true,"doc_id":1})"},
            {R"({"Delete":{"collection":"w","query":{})" + at(t0) + "}}", R"({"deleted":1})"},
        };
        raft_test::expect_answers(entry, cases);
        for (auto& n : nodes) {
            EXPECT_EQ(count(*n, "w"), 0u);
            // A status of 0 means no lock, so the release left no end time behind for an id whose
            // document is gone.
            EXPECT_EQ(*n->worm_status("w", 1), 0u);
            EXPECT_EQ(contents(*n), contents(*nodes[0]));
        }
    }
    // The engines are closed when the block above ends, before their folders are removed.
    std::filesystem::remove_all(root);
}

}  // namespace
