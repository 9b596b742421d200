// The SQL-table side of /rest/v1/<table>: the four handlers, the embedding of related tables
// through the catalog's foreign keys, the one statement runner, and the catalog lookups they
// need. Called by the REST router on its worker thread (GET after the router's read decision);
// each handler returns one complete response (the router adds the CORS headers).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/postgrest_sql_render.h"
#include "server/src/access/identity.h"
#include "server/src/rest/postgrest_prefer.h"

namespace tavri {
class Engine;
}

namespace tavri::server::postgrest_sql {

struct ForeignKey {
    std::string column;         // the referring column, in the table that declares the key
    std::string parent_table;
    std::string parent_column;
};

// Whether the database's SQL catalog holds a table of exactly this name; any failure (the SQL
// engine off included) gives false.
bool is_sql_table(const std::string& database, std::string_view name);
// The table's column names, or nothing when the table or the engine cannot be had.
std::optional<Columns> table_columns(const std::string& database, std::string_view table);
// The table's primary-key columns in column order; empty when it has none or on any failure.
std::vector<std::string> primary_key_of(const std::string& database, std::string_view table);
// The table's foreign keys in declaration order; empty when there are none or on any failure.
std::vector<ForeignKey> foreign_keys_of(const std::string& database, std::string_view table);

// Runs one SQL text with its parameters (a JSON array, or none) on the database, with nothing
// left open afterwards: a transaction the text began and did not end is rolled back and the
// text refused (the request has no session to keep it for). With
// `read_only` only queries and SHOW forms may run. The result is the statements' JSON results.
std::expected<base::Document, std::string> run_sql(const std::string& database, std::string_view sql,
                                                   const base::Document* params, bool read_only);

// The one cell of a count(*) result.
std::optional<uint64_t> count_cell(const base::Document& result);

// The write a request for one object makes, in a transaction of its own: `count` (a SELECT
// count(*) of the rows the write's filters match) runs first, and unless it finds exactly one
// row nothing is written; then the write, which gives back the rows it touches (RETURNING), is
// committed only when it touched exactly one row and rolled back otherwise. `touched` is the
// number found (by the count, else by the write); the result is there only when committed.
struct OneRowWrite {
    uint64_t touched = 0;
    std::optional<base::Document> result;
};
std::expected<OneRowWrite, std::string> run_one_row_write(const std::string& database, std::string_view count,
                                                          const base::Document* count_params, std::string_view sql,
                                                          const base::Document* params);

// Same reason table as the document side's replies.
http::Response error_reply(uint16_t status, std::string_view message);

// The first statement result's "rows" as objects keyed by its "columns"; short rows padded with
// null, extra cells dropped, a non-array row an empty object. Anything else gives no rows.
std::vector<base::Document> result_rows(const base::Document& result);

// `engine` holds the database's rule store; `who` is the caller the router decided for.
http::Response select_rows(const std::string& database, std::string_view table, std::optional<std::string_view> query,
                           Engine& engine, const RequestIdentity& who, const postgrest::Preferences& prefs);
http::Response insert_rows(const std::string& database, std::string_view table, const http::Request& req,
                           const postgrest::Preferences& prefs);
http::Response update_rows(const std::string& database, std::string_view table, const http::Request& req,
                           const postgrest::Preferences& prefs);
http::Response delete_rows(const std::string& database, std::string_view table, const http::Request& req,
                           const postgrest::Preferences& prefs);

// Attaches the embeds of `select` to `rows` of `table` (one query per embed and level) and
// shapes them by the list. Refusals: 400 for a malformed list, a bad name, an unrelated table or
// a failed query; 403 when the caller may not read an embedded table.
std::expected<std::vector<base::Document>, ApiError> resolve_embeds(const std::string& database, std::string_view table,
                                                                    std::vector<base::Document> rows,
                                                                    std::optional<std::string_view> select, Engine& engine,
                                                                    const RequestIdentity& who, uint32_t depth);

}  // namespace tavri::server::postgrest_sql
