// The debug notation is quoted in refusal messages, so its text is pinned here.
#include "sql/src/syntax/debug.h"

#include <gtest/gtest.h>

#include "sql/src/syntax/parser.h"

namespace sql::syntax {
namespace {

// Parses a text that must hold exactly one statement. After a failure it returns an empty
// Statement, so callers test the kind with as before they use it.
Statement one(std::string_view text) {
  auto r = parse(text);
  // A non-fatal check, because the function has to return a value. The parser's message is added
  // only when parsing failed, since a successful result has no error to read.
  EXPECT_TRUE(r && r->size() == 1) << text << (r ? "" : ": " + r.error().message);
  return r && r->size() == 1 ? std::move((*r)[0]) : Statement{};
}

TEST(Debug, DropObjectKinds) {
  struct Case {
    std::string_view sql;
    std::string_view kind;
  };
  // The kind prints as one word even where the SQL has two, as MATERIALIZED VIEW does.
  for (auto c : {Case{"DROP MATERIALIZED VIEW v", "MaterializedView"}, Case{"DROP SCHEMA s", "Schema"},
                 Case{"DROP DATABASE d", "Database"}, Case{"DROP ROLE r", "Role"}, Case{"DROP SEQUENCE q", "Sequence"},
                 Case{"DROP STAGE s", "Stage"}, Case{"DROP TYPE t", "Type"}, Case{"DROP USER u", "User"},
                 Case{"DROP STREAM s", "Stream"}, Case{"DROP TABLE t", "Table"}, Case{"DROP VIEW v", "View"},
                 Case{"DROP INDEX i", "Index"}}) {
    Statement s = one(c.sql);
    // Fatal, because as gives null for a statement of another kind and the next line dereferences
    // it.
    ASSERT_TRUE(s.as<DropStmt>()) << c.sql;
    EXPECT_EQ(debug(s.as<DropStmt>()->object_type), c.kind);
  }
}

// The printed name follows the spelling in the SQL, so INT and INTEGER stay apart even though they
// mean the same type. A parser that folded aliases together would change the messages that quote
// them.
TEST(Debug, DataTypesKeepEveryAlias) {
  struct Case {
    std::string_view type;
    std::string_view debug;
  };
  // A type with nothing but arguments prints in short form, as in Int(11). A further attribute
  // such as UNSIGNED or a time zone switches to the form with named fields, where even empty args
  // are shown. Names that are not built in, ENUM among them, become Custom with their name parts
  // and arguments, while a lower-case uuid is still recognised.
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
    // The type is wrapped in a CAST so that the expression parser can read it, and is then taken
    // out of the Cast node.
    auto e = parse_expression("CAST(x AS " + std::string(c.type) + ")");
    ASSERT_TRUE(e) << c.type << ": " << e.error().message;
    ASSERT_TRUE(e->as<Cast>());
    EXPECT_EQ(debug(e->as<Cast>()->data_type), c.debug) << c.type;
  }
}

TEST(Debug, ColumnOptionsAndConstraints) {
  // Column c carries five options in a row without commas, so the parser must see where each one
  // ends. The CHECK and INDEX after the comma belong to the table and not to the column.
  Statement s = one(
      "CREATE TABLE t (c INT CHECK (c > 0) COLLATE de COMMENT 'x' AUTO_INCREMENT GENERATED ALWAYS AS (c + 1) STORED, "
      "CHECK (c < 5), INDEX i (c))");
  const auto* ct = s.as<CreateTableStmt>();
  ASSERT_TRUE(ct);
  const auto& opts = ct->columns[0].options;
  // The count is asserted first because the lines below index the list; the options keep the order
  // in which they were written.
  ASSERT_EQ(opts.size(), 5u);
  // A number is kept as the text from the SQL, hence the quotes around 0.
  EXPECT_EQ(debug(opts[0].option),
            "Check(BinaryOp { left: Identifier(Ident(\"c\")), op: Gt, right: Value(Number(\"0\")) })");
  EXPECT_EQ(debug(opts[1].option), "Collation(ObjectName([Ident(\"de\")]))");
  EXPECT_EQ(debug(opts[2].option), "Comment(\"x\")");
  // AUTO_INCREMENT has no node of its own and prints as a list holding the word.
  EXPECT_EQ(debug(opts[3].option), "DialectSpecific([\"AUTO_INCREMENT\"])");
  // STORED shows up in two places, as the kind ExpStored and as the stored flag, and both must
  // agree.
  EXPECT_EQ(debug(opts[4].option),
            "Generated { generated_as: ExpStored, generation_expr: Some(BinaryOp { left: Identifier(Ident(\"c\")), op: "
            "Plus, right: Value(Number(\"1\")) }), stored: true }");
  EXPECT_EQ(debug(ct->constraints[0]),
            "Check { name: None, expr: BinaryOp { left: Identifier(Ident(\"c\")), op: Lt, right: Value(Number(\"5\")) } }");
  // The index column is held as an ordering expression. No direction or NULL placement was
  // written, so both print as None and not as a default.
  EXPECT_EQ(debug(ct->constraints[1]),
            "Index { name: Some(Ident(\"i\")), columns: [OrderByExpr { expr: Identifier(Ident(\"c\")), asc: None, "
            "nulls_first: None }] }");
}

TEST(Debug, LiteralsOperatorsAndJoins) {
  // An empty debug text marks an expression that must not parse, as with the unclosed bracket in
  // the last case.
  struct Case {
    std::string_view expr;
    std::string_view debug;
  };
  // A double quote inside a string is escaped in the output. A minus sign before a number stays an
  // operator over the positive literal and is not folded into it, so -1 prints as Minus applied to
  // 1.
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
  // Operators are printed straight from their enum values, with no SQL to parse.
  EXPECT_EQ(debug(BinaryOperator::Spaceship), "Spaceship");
  EXPECT_EQ(debug(BinaryOperator::ShiftLeft), "ShiftLeft");
  EXPECT_EQ(debug(UnaryOperator::BitwiseNot), "BitwiseNot");

  // Four joins hang on the one FROM item a, in source order, with a different way of giving the
  // condition in each: ON, USING, NATURAL and none at all.
  Statement s = one("SELECT * FROM a LEFT SEMI JOIN b ON x JOIN c USING (id) NATURAL JOIN d CROSS APPLY f(1)");
  const auto& joins = s.query()->body->as<Select>()->from[0].joins;
  ASSERT_EQ(joins.size(), 4u);
  // debug_join_operator prints the kind together with its condition, whereas debug of the
  // constraint, used for the next two joins, shows the condition alone.
  EXPECT_EQ(debug_join_operator(joins[0]), "LeftSemi(On(Identifier(Ident(\"x\"))))");
  EXPECT_EQ(debug(joins[1].constraint), "Using([Ident(\"id\")])");
  EXPECT_EQ(debug(joins[2].constraint), "Natural");
  EXPECT_EQ(debug_join_operator(joins[3]), "CrossApply");
  // A function call in FROM is a Table whose args are Some. A plain table prints args as None,
  // which keeps f and f() apart.
  EXPECT_EQ(debug(joins[3].relation),
            "Table { name: ObjectName([Ident(\"f\")]), alias: None, args: Some([Unnamed(Expr(Value(Number(\"1\"))))]) }");
}

// Node texts of the forms refused as "expression ", "table factor ", "join type ", "data type " and
// "column option " messages.
TEST(Debug, RefusedFormsNodeTexts) {
  struct Case {
    std::string_view sql;
    std::string_view debug;
  };
  for (auto c : {
           // A single subscript prints as Index. With a colon, as in the next case, it becomes a
           // Slice, and the bound left out there prints as None.
           Case{"a[1]", R"(Subscript { expr: Identifier(Ident("a")), subscript: Index { index: Value(Number("1")) } })"},
           Case{"a[1:]",
                R"(Subscript { expr: Identifier(Ident("a")), subscript: Slice { lower_bound: Some(Value(Number("1"))), upper_bound: None } })"},
           Case{"ARRAY[1]", R"(Array(Array { elem: [Value(Number("1"))], named: true }))"},
           Case{"[x]", R"(Array(Array { elem: [Identifier(Ident("x"))], named: false }))"},
           Case{"STRUCT(1 AS a, 2)",
                R"(Struct { values: [Named { expr: Value(Number("1")), name: Ident("a") }, Value(Number("2"))] })"},
           Case{"MAP {'k': 1}",
                R"(Map(Map { entries: [MapEntry { key: Value(SingleQuotedString("k")), value: Value(Number("1")) }] }))"},
           Case{"{'k': 1}",
                R"(Dictionary([DictionaryField { key: Value(SingleQuotedString("k")), value: Value(Number("1")) }]))"},
           Case{"(p).x", R"(CompositeAccess { expr: Nested(Identifier(Ident("p"))), key: Ident("x") })"},
           Case{"a = ANY(b)",
                R"(AnyOp { left: Identifier(Ident("a")), compare_op: Eq, right: Identifier(Ident("b")), is_some: false })"},
           Case{"a > ALL(SELECT 1)",
                R"(AllOp { left: Identifier(Ident("a")), compare_op: Gt, right: Subquery(Query("SELECT 1")) })"},
           Case{"x NOT IN UNNEST(a)",
                R"(InUnnest { expr: Identifier(Ident("x")), array_expr: Identifier(Ident("a")), negated: true })"},
           Case{"CONVERT(a USING utf8)",
                R"(Convert { expr: Identifier(Ident("a")), data_type: None, charset: Some(ObjectName([Ident("utf8")])) })"},
           Case{"OVERLAY(s PLACING 'x' FROM 2)",
                R"(Overlay { expr: Identifier(Ident("s")), overlay_what: Value(SingleQuotedString("x")), overlay_from: Value(Number("2")), overlay_for: None })"},
           Case{"MATCH (a) AGAINST ('x' IN BOOLEAN MODE)",
                R"(MatchAgainst { columns: [ObjectName([Ident("a")])], match_value: SingleQuotedString("x"), opt_search_modifier: Some(InBooleanMode) })"},
           Case{"_utf8 'x'", R"(IntroducedString { introducer: "_utf8", value: SingleQuotedString("x") })"},
           Case{"3 MEMBER OF(j)", R"(MemberOf { value: Value(Number("3")), array: Identifier(Ident("j")) })"},
           Case{"PRIOR a", R"(Prior(Identifier(Ident("a"))))"},
           Case{"a(+)", R"(OuterJoin(Identifier(Ident("a"))))"},
       }) {
    auto e = parse_expression(c.sql);
    ASSERT_TRUE(e) << c.sql << ": " << e.error().message;
    EXPECT_EQ(debug(*e), c.debug) << c.sql;
  }

  for (auto c : {
           // WITH OFFSET without a name sets the flag and leaves its alias as None. The alias u
           // belongs to the table itself.
           Case{"SELECT * FROM UNNEST(a) AS u WITH OFFSET",
                R"(UNNEST { alias: Some(TableAlias { name: Ident("u"), columns: [] }), array_exprs: [Identifier(Ident("a"))], with_offset: true, with_offset_alias: None, with_ordinality: false })"},
           Case{"SELECT * FROM t PIVOT (max(a) FOR k IN ('x' AS x)) AS p",
                R"(Pivot { table: Table { name: ObjectName([Ident("t")]), alias: None, args: None }, aggregate_functions: [ExprWithAlias { expr: Function(Function { name: ObjectName([Ident("max")]), args: List { duplicate: None, args: [Unnamed(Expr(Identifier(Ident("a"))))] }, filter: None, over: None, within_group: [] }), alias: None }], value_column: [Ident("k")], value_source: List([ExprWithAlias { expr: Value(SingleQuotedString("x")), alias: Some(Ident("x")) }]), alias: Some(TableAlias { name: Ident("p"), columns: [] }) })"},
           Case{"SELECT * FROM t UNPIVOT (v FOR k IN (a, b))",
                R"(Unpivot { table: Table { name: ObjectName([Ident("t")]), alias: None, args: None }, value: Ident("v"), name: Ident("k"), columns: [Ident("a"), Ident("b")], alias: None })"},
           Case{"SELECT * FROM JSON_TABLE(d, '$' COLUMNS (i FOR ORDINALITY, n INT PATH '$.n')) AS j",
                R"(JsonTable { json_expr: Identifier(Ident("d")), json_path: SingleQuotedString("$"), columns: [ForOrdinality(Ident("i")), Named(JsonTableNamedColumn { name: Ident("n"), type: Int, path: SingleQuotedString("$.n") })], alias: Some(TableAlias { name: Ident("j"), columns: [] }) })"},
       }) {
    Statement s = one(c.sql);
    ASSERT_TRUE(s.query()) << c.sql;
    // Only the first FROM item is printed, so the select list stays out of the expected text.
    EXPECT_EQ(debug(s.query()->body->as<Select>()->from[0].relation), c.debug) << c.sql;
  }

  // SEMI and ANTI without a side have kinds of their own, distinct from the LeftSemi seen for LEFT
  // SEMI JOIN.
  Statement s = one(
      "SELECT * FROM a SEMI JOIN b ON x ANTI JOIN c ON y ASOF JOIN d MATCH_CONDITION (a.t >= d.t) STRAIGHT_JOIN e");
  const auto& joins = s.query()->body->as<Select>()->from[0].joins;
  ASSERT_EQ(joins.size(), 4u);
  EXPECT_EQ(debug_join_operator(joins[0]), R"(Semi(On(Identifier(Ident("x")))))");
  EXPECT_EQ(debug_join_operator(joins[1]), R"(Anti(On(Identifier(Ident("y")))))");
  // The match condition is a field separate from the join constraint, which is None because no ON
  // follows it.
  EXPECT_EQ(debug_join_operator(joins[2]),
            R"(AsOf { match_condition: BinaryOp { left: CompoundIdentifier([Ident("a"), Ident("t")]), op: GtEq, right: CompoundIdentifier([Ident("d"), Ident("t")]) }, constraint: None })");
  EXPECT_EQ(debug_join_operator(joins[3]), "StraightJoin(None)");

  // Seven columns: the first one tests a type with fields of its own, and the other six bring one
  // option each.
  s = one("CREATE TABLE t (s STRUCT<a INT>, m INT MATERIALIZED 1, al INT ALIAS m, e INT EPHEMERAL, i INT IDENTITY(1, 2), "
          "g geo SRID 4326, o INT OPTIONS(d = 'x'))");
  const auto& cols = s.as<CreateTableStmt>()->columns;
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(debug(cols[0].data_type), R"(Struct([StructField { name: Ident("a"), type: Int }]))");
  // The texts follow the columns from the second one on, so options[0] belongs to cols[1], the
  // column m. EPHEMERAL stands without an expression and prints None, and the setting inside
  // OPTIONS is read as an ordinary comparison of d with 'x'.
  std::string_view options[] = {
      R"(Materialized(Value(Number("1"))))", R"(Alias(Identifier(Ident("m"))))", "Ephemeral(None)",
      R"(Identity(Some(IdentityParameters { seed: Value(Number("1")), increment: Value(Number("2")) })))",
      R"(Srid(Value(Number("4326"))))",
      R"(Options([BinaryOp { left: Identifier(Ident("d")), op: Eq, right: Value(SingleQuotedString("x")) }]))"};
  for (std::size_t k = 0; k < std::size(options); ++k) {
    // Exactly one option is required, so an expression that ended too early and left words over
    // for a second option would be noticed.
    ASSERT_EQ(cols[k + 1].options.size(), 1u);
    EXPECT_EQ(debug(cols[k + 1].options[0].option), options[k]);
  }
}

// Node texts of the table options, the remaining FROM functions, lambdas and raw strings.
TEST(Debug, LateFormsNodeTexts) {
  struct Case {
    std::string_view sql;
    std::string_view debug;
  };
  // The comma inside (a, b) belongs to the parameter list and the one before it separates the
  // arguments, so the call must end up with two arguments and not three.
  auto e = parse_expression("f(x -> x + 1, (a, b) -> a)");
  ASSERT_TRUE(e) << e.error().message;
  const auto& args = e->as<FunctionCall>()->func.args.args;
  ASSERT_EQ(args.size(), 2u);
  // One bare parameter prints as One, a list in parentheses as Many.
  EXPECT_EQ(debug(args[0].arg.expr),
            R"(Lambda(LambdaFunction { params: One(Ident("x")), body: BinaryOp { left: Identifier(Ident("x")), op: Plus, right: Value(Number("1")) } }))");
  EXPECT_EQ(debug(args[1].arg.expr),
            R"(Lambda(LambdaFunction { params: Many([Ident("a"), Ident("b")]), body: Identifier(Ident("a")) }))");
  // In a raw string the backslash is an ordinary character; it is doubled in the output by the
  // notation's own escaping. Between triple quotes a single quote is part of the value, so x'y
  // comes through whole.
  for (auto c : {Case{R"(R'a\b')", R"(Value(SingleQuotedRawString("a\\b")))"},
                 Case{"R'''x'y'''", R"(Value(TripleSingleQuotedRawString("x'y")))"}}) {
    auto v = parse_expression(c.sql);
    ASSERT_TRUE(v) << c.sql;
    EXPECT_EQ(debug(*v), c.debug) << c.sql;
  }

  for (auto c : {
           // The version, hints and sample fields appear only when the SQL has them, which is why
           // the plain tables above print without them. This sample names no method, unit or seed,
           // and those fields show None.
           Case{"SELECT * FROM t FOR SYSTEM_TIME AS OF 5 AS x WITH (nolock) USE INDEX (i) TABLESAMPLE (1)",
                R"(Table { name: ObjectName([Ident("t")]), alias: Some(TableAlias { name: Ident("x"), columns: [] }), args: None, version: ForSystemTimeAsOf(Value(Number("5"))), with_hints: [Identifier(Ident("nolock"))], index_hints: [IndexHint { hint_type: Use, index_type: Index, for_clause: None, index_names: [Ident("i")] }], sample: TableSample { method: None, quantity: Value(Number("1")), unit: None, seed: None } })"},
           Case{"SELECT * FROM t BEFORE(statement => 'q') IGNORE KEY FOR JOIN (k) TABLESAMPLE SYSTEM (2 PERCENT) REPEATABLE (3)",
                R"(Table { name: ObjectName([Ident("t")]), alias: None, args: None, version: Before([Named { name: Ident("statement"), arg: Expr(Value(SingleQuotedString("q"))) }]), index_hints: [IndexHint { hint_type: Ignore, index_type: Key, for_clause: Some(Join), index_names: [Ident("k")] }], sample: TableSample { method: Some("SYSTEM"), quantity: Value(Number("2")), unit: Some(Percent), seed: Some(Value(Number("3"))) } })"},
           Case{"SELECT * FROM OPENJSON(j, '$.a') WITH (id INT '$.id', d NVARCHAR(MAX) AS JSON) AS o",
                R"(OpenJsonTable { json_expr: Identifier(Ident("j")), json_path: Some(SingleQuotedString("$.a")), columns: [OpenJsonTableColumn { name: Ident("id"), type: Int, path: Some("$.id"), as_json: false }, OpenJsonTableColumn { name: Ident("d"), type: Nvarchar(MAX), path: None, as_json: true }], alias: Some(TableAlias { name: Ident("o"), columns: [] }) })"},
           Case{"SELECT * FROM XMLTABLE('/r' PASSING BY VALUE d COLUMNS id INT PATH '@id' DEFAULT 0 NOT NULL, n FOR ORDINALITY) AS x",
                R"(XmlTable { row_expression: Value(SingleQuotedString("/r")), passing: XmlPassingClause { by_value: true, arguments: [ExprWithAlias { expr: Identifier(Ident("d")), alias: None }] }, columns: [XmlTableColumn { name: Ident("id"), option: NamedInfo { type: Int, path: Some(Value(SingleQuotedString("@id"))), default: Some(Value(Number("0"))), nullable: Some(false) } }, XmlTableColumn { name: Ident("n"), option: ForOrdinality }], alias: Some(TableAlias { name: Ident("x"), columns: [] }) })"},
           Case{"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY a MEASURES last(b) AS lb ALL ROWS PER MATCH "
                "AFTER MATCH SKIP TO FIRST b PATTERN (^ (a | b)+? {- c -} PERMUTE(d, e){1,2} $) DEFINE b AS true) AS m",
                R"(MatchRecognize { table: Table { name: ObjectName([Ident("t")]), alias: None, args: None }, partition_by: [Identifier(Ident("a"))], order_by: [], measures: [Measure { expr: Function(Function { name: ObjectName([Ident("last")]), args: List { duplicate: None, args: [Unnamed(Expr(Identifier(Ident("b"))))] }, filter: None, over: None, within_group: [] }), alias: Ident("lb") }], rows_per_match: Some(AllRows(None)), after_match_skip: Some(ToFirst(Ident("b"))), pattern: Concat([Symbol(Start), Repetition(Group(Alternation([Symbol(Named(Ident("a"))), Symbol(Named(Ident("b")))])), OneOrMore, reluctant: true), Exclude(Symbol(Named(Ident("c")))), Repetition(Permute([Symbol(Named(Ident("d"))), Symbol(Named(Ident("e")))]), Range(1, 2)), Symbol(End)]), symbols: [SymbolDefinition { symbol: Ident("b"), definition: Value(Boolean(true)) }], alias: Some(TableAlias { name: Ident("m"), columns: [] }) })"},
       }) {
    Statement s = one(c.sql);
    ASSERT_TRUE(s.query()) << c.sql;
    EXPECT_EQ(debug(s.query()->body->as<Select>()->from[0].relation), c.debug) << c.sql;
  }
}

TEST(Debug, AlterOperationsAndQueries) {
  Statement s = one("ALTER TABLE t RENAME TO u");
  // The operation holds the new name alone; the table being altered belongs to the statement.
  EXPECT_EQ(debug(s.as<AlterTableStmt>()->operations[0]), "RenameTable { table_name: ObjectName([Ident(\"u\")]) }");
  s = one("ALTER TABLE t ALTER COLUMN c SET NOT NULL");
  EXPECT_EQ(debug(s.as<AlterTableStmt>()->operations[0]), "AlterColumn { column_name: Ident(\"c\"), op: SetNotNull }");
  auto e = parse_expression("(SELECT 1)");
  ASSERT_TRUE(e);
  // As with ALL above, the query inside the parentheses is quoted as SQL.
  EXPECT_EQ(debug(*e), "Subquery(Query(\"SELECT 1\"))");
  // Long chains render without recursion.
  std::string chain = "1";
  // Subtraction groups to the left, so the tree becomes 50000 nodes deep. A printer that called
  // itself for the left side would need as many stack frames, and destroying the tree at the end
  // of the test has to cope with the same depth.
  for (int i = 0; i < 50000; ++i) chain += " - 1";
  auto big = parse_expression(chain);
  ASSERT_TRUE(big);
  // The full text would be too long to spell out here. The source has 1 + 4 * 50000 = 200001
  // characters, and each subtraction prints as a node far longer than its four characters, so a
  // result cut short by a depth limit would fall below that.
  EXPECT_GT(debug(*big).size(), chain.size());
}

}  // namespace
}  // namespace sql::syntax
