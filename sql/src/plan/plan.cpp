// Plan types: copies, moves and structural equality.
#include "sql/src/plan/plan.h"

namespace sql::parser {

// The enumerator's value is the index, so the names must stand in the order of DatePart in plan.h:
// Dow has the value 7 and reads the eighth name. A part added there needs its name at the same
// place here.
std::string_view date_part_name(DatePart p) {
    static constexpr std::string_view kNames[] = {"Year",        "Month", "Day", "Hour", "Minute", "Second",
                                                  "Millisecond", "Dow",   "Doy", "Week", "Epoch"};
    return kNames[static_cast<size_t>(p)];
}

std::string_view scalar_kind_name(ScalarKind k) {
    // The array has the fixed size kScalarKinds (49): a name too many fails to compile, but a
    // missing one leaves an empty name at the end, and a swapped pair goes unnoticed. Enum,
    // constant and table must change together.
    static constexpr std::string_view kNames[kScalarKinds] = {
        "Coalesce", "Least",  "Greatest", "NullIf",    "Upper",      "Lower",   "Length",  "Substring", "StartsWith",
        "EndsWith", "Concat", "Trim",     "Ltrim",     "Rtrim",      "Replace", "Abs",     "Round",     "Cast",
        "Like",     "Case",   "Now",      "Extract",   "DateTrunc",  "Floor",   "Ceil",    "Power",     "Sqrt",
        "Position", "Lpad",   "Rpad",     "AddMonths", "Sin",        "Cos",     "Tan",     "Asin",      "Acos",
        "Atan",     "Atan2",  "Exp",      "Ln",        "Log10",      "Log",     "Degrees", "Radians",   "Sign",
        "Trunc",    "RegexpLike", "Random", "Collate"};
    return kNames[static_cast<size_t>(k)];
}

std::string_view bin_op_name(BinOp op) {
    // Indexed by the operator's value, so the order must follow the declaration of BinOp, which
    // plan.h takes from value/op.h.
    static constexpr std::string_view kNames[] = {"Eq",  "Ne",  "Lt",  "Le",     "Gt",     "Ge",    "And",   "Or",    "Add",
                                                  "Sub", "Mul", "Div", "Mod",    "BitXor", "BitAnd", "BitOr", "Concat"};
    return kNames[static_cast<size_t>(op)];
}

namespace {

// Declared ahead because render and render_list call each other for nested argument lists.
void render(const PlanExpr& e, std::string& out);

// An empty list gives "[]", so a call without arguments still shows its list.
void render_list(const std::vector<PlanExpr>& list, std::string& out) {
    out += "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        render(list[i], out);
    }
    out += "]";
}

std::string_view agg_name(AggFunc f) {
    static constexpr std::string_view kNames[] = {"Count", "Sum", "Avg", "Min", "Max", "Mode"};
    return kNames[static_cast<size_t>(f)];
}

// Walks the tree depth first and appends to one string that the whole recursion shares. The branch
// is picked at compile time for each node type, and children are rendered between the opening and
// closing text of their parent.
void render(const PlanExpr& e, std::string& out) {
    using P = PlanExpr;
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Column>) {
                // With a table this gives "Column(t.c)", without one "Column(c)".
                out += "Column(" + (n.table ? *n.table + "." : std::string()) + n.name + ")";
            } else if constexpr (std::is_same_v<T, P::Col>) {
                out += "Col(" + std::to_string(n.pos) + ")";
            } else if constexpr (std::is_same_v<T, P::Literal>) {
                out += "Literal(" + n.value.debug() + ")";
            } else if constexpr (std::is_same_v<T, P::Param>) {
                out += "Param(" + std::to_string(n.index) + ")";
            } else if constexpr (std::is_same_v<T, P::Binary>) {
                out += "Binary(" + std::string(bin_op_name(n.op)) + ", ";
                render(*n.left, out);
                out += ", ";
                render(*n.right, out);
                out += ")";
            } else if constexpr (std::is_same_v<T, P::Unary>) {
                // Another table indexed by enumerator value; it must keep the order of UnaryOp.
                static constexpr std::string_view kU[] = {"Not", "Neg", "BitNot"};
                out += "Unary(" + std::string(kU[static_cast<size_t>(n.op)]) + ", ";
                render(*n.expr, out);
                out += ")";
            } else if constexpr (std::is_same_v<T, P::IsNull>) {
                out += n.negated ? "IsNotNull(" : "IsNull(";
                render(*n.expr, out);
                out += ")";
            } else if constexpr (std::is_same_v<T, P::Aggregate>) {
                out += "Aggregate(" + std::string(agg_name(n.func)) + (n.distinct ? " DISTINCT" : "") + ", ";
                // An absent argument means COUNT(*), which gives "Aggregate(Count, *)"; the
                // pointer must be tested before it is followed.
                if (n.arg) render(*n.arg, out);
                else out += "*";
                out += ")";
            } else if constexpr (std::is_same_v<T, P::Func>) {
                out += "Func(" + std::string(scalar_kind_name(n.func.kind));
                // Adds the payload of the kinds listed here. The declared limits of a cast
                // (length, padding, width, precision, scale) are left out, so two casts that
                // differ only in these render alike although they compare unequal.
                switch (n.func.kind) {
                    case ScalarKind::Cast: out += " " + std::string(sql_type_variant_name(n.func.cast_type)); break;
                    case ScalarKind::Like:
                        if (n.func.negated) out += " NOT";
                        // The escape character is written as its code point, so a backslash shows
                        // as " ESCAPE 92" and the output needs no quoting.
                        if (n.func.escape) out += " ESCAPE " + std::to_string(static_cast<uint32_t>(*n.func.escape));
                        break;
                    case ScalarKind::Case:
                        if (n.func.has_else) out += " ELSE";
                        break;
                    case ScalarKind::Extract:
                    case ScalarKind::DateTrunc: out += " " + std::string(date_part_name(n.func.part)); break;
                    case ScalarKind::Collate: out += n.func.case_insensitive ? " NOCASE" : " BINARY"; break;
                    default: break;
                }
                out += ", ";
                render_list(n.args, out);
                out += ")";
            } else if constexpr (std::is_same_v<T, P::In>) {
                out += n.negated ? "NotIn(" : "In(";
                render(*n.expr, out);
                out += ", ";
                render_list(n.list, out);
                out += ")";
            } else if constexpr (std::is_same_v<T, P::InSet>) {
                out += n.negated ? "NotInSet(" : "InSet(";
                render(*n.expr, out);
                // Gives the number of values, not the values: a set of three with a NULL beside it
                // ends in "3 +NULL)". A null set pointer shows as 0, like an empty set.
                out += ", " + std::to_string(n.set ? n.set->size() : 0) + (n.has_null ? " +NULL)" : ")");
            } else if constexpr (std::is_same_v<T, P::Window>) {
                static constexpr std::string_view kW[] = {"RowNumber", "Rank", "DenseRank", "Agg"};
                out += "Window(" + std::string(kW[static_cast<size_t>(n.func.kind)]);
                // The ranking kinds use neither agg nor arg, so these are shown for Agg alone. A
                // row number renders as "Window(RowNumber, [Col(0)], [Col(1) DESC])".
                if (n.func.kind == WindowKind::Agg) {
                    out += " " + std::string(agg_name(n.func.agg)) + " ";
                    if (n.func.arg) render(*n.func.arg, out);
                    else out += "*";
                }
                out += ", ";
                render_list(n.partition_by, out);
                out += ", [";
                for (size_t i = 0; i < n.order_by.size(); ++i) {
                    if (i) out += ", ";
                    render(n.order_by[i].expr, out);
                    out += n.order_by[i].asc ? " ASC" : " DESC";
                }
                out += "])";
            } else if constexpr (std::is_same_v<T, P::Subquery>) {
                // The query inside is not rendered, here or in the other subquery nodes, so
                // different subqueries can give the same text. Compare trees with operator==, not
                // by this rendering.
                out += "Subquery";
            } else if constexpr (std::is_same_v<T, P::InSubquery>) {
                out += n.negated ? "NotInSubquery(" : "InSubquery(";
                render(*n.expr, out);
                out += ")";
            } else if constexpr (std::is_same_v<T, P::CorrScalar>) {
                out += "CorrScalar";
            } else {
                // The last branch takes whatever type is left, which is CorrIn today. A new node
                // type needs its own branch above, or it would be printed under this name.
                out += "CorrIn";
            }
        },
        e.node);
}

}  // namespace

std::string debug(const PlanExpr& e) {
    std::string out;
    render(e, out);
    return out;
}

PlanExpr::PlanExpr() : node(Literal{}) {}
// Copies, moves and the destructor are defaulted here rather than in the header, because the nodes
// hold SelectQuery and OrderItem, which are still incomplete where PlanExpr is defined.
PlanExpr::PlanExpr(const PlanExpr&) = default;
PlanExpr::PlanExpr(PlanExpr&&) noexcept = default;
PlanExpr& PlanExpr::operator=(const PlanExpr&) = default;
PlanExpr& PlanExpr::operator=(PlanExpr&&) noexcept = default;
PlanExpr::~PlanExpr() = default;

// The variant compares which alternative is held first and calls that node's own operator== only
// when both sides hold the same one.
bool PlanExpr::operator==(const PlanExpr& o) const { return node == o.node; }

// agg and arg are compared for ranking kinds too, so they must keep their defaults there or equal
// functions would differ.
bool WindowFunc::operator==(const WindowFunc& o) const {
    return kind == o.kind && agg == o.agg && arg == o.arg;
}
// The comparisons from here on are written by hand: a field added to one of these structs must be
// added to its comparison as well, unlike with the defaulted ones in plan.h.
bool PlanExpr::Binary::operator==(const Binary& o) const {
    return op == o.op && left == o.left && right == o.right;
}
bool PlanExpr::Unary::operator==(const Unary& o) const { return op == o.op && expr == o.expr; }
bool PlanExpr::IsNull::operator==(const IsNull& o) const { return negated == o.negated && expr == o.expr; }
bool PlanExpr::Aggregate::operator==(const Aggregate& o) const {
    return func == o.func && distinct == o.distinct && arg == o.arg;
}
bool PlanExpr::Func::operator==(const Func& o) const { return func == o.func && args == o.args; }
bool PlanExpr::In::operator==(const In& o) const {
    return negated == o.negated && expr == o.expr && list == o.list;
}
// The flags and the tested expression come first, and the values are walked only if all of these
// agree.
bool PlanExpr::InSet::operator==(const InSet& o) const {
    if (negated != o.negated || has_null != o.has_null || !(expr == o.expr)) return false;
    // Copies of a tree share the set, so equal pointers settle the question without a walk. Two
    // null pointers also end here, while a null pointer and an empty set count as different.
    if (set == o.set) return true;
    if (!set || !o.set || set->size() != o.set->size()) return false;
    // Both sets are sorted by ValueLess, so equal sets list their values in the same order and can
    // be compared pair by pair. The size check above keeps `a` from running past its end.
    auto a = set->begin();
    for (auto b = o.set->begin(); b != o.set->end(); ++a, ++b)
        if (!a->same_as(*b)) return false;
    return true;
}
bool PlanExpr::Subquery::operator==(const Subquery& o) const { return query == o.query; }
bool PlanExpr::InSubquery::operator==(const InSubquery& o) const {
    return negated == o.negated && expr == o.expr && query == o.query;
}
// agg_map is compared as a pointer: a copied node equals its source because both share the state,
// but two nodes built separately with states of their own are unequal even if all else matches.
bool PlanExpr::CorrScalar::operator==(const CorrScalar& o) const {
    return base == o.base && agg_map == o.agg_map && query == o.query && outer == o.outer && type == o.type;
}
bool PlanExpr::CorrIn::operator==(const CorrIn& o) const {
    return base == o.base && negated == o.negated && expr == o.expr && query == o.query && outer == o.outer;
}
bool PlanExpr::Window::operator==(const Window& o) const {
    return func == o.func && partition_by == o.partition_by && order_by == o.order_by;
}
bool TableRef::operator==(const TableRef& o) const {
    return name == o.name && alias == o.alias && subquery == o.subquery && lateral == o.lateral &&
           alias_columns == o.alias_columns;
}
// The sides are compared in place, so a UNION b and b UNION a are different bodies.
bool QueryBody::SetOp::operator==(const SetOp& o) const {
    return op == o.op && all == o.all && left == o.left && right == o.right;
}
bool QueryBody::operator==(const QueryBody& o) const { return node == o.node; }

}  // namespace sql::parser
