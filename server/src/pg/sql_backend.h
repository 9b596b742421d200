// The SQL engine behind the PostgreSQL front end: a session's backend over the access layer's road
// into a database (server/src/access/pg_sql.h), which decides each statement the session runs.
// Used by the listener for every new connection.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "server/src/access/pg_gate.h"
#include "server/src/pg/backend.h"

namespace tavri::pg {

// The backend of `database` ("" and "postgres": the default database) for a session of
// `account` (nothing: authentication is off and every statement is open), or the text the client
// receives as FATAL 3D000.
std::expected<std::shared_ptr<SqlBackend>, std::string> open_backend(const std::string& database,
                                                                      std::optional<server::access::PgAccount> account);

}  // namespace tavri::pg
