// What the catalog holds, for SHOW and the front ends' catalog answers: copies taken under one
// hold of the database mutex each, and the register of transactions expired for idleness. The
// SHOW runner assembles its answers from these, one hold per read.
#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"

namespace sql {

namespace {

// Upper bound on the ids kept in expired_transactions, so a long-running engine does not grow the
// register without end.
constexpr size_t kExpiredKept = 1024;

// The separator goes in only once something is written: two parameters a and b give "a", its type,
// ", ", "b", its type, and a procedure without parameters gives an empty string.
std::string procedure_params(const ProcedureDef& p) {
    std::string out;
    for (const auto& [name, type] : p.params) {
        if (!out.empty()) out += ", ";
        out += name + " " + std::string(sql_type_upper_name(type));
    }
    return out;
}

// Result columns carry their type as one byte, so the enumerator values of SqlType have to fit in
// 0 to 255.
uint8_t type_code(SqlType t) { return static_cast<uint8_t>(t); }

}  // namespace

// The iterator into the stores is used only while the shared lock is held. A name without a store
// is reported as NoSuchTable, not as zero rows.
SqlResult<uint64_t> SqlDatabase::row_count(const std::string& table) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    return it->second.live_rows();
}

// The returned vector is built before the lock is released, so the caller can walk it while other
// threads change the catalog.
std::vector<std::pair<std::string, std::string>> SqlDatabase::list_views() {
    std::shared_lock lock(mu);
    return {state.catalog.views.begin(), state.catalog.views.end()};
}

std::vector<std::pair<std::string, ProcedureDef>> SqlDatabase::list_procedures() {
    std::shared_lock lock(mu);
    return {state.catalog.procedures.begin(), state.catalog.procedures.end()};
}

// The map key is dropped here, so readers take the index name from the definition itself.
std::vector<IndexDef> SqlDatabase::list_indexes() {
    std::shared_lock lock(mu);
    std::vector<IndexDef> out;
    out.reserve(state.catalog.indexes.size());
    for (const auto& [name, def] : state.catalog.indexes) out.push_back(def);
    return out;
}

// Guarded by the register's own mutex, not the database one. Trimming follows the insert under the
// same hold, so no other holder of that mutex sees more than kExpiredKept ids.
void SqlDatabase::record_expired_transaction(uint64_t id) {
    std::lock_guard lock(expired_transactions.mu);
    expired_transactions.ids.insert(id);
    while (expired_transactions.ids.size() > kExpiredKept) expired_transactions.ids.erase(expired_transactions.ids.begin());
}

// Takes no lock itself: the list and count helpers above each lock the database mutex, so the
// caller must not hold it, as a thread may not lock a shared mutex it already owns. Separate holds
// also mean that two reads can see different states.
SqlResult<StatementResult> SqlDatabase::run_show(const parser::ShowKind& what) {
    using K = parser::ShowKind::Kind;
    const uint8_t text = type_code(SqlType::Text);
    // The table as users see it (no dropped slots).
    auto live_table = [&](const std::string& name) -> SqlResult<Table> {
        auto t = table_def(name);
        if (!t) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, name));
        return t->has_dropped_columns() ? t->without_dropped_columns() : std::move(*t);
    };
    // Each row must have as many values, in the same order, as the names and type codes passed to
    // make_rows in its case.
    std::vector<Row> rows;
    switch (what.kind) {
        case K::Tables: {
            for (const Table& t : list_tables()) {
                // A table dropped after list_tables returned has no count any more; its row stays,
                // with an empty Value instead of failing the whole SHOW.
                auto n = row_count(t.name);
                rows.push_back({Value::text(t.name), n ? Value::integer(static_cast<int64_t>(*n)) : Value()});
            }
            return StatementResult::make_rows({"table", "rows"}, {text, type_code(SqlType::Int)}, std::move(rows));
        }
        case K::Views:
            for (auto& [name, sql] : list_views()) rows.push_back({Value::text(name), Value::text(sql)});
            return StatementResult::make_rows({"view", "definition"}, {text, text}, std::move(rows));
        case K::Procedures:
            for (auto& [name, p] : list_procedures()) {
                const bool zefra = p.language == ProcedureLanguage::Zefra;
                // For a Zefra procedure the definition shown is its source, or the body when no
                // source is stored; any other language shows the body.
                rows.push_back({Value::text(name), Value::text(procedure_params(p)), Value::text(zefra ? "zefra" : "sql"),
                                Value::text(zefra && !p.source.empty() ? p.source : p.body)});
            }
            return StatementResult::make_rows({"procedure", "params", "language", "definition"}, {text, text, text, text},
                                              std::move(rows));
        case K::Indexes: {
            if (what.table) {
                // Looked up only for its error: an unknown table is refused, while a known one
                // without indexes gives an empty result.
                if (auto t = live_table(*what.table); !t) return std::unexpected(t.error());
            }
            for (const IndexDef& d : list_indexes()) {
                if (what.table && d.table != *what.table) continue;
                std::string cols;
                for (const std::string& c : d.columns) cols += (cols.empty() ? "" : ", ") + c;
                rows.push_back({Value::text(d.name), Value::text(d.table), Value::text(cols)});
            }
            return StatementResult::make_rows({"index", "table", "columns"}, {text, text, text}, std::move(rows));
        }
        case K::Columns: {
            auto t = live_table(what.table.value_or(""));
            if (!t) return std::unexpected(t.error());
            for (const Column& c : t->columns) {
                rows.push_back({Value::text(c.name), Value::text(c.type_name()), Value::boolean(c.nullable),
                                Value::boolean(c.primary_key), Value::boolean(c.auto_increment)});
            }
            const uint8_t b = type_code(SqlType::Bool);
            return StatementResult::make_rows({"column", "type", "nullable", "primary_key", "auto_increment"},
                                              {text, text, b, b, b}, std::move(rows));
        }
    }
    // Each case above returns, so this is reached only by a kind that has no case.
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, "SHOW"));
}

}  // namespace sql
