// How the SELECT runner reads its one table when no join follows: equality keys answered by the
// primary key or an index, a filtered read that may use index ranges, a read that stops after
// the first k passing rows, a top-k read for ORDER BY ... LIMIT, or a plain read. Whatever the
// read returns, the runner applies the whole WHERE again; the reads only save work. Inside an
// open transaction only the scans of the transaction's view are used (its own writes must show).
// Also the filtered table read the join code and the fused plans use, and the fused join's build read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/exec/join/join_build.h"
#include "sql/src/exec/table_access.h"

namespace sql::executor {

// ORDER BY with LIMIT keeps at most this many rows during the read; a larger OFFSET + LIMIT
// reads everything and sorts afterwards.
inline constexpr size_t kMaxTopK = 1024;

struct TopKRequest {
    std::vector<PlanExpr> keys;  // bound against the table's full live scope
    std::vector<bool> asc;
    size_t k = 0;
};

// The reads a statement may take; every one is on unless a test switches it off (per thread)
// to compare a road's rows with the plain road's.
struct ReadRoads {
    bool key_lookup = true;
    bool index_range = true;
    bool early_stop = true;
    bool top_k = true;
    bool decorrelate = true;
    // SqlDatabase::point_read: one row by its integer key with no plan built.
    bool point_read = true;
};
ReadRoads& read_roads();

// The candidate index ranges the filter puts on the table's columns, in the order the bound
// analysis yields them; empty without a filter or a table definition.
std::vector<ColumnBound> index_bounds_for_table(TableAccess& db, const std::string& table, const PlanExpr* filter,
                                                std::span<const Value> params);
// One candidate through TableAccess::index_range_rows (not exhaustive); when the index answered,
// the database's index-scan counter rises by one. True when it answered.
SqlResult<bool> probe_index_range(TableAccess& db, const std::string& table, const ColumnBound& candidate,
                                  const std::vector<size_t>* used, const RowVisitor& visit);

struct FilteredRows {
    std::vector<Value> values;  // kept columns, row after row
    size_t width = 0;
    uint64_t count = 0;
    MemoryTally held;  // what `values` holds
};
// The rows of `table` passing `filter` (bound against `scope`, the table's live columns), each
// reduced to `kept`. Without a row limit the index candidates are tried in order, else (or when
// none answers) the table is scanned; with a limit the scan stops after that many rows.
SqlResult<FilteredRows> read_filtered_rows(TableAccess& db, const std::string& table, const PlanExpr* filter,
                                           const InputColumns& scope, const std::vector<size_t>& kept,
                                           std::span<const Value> params, std::optional<uint64_t> row_limit);

// Every visible row of `table` for which `where` (bound against `scope`; none: every row) is
// BOOL true, reduced to `kept`, as the fused join's build rows in the order of the one-pass walk;
// `needed` (ascending) holds `kept` and what `where` reads. A committed read of a large table
// runs on the parallel scan: every run collects into a BuildRows of its own, drawing on one pool
// sized from the table's row count, and the runs' blocks are absorbed in run order, so the rows
// are never copied into a merged buffer. The first failing row's error, as in one pass.
SqlResult<BuildRows> read_build_rows(TableAccess& db, const std::string& table, const PlanExpr* where,
                                     const InputColumns& scope, const std::vector<size_t>& kept,
                                     const std::vector<size_t>& needed, std::span<const Value> params);

struct SingleTableRead {
    const Table* table = nullptr;          // live definition
    const InputColumns* scope = nullptr;   // every live column, qualified by the binding
    std::vector<size_t> kept;              // used columns, ascending
    std::vector<size_t> needed;            // kept plus what the filter and sort keys read
    const PlanExpr* filter = nullptr;      // row-local WHERE bound against scope, if any
    const EqualityKeys* keys = nullptr;    // WHERE's column = constant conjuncts
    std::optional<uint64_t> early_stop;    // stop after this many passing rows
    const TopKRequest* top_k = nullptr;
    std::span<const Value> params;
};
SqlResult<MaterializedSource> read_single_table(TableAccess& db, const SingleTableRead& read);

}  // namespace sql::executor
