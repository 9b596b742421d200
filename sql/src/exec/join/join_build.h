// BuildRows: the build side of the fused two-table join aggregation, the kept columns of its rows
// in blocks of kBlockRows rows. A cell of a kind without a heap part (NULL, INT, DOUBLE, BOOL,
// TIMESTAMP) is held as its kind and eight payload bytes, nine bytes instead of a whole Value; a
// block's column takes whole Values from its first TEXT, BLOB or DECIMAL cell on. The compact
// cells of one read come from one BlockPool, a few large slabs taken on the reading thread and
// sized from the table's row count before the scan, so the runs of a parallel read write straight
// into their final place: no run buffer is merged into a copy, and the build's memory is one or
// two allocations that go back to the system as a whole when the statement ends instead of many
// middle-sized ones spread over the workers' caches.
//
// The parallel build read collects every scan run into a BuildRows of its own (all drawing from
// the read's pool) and then hands the runs' block lists over in run order (absorb). Row indexes
// ascend in the order rows were appended (the one-pass walk's order after absorbing the runs in
// run order); a run's last block may be partly filled, so some indexes below index_end() hold no
// row (holds() false): gaps nothing refers to. Built by the fused join plan
// (executor_fused_aggregate.cpp) through read_build_rows, read by the key partitions and the
// probe (executor_join_aggregate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sql/src/exec/memory.h"
#include "sql/src/value/types.h"

namespace sql::executor {

// Raw room for blocks of compact cells (`width` per row, kBlockRows rows each) in slabs; blocks
// are handed out from any thread.
class BlockPool {
  public:
    // `expected_blocks` sizes the first slab (at least one block); later slabs are smaller.
    BlockPool(size_t width, size_t expected_blocks);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Room for one block's compact cells: kBlockRows * width payloads, then as many kind bytes.
    std::byte* take_block();

  private:
    struct Slab {
        std::byte* data = nullptr;
        size_t blocks = 0;
    };
    std::mutex mu_;
    size_t block_bytes_;
    size_t next_slab_blocks_;
    std::vector<Slab> slabs_;
    size_t used_in_last_ = 0;
};

class BuildRows {
  public:
    static constexpr unsigned kBlockShift = 10;
    static constexpr size_t kBlockRows = size_t{1} << kBlockShift;

    BuildRows() = default;
    // Rows of `width` values from `pool` (a small pool of its own when none is given).
    explicit BuildRows(size_t width, std::shared_ptr<BlockPool> pool = nullptr);
    // A moved-from BuildRows holds no row.
    BuildRows(BuildRows&& o) noexcept;
    BuildRows& operator=(BuildRows&& o) noexcept;
    BuildRows(const BuildRows&) = delete;
    BuildRows& operator=(const BuildRows&) = delete;

    size_t width() const { return width_; }
    // Rows held.
    size_t count() const { return count_; }
    // One past the largest index that may hold a row.
    size_t index_end() const;
    // Whether index `r` holds a row.
    bool holds(size_t r) const {
        const size_t b = r >> kBlockShift;
        return b < blocks_.size() && (r & (kBlockRows - 1)) < blocks_[b].fill;
    }
    // Cell `c` of the row at `r` (which must hold one): the stored Value, or `scratch` set to the
    // compact cell's value. Valid until `scratch` changes.
    const Value& cell(size_t r, size_t c, Value& scratch) const {
        const Block& b = blocks_[r >> kBlockShift];
        const size_t i = r & (kBlockRows - 1);
        if (!b.whole.empty() && !b.whole[c].empty()) return b.whole[c][i];
        scratch = compact_value(b, i * width_ + c);
        return scratch;
    }
    // The row at `r` as `width()` values.
    void row_values(size_t r, std::vector<Value>& out) const;

    // Appends one row: the values of `row` at `kept` (NULL for a position past its end).
    void append(std::span<const Value> row, std::span<const size_t> kept);
    // Takes `run`'s blocks after this one's (same width, or this one holds no row; its pool is
    // kept alive with them); this one's last block is closed, so `run`'s rows start at the next
    // block's first index. `run` is left empty.
    void absorb(BuildRows&& run);

    // What the rows hold against the statement's memory bound, counted by whoever fills them;
    // moves with the rows.
    MemoryTally held;

  private:
    struct Block {
        uint64_t* payload = nullptr;  // kBlockRows * width, row after row
        uint8_t* kinds = nullptr;     // Value::Kind of each compact cell
        // Per column, once one of its cells has a heap part: every cell of the block's column as
        // a whole Value (empty: no column has any).
        std::vector<std::vector<Value>> whole;
        uint32_t fill = 0;
    };
    static Value compact_value(const Block& b, size_t at);
    void set_cell(Block& b, size_t row, size_t c, const Value& v);

    size_t width_ = 0;
    size_t count_ = 0;
    std::shared_ptr<BlockPool> pool_;
    std::vector<std::shared_ptr<BlockPool>> other_pools_;  // of runs absorbed from other pools
    std::vector<Block> blocks_;  // in index order
    bool last_open_ = false;     // rows may still be appended to the last block
};

}  // namespace sql::executor
