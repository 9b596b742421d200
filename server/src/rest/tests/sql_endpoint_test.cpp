// POST /api/sql through the router, over an in-memory document engine (the rule store) and an
// SQL engine in a temporary directory: the read gate of read-only callers (rules of every table
// touched, views expanded, CTEs and subqueries included, procedure calls refused), the runner's
// read-only refusal, and the statements REST refuses or handles itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "server/src/auth/jwt.h"
#include "server/src/rest/router.h"
#include "server/src/rest/sql_endpoint.h"
#include "server/src/access/rule_store.h"
#include "doc/engine/engine.h"

namespace tavri::server::rest {
namespace {

// The SQL bridge reads its settings once, at the first engine it opens.
struct SqlEnvironment : ::testing::Environment {
    // Kept as a member so that TearDown removes exactly what SetUp made.
    std::filesystem::path dir;
    void SetUp() override {
        // Process id and clock together keep test runs on the same machine from sharing a data
        // directory.
        dir = std::filesystem::temp_directory_path() /
              ("tavri-sql-endpoint-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        // googletest runs SetUp before the first test, so the directory and both variables are in
        // place before any request can open an SQL engine.
        std::filesystem::create_directories(dir);
        ::setenv("TAVRI_SQL", "1", 1);
        ::setenv("TAVRI_DATA", dir.c_str(), 1);
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so leftovers in the temporary directory
        // cannot fail the run.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
// Registers during static initialisation, before the tests run. googletest takes ownership of the
// object, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SqlEnvironment);

// The database is fixed to "tavri", the same name that the table lookups at the end of this file
// use.
std::string bearer_for(std::string role) {
    auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return "Bearer " + jwt::issue_hs256(jwt::Claims{"u", std::move(role), now, now + 600, "tavri"}, "secret");
}

// Escapes quotes and backslashes only, so the statement must hold no line breaks or other control
// characters, which JSON does not allow raw in a string.
std::string sql_body(std::string_view sql) {
    std::string out = R"({"sql":")";
    for (char c : sql) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"}";
}

// The document engine, and with it the rules, is new for each test. The SQL tables live in the
// shared directory and outlast the fixture.
struct SqlEndpointTest : ::testing::Test {
    RestState state;
    SqlEndpointTest() {
        state.engine = *Engine::open_in_memory();
        state.jwt_secret = "secret";
    }
    // Goes through route, so the token check, the gate and the runner all take part, as they do
    // for a real request.
    http::Response post(const std::string& role, std::string body) {
        http::Request r;
        r.method = "POST";
        r.path = "/api/sql";
        r.body = std::move(body);
        r.headers["authorization"] = bearer_for(role);
        return route(r, state);
    }
    // Returns void because ASSERT_EQ needs that. A failure leaves only this helper, and the
    // calling test goes on.
    void admin(std::string_view sql) {
        auto r = post("admin", sql_body(sql));
        ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
    // A name before :: is looked up among namespaces and types only, so this method does not hide
    // the namespace it calls into.
    void rules(std::string name, std::string body) { ASSERT_TRUE(rules::handle_set_rules(*state.engine, name, body)); }
};

TEST_F(SqlEndpointTest, ReadGateCoversEveryTableTouched) {
    admin("CREATE TABLE IF NOT EXISTS open_t (a INT)");
    admin("CREATE TABLE IF NOT EXISTS secret (a INT)");
    admin("CREATE TABLE IF NOT EXISTS rowlvl (a INT)");
    // No rule is set for this table, just as for open_t, yet readers are refused here and not
    // there: the leading underscore makes the difference.
    admin("CREATE TABLE IF NOT EXISTS _sys (a INT)");
    // Tables can hold rows from an earlier pass, so this clears open_t and the single row expected
    // below is certain.
    admin("DELETE FROM open_t");
    admin("INSERT INTO open_t VALUES (1)");
    // The view has no rule of its own. Only by following it to secret can the gate refuse the
    // read.
    admin("CREATE OR REPLACE VIEW via_view AS SELECT a FROM secret");
    admin("CREATE OR REPLACE VIEW open_view AS SELECT a FROM open_t");
    // The first rule is false for any row, so it can be decided without data. The second depends
    // on the row, which the gate cannot apply to SQL results, so it refuses the whole read with a
    // text of its own.
    rules("secret", R"({"read":"false"})");
    rules("rowlvl", R"({"read":"doc.a == 1"})");
    const std::string denied = R"({"error":"access denied: read on this object is not allowed"})";
    const std::string insufficient = R"({"error":"insufficient privileges for this operation"})";
    const std::string row_level =
        R"({"error":"access denied: a row-level read rule cannot be applied to this engine, so the read is refused"})";
    // The secret table is reached by each road in turn: directly, through a view, a CTE, a
    // subquery in WHERE or ORDER BY, a join, a union, and statements that only describe it. No
    // procedure "anything" exists, so its refusal must come before any lookup. Administrators skip
    // both the rules and the underscore check.
    struct Case {
        const char* role;
        const char* sql;
        uint16_t status;
        std::string body;  // empty: not compared
    } cases[] = {
        {"read", "SELECT a FROM open_t", 200, R"({"results":[{"columns":["a"],"types":["INT"],"rows":[[1]]}]})"},
        {"read", "SELECT a FROM open_view", 200, ""},
        {"read", "SELECT a FROM secret", 403, denied},
        {"read", "SELECT a FROM via_view", 403, denied},
        {"read", "WITH w AS (SELECT a FROM secret) SELECT a FROM w", 403, denied},
        {"read", "SELECT a FROM open_t WHERE a IN (SELECT a FROM secret)", 403, denied},
        {"read", "SELECT a FROM open_t ORDER BY (SELECT max(a) FROM secret)", 403, denied},
        {"authenticated", "SELECT a FROM open_t JOIN secret ON open_t.a = secret.a", 403, denied},
        {"read", "SELECT a FROM rowlvl", 403, row_level},
        {"read", "SELECT a FROM _sys", 403, denied},
        {"read", "CALL anything()", 403, insufficient},
        {"readwrite", "CALL anything()", 403, insufficient},
        {"read", "DESCRIBE secret", 403, denied},
        {"read", "SHOW COLUMNS FROM secret", 403, denied},
        {"read", "SHOW INDEXES FROM secret", 403, denied},
        {"read", "DESCRIBE via_view", 403, denied},
        {"read", "DESCRIBE open_t", 200, ""},
        {"read", "SELEC a", 400, R"({"error":"could not parse the statement"})"},
        {"read", "DELETE FROM open_t", 403, insufficient},
        {"authenticated", "INSERT INTO open_t VALUES (2)", 403, insufficient},
        // The rules bind every role, not the read role alone, and every statement kind.
        {"readwrite", "SELECT a FROM secret", 403, denied},
        {"readwrite", "SELECT a FROM open_t UNION SELECT a FROM secret", 403, denied},
        {"readwrite", "DELETE FROM secret", 403, denied},
        {"readwrite", "UPDATE open_t SET a = 2 WHERE a IN (SELECT a FROM secret)", 403, denied},
        {"readwrite", "SELECT a FROM rowlvl", 403, row_level},
        // DDL is an administrator's act.
        {"readwrite", "DROP TABLE open_t", 403, insufficient},
        {"readwrite", "CREATE TABLE mine (a INT)", 403, insufficient},
        {"readwrite", "CREATE VIEW mine_v AS SELECT a FROM secret", 403, insufficient},
        {"admin", "SELECT a FROM secret", 200, ""},
        {"admin", "SELECT a FROM _sys", 200, ""},
        {"readwrite", "SELECT a FROM via_view", 403, denied},
    };
    // The cases share one set of tables and run in order. Each one that would change data is
    // expected to be refused, so a write that slips through also shows in the later read of
    // open_t.
    for (const auto& c : cases) {
        auto r = post(c.role, sql_body(c.sql));
        EXPECT_EQ(r.status, c.status) << c.role << ": " << c.sql << ": " << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.role << ": " << c.sql;
        }
    }
    // The read caller's write was refused: the table still holds its one row.
    auto r = post("admin", sql_body("SELECT a FROM open_t"));
    EXPECT_EQ(r.body, R"({"results":[{"columns":["a"],"types":["INT"],"rows":[[1]]}]})");
    // An admin's unparsable text is the runner's error, not the gate's.
    r = post("admin", sql_body("SELEC a"));
    EXPECT_EQ(r.status, 400);
    // Only the prefix is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(r.body.starts_with(R"({"error":"sql error: )")) << r.body;
}

TEST_F(SqlEndpointTest, StatementsRestRefusesOrAnswersItself) {
    // All cases run as admin, so no refusal here is due to the role. A "sql" that is not a string
    // counts as absent, and "use" is recognised in lower case. In the last case 41 is bound to $1,
    // giving 42 in an unnamed column whose type is reported as null.
    struct Case {
        // Written as raw JSON and not through sql_body, which could send neither a number as "sql"
        // nor a "params" member.
        const char* body;
        uint16_t status;
        const char* reply;
    } cases[] = {
        {R"({"sql":1})", 400, R"({"error":"missing 'sql'"})"},
        {"", 400, R"({"error":"empty request body"})"},
        {R"({"sql":"DROP USER bob"})", 400,
         R"({"error":"user management statements are not available over REST; use the wire protocol"})"},
        {R"({"sql":"use sales"})", 400, R"({"error":"USE has no session over REST; target a database with ?db=<name>"})"},
        {R"({"sql":"CREATE DATABASE x"})", 400, R"({"error":"database management is not available"})"},
        {R"({"sql":"SELECT $1 + 1","params":[41]})", 200, R"({"results":[{"columns":["?column?"],"types":[null],"rows":[[42]]}]})"},
    };
    for (const auto& c : cases) {
        auto r = post("admin", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // A reader gets 400 here and not 403, so user statements are turned down before the role is
    // weighed.
    EXPECT_EQ(post("read", R"({"sql":"DROP USER bob"})").status, 400);
    // The positive lookup below depends on this table, so the test stops if it cannot be made.
    ASSERT_EQ(post("admin", sql_body("CREATE TABLE IF NOT EXISTS present (a INT)")).status, 200);
    EXPECT_TRUE(sql_table_exists("tavri", "present"));
    EXPECT_FALSE(sql_table_exists("tavri", "no_such_table"));
}

}  // namespace
}  // namespace tavri::server::rest
