/*
 * Answers aggregate queries, over one table or over a join, from a scan split into chunks that are
 * folded separately and then combined. Both entry points take the same path: check that the items
 * can be merged, let the scan's setup callback create one run per chunk, fold each chunk into its
 * own run, then merge. The give-up flag is the only thing different chunks both write, so folding
 * takes no lock. The merge walks the runs by chunk index, so that index has to follow row order.
 * The plan's groups are replaced only after the whole merge has succeeded, which lets the caller
 * start over after a false answer.
 */
#include "sql/src/exec/agg/partial_aggregate.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/agg/grouping.h"
#include "sql/src/exec/join/join_aggregate.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/agg/record_aggregate.h"
#include "sql/src/exec/table_access.h"

namespace sql::executor {

namespace {

using K = Value::Kind;

// The limits are held as i128 so that the range test in merge_state compares 128-bit sums, which
// can lie outside the 64-bit range without wrapping.
constexpr i128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr i128 kInt64Max = std::numeric_limits<int64_t>::max();

thread_local bool t_parallel_reads = true;

// The two modes differ in what counts as one key: same_as on each value, or a cmp result of 0. A
// run and the merge must use the same mode, or groups kept apart in a run could be joined later.
bool keys_equal(bool same_kind, std::span<const Value> stored, std::span<const Value* const> key) {
    if (stored.size() != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (same_kind ? !stored[i].same_as(*key[i]) : stored[i].cmp(*key[i]) != 0) return false;
    }
    return true;
}

// The kinds come from initial_group_states, the function that also builds the merged states, so
// partial state i and merged state i belong to the same item. The folds index states by item
// position and rely on this.
std::vector<PartialState> initial_partials(std::span<const AggItem> items) {
    std::vector<AggState> states = initial_group_states(items);
    std::vector<PartialState> out(states.size());
    for (size_t i = 0; i < states.size(); ++i) out[i].kind = states[i].kind;
    return out;
}

// Adds a run's partial state to the merged state; false when the single pass would have left
// the 64-bit range inside this run.
bool merge_state(AggState& into, PartialState& from) {
    switch (into.kind) {
        case AggState::CountStar:
        case AggState::Count:
            into.count += from.count;
            return true;
        case AggState::Sum:
        case AggState::Avg: {
            // For SUM the added count is 0, because fold_partial counts values only for AVG.
            into.count += from.count;
            // A run that saw only NULLs leaves the sum in its empty alternative instead of turning
            // it into 0.
            if (!from.summed) return true;
            i128 base = 0;
            if (const auto* i = std::get_if<int64_t>(&into.total.sum))
                base = *i;
            else if (!std::holds_alternative<std::monostate>(into.total.sum))
                return false;
            // The run's bounds are shifted by the total of all earlier runs, which gives the
            // lowest and highest totals of a single pass. With base 9223372036854775800 and a run
            // that adds 10 and then -10, high is 10 and total is 0: the end result fits, but base
            // + 10 is above the maximum, so the merge fails as the single pass would have.
            if (base + from.low < kInt64Min || base + from.high > kInt64Max) return false;
            into.total.sum = static_cast<int64_t>(base + from.total);
            return true;
        }
        case AggState::Min:
            // The strict comparison keeps the value already merged on a tie, and that value comes
            // from an earlier run. The run's value is moved out, so a run can be merged only once.
            if (from.best && (!into.best || from.best->cmp(*into.best) < 0)) into.best = std::move(from.best);
            return true;
        case AggState::Max:
            if (from.best && (!into.best || from.best->cmp(*into.best) > 0)) into.best = std::move(from.best);
            return true;
    }
    return true;
}

// How a select item's argument is read from a row.
struct ItemReader {
    enum class Kind : uint8_t { None, Column, Expr } kind = Kind::None;
    size_t pos = 0;
};

// Chosen once per scan, so the row loops need not inspect the expression again. KeyRef items and
// calls without an argument stay at None; a column position at or beyond the row width is left to
// the expression evaluator instead of being used as an index.
std::vector<ItemReader> item_readers(std::span<const AggItem> items, size_t width) {
    std::vector<ItemReader> out(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const AggItem& it = items[i];
        if (it.kind == AggItem::Kind::KeyRef || !it.arg) continue;
        if (const auto* c = it.arg->as<PlanExpr::Col>(); c && c->pos < width) {
            out[i] = {ItemReader::Kind::Column, c->pos};
        } else {
            out[i].kind = ItemReader::Kind::Expr;
        }
    }
    return out;
}

// One run of the single-table plan; false when it gives up.
bool fold_scan_run(const ScanAggregation& agg, std::span<const ItemReader> readers,
                   std::span<const Value> rows, size_t width, PartialGroupTable& table) {
    static const Value kNull;
    const size_t nkeys = agg.group_by.size();
    std::vector<const Value*> key(nkeys);
    std::vector<Value> evaluated(nkeys);
    // Without GROUP BY, g stays 0 for every row, so group 0 has to exist before the loop. The
    // emptiness test keeps a second batch for the same run from adding another group.
    if (nkeys == 0 && table.groups.empty()) table.add_empty();
    // Rows lie back to back in one flat array: with width 3 and 6 values they start at offsets 0
    // and 3. The offset moves by width, so width must be positive.
    for (size_t off = 0; off + width <= rows.size(); off += width) {
        const std::span<const Value> row = rows.subspan(off, width);
        if (agg.compiled_filter) {
            auto pass = CompiledFilter::eval_comparisons(*agg.compiled_filter, row);
            if (!pass) return false;
            if (!*pass) continue;
        } else if (agg.where) {
            auto v = eval_expr(*agg.where, agg.scope, row, agg.params);
            if (!v) return false;
            // A filter result that is NULL or not a BOOL drops the row, just as false does; only a
            // failed evaluation ends the run.
            if (v->kind() != K::Bool || !v->as_bool()) continue;
        }
        uint32_t g = 0;
        if (nkeys > 0) {
            for (size_t k = 0; k < nkeys; ++k) {
                if (agg.key_columns) {
                    const size_t p = (*agg.key_columns)[k];
                    key[k] = p < width ? &row[p] : &kNull;
                } else if (const auto* c = agg.group_by[k].as<PlanExpr::Col>(); c && c->pos < width) {
                    key[k] = &row[c->pos];
                } else {
                    auto v = eval_expr(agg.group_by[k], agg.scope, row, agg.params);
                    if (!v) return false;
                    // Computed keys need storage that outlives this loop step, since key holds
                    // only pointers. The vector is sized before the loop and never grows, so those
                    // pointers stay valid until find_or_add has compared or copied the values.
                    evaluated[k] = std::move(*v);
                    key[k] = &evaluated[k];
                }
            }
            g = table.find_or_add(key, group_hash_of(key));
        }
        // Taken only after find_or_add, which may append to groups and move its elements; a
        // reference kept from before that call could dangle.
        std::vector<PartialState>& states = table.groups[g].states;
        for (size_t i = 0; i < readers.size(); ++i) {
            const AggItem& it = agg.items[i];
            if (it.kind == AggItem::Kind::KeyRef) continue;
            switch (readers[i].kind) {
                case ItemReader::Kind::None:
                    // A call without an argument has no value to test for NULL, so every row that
                    // passed the filter counts.
                    ++states[i].count;
                    break;
                case ItemReader::Kind::Column:
                    if (!fold_partial(states[i], row[readers[i].pos])) return false;
                    break;
                case ItemReader::Kind::Expr: {
                    auto v = eval_expr(*it.arg, agg.scope, row, agg.params);
                    if (!v || !fold_partial(states[i], *v)) return false;
                    break;
                }
            }
        }
    }
    return true;
}

// What the join runs read of the shared plan, fixed before the probe scan.
struct JoinRunPlan {
    const JoinAggregation* agg = nullptr;
    size_t probe_width = 0;
    // Every GROUP BY expression and item argument is a bare column of a side.
    bool by_reference = false;
    // When every GROUP BY column lies on the build side: the class of each build row (rows with
    // order-equal keys share one), so a pair finds its group without hashing.
    std::optional<std::vector<uint32_t>> build_class;
    // Stays 0 without build_class, which leaves each run's class_group empty.
    size_t classes = 0;
};

// The classes are shared by all runs, but group numbers are not: class 2 may be group 0 in one run
// and group 5 in another, depending on which keys each run met first. Each run therefore keeps its
// own map.
struct JoinRun {
    PartialGroupTable table;
    std::vector<uint32_t> class_group;  // class -> group of this run, UINT32_MAX until seen
};

// Every pair is read in place through one JoinPairRow: keys and arguments that are columns are
// pointers into the probe or build row, other expressions are evaluated over the pair.
bool fold_join_run(const JoinRunPlan& plan, std::span<const ItemReader> readers, std::span<const Value> rows,
                   size_t width, JoinRun& run) {
    const JoinAggregation& agg = *plan.agg;
    const size_t nkeys = agg.group_by.size();
    std::vector<const Value*> key(nkeys);
    std::vector<Value> evaluated(nkeys);
    const auto* dense = std::get_if<DensePartitions>(&agg.partition);
    const std::vector<int32_t>& next = dense ? dense->next : std::get<HashPartitions>(agg.partition).next;
    JoinPairRow pair(agg);
    if (nkeys == 0 && run.table.groups.empty()) run.table.add_empty();
    for (size_t off = 0; off + width <= rows.size(); off += width) {
        const std::span<const Value> probe_row = rows.subspan(off, width);
        if (agg.compiled_filter) {
            auto pass = CompiledFilter::eval_comparisons(*agg.compiled_filter, probe_row);
            if (!pass) return false;
            if (!*pass) continue;
        } else if (agg.where) {
            // The filter sees the probe row alone, in the probe side's scope, so a rejected row
            // costs no join lookup.
            auto v = eval_expr(*agg.where, agg.probe_scope, probe_row, agg.params);
            if (!v) return false;
            if (v->kind() != K::Bool || !v->as_bool()) continue;
        }
        auto head = join_chain_head(agg, probe_row);
        if (!head) return false;
        int32_t r = *head;
        // A negative head means that no build row matches, and the probe row then adds nothing to
        // any group.
        if (r < 0) continue;
        pair.set_probe(probe_row);
        // Matching build rows form a linked list through next, ended by a negative index. With
        // head 4, next[4] = 1 and next[1] = -1, the probe row is paired with build rows 4 and 1,
        // in that order.
        for (; r >= 0; r = next[static_cast<size_t>(r)]) {
            pair.set_build(static_cast<size_t>(r));
            uint32_t g = 0;
            if (nkeys > 0) {
                if (plan.build_class) {
                    const uint32_t c = (*plan.build_class)[static_cast<size_t>(r)];
                    g = run.class_group[c];
                    if (g == UINT32_MAX) {
                        // Only the first pair of a class in this run builds and hashes the key;
                        // later pairs take the group from class_group. The column access needs no
                        // null check, because build_class is set only when every GROUP BY
                        // expression is a column.
                        for (size_t k = 0; k < nkeys; ++k) key[k] = pair.column(agg.group_by[k].as<PlanExpr::Col>()->pos);
                        g = run.table.find_or_add(key, group_hash_of(key));
                        run.class_group[c] = g;
                    }
                } else {
                    for (size_t k = 0; k < nkeys; ++k) {
                        if (const auto* c = agg.group_by[k].as<PlanExpr::Col>(); c && c->pos < pair.width()) {
                            key[k] = pair.column(c->pos);
                            continue;
                        }
                        auto v = eval(agg.group_by[k], pair);
                        if (!v) return false;
                        evaluated[k] = std::move(*v);
                        key[k] = &evaluated[k];
                    }
                    g = run.table.find_or_add(key, group_hash_of(key));
                }
            }
            std::vector<PartialState>& states = run.table.groups[g].states;
            for (size_t i = 0; i < readers.size(); ++i) {
                const AggItem& it = agg.items[i];
                if (it.kind == AggItem::Kind::KeyRef) continue;
                switch (readers[i].kind) {
                    case ItemReader::Kind::None:
                        ++states[i].count;
                        break;
                    case ItemReader::Kind::Column:
                        if (!fold_partial(states[i], *pair.column(readers[i].pos))) return false;
                        break;
                    case ItemReader::Kind::Expr: {
                        auto v = eval(*it.arg, pair);
                        if (!v || !fold_partial(states[i], *v)) return false;
                        break;
                    }
                }
            }
        }
    }
    return true;
}

// Bare-column reading of the plan: every GROUP BY expression and argument a column of the
// combined row that the probe row or the build rows hold.
JoinRunPlan join_run_plan(const JoinAggregation& agg, size_t probe_width) {
    JoinRunPlan plan;
    plan.agg = &agg;
    plan.probe_width = probe_width;
    auto readable = [&](const PlanExpr& e) {
        const auto* c = e.as<PlanExpr::Col>();
        // build_source is indexed by position in the combined row, so its size bounds the
        // positions that can be looked up. A position below probe_width must also be listed in
        // probe_columns, and a later one must have a non-negative build column.
        if (c == nullptr || c->pos >= agg.build_source.size()) return false;
        if (c->pos < probe_width) {
            return std::find(agg.probe_columns.begin(), agg.probe_columns.end(), c->pos) !=
                   agg.probe_columns.end();
        }
        return agg.build_source[c->pos] >= 0;
    };
    plan.by_reference = std::all_of(agg.group_by.begin(), agg.group_by.end(), readable) &&
                        std::all_of(agg.items.begin(), agg.items.end(), [&](const AggItem& it) {
                            return it.kind == AggItem::Kind::KeyRef || !it.arg || readable(*it.arg);
                        });
    // The test for an empty GROUP BY is needed because all_of is true on an empty range.
    // by_reference comes first, as it guarantees that the dereference in the lambda finds a
    // column.
    const bool build_keys = plan.by_reference && !agg.group_by.empty() &&
                            std::all_of(agg.group_by.begin(), agg.group_by.end(), [&](const PlanExpr& e) {
                                return e.as<PlanExpr::Col>()->pos >= probe_width;
                            });
    if (build_keys) {
        // Classes of the build rows by their order-equal GROUP BY values.
        std::vector<uint32_t> cls(agg.build_rows.index_end());
        // A group table without items serves here just to number distinct keys. Build rows with
        // keys a, b, a get classes 0, 1, 0, and classes becomes 2. It matches by value order, as
        // the join runs' own tables do, so both agree on which keys are equal.
        PartialGroupTable classes(false, {});
        std::vector<const Value*> key(agg.group_by.size());
        std::vector<Value> scratch(key.size());
        for (size_t r = 0; r < cls.size(); ++r) {
            // Indexes that hold no row keep class 0 from the vector's initial value and create no
            // class of their own.
            if (!agg.build_rows.holds(r)) continue;
            for (size_t k = 0; k < key.size(); ++k) {
                const size_t p = agg.group_by[k].as<PlanExpr::Col>()->pos;
                // Each key column has its own scratch value, so reading one column cannot
                // overwrite another that key already points to.
                key[k] = &agg.build_rows.cell(r, static_cast<size_t>(agg.build_source[p]), scratch[k]);
            }
            cls[r] = classes.find_or_add(key, group_hash_of(key));
        }
        plan.classes = classes.groups.size();
        plan.build_class = std::move(cls);
    }
    return plan;
}

}  // namespace

void set_parallel_reads(bool enabled) { t_parallel_reads = enabled; }
bool parallel_reads_enabled() { return t_parallel_reads; }
uint64_t& parallel_reads_served() {
    thread_local uint64_t served = 0;
    return served;
}

// Adds without looking for an existing entry, so callers must have tried find first. The table
// grows before it would be more than half full: with 64 slots, the 33rd insert doubles it to 128.
// This keeps an empty slot available, which ends the probe loops in find and place, and keeps the
// size a power of two, which their masks need.
void GroupSlots::insert(uint64_t hash, uint32_t group) {
    if ((used_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        // Stored hashes are enough to place the old entries again, so no key is read. used_ is
        // unchanged because place does not count.
        for (const Slot& s : old)
            if (s.group != kEmpty) place(s.hash, s.group);
    }
    place(hash, group);
    ++used_;
}

void GroupSlots::place(uint64_t hash, uint32_t group) {
    const size_t mask = slots_.size() - 1;
    size_t i = spread(hash) & mask;
    while (slots_[i].group != kEmpty) i = (i + 1) & mask;
    slots_[i] = Slot{hash, group};
}

// The state passes through the key's values in column order. GroupSlots::find compares hashes
// before keys, so keys that keys_equal would match are found only if their hashes are equal too.
uint64_t group_hash_of(std::span<const Value* const> key) {
    uint64_t state = 0;
    for (const Value* v : key) hash_group_key(*v, state);
    return finish_key_hash(state);
}

// A group's number is its position in groups, which is only appended to, so numbers stay valid
// while references to elements may not. The key is copied because the caller's pointers lead to
// rows or scratch values that are soon replaced.
uint32_t PartialGroupTable::find_or_add(std::span<const Value* const> key, uint64_t hash) {
    auto found = slots_.find(hash, [&](uint32_t g) { return keys_equal(same_kind_, groups[g].key, key); });
    if (found) return *found;
    PartialGroup group;
    group.key.reserve(key.size());
    for (const Value* v : key) group.key.push_back(*v);
    group.states = initial_partials(items_);
    groups.push_back(std::move(group));
    const auto g = static_cast<uint32_t>(groups.size() - 1);
    slots_.insert(hash, g);
    return g;
}

// The group is not entered in slots_, so find_or_add would not find it. That fits its callers,
// which look up no key when there is no GROUP BY.
uint32_t PartialGroupTable::add_empty() {
    groups.push_back(PartialGroup{{}, initial_partials(items_)});
    return static_cast<uint32_t>(groups.size() - 1);
}

bool fold_partial(PartialState& s, const Value& v) {
    switch (s.kind) {
        case AggState::CountStar:
            ++s.count;
            return true;
        case AggState::Count:
            if (!v.is_null()) ++s.count;
            return true;
        case AggState::Sum:
        case AggState::Avg:
            if (v.is_null()) return true;
            if (v.kind() != K::Int && v.kind() != K::Timestamp) return false;
            s.total += v.as_int();
            // The first value sets both bounds, so they cover only totals that were reached.
            // Values 5, -8, 4 give running totals 5, -3, 1, which leaves low -3, high 5 and total
            // 1.
            if (!s.summed || s.total < s.low) s.low = s.total;
            if (!s.summed || s.total > s.high) s.high = s.total;
            s.summed = true;
            if (s.kind == AggState::Avg) ++s.count;
            return true;
        case AggState::Min:
            // The strict comparison keeps the first of equal values within the run, matching the
            // tie rule in merge_state.
            if (!v.is_null() && (!s.best || v.cmp(*s.best) < 0)) s.best = v;
            return true;
        case AggState::Max:
            if (!v.is_null() && (!s.best || v.cmp(*s.best) > 0)) s.best = v;
            return true;
    }
    return true;
}

bool merge_partial_groups(std::vector<ScanGroup>& out, bool grouped, bool same_kind, std::span<const AggItem> items,
                          std::vector<PartialGroupTable>& runs) {
    std::vector<ScanGroup> groups;
    // Starting with one group gives a query without GROUP BY its single result even when no run
    // holds anything. The loop below enters it under the hash of the empty key, where the runs'
    // keyless groups then find it.
    if (!grouped) groups.push_back(ScanGroup{{}, initial_group_states(items)});
    GroupSlots slots;
    std::vector<const Value*> key;
    for (size_t g = 0; g < groups.size(); ++g) {
        key.clear();
        for (const Value& v : groups[g].key) key.push_back(&v);
        slots.insert(group_hash_of(key), static_cast<uint32_t>(g));
    }
    for (PartialGroupTable& run : runs) {
        for (PartialGroup& pg : run.groups) {
            key.clear();
            for (const Value& v : pg.key) key.push_back(&v);
            const uint64_t h = group_hash_of(key);
            auto found = slots.find(h, [&](uint32_t g) { return keys_equal(same_kind, groups[g].key, key); });
            uint32_t g = 0;
            if (found) {
                g = *found;
            } else {
                // Runs are visited in order, so the key kept is that of the earliest run with this
                // group, and new groups go to the end: runs with keys b, a and then a, c merge to
                // b, a, c. The hash was taken before the key is moved away.
                groups.push_back(ScanGroup{std::move(pg.key), initial_group_states(items)});
                g = static_cast<uint32_t>(groups.size() - 1);
                slots.insert(h, g);
            }
            std::vector<AggState>& states = groups[g].states;
            for (size_t i = 0; i < states.size() && i < pg.states.size(); ++i) {
                if (items[i].kind == AggItem::Kind::KeyRef) continue;
                if (!merge_state(states[i], pg.states[i])) return false;
            }
        }
    }
    out = std::move(groups);
    return true;
}

bool items_merge_exactly(std::span<const AggItem> items, const InputColumns& scope) {
    for (const AggItem& it : items) {
        if (it.kind != AggItem::Kind::Call || !it.arg) continue;
        if (it.func != parser::AggFunc::Sum && it.func != parser::AggFunc::Avg) continue;
        // An argument whose type cannot be inferred is refused like one of another type. COUNT,
        // MIN and MAX pass without this test, since their merge does not add up values.
        auto t = infer_expr_type(*it.arg, scope);
        if (!t || (*t != SqlType::Int && *t != SqlType::Timestamp)) return false;
    }
    return true;
}

SqlResult<bool> parallel_scan_aggregation(TableAccess& db, const std::string& table,
                                          const std::vector<size_t>& positions, ScanAggregation& agg) {
    if (!items_merge_exactly(agg.items, agg.scope)) return false;
    // The road over encoded records is tried first. Its success or error is final, while false
    // means it left agg.groups alone and the rows can still be folded as values here.
    if (auto served = parallel_record_aggregation(db, table, agg); !served || *served) return served;
    const bool same_kind = agg.key_columns.has_value();
    std::vector<PartialGroupTable> runs;
    std::vector<ItemReader> readers;
    // Chunks may set this at the same time, hence the atomic. Relaxed order is enough because the
    // flag is read after the scan has returned and no other data is published through it.
    std::atomic<bool> gave_up{false};
    auto served = db.scan_table_parallel(
        table, &positions,
        [&](size_t chunks) {
            runs.assign(chunks, PartialGroupTable(same_kind, agg.items));
            readers = item_readers(agg.items, agg.scope.size());
        },
        [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
            if (width < agg.scope.size() || fold_scan_run(agg, readers, rows, width, runs[chunk])) return {};
            gave_up.store(true, std::memory_order_relaxed);
            return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "partial aggregation gave up"));
        });
    // Has to come before the error check: a run gives up by returning an error to the scan, and
    // that error must become false, not reach the user as a failed query.
    if (gave_up.load(std::memory_order_relaxed)) return false;
    if (!served) return std::unexpected(served.error());
    if (!*served) return false;
    if (!merge_partial_groups(agg.groups, !agg.group_by.empty(), same_kind, agg.items, runs)) return false;
    ++parallel_reads_served();
    return true;
}

}  // namespace sql::executor

namespace sql::executor {

SqlResult<bool> parallel_join_aggregation(TableAccess& db, const std::string& probe_table, size_t probe_width,
                                          const std::vector<size_t>& positions, JoinAggregation& agg) {
    if (!items_merge_exactly(agg.items, agg.combined_scope)) return false;
    std::vector<JoinRun> runs;
    std::vector<ItemReader> readers;
    JoinRunPlan plan;
    std::atomic<bool> gave_up{false};
    auto served = db.scan_table_parallel(
        probe_table, &positions,
        [&](size_t chunks) {
            // The plan is made first because each run's class_group is sized from plan.classes.
            // UINT32_MAX marks a class this run has not met.
            plan = join_run_plan(agg, probe_width);
            readers = item_readers(agg.items, agg.combined_scope.size());
            runs.reserve(chunks);
            for (size_t c = 0; c < chunks; ++c) {
                runs.push_back(JoinRun{PartialGroupTable(false, agg.items),
                                       std::vector<uint32_t>(plan.classes, UINT32_MAX)});
            }
        },
        [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
            // The width must match exactly, while the single-table road also takes wider rows:
            // positions from probe_width on are read from the build side, so the boundary has to
            // be the row's real end.
            if (width == probe_width && fold_join_run(plan, readers, rows, width, runs[chunk])) return {};
            gave_up.store(true, std::memory_order_relaxed);
            return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "partial aggregation gave up"));
        });
    if (gave_up.load(std::memory_order_relaxed)) return false;
    if (!served) return std::unexpected(served.error());
    if (!*served) return false;
    std::vector<PartialGroupTable> tables;
    tables.reserve(runs.size());
    // The merge needs only the group tables, so they are moved out in chunk order; the class maps
    // have no meaning outside their run.
    for (JoinRun& r : runs) tables.push_back(std::move(r.table));
    if (!merge_partial_groups(agg.groups, !agg.group_by.empty(), false, agg.items, tables)) return false;
    ++parallel_reads_served();
    return true;
}

}  // namespace sql::executor
