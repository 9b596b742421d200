// The debug notation is quoted in refusal messages, so its text is pinned here.
#include "sql/src/syntax/debug.h"

#include <gtest/gtest.h>

#include "sql/src/syntax/parser.h"

namespace sql::syntax {
namespace {

Statement one(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r && r->size() == 1) << text << (r ? "" : ": " + r.error().message);
  return r && r->size() == 1 ? std::move((*r)[0]) : Statement{};
}

TEST(Debug, DropObjectKinds) {
  struct Case {
    std::string_view sql;
    std::string_view kind;
  };
  for (auto c : {Case{"DROP MATERIALIZED VIEW v", "MaterializedView"}, Case{"DROP SCHEMA s", "Schema"},
                 Case{"DROP DATABASE d", "Database"}, Case{"DROP ROLE r", "Role"}, Case{"DROP SEQUENCE q", "Sequence"},
                 Case{"DROP STAGE s", "Stage"}, Case{"DROP TYPE t", "Type"}, Case{"DROP USER u", "User"},
                 Case{"DROP STREAM s", "Stream"}, Case{"DROP TABLE t", "Table"}, Case{"DROP VIEW v", "View"},
                 Case{"DROP INDEX i", "Index"}}) {
    Statement s = one(c.sql);
    ASSERT_TRUE(s.as<DropStmt>()) << c.sql;
    EXPECT_EQ(debug(s.as<DropStmt>()->object_type), c.kind);
  }
}

TEST(Debug, DataTypesKeepEveryAlias) {
  struct Case {
    std::string_view type;
    std::string_view debug;
  };
  for (auto c : {Case{"INT", "Int"}, Case{"INTEGER", "Integer"}, Case{"INT(11)", "Int(11)"},
                 Case{"INT UNSIGNED", "Int { args: [], unsigned: true }"}, Case{"INT8", "Int8"},
                 Case{"MEDIUMINT", "MediumInt"}, Case{"DOUBLE PRECISION", "DoublePrecision"},
                 Case{"CHARACTER VARYING(20)", "CharacterVarying(20)"}, Case{"CHAR VARYING(20)", "CharVarying(20)"},
                 Case{"CHARACTER(2)", "Character(2)"}, Case{"VARCHAR(MAX)", "Varchar(MAX)"},
                 Case{"DECIMAL(10,2)", "Decimal(10, 2)"}, Case{"TIMESTAMP WITH TIME ZONE",
                                                             "Timestamp { args: [], time_zone: WithTimeZone }"},
                 Case{"TIMESTAMP_NTZ", "TimestampNtz"}, Case{"CHARACTER LARGE OBJECT", "CharacterLargeObject"},
                 Case{"ARRAY<INT>", "Array(Int)"}, Case{"uuid", "Uuid"}, Case{"JSONB", "Jsonb"},
                 Case{"my.type(1, 'x')", "Custom(ObjectName([Ident(\"my\"), Ident(\"type\")]), [1, 'x'])"},
                 Case{"ENUM('a', 'b')", "Custom(ObjectName([Ident(\"ENUM\")]), ['a', 'b'])"}}) {
    auto e = parse_expression("CAST(x AS " + std::string(c.type) + ")");
    ASSERT_TRUE(e) << c.type << ": " << e.error().message;
    ASSERT_TRUE(e->as<Cast>());
    EXPECT_EQ(debug(e->as<Cast>()->data_type), c.debug) << c.type;
  }
}

TEST(Debug, ColumnOptionsAndConstraints) {
  Statement s = one(
      "CREATE TABLE t (c INT CHECK (c > 0) COLLATE de COMMENT 'x' AUTO_INCREMENT GENERATED ALWAYS AS (c + 1) STORED, "
      "CHECK (c < 5), INDEX i (c))");
  const auto* ct = s.as<CreateTableStmt>();
  ASSERT_TRUE(ct);
  const auto& opts = ct->columns[0].options;
  ASSERT_EQ(opts.size(), 5u);
  EXPECT_EQ(debug(opts[0].option),
            "Check(BinaryOp { left: Identifier(Ident(\"c\")), op: Gt, right: Value(Number(\"0\")) })");
  EXPECT_EQ(debug(opts[1].option), "Collation(ObjectName([Ident(\"de\")]))");
  EXPECT_EQ(debug(opts[2].option), "Comment(\"x\")");
  EXPECT_EQ(debug(opts[3].option), "DialectSpecific([\"AUTO_INCREMENT\"])");
  EXPECT_EQ(debug(opts[4].option),
            "Generated { generated_as: ExpStored, generation_expr: Some(BinaryOp { left: Identifier(Ident(\"c\")), op: "
            "Plus, right: Value(Number(\"1\")) }), stored: true }");
  EXPECT_EQ(debug(ct->constraints[0]),
            "Check { name: None, expr: BinaryOp { left: Identifier(Ident(\"c\")), op: Lt, right: Value(Number(\"5\")) } }");
  EXPECT_EQ(debug(ct->constraints[1]),
            "Index { name: Some(Ident(\"i\")), columns: [OrderByExpr { expr: Identifier(Ident(\"c\")), asc: None, "
            "nulls_first: None }] }");
}

TEST(Debug, LiteralsOperatorsAndJoins) {
  struct Case {
    std::string_view expr;
    std::string_view debug;
  };
  for (auto c : {Case{"NULL", "Value(Null)"}, Case{"'a\"b'", "Value(SingleQuotedString(\"a\\\"b\"))"},
                 Case{"X'ff'", "Value(HexString(\"ff\"))"}, Case{"$t$x$t$", "Value(DollarQuotedString { value: \"x\", tag: \"t\" })"},
                 Case{"-1", "UnaryOp { op: Minus, expr: Value(Number(\"1\")) }"}, Case{"?", "Value(Placeholder(\"?\"))"},
                 Case{"a IS NOT TRUE", "IsNotTrue(Identifier(Ident(\"a\")))"},
                 Case{"x[", ""}}) {
    auto e = parse_expression(c.expr);
    if (c.debug.empty()) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e) << c.expr;
    EXPECT_EQ(debug(*e), c.debug);
  }
  EXPECT_EQ(debug(BinaryOperator::Spaceship), "Spaceship");
  EXPECT_EQ(debug(BinaryOperator::ShiftLeft), "ShiftLeft");
  EXPECT_EQ(debug(UnaryOperator::BitwiseNot), "BitwiseNot");

  Statement s = one("SELECT * FROM a LEFT SEMI JOIN b ON x JOIN c USING (id) NATURAL JOIN d CROSS APPLY f(1)");
  const auto& joins = s.query()->body->as<Select>()->from[0].joins;
  ASSERT_EQ(joins.size(), 4u);
  EXPECT_EQ(debug_join_operator(joins[0]), "LeftSemi(On(Identifier(Ident(\"x\"))))");
  EXPECT_EQ(debug(joins[1].constraint), "Using([Ident(\"id\")])");
  EXPECT_EQ(debug(joins[2].constraint), "Natural");
  EXPECT_EQ(debug_join_operator(joins[3]), "CrossApply");
  EXPECT_EQ(debug(joins[3].relation),
            "Table { name: ObjectName([Ident(\"f\")]), alias: None, args: Some([Unnamed(Expr(Value(Number(\"1\"))))]) }");
}

TEST(Debug, AlterOperationsAndQueries) {
  Statement s = one("ALTER TABLE t RENAME TO u");
  EXPECT_EQ(debug(s.as<AlterTableStmt>()->operations[0]), "RenameTable { table_name: ObjectName([Ident(\"u\")]) }");
  s = one("ALTER TABLE t ALTER COLUMN c SET NOT NULL");
  EXPECT_EQ(debug(s.as<AlterTableStmt>()->operations[0]), "AlterColumn { column_name: Ident(\"c\"), op: SetNotNull }");
  auto e = parse_expression("(SELECT 1)");
  ASSERT_TRUE(e);
  EXPECT_EQ(debug(*e), "Subquery(Query(\"SELECT 1\"))");
  // Long chains render without recursion.
  std::string chain = "1";
  for (int i = 0; i < 50000; ++i) chain += " - 1";
  auto big = parse_expression(chain);
  ASSERT_TRUE(big);
  EXPECT_GT(debug(*big).size(), chain.size());
}

}  // namespace
}  // namespace sql::syntax
