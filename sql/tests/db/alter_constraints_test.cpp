// Constraints a schema change declares hold from the statement on: an added UNIQUE column is
// enforced at once (and refused when the existing rows would already break it), a DEFAULT that
// its own column cannot hold is refused, and a rename whose checkpoint fails is reported as the
// applied change it is. Both storage layouts.
#include <gtest/gtest.h>

#include "sql/src/storage/file_ops.h"
#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// A cell as the expectations spell it: NULL, 'text', numbers as written.
std::string shown(const Value& v) {
    if (v.is_null()) return "NULL";
    if (v.kind() == Value::Kind::Text) return "'" + std::string(v.as_text()) + "'";
    if (v.kind() == Value::Kind::Int) return std::to_string(v.as_int());
    return v.debug();
}

class AlterConstraints : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        reopen();
    }
    void TearDown() override {
        fileio::set_fault_hook(nullptr);
        db_.reset();
        TempDirTest::TearDown();
    }
    void reopen() {
        db_.reset();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        o.checkpoint_bytes = 0;
        auto db = SqlDatabase::open(dir_ + "/db", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
    }
    void ok(const std::string& sql) {
        std::optional<uint64_t> none;
        auto r = db_->execute(sql, {}, none);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    std::string fails(const std::string& sql) {
        std::optional<uint64_t> none;
        auto r = db_->execute(sql, {}, none);
        EXPECT_FALSE(r) << sql << " was accepted";
        return r ? "" : r.error().message();
    }
    std::string rows(const std::string& sql) {
        std::optional<uint64_t> none;
        auto r = db_->execute(sql, {}, none);
        if (!r) return "<error: " + r.error().message() + ">";
        std::string out;
        for (const auto& row : r->back().rows) {
            if (!out.empty()) out += ";";
            for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + shown(row[i]);
        }
        return out;
    }

    std::shared_ptr<SqlDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, AlterConstraints, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "disk" : "memory"; });

TEST_P(AlterConstraints, AddedUniqueColumnIsEnforcedAtOnce) {
    ok("CREATE TABLE u (id INT PRIMARY KEY, v TEXT)");
    ok("INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    ok("ALTER TABLE u ADD COLUMN k INT UNIQUE");
    ok("UPDATE u SET k = 10 WHERE id = 1");
    EXPECT_EQ(fails("UPDATE u SET k = 10 WHERE id = 2"), "duplicate key: UNIQUE value Int(10) already exists in u.k");
    EXPECT_EQ(fails("INSERT INTO u VALUES (4, 'd', 10)"), "duplicate key: UNIQUE value Int(10) already exists in u.k");
    std::optional<uint64_t> tx;
    ASSERT_TRUE(db_->execute("BEGIN", {}, tx));
    auto in_tx = db_->execute("INSERT INTO u VALUES (5, 'e', 10)", {}, tx);
    EXPECT_FALSE(in_tx) << "a transaction's duplicate was accepted";
    EXPECT_FALSE(tx.has_value()) << "the failed statement ends the transaction";
    // The rows already there keep NULL, which UNIQUE allows any number of times; other writes
    // are unaffected, before and after a checkpoint and a reopen.
    ok("UPDATE u SET v = 'bb' WHERE id = 2");
    ok("ALTER TABLE u RENAME COLUMN v TO w");
    reopen();
    EXPECT_EQ(fails("UPDATE u SET k = 10 WHERE id = 3"), "duplicate key: UNIQUE value Int(10) already exists in u.k");
    ok("UPDATE u SET w = 'cc' WHERE id = 3");
    EXPECT_EQ(rows("SELECT * FROM u ORDER BY id"), "1|'a'|10;2|'bb'|NULL;3|'cc'|NULL");
}

TEST_P(AlterConstraints, AddedUniqueColumnThatRowsWouldBreakIsRefused) {
    ok("CREATE TABLE u (id INT PRIMARY KEY)");
    // One row may take the DEFAULT; two would share it.
    ok("INSERT INTO u VALUES (1)");
    ok("ALTER TABLE u ADD COLUMN one INT UNIQUE DEFAULT 5");
    ok("INSERT INTO u (id, one) VALUES (2, 6)");
    EXPECT_EQ(fails("ALTER TABLE u ADD COLUMN two INT UNIQUE DEFAULT 7"),
              "duplicate key: cannot add UNIQUE column two to u: every existing row would hold its DEFAULT Int(7)");
    EXPECT_EQ(rows("SELECT * FROM u ORDER BY id"), "1|5;2|6");
    EXPECT_EQ(fails("INSERT INTO u (id) VALUES (3)"), "duplicate key: UNIQUE value Int(5) already exists in u.one");
}

TEST_P(AlterConstraints, DefaultsTheirColumnCannotHoldAreRefused) {
    ok("CREATE TABLE t (id INT PRIMARY KEY)");
    struct Case {
        const char* column;
        const char* error;
    };
    const Case cases[] = {
        {"c TINYINT DEFAULT 300", "tinyint out of range: value 300 for column \"c\" declared TINYINT (-128..=127)"},
        {"c SMALLINT DEFAULT -40000", "smallint out of range: value -40000 for column \"c\" declared SMALLINT (-32768..=32767)"},
        {"c VARCHAR(2) DEFAULT 'abc'", "value too long for column \"c\": 3 characters exceeds the 2-character limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(fails(std::string("CREATE TABLE bad (id INT, ") + c.column + ")"), c.error);
        EXPECT_EQ(fails(std::string("ALTER TABLE t ADD COLUMN ") + c.column), c.error);
        std::optional<uint64_t> tx;
        ASSERT_TRUE(db_->execute("BEGIN", {}, tx));
        auto r = db_->execute(std::string("CREATE TABLE bad (id INT, ") + c.column + ")", {}, tx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Defaults that fit, including one converted to its column's type, are kept.
    ok("CREATE TABLE good (id INT, a TINYINT DEFAULT 127, b VARCHAR(2) DEFAULT 'ab', d DOUBLE DEFAULT 1)");
    ok("INSERT INTO good (id) VALUES (1)");
    EXPECT_EQ(rows("SELECT a, b FROM good"), "127|'ab'");
    EXPECT_EQ(rows("SELECT count(*) FROM bad"), "<error: no such table: bad>");
}

// The checkpoint after RENAME COLUMN cannot create its generation: the rename is applied and
// logged all the same, so the statement succeeds and the rename survives a reopen.
TEST_P(AlterConstraints, RenameWhoseCheckpointFailsIsReportedApplied) {
    ok("CREATE TABLE r (a INT)");
    ok("INSERT INTO r VALUES (1)");
    fileio::set_fault_hook([](fileio::FileOp op, const std::string&) { return op != fileio::FileOp::Mkdir; });
    ok("ALTER TABLE r RENAME COLUMN a TO b");
    fileio::set_fault_hook(nullptr);
    EXPECT_EQ(rows("SELECT b FROM r"), "1");
    ok("INSERT INTO r (b) VALUES (2)");
    reopen();
    EXPECT_EQ(rows("SELECT b FROM r ORDER BY b"), "1;2");
}

}  // namespace
}  // namespace sql
