// The process-wide document caches and their size settings.
#include "src/storage/doc_cache.h"

#include "base/settings.h"
#include "src/storage/doc_codec.h"
#include "src/storage/doc_bytes_cache.h"

namespace tavri {

namespace cache_detail {

// Both kinds of cache draw from this one counter, so every attached handle gets its own number,
// starting at 1.
uint64_t next_owner() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1);
}

size_t size_setting(std::string_view name, size_t def, size_t min) {
    auto v = base::env(name);
    // An unset, unparsable or too small value falls back to the default and is not raised to the
    // minimum: with min 16, "8" gives def.
    if (!v) return def;
    auto n = base::parse_u64(*v);
    if (!n || *n < min) return def;
    return static_cast<size_t>(*n);
}

}  // namespace cache_detail

size_t DocCache::size_setting() {
    // Read once per process; later changes to the environment have no effect.
    static const size_t v = cache_detail::size_setting("TAVRI_DOC_CACHE_SIZE", 32768, 16);
    return v;
}

DocCache DocCache::attach() {
    // All handles share this one cache, and the owner number tells apart equal ids from different
    // handles.
    static const std::shared_ptr<Cache> shared = std::make_shared<Cache>(size_setting());
    DocCache h;
    h.cache_ = shared;
    h.owner_ = cache_detail::next_owner();
    return h;
}

size_t DocBytesCache::size_setting() {
    static const size_t v = cache_detail::size_setting("TAVRI_DOC_BYTES_CACHE_SIZE", 174762, 16);
    return v;
}

void DocCache::insert(uint64_t id, SharedDocument doc) const {
    // The shared document is const and may be in use elsewhere, so a copy is converted. Null and
    // documents already in stored form go in as they are.
    if (doc && !doc_codec::is_stored_form(*doc)) {
        base::Document copy = *doc;
        doc_codec::to_stored_form(copy);
        doc = std::make_shared<const base::Document>(std::move(copy));
    }
    cache_->insert(id, owner_, std::move(doc));
}

DocBytesCache DocBytesCache::attach() {
    static const std::shared_ptr<Cache> shared = std::make_shared<Cache>(size_setting());
    DocBytesCache h;
    h.cache_ = shared;
    h.owner_ = cache_detail::next_owner();
    return h;
}

}  // namespace tavri
