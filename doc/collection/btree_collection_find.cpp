// Find over one collection: plan choice (whole-store scan, index-ordered walks, limit-only index
// visit, expanding $near search, candidate set, top-k or parallel scan), then order, skip, limit.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>


#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

namespace tavri::btree_collection {
namespace {

// Compares against UINT64_MAX - b because that subtraction cannot wrap, while a + b could. A skip
// of 5 with a limit of UINT64_MAX gives UINT64_MAX instead of wrapping round to 4, which would
// size a selection far too small.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Returns the first near predicate in depth-first order, looking only at the filter itself and
// down through And nodes. A near under any other kind of node is not reported, so such a filter is
// planned as if it had none.
std::optional<NearConstraint> find_near(const Filter& f) {
    if (f.kind == Filter::Kind::Field && f.pred.kind == FieldPredicate::Kind::Near)
        return NearConstraint{f.path, f.pred.centre, f.pred.max_distance, f.pred.min_distance};
    if (f.kind == Filter::Kind::And) {
        for (const auto& c : f.children)
            if (auto n = find_near(c)) return n;
    }
    return std::nullopt;
}

// The ascending batched scan: whole-store (no filter, skip before decoding) or limit-only (with
// the filter). A decode error ends the find.
std::expected<std::vector<DocumentPtr>, EngineError> batched_scan(const BtreeStorage& store, const Filter* filter,
                                                                  const FindOptions& opts) {
    std::vector<DocumentPtr> out;
    uint64_t skipped = 0;
    // The callback returns true to go on to the next payload, false to end the scan without error,
    // and an error to make the whole find fail.
    auto scanned = payload_scan(store, [&](uint64_t id, std::string_view payload) -> std::expected<bool, EngineError> {
        // Without a filter each stored payload is a match, so skipped ones can be counted
        // undecoded. With a filter the skip is not applied here at all; find reaches that form
        // only when no skip was given.
        if (!filter && opts.skip && skipped < *opts.skip) {
            ++skipped;
            return true;
        }
        // Matters for a limit of 0, where nothing may be decoded or added. For larger limits the
        // return at the end of the callback already stops the scan on the document that fills the
        // limit.
        if (opts.limit && out.size() >= *opts.limit) return false;
        auto doc = scan_document(store, id, payload);
        if (!doc) return std::unexpected(std::move(doc.error()));
        if (filter && !filter->matches(**doc)) return true;
        out.push_back(std::move(*doc));
        return !(opts.limit && out.size() >= *opts.limit);
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return out;
}

// Expanding circles around the near point until k documents lie within or the radius passes
// 21,000 km. Nothing when the region scan cannot answer.
std::optional<std::vector<DocumentPtr>> near_search(const BtreeStorage& store, const Filter& filter,
                                                    const NearConstraint& near, const GeoIndex& index, uint64_t k) {
    // The radius is in metres and grows fourfold each round: 500, 2000, 8000 and so on. The ninth
    // circle, 32,768,000 m, is the first past the 21,000,000 bound and ends the loop whatever it
    // found.
    double r = 500;
    while (true) {
        GeoRegion region;
        region.region = GeoRegion::Circle{near.point.lon, near.point.lat, r};
        auto ids = index.scan_region(region);
        if (!ids) return std::nullopt;
        // Starts empty each round, because the larger circle returns the earlier ids again and
        // carrying them over would duplicate documents.
        std::vector<DocumentPtr> docs;
        uint64_t within = 0;
        for (uint64_t id : *ids) {
            DocumentPtr doc = store.get_document(id);
            if (!doc || !filter.matches(*doc)) continue;
            // Only documents at distance r or less count towards k. Once k of them exist, a
            // document the circle did not reach is farther away than all of those and cannot
            // belong to the nearest k. Hits beyond r are still kept; the caller's distance sort
            // puts them behind.
            if (distance_of(*doc, near) <= r) ++within;
            docs.push_back(std::move(doc));
        }
        if (within >= k || r >= 21000000) return docs;
        r *= 4;
    }
}

// Selects in two steps: each scan chunk fills its own heap of sort records, then the heaps are
// merged and only the surviving ids are read as documents. The caller must have set opts.limit,
// which is dereferenced unchecked.
std::vector<DocumentPtr> top_k_scan(const BtreeStorage& store, const Filter& filter, const std::vector<SortKey>& keys,
                                    const FindOptions& opts) {
    const uint64_t skip = opts.skip.value_or(0);
    const uint64_t limit = *opts.limit;
    if (limit == 0) return {};
    // The skipped records have to be selected too, since which ones they are is known only after
    // ordering. Skip 2 with limit 3 keeps 5 records and returns those at positions 2, 3 and 4.
    const uint64_t k = std::max<uint64_t>(1, sat_add(skip, limit));
    std::vector<TopK> heaps;
    // The first callback sizes the heaps before any payload is offered. Each chunk then touches
    // only its own heap, so the offers need no lock.
    parallel_payload_scan(
        store, [&](size_t chunks) { heaps.assign(chunks, TopK(k)); },
        [&](size_t chunk, uint64_t id, std::string_view payload) {
            if (DocumentPtr doc = match_payload(store, filter, id, payload))
                heaps[chunk].offer(make_sort_record(keys, *doc, id));
        });
    TopK kept(k);
    for (TopK& h : heaps) kept.merge(std::move(h));
    std::vector<SortRecord> records = std::move(kept).drain();
    std::vector<DocumentPtr> out;
    // A skip past the last record returns nothing. `taken` advances even when a document can no
    // longer be read, so such a record uses up its place in the limit and is not replaced by a
    // later one.
    for (uint64_t i = skip, taken = 0; i < records.size() && taken < limit; ++i, ++taken) {
        if (DocumentPtr doc = store.get_document(records[i].id)) out.push_back(std::move(doc));
    }
    return out;
}

// Matches in ascending id order.
std::vector<DocumentPtr> parallel_scan(const BtreeStorage& store, const Filter& filter) {
    // One list per chunk, sized before the scan starts, so chunks append without sharing a vector.
    // Joining the lists in chunk order is what keeps the ids ascending; appending to one shared
    // list would lose that.
    std::vector<std::vector<DocumentPtr>> found;
    parallel_payload_scan(
        store, [&](size_t chunks) { found.resize(chunks); },
        [&](size_t chunk, uint64_t id, std::string_view payload) {
            if (DocumentPtr doc = match_payload(store, filter, id, payload)) found[chunk].push_back(std::move(doc));
        });
    std::vector<DocumentPtr> out;
    size_t total = 0;
    for (auto& f : found) total += f.size();
    out.reserve(total);
    for (auto& f : found)
        for (auto& d : f) out.push_back(std::move(d));
    return out;
}

// The order of steps is fixed: sort, then skip, then limit. Ten documents with skip 2 and limit 3
// are ordered, lose the first two and are cut to three. An explicit sort takes precedence over
// distance, so a near filter then only restricts the matches.
void finish(std::vector<DocumentPtr>& docs, const FindOptions& opts, const std::optional<NearConstraint>& near) {
    if (!opts.sort && near)
        sort_by_distance(*near, docs);
    else if (opts.sort)
        sort_documents(*opts.sort, docs,
                       opts.limit ? static_cast<size_t>(std::min<uint64_t>(sat_add(opts.skip.value_or(0), *opts.limit),
                                                                           SIZE_MAX))
                                  : SIZE_MAX);
    if (opts.skip) {
        // Tested first because advancing the iterator by more than size() would be undefined; a
        // skip equal to the size also leaves nothing.
        if (*opts.skip >= docs.size())
            docs.clear();
        else
            docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(*opts.skip));
    }
    if (opts.limit && docs.size() > *opts.limit) docs.resize(static_cast<size_t>(*opts.limit));
}

}  // namespace

// A null result covers both an id with no payload and a document that fails the filter; callers
// cannot tell the two apart.
DocumentPtr fetch_matching(const BtreeStorage& store, const Filter& filter, uint64_t id) {
    auto payload = store.get_payload(id);
    if (!payload) return nullptr;
    return match_payload(store, filter, id, *payload);
}

// Tries to settle the filter on the stored bytes first and decodes only when that does not rule
// the document out. A document missing from the cache is decoded and inserted before the full
// filter test, so even one that then fails stays cached. An undecodable payload counts as no
// match.
DocumentPtr match_payload(const BtreeStorage& store, const Filter& filter, uint64_t id, std::string_view payload) {
    PayloadMatch pre = PayloadMatch::Undecided;
    // Separates binary payloads from JSON text. Setting bit 0x20 turns '[' (0x5B) into '{' (0x7B)
    // and leaves '{' as it is, so one comparison catches both openings. The empty test must come
    // first, as it guards the read of payload[0].
    if (!payload.empty() && (static_cast<unsigned char>(payload[0]) | 0x20) != '{')
        pre = filter.matches_payload(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (pre == PayloadMatch::No) return nullptr;
    DocumentPtr doc = store.cached_document(id);
    if (!doc) {
        auto decoded = doc_codec::decode(payload);
        if (!decoded) return nullptr;
        doc = std::make_shared<const base::Document>(std::move(*decoded));
        store.doc_cache().insert_decoded(id, doc);
    }
    // A Yes from the bytes is final, so the decoded document is tested only when they left the
    // question open.
    if (pre == PayloadMatch::Undecided && !filter.matches(*doc)) return nullptr;
    return doc;
}

std::expected<std::vector<DocumentPtr>, EngineError> find(const BtreeStorage& store, const base::Document& filter_doc,
                                                          const FindOptions& opts) {
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const Filter& filter = *compiled;
    const auto near = find_near(filter);
    // This plan applies skip and limit itself during the scan, so its result must not go through
    // finish, which would skip a second time.
    if (filter.kind == Filter::Kind::MatchAll && !opts.sort) return batched_scan(store, nullptr, opts);

    auto& ix = store.indexes();
    // Held shared while field indexes are consulted, and released early only before a full scan.
    // The locks taken further down are acquired after this one.
    std::shared_lock fields(ix.field_lock);
    if (opts.sort && opts.sort->size() == 1) {
        // An empty result means no index could supply the order, and planning goes on. A result is
        // returned without finish, so skip and limit have to be applied already.
        if (auto ordered = index_ordered_find(store, filter, opts)) return std::move(*ordered);
    }
    // When true, ids coming from the index are accepted without running the filter on their
    // documents; otherwise the index only narrows and each document is tested again.
    const bool exact = filter.index_eligible(indexed_paths(ix.field));
    // Stopping at the first `limit` matches is right only when their order does not matter and
    // none are to be dropped. Near and sort both need the whole set ordered first, and a skip
    // would discard some of those collected.
    const bool limit_only = !near && !opts.sort && !opts.skip && opts.limit;
    std::vector<DocumentPtr> out;
    if (limit_only) {
        const uint64_t limit = *opts.limit;
        uint8_t served = query::index_candidates(filter, ix.field, [&](uint64_t id) {
            if (out.size() >= limit) return false;
            DocumentPtr doc = store.get_document(id);
            if (!doc) return true;
            if (!exact && !filter.matches(*doc)) return true;
            out.push_back(std::move(doc));
            return out.size() < limit;
        }, &store);
        // Any value but 2 makes the collected documents the final answer. On 2 they are discarded,
        // because the plans below append to the same vector and would return them twice.
        if (served != 2) return out;
        out.clear();
    }

    // Needs a limit, as the search grows until enough documents lie inside. A near with a maximum
    // distance is left to the candidate step. The geo lock ends with this block, before
    // candidate_ids is handed the same mutex; a shared_mutex may not be locked twice by one
    // thread.
    if (!opts.sort && opts.limit && near && !near->max_distance) {
        std::shared_lock geo(ix.geo_lock);
        auto it = ix.geo.find(near->path);
        if (it != ix.geo.end()) {
            // A limit of 0 with no skip still searches for one document; finish then cuts the
            // result to none.
            const uint64_t k = std::max<uint64_t>(1, sat_add(opts.skip.value_or(0), *opts.limit));
            if (auto docs = near_search(store, filter, *near, it->second, k)) {
                out = std::move(*docs);
                finish(out, opts, near);
                return out;
            }
        }
    }

    std::optional<IdSet> candidates;
    {
        std::shared_lock comp(ix.composite_lock);
        candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, filter, &store);
    }
    if (candidates) {
        for (uint64_t id : *candidates) {
            if (limit_only && out.size() >= *opts.limit) break;
            DocumentPtr doc = store.get_document(id);
            if (!doc || (!exact && !filter.matches(*doc))) continue;
            out.push_back(std::move(doc));
        }
    } else {
        // From here on no index is read, so the lock is dropped rather than kept through a scan of
        // the whole store, during which it would hold back anyone needing it exclusively.
        fields.unlock();
        if (limit_only) {
            auto scanned = batched_scan(store, &filter, opts);
            if (!scanned) return scanned;
            out = std::move(*scanned);
        } else {
            // With a sort and a limit only skip + limit records need keeping. Otherwise all
            // matches are gathered and finish orders and cuts them.
            if (opts.sort && opts.limit && !near) return top_k_scan(store, filter, *opts.sort, opts);
            out = parallel_scan(store, filter);
        }
    }
    finish(out, opts, near);
    return out;
}

// std::hash promises equal results for equal input only within one run of the program, so this
// value must not be stored or compared across processes.
uint64_t payload_hash(std::string_view payload) { return std::hash<std::string_view>{}(payload); }

namespace {

// The ascending scan of find_rows: each document passing the filter and `keep` counts for skip
// and limit and is kept as its id and payload hash; a decoded document is let go at once, and a
// scan decodes without filling the cache. As the scans of find do, an undecodable document ends
// a limited or unfiltered scan with its error and is passed over by an unlimited filtered one.
std::expected<std::vector<FoundRow>, EngineError> scan_rows(const BtreeStorage& store, const Filter* filter,
                                                            const FindOptions& opts, const RowTest* keep) {
    std::vector<FoundRow> out;
    const uint64_t skip = opts.skip.value_or(0);
    const bool pass_undecodable = filter && !opts.limit;
    uint64_t skipped = 0;
    auto scanned = payload_scan(store, [&](uint64_t id, std::string_view payload) -> std::expected<bool, EngineError> {
        if (opts.limit && out.size() >= *opts.limit) return false;
        // Starts as Yes so that an unfiltered scan without a test never has to decode: the id and
        // the hash come straight from the stored bytes.
        PayloadMatch pre = PayloadMatch::Yes;
        if (filter) {
            pre = PayloadMatch::Undecided;
            if (!payload.empty() && (static_cast<unsigned char>(payload[0]) | 0x20) != '{')
                pre = filter->matches_payload(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
            if (pre == PayloadMatch::No) return true;
        }
        if (keep || pre == PayloadMatch::Undecided) {
            auto doc = scan_document(store, id, payload);
            if (!doc) {
                if (pass_undecodable) return true;
                return std::unexpected(std::move(doc.error()));
            }
            if (pre == PayloadMatch::Undecided && !filter->matches(**doc)) return true;
            if (keep && !keep->accepts(**doc)) return true;
        }
        // Reached only by documents that passed both the filter and the test, so rejected ones do
        // not use up the skip.
        if (skipped < skip) {
            ++skipped;
            return true;
        }
        out.push_back(FoundRow{id, payload_hash(payload), nullptr});
        return !(opts.limit && out.size() >= *opts.limit);
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return out;
}

// The top-k selection of find with rows: the same records in the same order, each document
// read as find's top-k reads it (a decoded miss enters the cache) and let go here once its sort
// keys are taken. A caller's test
// runs on one thread, so the scan is sequential with one; without, it is parallel as find's.
std::vector<FoundRow> top_k_rows(const BtreeStorage& store, const Filter& filter, const std::vector<SortKey>& keys,
                                 const FindOptions& opts, const RowTest* keep) {
    // The caller must pass a limit that is set and not 0; find_rows answers a limit of 0 before it
    // gets here.
    const uint64_t skip = opts.skip.value_or(0);
    const uint64_t limit = *opts.limit;
    const uint64_t k = std::max<uint64_t>(1, sat_add(skip, limit));
    auto offer = [&](TopK& heap, uint64_t id, std::string_view payload) {
        DocumentPtr doc = match_payload(store, filter, id, payload);
        if (!doc || (keep && !keep->accepts(*doc))) return;
        SortRecord r = make_sort_record(keys, *doc, id);
        // Hashed from the very bytes that were matched and sorted, and carried through the heap,
        // so the final rows need no second read of the store.
        r.payload_hash = payload_hash(payload);
        heap.offer(std::move(r));
    };
    TopK kept(k);
    if (keep) {
        (void)payload_scan(store, [&](uint64_t id, std::string_view payload) -> std::expected<bool, EngineError> {
            offer(kept, id, payload);
            return true;
        });
    } else {
        std::vector<TopK> heaps;
        parallel_payload_scan(
            store, [&](size_t chunks) { heaps.assign(chunks, TopK(k)); },
            [&](size_t chunk, uint64_t id, std::string_view payload) { offer(heaps[chunk], id, payload); });
        for (TopK& h : heaps) kept.merge(std::move(h));
    }
    std::vector<SortRecord> records = std::move(kept).drain();
    std::vector<FoundRow> out;
    for (uint64_t i = skip; i < records.size() && out.size() < limit; ++i)
        out.push_back(FoundRow{records[i].id, records[i].payload_hash, nullptr});
    return out;
}

// Rows made here carry the document with id and hash left at 0, while the scans above give an id
// and hash with a null document. The document pointer tells the two forms apart.
std::vector<FoundRow> held_rows(std::vector<DocumentPtr> docs) {
    std::vector<FoundRow> rows;
    rows.reserve(docs.size());
    for (auto& d : docs)
        if (d) rows.push_back(FoundRow{0, 0, std::move(d)});
    return rows;
}

}  // namespace

std::expected<std::vector<FoundRow>, EngineError> find_rows(const BtreeStorage& store, const base::Document& filter_doc,
                                                            const FindOptions& opts, const RowTest* keep) {
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const Filter& filter = *compiled;
    // Comes after compilation, so an invalid filter is still reported even when no rows are
    // wanted.
    if (opts.limit && *opts.limit == 0) return std::vector<FoundRow>{};
    if (!opts.sort && !find_near(filter)) {
        if (filter.kind == Filter::Kind::MatchAll) return scan_rows(store, nullptr, opts, keep);
        bool indexed = query::geo_predicate(filter).has_value();
        if (!indexed) {
            std::shared_lock fields(store.indexes().field_lock);
            // Only whether an estimate exists matters, not its size: having one means an index can
            // narrow the filter, and the read is then left to find. The lock ends with this block,
            // since find takes it again.
            indexed = query::estimate_candidates(filter, store.indexes().field, &store).has_value();
        }
        if (!indexed) return scan_rows(store, &filter, opts, keep);
    } else if (opts.sort && opts.limit && !find_near(filter) && !(keep && opts.sort->size() == 1)) {
        // A sorted, limited read that no index orders or narrows is a top-k scan. (An index may
        // order a one-key sort; under a test that read pages through find below.)
        auto& ix = store.indexes();
        std::shared_lock fields(ix.field_lock);
        if (opts.sort->size() == 1)
            if (auto ordered = index_ordered_find(store, filter, opts)) return held_rows(std::move(*ordered));
        bool indexed = query::geo_predicate(filter).has_value();
        if (!indexed && filter.kind != Filter::Kind::MatchAll)
            indexed = query::estimate_candidates(filter, ix.field, &store).has_value();
        if (!indexed) {
            fields.unlock();
            return top_k_rows(store, filter, *opts.sort, opts, keep);
        }
    }
    // Without a test, find can apply skip and limit on its own and its documents are wrapped as
    // they come.
    if (!keep) {
        auto docs = find(store, filter_doc, opts);
        if (!docs) return std::unexpected(std::move(docs.error()));
        return held_rows(std::move(*docs));
    }
    // The other plans read documents the cache holds: pages of the filter's matches, each
    // judged by `keep`, until skip + limit passed it or the matches run out.
    const uint64_t page = std::max<uint64_t>(keep->page, 1);
    const uint64_t skip = opts.skip.value_or(0);
    std::vector<DocumentPtr> kept;
    uint64_t passed = 0;
    FindOptions paged = opts;
    // Here skip and limit only address pages of unjudged matches; the caller's own values are
    // applied to what passes the test. With a page of 100 and 250 matches, find is asked from 0,
    // 100 and 200, and the 50 returned last end the loop.
    for (uint64_t from = 0;; from = sat_add(from, page)) {
        paged.skip = from;
        paged.limit = page;
        auto got = find(store, filter_doc, paged);
        if (!got) return std::unexpected(std::move(got.error()));
        for (auto& d : *got) {
            if (!d || !keep->accepts(*d)) continue;
            // The increment happens for each accepted document. With skip 2 the first two see 0
            // and 1 and are dropped, and the third sees 2 and is kept.
            if (passed++ < skip) continue;
            kept.push_back(std::move(d));
            if (opts.limit && kept.size() >= *opts.limit) return held_rows(std::move(kept));
        }
        // A page shorter than requested is taken as the end of the matches. When their number is
        // an exact multiple of the page, one further, empty page ends the loop.
        if (got->size() < page) return held_rows(std::move(kept));
    }
}

}  // namespace tavri::btree_collection
