/*
 * Runs SQL texts through parse_sql and checks either the statements that come back or the kind and
 * wording of the refusal. Case tables feed two helpers: one unwraps a successful parse, the other
 * compares an error in full. The longer tests cover placeholder numbers that run across
 * statements, the word-by-word reading of SHOW INDEXES, and the ZEFRA form of CREATE PROCEDURE,
 * the last two together with texts that have to fall through to the general SQL parser.
 */
#include "sql/src/plan/statement.h"

#include <gtest/gtest.h>

#include "sql/src/syntax/parser.h"
#include "sql/src/value/types.h"

namespace sql::parser {
namespace {

using K = ShowKind::Kind;

// A refusal is recorded as a test failure and turned into an empty list, so the caller keeps
// running. Tests that index the result therefore assert its size first. For the empty text an
// empty list is also the right answer, and only the EXPECT here tells the two apart.
std::vector<Statement> ok(std::string_view text) {
    auto r = parse_sql(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text);
    return r ? std::move(*r) : std::vector<Statement>{};
}

struct Refusal {
    SqlErrorKind kind;
    std::string text;
};

// ASSERT_FALSE leaves only this helper when the text is accepted, so error() is not read from a
// successful result and the caller's loop still goes on to its next case.
void expect_refused(std::string_view text, const Refusal& want) {
    auto r = parse_sql(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, want.kind) << text;
    EXPECT_EQ(r.error().text, want.text) << text;
}

// Builds the expectation for SQL that is recognised but not carried out; parse_refusal below is
// for text that breaks the grammar or a procedure rule. The kind is compared as well as the text,
// so choosing the wrong one fails the case.
Refusal unsupported(std::string t) { return {SqlErrorKind::Unsupported, std::move(t)}; }
Refusal parse_refusal(std::string t) { return {SqlErrorKind::Parse, std::move(t)}; }

TEST(ParseSql, StatementsWithoutPlans) {
    struct Case {
        std::string text;
        std::vector<Statement> want;
    };
    // Qualified names keep only their last part, so db.s.t becomes "t". Names keep their case
    // whether quoted or not. When access modes conflict the later one wins: READ ONLY, READ WRITE
    // gives Begin{false}. CASCADE, and the FROM and LIKE of SHOW TABLES, are accepted but leave no
    // trace in the statement.
    std::vector<Case> cases = {
        {"BEGIN", {Begin{}}},
        {"START TRANSACTION READ ONLY", {Begin{true}}},
        {"BEGIN READ ONLY, READ WRITE", {Begin{false}}},
        {"BEGIN ISOLATION LEVEL READ COMMITTED", {Begin{}}},
        {"COMMIT; END", {Commit{}, Commit{}}},
        {"ROLLBACK", {Rollback{}}},
        {"ROLLBACK TO SAVEPOINT s", {RollbackTo{"s"}}},
        {"ROLLBACK TO \"Sp\"", {RollbackTo{"Sp"}}},
        {"SAVEPOINT Sp1; RELEASE SAVEPOINT Sp1; RELEASE x", {Savepoint{"Sp1"}, Release{"Sp1"}, Release{"x"}}},
        {"DROP TABLE IF EXISTS \"T\"", {DropTable{"T", true}}},
        {"DROP TABLE db.s.t CASCADE", {DropTable{"t", false}}},
        {"DROP VIEW v", {DropView{"v", false}}},
        {"DROP INDEX IF EXISTS i", {DropIndex{"i", true}}},
        {"DROP PROCEDURE IF EXISTS s.p", {DropProcedure{"p", true}}},
        {"SHOW TABLES", {Show{{K::Tables, std::nullopt}}}},
        {"SHOW FULL TABLES FROM db LIKE 'a%'", {Show{{K::Tables, std::nullopt}}}},
        {"SHOW VIEWS", {Show{{K::Views, std::nullopt}}}},
        {"SHOW COLUMNS FROM db.t", {Show{{K::Columns, "t"}}}},
        {"DESCRIBE db.t", {Show{{K::Columns, "t"}}}},
        {"DESC t", {Show{{K::Columns, "t"}}}},
        {"SHOW procedures", {Show{{K::Procedures, std::nullopt}}}},
        {"CALL p", {Call{"p", {}}}},
        {"CALL s.p()", {Call{"p", {}}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
}

TEST(ParseSql, Refusals) {
    struct Case {
        std::string text;
        Refusal want;
    };
    // DROP SEQUENCE a, b is refused for its object type and not for naming two objects, which
    // fixes the order of those checks. The two misspelt texts take the tail of their message from
    // syntax::parse itself, so a change in the parser's wording does not break them. Sixty nested
    // parentheses are enough to hit the recursion limit.
    std::vector<Case> cases = {
        {"DROP TABLE a, b", unsupported("DROP of multiple objects")},
        {"BEGIN ISOLATION LEVEL SERIALIZABLE",
         unsupported("ISOLATION LEVEL SERIALIZABLE (transactions run at READ COMMITTED)")},
        {"START TRANSACTION ISOLATION LEVEL REPEATABLE READ",
         unsupported("ISOLATION LEVEL REPEATABLE READ (transactions run at READ COMMITTED)")},
        {"DROP SCHEMA s", unsupported("DROP SCHEMA")},
        {"DROP MATERIALIZED VIEW m", unsupported("DROP MATERIALIZED VIEW")},
        {"DROP SEQUENCE a, b", unsupported("DROP SEQUENCE")},
        {"DROP PROCEDURE p()", unsupported("DROP PROCEDURE with an argument list")},
        {"DROP PROCEDURE p, q", unsupported("DROP PROCEDURE of multiple procedures")},
        {"CALL p(x => 1)", unsupported("CALL argument x => 1")},
        {"CALL p(1, *)", unsupported("CALL argument *")},
        {"SHOW COLUMNS", unsupported("SHOW COLUMNS without FROM <table>")},
        {"SHOW INDEXES IN t", unsupported("SHOW INDEXES takes an optional FROM <table>")},
        {"SHOW PROCEDURES x", unsupported("statement: SHOW PROCEDURES x")},
        {"EXPLAIN SELECT 1", unsupported("statement: EXPLAIN SELECT 1")},
        {"TRUNCATE TABLE t", unsupported("statement: TRUNCATE TABLE t")},
        {"SELEC 1", parse_refusal("sql parser error: " + syntax::parse("SELEC 1").error().message)},
        // The first statement is valid, the second is not: no statement comes back.
        {"BEGIN; COMIT", parse_refusal("sql parser error: " + syntax::parse("BEGIN; COMIT").error().message)},
        {"SELECT " + std::string(60, '(') + "1" + std::string(60, ')'),
         parse_refusal("sql parser error: recursion limit exceeded")},
    };
    for (const auto& c : cases) expect_refused(c.text, c.want);
}

// One counter numbers the ? marks of the whole text. The ? in the first CALL is 0 and those in the
// second are 1 and 2. The $1 between them takes no number from the counter, or the last ? would be
// 3.
TEST(ParseSql, CallArgumentsShareThePlaceholderCounter) {
    auto list = ok("CALL p(1, ?); CALL q(?, $1, ?)");
    ASSERT_EQ(list.size(), 2u);
    auto* a = std::get_if<Call>(&list[0]);
    auto* b = std::get_if<Call>(&list[1]);
    // Stops the test before a null pointer from get_if is dereferenced below.
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->args.size(), 2u);
    EXPECT_EQ(debug(a->args[0]), "Literal(Int(1))");
    EXPECT_EQ(debug(a->args[1]), "Param(0)");
    ASSERT_EQ(b->args.size(), 3u);
    EXPECT_EQ(debug(b->args[0]), "Param(1)");
    EXPECT_EQ(debug(b->args[2]), "Param(2)");
}

TEST(ParseSql, ShowIndexesByWords) {
    struct Case {
        std::string text;
        std::optional<std::string> table;
    };
    std::vector<Case> cases = {
        {"show indexes", std::nullopt},
        {"  SHOW INDEX ; ", std::nullopt},
        {"SHOW INDEX FROM `Orders`;", "Orders"},
        {"SHOW INDEXES FROM \"T\";;", "T"},
        {"SHOW INDEXES FROM s.t", "s.t"},
        {"SHOW\u3000INDEXES\u00A0FROM\tt", "t"},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.text), (std::vector<Statement>{Show{{K::Indexes, c.table}}})) << c.text;

    // Shapes the word test leaves to the SQL parser and the translator.
    expect_refused("SHOW INDEXES FROM", unsupported("SHOW INDEXES takes an optional FROM <table>"));
    expect_refused("SHOW INDEXES FROM t x", unsupported("SHOW INDEXES takes an optional FROM <table>"));
    // A second statement makes five words: the whole text goes to the SQL parser.
    auto r = parse_sql("SHOW INDEXES FROM t; SHOW TABLES");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, (std::vector<Statement>{Show{{K::Indexes, "t"}}, Show{{K::Tables, std::nullopt}}}));
}

TEST(ParseSql, ZefraProcedure) {
    // SOURCE is decoded while parsing, so def.source must equal the plain text. The AS body stays
    // as written: 'QUJD' is compared undecoded, and bodies such as 'x' pass further down.
    std::string src = base64_encode("fn main() {}");
    auto list = ok("CREATE OR ALTER PROCEDURE Calc(a INT, b DECIMAL, c varchar, d BYTEA) LANGUAGE zefra AS 'QUJD' SOURCE '" +
                   src + "'; SELECT 1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Query>(list[1]));
    auto* p = std::get_if<CreateProcedure>(&list[0]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "Calc");
    EXPECT_TRUE(p->or_alter);
    EXPECT_EQ(p->def.language, ProcedureLanguage::Zefra);
    EXPECT_EQ(p->def.body, "QUJD");
    EXPECT_EQ(p->def.source, "fn main() {}");
    // Parsing fills only the body text; the bytecode field is still empty at this point.
    EXPECT_TRUE(p->def.bytecode.empty());
    using P = std::pair<std::string, SqlType>;
    // Parameter types are reduced to the SqlType set without regard to case. DECIMAL becomes
    // Double here and not Decimal, varchar becomes Text and BYTEA becomes Blob.
    EXPECT_EQ(p->def.params, (std::vector<P>{{"a", SqlType::Int}, {"b", SqlType::Double}, {"c", SqlType::Text},
                                             {"d", SqlType::Blob}}));

    // Anywhere in a statement list, with SQL statements (and their parameter numbers) around it.
    auto mixed = ok("CREATE TABLE t (a INT); create procedure p() language ZEFRA as 'x';"
                    "INSERT INTO t VALUES (?); CREATE PROCEDURE q LANGUAGE ZEFRA AS 'y'; SELECT ? FROM t;");
    // The order of the text is kept, with the procedures at positions 1 and 3 between SQL
    // statements. The final semicolon adds no sixth entry.
    ASSERT_EQ(mixed.size(), 5u);
    EXPECT_EQ(std::get<CreateProcedure>(mixed[1]).name, "p");
    EXPECT_EQ(std::get<CreateProcedure>(mixed[3]).def.body, "y");
    EXPECT_TRUE(std::holds_alternative<Insert>(mixed[2]));
    EXPECT_TRUE(std::holds_alternative<Query>(mixed[4]));
    // One bad procedure refuses the whole list, although the statements on both sides of it are
    // valid.
    expect_refused("SELECT 1; CREATE PROCEDURE p LANGUAGE ZEFRA AS x; SELECT 2",
                   parse_refusal("LANGUAGE ZEFRA body must be a single-quoted base64 string"));

    auto none = ok("create procedure p() language ZEFRA as 'x'");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(std::get<CreateProcedure>(none[0]).def.params.empty());
    EXPECT_FALSE(std::get<CreateProcedure>(none[0]).or_alter);

    struct Case {
        std::string text;
        Refusal want;
    };
    // Parameter names are compared without regard to case, so A repeats a, and the message quotes
    // the second spelling. With (a FOO, a INT) the unknown type comes first and is reported in
    // place of the duplicate. The bytes ff fe are encoded properly so that they pass the base64
    // check and fail only at the UTF-8 check.
    std::vector<Case> cases = {
        {"CREATE PROCEDURE p(a INT, A TEXT) LANGUAGE ZEFRA AS 'x'", parse_refusal("duplicate procedure parameter \"A\"")},
        {"CREATE PROCEDURE p(a FOO, a INT) LANGUAGE ZEFRA AS 'x'",
         unsupported("data type FOO in a ZEFRA procedure parameter")},
        // The recorded error wins over the missing AS.
        {"CREATE PROCEDURE p(a FOO) LANGUAGE ZEFRA", unsupported("data type FOO in a ZEFRA procedure parameter")},
        {"CREATE PROCEDURE p LANGUAGE ZEFRA", parse_refusal("LANGUAGE ZEFRA procedure: expected AS '<base64 .zefrac>'")},
        {"CREATE PROCEDURE p LANGUAGE ZEFRA AS x", parse_refusal("LANGUAGE ZEFRA body must be a single-quoted base64 string")},
        {"CREATE PROCEDURE p LANGUAGE ZEFRA AS 'x' SOURCE y",
         parse_refusal("ZEFRA procedure SOURCE must be a single-quoted base64 string")},
        {"CREATE PROCEDURE p LANGUAGE ZEFRA AS 'x' SOURCE 'a*b='", parse_refusal("ZEFRA procedure SOURCE is not valid base64")},
        {"CREATE PROCEDURE p LANGUAGE ZEFRA AS 'x' SOURCE '" + base64_encode("\xff\xfe") + "'",
         parse_refusal("ZEFRA procedure SOURCE is not valid UTF-8")},
        {"CREATE PROCEDURE p LANGUAGE ZEFRA AS 'x' 'y'", parse_refusal("unexpected tokens after the ZEFRA procedure body")},
    };
    for (const auto& c : cases) expect_refused(c.text, c.want);

    // Not this form: left to the SQL parser, which reports its own findings, never the zefra ones.
    for (std::string text : {"CREATE PROCEDURE p(a INT, A TEXT) LANGUAGE SQL AS BEGIN SELECT 1; END",
                             "CREATE OR REPLACE PROCEDURE p LANGUAGE ZEFRA AS 'x'",
                             "CREATE PROCEDURE p(a VARCHAR(10)) LANGUAGE ZEFRA AS 'x'"}) {
        // Only the absence of ZEFRA wording is checked, so the SQL parser may phrase its refusal
        // freely. VARCHAR(10) shows how narrow the special form is: a bare varchar parameter is
        // accepted above, but a length in parentheses takes the text out of it.
        auto r = parse_sql(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().text.find("ZEFRA"), std::string::npos) << text << ": " << r.error().text;
        EXPECT_EQ(r.error().text.find("duplicate"), std::string::npos) << text << ": " << r.error().text;
    }
}

}  // namespace
}  // namespace sql::parser
