// Queries: WITH, set operations (INTERSECT binding tighter), VALUES, SELECT, FROM items and
// joins, ORDER BY / LIMIT / OFFSET / FETCH and locking clauses.
#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax::detail {

namespace {
constexpr int kUnionPrec = 10, kIntersectPrec = 20;
}

bool Parser::starts_query() const { return kw("SELECT") || kw("WITH") || kw("VALUES"); }

Query Parser::parse_query() {
  Depth d(*this);
  Query q;
  SQLP_CHECK(q);
  if (eat_kw("WITH")) {
    With w;
    w.recursive = eat_kw("RECURSIVE");
    do {
      Cte c;
      c.alias.name = parse_ident();
      if (!failed() && p("(")) c.alias.columns = parse_paren_idents();
      expect_kw("AS");
      SQLP_CHECK(q);
      if (eat_kws({"NOT", "MATERIALIZED"})) c.materialized = false;
      else if (eat_kw("MATERIALIZED")) c.materialized = true;
      expect_p("(");
      SQLP_CHECK(q);
      c.query = parse_query();
      expect_p(")");
      w.ctes.push_back(std::move(c));
    } while (!failed() && eat_p(","));
    q.with = std::move(w);
  }
  SQLP_CHECK(q);
  q.body = parse_set_expr(0);
  SQLP_CHECK(q);
  if (kw("ORDER") && kw("BY", 1)) {
    pos_ += 2;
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
      q.offset = std::move(q.limit);
      q.limit = parse_expr();
    }
    if (!failed() && eat_kw("BY")) q.limit_by = parse_expr_list();
  }
  SQLP_CHECK(q);
  if (!q.limit_comma && eat_kw("OFFSET")) {
    q.offset = parse_expr();
    if (eat_kw("ROWS")) q.offset_rows = OffsetRows::Rows;
    else if (eat_kw("ROW")) q.offset_rows = OffsetRows::Row;
  }
  SQLP_CHECK(q);
  if (kw("FETCH") && (kw("FIRST", 1) || kw("NEXT", 1))) {
    Fetch f;
    f.first = kw("FIRST", 1);
    pos_ += 2;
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
    if (op_prec <= prec) break;
    ++pos_;
    SetOperation s;
    s.op = op;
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
    pq.query = parse_query();
    expect_p(")");
    return pq;
  }
  if (eat_kw("VALUES")) {
    Values v;
    do {
      if (eat_kw("ROW")) v.explicit_row = true;
      expect_p("(");
      if (failed()) break;
      v.rows.push_back(parse_expr_list());
      expect_p(")");
    } while (!failed() && eat_p(","));
    return v;
  }
  if (kw("TABLE") && peek(1).kind == TokenKind::Word) {
    ++pos_;
    return TableBody{parse_object_name()};
  }
  fail_expected("SELECT, VALUES or a parenthesised query");
  return {};
}

Select Parser::parse_select() {
  Select s;
  expect_kw("SELECT");
  SQLP_CHECK(s);
  if (kw("DISTINCT") && kw("ON", 1) && p("(", 2)) {
    pos_ += 3;
    s.distinct = DistinctKind::On;
    if (!p(")")) s.distinct_on = parse_expr_list();
    expect_p(")");
  } else if (eat_kw("DISTINCT")) {
    s.distinct = DistinctKind::Distinct;
  } else if (kw("ALL") && !p("(", 1) && !p(".", 1)) {
    ++pos_;
    s.distinct = DistinctKind::All;
  }
  if (kw("TOP") && (p("(", 1) || peek(1).kind == TokenKind::Number || peek(1).kind == TokenKind::Placeholder)) {
    ++pos_;
    Top top;
    if (eat_p("(")) {
      top.parens = true;
      top.quantity = parse_expr();
      expect_p(")");
    } else {
      top.quantity = Expr(Literal{parse_value_token()});
    }
    top.percent = eat_kw("PERCENT");
    top.with_ties = eat_kws({"WITH", "TIES"});
    s.top = std::move(top);
  }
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
    if (kw("ALL") && !p("(", 1) && !p(".", 1)) {
      ++pos_;
      s.group_by.all = true;
    } else {
      do {
        if ((kw("ROLLUP") || kw("CUBE")) && p("(", 1)) {
          Grouping g;
          g.kind = kw("ROLLUP") ? GroupingKind::Rollup : GroupingKind::Cube;
          pos_ += 2;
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
  if (!failed() && !s.qualify && eat_kw("QUALIFY")) s.qualify = parse_expr();
  return s;
}

WildcardOptions Parser::parse_wildcard_options() {
  WildcardOptions o;
  if (kw("ILIKE") && peek(1).kind == TokenKind::SingleQuotedString) {
    o.ilike = peek(1).text;
    pos_ += 2;
  }
  if (eat_kw("EXCLUDE")) {
    if (p("(")) o.exclude = parse_paren_idents();
    else o.exclude = std::vector<Ident>{parse_ident()};
  }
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

SelectItem Parser::parse_select_item() {
  SelectItem it;
  if (eat_p("*")) {
    it.kind = SelectItemKind::Wildcard;
    it.options = parse_wildcard_options();
    return it;
  }
  if (peek().kind == TokenKind::Word && p(".", 1)) {
    std::size_t k = 0;
    while (peek(k).kind == TokenKind::Word && p(".", k + 1)) k += 2;
    if (p("*", k)) {
      it.kind = SelectItemKind::QualifiedWildcard;
      while (!p("*")) {
        it.qualifier.parts.push_back(parse_ident());
        ++pos_;
      }
      ++pos_;
      it.options = parse_wildcard_options();
      return it;
    }
  }
  it.expr = parse_expr();
  SQLP_CHECK(it);
  if (p(".") && p("*", 1)) {
    pos_ += 2;
    it.kind = SelectItemKind::ExprWildcard;
    it.options = parse_wildcard_options();
    return it;
  }
  it.alias = parse_optional_alias(false);
  return it;
}

TableWithJoins Parser::parse_table_with_joins() {
  TableWithJoins t;
  t.relation = parse_table_factor();
  SQLP_CHECK(t);
  t.joins = parse_joins();
  return t;
}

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
    std::size_t k = 0;
    while (p("(", k)) ++k;
    if (lateral || kw("SELECT", k) || kw("WITH", k) || kw("VALUES", k)) {
      f.kind = TableFactorKind::Derived;
      f.lateral = lateral;
      f.subquery = parse_query();
      expect_p(")");
    } else {
      f.kind = TableFactorKind::NestedJoin;
      f.nested = parse_table_with_joins();
      expect_p(")");
    }
  } else if (kw("UNNEST") && p("(", 1)) {
    pos_ += 2;
    f.kind = TableFactorKind::Unnest;
    f.exprs = parse_expr_list();
    expect_p(")");
    if (!failed() && eat_kws({"WITH", "ORDINALITY"})) f.with_ordinality = true;
  } else if (kw("JSON_TABLE") && p("(", 1)) {
    pos_ += 2;
    f.kind = TableFactorKind::JsonTable;
    f.exprs.push_back(parse_expr());
    expect_p(",");
    SQLP_CHECK(f);
    if (peek().kind != TokenKind::SingleQuotedString) {
      fail_expected("a JSON path string");
      return f;
    }
    f.json_path = parse_value_token();
    expect_kw("COLUMNS");
    expect_p("(");
    SQLP_CHECK(f);
    do {
      JsonTableColumn c;
      c.name = parse_ident();
      SQLP_CHECK(f);
      if (eat_kws({"FOR", "ORDINALITY"})) {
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
      f.json_columns.push_back(std::move(c));
    } while (!failed() && eat_p(","));
    expect_p(")");
    expect_p(")");
  } else {
    f.kind = TableFactorKind::Table;
    f.name = parse_object_name();
    SQLP_CHECK(f);
    if (p("(")) {
      FunctionArguments a = parse_function_args();
      f.args = std::move(a.args);
    }
  }
  SQLP_CHECK(f);
  if (auto alias = parse_optional_alias(true)) {
    TableAlias ta;
    ta.name = std::move(*alias);
    if (p("(")) ta.columns = parse_paren_idents();
    f.alias = std::move(ta);
  }
  if (!failed() && f.kind == TableFactorKind::Unnest && eat_kws({"WITH", "OFFSET"})) {
    f.with_offset = true;
    f.offset_alias = parse_optional_alias(true);
  }
  // Each PIVOT / UNPIVOT wraps the item one level deeper, so each takes a nesting level.
  int levels = 0;
  while (!failed() && (kw("PIVOT") || kw("UNPIVOT")) && p("(", 1)) {
    {
      Depth level(*this);
      ++depth_;  // kept until the whole chain is built
    }
    ++levels;
    SQLP_CHECK(f);
    f = parse_pivot(std::move(f), kw("UNPIVOT"));
  }
  depth_ -= levels;
  return f;
}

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
  f.source = std::move(source);
  if (unpivot) {
    f.value_name = parse_ident();
    expect_kw("FOR");
    SQLP_CHECK(f);
    f.name_name = parse_ident();
    expect_kw("IN");
    SQLP_CHECK(f);
    f.pivot_columns = parse_paren_idents();
  } else {
    f.aggregates = parse_exprs_with_alias();
    expect_kw("FOR");
    SQLP_CHECK(f);
    f.pivot_columns = parse_object_name().parts;
    expect_kw("IN");
    expect_p("(");
    SQLP_CHECK(f);
    f.pivot_values = parse_exprs_with_alias();
    expect_p(")");
  }
  expect_p(")");
  SQLP_CHECK(f);
  if (auto alias = parse_optional_alias(true)) {
    TableAlias ta;
    ta.name = std::move(*alias);
    if (p("(")) ta.columns = parse_paren_idents();
    f.alias = std::move(ta);
  }
  return f;
}

std::vector<Join> Parser::parse_joins() {
  std::vector<Join> out;
  while (!failed()) {
    if (!(info(peek()) & kReserved)) break;  // every join keyword is reserved
    Join j;
    bool natural = false;
    bool needs_constraint = true;
    if (eat_kws({"CROSS", "JOIN"})) {
      j.kind = JoinKind::Cross;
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
        if (natural) fail_expected("a join after NATURAL");
        break;
      }
    }
    j.relation = parse_table_factor();
    SQLP_CHECK(out);
    if (j.kind == JoinKind::AsOf) {
      expect_kw("MATCH_CONDITION");
      expect_p("(");
      SQLP_CHECK(out);
      j.match_condition = parse_expr();
      expect_p(")");
      SQLP_CHECK(out);
    }
    if (natural) {
      j.constraint.kind = JoinConstraintKind::Natural;
    } else if (needs_constraint) {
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
