/*
 * Holds the analysis of SQL text to its promises: which tables a text can reach, what kind each
 * statement is, and whether a statement moves the catalog's change count. The plain tests go from
 * text through the parser to referenced_tables or describe_statement and need no database. The
 * fixture opens one in a temporary directory, because touched_tables follows view names into their
 * stored text. Doubt has two outcomes: an unbounded walk ends as "everything", and a view that
 * cannot be read ends as an error.
 */
#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/src/db/describe.h"
#include "sql/src/plan/statement.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Names = std::vector<std::string>;

// The names of every statement of a text, and whether all of them are bounded.
std::pair<Names, bool> names_of(std::string_view text) {
    // A parse failure is recorded with EXPECT, since a gtest ASSERT cannot return from a function
    // that has a result. The function then answers with no names and bounded still true, so its
    // result means something only when the parse succeeded.
    auto parsed = parser::parse_sql(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().message();
    Names out;
    bool bounded = true;
    // The walk stands left of &&, so a statement after an unbounded one is still visited and its
    // names are added; with the operands swapped, && would skip it.
    if (parsed)
        for (const auto& st : *parsed) bounded = referenced_tables(st, out) && bounded;
    return {out, bounded};
}

TEST(ReferencedTables, WalksEveryPlaceATableCanHide) {
    struct Case {
        const char* sql;
        Names names;
    };
    const Case cases[] = {
        {"SELECT * FROM a JOIN b ON a.x = b.x WHERE a.y IN (SELECT z FROM c)", {"a", "b", "c"}},
        {"DROP INDEX i", {}},
        {"SHOW TABLES", {}},
        {"WITH w AS (SELECT * FROM hidden) SELECT * FROM w", {"hidden"}},
        {"SELECT x FROM a ORDER BY (SELECT max(y) FROM o)", {"a", "o"}},
        {"SELECT x FROM a GROUP BY x HAVING count(*) > (SELECT count(*) FROM h)", {"a", "h"}},
        {"SELECT (SELECT max(y) FROM s) FROM a", {"a", "s"}},
        {"SELECT * FROM (SELECT * FROM inner_t) AS d", {"inner_t"}},
        {"SELECT 1 UNION SELECT x FROM q", {"q"}},
        {"UPDATE t SET x = (SELECT y FROM u) WHERE z IN (SELECT z FROM w)", {"t", "u", "w"}},
        {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM e)", {"t", "e"}},
        {"INSERT INTO t VALUES (1)", {"t"}},
        {"CREATE INDEX ix ON t (a)", {"t"}},
        {"ALTER TABLE t ADD COLUMN c INT", {"t"}},
        // A table's shape is read like its rows.
        {"SHOW COLUMNS FROM shaped", {"shaped"}},
        {"DESCRIBE shaped", {"shaped"}},
        {"SHOW INDEXES FROM shaped", {"shaped"}},
        {"SHOW INDEXES", {}},
    };
    for (const auto& c : cases) {
        auto [names, bounded] = names_of(c.sql);
        // A CTE's own name may be kept beside the table it reads; the tables read must be there.
        for (const auto& want : c.names)
            EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << c.sql << " misses " << want;
        // With an empty list the loop above checks nothing, so a stray name has to be caught
        // apart.
        if (c.names.empty()) {
            EXPECT_TRUE(names.empty()) << c.sql;
        }
        EXPECT_TRUE(bounded) << c.sql;
    }
    // The one exact check in this test: no extra name, no repeat, and the order in which the text
    // first names the tables.
    EXPECT_EQ(names_of("SELECT * FROM a JOIN b ON a.x = b.x WHERE a.y IN (SELECT z FROM c)").first,
              (Names{"a", "b", "c"}));
}

TEST(ReferencedTables, CallIsUnbounded) {
    auto [names, bounded] = names_of("CALL p(1)");
    EXPECT_FALSE(bounded);
    // The SELECT alone is bounded; one CALL in the text is enough to make the joined answer false.
    EXPECT_FALSE(names_of("SELECT * FROM a; CALL p()").second);
}

TEST(DescribeStatement, OneDescriptorPerStatement) {
    using K = StatementDescriptor::Kind;
    // The text is parsed but not run, so p need not exist.
    auto parsed = parser::parse_sql(
        "CREATE TABLE t (a INT); SELECT 1; BEGIN; SAVEPOINT s; ROLLBACK TO SAVEPOINT s; RELEASE SAVEPOINT s; "
        "COMMIT; SHOW TABLES; INSERT INTO t VALUES (1); DELETE FROM t; CALL p()");
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::vector<StatementDescriptor> got;
    for (const auto& st : *parsed) got.push_back(describe_statement(st));
    // Follows the statements one for one. ROLLBACK TO shares the Savepoint kind, and only the Tag
    // entry carries text.
    std::vector<StatementDescriptor> want = {{K::Tag, "CREATE TABLE"}, {K::Select, ""}, {K::Begin, ""},
                                             {K::Savepoint, ""},       {K::Savepoint, ""}, {K::Release, ""},
                                             {K::Commit, ""},          {K::Other, ""},  {K::Insert, ""},
                                             {K::Delete, ""},          {K::Call, ""}};
    EXPECT_EQ(got, want);
}

class TouchedTablesTest : public testing_support::TempDirTest {
  protected:
    // The database lives under dir_ from the base fixture, so the base SetUp goes first. A failed
    // ASSERT makes gtest skip the test body, which keeps a test from using an empty db.
    void SetUp() override {
        TempDirTest::SetUp();
        auto d = SqlDatabase::open(dir_, {});
        ASSERT_TRUE(d) << d.error().message();
        db = *d;
    }
    // The slot dies with the call, so a transaction has to begin and commit within one text. A
    // failed ASSERT leaves this helper, not the test that called it.
    void run(std::string_view sql) {
        std::optional<uint64_t> slot;
        auto r = db->execute(sql, {}, slot);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // Straight into the catalog: CREATE VIEW itself checks what the gate must survive anyway.
    void view(std::string name, std::string sql) {
        ASSERT_TRUE(db->append_durable(WalRecord::create_view(std::move(name), std::move(sql))));
    }
    std::shared_ptr<SqlDatabase> db;
};

TEST_F(TouchedTablesTest, ViewsExpandToTheTablesTheyRead) {
    run("CREATE TABLE base (a INT); CREATE TABLE other (b INT)");
    view("v1", "SELECT a FROM base");
    view("v2", "SELECT a FROM v1 WHERE a IN (SELECT b FROM other)");
    // v2 leads to v1 and other, and v1 leads to base; the views stay in the answer beside the
    // tables they read.
    auto t = touched_tables(*db, "SELECT * FROM v2");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(t->everything);
    EXPECT_EQ(t->names, (Names{"base", "other", "v1", "v2"}));
    // Sorted and without duplicates across statements.
    t = touched_tables(*db, "SELECT * FROM other; SELECT * FROM base JOIN other ON a = b");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->names, (Names{"base", "other"}));
}

TEST_F(TouchedTablesTest, FailsClosed) {
    run("CREATE TABLE base (a INT)");
    auto t = touched_tables(*db, "CALL anything()");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->everything);
    // A view whose text no longer parses cannot be vouched for.
    view("broken", "SELEC nothing");
    t = touched_tables(*db, "SELECT * FROM broken");
    ASSERT_FALSE(t);
    // Views nested past the limit are refused rather than cut short.
    view("n0", "SELECT a FROM base");
    // Each view reads the one before it. Were the limit 3, the loop would add n1 to n4: n4 passes
    // through five views and is refused, n2 through three and is accepted. The depth between them,
    // n3, is not asked about.
    for (size_t i = 1; i <= kMaxViewDepth + 1; ++i) view("n" + std::to_string(i), "SELECT a FROM n" + std::to_string(i - 1));
    EXPECT_FALSE(touched_tables(*db, "SELECT * FROM n" + std::to_string(kMaxViewDepth + 1)));
    EXPECT_TRUE(touched_tables(*db, "SELECT * FROM n" + std::to_string(kMaxViewDepth - 1)));
    // A text that does not parse is the parser's error.
    EXPECT_FALSE(touched_tables(*db, "SELEC 1"));
}

TEST_F(TouchedTablesTest, DescribedAndShowTables) {
    run("CREATE TABLE t1 (a INT)");
    // No savepoint s was ever set: describing a text does not run it, so that is no error.
    auto d = db->prepare_described("SELECT 1; ROLLBACK TO SAVEPOINT s");
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ((*d)[1].kind, StatementDescriptor::Kind::Savepoint);
    EXPECT_FALSE(db->prepare_described("SELEC 1"));
    auto s = db->show_tables();
    ASSERT_TRUE(s) << s.error().message();
    // Sizes are asserted rather than expected because the lines after index into them.
    ASSERT_EQ(s->size(), 1u);
    ASSERT_EQ((*s)[0].rows.size(), 1u);
    EXPECT_EQ((*s)[0].rows[0][0].as_text(), "t1");
}

// A stamp is kept without recomputing while the change count stays put, so every statement that
// can change what a stamp reads must move it; row writes, which stamps never read, leave it.
TEST_F(TouchedTablesTest, EveryDefinitionChangeMovesTheChangeCount) {
    run("CREATE TABLE t (id INT PRIMARY KEY, a INT, b TEXT)");
    // The cases run in order on one database and lean on each other: c is added before it is
    // dropped, and v, t_a and u are created before they go.
    const std::pair<const char*, bool> cases[] = {
        {"INSERT INTO t VALUES (1, 2, 'x'), (2, 3, 'y')", false},
        {"UPDATE t SET a = a + 1", false},
        {"DELETE FROM t WHERE id = 2", false},
        {"SELECT * FROM t", false},
        {"BEGIN; INSERT INTO t VALUES (3, 4, 'z'); COMMIT", false},
        {"ALTER TABLE t ADD COLUMN c INT", true},
        {"ALTER TABLE t DROP COLUMN c", true},
        {"ALTER TABLE t ALTER COLUMN a TYPE BIGINT", true},
        {"ALTER TABLE t RENAME COLUMN b TO bb", true},
        {"CREATE VIEW v AS SELECT id FROM t", true},
        {"DROP VIEW v", true},
        {"CREATE INDEX t_a ON t (a)", true},
        {"DROP INDEX t_a", true},
        {"CREATE TABLE u (x INT)", true},
        {"BEGIN; CREATE TABLE w (x INT); COMMIT", true},
        {"DROP TABLE u", true},
    };
    for (const auto& [sql, moves] : cases) {
        // The count is static, not held by one database, so it is compared before and after a
        // statement instead of with a fixed number.
        const uint64_t before = Catalog::change_count();
        EXPECT_NE(before, 0u);
        run(sql);
        // Growth is asked for, not a step of one, so a statement may move the count several times.
        if (moves)
            EXPECT_GT(Catalog::change_count(), before) << sql;
        else
            EXPECT_EQ(Catalog::change_count(), before) << sql;
    }
    // A checkpoint that compacts a dropped column's slot rewrites the definition too.
    run("ALTER TABLE t ADD COLUMN d INT");
    run("ALTER TABLE t DROP COLUMN d");
    // Read after both ALTERs, whose own moves would otherwise satisfy the check without the
    // checkpoint.
    const uint64_t before = Catalog::change_count();
    ASSERT_TRUE(db->checkpoint_now());
    EXPECT_GT(Catalog::change_count(), before);
}

}  // namespace
}  // namespace sql
