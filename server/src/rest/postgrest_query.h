// The query string of a document collection under /rest/v1/<name>, read into one filter document
// of the engine's query language, an optional order, limit, offset and the raw select text.
// Called by the document handlers first; never touches storage. Every refusal is 400.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/identity.h"

namespace tavri::server::postgrest {

struct OrderItem {
    std::string column;
    bool descending = false;
};

struct ParsedQuery {
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    std::optional<std::string> select;           // the last "select", unparsed
    std::optional<std::vector<OrderItem>> order;  // present once an "order" key is seen
    base::Document filter = base::Document::object();
};

// Groups nest at most this deep; deeper ones are refused before they can strain the stack of the
// worker, the filter compiler or the document tree.
inline constexpr uint32_t kMaxGroupDepth = 64;

std::expected<ParsedQuery, ApiError> parse_query(std::optional<std::string_view> raw);
// `op` is "$or" or "$and"; `text` the parenthesised list of col.op.value pieces and nested groups.
std::expected<base::Document, ApiError> parse_group(std::string_view op, std::string_view text, uint32_t depth = 0);
// [not.]op.value to an operator object.
std::expected<base::Document, ApiError> parse_condition(std::string_view text);
std::expected<base::Document, ApiError> filter_to_document_query(std::string_view op, std::string_view value);
// '%' and '*' to ".*", '_' to '.', regex metacharacters escaped, anchored at both ends.
std::string like_to_regex(std::string_view pattern);
// {a,"b,c",3} to ["a", "b,c", 3].
std::vector<base::Document> parse_array_literal(std::string_view text);
// Ends one element of an array literal: trimmed; a quoted one is a string, an empty unquoted one
// adds nothing, any other is typed.
void push_array_element(std::vector<base::Document>& out, std::string& buffer, bool& quoted);

}  // namespace tavri::server::postgrest
