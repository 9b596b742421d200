// ORDER BY ... LIMIT over rows the SELECT runner produces itself (joins, groups, derived tables,
// window values): the bounded top-k keeps exactly the rows a full sort keeps. The reference is
// the same statement with a LIMIT too large for the bound, sliced to the OFFSET and LIMIT
// asked; the tables are full of ties and NULL keys so that the cut-off falls inside runs of
// equal keys.
#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

class SelectTopK : public testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.checkpoint_bytes = 0;
        auto db = SqlDatabase::open(dir_ + "/db", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        ok("CREATE TABLE a (id INT PRIMARY KEY, k INT, g INT, s TEXT)");
        ok("CREATE TABLE b (id INT PRIMARY KEY, k INT, w INT)");
        std::string rows_a, rows_b;
        for (int i = 1; i <= 3000; ++i) {
            // k repeats (ties across the join), NULL now and then in k, g and s.
            const std::string k = i % 23 == 0 ? "NULL" : std::to_string(i % 40);
            const std::string g = i % 31 == 0 ? "NULL" : std::to_string(i % 7);
            const std::string s = i % 17 == 0 ? "NULL" : "'s" + std::to_string(i % 5) + "'";
            rows_a += (rows_a.empty() ? "" : ",") + ("(" + std::to_string(i) + "," + k + "," + g + "," + s + ")");
        }
        for (int i = 1; i <= 120; ++i) {
            const std::string w = i % 9 == 0 ? "NULL" : std::to_string(i % 4);
            rows_b += (rows_b.empty() ? "" : ",") + ("(" + std::to_string(i) + "," + std::to_string(i % 45) + "," + w + ")");
        }
        ok("INSERT INTO a VALUES " + rows_a);
        ok("INSERT INTO b VALUES " + rows_b);
    }
    void TearDown() override {
        db_.reset();
        TempDirTest::TearDown();
    }
    void ok(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // The rows as text, one line each, or "error: " and the message.
    std::vector<std::string> answer(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        if (!r) return {"error: " + r.error().message()};
        std::vector<std::string> out;
        for (const Row& row : r->back().rows) {
            std::string line;
            for (const Value& v : row) line += v.debug() + "|";
            out.push_back(line);
        }
        return out;
    }
    std::shared_ptr<SqlDatabase> db_;
};

TEST_F(SelectTopK, BoundedRowsEqualTheFullSortSliced) {
    const char* queries[] = {
        // Join output, keys from both sides, NULLs in the keys.
        "SELECT a.id, b.id, a.k FROM a JOIN b ON a.k = b.k ORDER BY b.w, a.g DESC",
        "SELECT a.id, b.w FROM a LEFT JOIN b ON a.k = b.k ORDER BY b.w DESC, a.s",
        "SELECT a.id, a.k + b.w AS x FROM a JOIN b ON a.k = b.k ORDER BY x, a.s DESC",
        // Grouping output.
        "SELECT k, g, count(*) AS n FROM a GROUP BY k, g ORDER BY n DESC, g",
        "SELECT a.g, sum(b.w) AS t FROM a JOIN b ON a.k = b.k GROUP BY a.g ORDER BY t, a.g DESC",
        // A derived table and window values.
        "SELECT x.k, x.id FROM (SELECT k, id, s FROM a WHERE g IS NOT NULL) x ORDER BY x.s, x.k DESC",
        "SELECT id, ROW_NUMBER() OVER (PARTITION BY g ORDER BY k) AS rn FROM a ORDER BY rn DESC, g",
    };
    const struct {
        int offset, limit;
    } slices[] = {{0, 1}, {0, 10}, {7, 25}, {0, 0}, {2990, 50}, {0, 1024}};
    for (const char* q : queries) {
        const std::vector<std::string> full = answer(std::string(q) + " LIMIT 1000000");
        ASSERT_FALSE(full.empty()) << q;
        ASSERT_NE(full[0].rfind("error: ", 0), 0u) << q << ": " << full[0];
        for (const auto& sl : slices) {
            const std::string sql =
                std::string(q) + " LIMIT " + std::to_string(sl.limit) + " OFFSET " + std::to_string(sl.offset);
            const size_t from = std::min<size_t>(sl.offset, full.size());
            const size_t to = std::min<size_t>(from + sl.limit, full.size());
            EXPECT_EQ(answer(sql), std::vector<std::string>(full.begin() + from, full.begin() + to)) << sql;
        }
    }
}

TEST_F(SelectTopK, ARowOutsideTheBoundStillRaisesItsError) {
    // 100 / b.w fails on b.w = 0 rows, which sort last and are never kept by LIMIT 1.
    const std::string q = "SELECT a.id, 100 / b.w FROM a JOIN b ON a.k = b.k ORDER BY b.w DESC";
    const std::vector<std::string> full = answer(q + " LIMIT 1000000");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(answer(q + " LIMIT 1"), full);
    EXPECT_NE(full[0].find("division by zero"), std::string::npos) << full[0];
}

}  // namespace
}  // namespace sql
