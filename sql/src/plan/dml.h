// INSERT, UPDATE and DELETE to engine statements: one target table each, every expression through
// expression translation, RETURNING through the select-list translation. Called by
// translate_statement; execution checks row widths and constraints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/plan/statement.h"
#include "sql/src/syntax/ast.h"

namespace sql::parser {

SqlResult<Statement> translate_insert(const syntax::InsertStmt& s, uint64_t& placeholders);
SqlResult<Statement> translate_update(const syntax::UpdateStmt& s, uint64_t& placeholders);
SqlResult<Statement> translate_delete(const syntax::DeleteStmt& s, uint64_t& placeholders);

// The table an UPDATE or DELETE changes, with its alias; joins and derived tables are refused.
SqlResult<std::pair<std::string, std::optional<std::string>>> translate_target_table(const syntax::TableWithJoins& t);

SqlResult<std::vector<std::pair<std::string, PlanExpr>>> translate_assignments(
    const std::vector<syntax::Assignment>& set, uint64_t& placeholders);

SqlResult<std::optional<std::vector<SelectItem>>> translate_returning(
    const std::optional<std::vector<syntax::SelectItem>>& items, uint64_t& placeholders);

}  // namespace sql::parser
