// Database administration (create_database, drop_database, list_databases, use_db) and the
// native user administration commands. Tried by the prelude before a database is selected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/auth/roles.h"
#include "server/src/common/server_context.h"
#include "server/src/native/connection_state.h"
#include "server/src/auth/user_store.h"

namespace tavri::server {

enum class DatabaseCommandKind { Create, Drop, List, Use };

struct DatabaseCommand {
    DatabaseCommandKind kind = DatabaseCommandKind::List;
    std::string name;
    bool flag = false;  // IF [NOT] EXISTS for create/drop (SQL forms only)
    bool sql = false;
};

namespace db_admin {

// The native command's name of each kind, as its row in the command table spells it.
std::string_view display_name(DatabaseCommandKind kind);
// Recognises the four native database commands by their rows' ops, and their SQL forms in the
// "sql" text (create/drop/use need a string `name`).
std::optional<DatabaseCommand> parse_database_command(std::string_view cmd, const base::Document& request);
// The caller the database directory decides for: open with authentication off, else the
// connection's account and role (anonymous before a login).
access::Caller directory_caller(std::optional<Role> role, const std::optional<std::string>& user, bool auth_enabled);
// The refusal reply when create/drop are asked by a caller who is not an administrator.
std::optional<std::string> check_database_permission(DatabaseCommandKind kind, const access::Caller& caller);
// Runs the command through the access layer's directory road (create and drop decide again).
std::string handle_database_command(const DatabaseCommand& c, const access::Caller& caller, DatabaseManager& manager,
                                    ConnectionState& state);
// The SQL forms CREATE/ALTER/DROP USER, SHOW USERS, GRANT and REVOKE in the "sql" text of a
// request: the native command name of the statement (for the audit log) and the reply, or nothing
// when the request holds no such statement. Needs the admin role when authentication is on.
std::optional<std::pair<std::string, std::string>> handle_user_admin(std::string_view cmd,
                                                                     const base::Document& request,
                                                                     LockedUserStore* users, std::optional<Role> role,
                                                                     bool auth_enabled);
// The success reply of the SQL forms: [{"ddl": true}].
std::string ddl_ok_reply();

}  // namespace db_admin

namespace handler {
// The native user commands; nothing for any other name. Locks the store for the one operation.
std::optional<std::string> handle_user_command(std::string_view cmd, const base::Document& request,
                                               LockedUserStore& users);
}  // namespace handler

}  // namespace tavri::server
