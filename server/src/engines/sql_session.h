// The one rule every road into the SQL engine keeps for a client's transaction between its
// requests, the rule PostgreSQL keeps: an error inside a transaction block leaves the block open
// and failed (its writes are never applied, its row locks stay held until it ends). Until the
// client ends it with ROLLBACK, or returns to a savepoint of it with ROLLBACK TO SAVEPOINT, every
// other statement is refused and does nothing; a COMMIT of a failed block rolls it back and is
// answered as an error, so a client never takes it for a commit. Outside a block an error leaves
// nothing open, as before. Called by the native sql and exec commands, the PostgreSQL port and
// REST's SQL runner, each with its own transaction slot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "sql/src/db/database.h"

namespace tavri::server::sql_bridge {

// The refusal of a statement in a failed block (reported by the PostgreSQL port as 25P02).
inline constexpr std::string_view kAbortedBlock =
    "current transaction is aborted, commands ignored until end of transaction block";
// The answer to COMMIT of a failed block, which it rolled back.
inline constexpr std::string_view kAbortedCommit =
    "current transaction is aborted: COMMIT rolled it back and applied none of its statements";

// Runs the statements of `text` (translated already in `prepared`, or translated here when it is
// null) with `params` in the transaction `slot` names, and updates `slot`: set exactly while a
// transaction stays open, failed or not. An error after a BEGIN, or inside the open transaction,
// marks it failed and keeps it open; an error outside any leaves none.
sql::SqlResult<std::vector<sql::QueryOutcome>> run_statements(sql::SqlDatabase& db, std::string_view text,
                                                              const sql::PreparedSql& prepared,
                                                              std::span<const sql::Value> params,
                                                              std::optional<uint64_t>& slot);

// True when the error is the refusal of a statement in a failed block.
bool is_aborted_block(const sql::SqlError& e);

// The native commands' JSON form of run_statements: `params` is the request's "params" value or
// nullptr; with `read_only` only reads may run. Failures are the reply's text ("sql error: ...").
std::expected<base::Document, std::string> execute_json(sql::SqlDatabase& db, std::string_view text,
                                                        const base::Document* params, bool read_only,
                                                        std::optional<uint64_t>& slot);
// The same for statement `id` stored by prepare, which only the preparing connection `owner` may run.
std::expected<base::Document, std::string> execute_stored_json(sql::SqlDatabase& db, uint64_t id, uint64_t owner,
                                                               const base::Document* params, bool read_only,
                                                               std::optional<uint64_t>& slot);

}  // namespace tavri::server::sql_bridge
