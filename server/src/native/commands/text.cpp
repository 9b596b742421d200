// Search and link commands: create_text_index, text_search and vector_search, answered by the
// engine's text and vector index operations (the indexes live in the collection's store), and
// the collection-link commands over the database's link table.
#include "server/src/native/commands/families.h"
#include "server/src/native/list_reply.h"
#include "server/src/common/request_fields.h"
#include "server/src/access/native_records.h"
#include "doc/links/links.h"

namespace tavri::server::handler {

namespace {

// The link table of the command's database, each operation decided for the command's caller.
access::NativeRecords link_table(const Command& c) { return access::NativeRecords(c.in.caller, c.in.db); }

}  // namespace

namespace text_family {

// A missing key, a value that is not an array and an array with an unusable element are told apart
// here, the first two by one message and the last by another. The reply is fixed text and says
// nothing of the index itself.
std::string create_text_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* f = c.request.get("fields");
    if (f == nullptr || !f->is_array()) return error_reply("missing 'fields' array");
    auto list = fields::parse_string_list(f);
    if (!list) return error_reply("'fields' must be an array of strings");
    auto r = c.docs.create_text_index(*list);
    if (!r) return engine_error_reply(r.error());
    return ok_reply(base::Document("text index created"));
}

// A limit that does not parse as a non-negative integer falls back to 10 instead of being refused,
// so -5 acts like an absent limit.
std::string text_search(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* q = c.request.get("query");
    if (q == nullptr || !q->is_string()) return error_reply("missing 'query' string");
    uint64_t limit = fields::non_negative_integer(c.request.get("limit")).value_or(10);
    // The highlight option goes on undecoded and is null when the request has none.
    auto hits = c.docs.text_search(q->as_string(), limit, c.request.get("highlight"));
    if (!hits) return engine_error_reply(hits.error());
    return documents_reply(*hits);
}

std::string vector_search(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* field = c.request.get("field");
    if (field == nullptr || !field->is_string()) return error_reply("missing 'field'");
    const auto* v = c.request.get("vector");
    if (v == nullptr || !v->is_array()) return error_reply("missing 'vector' array");
    auto query = fields::parse_vector(v);
    if (!query) return error_reply("'vector' must be an array of numbers");
    uint64_t limit = fields::non_negative_integer(c.request.get("limit")).value_or(10);
    // Unlike the limit, ef_search gets no default here: it stays an empty optional when absent or
    // unusable, and the engine operation receives it that way.
    auto ef = fields::non_negative_integer(c.request.get("ef_search"));
    auto hits = c.docs.vector_search(field->as_string(), *query, limit, ef);
    if (!hits) return engine_error_reply(hits.error());
    return documents_reply(*hits);
}

// The collection here names the link to be made, so an empty name is refused too, where the search
// commands above test just for absence.
std::string link_collection(Command& c) {
    if (!c.collection || c.collection->empty()) return error_reply("missing 'collection' (the local link name)");
    const auto* url = c.request.get("url");
    if (url == nullptr || !url->is_string() || url->as_string().empty()) return error_reply("missing 'url'");
    auto link = link_table(c).create_link(*c.collection, url->as_string());
    if (!link) return engine_error_reply(link.error());
    return ok_reply(std::move(*link));
}

// Needs no collection. With no links the reply is an empty array, not an error.
std::string list_links(Command& c) {
    auto list = link_table(c).list_links();
    if (!list) return engine_error_reply(list.error());
    base::Array out;
    for (auto& l : *list) out.push_back(std::move(l));
    return ok_reply(base::Document(std::move(out)));
}

// There are three outcomes: the operation fails, it succeeds but finds no such link, or it drops
// the link.
std::string unlink_collection(Command& c) {
    if (!c.collection || c.collection->empty()) return error_reply(kMissingCollection);
    auto dropped = link_table(c).drop_link(*c.collection);
    if (!dropped) return engine_error_reply(dropped.error());
    // The outer result has been checked above; the inner false means that nothing had this name,
    // which is reported as an error rather than as a successful no-op.
    if (!*dropped) return error_reply("no such linked collection " + links::quoted_form(*c.collection));
    base::Object o;
    o.push_back_unchecked("unlinked", base::Document(*c.collection));
    return ok_reply(base::Document(std::move(o)));
}

}  // namespace text_family

}  // namespace tavri::server::handler
