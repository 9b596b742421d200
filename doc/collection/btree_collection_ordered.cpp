// Index-ordered find: a find sorted on one indexed field walks that field's index in sort order
// and stops after skip + limit matches, unless an equality on another indexed field leaves so few
// candidates that fetching and sorting them is cheaper.
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/query_equalities.h"
#include "doc/index/paged_field_index.h"

namespace tavri::btree_collection {
namespace {

uint64_t ordered_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t ordered_sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// An index in staging is treated as absent, both for the sort order and for the equality filters.
const PagedFieldIndex* ordered_index_of(const FieldIndexTable& table, const std::string& path) {
    auto it = table.find(path);
    if (it == table.end() || it->second.staging()) return nullptr;
    return &it->second;
}

using query::Equalities;
using query::equality_constraints;

// Compares fetching the c candidates of the narrowest indexed equality with walking the sort index
// for d = skip + limit matches, at about live / c entries per match. c < live * d / c is tested as
// c * c < live * d: with 10000 documents and d = 20, c = 400 wins (160000 < 200000) and c = 500
// does not.
bool prefer_equality_candidates(const BtreeStorage& store, const Equalities& eqs, const FindOptions& opts) {
    const auto& table = store.indexes().field;
    std::optional<uint64_t> c;
    for (const auto& [path, v] : eqs) {
        if (const PagedFieldIndex* idx = ordered_index_of(table, path)) {
            uint64_t est = idx->approx_key_count(v);
            c = c ? std::min(*c, est) : est;
        }
    }
    if (!c) return false;
    // Without a limit d saturates, so the candidates are preferred unless c * c is huge as well or
    // the store is empty.
    uint64_t d = opts.limit.value_or(UINT64_MAX);
    if (opts.skip) d = ordered_sat_add(*opts.skip, d);
    if (*c != 0 && *c > UINT64_MAX / *c) return false;
    return *c * *c < ordered_sat_mul(store.live_count(), d);
}

// A composite index whose leading fields the filter fixes by equality and whose last field is the
// sort field, walked in sort order from the equality prefix.
std::optional<std::vector<DocumentPtr>> composite_ordered_find(const BtreeStorage& store, const Filter& filter,
                                                               const Equalities& eqs, const FindOptions& opts) {
    if (eqs.empty()) return std::nullopt;
    const SortKey& key = opts.sort->front();
    auto& ix = store.indexes();
    std::shared_lock comp(ix.composite_lock);
    for (const auto& ci : ix.composite) {
        if (!ci || ci->fields().size() < 2 || ci->fields().back() != key.path) continue;
        CompositeKey prefix;
        // Values are gathered in index field order, up to the first field without an equality. For
        // an index on (a, b, t) with a = 1, b = 2 and a sort on t the prefix is (1, 2); an index
        // with a gap is passed over below.
        for (size_t i = 0; i + 1 < ci->fields().size(); ++i) {
            for (const auto& [path, v] : eqs) {
                if (path == ci->fields()[i]) {
                    prefix.push_back(v);
                    break;
                }
            }
            if (prefix.size() != i + 1) break;
        }
        if (prefix.size() + 1 != ci->fields().size()) continue;

        // The skipped documents are collected too and cut off after the walk: skip 10 and limit 5
        // stop it at 15 matches.
        const uint64_t k = opts.limit ? ordered_sat_add(opts.skip.value_or(0), *opts.limit) : UINT64_MAX;
        std::vector<DocumentPtr> out;
        // Returning false ends the walk, true goes on to the next id. The whole filter is checked,
        // as the prefix stands only for the equalities on the leading fields.
        auto visit = [&](uint64_t id) {
            if (out.size() >= k) return false;
            DocumentPtr doc = store.get_document(id);
            if (!doc || !filter.matches(*doc)) return true;
            out.push_back(std::move(doc));
            return out.size() < k;
        };
        if (key.descending)
            ci->range_scan(prefix, visit);
        else
            ci->walk_ascending(prefix, visit);
        const uint64_t skip = opts.skip.value_or(0);
        if (skip >= out.size())
            out.clear();
        else
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
        if (opts.limit && out.size() > *opts.limit) out.resize(static_cast<size_t>(*opts.limit));
        return out;
    }
    // No index fits. This differs from an empty vector, which is a complete answer.
    return std::nullopt;
}

}  // namespace

// Answers the find in sort order, or returns nullopt when no index walk is chosen. `opts.sort`
// must hold at least one key, and only the first is looked at.
std::optional<std::vector<DocumentPtr>> index_ordered_find(const BtreeStorage& store, const Filter& filter,
                                                           const FindOptions& opts) {
    // A filter the id map bounds to few ids is answered from them and sorted in memory.
    if (auto bounds = query::id_intervals(filter); bounds && query::id_interval_estimate(*bounds, store) <= 4096)
        return std::nullopt;
    const SortKey& key = opts.sort->front();
    const auto& table = store.indexes().field;
    const PagedFieldIndex* sort_index = ordered_index_of(table, key.path);
    const bool match_all = filter.kind == Filter::Kind::MatchAll;
    Equalities eqs = match_all ? Equalities{} : equality_constraints(filter);
    if (!sort_index || prefer_equality_candidates(store, eqs, opts)) return composite_ordered_find(store, filter, eqs, opts);

    const uint64_t skip = opts.skip.value_or(0);
    const uint64_t limit = opts.limit.value_or(UINT64_MAX);
    std::vector<DocumentPtr> out;
    // The visitor tests the limit only after adding a document, so a limit of 0 has to be answered
    // here.
    if (limit == 0) return out;

    std::vector<std::pair<const PagedFieldIndex*, IndexValue>> indexed;
    Equalities indexed_eqs;
    for (auto& [path, v] : eqs) {
        // An equality on the sort field itself is left out of the index probes, so the full filter
        // check has to deal with it.
        if (path == key.path) continue;
        if (const PagedFieldIndex* idx = ordered_index_of(table, path)) {
            indexed.emplace_back(idx, v);
            indexed_eqs.emplace_back(path, v);
        }
    }
    // When covered, the index probes alone decide a match and the filter is not run on the
    // document.
    const bool covered = !indexed.empty() && query::only_equalities_on(filter, indexed_eqs);

    // Documents the sort index does not hold (those without the field) sort as null.
    std::vector<uint64_t> missing;
    // Fewer index pairs than live documents means some lack the field. Finding them takes a full
    // walk of the index, then a pass over all ids.
    if (sort_index->pair_count() < store.live_count()) {
        std::unordered_set<uint64_t> held;
        held.reserve(static_cast<size_t>(sort_index->pair_count()));
        sort_index->walk_ascending([&](uint64_t id) {
            held.insert(id);
            return true;
        });
        for (uint64_t id : store.all_ids())
            if (!held.count(id)) missing.push_back(id);
    }

    uint64_t passed = 0;
    auto visit = [&](uint64_t id) {
        // The probes come first because they can reject an id without fetching its document.
        for (const auto& [idx, v] : indexed)
            if (!idx->contains(v, id)) return true;
        // If no filter check is needed, skipped matches are counted without loading them;
        // otherwise a match is known, and counted, only after the fetch below.
        if ((match_all || covered) && passed < skip) {
            ++passed;
            return true;
        }
        DocumentPtr doc = store.get_document(id);
        if (!doc) return true;
        if (!match_all && !covered && !filter.matches(*doc)) return true;
        if (passed < skip) {
            ++passed;
            return true;
        }
        out.push_back(std::move(doc));
        return out.size() < limit;
    };
    auto visit_missing = [&] {
        for (uint64_t id : missing)
            if (!visit(id)) return false;
        return true;
    };
    // Nulls come first ascending and last descending. With document 7 lacking the field and others
    // holding 1 and 2, the order is 7, 1, 2 or 2, 1, 7. The second part runs only if the first did
    // not fill the limit.
    if (!key.descending) {
        if (visit_missing() && out.size() < limit) sort_index->walk_ascending(visit);
    } else {
        if (sort_index->walk_descending(visit) && out.size() < limit) visit_missing();
    }
    return out;
}

}  // namespace tavri::btree_collection
