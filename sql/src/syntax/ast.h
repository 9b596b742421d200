// The syntax tree of the SQL parser (generic dialect): statements, queries, expressions,
// data types, column options and constraints, as written. Produced by sql/src/syntax/parser.h,
// rendered back to SQL text by display.h and to debug notation by debug.h; read by the planner.
// Nodes own their children; copies are deep and == compares whole trees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sql::syntax {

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
};

struct Value {
  ValueKind kind = ValueKind::Null;
  std::string text;
  std::string tag;  // dollar-quoted strings only
  bool operator==(const Value&) const = default;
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
};

enum class TimeZoneInfo : std::uint8_t { None, WithTimeZone, WithoutTimeZone, Tz };

struct DataType {
  TypeName name = TypeName::Int;
  // Arguments in parentheses, as written: numbers, MAX, or quoted strings (re-quoted on display).
  std::vector<Value> args;
  bool has_parens = false;  // `()` written with no arguments
  bool unsigned_ = false;
  TimeZoneInfo tz = TimeZoneInfo::None;
  ObjectName custom;         // Custom only
  Box<DataType> element;     // Array only (ARRAY<element>)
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

// ---- function calls ----

enum class DuplicateTreatment : std::uint8_t { None, Distinct, All };
enum class NullTreatment : std::uint8_t { None, Ignore, Respect };

enum class ArgExprKind : std::uint8_t { Expr, Wildcard, QualifiedWildcard };
struct FunctionArgExpr {
  ArgExprKind kind = ArgExprKind::Expr;
  Box<Expr> expr;          // Expr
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
  std::optional<Ident> window_name;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const;
};
// OVER w (`named`) or OVER (spec).
struct WindowType { std::optional<Ident> named; Box<WindowSpec> spec; bool operator==(const WindowType&) const = default; };

struct Function {
  ObjectName name;
  FunctionArguments args;
  Box<Expr> filter;  // FILTER (WHERE ...)
  NullTreatment null_treatment = NullTreatment::None;
  std::optional<WindowType> over;
  std::vector<OrderByExpr> within_group;
  bool operator==(const Function&) const;
};
struct FunctionCall { Function func; bool operator==(const FunctionCall&) const = default; };

namespace detail {
// Counts nested Expr destructors on this thread; see Expr::~Expr.
inline thread_local int expr_teardown_depth = 0;
struct TeardownMark {
  TeardownMark() = default;
  TeardownMark(const TeardownMark&) {}
  TeardownMark& operator=(const TeardownMark&) { return *this; }
  ~TeardownMark() { --expr_teardown_depth; }
};
}  // namespace detail

struct Expr {
  detail::TeardownMark mark_;  // declared first so it is destroyed last
  using Node = std::variant<Identifier, CompoundIdentifier, Literal, TypedString, Nested, IsExpr, IsDistinctFrom,
                            InList, InSubquery, Between, BinaryOp, UnaryOp, Like, Cast, AtTimeZone, Extract,
                            CeilFloor, Position, Substring, Trim, Collate, FunctionCall, Case, Exists, Subquery,
                            Interval, Tuple, Grouping>;
  Node node;

  Expr() = default;
  template <class T>
  Expr(T v) : node(std::move(v)) {}  // NOLINT: implicit by design
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  ~Expr();  // tears down long operator chains without recursion

  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  bool operator==(const Expr& o) const;  // compares long operator chains without recursion
};

struct CaseWhen { Expr condition; Expr result; bool operator==(const CaseWhen&) const = default; };

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // ASC: true, DESC: false, none written: nullopt
  std::optional<bool> nulls_first;  // NULLS FIRST / NULLS LAST
  bool operator==(const OrderByExpr&) const = default;
};

// ---- queries ----

struct TableAlias { Ident name; std::vector<Ident> columns; bool operator==(const TableAlias&) const = default; };

struct TableWithJoins;
enum class TableFactorKind : std::uint8_t { Table, Derived, NestedJoin };
struct TableFactor {
  TableFactorKind kind = TableFactorKind::Table;
  ObjectName name;                          // Table
  std::optional<std::vector<FunctionArg>> args;  // Table: table-function arguments f(...)
  bool lateral = false;                     // Derived
  Box<Query> subquery;                      // Derived
  Box<TableWithJoins> nested;               // NestedJoin
  std::optional<TableAlias> alias;
  bool operator==(const TableFactor&) const;
};

enum class JoinKind : std::uint8_t {
  Inner, LeftOuter, RightOuter, FullOuter, Cross, LeftSemi, RightSemi, LeftAnti, RightAnti, CrossApply, OuterApply,
};
enum class JoinConstraintKind : std::uint8_t { None, On, Using, Natural };
struct JoinConstraint { JoinConstraintKind kind = JoinConstraintKind::None; Box<Expr> on; std::vector<Ident> using_; bool operator==(const JoinConstraint&) const = default; };
struct Join { TableFactor relation; JoinKind kind = JoinKind::Inner; JoinConstraint constraint; bool operator==(const Join&) const = default; };
struct TableWithJoins { TableFactor relation; std::vector<Join> joins; bool operator==(const TableWithJoins&) const = default; };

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
  SelectItemKind kind = SelectItemKind::Expr;
  Box<Expr> expr;                // Expr (the item) or ExprWildcard (the expression before .*)
  std::optional<Ident> alias;    // Expr
  ObjectName qualifier;          // QualifiedWildcard
  WildcardOptions options;
  bool operator==(const SelectItem&) const = default;
};

enum class GroupByModifier : std::uint8_t { Rollup, Cube, Totals };
struct GroupBy {
  bool all = false;  // GROUP BY ALL
  std::vector<Expr> exprs;
  std::vector<GroupByModifier> modifiers;  // WITH ROLLUP / WITH CUBE / WITH TOTALS
  bool operator==(const GroupBy&) const = default;
};

struct NamedWindow { Ident name; WindowSpec spec; bool operator==(const NamedWindow&) const = default; };

enum class DistinctKind : std::uint8_t { None, All, Distinct, On };
struct Select {
  DistinctKind distinct = DistinctKind::None;
  std::vector<Expr> distinct_on;
  std::vector<SelectItem> projection;
  std::vector<TableWithJoins> from;
  Box<Expr> selection;
  GroupBy group_by;
  Box<Expr> having;
  std::vector<NamedWindow> named_windows;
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

struct SetExpr {
  using Node = std::variant<Select, ParenQuery, SetOperation, Values, TableBody>;
  Node node;
  SetExpr() = default;
  template <class T>
  SetExpr(T v) : node(std::move(v)) {}  // NOLINT: implicit by design
  SetExpr(const SetExpr&) = default;
  SetExpr(SetExpr&&) noexcept = default;
  SetExpr& operator=(const SetExpr&) = default;
  SetExpr& operator=(SetExpr&&) noexcept = default;
  ~SetExpr();  // tears down long set-operation chains without recursion
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  bool operator==(const SetExpr& o) const;  // compares long set-operation chains without recursion
};

struct Cte {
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
  Collation, CharacterSet,
};
struct ColumnOption {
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
  bool operator==(const ColumnOption&) const = default;
};
struct ColumnOptionDef { std::optional<Ident> name; ColumnOption option; bool operator==(const ColumnOptionDef&) const = default; };
struct ColumnDef { Ident name; DataType data_type; std::vector<ColumnOptionDef> options; bool operator==(const ColumnDef&) const = default; };

enum class ConstraintCharacteristic : std::uint8_t { Deferrable, NotDeferrable, InitiallyDeferred, InitiallyImmediate, Enforced, NotEnforced };
enum class TableConstraintKind : std::uint8_t { Unique, PrimaryKey, ForeignKey, Check, Index, Key, Fulltext, Spatial };
struct TableConstraint {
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

struct Statement {
  using Node = std::variant<Box<Query>, InsertStmt, UpdateStmt, DeleteStmt, CreateTableStmt, CreateIndexStmt,
                            CreateViewStmt, CreateDatabaseStmt, CreateSchemaStmt, CreateProcedureStmt,
                            AlterTableStmt, DropStmt, DropProcedureStmt, CallStmt, ShowStmt, ExplainTableStmt,
                            ExplainStmt, StartTransactionStmt, CommitStmt, RollbackStmt, SavepointStmt, ReleaseStmt,
                            UseStmt, TruncateStmt, SetVariableStmt>;
  Node node;
  Statement() = default;
  template <class T>
  Statement(T v) : node(std::move(v)) {}  // NOLINT: implicit by design
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  // The query of a query statement, else null.
  const Query* query() const {
    auto* q = std::get_if<Box<Query>>(&node);
    return q ? q->get() : nullptr;
  }
  bool operator==(const Statement& o) const { return node == o.node; }
};

}  // namespace sql::syntax
