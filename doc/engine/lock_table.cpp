/*
 * Keeps two maps in step under one mutex: owners_ tells who holds a key, held_by_tx_ lists the
 * keys a transaction must give back. acquire adds to both, and sleeps on lock_released_ while
 * another transaction owns the key. release_tx clears both and then wakes the sleepers, who look
 * the key up again.
 */
#include "doc/engine/lock_table.h"

#include <functional>

namespace tavri {

size_t DocLockTable::KeyHash::operator()(const std::pair<std::string, uint64_t>& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.first);
    return h ^ (std::hash<uint64_t>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::expected<void, EngineError> DocLockTable::acquire(const std::string& collection, uint64_t doc_id, uint64_t tx_id,
                                                       uint64_t timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    // Saturate rather than overflow for huge time-outs.
    const auto max_wait = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, 1ULL << 40));
    const auto deadline = start + max_wait;
    std::unique_lock lock(mutex_);
    auto key = std::make_pair(collection, doc_id);
    for (;;) {
        // Looked up anew after each wake-up, since that may be spurious, concern another key or
        // come after a rival waiter took this one.
        auto it = owners_.find(key);
        if (it == owners_.end()) {
            owners_.emplace(key, tx_id);
            held_by_tx_[tx_id].push_back(std::move(key));
            return {};
        }
        if (it->second == tx_id) return {};
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(EngineError::lock_timeout(collection, doc_id));
        lock_released_.wait_for(lock, deadline - now);
    }
}

void DocLockTable::release_tx(uint64_t tx_id) {
    {
        std::lock_guard lock(mutex_);
        auto it = held_by_tx_.find(tx_id);
        if (it == held_by_tx_.end()) return;
        for (const auto& key : it->second) owners_.erase(key);
        held_by_tx_.erase(it);
    }
    // One condition variable serves all keys, so waking a single waiter might pick one that still
    // cannot proceed.
    lock_released_.notify_all();
}

uint64_t DocLockTable::owner(const std::string& collection, uint64_t doc_id) const {
    std::lock_guard lock(mutex_);
    auto it = owners_.find({collection, doc_id});
    return it == owners_.end() ? 0 : it->second;
}

size_t DocLockTable::held_count(uint64_t tx_id) const {
    std::lock_guard lock(mutex_);
    auto it = held_by_tx_.find(tx_id);
    return it == held_by_tx_.end() ? 0 : it->second.size();
}

}  // namespace tavri
