// Property test of the display: generated trees, displayed and parsed back, are equal.
#include "sql/src/syntax/display.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/parser.h"

namespace sql::syntax {
namespace {

int bin_prec(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Or: return 5;
    case BinaryOperator::Xor: return 6;
    case BinaryOperator::And: return 10;
    case BinaryOperator::BitwiseOr: return 21;
    case BinaryOperator::BitwiseXor: return 22;
    case BinaryOperator::BitwiseAnd: return 23;
    case BinaryOperator::ShiftLeft:
    case BinaryOperator::ShiftRight: return 24;
    case BinaryOperator::Plus:
    case BinaryOperator::Minus: return 30;
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Modulo:
    case BinaryOperator::StringConcat: return 40;
    case BinaryOperator::Arrow:
    case BinaryOperator::LongArrow:
    case BinaryOperator::HashArrow:
    case BinaryOperator::HashLongArrow: return 50;
    default: return 20;
  }
}

// How tightly a node holds together when written without parentheses.
int prec(const Expr& e) {
  if (auto* b = e.as<BinaryOp>()) return bin_prec(b->op);
  if (auto* u = e.as<UnaryOp>()) return u->op == UnaryOperator::Not ? 15 : 40;
  if (e.as<IsExpr>() || e.as<IsDistinctFrom>()) return 17;
  if (e.as<Like>()) return 19;
  if (e.as<Between>() || e.as<InList>() || e.as<InSubquery>() || e.as<AnyAllOp>()) return 20;
  if (e.as<AtTimeZone>()) return 41;
  if (e.as<Collate>()) return 42;
  if (auto* c = e.as<Cast>(); c && c->kind == CastKind::DoubleColon) return 50;
  return 100;
}

Expr wrap_below(Expr e, int min) {
  if (prec(e) >= min) return e;
  return Nested{std::move(e)};
}

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  bool placeholders_for_idents = false;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  Ident ident() {
    static const Ident kIdents[] = {{"a", 0}, {"b_1", 0}, {"Tab", 0}, {"Q x", '"'}, {"s\"q", '"'}, {"bt", '`'}};
    return kIdents[pick(6)];
  }

  Value literal() {
    static const Value kValues[] = {
        {ValueKind::Number, "1", ""},          {ValueKind::Number, "2.50", ""},
        {ValueKind::Number, "1e3", ""},        {ValueKind::Number, ".5", ""},
        {ValueKind::SingleQuotedString, "it's", ""}, {ValueKind::SingleQuotedString, "", ""},
        {ValueKind::EscapedString, "a\nb'\\", ""}, {ValueKind::NationalString, "n", ""},
        {ValueKind::Boolean, "true", ""},      {ValueKind::Null, "", ""},
        {ValueKind::Placeholder, "?", ""},     {ValueKind::Placeholder, "$2", ""},
        {ValueKind::Placeholder, ":p", ""},    {ValueKind::DollarQuotedString, "x$y", "t"},
        {ValueKind::RawString, "a\\b", "'"},   {ValueKind::RawString, "it's \\n", "'''"},
    };
    return kValues[pick(16)];
  }

  Expr leaf() {
    switch (pick(4)) {
      case 0:
        if (placeholders_for_idents) return Literal{Value{ValueKind::Placeholder, "?", ""}};
        return Identifier{ident()};
      case 1: {
        if (placeholders_for_idents) return Literal{Value{ValueKind::Placeholder, "$1", ""}};
        return CompoundIdentifier{{ident(), ident()}};
      }
      default: return Literal{literal()};
    }
  }

  DataType type() {
    DataType t;
    static const TypeName kNames[] = {TypeName::Int, TypeName::BigInt, TypeName::Varchar, TypeName::DoublePrecision,
                                      TypeName::Decimal, TypeName::Timestamp, TypeName::CharacterVarying};
    t.name = kNames[pick(7)];
    if (t.name == TypeName::Varchar || t.name == TypeName::CharacterVarying) t.args.push_back({ValueKind::Number, "10", ""});
    if (t.name == TypeName::Decimal && pick(2)) {
      t.args.push_back({ValueKind::Number, "10", ""});
      t.args.push_back({ValueKind::Number, "2", ""});
    }
    return t;
  }

  Query simple_query(int depth) {
    Select s;
    SelectItem it;
    it.expr = expr(depth);
    if (pick(2)) it.alias = ident();
    s.projection.push_back(std::move(it));
    if (pick(2)) {
      TableWithJoins t;
      t.relation.name.parts.push_back(ident());
      s.from.push_back(std::move(t));
      if (pick(2)) s.selection = expr(depth);
    }
    Query q;
    q.body = SetExpr(std::move(s));
    return q;
  }

  // `item` in a group of its own, as the parser reads parentheses around it.
  static MatchPattern grouped(MatchPattern item) {
    MatchPattern g;
    g.kind = PatternKind::Group;
    g.items.push_back(std::move(item));
    return g;
  }

  MatchPattern pattern(int depth) {
    MatchPattern p;
    int k = depth <= 0 ? pick(3) : pick(8);
    switch (k) {
      case 0: p.symbol = ident(); return p;
      case 1: p.kind = PatternKind::Start; return p;
      case 2: p.kind = PatternKind::End; return p;
      case 3:
      case 4:
      case 5: {
        static const PatternKind kLists[] = {PatternKind::Concat, PatternKind::Alternation, PatternKind::Permute};
        p.kind = kLists[k - 3];
        for (int i = 0, n = 2 + pick(2); i < n; ++i) {
          MatchPattern item = pattern(depth - 1);
          // Lists hold no list of the same kind directly: the parser flattens those.
          if (item.kind == p.kind || (p.kind == PatternKind::Concat && item.kind == PatternKind::Alternation))
            item = grouped(std::move(item));
          p.items.push_back(std::move(item));
        }
        return p;
      }
      case 6:
        p.kind = pick(2) ? PatternKind::Group : PatternKind::Exclude;
        p.items.push_back(pattern(depth - 1));
        return p;
      default: {
        p.kind = PatternKind::Repeat;
        p.repeat = static_cast<RepeatKind>(pick(7));
        p.min = static_cast<std::uint32_t>(pick(5));
        p.max = p.min + static_cast<std::uint32_t>(pick(5));
        if (p.repeat != RepeatKind::Exactly && p.repeat != RepeatKind::AtLeast && p.repeat != RepeatKind::Range) p.min = 0;
        if (p.repeat != RepeatKind::AtMost && p.repeat != RepeatKind::Range) p.max = 0;
        p.reluctant = pick(2);
        MatchPattern item = pattern(depth - 1);
        if (item.kind == PatternKind::Concat || item.kind == PatternKind::Alternation ||
            item.kind == PatternKind::Repeat)
          item = grouped(std::move(item));
        p.items.push_back(std::move(item));
        return p;
      }
    }
  }

  // A FROM item of one of the forms with options or clauses of their own.
  TableFactor from_item(int depth) {
    TableFactor f;
    f.name.parts.push_back(ident());
    switch (pick(5)) {
      case 0: {
        TableFactorDetail& x = f.x();
        if (pick(2)) {
          TableVersion v;
          v.kind = static_cast<TableVersionKind>(pick(3));
          if (v.kind == TableVersionKind::ForSystemTimeAsOf) {
            v.expr = expr(depth);
          } else {
            FunctionArg a;
            a.name = Ident{"timestamp", 0};
            a.arg.expr = expr(depth);
            v.args.push_back(std::move(a));
          }
          x.version = std::move(v);
        }
        if (pick(2)) x.hints = std::vector<Expr>{Expr(Identifier{{"nolock", 0}})};
        if (pick(2)) {
          IndexHint h;
          h.type = static_cast<IndexHintType>(pick(3));
          h.key_word = pick(2);
          h.for_ = static_cast<IndexHintFor>(pick(4));
          h.names.push_back(ident());
          x.index_hints.push_back(std::move(h));
        }
        if (pick(2)) {
          TableSample s;
          if (pick(2)) s.method = "BERNOULLI";
          s.quantity = expr(depth);
          s.unit = static_cast<SampleUnit>(pick(3));
          if (pick(2)) s.seed = Expr(Literal{Value{ValueKind::Number, "7", ""}});
          x.sample = std::move(s);
        }
        break;
      }
      case 1: {
        f.kind = TableFactorKind::OpenJson;
        f.name = {};
        TableFactorDetail& x = f.x();
        x.exprs.push_back(expr(depth));
        if (pick(2)) x.json_path = Value{ValueKind::SingleQuotedString, "$.a", ""};
        if (pick(2)) {
          JsonTableColumn c;
          c.name = ident();
          c.data_type = type();
          if (pick(2)) c.path = Value{ValueKind::SingleQuotedString, "$.b", ""};
          c.as_json = pick(2);
          x.json_columns.push_back(std::move(c));
        }
        break;
      }
      case 2: {
        f.kind = TableFactorKind::XmlTable;
        f.name = {};
        TableFactorDetail& x = f.x();
        x.exprs.push_back(Expr(Literal{Value{ValueKind::SingleQuotedString, "/r", ""}}));
        x.passing_by_value = pick(2);
        ExprWithAlias arg;
        arg.expr = expr(depth);
        if (pick(2)) arg.alias = ident();
        x.pivot_values.push_back(std::move(arg));
        XmlTableColumn c;
        c.name = ident();
        c.for_ordinality = pick(3) == 0;
        if (!c.for_ordinality) {
          c.data_type = type();
          if (pick(2)) c.path = Expr(Literal{Value{ValueKind::SingleQuotedString, "@id", ""}});
          if (pick(2)) c.default_ = expr(depth);
          if (pick(2)) c.nullable = pick(2) == 0;
        }
        x.xml_columns.push_back(std::move(c));
        break;
      }
      case 3: {
        TableFactor source = std::move(f);
        f = TableFactor{};
        f.kind = TableFactorKind::MatchRecognize;
        f.x().source = std::move(source);
        MatchRecognize m;
        if (pick(2)) m.partition_by.push_back(expr(depth));
        if (pick(2)) m.order_by.push_back(OrderByExpr{expr(depth), std::nullopt, std::nullopt});
        if (pick(2)) m.measures.push_back(ExprWithAlias{expr(depth), ident()});
        m.rows_per_match = static_cast<RowsPerMatch>(pick(6));
        m.after_skip = static_cast<AfterMatchSkip>(pick(5));
        if (m.after_skip == AfterMatchSkip::ToFirst || m.after_skip == AfterMatchSkip::ToLast) m.skip_to = ident();
        m.pattern = pattern(3);
        if (m.pattern.kind == PatternKind::Group) {
          MatchPattern inner = std::move(m.pattern.items[0]);  // PATTERN (...) holds the group's parentheses
          m.pattern = std::move(inner);
        }
        m.define.emplace_back(ident(), expr(depth));
        f.x().match = std::move(m);
        break;
      }
      default: break;  // a plain table
    }
    if (pick(2)) f.alias = TableAlias{ident(), {}};
    return f;
  }

  // x -> x + e or (x, y) -> x + e: a body that starts with a name, as the parser needs.
  Expr lambda(int depth) {
    Lambda l;
    l.parens = pick(2);
    l.params.push_back(ident());
    if (l.parens && pick(2)) l.params.push_back(ident());
    BinaryOp b;
    b.left = Expr(Identifier{l.params[0]});
    b.op = BinaryOperator::Plus;
    b.right = wrap_below(expr(depth), 31);
    l.body = Expr(std::move(b));
    return l;
  }

  // A function argument that the parser reads back as written: an arrow whose left operand is
  // a name, (name) or (names) reads as a lambda in this place, so such an argument is nested.
  Expr arg_expr(int depth) {
    Expr e = expr(depth);
    for (const Expr* x = &e; const auto* b = x->as<BinaryOp>(); x = b->left.get()) {
      const Expr& l = *b->left;
      const auto* n = l.as<Nested>();
      if (b->op == BinaryOperator::Arrow &&
          (l.as<Identifier>() || l.as<Tuple>() || (n && n->expr->as<Identifier>())))
        return Nested{std::move(e)};
    }
    return e;
  }

  Expr expr(int depth) {
    if (depth <= 0) return leaf();
    int d = depth - 1;
    switch (pick(21)) {
      case 0:
      case 1:
      case 2: {
        static const BinaryOperator kOps[] = {
            BinaryOperator::Plus, BinaryOperator::Minus, BinaryOperator::Multiply, BinaryOperator::Divide,
            BinaryOperator::Modulo, BinaryOperator::StringConcat, BinaryOperator::Eq, BinaryOperator::NotEq,
            BinaryOperator::Lt, BinaryOperator::GtEq, BinaryOperator::And, BinaryOperator::Or,
            BinaryOperator::BitwiseAnd, BinaryOperator::ShiftLeft, BinaryOperator::Spaceship, BinaryOperator::Arrow};
        BinaryOp b;
        b.op = kOps[pick(16)];
        int p = bin_prec(b.op);
        b.left = wrap_below(expr(d), p);
        b.right = wrap_below(expr(d), p + 1);
        return b;
      }
      case 3: {
        UnaryOp u;
        static const UnaryOperator kOps[] = {UnaryOperator::Minus, UnaryOperator::Plus, UnaryOperator::Not,
                                             UnaryOperator::BitwiseNot};
        u.op = kOps[pick(4)];
        Expr operand = wrap_below(expr(d), u.op == UnaryOperator::Not ? 16 : 41);
        // NOT EXISTS (...) reads as one negated EXISTS; the parser never makes NOT over a leading EXISTS.
        if (u.op == UnaryOperator::Not && to_sql(operand).starts_with("EXISTS")) operand = Nested{std::move(operand)};
        u.expr = std::move(operand);
        return u;
      }
      case 4: {
        IsExpr is;
        is.expr = wrap_below(expr(d), 17);
        is.test = static_cast<IsTest>(pick(4));
        is.negated = pick(2);
        return is;
      }
      case 5: {
        Between b;
        b.expr = wrap_below(expr(d), 20);
        b.negated = pick(2);
        b.low = wrap_below(expr(d), 21);
        b.high = wrap_below(expr(d), 21);
        return b;
      }
      case 6: {
        InList l;
        l.expr = wrap_below(expr(d), 20);
        l.negated = pick(2);
        for (int i = 0, n = 1 + pick(3); i < n; ++i) l.list.push_back(expr(d));
        return l;
      }
      case 7: {
        Like l;
        l.kind = static_cast<LikeKind>(pick(5));
        l.negated = pick(2);
        l.expr = wrap_below(expr(d), 19);
        l.pattern = wrap_below(expr(d), 20);
        if (l.kind == LikeKind::Like && pick(2)) l.escape = Value{ValueKind::SingleQuotedString, "!", ""};
        return l;
      }
      case 8: {
        Cast c;
        c.kind = static_cast<CastKind>(pick(4));
        c.expr = c.kind == CastKind::DoubleColon ? wrap_below(expr(d), 50) : expr(d);
        c.data_type = type();
        return c;
      }
      case 9: {
        Function f;
        static const char* kNames[] = {"f", "coalesce", "count", "date_trunc"};
        f.name.parts.push_back(Ident{kNames[pick(4)], 0});
        f.args.kind = FunctionArgsKind::List;
        for (int i = 0, n = pick(3); i < n; ++i) {
          FunctionArg a;
          a.arg.expr = pick(6) == 0 ? lambda(d) : arg_expr(d);
          f.args.args.push_back(std::move(a));
        }
        if (!f.args.args.empty() && pick(4) == 0) f.args.duplicate = DuplicateTreatment::Distinct;
        if (pick(3) == 0) {
          WindowType w;
          WindowSpec spec;
          if (pick(2)) spec.partition_by.push_back(expr(d));
          OrderByExpr o;
          o.expr = expr(d);
          if (pick(2)) o.asc = pick(2);
          spec.order_by.push_back(std::move(o));
          w.spec = std::move(spec);
          f.over = std::move(w);
        }
        return FunctionCall{std::move(f)};
      }
      case 10: {
        Case c;
        if (pick(2)) c.operand = expr(d);
        for (int i = 0, n = 1 + pick(2); i < n; ++i) c.conditions.push_back(CaseWhen{expr(d), expr(d)});
        if (pick(2)) c.else_result = expr(d);
        return c;
      }
      case 11: {
        if (pick(2)) return Subquery{simple_query(d)};
        Exists e;
        e.negated = pick(2);
        e.subquery = simple_query(d);
        return e;
      }
      case 12: {
        Extract e;
        e.field.name = pick(2) ? "YEAR" : "EPOCH";
        e.expr = expr(d);
        return e;
      }
      case 13: {
        Substring s;
        s.expr = expr(d);
        s.comma = pick(2);
        s.from = expr(d);
        if (pick(2)) s.for_ = expr(d);
        return s;
      }
      case 14: {
        Interval iv;
        iv.value = Expr(Literal{Value{ValueKind::SingleQuotedString, "1 day", ""}});
        if (pick(2)) iv.leading_field = DateTimeField{"DAY", false, {}};
        return iv;
      }
      case 16: {
        Subscript s;
        s.expr = wrap_below(expr(d), 51);
        s.slice = pick(2);
        if (!s.slice || pick(2)) s.index = expr(d);
        if (s.slice && pick(2)) s.upper = expr(d);
        return s;
      }
      case 17: {
        Array a;
        a.named = pick(2);
        for (int i = 0, n = pick(3); i < n; ++i) a.elem.push_back(expr(d));
        return a;
      }
      case 18: {
        Map m;
        m.map_keyword = pick(2);
        for (int i = 0, n = pick(3); i < n; ++i) m.entries.push_back(MapEntry{expr(d), expr(d)});
        return m;
      }
      case 19: {
        Struct st;
        for (int i = 0, n = 1 + pick(2); i < n; ++i) {
          StructField f;
          f.value = expr(d);
          if (pick(2)) f.name = ident();
          st.fields.push_back(std::move(f));
        }
        return st;
      }
      case 20: {
        AnyAllOp a;
        static const BinaryOperator kOps[] = {BinaryOperator::Eq, BinaryOperator::NotEq, BinaryOperator::Lt,
                                              BinaryOperator::GtEq};
        a.op = kOps[pick(4)];
        a.quantifier = static_cast<Quantifier>(pick(3));
        a.left = wrap_below(expr(d), 20);
        if (pick(2)) a.right = Expr(Subquery{simple_query(d)});
        else a.right = expr(d);
        return a;
      }
      default: return Nested{expr(d)};
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(Display, GeneratedExpressionsRoundTrip) {
  for (bool placeholders : {false, true}) {
    Gen g(placeholders ? 7u : 42u);
    g.placeholders_for_idents = placeholders;
    for (int i = 0; i < 3000; ++i) {
      Expr e = g.expr(1 + i % 5);
      std::string text = to_sql(e);
      auto back = parse_expression(text);
      ASSERT_TRUE(back.has_value()) << text << "\n  " << back.error().message;
      ASSERT_TRUE(*back == e) << "text: " << text << "\n  want: " << debug(e) << "\n  got:  " << debug(*back);
      EXPECT_EQ(to_sql(*back), text);
    }
  }
}

TEST(Display, GeneratedStatementsRoundTrip) {
  Gen g(99);
  for (int i = 0; i < 1500; ++i) {
    Statement st;
    switch (i % 6) {
      case 0: {
        Query q = g.simple_query(3);
        if (g.pick(2)) {
          OrderByExpr o;
          o.expr = g.expr(2);
          q.order_by.push_back(std::move(o));
        }
        if (g.pick(2)) q.limit = Expr(Literal{Value{ValueKind::Number, "10", ""}});
        if (g.pick(3) == 0) q.locks.push_back(LockClause{});
        st = std::move(q);
        break;
      }
      case 1: {
        InsertStmt s;
        s.table.parts.push_back(g.ident());
        Values v;
        v.rows.push_back({g.expr(2), g.expr(2)});
        Query q;
        q.body = SetExpr(std::move(v));
        s.source = std::move(q);
        if (g.pick(2)) s.returning = std::vector<SelectItem>{SelectItem{}};
        if (s.returning) (*s.returning)[0].kind = SelectItemKind::Wildcard;
        st = std::move(s);
        break;
      }
      case 2: {
        UpdateStmt s;
        s.table.relation.name.parts.push_back(g.ident());
        Assignment a;
        a.targets.push_back(ObjectName{{g.ident()}});
        a.value = g.expr(3);
        s.assignments.push_back(std::move(a));
        if (g.pick(2)) s.selection = g.expr(3);
        st = std::move(s);
        break;
      }
      case 3: {
        DeleteStmt s;
        TableWithJoins t;
        t.relation.name.parts.push_back(g.ident());
        s.from.push_back(std::move(t));
        s.selection = g.expr(3);
        st = std::move(s);
        break;
      }
      case 4: {
        Query q = g.simple_query(2);
        TableWithJoins t;
        t.relation = g.from_item(2);
        q.body->as<Select>()->from.assign(1, std::move(t));
        st = std::move(q);
        break;
      }
      default: {
        // An INSERT, UPDATE or DELETE as the body after WITH.
        Query q;
        With w;
        Cte c;
        c.alias.name = g.ident();
        c.query = g.simple_query(1);
        w.ctes.push_back(std::move(c));
        q.with = std::move(w);
        Statement inner;
        if (g.pick(2)) {
          UpdateStmt u;
          u.table.relation.name.parts.push_back(g.ident());
          Assignment a;
          a.targets.push_back(ObjectName{{g.ident()}});
          a.value = g.expr(2);
          u.assignments.push_back(std::move(a));
          inner = std::move(u);
        } else {
          DeleteStmt d;
          TableWithJoins t;
          t.relation.name.parts.push_back(g.ident());
          d.from.push_back(std::move(t));
          if (g.pick(2)) d.selection = g.expr(2);
          inner = std::move(d);
        }
        q.body = SetExpr(DmlBody{std::move(inner)});
        st = std::move(q);
      }
    }
    std::string text = to_sql(st);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << "\n  " << back.error().message;
    ASSERT_EQ(back->size(), 1u) << text;
    ASSERT_TRUE((*back)[0] == st) << text;
    EXPECT_EQ(to_sql((*back)[0]), text);
  }
}

TEST(Display, QuotingAndSpacingHazards) {
  struct Case {
    Expr e;
    std::string_view text;
  };
  UnaryOp neg_neg{UnaryOperator::Minus, Expr(UnaryOp{UnaryOperator::Minus, Expr(Literal{{ValueKind::Number, "1", ""}})})};
  Case cases[] = {
      {Expr(neg_neg), "- -1"},
      {Expr(Identifier{{"a\"b", '"'}}), "\"a\"\"b\""},
      {Expr(Identifier{{"a`b", '`'}}), "`a``b`"},
      {Expr(Literal{{ValueKind::SingleQuotedString, "it's", ""}}), "'it''s'"},
      {Expr(Literal{{ValueKind::EscapedString, "a'\\\n", ""}}), "E'a\\'\\\\\\n'"},
      {Expr(Literal{{ValueKind::Number, "010", ""}}), "010"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_sql(c.e), c.text);
    auto back = parse_expression(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_TRUE(*back == c.e) << c.text;
  }
}

}  // namespace
}  // namespace sql::syntax
