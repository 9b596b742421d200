// Streaming top-k selection for ORDER BY ... LIMIT over one table: a row visitor that keeps
// only the best k rows seen so far, sorted at every moment, so memory stays at k entries
// whatever the table size. The single-table read planner hands it to an index range read or a
// whole-table scan; the runner takes the entries over afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/src/executor_analysis.h"

namespace sql::executor {

// One kept row: its ORDER BY values, the order in which it passed the filter (ties keep the
// earlier row) and the kept columns.
struct TopKEntry {
    Row key;
    uint64_t ordinal = 0;
    Row values;
};

struct TopKSortKey {
    PlanExpr expr;  // bound against the table's scope
    bool ascending = true;
};

struct TopKBuffer {
    // When present the WHERE expression is not evaluated.
    std::optional<std::vector<PushedPredicate>> compiled_filter;
    const PlanExpr* where = nullptr;
    const InputColumns* scope = nullptr;
    std::span<const Value> params;
    uint64_t row_counter = 0;  // rows that passed the filter so far
    Row scratch_key;           // reused for the current row's key
    std::vector<TopKSortKey> sort_keys;
    std::vector<TopKEntry> entries;  // sorted, at most k
    size_t k = 0;
    std::vector<size_t> kept_columns;  // positions of the scanned row each entry keeps
    bool all_columns = false;          // every sort key is a bare column (set by prepare_top_k)
};

// Notes what offer_top_k_row may shortcut; call once the sort keys are set.
void prepare_top_k(TopKBuffer& buffer);

// The buffers of consecutive runs of one scan, each filled on its own, as one buffer filled by
// a single pass over the runs in order (ordinals continue from run to run).
TopKBuffer merge_top_k_runs(std::vector<TopKBuffer>& runs);

// Offers one scanned row (one value per column of the scope). Evaluation errors of the filter or
// of an ORDER BY key are returned (even for a row that would not have been kept); otherwise the
// answer is always true (go on): the buffer never ends a scan early.
SqlResult<bool> offer_top_k_row(TopKBuffer& buffer, std::span<const Value> row);

}  // namespace sql::executor
