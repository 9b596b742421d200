// Reads outside transactions: find, find-one, counts, explanations and the TavWire roads.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "src/btree_collection.h"
#include "src/btree_collection_explain.h"
#include "src/btree_storage.h"
#include "src/btree_storage_indexes.h"
#include "src/engine.h"
#include "src/engine_write_support.h"
#include "src/query.h"

namespace tavri {

namespace {

}  // namespace

// The time is cut to whole microseconds before the division, so 1234.9 microseconds give 1.234.
// The steady clock keeps the result free of wall clock changes.
double engine_millis_since(std::chrono::steady_clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(us) / 1000.0;
}

namespace {
}  // namespace

std::expected<std::vector<std::shared_ptr<const base::Document>>, EngineError> Engine::find(
    std::string_view name, const base::Document& filter, const btree_collection::FindOptions& options) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::find(**store, filter, options);
}

// Turns the shared, read-only documents of find() into values the caller owns, moving where
// possible and copying otherwise.
std::expected<std::vector<base::Document>, EngineError> Engine::find_json(std::string_view name,
                                                                          const base::Document& filter,
                                                                          const btree_collection::FindOptions& options) {
    auto found = find(name, filter, options);
    if (!found) return std::unexpected(found.error());
    std::vector<base::Document> out;
    out.reserve(found->size());
    for (auto& d : *found) {
        // Null entries are skipped, so the result can be shorter than what find() returned.
        if (!d) continue;
        if (d.use_count() == 1) {
            // Sole holder: move the value out instead of copying it.
            out.push_back(std::move(const_cast<base::Document&>(*d)));
        } else {
            // Someone else still refers to this document, and moving from it would change what
            // they see.
            out.push_back(*d);
        }
    }
    return out;
}

std::expected<std::optional<base::Document>, EngineError> Engine::find_one(std::string_view name,
                                                                           const base::Document& filter) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::query_documents(**store, filter);
}

std::expected<uint64_t, EngineError> Engine::count(std::string_view name, const base::Document& filter) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    // An empty object matches everything, so the store's own live count answers without compiling
    // or evaluating a filter.
    if (filter.is_object() && filter.as_object().empty()) return (*store)->live_count();
    return btree_collection::count_matching(**store, filter);
}

// Runs a count and reports how it was planned, with its duration. The plan is probed first and the
// number then comes from count_matching on the original filter; the compiled form serves only the
// probe.
std::expected<base::Document, EngineError> Engine::count_planned(std::string_view name, const base::Document& filter) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    bool index_only;
    {
        // The shared lock covers just the index probe and is released at the end of this block,
        // before the count starts.
        std::shared_lock lock((*store)->indexes().field_lock);
        // A filter that matches everything counts as index-only without a probe. For others only
        // the presence of a result matters here; the probed number itself is discarded.
        index_only = compiled->kind == Filter::Kind::MatchAll ||
                     btree_collection::count_from_indexes(*compiled, **store).has_value();
    }
    // The clock starts after compilation and the probe, so duration_ms measures the count alone.
    auto start = std::chrono::steady_clock::now();
    auto n = btree_collection::count_matching(**store, filter);
    if (!n) return std::unexpected(n.error());
    double ms = engine_millis_since(start);
    std::vector<std::string> ops;
    btree_collection::post_filter_operators(filter, ops);
    // Sorting gives the operators the same order whatever order the filter names them in.
    std::sort(ops.begin(), ops.end());
    base::Array ops_arr;
    for (auto& o : ops) ops_arr.push_back(base::Document(o));
    base::Object out;
    out.push_back_unchecked("strategy", base::Document(index_only ? "INDEX_ONLY_COUNT" : "FILTERED_COUNT"));
    out.push_back_unchecked("index_only", base::Document(index_only));
    out.push_back_unchecked("post_filter_ops", base::Document(std::move(ops_arr)));
    out.push_back_unchecked("count", base::Document(*n));
    out.push_back_unchecked("duration_ms", base::Document::floating(ms));
    return base::Document(std::move(out));
}

// Has three outcomes: an error for an unavailable collection or a filter that does not compile,
// encoded documents, or an empty optional meaning that the caller must take the ordinary road. The
// code below returns only the first and the last.
std::expected<std::optional<std::vector<std::string>>, EngineError> Engine::find_tavwire_fast(
    std::string_view name, const base::Document& filter, const btree_collection::FindOptions& options) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    // Sort, skip or limit declines before the filter is compiled, so with these options a bad
    // filter is not reported here.
    if (options.sort || options.skip || options.limit) return std::optional<std::vector<std::string>>();
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    // The TavWire encoder of stored documents is the protocol module's; this road declines and
    // the handler answers through find(), which always evaluates the filter.
    return std::optional<std::vector<std::string>>();
}

// Follows the same order as the fast road: collection, options, filter. An empty optional is a
// refusal to serve the query this way, not an empty result, so it must not be read as zero
// matches.
std::expected<std::optional<TavwireRun>, EngineError> Engine::find_tavwire_scan(
    std::string_view name, const base::Document& filter, const btree_collection::FindOptions& options) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    if (options.sort || options.skip || options.limit) return std::optional<TavwireRun>();
    // Compiling here lets an invalid filter come back as an error rather than as a refusal.
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    return std::optional<TavwireRun>();
}

std::expected<base::Document, EngineError> Engine::explain(std::string_view name, const base::Document& filter,
                                                           const btree_collection::FindOptions& options) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::explain(**store, filter, options);
}

}  // namespace tavri
