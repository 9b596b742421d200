// The process-wide caches in front of every store's read path: 16 shards chosen by the document
// id's low four bits, each an LRU map keyed by (document id, owner number). A store reaches a cache
// through a handle carrying its own owner number, so stores share capacity but never entries.
// DocCache holds decoded documents; DocBytesCache (doc_bytes_cache.h) TavWire encodings.
// Each shard is bounded by entry count and by the bytes its values hold (TAVRI_DOC_CACHE_MB over
// both caches and their shards): an entry larger than a shard's byte budget is not kept at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/document.h"

namespace tavri {

namespace cache_detail {

// Next owner number (starts at 1), shared by both caches.
uint64_t next_owner();
// A cache size setting: unsigned decimal (optional '+'), at least `min`; else `def`.
size_t size_setting(std::string_view name, size_t def, size_t min);

// The memory a cached value holds, approximately (its nodes and their heap blocks).
size_t entry_bytes(const base::Document& doc);
inline size_t entry_bytes(const std::string& bytes) { return sizeof(std::string) + bytes.capacity(); }

// Bytes one shard may hold by default: 16 shards of 4 MiB bound each cache at 64 MiB and the two
// at 128 MiB, whatever the entry counts allow; a larger value is read from its record every time.
inline constexpr size_t kShardBytes = size_t{4} << 20;
// The MiB the two caches may hold together: TAVRI_DOC_CACHE_MB (unsigned decimal, at least 1),
// else 128; read once.
size_t cache_megabytes();
// One shard's byte budget under that setting: half of it for each cache, over its 16 shards.
size_t shard_bytes_for(size_t megabytes);

// One shard's recency map, laid out flat: a slot array holding keys, values and the recency
// links (most recently used first), and an open-addressing index of slot numbers with a hash tag,
// sized for the shard's capacity at creation. A lookup touches the index line and one slot; an
// insert into a full shard reuses the least recently used slot in place.
template <typename V>
class FlatShardMap {
public:
    explicit FlatShardMap(size_t capacity) : capacity_(capacity) {
        size_t n = 4;
        while (n < 2 * capacity) n <<= 1;
        index_.assign(n, 0);
        mask_ = n - 1;
    }

    size_t capacity() const { return capacity_; }
    size_t size() const { return count_; }
    size_t bytes() const { return bytes_; }

    std::shared_ptr<const V> get(uint64_t id, uint64_t owner) {
        size_t pos;
        uint32_t slot = find(id, owner, hash(id, owner), pos);
        if (slot == kNone) return nullptr;
        to_front(slot);
        return slots_[slot].value;
    }

    // Stores the value, accounted as `bytes`; returns the value it replaced or evicted (released
    // by the caller). The byte total may exceed a budget afterwards: see evict_to_bytes.
    std::shared_ptr<const V> insert(uint64_t id, uint64_t owner, std::shared_ptr<const V> value, size_t bytes = 0) {
        const uint64_t h = hash(id, owner);
        // The key's index line and the eviction victim's slot are rarely cached: fetch both at once.
        __builtin_prefetch(&index_[h & mask_]);
        if (count_ >= capacity_ && tail_ != kNone) __builtin_prefetch(&slots_[tail_]);
        size_t pos;
        uint32_t slot = find(id, owner, h, pos);
        if (slot != kNone) {
            std::swap(slots_[slot].value, value);
            bytes_ = bytes_ - slots_[slot].bytes + bytes;
            slots_[slot].bytes = bytes;
            to_front(slot);
            return value;
        }
        std::shared_ptr<const V> released;
        if (count_ >= capacity_ && tail_ != kNone) {
            slot = tail_;
            Slot& victim = slots_[slot];
            size_t vpos;
            (void)find(victim.id, victim.owner, hash(victim.id, victim.owner), vpos);
            erase_index(vpos);
            unlink(slot);
            released = std::move(victim.value);
            bytes_ -= victim.bytes;
            --count_;
            // The index may have shifted: find the free position for the new key again.
            (void)find(id, owner, h, pos);
        } else if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& s = slots_[slot];
        s.id = id;
        s.owner = owner;
        s.value = std::move(value);
        s.bytes = bytes;
        bytes_ += bytes;
        link_front(slot);
        index_[pos] = entry(slot, h);
        ++count_;
        return released;
    }

    // Evicts least recently used entries until at most `budget` bytes are held; the evicted
    // values go to `out` (released by the caller, outside its lock).
    void evict_to_bytes(size_t budget, std::vector<std::shared_ptr<const V>>& out) {
        while (bytes_ > budget && tail_ != kNone) {
            const Slot& victim = slots_[tail_];
            out.push_back(remove(victim.id, victim.owner));
        }
    }

    std::shared_ptr<const V> remove(uint64_t id, uint64_t owner) {
        size_t pos;
        uint32_t slot = find(id, owner, hash(id, owner), pos);
        if (slot == kNone) return nullptr;
        erase_index(pos);
        unlink(slot);
        free_.push_back(slot);
        --count_;
        bytes_ -= slots_[slot].bytes;
        slots_[slot].bytes = 0;
        return std::move(slots_[slot].value);
    }

    // Calls f(id, owner, value) from the most to the least recently used.
    template <typename F>
    void each_by_recency(F&& f) const {
        for (uint32_t s = head_; s != kNone; s = slots_[s].next) f(slots_[s].id, slots_[s].owner, slots_[s].value);
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        uint64_t id = 0, owner = 0;
        std::shared_ptr<const V> value;
        size_t bytes = 0;
        uint32_t prev = kNone, next = kNone;
    };

    static uint64_t hash(uint64_t id, uint64_t owner) {
        uint64_t x = id * 0x9E3779B97F4A7C15ull ^ (owner * 0xC2B2AE3D27D4EB4Full);
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        return x ^ (x >> 32);
    }
    // An index entry: slot + 1 in the low half (0 = empty), the hash's high half as a tag.
    static uint64_t entry(uint32_t slot, uint64_t h) { return (h & 0xFFFFFFFF00000000ull) | (uint64_t{slot} + 1); }

    // The key's slot (kNone when absent); `pos` is its index position, or the empty position
    // where it would go.
    uint32_t find(uint64_t id, uint64_t owner, uint64_t h, size_t& pos) const {
        const uint64_t tag = h & 0xFFFFFFFF00000000ull;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const uint64_t e = index_[i];
            if (e == 0) {
                pos = i;
                return kNone;
            }
            if ((e & 0xFFFFFFFF00000000ull) == tag) {
                const uint32_t slot = static_cast<uint32_t>(e & 0xFFFFFFFFull) - 1;
                if (slots_[slot].id == id && slots_[slot].owner == owner) {
                    pos = i;
                    return slot;
                }
            }
        }
    }

    // Backward-shift deletion keeps every remaining key reachable from its home position.
    void erase_index(size_t pos) {
        size_t hole = pos;
        for (size_t i = (pos + 1) & mask_;; i = (i + 1) & mask_) {
            const uint64_t e = index_[i];
            if (e == 0) break;
            const Slot& s = slots_[static_cast<uint32_t>(e & 0xFFFFFFFFull) - 1];
            const size_t home = hash(s.id, s.owner) & mask_;
            // Move e into the hole when its home does not lie cyclically in (hole, i].
            const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
            if (!stays) {
                index_[hole] = e;
                hole = i;
            }
        }
        index_[hole] = 0;
    }

    void unlink(uint32_t s) {
        Slot& x = slots_[s];
        if (x.prev != kNone) slots_[x.prev].next = x.next; else head_ = x.next;
        if (x.next != kNone) slots_[x.next].prev = x.prev; else tail_ = x.prev;
        x.prev = x.next = kNone;
    }
    void link_front(uint32_t s) {
        Slot& x = slots_[s];
        x.prev = kNone;
        x.next = head_;
        if (head_ != kNone) slots_[head_].prev = s;
        head_ = s;
        if (tail_ == kNone) tail_ = s;
    }
    void to_front(uint32_t s) {
        if (head_ == s) return;
        unlink(s);
        link_front(s);
    }

    size_t capacity_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    size_t mask_ = 0;
    std::vector<uint64_t> index_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    uint32_t head_ = kNone, tail_ = kNone;
};

template <typename V>
class ShardedCache {
public:
    static constexpr size_t kShards = 16;
    explicit ShardedCache(size_t total, size_t shard_bytes = kShardBytes) : shard_bytes_(shard_bytes) {
        per_shard_.store(per_of(total));
    }

    std::shared_ptr<const V> get(uint64_t id, uint64_t owner) {
        Shard& s = shards_[id & 15];
        std::lock_guard g(s.mutex);
        if (!s.map) return nullptr;
        return s.map->get(id, owner);
    }

    void insert(uint64_t id, uint64_t owner, std::shared_ptr<const V> value) {
        const size_t bytes = value ? entry_bytes(*value) : 0;
        // Too large for a shard: not kept, and an older value of the key must not stay either.
        if (bytes > shard_bytes_) return remove(id, owner);
        Shard& s = shards_[id & 15];
        std::shared_ptr<const V> released;  // dropped after the unlock
        std::vector<std::shared_ptr<const V>> over;
        std::lock_guard g(s.mutex);
        if (!s.map) s.map = std::make_unique<Map>(per_shard_.load());
        released = s.map->insert(id, owner, std::move(value), bytes);
        if (s.map->bytes() > shard_bytes_) s.map->evict_to_bytes(shard_bytes_, over);
    }

    void remove(uint64_t id, uint64_t owner) {
        Shard& s = shards_[id & 15];
        std::shared_ptr<const V> released;
        std::lock_guard g(s.mutex);
        if (!s.map) return;
        released = s.map->remove(id, owner);
    }

    // remove of every id of `ids` (in any order), each shard's lock taken once for all of its
    // ids rather than once per id; a shard that holds nothing is passed without reading them.
    void remove_many(std::span<const uint64_t> ids, uint64_t owner) {
        if (ids.empty()) return;
        std::vector<std::shared_ptr<const V>> released;  // dropped after the last unlock
        for (size_t shard = 0; shard < kShards; ++shard) {
            Shard& s = shards_[shard];
            std::lock_guard g(s.mutex);
            if (!s.map || s.map->size() == 0) continue;
            for (uint64_t id : ids)
                if ((id & 15) == shard)
                    if (auto v = s.map->remove(id, owner)) released.push_back(std::move(v));
        }
    }

    void set_capacity(size_t total) {
        size_t per = per_of(total);
        per_shard_.store(per);
        for (Shard& s : shards_) {
            std::unique_ptr<Map> old;  // released after the unlock
            std::lock_guard g(s.mutex);
            if (!s.map || s.map->capacity() == per) continue;
            // Rebuilt at the new size with the `per` most recently used entries, in their order.
            std::vector<std::tuple<uint64_t, uint64_t, std::shared_ptr<const V>>> keep;
            keep.reserve(std::min(per, s.map->size()));
            s.map->each_by_recency([&](uint64_t id, uint64_t owner, const std::shared_ptr<const V>& v) {
                if (keep.size() < per) keep.emplace_back(id, owner, v);
            });
            old = std::move(s.map);
            s.map = std::make_unique<Map>(per);
            for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
                const auto& v = std::get<2>(*it);
                const size_t bytes = v ? entry_bytes(*v) : 0;
                (void)s.map->insert(std::get<0>(*it), std::get<1>(*it), std::move(std::get<2>(*it)), bytes);
            }
        }
    }

    size_t per_shard_capacity() const { return per_shard_.load(); }
    // Bytes held by one shard (tests).
    size_t shard_bytes(size_t shard) {
        std::lock_guard g(shards_[shard].mutex);
        return shards_[shard].map ? shards_[shard].map->bytes() : 0;
    }
    // Entries held by one shard (tests).
    size_t shard_size(size_t shard) {
        std::lock_guard g(shards_[shard].mutex);
        return shards_[shard].map ? shards_[shard].map->size() : 0;
    }

private:
    using Map = FlatShardMap<V>;
    struct Shard {
        std::mutex mutex;
        std::unique_ptr<Map> map;
    };
    static size_t per_of(size_t total) { return total / kShards == 0 ? 1 : total / kShards; }

    std::atomic<size_t> per_shard_{1};
    const size_t shard_bytes_;
    Shard shards_[kShards];
};

}  // namespace cache_detail

using SharedDocument = std::shared_ptr<const base::Document>;

class DocCache {
public:
    // TAVRI_DOC_CACHE_SIZE (default 32768, values below 16 give the default), read once.
    static size_t size_setting();

    // A handle on the process-wide cache (created on first use) with a fresh owner number.
    static DocCache attach();

    SharedDocument get(uint64_t id) const { return cache_->get(id, owner_); }
    // Holds the document in its stored form (doc_codec::to_stored_form), copying it when it is
    // not, so that a hit answers exactly as a read of the stored payload would.
    void insert(uint64_t id, SharedDocument doc) const;
    // For a document decoded from its stored payload (already in stored form): no check.
    void insert_decoded(uint64_t id, SharedDocument doc) const { cache_->insert(id, owner_, std::move(doc)); }
    void remove(uint64_t id) const { cache_->remove(id, owner_); }
    // remove of many ids, a lock per shard rather than per id.
    void remove_many(std::span<const uint64_t> ids) const { cache_->remove_many(ids, owner_); }
    // Re-splits the shared cache's total capacity over its shards (shrinking full shards).
    void set_capacity(size_t total) const { cache_->set_capacity(total); }
    uint64_t owner() const { return owner_; }

    using Cache = cache_detail::ShardedCache<base::Document>;
    const std::shared_ptr<Cache>& cache() const { return cache_; }

private:
    std::shared_ptr<Cache> cache_;
    uint64_t owner_ = 0;
};

}  // namespace tavri
