/*
 * Turns joined rows into the result rows of an aggregated SELECT. partition_rows splits the rows
 * by key, then each group has its streamable aggregates folded in one pass over its members, and
 * the results feed eval_group_item for HAVING, select items, sort keys and DISTINCT ON keys.
 * Surviving groups become records that are sorted and then thinned by DISTINCT ON. The order of
 * these phases matters: sort keys may copy select values, and DISTINCT ON keeps whichever record
 * the sort put first.
 */
#include "sql/src/exec/agg/group_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>

#include "sql/src/exec/agg/aggregate.h"
#include "sql/src/exec/agg/group.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/cancel.h"

namespace sql::executor {

std::span<const uint32_t> tuple_of(const JoinedRowSet& set, size_t t) {
    const size_t w = set.sources.size();
    return std::span<const uint32_t>(set.rows).subspan(t * w, w);
}

// Answers a pointer into the source's values so the aggregate loop can read a plain column without
// evaluating or copying it. It stays valid only while the set does. A position beyond the map also
// answers nullptr, which sends the caller to the general eval.
const Value* column_in_place(const RowsContext& ctx, const PlanExpr& e, size_t t) {
    static const Value kNull;
    const auto* c = e.as<PlanExpr::Col>();
    if (!c || c->pos >= ctx.set.map.size()) return nullptr;
    const ColumnSource& cs = ctx.set.map[c->pos];
    const uint32_t r = tuple_of(ctx.set, t)[cs.source];
    if (r == kAbsentRow) return &kNull;
    const MaterializedSource& src = ctx.set.sources[cs.source];
    return &src.values[static_cast<size_t>(r) * src.width + cs.offset];
}

namespace {

using P = PlanExpr;

// Lets a std::set recognise repeated DISTINCT ON key lists.
struct KeyListLess {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
        return IndexKey::cmp_values(a, b) < 0;
    }
};

// Orders two key lists by ORDER BY items: the first unequal key decides, DESC reversed.
bool keys_before(const std::vector<Value>& a, const std::vector<Value>& b, std::span<const parser::OrderItem> order) {
    for (size_t k = 0; k < order.size(); ++k) {
        auto c = a[k].cmp(b[k]);
        if (c == 0) continue;
        // With ORDER BY a DESC, b the keys (3, 1) come before (2, 9): the first key differs, and
        // DESC turns the greater value into the earlier one. b is never looked at.
        return order[k].asc ? c < 0 : c > 0;
    }
    // Equal lists must answer false, as the sort needs a strict order; the stable sort then keeps
    // their group order.
    return false;
}

}  // namespace

SqlResult<std::vector<Row>> run_aggregation_pipeline(const RowsContext& ctx, const AggregationQuery& q,
                                                     std::span<const PlanExpr> select_items) {
    auto groups = partition_rows(ctx.run, ctx.cols, ctx.set, q.group_by, ctx.params);
    if (!groups) return std::unexpected(groups.error());

    // Each ORDER BY key equal to a select item reuses that item's value.
    std::vector<std::optional<size_t>> reuse(q.order_by.size());
    // For SELECT k, SUM(v) ordered by SUM(v), reuse[0] becomes 1 and the sum is not evaluated
    // again. The first matching item is taken.
    for (size_t k = 0; k < q.order_by.size(); ++k) {
        for (size_t i = 0; i < select_items.size(); ++i) {
            if (q.order_by[k].expr == select_items[i]) {
                reuse[k] = i;
                break;
            }
        }
    }
    std::vector<PlanExpr> streamable;
    for (const PlanExpr& e : select_items) collect_streamable_aggregates(e, streamable);
    if (q.having) collect_streamable_aggregates(*q.having, streamable);
    for (const auto& o : q.order_by) collect_streamable_aggregates(o.expr, streamable);
    for (const PlanExpr& e : streamable) {
        const auto* a = e.as<P::Aggregate>();
        // Guards the folding loops below, which dereference the Aggregate node without a test.
        if (!a || a->func == parser::AggFunc::Mode) std::abort();  // excluded by the collection
    }

    struct Record {
        Row values;
        std::vector<Value> keys;
        std::vector<Value> on;
    };
    std::vector<Record> records;
    std::vector<std::pair<PlanExpr, Value>> computed;
    for (const std::vector<uint32_t>& members : groups->groups) {
        // Results belong to one group, so they must be gone before the next group is folded.
        computed.clear();
        if (!streamable.empty()) {
            std::vector<AggregateState> states;
            states.reserve(streamable.size());
            // states runs parallel to streamable: the same index joins a call, its running state
            // and later its result. Fresh states per group also give an empty group its results.
            for (const PlanExpr& e : streamable) states.push_back(AggregateState::for_call(*e.as<P::Aggregate>()));
            for (uint32_t t : members) {
                JoinedRowContext row(ctx.cols, ctx.set.sources_view(), ctx.set.map, tuple_of(ctx.set, t), ctx.params);
                for (size_t a = 0; a < streamable.size(); ++a) {
                    const auto* call = streamable[a].as<P::Aggregate>();
                    if (!call->arg) {
                        (void)accumulate_stream_aggregate(states[a], Value());
                        continue;
                    }
                    // A column argument is read in place; anything else is evaluated for the row.
                    // Either way the first error ends the statement.
                    if (const Value* in_place = column_in_place(ctx, *call->arg, t)) {
                        if (auto r = accumulate_stream_aggregate(states[a], *in_place); !r) {
                            return std::unexpected(r.error());
                        }
                        continue;
                    }
                    auto v = eval(*call->arg, row);
                    if (!v) return std::unexpected(v.error());
                    if (auto r = accumulate_stream_aggregate(states[a], *v); !r) return std::unexpected(r.error());
                }
            }
            for (size_t a = 0; a < streamable.size(); ++a) computed.emplace_back(streamable[a], states[a].result());
        }
        GroupContext g{ctx.run, ctx.cols, ctx.set, members, ctx.params};
        // HAVING runs before the select items, so a dropped group costs no further evaluation and
        // cannot raise errors from them. A NULL condition is not BOOL and drops the group.
        if (q.having) {
            auto keep = eval_group_item(computed, *q.having, g);
            if (!keep) return std::unexpected(keep.error());
            if (keep->kind() != Value::Kind::Bool || !keep->as_bool()) continue;
        }
        Record rec;
        for (const PlanExpr& e : select_items) {
            auto v = eval_group_item(computed, e, g);
            if (!v) return std::unexpected(v.error());
            rec.values.push_back(std::move(*v));
        }
        // Must follow the select items, since a reused key is copied from rec.values.
        for (size_t k = 0; k < q.order_by.size(); ++k) {
            if (reuse[k]) {
                rec.keys.push_back(rec.values[*reuse[k]]);
                continue;
            }
            auto v = eval_group_item(computed, q.order_by[k].expr, g);
            if (!v) return std::unexpected(v.error());
            rec.keys.push_back(std::move(*v));
        }
        for (const PlanExpr& e : q.distinct_on) {
            auto v = eval_group_item(computed, e, g);
            if (!v) return std::unexpected(v.error());
            rec.on.push_back(std::move(*v));
        }
        records.push_back(std::move(rec));
    }
    if (!q.order_by.empty()) {
        // A comparator cannot return an error, so one raised during the sort is left here. It has
        // to be checked before the records are used, because their order means nothing after a
        // stop.
        std::optional<SqlError> stopped;
        std::stable_sort(records.begin(), records.end(), polling_less([&](const Record& a, const Record& b) {
            return keys_before(a.keys, b.keys, q.order_by);
        }, stopped));
        if (stopped) return std::unexpected(std::move(*stopped));
    }
    std::vector<Row> out;
    out.reserve(records.size());
    std::set<std::vector<Value>, KeyListLess> seen;
    for (Record& r : records) {
        // Runs after the sort, so the first record for each key list wins. With two records for
        // key 1 and sort values 5 and 2, ascending order keeps the one with 2.
        if (!q.distinct_on.empty() && !seen.insert(r.on).second) continue;
        out.push_back(std::move(r.values));
    }
    return out;
}

}  // namespace sql::executor
