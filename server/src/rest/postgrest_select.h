// Select lists of /rest/v1 reads: the parser of a select text with aliases and embedded resources
// (shared by SQL tables and document collections), the shaping of one row by the parsed list, and
// the matching of fetched related rows to the current rows by the compact JSON text of the join
// values. Called by the embedding of both sides; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/identity.h"

namespace tavri::server::postgrest {

struct EmbedSpec {
    std::string alias;  // the key the embed is attached under; the target when no alias is given
    std::string target;
    std::optional<std::string> hint;  // the join column or field; may be present and empty
    std::string select;               // the inner select text
};

struct SelectList {
    std::vector<std::pair<std::string, std::string>> columns;  // (returned name, source)
    std::vector<EmbedSpec> embeds;
    bool star = false;
};

enum class EmbedDirection { ToOne, ToMany };

struct EmbedRelation {
    EmbedDirection direction = EmbedDirection::ToOne;
    std::string local_key;   // in the current rows
    std::string remote_key;  // in the embedded rows
};

// Embeds resolve five levels deep; a list with an embed at this depth is refused.
inline constexpr uint32_t kMaxEmbedDepth = 5;

// Nothing for an absent or blank text or one of only "*" items; else the list, or a 400 refusal.
std::expected<std::optional<SelectList>, ApiError> parse_select_embeds(std::optional<std::string_view> text);
// The row as the list shapes it: whole under "*", else the named columns and then the embeds.
base::Document apply_select(base::Document row, const SelectList& list);
// The same shaping of a row the caller keeps (a shared document): only what the list keeps is copied.
base::Document select_from(const base::Document& row, const SelectList& list);

// The text two join values must share to match: their compact JSON.
std::string join_key_text(const base::Document& value);
// Attaches to each current row the resolved form of the fetched rows that match it: one row or
// null (ToOne), a list (ToMany). `fetched` and `resolved` correspond one to one.
void attach_embed(std::vector<base::Document>& rows, const EmbedRelation& relation, const std::string& alias,
                  const std::vector<base::Document>& fetched, const std::vector<base::Document>& resolved);
// Every current row that is an object gets null (ToOne) or [] (ToMany) under the alias.
void attach_nothing(std::vector<base::Document>& rows, EmbedDirection direction, const std::string& alias);

}  // namespace tavri::server::postgrest

namespace tavri::server::postgrest_sql {

// The distinct non-null values of a column over the rows, by join key text, in first-seen order.
std::vector<base::Document> collect_join_keys(const std::vector<base::Document>& rows, std::string_view column);

}  // namespace tavri::server::postgrest_sql
