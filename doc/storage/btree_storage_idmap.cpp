// The paged id maps of BtreeStorage.
#include "doc/storage/btree_storage_idmap.h"

namespace tavri::btree_storage {

// Below 2^30 the id splits into page and slot with no lock taken: id 2049 reads page 2, slot 1. A
// missing page and a slot holding kNone both mean absent.
std::optional<uint64_t> LocationMap::find(uint64_t id) const {
    if (id >= Dir::kMaxId) {
        // Nothing clears this flag once an overflow id has been written, so a false value spares
        // the lock, while a true one may still lead to an empty map.
        if (!has_overflow_.load(std::memory_order_acquire)) return std::nullopt;
        std::shared_lock g(overflow_mutex_);
        auto it = overflow_.find(id);
        if (it == overflow_.end()) return std::nullopt;
        return it->second;
    }
    const Page* pg = pages_.find(id >> kPageBits);
    if (!pg) return std::nullopt;
    uint64_t loc = pg->slot[id & (kPageSlots - 1)].load(std::memory_order_acquire);
    if (loc == kNone) return std::nullopt;
    return loc;
}

uint64_t LocationMap::exchange(uint64_t id, uint64_t loc) {
    if (id >= Dir::kMaxId) {
        std::unique_lock g(overflow_mutex_);
        auto [it, inserted] = overflow_.try_emplace(id, loc);
        has_overflow_.store(true, std::memory_order_release);
        if (inserted) return kNone;
        uint64_t old = it->second;
        it->second = loc;
        return old;
    }
    Page& pg = pages_.get(id >> kPageBits);
    // The atomic swap hands each racing writer a different predecessor, so count_change sees each
    // transition once: kNone to 5 adds one, 5 to 9 changes nothing, 9 to kNone subtracts one.
    uint64_t prev = pg.slot[id & (kPageSlots - 1)].exchange(loc, std::memory_order_acq_rel);
    count_change(pg, prev, loc);
    return prev;
}

uint64_t LocationMap::erase(uint64_t id) {
    if (id >= Dir::kMaxId) {
        if (!has_overflow_.load(std::memory_order_acquire)) return kNone;
        std::unique_lock g(overflow_mutex_);
        auto it = overflow_.find(id);
        if (it == overflow_.end()) return kNone;
        uint64_t old = it->second;
        overflow_.erase(it);
        return old;
    }
    // Uses find, not get, so erasing an id that was never written creates no page.
    Page* pg = pages_.find(id >> kPageBits);
    if (!pg) return kNone;
    uint64_t prev = pg->slot[id & (kPageSlots - 1)].exchange(kNone, std::memory_order_acq_rel);
    count_change(*pg, prev, kNone);
    return prev;
}

// Returns a copy, so the scans run their callback after the lock is released. Map order makes it
// ascending, and scan_down reads it backwards.
std::vector<std::pair<uint64_t, uint64_t>> LocationMap::overflow_entries() const {
    std::shared_lock g(overflow_mutex_);
    return {overflow_.begin(), overflow_.end()};
}

uint64_t LocationMap::resident_bytes() const {
    std::shared_lock g(overflow_mutex_);
    return pages_.resident_bytes() + overflow_.size() * 64;
}

// The empty callback leaves just the presence test of with, including its shared lock.
bool PayloadMap::contains(uint64_t id) const {
    return with(id, [](const std::string&) {});
}

std::optional<std::string> PayloadMap::put(uint64_t id, std::string payload) {
    if (id >= Dir::kMaxId) {
        std::unique_lock g(overflow_mutex_);
        auto [it, inserted] = overflow_.try_emplace(id);
        has_overflow_.store(true, std::memory_order_release);
        std::optional<std::string> prev;
        if (!inserted) prev = std::move(it->second);
        it->second = std::move(payload);
        return prev;
    }
    Page& pg = pages_.get(id >> kPageBits);
    const uint64_t i = id & (kPageSlots - 1);
    // Ids 64 apart, such as 5 and 69, share a stripe and merely wait for each other.
    std::unique_lock g(stripe(id));
    std::optional<std::string> prev;
    if (pg.has(i)) prev = std::move(pg.slot[i]);
    pg.slot[i] = std::move(payload);
    // The bit, not the string, marks presence, so an empty payload still counts. The update must
    // be atomic: the 64 ids of one word fall under 64 different stripes, so their writers can
    // change it concurrently. Slot 76 is bit 12 of word 1.
    pg.present[i / 64].fetch_or(1ull << (i % 64), std::memory_order_release);
    return prev;
}

std::optional<std::string> PayloadMap::erase(uint64_t id) {
    if (id >= Dir::kMaxId) {
        std::unique_lock g(overflow_mutex_);
        auto it = overflow_.find(id);
        if (it == overflow_.end()) return std::nullopt;
        std::optional<std::string> prev = std::move(it->second);
        overflow_.erase(it);
        return prev;
    }
    Page* pg = pages_.find(id >> kPageBits);
    if (!pg) return std::nullopt;
    const uint64_t i = id & (kPageSlots - 1);
    std::unique_lock g(stripe(id));
    if (!pg->has(i)) return std::nullopt;
    pg->present[i / 64].fetch_and(~(1ull << (i % 64)), std::memory_order_release);
    std::optional<std::string> prev = std::move(pg->slot[i]);
    // A moved-from string may keep its buffer; swapping with a temporary releases it.
    std::string().swap(pg->slot[i]);
    return prev;
}

// Copies ids only, so a scan callback can call with on each one without already holding this
// mutex.
std::vector<uint64_t> PayloadMap::overflow_ids() const {
    std::shared_lock g(overflow_mutex_);
    std::vector<uint64_t> ids;
    ids.reserve(overflow_.size());
    for (auto& kv : overflow_) ids.push_back(kv.first);
    return ids;
}

// Text that strings keep on the heap is not counted.
uint64_t PayloadMap::resident_bytes() const {
    std::shared_lock g(overflow_mutex_);
    return sizeof(stripes_) + pages_.resident_bytes() + overflow_.size() * 96;
}

}  // namespace tavri::btree_storage
