// Row visitors that table reads (whole-table scans, key lookups, index range probes) call once
// per stored row: each filters the row and appends the kept columns to one flat list, so the
// caller addresses row i as values i*n .. (i+1)*n-1 (n kept columns) and no row is held whole.
// One more member only counts rows, up to a cap. Used by the single-table read planner, the
// filtered table read, the join code and the fused aggregation paths. What a collector holds
// counts against the statement's memory bound: past it the scan stops with its error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/memory.h"

namespace sql::executor {

// What every collecting visitor holds besides its filter. The caller reads `output` and
// `count` after the scan.
struct RowCollector {
    std::vector<size_t> kept_columns;  // positions of the scanned row, in output order
    std::vector<Value> output;
    uint64_t count = 0;
    MemoryTally held;  // what `output` holds
};

// Filter by the compiled comparisons when present, else by WHERE (BOOL true keeps the row);
// with a row limit the scan stops once `count` reaches it (the row reaching it is collected).
struct FilteredRowCollector : RowCollector {
    const std::vector<PushedPredicate>* compiled_filter = nullptr;
    const PlanExpr* where = nullptr;
    const InputColumns* scope = nullptr;
    std::span<const Value> params;
    std::optional<uint64_t> row_limit;
};
SqlResult<bool> collect_filtered_row(FilteredRowCollector& c, std::span<const Value> row);

// WHERE only; never stops the scan.
struct WhereRowCollector : RowCollector {
    const PlanExpr* where = nullptr;
    const InputColumns* scope = nullptr;
    std::span<const Value> params;
};
SqlResult<bool> collect_where_row(WhereRowCollector& c, std::span<const Value> row);

// The filter of FilteredRowCollector, then the key expression's value must be an INT v with
// low <= v <= high whose bit v - low is set (bit b of word w stands for low + 64*w + b).
struct KeyedRowCollector : RowCollector {
    const std::vector<PushedPredicate>* compiled_filter = nullptr;
    const PlanExpr* where = nullptr;
    const InputColumns* scope = nullptr;
    std::span<const Value> params;
    const PlanExpr* key = nullptr;
    int64_t low = 0;
    int64_t high = -1;
    std::vector<uint64_t> key_bits;
};
SqlResult<bool> collect_keyed_row(KeyedRowCollector& c, std::span<const Value> row);

// Every row, unfiltered.
SqlResult<bool> collect_row(RowCollector& c, std::span<const Value> row);

// Counts rows and stops the scan once the counter reaches kRowCountCap (so a counter of
// kRowCountCap means "more than kRowCountCap - 1").
inline constexpr uint64_t kRowCountCap = 8193;
SqlResult<bool> count_rows_capped(uint64_t& counter, std::span<const Value> row);

}  // namespace sql::executor
