// Find-one and count over one collection: index planners first, then candidate sets, then the
// ascending scan (find-one) or a parallel count of every document.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/paged_field_index.h"

namespace tavri::btree_collection {
namespace {

// A staging index counts as absent, which sends the caller to another plan instead of a partial
// answer. The pointer leads into the table, so it may be used only while the field-index lock is
// held.
const PagedFieldIndex* index_of(const FieldIndexTable& table, const std::string& path) {
    auto it = table.find(path);
    if (it == table.end() || it->second.staging()) return nullptr;
    return &it->second;
}

bool is_range_or_eq(FieldPredicate::Kind k) {
    using K = FieldPredicate::Kind;
    return k == K::Eq || k == K::Gt || k == K::Gte || k == K::Lt || k == K::Lte;
}

// One And of comparisons on one indexed field, folded into an equality and two bounds.
std::optional<uint64_t> count_folded(const std::vector<Filter>& children, const PagedFieldIndex& index) {
    using K = FieldPredicate::Kind;
    // The children are folded in any order into at most one equality and the tightest bound on
    // each side. Two equalities on different values contradict each other and give 0 at once.
    std::optional<IndexValue> eq;
    KeyBound lower = KeyBound::unbounded(), upper = KeyBound::unbounded();
    for (const auto& c : children) {
        const auto& p = c.pred;
        switch (p.kind) {
            case K::Eq:
                if (!eq) eq = p.value;
                else if (IndexValue::cmp(*eq, p.value) != 0) return 0;
                break;
            case K::Gt:
            case K::Gte: {
                bool excl = p.kind == K::Gt;
                if (lower.kind == KeyBound::Kind::Unbounded) {
                    lower = excl ? KeyBound::excluded(p.value) : KeyBound::included(p.value);
                } else {
                    auto cmp = IndexValue::cmp(p.value, lower.key);
                    // The larger lower bound wins, and at the same key the exclusive one does: >=
                    // 5 followed by > 5 becomes > 5, while > 5 followed by >= 5 stays as it is.
                    if (cmp > 0 || (excl && cmp == 0 && lower.kind == KeyBound::Kind::Included))
                        lower = excl ? KeyBound::excluded(p.value) : KeyBound::included(p.value);
                }
                break;
            }
            case K::Lt:
            case K::Lte: {
                bool excl = p.kind == K::Lt;
                if (upper.kind == KeyBound::Kind::Unbounded) {
                    upper = excl ? KeyBound::excluded(p.value) : KeyBound::included(p.value);
                } else {
                    auto cmp = IndexValue::cmp(p.value, upper.key);
                    // The mirror image for the upper side: the smaller key wins, and on a tie the
                    // exclusive bound does, so <= 9 with < 9 becomes < 9.
                    if (cmp < 0 || (excl && cmp == 0 && upper.kind == KeyBound::Kind::Included))
                        upper = excl ? KeyBound::excluded(p.value) : KeyBound::included(p.value);
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // Once the equality lies within both bounds, they add nothing and one key is counted. For = 5
    // with > 5 the lower bound does not admit 5, so the answer is 0.
    if (eq) {
        if (!lower.admits_as_lower(*eq) || !upper.admits_as_upper(*eq)) return 0;
        return index.count_key(*eq);
    }
    // Bounds that leave no room are answered before the index is asked: > 7 with < 3 is crossed,
    // and >= 5 with < 5 meets at an excluded key. >= 5 with <= 5 goes on and counts the single key
    // 5.
    if (lower.kind != KeyBound::Kind::Unbounded && upper.kind != KeyBound::Kind::Unbounded) {
        auto cmp = IndexValue::cmp(lower.key, upper.key);
        if (cmp > 0) return 0;
        if (cmp == 0 && (lower.kind == KeyBound::Kind::Excluded || upper.kind == KeyBound::Kind::Excluded)) return 0;
    }
    return index.count_range(lower, upper);
}

}  // namespace

// An empty result means that the indexes cannot answer and the caller must try another plan; 0 is
// a real answer. The pointers taken from the table stay in use to the end, which is why the
// caller's lock must cover the whole call.
std::optional<uint64_t> count_from_indexes(const Filter& filter, const BtreeStorage& store) {
    using K = FieldPredicate::Kind;
    const auto& table = store.indexes().field;
    if (filter.kind == Filter::Kind::Field) {
        const PagedFieldIndex* index = index_of(table, filter.path);
        if (!index) return std::nullopt;
        const auto& p = filter.pred;
        switch (p.kind) {
            case K::Eq: return index->count_key(p.value);
            case K::Gt: return index->count_range(KeyBound::excluded(p.value), KeyBound::unbounded());
            case K::Gte: return index->count_range(KeyBound::included(p.value), KeyBound::unbounded());
            case K::Lt: return index->count_range(KeyBound::unbounded(), KeyBound::excluded(p.value));
            case K::Lte: return index->count_range(KeyBound::unbounded(), KeyBound::included(p.value));
            case K::In: return index->count_in(p.values);
            default: return std::nullopt;
        }
    }
    // From here on only a non-empty And made purely of equalities and range comparisons qualifies.
    // One child of another kind, even on an indexed field, rules out the whole filter.
    if (filter.kind != Filter::Kind::And || filter.children.empty()) return std::nullopt;
    for (const auto& c : filter.children)
        if (c.kind != Filter::Kind::Field || !is_range_or_eq(c.pred.kind)) return std::nullopt;

    // All on one field: fold the comparisons.
    bool one_field = true;
    for (const auto& c : filter.children) one_field = one_field && c.path == filter.children.front().path;
    if (one_field) {
        const PagedFieldIndex* index = index_of(table, filter.children.front().path);
        if (!index) return std::nullopt;
        return count_folded(filter.children, *index);
    }

    // Equalities on pairwise different indexed fields of one form: the size of the intersection.
    if (filter.children.size() < 2) return std::nullopt;
    // Holds pointers into the index table and the filter, so no key value is copied while the
    // parts are gathered.
    std::vector<std::pair<const PagedFieldIndex*, const IndexValue*>> parts;
    for (const auto& c : filter.children) {
        if (c.pred.kind != K::Eq) return std::nullopt;
        // A field named twice beside another one, as in a = 1, a = 2, b = 3, is not folded here
        // and is left to the other plans.
        for (const auto& [idx, v] : parts)
            if (idx->field_path() == c.path) return std::nullopt;
        const PagedFieldIndex* index = index_of(table, c.path);
        if (!index) return std::nullopt;
        // Comparing with the first part is enough, because each earlier part has already passed
        // the same test.
        if (!parts.empty() && parts.front().first->form() != index->form()) return std::nullopt;
        parts.emplace_back(index, &c.pred.value);
    }
    size_t smallest = 0;
    std::vector<IdSet> sets;
    for (size_t i = 0; i < parts.size(); ++i) {
        sets.push_back(parts[i].first->key_ids(*parts[i].second));
        // One equality without ids makes the intersection empty, so the remaining indexes are not
        // read.
        if (sets[i].empty()) return 0;
        if (sets[i].size() < sets[smallest].size()) smallest = i;
    }
    uint64_t n = 0;
    // Walks the smallest set and probes the others: with sizes 1000, 3 and 50 that takes at most 6
    // look-ups. An id is counted when every other set holds it.
    for (uint64_t id : sets[smallest]) {
        bool all = true;
        for (size_t i = 0; i < sets.size() && all; ++i)
            if (i != smallest) all = sets[i].count(id) != 0;
        if (all) ++n;
    }
    return n;
}

bool keep_first_match(const Filter& filter, std::optional<base::Document>& slot, const DocumentPtr& doc) {
    // A null handle counts as no match, so a scan that uses this as its stop test simply moves on.
    if (!doc || !filter.matches(*doc)) return false;
    slot = *doc;
    return true;
}

// Tries the plans from cheapest to dearest: a planner that feeds ids one by one, then a candidate
// set, then a scan of all payloads. The first plan that applies gives the final answer, even when
// it finds nothing.
std::expected<std::optional<base::Document>, EngineError> find_one(const BtreeStorage& store,
                                                                   const base::Document& filter_doc) {
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const Filter& filter = *compiled;
    auto& ix = store.indexes();

    std::optional<IdSet> candidates;
    {
        // Held shared through both index plans, so the indexes and the `exact` flag worked out
        // from them stay consistent. It is released before the full scan, which does not use the
        // indexes.
        std::shared_lock fields(ix.field_lock);
        // When the filter is eligible on the usable indexed paths, an id from an index already
        // satisfies it, and matches() is skipped below.
        const bool exact = filter.index_eligible(indexed_paths(ix.field));
        if (filter.kind != Filter::Kind::MatchAll) {
            std::optional<base::Document> found;
            // The callback answers true to go on and false to stop. An id whose document can no
            // longer be read is passed over instead of ending the search.
            uint8_t served = query::index_candidates(filter, ix.field, [&](uint64_t id) {
                DocumentPtr doc = store.get_document(id);
                if (!doc) return true;
                if (exact || filter.matches(*doc)) {
                    found = *doc;
                    return false;
                }
                return true;
            }, &store);
            // The value 2 means that the planner did not take the filter. With any other value an
            // empty `found` is the answer, so no later plan is tried.
            if (served != 2) return found;
            // Taken while the field lock is held, the same order as in count_matching; keep that
            // order wherever both are needed.
            std::shared_lock comp(ix.composite_lock);
            candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, filter, &store);
        }
        // A candidate set without a match ends the search as well: the set covers all possible
        // matches, so scanning would find nothing more. No set at all leads to the scan, as does a
        // filter that matches everything.
        if (candidates) {
            for (uint64_t id : *candidates) {
                DocumentPtr doc = store.get_document(id);
                if (doc && (exact || filter.matches(*doc))) return std::optional<base::Document>(*doc);
            }
            return std::optional<base::Document>();
        }
    }

    std::optional<base::Document> found;
    // Ids come in ascending order, so the match with the lowest id is returned. A payload that
    // cannot be decoded fails the whole call, but only if it is reached before a match.
    auto scanned = payload_scan(store, [&](uint64_t id, std::string_view payload) -> std::expected<bool, EngineError> {
        auto doc = scan_document(store, id, payload);
        if (!doc) return std::unexpected(std::move(doc.error()));
        if (filter.matches(**doc)) {
            found = **doc;
            return false;
        }
        return true;
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return found;
}

std::expected<std::optional<base::Document>, EngineError> query_documents(const BtreeStorage& store,
                                                                          const base::Document& filter) {
    return find_one(store, filter);
}

// Goes from cheap to dear like find_one, first asking the indexes for a bare number. Both locks
// are gone by the time the parallel scan starts.
std::expected<uint64_t, EngineError> count_matching(const BtreeStorage& store, const base::Document& filter_doc) {
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const Filter& filter = *compiled;
    auto& ix = store.indexes();
    {
        std::shared_lock fields(ix.field_lock);
        if (auto n = count_from_indexes(filter, store)) return *n;
        std::optional<IdSet> candidates;
        {
            std::shared_lock comp(ix.composite_lock);
            candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, filter, &store);
        }
        if (candidates) {
            // When the indexes decide the filter exactly, the size of the set is the count and no
            // document is read. Otherwise each candidate is loaded and tested, and those that are
            // gone are not counted.
            if (filter.index_eligible(indexed_paths(ix.field))) return candidates->size();
            uint64_t n = 0;
            for (uint64_t id : *candidates) {
                DocumentPtr doc = store.get_document(id);
                if (doc && filter.matches(*doc)) ++n;
            }
            return n;
        }
    }
    // Each chunk has its own slot, sized before the parallel part begins, so tasks add without a
    // lock or an atomic counter. The vector must not be resized once visits have started.
    std::vector<uint64_t> counts;
    parallel_payload_scan(
        store, [&](size_t chunks) { counts.assign(chunks, 0); },
        [&](size_t chunk, uint64_t id, std::string_view payload) {
            if (match_payload(store, filter, id, payload)) ++counts[chunk];
        });
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
}

}  // namespace tavri::btree_collection
