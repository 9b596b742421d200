/*
 * Runs SQL text or a stored statement for a connection and carries its open transaction from one
 * request to the next. Between requests the transaction lies parked in the database and `slot`
 * holds only its key; run_statements checks it out, executes, then parks it again or empties the
 * slot. The two JSON functions wrap that core: they turn away writes from read-only callers,
 * convert the parameters and turn outcomes into reply data or error text.
 */
#include "server/src/engines/sql_session.h"

#include <variant>

#include "sql/src/db/json_bridge.h"
#include "sql/src/db/json_values.h"
#include "sql/src/db/txn/transaction.h"
#include "sql/src/db/statements.h"

namespace tavri::server::sql_bridge {

namespace {

namespace p = sql::parser;

sql::SqlError refusal(std::string_view text) { return sql::SqlError::make(sql::SqlErrorKind::Unsupported, std::string(text)); }

std::string reply_text(const sql::SqlError& e) { return "sql error: " + e.message(); }

}  // namespace

// The kind alone is not enough: a refused COMMIT and an unknown prepared statement are Unsupported
// too.
bool is_aborted_block(const sql::SqlError& e) {
    return e.kind == sql::SqlErrorKind::Unsupported && e.text == kAbortedBlock;
}

sql::SqlResult<std::vector<sql::QueryOutcome>> run_statements(sql::SqlDatabase& db, std::string_view text,
                                                              const sql::PreparedSql& given,
                                                              std::span<const sql::Value> params,
                                                              std::optional<uint64_t>& slot) {
    // Comes before the checkout so that a transaction past its time is ended and not picked up
    // again by this request.
    db.sweep_expired_transactions();
    const std::optional<uint64_t> key_in = slot;
    sql::CurrentTransaction current;
    if (key_in) {
        auto tx = db.checkout_transaction(*key_in);
        // The request fails here instead of running its statements outside the transaction the
        // client believes is open. The key is of no more use, so the slot is emptied.
        if (!tx) {
            slot.reset();
            return std::unexpected(tx.error());
        }
        current = std::move(*tx);
    }
    // The transaction goes back under its key while it stays open; the slot is empty otherwise.
    auto keep = [&] {
        // After a successful checkout, each return must come through here or end the transaction
        // itself, or the slot would keep a key with nothing parked under it. `key_in` is empty
        // when no transaction was open before; the slot then takes the key that parking returns.
        if (current)
            slot = db.park_transaction(std::move(current), key_in);
        else
            slot.reset();
    };

    const auto sequence = sql::sequence_statement_text(text);
    sql::PreparedSql prepared = given;
    // Held back instead of returned at once: a failed block must answer with its own refusal
    // first, and a healthy open block must be marked failed by this error.
    std::optional<sql::SqlError> translation_error;
    if (!sequence && !prepared) {
        auto translated = db.prepare_cached(text);
        if (translated)
            prepared = std::move(*translated);
        else
            translation_error = std::move(translated.error());
    }

    if (current && current->aborted) {
        // Only the first statement decides. In a failed block "ROLLBACK; SELECT 1" goes on to run,
        // while "SELECT 1; ROLLBACK" is refused as a whole. Text that did not translate has no
        // first statement and is refused as well.
        const p::Statement* first =
            prepared && !prepared->statements.empty() ? &prepared->statements.front() : nullptr;
        // COMMIT of a failed block ends it by rolling back, yet replies with an error so that the
        // client does not take the work for committed. Statements after it in the same text do not
        // run.
        if (first && std::holds_alternative<p::Commit>(*first)) {
            db.roll_back(std::move(current));
            slot.reset();
            return std::unexpected(refusal(kAbortedCommit));
        }
        if (!first || !(std::holds_alternative<p::Rollback>(*first) || std::holds_alternative<p::RollbackTo>(*first))) {
            keep();
            return std::unexpected(refusal(kAbortedBlock));
        }
        // ROLLBACK ends the block; ROLLBACK TO SAVEPOINT clears the failure when the savepoint
        // exists (an unknown one fails again below, and the block stays failed).
        current->aborted = false;
    }

    sql::SqlResult<std::vector<sql::QueryOutcome>> results;
    if (translation_error) {
        results = std::unexpected(std::move(*translation_error));
    } else if (sequence) {
        // Gets neither the parameters nor the transaction, but its failure still marks an open
        // block as failed below.
        auto r = db.run_sequence_statement(*sequence);
        if (r)
            results = std::vector<sql::QueryOutcome>{std::move(*r)};
        else
            results = std::unexpected(r.error());
    } else {
        // Can change `current`: a BEGIN fills it and a COMMIT or ROLLBACK empties it, and keep()
        // acts on what is left.
        results = db.execute_parsed(prepared, params, current);
    }
    if (!results) {
        // A failing COMMIT took its transaction with it; any other failure leaves the block
        // open and failed, a BEGIN earlier in the same text included.
        if (current) current->aborted = true;
        keep();
        return results;
    }
    keep();
    // Reached only after success; a failing run has returned above.
    db.auto_checkpoint();
    return results;
}

std::expected<base::Document, std::string> execute_json(sql::SqlDatabase& db, std::string_view text,
                                                        const base::Document* params, bool read_only,
                                                        std::optional<uint64_t>& slot) {
    if (read_only) {
        // Decided before the transaction is touched, so a refused write leaves an open block as it
        // was.
        auto ro = db.parse_sql(text);
        if (!ro) return std::unexpected(reply_text(ro.error()));
        if (!*ro) return std::unexpected(std::string(sql::sql_json::kReadOnlyRefusal));
    }
    auto values = sql::json::params_from_json(params);
    // Returning before run_statements means that bad parameters do not mark an open block as
    // failed.
    if (!values) return std::unexpected(values.error());
    auto results = run_statements(db, text, nullptr, *values, slot);
    if (!results) return std::unexpected(reply_text(results.error()));
    return sql::json::results_to_json(std::move(*results));
}

// Takes the statement by id and owner together. The steps depend on their order: the write check
// precedes any execution, the schema check precedes the run, and settling needs the results of
// both.
std::expected<base::Document, std::string> execute_stored_json(sql::SqlDatabase& db, uint64_t id, uint64_t owner,
                                                               const base::Document* params, bool read_only,
                                                               std::optional<uint64_t>& slot) {
    auto w = db.wire_statement(id, owner);
    if (!w) {
        if (read_only) return std::unexpected("sql error: no prepared statement " + std::to_string(id));
        return std::unexpected(reply_text(refusal("no prepared statement " + std::to_string(id))));
    }
    if (read_only && !w->read_only) return std::unexpected(std::string(sql::sql_json::kReadOnlyRefusal));
    auto values = sql::json::params_from_json(params);
    if (!values) return std::unexpected(values.error());
    // The stored statements run as they were translated; their text is not looked at again. One
    // whose tables changed since must answer what it answered before.
    auto changed = db.wire_schema_changed(id, owner);
    if (!changed) return std::unexpected(reply_text(changed.error()));
    auto results = run_statements(db, "", w->statements, *values, slot);
    if (!results) return std::unexpected(reply_text(results.error()));
    // Reads the results, so they may be moved into the reply only after this call.
    if (auto settled = db.settle_wire_statement(id, owner, *results, *changed); !settled)
        return std::unexpected(reply_text(settled.error()));
    return sql::json::results_to_json(std::move(*results));
}

}  // namespace tavri::server::sql_bridge
