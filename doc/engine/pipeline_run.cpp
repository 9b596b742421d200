/*
 * Runs aggregation pipelines over stored documents, live or as of a snapshot sequence number. A
 * live run enters at run_pipeline, which first tries to answer a leading $group or $sort with
 * $limit from indexes or payloads; otherwise shared handles pass through run_stored_stages, and
 * what is left goes to run_stages as owned copies. A snapshot run enters at aggregate_on_snapshot,
 * which rebuilds the old state from live documents plus the version registry and feeds run_stages
 * directly. PipelineContext carries the engine, the touched set and the optional sequence number,
 * which decides how stages that read other collections see them.
 */
#include "doc/engine/pipeline_run.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <shared_mutex>
#include <unordered_set>

#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/engine/engine.h"
#include "doc/pipeline/pipeline_memory.h"
#include "doc/pipeline/pipeline_densify.h"
#include "doc/pipeline/pipeline_fill.h"
#include "doc/pipeline/pipeline_ohlcv.h"
#include "doc/pipeline/pipeline_graph.h"
#include "doc/pipeline/pipeline_window.h"
#include "doc/pipeline/pipeline_index_group.h"
#include "doc/pipeline/pipeline_payload.h"
#include "doc/pipeline/pipeline_topk.h"
#include "doc/index/query.h"
#include "doc/storage/read_snapshot.h"

namespace tavri::pipeline {

namespace {

struct IndexValueLess {
    bool operator()(const IndexValue& a, const IndexValue& b) const { return IndexValue::cmp(a, b) < 0; }
};

// The collection when it exists; reading a missing collection must not create it.
std::expected<std::optional<SharedStore>, EngineError> existing_collection(Engine& engine, const std::string& name) {
    // Two kinds of nothing come back: an empty optional means the collection does not exist, an
    // error means that opening it failed. Callers test the expected first, then the optional.
    auto names = engine.list_collection_names();
    if (!std::binary_search(names.begin(), names.end(), name) && std::find(names.begin(), names.end(), name) == names.end())
        return std::optional<SharedStore>();
    auto c = engine.collection(name);
    if (!c) return std::unexpected(c.error());
    return std::optional<SharedStore>(std::move(*c));
}

// Matching documents of `from` for the $lookup query built by lookup_query (`keys` holds the
// join values' keys), live or as of the snapshot; live documents stay shared handles.
std::expected<std::vector<std::shared_ptr<const base::Document>>, EngineError> lookup_read(
    const PipelineContext& ctx, const std::string& from, const std::string& field, const base::Document& query,
    const std::unordered_map<IndexValue, size_t, IndexValueHash>& keys) {
    std::vector<std::shared_ptr<const base::Document>> out;
    // find_matching hands back owned documents, which are moved into shared handles so that the
    // snapshot and live branches return the same type.
    if (ctx.snapshot_seq) {
        auto matched = ctx.engine->find_matching(*ctx.snapshot_seq, from, query);
        if (!matched) return std::unexpected(matched.error());
        out.reserve(matched->size());
        for (auto& d : *matched) out.push_back(std::make_shared<const base::Document>(std::move(d)));
        return out;
    }
    // store nests an expected, an optional and a shared handle, hence one star to test for the
    // collection and three to reach the storage itself.
    auto store = existing_collection(*ctx.engine, from);
    if (!store) return std::unexpected(store.error());
    if (!*store) return out;
    // The limit is one join value per eight live documents. With 100 documents, 20 values give 160
    // > 100 and take the full pass, while 10 values give 80 and go through the query.
    if (keys.size() * 8 > (**store)->live_count()) {
        // Most of the foreign collection is wanted: one pass over it, keeping what the query
        // would match (the field found through objects, its key among the local keys, a
        // missing field keyed as null), is cheaper than the query's candidate set.
        auto all = btree_collection::find(***store, base::Document::object(), btree_collection::FindOptions{});
        if (!all) return std::unexpected(all.error());
        for (auto& d : *all) {
            const base::Document* v = query::lookup_path(*d, field);
            if (keys.contains(v ? IndexValue::from_json(*v) : IndexValue())) out.push_back(std::move(d));
        }
        return out;
    }
    auto found = btree_collection::find(***store, query, btree_collection::FindOptions{});
    if (!found) return std::unexpected(found.error());
    return std::move(*found);
}

// {field: {$in: values}}; when null is among the join values, documents without the field join
// too (a missing field is looked up as null), which $in alone does not match:
// {$or: [{field: {$in: values}}, {field: {$exists: false}}]}.
base::Document lookup_query(const std::string& field, base::Array values,
                            const std::unordered_map<IndexValue, size_t, IndexValueHash>& keys) {
    auto one = [&](const char* op, base::Document operand) {
        base::Object cond;
        cond.push_back_unchecked(op, std::move(operand));
        base::Object q;
        q.push_back_unchecked(field, base::Document(std::move(cond)));
        return base::Document(std::move(q));
    };
    base::Document in = one("$in", base::Document(std::move(values)));
    // A default IndexValue is the null key, which stage_lookup enters for a missing local field as
    // well as for an explicit null. Values 5 and null on field f give {$or: [{f: {$in: [5,
    // null]}}, {f: {$exists: false}}]}.
    if (!keys.contains(IndexValue())) return in;
    base::Array either;
    either.push_back(std::move(in));
    either.push_back(one("$exists", base::Document(false)));
    base::Object q;
    q.push_back_unchecked("$or", base::Document(std::move(either)));
    return base::Document(std::move(q));
}

// Joins in four steps: number the distinct join values, fetch the foreign documents carrying them
// with one read, arrange these in runs by value, then copy the fitting run into each input
// document. Finding the run for a document is a slot lookup, not a search of the foreign
// documents.
std::expected<DocList, EngineError> stage_lookup(DocList docs, const LookupStage& st, const PipelineContext& ctx) {
    // With no input there are no join values, so the foreign collection is neither read nor
    // recorded as touched.
    if (docs.empty()) return docs;
    // Keys compare as the index compares them (1 and 1.0 meet), so hash by IndexValue.
    std::unordered_map<IndexValue, size_t, IndexValueHash> seen;
    seen.reserve(docs.size());
    base::Array values;
    std::vector<size_t> slots;  // each input document's join value, as its index in `values`
    slots.reserve(docs.size());
    for (const auto& d : docs) {
        const base::Document* v = deps::get_path(d, st.local_field);
        static const base::Document kNullValue;
        if (!v) v = &kNullValue;
        // Join values 5, 5.0, null and a missing field give values [5, null] and slots 0, 0, 1, 1.
        // Only the first spelling of a value goes into the query. Slots follow the input order, so
        // slots[i] belongs to docs[i].
        auto [it, fresh] = seen.try_emplace(IndexValue::from_json(*v), values.size());
        if (fresh) values.push_back(*v);
        slots.push_back(it->second);
    }
    // Recorded before the read and whether or not the collection exists, so a join that found
    // nothing is still tied to it.
    if (ctx.touched) ctx.touched->insert(st.from);
    // values is moved away here, while seen stays in use: its keys sort the foreign documents into
    // slots and its size is the number of slots.
    auto foreign = lookup_read(ctx, st.from, st.foreign_field, lookup_query(st.foreign_field, std::move(values), seen),
                               seen);
    if (!foreign) return std::unexpected(foreign.error());
    // The foreign documents grouped by the join value they carry, in the order received; a
    // value no input document has can join nothing and is left out.
    const size_t nvalues = seen.size();
    // These pointers refer to documents owned by foreign, which must stay alive and unchanged
    // until the joined arrays are built.
    std::vector<std::pair<size_t, const base::Document*>> slotted;
    slotted.reserve(foreign->size());
    for (const auto& f : *foreign) {
        const auto* v = deps::get_path(*f, st.foreign_field);
        auto it = seen.find(v ? IndexValue::from_json(*v) : IndexValue());
        if (it != seen.end()) slotted.emplace_back(it->second, f.get());
    }
    // A counting sort. Slots 0, 2, 0 with three values are first counted one place to the right as
    // [0, 2, 0, 1], and the running sum makes that [0, 2, 2, 3]. Slot k then owns the positions
    // from start[k] up to but not including start[k + 1]; slot 1 is empty.
    std::vector<size_t> start(nvalues + 1, 0);
    for (const auto& [slot, f] : slotted) ++start[slot + 1];
    for (size_t k = 0; k < nvalues; ++k) start[k + 1] += start[k];
    std::vector<const base::Document*> by_value(slotted.size());
    {
        // fill is a moving copy of the run starts. Writing through it leaves start intact for the
        // reads below and keeps the received order inside a run.
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (const auto& [slot, f] : slotted) by_value[fill[slot]++] = f;
    }
    static const base::Document kNull;
    // The joined arrays are copies: they are what a join of a collection on itself grows, so they
    // are counted as they are built, each foreign document at its size once measured.
    MemoryTally held;
    // The input documents count against the bound too, since they stay in memory next to the
    // arrays that grow.
    if (auto r = held.add(documents_bytes(docs)); !r) return std::unexpected(r.error());
    // Sizes are measured once per foreign document but charged once per join: a document of 1000
    // bytes matched by three inputs adds 3000.
    std::vector<uint64_t> foreign_bytes(by_value.size());
    for (size_t j = 0; j < by_value.size(); ++j) foreign_bytes[j] = document_bytes(*by_value[j]);
    for (size_t i = 0; i < docs.size(); ++i) {
        auto& d = docs[i];
        base::Array matched;
        {
            const size_t slot = slots[i];
            matched.reserve(start[slot + 1] - start[slot]);
            for (size_t j = start[slot]; j < start[slot + 1]; ++j) {
                const base::Document* cand = by_value[j];
                bool keep = true;
                // The slot settles the main key only. Further key pairs are compared here on the
                // documents themselves, with a missing side read as null, so two missing fields
                // count as equal. A candidate that fails a pair is left out before it is charged
                // or copied.
                for (const auto& [lp, fp] : st.extra_keys) {
                    const auto* a = deps::get_path(d, lp);
                    const auto* b = deps::get_path(*cand, fp);
                    if (!document::json_equal(a ? *a : kNull, b ? *b : kNull)) {
                        keep = false;
                        break;
                    }
                }
                if (!keep) continue;
                if (auto r = held.add(foreign_bytes[j]); !r) return std::unexpected(r.error());
                matched.push_back(*cand);
            }
        }
        (void)deps::set_path(d, st.as, base::Document(std::move(matched)));
    }
    return docs;
}

// On success returns a single document with one array field per facet, even when the input is
// empty. The sub-pipelines run one after another, all on the same input.
std::expected<DocList, EngineError> stage_facet(DocList docs, const FacetStage& st, const PipelineContext& ctx) {
    base::Object out;
    for (size_t i = 0; i < st.facets.size(); ++i) {
        const auto& [name, sub] = st.facets[i];
        // Earlier facets get a copy; the last one takes the documents themselves, which saves a
        // copy and is possible because nothing reads docs afterwards.
        DocList input = i + 1 == st.facets.size() ? std::move(docs) : docs;
        // The sub-pipeline shares ctx, so its reads of other collections are recorded and pinned
        // like those of the outer pipeline.
        auto r = run_stages(sub, 0, std::move(input), ctx);
        if (!r) return std::unexpected(r.error());
        out.insert_or_assign(name, base::Document(base::Array(std::make_move_iterator(r->begin()),
                                                              std::make_move_iterator(r->end()))));
    }
    DocList result;
    result.emplace_back(std::move(out));
    return result;
}

// The missing buckets between the first and the last bucket of a date histogram, count 0.
DocList stage_date_histogram_fill(DocList docs, const DateHistogramFillStage& st) {
    // The ordered map sorts the buckets by start time, so the walk below does not depend on the
    // input order. Documents whose key is not a readable date string are set aside and appended at
    // the end.
    std::map<int64_t, base::Document> buckets;
    DocList other;
    for (auto& d : docs) {
        const auto* key = d.get(st.key_field);
        auto ms = key && key->is_string() ? value_to_millis(*key) : std::nullopt;
        if (ms) buckets.emplace(*ms, std::move(d));
        else other.push_back(std::move(d));
    }
    if (buckets.empty()) {
        return other;
    }
    DocList out;
    // Taken as plain numbers before the walk, because buckets met on the way are erased and the
    // map may shrink to nothing.
    int64_t first = buckets.begin()->first, last = buckets.rbegin()->first;
    int64_t at = first;
    // Bounded: a histogram never grows by more than a million filled buckets.
    for (size_t guard = 0; at <= last && guard < 1000000; ++guard) {
        // With hourly buckets at 10:00 and 13:00 the walk emits the stored 10:00, fills 11:00 and
        // 12:00 with count 0 and ends with the stored 13:00.
        if (auto it = buckets.find(at); it != buckets.end()) {
            out.push_back(std::move(it->second));
            buckets.erase(it);
        } else {
            auto label = date_bucket_label(at, st.interval);
            if (!label) break;
            // A filled bucket has just the key and the count field; further fields that the stored
            // buckets may carry are absent from it.
            base::Object o;
            o.push_back_unchecked(st.key_field, base::Document(*label));
            o.push_back_unchecked(st.count_field, base::Document::integer(0));
            out.emplace_back(std::move(o));
        }
        // Next bucket start: one interval later.
        int64_t next;
        if (st.interval.kind == DateInterval::Kind::Seconds) {
            // The cast comes first so that the multiplication runs in 64 bits. An interval of 3600
            // seconds moves the start by 3600000 ms.
            next = at + static_cast<int64_t>(st.interval.seconds) * 1000;
        } else {
            auto l = date_bucket_label(at, st.interval);
            if (!l) break;
            // Months and years differ in length, so the step goes through the calendar: year and
            // month are read from the first seven characters of the label. December 2023 by month
            // gives m = 13, wrapped to 1 with y = 2024, hence 2024-01-01T00:00:00Z.
            int y = std::stoi(l->substr(0, 4)), m = std::stoi(l->substr(5, 2));
            if (st.interval.kind == DateInterval::Kind::Month) {
                m += 1;
                if (m > 12) {
                    m = 1;
                    ++y;
                }
            } else {
                ++y;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%02d-01T00:00:00Z", y, m);
            auto ms = value_to_millis(base::Document(std::string(buf)));
            if (!ms) break;
            next = *ms;
        }
        // A step that does not move forward, as with an interval of 0 seconds, would repeat the
        // same bucket until the guard ran out.
        if (next <= at) break;
        at = next;
    }
    // Buckets the walk did not land on are still in the map, for instance one whose start lies off
    // the grid counted from the first bucket, or beyond the guard. They are kept, in time order,
    // after the walked ones.
    for (auto& [ms, d] : buckets) out.push_back(std::move(d));
    for (auto& d : other) out.push_back(std::move(d));
    return out;
}

// The read of the graph stages: recorded in the touched set (so that Engine::aggregate runs
// again when the collection changed), then as of the snapshot or live. A collection that does
// not exist reads as empty and is not created, as for $lookup.
StageRead stage_reader(const PipelineContext& ctx) {
    // The reader holds ctx by reference, so it must not outlive the context. run_stages builds a
    // fresh one for the call of a graph stage, while ctx is still in scope.
    return [&ctx](const std::string& from, const base::Document& filter) -> std::expected<DocList, EngineError> {
        if (ctx.touched) ctx.touched->insert(from);
        if (ctx.snapshot_seq) {
            return ctx.engine->find_matching(*ctx.snapshot_seq, from, filter);
        }
        auto store = existing_collection(*ctx.engine, from);
        if (!store) return std::unexpected(store.error());
        DocList out;
        if (!*store) {
            // With no collection to search, the filter is compiled just for its error, so an
            // invalid filter fails here instead of passing for an empty result.
            auto f = Filter::compile(filter);
            if (!f) return std::unexpected(f.error());
            return out;
        }
        auto found = btree_collection::find(***store, filter, btree_collection::FindOptions{});
        if (!found) return std::unexpected(found.error());
        out.reserve(found->size());
        // The graph stages take owned documents, so live ones are copied out of their shared
        // handles.
        for (const auto& d : *found) out.push_back(*d);
        return out;
    };
}

}  // namespace

namespace {

// Tells run_stages which outputs to measure after the stage. Two holders are absent because they
// are measured elsewhere: $sort is checked before it runs, on the same documents, and $lookup
// tallies its arrays while it builds them. A new stage that gathers documents needs an entry here
// or a check of its own.
bool holds_its_output(const decltype(PipelineStage::v)& v) {
    return std::holds_alternative<GroupStage>(v) || std::holds_alternative<FacetStage>(v) ||
           std::holds_alternative<GraphLookupStage>(v) || std::holds_alternative<SetWindowFieldsStage>(v) ||
           std::holds_alternative<DensifyStage>(v) || std::holds_alternative<FillStage>(v) ||
           std::holds_alternative<OhlcvStage>(v) || std::holds_alternative<ShortestPathStage>(v);
}

}  // namespace

// Runs the stages from start on in order, handing the documents from one to the next through docs.
// start lets callers pass over stages they have already answered by another route; at or past the
// end of the list, docs come back as they are. The first error ends the run.
std::expected<DocList, EngineError> run_stages(const StageList& stages, size_t start, DocList docs,
                                               const PipelineContext& ctx) {
    for (size_t i = start; i < stages.size(); ++i) {
        const auto& v = stages[i].v;
        if (const auto* s = std::get_if<MatchStage>(&v)) {
            auto r = stage_match(std::move(docs), s->filter);
            if (!r) return r;
            docs = std::move(*r);
        } else if (const auto* s = std::get_if<GeoNearStage>(&v)) {
            docs = stage_geo_near(std::move(docs), s->key, s->distance_field, s->lon, s->lat, s->multiplier);
        } else if (const auto* s = std::get_if<GroupStage>(&v)) {
            docs = stage_group(std::move(docs), s->id, s->accumulators);
        } else if (const auto* s = std::get_if<SortStage>(&v)) {
            // The sort holds every document it orders.
            if (auto r = check_stage_output(docs); !r) return std::unexpected(r.error());
            docs = stage_sort(std::move(docs), s->keys);
        } else if (const auto* s = std::get_if<SkipStage>(&v)) {
            docs = stage_skip(std::move(docs), s->n);
        } else if (const auto* s = std::get_if<LimitStage>(&v)) {
            docs = stage_limit(std::move(docs), s->n);
        } else if (const auto* s = std::get_if<ProjectStage>(&v)) {
            docs = stage_project(std::move(docs), s->fields);
        } else if (const auto* s = std::get_if<CountStage>(&v)) {
            docs = stage_count(std::move(docs), s->field);
        } else if (const auto* s = std::get_if<UnwindStage>(&v)) {
            docs = stage_unwind(std::move(docs), s->path, s->preserve_null_and_empty);
        } else if (const auto* s = std::get_if<AddFieldsStage>(&v)) {
            docs = stage_add_fields(std::move(docs), s->fields);
        } else if (const auto* s = std::get_if<LookupStage>(&v)) {
            auto r = stage_lookup(std::move(docs), *s, ctx);
            if (!r) return r;
            docs = std::move(*r);
        } else if (const auto* s = std::get_if<FacetStage>(&v)) {
            auto r = stage_facet(std::move(docs), *s, ctx);
            if (!r) return r;
            docs = std::move(*r);
        } else if (std::holds_alternative<OutStage>(v)) {
            // Only a trailing $out writes, and only on the snapshot path.
        } else if (const auto* s = std::get_if<DateHistogramFillStage>(&v)) {
            docs = stage_date_histogram_fill(std::move(docs), *s);
        } else if (const auto* s = std::get_if<GraphLookupStage>(&v)) {
            auto r = stage_graph_lookup(std::move(docs), *s, stage_reader(ctx));
            if (!r) return r;
            docs = std::move(*r);
        } else if (const auto* s = std::get_if<ShortestPathStage>(&v)) {
            auto r = stage_shortest_path(std::move(docs), *s, stage_reader(ctx));
            if (!r) return r;
            docs = std::move(*r);
        } else if (const auto* s = std::get_if<SetWindowFieldsStage>(&v)) {
            auto r = stage_set_window_fields(std::move(docs), *s);
            if (!r) return r;
            docs = std::move(*r);
        } else if (const auto* s = std::get_if<DensifyStage>(&v)) {
            auto r = stage_densify(std::move(docs), *s);
            if (!r) return r;
            docs = std::move(*r);
        } else if (const auto* s = std::get_if<FillStage>(&v)) {
            docs = stage_fill(std::move(docs), *s);
        } else if (const auto* s = std::get_if<OhlcvStage>(&v)) {
            auto r = stage_ohlcv(std::move(docs), *s);
            if (!r) return r;
            docs = std::move(*r);
        }
        // The stages whose output is a holder of their own: it must fit the request's bound.
        if (holds_its_output(v))
            if (auto r = check_stage_output(docs); !r) return std::unexpected(r.error());
    }
    return docs;
}

namespace {

// The groups a $group read from the store or an index: a holder like any stage's output.
std::expected<DocList, EngineError> after_group(const StageList& stages, size_t next, DocList groups,
                                                const PipelineContext& ctx) {
    // These groups did not come out of the stage loop, which would have measured them, so the
    // check is made here before the remaining stages run.
    if (auto r = check_stage_output(groups); !r) return std::unexpected(r.error());
    return run_stages(stages, next, std::move(groups), ctx);
}

}  // namespace

// Groups straight from storage without first building a list of documents. Three routes follow: no
// filter, a filter the indexes give no candidates for, and a filter with candidates. On all of
// them the cached document is preferred to the stored payload, and a payload is decoded here only
// when the filter cannot be settled without it.
std::expected<DocList, EngineError> group_over_store(const BtreeStorage& store, const std::optional<base::Document>& filter,
                                                     const GroupId& id, const std::vector<Accumulator>& accs) {
    std::optional<Filter> compiled;
    if (filter) {
        auto f = Filter::compile(*filter);
        if (!f) return std::unexpected(f.error());
        // A filter that matches everything is dropped, so that it takes the unfiltered route,
        // where no record is tested.
        if (f->kind != Filter::Kind::MatchAll) compiled = std::move(*f);
    }
    GroupTable table(id, accs);
    const DocCache& cache = store.doc_cache();

    // Unfiltered: cached documents as they are, every other record from its payload. An
    // undecodable record joins no group, as the find skips it.
    if (!compiled) {
        auto r = store.scan_payloads([&](uint64_t doc_id, std::string_view payload) -> EngineResult<bool> {
            if (auto hit = cache.get(doc_id)) table.add_document(*hit);
            else table.add_payload(payload);
            return true;
        });
        if (!r) return std::unexpected(r.error());
        return std::move(table).finish();
    }

    std::optional<IdSet> candidates;
    bool eligible = false;
    const IndexSets& ix = store.indexes();
    // Field lock before composite lock, the same order as in run_pipeline. The composite lock ends
    // with the block below, while the field lock is kept until the function returns when
    // candidates are used.
    std::shared_lock fields(ix.field_lock);
    {
        std::shared_lock composites(ix.composite_lock);
        // Candidates and eligibility are worked out under the same locks, so that both describe
        // one state of the indexes. An absent set leads to a full scan, whereas an empty set is an
        // answer: no document is visited.
        candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, *compiled, &store);
        std::unordered_set<std::string> paths;
        for (const auto& [path, index] : ix.field)
            if (!index.staging() && !path.empty() && path[0] != '\0') paths.insert(path);
        // When this is true, the candidate ids are taken as exact matches and the filter is not
        // run on them again. An index that is still staging is left out of paths, so it cannot
        // vouch for a filter.
        eligible = compiled->index_eligible(paths);
    }
    if (!candidates) {
        // The scan draws nothing from the indexes, so the field lock is not held across it.
        fields.unlock();
        auto r = store.scan_payloads([&](uint64_t doc_id, std::string_view payload) -> EngineResult<bool> {
            if (auto hit = cache.get(doc_id)) {
                if (compiled->matches(*hit)) table.add_document(*hit);
                return true;
            }
            // The filter is tested on a full document here, so an uncached record is decoded
            // first; one that cannot be decoded joins no group.
            auto doc = doc_codec::decode(payload);
            if (doc && compiled->matches(*doc)) table.add_document(*doc);
            return true;
        });
        if (!r) return std::unexpected(r.error());
        return std::move(table).finish();
    }

    for (uint64_t doc_id : *candidates) {
        if (auto hit = cache.get(doc_id)) {
            if (eligible || compiled->matches(*hit)) table.add_document(*hit);
            continue;
        }
        // A candidate whose payload cannot be fetched is skipped rather than reported as an error.
        auto payload = store.get_payload(doc_id);
        if (!payload) continue;
        if (eligible) {
            table.add_payload(*payload);
            continue;
        }
        // Matching on the encoded bytes has three results: Yes groups the payload undecoded, No
        // drops the record, Undecided decodes it and asks the full filter. A payload that is not
        // in the binary form stays Undecided and so takes the decoding path.
        PayloadMatch pm = PayloadMatch::Undecided;
        if (is_binary_payload(*payload))
            pm = compiled->matches_payload(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload->data()), payload->size()));
        if (pm == PayloadMatch::Yes) {
            table.add_payload(*payload);
        } else if (pm == PayloadMatch::Undecided) {
            auto doc = doc_codec::decode(*payload);
            if (doc && compiled->matches(*doc)) table.add_document(*doc);
        }
    }
    return std::move(table).finish();
}

// Plans and runs a pipeline on live data. A $group at the head is answered from an index or over
// the store, a $sort with $limit is tried over the payloads, and otherwise the documents are found
// and handed on as shared handles. A missing collection reads as empty, but errors in the pipeline
// or its leading filter are still reported.
std::expected<DocList, EngineError> run_pipeline(Engine& engine, const std::string& collection,
                                                 const base::Document& pipeline, TouchedCollections* touched) {
    auto stages = parse_pipeline(pipeline);
    if (!stages) return std::unexpected(stages.error());
    PipelineContext ctx{&engine, touched, std::nullopt};
    // head is the index of the first stage still to run: 1 when a leading $match serves as the
    // read filter, otherwise 0. The tests and calls below count from it, so that this $match is
    // not applied a second time.
    size_t head = !stages->empty() && (*stages)[0].is<MatchStage>() ? 1 : 0;
    std::optional<base::Document> filter;
    if (head == 1) filter = (*stages)[0].as<MatchStage>().filter;

    auto store = existing_collection(engine, collection);
    if (!store) return std::unexpected(store.error());

    if (head < stages->size() && (*stages)[head].is<GroupStage>()) {
        const auto& g = (*stages)[head].as<GroupStage>();
        DocList groups;
        if (*store) {
            const BtreeStorage& st = ***store;
            const IndexSets& ix = st.indexes();
            std::optional<DocList> from_index;
            {
                // Index attempts first; each yields nothing unless it answers exactly.
                std::shared_lock fields(ix.field_lock);
                // The field index route is given no filter, so it is open only without a leading
                // $match. The composite route receives the filter and is tried when the first one
                // yields nothing.
                if (head == 0) from_index = group_from_field_index(ix.field, g.id, g.accumulators, st.live_count());
                if (!from_index) {
                    std::shared_lock composites(ix.composite_lock);
                    from_index = group_from_composite_index(ix.field, ix.composite, filter, g.id, g.accumulators,
                                                            st.live_count());
                }
            }
            if (from_index) {
                groups = std::move(*from_index);
            } else {
                // Called after the block above has let go of field_lock, because group_over_store
                // may lock it again and a thread must not lock a standard shared mutex it already
                // holds.
                auto r = group_over_store(st, filter, g.id, g.accumulators);
                if (!r) return r;
                groups = std::move(*r);
            }
        } else if (filter) {
            // No collection means no groups to read, but the filter is compiled all the same so
            // that a bad one is an error here too.
            auto f = Filter::compile(*filter);
            if (!f) return std::unexpected(f.error());
        }
        return after_group(*stages, head + 1, std::move(groups), ctx);
    }

    if (*store && head + 1 < stages->size() && (*stages)[head].is<SortStage>() && (*stages)[head + 1].is<LimitStage>()) {
        // $sort + $limit k at the head: the best k records straight from the stored payloads.
        auto top = sorted_head_over_store(***store, filter, (*stages)[head].as<SortStage>().keys,
                                          (*stages)[head + 1].as<LimitStage>().n);
        // Two layers: an empty optional means this route declined and the general one below takes
        // over, while a value may itself be an error, which ends the run. On success $sort and
        // $limit are both done, so the run goes on at head + 2, with whole_collection false
        // because the records are a selection.
        if (top) {
            if (!*top) return std::unexpected(top->error());
            return run_stored_stages(*stages, head + 2, std::move(**top), ctx, &***store, false);
        }
    }

    std::vector<btree_collection::DocumentPtr> handles;
    if (*store) {
        auto found = btree_collection::find(***store, filter ? *filter : base::Document::object(),
                                            btree_collection::FindOptions{});
        if (!found) return std::unexpected(found.error());
        handles = std::move(*found);
    } else if (filter) {
        auto f = Filter::compile(*filter);
        if (!f) return std::unexpected(f.error());
    }
    // whole_collection starts true just when no leading $match narrowed the read. For a missing
    // collection the store is null and handles is empty.
    return run_stored_stages(*stages, head, std::move(handles), ctx, *store ? &***store : nullptr, head == 0);
}

// whole_collection may be true only while handles still hold the full set of the collection's
// documents, since it lets $group be answered from a stored index. A stage in this loop that drops
// documents has to clear it; reordering them does not matter. $count and $group end the loop,
// because what they produce are new documents and no longer stored ones.
std::expected<DocList, EngineError> run_stored_stages(const StageList& stages, size_t start,
                                                      std::vector<std::shared_ptr<const base::Document>> handles,
                                                      const PipelineContext& ctx, const BtreeStorage* store,
                                                      bool whole_collection) {
    // The leading $match, $sort, $skip, $limit, $count and $group run over the shared stored
    // documents, so that only the documents that survive them are copied.
    size_t i = start;
    for (; i < stages.size(); ++i) {
        const auto& v = stages[i].v;
        if (const auto* s = std::get_if<MatchStage>(&v)) {
            auto f = Filter::compile(s->filter);
            if (!f) return std::unexpected(f.error());
            std::erase_if(handles, [&](const auto& h) { return !f->matches(*h); });
            // Cleared even when the filter removed nothing; the price is just the index shortcut
            // for a later $group.
            whole_collection = false;
        } else if (const auto* s = std::get_if<SortStage>(&v)) {
            if (s->keys.empty()) continue;
            std::vector<std::pair<std::vector<IndexValue>, std::shared_ptr<const base::Document>>> recs;
            recs.reserve(handles.size());
            // Sort keys are computed once per document rather than at each comparison.
            // std::move(h) is merely a cast until the pair is constructed, so *h can still be read
            // for its keys in the same call.
            for (auto& h : handles) recs.emplace_back(sort_key_list(*h, s->keys), std::move(h));
            const LimitStage* limit = i + 1 < stages.size() ? std::get_if<LimitStage>(&stages[i + 1].v) : nullptr;
            if (limit && limit->n < recs.size()) {
                // $sort then $limit k: the first k of the stable order, selected without sorting
                // the rest (ties broken by input position, as the stable sort breaks them).
                std::vector<size_t> order(recs.size());
                for (size_t j = 0; j < order.size(); ++j) order[j] = j;
                auto k = static_cast<std::ptrdiff_t>(limit->n);
                // Sorting positions instead of records lets a < b break the ties. With ascending
                // keys 3, 1, 2, 1, 0 and k = 2 the result is positions 4 and 1: position 3 has the
                // same key as position 1 but comes later.
                std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](size_t a, size_t b) {
                    int c = compare_sort_keys(recs[a].first, recs[b].first, s->keys);
                    return c != 0 ? c < 0 : a < b;
                });
                handles.clear();
                // The $limit stage still runs next; it finds exactly n handles and changes
                // nothing.
                for (std::ptrdiff_t j = 0; j < k; ++j) handles.push_back(std::move(recs[order[static_cast<size_t>(j)]].second));
                whole_collection = false;
                continue;
            }
            stable_sort_small(recs, [&](const auto& a, const auto& b) { return compare_sort_keys(a.first, b.first, s->keys) < 0; });
            handles.clear();
            for (auto& r : recs) handles.push_back(std::move(r.second));
        } else if (const auto* s = std::get_if<SkipStage>(&v)) {
            if (s->n > 0) whole_collection = false;
            // Compared first, because an offset beyond the end would form an invalid iterator.
            // Skipping 10 of 4 documents simply leaves none.
            if (s->n >= handles.size()) handles.clear();
            else handles.erase(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(s->n));
        } else if (const auto* s = std::get_if<LimitStage>(&v)) {
            // A limit at or above the number of handles drops nothing, so whole_collection keeps
            // its value.
            if (s->n < handles.size()) {
                handles.resize(static_cast<size_t>(s->n));
                whole_collection = false;
            }
        } else if (const auto* s = std::get_if<CountStage>(&v)) {
            // stage_count receives a list of blank documents of the right length, so no stored
            // document is copied merely to be counted. The stages after $count then run on its
            // output.
            return run_stages(stages, i + 1, stage_count(DocList(handles.size()), s->field), ctx);
        } else if (const auto* s = std::get_if<GroupStage>(&v)) {
            // The index shortcut needs both the full collection and a store. The lock covers the
            // index read alone; when the index gives no answer, the handles are grouped one by one
            // below.
            if (whole_collection && store) {
                std::optional<DocList> from_index;
                {
                    std::shared_lock fields(store->indexes().field_lock);
                    from_index = group_from_stored_index(s->id, s->accumulators, handles, store->indexes().field);
                }
                if (from_index) {
                    // The shared handles are released before the remaining stages run, since these
                    // work on the groups.
                    handles.clear();
                    return after_group(stages, i + 1, std::move(*from_index), ctx);
                }
            }
            GroupTable table(s->id, s->accumulators, handles.size());
            for (const auto& h : handles) table.add(*h);
            return after_group(stages, i + 1, std::move(table).finish(), ctx);
        } else {
            break;
        }
    }
    // The stage loop works on owned copies: a holder of the request's.
    DocList docs;
    docs.reserve(handles.size());
    MemoryTally held;
    // Charged before the copy is made, so that a result over the bound stops at the first document
    // that does not fit instead of after all have been copied.
    for (const auto& h : handles) {
        if (auto r = held.add(document_bytes(*h)); !r) return std::unexpected(r.error());
        docs.push_back(*h);
    }
    // Drops the references to the stored documents; from here on the stages use the copies.
    handles.clear();
    return run_stages(stages, i, std::move(docs), ctx);
}

// Only a trailing $out gives a target. A pipeline that does not parse also yields nullopt, so the
// result does not tell it from one without $out; the error itself comes from run_pipeline, which
// parses again.
std::optional<std::string> out_target(const base::Document& pipeline) {
    auto stages = parse_pipeline(pipeline);
    if (!stages || stages->empty() || !stages->back().is<OutStage>()) return std::nullopt;
    return stages->back().as<OutStage>().collection;
}

namespace {

// Collects names in order of first appearance, without duplicates. Facets are followed
// recursively, so a $lookup inside a sub-pipeline is found too. A new stage type that reads
// another collection must be listed here for its collection to be reported.
void add_foreign(const StageList& stages, std::vector<std::string>& out) {
    auto add = [&](const std::string& name) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    for (const auto& st : stages) {
        if (st.is<LookupStage>()) add(st.as<LookupStage>().from);
        else if (st.is<GraphLookupStage>()) add(st.as<GraphLookupStage>().from);
        else if (st.is<ShortestPathStage>()) add(st.as<ShortestPathStage>().from);
        else if (st.is<FacetStage>())
            for (const auto& [name, sub] : st.as<FacetStage>().facets) add_foreign(sub, out);
    }
}

}  // namespace

// A pipeline that does not parse gives an empty list, the same as one that reads no other
// collection.
std::vector<std::string> foreign_collections(const base::Document& pipeline) {
    std::vector<std::string> out;
    auto stages = parse_pipeline(pipeline);
    if (stages) add_foreign(*stages, out);
    return out;
}

namespace {

// A plain unsigned decimal `_id` (optional '+', fits 64 bits).
std::optional<uint64_t> plain_id(const base::Document& d) {
    const auto* id = d.is_object() ? d.get("_id") : nullptr;
    if (!id) return std::nullopt;
    return read_unsigned_option(*id);
}

}  // namespace

// Builds the collection as it was at seq in two passes: live documents put back to their version
// of that time, then documents that have versions on record but were not met live. The latter come
// last, so the order of the view need not be that of the collection.
std::expected<DocList, EngineError> snapshot_view(Engine& engine, const std::string& collection, uint64_t seq) {
    auto store = existing_collection(engine, collection);
    if (!store) return std::unexpected(store.error());
    const auto& reg = engine.snapshot_versions();
    DocList view;
    std::unordered_set<uint64_t> remembered;
    if (*store) {
        auto live = btree_collection::find(***store, base::Document::object(), btree_collection::FindOptions{});
        if (!live) return std::unexpected(live.error());
        view.reserve(live->size());
        for (const auto& d : *live) {
            auto id = plain_id(*d);
            // Without a plain id, or without a version registry, there is nothing to look up and
            // the live document is taken as it stands.
            if (!id || !reg) {
                view.push_back(*d);
                continue;
            }
            remembered.insert(*id);
            // Three outcomes: no version on record means the live document already held at seq; a
            // version with a payload is the older content and replaces it; a version without a
            // payload means the document did not exist then, so it is left out.
            auto ver = snapshot::version_as_of(*reg, collection, *id, seq);
            if (!ver) {
                view.push_back(*d);
            } else if (ver->payload) {
                auto dec = doc_codec::decode(*ver->payload);
                // A recorded version that cannot be decoded fails the whole read, as leaving it
                // out would silently change the snapshot.
                if (!dec) return std::unexpected(dec.error());
                view.push_back(std::move(*dec));
            }
        }
    }
    if (reg) {
        for (uint64_t id : snapshot::versioned_document_ids(*reg, collection)) {
            // Settled in the first pass, including those found not to exist at seq. Without this
            // test a live document with an older version would enter the view twice.
            if (remembered.contains(id)) continue;
            auto ver = snapshot::version_as_of(*reg, collection, id, seq);
            // There is no live document to fall back on here, so an id without a version at seq is
            // left out, as is one whose version has no payload.
            if (ver && ver->payload) {
                auto dec = doc_codec::decode(*ver->payload);
                if (!dec) return std::unexpected(dec.error());
                view.push_back(std::move(*dec));
            }
        }
    }
    return view;
}

}  // namespace tavri::pipeline

namespace tavri {

// Filtered counterpart of snapshot_view. The indexes describe the present, so they supply a first
// set, and the version registry adds documents that changed or vanished since. If document 7 was
// open at seq and is closed now, a filter on open misses it in the first pass and finds its old
// version in the second.
std::expected<std::vector<base::Document>, EngineError> Engine::find_matching(uint64_t seq, std::string_view collection_name,
                                                                              const base::Document& filter) {
    using namespace tavri::pipeline;
    const std::string collection(collection_name);
    Engine& engine = *this;
    // Compiled before the collection is looked up, so a bad filter is an error even when the
    // collection does not exist. The compiled form then tests the old versions, which the live
    // find does not look at.
    auto compiled = Filter::compile(filter);
    if (!compiled) return std::unexpected(compiled.error());
    auto store = existing_collection(engine, collection);
    if (!store) return std::unexpected(store.error());
    const auto& reg = engine.snapshot_versions();
    DocList out;
    std::unordered_set<uint64_t> seen;
    // The document as of the pin, when it existed then and matches.
    auto decide = [&](uint64_t id, const base::Document& live) -> std::expected<void, EngineError> {
        // The filter is applied to the version valid at seq, not to the newer live content, so a
        // document that matches now but did not then is dropped here.
        auto ver = reg ? snapshot::version_as_of(*reg, collection, id, seq) : std::nullopt;
        if (!ver) {
            if (compiled->matches(live)) out.push_back(live);
            return {};
        }
        if (!ver->payload) return {};
        auto dec = doc_codec::decode(*ver->payload);
        if (!dec) return std::unexpected(dec.error());
        if (compiled->matches(*dec)) out.push_back(std::move(*dec));
        return {};
    };
    if (*store) {
        // The live documents that match now, found through the indexes.
        auto live = btree_collection::find(***store, filter, btree_collection::FindOptions{});
        if (!live) return std::unexpected(live.error());
        for (const auto& d : *live) {
            auto id = plain_id(*d);
            // seen holds the ids already decided, accepted or not, so that the registry pass below
            // does not decide them again.
            if (!id || !seen.insert(*id).second) continue;
            if (auto r = decide(*id, *d); !r) return std::unexpected(r.error());
        }
    }
    // Without a registry there are no older versions to consult, and the live matches are the
    // answer.
    if (!reg) return out;
    // Documents changed since the pin may have matched then without matching now.
    for (uint64_t id : snapshot::versioned_document_ids(*reg, collection)) {
        if (!seen.insert(id).second) continue;
        if (*store) {
            // Still live, but not among the present matches: decide settles it by its version at
            // seq. An id that is no longer live falls through and is judged by the registry alone.
            if (auto live = (**store)->get_document(id)) {
                if (auto r = decide(id, *live); !r) return std::unexpected(r.error());
                continue;
            }
        }
        auto ver = snapshot::version_as_of(*reg, collection, id, seq);
        if (!ver || !ver->payload) continue;
        auto dec = doc_codec::decode(*ver->payload);
        if (!dec) return std::unexpected(dec.error());
        if (compiled->matches(*dec)) out.push_back(std::move(*dec));
    }
    return out;
}

// Counts by building the full result, so time and memory grow with the matching documents even
// though just a number is returned.
std::expected<uint64_t, EngineError> Engine::count_in_snapshot(uint64_t seq, std::string_view collection,
                                                               const base::Document& filter) {
    auto found = find_matching(seq, collection, filter);
    if (!found) return std::unexpected(found.error());
    return found->size();
}

}  // namespace tavri

namespace tavri::snapshot {

// Runs a pipeline against the state at seq and, when it ends in $out, inserts the result into the
// target collection. run_stages passes over $out, so the write happens here, after the last stage
// has succeeded; a pipeline that fails writes nothing.
std::expected<std::vector<base::Document>, EngineError> aggregate_on_snapshot(Engine& engine, const std::string& collection,
                                                                             const base::Document& pipeline, uint64_t seq) {
    using namespace tavri::pipeline;
    auto stages = parse_pipeline(pipeline);
    if (!stages) return std::unexpected(stages.error());
    size_t head = !stages->empty() && (*stages)[0].is<MatchStage>() ? 1 : 0;
    std::optional<std::string> out;
    if (!stages->empty() && stages->back().is<OutStage>()) out = stages->back().as<OutStage>().collection;
    // Checked before the read, so a refused target costs no pipeline work.
    if (out && !out->empty() && (*out)[0] == '_')
        return std::unexpected(EngineError::invalid_pipeline("$out may not write into the system collection '" + *out + "'"));

    // A leading $match reads through the indexes, then the documents changed since the pin.
    auto view = head == 1 ? engine.find_matching(seq, collection, (*stages)[0].as<MatchStage>().filter)
                          : snapshot_view(engine, collection, seq);
    if (!view) return std::unexpected(view.error());
    DocList input = std::move(*view);
    // The sequence number in the context makes $lookup and the graph stages read their collections
    // at the same point as the main input. The touched set is null, so those reads are not
    // recorded.
    PipelineContext ctx{&engine, nullptr, seq};
    auto result = run_stages(*stages, head, std::move(input), ctx);
    if (!result) return std::unexpected(result.error());
    if (!out) return std::move(*result);

    auto target = engine.collection(*out);
    if (!target) return std::unexpected(target.error());
    for (const auto& d : *result) {
        // Inserting a copy leaves the result whole, so the caller still gets the documents with
        // the fields that are removed below.
        base::Document copy = d;
        if (copy.is_object()) {
            auto& m = copy.as_object().members();
            for (const char* key : {"_id", "_version"}) {
                for (size_t i = 0; i < m.size(); ++i) {
                    if (m[i].first == key) {
                        // Removes a member by moving the last one into its place: {_id, a,
                        // _version} becomes {_version, a} and, for the second key, {a}. The test
                        // for the last position avoids moving a member onto itself.
                        if (i + 1 != m.size()) m[i] = std::move(m.back());
                        m.pop_back();
                        break;
                    }
                }
            }
        }
        auto ins = btree_collection::insert_one(**target, std::move(copy));
        if (!ins) return std::unexpected(ins.error());
    }
    return std::move(*result);
}

}  // namespace tavri::snapshot
