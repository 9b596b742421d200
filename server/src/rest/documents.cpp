// Document endpoints of one collection: insert, find, count, update and delete, each after the
// collection's access decision for every document it touches.
#include "base/json.h"
#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"
#include "server/src/access/rule_check.h"
#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"
#include "src/storage/btree_storage.h"
#include "src/collection/update.h"

namespace tavri::server::rest {

namespace {

std::optional<ApiError> refusal(const rules::AccessDecision& d) {
    if (d.kind == rules::AccessDecision::Kind::Denied) return ApiError{403, "access denied"};
    if (d.kind == rules::AccessDecision::Kind::RateLimited) return ApiError{429, "rate limit exceeded"};
    return std::nullopt;
}

base::Document object_with(std::string key, base::Document v) {
    base::Document o = base::Document::object();
    o.set(std::move(key), std::move(v));
    return o;
}

}  // namespace

ApiResult find_from_query(std::string_view c, std::string_view query, const RestState& ctx) {
    base::Document filter = query_json(query, "q").value_or(base::Document::object());
    btree_collection::FindOptions options;
    options.skip = query_u64(query, "skip");
    options.limit = query_u64(query, "limit");
    if (auto sort = query_json(query, "sort"); sort && sort->is_object()) {
        std::vector<btree_collection::SortKey> keys;
        for (const auto& [field, dir] : sort->as_object()) {
            auto n = dir.is_number() ? dir.as_i64() : std::nullopt;
            keys.push_back({field, n && *n < 0});
        }
        options.sort = std::move(keys);
    }
    base::Document out = base::Document::array();
    // A lookup of one _id without options goes straight to the id: the same answer as the find,
    // without a scan of the collection.
    if (const base::Document* id = filter.is_object() && filter.size() == 1 ? filter.get("_id") : nullptr;
        id && id->is_number() && id->as_u64() && !options.skip && !options.limit && !options.sort) {
        auto store = ctx.engine->collection(c);
        if (!store) return std::unexpected(engine_error(store.error()));
        if (auto doc = (*store)->get_document(*id->as_u64())) out.push_back(*doc);
        return out;
    }
    auto docs = ctx.engine->find_json(c, filter, options);
    if (!docs) return std::unexpected(engine_error(docs.error()));
    for (auto& d : *docs) out.push_back(std::move(d));
    return out;
}

ApiResult insert_documents(std::string_view c, std::string_view body, const RestState& ctx, const RequestIdentity& who) {
    auto b = parse_json_body(body);
    if (!b) return b;
    if (!b->is_object()) return api_error(400, "missing 'doc' or 'docs'");
    if (const base::Document* doc = b->get("doc")) {
        if (auto r = refusal(rules::check_access(*ctx.engine, c, "create", who, nullptr, doc))) return std::unexpected(*r);
        auto id = ctx.engine->insert_one(c, *doc);
        if (!id) return std::unexpected(engine_error(id.error()));
        return object_with("id", base::Document::unsigned_integer(*id));
    }
    const base::Document* docs = b->get("docs");
    if (!docs || !docs->is_array()) return api_error(400, "missing 'doc' or 'docs'");
    for (const auto& d : docs->as_array())
        if (auto r = refusal(rules::check_access(*ctx.engine, c, "create", who, nullptr, &d))) return std::unexpected(*r);
    base::Document ids = base::Document::array();
    if (!docs->as_array().empty()) {
        auto got = ctx.engine->insert_many(c, docs->as_array());
        if (!got) return std::unexpected(engine_error(got.error()));
        for (uint64_t id : *got) ids.push_back(base::Document::unsigned_integer(id));
    }
    return object_with("ids", std::move(ids));
}

ApiResult find_documents(std::string_view c, std::string_view query, const RestState& ctx, const RequestIdentity& who) {
    auto read = rules::resolve_read_rule(*ctx.engine, c, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return api_error(403, "access denied");
    auto docs = find_from_query(c, query, ctx);
    if (!docs || read.kind != rules::ReadDecision::Kind::RowFilter) return docs;
    rules::retain_readable(docs->as_array(), read.rule, who);
    return docs;
}

ApiResult count_documents(std::string_view c, std::string_view query, const RestState& ctx, const RequestIdentity& who) {
    auto read = rules::resolve_read_rule(*ctx.engine, c, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return api_error(403, "access denied");
    base::Document filter = query_json(query, "q").value_or(base::Document::object());
    uint64_t n = 0;
    if (read.kind == rules::ReadDecision::Kind::Allowed) {
        auto got = ctx.engine->count(c, filter);
        if (!got) return std::unexpected(engine_error(got.error()));
        n = *got;
    } else {
        auto docs = ctx.engine->find_json(c, filter, btree_collection::FindOptions{});
        if (!docs) return std::unexpected(engine_error(docs.error()));
        rules::retain_readable(*docs, read.rule, who);
        n = docs->size();
    }
    return object_with("count", base::Document::unsigned_integer(n));
}

ApiResult update_documents(std::string_view c, std::string_view body, const RestState& ctx, const RequestIdentity& who) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* query = b->is_object() ? b->get("query") : nullptr;
    if (!query) return api_error(400, "missing 'query'");
    const base::Document* update = b->get("update");
    if (!update) return api_error(400, "missing 'update'");
    const base::Document* up = b->get("upsert");
    bool upsert = up && up->is_bool() && up->as_bool();
    auto matching = ctx.engine->find_json(c, *query, btree_collection::FindOptions{});
    if (!matching) return std::unexpected(engine_error(matching.error()));
    for (const auto& d : *matching)
        if (auto r = refusal(rules::check_access(*ctx.engine, c, "update", who, &d, nullptr))) return std::unexpected(*r);
    if (upsert && matching->empty()) {
        auto seed = update::build_upsert_document(*query, *update);
        if (!seed) return std::unexpected(engine_error(seed.error()));
        if (auto r = refusal(rules::check_access(*ctx.engine, c, "create", who, nullptr, &*seed))) return std::unexpected(*r);
    }
    const base::Document* one = b->get("one");
    bool multi = !(one && one->is_bool() && one->as_bool());
    auto res = ctx.engine->update(c, *query, *update, multi, upsert, std::nullopt);
    if (!res) return std::unexpected(engine_error(res.error()));
    base::Document out = object_with("modified", base::Document::unsigned_integer(res->modified));
    if (res->upserted_id) out.set("upserted", base::Document::unsigned_integer(*res->upserted_id));
    return out;
}

ApiResult delete_documents(std::string_view c, const http::Request& req, const RestState& ctx, const RequestIdentity& who) {
    base::Document query;
    if (!req.body.empty()) {
        auto b = parse_json_body(req.body);
        if (!b) return b;
        const base::Document* q = b->is_object() ? b->get("query") : nullptr;
        if (!q) return api_error(400, "missing 'query'");
        query = *q;
    } else if (auto raw = query_raw(req.query, "q")) {
        // A filter that does not read must not widen into "delete everything".
        auto q = query_json(req.query, "q");
        if (!q) return api_error(400, "invalid JSON in 'q'");
        query = std::move(*q);
    } else {
        query = base::Document::object();
    }
    auto matching = ctx.engine->find_json(c, query, btree_collection::FindOptions{});
    if (!matching) return std::unexpected(engine_error(matching.error()));
    for (const auto& d : *matching)
        if (auto r = refusal(rules::check_access(*ctx.engine, c, "delete", who, &d, nullptr))) return std::unexpected(*r);
    auto n = ctx.engine->delete_matching(c, query, std::nullopt);
    if (!n) return std::unexpected(engine_error(n.error()));
    return object_with("deleted", base::Document::unsigned_integer(*n));
}

}  // namespace tavri::server::rest
