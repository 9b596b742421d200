// Query explanation.
#include "doc/collection/btree_collection_explain.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

namespace tavri::btree_collection {

namespace {

// Derives a plan description from the compiled filter, the sort and the current indexes, then runs
// the real find and puts both into one reply. The strategy is worked out here and not passed to
// find, so a change in how find picks its plan does not show up here by itself. The helpers read
// the compiled filter tree for equalities and near predicates, while the operator list comes from
// the raw filter document. The index locks cover only the planning block and are released before
// find starts, so a write in between can make the plan and the result count differ.
const char* const kPostFilterOps[] = {"$ne",   "$nin",  "$not",  "$all",  "$mod",    "$nor",
                                      "$size", "$type", "$expr", "$regex", "$exists", "$elemMatch"};

// Plain equality predicates at top level and inside $and.
void collect_equalities(const Filter& f, std::vector<std::pair<std::string, IndexValue>>& out) {
    // A path named twice keeps its first position but takes the last value: $and of a = 1 and a =
    // 2 leaves one entry, a = 2. Or nodes are not entered, since an equality there need not hold
    // for every match.
    if (f.kind == Filter::Kind::Field && f.pred.kind == FieldPredicate::Kind::Eq) {
        for (auto& [p, v] : out)
            if (p == f.path) {
                v = f.pred.value;
                return;
            }
        out.emplace_back(f.path, f.pred.value);
    } else if (f.kind == Filter::Kind::And) {
        for (const auto& c : f.children) collect_equalities(c, out);
    }
}

// Depth first in child order, so the leftmost near predicate wins. The pointer leads into the
// caller's filter and lives only as long as that does.
const Filter* first_near(const Filter& f) {
    if (f.kind == Filter::Kind::Field && f.pred.kind == FieldPredicate::Kind::Near) return &f;
    if (f.kind == Filter::Kind::And)
        for (const auto& c : f.children)
            if (const Filter* n = first_near(c)) return n;
    return nullptr;
}

// Clamps to the largest uint64_t on overflow, so a huge product still compares as huge instead of
// wrapping to a small number.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

// Walks keys at any depth, whether or not the enclosing key is listed: {"a": {"$not": {"$size":
// 2}}} appends $not, then $size. Names already in `out` are not added again, which also removes
// duplicates across the recursive calls.
void post_filter_operators(const base::Document& filter, std::vector<std::string>& out) {
    if (filter.is_array()) {
        for (const auto& e : filter.as_array()) post_filter_operators(e, out);
    } else if (filter.is_object()) {
        for (const auto& [k, v] : filter.as_object()) {
            bool listed = std::any_of(std::begin(kPostFilterOps), std::end(kPostFilterOps),
                                      [&](const char* op) { return k == op; });
            if (listed && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
            post_filter_operators(v, out);
        }
    }
}

std::expected<base::Document, EngineError> explain(const BtreeStorage& store, const base::Document& filter_doc,
                                                   const FindOptions& options) {
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(compiled.error());
    const Filter& filter = *compiled;
    const uint64_t docs = store.live_count();
    IndexSets& sets = store.indexes();
    const auto& sort = options.sort;
    const bool has_sort = sort && !sort->empty();

    std::string strategy;
    base::Document index_used;
    std::optional<IdSet> candidates;
    bool eligible = false;
    std::string sort_mode = "none";
    {
        // Field lock before composite lock, both held until strategy and index_used are settled,
        // so these describe one state of the indexes.
        std::shared_lock fl(sets.field_lock);
        std::shared_lock cl(sets.composite_lock);
        std::unordered_set<std::string> paths;
        for (const auto& [key, ix] : sets.field)
            if (!ix.staging()) paths.insert(key);
        eligible = filter.index_eligible(paths);
        candidates = query::candidate_ids(sets.field, sets.geo, sets.geo_lock, filter, &store);

        std::vector<std::pair<std::string, IndexValue>> eqs;
        collect_equalities(filter, eqs);
        if (has_sort) {
            sort_mode = "in-memory";
            if (sort->size() == 1 && !sets.field.empty() && paths.count((*sort)[0].path)) {
                // Sort in memory when the most selective indexed equality leaves few documents.
                std::optional<uint64_t> c;
                // The smallest key count among the indexed equalities bounds how many documents
                // would need sorting. With no such equality `c` stays empty and the sort counts as
                // index-backed.
                for (const auto& [p, v] : eqs) {
                    auto it = sets.field.find(p);
                    if (it == sets.field.end()) continue;
                    uint64_t n = it->second.count_key(v);
                    c = c ? std::min(*c, n) : n;
                }
                bool in_memory = false;
                if (c) {
                    uint64_t cc;
                    uint64_t skip = options.skip.value_or(0);
                    uint64_t lim = options.limit.value_or(std::numeric_limits<uint64_t>::max());
                    // The sum wraps when no limit is given and skip is above 0; a result below
                    // `skip` reveals that, and the depth becomes the maximum.
                    uint64_t d = skip + lim < skip ? std::numeric_limits<uint64_t>::max() : skip + lim;
                    // In memory when c * c < docs * (skip + limit). With 10000 documents and limit
                    // 10 the bound is 100000: c = 300 gives 90000 and sorts in memory, c = 400
                    // gives 160000 and uses the index. An overflowing square counts as too large.
                    in_memory = !__builtin_mul_overflow(*c, *c, &cc) && cc < sat_mul(docs, d);
                }
                sort_mode = in_memory ? "in-memory" : "index-backed";
            }
        }

        const Filter* near = first_near(filter);
        bool geo_knn = false;
        if (!has_sort && options.limit && near && !near->pred.max_distance) {
            std::shared_lock gl(sets.geo_lock);
            geo_knn = sets.geo.count(near->path) > 0;
        }
        // Order matters: a geo match wins over everything, and the index sort is tested before the
        // candidates because both can apply to one query.
        if (geo_knn) strategy = "GEO_KNN";
        else if (filter.kind == Filter::Kind::MatchAll && !has_sort) strategy = "FULL_SCAN_ALL";
        else if (sort_mode == "index-backed") strategy = "INDEX_SORT";
        else if (!candidates) strategy = "COLLSCAN";
        else strategy = "INDEX_SCAN";

        if (strategy == "INDEX_SORT") {
            index_used = base::Document((*sort)[0].path);
        } else if (candidates) {
            base::Array used;
            // The id map is the index of "_id".
            for (const auto& [p, v] : eqs)
                if (sets.field.count(p) || p == "_id") used.emplace_back(p);
            // Candidates can exist without any indexed equality, for instance from a range; a
            // fixed text then stands in for the path list.
            index_used = used.empty() ? base::Document("(range/in conditions)") : base::Document(std::move(used));
        }
    }

    std::vector<std::string> ops;
    post_filter_operators(filter_doc, ops);
    // Sorted by name, so the reply does not depend on the key order of the filter.
    std::sort(ops.begin(), ops.end());

    // Only the find is timed; the planning above is left out.
    auto t0 = std::chrono::steady_clock::now();
    auto found = find(store, filter_doc, options);
    auto t1 = std::chrono::steady_clock::now();
    if (!found) return std::unexpected(found.error());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
    double ms = us < 0 ? 0.0 : static_cast<double>(us) / 1000.0;

    base::Object o;
    o.push_back_unchecked("strategy", base::Document(strategy));
    o.push_back_unchecked("index_used", std::move(index_used));
    o.push_back_unchecked("collection_docs", base::Document::unsigned_integer(docs));
    // An empty candidate set reports 0, while a plan without candidates reports a default
    // Document.
    o.push_back_unchecked("candidates",
                          candidates ? base::Document::unsigned_integer(candidates->size()) : base::Document());
    // Derived from the plan, not counted during the find: every strategy but INDEX_SCAN reports
    // the whole collection, even when a limit stops the find early.
    uint64_t examined = strategy == "INDEX_SCAN" && candidates ? candidates->size() : docs;
    o.push_back_unchecked("examined", base::Document::unsigned_integer(examined));
    o.push_back_unchecked("returned", base::Document::unsigned_integer(found->size()));
    o.push_back_unchecked("post_filter", base::Document(!eligible && filter.kind != Filter::Kind::MatchAll));
    base::Array op_list;
    for (auto& s : ops) op_list.emplace_back(s);
    o.push_back_unchecked("post_filter_ops", base::Document(std::move(op_list)));
    o.push_back_unchecked("sort", base::Document(sort_mode));
    o.push_back_unchecked("duration_ms", base::Document::floating(ms));
    return base::Document(std::move(o));
}

}  // namespace tavri::btree_collection
