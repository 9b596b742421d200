// Window calls over typed INT columns: rows grouped by partition with their keys and argument
// moved next to each other, partitions sorted (or found already in order) and run on the worker
// pool, each writing only its own rows or its own fold.
#include "sql/src/exec/memory.h"
#include "sql/src/value/time_zone.h"
#include "sql/src/exec/window/columns.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <unordered_map>

#include "sql/src/exec/cancel.h"

namespace sql::executor {

namespace {

// Fewer rows than this are grouped and computed on the calling thread.
constexpr size_t kParallelWindowColumnRows = 32768;

// The rows grouped by partition: partition p holds positions [bounds[p], bounds[p + 1]), in
// row order inside each partition; the gathered columns (the ORDER BY keys, then the argument)
// and, when asked for, each position's row index.
struct Grouped {
    std::vector<size_t> bounds{0};
    std::vector<IntColumn> cols;
    std::vector<uint32_t> row;
};

std::vector<size_t> block_starts(const IntBlocks& rows) {
    std::vector<size_t> out(rows.blocks.size() + 1, 0);
    for (size_t b = 0; b < rows.blocks.size(); ++b)
        out[b + 1] = out[b] + rows.sizes[b];
    return out;
}

template <class F>
void for_each_index(size_t n, bool parallel, F&& f) {
    if (parallel && n > 1) tbb::parallel_for(size_t{0}, n, f);
    else
        for (size_t i = 0; i < n; ++i) f(i);
}

// How a partition key value maps to a slot: by offset from the lowest value when the range is
// narrow, else by a table of the values in order of first appearance. NULL takes the last slot.
struct Slots {
    bool dense = true;
    int64_t lo = 0;
    size_t count = 1;  // slots, the NULL slot included
    std::vector<std::vector<uint32_t>> by_row;  // [block][row], when not dense
};

Slots key_slots(const IntBlocks& rows, size_t key, size_t n, bool parallel) {
    struct Range {
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    };
    std::vector<Range> ranges(rows.blocks.size());
    for_each_index(rows.blocks.size(), parallel, [&](size_t b) {
        const IntColumn& c = rows.blocks[b][key];
        Range r;
        for (size_t i = 0; i < c.values.size(); ++i) {
            if (c.null[i]) continue;
            r.lo = std::min(r.lo, c.values[i]);
            r.hi = std::max(r.hi, c.values[i]);
        }
        ranges[b] = r;
    });
    Range all;
    for (const Range& r : ranges) {
        all.lo = std::min(all.lo, r.lo);
        all.hi = std::max(all.hi, r.hi);
    }
    Slots s;
    if (all.lo > all.hi) return s;  // every key NULL (or no rows): the NULL slot alone
    const unsigned __int128 range = static_cast<unsigned __int128>(static_cast<__int128>(all.hi) - all.lo) + 1;
    if (range <= static_cast<unsigned __int128>(4) * n + 65536) {
        s.lo = all.lo;
        s.count = static_cast<size_t>(range) + 1;
        return s;
    }
    s.dense = false;
    std::unordered_map<int64_t, uint32_t> seen;
    s.by_row.resize(rows.blocks.size());
    for (size_t b = 0; b < rows.blocks.size(); ++b) {
        const IntColumn& c = rows.blocks[b][key];
        std::vector<uint32_t>& out = s.by_row[b];
        out.resize(c.values.size());
        for (size_t i = 0; i < c.values.size(); ++i) {
            if (c.null[i]) {
                out[i] = UINT32_MAX;
                continue;
            }
            out[i] = seen.try_emplace(c.values[i], static_cast<uint32_t>(seen.size())).first->second;
        }
    }
    s.count = seen.size() + 1;
    for (auto& block : s.by_row)
        for (uint32_t& v : block)
            if (v == UINT32_MAX) v = static_cast<uint32_t>(seen.size());
    return s;
}

// Groups the rows by `call`'s partition key, gathering `gather` (block column numbers).
Grouped group_rows(const IntBlocks& rows, const IntWindowCall& call, const std::vector<size_t>& gather, bool want_rows,
                   bool parallel) {
    const size_t n = rows.rows();
    const std::vector<size_t> starts = block_starts(rows);
    const size_t nb = rows.blocks.size();
    Grouped g;
    g.cols.resize(gather.size());
    for (IntColumn& c : g.cols) {
        c.values.resize(n);
        c.null.resize(n);
    }
    if (want_rows) g.row.resize(n);
    if (!call.partition) {
        for_each_index(nb, parallel, [&](size_t b) {
            const size_t at = starts[b];
            for (size_t j = 0; j < gather.size(); ++j) {
                const IntColumn& src = rows.blocks[b][gather[j]];
                std::copy(src.values.begin(), src.values.end(), g.cols[j].values.begin() + at);
                std::copy(src.null.begin(), src.null.end(), g.cols[j].null.begin() + at);
            }
            if (want_rows) std::iota(g.row.begin() + at, g.row.begin() + at + (starts[b + 1] - at), static_cast<uint32_t>(at));
        });
        if (n > 0) g.bounds.push_back(n);
        return g;
    }
    const size_t key = *call.partition;
    const Slots slots = key_slots(rows, key, n, parallel);
    auto slot_of = [&](size_t b, size_t i) -> size_t {
        if (!slots.dense) return slots.by_row[b][i];
        const IntColumn& c = rows.blocks[b][key];
        return c.null[i] ? slots.count - 1 : static_cast<size_t>(static_cast<__int128>(c.values[i]) - slots.lo);
    };
    // Lanes of blocks count and place their rows side by side; one lane when a count per block
    // and slot would outgrow the rows.
    const size_t lanes = (parallel && n >= kParallelWindowColumnRows && slots.count * nb <= 2 * n + 65536) ? nb : 1;
    std::vector<std::vector<size_t>> at(lanes, std::vector<size_t>(slots.count, 0));
    auto lane_blocks = [&](size_t l) { return lanes == 1 ? std::pair<size_t, size_t>{0, nb} : std::pair{l, l + 1}; };
    for_each_index(lanes, lanes > 1, [&](size_t l) {
        auto [from, to] = lane_blocks(l);
        std::vector<size_t>& counts = at[l];
        for (size_t b = from; b < to; ++b)
            for (size_t i = 0, m = starts[b + 1] - starts[b]; i < m; ++i) ++counts[slot_of(b, i)];
    });
    // Partitions in slot order (no answer depends on it: each fills only its own rows); each
    // lane's rows of a slot follow the earlier lanes' rows of it.
    {
        std::vector<size_t> total(slots.count, 0);
        for (size_t l = 0; l < lanes; ++l)
            for (size_t s = 0; s < slots.count; ++s) total[s] += at[l][s];
        g.bounds.clear();
        size_t start = 0;
        for (size_t s = 0; s < slots.count; ++s) {
            if (total[s] == 0) continue;
            g.bounds.push_back(start);
            for (size_t l = 0; l < lanes; ++l) {
                const size_t c = at[l][s];
                at[l][s] = start;
                start += c;
            }
        }
        g.bounds.push_back(n);
    }
    for_each_index(lanes, lanes > 1, [&](size_t l) {
        auto [from, to] = lane_blocks(l);
        std::vector<size_t>& cursor = at[l];
        std::vector<const IntColumn*> src(gather.size());
        for (size_t b = from; b < to; ++b) {
            for (size_t j = 0; j < gather.size(); ++j) src[j] = &rows.blocks[b][gather[j]];
            for (size_t i = 0, m = starts[b + 1] - starts[b]; i < m; ++i) {
                const size_t pos = cursor[slot_of(b, i)]++;
                for (size_t j = 0; j < gather.size(); ++j) {
                    g.cols[j].values[pos] = src[j]->values[i];
                    g.cols[j].null[pos] = src[j]->null[i];
                }
                if (want_rows) g.row[pos] = static_cast<uint32_t>(starts[b] + i);
            }
        }
    });
    return g;
}

// One partition's positions [a, b) in ORDER BY order (offsets from a) and the peer test.
class PartitionOrder {
  public:
    PartitionOrder(const Grouped& g, const IntWindowCall& call, size_t a, size_t b) : g_(g), call_(call), a_(a), m_(b - a) {}

    // Puts the positions in ORDER BY order. The sorts poll the statement's cancel token: once it
    // has tripped they end early and its error is the answer.
    SqlResult<void> sort() {
        if (call_.order.empty() || in_order()) return {};
        order_.resize(m_);
        std::iota(order_.begin(), order_.end(), 0u);
        std::optional<SqlError> stopped;
        if (call_.order.size() == 1) sort_one_key(stopped);
        else
            std::stable_sort(order_.begin(), order_.end(),
                             polling_less([&](uint32_t x, uint32_t y) { return less(x, y); }, stopped));
        if (stopped) return std::unexpected(std::move(*stopped));
        return {};
    }

    size_t size() const { return m_; }
    // The partition offset at sorted position i.
    uint32_t at(size_t i) const { return order_.empty() ? static_cast<uint32_t>(i) : order_[i]; }
    bool peers(uint32_t x, uint32_t y) const {
        for (size_t k = 0; k < call_.order.size(); ++k) {
            const IntColumn& c = g_.cols[k];
            const size_t p = a_ + x, q = a_ + y;
            if (c.null[p] != c.null[q] || c.values[p] != c.values[q]) return false;
        }
        return true;
    }

  private:
    // -1, 0, 1 for offsets x and y under the ORDER BY keys (NULL lowest, DESC reversed).
    int cmp(uint32_t x, uint32_t y) const {
        for (size_t k = 0; k < call_.order.size(); ++k) {
            const IntColumn& c = g_.cols[k];
            const size_t p = a_ + x, q = a_ + y;
            int r = 0;
            if (c.null[p] != c.null[q]) r = c.null[p] ? -1 : 1;
            else if (!c.null[p] && c.values[p] != c.values[q]) r = c.values[p] < c.values[q] ? -1 : 1;
            if (r != 0) return call_.asc[k] ? r : -r;
        }
        return 0;
    }
    bool less(uint32_t x, uint32_t y) const { return cmp(x, y) < 0; }

    // Rows already in ORDER BY order need no sort (ties keep row order either way).
    bool in_order() const {
        for (size_t i = 1; i < m_; ++i)
            if (cmp(static_cast<uint32_t>(i - 1), static_cast<uint32_t>(i)) > 0) return false;
        return true;
    }

    void sort_one_key(std::optional<SqlError>& stopped) {
        const IntColumn& c = g_.cols[0];
        const bool asc = call_.asc[0];
        struct Key {
            int64_t v;
            uint32_t off;
        };
        std::vector<Key> keys;
        std::vector<uint32_t> nulls;
        keys.reserve(m_);
        for (uint32_t i = 0; i < m_; ++i) {
            if (c.null[a_ + i]) nulls.push_back(i);
            else keys.push_back({c.values[a_ + i], i});
        }
        std::sort(keys.begin(), keys.end(), polling_less([asc](const Key& x, const Key& y) {
            if (x.v != y.v) return asc ? x.v < y.v : x.v > y.v;
            return x.off < y.off;
        }, stopped));
        if (stopped) return;
        size_t w = 0;
        if (asc)
            for (uint32_t o : nulls) order_[w++] = o;
        for (const Key& k : keys) order_[w++] = k.off;
        if (!asc)
            for (uint32_t o : nulls) order_[w++] = o;
    }

    const Grouped& g_;
    const IntWindowCall& call_;
    size_t a_, m_;
    std::vector<uint32_t> order_;  // empty: already in order
};

// Runs the call over partition [a, b), handing each row's value to emit(offset, value, null);
// false when a running SUM leaves the 64-bit range, the Canceled error once the statement's token
// has tripped.
template <class Emit>
SqlResult<bool> run_partition(const Grouped& g, const IntWindowCall& call, size_t a, size_t b, Emit&& emit) {
    PartitionOrder order(g, call, a, b);
    if (auto r = order.sort(); !r) return std::unexpected(r.error());
    const size_t m = order.size();
    const IntColumn* arg = call.arg ? &g.cols[call.order.size()] : nullptr;
    int64_t acc = 0;
    uint64_t count = 0;
    bool have = false;
    size_t groups_before = 0;
    for (size_t start = 0; start < m;) {
        size_t end = start + 1;
        if (call.order.empty()) end = m;
        else
            while (end < m && order.peers(order.at(start), order.at(end))) ++end;
        switch (call.kind) {
            case IntWindowKind::RowNumber:
                for (size_t i = start; i < end; ++i) emit(order.at(i), static_cast<int64_t>(i + 1), false);
                break;
            case IntWindowKind::Rank:
                for (size_t i = start; i < end; ++i) emit(order.at(i), static_cast<int64_t>(start + 1), false);
                break;
            case IntWindowKind::DenseRank:
                for (size_t i = start; i < end; ++i) emit(order.at(i), static_cast<int64_t>(groups_before + 1), false);
                break;
            default: {
                for (size_t i = start; i < end; ++i) {
                    if (!arg) {
                        ++count;
                        continue;
                    }
                    const size_t p = a + order.at(i);
                    if (arg->null[p]) continue;
                    const int64_t v = arg->values[p];
                    switch (call.kind) {
                        case IntWindowKind::Sum:
                            if (have && __builtin_add_overflow(acc, v, &acc)) return false;
                            if (!have) acc = v;
                            break;
                        case IntWindowKind::Min: acc = have ? std::min(acc, v) : v; break;
                        case IntWindowKind::Max: acc = have ? std::max(acc, v) : v; break;
                        default: break;
                    }
                    ++count;
                    have = true;
                }
                const bool counting = call.kind == IntWindowKind::Count;
                const int64_t value = counting ? static_cast<int64_t>(count) : acc;
                const bool null = !counting && !have;
                for (size_t i = start; i < end; ++i) emit(order.at(i), value, null);
                break;
            }
        }
        ++groups_before;
        start = end;
    }
    return true;
}

// The block columns a call gathers: its ORDER BY keys, then its argument.
std::vector<size_t> gathered_columns(const IntWindowCall& call) {
    std::vector<size_t> out = call.order;
    if (call.arg) out.push_back(*call.arg);
    return out;
}

// Every partition through `run`; false as soon as one answers false, else the first error met
// (on the workers: of the lowest partition that failed).
SqlResult<bool> run_partitions(size_t parts, bool parallel, const std::function<SqlResult<bool>(size_t)>& run) {
    if (!parallel || parts < 2) {
        for (size_t p = 0; p < parts; ++p) {
            auto r = run(p);
            if (!r || !*r) return r;
        }
        return true;
    }
    std::atomic<bool> go{true};
    std::vector<std::optional<SqlError>> errors(parts);
    // The workers look at the statement's cancel token as its own thread does.
    const CancelToken* token = current_cancel_token();
    const TimeZone* zone = installed_time_zone();
    auto account = executor::current_statement_memory();
    tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
        if (!go.load(std::memory_order_relaxed)) return;
        CancelScope scope(token);
        TimeZoneScope zone_scope(zone);
        executor::WorkerMemoryScope account_scope(account);
        auto r = run(p);
        if (!r) errors[p] = std::move(r.error());
        if (!r || !*r) go.store(false, std::memory_order_relaxed);
    });
    for (auto& e : errors)
        if (e) return std::unexpected(std::move(*e));
    return go.load();
}

}  // namespace

size_t IntBlocks::rows() const {
    size_t n = 0;
    for (size_t s : sizes) n += s;
    return n;
}

void IntFold::merge(const IntFold& o) {
    if (!o.have) return;
    if (!have) {
        *this = o;
        return;
    }
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    count += o.count;
    positive += o.positive;
    negative += o.negative;
}

std::optional<int64_t> IntFold::exact_sum() const {
    if (positive > std::numeric_limits<int64_t>::max() || negative < std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return static_cast<int64_t>(positive + negative);
}

SqlResult<std::optional<IntFold>> fold_int_window(const IntBlocks& rows, const IntWindowCall& call, bool parallel) {
    parallel = parallel && rows.rows() >= kParallelWindowColumnRows;
    const Grouped g = group_rows(rows, call, gathered_columns(call), false, parallel);
    const size_t parts = g.bounds.size() - 1;
    std::vector<IntFold> folds(parts);
    auto ok = run_partitions(parts, parallel, [&](size_t p) {
        IntFold& f = folds[p];
        return run_partition(g, call, g.bounds[p], g.bounds[p + 1], [&](uint32_t, int64_t v, bool null) {
            if (!null) f.add(v);
        });
    });
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::optional<IntFold>();
    IntFold out;
    for (const IntFold& f : folds) out.merge(f);
    return std::optional<IntFold>(out);
}

SqlResult<std::optional<IntColumn>> int_window_column(const IntBlocks& rows, const IntWindowCall& call, bool parallel) {
    const size_t n = rows.rows();
    parallel = parallel && n >= kParallelWindowColumnRows;
    const Grouped g = group_rows(rows, call, gathered_columns(call), true, parallel);
    IntColumn out;
    out.values.resize(n);
    out.null.resize(n);
    const size_t parts = g.bounds.size() - 1;
    auto ok = run_partitions(parts, parallel, [&](size_t p) {
        const size_t a = g.bounds[p];
        return run_partition(g, call, a, g.bounds[p + 1], [&](uint32_t off, int64_t v, bool null) {
            const uint32_t r = g.row[a + off];
            out.values[r] = null ? 0 : v;
            out.null[r] = null;
        });
    });
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::optional<IntColumn>();
    return std::optional<IntColumn>(std::move(out));
}

IntFold fold_int_column(const IntBlocks& rows, size_t column, bool parallel) {
    std::vector<IntFold> folds(rows.blocks.size());
    for_each_index(rows.blocks.size(), parallel && rows.rows() >= kParallelWindowColumnRows, [&](size_t b) {
        const IntColumn& c = rows.blocks[b][column];
        IntFold& f = folds[b];
        for (size_t i = 0; i < c.values.size(); ++i)
            if (!c.null[i]) f.add(c.values[i]);
    });
    IntFold out;
    for (const IntFold& f : folds) out.merge(f);
    return out;
}

}  // namespace sql::executor
