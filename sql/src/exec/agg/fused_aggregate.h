// The SELECT runner's fused aggregation plans: a grouped or ungrouped aggregate over one table
// is folded into the table read itself (key lookup, index range, stored-cell scan or chunked
// scan), and one over two tables joined by an INNER equi-join reads the smaller side into a
// partitioned buffer and folds every matching pair while it scans the other side once. Neither
// builds the row set of the general stages. Each plan answers the statement, fails it with an
// error met while setting up or reading, or declines (nothing): the runner then goes on with
// its general stages from the statement as it was. Called by run_select.
#pragma once

#include <optional>
#include <span>

#include "sql/src/exec/executor.h"

namespace sql::executor {

// The single-table plan, then the two-table join plan; nothing when both decline.
SqlResult<std::optional<QueryOutcome>> run_fused_aggregation(TableAccess& db, const parser::SelectStmt& s,
                                                             std::span<const Value> params);
SqlResult<std::optional<QueryOutcome>> run_fused_scan_aggregation(TableAccess& db, const parser::SelectStmt& s,
                                                                  std::span<const Value> params);
SqlResult<std::optional<QueryOutcome>> run_fused_join_aggregation(TableAccess& db, const parser::SelectStmt& s,
                                                                  std::span<const Value> params);

// Statements run on this thread skip the fused plans while this is off (tests compare both roads).
void set_fused_aggregation(bool enabled);
bool fused_aggregation_enabled();

}  // namespace sql::executor
