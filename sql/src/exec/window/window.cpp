// Window calls over partitions of tuple indexes: ORDER BY keys read once per tuple, partitions
// sorted as index permutations, results written per partition into one column.
#include "sql/src/exec/memory.h"
#include "sql/src/value/time_zone.h"
#include "sql/src/exec/window/window.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>

#include "sql/src/exec/agg/aggregate.h"
#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/agg/group.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/window/columns.h"
#include "sql/src/exec/cancel.h"

namespace sql::executor {

namespace {

using P = PlanExpr;

// Window calls over fewer tuples compute their partitions one after another.
constexpr size_t kParallelWindowRows = 32768;

size_t tuple_count(const JoinedRowSet& set) { return set.sources.empty() ? 0 : set.rows.size() / set.sources.size(); }

// The column `e` reads, when it is a column in place whose every value is INT or NULL: read for
// every tuple in one pass in tuple order, so that the partitions, which visit their tuples
// scattered over the input, read 9 bytes per tuple instead of a full value.
std::optional<IntColumn> gather_ints(const RowsContext& ctx, const PlanExpr& e, size_t n) {
    if (!e.as<P::Col>() || n == 0) return std::nullopt;
    IntColumn out;
    out.values.resize(n);
    out.null.resize(n);
    for (size_t t = 0; t < n; ++t) {
        const Value* v = column_in_place(ctx, e, t);
        if (!v) return std::nullopt;
        if (v->is_null()) {
            out.null[t] = 1;
            out.values[t] = 0;
        } else if (v->kind() == Value::Kind::Int) {
            out.values[t] = v->as_int();
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Partitions as spans of tuple indexes in partition_rows' order: by first appearance, each
// partition's tuples ascending.
struct Partitions {
    std::vector<std::span<const uint32_t>> parts;
    std::vector<uint32_t> flat;                    // the dense form's storage
    std::vector<std::vector<uint32_t>> general;    // partition_rows' storage
    MemoryTally held;                              // what `general` is charged at
};

// One PARTITION BY column of INT or NULL values over a range not far beyond the tuple count:
// partitions by counting instead of hashing (NULL is one partition, as under Value::cmp).
std::optional<Partitions> dense_partitions(const IntColumn& key) {
    const size_t n = key.values.size();
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (size_t t = 0; t < n; ++t) {
        if (key.null[t]) continue;
        lo = std::min(lo, key.values[t]);
        hi = std::max(hi, key.values[t]);
    }
    const bool any = lo <= hi;
    const u128 range = any ? static_cast<u128>(static_cast<i128>(hi) - lo) + 1 : 0;
    if (range > static_cast<u128>(4) * n + 65536) return std::nullopt;
    const size_t null_slot = static_cast<size_t>(range);
    std::vector<uint32_t> part_of(null_slot + 1, UINT32_MAX);
    std::vector<uint32_t> slot(n);
    std::vector<size_t> sizes;
    for (size_t t = 0; t < n; ++t) {
        const size_t s = key.null[t] ? null_slot : static_cast<size_t>(static_cast<i128>(key.values[t]) - lo);
        if (part_of[s] == UINT32_MAX) {
            part_of[s] = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        slot[t] = part_of[s];
        ++sizes[part_of[s]];
    }
    Partitions out;
    std::vector<size_t> at(sizes.size());
    for (size_t p = 0, start = 0; p < sizes.size(); ++p) {
        at[p] = start;
        start += sizes[p];
    }
    out.flat.resize(n);
    for (size_t t = 0; t < n; ++t) out.flat[at[slot[t]]++] = static_cast<uint32_t>(t);
    out.parts.reserve(sizes.size());
    for (size_t p = 0, start = 0; p < sizes.size(); ++p) {
        out.parts.emplace_back(out.flat.data() + start, sizes[p]);
        start += sizes[p];
    }
    return out;
}

// Columns read once before the partitions run: the single ORDER BY key and the aggregate's
// argument, when they are INT columns.
struct Gathered {
    std::optional<IntColumn> order_key;
    std::optional<IntColumn> arg;
};

// The result column while partitions fill it. A partition's sorted order scatters its writes
// over the whole column, so integer results (every ranking function, most counts and sums) go
// to an 8-byte cell; other values to a full value cell. Partitions own disjoint tuples, so
// partitions computed side by side never write the same cell.
class WindowCells {
  public:
    WindowCells(size_t n, bool any_value) : ints_(n), kind_(n, kNull) {
        if (any_value) values_.resize(n);
    }
    void set_int(uint32_t t, int64_t v) {
        ints_[t] = v;
        kind_[t] = kInt;
    }
    void set(uint32_t t, const Value& v) {
        if (v.kind() == Value::Kind::Int) return set_int(t, v.as_int());
        if (v.is_null()) return;
        if (values_.empty()) std::abort();  // built without value cells for integer results only
        values_[t] = v;
        kind_[t] = kValue;
    }
    // The column in tuple order.
    std::vector<Value> finish() && {
        std::vector<Value> out;
        out.reserve(kind_.size());
        for (size_t t = 0; t < kind_.size(); ++t) {
            switch (kind_[t]) {
                case kInt: out.push_back(Value::integer(ints_[t])); break;
                case kValue: out.push_back(std::move(values_[t])); break;
                default: out.emplace_back(); break;
            }
        }
        return out;
    }

  private:
    static constexpr uint8_t kNull = 0, kInt = 1, kValue = 2;
    std::vector<int64_t> ints_;
    std::vector<Value> values_;
    std::vector<uint8_t> kind_;
};

// One partition's tuples in ORDER BY order (indexes into the partition) and the peer test of
// two of them. Keys are read once per tuple: a column in place from its source, any other
// expression evaluated and held. One key whose values are all INT or NULL is sorted as plain
// integers; anything else through Value::cmp. Ties keep partition order either way.
class SortedPartition {
  public:
    SqlResult<void> sort(const RowsContext& ctx, std::span<const parser::OrderItem> order_by,
                         std::span<const uint32_t> part, const IntColumn* gathered) {
        const size_t n = part.size();
        nk_ = order_by.size();
        order_.resize(n);
        std::iota(order_.begin(), order_.end(), 0u);
        if (nk_ == 0 || n == 0) return {};
        if (gathered && nk_ == 1) {
            ints_.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t t = part[i];
                ints_[i] = IntKey{gathered->values[t], i, gathered->null[t] != 0};
            }
            return sort_int_keys(order_by[0].asc);
        }
        keys_.assign(n * nk_, nullptr);
        held_.clear();
        held_.reserve(n * nk_);
        bool all_int = nk_ == 1;
        for (size_t i = 0; i < n; ++i) {
            for (size_t k = 0; k < nk_; ++k) {
                const PlanExpr& e = order_by[k].expr;
                const Value* v = column_in_place(ctx, e, part[i]);
                if (!v) {
                    auto r = eval_expr_correlated(ctx.run, contains_correlated_subquery(e), e, ctx.cols, ctx.set,
                                                  tuple_of(ctx.set, part[i]), ctx.params);
                    if (!r) return std::unexpected(r.error());
                    held_.push_back(std::move(*r));
                    v = &held_.back();
                }
                keys_[i * nk_ + k] = v;
                all_int = all_int && (v->kind() == Value::Kind::Int || v->is_null());
            }
        }
        if (all_int) return sort_ints(order_by[0].asc);
        std::optional<SqlError> stopped;
        std::stable_sort(order_.begin(), order_.end(), polling_less([&](uint32_t a, uint32_t b) {
            for (size_t k = 0; k < nk_; ++k) {
                auto c = key(a, k).cmp(key(b, k));
                if (c == 0) continue;
                return order_by[k].asc ? c < 0 : c > 0;
            }
            return false;
        }, stopped));
        if (stopped) return std::unexpected(std::move(*stopped));
        return {};
    }

    std::span<const uint32_t> order() const { return order_; }
    // Whether the tuples at sorted positions i and j (partition indexes order()[i], order()[j])
    // have equal keys; without ORDER BY every tuple is a peer of every other.
    bool peers(size_t i, size_t j) const {
        if (!ints_.empty()) return ints_[i].null == ints_[j].null && ints_[i].key == ints_[j].key;
        for (size_t k = 0; k < nk_; ++k)
            if (key(order_[i], k).cmp(key(order_[j], k)) != 0) return false;
        return true;
    }

  private:
    struct IntKey {
        int64_t key;
        uint32_t index;
        bool null;
    };

    const Value& key(uint32_t i, size_t k) const { return *keys_[i * nk_ + k]; }

    // NULL is the lowest value: first under ASC, last under DESC; the partition index breaks
    // ties, which is the stable order.
    SqlResult<void> sort_ints(bool asc) {
        ints_.resize(order_.size());
        for (uint32_t i = 0; i < order_.size(); ++i) {
            const Value& v = key(i, 0);
            ints_[i] = IntKey{v.is_null() ? 0 : v.as_int(), i, v.is_null()};
        }
        return sort_int_keys(asc);
    }

    // The sort polls the statement's cancel token as every other sort of its rows does.
    SqlResult<void> sort_int_keys(bool asc) {
        std::optional<SqlError> stopped;
        std::sort(ints_.begin(), ints_.end(), polling_less([asc](const IntKey& a, const IntKey& b) {
            if (a.null != b.null) return asc ? a.null : b.null;
            if (a.key != b.key) return asc ? a.key < b.key : a.key > b.key;
            return a.index < b.index;
        }, stopped));
        if (stopped) return std::unexpected(std::move(*stopped));
        for (size_t i = 0; i < ints_.size(); ++i) order_[i] = ints_[i].index;
        return {};
    }

    size_t nk_ = 0;
    std::vector<uint32_t> order_;
    std::vector<const Value*> keys_;
    std::vector<Value> held_;
    std::vector<IntKey> ints_;  // in sorted order, when the integer sort served
};

AggregateState running_state(const parser::WindowFunc& f) {
    AggregateState s;
    switch (f.agg) {
        case parser::AggFunc::Count: s.kind = f.arg ? AggregateState::Count : AggregateState::CountStar; break;
        case parser::AggFunc::Sum: s.kind = AggregateState::Sum; break;
        case parser::AggFunc::Avg: s.kind = AggregateState::Avg; break;
        case parser::AggFunc::Min: s.kind = AggregateState::Min; break;
        case parser::AggFunc::Max: s.kind = AggregateState::Max; break;
        case parser::AggFunc::Mode: break;
    }
    return s;
}

// One partition of one window call into `cells`.
// A running COUNT, or SUM, MIN or MAX over a gathered INT argument, with 64-bit arithmetic;
// false when an INT SUM leaves the 64-bit range, so that the exact path gives its error.
bool running_ints(const parser::WindowFunc& f, const IntColumn* arg, const SortedPartition& sorted,
                  bool by_peers, std::span<const uint32_t> part, WindowCells& cells) {
    const std::span<const uint32_t> order = sorted.order();
    int64_t acc = 0;
    uint64_t count = 0;
    bool have = false;
    for (size_t start = 0; start < order.size();) {
        size_t end = start + 1;
        if (by_peers)
            while (end < order.size() && sorted.peers(start, end)) ++end;
        else
            end = order.size();
        for (size_t i = start; i < end; ++i) {
            if (!arg) {
                ++count;
                continue;
            }
            const uint32_t t = part[order[i]];
            if (arg->null[t]) continue;
            const int64_t v = arg->values[t];
            switch (f.agg) {
                case parser::AggFunc::Count: ++count; break;
                case parser::AggFunc::Sum:
                    if (have && __builtin_add_overflow(acc, v, &acc)) return false;
                    if (!have) acc = v;
                    break;
                case parser::AggFunc::Min: acc = have ? std::min(acc, v) : v; break;
                case parser::AggFunc::Max: acc = have ? std::max(acc, v) : v; break;
                default: break;
            }
            have = true;
        }
        const bool counting = f.agg == parser::AggFunc::Count;
        for (size_t i = start; i < end; ++i) {
            if (counting) cells.set_int(part[order[i]], static_cast<int64_t>(count));
            else if (have) cells.set_int(part[order[i]], acc);
        }
        start = end;
    }
    return true;
}

// Whether running_ints computes `f` given what was gathered.
bool runs_on_ints(const parser::WindowFunc& f, const Gathered& g) {
    if (f.kind != parser::WindowKind::Agg) return false;
    if (!f.arg) return f.agg == parser::AggFunc::Count;
    if (!g.arg) return false;
    return f.agg == parser::AggFunc::Count || f.agg == parser::AggFunc::Sum || f.agg == parser::AggFunc::Min ||
           f.agg == parser::AggFunc::Max;
}

SqlResult<void> window_partition(const RowsContext& ctx, const P::Window& w, std::span<const uint32_t> part,
                                 const Gathered& g, WindowCells& cells) {
    const parser::WindowFunc& f = w.func;
    if (auto c = poll_cancel(); !c) return c;
    if (f.kind == parser::WindowKind::Agg && w.order_by.empty()) {
        GroupContext g{ctx.run, ctx.cols, ctx.set, part, ctx.params};
        auto v = eval_aggregate_call(f.agg, f.arg ? f.arg.get() : nullptr, false, g);
        if (!v) return std::unexpected(v.error());
        for (uint32_t t : part) cells.set(t, *v);
        return {};
    }
    SortedPartition sorted;
    if (auto r = sorted.sort(ctx, w.order_by, part, g.order_key ? &*g.order_key : nullptr); !r) return r;
    if (runs_on_ints(f, g) && running_ints(f, g.arg ? &*g.arg : nullptr, sorted, !w.order_by.empty(), part, cells))
        return {};
    const std::span<const uint32_t> order = sorted.order();
    const bool arg_correlated = f.arg && contains_correlated_subquery(*f.arg);
    AggregateState running = running_state(f);
    static const Value kNone;
    size_t groups_before = 0;
    for (size_t start = 0; start < order.size();) {
        if (auto c = poll_cancel(); !c) return c;
        size_t end = start + 1;
        if (!w.order_by.empty())
            while (end < order.size() && sorted.peers(start, end)) ++end;
        else
            end = order.size();
        switch (f.kind) {
            case parser::WindowKind::RowNumber:
                for (size_t i = start; i < end; ++i) cells.set_int(part[order[i]], static_cast<int64_t>(i + 1));
                break;
            case parser::WindowKind::Rank:
                for (size_t i = start; i < end; ++i) cells.set_int(part[order[i]], static_cast<int64_t>(start + 1));
                break;
            case parser::WindowKind::DenseRank:
                for (size_t i = start; i < end; ++i)
                    cells.set_int(part[order[i]], static_cast<int64_t>(groups_before + 1));
                break;
            case parser::WindowKind::Agg: {
                // MODE has no running accumulator: NULL on every tuple.
                if (f.agg == parser::AggFunc::Mode) break;
                for (size_t i = start; i < end; ++i) {
                    const uint32_t t = part[order[i]];
                    const Value* v = &kNone;
                    Value evaluated;
                    if (f.arg) {
                        v = column_in_place(ctx, *f.arg, t);
                        if (!v) {
                            auto r = eval_expr_correlated(ctx.run, arg_correlated, *f.arg, ctx.cols, ctx.set,
                                                          tuple_of(ctx.set, t), ctx.params);
                            if (!r) return std::unexpected(r.error());
                            evaluated = std::move(*r);
                            v = &evaluated;
                        }
                        if (v->is_null()) continue;
                    }
                    if (auto ok = accumulate_stream_aggregate(running, *v); !ok) return std::unexpected(ok.error());
                }
                const Value shared = running.result();
                for (size_t i = start; i < end; ++i) cells.set(part[order[i]], shared);
                break;
            }
        }
        ++groups_before;
        start = end;
    }
    return {};
}

}  // namespace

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

SqlResult<std::vector<Value>> compute_window(const RowsContext& ctx, const PlanExpr& call) {
    const auto* w = call.as<P::Window>();
    if (!w) std::abort();  // the projection hands over window calls only ("compute_window on a non-window expression")
    const size_t n = tuple_count(ctx.set);
    const parser::WindowFunc& f = w->func;
    Gathered g;
    if (w->order_by.size() == 1) g.order_key = gather_ints(ctx, w->order_by[0].expr, n);
    if (f.kind == parser::WindowKind::Agg && f.arg) g.arg = gather_ints(ctx, *f.arg, n);
    std::optional<Partitions> dense;
    if (w->partition_by.size() == 1) {
        if (auto key = gather_ints(ctx, w->partition_by[0], n)) dense = dense_partitions(*key);
    }
    Partitions general;
    if (!dense) {
        auto rows = partition_rows(ctx.run, ctx.cols, ctx.set, w->partition_by, ctx.params);
        if (!rows) return std::unexpected(rows.error());
        general.general = std::move(rows->groups);
        general.held = std::move(rows->held);
        for (const auto& p : general.general) general.parts.emplace_back(p);
    }
    const std::vector<std::span<const uint32_t>>* parts = dense ? &dense->parts : &general.parts;
    // Integer results need no value cells.
    WindowCells cells(n, f.kind == parser::WindowKind::Agg && !runs_on_ints(f, g));
    // Subqueries run through the statement's runner, which is not shared between threads.
    const bool has_subquery = (f.arg && contains_subquery(*f.arg)) ||
                              std::any_of(w->order_by.begin(), w->order_by.end(),
                                          [](const parser::OrderItem& o) { return contains_subquery(o.expr); });
    if (parallel_reads_enabled() && !has_subquery && n >= kParallelWindowRows && parts->size() > 1) {
        std::vector<std::optional<SqlError>> errors(parts->size());
        // The workers look at the statement's cancel token as its own thread does.
        const CancelToken* token = current_cancel_token();
    const TimeZone* zone = installed_time_zone();
    auto account = executor::current_statement_memory();
        tbb::parallel_for(size_t{0}, parts->size(), [&](size_t p) {
            CancelScope scope(token);
            TimeZoneScope zone_scope(zone);
            executor::WorkerMemoryScope account_scope(account);
            if (auto r = window_partition(ctx, *w, (*parts)[p], g, cells); !r) errors[p] = std::move(r.error());
        });
        for (auto& e : errors)
            if (e) return std::unexpected(std::move(*e));
        return std::move(cells).finish();
    }
    for (std::span<const uint32_t> part : *parts)
        if (auto r = window_partition(ctx, *w, part, g, cells); !r) return std::unexpected(r.error());
    return std::move(cells).finish();
}

void window_row_params(std::span<const Value> params, size_t base, std::span<const std::vector<Value>> columns,
                       size_t tuple, std::vector<Value>& out) {
    if (columns.empty()) return;
    out.assign(params.begin(), params.end());
    if (out.size() < base) out.resize(base);
    for (const auto& c : columns) out.push_back(c[tuple]);
}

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
