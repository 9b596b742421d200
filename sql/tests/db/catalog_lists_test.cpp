/*
 * Checks the catalog listings and the bounded register of expired transactions against a fresh
 * database in a temporary directory. The listing tests change the catalog by appending WAL records
 * directly, with no SQL parsed, then read it back through run_show and compare whole answers as
 * text lines. Order matters: a table's record goes in before the rows, indexes and alterations
 * that name it.
 */
#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Kind = parser::ShowKind::Kind;

class CatalogLists : public testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A fatal failure in SetUp skips the test body, so tests may use db without a null check.
        auto d = SqlDatabase::open(dir_, {});
        ASSERT_TRUE(d) << d.error().message();
        db = *d;
    }
    static Column col(std::string name, SqlType t = SqlType::Int) {
        Column c;
        c.name = std::move(name);
        c.type = t;
        c.nullable = true;
        return c;
    }
    void log(WalRecord r) { ASSERT_TRUE(db->append_durable(r)); }
    // The SHOW answer as text lines, cells joined by "|".
    std::vector<std::string> show(Kind k, std::optional<std::string> table = std::nullopt) {
        auto r = db->run_show(parser::ShowKind{k, std::move(table)});
        EXPECT_TRUE(r) << r.error().message();
        std::vector<std::string> out;
        // A failed SHOW gives no lines at all, not even the header, so it can't pass for an empty
        // listing.
        if (!r) return out;
        std::string head;
        for (const std::string& c : r->columns) head += (head.empty() ? "" : "|") + c;
        out.push_back(head);
        for (const Row& row : r->rows) {
            std::string line;
            for (const Value& v : row) {
                // Text cells appear raw and others in debug form, so a count reads Int(1). The
                // separator depends on the line so far being non-empty: an empty second cell still
                // shows, as in "p1||sql".
                line += (line.empty() ? "" : "|") + (v.kind() == Value::Kind::Text ? v.as_text() : v.debug());
            }
            out.push_back(line);
        }
        return out;
    }
    std::shared_ptr<SqlDatabase> db;
};

using Lines = std::vector<std::string>;

TEST_F(CatalogLists, EmptyDatabase) {
    EXPECT_EQ(show(Kind::Tables), Lines{"table|rows"});
    EXPECT_TRUE(db->list_views().empty());
    EXPECT_TRUE(db->list_procedures().empty());
    EXPECT_TRUE(db->list_indexes().empty());
}

TEST_F(CatalogLists, ShowAnswers) {
    Column id = col("id");
    id.primary_key = true;
    id.auto_increment = true;
    id.nullable = false;
    Column name = col("name", SqlType::Text);
    name.max_len = 20;
    Column small = col("small");
    small.int_width = 4;
    log(WalRecord::create_table(Table{"a", {id, col("gone"), name, small}, {}}));
    log(WalRecord::create_table(Table{"aa", {col("x")}, {}}));
    log(WalRecord::create_table(Table{"B", {col("x")}, {}}));
    // Four cells, since "gone" is still a column here; its cell and that of "small" are null.
    log(WalRecord::insert("a", 1, {Value::integer(1), Value(), Value::text("n"), Value()}));
    log(WalRecord::insert("aa", 1, {Value::integer(1)}));
    log(WalRecord::remove("aa", 1));
    AlterOp drop;
    drop.kind = AlterOp::Kind::DropColumn;
    drop.name = "gone";
    log(WalRecord::alter_table("a", drop));
    log(WalRecord::create_index(IndexDef{"zz", "a", {"name", "small"}, false}));
    log(WalRecord::create_index(IndexDef{"b_x", "B", {"x"}, true}));
    log(WalRecord::create_view("v", "SELECT x FROM aa"));
    ProcedureDef plain;
    plain.body = "SELECT 1";
    ProcedureDef args;
    args.params = {{"a", SqlType::Int}, {"b", SqlType::Text}};
    args.body = "zefra body";
    args.language = ProcedureLanguage::Zefra;
    // Differs from args only in having a source, so p2 must list its body and p3 its source.
    ProcedureDef with_source = args;
    with_source.source = "fn p(a, b) {}";
    log(WalRecord::create_procedure("p1", plain));
    log(WalRecord::create_procedure("p2", args));
    log(WalRecord::create_procedure("p3", with_source));

    // Names sort by byte value, so "B" precedes "a"; "aa" counts 0 because its one row was
    // removed. The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(show(Kind::Tables), (Lines{"table|rows", "B|Int(0)", "a|Int(1)", "aa|Int(0)"}));
    EXPECT_EQ(show(Kind::Views), (Lines{"view|definition", "v|SELECT x FROM aa"}));
    EXPECT_EQ(show(Kind::Procedures), (Lines{"procedure|params|language|definition", "p1||sql|SELECT 1",
                                             "p2|a INT, b TEXT|zefra|zefra body", "p3|a INT, b TEXT|zefra|fn p(a, b) {}"}));
    EXPECT_EQ(show(Kind::Indexes), (Lines{"index|table|columns", "b_x|B|x", "zz|a|name, small"}));
    // A table that exists but has no indexes yields just the header, whereas an unknown table is
    // an error.
    EXPECT_EQ(show(Kind::Indexes, "aa"), Lines{"index|table|columns"});
    EXPECT_EQ(show(Kind::Columns, "a"),
              (Lines{"column|type|nullable|primary_key|auto_increment", "id|BIGINT|Bool(false)|Bool(true)|Bool(true)",
                     "name|VARCHAR(20)|Bool(true)|Bool(false)|Bool(false)",
                     "small|INT|Bool(true)|Bool(false)|Bool(false)"}));
    // Table names are case-sensitive: "a" exists, "A" does not.
    for (Kind k : {Kind::Indexes, Kind::Columns}) {
        auto r = db->run_show(parser::ShowKind{k, "A"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "no such table: A");
    }
    auto missing = db->row_count("A");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such table: A");
}

TEST_F(CatalogLists, ExpiredRegisterKeepsTheNewest) {
    for (uint64_t id = 1; id <= 1025; ++id) db->record_expired_transaction(id);
    // Returns a copy taken under the register's mutex, so the checks run without holding it.
    auto ids = [&] {
        std::lock_guard lock(db->expired_transactions.mu);
        return db->expired_transactions.ids;
    };
    EXPECT_EQ(ids().size(), 1024u);
    EXPECT_FALSE(ids().contains(1));
    EXPECT_EQ(*ids().begin(), 2u);
    db->record_expired_transaction(1);  // older than every held id: dropped at once
    // 500 is already among the held ids 2 to 1025, so recording it again must not evict 2.
    db->record_expired_transaction(500);
    EXPECT_EQ(ids().size(), 1024u);
    EXPECT_EQ(*ids().begin(), 2u);
}

}  // namespace
}  // namespace sql
