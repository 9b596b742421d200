/*
 * Checks how CREATE TABLE, CREATE INDEX, CREATE VIEW and ALTER TABLE texts become the engine's own
 * statements, and which forms are refused. Accepted texts go through one or table_of, and the
 * result is compared with a statement built by hand or checked field by field. Refused texts go
 * through expect_unsupported, which checks both the error kind and its wording, so a changed
 * message must be changed here too.
 */
#include "sql/src/plan/ddl.h"

#include <gtest/gtest.h>

#include "sql/src/plan/statement.h"
#include "sql/src/syntax/display.h"
#include "sql/src/syntax/parser.h"

namespace sql::parser {
namespace {

Statement one(std::string_view text) {
    auto r = parse_sql(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text);
    // Exactly one statement is expected. On any other outcome the failure is recorded and a
    // placeholder Show is returned, so the result is never indexed when it holds no statement.
    if (!r || r->size() != 1) {
        ADD_FAILURE() << text;
        return Show{};
    }
    return std::move((*r)[0]);
}

Table table_of(std::string_view text) {
    Statement s = one(text);
    // A statement of another kind gives a null pointer here; the test is marked failed and a
    // default Table comes back.
    auto* c = std::get_if<CreateTable>(&s);
    EXPECT_NE(c, nullptr) << text;
    return c ? c->table : Table{};
}

Column col(std::string name, SqlType t, bool nullable = true) {
    Column c;
    c.name = std::move(name);
    c.type = t;
    c.nullable = nullable;
    return c;
}

// Text refused with Unsupported; `prefix` compares only the beginning (messages ending in a
// rendering of the syntax node).
void expect_unsupported(std::string_view text, std::string_view want, bool prefix = false) {
    auto r = parse_sql(text);
    // ASSERT returns from this helper only, so a loop over many cases still runs the remaining
    // ones.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, SqlErrorKind::Unsupported) << text << ": " << r.error().text;
    if (prefix)
        EXPECT_TRUE(r.error().text.starts_with(want)) << text << ": " << r.error().text;
    else
        EXPECT_EQ(r.error().text, want) << text;
}

TEST(ColumnDefinition, TypesAndOptions) {
    Table t = table_of(
        "CREATE TABLE s.T (a TINYINT, b SMALLINT, c INTEGER, d BIGINT, e VARCHAR(20), f TEXT, g DECIMAL(10,2), "
        "h DATETIME, i INT PRIMARY KEY NULL, j TEXT NOT NULL UNIQUE, k INT DEFAULT -5, l DOUBLE DEFAULT -1.5, "
        "m TEXT DEFAULT 'x', n INT DEFAULT NULL)");
    // The schema prefix is dropped, and the unquoted name keeps its capital letter.
    EXPECT_EQ(t.name, "T");
    ASSERT_EQ(t.columns.size(), 14u);
    const auto& c = t.columns;
    // The width is in bytes for types narrower than 64 bits; BIGINT records none.
    EXPECT_EQ(c[0].int_width, 1);
    EXPECT_EQ(c[1].int_width, 2);
    EXPECT_EQ(c[2].int_width, 4);
    EXPECT_EQ(c[3].int_width, std::nullopt);
    // VARCHAR(20) and TEXT share one type and differ only in max_len, which is unset for TEXT.
    EXPECT_EQ(c[4].type, SqlType::Text);
    EXPECT_EQ(c[4].max_len, 20u);
    EXPECT_EQ(c[5].max_len, std::nullopt);
    EXPECT_EQ(c[6].type, SqlType::Decimal);
    EXPECT_EQ(c[7].type, SqlType::Timestamp);
    EXPECT_TRUE(c[8].primary_key);
    EXPECT_FALSE(c[8].nullable);  // NULL after PRIMARY KEY changes nothing
    EXPECT_TRUE(c[9].unique);
    EXPECT_FALSE(c[9].nullable);
    // The ASSERT must come before the next line, which dereferences the optional.
    ASSERT_TRUE(c[10].default_value);
    EXPECT_TRUE(c[10].default_value->same_as(Value::integer(-5)));
    ASSERT_TRUE(c[11].default_value);
    EXPECT_EQ(c[11].default_value->kind(), Value::Kind::Decimal);  // the literal's own kind
    EXPECT_EQ(c[11].default_value->as_decimal().to_string(), "-1.5");
    EXPECT_TRUE(c[12].default_value->same_as(Value::text("x")));
    // DEFAULT NULL is a default that is present and holds NULL, which is not the same as having no
    // default.
    ASSERT_TRUE(c[13].default_value);
    EXPECT_EQ(c[13].default_value->kind(), Value::Kind::Null);
    for (const Column& x : c) EXPECT_FALSE(x.auto_increment);
}

TEST(CreateTable, Keys) {
    Table t = table_of("CREATE TABLE IF NOT EXISTS t (a INT, b TEXT, PRIMARY KEY (a, b))");
    // A table-level key marks every column it lists and makes each one NOT NULL, although neither
    // column says so itself.
    EXPECT_TRUE(t.columns[0].primary_key && t.columns[1].primary_key);
    EXPECT_FALSE(t.columns[0].nullable || t.columns[1].nullable);

    // The key is declared after the column, so whether AUTO_INCREMENT is allowed can be settled
    // only once the table constraints have been read.
    t = table_of("CREATE TABLE t (id INT AUTO_INCREMENT, PRIMARY KEY (id))");
    EXPECT_TRUE(t.columns[0].auto_increment && t.columns[0].primary_key);
    t = table_of("CREATE TABLE t (id BIGINT PRIMARY KEY AUTOINCREMENT, u TEXT, UNIQUE (u))");
    EXPECT_TRUE(t.columns[0].auto_increment);
    // A table-level UNIQUE over one column ends up as the same flag that a column-level UNIQUE
    // sets.
    EXPECT_TRUE(t.columns[1].unique);
    // The identity syntax sets the same flag as AUTO_INCREMENT and AUTOINCREMENT.
    t = table_of("CREATE TABLE t (id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY)");
    EXPECT_TRUE(t.columns[0].auto_increment);
}

TEST(CreateTable, ForeignKeys) {
    Table t = table_of(
        "CREATE TABLE c (p INT REFERENCES parent ON DELETE CASCADE, q INT REFERENCES db.other (id) ON DELETE SET "
        "DEFAULT ON UPDATE SET NULL, r INT, FOREIGN KEY (r) REFERENCES third (k) ON UPDATE CASCADE)");
    // The order matters to the comparison: table-level foreign keys come first, so r precedes p
    // and q although it is written last. A reference without a column, as for p, leaves the column
    // name empty, and db.other keeps only other.
    std::vector<ForeignKey> want = {
        {"r", "third", "k", ForeignKeyAction::NoAction, ForeignKeyAction::Cascade},
        {"p", "parent", "", ForeignKeyAction::Cascade, ForeignKeyAction::NoAction},
        {"q", "other", "id", ForeignKeyAction::NoAction, ForeignKeyAction::SetNull},
    };
    EXPECT_EQ(t.foreign_keys, want);
}

TEST(CreateTable, Refusals) {
    struct Case {
        std::string text;
        std::string want;
        bool prefix = false;
    };
    // The three escaped bytes are a dash in UTF-8. The same ending serves two causes: a key column
    // that is not an INT, and an INT column that is not the key.
    const std::string auto_inc = " \xE2\x80\x94 only an INT PRIMARY KEY column can auto-increment";
    // Names are matched with their case, so PRIMARY KEY (A) does not find column a. A third field
    // of true compares only the beginning, for messages that end in rendered syntax; without it
    // the whole message must match.
    std::vector<Case> cases = {
        {"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)",
         "multiple PRIMARY KEY columns (a table has at most one primary key)"},
        {"CREATE TABLE t (a INT PRIMARY KEY, PRIMARY KEY (a))",
         "both a column-level and a table-level PRIMARY KEY (a table has at most one primary key)"},
        {"CREATE TABLE t (a INT, PRIMARY KEY (a), PRIMARY KEY (a))",
         "multiple PRIMARY KEY constraints (a table has at most one primary key)"},
        {"CREATE TABLE t (a INT, PRIMARY KEY (a, a))", "column a appears twice in the PRIMARY KEY"},
        {"CREATE TABLE t (a INT, PRIMARY KEY (A))", "table constraint on unknown column A"},
        {"CREATE TABLE t (a INT, UNIQUE (b))", "table constraint on unknown column b"},
        {"CREATE TABLE t (a INT, PRIMARY KEY (lower(a)))", "table-level PRIMARY KEY constraint on expression ", true},
        {"CREATE TABLE t (a INT, CHECK (a > 0))", "table constraint ", true},
        {"CREATE TABLE t (id TEXT PRIMARY KEY AUTO_INCREMENT)", "AUTO_INCREMENT on \"id\"" + auto_inc},
        {"CREATE TABLE t (id INT AUTO_INCREMENT)", "AUTO_INCREMENT on \"id\"" + auto_inc},
        {"CREATE TABLE t (c INT CHECK (c > 0))", "column option ", true},
        {"CREATE TABLE t (c INT DEFAULT 1 + 1)", "non-literal DEFAULT on \"c\""},
        {"CREATE TABLE t (c TIMESTAMP DEFAULT CURRENT_TIMESTAMP)", "non-literal DEFAULT on \"c\""},
        {"CREATE TABLE t (c INT DEFAULT ?)", "non-literal DEFAULT on \"c\""},
        {"CREATE TABLE t (c DATE)", "data type ", true},
        {"CREATE TABLE t (c INT UNSIGNED)", "data type ", true},
        // Constraints that cannot be enforced, and a copy of a query's rows, are refused, not dropped.
        {"CREATE TABLE t (a INT, b INT, UNIQUE (a, b))",
         "UNIQUE constraint over several columns (only single-column UNIQUE is enforced)"},
        {"CREATE TABLE t (a INT, b INT, FOREIGN KEY (a, b) REFERENCES p (x, y))",
         "FOREIGN KEY over several columns (only single-column foreign keys are enforced)"},
        {"CREATE TABLE t (a INT REFERENCES p (x, y))",
         "FOREIGN KEY over several columns (only single-column foreign keys are enforced)"},
        {"CREATE TABLE t AS SELECT 1", "CREATE TABLE ... AS a query (create the table, then INSERT ... SELECT)"},
    };
    for (const auto& c : cases) expect_unsupported(c.text, c.want, c.prefix);
}

TEST(CreateIndexAndView, Translated) {
    // An index keeps column names only, so DESC leaves no trace, and the quoted B keeps its case.
    EXPECT_EQ(one("CREATE UNIQUE INDEX IF NOT EXISTS i ON s.t (a DESC, \"B\")"),
              Statement(CreateIndex{"i", "t", {"a", "B"}, true, true}));
    // A predicate on a non-unique index changes no result: the index covers every row.
    EXPECT_EQ(one("CREATE INDEX i ON t (a) WHERE a > 0"), Statement(CreateIndex{"i", "t", {"a"}, false, false}));
    // A view stores its query as rendered by to_sql, not as typed. The expected text is therefore
    // made by parsing and rendering the same SELECT, which keeps this check independent of the
    // renderer's style.
    auto rendered = syntax::to_sql(*syntax::parse("select 1 AS x").value()[0].query());
    EXPECT_EQ(one("CREATE OR REPLACE VIEW s.v AS select 1 AS x"), Statement(CreateView{"v", rendered, true}));

    expect_unsupported("CREATE INDEX ON t (a)", "CREATE INDEX without a name");
    expect_unsupported("CREATE INDEX i ON t (lower(a))", "index on expression ", true);
    // Here the predicate cannot be ignored as it is for a plain index: with WHERE a > 0, two rows
    // with a = -1 are allowed, but a unique index over every row would reject the second.
    expect_unsupported("CREATE UNIQUE INDEX i ON t (a) WHERE a > 0", "partial UNIQUE index (UNIQUE ... WHERE)");
    expect_unsupported("CREATE VIEW v (x) AS SELECT 1", "CREATE VIEW with a column list (alias in the SELECT instead)");
    expect_unsupported("CREATE MATERIALIZED VIEW v AS SELECT 1", "MATERIALIZED VIEW");
}

TEST(AlterTable, Operations) {
    AlterOp add;
    add.kind = AlterOp::Kind::AddColumn;
    add.column = col("c", SqlType::Text, false);
    EXPECT_EQ(one("ALTER TABLE s.t ADD COLUMN c TEXT NOT NULL"), Statement(AlterTable{"t", add}));
    // The same column without REFERENCES is accepted just above, so the foreign key alone causes
    // the refusal.
    expect_unsupported("ALTER TABLE s.t ADD COLUMN c TEXT NOT NULL REFERENCES p",
                       "ADD COLUMN ... REFERENCES (foreign keys are declared in CREATE TABLE)");

    AlterOp drop;
    drop.kind = AlterOp::Kind::DropColumn;
    drop.name = "D";
    EXPECT_EQ(one("ALTER TABLE t DROP COLUMN IF EXISTS \"D\""), Statement(AlterTable{"t", drop}));

    AlterOp ren;
    ren.kind = AlterOp::Kind::RenameColumn;
    ren.name = "a";
    ren.new_name = "b";
    EXPECT_EQ(one("ALTER TABLE t RENAME COLUMN a TO b"), Statement(AlterTable{"t", ren}));

    AlterOp ty;
    ty.kind = AlterOp::Kind::AlterColumnType;
    ty.name = "c";
    ty.ty = SqlType::Text;
    ty.max_len = 10;
    EXPECT_EQ(one("ALTER TABLE t ALTER COLUMN c TYPE VARCHAR(10)"), Statement(AlterTable{"t", ty}));
    ty.ty = SqlType::Int;
    // The expected operation is reused, so the length left from VARCHAR(10) must be cleared;
    // SMALLINT sets a width of 2 and no length.
    ty.max_len.reset();
    ty.int_width = 2;
    // MODIFY COLUMN with a bare type gives the same operation as ALTER COLUMN ... TYPE.
    EXPECT_EQ(one("ALTER TABLE t MODIFY COLUMN c SMALLINT"), Statement(AlterTable{"t", ty}));

    expect_unsupported("ALTER TABLE t ADD COLUMN c INT, DROP COLUMN d",
                       "ALTER TABLE with multiple operations (send one per statement)");
    expect_unsupported("ALTER TABLE t RENAME TO u", "ALTER TABLE operation ", true);
    expect_unsupported("ALTER TABLE t ALTER COLUMN c SET NOT NULL", "ALTER TABLE operation ", true);
    expect_unsupported("ALTER TABLE t ALTER COLUMN c TYPE INT USING c + 1", "ALTER TABLE operation ", true);
    // A column option after the new type is refused, because the operation compared above carries
    // only the type and its size.
    expect_unsupported("ALTER TABLE t MODIFY COLUMN c INT NOT NULL", "ALTER TABLE operation ", true);
}

}  // namespace
}  // namespace sql::parser
