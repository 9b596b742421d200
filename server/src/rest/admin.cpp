// Collection administration, indexes, full-text search, aggregation and the stored-object search.
#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"
#include "server/src/access/rule_check.h"
#include "server/src/access/read_gate.h"
#include "src/storage/btree_storage.h"
#include "src/engine/engine.h"
#include "src/index/index_persist.h"

namespace tavri::server::rest {

namespace {

base::Document pair_object(std::string k1, base::Document v1, std::string k2, base::Document v2) {
    base::Document o = base::Document::object();
    o.set(std::move(k1), std::move(v1));
    o.set(std::move(k2), std::move(v2));
    return o;
}

base::Document string_doc(std::string_view s) { return base::Document::string(std::string(s)); }

// The search limit of a body: a non-negative integer, else `def`; then capped.
uint64_t search_limit(const base::Document& body, uint64_t def, uint64_t cap) {
    return std::min(unsigned_number(body.get("limit")).value_or(def), cap);
}

struct Highlight {
    bool on = false;
    uint64_t chars = 80, snippets = 3;
};

Highlight highlight_of(const base::Document& body) {
    const base::Document* h = body.get("highlight");
    Highlight out;
    if (!h) return out;
    if (h->is_bool()) {
        out.on = h->as_bool();
    } else if (h->is_object()) {
        out.on = true;
        out.chars = unsigned_number(h->get("snippet_chars")).value_or(80);
        out.snippets = unsigned_number(h->get("max_snippets")).value_or(3);
    }
    return out;
}

}  // namespace

ApiResult create_collection(std::string_view body, const RestState& ctx) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* name = b->is_object() ? b->get("name") : nullptr;
    if (!name || !name->is_string()) return api_error(400, "missing 'name'");
    const base::Document* options = b->get("options");
    std::expected<void, EngineError> made;
    if (!options || options->is_null()) {
        made = ctx.engine->create_collection(name->as_string());
    } else {
        auto opts = StorageOptions::from_json(*options);
        if (!opts) return api_error(400, "invalid 'options'");
        made = ctx.engine->create_collection_with_options(name->as_string(), *opts);
    }
    if (!made) {
        // Only an existing collection is reported as one; other refusals keep their own text.
        if (made.error().kind() == EngineError::Kind::CollectionAlreadyExists) return api_error(409, "collection already exists");
        if (made.error().kind() == EngineError::Kind::CollectionLimitExceeded) return std::unexpected(engine_error(made.error()));
        if (made.error().kind() == EngineError::Kind::InvalidQuery) return api_error(400, made.error().message());
        return std::unexpected(engine_error(made.error()));
    }
    base::Document o = base::Document::object();
    o.set("created", *name);
    return o;
}

ApiResult list_collections(const RestState& ctx) {
    base::Document names = base::Document::array();
    for (auto& n : ctx.engine->list_collection_names()) names.push_back(base::Document::string(std::move(n)));
    base::Document o = base::Document::object();
    o.set("collections", std::move(names));
    return o;
}

ApiResult drop_collection(std::string_view c, const RestState& ctx) {
    if (!ctx.engine->drop_collection(c)) return api_error(404, "collection not found");
    base::Document o = base::Document::object();
    o.set("dropped", string_doc(c));
    return o;
}

ApiResult list_indexes(std::string_view c, const RestState& ctx) {
    auto infos = ctx.engine->list_indexes(c);
    if (!infos) return std::unexpected(engine_error(infos.error()));
    base::Document out = base::Document::array();
    for (const auto& i : *infos) out.push_back(i.to_json());
    return out;
}

ApiResult create_index(std::string_view c, std::string_view body, const RestState& ctx) {
    auto b = parse_json_body(body);
    if (!b) return b;
    if (!b->is_object()) return api_error(400, "missing 'field'");
    std::string kind = "field";
    if (const base::Document* t = b->get("type"); t && t->is_string()) {
        kind = t->as_string();
        if (kind != "field" && kind != "unique" && kind != "ttl" && kind != "geo" && kind != "composite")
            return api_error(400, "unknown index type");
    }
    if (kind == "composite") {
        const base::Document* fields = b->get("fields");
        if (!fields || !fields->is_array()) return api_error(400, "missing 'fields' array");
        std::vector<std::string> names;
        for (const auto& f : fields->as_array())
            if (f.is_string()) names.push_back(f.as_string());
        auto made = ctx.engine->create_composite_index(c, names);
        if (!made) return std::unexpected(engine_error(made.error()));
        return pair_object("created", string_doc(*made), "type", string_doc("composite"));
    }
    const base::Document* field = b->get("field");
    if (!field || !field->is_string()) return api_error(400, "missing 'field'");
    const std::string& f = field->as_string();
    std::expected<void, EngineError> made;
    std::string created = f;
    if (kind == "field") {
        made = ctx.engine->create_index(c, f);
    } else if (kind == "unique") {
        made = ctx.engine->create_unique_index(c, f);
    } else if (kind == "geo") {
        made = ctx.engine->create_geo_index(c, f);
    } else {
        auto secs = unsigned_number(b->get("expireAfterSeconds"));
        if (!secs) return api_error(400, "missing 'expireAfterSeconds'");
        made = ctx.engine->create_ttl_index(c, f, *secs);
        created += "_ttl";
    }
    if (!made) return std::unexpected(engine_error(made.error()));
    return pair_object("created", string_doc(created), "type", string_doc(kind));
}

ApiResult drop_index(std::string_view c, std::string_view name, const RestState& ctx) {
    if (auto r = ctx.engine->drop_index(c, name); !r) return std::unexpected(engine_error(r.error()));
    base::Document o = base::Document::object();
    o.set("dropped", string_doc(name));
    return o;
}

ApiResult create_text_index(std::string_view c, std::string_view body, const RestState& ctx) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* fields = b->is_object() ? b->get("fields") : nullptr;
    if (!fields || !fields->is_array()) return api_error(400, "missing 'fields' array");
    std::vector<std::string> names;
    base::Document used = base::Document::array();
    for (const auto& f : fields->as_array()) {
        if (!f.is_string()) continue;
        names.push_back(f.as_string());
        used.push_back(f);
    }
    if (names.empty()) return api_error(400, "'fields' must list at least one field");
    if (auto r = ctx.engine->create_text_index(c, names); !r) return std::unexpected(engine_error(r.error()));
    return pair_object("created", std::move(used), "type", string_doc("text"));
}

ApiResult text_search(std::string_view c, std::string_view body, const RestState& ctx, const RequestIdentity& who) {
    auto read = rules::resolve_read_rule(*ctx.engine, c, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return api_error(403, "access denied: read on this collection is not allowed");
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* q = b->is_object() ? b->get("query") : nullptr;
    if (!q || !q->is_string()) return api_error(400, "missing 'query'");
    uint64_t limit = search_limit(*b, 20, 500);
    Highlight h = highlight_of(*b);
    auto hits = h.on ? ctx.engine->text_search_highlighted(c, q->as_string(), limit, h.chars, h.snippets)
                     : ctx.engine->text_search(c, q->as_string(), limit);
    if (!hits) {
        if (hits.error().kind() == EngineError::Kind::InvalidQuery &&
            hits.error().message().find("no text index") != std::string::npos)
            return api_error(400, "no text index on this collection \u2014 build one with POST /api/{collection}/text_index");
        return std::unexpected(engine_error(hits.error()));
    }
    if (read.kind == rules::ReadDecision::Kind::RowFilter) rules::retain_readable(*hits, read.rule, who);
    return array_of(std::move(*hits));
}

ApiResult aggregate(std::string_view c, std::string_view body, const RestState& ctx, const RequestIdentity& who) {
    auto read = rules::resolve_read_rule(*ctx.engine, c, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return api_error(403, "access denied: read on this collection is not allowed");
    if (read.kind == rules::ReadDecision::Kind::RowFilter)
        return api_error(403, "access denied: this collection has a row-level read rule, so it cannot be aggregated with this key");
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* pipeline = b->is_object() ? b->get("pipeline") : nullptr;
    if (!pipeline) return api_error(400, "missing 'pipeline'");
    if (auto refused = rules::pipeline_refusal(*ctx.engine, *pipeline, who)) return std::unexpected(*refused);
    auto out = ctx.engine->aggregate(c, *pipeline);
    if (!out) return std::unexpected(engine_error(out.error()));
    return array_of(std::move(*out));
}

ApiResult search_objects(std::string_view body, const RestState& ctx, const RequestIdentity& who) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* bucket = b->is_object() ? b->get("bucket") : nullptr;
    if (!bucket || !bucket->is_string()) return api_error(400, "missing 'bucket' (search is per bucket, so its read rule applies)");
    const base::Document* q = b->get("query");
    if (!q || !q->is_string()) return api_error(400, "missing 'query'");
    uint64_t limit = search_limit(*b, 20, 200);
    auto read = rules::resolve_read_rule(*ctx.engine, bucket->as_string(), who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return api_error(403, "access denied: read on this object is not allowed");
    if (read.kind == rules::ReadDecision::Kind::RowFilter)
        return api_error(403, "access denied: a row-level read rule cannot be applied to this engine, so the read is refused");
    Highlight h = highlight_of(*b);
    std::optional<std::string> in_bucket(bucket->as_string());
    auto hits = h.on ? ctx.engine->search_objects_highlighted(in_bucket, q->as_string(), limit, h.chars, h.snippets)
                     : ctx.engine->search_objects(in_bucket, q->as_string(), limit);
    return array_of(std::move(hits));
}

}  // namespace tavri::server::rest
