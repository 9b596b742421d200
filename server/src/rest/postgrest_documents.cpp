#include "server/src/rest/postgrest_documents.h"

#include <algorithm>
#include <functional>

#include "base/json.h"
#include "server/src/access/documents.h"
#include "server/src/access/rule_check.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_accept.h"
#include "server/src/rest/postgrest_prefer.h"
#include "server/src/rest/postgrest_query.h"
#include "server/src/rest/postgrest_select.h"
#include "server/src/rest/reply.h"
#include "doc/common/engine_error.h"

namespace tavri::server::postgrest {

namespace {

namespace docs = access::documents;
using docs::in_filter;
using docs::one_field_document;
using Docs = std::vector<base::Document>;

http::Response database_error() { return error_reply(500, "database error"); }

std::optional<std::string_view> raw_query(const http::Request& req) {
    if (req.query.empty()) return std::nullopt;
    return std::string_view(req.query);
}

docs::FindPage sorted_by(const ParsedQuery& q) {
    docs::FindPage page;
    if (q.order)
        for (const auto& item : *q.order) page.sort.emplace_back(item.column, item.descending);
    return page;
}

Docs capped(Docs rows) {
    if (rows.size() > max_rows()) rows.resize(static_cast<size_t>(max_rows()));
    return rows;
}

Docs projected_or_empty(Docs rows, const std::optional<std::string>& select) {
    auto shaped = project_rows(std::move(rows), select ? std::optional<std::string_view>(*select) : std::nullopt);
    return shaped ? std::move(*shaped) : Docs{};
}

http::Response array_reply(uint16_t status, std::string_view reason, Docs rows) {
    return rest::json_response(status, reason, base::Document(base::Array(std::move(rows))));
}

http::Response write_refusal(const docs::Failure& f, http::Response (*engine_reply)(const EngineError&)) {
    if (f.kind == docs::Failure::Kind::Engine) return f.engine ? engine_reply(*f.engine) : database_error();
    rules::AccessDecision d;
    d.kind = f.kind == docs::Failure::Kind::RateLimited ? rules::AccessDecision::Kind::RateLimited
                                                        : rules::AccessDecision::Kind::Denied;
    d.message = f.message;
    d.retry_after = f.retry_after;
    return access_denied_reply(d);
}

// A value a unique index already holds: PostgreSQL's uniqueness code, as PostgREST answers it.
http::Response duplicate_value(const EngineError& e) {
    return coded_error_reply(409, "23505", "duplicate value for unique field '" + e.text() + "'");
}

http::Response insert_error(const EngineError& e) {
    switch (e.kind()) {
        case EngineError::Kind::CollectionLimitExceeded: return error_reply(403, "collection limit reached for this project");
        case EngineError::Kind::DocumentLimitExceeded: return error_reply(403, "document limit reached for this project");
        case EngineError::Kind::UniqueViolation: return duplicate_value(e);
        default: return database_error();
    }
}

http::Response any_engine_error(const EngineError&) { return database_error(); }

// An update that would give a unique field a value another document holds is a conflict.
http::Response update_error(const EngineError& e) {
    if (e.kind() == EngineError::Kind::UniqueViolation)
        return duplicate_value(e);
    return database_error();
}

// The id of a filter that is exactly {"_id": {"$eq": <unsigned integer>}}: read by key, not scanned.
std::optional<uint64_t> single_id(const base::Document& filter) {
    const base::Document* cond = filter.is_object() && filter.size() == 1 ? filter.get("_id") : nullptr;
    const base::Document* eq = cond && cond->is_object() && cond->size() == 1 ? cond->get("$eq") : nullptr;
    if (!eq || !eq->is_number()) return std::nullopt;
    return eq->as_u64();
}

// Asked for one object, a PATCH or DELETE writes the one document its filter matches, or
// nothing: the filter narrowed to that document's `_id`, so a document that comes to match after
// this read is never written beside it. Another number of matches is the 406, before any write.
struct OneDocument {
    base::Document filter;  // the request's filter and the document's `_id`
    base::Document by_id;   // the `_id` alone: the document read back after the write
};
std::expected<OneDocument, http::Response> one_document_filter(Engine& engine, std::string_view collection,
                                                               const base::Document& filter, const RequestIdentity& who) {
    docs::FindPage page;
    page.limit = 2;
    auto found = docs::read_rows(engine, collection, filter, page, 2, rules::ReadDecision{}, who, true);
    if (!found) return std::unexpected(database_error());
    std::optional<base::Document> id;
    size_t n = 0;
    for (;;) {
        auto next = found->next();
        if (!next) return std::unexpected(database_error());
        if (!*next) break;
        if (++n == 1)
            if (const base::Document* v = (*next)->get("_id")) id = *v;
    }
    if (n != 1 || !id) {
        uint64_t all = n;
        if (n > 1)
            if (auto counted = docs::count_readable(engine, collection, filter, rules::ReadDecision{}, who))
                all = std::max<uint64_t>(*counted, n);
        return std::unexpected(not_one_row(all));
    }
    base::Document by_id = one_field_document("_id", one_field_document("$eq", std::move(*id)));
    base::Array both;
    both.push_back(filter);
    both.push_back(by_id);
    return OneDocument{one_field_document("$and", base::Document(std::move(both))), std::move(by_id)};
}

// A row as the answer shows it: whole, or the members a select list without embeds keeps.
void write_row(const base::Document& doc, const SelectList* shape, std::string& out) {
    if (shape) base::write_json(select_from(doc, *shape), out);
    else base::write_json(doc, out);
}

// Appends rows as elements of a JSON array until `out` holds `until` bytes or the rows run out;
// the error of a row that could not be read as found.
std::expected<void, EngineError> append_found(docs::Rows& rows, const SelectList* shape, bool& first,
                                             std::string& out, size_t until) {
    while (rows.remaining() > 0 && out.size() < until) {
        auto doc = rows.next();
        if (!doc) return std::unexpected(doc.error());
        if (!*doc) continue;
        if (!first) out.push_back(',');
        first = false;
        write_row(**doc, shape, out);
    }
    return {};
}

// The rest of an answer too large to hold, written while it is sent: documents are read as the
// writer asks for them, so the answer costs a buffer and the rows' ids, not its documents.
class FoundRowsStream final : public http::BodyStream {
public:
    FoundRowsStream(docs::Rows rows, std::optional<SelectList> shape, bool first)
        : rows_(std::move(rows)), shape_(std::move(shape)), first_(first) {}

    bool next(std::string& out) override {
        auto wrote = append_found(rows_, shape_ ? &*shape_ : nullptr, first_, out, out.size() + kPieceBytes);
        if (!wrote) {
            broken_ = true;
            return false;
        }
        if (rows_.remaining() > 0) return true;
        out.push_back(']');
        return false;
    }
    bool broken() const override { return broken_; }

private:
    static constexpr size_t kPieceBytes = 64 * 1024;
    docs::Rows rows_;
    std::optional<SelectList> shape_;
    bool first_;
    bool broken_ = false;
};

// The reply of a read without embeds. The first part of the body is written at once; when rows
// remain, the rest is kept readable as found and written while the answer is sent. A row that
// changed before that (or the rows' pin failing) makes `reread` read again holding the documents.
http::Response streamed_rows(docs::Rows rows, std::optional<SelectList> shape, uint64_t offset,
                             std::optional<uint64_t> total,
                             const std::function<std::expected<docs::Rows, EngineError>()>& reread) {
    for (int attempt = 0;; ++attempt) {
        http::Response r = rows_head(rows.size(), offset, total);
        if (r.status == 416) return r;
        // An answer likely to pass the threshold gets its first part's room at once, so that
        // growing it never holds two copies.
        const size_t guess = 64 + rows.size() * 64;
        r.body.reserve(guess > http::kChunkedThreshold / 4 ? http::kChunkedThreshold + 64 * 1024 : guess);
        r.body.push_back('[');
        bool first = true;
        auto wrote = append_found(rows, shape ? &*shape : nullptr, first, r.body, http::kChunkedThreshold + 1);
        if (wrote && rows.remaining() == 0) {
            r.body.push_back(']');
            return r;
        }
        if (wrote && rows.keep_as_found()) {
            r.stream = std::make_shared<FoundRowsStream>(std::move(rows), std::move(shape), first);
            return r;
        }
        if (attempt > 0) return database_error();
        auto again = reread();
        if (!again) return database_error();
        rows = std::move(*again);
    }
}

}  // namespace

std::string singular_name(std::string_view name) {
    if (name.size() > 1 && name.back() == 's') name.remove_suffix(1);
    return std::string(name);
}

bool collection_exists(Engine& engine, std::string_view collection) {
    return docs::collection_exists(engine, collection);
}

std::vector<base::Document> fetch_inserted(Engine& engine, std::string_view collection, const std::vector<uint64_t>& ids,
                                           const RequestIdentity& who) {
    if (ids.empty()) return {};
    base::Array values;
    for (uint64_t id : ids) values.push_back(base::Document::unsigned_integer(id));
    return docs::readable_now(engine, collection, in_filter("_id", std::move(values)), who);
}

std::expected<std::vector<base::Document>, ApiError> resolve_embeds(Engine& engine, std::string_view collection, Docs rows,
                                                                    std::optional<std::string_view> select,
                                                                    const RequestIdentity& who, uint32_t depth) {
    auto parsed = parse_select_embeds(select);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return rows;
    const SelectList& list = **parsed;
    if (!list.embeds.empty() && depth >= kMaxEmbedDepth)
        return std::unexpected(ApiError{400, "resource embeds nested too deeply"});
    for (const EmbedSpec& e : list.embeds) {
        auto read = rules::resolve_read_rule(engine, e.target, who);
        if (read.kind == rules::ReadDecision::Kind::Denied) return std::unexpected(ApiError{403, "access denied"});

        std::string candidate = e.hint ? *e.hint : singular_name(e.target) + "_id";
        bool to_one = std::any_of(rows.begin(), rows.end(), [&](const base::Document& d) {
            const base::Document* v = d.is_object() ? d.get(candidate) : nullptr;
            return v && !v->is_null();
        });
        EmbedRelation rel;
        base::Array keys;
        if (to_one) {
            rel = {EmbedDirection::ToOne, candidate, "_id"};
            for (auto& k : postgrest_sql::collect_join_keys(rows, candidate)) keys.push_back(std::move(k));
        } else {
            rel = {EmbedDirection::ToMany, "_id", e.hint ? *e.hint : singular_name(collection) + "_id"};
            for (const auto& d : rows)
                if (const base::Document* id = d.is_object() ? d.get("_id") : nullptr) keys.push_back(*id);
        }
        if (keys.empty()) {
            attach_nothing(rows, rel.direction, e.alias);
            continue;
        }
        auto fetched = docs::read_related(engine, e.target, rel.remote_key, std::move(keys), read, who);
        // A failed find is a failure of the request, not an embed that matched nothing.
        if (!fetched) return std::unexpected(ApiError{500, "database error"});
        auto resolved = resolve_embeds(engine, e.target, *fetched, e.select, who, depth + 1);
        if (!resolved) return std::unexpected(resolved.error());
        attach_embed(rows, rel, e.alias, *fetched, *resolved);
    }
    for (auto& d : rows) d = apply_select(std::move(d), list);
    return rows;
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
    std::optional<uint64_t> total;
    if (prefs.count) {
        auto n = docs::count_readable(engine, collection, q->filter, read, who);
        if (!n) return database_error();
        total = *n;
    }
    auto select = q->select ? std::optional<std::string_view>(*q->select) : std::nullopt;
    Docs rows;
    if (auto id = single_id(q->filter); id && limit > 0) {
        // One document at most: offset 1 or more passes over it.
        auto doc = docs::read_by_id(engine, collection, *id, read, who);
        if (!doc) return database_error();
        if (*doc && offset == 0) rows.push_back(**doc);
    } else {
        // Without a rule the offset is the find's skip; under one, offset and limit count only
        // the documents that pass it. A limit of 0 still opens (creates) the collection.
        docs::FindPage page = sorted_by(*q);
        if (q->offset) page.skip = offset;
        page.limit = limit;
        auto shape = parse_select_embeds(select);
        const bool plain = shape && (!*shape || (*shape)->embeds.empty());
        auto found = docs::read_rows(engine, collection, q->filter, page, cap, read, who, !plain);
        if (!found) return database_error();
        if (plain) {
            std::optional<SelectList> list;
            if (*shape) list = std::move(**shape);
            return streamed_rows(std::move(*found), std::move(list), offset, total, [&] {
                return docs::read_rows(engine, collection, q->filter, page, cap, read, who, true);
            });
        }
        rows.reserve(found->size());
        while (found->remaining() > 0) {
            auto doc = found->next();
            if (!doc) return database_error();
            if (*doc) rows.push_back(**doc);
        }
    }
    auto shaped = resolve_embeds(engine, collection, std::move(rows), select, who, 0);
    if (!shaped) return error_reply(shaped.error().status, shaped.error().message);
    return rows_reply(std::move(*shaped), offset, total);
}

http::Response insert_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs) {
    auto body = base::parse_json(req.body);
    if (!body) return error_reply(400, "invalid JSON body");
    Docs rows;
    if (body->is_array()) {
        if (body->as_array().empty()) return error_reply(400, "empty insert");
        rows = std::move(body->as_array());
    } else if (body->is_object()) {
        rows.push_back(std::move(*body));
    } else {
        return error_reply(400, "body must be an object or array of objects");
    }
    auto ids = docs::insert_checked(engine, collection, std::move(rows), who);
    if (!ids) return write_refusal(ids.error(), &insert_error);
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
    Docs back = capped(fetch_inserted(engine, collection, *ids, who));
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

    // Asked for the one row it changes, the write and the representation read that row by its id.
    base::Document filter = q->filter, again = q->filter;
    if (prefs.one_row) {
        auto one = one_document_filter(engine, collection, q->filter, who);
        if (!one) return std::move(one.error());
        filter = std::move(one->filter);
        again = std::move(one->by_id);
    }
    auto matched = docs::update_checked(engine, collection, filter, update, who);
    if (!matched) return write_refusal(matched.error(), &update_error);
    // The document stopped matching before the write reached it: nothing was written.
    if (prefs.one_row && *matched != 1) return not_one_row(*matched);
    if (!prefs.represent()) {
        auto r = bodiless_write_reply(prefs, false, array_reply(200, "OK", {}));
        add_write_count(r, prefs, false, *matched);
        return r;
    }
    Docs now = capped(docs::readable_now(engine, collection, again, who));
    auto r = array_reply(200, "OK", projected_or_empty(std::move(now), q->select));
    add_write_count(r, prefs, false, *matched);
    return r;
}

http::Response delete_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs) {
    auto q = parse_query(raw_query(req));
    if (!q) return error_reply(q.error().status, q.error().message);
    base::Document filter = q->filter;
    if (prefs.one_row) {
        auto one = one_document_filter(engine, collection, q->filter, who);
        if (!one) return std::move(one.error());
        filter = std::move(one->filter);
    }
    auto deleted = docs::delete_checked(engine, collection, filter, who);
    if (!deleted) return write_refusal(deleted.error(), &any_engine_error);
    if (prefs.one_row && deleted->size() != 1) return not_one_row(deleted->size());
    const uint64_t n = deleted->size();
    http::Response r;
    if (prefs.represent()) {
        Docs shown = capped(docs::readable_of(engine, collection, std::move(*deleted), who));
        r = array_reply(200, "OK", projected_or_empty(std::move(shown), q->select));
    } else {
        r.status = 204;
        r.reason = "No Content";
    }
    add_write_count(r, prefs, false, n);
    return r;
}

}  // namespace tavri::server::postgrest
