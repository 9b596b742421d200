// The SQL commands of a cluster node's clients: what is refused before anything is proposed, what
// the leader proposes, and that every node applying the proposal stores what the leader decided.
#include "server/src/raft/sql_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "server/src/raft/sql_apply.h"
#include "server/src/raft/sql_run.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/json_values.h"
#include "sql/src/db/json_bridge.h"
#include "sql/src/db/database.h"

namespace {

using namespace raft;
using namespace raft::sql_write;
using tavri::server::ConnectionState;
using tavri::server::DocTxSlot;

// The SQL bridge reads its settings once per process: a data root of this run, short lock waits.
const std::filesystem::path& data_root() {
    // The lambda runs on the first call only. Each test calls fresh_db, and through it this
    // function, before it touches an engine, so the variables are set before the bridge looks at
    // them.
    static const std::filesystem::path root = [] {
        char tmpl[] = "/tmp/sql_write_test_XXXXXX";
        std::filesystem::path p = ::mkdtemp(tmpl);
        ::setenv("TAVRI_SQL", "1", 1);
        ::setenv("TAVRI_DATA", p.c_str(), 1);
        ::setenv("TAVRI_SQL_LOCK_TIMEOUT_MS", "300", 1);
        return p;
    }();
    return root;
}

// A database of its own for each test.
std::string fresh_db(const std::string& name) {
    // An existing directory is accepted and kept as it is, so two tests that passed the same name
    // would share tables. Each test therefore has to pick a name no other one uses.
    std::filesystem::create_directories(data_root() / name);
    return name;
}

std::shared_ptr<sql::SqlDatabase> engine(const std::string& db) {
    auto e = tavri::server::sql_bridge::engine_for(db);
    // A helper that returns a value cannot use ASSERT_*, so the failure is recorded here with the
    // bridge's message and the caller gets a null pointer.
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
    return e ? *e : nullptr;
}

// Goes straight to this node's engine, past sql_write, so nothing is proposed. The slot carries an
// open transaction between calls: BEGIN fills it, and the statements after it must be given the
// same slot to run inside that transaction.
std::string run_local(const std::string& db, std::string_view text, std::optional<uint64_t>& slot) {
    auto r = sql::sql_json::execute(*engine(db), text, nullptr, false, slot);
    return r ? r->to_json() : "error: " + r.error();
}

// The slot lives for one call, so statements sent through this overload stand alone. A BEGIN needs
// the overload above, or its transaction would not be found by the next call.
std::string run_local(const std::string& db, std::string_view text) {
    std::optional<uint64_t> slot;
    return run_local(db, text, slot);
}

base::Document sql_request(std::string_view text) {
    base::Object o;
    o.push_back_unchecked("cmd", base::Document("sql"));
    o.push_back_unchecked("sql", base::Document(std::string(text)));
    return base::Document(std::move(o));
}

// A stand-in for the node: records what was proposed and, like the node, answers once the entry
// is applied here (to this node's engine, at the next index).
struct FakeCluster {
    // With this false, the cluster reports term 0, whatever the term field holds.
    bool leader = true;
    uint64_t term = 1;
    std::vector<TavriRequest> proposed;
    std::vector<uint64_t> proposed_terms;  // the term each was computed in (0: a text)
    // Called after a proposal is recorded and before it is applied, the window in which a real
    // entry would still be replicating.
    std::function<void()> while_pending;
    uint64_t next_index = 1;

    // Both functions hold `this`, so the FakeCluster must outlive the Cluster it hands out. In
    // return, a test can change leader or term between two statements and the next term lookup
    // sees it.
    sql_write::Cluster cluster() {
        return sql_write::Cluster{[this] { return leader ? term : 0; },
                                  [this](TavriRequest r, uint64_t at) -> WriteOutcome {
                                      proposed_terms.push_back(at);
                                      proposed.push_back(r);
                                      if (while_pending) while_pending();
                                      // A scoped request names its database and carries the
                                      // command inside it; a bare one belongs to the default
                                      // database. The command is applied without its wrapping,
                                      // under the database picked here.
                                      const TavriRequest& inner = r.kind == RequestKind::Scoped ? *r.inner : r;
                                      return sql_apply::apply(r.kind == RequestKind::Scoped ? r.db : "tavri",
                                                              next_index++, inner);
                                  }};
    }
};

// An empty reply means that handle left the statement for the caller to run on this node, which
// the failure messages show as "<local>".
std::string reply_of(const std::optional<std::string>& reply) { return reply ? *reply : "<local>"; }

// An empty reply is not a refusal, and neither is a successful reply that happens to contain the
// text: the failure flag and the text must both be there.
bool refused_with(const std::optional<std::string>& reply, std::string_view text) {
    return reply && reply->find("\"ok\":false") != std::string::npos && reply->find(text) != std::string::npos;
}

TEST(SqlWrite, RefusalsComeBeforeAnythingIsProposedOrRun) {
    const std::string db = fresh_db("refusals");
    run_local(db, "CREATE TABLE t (id INT PRIMARY KEY)");
    struct Case {
        const char* sql;
        bool read_only;
        bool leader;
        bool doc_tx;
        const char* refusal;  // nullptr: runs on this node
    };
    // Each refused row breaks one rule only: the read-only rows run on a leader, the not-leader
    // rows on a writable connection, and so on. A SELECT appears under each of the three
    // conditions to show that reads pass, and BEGIN passes on a follower because it writes nothing
    // by itself.
    const Case cases[] = {
        {"INSERT INTO t VALUES (1)", true, true, false, sql::sql_json::kReadOnlyRefusal.data()},
        {"CREATE VIEW v AS SELECT id FROM t", true, true, false, sql::sql_json::kReadOnlyRefusal.data()},
        {"CREATE SEQUENCE s", true, true, false, sql::sql_json::kReadOnlyRefusal.data()},
        {"SELECT id FROM t", true, true, false, nullptr},
        {"INSERT INTO t VALUES (1)", false, false, false, kNotLeader},
        {"CREATE VIEW v AS SELECT id FROM t", false, false, false, kNotLeader},
        {"SELECT id FROM t", false, false, false, nullptr},
        {"BEGIN; INSERT INTO t VALUES (1)", false, true, false, kOpenRefusal},
        {"ALTER TABLE t ADD COLUMN x INT; INSERT INTO t VALUES (1, 2)", false, true, false, sql_run::kMixedRefusal},
        {"INSERT INTO t VALUES (1)", false, true, true, kDocTxRefusal},
        {"SELECT id FROM t", false, true, true, nullptr},
        {"BEGIN", false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        // Cluster, connection and document slot are new for each case, so no transaction or
        // proposal carries over. Only the database is shared, which lets the count after the loop
        // cover all cases at once.
        FakeCluster fake;
        fake.leader = c.leader;
        ConnectionState state;
        DocTxSlot doc_tx;
        if (c.doc_tx) doc_tx = 7;
        auto reply = sql_write::handle("sql", sql_request(c.sql), db, state, doc_tx, c.read_only, fake.cluster());
        if (c.refusal) {
            EXPECT_TRUE(refused_with(reply, c.refusal)) << c.sql << ": " << reply_of(reply);
        } else {
            EXPECT_FALSE(reply) << c.sql << ": " << reply_of(reply);
        }
        // Checked for the statements left to this node too: handing one back must not propose it
        // as well.
        EXPECT_TRUE(fake.proposed.empty()) << c.sql;
    }
    // Read from the engine itself. Zero rows show that no refused INSERT ran here before its
    // refusal, including those that stood beside another statement in one text.
    EXPECT_EQ(run_local(db, "SELECT COUNT(*) AS n FROM t"), R"([{"columns":["n"],"types":["INT"],"rows":[[0]]}])");
}

// Two databases in one process play two nodes. The first takes the commands as leader; its
// recorded proposals are then applied by hand to the second, and both must read the same.
TEST(SqlWrite, EveryNodeStoresWhatTheLeaderDecided) {
    const std::string db = fresh_db("decided");
    const std::string follower_db = fresh_db("decided_follower");
    const char* create = "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, r DOUBLE, ts TIMESTAMP)";
    FakeCluster fake;
    ConnectionState state;
    DocTxSlot none;
    auto created = sql_write::handle("sql", sql_request(create), db, state, none, false, fake.cluster());
    ASSERT_TRUE(created && created->find("\"ok\":true") != std::string::npos) << reply_of(created);
    // A transaction that drew an AUTO_INCREMENT value and rolled back: only the leader saw it.
    std::optional<uint64_t> slot;
    // The three calls share one slot, so the INSERT belongs to the transaction that is rolled
    // back. It draws id 1, which the rollback does not give back, so the next two rows get 2 and
    // 3.
    run_local(db, "BEGIN", slot);
    run_local(db, "INSERT INTO t (r, ts) VALUES (0.5, NOW())", slot);
    run_local(db, "ROLLBACK", slot);
    const char* insert = "INSERT INTO t (r, ts) VALUES (RANDOM(), NOW()), (RANDOM(), NOW())";
    auto reply = sql_write::handle("sql", sql_request(insert), db, state, none, false, fake.cluster());
    ASSERT_TRUE(reply && reply->find("\"affected\":2") != std::string::npos) << reply_of(reply);
    // One proposal for CREATE TABLE and one for the INSERT. The rolled-back transaction ran
    // through run_local and left no trace here.
    ASSERT_EQ(fake.proposed.size(), 2u);
    for (const auto& p : fake.proposed) {
        // Both are scoped because the database is not the default one. CREATE TABLE travels as a
        // commit, like the rows, unlike the schema statements in SchemaStatementsTravelAsText,
        // which travel as text.
        ASSERT_EQ(p.kind, RequestKind::Scoped);
        EXPECT_EQ(p.inner->kind, RequestKind::SqlTxnCommit);
    }
    // The rows were computed in the leader's term, and are proposed only while it lasts.
    EXPECT_EQ(fake.proposed_terms, (std::vector<uint64_t>{1, 1}));
    // A follower applying the same entries holds the same rows: ids, random values and times.
    uint64_t index = 1;
    // Only the inner command is used, since the wrapper names the leader's database. The order
    // matters: the first entry creates the table that the second one fills.
    for (const auto& p : fake.proposed) ASSERT_TRUE(sql_apply::apply(follower_db, index++, *p.inner).ok);
    const char* read = "SELECT id, r, ts FROM t ORDER BY id";
    std::string on_leader = run_local(db, read);
    EXPECT_EQ(on_leader, run_local(follower_db, read));
    // The first row starts with id 2, so the leader did skip the value lost in the rollback. The
    // follower never drew that value and still agrees, which it could not do by numbering the rows
    // itself.
    EXPECT_NE(on_leader.find("[[2,"), std::string::npos) << on_leader;
}

// The hook holds the first UPDATE between its proposal and its apply, and runs a rival UPDATE to
// its end inside that gap.
TEST(SqlWrite, RowsStayLockedUntilTheProposalIsApplied) {
    const std::string db = fresh_db("locked");
    run_local(db, "CREATE TABLE c (id INT PRIMARY KEY, n INT)");
    run_local(db, "INSERT INTO c VALUES (1, 0)");
    FakeCluster fake;
    std::string second;
    // While the first increment is being replicated, a second one on the same row must wait for it,
    // not read the value the first one is about to replace.
    bool ran = false;
    fake.while_pending = [&] {
        // If the hook is called again it returns at once, so `second` keeps the answer given
        // during the first proposal.
        if (ran) return;
        ran = true;
        // The rival needs its own thread and connection because this thread is still inside handle
        // for the first UPDATE. The join keeps the first from finishing, so only the short lock
        // timeout set in data_root ends the rival's wait.
        std::thread other([&] {
            FakeCluster inner;
            // Both fake clusters apply to the same engine, and the outer one counts from 1.
            // Starting at 100 keeps their indexes apart.
            inner.next_index = 100;
            ConnectionState st;
            DocTxSlot none;
            second = reply_of(sql_write::handle("sql", sql_request("UPDATE c SET n = n + 1 WHERE id = 1"), db, st,
                                                none, false, inner.cluster()));
        });
        other.join();
    };
    ConnectionState state;
    DocTxSlot none;
    auto first = sql_write::handle("sql", sql_request("UPDATE c SET n = n + 1 WHERE id = 1"), db, state, none, false,
                                   fake.cluster());
    EXPECT_TRUE(first && first->find("\"ok\":true") != std::string::npos) << reply_of(first);
    // This check is needed beside the final value: had both updates read n = 0 and both written 1,
    // the row would also end at 1, with one increment lost.
    EXPECT_NE(second.find("\"ok\":false"), std::string::npos) << second;
    EXPECT_EQ(run_local(db, "SELECT n FROM c"), R"([{"columns":["n"],"types":["INT"],"rows":[[1]]}])");
}

TEST(SqlWrite, AnInteractiveTransactionReachesTheClusterAtItsLoneCommit) {
    const std::string db = fresh_db("session");
    run_local(db, "CREATE TABLE t (id INT PRIMARY KEY)");
    FakeCluster fake;
    ConnectionState state;
    DocTxSlot none;
    // Plays the caller of handle: a reply is final, and no reply means that the statement runs
    // here in the connection's own transaction slot, the one handle looks at for the next
    // statement.
    auto local = [&](const char* text) {
        auto reply = sql_write::handle("sql", sql_request(text), db, state, none, false, fake.cluster());
        if (reply) return *reply;
        return run_local(db, text, state.sql_tx);
    };
    local("BEGIN");
    ASSERT_TRUE(state.sql_tx);
    local("INSERT INTO t VALUES (1)");
    local("INSERT INTO t VALUES (2)");
    EXPECT_TRUE(fake.proposed.empty());
    // COMMIT must be the only statement of its text. The refusal comes before the INSERT runs, so
    // row 3 is missing from the commit checked below.
    EXPECT_NE(local("INSERT INTO t VALUES (3); COMMIT").find(kEndRefusal), std::string::npos);

    // On a node that lost the lead the transaction stays open rather than lose its writes.
    fake.leader = false;
    EXPECT_NE(local("COMMIT").find("still open"), std::string::npos);
    ASSERT_TRUE(state.sql_tx);
    EXPECT_TRUE(fake.proposed.empty());

    // The lead comes back in the same term, 1, so the transaction may still commit. The next test
    // changes the term instead.
    fake.leader = true;
    EXPECT_EQ(local("COMMIT"), R"({"ok":true,"data":[{"transaction":true}]})");
    EXPECT_FALSE(state.sql_tx);
    ASSERT_EQ(fake.proposed.size(), 1u);
    EXPECT_EQ(fake.proposed[0].inner->kind, RequestKind::SqlTxnCommit);
    // One operation for each of the two inserts, gathered into a single proposal.
    EXPECT_EQ(fake.proposed[0].inner->ops.as_array().size(), 2u);
    EXPECT_EQ(run_local(db, "SELECT id FROM t ORDER BY id"), R"([{"columns":["id"],"types":["INT"],"rows":[[1],[2]]}])");
}

// An interactive transaction commits only in the leader term it started in: what it read and
// locked held on this node alone, and another leader may have written meanwhile. Whatever the
// change, nothing of the transaction reaches the cluster, and a refused COMMIT leaves no rows.
TEST(SqlWrite, AnInteractiveTransactionAcrossALeaderChangeFailsWhole) {
    // One statement, with the node's role and term as they are when it arrives.
    struct Step {
        const char* sql;
        bool leader;
        uint64_t term;
        const char* refusal;  // nullptr: runs on this node
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Whether the connection still holds a transaction after the last step.
        bool open_after;
    };
    // A refused COMMIT with kLeaderChanged ends the transaction, while kLeaderChangedOpen leaves
    // it open for the client to end. In the follower case BEGIN sees term 0 and the INSERT term 2,
    // so the INSERT is refused; the COMMIT then has only a read behind it and is left to this
    // node.
    const Case cases[] = {
        {"new term at the commit",
         {{"BEGIN", true, 1, nullptr}, {"INSERT INTO t VALUES (1)", true, 1, nullptr}, {"COMMIT", true, 2, kLeaderChanged}},
         false},
        {"new term before a write",
         {{"BEGIN", true, 1, nullptr}, {"SELECT id FROM t", true, 1, nullptr},
          {"INSERT INTO t VALUES (1)", true, 3, kLeaderChangedOpen}, {"ROLLBACK", true, 3, nullptr}},
         false},
        {"started as a follower",
         {{"BEGIN", false, 0, nullptr}, {"SELECT id FROM t", false, 0, nullptr},
          {"INSERT INTO t VALUES (1)", true, 2, kLeaderChangedOpen}, {"COMMIT", true, 2, nullptr}},
         false},
        {"lost the lead, then a new term",
         {{"BEGIN", true, 1, nullptr}, {"INSERT INTO t VALUES (1)", true, 1, nullptr}, {"COMMIT", false, 0, "still open"},
          {"COMMIT", true, 4, kLeaderChanged}},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names run from term1 to term4, so each case creates its table in an empty database.
        const std::string db = fresh_db("term" + std::to_string(++n));
        run_local(db, "CREATE TABLE t (id INT PRIMARY KEY)");
        FakeCluster fake;
        ConnectionState state;
        DocTxSlot none;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.sql);
            fake.leader = step.leader;
            fake.term = step.term;
            auto reply = sql_write::handle("sql", sql_request(step.sql), db, state, none, false, fake.cluster());
            if (step.refusal) {
                EXPECT_TRUE(refused_with(reply, step.refusal)) << reply_of(reply);
            } else if (!reply) {
                // Only statements without a reply run here. One that handle has answered must not
                // run a second time.
                run_local(db, step.sql, state.sql_tx);
            }
        }
        EXPECT_EQ(state.sql_tx.has_value(), c.open_after);
        EXPECT_TRUE(fake.proposed.empty());
        // In two of the cases the INSERT did run on this node before the lead changed, so an empty
        // table shows that its row was undone.
        EXPECT_EQ(run_local(db, "SELECT id FROM t"), R"([{"columns":["id"],"types":["INT"],"rows":[]}])");
    }
}

TEST(SqlWrite, SchemaStatementsTravelAsText) {
    const std::string db = fresh_db("schema");
    run_local(db, "CREATE TABLE t (id INT PRIMARY KEY)");
    FakeCluster fake;
    ConnectionState state;
    DocTxSlot none;
    // The table was made through run_local, so `proposed` starts empty and its last element
    // belongs to the statement just sent.
    for (const char* text : {"CREATE VIEW v AS SELECT id FROM t", "ALTER TABLE t ADD COLUMN x INT", "CREATE SEQUENCE s"}) {
        auto reply = sql_write::handle("sql", sql_request(text), db, state, none, false, fake.cluster());
        EXPECT_TRUE(reply && reply->find("\"ok\":true") != std::string::npos) << text << ": " << reply_of(reply);
        // Stops the test here, since calling back() on an empty vector is undefined.
        ASSERT_FALSE(fake.proposed.empty());
        EXPECT_EQ(fake.proposed.back().inner->kind, RequestKind::Sql) << text;
        EXPECT_EQ(fake.proposed.back().inner->sql, text);
    }
}

}  // namespace
