/*
 * Computes aggregates one value at a time, without keeping a group's rows.
 * collect_streamable_aggregates picks the calls of an expression that can be computed this way,
 * and for_call makes the empty state for one call. accumulate_stream_aggregate then feeds that
 * state value by value, and result reads it once the group is complete.
 */
#include "sql/src/exec/agg/aggregate.h"

#include <algorithm>

namespace sql::executor {

namespace plan = parser;
using Node = PlanExpr;

Value avg_result(const SumState& s, uint64_t count) {
    if (count == 0) return Value();
    if (const auto* i = std::get_if<int64_t>(&s.sum)) {
        // The total is converted before dividing, so 7 over 2 gives 3.5 and not 3.
        return Value::real(static_cast<double>(*i) / static_cast<double>(count));
    }
    if (const auto* d = std::get_if<double>(&s.sum)) return Value::real(*d / static_cast<double>(count));
    if (const auto* m = std::get_if<Decimal>(&s.sum)) {
        Decimal n{static_cast<i128>(count), 0};
        // As PostgreSQL divides the numeric sum by the count.
        const uint32_t scale = Decimal::quotient_scale(*m, n).value_or(m->scale);
        if (auto q = Decimal::div_to_scale(*m, n, scale)) return Value::decimal(*q);
        return Value::decimal(*m);
    }
    return Value();
}

AggregateState AggregateState::for_call(const PlanExpr::Aggregate& call) {
    AggregateState s;
    switch (call.func) {
        case plan::AggFunc::Count: s.kind = call.arg ? Count : CountStar; break;
        case plan::AggFunc::Sum: s.kind = Sum; break;
        case plan::AggFunc::Avg: s.kind = Avg; break;
        case plan::AggFunc::Min: s.kind = Min; break;
        case plan::AggFunc::Max: s.kind = Max; break;
        // Ends the process, so callers must keep MODE out beforehand.
        case plan::AggFunc::Mode: std::abort();  // rejected by the runner's guard before this road
    }
    return s;
}

Value AggregateState::result() const {
    switch (kind) {
        case CountStar:
        case Count: return Value::integer(static_cast<int64_t>(count));
        case Sum: return sum_result(total);
        case Avg: return avg_result(total, count);
        case Min:
        case Max: return best ? *best : Value();
    }
    return Value();
}

SqlResult<void> accumulate_stream_aggregate(AggregateState& s, const Value& v) {
    // Has to precede the NULL test, because COUNT(*) counts rows whatever their value.
    if (s.kind == AggregateState::CountStar) {
        ++s.count;
        return {};
    }
    if (v.is_null()) return {};
    switch (s.kind) {
        case AggregateState::Count: ++s.count; break;
        case AggregateState::Sum: return sum_accumulate(s.total, v);
        case AggregateState::Avg:
            // The count grows only after the sum has accepted the value, which keeps divisor and
            // total in step. For 4, NULL and 8 the state holds 12 and 2, giving 6.
            if (auto r = sum_accumulate(s.total, v); !r) return r;
            ++s.count;
            break;
        case AggregateState::Min:
            // The comparison is strict, so among values that compare equal the first one seen
            // stays.
            if (!s.best || v.cmp(*s.best) < 0) s.best = v;
            break;
        case AggregateState::Max:
            if (!s.best || v.cmp(*s.best) > 0) s.best = v;
            break;
        default: break;
    }
    return {};
}

void collect_streamable_aggregates(const PlanExpr& e, std::vector<PlanExpr>& out) {
    if (const auto* a = e.as<Node::Aggregate>()) {
        if (a->distinct || a->func == plan::AggFunc::Mode) return;
        if (a->arg && contains_correlated_subquery(*a->arg)) return;
        // SUM(a) + SUM(a) adds one entry, and both uses can share its result.
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
        return;
    }
    // Node kinds not named below are passed over silently. A new kind with child expressions needs
    // its own branch, or the aggregates inside it are not collected.
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Node::Binary>) {
                collect_streamable_aggregates(*n.left, out);
                collect_streamable_aggregates(*n.right, out);
            } else if constexpr (std::is_same_v<T, Node::Unary> || std::is_same_v<T, Node::IsNull> ||
                                 std::is_same_v<T, Node::InSet>) {
                collect_streamable_aggregates(*n.expr, out);
            } else if constexpr (std::is_same_v<T, Node::Func>) {
                for (const auto& a : n.args) collect_streamable_aggregates(a, out);
            } else if constexpr (std::is_same_v<T, Node::In>) {
                collect_streamable_aggregates(*n.expr, out);
                for (const auto& a : n.list) collect_streamable_aggregates(a, out);
            }
        },
        e.node);
}

}  // namespace sql::executor
