// INSERT outside a transaction: the VALUES rows evaluated and put into the table's column order,
// DEFAULT and AUTO_INCREMENT values filled, the rows stored by the keyed insert (which also
// checks their foreign keys under the catalog mutex) and RETURNING evaluated.
#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/names.h"

namespace sql::executor {

namespace {

SqlError insert_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

InputColumns insert_table_scope(const Table& live, const std::string& binding) {
    InputColumns cols;
    for (const Column& c : live.columns) cols.push_back({binding, c.name, c.type});
    return cols;
}

}  // namespace

// The RETURNING list (or any projection) over rows of one table.
SqlResult<QueryOutcome> project_rows(const std::vector<parser::SelectItem>& items, const Table& live,
                                     const InputColumns& cols, std::vector<Row> rows, std::span<const Value> params) {
    auto expanded = expand_projection(items, cols);
    if (!expanded) return std::unexpected(expanded.error());
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    std::vector<PlanExpr> bound;
    for (const auto& item : *expanded) {
        names.push_back(item.name);
        auto t = infer_expr_type(item.expr, cols);
        types.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }
    for (const auto& item : *expanded) {
        auto b = bind_expr(item.expr, cols);
        if (!b) return std::unexpected(b.error());
        bound.push_back(std::move(*b));
    }
    std::vector<Row> out;
    out.reserve(rows.size());
    for (Row& row : rows) {
        const size_t n = std::min(row.size(), live.columns.size());
        Value::coerce_to_column(std::span<const Column>(live.columns.data(), n), std::span<Value>(row.data(), n));
        Row o;
        o.reserve(bound.size());
        for (const auto& e : bound) {
            auto v = eval_expr(e, cols, row, params);
            if (!v) return std::unexpected(v.error());
            o.push_back(std::move(*v));
        }
        out.push_back(std::move(o));
    }
    return QueryOutcome::make_rows(std::move(names), std::move(types), std::move(out));
}

bool insert_needs_no_preparing(const parser::Insert& s) {
    for (const auto& exprs : s.rows)
        for (const PlanExpr& e : exprs)
            if (!e.as<PlanExpr::Literal>() && !e.as<PlanExpr::Param>()) return false;
    return true;
}

namespace {

// The VALUES rows of an INSERT over the table's live columns, DEFAULT values filled (AUTO_INCREMENT
// cells left NULL for fill_auto_increment). Evaluates only; reads nothing from the database.
SqlResult<std::vector<Row>> values_rows(const parser::Insert& s, const Table& live, std::span<const Value> params) {
    std::vector<size_t> positions;
    if (s.columns) {
        for (const std::string& name : *s.columns) {
            size_t p = 0;
            while (p < live.columns.size() && live.columns[p].name != name) ++p;
            if (p == live.columns.size()) return std::unexpected(insert_err(SqlErrorKind::NoSuchColumn, name));
            positions.push_back(p);
        }
    }
    static const InputColumns kNoColumns;
    std::vector<Row> rows;
    rows.reserve(s.rows.size());
    for (const auto& exprs : s.rows) {
        Row values;
        values.reserve(exprs.size());
        for (const PlanExpr& e : exprs) {
            // A constant (the bulk of a many-row VALUES list) is its own value, copied out of the
            // translation, which stays shared for the next run of the same text.
            if (const auto* lit = e.as<PlanExpr::Literal>()) {
                values.push_back(lit->value);
                continue;
            }
            auto bound = bind_expr(e, kNoColumns);
            if (!bound) return std::unexpected(bound.error());
            auto v = eval_expr(*bound, kNoColumns, {}, params);
            if (!v) return std::unexpected(v.error());
            values.push_back(std::move(*v));
        }
        if (!s.columns) {
            // Short rows are refused before AUTO_INCREMENT values are drawn.
            if (values.size() < live.columns.size())
                return std::unexpected(insert_err(SqlErrorKind::SchemaMismatch,
                                           "table " + s.table + " expects " + std::to_string(live.columns.size()) +
                                               " columns, got " + std::to_string(values.size())));
            rows.push_back(std::move(values));
            continue;
        }
        if (values.size() != positions.size()) {
            return std::unexpected(insert_err(SqlErrorKind::SchemaMismatch,
                                       "INSERT has " + std::to_string(positions.size()) + " columns but " +
                                           std::to_string(values.size()) + " values"));
        }
        rows.push_back(row_with_defaults(live, positions, std::move(values)));
    }
    return rows;
}

// An INSERT of literal and parameter values: its rows are built from the definition of the
// moment they are stored, under the same hold of the catalog lock, so the statement takes the
// lock once and never meets a layout change.
SqlResult<QueryOutcome> insert_constants(TableAccess& db, const parser::Insert& s, std::span<const Value> params) {
    std::optional<int64_t> last_id;
    std::optional<Table> seen;
    std::vector<Row> returned;
    auto stored = db.insert_built(s.table, [&](const Table& live, const auto& reserve) -> SqlResult<std::vector<Row>> {
        auto rows = values_rows(s, live, params);
        if (!rows) return rows;
        auto numbered = fill_auto_increment(live, *rows, reserve);
        if (!numbered) return std::unexpected(numbered.error());
        last_id = *numbered;
        if (s.returning) {
            seen = live;
            returned = *rows;
        }
        return rows;
    });
    if (!stored) return std::unexpected(stored.error());
    if (!s.returning) return QueryOutcome::affected(*stored, last_id);
    return project_rows(*s.returning, *seen, insert_table_scope(*seen, s.table), std::move(returned), params);
}

// One try of an INSERT: its rows built from the definition of this moment and stored only
// while the table keeps that definition's layout.
SqlResult<QueryOutcome> insert_once(TableAccess& db, const parser::Insert& s, std::span<const Value> params) {
    // ON CONFLICT needs a transaction's view of the keys; the statement layer runs it in one.
    if (s.on_conflict)
        return std::unexpected(insert_err(SqlErrorKind::Unsupported, "INSERT ... ON CONFLICT outside a transaction"));
    if (insert_needs_no_preparing(s)) return insert_constants(db, s, params);
    auto def = db.table_def(s.table);
    if (!def) return std::unexpected(insert_err(SqlErrorKind::NoSuchTable, s.table));
    Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
    auto rows = values_rows(s, live, params);
    if (!rows) return std::unexpected(rows.error());

    auto numbered = fill_auto_increment(live, *rows, [&](uint64_t k) { return db.reserve_auto_increment(s.table, k); });
    if (!numbered) return std::unexpected(numbered.error());
    const std::optional<int64_t> last_id = *numbered;

    std::vector<Row> returned;
    if (s.returning) returned = *rows;
    auto stored = db.insert_rows(s.table, std::move(*rows), live.layout);
    if (!stored) return std::unexpected(stored.error());
    if (!s.returning) return QueryOutcome::affected(*stored, last_id);
    return project_rows(*s.returning, live, insert_table_scope(live, s.table), std::move(returned), params);
}

}  // namespace

SqlResult<QueryOutcome> run_insert(TableAccess& db, const parser::Insert& s, std::span<const Value> params) {
    // A layout change that lands between reading the definition and storing the rows sends the
    // statement round again with the new definition: it then runs as if after the change.
    for (int attempt = 1;; ++attempt) {
        auto r = insert_once(db, s, params);
        if (r || !r.error().is_layout_changed() || attempt == kLayoutAttempts) return r;
    }
}

Row row_with_defaults(const Table& live, std::span<const size_t> positions, std::vector<Value> values) {
    Row row;
    row.reserve(live.columns.size());
    for (const Column& c : live.columns) row.push_back(c.default_value ? *c.default_value : Value());
    for (size_t i = 0; i < positions.size() && i < values.size(); ++i) row[positions[i]] = std::move(values[i]);
    return row;
}

SqlResult<std::optional<int64_t>> fill_auto_increment(const Table& live, std::vector<Row>& rows,
                                                      const std::function<SqlResult<int64_t>(uint64_t)>& reserve) {
    std::optional<size_t> auto_col;
    for (size_t p = 0; p < live.columns.size() && !auto_col; ++p)
        if (live.columns[p].auto_increment) auto_col = p;
    if (!auto_col) return std::optional<int64_t>();
    uint64_t k = 0;
    for (const Row& r : rows)
        if (*auto_col < r.size() && r[*auto_col].is_null()) ++k;
    if (k == 0) return std::optional<int64_t>();
    auto first = reserve(k);
    if (!first) return std::unexpected(first.error());
    int64_t v = *first;
    for (Row& r : rows)
        if (*auto_col < r.size() && r[*auto_col].is_null()) r[*auto_col] = Value::integer(v++);
    return std::optional<int64_t>(v - 1);
}

}  // namespace sql::executor
