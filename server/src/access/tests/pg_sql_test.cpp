// The PostgreSQL road into the SQL engine: a text runs only on the leave its own road gave, and
// once; describing a statement's rows writes nothing and returns no row; a text that differs from
// the last ones only in the integer it ends comparing with translates as when parsed whole.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "server/src/access/pg_sql.h"
#include "sql/src/db/database.h"

namespace tavri::server::access {
namespace {

struct PgSqlRoadTest : ::testing::Test {
    std::filesystem::path dir;
    std::shared_ptr<sql::SqlDatabase> db;

    void SetUp() override {
        char tmpl[] = "/tmp/tavri_pg_sql_XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto opened = sql::SqlDatabase::open(dir.string(), sql::SqlOpenOptions{});
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
    }
    void TearDown() override {
        db.reset();
        std::filesystem::remove_all(dir);
    }

    // Runs `text` on `road` as a session does: decided, then run on that leave.
    static sql::SqlResult<std::vector<sql::StatementResult>> session_run(PgSqlRoad& road, const std::string& text) {
        auto leave = road.decide(text);
        EXPECT_TRUE(leave) << text;
        std::optional<uint64_t> tx;
        return road.run(std::move(*leave), {}, tx);
    }

    uint64_t rows(const std::string& table) {
        auto n = db->row_count(table);
        EXPECT_TRUE(n) << table;
        return n ? *n : 0;
    }
};

TEST_F(PgSqlRoadTest, ALeaveRunsOnceAndOnlyOnItsOwnRoad) {
    PgSqlRoad mine(db, std::nullopt), other(db, std::nullopt);
    ASSERT_TRUE(session_run(mine, "CREATE TABLE t (id INT PRIMARY KEY)"));

    auto leave = mine.decide("INSERT INTO t VALUES (1)");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->text(), "INSERT INTO t VALUES (1)");
    std::optional<uint64_t> tx;
    // Another session's road does not honour it.
    auto foreign = other.run(std::move(*leave), {}, tx);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("not decided"), std::string::npos);
    EXPECT_EQ(rows("t"), 0u);

    // Spent by its first run: the moved-from leave runs nothing.
    auto again = mine.decide("INSERT INTO t VALUES (2)");
    ASSERT_TRUE(again);
    PgLeave taken = std::move(*again);
    ASSERT_TRUE(mine.run(std::move(taken), {}, tx));
    EXPECT_FALSE(mine.run(std::move(*again), {}, tx));
    EXPECT_EQ(rows("t"), 1u);
    EXPECT_FALSE(tx);
}

TEST_F(PgSqlRoadTest, TheImplicitTransactionHoldsDecidedWritesUntilItsCommit) {
    PgSqlRoad road(db, std::nullopt);
    ASSERT_TRUE(session_run(road, "CREATE TABLE t (id INT PRIMARY KEY)"));
    std::optional<uint64_t> tx;
    ASSERT_TRUE(road.begin(tx));
    ASSERT_TRUE(tx);
    auto leave = road.decide("INSERT INTO t VALUES (1)");
    ASSERT_TRUE(leave);
    ASSERT_TRUE(road.run(std::move(*leave), {}, tx));
    EXPECT_EQ(rows("t"), 0u);
    ASSERT_TRUE(road.commit(tx));
    EXPECT_FALSE(tx);
    EXPECT_EQ(rows("t"), 1u);

    ASSERT_TRUE(road.begin(tx));
    leave = road.decide("INSERT INTO t VALUES (2)");
    ASSERT_TRUE(road.run(std::move(*leave), {}, tx));
    road.abort(*tx);
    EXPECT_EQ(rows("t"), 1u);
}

// Describing runs no statement of the client: the columns come back, the table is untouched
// and no row leaves the engine.
TEST_F(PgSqlRoadTest, DescribingRowsWritesNothingAndReturnsNoRow) {
    PgSqlRoad road(db, std::nullopt);
    ASSERT_TRUE(session_run(road, "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE(session_run(road, "INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
    struct Case {
        const char* text;
        size_t params;
        std::vector<std::string> columns;
    };
    const Case cases[] = {
        {"SELECT name, id FROM t", 0, {"name", "id"}},
        {"SELECT count(*) AS n FROM t JOIN t u ON u.id = t.id", 0, {"n"}},
        {"WITH w AS (SELECT id FROM t) SELECT id FROM w LIMIT $1", 1, {"id"}},
        {"INSERT INTO t VALUES (3, 'c') RETURNING id", 0, {"id"}},
        {"UPDATE t SET name = 'z' RETURNING name", 0, {"name"}},
        {"DELETE FROM t WHERE id = $1 RETURNING id, name", 1, {"id", "name"}},
    };
    for (const auto& c : cases) {
        auto shape = road.describe_rows(c.text, c.params);
        ASSERT_TRUE(shape) << c.text << ": " << shape.error().message();
        ASSERT_TRUE(*shape) << c.text;
        EXPECT_EQ((*shape)->columns, c.columns) << c.text;
        EXPECT_TRUE((*shape)->rows.empty()) << c.text;
    }
    auto plain = road.describe_rows("DELETE FROM t", 0);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
    auto names = session_run(road, "SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(names);
    ASSERT_EQ((*names)[0].rows.size(), 2u);
    EXPECT_EQ((*names)[0].rows[1][0].as_text(), "b");
}

// The road translates a text whose integer in line it lifts into a parameter (learning the text's
// shape on its first use, serving its later ones) exactly as the engine's parser does, and every
// text it must not lift (another operator, a quote or comment before the digits, a value no INT
// literal, another statement) as well; a point read so translated answers its own row.
TEST_F(PgSqlRoadTest, TextsEndingInAnIntegerTranslateAsParsed) {
    PgSqlRoad road(db, std::nullopt);
    ASSERT_TRUE(session_run(road, "CREATE TABLE acc (aid INT PRIMARY KEY, abalance INT)"));
    ASSERT_TRUE(session_run(road, "INSERT INTO acc VALUES (1, 10), (2, 20), (3, 30)"));
    // `#` stands for the digits, which change from one asking to the next.
    const char* const texts[] = {
        "SELECT abalance FROM acc WHERE aid = #",
        "SELECT abalance FROM acc WHERE aid = # ;  ",
        "SELECT abalance FROM acc WHERE aid =#;",
        "select abalance from acc where acc.aid = #",
        "SELECT * FROM acc a WHERE a.aid = #",
        "SELECT abalance FROM acc WHERE aid <= #",
        "SELECT abalance FROM acc WHERE aid >= #",
        "SELECT abalance FROM acc WHERE aid != #",
        "SELECT abalance FROM acc WHERE aid <> #",
        "SELECT abalance FROM acc WHERE aid = -#",
        "SELECT abalance FROM acc WHERE aid = 0#",
        "SELECT abalance FROM acc WHERE aid = 1.#",
        "SELECT abalance FROM acc WHERE aid = 9999999999999999999#",
        "SELECT 'aid = 1' FROM acc WHERE aid = #",
        "SELECT abalance FROM acc WHERE aid = 1 -- = #",
        "SELECT abalance FROM acc WHERE abalance = 10 AND aid = #",
        "SELECT abalance FROM acc WHERE aid = 1 OR aid = #",
        "SELECT abalance = #",
        "SELECT abalance FROM acc WHERE aid = $1 OR aid = #",
        "UPDATE acc SET abalance = abalance WHERE aid = #",
        "SELECT abalance FROM acc GROUP BY abalance HAVING abalance = #",
    };
    for (const char* pattern : texts) {
        for (const char* digits : {"2", "3", "17", "0", "999999999999999999"}) {
            std::string text = pattern;
            text.replace(text.find('#'), 1, digits);
            auto parsed = db->prepare_cached(text);
            auto got = road.translate(text);
            ASSERT_EQ(got.has_value(), parsed.has_value()) << text;
            if (!parsed) continue;
            ASSERT_TRUE(*got && *parsed) << text;
            EXPECT_TRUE((*got)->statements == (*parsed)->statements) << text;
        }
    }
    for (int64_t aid : {1, 3, 2, 4}) {
        auto r = session_run(road, "SELECT abalance FROM acc WHERE aid = " + std::to_string(aid));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ((*r)[0].rows.size(), aid <= 3 ? 1u : 0u) << aid;
        if (aid <= 3) EXPECT_EQ((*r)[0].rows[0][0].as_int(), aid * 10);
    }
}

}  // namespace
}  // namespace tavri::server::access
