// SQL text from /rest/v1 requests on a table: exact statements and parameters, every refusal, and
// the hostile-strings table: as values nothing reaches the text, as names, order, select items,
// aliases or embed keys they are refused before anything runs.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/rest/postgrest_sql_render.h"

namespace tavri::server::postgrest_sql {
namespace {

// The columns the table is said to have; any other name is refused. "tags" is left out on purpose
// for the refusals below, and "true" is there to show a keyword used as a column.
const Columns kCols = {"id", "name", "age", "v", "flag", "code", "deleted", "status", "a", "b", "c", "x", "true"};

// Shows the type of each parameter as well as its value: the number 7 and the text "7" print
// differently.
std::string params_json(const Params& p) { return base::to_json(base::Document(base::Array(p.begin(), p.end()))); }

TEST(PostgrestSqlRender, WhereClauses) {
    // The expected text starts with a blank because the clause is appended straight after the
    // table name, and it is empty when the query holds no condition. Reserved keys such as db,
    // order and select add nothing to it.
    struct Case {
        const char* query;
        const char* text;
        const char* params;
    } cases[] = {
        {"name=eq.Ann", R"( WHERE "name" = ?)", R"(["Ann"])"},
        {"age=gt.30", R"( WHERE "age" > ?)", "[30]"},
        {"v=eq.1.5&v=eq.\"7\"&v=eq.007&v=eq.", R"( WHERE "v" = ? AND "v" = ? AND "v" = ? AND "v" = ?)", R"([1.5,"7",7,""])"},
        {"v=eq.inf&v=eq.1e3", R"( WHERE "v" = ? AND "v" = ?)", "[null,1000.0]"},
        {"flag=eq.true&flag=eq.TRUE", R"( WHERE "flag" = ? AND "flag" = ?)", R"([true,"TRUE"])"},
        {"name=like.Jo*&code=like.5", R"( WHERE "name" LIKE ? AND "code" LIKE ?)", R"(["Jo%","5"])"},
        {"name=ilike.*SON", R"( WHERE LOWER("name") LIKE ?)", R"(["%son"])"},
        {"name=ilike.%C3%84%C3%96", R"( WHERE LOWER("name") LIKE ?)", R"(["äö"])"},
        {"id=in.(1,2,3)", R"( WHERE "id" IN (?, ?, ?))", "[1,2,3]"},
        {"id=in.( 1 , \"a b\" )", R"( WHERE "id" IN (?, ?))", R"([1,"a b"])"},
        {"id=in.()", R"( WHERE "id" IN ())", "[]"},
        {"deleted=is.null&deleted=not.is.null", R"( WHERE "deleted" IS NULL AND NOT ("deleted" IS NULL))", "[]"},
        {"flag=is.false", R"( WHERE "flag" = ?)", "[false]"},
        {"status=not.in.(a,b)", R"( WHERE NOT ("status" IN (?, ?)))", R"(["a","b"])"},
        {"or=(a.eq.1,b.eq.2)&c=gt.3", R"( WHERE ("a" = ? OR "b" = ?) AND "c" > ?)", "[1,2,3]"},
        {"and=(a.eq.1, or(b.eq.2,c.eq.3))", R"( WHERE ("a" = ? AND ("b" = ? OR "c" = ?)))", "[1,2,3]"},
        {"or=(age.lt.18,and(age.gte.65,status.eq.retired))", R"( WHERE ("age" < ? OR ("age" >= ? AND "status" = ?)))",
         R"([18,65,"retired"])"},
        {"or=()", " WHERE ()", "[]"},
        {"db=x&order=a&limit=1&offset=2&select=a", "", "[]"},
        // A keyword as a column is only ever a name: it cannot turn into an always-true condition.
        {"true=is.true", R"( WHERE "true" = ?)", "[true]"},
    };
    for (const auto& c : cases) {
        // A like pattern is always bound as text, so "like.5" binds "5" and not 5, and its "*"
        // turns into "%". For ilike both sides are lowered, the column by LOWER and the pattern
        // beforehand, letters such as Ä included; lowering one side only would miss matches.
        auto w = build_where(c.query, kCols);
        ASSERT_TRUE(w) << c.query << ": " << w.error().message;
        EXPECT_EQ(w->text, c.text) << c.query;
        // Each parameter belongs to the placeholder at the same position. In the nested group 18,
        // 65 and "retired" must come out in the order in which the text reaches them.
        EXPECT_EQ(params_json(w->params), c.params) << c.query;
    }
}

TEST(PostgrestSqlRender, Refusals) {
    // The rows also fix the order of the checks. The spelling of a name comes first, so "1abc" is
    // an invalid identifier and not an unknown column. The column comes before the operator, so
    // "tags=cs.{a}" reports the column, while "name=cs.{a}" gets as far as the operator. Dotted
    // columns, which document queries accept, are refused here.
    struct Case {
        const char* query;
        const char* message;
    } cases[] = {
        {"age=not.", "filter must be 'op.value', got 'not.'"},
        {"age=not", "filter must be 'op.value', got 'not'"},
        {"tags=cs.{a}", "sql error: no such column: tags"},
        {"name=cs.{a}", "unsupported operator 'cs'"},
        {"name=match.^A", "match/imatch are not supported over the SQL engine"},
        {"deleted=is.NULL", "'is' expects null/true/false, got 'NULL'"},
        {"1abc=eq.1", "invalid identifier '1abc'"},
        {"a.b=eq.1", "invalid identifier 'a.b'"},
        {"columns=a", "sql error: no such column: columns"},
        {"id=a", "filter must be 'op.value', got 'a'"},
        {"or=a.eq.1", "OR group must be '(...)'"},
        {"and=(", "AND group must be '(...)'"},
        {"or=(a)", "condition must be 'col.op.value', got 'a'"},
        {"or=(x.y.eq.1)", "unsupported operator 'y'"},
        {"or=(nope.eq.1)", "sql error: no such column: nope"},
    };
    for (const auto& c : cases) {
        auto w = build_where(c.query, kCols);
        ASSERT_FALSE(w) << c.query;
        EXPECT_EQ(w.error().status, 400);
        EXPECT_EQ(w.error().message, c.message) << c.query;
    }
    // The result is an optional error, so false means the name is accepted. A keyword such as
    // select passes because names are written in double quotes in the statement.
    EXPECT_FALSE(check_identifier("_x9"));
    EXPECT_FALSE(check_identifier("select"));
}

TEST(PostgrestSqlRender, SelectStatements) {
    // The last argument of select_statement is both the default and the ceiling of the limit: no
    // limit and limit=5000 each give LIMIT 1000, while limit=0 is kept as a real limit. An offset
    // of 0 is left out of the text. Of two orders the later wins, and within one column the last
    // direction does, so "name.desc.asc" sorts ascending.
    struct Case {
        const char* query;
        bool embeds;
        const char* text;
        uint64_t offset;
    } cases[] = {
        {"", false, R"(SELECT * FROM "t" LIMIT 1000)", 0},
        {"limit=5000", false, R"(SELECT * FROM "t" LIMIT 1000)", 0},
        {"limit=0&offset=0", false, R"(SELECT * FROM "t" LIMIT 0)", 0},
        {"limit=%2B5&offset=10", false, R"(SELECT * FROM "t" LIMIT 5 OFFSET 10)", 10},
        {"order=name.desc,id", false, R"(SELECT * FROM "t" ORDER BY "name" DESC, "id" ASC LIMIT 1000)", 0},
        {"order=name.nullsfirst&order=name.desc.asc", false, R"(SELECT * FROM "t" ORDER BY "name" ASC LIMIT 1000)", 0},
        {"order=", false, R"(SELECT * FROM "t" ORDER BY  LIMIT 1000)", 0},
        {"select=n:name,id", false, R"(SELECT "name" AS "n", "id" FROM "t" LIMIT 1000)", 0},
        {"select= , ", false, R"(SELECT * FROM "t" LIMIT 1000)", 0},
        {"select=*", false, R"(SELECT * FROM "t" LIMIT 1000)", 0},
        {"select=a&select=b", false, R"(SELECT "b" FROM "t" LIMIT 1000)", 0},
        {"select=name,orders(id)&age=gt.1", true, R"(SELECT * FROM "t" WHERE "age" > ? LIMIT 1000)", 0},
    };
    for (const auto& c : cases) {
        // With the embeds flag the statement reads every column although the list names only some,
        // and the list is left for later shaping. Without the flag an item with brackets is
        // refused as malformed, as 'a(b)' is in the table below.
        auto s = select_statement("t", c.query, kCols, c.embeds, 1000);
        ASSERT_TRUE(s) << c.query << ": " << s.error().message;
        EXPECT_EQ(s->statement.text, c.text) << c.query;
        // The parsed offset is handed back beside the statement, as 0 when the query gives none.
        EXPECT_EQ(s->offset, c.offset) << c.query;
    }
    // Names are not trimmed in order, so a leading blank makes the identifier invalid. In a select
    // item both the alias and the column are checked, since both end up in the text.
    struct Bad {
        const char* query;
        const char* message;
    } bad[] = {
        {"order=.desc", "empty order column"},
        {"order=name.up", "bad order directive 'up'"},
        {"order=name.", "bad order directive ''"},
        {"order=%20name", "invalid identifier ' name'"},
        {"limit=-1", "invalid 'limit'"},
        {"limit=", "invalid 'limit'"},
        {"limit=%2B", "invalid 'limit'"},
        {"limit=5x", "invalid 'limit'"},
        {"offset=-1", "invalid 'offset'"},
        {"select=a b", "invalid identifier 'a b'"},
        {"select=x:1y", "invalid identifier '1y'"},
        {"select=1x:y", "invalid identifier '1x'"},
        {"select=a(b)", "malformed select item 'a(b)'"},
        {"select=nope", "sql error: no such column: nope"},
    };
    for (const auto& b : bad) {
        auto s = select_statement("t", b.query, kCols, false, 1000);
        ASSERT_FALSE(s) << b.query;
        EXPECT_EQ(s.error().message, b.message) << b.query;
    }
    // The table name goes through the same check, even when the query is empty.
    EXPECT_EQ(select_statement("bad-name", "", kCols, false, 1000).error().message, "invalid identifier 'bad-name'");
}

TEST(PostgrestSqlRender, WriteStatements) {
    auto row = *base::parse_json(R"({"id":1,"name":"x"})");
    // Columns and parameters both follow the order of the keys in the row, which ties each value
    // to its column. The last argument adds RETURNING * to the statement.
    auto ins = insert_statement("t", row, kCols, false);
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->text, R"(INSERT INTO "t" ("id", "name") VALUES (?, ?))");
    EXPECT_EQ(params_json(ins->params), R"([1,"x"])");
    EXPECT_EQ(insert_statement("t", row, kCols, true)->text, R"(INSERT INTO "t" ("id", "name") VALUES (?, ?) RETURNING *)");
    EXPECT_EQ(insert_statement("t", *base::parse_json("5"), kCols, false).error().message, "each row must be a JSON object");
    // An object without keys is refused, since it would leave both the column list and the values
    // empty.
    EXPECT_EQ(insert_statement("t", *base::parse_json("{}"), kCols, false).error().message, "row has no columns");
    EXPECT_EQ(insert_statement("t", *base::parse_json(R"({"bad-name":1})"), kCols, false).error().message,
              "invalid identifier 'bad-name'");

    // The SET values come before those of the WHERE, as their placeholders do. The reverse order
    // would set a to 7 on the row with id 1.
    auto up = update_statement("t", *base::parse_json(R"({"a":1})"), "id=eq.7", kCols, false);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->text, R"(UPDATE "t" SET "a" = ? WHERE "id" = ?)");
    EXPECT_EQ(params_json(up->params), "[1,7]");
    // Without conditions the statement has no WHERE and covers every row of the table. The builder
    // does not refuse this, and delete_statement below does the same for an empty query.
    EXPECT_EQ(update_statement("t", *base::parse_json(R"({"a":1})"), std::nullopt, kCols, true)->text,
              R"(UPDATE "t" SET "a" = ? RETURNING *)");
    // The body is checked for being an object before its columns are read, so an array and an
    // empty object get different messages.
    EXPECT_EQ(update_statement("t", *base::parse_json("[]"), "", kCols, false).error().message, "PATCH body must be a JSON object");
    EXPECT_EQ(update_statement("t", *base::parse_json("{}"), "", kCols, false).error().message, "PATCH body has no columns");

    auto del = delete_statement("t", "id=in.(1,2)", kCols, false);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->text, R"(DELETE FROM "t" WHERE "id" IN (?, ?))");
    EXPECT_EQ(delete_statement("t", "", kCols, true)->text, R"(DELETE FROM "t" RETURNING *)");

    // Unlike the other builders this one returns the statement itself and has no way to refuse: it
    // takes no column list, and the table and column go into the text as given. The keys are
    // always bound, one placeholder each.
    auto embed = embed_statement("customers", "id", {base::Document(1), base::Document("x'y")});
    EXPECT_EQ(embed.text, R"(SELECT * FROM "customers" WHERE "id" IN (?, ?))");
    EXPECT_EQ(params_json(embed.params), R"([1,"x'y"])");
}

TEST(PostgrestSqlRender, HostileStrings) {
    // The entries contain neither "&" nor "=", so each stays inside a single query parameter when
    // it is joined into the queries below. An entry with one of these would split the query and
    // test something else.
    const char* hostile[] = {"'",          ";",           "--",         "/* */",      "\\",         "%00",
                             "%2527",      "x'y",         "a;DROP TABLE t;--", "\xEF\xBC\x87" /* ＇ */, "\xEF\xBC\x9B" /* ； */,
                             "n\xD0\xB0me" /* Cyrillic а */, "\"", "name\"--"};
    for (const char* h : hostile) {
        std::string raw = h;
        // As a value: one parameter, and the text is the same as for a harmless value.
        auto w = build_where("name=eq." + raw, kCols);
        ASSERT_TRUE(w) << h;
        // The text must be identical for every entry, which shows that no part of the value, raw
        // or decoded, reaches the statement.
        EXPECT_EQ(w->text, R"( WHERE "name" = ?)") << h;
        EXPECT_EQ(w->params.size(), 1u) << h;
        auto in = build_where("name=in.(" + raw + ",b)", kCols);
        ASSERT_TRUE(in) << h;
        // Searches for stray characters instead of comparing the whole text, which leaves the
        // number of placeholders open. The double quote is not in the set because the column name
        // is itself written in double quotes.
        EXPECT_EQ(in->text.find_first_of("';-/\\"), std::string::npos) << h;
        // In every place a name goes: refused.
        for (std::string query : {raw + "=eq.1", "order=" + raw, "select=" + raw, "select=" + raw + ":name",
                                  "select=n:" + raw, "or=(" + raw + ".eq.1)"}) {
            // The six queries put the string in each role a name can have: filter column, order
            // column, select column, alias, aliased column and column in a group. One refusal
            // anywhere fails the whole statement.
            auto s = select_statement("t", query, kCols, false, 1000);
            EXPECT_FALSE(s) << query;
        }
        // The table name and the key of a row are not query text, so they are not percent-decoded:
        // "%00" arrives here as three plain characters and has to be refused as it stands.
        EXPECT_FALSE(select_statement(raw, "", kCols, false, 1000)) << h;
        EXPECT_FALSE(insert_statement("t", base::Document(base::Object{{raw, base::Document(1)}}), kCols, false)) << h;
    }
}

}  // namespace
}  // namespace tavri::server::postgrest_sql
