/*
 * Dumps a node's databases, collections, indexes, write-once locks and accounts into a snapshot
 * file, restores it on another node and compares the two. State goes from dump_state into a
 * SnapshotCapture, whose finish() completes the file, then through read_snapshot_file into
 * restore_state, which replaces what the target held. Node::contents() renders a node as text, so
 * comparing nodes is comparing strings; what that text leaves out, such as locks and passwords, is
 * checked separately.
 */
#include "server/src/raft/snapshot_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/json.h"
#include "server/src/common/server_context.h"
#include "server/src/auth/user_store.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"
#include "doc/index/vector.h"
#include "doc/storage/snapshot.h"

namespace {

using namespace raft;
using base::Document;

// Text that does not parse records a failure and yields an empty document, so the calling test
// goes on but cannot pass.
Document json(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : Document();
}

// One node's data root: its databases and its accounts.
struct Node {
    std::string root;
    std::unique_ptr<tavri::DatabaseManager> manager;
    // The manager's "tavri" database. This is a shared handle, so it has to be released along with
    // the manager before the same root is opened by another Node.
    std::shared_ptr<tavri::Engine> engine;
    tavri::server::LockedUserStore users;

    // Opening a root that already holds data picks that data up, which the reopen check relies on.
    // ASSERT macros cannot be used in a constructor, so failures are only recorded here.
    explicit Node(const std::string& dir) : root(dir) {
        auto m = tavri::DatabaseManager::open(root);
        EXPECT_TRUE(m.has_value());
        manager = std::move(*m);
        engine = *manager->get_or_open("tavri");
        auto u = tavri::server::UserStore::open(root);
        EXPECT_TRUE(u.has_value());
        users.store = std::make_unique<tavri::server::UserStore>(std::move(*u));
    }

    // Every document of every collection of every database, with ids and versions, as text.
    std::string contents() {
        std::string out;
        for (const auto& db : manager->list_databases()) {
            // Nothing in this database takes part in the comparison.
            if (db == "postgres") continue;
            auto e = *manager->get_or_open(db);
            auto names = e->list_collection_names();
            std::sort(names.begin(), names.end());
            for (const auto& c : names) {
                out += db + "/" + c + ":";
                // The empty object as a filter matches every document.
                auto docs = e->find_json(c, Document::object(), {});
                for (const auto& d : *docs) out += d.to_json();
                auto indexes = e->list_indexes(c);
                std::vector<std::string> described;  // listed in no fixed order
                for (const auto& ix : *indexes) described.push_back(ix.to_json().to_json());
                std::sort(described.begin(), described.end());
                for (const auto& d : described) out += " index " + d;
                out += "\n";
            }
        }
        // Accounts appear by name only. A lost role or password would not show in this text, which
        // is why the restore test also logs in as carol.
        std::vector<std::string> names;
        for (const auto& [name, rec] : users.store->records()) names.push_back(name);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) out += "user " + name + "\n";
        return out;
    }
};

class SnapshotStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/raft_state_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The records of `n` taken into a capture holding at most `budget` bytes; `meanwhile` runs
    // between the reading and the writing of the file.
    SnapshotFile snapshot_of(Node& n, uint64_t budget = 1u << 30, const std::function<void()>& meanwhile = {}) {
        RaftSnapshotMeta meta;
        meta.last_log_id = RaftLogId{{2, 1}, 30};
        meta.snapshot_id = "30-1";
        std::string path = dir_ + "/snap";
        auto w = SnapshotWriter::create(path, meta);
        EXPECT_TRUE(w.has_value());
        // The capture takes the writer over, so from here on the file can only be completed
        // through capture.finish().
        SnapshotCapture capture(std::move(*w), budget);
        auto d = dump_state(*n.engine, n.manager.get(), &n.users, capture);
        EXPECT_TRUE(d.has_value()) << d.error();
        // The state has been read by now but the file is not finished, so changes made here must
        // not reach the snapshot.
        if (meanwhile) meanwhile();
        auto done = capture.finish();
        EXPECT_TRUE(done.has_value()) << done.error();
        auto f = read_snapshot_file(path);
        EXPECT_TRUE(f.has_value()) << f.error();
        // *f is not itself a local variable, so without std::move the whole file's bytes would be
        // copied on return.
        return std::move(*f);
    }

    std::string dir_;
};

TEST_F(SnapshotStateTest, RestoreMakesAnotherNodeHoldExactlyTheSameState) {
    Node leader(dir_ + "/a");
    auto& e = *leader.engine;
    ASSERT_TRUE(e.create_collection("users"));
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(e.insert_one("users", json(R"({"n":)" + std::to_string(i) + R"(,"name":"u)" + std::to_string(i) + "\"}")));
    // Gaps in the ids, a document at a later version, a counter beyond the last live id.
    ASSERT_TRUE(e.delete_matching("users", json(R"({"n":2})"), std::nullopt));
    // Deletes the document with the highest id, so the collection's counter can no longer be
    // worked out from the documents that are left.
    ASSERT_TRUE(e.delete_matching("users", json(R"({"n":5})"), std::nullopt));
    ASSERT_TRUE(e.update("users", json(R"({"n":3})"), json(R"({"$set":{"seen":true}})"), false, false, std::nullopt));
    ASSERT_TRUE(e.create_index("users", "n"));
    ASSERT_TRUE(e.create_unique_index("users", "name"));
    ASSERT_TRUE(e.create_composite_index("users", {"n", "name"}));
    // Every other index kind the engine has, over a document each one covers.
    ASSERT_TRUE(e.insert_one("places", json(R"({"t":"red harbour","loc":[4.9,52.4],"emb":[1.0,0.0,0.0],"at":4102444800000})")));
    ASSERT_TRUE(e.create_text_index("places", {"t"}));
    ASSERT_TRUE(e.create_geo_index("places", "loc"));
    ASSERT_TRUE(e.create_vector_index("places", "emb", 3, tavri::VectorMetric::Euclidean));
    ASSERT_TRUE(e.create_ttl_index("places", "at", 3600));
    // Write-once locks: one in force, one released (which the restore must not bring back).
    ASSERT_TRUE(e.worm_lock("users", 3, tavri::WormLocks::kForever));
    ASSERT_TRUE(e.worm_lock("users", 4, 1000));
    ASSERT_TRUE(e.worm_release("users", 4));
    tavri::StorageOptions memory;
    // A setting that differs from the other collections, so the restore has to carry options over
    // and not just documents.
    memory.disk_first = false;
    ASSERT_TRUE(e.create_collection_with_options("cache", memory));
    ASSERT_TRUE(e.insert_one("cache", json(R"({"k":1})")));
    auto events = leader.manager->create_database("events");
    ASSERT_TRUE(events.has_value());
    ASSERT_TRUE((*events)->insert_one("log", json(R"({"at":1})")));
    ASSERT_TRUE(leader.users.store->create_user("carol", "pw", tavri::server::Role::ReadWrite));

    // The follower holds other things: they must all go.
    Node follower(dir_ + "/b");
    // This collection exists on the leader too, so it has to be replaced and not merged; junk and
    // the old database exist only here and have to be dropped.
    ASSERT_TRUE(follower.engine->insert_one("users", json(R"({"stale":1})")));
    ASSERT_TRUE(follower.engine->insert_one("junk", json(R"({"x":1})")));
    ASSERT_TRUE(follower.manager->create_database("old"));
    ASSERT_TRUE(follower.users.store->create_user("mallory", "pw", tavri::server::Role::Admin));

    auto snap = snapshot_of(leader);
    auto r = restore_state(snap, *follower.engine, follower.manager.get(), &follower.users);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(follower.contents(), leader.contents());
    // Two empty texts would be equal as well; this makes sure the comparison above looked at real
    // documents.
    EXPECT_NE(leader.contents().find(R"("_id":3)"), std::string::npos);
    // Locks are not part of contents(), so they are asked for one by one. The released lock on
    // document 4 must read 0, the same as no lock.
    EXPECT_EQ(*follower.engine->worm_status("users", 3), tavri::WormLocks::kForever);
    EXPECT_EQ(*follower.engine->worm_status("users", 4), 0u);
    // The lock must be enforced on the follower and not merely reported: deleting document 3 has
    // to fail.
    EXPECT_FALSE(follower.engine->delete_matching("users", json(R"({"n":3})"), std::nullopt).has_value());
    EXPECT_EQ(follower.users.store->get("mallory"), nullptr);
    EXPECT_TRUE(follower.users.store->authenticate("carol", "pw").has_value());

    // The next writes on both nodes give the same ids, as replicated writes must.
    auto a = e.insert_one("users", json(R"({"n":6,"name":"u6"})"));
    auto b = follower.engine->insert_one("users", json(R"({"n":6,"name":"u6"})"));
    ASSERT_TRUE(a && b);
    // Ids 1 to 5 were handed out and 1, 3 and 4 are still live. A counter rebuilt from the live
    // documents would give 4 + 1 = 5, so 6 shows that the counter itself was restored.
    EXPECT_EQ(*a, 6u) << "the deleted last id is never reused";
    EXPECT_EQ(*a, *b);
    // The unique index came along, and the vector index answers from the restored documents.
    EXPECT_FALSE(follower.engine->insert_one("users", json(R"({"name":"u1"})")).has_value());
    // The query equals the embedding stored in places, so the one result asked for has to be
    // found.
    auto near = follower.engine->vector_search("places", "emb", {1.0f, 0.0f, 0.0f}, 1, std::nullopt);
    ASSERT_TRUE(near.has_value()) << near.error().message();
    EXPECT_EQ(near->size(), 1u);

    // A restore cut short by a crash is repaired by running it again over the half-done state.
    ASSERT_TRUE(follower.engine->drop_collection("cache"));
    auto again = restore_state(snap, *follower.engine, follower.manager.get(), &follower.users);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Document 6 was inserted after the snapshot was taken, so the second restore has to remove it
    // as well as bring back the dropped cache.
    EXPECT_EQ(follower.contents().find("\"n\":6"), std::string::npos);
    EXPECT_NE(follower.contents().find("tavri/cache:"), std::string::npos);

    // And the restored state survives a reopen of the follower's databases.
    std::string before = follower.contents();
    // The old handles go first, so that the Node opened next reads the directory from disk and not
    // alongside a manager that still has it open.
    follower.engine.reset();
    follower.manager.reset();
    follower.users.store.reset();
    Node reopened(dir_ + "/b");
    EXPECT_EQ(reopened.contents(), before);
}

// The file is written after the apply thread went on: it must hold the state as it was read,
// whether the records were held in memory or (past the budget) written through.
TEST_F(SnapshotStateTest, ACaptureWritesTheStateAsItWasRead) {
    std::string first_body;
    // The first budget holds every record in memory and 0 holds none. The padding alone comes to 2
    // * 40 * 50 = 4000 bytes, so 2000 is passed part of the way through the dump.
    for (uint64_t budget : {uint64_t{1} << 30, uint64_t{2000}, uint64_t{0}}) {
        SCOPED_TRACE(budget);
        // Each budget gets its own pair of nodes, so no round starts from the data of another.
        std::string at = dir_ + "/" + std::to_string(budget);
        Node n(at + "/a");
        auto& e = *n.engine;
        tavri::StorageOptions memory;
        memory.disk_first = false;
        ASSERT_TRUE(e.create_collection_with_options("cache", memory));
        for (int i = 1; i <= 40; ++i) {
            std::string d = R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(50, 'x') + "\"}";
            ASSERT_TRUE(e.insert_one("users", json(d)));
            ASSERT_TRUE(e.insert_one("cache", json(d)));
        }
        ASSERT_TRUE(n.manager->create_database("events"));
        ASSERT_TRUE(n.users.store->create_user("carol", "pw", tavri::server::Role::ReadWrite));
        std::string before = n.contents();
        // One insert, one update and one delete, spread over a collection with default options and
        // one with disk_first off. A failed ASSERT leaves only this lambda, not the test.
        auto snap = snapshot_of(n, budget, [&] {
            ASSERT_TRUE(e.insert_one("users", json(R"({"n":41})")));
            ASSERT_TRUE(e.update("cache", json(R"({"n":1})"), json(R"({"$set":{"seen":true}})"), false, false,
                                 std::nullopt));
            ASSERT_TRUE(e.delete_matching("users", json(R"({"n":2})"), std::nullopt));
        });
        // If the changes had not taken effect, the comparison with the copy below would prove
        // nothing.
        ASSERT_NE(n.contents(), before);
        Node copy(at + "/b");
        ASSERT_TRUE(restore_state(snap, *copy.engine, copy.manager.get(), &copy.users).has_value());
        EXPECT_EQ(copy.contents(), before);
        // Up to the accounts, whose salts differ from node to node.
        std::string body = snap.bytes.substr(snap.body_begin, snap.body_end - snap.body_begin);
        // Cuts the body at the accounts record, so that record and whatever follows it stay out of
        // the comparison.
        body = body.substr(0, body.find(R"({"accounts")"));
        // The first round sets the reference, and the later budgets have to produce the same bytes
        // in the same order.
        if (first_body.empty()) first_body = body;
        EXPECT_EQ(body, first_body) << "held in memory or written through, the records are the same";
    }
}

TEST_F(SnapshotStateTest, MalformedRecordsStopTheRestore) {
    // All cases share this node. Its "tavri" database is already open, yet a document record with
    // no database record before it must still be refused: what counts is the order within the
    // file, not what the node holds.
    Node n(dir_ + "/a");
    struct Case {
        const char* records;
        const char* error;
    };
    // Each error is a part of the expected message. The third case has its database and collection
    // records in place, so only the missing _id is left to object to.
    const Case cases[] = {
        {R"({"doc":{"_id":1}})", "outside a database"},
        {"{\"database\":\"tavri\"}\n{\"doc\":{\"_id\":1}}", "outside a collection"},
        {"{\"database\":\"tavri\"}\n{\"collection\":{\"name\":\"c\",\"options\":{},\"next_id\":1,\"indexes\":[]}}\n"
         "{\"doc\":{\"a\":1}}",
         "positive integer _id"},
        {"[1,2]", "malformed snapshot record"},
    };
    for (const auto& c : cases) {
        RaftSnapshotMeta meta;
        meta.last_log_id = RaftLogId{{1, 1}, 1};
        std::string path = dir_ + "/bad";
        auto w = SnapshotWriter::create(path, meta);
        ASSERT_TRUE(w.has_value());
        // Hands the records over one at a time, because add() refuses text with a line break in
        // it. "A\nB" gives "A", then "B".
        std::string_view rest = c.records;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            ASSERT_TRUE(w->add(rest.substr(0, nl)));
            // After the last record nl is npos, and npos + 1 wraps to 0: without the separate case
            // rest would stay the same and the loop would never end.
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        ASSERT_TRUE(w->finish());
        auto f = read_snapshot_file(path);
        // The file has a proper header and trailer, so reading it succeeds; the content of the
        // records is judged only by restore_state.
        ASSERT_TRUE(f.has_value());
        // No user store is passed, as none of these records concern accounts.
        auto r = restore_state(*f, *n.engine, n.manager.get(), nullptr);
        ASSERT_FALSE(r.has_value()) << c.records;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.records << ": " << r.error();
    }
}

}  // namespace
