// The process-wide caches in front of every store's read path: 16 shards chosen by the document
// id's low four bits, each an LRU map keyed by (document id, owner number). A store reaches a cache
// through a handle carrying its own owner number, so stores share capacity but never entries.
// DocCache holds decoded documents; DocBytesCache (doc_bytes_cache.h) TavWire encodings.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/document.h"

namespace tavri {

namespace cache_detail {

// Next owner number (starts at 1), shared by both caches.
uint64_t next_owner();
// A cache size setting: unsigned decimal (optional '+'), at least `min`; else `def`.
size_t size_setting(std::string_view name, size_t def, size_t min);

template <typename V>
class ShardedCache {
public:
    static constexpr size_t kShards = 16;
    explicit ShardedCache(size_t total) { per_shard_.store(per_of(total)); }

    std::shared_ptr<const V> get(uint64_t id, uint64_t owner) {
        Shard& s = shards_[id & 15];
        std::lock_guard g(s.mutex);
        if (!s.map) return nullptr;
        auto it = s.map->index.find(Key{id, owner});
        if (it == s.map->index.end()) return nullptr;
        s.map->order.splice(s.map->order.begin(), s.map->order, it->second);
        return it->second->second;
    }

    void insert(uint64_t id, uint64_t owner, std::shared_ptr<const V> value) {
        Shard& s = shards_[id & 15];
        std::shared_ptr<const V> released;  // dropped after the unlock
        std::lock_guard g(s.mutex);
        if (!s.map) {
            s.map = std::make_unique<Map>();
            s.map->capacity = per_shard_.load();
            s.map->index.reserve(s.map->capacity);
        }
        Map& m = *s.map;
        Key k{id, owner};
        auto it = m.index.find(k);
        if (it != m.index.end()) {
            released = std::move(it->second->second);
            it->second->second = std::move(value);
            m.order.splice(m.order.begin(), m.order, it->second);
            return;
        }
        if (m.index.size() >= m.capacity && !m.order.empty()) {
            auto last = std::prev(m.order.end());
            m.index.erase(last->first);
            released = std::move(last->second);
            last->first = k;
            last->second = std::move(value);
            m.order.splice(m.order.begin(), m.order, last);
            m.index.emplace(k, m.order.begin());
            return;
        }
        m.order.emplace_front(k, std::move(value));
        m.index.emplace(k, m.order.begin());
    }

    void remove(uint64_t id, uint64_t owner) {
        Shard& s = shards_[id & 15];
        std::shared_ptr<const V> released;
        std::lock_guard g(s.mutex);
        if (!s.map) return;
        auto it = s.map->index.find(Key{id, owner});
        if (it == s.map->index.end()) return;
        released = std::move(it->second->second);
        s.map->order.erase(it->second);
        s.map->index.erase(it);
    }

    void set_capacity(size_t total) {
        size_t per = per_of(total);
        per_shard_.store(per);
        for (Shard& s : shards_) {
            std::lock_guard g(s.mutex);
            if (!s.map || s.map->capacity == per) continue;
            while (s.map->index.size() > per) {
                auto last = std::prev(s.map->order.end());
                s.map->index.erase(last->first);
                s.map->order.erase(last);
            }
            s.map->index.rehash(0);
            s.map->capacity = per;
        }
    }

    size_t per_shard_capacity() const { return per_shard_.load(); }
    // Entries held by one shard (tests).
    size_t shard_size(size_t shard) {
        std::lock_guard g(shards_[shard].mutex);
        return shards_[shard].map ? shards_[shard].map->index.size() : 0;
    }

private:
    struct Key {
        uint64_t id, owner;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            uint64_t x = k.id * 0x9E3779B97F4A7C15ull ^ (k.owner + 0x632BE59BD9B4E019ull + (k.id << 6));
            x ^= x >> 31;
            return static_cast<size_t>(x * 0xBF58476D1CE4E5B9ull);
        }
    };
    using Order = std::list<std::pair<Key, std::shared_ptr<const V>>>;
    struct Map {
        size_t capacity = 1;
        Order order;  // most recently used first
        std::unordered_map<Key, typename Order::iterator, KeyHash> index;
    };
    struct Shard {
        std::mutex mutex;
        std::unique_ptr<Map> map;
    };
    static size_t per_of(size_t total) { return total / kShards == 0 ? 1 : total / kShards; }

    std::atomic<size_t> per_shard_{1};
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
    void insert(uint64_t id, SharedDocument doc) const { cache_->insert(id, owner_, std::move(doc)); }
    void remove(uint64_t id) const { cache_->remove(id, owner_); }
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
