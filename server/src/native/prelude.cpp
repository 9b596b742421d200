/*
 * Takes one request from its command name to its reply. Hello is answered first. With
 * authentication on, the session's account is then looked up again, a connection not logged in is
 * held to the login commands and ping, and other commands must pass the role and access checks.
 * What remains is offered in turn to cluster management, database commands, account commands and
 * replication before the general command path, and the first to answer ends the request. The
 * connection state carries the login, the current database and the transaction's database between
 * requests.
 */
#include "server/src/native/prelude.h"

#include "server/src/auth/audit.h"
#include "server/src/auth/login_throttle.h"
#include "server/src/auth/password_hash.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/db_admin.h"
#include "server/src/native/commands/native_access.h"
#include "server/src/native/hello.h"
#include "server/src/native/profiler.h"
#include "server/src/native/reply.h"
#include "server/src/auth/scram.h"
#include "server/src/auth/user_store.h"
#include "server/src/access/databases.h"

namespace tavri::server {

namespace {

// A missing or non-string member reads as empty text, so a caller cannot tell absent from empty
// here; opt_text keeps that difference.
std::string text_member(const base::Document& request, std::string_view key) {
    if (!request.is_object()) return "";
    const auto* v = request.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::string> opt_text(const base::Document& request, std::string_view key) {
    if (!request.is_object()) return std::nullopt;
    const auto* v = request.get(key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

// The common end of both ways to log in. It clears the failure count of the connection and, when
// the peer is known, the shared one, and it drops any unfinished SCRAM exchange.
void log_in(ConnectionState& state, const std::string& user, uint64_t account_id, Role role) {
    state.failed_logins = 0;
    if (!state.peer.empty()) auth::clear_failed_logins_from(state.peer, user);
    state.authenticated = true;
    state.user = user;
    state.account_id = account_id;
    state.role = role;
    state.scram.reset();
}

// A connection, or a host reconnecting, that keeps failing to log in waits before each answer.
std::string failed_login(ConnectionState& state, std::string_view user, const std::string& message) {
    // Without a peer address only this connection's own count can set the delay. With one, the
    // count shared across connections is used and the connection's own is passed along.
    if (state.peer.empty()) pause_after_failed_login(state.failed_logins);
    else auth::pause_after_failed_login_from(state.peer, user, &state.failed_logins);
    return handler::error_reply(message);
}

// Does nothing when no audit log is configured. The user is taken from the state at the time of
// the call, and a state without one is recorded as anonymous.
void write_audit(const ServerContext& ctx, const ConnectionState& state, std::string_view cmd,
           std::optional<std::string> collection, const char* result) {
    if (!ctx.audit) return;
    AuditRecord r;
    r.ts = audit::timestamp_utc();
    r.user = state.user.value_or("anonymous");
    r.cmd = std::string(cmd);
    r.collection = std::move(collection);
    r.result = result;
    ctx.audit->write_record(r);
}

using handler::Op;

// For these commands the permission check keeps the session's own role, because no role for a
// target database is looked up.
bool is_db_command(Op op) {
    switch (op) {
        case Op::CreateDatabase:
        case Op::DropDatabase:
        case Op::ListDatabases:
        case Op::UseDb:
            return true;
        default:
            return false;
    }
}

// The engine commands the read and authenticated roles may run read-only: the SQL,
// time-series and recommendation commands and the SQL engine's prepared statements, each of
// which runs only what the read gate lets such a role run.
bool is_engine_command(Op op) {
    return op == Op::Sql || op == Op::Prepare || op == Op::Exec || op == Op::Tsdb || op == Op::Rec;
}

std::string auth_simple(const base::Document& request, const ServerContext& ctx, ConnectionState& state) {
    std::string user = text_member(request, "username");
    std::string password = text_member(request, "password");
    // The throttle is asked before the password is checked, so a refused turn never reaches the
    // user store and is not recorded here as another failure.
    if (!state.peer.empty() && !auth::wait_for_login_turn(state.peer, user))
        return handler::error_reply(std::string(auth::kLoginThrottled));
    uint64_t account_id = 0;
    // The account's id comes back along with the role. Later requests match the session on that id
    // as well as on the name.
    std::optional<Role> role = ctx.users->check_password(user, password, &account_id);
    if (!role) return failed_login(state, user, "authentication failed");
    log_in(state, user, account_id, *role);
    base::Object o;
    o.push_back_unchecked("role", base::Document(std::string(role::as_str(*role))));
    o.push_back_unchecked("done", base::Document(true));
    return handler::ok_reply(base::Document(std::move(o)));
}

// SCRAM's first round: the server-first message for the client-first payload.
std::string authenticate(const base::Document& request, const ServerContext& ctx, ConnectionState& state) {
    std::string payload = text_member(request, "payload");
    std::expected<std::pair<std::string, ScramServerState>, std::string> r;
    {
        // The store is shared between connection threads, so it is read under its mutex; the inner
        // block releases the lock before the reply is built.
        std::lock_guard lock(ctx.users->mutex);
        r = scram::server_first(payload, *ctx.users->store);
    }
    if (!r) return handler::error_reply(r.error());
    // Replaces any exchange already in progress, so only the latest one can be continued.
    state.scram = std::move(r->second);
    base::Object o;
    o.push_back_unchecked("payload", base::Document(std::move(r->first)));
    o.push_back_unchecked("done", base::Document(false));
    return handler::ok_reply(base::Document(std::move(o)));
}

// SCRAM's final round: checks the client's proof and logs in.
std::string authenticate_continue(const base::Document& request, const ServerContext& ctx, ConnectionState& state) {
    // The exchange is taken out of the state before anything can fail, so it allows a single
    // attempt: after a wrong proof or a throttled turn the client must start again with
    // authenticate. The reset is needed because moving from an optional leaves it holding a value.
    std::optional<ScramServerState> st = std::move(state.scram);
    state.scram.reset();
    if (!st) return handler::error_reply("no SCRAM state; send 'authenticate' first");
    // The name comes from the stored exchange, not from this request, so the throttle counts
    // against the account that the first round named.
    if (!state.peer.empty() && !auth::wait_for_login_turn(state.peer, st->username))
        return handler::error_reply(std::string(auth::kLoginThrottled));
    std::string payload = text_member(request, "payload");
    std::expected<std::pair<std::string, Role>, std::string> r;
    {
        std::lock_guard lock(ctx.users->mutex);
        r = scram::server_final(*st, payload, *ctx.users->store);
    }
    if (!r) return failed_login(state, st->username, r.error());
    log_in(state, st->username, st->account_id, r->second);
    base::Object o;
    o.push_back_unchecked("payload", base::Document(std::move(r->first)));
    o.push_back_unchecked("done", base::Document(true));
    return handler::ok_reply(base::Document(std::move(o)));
}

// The commands a connection may send before it has logged in: the login commands and ping.
std::string before_login(Op op, const base::Document& request, const ServerContext& ctx, ConnectionState& state) {
    switch (op) {
        case Op::AuthSimple: return auth_simple(request, ctx, state);
        case Op::Authenticate: return authenticate(request, ctx, state);
        case Op::AuthenticateContinue: return authenticate_continue(request, ctx, state);
        case Op::Ping: return handler::ok_reply(base::Document("pong"));
        default: return handler::error_reply("authentication required");
    }
}

// The failure text of a reply body built by error_reply, to decide the audit result.
bool reply_is_failure(const std::string& reply) {
    // The first byte tells the format. An empty reply counts as success. The JSON test relies on
    // ok being the first member and on compact text: a space after the colon would make a failure
    // look like a success.
    if (reply.empty()) return false;
    if (static_cast<unsigned char>(reply[0]) == 0xDB) return reply.size() > 1 && reply[1] != 0;
    if (reply[0] == '{') return reply.starts_with("{\"ok\":false");
    // MessagePack: 0x82 0xa2 'o' 'k' then 0xc2 (false) or 0xc3 (true).
    return reply.size() > 4 && static_cast<unsigned char>(reply[4]) == 0xc2;
}

}  // namespace

// Lets a changed role or a removed account take effect on an open connection at its next command.
// If the session holds id 7 and the name now belongs to id 9, no role is found and the session is
// logged out. With authentication off, or before login, there is nothing to compare and the answer
// is true.
bool session_account_current(const ServerContext& ctx, ConnectionState& state) {
    if (!ctx.auth_enabled || !state.authenticated || !ctx.users || !state.user) return true;
    std::optional<Role> role;
    {
        std::lock_guard lock(ctx.users->mutex);
        // The account the session logged in to: one made since under its name is another.
        if (const UserRecord* r = ctx.users->store->get(*state.user); r && r->id == state.account_id) role = r->role;
    }
    if (!role) {
        // The account is gone: the connection is logged out and must log in again.
        state.authenticated = false;
        state.user.reset();
        state.account_id = 0;
        state.role.reset();
        state.scram.reset();
        return false;
    }
    // The stored role overwrites the session's copy, so the checks that follow work with the
    // current one.
    state.role = role;
    return true;
}

std::string handle_request(base::Document request, const ServerContext& ctx, ConnectionState& state, DocTxSlot& doc_tx,
                           DeferredReply* deferred) {
    std::string cmd = text_member(request, "cmd");
    std::optional<std::string> collection = opt_text(request, "collection");

    const Op op = handler::command_table::op_of(cmd);

    // Placed before the account check, so a hello is answered even when the session's account is
    // gone, and does not itself log the session out.
    if (op == Op::Hello) return hello::handle_hello(request, state, ctx.auth_enabled);
    // The request that finds the account gone gets this error; the next one on the connection is
    // handled as one sent before login.
    if (!session_account_current(ctx, state))
        return handler::error_reply("authentication required: the account of this session no longer exists");
    if (ctx.auth_enabled && !state.authenticated) return before_login(op, request, ctx, state);

    bool read_only = false;
    std::optional<Role> command_role;
    if (ctx.auth_enabled && state.role) {
        bool allowed;
        Role effective = *state.role;
        // Account administration is judged by the session's own role alone, so a role held for a
        // single database cannot open it.
        if (handler::command_table::is_user_admin(op)) {
            allowed = *state.role == Role::Admin;
        } else {
            if (!is_db_command(op)) {
                // Other commands are judged by the role for the database they name, or else the
                // current one. A role found there replaces the session's for this request only;
                // state.role keeps its value.
                std::string target = opt_text(request, "db").value_or(state.current_db);
                if (ctx.users) {
                    std::lock_guard lock(ctx.users->mutex);
                    if (auto r = ctx.users->store->session_role(state.user.value_or("anonymous"), state.account_id,
                                                                   target))
                        effective = *r;
                }
            }
            allowed = handler::command_table::permits(effective, cmd);
        }
        if (!allowed) {
            write_audit(ctx, state, cmd, collection, "denied");
            return handler::error_reply("permission denied: role '" + std::string(role::as_str(*state.role)) +
                                        "' cannot execute '" + cmd + "'");
        }
        // The read and authenticated roles may read SQL, time series and recommendations but
        // not change them.
        read_only = is_engine_command(op) &&
                    (effective == Role::Read || effective == Role::Authenticated);
        // Stays empty when authentication is off, and the gates further down that test it are then
        // skipped.
        command_role = effective;
        // The access layer: system collections and what a pipeline reads or writes.
        if (auto refusal = handler::access_refusal(command_role, cmd, request)) {
            write_audit(ctx, state, cmd, collection, "denied");
            return std::move(*refusal);
        }
    }

    if (ctx.cluster) {
        // An empty result means that the command is not one of these and the request goes on. The
        // handlers below follow the same convention.
        if (auto reply = ctx.cluster->management(cmd, request)) {
            write_audit(ctx, state, cmd, std::nullopt, "ok");
            return std::move(*reply);
        }
    }

    if (auto dbc = db_admin::parse_database_command(cmd, request)) {
        std::string name(db_admin::display_name(dbc->kind));
        access::Caller directory_caller = db_admin::directory_caller(state.role, state.user, ctx.auth_enabled);
        if (auto refusal = db_admin::check_database_permission(dbc->kind, directory_caller)) {
            write_audit(ctx, state, name, std::nullopt, "denied");
            return *refusal;
        }
        // With a cluster, create and drop are handed to it. The other database commands are
        // handled here, with the connection's state at hand.
        bool change = dbc->kind == DatabaseCommandKind::Create || dbc->kind == DatabaseCommandKind::Drop;
        std::string reply = ctx.cluster && change
                                ? ctx.cluster->database_change(dbc->kind == DatabaseCommandKind::Create, dbc->name,
                                                               dbc->flag)
                                : db_admin::handle_database_command(*dbc, directory_caller, *ctx.manager, state);
        write_audit(ctx, state, name, std::nullopt, "ok");
        return reply;
    }

    // Must come before the local handler below, which would otherwise answer the same account
    // command from this node's user store.
    if (ctx.cluster && ctx.users) {
        if (auto done = ctx.cluster->account_change(cmd, request, *ctx.users, state.role, ctx.auth_enabled)) {
            write_audit(ctx, state, done->first, std::nullopt, reply_is_failure(done->second) ? "error" : "ok");
            return std::move(done->second);
        }
    }

    // The user store may be absent at this point, so it is passed as a plain pointer that can be
    // null.
    if (auto done = db_admin::handle_user_admin(cmd, request, ctx.users.get(), state.role, ctx.auth_enabled)) {
        write_audit(ctx, state, done->first, std::nullopt, reply_is_failure(done->second) ? "error" : "ok");
        return std::move(done->second);
    }

    if (ctx.users) {
        if (auto reply = handler::handle_user_command(cmd, request, *ctx.users)) {
            write_audit(ctx, state, cmd, std::nullopt, "ok");
            return std::move(*reply);
        }
    }

    // A database named in the request applies to that request only and leaves the current one
    // unchanged. The directory form of the name opens the engine, while the name as given is what
    // a transaction is bound to.
    std::string db_name = opt_text(request, "db").value_or(state.current_db);
    std::string lookup = access::directory_name(db_name);
    // The connection's caller for this database: the command's role decided above.
    access::Caller caller = command_role ? access::Caller::with_role(access::Door::Native, state.user.value_or(""),
                                                                     *command_role,
                                                                     std::string(role::stored_name(*command_role)))
                            : ctx.auth_enabled ? access::Caller::anonymous(access::Door::Native)
                                               : access::Caller::open(access::Door::Native);
    // Opened ahead of the gates below because both of them need the engine to reach their
    // decision.
    auto engine = access::open_database(caller, *ctx.manager, lookup);
    if (!engine) return handler::error_reply(engine.error().text);

    // The layer's SQL gate, before the statement runs here or is proposed to the cluster.
    if (command_role) {
        // The session id goes along because prepared SQL belongs to the session that prepared it.
        if (auto refusal = handler::sql_refusal(*command_role, state.user.value_or(""), cmd, request, db_name,
                                                **engine, state.session_id, read_only)) {
            write_audit(ctx, state, cmd, collection, "denied");
            return std::move(*refusal);
        }
    }

    // A write the cluster proposes is decided here, before it is proposed; one of a transaction
    // is decided as it is buffered, by the handle that runs it on this node.
    if (command_role && ctx.cluster && !state.sql_tx && !doc_tx) {
        // Passed as a callback, so the cluster is asked for its term only if the gate needs it; a
        // term of zero counts as not settled.
        auto settled = [&ctx] { return ctx.cluster->settled_term() != 0; };
        if (auto refusal = handler::replicated_rule_refusal(caller, cmd, request, *engine, settled)) {
            write_audit(ctx, state, cmd, collection, "denied");
            return std::move(*refusal);
        }
    }

    // With a transaction bound to database a, a request for b is refused before it can reach the
    // cluster or the dispatcher. The commit or rollback passes the same check, so it too must
    // address a.
    if ((state.sql_tx || doc_tx) && state.tx_db && *state.tx_db != db_name)
        return handler::error_reply("active transaction is bound to database '" + *state.tx_db +
                                    "'; commit or roll it back before using '" + db_name + "'");

    if (ctx.cluster) {
        if (auto reply = ctx.cluster->replicate(cmd, request, db_name, **engine, state, doc_tx, read_only, deferred)) {
            // A transaction is bound to the database of the command that opened it. Once neither
            // kind is open the binding is dropped, so that the next transaction may start
            // elsewhere.
            if (state.sql_tx || doc_tx) {
                if (!state.tx_db) state.tx_db = db_name;
            } else {
                state.tx_db.reset();
            }
            write_audit(ctx, state, cmd, collection, "ok");
            return std::move(*reply);
        }
    }

    handler::CommandInput in;
    in.db = *engine;
    in.db_name = db_name;
    // Both transaction slots are passed by pointer so that a command can open or close them; the
    // binding step after the run reads the outcome from the same slots.
    in.doc_tx = &doc_tx;
    in.sql_tx = &state.sql_tx;
    in.session_id = state.session_id;
    in.read_only = read_only;
    in.role = command_role;
    // Left unset when authentication is off.
    if (command_role || ctx.auth_enabled) in.caller = caller;
    // A manager without a root directory yields an empty path here, not an error.
    in.data_root = access::directory_root(*ctx.manager).value_or(std::filesystem::path()).string();
    in.encryption_key = ctx.encryption_key;
    // The request is moved away here and must not be read afterwards. The command name and
    // collection that the audit record needs were copied out at the start.
    std::string reply = profiler::run_profiled(in, std::move(request));

    // Has to follow the run, since only then do the slots show whether a transaction was opened or
    // ended. It keeps the same rule as the replicated path above, and the two must stay in step.
    if (state.sql_tx || doc_tx) {
        if (!state.tx_db) state.tx_db = db_name;
    } else {
        state.tx_db.reset();
    }
    // A command the dispatcher refused is recorded as refused, not as done.
    write_audit(ctx, state, cmd, collection, reply_is_failure(reply) ? "error" : "ok");
    return reply;
}

}  // namespace tavri::server
