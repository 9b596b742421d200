// Transactions through SqlDatabase::execute: read-your-writes (index lookups and correlated
// subqueries included), the private catalog, COMMIT as one batch with its re-checks, savepoints,
// foreign keys and the child rows their ON DELETE actions lock, FOR UPDATE and row locks over
// several connections, idle expiry, and what a reopen finds after COMMIT, ROLLBACK or an
// unfinished transaction. Every test runs over both storage layouts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// Opens a database in the test's directory and wraps execute() for tests that play several
// connections. A slot variable stands for one connection's transaction. The helper forms without a
// slot act as another connection outside any transaction, which is how tests look at the committed
// state while a transaction is open.
class Transactions : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        reopen();
    }
    void TearDown() override {
        db_.reset();
        TempDirTest::TearDown();
    }
    // The old database is dropped before the directory is opened again, so the new one starts from
    // what was stored. A transaction still open at that point is left unfinished, and slots filled
    // before the call mean nothing to the new database.
    void reopen(uint64_t lock_timeout_ms = 5000) {
        db_.reset();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        o.lock_timeout_ms = lock_timeout_ms;
        auto db = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
    }
    // Runs a text that must succeed.
    std::vector<StatementResult> ok(const std::string& sql, std::optional<uint64_t>& slot) {
        // A failure is recorded but does not stop the test, and the caller gets an empty vector.
        // Callers that index into the result therefore check its size first.
        auto r = db_->execute(sql, {}, slot);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
        return r ? std::move(*r) : std::vector<StatementResult>{};
    }
    std::vector<StatementResult> ok(const std::string& sql) {
        std::optional<uint64_t> none;
        return ok(sql, none);
    }
    // The error message of a text that must fail.
    std::string fails(const std::string& sql, std::optional<uint64_t>& slot) {
        // If the text unexpectedly succeeds, the result is an empty string, so a comparison with
        // the expected message fails as well.
        auto r = db_->execute(sql, {}, slot);
        EXPECT_FALSE(r) << sql;
        return r ? "" : r.error().message();
    }
    std::string fails(const std::string& sql) {
        std::optional<uint64_t> none;
        return fails(sql, none);
    }
    // The first column of a query's rows as text.
    std::string column(const std::string& sql, std::optional<uint64_t>& slot) {
        // Values appear in debug form joined by commas, such as Int(1),Int(2). No rows give an
        // empty string, while a failed query gives <failed>, so the two cannot be confused.
        // Further columns of the query are ignored.
        auto r = ok(sql, slot);
        std::string out;
        if (r.empty()) return "<failed>";
        for (const Row& row : r.back().rows) out += (out.empty() ? "" : ",") + (row.empty() ? "" : row[0].debug());
        return out;
    }
    std::string column(const std::string& sql) {
        std::optional<uint64_t> none;
        return column(sql, none);
    }

    std::shared_ptr<SqlDatabase> db_;
};

// Bool() yields false and true, so each test runs once per layout, with the layout in its name.
INSTANTIATE_TEST_SUITE_P(Layouts, Transactions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DiskFirst" : "InMemory"; });

TEST_P(Transactions, OwnWritesAreSeenOnlyInsideUntilCommit) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);"
       "CREATE VIEW big AS SELECT id FROM t WHERE v > 25");
    std::optional<uint64_t> tx;
    ok("BEGIN; INSERT INTO t VALUES (4, 40); UPDATE t SET v = v + 1 WHERE id = 2; DELETE FROM t WHERE id = 3", tx);
    ASSERT_TRUE(tx);
    // Subqueries and views run inside the transaction too.
    EXPECT_EQ(column("SELECT id FROM t WHERE id IN (SELECT id FROM t WHERE v > 35)", tx), "Int(4)");
    ok("UPDATE t SET v = (SELECT v FROM t WHERE id = 4) WHERE id = 4", tx);
    EXPECT_EQ(column("SELECT id FROM big", tx), "Int(4)");
    // Without the slot the view still reads the committed rows, where row 3 holds 30 and row 4
    // does not exist.
    EXPECT_EQ(column("SELECT id FROM big"), "Int(3)");
    // A key lookup sees the own version of a row: an update that moved it out of the WHERE.
    ok("UPDATE t SET v = 0 WHERE id = 1; DELETE FROM t WHERE id = 1 AND v = 10", tx);
    // The committed v of row 1 is 10, so a DELETE that looked up the committed version would have
    // removed it. The value 0 shows that its filter was tested against the transaction's own
    // version.
    EXPECT_EQ(column("SELECT v FROM t WHERE id = 1", tx), "Int(0)");
    ok("UPDATE t SET v = 10 WHERE id = 1", tx);
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id", tx), "Int(10),Int(21),Int(40)");
    EXPECT_EQ(column("SELECT v FROM t WHERE id = 4", tx), "Int(40)");
    // Own values decide both filter and order: row 4 has 40, row 2 has 21, and row 1 with 10 is
    // left out.
    EXPECT_EQ(column("SELECT id FROM t WHERE v > 15 ORDER BY v DESC", tx), "Int(4),Int(2)");
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id"), "Int(10),Int(20),Int(30)") << "others see the committed rows";
    ok("COMMIT", tx);
    EXPECT_FALSE(tx);
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id"), "Int(10),Int(21),Int(40)");

    // ROLLBACK leaves nothing behind; an unknown column in a later statement ends the transaction.
    ok("BEGIN; DELETE FROM t; INSERT INTO t VALUES (9, 90)", tx);
    EXPECT_EQ(column("SELECT id FROM t", tx), "Int(9)");
    ok("ROLLBACK", tx);
    EXPECT_EQ(column("SELECT id FROM t ORDER BY id"), "Int(1),Int(2),Int(4)");
    ok("BEGIN; INSERT INTO t VALUES (5, 50)", tx);
    // The error ends the whole transaction, not just the statement, so the row with id 5 inserted
    // before it is gone too.
    EXPECT_NE(fails("UPDATE t SET nope = 1", tx), "");
    EXPECT_FALSE(tx);
    EXPECT_EQ(column("SELECT id FROM t ORDER BY id"), "Int(1),Int(2),Int(4)");
}

// Table definitions changed in a transaction stay private to it until COMMIT, and statements it
// does not support are refused. A refusal ends the transaction like other errors.
TEST_P(Transactions, PrivateCatalogAndRefusals) {
    ok("CREATE TABLE old (a INT); CREATE INDEX old_a ON old (a); INSERT INTO old VALUES (1)");
    std::optional<uint64_t> tx;
    ok("BEGIN; CREATE TABLE n (id INT PRIMARY KEY AUTO_INCREMENT, s TEXT); INSERT INTO n (s) VALUES ('a'), ('b')",
       tx);
    auto r = ok("INSERT INTO n (s) VALUES (NULL)", tx);
    ASSERT_EQ(r.size(), 1u);
    // The first two rows took 1 and 2, so AUTO_INCREMENT goes on with 3 in a later call of the
    // same transaction.
    EXPECT_EQ(r[0].last_insert_id, 3);
    EXPECT_EQ(column("SELECT id FROM n WHERE s IS NULL OR s = 'b' ORDER BY id DESC", tx), "Int(3),Int(2)");
    EXPECT_EQ(column("DESCRIBE n", tx), "Text(\"id\"),Text(\"s\")");
    EXPECT_EQ(column("SELECT n.s FROM n JOIN old ON n.id = old.a", tx), "Text(\"a\")");
    // Dropping an index that does not exist is accepted; an error here would have ended the
    // transaction and lost table n.
    ok("DROP TABLE old; CREATE INDEX n_s ON n (s); DROP INDEX nowhere", tx);
    auto tables = ok("SHOW TABLES", tx);
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(tables[0].rows.size(), 1u);
    EXPECT_EQ(tables[0].rows[0][0].as_text(), "n");
    EXPECT_TRUE(tables[0].rows[0][1].is_null()) << "no row count inside a transaction";
    EXPECT_EQ(column("SHOW INDEXES", tx), "Text(\"n_s\")");
    EXPECT_EQ(column("SELECT a FROM old"), "Int(1)") << "the drop is private until COMMIT";
    // The transaction dropped old, so the lookup fails, and this failure rolls everything back:
    // table n disappears and old stays.
    EXPECT_EQ(fails("SELECT * FROM old", tx), "no such table: old");
    EXPECT_FALSE(tx);
    EXPECT_FALSE(db_->table_def("n"));

    struct Case {
        std::string sql, want;
    };
    // Each case begins its own transaction because the expected error ends it. The view, the
    // procedure and the table of the UNIQUE index do not exist, so these messages also show that
    // the refusal comes before the name is looked up. The plain CREATE INDEX cases do reach the
    // table and its columns.
    for (const Case& c : {
             Case{"CREATE VIEW v AS SELECT 1", "unsupported sql: CREATE VIEW inside a transaction"},
             Case{"DROP VIEW v", "unsupported sql: DROP VIEW inside a transaction"},
             Case{"CREATE PROCEDURE p(a INT) AS INSERT INTO old VALUES (a)",
                  "unsupported sql: CREATE PROCEDURE inside a transaction"},
             Case{"DROP PROCEDURE p", "unsupported sql: DROP PROCEDURE inside a transaction"},
             Case{"ALTER TABLE old ADD COLUMN b INT", "unsupported sql: ALTER TABLE inside a transaction"},
             Case{"CREATE UNIQUE INDEX u ON missing (a)", "unsupported sql: CREATE UNIQUE INDEX inside a transaction"},
             Case{"CREATE INDEX IF NOT EXISTS i ON missing (a)", "no such table: missing"},
             Case{"CREATE INDEX i ON old (zz)", "no such column: zz"},
             Case{"CREATE TABLE old (x INT)", "table already exists: old"},
             Case{"SELECT * FROM old o JOIN old p ON o.a = p.a FOR UPDATE",
                  "unsupported sql: FOR UPDATE on a join (only a plain single-table SELECT can lock rows)"},
             Case{"SELECT COUNT(*) FROM old FOR UPDATE",
                  "unsupported sql: FOR UPDATE on an aggregate query (only a plain single-table SELECT can lock rows)"},
             Case{"SELECT 1 FOR UPDATE",
                  "unsupported sql: FOR UPDATE on a FROM-less SELECT (only a plain single-table SELECT can lock rows)"},
             Case{"RELEASE SAVEPOINT nope", "unsupported sql: no such savepoint: nope"},
         }) {
        std::optional<uint64_t> s;
        ok("BEGIN", s);
        EXPECT_EQ(fails(c.sql, s), c.want) << c.sql;
        EXPECT_FALSE(s) << "a failing statement ends the transaction: " << c.sql;
    }
    EXPECT_EQ(column("SELECT a FROM old"), "Int(1)");
}

// The commit has to survive as a unit: a new table, a parent row, a child row pointing at it and
// an update all come back after reopening, while unfinished and rolled-back work does not.
TEST_P(Transactions, CommitWritesOneBatchThatSurvivesReopen) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
    std::optional<uint64_t> tx;
    ok("BEGIN; CREATE TABLE c (id INT PRIMARY KEY, t_id INT REFERENCES t(id)); INSERT INTO t VALUES (1, 'a'), (2, 'b')",
       tx);
    ok("INSERT INTO c VALUES (10, 1); UPDATE t SET v = 'z' WHERE id = 2; COMMIT", tx);
    // This transaction is still open when reopen() drops the database, so its insert and its
    // update of row 1 must not be found afterwards.
    std::optional<uint64_t> open_tx;
    ok("BEGIN; INSERT INTO t VALUES (3, 'never'); UPDATE t SET v = 'never' WHERE id = 1", open_tx);  // never committed
    std::optional<uint64_t> rolled;
    ok("BEGIN; INSERT INTO t VALUES (4, 'rolled'); ROLLBACK", rolled);
    reopen();
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id"), "Text(\"a\"),Text(\"z\")");
    EXPECT_EQ(column("SELECT t_id FROM c"), "Int(1)");
    // Again after a checkpoint folded the log into snapshots.
    ASSERT_TRUE(db_->checkpoint_now());
    // This reopen starts from the checkpoint, where the earlier one had no checkpoint requested
    // before it; both must give the same rows.
    reopen();
    EXPECT_EQ(column("SELECT id FROM c"), "Int(10)");
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id"), "Text(\"a\"),Text(\"z\")");
}

// Each case stages a change in a transaction, lets another connection commit a conflicting one,
// and expects COMMIT to refuse the whole transaction. The statement succeeded when it ran, so only
// a second check at COMMIT can catch the conflict.
TEST_P(Transactions, CommitRechecksWhatOthersCommittedMeanwhile) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, u TEXT UNIQUE); CREATE TABLE p (id INT PRIMARY KEY);"
       "CREATE TABLE c (id INT PRIMARY KEY, p_id INT REFERENCES p(id)); INSERT INTO p VALUES (1), (2), (3);"
       "CREATE TABLE cc (id INT PRIMARY KEY, p_id INT REFERENCES p(id) ON DELETE CASCADE, v INT);"
       "INSERT INTO cc VALUES (1, 2, 0);"
       "INSERT INTO t VALUES (100, 'x')");
    struct Case {
        std::string name, in_tx, meanwhile, want;
    };
    // The cases share one database and build on each other: parent 1 is gone after the third, and
    // the child rows 5 and 6 committed along the way remain for the checks below.
    for (const Case& c : {
             Case{"duplicate key", "INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (1, 'b')",
                  "duplicate key"},
             Case{"duplicate unique", "INSERT INTO t VALUES (2, 'same')", "INSERT INTO t VALUES (3, 'same')",
                  "duplicate key"},
             Case{"parent gone", "INSERT INTO c VALUES (1, 1)", "DELETE FROM p WHERE id = 1",
                  "foreign key violation: c.p_id = Int(1) has no matching row in p.id"},
             // A child committed after the transaction's ON DELETE walk would lose its parent.
             Case{"child added to a deleted parent", "DELETE FROM p WHERE id = 2", "INSERT INTO c VALUES (5, 2)",
                  "foreign key violation: 1 row(s) in c still reference p.id = Int(2)"},
             Case{"child added to a changed parent key", "UPDATE p SET id = 30 WHERE id = 3",
                  "INSERT INTO c VALUES (6, 3)", "foreign key violation: 1 row(s) in c still reference p.id = Int(3)"},
             Case{"table name taken", "CREATE TABLE fresh (a INT)", "CREATE TABLE fresh (b INT)",
                  "table already exists: fresh"},
         }) {
        std::optional<uint64_t> tx;
        ok("BEGIN; " + c.in_tx, tx);
        // This must go through at once although the open transaction has staged the same key or
        // table name. A plain INSERT outside a transaction does not wait here, unlike the upsert
        // case in ASecondInsertOfANewKeyWaitsForTheFirst.
        ok(c.meanwhile);
        const std::string msg = fails("COMMIT", tx);
        // Only the start is compared, because the duplicate key cases give just the beginning of
        // their message.
        EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << c.name << ": " << msg;
        EXPECT_FALSE(tx) << c.name;
    }
    EXPECT_EQ(column("SELECT u FROM t WHERE id = 1"), "Text(\"b\")") << "the failed COMMIT left nothing";
    // Rows 5 and 6 came from the other connection. The transaction's own row 1 was refused with
    // its parent gone.
    EXPECT_EQ(column("SELECT id FROM c ORDER BY id"), "Int(5),Int(6)");
    EXPECT_EQ(column("SELECT id FROM cc"), "Int(1)") << "the failed COMMIT deleted no cascaded row";
    // Key 1 was deleted by the other connection; the delete of 2 and the change of 3 to 30 failed
    // at COMMIT.
    EXPECT_EQ(column("SELECT id FROM p ORDER BY id"), "Int(2),Int(3)");

    // The table limit is not applied inside the transaction but holds at COMMIT.
    db_->table_limit = db_->list_tables().size();
    std::optional<uint64_t> tx;
    ok("BEGIN; CREATE TABLE over (a INT); INSERT INTO over VALUES (1)", tx);
    auto r = db_->execute("COMMIT", {}, tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlErrorKind::TableLimit);
    EXPECT_FALSE(db_->table_def("over"));
}

// A statement reads each definition once, but the next statement of the same transaction reads
// the definitions committed before it: a column added, a table created or dropped meanwhile.
TEST_P(Transactions, EachStatementSeesTheDefinitionsCommittedBeforeIt) {
    ok("CREATE TABLE w (id INT PRIMARY KEY); INSERT INTO w VALUES (1); CREATE TABLE gone (a INT)");
    std::optional<uint64_t> tx;
    ok("BEGIN", tx);
    // Counts the result columns of the last statement, which shows how many columns of the table
    // that statement saw. A failed query counts as 0.
    auto width = [&](const std::string& sql) {
        auto r = ok(sql, tx);
        return r.empty() ? size_t{0} : r.back().columns.size();
    };
    // The table is named twice, in the outer query and in the subquery, so both uses must work
    // from one definition.
    EXPECT_EQ(width("SELECT * FROM w WHERE id IN (SELECT id FROM w)"), 1u);
    // These definitions are committed by another connection while the transaction stays open.
    ok("ALTER TABLE w ADD COLUMN b INT DEFAULT 7; CREATE TABLE fresh (a INT); DROP TABLE gone");
    EXPECT_EQ(width("SELECT * FROM w WHERE id IN (SELECT id FROM w)"), 2u);
    EXPECT_EQ(column("SELECT b FROM w", tx), "Int(7)");
    // Writes to the new table and a rewrite of a row through its added column both use the new
    // definitions: b goes from its default 7 to 8.
    ok("INSERT INTO fresh VALUES (1); UPDATE w SET b = b + 1 WHERE id = 1", tx);
    EXPECT_EQ(fails("SELECT a FROM gone", tx).substr(0, 13), "no such table");
}

// Keys and references are checked when a statement runs, not only at COMMIT. Deleting parent 1
// reaches c and through it g by CASCADE and n by SET NULL, while parent 3 is held by r, which
// names no action.
TEST_P(Transactions, KeysAndForeignKeysAtEachStatement) {
    ok("CREATE TABLE p (id INT PRIMARY KEY, name TEXT UNIQUE);"
       "CREATE TABLE c (id INT PRIMARY KEY, p_id INT REFERENCES p(id) ON DELETE CASCADE);"
       "CREATE TABLE g (id INT PRIMARY KEY, c_id INT REFERENCES c(id) ON DELETE CASCADE);"
       "CREATE TABLE n (id INT PRIMARY KEY, p_id INT REFERENCES p(id) ON DELETE SET NULL);"
       "CREATE TABLE r (id INT PRIMARY KEY, p_id INT REFERENCES p(id));"
       "INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c'); INSERT INTO c VALUES (10, 1); INSERT INTO g VALUES (100, 10);"
       "INSERT INTO n VALUES (7, 1); INSERT INTO r VALUES (5, 3)");
    struct Case {
        std::string sql, want;
    };
    // The second case repeats a value within one INSERT, so neither row is committed when they
    // collide. Each failure ends its transaction, which is why the data is unchanged for the next
    // case.
    for (const Case& c : {
             Case{"INSERT INTO p VALUES (1, 'z')", "duplicate key: PRIMARY KEY value Int(1) already exists in p"},
             Case{"INSERT INTO p VALUES (4, 'x'), (5, 'x')", "duplicate key: UNIQUE value Text(\"x\") already exists in p"},
             Case{"INSERT INTO c VALUES (11, 9)", "foreign key violation: c.p_id = Int(9) has no matching row in p.id"},
             Case{"UPDATE p SET id = 30 WHERE id = 3",
                  "foreign key violation: cannot change p.id from Int(3) — row(s) in r reference it"},
             Case{"DELETE FROM p WHERE id = 3", "foreign key violation: 1 row(s) in r still reference p.id = Int(3)"},
         }) {
        std::optional<uint64_t> tx;
        ok("BEGIN", tx);
        EXPECT_EQ(fails(c.sql, tx), c.want) << c.sql;
    }
    std::optional<uint64_t> tx;
    // A key freed earlier in the transaction can be taken again; a parent inserted in the
    // transaction serves its children.
    ok("BEGIN; DELETE FROM r; INSERT INTO r VALUES (5, 2); INSERT INTO p VALUES (4, 'd'); INSERT INTO c VALUES (12, 4)",
       tx);
    auto del = ok("DELETE FROM p WHERE id = 1", tx);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].count, 1u) << "cascaded rows are not counted";
    // Child 10 went with parent 1, but child 12 belongs to parent 4, which this transaction
    // inserted itself.
    EXPECT_EQ(column("SELECT id FROM c ORDER BY id", tx), "Int(12)");
    EXPECT_EQ(column("SELECT id FROM g", tx), "");
    EXPECT_EQ(column("SELECT p_id FROM n", tx), "Null");
    ok("COMMIT", tx);
    EXPECT_EQ(column("SELECT p_id FROM n"), "Null");
    EXPECT_EQ(column("SELECT id FROM c ORDER BY id"), "Int(12)");
    // Row 5 used to reference parent 3; it was deleted and inserted again with the same key and
    // parent 2.
    EXPECT_EQ(column("SELECT p_id FROM r"), "Int(2)");
}

// An ON DELETE action has to lock the child rows it deletes or changes, just as a direct statement
// would. Otherwise a parent delete could overwrite a child that another transaction is working on.
TEST_P(Transactions, CascadesLockTheRowsTheyChange) {
    ok("CREATE TABLE p (id INT PRIMARY KEY);"
       "CREATE TABLE c (id INT PRIMARY KEY, p_id INT REFERENCES p(id) ON DELETE CASCADE, v INT);"
       "CREATE TABLE g (id INT PRIMARY KEY, c_id INT REFERENCES c(id) ON DELETE CASCADE, v INT);"
       "CREATE TABLE n (id INT PRIMARY KEY, p_id INT REFERENCES p(id) ON DELETE SET NULL, v INT)");
    // Rebuilds one chain: parent 1 with child 10 in c, grandchild 30 in g, and child 20 in n.
    // Parent 2 has no children yet and serves as the new home in the last part.
    auto reset = [&] {
        ok("DELETE FROM g; DELETE FROM n; DELETE FROM c; DELETE FROM p; INSERT INTO p VALUES (1), (2);"
           "INSERT INTO c VALUES (10, 1, 0); INSERT INTO g VALUES (30, 10, 0); INSERT INTO n VALUES (20, 1, 0)");
    };
    // Packs the committed rows into one string. After reset() it reads
    // Int(1),Int(2)|Int(1)|Int(0)|Int(1),Int(0).
    auto state = [&] {
        return column("SELECT id FROM p ORDER BY id") + "|" + column("SELECT p_id FROM c ORDER BY id") + "|" +
               column("SELECT v FROM g") + "|" + column("SELECT p_id FROM n") + "," + column("SELECT v FROM n");
    };
    // The row id of the row whose first column holds `key`.
    auto row_id = [&](const std::string& table, int64_t key) {
        // The stores are read directly rather than through execute(), so the database mutex is
        // taken here. Lock messages name the store's row id, not the id column, so key 10 has to
        // be translated; 0 means that no row matched.
        std::lock_guard lock(db_->mu);
        uint64_t found = 0;
        auto scanned = db_->state.stores.at(table).scan_with_callback([&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
            if (row[0].cmp(Value::integer(key)) != 0) return ScanStep::Continue;
            found = id;
            return ScanStep::Stop;
        });
        EXPECT_TRUE(scanned);
        return found;
    };
    // One transaction holds rows; the other statement must not change them under that lock.
    db_->lock_timeout = std::chrono::milliseconds(100);
    struct Case {
        std::string held, other;
        bool other_in_transaction;
        std::string table;  // the row named by the lock timeout
        int64_t key;
    };
    // In the first six cases the holder has changed a child and the parent delete runs into it, at
    // one or two levels down. The last three turn this round: the cascade holds the child and a
    // direct update must wait.
    for (const Case& c : {
             Case{"UPDATE c SET v = 1 WHERE id = 10", "DELETE FROM p WHERE id = 1", true, "c", 10},
             Case{"UPDATE c SET v = 1 WHERE id = 10", "DELETE FROM p WHERE id = 1", false, "c", 10},
             Case{"UPDATE g SET v = 1 WHERE id = 30", "DELETE FROM p WHERE id = 1", true, "g", 30},
             Case{"UPDATE g SET v = 1 WHERE id = 30", "DELETE FROM p WHERE id = 1", false, "g", 30},
             Case{"UPDATE n SET v = 1 WHERE id = 20", "DELETE FROM p WHERE id = 1", true, "n", 20},
             Case{"UPDATE n SET v = 1 WHERE id = 20", "DELETE FROM p WHERE id = 1", false, "n", 20},
             Case{"DELETE FROM p WHERE id = 1", "UPDATE g SET v = 9 WHERE id = 30", false, "g", 30},
             Case{"DELETE FROM p WHERE id = 1", "UPDATE n SET v = 9 WHERE id = 20", false, "n", 20},
             Case{"DELETE FROM p WHERE id = 1", "UPDATE n SET v = 9 WHERE id = 20", true, "n", 20},
         }) {
        reset();
        const std::string before = state();
        std::optional<uint64_t> holder, other;
        ok("BEGIN; " + c.held, holder);
        // If this is skipped, the slot stays empty and the statement runs on its own outside a
        // transaction, which must respect the locks too.
        if (c.other_in_transaction) ok("BEGIN", other);
        const std::string msg = fails(c.other, other);
        // The row can be looked up even when the holder has deleted it, because its writes stay
        // private until COMMIT and the store still has the committed version.
        EXPECT_EQ(msg, "lock timeout: row " + std::to_string(row_id(c.table, c.key)) + " of '" + c.table +
                           "' is locked by another transaction")
            << c.held << " / " << c.other;
        ok("ROLLBACK", holder);
        // The blocked statement failed and the holder rolled back, so a difference here would be a
        // partial cascade left behind.
        EXPECT_EQ(state(), before) << c.held << " / " << c.other;
    }

    // A cascade waits for the holder and then acts on the child rows as committed: the child
    // moved to another parent meanwhile is kept.
    db_->lock_timeout = std::chrono::seconds(60);
    for (bool in_transaction : {true, false}) {
        reset();
        std::optional<uint64_t> holder;
        ok("BEGIN; UPDATE c SET p_id = 2 WHERE id = 10; UPDATE n SET v = 5 WHERE id = 20", holder);
        // Runs in its own thread because the delete blocks on child 10 or 20 until the holder
        // commits.
        std::thread deleter([&] {
            std::optional<uint64_t> slot;
            ok(in_transaction ? "BEGIN; DELETE FROM p WHERE id = 1; COMMIT" : "DELETE FROM p WHERE id = 1", slot);
        });
        // Waits until the deleter has locked the parent, so it is under way before the holder
        // commits. Without this the whole delete could start after the COMMIT and meet no held
        // row.
        const uint64_t parent = row_id("p", 1);
        while (db_->row_locks.owner_of("p", parent) == 0) std::this_thread::yield();
        ok("COMMIT", holder);
        deleter.join();
        // Child 10 now belongs to parent 2 and survives together with its grandchild. Child 20
        // still pointed at parent 1, so its reference becomes Null, while the holder's v of 5 is
        // kept.
        EXPECT_EQ(state(), "Int(2)|Int(2)|Int(0)|Null,Int(5)") << "in a transaction: " << in_transaction;
    }
}

TEST_P(Transactions, CorrelatedSubqueriesSeeTheOwnWrites) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, g INT, v INT); CREATE TABLE u (id INT PRIMARY KEY, g INT, w INT);"
       "INSERT INTO t VALUES (1, 1, 0), (2, 2, 0), (3, 3, 0); INSERT INTO u VALUES (1, 1, 10), (2, 2, 20)");
    std::optional<uint64_t> tx;
    // Every row reads the subquery for its own g, over the rows the transaction wrote.
    ok("BEGIN; INSERT INTO u VALUES (3, 1, 15), (4, 3, 30); DELETE FROM u WHERE id = 2;"
       "UPDATE t SET v = (SELECT max(w) FROM u WHERE u.g = t.g), g = g * 10",
       tx);
    // Group 1 has w values 10 and 15, so the first row gets 15; group 2 lost its only row and
    // gives Null; group 3 gives 30. The subquery used the old g although the same UPDATE
    // multiplies it by ten.
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id", tx), "Int(15),Null,Int(30)");
    EXPECT_EQ(column("SELECT g FROM t ORDER BY id", tx), "Int(10),Int(20),Int(30)");
    // Brings u back in line with the new g values, so the groups in it are now 10, 10 and 30.
    ok("UPDATE u SET g = g * 10", tx);
    // WHERE of UPDATE and DELETE.
    auto upd = ok("UPDATE t SET v = 0 WHERE v IN (SELECT w FROM u WHERE u.g = t.g AND u.w > 12)", tx);
    ASSERT_EQ(upd.size(), 1u);
    // Row 1 holds 15 and row 3 holds 30, and both values occur in their groups above 12. Row 2
    // holds Null, which matches nothing.
    EXPECT_EQ(upd[0].count, 2u);
    auto del = ok("DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.g = t.g AND u.w = 10)", tx);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].count, 1u) << "only g 10 holds a w of 10";
    // Row 2 goes here: its v is Null, and u has no row for group 20.
    ok("DELETE FROM t WHERE v IS NULL AND NOT EXISTS (SELECT 1 FROM u WHERE u.g = t.g)", tx);
    EXPECT_EQ(column("SELECT id FROM t ORDER BY id", tx), "Int(3)");
    // FOR UPDATE locks exactly the rows its correlated WHERE selects.
    EXPECT_EQ(column("SELECT id FROM t WHERE g IN (SELECT g FROM u WHERE u.w = 30 AND u.g = t.g) FOR UPDATE", tx),
              "Int(3)");
    ok("COMMIT", tx);
    // column() reports only the first of the two selected columns, hence a single value.
    EXPECT_EQ(column("SELECT id, v FROM t ORDER BY id"), "Int(3)");
    EXPECT_EQ(column("SELECT w FROM u ORDER BY id"), "Int(10),Int(15),Int(30)");
}

// Runs statements directly on a transaction object, so its records can be inspected.
SqlResult<StatementResult> run_in(SqlTransaction& tx, const std::string& sql) {
    // Goes around SqlDatabase::execute, so the caller keeps the transaction object. The whole text
    // is parsed before anything runs, so a syntax error executes nothing. After that the first
    // failing statement stops the rest, and otherwise the last result is returned.
    auto parsed = parser::parse_sql(sql);
    if (!parsed) return std::unexpected(parsed.error());
    SqlResult<StatementResult> last = StatementResult::ddl();
    for (auto& st : *parsed) {
        last = tx.execute_statement(std::move(st), {});
        if (!last) return last;
    }
    return last;
}

// visible_rows() combines committed rows found through an index with the transaction's own rows.
// Its answer may hold more rows than the keys select, because the caller still applies the full
// filter.
TEST_P(Transactions, IndexLookupsMergeTheOwnWrites) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, g INT, s TEXT, d DOUBLE); CREATE INDEX t_g ON t (g);"
       "INSERT INTO t VALUES (1, 10, 'a', 2.0), (2, 10, 'b', 2.0), (3, 20, 'c', 2.0)");
    // From here on row 1 is committed with g 10, row 2 has an own version with g 20, row 3 is
    // deleted, and row 4 is new with g 10.
    auto tx = db_->begin_transaction();
    ASSERT_TRUE(run_in(*tx, "UPDATE t SET g = 20 WHERE id = 2; DELETE FROM t WHERE id = 3;"
                            "INSERT INTO t VALUES (4, 10, 'd', 1.0)"));
    using Keys = std::vector<std::pair<std::string, Value>>;
    // Separates three outcomes: an error message, "none" when the keys offer no index to use, and
    // a sorted list of row ids, which is empty when nothing matches.
    auto ids = [&](const Keys& keys) -> std::string {
        auto r = tx->visible_rows("t", keys);
        if (!r) return r.error().message();
        if (!*r) return "none";
        std::vector<uint64_t> out;
        for (const auto& [id, row] : **r) out.push_back(id);
        std::sort(out.begin(), out.end());
        std::string text;
        for (uint64_t id : out) text += (text.empty() ? "" : ",") + std::to_string(id);
        return text;
    };
    struct Case {
        Keys keys;
        std::string want;
    };
    // For g = 10 the index finds committed rows 1 and 2; row 2 is dropped because its own version
    // has g 20, and own row 4 is added, giving 1,4. In the DOUBLE cases committed row 1 stays even
    // with d = 1, although it holds 2.0: the extra key narrows only the own rows.
    for (const Case& c : {
             // The secondary index answers the committed side; rewritten and deleted rows leave it.
             Case{{{"g", Value::integer(10)}}, "1,4"},
             Case{{{"g", Value::integer(20)}}, "2"},
             // The PRIMARY KEY reaches one own row through its key, whatever the other keys say.
             Case{{{"id", Value::integer(4)}, {"g", Value::integer(99)}}, "4"},
             Case{{{"id", Value::integer(3)}}, ""},
             // A key naming no column keeps every own row for the caller's filter.
             Case{{{"nope", Value::integer(1)}, {"g", Value::integer(10)}}, "1,2,4"},
             Case{{{"s", Value::text("a")}}, "none"},
             // Own rows match by value order: DOUBLE 1.0 equals INT 1.
             Case{{{"g", Value::integer(10)}, {"d", Value::integer(1)}}, "1,4"},
             Case{{{"g", Value::integer(10)}, {"d", Value::integer(2)}}, "1"},
         })
        EXPECT_EQ(ids(c.keys), c.want) << c.keys.front().first;
    // The statements see the same rows through those lookups.
    auto r = run_in(*tx, "SELECT id FROM t WHERE g = 10 ORDER BY id");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(r->rows[1][0].as_int(), 4);
    // The transaction object is handed over, so tx is not used after this.
    db_->roll_back(std::move(tx));
}

// Looks at the list of records a transaction gathers, which is what its COMMIT writes, to check
// things that a query result would not show.
TEST_P(Transactions, RecordsOfOneTransaction) {
    // A cascade around a cycle of references ends and deletes each row once.
    ok("CREATE TABLE ring (id INT PRIMARY KEY, next INT REFERENCES ring(id) ON DELETE CASCADE);"
       "INSERT INTO ring VALUES (1, NULL); INSERT INTO ring VALUES (2, 1); INSERT INTO ring VALUES (3, 2);"
       "UPDATE ring SET next = 3 WHERE id = 1");
    auto tx = db_->begin_transaction();
    auto del = run_in(*tx, "DELETE FROM ring WHERE id = 1");
    ASSERT_TRUE(del) << del.error().message();
    // Row 1 takes 2, 2 takes 3, and 3 leads back to 1, which is already deleted, so the walk
    // stops. Only the directly named row is counted.
    EXPECT_EQ(del->count, 1u);
    std::vector<uint64_t> deleted;
    for (const WalRecord& r : tx->writes) {
        ASSERT_EQ(r.kind, WalRecord::Kind::Delete);
        deleted.push_back(std::get<WalRecord::DeleteRow>(r.body).row_id);
    }
    // The order in which the cascade visits rows is not part of the check, only that each row
    // appears once.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<uint64_t>{1, 2, 3}));
    db_->roll_back(std::move(tx));

    // DROP TABLE keeps the counters of a table created in the transaction: the second table of
    // the name continues its row ids and AUTO_INCREMENT values.
    tx = db_->begin_transaction();
    auto r = run_in(*tx,
                    "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, s TEXT); INSERT INTO t (s) VALUES ('a'), ('b');"
                    "DROP TABLE t; CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, s TEXT);"
                    "INSERT INTO t (s) VALUES ('c') RETURNING id");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][0].as_int(), 3);
    std::vector<WalRecord::Kind> kinds;
    for (const WalRecord& w : tx->writes) kinds.push_back(w.kind);
    using K = WalRecord::Kind;
    // The records of the dropped table are kept in order rather than cancelled out, so the name is
    // created, dropped and created again when they are applied.
    EXPECT_EQ(kinds, (std::vector<K>{K::CreateTable, K::Insert, K::Insert, K::DropTable, K::CreateTable, K::Insert}));
    EXPECT_EQ(std::get<WalRecord::InsertRow>(tx->writes.back().body).row_id, 3u);
    ASSERT_TRUE(transaction::commit(std::move(tx)));
    EXPECT_EQ(column("SELECT id FROM t"), "Int(3)");

    // DELETE LIMIT takes the lowest row ids; a bad LIMIT parameter fails the statement.
    ok("INSERT INTO t (s) VALUES ('d'), ('e'), ('f')");
    std::optional<uint64_t> slot;
    ok("BEGIN; DELETE FROM t LIMIT 2", slot);
    // The table held c, d, e and f under ids 3 to 6, so a limit of two removes c and d.
    EXPECT_EQ(column("SELECT s FROM t ORDER BY id", slot), "Text(\"e\"),Text(\"f\")");
    std::vector<Value> bad{Value::integer(-1)};
    auto neg = db_->execute("DELETE FROM t LIMIT $1", bad, slot);
    ASSERT_FALSE(neg);
    // A negative limit is rejected when the parameter is bound to the statement, and like other
    // errors it ends the transaction, undoing the delete before it.
    EXPECT_NE(neg.error().message().find("DELETE LIMIT"), std::string::npos) << neg.error().message();
    EXPECT_FALSE(slot);
}

// A procedure called inside a transaction writes into that transaction: its insert is private, is
// undone by ROLLBACK, and becomes visible with COMMIT.
TEST_P(Transactions, CallRunsInTheTransaction) {
    ok("CREATE TABLE t (id INT PRIMARY KEY); CREATE PROCEDURE add_row(a INT) AS INSERT INTO t VALUES (a)");
    std::optional<uint64_t> tx;
    ok("BEGIN; CALL add_row(1)", tx);
    EXPECT_EQ(column("SELECT id FROM t", tx), "Int(1)");
    EXPECT_EQ(column("SELECT id FROM t"), "") << "the procedure's insert belongs to the transaction";
    ok("ROLLBACK", tx);
    EXPECT_EQ(column("SELECT id FROM t"), "");
    ok("BEGIN; CALL add_row(2); COMMIT", tx);
    EXPECT_EQ(column("SELECT id FROM t"), "Int(2)");
    ok("BEGIN", tx);
    // Key 2 is already committed, so the insert inside the procedure fails, and that error ends
    // the calling transaction.
    EXPECT_NE(fails("CALL add_row(2)", tx).find("duplicate key"), std::string::npos);
    EXPECT_FALSE(tx);
}

// A rollback to a savepoint undoes later writes but keeps the savepoint itself, the transaction
// and its row locks. Savepoints set after it are gone.
TEST_P(Transactions, Savepoints) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 1)");
    std::optional<uint64_t> tx;
    ok("BEGIN; SAVEPOINT a; INSERT INTO t VALUES (2, 2); SAVEPOINT b; UPDATE t SET v = 9 WHERE id = 1", tx);
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id", tx), "Int(9),Int(2)");
    ok("ROLLBACK TO SAVEPOINT b", tx);
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id", tx), "Int(1),Int(2)");
    EXPECT_EQ(db_->row_locks.owner_of("t", 1) != 0, true) << "row locks outlive a rollback to a savepoint";
    // The second rollback to a works because the first one did not remove it.
    ok("ROLLBACK TO SAVEPOINT a; ROLLBACK TO SAVEPOINT a", tx);
    EXPECT_EQ(column("SELECT id FROM t", tx), "Int(1)");
    // Savepoint b was set after a, so the rollback to a discarded it and its name is unknown now.
    EXPECT_EQ(fails("RELEASE SAVEPOINT b", tx), "unsupported sql: no such savepoint: b");
    EXPECT_FALSE(tx);

    // A newer savepoint shadows an older one of the same name; RELEASE drops only the newer and
    // keeps the work done since.
    ok("BEGIN; INSERT INTO t VALUES (2, 2); SAVEPOINT a; INSERT INTO t VALUES (3, 3); SAVEPOINT a", tx);
    ok("INSERT INTO t VALUES (4, 4); RELEASE SAVEPOINT a", tx);
    EXPECT_EQ(column("SELECT id FROM t ORDER BY id", tx), "Int(1),Int(2),Int(3),Int(4)");
    // With the newer a released, the name refers to the older one again. It was set before row 3,
    // so rows 3 and 4 are both undone.
    ok("ROLLBACK TO SAVEPOINT a", tx);
    EXPECT_EQ(column("SELECT id FROM t ORDER BY id", tx), "Int(1),Int(2)");
    ok("SAVEPOINT c; UPDATE t SET v = 30 WHERE id = 1; RELEASE SAVEPOINT c; COMMIT", tx);
    // Releasing c kept the update made under it, so COMMIT writes 30. Row 2 comes from before the
    // older savepoint a.
    EXPECT_EQ(column("SELECT v FROM t ORDER BY id"), "Int(30),Int(2)");
    EXPECT_EQ(db_->row_locks.owner_of("t", 1), 0u) << "COMMIT releases the locks";
}

// A short timeout of 200 ms lets the blocked update fail quickly.
TEST_P(Transactions, LockTimeoutAndWaiting) {
    reopen(200);
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 0), (2, 0)");
    std::optional<uint64_t> a, b;
    ok("BEGIN; SELECT * FROM t WHERE id = 1 FOR UPDATE", a);
    ok("BEGIN; UPDATE t SET v = 5 WHERE id = 2", b);
    // Transaction b already holds row 2 and now waits for row 1, which a locked by its SELECT
    // alone. When the wait runs out all of b ends, so row 2 is free again as well.
    std::string msg = fails("UPDATE t SET v = 1 WHERE id = 1", b);
    EXPECT_EQ(msg.substr(0, 17), "lock timeout: row") << msg;
    EXPECT_EQ(db_->row_locks.owner_of("t", 2), 0u) << "the failed transaction released its locks";
    // A waiter proceeds once the holder commits.
    std::optional<uint64_t> c;
    // This transaction begins before a commits, and must nevertheless build on the value a
    // commits.
    ok("BEGIN", c);
    std::thread holder([&] {
        while (db_->row_locks.owner_of("t", 1) == 0) std::this_thread::yield();
        ok("UPDATE t SET v = 7 WHERE id = 1; COMMIT", a);
    });
    // After the join a has committed 7 and released row 1, so the next update computes 7 + 1.
    holder.join();
    ok("UPDATE t SET v = v + 1 WHERE id = 1; COMMIT", c);
    EXPECT_EQ(column("SELECT v FROM t WHERE id = 1"), "Int(8)");
    // A transaction that only read and locked commits without writing.
    ok("BEGIN; SELECT * FROM t FOR UPDATE; COMMIT", a);
    EXPECT_EQ(db_->row_locks.owner_of("t", 2), 0u);
    // ORDER BY and LIMIT play no part in locking: every row passing WHERE is locked.
    auto r = ok("BEGIN; SELECT id FROM t WHERE v >= 0 ORDER BY id LIMIT 1 FOR UPDATE", a);
    // The text holds two statements, so the first result belongs to BEGIN and the second to the
    // SELECT.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].rows.size(), 1u);
    // LIMIT 1 returned only row 1, yet row 2 passed the WHERE and is locked too.
    EXPECT_NE(db_->row_locks.owner_of("t", 2), 0u);
    ok("ROLLBACK", a);
    EXPECT_EQ(db_->row_locks.owner_of("t", 2), 0u);
}

// The lock timeout of 200 ms is well below the idle limit of 1000 ms, so the first blocked update
// fails while the transaction still counts as in use.
TEST_P(Transactions, AnIdleTransactionExpiresAndFreesItsLocks) {
    reopen(200);
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 0)");
    db_->idle_limit_ms = 1000;
    std::optional<uint64_t> idle, other;
    ok("BEGIN; UPDATE t SET v = 1 WHERE id = 1", idle);
    // The key is copied now because the failing COMMIT further down may empty the slot, and the
    // expected message names it.
    const uint64_t key = *idle;
    EXPECT_EQ(fails("UPDATE t SET v = 2 WHERE id = 1"), "lock timeout: row 1 of 't' is locked by another transaction")
        << "a transaction in use holds its locks";
    // The clock starts after the blocked update, so the full 1100 ms pass without a call on the
    // idle transaction, which exceeds its limit of 1000 ms.
    const auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(1100)) std::this_thread::yield();
    // The next call sweeps the idle transaction: its lock no longer stops others.
    ok("BEGIN; UPDATE t SET v = 2 WHERE id = 1; COMMIT", other);
    // The owner learns of the expiry only at its next call, through a message of its own instead
    // of a plain unknown transaction.
    EXPECT_EQ(fails("COMMIT", idle), "transaction " + std::to_string(key) +
                                         " expired: idle past the transaction idle timeout and rolled back");
    EXPECT_EQ(column("SELECT v FROM t"), "Int(2)") << "nothing of the expired transaction is committed";
    db_->idle_limit_ms = 0;
}

TEST_P(Transactions, ConcurrentIncrementsUnderForUpdateLoseNothing) {
    // Sixteen threads queue for one row, so a waiter may have to sit out many other transactions;
    // a short timeout would turn that into failures.
    reopen(60000);
    ok("CREATE TABLE counter (id INT PRIMARY KEY, n INT); INSERT INTO counter VALUES (1, 0)");
    constexpr int kThreads = 16, kRounds = 10;
    std::vector<std::thread> threads;
    // Worker threads only count failures in an atomic, and the main thread checks the total after
    // joining them.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::optional<uint64_t> slot;
                std::vector<Value> none;
                // The lock is taken with the read and held until COMMIT, so no other thread can
                // read the same n in between. With a plain SELECT two threads could both read 4
                // and both write 5, losing one increment.
                auto r = db_->execute("BEGIN; SELECT n FROM counter WHERE id = 1 FOR UPDATE", none, slot);
                if (!r || r->back().rows.size() != 1) {
                    ++failures;
                    continue;
                }
                const int64_t n = r->back().rows[0][0].as_int();
                std::vector<Value> params{Value::integer(n + 1)};
                // COMMIT in the same text gives the row to the next waiter as soon as the update
                // is done.
                if (!db_->execute("UPDATE counter SET n = $1 WHERE id = 1; COMMIT", params, slot)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Sixteen threads with ten rounds each must arrive at 160.
    EXPECT_EQ(column("SELECT n FROM counter"), "Int(" + std::to_string(kThreads * kRounds) + ")");
}

// Two transactions inserting the same new key value: the second waits until the first ends, as in
// PostgreSQL, and then finds the row the first committed (updating it, skipping it or refusing a
// duplicate) or, after a rollback, inserts its own. Nothing fails at the second COMMIT.
TEST_P(Transactions, ASecondInsertOfANewKeyWaitsForTheFirst) {
    ok("CREATE TABLE u (id INT PRIMARY KEY, v INT, w TEXT UNIQUE)");
    struct Case {
        std::string name, second;
        bool first_commits;
        bool second_in_transaction;
        std::string want;  // the row's v afterwards, or the start of the second statement's error
    };
    // excluded stands for the row that was to be inserted. With 1 committed by the first and 2
    // offered by the second, v becomes 3; after a rollback there is no conflict and v is simply 2.
    const std::string upsert = " ON CONFLICT (id) DO UPDATE SET v = u.v + excluded.v";
    int key = 0;
    for (const Case& c : {
             Case{"update after commit", "INSERT INTO u VALUES (K, 2, 'b-K')" + upsert, true, true, "Int(3)"},
             Case{"insert after rollback", "INSERT INTO u VALUES (K, 2, 'b-K')" + upsert, false, true, "Int(2)"},
             Case{"nothing after commit", "INSERT INTO u VALUES (K, 2, 'b-K') ON CONFLICT DO NOTHING", true, true,
                  "Int(1)"},
             Case{"nothing, then insert after rollback", "INSERT INTO u VALUES (K, 2, 'b-K') ON CONFLICT DO NOTHING",
                  false, true, "Int(2)"},
             Case{"plain insert: duplicate after commit", "INSERT INTO u VALUES (K, 2, 'b-K')", true, true,
                  "duplicate key"},
             Case{"plain insert after rollback", "INSERT INTO u VALUES (K, 2, 'b-K')", false, true, "Int(2)"},
             // The second names another key, whose value the first is inserting too.
             Case{"other arbiter", "INSERT INTO u VALUES (K + 1000, 20, 'a-K') ON CONFLICT (w) DO UPDATE SET v = 9",
                  true, true, "Int(9)"},
             Case{"upsert outside a transaction", "INSERT INTO u VALUES (K, 2, 'b-K')" + upsert, true, false,
                  "Int(3)"},
         }) {
        // A new key per case keeps the rows of earlier cases out of the way.
        ++key;
        // Replaces each capital K with the key, so 'a-K' becomes 'a-1' in the first case. The
        // statements must not contain that letter elsewhere, keywords included.
        auto with_key = [&](std::string text) {
            for (size_t at; (at = text.find('K')) != std::string::npos;) text.replace(at, 1, std::to_string(key));
            return text;
        };
        std::optional<uint64_t> first, second;
        ok(with_key("BEGIN; INSERT INTO u VALUES (K, 1, 'a-K')" + upsert), first);
        if (c.second_in_transaction) ok("BEGIN", second);
        // The second statement blocks, so it runs in its own thread. It works on the slot second
        // by reference, and the main thread leaves that variable alone until get() returns.
        auto waiter = std::async(std::launch::async, [&] { return db_->execute(with_key(c.second), {}, second); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The first may end only once the second is really waiting, or the case would test two
        // inserts one after the other. The deadline turns a second that never waits into a failure
        // instead of an endless loop.
        while (db_->row_locks.waiting() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.name << ": the second never waited";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ok(c.first_commits ? "COMMIT" : "ROLLBACK", first);
        auto r = waiter.get();
        // An expected value starting with Int( is the row's final v; otherwise it is the start of
        // the error message.
        if (c.want.starts_with("Int(")) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            if (c.second_in_transaction) ok("COMMIT", second);
            // In the case with the other arbiter the row under K is the first's own, found through
            // w and set to 9.
            EXPECT_EQ(column(with_key("SELECT v FROM u WHERE id = K")), c.want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message();
            // The error is expected to have ended the second transaction already; a rollback is
            // sent only if the slot is still filled.
            if (second) ok("ROLLBACK", second);
            EXPECT_EQ(column(with_key("SELECT v FROM u WHERE id = K")), "Int(1)") << c.name;
        }
        // One row over both possible keys shows that the second changed or skipped the existing
        // row and did not add one under K + 1000.
        EXPECT_EQ(column(with_key("SELECT count(*) FROM u WHERE id = K OR id = K + 1000")), "Int(1)") << c.name;
    }
    // A first that stays open past the lock timeout: the second is refused naming the value.
    reopen(100);
    std::optional<uint64_t> first, second;
    ok("BEGIN; INSERT INTO u VALUES (500, 1, 'x')" + upsert, first);
    ok("BEGIN", second);
    // No committed row exists yet that could be named, so this message gives the key value, unlike
    // the row lock timeouts above.
    EXPECT_EQ(fails("INSERT INTO u VALUES (500, 2, 'y')" + upsert, second),
              "lock timeout: key value Int(500) of 'u' is being inserted by another transaction");
    EXPECT_FALSE(second) << "the error ended the second transaction";
    ok("COMMIT", first);
    // The refused second leaves the first untouched, so its COMMIT goes through with v still 1.
    EXPECT_EQ(column("SELECT v FROM u WHERE id = 500"), "Int(1)");
}

}  // namespace
}  // namespace sql
