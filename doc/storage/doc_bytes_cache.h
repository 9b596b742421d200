// DocBytesCache: the process-wide cache of documents' TavWire encodings, filled by the native
// reply path and emptied by the write paths. Same sharded layout as DocCache (doc_cache.h).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "doc/storage/doc_cache.h"

namespace tavri {

using SharedBytes = std::shared_ptr<const std::string>;

class DocBytesCache {
public:
    // TAVRI_DOC_BYTES_CACHE_SIZE (default 174762, values below 16 give the default), read once.
    static size_t size_setting();

    // A handle on the process-wide cache (created on first use) with a fresh owner number.
    static DocBytesCache attach();

    SharedBytes get(uint64_t id) const { return cache_->get(id, owner_); }
    void insert(uint64_t id, SharedBytes bytes) const { cache_->insert(id, owner_, std::move(bytes)); }
    void remove(uint64_t id) const { cache_->remove(id, owner_); }
    // remove of many ids, a lock per shard rather than per id.
    void remove_many(std::span<const uint64_t> ids) const { cache_->remove_many(ids, owner_); }
    uint64_t owner() const { return owner_; }

    using Cache = cache_detail::ShardedCache<std::string>;
    const std::shared_ptr<Cache>& cache() const { return cache_; }

private:
    std::shared_ptr<Cache> cache_;
    uint64_t owner_ = 0;
};

}  // namespace tavri
