// The SQL-table side's door to the SQL engine: catalog lookups and the statement runner.
#include "server/src/rest/postgrest_sql.h"

namespace tavri::server::postgrest_sql {

namespace {

constexpr std::string_view kSqlOff = "SQL engine is not enabled (set TAVRI_SQL=1)";

}  // namespace

// This build runs no SQL statements: no name is a table, so every request under /rest/v1/<name>
// without the time-series profile addresses a document collection.
std::optional<Columns> table_columns(const std::string&, std::string_view) { return std::nullopt; }

bool is_sql_table(const std::string& database, std::string_view name) { return table_columns(database, name).has_value(); }

std::vector<ForeignKey> foreign_keys_of(const std::string&, std::string_view) { return {}; }

std::expected<base::Document, std::string> run_sql(const std::string&, std::string_view, const base::Document*, bool) {
    return std::unexpected(std::string(kSqlOff));
}

}  // namespace tavri::server::postgrest_sql
