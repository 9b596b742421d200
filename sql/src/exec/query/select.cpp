// The SELECT runner: FROM sources read into flat row lists (tables with only their used columns,
// views, derived tables), joins as index tuples over those lists, WHERE, the select list, ORDER
// BY, DISTINCT ON, DISTINCT, OFFSET and LIMIT.
#include <algorithm>
#include <numeric>
#include <set>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/query/correlated.h"
#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/agg/fused_aggregate.h"
#include "sql/src/exec/agg/group.h"
#include "sql/src/exec/agg/group_pipeline.h"
#include "sql/src/exec/window/window.h"
#include "sql/src/exec/window/column_road.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/exec/join/join_chain.h"
#include "sql/src/exec/join/join_limit.h"
#include "sql/src/exec/join/join_order.h"
#include "sql/src/exec/join/join_read.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/query/positions.h"
#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/exec/query/select.h"
#include "sql/src/exec/query/subquery.h"
#include "sql/src/exec/scan/topk.h"
#include "sql/src/exec/table_view.h"
#include "sql/src/exec/cancel.h"
#include "sql/src/exec/memory.h"

namespace sql::executor {

namespace {

using parser::SelectStmt;
using parser::TableRef;

SqlError select_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// The fused aggregation and window plans off for one statement on this thread, as they were after.
class ShortcutsOff {
  public:
    ShortcutsOff() : fused_(fused_aggregation_enabled()), window_(window_road_enabled()) {
        set_fused_aggregation(false);
        set_window_road(false);
    }
    ~ShortcutsOff() {
        set_fused_aggregation(fused_);
        set_window_road(window_);
    }
    ShortcutsOff(const ShortcutsOff&) = delete;
    ShortcutsOff& operator=(const ShortcutsOff&) = delete;

  private:
    bool fused_, window_;
};

thread_local uint32_t t_view_depth = 0;

struct DepthGuard {
    DepthGuard() { ++t_view_depth; }
    ~DepthGuard() { --t_view_depth; }
};

// One FROM source: its binding, its columns and its rows.
struct SourceRows {
    std::string binding;
    InputColumns columns;
    MaterializedSource rows;
};

struct SelectRowLess {
    bool operator()(const Row& a, const Row& b) const { return IndexKey::cmp_values(a, b) < 0; }
};

bool is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

// The rows of a derived table or view as a FROM source, counted against the statement's memory
// bound by the source from now on (a charge the rows carried is given back).
SqlResult<MaterializedSource> from_outcome(QueryOutcome&& q) {
    MaterializedSource m;
    m.width = q.columns.size();
    m.rows = q.rows.size();
    MemoryTally& held = m.held;
    uncharge_rows(q);
    for (const Row& r : q.rows)
        if (auto h = held.add(MemoryTally::value_bytes(r)); !h) return std::unexpected(h.error());
    m.values.reserve(m.width * m.rows);
    // Each row's own buffer is released once its values are moved, so the rows and the flat
    // copy are not both held whole.
    for (Row& r : q.rows) {
        for (size_t c = 0; c < m.width; ++c) m.values.push_back(c < r.size() ? std::move(r[c]) : Value());
        Row().swap(r);
    }
    std::vector<Row>().swap(q.rows);
    return m;
}

SqlResult<SourceRows> materialized_query(QueryOutcome q, const std::string& binding,
                                         const std::vector<std::string>& aliases) {
    auto names = apply_column_aliases(q.columns, aliases, binding);
    if (!names) return std::unexpected(names.error());
    SourceRows out;
    out.binding = binding;
    for (size_t i = 0; i < names->size(); ++i) {
        // A column the query could not type (VALUES, a NULL or a parameter in its select list)
        // has the type of the values it carries, the first non-NULL one deciding; with none it
        // is text, as PostgreSQL resolves an unknown column.
        SqlType t = SqlType::Text;
        bool known = i < q.types.size() && q.types[i] < kNoTypeCode;
        if (known) {
            t = static_cast<SqlType>(q.types[i]);
        } else {
            for (const Row& r : q.rows)
                if (i < r.size() && !r[i].is_null()) {
                    if (auto k = value_sql_type(r[i])) t = *k;
                    break;
                }
        }
        out.columns.push_back({binding, (*names)[i], t});
    }
    auto rows = from_outcome(std::move(q));
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
    return out;
}

// The column = constant conjuncts of the top-level AND chain for one binding.
void collect_equality_keys(const PlanExpr& where, const std::string& binding, std::span<const Value> params,
                           std::vector<std::pair<std::string, Value>>& out) {
    const auto* b = where.as<PlanExpr::Binary>();
    if (b == nullptr) return;
    if (b->op == parser::BinOp::And) {
        collect_equality_keys(*b->left, binding, params, out);
        collect_equality_keys(*b->right, binding, params, out);
        return;
    }
    if (b->op != parser::BinOp::Eq) return;
    auto try_side = [&](const PlanExpr& column, const PlanExpr& constant) {
        const auto* c = column.as<PlanExpr::Column>();
        if (c == nullptr || (c->table && *c->table != binding)) return false;
        auto v = constant_operand(constant, params);
        if (!v) return false;
        out.emplace_back(c->name, std::move(*v));
        return true;
    };
    if (!try_side(*b->left, *b->right)) try_side(*b->right, *b->left);
}

using TopK = TopKRequest;

// A table read with only the used columns; `filter` (bound over the table's full live scope)
// drops rows during the read, `cap` stops it once that many rows are held, and the read planner
// picks the road (key lookup, index range, top-k, scan).
SqlResult<SourceRows> read_table(TableAccess& db, const Table& live, const std::string& binding,
                                 const UsedColumns& used, const PlanExpr* filter, std::span<const Value> params,
                                 std::optional<uint64_t> cap,
                                 const std::vector<std::pair<std::string, Value>>* lookup_keys,
                                 const TopK* topk) {
    std::vector<std::string> names;
    for (const Column& c : live.columns) names.push_back(c.name);
    std::vector<size_t> keep = used_column_positions(used, binding, names);
    SourceRows out;
    out.binding = binding;
    for (size_t p : keep) out.columns.push_back({binding, live.columns[p].name, live.columns[p].type});
    std::vector<size_t> needed = keep;
    InputColumns full;
    for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
    auto need = [&](const PlanExpr& e) {
        if (auto refs = referenced_columns(e, full)) needed.insert(needed.end(), refs->begin(), refs->end());
        else for (size_t p = 0; p < live.columns.size(); ++p) needed.push_back(p);
    };
    if (filter) need(*filter);
    if (topk)
        for (const auto& k : topk->keys) need(k);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    SingleTableRead read;
    read.table = &live;
    read.scope = &full;
    read.kept = keep;
    read.needed = std::move(needed);
    read.filter = filter;
    read.keys = lookup_keys;
    read.early_stop = cap;
    read.top_k = topk;
    read.params = params;
    auto rows = read_single_table(db, read);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
    out.rows.width = keep.size();
    return out;
}

SqlResult<SourceRows> read_source(TableAccess& db, const TableRef& ref, const UsedColumns& used,
                                  const PlanExpr* filter, std::span<const Value> params, std::optional<uint64_t> cap,
                                  const PlanExpr* where = nullptr, const TopK* topk = nullptr) {
    const std::string binding = ref.alias ? *ref.alias : ref.name;
    if (ref.lateral) return std::unexpected(select_err(SqlErrorKind::Unsupported, "LATERAL"));
    if (ref.subquery) {
        // Its subqueries are prepared like a statement's: answered once, or marked correlated
        // to the derived table's own rows.
        parser::SelectQuery sub = *ref.subquery;
        if (auto p = prepare_query(db, sub, params, params.size()); !p) return std::unexpected(p.error());
        auto q = run_query(db, sub, params);
        if (!q) return std::unexpected(q.error());
        return materialized_query(std::move(*q), binding, ref.alias_columns);
    }
    if (auto def = visible_table_def(db, ref.name)) {
        Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
        std::vector<std::pair<std::string, Value>> keys;
        if (where) collect_equality_keys(*where, binding, params, keys);
        return read_table(db, live, binding, used, filter, params, cap, &keys, topk);
    }
    if (auto sql = db.view_sql(ref.name)) {
        auto q = expand_view(db, ref.name, *sql);
        if (!q) return std::unexpected(q.error());
        return materialized_query(std::move(*q), binding, ref.alias_columns);
    }
    return std::unexpected(select_err(SqlErrorKind::NoSuchTable, ref.name));
}

// A LATERAL derived table: run once per left tuple with the tuple's values of the columns it
// reads from earlier sources as extra parameters; its rows for a tuple are the candidates of
// that tuple only.
SqlResult<void> join_lateral(TableAccess& db, JoinedRowSet& set, InputColumns& cols, const parser::Join& j,
                             std::span<const Value> params) {
    const size_t stride = set.sources.size();
    const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
    BindingScope enclosing;
    for (const auto& c : cols) {
        auto it = std::find_if(enclosing.begin(), enclosing.end(), [&](const auto& b) { return b.name == c.qualifier; });
        if (it == enclosing.end()) it = enclosing.insert(enclosing.end(), ScopeBinding{c.qualifier, {}});
        it->columns.emplace_back(c.name, c.type);
    }
    parser::SelectQuery sub = *j.table.subquery;
    std::vector<PlanExpr> outer = collect_outer_references(db, sub, enclosing, params.size());
    std::vector<PlanExpr> bound_outer;
    for (const auto& o : outer) {
        auto b = bind_expr(o, cols);
        if (!b) return std::unexpected(b.error());
        bound_outer.push_back(std::move(*b));
    }
    const std::string binding = j.table.alias ? *j.table.alias : j.table.name;
    MaterializedSource rows;
    std::vector<std::pair<size_t, size_t>> ranges;
    std::optional<std::vector<std::string>> names;
    std::vector<uint8_t> types;
    MemoryTally& held = rows.held;  // the derived table's rows of every left tuple
    auto run_with = [&](std::vector<Value> extended) -> SqlResult<QueryOutcome> {
        parser::Statement st = parser::Query{sub};
        return db.run_statement(std::move(st), extended);
    };
    for (size_t t = 0; t < tuples; ++t) {
        std::span<const uint32_t> tuple(set.rows.data() + t * stride, stride);
        JoinedRowContext ctx(cols, set.sources_view(), set.map, tuple, params);
        std::vector<Value> extended(params.begin(), params.end());
        for (const auto& o : bound_outer) {
            auto v = eval(o, ctx);
            if (!v) return std::unexpected(v.error());
            extended.push_back(std::move(*v));
        }
        auto r = run_with(std::move(extended));
        if (!r) return std::unexpected(r.error());
        if (!names) {
            names = r->columns;
            types = r->types;
            rows.width = names->size();
        }
        const size_t start = rows.rows;
        for (Row& row : r->rows) {
            if (auto h = held.add_row(row); !h) return h;
            for (size_t c = 0; c < rows.width; ++c) rows.values.push_back(c < row.size() ? std::move(row[c]) : Value());
            ++rows.rows;
        }
        ranges.emplace_back(start, rows.rows);
    }
    if (!names) {
        // No left tuple: the columns come from one run with NULL for every outer value.
        std::vector<Value> extended(params.begin(), params.end());
        extended.resize(params.size() + outer.size());
        auto r = run_with(std::move(extended));
        if (!r) return std::unexpected(r.error());
        names = r->columns;
        types = r->types;
        rows.width = names->size();
    }
    auto aliased = apply_column_aliases(*names, j.table.alias_columns, binding);
    if (!aliased) return std::unexpected(aliased.error());
    if (rows.rows >= kAbsentRow)
        return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
    for (size_t i = 0; i < aliased->size(); ++i) {
        SqlType t = i < types.size() && types[i] < kNoTypeCode ? static_cast<SqlType>(types[i]) : SqlType::Blob;
        cols.push_back({binding, (*aliased)[i], t});
    }
    push_join_source(set, std::move(rows));
    auto on = bind_expr(j.on, cols);
    if (!on) return std::unexpected(on.error());
    const auto* lit = on->as<PlanExpr::Literal>();
    const bool always = lit && lit->value.kind() == Value::Kind::Bool && lit->value.as_bool();
    std::vector<uint32_t> out;
    std::vector<uint32_t> tuple(stride + 1);
    for (size_t t = 0; t < tuples; ++t) {
        std::copy_n(set.rows.begin() + static_cast<ptrdiff_t>(t * stride), stride, tuple.begin());
        bool any = false;
        for (size_t r = ranges[t].first; r < ranges[t].second; ++r) {
            tuple[stride] = static_cast<uint32_t>(r);
            if (!always) {
                JoinedRowContext ctx(cols, set.sources_view(), set.map, tuple, params);
                auto v = eval(*on, ctx);
                if (!v) return std::unexpected(v.error());
                if (!is_true(*v)) continue;
            }
            any = true;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
        if (!any && j.kind == parser::JoinKind::Left) {
            tuple[stride] = kAbsentRow;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
    }
    set.rows = std::move(out);
    set.rows_held.clear();
    return set.rows_held.add(set.rows.size() * sizeof(uint32_t));
}

bool holds_window(const PlanExpr& e) { return contains_window_call(e); }

bool select_is_aggregated(const SelectStmt& s, const std::vector<ProjectionItem>& items) {
    if (!s.group_by.empty()) return true;
    for (const auto& it : items)
        if (expr_contains_aggregate(it.expr)) return true;
    return s.having && expr_contains_aggregate(*s.having);
}

}  // namespace

bool expr_contains_aggregate(const PlanExpr& e) {
    bool found = false;
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                found = true;
            } else if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                found = (n.left && expr_contains_aggregate(*n.left)) || (n.right && expr_contains_aggregate(*n.right));
            } else if constexpr (std::is_same_v<N, PlanExpr::Unary> || std::is_same_v<N, PlanExpr::IsNull> ||
                                 std::is_same_v<N, PlanExpr::InSet>) {
                found = n.expr && expr_contains_aggregate(*n.expr);
            } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                for (const auto& a : n.args) found = found || expr_contains_aggregate(a);
            } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                found = n.expr && expr_contains_aggregate(*n.expr);
                for (const auto& a : n.list) found = found || expr_contains_aggregate(a);
            }
        },
        e.node);
    return found;
}

SqlResult<QueryOutcome> expand_view(TableAccess& db, const std::string& name, const std::string& sql) {
    DepthGuard depth;
    if (t_view_depth > kMaxViewDepth)
        return std::unexpected(select_err(SqlErrorKind::Evaluation, "view " + name + ": reference chain too deep (cycle?)"));
    auto parsed = parser::parse_sql(sql);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->size() != 1 || !std::holds_alternative<parser::Query>((*parsed)[0]))
        return std::unexpected(select_err(SqlErrorKind::CorruptStorage, "view " + name + " body is not a single SELECT"));
    auto r = db.run_statement(std::move((*parsed)[0]), {});
    if (!r) return std::unexpected(r.error());
    if (r->kind != QueryOutcome::Kind::Rows)
        return std::unexpected(select_err(SqlErrorKind::Unsupported, "a view body must be a single SELECT"));
    return r;
}

// SELECT COUNT(*), ... FROM a, b, ... (every join INNER ON TRUE, no WHERE, grouping, DISTINCT or
// window): one row of the product of the row counts, from the FROM rows already read and each
// join source read on its own. Nothing for any other statement.
static SqlResult<std::optional<QueryOutcome>> count_cross_join(TableAccess& db, const SelectStmt& s, const UsedColumns& used,
                                                        const JoinedRowSet& set, const InputColumns& cols,
                                                        std::span<const Value> params) {
    auto is_count_star = [](const parser::SelectItem& it) {
        const auto* a = it.kind == parser::SelectItem::Kind::Expr ? it.expr.as<PlanExpr::Aggregate>() : nullptr;
        return a && a->func == parser::AggFunc::Count && !a->arg && !a->distinct;
    };
    auto on_true = [](const parser::Join& j) {
        const auto* l = j.on.as<PlanExpr::Literal>();
        return j.kind == parser::JoinKind::Inner && !j.table.lateral && l && l->value.kind() == Value::Kind::Bool &&
               l->value.as_bool();
    };
    if (s.joins.empty() || s.filter || !s.group_by.empty() || s.having || s.distinct || !s.distinct_on.empty() ||
        s.projection.empty() || !std::all_of(s.projection.begin(), s.projection.end(), is_count_star) ||
        !std::all_of(s.joins.begin(), s.joins.end(), on_true))
        return std::optional<QueryOutcome>();
    const size_t stride = set.sources.size();
    unsigned __int128 product = stride == 0 ? 0 : set.rows.size() / stride;
    for (const auto& j : s.joins) {
        auto right = read_source(db, j.table, used, nullptr, params, std::nullopt);
        if (!right) return std::unexpected(right.error());
        product *= right->rows.rows;
        if (product > static_cast<unsigned __int128>(INT64_MAX))
            return std::unexpected(select_err(SqlErrorKind::Evaluation, "COUNT(*) of the join exceeds the INT range"));
    }
    auto items = expand_projection(s.projection, cols);
    if (!items) return std::unexpected(items.error());
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    Row row;
    for (const auto& it : *items) {
        names.push_back(it.name);
        types.push_back(static_cast<uint8_t>(SqlType::Int));
        row.push_back(Value::integer(static_cast<int64_t>(product)));
    }
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    auto limited = apply_offset_limit(std::move(rows), s.offset, s.limit, params);
    if (!limited) return std::unexpected(limited.error());
    return std::optional<QueryOutcome>(QueryOutcome::make_rows(std::move(names), std::move(types), std::move(*limited)));
}

namespace {

// The FROM rows of a SELECT: every source's rows and the tuples of source row indexes joined so far.
struct SelectInput {
    JoinedRowSet set;
    InputColumns cols;
};

// The select list as expanded over the FROM columns, with the output names and types.
struct SelectShape {
    std::vector<ProjectionItem> items;
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    bool aggregated = false;
};

// The statement's expressions bound over the FROM columns.
struct SelectBinding {
    std::optional<PlanExpr> where;
    std::vector<PlanExpr> items;
    std::vector<PlanExpr> keys;  // ORDER BY
    std::vector<PlanExpr> distinct_on;
    std::vector<PlanExpr> group_by;
    std::optional<PlanExpr> having;
};

// One produced row: its output values, ORDER BY keys and DISTINCT ON keys.
struct SelectOutRow {
    Row values;
    Row keys;
    Row on;
};

// The rows a SELECT has produced so far. Without sort or DISTINCT ON keys the values go straight
// to `out`, so the wider per-row entries are never held beside it; an ORDER BY ... LIMIT keeps
// only its first rows in `top`.
struct SelectRows {
    bool direct = false;
    std::optional<OrderedTopRows> top;
    std::vector<SelectOutRow> rows;
    std::vector<Row> out;
    // What the result and sort rows hold, against the statement's memory bound.
    MemoryTally held;

    SqlResult<void> keep(SelectOutRow row) {
        if (top) {
            top->offer(std::move(row.keys), std::move(row.values));
            return {};
        }
        if (auto m = held.add_row(row.values); !m) return m;
        if (auto m = held.add_row(row.keys); !m) return m;
        if (direct) out.push_back(std::move(row.values));
        else rows.push_back(std::move(row));
        return {};
    }
};

bool select_lists_window(const SelectStmt& s) {
    bool windows = false;
    for (const auto& item : s.projection)
        windows = windows || (item.kind == parser::SelectItem::Kind::Expr && holds_window(item.expr));
    for (const auto& o : s.order_by) windows = windows || holds_window(o.expr);
    return windows;
}

// The plans that answer a whole statement from one table read (window calls over INT columns,
// fused aggregation); nothing when each declines.
SqlResult<std::optional<QueryOutcome>> run_whole_statement_plans(TableAccess& db, const SelectStmt& s,
                                                                 std::span<const Value> params) {
    if (auto road = run_window_road(db, s, params); !road || *road) return road;
    return run_fused_aggregation(db, s, params);
}

// The driving table and the join order, from row counts (committed reads only: a transaction
// keeps the written order, its equalities still placed on the joins). True when the sources
// were reordered.
bool choose_join_order(TableAccess& db, SelectStmt& s, std::span<const Value> params,
                       const std::vector<std::string>& written) {
    if (active_transaction_view() || join_road_control().written_order) {
        place_join_equalities(db, s, written, false);
        return false;
    }
    bool reordered = swap_driving_table(db, s, params);
    if (auto placed = place_join_equalities(db, s, written, true)) return *placed || reordered;
    return order_joins(db, s) || reordered;
}

// The FROM table's live columns under its binding, when FROM names a stored table.
std::optional<InputColumns> from_table_scope(TableAccess& db, const TableRef& from, bool visible) {
    auto def = visible ? visible_table_def(db, from.name) : db.table_def(from.name);
    if (!def) return std::nullopt;
    Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
    InputColumns full;
    const std::string binding = from.alias ? *from.alias : from.name;
    for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
    return full;
}

// WHERE as the FROM table's read may apply it: all of a row-local WHERE of a single table, or
// with joins following the part that concerns the FROM table alone, when no RIGHT or FULL join
// can NULL-extend it (the joined rows are tested against all of WHERE afterwards).
// `early_where` tells the second case.
std::optional<PlanExpr> where_for_from_read(TableAccess& db, const SelectStmt& s, std::span<const Value> params,
                                            bool& early_where) {
    const TableRef& from = *s.from;
    early_where = !s.joins.empty() && s.filter && !from.subquery &&
                  std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
                      return j.kind == parser::JoinKind::Inner || j.kind == parser::JoinKind::Left;
                  });
    if (s.joins.empty() && !from.subquery && s.filter && expr_is_row_local(*s.filter, params.size())) {
        if (auto full = from_table_scope(db, from, true))
            if (auto b = bind_expr(*s.filter, *full)) return std::move(*b);
        return std::nullopt;
    }
    if (early_where)
        if (auto full = from_table_scope(db, from, true)) return pushable_filter(*s.filter, *full, params.size());
    return std::nullopt;
}

// OFFSET + LIMIT, saturated, when both resolve.
SqlResult<uint64_t> offset_plus_limit(const SelectStmt& s, std::span<const Value> params) {
    auto limit = resolve_limit(s.limit, params, "LIMIT");
    if (!limit) return std::unexpected(limit.error());
    auto offset = resolve_limit(s.offset, params, "OFFSET");
    if (!offset) return std::unexpected(offset.error());
    const uint64_t off = offset->value_or(0);
    return **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
}

// A simple single-table SELECT ordered by keys of the table with a small limit keeps only its
// first OFFSET + LIMIT rows during the read.
SqlResult<std::optional<TopK>> top_k_for_from_read(TableAccess& db, const SelectStmt& s,
                                                   std::span<const Value> params) {
    auto full = from_table_scope(db, *s.from, false);
    if (!full) return std::optional<TopK>();
    auto k = offset_plus_limit(s, params);
    if (!k) return std::unexpected(k.error());
    TopK t;
    t.k = static_cast<size_t>(*k);
    if (*k > kMaxTopK) return std::optional<TopK>();
    for (const auto& o : s.order_by) {
        if (!expr_is_row_local(o.expr, params.size()) || holds_window(o.expr)) return std::optional<TopK>();
        auto b = bind_expr(o.expr, *full);
        if (!b) return std::optional<TopK>();
        t.keys.push_back(std::move(*b));
        t.asc.push_back(o.asc);
    }
    return std::optional<TopK>(std::move(t));
}

// The FROM source as the first source of the joined rows. A single table pushes a row-local WHERE
// into its scan, with no ordering or grouping the scan stops once OFFSET + LIMIT rows are held,
// and ORDER BY ... LIMIT keeps only those rows. With joins, `join_cap` stops the read once that
// many rows are held.
SqlResult<void> read_from_source(TableAccess& db, const SelectStmt& s, const UsedColumns& used, bool windows,
                                 std::span<const Value> params, SelectInput& in,
                                 std::optional<uint64_t> join_cap = std::nullopt) {
    if (!s.from) {
        MaterializedSource one;
        one.rows = 1;
        push_join_source(in.set, std::move(one));
        in.set.rows = {0};
        return {};
    }
    const TableRef& from = *s.from;
    bool early_where = false;
    const std::optional<PlanExpr> bound_filter = where_for_from_read(db, s, params, early_where);
    const PlanExpr* pushed = bound_filter ? &*bound_filter : nullptr;
    bool aggregates = false;
    for (const auto& item : s.projection)
        aggregates = aggregates || (item.kind == parser::SelectItem::Kind::Expr && expr_contains_aggregate(item.expr));
    const bool simple = !aggregates && !windows && s.joins.empty() && s.group_by.empty() && !s.having && !s.distinct &&
                        s.distinct_on.empty() && (!s.filter || pushed);
    std::optional<uint64_t> cap = join_cap;
    if (simple && s.order_by.empty() && s.limit) {
        auto k = offset_plus_limit(s, params);
        if (!k) return std::unexpected(k.error());
        cap = *k;
    }
    std::optional<TopK> topk;
    if (simple && !from.subquery && !s.order_by.empty() && s.limit) {
        auto t = top_k_for_from_read(db, s, params);
        if (!t) return std::unexpected(t.error());
        topk = std::move(*t);
    }
    auto src = read_source(db, from, used, pushed, params, cap,
                           (s.joins.empty() || early_where) && s.filter ? &*s.filter : nullptr, topk ? &*topk : nullptr);
    if (!src) return std::unexpected(src.error());
    if (src->rows.rows >= kAbsentRow)
        return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
    in.cols = std::move(src->columns);
    const size_t n = src->rows.rows;
    push_join_source(in.set, std::move(src->rows));
    in.set.rows.resize(n);
    std::iota(in.set.rows.begin(), in.set.rows.end(), 0u);
    return {};
}

// The joins in the chosen order; stored tables by the read road their join allows. A join
// followed by INNER and LEFT joins only hands its rows to a chain sink, which streams them through
// the later joins once they grow large (join_chain.h). `last_sink` takes the rows of the last join.
SqlResult<void> run_joins(TableAccess& db, const SelectStmt& s, const UsedColumns& used, std::span<const Value> params,
                          SelectInput& in, JoinedRowSink* last_sink, std::optional<uint64_t> first_part) {
    const bool all_inner = std::all_of(s.joins.begin(), s.joins.end(),
                                       [](const parser::Join& j) { return j.kind == parser::JoinKind::Inner; });
    const PlanExpr* where = s.filter ? &*s.filter : nullptr;
    const ReadJoinBuild read_build = [&](const parser::Join& j, const InputColumns& left) -> SqlResult<JoinBuild> {
        if (!j.table.subquery)
            if (auto def = visible_table_def(db, j.table.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
                return read_join_build(db, left, j, live, used, params, where, all_inner);
            }
        auto right = read_source(db, j.table, used, nullptr, params, std::nullopt);
        if (!right) return std::unexpected(right.error());
        if (right->rows.rows >= kAbsentRow)
            return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
        JoinBuild b;
        b.keys = extract_equi_keys(j.on, left, right->columns);
        b.rows = std::move(right->rows);
        b.cols = std::move(right->columns);
        return b;
    };
    for (size_t i = 0; i < s.joins.size(); ++i) {
        const parser::Join& j = s.joins[i];
        const std::span<const parser::Join> later = std::span<const parser::Join>(s.joins).subspan(i + 1);
        std::optional<JoinChainSink> chain;
        if (chain_streamable(later))
            chain.emplace(in.set, later, read_build, params, last_sink, join_road_control().nested_loop,
                          join_road_control().chain_stream_ids);
        JoinedRowSink* sink = chain ? &*chain : later.empty() ? last_sink : nullptr;
        if (j.table.lateral && j.table.subquery) {
            if (auto r = join_lateral(db, in.set, in.cols, j, params); !r) return r;
            continue;
        }
        std::optional<SqlResult<void>> joined;
        if (!j.table.subquery && !j.table.lateral) {
            if (auto def = visible_table_def(db, j.table.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
                joined = join_stored_table(db, in.set, in.cols, j, live, used, params, where, all_inner, sink,
                                           i == 0 ? first_part : std::nullopt);
            }
        }
        if (!joined) {
            auto right = read_source(db, j.table, used, nullptr, params, std::nullopt);
            if (!right) return std::unexpected(right.error());
            if (right->rows.rows >= kAbsentRow)
                return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
            const EquiKeys keys = extract_equi_keys(j.on, in.cols, right->columns);
            joined = join_rows(in.set, in.cols, right->columns, std::move(right->rows), j, keys, params,
                               join_road_control().nested_loop, sink);
        }
        if (!*joined) return std::unexpected(joined->error());
        // The later joins ran inside the stream.
        if (chain && chain->streamed()) {
            chain->adopt(in.cols);
            return {};
        }
    }
    return {};
}

SqlResult<void> join_sources(TableAccess& db, const SelectStmt& s, const UsedColumns& used,
                             std::span<const Value> params, SelectInput& in, JoinedRowSink* last_sink) {
    // LIMIT without ORDER BY over a chain whose first join is an INNER join of a stored table and
    // whose later ones are INNER or LEFT: the first driving tuple's rows come first, in that
    // table's row order, so when a first part of the table gives them enough rows through the
    // later joins (a trial with a fresh sink says so), they are the answer; the rest of that
    // table is never read.
    const std::vector<uint32_t>& tuples = in.set.rows;
    const bool later_keep_order = std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
        return j.kind == parser::JoinKind::Inner || j.kind == parser::JoinKind::Left;
    });
    if (last_sink && last_sink->first_rows() && s.joins.size() >= 2 && !tuples.empty() && later_keep_order &&
        s.joins[0].kind == parser::JoinKind::Inner && !s.joins[0].table.subquery && !s.joins[0].table.lateral &&
        !join_road_control().force && !join_road_control().nested_loop) {
        const uint64_t total = db.row_count(s.joins[0].table.name).value_or(0);
        for (uint64_t part : {kFirstPartRows, kSecondPartRows}) {
            if (part >= total || !visible_table_def(db, s.joins[0].table.name)) break;
            SelectInput trial{first_tuple(in.set), in.cols};
            auto fresh = last_sink->restarted();
            if (auto r = run_joins(db, s, used, params, trial, fresh.get(), part); !r) return r;
            if (!fresh->filled()) continue;
            SelectInput first{first_tuple(in.set), in.cols};
            in = std::move(first);
            return run_joins(db, s, used, params, in, last_sink, part);
        }
    }
    return run_joins(db, s, used, params, in, last_sink, std::nullopt);
}

// LIMIT without ORDER BY over INNER and LEFT joins from a stored table: the joined rows come in
// the order of the driving table's rows, so its first rows may already give every row the limit
// keeps. The driving read stops after kLimitDrivingRows rows, few enough for the first join to
// look its keys up; only when those rows do not fill the limit (and the table has more) are the
// joins run again over the whole table. Nothing for other statements.
constexpr uint64_t kLimitDrivingRows = kLookupJoinMaxTuples;
constexpr uint64_t kLimitDrivingMaxKeep = 1024;

std::optional<uint64_t> driving_read_cap(TableAccess& db, const SelectStmt& s, std::span<const Value> params) {
    if (!s.from || s.from->subquery || s.from->lateral || s.joins.empty() || !s.limit || !s.order_by.empty())
        return std::nullopt;
    if (!std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
            return j.kind == parser::JoinKind::Inner || j.kind == parser::JoinKind::Left;
        }))
        return std::nullopt;
    if (!visible_table_def(db, s.from->name)) return std::nullopt;
    auto k = offset_plus_limit(s, params);
    // A limit that does not resolve is reported by the full road.
    if (!k || *k == 0 || *k > kLimitDrivingMaxKeep) return std::nullopt;
    return kLimitDrivingRows;
}

// The select list over the FROM columns (a bare * lists the sources as written), positions
// resolved, ORDER BY names of output columns replaced by their expressions, and the output
// names and types.
SqlResult<SelectShape> shape_select_list(SelectStmt& s, const InputColumns& cols, bool reordered,
                                         const std::vector<std::string>& written, bool pending_positions) {
    SelectShape shape;
    auto items = expand_projection(s.projection, reordered ? columns_in_written_order(cols, written) : cols);
    if (!items) return std::unexpected(items.error());
    shape.items = std::move(*items);
    if (pending_positions) {
        if (auto r = resolve_positions(s, shape.items); !r) return std::unexpected(r.error());
    }
    for (auto& o : s.order_by) {
        const auto* c = o.expr.as<PlanExpr::Column>();
        if (c == nullptr || c->table || resolve_column(cols, std::nullopt, c->name)) continue;
        for (const auto& it : shape.items) {
            if (it.name == c->name) {
                o.expr = it.expr;
                break;
            }
        }
    }
    shape.aggregated = select_is_aggregated(s, shape.items);
    if (shape.aggregated) {
        bool window = false;
        for (const auto& it : shape.items) window = window || holds_window(it.expr);
        for (const auto& g : s.group_by) window = window || holds_window(g);
        if (s.having) window = window || holds_window(*s.having);
        for (const auto& o : s.order_by) window = window || holds_window(o.expr);
        if (window)
            return std::unexpected(select_err(SqlErrorKind::Unsupported,
                                              "window function in an aggregated query (use a view or an outer query)"));
    }
    for (const auto& it : shape.items) {
        shape.names.push_back(it.name);
        auto t = infer_expr_type(it.expr, cols);
        shape.types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }
    return shape;
}

SqlResult<void> bind_all(const std::vector<PlanExpr>& exprs, const InputColumns& cols, std::vector<PlanExpr>& into) {
    for (const auto& e : exprs) {
        auto b = bind_expr(e, cols);
        if (!b) return std::unexpected(b.error());
        into.push_back(std::move(*b));
    }
    return {};
}

// WHERE, the select items, ORDER BY, DISTINCT ON and, when aggregated, GROUP BY and HAVING bound
// over the FROM columns.
SqlResult<SelectBinding> bind_select(const SelectStmt& s, const SelectShape& shape, const InputColumns& cols) {
    SelectBinding b;
    if (s.filter) {
        auto w = bind_expr(*s.filter, cols);
        if (!w) return std::unexpected(w.error());
        b.where = std::move(*w);
    }
    for (const auto& it : shape.items) {
        auto e = bind_expr(it.expr, cols);
        if (!e) return std::unexpected(e.error());
        b.items.push_back(std::move(*e));
    }
    for (const auto& o : s.order_by) {
        auto e = bind_expr(o.expr, cols);
        if (!e) return std::unexpected(e.error());
        b.keys.push_back(std::move(*e));
    }
    if (auto r = bind_all(s.distinct_on, cols, b.distinct_on); !r) return std::unexpected(r.error());
    if (shape.aggregated) {
        if (auto r = bind_all(s.group_by, cols, b.group_by); !r) return std::unexpected(r.error());
        if (s.having) {
            auto h = bind_expr(*s.having, cols);
            if (!h) return std::unexpected(h.error());
            b.having = std::move(*h);
        }
    }
    return b;
}

// LIMIT, or ORDER BY ... LIMIT, over joins whose last one adds no rows after the matched ones
// (INNER or LEFT, not LATERAL), without grouping, window calls or DISTINCT: the last join keeps
// only the rows the limit can use instead of building the whole index (join_limit.h). Nothing for
// any other statement.
std::unique_ptr<JoinLimitSink> join_limit_for(const SelectStmt& s, std::span<const Value> params, bool windows,
                                              bool reordered, const std::vector<std::string>& written,
                                              const RunSubquery& runner) {
    if (s.joins.empty() || !s.limit || windows || !s.group_by.empty() || s.having || s.distinct ||
        !s.distinct_on.empty())
        return nullptr;
    const parser::Join& last = s.joins.back();
    if (last.table.lateral || (last.kind != parser::JoinKind::Inner && last.kind != parser::JoinKind::Left))
        return nullptr;
    for (const auto& item : s.projection)
        if (item.kind == parser::SelectItem::Kind::Expr && expr_contains_aggregate(item.expr)) return nullptr;
    auto limit = resolve_limit(s.limit, params, "LIMIT");
    auto offset = resolve_limit(s.offset, params, "OFFSET");
    // LIMIT 0 is left to the full road, which still reports what fails on any row.
    if (!limit || !offset || !*limit || **limit == 0) return nullptr;
    const uint64_t off = offset->value_or(0);
    const uint64_t k = **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
    if (!s.order_by.empty() && k > kMaxTopK) return nullptr;
    PrepareJoinLimit prepare = [stmt = s, reordered, written](const InputColumns& cols)
        -> SqlResult<std::optional<JoinLimitPlan>> {
        SelectStmt copy = stmt;
        auto shape = shape_select_list(copy, cols, reordered, written, false);
        if (!shape) return std::unexpected(shape.error());
        if (shape->aggregated) return std::optional<JoinLimitPlan>();
        auto bound = bind_select(copy, *shape, cols);
        if (!bound) return std::unexpected(bound.error());
        JoinLimitPlan plan;
        plan.where = std::move(bound->where);
        plan.keys = std::move(bound->keys);
        for (const auto& o : copy.order_by) plan.ascending.push_back(o.asc);
        for (auto& e : bound->items)
            if (!e.as<PlanExpr::Col>()) plan.checked.push_back(std::move(e));
        return std::optional<JoinLimitPlan>(std::move(plan));
    };
    return std::make_unique<JoinLimitSink>(runner, params, static_cast<size_t>(std::min<uint64_t>(k, SIZE_MAX)),
                                           !s.order_by.empty(), std::move(prepare));
}

// ORDER BY ... LIMIT without DISTINCT keeps only the first OFFSET + LIMIT rows while they are
// produced instead of sorting them all. A LIMIT that does not resolve is reported where the full
// sort would report it, after the rows.
std::optional<OrderedTopRows> top_rows_for(const SelectStmt& s, const SelectBinding& b, std::span<const Value> params) {
    if (b.keys.empty() || !s.limit || s.distinct || !b.distinct_on.empty()) return std::nullopt;
    auto limit = resolve_limit(s.limit, params, "LIMIT");
    auto offset = resolve_limit(s.offset, params, "OFFSET");
    if (!limit || !offset || !*limit) return std::nullopt;
    const uint64_t off = offset->value_or(0);
    const uint64_t k = **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
    if (k > kMaxTopK) return std::nullopt;
    std::vector<bool> asc;
    for (const auto& o : s.order_by) asc.push_back(o.asc);
    return OrderedTopRows(static_cast<size_t>(k), std::move(asc));
}

// Keeps the joined tuples WHERE holds for (correlated subqueries answered per tuple).
SqlResult<void> filter_joined_rows(const RunSubquery& runner, const PlanExpr& where, std::span<const Value> params,
                                   SelectInput& in) {
    const size_t stride = in.set.sources.size();
    const size_t tuples = stride == 0 ? 0 : in.set.rows.size() / stride;
    const bool correlated = contains_correlated_subquery(where);
    std::vector<uint32_t> kept;
    for (size_t t = 0; t < tuples; ++t) {
        if (auto c = poll_cancel(); !c) return c;
        std::span<const uint32_t> tuple(in.set.rows.data() + t * stride, stride);
        auto v = eval_expr_correlated(runner, correlated, where, in.cols, in.set, tuple, params);
        if (!v) return std::unexpected(v.error());
        if (is_true(*v)) kept.insert(kept.end(), tuple.begin(), tuple.end());
    }
    in.set.rows = std::move(kept);
    in.set.rows_held.clear();
    return in.set.rows_held.add(in.set.rows.size() * sizeof(uint32_t));
}

// One output row per passing tuple. Window calls are computed over all passing rows first; the
// expressions then read each row's window values as parameters after the statement's own.
SqlResult<void> project_tuples(const RunSubquery& runner, SelectBinding& b, std::span<const Value> params,
                               SelectInput& in, SelectRows& out) {
    const JoinedRowSet& set = in.set;
    const size_t stride = set.sources.size();
    const size_t passing = stride == 0 ? 0 : set.rows.size() / stride;
    // The window slots follow every slot the expressions already address (correlated subqueries
    // read theirs beyond the statement's own parameters).
    std::vector<PlanExpr> calls;
    size_t base = params.size();
    for (auto* list : {&b.items, &b.keys, &b.distinct_on})
        for (const auto& e : *list) base = std::max(base, param_span(e));
    for (auto* list : {&b.items, &b.keys, &b.distinct_on})
        for (auto& e : *list) extract_window_calls(e, calls, base);
    std::vector<std::vector<Value>> window_columns;
    RowsContext rctx{runner, in.cols, set, params};
    for (const auto& c : calls) {
        auto col = compute_window(rctx, c);
        if (!col) return std::unexpected(col.error());
        if (auto m = out.held.add(MemoryTally::value_bytes(*col)); !m) return m;
        window_columns.push_back(std::move(*col));
    }
    // A bare column is read in place and a bare window call from its column; only the other
    // expressions go through the evaluator, and only they need the per-row parameter list.
    struct Reader {
        const PlanExpr* expr = nullptr;
        const ColumnSource* column = nullptr;
        const std::vector<Value>* window = nullptr;
    };
    bool any_expr = false;
    auto readers_of = [&](const std::vector<PlanExpr>& exprs) {
        std::vector<Reader> readers;
        for (const PlanExpr& e : exprs) {
            Reader r;
            if (const auto* c = e.as<PlanExpr::Col>(); c && c->pos < set.map.size()) {
                r.column = &set.map[c->pos];
            } else if (const auto* p = e.as<PlanExpr::Param>(); p && p->index >= base && p->index - base < calls.size()) {
                r.window = &window_columns[p->index - base];
            } else {
                r.expr = &e;
                any_expr = true;
            }
            readers.push_back(r);
        }
        return readers;
    };
    const std::vector<Reader> item_readers = readers_of(b.items), key_readers = readers_of(b.keys),
                              on_readers = readers_of(b.distinct_on);
    // Items read in place cannot fail, so a row the top-k bound refuses needs only its keys.
    const bool items_in_place =
        std::all_of(item_readers.begin(), item_readers.end(), [](const Reader& r) { return r.expr == nullptr; });
    // The rows of one source, each reached once, whose result rows read only its columns, each
    // column once, with no evaluator, key or DISTINCT ON reading them: the values move into the
    // result rows instead of being copied (the source is not read again).
    bool moves = stride == 1 && !any_expr && key_readers.empty() && on_readers.empty() && !out.top && out.direct;
    for (size_t i = 0; moves && i < item_readers.size(); ++i)
        for (size_t j = 0; moves && j < i; ++j)
            moves = !(item_readers[i].column && item_readers[j].column &&
                      item_readers[i].column->offset == item_readers[j].column->offset);
    for (size_t t = 1; moves && t < set.rows.size(); ++t) moves = set.rows[t - 1] < set.rows[t];
    MaterializedSource* moved_from = moves ? &in.set.sources[0] : nullptr;
    static const Value kNull;
    std::vector<Value> row_params(params.begin(), params.end());
    if (!out.top && out.direct) out.out.reserve(passing);
    else if (!out.top) out.rows.reserve(passing);
    for (size_t t = 0; t < passing; ++t) {
        // The rows kept under ORDER BY ... LIMIT are not counted in a tally: the loop looks itself.
        if (auto c = poll_cancel(); !c) return c;
        std::span<const uint32_t> tuple(set.rows.data() + t * stride, stride);
        if (any_expr) window_row_params(params, base, window_columns, t, row_params);
        auto fill = [&](const std::vector<Reader>& readers, Row& into) -> SqlResult<void> {
            into.reserve(readers.size());
            for (const Reader& r : readers) {
                if (r.column) {
                    const uint32_t at = tuple[r.column->source];
                    const MaterializedSource& src = set.sources[r.column->source];
                    const size_t cell = static_cast<size_t>(at) * src.width + r.column->offset;
                    if (at == kAbsentRow) into.push_back(kNull);
                    else if (moved_from) into.push_back(std::move(moved_from->values[cell]));
                    else into.push_back(src.values[cell]);
                } else if (r.window) {
                    into.push_back((*r.window)[t]);
                } else {
                    auto v = eval_expr_correlated(runner, contains_correlated_subquery(*r.expr), *r.expr, in.cols, set,
                                                  tuple, row_params);
                    if (!v) return std::unexpected(v.error());
                    into.push_back(std::move(*v));
                }
            }
            return {};
        };
        SelectOutRow row;
        if (out.top && items_in_place) {
            if (auto r = fill(key_readers, row.keys); !r) return r;
            if (!out.top->admits(row.keys)) continue;
            if (auto r = fill(item_readers, row.values); !r) return r;
            out.top->offer(std::move(row.keys), std::move(row.values));
            continue;
        }
        if (auto r = fill(item_readers, row.values); !r) return r;
        if (auto r = fill(key_readers, row.keys); !r) return r;
        if (auto r = fill(on_readers, row.on); !r) return r;
        if (auto r = out.keep(std::move(row)); !r) return r;
    }
    return {};
}

SqlResult<void> fill_over_group(const std::vector<PlanExpr>& exprs, const GroupContext& g, Row& into) {
    into.reserve(exprs.size());
    for (const auto& e : exprs) {
        auto v = eval_over_group(e, g);
        if (!v) return std::unexpected(v.error());
        into.push_back(std::move(*v));
    }
    return {};
}

// One group per distinct GROUP BY key (one group of every row without GROUP BY); HAVING decides
// each group, and items and keys are evaluated over the group.
SqlResult<void> aggregate_groups(const RunSubquery& runner, const SelectBinding& b, std::span<const Value> params,
                                 const SelectInput& in, SelectRows& out) {
    auto groups = partition_rows(runner, in.cols, in.set, b.group_by, params);
    if (!groups) return std::unexpected(groups.error());
    for (const auto& members : groups->groups) {
        GroupContext g{runner, in.cols, in.set, members, params};
        if (b.having) {
            auto h = eval_over_group(*b.having, g);
            if (!h) return std::unexpected(h.error());
            if (!is_true(*h)) continue;
        }
        SelectOutRow row;
        if (auto r = fill_over_group(b.items, g, row.values); !r) return r;
        if (auto r = fill_over_group(b.keys, g, row.keys); !r) return r;
        if (auto r = fill_over_group(b.distinct_on, g, row.on); !r) return r;
        if (auto r = out.keep(std::move(row)); !r) return r;
    }
    return {};
}

// ORDER BY over the held rows (stable: ties keep the order produced), polling the cancel token.
SqlResult<void> sort_select_rows(const SelectStmt& s, size_t key_count, std::vector<SelectOutRow>& rows) {
    std::optional<SqlError> stopped;
    std::stable_sort(rows.begin(), rows.end(), polling_less([&](const SelectOutRow& a, const SelectOutRow& b) {
        for (size_t k = 0; k < key_count; ++k) {
            auto c = a.keys[k].cmp(b.keys[k]);
            if (c == 0) continue;
            return s.order_by[k].asc ? c < 0 : c > 0;
        }
        return false;
    }, stopped));
    if (stopped) return std::unexpected(std::move(*stopped));
    return {};
}

// DISTINCT ON keeps the first row of every group of equal keys, in order.
void keep_first_of_each_distinct_on(std::vector<SelectOutRow>& rows) {
    std::vector<SelectOutRow> kept;
    std::set<Row, SelectRowLess> seen;
    for (auto& r : rows)
        if (seen.insert(r.on).second) kept.push_back(std::move(r));
    rows = std::move(kept);
}

// The output rows in their final order, then DISTINCT, OFFSET and LIMIT.
SqlResult<std::vector<Row>> finish_select_rows(const SelectStmt& s, std::span<const Value> params, SelectRows& held) {
    std::vector<Row> out = std::move(held.out);
    if (!held.direct) {
        out.reserve(held.rows.size());
        for (auto& r : held.rows) out.push_back(std::move(r.values));
        std::vector<SelectOutRow>().swap(held.rows);
    }
    if (held.top) out = held.top->take();
    if (s.distinct) out = distinct_rows(std::move(out));
    return apply_offset_limit(std::move(out), s.offset, s.limit, params);
}

}  // namespace

SqlResult<QueryOutcome> run_select(TableAccess& db, SelectStmt s, std::span<const Value> params) {
    // ORDER BY 2 and GROUP BY 1 name select items; every plan below sees the items' expressions.
    auto pending_positions = resolve_positions_early(db, s);
    if (!pending_positions) return std::unexpected(pending_positions.error());
    // A position behind the * of a derived table or view is known once the sources are read: the
    // plans that decide from the keys before that stand aside.
    std::optional<ShortcutsOff> no_shortcuts;
    if (*pending_positions) no_shortcuts.emplace();
    const UsedColumns used = collect_used_column_names(s);
    const bool windows = select_lists_window(s);
    if (s.filter && holds_window(*s.filter))
        return std::unexpected(select_err(SqlErrorKind::Unsupported, "window function in WHERE (use a view or an outer query)"));
    if (auto whole = run_whole_statement_plans(db, s, params); !whole) return std::unexpected(whole.error());
    else if (*whole) return std::move(**whole);

    const std::vector<std::string> written = written_bindings(s);
    const bool reordered = choose_join_order(db, s, params, written);
    const RunSubquery runner = subquery_runner(db);
    std::unique_ptr<JoinLimitSink> limit_sink =
        *pending_positions ? nullptr : join_limit_for(s, params, windows, reordered, written, runner);
    SelectInput in;
    bool joined = false;
    if (limit_sink) {
        if (auto cap = driving_read_cap(db, s, params)) {
            if (auto r = read_from_source(db, s, used, windows, params, in, *cap); !r) return std::unexpected(r.error());
            const bool whole = in.set.sources.at(0).rows < *cap;
            if (auto r = join_sources(db, s, used, params, in, limit_sink.get()); !r) return std::unexpected(r.error());
            joined = whole || limit_sink->filled();
            if (!joined) {
                in = SelectInput{};
                limit_sink = join_limit_for(s, params, windows, reordered, written, runner);
            }
        }
    }
    if (!joined) {
        if (auto r = read_from_source(db, s, used, windows, params, in); !r) return std::unexpected(r.error());
        // COUNT(*) over plain cross joins is the product of the sources' row counts: the joined
        // rows are never built.
        if (auto counted = count_cross_join(db, s, used, in.set, in.cols, params); !counted)
            return std::unexpected(counted.error());
        else if (*counted)
            return std::move(**counted);
        if (auto r = join_sources(db, s, used, params, in, limit_sink.get()); !r) return std::unexpected(r.error());
    }

    auto shape = shape_select_list(s, in.cols, reordered, written, *pending_positions);
    if (!shape) return std::unexpected(shape.error());
    auto bound = bind_select(s, *shape, in.cols);
    if (!bound) return std::unexpected(bound.error());

    SelectRows held;
    held.top = top_rows_for(s, *bound, params);
    held.direct = bound->keys.empty() && bound->distinct_on.empty();
    if (bound->where) {
        if (auto r = filter_joined_rows(runner, *bound->where, params, in); !r) return std::unexpected(r.error());
    }
    auto produced = shape->aggregated ? aggregate_groups(runner, *bound, params, in, held)
                                      : project_tuples(runner, *bound, params, in, held);
    if (!produced) return std::unexpected(produced.error());
    if (!bound->keys.empty()) {
        if (auto r = sort_select_rows(s, bound->keys.size(), held.rows); !r) return std::unexpected(r.error());
    }
    if (!bound->distinct_on.empty()) keep_first_of_each_distinct_on(held.rows);
    auto finished = finish_select_rows(s, params, held);
    if (!finished) return std::unexpected(finished.error());
    return QueryOutcome::make_rows(std::move(shape->names), std::move(shape->types), std::move(*finished));
}

struct RowsSelect::State {
    SelectStmt stmt;
    std::string binding;
    std::vector<std::string> columns;
    std::vector<std::string> value_names;  // column1, column2, ...: the names VALUES gives
    // The shape and binding for the column types of `types`, made on the first run and again
    // whenever a run's rows show other types.
    std::optional<std::vector<uint8_t>> types;
    SelectShape shape;
    SelectBinding bound;
};

RowsSelect::RowsSelect(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowsSelect::RowsSelect(RowsSelect&&) noexcept = default;
RowsSelect& RowsSelect::operator=(RowsSelect&&) noexcept = default;
RowsSelect::~RowsSelect() = default;

std::optional<RowsSelect> RowsSelect::plan(const parser::QueryBody& body, const std::string& source,
                                           std::vector<std::string> columns) {
    const auto* boxed = std::get_if<parser::Box<SelectStmt>>(&body.node);
    if (boxed == nullptr || !*boxed) return std::nullopt;
    const SelectStmt& s = **boxed;
    if (!s.from || s.from->subquery || s.from->lateral || s.from->name != source) return std::nullopt;
    if (!s.joins.empty() || !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset ||
        s.distinct || !s.distinct_on.empty())
        return std::nullopt;
    auto plain = [](const PlanExpr& e) {
        return !contains_subquery(e) && !expr_contains_aggregate(e) && !holds_window(e);
    };
    for (const auto& item : s.projection)
        if (item.kind == parser::SelectItem::Kind::Expr && !plain(item.expr)) return std::nullopt;
    if (s.filter && !plain(*s.filter)) return std::nullopt;
    auto st = std::make_unique<State>();
    st->stmt = s;
    st->binding = s.from->alias ? *s.from->alias : s.from->name;
    for (size_t i = 0; i < columns.size(); ++i) st->value_names.push_back("column" + std::to_string(i + 1));
    st->columns = std::move(columns);
    return RowsSelect(std::move(st));
}

SqlResult<QueryOutcome> RowsSelect::run(TableAccess& db, const std::vector<Row>& rows, std::span<const Value> params) {
    State& st = *state_;
    // The source as a derived table of VALUES rows holds it: each column's numbers met in one type.
    std::vector<Row> values = rows;
    std::vector<uint8_t> types(st.columns.size(), kNoTypeCode);
    conform_result_types(types, values);
    auto src = materialized_query(QueryOutcome::make_rows(st.value_names, types, std::move(values)), st.binding,
                                  st.columns);
    if (!src) return std::unexpected(src.error());
    if (src->rows.rows >= kAbsentRow)
        return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
    SelectInput in;
    in.cols = std::move(src->columns);
    const size_t n = src->rows.rows;
    push_join_source(in.set, std::move(src->rows));
    in.set.rows.resize(n);
    std::iota(in.set.rows.begin(), in.set.rows.end(), 0u);
    if (!st.types || *st.types != types) {
        SelectStmt s = st.stmt;
        auto shape = shape_select_list(s, in.cols, false, written_bindings(s), false);
        if (!shape) return std::unexpected(shape.error());
        auto bound = bind_select(s, *shape, in.cols);
        if (!bound) return std::unexpected(bound.error());
        st.shape = std::move(*shape);
        st.bound = std::move(*bound);
        st.types = types;
    }
    SelectRows held;
    held.direct = true;
    const RunSubquery runner = subquery_runner(db);
    if (st.bound.where) {
        if (auto r = filter_joined_rows(runner, *st.bound.where, params, in); !r) return std::unexpected(r.error());
    }
    // Without window calls projecting leaves the binding as it is, so it serves every run.
    if (auto r = project_tuples(runner, st.bound, params, in, held); !r) return std::unexpected(r.error());
    auto finished = finish_select_rows(st.stmt, params, held);
    if (!finished) return std::unexpected(finished.error());
    auto out = QueryOutcome::make_rows(st.shape.names, st.shape.types, std::move(*finished));
    conform_result_types(out.types, out.rows);
    return out;
}

std::vector<Row> distinct_rows(std::vector<Row> rows) {
    // The rows seen are remembered by address, so no row is copied; the kept ones move out once
    // every row has been compared.
    auto less = [](const Row* a, const Row* b) { return SelectRowLess()(*a, *b); };
    std::vector<bool> first(rows.size());
    {
        std::set<const Row*, decltype(less)> seen(less);
        for (size_t i = 0; i < rows.size(); ++i) first[i] = seen.insert(&rows[i]).second;
    }
    std::vector<Row> out;
    for (size_t i = 0; i < rows.size(); ++i)
        if (first[i]) out.push_back(std::move(rows[i]));
    return out;
}

SqlResult<std::vector<Row>> apply_offset_limit(std::vector<Row> rows, const std::optional<parser::LimitValue>& offset,
                                               const std::optional<parser::LimitValue>& limit,
                                               std::span<const Value> params) {
    auto off = resolve_limit(offset, params, "OFFSET");
    if (!off) return std::unexpected(off.error());
    auto lim = resolve_limit(limit, params, "LIMIT");
    if (!lim) return std::unexpected(lim.error());
    if (*off) {
        uint64_t o = std::min<uint64_t>(**off, rows.size());
        rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(o));
    }
    if (*lim && **lim < rows.size()) rows.resize(**lim);
    return rows;
}

}  // namespace sql::executor
