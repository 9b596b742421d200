// Text index commands: building a collection's text index from its stored documents and the
// plain and highlighted text searches over it.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/engine/engine.h"
#include "doc/collection/fts_text_search.h"

namespace tavri {

namespace {

bool has_text_index(const IndexSets& ix) {
    std::shared_lock lock(ix.text_lock);
    return ix.text.has_value();
}

const char* const kNoTextIndex = "no text index on this collection; create one with create_text_index";

}  // namespace

// A search reads: a collection that does not exist has no text index and is not created for it.
std::expected<SharedStore, EngineError> Engine::text_search_store(std::string_view name) {
    std::string key(name);
    if (auto loaded = lookup_loaded(key)) return loaded;
    auto names = list_collection_names();
    if (std::find(names.begin(), names.end(), key) == names.end())
        return std::unexpected(EngineError::invalid_query(kNoTextIndex));
    return collection(name);
}

std::expected<void, EngineError> Engine::create_text_index(std::string_view name, const std::vector<std::string>& fields) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();
    for (const auto& f : fields)
        if (auto c = btree_collection::check_index_field(f); !c) return std::unexpected(c.error());
    if (has_text_index(ix)) return {};
    // Exclusive for the whole build: writers wait, and a concurrent creation finds the index
    // installed once it gets the gate.
    std::unique_lock gate(store.write_gate());
    if (has_text_index(ix)) return {};
    std::optional<std::string> file;
    if (!store.dir().empty()) file = (store.dir() / (store.name() + ".mtidx")).string();
    auto built = fts::build_text_index(store, fields, std::move(file));
    if (!built) return std::unexpected(built.error());
    {
        std::unique_lock lock(ix.text_lock);
        ix.text.emplace(std::move(*built));
    }
    (void)btree_collection::save_index_definitions(store);
    return {};
}

std::expected<std::vector<base::Document>, EngineError> Engine::text_search(std::string_view name,
                                                                            std::string_view query, uint64_t limit) {
    auto store = text_search_store(name);
    if (!store) return std::unexpected(store.error());
    return fts::text_search(**store, std::string(query), limit, std::nullopt);
}

std::expected<std::vector<base::Document>, EngineError> Engine::text_search_highlighted(std::string_view name,
                                                                                        std::string_view query,
                                                                                        uint64_t limit,
                                                                                        uint64_t snippet_chars,
                                                                                        uint64_t max_snippets) {
    auto store = text_search_store(name);
    if (!store) return std::unexpected(store.error());
    return fts::text_search(**store, std::string(query), limit, fts::HighlightOptions{snippet_chars, max_snippets});
}

}  // namespace tavri
