// The statement runners of the executor: the query runner with its SELECT runner, INSERT, UPDATE
// and DELETE. Each reaches the database's tables only through TableAccess (table_access.h), over
// the committed state; the dispatcher that picks a runner per statement is the database's own
// (db/dispatch.h). Views, derived tables and nested statements re-enter through
// TableAccess::run_statement on the same thread, so no caller may hold the catalog mutex when it
// calls in.
#pragma once

#include <span>

#include "sql/src/exec/table_access.h"
#include "sql/src/plan/statement.h"

namespace sql::executor {

// A query: its body (SELECT, set operation or VALUES), then query-level ORDER BY, OFFSET and
// LIMIT.
SqlResult<QueryOutcome> run_query(TableAccess& db, const parser::SelectQuery& q, std::span<const Value> params);
SqlResult<QueryOutcome> run_query_body(TableAccess& db, const parser::QueryBody& body, std::span<const Value> params);
// One SELECT against the committed tables; never writes.
SqlResult<QueryOutcome> run_select(TableAccess& db, parser::SelectStmt s, std::span<const Value> params);

// How many times an auto-commit write is run again when its table's layout changed between
// reading the definition and writing (SqlError::layout_changed); the last refusal is answered.
inline constexpr int kLayoutAttempts = 8;

// INSERT outside a transaction: column mapping, DEFAULT and AUTO_INCREMENT filling, foreign-key
// checks, the keyed insert, and RETURNING.
SqlResult<QueryOutcome> run_insert(TableAccess& db, const parser::Insert& s, std::span<const Value> params);
// Whether every VALUES cell is a constant or a parameter: nothing for the subquery pass to do, so
// run_insert can take the shared translation as it is, without a copy.
bool insert_needs_no_preparing(const parser::Insert& s);

// UPDATE and DELETE outside a transaction: targets found, new rows checked and the change
// logged under one hold of the catalog mutex; RETURNING over the new (UPDATE) or deleted rows.
SqlResult<QueryOutcome> run_update(TableAccess& db, parser::Update s, std::span<const Value> params);
SqlResult<QueryOutcome> run_delete(TableAccess& db, parser::Delete s, std::span<const Value> params);

}  // namespace sql::executor
