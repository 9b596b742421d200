// Document endpoints of one collection: insert, find, count, update and delete, run through the
// access layer's document operations, which decide the request and every document it touches.
#include "server/src/access/documents.h"
#include "base/json.h"
#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"

namespace tavri::server::rest {

namespace {

namespace docs = access::documents;

// Maps a failure of the document operations to a reply. Only Refused carries its own status and
// text; Denied and RateLimited get fixed ones.
ApiError failure(const docs::Failure& f) {
    switch (f.kind) {
        case docs::Failure::Kind::Refused:
            return ApiError{f.decision.status, f.decision.text};
        case docs::Failure::Kind::Denied:
            return ApiError{403, "access denied"};
        case docs::Failure::Kind::RateLimited:
            return ApiError{429, "rate limit exceeded"};
        case docs::Failure::Kind::Engine:
            break;
    }
    // Reached for Kind::Engine only among the listed kinds, and that kind must come with its
    // engine error set, because it is dereferenced without a test.
    return engine_error(*f.engine);
}

base::Document object_with(std::string key, base::Document v) {
    base::Document o = base::Document::object();
    o.set(std::move(key), std::move(v));
    return o;
}

}  // namespace

ApiResult insert_documents(std::string_view c, std::string_view body, const RestState& ctx,
                           const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    if (!b->is_object()) return api_error(400, "missing 'doc' or 'docs'");
    // "doc" wins when both keys are present, and "docs" is then ignored. The reply differs as
    // well: one insert answers {"id": 7}, several answer {"ids": [7, 8]}.
    if (const base::Document* doc = b->get("doc")) {
        auto id = docs::insert_one(caller, *ctx.engine, c, *doc);
        if (!id) return std::unexpected(failure(id.error()));
        return object_with("id", base::Document::unsigned_integer(*id));
    }
    const base::Document* many = b->get("docs");
    if (!many || !many->is_array()) return api_error(400, "missing 'doc' or 'docs'");
    auto got = docs::insert_many(caller, *ctx.engine, c, many->as_array());
    if (!got) return std::unexpected(failure(got.error()));
    base::Document ids = base::Document::array();
    // The ids keep the order in which insert_many returned them.
    for (uint64_t id : *got) ids.push_back(base::Document::unsigned_integer(id));
    return object_with("ids", std::move(ids));
}

ApiResult find_documents(std::string_view c, std::string_view query, const RestState& ctx,
                         const access::Caller& caller) {
    // A missing or unreadable "q" becomes the empty filter. That leniency is kept to reading;
    // delete_documents refuses a filter it cannot read.
    base::Document filter = query_json(query, "q").value_or(base::Document::object());
    docs::FindPage page;
    page.skip = query_u64(query, "skip");
    page.limit = query_u64(query, "limit");
    if (auto sort = query_json(query, "sort"); sort && sort->is_object()) {
        for (const auto& [field, dir] : sort->as_object()) {
            // Only a negative number sets the flag: {"age": -1, "name": 1} gives (age, true) and
            // (name, false). A direction that is not a number counts like 1 and raises no error.
            auto n = dir.is_number() ? dir.as_i64() : std::nullopt;
            page.sort.emplace_back(field, n && *n < 0);
        }
    }
    auto found = docs::find(caller, *ctx.engine, c, filter, page);
    if (!found) return std::unexpected(failure(found.error()));
    return array_of(std::move(*found));
}

ApiResult count_documents(std::string_view c, std::string_view query, const RestState& ctx,
                          const access::Caller& caller) {
    // Falls back in the same way as find_documents, so both see the same filter for the same query
    // string.
    base::Document filter = query_json(query, "q").value_or(base::Document::object());
    auto n = docs::count(caller, *ctx.engine, c, filter);
    if (!n) return std::unexpected(failure(n.error()));
    return object_with("count", base::Document::unsigned_integer(*n));
}

ApiResult update_documents(std::string_view c, std::string_view body, const RestState& ctx,
                           const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* query = b->is_object() ? b->get("query") : nullptr;
    if (!query) return api_error(400, "missing 'query'");
    const base::Document* update = b->get("update");
    if (!update) return api_error(400, "missing 'update'");
    const base::Document* up = b->get("upsert");
    // Only a JSON true switches upsert on; 1 or "true" leave it off.
    bool upsert = up && up->is_bool() && up->as_bool();
    const base::Document* one = b->get("one");
    // Updating every match is the default, and "one": true limits it to a single document. Any
    // other value of "one" keeps the default.
    bool multi = !(one && one->is_bool() && one->as_bool());
    auto res = docs::update(caller, *ctx.engine, c, *query, *update, multi, upsert);
    if (!res) return std::unexpected(failure(res.error()));
    base::Document out = object_with("modified", base::Document::unsigned_integer(res->modified));
    // The key is present only when a document was really inserted, so a client can tell an upsert
    // from an update that matched nothing.
    if (res->upserted_id) out.set("upserted", base::Document::unsigned_integer(*res->upserted_id));
    return out;
}

// Takes the whole request because the filter may come from two places. A non-empty body has
// priority and must contain "query"; "q" in the query string is looked at only when the body is
// empty.
ApiResult delete_documents(std::string_view c, const http::Request& req, const RestState& ctx,
                           const access::Caller& caller) {
    base::Document query;
    if (!req.body.empty()) {
        auto b = parse_json_body(req.body);
        if (!b) return b;
        const base::Document* q = b->is_object() ? b->get("query") : nullptr;
        if (!q) return api_error(400, "missing 'query'");
        // Copied, because q points into b, which is destroyed at the end of this block while query
        // is used after it.
        query = *q;
    } else if (auto raw = query_raw(req.query, "q")) {
        // A filter that does not read must not widen into "delete everything".
        auto q = query_json(req.query, "q");
        if (!q) return api_error(400, "invalid JSON in 'q'");
        query = std::move(*q);
    } else {
        // Neither a body nor "q" was sent, so the filter is empty, the same value that find and
        // count use for a request without one.
        query = base::Document::object();
    }
    auto n = docs::remove(caller, *ctx.engine, c, query);
    if (!n) return std::unexpected(failure(n.error()));
    return object_with("deleted", base::Document::unsigned_integer(*n));
}

}  // namespace tavri::server::rest
