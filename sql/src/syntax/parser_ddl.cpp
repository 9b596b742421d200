// CREATE (TABLE, INDEX, VIEW, DATABASE, SCHEMA, PROCEDURE) and ALTER TABLE, with column
// definitions, column options and table constraints.
#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax::detail {

namespace {
constexpr int kSridPrec = 50;  // a bare number: binds tighter than any operator
// Changes only the ASCII letters a to z, whatever the locale: 'a' is 97 and becomes 65, 'A'. Other
// bytes, such as those of UTF-8 sequences, are kept.
std::string upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}
}  // namespace

// Expects pos_ to be on CREATE. The modifiers are read before the object kind is known, and the
// tests on the flags below then decide which kinds may follow. CREATE OR REPLACE INDEX, for
// example, matches no branch and ends in the error at the bottom.
Statement Parser::parse_create() {
  ++pos_;  // CREATE
  bool or_replace = false, or_alter = false;
  if (eat_kws({"OR", "REPLACE"})) or_replace = true;
  else if (eat_kws({"OR", "ALTER"})) or_alter = true;
  bool temporary = eat_kw("TEMPORARY") || eat_kw("TEMP");
  // Account statements carry passwords; they are recognised before parsing and never enter the tree.
  if (kw("USER") || kw("ROLE")) {
    // The message is fixed text and quotes no token, so no part of the statement is copied into
    // the error.
    fail("CREATE USER and CREATE ROLE are not SQL statements here");
    return {};
  }
  if (eat_kw("TABLE")) return parse_create_table(or_replace, temporary);
  if (eat_kws({"MATERIALIZED", "VIEW"})) return parse_create_view(or_replace, or_alter, true, temporary);
  if (eat_kw("VIEW")) return parse_create_view(or_replace, or_alter, false, temporary);
  if (!or_replace && !or_alter && !temporary) {
    if (eat_kws({"UNIQUE", "INDEX"})) return parse_create_index(true);
    if (eat_kw("INDEX")) return parse_create_index(false);
    if (eat_kw("DATABASE")) {
      CreateDatabaseStmt s;
      // Since eat_kws takes all three words or none, a database that is itself called if still
      // parses: IF without NOT EXISTS stays unread and becomes the name.
      s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
      s.name = parse_object_name();
      return s;
    }
    if (eat_kw("SCHEMA")) {
      CreateSchemaStmt s;
      s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
      s.name = parse_object_name();
      return s;
    }
  }
  // Procedures accept OR ALTER but not OR REPLACE, functions accept OR REPLACE but not OR ALTER,
  // and sequences accept neither. TEMPORARY is allowed for the last two.
  if (!or_replace && !temporary && eat_kw("PROCEDURE")) return parse_create_procedure(or_alter);
  if (!or_alter && eat_kw("FUNCTION")) return parse_create_function(or_replace, temporary);
  if (!or_replace && !or_alter && eat_kw("SEQUENCE")) return parse_create_sequence(temporary);
  fail_expected("TABLE, VIEW, INDEX, DATABASE, SCHEMA, PROCEDURE, FUNCTION or SEQUENCE after CREATE");
  return {};
}

Statement Parser::parse_create_table(bool or_replace, bool temporary) {
  CreateTableStmt s;
  s.or_replace = or_replace;
  s.temporary = temporary;
  s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
  s.name = parse_object_name();
  SQLP_CHECK({});
  if (eat_p("(")) {
    // Records that parentheses were written, since "t ()" and "t" both leave the column and
    // constraint lists empty.
    s.has_parens = true;
    if (!p(")")) {
      do {
        TableConstraint c;
        // A constraint is tried first because a column definition may begin with any word. A false
        // result has two meanings, so failed() is tested before the element is read as a column.
        if (parse_table_constraint(c)) {
          s.constraints.push_back(std::move(c));
        } else if (!failed()) {
          s.columns.push_back(parse_column_def());
        }
      } while (!failed() && eat_p(","));
    }
    expect_p(")");
  }
  // Table options: ENGINE = x, DEFAULT CHARSET = x, COMMENT 'x', AUTO_INCREMENT = n, WITHOUT ROWID, STRICT.
  while (!failed()) {
    std::string name;
    if (eat_kws({"DEFAULT", "CHARSET"})) name = "DEFAULT CHARSET";
    else if (kw("ENGINE") || kw("CHARSET") || kw("COMMENT") || kw("AUTO_INCREMENT") || kw("COLLATE"))
      name = upper_copy(next().text);
    else if (eat_kws({"WITHOUT", "ROWID"})) {
      // An empty value marks an option that consists of its name alone.
      s.options.emplace_back("WITHOUT ROWID", std::nullopt);
      continue;
    } else if (eat_kw("STRICT")) {
      s.options.emplace_back("STRICT", std::nullopt);
      continue;
    } else {
      break;
    }
    // The equals sign is optional, so "ENGINE = x" and "ENGINE x" give the same entry.
    eat_p("=");
    const Tok& v = peek();
    Value val;
    if (v.kind == TokenKind::Word) {
      val.kind = ValueKind::Number;  // a bare word value, shown as written
      val.text = v.text;
      ++pos_;
    } else {
      val = parse_value_token();
    }
    s.options.emplace_back(std::move(name), std::move(val));
  }
  SQLP_CHECK({});
  // LIKE and AS are looked for only after the options, so an option written behind either of them
  // is not read here.
  if (eat_kw("LIKE")) s.like = parse_object_name();
  if (!failed() && eat_kw("AS")) s.query = parse_query();
  return s;
}

// The name and the type are required; options then follow until a token that ends the definition.
// FIRST and AFTER also end it, because parse_alter reads them as the column's position.
ColumnDef Parser::parse_column_def() {
  ColumnDef c;
  c.name = parse_ident();
  SQLP_CHECK(c);
  c.data_type = parse_data_type();
  while (!failed() && !p(",") && !p(")") && !p(";") && !at_end() && !kw("FIRST") && !kw("AFTER")) {
    ColumnOptionDef o;
    if (!parse_column_option(o)) {
      // A false result without a recorded error means that no option starts here. As the loop has
      // already ruled out the tokens that end a definition, the token is out of place.
      if (!failed()) fail_expected("a column option");
      break;
    }
    c.options.push_back(std::move(o));
  }
  return c;
}

// Returns an empty value only together with a recorded error, so callers can assign the result
// directly and test failed() later.
std::optional<ReferentialAction> Parser::parse_referential_action() {
  if (eat_kw("CASCADE")) return ReferentialAction::Cascade;
  if (eat_kw("RESTRICT")) return ReferentialAction::Restrict;
  if (eat_kws({"SET", "NULL"})) return ReferentialAction::SetNull;
  if (eat_kws({"SET", "DEFAULT"})) return ReferentialAction::SetDefault;
  if (eat_kws({"NO", "ACTION"})) return ReferentialAction::NoAction;
  fail_expected("CASCADE, RESTRICT, SET NULL, SET DEFAULT or NO ACTION");
  return std::nullopt;
}

// Shared by the column option and the table constraint; the caller has already consumed
// REFERENCES. The column list is optional, and when it is absent cols is left as it was.
void Parser::parse_references(ObjectName& table, std::vector<Ident>& cols,
                              std::optional<ReferentialAction>& on_delete,
                              std::optional<ReferentialAction>& on_update) {
  table = parse_object_name();
  if (!failed() && p("(")) cols = parse_paren_idents();
  // Looks two words ahead so that an ON followed by anything else stays unread. The clauses may
  // come in either order, and a repeated one replaces the earlier value.
  while (!failed() && kw("ON") && (kw("DELETE", 1) || kw("UPDATE", 1))) {
    // Must be read before pos_ moves past the two words, as it decides which output the action
    // goes to.
    bool del = kw("DELETE", 1);
    pos_ += 2;
    (del ? on_delete : on_update) = parse_referential_action();
  }
}

// Reads one option, with its CONSTRAINT name if there is one. False with no error recorded means
// that no option starts here; false with an error means that a started option was malformed.
// Callers have to test failed() to tell the two apart.
bool Parser::parse_column_option(ColumnOptionDef& out) {
  if (eat_kw("CONSTRAINT")) out.name = parse_ident();
  if (failed()) return false;
  ColumnOption& o = out.option;
  // The pair is matched as a whole, so a NOT without NULL is not consumed and falls through to the
  // end of the chain.
  if (eat_kws({"NOT", "NULL"})) o.kind = ColumnOptionKind::NotNull;
  else if (eat_kw("NULL")) o.kind = ColumnOptionKind::Null;
  else if (eat_kw("DEFAULT")) {
    o.kind = ColumnOptionKind::Default;
    o.expr = parse_expr();
  } else if (eat_kws({"PRIMARY", "KEY"})) {
    o.kind = ColumnOptionKind::PrimaryKey;
  } else if (eat_kw("UNIQUE")) {
    o.kind = ColumnOptionKind::Unique;
    // KEY is an optional extra word here; the result is discarded because the tree does not record
    // it.
    eat_kw("KEY");
  } else if (eat_kw("REFERENCES")) {
    o.kind = ColumnOptionKind::References;
    parse_references(o.foreign_table, o.referred_columns, o.on_delete, o.on_update);
  } else if (eat_kw("CHECK")) {
    o.kind = ColumnOptionKind::Check;
    expect_p("(");
    if (failed()) return false;
    o.expr = parse_expr();
    expect_p(")");
  } else if (kw("AUTO_INCREMENT") || kw("AUTOINCREMENT")) {
    o.kind = ColumnOptionKind::DialectSpecific;
    // The spelling is kept, in upper case, because the option kind is the same for both words.
    o.word = upper_copy(next().text);
  } else if (eat_kw("GENERATED")) {
    o.kind = ColumnOptionKind::Generated;
    // Only the identity form exists for BY DEFAULT. If these four words do not match in full,
    // ALWAYS AS is required, followed by IDENTITY or a parenthesised expression.
    if (eat_kws({"BY", "DEFAULT", "AS", "IDENTITY"})) {
      o.generated = GeneratedKind::ByDefaultIdentity;
    } else {
      expect_kw("ALWAYS");
      expect_kw("AS");
      if (failed()) return false;
      if (eat_kw("IDENTITY")) {
        o.generated = GeneratedKind::AlwaysIdentity;
      } else {
        o.generated = GeneratedKind::AlwaysExpr;
        expect_p("(");
        if (failed()) return false;
        o.expr = parse_expr();
        expect_p(")");
        // Only STORED leaves a mark. VIRTUAL is consumed and gives the same result as writing
        // neither word.
        if (eat_kw("STORED")) o.stored = true;
        else eat_kw("VIRTUAL");
        // Returns here because the sequence options below belong to the identity forms only.
        return !failed();
      }
    }
    // Identity sequence options, kept as their words: (START WITH 1 INCREMENT BY 1).
    if (!failed() && eat_p("(")) {
      std::string words;
      // The end-of-input test stops the loop on an unclosed list, which the expect_p after it then
      // reports as a missing parenthesis.
      while (!failed() && !p(")") && !at_end()) {
        const Tok& w = next();
        if (w.kind != TokenKind::Word && w.kind != TokenKind::Number && !w.is_punct("-")) {
          fail_expected("a sequence option");
          return false;
        }
        // Words are joined by single spaces, except that nothing is put after a minus sign. The
        // tokens increment, by, - and 1 become "INCREMENT BY -1".
        if (!words.empty() && !(words.back() == '-')) words.push_back(' ');
        words += w.kind == TokenKind::Word ? upper_copy(w.text) : w.text;
      }
      expect_p(")");
      // A single space stands for "()", so that empty parentheses differ from none at all, which
      // leave the word empty.
      o.word = words.empty() ? " " : words;
    }
  } else if (eat_kw("COMMENT")) {
    o.kind = ColumnOptionKind::Comment;
    // Checked before next() is called, so the error points at the offending token itself.
    if (peek().kind != TokenKind::SingleQuotedString) {
      fail_expected("a quoted comment");
      return false;
    }
    o.word = next().text;
  } else if (kw("ON") && kw("UPDATE", 1)) {
    // Reached when ON UPDATE does not directly follow a REFERENCES clause; there, parse_references
    // takes it as a referential action. Here an expression follows.
    pos_ += 2;
    o.kind = ColumnOptionKind::OnUpdate;
    o.expr = parse_expr();
  } else if (eat_kw("COLLATE")) {
    o.kind = ColumnOptionKind::Collation;
    // This is the option's own name, the collation; a name given by CONSTRAINT is held in
    // out.name.
    o.name = parse_object_name();
  } else if (eat_kws({"CHARACTER", "SET"})) {
    o.kind = ColumnOptionKind::CharacterSet;
    o.name = parse_object_name();
  } else if (eat_kw("MATERIALIZED")) {
    o.kind = ColumnOptionKind::Materialized;
    o.expr = parse_expr();
  } else if (eat_kw("ALIAS")) {
    o.kind = ColumnOptionKind::Alias;
    o.expr = parse_expr();
  } else if (eat_kw("EPHEMERAL")) {
    o.kind = ColumnOptionKind::Ephemeral;
    // The expression is optional, so it is parsed only if the next token neither ends the column
    // nor starts another option. In "x INT EPHEMERAL COMMENT 'c'" the word COMMENT is left for the
    // next option. An option keyword added to this function that is not marked kReserved needs a
    // test here as well.
    if (!p(",") && !p(")") && !at_end() && !(info(peek()) & kReserved) && !kw("PRIMARY") && !kw("UNIQUE") &&
        !kw("CHECK") && !kw("REFERENCES") && !kw("CONSTRAINT") && !kw("DEFAULT") && !kw("COMMENT"))
      o.expr = parse_expr();
  } else if (eat_kw("IDENTITY")) {
    o.kind = ColumnOptionKind::Identity;
    // Parentheses are optional, but once opened they must hold exactly two expressions. args
    // therefore has either no entries or two.
    if (eat_p("(")) {
      o.args.push_back(parse_expr());
      expect_p(",");
      if (failed()) return false;
      o.args.push_back(parse_expr());
      expect_p(")");
    }
  } else if (eat_kw("SRID")) {
    o.kind = ColumnOptionKind::Srid;
    // The high precedence keeps the operand from absorbing what follows: in "SRID 4326 NOT NULL"
    // the words NOT NULL are left to be read as the next option.
    o.expr = parse_subexpr(kSridPrec);
  } else if (kw("OPTIONS") && p("(", 1)) {
    // Skips both OPTIONS and its parenthesis, which the condition has already checked. An empty
    // list is accepted.
    pos_ += 2;
    o.kind = ColumnOptionKind::Options;
    if (!p(")")) o.args = parse_expr_list();
    expect_p(")");
  } else {
    // Once a CONSTRAINT name has been consumed, something must follow it. Without a name, nothing
    // has been consumed and the caller decides whether this is an error.
    if (out.name) fail_expected("a constraint after CONSTRAINT name");
    return false;
  }
  // Most branches do not test for failure themselves, so this is where an error inside an option
  // becomes a false result.
  return !failed();
}

// Returns false without an error, and with pos_ unmoved, when the element is no constraint; the
// caller then reads it as a column. After CONSTRAINT and a name there is no such way back, and an
// unknown word is an error.
bool Parser::parse_table_constraint(TableConstraint& out) {
  std::size_t save = pos_;
  if (kw("CONSTRAINT") && peek(1).kind == TokenKind::Word) {
    ++pos_;
    out.name = parse_ident();
  }
  // Key parts are read as order-by items rather than plain names, unlike fk_columns below. The
  // early return avoids parsing a list whose opening parenthesis is missing.
  auto columns = [&] {
    expect_p("(");
    if (failed()) return;
    out.columns = parse_order_by_list();
    expect_p(")");
  };
  // These branches look at the following token because the words can also name columns: "unique
  // INT" or "check INT" must fall through and be read as a column.
  if (kw("PRIMARY") && kw("KEY", 1)) {
    pos_ += 2;
    out.kind = TableConstraintKind::PrimaryKey;
    if (p("(") && p(")", 1)) pos_ += 2;  // PRIMARY KEY (): no columns
    else columns();
  } else if (kw("UNIQUE") && (p("(", 1) || kw("KEY", 1) || kw("INDEX", 1))) {
    ++pos_;
    if (!eat_kw("KEY")) eat_kw("INDEX");
    out.kind = TableConstraintKind::Unique;
    columns();
  } else if (kw("FOREIGN") && kw("KEY", 1)) {
    pos_ += 2;
    out.kind = TableConstraintKind::ForeignKey;
    // parse_paren_idents expects the opening parenthesis itself, so pos_ has moved past FOREIGN
    // KEY only.
    out.fk_columns = parse_paren_idents();
    expect_kw("REFERENCES");
    if (!failed()) parse_references(out.foreign_table, out.referred_columns, out.on_delete, out.on_update);
  } else if (kw("CHECK") && p("(", 1)) {
    // Steps over CHECK and the parenthesis together, as the condition has seen both.
    pos_ += 2;
    out.kind = TableConstraintKind::Check;
    out.check = parse_expr();
    expect_p(")");
  } else if (!out.name && (kw("INDEX") || kw("KEY")) && (p("(", 1) || (peek(1).kind == TokenKind::Word && p("(", 2)))) {
    // Only reached if a parenthesis comes next or after one more word, so "KEY k (a)" is an index
    // while "key INT" remains a column. The kind must be read before pos_ leaves the keyword.
    out.kind = kw("INDEX") ? TableConstraintKind::Index : TableConstraintKind::Key;
    ++pos_;
    if (peek().kind == TokenKind::Word) out.name = parse_ident();
    columns();
  } else if (!out.name && (kw("FULLTEXT") || kw("SPATIAL"))) {
    out.kind = kw("FULLTEXT") ? TableConstraintKind::Fulltext : TableConstraintKind::Spatial;
    ++pos_;
    if (!eat_kw("INDEX")) eat_kw("KEY");
    if (peek().kind == TokenKind::Word) out.name = parse_ident();
    columns();
  } else {
    if (out.name) {
      fail_expected("PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK after CONSTRAINT name");
      return false;
    }
    pos_ = save;
    return false;
  }
  // Takes the trailing words in any order and keeps them as written, without looking for
  // contradictions. NOT is consumed only together with DEFERRABLE or ENFORCED.
  while (!failed()) {
    if (eat_kws({"NOT", "DEFERRABLE"})) out.characteristics.push_back(ConstraintCharacteristic::NotDeferrable);
    else if (eat_kw("DEFERRABLE")) out.characteristics.push_back(ConstraintCharacteristic::Deferrable);
    else if (eat_kws({"INITIALLY", "DEFERRED"})) out.characteristics.push_back(ConstraintCharacteristic::InitiallyDeferred);
    else if (eat_kws({"INITIALLY", "IMMEDIATE"})) out.characteristics.push_back(ConstraintCharacteristic::InitiallyImmediate);
    else if (eat_kws({"NOT", "ENFORCED"})) out.characteristics.push_back(ConstraintCharacteristic::NotEnforced);
    else if (eat_kw("ENFORCED")) out.characteristics.push_back(ConstraintCharacteristic::Enforced);
    else break;
  }
  return !failed();
}

Statement Parser::parse_create_index(bool unique) {
  CreateIndexStmt s;
  s.unique = unique;
  s.concurrently = eat_kw("CONCURRENTLY");
  s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
  // The name may be left out: in "CREATE INDEX ON t (a)" the ON comes at once and s.name stays
  // empty. An index whose unquoted name is on cannot be written for the same reason.
  if (!kw("ON")) s.name = parse_object_name();
  expect_kw("ON");
  SQLP_CHECK({});
  s.table = parse_object_name();
  if (!failed() && eat_kw("USING")) s.using_ = parse_ident();
  expect_p("(");
  SQLP_CHECK({});
  // An empty pair of parentheses is accepted and leaves the column list empty.
  if (!p(")")) s.columns = parse_order_by_list();
  expect_p(")");
  if (!failed() && kw("INCLUDE") && p("(", 1)) {
    // Skips INCLUDE alone, since parse_paren_idents consumes the parenthesis.
    ++pos_;
    s.include = parse_paren_idents();
  }
  if (!failed() && eat_kw("WHERE")) s.predicate = parse_expr();
  return s;
}

Statement Parser::parse_create_view(bool or_replace, bool or_alter, bool materialized, bool temporary) {
  CreateViewStmt s;
  s.or_replace = or_replace;
  s.or_alter = or_alter;
  s.materialized = materialized;
  s.temporary = temporary;
  s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
  s.name = parse_object_name();
  // The column list is optional, whereas AS and a query are required.
  if (!failed() && p("(")) s.columns = parse_paren_idents();
  expect_kw("AS");
  SQLP_CHECK({});
  s.query = parse_query();
  return s;
}

// Reads at least one parameter, so a caller that allows "()" must test for the closing parenthesis
// first.
std::vector<ProcedureParam> Parser::parse_procedure_params() {
  std::vector<ProcedureParam> out;
  do {
    ProcedureParam pp;
    // A mode word counts only when a name and a type follow it.
    if ((kw("IN") || kw("OUT") || kw("INOUT")) && peek(1).kind == TokenKind::Word && peek(2).kind == TokenKind::Word) {
      // In "IN x INT" the third token is a word, so IN is the mode. In "in INT, b INT" it is a
      // comma, so in is the parameter's name.
      pp.mode = kw("IN") ? ArgMode::In : kw("OUT") ? ArgMode::Out : ArgMode::InOut;
      ++pos_;
    }
    pp.name = parse_ident();
    SQLP_CHECK(out);
    pp.data_type = parse_data_type();
    out.push_back(std::move(pp));
  } while (!failed() && eat_p(","));
  return out;
}

Statement Parser::parse_create_procedure(bool or_alter) {
  CreateProcedureStmt s;
  s.or_alter = or_alter;
  s.name = parse_object_name();
  SQLP_CHECK({});
  if (eat_p("(")) {
    std::vector<ProcedureParam> params;
    if (!p(")")) params = parse_procedure_params();
    expect_p(")");
    // Assigned whenever parentheses were written, even with nothing between them; without
    // parentheses s.params is left untouched.
    s.params = std::move(params);
  }
  if (!failed() && eat_kw("LANGUAGE")) s.language = parse_ident();
  expect_kw("AS");
  SQLP_CHECK({});
  if (eat_kw("BEGIN")) {
    s.block = true;
    // Each round skips semicolons, then stops at END or reads one statement. An empty block is
    // therefore accepted, as are repeated semicolons and a last statement without one.
    while (!failed()) {
      while (eat_p(";")) {
      }
      if (eat_kw("END")) break;
      // Tested before the next statement is parsed, so that an unclosed block is reported as a
      // missing END.
      if (at_end()) {
        fail_expected("END");
        break;
      }
      s.body.push_back(parse_statement());
      // Only checks the separator and leaves it unread; the next round consumes the semicolon or
      // END.
      if (!failed() && !p(";") && !kw("END")) fail_expected("; or END");
    }
  } else {
    // Without BEGIN the body is exactly one statement, and a semicolon after it is left to the
    // caller.
    s.body.push_back(parse_statement());
  }
  return s;
}

// Expects pos_ to be on ALTER. After the table name it reads one or more operations separated by
// commas, each beginning with its own keyword: in "ADD a INT, b INT" the b is refused.
Statement Parser::parse_alter() {
  ++pos_;
  if (kw("USER") || kw("ROLE")) {
    fail("ALTER USER and ALTER ROLE are not SQL statements here");
    return {};
  }
  expect_kw("TABLE");
  SQLP_CHECK({});
  AlterTableStmt s;
  s.if_exists = eat_kws({"IF", "EXISTS"});
  s.only = eat_kw("ONLY");
  s.name = parse_object_name();
  // Tells whether the token k places ahead can begin another operation. DROP needs this because a
  // comma may separate either names or operations.
  auto starts_op = [&](std::size_t k) {
    return kw("ADD", k) || kw("DROP", k) || kw("RENAME", k) || kw("ALTER", k) || kw("MODIFY", k) || kw("CHANGE", k) ||
           kw("OWNER", k);
  };
  do {
    AlterTableOperation op;
    if (eat_kw("ADD")) {
      TableConstraint c;
      // COLUMN rules out a constraint, so it is tested first. Otherwise the same fallback as in
      // CREATE TABLE applies: no constraint and no error means a column.
      if (!kw("COLUMN") && parse_table_constraint(c)) {
        op.kind = AlterTableOpKind::AddConstraint;
        op.constraint = std::move(c);
      } else if (!failed()) {
        op.kind = AlterTableOpKind::AddColumn;
        op.column_keyword = eat_kw("COLUMN");
        op.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
        op.column_def = parse_column_def();
      }
    } else if (eat_kw("DROP")) {
      if (eat_kw("CONSTRAINT")) {
        op.kind = AlterTableOpKind::DropConstraint;
        op.if_exists = eat_kws({"IF", "EXISTS"});
        op.names.push_back(parse_ident());
      } else {
        op.kind = AlterTableOpKind::DropColumn;
        op.column_keyword = eat_kw("COLUMN");
        op.if_exists = eat_kws({"IF", "EXISTS"});
        op.names.push_back(parse_ident());
        // In "DROP COLUMN a, b, ADD c INT" the first comma is followed by a plain word, so b joins
        // the names. The second is followed by ADD, so it stays unread for the outer loop.
        while (!failed() && p(",") && peek(1).kind == TokenKind::Word && !starts_op(1)) {
          ++pos_;
          op.names.push_back(parse_ident());
        }
      }
      // Applies to both DROP forms, columns and constraints.
      if (eat_kw("CASCADE")) op.cascade = true;
    } else if (eat_kw("RENAME")) {
      if (eat_kw("TO")) {
        op.kind = AlterTableOpKind::RenameTable;
        op.new_table = parse_object_name();
      } else {
        op.kind = AlterTableOpKind::RenameColumn;
        op.column_keyword = eat_kw("COLUMN");
        // names holds the old name first and the new one second.
        op.names.push_back(parse_ident());
        expect_kw("TO");
        if (!failed()) op.names.push_back(parse_ident());
      }
    } else if (eat_kw("MODIFY")) {
      op.kind = AlterTableOpKind::ModifyColumn;
      op.column_keyword = eat_kw("COLUMN");
      op.column_def = parse_column_def();
    } else if (eat_kw("CHANGE")) {
      op.kind = AlterTableOpKind::ChangeColumn;
      op.column_keyword = eat_kw("COLUMN");
      // names holds the present column name, while column_def carries the new name along with the
      // type and options.
      op.names.push_back(parse_ident());
      if (!failed()) op.column_def = parse_column_def();
    } else if (eat_kw("ALTER")) {
      op.kind = AlterTableOpKind::AlterColumn;
      op.column_keyword = eat_kw("COLUMN");
      op.names.push_back(parse_ident());
      // The alternatives share their first words, which works because a failed eat_kws consumes
      // nothing. SET DEFAULT, for instance, fails here and is matched by a later branch.
      if (eat_kws({"SET", "NOT", "NULL"})) op.alter = AlterColumnOpKind::SetNotNull;
      else if (eat_kws({"DROP", "NOT", "NULL"})) op.alter = AlterColumnOpKind::DropNotNull;
      else if (eat_kws({"SET", "DEFAULT"})) {
        op.alter = AlterColumnOpKind::SetDefault;
        op.expr = parse_expr();
      } else if (eat_kws({"DROP", "DEFAULT"})) {
        op.alter = AlterColumnOpKind::DropDefault;
      } else {
        // "TYPE t" and "SET DATA TYPE t" have the same meaning; the flag records which was
        // written.
        op.set_data_keyword = eat_kws({"SET", "DATA"});
        expect_kw("TYPE");
        SQLP_CHECK({});
        op.alter = AlterColumnOpKind::SetDataType;
        // Only the type within column_def is filled in; the column's name is in names.
        op.column_def.data_type = parse_data_type();
        // The same field holds the SET DEFAULT expression, so op.alter has to be consulted to know
        // what op.expr means.
        if (!failed() && eat_kw("USING")) op.expr = parse_expr();
      }
    } else if (eat_kws({"OWNER", "TO"})) {
      op.kind = AlterTableOpKind::OwnerTo;
      op.names.push_back(parse_ident());
    } else {
      fail_expected("ADD, DROP, RENAME, ALTER, MODIFY, CHANGE or OWNER TO");
      return {};
    }
    SQLP_CHECK({});
    // Only operations that carry a full column definition take a position. parse_column_def stops
    // at FIRST and AFTER to leave them for this step.
    if (op.kind == AlterTableOpKind::AddColumn || op.kind == AlterTableOpKind::ModifyColumn ||
        op.kind == AlterTableOpKind::ChangeColumn) {
      if (eat_kw("FIRST")) op.position = ColumnPosition::First;
      else if (eat_kw("AFTER")) {
        op.position = ColumnPosition::After;
        op.position_after = parse_ident();
      }
    }
    s.operations.push_back(std::move(op));
  } while (!failed() && eat_p(","));
  return s;
}

}  // namespace sql::syntax::detail
