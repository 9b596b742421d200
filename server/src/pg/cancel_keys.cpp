/*
 * Keeps a process-wide map from random secrets to the sessions' cancel slots, so that a request on
 * one connection can stop a statement running on another. The map holds weak pointers and keeps no
 * slot alive; a CancelKey stands for the entry and erases it when destroyed. The registry's mutex
 * guards the map, while a slot's own atomics order a cancel against the end of its statement.
 */
#include "server/src/pg/cancel_keys.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "server/src/pg/catalog.h"

namespace tavri::pg {

namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<int32_t, std::weak_ptr<CancelSlot>> slots;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every connection thread
    return *r;
}

int32_t random_secret() {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        thread_local std::mt19937 fallback{std::random_device{}()};
        v = static_cast<uint32_t>(fallback());
    }
    return static_cast<int32_t>(v);
}

}  // namespace

void CancelSlot::set(sql::CancelToken* token) { running_.store(token, std::memory_order_release); }

// Both sides are sequentially consistent: either clear() sees the count a cancel() raised and
// waits for it, or that cancel() raised it after clear() emptied the slot and reads no token.
void CancelSlot::clear() {
    running_.store(nullptr, std::memory_order_seq_cst);
    while (cancelling_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void CancelSlot::cancel() {
    cancelling_.fetch_add(1, std::memory_order_seq_cst);
    if (sql::CancelToken* token = running_.load(std::memory_order_seq_cst)) token->cancel();
    cancelling_.fetch_sub(1, std::memory_order_seq_cst);
}

CancelKey::~CancelKey() {
    // A moved-from key still carries its old secret, which now belongs to another key, so the
    // empty slot is what tells it to erase nothing.
    if (!slot_) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.slots.erase(secret_);
}

CancelKey::CancelKey(CancelKey&& o) noexcept : secret_(o.secret_), slot_(std::move(o.slot_)) { o.slot_.reset(); }

CancelKey& CancelKey::operator=(CancelKey&& o) noexcept {
    if (this != &o) {
        // Takes over the old registration, which leaves the registry when this temporary dies at
        // the end of the block.
        CancelKey old(std::move(*this));
        secret_ = o.secret_;
        slot_ = std::move(o.slot_);
        o.slot_.reset();
    }
    return *this;
}

CancelKey register_cancel_slot(std::shared_ptr<CancelSlot> slot) {
    Registry& r = registry();
    for (;;) {
        int32_t secret = random_secret();
        if (secret == 0) continue;
        std::lock_guard lock(r.mu);
        // A secret already in use is refused, and the loop draws another.
        if (r.slots.try_emplace(secret, slot).second) return CancelKey(secret, std::move(slot));
    }
}

bool cancel_request(int32_t pid, int32_t secret) {
    if (pid != pg_catalog::backend_pid() || secret == 0) return false;
    std::shared_ptr<CancelSlot> slot;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.slots.find(secret);
        if (it == r.slots.end()) return false;
        // The strong reference keeps the slot alive once the lock is released, so cancel() runs
        // without blocking other registrations.
        slot = it->second.lock();
    }
    if (!slot) return false;
    slot->cancel();
    return true;
}

}  // namespace tavri::pg
