// Window calls over INT columns held as typed arrays: the table's columns as read by the scan
// (one block per scan run), partitions grouped by counting, each partition's ORDER BY keys and
// argument gathered next to each other, and the call's values either folded (MIN, MAX, COUNT
// and an exact SUM of them, for an outer aggregate) or written back as a column in row order.
// No value passes through a Value; the answers are those of the general window code, which
// takes over (nothing here answers) when a running SUM leaves the 64-bit range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sql/src/value/error.h"

namespace sql::executor {

// An INT column: a value and a NULL flag per row (the value is 0 where NULL).
struct IntColumn {
    std::vector<int64_t> values;
    std::vector<uint8_t> null;
};

// Rows in blocks: block b's rows follow block b-1's. Every block holds the same columns.
struct IntBlocks {
    std::vector<std::vector<IntColumn>> blocks;  // [block][column]
    std::vector<size_t> sizes;                   // rows per block (a call may read no column)

    size_t rows() const;
};

enum class IntWindowKind : uint8_t { RowNumber, Rank, DenseRank, Count, Sum, Min, Max };

// One window call; column numbers index the blocks' columns.
struct IntWindowCall {
    IntWindowKind kind = IntWindowKind::RowNumber;
    std::optional<size_t> arg;        // none: ranking calls and COUNT(*)
    std::optional<size_t> partition;  // none: one partition of every row
    std::vector<size_t> order;        // ORDER BY keys; NULL sorts lowest
    std::vector<bool> asc;
};

// The non-NULL values of a column, folded: MIN, MAX, COUNT, and the sums of the positive and of
// the negative values apart, so that the SUM is known to stay in range whatever order the
// values are added in.
struct IntFold {
    bool have = false;
    int64_t min = 0, max = 0;
    uint64_t count = 0;
    __int128 positive = 0, negative = 0;

    void add(int64_t v) {
        if (!have) {
            min = max = v;
            have = true;
        } else {
            min = v < min ? v : min;
            max = v > max ? v : max;
        }
        ++count;
        if (v >= 0) positive += v;
        else negative += v;
    }
    void merge(const IntFold& o);
    // The SUM, when no order of adding the values can leave the 64-bit range on the way.
    std::optional<int64_t> exact_sum() const;
};

// The call's values folded; nothing when a running SUM leaves the 64-bit range. `parallel`:
// partitions (and the grouping passes) may run on the worker pool. The partition sorts poll the
// statement's cancel token: the Canceled error once it has tripped.
SqlResult<std::optional<IntFold>> fold_int_window(const IntBlocks& rows, const IntWindowCall& call, bool parallel);
// The call's values in row order; nothing and errors as above.
SqlResult<std::optional<IntColumn>> int_window_column(const IntBlocks& rows, const IntWindowCall& call, bool parallel);
// A stored column's values folded.
IntFold fold_int_column(const IntBlocks& rows, size_t column, bool parallel);

}  // namespace sql::executor
