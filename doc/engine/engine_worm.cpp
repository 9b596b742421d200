// Write-once lock commands: set, release and report a document's lock.
#include <mutex>

#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"
#include "doc/storage/gsn.h"

namespace tavri {

namespace {
// Serialises check-then-append of the lock commands (rare operations).
std::mutex& worm_command_mutex() {
    // One mutex serves all engines and collections in the process; the language makes its first
    // initialisation thread-safe.
    static std::mutex m;
    return m;
}
}  // namespace

std::expected<void, EngineError> Engine::worm_lock(std::string_view name, uint64_t doc_id, uint64_t locked_until) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    WormLocks* worm = (*store)->worm_locks();
    // A collection without a lock table accepts the command and does nothing.
    if (!worm) return {};
    std::lock_guard lock(worm_command_mutex());
    // A lock may be kept or extended but not shortened: with 5000 stored, 4000 is refused while
    // 5000 and 6000 pass. The clock is not consulted, so even a lock whose time has passed must be
    // released before a lower value is accepted. A stored 0 counts as no lock.
    if (auto existing = worm->locked_until(doc_id); existing && *existing != 0 && *existing > locked_until) {
        return std::unexpected(EngineError::invalid_query(
            "worm_lock: refuse to lower existing lock on doc " + std::to_string(doc_id) +
            " (existing locked_until=" + std::to_string(*existing) + " requested=" + std::to_string(locked_until) + ")"));
    }
    return worm->lock(doc_id, locked_until);
}

std::expected<void, EngineError> Engine::worm_release(std::string_view name, uint64_t doc_id) {
    return worm_release(name, doc_id, wall_clock_micros());
}

std::expected<void, EngineError> Engine::worm_release(std::string_view name, uint64_t doc_id, uint64_t now) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    WormLocks* worm = (*store)->worm_locks();
    if (!worm) return {};
    // Held across the check and the release, so a concurrent worm_lock cannot extend the lock
    // between them.
    std::lock_guard lock(worm_command_mutex());
    // A write-once lock that is still in force cannot be lifted: that would defeat it.
    if (worm->is_locked(doc_id, now))
        return std::unexpected(
            EngineError::document_worm_locked(std::string(name), doc_id, worm->locked_until(doc_id).value_or(0), now));
    return worm->release(doc_id);
}

// Returns 0 both for a collection without a lock table and for a document without a lock. A time
// already past is returned unchanged, so the caller compares it with the clock.
std::expected<uint64_t, EngineError> Engine::worm_status(std::string_view name, uint64_t doc_id) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    WormLocks* worm = (*store)->worm_locks();
    if (!worm) return uint64_t{0};
    return worm->locked_until(doc_id).value_or(0);
}

}  // namespace tavri
