#include "doc/pipeline/pipeline_topk.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_payload.h"
#include "doc/index/query.h"

namespace tavri::pipeline {

namespace {

struct Kept {
    std::vector<deps::IndexValue> keys;
    uint64_t id = 0;
    std::shared_ptr<const base::Document> doc;  // a cached or decoded document, else null
    std::string payload;                        // the payload to decode when doc is null
};

// The payload's sort keys, read as sort_key_list reads them from the decoded document.
void payload_keys(std::string_view payload, const std::vector<SortKey>& keys, std::vector<deps::IndexValue>& out) {
    out.clear();
    for (const auto& k : keys) {
        auto raw = raw_value_at_path(payload, k.path);
        std::optional<deps::IndexValue> v;
        if (raw) v = raw_index_value(*raw);
        out.push_back(v ? std::move(*v) : deps::IndexValue());
    }
}

// A $near predicate at the top or under an $and: the find orders its matches by distance,
// which this road does not.
bool has_near(const Filter& f) {
    if (f.kind == Filter::Kind::Field && f.pred.kind == FieldPredicate::Kind::Near) return true;
    if (f.kind == Filter::Kind::And)
        for (const auto& c : f.children)
            if (has_near(c)) return true;
    return false;
}

}  // namespace

std::optional<std::expected<std::vector<std::shared_ptr<const base::Document>>, EngineError>> sorted_head_over_store(
    const BtreeStorage& store, const std::optional<base::Document>& filter, const std::vector<SortKey>& keys, uint64_t k) {
    using Result = std::expected<std::vector<std::shared_ptr<const base::Document>>, EngineError>;
    if (keys.empty() || k == 0 || k > kStoredTopKMax) return std::nullopt;
    std::optional<Filter> compiled;
    if (filter) {
        auto f = Filter::compile(*filter);
        if (!f) return Result(std::unexpected(f.error()));
        if (f->kind != Filter::Kind::MatchAll) compiled = std::move(*f);
    }
    if (compiled) {
        if (has_near(*compiled)) return std::nullopt;
        // A filter the indexes can plan is answered faster from its candidates by the find.
        const IndexSets& ix = store.indexes();
        std::shared_lock fields(ix.field_lock);
        std::shared_lock composites(ix.composite_lock);
        if (query::candidate_ids(ix.field, ix.geo, ix.geo_lock, *compiled, &store)) return std::nullopt;
    }

    // Earlier in the result: smaller keys in sort order, then the smaller id (scan order).
    auto before = [&](const std::vector<deps::IndexValue>& a, uint64_t ida, const Kept& b) {
        int c = compare_sort_keys(a, b.keys, keys);
        return c != 0 ? c < 0 : ida < b.id;
    };
    auto heap_less = [&](const Kept& a, const Kept& b) { return before(a.keys, a.id, b); };
    std::vector<Kept> heap;  // max-heap: the worst kept record on top
    heap.reserve(static_cast<size_t>(k));
    std::vector<deps::IndexValue> scratch;
    auto offer = [&](uint64_t id, std::shared_ptr<const base::Document> doc, std::string_view payload) {
        if (heap.size() == k && !before(scratch, id, heap.front())) return;
        Kept e{std::move(scratch), id, nullptr, {}};
        if (doc) e.doc = std::move(doc);
        else e.payload.assign(payload);
        if (heap.size() == k) {
            std::pop_heap(heap.begin(), heap.end(), heap_less);
            heap.back() = std::move(e);
        } else {
            heap.push_back(std::move(e));
        }
        std::push_heap(heap.begin(), heap.end(), heap_less);
        scratch = {};
    };

    auto scanned = store.scan_payloads([&](uint64_t id, std::string_view payload) -> EngineResult<bool> {
        if (auto hit = store.cached_document(id)) {
            if (compiled && !compiled->matches(*hit)) return true;
            scratch = sort_key_list(*hit, keys);
            offer(id, std::move(hit), {});
            return true;
        }
        PayloadMatch pm = PayloadMatch::Undecided;
        bool binary = is_binary_payload(payload);
        if (binary) {
            if (!binary_payload_valid(payload)) {
                // As the find: a filtered scan skips an undecodable record, a whole scan fails
                // with the decoder's error (below).
                if (compiled) return true;
                binary = false;
            }
            if (!binary)
                pm = PayloadMatch::Undecided;
            else if (compiled)
                pm = compiled->matches_payload(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
            else
                pm = PayloadMatch::Yes;
        }
        if (pm == PayloadMatch::No) return true;
        if (pm == PayloadMatch::Yes) {
            payload_keys(payload, keys, scratch);
            offer(id, nullptr, payload);
            return true;
        }
        auto doc = doc_codec::decode(payload);
        if (!doc && !compiled) return std::unexpected(doc.error());
        if (!doc || (compiled && !compiled->matches(*doc))) return true;
        scratch = sort_key_list(*doc, keys);
        offer(id, std::make_shared<const base::Document>(std::move(*doc)), {});
        return true;
    });
    if (!scanned) return Result(std::unexpected(scanned.error()));

    std::sort_heap(heap.begin(), heap.end(), heap_less);
    std::vector<std::shared_ptr<const base::Document>> out;
    out.reserve(heap.size());
    for (auto& e : heap) {
        if (e.doc) {
            out.push_back(std::move(e.doc));
            continue;
        }
        auto doc = doc_codec::decode(e.payload);
        if (doc) out.push_back(std::make_shared<const base::Document>(std::move(*doc)));
    }
    return Result(std::move(out));
}

}  // namespace tavri::pipeline
