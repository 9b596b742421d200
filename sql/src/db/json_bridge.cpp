/*
 * Runs a client's SQL, as text or as a stored statement, and answers in JSON. Both entry points
 * work in the same order: the read-only gate, then parameter conversion, then execution, so a
 * refused or malformed request returns before any statement runs. The text form hands the
 * transaction slot on to the database, while the prepared form checks the transaction out, runs
 * the parsed statements in it and parks it again here.
 */
#include "sql/src/db/json_bridge.h"

#include "sql/src/db/json_values.h"
#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"

namespace sql::sql_json {

namespace {

std::string sql_error(const SqlError& e) { return "sql error: " + e.message(); }

}  // namespace

std::expected<base::Document, std::string> execute(SqlDatabase& db, std::string_view sql, const base::Document* params,
                                                   bool read_only, std::optional<uint64_t>& slot) {
    if (read_only) {
        auto ro = db.parse_sql(sql);
        if (!ro) return std::unexpected(sql_error(ro.error()));
        if (!*ro) return std::unexpected(std::string(kReadOnlyRefusal));
    }
    auto values = json::params_from_json(params);
    if (!values) return std::unexpected(values.error());
    auto results = db.execute(sql, *values, slot);
    if (!results) return std::unexpected(sql_error(results.error()));
    return json::results_to_json(std::move(*results));
}

std::expected<base::Document, std::string> execute_prepared(SqlDatabase& db, uint64_t id, uint64_t owner,
                                                            const base::Document* params, bool read_only,
                                                            std::optional<uint64_t>& slot) {
    if (read_only) {
        auto w = db.wire_statement(id, owner);
        if (!w) return std::unexpected("sql error: no prepared statement " + std::to_string(id));
        if (!w->read_only) return std::unexpected(std::string(kReadOnlyRefusal));
    }
    auto values = json::params_from_json(params);
    if (!values) return std::unexpected(values.error());
    auto w = db.wire_statement(id, owner);
    if (!w) {
        return std::unexpected(sql_error(
            SqlError::make(SqlErrorKind::Unsupported, "no prepared statement " + std::to_string(id))));
    }
    db.sweep_expired_transactions();
    // Keeps the key the connection arrived with, since parking takes it as an argument while slot
    // receives the key that parking returns.
    const std::optional<uint64_t> key_in = slot;
    CurrentTransaction current;
    if (key_in) {
        auto tx = db.checkout_transaction(*key_in);
        if (!tx) {
            // A key that cannot be checked out is dropped, so the next request starts without a
            // transaction instead of failing on it again.
            slot.reset();
            return std::unexpected(sql_error(tx.error()));
        }
        current = std::move(*tx);
    }
    auto results = db.execute_parsed(w->statements, *values, current);
    if (!results) {
        // One failing statement ends the whole transaction, including work from earlier requests
        // under the same key.
        if (current) db.roll_back(std::move(current));
        slot.reset();
        return std::unexpected(sql_error(results.error()));
    }
    // Whether current still holds a transaction after the run decides if the connection keeps a
    // key.
    if (current) slot = db.park_transaction(std::move(current), key_in);
    else slot.reset();
    db.auto_checkpoint();
    return json::results_to_json(std::move(*results));
}

}  // namespace sql::sql_json
