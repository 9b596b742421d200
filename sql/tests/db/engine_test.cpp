// The engine entry, the dispatcher, schema statements, keyed INSERT and the SELECT runner, run
// through SqlDatabase::execute and execute_parsed. Statements the planner translates come as
// text; the others are built as plans.
#include <gtest/gtest.h>

#include "sql/src/db/dispatch.h"
#include "sql/src/exec/executor.h"
#include "sql/src/plan/statement_list.h"
#include "sql/src/db/txn/transaction.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using parser::PlanExpr;
using parser::SelectItem;
using parser::SelectQuery;
using parser::SelectStmt;
using parser::Statement;

// Arguments are taken by value and moved on, so each call yields its own node. The tests build
// rows and predicates from these small helpers, with num and txt going through lit.
PlanExpr lit(Value v) { return PlanExpr::literal(std::move(v)); }
PlanExpr num(int64_t v) { return lit(Value::integer(v)); }
PlanExpr txt(std::string s) { return lit(Value::text(std::move(s))); }
PlanExpr col(std::string name) { return PlanExpr::column(std::move(name)); }

// Leaving columns as nullopt means the statement has no column list, so values map to the table's
// columns in order. Row widths are not checked here, which lets tests pass rows that are
// deliberately too short or too long.
parser::Insert insert(std::string table, std::vector<std::vector<PlanExpr>> rows,
                      std::optional<std::vector<std::string>> columns = std::nullopt) {
    parser::Insert s;
    s.table = std::move(table);
    s.columns = std::move(columns);
    s.rows = std::move(rows);
    return s;
}

SelectItem item(PlanExpr e, std::optional<std::string> alias = std::nullopt) {
    SelectItem i;
    i.expr = std::move(e);
    i.alias = std::move(alias);
    return i;
}
// A wildcard is marked by its kind alone; expr and alias stay at their defaults.
SelectItem star() {
    SelectItem i;
    i.kind = SelectItem::Kind::Wildcard;
    return i;
}

// An empty items list is accepted, so a caller can push projection entries afterwards, as the
// qualified wildcard test does.
SelectStmt select_from(std::string table, std::vector<SelectItem> items) {
    SelectStmt s;
    parser::TableRef from;
    from.name = std::move(table);
    s.from = std::move(from);
    s.projection = std::move(items);
    return s;
}

// The SELECT becomes the body of the query. ORDER BY and LIMIT set on the SelectStmt therefore
// travel inside the body, whereas the set-operation tests put theirs on q.query, outside it.
parser::Query query(SelectStmt s) {
    parser::Query q;
    q.query.body.node = parser::Box<SelectStmt>(std::move(s));
    return q;
}

// Each test gets its own database in dir_, held in db_. Helpers taking text go through the parser,
// and those taking a Statement skip it. Both kinds run outside any transaction, so a test that
// needs one calls db_->execute with its own slot.
class Engine : public testing_support::TempDirTest {
  protected:
    // The base set-up comes first because reopen works on dir_, which the base class provides.
    void SetUp() override {
        TempDirTest::SetUp();
        reopen();
    }
    void reopen() {
        // The fixture's reference is dropped before the directory is opened again. Assigning over
        // db_ alone would keep the old database alive while the new one reads the same files.
        // After this, what a test sees has come from disk.
        db_.reset();
        auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
    }
    SqlResult<std::vector<QueryOutcome>> sql(std::string_view text) {
        // The slot starts empty and is discarded on return, so a call neither joins a transaction
        // nor hands one to the next call. Tests that span several calls keep their own slot.
        std::optional<uint64_t> slot;
        return db_->execute(text, {}, slot);
    }
    std::string sql_error(std::string_view text) {
        auto r = sql(text);
        // Success becomes a marker text that matches no expected message, so an unexpected success
        // shows up as a readable mismatch instead of an access to a missing error.
        return r ? std::string("<succeeded>") : r.error().message();
    }
    void ok(std::string_view text) {
        auto r = sql(text);
        // A fatal assertion leaves this helper, not the test that called it, so the message
        // carries the statement text to show which call failed.
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }
    SqlResult<QueryOutcome> run(Statement st, std::vector<Value> params = {}) {
        // execute_parsed takes a shared statement list, so the single statement is wrapped in one.
        // That is also why index 0 is the only outcome read below.
        auto list = std::make_shared<StatementList>();
        list->statements.push_back(std::move(st));
        CurrentTransaction none;
        auto r = db_->execute_parsed(list, params, none);
        if (!r) return std::unexpected(r.error());
        return std::move(r->at(0));
    }
    std::string fails(Statement st) {
        auto r = run(std::move(st));
        return r ? std::string("<succeeded>") : r.error().message();
    }
    // The rows of a SELECT as debug texts, one line per row.
    std::string rows(Statement st, std::vector<Value> params = {}) {
        auto r = run(std::move(st), std::move(params));
        // The prefix keeps a failure distinct from a result without rows, which comes out as an
        // empty string. One row of 2 and 'b' is rendered as Int(2) Text("b") followed by a
        // newline.
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : r->rows) {
            for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i].debug();
            out += "\n";
        }
        return out;
    }
    std::shared_ptr<SqlDatabase> db_;
};

TEST_F(Engine, CreateInsertSelectSurviveReopen) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, name TEXT, score DOUBLE)");
    // The keys are inserted out of order, 2, 1, 3, so that the final comparison can tell insertion
    // order from key order. One score is NULL to carry a missing value through the reopen as well.
    auto r = run(insert("t", {{num(2), txt("b"), lit(Value::real(1.5))},
                              {num(1), txt("a"), lit(Value::null())},
                              {num(3), txt("c"), lit(Value::real(-2))}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, QueryOutcome::Kind::Affected);
    EXPECT_EQ(r->count, 3u);
    reopen();
    auto all = run(query(select_from("t", {star()})));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->columns, (std::vector<std::string>{"id", "name", "score"}));
    // The type codes follow the column order: INT gives 0, TEXT gives 2 and DOUBLE gives 1.
    EXPECT_EQ(all->types, (std::vector<uint8_t>{0, 2, 1}));
    // Without ORDER BY the rows come back as they were inserted, 2, 1, 3, even after the reopen;
    // the primary key does not sort the scan.
    EXPECT_EQ(rows(query(select_from("t", {item(col("id")), item(col("name"))}))),
              "Int(2) Text(\"b\")\nInt(1) Text(\"a\")\nInt(3) Text(\"c\")\n");
}

TEST_F(Engine, WhereOrderByDistinctOffsetLimit) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, g INT, s DOUBLE)");
    std::vector<std::vector<PlanExpr>> values;
    // For ids 1 to 6 this gives g = 1, 2, 0, 1, 2, 0 and s equal to the id, except that id 4 has a
    // NULL s. The expected texts below all follow from this table.
    for (int i = 1; i <= 6; ++i) values.push_back({num(i), num(i % 3), i == 4 ? lit(Value::null()) : lit(Value::real(i))});
    ASSERT_TRUE(run(insert("t", std::move(values))));

    // shape edits a plain SELECT of id from t, so a case states just the clause it is about.
    struct Case {
        const char* what;
        std::function<void(SelectStmt&)> shape;
        std::string want;
    };
    // The LIMIT case below captures this lambda by reference, so it has to stay alive for as long
    // as cases is in use.
    auto where_g_ne_0 = [](SelectStmt& s) { s.filter = PlanExpr::binary(parser::BinOp::Ne, col("g"), num(0)); };
    // In the first case id 2 fails because 2.0 > 2.0 is false, and id 4 fails because a comparison
    // with NULL is not TRUE. A filter must yield a boolean: the integer 1 does not count as true.
    // NULL sorts below every value, hence last when descending and first when ascending.
    std::vector<Case> cases = {
        {"WHERE drops FALSE and NULL", [](SelectStmt& s) { s.filter = PlanExpr::binary(parser::BinOp::Gt, col("s"), lit(Value::real(2))); },
         "Int(3)\nInt(5)\nInt(6)\n"},
        {"WHERE of type INT drops every row", [](SelectStmt& s) { s.filter = num(1); }, ""},
        {"ORDER BY DESC puts NULL last", [](SelectStmt& s) { s.order_by.push_back({col("s"), false}); },
         "Int(6)\nInt(5)\nInt(3)\nInt(2)\nInt(1)\nInt(4)\n"},
        {"ORDER BY ASC puts NULL first, ties keep scan order",
         [](SelectStmt& s) { s.order_by.push_back({col("g"), true}); }, "Int(3)\nInt(6)\nInt(1)\nInt(4)\nInt(2)\nInt(5)\n"},
        {"LIMIT and OFFSET without ordering stop the scan early",
         [&](SelectStmt& s) {
             // The filter leaves ids 1, 2, 4, 5. OFFSET 1 skips id 1 and LIMIT 2 then takes 2 and
             // 4, so both count rows that passed the filter, not rows scanned.
             where_g_ne_0(s);
             s.limit = parser::LimitValue{parser::LimitValue::Kind::Count, 2};
             s.offset = parser::LimitValue{parser::LimitValue::Kind::Count, 1};
         },
         "Int(2)\nInt(4)\n"},
        {"OFFSET past the end", [](SelectStmt& s) { s.offset = parser::LimitValue{parser::LimitValue::Kind::Count, 9}; }, ""},
    };
    for (const auto& c : cases) {
        // The statement is built anew for each case because shape changes it and query consumes
        // it.
        SelectStmt s = select_from("t", {item(col("id"))});
        c.shape(s);
        EXPECT_EQ(rows(query(std::move(s))), c.want) << c.what;
    }

    // DISTINCT keeps the first appearance of each value in scan order: 1, 2, 0, 1, 2, 0 becomes 1,
    // 2, 0, not a sorted list.
    SelectStmt d = select_from("t", {item(col("g"))});
    d.distinct = true;
    EXPECT_EQ(rows(query(std::move(d))), "Int(1)\nInt(2)\nInt(0)\n");

    // Sorting happens before the groups are reduced. Descending ids 6, 5, 4 carry g = 0, 2, 1 and
    // are kept, while 3, 2, 1 repeat those groups and are dropped.
    SelectStmt on = select_from("t", {item(col("id"))});
    on.distinct_on.push_back(col("g"));
    on.order_by.push_back({col("id"), false});
    EXPECT_EQ(rows(query(std::move(on))), "Int(6)\nInt(5)\nInt(4)\n") << "DISTINCT ON keeps the first row in order";

    SelectStmt alias = select_from("t", {item(col("id"), "x")});
    alias.order_by.push_back({col("x"), false});
    // Parameter indexes are zero-based in the plan, so 0 reads the first bound value, which
    // messages call $1. Here that value is 2, leaving the top two ids.
    alias.limit = parser::LimitValue{parser::LimitValue::Kind::Param, 0};
    EXPECT_EQ(rows(query(std::move(alias)), {Value::integer(2)}), "Int(6)\nInt(5)\n") << "ORDER BY an output name";

    SelectStmt bad = select_from("t", {item(col("id"))});
    bad.limit = parser::LimitValue{parser::LimitValue::Kind::Param, 0};
    // bad is copied rather than moved since it runs twice: first with a bound but negative value,
    // then with no value at all. The two failures have different messages.
    EXPECT_EQ(rows(query(bad), {Value::integer(-1)}),
              "error: evaluation error: LIMIT parameter must be a non-negative integer, got Int(-1)");
    EXPECT_EQ(rows(query(bad)), "error: evaluation error: LIMIT parameter $1 not bound");
}

TEST_F(Engine, SelectWithoutFromViewsAndMissingNames) {
    // The SELECT is built in a lambda that is called on the spot, because projection items have to
    // be pushed onto a statement object. With no FROM the expression is evaluated for one implied
    // row.
    EXPECT_EQ(rows(query([] {
                  SelectStmt s;
                  s.projection.push_back(item(PlanExpr::binary(parser::BinOp::Add, num(1), num(2))));
                  return s;
              }())),
              "Int(3)\n");
    // The implied row of a SELECT without FROM still passes through WHERE: 1 = 0 removes it, so
    // the result is empty and not an error.
    SelectStmt none;
    none.projection.push_back(item(num(1)));
    none.filter = PlanExpr::binary(parser::BinOp::Eq, num(1), num(0));
    EXPECT_EQ(rows(query(std::move(none))), "");

    ok("CREATE TABLE t (a INT, b TEXT)");
    ASSERT_TRUE(run(insert("t", {{num(1), txt("x")}, {num(2), txt("y")}})));
    parser::CreateView v;
    v.name = "v";
    v.sql = "SELECT * FROM t";
    // View bodies are parsed from text; without SELECT translation the trial run reports the
    // planner's refusal, so the view is created from the record form here.
    ASSERT_TRUE(db_->commit_checked([&](DbState&) -> SqlResult<std::optional<WalRecord>> {
        return std::optional<WalRecord>(WalRecord::create_view("v", "SELECT * FROM t"));
    }));
    EXPECT_EQ(fails(query(select_from("missing", {star()}))), "no such table: missing");
    // The table t exists, but the wildcard u.* names a qualifier that FROM does not offer. The
    // refusal names the qualifier u, not t.
    SelectStmt u = select_from("t", {});
    SelectItem qualified;
    qualified.kind = SelectItem::Kind::QualifiedWildcard;
    qualified.qualifier = "u";
    u.projection.push_back(qualified);
    EXPECT_EQ(fails(query(std::move(u))), "no such table: u");
    EXPECT_EQ(fails(query(select_from("t", {item(col("nope"))}))), "no such column: nope");
}

// Table a holds ids 1, 2, 3 and b holds aids 2, 4, 2, so a2 matches twice, a1 and a3 match nothing
// and b4 has no partner. Output follows the left table: an unmatched left row appears in its place
// with NULL, and an unmatched right row comes after all the others.
TEST_F(Engine, Joins) {
    ok("CREATE TABLE a (id INT PRIMARY KEY, x TEXT)");
    ok("CREATE TABLE b (aid INT, y TEXT)");
    ASSERT_TRUE(run(insert("a", {{num(1), txt("a1")}, {num(2), txt("a2")}, {num(3), txt("a3")}})));
    // b has no key, so the aid 2 can be stored twice; that is what makes one left row produce two
    // joined rows.
    ASSERT_TRUE(run(insert("b", {{num(2), txt("b2")}, {num(4), txt("b4")}, {num(2), txt("b2'")}})));
    struct Case {
        parser::JoinKind kind;
        std::string want;
    };
    std::vector<Case> cases = {
        {parser::JoinKind::Inner, "Text(\"a2\") Text(\"b2\")\nText(\"a2\") Text(\"b2'\")\n"},
        {parser::JoinKind::Left, "Text(\"a1\") Null\nText(\"a2\") Text(\"b2\")\nText(\"a2\") Text(\"b2'\")\nText(\"a3\") Null\n"},
        {parser::JoinKind::Right, "Text(\"a2\") Text(\"b2\")\nText(\"a2\") Text(\"b2'\")\nNull Text(\"b4\")\n"},
        {parser::JoinKind::Full,
         "Text(\"a1\") Null\nText(\"a2\") Text(\"b2\")\nText(\"a2\") Text(\"b2'\")\nText(\"a3\") Null\nNull Text(\"b4\")\n"},
    };
    for (const auto& c : cases) {
        SelectStmt s = select_from("a", {item(col("x")), item(col("y"))});
        parser::Join j;
        j.table.name = "b";
        j.kind = c.kind;
        // The second argument is the qualifier, so the condition reads a.id = b.aid.
        j.on = PlanExpr::binary(parser::BinOp::Eq, PlanExpr::column("id", "a"), PlanExpr::column("aid", "b"));
        s.joins.push_back(std::move(j));
        EXPECT_EQ(rows(query(std::move(s))), c.want) << static_cast<int>(c.kind);
    }
}

TEST_F(Engine, InsertKeyChecks) {
    ok("CREATE TABLE k (a INT, b INT, u TEXT UNIQUE, PRIMARY KEY (a, b))");
    // This row, key (1, 2) with u = 'x', is what the refused cases collide with. It must remain
    // the sole row until they are done.
    ASSERT_TRUE(run(insert("k", {{num(1), num(2), txt("x")}})));
    struct Case {
        std::vector<std::vector<PlanExpr>> rows;
        std::string want;
    };
    // The order of checks shows in the messages. In the third case (1, 2) is both stored and
    // repeated, and the stored clash is the one reported. A repeated UNIQUE value within one
    // INSERT gets the "already exists" wording, unlike a repeated primary key. Column b refuses
    // NULL through its place in the primary key, although it is not declared NOT NULL.
    std::vector<Case> cases = {
        {{{num(1), num(2), txt("new")}}, "duplicate key: PRIMARY KEY value (Int(1), Int(2)) already exists in k"},
        {{{num(5), num(5), txt("y")}, {num(5), num(5), txt("z")}},
         "duplicate key: PRIMARY KEY value (Int(5), Int(5)) appears twice in the same INSERT"},
        {{{num(6), num(6), txt("q")}, {num(1), num(2), txt("r")}, {num(1), num(2), txt("s")}},
         "duplicate key: PRIMARY KEY value (Int(1), Int(2)) already exists in k"},
        {{{num(7), num(7), txt("x")}}, "duplicate key: UNIQUE value Text(\"x\") already exists in k.u"},
        {{{num(8), num(1), txt("w")}, {num(8), num(2), txt("w")}},
         "duplicate key: UNIQUE value Text(\"w\") already exists in k.u"},
        {{{num(9), lit(Value::null()), txt("v")}}, "schema mismatch: column b is NOT NULL but got NULL"},
        {{{num(9), num(9)}}, "schema mismatch: table k expects 3 columns, got 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(fails(insert("k", c.rows)), c.want);
    // The third case began with the acceptable key (6, 6), so a count of 1 shows that rows ahead
    // of the offending one are dropped too.
    EXPECT_EQ(*db_->row_count("k"), 1u) << "a refused INSERT stores none of its rows";
    // NULL does not equal NULL for UNIQUE, so both rows fit. Their keys (10, 1) and (10, 2) differ
    // in the second part alone, which shows that the composite key is compared as a whole.
    ASSERT_TRUE(run(insert("k", {{num(10), num(1), lit(Value::null())}, {num(10), num(2), lit(Value::null())}})))
        << "several NULLs in a UNIQUE column";
    {
        // state is read directly here instead of through a statement, so the database mutex is
        // held. The inner block releases it before the next statement runs.
        std::lock_guard lock(db_->mu);
        // The seed row took id 1 and the two NULL rows took 2 and 3, leaving 4 as the next.
        EXPECT_EQ(db_->state.stores.at("k").next_row_id, 4u) << "consecutive ids; refusals take none";
    }
    ok("CREATE TABLE free (v INT)");
    // With no PRIMARY KEY or UNIQUE column, equal rows are allowed side by side.
    ASSERT_TRUE(run(insert("free", {{num(1)}, {num(1)}})));
    EXPECT_EQ(*db_->row_count("free"), 2u);
    // An INSERT with an empty row list succeeds and reports zero rows.
    auto empty = run(insert("free", {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count, 0u);
}

TEST_F(Engine, InsertFillsDefaultsAutoIncrementAndChecksParents) {
    ok("CREATE TABLE p (id INT PRIMARY KEY AUTO_INCREMENT, name TEXT DEFAULT 'none')");
    // NULL in the AUTO_INCREMENT column asks for a generated id, here 1, while the explicit 10 is
    // stored as given. last_insert_id reports the generated 1, although 10 was stored after it.
    auto r = run(insert("p", {{lit(Value::null()), txt("a")}, {num(10), txt("b")}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->last_insert_id, 1);
    // The column list names just id, so name falls back to its default 'none'. Both ids are
    // generated, 11 and 12, and last_insert_id is the last of them.
    auto named = run(insert("p", {{lit(Value::null())}, {lit(Value::null())}}, std::vector<std::string>{"id"}));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->last_insert_id, 12) << "the counter rose past the stored 10";
    EXPECT_EQ(rows(query(select_from("p", {star()}))),
              "Int(1) Text(\"a\")\nInt(10) Text(\"b\")\nInt(11) Text(\"none\")\nInt(12) Text(\"none\")\n");
    // With a column list, a row is measured against the list and not the table: two values would
    // fit p, but one column was named.
    EXPECT_EQ(fails(insert("p", {{num(1), num(2)}}, std::vector<std::string>{"id"})),
              "schema mismatch: INSERT has 1 columns but 2 values");
    EXPECT_EQ(fails(insert("p", {{num(1)}}, std::vector<std::string>{"nope"})), "no such column: nope");
    EXPECT_EQ(fails(insert("missing", {{num(1)}})), "no such table: missing");

    ok("CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p(id))");
    EXPECT_EQ(fails(insert("c", {{num(1), num(99)}})), "foreign key violation: c.pid = Int(99) has no matching row in p.id");
    // A NULL reference needs no parent, so the second row is accepted beside one that points at
    // the stored id 10.
    ASSERT_TRUE(run(insert("c", {{num(1), num(10)}, {num(2), lit(Value::null())}})));

    // The refused inserts on p in between did not move the counter: the last generated id was 12
    // and this one is 13. The RETURNING rows arrive in the outcome like those of a SELECT, which
    // is why rows can render them.
    parser::Insert ret = insert("p", {{lit(Value::null()), txt("r")}});
    SelectItem all = star();
    ret.returning = std::vector<SelectItem>{all};
    EXPECT_EQ(rows(std::move(ret)), "Int(13) Text(\"r\")\n") << "RETURNING sees the assigned values";
}

TEST_F(Engine, SetOperationsAndValues) {
    // Each number becomes a row with one column, so a list such as {1, 2, 2} stands for three
    // rows.
    auto values = [](std::vector<int64_t> vs) {
        parser::QueryBody b;
        parser::QueryBody::Values v;
        for (auto x : vs) v.rows.push_back({num(x)});
        b.node = std::move(v);
        return b;
    };
    auto setop = [&](parser::SetOpKind op, bool all, std::vector<int64_t> l, std::vector<int64_t> r) {
        parser::Query q;
        parser::QueryBody::SetOp s;
        s.op = op;
        s.all = all;
        s.left = values(std::move(l));
        s.right = values(std::move(r));
        q.query.body.node = std::move(s);
        return q;
    };
    using K = parser::SetOpKind;
    // Without ALL the result is a set in order of first appearance: 1, 2, 2 followed by 2, 3 gives
    // 1, 2, 3.
    EXPECT_EQ(rows(setop(K::Union, false, {1, 2, 2}, {2, 3})), "Int(1)\nInt(2)\nInt(3)\n");
    EXPECT_EQ(rows(setop(K::Union, true, {1, 2}, {2})), "Int(1)\nInt(2)\nInt(2)\n");
    // The left side is also reduced to distinct values: 1, 2, 1, 3 less 2 gives 1, 3, with the
    // second 1 gone.
    EXPECT_EQ(rows(setop(K::Except, false, {1, 2, 1, 3}, {2})), "Int(1)\nInt(3)\n");
    // With ALL, copies are counted one for one. A single 1 on the right cancels one of the two on
    // the left, so a 1 and the 2 remain.
    EXPECT_EQ(rows(setop(K::Except, true, {1, 1, 2}, {1})), "Int(1)\nInt(2)\n");
    // INTERSECT ALL keeps the smaller number of copies: two on the left and three on the right
    // give two.
    EXPECT_EQ(rows(setop(K::Intersect, true, {1, 1, 2}, {1, 1, 1})), "Int(1)\nInt(1)\n");

    parser::Query ordered;
    ordered.query.body = values({3, 1, 2});
    // A bare integer in this ORDER BY is a 1-based output position, not a constant, so 1 sorts by
    // the first column; false means descending.
    ordered.query.order_by.push_back({num(1), false});
    EXPECT_EQ(rows(ordered), "Int(3)\nInt(2)\nInt(1)\n");
    // VALUES columns have no names of their own and are addressed as column1, column2 and so on.
    ordered.query.order_by = {{col("column1"), true}};
    ordered.query.limit = parser::LimitValue{parser::LimitValue::Kind::Count, 2};
    EXPECT_EQ(rows(ordered), "Int(1)\nInt(2)\n");
    // Position 2 lies past the single output column and is refused.
    ordered.query.order_by = {{num(2), true}};
    EXPECT_EQ(fails(ordered), "unsupported sql: set-operation ORDER BY must be an output column name or 1-based position");
    ordered.query.order_by = {{col("column9"), true}};
    EXPECT_EQ(fails(ordered), "no such column: column9");

    parser::Query wide = setop(K::Union, false, {1}, {2});
    // op refers into wide, so the push below changes the query itself. The left arm becomes the
    // row (1, 2) while the right arm stays (2), giving the 2 and 1 columns in the message.
    auto& op = std::get<parser::QueryBody::SetOp>(wide.query.body.node);
    std::get<parser::QueryBody::Values>(op.left->node).rows[0].push_back(num(2));
    EXPECT_EQ(fails(wide), "schema mismatch: UNION arms have 2 and 1 columns");
}

TEST_F(Engine, SchemaStatements) {
    ok("CREATE TABLE t (a INT PRIMARY KEY, b INT)");
    EXPECT_EQ(sql_error("CREATE TABLE t (x INT)"), "table already exists: t");
    // The definition differs from the existing one and is ignored: t keeps its columns a and b, as
    // the two-value rows inserted next rely on.
    ok("CREATE TABLE IF NOT EXISTS t (x INT)");
    ASSERT_TRUE(run(insert("t", {{num(1), num(1)}, {num(2), lit(Value::null())}, {num(3), lit(Value::null())}})));
    // Column b holds 1, NULL, NULL at this point, and repeated NULLs do not stand in the way of a
    // unique index. Once built, the index is enforced for later inserts.
    ok("CREATE UNIQUE INDEX ub ON t (b)");
    EXPECT_EQ(fails(insert("t", {{num(4), num(1)}})), "duplicate key: UNIQUE value Int(1) already exists in t.b");
    // The value 4 is new to the table, so the clash is between the two rows of this one statement.
    EXPECT_FALSE(run(insert("t", {{num(4), num(4)}, {num(5), num(4)}})));
    EXPECT_EQ(sql_error("CREATE INDEX ub ON t (a)"), "index already exists: ub");
    ok("CREATE INDEX IF NOT EXISTS ub ON t (a)");
    EXPECT_EQ(sql_error("CREATE UNIQUE INDEX two ON t (a, b)"),
              "unsupported sql: multi-column UNIQUE INDEX (single column only)");
    EXPECT_EQ(sql_error("CREATE INDEX i ON missing (a)"), "no such table: missing");
    EXPECT_EQ(sql_error("CREATE INDEX i ON t (zz)"), "no such column: zz");
    ok("CREATE TABLE d (v INT)");
    // The index further down is created over rows that already exist, so the repeated 1 makes its
    // creation fail rather than a later insert.
    ASSERT_TRUE(run(insert("d", {{num(1)}, {num(2)}, {num(1)}})));
    EXPECT_EQ(sql_error("CREATE UNIQUE INDEX dv ON d (v)"),
              "duplicate key: cannot create unique index dv: column v holds duplicate value Int(1)");
    for (const char* s : {"DROP TABLE IF EXISTS missing", "DROP INDEX IF EXISTS missing", "DROP VIEW IF EXISTS missing",
                          "DROP PROCEDURE IF EXISTS missing"})
        ok(s);
    EXPECT_EQ(sql_error("DROP TABLE missing"), "no such table: missing");
    EXPECT_EQ(sql_error("DROP VIEW missing"), "no such view: missing");

    // t and d already fill the limit of 2. A new name is refused even with IF NOT EXISTS, while
    // the existing d passes, which means existence is settled before the limit is looked at.
    db_->table_limit = 2;
    EXPECT_EQ(sql_error("CREATE TABLE IF NOT EXISTS fresh (x INT)"),
              "table limit reached (2) — cannot create another table");
    ok("CREATE TABLE IF NOT EXISTS d (x INT)");
    db_->table_limit = 0;
    ok("DROP TABLE d");
    // Both the dropped table and the index created by a separate statement have to be recovered
    // from disk, not just the original CREATE TABLE.
    reopen();
    EXPECT_FALSE(db_->table_def("d"));
    EXPECT_EQ(fails(insert("t", {{num(6), num(1)}})), "duplicate key: UNIQUE value Int(1) already exists in t.b")
        << "the unique index survives a reopen";
}

TEST_F(Engine, TransactionControlAtTheTopLevel) {
    // The slot is the session's link to its transaction: BEGIN puts a key in it, later calls pass
    // the same slot in, and it is emptied when the transaction ends.
    std::optional<uint64_t> slot;
    auto begun = db_->execute("BEGIN", {}, slot);
    ASSERT_TRUE(begun) << begun.error().message();
    ASSERT_EQ(begun->size(), 1u);
    EXPECT_EQ((*begun)[0].kind, QueryOutcome::Kind::Transaction);
    ASSERT_TRUE(slot);
    // The key is copied because the next call works on the slot itself. COMMIT ends the
    // transaction within that call, and the BEGIN after it takes over the same key.
    const uint64_t key = *slot;
    ASSERT_TRUE(db_->execute("COMMIT; BEGIN", {}, slot));
    EXPECT_EQ(slot, key) << "a transaction begun in a call that came with a key keeps that key";
    ASSERT_TRUE(db_->execute("ROLLBACK", {}, slot));
    EXPECT_FALSE(slot);

    struct Case {
        const char* text;
        std::string want;
    };
    // In the first case the opening BEGIN succeeds before the second one fails. The slot must
    // still come back empty, so a failed call does not leave its transaction open.
    for (const Case& c : {Case{"BEGIN; BEGIN", "unsupported sql: nested transaction"},
                          Case{"COMMIT", "unsupported sql: COMMIT without BEGIN"},
                          Case{"ROLLBACK", "unsupported sql: ROLLBACK without BEGIN"},
                          Case{"SAVEPOINT s", "unsupported sql: SAVEPOINT outside a transaction"}}) {
        std::optional<uint64_t> s;
        auto r = db_->execute(c.text, {}, s);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_FALSE(s) << c.text;
    }
    // No transaction has this key. The whole text is refused up front, and the slot is cleared so
    // that the caller does not keep presenting a dead key.
    std::optional<uint64_t> stale = 12345;
    auto r = db_->execute("CREATE TABLE never (x INT)", {}, stale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported sql: no such transaction: 12345 (rolled back, committed, or busy)");
    EXPECT_FALSE(stale);
    EXPECT_FALSE(db_->table_def("never")) << "nothing of the text runs";

    // An error inside a transaction ends it.
    std::optional<uint64_t> tx;
    ASSERT_TRUE(db_->execute("BEGIN", {}, tx));
    auto bad = db_->execute("DROP TABLE missing", {}, tx);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(tx);

    // Autocommit statements before a failure stay.
    std::optional<uint64_t> none;
    // Outside a transaction each statement commits on its own, so the failing DROP does not take
    // back the CREATE before it.
    ASSERT_FALSE(db_->execute("CREATE TABLE kept (x INT); DROP TABLE missing", {}, none));
    EXPECT_TRUE(db_->table_def("kept"));

    // The dispatcher refuses nested transaction control.
    EXPECT_EQ(db_->parse_sql("BEGIN").value(), true);
    // This calls the executor directly, past the entry point that normally handles BEGIN and keeps
    // the slot. The executor has nowhere to put a transaction key, so it must refuse.
    auto nested = executor::execute_statement(*db_, parser::Begin{}, {});
    EXPECT_EQ(nested.error().message(), "unsupported sql: transaction control must be a top-level statement");
    EXPECT_EQ(executor::execute_statement(*db_, parser::Savepoint{"s"}, {}).error().message(),
              "unsupported sql: SAVEPOINT requires an open transaction");
}

TEST_F(Engine, IdleTransactionsExpire) {
    // One millisecond is short enough for the wait below to outlast. The limit is changed on the
    // open database and applies to the transaction begun next.
    db_->idle_limit_ms = 1;
    std::optional<uint64_t> slot;
    ASSERT_TRUE(db_->execute("BEGIN", {}, slot));
    const uint64_t key = *slot;
    const uint64_t row = 1;
    ASSERT_TRUE(db_->row_locks.acquire("t", std::span<const uint64_t>(&row, 1), 99, std::chrono::seconds(1)));
    auto start = std::chrono::steady_clock::now();
    // This spins for 2 ms on the steady clock, longer than the 1 ms limit, and is unaffected by
    // changes to the system time.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2)) {
    }
    // The late COMMIT is itself the call that reports the expiry; it must fail and not commit.
    auto r = db_->execute("COMMIT", {}, slot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "transaction " + std::to_string(key) + " expired: idle past the transaction idle timeout and rolled back");
    // The key is put into a fresh optional since execute may change the one it is given. It is set
    // again before the last try for the same reason.
    std::optional<uint64_t> again = key;
    EXPECT_EQ(db_->execute("COMMIT", {}, again).error().kind, SqlErrorKind::TransactionExpired)
        << "an expired key keeps answering expired";
    // The recorded keys run from 2^40 + 1 to 2^40 + 1024, far above the key issued here. They fill
    // the memory of expired keys, push this one out, and the answer falls back to that for an
    // unknown transaction.
    for (uint64_t k = 1; k <= 1024; ++k) db_->record_expired((uint64_t{1} << 40) + k);
    again = key;
    EXPECT_EQ(db_->execute("COMMIT", {}, again).error().kind, SqlErrorKind::Unsupported)
        << "only the 1024 largest expired keys are remembered";

    db_->idle_limit_ms = 0;
    ASSERT_TRUE(db_->execute("BEGIN", {}, slot));
    db_->sweep_expired_transactions();
    // Aborting twice checks that the second call tolerates a key that is already gone. It takes
    // the key and not the slot, so the slot stays set and the COMMIT below is answered as for an
    // unknown transaction.
    db_->abort_transaction(*slot);
    db_->abort_transaction(*slot);
    EXPECT_EQ(db_->execute("COMMIT", {}, slot).error().kind, SqlErrorKind::Unsupported);
}

// An INSERT's translation is shared by every run of its text: running it takes nothing out of it,
// with parameters, defaults or a subquery in the rows alike.
TEST_F(Engine, InsertTranslationRunsAgainUnchanged) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, s TEXT, n INT DEFAULT 7, x INT)");
    const std::string text = "INSERT INTO t (id, s, x) VALUES ($1, 'kept', 1), ($2, 'kept too', NULL)";
    // The handle is obtained once, outside the loop, so both runs execute the same shared
    // statement list. Had the first run moved the text 'kept' out of it, the second would store
    // something else.
    auto handle = db_->prepare_cached(text);
    ASSERT_TRUE(handle) << handle.error().message();
    for (int64_t first : {1, 3}) {
        std::optional<uint64_t> slot;
        // The two runs bind (1, 2) and (3, 4), giving four different keys from one translation.
        const std::vector<Value> params = {Value::integer(first), Value::integer(first + 1)};
        auto r = db_->execute_prepared(text, *handle, params, slot);
        ASSERT_TRUE(r) << r.error().message();
    }
    const std::string sub = "INSERT INTO t (id, s) VALUES (10, (SELECT s FROM t WHERE id = 1)), (11, 'x')";
    ok(sub);
    // Removing ids 10 and 11 lets the identical text run a second time without a key clash; rows 1
    // to 4 are left for the subquery and the final comparison.
    ok("DELETE FROM t WHERE id >= 10");
    ok(sub);
    auto got = sql("SELECT id, s, n, x FROM t ORDER BY id");
    ASSERT_TRUE(got) << got.error().message();
    std::string out;
    for (const Row& row : got->at(0).rows) {
        for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i].debug();
        out += "\n";
    }
    // n is absent from both column lists and takes its default 7. x has no default, so it is NULL
    // in the rows from the second INSERT.
    EXPECT_EQ(out,
              "Int(1) Text(\"kept\") Int(7) Int(1)\nInt(2) Text(\"kept too\") Int(7) Null\n"
              "Int(3) Text(\"kept\") Int(7) Int(1)\nInt(4) Text(\"kept too\") Int(7) Null\n"
              "Int(10) Text(\"kept\") Int(7) Null\nInt(11) Text(\"x\") Int(7) Null\n");
}

// A query's translation is shared by every run of its text too: a run that folds a TEXT literal
// towards its column's type or runs a subquery works on its own copy, and a plain read run from
// the shared translation itself still sees the table as it is now, after DDL as well.
TEST_F(Engine, QueryTranslationRunsAgainUnchanged) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, s TEXT)");
    ok("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    // Each call asks the cache again, as a client repeating its text would. Column names are part
    // of the output, each ended by a semicolon, and rows are preceded by a newline, so a result
    // without rows is still distinct from an error.
    auto rendered = [&](const std::string& text, std::vector<Value> params) {
        auto handle = db_->prepare_cached(text);
        if (!handle) return "error: " + handle.error().message();
        std::optional<uint64_t> slot;
        auto r = db_->execute_prepared(text, *handle, params, slot);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const auto& name : r->at(0).columns) out += name + ";";
        for (const Row& row : r->at(0).rows) {
            out += "\n";
            for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i].debug();
        }
        return out;
    };
    struct Case {
        std::string text;
        std::vector<Value> params;
        std::string want;
    };
    // The first two cases share one text with different parameters, which would give equal answers
    // if a bound value stuck to the translation. In the fourth, MAX(id) is 3 and 3 - 1 selects id
    // 2, 'b'.
    const std::vector<Case> cases = {
        {"SELECT s FROM t WHERE id = $1", {Value::integer(2)}, "s;\nText(\"b\")"},
        {"SELECT s FROM t WHERE id = $1", {Value::integer(3)}, "s;\nText(\"c\")"},
        {"SELECT s FROM t WHERE id = '2'", {}, "s;\nText(\"b\")"},
        {"SELECT s FROM t WHERE id = (SELECT MAX(id) FROM t) - $1", {Value::integer(1)}, "s;\nText(\"b\")"},
        {"SELECT s FROM t WHERE id IN (SELECT id FROM t WHERE s > $1) ORDER BY s", {Value::text("a")},
         "s;\nText(\"b\")\nText(\"c\")"},
    };
    // The second round repeats every text after all the others have run, so a translation altered
    // by its first execution would show as a changed answer.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) EXPECT_EQ(rendered(c.text, c.params), c.want) << c.text << " (run " << round + 1 << ")";
    // With id 4 stored the maximum is 4, and 4 - 1 now selects 'c'. A subquery result kept from
    // the earlier runs would still give 'b'.
    ok("INSERT INTO t VALUES (4, 'd')");
    EXPECT_EQ(rendered("SELECT s FROM t WHERE id = (SELECT MAX(id) FROM t) - $1", {Value::integer(1)}),
              "s;\nText(\"c\")")
        << "the subquery runs again on every execution";

    const std::string star = "SELECT * FROM t WHERE id = $1";
    EXPECT_EQ(rendered(star, {Value::integer(1)}), "id;s;\nInt(1) Text(\"a\")");
    // The text with the star stays the same while the table changes, so the star has to be
    // expanded against the current columns. The row stored before the change reads as 5 in the new
    // column.
    ok("ALTER TABLE t ADD COLUMN n INT DEFAULT 5");
    EXPECT_EQ(rendered(star, {Value::integer(1)}), "id;s;n;\nInt(1) Text(\"a\") Int(5)");
    ok("DROP TABLE t");
    // rfind with position 0 tests just the prefix, so any error passes here whatever its wording.
    EXPECT_EQ(rendered(star, {Value::integer(1)}).rfind("error: ", 0), 0u) << "a dropped table is not read";
    // The new table reuses the name with other columns. The old text must follow it and not the
    // definition it was first translated against.
    ok("CREATE TABLE t (id INT PRIMARY KEY, x DOUBLE)");
    ok("INSERT INTO t VALUES (1, 1.5)");
    EXPECT_EQ(rendered(star, {Value::integer(1)}), "id;x;\nInt(1) Double(1.5)");
}

TEST_F(Engine, StatementCacheLimits) {
    // Entries are looked up by exact text under the cache's own mutex. The lock ends with the
    // lambda, so it is not held while prepare_cached runs.
    auto cached = [&](const std::string& text) {
        std::lock_guard lock(db_->statement_cache.mu);
        return db_->statement_cache.map.contains(text);
    };
    std::string text = "SHOW TABLES";
    // Trailing spaces pad the text to exactly kCacheMaxText without changing its meaning. That
    // length is still cached and one character more is not, so the limit is inclusive.
    std::string exact = text + std::string(SqlDatabase::kCacheMaxText - text.size(), ' ');
    auto a = db_->prepare_cached(exact);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(cached(exact));
    EXPECT_EQ(db_->prepare_cached(exact)->get(), a->get()) << "a hit returns the stored list";
    // A text over the limit still yields a usable handle; it is merely not stored.
    ASSERT_TRUE(db_->prepare_cached(exact + " "));
    EXPECT_FALSE(cached(exact + " "));
    // A failed parse must leave no entry behind, or later lookups could meet a text without a
    // translation.
    EXPECT_FALSE(db_->prepare_cached("SELEC nonsense"));
    EXPECT_FALSE(cached("SELEC nonsense"));
    // A different number of semicolons makes every text a new key while the statement stays valid.
    // The loop ends on the map's size, not on i, because earlier entries such as the padded text
    // already count.
    for (size_t i = 0; db_->statement_cache.map.size() < SqlDatabase::kCacheMaxEntries; ++i)
        ASSERT_TRUE(db_->prepare_cached("SHOW TABLES" + std::string(i + 1, ';')));
    ASSERT_TRUE(db_->prepare_cached("BEGIN"));
    EXPECT_EQ(db_->statement_cache.map.size(), 1u) << "a full cache is emptied before the next entry";
    // The cache has dropped its reference by now, but the handle shares ownership and keeps the
    // statement list alive.
    EXPECT_FALSE((*a)->statements.empty()) << "handles from before the clearing stay usable";
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

// Assignments are pairs of column name and new value, and a nullopt where leaves the filter unset
// so that every row is updated.
parser::Update update(std::string table, std::vector<std::pair<std::string, PlanExpr>> sets,
                      std::optional<PlanExpr> where = std::nullopt) {
    parser::Update u;
    u.table = std::move(table);
    u.assignments = std::move(sets);
    u.filter = std::move(where);
    return u;
}

// With neither where nor limit the statement empties the table. The limit may be a fixed count or
// a parameter.
parser::Delete remove(std::string table, std::optional<PlanExpr> where = std::nullopt,
                      std::optional<parser::LimitValue> limit = std::nullopt) {
    parser::Delete d;
    d.table = std::move(table);
    d.filter = std::move(where);
    d.limit = limit;
    return d;
}

PlanExpr eq(PlanExpr a, PlanExpr b) { return PlanExpr::binary(parser::BinOp::Eq, std::move(a), std::move(b)); }

TEST_F(Engine, UpdateSeesTheOldRowAndKeepsKeysUnique) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT UNIQUE)");
    ASSERT_TRUE(run(insert("t", {{num(1), num(10), num(100)}, {num(2), num(20), num(200)}, {num(3), num(30), num(300)}})));
    // Both right-hand sides read the row as it was before the statement: a = 10, b = 100 becomes a
    // = 100, b = 10. Applying the assignments one after the other would leave 100 in both.
    auto swapped = run(update("t", {{"a", col("b")}, {"b", col("a")}}, eq(col("id"), num(1))));
    ASSERT_TRUE(swapped) << swapped.error().message();
    EXPECT_EQ(swapped->count, 1u);
    // Moving 1, 2, 3 to 2, 3, 4 passes through keys that are still taken until their own rows
    // move. Uniqueness therefore has to be judged on the outcome of the statement, not row by row.
    auto shifted = run(update("t", {{"id", PlanExpr::binary(parser::BinOp::Add, col("id"), num(1))}}));
    ASSERT_TRUE(shifted) << "keys that move onto keys the statement rewrites: " << shifted.error().message();
    EXPECT_EQ(rows(query(select_from("t", {star()}))),
              "Int(2) Int(100) Int(10)\nInt(3) Int(20) Int(200)\nInt(4) Int(30) Int(300)\n");
    struct Case {
        parser::Update u;
        std::string want;
    };
    std::vector<Case> cases;
    // Unlike the shift above, the row with key 2 is not rewritten here, so the clash is real.
    cases.push_back({update("t", {{"id", num(2)}}, eq(col("id"), num(3))),
                     "duplicate key: PRIMARY KEY value Int(2) already exists in t"});
    // Key 9 is not stored beforehand; the three rows collide with one another, yet the message is
    // the same as for a stored key.
    cases.push_back({update("t", {{"id", num(9)}}), "duplicate key: PRIMARY KEY value Int(9) already exists in t"});
    // After the swap and the shift, the value 10 in b belongs to the row whose id is now 2.
    cases.push_back({update("t", {{"b", num(10)}}, eq(col("id"), num(3))),
                     "duplicate key: UNIQUE value Int(10) already exists in t.b"});
    cases.push_back({update("t", {{"nosuch", num(1)}}), "no such column: nosuch"});
    cases.push_back({update("missing", {{"a", num(1)}}), "no such table: missing"});
    for (auto& c : cases) EXPECT_EQ(fails(std::move(c.u)), c.want);
    auto none = run(update("t", {{"a", num(0)}}, eq(col("id"), num(99))));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count, 0u);
    // The rows read back must show the swap and the shift, with no trace of the refused updates.
    reopen();
    EXPECT_EQ(rows(query(select_from("t", {item(col("b"))}))), "Int(10)\nInt(200)\nInt(300)\n");
}

TEST_F(Engine, DeleteLimitsAndForeignKeyActions) {
    // Three child tables point at p, one for each behaviour: keep blocks the change, casc loses
    // its rows and nul has its reference cleared. They reference ids 1, 2 and 3, so each delete
    // below triggers a single action.
    ok("CREATE TABLE p (id INT PRIMARY KEY)");
    ok("CREATE TABLE keep (id INT PRIMARY KEY, pid INT REFERENCES p(id))");
    ok("CREATE TABLE casc (id INT PRIMARY KEY, pid INT REFERENCES p(id) ON DELETE CASCADE)");
    ok("CREATE TABLE nul (id INT PRIMARY KEY, pid INT REFERENCES p(id) ON DELETE SET NULL)");
    ASSERT_TRUE(run(insert("p", {{num(1)}, {num(2)}, {num(3)}, {num(4)}, {num(5)}})));
    ASSERT_TRUE(run(insert("keep", {{num(1), num(1)}})));
    ASSERT_TRUE(run(insert("casc", {{num(1), num(2)}, {num(2), num(2)}})));
    ASSERT_TRUE(run(insert("nul", {{num(1), num(3)}})));

    EXPECT_EQ(fails(remove("p", eq(col("id"), num(1)))), "foreign key violation: 1 row(s) in keep still reference p.id = Int(1)");
    // The same reference that blocks the delete also blocks changing the parent key, since the
    // child row would point at nothing.
    EXPECT_EQ(fails(update("p", {{"id", num(10)}}, eq(col("id"), num(1)))),
              "foreign key violation: cannot change p.id from Int(1) — row(s) in keep reference it");
    // One parent row is deleted and takes two casc rows with it; the count covers p alone.
    auto cascaded = run(remove("p", eq(col("id"), num(2))));
    ASSERT_TRUE(cascaded) << cascaded.error().message();
    EXPECT_EQ(cascaded->count, 1u) << "cascaded rows are not counted";
    EXPECT_EQ(*db_->row_count("casc"), 0u);
    ASSERT_TRUE(run(remove("p", eq(col("id"), num(3)))));
    EXPECT_EQ(rows(query(select_from("nul", {star()}))), "Int(1) Null\n");

    // Ids 1, 4 and 5 are left in p. The filter selects 4 and 5, which the limit of 2 admits, and
    // id 1 remains for the final check.
    parser::LimitValue two{parser::LimitValue::Kind::Count, 2};
    auto limited = run(remove("p", PlanExpr::binary(parser::BinOp::Gt, col("id"), num(3)), two));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->count, 2u);
    parser::LimitValue param{parser::LimitValue::Kind::Param, 0};
    // The table does not exist either, yet the error is about the limit: the parameter is
    // validated before the table is looked up.
    auto bad = run(remove("missing", std::nullopt, param), {Value::integer(-1)});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "evaluation error: DELETE LIMIT parameter must be a non-negative integer, got Int(-1)");
    reopen();
    EXPECT_EQ(rows(query(select_from("p", {star()}))), "Int(1)\n");
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

TEST_F(Engine, AlterTable) {
    ok("CREATE TABLE t (id SMALLINT PRIMARY KEY, name TEXT, n INT)");
    ASSERT_TRUE(run(insert("t", {{num(1), txt("abcdef"), num(5)}})));
    struct Case {
        const char* text;
        // A "*" accepts any failure, for the conversion whose wording is not pinned down.
        std::string want;  // empty: succeeds
    };
    // The statements run in order on the same table, and later ones rely on earlier ones. Dropping
    // n fails while index tn exists and succeeds once it is gone, and the later rename collides
    // with the extra column added near the top. Changing id from SMALLINT to INT is a widening and
    // passes, while the way back is refused.
    std::vector<Case> cases = {
        {"ALTER TABLE t ADD COLUMN name TEXT", "schema mismatch: column name already exists in t"},
        {"ALTER TABLE t ADD COLUMN must INT NOT NULL", "schema mismatch: cannot add NOT NULL column must without a DEFAULT to a non-empty table"},
        {"ALTER TABLE t ADD COLUMN extra INT DEFAULT 9", ""},
        {"ALTER TABLE t DROP COLUMN id", "unsupported sql: dropping the PRIMARY KEY column"},
        {"ALTER TABLE t DROP COLUMN nope", "no such column: nope"},
        {"CREATE INDEX tn ON t (n)", ""},
        {"ALTER TABLE t DROP COLUMN n", "schema mismatch: index tn depends on column n (drop the index first)"},
        {"DROP INDEX tn", ""},
        {"ALTER TABLE t DROP COLUMN n", ""},
        {"ALTER TABLE t ADD COLUMN n TEXT", ""},
        {"ALTER TABLE t ALTER COLUMN id TYPE INT", ""},
        {"ALTER TABLE t ALTER COLUMN id TYPE SMALLINT",
         "unsupported sql: changing the type of a PRIMARY KEY / AUTO_INCREMENT / UNIQUE column (INT to SMALLINT is not a widening)"},
        {"ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(3)",
         "value too long for column \"name\": 6 characters exceeds the 3-character limit"},
        {"ALTER TABLE t ALTER COLUMN name TYPE INT", "*"},
        {"ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(10)", ""},
        {"ALTER TABLE t RENAME COLUMN name TO extra", "schema mismatch: column extra already exists in t"},
        {"ALTER TABLE t RENAME COLUMN name TO label", ""},
        {"ALTER TABLE missing ADD COLUMN x INT", "no such table: missing"},
    };
    for (const auto& c : cases) {
        std::string got = sql_error(c.text);
        if (c.want.empty()) EXPECT_EQ(got, "<succeeded>") << c.text;
        else if (c.want == "*") EXPECT_NE(got, "<succeeded>") << c.text;
        else EXPECT_EQ(got, c.want) << c.text;
    }
    reopen();
    // The existing row took the default 9 for extra. The re-added n is a new TEXT column at the
    // end, so it reads NULL and the old 5 does not return.
    EXPECT_EQ(rows(query(select_from("t", {star()}))), "Int(1) Text(\"abcdef\") Int(9) Null\n");
    auto all = run(query(select_from("t", {star()})));
    EXPECT_EQ(all->columns, (std::vector<std::string>{"id", "label", "extra", "n"}));
}

TEST_F(Engine, ForeignKeyColumnsFollowRenamesAndCannotBeDropped) {
    ok("CREATE TABLE p (id INT PRIMARY KEY, code INT UNIQUE)");
    ok("CREATE TABLE c (id INT PRIMARY KEY, pcode INT REFERENCES p(code))");
    ASSERT_TRUE(run(insert("p", {{num(1), num(10)}})));
    // The constraint protects both of its ends: neither the referencing column nor the referenced
    // one can be dropped.
    EXPECT_EQ(sql_error("ALTER TABLE c DROP COLUMN pcode"),
              "unsupported sql: dropping FOREIGN KEY column pcode (drop the foreign key first)");
    EXPECT_EQ(sql_error("ALTER TABLE p DROP COLUMN code"),
              "unsupported sql: dropping FOREIGN KEY column code (drop the foreign key first)");
    // Each side is renamed in turn, so the stored constraint has to follow both names. The message
    // in the loop shows the new ones.
    ok("ALTER TABLE c RENAME COLUMN pcode TO parent_code");
    ok("ALTER TABLE p RENAME COLUMN code TO pc");
    // The first pass checks the definition in memory and the second the one read back after a
    // reopen. The value 11 has no parent in either, so nothing is stored.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(fails(insert("c", {{num(1), num(11)}})),
                  "foreign key violation: c.parent_code = Int(11) has no matching row in p.pc")
            << "the key is still enforced after the renames, pass " << pass;
        reopen();
    }
    ASSERT_TRUE(run(insert("c", {{num(1), num(10)}})));
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

TEST_F(Engine, Sequences) {
    // This returns the single value or the error text, so successes and failures compare alike.
    // The column check is an EXPECT because a fatal assertion cannot be used in a lambda that
    // returns a string.
    auto next = [&](std::string_view text) -> std::string {
        auto r = sql(text);
        if (!r) return r.error().message();
        const auto& out = r->at(0);
        EXPECT_EQ(out.columns, std::vector<std::string>{""});
        return out.rows.at(0).at(0).debug();
    };
    // Keywords in lower case, surrounding blanks and doubled semicolons are tolerated in sequence
    // statements.
    ok("  create sequence s START WITH 10 INCREMENT BY 5;; ");
    EXPECT_EQ(next("SELECT NEXT VALUE FOR s"), "Int(10)");
    EXPECT_EQ(next("select next value for \"s\";"), "Int(15)");
    // The file holds the next value to hand out: after 10 and 15 that is 20. This is why the
    // sequence goes on from 20 after the reopen.
    EXPECT_EQ(read("sequences.json"), "{\n  \"s\": {\n    \"next\": 20,\n    \"increment\": 5\n  }\n}");
    reopen();
    EXPECT_EQ(next("SELECT NEXT VALUE FOR [s]"), "Int(20)");

    struct Case {
        const char* create;
        std::string first;
    };
    // Each case creates a again without IF NOT EXISTS and succeeds, so a plain CREATE replaces an
    // existing sequence. A start that is not a number falls back to 1; signs and parentheses are
    // accepted.
    for (const Case& c : {Case{"CREATE SEQUENCE a START WITH abc", "Int(1)"}, Case{"CREATE SEQUENCE a START WITH -5", "Int(-5)"},
                          Case{"CREATE SEQUENCE a START WITH +7", "Int(7)"}, Case{"CREATE SEQUENCE a START WITH (7)", "Int(7)"}}) {
        ok(c.create);
        EXPECT_EQ(next("SELECT NEXT VALUE FOR a"), c.first) << c.create;
    }
    ok("CREATE SEQUENCE IF NOT EXISTS a START WITH 100");
    EXPECT_EQ(next("SELECT NEXT VALUE FOR a"), "Int(8)") << "IF NOT EXISTS leaves an existing sequence alone";
    EXPECT_EQ(sql_error("SELECT NEXT VALUE FOR IF"), "unsupported sql: no such sequence: IF");
    // Sequence names are case sensitive, although the keywords around them are not.
    ok("CREATE SEQUENCE Foo");
    EXPECT_EQ(next("SELECT NEXT VALUE FOR foo"), "unsupported sql: no such sequence: foo");

    // The start is one below the largest 64-bit signed integer. The first call returns it; the
    // second fails where the next value would be that maximum, so the counter does not overflow.
    ok("CREATE SEQUENCE top START WITH 9223372036854775806");
    EXPECT_EQ(next("SELECT NEXT VALUE FOR top"), "Int(9223372036854775806)");
    EXPECT_EQ(next("SELECT NEXT VALUE FOR top"), "evaluation error: sequence top is exhausted")
        << "an exhausted sequence fails instead of repeating its last value";

    EXPECT_EQ(sql_error("CREATE SEQUENCE"), "sql parse error: CREATE SEQUENCE: missing name");
    EXPECT_EQ(sql_error("SELECT NEXT VALUE FOR"), "sql parse error: NEXT VALUE FOR: missing sequence");
    EXPECT_EQ(sql_error("SELECT NEXT VALUE FOR s FROM t"),
              "unsupported sql: SELECT NEXT VALUE FOR does not take \"FROM t\"");
    // The text is not split at the semicolon: everything after the sequence name counts as part of
    // the one statement and is refused.
    EXPECT_EQ(sql_error("CREATE SEQUENCE b; DROP TABLE x"), "unsupported sql: CREATE SEQUENCE does not take \"DROP TABLE x\"");
    ok("DROP SEQUENCE IF EXISTS nothing");
    EXPECT_EQ(sql_error("DROP SEQUENCE nothing"), "unsupported sql: no such sequence: nothing");
    ok("DROP SEQUENCE s");
    EXPECT_EQ(db_->parse_sql("SELECT NEXT VALUE FOR s").value(), false) << "sequence statements are writes";

    // A sequence statement inside a transaction leaves it open.
    std::optional<uint64_t> slot;
    ASSERT_TRUE(db_->execute("BEGIN", {}, slot));
    ASSERT_TRUE(db_->execute("SELECT NEXT VALUE FOR a", {}, slot));
    EXPECT_TRUE(slot);
    ASSERT_TRUE(db_->execute("ROLLBACK", {}, slot));
    // The sequence a gave 7 in the loop and 8 after it. The call inside the transaction took 9,
    // and since the rollback does not return it, this one gets 10.
    EXPECT_EQ(next("SELECT NEXT VALUE FOR a"), "Int(10)") << "a rolled-back transaction keeps the value consumed";
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

// Point reads answered by the primary key or an index give the rows a full scan gives, also
// across a checkpoint (index files whose entries may be stale) and for probes of another kind.
TEST_F(Engine, KeyLookupsAgreeWithScans) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, tag TEXT, v DOUBLE)");
    ok("CREATE INDEX by_tag ON t (tag)");
    // Ids run from 0 to 39, and multiples of 3 are tagged 'y', the others 'x'. The last argument
    // exists only to give execute a modifiable empty slot that lives until the call returns.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ($1, $2, $3)",
                                 std::vector<Value>{Value::integer(i), Value::text(i % 3 ? "x" : "y"), Value::real(i)},
                                 *std::make_unique<std::optional<uint64_t>>()));
    ASSERT_TRUE(db_->checkpoint_now());
    // Both changes come after the checkpoint. Index data written then still lists id 1 under 'x'
    // and still contains id 3, so a lookup has to take the later changes into account.
    ok("UPDATE t SET tag = 'y' WHERE id = 1");
    ok("DELETE FROM t WHERE id = 3");
    auto texts = [&](std::string_view q) {
        auto r = sql(q);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : r->back().rows) out += row[0].debug() + " ";
        return out;
    };
    // Both queries mean the same, but scan wraps the column in id + 0 or tag || '' so that it is
    // no longer a bare column a key or index could answer.
    struct Case {
        const char* lookup;
        const char* scan;
    };
    // The cases cover a present key, the deleted id 3, a DOUBLE probe written on the left of an
    // INT key, and the index with and without a further condition.
    for (const Case& c : {Case{"SELECT id FROM t WHERE id = 5", "SELECT id FROM t WHERE id + 0 = 5"},
                          Case{"SELECT id FROM t WHERE id = 3", "SELECT id FROM t WHERE id + 0 = 3"},
                          Case{"SELECT id FROM t WHERE 7.0 = id", "SELECT id FROM t WHERE id + 0 = 7"},
                          Case{"SELECT id FROM t WHERE tag = 'y' ORDER BY id", "SELECT id FROM t WHERE tag || '' = 'y' ORDER BY id"},
                          Case{"SELECT id FROM t WHERE tag = 'y' AND id > 20 ORDER BY id",
                               "SELECT id FROM t WHERE tag || '' = 'y' AND id > 20 ORDER BY id"}}) {
        EXPECT_EQ(texts(c.lookup), texts(c.scan)) << c.lookup;
    }
    // The comparisons above would also hold if both forms were wrong in the same way, so this one
    // pins an actual value.
    EXPECT_EQ(texts("SELECT id FROM t WHERE id = 5"), "Int(5) ");
    reopen();
    // Of the ids below 4, 0 was tagged 'y' from the start, 1 was changed to it, 2 is 'x' and 3 was
    // deleted. The reopened database has to combine the checkpoint with both later changes.
    EXPECT_EQ(texts("SELECT id FROM t WHERE tag = 'y' AND id < 4"), "Int(0) Int(1) ");
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

TEST_F(Engine, ForUpdateLocksRowsAgainstOtherWriters) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
    ok("CREATE VIEW tv AS SELECT id FROM t");
    ASSERT_TRUE(run(insert("t", {{num(1), num(10)}, {num(2), num(20)}})));
    // A short timeout makes the blocked writers below fail quickly instead of holding up the test.
    db_->lock_timeout = std::chrono::milliseconds(50);
    std::optional<uint64_t> tx;
    // No COMMIT follows, so the transaction stays open in tx and keeps its lock on the row with id
    // 1 across the next calls.
    auto locked = db_->execute("BEGIN; SELECT v FROM t WHERE id = 1 FOR UPDATE", {}, tx);
    ASSERT_TRUE(locked) << locked.error().message();
    EXPECT_EQ(locked->at(1).rows.at(0).at(0).debug(), "Int(10)");
    ASSERT_TRUE(tx);
    EXPECT_EQ(sql_error("UPDATE t SET v = 11 WHERE id = 1"),
              "lock timeout: row 1 of 't' is locked by another transaction");
    // The lock belongs to the row, not to the condition that found it: this DELETE reaches the
    // same row through v and is blocked as well.
    EXPECT_EQ(sql_error("DELETE FROM t WHERE v = 10"), "lock timeout: row 1 of 't' is locked by another transaction");
    // The other row of the table is free, which shows that the lock does not cover the whole
    // table.
    ok("UPDATE t SET v = 21 WHERE id = 2");
    ASSERT_TRUE(db_->execute("ROLLBACK", {}, tx));
    ok("UPDATE t SET v = 11 WHERE id = 1");

    struct Case {
        const char* text;
        const char* shape;
    };
    // shape is the part of the message that names the refused form. In these queries a result row
    // does not stand for exactly one lockable row of a table named in FROM.
    for (const Case& c : {Case{"SELECT a.id FROM t a JOIN t b ON a.id = b.id FOR UPDATE", "a join"},
                          Case{"SELECT v FROM t GROUP BY v FOR UPDATE", "a grouped query"},
                          Case{"SELECT DISTINCT v FROM t FOR UPDATE", "SELECT DISTINCT"},
                          Case{"SELECT count(*) FROM t FOR UPDATE", "an aggregate query"},
                          Case{"SELECT 1 FOR UPDATE", "a FROM-less SELECT"},
                          Case{"SELECT * FROM tv FOR UPDATE", "a view"}}) {
        EXPECT_EQ(sql_error(c.text), std::string("unsupported sql: FOR UPDATE on ") + c.shape +
                                         " (only a plain single-table SELECT can lock rows)")
            << c.text;
    }
    EXPECT_EQ(sql_error("SELECT * FROM missing FOR UPDATE"), "no such table: missing");
    auto mine = sql("SELECT id FROM t WHERE v > 0 FOR UPDATE");
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(mine->at(0).rows.size(), 2u);
    // An owner of 0 means that nobody holds the row. Without this release the rows would stay
    // blocked, as there is no transaction left to end.
    EXPECT_EQ(db_->row_locks.owner_of("t", 1), 0u) << "an autocommit statement's locks end with it";
}

}  // namespace
}  // namespace sql
