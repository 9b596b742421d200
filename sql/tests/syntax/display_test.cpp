// Property test of the display: generated trees, displayed and parsed back, are equal.
#include "sql/src/syntax/display.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/parser.h"

namespace sql::syntax {
namespace {

// Builds random syntax trees, displays them as SQL, parses the text and requires the same tree and
// the same text again. The generator works top down with a falling depth. Where an operand binds
// more loosely than its place allows, it puts a parenthesis node into the tree, since the parser
// keeps parentheses as nodes too. The binding strengths are written out here, so they have to
// agree with the parser's. Random draws come from one engine seeded in each generated test, so one
// more draw shifts the trees after it. Two further tests use fixed tables for spellings and
// clauses that random trees do not target.
int bin_prec(BinaryOperator op) {
  switch (op) {
    // A larger number binds tighter. The numbers are compared with each other and with the limits
    // passed to wrap_below, and a limit is often a strength plus one, so two levels that must
    // differ need to be at least 1 apart, as 21, 22 and 23 are.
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
    // The operators not listed, such as Eq, NotEq, Lt, GtEq and Spaceship, share level 20 with
    // BETWEEN and IN in prec. A new operator lands here silently unless it gets a case.
    default: return 20;
  }
}

// How tightly a node holds together when written without parentheses.
int prec(const Expr& e) {
  if (auto* b = e.as<BinaryOp>()) return bin_prec(b->op);
  // NOT sits between AND (10) and IS (17), so NOT a = b negates the whole comparison, while the
  // other unary operators bind like multiplication.
  if (auto* u = e.as<UnaryOp>()) return u->op == UnaryOperator::Not ? 15 : 40;
  if (e.as<IsExpr>() || e.as<IsDistinctFrom>()) return 17;
  if (e.as<Like>()) return 19;
  if (e.as<Between>() || e.as<InList>() || e.as<InSubquery>() || e.as<AnyAllOp>()) return 20;
  if (e.as<AtTimeZone>()) return 41;
  if (e.as<Collate>()) return 42;
  // Only the a::type spelling can be torn apart by a neighbouring operator. The other cast kinds
  // enclose their operand and fall through to 100.
  if (auto* c = e.as<Cast>(); c && c->kind == CastKind::DoubleColon) return 50;
  // Leaves, calls, CASE, subscripts and Nested itself end up here. The highest limit the generator
  // passes is 51, so these are not wrapped.
  return 100;
}

// The parentheses become a Nested node of the expected tree rather than something the display
// adds. For example, a + b has strength 30: as the left operand of a multiplication (limit 40) it
// becomes (a + b), and as the left operand of a minus (limit 30) it stays bare.
Expr wrap_below(Expr e, int min) {
  if (prec(e) >= min) return e;
  return Nested{std::move(e)};
}

// Each method draws from the same engine, so the order of calls decides what is built. Trees are
// made so that the parser can produce them: a combination that its grammar reads differently is
// wrapped, or the fields that the text cannot carry are left empty.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  // When set, the name leaves of expressions become the placeholders ? and $1. Aliases, table
  // names and lambda parameters still come from ident().
  bool placeholders_for_idents = false;

  // Gives 0 to n - 1, so n must be positive: 0 would divide by zero. With n = 2 it serves as a
  // coin toss.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  Ident ident() {
    // The second member is the quote character, 0 for a bare name. The name s"q contains its own
    // quote character, which has to be doubled in the text, and Tab requires that the case of a
    // bare name survives.
    static const Ident kIdents[] = {{"a", 0}, {"b_1", 0}, {"Tab", 0}, {"Q x", '"'}, {"s\"q", '"'}, {"bt", '`'}};
    // The bound has to equal the length of the array above; the same holds for the other picks
    // that index a table.
    return kIdents[pick(6)];
  }

  Value literal() {
    // Numbers are held as text, so 2.50 and 1e3 have to come back with the same characters. There
    // is no negative number, because a leading minus is parsed as a unary operator. The third
    // member carries what the quoting needs, such as the tag t or the triple quote that lets a raw
    // string hold a single one.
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
    // Cases 2 and 3 both reach the default, so half of the leaves are literals.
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
    // The variable-length types get a length each time, Decimal gets precision and scale in about
    // half of the draws, and the other types get no arguments.
    if (t.name == TypeName::Varchar || t.name == TypeName::CharacterVarying) t.args.push_back({ValueKind::Number, "10", ""});
    if (t.name == TypeName::Decimal && pick(2)) {
      t.args.push_back({ValueKind::Number, "10", ""});
      t.args.push_back({ValueKind::Number, "2", ""});
    }
    return t;
  }

  // Passes depth on unchanged, so a caller inside expr must hand over an already reduced depth or
  // the recursion would not end.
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
      // WHERE is drawn only when there is a FROM, so a query without a table has no condition.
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
    // At depth 0 or below only the first three kinds can be drawn. They have no children, which
    // ends the recursion.
    int k = depth <= 0 ? pick(3) : pick(8);
    switch (k) {
      case 0: p.symbol = ident(); return p;
      case 1: p.kind = PatternKind::Start; return p;
      case 2: p.kind = PatternKind::End; return p;
      case 3:
      case 4:
      case 5: {
        static const PatternKind kLists[] = {PatternKind::Concat, PatternKind::Alternation, PatternKind::Permute};
        // Cases 3, 4 and 5 map to entries 0, 1 and 2, so the table and the case labels have to be
        // changed together.
        p.kind = kLists[k - 3];
        for (int i = 0, n = 2 + pick(2); i < n; ++i) {
          // An alternation inside a concatenation needs the group because it binds more loosely: a
          // followed by (b | c) would otherwise read as a b | c. The reverse, a concatenation
          // inside an alternation, needs none.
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
        // Such a cast reaches the enumerators with values 0 to n - 1. An enumerator added to the
        // enum is not generated until the bound is raised, and a bound beyond the last enumerator
        // would make an invalid value.
        p.repeat = static_cast<RepeatKind>(pick(7));
        p.min = static_cast<std::uint32_t>(pick(5));
        // Adding to min keeps max from falling below it, so a range is never reversed, though both
        // ends may be equal.
        p.max = p.min + static_cast<std::uint32_t>(pick(5));
        // A bound that the kind does not write must be 0, since the text cannot carry it and the
        // parsed tree would differ. With min 3 and max 5 drawn, Range keeps both, Exactly keeps 3
        // and 0, and AtMost ends with 0 and 5.
        if (p.repeat != RepeatKind::Exactly && p.repeat != RepeatKind::AtLeast && p.repeat != RepeatKind::Range) p.min = 0;
        if (p.repeat != RepeatKind::AtMost && p.repeat != RepeatKind::Range) p.max = 0;
        p.reluctant = pick(2);
        MatchPattern item = pattern(depth - 1);
        // A quantifier applies only to the element just before it, so a b with a star would repeat
        // b alone. A repeat of a repeat is grouped as well, because a ? after a quantifier reads
        // as its reluctant mark.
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
    // The name is set before the kind is chosen. The two table functions clear it again, and the
    // pattern-matching case hands it to the inner source.
    f.name.parts.push_back(ident());
    switch (pick(5)) {
      case 0: {
        TableFactorDetail& x = f.x();
        if (pick(2)) {
          TableVersion v;
          v.kind = static_cast<TableVersionKind>(pick(3));
          // The AS OF kind keeps its moment in expr, while the other two kinds use an argument
          // list with one argument named timestamp. Filling the member of the wrong kind would
          // lose it in the text.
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
          // Without this draw the method stays at its default, so samples with and without a
          // method name are covered.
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
        // OPENJSON takes its input from exprs and has no table name, so the one drawn above must
        // go.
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
        // The row path goes into exprs, while the PASSING argument goes into pivot_values, a
        // member whose name does not suggest this use.
        x.exprs.push_back(Expr(Literal{Value{ValueKind::SingleQuotedString, "/r", ""}}));
        x.passing_by_value = pick(2);
        ExprWithAlias arg;
        arg.expr = expr(depth);
        if (pick(2)) arg.alias = ident();
        x.pivot_values.push_back(std::move(arg));
        XmlTableColumn c;
        c.name = ident();
        c.for_ordinality = pick(3) == 0;
        // A FOR ORDINALITY column is just a name with those words. A type, path, default or
        // nullability set on it could not be written and would be missing after parsing.
        if (!c.for_ordinality) {
          c.data_type = type();
          if (pick(2)) c.path = Expr(Literal{Value{ValueKind::SingleQuotedString, "@id", ""}});
          if (pick(2)) c.default_ = expr(depth);
          // Three outcomes are possible: not stated, nullable and not nullable. The outer draw
          // decides whether anything is stated.
          if (pick(2)) c.nullable = pick(2) == 0;
        }
        x.xml_columns.push_back(std::move(c));
        break;
      }
      case 3: {
        // The table drawn so far becomes the input of the pattern match. It is moved out first,
        // and f is then replaced by a fresh value, so nothing of the old table stays on the outer
        // item.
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
        // Only these two skip modes name a symbol. For the others skip_to stays empty, as the
        // parser would leave it.
        if (m.after_skip == AfterMatchSkip::ToFirst || m.after_skip == AfterMatchSkip::ToLast) m.skip_to = ident();
        m.pattern = pattern(3);
        if (m.pattern.kind == PatternKind::Group) {
          // The item lives inside m.pattern, so it is moved to a local first; moving it straight
          // into its own owner would overwrite the storage being read. Only one level of grouping
          // is taken off.
          MatchPattern inner = std::move(m.pattern.items[0]);  // PATTERN (...) holds the group's parentheses
          m.pattern = std::move(inner);
        }
        m.define.emplace_back(ident(), expr(depth));
        f.x().match = std::move(m);
        break;
      }
      default: break;  // a plain table
    }
    // The alias goes on the outermost item, so after a pattern match it names the result and the
    // inner source stays without one.
    if (pick(2)) f.alias = TableAlias{ident(), {}};
    return f;
  }

  // x -> x + e or (x, y) -> x + e: a body that starts with a name, as the parser needs.
  Expr lambda(int depth) {
    Lambda l;
    l.parens = pick(2);
    l.params.push_back(ident());
    // A second parameter needs the parentheses: in an argument list, a, b -> a + b would read as
    // the argument a followed by a lambda.
    if (l.parens && pick(2)) l.params.push_back(ident());
    BinaryOp b;
    // Reusing the first parameter gives the body its leading name. It is a plain identifier even
    // when placeholders replace the other name leaves.
    b.left = Expr(Identifier{l.params[0]});
    b.op = BinaryOperator::Plus;
    // The limit is the strength of plus, 30, raised by one as for any right operand, so x + (a -
    // b) keeps its parentheses.
    b.right = wrap_below(expr(depth), 31);
    l.body = Expr(std::move(b));
    return l;
  }

  // A function argument that the parser reads back as written: an arrow whose left operand is
  // a name, (name) or (names) reads as a lambda in this place, so such an argument is nested.
  Expr arg_expr(int depth) {
    Expr e = expr(depth);
    // Walks down the left operands, because the leftmost one begins the text of the argument. In a
    // -> b + c the top node is the plus and the arrow is its left operand, so the arrow is found
    // in the second round and the whole argument becomes (a -> b + c). Right operands do not
    // matter, since they cannot begin the argument.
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
    // Each nested call gets depth - 1, which bounds the tree. Nodes added by wrap_below do not
    // count, so the real nesting can be deeper than depth.
    if (depth <= 0) return leaf();
    int d = depth - 1;
    // Binary operators take three of the 21 numbers to make them more frequent. Number 15 has no
    // case of its own and goes to the default, a parenthesized expression.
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
        // Operators of one level group to the left, hence the stricter limit on the right. For
        // minus (30), a left operand a - b stays bare and gives a - b - c, while a right operand b
        // - c fails the limit 31 and gives a - (b - c). Without that node the text would parse as
        // the left-grouped tree.
        b.right = wrap_below(expr(d), p + 1);
        return b;
      }
      case 3: {
        UnaryOp u;
        static const UnaryOperator kOps[] = {UnaryOperator::Minus, UnaryOperator::Plus, UnaryOperator::Not,
                                             UnaryOperator::BitwiseNot};
        u.op = kOps[pick(4)];
        // NOT accepts a bare comparison (20) but wraps AND (10) and another NOT (15). The other
        // signs wrap a * b (40) but leave a::int (50) bare. The check that follows looks at the
        // displayed text rather than the node type, so it also catches an EXISTS at the far left
        // of a larger operand, such as EXISTS (...) = a.
        Expr operand = wrap_below(expr(d), u.op == UnaryOperator::Not ? 16 : 41);
        // NOT EXISTS (...) reads as one negated EXISTS; the parser never makes NOT over a leading EXISTS.
        if (u.op == UnaryOperator::Not && to_sql(operand).starts_with("EXISTS")) operand = Nested{std::move(operand)};
        u.expr = std::move(operand);
        return u;
      }
      case 4: {
        IsExpr is;
        // The limit equals the strength of IS itself, so one test may directly follow another on
        // the left.
        is.expr = wrap_below(expr(d), 17);
        is.test = static_cast<IsTest>(pick(4));
        is.negated = pick(2);
        return is;
      }
      case 5: {
        Between b;
        b.expr = wrap_below(expr(d), 20);
        b.negated = pick(2);
        // Both bounds must bind tighter than a comparison. An AND inside a bound would otherwise
        // be taken for the one that separates low from high, and a bare comparison or a second
        // BETWEEN in a bound would regroup.
        b.low = wrap_below(expr(d), 21);
        b.high = wrap_below(expr(d), 21);
        return b;
      }
      case 6: {
        InList l;
        l.expr = wrap_below(expr(d), 20);
        l.negated = pick(2);
        // The list has one to three items and is never empty. Commas and parentheses delimit the
        // items, so they need no wrapping.
        for (int i = 0, n = 1 + pick(3); i < n; ++i) l.list.push_back(expr(d));
        return l;
      }
      case 7: {
        Like l;
        l.kind = static_cast<LikeKind>(pick(5));
        l.negated = pick(2);
        l.expr = wrap_below(expr(d), 19);
        // The pattern is one level stricter than the left side, so a LIKE directly inside the
        // pattern is wrapped while one on the left may chain.
        l.pattern = wrap_below(expr(d), 20);
        // Only the plain LIKE kind draws an escape character; the other kinds are built without
        // one.
        if (l.kind == LikeKind::Like && pick(2)) l.escape = Value{ValueKind::SingleQuotedString, "!", ""};
        return l;
      }
      case 8: {
        Cast c;
        c.kind = static_cast<CastKind>(pick(4));
        // With the double colon the operand stands bare on the left, and the limit 50 lets
        // a::int::text chain while -a becomes (-a). The other kinds enclose the operand, so it may
        // be anything.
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
          // One argument in six is a lambda. The others go through arg_expr, so that an arrow
          // operator is not mistaken for a lambda here. Lambdas are generated nowhere else.
          a.arg.expr = pick(6) == 0 ? lambda(d) : arg_expr(d);
          f.args.args.push_back(std::move(a));
        }
        // DISTINCT needs at least one argument to apply to, so an empty call does not get it.
        if (!f.args.args.empty() && pick(4) == 0) f.args.duplicate = DuplicateTreatment::Distinct;
        if (pick(3) == 0) {
          WindowType w;
          WindowSpec spec;
          if (pick(2)) spec.partition_by.push_back(expr(d));
          OrderByExpr o;
          o.expr = expr(d);
          // Leaves the direction unset in half of the draws, since an unstated direction and a
          // written ASC are different trees.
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
        // The negation is a field of the EXISTS node and not a NOT above it, in line with what the
        // parser builds.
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
        // Chooses between the comma spelling and the FROM ... FOR spelling. The tree records which
        // one was used, so the display has to keep it.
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
        // The limit lies just above the cast and arrow level. Without parentheses, a::int[1] would
        // read as a cast to an array type instead of an element of the cast value.
        s.expr = wrap_below(expr(d), 51);
        s.slice = pick(2);
        // A plain subscript must have its index. A slice may lack either bound or both, so forms
        // such as [1:], [:2] and [:] are covered.
        if (!s.slice || pick(2)) s.index = expr(d);
        if (s.slice && pick(2)) s.upper = expr(d);
        return s;
      }
      case 17: {
        Array a;
        a.named = pick(2);
        // Zero to two elements, so the empty array is covered in both spellings.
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
        // At least one field is made, each with or without a name.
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
        // The right side is either a subquery or an ordinary expression. The left operand above
        // uses the comparison limit, 20, so comparisons may chain on that side.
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
  // Two passes with separate fixed seeds, the second with placeholders where names would stand as
  // operands.
  for (bool placeholders : {false, true}) {
    Gen g(placeholders ? 7u : 42u);
    g.placeholders_for_idents = placeholders;
    for (int i = 0; i < 3000; ++i) {
      // Depth cycles through 1 to 5, which mixes small trees that are easy to read on failure with
      // deep ones.
      Expr e = g.expr(1 + i % 5);
      std::string text = to_sql(e);
      auto back = parse_expression(text);
      // Must come before the tree is read, because an error result holds no tree. An ASSERT ends
      // the test at the first bad case, while the EXPECT below lets the loop go on.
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
    // The six forms take turns, 250 rounds each: query, INSERT, UPDATE, DELETE, a query over a
    // special FROM item, and a change statement after WITH.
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
        // The list was made with one default item, whose kind is changed here to give RETURNING *.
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
        // simple_query builds a Select each time, so the pointer is valid here. assign replaces
        // the whole FROM list: whether the query had a table or none, it now has just this item,
        // and a WHERE drawn earlier stays.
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
        // The change statement is packed as a query body, so the outer statement is a query that
        // owns the WITH list.
        q.body = SetExpr(DmlBody{std::move(inner)});
        st = std::move(q);
      }
    }
    std::string text = to_sql(st);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << "\n  " << back.error().message;
    // Parsing yields a list of statements. A size of exactly one shows that the text was not
    // split, and it has to hold before the first element is read.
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
  // Built by hand because the generator wraps a minus under a minus. Displayed without the space,
  // the two signs would start a -- comment and the number would vanish.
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
    // Parses the expected text, not the displayed one, so each direction is checked against the
    // same fixed spelling and a mistake shared by both cannot hide.
    auto back = parse_expression(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_TRUE(*back == c.e) << c.text;
  }
}

// Every clause of every statement kind, parsed from text, is printed exactly so, and the printed
// text parses back to the same tree.
TEST(Display, EveryStatementClausePrintsAsWritten) {
  struct Case {
    std::string_view input;
    // Usually the input with keywords in upper case, but not simply so: rollback work loses its
    // optional word, while privileges, COPY options and the words after SHOW in show create table
    // t keep their case.
    std::string_view printed;
  };
  const Case cases[] = {
      // INSERT, UPDATE, DELETE
      {"insert into table t values (1)", "INSERT INTO TABLE t VALUES (1)"},
      {"insert into t values (1) on conflict on constraint pk do update set a = 1",
       "INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT pk DO UPDATE SET a = 1"},
      {"insert into t (a) values (1) on conflict (a, b) do update set (a, b) = (1, 2) returning a, b",
       "INSERT INTO t (a) VALUES (1) ON CONFLICT (a, b) DO UPDATE SET (a, b) = (1, 2) RETURNING a, b"},
      {"insert into t values (1) returning *", "INSERT INTO t VALUES (1) RETURNING *"},
      {"replace t values (1)", "REPLACE t VALUES (1)"},
      {"insert or abort into t default values", "INSERT OR ABORT INTO t DEFAULT VALUES"},
      {"update t set a = 1 returning a, *", "UPDATE t SET a = 1 RETURNING a, *"},
      {"update t from u, v set a = 1 where x", "UPDATE t FROM u, v SET a = 1 WHERE x"},
      {"update t set a = 1 from u, v returning *", "UPDATE t SET a = 1 FROM u, v RETURNING *"},
      {"update or replace t set a = 1", "UPDATE OR REPLACE t SET a = 1"},
      {"delete t1, t2 from t1 join t2 on true where x", "DELETE t1, t2 FROM t1 JOIN t2 ON TRUE WHERE x"},
      {"delete from t using u, v where t.a = u.a returning *, a",
       "DELETE FROM t USING u, v WHERE t.a = u.a RETURNING *, a"},
      {"delete from t where a order by a desc, b limit 2", "DELETE FROM t WHERE a ORDER BY a DESC, b LIMIT 2"},
      // CREATE TABLE: table options, column options, constraints and their characteristics
      {"create or replace temporary table if not exists t (a int)",
       "CREATE OR REPLACE TEMPORARY TABLE IF NOT EXISTS t (a INT)"},
      {"create table t ()", "CREATE TABLE t ()"},
      {"create table t like u", "CREATE TABLE t LIKE u"},
      {"create table t (a int) without rowid strict", "CREATE TABLE t (a INT) WITHOUT ROWID STRICT"},
      {"create table t (a int) default charset = utf8 auto_increment = 5 collate = utf8_bin",
       "CREATE TABLE t (a INT) DEFAULT CHARSET = utf8 AUTO_INCREMENT = 5 COLLATE = utf8_bin"},
      {"create table t (a int null constraint nn not null constraint d default 1, b int auto_increment, c int autoincrement)",
       "CREATE TABLE t (a INT NULL CONSTRAINT nn NOT NULL CONSTRAINT d DEFAULT 1, b INT AUTO_INCREMENT, c INT AUTOINCREMENT)"},
      {"create table t (a int, constraint fk foreign key (a) references p on delete restrict on update no action deferrable initially deferred)",
       "CREATE TABLE t (a INT, CONSTRAINT fk FOREIGN KEY (a) REFERENCES p ON DELETE RESTRICT ON UPDATE NO ACTION DEFERRABLE INITIALLY DEFERRED)"},
      {"create table t (a int, unique (a) not deferrable initially immediate enforced, index (a), key k (a), spatial index s (a), fulltext index f (a))",
       "CREATE TABLE t (a INT, UNIQUE (a) NOT DEFERRABLE INITIALLY IMMEDIATE ENFORCED, INDEX (a), KEY k (a), SPATIAL INDEX s (a), FULLTEXT INDEX f (a))"},
      {"create table t (a int, constraint c check (a > 0), constraint u unique (a desc))",
       "CREATE TABLE t (a INT, CONSTRAINT c CHECK (a > 0), CONSTRAINT u UNIQUE (a DESC))"},
      {"create table t (a int references p, b int references p (x) on update cascade)",
       "CREATE TABLE t (a INT REFERENCES p, b INT REFERENCES p (x) ON UPDATE CASCADE)"},
      {"create table t (a int generated always as (1), b int generated always as identity (start with 1))",
       "CREATE TABLE t (a INT GENERATED ALWAYS AS (1), b INT GENERATED ALWAYS AS IDENTITY (START WITH 1))"},
      {"create table t (a int identity, b int comment 'it''s')",
       "CREATE TABLE t (a INT IDENTITY, b INT COMMENT 'it''s')"},
      // CREATE INDEX, VIEW, SCHEMA, DATABASE, PROCEDURE
      {"create index concurrently if not exists i on t (a)", "CREATE INDEX CONCURRENTLY IF NOT EXISTS i ON t (a)"},
      {"create unique index on t using hash (a asc nulls last)",
       "CREATE UNIQUE INDEX ON t USING hash (a ASC NULLS LAST)"},
      {"create or alter view v as select 1", "CREATE OR ALTER VIEW v AS SELECT 1"},
      {"create temporary view if not exists v as select 1", "CREATE TEMPORARY VIEW IF NOT EXISTS v AS SELECT 1"},
      {"create or replace materialized view v (a, b) as select 1, 2",
       "CREATE OR REPLACE MATERIALIZED VIEW v (a, b) AS SELECT 1, 2"},
      {"create schema if not exists s", "CREATE SCHEMA IF NOT EXISTS s"},
      {"create database d", "CREATE DATABASE d"},
      {"create procedure p (a int) language sql as select a", "CREATE PROCEDURE p (a INT) LANGUAGE sql AS SELECT a"},
      {"create procedure p as select 1", "CREATE PROCEDURE p AS SELECT 1"},
      {"create procedure p (out a int, in b text) as begin end",
       "CREATE PROCEDURE p (OUT a INT, IN b TEXT) AS BEGIN END"},
      // ALTER TABLE operations
      {"alter table t add column if not exists c int after b", "ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT AFTER b"},
      {"alter table t modify c int first", "ALTER TABLE t MODIFY c INT FIRST"},
      {"alter table t change column a b int after c", "ALTER TABLE t CHANGE COLUMN a b INT AFTER c"},
      {"alter table t alter column c drop not null, alter c drop default",
       "ALTER TABLE t ALTER COLUMN c DROP NOT NULL, ALTER c DROP DEFAULT"},
      {"alter table t alter c set data type int", "ALTER TABLE t ALTER c SET DATA TYPE INT"},
      {"alter table t drop if exists c", "ALTER TABLE t DROP IF EXISTS c"},
      {"alter table t drop column if exists c, d cascade", "ALTER TABLE t DROP COLUMN IF EXISTS c, d CASCADE"},
      {"alter table t drop constraint c cascade", "ALTER TABLE t DROP CONSTRAINT c CASCADE"},
      {"alter table t owner to \"U\"", "ALTER TABLE t OWNER TO \"U\""},
      {"alter table t add constraint fk foreign key (a) references p (b) on delete set null",
       "ALTER TABLE t ADD CONSTRAINT fk FOREIGN KEY (a) REFERENCES p (b) ON DELETE SET NULL"},
      {"alter table t add primary key (a)", "ALTER TABLE t ADD PRIMARY KEY (a)"},
      {"alter table only t rename column a to b, rename to u", "ALTER TABLE ONLY t RENAME COLUMN a TO b, RENAME TO u"},
      // DROP, CALL, SHOW, EXPLAIN
      {"drop temporary table t", "DROP TEMPORARY TABLE t"},
      {"drop table t purge", "DROP TABLE t PURGE"},
      {"drop view if exists v, w restrict", "DROP VIEW IF EXISTS v, w RESTRICT"},
      {"drop index if exists i", "DROP INDEX IF EXISTS i"},
      {"drop sequence s", "DROP SEQUENCE s"},
      {"drop role r", "DROP ROLE r"},
      {"drop stage s", "DROP STAGE s"},
      {"drop stream s", "DROP STREAM s"},
      {"drop database if exists d cascade", "DROP DATABASE IF EXISTS d CASCADE"},
      {"drop procedure p, q cascade", "DROP PROCEDURE p, q CASCADE"},
      {"drop procedure p restrict", "DROP PROCEDURE p RESTRICT"},
      {"drop procedure p(in a int, out b text)", "DROP PROCEDURE p(IN a INT, OUT b TEXT)"},
      {"call s.p()", "CALL s.p()"},
      {"call p(t.*, *)", "CALL p(t.*, *)"},
      {"show terse tables", "SHOW TERSE TABLES"},
      {"show full tables in db where name = 'x'", "SHOW FULL TABLES IN db WHERE name = 'x'"},
      {"show columns from t like 'a%'", "SHOW COLUMNS FROM t LIKE 'a%'"},
      {"show views from db", "SHOW VIEWS FROM db"},
      {"show databases like 'd%'", "SHOW DATABASES LIKE 'd%'"},
      {"show create table t", "SHOW create table t"},
      {"explain verbose select 1", "EXPLAIN VERBOSE SELECT 1"},
      {"explain analyze verbose insert into t values (1)", "EXPLAIN ANALYZE VERBOSE INSERT INTO t VALUES (1)"},
      {"explain table s.t", "EXPLAIN TABLE s.t"},
      {"describe table t", "DESCRIBE TABLE t"},
      {"desc select 1", "DESC SELECT 1"},
      // transactions and session statements
      {"start transaction", "START TRANSACTION"},
      {"start transaction read write, isolation level read uncommitted, isolation level repeatable read",
       "START TRANSACTION READ WRITE, ISOLATION LEVEL READ UNCOMMITTED, ISOLATION LEVEL REPEATABLE READ"},
      {"begin transaction", "BEGIN TRANSACTION"},
      {"begin read only", "BEGIN READ ONLY"},
      {"commit and chain", "COMMIT AND CHAIN"},
      {"end and no chain", "END AND NO CHAIN"},
      {"rollback and chain", "ROLLBACK AND CHAIN"},
      {"rollback to savepoint s", "ROLLBACK TO SAVEPOINT s"},
      {"rollback work", "ROLLBACK"},
      {"use s.db", "USE s.db"},
      {"truncate t", "TRUNCATE t"},
      {"set x = 'a'", "SET x = 'a'"},
      {"set a.b = 1, 2", "SET a.b = 1, 2"},
      {"set x = default", "SET x = default"},
      // MERGE, COPY, GRANT, REVOKE
      {"merge t using s on true when matched then update set a = 1, b = 2",
       "MERGE t USING s ON TRUE WHEN MATCHED THEN UPDATE SET a = 1, b = 2"},
      {"merge into t using s on x when not matched and y then insert (a) values (1) when matched and z then delete",
       "MERGE INTO t USING s ON x WHEN NOT MATCHED AND y THEN INSERT (a) VALUES (1) WHEN MATCHED AND z THEN DELETE"},
      {"merge into t as a using (select 1) as b on a.x = b.x when matched then update set (p, q) = (1, 2)",
       "MERGE INTO t AS a USING (SELECT 1) AS b ON a.x = b.x WHEN MATCHED THEN UPDATE SET (p, q) = (1, 2)"},
      {"copy t to 'out.csv'", "COPY t TO 'out.csv'"},
      {"copy t (a) to stdout with (header)", "COPY t (a) TO STDOUT WITH (header)"},
      {"copy t from 'in.csv' (format csv, delimiter ';')", "COPY t FROM 'in.csv' (format csv, delimiter ';')"},
      {"copy (select 1 union select 2) to 'f'", "COPY (SELECT 1 UNION SELECT 2) TO 'f'"},
      {"copy t from stdin with (null '')", "COPY t FROM STDIN WITH (null '')"},
      {"grant all on schema s to a, b", "GRANT all ON SCHEMA s TO a, b"},
      {"grant insert (a), update (b, c) on table t, u to r", "GRANT insert (a), update (b, c) ON TABLE t, u TO r"},
      {"revoke select on t from r restrict", "REVOKE select ON t FROM r RESTRICT"},
      {"revoke select, insert on t from a, b", "REVOKE select, insert ON t FROM a, b"},
      {"revoke r from u cascade", "REVOKE r FROM u CASCADE"},
      // CREATE FUNCTION, CREATE SEQUENCE, PREPARE, EXECUTE, DEALLOCATE
      {"create temporary function if not exists f() returns int as 'select 1'",
       "CREATE TEMPORARY FUNCTION IF NOT EXISTS f() RETURNS INT AS 'select 1'"},
      {"create function f(in a int, inout b text default 'x') returns text language plpgsql volatile as $body$ begin end $body$",
       "CREATE FUNCTION f(IN a INT, INOUT b TEXT DEFAULT 'x') RETURNS TEXT LANGUAGE plpgsql VOLATILE AS $body$ begin end $body$"},
      {"create function f(a int) returns int stable return a + 1",
       "CREATE FUNCTION f(a INT) RETURNS INT STABLE RETURN a + 1"},
      {"create function f() language sql as 'x'", "CREATE FUNCTION f() LANGUAGE sql AS 'x'"},
      {"create sequence s", "CREATE SEQUENCE s"},
      {"create sequence s as int minvalue 0 maxvalue 10 increment 2 cache 1 cycle",
       "CREATE SEQUENCE s AS INT MINVALUE 0 MAXVALUE 10 INCREMENT 2 CACHE 1 CYCLE"},
      {"create sequence if not exists s start with 1 no minvalue",
       "CREATE SEQUENCE IF NOT EXISTS s START WITH 1 NO MINVALUE"},
      {"prepare q as insert into t values ($1)", "PREPARE q AS INSERT INTO t VALUES ($1)"},
      {"prepare q (int) as update t set a = $1", "PREPARE q (INT) AS UPDATE t SET a = $1"},
      {"execute q ()", "EXECUTE q ()"},
      {"execute q (1, 2, 'x')", "EXECUTE q (1, 2, 'x')"},
      {"deallocate q", "DEALLOCATE q"},
      {"deallocate prepare \"Q\"", "DEALLOCATE PREPARE \"Q\""},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.input);
    ASSERT_TRUE(tree.has_value()) << c.input << "\n  " << tree.error().message;
    ASSERT_EQ(tree->size(), 1u) << c.input;
    std::string printed = to_sql((*tree)[0]);
    // A wrong spelling is reported without stopping, so the steps below still tell whether the
    // printed text at least keeps its meaning.
    EXPECT_EQ(printed, c.printed) << "input: " << c.input;
    // Reads the printed text, not the input, so a clause that the display drops or alters shows up
    // as a different tree.
    auto back = parse(printed);
    ASSERT_TRUE(back.has_value()) << printed << "\n  " << back.error().message;
    ASSERT_EQ(back->size(), 1u) << printed;
    EXPECT_TRUE((*back)[0] == (*tree)[0]) << "the printed text reads back as another tree: " << printed;
  }
}

}  // namespace
}  // namespace sql::syntax
