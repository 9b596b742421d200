#include "server/src/rest/postgrest_sql.h"

#include "server/src/rest/postgrest.h"

namespace tavri::server::postgrest_sql {

bool is_sql_table(const std::string&, std::string_view) {
    // This build runs no SQL statements, so no name is a table and every request under
    // /rest/v1/<name> without the time-series profile addresses a document collection.
    return false;
}

http::Response error_reply(uint16_t status, std::string_view message) { return postgrest::error_reply(status, message); }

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
                o.insert_or_assign(cols[i].as_string(), i < cells.size() ? cells[i] : base::Document());
            }
        }
        out.push_back(base::Document(std::move(o)));
    }
    return out;
}

}  // namespace tavri::server::postgrest_sql
