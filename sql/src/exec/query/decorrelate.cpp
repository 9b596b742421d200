#include "sql/src/exec/query/decorrelate.h"

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/query/subquery.h"

namespace sql::executor {

namespace {

using P = PlanExpr;
using parser::SelectQuery;
using parser::SelectStmt;

void split_and(const PlanExpr& e, std::vector<PlanExpr>& out) {
    if (const auto* b = e.as<P::Binary>(); b && b->op == parser::BinOp::And) {
        split_and(*b->left, out);
        split_and(*b->right, out);
        return;
    }
    out.push_back(e);
}

bool is_slot(const PlanExpr& e, size_t slot) {
    const auto* p = e.as<P::Param>();
    return p && p->index == slot;
}

// The single SELECT of a subquery of the common shape, its key expression (compared with the
// outer slot) and the other conjuncts of its WHERE, or nothing.
struct Shape {
    const SelectStmt* select = nullptr;
    PlanExpr key;
    std::vector<PlanExpr> rest;
};

std::optional<Shape> common_shape(const SelectQuery& q, size_t outer_count, size_t base) {
    if (outer_count != 1) return std::nullopt;
    if (!q.order_by.empty() || q.limit || q.offset || !q.ctes.empty()) return std::nullopt;
    const auto* boxed = std::get_if<parser::Box<SelectStmt>>(&q.body.node);
    if (!boxed || !*boxed) return std::nullopt;
    const SelectStmt& s = **boxed;
    if (!s.group_by.empty() || s.having || s.distinct || !s.distinct_on.empty() || s.limit || s.offset ||
        !s.order_by.empty() || !s.filter)
        return std::nullopt;
    std::vector<PlanExpr> conjuncts;
    split_and(*s.filter, conjuncts);
    Shape shape;
    shape.select = &s;
    bool found = false;
    for (auto& c : conjuncts) {
        if (!found) {
            if (const auto* b = c.as<P::Binary>(); b && b->op == parser::BinOp::Eq) {
                if (is_slot(*b->right, base)) {
                    shape.key = *b->left;
                    found = true;
                    continue;
                }
                if (is_slot(*b->left, base)) {
                    shape.key = *b->right;
                    found = true;
                    continue;
                }
            }
        }
        shape.rest.push_back(std::move(c));
    }
    if (!found) return std::nullopt;
    return shape;
}

// The single select item: an aggregate call, or COALESCE(aggregate call, literal); with the
// value a NULL key or a key without a group gets.
std::optional<Value> aggregate_default(const SelectStmt& s) {
    if (s.projection.size() != 1 || s.projection[0].kind != parser::SelectItem::Kind::Expr) return std::nullopt;
    const PlanExpr& e = s.projection[0].expr;
    if (const auto* a = e.as<P::Aggregate>())
        return a->func == parser::AggFunc::Count ? Value::integer(0) : Value::null();
    if (const auto* f = e.as<P::Func>(); f && f->func.kind == parser::ScalarKind::Coalesce && f->args.size() == 2) {
        const auto* lit = f->args[1].as<P::Literal>();
        if (f->args[0].as<P::Aggregate>() && lit) return lit->value;
    }
    return std::nullopt;
}

SelectQuery with_select(const SelectQuery& q, SelectStmt s) {
    SelectQuery out = q;
    out.body.node = parser::Box<SelectStmt>(std::move(s));
    return out;
}

parser::SelectItem item(PlanExpr e, std::optional<std::string> alias) {
    parser::SelectItem it;
    it.kind = parser::SelectItem::Kind::Expr;
    it.expr = std::move(e);
    it.alias = std::move(alias);
    return it;
}

}  // namespace

std::optional<PlanExpr> and_chain(std::vector<PlanExpr> conjuncts) {
    if (conjuncts.empty()) return std::nullopt;
    PlanExpr out = std::move(conjuncts[0]);
    for (size_t i = 1; i < conjuncts.size(); ++i)
        out = P::binary(parser::BinOp::And, std::move(out), std::move(conjuncts[i]));
    return out;
}

std::shared_ptr<parser::LazyCorrAgg> plan_agg_map(const SelectQuery& subquery, size_t outer_count, size_t base,
                                                  std::span<const Value> params) {
    auto shape = common_shape(subquery, outer_count, base);
    if (!shape) return nullptr;
    const SelectStmt& s = *shape->select;
    if (s.from && s.from->lateral) return nullptr;
    for (const auto& j : s.joins)
        if (j.table.lateral) return nullptr;
    auto fallback = aggregate_default(s);
    if (!fallback) return nullptr;
    SelectStmt grouped = s;
    grouped.projection.clear();
    grouped.projection.push_back(item(shape->key, "__k"));
    grouped.projection.push_back(item(s.projection[0].expr, "__v"));
    grouped.group_by = {shape->key};
    grouped.filter = and_chain(std::move(shape->rest));
    SelectQuery q = with_select(subquery, std::move(grouped));
    // The outer row is read elsewhere too (or an enclosing level is): only row by row is right.
    if (references_outer_columns(q, params.size())) return nullptr;
    auto map = std::make_shared<parser::LazyCorrAgg>();
    map->map_query = std::move(q);
    map->params.assign(params.begin(), params.end());
    map->default_value = std::move(*fallback);
    map->threshold = s.joins.empty() ? 256 : 1;
    return map;
}

SqlResult<std::optional<PlanExpr>> plan_exists_set(TableAccess& db, const PlanExpr& tested, const SelectQuery& subquery,
                                                   const std::vector<PlanExpr>& outer, size_t base, bool negated,
                                                   std::span<const Value> params) {
    using Answer = std::optional<PlanExpr>;
    auto shape = common_shape(subquery, outer.size(), base);
    if (!shape) return Answer();
    auto one = [](const PlanExpr& e) {
        const auto* l = e.as<P::Literal>();
        return l && l->value.kind() == Value::Kind::Int && l->value.as_int() == 1;
    };
    const SelectStmt& s = *shape->select;
    if (!one(tested) || s.projection.size() != 1 || s.projection[0].kind != parser::SelectItem::Kind::Expr ||
        !one(s.projection[0].expr))
        return Answer();
    SelectStmt keys = s;
    keys.projection.clear();
    keys.projection.push_back(item(shape->key, std::nullopt));
    keys.filter = and_chain(std::move(shape->rest));
    SelectQuery q = with_select(subquery, std::move(keys));
    if (references_outer_columns(q, params.size())) return Answer();
    auto rows = run_query(db, q, params);
    if (!rows) return std::unexpected(rows.error());
    auto set = std::make_shared<parser::ValueSet>();
    bool has_null = false;
    for (auto& r : rows->rows) {
        if (r.empty()) continue;
        if (r[0].is_null()) has_null = true;
        else set->insert(std::move(r[0]));
    }
    PlanExpr member(P::InSet{outer[0], std::move(set), has_null, false});
    PlanExpr test = P::func(parser::ScalarKind::Coalesce, {std::move(member), P::literal(Value::boolean(false))});
    if (negated) test = P::unary(parser::UnaryOp::Not, std::move(test));
    return Answer(std::move(test));
}

}  // namespace sql::executor
