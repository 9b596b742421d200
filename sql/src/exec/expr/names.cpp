/*
 * Answers questions about plan expressions without evaluating them: their SQL type, their output
 * names and the columns a statement reads. Type inference is one recursion through
 * infer_expr_type, whose helpers for functions, aggregates and result branches call back into it;
 * an empty type means "not known" and is not an error. A second recursion over statements and
 * expressions gathers column names, which are then matched against the columns of one source. Both
 * name gathering and default naming look for by-name column nodes, so they need expressions that
 * are not yet bound to positions. Another step works on finished rows, bringing mixed number
 * columns to one type.
 */
#include "sql/src/exec/expr/names.h"

#include <array>

#include "sql/src/exec/cancel.h"
#include "sql/src/plan/plan.h"
#include "sql/src/value/cast.h"

namespace sql::executor {

using parser::AggFunc;
using parser::BinOp;
using parser::ScalarKind;
using parser::UnaryOp;

namespace {

// Indexed by the numeric value of ScalarKind in default_column_name, so the order must follow that
// enum. The array size comes from kScalarKinds: one entry too many does not compile, but one too
// few leaves an empty name at the end.
constexpr std::array<std::string_view, parser::kScalarKinds> kFuncNames = {
    "coalesce", "least",  "greatest", "nullif", "upper",    "lower",       "length",     "substring", "starts_with",
    "ends_with", "concat", "trim",    "ltrim",  "rtrim",    "replace",     "abs",        "round",     "cast",
    "like",     "case",   "now",      "extract", "date_trunc", "floor",    "ceiling",    "power",     "sqrt",
    "position", "lpad",   "rpad",     "add_months", "sin",  "cos",         "tan",        "asin",      "acos",
    "atan",     "atan2",  "exp",      "ln",     "log10",    "log",         "degrees",    "radians",   "sign",
    "trunc",    "regexp_like", "random", "collate"};

// Indexed by the numeric value of AggFunc, for plain and for windowed aggregates alike.
constexpr std::array<std::string_view, 6> kAggNames = {"count", "sum", "avg", "min", "max", "mode"};

// A NULL carries no type of its own, so it yields nothing and the context has to decide.
std::optional<SqlType> literal_type(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return std::nullopt;
        case Value::Kind::Bytes: return SqlType::Blob;
        case Value::Kind::Int: return SqlType::Int;
        case Value::Kind::Double: return SqlType::Double;
        case Value::Kind::Text: return SqlType::Text;
        case Value::Kind::Bool: return SqlType::Bool;
        case Value::Kind::Timestamp: return SqlType::Timestamp;
        case Value::Kind::Decimal: return SqlType::Decimal;
    }
    return std::nullopt;
}

// Count and avg have fixed types and are settled before the argument is looked at, so a count
// without an argument still gets Int. The others, sum included, take the type of their argument,
// and an unknown argument type stays unknown.
std::optional<SqlType> aggregate_type(AggFunc f, const PlanExpr* arg, const InputColumns& cols) {
    if (f == AggFunc::Count) return SqlType::Int;
    if (f == AggFunc::Avg) return SqlType::Double;
    if (arg == nullptr) return std::nullopt;
    return infer_expr_type(*arg, cols);
}

// Result type of an arithmetic operator from the types of its operands, either of which may be
// unknown. The timestamp rules need both types and must come before the Double rule, or timestamp
// + double would be typed Double.
std::optional<SqlType> arithmetic_type(BinOp op, std::optional<SqlType> l, std::optional<SqlType> r) {
    using T = SqlType;
    const bool add_sub = op == BinOp::Add || op == BinOp::Sub;
    if (l && r) {
        if (*l == T::Text && *r == T::Text && op == BinOp::Add) return T::Text;
        if (*l == T::Timestamp) {
            // With a Double, only + and - stay a Timestamp; timestamp * 1.5 is typed Double. With
            // an Int the other operators have no type at all.
            if (*r == T::Double) return add_sub ? T::Timestamp : T::Double;
            if (*r == T::Int) return add_sub ? std::optional<T>(T::Timestamp) : std::nullopt;
            if (*r == T::Timestamp) return op == BinOp::Sub ? std::optional<T>(T::Int) : std::nullopt;
            return std::nullopt;
        }
        // A Timestamp on the left has already returned above, so a pair of timestamps never gets
        // here.
        if (*r == T::Timestamp) {
            if (*l == T::Double) return add_sub ? T::Timestamp : T::Double;
            if (*l == T::Int) return add_sub ? std::optional<T>(T::Timestamp) : std::nullopt;
            return std::nullopt;
        }
    }
    // Comparing an empty optional with a type is false, so no presence check is needed. One Double
    // is enough even if the other side is unknown, whereas Int or Decimal beside an unknown type
    // falls through to no type.
    if (l == T::Double || r == T::Double) return T::Double;
    if (l == T::Int && r == T::Int) return T::Int;
    if ((l == T::Decimal && (r == T::Int || r == T::Decimal)) || (r == T::Decimal && l == T::Int)) return T::Decimal;
    return std::nullopt;
}

// Kinds not listed in the switch, such as the trigonometric ones, fall to the default and are
// typed Double, so a new function with another result type needs its own case here.
std::optional<SqlType> func_type(const PlanExpr::Func& f, const InputColumns& cols) {
    using K = ScalarKind;
    const auto& a = f.args;
    switch (f.func.kind) {
        case K::Coalesce:
        case K::Least:
        case K::Greatest:
        case K::Case:
        // A clash between branches is not reported here; the type found before the clash is
        // returned.
        case K::NullIf: return branch_types(f.func, f.args, cols).common;
        case K::Abs:
        case K::Round:
        case K::Floor:
        case K::Ceil:
        case K::Trunc:
        case K::Sign: {
            // Of an integer: a double (round and trunc with a scale: a numeric), as PostgreSQL
            // resolves them; of a parameter the same (PostgreSQL types it double precision, or
            // numeric beside a scale).
            if (a.empty()) return std::nullopt;
            // A parameter is given a type only while a DescribeScope is active; otherwise it stays
            // unknown.
            const bool param = a[0].as<PlanExpr::Param>() != nullptr && DescribeScope::active();
            auto t = infer_expr_type(a[0], cols);
            if (param && !t) return a.size() > 1 ? SqlType::Decimal : SqlType::Double;
            // Abs is the exception that keeps Int. For an Int column n, round(n) is Double,
            // round(n, 2) is Decimal and abs(n) is Int; other argument types pass through
            // unchanged.
            if (t == SqlType::Int && f.func.kind != K::Abs) return a.size() > 1 ? SqlType::Decimal : SqlType::Double;
            return t;
        }
        case K::Upper:
        case K::Lower:
        case K::Substring:
        case K::Concat:
        case K::Trim:
        case K::Ltrim:
        case K::Rtrim:
        case K::Replace:
        case K::Lpad:
        case K::Rpad:
        case K::Collate: return SqlType::Text;
        case K::Length:
        case K::Position: return SqlType::Int;
        case K::StartsWith:
        case K::EndsWith:
        case K::Like:
        case K::RegexpLike: return SqlType::Bool;
        case K::Cast: return f.func.cast_type;
        case K::Now:
        case K::DateTrunc:
        case K::AddMonths: return SqlType::Timestamp;
        case K::Extract: return f.func.part == parser::DatePart::Epoch ? SqlType::Double : SqlType::Int;
        default: return SqlType::Double;
    }
}

void expr_references(const PlanExpr& e, UsedColumns& out);

void body_references(const parser::QueryBody& b, UsedColumns& out);

// Adds the names read by each clause to one shared set, without tracking which query a name
// belongs to. A name used only inside a derived table can therefore also mark an outer column of
// the same name, which costs an extra column but loses none. A clause left out of this walk could
// make a needed column look unused.
void select_references(const parser::SelectStmt& s, UsedColumns& out, bool top) {
    for (const auto& item : s.projection) {
        if (item.kind == parser::SelectItem::Kind::Wildcard) {
            // Wildcards count only in the outermost select. The * of a nested query stands for
            // that query's own sources and must not mark the whole outer row as used.
            if (top) out.all = true;
        } else if (item.kind == parser::SelectItem::Kind::QualifiedWildcard) {
            if (top) out.whole_sources.insert(item.qualifier);
        } else {
            expr_references(item.expr, out);
        }
    }
    if (s.filter) expr_references(*s.filter, out);
    for (const auto& j : s.joins) {
        expr_references(j.on, out);
        if (j.table.subquery) body_references(j.table.subquery->body, out);
    }
    if (s.from && s.from->subquery) body_references(s.from->subquery->body, out);
    for (const auto& g : s.group_by) expr_references(g, out);
    if (s.having) expr_references(*s.having, out);
    for (const auto& o : s.order_by) expr_references(o.expr, out);
    for (const auto& d : s.distinct_on) expr_references(d, out);
}

// Both sides of a set operation are walked, to any depth, and the selects found are treated as
// nested, so their wildcards add nothing.
void body_references(const parser::QueryBody& b, UsedColumns& out) {
    if (const auto* s = std::get_if<parser::Box<parser::SelectStmt>>(&b.node)) {
        if (*s) select_references(**s, out, false);
    } else if (const auto* op = std::get_if<parser::QueryBody::SetOp>(&b.node)) {
        if (op->left) body_references(*op->left, out);
        if (op->right) body_references(*op->right, out);
    }
}

// Records the columns below one expression. Node types without a branch here, such as literals,
// parameters and already bound positions, add nothing.
void expr_references(const PlanExpr& e, UsedColumns& out) {
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlanExpr::Column>) {
                // The qualifier may be absent; it is kept as written, and used_column_positions
                // looks for both forms.
                out.names.emplace(n.table, n.name);
            } else if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                if (n.left) expr_references(*n.left, out);
                if (n.right) expr_references(*n.right, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::Unary> || std::is_same_v<N, PlanExpr::IsNull> ||
                                 std::is_same_v<N, PlanExpr::InSet>) {
                if (n.expr) expr_references(*n.expr, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                if (n.arg) expr_references(*n.arg, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                for (const auto& a : n.args) expr_references(a, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                if (n.expr) expr_references(*n.expr, out);
                for (const auto& a : n.list) expr_references(a, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::CorrScalar>) {
                // For correlated nodes the expressions in `outer` are what gets walked, together
                // with the tested operand of a CorrIn.
                for (const auto& a : n.outer) expr_references(a, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::CorrIn>) {
                if (n.expr) expr_references(*n.expr, out);
                for (const auto& a : n.outer) expr_references(a, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::Window>) {
                for (const auto& a : n.partition_by) expr_references(a, out);
                for (const auto& o : n.order_by) expr_references(o.expr, out);
                if (n.func.arg) expr_references(*n.func.arg, out);
            } else if constexpr (std::is_same_v<N, PlanExpr::Subquery> || std::is_same_v<N, PlanExpr::InSubquery>) {
                // A subquery that is still unprepared may read any outer column: decode them all.
                out.all = true;
                if constexpr (std::is_same_v<N, PlanExpr::InSubquery>) {
                    if (n.expr) expr_references(*n.expr, out);
                }
            }
        },
        e.node);
}

}  // namespace

// Argument positions whose values can become the result of the function; other kinds give an empty
// list. Conditions of a CASE are left out, so their types do not influence the result type.
std::vector<size_t> result_branches(const parser::ScalarFunc& f, size_t args) {
    std::vector<size_t> out;
    switch (f.kind) {
        case ScalarKind::Coalesce:
        case ScalarKind::Least:
        case ScalarKind::Greatest:
        // NULLIF(a, b) answers a in the type a and b meet, as PostgreSQL compares them in it.
        case ScalarKind::NullIf:
            for (size_t i = 0; i < args; ++i) out.push_back(i);
            break;
        case ScalarKind::Case: {
            // CASE arguments are condition, value pairs with the ELSE value last. With 5 arguments
            // and an ELSE there are (5 - 1) / 2 = 2 pairs, giving positions 1 and 3, then 4 for
            // the ELSE.
            const size_t pairs = (args - (f.has_else ? 1 : 0)) / 2;
            for (size_t i = 0; i < pairs; ++i) out.push_back(2 * i + 1);
            if (f.has_else && args > 0) out.push_back(args - 1);
            break;
        }
        default: break;
    }
    return out;
}

// Folds the types of the result branches from left to right into one common type. Branches of
// unknown type are passed over, and a pair that does not fit together is reported through `clash`
// for the caller to judge.
BranchTypes branch_types(const parser::ScalarFunc& f, const std::vector<PlanExpr>& args, const InputColumns& cols) {
    BranchTypes out;
    for (size_t i : result_branches(f, args.size())) {
        const PlanExpr& b = args[i];
        // Checked before inference, which would answer Text and clash with a number. For
        // COALESCE(n, '5') with an Int n, the common type is Int and text_literals is set.
        if (const auto* l = b.as<PlanExpr::Literal>(); l && l->value.kind() == Value::Kind::Text) {
            out.text_literals = true;
            continue;
        }
        auto t = infer_expr_type(b, cols);
        if (!t) continue;
        if (!out.common) {
            out.common = t;
            continue;
        }
        auto met = common_supertype(*out.common, *t);
        if (!met) {
            // Only the first clashing pair is kept. The loop goes on so that later text literals
            // are still noticed.
            if (!out.clash) out.clash = std::pair{*out.common, *t};
            continue;
        }
        // Once a clash is recorded the common type is frozen, so later branches cannot change it.
        if (!out.clash) out.common = met;
    }
    // Only quoted literals: the result is TEXT, as PostgreSQL resolves a CASE of unknowns.
    if (!out.common && out.text_literals) out.common = SqlType::Text;
    return out;
}

std::optional<SqlType> value_sql_type(const Value& v) { return literal_type(v); }

// Works column by column in two passes: the first finds the number type that covers the values,
// the second casts the values that differ. Both the type codes and the rows are changed in place.
void conform_result_types(std::vector<uint8_t>& types, std::vector<Row>& rows) {
    auto number_type = [](Value::Kind k) -> std::optional<SqlType> {
        switch (k) {
            case Value::Kind::Int: return SqlType::Int;
            case Value::Kind::Decimal: return SqlType::Decimal;
            case Value::Kind::Double: return SqlType::Double;
            default: return std::nullopt;
        }
    };
    for (size_t c = 0; c < types.size(); ++c) {
        // Codes from kNoTypeCode upwards mean that no type was declared; smaller ones are the
        // numeric value of a SqlType.
        const bool untyped = types[c] >= kNoTypeCode;
        std::optional<SqlType> want;
        if (!untyped) {
            want = static_cast<SqlType>(types[c]);
            if (want != SqlType::Int && want != SqlType::Decimal && want != SqlType::Double) continue;
        }
        // `mixed` is set when a number differs from the declared type or from the numbers before
        // it; `others` when a value is neither a number nor NULL.
        bool mixed = false, others = false;
        for (const Row& r : rows) {
            if (c >= r.size() || r[c].is_null()) continue;
            auto t = number_type(r[c].kind());
            if (!t) {
                others = true;
                continue;
            }
            // An untyped column starts from its first number. A declared Int column that holds a
            // Double is widened to whatever common_supertype gives for the two.
            if (!want) want = t;
            else if (*t != *want) {
                mixed = true;
                want = common_supertype(*want, *t);
            }
        }
        // An untyped column that also holds, say, text is left alone. A declared number column is
        // still conformed, but its non-number values are skipped below.
        if (!want || (untyped && others)) continue;
        // If an untyped column holds a single number type, or only NULLs, there is nothing to
        // reconcile and it keeps its untyped code.
        if (untyped && !mixed) continue;
        types[c] = static_cast<uint8_t>(*want);
        if (!mixed) continue;
        for (Row& r : rows) {
            if (c >= r.size() || r[c].is_null() || !number_type(r[c].kind()) || number_type(r[c].kind()) == want) continue;
            // A failed cast is not reported; the value stays as it was.
            if (auto v = cast_value(r[c], *want)) r[c] = std::move(*v);
        }
    }
}

// Name of an output column without an alias. A column gives its bare name without the qualifier, a
// function or aggregate its SQL name, so sum(x) OVER (...) is called "sum". Anything else, a bound
// position included, gets the fixed name at the end.
std::string default_column_name(const PlanExpr& e) {
    if (const auto* c = e.as<PlanExpr::Column>()) return c->name;
    if (const auto* a = e.as<PlanExpr::Aggregate>()) return std::string(kAggNames[static_cast<size_t>(a->func)]);
    if (const auto* f = e.as<PlanExpr::Func>()) return std::string(kFuncNames[static_cast<size_t>(f->func.kind)]);
    if (const auto* w = e.as<PlanExpr::Window>()) {
        switch (w->func.kind) {
            case parser::WindowKind::RowNumber: return "row_number";
            case parser::WindowKind::Rank: return "rank";
            case parser::WindowKind::DenseRank: return "dense_rank";
            case parser::WindowKind::Agg: return std::string(kAggNames[static_cast<size_t>(w->func.agg)]);
        }
    }
    return "?column?";
}

// Accepts columns by name as well as bound positions, so it can run before or after binding,
// provided `cols` is the list the positions refer to. Nothing is evaluated.
std::optional<SqlType> infer_expr_type(const PlanExpr& e, const InputColumns& cols) {
    return std::visit(
        [&](const auto& n) -> std::optional<SqlType> {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlanExpr::Column>) {
                auto pos = resolve_column(cols, n.table, n.name);
                // A missing or ambiguous name only makes the type unknown here; the error from
                // resolve_column is dropped.
                if (!pos) return std::nullopt;
                return cols[*pos].type;
            } else if constexpr (std::is_same_v<N, PlanExpr::Col>) {
                if (n.pos >= cols.size()) return std::nullopt;
                return cols[n.pos].type;
            } else if constexpr (std::is_same_v<N, PlanExpr::Literal>) {
                return literal_type(n.value);
            } else if constexpr (std::is_same_v<N, PlanExpr::IsNull> || std::is_same_v<N, PlanExpr::In> ||
                                 std::is_same_v<N, PlanExpr::InSet> || std::is_same_v<N, PlanExpr::InSubquery> ||
                                 std::is_same_v<N, PlanExpr::CorrIn>) {
                return SqlType::Bool;
            } else if constexpr (std::is_same_v<N, PlanExpr::Unary>) {
                if (n.op == UnaryOp::Not) return SqlType::Bool;
                // Operators other than NOT keep the type of their operand.
                return n.expr ? infer_expr_type(*n.expr, cols) : std::nullopt;
            } else if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                switch (n.op) {
                    case BinOp::Eq:
                    case BinOp::Ne:
                    case BinOp::Lt:
                    case BinOp::Le:
                    case BinOp::Gt:
                    case BinOp::Ge:
                    case BinOp::And:
                    case BinOp::Or: return SqlType::Bool;
                    case BinOp::Concat: return SqlType::Text;
                    case BinOp::BitXor:
                    case BinOp::BitAnd:
                    case BinOp::BitOr:
                        // Only the left operand decides: Bool gives Bool, and any other or unknown
                        // type gives Int.
                        return (n.left && infer_expr_type(*n.left, cols) == SqlType::Bool) ? SqlType::Bool
                                                                                           : SqlType::Int;
                    default: {
                        auto l = n.left ? infer_expr_type(*n.left, cols) : std::nullopt;
                        auto r = n.right ? infer_expr_type(*n.right, cols) : std::nullopt;
                        // An untyped operand (a bare NULL, a parameter being described) takes
                        // the other one's type, as PostgreSQL resolves it: $1 + 1 is an integer.
                        auto untyped = [](const auto& x) {
                            // An operand whose type is unknown for another reason, such as a
                            // column that does not resolve, does not count as untyped and is not
                            // given the other side's type.
                            if (!x) return false;
                            if (x->template as<PlanExpr::Param>()) return DescribeScope::active();
                            const auto* lit = x->template as<PlanExpr::Literal>();
                            return lit && lit->value.is_null();
                        };
                        // For ts - $1 while describing, the parameter becomes a Timestamp and the
                        // difference is typed Int. If both sides are untyped, as in NULL + NULL,
                        // both stay empty and so does the result.
                        if (!l && untyped(n.left)) l = r;
                        if (!r && untyped(n.right)) r = l;
                        return arithmetic_type(n.op, l, r);
                    }
                }
            } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                // The argument is passed as a plain pointer, null when the aggregate has none.
                return aggregate_type(n.func, n.arg ? &*n.arg : nullptr, cols);
            } else if constexpr (std::is_same_v<N, PlanExpr::Window>) {
                // Row numbers and ranks are Int; windowed aggregates follow the same rules as
                // plain ones.
                if (n.func.kind != parser::WindowKind::Agg) return SqlType::Int;
                return aggregate_type(n.func.agg, n.func.arg ? &*n.func.arg : nullptr, cols);
            } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                return func_type(n, cols);
            } else if constexpr (std::is_same_v<N, PlanExpr::CorrScalar>) {
                return n.type;
            } else {
                // Parameters and subqueries that are not yet prepared end up here, with no type.
                return std::nullopt;
            }
        },
        e.node);
}

// Turns the select list into named expressions, in the order written, with each wildcard replaced
// by one item per matching input column.
SqlResult<std::vector<ProjectionItem>> expand_projection(const std::vector<parser::SelectItem>& items,
                                                         const InputColumns& cols) {
    std::vector<ProjectionItem> out;
    for (const auto& item : items) {
        switch (item.kind) {
            case parser::SelectItem::Kind::Wildcard:
                // The expression keeps the qualifier although the name drops it. With a.id and
                // b.id, * gives two items both called id, each still resolving to its own source.
                for (const auto& c : cols) out.push_back({c.name, PlanExpr::column(c.name, c.qualifier)});
                break;
            case parser::SelectItem::Kind::QualifiedWildcard: {
                bool any = false;
                for (const auto& c : cols) {
                    if (c.qualifier != item.qualifier) continue;
                    any = true;
                    out.push_back({c.name, PlanExpr::column(c.name, c.qualifier)});
                }
                // A qualifier that matches no input column is an error, while a plain * over no
                // columns simply adds nothing.
                if (!any) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, item.qualifier));
                break;
            }
            case parser::SelectItem::Kind::Expr:
                out.push_back({item.alias ? *item.alias : default_column_name(item.expr), item.expr});
                break;
        }
    }
    return out;
}

// The result has two layers: an error, or an optional count in which an empty value means that no
// limit was given. `context` is used only to begin the error messages.
SqlResult<std::optional<uint64_t>> resolve_limit(const std::optional<parser::LimitValue>& operand,
                                                 std::span<const Value> params, std::string_view context) {
    if (!operand) return std::optional<uint64_t>{};
    if (operand->kind == parser::LimitValue::Kind::Count) return std::optional<uint64_t>{operand->value};
    // For a parameter operand the value is a position counted from 0, while the message counts
    // from 1: position 0 is reported as $1.
    uint64_t k = operand->value;
    if (k >= params.size()) {
        return std::unexpected(SqlError::make(
            SqlErrorKind::Evaluation, std::string(context) + " parameter $" + std::to_string(k + 1) + " not bound"));
    }
    const Value& v = params[k];
    // The sign is tested before the conversion, since -1 would otherwise turn into the largest
    // uint64_t. Only the Int kind is accepted, so a NULL or a Double such as 5.0 is an error and
    // does not mean "no limit".
    if (v.kind() == Value::Kind::Int && v.as_int() >= 0) return std::optional<uint64_t>{static_cast<uint64_t>(v.as_int())};
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, std::string(context) +
                                                                        " parameter must be a non-negative integer, got " +
                                                                        v.debug()));
}

// Aliases replace all names or none: an empty list keeps the names, and a partial list, such as 2
// aliases for 3 columns, is an error.
SqlResult<std::vector<std::string>> apply_column_aliases(std::vector<std::string> names,
                                                         const std::vector<std::string>& aliases,
                                                         const std::string& binding) {
    if (aliases.empty()) return names;
    if (aliases.size() == names.size()) return aliases;
    return std::unexpected(SqlError::make(SqlErrorKind::SchemaMismatch,
                                          binding + ": alias names " + std::to_string(aliases.size()) +
                                              " columns, the subquery returns " + std::to_string(names.size())));
}

// The walk starts with `top` set, so the wildcards of this select, and of no query nested in it,
// count as reads.
UsedColumns collect_used_column_names(const parser::SelectStmt& s) {
    UsedColumns out;
    select_references(s, out, true);
    return out;
}

// Positions come out in ascending order without duplicates. An unqualified name matches in every
// source that has such a column: with id and t.x used, source t(id, x, y) gives 0 and 1, and
// source u(id, x) gives only 0.
std::vector<size_t> used_column_positions(const UsedColumns& used, const std::string& binding,
                                          const std::vector<std::string>& columns) {
    std::vector<size_t> out;
    const bool whole = used.all || used.whole_sources.contains(binding);
    for (size_t p = 0; p < columns.size(); ++p) {
        if (whole || used.names.contains({binding, columns[p]}) || used.names.contains({std::nullopt, columns[p]}))
            out.push_back(p);
    }
    return out;
}

}  // namespace sql::executor
