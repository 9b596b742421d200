// Equality lookups, the full row reader and the foreign-key questions over committed tables of
// both layouts: which key answers, that stale index entries never show, how a probe of an
// unindexed or unknown column behaves, and that key and range reads answer what a full scan
// answers wherever the rows lie.
#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// Runs each test twice, once per storage layout, with the parameter passed on as disk_first. SetUp
// opens the database in the test's temporary directory, and the tests then reach it through db_.
class Lookup : public testing_support::TempDirTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
    }
    // Runs a statement with a fresh, empty slot, so it stays outside any transaction a test holds
    // in its own slot. A failed ASSERT here returns from this helper alone; the calling test
    // records the failure and goes on.
    void ok(const std::string& text) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }
    // "none" when no key answered, else the row ids found.
    std::string ids(const std::string& table, const EqualityKeys& keys) {
        // The result has three outcomes that must stay apart: an error, an empty optional when no
        // key fits the probe, and a row list that may itself be empty. So "[]" means a key
        // answered and matched nothing, while "none" says nothing about whether matching rows
        // exist.
        auto r = db_->collect_rows(table, keys);
        if (!r) return "error: " + r.error().message();
        if (!*r) return "none";
        std::string out;
        for (const auto& [id, row] : **r) out += (out.empty() ? "" : ",") + std::to_string(id);
        return "[" + out + "]";
    }
    std::shared_ptr<SqlDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, Lookup, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DiskFirst" : "InMemory"; });

TEST_P(Lookup, TheKeyThatAnswers) {
    ok("CREATE TABLE t (a INT, b INT, c TEXT, PRIMARY KEY (a, b))");
    ok("CREATE INDEX z_a ON t (a)");
    ok("CREATE INDEX y_ab ON t (a, c)");
    ok("CREATE TABLE u (x INT, y INT)");
    // Two indexes cover the same column, created against name order; whichever is picked, x = 5
    // must give rows 1 and 3.
    ok("CREATE INDEX u_2 ON u (x)");
    ok("CREATE INDEX u_1 ON u (x)");
    // Row ids follow insertion order, so the expected lists below can be read off the position of
    // each tuple: (1, 2, 'q') is row 2 and (1, 3, 'p') is row 4.
    ok("INSERT INTO t VALUES (1, 1, 'p'), (1, 2, 'q'), (2, 1, 'p'), (1, 3, 'p')");
    ok("INSERT INTO u VALUES (5, 1), (6, 2), (5, 3)");
    // A probe is answered when its columns start some key: a alone does, b alone does not,
    // although it is part of the primary key. Column names match by exact case, and text '1' is
    // not converted to fit an INT column. When a is given twice the first value counts: a = 1
    // gives [1,2,4], where a = 2 would give [3]. NULL equals nothing, so that probe is answered
    // with an empty list.
    const std::vector<std::tuple<std::string, EqualityKeys, std::string>> cases = {
        {"t", {}, "none"},
        {"t", {{"a", Value::integer(1)}, {"b", Value::integer(2)}}, "[2]"},
        {"t", {{"a", Value::integer(1)}, {"b", Value::integer(9)}}, "[]"},
        {"t", {{"a", Value::integer(1)}}, "[1,2,4]"},
        {"t", {{"a", Value::integer(1)}, {"c", Value::text("p")}}, "[1,4]"},
        {"t", {{"b", Value::integer(1)}}, "none"},
        {"t", {{"A", Value::integer(1)}}, "none"},
        {"t", {{"a", Value::integer(1)}, {"a", Value::integer(2)}}, "[1,2,4]"},
        {"t", {{"a", Value::null()}}, "[]"},
        {"t", {{"a", Value::text("1")}}, "none"},
        {"u", {{"x", Value::integer(5)}}, "[1,3]"},
        {"nope", {{"x", Value::integer(5)}}, "error: no such table: nope"},
    };
    for (const auto& [table, keys, expected] : cases) {
        std::string shown;
        for (const auto& [k, v] : keys) shown += k + "=" + v.debug() + " ";
        EXPECT_EQ(ids(table, keys), expected) << table << ": " << shown;
    }
    // A visitor that stops receives no more rows; the key still answered.
    int seen = 0;
    auto answered = db_->visit_rows_by_key("t", {{"a", Value::integer(1)}}, nullptr,
                                           [&](uint64_t, const Row&) -> SqlResult<ScanStep> {
                                               ++seen;
                                               return ScanStep::Stop;
                                           });
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    // Three rows have a = 1, so a count of one shows that Stop took effect after the first.
    EXPECT_EQ(seen, 1);
}

TEST_P(Lookup, StaleIndexEntriesNeverShow) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT, w TEXT)");
    ok("CREATE INDEX t_v ON t (v)");
    ok("INSERT INTO t VALUES (1, 4, 'a'), (2, 4, 'b'), (3, 7, 'c')");
    // The checkpoint falls between the first rows and the changes, so rows 1 and 2 are
    // checkpointed with v = 4 before one is updated and the other deleted.
    ASSERT_TRUE(db_->checkpoint_now());
    ok("UPDATE t SET v = 40 WHERE id = 1");
    ok("DELETE FROM t WHERE id = 2");
    ok("INSERT INTO t VALUES (4, 4, 'd')");
    // Three rows have held v = 4 at some time; row 1 has moved to 40 and row 2 is gone, which
    // leaves row 4.
    EXPECT_EQ(ids("t", {{"v", Value::integer(4)}}), "[4]");
    EXPECT_EQ(ids("t", {{"v", Value::integer(40)}}), "[1]");
    EXPECT_EQ(ids("t", {{"id", Value::integer(2)}}), "[]");
    // Range probes re-check the current value too.
    std::vector<uint64_t> found;
    auto visit = [&](uint64_t id, const Row&) -> SqlResult<ScanStep> {
        found.push_back(id);
        return ScanStep::Continue;
    };
    // The outer dereference unwraps the result, and the bool inside says whether an index
    // answered. Rows arrive in row-id order rather than key order: row 3 (v = 7) comes before row
    // 4 (v = 4).
    ASSERT_TRUE(*db_->index_range_rows("t", "v", RangeBound::none(), RangeBound::exclusive(Value::integer(10)), nullptr,
                                       false, visit));
    EXPECT_EQ(found, (std::vector<uint64_t>{3, 4}));
    found.clear();
    // The projection asks for column 0 while the range is on v, so the bound has to be checked
    // even though v is not among the requested columns.
    const std::vector<size_t> projection = {0};
    ASSERT_TRUE(*db_->index_range_rows("t", "v", RangeBound::exclusive(Value::integer(30)), RangeBound::none(),
                                       &projection, false, visit));
    EXPECT_EQ(found, (std::vector<uint64_t>{1}));
    // Rows before an ADD COLUMN come with its default; a dropped column is gone from every read.
    ok("ALTER TABLE t ADD COLUMN z INT DEFAULT 9");
    ok("ALTER TABLE t DROP COLUMN w");
    auto all = db_->all_rows("t");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Of the four columns id, v, w and z, the dropped w leaves no gap: three cells remain and z is
    // at position 2. Row 1 was written before z existed, so its 9 is the default.
    EXPECT_EQ((*all)[0].second.size(), 3u);
    EXPECT_EQ((*all)[0].second[2].as_int(), 9);
    auto keyed = db_->collect_rows("t", {{"v", Value::integer(4)}});
    ASSERT_TRUE(keyed && *keyed);
    ASSERT_EQ((*keyed)->size(), 1u);
    EXPECT_EQ((**keyed)[0].second.size(), 3u);
    EXPECT_EQ(db_->all_rows("nope").error().message(), "no such table: nope");
}

// Key and range reads decode only the columns they need and read rows held in memory in place:
// wherever a row lies (snapshot, changed or deleted since, written before an ADD COLUMN, beside
// a dropped column) and inside a transaction (one that wrote the table and one that did not),
// they answer what the same query answers through a full scan (`id + 0` uses no key).
TEST_P(Lookup, KeyAndRangeReadsAnswerWhatAScanAnswers) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, k INT, c TEXT, pad TEXT)");
    ok("INSERT INTO t VALUES (1, 10, 'one', 'p1'), (2, 20, NULL, 'p2'), (3, 30, 'three', 'p3'), (4, 40, 'four', 'p4'), "
       "(5, 50, 'five', 'p5'), (6, 60, 'one', 'p6')");
    ASSERT_TRUE(db_->checkpoint_now());
    ok("UPDATE t SET c = 'THREE' WHERE id = 3");
    ok("DELETE FROM t WHERE id = 4");
    ok("INSERT INTO t VALUES (7, 70, 'seven', 'p7')");
    ok("ALTER TABLE t ADD COLUMN z INT DEFAULT 9");
    // Rows 1, 2, 5 and 6 are now as the checkpoint left them, 3 is changed, 4 is deleted, 7 is
    // newer than the checkpoint, and 8 carries its own z instead of the default.
    ok("INSERT INTO t VALUES (8, 80, 'eight', 'p8', 1)");
    auto rows = [&](const std::string& text, std::optional<uint64_t>& slot) {
        auto r = db_->execute(text, {}, slot);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : r->back().rows) {
            out += "(";
            for (const Value& v : row) out += v.debug() + " ";
            out += ")";
        }
        return out;
    };
    // Each % stands for the id under test. Rows 1 and 6 share c = 'one', and the DISTINCT ranges
    // span seven ids so that some of them, such as 1 to 7, contain both.
    const std::vector<std::string> reads = {
        "SELECT c FROM t WHERE id = %",
        "SELECT * FROM t WHERE id = %",
        "SELECT z, k FROM t WHERE id = %",
        "SELECT c FROM t WHERE id BETWEEN % AND % + 4",
        "SELECT SUM(k) FROM t WHERE id BETWEEN % AND % + 4",
        "SELECT c FROM t WHERE id BETWEEN % AND % + 4 ORDER BY c",
        "SELECT DISTINCT c FROM t WHERE id BETWEEN % AND % + 6 ORDER BY c",
        "SELECT DISTINCT c, z FROM t WHERE id BETWEEN % AND % + 6",
    };
    auto with = [](std::string text, const std::string& id) {
        // The search restarts from the front after each replacement, which ends because the
        // inserted id is digits and contains no %.
        for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, id);
        return text;
    };
    auto compare_all = [&](std::optional<uint64_t>& slot, const std::string& where) {
        // Ids 0 and 9 lie outside the committed rows and 4 is deleted, so empty answers are
        // compared too. Id 9 gains a row once the transaction below inserts it.
        for (const std::string& read : reads)
            for (int id = 0; id <= 9; ++id) {
                const std::string n = std::to_string(id);
                const std::string keyed = with(read, n);
                std::string scanned = keyed;
                // The search text is 9 characters long, and a new read must contain it or replace
                // throws. For example, "WHERE id BETWEEN 3 AND 3 + 4" becomes "WHERE id + 0
                // BETWEEN 3 AND 3 + 4". The answers are compared as strings, so row order must
                // agree even in reads without ORDER BY.
                scanned.replace(scanned.find("WHERE id "), 9, "WHERE id + 0 ");
                EXPECT_EQ(rows(keyed, slot), rows(scanned, slot)) << where << ": " << keyed;
            }
    };
    std::optional<uint64_t> none;
    compare_all(none, "committed");
    std::optional<uint64_t> tx;
    ASSERT_TRUE(db_->execute("BEGIN", {}, tx));
    compare_all(tx, "transaction that wrote nothing");
    ASSERT_TRUE(db_->execute("UPDATE t SET c = 'own' WHERE id = 5", {}, tx));
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (9, 90, 'nine', 'p9', 2)", {}, tx));
    compare_all(tx, "transaction that wrote the table");
    // The comparison proves agreement alone: two reads that both missed the transaction's own
    // update would still match. A fixed answer rules that out.
    EXPECT_EQ(rows("SELECT c FROM t WHERE id = 5", tx), "(Text(\"own\") )");
    ASSERT_TRUE(db_->execute("ROLLBACK", {}, tx));
    ok("ALTER TABLE t DROP COLUMN pad");
    compare_all(none, "after DROP COLUMN");
    // With pad gone, z follows c directly; row 3 shows its updated text and the default 9.
    EXPECT_EQ(rows("SELECT * FROM t WHERE id = 3", none), "(Int(3) Int(30) Text(\"THREE\") Int(9) )");
    // Row 4 is deleted, so three rows remain. NULL sorts first, and 'THREE' comes before 'one'
    // because uppercase letters sort before lowercase ones.
    EXPECT_EQ(rows("SELECT c FROM t WHERE id BETWEEN 1 AND 4 ORDER BY c", none), "(Null )(Text(\"THREE\") )(Text(\"one\") )");
}

TEST_P(Lookup, ForeignKeyQuestions) {
    ok("CREATE TABLE p (id INT PRIMARY KEY, code DECIMAL(6,2), tag TEXT)");
    ok("CREATE TABLE nokey (x INT)");
    ok("CREATE TABLE two (a INT, b INT, PRIMARY KEY (a, b))");
    ok("INSERT INTO p VALUES (1, 1.5, 'x'), (2, 1.50, 'y'), (3, NULL, 'x')");
    auto fk = [](std::string parent, std::string column) {
        ForeignKey k;
        k.column = "c";
        k.parent_table = std::move(parent);
        k.parent_column = std::move(column);
        return k;
    };
    // An empty column name stands for the parent's primary key, which needs the table to exist and
    // its key to have a single column. A named column is returned as given, even for a table that
    // does not exist.
    EXPECT_EQ(*db_->fk_parent_column(fk("p", "")), "id");
    EXPECT_EQ(*db_->fk_parent_column(fk("missing", "named")), "named");
    EXPECT_EQ(db_->fk_parent_column(fk("missing", "")).error().message(), "no such table: missing");
    EXPECT_EQ(db_->fk_parent_column(fk("nokey", "")).error().message(),
              "unsupported sql: FOREIGN KEY references nokey which has no PRIMARY KEY");
    EXPECT_EQ(db_->fk_parent_column(fk("two", "")).error().message(),
              "unsupported sql: FOREIGN KEY references two whose PRIMARY KEY is composite (name the parent column "
              "explicitly)");
    auto holders = [&](const std::string& column, const Value& v) {
        auto r = db_->rows_with_value("p", column, v);
        if (!r) return "error: " + r.error().message();
        std::string out;
        // Ids are joined without a separator, so "13" below means rows 1 and 3; this stays
        // readable while ids have one digit.
        for (const auto& [id, row] : *r) out += std::to_string(id);
        return out;
    };
    // The counter is cumulative, so the test compares the difference across a single lookup.
    const uint64_t before = *db_->rows_read("p");
    EXPECT_EQ(holders("id", Value::integer(2)), "2");
    EXPECT_EQ(*db_->rows_read("p"), before + 1);  // through the key, not a scan
    // No key covers tag, yet the rows are found: unlike collect_rows, this call does not leave an
    // unindexed column unanswered.
    EXPECT_EQ(holders("tag", Value::text("x")), "13");
    EXPECT_EQ(holders("tag", Value::null()), "");
    EXPECT_EQ(holders("nope", Value::integer(1)), "error: no such column: nope");
    EXPECT_EQ(db_->rows_with_value("q", "id", Value::integer(1)).error().message(), "no such table: q");
}

TEST_P(Lookup, ForeignKeyChecksUseTheParentsKey) {
    ok("CREATE TABLE p (id INT PRIMARY KEY)");
    ok("CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p (id))");
    std::string values;
    for (int i = 1; i <= 3000; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ")";
    ok("INSERT INTO p VALUES " + values);
    // Taken after the parent rows are in, so that loading them does not count. Two child rows may
    // then add two reads in all; scanning 3000 parents would add far more.
    const uint64_t before = *db_->rows_read("p");
    ok("INSERT INTO c VALUES (1, 2999), (2, 3000)");
    EXPECT_EQ(*db_->rows_read("p"), before + 2);
    std::optional<uint64_t> slot;
    // 3001 is one past the last parent id, so the key lookup finds nothing and the insert is
    // refused.
    auto refused = db_->execute("INSERT INTO c VALUES (3, 3001)", {}, slot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "foreign key violation: c.pid = Int(3001) has no matching row in p.id");
}

}  // namespace
}  // namespace sql
