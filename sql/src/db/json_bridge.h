// The native protocol's SQL commands over one SQL database: `sql` runs a text, `exec` a
// statement stored by `prepare`. Each applies the read-only gate, converts the JSON parameters,
// runs the statements with the connection's transaction slot and answers the results as JSON
// or one failure text. Called by the server's command handler.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"

namespace sql {
class SqlDatabase;
}

namespace sql::sql_json {

inline constexpr std::string_view kReadOnlyRefusal =
    "permission denied: role 'read' may only execute SELECT/SHOW statements";

// `params` is the request's "params" value or nullptr. `slot` is the connection's open
// transaction key, read and written as SqlDatabase::execute does.
std::expected<base::Document, std::string> execute(SqlDatabase& db, std::string_view sql, const base::Document* params,
                                                   bool read_only, std::optional<uint64_t>& slot);
// Runs statement `id`, which only the preparing connection `owner` may run.
std::expected<base::Document, std::string> execute_prepared(SqlDatabase& db, uint64_t id, uint64_t owner,
                                                            const base::Document* params, bool read_only,
                                                            std::optional<uint64_t>& slot);

}  // namespace sql::sql_json
