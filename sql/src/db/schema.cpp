// Schema statements outside a transaction: CREATE and DROP of tables, indexes, views and
// procedures. Each checks names under the catalog mutex and appends one record, which applies
// the change; the flush follows outside the mutex.
#include <set>

#include "sql/src/db/dispatch.h"
#include "sql/src/exec/executor.h"
#include "sql/src/plan/statement.h"
#include "sql/src/db/procedures.h"

namespace sql::executor {

namespace {

using Body = SqlResult<std::optional<WalRecord>>;

SqlError err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

SqlResult<QueryOutcome> ddl(SqlResult<void> r) {
    if (!r) return std::unexpected(r.error());
    return QueryOutcome::ddl();
}

Body nothing() { return std::optional<WalRecord>(); }
Body record(WalRecord r) { return std::optional<WalRecord>(std::move(r)); }

}  // namespace

SqlResult<QueryOutcome> create_table(SqlDatabase& db, const parser::CreateTable& s) {
    const Table& t = s.table;
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (st.catalog.tables.contains(t.name) || st.catalog.views.contains(t.name)) {
            if (s.if_not_exists) return nothing();
            return std::unexpected(err(SqlErrorKind::TableExists, t.name));
        }
        uint64_t limit = db.table_limit.load();
        if (limit != 0 && st.catalog.tables.size() >= limit) return std::unexpected(SqlError::table_limit(limit));
        if (!is_valid_table_name(t.name))
            return std::unexpected(err(SqlErrorKind::Unsupported, "table name " + quoted_name(t.name) +
                                                                      " cannot name a file"));
        if (auto ok = t.check_defaults(); !ok) return std::unexpected(ok.error());
        return record(WalRecord::create_table(t));
    }));
}

SqlResult<QueryOutcome> drop_table(SqlDatabase& db, const parser::DropTable& s) {
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (!st.catalog.tables.contains(s.name)) {
            if (s.if_exists) return nothing();
            return std::unexpected(err(SqlErrorKind::NoSuchTable, s.name));
        }
        return record(WalRecord::drop_table(s.name));
    }));
}

SqlResult<QueryOutcome> create_index(SqlDatabase& db, const parser::CreateIndex& s) {
    auto done = db.commit_checked([&](DbState& st) -> Body {
        if (st.catalog.indexes.contains(s.name)) {
            if (s.if_not_exists) return nothing();
            return std::unexpected(err(SqlErrorKind::IndexExists, s.name));
        }
        if (s.columns.empty()) return std::unexpected(err(SqlErrorKind::Unsupported, "index without columns"));
        if (!is_valid_index_name(s.name))
            return std::unexpected(err(SqlErrorKind::Unsupported, "index name " + quoted_name(s.name) +
                                                                      " cannot name a file"));
        auto it = st.stores.find(s.table);
        if (it == st.stores.end()) return std::unexpected(err(SqlErrorKind::NoSuchTable, s.table));
        TableStore& store = it->second;
        for (const std::string& c : s.columns)
            if (!store.definition.live_column(c)) return std::unexpected(err(SqlErrorKind::NoSuchColumn, c));
        bool unique = false;
        if (s.unique) {
            if (s.columns.size() > 1)
                return std::unexpected(
                    err(SqlErrorKind::Unsupported, "multi-column UNIQUE INDEX (single column only)"));
            size_t pos = *store.definition.live_column(s.columns[0]);
            const Column& col = store.definition.columns[pos];
            if (!col.primary_key && !col.unique) {
                std::set<Value, ValueLess> seen;
                std::optional<SqlError> dup;
                auto scanned = storage::scan_with_callback(store, [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
                    if (pos >= row.size() || row[pos].is_null()) return ScanStep::Continue;
                    if (!seen.insert(row[pos]).second) {
                        dup = err(SqlErrorKind::DuplicateKey, "cannot create unique index " + s.name + ": column " +
                                                                  col.name + " holds duplicate value " + row[pos].debug());
                        return ScanStep::Stop;
                    }
                    return ScanStep::Continue;
                });
                if (!scanned) return std::unexpected(scanned.error());
                if (dup) return std::unexpected(*dup);
                unique = true;
            }
        }
        IndexDef def{s.name, s.table, s.columns, unique};
        return record(WalRecord::create_index(std::move(def)));
    });
    if (!done) return std::unexpected(done.error());
    // The append registered the index; fill it from the rows now held (a lazy build, which
    // readers may race for: the store serialises it).
    std::shared_lock lock(db.mu);
    auto it = db.state.stores.find(s.table);
    if (it != db.state.stores.end() && it->second.secondary.contains(s.name))
        return ddl(it->second.ensure_index_built(s.name));
    return QueryOutcome::ddl();
}

SqlResult<QueryOutcome> drop_index(SqlDatabase& db, const parser::DropIndex& s) {
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (!st.catalog.indexes.contains(s.name)) {
            if (s.if_exists) return nothing();
            return std::unexpected(err(SqlErrorKind::NoSuchIndex, s.name));
        }
        return record(WalRecord::drop_index(s.name));
    }));
}

SqlResult<QueryOutcome> create_view(SqlDatabase& db, const parser::CreateView& s) {
    auto parsed = parser::parse_sql(s.sql);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->size() != 1 || !std::holds_alternative<parser::Query>((*parsed)[0]))
        return std::unexpected(err(SqlErrorKind::Unsupported, "a view body must be a single SELECT"));
    // A view whose body does not run cannot be created; the trial takes the mutex itself.
    if (auto trial = execute_statement(db, std::move((*parsed)[0]), {}); !trial)
        return std::unexpected(trial.error());
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (st.catalog.tables.contains(s.name)) return std::unexpected(err(SqlErrorKind::TableExists, s.name));
        if (st.catalog.views.contains(s.name) && s.if_not_exists) return nothing();
        if (st.catalog.views.contains(s.name) && !s.or_replace)
            return std::unexpected(err(SqlErrorKind::TableExists, s.name + " (view)"));
        return record(WalRecord::create_view(s.name, s.sql));
    }));
}

SqlResult<QueryOutcome> drop_view(SqlDatabase& db, const parser::DropView& s) {
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (!st.catalog.views.contains(s.name)) {
            if (s.if_exists) return nothing();
            return std::unexpected(err(SqlErrorKind::NoSuchView, s.name));
        }
        return record(WalRecord::drop_view(s.name));
    }));
}

SqlResult<QueryOutcome> create_procedure(SqlDatabase& db, const parser::CreateProcedure& s) {
    ProcedureDef def = s.def;
    if (def.language == ProcedureLanguage::Zefra) {
        if (auto loaded = sql_zefra::load_procedure(def); !loaded) return std::unexpected(loaded.error());
    } else if (auto body = parser::parse_sql(def.body); !body) {
        return std::unexpected(body.error());
    }
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (st.catalog.procedures.contains(s.name) && !s.or_alter)
            return std::unexpected(err(SqlErrorKind::TableExists, s.name + " (procedure)"));
        return record(WalRecord::create_procedure(s.name, def));
    }));
}

SqlResult<QueryOutcome> drop_procedure(SqlDatabase& db, const parser::DropProcedure& s) {
    return ddl(db.commit_checked([&](DbState& st) -> Body {
        if (!st.catalog.procedures.contains(s.name)) {
            if (s.if_exists) return nothing();
            return std::unexpected(err(SqlErrorKind::NoSuchProcedure, s.name));
        }
        return record(WalRecord::drop_procedure(s.name));
    }));
}

}  // namespace sql::executor
