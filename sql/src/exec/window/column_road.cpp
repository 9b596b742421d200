// The column road: recognises the statements it takes, reads the table's INT columns into
// blocks, and answers from the window columns or their folds.
#include "sql/src/exec/window/column_road.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <variant>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/memory.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/query/select.h"
#include "sql/src/exec/table_view.h"
#include "sql/src/exec/window/budget.h"
#include "sql/src/exec/window/columns.h"

namespace sql::executor {

namespace {

using parser::SelectStmt;
using RoadOutcome = SqlResult<std::optional<QueryOutcome>>;

// Kept per thread: switching the road off here leaves statements on other threads unaffected.
thread_local bool t_window_road_enabled = true;

// Fewer rows than this build their output rows on the calling thread.
constexpr size_t kParallelRowBuild = 32768;

// A success that holds no outcome, as distinct from an error: the road gives no answer and reports
// no failure.
RoadOutcome decline_road() { return std::optional<QueryOutcome>(); }

// One select item of the inner SELECT: a stored column or a window call, both by block column.
struct WindowItem {
    // analyse sets exactly one of the two. They first hold live table positions and are rewritten
    // to block columns once the set of columns to read is complete.
    std::optional<size_t> column;
    std::optional<IntWindowCall> call;
};

struct WindowSelect {
    std::string table;
    std::vector<size_t> positions;  // live positions read, ascending; block column i reads positions[i]
    std::vector<WindowItem> items;
    std::vector<std::string> names;
    // One type code per item, in step with items and names; kNoTypeCode where no type could be
    // inferred.
    std::vector<uint8_t> types;
};

// Takes a bare reference to an INT column and answers its position in scope. An expression such as
// a + 1 is not a Col and gives nothing, even when its result would be an integer.
std::optional<size_t> int_column(const PlanExpr& e, const InputColumns& scope) {
    const auto* c = e.as<PlanExpr::Col>();
    if (c == nullptr || c->pos >= scope.size() || scope[c->pos].type != SqlType::Int) return std::nullopt;
    return c->pos;
}

// The call over live positions, when every key and the argument are INT columns.
std::optional<IntWindowCall> int_call(const PlanExpr::Window& w, const InputColumns& scope) {
    IntWindowCall call;
    switch (w.func.kind) {
        case parser::WindowKind::RowNumber: call.kind = IntWindowKind::RowNumber; break;
        case parser::WindowKind::Rank: call.kind = IntWindowKind::Rank; break;
        case parser::WindowKind::DenseRank: call.kind = IntWindowKind::DenseRank; break;
        case parser::WindowKind::Agg:
            switch (w.func.agg) {
                case parser::AggFunc::Count: call.kind = IntWindowKind::Count; break;
                case parser::AggFunc::Sum: call.kind = IntWindowKind::Sum; break;
                case parser::AggFunc::Min: call.kind = IntWindowKind::Min; break;
                case parser::AggFunc::Max: call.kind = IntWindowKind::Max; break;
                default: return std::nullopt;
            }
            // COUNT alone may come without an argument, and then call.arg stays empty. SUM, MIN
            // and MAX need one, and an argument that is present must be a plain INT column for
            // each of the four.
            if (w.func.arg) {
                call.arg = int_column(*w.func.arg, scope);
                if (!call.arg) return std::nullopt;
            } else if (call.kind != IntWindowKind::Count) {
                return std::nullopt;
            }
            break;
    }
    // One partition column at most. Without PARTITION BY call.partition stays empty; two keys
    // decline the call.
    if (w.partition_by.size() > 1) return std::nullopt;
    if (w.partition_by.size() == 1) {
        call.partition = int_column(w.partition_by[0], scope);
        if (!call.partition) return std::nullopt;
    }
    for (const parser::OrderItem& o : w.order_by) {
        auto p = int_column(o.expr, scope);
        if (!p) return std::nullopt;
        // order and asc grow together, so asc[i] is the direction of order[i]; a key that is not
        // an INT column declines the whole call.
        call.order.push_back(*p);
        call.asc.push_back(o.asc);
    }
    return call;
}

// The SELECT as the road takes it: window calls and INT columns straight over one table.
std::optional<WindowSelect> analyse(TableAccess& db, const SelectStmt& s) {
    // run_rows builds one output row per table row, in table order, so a clause that would filter,
    // join, group, deduplicate, sort or cut the rows declines. The test of s.from comes first
    // because the later ones dereference it.
    if (!s.from || s.from->subquery || s.from->lateral || !s.joins.empty() || s.filter || !s.group_by.empty() ||
        s.having || s.distinct || !s.distinct_on.empty() || !s.order_by.empty() || s.limit || s.offset)
        return std::nullopt;
    // Most statements hold no window call and leave here before any catalog read.
    if (std::none_of(s.projection.begin(), s.projection.end(), [](const parser::SelectItem& it) {
            return it.kind == parser::SelectItem::Kind::Expr && contains_window_call(it.expr);
        }))
        return std::nullopt;
    // Looked up through the installed view, so the definition matches what the scan will read for
    // a statement inside a transaction.
    auto def = visible_table_def(db, s.from->name);
    if (!def) return std::nullopt;
    // Dropped columns go before scope is built, so that an index into scope is also a live
    // position. With columns a, b, c and b dropped, c is position 1, and it is position 1 that the
    // scan is asked for.
    const Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
    const std::string binding = s.from->alias ? *s.from->alias : s.from->name;
    InputColumns scope;
    for (const Column& c : live.columns) scope.push_back({binding, c.name, c.type});
    auto items = expand_projection(s.projection, scope);
    if (!items) return std::nullopt;
    WindowSelect out;
    out.table = live.name;
    bool any_call = false;
    for (const ProjectionItem& it : *items) {
        // A binding failure declines instead of being returned as an error; the same holds for a
        // failed projection expansion above.
        auto b = bind_expr(it.expr, scope);
        if (!b) return std::nullopt;
        WindowItem item;
        if (auto p = int_column(*b, scope)) {
            item.column = *p;
        } else if (const auto* w = b->as<PlanExpr::Window>()) {
            item.call = int_call(*w, scope);
            if (!item.call) return std::nullopt;
            any_call = true;
        } else {
            return std::nullopt;
        }
        out.items.push_back(std::move(item));
        out.names.push_back(it.name);
        auto t = infer_expr_type(it.expr, scope);
        out.types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }
    if (!any_call) return std::nullopt;
    // Live positions to block columns.
    std::vector<size_t>& pos = out.positions;
    // The first pass collects every position the items use, repeats included. The rewrite below
    // has to wait for it, because a block column number depends on the complete sorted set.
    auto note = [&](size_t p) { pos.push_back(p); };
    for (const WindowItem& it : out.items) {
        if (it.column) note(*it.column);
        if (!it.call) continue;
        if (it.call->arg) note(*it.call->arg);
        if (it.call->partition) note(*it.call->partition);
        for (size_t p : it.call->order) note(p);
    }
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    // Maps a live position to its index in pos. Uses of positions 5, 2 and 5 leave pos as 2, 5, so
    // position 5 becomes block column 1. lower_bound finds an exact match because each position
    // asked for was noted in the first pass.
    auto block_column = [&](size_t p) { return static_cast<size_t>(std::lower_bound(pos.begin(), pos.end(), p) - pos.begin()); };
    for (WindowItem& it : out.items) {
        if (it.column) it.column = block_column(*it.column);
        if (!it.call) continue;
        if (it.call->arg) it.call->arg = block_column(*it.call->arg);
        if (it.call->partition) it.call->partition = block_column(*it.call->partition);
        for (size_t& p : it.call->order) p = block_column(p);
    }
    return out;
}

// Appends one row's cells at `positions`; false when one is neither INT nor NULL.
bool append_ints(std::vector<IntColumn>& cols, const std::vector<size_t>& positions, std::span<const Value> row) {
    for (size_t j = 0; j < positions.size(); ++j) {
        // positions index into the full row, not into a narrowed one. A row too short to hold the
        // position counts as a cell the road cannot take.
        if (positions[j] >= row.size()) return false;
        const Value& v = row[positions[j]];
        if (v.is_null()) {
            // A NULL still stores a placeholder 0, so that values and null keep equal length and
            // index i means the same row in every column of the block. The null flag must be read
            // before the value is used.
            cols[j].values.push_back(0);
            cols[j].null.push_back(1);
        } else if (v.kind() == Value::Kind::Int) {
            cols[j].values.push_back(v.as_int());
            cols[j].null.push_back(0);
        } else {
            // Stopping here can leave the earlier columns one cell longer than the rest, so after
            // a false answer the blocks must be thrown away, as both callers in read_int_columns
            // do.
            return false;
        }
    }
    return true;
}

// The table's columns at `positions` in blocks: one per run of a committed parallel scan, else
// one block from the statement's view of the table. Nothing when a cell is not INT or NULL.
SqlResult<std::optional<IntBlocks>> read_int_columns(TableAccess& db, const std::string& table,
                                                     const std::vector<size_t>& positions) {
    IntBlocks out;
    // The parallel scan goes to the database directly and would miss a transaction's own writes,
    // so it is tried only when no view is installed on this thread.
    if (active_transaction_view() == nullptr && parallel_reads_enabled()) {
        // Read before the scan (the count may have moved by then: it only sizes the reservations).
        const uint64_t table_rows = db.row_count(table).value_or(0);
        size_t run_rows = 0;
        // Atomic because batches of different runs may report from different threads.
        std::atomic<bool> not_int{false};
        auto scanned = db.scan_table_parallel(
            table, &positions,
            [&](size_t chunks) {
                // Sets up one block per run before the batches arrive. Each batch then touches
                // only the block and the size at its own chunk index, so the runs need no lock
                // between them.
                out.blocks.assign(chunks, std::vector<IntColumn>(positions.size()));
                out.sizes.assign(chunks, 0);
                // An even share of the table plus an eighth plus 1024, so a somewhat larger run
                // fits without growing. 80000 rows in 8 runs give 10000 + 1250 + 1024 = 12274
                // cells per column.
                run_rows = static_cast<size_t>(table_rows / chunks + table_rows / chunks / 8 + 1024);
            },
            [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
                std::vector<IntColumn>& cols = out.blocks[chunk];
                const size_t count = width == 0 ? 0 : rows.size() / width;
                // A run arrives in several batches: room for its share of the table at its first.
                if (out.sizes[chunk] == 0)
                    for (IntColumn& c : cols) {
                        c.values.reserve(run_rows);
                        c.null.reserve(run_rows);
                    }
                // The batch is one flat span of cells, cut here into rows of width cells. The test
                // width > 0 also ends the loop for a zero width, where off would never advance.
                for (size_t off = 0; off + width <= rows.size() && width > 0; off += width) {
                    if (!append_ints(cols, positions, rows.subspan(off, width))) {
                        not_int.store(true, std::memory_order_relaxed);
                        // The error serves only to stop the scan. Its text goes no further,
                        // because not_int is tested before the scan's own result.
                        return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "column road gave up"));
                    }
                }
                out.sizes[chunk] += count;
                return {};
            });
        // This test must precede the one on scanned: a non-INT cell also makes the scan fail, and
        // in the other order the statement would end in an error instead of being declined.
        if (not_int.load()) return std::optional<IntBlocks>();
        if (!scanned) return std::unexpected(scanned.error());
        // False means the parallel scan did not serve the table, and the read goes on below with
        // the row by row scan.
        if (*scanned) {
            ++parallel_reads_served();
            return std::optional<IntBlocks>(std::move(out));
        }
    }
    // Starts afresh with a single block, dropping any blocks the parallel attempt had set up.
    out.blocks.assign(1, std::vector<IntColumn>(positions.size()));
    out.sizes.assign(1, 0);
    bool ints = true;
    auto scanned = visible_table_scan(db, table, positions, [&](std::span<const Value> row) -> SqlResult<bool> {
        if (!append_ints(out.blocks[0], positions, row)) {
            // Answering false ends the scan without an error, so ints is what tells this early
            // stop from a scan that reached the end.
            ints = false;
            return false;
        }
        ++out.sizes[0];
        return true;
    });
    if (!scanned) return std::unexpected(scanned.error());
    if (!ints) return std::optional<IntBlocks>();
    return std::optional<IntBlocks>(std::move(out));
}

// What the statement's arrays will take over `rows` rows: the read columns, the largest call's
// gathered keys and argument, and with output rows each call's column and the rows themselves.
uint64_t road_bytes(const WindowSelect& ws, uint64_t rows, bool output_rows) {
    // Two read columns and one folded call with one order key and an argument give 18 + 18 = 36
    // per row. For 1000 rows that is 36000, and the added eighth makes it 40500.
    uint64_t per_row = 9 * ws.positions.size(), work = 0;
    for (const WindowItem& it : ws.items) {
        if (!it.call) continue;
        // The calls are computed in turn, so only the largest one's working arrays count. The
        // window columns stay until the output rows are built, so those add up over all calls.
        work = std::max<uint64_t>(work, 9 * (it.call->order.size() + (it.call->arg ? 1 : 0)) + (output_rows ? 4 : 0));
        if (output_rows) per_row += 9;
    }
    per_row += work;
    if (output_rows) per_row += sizeof(Row) + ws.items.size() * sizeof(Value);
    return rows * per_row + rows * per_row / 8;
}

Value int_value(int64_t v, bool null) { return null ? Value() : Value::integer(v); }

// The window SELECT's rows: its INT columns and window columns, in the table's row order.
RoadOutcome run_rows(TableAccess& db, const SelectStmt& s) {
    auto ws = analyse(db, s);
    if (!ws) return decline_road();
    const uint64_t bytes = road_bytes(*ws, db.row_count(ws->table).value_or(0), true);
    // Checked before the reservation, so a statement over its own limit fails at once instead of
    // first waiting for others to finish. This is an error, not a decline.
    if (bytes > statement_memory_limit()) return std::unexpected(statement_memory_error());
    // Declared before the blocks and window columns: locals are destroyed in reverse order, so
    // those arrays are freed before the reservation goes back to the budget.
    const WindowBudgetHold hold(WindowBudget::process(), bytes);
    auto read = read_int_columns(db, ws->table, ws->positions);
    if (!read) return std::unexpected(read.error());
    if (!*read) return decline_road();
    const IntBlocks& blocks = **read;
    const bool parallel = parallel_reads_enabled();
    // Indexed like ws->items; the entries of plain columns stay empty, as those cells come
    // straight from the blocks.
    std::vector<IntColumn> windows(ws->items.size());
    for (size_t i = 0; i < ws->items.size(); ++i) {
        if (!ws->items[i].call) continue;
        auto col = int_window_column(blocks, *ws->items[i].call, parallel);
        if (!col) return std::unexpected(col.error());
        if (!*col) return decline_road();
        windows[i] = std::move(**col);
    }
    const size_t n = blocks.rows();
    // starts[b] is the output row of block b's first row. Sizes 3 and 2 give 0, 3, 5, so row 1 of
    // block 1 is output row 4. The last entry equals the row count.
    std::vector<size_t> starts(blocks.sizes.size() + 1, 0);
    for (size_t b = 0; b < blocks.sizes.size(); ++b) starts[b + 1] = starts[b] + blocks.sizes[b];
    std::vector<Row> rows(n);
    // Stored columns are read by the index i within the block, window columns by the table-wide
    // row r. Each block writes only its own range of the presized rows, so blocks can be filled in
    // any order or at the same time.
    auto fill_block = [&](size_t b) {
        for (size_t i = 0; i < blocks.sizes[b]; ++i) {
            const size_t r = starts[b] + i;
            Row& row = rows[r];
            row.reserve(ws->items.size());
            for (size_t k = 0; k < ws->items.size(); ++k) {
                if (const auto& c = ws->items[k].column) {
                    const IntColumn& src = blocks.blocks[b][*c];
                    row.push_back(int_value(src.values[i], src.null[i] != 0));
                } else {
                    row.push_back(int_value(windows[k].values[r], windows[k].null[r] != 0));
                }
            }
        }
    };
    // The work is divided by block, so a single block would gain nothing from the parallel loop.
    if (parallel && n >= kParallelRowBuild && blocks.sizes.size() > 1) tbb::parallel_for(size_t{0}, blocks.sizes.size(), fill_block);
    else
        for (size_t b = 0; b < blocks.sizes.size(); ++b) fill_block(b);
    return std::optional<QueryOutcome>(QueryOutcome::make_rows(std::move(ws->names), std::move(ws->types), std::move(rows)));
}

// MIN, MAX, COUNT and SUM calls over a derived window SELECT, each folded from the derived
// column's values; COUNT(*) counts its rows.
RoadOutcome run_aggregates(TableAccess& db, const SelectStmt& s, std::span<const Value> params) {
    const parser::TableRef& ref = *s.from;
    // LIMIT and OFFSET of the outer SELECT are not refused here; they are applied to the finished
    // row at the end. The other clauses would change which rows are folded or how they are
    // grouped, and decline.
    if (!ref.subquery || ref.lateral || !s.joins.empty() || s.filter || !s.group_by.empty() || s.having ||
        s.distinct || !s.distinct_on.empty() || !s.order_by.empty())
        return decline_road();
    const parser::SelectQuery& q = *ref.subquery;
    if (!q.order_by.empty() || q.limit || q.offset || !q.ctes.empty() || q.for_update) return decline_road();
    // Null when the derived query's body is something other than a single SELECT, which declines.
    const auto* inner = std::get_if<parser::Box<SelectStmt>>(&q.body.node);
    if (inner == nullptr) return decline_road();
    auto ws = analyse(db, **inner);
    if (!ws) return decline_road();
    const std::string binding = ref.alias ? *ref.alias : ref.name;
    auto names = apply_column_aliases(ws->names, ref.alias_columns, binding);
    if (!names) return decline_road();
    InputColumns derived;
    for (size_t i = 0; i < names->size(); ++i) {
        const uint8_t t = ws->types[i];
        // Column i of derived is item i of the inner SELECT, so a bound column position further
        // down is used directly as an index into ws->items. An item without an inferred type is
        // taken as INT, the type the road reads.
        derived.push_back({binding, (*names)[i], t < kNoTypeCode ? static_cast<SqlType>(t) : SqlType::Int});
    }
    auto items = expand_projection(s.projection, derived);
    if (!items) return decline_road();
    struct Call {
        parser::AggFunc func;
        std::optional<size_t> item;  // none: COUNT(*)
    };
    std::vector<Call> calls;
    std::vector<std::string> out_names;
    std::vector<uint8_t> out_types;
    for (const ProjectionItem& it : *items) {
        auto b = bind_expr(it.expr, derived);
        if (!b) return decline_road();
        const auto* a = b->as<PlanExpr::Aggregate>();
        // Each outer item must be an aggregate call by itself, so SUM(x) + 1 declines. DISTINCT
        // declines too, since a fold's count, minimum, maximum and sum do not tell which values
        // repeat.
        if (a == nullptr || a->distinct) return decline_road();
        Call c{a->func, std::nullopt};
        switch (a->func) {
            case parser::AggFunc::Count:
            case parser::AggFunc::Sum:
            case parser::AggFunc::Min:
            case parser::AggFunc::Max: break;
            default: return decline_road();
        }
        if (a->arg) {
            const auto* col = a->arg->as<PlanExpr::Col>();
            if (col == nullptr || col->pos >= ws->items.size()) return decline_road();
            c.item = col->pos;
        } else if (a->func != parser::AggFunc::Count) {
            return decline_road();
        }
        calls.push_back(c);
        out_names.push_back(it.name);
        auto t = infer_expr_type(it.expr, derived);
        out_types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }
    // Passing false leaves out the window columns and output rows, as the calls are folded and
    // only one row is built.
    const uint64_t bytes = road_bytes(*ws, db.row_count(ws->table).value_or(0), false);
    if (bytes > statement_memory_limit()) return std::unexpected(statement_memory_error());
    const WindowBudgetHold hold(WindowBudget::process(), bytes);
    auto read = read_int_columns(db, ws->table, ws->positions);
    if (!read) return std::unexpected(read.error());
    if (!*read) return decline_road();
    const IntBlocks& blocks = **read;
    const bool parallel = parallel_reads_enabled();
    // One fold per inner item, made at first use and shared: SUM(x) and MAX(x) over the same item
    // fold it once. Items that no call names are never computed.
    std::vector<std::optional<IntFold>> folds(ws->items.size());
    for (const Call& c : calls) {
        if (!c.item || folds[*c.item]) continue;
        const WindowItem& it = ws->items[*c.item];
        if (it.column) {
            folds[*c.item] = fold_int_column(blocks, *it.column, parallel);
        } else {
            auto fold = fold_int_window(blocks, *it.call, parallel);
            if (!fold) return std::unexpected(fold.error());
            if (!*fold) return decline_road();
            folds[*c.item] = std::move(*fold);
        }
    }
    Row row;
    for (const Call& c : calls) {
        if (!c.item) {
            // The inner SELECT keeps every table row, so the block row count is the answer and no
            // fold is needed.
            row.push_back(Value::integer(static_cast<int64_t>(blocks.rows())));
            continue;
        }
        const IntFold& f = *folds[*c.item];
        switch (c.func) {
            case parser::AggFunc::Count: row.push_back(Value::integer(static_cast<int64_t>(f.count))); break;
            // With no value to fold, f.have is false and MIN, MAX and SUM answer NULL, while COUNT
            // answers its count.
            case parser::AggFunc::Min: row.push_back(int_value(f.min, !f.have)); break;
            case parser::AggFunc::Max: row.push_back(int_value(f.max, !f.have)); break;
            // This is SUM, the one function left of the four accepted when the calls were
            // collected.
            default: {
                if (!f.have) {
                    row.emplace_back();
                    break;
                }
                auto sum = f.exact_sum();
                // When there is no exact sum to give, the whole statement is declined and the
                // cells already in row are dropped with it.
                if (!sum) return decline_road();
                row.push_back(Value::integer(*sum));
                break;
            }
        }
    }
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    // There is one row at this point, so LIMIT 0 or OFFSET 1 leaves an empty result under the same
    // names and types.
    auto finished = apply_offset_limit(std::move(rows), s.offset, s.limit, params);
    if (!finished) return std::unexpected(finished.error());
    return std::optional<QueryOutcome>(
        QueryOutcome::make_rows(std::move(out_names), std::move(out_types), std::move(*finished)));
}

}  // namespace

// The positions in the answer index scope. They are not block columns, so a caller that reads only
// some of the columns has to map them, as analyse does.
std::optional<IntWindowCall> int_window_call(const PlanExpr::Window& w, const InputColumns& scope) {
    return int_call(w, scope);
}

// Takes effect for the calling thread alone and lasts until it is set again.
void set_window_road(bool enabled) { t_window_road_enabled = enabled; }
bool window_road_enabled() { return t_window_road_enabled; }

SqlResult<std::optional<QueryOutcome>> run_window_road(TableAccess& db, const SelectStmt& s,
                                                       std::span<const Value> params) {
    // Both paths below dereference s.from, so a SELECT without FROM is declined here. A derived
    // table goes to the folds and a named one to the row builder.
    if (!t_window_road_enabled || !s.from) return decline_road();
    if (s.from->subquery) return run_aggregates(db, s, params);
    return run_rows(db, s);
}

}  // namespace sql::executor
