// The parallel road of the single-table fused plan over encoded rows: a disk-held table's runs
// are folded straight from the cell codec's bytes, without building values. It serves the
// plans whose keys are bare INT, TEXT, BOOL or TIMESTAMP columns, or all bare DOUBLE columns,
// or no GROUP BY, and whose calls are COUNT(*), or COUNT, SUM or AVG of a bare column, without
// WHERE. A key is one group with another exactly when their encoded cells are equal, which is
// the plan's hashed-mode equality (same kind and payload); DOUBLE cells are compared with both
// zeros and all NaNs made one, the SQL value order's equality. Every run's groups and partial states are then handed to
// the merge of the value road (executor_partial_aggregate.h), so groups, keys and states are
// those of the single pass; a run that meets a cell it cannot fold exactly (a SUM value that is
// not an INT or TIMESTAMP, an INT total leaving the 64-bit range inside the run, a cell that
// does not decode) gives up, and the caller takes the value road.
#pragma once

#include <cstdint>
#include <string>

#include "sql/src/exec/agg/scan_aggregate.h"

namespace sql {
class TableAccess;
}

namespace sql::executor {

// Whether the plan's shape is one the record road folds (the table may still decline it).
bool record_fold_applies(const ScanAggregation& agg);

// True when the road served the read and `agg.groups` holds the result; false when the table is
// not read this way or a run gave up (`agg.groups` is then as it was); or the scan's error.
SqlResult<bool> parallel_record_aggregation(TableAccess& db, const std::string& table, ScanAggregation& agg);

// Reads this thread's statements answered on this road, for tests.
uint64_t& record_reads_served();

}  // namespace sql::executor
