// Correlated subquery resolution and the lazy lookup map of correlated aggregate subqueries.
#include "sql/src/exec/query/correlated.h"

#include "sql/src/exec/expr/analysis.h"

namespace sql::parser {

std::shared_ptr<const LazyCorrAgg::Map> LazyCorrAgg::built() const {
    std::lock_guard lock(mu_);
    return map_;
}

SqlResult<std::shared_ptr<const LazyCorrAgg::Map>> LazyCorrAgg::get_or_build(
    const executor::RunSubquery& run) {
    if (auto m = built()) return m;
    auto rows = run(map_query, params);
    if (!rows) return std::unexpected(rows.error());
    auto map = std::make_shared<Map>();
    if (rows->columns.size() == 2) {
        for (auto& r : rows->rows) {
            if (r.size() != 2 || r[0].is_null()) continue;
            (*map)[std::move(r[0])] = std::move(r[1]);
        }
    }
    std::lock_guard lock(mu_);
    if (!map_) map_ = std::move(map);
    return map_;
}

}  // namespace sql::parser

namespace sql::executor {

namespace {

using P = PlanExpr;

SqlError correlated_unsupported(std::string m) { return SqlError::make(SqlErrorKind::Unsupported, std::move(m)); }

struct Resolver {
    const RunSubquery& run;
    const InputColumns& cols;
    const JoinedRowSet& set;
    std::span<const uint32_t> row;
    std::span<const Value> params;

    SqlResult<std::vector<PlanExpr>> list(const std::vector<PlanExpr>& xs) {
        std::vector<PlanExpr> out;
        out.reserve(xs.size());
        for (const auto& x : xs) {
            auto r = resolve(x);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }

    SqlResult<SubqueryRows> execute(const parser::SelectQuery& q, const std::vector<PlanExpr>& outer, size_t base) {
        auto p = extend_params(cols, set, row, params, outer, base);
        if (!p) return std::unexpected(p.error());
        return run(q, *p);
    }

    SqlResult<PlanExpr> scalar(const P::CorrScalar& c) {
        if (c.agg_map) {
            parser::LazyCorrAgg& lazy = *c.agg_map;
            uint64_t before = lazy.calls.fetch_add(1, std::memory_order_relaxed);
            if (before >= lazy.threshold || lazy.built()) {
                auto p = extend_params(cols, set, row, params, c.outer, c.base);
                if (!p) return std::unexpected(p.error());
                auto map = lazy.get_or_build(run);
                if (!map) return std::unexpected(map.error());
                const Value key = c.base < p->size() ? (*p)[c.base] : Value::null();
                if (!key.is_null())
                    if (auto it = (*map)->find(key); it != (*map)->end()) return P::literal(it->second);
                return P::literal(lazy.default_value);
            }
        }
        auto rows = execute(*c.query, c.outer, c.base);
        if (!rows) return std::unexpected(rows.error());
        if (rows->columns.size() != 1)
            return std::unexpected(correlated_unsupported("scalar subquery must return exactly one column"));
        if (rows->rows.size() > 1)
            return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "scalar subquery returned more than one row"));
        if (rows->rows.empty() || rows->rows[0].empty()) return P::literal(Value::null());
        return P::literal(std::move(rows->rows[0][0]));
    }

    SqlResult<PlanExpr> in(const P::CorrIn& c) {
        auto tested = resolve(*c.expr);
        if (!tested) return tested;
        auto rows = execute(*c.query, c.outer, c.base);
        if (!rows) return std::unexpected(rows.error());
        if (rows->columns.size() != 1) return std::unexpected(correlated_unsupported("IN subquery must return exactly one column"));
        P::In out;
        out.expr = std::move(*tested);
        out.negated = c.negated;
        out.list.reserve(rows->rows.size());
        for (auto& r : rows->rows) out.list.push_back(P::literal(r.empty() ? Value::null() : std::move(r[0])));
        return PlanExpr(std::move(out));
    }

    SqlResult<PlanExpr> resolve(const PlanExpr& e) {
        if (!contains_correlated_subquery(e)) return e;
        if (const auto* c = e.as<P::CorrScalar>()) return scalar(*c);
        if (const auto* c = e.as<P::CorrIn>()) return in(*c);
        if (const auto* b = e.as<P::Binary>()) {
            auto l = resolve(*b->left);
            if (!l) return l;
            auto r = resolve(*b->right);
            if (!r) return r;
            return P::binary(b->op, std::move(*l), std::move(*r));
        }
        if (const auto* u = e.as<P::Unary>()) {
            auto x = resolve(*u->expr);
            if (!x) return x;
            return P::unary(u->op, std::move(*x));
        }
        if (const auto* n = e.as<P::IsNull>()) {
            auto x = resolve(*n->expr);
            if (!x) return x;
            return PlanExpr(P::IsNull{std::move(*x), n->negated});
        }
        if (const auto* a = e.as<P::Aggregate>()) {
            P::Aggregate out{a->func, {}, a->distinct};
            if (a->arg) {
                auto x = resolve(*a->arg);
                if (!x) return x;
                out.arg = std::move(*x);
            }
            return PlanExpr(std::move(out));
        }
        if (const auto* f = e.as<P::Func>()) {
            auto args = list(f->args);
            if (!args) return std::unexpected(args.error());
            return P::func(f->func, std::move(*args));
        }
        if (const auto* in_list = e.as<P::In>()) {
            auto x = resolve(*in_list->expr);
            if (!x) return x;
            auto members = list(in_list->list);
            if (!members) return std::unexpected(members.error());
            return PlanExpr(P::In{std::move(*x), std::move(*members), in_list->negated});
        }
        if (const auto* s = e.as<P::InSet>()) {
            auto x = resolve(*s->expr);
            if (!x) return x;
            return PlanExpr(P::InSet{std::move(*x), s->set, s->has_null, s->negated});
        }
        if (const auto* w = e.as<P::Window>()) {
            P::Window out;
            out.func = w->func;
            auto parts = list(w->partition_by);
            if (!parts) return std::unexpected(parts.error());
            out.partition_by = std::move(*parts);
            for (const auto& o : w->order_by) {
                auto x = resolve(o.expr);
                if (!x) return std::unexpected(x.error());
                out.order_by.push_back(parser::OrderItem{std::move(*x), o.asc});
            }
            return PlanExpr(std::move(out));
        }
        return e;
    }
};

}  // namespace

SqlResult<std::vector<Value>> extend_params(const InputColumns& cols, const JoinedRowSet& set,
                                            std::span<const uint32_t> row, std::span<const Value> params,
                                            const std::vector<PlanExpr>& outer, size_t base) {
    std::vector<Value> out;
    out.reserve(base + outer.size());
    for (size_t i = 0; i < base; ++i) out.push_back(i < params.size() ? params[i] : Value::null());
    JoinedRowContext ctx(cols, set.sources_view(), set.map, row, params);
    for (const auto& o : outer) {
        auto v = eval(o, ctx);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

SqlResult<PlanExpr> resolve_correlated_subqueries(const RunSubquery& run, const InputColumns& cols,
                                                  const JoinedRowSet& set, std::span<const uint32_t> row,
                                                  std::span<const Value> params, const PlanExpr& e) {
    Resolver r{run, cols, set, row, params};
    return r.resolve(e);
}

SqlResult<Value> eval_expr_correlated(const RunSubquery& run, bool correlated, const PlanExpr& e,
                                      const InputColumns& cols, const JoinedRowSet& set,
                                      std::span<const uint32_t> row, std::span<const Value> params) {
    JoinedRowContext ctx(cols, set.sources_view(), set.map, row, params);
    if (!correlated) return eval(e, ctx);
    auto resolved = resolve_correlated_subqueries(run, cols, set, row, params, e);
    if (!resolved) return std::unexpected(resolved.error());
    return eval(*resolved, ctx);
}

}  // namespace sql::executor
