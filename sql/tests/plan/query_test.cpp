/*
 * Pins the translation of SQL text into plan structures for queries, INSERT, UPDATE and DELETE,
 * together with the exact messages for syntax that is refused. Text enters through parse_sql();
 * ok() unwraps the statement list, query() narrows it to one query, and select_of() or sel()
 * reaches the SELECT inside. Expressions and select lists are flattened to strings with debug()
 * and items(), so an expected tree can be written on one line. Refusals go through error_of(),
 * mostly from tables of cases. select_of() returns references into the query it is given, so tests
 * that keep such a reference hold the query in a local variable first.
 */
#include "sql/src/plan/query.h"

#include <gtest/gtest.h>

#include "sql/src/plan/cte.h"
#include "sql/src/plan/statement.h"

namespace sql::parser {
namespace {

using P = PlanExpr;

// A parse failure is recorded without ending the test, and an empty list comes back. On success
// the list is moved out of the result.
std::vector<Statement> ok(std::string_view text) {
    auto r = parse_sql(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
    return r ? std::move(*r) : std::vector<Statement>{};
}

// Returns the query by value. A caller that goes on to take references into it must store it in a
// named variable.
SelectQuery query(std::string_view text) {
    auto list = ok(text);
    // The size check comes first, so element 0 is not read from the empty list that ok() returns
    // after a failure.
    if (list.size() != 1 || !std::holds_alternative<Query>(list[0])) {
        ADD_FAILURE() << text << ": not one query";
        return {};
    }
    return std::get<Query>(list[0]).query;
}

// The reference points into b and is valid only as long as b is. On a body that is not a SELECT,
// such as a set operation or VALUES, it falls back to a static empty statement, which outlives the
// call.
const SelectStmt& select_of(const QueryBody& b) {
    static const SelectStmt empty;
    const auto* s = std::get_if<Box<SelectStmt>>(&b.node);
    if (!s) {
        ADD_FAILURE() << "body is not a SELECT";
        return empty;
    }
    // The first dereference follows the pointer from get_if, the second opens the Box.
    return **s;
}

// The SELECT of a one-SELECT query, by value.
SelectStmt sel(std::string_view text) {
    // The query is held in a local so that the reference from select_of() is still valid when the
    // return value is copied from it.
    SelectQuery q = query(text);
    return select_of(q.body);
}

// Gives the error's display text, or a fixed marker for accepted input, which lets one string
// comparison cover both outcomes.
std::string error_of(std::string_view text) {
    auto r = parse_sql(text);
    if (r) return "(accepted)";
    return r.error().message();
}

// Renders a select list in a compact form: "SELECT a, b AS x, t.*" gives "Column(a), Column(b) AS
// x, t.*". An alias is printed only when the item has one.
std::string items(const std::vector<SelectItem>& list) {
    std::string out;
    for (const auto& i : list) {
        // The output is empty only before the first item, so the separator falls between items and
        // not in front of them.
        if (!out.empty()) out += ", ";
        switch (i.kind) {
            case SelectItem::Kind::Wildcard: out += "*"; break;
            case SelectItem::Kind::QualifiedWildcard: out += i.qualifier + ".*"; break;
            case SelectItem::Kind::Expr: out += debug(i.expr) + (i.alias ? " AS " + *i.alias : ""); break;
        }
    }
    return out;
}

TEST(TranslateQuery, WorkedExample) {
    SelectQuery q = query("WITH c AS (SELECT a FROM t) SELECT * FROM c WHERE a > ? ORDER BY a DESC LIMIT 5");
    // A CTE that does not refer to itself is expanded where it is used, so nothing is left in the
    // query's own list; RecursiveCtes covers the kind that stays there.
    EXPECT_TRUE(q.ctes.empty());
    EXPECT_FALSE(q.for_update);
    // For a query that is one SELECT, ORDER BY and LIMIT belong to the SelectStmt and the query's
    // own fields stay empty. A set operation does the reverse, as the Limits test shows.
    EXPECT_TRUE(q.order_by.empty());
    EXPECT_FALSE(q.limit);
    const SelectStmt& s = select_of(q.body);
    // ASSERT stops the test here if there is no FROM item, because the following lines dereference
    // it.
    ASSERT_TRUE(s.from);
    EXPECT_EQ(s.from->name, "c");
    EXPECT_EQ(s.from->alias, "c");
    // The reference to c carries its own copy of the CTE's query, which makes it look like a
    // derived table named c.
    ASSERT_TRUE(s.from->subquery);
    const SelectStmt& inner = select_of(s.from->subquery->body);
    ASSERT_TRUE(inner.from);
    EXPECT_EQ(inner.from->name, "t");
    EXPECT_FALSE(inner.from->subquery);
    EXPECT_EQ(items(s.projection), "*");
    ASSERT_TRUE(s.filter);
    // Parameters are counted from zero: the first ? is Param(0).
    EXPECT_EQ(debug(*s.filter), "Binary(Gt, Column(a), Param(0))");
    ASSERT_EQ(s.order_by.size(), 1u);
    EXPECT_EQ(debug(s.order_by[0].expr), "Column(a)");
    EXPECT_FALSE(s.order_by[0].asc);
    EXPECT_EQ(s.limit, (LimitValue{LimitValue::Kind::Count, 5}));
    EXPECT_FALSE(s.offset);
}

TEST(TranslateQuery, SelectClauses) {
    SelectQuery q = query(
        "SELECT DISTINCT ON (a) a, b AS x, t.*, s.t.* FROM s.t AS k "
        "LEFT JOIN u ON u.id = k.id CROSS JOIN v FULL OUTER JOIN (SELECT 1, 2) AS d(p, r) ON true "
        "WHERE a > 1 GROUP BY a, b HAVING count(*) > 1 ORDER BY a LIMIT 5 OFFSET 2");
    const SelectStmt& s = select_of(q.body);
    // DISTINCT ON fills distinct_on and leaves the plain distinct flag off; the two are separate
    // fields.
    EXPECT_FALSE(s.distinct);
    ASSERT_EQ(s.distinct_on.size(), 1u);
    // Schema s is dropped from the table name, and the alias is kept beside the name instead of
    // replacing it.
    EXPECT_EQ(s.from->name, "t");
    EXPECT_EQ(s.from->alias, "k");
    ASSERT_EQ(s.joins.size(), 3u);
    EXPECT_EQ(s.joins[0].kind, JoinKind::Left);
    EXPECT_EQ(debug(s.joins[0].on), "Binary(Eq, Column(u.id), Column(k.id))");
    // CROSS JOIN has no kind of its own: it becomes an inner join whose condition is the literal
    // true.
    EXPECT_EQ(s.joins[1].kind, JoinKind::Inner);
    EXPECT_EQ(debug(s.joins[1].on), "Literal(Bool(true))");
    EXPECT_EQ(s.joins[2].kind, JoinKind::Full);
    // A derived table has no table name, so its alias d serves as the name, and the list (p, r)
    // goes to alias_columns.
    EXPECT_EQ(s.joins[2].table.name, "d");
    EXPECT_EQ(s.joins[2].table.alias_columns, (std::vector<std::string>{"p", "r"}));
    // Both t.* and s.t.* come out as t.*, since the schema part of a qualified wildcard is dropped
    // as well.
    EXPECT_EQ(items(s.projection), "Column(a), Column(b) AS x, t.*, t.*");
    EXPECT_EQ(s.group_by.size(), 2u);
    ASSERT_TRUE(s.having);
    EXPECT_EQ(s.limit, (LimitValue{LimitValue::Kind::Count, 5}));
    EXPECT_EQ(s.offset, (LimitValue{LimitValue::Kind::Count, 2}));

    SelectStmt plain = sel("SELECT 1");
    EXPECT_FALSE(plain.from);
    EXPECT_TRUE(plain.joins.empty());
    EXPECT_TRUE(sel("SELECT DISTINCT a FROM t").distinct);
    EXPECT_TRUE(sel("SELECT * FROM LATERAL (SELECT 1) AS d").from->lateral);
    // Names keep their case; FETCH FIRST n ROWS ONLY is a limit.
    EXPECT_EQ(sel("SELECT * FROM Users").from->name, "Users");
    EXPECT_EQ(sel("SELECT * FROM t FETCH FIRST 3 ROWS ONLY").limit,
              (LimitValue{LimitValue::Kind::Count, 3}));
    // NULLs sort first ascending and last descending, so spelling out that default must leave no
    // trace in the plan. The opposite placements are refused in the Refusals test.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY a NULLS FIRST"), query("SELECT a FROM t ORDER BY a"));
    EXPECT_EQ(query("SELECT a FROM t ORDER BY a DESC NULLS LAST"), query("SELECT a FROM t ORDER BY a DESC"));
    // Repeating the clause has the same effect as writing it once.
    EXPECT_EQ(query("SELECT a FROM t FOR UPDATE FOR UPDATE").for_update, true);
}

// An equality in WHERE between two sources' columns moves into the later source's inner join (so
// it runs as an equi-join), unless a RIGHT or FULL join follows it.
TEST(TranslateQuery, WhereEqualitiesJoinTheirSources) {
    // ons holds the expected condition of each join in written order, including joins that must
    // stay unchanged.
    struct Case {
        std::string sql;
        std::vector<std::string> ons;
        std::string where;  // empty: none left
    };
    // The same equality is expected in an ON when it moves and in WHERE when it stays.
    const std::string kept = "Binary(Eq, Column(a.id), Column(b.id))";
    // In the third case c.id = a.id goes to the second join, because c is the later of its two
    // sources, and a.id = b.id goes to the first. In the fourth the join already has a condition,
    // so the moved equality is added behind it with And.
    const Case cases[] = {
        {"SELECT * FROM a CROSS JOIN b WHERE a.id = b.id", {kept}, ""},
        {"SELECT * FROM a AS x CROSS JOIN b AS y WHERE y.k = x.id AND x.v > 1",
         {"Binary(Eq, Column(y.k), Column(x.id))"}, "Binary(Gt, Column(x.v), Literal(Int(1)))"},
        {"SELECT * FROM a CROSS JOIN b CROSS JOIN c WHERE c.id = a.id AND a.id = b.id",
         {kept, "Binary(Eq, Column(c.id), Column(a.id))"}, ""},
        {"SELECT * FROM a JOIN b ON a.k = b.k WHERE a.id = b.id",
         {"Binary(And, Binary(Eq, Column(a.k), Column(b.k)), " + kept + ")"}, ""},
        // Left in WHERE alone: an outer join, a RIGHT join after it, one source, no qualifier,
        // a disjunction.
        {"SELECT * FROM a LEFT JOIN b ON true WHERE a.id = b.id", {"Literal(Bool(true))"}, kept},
        {"SELECT * FROM a CROSS JOIN b RIGHT JOIN c ON c.id = b.id WHERE a.id = b.id",
         {"Literal(Bool(true))", "Binary(Eq, Column(c.id), Column(b.id))"}, kept},
        {"SELECT * FROM a CROSS JOIN b WHERE a.id = a.k", {"Literal(Bool(true))"},
         "Binary(Eq, Column(a.id), Column(a.k))"},
        {"SELECT * FROM a CROSS JOIN b WHERE id = k", {"Literal(Bool(true))"}, "Binary(Eq, Column(id), Column(k))"},
    };
    for (const auto& c : cases) {
        SelectStmt s = sel(c.sql);
        // The sizes must agree before the loop indexes s.joins by the expected list. A mismatch
        // ends the whole test, not just this case.
        ASSERT_EQ(s.joins.size(), c.ons.size()) << c.sql;
        for (size_t i = 0; i < c.ons.size(); ++i) EXPECT_EQ(debug(s.joins[i].on), c.ons[i]) << c.sql;
        EXPECT_EQ(s.filter ? debug(*s.filter) : "", c.where) << c.sql;
    }
    // Here the equality is one side of an OR. Moving it into the join would lose pairs of rows
    // that qualify through a.k = 1 alone, so the join stays unconditional and the filter remains.
    SelectStmt either = sel("SELECT * FROM a CROSS JOIN b WHERE a.id = b.id OR a.k = 1");
    EXPECT_EQ(debug(either.joins[0].on), "Literal(Bool(true))");
    EXPECT_TRUE(either.filter);
}

TEST(TranslateQuery, Limits) {
    struct Case {
        std::string limit;
        std::string want;  // "Count n", "Param n" or the error's display
    };
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; one more must be an
    // error and not wrap to 0. A leading zero does not mean octal, so 010 is ten. $3 is written
    // from one but stored from zero, as Param 2.
    std::vector<Case> cases = {
        {"+10", "Count 10"},
        {"010", "Count 10"},
        {"18446744073709551615", "Count 18446744073709551615"},
        {"?", "Param 0"},
        {"$3", "Param 2"},
        {"18446744073709551616", "sql parse error: bad LIMIT value 18446744073709551616"},
        {"1.5", "sql parse error: bad LIMIT value 1.5"},
        {"1e3", "sql parse error: bad LIMIT value 1e3"},
    };
    for (const auto& c : cases) {
        auto r = parse_sql("SELECT a FROM t LIMIT " + c.limit);
        std::string got;
        // The error text and the rendered limit share one string, so a case can expect either.
        if (!r) {
            got = r.error().message();
        } else {
            // The limit is read from the SelectStmt because the query is a single SELECT. The
            // reference stays valid for this block, since r lives until the end of the iteration.
            const auto& l = select_of(std::get<Query>((*r)[0]).query.body).limit;
            got = std::string(l->kind == LimitValue::Kind::Count ? "Count " : "Param ") + std::to_string(l->value);
        }
        EXPECT_EQ(got, c.want) << c.limit;
    }
    // A negative number is reported as an expression, while NULL and a string are reported as
    // values. OFFSET shares the LIMIT wording. Only the start of the message is pinned here.
    EXPECT_TRUE(error_of("SELECT a FROM t LIMIT -1").starts_with("unsupported sql: LIMIT expression "));
    EXPECT_TRUE(error_of("SELECT a FROM t LIMIT NULL").starts_with("unsupported sql: LIMIT value "));
    EXPECT_TRUE(error_of("SELECT a FROM t LIMIT 1 OFFSET 'a'").starts_with("unsupported sql: LIMIT value "));
    // The clauses of a set operation stay on the query.
    SelectQuery u = query("SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 5 OFFSET 2");
    EXPECT_EQ(u.order_by.size(), 1u);
    EXPECT_EQ(u.limit, (LimitValue{LimitValue::Kind::Count, 5}));
    EXPECT_EQ(u.offset, (LimitValue{LimitValue::Kind::Count, 2}));
}

TEST(TranslateQuery, Refusals) {
    struct Case {
        std::string sql;
        std::string want;
    };
    // Messages are matched in full, including the SQL fragment some of them echo, so changing how
    // a clause is printed also changes these tests. A parenthesised SELECT standing alone is
    // refused here, although the same form is accepted as a branch of a set operation.
    std::vector<Case> cases = {
        {"SELECT * FROM a, b", "unsupported sql: SELECT must reference exactly one table in FROM (use JOIN)"},
        {"SELECT * FROM (SELECT 1)", "unsupported sql: derived table without an alias (add `AS name`)"},
        {"SELECT * FROM a JOIN b USING (id)",
         "unsupported sql: JOIN ... USING (only JOIN ... ON <expr> is supported)"},
        {"SELECT * FROM a NATURAL JOIN b", "unsupported sql: NATURAL JOIN (only JOIN ... ON <expr> is supported)"},
        {"SELECT * FROM a JOIN b", "unsupported sql: a join without ON (only JOIN ... ON <expr> is supported)"},
        {"SELECT a FROM t GROUP BY ALL", "unsupported sql: GROUP BY ALL"},
        {"SELECT a FROM t ORDER BY ALL", "unsupported sql: ORDER BY ALL"},
        {"SELECT a FROM t LIMIT 1, 2", "unsupported sql: MySQL LIMIT offset,count"},
        {"SELECT a FROM t FOR SHARE", "unsupported sql: locking clause 'FOR SHARE' (only plain FOR UPDATE is supported)"},
        {"SELECT a FROM t FOR UPDATE NOWAIT",
         "unsupported sql: locking clause 'FOR UPDATE NOWAIT' (only plain FOR UPDATE is supported)"},
        {"SELECT a FROM t FOR UPDATE OF t",
         "unsupported sql: locking clause 'FOR UPDATE OF t' (only plain FOR UPDATE is supported)"},
        {"SELECT 1 UNION SELECT 2 FOR UPDATE", "unsupported sql: FOR UPDATE on a set operation or VALUES"},
        {"SELECT 1 UNION SELECT 2 FOR SHARE",
         "unsupported sql: locking clause 'FOR SHARE' (only plain FOR UPDATE is supported)"},
        {"(SELECT 1)", "unsupported sql: query body (SELECT 1)"},
        {"SELECT * FROM d RIGHT JOIN LATERAL (SELECT 1) AS x ON true", "unsupported sql: RIGHT/FULL JOIN LATERAL"},
        // The ON expression is translated before the LATERAL check, so its error comes first.
        {"SELECT * FROM d RIGHT JOIN LATERAL (SELECT 1) AS x ON a <=> b",
         "unsupported sql: operator <=>"},
        {"SELECT DISTINCT ON () a FROM t", "unsupported sql: DISTINCT ON () with no expressions"},
        {"SELECT (a).* FROM t", "unsupported sql: expr.* wildcard"},
        // Clauses whose loss would change the result.
        {"SELECT TOP 5 a FROM t", "unsupported sql: TOP (use LIMIT)"},
        {"SELECT a FROM t QUALIFY a > 1", "unsupported sql: QUALIFY"},
        {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported sql: GROUP BY ... WITH ROLLUP / CUBE / TOTALS"},
        {"SELECT * EXCLUDE (a) FROM t", "unsupported sql: wildcard options in * EXCLUDE (a)"},
        {"SELECT a FROM t ORDER BY a NULLS LAST",
         "unsupported sql: ORDER BY a NULLS LAST (NULLs sort first ascending, last descending)"},
        {"SELECT a FROM t ORDER BY a DESC NULLS FIRST",
         "unsupported sql: ORDER BY a DESC NULLS FIRST (NULLs sort first ascending, last descending)"},
        {"SELECT a FROM t FETCH FIRST 10 PERCENT ROWS ONLY", "unsupported sql: FETCH FIRST ... PERCENT / WITH TIES"},
        {"SELECT a FROM t LIMIT 1 FETCH FIRST 2 ROWS ONLY", "unsupported sql: LIMIT together with FETCH FIRST"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
    // For these only the beginning of the message is checked; the text after it is left open.
    EXPECT_TRUE(error_of("SELECT * FROM a LEFT SEMI JOIN b ON true").starts_with("unsupported sql: LEFT SEMI JOIN"));
    EXPECT_TRUE(error_of("SELECT * FROM unnest(x) AS u").starts_with("unsupported sql: FROM item "));
    EXPECT_TRUE(error_of("SELECT * FROM f(1)").starts_with("unsupported sql: FROM item "));
    EXPECT_TRUE(error_of("SELECT * FROM t TABLESAMPLE BERNOULLI (10)").starts_with("unsupported sql: FROM item "));
}

// '?'s are numbered as written, whatever order the clauses are translated in: a driver binds
// its values in written order.
TEST(TranslateQuery, PlaceholdersFollowWrittenOrder) {
    // The WHERE placeholder comes first in the text and gets 0; the one in LIMIT gets 1.
    SelectQuery q = query("SELECT a FROM t WHERE b = ? ORDER BY c LIMIT ?");
    const SelectStmt& s = select_of(q.body);
    EXPECT_EQ(debug(*s.filter), "Binary(Eq, Column(b), Param(0))");
    EXPECT_EQ(s.limit, (LimitValue{LimitValue::Kind::Param, 1}));

    // The select list is written before the join, so its ? is Param(0) and the one in ON is
    // Param(1).
    SelectQuery j = query("SELECT ?, a FROM t JOIN u ON u.x = ?");
    const SelectStmt& js = select_of(j.body);
    EXPECT_EQ(debug(js.projection[0].expr), "Param(0)");
    EXPECT_EQ(debug(js.joins[0].on), "Binary(Eq, Column(u.x), Param(1))");
}

TEST(TranslateQuery, SetOperationsAndValues) {
    SelectQuery q = query("SELECT 1 UNION ALL SELECT 2");
    const auto* op = std::get_if<QueryBody::SetOp>(&q.body.node);
    // The pointer is checked before use: get_if gives null if the body is not a set operation.
    ASSERT_TRUE(op);
    EXPECT_EQ(op->op, SetOpKind::Union);
    EXPECT_TRUE(op->all);
    // The value is read out of a temporary query inside one full expression, so no reference
    // outlives it.
    EXPECT_FALSE(std::get<QueryBody::SetOp>(query("SELECT 1 UNION DISTINCT SELECT 2").body.node).all);
    // DISTINCT is the default for UNION, and writing it must give an identical plan.
    EXPECT_EQ(query("SELECT 1 UNION DISTINCT SELECT 2"), query("SELECT 1 UNION SELECT 2"));
    EXPECT_EQ(std::get<QueryBody::SetOp>(query("SELECT 1 INTERSECT ALL SELECT 2").body.node).op,
              SetOpKind::Intersect);
    EXPECT_EQ(std::get<QueryBody::SetOp>(query("SELECT 1 EXCEPT SELECT 2").body.node).op, SetOpKind::Except);
    // Left-nested grouping is kept.
    SelectQuery three = query("SELECT 1 UNION SELECT 2 UNION SELECT 3");
    // The text groups as (1 UNION 2) UNION 3, so the left side of the outer operation is itself a
    // set operation. The grouping matters once operators or ALL are mixed.
    const auto& outer = std::get<QueryBody::SetOp>(three.body.node);
    EXPECT_TRUE(std::holds_alternative<QueryBody::SetOp>(outer.left->node));
    // A parenthesised branch without clauses is its body.
    EXPECT_EQ(query("(SELECT a FROM t) UNION SELECT 1"), query("SELECT a FROM t UNION SELECT 1"));
    // VALUES is a query body in its own right, with one expression list per row.
    SelectQuery v = query("VALUES (1, 2), (3, ?)");
    const auto& rows = std::get<QueryBody::Values>(v.body.node).rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(debug(rows[1][1]), "Param(0)");

    struct Case {
        std::string sql;
        std::string want;
    };
    // Branches with their own ORDER BY, LIMIT, WITH or FOR UPDATE are refused instead of losing
    // the clause. FETCH FIRST is reported like LIMIT. In the last case the rows have widths 2 and
    // 1; INSERT, by contrast, accepts such rows at this stage.
    std::vector<Case> cases = {
        {"(SELECT a FROM t ORDER BY a LIMIT 1) UNION SELECT 1",
         "unsupported sql: ORDER BY / LIMIT inside a set-operation branch"},
        {"(SELECT a FROM t FETCH FIRST 1 ROWS ONLY) UNION SELECT 1",
         "unsupported sql: ORDER BY / LIMIT inside a set-operation branch"},
        {"(WITH c AS (SELECT 1) SELECT * FROM c) UNION SELECT 1",
         "unsupported sql: WITH inside a set-operation branch"},
        {"(SELECT a FROM t FOR UPDATE) UNION SELECT 1", "unsupported sql: FOR UPDATE inside a set-operation branch"},
        {"SELECT 1 MINUS SELECT 2", "unsupported sql: set operation MINUS"},
        {"SELECT a FROM t UNION BY NAME SELECT a FROM u", "unsupported sql: UNION quantifier BY NAME"},
        {"SELECT a FROM t EXCEPT ALL BY NAME SELECT a FROM u", "unsupported sql: EXCEPT quantifier ALL BY NAME"},
        {"VALUES (1, 2), (3)", "unsupported sql: VALUES rows with different widths"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
}

TEST(TranslateQuery, CommonTableExpressions) {
    // Column lists and aliases.
    TableRef k = *sel("WITH c(x) AS (SELECT 1) SELECT * FROM c AS k").from;
    // The alias k replaces the CTE's name in both fields, and the column list (x) travels with the
    // reference as alias_columns.
    EXPECT_EQ(k.name, "k");
    EXPECT_EQ(k.alias, "k");
    EXPECT_EQ(k.alias_columns, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(sel("WITH c AS (SELECT 1) SELECT * FROM c").from->alias_columns.empty());
    // Case-sensitive names: C is a table.
    EXPECT_FALSE(sel("WITH c AS (SELECT 1) SELECT * FROM C").from->subquery);
    // Inside a scalar subquery, a join ON, HAVING and a VALUES row.
    SelectQuery sub = query("WITH c AS (SELECT 1 AS a) SELECT (SELECT count(*) FROM c)");
    const auto& item = select_of(sub.body).projection[0].expr;
    // Checked first because the next line dereferences the same pointer.
    ASSERT_TRUE(item.as<P::Subquery>());
    EXPECT_TRUE(select_of(item.as<P::Subquery>()->query->body).from->subquery);
    // CTE names are visible inside the cells of a VALUES body too, here through a scalar subquery.
    SelectQuery vals = query("WITH c AS (SELECT 1 AS a) VALUES ((SELECT a FROM c))");
    const auto& cell = std::get<QueryBody::Values>(vals.body.node).rows[0][0];
    EXPECT_TRUE(select_of(cell.as<P::Subquery>()->query->body).from->subquery);
    // The inner CTE shadows the outer one; the first of two equal names wins.
    SelectQuery shadow = query("WITH c AS (SELECT 1) SELECT * FROM (WITH c AS (SELECT 2) SELECT * FROM c) AS d");
    // Two steps down: the outer FROM is d, and d's own SELECT reads c. The body of that c must be
    // SELECT 2, the inner definition.
    const SelectStmt& d = select_of(select_of(shadow.body).from->subquery->body);
    EXPECT_EQ(debug(select_of(d.from->subquery->body).projection[0].expr), "Literal(Int(2))");
    // A repeated CTE name is not an error. The reference resolves to the first definition, hence
    // the literal 1.
    SelectQuery twice = query("WITH c AS (SELECT 1), c AS (SELECT 2) SELECT * FROM c");
    EXPECT_EQ(debug(select_of(select_of(twice.body).from->subquery->body).projection[0].expr), "Literal(Int(1))");
    // A CTE sees only the ones before it.
    SelectQuery order = query("WITH x AS (SELECT * FROM y), y AS (SELECT 1) SELECT * FROM x");
    // When x is translated y is not yet defined, so y stays a plain table name without a subquery,
    // even though a CTE of that name follows.
    const SelectStmt& x = select_of(select_of(order.body).from->subquery->body);
    EXPECT_EQ(x.from->name, "y");
    EXPECT_FALSE(x.from->subquery);
}

TEST(TranslateQuery, RecursiveCtes) {
    SelectQuery r = query("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r");
    // A self-referencing CTE cannot be replaced by a copy of itself, so it stays in the query's
    // list, and the FROM item refers to it by name with no subquery attached.
    ASSERT_EQ(r.ctes.size(), 1u);
    EXPECT_EQ(r.ctes[0].name, "r");
    EXPECT_EQ(r.ctes[0].columns, (std::vector<std::string>{"n"}));
    EXPECT_TRUE(r.ctes[0].union_all);
    EXPECT_EQ(select_of(r.body).from->name, "r");
    EXPECT_FALSE(select_of(r.body).from->subquery);
    // Without a self-reference it is an ordinary CTE.
    SelectQuery plain = query("WITH RECURSIVE c AS (SELECT 1) SELECT * FROM c");
    // The RECURSIVE keyword alone changes nothing; the CTE is expanded in place like any other.
    EXPECT_TRUE(plain.ctes.empty());
    EXPECT_TRUE(select_of(plain.body).from->subquery);
    // a UNION b UNION c: the anchor is (a UNION b).
    SelectQuery three = query(
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT 2 UNION SELECT n FROM r) SELECT * FROM r");
    // The last UNION splits the body: its left side, (SELECT 1 UNION SELECT 2), is the anchor, and
    // its right side is the recursive term.
    EXPECT_TRUE(std::holds_alternative<QueryBody::SetOp>(three.ctes[0].anchor.node));

    struct Case {
        std::string sql;
        std::string want;
    };
    // In the fourth case the grouping is (r UNION 1) UNION r, so the left side, which is the
    // anchor, already reads r. A body with no UNION at the top, or with INTERSECT there, cannot be
    // split into anchor and recursive term.
    std::vector<Case> cases = {
        {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT n FROM r ORDER BY 1) SELECT * FROM r",
         "unsupported sql: ORDER BY / LIMIT / OFFSET in a recursive CTE body"},
        {"WITH RECURSIVE r AS (SELECT n FROM r INTERSECT SELECT 1) SELECT * FROM r",
         "unsupported sql: recursive CTE r must be `anchor UNION [ALL] recursive-term`"},
        {"WITH RECURSIVE r AS (SELECT n FROM r) SELECT * FROM r",
         "unsupported sql: recursive CTE r must be `anchor UNION [ALL] recursive-term`"},
        {"WITH RECURSIVE r AS (SELECT n FROM r UNION SELECT 1 UNION SELECT n FROM r) SELECT * FROM r",
         "unsupported sql: recursive CTE r: self-reference in the anchor (first UNION arm)"},
        {"WITH RECURSIVE r AS (WITH RECURSIVE q AS (SELECT 1 UNION SELECT 1 FROM q) "
         "SELECT 1 UNION SELECT 1 FROM r) SELECT * FROM r",
         "unsupported sql: nested WITH RECURSIVE inside a recursive CTE body"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
}

// Each CTE read twice doubles the plan: thirty of them would be a billion nodes.
TEST(TranslateQuery, ChainedCteCopiesAreCapped) {
    // Level i holds two copies of level i - 1, so c19 alone would contain 2^19 = 524288 copies of
    // c0, which is past the cap of 500000 even at one node each.
    std::string sql = "WITH c0 AS (SELECT 1 AS a)";
    for (int i = 1; i <= 30; ++i)
        sql += ", c" + std::to_string(i) + " AS (SELECT x.a FROM c" + std::to_string(i - 1) + " AS x JOIN c" +
               std::to_string(i - 1) + " AS y ON true)";
    sql += " SELECT * FROM c30";
    // The text itself is short, so the cap has to count the expanded plan and not the input.
    EXPECT_EQ(error_of(sql), "unsupported sql: query plan too large (its CTE copies pass 500000 nodes)");
    // A few levels are fine.
    std::string small = "WITH c0 AS (SELECT 1 AS a), c1 AS (SELECT x.a FROM c0 AS x JOIN c0 AS y ON true) "
                        "SELECT * FROM c1";
    EXPECT_EQ(error_of(small), "(accepted)");
}

// Operator and set-operation chains nest without parentheses; translation, binding and
// evaluation recurse once per level, so a chain past the cap is refused, not a stack overflow.
TEST(TranslateQuery, DeepChainsAreCapped) {
    // Chained operators group to the left, so 1+1+1 is (1+1)+1 and 20000 additions give about
    // 20000 levels. UNION nests the same way, and both must hit the same refusal.
    std::string sum = "SELECT 1", unions = "SELECT 1";
    for (int i = 0; i < 20000; ++i) sum += "+1";
    for (int i = 0; i < 20000; ++i) unions += " UNION SELECT 1";
    const std::string refusal = "unsupported sql: expression or query nested deeper than 500 levels";
    EXPECT_EQ(error_of(sum), refusal);
    EXPECT_EQ(error_of(unions), refusal);
    // 400 additions stay below the cap of 500, which shows that moderately long chains still pass.
    std::string ok_sum = "SELECT 1";
    for (int i = 0; i < 400; ++i) ok_sum += "+1";
    EXPECT_EQ(error_of(ok_sum), "(accepted)");
}

TEST(TranslateQuery, Exists) {
    // A grouped or aggregating subquery keeps its shape inside a derived table.
    SelectQuery g = query("SELECT EXISTS (SELECT a FROM t GROUP BY a)");
    // EXISTS has no node of its own: it is expressed as 1 IN (a subquery that selects 1), which is
    // true when the subquery yields at least one row.
    const auto* in = select_of(g.body).projection[0].expr.as<P::InSubquery>();
    ASSERT_TRUE(in);
    EXPECT_EQ(debug(*in->expr), "Literal(Int(1))");
    const SelectStmt& wrap = select_of(in->query->body);
    // The wrapper selects 1 from a derived table called __exists, and the original SELECT sits
    // unchanged inside it with its GROUP BY.
    EXPECT_EQ(items(wrap.projection), "Literal(Int(1))");
    EXPECT_EQ(wrap.from->name, "__exists");
    EXPECT_EQ(wrap.from->alias, "__exists");
    EXPECT_EQ(select_of(wrap.from->subquery->body).group_by.size(), 1u);
    // max() over no rows still yields one row: the aggregate must stay.
    SelectQuery m = query("SELECT EXISTS (SELECT max(x) FROM t WHERE false)");
    // With max(x) replaced by 1, WHERE false would leave no rows and EXISTS would turn from true
    // to false.
    const auto* min = select_of(m.body).projection[0].expr.as<P::InSubquery>();
    EXPECT_EQ(select_of(min->query->body).from->name, "__exists");
    // DISTINCT matters only when OFFSET skips distinct rows.
    SelectQuery d = query("SELECT EXISTS (SELECT DISTINCT a FROM t OFFSET 1)");
    EXPECT_EQ(select_of(select_of(d.body).projection[0].expr.as<P::InSubquery>()->query->body).from->name, "__exists");
    // Without OFFSET, removing duplicates can never turn some rows into none, so the subquery
    // reads t directly with no wrapper.
    SelectQuery d2 = query("SELECT EXISTS (SELECT DISTINCT a FROM t)");
    EXPECT_EQ(select_of(select_of(d2.body).projection[0].expr.as<P::InSubquery>()->query->body).from->name, "t");
    // Otherwise the select list becomes 1.
    SelectQuery n = query("SELECT NOT EXISTS (SELECT * FROM t WHERE c)");
    // NOT is folded into the node's negated flag, so the expression itself is still an InSubquery.
    const auto* nin = select_of(n.body).projection[0].expr.as<P::InSubquery>();
    ASSERT_TRUE(nin);
    EXPECT_TRUE(nin->negated);
    EXPECT_EQ(items(select_of(nin->query->body).projection), "Literal(Int(1))");
    EXPECT_EQ(select_of(nin->query->body).from->name, "t");
    // IN (subquery).
    SelectQuery i = query("SELECT a FROM t WHERE a NOT IN (SELECT b FROM u)");
    // An IN written by the user keeps its own left operand, here Column(a), where EXISTS puts the
    // literal 1.
    const auto* sub = select_of(i.body).filter->as<P::InSubquery>();
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->negated);
    EXPECT_EQ(debug(*sub->expr), "Column(a)");
}

TEST(TranslateDml, Insert) {
    auto list = ok("INSERT INTO s.t (a, \"B\") VALUES (1, 2), (3)");
    auto* ins = std::get_if<Insert>(&list[0]);
    ASSERT_TRUE(ins);
    // The schema is dropped, as in SELECT. The quoted column below loses its quotes and keeps its
    // capital letter.
    EXPECT_EQ(ins->table, "t");
    EXPECT_EQ(ins->columns, (std::vector<std::string>{"a", "B"}));
    ASSERT_EQ(ins->rows.size(), 2u);
    // The second row has one value for two columns. Translation keeps it as written and does not
    // compare row widths with the column list.
    EXPECT_EQ(ins->rows[1].size(), 1u);
    // No RETURNING clause is an absent value, which differs from an empty list.
    EXPECT_FALSE(ins->returning);
    // '?'s in written order: VALUES before RETURNING.
    auto ret = ok("INSERT INTO t VALUES (?) RETURNING ?, *");
    auto& r = std::get<Insert>(ret[0]);
    EXPECT_EQ(debug(r.rows[0][0]), "Param(0)");
    EXPECT_EQ(items(*r.returning), "Param(1), *");

    struct Case {
        std::string sql;
        std::string want;
    };
    // A source that is not a plain VALUES list counts as INSERT ... SELECT, even VALUES joined by
    // UNION, while DEFAULT VALUES and SET are reported as lacking VALUES. DO UPDATE without
    // conflict columns is the one case here with a parse error instead of an unsupported feature.
    std::vector<Case> cases = {
        {"INSERT INTO t SELECT * FROM u", "unsupported sql: INSERT ... SELECT"},
        // Conflict clauses other than ON CONFLICT (cols) are refused by name, never run as the
        // plain INSERT.
        {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO NOTHING",
         "unsupported sql: INSERT ... ON CONFLICT ON CONSTRAINT (name the key's columns instead)"},
        {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 1",
         "sql parse error: ON CONFLICT DO UPDATE requires inference specification or constraint name"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET a = (SELECT 1)",
         "unsupported sql: subqueries in ON CONFLICT DO UPDATE"},
        {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 1 WHERE count(*) > 1",
         "unsupported sql: aggregate or window functions in ON CONFLICT DO UPDATE"},
        {"INSERT OR IGNORE INTO t VALUES (1)", "unsupported sql: INSERT OR IGNORE"},
        {"REPLACE INTO t VALUES (1)", "unsupported sql: REPLACE INTO"},
        {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2", "unsupported sql: INSERT ... ON DUPLICATE KEY UPDATE"},
        {"INSERT INTO t VALUES (1) UNION VALUES (2)", "unsupported sql: INSERT ... SELECT"},
        {"INSERT INTO t DEFAULT VALUES", "unsupported sql: INSERT without VALUES"},
        {"INSERT INTO t SET a = 1", "unsupported sql: INSERT without VALUES"},
        {"INSERT INTO t VALUES (1), (2) LIMIT 1", "unsupported sql: ORDER BY / LIMIT / OFFSET on INSERT ... VALUES"},
        {"INSERT INTO t VALUES (1 <=> 2)", "unsupported sql: operator <=>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
    EXPECT_TRUE(error_of("INSERT INTO TABLE FUNCTION f(1) VALUES (1)").starts_with("unsupported sql: INSERT INTO TABLE FUNCTION"));
}

TEST(TranslateDml, UpdateAndDelete) {
    // The assignment target t.a is reduced to the column name a, even though the table is aliased
    // as x. The filter keeps its qualifier, and placeholders run from SET into WHERE.
    auto u = ok("UPDATE t AS x SET t.a = 1, b = ? WHERE x.b = ? RETURNING a");
    auto& up = std::get<Update>(u[0]);
    EXPECT_EQ(up.table, "t");
    EXPECT_EQ(up.alias, "x");
    ASSERT_EQ(up.assignments.size(), 2u);
    EXPECT_EQ(up.assignments[0].first, "a");
    EXPECT_EQ(debug(up.assignments[1].second), "Param(0)");
    EXPECT_EQ(debug(*up.filter), "Binary(Eq, Column(x.b), Param(1))");
    EXPECT_EQ(items(*up.returning), "Column(a)");

    // DELETE accepts a LIMIT and stores it in the same form as SELECT does. With no alias written,
    // the field is absent and not filled with the table name.
    auto d = ok("DELETE FROM s.t WHERE a = 1 LIMIT 10");
    auto& del = std::get<Delete>(d[0]);
    EXPECT_EQ(del.table, "t");
    EXPECT_FALSE(del.alias);
    EXPECT_EQ(del.limit, (LimitValue{LimitValue::Kind::Count, 10}));
    EXPECT_TRUE(del.filter);
    // Naming the target before FROM is accepted when it is the same table, and gives an identical
    // plan; a different name is refused below.
    EXPECT_EQ(ok("DELETE t FROM t WHERE a = 1"), ok("DELETE FROM t WHERE a = 1"));

    struct Case {
        std::string sql;
        std::string want;
    };
    // Clauses that bring in a second table, such as FROM, USING or JOIN, are refused and not
    // ignored. A negative LIMIT fails with the same kind of message as in a SELECT.
    std::vector<Case> cases = {
        {"UPDATE t SET (a, b) = (1, 2)", "unsupported sql: tuple assignment"},
        {"UPDATE t SET a = 1 FROM u", "unsupported sql: UPDATE ... FROM"},
        {"UPDATE t JOIN u ON true SET a = 1", "unsupported sql: JOIN not allowed here"},
        {"DELETE FROM t ORDER BY a LIMIT 1", "unsupported sql: DELETE ... ORDER BY"},
        {"DELETE FROM a, b", "unsupported sql: DELETE from multiple tables"},
        {"DELETE FROM a JOIN b ON a.id = b.id", "unsupported sql: JOIN not allowed here"},
        {"DELETE FROM (SELECT 1) AS s", "unsupported sql: subquery not allowed here"},
        {"DELETE FROM t LIMIT -1", "unsupported sql: LIMIT expression -1"},
        // Rows of another table would decide what is deleted.
        {"DELETE FROM t USING u WHERE t.id = u.id", "unsupported sql: DELETE ... USING"},
        {"DELETE t1 FROM t2 WHERE a = 1", "unsupported sql: DELETE t1 FROM another table"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace sql::parser
