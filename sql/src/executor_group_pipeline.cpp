/*
 * Turns joined tuples into grouped result rows or into window columns. Both paths first split the
 * tuples with partition_rows into lists of tuple indexes, then fold aggregates through
 * AggregateState, reading plain columns in place and evaluating other expressions. The grouped
 * path finishes one record per group before sorting and removing DISTINCT ON duplicates. The
 * window path sorts inside each partition and writes results back by tuple index, so its output
 * lines up with the input tuples. Errors travel up as SqlResult.
 */
#include "sql/src/executor_group_pipeline.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>

#include "sql/src/executor_aggregate.h"
#include "sql/src/executor_group.h"
#include "sql/src/executor_partial_aggregate.h"

namespace sql::executor {

namespace {

using P = PlanExpr;

// Window calls over fewer tuples compute their partitions one after another.
constexpr size_t kParallelWindowRows = 32768;

// The rows are one flat array with an entry per source for each tuple. With 3 sources, tuple 2 is
// entries 6 to 8. The span points into the set and must not outlive it.
std::span<const uint32_t> tuple_of(const JoinedRowSet& set, size_t t) {
    const size_t w = set.sources.size();
    return std::span<const uint32_t>(set.rows).subspan(t * w, w);
}

// The cell a bound column key reads for one tuple, or nothing when the key is not a column.
const Value* column_in_place(const RowsContext& ctx, const PlanExpr& e, size_t t) {
    // Static, so the returned pointer stays valid after the call. A pointer to this NULL means the
    // tuple has no row from that source, whereas nullptr tells the caller to evaluate the
    // expression itself.
    static const Value kNull;
    const auto* c = e.as<P::Col>();
    if (!c || c->pos >= ctx.set.map.size()) return nullptr;
    const ColumnSource& cs = ctx.set.map[c->pos];
    const uint32_t r = tuple_of(ctx.set, t)[cs.source];
    // Must come before the indexing below, since kAbsentRow is a marker and not a row number.
    if (r == kAbsentRow) return &kNull;
    const MaterializedSource& src = ctx.set.sources[cs.source];
    // Source cells are stored row after row: with width 4, row 3 and offset 1 the cell is 3 * 4 +
    // 1 = 13. The cast makes the product a size_t computation.
    return &src.values[static_cast<size_t>(r) * src.width + cs.offset];
}

// A set without sources counts as zero tuples, which also avoids dividing by zero.
size_t tuple_count(const JoinedRowSet& set) { return set.sources.empty() ? 0 : set.rows.size() / set.sources.size(); }

// Orders the DISTINCT ON keys for the set below; two lists are duplicates when cmp_values ranks
// neither before the other.
struct KeyListLess {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
        return IndexKey::cmp_values(a, b) < 0;
    }
};

// Orders two key lists by ORDER BY items: the first unequal key decides, DESC reversed.
bool keys_before(const std::vector<Value>& a, const std::vector<Value>& b, std::span<const parser::OrderItem> order) {
    // Both lists must hold at least one value per ORDER BY item, in the same order.
    for (size_t k = 0; k < order.size(); ++k) {
        auto c = a[k].cmp(b[k]);
        if (c == 0) continue;
        return order[k].asc ? c < 0 : c > 0;
    }
    // Fully equal keys rank neither first, as std::stable_sort requires; this is what lets ties
    // keep their order.
    return false;
}

}  // namespace

// Works group by group, so the first failing evaluation ends the statement and no partial rows are
// returned.
SqlResult<std::vector<Row>> run_aggregation_pipeline(const RowsContext& ctx, const AggregationQuery& q,
                                                     std::span<const PlanExpr> select_items) {
    auto groups = partition_rows(ctx.run, ctx.cols, ctx.set, q.group_by, ctx.params);
    if (!groups) return std::unexpected(groups.error());

    // Each ORDER BY key equal to a select item reuses that item's value.
    std::vector<std::optional<size_t>> reuse(q.order_by.size());
    // For SELECT a, SUM(b) ORDER BY SUM(b), reuse[0] becomes 1 and the sum is not evaluated again
    // as a sort key. The first equal select item wins.
    for (size_t k = 0; k < q.order_by.size(); ++k) {
        for (size_t i = 0; i < select_items.size(); ++i) {
            if (q.order_by[k].expr == select_items[i]) {
                reuse[k] = i;
                break;
            }
        }
    }
    // Gathers the aggregates that can be folded in one pass over a group's tuples. DISTINCT ON
    // expressions are not searched, so an aggregate found only there has no entry in computed.
    std::vector<PlanExpr> streamable;
    for (const PlanExpr& e : select_items) collect_streamable_aggregates(e, streamable);
    if (q.having) collect_streamable_aggregates(*q.having, streamable);
    for (const auto& o : q.order_by) collect_streamable_aggregates(o.expr, streamable);
    for (const PlanExpr& e : streamable) {
        const auto* a = e.as<P::Aggregate>();
        // The loops below dereference as<P::Aggregate>() unchecked, so they depend on this test.
        if (!a || a->func == parser::AggFunc::Mode) std::abort();  // excluded by the collection
    }

    // Holds all that sorting and DISTINCT ON need once the group itself is done: the output row,
    // one key per ORDER BY item and one value per DISTINCT ON expression.
    struct Record {
        Row values;
        std::vector<Value> keys;
        std::vector<Value> on;
    };
    std::vector<Record> records;
    // Pairs each streamable aggregate with its value for the current group; eval_group_item
    // receives it with every expression. It is cleared per group so that no value carries over.
    std::vector<std::pair<PlanExpr, Value>> computed;
    for (const std::vector<uint32_t>& members : *groups) {
        computed.clear();
        if (!streamable.empty()) {
            std::vector<AggregateState> states;
            states.reserve(streamable.size());
            // states[a] belongs to streamable[a] throughout, and each group starts with fresh
            // states.
            for (const PlanExpr& e : streamable) states.push_back(AggregateState::for_call(*e.as<P::Aggregate>()));
            for (uint32_t t : members) {
                JoinedRowContext row(ctx.cols, ctx.set.sources_view(), ctx.set.map, tuple_of(ctx.set, t), ctx.params);
                for (size_t a = 0; a < streamable.size(); ++a) {
                    const auto* call = streamable[a].as<P::Aggregate>();
                    // A call without an argument, such as COUNT(*), still folds once per tuple,
                    // with a NULL as placeholder.
                    if (!call->arg) {
                        (void)accumulate_stream_aggregate(states[a], Value());
                        continue;
                    }
                    // A plain column is folded straight from the source cell, without evaluation
                    // or a copy.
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
            // Also runs for a group without members, which then gets the results of untouched
            // states.
            for (size_t a = 0; a < streamable.size(); ++a) computed.emplace_back(streamable[a], states[a].result());
        }
        GroupContext g{ctx.run, ctx.cols, ctx.set, members, ctx.params};
        // HAVING is decided before the select items, so a dropped group costs no further
        // evaluation and cannot fail in them.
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
        for (size_t k = 0; k < q.order_by.size(); ++k) {
            if (reuse[k]) {
                // Copied rather than moved, because the same value is still part of the output
                // row.
                rec.keys.push_back(rec.values[*reuse[k]]);
                continue;
            }
            auto v = eval_group_item(computed, q.order_by[k].expr, g);
            if (!v) return std::unexpected(v.error());
            rec.keys.push_back(std::move(*v));
        }
        // Evaluated while the group context exists; the comparison itself waits until the records
        // are sorted.
        for (const PlanExpr& e : q.distinct_on) {
            auto v = eval_group_item(computed, e, g);
            if (!v) return std::unexpected(v.error());
            rec.on.push_back(std::move(*v));
        }
        records.push_back(std::move(rec));
    }
    if (!q.order_by.empty()) {
        std::stable_sort(records.begin(), records.end(),
                         [&](const Record& a, const Record& b) { return keys_before(a.keys, b.keys, q.order_by); });
    }
    std::vector<Row> out;
    out.reserve(records.size());
    std::set<std::vector<Value>, KeyListLess> seen;
    for (Record& r : records) {
        // Running after the sort makes the first record in ORDER BY order the survivor: DISTINCT
        // ON values 1, 1, 2 keep the first and third records. Inserting copies r.on, and the
        // output row is moved only if it is kept.
        if (!q.distinct_on.empty() && !seen.insert(r.on).second) continue;
        out.push_back(std::move(r.values));
    }
    return out;
}

// Gives raw values, one per item; ASC and DESC are not applied, so the code that compares them
// must do so.
SqlResult<std::vector<Value>> window_order_keys(const RowsContext& ctx, std::span<const parser::OrderItem> order,
                                                size_t tuple) {
    std::vector<Value> keys;
    keys.reserve(order.size());
    for (const auto& o : order) {
        auto v = eval_expr_correlated(ctx.run, contains_correlated_subquery(o.expr), o.expr, ctx.cols, ctx.set,
                                      tuple_of(ctx.set, tuple), ctx.params);
        if (!v) return std::unexpected(v.error());
        keys.push_back(std::move(*v));
    }
    return keys;
}

// Partitions the tuples, then lets one_partition sort, fold and write each partition's results.
// Any failure discards the whole column.
SqlResult<std::vector<Value>> compute_window(const RowsContext& ctx, const PlanExpr& call) {
    const auto* w = call.as<P::Window>();
    if (!w) std::abort();  // the projection hands over window calls only
    const size_t n = tuple_count(ctx.set);
    std::vector<Value> out(n);
    auto parts = partition_rows(ctx.run, ctx.cols, ctx.set, w->partition_by, ctx.params);
    if (!parts) return std::unexpected(parts.error());
    const parser::WindowFunc& f = w->func;
    const bool arg_correlated = f.arg && contains_correlated_subquery(*f.arg);

    // Each partition fills its own tuples' cells, so partitions may run side by side; the first
    // failing partition in order decides the error, as in one pass. Subqueries run through the
    // statement's runner, which is not shared between threads.
    auto one_partition = [&](const std::vector<uint32_t>& part) -> SqlResult<void> {
        // Sorted positions of the partition and their key values: a column key is read in
        // place from the sources, any other key is evaluated once per tuple and held.
        const size_t nk = w->order_by.size();
        // A flat table with nk entries per row: keys[i * nk + k] is key k of the tuple at position
        // i in the partition, not of tuple number i.
        std::vector<const Value*> keys(part.size() * nk);
        std::vector<Value> held;
        // The reservation is required for correctness: keys stores pointers into held, and a
        // reallocation would leave them dangling. At most one value per position and key is
        // pushed, so the capacity suffices.
        held.reserve(part.size() * nk);
        for (size_t i = 0; i < part.size() && nk > 0; ++i) {
            for (size_t k = 0; k < nk; ++k) {
                const PlanExpr& e = w->order_by[k].expr;
                if (const Value* v = column_in_place(ctx, e, part[i])) {
                    keys[i * nk + k] = v;
                    continue;
                }
                auto v = eval_expr_correlated(ctx.run, contains_correlated_subquery(e), e, ctx.cols, ctx.set,
                                              tuple_of(ctx.set, part[i]), ctx.params);
                if (!v) return std::unexpected(v.error());
                held.push_back(std::move(*v));
                keys[i * nk + k] = &held.back();
            }
        }
        auto key_cmp = [&](size_t a, size_t b, size_t k) { return keys[a * nk + k]->cmp(*keys[b * nk + k]); };
        // Sorting moves positions, not tuples or keys; part[order[i]] is the tuple number at
        // sorted place i.
        std::vector<size_t> order(part.size());
        std::iota(order.begin(), order.end(), 0);
        if (nk > 0) {
            // Stability keeps tuples with equal keys in partition order, which settles their
            // ROW_NUMBER.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                for (size_t k = 0; k < nk; ++k) {
                    auto c = key_cmp(a, b, k);
                    if (c == 0) continue;
                    return w->order_by[k].asc ? c < 0 : c > 0;
                }
                return false;
            });
        }
        // Without ORDER BY there are no keys to differ, so the whole partition is one peer group
        // and RANK gives 1 throughout.
        auto peers = [&](size_t a, size_t b) {
            for (size_t k = 0; k < nk; ++k) {
                if (key_cmp(a, b, k) != 0) return false;
            }
            return true;
        };

        // With no ORDER BY the aggregate covers the entire partition, so it is computed once and
        // copied to every member.
        if (f.kind == parser::WindowKind::Agg && w->order_by.empty()) {
            GroupContext g{ctx.run, ctx.cols, ctx.set, part, ctx.params};
            auto v = eval_aggregate_call(f.agg, f.arg ? f.arg.get() : nullptr, false, g);
            if (!v) return std::unexpected(v.error());
            for (uint32_t t : part) out[t] = *v;
            return {};
        }
        // Lives across all peer groups of the partition and is never reset between them, which
        // makes the results cumulative.
        AggregateState running;
        switch (f.agg) {
            case parser::AggFunc::Count: running.kind = f.arg ? AggregateState::Count : AggregateState::CountStar; break;
            case parser::AggFunc::Sum: running.kind = AggregateState::Sum; break;
            case parser::AggFunc::Avg: running.kind = AggregateState::Avg; break;
            case parser::AggFunc::Min: running.kind = AggregateState::Min; break;
            case parser::AggFunc::Max: running.kind = AggregateState::Max; break;
            case parser::AggFunc::Mode: break;
        }
        size_t before = 0;      // tuples before the current peer group
        size_t groups_before = 0;
        // Each pass handles one run of peers, the sorted places from start up to but excluding
        // end. As end begins at start + 1, every pass advances.
        for (size_t start = 0; start < order.size();) {
            size_t end = start + 1;
            while (end < order.size() && peers(order[start], order[end])) ++end;
            Value shared;
            if (f.kind == parser::WindowKind::Agg) {
                for (size_t i = start; i < end; ++i) {
                    if (f.agg == parser::AggFunc::Mode) continue;
                    static const Value kNone;
                    // Without an argument this NULL is folded as it is, so COUNT(*) counts every
                    // tuple; with an argument, NULL values are skipped below.
                    const Value* v = &kNone;
                    // Declared outside the branch because v may point at it until the fold is
                    // done.
                    Value evaluated;
                    if (f.arg) {
                        v = column_in_place(ctx, *f.arg, part[order[i]]);
                        if (!v) {
                            auto r = eval_expr_correlated(ctx.run, arg_correlated, *f.arg, ctx.cols, ctx.set,
                                                          tuple_of(ctx.set, part[order[i]]), ctx.params);
                            if (!r) return std::unexpected(r.error());
                            evaluated = std::move(*r);
                            v = &evaluated;
                        }
                        if (v->is_null()) continue;
                    }
                    if (auto ok = accumulate_stream_aggregate(running, *v); !ok) return std::unexpected(ok.error());
                }
                // Taken only after the whole peer group is folded, so peers share a value: a
                // running SUM ordered by its argument over 10, 20, 20, 30 gives 10, 50, 50, 80.
                shared = f.agg == parser::AggFunc::Mode ? Value() : running.result();
            }
            for (size_t i = start; i < end; ++i) {
                Value& cell = out[part[order[i]]];
                // For sorted keys 5, 7, 7, 9, ROW_NUMBER gives 1, 2, 3, 4, RANK gives 1, 2, 2, 4
                // and DENSE_RANK gives 1, 2, 2, 3.
                switch (f.kind) {
                    case parser::WindowKind::RowNumber: cell = Value::integer(static_cast<int64_t>(i + 1)); break;
                    case parser::WindowKind::Rank: cell = Value::integer(static_cast<int64_t>(before + 1)); break;
                    case parser::WindowKind::DenseRank:
                        cell = Value::integer(static_cast<int64_t>(groups_before + 1));
                        break;
                    case parser::WindowKind::Agg: cell = shared; break;
                }
            }
            // Both counters move on only after the peers are written, so each peer sees the same
            // before and groups_before.
            before = end;
            ++groups_before;
            start = end;
        }
        return {};
    };
    // PARTITION BY is left out of this test because partition_rows has already evaluated it on the
    // calling thread.
    const bool has_subquery = (f.arg && contains_subquery(*f.arg)) ||
                              std::any_of(w->order_by.begin(), w->order_by.end(),
                                          [](const parser::OrderItem& o) { return contains_subquery(o.expr); });
    if (parallel_reads_enabled() && !has_subquery && n >= kParallelWindowRows && parts->size() > 1) {
        // One slot per partition, each written by a single task, so no lock is needed. A failure
        // does not stop the other partitions; the scan afterwards picks the error with the lowest
        // index.
        std::vector<std::optional<SqlError>> errors(parts->size());
        tbb::parallel_for(size_t{0}, parts->size(), [&](size_t p) {
            if (auto r = one_partition((*parts)[p]); !r) errors[p] = std::move(r.error());
        });
        for (auto& e : errors)
            if (e) return std::unexpected(std::move(*e));
        return out;
    }
    // The serial road stops at the first failing partition and so reports the same error as the
    // parallel one.
    for (const std::vector<uint32_t>& part : *parts)
        if (auto r = one_partition(part); !r) return std::unexpected(r.error());
    return out;
}

// With 2 parameters, base 3 and 2 window columns, out becomes p0, p1, NULL, c0[tuple], c1[tuple].
// Column i lands at index base + i as long as there are no more than base parameters.
void window_row_params(std::span<const Value> params, size_t base, std::span<const std::vector<Value>> columns,
                       size_t tuple, std::vector<Value>& out) {
    if (columns.empty()) return;
    // Replaces what the previous tuple left in out, so one vector can be reused across tuples.
    out.assign(params.begin(), params.end());
    if (out.size() < base) out.resize(base);
    for (const auto& c : columns) out.push_back(c[tuple]);
}

// The correlated flag applies to the whole list, unlike window_order_keys, which determines it for
// each expression.
SqlResult<std::vector<Value>> eval_row_exprs(const RowsContext& ctx, bool correlated, std::span<const PlanExpr> exprs,
                                             size_t tuple) {
    std::vector<Value> out;
    out.reserve(exprs.size());
    for (const PlanExpr& e : exprs) {
        auto v = eval_expr_correlated(ctx.run, correlated, e, ctx.cols, ctx.set, tuple_of(ctx.set, tuple), ctx.params);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace sql::executor
