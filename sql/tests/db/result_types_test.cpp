// The announced type of every result column against the values sent in it: conditional
// expressions and set operations mixing INT, DECIMAL and DOUBLE meet in the wider type and every
// value is converted to it (a value of another kind under an INT announcement reads back as a
// wrong number in a binary-format client); mixes that do not meet are refused. Integer arithmetic
// never wraps; a DECIMAL(p,s) column rounds to its scale and refuses what its precision cannot
// hold, also after the database is opened again.
#include <gtest/gtest.h>

#include "sql/tests/database_fixture.h"

namespace sql {
namespace {

class ResultTypes : public testing_support::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ok("CREATE TABLE t (id INT PRIMARY KEY, i INT, d DECIMAL, f DOUBLE, s TEXT)");
        ok("INSERT INTO t VALUES (1, 5, 1.25, 0.5, 'x'), (2, NULL, NULL, NULL, NULL)");
    }
    // "types: values" with the column types by name and each value in its debug form, rows
    // separated by "; ", or the error's text.
    std::string answer(const std::string& sql) {
        auto r = db_->execute(sql, {}, slot_);
        if (!r) return r.error().message();
        const StatementResult& out = r->back();
        std::string text;
        for (size_t i = 0; i < out.types.size(); ++i)
            text += (i ? "," : "") + std::string(out.types[i] < kNoTypeCode
                                                     ? sql_type_upper_name(static_cast<SqlType>(out.types[i]))
                                                     : "?");
        text += ":";
        for (size_t r = 0; r < out.rows.size(); ++r) {
            text += r ? "; " : " ";
            for (size_t c = 0; c < out.rows[r].size(); ++c) text += (c ? "," : "") + out.rows[r][c].debug();
        }
        return text;
    }
};

TEST_F(ResultTypes, ConditionalsMeetInTheWiderType) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"SELECT COALESCE(i, 12345.67) FROM t ORDER BY id",
         "DECIMAL: Decimal(Decimal { mantissa: 5, scale: 0 }); Decimal(Decimal { mantissa: 1234567, scale: 2 })"},
        {"SELECT COALESCE(i, d) FROM t WHERE id = 1", "DECIMAL: Decimal(Decimal { mantissa: 5, scale: 0 })"},
        {"SELECT COALESCE(i, f) FROM t WHERE id = 1", "DOUBLE: Double(5.0)"},
        {"SELECT COALESCE(d, f) FROM t WHERE id = 1", "DOUBLE: Double(1.25)"},
        {"SELECT CASE WHEN id = 1 THEN i ELSE 1.5 END FROM t ORDER BY id",
         "DECIMAL: Decimal(Decimal { mantissa: 5, scale: 0 }); Decimal(Decimal { mantissa: 15, scale: 1 })"},
        {"SELECT CASE WHEN id = 1 THEN 1 END FROM t ORDER BY id", "INT: Int(1); Null"},
        {"SELECT GREATEST(i, d, 2) FROM t WHERE id = 1", "DECIMAL: Decimal(Decimal { mantissa: 5, scale: 0 })"},
        {"SELECT LEAST(i, f) FROM t WHERE id = 1", "DOUBLE: Double(0.5)"},
        // An aggregate in a branch: the group's evaluation converts alike.
        {"SELECT COALESCE(sum(i), 0.5) FROM t WHERE id = 1", "DECIMAL: Decimal(Decimal { mantissa: 5, scale: 0 })"},
        // The converted branch is a DECIMAL for the arithmetic around it too (5 / 2 is not 2).
        {"SELECT COALESCE(i, 1.0) / 2 FROM t WHERE id = 1", "DECIMAL: Decimal(Decimal { mantissa: 25000000000000000, scale: 16 })"},
        // A quoted literal takes the others' type.
        {"SELECT COALESCE(i, '7') FROM t ORDER BY id", "INT: Int(5); Int(7)"},
        {"SELECT CASE WHEN id = 1 THEN 'a' ELSE 'b' END FROM t ORDER BY id", "TEXT: Text(\"a\"); Text(\"b\")"},
        // NULLIF keeps its first argument's type.
        {"SELECT NULLIF(i, 5.0), NULLIF(i, 6.0) FROM t WHERE id = 1", "DECIMAL,DECIMAL: Null,Decimal(Decimal { mantissa: 5, scale: 0 })"},
        // Types that do not meet are refused as PostgreSQL refuses them.
        {"SELECT COALESCE(i, s) FROM t", "schema mismatch: COALESCE types integer and text cannot be matched"},
        {"SELECT CASE WHEN id = 1 THEN s ELSE f END FROM t",
         "schema mismatch: CASE types text and double precision cannot be matched"},
        {"SELECT COALESCE(i, 'x') FROM t", "evaluation error: invalid input syntax for type integer: \"x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.sql), c.want) << c.sql;
}

TEST_F(ResultTypes, SetOperationsAndValuesMeetInTheWiderType) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"SELECT 1 UNION ALL SELECT 2.5", "DECIMAL: Decimal(Decimal { mantissa: 1, scale: 0 }); Decimal(Decimal { mantissa: 25, scale: 1 })"},
        {"SELECT 1.5 UNION ALL SELECT f FROM t WHERE id = 1", "DOUBLE: Double(1.5); Double(0.5)"},
        {"SELECT i FROM t WHERE id = 1 UNION ALL SELECT 2 ORDER BY 1", "INT: Int(2); Int(5)"},
        {"SELECT i FROM t WHERE id = 1 UNION SELECT d FROM t WHERE id = 1 ORDER BY 1",
         "DECIMAL: Decimal(Decimal { mantissa: 125, scale: 2 }); Decimal(Decimal { mantissa: 5, scale: 0 })"},
        {"SELECT 1 UNION ALL SELECT '2'", "INT: Int(1); Int(2)"},
        {"VALUES (1), (2.5)", "DECIMAL: Decimal(Decimal { mantissa: 1, scale: 0 }); Decimal(Decimal { mantissa: 25, scale: 1 })"},
        {"SELECT i FROM t UNION SELECT s FROM t", "schema mismatch: UNION types integer and text cannot be matched"},
        {"SELECT 1 UNION SELECT 'x'", "evaluation error: invalid input syntax for type integer: \"x\""},
        {"SELECT s FROM t WHERE id = 1 EXCEPT SELECT 'y'", "TEXT: Text(\"x\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.sql), c.want) << c.sql;
}

// A derived table, common table expression or join source of VALUES (or of a select list the
// engine cannot type) announces each column with the type of the values in it: announced as an
// integer, a text reads back in a binary-format client as a wrong number.
TEST_F(ResultTypes, DerivedValuesColumnsTakeTheTypeOfTheirValues) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"SELECT x FROM (VALUES ('abcdefgh')) v(x)", "TEXT: Text(\"abcdefgh\")"},
        {"WITH w(x, y) AS (VALUES ('a', true)) SELECT x, y FROM w", "TEXT,BOOL: Text(\"a\"),Bool(true)"},
        {"SELECT t.id, v.x FROM t JOIN (VALUES (1, 'one')) v(k, x) ON v.k = t.id", "INT,TEXT: Int(1),Text(\"one\")"},
        {"SELECT x FROM (VALUES (NULL), ('b')) v(x)", "TEXT: Null; Text(\"b\")"},
        {"SELECT x FROM (VALUES (NULL)) v(x)", "TEXT: Null"},
        {"SELECT x FROM (SELECT NULL AS x) d", "TEXT: Null"},
        {"SELECT x FROM (VALUES (1), (2.5)) v(x) ORDER BY x",
         "DECIMAL: Decimal(Decimal { mantissa: 1, scale: 0 }); Decimal(Decimal { mantissa: 25, scale: 1 })"},
        {"SELECT x + 1 FROM (VALUES (1)) v(x)", "INT: Int(2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.sql), c.want) << c.sql;
}

TEST_F(ResultTypes, IntegerArithmeticNeverWraps) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"SELECT 9223372036854775807 + 1", "evaluation error: bigint out of range"},
        {"SELECT -9223372036854775807 - 2", "evaluation error: bigint out of range"},
        {"SELECT 4611686018427387904 * 2", "evaluation error: bigint out of range"},
        {"SELECT 9223372036854775807 + 0", "INT: Int(9223372036854775807)"},
        {"SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1) AS s",
         "evaluation error: bigint out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.sql), c.want) << c.sql;
    ok("CREATE TABLE w (id INT PRIMARY KEY, a INT, b SMALLINT)");
    ok("INSERT INTO w VALUES (1, 2147483647, 32767)");
    EXPECT_EQ(answer("UPDATE w SET a = a + 1"),
              "integer out of range: value 2147483648 for column \"a\" declared INT (-2147483648..=2147483647)");
    EXPECT_EQ(answer("UPDATE w SET b = b + 1"),
              "smallint out of range: value 32768 for column \"b\" declared SMALLINT (-32768..=32767)");
    EXPECT_EQ(answer("SELECT a, b FROM w"), "INT,INT: Int(2147483647),Int(32767)");
}

TEST_F(ResultTypes, DecimalColumnsKeepTheirPrecisionAndScale) {
    ok("CREATE TABLE m (id INT PRIMARY KEY, d DECIMAL(5,2), n NUMERIC(3))");
    ok("INSERT INTO m VALUES (1, 1.005, 1.5), (2, -999.994, -999), (3, 2.5e0, '7.25')");
    const std::string rows = "DECIMAL,DECIMAL: Decimal(Decimal { mantissa: 101, scale: 2 }),Decimal(Decimal { mantissa: 2, scale: 0 }); "
                             "Decimal(Decimal { mantissa: -99999, scale: 2 }),Decimal(Decimal { mantissa: -999, scale: 0 }); "
                             "Decimal(Decimal { mantissa: 250, scale: 2 }),Decimal(Decimal { mantissa: 7, scale: 0 })";
    EXPECT_EQ(answer("SELECT d, n FROM m ORDER BY id"), rows);
    struct Case {
        std::string sql, want;
    };
    const Case refused[] = {
        {"INSERT INTO m VALUES (4, 999.995, 0)",
         "evaluation error: numeric field overflow: column \"d\" declared DECIMAL(5,2) holds an absolute value below "
         "10^3, not 1000.00"},
        {"INSERT INTO m VALUES (4, 0, 1000)",
         "evaluation error: numeric field overflow: column \"n\" declared DECIMAL(3,0) holds an absolute value below "
         "10^3, not 1000"},
        {"UPDATE m SET d = d * 1000", "evaluation error: numeric field overflow: column \"d\" declared DECIMAL(5,2) "
                                      "holds an absolute value below 10^3, not 1010.00"},
        {"CREATE TABLE bad (d DECIMAL(39,2))", "unsupported sql: DECIMAL precision 39 (it must be between 1 and 38)"},
        {"CREATE TABLE bad (d DECIMAL(2,3))",
         "unsupported sql: DECIMAL scale 3 (it must be between 0 and the precision 2)"},
        {"CREATE TABLE bad (d DECIMAL(3) DEFAULT 1000)",
         "evaluation error: numeric field overflow: column \"d\" declared DECIMAL(3,0) holds an absolute value below "
         "10^3, not 1000"},
    };
    for (const auto& c : refused) EXPECT_EQ(answer(c.sql), c.want) << c.sql;
    EXPECT_EQ(answer("SELECT d, n FROM m ORDER BY id"), rows);
    db_.reset();
    auto again = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(again) << again.error().message();
    db_ = std::move(*again);
    EXPECT_EQ(answer(refused[0].sql), refused[0].want);
    ok("INSERT INTO m VALUES (4, 12.345, 0)");
    EXPECT_EQ(answer("SELECT d FROM m WHERE id = 4"), "DECIMAL: Decimal(Decimal { mantissa: 1235, scale: 2 })");
}

}  // namespace
}  // namespace sql
