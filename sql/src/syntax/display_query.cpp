// SQL-text display of queries: WITH, set operations, VALUES, SELECT, FROM items and joins.
#include "sql/src/syntax/display.h"
#include "sql/src/syntax/display_impl.h"

namespace sql::syntax {

namespace detail {

// Writes the clauses in one fixed order: WITH, body, ORDER BY, limits, FETCH, locks. From ORDER BY
// on, each clause brings its own leading space, so an absent one leaves no stray blank behind.
// Nested queries come back here through parens().
void Writer::query(const Query& q) {
  if (q.with) {
    out += q.with->recursive ? "WITH RECURSIVE " : "WITH ";
    list(q.with->ctes, ", ", [&](const Cte& c) {
      ident(c.alias.name);
      column_list(c.alias.columns);
      out += " AS ";
      // Three states: unset writes nothing, true writes MATERIALIZED and false writes NOT
      // MATERIALIZED, so an explicit "not" differs from silence.
      if (c.materialized) out += *c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
      parens(*c.query);
    });
    out.push_back(' ');
  }
  set_expr(*q.body);
  if (q.order_by_all) out += " ORDER BY ALL";
  else clause(" ORDER BY ", q.order_by);
  // The comma form puts the offset first: limit 10 with offset 5 becomes "LIMIT 5, 10" here and
  // "LIMIT 10 OFFSET 5" in the other branch. Both expressions are dereferenced untested, so
  // limit_comma requires both to be set.
  if (q.limit_comma) {
    out += " LIMIT ";
    expr(*q.offset);
    out += ", ";
    expr(*q.limit);
  } else {
    clause(" LIMIT ", q.limit);
    clause(" BY ", q.limit_by);
    // clause() would skip a missing offset by itself; the outer test also keeps ROW or ROWS from
    // appearing without one.
    if (q.offset) {
      clause(" OFFSET ", q.offset);
      if (q.offset_rows == OffsetRows::Row) out += " ROW";
      else if (q.offset_rows == OffsetRows::Rows) out += " ROWS";
    }
  }
  if (q.fetch) {
    out += q.fetch->first ? " FETCH FIRST " : " FETCH NEXT ";
    // The quantity may be absent, which gives "FETCH FIRST ROW ONLY". PERCENT is written only
    // together with a quantity, as in "FETCH FIRST 10 PERCENT ROWS WITH TIES".
    if (q.fetch->quantity) {
      expr(*q.fetch->quantity);
      out += q.fetch->percent ? " PERCENT " : " ";
    }
    out += q.fetch->rows_word_plural ? "ROWS" : "ROW";
    out += q.fetch->with_ties ? " WITH TIES" : " ONLY";
  }
  // The separating space is added here because lock() also serves to_sql(LockClause), whose text
  // must not begin with a blank.
  for (const auto& l : q.locks) {
    out.push_back(' ');
    lock(l);
  }
}

void Writer::lock(const LockClause& l) {
  out += l.type == LockType::Update ? "FOR UPDATE" : "FOR SHARE";
  clause(" OF ", l.of);
  if (l.wait == LockWait::Nowait) out += " NOWAIT";
  else if (l.wait == LockWait::SkipLocked) out += " SKIP LOCKED";
}

// Writes whichever kind of query body the node holds. A chain of set operations nested on the left
// is unrolled with a loop, so a long UNION list does not deepen the call stack; right operands
// still recurse. No parentheses are added for precedence: they appear only where the tree has a
// ParenQuery.
void Writer::set_expr(const SetExpr& s) {
  if (const auto* op = s.as<SetOperation>()) {
    // Collects the operations from the outermost inwards. For (a UNION b) EXCEPT c the spine is
    // [EXCEPT, UNION] and leftmost ends at a; the reverse walk below then writes "a", " UNION b"
    // and " EXCEPT c".
    std::vector<const SetOperation*> spine{op};
    const SetExpr* leftmost = op->left.get();
    while (leftmost) {
      const auto* l = leftmost->as<SetOperation>();
      if (!l) break;
      spine.push_back(l);
      leftmost = l->left.get();
    }
    if (leftmost) set_expr(*leftmost);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      out.push_back(' ');
      out += to_sql((*it)->op);
      // None is tested first because its text is empty, and writing it would leave two spaces in a
      // row.
      if ((*it)->quantifier != SetQuantifier::None) {
        out.push_back(' ');
        out += to_sql((*it)->quantifier);
      }
      out.push_back(' ');
      if ((*it)->right) set_expr(*(*it)->right);
    }
    return;
  }
  if (const auto* sel = s.as<Select>()) return select(*sel);
  if (const auto* pq = s.as<ParenQuery>()) return parens(*pq->query);
  if (const auto* v = s.as<Values>()) {
    out += "VALUES ";
    list(v->rows, ", ", [&](const std::vector<Expr>& row) {
      // The word goes directly before each row's parentheses: "VALUES ROW(1, 2), ROW(3, 4)"
      // against "VALUES (1, 2), (3, 4)".
      if (v->explicit_row) out += "ROW";
      parens(row);
    });
    return;
  }
  if (const auto* t = s.as<TableBody>()) {
    out += "TABLE ";
    name(t->name);
  }
  // A data-modifying statement used as a query body goes back to the statement writer, so queries
  // and statements can nest in each other.
  if (const auto* d = s.as<DmlBody>(); d && d->statement) statement(*d->statement);
}

// Words before the projection end in a space, and clauses after it start with one. Any optional
// part can therefore be missing, FROM included, without upsetting the spacing. A new clause has to
// follow the convention of its side.
void Writer::select(const Select& s) {
  out += "SELECT ";
  switch (s.distinct) {
    case DistinctKind::None: break;
    case DistinctKind::All: out += "ALL "; break;
    case DistinctKind::Distinct: out += "DISTINCT "; break;
    case DistinctKind::On:
      out += "DISTINCT ON ";
      parens(s.distinct_on);
      out.push_back(' ');
      break;
  }
  if (s.top) {
    out += "TOP ";
    // The parentheses are remembered in the tree and reproduced, so "TOP (5)" and "TOP 5" stay
    // distinct after a round trip.
    if (s.top->parens) out.push_back('(');
    expr(*s.top->quantity);
    if (s.top->parens) out.push_back(')');
    if (s.top->percent) out += " PERCENT";
    if (s.top->with_ties) out += " WITH TIES";
    out.push_back(' ');
  }
  list(s.projection);
  clause(" FROM ", s.from);
  clause(" WHERE ", s.selection);
  if (s.group_by.all) out += " GROUP BY ALL";
  else clause(" GROUP BY ", s.group_by.exprs);
  // Modifiers are written in stored order, after either form of GROUP BY. Any value other than
  // Rollup and Cube comes out as WITH TOTALS, so a new enumerator needs its own branch.
  for (auto m : s.group_by.modifiers)
    out += m == GroupByModifier::Rollup ? " WITH ROLLUP" : m == GroupByModifier::Cube ? " WITH CUBE" : " WITH TOTALS";
  clause(" HAVING ", s.having);
  if (!s.named_windows.empty()) {
    out += " WINDOW ";
    list(s.named_windows, ", ", [&](const NamedWindow& w) {
      ident(w.name);
      // The parentheses around the window definition are written here; window_spec() is called
      // just for what goes between them.
      out += " AS (";
      window_spec(w.spec);
      out.push_back(')');
    });
  }
  clause(" QUALIFY ", s.qualify);
}

// Writes the options in a fixed order whatever order they were given in: ILIKE, EXCLUDE, EXCEPT,
// REPLACE, RENAME. An example is "* EXCLUDE (a) RENAME (b AS c)". Each brings its leading space
// because it follows the star directly.
void Writer::wildcard_options(const WildcardOptions& o) {
  if (o.ilike) {
    out += " ILIKE ";
    quoted(*o.ilike, '\'');
  }
  // EXCLUDE, EXCEPT, REPLACE and RENAME: a parenthesised list each; the last two of "x AS name" pairs.
  auto renames = [&](std::string_view keyword, const auto& pairs) {
    if (!pairs) return;
    out += keyword;
    out.push_back('(');
    list(*pairs, ", ", [&](const auto& p) {
      // The overload of part() is picked from the type of the pair's first member, which lets one
      // lambda serve both lists even if those types differ.
      part(p.first);
      out += " AS ";
      ident(p.second);
    });
    out.push_back(')');
  };
  if (o.exclude) {
    out += " EXCLUDE ";
    parens(*o.exclude);
  }
  if (o.except) {
    out += " EXCEPT ";
    parens(*o.except);
  }
  renames(" REPLACE ", o.replace);
  renames(" RENAME ", o.rename);
}

void Writer::select_item(const SelectItem& i) {
  switch (i.kind) {
    case SelectItemKind::Expr:
      expr(i.expr);
      clause(" AS ", i.alias);
      // Returns early because the options after the switch apply to the wildcard kinds only; those
      // break out to share that step.
      return;
    case SelectItemKind::Wildcard: out.push_back('*'); break;
    case SelectItemKind::QualifiedWildcard:
      name(i.qualifier);
      out += ".*";
      break;
    case SelectItemKind::ExprWildcard:
      expr(i.expr);
      out += ".*";
      break;
  }
  if (i.options) wildcard_options(*i.options);
}

// Writes one FROM item. The alias position depends on the kind: Table and Unnest call alias()
// midway and return, because more clauses follow it, while the other kinds break to the shared
// call at the end. A new kind must do one or the other, or its alias is lost or written twice.
void Writer::table_factor(const TableFactor& f) {
  const TableFactorDetail& x = f.x();
  auto alias = [&] {
    if (!f.alias) return;
    out += " AS ";
    ident(f.alias->name);
    column_list(f.alias->columns);
  };
  // A table function's column: "name FOR ORDINALITY", or "name type" and true, as its clauses follow.
  auto column_head = [&](const Ident& column, bool for_ordinality, const DataType& type) {
    ident(column);
    if (for_ordinality) {
      out += " FOR ORDINALITY";
      return false;
    }
    out.push_back(' ');
    data_type(type);
    return true;
  };
  switch (f.kind) {
    case TableFactorKind::Table:
      name(f.name);
      // Absent arguments and an empty list differ: the first gives "f", a plain name, the second
      // "f()", a call with no arguments.
      if (x.args) parens(*x.args);
      if (x.version) {
        switch (x.version->kind) {
          case TableVersionKind::ForSystemTimeAsOf:
            out += " FOR SYSTEM_TIME AS OF ";
            expr(*x.version->expr);
            break;
          case TableVersionKind::At:
          case TableVersionKind::Before:
            out += x.version->kind == TableVersionKind::At ? " AT" : " BEFORE";
            parens(x.version->args);
            break;
        }
      }
      // The alias comes after the version clause but before the hints and the sample, as in "t
      // AT(...) AS a WITH (...) TABLESAMPLE (...)".
      alias();
      if (x.hints) {
        out += " WITH ";
        parens(*x.hints);
      }
      for (const IndexHint& h : x.index_hints) {
        out += h.type == IndexHintType::Use ? " USE" : h.type == IndexHintType::Ignore ? " IGNORE" : " FORCE";
        out += h.key_word ? " KEY" : " INDEX";
        // The scope stands between INDEX or KEY and the names: "USE INDEX FOR JOIN (i1, i2)". With
        // any other value of for_ no scope is written, and an empty name list still gives "()".
        if (h.for_ == IndexHintFor::Join) out += " FOR JOIN";
        else if (h.for_ == IndexHintFor::OrderBy) out += " FOR ORDER BY";
        else if (h.for_ == IndexHintFor::GroupBy) out += " FOR GROUP BY";
        out.push_back(' ');
        parens(h.names);
      }
      if (x.sample) {
        out += " TABLESAMPLE ";
        if (!x.sample->method.empty()) {
          out += x.sample->method;
          out.push_back(' ');
        }
        out.push_back('(');
        expr(*x.sample->quantity);
        // A unit other than Percent or Rows adds no word, leaving the bare quantity, as in
        // "TABLESAMPLE (10)".
        if (x.sample->unit == SampleUnit::Percent) out += " PERCENT";
        else if (x.sample->unit == SampleUnit::Rows) out += " ROWS";
        out.push_back(')');
        if (x.sample->seed) {
          out += " REPEATABLE ";
          parens(*x.sample->seed);
        }
      }
      return;
    case TableFactorKind::Derived:
      if (f.lateral) out += "LATERAL ";
      parens(*f.subquery);
      break;
    case TableFactorKind::NestedJoin:
      out.push_back('(');
      table_with_joins(*x.nested);
      out.push_back(')');
      break;
    case TableFactorKind::Unnest:
      out += "UNNEST";
      parens(x.exprs);
      if (x.with_ordinality) out += " WITH ORDINALITY";
      // Here the alias sits between the two WITH clauses: "UNNEST(a) WITH ORDINALITY AS t WITH
      // OFFSET AS o".
      alias();
      if (x.with_offset) {
        out += " WITH OFFSET";
        clause(" AS ", x.offset_alias);
      }
      return;
    case TableFactorKind::JsonTable:
      out += "JSON_TABLE(";
      // The JSON document is the first entry of the shared exprs list; further entries are not
      // written.
      if (!x.exprs.empty()) expr(x.exprs[0]);
      out += ", ";
      if (x.json_path) value(*x.json_path);
      out += " COLUMNS (";
      list(x.json_columns, ", ", [&](const JsonTableColumn& c) {
        // An ordinality column has neither type nor path, so it ends after its head.
        if (!column_head(c.name, c.for_ordinality, c.data_type)) return;
        out += " PATH ";
        value(c.path);
      });
      out += "))";
      break;
    case TableFactorKind::OpenJson:
      out += "OPENJSON(";
      if (!x.exprs.empty()) expr(x.exprs[0]);
      clause(", ", x.json_path);
      out.push_back(')');
      if (!x.json_columns.empty()) {
        out += " WITH (";
        list(x.json_columns, ", ", [&](const JsonTableColumn& c) {
          // Passing false forces the "name type" form, so the result is always true and can be
          // ignored.
          column_head(c.name, false, c.data_type);
          // A path of kind Null stands for "no path" and is left out, unlike in JSON_TABLE, where
          // PATH follows each typed column.
          if (c.path.kind != ValueKind::Null) {
            out.push_back(' ');
            value(c.path);
          }
          if (c.as_json) out += " AS JSON";
        });
        out.push_back(')');
      }
      break;
    case TableFactorKind::XmlTable:
      out += "XMLTABLE(";
      if (!x.exprs.empty()) expr(x.exprs[0]);
      out += x.passing_by_value ? " PASSING BY VALUE " : " PASSING ";
      // The PASSING items are held in pivot_values, the same field that supplies the IN list of
      // PIVOT.
      list(x.pivot_values);
      out += " COLUMNS ";
      list(x.xml_columns, ", ", [&](const XmlTableColumn& c) {
        if (!column_head(c.name, c.for_ordinality, c.data_type)) return;
        clause(" PATH ", c.path);
        clause(" DEFAULT ", c.default_);
        if (c.nullable) out += *c.nullable ? " NULL" : " NOT NULL";
      });
      out.push_back(')');
      break;
    case TableFactorKind::Pivot:
      // The source is a complete FROM item and writes its own alias first, so two can appear: "t
      // AS a PIVOT (...) AS p". The second comes from the call after the switch.
      table_factor(*x.source);
      out += " PIVOT (";
      list(x.aggregates);
      out += " FOR ";
      // Here pivot_columns holds the parts of one dotted name: [t, m] gives "FOR t.m IN". UNPIVOT
      // uses the same field as a list of separate columns, giving "IN (t, m)".
      list(x.pivot_columns, ".");
      out += " IN ";
      parens(x.pivot_values);
      out.push_back(')');
      break;
    case TableFactorKind::Unpivot:
      table_factor(*x.source);
      out += " UNPIVOT (";
      ident(x.value_name);
      out += " FOR ";
      ident(x.name_name);
      out += " IN ";
      parens(x.pivot_columns);
      out.push_back(')');
      break;
    case TableFactorKind::MatchRecognize:
      table_factor(*x.source);
      out += " MATCH_RECOGNIZE (";
      if (x.match) match_recognize(*x.match);
      out.push_back(')');
      break;
  }
  alias();
}

void Writer::match_recognize(const MatchRecognize& m) {
  // Each clause after the first starts with a space.
  const char* sep = "";
  // An empty list leaves sep unchanged, so whichever clause is written first follows the opening
  // parenthesis without a blank.
  auto items = [&](std::string_view keyword, const auto& v) {
    if (v.empty()) return;
    out += sep;
    clause(keyword, v);
    sep = " ";
  };
  items("PARTITION BY ", m.partition_by);
  items("ORDER BY ", m.order_by);
  items("MEASURES ", m.measures);
  // Indexed by the numeric value of RowsPerMatch, so the entries must keep the enumerators' order.
  // The empty first entry belongs to None, which the test below skips.
  static constexpr std::string_view kRows[] = {"",
                                               "ONE ROW PER MATCH",
                                               "ALL ROWS PER MATCH",
                                               "ALL ROWS PER MATCH SHOW EMPTY MATCHES",
                                               "ALL ROWS PER MATCH OMIT EMPTY MATCHES",
                                               "ALL ROWS PER MATCH WITH UNMATCHED ROWS"};
  if (m.rows_per_match != RowsPerMatch::None) {
    out += sep;
    out += kRows[static_cast<int>(m.rows_per_match)];
    sep = " ";
  }
  if (m.after_skip != AfterMatchSkip::None) {
    out += sep;
    out += "AFTER MATCH SKIP ";
    switch (m.after_skip) {
      case AfterMatchSkip::None: break;
      case AfterMatchSkip::PastLastRow: out += "PAST LAST ROW"; break;
      case AfterMatchSkip::ToNextRow: out += "TO NEXT ROW"; break;
      case AfterMatchSkip::ToFirst: out += "TO FIRST "; ident(m.skip_to); break;
      case AfterMatchSkip::ToLast: out += "TO LAST "; ident(m.skip_to); break;
    }
    sep = " ";
  }
  // PATTERN and DEFINE are written unconditionally, whereas the clauses before them are optional.
  out += sep;
  out += "PATTERN (";
  match_pattern(m.pattern);
  out += ") DEFINE ";
  list(m.define, ", ", [&](const auto& d) {
    ident(d.first);
    out += " AS ";
    expr(d.second);
  });
}

// Writes a row pattern recursively and adds no grouping of its own: parentheses come only from
// Group nodes. A reluctant OneOrMore repeat over a Group of A and B gives "(A B)+?"; without the
// Group node it would read "A B+?", which repeats B alone.
void Writer::match_pattern(const MatchPattern& p) {
  switch (p.kind) {
    case PatternKind::Symbol: ident(p.symbol); return;
    case PatternKind::Start: out.push_back('^'); return;
    case PatternKind::End: out.push_back('$'); return;
    case PatternKind::Concat:
    case PatternKind::Alternation:
      list(p.items, p.kind == PatternKind::Concat ? " " : " | ", [&](const MatchPattern& i) { match_pattern(i); });
      return;
    case PatternKind::Group:
    case PatternKind::Exclude:
      out += p.kind == PatternKind::Group ? "(" : "{- ";
      if (!p.items.empty()) match_pattern(p.items[0]);
      out += p.kind == PatternKind::Group ? ")" : " -}";
      return;
    case PatternKind::Permute:
      out += "PERMUTE(";
      list(p.items, ", ", [&](const MatchPattern& i) { match_pattern(i); });
      out.push_back(')');
      return;
    case PatternKind::Repeat:
      if (!p.items.empty()) match_pattern(p.items[0]);
      // Exactly and AtLeast read only min, AtMost only max, and Range both: min 2 and max 4 give
      // "{2}", "{2,}", "{,4}" and "{2,4}".
      switch (p.repeat) {
        case RepeatKind::ZeroOrMore: out.push_back('*'); break;
        case RepeatKind::OneOrMore: out.push_back('+'); break;
        case RepeatKind::AtMostOne: out.push_back('?'); break;
        case RepeatKind::Exactly: out += "{" + std::to_string(p.min) + "}"; break;
        case RepeatKind::AtLeast: out += "{" + std::to_string(p.min) + ",}"; break;
        case RepeatKind::AtMost: out += "{," + std::to_string(p.max) + "}"; break;
        case RepeatKind::Range: out += "{" + std::to_string(p.min) + "," + std::to_string(p.max) + "}"; break;
      }
      if (p.reluctant) out.push_back('?');
      return;
  }
}

// This overload lets list() and parens() write aliased expressions directly; without an alias just
// the expression appears.
void Writer::part(const ExprWithAlias& e) {
  expr(e.expr);
  clause(" AS ", e.alias);
}

// The constraint is split around the relation: NATURAL goes before the join words, as in "NATURAL
// LEFT JOIN t", while ON and USING go after the relation and any MATCH_CONDITION. The caller
// supplies the space before the join.
void Writer::join(const Join& j) {
  if (j.constraint.kind == JoinConstraintKind::Natural) out += "NATURAL ";
  switch (j.kind) {
    case JoinKind::Inner: out += "JOIN "; break;
    case JoinKind::LeftOuter: out += "LEFT JOIN "; break;
    case JoinKind::RightOuter: out += "RIGHT JOIN "; break;
    case JoinKind::FullOuter: out += "FULL JOIN "; break;
    case JoinKind::Cross: out += "CROSS JOIN "; break;
    case JoinKind::LeftSemi: out += "LEFT SEMI JOIN "; break;
    case JoinKind::RightSemi: out += "RIGHT SEMI JOIN "; break;
    case JoinKind::LeftAnti: out += "LEFT ANTI JOIN "; break;
    case JoinKind::RightAnti: out += "RIGHT ANTI JOIN "; break;
    case JoinKind::CrossApply: out += "CROSS APPLY "; break;
    case JoinKind::OuterApply: out += "OUTER APPLY "; break;
    case JoinKind::Semi: out += "SEMI JOIN "; break;
    case JoinKind::Anti: out += "ANTI JOIN "; break;
    case JoinKind::AsOf: out += "ASOF JOIN "; break;
    case JoinKind::StraightJoin: out += "STRAIGHT_JOIN "; break;
  }
  table_factor(j.relation);
  if (j.match_condition) {
    out += " MATCH_CONDITION ";
    parens(*j.match_condition);
  }
  if (j.constraint.kind == JoinConstraintKind::On) {
    out += " ON ";
    // Kind On requires the expression to be set, since it is dereferenced without a test.
    expr(*j.constraint.on);
  } else if (j.constraint.kind == JoinConstraintKind::Using) {
    out += " USING ";
    parens(j.constraint.using_);
  }
}

void Writer::table_with_joins(const TableWithJoins& t) {
  table_factor(t.relation);
  for (const auto& j : t.joins) {
    out.push_back(' ');
    join(j);
  }
}

}  // namespace detail

std::string to_sql(SetOperator op) {
  switch (op) {
    case SetOperator::Union: return "UNION";
    case SetOperator::Except: return "EXCEPT";
    case SetOperator::Intersect: return "INTERSECT";
    case SetOperator::Minus: return "MINUS";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on every
  // path.
  return "";
}

std::string to_sql(SetQuantifier q) {
  switch (q) {
    case SetQuantifier::None: return "";
    case SetQuantifier::All: return "ALL";
    case SetQuantifier::Distinct: return "DISTINCT";
    case SetQuantifier::ByName: return "BY NAME";
    case SetQuantifier::AllByName: return "ALL BY NAME";
    case SetQuantifier::DistinctByName: return "DISTINCT BY NAME";
  }
  return "";
}

// Each public overload runs one writer method on a fresh Writer, so no text carries over between
// calls. The explicit move matters because w.out is a member, not a local variable, and a plain
// return would copy the string.
std::string to_sql(const Query& q) {
  detail::Writer w;
  w.query(q);
  return std::move(w.out);
}
std::string to_sql(const SetExpr& s) {
  detail::Writer w;
  w.set_expr(s);
  return std::move(w.out);
}
std::string to_sql(const Select& s) {
  detail::Writer w;
  w.select(s);
  return std::move(w.out);
}
std::string to_sql(const SelectItem& i) {
  detail::Writer w;
  w.select_item(i);
  return std::move(w.out);
}
std::string to_sql(const TableFactor& f) {
  detail::Writer w;
  w.table_factor(f);
  return std::move(w.out);
}
std::string to_sql(const TableWithJoins& t) {
  detail::Writer w;
  w.table_with_joins(t);
  return std::move(w.out);
}
std::string to_sql(const LockClause& l) {
  detail::Writer w;
  w.lock(l);
  return std::move(w.out);
}

}  // namespace sql::syntax
