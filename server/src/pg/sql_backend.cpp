#include "server/src/pg/sql_backend.h"

#include "server/src/core_settings.h"

namespace tavri::pg {

std::expected<std::shared_ptr<SqlBackend>, std::string> open_backend(const std::string&) {
    if (!server::startup::flag_env("TAVRI_SQL"))
        return std::unexpected(std::string("SQL engine is not enabled (set TAVRI_SQL=1)"));
    return std::unexpected(std::string("SQL engine is not enabled (set TAVRI_SQL=1)"));
}

}  // namespace tavri::pg
