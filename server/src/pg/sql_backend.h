// The SQL engine behind the PostgreSQL front end: opens a database's backend by name through
// the server's SQL bridge. Used by the listener for every new connection.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/src/pg/backend.h"

namespace tavri::pg {

// The backend of `database` ("" and "postgres": the default database), or the text the client
// receives as FATAL 3D000.
std::expected<std::shared_ptr<SqlBackend>, std::string> open_backend(const std::string& database);

}  // namespace tavri::pg
