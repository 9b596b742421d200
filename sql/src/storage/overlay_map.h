// OverlayMap: one layer of a disk-held table's overlay, row id -> row or deletion marker, in
// ascending id. Most entries arrive in ascending id past every id held (INSERT draws ids from
// the table's counter), so those go to an append-only tail of fixed-size chunks: no node or
// allocation per entry, and walking or freeing the layer streams through memory. Every other
// id (an update or delete of an older row) goes to an ordered tree that holds only ids below the
// tail's first; an id that would fall inside the tail's range without being in it first moves
// the tail into the tree, so the tree-then-tail order stays the id order.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sql/src/value/types.h"

namespace sql {

class OverlayMap {
  public:
    using Entry = std::pair<const uint64_t, std::optional<Row>>;
    using value_type = Entry;
    using Tree = std::map<uint64_t, std::optional<Row>>;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;
        const_iterator() = default;
        reference operator*() const { return t_ != m_->tree_.end() ? *t_ : m_->tail_at(i_); }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (t_ != m_->tree_.end()) {
                ++t_;
            } else {
                ++i_;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const const_iterator& o) const { return t_ == o.t_ && i_ == o.i_; }

      private:
        friend class OverlayMap;
        const_iterator(const OverlayMap* m, Tree::const_iterator t, size_t i) : m_(m), t_(t), i_(i) {}
        const OverlayMap* m_ = nullptr;
        Tree::const_iterator t_;
        size_t i_ = 0;  // position in the tail once the tree is walked
    };

    OverlayMap() = default;
    OverlayMap(OverlayMap&&) noexcept = default;
    OverlayMap& operator=(OverlayMap&&) noexcept = default;
    OverlayMap(const OverlayMap&) = delete;
    OverlayMap& operator=(const OverlayMap&) = delete;

    const_iterator begin() const { return {this, tree_.begin(), 0}; }
    const_iterator end() const { return {this, tree_.end(), tail_size()}; }
    // The first entry whose id is not below `id`.
    const_iterator lower_bound(uint64_t id) const;
    const_iterator find(uint64_t id) const;
    bool contains(uint64_t id) const { return find(id) != end(); }
    bool empty() const { return tree_.empty() && chunks_.empty(); }
    size_t size() const { return tree_.size() + tail_size(); }
    // Starts fetching the tail entry `id` likely sits at (interpolated from the tail's first and
    // last ids), so that a find() of it soon after waits less; reads nothing else.
    void prefetch(uint64_t id) const;
    // The largest id held, or nothing.
    std::optional<uint64_t> last_id() const;

    // Sets the entry of `id` (a row, or a deletion marker when empty).
    void assign(uint64_t id, std::optional<Row> entry);
    // The entry of `id` to change in place, or null.
    std::optional<Row>* find_entry(uint64_t id);
    // Forgets the entry of `id`, if any.
    void erase(uint64_t id);
    void clear();
    // Every entry in one ordered tree, for a change that touches entries at any id.
    Tree& as_tree();

  private:
    static constexpr size_t kChunkShift = 10;
    static constexpr size_t kChunk = size_t{1} << kChunkShift;
    size_t tail_size() const { return chunks_.empty() ? 0 : ((chunks_.size() - 1) << kChunkShift) + chunks_.back().size(); }
    const Entry& tail_at(size_t i) const { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
    Entry& tail_at(size_t i) { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
    // The tail position of the first entry whose id is not below `id`.
    size_t tail_lower_bound(uint64_t id) const;
    void spill_tail();

    Tree tree_;
    // kChunk entries each, but the last. The first grows as a vector does, so a layer of a few
    // rows stays small; every later one is reserved to kChunk entries when it starts.
    std::vector<std::vector<Entry>> chunks_;
};

}  // namespace sql
