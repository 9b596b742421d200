/*
 * Takes each request through the same steps: a decision for the caller, then the engine call, then
 * the engine's error or value turned into a RestOutcome. The engine calls are not told who the
 * caller is, so the decision has to come before them. Where a yes or no is enough, rest_refusal
 * supplies the stop to hand on; text search and aggregation keep the Decision itself, because a
 * row filter changes what they may answer. No state is kept between calls.
 */
#include "server/src/access/admin_collections.h"

#include "server/src/access/read_gate.h"
#include "server/src/access/rule_check.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"
#include "doc/storage/btree_storage.h"

namespace tavri::server::access::rest_admin {

namespace {

// Serves the engine calls that yield nothing but success or an error. The error is moved out, so
// `r` is spent after the failing branch.
RestOutcome<void> admin_done(std::expected<void, EngineError> r) {
    if (!r) return rest_stop(std::move(r.error()));
    return {};
}

}  // namespace

RestOutcome<void> create_collection(const Caller& caller, Engine& engine, std::string_view name,
                                    const base::Document* options) {
    if (auto stop = rest_refusal(caller, engine, Object::Collection, name, Operation::Insert))
        return std::unexpected(std::move(*stop));
    // A missing pointer and a JSON null both lead to the plain create. An empty object is not null
    // and goes through StorageOptions::from_json like any other value.
    if (!options || options->is_null()) return admin_done(engine.create_collection(name));
    auto opts = StorageOptions::from_json(*options);
    // Options that from_json rejects are answered with a 400 before the engine has made anything.
    if (!opts) return rest_stop(refused(400, "invalid 'options'"));
    return admin_done(engine.create_collection_with_options(name, *opts));
}

RestOutcome<std::vector<std::string>> collection_names(const Caller& caller, Engine& engine) {
    // Listing is decided once on the database, hence the empty object name; the names are not
    // filtered collection by collection.
    if (auto stop = rest_refusal(caller, engine, Object::Database, "", Operation::Read))
        return std::unexpected(std::move(*stop));
    return engine.list_collection_names();
}

RestOutcome<void> drop_collection(const Caller& caller, Engine& engine, std::string_view name) {
    if (auto stop = rest_refusal(caller, engine, Object::Collection, name, Operation::Drop))
        return std::unexpected(std::move(*stop));
    return admin_done(engine.drop_collection(name));
}

RestOutcome<std::vector<base::Document>> list_indexes(const Caller& caller, Engine& engine, std::string_view collection) {
    if (auto stop = rest_refusal(caller, engine, Object::Collection, collection, Operation::Read))
        return std::unexpected(std::move(*stop));
    auto infos = engine.list_indexes(collection);
    if (!infos) return rest_stop(std::move(infos.error()));
    std::vector<base::Document> out;
    out.reserve(infos->size());
    for (const auto& i : *infos) out.push_back(i.to_json());
    return out;
}

RestOutcome<std::string> create_index(const Caller& caller, Engine& engine, std::string_view collection,
                                      const IndexSpec& spec) {
    if (auto stop = rest_refusal(caller, engine, Object::Collection, collection, Operation::Index))
        return std::unexpected(std::move(*stop));
    using K = IndexSpec::Kind;
    // Composite leaves early because it reads `fields` instead of `field`, and its name comes from
    // the engine, not from the request.
    if (spec.kind == K::Composite) {
        auto made = engine.create_composite_index(collection, spec.fields);
        if (!made) return rest_stop(std::move(made.error()));
        return std::move(*made);
    }
    // A default-built expected<void> holds success, so each kind that reaches the switch must
    // assign `made`. A new kind without an assignment would be reported as created although the
    // engine was never called.
    std::expected<void, EngineError> made;
    std::string created = spec.field;
    switch (spec.kind) {
        case K::Field: made = engine.create_index(collection, spec.field); break;
        case K::Unique: made = engine.create_unique_index(collection, spec.field); break;
        case K::Geo: made = engine.create_geo_index(collection, spec.field); break;
        case K::Ttl:
            made = engine.create_ttl_index(collection, spec.field, spec.expire_after_seconds);
            // The suffix is only added to the reported name: for field `seen` the engine is given
            // `seen` and the client is told `seen_ttl`.
            created += "_ttl";
            break;
        case K::Composite: break;
    }
    if (!made) return rest_stop(std::move(made.error()));
    return created;
}

RestOutcome<void> drop_index(const Caller& caller, Engine& engine, std::string_view collection, std::string_view name) {
    // Dropping an index asks for Operation::Index, the same right that makes one, and not for
    // Operation::Drop, which is kept for the collection itself.
    if (auto stop = rest_refusal(caller, engine, Object::Collection, collection, Operation::Index))
        return std::unexpected(std::move(*stop));
    return admin_done(engine.drop_index(collection, name));
}

RestOutcome<void> create_text_index(const Caller& caller, Engine& engine, std::string_view collection,
                                    const std::vector<std::string>& fields) {
    if (auto stop = rest_refusal(caller, engine, Object::Collection, collection, Operation::Index))
        return std::unexpected(std::move(*stop));
    return admin_done(engine.create_text_index(collection, fields));
}

RestOutcome<std::vector<base::Document>> text_search(const Caller& caller, Engine& engine, std::string_view collection,
                                                     std::string_view query, uint64_t limit, const Highlight& highlight) {
    // The decision outlives the refusal check, since its kind and its rule are needed again once
    // the hits are in.
    Decision read = decide(caller, &engine, Object::Collection, collection, Operation::Read);
    if (read.refused()) return rest_stop(std::move(read));
    // `limit` goes to the engine before a row rule is applied, so a filtered answer can be
    // shorter: with a limit of 10 and a rule that admits 4 of the 10 hits, 4 are returned.
    auto hits = highlight.on
                    ? engine.text_search_highlighted(collection, query, limit, highlight.chars, highlight.snippets)
                    : engine.text_search(collection, query, limit);
    if (!hits) return rest_stop(std::move(hits.error()));
    // Under a row-level rule only the hits it admits leave the engine.
    if (read.kind == Decision::Kind::RowFilter) rules::retain_readable(*hits, read.rule, caller.identity());
    return std::move(*hits);
}

RestOutcome<std::vector<base::Document>> aggregate(const Caller& caller, Engine& engine, std::string_view collection,
                                                   const base::Document& pipeline) {
    Decision read = decide(caller, &engine, Object::Collection, collection, Operation::Read);
    if (read.refused()) return rest_stop(std::move(read));
    // A stage's output is not the collection's documents, so a row rule cannot be applied to it.
    if (read.kind == Decision::Kind::RowFilter)
        return rest_stop(refused(
            403, "access denied: this collection has a row-level read rule, so it cannot be aggregated with this key"));
    // The decision above covers only `collection`, so the pipeline gets a check of its own before
    // it runs. The status and text of that refusal pass through unchanged.
    if (auto stop = rules::pipeline_refusal(engine, pipeline, caller.identity()))
        return rest_stop(refused(stop->status, std::move(stop->message)));
    auto out = engine.aggregate(collection, pipeline);
    if (!out) return rest_stop(std::move(out.error()));
    return std::move(*out);
}

RestOutcome<std::vector<base::Document>> search_objects(const Caller& caller, Engine& engine, std::string_view bucket,
                                                        std::string_view query, uint64_t limit,
                                                        const Highlight& highlight) {
    // The object index cannot apply a rule per object: the bucket is read whole or not at all.
    Decision read = decide_whole(caller, &engine, Object::Bucket, bucket, Operation::Read);
    if (read.refused()) return rest_stop(std::move(read));
    // The optional is always filled with the bucket just decided; both searches get it as their
    // scope.
    std::optional<std::string> in_bucket{std::string(bucket)};
    if (highlight.on)
        return engine.search_objects_highlighted(in_bucket, query, limit, highlight.chars, highlight.snippets);
    return engine.search_objects(in_bucket, query, limit);
}

}  // namespace tavri::server::access::rest_admin
