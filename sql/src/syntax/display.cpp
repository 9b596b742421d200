// SQL-text display of expressions, data types and queries. Long left-deep operator and
// set-operation chains are written without recursion.
#include "sql/src/syntax/display.h"

#include "sql/src/syntax/display_impl.h"

namespace sql::syntax {

namespace detail {

// Turns syntax-tree nodes back into SQL text. Each to_sql overload makes a fresh Writer, calls the
// one method that fits its argument and hands back the text gathered in `out`. Expressions pass
// through Writer::expr, which picks the node overload for the kind held, and those overloads call
// expr again for their operands. Text is built by appending to `out`; two node writers also look
// back at what an operand wrote and insert a space in front of it. Operands get no parentheses for
// precedence: grouping shows up where the tree holds a Nested node.
std::string_view binary_op_sql(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus: return "+";
    case BinaryOperator::Minus: return "-";
    case BinaryOperator::Multiply: return "*";
    case BinaryOperator::Divide: return "/";
    case BinaryOperator::Modulo: return "%";
    case BinaryOperator::StringConcat: return "||";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::GtEq: return ">=";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::NotEq: return "<>";
    case BinaryOperator::Spaceship: return "<=>";
    case BinaryOperator::And: return "AND";
    case BinaryOperator::Or: return "OR";
    case BinaryOperator::Xor: return "XOR";
    case BinaryOperator::BitwiseOr: return "|";
    case BinaryOperator::BitwiseAnd: return "&";
    case BinaryOperator::BitwiseXor: return "^";
    case BinaryOperator::ShiftLeft: return "<<";
    case BinaryOperator::ShiftRight: return ">>";
    case BinaryOperator::Arrow: return "->";
    case BinaryOperator::LongArrow: return "->>";
    case BinaryOperator::HashArrow: return "#>";
    case BinaryOperator::HashLongArrow: return "#>>";
    case BinaryOperator::AtArrow: return "@>";
    case BinaryOperator::ArrowAt: return "<@";
    case BinaryOperator::RegexMatch: return "~";
    case BinaryOperator::RegexIMatch: return "~*";
    case BinaryOperator::RegexNotMatch: return "!~";
    case BinaryOperator::RegexNotIMatch: return "!~*";
  }
  return "?";
}

// Synonyms stay apart, so INT and INTEGER, or DECIMAL and DEC, come out as the spelling the node
// holds and are not folded into one name. Custom maps to an empty string because data_type writes
// the user-given name itself and does not call this for it. The return after the switch covers a
// value outside the enumerators.
std::string_view type_name_sql(TypeName n) {
  switch (n) {
    case TypeName::TinyInt: return "TINYINT";
    case TypeName::SmallInt: return "SMALLINT";
    case TypeName::MediumInt: return "MEDIUMINT";
    case TypeName::Int: return "INT";
    case TypeName::Integer: return "INTEGER";
    case TypeName::BigInt: return "BIGINT";
    case TypeName::Int2: return "INT2";
    case TypeName::Int4: return "INT4";
    case TypeName::Int8: return "INT8";
    case TypeName::Int16: return "INT16";
    case TypeName::Int32: return "INT32";
    case TypeName::Int64: return "INT64";
    case TypeName::Int128: return "INT128";
    case TypeName::Int256: return "INT256";
    case TypeName::UInt8: return "UINT8";
    case TypeName::UInt16: return "UINT16";
    case TypeName::UInt32: return "UINT32";
    case TypeName::UInt64: return "UINT64";
    case TypeName::Float: return "FLOAT";
    case TypeName::Real: return "REAL";
    case TypeName::Double: return "DOUBLE";
    case TypeName::DoublePrecision: return "DOUBLE PRECISION";
    case TypeName::Float4: return "FLOAT4";
    case TypeName::Float8: return "FLOAT8";
    case TypeName::Float32: return "FLOAT32";
    case TypeName::Float64: return "FLOAT64";
    case TypeName::Char: return "CHAR";
    case TypeName::CharVarying: return "CHAR VARYING";
    case TypeName::Varchar: return "VARCHAR";
    case TypeName::Nvarchar: return "NVARCHAR";
    case TypeName::Character: return "CHARACTER";
    case TypeName::CharacterVarying: return "CHARACTER VARYING";
    case TypeName::CharLargeObject: return "CHAR LARGE OBJECT";
    case TypeName::CharacterLargeObject: return "CHARACTER LARGE OBJECT";
    case TypeName::Text: return "TEXT";
    case TypeName::String: return "STRING";
    case TypeName::TinyText: return "TINYTEXT";
    case TypeName::MediumText: return "MEDIUMTEXT";
    case TypeName::LongText: return "LONGTEXT";
    case TypeName::Clob: return "CLOB";
    case TypeName::Bool: return "BOOL";
    case TypeName::Boolean: return "BOOLEAN";
    case TypeName::Timestamp: return "TIMESTAMP";
    case TypeName::Datetime: return "DATETIME";
    case TypeName::Date: return "DATE";
    case TypeName::Time: return "TIME";
    case TypeName::TimestampNtz: return "TIMESTAMP_NTZ";
    case TypeName::Interval: return "INTERVAL";
    case TypeName::Binary: return "BINARY";
    case TypeName::Varbinary: return "VARBINARY";
    case TypeName::Blob: return "BLOB";
    case TypeName::TinyBlob: return "TINYBLOB";
    case TypeName::MediumBlob: return "MEDIUMBLOB";
    case TypeName::LongBlob: return "LONGBLOB";
    case TypeName::Bytea: return "BYTEA";
    case TypeName::Bytes: return "BYTES";
    case TypeName::Decimal: return "DECIMAL";
    case TypeName::Numeric: return "NUMERIC";
    case TypeName::Dec: return "DEC";
    case TypeName::BigNumeric: return "BIGNUMERIC";
    case TypeName::BigDecimal: return "BIGDECIMAL";
    case TypeName::Uuid: return "UUID";
    case TypeName::Json: return "JSON";
    case TypeName::Jsonb: return "JSONB";
    case TypeName::Bit: return "BIT";
    case TypeName::BitVarying: return "BIT VARYING";
    case TypeName::Array: return "ARRAY";
    case TypeName::Custom: return "";
    case TypeName::Struct: return "STRUCT";
  }
  return "";
}

// A zero quote character means the identifier is bare and its text is copied as it stands, with no
// check that it could be read back unquoted. Otherwise the text is wrapped in that character and
// each occurrence inside is doubled: with a double quote, a"b becomes "a""b".
void Writer::ident(const Ident& i) {
  if (!i.quote) {
    out += i.value;
    return;
  }
  out.push_back(i.quote);
  for (char c : i.value) {
    if (c == i.quote) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(i.quote);
}

// The parts go through the list helper, so each one is quoted or left bare on its own, as in
// db."my table".
void Writer::name(const ObjectName& n) { list(n.parts, "."); }

void Writer::parens(const Expr& e) {
  out.push_back('(');
  expr(e);
  out.push_back(')');
}

void Writer::parens(const Query& q) {
  out.push_back('(');
  query(q);
  out.push_back(')');
}

// An empty list returns before the leading space is written, so callers can append this
// unconditionally and get neither a stray blank nor an empty pair of parentheses.
void Writer::column_list(const std::vector<Ident>& v) {
  if (v.empty()) return;
  out += " ";
  parens(v);
}

// Escapes by doubling the delimiter, so it's becomes 'it''s'. Backslashes and control characters
// pass through untouched, which is why value handles E'' strings separately.
void Writer::quoted(std::string_view text, char q) {
  out.push_back(q);
  for (char c : text) {
    if (c == q) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(q);
}

// Text is held without its prefix and delimiters, and the kind decides which ones are put back and
// how inner quotes are treated. Numbers and placeholders are copied verbatim, so a number keeps
// the spelling it is stored with.
void Writer::value(const Value& v) {
  switch (v.kind) {
    case ValueKind::Number:
    case ValueKind::Placeholder: out += v.text; return;
    case ValueKind::SingleQuotedString: quoted(v.text, '\''); return;
    // Backslash is special in this form, so it has to be escaped along with the quote, and control
    // characters are written as two-character escapes. A text of a, newline, b comes out as
    // E'a\nb' on a single line.
    case ValueKind::EscapedString:
      out += "E'";
      for (char c : v.text) {
        switch (c) {
          case '\'': out += "\\'"; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\0': out += "\\0"; break;
          default: out.push_back(c);
        }
      }
      out.push_back('\'');
      return;
    case ValueKind::NationalString: out.push_back('N'); quoted(v.text, '\''); return;
    case ValueKind::HexString: out.push_back('X'); quoted(v.text, '\''); return;
    case ValueKind::ByteString: out.push_back('B'); quoted(v.text, '\''); return;
    case ValueKind::UnicodeString: out += "U&"; quoted(v.text, '\''); return;
    // The body is copied without any escaping because the delimiter is the tag pair. An empty tag
    // gives $$body$$, and a tag of fn gives $fn$body$fn$.
    case ValueKind::DollarQuotedString:
      out += "$" + v.tag + "$";
      out += v.text;
      out += "$" + v.tag + "$";
      return;
    // The comparison is exact and lower case: a text other than "true" is written as FALSE.
    case ValueKind::Boolean: out += v.text == "true" ? "TRUE" : "FALSE"; return;
    case ValueKind::Null: out += "NULL"; return;
    // Raw text has no doubling of quotes to fall back on, so the delimiter has to change instead:
    // ab gives R'ab', while it's gives R'''it's'''.
    case ValueKind::RawString: {
      // Verbatim between the quotes it was written with; a text holding a quote needs the triple form.
      std::string_view q = v.tag == "'''" || v.text.find('\'') != std::string::npos ? "'''" : "'";
      out.push_back('R');
      out += q;
      out += v.text;
      out += q;
      return;
    }
  }
}

// Writes the name, then the parameters, then the modifiers, so the precision lands before the
// zone: TIMESTAMP(3) WITH TIME ZONE. Recurses for array elements and struct fields, which allows
// nested types such as ARRAY<STRUCT<a INT>>.
void Writer::data_type(const DataType& t) {
  if (t.name == TypeName::Custom) name(t.custom);
  else out += type_name_sql(t.name);
  // An array without an element type does not enter this branch and is written as plain ARRAY,
  // with arguments and modifiers still possible. With an element type the method ends here.
  if (t.name == TypeName::Array && t.element) {
    out.push_back('<');
    data_type(*t.element);
    out.push_back('>');
    return;
  }
  if (t.name == TypeName::Struct) {
    // For a struct, has_parens tells whether a field list was given at all: without it the bare
    // word STRUCT is written, and with it the angle brackets appear even when there are no fields.
    if (!t.has_parens) return;
    out.push_back('<');
    list(t.fields, ", ", [&](const auto& f) {
      ident(f.first);
      out.push_back(' ');
      data_type(*f.second);
    });
    out.push_back('>');
    return;
  }
  // The flag is tested as well as the arguments so that an explicitly empty pair of parentheses is
  // kept. Arguments are joined by a comma with no space, as in DECIMAL(10,2).
  if (t.has_parens || !t.args.empty()) {
    out.push_back('(');
    list(t.args, ",");
    out.push_back(')');
  }
  if (t.unsigned_) out += " UNSIGNED";
  if (t.tz == TimeZoneInfo::WithTimeZone) out += " WITH TIME ZONE";
  else if (t.tz == TimeZoneInfo::WithoutTimeZone) out += " WITHOUT TIME ZONE";
}

// The optional weekday is an argument of the field name and sits directly against it, in the form
// WEEK(MONDAY).
void Writer::field(const DateTimeField& f) {
  out += f.name;
  if (f.weekday) parens(*f.weekday);
}

// Both options have three states. When one is absent nothing is written, so a default direction or
// null placement is not turned into an explicit one; a present value picks between the two
// keywords.
void Writer::order_by(const OrderByExpr& o) {
  expr(o.expr);
  if (o.asc) out += *o.asc ? " ASC" : " DESC";
  if (o.nulls_first) out += *o.nulls_first ? " NULLS FIRST" : " NULLS LAST";
}

// The three kinds differ in their parentheses. None writes nothing, which suits names used without
// a call, such as CURRENT_DATE. Subquery writes one pair around the query. List writes a pair even
// with no arguments, giving f().
void Writer::function_args(const FunctionArguments& a) {
  switch (a.kind) {
    case FunctionArgsKind::None: return;
    case FunctionArgsKind::Subquery: parens(*a.subquery); return;
    case FunctionArgsKind::List: break;
  }
  out.push_back('(');
  // DISTINCT or ALL comes before the first argument, while ORDER BY and LIMIT follow the last one
  // inside the same parentheses, as in f(DISTINCT a ORDER BY b LIMIT 3).
  if (a.duplicate == DuplicateTreatment::Distinct) out += "DISTINCT ";
  else if (a.duplicate == DuplicateTreatment::All) out += "ALL ";
  list(a.args);
  clause(" ORDER BY ", a.order_by);
  clause(" LIMIT ", a.limit);
  out.push_back(')');
}

// A named argument is written as name => value. The name prefix is independent of the argument
// kind, so it can precede an expression or either wildcard form.
void Writer::function_arg(const FunctionArg& a) {
  if (a.name) {
    ident(*a.name);
    out += " => ";
  }
  switch (a.arg.kind) {
    case ArgExprKind::Expr: expr(a.arg.expr); break;
    case ArgExprKind::Wildcard: out.push_back('*'); break;
    case ArgExprKind::QualifiedWildcard:
      name(a.arg.qualifier);
      out += ".*";
      break;
  }
}

void Writer::window_spec(const WindowSpec& w) {
  bool space = false;
  // Called before each part that is present. The first call only sets the flag and later ones
  // write a space, so the parts are separated without a leading or trailing blank: a window name w
  // with an ordering gives "w ORDER BY x", and an ordering alone gives "ORDER BY x".
  auto sep = [&] {
    if (space) out.push_back(' ');
    space = true;
  };
  if (w.window_name) {
    sep();
    ident(*w.window_name);
  }
  if (!w.partition_by.empty()) {
    sep();
    clause("PARTITION BY ", w.partition_by);
  }
  if (!w.order_by.empty()) {
    sep();
    clause("ORDER BY ", w.order_by);
  }
  if (w.frame) {
    sep();
    const WindowFrame& f = *w.frame;
    out += f.units == FrameUnits::Rows ? "ROWS " : f.units == FrameUnits::Range ? "RANGE " : "GROUPS ";
    // CURRENT ROW has no direction, so it returns before the offset is looked at. For the other
    // kinds a missing offset means UNBOUNDED: an offset of 2 gives "2 PRECEDING", none gives
    // "UNBOUNDED PRECEDING".
    auto bound = [&](const FrameBound& b) {
      if (b.kind == FrameBoundKind::CurrentRow) {
        out += "CURRENT ROW";
        return;
      }
      if (b.offset) expr(*b.offset);
      else out += "UNBOUNDED";
      out += b.kind == FrameBoundKind::Preceding ? " PRECEDING" : " FOLLOWING";
    };
    // A frame without an end uses the short form, such as ROWS 2 PRECEDING. BETWEEN and AND are
    // written only as a pair, when both bounds exist.
    if (f.end) {
      out += "BETWEEN ";
      bound(f.start);
      out += " AND ";
      bound(*f.end);
    } else {
      bound(f.start);
    }
  }
}

// The order of the suffixes is fixed by SQL grammar: arguments, WITHIN GROUP, FILTER, null
// treatment, then OVER. Moving one of these steps would change the text into something a parser
// may reject.
void Writer::function(const Function& f) {
  name(f.name);
  function_args(f.args);
  // The outer test is needed because the closing parenthesis is written separately from the clause
  // that opens it; without it, a call with no ordering would end in a lone ")". The FILTER step
  // below follows the same pattern.
  if (!f.within_group.empty()) {
    clause(" WITHIN GROUP (ORDER BY ", f.within_group);
    out.push_back(')');
  }
  if (f.filter) {
    clause(" FILTER (WHERE ", f.filter);
    out.push_back(')');
  }
  if (f.null_treatment == NullTreatment::Ignore) out += " IGNORE NULLS";
  else if (f.null_treatment == NullTreatment::Respect) out += " RESPECT NULLS";
  if (f.over) {
    out += " OVER ";
    // A named window is referenced without parentheses, as in OVER w. An inline one always gets
    // them, so an OVER with neither name nor specification becomes OVER ().
    if (f.over->named) {
      ident(*f.over->named);
    } else {
      out.push_back('(');
      if (f.over->spec) window_spec(*f.over->spec);
      out.push_back(')');
    }
  }
}

// Keeps stack use flat for long chains: a + b - c is stored as ((a + b) - c), so the spine holds
// "-" then "+", and the leftmost operand is a. Reading the spine backwards writes "a", " + b", " -
// c". Only right operands and the leftmost one go back through expr, so a deep right-nested tree
// still recurses.
void Writer::binary_chain(const BinaryOp& top) {
  // Walk down the left spine, write the leftmost operand, then each operator and right side.
  std::vector<const BinaryOp*> spine{&top};
  const Expr* leftmost = top.left.get();
  while (leftmost) {
    const BinaryOp* b = leftmost->as<BinaryOp>();
    if (!b) break;
    // The spine runs from the outermost operator inwards, the reverse of reading order, which is
    // why the writing loop uses reverse iterators. The pointers refer to nodes owned by the tree,
    // and that tree must not change during the walk.
    spine.push_back(b);
    leftmost = b->left.get();
  }
  if (leftmost) expr(*leftmost);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    out.push_back(' ');
    out += binary_op_sql((*it)->op);
    out.push_back(' ');
    if ((*it)->right) expr(*(*it)->right);
  }
}

// The single entry point for expression kinds. Overload resolution on the held type selects the
// node method, so a new alternative in the variant needs a matching overload to compile.
// Alternatives held through a pointer-like box are recognised by their get() member and
// dereferenced, so the box must not be empty.
void Writer::expr(const Expr& e) {
  std::visit(
        [&](const auto& n) {
          if constexpr (requires { n.get(); }) node(*n);  // a boxed node kind
          else node(n);
        },
        e.node);
}

void Writer::node(const Identifier& n) { ident(n.ident); }
void Writer::node(const CompoundIdentifier& n) { list(n.parts, "."); }
void Writer::node(const Literal& n) { value(n.value); }
void Writer::node(const TypedString& n) {
  data_type(n.data_type);
  out.push_back(' ');
  value(n.value);
}
// This is how grouping parentheses survive a round trip. For (a + b) * c the left operand is a
// Nested node; if it held the bare sum, the text would read a + b * c and mean something else.
void Writer::node(const Nested& n) { parens(*n.expr); }
// The negation belongs after IS, not in front of the tested expression, giving x IS NOT NULL.
void Writer::node(const IsExpr& n) {
  expr(*n.expr);
  out += n.negated ? " IS NOT " : " IS ";
  switch (n.test) {
    case IsTest::Null: out += "NULL"; break;
    case IsTest::True: out += "TRUE"; break;
    case IsTest::False: out += "FALSE"; break;
    case IsTest::Unknown: out += "UNKNOWN"; break;
    case IsTest::Normalized: out += "NORMALIZED"; break;
  }
}
void Writer::node(const IsDistinctFrom& n) {
  expr(*n.left);
  out += n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
  expr(*n.right);
}
void Writer::node(const InList& n) {
  expr(*n.expr);
  out += n.negated ? " NOT IN " : " IN ";
  parens(n.list);
}
void Writer::node(const InSubquery& n) {
  expr(*n.expr);
  out += n.negated ? " NOT IN " : " IN ";
  parens(*n.subquery);
}
void Writer::node(const Between& n) {
  expr(*n.expr);
  out += n.negated ? " NOT BETWEEN " : " BETWEEN ";
  expr(*n.low);
  out += " AND ";
  expr(*n.high);
}
void Writer::node(const BinaryOp& n) { binary_chain(n); }
void Writer::node(const UnaryOp& n) {
  switch (n.op) {
    // NOT is a word and brings its own space, so it returns before the check below, which is there
    // for the symbol operators.
    case UnaryOperator::Not: out += "NOT "; expr(*n.expr); return;
    case UnaryOperator::BitwiseNot: out += "~"; break;
    case UnaryOperator::Plus: out += "+"; break;
    case UnaryOperator::Minus: out += "-"; break;
  }
  // Keep "- -x" and "- /*" apart from comment starts.
  std::size_t mark = out.size();
  expr(*n.expr);
  // Looks at the operand's written text, not its node kind, so it also catches a sign deep on the
  // left. Negating -x first gives "--x", which SQL reads as a comment; with the mark at the second
  // "-", the insert makes it "- -x". The size test covers an operand that wrote nothing.
  if (mark < out.size() && (out[mark] == '-' || out[mark] == '+' || out[mark] == '*' || out[mark] == '~'))
    out.insert(mark, 1, ' ');
}
void Writer::node(const Like& n) {
  expr(*n.expr);
  if (n.negated) out += " NOT";
  switch (n.kind) {
    case LikeKind::Like: out += " LIKE "; break;
    case LikeKind::ILike: out += " ILIKE "; break;
    case LikeKind::SimilarTo: out += " SIMILAR TO "; break;
    case LikeKind::RLike: out += " RLIKE "; break;
    case LikeKind::Regexp: out += " REGEXP "; break;
  }
  if (n.any) out += "ANY ";
  expr(*n.pattern);
  clause(" ESCAPE ", n.escape);
}
void Writer::node(const Cast& n) {
  // The postfix form has no parentheses of its own and no place for FORMAT, so it returns early.
  // The same cast reads x::INT here and CAST(x AS INT) in the call form.
  if (n.kind == CastKind::DoubleColon) {
    expr(*n.expr);
    out += "::";
    data_type(n.data_type);
    return;
  }
  out += n.kind == CastKind::Cast ? "CAST(" : n.kind == CastKind::TryCast ? "TRY_CAST(" : "SAFE_CAST(";
  expr(*n.expr);
  out += " AS ";
  data_type(n.data_type);
  clause(" FORMAT ", n.format);
  out.push_back(')');
}
void Writer::node(const AtTimeZone& n) {
  expr(*n.timestamp);
  out += " AT TIME ZONE ";
  expr(*n.time_zone);
}
void Writer::node(const Extract& n) {
  out += "EXTRACT(";
  field(n.field);
  out += " FROM ";
  expr(*n.expr);
  out.push_back(')');
}
void Writer::node(const CeilFloor& n) {
  // The CEILING or CEIL spelling is kept as held by the node; ceiling_word is not consulted for
  // FLOOR.
  out += !n.ceil ? "FLOOR(" : n.ceiling_word ? "CEILING(" : "CEIL(";
  expr(*n.expr);
  clause(" TO ", n.to_field);
  // A TO field and a numeric scale are alternatives, and the field wins if both are set: CEIL(x TO
  // DAY) or CEIL(x, 2).
  if (!n.to_field) clause(", ", n.scale);
  out.push_back(')');
}
void Writer::node(const Position& n) {
  out += "POSITION(";
  expr(*n.expr);
  out += " IN ";
  expr(*n.in);
  out.push_back(')');
}
void Writer::node(const Substring& n) {
  out += "SUBSTRING(";
  expr(*n.expr);
  // One flag chooses the punctuation for both bounds, so the two styles cannot mix: SUBSTRING(s,
  // 2, 3) or SUBSTRING(s FROM 2 FOR 3).
  clause(n.comma ? ", " : " FROM ", n.from);
  clause(n.comma ? ", " : " FOR ", n.for_);
  out.push_back(')');
}
void Writer::node(const Trim& n) {
  out += "TRIM(";
  switch (n.where) {
    case TrimWhere::None: break;
    case TrimWhere::Both: out += "BOTH "; break;
    case TrimWhere::Leading: out += "LEADING "; break;
    case TrimWhere::Trailing: out += "TRAILING "; break;
  }
  // FROM is tied to the trimmed text, not to the side keyword, so a side alone gives TRIM(BOTH x)
  // and a side with a text gives TRIM(BOTH 'a' FROM x). The comma form goes through the separate
  // characters field.
  if (n.what) {
    expr(*n.what);
    out += " FROM ";
  }
  expr(*n.expr);
  clause(", ", n.characters);
  out.push_back(')');
}
void Writer::node(const Collate& n) {
  expr(*n.expr);
  out += " COLLATE ";
  name(n.collation);
}
void Writer::node(const FunctionCall& n) { function(n.func); }
// With an operand this is the simple form, CASE x WHEN 1 THEN 'a' END; without one, each WHEN
// holds a full condition. Branches are written in stored order, which matters because SQL takes
// the first match.
void Writer::node(const Case& n) {
  out += "CASE";
  clause(" ", n.operand);
  for (const auto& w : n.conditions) {
    out += " WHEN ";
    expr(w.condition);
    out += " THEN ";
    expr(w.result);
  }
  clause(" ELSE ", n.else_result);
  out += " END";
}
void Writer::node(const Exists& n) {
  out += n.negated ? "NOT EXISTS " : "EXISTS ";
  parens(*n.subquery);
}
void Writer::node(const Subquery& n) { parens(*n.query); }
void Writer::node(const Interval& n) {
  out += "INTERVAL ";
  expr(*n.value);
  // The precisions and the end field qualify the leading field, so they are written only when it
  // exists. With DAY, 3, SECOND and 2 the result ends in DAY(3) TO SECOND(2); with no leading
  // field only the value follows INTERVAL.
  if (n.leading_field) {
    clause(" ", n.leading_field);
    if (n.leading_precision) out += "(" + std::to_string(*n.leading_precision) + ")";
    clause(" TO ", n.last_field);
    if (n.last_field && n.fractional_seconds_precision) out += "(" + std::to_string(*n.fractional_seconds_precision) + ")";
  }
}
void Writer::node(const Tuple& n) { parens(n.items); }
void Writer::node(const Grouping& n) {
  out += n.kind == GroupingKind::Rollup ? "ROLLUP (" : n.kind == GroupingKind::Cube ? "CUBE (" : "GROUPING SETS (";
  // Each set gets its own parentheses inside the outer pair, so a one-column set is written as
  // (a): ROLLUP ((a), (b)).
  list(n.sets, ", ", [&](const std::vector<Expr>& set) { parens(set); });
  out.push_back(')');
}

// Covers both element access and slices. The index doubles as the lower bound, and either bound
// may be missing: a[1], a[1:2], a[:2], a[1:].
void Writer::node(const Subscript& n) {
  expr(*n.expr);
  out.push_back('[');
  if (n.index) expr(*n.index);
  if (n.slice) {
    out.push_back(':');
    if (n.upper) {
      // `:name` would read back as a placeholder and `::` as a cast
      std::size_t at = out.size();
      expr(*n.upper);
      if (at < out.size()) {
        // Plain char may be signed, in which case bytes of a UTF-8 name would be negative and fail
        // the >= 0x80 test, so the cast comes first. An upper bound n is then written as a[1: n],
        // while a digit needs no space and stays a[1:2].
        unsigned char c = static_cast<unsigned char>(out[at]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 || c == ':')
          out.insert(at, 1, ' ');
      }
    }
  }
  out.push_back(']');
}
void Writer::node(const Array& n) {
  out += n.named ? "ARRAY[" : "[";
  list(n.elem);
  out.push_back(']');
}
void Writer::node(const Struct& n) {
  out += "STRUCT(";
  list(n.fields, ", ", [&](const StructField& f) {
    expr(*f.value);
    clause(" AS ", f.name);
  });
  out.push_back(')');
}
void Writer::node(const Map& n) {
  out += n.map_keyword ? "MAP {" : "{";
  list(n.entries, ", ", [&](const MapEntry& e) {
    expr(*e.key);
    out += ": ";
    expr(*e.value);
  });
  out.push_back('}');
}
void Writer::node(const CompositeAccess& n) {
  expr(*n.expr);
  out.push_back('.');
  ident(n.key);
}
// A subquery node already writes its own parentheses, so it goes through expr; other operands are
// wrapped here. Both end up with one pair, as in x = ANY(arr), not a doubled one around a query.
void Writer::node(const AnyAllOp& n) {
  expr(*n.left);
  out.push_back(' ');
  out += binary_op_sql(n.op);
  out += n.quantifier == Quantifier::Any ? " ANY" : n.quantifier == Quantifier::Some ? " SOME" : " ALL";
  if (n.right->as<Subquery>()) expr(*n.right);
  else parens(*n.right);
}
void Writer::node(const InUnnest& n) {
  expr(*n.expr);
  out += n.negated ? " NOT IN UNNEST(" : " IN UNNEST(";
  expr(*n.array_expr);
  out.push_back(')');
}
// The character set and the target type are alternatives, and the type is written only when no
// character set is present: CONVERT(x USING utf8) or CONVERT(x, INT).
void Writer::node(const Convert& n) {
  out += "CONVERT(";
  expr(*n.expr);
  clause(" USING ", n.charset);
  if (!n.charset) clause(", ", n.data_type);
  out.push_back(')');
}
void Writer::node(const Overlay& n) {
  out += "OVERLAY(";
  expr(*n.expr);
  out += " PLACING ";
  expr(*n.what);
  out += " FROM ";
  expr(*n.from);
  clause(" FOR ", n.for_);
  out.push_back(')');
}
void Writer::node(const MatchAgainst& n) {
  out += "MATCH ";
  parens(n.columns);
  out += " AGAINST (";
  value(n.value);
  // The search modifier stays inside the AGAINST parentheses, after the search text, so the
  // closing one has to wait until the switch is done.
  switch (n.modifier) {
    case SearchModifier::None: break;
    case SearchModifier::NaturalLanguage: out += " IN NATURAL LANGUAGE MODE"; break;
    case SearchModifier::NaturalLanguageWithQueryExpansion: out += " IN NATURAL LANGUAGE MODE WITH QUERY EXPANSION"; break;
    case SearchModifier::Boolean: out += " IN BOOLEAN MODE"; break;
    case SearchModifier::WithQueryExpansion: out += " WITH QUERY EXPANSION"; break;
  }
  out.push_back(')');
}
void Writer::node(const IntroducedString& n) {
  out += n.introducer;
  out.push_back(' ');
  value(n.value);
}
void Writer::node(const MemberOf& n) {
  expr(*n.value);
  out += " MEMBER OF(";
  expr(*n.array);
  out.push_back(')');
}
void Writer::node(const Prior& n) {
  out += "PRIOR ";
  expr(*n.expr);
}
void Writer::node(const OuterJoinMarker& n) {
  expr(*n.expr);
  out += " (+)";
}
void Writer::node(const Lambda& n) {
  // The flag preserves whether the parameters were parenthesised, so x -> x + 1 and (x) -> x + 1
  // remain distinct texts.
  if (n.parens) parens(n.params);
  else list(n.params);
  out += " -> ";
  expr(*n.body);
}

}  // namespace detail

// The explicit move matters here and in the overloads below: `w.out` is a member, not a whole
// local variable, so returning it plainly would copy the string.
std::string to_sql(const Expr& e) {
  detail::Writer w;
  w.expr(e);
  return std::move(w.out);
}
std::string to_sql(const DataType& t) {
  detail::Writer w;
  w.data_type(t);
  return std::move(w.out);
}
std::string to_sql(const Ident& i) {
  detail::Writer w;
  w.ident(i);
  return std::move(w.out);
}
std::string to_sql(const ObjectName& n) {
  detail::Writer w;
  w.name(n);
  return std::move(w.out);
}
std::string to_sql(const Value& v) {
  detail::Writer w;
  w.value(v);
  return std::move(w.out);
}
std::string to_sql(const FunctionArg& a) {
  detail::Writer w;
  w.function_arg(a);
  return std::move(w.out);
}
// The result includes the surrounding parentheses, and is an empty string when the argument kind
// is None, so it can be appended straight after a function name.
std::string to_sql(const FunctionArguments& a) {
  detail::Writer w;
  w.function_args(a);
  return std::move(w.out);
}
std::string to_sql(const DateTimeField& f) {
  detail::Writer w;
  w.field(f);
  return std::move(w.out);
}
// Gives one sort item with its direction and null placement, such as a DESC NULLS LAST; the ORDER
// BY keyword is left to the caller.
std::string to_sql(const OrderByExpr& o) {
  detail::Writer w;
  w.order_by(o);
  return std::move(w.out);
}

}  // namespace sql::syntax
