/*
 * Checks how CREATE PROCEDURE and CREATE VIEW statements become stored definitions, by parsing SQL
 * text and comparing the outcome with exact strings or with another plan. Accepted procedures pass
 * through created(), which unwraps a single parsed statement; refused ones pass through
 * error_of(), which reduces the outcome to one string so that tables of cases can be compared
 * directly. The stored text is then parsed a second time and matched against SQL written out by
 * hand, so a change to how bodies are printed passes as long as the plans stay equal.
 */
#include "sql/src/plan/procedure.h"

#include <gtest/gtest.h>

namespace sql::parser {
namespace {

// Records a non-fatal failure and returns an empty procedure when the text does not parse to
// exactly one CREATE PROCEDURE, so the caller's own checks still run, on default values.
CreateProcedure created(std::string_view text) {
    auto r = parse_sql(text);
    // The order matters: the result is tested before its size, and the size before element 0 is
    // read.
    if (!r || r->size() != 1 || !std::holds_alternative<CreateProcedure>((*r)[0])) {
        ADD_FAILURE() << text << ": " << (r ? "not one CREATE PROCEDURE" : r.error().message());
        return {};
    }
    return std::get<CreateProcedure>((*r)[0]);
}

// Success gives a fixed marker instead of an empty string, so a statement that is wrongly accepted
// shows up as a readable mismatch.
std::string error_of(std::string_view text) {
    auto r = parse_sql(text);
    return r ? "(accepted)" : r.error().message();
}

TEST(CreateProcedure, BodyReferencesParametersByPosition) {
    // Names collide on purpose: t is both a parameter and a table, and a is both a parameter and a
    // column. INSERT INTO t must keep its t, while the value T in the last comparison becomes $3.
    CreateProcedure p = created(
        "CREATE OR ALTER PROCEDURE s.p(a INT, Lim BIGINT, t TEXT) AS BEGIN "
        "INSERT INTO t (a) VALUES (a, \"a\", x.a); "
        "SELECT A FROM t WHERE b IN (SELECT c FROM u WHERE c = lim) LIMIT 1; "
        "UPDATE t SET a = a + 1 WHERE EXISTS (SELECT 1 FROM u WHERE u.k = T); "
        "SAVEPOINT s1; ROLLBACK TO SAVEPOINT s1; CALL q(a); END");
    // The schema qualifier is dropped: s.p is stored as p.
    EXPECT_EQ(p.name, "p");
    EXPECT_TRUE(p.or_alter);
    EXPECT_EQ(p.def.language, ProcedureLanguage::Sql);
    // Parameter names keep the case of their declaration, although the body matches them in any
    // case. BIGINT and INT both map to SqlType::Int.
    EXPECT_EQ(p.def.params, (std::vector<std::pair<std::string, SqlType>>{
                                {"a", SqlType::Int}, {"Lim", SqlType::Int}, {"t", SqlType::Text}}));
    // An SQL procedure is carried by its body text alone.
    EXPECT_TRUE(p.def.bytecode.empty());
    EXPECT_TRUE(p.def.source.empty());
    // Bare names, in any letter case and inside subqueries, become $k; quoted and qualified
    // names, table names and INSERT columns stay.
    EXPECT_EQ(p.def.body,
              "INSERT INTO t (a) VALUES ($1, \"a\", x.a); "
              "SELECT $1 FROM t WHERE b IN (SELECT c FROM u WHERE c = $2) LIMIT 1; "
              "UPDATE t SET a = $1 + 1 WHERE EXISTS (SELECT 1 FROM u WHERE u.k = $3); "
              "SAVEPOINT s1; ROLLBACK TO SAVEPOINT s1; CALL q($1)");
    // The stored body parses back to the plans of the same statements written with $k.
    auto back = parse_sql(p.def.body);
    auto direct = parse_sql(
        "INSERT INTO t (a) VALUES ($1, \"a\", x.a); SELECT $1 FROM t WHERE b IN (SELECT c FROM u WHERE c = $2) "
        "LIMIT 1; UPDATE t SET a = $1 + 1 WHERE EXISTS (SELECT 1 FROM u WHERE u.k = $3); SAVEPOINT s1; "
        "ROLLBACK TO SAVEPOINT s1; CALL q($1)");
    ASSERT_TRUE(back && direct);
    EXPECT_EQ(*back, *direct);

    // Without a parameter list and without BEGIN ... END the body is the bare statement, stored
    // with no trailing semicolon.
    CreateProcedure plain = created("CREATE PROCEDURE p AS DELETE FROM t");
    EXPECT_TRUE(plain.def.params.empty());
    EXPECT_EQ(plain.def.body, "DELETE FROM t");
}

TEST(CreateProcedure, Refusals) {
    struct Case {
        std::string sql;
        std::string want;
    };
    // Messages are compared whole. Parameters a and A count as duplicates, and the message quotes
    // the second spelling. A bare ROLLBACK is refused although ROLLBACK TO SAVEPOINT is accepted
    // in the test above, and a placeholder is found inside a nested subquery too.
    std::vector<Case> cases = {
        {"CREATE PROCEDURE p() LANGUAGE SQL AS SELECT 1",
         "unsupported sql: procedure LANGUAGE SQL (only SQL bodies are supported)"},
        {"CREATE PROCEDURE p(IN a INT) AS SELECT a", "unsupported sql: IN/OUT/INOUT parameter modes"},
        {"CREATE PROCEDURE p(a INT, A TEXT) AS SELECT a", "sql parse error: duplicate procedure parameter \"A\""},
        {"CREATE PROCEDURE p(a DATE) AS SELECT a", "unsupported sql: data type DATE"},
        {"CREATE PROCEDURE p AS BEGIN END", "unsupported sql: procedure body has no statements"},
        {"CREATE PROCEDURE p AS BEGIN SELECT 1; COMMIT; END",
         "unsupported sql: statement in procedure body: COMMIT (bodies are DML/SELECT, CALL, savepoints)"},
        {"CREATE PROCEDURE p AS BEGIN ROLLBACK; END",
         "unsupported sql: statement in procedure body: ROLLBACK (bodies are DML/SELECT, CALL, savepoints)"},
        {"CREATE PROCEDURE p AS DROP TABLE t",
         "unsupported sql: statement in procedure body: DROP TABLE t (bodies are DML/SELECT, CALL, savepoints)"},
        {"CREATE PROCEDURE p(a INT) AS SELECT a + ?",
         "unsupported sql: placeholders in a procedure body (reference parameters by name)"},
        {"CREATE PROCEDURE p AS SELECT * FROM t WHERE x = (SELECT $1)",
         "unsupported sql: placeholders in a procedure body (reference parameters by name)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
}

// A view stores its query as text and is translated again at every use: the text must give
// the plan the query gave.
TEST(CreateView, StoredTextParsesBackToTheSamePlan) {
    const std::string query =
        "WITH c(x) AS (SELECT a FROM t WHERE b > 1) SELECT DISTINCT x, count(*) AS n FROM c "
        "LEFT JOIN u ON u.id = c.x GROUP BY x HAVING count(*) > 1 ORDER BY n DESC LIMIT 10";
    auto r = parse_sql("CREATE VIEW v AS " + query);
    ASSERT_TRUE(r) << r.error().message();
    const auto& view = std::get<CreateView>((*r)[0]);
    auto again = parse_sql(view.sql);
    auto direct = parse_sql(query);
    ASSERT_TRUE(again && direct);
    // Plans are compared, not text, so the view may store its query with other spacing or letter
    // case.
    EXPECT_EQ(*again, *direct);
}

}  // namespace
}  // namespace sql::parser
