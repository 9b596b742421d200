// OverlayMap: the ordered tree of scattered ids and the append-only tail of ascending ones.
#include "sql/src/storage/overlay_map.h"

#include <utility>

#include "sql/src/storage/ascending_search.h"

namespace sql {

size_t OverlayMap::tail_lower_bound(uint64_t id) const {
    return storage_search::ascending_lower_bound(tail_size(), id, [this](size_t i) { return tail_at(i).first; });
}

OverlayMap::const_iterator OverlayMap::lower_bound(uint64_t id) const {
    auto t = tree_.lower_bound(id);
    // The tail position stays 0 while the tree is being walked, so stepping off the tree's end
    // lands on the first tail entry.
    if (t != tree_.end()) return {this, t, 0};
    return {this, t, tail_lower_bound(id)};
}

OverlayMap::const_iterator OverlayMap::find(uint64_t id) const {
    // Every tree id is below the tail's first, so one comparison decides which side to search and
    // the other need not be looked at.
    if (chunks_.empty() || id < tail_at(0).first) {
        auto t = tree_.find(id);
        return t == tree_.end() ? end() : const_iterator(this, t, 0);
    }
    const size_t i = tail_lower_bound(id);
    return i < tail_size() && tail_at(i).first == id ? const_iterator(this, tree_.end(), i) : end();
}

void OverlayMap::prefetch(uint64_t id) const {
    const size_t n = tail_size();
    if (n == 0) return;
    const uint64_t first = tail_at(0).first, last = chunks_.back().back().first;
    if (id < first || id > last) return;
    // With 101 entries from id 1000 to 1200, id 1100 gives 100 * 100 / 200 = position 50. A tail
    // whose first and last ids are the same would divide by zero, so it takes position 0.
    const size_t at =
        first == last ? 0 : static_cast<size_t>(static_cast<unsigned __int128>(id - first) * (n - 1) / (last - first));
    __builtin_prefetch(&tail_at(at));
}

std::optional<uint64_t> OverlayMap::last_id() const {
    // Relies on no chunk ever being left empty, which erase() ensures.
    if (!chunks_.empty()) return chunks_.back().back().first;
    if (!tree_.empty()) return tree_.rbegin()->first;
    return std::nullopt;
}

void OverlayMap::assign(uint64_t id, std::optional<Row> entry) {
    const std::optional<uint64_t> last = last_id();
    if (!last || *last < id) {
        if (chunks_.empty() || chunks_.back().size() == kChunk) {
            chunks_.emplace_back();
            if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
        }
        chunks_.back().emplace_back(id, std::move(entry));
        return;
    }
    if (!chunks_.empty() && id >= tail_at(0).first) {
        if (std::optional<Row>* held = find_entry(id)) {
            *held = std::move(entry);
            return;
        }
        // With a tail of 10, 12, 15, assigning 11 moves all three into the tree and 11 joins them
        // there; a later 16 starts a new tail.
        spill_tail();
    }
    tree_.insert_or_assign(id, std::move(entry));
}

std::optional<Row>* OverlayMap::find_entry(uint64_t id) {
    const const_iterator it = std::as_const(*this).find(id);
    // The entry is this map's own, reached through the read-only walk.
    return it == end() ? nullptr : const_cast<std::optional<Row>*>(&it->second);
}

void OverlayMap::erase(uint64_t id) {
    if (!chunks_.empty() && id >= tail_at(0).first) {
        // Only the last entry can leave the tail without opening a gap, which position arithmetic
        // does not allow. Any other id from the tail's first upwards spills the tail, even one
        // that is not held.
        if (chunks_.back().back().first == id) {
            chunks_.back().pop_back();
            if (chunks_.back().empty()) chunks_.pop_back();
            return;
        }
        spill_tail();
    }
    tree_.erase(id);
}

void OverlayMap::clear() {
    tree_.clear();
    chunks_.clear();
}

OverlayMap::Tree& OverlayMap::as_tree() {
    spill_tail();
    return tree_;
}

// Tail ids are above all tree ids and ascend, so each entry belongs at the tree's end and the hint
// spares a search. Iterators and entry pointers into the tail are invalid afterwards.
void OverlayMap::spill_tail() {
    for (auto& chunk : chunks_) {
        for (Entry& e : chunk) tree_.emplace_hint(tree_.end(), e.first, std::move(e.second));
    }
    chunks_.clear();
}

}  // namespace sql
