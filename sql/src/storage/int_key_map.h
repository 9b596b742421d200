// IntKeyMap: an ordered map from a 64-bit integer key to a 64-bit value, the primary-key map of a
// table keyed by one INT column (key -> row id). Keys mostly arrive ascending past every key held
// (rows inserted in key order, the usual load), so those go to an append-only run of fixed-size
// chunks at 16 bytes an entry, with no node or allocation per entry; every other key goes to an
// ordered tree. A key erased from the run leaves a dead slot (revived if the key comes back);
// the run is rewritten without its dead slots once they outnumber the live ones. A key is live in
// at most one of run and tree; walks merge the two in key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sql {

class IntKeyMap {
  public:
    void assign(int64_t key, uint64_t value);
    std::optional<uint64_t> find(int64_t key) const;
    // The value `key` likely holds, read from the run's first and last slots alone (no search):
    // interpolated between their values, as keys and values that both come from counters line
    // up. For a caller to start fetching what the value names while find() runs; nothing when the
    // run cannot say (fewer than two slots, an end slot dead, or the key outside the run).
    std::optional<uint64_t> guess(int64_t key) const;
    void erase(int64_t key);
    void clear();
    size_t size() const { return tree_.size() + run_live_; }
    bool empty() const { return size() == 0; }

    // Every (key, value) in ascending key order from the first key not below `from` (every key
    // when there is none), until `visit` answers false.
    template <class Visit>
    void walk(std::optional<int64_t> from, Visit&& visit) const {
        auto t = from ? tree_.lower_bound(*from) : tree_.begin();
        size_t r = from ? run_lower_bound(*from) : 0;
        const size_t n = run_size();
        while (true) {
            while (r < n && slot(r).value == kDead) ++r;
            const bool run_left = r < n, tree_left = t != tree_.end();
            if (!run_left && !tree_left) return;
            if (run_left && (!tree_left || slot(r).key < t->first)) {
                if (!visit(slot(r).key, slot(r).value)) return;
                ++r;
            } else {
                if (!visit(t->first, t->second)) return;
                ++t;
            }
        }
    }

  private:
    struct Slot {
        int64_t key;
        uint64_t value;
    };
    // The value of a dead run slot; a live entry holding it is kept in the tree.
    static constexpr uint64_t kDead = UINT64_MAX;
    static constexpr size_t kChunkShift = 10;
    static constexpr size_t kChunk = size_t{1} << kChunkShift;

    size_t run_size() const {
        return chunks_.empty() ? 0 : ((chunks_.size() - 1) << kChunkShift) + chunks_.back().size();
    }
    const Slot& slot(size_t i) const { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
    Slot& slot(size_t i) { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
    // The run position of the first slot whose key is not below `key`.
    size_t run_lower_bound(int64_t key) const;
    // The run position holding `key` (live or dead), or run_size().
    size_t run_find(int64_t key) const;
    void push_run(int64_t key, uint64_t value);
    void drop_dead_slots();

    std::map<int64_t, uint64_t> tree_;
    // kChunk slots each, but the last; the first grows as a vector does, so a small table stays
    // small, and every later one is reserved to kChunk slots when it starts.
    std::vector<std::vector<Slot>> chunks_;
    size_t run_live_ = 0;
};

}  // namespace sql
