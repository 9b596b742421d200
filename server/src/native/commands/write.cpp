// Document write commands: insert, insert_many, update, update_one, delete, delete_one,
// find_and_modify, find_for_update.
#include "server/src/native/commands/families.h"
#include "server/src/native/list_reply.h"
#include "server/src/common/request_fields.h"

namespace tavri::server::handler {

namespace write_family {

// The document is moved out of the request, not copied, so c.request must not be read for "doc"
// after this point. An explicit null counts as missing.
std::string insert(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    base::Document* doc = c.request.get("doc");
    if (doc == nullptr || doc->is_null()) return error_reply("missing 'doc'");
    base::Document value = std::move(*doc);
    // A filled slot sends the insert to the connection's transaction, an empty one straight to the
    // collection. Both paths give an id, so the reply has the same shape.
    auto id = *c.in.doc_tx ? c.docs.tx_insert(**c.in.doc_tx, std::move(value)) : c.docs.insert_one(std::move(value));
    if (!id) return engine_error_reply(id.error());
    base::Object o;
    o.push_back_unchecked("id", base::Document::unsigned_integer(*id));
    return ok_reply(base::Document(std::move(o)));
}

// The reply lists the ids in the order they were produced; an empty "docs" array passes the
// checks.
std::string insert_many(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    base::Document* docs = c.request.get("docs");
    if (docs == nullptr || !docs->is_array()) return error_reply("missing or invalid 'docs' array");
    base::Array items = std::move(docs->as_array());
    base::Array ids;
    if (*c.in.doc_tx) {
        // Inside a transaction the documents go in one at a time. The first failure ends the
        // command with that error, while the documents before it have already been handed to the
        // transaction, which stays open.
        for (auto& d : items) {
            auto id = c.docs.tx_insert(**c.in.doc_tx, std::move(d));
            if (!id) return engine_error_reply(id.error());
            ids.push_back(base::Document::unsigned_integer(*id));
        }
    } else {
        auto r = c.docs.insert_many(std::move(items));
        if (!r) return engine_error_reply(r.error());
        for (uint64_t id : *r) ids.push_back(base::Document::unsigned_integer(id));
    }
    return ok_reply(base::Document(std::move(ids)));
}

namespace {

// update changes every match, update_one the first.
std::string update_matching(Command& c, bool multi) {
    // Shared body of update and update_one, which differ just in multi. Query and update must be
    // present, but their types are left to the engine operation.
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* query = c.request.get("query");
    if (query == nullptr) return error_reply("missing 'query'");
    const auto* upd = c.request.get("update");
    if (upd == nullptr) return error_reply("missing 'update'");
    // A transaction answers with the word "buffered" in place of a count, so clients cannot read
    // "modified" from this reply.
    if (*c.in.doc_tx) {
        // update_one inside a transaction changes at most one document, as it does outside.
        auto r = c.docs.tx_update(**c.in.doc_tx, *query, *upd, multi);
        if (!r) return engine_error_reply(r.error());
        return ok_reply(base::Document("buffered"));
    }
    const auto* up = c.request.get("upsert");
    // Upsert needs a real boolean true; a number 1 or the string "true" leaves it off.
    bool upsert = up && up->is_bool() && up->as_bool();
    // Two spellings of the key are accepted, and array_filters wins when a request has both. With
    // neither, the optional stays empty.
    std::optional<base::Document> array_filters;
    if (const auto* af = c.request.get("array_filters")) array_filters = *af;
    else if (const auto* af2 = c.request.get("arrayFilters")) array_filters = *af2;
    auto r = c.docs.update(*query, *upd, multi, upsert, array_filters);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("modified", base::Document::unsigned_integer(r->modified));
    // This member appears just when the update reports an inserted document, so its presence tells
    // an upsert from a plain update.
    if (r->upserted_id) o.push_back_unchecked("upserted_id", base::Document::unsigned_integer(*r->upserted_id));
    return ok_reply(base::Document(std::move(o)));
}

std::string deleted_reply(uint64_t n) {
    base::Object o;
    o.push_back_unchecked("deleted", base::Document::unsigned_integer(n));
    return ok_reply(base::Document(std::move(o)));
}

}  // namespace

std::string update(Command& c) { return update_matching(c, true); }
std::string update_one(Command& c) { return update_matching(c, false); }

// A null limit is treated like an absent one, which means no limit.
std::string delete_many(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* query = c.request.get("query");
    if (query == nullptr) return error_reply("missing 'query'");
    const auto* lim = c.request.get("limit");
    std::optional<uint64_t> limit;
    // The value is checked before the transaction, so -1 is reported as malformed even inside one,
    // while 3 is refused there as unsupported. Refusing it keeps a bounded delete from turning
    // into an unbounded one, since tx_delete takes no limit.
    if (lim != nullptr && !lim->is_null()) {
        limit = fields::non_negative_integer(lim);
        if (!limit) return error_reply("'limit' must be a non-negative integer");
        if (*c.in.doc_tx) return error_reply("'limit' is not supported for a delete inside a transaction");
    }
    if (*c.in.doc_tx) {
        // The last argument is false for removing all matches; delete_one passes true.
        auto r = c.docs.tx_delete(**c.in.doc_tx, *query, false);
        if (!r) return engine_error_reply(r.error());
        return ok_reply(base::Document("buffered"));
    }
    auto r = c.docs.delete_matching(*query, limit);
    if (!r) return engine_error_reply(r.error());
    return deleted_reply(*r);
}

std::string delete_one(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* query = c.request.get("query");
    if (query == nullptr) return error_reply("missing 'query'");
    if (*c.in.doc_tx) {
        // delete_one inside a transaction removes at most one document, as it does outside.
        auto r = c.docs.tx_delete(**c.in.doc_tx, *query, true);
        if (!r) return engine_error_reply(r.error());
        return ok_reply(base::Document("buffered"));
    }
    // Outside a transaction this is the same engine call as a delete with "limit": 1.
    auto r = c.docs.delete_matching(*query, 1);
    if (!r) return engine_error_reply(r.error());
    return deleted_reply(*r);
}

// The result has two levels: an error, or an optional document.
std::string find_and_modify(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* query = c.request.get("query");
    if (query == nullptr) return error_reply("missing 'query'");
    const auto* upd = c.request.get("update");
    if (upd == nullptr) return error_reply("missing 'update'");
    auto r = c.docs.find_and_modify(*query, *upd);
    if (!r) return engine_error_reply(r.error());
    // An empty optional is a success, answered with a default-constructed Document rather than an
    // error.
    return ok_reply(*r ? std::move(**r) : base::Document());
}

// The find runs under the transaction's id, so it is refused when the slot is empty. A missing
// query is no error here, unlike in the update and delete commands.
std::string find_for_update(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    if (!*c.in.doc_tx) return error_reply("find_for_update requires an active transaction");
    base::Document query = query_or_empty(c.request);
    // The wait defaults to 5000 ms when the value is absent or unusable; an explicit 0 is kept as
    // 0.
    uint64_t timeout = fields::non_negative_integer(c.request.get("lock_timeout_ms")).value_or(5000);
    // The cap of INT64_MAX / 1000000, which is 9223372036854 ms, keeps the value within int64_t
    // even after conversion to nanoseconds: times 1000000 it is 9223372036854000000, just below
    // the maximum.
    auto r = c.docs.tx_find_for_update(**c.in.doc_tx, query,
                                       std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(timeout, INT64_MAX / 1000000))));
    if (!r) return engine_error_reply(r.error());
    return documents_reply(*r);
}

}  // namespace write_family

}  // namespace tavri::server::handler
