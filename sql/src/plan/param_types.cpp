// Parameter type inference over the planner's statements: each placeholder gets the type the
// statement gives it (an INSERT or UPDATE target column, the other operand of a comparison, a
// CAST's target, LIKE's TEXT, LIMIT's INT); an earlier decision is never overwritten.
#include "sql/src/plan/param_types.h"

#include <deque>

namespace sql::param_types {

namespace {

namespace p = sql::parser;

// One named row source that a column reference may resolve to. The table pointer is borrowed from
// Inference::cache_, so a Scope must not outlive the Inference that built it.
struct Scoped {
    std::string scope_name;
    const sql::Table* table;
};
using Scope = std::vector<Scoped>;

// These numbers must equal the underlying values of sql::SqlType: static_type returns this code
// for a literal and a cast SqlType for a column, and wider compares the two directly. A NULL
// literal has no type, so in "? = NULL" the placeholder stays open.
uint8_t code_of(const sql::Value& v) {
    using K = sql::Value::Kind;
    switch (v.kind()) {
        case K::Int: return 0;
        case K::Double: return 1;
        case K::Text: return 2;
        case K::Bool: return 3;
        case K::Timestamp: return 4;
        case K::Bytes: return 5;
        case K::Decimal: return 6;
        case K::Null: break;
    }
    return kUntyped;
}

// Walks the statements and fills codes. Types flow one way: static_type reads them from columns,
// literals and functions, and assign stores them for placeholders. A placeholder itself always
// reads as kUntyped, even after its type was decided, so "? = ?" leaves both open. Because the
// first real type wins, the order in which the parts of a statement are visited is part of the
// result.
class Inference {
  public:
    explicit Inference(const TableLookup& lookup) : lookup_(lookup) {}
    // Indexed by placeholder index. kUntyped marks a placeholder that was met but not decided, and
    // also fills any gap below the highest index met.
    std::vector<uint8_t> codes;

    void statement(const p::Statement& st) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, p::Insert>) {
                    // Null when the lookup does not know the table. The walk still goes on with an
                    // empty scope, so that the placeholders get their slots and types that need no
                    // column are still found.
                    const sql::Table* t = find_table(s.table);
                    Scope scope;
                    if (t) scope.push_back({s.table, t});
                    for (const auto& row : s.rows) {
                        for (size_t k = 0; k < row.size(); ++k) {
                            // Only a bare placeholder takes the column's type. In "VALUES (? + 1)"
                            // the value is an expression, so the placeholder is typed by its
                            // neighbour 1 and the target column plays no part.
                            if (auto* prm = row[k].template as<p::PlanExpr::Param>()) {
                                uint8_t c = kUntyped;
                                if (t) {
                                    // With a column list, position k names the column: in "INSERT
                                    // INTO t (b, a) VALUES (?, ?)" the first placeholder gets b's
                                    // type. A surplus value or an unknown column name leaves c at
                                    // kUntyped.
                                    if (s.columns) {
                                        if (k < s.columns->size())
                                            if (auto pos = t->live_column((*s.columns)[k]))
                                                c = static_cast<uint8_t>(t->columns[*pos].type);
                                    } else if (k < t->columns.size()) {
                                        // Position k can index the columns directly because
                                        // find_table has removed the dropped ones; otherwise a
                                        // dropped column in the middle would shift the types of
                                        // those after it.
                                        c = static_cast<uint8_t>(t->columns[k].type);
                                    }
                                }
                                // Called even when c is kUntyped, since assign then still makes
                                // room for the index in codes.
                                assign(prm->index, c);
                            } else {
                                infer_expr(row[k], scope);
                            }
                        }
                    }
                    // Comes after the rows, so a numbered placeholder used both in VALUES and in
                    // DO UPDATE keeps the type of its VALUES column.
                    if (s.on_conflict) {
                        // DO UPDATE reads the table's row and the refused one (excluded).
                        if (t) scope.push_back({std::string(p::kExcluded), t});
                        assignments(s.on_conflict->assignments, t, scope);
                        if (s.on_conflict->filter) infer_expr(*s.on_conflict->filter, scope);
                    }
                    if (s.returning) items(*s.returning, scope);
                } else if constexpr (std::is_same_v<T, p::Update>) {
                    const sql::Table* t = find_table(s.table);
                    Scope scope;
                    if (t) scope.push_back({s.alias.value_or(s.table), t});
                    assignments(s.assignments, t, scope);
                    if (s.filter) infer_expr(*s.filter, scope);
                    if (s.returning) items(*s.returning, scope);
                } else if constexpr (std::is_same_v<T, p::Delete>) {
                    const sql::Table* t = find_table(s.table);
                    Scope scope;
                    if (t) scope.push_back({s.alias.value_or(s.table), t});
                    if (s.filter) infer_expr(*s.filter, scope);
                    if (s.returning) items(*s.returning, scope);
                    if (s.limit) limit(*s.limit);
                } else if constexpr (std::is_same_v<T, p::Query>) {
                    infer_query(s.query, {});
                } else if constexpr (std::is_same_v<T, p::Call>) {
                    // Nothing here gives an argument a type from the procedure: a bare placeholder
                    // only gets a slot, while one inside an expression can still be typed by its
                    // neighbours.
                    for (const auto& a : s.args) infer_expr(a, {});
                }
            },
            st);
    }

  private:
    // Returns a pointer into cache_, valid as long as this object. Misses are cached too, as an
    // empty optional, so the lookup runs at most once for each name.
    const sql::Table* find_table(const std::string& name) {
        for (const auto& [n, t] : cache_)
            if (n == name) return t ? &*t : nullptr;
        auto t = lookup_(name);
        if (t) *t = t->without_dropped_columns();
        cache_.emplace_back(name, std::move(t));
        const auto& back = cache_.back().second;
        return back ? &*back : nullptr;
    }

    void touch(size_t index) {
        // Grows and never shrinks: with one slot present, index 3 resizes to four and leaves slots
        // 1 to 3 untyped.
        if (codes.size() <= index) codes.resize(index + 1, kUntyped);
    }
    void assign(size_t index, uint8_t code) {
        // Must come first, as it makes the index valid for the access below.
        touch(index);
        // The first real type stays. With a INT and b TEXT, "a = $1 AND b = $1" makes $1 INT,
        // because the left side of AND is walked first. Storing kUntyped decides nothing, so a
        // later use can still supply the type.
        if (codes[index] == kUntyped) codes[index] = code;
    }

    // SET col = value: a bare parameter takes the column's type, anything else is inferred.
    template <typename Assignments>
    void assignments(const Assignments& list, const sql::Table* t, const Scope& scope) {
        // Values see the same scope as the filter, so in "SET n = n + ?" the placeholder takes n's
        // type through the addition rather than through the assignment.
        for (const auto& [col, value] : list) {
            if (auto* prm = value.template as<p::PlanExpr::Param>()) {
                uint8_t c = kUntyped;
                if (t)
                    if (auto pos = t->live_column(col)) c = static_cast<uint8_t>(t->columns[*pos].type);
                assign(prm->index, c);
            } else {
                infer_expr(value, scope);
            }
        }
    }

    // The type an expression is known to have, worked out from its operands without reading or
    // changing codes. kUntyped means "not known", and callers pass it on freely because assigning
    // it has no effect beyond making the slot.
    uint8_t static_type(const p::PlanExpr& e, const Scope& scope) {
        if (auto* c = e.as<p::PlanExpr::Column>()) {
            for (const auto& s : scope) {
                // A qualifier may be the alias or the table's own name. Entries are tried in order
                // and the first one having the column wins, which is why scopes are built with the
                // inner tables ahead of the outer ones.
                if (c->table && *c->table != s.scope_name && *c->table != s.table->name) continue;
                if (auto pos = s.table->live_column(c->name)) return static_cast<uint8_t>(s.table->columns[*pos].type);
            }
            return kUntyped;
        }
        if (auto* l = e.as<p::PlanExpr::Literal>()) return code_of(l->value);
        if (auto* f = e.as<p::PlanExpr::Func>()) return func_type(*f, scope);
        if (auto* u = e.as<p::PlanExpr::Unary>(); u && u->expr) {
            if (u->op == p::UnaryOp::Not) return code(sql::SqlType::Bool);
            return static_type(*u->expr, scope);
        }
        if (auto* b = e.as<p::PlanExpr::Binary>(); b && b->left && b->right) return binary_type(*b, scope);
        if (auto* a = e.as<p::PlanExpr::Aggregate>()) {
            using A = p::AggFunc;
            // COUNT and AVG have a fixed type whatever they are applied to; the other aggregates
            // take their argument's type, so MAX over a TEXT column is TEXT.
            if (a->func == A::Count) return code(sql::SqlType::Int);
            if (a->func == A::Avg) return code(sql::SqlType::Double);
            return a->arg ? static_type(*a->arg, scope) : kUntyped;
        }
        if (e.as<p::PlanExpr::IsNull>() || e.as<p::PlanExpr::In>() || e.as<p::PlanExpr::InSubquery>())
            return code(sql::SqlType::Bool);
        if (auto* s = e.as<p::PlanExpr::Subquery>(); s && s->query) return subquery_type(*s->query, scope);
        return kUntyped;
    }

    // A scalar subquery's type: its one select item over its own tables and the scope around it.
    uint8_t subquery_type(const p::SelectQuery& q, const Scope& outer) {
        // Only a plain SELECT with a single expression item has a type here, so "? = (SELECT
        // max(x) FROM t)" gives the placeholder x's type. A set operation, VALUES or several items
        // yield kUntyped.
        const auto* s = std::get_if<p::Box<p::SelectStmt>>(&q.body.node);
        if (!s || !*s || (*s)->projection.size() != 1 || (*s)->projection[0].kind != p::SelectItem::Kind::Expr)
            return kUntyped;
        Scope scope;
        auto add = [&](const p::TableRef& r) {
            // A derived table adds no entry, so its columns cannot be resolved through it.
            if (r.subquery) return;
            if (const sql::Table* t = find_table(r.name)) scope.push_back({r.alias.value_or(r.name), t});
        };
        if ((*s)->from) add(*(*s)->from);
        for (const auto& j : (*s)->joins) add(j.table);
        // Outer entries go last, so a column of the subquery's own tables hides one of the same
        // name outside, while a correlated column is still found.
        scope.insert(scope.end(), outer.begin(), outer.end());
        return static_type((*s)->projection[0].expr, scope);
    }

    static uint8_t code(sql::SqlType t) { return static_cast<uint8_t>(t); }

    // The wider of two numeric types (INT < DECIMAL < DOUBLE), else the one known.
    static uint8_t wider(uint8_t a, uint8_t b) {
        // An unknown side does not spoil the result: an INT column and a placeholder give INT.
        // Equal types are returned as they are, including non-numeric ones such as TEXT with TEXT.
        if (a == kUntyped) return b;
        if (b == kUntyped || a == b) return a;
        // The codes do not follow width (code_of gives DOUBLE 1 and DECIMAL 6), so comparing them
        // directly would pick DECIMAL over DOUBLE. Rank 0 marks a type that is not numeric.
        auto rank = [](uint8_t c) {
            switch (static_cast<sql::SqlType>(c)) {
                case sql::SqlType::Int: return 1;
                case sql::SqlType::Decimal: return 2;
                case sql::SqlType::Double: return 3;
                default: return 0;
            }
        };
        // Reached only for two different known types. INT with TEXT has no common type here, so no
        // guess is made.
        if (rank(a) == 0 || rank(b) == 0) return kUntyped;
        return rank(a) > rank(b) ? a : b;
    }

    uint8_t binary_type(const p::PlanExpr::Binary& b, const Scope& scope) {
        using O = p::BinOp;
        // Comparisons, AND, OR and concatenation have a fixed result type, so they are answered
        // before the operands are looked at.
        switch (b.op) {
            case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::And: case O::Or:
                return code(sql::SqlType::Bool);
            case O::Concat: return code(sql::SqlType::Text);
            default: break;
        }
        uint8_t l = static_type(*b.left, scope), r = static_type(*b.right, scope);
        const uint8_t ts = code(sql::SqlType::Timestamp);
        if (l == ts || r == ts) {
            // A timestamp moved by a number of days stays a timestamp; two subtracted give a number.
            if (b.op == O::Sub && l == ts && r == ts) return code(sql::SqlType::Int);
            // One timestamp side is enough, even if the other is unknown: "ts + ?" is a TIMESTAMP.
            // Any operator other than plus and minus gives no type.
            return (b.op == O::Add || b.op == O::Sub) ? ts : kUntyped;
        }
        return wider(l, r);
    }

    // The result type of a function call, where the function alone decides it or its first
    // argument does.
    uint8_t func_type(const p::PlanExpr::Func& f, const Scope& scope) {
        using K = p::ScalarKind;
        using T = sql::SqlType;
        switch (f.func.kind) {
            case K::Cast: return code(f.func.cast_type);
            case K::Collate:
            case K::Abs: return f.args.empty() ? kUntyped : static_type(f.args[0], scope);
            case K::Floor:
            case K::Ceil:
            case K::Trunc:
            case K::Round:
            case K::Sign: {
                uint8_t t = f.args.empty() ? kUntyped : static_type(f.args[0], scope);
                // Rounding an INT changes its type: round(n) is DOUBLE and round(n, 2) is DECIMAL.
                // Other argument types pass through, so a DECIMAL stays DECIMAL with or without a
                // scale.
                if (t == code(T::Int)) return code(f.args.size() > 1 ? T::Decimal : T::Double);
                return t;
            }
            case K::Coalesce:
            case K::Least:
            case K::Greatest:
            case K::NullIf: {
                uint8_t c = kUntyped;
                // Folds the arguments from left to right; placeholders count as unknown, so
                // coalesce(n, ?) with n INT is INT.
                for (const auto& a : f.args) c = wider(c, static_type(a, scope));
                return c;
            }
            case K::Upper: case K::Lower: case K::Substring: case K::Concat: case K::Trim: case K::Ltrim:
            case K::Rtrim: case K::Replace: case K::Lpad: case K::Rpad: return code(T::Text);
            case K::Length: case K::Position: return code(T::Int);
            case K::StartsWith: case K::EndsWith: case K::Like: case K::RegexpLike: return code(T::Bool);
            case K::Now: case K::DateTrunc: case K::AddMonths: return code(T::Timestamp);
            case K::Extract: return code(f.func.part == p::DatePart::Epoch ? T::Double : T::Int);
            // The branches are not examined, so comparing a placeholder with a CASE does not
            // decide its type.
            case K::Case: return kUntyped;
            // Covers the mathematical functions such as Power, Sqrt and Ln. A new ScalarKind with
            // another result type needs its own case, or placeholders compared with it become
            // DOUBLE.
            default: return code(T::Double);
        }
    }

    // Placeholders among a function's arguments where its signature fixes their type: the
    // string of a string function is TEXT, a position, length or count is INT, the time of a
    // time function a TIMESTAMP.
    void function_arguments(const p::PlanExpr::Func& f) {
        using K = p::ScalarKind;
        using T = sql::SqlType;
        // Skips arguments the call does not have, so optional ones can be listed without a check:
        // substring(s, 2) simply has no index 2. Arguments that are not bare placeholders are left
        // alone by params_get.
        auto at = [&](size_t i, T t) {
            if (i < f.args.size()) params_get(f.args[i], code(t));
        };
        switch (f.func.kind) {
            case K::Upper: case K::Lower: case K::Length: case K::Trim: case K::Ltrim: case K::Rtrim:
            case K::Concat:
                for (size_t i = 0; i < f.args.size(); ++i) at(i, T::Text);
                break;
            case K::Replace: case K::StartsWith: case K::EndsWith: case K::Position: case K::RegexpLike:
                for (size_t i = 0; i < f.args.size(); ++i) at(i, T::Text);
                break;
            case K::Substring:
                at(0, T::Text);
                at(1, T::Int);
                at(2, T::Int);
                break;
            case K::Lpad:
            case K::Rpad:
                at(0, T::Text);
                at(1, T::Int);
                at(2, T::Text);
                break;
            case K::Round:
            case K::Trunc:
                // round(numeric, integer) with a scale, round(double precision) without.
                at(0, f.args.size() > 1 ? T::Decimal : T::Double);
                at(1, T::Int);
                break;
            case K::Abs: case K::Floor: case K::Ceil: case K::Sign: at(0, T::Double); break;
            case K::DateTrunc:
            case K::AddMonths: at(0, T::Timestamp); at(1, T::Int); break;
            case K::Power: case K::Sqrt: case K::Sin: case K::Cos: case K::Tan: case K::Asin: case K::Acos:
            case K::Atan: case K::Atan2: case K::Exp: case K::Ln: case K::Log10: case K::Log: case K::Degrees:
            case K::Radians:
                for (size_t i = 0; i < f.args.size(); ++i) at(i, T::Double);
                break;
            // Nothing is fixed for the remaining kinds; infer_expr still visits their arguments
            // afterwards and gives each placeholder a slot.
            default: break;
        }
    }

    // Gives the type to e if e is itself a placeholder and does nothing otherwise. It does not
    // descend, so a type never reaches a placeholder deeper in the expression.
    void params_get(const p::PlanExpr& e, uint8_t code) {
        if (auto* prm = e.as<p::PlanExpr::Param>()) assign(prm->index, code);
    }

    // At each node, types are first handed to the direct operands and only then are the operands
    // walked, so the nearest operator decides. In "price > ? + 1" the comparison finds no bare
    // placeholder; the addition then types it from the literal 1, not from price.
    void infer_expr(const p::PlanExpr& e, const Scope& scope) {
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, p::PlanExpr::Param>) {
                    // Reached for every placeholder visited, typed or not. It only makes the slot
                    // and never undoes a type the parent has just given.
                    touch(n.index);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Binary>) {
                    if (n.left && n.right) {
                        // Each side is typed from the other before either is walked. This holds
                        // for all binary operators, so in "flag AND ?" the placeholder takes
                        // flag's type.
                        params_get(*n.left, static_type(*n.right, scope));
                        params_get(*n.right, static_type(*n.left, scope));
                    }
                    if (n.left) infer_expr(*n.left, scope);
                    if (n.right) infer_expr(*n.right, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::In>) {
                    // The tested expression sets the type, as in "a IN (?, ?)". If it has none,
                    // the first list element with a known type does: "? IN (1, 2)" makes the
                    // placeholder INT.
                    uint8_t c = n.expr ? static_type(*n.expr, scope) : kUntyped;
                    for (const auto& a : n.list)
                        if (c == kUntyped) c = static_type(a, scope);
                    if (n.expr) params_get(*n.expr, c);
                    for (const auto& a : n.list) params_get(a, c);
                    if (n.expr) infer_expr(*n.expr, scope);
                    for (const auto& a : n.list) infer_expr(a, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Func>) {
                    using K = p::ScalarKind;
                    K k = n.func.kind;
                    if (k == K::Coalesce || k == K::Least || k == K::Greatest || k == K::NullIf) {
                        // Takes the first known type among the arguments, in order, and offers it
                        // to all of them, so the placeholder may stand before the typed argument,
                        // as in coalesce(?, n).
                        uint8_t c = kUntyped;
                        for (const auto& a : n.args)
                            if (c == kUntyped) c = static_type(a, scope);
                        for (const auto& a : n.args) params_get(a, c);
                    } else if (k == K::Cast) {
                        for (const auto& a : n.args) params_get(a, static_cast<uint8_t>(n.func.cast_type));
                    } else if (k == K::Like) {
                        for (const auto& a : n.args) params_get(a, static_cast<uint8_t>(sql::SqlType::Text));
                    } else {
                        function_arguments(n);
                    }
                    for (const auto& a : n.args) infer_expr(a, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Unary> || std::is_same_v<T, p::PlanExpr::IsNull>) {
                    // The operand is walked without a type from above, so in "? IS NULL" the
                    // placeholder gets a slot but stays open.
                    if (n.expr) infer_expr(*n.expr, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Aggregate>) {
                    if (n.arg) infer_expr(*n.arg, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::InSet>) {
                    if (n.expr) infer_expr(*n.expr, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Subquery> ||
                                     std::is_same_v<T, p::PlanExpr::CorrScalar>) {
                    // The current scope becomes the outer scope of the subquery, which lets
                    // correlated columns inside it be typed.
                    if (n.query) infer_query(*n.query, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::InSubquery> ||
                                     std::is_same_v<T, p::PlanExpr::CorrIn>) {
                    if (n.expr) infer_expr(*n.expr, scope);
                    if (n.query) infer_query(*n.query, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Window>) {
                    if (n.func.arg) infer_expr(*n.func.arg, scope);
                    for (const auto& a : n.partition_by) infer_expr(a, scope);
                    for (const auto& o : n.order_by) infer_expr(o.expr, scope);
                }
            },
            e.node);
    }

    void items(const std::vector<p::SelectItem>& list, const Scope& scope) {
        for (const auto& it : list)
            if (it.kind == p::SelectItem::Kind::Expr) infer_expr(it.expr, scope);
    }

    void limit(const p::LimitValue& l) {
        // For a placeholder, value holds its index, which is why it is passed to assign as one.
        if (l.kind == p::LimitValue::Kind::Param) assign(l.value, static_cast<uint8_t>(sql::SqlType::Int));
    }

    // A derived table sees the entries built so far and the outer scope; it adds none itself.
    void add_ref(const p::TableRef& r, Scope& scope, const Scope& outer) {
        if (r.subquery) {
            // Works on a copy: appending the outer entries to scope itself would put them ahead of
            // tables joined later and break the inner-first order.
            Scope seen = scope;
            seen.insert(seen.end(), outer.begin(), outer.end());
            infer_query(*r.subquery, seen);
            return;
        }
        // A name the lookup does not know adds no entry, so columns qualified with it stay
        // untyped.
        if (const sql::Table* t = find_table(r.name)) scope.push_back({r.alias.value_or(r.name), t});
    }

    void infer_body(const p::QueryBody& b, const Scope& outer) {
        if (auto* s = std::get_if<p::Box<p::SelectStmt>>(&b.node)) {
            if (!*s) return;
            const auto& st = **s;
            Scope scope;
            // The scope is completed before any expression of this SELECT is walked, because the
            // select list and each ON condition may name any of the joined tables.
            if (st.from) add_ref(*st.from, scope, outer);
            for (const auto& j : st.joins) add_ref(j.table, scope, outer);
            scope.insert(scope.end(), outer.begin(), outer.end());
            for (const auto& j : st.joins) infer_expr(j.on, scope);
            // Walking the select list before the filter does no harm to "SELECT $1 FROM t WHERE a
            // = $1": the first use only makes the slot, and the filter then gives $1 the type of
            // a.
            items(st.projection, scope);
            if (st.filter) infer_expr(*st.filter, scope);
            for (const auto& g : st.group_by) infer_expr(g, scope);
            if (st.having) infer_expr(*st.having, scope);
            for (const auto& o : st.order_by) infer_expr(o.expr, scope);
            if (st.limit) limit(*st.limit);
            if (st.offset) limit(*st.offset);
        } else if (auto* so = std::get_if<p::QueryBody::SetOp>(&b.node)) {
            // Both branches see only the outer scope, never each other's tables. The left one is
            // walked first and so wins for a placeholder used in both.
            if (so->left) infer_body(*so->left, outer);
            if (so->right) infer_body(*so->right, outer);
        } else if (auto* v = std::get_if<p::QueryBody::Values>(&b.node)) {
            for (const auto& row : v->rows)
                for (const auto& e : row) infer_expr(e, outer);
        }
    }

    void infer_query(const p::SelectQuery& q, const Scope& outer) {
        // The common table expressions are walked before the body, so their uses of a shared
        // placeholder take precedence.
        for (const auto& cte : q.ctes) {
            infer_body(cte.anchor, outer);
            infer_body(cte.step, outer);
        }
        infer_body(q.body, outer);
        for (const auto& o : q.order_by) infer_expr(o.expr, outer);
        if (q.limit) limit(*q.limit);
        if (q.offset) limit(*q.offset);
    }

    // Held by reference, so the lookup must outlive this object; infer_statements keeps both
    // within one call.
    const TableLookup& lookup_;
    // A deque: scopes hold pointers into it while later lookups append.
    std::deque<std::pair<std::string, std::optional<sql::Table>>> cache_;
};

}  // namespace

std::vector<uint8_t> infer_statements(const std::vector<parser::Statement>& statements, const TableLookup& lookup) {
    // One object serves the whole list, so the statements share the placeholder indexes and the
    // table cache: a type that an earlier statement gives $1 also holds in the later ones.
    Inference inf(lookup);
    for (const auto& st : statements) inf.statement(st);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the vector would be copied.
    return std::move(inf.codes);
}

}  // namespace sql::param_types
