// Debug notation. Fixed once: refusal messages quote it, so changing a name here changes
// user-visible text.
#include "sql/src/syntax/debug.h"

#include <fmt/format.h>

#include "sql/src/syntax/display.h"

namespace sql::syntax {

namespace {

// Writes syntax tree nodes as a nested, record-like text by appending to one string. The debug
// overloads at the bottom each create a fresh writer, call the method for their node kind and move
// the string out. Inside, expr sends an expression to the matching node overload, and those call
// back into expr and the small helpers for identifiers, values, types and lists. Nested queries
// and parenthesised joins leave this notation and appear as quoted SQL from to_sql. Since output
// is append-only, the order of the calls is the order of the text, and each method must close the
// brackets it opened.
struct D {
  // Indexed by the numeric value of TypeName, so the order here has to follow the enum exactly. A
  // name inserted or moved on one side alone makes later types print under the wrong name, with no
  // compile error.
  static constexpr std::string_view kTypeNames[] = {
      "TinyInt", "SmallInt", "MediumInt", "Int", "Integer", "BigInt", "Int2", "Int4", "Int8", "Int16",
      "Int32", "Int64", "Int128", "Int256", "UInt8", "UInt16", "UInt32", "UInt64", "Float", "Real", "Double",
      "DoublePrecision", "Float4", "Float8", "Float32", "Float64", "Char", "CharVarying", "Varchar",
      "Nvarchar", "Character", "CharacterVarying", "CharLargeObject", "CharacterLargeObject", "Text",
      "String", "TinyText", "MediumText", "LongText", "Clob", "Bool", "Boolean", "Timestamp", "Datetime",
      "Date", "Time", "TimestampNtz", "Interval", "Binary", "Varbinary", "Blob", "TinyBlob", "MediumBlob",
      "LongBlob", "Bytea", "Bytes", "Decimal", "Numeric", "Dec", "BigNumeric", "BigDecimal", "Uuid", "Json",
      "Jsonb", "Bit", "BitVarying", "Array", "Custom", "Struct",
  };

  // Shared by all methods and never cleared, which is why one writer serves one top-level call.
  // Code that needs a piece as a separate string calls a debug overload, which brings its own
  // buffer.
  std::string out;

  void str(std::string_view s) {
    out.push_back('"');
    // The unsigned type matters: with a signed char, bytes of 0x80 and above would be negative,
    // pass the c < 0x20 test and be escaped. As it is, multi-byte UTF-8 text goes through
    // unchanged.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
          else out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  }
  // The quote character is added only when it is non-zero, so a bare word gives Ident("a") and a
  // double-quoted one gives Ident("a", '"'). The two spellings therefore stay distinguishable in
  // the output.
  void ident(const Ident& i) {
    out += "Ident(";
    str(i.value);
    if (i.quote) {
      out += ", '";
      out.push_back(i.quote);
      out.push_back('\'');
    }
    out.push_back(')');
  }
  void name(const ObjectName& n) {
    out += "ObjectName([";
    for (std::size_t k = 0; k < n.parts.size(); ++k) {
      if (k) out += ", ";
      ident(n.parts[k]);
    }
    out += "])";
  }
  void idents(const std::vector<Ident>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      ident(v[k]);
    }
    out.push_back(']');
  }
  // Writes a literal as its kind name around its text. Text goes through str and is escaped,
  // except for Boolean, whose text is written bare, and Null, which carries none.
  void value(const Value& v) {
    switch (v.kind) {
      case ValueKind::Number: out += "Number("; str(v.text); out.push_back(')'); return;
      case ValueKind::SingleQuotedString: out += "SingleQuotedString("; str(v.text); out.push_back(')'); return;
      case ValueKind::EscapedString: out += "EscapedString("; str(v.text); out.push_back(')'); return;
      case ValueKind::NationalString: out += "NationalString("; str(v.text); out.push_back(')'); return;
      case ValueKind::HexString: out += "HexString("; str(v.text); out.push_back(')'); return;
      case ValueKind::ByteString: out += "ByteString("; str(v.text); out.push_back(')'); return;
      case ValueKind::UnicodeString: out += "UnicodeString("; str(v.text); out.push_back(')'); return;
      // The tag is written even when it is empty, as tag: "", so this form has the same two fields
      // each time.
      case ValueKind::DollarQuotedString:
        out += "DollarQuotedString { value: ";
        str(v.text);
        out += ", tag: ";
        str(v.tag);
        out += " }";
        return;
      case ValueKind::Boolean: out += "Boolean(" + v.text + ")"; return;
      case ValueKind::Null: out += "Null"; return;
      case ValueKind::Placeholder: out += "Placeholder("; str(v.text); out.push_back(')'); return;
      case ValueKind::RawString:
        // Both raw string forms share one kind; the stored tag tells them apart. A tag of three
        // single quotes selects the triple form and every other tag the single form.
        out += v.tag == "'''" ? "TripleSingleQuotedRawString(" : "SingleQuotedRawString(";
        str(v.text);
        out.push_back(')');
        return;
    }
  }
  void opt_value(const std::optional<Value>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    value(*v);
    out.push_back(')');
  }
  // Writes a type in one of several shapes: custom names, structs and arrays are handled first and
  // return early, and the rest share the code at the end. Type arguments are written as SQL text
  // through to_sql, not in this notation.
  void data_type(const DataType& t) {
    std::string nm;
    if (t.name == TypeName::Custom) {
      out += "Custom(";
      name(t.custom);
      out += ", [";
      for (std::size_t k = 0; k < t.args.size(); ++k) {
        if (k) out += ", ";
        out += to_sql(t.args[k]);
      }
      out += "])";
      return;
    }
    nm = kTypeNames[static_cast<int>(t.name)];
    if (t.name == TypeName::Struct) {
      out += "Struct";
      // Without parentheses the bare word Struct is the whole output. With them a field list
      // follows, even an empty one, which gives Struct([]).
      if (t.has_parens) {
        out += "([";
        for (std::size_t k = 0; k < t.fields.size(); ++k) {
          if (k) out += ", ";
          out += "StructField { name: ";
          ident(t.fields[k].first);
          out += ", type: ";
          // Field types recurse, so a struct or array inside a struct is written in full. The
          // pointer is dereferenced without a check, so each field must have its type set.
          data_type(*t.fields[k].second);
          out += " }";
        }
        out += "])";
      }
      return;
    }
    if (t.name == TypeName::Array) {
      out += "Array";
      // The element type is optional: an array of Int gives Array(Int), and one with no element
      // type gives just Array.
      if (t.element) {
        out.push_back('(');
        data_type(*t.element);
        out.push_back(')');
      }
      return;
    }
    // Chooses between the two shapes for ordinary types. An unsigned flag or a time zone needs
    // named fields, so Int with argument 11 and unsigned gives Int { args: [11], unsigned: true },
    // while Varchar with argument 10 gives Varchar(10).
    bool fields = t.unsigned_ || t.tz != TimeZoneInfo::None;
    out += nm;
    if (fields) {
      // The args list is written in this shape even when empty, so an unsigned Int without a width
      // gives Int { args: [], unsigned: true }.
      out += " { args: [";
      for (std::size_t k = 0; k < t.args.size(); ++k) {
        if (k) out += ", ";
        out += to_sql(t.args[k]);
      }
      out += "]";
      if (t.unsigned_) out += ", unsigned: true";
      if (t.tz == TimeZoneInfo::WithTimeZone) out += ", time_zone: WithTimeZone";
      else if (t.tz == TimeZoneInfo::WithoutTimeZone) out += ", time_zone: WithoutTimeZone";
      out += " }";
    } else if (!t.args.empty() || t.has_parens) {
      out.push_back('(');
      for (std::size_t k = 0; k < t.args.size(); ++k) {
        if (k) out += ", ";
        out += to_sql(t.args[k]);
      }
      out.push_back(')');
    }
  }
  // Writes a date or time field name in camel case, or quoted and unchanged if it is custom. The
  // loop drops each underscore and lets the next letter stand, lowering the others: DAY_HOUR
  // becomes DayHour.
  void field(const DateTimeField& f) {
    if (f.custom) {
      out += "Custom(";
      str(f.name);
      out.push_back(')');
      return;
    }
    bool up = true;
    for (char c : f.name) {
      if (c == '_') {
        up = true;
        continue;
      }
      // A letter at the start of a word is copied as it is, not raised, so the capitals in the
      // result depend on the stored name being upper case. Adding 32 lowers ASCII capitals; digits
      // and other characters are left alone.
      out.push_back(up ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      up = false;
    }
    // A weekday argument follows in parentheses, so WEEK with a weekday starts as Week( and holds
    // the weekday expression.
    if (f.weekday) {
      out.push_back('(');
      expr(*f.weekday);
      out.push_back(')');
    }
  }
  // The query is rendered as SQL and then quoted as one string, so its inner tree does not appear
  // in this notation. Quotes inside the SQL come out escaped by str.
  void query(const Query& q) {
    out += "Query(";
    str(to_sql(q));
    out.push_back(')');
  }
  // Handles operands that may be absent: a null box gives None. Callers that dereference a box
  // directly with expr(*...) rely on the operand being present, so this is the method to use for
  // an optional one.
  void opt_expr(const Box<Expr>& e) {
    if (!e) {
      out += "None";
      return;
    }
    out += "Some(";
    expr(*e);
    out.push_back(')');
  }
  void exprs(const std::vector<Expr>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      expr(v[k]);
    }
    out.push_back(']');
  }
  void order_bys(const std::vector<OrderByExpr>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      out += "OrderByExpr { expr: ";
      expr(v[k].expr);
      out += ", asc: ";
      // Three states are kept apart: the outer test asks whether a direction was given at all, the
      // inner one which. A missing direction gives None, not Some(true). The same holds for
      // nulls_first below.
      out += v[k].asc ? (*v[k].asc ? "Some(true)" : "Some(false)") : "None";
      out += ", nulls_first: ";
      out += v[k].nulls_first ? (*v[k].nulls_first ? "Some(true)" : "Some(false)") : "None";
      out += " }";
    }
    out.push_back(']');
  }
  void function_arg(const FunctionArg& a) {
    // Writes the argument itself, without the Named or Unnamed wrapper. It is a lambda because
    // both branches below need the same text in the middle of different brackets.
    auto inner = [&] {
      switch (a.arg.kind) {
        case ArgExprKind::Expr: out += "Expr("; expr(a.arg.expr); out.push_back(')'); break;
        case ArgExprKind::Wildcard: out += "Wildcard"; break;
        case ArgExprKind::QualifiedWildcard: out += "QualifiedWildcard("; name(a.arg.qualifier); out.push_back(')'); break;
      }
    };
    if (a.name) {
      out += "Named { name: ";
      ident(*a.name);
      out += ", arg: ";
      inner();
      out += " }";
    } else {
      out += "Unnamed(";
      inner();
      out.push_back(')');
    }
  }
  // Writes a call with its arguments, filter, window and ordering. The fields are present even
  // when unused, as None or an empty list, so a plain call has the same outline as a full one.
  void function(const Function& f) {
    out += "Function { name: ";
    name(f.name);
    out += ", args: ";
    switch (f.args.kind) {
      case FunctionArgsKind::None: out += "None"; break;
      // The kind decides which members of args are read; for Subquery the pointer has to be set,
      // because it is dereferenced unchecked.
      case FunctionArgsKind::Subquery: out += "Subquery("; query(*f.args.subquery); out.push_back(')'); break;
      case FunctionArgsKind::List:
        out += "List { duplicate: ";
        out += f.args.duplicate == DuplicateTreatment::None ? "None"
               : f.args.duplicate == DuplicateTreatment::Distinct ? "Some(Distinct)"
                                                                   : "Some(All)";
        out += ", args: [";
        for (std::size_t k = 0; k < f.args.args.size(); ++k) {
          if (k) out += ", ";
          function_arg(f.args.args[k]);
        }
        out += "] }";
        break;
    }
    out += ", filter: ";
    opt_expr(f.filter);
    out += ", over: ";
    if (!f.over) out += "None";
    else out += "Some(" + (f.over->named ? "Named(" + debug(*f.over->named) + ")" : std::string("Spec(...)")) + ")";
    out += ", within_group: ";
    order_bys(f.within_group);
    out += " }";
  }
  // The Some wrapper is part of each string, so a new action needs its own case with the wrapper
  // included. No stated action gives None, which is different from an explicit NoAction.
  void action(const std::optional<ReferentialAction>& a) {
    if (!a) {
      out += "None";
      return;
    }
    switch (*a) {
      case ReferentialAction::Restrict: out += "Some(Restrict)"; break;
      case ReferentialAction::Cascade: out += "Some(Cascade)"; break;
      case ReferentialAction::SetNull: out += "Some(SetNull)"; break;
      case ReferentialAction::NoAction: out += "Some(NoAction)"; break;
      case ReferentialAction::SetDefault: out += "Some(SetDefault)"; break;
    }
  }
  void opt_ident(const std::optional<Ident>& i) {
    if (!i) {
      out += "None";
      return;
    }
    out += "Some(";
    ident(*i);
    out.push_back(')');
  }

  // The entry point for expressions: binary operators are unrolled here, and the other kinds go to
  // their node overload through std::visit.
  void expr(const Expr& e) {
    // Left-deep operator chains are written without recursion.
    if (const auto* top = e.as<BinaryOp>()) {
      // Collects the chain from the outermost operator down. For a + b + c the spine holds the
      // outer plus, then the inner one, and leftmost ends at a.
      std::vector<const BinaryOp*> spine{top};
      const Expr* leftmost = top->left.get();
      while (leftmost && leftmost->as<BinaryOp>()) {
        spine.push_back(leftmost->as<BinaryOp>());
        leftmost = spine.back()->left.get();
      }
      // The opening text nests from the outside in, so all openings can be written first, one per
      // operator. For a + b + c that is two of them, followed by a.
      for (std::size_t k = 0; k < spine.size(); ++k) out += "BinaryOp { left: ";
      if (leftmost) expr(*leftmost);
      // Walks back from the innermost operator, so each closing part lands after its own left
      // side. In a + b + c the inner plus writes right: b and closes, then the outer one writes
      // right: c and closes.
      for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        out += ", op: " + debug((*it)->op) + ", right: ";
        // Right operands do recurse, so stack use grows with nesting on the right, such as a + (b
        // + (c + d)), but not with the length of a left chain.
        if ((*it)->right) expr(*(*it)->right);
        out += " }";
      }
      return;
    }
    std::visit(
        [&](const auto& n) {
          // Some kinds are held directly and others behind a box, recognised by its get() member
          // and dereferenced here so that one node overload serves both. A directly held kind must
          // not gain a get() member of its own, or it would be taken for a box. A box must not be
          // null.
          if constexpr (requires { n.get(); }) node(*n);  // a boxed node kind
          else node(n);
        },
        e.node);
  }

  void node(const Identifier& n) { out += "Identifier("; ident(n.ident); out.push_back(')'); }
  void node(const CompoundIdentifier& n) { out += "CompoundIdentifier("; idents(n.parts); out.push_back(')'); }
  void node(const Literal& n) { out += "Value("; value(n.value); out.push_back(')'); }
  void node(const TypedString& n) {
    out += "TypedString { data_type: ";
    data_type(n.data_type);
    out += ", value: ";
    value(n.value);
    out += " }";
  }
  void node(const Nested& n) { out += "Nested("; expr(*n.expr); out.push_back(')'); }
  void node(const IsExpr& n) {
    static constexpr std::string_view kNames[] = {"Null", "True", "False", "Unknown", "Normalized"};
    // The output name is joined from two parts: Is or IsNot, then the test. A negated null test
    // gives IsNotNull(...). The table follows the order of the enum behind n.test.
    out += n.negated ? "IsNot" : "Is";
    out += kNames[static_cast<int>(n.test)];
    out.push_back('(');
    expr(*n.expr);
    out.push_back(')');
  }
  void node(const IsDistinctFrom& n) {
    out += n.negated ? "IsNotDistinctFrom(" : "IsDistinctFrom(";
    expr(*n.left);
    out += ", ";
    expr(*n.right);
    out.push_back(')');
  }
  void node(const InList& n) {
    out += "InList { expr: ";
    expr(*n.expr);
    out += ", list: ";
    exprs(n.list);
    out += n.negated ? ", negated: true }" : ", negated: false }";
  }
  void node(const InSubquery& n) {
    out += "InSubquery { expr: ";
    expr(*n.expr);
    out += ", subquery: ";
    query(*n.subquery);
    out += n.negated ? ", negated: true }" : ", negated: false }";
  }
  void node(const Between& n) {
    out += "Between { expr: ";
    expr(*n.expr);
    out += n.negated ? ", negated: true, low: " : ", negated: false, low: ";
    expr(*n.low);
    out += ", high: ";
    expr(*n.high);
    out += " }";
  }
  // expr catches binary operators before the visit, but std::visit still needs an overload for
  // this kind to compile. Wrapping the node in an Expr sends it back to the chain walk there, so
  // the notation exists in one place.
  void node(const BinaryOp& n) { expr(Expr(n)); }
  void node(const UnaryOp& n) {
    out += "UnaryOp { op: " + debug(n.op) + ", expr: ";
    expr(*n.expr);
    out += " }";
  }
  // The pattern-matching operators share one outline, and only the leading name varies with the
  // kind. The table has to keep the order of that enum.
  void node(const Like& n) {
    static constexpr std::string_view kNames[] = {"Like", "ILike", "SimilarTo", "RLike", "Regexp"};
    out += kNames[static_cast<int>(n.kind)];
    out += n.negated ? " { negated: true" : " { negated: false";
    out += n.any ? ", any: true, expr: " : ", any: false, expr: ";
    expr(*n.expr);
    out += ", pattern: ";
    expr(*n.pattern);
    out += ", escape_char: ";
    opt_value(n.escape);
    out += " }";
  }
  void node(const Cast& n) {
    // Keeps the different spellings of a cast apart, although they share the same fields; indexed
    // by the kind, so the order matters.
    static constexpr std::string_view kNames[] = {"Cast", "TryCast", "SafeCast", "DoubleColon"};
    out += "Cast { kind: ";
    out += kNames[static_cast<int>(n.kind)];
    out += ", expr: ";
    expr(*n.expr);
    out += ", data_type: ";
    data_type(n.data_type);
    out += ", format: ";
    opt_value(n.format);
    out += " }";
  }
  void node(const AtTimeZone& n) {
    out += "AtTimeZone { timestamp: ";
    expr(*n.timestamp);
    out += ", time_zone: ";
    expr(*n.time_zone);
    out += " }";
  }
  void node(const Extract& n) {
    out += "Extract { field: ";
    field(n.field);
    out += ", expr: ";
    expr(*n.expr);
    out += " }";
  }
  void node(const CeilFloor& n) {
    out += n.ceil ? "Ceil { expr: " : "Floor { expr: ";
    expr(*n.expr);
    out += ", field: ";
    // A date field takes precedence over a scale if both are set. With neither, NoDateTime is
    // written, so the field entry is never blank.
    if (n.to_field) {
      out += "DateTimeField(";
      field(*n.to_field);
      out.push_back(')');
    } else if (n.scale) {
      out += "Scale(";
      value(*n.scale);
      out.push_back(')');
    } else {
      out += "NoDateTime";
    }
    out += " }";
  }
  void node(const Position& n) {
    out += "Position { expr: ";
    expr(*n.expr);
    out += ", in: ";
    expr(*n.in);
    out += " }";
  }
  void node(const Substring& n) {
    out += "Substring { expr: ";
    expr(*n.expr);
    out += ", substring_from: ";
    opt_expr(n.from);
    out += ", substring_for: ";
    opt_expr(n.for_);
    // The comma form of the call is marked special: true, which separates it from the FROM and FOR
    // spelling when the operands are the same.
    out += n.comma ? ", special: true }" : ", special: false }";
  }
  void node(const Trim& n) {
    // The entries already contain their Some(...) wrapper, with None at index 0 for a call that
    // names no side. They are indexed by n.where and follow its order.
    static constexpr std::string_view kWhere[] = {"None", "Some(Both)", "Some(Leading)", "Some(Trailing)"};
    out += "Trim { expr: ";
    expr(*n.expr);
    out += ", trim_where: ";
    out += kWhere[static_cast<int>(n.where)];
    out += ", trim_what: ";
    opt_expr(n.what);
    out += ", trim_characters: ";
    // An empty list stands for no characters, so it gives None; Some([]) cannot occur here.
    if (n.characters.empty()) out += "None";
    else {
      out += "Some(";
      exprs(n.characters);
      out.push_back(')');
    }
    out += " }";
  }
  void node(const Collate& n) {
    out += "Collate { expr: ";
    expr(*n.expr);
    out += ", collation: ";
    name(n.collation);
    out += " }";
  }
  void node(const FunctionCall& n) { out += "Function("; function(n.func); out.push_back(')'); }
  void node(const Case& n) {
    out += "Case { operand: ";
    opt_expr(n.operand);
    out += ", conditions: [";
    for (std::size_t k = 0; k < n.conditions.size(); ++k) {
      if (k) out += ", ";
      out += "CaseWhen { condition: ";
      expr(n.conditions[k].condition);
      out += ", result: ";
      expr(n.conditions[k].result);
      out += " }";
    }
    out += "], else_result: ";
    opt_expr(n.else_result);
    out += " }";
  }
  void node(const Exists& n) {
    out += "Exists { subquery: ";
    query(*n.subquery);
    out += n.negated ? ", negated: true }" : ", negated: false }";
  }
  void node(const Subquery& n) { out += "Subquery("; query(*n.query); out.push_back(')'); }
  void node(const Interval& n) {
    out += "Interval(Interval { value: ";
    expr(*n.value);
    out += ", leading_field: ";
    if (n.leading_field) {
      out += "Some(";
      field(*n.leading_field);
      out.push_back(')');
    } else {
      out += "None";
    }
    out += ", last_field: ";
    if (n.last_field) {
      out += "Some(";
      field(*n.last_field);
      out.push_back(')');
    } else {
      out += "None";
    }
    out += " })";
  }
  void node(const Tuple& n) { out += "Tuple("; exprs(n.items); out.push_back(')'); }
  void node(const Grouping& n) {
    // Rollup and Cube are tested by name and any other kind is written as GroupingSets, so a newly
    // added kind would print as that until it is given a branch.
    out += n.kind == GroupingKind::Rollup ? "Rollup([" : n.kind == GroupingKind::Cube ? "Cube([" : "GroupingSets([";
    for (std::size_t k = 0; k < n.sets.size(); ++k) {
      if (k) out += ", ";
      // Each set is a list of its own, so two sets (a, b) and (c) give two bracketed lists inside
      // the outer one.
      exprs(n.sets[k]);
    }
    out += "])";
  }
  void node(const Subscript& n) {
    out += "Subscript { expr: ";
    expr(*n.expr);
    // A plain index needs n.index to be set. In a slice the same member is the lower bound, and
    // both bounds may be missing: x[:2] has lower_bound: None and an upper bound of 2.
    if (!n.slice) {
      out += ", subscript: Index { index: ";
      expr(*n.index);
      out += " } }";
      return;
    }
    out += ", subscript: Slice { lower_bound: ";
    opt_expr(n.index);
    out += ", upper_bound: ";
    opt_expr(n.upper);
    out += " } }";
  }
  void node(const Array& n) {
    out += "Array(Array { elem: ";
    exprs(n.elem);
    out += n.named ? ", named: true })" : ", named: false })";
  }
  void node(const Struct& n) {
    out += "Struct { values: [";
    for (std::size_t k = 0; k < n.fields.size(); ++k) {
      if (k) out += ", ";
      // Only fields with a name get the Named wrapper; the others are written as the bare
      // expression, so both sorts can mix in one list.
      if (n.fields[k].name) {
        out += "Named { expr: ";
        expr(*n.fields[k].value);
        out += ", name: ";
        ident(*n.fields[k].name);
        out += " }";
      } else {
        expr(*n.fields[k].value);
      }
    }
    out += "] }";
  }
  void node(const Map& n) {
    // One node covers two notations, and map_keyword picks the opening, the entry name and the
    // closing. The opening and closing strings must change together: the Map form has one more
    // brace to close than Dictionary.
    out += n.map_keyword ? "Map(Map { entries: [" : "Dictionary([";
    for (std::size_t k = 0; k < n.entries.size(); ++k) {
      if (k) out += ", ";
      out += n.map_keyword ? "MapEntry { key: " : "DictionaryField { key: ";
      expr(*n.entries[k].key);
      out += ", value: ";
      expr(*n.entries[k].value);
      out += " }";
    }
    out += n.map_keyword ? "] })" : "])";
  }
  void node(const CompositeAccess& n) {
    out += "CompositeAccess { expr: ";
    expr(*n.expr);
    out += ", key: ";
    ident(n.key);
    out += " }";
  }
  void node(const AnyAllOp& n) {
    out += n.quantifier == Quantifier::All ? "AllOp { left: " : "AnyOp { left: ";
    expr(*n.left);
    out += ", compare_op: " + debug(n.op) + ", right: ";
    expr(*n.right);
    // ANY and SOME share the AnyOp name, and is_some records which word was used. AllOp has no
    // such field.
    if (n.quantifier != Quantifier::All) out += n.quantifier == Quantifier::Some ? ", is_some: true" : ", is_some: false";
    out += " }";
  }
  void node(const InUnnest& n) {
    out += "InUnnest { expr: ";
    expr(*n.expr);
    out += ", array_expr: ";
    expr(*n.array_expr);
    out += n.negated ? ", negated: true }" : ", negated: false }";
  }
  void node(const Convert& n) {
    out += "Convert { expr: ";
    expr(*n.expr);
    out += ", data_type: ";
    if (n.data_type) {
      out += "Some(";
      data_type(*n.data_type);
      out.push_back(')');
    } else {
      out += "None";
    }
    out += ", charset: ";
    if (n.charset) {
      out += "Some(";
      name(*n.charset);
      out.push_back(')');
    } else {
      out += "None";
    }
    out += " }";
  }
  void node(const Overlay& n) {
    out += "Overlay { expr: ";
    expr(*n.expr);
    out += ", overlay_what: ";
    expr(*n.what);
    out += ", overlay_from: ";
    expr(*n.from);
    out += ", overlay_for: ";
    opt_expr(n.for_);
    out += " }";
  }
  void node(const MatchAgainst& n) {
    out += "MatchAgainst { columns: [";
    for (std::size_t k = 0; k < n.columns.size(); ++k) {
      if (k) out += ", ";
      name(n.columns[k]);
    }
    out += "], match_value: ";
    value(n.value);
    out += ", opt_search_modifier: ";
    // The modifier is written under longer names than the enum uses, so the text cannot be derived
    // from the enumerators. Both forms of query expansion, with and without natural language mode,
    // keep separate names.
    switch (n.modifier) {
      case SearchModifier::None: out += "None"; break;
      case SearchModifier::NaturalLanguage: out += "Some(InNaturalLanguageMode)"; break;
      case SearchModifier::NaturalLanguageWithQueryExpansion: out += "Some(InNaturalLanguageModeWithQueryExpansion)"; break;
      case SearchModifier::Boolean: out += "Some(InBooleanMode)"; break;
      case SearchModifier::WithQueryExpansion: out += "Some(WithQueryExpansion)"; break;
    }
    out += " }";
  }
  void node(const IntroducedString& n) {
    out += "IntroducedString { introducer: ";
    str(n.introducer);
    out += ", value: ";
    value(n.value);
    out += " }";
  }
  void node(const MemberOf& n) {
    out += "MemberOf { value: ";
    expr(*n.value);
    out += ", array: ";
    expr(*n.array);
    out += " }";
  }
  void node(const Prior& n) {
    out += "Prior(";
    expr(*n.expr);
    out.push_back(')');
  }
  void node(const OuterJoinMarker& n) {
    out += "OuterJoin(";
    expr(*n.expr);
    out.push_back(')');
  }
  void node(const Lambda& n) {
    out += "Lambda(LambdaFunction { params: ";
    // The choice follows the parentheses, not the number of parameters: (x) gives Many with a
    // one-element list, while a bare x gives One. The One form writes only the first parameter,
    // and the check avoids reading from an empty list.
    if (n.parens) {
      out += "Many(";
      idents(n.params);
      out.push_back(')');
    } else {
      out += "One(";
      if (!n.params.empty()) ident(n.params[0]);
      out.push_back(')');
    }
    out += ", body: ";
    expr(*n.body);
    out += " })";
  }
  void exprs_with_alias(const std::vector<ExprWithAlias>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      out += "ExprWithAlias { expr: ";
      expr(v[k].expr);
      out += ", alias: ";
      opt_ident(v[k].alias);
      out += " }";
    }
    out.push_back(']');
  }

  // Writes one column option, reading just the members that belong to its kind. Kinds that
  // dereference o.expr, such as Default and Check, need it set; Generated and Ephemeral go through
  // opt_expr and accept a missing expression.
  void column_option(const ColumnOption& o) {
    switch (o.kind) {
      case ColumnOptionKind::Null: out += "Null"; break;
      case ColumnOptionKind::NotNull: out += "NotNull"; break;
      case ColumnOptionKind::Default: out += "Default("; expr(*o.expr); out.push_back(')'); break;
      case ColumnOptionKind::PrimaryKey: out += "PrimaryKey"; break;
      case ColumnOptionKind::Unique: out += "Unique"; break;
      case ColumnOptionKind::References:
        out += "ForeignKey { foreign_table: ";
        name(o.foreign_table);
        out += ", referred_columns: ";
        idents(o.referred_columns);
        out += ", on_delete: ";
        action(o.on_delete);
        out += ", on_update: ";
        action(o.on_update);
        out += " }";
        break;
      case ColumnOptionKind::Check: out += "Check("; expr(*o.expr); out.push_back(')'); break;
      case ColumnOptionKind::DialectSpecific: out += "DialectSpecific(["; str(o.word); out += "])"; break;
      case ColumnOptionKind::Generated:
        out += "Generated { generated_as: ";
        // The two identity kinds are tested first and every other kind is written as ExpStored.
        // Whether the value is stored shows in the separate stored field below, not in this name.
        out += o.generated == GeneratedKind::AlwaysIdentity     ? "Always"
               : o.generated == GeneratedKind::ByDefaultIdentity ? "ByDefault"
                                                                  : "ExpStored";
        out += ", generation_expr: ";
        opt_expr(o.expr);
        out += o.stored ? ", stored: true }" : ", stored: false }";
        break;
      case ColumnOptionKind::Comment: out += "Comment("; str(o.word); out.push_back(')'); break;
      case ColumnOptionKind::OnUpdate: out += "OnUpdate("; expr(*o.expr); out.push_back(')'); break;
      case ColumnOptionKind::Collation: out += "Collation("; name(o.name); out.push_back(')'); break;
      case ColumnOptionKind::CharacterSet: out += "CharacterSet("; name(o.name); out.push_back(')'); break;
      case ColumnOptionKind::Materialized: out += "Materialized("; expr(*o.expr); out.push_back(')'); break;
      case ColumnOptionKind::Alias: out += "Alias("; expr(*o.expr); out.push_back(')'); break;
      case ColumnOptionKind::Ephemeral: out += "Ephemeral("; opt_expr(o.expr); out.push_back(')'); break;
      case ColumnOptionKind::Identity:
        out += "Identity(";
        // Seed and increment are written only as a pair. Any argument count other than two gives
        // Identity(None).
        if (o.args.size() == 2) {
          out += "Some(IdentityParameters { seed: ";
          expr(o.args[0]);
          out += ", increment: ";
          expr(o.args[1]);
          out += " })";
        } else {
          out += "None";
        }
        out.push_back(')');
        break;
      case ColumnOptionKind::Srid: out += "Srid("; expr(*o.expr); out.push_back(')'); break;
      case ColumnOptionKind::Options: out += "Options("; exprs(o.args); out.push_back(')'); break;
    }
  }
  void table_constraint(const TableConstraint& c) {
    // Indexed by the constraint kind, so the order follows that enum. The name comes first for all
    // kinds, and the switch below adds the fields that differ.
    static constexpr std::string_view kNames[] = {"Unique", "PrimaryKey", "ForeignKey", "Check",
                                                  "Index", "Key", "Fulltext", "Spatial"};
    out += kNames[static_cast<int>(c.kind)];
    out += " { name: ";
    opt_ident(c.name);
    switch (c.kind) {
      case TableConstraintKind::ForeignKey:
        out += ", columns: ";
        // Foreign keys keep their columns as plain identifiers in fk_columns, whereas the default
        // branch reads c.columns, whose entries are full ordering expressions. An index on a thus
        // lists an OrderByExpr around a, not just the identifier.
        idents(c.fk_columns);
        out += ", foreign_table: ";
        name(c.foreign_table);
        out += ", referred_columns: ";
        idents(c.referred_columns);
        out += ", on_delete: ";
        action(c.on_delete);
        out += ", on_update: ";
        action(c.on_update);
        break;
      case TableConstraintKind::Check:
        out += ", expr: ";
        expr(*c.check);
        break;
      default:
        out += ", columns: ";
        order_bys(c.columns);
    }
    out += " }";
  }
  void column_def(const ColumnDef& c) {
    out += "ColumnDef { name: ";
    ident(c.name);
    out += ", data_type: ";
    data_type(c.data_type);
    out += ", options: [";
    for (std::size_t k = 0; k < c.options.size(); ++k) {
      if (k) out += ", ";
      // Only the option member of each entry is written; anything else the entry holds does not
      // appear.
      column_option(c.options[k].option);
    }
    out += "] }";
  }
  // Writes one ALTER TABLE action. The kinds reuse the same few members, and the meaning of
  // op.names depends on the kind: a list of columns to drop, a single target, or an old and new
  // name pair.
  void alter_op(const AlterTableOperation& op) {
    switch (op.kind) {
      case AlterTableOpKind::AddColumn: out += "AddColumn { column_def: "; column_def(op.column_def); out += " }"; break;
      case AlterTableOpKind::DropColumn: out += "DropColumn { column_names: "; idents(op.names); out += " }"; break;
      case AlterTableOpKind::RenameColumn:
        out += "RenameColumn { old_column_name: ";
        // Position 0 holds the old name and position 1 the new one. at() throws std::out_of_range
        // if an entry is absent, instead of reading past the end of the vector.
        ident(op.names.at(0));
        out += ", new_column_name: ";
        ident(op.names.at(1));
        out += " }";
        break;
      case AlterTableOpKind::RenameTable: out += "RenameTable { table_name: "; name(op.new_table); out += " }"; break;
      case AlterTableOpKind::ModifyColumn:
        out += "ModifyColumn { col_name: ";
        // Here the target column comes from the column definition, while ChangeColumn takes its
        // old name from op.names and only the new name from the definition.
        ident(op.column_def.name);
        out += ", data_type: ";
        data_type(op.column_def.data_type);
        out += ", options: [";
        for (std::size_t k = 0; k < op.column_def.options.size(); ++k) {
          if (k) out += ", ";
          column_option(op.column_def.options[k].option);
        }
        out += "] }";
        break;
      case AlterTableOpKind::ChangeColumn:
        out += "ChangeColumn { old_name: ";
        ident(op.names.at(0));
        out += ", new_name: ";
        ident(op.column_def.name);
        out += ", data_type: ";
        data_type(op.column_def.data_type);
        out += " }";
        break;
      case AlterTableOpKind::AlterColumn: {
        out += "AlterColumn { column_name: ";
        ident(op.names.at(0));
        out += ", op: ";
        switch (op.alter) {
          case AlterColumnOpKind::SetNotNull: out += "SetNotNull"; break;
          case AlterColumnOpKind::DropNotNull: out += "DropNotNull"; break;
          // SetDefault needs op.expr and dereferences it. SetDataType below reuses the same member
          // for its optional USING expression, where a null gives using: None.
          case AlterColumnOpKind::SetDefault: out += "SetDefault { value: "; expr(*op.expr); out += " }"; break;
          case AlterColumnOpKind::DropDefault: out += "DropDefault"; break;
          case AlterColumnOpKind::SetDataType:
            out += "SetDataType { data_type: ";
            data_type(op.column_def.data_type);
            out += ", using: ";
            opt_expr(op.expr);
            out += " }";
            break;
        }
        out += " }";
        break;
      }
      case AlterTableOpKind::AddConstraint: out += "AddConstraint("; table_constraint(op.constraint); out.push_back(')'); break;
      case AlterTableOpKind::OwnerTo: out += "OwnerTo { new_owner: "; ident(op.names.at(0)); out += " }"; break;
      case AlterTableOpKind::DropConstraint:
        out += "DropConstraint { name: ";
        ident(op.names.at(0));
        out += op.if_exists ? ", if_exists: true }" : ", if_exists: false }";
        break;
    }
  }
  void constraint(const JoinConstraint& c) {
    switch (c.kind) {
      case JoinConstraintKind::None: out += "None"; break;
      // The condition pointer is read only for the On kind and must be set there; Using reads a
      // column list instead.
      case JoinConstraintKind::On: out += "On("; expr(*c.on); out.push_back(')'); break;
      case JoinConstraintKind::Using: out += "Using("; idents(c.using_); out.push_back(')'); break;
      case JoinConstraintKind::Natural: out += "Natural"; break;
    }
  }
  void args_list(const std::vector<FunctionArg>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      function_arg(v[k]);
    }
    out.push_back(']');
  }
  // Writes one item of a FROM clause. Common parts come from the factor and the rarer ones from
  // its detail x, and several detail members serve more than one kind, so which of them are
  // meaningful depends on f.kind.
  void table_factor(const TableFactor& f) {
    const TableFactorDetail& x = f.x();
    // Starts with a comma because it continues a record that is already open. Kinds that end with
    // the alias call it last; a plain table calls it right after the name.
    auto alias = [&] {
      out += ", alias: ";
      if (!f.alias) {
        out += "None";
        return;
      }
      out += "Some(TableAlias { name: ";
      ident(f.alias->name);
      out += ", columns: ";
      idents(f.alias->columns);
      out += " })";
    };
    switch (f.kind) {
      case TableFactorKind::Table:
        out += "Table { name: ";
        name(f.name);
        alias();
        out += ", args: ";
        // A missing argument list differs from an empty one: t gives None and t() gives Some([]).
        if (!x.args) out += "None";
        else {
          out += "Some(";
          args_list(*x.args);
          out.push_back(')');
        }
        // Time travel, hints and sampling only when written, so the plain form stays short.
        if (x.version) {
          out += ", version: ";
          switch (x.version->kind) {
            case TableVersionKind::ForSystemTimeAsOf:
              out += "ForSystemTimeAsOf(";
              expr(*x.version->expr);
              out.push_back(')');
              break;
            case TableVersionKind::At:
            case TableVersionKind::Before:
              // At and Before have the same payload, an argument list, so one branch serves both
              // and only the name is chosen here. The system time form uses a single expression
              // instead, which must be set.
              out += x.version->kind == TableVersionKind::At ? "At(" : "Before(";
              args_list(x.version->args);
              out.push_back(')');
              break;
          }
        }
        // This tests whether a hint list was given, not whether it has entries, so an empty one
        // still prints as with_hints: []. Index hints below are tested by emptiness and then left
        // out altogether.
        if (x.hints) {
          out += ", with_hints: ";
          exprs(*x.hints);
        }
        if (!x.index_hints.empty()) {
          out += ", index_hints: [";
          for (std::size_t k = 0; k < x.index_hints.size(); ++k) {
            const IndexHint& h = x.index_hints[k];
            if (k) out += ", ";
            out += "IndexHint { hint_type: ";
            out += h.type == IndexHintType::Use ? "Use" : h.type == IndexHintType::Ignore ? "Ignore" : "Force";
            out += h.key_word ? ", index_type: Key" : ", index_type: Index";
            out += ", for_clause: ";
            // Three values are tested and the last branch takes the rest, so a further enum value
            // would print as GroupBy. The hint type above ends in Force in the same way.
            out += h.for_ == IndexHintFor::None      ? "None"
                   : h.for_ == IndexHintFor::Join    ? "Some(Join)"
                   : h.for_ == IndexHintFor::OrderBy ? "Some(OrderBy)"
                                                     : "Some(GroupBy)";
            out += ", index_names: ";
            idents(h.names);
            out += " }";
          }
          out.push_back(']');
        }
        if (x.sample) {
          out += ", sample: TableSample { method: ";
          // The method is a plain string and an empty one means none was named. The quantity has
          // no such fallback: it is dereferenced and has to be present, while the seed may be
          // null.
          if (x.sample->method.empty()) out += "None";
          else {
            out += "Some(";
            str(x.sample->method);
            out.push_back(')');
          }
          out += ", quantity: ";
          expr(*x.sample->quantity);
          out += x.sample->unit == SampleUnit::Percent ? ", unit: Some(Percent)"
                 : x.sample->unit == SampleUnit::Rows  ? ", unit: Some(Rows)"
                                                       : ", unit: None";
          out += ", seed: ";
          opt_expr(x.sample->seed);
          out += " }";
        }
        out += " }";
        break;
      case TableFactorKind::Derived:
        out += f.lateral ? "Derived { lateral: true, subquery: " : "Derived { lateral: false, subquery: ";
        query(*f.subquery);
        alias();
        out += " }";
        break;
      case TableFactorKind::NestedJoin:
        out += "NestedJoin { table_with_joins: ";
        // Like a nested query, the join tree is written as one quoted SQL string rather than node
        // by node.
        str(to_sql(*x.nested));
        alias();
        out += " }";
        break;
      case TableFactorKind::Unnest:
        // The alias comes first in this record, so the shared lambda, which begins with a comma,
        // cannot be used and the text is spelled out here.
        out += "UNNEST { alias: ";
        if (!f.alias) out += "None";
        else {
          out += "Some(TableAlias { name: ";
          ident(f.alias->name);
          out += ", columns: ";
          idents(f.alias->columns);
          out += " })";
        }
        out += ", array_exprs: ";
        exprs(x.exprs);
        out += x.with_offset ? ", with_offset: true" : ", with_offset: false";
        out += ", with_offset_alias: ";
        opt_ident(x.offset_alias);
        out += x.with_ordinality ? ", with_ordinality: true }" : ", with_ordinality: false }";
        break;
      case TableFactorKind::JsonTable:
        out += "JsonTable { json_expr: ";
        // The JSON source is the first entry of the general expression list. If the list is empty
        // nothing follows the label, so the check prevents a bad access at the price of a blank
        // field.
        if (!x.exprs.empty()) expr(x.exprs[0]);
        out += ", json_path: ";
        if (x.json_path) value(*x.json_path);
        out += ", columns: [";
        for (std::size_t k = 0; k < x.json_columns.size(); ++k) {
          const JsonTableColumn& c = x.json_columns[k];
          if (k) out += ", ";
          // An ordinality column has only a name. Every other column is written with its type and
          // path, and the path appears as a full value with its literal kind.
          if (c.for_ordinality) {
            out += "ForOrdinality(";
            ident(c.name);
            out.push_back(')');
          } else {
            out += "Named(JsonTableNamedColumn { name: ";
            ident(c.name);
            out += ", type: ";
            data_type(c.data_type);
            out += ", path: ";
            value(c.path);
            out += " })";
          }
        }
        out.push_back(']');
        alias();
        out += " }";
        break;
      case TableFactorKind::OpenJson:
        out += "OpenJsonTable { json_expr: ";
        if (!x.exprs.empty()) expr(x.exprs[0]);
        out += ", json_path: ";
        opt_value(x.json_path);
        out += ", columns: [";
        for (std::size_t k = 0; k < x.json_columns.size(); ++k) {
          const JsonTableColumn& c = x.json_columns[k];
          if (k) out += ", ";
          out += "OpenJsonTableColumn { name: ";
          ident(c.name);
          out += ", type: ";
          data_type(c.data_type);
          out += ", path: ";
          // A path of kind Null means that the column has none. Otherwise only the text is quoted,
          // without the literal kind that JsonTable shows, so a path $.a gives Some("$.a").
          if (c.path.kind == ValueKind::Null) out += "None";
          else {
            out += "Some(";
            str(c.path.text);
            out.push_back(')');
          }
          out += c.as_json ? ", as_json: true }" : ", as_json: false }";
        }
        out.push_back(']');
        alias();
        out += " }";
        break;
      case TableFactorKind::XmlTable:
        out += "XmlTable { row_expression: ";
        if (!x.exprs.empty()) expr(x.exprs[0]);
        out += ", passing: XmlPassingClause { by_value: ";
        out += x.passing_by_value ? "true" : "false";
        out += ", arguments: ";
        // The PASSING arguments are kept in pivot_values, the same member that holds the value
        // list of a pivot. Changing its type or meaning affects both kinds.
        exprs_with_alias(x.pivot_values);
        out += " }, columns: [";
        for (std::size_t k = 0; k < x.xml_columns.size(); ++k) {
          const XmlTableColumn& c = x.xml_columns[k];
          if (k) out += ", ";
          out += "XmlTableColumn { name: ";
          ident(c.name);
          // An ordinality column closes its record here with a single brace and skips the rest.
          // The other path opens a nested NamedInfo record and therefore ends with two.
          if (c.for_ordinality) {
            out += ", option: ForOrdinality }";
            continue;
          }
          out += ", option: NamedInfo { type: ";
          data_type(c.data_type);
          out += ", path: ";
          opt_expr(c.path);
          out += ", default: ";
          opt_expr(c.default_);
          out += ", nullable: ";
          // Three states again: nothing stated, explicitly nullable, explicitly not nullable. The
          // outer test must come first, since an empty optional may not be dereferenced.
          out += !c.nullable ? "None" : *c.nullable ? "Some(true)" : "Some(false)";
          out += " } }";
        }
        out.push_back(']');
        alias();
        out += " }";
        break;
      case TableFactorKind::Pivot:
        out += "Pivot { table: ";
        // The source is itself a table factor, so a pivot over an unpivot, for instance, nests in
        // the output. It must be set; the recursion ends at a kind without a source.
        table_factor(*x.source);
        out += ", aggregate_functions: ";
        exprs_with_alias(x.aggregates);
        out += ", value_column: ";
        idents(x.pivot_columns);
        out += ", value_source: List(";
        exprs_with_alias(x.pivot_values);
        out.push_back(')');
        alias();
        out += " }";
        break;
      case TableFactorKind::Unpivot:
        out += "Unpivot { table: ";
        table_factor(*x.source);
        out += ", value: ";
        ident(x.value_name);
        out += ", name: ";
        ident(x.name_name);
        out += ", columns: ";
        idents(x.pivot_columns);
        alias();
        out += " }";
        break;
      case TableFactorKind::MatchRecognize:
        out += "MatchRecognize { table: ";
        table_factor(*x.source);
        if (x.match) match_recognize(*x.match);
        alias();
        out += " }";
        break;
    }
  }
  // Appends to the record opened by table_factor, hence the leading comma and no closing brace:
  // the caller still adds the alias and closes it.
  void match_recognize(const MatchRecognize& m) {
    out += ", partition_by: ";
    exprs(m.partition_by);
    out += ", order_by: ";
    order_bys(m.order_by);
    out += ", measures: [";
    for (std::size_t k = 0; k < m.measures.size(); ++k) {
      if (k) out += ", ";
      out += "Measure { expr: ";
      expr(m.measures[k].expr);
      out += ", alias: ";
      // A measure without an alias leaves the text after the label empty instead of writing None.
      if (m.measures[k].alias) ident(*m.measures[k].alias);
      out += " }";
    }
    // Each entry holds the complete nested text, including the handling of empty or unmatched
    // rows, so one index covers both choices. The order follows the enum of rows_per_match.
    static constexpr std::string_view kRows[] = {"None",
                                                 "Some(OneRow)",
                                                 "Some(AllRows(None))",
                                                 "Some(AllRows(Some(ShowEmptyMatches)))",
                                                 "Some(AllRows(Some(OmitEmptyMatches)))",
                                                 "Some(AllRows(Some(WithUnmatchedRows)))"};
    out += "], rows_per_match: ";
    out += kRows[static_cast<int>(m.rows_per_match)];
    out += ", after_match_skip: ";
    switch (m.after_skip) {
      case AfterMatchSkip::None: out += "None"; break;
      case AfterMatchSkip::PastLastRow: out += "Some(PastLastRow)"; break;
      case AfterMatchSkip::ToNextRow: out += "Some(ToNextRow)"; break;
      // skip_to is read only for ToFirst and ToLast; for the other choices its content does not
      // matter and is not shown.
      case AfterMatchSkip::ToFirst: out += "Some(ToFirst("; ident(m.skip_to); out += "))"; break;
      case AfterMatchSkip::ToLast: out += "Some(ToLast("; ident(m.skip_to); out += "))"; break;
    }
    out += ", pattern: ";
    pattern(m.pattern);
    out += ", symbols: [";
    for (std::size_t k = 0; k < m.define.size(); ++k) {
      if (k) out += ", ";
      out += "SymbolDefinition { symbol: ";
      ident(m.define[k].first);
      out += ", definition: ";
      expr(m.define[k].second);
      out += " }";
    }
    out.push_back(']');
  }
  // Lists the parts of a composite pattern, calling pattern for each one, which calls back here
  // for nested composites.
  void patterns(const std::vector<MatchPattern>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      pattern(v[k]);
    }
    out.push_back(']');
  }
  // Writes a row pattern recursively. Concat, Alternation and Permute use all their items, while
  // Group, Exclude and Repeat wrap a single one and read just the first.
  void pattern(const MatchPattern& p) {
    switch (p.kind) {
      case PatternKind::Symbol: out += "Symbol(Named("; ident(p.symbol); out += "))"; return;
      case PatternKind::Start: out += "Symbol(Start)"; return;
      case PatternKind::End: out += "Symbol(End)"; return;
      case PatternKind::Concat: out += "Concat("; patterns(p.items); out.push_back(')'); return;
      case PatternKind::Alternation: out += "Alternation("; patterns(p.items); out.push_back(')'); return;
      case PatternKind::Permute: out += "Permute("; patterns(p.items); out.push_back(')'); return;
      case PatternKind::Group:
      case PatternKind::Exclude:
        out += p.kind == PatternKind::Group ? "Group(" : "Exclude(";
        if (!p.items.empty()) pattern(p.items[0]);
        out.push_back(')');
        return;
      case PatternKind::Repeat:
        out += "Repetition(";
        if (!p.items.empty()) pattern(p.items[0]);
        out += ", ";
        // Each kind reads only the bounds it needs: Exactly and AtLeast use min, AtMost uses max
        // and Range uses both. The pattern A{2,5} gives Repetition(Symbol(Named(Ident("A"))),
        // Range(2, 5)).
        switch (p.repeat) {
          case RepeatKind::ZeroOrMore: out += "ZeroOrMore"; break;
          case RepeatKind::OneOrMore: out += "OneOrMore"; break;
          case RepeatKind::AtMostOne: out += "AtMostOne"; break;
          case RepeatKind::Exactly: out += fmt::format("Exactly({})", p.min); break;
          case RepeatKind::AtLeast: out += fmt::format("AtLeast({})", p.min); break;
          case RepeatKind::AtMost: out += fmt::format("AtMost({})", p.max); break;
          case RepeatKind::Range: out += fmt::format("Range({}, {})", p.min, p.max); break;
        }
        // The reluctant mark appears only when set, so a greedy repetition has just two parts.
        // Both strings include the closing parenthesis.
        out += p.reluctant ? ", reluctant: true)" : ")";
        return;
    }
  }
};

}  // namespace

// The explicit move is needed here and in the overloads below: d.out is a member of a local, not a
// local itself, so a plain return would copy the string.
std::string debug(const Expr& e) { D d; d.expr(e); return std::move(d.out); }
std::string debug(const Value& v) { D d; d.value(v); return std::move(d.out); }
std::string debug(const DataType& t) { D d; d.data_type(t); return std::move(d.out); }
std::string debug(const Ident& i) { D d; d.ident(i); return std::move(d.out); }
std::string debug(const ObjectName& n) { D d; d.name(n); return std::move(d.out); }
std::string debug(const ColumnOption& o) { D d; d.column_option(o); return std::move(d.out); }
std::string debug(const TableConstraint& c) { D d; d.table_constraint(c); return std::move(d.out); }
std::string debug(const AlterTableOperation& op) { D d; d.alter_op(op); return std::move(d.out); }
std::string debug(const TableFactor& f) { D d; d.table_factor(f); return std::move(d.out); }
std::string debug(const FunctionArg& a) { D d; d.function_arg(a); return std::move(d.out); }
std::string debug(const Function& f) { D d; d.function(f); return std::move(d.out); }
std::string debug(const DateTimeField& f) { D d; d.field(f); return std::move(d.out); }
std::string debug(const Query& q) { D d; d.query(q); return std::move(d.out); }
std::string debug(const JoinConstraint& c) { D d; d.constraint(c); return std::move(d.out); }

std::string debug(ObjectType t) {
  // Indexed by the enum value without a bounds check, as are the operator and join tables below.
  // An enumerator added at the end without a name here would read past the array.
  static constexpr std::string_view kNames[] = {"Table", "View",     "MaterializedView", "Index", "Schema", "Database",
                                                "Role",  "Sequence", "Stage",            "Type",  "User",   "Stream"};
  return std::string(kNames[static_cast<int>(t)]);
}

std::string debug(BinaryOperator op) {
  // Keep these in the order of BinaryOperator. expr uses this overload for chains and the
  // quantified comparison uses it for compare_op, so a shifted entry would show up in both.
  static constexpr std::string_view kNames[] = {
      "Plus", "Minus", "Multiply", "Divide", "Modulo", "StringConcat", "Gt", "Lt", "GtEq", "LtEq", "Eq", "NotEq",
      "Spaceship", "And", "Or", "Xor", "BitwiseOr", "BitwiseAnd", "BitwiseXor", "ShiftLeft", "ShiftRight", "Arrow",
      "LongArrow", "HashArrow", "HashLongArrow", "AtArrow", "ArrowAt", "RegexMatch", "RegexIMatch", "RegexNotMatch",
      "RegexNotIMatch"};
  return std::string(kNames[static_cast<int>(op)]);
}

std::string debug(UnaryOperator op) {
  static constexpr std::string_view kNames[] = {"Plus", "Minus", "Not", "BitwiseNot"};
  return std::string(kNames[static_cast<int>(op)]);
}

// Writes a join's kind with its constraint but not the joined table.
std::string debug_join_operator(const Join& j) {
  static constexpr std::string_view kNames[] = {"Inner",    "LeftOuter", "RightOuter", "FullOuter",
                                                "CrossJoin", "LeftSemi", "RightSemi",  "LeftAnti",
                                                "RightAnti", "CrossApply", "OuterApply", "Semi",
                                                "Anti",      "AsOf",       "StraightJoin"};
  std::string out(kNames[static_cast<int>(j.kind)]);
  // AsOf carries two conditions, so it gets named fields and returns before the general form. A
  // missing match condition is written as None.
  if (j.kind == JoinKind::AsOf) {
    out += " { match_condition: ";
    out += j.match_condition ? debug(*j.match_condition) : std::string("None");
    out += ", constraint: " + debug(j.constraint) + " }";
    return out;
  }
  // The kinds that normally have no constraint print as a bare name, so a cross join gives
  // CrossJoin, while an inner join without a condition gives Inner(None). If one of those kinds
  // does have a constraint, the test below still writes it, as in CrossJoin(On(...)).
  bool carries = j.kind != JoinKind::Cross && j.kind != JoinKind::CrossApply && j.kind != JoinKind::OuterApply;
  if (carries || j.constraint.kind != JoinConstraintKind::None) out += "(" + debug(j.constraint) + ")";
  return out;
}

}  // namespace sql::syntax
