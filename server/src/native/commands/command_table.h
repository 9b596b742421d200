// The native command table: one row per command of the native protocol, sorted by name, holding
// every fact the server knows of a command by its name alone: the handler that answers it, what
// the layers that answer it before the handlers know it as, whether and how it writes documents
// (the automation-collection and $out guard), the roles it admits, its metric class, whether a
// cluster node proposes it to the cluster, and what a linked collection does with it. The
// connection loop, the prelude, the dispatcher, the engine bridges, the cluster's client port and
// the link router read it; none of them keeps a list of names of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/src/auth/roles.h"
#include "server/src/common/server_metrics.h"

namespace tavri::server::handler {

struct Command;

// A command's handler: its reply to one request.
using Handler = std::string (*)(Command& c);

// What a command is to the layers that answer or translate it around the handlers (the
// connection loop, the prelude, the engine bridges, the cluster's log entries); None for the
// commands that only their handler knows. The reader of a value switches on it.
enum class Op : unsigned char {
    None,
    // The connection loop, before the prelude.
    Pipeline,
    Watch,
    Unwatch,
    // The prelude: hello, the login gate (ping is answered there too), databases and accounts.
    Hello,
    Ping,
    AuthSimple,
    Authenticate,
    AuthenticateContinue,
    CreateDatabase,
    DropDatabase,
    ListDatabases,
    UseDb,
    CreateUser,
    UpdateUser,
    DropUser,
    ListUsers,
    GrantDbRole,
    RevokeDbRole,
    // The engine bridges, through the dispatcher.
    Sql,
    Prepare,
    Exec,
    CloseStmt,
    Tsdb,
    Rec,
    // Document commands an engine bridge also answers when the request names its engine.
    Backup,
    Restore,
    // Document commands the cluster's client port translates into log entries.
    Insert,
    InsertMany,
    Update,
    UpdateOne,
    Delete,
    DeleteOne,
    Compact,
    CreateCollection,
    CreateCollectionWithOptions,
    DropCollection,
    CreateIndex,
    CreateUniqueIndex,
    CreateGeoIndex,
    CreateTextIndex,
    CreateCompositeIndex,
    DropIndex,
    CreateTtlIndex,
    WormLock,
    WormRelease,
    CreateBucket,
    DeleteBucket,
    PutObject,
    DeleteObject,
};

// How a command writes documents.
enum class Writes : unsigned char {
    None,
    // Into the named collection: refused to non-admins on the automation collections.
    Collection,
    // Through a trailing $out of its pipeline: refused without write access.
    PipelineOut,
};

// What a command on a linked collection does: runs on the local engine (the link refuses it),
// is proxied to the link's source as a read or as a write, or manages the link itself (its
// collection names the link, so it is never routed through it).
enum class LinkUse : unsigned char { Local, Read, Write, Manage };

struct CommandRow {
    std::string_view name;
    // Nothing for the commands answered before the handlers (see `op`).
    Handler handler = nullptr;
    Op op = Op::None;
    Writes writes = Writes::None;
    role::Grant roles;
    CommandClass metric = CommandClass::Other;
    // A cluster node proposes it to the cluster instead of running it alone.
    bool replicated = false;
    LinkUse link = LinkUse::Local;
};

namespace command_table {

// Every row, sorted by name (checked when the table compiles).
std::span<const CommandRow> rows();
// The row of a command (exact, case-sensitive name); nothing for a name that is no command.
const CommandRow* find(std::string_view name);
// The name of the row holding `op` (not None): the one spelling of the command's name.
std::string_view name_of(Op op);

// The facts by name, for the layers that hold a name. A name that is no command: admin only,
// class "other", no op, writes nothing, not replicated, not proxied.
Op op_of(std::string_view name);
bool permits(Role r, std::string_view name);
CommandClass metric_class(std::string_view name);
bool is_write(std::string_view name);
bool is_replicated(std::string_view name);
LinkUse link_use(std::string_view name);

// The account commands (create, update, drop and list users; grant and revoke database roles).
bool is_user_admin(Op op);

}  // namespace command_table

}  // namespace tavri::server::handler
