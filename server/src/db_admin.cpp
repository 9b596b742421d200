/*
 * Carries out the database and user administration commands and gives back finished reply texts. A
 * database command is parsed into a DatabaseCommand, checked by check_database_permission and run
 * by handle_database_command, which looks at no role itself, so the check has to come first. User
 * commands take one step: handle_user_command reads its fields straight from the request and works
 * on the store under its mutex. Failures reported by the manager or the store become error
 * replies.
 */
#include "server/src/db_admin.h"

#include <sys/stat.h>

#include "server/src/reply.h"
#include "server/src/request_fields.h"
#include "server/src/tsdb_bridge.h"
#include "server/src/user_store.h"
#include "src/engine/database_manager.h"

namespace tavri::server {

namespace db_admin {

// The names are the command words parse_database_command accepts, so a permission error quotes
// what the client sent.
std::string_view display_name(DatabaseCommandKind kind) {
    switch (kind) {
        case DatabaseCommandKind::Create: return "create_database";
        case DatabaseCommandKind::Drop: return "drop_database";
        case DatabaseCommandKind::List: return "list_databases";
        case DatabaseCommandKind::Use: return "use_db";
    }
    return "list_databases";
}

// An empty result means an unknown command or a missing name; the caller cannot tell which. Only
// list_databases does without a name, so it is matched before the name is required.
std::optional<DatabaseCommand> parse_database_command(std::string_view cmd, const base::Document& request) {
    auto name = fields::string_member(request, "name");
    if (cmd == "list_databases") return DatabaseCommand{DatabaseCommandKind::List, "", false, false};
    if (!name) return std::nullopt;
    if (cmd == "create_database") return DatabaseCommand{DatabaseCommandKind::Create, *name, false, false};
    if (cmd == "drop_database") return DatabaseCommand{DatabaseCommandKind::Drop, *name, false, false};
    if (cmd == "use_db") return DatabaseCommand{DatabaseCommandKind::Use, *name, false, false};
    return std::nullopt;
}

std::optional<std::string> check_database_permission(DatabaseCommandKind kind, std::optional<Role> role,
                                                     bool auth_enabled) {
    if (!auth_enabled) return std::nullopt;
    // Only create and drop are limited; list and use pass for every role. Below, an absent role
    // compares unequal to Admin and is refused.
    if (kind != DatabaseCommandKind::Create && kind != DatabaseCommandKind::Drop) return std::nullopt;
    if (role == Role::Admin) return std::nullopt;
    return handler::error_reply("permission denied: '" + std::string(display_name(kind)) + "' requires the admin role");
}

// Gives the first rule broken, in the order below, so "_a.b" is reported for its underscore. The
// length counts bytes: 64 pass, 65 do not. Neither '/' nor '.' gets through, so an accepted name
// is a single path component, which the lookup in handle_database_command relies on.
std::optional<std::string> name_rule_violation(std::string_view name) {
    if (name.empty()) return "database name cannot be empty";
    if (name.size() > 64) return "database name too long (max 64 characters)";
    if (name[0] == '.') return "database name cannot start with dot";
    if (name[0] == '_') return "database name cannot start with underscore";
    if (name == "sql") return "'sql' is reserved (the default database's SQL engine directory)";
    if (name == "tsdb") return "'tsdb' is reserved (the default database's time-series engine directory)";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return "database name can only contain alphanumeric characters, underscores, and hyphens";
    }
    return std::nullopt;
}

std::string handle_database_command(const DatabaseCommand& c, DatabaseManager& manager, ConnectionState& state) {
    using handler::error_reply;
    using handler::ok_reply;
    switch (c.kind) {
        case DatabaseCommandKind::Create: {
            auto r = manager.create_database(c.name);
            if (!r) return error_reply(r.error().message());
            return ok_reply(base::Document("database '" + c.name + "' created"));
        }
        case DatabaseCommandKind::Drop: {
            // Tested before the name rules, so an empty name is refused as the default database,
            // not as an empty name.
            if (c.name.empty() || c.name == "tavri" || c.name == "postgres")
                return error_reply("cannot drop default database");
            if (auto bad = name_rule_violation(c.name)) return error_reply("invalid database name: " + *bad);
            auto r = manager.drop_database(c.name);
            if (!r) return error_reply(r.error().message());
            // Reached only when the drop succeeded, so a database that still exists is not
            // evicted.
            tsdb_bridge::evict_database(c.name);
            return ok_reply(base::Document("database '" + c.name + "' dropped"));
        }
        case DatabaseCommandKind::List: {
            base::Array names;
            for (auto& n : manager.list_databases()) names.emplace_back(std::move(n));
            return ok_reply(base::Document(std::move(names)));
        }
        case DatabaseCommandKind::Use: {
            // "postgres" is another name for "tavri", but only in the lookup: the connection state
            // and the reply keep the name the client gave. An empty name stands for the data root
            // itself.
            std::string lookup = c.name == "postgres" ? "tavri" : c.name;
            // A name that breaks the rules is answered as not found and never becomes part of a
            // path.
            if (!c.name.empty() && c.name != "postgres" && name_rule_violation(c.name))
                return error_reply("database not found: " + c.name);
            bool exists = false;
            // In memory there is no directory to look for, so only the default database exists, as
            // "tavri", "postgres" or the empty name.
            if (manager.in_memory_mode()) {
                exists = lookup.empty() || lookup == "tavri";
            } else {
                struct stat st{};
                std::string path = lookup.empty() ? manager.data_root().string()
                                                  : (manager.data_root() / lookup).string();
                exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (!exists) return error_reply("database not found: " + c.name);
            state.current_db = c.name;
            return ok_reply(base::Document("switched to database '" + c.name + "'"));
        }
    }
    return error_reply("unknown database command");
}

}  // namespace db_admin

namespace handler {

// Returns nothing for a command that is not about users, so the caller can tell it from a failed
// one; a known command gets a reply. The function does not ask who is calling, so that has to be
// settled before the call.
std::optional<std::string> handle_user_command(std::string_view cmd, const base::Document& request,
                                               LockedUserStore& users) {
    bool known = cmd == "create_user" || cmd == "update_user" || cmd == "drop_user" || cmd == "list_users" ||
                 cmd == "grant_db_role" || cmd == "revoke_db_role";
    if (!known) return std::nullopt;
    if (cmd == "list_users") {
        std::lock_guard lock(users.mutex);
        return ok_reply(users.store->list_users());
    }
    // A request that is not an object ends here, so the field reads below work on an object.
    auto username = request.is_object() ? fields::string_member(request, "username") : std::nullopt;
    if (!username) return error_reply("missing 'username'");
    auto done = [](const std::expected<void, std::string>& r, std::string msg) {
        if (!r) return error_reply(r.error());
        return ok_reply(base::Document(std::move(msg)));
    };
    if (cmd == "create_user") {
        auto password = fields::string_member(request, "password");
        if (!password) return error_reply("missing 'password'");
        // A missing role means Read, but a role that does not parse is an error and does not fall
        // back to it.
        Role role = Role::Read;
        if (auto rt = fields::string_member(request, "role")) {
            auto r = role::parse(*rt);
            if (!r) return error_reply("invalid role: " + *rt);
            role = *r;
        }
        // Locked only once the input has been checked, so a malformed request does not hold up
        // other users of the store.
        std::lock_guard lock(users.mutex);
        return done(users.store->create_user(*username, *password, role), "user created");
    }
    if (cmd == "update_user") {
        auto password = fields::string_member(request, "password");
        std::optional<Role> role;
        if (auto rt = fields::string_member(request, "role")) role = role::parse(*rt);
        if (!password && !role) return error_reply("must specify 'password' or 'role' to update");
        std::lock_guard lock(users.mutex);
        return done(users.store->update_user(*username, password, role), "user updated");
    }
    if (cmd == "drop_user") {
        std::lock_guard lock(users.mutex);
        return done(users.store->drop_user(*username), "user dropped");
    }
    // Only the grant and revoke commands get this far, and both need a database.
    auto database = fields::string_member(request, "database");
    if (!database) return error_reply("missing 'database'");
    if (cmd == "grant_db_role") {
        auto rt = fields::string_member(request, "role");
        if (!rt) return error_reply("missing 'role'");
        auto r = role::parse(*rt);
        if (!r) return error_reply("invalid role: " + *rt);
        std::lock_guard lock(users.mutex);
        return done(users.store->grant_db_role(*username, *database, *r),
                    "granted role '" + std::string(role::as_str(*r)) + "' on database '" + *database + "' to user '" +
                        *username + "'");
    }
    // Whatever is left is taken as revoke_db_role, so a command added to the known list needs its
    // own branch above.
    std::lock_guard lock(users.mutex);
    return done(users.store->revoke_db_role(*username, *database),
                "revoked database role on '" + *database + "' from user '" + *username + "'");
}

}  // namespace handler

}  // namespace tavri::server
