// The SQL-table side of /rest/v1/<table>: the test that a name is a table of the database's SQL
// catalog, the error replies of the table handlers and the rows of an SQL result. Called by the
// REST router and the table handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "http/src/response.h"

namespace tavri::server::postgrest_sql {

// Whether the database's SQL catalog holds a table of exactly this name; any failure (the SQL
// engine off included) gives false.
bool is_sql_table(const std::string& database, std::string_view name);

// Same reason table as the document side's replies.
http::Response error_reply(uint16_t status, std::string_view message);

// The first statement result's "rows" as objects keyed by its "columns"; short rows padded with
// null, extra cells dropped, a non-array row an empty object. Anything else gives no rows.
std::vector<base::Document> result_rows(const base::Document& result);

}  // namespace tavri::server::postgrest_sql
