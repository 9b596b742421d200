// The SQL-table side's door to the SQL engine: catalog lookups and the statement runner.
#include "server/src/rest/postgrest_sql.h"

#include "server/src/engines/sql_engines.h"
#include "server/src/engines/sql_session.h"

namespace tavri::server::postgrest_sql {

std::optional<Columns> table_columns(const std::string& database, std::string_view table) {
    auto db = sql_bridge::engine_for(database);
    if (!db) return std::nullopt;
    auto def = (*db)->table_def(std::string(table));
    if (!def) return std::nullopt;
    Columns out;
    for (size_t i : def->live_column_positions()) out.insert(def->columns[i].name);
    return out;
}

bool is_sql_table(const std::string& database, std::string_view name) {
    auto db = sql_bridge::engine_for(database);
    return db && (*db)->table_def(std::string(name)).has_value();
}

std::vector<std::string> primary_key_of(const std::string& database, std::string_view table) {
    std::vector<std::string> out;
    auto db = sql_bridge::engine_for(database);
    if (!db) return out;
    auto def = (*db)->table_def(std::string(table));
    if (!def) return out;
    for (size_t i : def->live_column_positions())
        if (def->columns[i].primary_key) out.push_back(def->columns[i].name);
    return out;
}

std::vector<ForeignKey> foreign_keys_of(const std::string& database, std::string_view table) {
    std::vector<ForeignKey> out;
    auto db = sql_bridge::engine_for(database);
    if (!db) return out;
    auto def = (*db)->table_def(std::string(table));
    if (!def) return out;
    for (const auto& fk : def->foreign_keys) out.push_back({fk.column, fk.parent_table, fk.parent_column});
    return out;
}

std::expected<base::Document, std::string> run_sql(const std::string& database, std::string_view sql,
                                                   const base::Document* params, bool read_only) {
    auto db = sql_bridge::engine_for(database);
    if (!db) return std::unexpected(db.error());
    std::optional<uint64_t> slot;
    auto result = sql_bridge::execute_json(**db, sql, params, read_only, slot);
    // Nothing outlives the call but what the statements committed. A request has no session to
    // keep a transaction for the next one: a text that leaves one open is refused, not answered
    // as done, so a client sending a statement per request never takes its writes for committed.
    if (slot) {
        (*db)->abort_transaction(*slot);
        if (result)
            return std::unexpected(std::string(
                "sql error: the transaction was left open: a request has no session, so a text that begins a "
                "transaction must end it with COMMIT or ROLLBACK; it was rolled back"));
    }
    return result;
}

std::expected<OneRowWrite, std::string> run_one_row_write(const std::string& database, std::string_view count,
                                                          const base::Document* count_params, std::string_view sql,
                                                          const base::Document* params) {
    auto db = sql_bridge::engine_for(database);
    if (!db) return std::unexpected(db.error());
    std::optional<uint64_t> slot;
    // Whatever happens below, nothing stays open past the call.
    auto end = [&] {
        if (slot) (*db)->abort_transaction(*slot);
        slot.reset();
    };
    if (auto begun = sql_bridge::execute_json(**db, "BEGIN", nullptr, false, slot); !begun || !slot) {
        end();
        return std::unexpected(begun ? std::string("sql error: the transaction did not begin") : begun.error());
    }
    OneRowWrite out;
    auto counted = sql_bridge::execute_json(**db, count, count_params, true, slot);
    if (!counted) {
        end();
        return std::unexpected(counted.error());
    }
    auto matching = count_cell(*counted);
    if (!matching) {
        end();
        return std::unexpected(std::string("sql error: the rows to write could not be counted"));
    }
    out.touched = *matching;
    if (out.touched != 1) {
        end();
        return out;
    }
    auto result = sql_bridge::execute_json(**db, sql, params, false, slot);
    if (!result) {
        end();
        return std::unexpected(result.error());
    }
    // A row that came to match after the count: the write touched it too, and is undone.
    out.touched = result_rows(*result).size();
    if (out.touched != 1) {
        end();
        return out;
    }
    auto committed = sql_bridge::execute_json(**db, "COMMIT", nullptr, false, slot);
    end();
    if (!committed) return std::unexpected(committed.error());
    out.result = std::move(*result);
    return out;
}

}  // namespace tavri::server::postgrest_sql
