// The process-wide document caches and their size settings.
#include "doc/storage/doc_cache.h"

#include <algorithm>

#include "base/settings.h"
#include "doc/common/doc_codec.h"
#include "doc/storage/doc_bytes_cache.h"

namespace tavri {

namespace cache_detail {

// Creates the two process-wide document caches and works out their limits. Each attach builds its
// cache on the first call, then returns handles on that same cache, each with a new owner number
// from one shared counter, which keeps their entries apart. Entry counts and the memory limit come
// from settings read once. entry_bytes supplies the estimate that shards hold against their byte
// budget.
uint64_t next_owner() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1);
}

size_t size_setting(std::string_view name, size_t def, size_t min) {
    auto v = base::env(name);
    if (!v) return def;
    auto n = base::parse_u64(*v);
    // A value below the minimum is replaced by the default, not raised to the minimum: 10 with a
    // minimum of 16 gives `def`.
    if (!n || *n < min) return def;
    return static_cast<size_t>(*n);
}

size_t cache_megabytes() {
    static const size_t v = size_setting("TAVRI_DOC_CACHE_MB", 128, 1);
    return v;
}

size_t shard_bytes_for(size_t megabytes) {
    constexpr size_t kMaxMegabytes = size_t{1} << 40;  // beyond any machine; keeps the product in range
    // Clamping before the shift prevents overflow. For 128 MiB, half is 64 MiB, and a sixteenth of
    // that is 4 MiB per shard.
    return (std::min(megabytes, kMaxMegabytes) << 20) / 2 / 16;
}

size_t entry_bytes(const base::Document& doc) {
    // Heap blocks only past the short-string buffer.
    auto text = [](std::string_view t) -> size_t { return t.size() > 15 ? t.size() + 1 : 0; };
    size_t total = sizeof(base::Document);
    // An explicit stack keeps deeply nested documents from exhausting the call stack.
    std::vector<const base::Document*> todo{&doc};
    while (!todo.empty()) {
        const base::Document* d = todo.back();
        todo.pop_back();
        switch (d->type()) {
            case base::Document::Type::String: total += text(d->as_string()); break;
            case base::Document::Type::Number: total += text(d->number_text()); break;
            case base::Document::Type::Array:
                // Child nodes are paid for here through the array's capacity, so visiting them
                // later adds only their own heap blocks.
                total += d->as_array().capacity() * sizeof(base::Document);
                for (const auto& e : d->as_array()) todo.push_back(&e);
                break;
            case base::Document::Type::Object:
                total += d->as_object().members().capacity() * sizeof(base::Object::Member);
                for (const auto& [k, v] : d->as_object()) {
                    total += text(k);
                    todo.push_back(&v);
                }
                break;
            default: break;
        }
    }
    return total;
}

}  // namespace cache_detail

size_t DocCache::size_setting() {
    static const size_t v = cache_detail::size_setting("TAVRI_DOC_CACHE_SIZE", 32768, 16);
    return v;
}

DocCache DocCache::attach() {
    static const std::shared_ptr<Cache> shared =
        std::make_shared<Cache>(size_setting(), cache_detail::shard_bytes_for(cache_detail::cache_megabytes()));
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
    // A null document passes through unchanged. Otherwise the conversion works on a copy, because
    // the caller's document is shared and const.
    if (doc && !doc_codec::is_stored_form(*doc)) {
        base::Document copy = *doc;
        doc_codec::to_stored_form(copy);
        doc = std::make_shared<const base::Document>(std::move(copy));
    }
    cache_->insert(id, owner_, std::move(doc));
}

DocBytesCache DocBytesCache::attach() {
    static const std::shared_ptr<Cache> shared =
        std::make_shared<Cache>(size_setting(), cache_detail::shard_bytes_for(cache_detail::cache_megabytes()));
    DocBytesCache h;
    h.cache_ = shared;
    h.owner_ = cache_detail::next_owner();
    return h;
}

}  // namespace tavri
