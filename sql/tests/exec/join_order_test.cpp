// Join order: which table drives an inner join, how a chain of inner joins is placed, and that
// a bare * keeps the written order whatever order runs.
#include "sql/src/exec/join/join_order.h"

#include <gtest/gtest.h>

#include "sql/src/exec/join/join_read.h"
#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using namespace executor;

class JoinOrder : public testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
        // Row counts: a 40, b 20, c 10, d 3.
        for (auto [name, rows] : {std::pair{"a", 40}, std::pair{"b", 20}, std::pair{"c", 10}, std::pair{"d", 3}}) {
            ok(std::string("CREATE TABLE ") + name + " (id INT PRIMARY KEY, aid INT, bid INT, cid INT, x INT)");
            std::string values;
            for (int i = 1; i <= rows; ++i)
                values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
                          std::to_string(i % 7) + ", " + std::to_string(i % 5) + ", " + std::to_string(i % 3) + ", " +
                          std::to_string(i % 4) + ")";
            ok(std::string("INSERT INTO ") + name + " VALUES " + values);
        }
        ok("CREATE VIEW v AS SELECT id, aid FROM b");
    }
    void TearDown() override {
        join_road_control() = {};
        db_.reset();
        TempDirTest::TearDown();
    }
    StatementResult ok(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
        return r && !r->empty() ? r->back() : StatementResult{};
    }
    parser::SelectStmt plan(const std::string& sql) {
        auto st = parser::parse_sql(sql);
        EXPECT_TRUE(st) << sql;
        auto& q = std::get<parser::Query>((*st)[0]);
        return *std::get<parser::Box<parser::SelectStmt>>(q.query.body.node);
    }
    // The bindings in the order they would run: FROM, then the clauses.
    std::string arranged(const std::string& sql) {
        auto s = plan(sql);
        swap_driving_table(*db_, s, {});
        order_joins(*db_, s);
        std::string out;
        for (const auto& b : written_bindings(s)) out += (out.empty() ? "" : " ") + b;
        return out;
    }
    std::shared_ptr<SqlDatabase> db_;
};

TEST_F(JoinOrder, DrivingTableSwap) {
    struct Case {
        const char* sql;
        const char* order;
    } cases[] = {
        // b is keyed by WHERE and smaller than a: it drives.
        {"SELECT * FROM a JOIN b ON a.id = b.aid WHERE b.x = 1", "b a"},
        // a keyed too: it is already read by key.
        {"SELECT * FROM a JOIN b ON a.id = b.aid WHERE b.x = 1 AND a.x = 2", "a b"},
        // No WHERE, or WHERE without a key of a joined table: nothing to gain.
        {"SELECT * FROM a JOIN b ON a.id = b.aid", "a b"},
        {"SELECT * FROM a JOIN b ON a.id = b.aid WHERE b.x > 1", "a b"},
        // The keyed table is not smaller.
        {"SELECT * FROM d JOIN a ON d.id = a.aid WHERE a.x = 1", "d a"},
        // The smallest keyed candidate wins; the clause keeps its place.
        {"SELECT * FROM a JOIN b ON b.aid = a.id JOIN c ON c.aid = a.id WHERE b.x = 1 AND c.x = 2", "c a b"},
        // An outer join, a view or a derived table: as written.
        {"SELECT * FROM a LEFT JOIN b ON a.id = b.aid WHERE b.x = 1", "a b"},
        {"SELECT * FROM a JOIN v ON a.id = v.aid WHERE v.id = 1", "a v"},
        {"SELECT * FROM (SELECT * FROM a) s JOIN b ON s.id = b.aid WHERE b.x = 1", "s b"},
        // After the swap no clause could be placed (ON reads no column of the new driver).
        {"SELECT * FROM a CROSS JOIN b WHERE b.x = 1", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(arranged(c.sql), c.order) << c.sql;
}

TEST_F(JoinOrder, GreedyOrderPlacesTheSmallestReadyTable) {
    struct Case {
        const char* sql;
        const char* order;
    } cases[] = {
        // A chain b-a, c-b, d-c: d, the smallest, waits for c, which waits for b.
        {"SELECT * FROM a JOIN b ON b.aid = a.id JOIN c ON c.bid = b.id JOIN d ON d.cid = c.id", "a b c d"},
        // A star around a: smallest first.
        {"SELECT * FROM a JOIN b ON b.aid = a.id JOIN c ON c.aid = a.id JOIN d ON d.aid = a.id", "a d c b"},
        // d needs b; c is ready at once and smaller than b.
        {"SELECT * FROM a JOIN b ON b.aid = a.id JOIN d ON d.bid = b.id JOIN c ON c.aid = a.id", "a c b d"},
        // Unqualified columns are never ready: clause order.
        {"SELECT * FROM a JOIN b ON aid = id JOIN c ON c.aid = a.id", "a c b"},
        {"SELECT * FROM a JOIN b ON b.aid = id JOIN c ON c.aid = id", "a b c"},
        // One LEFT join among inner ones, or a single clause: clause order.
        {"SELECT * FROM a JOIN b ON b.aid = a.id LEFT JOIN d ON d.aid = a.id JOIN c ON c.aid = a.id", "a b d c"},
        // A view's row count is unknown: clause order.
        {"SELECT * FROM a JOIN v ON v.aid = a.id JOIN d ON d.aid = a.id", "a v d"},
    };
    for (const auto& c : cases) EXPECT_EQ(arranged(c.sql), c.order) << c.sql;
}

TEST_F(JoinOrder, StarKeepsTheWrittenOrderAndRowsStayTheSame) {
    const char* queries[] = {
        "SELECT * FROM a JOIN b ON a.id = b.aid WHERE b.x = 1",
        "SELECT * FROM a JOIN b ON b.aid = a.id JOIN c ON c.aid = a.id JOIN d ON d.aid = a.id",
        "SELECT b.*, a.id FROM a JOIN b ON a.id = b.aid JOIN d ON d.bid = b.id WHERE d.x = 1",
    };
    for (const char* q : queries) {
        join_road_control() = {};
        join_road_control().written_order = true;
        auto written = ok(q);
        join_road_control() = {};
        auto chosen = ok(q);
        EXPECT_EQ(chosen.columns, written.columns) << q;
        auto sorted = [](std::vector<Row> rows) {
            std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return IndexKey::cmp_values(x, y) < 0; });
            return rows;
        };
        auto a = sorted(chosen.rows), b = sorted(written.rows);
        EXPECT_TRUE(a.size() == b.size() &&
                    std::equal(a.begin(), a.end(), b.begin(), [](const Row& x, const Row& y) {
                        return IndexKey::cmp_values(x, y) == 0;
                    }))
            << q;
        EXPECT_FALSE(written.rows.empty()) << q;
    }
    // The swapped statement reads a's columns first under *.
    auto r = ok("SELECT * FROM a JOIN b ON a.id = b.aid WHERE b.x = 1 AND b.id = 5");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].as_int(), 5);  // a.id = b.aid = 5 % 7
    EXPECT_EQ(r.rows[0][5].as_int(), 5);  // b.id
}

TEST_F(JoinOrder, ReadinessNeedsAnEqualityBetweenTheClauseAndPlacedTables) {
    auto clause = [&](const std::string& on) { return plan("SELECT * FROM a JOIN c ON " + on).joins[0]; };
    const std::vector<std::string> placed{"a", "b"};
    struct Case {
        std::string on;
        bool ready;
    } cases[] = {
        {"c.aid = a.id", true},
        {"a.id = c.aid AND c.x > 1", true},
        {"c.aid + 1 = a.id + b.id", true},
        {"c.aid = d.id", false},      // d not placed
        {"c.aid = c.bid", false},     // no placed side
        {"c.aid < a.id", false},      // no equality
        {"aid = a.id", false},        // unqualified
        {"c.aid = a.id OR c.x = 1", false},
        {"c.aid = a.id AND d.x = 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(join_clause_ready(clause(c.on), placed), c.ready) << c.on;
}

// Equalities between columns of two sources, wherever written, go to the clause at which both
// are joined, and the chain is placed along them: "=" marks a clause that matches on one.
TEST_F(JoinOrder, EqualitiesPlaceTheChain) {
    // Row counts: p 30, q 20, r 10; unique column names, one TEXT column.
    for (auto [name, rows] : {std::pair{"p", 30}, std::pair{"q", 20}, std::pair{"r", 10}}) {
        const std::string n = name;
        ok("CREATE TABLE " + n + " (" + n + "a INT PRIMARY KEY, " + n + "b INT, " + n + "d DOUBLE, " + n + "t TEXT)");
        std::string values;
        for (int i = 1; i <= rows; ++i)
            values += (values.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 4) + ", " +
                      std::to_string(i % 4) + ".0, '" + std::to_string(i) + "')";
        ok("INSERT INTO " + n + " VALUES " + values);
    }
    auto placed = [&](const std::string& sql) {
        auto s = plan(sql);
        const auto written = written_bindings(s);
        auto changed = place_join_equalities(*db_, s, written, true);
        if (!changed) return std::string("none");
        std::string out = binding_name(*s.from);
        for (const auto& j : s.joins) out += " " + binding_name(j.table) + (j.on.as<PlanExpr::Literal>() ? "" : "=");
        return out;
    };
    struct Case {
        const char* sql;
        const char* placed;
    } cases[] = {
        // r is written before q, which links it to p: q comes first, so nothing is crossed.
        {"SELECT * FROM p CROSS JOIN r CROSS JOIN q WHERE pa = qb AND qa = rb", "p q= r="},
        // Both link to p: the smaller first.
        {"SELECT * FROM p CROSS JOIN q CROSS JOIN r WHERE pa = qb AND rb = pa", "p r= q="},
        // Qualified, in ON and in WHERE alike; INT against DOUBLE is one family.
        {"SELECT * FROM p JOIN r ON TRUE JOIN q ON q.qa = r.rb WHERE p.pb = r.rd", "p r= q="},
        // A source linked to nothing is crossed where it is written.
        {"SELECT * FROM p CROSS JOIN q CROSS JOIN r WHERE pa = rb", "p r= q"},
        // INT against TEXT compares otherwise than a join key: left to WHERE.
        {"SELECT * FROM p CROSS JOIN q WHERE pa = qt", "none"},
        // An unqualified name two sources have, or one no stored table has, is not placed.
        {"SELECT * FROM a CROSS JOIN b WHERE id = x", "none"},
        {"SELECT * FROM p CROSS JOIN (SELECT 1 AS z) s WHERE pa = z", "none"},
        // An ON condition that names a source written after its clause stays for binding to refuse.
        {"SELECT * FROM p JOIN q ON q.qa = r.rb JOIN r ON TRUE", "none"},
        // Not every join inner: the written conditions alone.
        {"SELECT * FROM p LEFT JOIN q ON TRUE CROSS JOIN r WHERE pa = rb", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(placed(c.sql), c.placed) << c.sql;
    // The answers are those of the written statement.
    auto same_rows = [](const std::vector<Row>& x, const std::vector<Row>& y) {
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (IndexKey::cmp_values(x[i], y[i]) != 0) return false;
        return true;
    };
    const auto chained = ok("SELECT pa, qa, rt FROM p CROSS JOIN r CROSS JOIN q WHERE pa = qb AND qa = rb ORDER BY pa, qa, rt");
    const auto joined = ok("SELECT pa, qa, rt FROM p JOIN q ON p.pa = q.qb JOIN r ON q.qa = r.rb ORDER BY pa, qa, rt");
    EXPECT_FALSE(chained.rows.empty());
    EXPECT_TRUE(same_rows(chained.rows, joined.rows));
    // An ON equality between two earlier sources stays where it was written and is compared
    // there: INT against TEXT fails as it does without the placing.
    std::optional<uint64_t> slot;
    auto mixed = db_->execute("SELECT count(*) FROM p JOIN q ON q.qa = p.pb JOIN r ON p.pa = q.qt AND r.ra = q.qa", {}, slot);
    EXPECT_FALSE(mixed);
}

}  // namespace
}  // namespace sql
