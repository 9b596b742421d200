// Collection administration, indexes, full-text search, aggregation and the stored-object search:
// each reads its request and hands it to the access layer, which decides it for the caller
// before the engine runs it.
#include "server/src/access/admin_collections.h"
#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"

namespace tavri::server::rest {

namespace {

namespace admin = access::rest_admin;

// Builds the two-key replies of the index routes. Everything is taken by value and moved in, so a
// caller that still needs a document afterwards has to pass a copy.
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

// Reads "highlight" in two forms: a plain boolean, which leaves the sizes at the defaults of
// Highlight, or an object, which turns highlighting on by its mere presence. A value of another
// type is ignored, as if the key were absent.
admin::Highlight highlight_of(const base::Document& body) {
    const base::Document* h = body.get("highlight");
    admin::Highlight out;
    if (!h) return out;
    if (h->is_bool()) {
        out.on = h->as_bool();
    } else if (h->is_object()) {
        out.on = true;
        // Each size falls back on its own, so {"max_snippets": 5} gives 80 characters and 5
        // snippets. No upper bound is applied here.
        out.chars = unsigned_number(h->get("snippet_chars")).value_or(80);
        out.snippets = unsigned_number(h->get("max_snippets")).value_or(3);
    }
    return out;
}

// Wraps a stop of the access layer as the error arm, so that any handler returning ApiResult can
// return it directly.
std::unexpected<ApiError> stopped(const access::RestStop& stop) { return std::unexpected(stop_error(stop)); }

}  // namespace

ApiResult create_collection(std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    // A body that is valid JSON but not an object takes the same path as a missing name, because
    // get is only called on an object.
    const base::Document* name = b->is_object() ? b->get("name") : nullptr;
    if (!name || !name->is_string()) return api_error(400, "missing 'name'");
    // "options" is optional: the pointer is handed on as it is, null when the key is absent.
    auto made = admin::create_collection(caller, *ctx.engine, name->as_string(), b->get("options"));
    if (!made) {
        // An empty engine member means that the access layer itself stopped the request, and its
        // own status and text are kept. This test has to come before the dereference below.
        if (!made.error().engine) return stopped(made.error());
        // Only an existing collection is reported as one; other refusals keep their own text.
        const EngineError& e = *made.error().engine;
        if (e.kind() == EngineError::Kind::CollectionAlreadyExists) return api_error(409, "collection already exists");
        if (e.kind() == EngineError::Kind::InvalidQuery) return api_error(400, e.message());
        return std::unexpected(engine_error(e));
    }
    base::Document o = base::Document::object();
    // name points into b, which lives until the handler returns; the reply repeats the name as it
    // was sent.
    o.set("created", *name);
    return o;
}

ApiResult list_collections(const RestState& ctx, const access::Caller& caller) {
    auto got = admin::collection_names(caller, *ctx.engine);
    if (!got) return stopped(got.error());
    base::Document names = base::Document::array();
    // The names are moved out of the result, which is not read again after this loop.
    for (auto& n : *got) names.push_back(base::Document::string(std::move(n)));
    base::Document o = base::Document::object();
    o.set("collections", std::move(names));
    return o;
}

// A refusal by the access layer keeps its own reply, while a drop that the engine turned down is
// answered as 404 with a fixed text.
ApiResult drop_collection(std::string_view c, const RestState& ctx, const access::Caller& caller) {
    auto dropped = admin::drop_collection(caller, *ctx.engine, c);
    if (!dropped) {
        if (!dropped.error().engine) return stopped(dropped.error());
        return api_error(404, "collection not found");
    }
    base::Document o = base::Document::object();
    o.set("dropped", string_doc(c));
    return o;
}

ApiResult list_indexes(std::string_view c, const RestState& ctx, const access::Caller& caller) {
    auto infos = admin::list_indexes(caller, *ctx.engine, c);
    if (!infos) return stopped(infos.error());
    return array_of(std::move(*infos));
}

// Fills an IndexSpec from the body according to "type". Composite indexes read the "fields" array,
// and the other kinds read a single "field", with ttl needing "expireAfterSeconds" as well. The
// spec is complete before the access layer sees it, so a malformed request is answered 400 without
// reaching it.
ApiResult create_index(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    if (!b->is_object()) return api_error(400, "missing 'field'");
    using K = admin::IndexSpec::Kind;
    admin::IndexSpec spec;
    // Used for the reply when "type" is absent or not a string. In that case spec.kind keeps the
    // default of IndexSpec, so that default and this word have to name the same kind.
    std::string kind = "field";
    if (const base::Document* t = b->get("type"); t && t->is_string()) {
        kind = t->as_string();
        // The comparison is exact and case-sensitive: "ttl" is accepted, "TTL" is answered with
        // 400. A new kind needs a branch here and, if it takes other keys, one in the reading
        // below.
        if (kind == "field") spec.kind = K::Field;
        else if (kind == "unique") spec.kind = K::Unique;
        else if (kind == "ttl") spec.kind = K::Ttl;
        else if (kind == "geo") spec.kind = K::Geo;
        else if (kind == "composite") spec.kind = K::Composite;
        else return api_error(400, "unknown index type");
    }
    if (spec.kind == K::Composite) {
        const base::Document* fields = b->get("fields");
        if (!fields || !fields->is_array()) return api_error(400, "missing 'fields' array");
        // Entries that are not strings are skipped, so ["a", 5, "b"] indexes a and b, in the order
        // given.
        for (const auto& f : fields->as_array())
            if (f.is_string()) spec.fields.push_back(f.as_string());
    } else {
        const base::Document* field = b->get("field");
        if (!field || !field->is_string()) return api_error(400, "missing 'field'");
        spec.field = field->as_string();
        if (spec.kind == K::Ttl) {
            // Read for ttl only; the other kinds ignore the key. A negative or non-numeric value
            // is reported as missing.
            auto secs = unsigned_number(b->get("expireAfterSeconds"));
            if (!secs) return api_error(400, "missing 'expireAfterSeconds'");
            spec.expire_after_seconds = *secs;
        }
    }
    auto made = admin::create_index(caller, *ctx.engine, c, spec);
    if (!made) return stopped(made.error());
    // "created" carries the name that the access layer returned, not one taken from the request.
    return pair_object("created", string_doc(*made), "type", string_doc(kind));
}

ApiResult drop_index(std::string_view c, std::string_view name, const RestState& ctx, const access::Caller& caller) {
    if (auto r = admin::drop_index(caller, *ctx.engine, c, name); !r) return stopped(r.error());
    base::Document o = base::Document::object();
    o.set("dropped", string_doc(name));
    return o;
}

ApiResult create_text_index(std::string_view c, std::string_view body, const RestState& ctx,
                            const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* fields = b->is_object() ? b->get("fields") : nullptr;
    if (!fields || !fields->is_array()) return api_error(400, "missing 'fields' array");
    std::vector<std::string> names;
    // Mirrors names as JSON for the reply, so the client sees which fields were really used:
    // ["title", 7] creates the index on title and answers ["title"].
    base::Document used = base::Document::array();
    for (const auto& f : fields->as_array()) {
        if (!f.is_string()) continue;
        names.push_back(f.as_string());
        used.push_back(f);
    }
    // Checked after the filtering, so a list such as [7] is refused just like an empty one.
    if (names.empty()) return api_error(400, "'fields' must list at least one field");
    if (auto r = admin::create_text_index(caller, *ctx.engine, c, names); !r) return stopped(r.error());
    return pair_object("created", std::move(used), "type", string_doc("text"));
}

ApiResult text_search(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* q = b->is_object() ? b->get("query") : nullptr;
    // Past this check b is known to be an object, since q could not be set otherwise; search_limit
    // and highlight_of rely on that when they call get on it.
    if (!q || !q->is_string()) return api_error(400, "missing 'query'");
    auto hits = admin::text_search(caller, *ctx.engine, c, q->as_string(), search_limit(*b, 20, 500), highlight_of(*b));
    if (!hits) {
        const auto& e = hits.error().engine;
        // The engine has no separate kind for this case, so it is recognised by a phrase in its
        // message. If the engine's wording changes, this branch stops matching and the general
        // reply below is sent instead.
        if (e && e->kind() == EngineError::Kind::InvalidQuery && e->message().find("no text index") != std::string::npos)
            return api_error(400, "no text index on this collection \u2014 build one with POST /api/{collection}/text_index");
        return stopped(hits.error());
    }
    return array_of(std::move(*hits));
}

ApiResult aggregate(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    // Only the presence of the pipeline is checked here; a value of any JSON type is passed on to
    // the access layer.
    const base::Document* pipeline = b->is_object() ? b->get("pipeline") : nullptr;
    if (!pipeline) return api_error(400, "missing 'pipeline'");
    auto out = admin::aggregate(caller, *ctx.engine, c, *pipeline);
    if (!out) return stopped(out.error());
    return array_of(std::move(*out));
}

ApiResult search_objects(std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* bucket = b->is_object() ? b->get("bucket") : nullptr;
    if (!bucket || !bucket->is_string()) return api_error(400, "missing 'bucket' (search is per bucket, so its read rule applies)");
    // get is called without another is_object test because a non-null bucket already proves that
    // the body is an object.
    const base::Document* q = b->get("query");
    if (!q || !q->is_string()) return api_error(400, "missing 'query'");
    // Same default of 20 as the text search but a lower cap: "limit": 300 gives 200 here and 300
    // there.
    auto hits = admin::search_objects(caller, *ctx.engine, bucket->as_string(), q->as_string(), search_limit(*b, 20, 200),
                                      highlight_of(*b));
    if (!hits) return stopped(hits.error());
    return array_of(std::move(*hits));
}

}  // namespace tavri::server::rest
