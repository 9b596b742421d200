// IntKeyMap: the append-only run of ascending keys and the tree of the others.
#include "sql/src/storage/int_key_map.h"

#include "sql/src/storage/ascending_search.h"

namespace sql {

// Dead slots keep their keys, so the run stays strictly ascending and can be searched whatever has
// been erased.
size_t IntKeyMap::run_lower_bound(int64_t key) const {
    return storage_search::ascending_lower_bound(run_size(), key, [this](size_t i) { return slot(i).key; });
}

size_t IntKeyMap::run_find(int64_t key) const {
    const size_t n = run_size();
    if (n == 0 || key < slot(0).key || key > slot(n - 1).key) return n;
    const size_t i = run_lower_bound(key);
    return i < n && slot(i).key == key ? i : n;
}

// The key must be above the last slot's and the value not kDead, as the entry is counted live. A
// new chunk starts only when the last one is full, because run_size() and slot() compute positions
// from that.
void IntKeyMap::push_run(int64_t key, uint64_t value) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
        chunks_.emplace_back();
        if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(Slot{key, value});
    ++run_live_;
}

void IntKeyMap::assign(int64_t key, uint64_t value) {
    const size_t n = run_size();
    const size_t i = run_find(key);
    if (i < n) {
        Slot& s = slot(i);
        const bool was_live = s.value != kDead;
        if (value == kDead) {
            if (was_live) {
                s.value = kDead;
                --run_live_;
            }
            // In a slot this value would read as erased, so the slot stays dead and the tree holds
            // the entry.
            tree_.insert_or_assign(key, value);
            return;
        }
        if (!was_live) {
            // A dead slot's key may be live in the tree with the value kDead; it leaves the tree
            // before the slot is revived, or size() would count it twice.
            tree_.erase(key);
            ++run_live_;
        }
        s.value = value;
        return;
    }
    // The tree is asked before appending, since it can hold keys above the run's end: assign(9,
    // UINT64_MAX) on an empty map puts 9 here, and a later assign(9, 5) must update that entry.
    auto t = tree_.find(key);
    if (t != tree_.end()) {
        t->second = value;
        return;
    }
    if (value != kDead && (n == 0 || key > slot(n - 1).key)) {
        push_run(key, value);
        return;
    }
    tree_.emplace(key, value);
}

std::optional<uint64_t> IntKeyMap::find(int64_t key) const {
    const size_t i = run_find(key);
    if (i < run_size() && slot(i).value != kDead) return slot(i).value;
    auto t = tree_.find(key);
    if (t == tree_.end()) return std::nullopt;
    return t->second;
}

std::optional<uint64_t> IntKeyMap::guess(int64_t key) const {
    using storage_search::ordered;
    const size_t n = run_size();
    if (n < 2) return std::nullopt;
    const Slot& a = slot(0);
    const Slot& b = slot(n - 1);
    if (key < a.key || key > b.key || a.value == kDead || b.value == kDead || b.value < a.value) return std::nullopt;
    const uint64_t span = ordered(b.key) - ordered(a.key);  // the run ascends strictly: not 0
    // With end slots (10, 100) and (20, 200), key 15 gives 100 + 5 * 100 / 10 = 150. The product
    // is taken in 128 bits because two 64-bit differences can overflow.
    return a.value + static_cast<uint64_t>(static_cast<unsigned __int128>(ordered(key) - ordered(a.key)) *
                                           (b.value - a.value) / span);
}

void IntKeyMap::erase(int64_t key) {
    const size_t i = run_find(key);
    if (i < run_size() && slot(i).value != kDead) {
        // The key stays behind to keep the order. In a run of 1024 slots the 513th dead one
        // triggers the rewrite (513 > 511).
        slot(i).value = kDead;
        --run_live_;
        // A run mostly dead is rewritten, so that deletes cannot leave it holding memory for
        // entries long gone.
        if (run_size() - run_live_ > run_live_ && run_size() >= kChunk) drop_dead_slots();
        return;
    }
    tree_.erase(key);
}

void IntKeyMap::clear() {
    tree_.clear();
    chunks_.clear();
    run_live_ = 0;
}

void IntKeyMap::drop_dead_slots() {
    // push_run() counts each survivor again, hence the reset of run_live_. Survivors are pushed in
    // their old order, so the run still ascends, though it may now end at a lower key.
    std::vector<std::vector<Slot>> old = std::move(chunks_);
    chunks_.clear();
    run_live_ = 0;
    for (const auto& chunk : old) {
        for (const Slot& s : chunk) {
            if (s.value != kDead) push_run(s.key, s.value);
        }
    }
}

}  // namespace sql
