// Streaming top-k selection for ORDER BY ... LIMIT: a row visitor over one table that keeps
// only the best k rows seen so far, sorted at every moment, so memory stays at k entries
// whatever the table size (the single-table read planner hands it to an index range read or a
// whole-table scan; the runner takes the entries over afterwards), and the same bound over the
// rows the SELECT runner produces from joins, groups and derived tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/src/exec/expr/analysis.h"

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

// The first k of a stream of produced rows under ORDER BY keys (NULL lowest, ties in the order
// offered): the rows, in order, that a stable sort of every row followed by keeping the first k
// gives, holding k rows at most.
class OrderedTopRows {
  public:
    OrderedTopRows(size_t k, std::vector<bool> ascending) : k_(k), ascending_(std::move(ascending)) {}
    // Whether a row with these keys would be kept if it were offered now.
    bool admits(const Row& keys) const;
    // Whether every row whose leading ORDER BY keys are `prefix` would be refused now: k rows are
    // kept and the last of them sorts strictly before `prefix` on those keys.
    bool refuses_prefix(const Row& prefix) const;
    // Offers the next produced row (its ORDER BY keys and output values).
    void offer(Row keys, Row values);
    // The kept rows' values, first to last.
    std::vector<Row> take();
    // The kept rows' (keys, values), first to last: offered in this order to another buffer after
    // the rows offered to it before, they are kept as if that buffer had seen this one's rows.
    std::vector<std::pair<Row, Row>> take_entries();

  private:
    bool before(const Row& a, const Row& b) const;
    size_t k_;
    std::vector<bool> ascending_;
    std::vector<std::pair<Row, Row>> entries_;  // (keys, values), in order, at most k
};

}  // namespace sql::executor
