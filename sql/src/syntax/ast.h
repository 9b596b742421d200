// The syntax tree of the SQL parser (generic dialect): statements, queries, expressions,
// data types, column options and constraints, as written. Produced by sql/src/syntax/parser.h,
// rendered back to SQL text by display.h and to debug notation by debug.h; read by the planner.
// Nodes own their children and every string in them (copied out of the parsed text, which the
// tree never points into); copies are deep and == compares whole trees. To keep a parse to few
// allocations, a query statement holds its Query inline, select items and function arguments hold
// their expression inline, and the rarer parts of a FROM item sit behind one box (TableFactor::x()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sql::syntax {

// Declares the special members of a node kind; ast.cpp defaults them, so that the member-wise
// copies, moves and teardowns are compiled once instead of being inlined into every user.
#define SQL_SYNTAX_NODE_MEMBERS(T) \
  T();                             \
  T(const T&);                     \
  T(T&&) noexcept;                 \
  T& operator=(const T&);          \
  T& operator=(T&&) noexcept;      \
  ~T()


// An owned, deep-copied, deep-compared pointer; may be empty (an absent optional child).
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  std::unique_ptr<T>& ptr() { return p_; }
  bool operator==(const Box& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return *p_ == *o.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct Expr;
struct Query;
struct Statement;
struct DataType;

// ---- names ----

struct Ident {
  std::string value;  // quotes removed, doubled quotes collapsed, case kept
  char quote = 0;     // 0, '"' or '`'
  bool operator==(const Ident&) const = default;
};

struct ObjectName {
  std::vector<Ident> parts;
  bool operator==(const ObjectName&) const = default;
};

// ---- literals ----

enum class ValueKind : std::uint8_t {
  Number,              // text as written
  SingleQuotedString,  // text unescaped
  EscapedString,       // E'..'
  NationalString,      // N'..'
  HexString,           // X'..'
  ByteString,          // B'..'
  UnicodeString,       // U&'..'
  DollarQuotedString,  // text, tag
  Boolean,             // text "true" / "false"
  Null,
  Placeholder,  // text as written: ?, ?1, $1, $name, :name
  RawString,    // R'..' or R'''..''': text verbatim, tag the quote as written (' or ''')
};

struct Value {
  ValueKind kind = ValueKind::Null;
  std::string text;
  std::string tag;  // dollar-quoted strings; for '?' its 0-based position among the text's '?'s
  // A '?''s position is where it stands, not what it is: trees equal apart from it are equal.
  bool operator==(const Value& o) const {
    return kind == o.kind && text == o.text && (kind == ValueKind::Placeholder || tag == o.tag);
  }
};

// ---- data types ----

enum class TypeName : std::uint8_t {
  TinyInt, SmallInt, MediumInt, Int, Integer, BigInt, Int2, Int4, Int8, Int16, Int32, Int64, Int128, Int256,
  UInt8, UInt16, UInt32, UInt64,
  Float, Real, Double, DoublePrecision, Float4, Float8, Float32, Float64,
  Char, CharVarying, Varchar, Nvarchar, Character, CharacterVarying, CharLargeObject, CharacterLargeObject,
  Text, String, TinyText, MediumText, LongText, Clob,
  Bool, Boolean,
  Timestamp, Datetime, Date, Time, TimestampNtz, Interval,
  Binary, Varbinary, Blob, TinyBlob, MediumBlob, LongBlob, Bytea, Bytes,
  Decimal, Numeric, Dec, BigNumeric, BigDecimal,
  Uuid, Json, Jsonb, Bit, BitVarying,
  Array,   // ARRAY<element> or ARRAY alone
  Custom,  // any other name
  Struct,  // STRUCT<name type, ...>: the fields in `fields`
};

enum class TimeZoneInfo : std::uint8_t { None, WithTimeZone, WithoutTimeZone, Tz };

struct DataType {
  SQL_SYNTAX_NODE_MEMBERS(DataType);
  TypeName name = TypeName::Int;
  // Arguments in parentheses, as written: numbers, MAX, or quoted strings (re-quoted on display).
  std::vector<Value> args;
  bool has_parens = false;  // `()` written with no arguments
  bool unsigned_ = false;
  TimeZoneInfo tz = TimeZoneInfo::None;
  ObjectName custom;         // Custom only
  Box<DataType> element;     // Array only (ARRAY<element>)
  std::vector<std::pair<Ident, Box<DataType>>> fields;  // Struct only
  bool operator==(const DataType&) const = default;
};

// ---- expressions ----

enum class BinaryOperator : std::uint8_t {
  Plus, Minus, Multiply, Divide, Modulo, StringConcat,
  Gt, Lt, GtEq, LtEq, Eq, NotEq, Spaceship,
  And, Or, Xor,
  BitwiseOr, BitwiseAnd, BitwiseXor, ShiftLeft, ShiftRight,
  Arrow, LongArrow, HashArrow, HashLongArrow, AtArrow, ArrowAt,
  RegexMatch, RegexIMatch, RegexNotMatch, RegexNotIMatch,
};

enum class UnaryOperator : std::uint8_t { Plus, Minus, Not, BitwiseNot };

// Date-time fields of EXTRACT, INTERVAL and FLOOR/CEIL ... TO. `Custom` keeps any other word.
struct DateTimeField {
  std::string name;  // upper-cased keyword (YEAR, DAYS, QUARTER ...) or the custom word as written
  bool custom = false;
  Box<Expr> weekday;  // WEEK(weekday)
  bool operator==(const DateTimeField&) const = default;
};

struct OrderByExpr;
struct WindowSpec;
struct FunctionCall;

struct Identifier { Ident ident; bool operator==(const Identifier&) const = default; };
struct CompoundIdentifier { std::vector<Ident> parts; bool operator==(const CompoundIdentifier&) const = default; };
struct Literal { Value value; bool operator==(const Literal&) const = default; };
struct TypedString { DataType data_type; Value value; bool operator==(const TypedString&) const = default; };
struct Nested { Box<Expr> expr; bool operator==(const Nested&) const = default; };

enum class IsTest : std::uint8_t { Null, True, False, Unknown, Normalized };
struct IsExpr { Box<Expr> expr; IsTest test = IsTest::Null; bool negated = false; bool operator==(const IsExpr&) const = default; };
struct IsDistinctFrom { Box<Expr> left; Box<Expr> right; bool negated = false; bool operator==(const IsDistinctFrom&) const = default; };
struct InList { Box<Expr> expr; std::vector<Expr> list; bool negated = false; bool operator==(const InList&) const = default; };
struct InSubquery { Box<Expr> expr; Box<Query> subquery; bool negated = false; bool operator==(const InSubquery&) const = default; };
struct Between { Box<Expr> expr; bool negated = false; Box<Expr> low; Box<Expr> high; bool operator==(const Between&) const = default; };
struct BinaryOp { Box<Expr> left; BinaryOperator op = BinaryOperator::Plus; Box<Expr> right; bool operator==(const BinaryOp&) const = default; };
struct UnaryOp { UnaryOperator op = UnaryOperator::Minus; Box<Expr> expr; bool operator==(const UnaryOp&) const = default; };

enum class LikeKind : std::uint8_t { Like, ILike, SimilarTo, RLike, Regexp };
// x [NOT] LIKE [ANY] pattern [ESCAPE e]; with `any`, the pattern is a Tuple of the list.
struct Like {
  LikeKind kind = LikeKind::Like;
  bool negated = false;
  bool any = false;
  Box<Expr> expr;
  Box<Expr> pattern;
  std::optional<Value> escape;
  bool operator==(const Like&) const = default;
};

enum class CastKind : std::uint8_t { Cast, TryCast, SafeCast, DoubleColon };
struct Cast { CastKind kind = CastKind::Cast; Box<Expr> expr; DataType data_type; std::optional<Value> format; bool operator==(const Cast&) const = default; };
struct AtTimeZone { Box<Expr> timestamp; Box<Expr> time_zone; bool operator==(const AtTimeZone&) const = default; };
struct Extract { DateTimeField field; Box<Expr> expr; bool operator==(const Extract&) const = default; };

// FLOOR(x), CEIL(x), FLOOR(x TO field), CEIL(x, scale).
struct CeilFloor {
  bool ceil = false;
  bool ceiling_word = false;  // written CEILING
  Box<Expr> expr;
  std::optional<DateTimeField> to_field;
  std::optional<Value> scale;
  bool operator==(const CeilFloor&) const = default;
};
struct Position { Box<Expr> expr; Box<Expr> in; bool operator==(const Position&) const = default; };
// SUBSTRING(x FROM s FOR n) or, with `comma`, SUBSTRING(x, s, n).
struct Substring { Box<Expr> expr; Box<Expr> from; Box<Expr> for_; bool comma = false; bool operator==(const Substring&) const = default; };
enum class TrimWhere : std::uint8_t { None, Both, Leading, Trailing };
// TRIM([where] [what FROM] expr) or TRIM(expr, c1, ...).
struct Trim { Box<Expr> expr; TrimWhere where = TrimWhere::None; Box<Expr> what; std::vector<Expr> characters; bool operator==(const Trim&) const = default; };
struct Collate { Box<Expr> expr; ObjectName collation; bool operator==(const Collate&) const = default; };

struct CaseWhen;
struct Case { Box<Expr> operand; std::vector<CaseWhen> conditions; Box<Expr> else_result; bool operator==(const Case&) const; };
struct Exists { Box<Query> subquery; bool negated = false; bool operator==(const Exists&) const = default; };
struct Subquery { Box<Query> query; bool operator==(const Subquery&) const = default; };

struct Interval {
  Box<Expr> value;
  std::optional<DateTimeField> leading_field;
  std::optional<std::uint64_t> leading_precision;
  std::optional<DateTimeField> last_field;
  std::optional<std::uint64_t> fractional_seconds_precision;
  bool operator==(const Interval&) const = default;
};
struct Tuple { std::vector<Expr> items; bool operator==(const Tuple&) const = default; };
// GROUP BY ROLLUP / CUBE / GROUPING SETS: each set a list of expressions.
enum class GroupingKind : std::uint8_t { Rollup, Cube, GroupingSets };
struct Grouping { GroupingKind kind = GroupingKind::Rollup; std::vector<std::vector<Expr>> sets; bool operator==(const Grouping&) const = default; };

// ---- composite values and access ----

// x[i] (`upper` absent, `slice` false) or x[lo:hi] with either bound optional.
struct Subscript { Box<Expr> expr; Box<Expr> index; Box<Expr> upper; bool slice = false; bool operator==(const Subscript&) const = default; };
// ARRAY[a, b] (`named`) or [a, b].
struct Array { std::vector<Expr> elem; bool named = false; bool operator==(const Array&) const = default; };
// STRUCT(v [AS name], ...).
struct StructField { Box<Expr> value; std::optional<Ident> name; bool operator==(const StructField&) const = default; };
struct Struct { std::vector<StructField> fields; bool operator==(const Struct&) const = default; };
// MAP {k: v, ...} (`map_keyword`) or the dictionary form {k: v, ...}.
struct MapEntry { Box<Expr> key; Box<Expr> value; bool operator==(const MapEntry&) const = default; };
struct Map { std::vector<MapEntry> entries; bool map_keyword = false; bool operator==(const Map&) const = default; };
// (x).field
struct CompositeAccess { Box<Expr> expr; Ident key; bool operator==(const CompositeAccess&) const = default; };

// left op ANY(right), op SOME(right), op ALL(right); `right` is a Subquery for the query form.
enum class Quantifier : std::uint8_t { Any, Some, All };
struct AnyAllOp { Box<Expr> left; BinaryOperator op = BinaryOperator::Eq; Quantifier quantifier = Quantifier::Any; Box<Expr> right; bool operator==(const AnyAllOp&) const = default; };
struct InUnnest { Box<Expr> expr; Box<Expr> array_expr; bool negated = false; bool operator==(const InUnnest&) const = default; };
// CONVERT(x, type) or CONVERT(x USING charset).
struct Convert { Box<Expr> expr; std::optional<DataType> data_type; std::optional<ObjectName> charset; bool operator==(const Convert&) const = default; };
// OVERLAY(x PLACING what FROM start [FOR count]).
struct Overlay { Box<Expr> expr; Box<Expr> what; Box<Expr> from; Box<Expr> for_; bool operator==(const Overlay&) const = default; };
enum class SearchModifier : std::uint8_t { None, NaturalLanguage, NaturalLanguageWithQueryExpansion, Boolean, WithQueryExpansion };
// MATCH (cols) AGAINST (value [modifier]).
struct MatchAgainst { std::vector<ObjectName> columns; Value value; SearchModifier modifier = SearchModifier::None; bool operator==(const MatchAgainst&) const = default; };
// _charset 'text': a string with a character-set introducer (introducer kept as written).
struct IntroducedString { std::string introducer; Value value; bool operator==(const IntroducedString&) const = default; };
struct MemberOf { Box<Expr> value; Box<Expr> array; bool operator==(const MemberOf&) const = default; };
struct Prior { Box<Expr> expr; bool operator==(const Prior&) const = default; };
// col(+): the old outer-join marker.
struct OuterJoinMarker { Box<Expr> expr; bool operator==(const OuterJoinMarker&) const = default; };
// x -> body or (x, y) -> body, as a function argument.
struct Lambda { std::vector<Ident> params; bool parens = false; Box<Expr> body; bool operator==(const Lambda&) const = default; };

namespace detail {
template <class T, class V>
struct HasAlternative;
template <class T, class... Ts>
struct HasAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// An expression node. The large, less frequent node kinds are kept behind a Box so that an Expr
// (and every operand box) stays small; as<T>() and the constructor hide the difference, and a
// visitor over `node` sees Box<T> for those kinds.
struct Expr {
  using Node = std::variant<Identifier, CompoundIdentifier, Literal, Box<TypedString>, Nested, IsExpr, IsDistinctFrom,
                            InList, InSubquery, Between, BinaryOp, UnaryOp, Box<Like>, Box<Cast>, AtTimeZone,
                            Extract, Box<CeilFloor>, Position, Substring, Trim, Collate, Box<FunctionCall>, Case,
                            Exists, Subquery, Box<Interval>, Tuple, Grouping, Subscript, Array, Struct, Map,
                            CompositeAccess, AnyAllOp, InUnnest, Box<Convert>, Overlay, Box<MatchAgainst>,
                            Box<IntroducedString>, MemberOf, Prior, OuterJoinMarker, Lambda>;
  Node node;
  template <class T>
  static constexpr bool kBoxed = detail::HasAlternative<Box<T>, Node>::value;

  Expr() = default;
  template <class T>
  Expr(T v)  // NOLINT: implicit by design
      : node(std::in_place_type<std::conditional_t<kBoxed<T>, Box<T>, T>>, std::move(v)) {}
  // Copies, moves and teardown live in ast.cpp, so that the variant's visits are compiled once.
  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();  // tears down operator chains of any length without recursion

  template <class T> T* as() {
    if constexpr (kBoxed<T>) {
      auto* b = std::get_if<Box<T>>(&node);
      return b ? b->get() : nullptr;
    } else {
      return std::get_if<T>(&node);
    }
  }
  template <class T> const T* as() const { return const_cast<Expr*>(this)->as<T>(); }
  bool operator==(const Expr& o) const;  // compares long operator chains without recursion
};

struct CaseWhen { Expr condition; Expr result; bool operator==(const CaseWhen&) const = default; };

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // ASC: true, DESC: false, none written: nullopt
  std::optional<bool> nulls_first;  // NULLS FIRST / NULLS LAST
  bool operator==(const OrderByExpr&) const = default;
};

// ---- function calls ----

enum class DuplicateTreatment : std::uint8_t { None, Distinct, All };
enum class NullTreatment : std::uint8_t { None, Ignore, Respect };

enum class ArgExprKind : std::uint8_t { Expr, Wildcard, QualifiedWildcard };
struct FunctionArgExpr {
  ArgExprKind kind = ArgExprKind::Expr;
  Expr expr;               // Expr; unused otherwise
  ObjectName qualifier;    // QualifiedWildcard
  bool operator==(const FunctionArgExpr&) const = default;
};
// A positional argument, or `name => value` when `name` is set.
struct FunctionArg {
  std::optional<Ident> name;
  FunctionArgExpr arg;
  bool operator==(const FunctionArg&) const = default;
};

enum class FunctionArgsKind : std::uint8_t { None, Subquery, List };
struct FunctionArguments {
  SQL_SYNTAX_NODE_MEMBERS(FunctionArguments);
  FunctionArgsKind kind = FunctionArgsKind::None;  // None: written without parentheses
  Box<Query> subquery;
  DuplicateTreatment duplicate = DuplicateTreatment::None;
  std::vector<FunctionArg> args;
  std::vector<OrderByExpr> order_by;  // ORDER BY inside the parentheses
  Box<Expr> limit;                    // LIMIT inside the parentheses
  bool operator==(const FunctionArguments&) const;
};

enum class FrameUnits : std::uint8_t { Rows, Range, Groups };
enum class FrameBoundKind : std::uint8_t { CurrentRow, Preceding, Following };
struct FrameBound { FrameBoundKind kind = FrameBoundKind::CurrentRow; Box<Expr> offset; bool operator==(const FrameBound&) const = default; };
struct WindowFrame { FrameUnits units = FrameUnits::Rows; FrameBound start; std::optional<FrameBound> end; bool operator==(const WindowFrame&) const = default; };
struct WindowSpec {
  SQL_SYNTAX_NODE_MEMBERS(WindowSpec);
  std::optional<Ident> window_name;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const;
};
// OVER w (`named`) or OVER (spec).
struct WindowType { std::optional<Ident> named; Box<WindowSpec> spec; bool operator==(const WindowType&) const = default; };

struct Function {
  SQL_SYNTAX_NODE_MEMBERS(Function);
  ObjectName name;
  FunctionArguments args;
  Box<Expr> filter;  // FILTER (WHERE ...)
  NullTreatment null_treatment = NullTreatment::None;
  std::optional<WindowType> over;
  std::vector<OrderByExpr> within_group;
  bool operator==(const Function&) const;
};
struct FunctionCall { Function func; bool operator==(const FunctionCall&) const = default; };

// ---- queries ----

struct TableAlias { Ident name; std::vector<Ident> columns; bool operator==(const TableAlias&) const = default; };

struct TableWithJoins;
enum class TableFactorKind : std::uint8_t {
  Table, Derived, NestedJoin, Unnest, Pivot, Unpivot, JsonTable, OpenJson, XmlTable, MatchRecognize,
};
struct ExprWithAlias { Expr expr; std::optional<Ident> alias; bool operator==(const ExprWithAlias&) const = default; };
// One column of JSON_TABLE(... COLUMNS (...)): name type PATH 'p', or name FOR ORDINALITY; of
// OPENJSON(...) WITH (...): name type ['path'] [AS JSON] (`path` absent: kind Null).
struct JsonTableColumn {
  SQL_SYNTAX_NODE_MEMBERS(JsonTableColumn);
  Ident name;
  bool for_ordinality = false;
  DataType data_type;
  Value path;
  bool as_json = false;  // OPENJSON only
  bool operator==(const JsonTableColumn&) const = default;
};
// One column of XMLTABLE(... COLUMNS ...): name type [PATH 'p'] [DEFAULT e] [NOT NULL | NULL], or name FOR ORDINALITY.
struct XmlTableColumn {
  SQL_SYNTAX_NODE_MEMBERS(XmlTableColumn);
  Ident name;
  bool for_ordinality = false;
  DataType data_type;
  Box<Expr> path;
  Box<Expr> default_;
  std::optional<bool> nullable;  // NULL: true, NOT NULL: false
  bool operator==(const XmlTableColumn&) const = default;
};

// MySQL index hints after a table name: USE | IGNORE | FORCE  INDEX | KEY  [FOR JOIN | ORDER BY | GROUP BY] (names).
enum class IndexHintType : std::uint8_t { Use, Ignore, Force };
enum class IndexHintFor : std::uint8_t { None, Join, OrderBy, GroupBy };
struct IndexHint {
  IndexHintType type = IndexHintType::Use;
  bool key_word = false;  // KEY rather than INDEX
  IndexHintFor for_ = IndexHintFor::None;
  std::vector<Ident> names;
  bool operator==(const IndexHint&) const = default;
};
// TABLESAMPLE [method] (quantity [PERCENT | ROWS]) [REPEATABLE (seed)].
enum class SampleUnit : std::uint8_t { None, Percent, Rows };
struct TableSample {
  std::string method;  // BERNOULLI, SYSTEM, ROW, BLOCK (upper case), or empty
  Box<Expr> quantity;
  SampleUnit unit = SampleUnit::None;
  Box<Expr> seed;      // REPEATABLE (seed)
  bool operator==(const TableSample&) const = default;
};
// Time travel: FOR SYSTEM_TIME AS OF expr, or AT / BEFORE (name => value, ...).
enum class TableVersionKind : std::uint8_t { ForSystemTimeAsOf, At, Before };
struct TableVersion {
  TableVersionKind kind = TableVersionKind::ForSystemTimeAsOf;
  Box<Expr> expr;                 // ForSystemTimeAsOf
  std::vector<FunctionArg> args;  // At, Before
  bool operator==(const TableVersion&) const = default;
};

// MATCH_RECOGNIZE row pattern: symbols, anchors, concatenation, alternation, groups,
// exclusions {- p -}, PERMUTE(p, ...) and quantifiers.
enum class PatternKind : std::uint8_t { Symbol, Start, End, Concat, Alternation, Group, Exclude, Permute, Repeat };
enum class RepeatKind : std::uint8_t { ZeroOrMore, OneOrMore, AtMostOne, Exactly, AtLeast, AtMost, Range };
struct MatchPattern {
  PatternKind kind = PatternKind::Symbol;
  Ident symbol;                     // Symbol
  std::vector<MatchPattern> items;  // Concat, Alternation, Permute: the parts; Group, Exclude, Repeat: one
  RepeatKind repeat = RepeatKind::ZeroOrMore;
  std::uint32_t min = 0, max = 0;   // Exactly {n}: min; AtLeast {n,}: min; AtMost {,m}: max; Range {n,m}
  bool reluctant = false;           // quantifier followed by ?
  bool operator==(const MatchPattern&) const = default;
};
enum class RowsPerMatch : std::uint8_t { None, OneRow, AllRows, AllRowsShowEmpty, AllRowsOmitEmpty, AllRowsWithUnmatched };
enum class AfterMatchSkip : std::uint8_t { None, PastLastRow, ToNextRow, ToFirst, ToLast };
struct MatchRecognize {
  SQL_SYNTAX_NODE_MEMBERS(MatchRecognize);
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::vector<ExprWithAlias> measures;  // every measure has its alias
  RowsPerMatch rows_per_match = RowsPerMatch::None;
  AfterMatchSkip after_skip = AfterMatchSkip::None;
  Ident skip_to;                        // ToFirst, ToLast
  MatchPattern pattern;
  std::vector<std::pair<Ident, Expr>> define;
  bool operator==(const MatchRecognize&) const = default;
};

struct TableFactor;
// The parts of a FROM item other than a plain or derived table, kept behind one box so that a
// TableFactor (held by every FROM item and join) stays small.
struct TableFactorDetail {
  SQL_SYNTAX_NODE_MEMBERS(TableFactorDetail);
  std::optional<std::vector<FunctionArg>> args;  // Table: table-function arguments f(...)
  std::optional<TableVersion> version;      // Table: time travel, before the alias
  std::optional<std::vector<Expr>> hints;   // Table: WITH (NOLOCK, INDEX(i), ...), after the alias
  std::vector<IndexHint> index_hints;       // Table: after the alias
  std::optional<TableSample> sample;        // Table: TABLESAMPLE, last
  Box<TableWithJoins> nested;               // NestedJoin
  std::vector<Expr> exprs;                  // Unnest: the arrays; JsonTable, OpenJson: the JSON value; XmlTable: the row expression
  bool with_ordinality = false;             // Unnest
  bool with_offset = false;                 // Unnest: WITH OFFSET [alias]
  std::optional<Ident> offset_alias;
  Box<TableFactor> source;                  // Pivot, Unpivot, MatchRecognize: the table they turn
  std::vector<ExprWithAlias> aggregates;    // Pivot: agg(x) [AS a], ...
  std::vector<Ident> pivot_columns;         // Pivot: FOR col; Unpivot: IN (cols)
  std::vector<ExprWithAlias> pivot_values;  // Pivot: IN (v [AS a], ...); XmlTable: PASSING e [AS n], ...
  Ident value_name;                         // Unpivot: value FOR name
  Ident name_name;
  std::optional<Value> json_path;           // JsonTable; OpenJson (optional)
  std::vector<JsonTableColumn> json_columns;  // JsonTable; OpenJson: WITH (...), absent when empty
  bool passing_by_value = false;            // XmlTable: PASSING BY VALUE
  std::vector<XmlTableColumn> xml_columns;  // XmlTable
  Box<MatchRecognize> match;                // MatchRecognize
  bool operator==(const TableFactorDetail&) const;
};

struct TableFactor {
  SQL_SYNTAX_NODE_MEMBERS(TableFactor);
  TableFactorKind kind = TableFactorKind::Table;
  bool lateral = false;                     // Derived
  ObjectName name;                          // Table
  Box<Query> subquery;                      // Derived
  std::optional<TableAlias> alias;
  Box<TableFactorDetail> more;              // absent: every detail at its default

  // The details, created on first use.
  TableFactorDetail& x() {
    if (!more) more = TableFactorDetail{};
    return *more;
  }
  // The details, or the shared defaults when none were set.
  const TableFactorDetail& x() const;
  bool operator==(const TableFactor&) const;  // an absent detail equals a default one
};

enum class JoinKind : std::uint8_t {
  Inner, LeftOuter, RightOuter, FullOuter, Cross, LeftSemi, RightSemi, LeftAnti, RightAnti, CrossApply, OuterApply,
  Semi, Anti, AsOf, StraightJoin,
};
enum class JoinConstraintKind : std::uint8_t { None, On, Using, Natural };
struct JoinConstraint { JoinConstraintKind kind = JoinConstraintKind::None; Box<Expr> on; std::vector<Ident> using_; bool operator==(const JoinConstraint&) const = default; };
struct Join {
  SQL_SYNTAX_NODE_MEMBERS(Join);
  TableFactor relation;
  JoinKind kind = JoinKind::Inner;
  JoinConstraint constraint;
  Box<Expr> match_condition;  // AsOf: MATCH_CONDITION (expr)
  bool operator==(const Join&) const = default;
};
struct TableWithJoins {
  SQL_SYNTAX_NODE_MEMBERS(TableWithJoins);
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

// Options after * or t.*: EXCLUDE, EXCEPT, REPLACE, RENAME, ILIKE.
struct WildcardOptions {
  std::optional<std::vector<Ident>> exclude;
  std::optional<std::vector<Ident>> except;
  std::optional<std::vector<std::pair<Expr, Ident>>> replace;
  std::optional<std::vector<std::pair<Ident, Ident>>> rename;
  std::optional<std::string> ilike;
  bool operator==(const WildcardOptions&) const = default;
};

enum class SelectItemKind : std::uint8_t { Expr, Wildcard, QualifiedWildcard, ExprWildcard };
struct SelectItem {
  SQL_SYNTAX_NODE_MEMBERS(SelectItem);
  SelectItemKind kind = SelectItemKind::Expr;
  Expr expr;                     // Expr (the item) or ExprWildcard (the expression before .*); unused otherwise
  std::optional<Ident> alias;    // Expr
  ObjectName qualifier;          // QualifiedWildcard
  Box<WildcardOptions> options;  // absent: none written
  bool operator==(const SelectItem&) const = default;
};

enum class GroupByModifier : std::uint8_t { Rollup, Cube, Totals };
struct GroupBy {
  bool all = false;  // GROUP BY ALL
  std::vector<Expr> exprs;
  std::vector<GroupByModifier> modifiers;  // WITH ROLLUP / WITH CUBE / WITH TOTALS
  bool operator==(const GroupBy&) const = default;
};

struct NamedWindow {
  SQL_SYNTAX_NODE_MEMBERS(NamedWindow);
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

// TOP n [PERCENT] [WITH TIES]; `parens` for TOP (expr).
struct Top { Box<Expr> quantity; bool parens = false; bool percent = false; bool with_ties = false; bool operator==(const Top&) const = default; };

enum class DistinctKind : std::uint8_t { None, All, Distinct, On };
struct Select {
  SQL_SYNTAX_NODE_MEMBERS(Select);
  DistinctKind distinct = DistinctKind::None;
  std::vector<Expr> distinct_on;
  std::optional<Top> top;
  std::vector<SelectItem> projection;
  std::vector<TableWithJoins> from;
  Box<Expr> selection;
  GroupBy group_by;
  Box<Expr> having;
  std::vector<NamedWindow> named_windows;
  Box<Expr> qualify;
  bool operator==(const Select&) const = default;
};

enum class SetOperator : std::uint8_t { Union, Except, Intersect, Minus };
enum class SetQuantifier : std::uint8_t { None, All, Distinct, ByName, AllByName, DistinctByName };

struct SetExpr;
struct SetOperation {
  SetOperator op = SetOperator::Union;
  SetQuantifier quantifier = SetQuantifier::None;
  Box<SetExpr> left;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const = default;
};
struct Values { bool explicit_row = false; std::vector<std::vector<Expr>> rows; bool operator==(const Values&) const = default; };
struct ParenQuery { Box<Query> query; bool operator==(const ParenQuery&) const = default; };
struct TableBody { ObjectName name; bool operator==(const TableBody&) const = default; };  // TABLE t
// An INSERT, UPDATE, DELETE or MERGE written where a query body stands (after WITH, or as a CTE).
struct DmlBody { Box<Statement> statement; bool operator==(const DmlBody&) const; };

struct SetExpr {
  using Node = std::variant<Select, ParenQuery, SetOperation, Values, TableBody, DmlBody>;
  Node node;
  SetExpr() = default;
  template <class T>
  SetExpr(T v) : node(std::in_place_type<T>, std::move(v)) {}  // NOLINT: implicit by design
  // Out of line (ast.cpp), so that the variant's visits are compiled once.
  SetExpr(const SetExpr&);
  SetExpr(SetExpr&&) noexcept;
  SetExpr& operator=(const SetExpr&);
  SetExpr& operator=(SetExpr&&) noexcept;
  ~SetExpr();  // tears down long set-operation chains without recursion
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  bool operator==(const SetExpr& o) const;  // compares long set-operation chains without recursion
};

struct Cte {
  SQL_SYNTAX_NODE_MEMBERS(Cte);
  TableAlias alias;
  Box<Query> query;
  std::optional<bool> materialized;  // MATERIALIZED: true, NOT MATERIALIZED: false
  bool operator==(const Cte&) const = default;
};
struct With { bool recursive = false; std::vector<Cte> ctes; bool operator==(const With&) const = default; };

enum class OffsetRows : std::uint8_t { None, Row, Rows };
struct Fetch { bool first = true; bool percent = false; bool with_ties = false; Box<Expr> quantity; bool rows_word_plural = true; bool operator==(const Fetch&) const = default; };
enum class LockType : std::uint8_t { Update, Share };
enum class LockWait : std::uint8_t { None, Nowait, SkipLocked };
struct LockClause { LockType type = LockType::Update; std::optional<ObjectName> of; LockWait wait = LockWait::None; bool operator==(const LockClause&) const = default; };

struct Query {
  SQL_SYNTAX_NODE_MEMBERS(Query);
  std::optional<With> with;
  Box<SetExpr> body;
  bool order_by_all = false;  // ORDER BY ALL
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;
  bool limit_comma = false;  // written LIMIT offset, count (offset holds the first number)
  std::vector<Expr> limit_by;
  Box<Expr> offset;
  OffsetRows offset_rows = OffsetRows::None;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  bool operator==(const Query&) const = default;
};

// ---- DDL pieces ----

enum class ReferentialAction : std::uint8_t { Restrict, Cascade, SetNull, NoAction, SetDefault };

enum class GeneratedKind : std::uint8_t { AlwaysIdentity, ByDefaultIdentity, AlwaysExpr };
enum class ColumnOptionKind : std::uint8_t {
  Null, NotNull, Default, PrimaryKey, Unique, References, Check, DialectSpecific, Generated, Comment, OnUpdate,
  Collation, CharacterSet, Materialized, Alias, Ephemeral, Identity, Srid, Options,
};
struct ColumnOption {
  SQL_SYNTAX_NODE_MEMBERS(ColumnOption);
  ColumnOptionKind kind = ColumnOptionKind::Null;
  Box<Expr> expr;                 // Default, Check, OnUpdate, Generated (AlwaysExpr)
  ObjectName foreign_table;       // References
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  std::string word;               // DialectSpecific: AUTO_INCREMENT / AUTOINCREMENT as written; Comment: text
  GeneratedKind generated = GeneratedKind::AlwaysIdentity;
  bool stored = false;            // Generated AlwaysExpr: STORED
  ObjectName name;                // Collation, CharacterSet
  std::vector<Expr> args;         // Identity: seed, increment (none: no parentheses); Options: k = v items
  bool operator==(const ColumnOption&) const = default;
};
struct ColumnOptionDef { std::optional<Ident> name; ColumnOption option; bool operator==(const ColumnOptionDef&) const = default; };
struct ColumnDef {
  SQL_SYNTAX_NODE_MEMBERS(ColumnDef);
  Ident name;
  DataType data_type;
  std::vector<ColumnOptionDef> options;
  bool operator==(const ColumnDef&) const = default;
};

enum class ConstraintCharacteristic : std::uint8_t { Deferrable, NotDeferrable, InitiallyDeferred, InitiallyImmediate, Enforced, NotEnforced };
enum class TableConstraintKind : std::uint8_t { Unique, PrimaryKey, ForeignKey, Check, Index, Key, Fulltext, Spatial };
struct TableConstraint {
  SQL_SYNTAX_NODE_MEMBERS(TableConstraint);
  TableConstraintKind kind = TableConstraintKind::Unique;
  std::optional<Ident> name;           // CONSTRAINT name, or the index name of INDEX/KEY
  std::vector<OrderByExpr> columns;    // Unique, PrimaryKey, Index, Key, Fulltext, Spatial
  std::vector<Ident> fk_columns;       // ForeignKey
  ObjectName foreign_table;
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  Box<Expr> check;                     // Check
  std::vector<ConstraintCharacteristic> characteristics;
  bool operator==(const TableConstraint&) const = default;
};

enum class ColumnPosition : std::uint8_t { None, First, After };
enum class AlterColumnOpKind : std::uint8_t { SetNotNull, DropNotNull, SetDefault, DropDefault, SetDataType };
enum class AlterTableOpKind : std::uint8_t {
  AddColumn, DropColumn, RenameColumn, RenameTable, ModifyColumn, ChangeColumn, AlterColumn, AddConstraint,
  DropConstraint, OwnerTo,
};
struct AlterTableOperation {
  SQL_SYNTAX_NODE_MEMBERS(AlterTableOperation);
  AlterTableOpKind kind = AlterTableOpKind::AddColumn;
  bool column_keyword = false;  // COLUMN written
  bool if_exists = false;       // DropColumn, DropConstraint
  bool if_not_exists = false;   // AddColumn
  ColumnDef column_def;         // AddColumn, ModifyColumn (name, type, options), ChangeColumn (new name ...)
  ColumnPosition position = ColumnPosition::None;
  Ident position_after;
  std::vector<Ident> names;     // DropColumn names; RenameColumn {old, new}; ChangeColumn {old}; AlterColumn {name}; DropConstraint {name}; OwnerTo {owner}
  ObjectName new_table;         // RenameTable
  bool cascade = false;
  AlterColumnOpKind alter = AlterColumnOpKind::SetNotNull;
  Box<Expr> expr;               // AlterColumn SetDefault value or SetDataType USING
  bool set_data_keyword = false;  // SET DATA TYPE rather than TYPE
  TableConstraint constraint;   // AddConstraint
  bool operator==(const AlterTableOperation&) const = default;
};

// ---- statements ----

struct Assignment {
  std::vector<ObjectName> targets;  // one name, or a tuple (a, b) = ...
  bool tuple = false;
  Expr value;
  bool operator==(const Assignment&) const = default;
};

enum class OnConflictAction : std::uint8_t { DoNothing, DoUpdate };
struct OnInsert {
  bool duplicate_key = false;  // ON DUPLICATE KEY UPDATE assignments
  std::vector<Ident> conflict_target;  // ON CONFLICT (cols)
  std::optional<Ident> on_constraint;  // ON CONFLICT ON CONSTRAINT name
  OnConflictAction action = OnConflictAction::DoNothing;
  std::vector<Assignment> assignments;
  Box<Expr> selection;  // DO UPDATE ... WHERE
  bool operator==(const OnInsert&) const = default;
};

struct InsertStmt {
  SQL_SYNTAX_NODE_MEMBERS(InsertStmt);
  std::optional<std::string> or_;  // INSERT OR REPLACE / IGNORE / ABORT / FAIL / ROLLBACK (upper case)
  bool replace_into = false;       // REPLACE INTO
  bool ignore = false;             // INSERT IGNORE
  bool into = true;
  bool table_keyword = false;      // INSERT INTO TABLE t
  bool table_function = false;     // INSERT INTO TABLE FUNCTION f(...)
  ObjectName table;
  FunctionCall function;           // table_function only
  std::optional<Ident> alias;      // INSERT INTO t AS a
  std::vector<Ident> columns;
  Box<Query> source;               // absent with DEFAULT VALUES and the SET form
  bool default_values = false;
  std::vector<Assignment> set;     // INSERT INTO t SET a = 1, ...: assignments instead of a source
  std::optional<OnInsert> on;
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const InsertStmt&) const = default;
};

struct UpdateStmt {
  SQL_SYNTAX_NODE_MEMBERS(UpdateStmt);
  std::optional<std::string> or_;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::vector<TableWithJoins> from;
  bool from_before_set = false;
  Box<Expr> selection;
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const UpdateStmt&) const = default;
};

struct DeleteStmt {
  SQL_SYNTAX_NODE_MEMBERS(DeleteStmt);
  std::vector<ObjectName> tables;  // DELETE t1, t2 FROM ...
  bool from_keyword = true;
  std::vector<TableWithJoins> from;
  std::vector<TableWithJoins> using_;
  Box<Expr> selection;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;
  bool operator==(const DeleteStmt&) const = default;
};

struct CreateTableStmt {
  SQL_SYNTAX_NODE_MEMBERS(CreateTableStmt);
  bool or_replace = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  bool has_parens = false;  // a definition list was written, possibly empty
  // Table options after the list, as (NAME, value) pairs: ENGINE=InnoDB, COMMENT 'x', WITHOUT ROWID.
  std::vector<std::pair<std::string, std::optional<Value>>> options;
  std::optional<ObjectName> like;
  Box<Query> query;  // AS query
  bool operator==(const CreateTableStmt&) const = default;
};

struct CreateIndexStmt {
  std::optional<ObjectName> name;
  ObjectName table;
  std::optional<Ident> using_;
  std::vector<OrderByExpr> columns;
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  std::vector<Ident> include;
  Box<Expr> predicate;
  bool operator==(const CreateIndexStmt&) const = default;
};

struct CreateViewStmt {
  bool or_replace = false;
  bool or_alter = false;
  bool materialized = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<Ident> columns;
  Box<Query> query;
  bool operator==(const CreateViewStmt&) const = default;
};

struct CreateDatabaseStmt { ObjectName name; bool if_not_exists = false; bool operator==(const CreateDatabaseStmt&) const = default; };
struct CreateSchemaStmt { ObjectName name; bool if_not_exists = false; bool operator==(const CreateSchemaStmt&) const = default; };

enum class ArgMode : std::uint8_t { None, In, Out, InOut };
struct ProcedureParam { ArgMode mode = ArgMode::None; Ident name; DataType data_type; bool operator==(const ProcedureParam&) const = default; };
struct CreateProcedureStmt {
  bool or_alter = false;
  ObjectName name;
  std::optional<std::vector<ProcedureParam>> params;  // absent: no parentheses written
  std::optional<Ident> language;
  bool block = false;  // AS BEGIN ... END
  std::vector<Statement> body;
  bool operator==(const CreateProcedureStmt&) const;
};

struct AlterTableStmt {
  ObjectName name;
  bool if_exists = false;
  bool only = false;
  std::vector<AlterTableOperation> operations;
  bool operator==(const AlterTableStmt&) const = default;
};

enum class ObjectType : std::uint8_t {
  Table, View, MaterializedView, Index, Schema, Database, Role, Sequence, Stage, Type, User, Stream,
};
struct DropStmt {
  ObjectType object_type = ObjectType::Table;
  bool if_exists = false;
  std::vector<ObjectName> names;
  bool cascade = false;
  bool restrict = false;
  bool purge = false;
  bool temporary = false;
  std::optional<ObjectName> table;  // DROP INDEX i ON t
  bool operator==(const DropStmt&) const = default;
};

struct ProcedureDesc { ObjectName name; std::optional<std::vector<ProcedureParam>> args; bool operator==(const ProcedureDesc&) const = default; };
struct DropProcedureStmt { bool if_exists = false; std::vector<ProcedureDesc> procs; bool cascade = false; bool restrict = false; bool operator==(const DropProcedureStmt&) const = default; };

struct CallStmt { Function func; bool operator==(const CallStmt&) const = default; };

enum class ShowFilterKind : std::uint8_t { None, Like, Where };
struct ShowFilter { ShowFilterKind kind = ShowFilterKind::None; std::string pattern; Box<Expr> where; bool operator==(const ShowFilter&) const = default; };
enum class ShowKind : std::uint8_t { Tables, Views, Columns, Databases, Words };
struct ShowStmt {
  ShowKind kind = ShowKind::Words;
  bool full = false;
  bool extended = false;
  bool terse = false;
  bool materialized = false;               // SHOW MATERIALIZED VIEWS
  bool in_keyword = false;                 // IN rather than FROM
  std::optional<ObjectName> from;          // FROM/IN database (Tables, Views) or table (Columns)
  ShowFilter filter;
  std::vector<Ident> words;                // Words: SHOW w1 w2 ...
  bool operator==(const ShowStmt&) const = default;
};

enum class DescribeAlias : std::uint8_t { Describe, Desc, Explain };
struct ExplainTableStmt { DescribeAlias alias = DescribeAlias::Describe; bool table_keyword = false; ObjectName table; bool operator==(const ExplainTableStmt&) const = default; };
struct ExplainStmt { DescribeAlias alias = DescribeAlias::Explain; bool analyze = false; bool verbose = false; Box<Statement> statement; bool operator==(const ExplainStmt&) const; };

enum class TransactionMode : std::uint8_t { ReadOnly, ReadWrite, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
struct StartTransactionStmt {
  bool begin = false;           // BEGIN rather than START TRANSACTION
  std::string modifier;         // BEGIN TRANSACTION / BEGIN WORK: "TRANSACTION" / "WORK"
  std::vector<TransactionMode> modes;
  bool operator==(const StartTransactionStmt&) const = default;
};
struct CommitStmt { bool end = false; std::optional<bool> chain; bool operator==(const CommitStmt&) const = default; };
struct RollbackStmt { std::optional<bool> chain; std::optional<Ident> savepoint; bool savepoint_keyword = false; bool operator==(const RollbackStmt&) const = default; };
struct SavepointStmt { Ident name; bool operator==(const SavepointStmt&) const = default; };
struct ReleaseStmt { Ident name; bool savepoint_keyword = false; bool operator==(const ReleaseStmt&) const = default; };
struct UseStmt { ObjectName name; bool operator==(const UseStmt&) const = default; };
struct TruncateStmt { ObjectName name; bool table_keyword = false; bool operator==(const TruncateStmt&) const = default; };
struct SetVariableStmt { ObjectName name; std::vector<Expr> values; bool operator==(const SetVariableStmt&) const = default; };

// MERGE INTO target USING source ON cond WHEN [NOT] MATCHED [AND pred] THEN action ...
enum class MergeAction : std::uint8_t { Update, Delete, Insert };
struct MergeClause {
  bool matched = true;
  Box<Expr> predicate;
  MergeAction action = MergeAction::Update;
  std::vector<Assignment> assignments;  // Update
  std::vector<Ident> columns;           // Insert
  std::vector<Expr> values;             // Insert: VALUES (...)
  bool operator==(const MergeClause&) const = default;
};
struct MergeStmt {
  SQL_SYNTAX_NODE_MEMBERS(MergeStmt);
  bool into = true;
  TableFactor table;
  TableFactor source;
  Expr on;
  std::vector<MergeClause> clauses;
  bool operator==(const MergeStmt&) const = default;
};

// COPY table [(cols)] | (query)  FROM | TO  'file' | STDIN | STDOUT  [WITH] [(option [value], ...)]
enum class CopyTarget : std::uint8_t { File, Stdin, Stdout };
struct CopyStmt {
  ObjectName table;
  std::vector<Ident> columns;
  Box<Query> query;  // COPY (query) TO ...
  bool to = false;
  CopyTarget target = CopyTarget::File;
  std::string file;
  bool with_keyword = false;
  std::vector<std::pair<Ident, Box<Expr>>> options;
  bool operator==(const CopyStmt&) const = default;
};

// GRANT privileges [ON [kind] objects] TO grantees [WITH GRANT OPTION]; REVOKE ... FROM ... [CASCADE|RESTRICT].
struct Privilege { std::vector<Ident> words; std::optional<std::vector<Ident>> columns; bool operator==(const Privilege&) const = default; };
struct GrantStmt {
  bool revoke = false;
  std::vector<Privilege> privileges;
  bool on = false;
  std::string object_kind;  // TABLE, DATABASE, SCHEMA, SEQUENCE, VIEW, FUNCTION, PROCEDURE (upper case) or empty
  std::vector<ObjectName> objects;
  std::vector<Ident> grantees;
  bool with_grant_option = false;
  bool cascade = false;
  bool restrict = false;
  bool operator==(const GrantStmt&) const = default;
};

struct FunctionParam {
  ArgMode mode = ArgMode::None;
  std::optional<Ident> name;
  DataType data_type;
  Box<Expr> default_;
  bool operator==(const FunctionParam&) const = default;
};
struct CreateFunctionStmt {
  bool or_replace = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<FunctionParam> params;
  std::optional<DataType> returns;
  std::optional<Ident> language;
  std::string behavior;       // IMMUTABLE, STABLE, VOLATILE (upper case) or empty
  std::optional<Value> body;  // AS 'text' / AS $$text$$
  Box<Expr> return_expr;      // RETURN expr
  bool operator==(const CreateFunctionStmt&) const = default;
};

enum class SequenceOptionKind : std::uint8_t { IncrementBy, MinValue, NoMinValue, MaxValue, NoMaxValue, StartWith, Cache, Cycle, NoCycle };
struct SequenceOption {
  SequenceOptionKind kind = SequenceOptionKind::IncrementBy;
  Box<Expr> value;
  bool keyword = false;  // BY after INCREMENT, WITH after START
  bool operator==(const SequenceOption&) const = default;
};
struct CreateSequenceStmt {
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::optional<DataType> data_type;  // AS type
  std::vector<SequenceOption> options;
  bool operator==(const CreateSequenceStmt&) const = default;
};

struct PrepareStmt { Ident name; std::vector<DataType> data_types; Box<Statement> statement; bool operator==(const PrepareStmt&) const; };
struct ExecuteStmt { Ident name; bool has_parens = false; std::vector<Expr> params; bool operator==(const ExecuteStmt&) const = default; };
struct DeallocateStmt { Ident name; bool prepare_keyword = false; bool operator==(const DeallocateStmt&) const = default; };

struct Statement {
  using Node = std::variant<Query, InsertStmt, UpdateStmt, DeleteStmt, CreateTableStmt, CreateIndexStmt,
                            CreateViewStmt, CreateDatabaseStmt, CreateSchemaStmt, CreateProcedureStmt,
                            AlterTableStmt, DropStmt, DropProcedureStmt, CallStmt, ShowStmt, ExplainTableStmt,
                            ExplainStmt, StartTransactionStmt, CommitStmt, RollbackStmt, SavepointStmt, ReleaseStmt,
                            UseStmt, TruncateStmt, SetVariableStmt, MergeStmt, CopyStmt, GrantStmt,
                            CreateFunctionStmt, CreateSequenceStmt, PrepareStmt, ExecuteStmt, DeallocateStmt>;
  Node node;
  Statement() = default;
  template <class T>
  Statement(T v) : node(std::in_place_type<T>, std::move(v)) {}  // NOLINT: implicit by design
  // Out of line (ast.cpp), so that the variant's visits are compiled once.
  Statement(const Statement&);
  Statement(Statement&&) noexcept;
  Statement& operator=(const Statement&);
  Statement& operator=(Statement&&) noexcept;
  ~Statement();
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  // The query of a query statement, else null.
  const Query* query() const {
    return std::get_if<Query>(&node);
  }
  bool operator==(const Statement& o) const;
};

}  // namespace sql::syntax
