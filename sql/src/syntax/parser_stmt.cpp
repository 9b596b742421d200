// Statements other than CREATE and ALTER: the dispatch, INSERT/REPLACE, UPDATE, DELETE, DROP,
// CALL, SHOW, DESCRIBE/EXPLAIN, transactions and savepoints, USE, TRUNCATE and SET.
#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax::detail {

// Turns the token list into statement nodes by recursive descent, starting from a dispatch on the
// first token. Most branches leave the cursor on the keyword and the chosen method steps over it;
// CALL, USE, TRUNCATE and SET are read in place. The methods share the cursor pos_ and the failure
// state behind failed(). After an error, the clauses and comma loops guarded by it are skipped and
// a partly filled node can be returned, so a result counts only once failed() has been asked.
// EXPLAIN of a whole statement comes back into the dispatch.
Statement Parser::parse_statement() {
  Depth d(*this);
  SQLP_CHECK({});
  const Tok& t = peek();
  // Queries are tested first because one can open with `(`, which the word test below would
  // refuse. TABLE starts a query only with a word after it, as in `TABLE t`.
  if (starts_query() || t.is_punct("(") || (t.is_keyword("TABLE") && peek(1).kind == TokenKind::Word)) {
    return parse_query();
  }
  // A quoted word is an identifier even when it spells a keyword, so `"INSERT"` cannot start a
  // statement.
  if (t.kind != TokenKind::Word || t.quote) {
    fail_expected("a statement");
    return {};
  }
  if (t.is_keyword("INSERT")) return parse_insert(false);
  if (t.is_keyword("REPLACE")) return parse_insert(true);
  if (t.is_keyword("UPDATE")) return parse_update();
  if (t.is_keyword("DELETE")) return parse_delete();
  if (t.is_keyword("CREATE")) return parse_create();
  if (t.is_keyword("ALTER")) return parse_alter();
  if (t.is_keyword("DROP")) return parse_drop();
  if (t.is_keyword("SHOW")) return parse_show();
  if (t.is_keyword("DESCRIBE")) return parse_describe(DescribeAlias::Describe);
  if (t.is_keyword("DESC")) return parse_describe(DescribeAlias::Desc);
  if (t.is_keyword("EXPLAIN")) return parse_describe(DescribeAlias::Explain);
  if (t.is_keyword("CALL")) {
    ++pos_;
    CallStmt c;
    c.func.name = parse_object_name();
    // The argument list is optional: `CALL p` leaves args at its default, `CALL p(1)` fills it.
    if (!failed() && p("(")) c.func.args = parse_function_args();
    return c;
  }
  if (t.is_keyword("START") || t.is_keyword("BEGIN") || t.is_keyword("COMMIT") || t.is_keyword("END") ||
      t.is_keyword("ROLLBACK") || t.is_keyword("SAVEPOINT") || t.is_keyword("RELEASE"))
    return parse_begin_like();
  if (t.is_keyword("MERGE")) return parse_merge();
  if (t.is_keyword("COPY")) return parse_copy();
  if (t.is_keyword("GRANT")) return parse_grant(false);
  if (t.is_keyword("REVOKE")) return parse_grant(true);
  if (t.is_keyword("PREPARE")) return parse_prepare();
  if (t.is_keyword("EXECUTE")) return parse_execute();
  if (t.is_keyword("DEALLOCATE")) return parse_deallocate();
  if (t.is_keyword("USE")) {
    ++pos_;
    return UseStmt{parse_object_name()};
  }
  if (t.is_keyword("TRUNCATE")) {
    ++pos_;
    TruncateStmt s;
    s.table_keyword = eat_kw("TABLE");
    s.name = parse_object_name();
    return s;
  }
  if (t.is_keyword("SET")) {
    ++pos_;
    SetVariableStmt s;
    s.name = parse_object_name();
    // Both `SET x = 1` and `SET x TO 1` are accepted. The right side is a list, so `SET x = a, b`
    // gives one name with two values.
    if (!failed() && !eat_p("=")) expect_kw("TO");
    SQLP_CHECK({});
    s.values = parse_expr_list();
    return s;
  }
  fail_expected("a statement");
  return {};
}

// Reads the comma list shared by UPDATE, INSERT ... SET and both upsert forms. In `a = 1, (b, c) =
// (2, 3)` the first assignment has one target; the second has two targets and still a single value
// expression.
std::vector<Assignment> Parser::parse_assignments() {
  std::vector<Assignment> out;
  do {
    Assignment a;
    if (eat_p("(")) {
      // Keeps `(a) = 1` apart from `a = 1`, which also has exactly one target.
      a.tuple = true;
      do {
        a.targets.push_back(parse_object_name());
      } while (!failed() && eat_p(","));
      expect_p(")");
    } else {
      a.targets.push_back(parse_object_name());
    }
    expect_p("=");
    SQLP_CHECK(out);
    a.value = parse_expr();
    out.push_back(std::move(a));
  } while (!failed() && eat_p(","));
  return out;
}

// The caller has already consumed RETURNING. At least one item is required, because the loop reads
// an item before it looks for a comma.
std::vector<SelectItem> Parser::parse_returning_items() {
  std::vector<SelectItem> out;
  do {
    out.push_back(parse_select_item());
  } while (!failed() && eat_p(","));
  return out;
}

// REPLACE shares this grammar, but the OR clause and IGNORE are tried for INSERT only. Clause
// order is fixed: target, alias, columns, source, conflict clause, RETURNING.
Statement Parser::parse_insert(bool replace) {
  ++pos_;  // INSERT / REPLACE
  InsertStmt s;
  s.replace_into = replace;
  if (!replace && eat_kw("OR")) {
    const Tok& w = peek();
    if (w.is_keyword("REPLACE") || w.is_keyword("IGNORE") || w.is_keyword("ABORT") || w.is_keyword("FAIL") ||
        w.is_keyword("ROLLBACK")) {
      // The action is stored in upper case however it was typed: `or ignore` gives `IGNORE`.
      // Subtracting 32 maps ASCII a-z to A-Z, for example 97 to 65.
      std::string u(w.text);
      for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      s.or_ = u;
      ++pos_;
    } else {
      fail_expected("REPLACE, IGNORE, ABORT, FAIL or ROLLBACK after INSERT OR");
      return {};
    }
  }
  if (!replace && eat_kw("IGNORE")) s.ignore = true;
  s.into = eat_kw("INTO");
  // Must precede the plain TABLE test below, which would take FUNCTION as the table name since it
  // is a word too.
  if (kw("TABLE") && kw("FUNCTION", 1)) {
    pos_ += 2;
    s.table_function = true;
    ObjectName fname = parse_object_name();
    SQLP_CHECK({});
    if (!p("(")) {
      fail_expected("(");
      return {};
    }
    Function f;
    f.name = std::move(fname);
    f.args = parse_function_args();
    s.function = FunctionCall{std::move(f)};
  } else {
    // TABLE is a keyword here only if a word follows. In `INSERT INTO table (a) ...` the next
    // token is `(`, so `table` itself is read as the name.
    if (kw("TABLE") && peek(1).kind == TokenKind::Word) {
      ++pos_;
      s.table_keyword = true;
    }
    s.table = parse_object_name();
  }
  SQLP_CHECK({});
  if (eat_kw("AS")) s.alias = parse_ident();
  SQLP_CHECK({});
  if (p("(")) {
    // The parenthesis may open a column list or a parenthesised query. k looks past the run of `(`
    // without consuming it: for `((SELECT 1))` it stops at 2 on SELECT and parse_query gets the
    // whole text; for `(a, b)` it stops at 1 on a name and the columns are read.
    std::size_t k = 1;
    while (p("(", k)) ++k;
    if (!(kw("SELECT", k) || kw("WITH", k) || kw("VALUES", k))) s.columns = parse_paren_idents();
  }
  SQLP_CHECK({});
  // The three sources exclude each other. SET is tried only without a column list, since its
  // assignments name the columns themselves; anything else, a VALUES list included, goes to
  // parse_query.
  if (eat_kws({"DEFAULT", "VALUES"})) {
    s.default_values = true;
  } else if (s.columns.empty() && eat_kw("SET")) {
    s.set = parse_assignments();
  } else {
    s.source = parse_query();
  }
  SQLP_CHECK({});
  if (kw("ON") && kw("CONFLICT", 1)) {
    pos_ += 2;
    OnInsert on;
    // The target is optional: a column list, a constraint name, or neither, as in `ON CONFLICT DO
    // NOTHING`.
    if (p("(")) on.conflict_target = parse_paren_idents();
    else if (eat_kws({"ON", "CONSTRAINT"})) on.on_constraint = parse_ident();
    expect_kw("DO");
    SQLP_CHECK({});
    if (eat_kw("NOTHING")) {
      on.action = OnConflictAction::DoNothing;
    } else {
      expect_kw("UPDATE");
      expect_kw("SET");
      SQLP_CHECK({});
      on.action = OnConflictAction::DoUpdate;
      on.assignments = parse_assignments();
      // This WHERE belongs to the DO UPDATE action, so it is stored in the conflict clause and not
      // on the statement.
      if (!failed() && eat_kw("WHERE")) on.selection = parse_expr();
    }
    s.on = std::move(on);
  } else if (eat_kws({"ON", "DUPLICATE", "KEY", "UPDATE"})) {
    OnInsert on;
    // This form has no conflict target and no SET word; the assignments follow UPDATE directly.
    on.duplicate_key = true;
    on.assignments = parse_assignments();
    s.on = std::move(on);
  }
  if (!failed() && eat_kw("RETURNING")) s.returning = parse_returning_items();
  return s;
}

Statement Parser::parse_update() {
  ++pos_;
  UpdateStmt s;
  if (eat_kw("OR")) {
    const Tok& w = peek();
    if (w.kind != TokenKind::Word) {
      fail_expected("a conflict clause after UPDATE OR");
      return {};
    }
    std::string u(w.text);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    s.or_ = u;
    ++pos_;
  }
  s.table = parse_table_with_joins();
  SQLP_CHECK({});
  if (eat_kw("FROM")) {
    // FROM may stand before or after SET, and the flag records which. Once it is set, the later
    // FROM is not tried, so the list is filled from one place.
    s.from_before_set = true;
    do {
      s.from.push_back(parse_table_with_joins());
    } while (!failed() && eat_p(","));
  }
  expect_kw("SET");
  SQLP_CHECK({});
  s.assignments = parse_assignments();
  if (!failed() && !s.from_before_set && eat_kw("FROM")) {
    do {
      s.from.push_back(parse_table_with_joins());
    } while (!failed() && eat_p(","));
  }
  if (!failed() && eat_kw("WHERE")) s.selection = parse_expr();
  if (!failed() && eat_kw("RETURNING")) s.returning = parse_returning_items();
  return s;
}

Statement Parser::parse_delete() {
  ++pos_;
  DeleteStmt s;
  if (eat_kw("FROM")) {
    do {
      s.from.push_back(parse_table_with_joins());
    } while (!failed() && eat_p(","));
  } else {
    // The meaning of these names is known only after the list. In `DELETE a, b FROM a JOIN b` a
    // FROM follows, so they are the delete targets; in `DELETE t WHERE x = 1` none follows, so
    // they are the tables to read from.
    std::vector<ObjectName> names;
    do {
      names.push_back(parse_object_name());
    } while (!failed() && eat_p(","));
    SQLP_CHECK({});
    if (eat_kw("FROM")) {
      s.tables = std::move(names);
      do {
        s.from.push_back(parse_table_with_joins());
      } while (!failed() && eat_p(","));
    } else {
      // Each bare name becomes a relation without joins, so the tables are found in the same field
      // for either spelling, and the flag records that FROM was not written.
      s.from_keyword = false;
      for (auto& n : names) {
        TableWithJoins t;
        t.relation.name = std::move(n);
        s.from.push_back(std::move(t));
      }
    }
  }
  if (!failed() && eat_kw("USING")) {
    do {
      s.using_.push_back(parse_table_with_joins());
    } while (!failed() && eat_p(","));
  }
  if (!failed() && eat_kw("WHERE")) s.selection = parse_expr();
  if (!failed() && eat_kw("RETURNING")) s.returning = parse_returning_items();
  // Both words are checked before the cursor moves, so an ORDER without BY is left unread.
  if (!failed() && kw("ORDER") && kw("BY", 1)) {
    pos_ += 2;
    s.order_by = parse_order_by_list();
  }
  if (!failed() && eat_kw("LIMIT")) s.limit = parse_expr();
  return s;
}

Statement Parser::parse_drop() {
  ++pos_;
  if (eat_kw("PROCEDURE")) {
    DropProcedureStmt s;
    s.if_exists = eat_kws({"IF", "EXISTS"});
    do {
      ProcedureDesc pd;
      pd.name = parse_object_name();
      if (!failed() && p("(")) {
        ++pos_;
        // `DROP PROCEDURE p()` assigns an empty list, while `DROP PROCEDURE p` leaves args
        // untouched.
        std::vector<ProcedureParam> args;
        if (!p(")")) args = parse_procedure_params();
        expect_p(")");
        pd.args = std::move(args);
      }
      s.procs.push_back(std::move(pd));
    } while (!failed() && eat_p(","));
    if (eat_kw("CASCADE")) s.cascade = true;
    else if (eat_kw("RESTRICT")) s.restrict = true;
    return s;
  }
  DropStmt s;
  s.temporary = eat_kw("TEMPORARY");
  if (eat_kw("TABLE")) s.object_type = ObjectType::Table;
  else if (eat_kw("VIEW")) s.object_type = ObjectType::View;
  else if (eat_kws({"MATERIALIZED", "VIEW"})) s.object_type = ObjectType::MaterializedView;
  else if (eat_kw("INDEX")) s.object_type = ObjectType::Index;
  else if (eat_kw("SCHEMA")) s.object_type = ObjectType::Schema;
  else if (eat_kw("DATABASE")) s.object_type = ObjectType::Database;
  else if (eat_kw("ROLE")) s.object_type = ObjectType::Role;
  else if (eat_kw("SEQUENCE")) s.object_type = ObjectType::Sequence;
  else if (eat_kw("STAGE")) s.object_type = ObjectType::Stage;
  else if (eat_kw("TYPE")) s.object_type = ObjectType::Type;
  else if (eat_kw("USER")) s.object_type = ObjectType::User;
  else if (eat_kw("STREAM")) s.object_type = ObjectType::Stream;
  else {
    fail_expected("TABLE, VIEW, INDEX, PROCEDURE or another object kind after DROP");
    return {};
  }
  s.if_exists = eat_kws({"IF", "EXISTS"});
  do {
    s.names.push_back(parse_object_name());
  } while (!failed() && eat_p(","));
  SQLP_CHECK({});
  // A table after ON is read for indexes alone, as in `DROP INDEX i ON t`.
  if (s.object_type == ObjectType::Index && eat_kw("ON")) s.table = parse_object_name();
  if (eat_kw("CASCADE")) s.cascade = true;
  else if (eat_kw("RESTRICT")) s.restrict = true;
  if (eat_kw("PURGE")) s.purge = true;
  return s;
}

// Tries the TABLES, VIEWS, COLUMNS and DATABASES forms, then falls back to keeping the statement
// as a list of words.
Statement Parser::parse_show() {
  ++pos_;
  ShowStmt s;
  // Marks the position after SHOW, both for the rewind and to tell whether a modifier was read.
  std::size_t save = pos_;
  while (true) {
    if (eat_kw("FULL")) s.full = true;
    else if (eat_kw("EXTENDED")) s.extended = true;
    else if (eat_kw("TERSE")) s.terse = true;
    else if (eat_kw("MATERIALIZED")) s.materialized = true;
    else break;
  }
  auto filter = [&] {
    if (eat_kw("LIKE")) {
      if (peek().kind != TokenKind::SingleQuotedString) {
        fail_expected("a quoted pattern after LIKE");
        return;
      }
      s.filter.kind = ShowFilterKind::Like;
      s.filter.pattern = next().text;
    } else if (eat_kw("WHERE")) {
      s.filter.kind = ShowFilterKind::Where;
      s.filter.where = parse_expr();
    }
  };
  auto from = [&] {
    if (eat_kw("FROM")) s.from = parse_object_name();
    else if (eat_kw("IN")) {
      s.in_keyword = true;
      s.from = parse_object_name();
    }
  };
  // A modifier that does not fit a form blocks it: after MATERIALIZED, TABLES is not taken here
  // and the statement ends up in the word list.
  if (!s.materialized && eat_kw("TABLES")) {
    s.kind = ShowKind::Tables;
    from();
    if (!failed()) filter();
    return s;
  }
  if (!s.full && !s.extended && eat_kw("VIEWS")) {
    s.kind = ShowKind::Views;
    from();
    if (!failed()) filter();
    return s;
  }
  if (!s.terse && !s.materialized && eat_kw("COLUMNS")) {
    s.kind = ShowKind::Columns;
    from();
    if (!failed()) filter();
    return s;
  }
  // DATABASES takes no modifier, hence the test that the cursor has not moved.
  if (save == pos_ && eat_kw("DATABASES")) {
    s.kind = ShowKind::Databases;
    filter();
    return s;
  }
  // Rewinds over the modifiers so that they return as words: `SHOW FULL PROCESSLIST` gives FULL
  // and PROCESSLIST. The fresh node drops the flags set on the way.
  pos_ = save;
  s = ShowStmt{};
  s.kind = ShowKind::Words;
  while (peek().kind == TokenKind::Word) s.words.push_back(parse_ident());
  if (!at_end() && !p(";")) fail_expected("a word or the end of the SHOW statement");
  return s;
}

Statement Parser::parse_describe(DescribeAlias alias) {
  ++pos_;
  std::size_t save = pos_;
  bool analyze = false, verbose = false;
  if (alias == DescribeAlias::Explain) {
    analyze = eat_kw("ANALYZE");
    verbose = eat_kw("VERBOSE");
  }
  // Decides between explaining a statement and describing a table, by the first token after the
  // options.
  const Tok& t = peek();
  if (starts_query() || t.is_punct("(") || t.is_keyword("INSERT") || t.is_keyword("UPDATE") ||
      t.is_keyword("DELETE") || t.is_keyword("REPLACE") || t.is_keyword("CREATE") || t.is_keyword("ALTER") ||
      t.is_keyword("DROP") || t.is_keyword("CALL") || t.is_keyword("SHOW")) {
    ExplainStmt e;
    e.alias = alias;
    e.analyze = analyze;
    e.verbose = verbose;
    e.statement = parse_statement();
    return e;
  }
  // No statement follows, so ANALYZE and VERBOSE are given back and can serve as names: `EXPLAIN
  // analyze` describes a table called analyze.
  pos_ = save;
  ExplainTableStmt e;
  e.alias = alias;
  if (kw("TABLE") && peek(1).kind == TokenKind::Word) {
    ++pos_;
    e.table_keyword = true;
  }
  e.table = parse_object_name();
  return e;
}

// The leading keyword is consumed at once, so the branches below test t and not the cursor.
Statement Parser::parse_begin_like() {
  const Tok& t = next();
  // Three results: false for AND NO CHAIN, true for AND CHAIN, no value when neither is written.
  // The second test needs the cursor still before AND after the first one misses.
  auto chain = [&]() -> std::optional<bool> {
    if (eat_kws({"AND", "NO", "CHAIN"})) return false;
    if (eat_kws({"AND", "CHAIN"})) return true;
    return std::nullopt;
  };
  if (t.is_keyword("START") || t.is_keyword("BEGIN")) {
    StartTransactionStmt s;
    if (t.is_keyword("START")) {
      expect_kw("TRANSACTION");
    } else {
      s.begin = true;
      if (eat_kw("TRANSACTION")) s.modifier = "TRANSACTION";
      else if (eat_kw("WORK")) s.modifier = "WORK";
    }
    while (!failed()) {
      if (eat_kws({"ISOLATION", "LEVEL"})) {
        if (eat_kws({"READ", "UNCOMMITTED"})) s.modes.push_back(TransactionMode::ReadUncommitted);
        else if (eat_kws({"READ", "COMMITTED"})) s.modes.push_back(TransactionMode::ReadCommitted);
        else if (eat_kws({"REPEATABLE", "READ"})) s.modes.push_back(TransactionMode::RepeatableRead);
        else if (eat_kw("SERIALIZABLE")) s.modes.push_back(TransactionMode::Serializable);
        else fail_expected("an isolation level");
      } else if (eat_kws({"READ", "ONLY"})) {
        s.modes.push_back(TransactionMode::ReadOnly);
      } else if (eat_kws({"READ", "WRITE"})) {
        s.modes.push_back(TransactionMode::ReadWrite);
      } else {
        break;
      }
      // Modes may be separated by a comma or by nothing. In `BEGIN ISOLATION LEVEL SERIALIZABLE
      // READ ONLY` the READ keeps the loop going; after ONLY neither a comma nor a mode word
      // follows and it ends.
      if (!eat_p(",") && !(kw("ISOLATION") || kw("READ"))) break;
    }
    return s;
  }
  if (t.is_keyword("COMMIT") || t.is_keyword("END")) {
    CommitStmt s;
    s.end = t.is_keyword("END");
    if (!eat_kw("WORK")) eat_kw("TRANSACTION");
    s.chain = chain();
    return s;
  }
  if (t.is_keyword("ROLLBACK")) {
    RollbackStmt s;
    if (!eat_kw("WORK")) eat_kw("TRANSACTION");
    s.chain = chain();
    if (eat_kw("TO")) {
      s.savepoint_keyword = eat_kw("SAVEPOINT");
      s.savepoint = parse_ident();
    }
    return s;
  }
  if (t.is_keyword("SAVEPOINT")) return SavepointStmt{parse_ident()};
  // The dispatch sends seven keywords here and six are handled above, so RELEASE is what remains.
  ReleaseStmt s;  // RELEASE
  s.savepoint_keyword = eat_kw("SAVEPOINT");
  s.name = parse_ident();
  return s;
}

}  // namespace sql::syntax::detail
