// Applying replicated SQL requests to a database's SQL engine, each at most once.
//
// Every SQL engine of a cluster node keeps, in the one-row table "_raft_applied", the index of the
// last log entry whose SQL effects it holds. The records of a committed transaction
// (SqlTxnCommit) are appended as one log batch together with that row, so the engine's own
// durable state answers whether an entry already ran: an entry at or below the mark is skipped,
// and a crash can never leave the rows without the mark or the mark without the rows. An SQL
// text (Sql) that can run inside a transaction runs in one and commits the same way; schema
// statements that cannot run in one are run, then marked, so a crash in between runs at most
// that one entry again; sequence statements, whose effect lands outside the log, note their entry
// as pending first, so that a replay knows whether they ran. Called on the Raft node's apply
// thread, in log order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "server/src/raft/apply.h"
#include "server/src/raft/request.h"

namespace sql {
class SqlDatabase;
}

namespace raft::sql_apply {

inline constexpr const char* kMarkerTable = "_raft_applied";
inline constexpr const char* kReservedRefusal = "table _raft_applied is reserved for the cluster's bookkeeping";

// The highest log index whose SQL effects `db` holds; none before the first.
std::optional<uint64_t> applied_index(sql::SqlDatabase& db);

// Applies the Sql or SqlTxnCommit request of log entry `index` to the SQL engine of database
// `db_name` ("tavri" for the default one). An entry the engine already holds answers null.
// Without an index the request runs unmarked.
ApplyResponse apply(std::string_view db_name, std::optional<uint64_t> index, const TavriRequest& request);

// Whether apply commits the request's effects in one batch with the mark (SqlTxnCommit, and an Sql
// text that runs inside a transaction); for the others the mark follows the effects.
bool marks_with_effects(const TavriRequest& request);

// The same on an open engine.
ApplyResponse apply_to(sql::SqlDatabase& db, std::optional<uint64_t> index, const TavriRequest& request);

// Test seam: runs after a sequence statement took effect, before its entry is marked.
void set_after_sequence_effect_hook(std::function<void()> hook);

}  // namespace raft::sql_apply
