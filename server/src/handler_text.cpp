// Text index commands: create_text_index and text_search, read from the request and answered
// by the engine's text index operations (the index lives in the collection's store).
#include "server/src/handler_families.h"
#include "server/src/list_reply.h"
#include "server/src/request_fields.h"
#include "src/collection/fts_text_search.h"

namespace tavri::server::handler {

namespace {

std::string create_text_index(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* f = c.request.get("fields");
    if (f == nullptr || !f->is_array()) return error_reply("missing 'fields' array");
    auto list = fields::parse_string_list(f);
    if (!list) return error_reply("'fields' must be an array of strings");
    auto r = c.engine().create_text_index(*c.collection, *list);
    if (!r) return engine_error_reply(r.error());
    return ok_reply(base::Document("text index created"));
}

std::string text_search(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* q = c.request.get("query");
    if (q == nullptr || !q->is_string()) return error_reply("missing 'query' string");
    uint64_t limit = fields::non_negative_integer(c.request.get("limit")).value_or(10);
    auto highlight = fts::parse_highlight(c.request.get("highlight"));
    auto hits = highlight ? c.engine().text_search_highlighted(*c.collection, q->as_string(), limit,
                                                               highlight->snippet_chars, highlight->max_snippets)
                          : c.engine().text_search(*c.collection, q->as_string(), limit);
    if (!hits) return engine_error_reply(hits.error());
    return documents_reply(*hits);
}

}  // namespace

std::optional<std::string> text_command(Command& c) {
    if (c.name == "create_text_index") return create_text_index(c);
    if (c.name == "text_search") return text_search(c);
    return std::nullopt;
}

}  // namespace tavri::server::handler
