// The engine's own plan types: the expression tree every SQL expression becomes (PlanExpr) and
// the query plan a SELECT, VALUES or set operation becomes (SelectQuery). The planner builds
// them from the syntax tree; binding, evaluation and the query runner read them. Trees own their
// children (copies are whole-tree copies); only InSet value sets and the lazy state of a
// correlated aggregate subquery are shared, by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/src/value/op.h"
#include "sql/src/syntax/ast.h"
#include "sql/src/value/types.h"

namespace sql::parser {

template <class T>
using Box = syntax::Box<T>;

enum class AggFunc : uint8_t { Count, Sum, Avg, Min, Max, Mode };
enum class DatePart : uint8_t { Year, Month, Day, Hour, Minute, Second, Millisecond, Dow, Doy, Week, Epoch };

// The value name of a date part ("Year", ..., "Epoch"), as messages show it.
std::string_view date_part_name(DatePart p);

enum class ScalarKind : uint8_t {
    Coalesce, Least, Greatest, NullIf, Upper, Lower, Length, Substring, StartsWith, EndsWith,
    Concat, Trim, Ltrim, Rtrim, Replace, Abs, Round, Cast, Like, Case,
    Now, Extract, DateTrunc, Floor, Ceil, Power, Sqrt, Position, Lpad, Rpad,
    AddMonths, Sin, Cos, Tan, Asin, Acos, Atan, Atan2, Exp, Ln,
    Log10, Log, Degrees, Radians, Sign, Trunc, RegexpLike, Random, Collate,
};
inline constexpr size_t kScalarKinds = 49;

// A scalar function kind with its payload (Cast: type; Like: negated, escape; Case: has_else;
// Extract and DateTrunc: part; Collate: case_insensitive). Unused payload fields stay default.
struct ScalarFunc {
    ScalarKind kind = ScalarKind::Coalesce;
    SqlType cast_type = SqlType::Int;
    bool negated = false;
    std::optional<char32_t> escape;
    bool has_else = false;
    DatePart part = DatePart::Year;
    bool case_insensitive = false;
    // Cast: the target's declared limits (VARCHAR(n) and CHAR(n), the latter padded; INT and
    // SMALLINT widths; DECIMAL(p,s)), which the converted value is cut, padded, rounded or
    // checked to as PostgreSQL does.
    std::optional<uint32_t> cast_len;
    bool cast_pad = false;
    std::optional<uint8_t> cast_int_width, cast_precision, cast_scale;
    bool operator==(const ScalarFunc&) const = default;
};

template <class T, class V>
struct node_alternative : std::false_type {};
template <class T, class... Ts>
struct node_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

struct PlanExpr;
struct SelectQuery;
struct LazyCorrAgg;

struct OrderItem;

enum class WindowKind : uint8_t { RowNumber, Rank, DenseRank, Agg };
struct WindowFunc {
    WindowKind kind = WindowKind::RowNumber;
    AggFunc agg = AggFunc::Count;  // Agg only
    Box<PlanExpr> arg;             // Agg only; absent for COUNT(*)
    bool operator==(const WindowFunc&) const;
};

using ValueSet = std::set<Value, ValueLess>;

struct PlanExpr {
    struct Column {
        std::optional<std::string> table;
        std::string name;
        bool operator==(const Column&) const = default;
    };
    struct Col {
        size_t pos = 0;
        bool operator==(const Col&) const = default;
    };
    struct Literal {
        Value value;
        bool operator==(const Literal& o) const { return value.same_as(o.value); }
    };
    struct Param {
        size_t index = 0;
        bool operator==(const Param&) const = default;
    };
    struct Binary {
        BinOp op = BinOp::Eq;
        Box<PlanExpr> left, right;
        bool operator==(const Binary&) const;
    };
    struct Unary {
        UnaryOp op = UnaryOp::Not;
        Box<PlanExpr> expr;
        bool operator==(const Unary&) const;
    };
    struct IsNull {
        Box<PlanExpr> expr;
        bool negated = false;
        bool operator==(const IsNull&) const;
    };
    struct Aggregate {
        AggFunc func = AggFunc::Count;
        Box<PlanExpr> arg;  // absent for COUNT(*)
        bool distinct = false;
        bool operator==(const Aggregate&) const;
    };
    struct Func {
        ScalarFunc func;
        std::vector<PlanExpr> args;
        bool operator==(const Func&) const;
    };
    struct In {
        Box<PlanExpr> expr;
        std::vector<PlanExpr> list;
        bool negated = false;
        bool operator==(const In&) const;
    };
    struct InSet {
        Box<PlanExpr> expr;
        std::shared_ptr<const ValueSet> set;
        bool has_null = false;
        bool negated = false;
        bool operator==(const InSet&) const;
    };
    struct Subquery {
        Box<SelectQuery> query;
        bool operator==(const Subquery&) const;
    };
    struct InSubquery {
        Box<PlanExpr> expr;
        Box<SelectQuery> query;
        bool negated = false;
        bool operator==(const InSubquery&) const;
    };
    struct CorrScalar {
        Box<SelectQuery> query;
        std::vector<PlanExpr> outer;
        size_t base = 0;
        std::shared_ptr<LazyCorrAgg> agg_map;
        // The type of its one column where the subquery's select list tells it (its rows may be
        // none for some outer rows, or for all of them when the statement is only described).
        std::optional<SqlType> type;
        bool operator==(const CorrScalar&) const;
    };
    struct CorrIn {
        Box<PlanExpr> expr;
        Box<SelectQuery> query;
        std::vector<PlanExpr> outer;
        size_t base = 0;
        bool negated = false;
        bool operator==(const CorrIn&) const;
    };
    struct Window {
        WindowFunc func;
        std::vector<PlanExpr> partition_by;
        std::vector<OrderItem> order_by;
        bool operator==(const Window&) const;
    };

    using Node = std::variant<Column, Col, Literal, Param, Binary, Unary, IsNull, Aggregate, Func, In, InSet, Subquery,
                              InSubquery, CorrScalar, CorrIn, Window>;
    Node node;

    PlanExpr();  // a NULL literal; out of line, where every node type is complete
    // Only from a node alternative itself: a wider constraint makes std::expected<PlanExpr, E>
    // probe its own conversions and recurse under clang.
    template <class T>
        requires(node_alternative<std::decay_t<T>, Node>::value)
    PlanExpr(T v) : node(std::move(v)) {}  // NOLINT: implicit by design
    PlanExpr(const PlanExpr&);
    PlanExpr(PlanExpr&&) noexcept;
    PlanExpr& operator=(const PlanExpr&);
    PlanExpr& operator=(PlanExpr&&) noexcept;
    ~PlanExpr();

    template <class T> T* as() { return std::get_if<T>(&node); }
    template <class T> const T* as() const { return std::get_if<T>(&node); }
    bool operator==(const PlanExpr& o) const;

    static PlanExpr literal(Value v) { return Literal{std::move(v)}; }
    static PlanExpr column(std::string name, std::optional<std::string> table = std::nullopt) {
        return Column{std::move(table), std::move(name)};
    }
    static PlanExpr binary(BinOp op, PlanExpr l, PlanExpr r) { return Binary{op, std::move(l), std::move(r)}; }
    static PlanExpr unary(UnaryOp op, PlanExpr e) { return Unary{op, std::move(e)}; }
    static PlanExpr func(ScalarFunc f, std::vector<PlanExpr> args) { return Func{f, std::move(args)}; }
    static PlanExpr func(ScalarKind k, std::vector<PlanExpr> args) {
        ScalarFunc f;
        f.kind = k;
        return Func{f, std::move(args)};
    }
};

struct OrderItem {
    PlanExpr expr;
    bool asc = true;
    bool operator==(const OrderItem&) const = default;
};

// ---- query plans ----

enum class SetOpKind : uint8_t { Union, Except, Intersect };
enum class JoinKind : uint8_t { Inner, Left, Right, Full };

struct LimitValue {
    enum class Kind : uint8_t { Count, Param };
    Kind kind = Kind::Count;
    uint64_t value = 0;  // the count, or the 0-based parameter index
    bool operator==(const LimitValue&) const = default;
};

struct TableRef {
    std::string name;
    std::optional<std::string> alias;
    Box<SelectQuery> subquery;  // a derived table
    bool lateral = false;
    std::vector<std::string> alias_columns;
    bool operator==(const TableRef&) const;
};

struct Join {
    TableRef table;
    JoinKind kind = JoinKind::Inner;
    PlanExpr on;
    bool operator==(const Join&) const = default;
};

struct SelectItem {
    enum class Kind : uint8_t { Wildcard, QualifiedWildcard, Expr };
    Kind kind = Kind::Expr;
    std::string qualifier;  // QualifiedWildcard
    PlanExpr expr;          // Expr
    std::optional<std::string> alias;
    bool operator==(const SelectItem&) const = default;
};

struct SelectStmt {
    bool distinct = false;
    std::vector<PlanExpr> distinct_on;
    std::optional<TableRef> from;
    std::vector<Join> joins;
    std::vector<SelectItem> projection;
    std::optional<PlanExpr> filter;
    std::vector<PlanExpr> group_by;
    std::optional<PlanExpr> having;
    std::vector<OrderItem> order_by;
    std::optional<LimitValue> limit;
    std::optional<LimitValue> offset;
    bool operator==(const SelectStmt&) const = default;
};

struct QueryBody {
    struct SetOp {
        SetOpKind op = SetOpKind::Union;
        bool all = false;
        Box<QueryBody> left, right;
        bool operator==(const SetOp&) const;
    };
    struct Values {
        std::vector<std::vector<PlanExpr>> rows;
        bool operator==(const Values&) const = default;
    };
    std::variant<Box<SelectStmt>, SetOp, Values> node;
    bool operator==(const QueryBody&) const;
};

struct RecursiveCte {
    std::string name;
    std::vector<std::string> columns;
    QueryBody anchor;
    QueryBody step;
    bool union_all = false;
    bool operator==(const RecursiveCte&) const = default;
};

struct SelectQuery {
    QueryBody body;
    std::vector<OrderItem> order_by;
    std::optional<LimitValue> limit;
    std::optional<LimitValue> offset;
    std::vector<RecursiveCte> ctes;
    bool for_update = false;
    bool operator==(const SelectQuery&) const = default;
};

// A compact structural rendering of a plan expression, for messages and tests:
// Column(t.c), Col(2), Literal(Int(5)), Param(0), Binary(Add, ..., ...), Func(Upper, [...]), ...
std::string debug(const PlanExpr& e);
std::string_view scalar_kind_name(ScalarKind k);
std::string_view bin_op_name(BinOp op);

}  // namespace sql::parser
