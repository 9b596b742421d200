// Running SQL statements of a cluster node inside one private transaction, and the form in which
// an SQL text reaches the cluster.
//
// A cluster replicates SQL writes as the log records they produce, decided once on the leader:
// the row ids, AUTO_INCREMENT values, clock readings and random numbers of a statement are then
// the same on every node. run_in_transaction runs the statements of one request inside a
// transaction that the caller owns, keeping the text's own transaction structure (a BEGIN ..
// COMMIT block commits or rolls back as a unit, a failed statement outside a block leaves the
// statements before it in place), so the writes the transaction holds afterwards are exactly
// what the text would have committed on a single node. Statements that cannot run inside a
// transaction (ALTER TABLE, views, procedures, unique indexes, sequences) travel as text and are
// run again on every node; they draw no row ids. Used by the leader's request path and by apply.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/db/database.h"
#include "sql/src/db/statements.h"
#include "sql/src/db/values.h"

namespace raft::sql_run {

enum class TextForm {
    Read,           // only reads: runs on the receiving node
    InTransaction,  // every statement can run in a transaction: run on the leader, replicate the records
    Text,           // schema statements that replicate as their text
    Mixed,          // row writes together with statements that cannot run in a transaction: refused
};

// The form of a text. A text that does not parse is Read: it runs where it was sent and reports
// its error there.
TextForm classify_text(std::string_view sql);
// The form of parsed statements (a prepared statement's).
TextForm classify_statements(const std::vector<sql::parser::Statement>& statements);

inline constexpr const char* kMixedRefusal =
    "in cluster mode, send ALTER TABLE, CREATE UNIQUE INDEX, views, procedures and sequences in requests "
    "without row writes";

// What one run left: the results of the statements that ran, and the error that ended it, if
// any. `tx` holds every write the text commits, also when it failed part-way.
struct RunResult {
    std::vector<sql::StatementResult> results;
    std::optional<sql::SqlError> error;
};

// Runs `statements` (each copied before it runs) in `tx`. A text that leaves a BEGIN open has that
// block's writes discarded. Never parks or commits `tx`.
RunResult run_in_transaction(sql::SqlTransaction& tx, const std::vector<sql::parser::Statement>& statements,
                             std::span<const sql::Value> params);

}  // namespace raft::sql_run
