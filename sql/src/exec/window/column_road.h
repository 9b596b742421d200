// The SELECT runner's column road for window calls over one table's INT columns: a SELECT
// whose items are INT columns and window calls (ROW_NUMBER, RANK, DENSE_RANK, or a COUNT, SUM,
// MIN or MAX over an INT column) partitioned by at most one INT column and ordered by INT
// columns, read straight from the table without WHERE, grouping, DISTINCT, ORDER BY or LIMIT;
// and an outer SELECT of MIN, MAX, COUNT and SUM over such a derived table, answered from folds
// of the window values without building the derived table's rows. The table's columns are read
// once into typed arrays (window_columns.h). Every other statement is declined, as is one whose
// table holds a value that is not INT or whose SUM could leave the 64-bit range: the general
// stages then answer it, errors included.
#pragma once

#include <optional>
#include <span>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/exec/window/columns.h"

namespace sql::executor {

SqlResult<std::optional<QueryOutcome>> run_window_road(TableAccess& db, const parser::SelectStmt& s,
                                                       std::span<const Value> params);

// The call as the road computes it, over `scope`'s positions, when every key and the argument
// are INT columns of `scope`.
std::optional<IntWindowCall> int_window_call(const PlanExpr::Window& w, const InputColumns& scope);

// Statements run on this thread skip the road while this is off (tests compare both roads).
void set_window_road(bool enabled);
bool window_road_enabled();

}  // namespace sql::executor
