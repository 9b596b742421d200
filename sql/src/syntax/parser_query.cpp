// Queries: WITH, set operations (INTERSECT binding tighter), VALUES, SELECT, FROM items and
// joins, ORDER BY / LIMIT / OFFSET / FETCH and locking clauses.
#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax::detail {

namespace {
// Only the order of these values matters: both lie above the 0 that parse_query starts with, and
// INTERSECT lies above the rest.
constexpr int kUnionPrec = 10, kIntersectPrec = 20;
}

// Looks at the current word without consuming it. A leading parenthesis does not count, so callers
// must deal with that case themselves.
bool Parser::starts_query() const { return kw("SELECT") || kw("WITH") || kw("VALUES"); }

// Reads an optional WITH list, then the body, then the trailing clauses in a fixed order: ORDER
// BY, LIMIT, OFFSET, FETCH, locks. Subqueries and CTE bodies come back through here, so each one
// takes a nesting level. dml_body says whether a data-changing statement may stand in place of the
// body.
Query Parser::parse_query(bool dml_body) {
  Depth d(*this);
  Query q;
  SQLP_CHECK(q);
  // A WITH list may be followed by INSERT, UPDATE, DELETE or MERGE even where a plain subquery
  // could not start with one.
  if (kw("WITH")) dml_body = true;
  if (eat_kw("WITH")) {
    With w;
    w.recursive = eat_kw("RECURSIVE");
    do {
      Cte c;
      c.alias.name = parse_ident();
      if (!failed() && p("(")) c.alias.columns = parse_paren_idents();
      expect_kw("AS");
      SQLP_CHECK(q);
      // Three states: true, false, or unset when neither form is written.
      if (eat_kws({"NOT", "MATERIALIZED"})) c.materialized = false;
      else if (eat_kw("MATERIALIZED")) c.materialized = true;
      expect_p("(");
      SQLP_CHECK(q);
      // Passing true lets a CTE hold a data-changing statement, as in WITH c AS (DELETE FROM t)
      // SELECT 1.
      c.query = parse_query(true);
      expect_p(")");
      w.ctes.push_back(std::move(c));
    } while (!failed() && eat_p(","));
    q.with = std::move(w);
  }
  SQLP_CHECK(q);
  if (dml_body && (kw("INSERT") || kw("UPDATE") || kw("DELETE") || kw("MERGE"))) {
    q.body = SetExpr(DmlBody{parse_statement()});
    // Returns at once, because the statement has read its own clauses and the ORDER BY and LIMIT
    // handling below belongs to set expressions.
    return q;
  }
  q.body = parse_set_expr(0);
  SQLP_CHECK(q);
  if (kw("ORDER") && kw("BY", 1)) {
    pos_ += 2;
    // ALL followed by a parenthesis or a dot is a function call or a qualified column, so it is
    // left to the ordinary list.
    if (kw("ALL") && !p("(", 1) && !p(".", 1)) {
      ++pos_;
      q.order_by_all = true;
    } else {
      q.order_by = parse_order_by_list();
    }
  }
  SQLP_CHECK(q);
  if (eat_kw("LIMIT")) {
    q.limit = parse_expr();
    if (!failed() && eat_p(",")) {
      q.limit_comma = true;
      // In the comma form the offset comes first: LIMIT 5, 10 first stores 5 as the limit, then
      // moves it to offset and reads 10 as the limit.
      q.offset = std::move(q.limit);
      q.limit = parse_expr();
    }
    if (!failed() && eat_kw("BY")) q.limit_by = parse_expr_list();
  }
  SQLP_CHECK(q);
  // After the comma form the offset is already set, so a further OFFSET is not consumed here and
  // cannot overwrite it.
  if (!q.limit_comma && eat_kw("OFFSET")) {
    q.offset = parse_expr();
    if (eat_kw("ROWS")) q.offset_rows = OffsetRows::Rows;
    else if (eat_kw("ROW")) q.offset_rows = OffsetRows::Row;
  }
  SQLP_CHECK(q);
  if (kw("FETCH") && (kw("FIRST", 1) || kw("NEXT", 1))) {
    Fetch f;
    // Must be read before the two words are skipped, since it looks one token ahead from FETCH.
    f.first = kw("FIRST", 1);
    pos_ += 2;
    // The quantity may be omitted, as in FETCH FIRST ROW ONLY, and then stays unset.
    if (!kw("ROW") && !kw("ROWS")) {
      f.quantity = parse_subexpr(30);
      if (eat_kw("PERCENT")) f.percent = true;
    }
    if (eat_kw("ROW")) f.rows_word_plural = false;
    else expect_kw("ROWS");
    if (eat_kw("ONLY")) f.with_ties = false;
    else if (eat_kws({"WITH", "TIES"})) f.with_ties = true;
    else fail_expected("ONLY or WITH TIES");
    q.fetch = std::move(f);
  }
  // Several locks may follow each other, for example FOR UPDATE OF a FOR SHARE OF b. The second
  // word is checked before anything is consumed, so any other use of FOR is left alone.
  while (!failed() && kw("FOR") && (kw("UPDATE", 1) || kw("SHARE", 1))) {
    LockClause l;
    l.type = kw("UPDATE", 1) ? LockType::Update : LockType::Share;
    pos_ += 2;
    if (eat_kw("OF")) l.of = parse_object_name();
    if (eat_kw("NOWAIT")) l.wait = LockWait::Nowait;
    else if (eat_kws({"SKIP", "LOCKED"})) l.wait = LockWait::SkipLocked;
    q.locks.push_back(std::move(l));
  }
  return q;
}

// Precedence climbing: reads one operand, then folds in operators that bind tighter than prec. For
// a UNION b INTERSECT c, the right side of UNION is parsed with prec 10, INTERSECT at 20 passes,
// and the result is a UNION (b INTERSECT c).
Box<SetExpr> Parser::parse_set_expr(int prec) {
  Box<SetExpr> left = parse_set_primary();
  while (!failed()) {
    SetOperator op;
    int op_prec;
    if (kw("UNION")) op = SetOperator::Union, op_prec = kUnionPrec;
    else if (kw("EXCEPT")) op = SetOperator::Except, op_prec = kUnionPrec;
    else if (kw("MINUS")) op = SetOperator::Minus, op_prec = kUnionPrec;
    else if (kw("INTERSECT")) op = SetOperator::Intersect, op_prec = kIntersectPrec;
    else break;
    // Stopping on equal precedence makes chains group to the left. In a EXCEPT b EXCEPT c the
    // inner call returns just b, and the outer loop builds (a EXCEPT b) EXCEPT c.
    if (op_prec <= prec) break;
    ++pos_;
    SetOperation s;
    s.op = op;
    // BY NAME may follow ALL, DISTINCT or the bare operator, and each combination has its own
    // value. With none of these words the quantifier is left as constructed.
    if (eat_kw("ALL")) s.quantifier = eat_kws({"BY", "NAME"}) ? SetQuantifier::AllByName : SetQuantifier::All;
    else if (eat_kw("DISTINCT"))
      s.quantifier = eat_kws({"BY", "NAME"}) ? SetQuantifier::DistinctByName : SetQuantifier::Distinct;
    else if (eat_kws({"BY", "NAME"})) s.quantifier = SetQuantifier::ByName;
    s.left = std::move(left);
    s.right = parse_set_expr(op_prec);
    left = SetExpr(std::move(s));
  }
  return left;
}

SetExpr Parser::parse_set_primary() {
  if (kw("SELECT")) return parse_select();
  if (eat_p("(")) {
    ParenQuery pq;
    // A full query is parsed inside the parentheses, so an operand can have its own WITH, ORDER BY
    // and LIMIT.
    pq.query = parse_query();
    expect_p(")");
    return pq;
  }
  if (eat_kw("VALUES")) {
    Values v;
    do {
      // One flag covers the whole list, so a single ROW(...) among plain rows sets it.
      if (eat_kw("ROW")) v.explicit_row = true;
      expect_p("(");
      if (failed()) break;
      v.rows.push_back(parse_expr_list());
      expect_p(")");
    } while (!failed() && eat_p(","));
    return v;
  }
  // TABLE t is shorthand for a whole-table query, and needs a word after it.
  if (kw("TABLE") && peek(1).kind == TokenKind::Word) {
    ++pos_;
    return TableBody{parse_object_name()};
  }
  fail_expected("SELECT, VALUES or a parenthesised query");
  return {};
}

// Reads the clauses in their written order, and clauses that are absent leave their fields unset
// or empty. ORDER BY and LIMIT are not read here but in parse_query, since they apply to the whole
// set expression.
Select Parser::parse_select() {
  Select s;
  expect_kw("SELECT");
  SQLP_CHECK(s);
  // Must be tested before plain DISTINCT, which would consume the word and leave ON (...) to be
  // read as the first select item.
  if (kw("DISTINCT") && kw("ON", 1) && p("(", 2)) {
    pos_ += 3;
    s.distinct = DistinctKind::On;
    // An empty list is accepted, so the kind can be On while distinct_on has no entries.
    if (!p(")")) s.distinct_on = parse_expr_list();
    expect_p(")");
  } else if (eat_kw("DISTINCT")) {
    s.distinct = DistinctKind::Distinct;
  } else if (kw("ALL") && !p(".", 1)) {
    ++pos_;
    s.distinct = DistinctKind::All;
  }
  // TOP is special only before a parenthesis, a number or a placeholder, so SELECT top FROM t
  // still reads a column.
  if (kw("TOP") && (p("(", 1) || peek(1).kind == TokenKind::Number || peek(1).kind == TokenKind::Placeholder)) {
    ++pos_;
    Top top;
    if (eat_p("(")) {
      top.parens = true;
      top.quantity = parse_expr();
      expect_p(")");
    } else {
      // Without parentheses just one token is taken. In TOP 5 * FROM t a full expression parse
      // would try to multiply 5, whereas here the star is left for the select list.
      top.quantity = Expr(Literal{parse_value_token()});
    }
    top.percent = eat_kw("PERCENT");
    top.with_ties = eat_kws({"WITH", "TIES"});
    s.top = std::move(top);
  }
  s.projection.reserve(4);
  do {
    s.projection.push_back(parse_select_item());
  } while (!failed() && eat_p(","));
  SQLP_CHECK(s);
  if (eat_kw("FROM")) {
    do {
      s.from.push_back(parse_table_with_joins());
    } while (!failed() && eat_p(","));
  }
  if (!failed() && eat_kw("WHERE")) s.selection = parse_expr();
  if (!failed() && kw("GROUP") && kw("BY", 1)) {
    pos_ += 2;
    // The same test as for ORDER BY ALL: all(x) and all.x remain ordinary expressions.
    if (kw("ALL") && !p("(", 1) && !p(".", 1)) {
      ++pos_;
      s.group_by.all = true;
    } else {
      do {
        // The parenthesis is required, so a column named rollup or cube can still be grouped by.
        if ((kw("ROLLUP") || kw("CUBE")) && p("(", 1)) {
          Grouping g;
          g.kind = kw("ROLLUP") ? GroupingKind::Rollup : GroupingKind::Cube;
          pos_ += 2;
          Depth d(*this);
          do {
            // Each element becomes one set: ROLLUP (a, (b, c)) gives {a} and {b, c}. An empty pair
            // of parentheses gives an empty set, which is tested first so that parse_expr_list is
            // not called on nothing.
            if (eat_p("(")) {
              g.sets.push_back(p(")") ? std::vector<Expr>{} : parse_expr_list());
              expect_p(")");
            } else {
              std::vector<Expr> one;
              one.push_back(parse_expr());
              g.sets.push_back(std::move(one));
            }
          } while (!failed() && eat_p(","));
          expect_p(")");
          s.group_by.exprs.push_back(std::move(g));
        } else if (kw("GROUPING") && kw("SETS", 1) && p("(", 2)) {
          Grouping g;
          g.kind = GroupingKind::GroupingSets;
          pos_ += 3;
          Depth d(*this);
          do {
            if (eat_p("(")) {
              g.sets.push_back(p(")") ? std::vector<Expr>{} : parse_expr_list());
              expect_p(")");
            } else {
              std::vector<Expr> one;
              one.push_back(parse_expr());
              g.sets.push_back(std::move(one));
            }
          } while (!failed() && eat_p(","));
          expect_p(")");
          s.group_by.exprs.push_back(std::move(g));
        } else {
          s.group_by.exprs.push_back(parse_expr());
        }
      } while (!failed() && eat_p(","));
    }
    // The trailing WITH ROLLUP, WITH CUBE and WITH TOTALS forms may be repeated and are stored in
    // written order, apart from the grouping expressions.
    while (!failed() && kw("WITH") && (kw("ROLLUP", 1) || kw("CUBE", 1) || kw("TOTALS", 1))) {
      s.group_by.modifiers.push_back(kw("ROLLUP", 1) ? GroupByModifier::Rollup
                                     : kw("CUBE", 1) ? GroupByModifier::Cube
                                                     : GroupByModifier::Totals);
      pos_ += 2;
    }
  }
  if (!failed() && eat_kw("HAVING")) s.having = parse_expr();
  if (!failed() && eat_kw("QUALIFY")) s.qualify = parse_expr();
  if (!failed() && eat_kw("WINDOW")) {
    do {
      NamedWindow w;
      w.name = parse_ident();
      expect_kw("AS");
      expect_p("(");
      SQLP_CHECK(s);
      w.spec = parse_window_spec();
      expect_p(")");
      s.named_windows.push_back(std::move(w));
    } while (!failed() && eat_p(","));
  }
  // QUALIFY may stand before or after WINDOW. The second place is tried only if the first was
  // empty, so one condition is never replaced by another.
  if (!failed() && !s.qualify && eat_kw("QUALIFY")) s.qualify = parse_expr();
  return s;
}

// Reads the modifiers that may follow a star, each optional but in this order: ILIKE, EXCLUDE,
// EXCEPT, REPLACE, RENAME. With none present nothing is consumed and every field stays unset.
WildcardOptions Parser::parse_wildcard_options() {
  WildcardOptions o;
  if (kw("ILIKE") && peek(1).kind == TokenKind::SingleQuotedString) {
    o.ilike = peek(1).text;
    pos_ += 2;
  }
  if (eat_kw("EXCLUDE")) {
    // Both EXCLUDE a and EXCLUDE (a, b) end up as a list, the first with a single entry.
    if (p("(")) o.exclude = parse_paren_idents();
    else o.exclude = std::vector<Ident>{parse_ident()};
  }
  // EXCEPT is also a set operator. Without a parenthesis, as in SELECT * EXCEPT SELECT 1, the word
  // is left for parse_set_expr.
  if (!failed() && kw("EXCEPT") && p("(", 1)) {
    ++pos_;
    o.except = parse_paren_idents();
  }
  if (!failed() && kw("REPLACE") && p("(", 1)) {
    pos_ += 2;
    std::vector<std::pair<Expr, Ident>> items;
    do {
      Expr e = parse_expr();
      expect_kw("AS");
      SQLP_CHECK(o);
      items.emplace_back(std::move(e), parse_ident());
    } while (!failed() && eat_p(","));
    expect_p(")");
    o.replace = std::move(items);
  }
  if (!failed() && eat_kw("RENAME")) {
    std::vector<std::pair<Ident, Ident>> items;
    bool paren = eat_p("(");
    // Without parentheses only one pair is read, because a comma then starts the next select item.
    do {
      Ident a = parse_ident();
      expect_kw("AS");
      SQLP_CHECK(o);
      items.emplace_back(std::move(a), parse_ident());
    } while (paren && !failed() && eat_p(","));
    if (paren) expect_p(")");
    o.rename = std::move(items);
  }
  return o;
}

namespace {
bool any_option(const WildcardOptions& o) { return o.exclude || o.except || o.replace || o.rename || o.ilike; }
}  // namespace

void Parser::set_wildcard_options(SelectItem& it) {
  WildcardOptions o = parse_wildcard_options();
  // Options are attached only when at least one was written, so a plain star leaves it.options
  // unset.
  if (any_option(o)) it.options = std::move(o);
}

// Tells apart four forms: a bare star, a name followed by a star, an expression followed by a
// star, and an expression with an optional alias. The first three may carry wildcard options but
// take no alias.
SelectItem Parser::parse_select_item() {
  SelectItem it;
  if (eat_p("*")) {
    it.kind = SelectItemKind::Wildcard;
    set_wildcard_options(it);
    return it;
  }
  if (peek().kind == TokenKind::Word && p(".", 1)) {
    // Looks ahead over word-and-dot pairs without consuming them. For a.b.* the offset k goes 0,
    // 2, 4 and finds the star at 4; for a.b it stops at 2 on b, and the item is parsed as an
    // expression.
    std::size_t k = 0;
    while (peek(k).kind == TokenKind::Word && p(".", k + 1)) k += 2;
    if (p("*", k)) {
      it.kind = SelectItemKind::QualifiedWildcard;
      while (!p("*")) {
        it.qualifier.parts.push_back(parse_ident());
        // Steps over the dot that the look-ahead has already proved to follow each name.
        ++pos_;
      }
      ++pos_;
      set_wildcard_options(it);
      return it;
    }
  }
  it.expr = parse_expr();
  SQLP_CHECK(it);
  // Reached when the expression parser stops before a dot and a star, as after a parenthesised
  // value in (e).*.
  if (p(".") && p("*", 1)) {
    pos_ += 2;
    it.kind = SelectItemKind::ExprWildcard;
    set_wildcard_options(it);
    return it;
  }
  it.alias = parse_optional_alias(false);
  return it;
}

// Also used for the content of a parenthesised join, so a nested join has the same structure as a
// FROM item.
TableWithJoins Parser::parse_table_with_joins() {
  TableWithJoins t;
  t.relation = parse_table_factor();
  SQLP_CHECK(t);
  t.joins = parse_joins();
  return t;
}

// True when the next word opens an index hint or MATCH_RECOGNIZE rather than an alias. In t USE
// INDEX (i) the word USE would otherwise be at risk of being taken as the alias of t. A quoted
// word is a name, never a suffix.
bool Parser::at_table_suffix() const {
  const Tok& t = peek();
  if (t.kind != TokenKind::Word || t.quote) return false;
  if ((t.is_keyword("USE") || t.is_keyword("IGNORE") || t.is_keyword("FORCE")) && (kw("INDEX", 1) || kw("KEY", 1)))
    return true;
  return t.is_keyword("MATCH_RECOGNIZE") && p("(", 1);
}

// Chooses the kind of FROM item by looking ahead, reads it, then handles what follows it in order:
// alias, table options, WITH OFFSET, and any chain of PIVOT, UNPIVOT or MATCH_RECOGNIZE. Special
// names such as UNNEST count only before a parenthesis, so a table with such a name still works.
TableFactor Parser::parse_table_factor() {
  Depth d(*this);
  TableFactor f;
  SQLP_CHECK(f);
  bool lateral = false;
  if (kw("LATERAL") && p("(", 1)) {
    ++pos_;
    lateral = true;
  }
  if (eat_p("(")) {
    // Skips further opening parentheses by look-ahead to find the first real word. For ((SELECT
    // 1)) one parenthesis is already consumed, k becomes 1 and SELECT makes it a derived table;
    // for ((a JOIN b)) the word is a, so it is a nested join.
    std::size_t k = 0;
    while (p("(", k)) ++k;
    if (lateral || kw("SELECT", k) || kw("WITH", k) || kw("VALUES", k)) {
      f.kind = TableFactorKind::Derived;
      f.lateral = lateral;
      f.subquery = parse_query();
      expect_p(")");
    } else {
      f.kind = TableFactorKind::NestedJoin;
      f.x().nested = parse_table_with_joins();
      expect_p(")");
    }
  } else if (kw("UNNEST") && p("(", 1)) {
    pos_ += 2;
    f.kind = TableFactorKind::Unnest;
    f.x().exprs = parse_expr_list();
    expect_p(")");
    // WITH ORDINALITY belongs before the alias, while WITH OFFSET is read after it further down.
    if (!failed() && eat_kws({"WITH", "ORDINALITY"})) f.x().with_ordinality = true;
  } else if (kw("JSON_TABLE") && p("(", 1)) {
    pos_ += 2;
    f.kind = TableFactorKind::JsonTable;
    TableFactorDetail& x = f.x();
    x.exprs.push_back(parse_expr());
    expect_p(",");
    SQLP_CHECK(f);
    if (peek().kind != TokenKind::SingleQuotedString) {
      fail_expected("a JSON path string");
      return f;
    }
    x.json_path = parse_value_token();
    expect_kw("COLUMNS");
    expect_p("(");
    SQLP_CHECK(f);
    do {
      JsonTableColumn c;
      c.name = parse_ident();
      SQLP_CHECK(f);
      if (eat_kws({"FOR", "ORDINALITY"})) {
        // An ordinality column has neither a type nor a path, so both are skipped.
        c.for_ordinality = true;
      } else {
        c.data_type = parse_data_type();
        expect_kw("PATH");
        SQLP_CHECK(f);
        if (peek().kind != TokenKind::SingleQuotedString) {
          fail_expected("a JSON path string");
          return f;
        }
        c.path = parse_value_token();
      }
      x.json_columns.push_back(std::move(c));
    } while (!failed() && eat_p(","));
    // The first parenthesis closes COLUMNS, the second closes JSON_TABLE itself.
    expect_p(")");
    expect_p(")");
  } else if (kw("OPENJSON") && p("(", 1)) {
    parse_openjson(f);
  } else if (kw("XMLTABLE") && p("(", 1)) {
    parse_xmltable(f);
  } else {
    f.kind = TableFactorKind::Table;
    f.name = parse_object_name();
    SQLP_CHECK(f);
    if (p("(")) {
      FunctionArguments a = parse_function_args();
      f.x().args = std::move(a.args);
    }
    SQLP_CHECK(f);
    // Runs before the alias is looked for, so that AT, BEFORE or FOR is tested as a version clause
    // first.
    parse_table_version(f);
  }
  SQLP_CHECK(f);
  if (!at_table_suffix()) {
    f.alias = parse_optional_table_alias();
  }
  SQLP_CHECK(f);
  if (f.kind == TableFactorKind::Table) parse_table_options(f);
  if (!failed() && f.kind == TableFactorKind::Unnest && eat_kws({"WITH", "OFFSET"})) {
    f.x().with_offset = true;
    f.x().offset_alias = parse_optional_alias(true);
  }
  // Each PIVOT / UNPIVOT / MATCH_RECOGNIZE wraps the item one level deeper, so each takes a nesting level.
  int levels = 0;
  // Each pass makes the item so far the source of a new one. For t PIVOT (...) UNPIVOT (...) the
  // result is an Unpivot whose source is a Pivot whose source is t, and levels ends at 2.
  while (!failed() && (kw("PIVOT") || kw("UNPIVOT") || kw("MATCH_RECOGNIZE")) && p("(", 1)) {
    {
      Depth level(*this);
      ++depth_;  // kept until the whole chain is built
    }
    ++levels;
    SQLP_CHECK(f);
    if (kw("MATCH_RECOGNIZE")) f = parse_match_recognize(std::move(f));
    else f = parse_pivot(std::move(f), kw("UNPIVOT"));
  }
  // Gives back the levels that the loop held, one for each wrapper.
  depth_ -= levels;
  return f;
}

// FOR SYSTEM_TIME AS OF expr, AT (name => value, ...), BEFORE (name => value, ...).
void Parser::parse_table_version(TableFactor& f) {
  // All four words must match before any is consumed, so FOR UPDATE after a table stays available
  // to parse_query.
  if (kw("FOR") && kw("SYSTEM_TIME", 1) && kw("AS", 2) && kw("OF", 3)) {
    pos_ += 4;
    TableVersion v;
    v.kind = TableVersionKind::ForSystemTimeAsOf;
    v.expr = parse_expr();
    f.x().version = std::move(v);
  } else if ((kw("AT") || kw("BEFORE")) && p("(", 1)) {
    TableVersion v;
    v.kind = kw("AT") ? TableVersionKind::At : TableVersionKind::Before;
    // Skips just AT or BEFORE; the parenthesis stays, because parse_function_args is called with
    // it unread, as for table functions.
    ++pos_;
    FunctionArguments a = parse_function_args();
    SQLP_CHECK();
    // There must be at least one argument and every one needs a name, so AT (x) and AT () are
    // refused while AT (a => x) passes.
    bool named = a.kind == FunctionArgsKind::List && !a.args.empty();
    for (const FunctionArg& arg : a.args) named = named && arg.name;
    // The general argument parser also reads DISTINCT, ORDER BY and LIMIT, which have no place in
    // a version clause.
    if (!named || a.duplicate != DuplicateTreatment::None || !a.order_by.empty() || a.limit) {
      fail("expected name => value inside AT or BEFORE");
      return;
    }
    v.args = std::move(a.args);
    f.x().version = std::move(v);
  }
}

// Applies to plain tables, after the alias. The order is fixed: one WITH (...) hint list, any
// number of index hints, then one TABLESAMPLE.
void Parser::parse_table_options(TableFactor& f) {
  if (kw("WITH") && p("(", 1)) {
    pos_ += 2;
    Depth d(*this);
    SQLP_CHECK();
    f.x().hints = parse_expr_list();
    expect_p(")");
  }
  while (!failed() && (kw("USE") || kw("IGNORE") || kw("FORCE")) && (kw("INDEX", 1) || kw("KEY", 1))) {
    IndexHint h;
    h.type = kw("USE") ? IndexHintType::Use : kw("IGNORE") ? IndexHintType::Ignore : IndexHintType::Force;
    h.key_word = kw("KEY", 1);
    pos_ += 2;
    // The FOR part is optional, but once written it must name one of three scopes.
    if (eat_kw("FOR")) {
      if (eat_kw("JOIN")) h.for_ = IndexHintFor::Join;
      else if (eat_kws({"ORDER", "BY"})) h.for_ = IndexHintFor::OrderBy;
      else if (eat_kws({"GROUP", "BY"})) h.for_ = IndexHintFor::GroupBy;
      else fail_expected("JOIN, ORDER BY or GROUP BY");
    }
    expect_p("(");
    SQLP_CHECK();
    // An empty list, as in USE INDEX (), is accepted and leaves names empty.
    if (!p(")")) {
      do {
        h.names.push_back(parse_ident());
      } while (!failed() && eat_p(","));
    }
    expect_p(")");
    f.x().index_hints.push_back(std::move(h));
  }
  if (!failed() && eat_kw("TABLESAMPLE")) {
    TableSample t;
    // The method name is optional: TABLESAMPLE (10) goes straight to the quantity. An unquoted
    // word before the parenthesis is the method and is stored in upper case.
    if (peek().kind == TokenKind::Word && !peek().quote && p("(", 1)) {
      std::string m(peek().text);
      for (char& c : m)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      t.method = std::move(m);
      ++pos_;
    }
    expect_p("(");
    SQLP_CHECK();
    {
      Depth d(*this);
      t.quantity = parse_expr();
    }
    if (eat_kw("PERCENT")) t.unit = SampleUnit::Percent;
    else if (eat_kw("ROWS")) t.unit = SampleUnit::Rows;
    expect_p(")");
    // REPEATABLE is consumed only with its parenthesis; otherwise the seed stays unset.
    if (!failed() && kw("REPEATABLE") && p("(", 1)) {
      pos_ += 2;
      Depth d(*this);
      t.seed = parse_expr();
      expect_p(")");
    }
    f.x().sample = std::move(t);
  }
}

// OPENJSON(json [, 'path']) [WITH (name type ['path'] [AS JSON], ...)]
void Parser::parse_openjson(TableFactor& f) {
  pos_ += 2;
  f.kind = TableFactorKind::OpenJson;
  TableFactorDetail& x = f.x();
  x.exprs.push_back(parse_expr());
  SQLP_CHECK();
  if (eat_p(",")) {
    if (peek().kind != TokenKind::SingleQuotedString) return fail_expected("a JSON path string");
    x.json_path = parse_value_token();
  }
  expect_p(")");
  // Without WITH ( the item is complete and json_columns stays empty. Any other WITH is left
  // unread.
  if (failed() || !(kw("WITH") && p("(", 1))) return;
  pos_ += 2;
  do {
    JsonTableColumn c;
    c.name = parse_ident();
    c.data_type = parse_data_type();
    SQLP_CHECK();
    // A path may be missing here, whereas JSON_TABLE columns must have one.
    if (peek().kind == TokenKind::SingleQuotedString) c.path = parse_value_token();
    if (eat_kws({"AS", "JSON"})) c.as_json = true;
    x.json_columns.push_back(std::move(c));
  } while (!failed() && eat_p(","));
  expect_p(")");
}

// XMLTABLE(row PASSING [BY VALUE] e [AS n], ... COLUMNS name type [PATH p] [DEFAULT d] [[NOT] NULL] | name FOR ORDINALITY, ...)
void Parser::parse_xmltable(TableFactor& f) {
  pos_ += 2;
  f.kind = TableFactorKind::XmlTable;
  TableFactorDetail& x = f.x();
  x.exprs.push_back(parse_expr());
  expect_kw("PASSING");
  SQLP_CHECK();
  if (eat_kws({"BY", "VALUE"})) x.passing_by_value = true;
  // The PASSING items share the pivot_values field with PIVOT, so code that reads that field must
  // check the kind of the item first.
  x.pivot_values = parse_exprs_with_alias();
  expect_kw("COLUMNS");
  SQLP_CHECK();
  do {
    XmlTableColumn c;
    c.name = parse_ident();
    SQLP_CHECK();
    if (eat_kws({"FOR", "ORDINALITY"})) {
      c.for_ordinality = true;
    } else {
      c.data_type = parse_data_type();
      // PATH, DEFAULT and nullability are each optional but are read in this order only.
      if (!failed() && eat_kw("PATH")) c.path = parse_expr();
      if (!failed() && eat_kw("DEFAULT")) c.default_ = parse_expr();
      // nullable has three states: false for NOT NULL, true for NULL, and unset when neither is
      // written.
      if (!failed() && eat_kws({"NOT", "NULL"})) c.nullable = false;
      else if (!failed() && eat_kw("NULL")) c.nullable = true;
    }
    x.xml_columns.push_back(std::move(c));
  } while (!failed() && eat_p(","));
  expect_p(")");
}

// Shared by XMLTABLE and PIVOT. An alias needs AS here, so the FOR that follows PIVOT aggregates
// is not mistaken for one.
std::vector<ExprWithAlias> Parser::parse_exprs_with_alias() {
  std::vector<ExprWithAlias> out;
  do {
    ExprWithAlias e;
    e.expr = parse_expr();
    if (!failed() && eat_kw("AS")) e.alias = parse_ident();
    out.push_back(std::move(e));
  } while (!failed() && eat_p(","));
  return out;
}

// source PIVOT (agg [AS a], ... FOR col IN (v [AS a], ...)) [alias]
// source UNPIVOT (value FOR name IN (col, ...)) [alias]
TableFactor Parser::parse_pivot(TableFactor source, bool unpivot) {
  pos_ += 2;  // PIVOT (
  Depth d(*this);
  TableFactor f;
  SQLP_CHECK(f);
  f.kind = unpivot ? TableFactorKind::Unpivot : TableFactorKind::Pivot;
  TableFactorDetail& x = f.x();
  x.source = std::move(source);
  if (unpivot) {
    x.value_name = parse_ident();
    expect_kw("FOR");
    SQLP_CHECK(f);
    x.name_name = parse_ident();
    expect_kw("IN");
    SQLP_CHECK(f);
    x.pivot_columns = parse_paren_idents();
  } else {
    x.aggregates = parse_exprs_with_alias();
    expect_kw("FOR");
    SQLP_CHECK(f);
    // The name may be qualified: FOR t.c stores t and c as two parts of one column, not as two
    // columns.
    x.pivot_columns = parse_object_name().parts;
    expect_kw("IN");
    expect_p("(");
    SQLP_CHECK(f);
    x.pivot_values = parse_exprs_with_alias();
    expect_p(")");
  }
  expect_p(")");
  SQLP_CHECK(f);
  // This alias names the result. The source keeps its own, read earlier by parse_table_factor.
  f.alias = parse_optional_table_alias();
  return f;
}

// source MATCH_RECOGNIZE ([PARTITION BY ...] [ORDER BY ...] [MEASURES e [AS] a, ...]
//   [ONE ROW PER MATCH | ALL ROWS PER MATCH [...]] [AFTER MATCH SKIP ...] PATTERN (p) DEFINE s AS e, ...) [alias]
TableFactor Parser::parse_match_recognize(TableFactor source) {
  pos_ += 2;  // MATCH_RECOGNIZE (
  Depth d(*this);
  TableFactor f;
  SQLP_CHECK(f);
  f.kind = TableFactorKind::MatchRecognize;
  f.x().source = std::move(source);
  MatchRecognize m;
  if (eat_kws({"PARTITION", "BY"})) m.partition_by = parse_expr_list();
  if (!failed() && eat_kws({"ORDER", "BY"})) m.order_by = parse_order_by_list();
  if (!failed() && eat_kw("MEASURES")) {
    do {
      ExprWithAlias e;
      e.expr = parse_expr();
      // AS is optional between a measure and its name, but the name itself is not.
      eat_kw("AS");
      e.alias = parse_ident();
      m.measures.push_back(std::move(e));
    } while (!failed() && eat_p(","));
  }
  SQLP_CHECK(f);
  if (eat_kws({"ONE", "ROW", "PER", "MATCH"})) {
    m.rows_per_match = RowsPerMatch::OneRow;
  } else if (eat_kws({"ALL", "ROWS", "PER", "MATCH"})) {
    m.rows_per_match = RowsPerMatch::AllRows;
    // Refines the value set just above, so ALL ROWS PER MATCH with no addition remains AllRows.
    if (eat_kws({"SHOW", "EMPTY", "MATCHES"})) m.rows_per_match = RowsPerMatch::AllRowsShowEmpty;
    else if (eat_kws({"OMIT", "EMPTY", "MATCHES"})) m.rows_per_match = RowsPerMatch::AllRowsOmitEmpty;
    else if (eat_kws({"WITH", "UNMATCHED", "ROWS"})) m.rows_per_match = RowsPerMatch::AllRowsWithUnmatched;
  }
  if (eat_kws({"AFTER", "MATCH", "SKIP"})) {
    if (eat_kws({"PAST", "LAST", "ROW"})) m.after_skip = AfterMatchSkip::PastLastRow;
    else if (eat_kws({"TO", "NEXT", "ROW"})) m.after_skip = AfterMatchSkip::ToNextRow;
    else if (eat_kws({"TO", "FIRST"})) m.after_skip = AfterMatchSkip::ToFirst;
    else if (eat_kws({"TO", "LAST"})) m.after_skip = AfterMatchSkip::ToLast;
    else fail_expected("PAST LAST ROW, TO NEXT ROW, TO FIRST or TO LAST");
    // Only TO FIRST and TO LAST refer to a pattern symbol, which has to follow directly.
    if (m.after_skip == AfterMatchSkip::ToFirst || m.after_skip == AfterMatchSkip::ToLast) m.skip_to = parse_ident();
  }
  expect_kw("PATTERN");
  expect_p("(");
  SQLP_CHECK(f);
  m.pattern = parse_match_pattern();
  expect_p(")");
  expect_kw("DEFINE");
  SQLP_CHECK(f);
  do {
    Ident sym = parse_ident();
    expect_kw("AS");
    SQLP_CHECK(f);
    m.define.emplace_back(std::move(sym), parse_expr());
  } while (!failed() && eat_p(","));
  expect_p(")");
  SQLP_CHECK(f);
  f.x().match = std::move(m);
  f.alias = parse_optional_table_alias();
  return f;
}

// alternation := concat ('|' concat)*; concat := quantified+; each group, exclusion and
// PERMUTE takes a nesting level.
MatchPattern Parser::parse_match_pattern() {
  Depth d(*this);
  MatchPattern alt;
  alt.kind = PatternKind::Alternation;
  SQLP_CHECK(alt);
  do {
    MatchPattern seq;
    seq.kind = PatternKind::Concat;
    MatchPattern item;
    while (!failed() && parse_pattern_primary(item)) {
      seq.items.push_back(std::move(item));
      // The item was moved from, so it is replaced with a fresh one before the next primary is
      // written into it.
      item = MatchPattern{};
    }
    SQLP_CHECK(alt);
    // An alternative must contain something, so both an empty group and a trailing bar, as in A |,
    // are refused.
    if (seq.items.empty()) {
      fail_expected("a row pattern");
      return alt;
    }
    alt.items.push_back(seq.items.size() == 1 ? std::move(seq.items[0]) : std::move(seq));
  } while (!failed() && eat_p("|"));
  if (alt.items.size() == 1) {
    MatchPattern one = std::move(alt.items[0]);
    return one;
  }
  return alt;
}

namespace {
// Reads a plain decimal count and leaves out unchanged on failure. At most nine digits are
// allowed: 999999999 fits in 32 bits, while ten digits could exceed 4294967295. Signs, decimal
// points and exponents are rejected.
bool read_count(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}
}  // namespace

// One primary with at most one quantifier; false (nothing consumed) when none starts here.
bool Parser::parse_pattern_primary(MatchPattern& out) {
  const Tok& t = peek();
  if (t.is_punct("^")) {
    ++pos_;
    out.kind = PatternKind::Start;
  } else if (t.kind == TokenKind::Placeholder && t.text == "$") {
    ++pos_;
    out.kind = PatternKind::End;
  } else if (t.is_punct("(")) {
    ++pos_;
    out.kind = PatternKind::Group;
    out.items.push_back(parse_match_pattern());
    expect_p(")");
  } else if (t.is_punct("{") && p("-", 1)) {
    pos_ += 2;
    out.kind = PatternKind::Exclude;
    out.items.push_back(parse_match_pattern());
    expect_p("-");
    expect_p("}");
  } else if (t.is_keyword("PERMUTE") && p("(", 1)) {
    pos_ += 2;
    out.kind = PatternKind::Permute;
    Depth d(*this);
    do {
      out.items.push_back(parse_match_pattern());
    } while (!failed() && eat_p(","));
    expect_p(")");
  } else if (t.kind == TokenKind::Word) {
    out.kind = PatternKind::Symbol;
    out.symbol = parse_ident();
  } else {
    return false;
  }
  // Returns true because tokens were already consumed. The caller's loop ends by testing failed().
  if (failed()) return true;
  MatchPattern r;
  r.kind = PatternKind::Repeat;
  const Tok& q = peek();
  if (q.is_punct("*")) r.repeat = RepeatKind::ZeroOrMore, ++pos_;
  else if (q.is_punct("+")) r.repeat = RepeatKind::OneOrMore, ++pos_;
  else if (q.kind == TokenKind::Placeholder && q.text == "?") r.repeat = RepeatKind::AtMostOne, ++pos_;
  else if (q.is_punct("{") && !p("-", 1)) {
    ++pos_;
    bool has_min = peek().kind == TokenKind::Number;
    if (has_min && !read_count(peek().text, r.min)) {
      fail_expected("a repetition count");
      return true;
    }
    if (has_min) ++pos_;
    if (eat_p(",")) {
      bool has_max = peek().kind == TokenKind::Number;
      if (has_max && !read_count(peek().text, r.max)) {
        fail_expected("a repetition count");
        return true;
      }
      if (has_max) ++pos_;
      if (!has_min && !has_max) {
        fail_expected("a repetition count");
        return true;
      }
      // {2} becomes Exactly, {2,} AtLeast, {,3} AtMost and {2,3} Range. The form {,} has no bound
      // at all and was refused above.
      r.repeat = !has_min ? RepeatKind::AtMost : !has_max ? RepeatKind::AtLeast : RepeatKind::Range;
    } else if (has_min) {
      r.repeat = RepeatKind::Exactly;
    } else {
      fail_expected("a repetition count");
      return true;
    }
    expect_p("}");
  } else {
    return true;
  }
  // A question mark after a quantifier makes it reluctant, so A*? is ZeroOrMore with the flag set.
  if (peek().kind == TokenKind::Placeholder && peek().text == "?") {
    ++pos_;
    r.reluctant = true;
  }
  // The order matters: the finished primary first moves into the repeat node, then that node takes
  // its place in out.
  r.items.push_back(std::move(out));
  out = std::move(r);
  return true;
}

// Collects joins as a flat list in written order, each with its right-hand item and constraint.
// The loop ends at the first token that does not start a join, leaving it for the caller.
std::vector<Join> Parser::parse_joins() {
  std::vector<Join> out;
  while (!failed()) {
    if (!(info(peek()) & kJoinWord)) break;  // every join starts with one of these words
    Join j;
    bool natural = false;
    bool needs_constraint = true;
    if (eat_kws({"CROSS", "JOIN"})) {
      j.kind = JoinKind::Cross;
      // The cross and apply forms take no constraint, so a following ON is not consumed here.
      needs_constraint = false;
    } else if (eat_kws({"CROSS", "APPLY"})) {
      j.kind = JoinKind::CrossApply;
      needs_constraint = false;
    } else if (eat_kws({"OUTER", "APPLY"})) {
      j.kind = JoinKind::OuterApply;
      needs_constraint = false;
    } else if (eat_kw("STRAIGHT_JOIN")) {
      j.kind = JoinKind::StraightJoin;
    } else if (eat_kws({"ASOF", "JOIN"})) {
      j.kind = JoinKind::AsOf;
    } else if (eat_kws({"SEMI", "JOIN"})) {
      j.kind = JoinKind::Semi;
    } else if (eat_kws({"ANTI", "JOIN"})) {
      j.kind = JoinKind::Anti;
    } else {
      // NATURAL is consumed before it is known whether a join follows, so the position is saved to
      // be restored if none does.
      std::size_t save = pos_;
      natural = eat_kw("NATURAL");
      if (eat_kw("JOIN") || eat_kws({"INNER", "JOIN"})) j.kind = JoinKind::Inner;
      else if (eat_kws({"LEFT", "SEMI", "JOIN"})) j.kind = JoinKind::LeftSemi;
      else if (eat_kws({"LEFT", "ANTI", "JOIN"})) j.kind = JoinKind::LeftAnti;
      else if (eat_kws({"LEFT", "JOIN"}) || eat_kws({"LEFT", "OUTER", "JOIN"})) j.kind = JoinKind::LeftOuter;
      else if (eat_kws({"RIGHT", "SEMI", "JOIN"})) j.kind = JoinKind::RightSemi;
      else if (eat_kws({"RIGHT", "ANTI", "JOIN"})) j.kind = JoinKind::RightAnti;
      else if (eat_kws({"RIGHT", "JOIN"}) || eat_kws({"RIGHT", "OUTER", "JOIN"})) j.kind = JoinKind::RightOuter;
      else if (eat_kws({"FULL", "JOIN"}) || eat_kws({"FULL", "OUTER", "JOIN"})) j.kind = JoinKind::FullOuter;
      else {
        pos_ = save;
        // Without NATURAL an unmatched word simply ends the list; after NATURAL nothing but a join
        // makes sense, so it is an error.
        if (natural) fail_expected("a join after NATURAL");
        break;
      }
    }
    j.relation = parse_table_factor();
    SQLP_CHECK(out);
    // An ASOF join must have MATCH_CONDITION (...), placed before any ON or USING.
    if (j.kind == JoinKind::AsOf) {
      expect_kw("MATCH_CONDITION");
      expect_p("(");
      SQLP_CHECK(out);
      j.match_condition = parse_expr();
      expect_p(")");
      SQLP_CHECK(out);
    }
    // A natural join derives its columns itself, so ON and USING are not looked for.
    if (natural) {
      j.constraint.kind = JoinConstraintKind::Natural;
    } else if (needs_constraint) {
      // Both forms are optional: a join with neither is accepted, and its constraint stays as
      // constructed.
      if (eat_kw("ON")) {
        j.constraint.kind = JoinConstraintKind::On;
        j.constraint.on = parse_expr();
      } else if (kw("USING") && p("(", 1)) {
        ++pos_;
        j.constraint.kind = JoinConstraintKind::Using;
        j.constraint.using_ = parse_paren_idents();
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace sql::syntax::detail
