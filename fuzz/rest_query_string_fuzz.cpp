// Fuzzes the readers of /rest/v1 query strings: the document filter parser, the select-list
// parser, the time-series query translation and the SQL text of table requests. Refusals are
// 400s; accepted filters are objects whose nesting stays within the group bound; decoded text is
// valid UTF-8. Every SQL text, tokenized, holds no string literal, comment or ';', no bare word
// but the renderer's keywords, numbers only after LIMIT and OFFSET, and one '?' per parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/document.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_query.h"
#include "server/src/rest/postgrest_select.h"
#include "server/src/rest/postgrest_sql_render.h"
#include "server/src/rest/postgrest_tsdb.h"
#include "sql/src/syntax/token.h"

namespace {

size_t depth_of(const base::Document& d) {
    size_t deepest = 0;
    if (d.is_array())
        for (const auto& e : d.as_array()) deepest = std::max(deepest, depth_of(e));
    else if (d.is_object())
        for (const auto& [k, v] : d.as_object()) deepest = std::max(deepest, depth_of(v));
    return deepest + 1;
}

bool keyword(const std::string& w) {
    static const char* const kWords[] = {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "IN", "IS", "NULL", "LIKE",
                                         "LOWER", "ORDER", "BY", "ASC", "DESC", "LIMIT", "OFFSET", "AS", "INSERT",
                                         "INTO", "VALUES", "UPDATE", "SET", "DELETE", "RETURNING"};
    for (const char* k : kWords)
        if (w == k) return true;
    return false;
}

void check_sql(const tavri::server::postgrest_sql::Statement& s) {
    using sql::syntax::TokenKind;
    auto tokens = sql::syntax::tokenize(s.text);
    if (!tokens) std::abort();
    size_t placeholders = 0;
    std::string previous;
    for (const auto& t : *tokens) {
        switch (t.kind) {
            case TokenKind::Whitespace: continue;
            case TokenKind::Word:
                if (t.quote == 0 && !keyword(t.text)) std::abort();
                break;
            case TokenKind::Placeholder:
                if (t.text != "?") std::abort();
                ++placeholders;
                break;
            case TokenKind::Number:
                if (previous != "LIMIT" && previous != "OFFSET") std::abort();
                break;
            case TokenKind::Punct:
                if (t.text == ";") std::abort();
                break;
            default: std::abort();  // literals and comments never reach the text
        }
        previous = t.kind == TokenKind::Word && t.quote == 0 ? t.text : std::string();
    }
    if (placeholders != s.params.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::server;
    std::string_view q(reinterpret_cast<const char*>(data), size);
    for (const auto& [k, v] : postgrest::parse_query_string(q))
        if (!base::is_valid_utf8(k) || !base::is_valid_utf8(v)) std::abort();
    if (auto parsed = postgrest::parse_query(q)) {
        if (!parsed->filter.is_object()) std::abort();
        // Each group level adds an object and an array; a condition at most three more levels.
        if (depth_of(parsed->filter) > 2 * (postgrest::kMaxGroupDepth + 1) + 6) std::abort();
        if (!base::is_valid_utf8(base::to_json(parsed->filter))) std::abort();
        if (parsed->select) (void)postgrest::parse_select_embeds(*parsed->select);
    } else if (parsed.error().status != 400 || parsed.error().message.empty()) {
        std::abort();
    }
    if (auto select = postgrest::parse_select_embeds(q); select && *select)
        for (const auto& e : (*select)->embeds)
            if (e.target.empty()) std::abort();
    if (auto read = postgrest_tsdb::read_request("m", q); read && !read->query.get("field")) std::abort();

    static const postgrest_sql::Columns columns = {"a", "b", "c", "id", "name", "select", "true"};
    if (auto s = postgrest_sql::select_statement("t", q, columns, false, 1000)) check_sql(s->statement);
    if (auto s = postgrest_sql::delete_statement("t", q, columns, true)) check_sql(*s);
    base::Object row;
    for (const auto& [k, v] : postgrest::parse_query_string(q)) row.insert_or_assign(k, base::Document(v));
    if (!row.empty())
        if (auto s = postgrest_sql::insert_statement("t", base::Document(row), columns, false)) check_sql(*s);
    return 0;
}
