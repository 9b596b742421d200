// Session commands and catalog answers against a fixed SQL catalog.
#include "server/src/pg/catalog.h"

#include <gtest/gtest.h>

#include "server/src/pg/catalog_relations.h"

namespace tavri::pg_catalog {
namespace {

// A primary key column is made NOT NULL and any other column nullable, so a test sets both through
// the one flag.
sql::Column col(std::string name, sql::SqlType type, bool pk = false) {
    sql::Column c;
    c.name = std::move(name);
    c.type = type;
    c.primary_key = pk;
    c.nullable = !pk;
    return c;
}

// A catalog held in three plain vectors, which a test may change between two statements. Its
// answers depend on those vectors or are fixed; nothing is parsed or stored. The one text execute
// answers is SHOW TABLES, and any other fails as Unsupported, so it can never produce rows that
// look like an engine's.
struct CatalogBackend : pg::SqlBackend {
    std::vector<sql::Table> tables;
    std::vector<std::pair<std::string, std::string>> views;
    std::vector<sql::IndexDef> indexes;

    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& sql, const std::vector<sql::Value>&,
                                                              std::optional<uint64_t>&) override {
        if (sql != "SHOW TABLES") return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, sql));
        std::vector<sql::Row> rows;
        for (const auto& t : tables) rows.push_back({sql::Value::text(t.name)});
        return std::vector{sql::StatementResult::make_rows({"table"}, {2}, std::move(rows))};
    }
    void abort_transaction(uint64_t) override {}
    sql::SqlResult<bool> parse_read_only(const std::string&) override { return true; }
    sql::SqlResult<pg::StatementDescriptors> prepare_described(const std::string&) override {
        // One default descriptor, whatever the text holds.
        return std::make_shared<const std::vector<pg::StatementDescriptor>>(1);
    }
    std::vector<uint32_t> infer_parameter_types(const std::string&, std::vector<uint32_t> d) override { return d; }
    std::vector<sql::Table> list_tables() override {
        // The fixture stores b before a. Sorting a copy hands them over as a, b, the order in
        // which the tests expect the OIDs 16385 and 16386, and leaves the stored order alone for
        // tests that index tables directly.
        auto sorted = tables;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return sorted;
    }
    std::vector<std::pair<std::string, std::string>> list_views() override { return views; }
    std::vector<sql::IndexDef> list_indexes() override { return indexes; }
    std::optional<sql::Table> table_def(const std::string& name) override {
        for (const auto& t : tables)
            if (t.name == name) return t;
        return std::nullopt;
    }
    sql::SqlResult<uint64_t> table_store(const std::string&) override { return 3; }
};

// gtest builds a new fixture for each test, so settings, prepared statements and catalog changes
// made in one do not reach the next. The fixture and the session share one backend, which lets a
// test alter backend_ and see the change in the session's next answer.
class CatalogTest : public ::testing::Test {
  protected:
    CatalogTest() : backend_(std::make_shared<CatalogBackend>()), session_("alice", "shop", server::Role::Admin, backend_) {
        sql::Table b{"b", {col("id", sql::SqlType::Int, true), col("gone", sql::SqlType::Text), col("name", sql::SqlType::Text)}, {}};
        // The dropped column sits between two live ones, so a count that includes it gives name
        // position 3 and a count of live columns gives 2. Several tests below expect 2.
        b.columns[1].dropped = true;
        b.columns[2].max_len = 20;
        // Cascade is the delete action and SetNull the update action, as the constraint text
        // expected later shows. They differ so that a swap of the two would fail a test.
        b.foreign_keys.push_back({"name", "a", "", sql::ForeignKeyAction::Cascade, sql::ForeignKeyAction::SetNull});
        sql::Table a{"a", {col("id", sql::SqlType::Int, true), col("small", sql::SqlType::Int)}, {}};
        a.columns[1].int_width = 2;
        // b goes in first, out of name order, so tables[1] is a. The test that marks a.small as
        // unique relies on that index.
        backend_->tables = {b, a};
        backend_->views = {{"v", "SELECT 1"}};
        backend_->indexes = {sql::IndexDef{"ix", "b", {"name"}, true}};
    }

    // The single Rows outcome of an answered statement.
    pg::PgOutcome rows(const std::string& text) {
        // The result has three layers: an error is a refusal for the client, an empty optional
        // means the text is left to the engine, and otherwise there is a list of outcomes, of
        // which the first is returned. gtest's ASSERT macros need a void function, so this uses
        // EXPECT and returns an empty outcome on failure, after which the test goes on.
        auto r = session_command(session_, text);
        EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
        EXPECT_TRUE(r && *r) << text << " was not answered";
        if (!r || !*r || (*r)->empty()) return {};
        return (**r)[0];
    }
    std::string column_names(const pg::PgOutcome& o) {
        std::string out;
        for (const auto& c : o.columns) out += (out.empty() ? "" : ",") + c.name;
        return out;
    }

    // Must stay declared before session_: members are initialised in declaration order, and
    // session_ is constructed from this pointer.
    std::shared_ptr<CatalogBackend> backend_;
    pg::PgSession session_;
};

TEST_F(CatalogTest, SessionFunctions) {
    auto v = rows("select version()");
    EXPECT_EQ(column_names(v), "version");
    EXPECT_EQ(v.rows[0][0].as_text(), "PostgreSQL 16.0 (Tavri 0.45.1)");
    // The unquoted alias V comes back in lower case, and neither the schema prefix nor the closing
    // semicolon keeps the function from being recognised.
    EXPECT_EQ(rows("SELECT pg_catalog.version() AS V;").columns[0].name, "v");
    auto two = rows("select current_database(), current_user");
    EXPECT_EQ(column_names(two), "current_database,current_user");
    EXPECT_EQ(two.rows[0][0].as_text(), "shop");
    auto pid = rows("select pg_backend_pid()");
    EXPECT_EQ(pid.columns[0].type_oid, 20u);
    auto r = session_command(session_, "select version(), 1");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a list with an unknown item goes to the engine";
}

// Gate words count only as whole names outside literals and comments: an ordinary statement
// that mentions one in a string, a comment or a longer name reaches the engine.
TEST_F(CatalogTest, GateWordsCountOnlyAsWholeNames) {
    // The two texts with 1<>1 carry the filter that RelationSelects uses to ask a catalog relation
    // for no rows. Here no catalog relation is named, so the filter alone must not claim the text.
    for (const char* text : {"select now() from t where x = 'pg_class'", "select pg_amount from t",
                             "select a from t -- pg_type\n", "select /* pg_class */ a from t where 1<>1",
                             "select * from users where 1<>1"}) {
        auto r = session_command(session_, text);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(*r) << text;
    }
    // A catalog the server does not answer for is refused here with an error, not left to the
    // engine as the texts above are.
    auto refused = session_command(session_, "SELECT * FROM information_schema.tables");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "0A000");
    EXPECT_TRUE(refused.error().message.starts_with("this query reads the PostgreSQL system catalogs"));
}

TEST_F(CatalogTest, RelationSelects) {
    auto ns = rows("SELECT * FROM pg_catalog.pg_namespace");
    EXPECT_EQ(ns.columns.size(), 4u);
    EXPECT_EQ(ns.rows.size(), 2u);
    auto none = rows("SELECT * FROM pg_namespace WHERE 1<>1");
    EXPECT_EQ(none.columns.size(), 4u);
    EXPECT_EQ(*none.tag, "SELECT 0");
    auto proj = rows("SELECT n.*, n.oid AS id FROM pg_catalog.pg_namespace n");
    // The star expands in place, so the aliased oid follows the relation's four columns and
    // appears a second time as id.
    EXPECT_EQ(column_names(proj), "oid,nspname,nspowner,nspacl,id");
    auto unknown = session_command(session_, "SELECT n.oid, foo FROM pg_catalog.pg_namespace n");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code + " " + unknown.error().message, "42703 column \"foo\" does not exist");
    EXPECT_EQ(rows("SELECT * FROM pg_proc").columns.size(), 30u);
    auto types = rows("SELECT * FROM pg_type");
    // Types are checked by count and by position, so adding, removing or reordering one in the
    // list moves row 14 and fails here.
    EXPECT_EQ(types.rows.size(), 17u);
    EXPECT_EQ(types.rows[14][15].as_text(), "numericin");
    EXPECT_EQ(rows("select * from pg_database").rows[0][1].as_text(), "shop");

    // OIDs: tables by name, then views, then indexes.
    auto cls = rows("SELECT * FROM pg_class");
    ASSERT_EQ(cls.rows.size(), 4u);
    std::string names;
    for (const auto& r : cls.rows) names += r[1].as_text() + "=" + std::to_string(r[0].as_int()) + " ";
    // OIDs run on from 16385 without a gap across the three kinds. Adding a table to the fixture
    // would therefore shift the views and indexes, along with the OIDs written into the queries of
    // the later tests.
    EXPECT_EQ(names, "a=16385 b=16386 v=16387 ix=16388 ");
    EXPECT_EQ(cls.rows[1][17].as_int(), 2) << "dropped columns are not counted";
    // Of the four relations, r and v keep a, b and v, which makes 3. Taking r away keeps v and ix,
    // which makes 2.
    EXPECT_EQ(rows("SELECT * FROM pg_class c WHERE c.relkind IN ('r','v')").rows.size(), 3u);
    EXPECT_EQ(rows("SELECT * FROM pg_class c WHERE c.relkind NOT IN ('r')").rows.size(), 2u);
    // A condition the reading does not follow is refused, never answered unfiltered.
    auto any = session_command(session_, "SELECT * FROM pg_class c WHERE c.relkind = any(array[x])");
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().code, "0A000");
}

// A select from one relation is answered for its columns and its filter: literals, parameters
// and session functions compared with =, <>, IN and NOT IN; a filter that matches nothing
// answers no rows.
TEST_F(CatalogTest, RelationSelectsFollowTheirFilter) {
    struct Case {
        std::string text;
        std::vector<sql::Value> params;
        std::string want;  // column names, then each row's first cell
    };
    auto text = [](const char* s) { return sql::Value::text(s); };
    // The same $1 query appears twice: bound to 1700 it finds one row, and with no parameter bound
    // it finds none and is still answered, not refused. Where several rows match, as v and ix do,
    // they are expected in OID order.
    const Case cases[] = {
        {"SELECT datname FROM pg_database WHERE datname = current_database()", {}, "datname: shop"},
        {"select datname from pg_catalog.pg_database where datname = 'other'", {}, "datname:"},
        {"SELECT nspname FROM pg_namespace WHERE nspname NOT IN ('pg_catalog')", {}, "nspname: public"},
        {"SELECT oid, typname FROM pg_type WHERE typname = 'int4'", {}, "oid,typname: 23"},
        {"SELECT t.oid, t.typelem AS elemtype, t.typtype AS kind FROM pg_catalog.pg_type AS t WHERE t.oid = $1",
         {sql::Value::integer(1700)}, "oid,elemtype,kind: 1700"},
        {"SELECT t.oid FROM pg_catalog.pg_type AS t WHERE t.oid = $1", {}, "oid:"},
        {"SELECT relname FROM pg_class WHERE relname = $1 AND relkind = 'r'", {text("a")}, "relname: a"},
        {"SELECT relname FROM pg_class WHERE relname = 'no_such_table_xyz'", {}, "relname:"},
        {"SELECT relname FROM pg_class WHERE relkind IN ('v', 'i')", {}, "relname: v ix"},
        {"SELECT relname FROM pg_class WHERE relkind <> 'r' AND 1 = 1", {}, "relname: v ix"},
    };
    for (const auto& c : cases) {
        auto r = session_command(session_, c.text, c.params);
        // Rules out a refusal, an unanswered text and an empty list before the first outcome is
        // read below.
        ASSERT_TRUE(r && *r && !(*r)->empty()) << c.text << ": " << (r ? "not answered" : r.error().message);
        const auto& o = (**r)[0];
        // The colon follows the names even when there are no rows, so an answer with the right
        // columns and nothing in it reads "datname:" and still differs from a wrong column list.
        std::string got = column_names(o) + ":";
        for (const auto& row : o.rows) got += " " + (row[0].kind() == sql::Value::Kind::Int ? std::to_string(row[0].as_int()) : row[0].as_text());
        EXPECT_EQ(got, c.want) << c.text;
    }
    EXPECT_EQ(column_names(rows("SELECT relname, relkind FROM pg_class ORDER BY relkind DESC, 1")), "relname,relkind");
    // relkind orders the rows although it is not selected. Descending puts v before r and i, so
    // the view comes first, and the 1 sorts by the first selected column within a kind.
    EXPECT_EQ(rows("SELECT relname FROM pg_class ORDER BY relkind DESC, 1").rows[0][0].as_text(), "v");
    // Client queries that are not psql's answer for what they ask or are refused, never with
    // psql's listing.
    auto exists = rows(
        "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relname = 'no_such_table_xyz' AND c.relkind = 'r'");
    EXPECT_EQ(column_names(exists), "relname");
    EXPECT_TRUE(exists.rows.empty());
    // The second text has the LEFT JOIN and the relkind list of psql's table listing, which
    // PsqlListings expects to be answered. Its different select list and schema condition must
    // keep it from being taken for that listing.
    for (const char* refused : {"SELECT d.datname, pg_encoding_to_char(d.encoding) FROM pg_database d",
                                "SELECT n.nspname, c.relname FROM pg_class c LEFT JOIN pg_namespace n ON "
                                "n.oid = c.relnamespace WHERE c.relkind IN ('r','p') AND n.nspname = 'public'"}) {
        auto r = session_command(session_, refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().code, "0A000") << refused;
    }
}

TEST_F(CatalogTest, RelationRowsFollowTheSqlCatalog) {
    // The row builders are called directly here, without a session or a query text, so the cells
    // are the relations' full rows addressed by column position.
    auto attrs = pg_attribute_rows(*backend_);
    // a.id, a.small, b.id, b.name: the dropped slot leaves no gap in attnum.
    ASSERT_EQ(attrs.size(), 4u);
    // int_width 2 makes a.small a smallint: type OID 21, with a length of 2 bytes in cell 4.
    EXPECT_EQ(attrs[1][2].as_int(), 21);
    EXPECT_EQ(attrs[1][4].as_int(), 2);
    EXPECT_EQ(attrs[3][1].as_text(), "name");
    EXPECT_EQ(attrs[3][2].as_int(), 1043);
    // name is the third stored column of b but the second live one, so its attnum is 2.
    EXPECT_EQ(attrs[3][5].as_int(), 2);
    // PostgreSQL's type modifier for varchar is the declared length plus 4, so max_len 20 gives
    // 24.
    EXPECT_EQ(attrs[3][8].as_int(), 24);
    auto cons = pg_constraint_rows(*backend_);
    // Two primary keys and one foreign key. The rows for a come before those for b, which puts b's
    // foreign key last.
    ASSERT_EQ(cons.size(), 3u);
    EXPECT_EQ(cons[0][1].as_text(), "a_pkey");
    EXPECT_EQ(cons[2][1].as_text(), "b_name_fkey");
    EXPECT_EQ(cons[2][0].as_int(), 26386);
    // The referenced table is a, by its OID. The next two cells are PostgreSQL's one-letter action
    // codes, update before delete: n for SET NULL and c for CASCADE.
    EXPECT_EQ(cons[2][11].as_int(), 16385);
    EXPECT_EQ(cons[2][12].as_text(), "n");
    EXPECT_EQ(cons[2][13].as_text(), "c");
    auto idx = pg_index_rows(*backend_);
    // Only ix is listed: the primary keys of a and b have no row here, although the JDBC index
    // listing further down does show b_pkey.
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_FALSE(idx[0][4].as_bool()) << "a UNIQUE index still shows indisunique false";
}

// SQLAlchemy's reflection queries, as psycopg2 sends them (parameters written into the text).
TEST_F(CatalogTest, SqlalchemyReflection) {
    const std::string visible = "select relname from pg_class c join pg_namespace n on n.oid=c.relnamespace where "
                                "pg_catalog.pg_table_is_visible(c.oid) and relname=";
    EXPECT_EQ(rows(visible + "'b'").rows.size(), 1u);
    EXPECT_EQ(rows(visible + "'B'").rows.size(), 0u) << "names compare exactly";
    // Reflection first looks up a table's OID by name and then asks for columns, keys and indexes
    // by that number. The 16386 found here is the one written into the queries that follow.
    auto oid = rows("SELECT c.oid FROM pg_catalog.pg_class c LEFT JOIN pg_catalog.pg_namespace n ON n.oid = "
                    "c.relnamespace WHERE (pg_catalog.pg_table_is_visible(c.oid)) AND c.relname = 'b' AND c.relkind in "
                    "('r', 'v', 'm', 'f', 'p')");
    ASSERT_EQ(oid.rows.size(), 1u);
    EXPECT_EQ(oid.rows[0][0].as_int(), 16386);
    // The view v is in public too, but its kind is not in the list, so the two tables remain.
    auto names = rows("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                      "n.nspname = 'public' AND c.relkind in ('r', 'p')");
    EXPECT_EQ(column_names(names), "relname");
    ASSERT_EQ(names.rows.size(), 2u);
    // The line comment ends at its newline. If it swallowed the rest of the text, the ORDER BY
    // after it would be lost.
    auto cols = rows("SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), (SELECT 1) AS DEFAULT, "
                     "a.attnotnull FROM pg_catalog.pg_attribute a WHERE a.attrelid = 16386 AND a.attnum > 0 AND NOT "
                     "a.attisdropped -- a comment hides nothing\n ORDER BY a.attnum");
    ASSERT_EQ(cols.rows.size(), 2u) << "the dropped column is not listed";
    EXPECT_EQ(cols.rows[1][0].as_text(), "name");
    EXPECT_EQ(cols.rows[1][1].as_text(), "character varying(20)");
    // The key's columns come from a subquery over pg_index, while pg_index_rows has no row for a
    // primary key. The answer must still name id for table a.
    auto pk = rows("SELECT a.attname FROM pg_attribute a JOIN ( SELECT unnest(ix.indkey) attnum, "
                   "generate_subscripts(ix.indkey, 1) ord FROM pg_index ix WHERE ix.indrelid = 16385 AND "
                   "ix.indisprimary ) k ON a.attnum=k.attnum WHERE a.attrelid = 16385 ORDER BY k.ord");
    ASSERT_EQ(pk.rows.size(), 1u);
    EXPECT_EQ(pk.rows[0][0].as_text(), "id");
    // The text selects two columns, yet cells 4 and 6 are read below: the answer has a wider shape
    // than this shortened select list. Both cells hold the position of name among b's live
    // columns, as a number and as text.
    auto ix = rows("SELECT i.relname as relname, ix.indisunique FROM pg_class t join pg_index ix on t.oid = ix.indrelid "
                   "join pg_class i on i.oid = ix.indexrelid WHERE t.relkind IN ('r', 'v', 'f', 'm', 'p') and t.oid = "
                   "16386 and ix.indisprimary = 'f' ORDER BY t.relname, i.relname");
    ASSERT_EQ(ix.rows.size(), 1u);
    EXPECT_EQ(ix.rows[0][0].as_text(), "ix");
    EXPECT_EQ(ix.rows[0][4].as_int(), 2);
    EXPECT_EQ(ix.rows[0][6].as_text(), "2");
    // A driver asks this to learn whether the hstore type is installed. It must get an answer
    // without rows, since an error would break its connection set-up.
    EXPECT_EQ(rows("SELECT t.oid, typarray FROM pg_type t JOIN pg_namespace ns ON typnamespace = ns.oid WHERE typname "
                   "= 'hstore'").rows.size(), 0u);
    EXPECT_EQ(rows("select b.oid, b.typarray from pg_catalog.pg_type a left join pg_catalog.pg_type b on b.oid = "
                   "a.typelem where a.typcategory = 'A' group by b.oid, b.typarray order by b.oid").rows.size(), 0u);
}

// The rest of SQLAlchemy's table reflection (MetaData.reflect, Table(autoload_with=...)).
TEST_F(CatalogTest, SqlalchemyConstraintsSchemasAndSequences) {
    // Changed after the session was built. It still takes effect, because the session reads the
    // same backend object.
    backend_->tables[1].columns[1].unique = true;  // a.small
    auto fk = rows("SELECT r.conname, pg_catalog.pg_get_constraintdef(r.oid, true) as condef, n.nspname as conschema "
                   "FROM pg_catalog.pg_constraint r, pg_namespace n, pg_class c WHERE r.conrelid = 16386 AND "
                   "r.contype = 'f' AND c.oid = confrelid AND n.oid = c.relnamespace ORDER BY 1");
    ASSERT_EQ(fk.rows.size(), 1u);
    EXPECT_EQ(fk.rows[0][0].as_text(), "b_name_fkey");
    EXPECT_EQ(fk.rows[0][1].as_text(), "FOREIGN KEY (name) REFERENCES a(id) ON UPDATE SET NULL ON DELETE CASCADE")
        << "the parent's primary key stands for a key without a named column";
    // The same query for a, which has no foreign key, must answer an empty result and not b's key.
    EXPECT_EQ(rows("SELECT r.conname, pg_catalog.pg_get_constraintdef(r.oid, true) as condef, n.nspname as conschema "
                   "FROM pg_catalog.pg_constraint r, pg_namespace n, pg_class c WHERE r.conrelid = 16385 AND "
                   "r.contype = 'f' AND c.oid = confrelid AND n.oid = c.relnamespace ORDER BY 1").rows.size(), 0u);
    // Ends just before the table's OID, so each use appends the OID and the constraint type.
    const std::string unique = "SELECT cons.conname as name, cons.conkey as key, a.attnum as col_num, a.attname as "
                               "col_name FROM pg_catalog.pg_constraint cons join pg_attribute a on cons.conrelid = "
                               "a.attrelid AND a.attnum = ANY(cons.conkey) WHERE cons.conrelid = ";
    auto u = rows(unique + "16385 AND cons.contype = 'u'");
    ASSERT_EQ(u.rows.size(), 1u) << "the primary key is no UNIQUE constraint";
    EXPECT_EQ(u.rows[0][0].as_text(), "a_small_key");
    // The key is written as PostgreSQL writes an array, holding the attnum of small, the second
    // column of a.
    EXPECT_EQ(u.rows[0][1].as_text(), "{2}");
    EXPECT_EQ(u.columns[1].type_oid, 1005u) << "int2[], which drivers read as a list";
    EXPECT_EQ(u.rows[0][3].as_text(), "small");
    // An OID that belongs to no table gives no rows, not an error.
    EXPECT_EQ(rows(unique + "99999 AND cons.contype = 'u'").rows.size(), 0u);
    EXPECT_EQ(rows("SELECT cons.conname as name, pg_get_constraintdef(cons.oid) as src FROM pg_catalog.pg_constraint "
                   "cons WHERE cons.conrelid = 16385 AND cons.contype = 'c'").rows.size(), 0u);
    // No table has a comment, so the result is empty, but its column must still carry the alias
    // the query gave it.
    auto comment = rows("SELECT pgd.description as table_comment FROM pg_catalog.pg_description pgd WHERE "
                        "pgd.objsubid = 0 AND pgd.objoid = 16385");
    EXPECT_EQ(column_names(comment), "table_comment");
    EXPECT_EQ(comment.rows.size(), 0u);
    // Of the two namespaces, the pattern removes pg_catalog and leaves public.
    auto schemas = rows("SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg_%' ORDER BY nspname");
    ASSERT_EQ(schemas.rows.size(), 1u);
    EXPECT_EQ(schemas.rows[0][0].as_text(), "public");
    // A sequence lookup is not a table listing, nor answered by a table of that name.
    auto seqs = rows("SELECT relname FROM pg_class c WHERE relkind = 'S' AND relnamespace=(select oid from "
                     "pg_namespace where nspname='public')");
    EXPECT_EQ(column_names(seqs), "relname");
    EXPECT_EQ(seqs.rows.size(), 0u);
    EXPECT_EQ(rows("SELECT relname FROM pg_class c join pg_namespace n on n.oid=c.relnamespace where relkind='S' and "
                   "n.nspname=current_schema() and relname='a'").rows.size(), 0u);
}

TEST_F(CatalogTest, PsqlListings) {
    // The relkind list leaves out the view and the index, so the rows are a and b. The quoted
    // aliases keep their capitals in the column names, unlike the bare alias V earlier.
    auto dt = rows(
        "SELECT n.nspname as \"Schema\", c.relname as \"Name\", CASE c.relkind WHEN 'r' THEN 'table' END as \"Type\", "
        "pg_catalog.pg_get_userbyid(c.relowner) as \"Owner\" FROM pg_catalog.pg_class c LEFT JOIN "
        "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r','p','') AND n.nspname !~ "
        "'^pg_toast' ORDER BY 1,2;");
    EXPECT_EQ(column_names(dt), "Schema,Name,Type,Owner");
    EXPECT_EQ(dt.rows.size(), 2u);
    auto l = rows("SELECT d.datname as \"Name\" FROM pg_catalog.pg_database d ORDER BY 1;");
    EXPECT_EQ(l.rows[0][0].as_text(), "shop");
    // \d name looks the relation up by psql's pattern, a regular expression.
    for (const auto& [pattern, found] : std::vector<std::pair<std::string, std::string>>{
             {"^(a)$", "a"}, {"^(.*)$", "a,b,v"}, {"^(b|v)$", "b,v"}, {"^(t)$", ""}, {"^(A)$", ""}}) {
        // Matching covers tables and views but not indexes: ^(.*)$ finds a, b and v without ix. It
        // is case-sensitive, so ^(A)$ finds nothing. The relation's name is the third cell.
        auto d = rows("SELECT c.oid, n.nspname, c.relname FROM pg_catalog.pg_class c WHERE c.relname "
                      "OPERATOR(pg_catalog.~) '" + pattern + "' COLLATE pg_catalog.default");
        std::string names;
        for (const auto& r : d.rows) names += (names.empty() ? "" : ",") + r[2].as_text();
        EXPECT_EQ(names, found) << pattern;
    }
}

TEST_F(CatalogTest, JdbcMetadata) {
    // The dots are part of the text, which is not valid SQL. The driver's query is therefore
    // recognised by words in it, such as self_referencing_col_name, and the wanted kinds are read
    // from its relkind comparisons.
    auto tl = rows("select ... self_referencing_col_name ... where relkind = 'r' or relkind = 'v' from pg_class");
    std::string names;
    for (const auto& r : tl.rows) names += r[2].as_text() + ":" + r[3].as_text() + " ";
    EXPECT_EQ(names, "a:TABLE b:TABLE v:VIEW ");
    names.clear();
    // The 'r' in this CASE belongs to the select list and must not be taken for a type filter,
    // which would drop the view. The loop runs over a member of a temporary, and binding to that
    // member keeps the whole outcome alive until the loop ends.
    for (const auto& r : rows("select ... case c.relkind when 'r' then 'TABLE' end ... self_referencing_col_name ... "
                              "from pg_class c where c.relname like '%'").rows)
        names += r[2].as_text() + ":" + r[3].as_text() + " ";
    EXPECT_EQ(names, "a:TABLE b:TABLE v:VIEW ") << "no type filter lists every kind";
    // The fixture does have an index, ix, but this listing shows tables and views, so asking for
    // indexes alone gives no rows.
    EXPECT_EQ(rows("select ... self_referencing_col_name ... where (false or (c.relkind = 'i')) from pg_class")
                  .rows.size(), 0u);
    // Both patterns filter the rows: b picks the table and n% picks name. The position is settled
    // before the filter, so id still counts although it is not returned.
    auto cl = rows("select attidentity from pg_catalog.pg_attribute where c.relname like 'b' and attname like 'n%'");
    ASSERT_EQ(cl.rows.size(), 1u);
    EXPECT_EQ(cl.rows[0][8].as_int(), 2) << "the position counts every live column";
    auto fk = rows("select fkcolumn_name from pg_catalog.pg_constraint");
    ASSERT_EQ(fk.rows.size(), 1u);
    EXPECT_EQ(fk.rows[0][3].as_text(), "id") << "no referenced column: the parent's primary key";
    // These are JDBC's rule codes, update before delete: 2 is SET NULL and 0 is CASCADE, matching
    // the n and c in pg_constraint.
    EXPECT_EQ(fk.rows[0][9].as_int(), 2);
    EXPECT_EQ(fk.rows[0][10].as_int(), 0);
    auto ii = rows("select index_qualifier from pg_catalog.pg_index where ct.relname = 'b'");
    // Here the primary key has a row of its own ahead of ix. Cell 3 is JDBC's NON_UNIQUE, the
    // reverse of indisunique: false for b_pkey and true for ix.
    ASSERT_EQ(ii.rows.size(), 2u);
    EXPECT_EQ(ii.rows[0][5].as_text(), "b_pkey");
    EXPECT_FALSE(ii.rows[0][3].as_bool());
    EXPECT_TRUE(ii.rows[1][3].as_bool());
    EXPECT_TRUE(like_match("Us%", "Users"));
    EXPECT_FALSE(like_match("Us%", "users"));
    // The percent sign takes xx and the underscore takes y. An underscore needs exactly one
    // character, which is why a_ does not match a below.
    EXPECT_TRUE(like_match("a%b_c", "axxbyc"));
    EXPECT_FALSE(like_match("a_", "a"));
    EXPECT_TRUE(like_match("jdbc\\_t", "jdbc_t")) << "a backslash escapes the wildcard";
    EXPECT_FALSE(like_match("jdbc\\_t", "jdbcxt"));
}

TEST_F(CatalogTest, SetShowResetDiscard) {
    // SHOW ALL lists every setting whether it was set or not, so the count stays 15 after each
    // SET. The stored path is rewritten with $user in double quotes, since that is an identifier
    // and not a string.
    rows("SET search_path = '$user', public");
    auto all = rows("SHOW ALL");
    ASSERT_EQ(all.rows.size(), 15u);
    EXPECT_EQ(all.rows[10][1].as_text(), "\"$user\", public");
    rows("SET application_name = 'bar'");
    EXPECT_EQ(rows("SHOW application_name").rows[0][0].as_text(), "bar");
    EXPECT_EQ(rows("SHOW ALL").rows.size(), 15u);
    EXPECT_EQ(rows("SHOW lock_timeout").rows[0][0].as_text(), "0");
    // A quoted name is matched without regard to case as well, and a setting that was never
    // changed answers its default.
    EXPECT_EQ(rows("SHOW \"TimeZone\"").rows[0][0].as_text(), "UTC");
    // Written straight into the store, so DISCARD ALL has something to clear even if the SET above
    // had stored nothing.
    session_.settings.set("application_name", "psql");
    rows("DISCARD ALL");
    EXPECT_TRUE(session_.settings.empty());
    // These begin with SHOW but name no setting. The check accepts a refusal or an unanswered
    // text, and fails only if the session commands produce a table listing themselves.
    for (const char* engine_show : {"SHOW TABLES;", "SHOW INDEXES", "SHOW TABLESPACE"}) {
        auto r = session_command(session_, engine_show);
        EXPECT_TRUE(!r || !*r || (**r)[0].columns[0].name != "tables") << engine_show;
    }
    EXPECT_EQ(normalize("  SeLeCt\t\n 1 ;; "), "select 1");
    // Folding reaches inside string literals and covers letters beyond ASCII. Together with the
    // tab that becomes a space in the last case, this means normalised text serves to recognise a
    // statement and cannot replace the original when literal values matter.
    EXPECT_EQ(normalize("SELECT 'ÄÖ'"), "select 'äö'");
    // Two dashes inside quotes do not start a comment, so the literal survives while both real
    // comments disappear.
    EXPECT_EQ(normalize("SELECT a, -- note\n b /* c */ FROM t WHERE s = '--x'"), "select a, b from t where s = '--x'");
    EXPECT_EQ(normalize("\vINSERT\r\n\fINTO  t VALUES ('A\tB') ; "), "insert into t values ('a b')");
}

// A setting is honoured or refused: an unknown name as PostgreSQL refuses it, a value the
// session would not honour with 0A000; nothing is stored and ignored.
TEST_F(CatalogTest, SetRefusesWhatItWouldNotHonour) {
    // Folds the possible results into one string to compare: code and message for a refusal, the
    // command tag for an answer, "rows" for an answer without a tag, and "not answered" for a text
    // left to the engine.
    auto outcome = [&](const std::string& text) {
        auto r = session_command(session_, text);
        if (!r) return r.error().code + " " + r.error().message;
        return *r && !(*r)->empty() ? (**r)[0].tag.value_or("rows") : std::string("not answered");
    };
    // For foo, RESET and TO DEFAULT check the name just as SET does. SET foo without a value is a
    // syntax error instead, so the form of the statement is judged before the name.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"SET foo = 'bar'", "42704 unrecognized configuration parameter \"foo\""},
        {"RESET foo", "42704 unrecognized configuration parameter \"foo\""},
        {"SET foo TO DEFAULT", "42704 unrecognized configuration parameter \"foo\""},
        {"SET foo", "42601 syntax error in SET: foo"},
        {"SET search_path = myschema", "0A000 search_path myschema is not supported: tables live in public"},
        {"SET datestyle = 'SQL, DMY'", "0A000 DateStyle sql, dmy is not supported: dates are written ISO, MDY"},
        {"SET DateStyle = ISO", "SET"},
        {"SET client_encoding = 'LATIN1'", "0A000 client_encoding latin1 is not supported: the server speaks UTF8 only"},
        {"SET NAMES 'UTF8'", "SET"},
        {"SET idle_in_transaction_session_timeout = 0",
         "0A000 idle_in_transaction_session_timeout is not supported: open transactions expire by the server's own "
         "limit"},
        {"SET extra_float_digits = 0",
         "0A000 extra_float_digits 0 is not supported: floats are written in their shortest exact form"},
        {"SET extra_float_digits = 3", "SET"},
        {"SET lock_timeout = 'soon'", "22023 invalid value for parameter \"lock_timeout\": \"soon\""},
        {"SET lock_timeout = '1s'", "SET"},
        {"SHOW lock_timeout", "SELECT 1"},
        {"SET SESSION AUTHORIZATION bob",
         "0A000 SET authorization is not supported: a session keeps the user it logged in as"},
        {"SET TIME ZONE INTERVAL '+05:30' HOUR TO MINUTE", "SET"},
        {"SET TIME ZONE INTERVAL 'soon' HOUR TO MINUTE", "22023 invalid interval for time zone: 'soon' hour to minute"},
        {"CLOSE ALL", "CLOSE CURSOR ALL"},
        {"CLOSE c1", "34000 cursor \"c1\" does not exist"},
        {"UNLISTEN *", "UNLISTEN"},
    };
    // The cases share one session and run in order. The checks below depend on it: lock_timeout is
    // refused once and then set to 1s, and the time zone is set to +05:30 before a bad interval is
    // refused, which must leave the earlier offset in place.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
    ASSERT_NE(session_.settings.find("lock_timeout"), nullptr);
    // The text that SHOW answers and the milliseconds that a statement waits by are kept
    // separately, so both are checked after the one SET.
    EXPECT_EQ(*session_.settings.find("lock_timeout"), "1s");
    EXPECT_EQ(session_.settings.lock_timeout_ms(), 1000u) << "the value a statement waits by follows the SET";
    // Seconds east of UTC: 5 hours and 30 minutes make 19800.
    EXPECT_EQ(session_.time_zone.offset_at(0), 5 * 3600 + 30 * 60);
    EXPECT_EQ(session_.settings.find("foo"), nullptr);
}

// DEALLOCATE drops the named statements drivers prepared (psycopg 3 sends it after a rollback
// and when its cache evicts one); names read as PostgreSQL reads identifiers.
TEST_F(CatalogTest, DeallocateDropsPreparedStatements) {
    // Empty entries are enough, as only the names matter here. The last name contains a double
    // quote, which the statement below has to write doubled inside a quoted identifier.
    for (const char* n : {"_pg3_1", "_pg3_2", "Mixed", "a\"b"}) session_.statements[n] = {};
    auto tag = [&](const std::string& text) {
        auto r = session_command(session_, text);
        if (!r) return r.error().code + " " + r.error().message;
        return *r && !(*r)->empty() ? (**r)[0].tag.value_or("") : std::string("not answered");
    };
    EXPECT_EQ(tag("DEALLOCATE _PG3_1"), "DEALLOCATE") << "a bare name is folded to lower case";
    EXPECT_FALSE(session_.statements.count("_pg3_1"));
    EXPECT_EQ(tag("deallocate prepare _pg3_2;"), "DEALLOCATE");
    EXPECT_EQ(tag("DEALLOCATE \"Mixed\""), "DEALLOCATE");
    EXPECT_EQ(tag("DEALLOCATE \"a\"\"b\" -- a note"), "DEALLOCATE");
    EXPECT_TRUE(session_.statements.empty());
    // The name was dropped above, so dropping it again is an error and not a silent success.
    EXPECT_EQ(tag("DEALLOCATE _pg3_1"), "26000 prepared statement \"_pg3_1\" does not exist");
    EXPECT_EQ(tag("DEALLOCATE a b"), "42601 syntax error in DEALLOCATE");
    session_.statements["x"] = {};
    session_.statements["all"] = {};
    EXPECT_EQ(tag("DEALLOCATE \"all\""), "DEALLOCATE") << "a quoted ALL is a name";
    // The quoted form removed the one statement called all, and x is still there. The unquoted ALL
    // below then clears the rest.
    EXPECT_EQ(session_.statements.size(), 1u);
    session_.portals["p"] = {};
    EXPECT_EQ(tag("DEALLOCATE ALL"), "DEALLOCATE ALL");
    EXPECT_TRUE(session_.statements.empty());
    EXPECT_EQ(session_.portals.size(), 1u) << "portals outlive their statement";
}

// A text once passed to the engine is passed on again without a second look, but never past the
// failed-block rule, and other texts are still looked at in full.
TEST_F(CatalogTest, TextsPassedToTheEngineStayTheEngines) {
    // The first round is the full look that ends in passing the text on. The second sends the
    // identical text and must end the same way.
    for (int round = 0; round < 2; ++round) {
        auto r = session_command(session_, "INSERT INTO t VALUES (1, 'x')");
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << "round " << round;
    }
    // In a healthy session COMMIT belongs to the engine. Sending it here first makes it a text
    // already passed on, so the next COMMIT shows that the failed state is checked before that
    // shortcut.
    auto commit = session_command(session_, "COMMIT");
    ASSERT_TRUE(commit);
    EXPECT_FALSE(*commit);
    session_.failed = true;
    commit = session_command(session_, "COMMIT");
    ASSERT_TRUE(commit && *commit) << "a failed block ends in ROLLBACK whatever the text's history";
    EXPECT_EQ((**commit)[0].tag.value_or(""), "ROLLBACK");
    // The answer given here also clears the failed flag, so the statements after it run in a
    // normal session again.
    EXPECT_FALSE(session_.failed);
    EXPECT_EQ(rows("SELECT * FROM PG_CATALOG.PG_NAMESPACE").rows.size(), 2u);
    // False here means a refusal, not an empty optional. Capitals, a newline and a tab between the
    // words do not hide the catalog name.
    EXPECT_FALSE(session_command(session_, "SELECT *\nFROM\tINFORMATION_SCHEMA.TABLES"));
}

}  // namespace
}  // namespace tavri::pg_catalog
