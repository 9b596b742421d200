/*
 * Stores the kept build columns in blocks of 1024 rows, scalar cells as nine bytes in pool memory
 * and the others as whole Values. append opens a block when none is open or the last is full, and
 * set_cell picks the form per block and column; cell and row_values hide the difference from
 * readers. Row r lives in block r >> 10 at slot r & 1023, so blocks may be added at the end but
 * not removed or reordered. The pool hands out blocks under a mutex while appending takes no other
 * lock, so threads filling at once need a BuildRows each.
 */
#include "sql/src/exec/join/join_build.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace sql::executor {

namespace {

using K = Value::Kind;

// Slabs after the first: an eighth of it, at least this many blocks.
constexpr size_t kMinSlabBlocks = 16;

// Must agree with payload_of and compact_value: a kind accepted here but unknown to them would be
// stored as payload 0 or read back as NULL.
bool compact_kind(K k) {
    return k == K::Null || k == K::Int || k == K::Double || k == K::Bool || k == K::Timestamp;
}

uint64_t payload_of(const Value& v) {
    switch (v.kind()) {
        case K::Int:
        case K::Timestamp: return static_cast<uint64_t>(v.as_int());
        case K::Double: return std::bit_cast<uint64_t>(v.as_double());
        case K::Bool: return v.as_bool() ? 1 : 0;
        default: return 0;
    }
}

}  // namespace

// A width of 3 gives 3 * 1024 * 9 = 27648 bytes per block. The size is always a multiple of 8,
// which keeps the payloads of every following block in a slab aligned.
BlockPool::BlockPool(size_t width, size_t expected_blocks)
    : block_bytes_(std::max<size_t>(1, width) * BuildRows::kBlockRows * (sizeof(uint64_t) + 1)),
      next_slab_blocks_(std::max<size_t>(1, expected_blocks)) {}

BlockPool::~BlockPool() {
    for (const Slab& s : slabs_) ::operator delete(s.data, std::align_val_t{alignof(uint64_t)});
}

std::byte* BlockPool::take_block() {
    std::lock_guard lock(mu_);
    if (slabs_.empty() || used_in_last_ == slabs_.back().blocks) {
        const size_t blocks = next_slab_blocks_;
        void* room = ::operator new(blocks * block_bytes_, std::align_val_t{alignof(uint64_t)});
        auto* data = static_cast<std::byte*>(room);
        slabs_.push_back(Slab{data, blocks});
        used_in_last_ = 0;
        // A first slab of 800 blocks is followed by slabs of 100, one of 40 by slabs of 16.
        next_slab_blocks_ = std::max(kMinSlabBlocks, slabs_.front().blocks / 8);
    }
    return slabs_.back().data + (used_in_last_++) * block_bytes_;
}

BuildRows::BuildRows(size_t width, std::shared_ptr<BlockPool> pool) : width_(width), pool_(std::move(pool)) {}

BuildRows::BuildRows(BuildRows&& o) noexcept
    : held(std::move(o.held)),
      width_(o.width_),
      count_(std::exchange(o.count_, 0)),
      pool_(std::move(o.pool_)),
      other_pools_(std::move(o.other_pools_)),
      blocks_(std::move(o.blocks_)),
      last_open_(std::exchange(o.last_open_, false)) {
    // Together with the zeroed count and open flag this keeps index_end(), holds() and append()
    // consistent on the emptied source.
    o.blocks_.clear();
}

BuildRows& BuildRows::operator=(BuildRows&& o) noexcept {
    if (this == &o) return *this;
    // The blocks go before the pools their cells live in.
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    other_pools_ = std::move(o.other_pools_);
    pool_ = std::move(o.pool_);
    width_ = o.width_;
    count_ = std::exchange(o.count_, 0);
    last_open_ = std::exchange(o.last_open_, false);
    held = std::move(o.held);
    return *this;
}

// Earlier blocks count as full even when they are not: fills of 1024, 300 and 10 give 2 * 1024 +
// 10 = 2058, although only 1334 rows are held.
size_t BuildRows::index_end() const {
    return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlockRows + blocks_.back().fill;
}

Value BuildRows::compact_value(const Block& b, size_t at) {
    const uint64_t p = b.payload[at];
    switch (static_cast<K>(b.kinds[at])) {
        case K::Int: return Value::integer(static_cast<int64_t>(p));
        case K::Timestamp: return Value::timestamp(static_cast<int64_t>(p));
        case K::Double: return Value::real(std::bit_cast<double>(p));
        case K::Bool: return Value::boolean(p != 0);
        default: return Value();
    }
}

void BuildRows::row_values(size_t r, std::vector<Value>& out) const {
    out.resize(width_);
    for (size_t c = 0; c < width_; ++c) {
        Value scratch;
        const Value& v = cell(r, c, scratch);
        // cell returns scratch itself only for a compact cell, which can be moved out; a stored
        // Value belongs to the block and has to be copied.
        out[c] = &v == &scratch ? std::move(scratch) : v;
    }
}

// Rows must arrive in ascending order without gaps, because a whole column grows by push_back and
// is read by row slot. For 5, NULL, 'a' in slots 0 to 2, the text turns the first two into Values
// and lands at index 2; a later INT in that block then stays whole too.
void BuildRows::set_cell(Block& b, size_t row, size_t c, const Value& v) {
    const bool whole_column = !b.whole.empty() && !b.whole[c].empty();
    if (!whole_column && compact_kind(v.kind())) {
        b.payload[row * width_ + c] = payload_of(v);
        b.kinds[row * width_ + c] = static_cast<uint8_t>(v.kind());
        return;
    }
    if (!whole_column) {
        // The column's first cell with a heap part: the block's earlier cells become Values.
        if (b.whole.empty()) b.whole.resize(width_);
        std::vector<Value>& col = b.whole[c];
        col.reserve(kBlockRows);
        for (size_t i = 0; i < row; ++i) col.push_back(compact_value(b, i * width_ + c));
    }
    b.whole[c].push_back(v);
}

void BuildRows::append(std::span<const Value> row, std::span<const size_t> kept) {
    if (!last_open_ || blocks_.back().fill == kBlockRows) {
        if (!pool_) pool_ = std::make_shared<BlockPool>(width_, 1);
        std::byte* room = pool_->take_block();
        Block b;
        b.payload = reinterpret_cast<uint64_t*>(room);
        // The kind bytes start right behind the payloads, so this split has to follow the width
        // the pool sized its blocks for.
        const size_t payload_bytes = kBlockRows * std::max<size_t>(1, width_) * sizeof(uint64_t);
        b.kinds = reinterpret_cast<uint8_t*>(room + payload_bytes);
        blocks_.push_back(std::move(b));
        last_open_ = true;
    }
    static const Value kNull;
    Block& b = blocks_.back();
    for (size_t c = 0; c < kept.size(); ++c)
        set_cell(b, b.fill, c, kept[c] < row.size() ? row[kept[c]] : kNull);
    ++b.fill;
    ++count_;
}

void BuildRows::absorb(BuildRows&& run) {
    if (run.blocks_.empty()) return;
    if (blocks_.empty()) width_ = run.width_;
    if (!pool_) pool_ = run.pool_;
    else if (run.pool_ && run.pool_ != pool_) other_pools_.push_back(run.pool_);
    for (Block& b : run.blocks_) blocks_.push_back(std::move(b));
    count_ += run.count_;
    // Appending to the run's last block is ruled out, so the next append opens a new one.
    last_open_ = false;
    run.blocks_.clear();
    run.count_ = 0;
    run.last_open_ = false;
}

}  // namespace sql::executor
