// The point read (one row by its integer key, no plan built) answers what the executor answers:
// the same column names, types and rows and the same rows-read count, for each shape it takes,
// with rows in memory, overwritten and checkpointed; and every other shape or key value is left
// to the executor.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "sql/src/db/database.h"
#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/plan/statement_list.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

struct RoadsGuard {
    ~RoadsGuard() { executor::read_roads() = executor::ReadRoads{}; }
};

class PointRead : public testing_support::TempDirTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
    }
    void ok(const std::string& text, const std::vector<Value>& params = {}) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, params, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }
    // The whole answer as text: names, type codes and rows, or the error.
    std::string answer(const std::string& text, const std::vector<Value>& params) {
        std::optional<uint64_t> slot;
        return answer_in(slot, text, params);
    }
    // The same inside the transaction parked under `slot` (none: outside any).
    std::string answer_in(std::optional<uint64_t>& slot, const std::string& text, const std::vector<Value>& params = {}) {
        auto r = db_->execute(text, params, slot);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const auto& o : *r) {
            for (size_t i = 0; i < o.columns.size(); ++i)
                out += o.columns[i] + ":" + (i < o.types.size() ? std::to_string(o.types[i]) : "?") + " ";
            for (const Row& row : o.rows) {
                out += "|";
                for (const Value& v : row) out += v.debug() + ",";
            }
        }
        return out;
    }
    // Whether the point read takes the text's statement with these parameters.
    bool taken(const std::string& text, const std::vector<Value>& params) {
        auto prepared = db_->prepare_cached(text);
        if (!prepared || !*prepared || (*prepared)->statements.size() != 1) return false;
        const auto* q = std::get_if<parser::Query>(&(*prepared)->statements[0]);
        return q && db_->point_read(q->query, params).has_value();
    }
    uint64_t reads(const std::string& table) {
        auto n = db_->rows_read(table);
        return n ? *n : 0;
    }
    std::shared_ptr<SqlDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, PointRead, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DiskFirst" : "InMemory"; });

TEST_P(PointRead, AnswersWhatTheExecutorAnswers) {
    RoadsGuard guard;
    ok("CREATE TABLE t (id INT PRIMARY KEY, n BIGINT, s TEXT, d DOUBLE, m DECIMAL(10,2), b BOOLEAN, ts TIMESTAMP)");
    ok("CREATE TABLE small (k SMALLINT PRIMARY KEY, v TEXT)");
    ok("CREATE TABLE two (a INT, b INT, v TEXT, PRIMARY KEY (a, b))");
    ok("CREATE TABLE named (k TEXT PRIMARY KEY, v INT)");
    ok("CREATE TABLE gone (id INT PRIMARY KEY, x INT, v TEXT)");
    ok("CREATE TABLE raw (id BIGINT PRIMARY KEY, b BLOB)");
    ok("CREATE VIEW tv AS SELECT id, s FROM t");
    ok("INSERT INTO t VALUES (1, 10, 'one', 1.5, 3.25, TRUE, '2024-01-02 03:04:05'), (2, NULL, NULL, NULL, NULL, NULL, NULL),"
       " (3, -7, 'three', -0.5, 0.10, FALSE, '1999-12-31 23:59:59')");
    ok("INSERT INTO small VALUES (5, 'five')");
    ok("INSERT INTO two VALUES (1, 2, 'x')");
    ok("INSERT INTO named VALUES ('a', 1)");
    ok("INSERT INTO gone VALUES (1, 2, 'kept')");
    ok("INSERT INTO raw VALUES (-4, $1), (9223372036854775807, NULL)", {Value::bytes(std::string("\0\xff\x10", 3))});
    ok("ALTER TABLE gone DROP COLUMN x");
    struct Case {
        std::string sql;
        std::vector<Value> params;
        bool point;  // the point read takes it
    };
    const Value one = Value::integer(1);
    const std::vector<Case> cases = {
        {"SELECT n FROM t WHERE id = $1", {one}, true},
        {"SELECT n FROM t WHERE id = $1", {Value::integer(9)}, true},
        {"SELECT * FROM t WHERE id = 2", {}, true},
        {"SELECT t.* FROM t WHERE id = 3", {}, true},
        {"SELECT s AS name, t.d, m, b, ts, id FROM t WHERE 3 = t.id", {}, true},
        {"SELECT z.s, z.n FROM t z WHERE z.id = $1", {one}, true},
        {"SELECT s, s FROM t WHERE id = $2", {Value::text("x"), Value::integer(3)}, true},
        {"SELECT n FROM t WHERE id = $1", {Value::integer(int64_t{1} << 40)}, true},
        {"SELECT v FROM small WHERE k = $1", {Value::integer(5)}, true},
        {"SELECT v FROM small WHERE k = $1", {Value::integer(70000)}, true},
        {"SELECT b FROM raw WHERE id = $1", {Value::integer(-4)}, true},
        {"SELECT b, id FROM raw WHERE id = 9223372036854775807", {}, true},
        {"SELECT * FROM t AS t WHERE t.id = 1", {}, true},
        {"SELECT z.* FROM t z WHERE id = 1", {}, true},
        {"SELECT id AS n, n AS id FROM t WHERE id = 1", {}, true},
        {"SELECT *, n FROM t WHERE id = 1", {}, true},
        {"SELECT N FROM T WHERE ID = 1", {}, false},
        {"SELECT n FROM t WHERE (id = 1)", {}, true},
        {"SELECT n FROM public.t WHERE id = 1", {}, true},
        {"SELECT t.n FROM public.t WHERE t.id = 1", {}, true},
        {"SELECT \"n\" FROM \"t\" WHERE \"id\" = 1", {}, true},
        {"SELECT \"N\" FROM t WHERE id = 1", {}, false},
        {"SELECT n FROM t WHERE id = -1", {}, false},
        {"SELECT n FROM t WHERE id = 1::INT", {}, false},
        {"SELECT t.n FROM t z WHERE z.id = 1", {}, false},
        {"SELECT t.* FROM t z WHERE z.id = 1", {}, false},
        {"SELECT n FROM t z WHERE t.id = 1", {}, false},
        {"SELECT n FROM t WHERE id = id", {}, false},
        {"SELECT n FROM t WHERE id = 1 FOR UPDATE", {}, false},
        // Left to the executor: other key values, shapes and tables.
        {"SELECT n FROM t WHERE id = $1", {Value::text("1")}, false},
        {"SELECT n FROM t WHERE id = $1", {Value::null()}, false},
        {"SELECT n FROM t WHERE id = $1", {Value::real(1.0)}, false},
        {"SELECT n FROM t WHERE id = $1", {}, false},
        {"SELECT n FROM t WHERE n = 10", {}, false},
        {"SELECT n FROM t WHERE id = 1 AND n = 10", {}, false},
        {"SELECT n + 1 FROM t WHERE id = 1", {}, false},
        {"SELECT count(*) FROM t WHERE id = 1", {}, false},
        {"SELECT DISTINCT n FROM t WHERE id = 1", {}, false},
        {"SELECT n FROM t WHERE id = 1 ORDER BY n", {}, false},
        {"SELECT n FROM t WHERE id = 1 LIMIT 0", {}, false},
        {"SELECT n FROM t WHERE id = 1 UNION SELECT 5", {}, false},
        {"SELECT t.n FROM t JOIN small ON TRUE WHERE t.id = 1", {}, false},
        {"SELECT q.n FROM t WHERE q.id = 1", {}, false},
        {"SELECT nope FROM t WHERE id = 1", {}, false},
        {"SELECT s FROM tv WHERE id = 1", {}, false},
        {"SELECT v FROM two WHERE a = 1", {}, false},
        {"SELECT v FROM named WHERE k = 'a'", {}, false},
        {"SELECT v FROM gone WHERE id = 1", {}, false},
        {"SELECT v FROM missing WHERE id = 1", {}, false},
    };
    bool compacted = false;
    auto compare = [&](const char* where) {
        for (const Case& c : cases) {
            executor::read_roads() = {};
            // The checkpoint compacts the dropped column's slot: that table is then an ordinary one.
            const bool point = c.point || (compacted && c.sql.find("gone") != std::string::npos);
            EXPECT_EQ(taken(c.sql, c.params), point) << c.sql << " (" << where << ")";
            executor::read_roads().point_read = false;
            const uint64_t before = reads("t");
            const std::string expected = answer(c.sql, c.params);
            const uint64_t general = reads("t") - before;
            executor::read_roads().point_read = true;
            EXPECT_EQ(answer(c.sql, c.params), expected) << c.sql << " (" << where << ")";
            EXPECT_EQ(reads("t") - before - general, general) << c.sql << " (" << where << ")";
        }
    };
    compare("in memory");
    ok("UPDATE t SET s = 'changed', n = n + 1 WHERE id = 1");
    ok("DELETE FROM t WHERE id = 3");
    compare("changed");
    ASSERT_TRUE(db_->checkpoint_now());
    compacted = true;
    compare("checkpointed");
}

// Keys read one at a time answer as the executor answers while rows move between the checkpoint's
// files and the changes above them: runs of keys with gaps between them, negative and extreme
// keys, keys arriving out of order, rows deleted, updated, re-keyed and inserted again, with
// checkpoints between rounds; probed on, beside and between every key ever held. A model of the
// table holds what both must answer (both read through the same storage).
TEST_P(PointRead, KeysAnswerAsTheExecutorAcrossCheckpointsAndChanges) {
    RoadsGuard guard;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    ok("CREATE TABLE k (id BIGINT PRIMARY KEY, v TEXT)");
    std::set<int64_t> used;
    std::map<int64_t, std::string> model;
    auto insert = [&](const std::vector<int64_t>& keys) {
        // As parameters: the smallest key has no literal form.
        std::string sql = "INSERT INTO k VALUES ";
        std::vector<Value> params;
        for (size_t i = 0; i < keys.size(); ++i) {
            sql += (i ? ", ($" : "($") + std::to_string(2 * i + 1) + ", $" + std::to_string(2 * i + 2) + ")";
            params.push_back(Value::integer(keys[i]));
            params.push_back(Value::text("v" + std::to_string(keys[i])));
            used.insert(keys[i]);
            model[keys[i]] = "v" + std::to_string(keys[i]);
        }
        ok(sql, params);
    };
    std::vector<int64_t> first;
    for (int64_t i = 1; i <= 400; ++i) first.push_back(i);
    for (int64_t i = 0; i < 50; ++i) first.push_back((int64_t{1} << 40) + i);
    insert(first);
    insert({kMin, kMin + 1, -1000, -999, -3, 0, kMax - 1, kMax});
    {
        // 150 is taken: the statement fails as a whole and leaves none of its keys behind.
        std::optional<uint64_t> slot;
        EXPECT_FALSE(db_->execute("INSERT INTO k VALUES (200000, 'a'), (150, 'b'), (-5, 'c')", {}, slot));
        for (int64_t key : {200000, -5}) used.insert(key);
    }
    std::mt19937_64 rng(20261231);
    auto pick = [&]() {
        auto it = used.begin();
        std::advance(it, static_cast<long>(rng() % used.size()));
        return *it;
    };
    const std::string text = "SELECT v, id FROM k WHERE id = $1";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 2 == 1) ASSERT_TRUE(db_->checkpoint_now());
        std::set<int64_t> probes = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
        for (int64_t key : used)
            for (int64_t d : {-1, 0, 1}) {
                int64_t p;
                if (!__builtin_add_overflow(key, d, &p)) probes.insert(p);
            }
        for (int64_t p : probes) {
            const std::vector<Value> params = {Value::integer(p)};
            ASSERT_TRUE(taken(text, params)) << p;
            executor::read_roads().point_read = false;
            const std::string expected = answer(text, params);
            executor::read_roads().point_read = true;
            ASSERT_EQ(answer(text, params), expected) << p;
            auto held = model.find(p);
            const std::string row = held == model.end() ? ""
                                    : "|Text(\"" + held->second + "\"),Int(" + std::to_string(p) + "),";
            ASSERT_EQ(expected.substr(std::min(expected.size(), expected.find('|'))), row) << p;
        }
        // Changes for the next round: a few of each kind, over keys anywhere in the range.
        for (int i = 0; i < 25; ++i) {
            const int64_t key = pick();
            std::optional<uint64_t> slot;
            switch (rng() % 4) {
                case 0:
                    ok("DELETE FROM k WHERE id = " + std::to_string(key));
                    model.erase(key);
                    break;
                case 1:
                    ok("UPDATE k SET v = 'u" + std::to_string(round) + "' WHERE id = " + std::to_string(key));
                    if (model.count(key)) model[key] = "u" + std::to_string(round);
                    break;
                case 2: {
                    const int64_t to = static_cast<int64_t>(rng() % 2000) - 1000;
                    // A key already held refuses the change; either answer is compared below.
                    auto r = db_->execute("UPDATE k SET id = " + std::to_string(to) + " WHERE id = " + std::to_string(key),
                                          {}, slot);
                    EXPECT_EQ(r.has_value(), !model.count(key) || !model.count(to) || to == key) << key << " to " << to;
                    if (r && model.count(key) && to != key) {
                        model[to] = model[key];
                        model.erase(key);
                    }
                    used.insert(to);
                    break;
                }
                default: {
                    const int64_t fresh = 500 + round * 100 + i;
                    auto r = db_->execute("INSERT INTO k VALUES (" + std::to_string(fresh) + ", 'n')", {}, slot);
                    EXPECT_EQ(r.has_value(), !model.count(fresh)) << fresh;
                    if (r) model[fresh] = "n";
                    used.insert(fresh);
                }
            }
        }
    }
}

// Another session's open transaction stays invisible to a point read outside it until it commits,
// and inside the transaction the same text sees the transaction's own rows.
TEST_P(PointRead, SeesCommittedRowsOnly) {
    ok("CREATE TABLE acc (id INT PRIMARY KEY, n INT)");
    ok("INSERT INTO acc VALUES (1, 10), (2, 20)");
    const std::string q = "SELECT n FROM acc WHERE id = $1";
    std::optional<uint64_t> tx;
    ASSERT_EQ(answer_in(tx, "BEGIN"), "");
    for (const char* w : {"UPDATE acc SET n = 11 WHERE id = 1", "DELETE FROM acc WHERE id = 2",
                          "INSERT INTO acc VALUES (3, 30)"})
        ASSERT_EQ(answer_in(tx, w).rfind("error", 0), std::string::npos) << w;
    ASSERT_TRUE(tx);
    ASSERT_TRUE(taken(q, {Value::integer(1)}));
    auto both = [&](int64_t id) {
        return answer(q, {Value::integer(id)}) + " / " + answer_in(tx, q, {Value::integer(id)});
    };
    EXPECT_EQ(both(1), "n:0 |Int(10), / n:0 |Int(11),");
    EXPECT_EQ(both(2), "n:0 |Int(20), / n:0 ");
    EXPECT_EQ(both(3), "n:0  / n:0 |Int(30),");
    ASSERT_EQ(answer_in(tx, "COMMIT"), "");
    EXPECT_EQ(answer(q, {Value::integer(1)}), "n:0 |Int(11),");
    EXPECT_EQ(answer(q, {Value::integer(2)}), "n:0 ");
    EXPECT_EQ(answer(q, {Value::integer(3)}), "n:0 |Int(30),");
}

// Point reads beside writers that rewrite the row, delete and insert it again and checkpoint
// never see half a change: the row's two cells are written together by every statement.
TEST_P(PointRead, NeverSeesHalfAWrite) {
    ok("CREATE TABLE pair (id INT PRIMARY KEY, a INT, b TEXT)");
    ok("INSERT INTO pair VALUES (1, 0, '0')");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, seen{0};
    std::thread reader([&] {
        while (!done.load() || seen.load() == 0) {
            std::optional<uint64_t> slot;
            auto r = db_->execute("SELECT a, b FROM pair WHERE id = $1", std::vector<Value>{Value::integer(1)}, slot);
            if (!r || r->size() != 1 || (*r)[0].rows.size() > 1) {
                ++bad;
                continue;
            }
            for (const Row& row : (*r)[0].rows) {
                if (row.size() != 2 || row[0].kind() != Value::Kind::Int || std::to_string(row[0].as_int()) != row[1].as_text()) ++bad;
                ++seen;
            }
        }
    });
    for (int i = 1; i <= 300; ++i) {
        const std::string v = std::to_string(i);
        if (i % 3 == 0) {
            ok("DELETE FROM pair WHERE id = 1");
            ok("INSERT INTO pair VALUES (1, " + v + ", '" + v + "')");
        } else {
            ok("UPDATE pair SET a = " + v + ", b = '" + v + "' WHERE id = 1");
        }
        if (i % 100 == 0) EXPECT_TRUE(db_->checkpoint_now());
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// One translation run again after each change of its table's definition: the plan kept for it
// from the runs before must not answer for the table as it is now (a table made again with its
// columns in another order or other types, a column added or dropped, the table dropped).
TEST_P(PointRead, AKeptPlanFollowsEveryChangeOfItsTable) {
    RoadsGuard guard;
    const std::string text = "SELECT b, a FROM k WHERE id = $1";
    auto prepared = db_->prepare_cached(text);
    ASSERT_TRUE(prepared && *prepared);
    const PreparedSql held = *prepared;
    auto run_held = [&](int64_t id) {
        std::optional<uint64_t> slot;
        auto r = db_->execute_prepared(text, held, std::vector<Value>{Value::integer(id)}, slot);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const auto& o : *r) {
            for (size_t i = 0; i < o.columns.size(); ++i) out += o.columns[i] + ":" + std::to_string(o.types[i]) + " ";
            for (const Row& row : o.rows) {
                out += "|";
                for (const Value& v : row) out += v.debug() + ",";
            }
        }
        return out;
    };
    ok("CREATE TABLE k (id INT PRIMARY KEY, a INT, b TEXT)");
    ok("INSERT INTO k VALUES (1, 10, 'ten'), (2, 20, 'twenty')");
    struct Change {
        std::vector<std::string> ddl;
        int64_t id;
        std::string expected;
    };
    const std::vector<Change> changes = {
        {{}, 1, "b:2 a:0 |Text(\"ten\"),Int(10),"},
        {{"DROP TABLE k", "CREATE TABLE k (b TEXT, id INT PRIMARY KEY, a INT)", "INSERT INTO k VALUES ('new', 1, 11)"},
         1, "b:2 a:0 |Text(\"new\"),Int(11),"},
        {{"ALTER TABLE k ADD COLUMN c INT", "INSERT INTO k VALUES ('two', 2, 22, 5)"}, 2, "b:2 a:0 |Text(\"two\"),Int(22),"},
        {{"ALTER TABLE k DROP COLUMN b", "ALTER TABLE k ADD COLUMN b TEXT", "UPDATE k SET b = 'late' WHERE id = 2"},
         2, "b:2 a:0 |Text(\"late\"),Int(22),"},
        {{"DROP TABLE k", "CREATE TABLE k (id INT PRIMARY KEY, a INT, b INT)", "INSERT INTO k VALUES (3, 30, 300)"},
         3, "b:0 a:0 |Int(300),Int(30),"},
        {{"DROP TABLE k"}, 3, "error"},
        {{"CREATE TABLE k (id INT PRIMARY KEY, b TEXT, a TEXT)", "INSERT INTO k VALUES (3, 'x', 'y')"}, 3,
         "b:2 a:2 |Text(\"x\"),Text(\"y\"),"},
    };
    for (const Change& c : changes) {
        for (const auto& d : c.ddl) ok(d);
        // Twice: the first run after the change resolves anew, the second runs from what it kept.
        for (int run = 0; run < 2; ++run) {
            const std::string got = run_held(c.id);
            if (c.expected == "error") {
                EXPECT_EQ(got.rfind("error", 0), 0u) << got;
            } else {
                EXPECT_EQ(got, c.expected) << (c.ddl.empty() ? "first" : c.ddl.front());
            }
        }
    }
}

// The same translation run on two databases whose tables of that name differ: each answers from
// its own definitions.
TEST_P(PointRead, AKeptPlanServesOnlyItsDatabase) {
    RoadsGuard guard;
    SqlOpenOptions o;
    o.disk_first = GetParam();
    const std::string other_dir = dir_ + "_other";
    std::filesystem::remove_all(other_dir);
    auto other = SqlDatabase::open(other_dir, o);
    ASSERT_TRUE(other) << other.error().message();
    ok("CREATE TABLE k (id INT PRIMARY KEY, v INT)");
    ok("INSERT INTO k VALUES (1, 7)");
    std::optional<uint64_t> slot;
    ASSERT_TRUE((*other)->execute("CREATE TABLE k (v TEXT, id INT PRIMARY KEY)", {}, slot));
    ASSERT_TRUE((*other)->execute("INSERT INTO k VALUES ('seven', 1)", {}, slot));
    const std::string text = "SELECT v FROM k WHERE id = 1";
    auto prepared = db_->prepare_cached(text);
    ASSERT_TRUE(prepared && *prepared);
    for (int run = 0; run < 2; ++run) {
        auto mine = db_->execute_prepared(text, *prepared, {}, slot);
        auto theirs = (*other)->execute_prepared(text, *prepared, {}, slot);
        ASSERT_TRUE(mine && theirs);
        ASSERT_EQ((*mine)[0].rows.size(), 1u);
        ASSERT_EQ((*theirs)[0].rows.size(), 1u);
        EXPECT_EQ((*mine)[0].rows[0][0].debug(), "Int(7)");
        EXPECT_EQ((*theirs)[0].rows[0][0].debug(), "Text(\"seven\")");
    }
    other->reset();
    std::filesystem::remove_all(other_dir);
}

}  // namespace
}  // namespace sql
