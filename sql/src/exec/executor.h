// The statement executor over the committed state of one SQL database: the dispatcher that runs
// one planned statement, the schema statements, INSERT, and the query runner with its SELECT
// runner. The entry point (SqlDatabase::execute) calls execute_statement once per autocommit
// statement; views, derived tables and nested statements re-enter it on the same thread, so no
// caller may hold the catalog mutex when it calls in.
#pragma once

#include <span>

#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"

namespace sql::executor {

// Runs one statement outside any transaction (the statement is consumed).
SqlResult<QueryOutcome> execute_statement(SqlDatabase& db, parser::Statement st, std::span<const Value> params);

// A query: its body (SELECT, set operation or VALUES), then query-level ORDER BY, OFFSET and
// LIMIT.
SqlResult<QueryOutcome> run_query(SqlDatabase& db, const parser::SelectQuery& q, std::span<const Value> params);
SqlResult<QueryOutcome> run_query_body(SqlDatabase& db, const parser::QueryBody& body, std::span<const Value> params);
// One SELECT against the committed tables; never writes.
SqlResult<QueryOutcome> run_select(SqlDatabase& db, parser::SelectStmt s, std::span<const Value> params);

// Schema statements: checks under the catalog mutex, one logged record, then the flush.
SqlResult<QueryOutcome> create_table(SqlDatabase& db, const parser::CreateTable& s);
SqlResult<QueryOutcome> drop_table(SqlDatabase& db, const parser::DropTable& s);
SqlResult<QueryOutcome> create_index(SqlDatabase& db, const parser::CreateIndex& s);
SqlResult<QueryOutcome> drop_index(SqlDatabase& db, const parser::DropIndex& s);
SqlResult<QueryOutcome> create_view(SqlDatabase& db, const parser::CreateView& s);
SqlResult<QueryOutcome> drop_view(SqlDatabase& db, const parser::DropView& s);
SqlResult<QueryOutcome> create_procedure(SqlDatabase& db, const parser::CreateProcedure& s);
SqlResult<QueryOutcome> drop_procedure(SqlDatabase& db, const parser::DropProcedure& s);

// How many times an auto-commit write is run again when its table's layout changed between
// reading the definition and writing (SqlError::layout_changed); the last refusal is answered.
inline constexpr int kLayoutAttempts = 8;

// INSERT outside a transaction: column mapping, DEFAULT and AUTO_INCREMENT filling, foreign-key
// checks, the keyed insert, and RETURNING.
SqlResult<QueryOutcome> run_insert(SqlDatabase& db, const parser::Insert& s, std::span<const Value> params);
// Whether every VALUES cell is a constant or a parameter: nothing for the subquery pass to do, so
// run_insert can take the shared translation as it is, without a copy.
bool insert_needs_no_preparing(const parser::Insert& s);

// UPDATE and DELETE outside a transaction: targets found, new rows checked and the change
// logged under one hold of the catalog mutex; RETURNING over the new (UPDATE) or deleted rows.
SqlResult<QueryOutcome> run_update(SqlDatabase& db, parser::Update s, std::span<const Value> params);
SqlResult<QueryOutcome> run_delete(SqlDatabase& db, parser::Delete s, std::span<const Value> params);

// SHOW and DESCRIBE listings of the catalog.
SqlResult<QueryOutcome> show(SqlDatabase& db, const parser::Show& s);

}  // namespace sql::executor
