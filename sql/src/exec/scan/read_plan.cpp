#include "sql/src/exec/scan/read_plan.h"

#include "sql/src/exec/scan/collect.h"
#include "sql/src/exec/memory.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/scan/topk.h"
#include "sql/src/exec/table_view.h"

namespace sql::executor {

namespace {

RangeBound range_bound(const KeyBound& b) {
    switch (b.kind) {
        case KeyBound::Kind::Inclusive: return RangeBound::inclusive(b.value);
        case KeyBound::Kind::Exclusive: return RangeBound::exclusive(b.value);
        default: return RangeBound::none();
    }
}

MaterializedSource from_collector(RowCollector&& c) {
    MaterializedSource m;
    m.width = c.kept_columns.size();
    m.rows = c.count;
    m.values = std::move(c.output);
    m.held = std::move(c.held);
    return m;
}

// The rows a key lookup answered, reduced to the kept columns; nothing when no key answers.
SqlResult<std::optional<MaterializedSource>> key_lookup(TableAccess& db, const SingleTableRead& r) {
    RowCollector c;
    c.kept_columns = r.kept;
    auto answered = db.visit_rows_by_key(r.table->name, *r.keys, &r.needed,
                                         [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
                                             auto go = collect_row(c, row);
                                             if (!go) return std::unexpected(go.error());
                                             return ScanStep::Continue;
                                         });
    if (!answered) return std::unexpected(answered.error());
    if (!*answered) return std::optional<MaterializedSource>();
    return std::optional<MaterializedSource>(from_collector(std::move(c)));
}

SqlResult<MaterializedSource> top_k_read(TableAccess& db, const SingleTableRead& r, bool committed) {
    TopKBuffer b;
    if (r.filter) b.compiled_filter = pushdown_predicates(*r.filter, r.params);
    b.where = r.filter;
    b.scope = r.scope;
    b.params = r.params;
    for (size_t i = 0; i < r.top_k->keys.size(); ++i) b.sort_keys.push_back({r.top_k->keys[i], r.top_k->asc[i]});
    b.k = r.top_k->k;
    b.kept_columns = r.kept;
    prepare_top_k(b);
    bool answered = false;
    if (r.filter && read_roads().index_range && reads_committed_rows(r.table->name)) {
        for (const ColumnBound& c : index_bounds_for_table(db, r.table->name, r.filter, r.params)) {
            auto probed = probe_index_range(db, r.table->name, c, &r.needed,
                                            [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
                                                auto go = offer_top_k_row(b, row);
                                                if (!go) return std::unexpected(go.error());
                                                return ScanStep::Continue;
                                            });
            if (!probed) return std::unexpected(probed.error());
            if (*probed) {
                answered = true;
                break;
            }
        }
    }
    if (!answered && committed && parallel_reads_enabled()) {
        std::vector<TopKBuffer> runs;
        auto scanned = db.scan_table_parallel(
            r.table->name, &r.needed, [&](size_t chunks) { runs.assign(chunks, b); },
            [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
                for (size_t off = 0; off + width <= rows.size(); off += width)
                    if (auto go = offer_top_k_row(runs[chunk], rows.subspan(off, width)); !go)
                        return std::unexpected(go.error());
                return {};
            });
        if (!scanned) return std::unexpected(scanned.error());
        if (*scanned) {
            b = merge_top_k_runs(runs);
            answered = true;
            ++parallel_reads_served();
        }
    }
    if (!answered) {
        auto scanned = visible_table_scan(db, r.table->name, r.needed,
                                          [&](std::span<const Value> row) { return offer_top_k_row(b, row); });
        if (!scanned) return std::unexpected(scanned.error());
    }
    MaterializedSource out;
    out.width = r.kept.size();
    out.rows = b.entries.size();
    out.values.reserve(out.width * out.rows);
    for (TopKEntry& e : b.entries)
        for (Value& v : e.values) out.values.push_back(std::move(v));
    if (auto m = out.held.add(MemoryTally::value_bytes(out.values)); !m) return std::unexpected(m.error());
    return out;
}

// A committed whole-table read on the parallel scan: every run collects its rows into its own
// copy of `into` (empty), and the runs are joined in run order, which is the order of the one-pass
// walk, so `into` ends as that walk leaves it, the same rows in the same order; an error is the
// one of the first failing row. False when the table is not scanned in parallel (`into`
// untouched). Only for collectors that never stop the scan. `keeps_all`: every row is kept, so
// each run reserves room for its share of the table's rows up front instead of growing by copies.
template <class Collector, class Collect>
SqlResult<bool> collect_in_parallel(TableAccess& db, const std::string& table, const std::vector<size_t>& needed,
                                    Collector& into, Collect collect, bool keeps_all) {
    // Read before the scan (the count may have moved by then: it only sizes the reservations).
    const uint64_t table_rows = keeps_all ? db.row_count(table).value_or(0) : 0;
    std::vector<Collector> runs;
    size_t run_values = 0;
    auto scanned = db.scan_table_parallel(
        table, &needed,
        [&](size_t chunks) {
            runs.assign(chunks, into);
            run_values = static_cast<size_t>(table_rows / chunks + table_rows / chunks / 8 + 1024) *
                         into.kept_columns.size();
        },
        [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
            Collector& c = runs[chunk];
            if (run_values > 0 && c.output.capacity() == 0) c.output.reserve(run_values);
            for (size_t off = 0; off + width <= rows.size(); off += width)
                if (auto go = collect(c, rows.subspan(off, width)); !go) return std::unexpected(go.error());
            return {};
        });
    if (!scanned) return std::unexpected(scanned.error());
    if (!*scanned) return false;
    // The runs' rows move to `into`, and their count with them.
    for (Collector& c : runs)
        if (auto m = into.held.absorb(std::move(c.held)); !m) return std::unexpected(m.error());
    size_t total = into.output.size();
    for (const Collector& c : runs) total += c.output.size();
    into.output.reserve(total);
    for (Collector& c : runs) {
        into.output.insert(into.output.end(), std::make_move_iterator(c.output.begin()),
                           std::make_move_iterator(c.output.end()));
        into.count += c.count;
        std::vector<Value>().swap(c.output);
    }
    ++parallel_reads_served();
    return true;
}

// What a collector gathered, as the rows a read answers.
template <class Collector>
FilteredRows collected_rows(Collector& c) {
    FilteredRows out;
    out.width = c.kept_columns.size();
    out.count = c.count;
    out.values = std::move(c.output);
    out.held = std::move(c.held);
    return out;
}

// Every visible row of the table through `collect`: on the parallel scan when `parallel_allowed`
// and the table is scanned in parallel, else in one pass.
template <class Collector, class Collect>
SqlResult<FilteredRows> read_whole_table(TableAccess& db, const std::string& table, const std::vector<size_t>& needed,
                                         Collector& c, Collect collect, bool parallel_allowed) {
    bool answered = false;
    if (parallel_allowed && parallel_reads_enabled()) {
        auto collected = collect_in_parallel(db, table, needed, c, collect, false);
        if (!collected) return std::unexpected(collected.error());
        answered = *collected;
    }
    if (!answered) {
        auto scanned = visible_table_scan(db, table, needed, [&](std::span<const Value> row) { return collect(c, row); });
        if (!scanned) return std::unexpected(scanned.error());
    }
    return collected_rows(c);
}

}  // namespace

ReadRoads& read_roads() {
    thread_local ReadRoads roads;
    return roads;
}

std::vector<ColumnBound> index_bounds_for_table(TableAccess& db, const std::string& table, const PlanExpr* filter,
                                                std::span<const Value> params) {
    if (!filter) return {};
    auto def = db.table_def(table);
    if (!def) return {};
    Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
    return extract_column_bounds(*filter, std::nullopt, params, live);
}

SqlResult<bool> probe_index_range(TableAccess& db, const std::string& table, const ColumnBound& candidate,
                                  const std::vector<size_t>* used, const RowVisitor& visit) {
    auto answered = db.index_range_rows(table, candidate.column, range_bound(candidate.lower),
                                        range_bound(candidate.upper), used, false, visit);
    if (!answered) return std::unexpected(answered.error());
    if (*answered) db.count_index_scan();
    return *answered;
}

SqlResult<FilteredRows> read_filtered_rows(TableAccess& db, const std::string& table, const PlanExpr* filter,
                                           const InputColumns& scope, const std::vector<size_t>& kept,
                                           std::span<const Value> params, std::optional<uint64_t> row_limit) {
    std::optional<std::vector<PushedPredicate>> compiled;
    if (filter) compiled = pushdown_predicates(*filter, params);
    FilteredRowCollector c;
    c.kept_columns = kept;
    c.compiled_filter = compiled ? &*compiled : nullptr;
    c.where = filter;
    c.scope = &scope;
    c.params = params;
    c.row_limit = row_limit;
    // What the reads must decode: the kept columns and what the filter reads.
    std::vector<size_t> needed = kept;
    if (filter) {
        if (auto refs = referenced_columns(*filter, scope)) needed.insert(needed.end(), refs->begin(), refs->end());
        else for (size_t p = 0; p < scope.size(); ++p) needed.push_back(p);
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    bool answered = false;
    const bool committed = active_transaction_view() == nullptr;
    // Inside a transaction that has written nothing to the table, its rows are the committed ones.
    if (!row_limit && read_roads().index_range && reads_committed_rows(table)) {
        for (const ColumnBound& b : index_bounds_for_table(db, table, filter, params)) {
            auto probed = probe_index_range(db, table, b, &needed, [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
                auto go = collect_filtered_row(c, row);
                if (!go) return std::unexpected(go.error());
                return *go ? ScanStep::Continue : ScanStep::Stop;
            });
            if (!probed) return std::unexpected(probed.error());
            if (*probed) {
                answered = true;
                break;
            }
        }
    }
    if (answered) return collected_rows(c);
    return read_whole_table(db, table, needed, c, collect_filtered_row, !row_limit && committed);
}

SqlResult<BuildRows> read_build_rows(TableAccess& db, const std::string& table, const PlanExpr* where,
                                     const InputColumns& scope, const std::vector<size_t>& kept,
                                     const std::vector<size_t>& needed, std::span<const Value> params) {
    // What the build rows hold counts against the statement's memory bound (per run, then all).
    auto take = [&](BuildRows& into, MemoryTally& held, std::span<const Value> row) -> SqlResult<void> {
        if (where) {
            auto v = eval_expr(*where, scope, row, params);
            if (!v) return std::unexpected(v.error());
            if (v->kind() != Value::Kind::Bool || !v->as_bool()) return {};
        }
        into.append(row, kept);
        uint64_t bytes = 0;
        for (size_t p : kept)
            if (p < row.size()) bytes += MemoryTally::value_bytes(row.subspan(p, 1));
        return held.add(bytes);
    };
    MemoryTally held;
    const bool committed = active_transaction_view() == nullptr;
    // Read before the scan (the count may have moved by then): it sizes the pool's first slab,
    // which holds every row when the count still holds and `where` keeps them all.
    const uint64_t table_rows = committed ? db.row_count(table).value_or(0) : 0;
    BuildRows out(kept.size());
    if (committed && parallel_reads_enabled()) {
        std::vector<BuildRows> runs;
        std::vector<MemoryTally> runs_held;
        auto scanned = db.scan_table_parallel(
            table, &needed,
            [&](size_t chunks) {
                // Each run may leave its last block partly filled: one block of room per run.
                auto pool = std::make_shared<BlockPool>(
                    kept.size(), static_cast<size_t>(table_rows / BuildRows::kBlockRows) + chunks + 1);
                runs.reserve(chunks);
                for (size_t c = 0; c < chunks; ++c) runs.emplace_back(kept.size(), pool);
                runs_held.assign(chunks, MemoryTally());
                out = BuildRows(kept.size(), pool);
            },
            [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
                for (size_t off = 0; off + width <= rows.size(); off += width)
                    if (auto r = take(runs[chunk], runs_held[chunk], rows.subspan(off, width)); !r) return r;
                return {};
            });
        if (!scanned) return std::unexpected(scanned.error());
        if (*scanned) {
            for (MemoryTally& h : runs_held)
                if (auto m = held.absorb(std::move(h)); !m) return std::unexpected(m.error());
            for (BuildRows& run : runs) out.absorb(std::move(run));
            out.held = std::move(held);
            ++parallel_reads_served();
            return out;
        }
    }
    if (table_rows > 0)
        out = BuildRows(kept.size(),
                        std::make_shared<BlockPool>(kept.size(), static_cast<size_t>(table_rows / BuildRows::kBlockRows) + 1));
    auto scanned = visible_table_scan(db, table, needed, [&](std::span<const Value> row) -> SqlResult<bool> {
        if (auto r = take(out, held, row); !r) return std::unexpected(r.error());
        return true;
    });
    if (!scanned) return std::unexpected(scanned.error());
    out.held = std::move(held);
    return out;
}

SqlResult<MaterializedSource> read_single_table(TableAccess& db, const SingleTableRead& r) {
    const ReadRoads& roads = read_roads();
    const bool committed = active_transaction_view() == nullptr;
    if (roads.key_lookup && r.keys && !r.keys->empty()) {
        // Inside a transaction that has written nothing to the table, its rows are the committed
        // ones: the committed lookup decodes only the needed columns and copies no whole row.
        if (committed || reads_committed_rows(r.table->name)) {
            auto found = key_lookup(db, r);
            if (!found) return std::unexpected(found.error());
            if (*found) return std::move(**found);
        } else {
            // The transaction's own writes laid over the committed key's row.
            auto found = active_transaction_view()->view_rows_by_keys(r.table->name, *r.keys);
            if (!found) return std::unexpected(found.error());
            if (*found) {
                RowCollector c;
                c.kept_columns = r.kept;
                for (const auto& [id, row] : **found)
                    if (auto go = collect_row(c, row); !go) return std::unexpected(go.error());
                return from_collector(std::move(c));
            }
        }
    }
    if (r.top_k && roads.top_k && r.top_k->k <= kMaxTopK) return top_k_read(db, r, committed);
    std::optional<uint64_t> limit = roads.early_stop ? r.early_stop : std::nullopt;
    if (r.filter || limit) {
        std::optional<uint64_t> lim = limit;
        auto rows = read_filtered_rows(db, r.table->name, r.filter, *r.scope, r.kept, r.params, lim);
        if (!rows) return std::unexpected(rows.error());
        MaterializedSource out;
        out.width = rows->width;
        out.rows = rows->count;
        out.values = std::move(rows->values);
        out.held = std::move(rows->held);
        return out;
    }
    RowCollector c;
    c.kept_columns = r.kept;
    if (committed && parallel_reads_enabled()) {
        auto collected = collect_in_parallel(db, r.table->name, r.needed, c, collect_row, true);
        if (!collected) return std::unexpected(collected.error());
        if (*collected) return from_collector(std::move(c));
    }
    auto scanned =
        visible_table_scan(db, r.table->name, r.needed, [&](std::span<const Value> row) { return collect_row(c, row); });
    if (!scanned) return std::unexpected(scanned.error());
    return from_collector(std::move(c));
}

}  // namespace sql::executor
