/*
 * Checks which SQL text parse accepts, what tree it builds and how to_sql prints that tree. The
 * table tests go through check_display, which prints the parsed input, compares it with the
 * expected text, then parses the printed text and compares the two trees. Rejected input goes
 * through parse_error, which hands back the message for closer checks. Where printed text can't
 * show a property, such as grouping, quote style, error kind or nesting depth, tests look at the
 * tree, the debug dump or the error directly. The tests share no state, so they can run alone and
 * in any order.
 */
#include "sql/src/syntax/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/display.h"

namespace sql::syntax {
namespace {

// The helper returns a value, so it can't use the ASSERT macros, which need a void function. It
// records a non-fatal failure and hands back an empty vector instead; a caller that indexes the
// result must check its size first, as StatementSplitting does.
std::vector<Statement> parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << "\n  error: " << (r ? "" : r.error().message);
  return r ? std::move(*r) : std::vector<Statement>{};
}

// Demands exactly one statement. Text that fails to parse reports two failures, the parse error
// and then a size of 0 instead of 1, and yields a default-built Statement so that the caller still
// gets an object.
Statement one(std::string_view text) {
  auto v = parse_ok(text);
  EXPECT_EQ(v.size(), 1u) << text;
  return v.empty() ? Statement{} : std::move(v[0]);
}

// Returns an empty string when the text unexpectedly parses. The check inside has already failed
// the test by then, so callers that only want rejection checked may ignore the result.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  // Text without a statement, such as ;;, parses to an empty vector, so the failure message must
  // check for a first element before printing it.
  EXPECT_FALSE(r.has_value()) << text << " parsed as " << (r && !r->empty() ? to_sql((*r)[0]) : "");
  return r ? "" : r.error().message;
}

// Each statement is displayed as expected, and the display parses back to an equal tree.
struct Shown {
  // Both views point at text owned elsewhere. The tables use string literals, which live as long
  // as the program; a std::string viewed here must outlive the check_display call.
  std::string_view input;
  // Differs from the input wherever printing normalises: d e is shown as d AS e, inner join as
  // JOIN and != as <>, while names keep the case they were typed in.
  std::string_view display;
};

// A mismatch in the shown text is non-fatal, so the round trip is still tried and the next case
// still runs. A failed ASSERT leaves this function only: the rest of the table is skipped, but the
// calling test carries on, for instance into its loop of malformed texts.
void check_display(const std::vector<Shown>& cases) {
  for (const auto& c : cases) {
    Statement s = one(c.input);
    std::string shown = to_sql(s);
    EXPECT_EQ(shown, c.display) << "input: " << c.input;
    auto again = parse(shown);
    ASSERT_TRUE(again.has_value()) << shown << ": " << again.error().message;
    ASSERT_EQ(again->size(), 1u);
    // Comparing trees catches what matching text can't. Take select - -1: the display must keep
    // the space between the minus signs, because --1 would read back as the start of a comment and
    // the operand would be lost.
    EXPECT_TRUE((*again)[0] == s) << "round trip changed the tree: " << shown;
  }
}

// The tree keeps spellings that mean the same thing apart: UNION and UNION DISTINCT print as
// typed, MINUS isn't folded into EXCEPT, and LIMIT 5, 10 isn't rewritten with OFFSET. Grouping
// elements are normalised instead: ROLLUP takes a list of column lists, so the lone a in ROLLUP
// (a, (b, c)) is printed as (a). Locking clauses form a list too, which is why FOR UPDATE FOR
// UPDATE keeps both entries.
TEST(Parser, QueryForms) {
  check_display({
      {"select 1", "SELECT 1"},
      {"select a, b as c, d e from t", "SELECT a, b AS c, d AS e FROM t"},
      {"select distinct a from s.t x where a>1", "SELECT DISTINCT a FROM s.t AS x WHERE a > 1"},
      {"select distinct on (a, b) a from t", "SELECT DISTINCT ON (a, b) a FROM t"},
      {"select all a from t", "SELECT ALL a FROM t"},
      {"select * exclude (a) from t", "SELECT * EXCLUDE (a) FROM t"},
      {"select t.* except (a), s.t.* from t", "SELECT t.* EXCEPT (a), s.t.* FROM t"},
      {"select * replace (a + 1 as a) rename (b as c) from t", "SELECT * REPLACE (a + 1 AS a) RENAME (b AS c) FROM t"},
      {"select (a).* from t", "SELECT (a).* FROM t"},
      {"select 1 union select 2 union all select 3", "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3"},
      {"select 1 union distinct select 2 except all select 3 minus select 4",
       "SELECT 1 UNION DISTINCT SELECT 2 EXCEPT ALL SELECT 3 MINUS SELECT 4"},
      {"select a from t union by name select a from u", "SELECT a FROM t UNION BY NAME SELECT a FROM u"},
      {"(select a from t order by a limit 1) union select 1", "(SELECT a FROM t ORDER BY a LIMIT 1) UNION SELECT 1"},
      {"values (1, 2), (3, 4)", "VALUES (1, 2), (3, 4)"},
      {"values row(1), row(2)", "VALUES ROW(1), ROW(2)"},
      {"table t", "TABLE t"},
      {"with c(x) as (select 1), d as materialized (select 2) select * from c",
       "WITH c (x) AS (SELECT 1), d AS MATERIALIZED (SELECT 2) SELECT * FROM c"},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 5) select * from r",
       "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r"},
      {"select a from t order by a desc nulls first, b asc limit 10 offset 5",
       "SELECT a FROM t ORDER BY a DESC NULLS FIRST, b ASC LIMIT 10 OFFSET 5"},
      {"select a from t order by all", "SELECT a FROM t ORDER BY ALL"},
      {"select a from t limit 5, 10", "SELECT a FROM t LIMIT 5, 10"},
      {"select a from t limit 1 by a", "SELECT a FROM t LIMIT 1 BY a"},
      {"select a from t offset 2 rows fetch first 3 rows only", "SELECT a FROM t OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY"},
      {"select a from t fetch next row with ties", "SELECT a FROM t FETCH NEXT ROW WITH TIES"},
      {"select a from t for update for update", "SELECT a FROM t FOR UPDATE FOR UPDATE"},
      {"select a from t for share of t nowait for update skip locked",
       "SELECT a FROM t FOR SHARE OF t NOWAIT FOR UPDATE SKIP LOCKED"},
      {"select a, count(*) from t group by a with rollup having count(*) > 1",
       "SELECT a, count(*) FROM t GROUP BY a WITH ROLLUP HAVING count(*) > 1"},
      {"select a from t group by all", "SELECT a FROM t GROUP BY ALL"},
      {"select a from t group by rollup (a, (b, c)), cube (a), grouping sets ((a), ())",
       "SELECT a FROM t GROUP BY ROLLUP ((a), (b, c)), CUBE ((a)), GROUPING SETS ((a), ())"},
      {"select sum(x) over w from t window w as (partition by a order by b)",
       "SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY a ORDER BY b)"},
  });
}

// INNER and OUTER add nothing to the join kind and are dropped from the display. A join without ON
// parses, and so does ON 1, since whether a condition makes sense isn't decided here. An opening
// parenthesis after FROM is ambiguous: (a join b on true) is a nested join, but ((select 1) union
// (select 2)) is a subquery whose first operand has its own parentheses, so the first parenthesis
// alone can't settle it.
TEST(Parser, FromItemsAndJoins) {
  check_display({
      {"select * from a, b", "SELECT * FROM a, b"},
      {"select * from a cross join b", "SELECT * FROM a CROSS JOIN b"},
      {"select * from a join b on a.x = b.x inner join c on true", "SELECT * FROM a JOIN b ON a.x = b.x JOIN c ON TRUE"},
      {"select * from a left outer join b on 1 right join c on 2 full outer join d on 3",
       "SELECT * FROM a LEFT JOIN b ON 1 RIGHT JOIN c ON 2 FULL JOIN d ON 3"},
      {"select * from a join b using (id) natural join c", "SELECT * FROM a JOIN b USING (id) NATURAL JOIN c"},
      {"select * from a left semi join b on x left anti join c on y", "SELECT * FROM a LEFT SEMI JOIN b ON x LEFT ANTI JOIN c ON y"},
      {"select * from a join b", "SELECT * FROM a JOIN b"},
      {"select * from a cross apply f(a.x) outer apply g(1)", "SELECT * FROM a CROSS APPLY f(a.x) OUTER APPLY g(1)"},
      {"select * from (select 1, 2) as x(a, b)", "SELECT * FROM (SELECT 1, 2) AS x (a, b)"},
      {"select * from t, lateral (select t.a) d", "SELECT * FROM t, LATERAL (SELECT t.a) AS d"},
      {"select * from (a join b on true) as j", "SELECT * FROM (a JOIN b ON TRUE) AS j"},
      {"select * from generate_series(1, 3) g", "SELECT * FROM generate_series(1, 3) AS g"},
      {"select * from ((select 1) union (select 2)) u", "SELECT * FROM ((SELECT 1) UNION (SELECT 2)) AS u"},
  });
}

// Functions with syntax of their own print in upper case and ordinary calls as typed, and the
// arguments can decide which applies: position('b' in s) becomes POSITION('b' IN s), while
// position(a, b) stays a plain call. TRIM(LEADING FROM s) prints without FROM, so the parser must
// accept both spellings for the round trip to hold. Numbers and strings keep their source
// spelling, which is why 010, 1. and .5 come back unchanged.
TEST(Parser, ExpressionForms) {
  check_display({
      {"select a.b.c, \"Q\".`x`", "SELECT a.b.c, \"Q\".`x`"},
      {"select 1 + 2 * 3 - -4 / 5 % 6 || 'x'", "SELECT 1 + 2 * 3 - -4 / 5 % 6 || 'x'"},
      {"select - -1, -(-1), +a, ~b, not not c", "SELECT - -1, -(-1), +a, ~b, NOT NOT c"},
      {"select a is null, a is not null, a is true, a is not unknown, a is distinct from b, a is not distinct from b",
       "SELECT a IS NULL, a IS NOT NULL, a IS TRUE, a IS NOT UNKNOWN, a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b"},
      {"select a in (1, 2), a not in (select b from t), a between 1 and 2 and c, a not between b and c",
       "SELECT a IN (1, 2), a NOT IN (SELECT b FROM t), a BETWEEN 1 AND 2 AND c, a NOT BETWEEN b AND c"},
      {"select a like 'x%' escape '!', a not ilike b, a similar to c, a rlike d, a regexp e, a like any ('a', 'b')",
       "SELECT a LIKE 'x%' ESCAPE '!', a NOT ILIKE b, a SIMILAR TO c, a RLIKE d, a REGEXP e, a LIKE ANY ('a', 'b')"},
      {"select cast(a as int), try_cast(b as varchar(10)), safe_cast(c as decimal(10,2)), d::text::int",
       "SELECT CAST(a AS INT), TRY_CAST(b AS VARCHAR(10)), SAFE_CAST(c AS DECIMAL(10,2)), d::TEXT::INT"},
      {"select ts at time zone 'UTC', extract(year from ts), extract(week(monday) from ts), extract(foo from ts)",
       "SELECT ts AT TIME ZONE 'UTC', EXTRACT(YEAR FROM ts), EXTRACT(WEEK(monday) FROM ts), EXTRACT(foo FROM ts)"},
      {"select floor(x), ceil(x to day), ceiling(x, 2)", "SELECT FLOOR(x), CEIL(x TO DAY), CEILING(x, 2)"},
      {"select position('b' in s), position(a, b), substring(s from 2 for 3), substring(s, 1), substring(s for 2)",
       "SELECT POSITION('b' IN s), position(a, b), SUBSTRING(s FROM 2 FOR 3), SUBSTRING(s, 1), SUBSTRING(s FOR 2)"},
      {"select trim(s), trim(both 'x' from s), trim(leading from s), trim(s, 'ab')",
       "SELECT TRIM(s), TRIM(BOTH 'x' FROM s), TRIM(LEADING s), TRIM(s, 'ab')"},
      {"select c collate nocase, t.c collate \"NOCASE\"", "SELECT c COLLATE nocase, t.c COLLATE \"NOCASE\""},
      {"select timestamp '2024-01-01 10:00:00', date '2024-01-01', int '5', double precision '1'",
       "SELECT TIMESTAMP '2024-01-01 10:00:00', DATE '2024-01-01', INT '5', DOUBLE PRECISION '1'"},
      {"select case x when 1 then 'a' else 'b' end, case when a then b end",
       "SELECT CASE x WHEN 1 THEN 'a' ELSE 'b' END, CASE WHEN a THEN b END"},
      {"select exists (select 1), not exists (select 2), (select max(a) from t)",
       "SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 2), (SELECT max(a) FROM t)"},
      {"select interval '1 day', interval '1' day, interval '1-2' year to month, interval '1.5' second (3)",
       "SELECT INTERVAL '1 day', INTERVAL '1' DAY, INTERVAL '1-2' YEAR TO MONTH, INTERVAL '1.5' SECOND(3)"},
      {"select ts - interval '1 month 2 days' + 1", "SELECT ts - INTERVAL '1 month 2 days' + 1"},
      {"select count(distinct x), count(*), count(), sum(all y), f(a => 1), g(t.*)",
       "SELECT count(DISTINCT x), count(*), count(), sum(ALL y), f(a => 1), g(t.*)"},
      {"select string_agg(x, ',' order by y limit 3), count(*) filter (where x > 0)",
       "SELECT string_agg(x, ',' ORDER BY y LIMIT 3), count(*) FILTER (WHERE x > 0)"},
      {"select mode() within group (order by x), first_value(x) ignore nulls over ()",
       "SELECT mode() WITHIN GROUP (ORDER BY x), first_value(x) IGNORE NULLS OVER ()"},
      {"select row_number() over (partition by a order by b desc), sum(x) over (rows between 1 preceding and current row)",
       "SELECT row_number() OVER (PARTITION BY a ORDER BY b DESC), sum(x) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)"},
      {"select sum(x) over (w range unbounded preceding), f(select 1)",
       "SELECT sum(x) OVER (w RANGE UNBOUNDED PRECEDING), f(SELECT 1)"},
      {"select current_timestamp, current_date(), now(), pg_catalog.upper(x)",
       "SELECT current_timestamp, current_date(), now(), pg_catalog.upper(x)"},
      {"select ?, ?1, $1, $name, :p, 010, 1., .5, 1e3", "SELECT ?, ?1, $1, $name, :p, 010, 1., .5, 1e3"},
      {"select 'it''s', E'a\\nb', N'n', X'ff', B'01', U&'x', $$d$$, $t$e$t$, true, false, null",
       "SELECT 'it''s', E'a\\nb', N'n', X'ff', B'01', U&'x', $$d$$, $t$e$t$, TRUE, FALSE, NULL"},
      {"select a <=> b, a << 1, a >> 1, a -> 'k', a ->> 'k', a #> b, a #>> b, a @> b, a <@ b, a ~ b, a ~* b, a !~ b, a !~* b",
       "SELECT a <=> b, a << 1, a >> 1, a -> 'k', a ->> 'k', a #> b, a #>> b, a @> b, a <@ b, a ~ b, a ~* b, a !~ b, a !~* b"},
      {"select a != b, a <> b, a xor b, a | b & c ^ d", "SELECT a <> b, a <> b, a XOR b, a | b & c ^ d"},
      {"select (1, 2), ((a))", "SELECT (1, 2), ((a))"},
  });
}

// Display can't prove precedence, because 1 + 2 * 3 prints the same under either grouping. The
// debug dump nests operands inside their parent, so a wrong binding strength changes the text. The
// match is to the character, so a change to debug() alone also breaks these strings.
TEST(Parser, PrecedenceShapesTheTree) {
  struct Case {
    std::string_view expr;
    std::string_view debug;
  };
  for (auto c : {
           // For 1 + 2 * 3 the root is Plus, with 1 on its left and the whole product on its
           // right. If both operators had the same strength, Multiply would be the root with 1 + 2
           // beneath it, the left-leaning shape that a - b - c has below. Likewise -a::int casts
           // before it negates, and a = 1 IS NULL tests the result of the comparison, not the 1.
           Case{"1 + 2 * 3", "BinaryOp { left: Value(Number(\"1\")), op: Plus, right: BinaryOp { left: Value(Number(\"2\")), op: Multiply, right: Value(Number(\"3\")) } }"},
           Case{"a OR b AND c", "BinaryOp { left: Identifier(Ident(\"a\")), op: Or, right: BinaryOp { left: Identifier(Ident(\"b\")), op: And, right: Identifier(Ident(\"c\")) } }"},
           Case{"NOT a = b", "UnaryOp { op: Not, expr: BinaryOp { left: Identifier(Ident(\"a\")), op: Eq, right: Identifier(Ident(\"b\")) } }"},
           Case{"-a::int", "UnaryOp { op: Minus, expr: Cast { kind: DoubleColon, expr: Identifier(Ident(\"a\")), data_type: Int, format: None } }"},
           Case{"a - b - c", "BinaryOp { left: BinaryOp { left: Identifier(Ident(\"a\")), op: Minus, right: Identifier(Ident(\"b\")) }, op: Minus, right: Identifier(Ident(\"c\")) }"},
           Case{"a = 1 IS NULL", "IsNull(BinaryOp { left: Identifier(Ident(\"a\")), op: Eq, right: Value(Number(\"1\")) })"},
           Case{"a || b = c", "BinaryOp { left: BinaryOp { left: Identifier(Ident(\"a\")), op: StringConcat, right: Identifier(Ident(\"b\")) }, op: Eq, right: Identifier(Ident(\"c\")) }"},
           // A subscript binds tighter than every operator; ANY/ALL takes the whole comparison's left side.
           Case{"-a[1]", R"(UnaryOp { op: Minus, expr: Subscript { expr: Identifier(Ident("a")), subscript: Index { index: Value(Number("1")) } } })"},
           Case{"j -> k[1]", R"(BinaryOp { left: Identifier(Ident("j")), op: Arrow, right: Subscript { expr: Identifier(Ident("k")), subscript: Index { index: Value(Number("1")) } } })"},
           Case{"a::INT[1]", R"(Subscript { expr: Cast { kind: DoubleColon, expr: Identifier(Ident("a")), data_type: Int, format: None }, subscript: Index { index: Value(Number("1")) } })"},
           Case{"a + b = ANY(c)", R"(AnyOp { left: BinaryOp { left: Identifier(Ident("a")), op: Plus, right: Identifier(Ident("b")) }, compare_op: Eq, right: Identifier(Ident("c")), is_some: false })"},
       }) {
    auto e = parse_expression(c.expr);
    // The loop runs in the test body itself, so a failure here ends the whole test, including the
    // set operation check after the loop.
    ASSERT_TRUE(e) << c.expr << ": " << e.error().message;
    EXPECT_EQ(debug(*e), c.debug) << c.expr;
  }
  // INTERSECT binds tighter than UNION.
  Statement s = one("SELECT 1 UNION SELECT 2 INTERSECT SELECT 3");
  // The cast gives a null pointer when the node holds another kind, so op and its right side are
  // asserted before they are read. The expected tree is 1 UNION (2 INTERSECT 3); with equal
  // strength the text would group as (1 UNION 2) INTERSECT 3 and the root would be the INTERSECT.
  const auto* op = s.query()->body->as<SetOperation>();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op, SetOperator::Union);
  ASSERT_TRUE(op->right->as<SetOperation>());
  EXPECT_EQ(op->right->as<SetOperation>()->op, SetOperator::Intersect);
}

// The position of a clause is recorded: UPDATE t SET a = 1 FROM u and UPDATE t FROM u SET a = 1
// each print in their own order. In INSERT INTO t (a) (SELECT 1) the first parentheses hold a
// column list and the second a query, so the parser must look past the parenthesis to tell them
// apart. Rows of unequal width, as in (1, 2), (3), are accepted, because counting columns isn't
// the parser's job.
TEST(Parser, DmlForms) {
  check_display({
      {"insert into s.t (a, \"B\") values (1, 2), (3)", "INSERT INTO s.t (a, \"B\") VALUES (1, 2), (3)"},
      {"insert into t values (?) returning ?", "INSERT INTO t VALUES (?) RETURNING ?"},
      {"insert into t select * from u", "INSERT INTO t SELECT * FROM u"},
      {"insert into t (a) (select 1)", "INSERT INTO t (a) (SELECT 1)"},
      {"insert into t default values", "INSERT INTO t DEFAULT VALUES"},
      {"insert into t set a = 1, b = 'x'", "INSERT INTO t SET a = 1, b = 'x'"},
      {"insert or replace into t values (1)", "INSERT OR REPLACE INTO t VALUES (1)"},
      {"insert ignore into t values (1)", "INSERT IGNORE INTO t VALUES (1)"},
      {"replace into t values (1)", "REPLACE INTO t VALUES (1)"},
      {"insert into t values (1) on conflict do nothing", "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING"},
      {"insert into t values (1) on conflict (a) do update set b = excluded.b where t.c > 0",
       "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.c > 0"},
      {"insert into t values (1) on duplicate key update b = values(b)",
       "INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE b = values(b)"},
      {"insert into table function f(1) values (1)", "INSERT INTO TABLE FUNCTION f(1) VALUES (1)"},
      {"insert into t as n values (1)", "INSERT INTO t AS n VALUES (1)"},
      {"update t set t.a = 1, b = b + 1 where c returning *", "UPDATE t SET t.a = 1, b = b + 1 WHERE c RETURNING *"},
      {"update t as x set (a, b) = (1, 2)", "UPDATE t AS x SET (a, b) = (1, 2)"},
      {"update t set a = 1 from u where t.id = u.id", "UPDATE t SET a = 1 FROM u WHERE t.id = u.id"},
      {"update t from u set a = 1", "UPDATE t FROM u SET a = 1"},
      {"update or ignore t set a = 1", "UPDATE OR IGNORE t SET a = 1"},
      {"delete from t where a = 1 returning a", "DELETE FROM t WHERE a = 1 RETURNING a"},
      {"delete from t order by a limit 1", "DELETE FROM t ORDER BY a LIMIT 1"},
      {"delete from a, b", "DELETE FROM a, b"},
      {"delete from a join b on true", "DELETE FROM a JOIN b ON TRUE"},
      {"delete from (select 1) as s", "DELETE FROM (SELECT 1) AS s"},
      {"delete t1 from t1 join t2 on true", "DELETE t1 FROM t1 JOIN t2 ON TRUE"},
      {"delete from t using u where t.a = u.a", "DELETE FROM t USING u WHERE t.a = u.a"},
  });
}

// Column options stay in the order written, as CHECK (c > 0) DEFAULT -5 shows. ON UPDATE has two
// meanings by position: after REFERENCES it takes an action such as SET NULL, on its own it takes
// an expression such as now(). COMMENT prints with an equals sign as a table option and without
// one on a column.
TEST(Parser, DdlForms) {
  // A comma in ALTER TABLE can mean two things. DROP COLUMN a, b has no verb after the comma, so b
  // is another column of the same action, whereas DROP COLUMN d, DROP e CASCADE starts a second
  // action. Type names the parser knows are upper-cased, while an unknown one such as mytype stays
  // as typed.
  check_display({
      {"create table if not exists s.t (id int primary key auto_increment, name varchar(20) not null unique, "
       "p int references parent (id) on delete cascade on update set null, c int check (c > 0) default -5, "
       "constraint pk primary key (id, name), unique (name), foreign key (p) references parent (id), check (c < 9))",
       "CREATE TABLE IF NOT EXISTS s.t (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(20) NOT NULL UNIQUE, "
       "p INT REFERENCES parent (id) ON DELETE CASCADE ON UPDATE SET NULL, c INT CHECK (c > 0) DEFAULT -5, "
       "CONSTRAINT pk PRIMARY KEY (id, name), UNIQUE (name), FOREIGN KEY (p) REFERENCES parent (id), CHECK (c < 9))"},
      {"create table t (a int generated always as identity, b int generated by default as identity (start with 1 increment by 1), "
       "c int generated always as (a + 1) stored, d text collate nocase comment 'x' character set utf8, e timestamp on update now())",
       "CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY, b INT GENERATED BY DEFAULT AS IDENTITY (START WITH 1 INCREMENT BY 1), "
       "c INT GENERATED ALWAYS AS (a + 1) STORED, d TEXT COLLATE nocase COMMENT 'x' CHARACTER SET utf8, e TIMESTAMP ON UPDATE now())"},
      {"create table t (a int unsigned, b double precision, c character varying(5), d char varying, e timestamp with time zone, "
       "f numeric(10, 2), g varchar(max), h int8, i mytype(3), j array<int>, k bit varying(3))",
       "CREATE TABLE t (a INT UNSIGNED, b DOUBLE PRECISION, c CHARACTER VARYING(5), d CHAR VARYING, e TIMESTAMP WITH TIME ZONE, "
       "f NUMERIC(10,2), g VARCHAR(MAX), h INT8, i mytype(3), j ARRAY<INT>, k BIT VARYING(3))"},
      {"create table t (a int, index idx (a), key (a), fulltext (a), primary key (a) not enforced)",
       "CREATE TABLE t (a INT, INDEX idx (a), KEY (a), FULLTEXT INDEX (a), PRIMARY KEY (a) NOT ENFORCED)"},
      {"create temporary table t (a int) engine = InnoDB comment 'c' as select 1",
       "CREATE TEMPORARY TABLE t (a INT) ENGINE = InnoDB COMMENT = 'c' AS SELECT 1"},
      {"create table t as select 1", "CREATE TABLE t AS SELECT 1"},
      {"create unique index if not exists i on s.t (a desc, lower(b))",
       "CREATE UNIQUE INDEX IF NOT EXISTS i ON s.t (a DESC, lower(b))"},
      {"create index on t using btree (a) include (b) where a > 0", "CREATE INDEX ON t USING btree (a) INCLUDE (b) WHERE a > 0"},
      {"create or replace view v as select 1", "CREATE OR REPLACE VIEW v AS SELECT 1"},
      {"create materialized view v (x) as select 1", "CREATE MATERIALIZED VIEW v (x) AS SELECT 1"},
      {"create database if not exists d", "CREATE DATABASE IF NOT EXISTS d"},
      {"create schema s", "CREATE SCHEMA s"},
      {"alter table t add column c int not null", "ALTER TABLE t ADD COLUMN c INT NOT NULL"},
      {"alter table t add c int first, drop column d, drop e cascade",
       "ALTER TABLE t ADD c INT FIRST, DROP COLUMN d, DROP e CASCADE"},
      {"alter table t drop column a, b", "ALTER TABLE t DROP COLUMN a, b"},
      {"alter table t rename column a to b", "ALTER TABLE t RENAME COLUMN a TO b"},
      {"alter table t rename to u", "ALTER TABLE t RENAME TO u"},
      {"alter table t alter column c type varchar(10)", "ALTER TABLE t ALTER COLUMN c TYPE VARCHAR(10)"},
      {"alter table t alter c set data type int using c::int", "ALTER TABLE t ALTER c SET DATA TYPE INT USING c::INT"},
      {"alter table t alter column c set not null", "ALTER TABLE t ALTER COLUMN c SET NOT NULL"},
      {"alter table t alter column c set default 1", "ALTER TABLE t ALTER COLUMN c SET DEFAULT 1"},
      {"alter table t modify column c bigint after b", "ALTER TABLE t MODIFY COLUMN c BIGINT AFTER b"},
      {"alter table t change a b int", "ALTER TABLE t CHANGE a b INT"},
      {"alter table t add constraint u unique (a)", "ALTER TABLE t ADD CONSTRAINT u UNIQUE (a)"},
      {"alter table if exists only t drop constraint if exists u", "ALTER TABLE IF EXISTS ONLY t DROP CONSTRAINT IF EXISTS u"},
  });
}

// BEGIN and END depend on context. At top level BEGIN starts a transaction and END is a statement
// of its own; around a procedure body the pair delimits the statement list. The body commit;
// begin; rollback to savepoint s; end mixes both: the inner begin is a transaction statement and
// must not claim the closing END.
TEST(Parser, ProcedureAndOtherStatements) {
  check_display({
      {"create procedure p(a int, inout b text) as begin insert into t values (a); select b; end",
       "CREATE PROCEDURE p (a INT, INOUT b TEXT) AS BEGIN INSERT INTO t VALUES (a); SELECT b; END"},
      {"create or alter procedure p() language sql as select 1", "CREATE OR ALTER PROCEDURE p () LANGUAGE sql AS SELECT 1"},
      {"create procedure p as begin commit; begin; rollback to savepoint s; end",
       "CREATE PROCEDURE p AS BEGIN COMMIT; BEGIN; ROLLBACK TO SAVEPOINT s; END"},
      {"drop table if exists \"T\", u cascade", "DROP TABLE IF EXISTS \"T\", u CASCADE"},
      {"drop materialized view v", "DROP MATERIALIZED VIEW v"},
      {"drop index i on t", "DROP INDEX i ON t"},
      {"drop schema s restrict", "DROP SCHEMA s RESTRICT"},
      {"drop procedure if exists p(), q(a int)", "DROP PROCEDURE IF EXISTS p(), q(a INT)"},
      {"call p", "CALL p"},
      {"call p(1, ?, x => 2)", "CALL p(1, ?, x => 2)"},
      {"call p((select 1))", "CALL p((SELECT 1))"},
      {"show tables", "SHOW TABLES"},
      {"show full tables from db like 'a%'", "SHOW FULL TABLES FROM db LIKE 'a%'"},
      {"show extended columns in t where x", "SHOW EXTENDED COLUMNS IN t WHERE x"},
      {"show columns", "SHOW COLUMNS"},
      {"show materialized views", "SHOW MATERIALIZED VIEWS"},
      {"show databases", "SHOW DATABASES"},
      {"show procedures", "SHOW procedures"},
      {"show indexes in \"T\"", "SHOW indexes in \"T\""},
      {"describe db.t", "DESCRIBE db.t"},
      {"desc t", "DESC t"},
      {"explain table t", "EXPLAIN TABLE t"},
      {"explain analyze select 1", "EXPLAIN ANALYZE SELECT 1"},
      {"start transaction read only, isolation level serializable",
       "START TRANSACTION READ ONLY, ISOLATION LEVEL SERIALIZABLE"},
      {"begin", "BEGIN"},
      {"begin work isolation level read committed", "BEGIN WORK ISOLATION LEVEL READ COMMITTED"},
      {"commit and no chain", "COMMIT AND NO CHAIN"},
      {"end", "END"},
      {"rollback", "ROLLBACK"},
      {"rollback to s", "ROLLBACK TO s"},
      {"savepoint s", "SAVEPOINT s"},
      {"release savepoint s", "RELEASE SAVEPOINT s"},
      {"release s", "RELEASE s"},
      {"use db", "USE db"},
      {"truncate table t", "TRUNCATE TABLE t"},
      {"set search_path = a, b", "SET search_path = a, b"},
  });
}

TEST(Parser, StatementSplitting) {
  // Having no statement is a valid result, not an error: empty text, comments alone and stray
  // semicolons all parse successfully to an empty vector.
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok("  -- only a comment\n /* and this */ ").empty());
  EXPECT_TRUE(parse_ok(";;").empty());
  // The text holds seven semicolons, but only three end a statement. The other four sit inside the
  // string, the quoted identifier, the line comment and the block comment. The last separator has
  // nothing after it and must not open an empty fourth statement.
  auto v = parse_ok("SELECT ';'; SELECT \"a;b\" -- ;\n; /* ; */ SELECT 3;");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(to_sql(v[1]), "SELECT \"a;b\"");
  // Cutting the text at semicolons before parsing would tear the procedure apart. The two inside
  // the body separate its statements and the one after END closes the procedure, so two statements
  // come back and the body holds two.
  auto p = parse_ok("CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END; SELECT 3");
  ASSERT_EQ(p.size(), 2u);
  ASSERT_TRUE(p[0].as<CreateProcedureStmt>());
  EXPECT_EQ(p[0].as<CreateProcedureStmt>()->body.size(), 2u);
  // With no procedure around it, BEGIN at the end of the text must become a transaction start
  // instead of waiting for an END.
  auto tx = parse_ok("SELECT 1; BEGIN");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_TRUE(tx[1].as<StartTransactionStmt>());
}

// Trailing commas are refused in all the lists tried here, from the projection to SET. The
// remaining texts stop short, run on past a complete statement, or put a word where it can't
// stand: in SELECT 1 2 the second number can't serve as an alias. DROP FUNCTION f is refused
// although CREATE FUNCTION parses in RefusedFormsReachTheTree.
TEST(Parser, TrailingCommasAndMalformedText) {
  for (std::string_view text : {
           "SELECT a, FROM t", "SELECT a, b, ", "SELECT * FROM t, ", "SELECT f(a,)", "INSERT INTO t VALUES (1,)",
           "INSERT INTO t (a,) VALUES (1)", "CREATE TABLE t (a INT,)", "SELECT a FROM t ORDER BY a,",
           "SELECT a FROM t GROUP BY a,", "UPDATE t SET a = 1,", "SELECT 1 2", "SELECT (1", "SELECT 1)", "SELEC 1",
           "SELECT FROM t", "SELECT * FROM", "INSERT INTO t", "WITH c AS (SELECT 1)", "SELECT CASE WHEN 1 THEN 2",
           "SELECT 1 FROM t WHERE", "DROP FUNCTION f", "SELECT a NOT", "SELECT x IS 5", "SELECT 'abc",
           "CREATE PROCEDURE p AS BEGIN SELECT 1;", "VALUES ()",
       }) {
    std::string msg = parse_error(text);
    EXPECT_FALSE(msg.empty()) << text;
  }
  // Pins one message in full, to fix its wording and the counting of positions from 1: the comma
  // stands in column 9 and FROM begins in column 11. After the comma an expression is required, so
  // FROM is reported as the offending word and not taken as a column name.
  EXPECT_EQ(parse_error("SELECT a, FROM t"), "expected an expression, found FROM at line 1, column 11");
}

// The kind tells broken text from sound tokens in a wrong order. 'abc without its closing quote
// never becomes a token, so the tokenizer fails; 1 + splits into tokens without trouble and fails
// only when the parser looks for the right operand.
TEST(Parser, TokenizerErrorsStayApart) {
  auto r = parse("SELECT 'abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ParserError::Kind::Tokenizer);
  auto s = parse("SELECT 1 +");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ParserError::Kind::Syntax);
}

// These statements must fail in the parser, so that no tree, display or debug dump holds the
// password text. Refusal alone isn't enough: syntax messages can name the token they stopped at,
// as in found FROM, and one that stopped at the password literal would repeat it. DROP USER has no
// such literal and does parse, see PlannerFormsReachTheTree.
TEST(Parser, AccountStatementsNeverEnterTheTree) {
  for (std::string_view text : {"CREATE USER u WITH PASSWORD 'secret'", "ALTER USER u PASSWORD 'secret'",
                                "CREATE ROLE r PASSWORD 'secret'", "ALTER ROLE r WITH PASSWORD 'secret'"}) {
    std::string msg = parse_error(text);
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
}

TEST(Parser, DepthLimit) {
  // Each pair of parentheses adds one level of nesting. The limit is fenced in, not stated: 45
  // levels must pass and 60 must fail, which leaves some room for the levels that the statement
  // itself uses. The run with 100000 also shows that the parser stops at the limit instead of
  // descending until the stack is used up.
  auto nested = [](int n) { return "SELECT " + std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_TRUE(parse(nested(45)).has_value());
  for (int n : {60, 200, 100000}) {
    auto r = parse(nested(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParserError::Kind::RecursionLimit);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  // Every nesting kind counts: subqueries, function arguments, CASE, prefix operators, lists.
  auto repeat = [](std::string_view open, int n, std::string_view mid, std::string_view close) {
    // Builds n openings, a core and n closings: an open of [, n of 3, a mid of 1 and a close of ]
    // give [[[1]]]. With an empty open the result is a postfix chain such as x[1][1][1], where the
    // depth grows after the operand has been read.
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += mid;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // The texts take different recursive paths through the parser, so a path that forgets to count
  // shows up under its own label. Types recurse apart from expressions, hence the ARRAY< and
  // STRUCT< cases. The PIVOT clauses follow one another without nested brackets, yet must still
  // hit the limit. A new form that can nest needs an entry here.
  for (std::string text : {repeat("SELECT (", 60, "SELECT 1", ")"), repeat("SELECT f(", 60, "1", ")"),
                           "SELECT " + repeat("CASE WHEN ", 60, "1", " THEN 1 END"),
                           "SELECT " + repeat("NOT ", 60, "1", ""), "SELECT " + repeat("- ", 60, "1", ""),
                           "SELECT " + repeat("(1, ", 60, "1", ")"), repeat("SELECT * FROM (", 60, "SELECT 1", ") AS x"),
                           "SELECT CAST(1 AS " + repeat("ARRAY<", 60, "INT", ">") + ")",
                           "SELECT " + repeat("[", 60, "1", "]"), "SELECT " + repeat("ARRAY[", 60, "1", "]"),
                           "SELECT " + repeat("{1: ", 60, "1", "}"), "SELECT " + repeat("STRUCT(", 60, "1", ")"),
                           "SELECT " + repeat("", 60, "x", "[1]"), "SELECT " + repeat("", 60, "(x)", ".a"),
                           "SELECT " + repeat("1 = ANY(", 60, "x", ")"), "SELECT " + repeat("PRIOR ", 60, "x", ""),
                           "SELECT CAST(1 AS " + repeat("STRUCT<a ", 60, "INT", ">") + ")",
                           "SELECT * FROM t" + repeat("", 100000, "", " PIVOT (max(a) FOR k IN (1))")}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_EQ(r.error().message, "recursion limit exceeded") << text.substr(0, 40);
  }
  // Postfix forms deepen the tree, so they count like prefix operators.
  std::string casts = "SELECT x";
  // Forty casts fit; twenty IS NULL tests on top bring the chain to 60 and must fail. Mixing two
  // forms shows that they draw on one budget: counters kept for each form would see just 40 and
  // 20.
  for (int i = 0; i < 40; ++i) casts += "::INT";
  EXPECT_TRUE(parse(casts).has_value());
  for (int i = 0; i < 20; ++i) casts += " IS NULL";
  auto deep = parse(casts);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Left-associative chains are loops: 100000 operands parse, display and die without recursion.
  std::string chain = "SELECT 1";
  for (int i = 0; i < 100000; ++i) chain += " + 1";
  // AND binds more loosely than +, so it becomes the root above a left spine of 100000 Plus nodes.
  // Code that walks the chain in a loop has to cross this change of operator too.
  chain += " AND x";
  auto big = parse(chain);
  ASSERT_TRUE(big.has_value());
  // The input is already in display form, so the lengths must agree: 8 characters for SELECT 1, 4
  // for each further operand and 6 for the AND part make 400014.
  EXPECT_EQ(to_sql((*big)[0]).size(), chain.size());
  auto big_again = parse(chain);
  // The second parse gives a separate tree, so equality has to follow both chains to their ends,
  // and it too must do so without recursing along them.
  EXPECT_TRUE((*big)[0] == (*big_again)[0]);
  std::string unions = "SELECT 1";
  for (int i = 0; i < 20000; ++i) unions += " UNION ALL SELECT 1";
  auto u = parse(unions);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(to_sql((*u)[0]), unions);
  EXPECT_TRUE((*u)[0] == (*parse(unions))[0]);
}

// Trees built by code may chain binary operators on either side, and mix the two; tearing them
// down must not recurse along the chain either way.
TEST(Parser, OperatorChainsOfAnyShapeDieWithoutRecursion) {
  // The tree built so far lives in e. Each pass moves it into a new node, which then becomes e, so
  // the chain grows upwards from x without copying. The 0 marks an unquoted name.
  Expr e = Identifier{{"x", 0}};
  for (int i = 0; i < 200000; ++i) {
    BinaryOp b;
    b.op = i % 2 ? BinaryOperator::And : BinaryOperator::Plus;
    // The first node and every third one after it hang the chain on their left, the others on
    // their right, while the operator alternates on each pass. The shape thus repeats every six
    // nodes: left under Plus, right under And, right under Plus, left under And, right under Plus,
    // right under And.
    if (i % 3) {
      b.left = Expr(Identifier{{"a", 0}});
      b.right = std::move(e);
    } else {
      b.left = std::move(e);
      b.right = Expr(Literal{{ValueKind::Number, "1", ""}});
    }
    e = Expr(std::move(b));
  }
  // This looks at the root alone. The main check comes at the closing brace, where e is destroyed:
  // a destructor that called itself for each child would go 200000 levels deep and could exhaust
  // the stack.
  EXPECT_TRUE(e.as<BinaryOp>());
}

TEST(Parser, NamesKeepQuoteStyleAndCase) {
  // An Ident holds the bare text plus its quote character, so Ab is stored with a double quote, c
  // d with a backtick and Ef with 0. Nothing is folded to one case, which lets to_sql print names
  // as written and leaves the rules on case to later stages.
  Statement s = one("SELECT \"Ab\", `c d`, Ef FROM \"S\".t");
  const auto* sel = s.query()->body->as<Select>();
  ASSERT_TRUE(sel);
  const auto* id = sel->projection[0].expr.as<Identifier>();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ident, (Ident{"Ab", '"'}));
  EXPECT_EQ(sel->projection[1].expr.as<Identifier>()->ident, (Ident{"c d", '`'}));
  EXPECT_EQ(sel->projection[2].expr.as<Identifier>()->ident, (Ident{"Ef", 0}));
  EXPECT_EQ(sel->from[0].relation.name.parts.size(), 2u);
}

}  // namespace
}  // namespace sql::syntax

namespace sql::syntax {
namespace {

// Texts that the planner translates or refuses by name must reach it as trees, not as
// parser errors; each also survives the display round trip.
// Forms the planner refuses by name: each must reach the tree and display as text that reads back the same.
TEST(Parser, RefusedFormsReachTheTree) {
  // Several of these forms turn on a small token choice. In a subscript, [:p] holds the named
  // parameter while [: n] is a slice with only an upper bound, so the display puts a space between
  // a slice's colon and a name, as a[x: y] shows. The >> that closes array<array<int>> is
  // elsewhere the shift operator and here has to end two types. MATCH followed by AGAINST is a
  // form of its own; match(a, b) without it stays an ordinary call.
  check_display({
      // subscripts, composite values and access
      {"select a[1], a[1:2], a[: n], a[:2], a[i:], a[:], f(x)[2][3], a[:p]",
       "SELECT a[1], a[1:2], a[: n], a[:2], a[i:], a[:], f(x)[2][3], a[:p]"},
      {"select a[x:y]", "SELECT a[x: y]"},
      {"select array[1, 2], [], [[1], [2]]", "SELECT ARRAY[1, 2], [], [[1], [2]]"},
      {"select struct(1 as a, 'x'), map {'k': 1, 'j':v}, {'a': 1}, {}",
       "SELECT STRUCT(1 AS a, 'x'), MAP {'k': 1, 'j': v}, {'a': 1}, {}"},
      {"select (p).x.y, (t.c).f from t", "SELECT (p).x.y, (t.c).f FROM t"},
      {"select a = any(b), a <> all (select 1), a > some (x + 1)",
       "SELECT a = ANY(b), a <> ALL(SELECT 1), a > SOME(x + 1)"},
      {"select x in unnest(a), x not in unnest([1])", "SELECT x IN UNNEST(a), x NOT IN UNNEST([1])"},
      {"select convert(a, char(10)), convert(b using utf8mb4)", "SELECT CONVERT(a, CHAR(10)), CONVERT(b USING utf8mb4)"},
      {"select overlay(s placing 'x' from 2 for 1), overlay(s placing 'y' from 3)",
       "SELECT OVERLAY(s PLACING 'x' FROM 2 FOR 1), OVERLAY(s PLACING 'y' FROM 3)"},
      {"select match (a, t.b) against ('x' in boolean mode), match(c) against ('y')",
       "SELECT MATCH (a, t.b) AGAINST ('x' IN BOOLEAN MODE), MATCH (c) AGAINST ('y')"},
      {"select match(a, b) from t", "SELECT match(a, b) FROM t"},
      {"select _utf8mb4'abc', _latin1 X'41'", "SELECT _utf8mb4 'abc', _latin1 X'41'"},
      {"select 3 member of(j), prior x from t where a = b(+)",
       "SELECT 3 MEMBER OF(j), PRIOR x FROM t WHERE a = b (+)"},
      // FROM forms, TOP, QUALIFY and joins
      {"select * from unnest(a, b) with ordinality as u (x, y)",
       "SELECT * FROM UNNEST(a, b) WITH ORDINALITY AS u (x, y)"},
      {"select * from unnest([1, 2]) as v with offset as o", "SELECT * FROM UNNEST([1, 2]) AS v WITH OFFSET AS o"},
      {"select * from t pivot (sum(a) as s, count(*) for k in ('x' as x, 'y')) as p",
       "SELECT * FROM t PIVOT (sum(a) AS s, count(*) FOR k IN ('x' AS x, 'y')) AS p"},
      {"select * from t unpivot (v for k in (a, b)) u", "SELECT * FROM t UNPIVOT (v FOR k IN (a, b)) AS u"},
      {"select * from json_table(d, '$[*]' columns (id for ordinality, n int path '$.n')) as j",
       "SELECT * FROM JSON_TABLE(d, '$[*]' COLUMNS (id FOR ORDINALITY, n INT PATH '$.n')) AS j"},
      {"select top 10 a from t", "SELECT TOP 10 a FROM t"},
      {"select distinct top (n + 1) percent with ties a from t", "SELECT DISTINCT TOP (n + 1) PERCENT WITH TIES a FROM t"},
      {"select a from t qualify row_number() over (order by a) = 1",
       "SELECT a FROM t QUALIFY row_number() OVER (ORDER BY a) = 1"},
      {"select a from t window w as (order by a) qualify x > 1",
       "SELECT a FROM t WINDOW w AS (ORDER BY a) QUALIFY x > 1"},
      {"select * from a asof join b match_condition (a.t >= b.t) on a.k = b.k",
       "SELECT * FROM a ASOF JOIN b MATCH_CONDITION (a.t >= b.t) ON a.k = b.k"},
      {"select * from a straight_join b on x semi join c on y anti join d on z",
       "SELECT * FROM a STRAIGHT_JOIN b ON x SEMI JOIN c ON y ANTI JOIN d ON z"},
      // statements
      {"merge into t using s on t.id = s.id when matched and s.d then delete when matched then update set a = s.a "
       "when not matched then insert (id, a) values (s.id, s.a)",
       "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED AND s.d THEN DELETE WHEN MATCHED THEN UPDATE SET a = s.a "
       "WHEN NOT MATCHED THEN INSERT (id, a) VALUES (s.id, s.a)"},
      {"merge t as x using (select 1 as id) as y on x.id = y.id when not matched then insert values (1)",
       "MERGE t AS x USING (SELECT 1 AS id) AS y ON x.id = y.id WHEN NOT MATCHED THEN INSERT VALUES (1)"},
      {"copy t (a, b) from 'f.csv' with (format csv, header, delimiter ',')",
       "COPY t (a, b) FROM 'f.csv' WITH (format csv, header, delimiter ',')"},
      {"copy t from stdin", "COPY t FROM STDIN"},
      {"copy (select 1) to stdout (format 'text')", "COPY (SELECT 1) TO STDOUT (format 'text')"},
      {"grant readwrite, read on database sales to u1", "GRANT readwrite, read ON DATABASE sales TO u1"},
      {"grant select, update (a, b) on t, s.u to r1, r2 with grant option",
       "GRANT select, update (a, b) ON t, s.u TO r1, r2 WITH GRANT OPTION"},
      {"grant all privileges on table t to public", "GRANT all privileges ON TABLE t TO public"},
      {"grant admin to u", "GRANT admin TO u"},
      {"revoke read on database sales from u1 cascade", "REVOKE read ON DATABASE sales FROM u1 CASCADE"},
      {"create function add(a int, integer, out c double precision default 1) returns int language sql immutable "
       "as 'select a + b'",
       "CREATE FUNCTION add(a INT, INTEGER, OUT c DOUBLE PRECISION DEFAULT 1) RETURNS INT LANGUAGE sql IMMUTABLE "
       "AS 'select a + b'"},
      {"create or replace function f() returns text return 'x'", "CREATE OR REPLACE FUNCTION f() RETURNS TEXT RETURN 'x'"},
      {"create function g(x int) as $$ select x $$", "CREATE FUNCTION g(x INT) AS $$ select x $$"},
      {"create sequence if not exists s as bigint increment by -1 minvalue 1 no maxvalue start with 10 cache 5 no cycle",
       "CREATE SEQUENCE IF NOT EXISTS s AS BIGINT INCREMENT BY -1 MINVALUE 1 NO MAXVALUE START WITH 10 CACHE 5 NO CYCLE"},
      {"create temporary sequence s start 1 cycle", "CREATE TEMPORARY SEQUENCE s START 1 CYCLE"},
      {"prepare q (int, text) as select * from t where a = $1", "PREPARE q (INT, TEXT) AS SELECT * FROM t WHERE a = $1"},
      {"execute q (1, 'x')", "EXECUTE q (1, 'x')"},
      {"execute q", "EXECUTE q"},
      {"deallocate prepare q", "DEALLOCATE PREPARE q"},
      // data types and column options
      {"create table t (s struct<a int, b array<array<int>>>, e struct<>, m int materialized a + 1, al int alias m, "
       "ep int ephemeral, id int identity(1, 1), g geometry srid 4326, o int options(description = 'x'))",
       "CREATE TABLE t (s STRUCT<a INT, b ARRAY<ARRAY<INT>>>, e STRUCT<>, m INT MATERIALIZED a + 1, al INT ALIAS m, "
       "ep INT EPHEMERAL, id INT IDENTITY(1, 1), g geometry SRID 4326, o INT OPTIONS(description = 'x'))"},
      {"select cast(x as array<array<int>>), cast(y as struct<a struct<b int>>)",
       "SELECT CAST(x AS ARRAY<ARRAY<INT>>), CAST(y AS STRUCT<a STRUCT<b INT>>)"},
  });
  // Malformed variants stay errors.
  for (std::string_view bad : {"select a[]", "select a[1", "select {'a' 1}", "select map {1}", "select convert(a)",
                               "select overlay(a placing b)", "select * from a asof join b on x",
                               "select * from t pivot (sum(a) for k)", "merge into t using s on x",
                               "copy t to stdin", "copy (select 1) from 'f'", "grant on t to u", "grant r",
                               "create function f", "prepare q select 1", "select cast(x as array<int)"}) {
    // The message can be dropped, as parse_error itself fails the test if the text parses. Several
    // texts are one step away from an accepted form: the ASOF join lacks its MATCH_CONDITION, COPY
    // TO names STDIN, and array<int lacks its closing bracket.
    parse_error(bad);
  }
}

// Table options, the remaining FROM functions, lambdas, raw strings and DML written as a query body.
TEST(Parser, LateFormsReachTheTree) {
  check_display({
      {"select transform(a, x -> x + 1), zip(a, b, (x, y) -> x * y) from t",
       "SELECT transform(a, x -> x + 1), zip(a, b, (x, y) -> x * y) FROM t"},
      // A literal after the arrow keeps the JSON reading.
      {"select f(doc -> 'k', doc -> 0, doc ->> ?)", "SELECT f(doc -> 'k', doc -> 0, doc ->> ?)"},
      {"select r'a\\b', R'''it's''', r''", "SELECT R'a\\b', R'''it's''', R''"},
      {"select * from t with (nolock)", "SELECT * FROM t WITH (nolock)"},
      {"select * from t as x with (nolock, index(ix)) join u on true", "SELECT * FROM t AS x WITH (nolock, index(ix)) JOIN u ON TRUE"},
      {"select * from t use index (i1, i2) ignore key for order by (i3) force index for join ()",
       "SELECT * FROM t USE INDEX (i1, i2) IGNORE KEY FOR ORDER BY (i3) FORCE INDEX FOR JOIN ()"},
      {"select * from t x use key for group by (k)", "SELECT * FROM t AS x USE KEY FOR GROUP BY (k)"},
      {"select * from t x tablesample bernoulli (10) repeatable (7)",
       "SELECT * FROM t AS x TABLESAMPLE BERNOULLI (10) REPEATABLE (7)"},
      {"select * from t tablesample (5 rows), u tablesample system (1.5 percent)",
       "SELECT * FROM t TABLESAMPLE (5 ROWS), u TABLESAMPLE SYSTEM (1.5 PERCENT)"},
      {"select * from t for system_time as of '2024-01-01' as x",
       "SELECT * FROM t FOR SYSTEM_TIME AS OF '2024-01-01' AS x"},
      {"select * from t at (timestamp => now()) join u before (statement => 'q1') on true",
       "SELECT * FROM t AT(timestamp => now()) JOIN u BEFORE(statement => 'q1') ON TRUE"},
      {"select * from openjson(j, '$.a') with (id int '$.id', d nvarchar(max) as json) as o",
       "SELECT * FROM OPENJSON(j, '$.a') WITH (id INT '$.id', d NVARCHAR(MAX) AS JSON) AS o"},
      {"select * from openjson(j)", "SELECT * FROM OPENJSON(j)"},
      {"select * from xmltable('/r' passing by value d as doc columns id int path '@id' default 0 not null, "
       "v text null, n for ordinality) x",
       "SELECT * FROM XMLTABLE('/r' PASSING BY VALUE d AS doc COLUMNS id INT PATH '@id' DEFAULT 0 NOT NULL, "
       "v TEXT NULL, n FOR ORDINALITY) AS x"},
      {"select * from t match_recognize (partition by a order by b measures first(b) as fb, last(b) lb "
       "one row per match after match skip to last c "
       "pattern (^ a b+? (c | d){2,} {- e -} permute(f, g) h{,3} i{1,2} j{4} k?? $) "
       "define b as b.x > prev(b.x), c as true) as m",
       "SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY a ORDER BY b MEASURES first(b) AS fb, last(b) AS lb "
       "ONE ROW PER MATCH AFTER MATCH SKIP TO LAST c "
       "PATTERN (^ a b+? (c | d){2,} {- e -} PERMUTE(f, g) h{,3} i{1,2} j{4} k?? $) "
       "DEFINE b AS b.x > prev(b.x), c AS TRUE) AS m"},
      {"select * from t match_recognize (all rows per match with unmatched rows after match skip past last row "
       "pattern (a | b c*) define a as true) pivot (sum(v) for k in (1))",
       "SELECT * FROM t MATCH_RECOGNIZE (ALL ROWS PER MATCH WITH UNMATCHED ROWS AFTER MATCH SKIP PAST LAST ROW "
       "PATTERN (a | b c*) DEFINE a AS TRUE) PIVOT (sum(v) FOR k IN (1))"},
      {"with c as (select 1) insert into t select * from c", "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c"},
      {"with d as (delete from t where a returning *) select * from d",
       "WITH d AS (DELETE FROM t WHERE a RETURNING *) SELECT * FROM d"},
      {"with c as (select 1) update t set a = 1 where b", "WITH c AS (SELECT 1) UPDATE t SET a = 1 WHERE b"},
      {"with c as (select 1) merge into t using c on true when matched then delete",
       "WITH c AS (SELECT 1) MERGE INTO t USING c ON TRUE WHEN MATCHED THEN DELETE"},
  });
  // The clause words stay aliases where no clause follows them.
  check_display({{"select * from t use, u force", "SELECT * FROM t AS use, u AS force"},
                 {"select * from t at", "SELECT * FROM t AS at"}});
  // DELETE may be the body of a CTE and INSERT may follow WITH, but the last three texts show that
  // a parenthesised INSERT, a DELETE after UNION and a DELETE as a FROM subquery are refused. A
  // repeat count must be a usable number: {} and {x} have none, and 99999999999 is refused instead
  // of wrapping round. A bare AT was an alias above, but AT followed by a parenthesis starts the
  // clause, so its content must fit.
  for (std::string_view bad : {
           "select * from t match_recognize (pattern () define a as true)",
           "select * from t match_recognize (pattern (a))",
           "select * from t match_recognize (pattern (a{x}) define a as true)",
           "select * from t match_recognize (pattern (a{}) define a as true)",
           "select * from t match_recognize (pattern (a{99999999999}) define a as true)",
           "select * from t match_recognize (pattern ({- a) define a as true)",
           "select * from t match_recognize (measures x pattern (a) define a as true)",
           "select * from t tablesample", "select * from t tablesample (1", "select * from t use index",
           "select * from t force index for update (i)", "select * from t with (nolock", "select * from t with ()",
           "select * from xmltable('/r' columns a int)", "select * from openjson(j, 1)", "select * from t at (1)",
           "select * from t for system_time as of", "select f(x ->)", "select r'abc",
           "select R'''abc''", "(insert into t values (1))", "select 1 union delete from t",
           "select * from (delete from t)",
       }) {
    parse_error(bad);
  }
}

// These texts are grammatical, and judging what they mean is left to the planner. Duplicates such
// as PRIMARY KEY (a, a) or two CTEs named c, empty lists such as DISTINCT ON (), and limits such
// as -1 or NULL must all parse. No expected display is listed; the demand is that the display
// leads back to an equal tree.
TEST(Parser, PlannerFormsReachTheTree) {
  // In SELECT -9223372036854775808 the minus applies to 9223372036854775808, which is one above
  // the largest signed 64-bit value. It parses because a number is kept as text and its range
  // isn't checked here. CASE END without a branch passes, whereas a CASE without its END is
  // refused in TrailingCommasAndMalformedText.
  for (std::string_view text : {
           "SHOW INDEXES FROM t x", "SHOW INDEX FROM \"T\"", "SHOW PROCEDURES x", "EXPLAIN SELECT 1",
           "DROP PROCEDURE p()", "CALL p(x => 1)", "CALL p(t.*)", "CALL p(SELECT 1)",
           "CREATE PROCEDURE p(a INT, A TEXT) AS SELECT 1", "CREATE PROCEDURE p() LANGUAGE SQL AS SELECT 1",
           "CREATE PROCEDURE p(IN a INT) AS SELECT a", "CREATE PROCEDURE p AS BEGIN END",
           "INSERT INTO t DEFAULT VALUES", "UPDATE t SET a = 1 FROM u", "DELETE FROM t ORDER BY a LIMIT 1",
           "CREATE TABLE t (a INT, PRIMARY KEY ())", "CREATE TABLE t (a INT, PRIMARY KEY (a, a))",
           "CREATE TABLE t (a INT, UNIQUE (lower(a)))", "CREATE TABLE c (p INT REFERENCES parent ON DELETE SET DEFAULT)",
           "CREATE TABLE t (a INT, FOREIGN KEY (a, b) REFERENCES p (x, y))", "CREATE TABLE t (a INT, SPATIAL INDEX (a))",
           "CREATE INDEX i ON t ()", "CREATE INDEX i ON t (lower(a))", "CREATE VIEW v (x) AS SELECT 1",
           "CREATE MATERIALIZED VIEW v AS SELECT 1", "ALTER TABLE t DROP COLUMN a, b", "ALTER TABLE t OWNER TO u",
           "SELECT * FROM a JOIN b USING (id)", "SELECT * FROM a NATURAL JOIN b", "SELECT * FROM a RIGHT SEMI JOIN b ON x",
           "SELECT * FROM a RIGHT JOIN LATERAL (SELECT 1) AS d ON true", "SELECT * FROM (a JOIN b ON x)",
           "SELECT DISTINCT ON () a FROM t", "SELECT a FROM t GROUP BY ALL", "SELECT 1 ORDER BY ALL",
           "SELECT (a).* FROM t", "SELECT a FROM t LIMIT NULL OFFSET 'a'", "SELECT a FROM t LIMIT -1",
           "SELECT a FROM t LIMIT +10", "SELECT a FROM t LIMIT 1.5", "SELECT a FROM t LIMIT ?",
           "SELECT a FROM t FOR UPDATE OF t", "VALUES (1, 2), (3)", "SELECT 1 MINUS SELECT 2",
           "SELECT a FROM t UNION DISTINCT BY NAME SELECT a FROM u", "WITH c AS (SELECT 1), c AS (SELECT 2) SELECT * FROM c",
           "SELECT x LIKE ANY ('a', 'b')", "SELECT x LIKE 'a' ESCAPE ''", "SELECT x ILIKE 'a'", "SELECT x SIMILAR TO 'a'",
           "SELECT x IS NOT DISTINCT FROM y", "SELECT x IS NORMALIZED", "SELECT (1, 2)", "SELECT a <=> b", "SELECT a XOR b",
           "SELECT ts AT TIME ZONE 'Europe/Paris'", "SELECT FLOOR(x TO DAY)", "SELECT CEIL(x, 2)",
           "SELECT SUBSTRING(s FOR 2)", "SELECT TRIM(x, 'a', 'b')", "SELECT c COLLATE de_DE", "SELECT INT '5'",
           "SELECT TIMESTAMP \"x\"", "SELECT CASE END", "SELECT EXTRACT(MICROSECOND FROM ts)", "SELECT INTERVAL '1' QUARTER",
           "SELECT INTERVAL '1-2' YEAR TO MONTH", "SELECT INTERVAL x", "SELECT INTERVAL 5 DAY",
           "SELECT count(DISTINCT *)", "SELECT count(a, b)", "SELECT string_agg(x ORDER BY y)",
           "SELECT sum(x) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "SELECT mode(x) WITHIN GROUP (ORDER BY y)",
           "SELECT date_trunc('day', ts, 'UTC')", "SELECT ?1, $0, $x, :p", "SELECT X'ff', N'n', B'01', U&'x', $$d$$",
           "SELECT -9223372036854775808", "SELECT 1e3, 1.50, 010", "SELECT a = ANY (b)",
           "DESCRIBE db.t", "DESC t", "BEGIN ISOLATION LEVEL SERIALIZABLE", "ROLLBACK TO SAVEPOINT s",
           "SHOW TABLES FROM db LIKE 'x'", "SHOW VIEWS", "USE db", "TRUNCATE t", "SET x = 1", "CREATE SCHEMA s",
           "CREATE DATABASE a.b", "DROP DATABASE x, y", "DROP TYPE t", "DROP USER u",
       }) {
    auto r = parse(text);
    if (!r) {
      // A few refusals come from the parser itself; everything listed above must parse.
      ADD_FAILURE() << text << ": " << r.error().message;
      // Skips the checks below, which would read a value that r doesn't hold. The failure is
      // non-fatal, so one run reports every text in the list that fails to parse.
      continue;
    }
    ASSERT_EQ(r->size(), 1u) << text;
    std::string shown = to_sql((*r)[0]);
    auto again = parse(shown);
    ASSERT_TRUE(again) << shown;
    // The tree from the text as written is the reference for the tree from its display, so
    // differences in case or spacing between the two texts don't count.
    EXPECT_TRUE((*again)[0] == (*r)[0]) << shown;
  }
}

}  // namespace
}  // namespace sql::syntax
