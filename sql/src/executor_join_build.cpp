/*
 * Stores the build rows of a join in fixed-size blocks of raw cells, cut from larger slabs that a
 * pool allocates under its mutex, so that several stores can share it. A store constructs cells in
 * place as rows are appended and destroys them itself; the pool just frees the raw memory.
 * Separately filled stores are combined by handing over block pointers, without copying or moving
 * a cell. Cells must be destroyed while their memory still exists, which is why release runs
 * before a pool pointer is replaced or dropped.
 */
#include "sql/src/executor_join_build.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace sql::executor {

namespace {

// Slabs after the first: an eighth of it, at least this many blocks.
constexpr size_t kMinSlabBlocks = 16;

Value* allocate_values(size_t n) {
    return static_cast<Value*>(::operator new(n * sizeof(Value), std::align_val_t{alignof(Value)}));
}

void free_values(Value* p) { ::operator delete(p, std::align_val_t{alignof(Value)}); }

}  // namespace

BlockPool::BlockPool(size_t width, size_t expected_blocks)
    : block_values_(std::max<size_t>(1, width) * BuildRows::kBlockRows),
      next_slab_blocks_(std::max<size_t>(1, expected_blocks)) {}

BlockPool::~BlockPool() {
    for (const Slab& s : slabs_) free_values(s.data);
}

Value* BlockPool::take_block() {
    std::lock_guard lock(mu_);
    if (slabs_.empty() || used_in_last_ == slabs_.back().blocks) {
        const size_t blocks = next_slab_blocks_;
        slabs_.push_back(Slab{allocate_values(blocks * block_values_), blocks});
        used_in_last_ = 0;
        // With 1000 expected blocks the first slab holds 1000 and later ones 125; with 40
        // expected, 40 / 8 is 5, so the minimum of 16 applies.
        next_slab_blocks_ = std::max(kMinSlabBlocks, slabs_.front().blocks / 8);
    }
    return slabs_.back().data + (used_in_last_++) * block_values_;
}

BuildRows::BuildRows(size_t width, std::shared_ptr<BlockPool> pool) : width_(width), pool_(std::move(pool)) {}

BuildRows::~BuildRows() { release(); }

BuildRows::BuildRows(BuildRows&& o) noexcept
    : width_(o.width_),
      count_(std::exchange(o.count_, 0)),
      pool_(std::move(o.pool_)),
      other_pools_(std::move(o.other_pools_)),
      blocks_(std::move(o.blocks_)),
      fill_(std::move(o.fill_)),
      last_open_(std::exchange(o.last_open_, false)) {
    o.blocks_.clear();
    o.fill_.clear();
}

BuildRows& BuildRows::operator=(BuildRows&& o) noexcept {
    if (this == &o) return *this;
    release();
    width_ = o.width_;
    count_ = std::exchange(o.count_, 0);
    pool_ = std::move(o.pool_);
    other_pools_ = std::move(o.other_pools_);
    blocks_ = std::move(o.blocks_);
    fill_ = std::move(o.fill_);
    last_open_ = std::exchange(o.last_open_, false);
    o.blocks_.clear();
    o.fill_.clear();
    return *this;
}

void BuildRows::release() noexcept {
    for (size_t b = 0; b < blocks_.size(); ++b) std::destroy_n(blocks_[b], static_cast<size_t>(fill_[b]) * width_);
    blocks_.clear();
    fill_.clear();
    count_ = 0;
    last_open_ = false;
}

// One past the highest row index, where an index is the block number times kBlockRows plus the
// place in the block. Blocks that absorb leaves part-filled still span kBlockRows indexes: fills
// of 3 and 2 give kBlockRows + 2, while count_ is 5.
size_t BuildRows::index_end() const { return fill_.empty() ? 0 : (fill_.size() - 1) * kBlockRows + fill_.back(); }

void BuildRows::append(std::span<const Value> row, std::span<const size_t> kept) {
    if (!last_open_ || fill_.back() == kBlockRows) {
        if (!pool_) pool_ = std::make_shared<BlockPool>(width_, 1);
        blocks_.push_back(pool_->take_block());
        fill_.push_back(0);
        last_open_ = true;
    }
    Value* at = blocks_.back() + static_cast<size_t>(fill_.back()) * width_;
    for (size_t p : kept) std::construct_at(at++, p < row.size() ? row[p] : Value());
    // Raised after the cells exist, because release destroys exactly the rows counted here.
    ++fill_.back();
    ++count_;
}

void BuildRows::absorb(BuildRows&& run) {
    if (run.blocks_.empty()) return;
    if (blocks_.empty()) width_ = run.width_;
    if (!pool_) pool_ = run.pool_;
    else if (run.pool_ && run.pool_ != pool_) other_pools_.push_back(run.pool_);
    blocks_.insert(blocks_.end(), run.blocks_.begin(), run.blocks_.end());
    fill_.insert(fill_.end(), run.fill_.begin(), run.fill_.end());
    count_ += run.count_;
    // The next append takes a fresh block instead of writing on in the last absorbed one.
    last_open_ = false;
    // The values now belong to this one; the run keeps nothing to destroy.
    run.blocks_.clear();
    run.fill_.clear();
    run.count_ = 0;
    run.last_open_ = false;
}

}  // namespace sql::executor
