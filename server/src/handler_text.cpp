// Full-text index commands: create_text_index and text_search.
//
// The collection store holds no text index of its own, so the server keeps one slot per
// database directory and collection. A slot remembers the store it was built from: once the
// collection is dropped (or dropped and created again) the old index no longer answers. The
// write paths do not feed this index, so a search rebuilds it when the store's shape (next id,
// live count, live bytes) has moved since the build.
#include <map>
#include <mutex>

#include "server/src/handler_families.h"
#include "server/src/list_reply.h"
#include "server/src/request_fields.h"
#include "src/btree_storage.h"
#include "src/fts_text_search.h"

namespace tavri::server::handler {

namespace {

struct StoreShape {
    uint64_t next_id = 0;
    uint64_t live_count = 0;
    uint64_t live_bytes = 0;
    bool operator==(const StoreShape&) const = default;
};

StoreShape shape_of(const BtreeStorage& store) {
    return StoreShape{store.peek_next_id(), store.live_count(), store.live_bytes()};
}

struct TextEntry {
    std::weak_ptr<BtreeStorage> store;
    std::shared_ptr<TextIndexSlot> slot;
    std::vector<std::string> fields;
    StoreShape shape;
};

struct TextRegistry {
    std::mutex mutex;
    std::map<std::string, TextEntry> entries;
};

TextRegistry& registry() {
    static TextRegistry r;
    return r;
}

std::string registry_key(const Engine& engine, std::string_view collection) {
    std::string key = engine.data_dir().string();
    key.push_back('\0');
    key.append(collection);
    return key;
}

const char* const kNoTextIndex = "no text index on this collection; create one with create_text_index";

// The slot built over exactly this store, or nothing.
std::optional<TextEntry> find_entry(const std::string& key, const SharedStore& store) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(key);
    if (it == reg.entries.end()) return std::nullopt;
    if (it->second.store.lock() != store) {
        reg.entries.erase(it);
        return std::nullopt;
    }
    return it->second;
}

// Builds the index over the store's documents and records it under the key.
std::expected<std::shared_ptr<TextIndexSlot>, EngineError> build_and_register(const std::string& key,
                                                                            const SharedStore& store,
                                                                            std::vector<std::string> fields) {
    StoreShape shape = shape_of(*store);
    auto built = fts::build_text_index(*store, fields, std::nullopt);
    if (!built) return std::unexpected(built.error());
    auto slot = std::make_shared<TextIndexSlot>();
    slot->index.emplace(std::move(*built));
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.entries[key] = TextEntry{store, slot, std::move(fields), shape};
    return slot;
}

std::string create_text_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* f = c.request.get("fields");
    if (f == nullptr || !f->is_array()) return error_reply("missing 'fields' array");
    auto list = fields::parse_string_list(f);
    if (!list) return error_reply("'fields' must be an array of strings");
    auto store = c.engine().collection(*c.collection);
    if (!store) return engine_error_reply(store.error());
    auto built = build_and_register(registry_key(c.engine(), *c.collection), *store, std::move(*list));
    if (!built) return engine_error_reply(built.error());
    return ok_reply(base::Document("text index created"));
}

std::string text_search(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* q = c.request.get("query");
    if (q == nullptr || !q->is_string()) return error_reply("missing 'query' string");
    uint64_t limit = fields::non_negative_integer(c.request.get("limit")).value_or(10);
    auto highlight = fts::parse_highlight(c.request.get("highlight"));
    const std::string key = registry_key(c.engine(), *c.collection);
    {
        // Without any index there is nothing to open: a search must not create the collection.
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (!reg.entries.contains(key)) return engine_error_reply(EngineError::invalid_query(kNoTextIndex));
    }
    auto store = c.engine().collection(*c.collection);
    if (!store) return engine_error_reply(store.error());
    auto entry = find_entry(key, *store);
    if (!entry) return engine_error_reply(EngineError::invalid_query(kNoTextIndex));
    std::shared_ptr<TextIndexSlot> slot = entry->slot;
    if (!(shape_of(**store) == entry->shape)) {
        auto rebuilt = build_and_register(key, *store, entry->fields);
        if (!rebuilt) return engine_error_reply(rebuilt.error());
        slot = *rebuilt;
    }
    auto hits = fts::text_search(*slot, **store, q->as_string(), limit, highlight);
    if (!hits) return engine_error_reply(hits.error());
    return documents_reply(*hits);
}

}  // namespace

void forget_text_index(const Engine& engine, std::string_view collection) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.entries.erase(registry_key(engine, collection));
}

std::optional<std::string> text_command(Command& c) {
    if (c.name == "create_text_index") return create_text_index(c);
    if (c.name == "text_search") return text_search(c);
    return std::nullopt;
}

}  // namespace tavri::server::handler
