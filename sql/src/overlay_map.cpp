// OverlayMap: the ordered tree of scattered ids and the append-only tail of ascending ones.
#include "sql/src/overlay_map.h"

#include <algorithm>

namespace sql {

// Binary search that relies on ascending tail ids; the result is tail_size_ when every id is
// smaller. For ids 10, 20, 30 and id 15, mid 1 gives hi = 1, mid 0 gives lo = 1, and the answer is
// index 1.
size_t OverlayMap::tail_lower_bound(uint64_t id) const {
    size_t lo = 0, hi = tail_size_;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (tail_at(mid).first < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Every tree id is smaller than every tail id, so a hit in the tree is the lowest match. Its tail
// index is 0 because the whole tail still follows it.
OverlayMap::const_iterator OverlayMap::lower_bound(uint64_t id) const {
    auto t = tree_.lower_bound(id);
    if (t != tree_.end()) return {this, t, 0};
    return {this, t, tail_lower_bound(id)};
}

OverlayMap::const_iterator OverlayMap::find(uint64_t id) const {
    if (tail_size_ == 0 || id < tail_at(0).first) {
        auto t = tree_.find(id);
        return t == tree_.end() ? end() : const_iterator(this, t, 0);
    }
    const size_t i = tail_lower_bound(id);
    return i < tail_size_ && tail_at(i).first == id ? const_iterator(this, tree_.end(), i) : end();
}

std::optional<uint64_t> OverlayMap::last_id() const {
    if (tail_size_ > 0) return tail_last_;
    if (!tree_.empty()) return tree_.rbegin()->first;
    return std::nullopt;
}

// An id above the last one is appended to the tail, one below the tail goes to the tree, and one
// already in the tail is replaced in place.
void OverlayMap::assign(uint64_t id, std::optional<Row> entry) {
    const std::optional<uint64_t> last = last_id();
    if (!last || *last < id) {
        // True when all chunks are full, and also when there are none yet (0 == 0), so
        // chunks_.back() exists below.
        if (tail_size_ == (chunks_.size() << kChunkShift)) {
            chunks_.emplace_back();
            if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
        }
        chunks_.back().emplace_back(id, std::move(entry));
        ++tail_size_;
        tail_last_ = id;
        return;
    }
    if (tail_size_ > 0 && id >= tail_at(0).first) {
        const size_t i = tail_lower_bound(id);
        if (i < tail_size_ && tail_at(i).first == id) {
            tail_at(i).second = std::move(entry);
            return;
        }
        // The id falls in a gap of the tail, which can only grow at its end. Assigning 25 to a
        // tail of 10, 20, 30 moves all three to the tree first.
        spill_tail();
    }
    tree_.insert_or_assign(id, std::move(entry));
}

std::optional<Row>* OverlayMap::find_entry(uint64_t id) {
    if (tail_size_ == 0 || id < tail_at(0).first) {
        auto t = tree_.find(id);
        return t == tree_.end() ? nullptr : &t->second;
    }
    const size_t i = tail_lower_bound(id);
    return i < tail_size_ && tail_at(i).first == id ? &tail_at(i).second : nullptr;
}

// Only the last tail entry can be removed cheaply; any other id at or above the tail's start
// spills the whole tail into the tree.
void OverlayMap::erase(uint64_t id) {
    if (tail_size_ > 0 && id >= tail_at(0).first) {
        if (tail_at(tail_size_ - 1).first == id) {
            chunks_.back().pop_back();
            // An empty chunk must not stay behind, because the next erase pops from
            // chunks_.back().
            if (chunks_.back().empty()) chunks_.pop_back();
            if (--tail_size_ > 0) tail_last_ = tail_at(tail_size_ - 1).first;
            return;
        }
        spill_tail();
    }
    tree_.erase(id);
}

void OverlayMap::clear() {
    tree_.clear();
    chunks_.clear();
    tail_size_ = 0;
}

OverlayMap::Tree& OverlayMap::as_tree() {
    spill_tail();
    return tree_;
}

// Tail ids ascend and exceed all tree ids, so the end of the tree is the right hint for each
// insert. Pointers from find_entry into the tail are invalid afterwards.
void OverlayMap::spill_tail() {
    for (auto& chunk : chunks_) {
        for (Entry& e : chunk) tree_.emplace_hint(tree_.end(), e.first, std::move(e.second));
    }
    chunks_.clear();
    tail_size_ = 0;
}

}  // namespace sql
