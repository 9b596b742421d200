// ORDER BY and GROUP BY by position: an integer literal there names the select item at that
// 1-based position (ORDER BY 2, GROUP BY 1), as SQL defines; it is not a constant key. The SELECT
// runner resolves positions before any of its plans looks at the keys.
#pragma once

#include <vector>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/names.h"

namespace sql::executor {

// Whether a key is a position: a bare INT literal.
bool is_output_position(const PlanExpr& e);

// Replaces every positional ORDER BY and GROUP BY key of `s` by the expression of the select item
// it names. A * or t.* expands over stored tables from the catalog; a position behind the * of a
// derived table or view cannot be known before the sources are read and is left in place: the
// answer is then true and the caller resolves it with `resolve_positions` once the select list
// is expanded. Fails with "ORDER BY position N is not in select list" (GROUP BY alike) for a
// position outside the list, and when a GROUP BY position names an aggregate.
SqlResult<bool> resolve_positions_early(TableAccess& db, parser::SelectStmt& s);

// Replaces the positional keys left over, against the expanded select list; same errors.
SqlResult<void> resolve_positions(parser::SelectStmt& s, const std::vector<ProjectionItem>& items);

}  // namespace sql::executor
