#include "sql/src/plan/param_types.h"

#include <gtest/gtest.h>

namespace sql::param_types {
namespace {

// Table a (id INT, name TEXT), table b (id DOUBLE, tag TEXT).
std::optional<Table> lookup(const std::string& name) {
    auto make = [](std::string n, std::vector<std::pair<const char*, SqlType>> cols) {
        Table t{std::move(n), {}, {}};
        for (auto [c, ty] : cols) {
            Column col;
            col.name = c;
            col.type = ty;
            t.columns.push_back(col);
        }
        return t;
    };
    if (name == "a") return make("a", {{"id", SqlType::Int}, {"name", SqlType::Text}});
    if (name == "b") return make("b", {{"id", SqlType::Double}, {"tag", SqlType::Text}});
    return std::nullopt;
}

std::vector<uint8_t> infer(std::string_view sql) {
    auto st = parser::parse_sql(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    if (!st) return {};
    return infer_statements(*st, lookup);
}

TEST(ParamTypes, TypesFromTheStatement) {
    struct Case {
        const char* sql;
        std::vector<uint8_t> want;
    } cases[] = {
        {"SELECT * FROM a WHERE id = $1", {0}},
        {"SELECT * FROM a WHERE $1 = id", {0}},
        {"SELECT * FROM a LIMIT $2", {7, 0}},
        {"SELECT * FROM a WHERE name LIKE $1", {2}},
        {"SELECT * FROM a WHERE nosuch IN ($1, 5)", {0}},
        // The qualifier picks the FROM item by alias or by table name.
        {"SELECT * FROM a x JOIN b ON x.id = b.id WHERE b.id = $1 AND x.id = $2", {1, 0}},
        {"SELECT * FROM a JOIN b ON a.id = b.id WHERE a.id = $1", {0}},
        // A first decision stays.
        {"SELECT * FROM a WHERE name = $1 AND id = $1", {2}},
        // A subquery sees the scope around it.
        {"SELECT * FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.tag = a.name AND a.id = $1)", {0}},
        {"SELECT * FROM a WHERE id IN (SELECT id FROM b WHERE tag = $1)", {2}},
        {"WITH w AS (SELECT id FROM a WHERE name = $1) SELECT * FROM w", {2}},
        {"SELECT CAST($1 AS TEXT)", {2}},
        {"SELECT $1", {7}},
    };
    for (const auto& c : cases) EXPECT_EQ(infer(c.sql), c.want) << c.sql;
}

// A placeholder beside an expression takes that expression's type, and one among a function's
// arguments the type its place in the signature has, as PostgreSQL infers them: a driver that
// describes before it binds sends the value in that type.
TEST(ParamTypes, TypesFromExpressionsAndSignatures) {
    struct Case {
        const char* sql;
        std::vector<uint8_t> want;
    } cases[] = {
        {"SELECT $1 + 1", {0}},
        {"SELECT $1 * 1.5", {6}},
        {"SELECT * FROM a WHERE length(name) = $1", {0}},
        {"SELECT * FROM a WHERE id + 1 > $1", {0}},
        {"SELECT * FROM b WHERE id * 2 > $1", {1}},
        {"SELECT * FROM a WHERE upper(name) = $1", {2}},
        {"SELECT * FROM a WHERE substr(name, $1, $2) = $3", {0, 0, 2}},
        {"SELECT * FROM a WHERE lpad(name, $1, $2) = 'x'", {0, 2}},
        {"SELECT * FROM a WHERE $1 < now()", {4}},
        {"SELECT * FROM a WHERE date_trunc('day', now()) = $1", {4}},
        {"SELECT id FROM a GROUP BY id HAVING sum(id) > $1 AND count(*) < $2", {0, 0}},
        {"SELECT id FROM a GROUP BY id HAVING avg(id) > $1", {1}},
        {"SELECT * FROM a WHERE COALESCE(id, 1.5) = $1", {6}},
        {"SELECT * FROM a WHERE (id = 1) = $1", {3}},
        {"SELECT round($1, $2)", {6, 0}},
        {"SELECT abs($1), floor($2)", {1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(infer(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace sql::param_types
