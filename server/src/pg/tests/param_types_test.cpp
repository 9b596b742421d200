/*
 * Parses each statement, infers its parameter types against one in-memory table, and compares the
 * resulting type numbers with a table of expected ones.
 */
#include "server/src/pg/param_types.h"

#include <gtest/gtest.h>

namespace tavri::pg {
namespace {

std::optional<sql::Table> lookup(const std::string& name) {
    if (name != "t") return std::nullopt;
    sql::Table t{"t", {}, {}};
    // Dropped `x` sits between live columns so that counting it would show: `INSERT INTO t VALUES
    // ($1, $2, $3)` must give 20, 25, 1184 for a, b, ts, whereas a counted `x` would make $3 text
    // (25).
    for (auto [n, ty] : {std::pair{"a", sql::SqlType::Int}, {"x", sql::SqlType::Text}, {"b", sql::SqlType::Text},
                         {"ts", sql::SqlType::Timestamp}}) {
        sql::Column c;
        c.name = n;
        c.type = ty;
        t.columns.push_back(c);
    }
    t.columns[1].dropped = true;  // a dropped slot shifts nothing
    return t;
}

std::vector<uint32_t> infer(const std::string& sql, std::vector<uint32_t> declared = {}) {
    auto st = sql::parser::parse_sql(sql);
    if (!st) return declared;  // what the backend does when the text does not prepare
    return infer_parameter_types(*st, lookup, std::move(declared));
}

TEST(PgParamTypes, InferredFromTheStatement) {
    // Without this skip, `infer` would hand back the declared types for every unparsed query and
    // the comparisons would fail; other parse errors still run the cases.
    if (auto probe = sql::parser::parse_sql("SELECT 1"); !probe && probe.error().kind == sql::SqlErrorKind::Unsupported)
        GTEST_SKIP() << "the planner does not translate queries in this build";
    // `want` is ordered by parameter number, not appearance: the UPDATE mentions $2 first yet
    // expects {20, 25}. A declared nonzero type wins (23 stays 23 against column a), and 0 means
    // undetermined.
    struct Case {
        const char* sql;
        std::vector<uint32_t> declared;
        std::vector<uint32_t> want;
    } cases[] = {
        {"INSERT INTO t (b, a) VALUES ($1, $2)", {}, {25, 20}},
        {"INSERT INTO t VALUES ($1, $2, $3)", {}, {20, 25, 1184}},
        {"SELECT * FROM t WHERE a = $1 AND b = $2", {23, 0}, {23, 25}},
        {"SELECT $1", {}, {0}},
        {"SELECT * FROM t LIMIT $1", {}, {20}},
        {"UPDATE t SET b = $2 WHERE a = $1", {}, {20, 25}},
        {"SELECT * FROM t x WHERE x.a IN ($1, $2)", {}, {20, 20}},
        {"SELECT * FROM t WHERE b LIKE $1", {}, {25}},
        {"SELECT CAST($1 AS DOUBLE)", {}, {701}},
        {"SELECT coalesce($1, a) FROM t", {}, {20}},
        {"DELETE FROM t WHERE ts < $1", {}, {1184}},
        {"SELECT * FROM nosuch WHERE q = $1", {}, {0}},
        {"NOT SQL AT ALL", {25, 0}, {25, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(infer(c.sql, c.declared), c.want) << c.sql;
}

}  // namespace
}  // namespace tavri::pg
