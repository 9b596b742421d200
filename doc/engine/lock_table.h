// Document locks of open transactions (find-for-update). One table per `Engine`; advisory:
// only `acquire` looks at them. A lock lives until `release_tx` of its owning transaction.
// The table's mutex is never held while another engine lock is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc/common/engine_error.h"

namespace tavri {

class DocLockTable {
public:
    // Locks (collection, doc_id) for tx_id, waiting at most timeout_ms for another owner to
    // release it. Re-locking a held key succeeds at once. LockTimeout at the deadline; locks
    // taken earlier by the same transaction stay held.
    std::expected<void, EngineError> acquire(const std::string& collection, uint64_t doc_id, uint64_t tx_id,
                                             uint64_t timeout_ms);
    // Frees every lock of tx_id and wakes all waiters; a transaction holding nothing is a no-op.
    void release_tx(uint64_t tx_id);

    // Owner of a key, 0 when free (tests and diagnostics).
    uint64_t owner(const std::string& collection, uint64_t doc_id) const;
    size_t held_count(uint64_t tx_id) const;

private:
    struct KeyHash {
        size_t operator()(const std::pair<std::string, uint64_t>& k) const noexcept;
    };
    mutable std::mutex mutex_;
    std::condition_variable lock_released_;
    std::unordered_map<std::pair<std::string, uint64_t>, uint64_t, KeyHash> owners_;
    std::unordered_map<uint64_t, std::vector<std::pair<std::string, uint64_t>>> held_by_tx_;
};

}  // namespace tavri
