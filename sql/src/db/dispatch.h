// The statement dispatcher over the committed state of one SQL database and the schema
// statements it runs. The entry point (SqlDatabase::execute) calls execute_statement once per
// autocommit statement; views, derived tables and nested statements re-enter it on the same
// thread (through TableAccess::run_statement), so no caller may hold the catalog mutex when it
// calls in.
#pragma once

#include <span>

#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"

namespace sql::executor {

// Runs one statement outside any transaction (the statement is consumed).
SqlResult<QueryOutcome> execute_statement(SqlDatabase& db, parser::Statement st, std::span<const Value> params);

// Schema statements: checks under the catalog mutex, one logged record, then the flush.
SqlResult<QueryOutcome> create_table(SqlDatabase& db, const parser::CreateTable& s);
SqlResult<QueryOutcome> drop_table(SqlDatabase& db, const parser::DropTable& s);
SqlResult<QueryOutcome> create_index(SqlDatabase& db, const parser::CreateIndex& s);
SqlResult<QueryOutcome> drop_index(SqlDatabase& db, const parser::DropIndex& s);
SqlResult<QueryOutcome> create_view(SqlDatabase& db, const parser::CreateView& s);
SqlResult<QueryOutcome> drop_view(SqlDatabase& db, const parser::DropView& s);
SqlResult<QueryOutcome> create_procedure(SqlDatabase& db, const parser::CreateProcedure& s);
SqlResult<QueryOutcome> drop_procedure(SqlDatabase& db, const parser::DropProcedure& s);

}  // namespace sql::executor
