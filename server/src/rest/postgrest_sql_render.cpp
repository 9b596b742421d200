/*
 * Turns the query string and JSON body of a table request into SQL text with ? placeholders and a
 * parameter list; nothing is run here. Column names from the request pass through column_ref,
 * which checks them against the table's columns and quotes them into the text, while filter and
 * body values travel as parameters. Placeholders are matched by position, so each builder has to
 * append parameters in the order their conditions appear in the finished text. The select, update
 * and delete builders share render_filter and render_group for their conditions. The first error
 * met ends the build and is handed back in place of a statement.
 */
#include "server/src/rest/postgrest_sql_render.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_query.h"
#include "server/src/access/expression.h"

namespace tavri::server::postgrest_sql {

namespace {

std::unexpected<ApiError> refuse(std::string message) { return std::unexpected(ApiError{400, std::move(message)}); }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Lower case as the SQL engine's LOWER maps it (ICU, root locale), so an ilike pattern meets the
// lowered column in the same form.
std::string lower(std::string_view s) {
    // ICU takes the length as a signed 32-bit number, hence the cast. Bytes that are not valid
    // UTF-8 become replacement characters rather than an error.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Builds the list that follows ORDER BY, without the keyword. "age.desc,name" gives "age" DESC,
// "name" ASC, with both names quoted; a column without a direction is written out as ASC.
std::expected<std::string, ApiError> render_order(std::string_view value, const Columns& columns) {
    std::vector<std::string> items;
    size_t start = 0;
    // The bound is inclusive so that a trailing comma, which leaves start equal to the size, is
    // still a valid substr position; the empty item it yields is skipped.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!item.empty()) {
            size_t dot = item.find('.');
            std::string_view column = item.substr(0, dot);
            if (column.empty()) return refuse("empty order column");
            auto ref = column_ref(column, columns);
            if (!ref) return std::unexpected(ref.error());
            std::string_view direction = "ASC";
            // Walks the dot-separated words after the column. For "age.desc.nullslast" the first
            // pass reads "desc" between the dots at 3 and 8, the second reads the rest, and dot
            // then becomes npos and ends the loop. When directions repeat, the last one holds.
            while (dot != std::string_view::npos) {
                size_t next = item.find('.', dot + 1);
                std::string_view piece = item.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
                if (piece == "asc") direction = "ASC";
                else if (piece == "desc") direction = "DESC";
                else if (piece != "nullsfirst" && piece != "nullslast")
                    return refuse("bad order directive '" + std::string(piece) + "'");
                dot = next;
            }
            items.push_back(*ref + " " + std::string(direction));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return joined(items, ", ");
}

// Builds the column list of a SELECT. "id,n:name" gives "id", "name" AS "n": the alias stands
// before the colon in the request and after the column in SQL. A missing list, or one with only
// blank items, selects every column.
std::expected<std::string, ApiError> render_select(std::optional<std::string_view> select, const Columns& columns) {
    if (!select) return std::string("*");
    std::vector<std::string> items;
    for (std::string_view raw : postgrest::split_top_level(*select)) {
        std::string_view piece = rules::trim(raw);
        if (piece.empty()) continue;
        if (piece == "*") {
            items.emplace_back("*");
            continue;
        }
        // Parentheses mark an embedded table, which this function does not render;
        // select_statement skips it altogether when the request has embeds.
        if (piece.find('(') != std::string_view::npos) return refuse("malformed select item '" + std::string(piece) + "'");
        size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            auto ref = column_ref(piece, columns);
            if (!ref) return std::unexpected(ref.error());
            items.push_back(std::move(*ref));
            continue;
        }
        std::string_view alias = piece.substr(0, colon);
        // The alias need not be a column of the table, so only its form is checked, which is
        // enough for it to be quoted.
        if (auto bad = check_identifier(alias)) return std::unexpected(*bad);
        auto ref = column_ref(piece.substr(colon + 1), columns);
        if (!ref) return std::unexpected(ref.error());
        items.push_back(*ref + " AS " + quote_identifier(alias));
    }
    return items.empty() ? std::string("*") : joined(items, ", ");
}

// The leading space lets the clause be appended directly to a finished statement.
std::string returning(bool on) { return on ? " RETURNING *" : ""; }

}  // namespace

// The result is the error, so an empty optional means the name is good. Accepted are ASCII
// letters, digits and underscores, not starting with a digit; an empty name fails.
std::optional<ApiError> check_identifier(std::string_view name) {
    bool ok = !name.empty() && (is_letter(name[0]) || name[0] == '_');
    for (size_t i = 1; ok && i < name.size(); ++i) ok = is_letter(name[i]) || (name[i] >= '0' && name[i] <= '9') || name[i] == '_';
    if (ok) return std::nullopt;
    return ApiError{400, "invalid identifier '" + std::string(name) + "'"};
}

// Escapes nothing. It relies on the name having no double quote in it, which check_identifier
// guarantees for names that pass it.
std::string quote_identifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The form is checked before the lookup, so a malformed name and an unknown column get different
// messages, both with status 400.
std::expected<std::string, ApiError> column_ref(std::string_view name, const Columns& columns) {
    if (auto bad = check_identifier(name)) return std::unexpected(*bad);
    if (!columns.contains(std::string(name))) return refuse("sql error: no such column: " + std::string(name));
    return quote_identifier(name);
}

// Only the star is translated: "jo*" becomes "jo%". A % or _ already in the value stays as it is
// and so keeps its meaning as a LIKE wildcard.
std::string like_pattern(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '*') c = '%';
    return out;
}

std::vector<std::string> placeholders(size_t n) { return std::vector<std::string>(n, "?"); }

// Stores the value and returns the text holding its placeholder, so the two are added in one step.
// Callers must place the returned texts in the SQL in the order of these calls.
std::string bind_param(Params& params, base::Document value, std::string text) {
    params.push_back(std::move(value));
    return text;
}

// Renders one condition from a column and "op.value", optionally prefixed with "not.". For column
// age, "not.gte.18" leaves "gte.18" after the prefix, binds the value read from 18 and gives NOT
// ("age" >= ?).
std::expected<std::string, ApiError> render_filter(std::string_view column, std::string_view filter, Params& params,
                                                   const Columns& columns) {
    auto c = column_ref(column, columns);
    if (!c) return c;
    bool negated = filter.size() >= 4 && filter.starts_with("not.");
    std::string_view rest = negated ? filter.substr(4) : filter;
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return refuse("filter must be 'op.value', got '" + std::string(filter) + "'");
    // Only the first dot separates, so a value may hold dots itself: "eq.a.b" compares with a.b.
    std::string_view op = rest.substr(0, dot), value = rest.substr(dot + 1);
    std::string text;
    auto compare = [&](std::string_view sql_op) {
        return bind_param(params, postgrest::parse_scalar(value), *c + " " + std::string(sql_op) + " ?");
    };
    if (op == "eq") text = compare("=");
    else if (op == "neq") text = compare("<>");
    else if (op == "gt") text = compare(">");
    else if (op == "gte") text = compare(">=");
    else if (op == "lt") text = compare("<");
    else if (op == "lte") text = compare("<=");
    else if (op == "like") text = bind_param(params, base::Document::string(like_pattern(value)), *c + " LIKE ?");
    else if (op == "ilike")
        text = bind_param(params, base::Document::string(lower(like_pattern(value))), "LOWER(" + *c + ") LIKE ?");
    else if (op == "in") {
        // One placeholder is written for each parsed value, and the values are then appended in
        // the same order, so three values give IN (?, ?, ?) and three parameters.
        auto values = postgrest::parse_in_list(value);
        text = *c + " IN (" + joined(placeholders(values.size()), ", ") + ")";
        for (auto& v : values) params.push_back(std::move(v));
    } else if (op == "is") {
        // In SQL a comparison with NULL is never true, so null needs its own form and binds no
        // parameter, while true and false are bound like other values.
        if (value == "null") text = *c + " IS NULL";
        else if (value == "true") text = bind_param(params, base::Document(true), *c + " = ?");
        else if (value == "false") text = bind_param(params, base::Document(false), *c + " = ?");
        else return refuse("'is' expects null/true/false, got '" + std::string(value) + "'");
    } else if (op == "match" || op == "imatch") {
        return refuse("match/imatch are not supported over the SQL engine");
    } else {
        return refuse("unsupported operator '" + std::string(op) + "'");
    }
    // The parentheses make NOT cover the whole condition. Where the column is NULL, a negated
    // comparison is still unknown, so "not.eq.5" does not return those rows.
    return negated ? "NOT (" + text + ")" : text;
}

// Renders a parenthesised group, calling itself for nested ones. With the joiner OR,
// "(a.eq.1,and(b.gt.2,c.lt.3))" gives ("a" = ? OR ("b" > ? AND "c" < ?)) with the parameters 1, 2,
// 3, since conditions are rendered from left to right into the same list.
std::expected<std::string, ApiError> render_group(std::string_view joiner, std::string_view text, Params& params,
                                                  const Columns& columns, uint32_t depth) {
    // The size test also keeps the later substr length, size minus 2, from wrapping below zero.
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return refuse(std::string(joiner) + " group must be '(...)'");
    // Checked before any recursion, so the nesting in a request cannot drive the call stack deeper
    // than the limit.
    if (depth >= postgrest::kMaxGroupDepth)
        return refuse("groups nest at most " + std::to_string(postgrest::kMaxGroupDepth) + " deep");
    std::vector<std::string> parts;
    for (std::string_view raw : postgrest::split_top_level(text.substr(1, text.size() - 2))) {
        std::string_view piece = rules::trim(raw);
        std::expected<std::string, ApiError> part;
        // The bracket right after the word is what makes a group. A column that merely starts with
        // the same letters, as in "order_id.eq.5", falls through to the plain condition.
        if (piece.size() > 2 && piece.starts_with("or") && piece[2] == '(') {
            part = render_group("OR", piece.substr(2), params, columns, depth + 1);
        } else if (piece.size() > 3 && piece.starts_with("and") && piece[3] == '(') {
            part = render_group("AND", piece.substr(3), params, columns, depth + 1);
        } else {
            size_t dot = piece.find('.');
            if (dot == std::string_view::npos) return refuse("condition must be 'col.op.value', got '" + std::string(piece) + "'");
            part = render_filter(piece.substr(0, dot), piece.substr(dot + 1), params, columns);
        }
        if (!part) return part;
        parts.push_back(std::move(*part));
    }
    // The outer parentheses keep the group whole when it is joined to others: AND binds tighter
    // than OR, so without them a OR b AND c would be read as a OR (b AND c).
    return "(" + joined(parts, " " + std::string(joiner) + " ") + ")";
}

// Builds the WHERE clause for updates and deletes, joining all conditions with AND. With no
// conditions the text stays empty, and the statement built on it then applies to the whole table.
std::expected<Where, ApiError> build_where(std::optional<std::string_view> query, const Columns& columns) {
    Where w;
    std::vector<std::string> conditions;
    for (const auto& [key, value] : postgrest::parse_query_string(query)) {
        // These keys are never read as columns here, and order, limit and offset have no effect on
        // a write. A column with such a name can still be filtered inside a group, as in
        // and=(limit.eq.5).
        if (key == "db" || key == "order" || key == "limit" || key == "select" || key == "offset") continue;
        auto c = key == "or" || key == "and" ? render_group(key == "or" ? "OR" : "AND", value, w.params, columns)
                                             : render_filter(key, value, w.params, columns);
        if (!c) return std::unexpected(c.error());
        conditions.push_back(std::move(*c));
    }
    if (!conditions.empty()) w.text = " WHERE " + joined(conditions, " AND ");
    return w;
}

std::optional<std::string> select_param(std::optional<std::string_view> query) {
    for (auto& [key, value] : postgrest::parse_query_string(query))
        if (key == "select") return std::move(value);
    return std::nullopt;
}

// Builds two statements from one pass over the query: the page of rows, and a count of all rows
// the same conditions match, regardless of limit and offset.
std::expected<SelectStatement, ApiError> select_statement(std::string_view table, std::optional<std::string_view> query,
                                                          const Columns& columns, bool embeds, uint64_t cap) {
    if (auto bad = check_identifier(table)) return std::unexpected(*bad);
    Params params;
    std::vector<std::string> conditions;
    std::optional<std::string> order;
    std::optional<uint64_t> limit, offset;
    std::optional<std::string> select;
    for (auto& [key, value] : postgrest::parse_query_string(query)) {
        if (key == "db") continue;
        if (key == "or" || key == "and") {
            auto c = render_group(key == "or" ? "OR" : "AND", value, params, columns);
            if (!c) return std::unexpected(c.error());
            conditions.push_back(std::move(*c));
        } else if (key == "order") {
            auto o = render_order(value, columns);
            if (!o) return std::unexpected(o.error());
            order = std::move(*o);
        } else if (key == "limit" || key == "offset") {
            auto n = postgrest::parse_unsigned(value);
            if (!n) return refuse("invalid '" + key + "'");
            (key == "limit" ? limit : offset) = *n;
        } else if (key == "select") {
            select = std::move(value);
        } else {
            auto c = render_filter(key, value, params, columns);
            if (!c) return std::unexpected(c.error());
            conditions.push_back(std::move(*c));
        }
    }
    // With embeds the whole row is fetched, so the key columns that relate the tables are present
    // even if the list leaves them out. The list is then not checked here.
    auto list = embeds ? std::expected<std::string, ApiError>("*") : render_select(select, columns);
    if (!list) return std::unexpected(list.error());
    // The cap bounds the page whether or not a limit is given: with a cap of 1000, a limit of 5000
    // or none gives 1000, and a limit of 20 gives 20.
    uint64_t count = limit ? std::min(*limit, cap) : cap;
    SelectStatement s;
    s.statement.text = "SELECT " + *list + " FROM " + quote_identifier(table);
    if (!conditions.empty()) s.statement.text += " WHERE " + joined(conditions, " AND ");
    s.count.text = "SELECT count(*) FROM " + quote_identifier(table);
    if (!conditions.empty()) s.count.text += " WHERE " + joined(conditions, " AND ");
    // Copied, because both statements need the same values; this has to come before the list is
    // moved into the main statement below.
    s.count.params = params;
    if (order) s.statement.text += " ORDER BY " + *order;
    s.statement.text += " LIMIT " + std::to_string(count);
    if (offset && *offset != 0) s.statement.text += " OFFSET " + std::to_string(*offset);
    s.statement.params = std::move(params);
    s.offset = offset.value_or(0);
    return s;
}

// Builds an INSERT for one row, naming only the columns the object holds. The object {"id": 7}
// gives ("id") VALUES (?), and columns left out are for the database to fill.
std::expected<Statement, ApiError> insert_statement(std::string_view table, const base::Document& row,
                                                    const Columns& columns, bool returning_rows) {
    if (auto bad = check_identifier(table)) return std::unexpected(*bad);
    if (!row.is_object()) return refuse("each row must be a JSON object");
    // An empty object would leave both the column list and the value list without entries.
    if (row.as_object().empty()) return refuse("row has no columns");
    Statement s;
    std::vector<std::string> names;
    for (const auto& [name, value] : row.as_object()) {
        auto ref = column_ref(name, columns);
        if (!ref) return std::unexpected(ref.error());
        names.push_back(std::move(*ref));
        // Added in the same pass as the name, so the nth parameter belongs to the nth column.
        s.params.push_back(value);
    }
    s.text = "INSERT INTO " + quote_identifier(table) + " (" + joined(names, ", ") + ") VALUES (" +
             joined(placeholders(names.size()), ", ") + ")" + returning(returning_rows);
    return s;
}

// Builds an UPDATE from the body's columns and the query's filters. The body {"name": "x"} with
// id=eq.3 gives SET "name" = ? WHERE "id" = ? and the parameters x, 3.
std::expected<Statement, ApiError> update_statement(std::string_view table, const base::Document& body,
                                                    std::optional<std::string_view> query, const Columns& columns,
                                                    bool returning_rows) {
    if (auto bad = check_identifier(table)) return std::unexpected(*bad);
    if (!body.is_object()) return refuse("PATCH body must be a JSON object");
    if (body.as_object().empty()) return refuse("PATCH body has no columns");
    Statement s;
    std::vector<std::string> sets;
    for (const auto& [name, value] : body.as_object()) {
        auto ref = column_ref(name, columns);
        if (!ref) return std::unexpected(ref.error());
        sets.push_back(bind_param(s.params, value, *ref + " = ?"));
    }
    auto where = build_where(query, columns);
    if (!where) return std::unexpected(where.error());
    // The filter values go after the SET values because WHERE stands after SET in the text; the
    // other order would write filter values into columns.
    for (auto& p : where->params) s.params.push_back(std::move(p));
    s.text = "UPDATE " + quote_identifier(table) + " SET " + joined(sets, ", ") + where->text + returning(returning_rows);
    return s;
}

// Takes its conditions from build_where, whose parameters are the statement's only ones and can be
// moved over as they are.
std::expected<Statement, ApiError> delete_statement(std::string_view table, std::optional<std::string_view> query,
                                                    const Columns& columns, bool returning_rows) {
    if (auto bad = check_identifier(table)) return std::unexpected(*bad);
    auto where = build_where(query, columns);
    if (!where) return std::unexpected(where.error());
    return Statement{"DELETE FROM " + quote_identifier(table) + where->text + returning(returning_rows), std::move(where->params)};
}

// Fetches the related rows for a whole set of keys in one query. Neither name is checked here, so
// the caller must pass names that are fit for quoting. The keys themselves become the parameters,
// one per placeholder.
Statement embed_statement(std::string_view table, std::string_view column, const std::vector<base::Document>& keys) {
    return Statement{"SELECT * FROM " + quote_identifier(table) + " WHERE " + quote_identifier(column) + " IN (" +
                         joined(placeholders(keys.size()), ", ") + ")",
                     keys};
}

}  // namespace tavri::server::postgrest_sql
