/*
 * Parses select lists and joins related rows in memory. For one embed the expected order is
 * collect_join_keys over the current rows, a fetch by the caller, then attach_embed, or
 * attach_nothing when there are no keys; apply_select comes last, because it may drop the columns
 * the join reads. Both sides of a join are compared through join_key_text, so the key collection
 * and the matching must keep using the same text.
 */
#include "server/src/rest/postgrest_select.h"

#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "server/src/rest/postgrest.h"
#include "server/src/access/expression.h"

namespace tavri::server::postgrest {

// "id,n:name,boss:users!manager_id(id,name)" gives the columns (id, id) and (n, name) and one
// embed with alias boss, target users, hint manager_id and inner select "id,name". The inner text
// is kept raw, to be parsed when that embed is resolved.
std::expected<std::optional<SelectList>, ApiError> parse_select_embeds(std::optional<std::string_view> text) {
    if (!text || rules::trim(*text).empty()) return std::nullopt;
    SelectList list;
    for (std::string_view raw : split_top_level(*text)) {
        std::string_view piece = rules::trim(raw);
        if (piece.empty()) continue;
        if (piece == "*") {
            list.star = true;
            continue;
        }
        size_t open = piece.find('(');
        if (open != std::string_view::npos) {
            if (piece.back() != ')')
                return std::unexpected(ApiError{400, "embed '" + std::string(piece) + "' must end with ')'"});
            std::string_view head = piece.substr(0, open);
            EmbedSpec e;
            e.select = std::string(piece.substr(open + 1, piece.size() - open - 2));
            std::optional<std::string> alias;
            std::string_view rest = head;
            // The alias is cut off before the hint is looked for, and both searches stay inside
            // the head, so colons and exclamation marks of the inner select do not interfere.
            if (size_t colon = head.find(':'); colon != std::string_view::npos) {
                alias = std::string(head.substr(0, colon));
                rest = head.substr(colon + 1);
            }
            if (size_t bang = rest.find('!'); bang != std::string_view::npos) {
                e.target = std::string(rest.substr(0, bang));
                e.hint = std::string(rest.substr(bang + 1));
            } else {
                e.target = std::string(rest);
            }
            if (e.target.empty())
                return std::unexpected(ApiError{400, "embed '" + std::string(piece) + "' has no target collection"});
            e.alias = alias ? std::move(*alias) : e.target;
            list.embeds.push_back(std::move(e));
            continue;
        }
        size_t colon = piece.find(':');
        if (colon == std::string_view::npos) list.columns.emplace_back(std::string(piece), std::string(piece));
        else list.columns.emplace_back(std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
    }
    // A bare star asks for no shaping, which callers see as no list at all. A star beside an embed
    // must keep the list, since the embed still has to be resolved.
    if (list.star && list.columns.empty() && list.embeds.empty()) return std::nullopt;
    return list;
}

// Takes the row by value so that a star can hand it back without copying; select_from has to copy
// it in that case.
base::Document apply_select(base::Document row, const SelectList& list) {
    if (!row.is_object()) return base::Document::object();
    if (list.star) return row;
    return select_from(row, list);
}

base::Document select_from(const base::Document& row, const SelectList& list) {
    if (!row.is_object()) return base::Document::object();
    if (list.star) return row;
    base::Object shaped;
    // A source the row lacks is left out rather than returned as null. When two items share a
    // returned name, the later value replaces the earlier.
    for (const auto& [name, source] : list.columns)
        if (const base::Document* v = row.get(source)) shaped.insert_or_assign(name, *v);
    for (const auto& e : list.embeds)
        if (const base::Document* v = row.get(e.alias)) shaped.insert_or_assign(e.alias, *v);
    return base::Document(std::move(shaped));
}

std::string join_key_text(const base::Document& value) { return base::to_json(value); }

// Keys are read from `fetched` and values taken from `resolved`, because the resolved form has
// been through the inner select and may no longer hold the join key.
void attach_embed(std::vector<base::Document>& rows, const EmbedRelation& relation, const std::string& alias,
                  const std::vector<base::Document>& fetched, const std::vector<base::Document>& resolved) {
    if (relation.direction == EmbedDirection::ToOne) {
        std::unordered_map<std::string, size_t> by_key;
        for (size_t i = 0; i < fetched.size() && i < resolved.size(); ++i)
            if (const base::Document* k = fetched[i].is_object() ? fetched[i].get(relation.remote_key) : nullptr)
                by_key.insert_or_assign(join_key_text(*k), i);
        for (auto& row : rows) {
            if (!row.is_object()) continue;
            base::Document value;
            // The value is copied, not moved, since several current rows may point at the same
            // related row. With no match it stays null.
            if (const base::Document* k = row.get(relation.local_key))
                if (auto it = by_key.find(join_key_text(*k)); it != by_key.end()) value = resolved[it->second];
            row.as_object().insert_or_assign(alias, std::move(value));
        }
        return;
    }
    // Groups the related rows by key in fetched order; a current row that matches nothing still
    // gets an empty list.
    std::unordered_map<std::string, base::Array> by_key;
    for (size_t i = 0; i < fetched.size() && i < resolved.size(); ++i)
        if (const base::Document* k = fetched[i].is_object() ? fetched[i].get(relation.remote_key) : nullptr)
            by_key[join_key_text(*k)].push_back(resolved[i]);
    for (auto& row : rows) {
        if (!row.is_object()) continue;
        base::Document value = base::Document::array();
        if (const base::Document* k = row.get(relation.local_key))
            if (auto it = by_key.find(join_key_text(*k)); it != by_key.end()) value = base::Document(it->second);
        row.as_object().insert_or_assign(alias, std::move(value));
    }
}

void attach_nothing(std::vector<base::Document>& rows, EmbedDirection direction, const std::string& alias) {
    for (auto& row : rows)
        if (row.is_object())
            row.as_object().insert_or_assign(alias, direction == EmbedDirection::ToOne ? base::Document() : base::Document::array());
}

}  // namespace tavri::server::postgrest

namespace tavri::server::postgrest_sql {

// Values 3, 3, null, 5 give [3, 5], so the related rows can be fetched with one statement. The
// number 3 and the string "3" have different JSON texts and stay separate keys.
std::vector<base::Document> collect_join_keys(const std::vector<base::Document>& rows, std::string_view column) {
    std::vector<base::Document> out;
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) {
        const base::Document* v = row.is_object() ? row.get(column) : nullptr;
        if (!v || v->is_null()) continue;
        if (seen.insert(postgrest::join_key_text(*v)).second) out.push_back(*v);
    }
    return out;
}

}  // namespace tavri::server::postgrest_sql
