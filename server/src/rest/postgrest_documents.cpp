#include "server/src/rest/postgrest_documents.h"

#include <algorithm>

#include "base/json.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_prefer.h"
#include "server/src/rest/postgrest_query.h"
#include "server/src/rest/postgrest_select.h"
#include "server/src/rest/reply.h"
#include "server/src/access/rule_check.h"
#include "server/src/access/expression.h"
#include "src/collection/btree_collection.h"
#include "src/collection/update.h"
#include "src/common/engine_error.h"
#include "src/engine/engine.h"
#include "src/storage/btree_storage.h"

namespace tavri::server::postgrest {

namespace {

using Docs = std::vector<base::Document>;

http::Response database_error() { return error_reply(500, "database error"); }

std::optional<std::string_view> raw_query(const http::Request& req) {
    if (req.query.empty()) return std::nullopt;
    return std::string_view(req.query);
}

base::Document one_field_document(std::string key, base::Document value) {
    base::Object o;
    o.push_back_unchecked(std::move(key), std::move(value));
    return base::Document(std::move(o));
}

base::Document in_filter(std::string field, base::Array values) {
    return one_field_document(std::move(field), one_field_document("$in", base::Document(std::move(values))));
}

// The request's filter narrowed to the documents whose access was checked, so a document that
// comes to match between the check and the write is never written unchecked.
base::Document checked_filter(const base::Document& filter, const Docs& checked) {
    base::Array ids;
    for (const auto& d : checked)
        if (const base::Document* id = d.get("_id")) ids.push_back(*id);
    base::Array both;
    both.push_back(filter);
    both.push_back(in_filter("_id", std::move(ids)));
    return one_field_document("$and", base::Document(std::move(both)));
}

btree_collection::FindOptions sorted_by(const ParsedQuery& q) {
    btree_collection::FindOptions o;
    if (q.order) {
        std::vector<btree_collection::SortKey> keys;
        for (const auto& item : *q.order) keys.push_back({item.column, item.descending});
        o.sort = std::move(keys);
    }
    return o;
}

// Returned documents (representations) follow the same read decision and cap as a GET.
Docs readable_capped(Engine& engine, std::string_view collection, Docs docs, const RequestIdentity& who) {
    auto read = rules::resolve_read_rule(engine, collection, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) return {};
    if (read.kind == rules::ReadDecision::Kind::RowFilter) rules::retain_readable(docs, read.rule, who);
    if (docs.size() > max_rows()) docs.resize(static_cast<size_t>(max_rows()));
    return docs;
}

Docs projected_or_empty(Docs docs, const std::optional<std::string>& select) {
    auto shaped = project_rows(std::move(docs), select ? std::optional<std::string_view>(*select) : std::nullopt);
    return shaped ? std::move(*shaped) : Docs{};
}

http::Response array_reply(uint16_t status, std::string_view reason, Docs docs) {
    return rest::json_response(status, reason, base::Document(base::Array(std::move(docs))));
}

http::Response insert_error(const EngineError& e) {
    switch (e.kind()) {
        case EngineError::Kind::CollectionLimitExceeded: return error_reply(403, "collection limit reached for this project");
        case EngineError::Kind::DocumentLimitExceeded: return error_reply(403, "document limit reached for this project");
        case EngineError::Kind::UniqueViolation: return error_reply(409, "duplicate value for unique field '" + e.text() + "'");
        default: return database_error();
    }
}

// Under a row-level rule the rule is applied to pages of matching documents until offset + limit
// documents passed it or the matches run out; only those that pass count for offset and limit.
std::expected<Docs, EngineError> read_under_rule(Engine& engine, std::string_view collection, const base::Document& filter,
                                                 btree_collection::FindOptions options, const std::string& rule,
                                                 const RequestIdentity& who, uint64_t offset, uint64_t limit) {
    const uint64_t page = max_rows();
    Docs kept;
    uint64_t passed = 0;
    uint64_t skip = 0;
    for (;;) {
        options.skip = skip;
        options.limit = page;
        auto got = engine.find_json(collection, filter, options);
        if (!got) return std::unexpected(got.error());
        for (auto& d : *got) {
            if (!rules::evaluate_rule(rule, who, &d, nullptr)) continue;
            if (passed++ < offset) continue;
            kept.push_back(std::move(d));
            if (kept.size() >= limit) return kept;
        }
        if (got->size() < page) return kept;
        skip += page;
    }
}

// The id of a filter that is exactly {"_id": {"$eq": <unsigned integer>}}: read by key, not scanned.
std::optional<uint64_t> single_id(const base::Document& filter) {
    const base::Document* cond = filter.is_object() && filter.size() == 1 ? filter.get("_id") : nullptr;
    const base::Document* eq = cond && cond->is_object() && cond->size() == 1 ? cond->get("$eq") : nullptr;
    if (!eq || !eq->is_number()) return std::nullopt;
    return eq->as_u64();
}

// The documents whose `field` holds one of the keys. Integer `_id`s are read by key, the same
// documents a find would give without scanning the collection.
std::expected<Docs, EngineError> fetch_related(Engine& engine, std::string_view collection, const std::string& field,
                                               base::Array keys) {
    bool by_key = field == "_id" && std::all_of(keys.begin(), keys.end(), [](const base::Document& k) {
        return k.is_number() && k.as_u64().has_value();
    });
    if (!by_key) return engine.find_json(collection, in_filter(field, std::move(keys)), btree_collection::FindOptions{});
    auto store = engine.collection(collection);
    if (!store) return std::unexpected(store.error());
    Docs out;
    for (const auto& k : keys)
        if (auto doc = (*store)->get_document(*k.as_u64())) out.push_back(*doc);
    return out;
}

// The documents matching the filter that the caller may read, limit and offset aside: the rule
// of a row-level read is applied to every match, as a read would apply it.
std::expected<uint64_t, EngineError> count_readable(Engine& engine, std::string_view collection,
                                                    const base::Document& filter, const rules::ReadDecision& read,
                                                    const RequestIdentity& who) {
    if (read.kind != rules::ReadDecision::Kind::RowFilter) return engine.count(collection, filter);
    auto got = engine.find_json(collection, filter, btree_collection::FindOptions{});
    if (!got) return std::unexpected(got.error());
    uint64_t n = 0;
    for (const auto& d : *got)
        if (rules::evaluate_rule(read.rule, who, &d, nullptr)) ++n;
    return n;
}

}  // namespace

std::string singular_name(std::string_view name) {
    if (name.size() > 1 && name.back() == 's') name.remove_suffix(1);
    return std::string(name);
}

std::vector<base::Document> fetch_inserted(Engine& engine, std::string_view collection, const std::vector<uint64_t>& ids) {
    if (ids.empty()) return {};
    base::Array values;
    for (uint64_t id : ids) values.push_back(base::Document::unsigned_integer(id));
    auto got = engine.find_json(collection, in_filter("_id", std::move(values)), btree_collection::FindOptions{});
    return got ? std::move(*got) : Docs{};
}

std::expected<std::vector<base::Document>, ApiError> resolve_embeds(Engine& engine, std::string_view collection, Docs docs,
                                                                    std::optional<std::string_view> select,
                                                                    const RequestIdentity& who, uint32_t depth) {
    auto parsed = parse_select_embeds(select);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return docs;
    const SelectList& list = **parsed;
    if (!list.embeds.empty() && depth >= kMaxEmbedDepth)
        return std::unexpected(ApiError{400, "resource embeds nested too deeply"});
    for (const EmbedSpec& e : list.embeds) {
        auto read = rules::resolve_read_rule(engine, e.target, who);
        if (read.kind == rules::ReadDecision::Kind::Denied) return std::unexpected(ApiError{403, "access denied"});

        std::string candidate = e.hint ? *e.hint : singular_name(e.target) + "_id";
        bool to_one = std::any_of(docs.begin(), docs.end(), [&](const base::Document& d) {
            const base::Document* v = d.is_object() ? d.get(candidate) : nullptr;
            return v && !v->is_null();
        });
        EmbedRelation rel;
        base::Array keys;
        if (to_one) {
            rel = {EmbedDirection::ToOne, candidate, "_id"};
            for (auto& k : postgrest_sql::collect_join_keys(docs, candidate)) keys.push_back(std::move(k));
        } else {
            rel = {EmbedDirection::ToMany, "_id", e.hint ? *e.hint : singular_name(collection) + "_id"};
            for (const auto& d : docs)
                if (const base::Document* id = d.is_object() ? d.get("_id") : nullptr) keys.push_back(*id);
        }
        if (keys.empty()) {
            attach_nothing(docs, rel.direction, e.alias);
            continue;
        }
        auto fetched = fetch_related(engine, e.target, rel.remote_key, std::move(keys));
        // A failed find is a failure of the request, not an embed that matched nothing.
        if (!fetched) return std::unexpected(ApiError{500, "database error"});
        if (read.kind == rules::ReadDecision::Kind::RowFilter) rules::retain_readable(*fetched, read.rule, who);
        auto resolved = resolve_embeds(engine, e.target, *fetched, e.select, who, depth + 1);
        if (!resolved) return std::unexpected(resolved.error());
        attach_embed(docs, rel, e.alias, *fetched, *resolved);
    }
    for (auto& d : docs) d = apply_select(std::move(d), list);
    return docs;
}

http::Response read_documents(std::string_view collection, const http::Request& req, Engine& engine,
                              const RequestIdentity& who, const Preferences& prefs) {
    auto read = rules::resolve_read_rule(engine, collection, who);
    if (read.kind == rules::ReadDecision::Kind::Denied) {
        base::Document body = base::Document::object();
        body.set("message", base::Document::string("access denied"));
        return rest::json_response(403, "Forbidden", body);
    }
    auto q = parse_query(raw_query(req));
    if (!q) return error_reply(q.error().status, q.error().message);
    const uint64_t cap = max_rows();
    const uint64_t limit = q->limit ? std::min(*q->limit, cap) : cap;
    const uint64_t offset = q->offset.value_or(0);
    btree_collection::FindOptions options = sorted_by(*q);
    auto store = engine.collection(collection);
    if (!store) return database_error();
    std::optional<uint64_t> total;
    if (prefs.count) {
        auto n = count_readable(engine, collection, q->filter, read, who);
        if (!n) return database_error();
        total = *n;
    }
    Docs docs;
    if (auto id = single_id(q->filter); id && limit > 0) {
        // One document at most: offset 1 or more passes over it.
        if (auto doc = (*store)->get_document(*id); doc && offset == 0)
            if (read.kind != rules::ReadDecision::Kind::RowFilter || rules::evaluate_rule(read.rule, who, doc.get(), nullptr))
                docs.push_back(*doc);
    } else if (limit > 0) {
        if (read.kind == rules::ReadDecision::Kind::RowFilter) {
            auto got = read_under_rule(engine, collection, q->filter, options, read.rule, who, offset, limit);
            if (!got) return database_error();
            docs = std::move(*got);
        } else {
            if (q->offset) options.skip = offset;
            options.limit = limit;
            // Whole documents need no shaping: they are written from the engine's shared copies,
            // so a large page costs its reply body and not a second copy of every document. A
            // select list without embeds copies only the members it keeps.
            auto shape = parse_select_embeds(q->select ? std::optional<std::string_view>(*q->select) : std::nullopt);
            if (shape && (!*shape || (*shape)->embeds.empty())) {
                auto shared = engine.find(collection, q->filter, options);
                if (!shared) return database_error();
                if (!*shape) return rows_reply(std::move(*shared), offset, total);
                Docs shaped;
                shaped.reserve(shared->size());
                for (const auto& d : *shared)
                    if (d) shaped.push_back(select_from(*d, **shape));
                return rows_reply(std::move(shaped), offset, total);
            }
            auto got = engine.find_json(collection, q->filter, options);
            if (!got) return database_error();
            docs = std::move(*got);
        }
    }
    auto shaped = resolve_embeds(engine, collection, std::move(docs),
                                 q->select ? std::optional<std::string_view>(*q->select) : std::nullopt, who, 0);
    if (!shaped) return error_reply(shaped.error().status, shaped.error().message);
    return rows_reply(std::move(*shaped), offset, total);
}

http::Response insert_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs) {
    auto body = base::parse_json(req.body);
    if (!body) return error_reply(400, "invalid JSON body");
    Docs docs;
    if (body->is_array()) {
        if (body->as_array().empty()) return error_reply(400, "empty insert");
        docs = std::move(body->as_array());
    } else if (body->is_object()) {
        docs.push_back(std::move(*body));
    } else {
        return error_reply(400, "body must be an object or array of objects");
    }
    for (const auto& d : docs) {
        auto access = rules::check_access(engine, collection, "create", who, nullptr, &d);
        if (!access.allowed()) return access_denied_reply(access);
    }
    auto ids = engine.insert_many(collection, std::move(docs));
    if (!ids) return insert_error(ids.error());
    if (!prefs.represent()) {
        auto r = bodiless_write_reply(prefs, true, array_reply(201, "Created", {}));
        if (prefs.ret == ReturnPref::HeadersOnly && !ids->empty())
            if (auto where = row_location(collection, one_field_document("_id", base::Document::unsigned_integer(ids->front())),
                                          {"_id"}))
                r.headers.emplace_back("Location", *where);
        add_write_count(r, prefs, true, ids->size());
        return r;
    }
    auto q = parse_query(raw_query(req));
    std::optional<std::string> select = q ? q->select : std::nullopt;
    Docs back = readable_capped(engine, collection, fetch_inserted(engine, collection, *ids), who);
    auto r = array_reply(201, "Created", projected_or_empty(std::move(back), select));
    add_write_count(r, prefs, true, ids->size());
    return r;
}

http::Response update_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs) {
    auto q = parse_query(raw_query(req));
    if (!q) return error_reply(q.error().status, q.error().message);
    auto body = base::parse_json(req.body);
    if (!body) return error_reply(400, "invalid JSON body");
    if (!body->is_object()) return error_reply(400, "PATCH body must be a JSON object");
    bool operators = !body->as_object().empty() &&
                     std::all_of(body->as_object().begin(), body->as_object().end(),
                                 [](const auto& m) { return m.first.starts_with("$"); });
    base::Document update = operators ? std::move(*body) : one_field_document("$set", std::move(*body));

    auto matching = engine.find_json(collection, q->filter, btree_collection::FindOptions{});
    if (!matching) return database_error();
    for (const auto& d : *matching) {
        // The rule sees the document as the update leaves it; an update that cannot apply fails
        // here, before anything is written.
        base::Document after = d;
        if (!update::apply_update(after, update)) return database_error();
        auto access = rules::check_access(engine, collection, "update", who, &d, &after);
        if (!access.allowed()) return access_denied_reply(access);
    }
    if (!matching->empty() && !engine.update(collection, checked_filter(q->filter, *matching), update, true, false, std::nullopt))
        return database_error();
    if (!prefs.represent()) {
        auto r = bodiless_write_reply(prefs, false, array_reply(200, "OK", {}));
        add_write_count(r, prefs, false, matching->size());
        return r;
    }
    Docs now;
    if (engine.collection(collection))
        if (auto got = engine.find_json(collection, q->filter, btree_collection::FindOptions{})) now = std::move(*got);
    auto r = array_reply(200, "OK", projected_or_empty(readable_capped(engine, collection, std::move(now), who), q->select));
    add_write_count(r, prefs, false, matching->size());
    return r;
}

http::Response delete_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs) {
    auto q = parse_query(raw_query(req));
    if (!q) return error_reply(q.error().status, q.error().message);
    auto matching = engine.find_json(collection, q->filter, btree_collection::FindOptions{});
    if (!matching) return database_error();
    for (const auto& d : *matching) {
        auto access = rules::check_access(engine, collection, "delete", who, &d, nullptr);
        if (!access.allowed()) return access_denied_reply(access);
    }
    bool represent = prefs.represent();
    Docs shown;
    if (represent) shown = projected_or_empty(readable_capped(engine, collection, *matching, who), q->select);
    if (!matching->empty() && !engine.delete_matching(collection, checked_filter(q->filter, *matching), std::nullopt))
        return database_error();
    http::Response r;
    if (represent) {
        r = array_reply(200, "OK", std::move(shown));
    } else {
        r.status = 204;
        r.reason = "No Content";
    }
    add_write_count(r, prefs, false, matching->size());
    return r;
}

}  // namespace tavri::server::postgrest
