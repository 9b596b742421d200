// StatementList: the planner's statements of one SQL text, the shared read-only list behind a
// PreparedSql handle (statement cache, native prepared statements, running calls).
#pragma once

#include <vector>

#include "sql/src/plan/statement.h"

namespace sql {

struct StatementList {
    std::vector<parser::Statement> statements;
    // Per statement, whether it is an INSERT whose VALUES hold only constants and parameters
    // (executor::insert_needs_no_preparing), worked out once when the list is parsed; a list
    // built without it runs every statement the general way.
    std::vector<bool> constant_inserts;
};

// True when the statement only reads: SHOW, or a query without FOR UPDATE.
bool statement_is_read_only(const parser::Statement& s);

}  // namespace sql
