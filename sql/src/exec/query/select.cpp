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

MaterializedSource from_outcome(QueryOutcome&& q) {
    MaterializedSource m;
    m.width = q.columns.size();
    m.rows = q.rows.size();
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
        SqlType t = SqlType::Int;
        bool known = i < q.types.size() && q.types[i] < kNoTypeCode;
        if (known) t = static_cast<SqlType>(q.types[i]);
        out.columns.push_back({binding, (*names)[i], t});
    }
    out.rows = from_outcome(std::move(q));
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
    return {};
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

SqlResult<QueryOutcome> run_select(TableAccess& db, SelectStmt s, std::span<const Value> params) {
    // ORDER BY 2 and GROUP BY 1 name select items; every plan below sees the items' expressions.
    auto pending_positions = resolve_positions_early(db, s);
    if (!pending_positions) return std::unexpected(pending_positions.error());
    // A position behind the * of a derived table or view is known once the sources are read: the
    // plans that decide from the keys before that stand aside.
    std::optional<ShortcutsOff> no_shortcuts;
    if (*pending_positions) no_shortcuts.emplace();
    const UsedColumns used = collect_used_column_names(s);
    bool windows = false;
    for (const auto& item : s.projection)
        windows = windows || (item.kind == parser::SelectItem::Kind::Expr && holds_window(item.expr));
    for (const auto& o : s.order_by) windows = windows || holds_window(o.expr);
    if (s.filter && holds_window(*s.filter))
        return std::unexpected(select_err(SqlErrorKind::Unsupported, "window function in WHERE (use a view or an outer query)"));
    if (auto road = run_window_road(db, s, params); !road) return std::unexpected(road.error());
    else if (*road) return std::move(**road);
    if (auto fused = run_fused_aggregation(db, s, params); !fused) return std::unexpected(fused.error());
    else if (*fused) return std::move(**fused);

    // Stages 1-2: the driving table and the join order, from row counts (committed reads only:
    // a transaction keeps the written order). A bare * still lists the sources as written.
    const std::vector<std::string> written = written_bindings(s);
    bool reordered = false;
    if (!active_transaction_view() && !join_road_control().written_order) {
        reordered = swap_driving_table(db, s, params);
        reordered = order_joins(db, s) || reordered;
    }

    // Stage 3: the FROM source. A single table pushes a row-local WHERE into its scan, and with
    // no ordering or grouping the scan stops once OFFSET + LIMIT rows are held.
    JoinedRowSet set;
    InputColumns cols;
    if (!s.from) {
        MaterializedSource one;
        one.rows = 1;
        push_join_source(set, std::move(one));
        set.rows = {0};
    } else {
        const PlanExpr* pushed = nullptr;
        std::optional<PlanExpr> bound_filter;
        std::optional<uint64_t> cap;
        const TableRef& from = *s.from;
        if (s.joins.empty() && !from.subquery && s.filter && expr_is_row_local(*s.filter, params.size())) {
            if (auto def = visible_table_def(db, from.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
                InputColumns full;
                const std::string binding = from.alias ? *from.alias : from.name;
                for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
                if (auto b = bind_expr(*s.filter, full)) {
                    bound_filter = std::move(*b);
                    pushed = &*bound_filter;
                }
            }
        }
        // With joins following, WHERE narrows the FROM table's read only when no RIGHT or FULL join
        // can NULL-extend it; the joined rows are tested against all of WHERE afterwards.
        const bool early_where = !s.joins.empty() && s.filter && !from.subquery &&
                                 std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
                                     return j.kind == parser::JoinKind::Inner || j.kind == parser::JoinKind::Left;
                                 });
        if (early_where) {
            if (auto def = visible_table_def(db, from.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
                InputColumns full;
                const std::string binding = from.alias ? *from.alias : from.name;
                for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
                bound_filter = pushable_filter(*s.filter, full, params.size());
                if (bound_filter) pushed = &*bound_filter;
            }
        }
        bool aggregates = false;
        for (const auto& item : s.projection)
            aggregates = aggregates || (item.kind == parser::SelectItem::Kind::Expr && expr_contains_aggregate(item.expr));
        const bool plain = !aggregates && !windows && s.joins.empty() && s.group_by.empty() && !s.having && s.order_by.empty() &&
                           !s.distinct && s.distinct_on.empty() && (!s.filter || pushed);
        if (plain && s.limit) {
            auto limit = resolve_limit(s.limit, params, "LIMIT");
            if (!limit) return std::unexpected(limit.error());
            auto offset = resolve_limit(s.offset, params, "OFFSET");
            if (!offset) return std::unexpected(offset.error());
            uint64_t off = offset->value_or(0);
            cap = **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
        }
        // Top-k: a simple single-table SELECT ordered by keys of the table with a small limit.
        std::optional<TopK> topk;
        const bool simple = !aggregates && !windows && s.joins.empty() && s.group_by.empty() && !s.having && !s.distinct &&
                            s.distinct_on.empty() && !from.subquery && (!s.filter || pushed);
        if (simple && !s.order_by.empty() && s.limit) {
            if (auto def = db.table_def(from.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
                InputColumns full;
                const std::string binding = from.alias ? *from.alias : from.name;
                for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
                auto limit = resolve_limit(s.limit, params, "LIMIT");
                if (!limit) return std::unexpected(limit.error());
                auto offset = resolve_limit(s.offset, params, "OFFSET");
                if (!offset) return std::unexpected(offset.error());
                const uint64_t off = offset->value_or(0);
                const uint64_t k = **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
                TopK t;
                t.k = static_cast<size_t>(k);
                bool ok = k <= kMaxTopK;
                for (const auto& o : s.order_by) {
                    if (!ok) break;
                    if (!expr_is_row_local(o.expr, params.size()) || holds_window(o.expr)) {
                        ok = false;
                        break;
                    }
                    auto b = bind_expr(o.expr, full);
                    if (!b) {
                        ok = false;
                        break;
                    }
                    t.keys.push_back(std::move(*b));
                    t.asc.push_back(o.asc);
                }
                if (ok) topk = std::move(t);
            }
        }
        auto src = read_source(db, from, used, pushed, params, cap, (s.joins.empty() || early_where) && s.filter ? &*s.filter : nullptr,
                               topk ? &*topk : nullptr);
        if (!src) return std::unexpected(src.error());
        if (src->rows.rows >= kAbsentRow)
            return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
        cols = std::move(src->columns);
        const size_t n = src->rows.rows;
        push_join_source(set, std::move(src->rows));
        set.rows.resize(n);
        std::iota(set.rows.begin(), set.rows.end(), 0u);
    }

    // COUNT(*) over plain cross joins is the product of the sources' row counts: the joined
    // rows are never built.
    if (auto counted = count_cross_join(db, s, used, set, cols, params); !counted) {
        return std::unexpected(counted.error());
    } else if (*counted) {
        return std::move(**counted);
    }

    // Stage 4: joins in the chosen order; stored tables by the read road their join allows.
    const bool all_inner = std::all_of(s.joins.begin(), s.joins.end(),
                                       [](const parser::Join& j) { return j.kind == parser::JoinKind::Inner; });
    for (const auto& j : s.joins) {
        if (j.table.lateral && j.table.subquery) {
            if (auto r = join_lateral(db, set, cols, j, params); !r) return std::unexpected(r.error());
            continue;
        }
        if (!j.table.subquery && !j.table.lateral) {
            if (auto def = visible_table_def(db, j.table.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
                auto r = join_stored_table(db, set, cols, j, live, used, params, s.filter ? &*s.filter : nullptr,
                                           all_inner);
                if (!r) return std::unexpected(r.error());
                continue;
            }
        }
        auto right = read_source(db, j.table, used, nullptr, params, std::nullopt);
        if (!right) return std::unexpected(right.error());
        if (right->rows.rows >= kAbsentRow)
            return std::unexpected(select_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
        const EquiKeys keys = extract_equi_keys(j.on, cols, right->columns);
        auto r = join_rows(set, cols, right->columns, std::move(right->rows), j, keys, params,
                           join_road_control().nested_loop);
        if (!r) return std::unexpected(r.error());
    }

    // Stages 5-8: select list, ORDER BY by output name, aggregation class, output columns.
    auto items = expand_projection(s.projection, reordered ? columns_in_written_order(cols, written) : cols);
    if (!items) return std::unexpected(items.error());
    if (*pending_positions) {
        if (auto r = resolve_positions(s, *items); !r) return std::unexpected(r.error());
    }
    for (auto& o : s.order_by) {
        const auto* c = o.expr.as<PlanExpr::Column>();
        if (c == nullptr || c->table || resolve_column(cols, std::nullopt, c->name)) continue;
        for (const auto& it : *items) {
            if (it.name == c->name) {
                o.expr = it.expr;
                break;
            }
        }
    }
    const bool aggregated = select_is_aggregated(s, *items);
    if (aggregated) {
        bool window = false;
        for (const auto& it : *items) window = window || holds_window(it.expr);
        for (const auto& g : s.group_by) window = window || holds_window(g);
        if (s.having) window = window || holds_window(*s.having);
        for (const auto& o : s.order_by) window = window || holds_window(o.expr);
        if (window)
            return std::unexpected(select_err(SqlErrorKind::Unsupported,
                                       "window function in an aggregated query (use a view or an outer query)"));
    }
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    for (const auto& it : *items) {
        names.push_back(it.name);
        auto t = infer_expr_type(it.expr, cols);
        types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }

    // Stage 9: binding.
    std::optional<PlanExpr> where;
    if (s.filter) {
        auto b = bind_expr(*s.filter, cols);
        if (!b) return std::unexpected(b.error());
        where = std::move(*b);
    }
    std::vector<PlanExpr> bound_items;
    for (const auto& it : *items) {
        auto b = bind_expr(it.expr, cols);
        if (!b) return std::unexpected(b.error());
        bound_items.push_back(std::move(*b));
    }
    std::vector<PlanExpr> keys;
    for (const auto& o : s.order_by) {
        auto b = bind_expr(o.expr, cols);
        if (!b) return std::unexpected(b.error());
        keys.push_back(std::move(*b));
    }
    std::vector<PlanExpr> distinct_on;
    for (const auto& d : s.distinct_on) {
        auto b = bind_expr(d, cols);
        if (!b) return std::unexpected(b.error());
        distinct_on.push_back(std::move(*b));
    }
    std::vector<PlanExpr> group_by;
    std::optional<PlanExpr> having;
    if (aggregated) {
        for (const auto& g : s.group_by) {
            auto b = bind_expr(g, cols);
            if (!b) return std::unexpected(b.error());
            group_by.push_back(std::move(*b));
        }
        if (s.having) {
            auto b = bind_expr(*s.having, cols);
            if (!b) return std::unexpected(b.error());
            having = std::move(*b);
        }
    }

    // ORDER BY ... LIMIT without DISTINCT keeps only the first OFFSET + LIMIT rows while they are
    // produced instead of sorting them all. A LIMIT that does not resolve is reported where the
    // full sort would report it, after the rows.
    std::optional<OrderedTopRows> top;
    if (!keys.empty() && s.limit && !s.distinct && distinct_on.empty()) {
        auto limit = resolve_limit(s.limit, params, "LIMIT");
        auto offset = resolve_limit(s.offset, params, "OFFSET");
        if (limit && offset && *limit) {
            const uint64_t off = offset->value_or(0);
            const uint64_t k = **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
            if (k <= kMaxTopK) {
                std::vector<bool> asc;
                for (const auto& o : s.order_by) asc.push_back(o.asc);
                top.emplace(static_cast<size_t>(k), std::move(asc));
            }
        }
    }

    // Stages 10-11: WHERE per tuple, then the select items, the ORDER BY and DISTINCT ON keys.
    const size_t stride = set.sources.size();
    const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
    struct OutRow {
        Row values;
        Row keys;
        Row on;
    };
    std::vector<OutRow> rows;
    // What the result and sort rows hold, against the statement's memory bound.
    MemoryTally held;
    // Without sort or DISTINCT ON keys the values go straight to the output list, so the wider
    // per-row entries are never held beside it.
    const bool direct = keys.empty() && distinct_on.empty();
    std::vector<Row> out;
    const RunSubquery runner = subquery_runner(db);
    // Correlated subqueries are answered for each row before the expression is evaluated.
    auto value_of = [&](const PlanExpr& e, std::span<const uint32_t> tuple) -> SqlResult<Value> {
        return eval_expr_correlated(runner, contains_correlated_subquery(e), e, cols, set, tuple, params);
    };
    if (where) {
        std::vector<uint32_t> kept;
        for (size_t t = 0; t < tuples; ++t) {
            std::span<const uint32_t> tuple(set.rows.data() + t * stride, stride);
            auto v = value_of(*where, tuple);
            if (!v) return std::unexpected(v.error());
            if (is_true(*v)) kept.insert(kept.end(), tuple.begin(), tuple.end());
        }
        set.rows = std::move(kept);
    }
    const size_t passing = stride == 0 ? 0 : set.rows.size() / stride;
    auto fill_each = [](const std::vector<PlanExpr>& exprs, Row& into, auto&& value) -> SqlResult<void> {
        into.reserve(exprs.size());
        for (const auto& e : exprs) {
            auto v = value(e);
            if (!v) return std::unexpected(v.error());
            into.push_back(std::move(*v));
        }
        return {};
    };
    if (!aggregated) {
        // Window calls are computed over all passing rows first; the expressions then read each
        // row's window values as parameters after the statement's own.
        // The window slots follow every slot the expressions already address (correlated
        // subqueries read theirs beyond the statement's own parameters).
        std::vector<PlanExpr> calls;
        size_t base = params.size();
        for (auto* list : {&bound_items, &keys, &distinct_on})
            for (const auto& e : *list) base = std::max(base, param_span(e));
        for (auto* list : {&bound_items, &keys, &distinct_on})
            for (auto& e : *list) extract_window_calls(e, calls, base);
        std::vector<std::vector<Value>> window_columns;
        RowsContext rctx{runner, cols, set, params};
        for (const auto& c : calls) {
            auto col = compute_window(rctx, c);
            if (!col) return std::unexpected(col.error());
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
            std::vector<Reader> out;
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
                out.push_back(r);
            }
            return out;
        };
        const std::vector<Reader> item_readers = readers_of(bound_items), key_readers = readers_of(keys),
                                  on_readers = readers_of(distinct_on);
        // Items read in place cannot fail, so a row the top-k bound refuses needs only its keys.
        const bool items_in_place =
            std::all_of(item_readers.begin(), item_readers.end(), [](const Reader& r) { return r.expr == nullptr; });
        static const Value kNull;
        std::vector<Value> row_params(params.begin(), params.end());
        if (!top && direct) out.reserve(passing);
        else if (!top) rows.reserve(passing);
        for (size_t t = 0; t < passing; ++t) {
            std::span<const uint32_t> tuple(set.rows.data() + t * stride, stride);
            if (any_expr) window_row_params(params, base, window_columns, t, row_params);
            auto fill = [&](const std::vector<Reader>& readers, Row& into) -> SqlResult<void> {
                into.reserve(readers.size());
                for (const Reader& r : readers) {
                    if (r.column) {
                        const uint32_t at = tuple[r.column->source];
                        const MaterializedSource& src = set.sources[r.column->source];
                        into.push_back(at == kAbsentRow ? kNull
                                                        : src.values[static_cast<size_t>(at) * src.width + r.column->offset]);
                    } else if (r.window) {
                        into.push_back((*r.window)[t]);
                    } else {
                        auto v = eval_expr_correlated(runner, contains_correlated_subquery(*r.expr), *r.expr, cols, set,
                                                      tuple, row_params);
                        if (!v) return std::unexpected(v.error());
                        into.push_back(std::move(*v));
                    }
                }
                return {};
            };
            OutRow row;
            if (top && items_in_place) {
                if (auto r = fill(key_readers, row.keys); !r) return std::unexpected(r.error());
                if (!top->admits(row.keys)) continue;
                if (auto r = fill(item_readers, row.values); !r) return std::unexpected(r.error());
                top->offer(std::move(row.keys), std::move(row.values));
                continue;
            }
            if (auto r = fill(item_readers, row.values); !r) return std::unexpected(r.error());
            if (auto r = fill(key_readers, row.keys); !r) return std::unexpected(r.error());
            if (auto r = fill(on_readers, row.on); !r) return std::unexpected(r.error());
            if (top) {
                top->offer(std::move(row.keys), std::move(row.values));
                continue;
            }
            if (auto m = held.add_row(row.values); !m) return std::unexpected(m.error());
            if (auto m = held.add_row(row.keys); !m) return std::unexpected(m.error());
            if (direct) out.push_back(std::move(row.values));
            else rows.push_back(std::move(row));
        }
    } else {
        // One group per distinct GROUP BY key (one group of every row without GROUP BY); HAVING
        // decides each group, and items and keys are evaluated over the group.
        auto groups = partition_rows(runner, cols, set, group_by, params);
        if (!groups) return std::unexpected(groups.error());
        for (const auto& members : *groups) {
            GroupContext g{runner, cols, set, members, params};
            auto value = [&](const PlanExpr& e) { return eval_over_group(e, g); };
            if (having) {
                auto h = value(*having);
                if (!h) return std::unexpected(h.error());
                if (!is_true(*h)) continue;
            }
            OutRow row;
            if (auto r = fill_each(bound_items, row.values, value); !r) return std::unexpected(r.error());
            if (auto r = fill_each(keys, row.keys, value); !r) return std::unexpected(r.error());
            if (auto r = fill_each(distinct_on, row.on, value); !r) return std::unexpected(r.error());
            if (top) {
                top->offer(std::move(row.keys), std::move(row.values));
                continue;
            }
            if (auto m = held.add_row(row.values); !m) return std::unexpected(m.error());
            if (auto m = held.add_row(row.keys); !m) return std::unexpected(m.error());
            if (direct) out.push_back(std::move(row.values));
            else rows.push_back(std::move(row));
        }
    }
    if (!keys.empty()) {
        std::optional<SqlError> stopped;
        std::stable_sort(rows.begin(), rows.end(), polling_less([&](const OutRow& a, const OutRow& b) {
            for (size_t k = 0; k < keys.size(); ++k) {
                auto c = a.keys[k].cmp(b.keys[k]);
                if (c == 0) continue;
                return s.order_by[k].asc ? c < 0 : c > 0;
            }
            return false;
        }, stopped));
        if (stopped) return std::unexpected(std::move(*stopped));
    }
    if (!distinct_on.empty()) {
        std::vector<OutRow> kept;
        std::set<Row, SelectRowLess> seen;
        for (auto& r : rows)
            if (seen.insert(r.on).second) kept.push_back(std::move(r));
        rows = std::move(kept);
    }

    // Stage 12: DISTINCT, OFFSET, LIMIT.
    if (!direct) {
        out.reserve(rows.size());
        for (auto& r : rows) out.push_back(std::move(r.values));
        std::vector<OutRow>().swap(rows);
    }
    if (top) out = top->take();
    if (s.distinct) out = distinct_rows(std::move(out));
    auto finished = apply_offset_limit(std::move(out), s.offset, s.limit, params);
    if (!finished) return std::unexpected(finished.error());
    return QueryOutcome::make_rows(std::move(names), std::move(types), std::move(*finished));
}

std::vector<Row> distinct_rows(std::vector<Row> rows) {
    std::set<Row, SelectRowLess> seen;
    std::vector<Row> out;
    for (Row& r : rows)
        if (seen.insert(r).second) out.push_back(std::move(r));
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
