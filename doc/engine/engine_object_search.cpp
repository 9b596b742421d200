// Object search: the object full-text index ranked under its read lock, then (for snippets) each
// hit object read and its text extracted with the lock released.
#include <cmath>
#include <shared_mutex>

#include "doc/blob/blob_store.h"
#include "doc/engine/engine.h"
#include "doc/fts/fts_extract.h"
#include "doc/fts/fts_search.h"

namespace tavri {

// The read lock covers the search alone; the result list is built after its release, in the order
// the index returned the hits. Without an index the list is empty, which is not reported as an
// error.
std::vector<base::Document> Engine::search_objects(const std::optional<std::string>& bucket, std::string_view query,
                                                   uint64_t limit) const {
    std::vector<FtsIndex::Hit> hits;
    if (fts_index_) {
        std::shared_lock lock(fts_index_->lock);
        hits = fts_index_->index.search(bucket, query, limit);
    }
    std::vector<base::Document> out;
    out.reserve(hits.size());
    for (auto& h : hits) {
        base::Object o;
        o.push_back_unchecked("bucket", base::Document(std::move(h.bucket)));
        o.push_back_unchecked("key", base::Document(std::move(h.key)));
        // JSON has no NaN or infinity, so such a score becomes a default-constructed document
        // while the hit itself stays.
        o.push_back_unchecked("score", std::isfinite(h.score) ? base::Document::floating(h.score) : base::Document());
        out.emplace_back(std::move(o));
    }
    return out;
}

// Each hit keeps its place in the ranking whatever happens here: an object that cannot be read,
// yields no text or gives no snippet just lacks "highlights".
std::vector<base::Document> Engine::search_objects_highlighted(const std::optional<std::string>& bucket,
                                                               std::string_view query, uint64_t limit,
                                                               uint64_t snippet_chars, uint64_t max_snippets) const {
    auto out = search_objects(bucket, query, limit);
    if (snippet_chars == 0 || max_snippets == 0 || !blob_store_) return out;
    for (auto& hit : out) {
        auto& o = hit.as_object();
        auto got = blob_store_->read_object(o.find("bucket")->as_string(), o.find("key")->as_string());
        if (!got) continue;
        // The conditional yields a temporary string in both cases; binding it to a const reference
        // keeps it alive to the end of the loop body.
        const std::string& type =
            got->second.content_type.empty() ? std::string("application/octet-stream") : got->second.content_type;
        auto text = fts::extract_text(got->first, type);
        if (!text) continue;
        auto snippets = fts::build_snippets(*text, query, snippet_chars, max_snippets);
        if (snippets.empty()) continue;
        base::Document list = base::Document::array();
        for (auto& s : snippets) list.as_array().push_back(base::Document(std::move(s.text)));
        // The unchecked append cannot duplicate a key: search_objects wrote only "bucket", "key"
        // and "score".
        o.push_back_unchecked("highlights", std::move(list));
    }
    return out;
}

}  // namespace tavri
