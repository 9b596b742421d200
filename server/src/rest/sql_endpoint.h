// POST /api/sql: SQL text against the SQL engine of the request's database. Every caller but an
// administrator passes the SQL gate first (the access layer's decision for every table the text
// touches, views expanded, and each statement's operation; DDL and CALL are admin acts);
// user statements and USE are refused, database statements are handled here, and everything
// else goes to the SQL runner shared with /rest/v1. Also the table-existence check the router
// uses to tell SQL tables from collections. Called by the REST router on its worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "http/src/response.h"
#include "server/src/rest/state.h"
#include "server/src/auth/roles.h"
#include "server/src/access/identity.h"

namespace tavri::server::rest {

// `read_only`: the caller's role is Read or Authenticated. `role` is none in open mode.
http::Response sql_endpoint(std::string_view body, bool read_only, const RestState& ctx, std::optional<Role> role,
                            const RequestIdentity& who);
// The same after the read gate.
http::Response sql_execute(std::string_view body, bool read_only, const RestState& ctx, std::optional<Role> role);

// Whether the database's SQL engine opens and holds that table; any failure gives false.
bool sql_table_exists(const std::string& database, const std::string& table);
// One single-element row per name.
base::Document database_rows(const std::vector<std::string>& names);
// Sets the SQL engine's table limit; nothing when the engine cannot be opened.
void apply_table_limit(const std::string& database, uint64_t limit);

}  // namespace tavri::server::rest
