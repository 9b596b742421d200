/*
 * Answers aggregate statements by folding rows into group accumulators while tables are read, for
 * one table or for two tables under an inner equi-join. Each plan first checks the statement's
 * shape, binds its expressions to column positions and sorts the select items into aggregate calls
 * and key repeats. It then fills an aggregation state, runs one of several reads over it, and has
 * `produce` turn the groups into output rows, where HAVING is applied. A result has three cases:
 * an error, an empty optional meaning the plan declined, or the answer. A read that reports it did
 * not serve is followed by the next one on the same state, so it must not have folded any row
 * before saying so.
 */
#include "sql/src/exec/agg/fused_aggregate.h"

#include <algorithm>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/exec/join/join_aggregate.h"
#include "sql/src/exec/memory.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/exec/agg/scan_aggregate.h"
#include "sql/src/exec/query/select.h"
#include "sql/src/storage/index_range.h"
#include "sql/src/exec/table_view.h"

namespace sql::executor {

namespace {

using parser::SelectStmt;
using parser::TableRef;
using Outcome = SqlResult<std::optional<QueryOutcome>>;

// One switch per thread, on at thread start; turning it off affects only statements run on the
// same thread.
thread_local bool t_fused_enabled = true;

// A keyed side with at most this many rows is left to the general stages, which answer such a
// selective join faster.
inline constexpr uint64_t kSelectiveRows = 8192;

// Declining is a success that holds an empty optional, so a caller has to test for an error first
// and for a value second.
Outcome decline() { return std::optional<QueryOutcome>(); }
Outcome fail(SqlError e) { return std::unexpected(std::move(e)); }

// Both tests must pass, because the plans evaluate these expressions with nothing but one row and
// the parameters at hand. `slots` is the number of parameters.
bool row_local(const PlanExpr& e, size_t slots) { return expr_is_row_local(e, slots) && !contains_subquery(e); }

// Scopes, key positions and keep lists below are all counted over this table, so a dropped column
// takes up no position in them.
Table live_table(Table def) { return def.has_dropped_columns() ? def.without_dropped_columns() : std::move(def); }

InputColumns table_scope(const Table& t, const std::string& binding) {
    InputColumns out;
    for (const Column& c : t.columns) out.push_back({binding, c.name, c.type});
    return out;
}

// An alias replaces the table name: after `FROM t AS a`, a column qualified with `t` does not
// match this binding.
std::string binding_of(const TableRef& r) { return r.alias ? *r.alias : r.name; }

// Results keep the input order and the first failure ends the call. The join plan depends on that
// order, since probe key i is compared with build key i.
SqlResult<std::vector<PlanExpr>> bind_exprs(std::span<const PlanExpr> exprs, const InputColumns& scope) {
    std::vector<PlanExpr> out;
    out.reserve(exprs.size());
    for (const PlanExpr& e : exprs) {
        auto b = bind_expr(e, scope);
        if (!b) return std::unexpected(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

// An empty list blocks nothing, so a statement without GROUP BY passes.
bool exprs_block_pushdown(std::span<const PlanExpr> exprs, size_t slots) {
    return std::any_of(exprs.begin(), exprs.end(), [&](const PlanExpr& e) { return !row_local(e, slots); });
}

// Table positions of the GROUP BY list when every expression is a bare INT, TEXT, BOOL or
// TIMESTAMP column: those keys are compared and hashed in place, without decoding.
std::optional<std::vector<size_t>> borrowable_key_columns(std::span<const PlanExpr> group_by, const InputColumns& scope) {
    // Entry i belongs to GROUP BY expression i, so the order and any repeats are kept. Without
    // GROUP BY the result is an empty list, not none; a single key of another type or form gives
    // none for the whole list.
    std::vector<size_t> out;
    for (const PlanExpr& g : group_by) {
        const auto* c = g.as<PlanExpr::Col>();
        if (c == nullptr || c->pos >= scope.size()) return std::nullopt;
        const SqlType t = scope[c->pos].type;
        if (t != SqlType::Int && t != SqlType::Text && t != SqlType::Bool && t != SqlType::Timestamp) return std::nullopt;
        out.push_back(c->pos);
    }
    return out;
}

// Adds the positions `e` reads to `list`; the list becomes none when `e` reads anything but
// columns, parameters and constants through functions and operators.
void note_column_refs(const PlanExpr& e, const InputColumns& scope, std::optional<std::vector<size_t>>& list) {
    // None is sticky: once one expression cannot be resolved to columns, later calls leave the
    // list alone and the caller falls back to a wider set of columns.
    if (!list) return;
    auto refs = referenced_columns(e, scope);
    if (!refs) {
        list.reset();
        return;
    }
    list->insert(list->end(), refs->begin(), refs->end());
}

// The ascending order matters as well as the uniqueness, because the join plan binary-searches one
// of these lists.
std::vector<size_t> sorted_unique(std::vector<size_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The fallback when the columns read are not known exactly: every column is kept.
std::vector<size_t> all_positions(size_t n) {
    std::vector<size_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

// The column = constant conjuncts of WHERE's top-level AND chain on one table's columns
// (qualified with its binding, or unqualified and naming one of its columns).
std::vector<std::pair<std::string, Value>> equality_keys_for_table(const PlanExpr& where, const std::string& binding,
                                                                   const Table& table, std::span<const Value> params) {
    std::vector<std::pair<std::string, Value>> out;
    // The AND tree is walked with an explicit stack. The right operand is pushed first so that the
    // left one is popped first, which keeps the written order: `a = 1 AND (b = 2 AND c = 3)`
    // yields a, b, c.
    std::vector<const PlanExpr*> stack{&where};
    std::vector<const PlanExpr*> conjuncts;
    while (!stack.empty()) {
        const PlanExpr* e = stack.back();
        stack.pop_back();
        if (const auto* b = e->as<PlanExpr::Binary>(); b && b->op == parser::BinOp::And) {
            stack.push_back(&*b->right);
            stack.push_back(&*b->left);
            continue;
        }
        // Anything that is not an AND stays whole. An OR is therefore not split and fails the
        // equality test below, so each key returned is a condition that WHERE as a whole requires.
        conjuncts.push_back(e);
    }
    // This works on the statement before binding, where a column is still a name (`Column`); bound
    // expressions carry a position (`Col`) instead.
    auto is_column = [&](const PlanExpr& e) -> const PlanExpr::Column* {
        const auto* c = e.as<PlanExpr::Column>();
        if (c == nullptr || (c->table && *c->table != binding)) return nullptr;
        for (const Column& col : table.columns)
            if (col.name == c->name) return c;
        return nullptr;
    };
    for (const PlanExpr* e : conjuncts) {
        const auto* b = e->as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) continue;
        // Both spellings count: `id = 5` matches here and `5 = id` in the second test, each giving
        // the pair (id, 5). Repeats are not merged, so `id = 1 AND id = 2` gives two entries for
        // id.
        if (const auto* c = is_column(*b->left)) {
            if (auto v = constant_operand(*b->right, params)) {
                out.emplace_back(c->name, std::move(*v));
                continue;
            }
        }
        if (const auto* c = is_column(*b->right)) {
            if (auto v = constant_operand(*b->left, params)) out.emplace_back(c->name, std::move(*v));
        }
    }
    return out;
}

// The select items as fused items: aggregate calls the accumulators fold, and repeats of GROUP
// BY expressions. Nothing (decline) for anything else.
std::optional<std::vector<AggItem>> classify_items(std::span<const PlanExpr> items, std::span<const PlanExpr> group_by,
                                                   const InputColumns& scope, size_t slots) {
    std::vector<AggItem> out;
    // Without at least one aggregate call the items are declined, even if each of them repeats a
    // GROUP BY expression.
    bool any_call = false;
    for (const PlanExpr& e : items) {
        AggItem it;
        // A DISTINCT aggregate does not enter this branch; it falls to the other one, which
        // refuses expressions that contain an aggregate.
        if (const auto* a = e.as<PlanExpr::Aggregate>(); a && !a->distinct) {
            if (a->func == parser::AggFunc::Mode) return std::nullopt;
            if (a->arg) {
                if (!row_local(*a->arg, slots) || expr_contains_aggregate(*a->arg)) return std::nullopt;
                // SUM and AVG are taken only over INT, DOUBLE and TIMESTAMP arguments. An argument
                // whose type cannot be inferred is declined like any other type.
                if (a->func == parser::AggFunc::Sum || a->func == parser::AggFunc::Avg) {
                    auto t = infer_expr_type(*a->arg, scope);
                    if (!t || (*t != SqlType::Int && *t != SqlType::Double && *t != SqlType::Timestamp))
                        return std::nullopt;
                }
                it.arg = *a->arg;
            } else if (a->func != parser::AggFunc::Count) {
                return std::nullopt;
            }
            it.kind = AggItem::Kind::Call;
            it.func = a->func;
            any_call = true;
        } else {
            // This refuses mixed items such as `sum(x) + 1`, and a plain column or constant in a
            // statement without GROUP BY.
            if (expr_contains_aggregate(e) || group_by.empty()) return std::nullopt;
            // Both lists were bound to the same scope by the caller, so they can be compared
            // directly. With `GROUP BY a, b`, the item `b` gets key index 1; a repeated key
            // resolves to its first occurrence.
            auto at = std::find(group_by.begin(), group_by.end(), e);
            if (at == group_by.end()) return std::nullopt;
            it.kind = AggItem::Kind::KeyRef;
            it.key_index = static_cast<size_t>(at - group_by.begin());
        }
        out.push_back(std::move(it));
    }
    if (exprs_block_pushdown(group_by, slots) || !any_call) return std::nullopt;
    return out;
}

// `names` and `types` run parallel to the select items. The output scope is filled only when there
// is a HAVING, and is read only to evaluate it.
struct OutputShape {
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    std::optional<PlanExpr> having;  // bound over the output columns
    InputColumns output_scope;        // one unqualified column per output column
};

// Output names and types of the expanded items, and HAVING bound over the output columns (so it
// may name output columns and aliases). False (decline) when HAVING does not bind there or
// cannot be evaluated over one output row.
bool output_shape(const std::vector<ProjectionItem>& items, const InputColumns& scope, const SelectStmt& s,
                  size_t slots, OutputShape& out) {
    for (const auto& it : items) {
        out.names.push_back(it.name);
        auto t = infer_expr_type(it.expr, scope);
        // A type that cannot be inferred does not stop the plan; the column is reported with
        // `kNoTypeCode`.
        out.types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }
    if (!s.having) return true;
    if (!row_local(*s.having, slots)) return false;
    InputColumns& cols = out.output_scope;
    for (size_t i = 0; i < out.names.size(); ++i)
        cols.push_back({"", out.names[i], out.types[i] < kNoTypeCode ? static_cast<SqlType>(out.types[i]) : SqlType::Blob});
    // For `SELECT count(*) AS n ... HAVING n > 5`, `n` binds to output column 0. A HAVING that
    // names an input column missing from the output does not bind, and the plan declines.
    auto b = bind_expr(*s.having, cols);
    if (!b) return false;
    out.having = std::move(*b);
    return true;
}

// One output row per group in group-table order; HAVING keeps the rows where it is BOOL true.
Outcome produce(std::vector<ScanGroup>& groups, std::span<const AggItem> items, OutputShape& shape,
                std::span<const Value> params) {
    // Whichever road built the group table (one pass, parallel runs merged, the join probe), it
    // and the rows made from it count against the statement's memory bound.
    MemoryTally held, answer;
    // The whole group table is charged before the first output row is made, so a table over the
    // bound fails here.
    for (const ScanGroup& g : groups)
        if (auto m = held.add(group_bytes(g)); !m) return fail(m.error());
    std::vector<Row> rows;
    rows.reserve(groups.size());
    // Each group's states are moved out while its row is built, which uses up the group table; it
    // cannot be produced from twice.
    for (ScanGroup& g : groups) {
        Row row = finish_group_states(std::move(g.states), items, g.key);
        if (shape.having) {
            auto v = eval_expr(*shape.having, shape.output_scope, row, params);
            if (!v) return fail(v.error());
            // NULL is not of kind Bool, so a HAVING that yields NULL drops the row just as false
            // does. Dropped rows are left out of the answer's memory charge.
            if (v->kind() != Value::Kind::Bool || !v->as_bool()) continue;
        }
        if (auto m = answer.add_row(row); !m) return fail(m.error());
        rows.push_back(std::move(row));
    }
    // The group table goes with this call; the answer's rows carry their charge on.
    auto out = QueryOutcome::make_rows(std::move(shape.names), std::move(shape.types), std::move(rows));
    charge_rows(out, std::move(answer));
    return std::optional<QueryOutcome>(std::move(out));
}

// An index range may serve the read only when its bound compares with the column's values as
// the filter does: a number against a numeric column, else a value of the column's own kind.
bool bound_fits(const KeyBound& b, SqlType t) {
    // An open end fits any column, so `x > 5` is judged by its lower bound alone.
    if (b.kind == KeyBound::Kind::Unbounded) return true;
    using VK = Value::Kind;
    const VK k = b.value.kind();
    const bool numeric_col = t == SqlType::Int || t == SqlType::Double || t == SqlType::Decimal;
    // The numeric kinds may be mixed: an INT bound fits a DOUBLE column, while a TEXT bound on an
    // INT column does not.
    if (numeric_col) return k == VK::Int || k == VK::Double || k == VK::Decimal;
    switch (t) {
        case SqlType::Text: return k == VK::Text;
        case SqlType::Bool: return k == VK::Bool;
        case SqlType::Timestamp: return k == VK::Timestamp;
        case SqlType::Blob: return k == VK::Bytes;
        default: return false;
    }
}

// An unbounded end leaves the switch and becomes `none`, the open end of a range.
RangeBound fused_range_bound(const KeyBound& b) {
    switch (b.kind) {
        case KeyBound::Kind::Inclusive: return RangeBound::inclusive(b.value);
        case KeyBound::Kind::Exclusive: return RangeBound::exclusive(b.value);
        case KeyBound::Kind::Unbounded: break;
    }
    return RangeBound::none();
}

// The table read of the single-table plan: key lookup, index range, stored cells, chunks; the
// first that serves ends the search. Inside a transaction only its own view's scan shows its
// writes, so it scans, unless it has written nothing to the table (its rows are the committed ones).
SqlResult<void> read_into(TableAccess& db, const SelectStmt& s, const Table& live, const std::string& binding,
                          ScanAggregation& agg, std::span<const Value> params) {
    const bool in_tx = active_transaction_view() != nullptr;
    const bool committed_rows = reads_committed_rows(live.name);
    // Shared by the key lookup and the index range. The row id is not needed, and an error from
    // folding a row is passed back to end the read.
    auto visit_row = [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
        if (auto r = accumulate_group_row(agg, row, ValueKeyColumns(row)); !r) return std::unexpected(r.error());
        return ScanStep::Continue;
    };
    if (s.filter && committed_rows) {
        auto keys = equality_keys_for_table(*s.filter, binding, live, params);
        if (!keys.empty()) {
            auto found = db.collect_rows(live.name, keys);
            if (!found) return std::unexpected(found.error());
            // An empty optional means the lookup could not serve these keys and the search goes
            // on. A lookup that served but matched no row also ends the read, leaving the groups
            // as they were set up.
            if (*found) {
                for (const auto& [id, row] : **found)
                    if (auto r = visit_row(id, row); !r) return std::unexpected(r.error());
                return {};
            }
        }
        for (const ColumnBound& b : extract_column_bounds(*s.filter, binding, params, live)) {
            auto col = std::find_if(live.columns.begin(), live.columns.end(),
                                    [&](const Column& c) { return c.name == b.column; });
            // A bound whose kind does not suit the column rules out only that column's range; the
            // loop goes on to the next bounded column.
            if (col == live.columns.end() || !bound_fits(b.lower, col->type) || !bound_fits(b.upper, col->type))
                continue;
            auto served = db.index_range_rows(live.name, b.column, fused_range_bound(b.lower), fused_range_bound(b.upper), nullptr,
                                              false, visit_row);
            // The next read starts only on a plain false. Rows already folded would be counted a
            // second time, so false has to mean that `visit_row` saw none.
            if (!served) return std::unexpected(served.error());
            if (*served) {
                db.count_index_scan();
                return {};
            }
        }
    }
    // Collects the columns whose values must be decoded: those read by WHERE, by aggregate
    // arguments and by keys that cannot be borrowed. For `SELECT k, sum(v) FROM t WHERE w > 1
    // GROUP BY k` with an INT `k`, that is v and w.
    std::optional<std::vector<size_t>> needed = std::vector<size_t>{};
    if (agg.where) note_column_refs(*agg.where, agg.scope, needed);
    for (const AggItem& it : agg.items)
        if (it.arg) note_column_refs(*it.arg, agg.scope, needed);
    if (!agg.key_columns)
        for (const PlanExpr& g : agg.group_by) note_column_refs(g, agg.scope, needed);
    std::vector<std::string> names;
    for (const Column& c : live.columns) names.push_back(c.name);
    // The columns the statement mentions by name. They stand in when the exact list is none, and
    // they are what the final scan reads.
    const std::vector<size_t> used = used_column_positions(collect_used_column_names(s), binding, names);
    const std::vector<size_t> decode = needed ? sorted_unique(std::move(*needed)) : used;
    std::vector<size_t> cells = decode;
    // Borrowed keys are compared in their stored form but still have to be fetched, so they join
    // `cells` and not `decode`. In the example above, `cells` holds k, v and w.
    if (agg.key_columns) cells.insert(cells.end(), agg.key_columns->begin(), agg.key_columns->end());
    cells = sorted_unique(std::move(cells));
    if (!in_tx && parallel_reads_enabled()) {
        auto served = parallel_scan_aggregation(db, live.name, cells, agg);
        if (!served) return std::unexpected(served.error());
        if (*served) return {};
    }
    if (!in_tx) {
        StoredRowAccumulator acc(agg, decode, live.columns.size());
        // `std::ref` lets the scan call this very accumulator, so its state carries over from row
        // to row rather than living in a copy.
        auto served = db.scan_table_cells(live.name, cells, std::ref(acc));
        if (!served) return std::unexpected(served.error());
        if (*served) return {};
    }
    // The last resort, and the only scan used inside a transaction. It has no "not served" answer,
    // so its result is the result of the read.
    return visible_table_scan(db, live.name, used,
                              [&](std::span<const Value> row) { return accumulate_value_row(agg, row); });
}

}  // namespace

void set_fused_aggregation(bool enabled) { t_fused_enabled = enabled; }
bool fused_aggregation_enabled() { return t_fused_enabled; }

SqlResult<std::optional<QueryOutcome>> run_fused_aggregation(TableAccess& db, const SelectStmt& s,
                                                             std::span<const Value> params) {
    // Only this entry point looks at the switch; the two plan functions run regardless when called
    // directly.
    if (!t_fused_enabled) return decline();
    // Both plans need a select item that is a plain aggregate call; most statements have none and
    // leave here before any catalog read.
    const bool any_call = std::any_of(s.projection.begin(), s.projection.end(), [](const parser::SelectItem& it) {
        // The kind is tested before `expr` is touched, so items of other kinds, such as a star, do
        // not count. Only the top node is examined: `sum(x) + 1` does not qualify either.
        const auto* a = it.kind == parser::SelectItem::Kind::Expr ? it.expr.as<PlanExpr::Aggregate>() : nullptr;
        return a != nullptr && !a->distinct;
    });
    if (!any_call) return decline();
    auto single = run_fused_scan_aggregation(db, s, params);
    // An error or an answer from the one-table plan is final; only a decline lets the join plan
    // try.
    if (!single || *single) return single;
    return run_fused_join_aggregation(db, s, params);
}

SqlResult<std::optional<QueryOutcome>> run_fused_scan_aggregation(TableAccess& db, const SelectStmt& s,
                                                                  std::span<const Value> params) {
    // Ordering, limits and DISTINCT have no step in this plan, so a statement that uses them is
    // declined before the catalog is read.
    if (!s.from || s.from->subquery || s.from->lateral || !s.joins.empty() || !s.order_by.empty() || s.limit ||
        s.offset || s.distinct || !s.distinct_on.empty())
        return decline();
    const TableRef& from = *s.from;
    auto def = visible_table_def(db, from.name);
    if (!def) return decline();
    const Table live = live_table(std::move(*def));
    const std::string binding = binding_of(from);
    const size_t slots = params.size();
    ScanAggregation agg;
    agg.scope = table_scope(live, binding);
    agg.params = params;
    auto items = expand_projection(s.projection, agg.scope);
    if (!items) return fail(items.error());
    if (items->empty()) return decline();
    auto group_by = bind_exprs(s.group_by, agg.scope);
    if (!group_by) return fail(group_by.error());
    std::vector<PlanExpr> bound_items;
    for (const auto& it : *items) {
        auto b = bind_expr(it.expr, agg.scope);
        if (!b) return fail(b.error());
        bound_items.push_back(std::move(*b));
    }
    auto classified = classify_items(bound_items, *group_by, agg.scope, slots);
    if (!classified) return decline();
    if (s.filter) {
        auto b = bind_expr(*s.filter, agg.scope);
        // A WHERE that does not bind fails the statement here, whereas the join plan declines in
        // the same situation.
        if (!b) return fail(b.error());
        if (!row_local(*b, slots) || expr_contains_aggregate(*b)) return decline();
        agg.where = std::move(*b);
    }
    // `HAVING count(*) > 5` is declined, because HAVING is evaluated on finished output rows,
    // where no accumulator is left to ask.
    if (s.having && expr_contains_aggregate(*s.having)) return decline();
    OutputShape shape;
    if (!output_shape(*items, agg.scope, s, slots, shape)) return decline();

    agg.items = std::move(*classified);
    agg.group_by = std::move(*group_by);
    agg.key_columns = borrowable_key_columns(agg.group_by, agg.scope);
    agg.scratch_key.reserve(agg.group_by.size());
    // An ungrouped aggregate starts with one group under the empty key, so a table without
    // matching rows still yields one row, with a count of 0. With GROUP BY, no rows means no
    // groups and an empty answer. The items are set before the group is added.
    if (agg.group_by.empty()) agg.add_group({});
    if (agg.where) agg.compiled_filter = pushdown_predicates(*agg.where, params);
    if (auto r = read_into(db, s, live, binding, agg, params); !r) return fail(r.error());
    return produce(agg.groups, agg.items, shape, params);
}

SqlResult<std::optional<QueryOutcome>> run_fused_join_aggregation(TableAccess& db, const SelectStmt& s,
                                                                  std::span<const Value> params) {
    if (!s.from || s.from->subquery || s.from->lateral || s.joins.size() != 1 || !s.order_by.empty() || s.limit ||
        s.offset || s.distinct || !s.distinct_on.empty())
        return decline();
    const parser::Join& join = s.joins[0];
    if (join.table.subquery || join.table.lateral || join.kind != parser::JoinKind::Inner) return decline();
    const TableRef& from = *s.from;
    const std::string from_binding = binding_of(from);
    const std::string join_binding = binding_of(join.table);
    // Column names are assigned to a side by binding, so two sides with the same binding could not
    // be told apart. A self-join qualifies only when an alias separates them.
    if (from_binding == join_binding) return decline();
    auto from_def = visible_table_def(db, from.name);
    auto join_def = visible_table_def(db, join.table.name);
    if (!from_def || !join_def) return decline();
    const Table from_live = live_table(std::move(*from_def));
    const Table join_live = live_table(std::move(*join_def));
    const bool in_tx = active_transaction_view() != nullptr;
    const size_t slots = params.size();

    // Side choice: a side that WHERE keys alone is read through its keys as the build side;
    // otherwise the smaller table is built (the FROM table only when strictly smaller).
    bool build_is_from = false;
    // The counts are compared only if both sides or neither have keys. With 500 FROM rows and 2000
    // joined rows, FROM is built; at 500 each, or when a count is not available, the joined table
    // is. Inside a transaction the counts are not asked for and the joined table is built.
    const bool from_keyed = s.filter && !equality_keys_for_table(*s.filter, from_binding, from_live, params).empty();
    const bool join_keyed = s.filter && !equality_keys_for_table(*s.filter, join_binding, join_live, params).empty();
    if (from_keyed && !join_keyed) {
        build_is_from = true;
    } else if (join_keyed && !from_keyed) {
        build_is_from = false;
    } else if (!in_tx) {
        auto nf = db.row_count(from_live.name);
        auto nj = db.row_count(join_live.name);
        build_is_from = nf && nj && *nf < *nj;
    }
    const Table& probe_live = build_is_from ? join_live : from_live;
    const Table& build_live = build_is_from ? from_live : join_live;
    const std::string& probe_binding = build_is_from ? join_binding : from_binding;
    const std::string& build_binding = build_is_from ? from_binding : join_binding;

    if (s.filter && !in_tx) {
        // The probe side has keys only when both sides do, since a side that is keyed alone became
        // the build side. The rows found serve just to measure selectivity: 8192 or fewer decline,
        // and with 8193 the plan goes on and scans the probe table.
        auto keys = equality_keys_for_table(*s.filter, probe_binding, probe_live, params);
        if (!keys.empty()) {
            auto found = db.collect_rows(probe_live.name, keys);
            if (!found) return fail(found.error());
            if (*found && (*found)->size() <= kSelectiveRows) return decline();
        }
    }

    const InputColumns probe_scope = table_scope(probe_live, probe_binding);
    const InputColumns build_scope = table_scope(build_live, build_binding);
    // Combined positions put the probe side first: below P is a probe column, from P on a build
    // column. With 3 probe and 2 build columns, P is 3 and the second build column is position 4.
    InputColumns combined = probe_scope;
    combined.insert(combined.end(), build_scope.begin(), build_scope.end());
    const size_t P = probe_scope.size();
    auto reads_probe_only = [&](const std::vector<size_t>& r) {
        // An expression that reads no column belongs to neither side, which is why an ON condition
        // comparing two constants is declined.
        return !r.empty() && std::all_of(r.begin(), r.end(), [&](size_t p) { return p < P; });
    };
    auto reads_build_only = [&](const std::vector<size_t>& r) {
        return !r.empty() && std::all_of(r.begin(), r.end(), [&](size_t p) { return p >= P; });
    };

    // ON: every conjunct must compare an expression of one side with one of the other.
    std::vector<const PlanExpr*> on_conjuncts;
    and_conjuncts(join.on, on_conjuncts);
    std::vector<PlanExpr> probe_key_exprs, build_key_exprs;
    for (const PlanExpr* c : on_conjuncts) {
        const auto* b = c->as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) return decline();
        if (!row_local(*b->left, slots) || !row_local(*b->right, slots)) return decline();
        auto lb = bind_expr(*b->left, combined);
        auto rb = bind_expr(*b->right, combined);
        if (!lb || !rb) return decline();
        auto lr = referenced_columns(*lb, combined);
        auto rr = referenced_columns(*rb, combined);
        if (!lr || !rr) return decline();
        if (reads_probe_only(*lr) && reads_build_only(*rr)) {
            // The unbound expressions are stored, because each is bound again later to its own
            // side's scope, where build positions differ from the combined ones. Pushing to both
            // lists together keeps each pair at the same index.
            probe_key_exprs.push_back(*b->left);
            build_key_exprs.push_back(*b->right);
        } else if (reads_build_only(*lr) && reads_probe_only(*rr)) {
            probe_key_exprs.push_back(*b->right);
            build_key_exprs.push_back(*b->left);
        } else {
            return decline();
        }
    }
    if (probe_key_exprs.empty()) return decline();

    // `*` lists the FROM table's columns before the joined table's, whichever side is probed.
    InputColumns written = table_scope(from_live, from_binding);
    {
        InputColumns j = table_scope(join_live, join_binding);
        written.insert(written.end(), j.begin(), j.end());
    }
    auto items = expand_projection(s.projection, written);
    if (!items) return fail(items.error());
    if (items->empty()) return decline();
    auto group_by = bind_exprs(s.group_by, combined);
    if (!group_by) return fail(group_by.error());
    std::vector<PlanExpr> bound_items;
    for (const auto& it : *items) {
        // The items were expanded in FROM-then-join order but are bound to the combined scope, so
        // they keep the written output order while their positions follow probe-then-build.
        auto b = bind_expr(it.expr, combined);
        if (!b) return fail(b.error());
        bound_items.push_back(std::move(*b));
    }
    auto classified = classify_items(bound_items, *group_by, combined, slots);
    if (!classified) return decline();
    if (s.having && expr_contains_aggregate(*s.having)) return decline();

    // WHERE: each conjunct filters one side before the pairs are formed.
    std::optional<PlanExpr> probe_filter, build_filter;
    if (s.filter) {
        std::vector<const PlanExpr*> conjuncts;
        and_conjuncts(*s.filter, conjuncts);
        auto and_into = [](std::optional<PlanExpr>& acc, PlanExpr e) {
            acc = acc ? PlanExpr::binary(parser::BinOp::And, std::move(*acc), std::move(e)) : std::move(e);
        };
        for (const PlanExpr* c : conjuncts) {
            if (!row_local(*c, slots) || expr_contains_aggregate(*c)) return decline();
            auto b = bind_expr(*c, combined);
            if (!b) return decline();
            auto refs = referenced_columns(*b, combined);
            if (!refs) return decline();
            // A conjunct without columns, such as a test on a parameter alone, goes to the probe
            // filter. Combined positions below P equal the probe table's own, so this bound form
            // works unchanged on probe rows.
            if (refs->empty() || reads_probe_only(*refs)) {
                and_into(probe_filter, std::move(*b));
            } else if (reads_build_only(*refs)) {
                // Build rows are filtered before any pair exists, so the conjunct is bound again
                // to the build table's own positions, which are lower by P.
                auto bb = bind_expr(*c, build_scope);
                if (!bb) return decline();
                and_into(build_filter, std::move(*bb));
            } else {
                // A condition that reads both sides could only be tested on a finished pair, and
                // this plan has no step for that.
                return decline();
            }
        }
    }
    OutputShape shape;
    if (!output_shape(*items, written, s, slots, shape)) return decline();

    // The columns each side hands over.
    std::optional<std::vector<size_t>> keep = std::vector<size_t>{};
    for (const AggItem& it : *classified)
        if (it.arg) note_column_refs(*it.arg, combined, keep);
    for (const PlanExpr& g : *group_by) note_column_refs(g, combined, keep);
    const std::vector<size_t> combined_keep = keep ? sorted_unique(std::move(*keep)) : all_positions(combined.size());
    auto probe_keys = bind_exprs(probe_key_exprs, probe_scope);
    if (!probe_keys) return fail(probe_keys.error());

    std::optional<std::vector<size_t>> pk = std::vector<size_t>{};
    for (size_t p : combined_keep)
        if (p < P) pk->push_back(p);
    for (const PlanExpr& k : *probe_keys) note_column_refs(k, probe_scope, pk);
    if (probe_filter) note_column_refs(*probe_filter, combined, pk);
    const std::vector<size_t> probe_keep = pk ? sorted_unique(std::move(*pk)) : all_positions(P);

    // Build positions are kept relative to the build table, hence the subtraction of P. Join keys
    // must be included, because they are bound to the narrowed rows later on.
    std::optional<std::vector<size_t>> bk = std::vector<size_t>{};
    for (size_t p : combined_keep)
        if (p >= P) bk->push_back(p - P);
    for (const PlanExpr& k : build_key_exprs) {
        auto b = bind_expr(k, build_scope);
        if (!b) return decline();
        note_column_refs(*b, build_scope, bk);
    }
    if (build_filter) note_column_refs(*build_filter, build_scope, bk);
    const std::vector<size_t> build_keep = bk ? sorted_unique(std::move(*bk)) : all_positions(build_scope.size());

    // Build rows: through WHERE's keys on the build side when an index serves them, else a
    // filtered read.
    JoinAggregation agg;
    agg.build_rows = BuildRows(build_keep.size());
    // Takes a full build row, filters it and stores only the `build_keep` columns. It returns true
    // for a dropped row too; only an evaluation error stops the caller.
    auto take = [&](std::span<const Value> row) -> SqlResult<bool> {
        if (build_filter) {
            auto v = eval_expr(*build_filter, build_scope, row, params);
            if (!v) return std::unexpected(v.error());
            if (v->kind() != Value::Kind::Bool || !v->as_bool()) return true;
        }
        agg.build_rows.append(row, build_keep);
        return true;
    };
    bool built = false;
    // Inside a transaction the key lookup is skipped and the build rows come from
    // `read_build_rows`.
    if (s.filter && !in_tx) {
        auto keys = equality_keys_for_table(*s.filter, build_binding, build_live, params);
        if (!keys.empty()) {
            auto found = db.collect_rows(build_live.name, keys);
            if (!found) return fail(found.error());
            if (*found) {
                for (const auto& [id, row] : **found)
                    if (auto r = take(row); !r) return fail(r.error());
                // Counted after the filter has run, so many key matches can still end in a
                // decline. The buffer is local to this call, and nothing of it reaches the general
                // stages.
                if (agg.build_rows.count() <= kSelectiveRows) return decline();
                built = true;
            }
        }
    }
    if (!built) {
        auto rows = read_build_rows(db, build_live.name, build_filter ? &*build_filter : nullptr, build_scope, build_keep,
                                    build_keep, params);
        if (!rows) return fail(rows.error());
        agg.build_rows = std::move(*rows);
    }
    // Row indexes in the build buffer have to stay below the 32-bit signed limit; a larger buffer
    // is declined before it is partitioned.
    if (agg.build_rows.index_end() >= static_cast<size_t>(INT32_MAX)) return decline();

    // Buffered rows hold only the kept columns, so the keys are bound to a matching narrow scope.
    // With `build_keep` {0, 3}, table column 3 is position 1 here.
    InputColumns kept_scope;
    for (size_t p : build_keep) kept_scope.push_back(build_scope[p]);
    auto build_keys = bind_exprs(build_key_exprs, kept_scope);
    if (!build_keys) return fail(build_keys.error());
    auto partition = group_rows_by_key(*build_keys, kept_scope, params, agg.build_rows);
    if (!partition) return fail(partition.error());

    agg.where = std::move(probe_filter);
    if (agg.where) agg.compiled_filter = pushdown_predicates(*agg.where, params);
    agg.probe_scope = probe_scope;
    agg.params = params;
    // Set only for a single key that is a bare column, so that the probe can go by its position.
    // It has to be read before `probe_keys` is moved away below.
    if (probe_keys->size() == 1)
        if (const auto* c = (*probe_keys)[0].as<PlanExpr::Col>()) agg.probe_key_column = c->pos;
    agg.partition = std::move(*partition);
    agg.probe_keys = std::move(*probe_keys);
    for (size_t p : combined_keep) {
        if (p < P) {
            agg.probe_columns.push_back(p);
            continue;
        }
        // Translates a combined position into a slot of the buffered row. With P = 3,
        // `combined_keep` {1, 4} and `build_keep` {0, 1}, position 4 is build column 1 in slot 1,
        // giving the pair (4, 1). The search relies on `build_keep` being sorted, and a miss means
        // the two lists disagree.
        auto at = std::lower_bound(build_keep.begin(), build_keep.end(), p - P);
        if (at == build_keep.end() || *at != p - P)
            return fail(SqlError::make(SqlErrorKind::Evaluation, "used right columns were added to rkeep"));
        agg.build_columns.emplace_back(p, static_cast<size_t>(at - build_keep.begin()));
    }
    // Needs the width of the combined scope, so it comes before `combined` is moved into the
    // state.
    agg.set_build_columns(combined.size());
    agg.group_by = std::move(*group_by);
    agg.scratch_key.reserve(agg.group_by.size());
    agg.combined_scope = std::move(combined);
    agg.items = std::move(*classified);
    if (agg.group_by.empty()) agg.add_group({});
    // As in the one-table plan, the serial scan follows on the same groups if this one does not
    // serve, so not serving must leave them untouched.
    if (!in_tx && parallel_reads_enabled()) {
        auto served = parallel_join_aggregation(db, probe_live.name, P, probe_keep, agg);
        if (!served) return fail(served.error());
        if (*served) return produce(agg.groups, agg.items, shape, params);
    }
    // Only the `probe_keep` columns are asked for; each row is filtered, matched against the
    // partitioned build rows and folded in the callback, without storing the joined pairs.
    auto scanned = visible_table_scan(db, probe_live.name, probe_keep,
                                      [&](std::span<const Value> row) { return probe_and_aggregate_row(agg, row); });
    if (!scanned) return fail(scanned.error());
    return produce(agg.groups, agg.items, shape, params);
}

}  // namespace sql::executor
