// CREATE PROCEDURE with an SQL body: parameters, the statements a body may hold, and the body
// text stored in the catalog, in which every bare reference to a parameter has become the
// placeholder $k that CALL binds to the k-th argument. Called by translate_statement.
#pragma once

#include "sql/src/plan/statement.h"
#include "sql/src/syntax/ast.h"

namespace sql::parser {

SqlResult<Statement> translate_create_procedure(const syntax::CreateProcedureStmt& s);

}  // namespace sql::parser
