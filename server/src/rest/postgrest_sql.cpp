/*
 * Answers reads and writes on SQL tables under the REST API. A handler checks the table name,
 * loads the columns, has a statement built with `?` parameters, runs it through run_sql and
 * rebuilds row objects from the engine's column and cell lists with result_rows. Reads then
 * resolve embedded tables recursively, one fetch per embed and level. Writes settle what can be
 * refused, the select list included, before the statement runs, because a refusal sent afterwards
 * would hide a change already made.
 */
#include "server/src/rest/postgrest_sql.h"

#include "base/json.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_accept.h"
#include "server/src/rest/postgrest_select.h"
#include "server/src/rest/reply.h"

namespace tavri::server::postgrest_sql {

namespace {

using Rows = std::vector<base::Document>;
using postgrest::EmbedRelation;

http::Response bad(std::string_view message) { return error_reply(400, message); }

// A failed write: a key another row holds, or a reference to a row that is not there, is a
// conflict with PostgreSQL's code, as PostgREST answers it; any other failure a 400.
http::Response write_failure(const std::string& message) {
    // The kind of failure is recognised by the start of the engine's message alone. If that
    // wording changes, these conflicts fall back to a plain 400.
    if (message.starts_with("sql error: duplicate key: ")) return postgrest::coded_error_reply(409, "23505", message);
    if (message.starts_with("sql error: foreign key violation: "))
        return postgrest::coded_error_reply(409, "23503", message);
    return bad(message);
}
http::Response refusal(const ApiError& e) { return error_reply(e.status, e.message); }

base::Document params_array(Params params) { return base::Document(base::Array(std::move(params))); }

http::Response rows_array(uint16_t status, std::string_view reason, Rows rows) {
    return rest::json_response(status, reason, base::Document(base::Array(std::move(rows))));
}

http::Response no_content() {
    http::Response r;
    r.status = 204;
    r.reason = "No Content";
    return r;
}
// A PATCH or DELETE statement's run. Asked for one object, the write runs in a transaction of
// its own that is rolled back unless it touched exactly one row (406), as PostgREST does: no
// row that comes to match between a count and the write is ever changed beside it.
std::expected<base::Document, http::Response> run_write(const std::string& database, std::string_view table,
                                                        std::optional<std::string_view> query, const Columns& columns,
                                                        std::string_view text, const base::Document* params,
                                                        bool one_row) {
    if (!one_row) {
        auto result = run_sql(database, text, params, false);
        if (!result) return std::unexpected(write_failure(result.error()));
        return std::move(*result);
    }
    // The count needs the filter by itself, with its own parameters, so the WHERE is built again
    // from the query the write statement was made from. Both must describe the same rows for the
    // one-row check to mean anything.
    auto where = build_where(query, columns);
    if (!where) return std::unexpected(refusal(where.error()));
    base::Document count_params = params_array(std::move(where->params));
    auto once = run_one_row_write(database, "SELECT count(*) FROM " + quote_identifier(table) + where->text,
                                  &count_params, text, params);
    // There are two ways to fail here: the SQL itself failed, or it ran but touched a number of
    // rows other than one, in which case there is no result and the touched count goes into the
    // refusal.
    if (!once) return std::unexpected(write_failure(once.error()));
    if (!once->result) return std::unexpected(postgrest::not_one_row(once->touched));
    return std::move(*once->result);
}

// The view points into the caller's string, so pass a variable that outlives its use, not a
// temporary.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::expected<EmbedRelation, ApiError> find_relation(const std::string& database, std::string_view current,
                                                     const postgrest::EmbedSpec& e) {
    auto mine = foreign_keys_of(database, current);
    auto theirs = foreign_keys_of(database, e.target);
    auto hinted = [&](const ForeignKey& fk) { return !e.hint || fk.column == *e.hint; };
    // The current table's own keys are tried first, so a table that refers to itself is followed
    // towards its parent. If several keys fit, the first listed is taken unless a hint names the
    // column.
    for (const auto& fk : mine)
        if (fk.parent_table == e.target && hinted(fk))
            return EmbedRelation{postgrest::EmbedDirection::ToOne, fk.column, fk.parent_column};
    for (const auto& fk : theirs)
        if (fk.parent_table == current && hinted(fk))
            return EmbedRelation{postgrest::EmbedDirection::ToMany, fk.parent_column, fk.column};
    if (e.hint)
        return std::unexpected(ApiError{400, "no foreign key '" + *e.hint + "' relates '" + std::string(current) + "' and '" +
                                                 e.target + "'"});
    return std::unexpected(ApiError{400, "no foreign key relates '" + std::string(current) + "' and '" + e.target +
                                             "'; add a hint like " + e.target + "!<fk>"});
}

// One INSERT of every row when all name the same columns (in any order), written in the first
// row's order; nothing when they differ. The rows have passed insert_statement.
std::optional<Statement> multi_row_insert(std::string_view table, const Rows& rows, bool returning) {
    // Needs at least one row, and each must be an object. The first row sets the column list and
    // the order of the values for all.
    const base::Object& first = rows.front().as_object();
    Statement s;
    std::string values;
    for (const auto& row : rows) {
        const base::Object& o = row.as_object();
        // Catches a row with extra columns. The lookup below goes by the first row's names and
        // would leave the extra values out unnoticed.
        if (o.size() != first.size()) return std::nullopt;
        if (!values.empty()) values += ", ";
        values += "(";
        for (size_t i = 0; i < first.size(); ++i) {
            // Values are fetched by name, so {"a":1,"b":2} and {"b":4,"a":3} give "(?, ?), (?, ?)"
            // with the parameters 1, 2, 3, 4.
            const base::Document* v = o.find(first.members()[i].first);
            if (!v) return std::nullopt;
            values += i ? ", ?" : "?";
            s.params.push_back(*v);
        }
        values += ")";
    }
    std::string names;
    for (size_t i = 0; i < first.size(); ++i) names += (i ? ", " : "") + quote_identifier(first.members()[i].first);
    s.text = "INSERT INTO " + quote_identifier(table) + " (" + names + ") VALUES " + values + (returning ? " RETURNING *" : "");
    return s;
}

// The select list's projection is refused only for an embed item; that is known before a write
// runs, so the write is refused before it changes anything.
std::optional<ApiError> projection_refusal(const std::optional<std::string>& select) {
    auto probe = postgrest::project_rows({}, as_view(select));
    if (!probe) return probe.error();
    return std::nullopt;
}

}  // namespace

// Accepts exactly one row with one numeric cell, whatever the column is called; any other shape
// gives nothing, so a caller can tell an unreadable count from zero.
std::optional<uint64_t> count_cell(const base::Document& result) {
    Rows rows = result_rows(result);
    if (rows.size() != 1 || !rows.front().is_object() || rows.front().size() != 1) return std::nullopt;
    const base::Document& cell = rows.front().as_object().begin()->second;
    return cell.is_number() ? cell.as_u64() : std::nullopt;
}

http::Response error_reply(uint16_t status, std::string_view message) { return postgrest::error_reply(status, message); }

// Reads the first statement's result: [{"columns":["id","name"],"rows":[[1,"x"]]}] becomes
// [{"id":1,"name":"x"}]. A result of another shape gives no rows and no error, so failures must be
// handled before this call.
std::vector<base::Document> result_rows(const base::Document& result) {
    std::vector<base::Document> out;
    if (!result.is_array() || result.as_array().empty() || !result.as_array().front().is_object()) return out;
    const base::Document& first = result.as_array().front();
    const base::Document* columns = first.get("columns");
    const base::Document* rows = first.get("rows");
    if (!columns || !columns->is_array() || !rows || !rows->is_array()) return out;
    const base::Array& cols = columns->as_array();
    out.reserve(rows->size());
    for (const auto& row : rows->as_array()) {
        base::Object o;
        if (row.is_array()) {
            const base::Array& cells = row.as_array();
            for (size_t i = 0; i < cols.size(); ++i) {
                if (!cols[i].is_string()) continue;
                // A row with fewer cells than columns is filled up with nulls. If two columns
                // share a name, the later cell wins.
                o.insert_or_assign(cols[i].as_string(), i < cells.size() ? cells[i] : base::Document());
            }
        }
        // Pushed even when the row was not an array, which keeps the number of rows right for
        // callers that count them.
        out.push_back(base::Document(std::move(o)));
    }
    return out;
}

// Attaches the related rows of each embed in the select list, then shapes the rows. It calls
// itself on the fetched rows with the embed's inner select, so a nested embed is complete before
// its parent receives it.
std::expected<std::vector<base::Document>, ApiError> resolve_embeds(const std::string& database, std::string_view table,
                                                                    Rows rows, std::optional<std::string_view> select,
                                                                    Engine& engine, const RequestIdentity& who,
                                                                    uint32_t depth) {
    auto parsed = postgrest::parse_select_embeds(select);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return rows;
    const postgrest::SelectList& list = **parsed;
    // The top call passes depth 0, so embeds are resolved at depths 0 to 4. A list without embeds
    // is still shaped at depth 5.
    if (!list.embeds.empty() && depth >= postgrest::kMaxEmbedDepth)
        return std::unexpected(ApiError{400, "resource embeds nested too deeply"});
    for (const auto& e : list.embeds) {
        // The target comes straight from the request, so its name is checked before it is used to
        // look up keys or build SQL.
        if (auto badname = check_identifier(e.target)) return std::unexpected(*badname);
        // Each embed reads another table than the current one, so the read rule of that table is
        // applied to the same caller, at every level.
        if (auto refused = postgrest::read_rule_refusal(engine, e.target, who)) return std::unexpected(*refused);
        auto rel = find_relation(database, table, e);
        if (!rel) return std::unexpected(rel.error());
        if (auto badname = check_identifier(rel->remote_key)) return std::unexpected(*badname);
        auto keys = collect_join_keys(rows, rel->local_key);
        // With no non-null key in the rows nothing can match. The alias is still attached, as null
        // or an empty list, so the shape of the answer does not depend on the data.
        if (keys.empty()) {
            postgrest::attach_nothing(rows, rel->direction, e.alias);
            continue;
        }
        Statement fetch = embed_statement(e.target, rel->remote_key, keys);
        base::Document params = params_array(std::move(fetch.params));
        auto result = run_sql(database, fetch.text, &params, true);
        if (!result) return std::unexpected(ApiError{400, result.error()});
        Rows fetched = result_rows(*result);
        // `fetched` is copied into the call because attach_embed still needs the unshaped rows for
        // their join keys. The two lists must keep the same length and order, as they are paired
        // by index.
        auto resolved = resolve_embeds(database, e.target, fetched, e.select, engine, who, depth + 1);
        if (!resolved) return std::unexpected(resolved.error());
        postgrest::attach_embed(rows, *rel, e.alias, fetched, *resolved);
    }
    // Shaping waits until all embeds are attached: the select may leave out a local key that one
    // of them had to read.
    for (auto& r : rows) r = postgrest::apply_select(std::move(r), list);
    return rows;
}

http::Response select_rows(const std::string& database, std::string_view table, std::optional<std::string_view> query,
                           Engine& engine, const RequestIdentity& who, const postgrest::Preferences& prefs) {
    std::optional<std::string> select = select_param(query);
    // Parsed here to learn whether there are embeds and to refuse a malformed list before any SQL
    // runs; resolve_embeds parses the text again for its own use.
    auto parsed = postgrest::parse_select_embeds(as_view(select));
    if (!parsed) return refusal(parsed.error());
    bool embeds = *parsed && !(*parsed)->embeds.empty();
    if (auto badname = check_identifier(table)) return refusal(*badname);
    auto columns = table_columns(database, table);
    if (!columns) return bad("sql error: no such table: " + std::string(table));
    auto statement = select_statement(table, query, *columns, embeds, postgrest::max_rows());
    if (!statement) return refusal(statement.error());
    base::Document params = params_array(std::move(statement->statement.params));
    auto result = run_sql(database, statement->statement.text, &params, true);
    if (!result) return bad(result.error());
    Rows rows = result_rows(*result);
    std::optional<uint64_t> total;
    // The total takes a second statement with its own parameters, so it is run only when asked
    // for. If its result cannot be read the request fails with 500 instead of answering without
    // the total.
    if (prefs.count) {
        base::Document count_params = params_array(std::move(statement->count.params));
        auto counted = run_sql(database, statement->count.text, &count_params, true);
        if (!counted) return bad(counted.error());
        total = count_cell(*counted);
        if (!total) return error_reply(500, "the row count could not be read");
    }
    if (embeds) {
        auto shaped = resolve_embeds(database, table, std::move(rows), as_view(select), engine, who, 0);
        if (!shaped) return refusal(shaped.error());
        rows = std::move(*shaped);
    }
    // The offset comes from the built statement, so the reply describes the same page that was
    // fetched.
    return postgrest::rows_reply(std::move(rows), statement->offset, total);
}

// Inserts one object or an array of them. The body, the select, the table and each row are checked
// first, then a single SQL text is run, and the answer is made from its RETURNING rows or from the
// number of rows sent.
http::Response insert_rows(const std::string& database, std::string_view table, const http::Request& req,
                           const postgrest::Preferences& prefs) {
    if (auto badname = check_identifier(table)) return refusal(*badname);
    auto body = base::parse_json(req.body);
    if (!body) return bad("invalid JSON body");
    Rows rows;
    if (body->is_array()) {
        if (body->as_array().empty()) return bad("empty insert");
        rows = std::move(body->as_array());
    } else if (body->is_object()) {
        rows.push_back(std::move(*body));
    } else {
        return bad("body must be an object or array of objects");
    }
    bool represent = prefs.represent();
    // An empty query string is treated as no query at all.
    std::optional<std::string_view> query = req.query.empty() ? std::nullopt : std::optional<std::string_view>(req.query);
    std::optional<std::string> select = select_param(query);
    if (represent)
        if (auto refused = projection_refusal(select)) return refusal(*refused);
    auto columns = table_columns(database, table);
    if (!columns) return bad("sql error: no such table: " + std::string(table));
    // A headers-only insert names its first row by the table's key, which only the stored row
    // holds (a default or a generated key); without a key there is nothing to name.
    std::vector<std::string> key;
    if (prefs.ret == postgrest::ReturnPref::HeadersOnly) key = primary_key_of(database, table);
    // Rows are asked back for the representation, or for the key values of the Location header;
    // otherwise the engine need not return them.
    bool returning = represent || !key.empty();
    // Taken from the request because a plain insert returns no rows to count. It equals the number
    // stored, as the insert succeeds as a whole or fails.
    const uint64_t inserted = rows.size();
    // Every row is checked before any runs. Rows that name the same columns go into one INSERT,
    // which the engine stores as one batch; other rows run one INSERT each inside one transaction
    // in one SQL text (its `?` placeholders count across the text). Either way the POST is kept
    // whole or not at all.
    std::vector<Statement> statements;
    for (const auto& row : rows) {
        auto s = insert_statement(table, row, *columns, returning);
        if (!s) return refusal(s.error());
        statements.push_back(std::move(*s));
    }
    Statement run;
    // Tried after the loop above, which has already refused bad rows; this function relies on that
    // and reports nothing but differing columns.
    if (auto one = multi_row_insert(table, rows, returning)) {
        run = std::move(*one);
    } else if (statements.size() == 1) {
        run = std::move(statements.front());
    } else {
        run.text = "BEGIN";
        // Two rows {"a":1,"b":2} and {"a":3} run as "BEGIN; INSERT ...; INSERT ...; COMMIT" with
        // the parameters 1, 2, 3. They have to be appended in the order of the statements, since
        // placeholders are matched by position over the whole text.
        for (auto& s : statements) {
            run.text += "; " + s.text;
            for (auto& v : s.params) run.params.push_back(std::move(v));
        }
        run.text += "; COMMIT";
    }
    Rows returned;
    base::Document bound = params_array(std::move(run.params));
    auto result = run_sql(database, run.text, &bound, false);
    if (!result) return write_failure(result.error());
    if (returning && result->is_array()) {
        // The text may hold several statements, and result_rows looks at the first result of an
        // array. Each result is therefore wrapped in an array of its own; one without columns and
        // rows adds nothing.
        for (const auto& one : result->as_array()) {
            base::Array single;
            single.push_back(one);
            for (auto& r : result_rows(base::Document(std::move(single)))) returned.push_back(std::move(r));
        }
    }
    if (!represent) {
        auto r = postgrest::bodiless_write_reply(prefs, true, rows_array(201, "Created", {}));
        // The Location names the first stored row, even when several were inserted. It is left out
        // if the table has no primary key or row_location finds no key value.
        if (!key.empty() && !returned.empty())
            if (auto where = postgrest::row_location(table, returned.front(), key)) r.headers.emplace_back("Location", *where);
        postgrest::add_write_count(r, prefs, true, inserted);
        return r;
    }
    auto shaped = postgrest::project_rows(std::move(returned), as_view(select));
    if (!shaped) return refusal(shaped.error());
    auto r = rows_array(201, "Created", std::move(*shaped));
    postgrest::add_write_count(r, prefs, true, inserted);
    return r;
}

// Updates the rows the query selects with the columns of the body. The new rows come back through
// RETURNING when the answer needs them or their number.
http::Response update_rows(const std::string& database, std::string_view table, const http::Request& req,
                           const postgrest::Preferences& prefs) {
    if (auto badname = check_identifier(table)) return refusal(*badname);
    auto body = base::parse_json(req.body);
    if (!body) return bad("invalid JSON body");
    std::optional<std::string_view> query = req.query.empty() ? std::nullopt : std::optional<std::string_view>(req.query);
    bool represent = prefs.represent();
    // The rows touched are counted from the rows the statement gives back.
    bool returning = represent || prefs.count || prefs.one_row;
    std::optional<std::string> select = select_param(query);
    if (!body->is_object()) return bad("PATCH body must be a JSON object");
    // An empty object would leave the statement with nothing to set.
    if (body->as_object().empty()) return bad("PATCH body has no columns");
    auto columns = table_columns(database, table);
    if (!columns) return bad("sql error: no such table: " + std::string(table));
    auto s = update_statement(table, *body, query, *columns, returning);
    if (!s) return refusal(s.error());
    if (represent)
        if (auto refused = projection_refusal(select)) return refusal(*refused);
    base::Document bound = params_array(std::move(s->params));
    // The query is passed along with the finished statement because the one-row path builds its
    // count from it.
    auto result = run_write(database, table, query, *columns, s->text, &bound, prefs.one_row);
    // run_write has already made the full response, with its 400, 406 or 409 status, so it goes
    // out as it is.
    if (!result) return std::move(result.error());
    Rows touched = returning ? result_rows(*result) : Rows{};
    // Stays 0 when no rows were asked back. That number never reaches the client, since
    // add_write_count writes nothing without the count preference, and that preference turns
    // returning on.
    const uint64_t affected = touched.size();
    if (!represent) {
        auto r = postgrest::bodiless_write_reply(prefs, false, rows_array(200, "OK", {}));
        postgrest::add_write_count(r, prefs, false, affected);
        return r;
    }
    auto shaped = postgrest::project_rows(std::move(touched), as_view(select));
    if (!shaped) return refusal(shaped.error());
    auto r = rows_array(200, "OK", std::move(*shaped));
    postgrest::add_write_count(r, prefs, false, affected);
    return r;
}

// Runs like update_rows, but reads no request body. The representation has to come from the
// statement's own RETURNING rows, as the deleted rows cannot be selected afterwards.
http::Response delete_rows(const std::string& database, std::string_view table, const http::Request& req,
                           const postgrest::Preferences& prefs) {
    if (auto badname = check_identifier(table)) return refusal(*badname);
    std::optional<std::string_view> query = req.query.empty() ? std::nullopt : std::optional<std::string_view>(req.query);
    bool represent = prefs.represent();
    bool returning = represent || prefs.count || prefs.one_row;
    std::optional<std::string> select = select_param(query);
    auto columns = table_columns(database, table);
    if (!columns) return bad("sql error: no such table: " + std::string(table));
    auto s = delete_statement(table, query, *columns, returning);
    if (!s) return refusal(s.error());
    if (represent)
        if (auto refused = projection_refusal(select)) return refusal(*refused);
    base::Document bound = params_array(std::move(s->params));
    auto result = run_write(database, table, query, *columns, s->text, &bound, prefs.one_row);
    if (!result) return std::move(result.error());
    Rows touched = returning ? result_rows(*result) : Rows{};
    const uint64_t affected = touched.size();
    if (!represent) {
        // Without a representation a delete answers 204 whichever return was asked for, so no
        // fallback reply is chosen here; only the Content-Range may be added.
        auto r = no_content();
        postgrest::add_write_count(r, prefs, false, affected);
        return r;
    }
    auto shaped = postgrest::project_rows(std::move(touched), as_view(select));
    if (!shaped) return refusal(shaped.error());
    auto r = rows_array(200, "OK", std::move(*shaped));
    postgrest::add_write_count(r, prefs, false, affected);
    return r;
}

}  // namespace tavri::server::postgrest_sql
