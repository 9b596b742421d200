/*
 * Turns the text of a REST query string into one filter document plus paging, order and select
 * values. parse_query walks the key/value pairs and sends each to a parser: groups to parse_group,
 * which recurses, and other conditions to parse_condition, which strips a leading "not." and hands
 * the operator to filter_to_document_query. The pieces come back as nested operator objects and
 * are joined under "$and" at the end. The first refusal stops the parse and is passed up
 * unchanged. The functions keep no state between calls.
 */
#include "server/src/rest/postgrest_query.h"

#include "server/src/rest/postgrest.h"
#include "server/src/access/expression.h"

namespace tavri::server::postgrest {

namespace {

std::unexpected<ApiError> refuse(std::string message) { return std::unexpected(ApiError{400, std::move(message)}); }

// Builds the one-key object that filters are made of. Calls nest: filter_operator("age",
// filter_operator("$gt", 5)) gives {"age": {"$gt": 5}}. With a single key there is no duplicate to
// look for, so the unchecked push is enough.
base::Document filter_operator(std::string key, base::Document value) {
    base::Object o;
    o.push_back_unchecked(std::move(key), std::move(value));
    return base::Document(std::move(o));
}

base::Document array_of(std::vector<base::Document> values) { return base::Document(base::Array(std::move(values))); }

// Reads "name.desc,id" into name descending, then id ascending. The text before the first dot is
// the column and each further dotted piece is a directive; when both directions are given, the
// later one wins.
std::expected<std::vector<OrderItem>, ApiError> parse_order(std::string_view text) {
    std::vector<OrderItem> out;
    size_t start = 0;
    // The bound includes text.size() because a trailing comma leaves start exactly there. The
    // substr is still valid, gives an empty item that is skipped, and the missing comma then ends
    // the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!item.empty()) {
            size_t dot = item.find('.');
            OrderItem o;
            o.column = std::string(item.substr(0, dot));
            // Reached by an item such as ".desc", whose first dot is at position 0.
            if (o.column.empty()) return refuse("empty order column");
            while (dot != std::string_view::npos) {
                size_t next = item.find('.', dot + 1);
                std::string_view piece = item.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
                if (piece == "asc") o.descending = false;
                else if (piece == "desc") o.descending = true;
                else if (piece != "nullsfirst" && piece != "nullslast")
                    return refuse("bad order directive '" + std::string(piece) + "'");
                dot = next;
            }
            out.push_back(std::move(o));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

// "a.b%" becomes "^a\.b.*$": the dot is escaped to match itself and the percent sign is widened.
// Without the anchors a pattern with no wildcard would match any text that merely contains it.
std::string like_to_regex(std::string_view pattern) {
    std::string out = "^";
    out.reserve(pattern.size() + 8);
    for (char c : pattern) {
        if (c == '%' || c == '*') out += ".*";
        else if (c == '_') out.push_back('.');
        else {
            if (std::string_view("$()+.?[\\]^{|}").find(c) != std::string_view::npos) out.push_back('\\');
            out.push_back(c);
        }
    }
    out.push_back('$');
    return out;
}

void push_array_element(std::vector<base::Document>& out, std::string& buffer, bool& quoted) {
    std::string_view t = rules::trim(buffer);
    // The flag, not the text, decides the type: "3" in quotes stays a string while a bare 3 goes
    // through parse_scalar. It also keeps an element written as two quotes, which would otherwise
    // look like an empty piece and be dropped.
    if (quoted) out.push_back(base::Document::string(std::string(t)));
    else if (!t.empty()) out.push_back(parse_scalar(t));
    buffer.clear();
    quoted = false;
}

std::vector<base::Document> parse_array_literal(std::string_view text) {
    text = rules::trim(text);
    while (!text.empty() && text.front() == '{') text.remove_prefix(1);
    while (!text.empty() && text.back() == '}') text.remove_suffix(1);
    std::vector<base::Document> out;
    std::string buffer;
    bool in_quotes = false, escape = false, quoted = false;
    for (char c : text) {
        // Tested before the quote and the comma, so that an escaped quote lands in the buffer
        // instead of closing the quoted part.
        if (escape) {
            buffer.push_back(c);
            escape = false;
        } else if (c == '"') {
            in_quotes = !in_quotes;
            quoted = true;
        } else if (c == ',' && !in_quotes) {
            push_array_element(out, buffer, quoted);
        } else if (c == '\\' && in_quotes) {
            escape = true;
        } else {
            buffer.push_back(c);
        }
    }
    // No comma follows the last element, so it is ended here. For "{}" the buffer is empty and
    // unquoted, and the result is an empty list.
    push_array_element(out, buffer, quoted);
    return out;
}

std::expected<base::Document, ApiError> filter_to_document_query(std::string_view op, std::string_view value) {
    auto regex = [](std::string expr, bool icase) {
        base::Object o;
        o.push_back_unchecked("$regex", base::Document::string(std::move(expr)));
        if (icase) o.push_back_unchecked("$options", base::Document::string("i"));
        return base::Document(std::move(o));
    };
    if (op == "eq") return filter_operator("$eq", parse_scalar(value));
    if (op == "neq") return filter_operator("$ne", parse_scalar(value));
    if (op == "gt") return filter_operator("$gt", parse_scalar(value));
    if (op == "gte") return filter_operator("$gte", parse_scalar(value));
    if (op == "lt") return filter_operator("$lt", parse_scalar(value));
    if (op == "lte") return filter_operator("$lte", parse_scalar(value));
    if (op == "in") return filter_operator("$in", array_of(parse_in_list(value)));
    if (op == "cs") return filter_operator("$all", array_of(parse_array_literal(value)));
    if (op == "cd") {
        // Contained by: an array none of whose elements lies outside the list ("$in" alone would
        // also take arrays holding just one listed element).
        base::Object o;
        o.push_back_unchecked("$type", base::Document::string("array"));
        // For cd.{a,b} the inner test finds an element that is neither a nor b, and "$not" turns
        // it round: ["a"] passes, ["a","c"] fails on c, and an empty array passes. The "$type"
        // test is needed because "$not" alone would also accept values that are not arrays.
        o.push_back_unchecked("$not", filter_operator("$elemMatch", filter_operator("$nin", array_of(parse_array_literal(value)))));
        return base::Document(std::move(o));
    }
    if (op == "is") {
        if (value == "null") return filter_operator("$eq", base::Document());
        if (value == "true") return filter_operator("$eq", base::Document(true));
        if (value == "false") return filter_operator("$eq", base::Document(false));
        return refuse("'is' expects null/true/false, got '" + std::string(value) + "'");
    }
    if (op == "like") return regex(like_to_regex(value), false);
    if (op == "ilike") return regex(like_to_regex(value), true);
    // The caller's expression is passed on as written, neither escaped nor anchored, unlike the
    // two operators above.
    if (op == "match") return regex(std::string(value), false);
    if (op == "imatch") return regex(std::string(value), true);
    return refuse("unsupported operator '" + std::string(op) + "'");
}

std::expected<base::Document, ApiError> parse_condition(std::string_view text) {
    bool negated = text.size() >= 4 && text.starts_with("not.");
    std::string_view rest = negated ? text.substr(4) : text;
    // Only the first dot separates, so the value may hold more of them: "eq.1.5" is the operator
    // eq with the value "1.5".
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return refuse("filter must be 'op.value', got '" + std::string(text) + "'");
    std::string_view op = rest.substr(0, dot), value = rest.substr(dot + 1);
    if (!negated) return filter_to_document_query(op, value);
    if (op == "eq") return filter_operator("$ne", parse_scalar(value));
    if (op == "in") return filter_operator("$nin", array_of(parse_in_list(value)));
    // "is not null" holds only for a field that is present and not null; the engine's "$not"
    // also takes documents that lack the field, which "$ne": null does not.
    if (op == "is" && value == "null") return filter_operator("$ne", base::Document());
    // Operators without a direct opposite above are wrapped: "not.gt.5" becomes {"$not": {"$gt":
    // 5}}. A refusal from the plain form must be returned before it is dereferenced.
    auto plain = filter_to_document_query(op, value);
    if (!plain) return plain;
    return filter_operator("$not", std::move(*plain));
}

// With op "$or", "(a.eq.1,and(b.gt.2,c.lt.3))" gives {"$or": [{"a": {"$eq": 1}}, {"$and":
// [...]}]}. The outer brackets are cut off before splitting, and nested groups keep theirs for the
// recursive call to check.
std::expected<base::Document, ApiError> parse_group(std::string_view op, std::string_view text, uint32_t depth) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return refuse(std::string(op) + " group must be '(...)'");
    // The outermost group has depth 0, so depths 0 to 63 are accepted and the 65th level is
    // refused before its content is split.
    if (depth >= kMaxGroupDepth) return refuse("groups nest at most " + std::to_string(kMaxGroupDepth) + " deep");
    std::vector<base::Document> conditions;
    for (std::string_view raw : split_top_level(text.substr(1, text.size() - 2))) {
        std::string_view piece = rules::trim(raw);
        // The bracket right after the word is what marks a group; a condition on a field such as
        // "order.eq.1" also begins with "or" and must fall through to the last branch.
        if (piece.size() > 2 && piece.starts_with("or") && piece[2] == '(') {
            auto g = parse_group("$or", piece.substr(2), depth + 1);
            if (!g) return g;
            conditions.push_back(std::move(*g));
        } else if (piece.size() > 3 && piece.starts_with("and") && piece[3] == '(') {
            auto g = parse_group("$and", piece.substr(3), depth + 1);
            if (!g) return g;
            conditions.push_back(std::move(*g));
        } else {
            size_t dot = piece.find('.');
            if (dot == std::string_view::npos)
                return refuse("condition must be 'col.op.value', got '" + std::string(piece) + "'");
            auto c = parse_condition(piece.substr(dot + 1));
            if (!c) return c;
            conditions.push_back(filter_operator(std::string(piece.substr(0, dot)), std::move(*c)));
        }
    }
    return filter_operator(std::string(op), array_of(std::move(conditions)));
}

std::expected<ParsedQuery, ApiError> parse_query(std::optional<std::string_view> raw) {
    ParsedQuery q;
    std::vector<base::Document> conditions;
    for (auto& [key, value] : parse_query_string(raw)) {
        // The keys handled by name here cannot serve as top-level field filters. A field called
        // "limit" can still be reached inside a group, as in and=(limit.eq.5), since parse_group
        // gives such names no special meaning.
        if (key == "db") continue;
        if (key == "or" || key == "and") {
            auto g = parse_group(key == "or" ? "$or" : "$and", value);
            if (!g) return std::unexpected(g.error());
            conditions.push_back(std::move(*g));
        } else if (key == "order") {
            auto o = parse_order(value);
            if (!o) return std::unexpected(o.error());
            // Order, limit, offset and select are overwritten when repeated, so the last one
            // counts, whereas repeated filters add up.
            q.order = std::move(*o);
        } else if (key == "limit" || key == "offset") {
            auto n = parse_unsigned(value);
            if (!n) return refuse("invalid '" + key + "'");
            (key == "limit" ? q.limit : q.offset) = *n;
        } else if (key == "select") {
            q.select = std::move(value);
        } else {
            auto c = parse_condition(value);
            if (!c) return std::unexpected(c.error());
            conditions.push_back(filter_operator(std::move(key), std::move(*c)));
        }
    }
    // A lone condition is used as it is, and with none the filter stays the empty object it
    // started as. Several become a list rather than merged keys, so a field may appear twice:
    // age=gte.18&age=lt.65 gives {"$and": [{"age": {"$gte": 18}}, {"age": {"$lt": 65}}]}.
    if (conditions.size() == 1) q.filter = std::move(conditions.front());
    else if (conditions.size() > 1) q.filter = filter_operator("$and", array_of(std::move(conditions)));
    return q;
}

}  // namespace tavri::server::postgrest
