// The SELECT runner: FROM sources read into flat row lists (tables with only their used columns,
// views, derived tables), joins as index tuples over those lists, WHERE, the select list, ORDER
// BY, DISTINCT ON, DISTINCT, OFFSET and LIMIT.
#include <algorithm>
#include <numeric>
#include <set>

#include "sql/src/executor.h"
#include "sql/src/executor_analysis.h"
#include "sql/src/executor_join.h"
#include "sql/src/executor_names.h"
#include "sql/src/executor_select.h"
#include "sql/src/transaction_view.h"

namespace sql::executor {

namespace {

using parser::SelectStmt;
using parser::TableRef;

SqlError err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// View expansions now open on this thread. A view body that names views leads back into
// expand_view, so this count is what bounds the recursion.
thread_local uint32_t t_view_depth = 0;

// Ties the count to a scope, so that each early return of expand_view also takes it back.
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

// Orders whole rows for std::set. Two rows are duplicates when neither sorts before the other, so
// cmp_values decides what DISTINCT and DISTINCT ON treat as equal.
struct RowLess {
    bool operator()(const Row& a, const Row& b) const { return IndexKey::cmp_values(a, b) < 0; }
};

// A NULL or any other non-Bool result fails just as false does, which is the SQL rule for WHERE
// and ON.
bool is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

// Lays the rows end to end, so cell c of row r sits at r * width + c. Each row must therefore
// supply exactly `width` cells: a short one is padded with default values and extra cells are left
// out.
MaterializedSource from_outcome(QueryOutcome&& q) {
    MaterializedSource m;
    m.width = q.columns.size();
    m.rows = q.rows.size();
    m.values.reserve(m.width * m.rows);
    for (Row& r : q.rows)
        for (size_t c = 0; c < m.width; ++c) m.values.push_back(c < r.size() ? std::move(r[c]) : Value());
    return m;
}

SqlResult<SourceRows> materialized_query(QueryOutcome q, const std::string& binding,
                                         const std::vector<std::string>& aliases) {
    auto names = apply_column_aliases(q.columns, aliases, binding);
    if (!names) return std::unexpected(names.error());
    SourceRows out;
    out.binding = binding;
    for (size_t i = 0; i < names->size(); ++i) {
        // Int stands in when the query has no type code for a column, for example where run_select
        // wrote kNoTypeCode because the type could not be inferred.
        SqlType t = SqlType::Int;
        bool known = i < q.types.size() && q.types[i] < kNoTypeCode;
        if (known) t = static_cast<SqlType>(q.types[i]);
        out.columns.push_back({binding, (*names)[i], t});
    }
    // Comes last because it moves `q` away, and the names and types are read from it above.
    out.rows = from_outcome(std::move(q));
    return out;
}

// A table read with only the used columns; `filter` (bound over the table's full live scope)
// drops rows during the scan, and `cap` stops it once that many rows are held.
SqlResult<SourceRows> read_table(SqlDatabase& db, const Table& live, const std::string& binding,
                                 const UsedColumns& used, const PlanExpr* filter, std::span<const Value> params,
                                 std::optional<uint64_t> cap) {
    std::vector<std::string> names;
    for (const Column& c : live.columns) names.push_back(c.name);
    std::vector<size_t> keep = used_column_positions(used, binding, names);
    SourceRows out;
    out.binding = binding;
    for (size_t p : keep) out.columns.push_back({binding, live.columns[p].name, live.columns[p].type});
    out.rows.width = keep.size();
    // The scan fetches the filter's columns besides the kept ones, but only those in `keep` are
    // stored. With keep {0, 3} and a filter reading 2 and 3, `needed` becomes {0, 2, 3}. When the
    // filter's columns cannot be listed, every column is fetched.
    std::vector<size_t> needed = keep;
    InputColumns full;
    if (filter) {
        for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
        if (auto refs = referenced_columns(*filter, full)) needed.insert(needed.end(), refs->begin(), refs->end());
        else for (size_t p = 0; p < live.columns.size(); ++p) needed.push_back(p);
        std::sort(needed.begin(), needed.end());
        needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    }
    // The visitor tests the cap after adding a row, so without this exit a cap of 0 would still
    // hold one row.
    if (cap && *cap == 0) return out;
    // Rows are indexed by live table position, not by place in `needed`, so the filter bound over
    // `full` and the positions in `keep` both apply to them directly.
    auto scanned = visible_table_scan(db, live.name, needed, [&](std::span<const Value> row) -> SqlResult<bool> {
        if (filter) {
            auto v = eval_expr(*filter, full, row, params);
            if (!v) return std::unexpected(v.error());
            // True means go on scanning: the row is passed over and does not count towards the
            // cap.
            if (!is_true(*v)) return true;
        }
        for (size_t p : keep) out.rows.values.push_back(p < row.size() ? row[p] : Value());
        ++out.rows.rows;
        return !cap || out.rows.rows < *cap;
    });
    if (!scanned) return std::unexpected(scanned.error());
    return out;
}

// `filter` and `cap` reach only read_table. A derived table or view comes back whole, so the
// caller must still apply WHERE and the limits. A table is looked up before a view of the same
// name.
SqlResult<SourceRows> read_source(SqlDatabase& db, const TableRef& ref, const UsedColumns& used,
                                  const PlanExpr* filter, std::span<const Value> params, std::optional<uint64_t> cap) {
    const std::string binding = ref.alias ? *ref.alias : ref.name;
    if (ref.lateral) return std::unexpected(err(SqlErrorKind::Unsupported, "LATERAL"));
    if (ref.subquery) {
        auto q = run_query(db, *ref.subquery, params);
        if (!q) return std::unexpected(q.error());
        return materialized_query(std::move(*q), binding, ref.alias_columns);
    }
    if (auto def = visible_table_def(db, ref.name)) {
        Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
        return read_table(db, live, binding, used, filter, params, cap);
    }
    if (auto sql = db.view_sql(ref.name)) {
        auto q = expand_view(db, ref.name, *sql);
        if (!q) return std::unexpected(q.error());
        return materialized_query(std::move(*q), binding, ref.alias_columns);
    }
    return std::unexpected(err(SqlErrorKind::NoSuchTable, ref.name));
}

// Joins one source into the row set: every left tuple against every right row under ON, with
// the NULL-extended tuples of the outer kinds.
SqlResult<void> join_source(JoinedRowSet& set, InputColumns& cols, SourceRows right, const parser::Join& j,
                            std::span<const Value> params) {
    // Both sizes are taken before push_join_source adds the new source and the right rows are
    // moved away. `stride` has to stay the width of the old tuples in set.rows.
    const size_t stride = set.sources.size();
    const size_t right_rows = right.rows.rows;
    for (auto& c : right.columns) cols.push_back(c);
    push_join_source(set, std::move(right.rows));
    // Bound once the right columns are in `cols`, so ON can name the new source as well as those
    // joined before it.
    auto on = bind_expr(j.on, cols);
    if (!on) return std::unexpected(on.error());
    std::vector<uint32_t> out;
    std::vector<bool> right_matched(right_rows, false);
    std::vector<uint32_t> tuple(stride + 1);
    const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
    const bool left_outer = j.kind == parser::JoinKind::Left || j.kind == parser::JoinKind::Full;
    const bool right_outer = j.kind == parser::JoinKind::Right || j.kind == parser::JoinKind::Full;
    // A nested loop that widens each tuple by one row index. A FULL JOIN of left values 1, 2 with
    // right values 2, 3 on equality yields (0, absent), (1, 0) and, from the pass below, (absent,
    // 1).
    for (size_t t = 0; t < tuples; ++t) {
        std::copy_n(set.rows.begin() + t * stride, stride, tuple.begin());
        bool any = false;
        for (uint32_t r = 0; r < right_rows; ++r) {
            tuple[stride] = r;
            JoinedRowContext ctx(cols, set.sources_view(), set.map, tuple, params);
            auto v = eval(*on, ctx);
            if (!v) return std::unexpected(v.error());
            if (!is_true(*v)) continue;
            any = true;
            right_matched[r] = true;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
        if (!any && left_outer) {
            tuple[stride] = kAbsentRow;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
    }
    // A right row may match any of the left tuples, so the unmatched ones are known only after the
    // whole loop. Their slots for all earlier sources are marked absent.
    if (right_outer) {
        for (uint32_t r = 0; r < right_rows; ++r) {
            if (right_matched[r]) continue;
            std::fill(tuple.begin(), tuple.end() - 1, kAbsentRow);
            tuple[stride] = r;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
    }
    // Replaced only now because the loop reads the old tuples; from here each tuple is one index
    // wider.
    set.rows = std::move(out);
    return {};
}

bool holds_window(const PlanExpr& e) { return contains_window_call(e); }

// GROUP BY alone is enough, even without an aggregate call. Otherwise one aggregate in the
// expanded select list or in HAVING decides it.
bool select_is_aggregated(const SelectStmt& s, const std::vector<ProjectionItem>& items) {
    if (!s.group_by.empty()) return true;
    for (const auto& it : items)
        if (expr_contains_aggregate(it.expr)) return true;
    return s.having && expr_contains_aggregate(*s.having);
}

}  // namespace

// Recurses through the operands of the node kinds listed here. Other kinds answer false without a
// look inside, so a new kind with operands needs its own branch.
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

SqlResult<QueryOutcome> expand_view(SqlDatabase& db, const std::string& name, const std::string& sql) {
    // Tested before the guard counts this view, so kMaxViewDepth expansions can be open at once
    // and the next one is refused.
    if (t_view_depth >= kMaxViewDepth)
        return std::unexpected(err(SqlErrorKind::Unsupported, "view nesting deeper than " +
                                                                  std::to_string(kMaxViewDepth) + " (at view " +
                                                                  name + ")"));
    DepthGuard depth;
    auto parsed = parser::parse_sql(sql);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->size() != 1 || !std::holds_alternative<parser::Query>((*parsed)[0]))
        return std::unexpected(err(SqlErrorKind::Unsupported, "a view body must be a single SELECT"));
    // The body runs with an empty parameter list; the caller's parameter values are not passed
    // into a view.
    auto r = execute_statement(db, std::move((*parsed)[0]), {});
    if (!r) return std::unexpected(r.error());
    if (r->kind != QueryOutcome::Kind::Rows)
        return std::unexpected(err(SqlErrorKind::Unsupported, "a view body must be a single SELECT"));
    return r;
}

SqlResult<QueryOutcome> run_select(SqlDatabase& db, SelectStmt s, std::span<const Value> params) {
    // Collected from the statement as written, before ORDER BY names are replaced further down.
    // read_table keeps only these columns.
    const UsedColumns used = collect_used_column_names(s);
    for (const auto& item : s.projection)
        if (item.kind == parser::SelectItem::Kind::Expr && holds_window(item.expr))
            return std::unexpected(err(SqlErrorKind::Unsupported, "window functions"));
    if (s.filter && holds_window(*s.filter))
        return std::unexpected(err(SqlErrorKind::Unsupported, "window function in WHERE (use a view or an outer query)"));

    // Stage 3: the FROM source. A single table pushes a row-local WHERE into its scan, and with
    // no ordering or grouping the scan stops once OFFSET + LIMIT rows are held.
    JoinedRowSet set;
    InputColumns cols;
    // Without FROM there is one source holding one row of no columns, so the select list is
    // evaluated once and WHERE can still remove that row.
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
        // The filter is bound over all live columns in table order, the same scope that read_table
        // rebuilds, so column positions agree. With joins or a derived table, WHERE is left to the
        // tuple loop.
        if (s.joins.empty() && !from.subquery && s.filter && expr_is_row_local(*s.filter, params.size())) {
            if (auto def = visible_table_def(db, from.name)) {
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
                InputColumns full;
                const std::string binding = from.alias ? *from.alias : from.name;
                for (const Column& c : live.columns) full.push_back({binding, c.name, c.type});
                // A failed binding is not reported here: nothing is pushed, and the later binding
                // of WHERE deals with the error.
                if (auto b = bind_expr(*s.filter, full)) {
                    bound_filter = std::move(*b);
                    pushed = &*bound_filter;
                }
            }
        }
        // The cap is valid only if the first rows held are the rows returned. Sorting and
        // duplicate removal need the full input, and an unpushed WHERE would be applied too late:
        // with LIMIT 1 the scan would stop at the first row, even if only the fiftieth matches.
        const bool plain = s.joins.empty() && s.group_by.empty() && !s.having && s.order_by.empty() &&
                           !s.distinct && s.distinct_on.empty() && (!s.filter || pushed);
        if (plain && s.limit) {
            auto limit = resolve_limit(s.limit, params, "LIMIT");
            if (!limit) return std::unexpected(limit.error());
            auto offset = resolve_limit(s.offset, params, "OFFSET");
            if (!offset) return std::unexpected(offset.error());
            uint64_t off = offset->value_or(0);
            // LIMIT 10 OFFSET 5 holds 15 rows, of which apply_offset_limit later drops the first
            // 5. A sum that would overflow is clamped to UINT64_MAX.
            cap = **limit > UINT64_MAX - off ? UINT64_MAX : **limit + off;
        }
        auto src = read_source(db, from, used, pushed, params, cap);
        if (!src) return std::unexpected(src.error());
        // Tuples hold row numbers as uint32_t, and kAbsentRow is reserved to mark a missing row,
        // so the count is checked before any number is assigned.
        if (src->rows.rows >= kAbsentRow)
            return std::unexpected(err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
        cols = std::move(src->columns);
        const size_t n = src->rows.rows;
        push_join_source(set, std::move(src->rows));
        // With one source the stride is 1, so the tuples are simply the row numbers 0 to n - 1.
        set.rows.resize(n);
        std::iota(set.rows.begin(), set.rows.end(), 0u);
    }

    // Stage 4: joins in clause order.
    for (const auto& j : s.joins) {
        // Joined sources get no filter and no cap: WHERE judges finished tuples, including
        // NULL-extended ones, and how many rows pass ON is not known beforehand.
        auto right = read_source(db, j.table, used, nullptr, params, std::nullopt);
        if (!right) return std::unexpected(right.error());
        if (right->rows.rows >= kAbsentRow)
            return std::unexpected(err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
        if (auto r = join_source(set, cols, std::move(*right), j, params); !r) return std::unexpected(r.error());
    }

    // Stages 5-8: select list, ORDER BY by output name, aggregation class, output columns.
    auto items = expand_projection(s.projection, cols);
    if (!items) return std::unexpected(items.error());
    // An unqualified name that is no input column is replaced by the select item of that name, the
    // first one if several share it. For SELECT a + 1 AS x ... ORDER BY x the key becomes a + 1,
    // unless the sources have a column x of their own.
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
    if (select_is_aggregated(s, *items))
        return std::unexpected(err(SqlErrorKind::Unsupported, "GROUP BY and aggregate functions"));
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    for (const auto& it : *items) {
        names.push_back(it.name);
        auto t = infer_expr_type(it.expr, cols);
        types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }

    // Stage 9: binding.
    std::optional<PlanExpr> where;
    // Bound anew over `cols`, where kept columns may sit at other positions than in the table. A
    // filter already pushed into the scan is evaluated a second time on the rows it let through.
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

    // Stages 10-11: WHERE per tuple, then the select items, the ORDER BY and DISTINCT ON keys.
    const size_t stride = set.sources.size();
    const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
    // Keeps a result row together with its sort and DISTINCT ON keys, so that sorting and dropping
    // rows cannot separate them. The keys come from the input tuple, so they may use columns that
    // are not selected.
    struct OutRow {
        Row values;
        Row keys;
        Row on;
    };
    std::vector<OutRow> rows;
    for (size_t t = 0; t < tuples; ++t) {
        std::span<const uint32_t> tuple(set.rows.data() + t * stride, stride);
        JoinedRowContext ctx(cols, set.sources_view(), set.map, tuple, params);
        if (where) {
            auto v = eval(*where, ctx);
            if (!v) return std::unexpected(v.error());
            if (!is_true(*v)) continue;
        }
        OutRow row;
        // Evaluates the expressions in list order and gives up at the first error. This runs
        // before OFFSET and LIMIT, so an error in a row they would drop still fails the query.
        auto fill = [&](const std::vector<PlanExpr>& exprs, Row& into) -> SqlResult<void> {
            into.reserve(exprs.size());
            for (const auto& e : exprs) {
                auto v = eval(e, ctx);
                if (!v) return std::unexpected(v.error());
                into.push_back(std::move(*v));
            }
            return {};
        };
        if (auto r = fill(bound_items, row.values); !r) return std::unexpected(r.error());
        if (auto r = fill(keys, row.keys); !r) return std::unexpected(r.error());
        if (auto r = fill(distinct_on, row.on); !r) return std::unexpected(r.error());
        rows.push_back(std::move(row));
    }
    if (!keys.empty()) {
        // The first key that differs decides, and DESC reverses the test for that key alone. Rows
        // with equal keys keep the order in which the scan and joins produced them, because the
        // sort is stable.
        std::stable_sort(rows.begin(), rows.end(), [&](const OutRow& a, const OutRow& b) {
            for (size_t k = 0; k < keys.size(); ++k) {
                auto c = a.keys[k].cmp(b.keys[k]);
                if (c == 0) continue;
                return s.order_by[k].asc ? c < 0 : c > 0;
            }
            return false;
        });
    }
    // Runs after the sort, so the row kept for each key is the first in ORDER BY order. The key is
    // copied into the set because the row itself is moved to `kept`.
    if (!distinct_on.empty()) {
        std::vector<OutRow> kept;
        std::set<Row, RowLess> seen;
        for (auto& r : rows)
            if (seen.insert(r.on).second) kept.push_back(std::move(r));
        rows = std::move(kept);
    }

    // Stage 12: DISTINCT, OFFSET, LIMIT.
    std::vector<Row> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.values));
    // Duplicates go before OFFSET and LIMIT, which therefore count distinct rows.
    if (s.distinct) out = distinct_rows(std::move(out));
    auto finished = apply_offset_limit(std::move(out), s.offset, s.limit, params);
    if (!finished) return std::unexpected(finished.error());
    return QueryOutcome::make_rows(std::move(names), std::move(types), std::move(*finished));
}

// The set only detects repeats; `out` is filled in input order, so the first of each group of
// equal rows stays and earlier sorting survives.
std::vector<Row> distinct_rows(std::vector<Row> rows) {
    std::set<Row, RowLess> seen;
    std::vector<Row> out;
    for (Row& r : rows)
        if (seen.insert(r).second) out.push_back(std::move(r));
    return out;
}

// Both values are resolved before a row is touched, so a bad LIMIT fails even when OFFSET would
// remove everything. From 10 rows, OFFSET 3 LIMIT 4 leaves the fourth to the seventh.
SqlResult<std::vector<Row>> apply_offset_limit(std::vector<Row> rows, const std::optional<parser::LimitValue>& offset,
                                               const std::optional<parser::LimitValue>& limit,
                                               std::span<const Value> params) {
    auto off = resolve_limit(offset, params, "OFFSET");
    if (!off) return std::unexpected(off.error());
    auto lim = resolve_limit(limit, params, "LIMIT");
    if (!lim) return std::unexpected(lim.error());
    if (*off) {
        // Clamped to the row count, since erasing past the end is undefined: OFFSET 8 on 5 rows
        // removes all 5.
        uint64_t o = std::min<uint64_t>(**off, rows.size());
        rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(o));
    }
    // LIMIT is compared with what OFFSET left. An absent limit keeps all those rows, and a larger
    // one must not make resize add empty rows.
    if (*lim && **lim < rows.size()) rows.resize(**lim);
    return rows;
}

}  // namespace sql::executor
