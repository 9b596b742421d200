// The collection registry: name -> shared store, opened on first use; create and drop.
#include <algorithm>
#include <system_error>

#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/doc_cache.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_index.h"
#include "doc/engine/engine_io.h"

namespace tavri {

namespace fs = std::filesystem;

namespace {

EngineError unsafe_name(std::string_view name) {
    return EngineError::invalid_query("invalid collection name '" + std::string(name) +
                                      "': names may not be empty, '.', '..' or contain '/' or NUL");
}

// An empty string gives false, so a file named just "people.wal." is not taken for a numbered log
// segment by drop_collection, while "people.wal.12" is.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Hands out one mutex per collection name, made on first request. open_locks_mutex_ is held just
// for the map lookup, so a slow open of one collection does not hold up another. Callers keep the
// returned pointer in a local declared before their lock_guard, so the mutex outlives the guard.
std::shared_ptr<std::mutex> Engine::collection_open_lock(const std::string& name) {
    std::lock_guard lock(open_locks_mutex_);
    auto& slot = collection_open_locks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Consults the registry alone and opens nothing: a collection that exists on disk but has not been
// opened yet is reported as not found.
std::expected<SharedStore, EngineError> Engine::lookup_loaded(const std::string& name) const {
    std::shared_lock lock(collections_mutex_);
    auto it = collections_.find(name);
    if (it == collections_.end()) return std::unexpected(EngineError::collection_not_found(name));
    return it->second;
}

// Returns a copy holding shared references, so callers can work on the stores without
// collections_mutex_. A store dropped meanwhile stays alive until the copy goes.
std::vector<std::pair<std::string, SharedStore>> Engine::loaded_collections() const {
    std::shared_lock lock(collections_mutex_);
    return {collections_.begin(), collections_.end()};
}

void Engine::set_doc_cache_capacity(uint64_t total) {
    // Stored before the loop so that open_store gives the new figure to stores opened from now on.
    // Each loaded store receives the same undivided number.
    doc_cache_capacity_.store(total);
    std::shared_lock lock(collections_mutex_);
    for (const auto& [n, s] : collections_) s->doc_cache().set_capacity(total);
}

std::vector<std::string> Engine::list_collection_names() const {
    std::vector<std::string> loaded;
    {
        std::shared_lock lock(collections_mutex_);
        for (const auto& [n, s] : collections_) loaded.push_back(n);
    }
    std::optional<fs::path> dir;
    if (!in_memory_) dir = data_dir_;
    return btree_collection::list_collection_names(loaded, dir);
}

// A limit of 0 means no limit, and names starting with an underscore are exempt. Otherwise
// list_collection_names takes collections_mutex_, so callers must not hold that mutex here.
std::expected<void, EngineError> Engine::check_collection_limit(std::string_view name) const {
    uint64_t limit = max_collections_.load();
    if (limit == 0 || name.starts_with("_")) return {};
    return btree_collection::check_collection_limit(limit, name, list_collection_names());
}

std::expected<void, EngineError> Engine::check_document_limit(std::string_view name, uint64_t n) {
    uint64_t limit = max_documents_.load();
    if (limit == 0 || name.starts_with("_")) return {};
    return btree_collection::check_document_limit(
        limit, name, n, list_collection_names(),
        [this](const std::string& c) -> std::expected<uint64_t, EngineError> {
            return count(c, base::Document::object());
        });
}

// Builds and configures a store but does not register it. Callers hold the name's open lock, which
// keeps two threads from opening the same files at once, and put the result into collections_
// themselves. The options are ignored for an in-memory engine.
std::expected<SharedStore, EngineError> Engine::open_store(const std::string& name, const StorageOptions* options) {
    SharedStore store;
    if (in_memory_) {
        store = BtreeStorage::new_empty(name);
    } else {
        std::optional<StorageOptions> opts;
        if (options) opts = *options;
        auto s = BtreeStorage::open(name, data_dir_, encryption_key_, gsn_allocator_, opts, *committed_tx_ids_);
        if (!s) return std::unexpected(s.error());
        store = std::move(*s);
        // Vector indexes live in memory only: rebuild those the definitions list.
        engine_index::reload_vector_indexes(*store);
    }
    // Lazy sync is only ever switched on here; when the flag is off, the store keeps the mode it
    // was opened with.
    if (lazy_sync_.load()) store->set_lazy_sync(true);
    store->doc_cache().set_capacity(doc_cache_capacity_.load());
    store->set_snapshot_versions(snapshot_versions_);
    return store;
}

// Finds a loaded store under a shared lock, or opens it under the name's own lock. The first
// lookup can skip the name check because only checked names are ever registered.
std::expected<SharedStore, EngineError> Engine::collection(std::string_view name_view) {
    std::string name(name_view);
    {
        std::shared_lock lock(collections_mutex_);
        auto it = collections_.find(name);
        if (it != collections_.end()) return it->second;
    }
    if (collection_name_unsafe(name)) return std::unexpected(unsafe_name(name));
    auto gate = collection_open_lock(name);
    std::lock_guard gate_lock(*gate);
    {
        // Another thread may have opened the collection while this one waited for the gate.
        // Without this second lookup the same files would be opened twice.
        std::shared_lock lock(collections_mutex_);
        auto it = collections_.find(name);
        if (it != collections_.end()) return it->second;
    }
    if (auto r = check_collection_limit(name); !r) return std::unexpected(r.error());
    auto store = open_store(name, nullptr);
    if (!store) return std::unexpected(store.error());
    // Taken only now, so that lookups of other collections go on during the open. The limit check
    // above also needs this mutex free.
    std::unique_lock lock(collections_mutex_);
    auto [it, inserted] = collections_.emplace(name, *store);
    if (inserted) collections_changes_.fetch_add(1, std::memory_order_acq_rel);
    return it->second;
}

std::expected<void, EngineError> Engine::create_collection(std::string_view name_view) {
    std::string name(name_view);
    if (collection_name_unsafe(name)) return std::unexpected(unsafe_name(name));
    // A quick refusal without waiting for the gate. The same test is repeated once the gate is
    // held, since another thread may have registered the name in between.
    if (lookup_loaded(name)) return std::unexpected(EngineError::collection_already_exists(name));
    auto gate = collection_open_lock(name);
    std::lock_guard gate_lock(*gate);
    if (lookup_loaded(name)) return std::unexpected(EngineError::collection_already_exists(name));
    if (auto r = check_collection_limit(name); !r) return std::unexpected(r.error());
    auto store = open_store(name, nullptr);
    if (!store) return std::unexpected(store.error());
    std::unique_lock lock(collections_mutex_);
    if (!collections_.emplace(name, *store).second) return std::unexpected(EngineError::collection_already_exists(name));
    collections_changes_.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

std::expected<void, EngineError> Engine::create_collection_with_options(std::string_view name_view,
                                                                       const StorageOptions& options) {
    std::string name(name_view);
    if (collection_name_unsafe(name)) return std::unexpected(unsafe_name(name));
    if (lookup_loaded(name)) return std::unexpected(EngineError::collection_already_exists(name));
    auto gate = collection_open_lock(name);
    std::lock_guard gate_lock(*gate);
    if (lookup_loaded(name)) return std::unexpected(EngineError::collection_already_exists(name));
    auto store = open_store(name, &options);
    if (!store) return std::unexpected(store.error());
    std::unique_lock lock(collections_mutex_);
    if (!collections_.emplace(name, *store).second) return std::unexpected(EngineError::collection_already_exists(name));
    collections_changes_.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

// Takes the name's gate first and collections_mutex_ second, the same order as the open path, and
// keeps both to the end, so the name cannot be looked up or reopened while its files go. A
// collection that was never loaded, or has no files, is no error. On a failed removal the registry
// entry is already gone and later files remain; calling again skips what is missing and goes on.
std::expected<void, EngineError> Engine::drop_collection(std::string_view name_view) {
    std::string name(name_view);
    if (collection_name_unsafe(name)) return std::unexpected(unsafe_name(name));
    auto gate = collection_open_lock(name);
    std::lock_guard gate_lock(*gate);
    std::unique_lock lock(collections_mutex_);
    SharedStore dropped;
    if (auto it = collections_.find(name); it != collections_.end()) {
        dropped = std::move(it->second);
        collections_.erase(it);
        collections_changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    // Gives up the registry's reference before any file is touched. The store is destroyed here
    // only if nobody else still holds it.
    dropped.reset();
    if (in_memory_) return {};
    auto remove_if_exists = [&](const fs::path& p) -> std::expected<void, EngineError> {
        std::error_code ec;
        // symlink_status does not follow links, so a link is removed itself and its target is left
        // alone, even when it dangles. A missing path counts as done.
        auto st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st)) return {};
        if (!fs::remove(p, ec) && ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
        return {};
    };
    for (const char* suffix : {"dat", "wal", "idx", "fidx", "cidx", "vidx", "bdat", "bopts", "worm", "expiry"}) {
        if (auto r = remove_if_exists(data_dir_ / (name + "." + suffix)); !r) return r;
    }
    {
        fs::path bt = data_dir_ / (name + ".btree");
        std::error_code ec;
        auto st = fs::symlink_status(bt, ec);
        if (!ec && fs::is_directory(st)) {
            fs::remove_all(bt, ec);
            if (ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
        } else if (auto r = remove_if_exists(bt); !r) {
            return r;
        }
    }
    std::error_code ec;
    fs::directory_iterator it(data_dir_, ec), end;
    if (ec) return {};
    // Paths are gathered first and deleted after the walk, because it is unspecified whether a
    // directory iterator notices changes made while it runs.
    std::vector<fs::path> victims;
    // The dot after the name keeps files of "people2" from matching when "people" is dropped.
    const std::string seg_prefix = name + ".wal.";
    const std::string idx_prefix = name + ".";
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string entry = it->path().filename().string();
        // The log's segments, and its spare file (a removed segment kept for reuse as the next log).
        if (entry.starts_with(seg_prefix) && (all_digits(std::string_view(entry).substr(seg_prefix.size())) ||
                                              entry.substr(seg_prefix.size()) == "spare")) {
            victims.push_back(it->path());
            continue;
        }
        // A field index file of this collection is name.<field>.mfidx where the field is one of
        // this collection's own index paths. Files of a collection "name.x" are left alone: a
        // prefix match alone cannot tell "a" + field "b.c" from collection "a.b" + field "c", so
        // the other collection's files are recognised and kept.
        if (entry.starts_with(idx_prefix) && entry.ends_with(".mfidx") && entry.size() > idx_prefix.size() + 6) {
            // The 6 is the length of ".mfidx". The size test above keeps this subtraction from
            // wrapping: for collection "a", the file "a.mfidx" passes both the prefix and the
            // suffix test but has 7 characters, not more than 2 + 6.
            std::string middle = entry.substr(idx_prefix.size(), entry.size() - idx_prefix.size() - 6);
            bool belongs_to_other = false;
            // Tries each dot as the end of a longer collection name. Dropping "a" with the file
            // "a.b.c.mfidx" gives the middle "b.c" and tests "a.b"; if that has one of the files
            // below or is registered, the file stays. A middle without a dot always belongs to
            // this collection.
            for (size_t dot = middle.find('.'); dot != std::string::npos; dot = middle.find('.', dot + 1)) {
                std::string other = name + "." + middle.substr(0, dot);
                std::error_code e2;
                for (const char* suffix : {".bdat", ".btree", ".wal", ".bopts"}) {
                    if (fs::exists(data_dir_ / (other + suffix), e2)) belongs_to_other = true;
                }
                if (collections_.contains(other)) belongs_to_other = true;
            }
            if (!belongs_to_other) victims.push_back(it->path());
        }
    }
    for (const auto& v : victims) {
        std::error_code e2;
        fs::remove(v, e2);
        if (e2) return std::unexpected(engine_io::io_error_code(e2.value(), ""));
    }
    return {};
}

void Engine::set_lazy_sync(bool on) {
    // Set before the snapshot is taken, so stores opened from here on pick it up in open_store
    // while the loop covers those already loaded.
    lazy_sync_.store(on);
    for (auto& [name, store] : loaded_collections()) store->set_lazy_sync(on);
}

}  // namespace tavri
