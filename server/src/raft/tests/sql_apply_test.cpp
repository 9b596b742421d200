// Replicated SQL requests applied at log indexes: each entry lands once, also when it is handed
// over again after a crash, and what a batch creates or keys is checked against the state it
// lands on, the same way on every node.
#include "server/src/raft/sql_apply.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "server/src/raft/tests/sql_fixture.h"
#include "sql/src/db/statements.h"
#include "sql/src/db/txn/transaction.h"

namespace {

using namespace raft;

using raft_test::open_db;
using raft_test::run;
using raft_test::TempDir;

TavriRequest text_request(std::string sql) {
    TavriRequest r;
    r.kind = RequestKind::Sql;
    r.sql = std::move(sql);
    return r;
}

TavriRequest commit_request(std::string_view ops) {
    TavriRequest r;
    r.kind = RequestKind::SqlTxnCommit;
    auto v = base::parse_json(ops);
    EXPECT_TRUE(v.has_value()) << ops;
    if (v) r.ops = *v;
    return r;
}

std::string answer(const ApplyResponse& a) { return a.ok ? a.value.to_json() : "error: " + a.error; }

constexpr const char* kCreateSql = "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)";

// Builds the records of transactions the way the leader does, on a database of its own that
// never commits them.
struct Leader {
    TempDir dir;
    std::shared_ptr<sql::SqlDatabase> db = open_db(dir.path);

    std::string ops(std::string_view text) {
        auto parsed = db->prepare_cached(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        auto tx = db->begin_transaction();
        for (const auto& st : (*parsed)->statements) {
            auto r = tx->execute_statement(st, {});
            EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
        }
        auto json = sql::sql_wal::wal_record_to_json(tx->writes);
        db->roll_back(std::move(tx));
        return json ? json->to_json() : "";
    }
};

TEST(SqlApply, AnEntryHandedOverAgainLandsOnce) {
    TempDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    Leader leader;
    const std::string create = leader.ops(kCreateSql);
    run(*leader.db, kCreateSql);
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 3, commit_request(create))), R"({"transaction":true})");
    const std::string insert = leader.ops("INSERT INTO t VALUES (1, 'a')");
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 4, commit_request(insert))), R"({"transaction":true})");
    // The same entries again (a replay after a crash), and an older one: nothing more lands.
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 4, commit_request(insert))), "null");
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 4, commit_request(leader.ops("INSERT INTO t VALUES (2, 'b')")))), "null");
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 3, commit_request(create))), "null");
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 4, text_request("CREATE VIEW w AS SELECT v FROM t"))), "null");
    EXPECT_EQ(sql_apply::applied_index(*db), 4u);
    EXPECT_EQ(run(*db, "SELECT id, v FROM t ORDER BY id"),
              R"([{"columns":["id","v"],"types":["INT","TEXT"],"rows":[[1,"a"]]}])");

    // A schema statement that cannot run in a transaction is marked once it ran: handed over
    // again it is skipped instead of failing on the view it made.
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 5, text_request("CREATE VIEW w AS SELECT v FROM t"))), "[{\"ddl\":true}]");
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 5, text_request("CREATE VIEW w AS SELECT v FROM t"))), "null");
    EXPECT_EQ(sql_apply::applied_index(*db), 5u);
}

// A sequence statement takes effect outside the log, so a crash can fall between its effect and
// its mark (the child dies right there). Handed over again after the restart, the entry must not
// advance the sequence a second time; one that failed fails again and changes nothing.
TEST(SqlApply, ASequenceEntryInDoubtAfterACrashLandsOnce) {
    struct Case {
        const char* statement;
        bool ok;
    };
    for (const Case& c : {Case{"SELECT NEXT VALUE FOR s", true}, Case{"CREATE SEQUENCE q START WITH 5", true},
                          Case{"SELECT NEXT VALUE FOR missing", false}}) {
        SCOPED_TRACE(c.statement);
        TempDir dir, reference_dir;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto db = sql::SqlDatabase::open(dir.path.string(), sql::SqlOpenOptions{});
            if (!db) ::_exit(2);
            if (!sql_apply::apply_to(**db, 1, text_request("CREATE SEQUENCE s")).ok) ::_exit(3);
            sql_apply::set_after_sequence_effect_hook([] { ::_exit(0); });
            (void)sql_apply::apply_to(**db, 2, text_request(c.statement));
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        auto db = open_db(dir.path);
        ASSERT_TRUE(db);
        EXPECT_EQ(sql_apply::applied_index(*db), 1u);
        EXPECT_EQ(answer(sql_apply::apply_to(*db, 1, text_request("CREATE SEQUENCE s"))), "null");
        auto replay = sql_apply::apply_to(*db, 2, text_request(c.statement));
        EXPECT_EQ(replay.ok, c.ok) << answer(replay);
        if (c.ok) { EXPECT_EQ(answer(replay), "null") << "ran a second time"; }
        EXPECT_EQ(sql_apply::applied_index(*db), 2u);
        // The state of a node that ran both entries once, without the crash.
        auto reference = open_db(reference_dir.path);
        ASSERT_TRUE(reference);
        run(*reference, "CREATE SEQUENCE s");
        run(*reference, c.statement);
        for (const char* q : {"SELECT NEXT VALUE FOR s", "SELECT NEXT VALUE FOR q"}) EXPECT_EQ(run(*db, q), run(*reference, q)) << q;
    }
}

// The marker table belongs to the node: a client's entry that would write, change or drop it is
// refused whole (a forged mark would make the node skip entries), and the mark keeps counting.
TEST(SqlApply, ClientEntriesCannotTouchTheMarkerTable) {
    TempDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    Leader leader;
    run(*leader.db, "CREATE TABLE _raft_applied (log_index INT)");
    run(*leader.db, kCreateSql);
    ASSERT_TRUE(sql_apply::apply_to(*db, 1, text_request(kCreateSql)).ok);
    ASSERT_EQ(sql_apply::applied_index(*db), 1u);
    const TavriRequest refused[] = {
        commit_request(leader.ops("INSERT INTO _raft_applied VALUES (99)")),
        commit_request(leader.ops("INSERT INTO t VALUES (1, 'a'); INSERT INTO _raft_applied VALUES (5)")),
        commit_request(leader.ops("DROP TABLE _raft_applied")),
        commit_request(leader.ops("CREATE INDEX forged ON _raft_applied (log_index)")),
        text_request("INSERT INTO _raft_applied VALUES (99)"),
        text_request("ALTER TABLE _RAFT_APPLIED ADD COLUMN x INT"),
    };
    uint64_t index = 2;
    for (const TavriRequest& r : refused) {
        SCOPED_TRACE(r.kind == RequestKind::Sql ? r.sql : r.ops.to_json());
        auto a = sql_apply::apply_to(*db, index++, r);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.error.find(sql_apply::kReservedRefusal), std::string::npos) << a.error;
    }
    EXPECT_EQ(run(*db, "SELECT COUNT(*) AS n FROM t"), R"([{"columns":["n"],"types":["INT"],"rows":[[0]]}])");
    ASSERT_TRUE(sql_apply::apply_to(*db, index, text_request("INSERT INTO t VALUES (2, 'b')")).ok);
    EXPECT_EQ(sql_apply::applied_index(*db), index);
}

// The marker table is the cluster's bookkeeping: users' listings of tables leave it out (in and
// outside a transaction), while a query naming it still reads it.
TEST(SqlApply, TheMarkerTableIsLeftOutOfTableListings) {
    TempDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql_apply::apply_to(*db, 1, text_request(kCreateSql)).ok);
    ASSERT_EQ(sql_apply::applied_index(*db), 1u);
    EXPECT_EQ(run(*db, "SHOW TABLES"), R"([{"columns":["table","rows"],"types":["TEXT","INT"],"rows":[["t",0]]}])");
    std::string in_tx = run(*db, "BEGIN; SHOW TABLES; COMMIT");
    EXPECT_NE(in_tx.find(R"("rows":[["t",null]])"), std::string::npos) << in_tx;
    EXPECT_EQ(in_tx.find("_raft_applied"), std::string::npos) << in_tx;
    std::vector<std::string> names;
    for (const auto& t : db->list_tables()) names.push_back(t.name);
    EXPECT_EQ(names, std::vector<std::string>{"t"});
    EXPECT_NE(run(*db, "SELECT COUNT(*) AS n FROM _raft_applied").find(R"("rows":[[1]])"), std::string::npos);
}

TEST(SqlApply, TheMarkSurvivesAReopenWithTheRows) {
    TempDir dir;
    {
        auto db = open_db(dir.path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(sql_apply::apply_to(*db, 10, text_request(kCreateSql)).ok);
        ASSERT_TRUE(sql_apply::apply_to(*db, 11, text_request("INSERT INTO t VALUES (7, 'x'), (8, 'y')")).ok);
    }
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    EXPECT_EQ(sql_apply::applied_index(*db), 11u);
    // Replaying the log from the start after the reopen changes nothing.
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 10, text_request(kCreateSql))), "null");
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 11, text_request("INSERT INTO t VALUES (7, 'x'), (8, 'y')"))), "null");
    EXPECT_EQ(run(*db, "SELECT COUNT(*) AS n FROM t"), R"([{"columns":["n"],"types":["INT"],"rows":[[2]]}])");
}

TEST(SqlApply, BatchesAreCheckedAgainstTheStateTheyLandOn) {
    TempDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    Leader leader;
    const std::string create = leader.ops(kCreateSql);
    run(*leader.db, kCreateSql);
    // Two transactions that ran side by side on the leader, each unaware of the other.
    const std::string first = leader.ops("INSERT INTO t VALUES (5, 'first')");
    const std::string second = leader.ops("INSERT INTO t VALUES (5, 'second')");
    ASSERT_TRUE(sql_apply::apply_to(*db, 1, commit_request(create)).ok);
    ASSERT_TRUE(sql_apply::apply_to(*db, 2, commit_request(first)).ok);
    struct Case {
        const char* what;
        std::string ops;
        const char* error;
    };
    const Case cases[] = {
        {"duplicate key", second, "error: sql error: duplicate key"},
        {"table exists", create, "error: sql error: table already exists: t"},
        {"not records", R"({"Insert":{}})", "error: sql error: serialization error: invalid type: map, expected a sequence"},
    };
    uint64_t index = 3;
    for (const Case& c : cases) {
        auto a = sql_apply::apply_to(*db, index++, commit_request(c.ops));
        EXPECT_EQ(answer(a).substr(0, std::string(c.error).size()), c.error) << c.what << ": " << answer(a);
    }
    EXPECT_EQ(run(*db, "SELECT id, v FROM t"), R"([{"columns":["id","v"],"types":["INT","TEXT"],"rows":[[5,"first"]]}])");
    // An empty transaction writes nothing, mark included.
    EXPECT_EQ(answer(sql_apply::apply_to(*db, 9, commit_request("[]"))), R"({"transaction":true})");
    EXPECT_EQ(sql_apply::applied_index(*db), 2u);
}

TEST(SqlApply, TextsKeepTheirOwnTransactionStructure) {
    TempDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql_apply::apply_to(*db, 1, text_request(kCreateSql)).ok);
    struct Case {
        const char* sql;
        const char* answer_prefix;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES (1, 'a'); BEGIN; INSERT INTO t VALUES (2, 'b'); ROLLBACK", "[{\"affected\":1"},
        // The failed statement goes, the one before it stays, the one after it never runs.
        {"INSERT INTO t VALUES (3, 'c'); INSERT INTO t VALUES (1, 'dup'); INSERT INTO t VALUES (4, 'd')",
         "error: sql error: duplicate key"},
        // A block that fails goes whole.
        {"BEGIN; INSERT INTO t VALUES (5, 'e'); INSERT INTO t VALUES (1, 'dup'); COMMIT", "error: sql error: duplicate key"},
        // A block left open is rolled back.
        {"BEGIN; INSERT INTO t VALUES (6, 'f')", "[{\"transaction\":true},{\"affected\":1"},
    };
    uint64_t index = 2;
    for (const Case& c : cases) {
        auto a = answer(sql_apply::apply_to(*db, index++, text_request(c.sql)));
        EXPECT_EQ(a.substr(0, std::string(c.answer_prefix).size()), c.answer_prefix) << c.sql << ": " << a;
    }
    EXPECT_EQ(run(*db, "SELECT id FROM t ORDER BY id"), R"([{"columns":["id"],"types":["INT"],"rows":[[1],[3]]}])");
    EXPECT_EQ(sql_apply::applied_index(*db), index - 1);
}

}  // namespace

namespace {

// A statement's error is the same on every node and counts as applied; a log that failed a write
// or flush leaves the engine's state (and its mark) ahead of its device, so nothing it answers
// counts: not even an entry its mark already covers.
TEST(SqlApplyLocalTest, StatementErrorsAreAnswersAndAFailedLogAnswersNothing) {
    raft_test::TempDir dir;
    auto db = raft_test::open_db(dir.path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql_apply::apply_to(*db, 1, text_request(kCreateSql)).ok);
    ASSERT_TRUE(sql_apply::apply_to(*db, 2, text_request("INSERT INTO t VALUES (1, 'a')")).ok);
    struct Case {
        const char* sql;
        bool ok;
    };
    uint64_t index = 3;
    for (const Case& c : {Case{"INSERT INTO t VALUES (1, 'again')", false}, Case{"SELECT * FROM nowhere", false},
                          Case{"INSERT INTO t VALUES (2, 'b')", true}}) {
        SCOPED_TRACE(c.sql);
        auto a = sql_apply::apply_to(*db, index, text_request(c.sql));
        EXPECT_EQ(a.ok, c.ok) << answer(a);
        EXPECT_FALSE(a.local) << answer(a);
        EXPECT_EQ(sql_apply::applied_index(*db), std::optional<uint64_t>(index));
        ++index;
    }
    db->sync->failed.store(true);
    for (uint64_t at : {uint64_t{2}, index}) {
        auto a = sql_apply::apply_to(*db, at, text_request("INSERT INTO t VALUES (9, 'z')"));
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.local) << "entry " << at << ": " << answer(a);
    }
}

}  // namespace
