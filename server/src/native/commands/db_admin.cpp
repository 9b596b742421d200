/*
 * Recognises database and user administration requests, whether sent as native commands or as SQL
 * text, runs them and builds the reply strings. Both spellings of a database command are first
 * reduced to one DatabaseCommand, whose sql flag later selects the shape of the reply. User
 * statements in SQL and native user commands take separate paths, but both work on the shared
 * LockedUserStore and hold its mutex around the store calls. The recognising functions return
 * nothing for a request that is not theirs, whereas a failure in a recognised request usually
 * comes back as an error reply.
 */
#include "server/src/native/commands/db_admin.h"

#include <type_traits>
#include <variant>

#include "base/json.h"

#include "server/src/native/commands/command_table.h"
#include "server/src/native/reply.h"
#include "server/src/common/request_fields.h"
#include "server/src/engines/rec_stores.h"
#include "server/src/engines/tsdb_stores.h"
#include "server/src/auth/user_store.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/statements.h"
#include "server/src/access/databases.h"

namespace tavri::server {

namespace db_admin {

std::string_view display_name(DatabaseCommandKind kind) {
    using handler::Op;
    switch (kind) {
        case DatabaseCommandKind::Create: return handler::command_table::name_of(Op::CreateDatabase);
        case DatabaseCommandKind::Drop: return handler::command_table::name_of(Op::DropDatabase);
        case DatabaseCommandKind::List: return handler::command_table::name_of(Op::ListDatabases);
        case DatabaseCommandKind::Use: return handler::command_table::name_of(Op::UseDb);
    }
    // Reached only if kind holds a value outside the four enumerators. The switch has no default,
    // so a compiler can warn when a new enumerator lacks a case.
    return handler::command_table::name_of(Op::ListDatabases);
}

namespace {

// The SQL text of a request that may hold a database or user statement: the "sql" field of the
// "sql" command, or of any command sent with "engine" "sql".
std::optional<std::string> sql_text(std::string_view cmd, const base::Document& request) {
    if (!request.is_object()) return std::nullopt;
    // Either condition is enough to go on: the command's op is Sql, or the request names the
    // engine "sql". An absent engine gives an empty optional, which compares unequal to "sql", so
    // other commands without that field stop here.
    if (handler::command_table::op_of(cmd) != handler::Op::Sql && fields::string_member(request, "engine") != std::optional<std::string>("sql"))
        return std::nullopt;
    return fields::string_member(request, "sql");
}

// Shared by the SQL statements that name a role. The native user commands build a shorter text of
// their own, without the list of accepted roles.
std::string role_error(const std::string& text) {
    return handler::error_reply("invalid role: " + text + " (admin/readwrite/read)");
}

}  // namespace

// Also the answer when IF EXISTS or IF NOT EXISTS turns a statement into a no-op, so the reply
// alone does not tell whether anything changed.
std::string ddl_ok_reply() {
    base::Object o;
    o.push_back_unchecked("ddl", base::Document(true));
    base::Array a;
    a.emplace_back(std::move(o));
    return handler::ok_reply(base::Document(std::move(a)));
}

// SQL text takes precedence over the command name. Once sql_text yields something, the result
// depends on that text alone: a native command sent with engine "sql" and a text that is no
// database statement gives nothing, and the switch below is not consulted.
std::optional<DatabaseCommand> parse_database_command(std::string_view cmd, const base::Document& request) {
    if (auto text = sql_text(cmd, request)) {
        auto st = sql::parser::parse_admin_statement(*text);
        if (!st) return std::nullopt;
        // The final else takes whatever alternative remains as Use, so a new statement type with a
        // name member would compile and be run as Use unless it gets its own branch. The flag set
        // for List and Use has no effect, since only create and drop read it.
        return std::visit(
            [](auto& s) -> DatabaseCommand {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, sql::parser::CreateDatabase>)
                    return DatabaseCommand{DatabaseCommandKind::Create, s.name, s.if_not_exists, true};
                else if constexpr (std::is_same_v<T, sql::parser::DropDatabase>)
                    return DatabaseCommand{DatabaseCommandKind::Drop, s.name, s.if_exists, true};
                else if constexpr (std::is_same_v<T, sql::parser::ShowDatabases>)
                    return DatabaseCommand{DatabaseCommandKind::List, "", true, true};
                else
                    return DatabaseCommand{DatabaseCommandKind::Use, s.name, true, true};
            },
            *st);
    }
    // Left unset because each path that leaves the switch by break assigns it, and the others
    // return. List returns at once since it needs no name.
    DatabaseCommandKind kind;
    switch (handler::command_table::op_of(cmd)) {
        case handler::Op::ListDatabases: return DatabaseCommand{DatabaseCommandKind::List, "", false, false};
        case handler::Op::CreateDatabase: kind = DatabaseCommandKind::Create; break;
        case handler::Op::DropDatabase: kind = DatabaseCommandKind::Drop; break;
        case handler::Op::UseDb: kind = DatabaseCommandKind::Use; break;
        default: return std::nullopt;
    }
    auto name = fields::string_member(request, "name");
    // A missing name means "not recognised", not an error reply; the caller sees the same result
    // as for an unrelated command.
    if (!name) return std::nullopt;
    return DatabaseCommand{kind, *name, false, false};
}

// The order of the tests matters: with authentication off the caller is open even if a role is
// present, and only then does a missing role mean anonymous. A role without a user name gives a
// caller with an empty name.
access::Caller directory_caller(std::optional<Role> role, const std::optional<std::string>& user, bool auth_enabled) {
    if (!auth_enabled) return access::Caller::open(access::Door::Native);
    if (!role) return access::Caller::anonymous(access::Door::Native);
    return access::Caller::with_role(access::Door::Native, user.value_or(""), *role, std::string(role::stored_name(*role)));
}

std::string permission_text(DatabaseCommandKind kind) {
    return "permission denied: '" + std::string(display_name(kind)) + "' requires the admin role";
}

std::optional<std::string> check_database_permission(DatabaseCommandKind kind, const access::Caller& caller) {
    // List and Use pass here for every caller; only create and drop reach the access decision.
    if (kind != DatabaseCommandKind::Create && kind != DatabaseCommandKind::Drop) return std::nullopt;
    // A native account's role is the server's, whichever database the connection uses.
    auto d = access::decide_database_change(caller, access::kDefaultDatabase, permission_text(kind));
    if (!d.refused()) return std::nullopt;
    return handler::error_reply(d.text);
}

std::string handle_database_command(const DatabaseCommand& c, const access::Caller& caller, DatabaseManager& manager,
                                    ConnectionState& state) {
    using handler::error_reply;
    using handler::ok_reply;
    switch (c.kind) {
        case DatabaseCommandKind::Create: {
            auto r = access::create_database({caller, access::kDefaultDatabase, permission_text(c.kind)}, manager, c.name);
            // The success value must be ruled out first, because r.error() is valid only on
            // failure, and the inner error is tested before it is dereferenced. Only the SQL form
            // with IF NOT EXISTS can turn "already exists" into success; the native form reports
            // it as an error.
            bool exists_ok = !r && c.sql && c.flag && r.error().error &&
                             r.error().error->kind() == EngineError::Kind::DatabaseAlreadyExists;
            if (!r && !exists_ok) return error_reply(r.error().text());
            if (c.sql) return ddl_ok_reply();
            return ok_reply(base::Document("database '" + c.name + "' created"));
        }
        case DatabaseCommandKind::Drop: {
            // Tested before the drop is attempted, so these names get this reply even with IF
            // EXISTS. An empty name is answered with the same text.
            if (c.name.empty() || c.name == "tavri" || c.name == "postgres")
                return error_reply("cannot drop default database");
            // IF EXISTS does not soften this: an invalid name is an error, not a missing database.
            if (auto bad = access::database_name_violation(c.name)) return error_reply("invalid database name: " + *bad);
            auto r = access::drop_database({caller, access::kDefaultDatabase, permission_text(c.kind)}, manager, c.name);
            bool missing_ok = !r && c.sql && c.flag && r.error().error &&
                              r.error().error->kind() == EngineError::Kind::DatabaseNotFound;
            if (!r && !missing_ok) return error_reply(r.error().text());
            // The three bridges are told only after a real drop. A plain failure has already
            // returned, and in the IF EXISTS no-op r still holds the error, so nothing is evicted
            // for a database that was not there.
            if (r) tsdb_bridge::evict_database(c.name);
            if (r) rec_bridge::evict(c.name);
            if (r) sql_bridge::drop_engine(c.name);
            if (c.sql) return ddl_ok_reply();
            return ok_reply(base::Document("database '" + c.name + "' dropped"));
        }
        case DatabaseCommandKind::List: {
            base::Array names;
            for (auto& n : access::list_databases(manager)) {
                // SQL replies need one array per row, native replies a flat list. For databases a
                // and b the native form gives ["a","b"], the SQL form
                // [{"columns":["database"],"rows":[["a"],["b"]]}].
                if (c.sql) {
                    base::Array row;
                    row.emplace_back(std::move(n));
                    names.emplace_back(std::move(row));
                } else {
                    names.emplace_back(std::move(n));
                }
            }
            if (!c.sql) return ok_reply(base::Document(std::move(names)));
            base::Array columns;
            columns.emplace_back(std::string("database"));
            base::Object o;
            o.push_back_unchecked("columns", base::Document(std::move(columns)));
            o.push_back_unchecked("rows", base::Document(std::move(names)));
            base::Array a;
            a.emplace_back(std::move(o));
            return ok_reply(base::Document(std::move(a)));
        }
        case DatabaseCommandKind::Use: {
            bool exists = access::database_exists(manager, c.name);
            if (!exists) return error_reply("database not found: " + c.name);
            // Assigned only once the database is known to exist, so a failed switch leaves the
            // connection on its previous database.
            state.current_db = c.name;
            if (c.sql) {
                base::Object o;
                o.push_back_unchecked("use", base::Document(c.name));
                base::Array a;
                a.emplace_back(std::move(o));
                return ok_reply(base::Document(std::move(a)));
            }
            return ok_reply(base::Document("switched to database '" + c.name + "'"));
        }
    }
    return error_reply("unknown database command");
}

// Returns nothing until a user statement has been parsed; from then on each return carries the
// command name with the reply, refusals and errors included. The checks run in a fixed order:
// statement, role, presence of a store, then the lock.
std::optional<std::pair<std::string, std::string>> handle_user_admin(std::string_view cmd,
                                                                     const base::Document& request,
                                                                     LockedUserStore* users, std::optional<Role> role,
                                                                     bool auth_enabled) {
    using handler::error_reply;
    auto text = sql_text(cmd, request);
    if (!text) return std::nullopt;
    auto st = sql::parser::parse_user_statement(*text);
    if (!st) return std::nullopt;
    // The native command of each statement kind, in the order of the parsed statement's variant.
    using handler::Op;
    // Indexed by the variant's index, so index 2 must be the drop statement. Reordering the
    // variant without this array would report the wrong name, while the get_if branches below
    // would still run the right operation because they select by type.
    static constexpr Op kOps[] = {Op::CreateUser, Op::UpdateUser,  Op::DropUser,
                                  Op::ListUsers,  Op::GrantDbRole, Op::RevokeDbRole};
    std::string name(handler::command_table::name_of(kOps[st->index()]));
    auto reply = [&](std::string r) { return std::optional(std::pair(name, std::move(r))); };
    // An empty role also compares unequal to Admin, so a connection that has not logged in is
    // refused as well.
    if (auth_enabled && role != Role::Admin)
        return reply(error_reply("permission denied: '" + name + "' requires the admin role"));
    // Must come before the lock, which dereferences users.
    if (!users) return reply(error_reply("user management requires authentication (set TAVRI_AUTH=1)"));
    auto done = [&](const std::expected<void, std::string>& r) {
        return reply(r ? ddl_ok_reply() : error_reply(r.error()));
    };
    // Held to the end of the function, so the lookup and the removal in DROP USER IF EXISTS see
    // the same state of the store.
    std::lock_guard lock(users->mutex);
    UserStore& store = *users->store;
    if (auto* s = std::get_if<sql::parser::CreateUser>(&*st)) {
        // An absent or empty role in CREATE USER means Read; any other text must parse.
        Role r = Role::Read;
        if (s->role && !s->role->empty()) {
            auto parsed = role::parse(*s->role);
            if (!parsed) return reply(role_error(*s->role));
            r = *parsed;
        }
        return done(store.create_user(s->name, s->password, r));
    }
    if (auto* s = std::get_if<sql::parser::AlterUser>(&*st)) {
        // Stays empty when the statement names no role, and is passed on that way, with no default
        // as in CREATE USER.
        std::optional<Role> r;
        if (s->role) {
            r = role::parse(*s->role);
            if (!r) return reply(role_error(*s->role));
        }
        return done(store.update_user(s->name, s->password, r));
    }
    if (auto* s = std::get_if<sql::parser::DropUser>(&*st)) {
        bool known = false;
        const base::Document users_doc = store.list_users();
        if (users_doc.is_array())
            for (const auto& u : users_doc.as_array())
                if (u.is_object() && fields::string_member(u, "username") == std::optional(s->name)) known = true;
        // Only the IF EXISTS form stops here for an unknown user. Without it the request goes on
        // to drop_user, whose result decides the reply.
        if (!known && s->if_exists) return reply(ddl_ok_reply());
        return done(store.drop_user(s->name));
    }
    if (std::get_if<sql::parser::ShowUsers>(&*st)) {
        base::Array rows;
        const base::Document users_doc = store.list_users();
        if (users_doc.is_array()) {
            for (const auto& u : users_doc.as_array()) {
                base::Array row;
                row.emplace_back(fields::string_member(u, "username").value_or(""));
                row.emplace_back(fields::string_member(u, "role").value_or(""));
                // The database roles are a nested value, so they are written as JSON text to fit
                // one cell; an account without them gets an empty string.
                const base::Document* dr = u.is_object() ? u.as_object().find("db_roles") : nullptr;
                row.emplace_back(dr ? base::to_json(*dr) : std::string());
                rows.emplace_back(std::move(row));
            }
        }
        base::Array columns;
        for (const char* c : {"user", "role", "db_roles"}) columns.emplace_back(std::string(c));
        base::Object o;
        o.push_back_unchecked("columns", base::Document(std::move(columns)));
        o.push_back_unchecked("rows", base::Document(std::move(rows)));
        base::Array a;
        a.emplace_back(std::move(o));
        return reply(handler::ok_reply(base::Document(std::move(a))));
    }
    if (auto* s = std::get_if<sql::parser::Grant>(&*st)) {
        auto r = role::parse(s->role);
        if (!r) return reply(role_error(s->role));
        return done(store.grant_db_role(s->user, s->database, *r));
    }
    // The five other alternatives have returned by now. std::get throws if the variant holds
    // anything else, so a new statement type needs a branch above as well as an entry in kOps.
    const auto& s = std::get<sql::parser::Revoke>(*st);
    return done(store.revoke_db_role(s.user, s.database));
}

}  // namespace db_admin

namespace handler {

// Handles each op in turn, reading and checking the request fields before taking the lock, so the
// mutex is not held while input is rejected. Listing comes first because it needs no username.
std::optional<std::string> handle_user_command(std::string_view cmd, const base::Document& request,
                                               LockedUserStore& users) {
    const Op op = command_table::op_of(cmd);
    if (!command_table::is_user_admin(op)) return std::nullopt;
    if (op == Op::ListUsers) {
        std::lock_guard lock(users.mutex);
        return ok_reply(users.store->list_users());
    }
    // A request that is not an object ends in the "missing 'username'" reply, so the field reads
    // further down work on an object.
    auto username = request.is_object() ? fields::string_member(request, "username") : std::nullopt;
    if (!username) return error_reply("missing 'username'");
    // The success message is built by the caller before the outcome is known and is dropped when
    // the store reports an error.
    auto done = [](const std::expected<void, std::string>& r, std::string msg) {
        if (!r) return error_reply(r.error());
        return ok_reply(base::Document(std::move(msg)));
    };
    if (op == Op::CreateUser) {
        auto password = fields::string_member(request, "password");
        if (!password) return error_reply("missing 'password'");
        Role role = Role::Read;
        if (auto rt = fields::string_member(request, "role")) {
            auto r = role::parse(*rt);
            if (!r) return error_reply("invalid role: " + *rt);
            role = *r;
        }
        std::lock_guard lock(users.mutex);
        return done(users.store->create_user(*username, *password, role), "user created");
    }
    if (op == Op::UpdateUser) {
        auto password = fields::string_member(request, "password");
        std::optional<Role> role;
        if (auto rt = fields::string_member(request, "role")) role = role::parse(*rt);
        // One of the two is enough; the other reaches the store as an empty optional.
        if (!password && !role) return error_reply("must specify 'password' or 'role' to update");
        std::lock_guard lock(users.mutex);
        return done(users.store->update_user(*username, password, role), "user updated");
    }
    if (op == Op::DropUser) {
        std::lock_guard lock(users.mutex);
        return done(users.store->drop_user(*username), "user dropped");
    }
    // Only grant and revoke should remain here, and both need a database. An op newly admitted by
    // is_user_admin without its own branch above would fall through to the revoke at the end.
    auto database = fields::string_member(request, "database");
    if (!database) return error_reply("missing 'database'");
    if (op == Op::GrantDbRole) {
        auto rt = fields::string_member(request, "role");
        if (!rt) return error_reply("missing 'role'");
        auto r = role::parse(*rt);
        if (!r) return error_reply("invalid role: " + *rt);
        std::lock_guard lock(users.mutex);
        // The message spells the role from the parsed value, not from the text in the request.
        return done(users.store->grant_db_role(*username, *database, *r),
                    "granted role '" + std::string(role::as_str(*r)) + "' on database '" + *database + "' to user '" +
                        *username + "'");
    }
    std::lock_guard lock(users.mutex);
    return done(users.store->revoke_db_role(*username, *database),
                "revoked database role on '" + *database + "' from user '" + *username + "'");
}

}  // namespace handler

}  // namespace tavri::server
