/*
 * Keeps the sorted leaves and the parallel array of their last pairs in step as pairs come and go.
 * Insertion, removal and look-up pick one leaf by its last pair, then binary-search inside it. An
 * iterator is a leaf number and a position, so a change to the index may leave it on another pair
 * or past the end.
 */
#include "server/src/tavmem/score_index.h"

#include <algorithm>

namespace tavri::tavmem {

size_t ScoreIndex::leaf_for(const Item& item) const {
    return static_cast<size_t>(std::lower_bound(last_.begin(), last_.end(), item, less) - last_.begin());
}

void ScoreIndex::insert(const Item& item) {
    ++size_;
    if (leaves_.empty()) {
        leaves_.push_back({item});
        last_.push_back(item);
        return;
    }
    size_t li = std::min(leaf_for(item), leaves_.size() - 1);  // past every leaf: the last one grows
    auto& leaf = leaves_[li];
    leaf.insert(std::lower_bound(leaf.begin(), leaf.end(), item, less), item);
    // A 65th pair splits the leaf: 32 stay and 33 move up.
    if (leaf.size() > kLeafMax) {
        // Split in halves; the upper half becomes the next leaf.
        std::vector<Item> upper(leaf.begin() + static_cast<std::ptrdiff_t>(leaf.size() / 2), leaf.end());
        leaf.resize(leaf.size() / 2);
        last_[li] = leaf.back();
        // May reallocate leaves_ and leave `leaf` dangling, so its last pair is read before this.
        leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(li) + 1, std::move(upper));
        last_.insert(last_.begin() + static_cast<std::ptrdiff_t>(li) + 1, leaves_[li + 1].back());
        return;
    }
    last_[li] = leaf.back();
}

bool ScoreIndex::erase(const Item& item) {
    size_t li = leaf_for(item);
    if (li == leaves_.size()) return false;
    auto& leaf = leaves_[li];
    auto at = std::lower_bound(leaf.begin(), leaf.end(), item, less);
    // Neither pair below the other means equal: a score of -0 matches a stored 0.
    if (at == leaf.end() || less(item, *at)) return false;
    leaf.erase(at);
    --size_;
    // An empty leaf must go before back() is called on it, and iterators rely on each leaf holding
    // a pair.
    if (leaf.empty()) {
        leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(li));
        last_.erase(last_.begin() + static_cast<std::ptrdiff_t>(li));
        return true;
    }
    last_[li] = leaf.back();
    // A leaf gone small joins its next neighbour when both fit in three quarters of a leaf, so
    // that removals do not leave a long array of near-empty leaves.
    if (leaf.size() < kLeafMax / 4 && li + 1 < leaves_.size() &&
        leaf.size() + leaves_[li + 1].size() <= kLeafMax * 3 / 4) {
        // Leaves of 15 and 33 pairs join (48); 15 and 34 stay apart.
        auto& next = leaves_[li + 1];
        leaf.insert(leaf.end(), next.begin(), next.end());
        last_[li] = leaf.back();
        leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(li) + 1);
        last_.erase(last_.begin() + static_cast<std::ptrdiff_t>(li) + 1);
    }
    return true;
}

ScoreIndex::const_iterator ScoreIndex::find(const Item& item) const {
    size_t li = leaf_for(item);
    if (li == leaves_.size()) return end();
    const auto& leaf = leaves_[li];
    auto at = std::lower_bound(leaf.begin(), leaf.end(), item, less);
    if (at == leaf.end() || less(item, *at)) return end();
    return {&leaves_, li, static_cast<size_t>(at - leaf.begin())};
}

// Walks the leaf sizes: with leaves of 40 and 50, position 3 of the second gives 43. For end() the
// result is the number of pairs.
size_t ScoreIndex::rank(const_iterator it) const {
    size_t n = it.pos_;
    for (size_t i = 0; i < it.leaf_ && i < leaves_.size(); ++i) n += leaves_[i].size();
    return n;
}

}  // namespace tavri::tavmem
