// Reads outside transactions: find, find-one, counts, explanations and the TavWire roads.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_explain.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_write_support.h"
#include "doc/wire/jsonb_tavwire.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/query_equalities.h"
#include "doc/index/query.h"
#include "doc/wire/wire_tavwire.h"

namespace tavri {

namespace {

using query::Equalities;
using query::equality_constraints;

// The first byte alone tells the two stored forms apart. An empty payload counts as text, so it
// goes to the decoder and never to the matcher or transcoder of the binary form.
bool is_json_text(std::string_view payload) { return payload.empty() || payload[0] == '{' || payload[0] == '['; }

// The span borrows the payload's memory and must not outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether a stored payload satisfies the filter: decided on the stored form where it can,
// else on the decoded document. Nothing when the payload does not decode.
std::optional<bool> payload_matches(const Filter& filter, std::string_view payload) {
    // Only the binary form can be matched without decoding. Undecided is not a no: it falls
    // through to the decoded document below.
    if (!is_json_text(payload)) {
        PayloadMatch m = filter.matches_payload(bytes_of(payload));
        if (m != PayloadMatch::Undecided) return m == PayloadMatch::Yes;
    }
    auto doc = doc_codec::decode(payload);
    if (!doc) return std::nullopt;
    return filter.matches(*doc);
}

// Decline is not an error: the caller drops what was gathered and returns an empty optional.
enum class Served { Done, Decline };

// The TavWire encodings of the candidates that still exist and match the filter, in ascending id
// order. An index answer is checked against the document again (an index can lag a write or be
// wider than the filter); a document that exists but cannot be read, decoded or encoded makes
// the road decline, so that the ordinary find decides about it.
Served encode_candidates(const BtreeStorage& store, const Filter& filter, const std::vector<uint64_t>& ids,
                         std::vector<std::string>& out) {
    // The output order is simply the order of the ids, so the caller must pass them sorted and
    // without duplicates; a repeated id would put its document out twice.
    for (uint64_t id : ids) {
        auto payload = store.get_payload(id);
        if (!payload) {
            if (store.contains(id)) return Served::Decline;
            continue;  // gone since the index answered
        }
        auto match = payload_matches(filter, *payload);
        if (!match) return Served::Decline;
        if (!*match) continue;
        // The result has three layers: a failed call declines, an empty optional means the
        // document is gone, and a null byte pointer becomes an empty string that still counts as a
        // result.
        auto bytes = tavwire::encode_cached_document(store, id);
        if (!bytes) return Served::Decline;
        if (!*bytes) continue;  // deleted meanwhile
        const SharedBytes& shared = **bytes;
        out.emplace_back(shared ? *shared : std::string());
    }
    return Served::Done;
}

}  // namespace

// The steady clock keeps the result unaffected by changes to the system time. Fractions of a
// microsecond are cut off: 1,234,567 ns becomes 1234 us and so 1.234 ms.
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

// Turns the shared, read-only results of find into values the caller owns. Null entries are
// dropped, so the list can be shorter than what find returned.
std::expected<std::vector<base::Document>, EngineError> Engine::find_json(std::string_view name,
                                                                          const base::Document& filter,
                                                                          const btree_collection::FindOptions& options) {
    auto found = find(name, filter, options);
    if (!found) return std::unexpected(found.error());
    std::vector<base::Document> out;
    out.reserve(found->size());
    for (auto& d : *found) {
        if (!d) continue;
        // With a second holder the value must be copied, since moving from it would empty the
        // document under that holder.
        if (d.use_count() == 1) {
            // Sole holder: move the value out instead of copying it.
            out.push_back(std::move(const_cast<base::Document&>(*d)));
        } else {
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
    // The filter {} matches every document, so the live count answers without compiling or
    // evaluating anything. A filter that is not an object goes on to count_matching.
    if (filter.is_object() && filter.as_object().empty()) return (*store)->live_count();
    return btree_collection::count_matching(**store, filter);
}

// Runs the count for real and reports how it could be answered. The strategy comes from a separate
// probe made beforehand, whose own count is thrown away; the reported number is that of
// count_matching.
std::expected<base::Document, EngineError> Engine::count_planned(std::string_view name, const base::Document& filter) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    bool index_only;
    {
        // The lock is held for the probe only and is released before the count runs. MatchAll is
        // tested first, so an unrestricted filter never consults the indexes.
        std::shared_lock lock((*store)->indexes().field_lock);
        index_only = compiled->kind == Filter::Kind::MatchAll ||
                     btree_collection::count_from_indexes(*compiled, **store).has_value();
    }
    // Timing starts here so that compiling the filter and probing the indexes do not add to
    // duration_ms.
    auto start = std::chrono::steady_clock::now();
    auto n = btree_collection::count_matching(**store, filter);
    if (!n) return std::unexpected(n.error());
    double ms = engine_millis_since(start);
    std::vector<std::string> ops;
    btree_collection::post_filter_operators(filter, ops);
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

// There are three outcomes: an error, an empty optional when this road does not apply, and a list.
// An empty list is a full answer meaning that nothing matched, so callers must not confuse it with
// the empty optional.
std::expected<std::optional<std::vector<std::string>>, EngineError> Engine::find_tavwire_fast(
    std::string_view name, const base::Document& filter, const btree_collection::FindOptions& options) {
    using Answer = std::optional<std::vector<std::string>>;
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    if (options.sort || options.skip || options.limit) return Answer();
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    const BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();

    // Composite route: an equality on exactly the fields of a composite index.
    std::optional<std::vector<uint64_t>> ids;
    Equalities eqs = equality_constraints(*compiled);
    // The filter must consist of these equalities and nothing else. For {a: 1, b: 2} an index on
    // (b, a) serves, while one on (a, b, c) is passed over because its three fields are not
    // matched by two equalities.
    if (!eqs.empty() && query::only_equalities_on(*compiled, eqs)) {
        std::shared_lock lock(ix.composite_lock);
        for (const auto& c : ix.composite) {
            if (!c || c->fields().size() != eqs.size()) continue;
            CompositeKey key;
            for (const auto& f : c->fields()) {
                // The key follows the index's field order, not the filter's: {a: 1, b: 2} on an
                // index over (b, a) gives the key [2, 1]. A field without an equality leaves the
                // key short, and the size check below skips that index.
                auto it = std::find_if(eqs.begin(), eqs.end(), [&](const auto& e) { return e.first == f; });
                if (it == eqs.end()) break;
                key.push_back(it->second);
            }
            if (key.size() != eqs.size()) continue;
            // Set before the scan, so that a scan finding nothing still counts as an answer and
            // the field-index route is not tried.
            ids.emplace();
            c->range_scan(key, [&](uint64_t id) {
                ids->push_back(id);
                return true;
            });
            break;
        }
    }
    // Field-index route.
    if (!ids) {
        // The field lock is taken before the composite lock, and both are held while candidates
        // are gathered. Code that needs the two together must keep this order, or it could
        // deadlock with this one.
        std::shared_lock fl(ix.field_lock);
        std::unordered_set<std::string> indexed;
        // An index in staging does not count as covering its field, so a filter that depends on it
        // declines.
        for (const auto& [key, index] : ix.field)
            if (!index.staging()) indexed.insert(index.field_path());
        if (!compiled->index_eligible(indexed)) return Answer();
        std::shared_lock cl(ix.composite_lock);
        auto set = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, *compiled, &store);
        if (!set) return Answer();
        ids.emplace(set->begin(), set->end());
    }
    // Sorting comes first because unique removes only neighbouring duplicates: [7, 3, 7] becomes
    // [3, 7, 7], then [3, 7]. The index locks are released by now, which is one reason each
    // candidate is matched again.
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    std::vector<std::string> out;
    if (encode_candidates(store, *compiled, *ids, out) == Served::Decline) return Answer();
    return Answer(std::move(out));
}

// Walks the whole store by id without using an index and joins the encodings of matching documents
// into one byte run with a count. A single document that cannot be read or decoded gives up the
// whole run, and the empty optional is returned.
std::expected<std::optional<TavwireRun>, EngineError> Engine::find_tavwire_scan(
    std::string_view name, const base::Document& filter, const btree_collection::FindOptions& options) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    if (options.sort || options.skip || options.limit) return std::optional<TavwireRun>();
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    const BtreeStorage& store = **store_r;
    const uint64_t stored = store.live_count();
    // The cap never drops below the first page size: 16388 / 4 is 4097. With 1,000,000 documents
    // it is 250,000, so the pages ask for 4096, 32,768 and then 250,000 ids. The count is read
    // once and only sizes pages; it does not decide where the scan ends.
    const uint64_t cap = stored < 16388 ? 4096 : stored / 4;
    TavwireRun run;
    std::optional<uint64_t> lower;
    uint64_t want = 4096;
    for (;;) {
        auto [ids, max_seen] = store.id_page(lower, std::nullopt, static_cast<size_t>(want));
        for (uint64_t id : ids) {
            auto payload = store.get_payload(id);
            if (!payload) {
                if (store.contains(id)) return std::optional<TavwireRun>();  // unreadable: let find decide
                continue;
            }
            auto match = payload_matches(*compiled, *payload);
            if (!match) return std::optional<TavwireRun>();
            if (!*match) continue;
            std::string buf;
            buf.reserve(256);
            size_t pos = 0;
            // Direct conversion counts only if it consumed the whole payload. A failed attempt may
            // leave partial output, which is why the fallback clears the buffer, and why each
            // document is built in its own buffer before joining the run.
            bool direct = !is_json_text(*payload) && tavwire::jsonb_to_tavwire(*payload, pos, buf) &&
                          pos == payload->size();
            if (!direct) {
                auto doc = doc_codec::decode(*payload);
                if (!doc) return std::optional<TavwireRun>();
                buf.clear();
                tavwire::encode_json_value(buf, *doc);
            }
            run.bytes += buf;
            ++run.count;
        }
        // A short page ends the scan. With exactly 4096 documents the first page is full, and a
        // second, empty one ends the loop, so back() below is never called on an empty page.
        if (ids.size() < want) break;
        // The next page must begin after this id; starting at it would encode the last document
        // twice.
        lower = ids.back();
        want = std::min(cap, want * 8);
    }
    return std::optional<TavwireRun>(std::move(run));
}

// The collection is resolved as in find, so both report the same error when that step fails.
std::expected<base::Document, EngineError> Engine::explain(std::string_view name, const base::Document& filter,
                                                           const btree_collection::FindOptions& options) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::explain(**store, filter, options);
}

}  // namespace tavri
