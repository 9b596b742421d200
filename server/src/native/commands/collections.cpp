// Collection and index commands.
#include "server/src/native/commands/families.h"
#include "server/src/common/request_fields.h"

namespace tavri::server::handler {

namespace {

// Shared by the single-field index handlers so that they refuse a missing field in the same words.
const char* const kMissingField = "missing 'field'";

// Ends the handlers whose engine call returns no value: a failure becomes an engine error reply, a
// success the fixed message. Handlers that have data to report build their reply themselves.
std::string done(const access::NativeDocs::Result<void>& r, const char* message) {
    if (!r) return engine_error_reply(r.error());
    return ok_reply(base::Document(message));
}

}  // namespace

namespace collection_family {

// Works on the whole database, so unlike the other handlers here it does not ask for c.collection.
std::string list_collections(Command& c) {
    base::Array names;
    for (auto& name : c.docs.list_collection_names()) names.emplace_back(std::move(name));
    return ok_reply(base::Document(std::move(names)));
}

std::string create_collection(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    return done(c.docs.create_collection(), "collection created");
}

std::string create_collection_with_options(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    // Absent options and absent members take the documented defaults (the reader's, not the
    // process-wide environment defaults).
    const auto* o = c.request.get("options");
    // Only an absent member is replaced by an empty object. Options of another type go to the
    // engine as they came, and its answer decides the reply.
    return done(c.docs.create_collection_with_options(o ? *o : base::Document(base::Object{})), "collection created");
}

std::string drop_collection(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    return done(c.docs.drop_collection(), "collection dropped");
}

std::string list_indexes(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto r = c.docs.list_indexes();
    if (!r) return engine_error_reply(r.error());
    base::Array list;
    // The entries are moved out of the result, which is not read again afterwards.
    for (auto& info : *r) list.push_back(std::move(info));
    return ok_reply(base::Document(std::move(list)));
}

// Reports the figures of the finished run, so the reply is built only after the engine call has
// succeeded.
std::string compact(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto r = c.docs.compact();
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("old_size", base::Document::unsigned_integer(r->old_size));
    o.push_back_unchecked("new_size", base::Document::unsigned_integer(r->new_size));
    o.push_back_unchecked("docs_kept", base::Document::unsigned_integer(r->docs_kept));
    return ok_reply(base::Document(std::move(o)));
}

std::string drop_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto index = fields::string_member(c.request, "index");
    if (!index) return error_reply("missing 'index'");
    return done(c.docs.drop_index(*index), "index dropped");
}

std::string create_composite_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* f = c.request.get("fields");
    // The type is tested before parsing so that two mistakes get two messages: a bare string such
    // as "a" is answered with the missing array, while an array the parser refuses is told that
    // its elements must be strings.
    if (f == nullptr || !f->is_array()) return error_reply("missing 'fields' array");
    auto list = fields::parse_string_list(f);
    if (!list) return error_reply("'fields' must be an array of strings");
    auto r = c.docs.create_composite_index(*list);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    // The reply carries the value the engine returned for the new index, where the single-field
    // handlers send only a fixed message.
    o.push_back_unchecked("index", base::Document(std::move(*r)));
    return ok_reply(base::Document(std::move(o)));
}

std::string create_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto field = fields::string_member(c.request, "field");
    if (!field) return error_reply(kMissingField);
    return done(c.docs.create_index(*field), "index created");
}

std::string create_unique_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto field = fields::string_member(c.request, "field");
    if (!field) return error_reply(kMissingField);
    return done(c.docs.create_unique_index(*field), "unique index created");
}

std::string create_geo_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto field = fields::string_member(c.request, "field");
    if (!field) return error_reply(kMissingField);
    return done(c.docs.create_geo_index(*field), "geo index created");
}

std::string create_ttl_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto field = fields::string_member(c.request, "field");
    if (!field) return error_reply(kMissingField);
    auto secs = fields::non_negative_integer(c.request.get("expireAfterSeconds"));
    // The test is on the optional and not on the number, so an expiry of 0 is not taken for a
    // missing one. Any value the reader does not accept gets this same message.
    if (!secs) return error_reply("missing 'expireAfterSeconds'");
    return done(c.docs.create_ttl_index(*field, *secs), "ttl index created");
}

std::string create_vector_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto field = fields::string_member(c.request, "field");
    if (!field) return error_reply(kMissingField);
    // Read as an integer before the metric, so a request lacking both hears about the dimension;
    // the metric can never be reported missing because it has a default.
    auto dim = fields::non_negative_integer(c.request.get("dimension"));
    if (!dim) return error_reply("missing 'dimension'");
    // The metric name is handed on as text without a check here, so a name other than the default
    // is for the engine to judge.
    auto metric = fields::string_member(c.request, "metric").value_or("cosine");
    return done(c.docs.create_vector_index(*field, *dim, metric),
                "vector index created");
}

}  // namespace collection_family

}  // namespace tavri::server::handler
