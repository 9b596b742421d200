// Index-assisted candidate selection: candidate sets and streamed candidates from the field
// indexes, plus one geo predicate's region scan.
#include <algorithm>
#include <limits>
#include <mutex>

#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

namespace tavri {

namespace {

using PK = FieldPredicate::Kind;

const PagedFieldIndex* index_for(const Filter& node, const FieldIndexTable& table) {
    if (table.empty()) return nullptr;
    // An unindexed path ends as null, which callers read as "no narrowing here", not as "no
    // matches". The pointer refers into the table, so it is good only while the caller keeps the
    // table lock.
    auto it = table.find(node.path);
    return it == table.end() ? nullptr : &it->second;
}

// These are the kinds that the streaming switch in index_candidates can answer from one key, a key
// list or one range. Ne, Nin, Exists and the rest are left out, so a node with one of them is
// reported as not indexable.
bool field_indexable(PK k) {
    return k == PK::Eq || k == PK::Gt || k == PK::Gte || k == PK::Lt || k == PK::Lte || k == PK::In;
}

IdSet intersect(const IdSet& a, const IdSet& b) {
    IdSet out;
    // Both inputs are ascending, as set_intersection requires, and the output arrives in order, so
    // the hint at the end keeps each insertion cheap.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// The key range of a $gt/$gte/$lt/$lte predicate on `v`; nothing for other kinds.
std::optional<std::pair<KeyBound, KeyBound>> comparison_range(PK kind, const IndexValue& v) {
    switch (kind) {
    // One side stays open: $gt 5 becomes (5, unbounded) and $lte 5 becomes (unbounded, 5]. Since
    // comparisons across kinds follow the IndexValue order, the open side may reach keys of other
    // kinds.
    case PK::Gt: return std::pair{KeyBound::excluded(v), KeyBound::unbounded()};
    case PK::Gte: return std::pair{KeyBound::included(v), KeyBound::unbounded()};
    case PK::Lt: return std::pair{KeyBound::unbounded(), KeyBound::excluded(v)};
    case PK::Lte: return std::pair{KeyBound::unbounded(), KeyBound::included(v)};
    default: return std::nullopt;
    }
}

// An "_id" bound past this many ids that also holds most of the collection gives no candidate
// set (the scan is faster); the streamed candidates of a limited read still walk it.
constexpr uint64_t kWideIds = 4096;

// The "_id" bounds of a node give its candidates by themselves unless its field indexes promise
// fewer; then they only cut what those give.
bool ids_drive(const std::vector<query::IdInterval>& bounds, const IdSpace& ids, const Filter& node,
               const FieldIndexTable& table) {
    // The null id map asks for the field indexes' promise alone; with the map passed in, the "_id"
    // bounds would be compared with themselves. A tie goes to the bounds.
    auto fields = query::estimate_candidates(node, table, nullptr);
    return !fields || query::id_interval_estimate(bounds, ids) <= *fields;
}

}  // namespace

std::optional<IdSet> query::index_candidate_set(const Filter& node, const FieldIndexTable& table, const IdSpace* ids) {
    // "_id" bounds at this node: a few ids are the candidates at once; otherwise they narrow
    // what the field indexes give, or are walked when those give nothing.
    std::optional<std::vector<IdInterval>> bounds = ids ? id_intervals(node) : std::nullopt;
    if (bounds && ids_drive(*bounds, *ids, node, table)) {
        // Most of a large collection: its parallel scan reads it faster than a set of its ids.
        const uint64_t n = id_interval_estimate(*bounds, *ids), live = ids->live_ids();
        // Both tests must hold. With 10000 live ids, a bound holding 6000 gives up, while one
        // holding 4500 still yields a set; with 4000 live ids even a bound over all of them yields
        // a set.
        if (n > kWideIds && n > live / 2) return std::nullopt;
        return id_interval_set(*bounds, *ids);
    }
    // Below a node with bounds the children's own "_id" predicates are already in them.
    const IdSpace* child_ids = bounds ? nullptr : ids;
    // Nothing and an empty set differ: nothing means every document stays a candidate, an empty
    // set means none does.
    std::optional<IdSet> set;
    switch (node.kind) {
    case Filter::Kind::Field: {
        const PagedFieldIndex* ix = index_for(node, table);
        // Breaks rather than returns, so that bounds found above are still applied after the
        // switch.
        if (!ix) break;
        const IndexValue& v = node.pred.value;
        switch (node.pred.kind) {
        case PK::Eq: set = ix->key_ids(v); break;
        case PK::In: set = ix->ids_in(node.pred.values); break;
        default:
            if (auto r = comparison_range(node.pred.kind, v)) set = ix->range_ids(r->first, r->second);
        }
        break;
    }
    case Filter::Kind::And: {
        // When the children combine into one range of one index, that range alone supplies the ids
        // and the children are not visited one by one.
        if (auto r = combined_range(node.children, table)) {
            set = r->index->range_ids(r->lower, r->upper);
            break;
        }
        for (const auto& c : node.children) {
            auto s = index_candidate_set(c, table, child_ids);
            // A child that cannot narrow is skipped: leaving out a condition of an $and only makes
            // the candidates a larger superset, which the filter test cuts down later.
            if (!s) continue;
            set = set ? intersect(*set, *s) : std::move(*s);
        }
        break;
    }
    case Filter::Kind::Or: {
        IdSet acc;
        bool all = true;
        for (const auto& c : node.children) {
            auto s = index_candidate_set(c, table, child_ids);
            // One branch without candidates spoils the whole $or, because its matches could be any
            // document. With branches giving {3, 7} and {7, 9} the result is {3, 7, 9}; if the
            // second gives nothing, so does the node.
            if (!s) {
                all = false;
                break;
            }
            acc.insert(s->begin(), s->end());
        }
        if (all) set = std::move(acc);
        break;
    }
    default: break;
    }
    if (!bounds) return set;
    if (!set) return id_interval_set(*bounds, *ids);
    // The children were asked without the id map, so this is where the "_id" bounds take effect on
    // the field index result.
    std::erase_if(*set, [&](uint64_t id) { return !id_intervals_hold(*bounds, id); });
    return set;
}

std::optional<std::pair<std::string, GeoRegion>> query::geo_predicate(const Filter& filter) {
    if (filter.kind == Filter::Kind::Field) {
        if (filter.pred.kind == PK::GeoWithin) {
            GeoRegion r;
            // Circle and box are tried first and anything else is taken as a polygon; std::get
            // throws if the variant gains another alternative that is not handled here.
            const auto& s = filter.pred.shape.shape;
            if (auto* c = std::get_if<GeoCircle>(&s)) r.region = GeoRegionCircle{c->centre.lon, c->centre.lat, c->radius_m};
            else if (auto* b = std::get_if<GeoBox>(&s))
                r.region = GeoRegionBox{{b->min_lon, b->min_lat}, {b->max_lon, b->max_lat}};
            else r.region = GeoRegionPolygon{std::get<GeoPolygon>(s).outer};
            return std::make_pair(filter.path, std::move(r));
        }
        // Without a maximum distance the search has no outer edge and gives no region. A minimum
        // distance is not carried into the circle, so documents that are too near remain
        // candidates for the filter to reject.
        if (filter.pred.kind == PK::Near && filter.pred.max_distance) {
            GeoRegion r;
            r.region = GeoRegionCircle{filter.pred.centre.lon, filter.pred.centre.lat, *filter.pred.max_distance};
            return std::make_pair(filter.path, std::move(r));
        }
        return std::nullopt;
    }
    // Only $and is descended, since each of its children must hold. A geo predicate under $or or
    // $nor is not required of a match, and narrowing by it would lose results.
    if (filter.kind == Filter::Kind::And)
        for (const auto& c : filter.children)
            if (auto g = geo_predicate(c)) return g;
    return std::nullopt;
}

std::optional<IdSet> query::candidate_ids(const FieldIndexTable& table, const GeoIndexMap& geo,
                                          std::shared_mutex& geo_lock, const Filter& filter, const IdSpace* ids) {
    auto r = index_candidate_set(filter, table, ids);
    if (auto g = geo_predicate(filter)) {
        // Held only while the region is scanned and its ids are copied; a filter without a geo
        // predicate never takes it.
        std::shared_lock lock(geo_lock);
        auto it = geo.find(g->first);
        if (it != geo.end()) {
            if (auto ids = it->second.scan_region(g->second)) {
                IdSet s(ids->begin(), ids->end());
                r = r ? intersect(*r, s) : std::move(s);
            }
        }
    }
    return r;
}

IdVisitor query::visit_intersection(std::shared_ptr<const std::vector<IdSet>> sets, IdVisitor inner) {
    return [sets = std::move(sets), inner = std::move(inner)](uint64_t id) {
        // An id missing from a set answers true, which skips it and keeps the scan going; false
        // would end the scan. With no sets every id reaches the inner visitor.
        for (const auto& s : *sets)
            if (!s.count(id)) return true;
        return inner(id);
    };
}

std::optional<uint64_t> query::estimate_candidates(const Filter& node, const FieldIndexTable& table, const IdSpace* ids) {
    if (ids) {
        if (auto bounds = id_intervals(node)) {
            uint64_t n = id_interval_estimate(*bounds, *ids);
            auto fields = estimate_candidates(node, table, nullptr);
            // Both figures bound the same node, so the smaller one holds.
            return fields ? std::min(n, *fields) : n;
        }
    }
    switch (node.kind) {
    case Filter::Kind::Field: {
        const PagedFieldIndex* ix = index_for(node, table);
        if (!ix) return std::nullopt;
        const IndexValue& v = node.pred.value;
        switch (node.pred.kind) {
        case PK::Eq: return ix->count_key(v);
        case PK::In: return ix->count_in(node.pred.values);
        default:
            if (auto r = comparison_range(node.pred.kind, v)) return ix->count_range(r->first, r->second);
            return std::nullopt;
        }
    }
    case Filter::Kind::And: {
        std::optional<uint64_t> best;
        // Every match satisfies all children, so the tightest child bounds the node: estimates of
        // 500 and 20 give 20.
        for (const auto& c : node.children)
            if (auto e = estimate_candidates(c, table, ids)) best = best ? std::min(*best, *e) : *e;
        return best;
    }
    case Filter::Kind::Or: {
        std::optional<uint64_t> sum;
        for (const auto& c : node.children)
            if (auto e = estimate_candidates(c, table, ids)) {
                uint64_t s = sum.value_or(0);
                // An unsigned sum smaller than its operand has wrapped, so it is pinned to the
                // maximum instead of looking like a tiny estimate.
                sum = s + *e < s ? std::numeric_limits<uint64_t>::max() : s + *e;
            }
        return sum;
    }
    default: return std::nullopt;
    }
}

uint8_t query::index_candidates(const Filter& node, const FieldIndexTable& table, const IdVisitor& visitor,
                                const IdSpace* ids) {
    if (ids) {
        if (auto bounds = id_intervals(node)) {
            // The id map drives unless a field index promises fewer candidates; then the bounds
            // still pass only the ids inside them.
            if (ids_drive(*bounds, *ids, node, table)) return visit_id_intervals(*bounds, *ids, visitor) ? 1 : 0;
            uint8_t r = index_candidates(node, table, [&](uint64_t id) {
                // Ids outside the bounds answer true without reaching the visitor, so they do not
                // stop the index scan.
                return !id_intervals_hold(*bounds, id) || visitor(id);
            }, nullptr);
            // The result 2 guarantees that nothing was passed on, so the walk over the id map
            // below cannot deliver an id twice.
            if (r != 2) return r;
            return visit_id_intervals(*bounds, *ids, visitor) ? 1 : 0;
        }
    }
    switch (node.kind) {
    case Filter::Kind::Field: {
        const PagedFieldIndex* ix = index_for(node, table);
        if (!ix || !field_indexable(node.pred.kind)) return 2;
        const IndexValue& v = node.pred.value;
        bool all = true;
        switch (node.pred.kind) {
        case PK::Eq: all = ix->visit_eq(v, visitor); break;
        case PK::Gt: all = ix->visit_gt(v, visitor); break;
        case PK::Gte: all = ix->visit_gte(v, visitor); break;
        case PK::Lt: all = ix->visit_lt(v, visitor); break;
        case PK::Lte: all = ix->visit_lte(v, visitor); break;
        case PK::In: all = ix->visit_in(node.pred.values, visitor); break;
        default: return 2;
        }
        return all ? 1 : 0;
    }
    case Filter::Kind::And: {
        if (node.children.empty()) return 2;
        if (auto r = combined_range(node.children, table)) return r->index->visit_range(r->lower, r->upper, visitor) ? 1 : 0;
        const Filter* driver = nullptr;
        uint64_t best = 0;
        std::vector<std::pair<const Filter*, IdSet>> sets;
        for (const auto& c : node.children) {
            auto s = index_candidate_set(c, table, ids);
            if (!s) continue;
            uint64_t est = estimate_candidates(c, table, ids).value_or(std::numeric_limits<uint64_t>::max());
            sets.emplace_back(&c, std::move(*s));
            // The child with the lowest estimate is streamed and the others become membership
            // tests. The strict comparison keeps the earlier child on a tie, and a child without
            // an estimate counts as the maximum.
            if (!driver || est < best) {
                driver = &c;
                best = est;
            }
        }
        if (!driver) return 2;
        auto others = std::make_shared<std::vector<IdSet>>();
        // The driver's own set is dropped, because its ids are produced again by the stream.
        for (auto& [f, s] : sets)
            if (f != driver) others->push_back(std::move(s));
        bool stopped = false;
        // Records a stop asked for by the visitor itself, which decides between 0 and 1 after the
        // scan. It captures locals by reference, which is sound because the scan ends before this
        // block does.
        IdVisitor inner = [&](uint64_t id) {
            bool more = visitor(id);
            if (!more) stopped = true;
            return more;
        };
        uint8_t r = index_candidates(*driver, table, visit_intersection(others, inner), ids);
        // The driver may have a candidate set and still not be streamable, as with an $or child;
        // the caller then falls back to candidate_ids.
        if (r == 2) return 2;
        return stopped ? 0 : 1;
    }
    default: return 2;
    }
}

}  // namespace tavri
