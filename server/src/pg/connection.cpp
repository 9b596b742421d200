/*
 * Takes one accepted PostgreSQL connection from raw bytes to a session that can run statements.
 * negotiate reads start-up packets until it has a StartupMessage, switching the stream to TLS on
 * the way if asked. serve then runs one of two password exchanges, looks up the role, opens the
 * engine and writes the greeting. Both exchanges return an account identity or an AuthFailure,
 * which serve turns into one FATAL message. Replies collect in the PgStream, so a flush must come
 * before each read that waits for the client's answer. The LoopConnection owns the descriptor,
 * stream and session, and is either moved to the loop workers or destroyed when serve returns.
 */
#include "server/src/pg/connection.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "server/src/access/pg_gate.h"
#include "server/src/common/peer_address.h"
#include "server/src/pg/catalog.h"
#include "server/src/pg/loop.h"
#include "server/src/pg/session.h"
#include "server/src/pg/wire.h"
#include "server/src/pg/workers.h"
#include "server/src/auth/login_throttle.h"
#include "server/src/auth/password_hash.h"
#include "server/src/auth/scram.h"
#include "server/src/common/server_context.h"
#include "server/src/common/tls.h"
#include "server/src/auth/user_store.h"

namespace tavri::pg_wire {

namespace {

// The three request codes arrive in the field where a StartupMessage carries its protocol version,
// so negotiate must test for them before it reads the code as a version.
constexpr int32_t kSslRequest = 80877103;
constexpr int32_t kGssEncRequest = 80877104;
constexpr int32_t kCancelRequest = 80877102;
// The major version is in the high 16 bits and the minor in the low 16: 3 << 16 is 196608,
// protocol 3.0.
constexpr int32_t kProtocol30 = 196608;

// The newline is joined on first so that the whole line goes out in one fwrite; connection threads
// log at the same time, and separate writes could mix their lines.
void log_connection_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A SQLSTATE and the text for the client. serve also branches on the code: 28P01 alone brings the
// pause after a failed login.
struct AuthFailure {
    std::string code;
    std::string message;
};

// The precise reason goes to the log only. The client gets the same code and text for each
// refusal, whether the name or the password was at fault.
AuthFailure failure_from_auth_error(const std::string& text) {
    log_connection_line("[pg] authentication failed: " + text);
    return AuthFailure{"28P01", "password authentication failed"};
}

// Uses 08P01 rather than 28P01, so a connection that breaks during the exchange is not handled by
// serve as a wrong password.
AuthFailure failure_from_io_error(const IoError& e) {
    return AuthFailure{"08P01", "connection error during authentication: " + e.text};
}

// Turns a message type byte into text that stays valid UTF-8 inside an error message: 'Q' stays
// one byte, while 0xE9 becomes the two bytes C3 A9.
std::string type_char(char c) {
    std::string out;
    base::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// The code is either one of the request codes above or a protocol version.
struct StartupPacket {
    int32_t code = 0;
    std::string body;  // after the code
};

// Start-up packets have no type byte, so read_message cannot read them. The big-endian length
// counts itself: an SSLRequest has length 8, which leaves 4 bytes to read, all of them the code,
// and an empty body.
IoResult<StartupPacket> read_startup(PgStream& s) {
    char len_bytes[4];
    if (auto r = s.read_exact(len_bytes, 4); !r) return std::unexpected(r.error());
    uint32_t u = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and setting
    // the higher bits.
    for (char c : len_bytes) u = (u << 8) | static_cast<unsigned char>(c);
    int32_t len = static_cast<int32_t>(u);
    // Checked before the buffer is allocated, since the length comes from the peer. A length with
    // its top bit set turns negative here and fails the lower bound; 8 is the length field plus
    // the code.
    if (len < 8 || len > kMaxMessage)
        return std::unexpected(IoError::invalid("startup packet length " + std::to_string(len) + " out of range"));
    std::string rest(static_cast<size_t>(len - 4), '\0');
    if (auto r = s.read_exact(rest.data(), rest.size()); !r) return std::unexpected(r.error());
    StartupPacket p;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<unsigned char>(rest[static_cast<size_t>(i)]);
    p.code = static_cast<int32_t>(code);
    p.body = rest.substr(4);
    return p;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Reads name and value strings in pairs until an empty name: "user", "bob", "" gives one pair. A
// body that ends before the empty name is an error. Repeated names are all kept, and param returns
// the first.
IoResult<Params> parse_params(const std::string& body) {
    BodyReader r(body);
    Params out;
    for (;;) {
        auto name = r.read_cstring();
        if (!name) return std::unexpected(name.error());
        if (name->empty()) return out;
        auto value = r.read_cstring();
        if (!value) return std::unexpected(value.error());
        out.emplace_back(std::move(*name), std::move(*value));
    }
}

// Only the packet's name is lowered, so callers must pass `name` in lower case: "timezone" finds a
// "TimeZone" sent by the client, but not the other way round.
std::optional<std::string> param(const Params& ps, std::string_view name) {
    for (const auto& [n, v] : ps) {
        if (n.size() != name.size()) continue;
        bool eq = true;
        for (size_t i = 0; i < n.size() && eq; ++i)
            eq = std::tolower(static_cast<unsigned char>(n[i])) == static_cast<unsigned char>(name[i]);
        if (eq) return v;
    }
    return std::nullopt;
}

IoResult<Message> read_auth_message(PgStream& s) { return read_message(s); }

// Each exchange answers with the identity of the account it logged in to.
std::expected<uint64_t, AuthFailure> scram_exchange(PgStream& s, const std::string& user,
                                                    server::LockedUserStore& users) {
    // The mechanism offer must be flushed before the read, or both sides would wait for each
    // other.
    write_auth_sasl(s);
    if (auto f = s.flush(); !f) return std::unexpected(failure_from_io_error(f.error()));
    auto m = read_auth_message(s);
    if (!m) return std::unexpected(failure_from_io_error(m.error()));
    if (m->type != 'p')
        return std::unexpected(AuthFailure{"08P01", "expected a SASL response, got message '" + type_char(m->type) + "'"});
    BodyReader r(m->body);
    auto mech = r.read_cstring();
    if (!mech) return std::unexpected(failure_from_io_error(mech.error()));
    if (*mech != "SCRAM-SHA-256")
        return std::unexpected(
            AuthFailure{"28000", "unsupported SASL mechanism " + *mech + "; this server offers SCRAM-SHA-256"});
    auto len = r.read_i32();
    if (!len) return std::unexpected(failure_from_io_error(len.error()));
    // A negative length is how the protocol marks an absent initial response; it must be refused
    // before the cast to size_t makes it huge.
    if (*len < 0) return std::unexpected(AuthFailure{"08P01", "SASL initial response carried no data"});
    auto data = r.take(static_cast<size_t>(*len));
    if (!data) return std::unexpected(failure_from_io_error(data.error()));
    std::string client_first = lossy_utf8(*data);

    // The account is the start-up packet's user, whatever n= names (libpq sends an empty one):
    // the exchange runs on a copy whose n= is that user, and the signature covers the bytes the
    // client actually sent.
    std::string original_bare, rewritten_bare, gs2;
    // Only these two headers, both without channel binding, are rewritten. With any other start
    // gs2 stays empty, and server_first gets the message unchanged.
    if (client_first.size() >= 3 && (client_first.starts_with("n,,") || client_first.starts_with("y,,"))) {
        gs2 = client_first.substr(0, 3);
        original_bare = client_first.substr(3);
        // For user bob, "n,,n=,r=abc" has the bare part "n=,r=abc". The loop drops the piece "n="
        // and keeps "r=abc", giving "n=bob,r=abc".
        rewritten_bare = "n=" + user;
        size_t start = 0;
        while (start <= original_bare.size()) {
            size_t comma = original_bare.find(',', start);
            std::string piece = original_bare.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!piece.starts_with("n=")) rewritten_bare += "," + piece;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // Declared outside the locked block because the reply and the state are needed after the mutex
    // is released.
    std::optional<std::pair<std::string, server::ScramServerState>> first;
    {
        // Held for the store lookup only. The flush and the read that follow can block for as long
        // as the client likes, and must not keep other logins from the store.
        std::lock_guard lock(users.mutex);
        auto r1 = gs2.empty() ? server::scram::server_first(client_first, *users.store)
                              : server::scram::server_first(gs2 + rewritten_bare, *users.store);
        if (!r1) return std::unexpected(failure_from_auth_error(r1.error()));
        first = std::move(*r1);
    }
    auto& state = first->second;
    // The state's auth_message starts with the rewritten bare text, so that many bytes are cut off
    // and the original put in their place: 11 bytes of "n=bob,r=abc" give way to "n=,r=abc". This
    // must happen before server_final checks the proof against it.
    if (!gs2.empty()) state.auth_message = original_bare + state.auth_message.substr(rewritten_bare.size());
    write_auth_sasl_continue(s, first->first);
    if (auto f = s.flush(); !f) return std::unexpected(failure_from_io_error(f.error()));
    auto fin = read_auth_message(s);
    if (!fin) return std::unexpected(failure_from_io_error(fin.error()));
    if (fin->type != 'p')
        return std::unexpected(
            AuthFailure{"08P01", "expected the SASL final response, got message '" + type_char(fin->type) + "'"});
    std::string client_final = lossy_utf8(fin->body);
    std::string server_final;
    {
        std::lock_guard lock(users.mutex);
        auto r2 = server::scram::server_final(state, client_final, *users.store);
        if (!r2) return std::unexpected(failure_from_auth_error(r2.error()));
        server_final = std::move(r2->first);
    }
    // Not flushed here, as no answer is awaited: on success it leaves together with the greeting
    // that serve flushes.
    write_auth_sasl_final(s, server_final);
    return state.account_id;
}

// One request and one answer, with the password readable in the message, so the caller must have
// checked that the stream is encrypted. An account identity is returned only after check_password
// has accepted the password.
std::expected<uint64_t, AuthFailure> cleartext_exchange(PgStream& s, const std::string& user,
                                                    server::LockedUserStore& users) {
    write_auth_cleartext(s);
    if (auto f = s.flush(); !f) return std::unexpected(failure_from_io_error(f.error()));
    auto m = read_auth_message(s);
    if (!m) return std::unexpected(failure_from_io_error(m.error()));
    if (m->type != 'p')
        return std::unexpected(AuthFailure{"08P01", "expected a password, got message '" + type_char(m->type) + "'"});
    BodyReader r(m->body);
    auto password = r.read_cstring();
    if (!password) return std::unexpected(failure_from_io_error(password.error()));
    // The Argon2id check runs outside the store's mutex (check_password copies the record).
    uint64_t account_id = 0;
    // The user name in this text reaches the log only; failure_from_auth_error replaces it for the
    // client.
    if (!users.check_password(user, *password, &account_id))
        return std::unexpected(failure_from_auth_error("password authentication failed for user \"" + user + "\""));
    return account_id;
}

// Negotiates up to an accepted StartupMessage; nothing when the connection is to close.
std::optional<Params> negotiate(int fd, PgStream& s, const PgListenerConfig& config, const std::string& peer) {
    // Ends the negotiation with a log line and no message to the client.
    auto fail = [&](const IoError& e) -> std::optional<Params> {
        log_connection_line("[pg] " + peer + ": " + e.text);
        return std::nullopt;
    };
    // A refused encryption request leads to another round, so a client may ask for GSS encryption,
    // get 'N', ask for TLS, and get 'S' or go on in plain text.
    for (;;) {
        auto p = read_startup(s);
        if (!p) return fail(p.error());
        if (p->code == kSslRequest || p->code == kGssEncRequest) {
            bool tls = p->code == kSslRequest && config.tls;
            // The answer is a single bare byte, not a framed message. It must be flushed before
            // start_tls, because the client waits for it in clear text before it begins the
            // handshake.
            s.append_raw(tls ? "S" : "N");
            if (!s.flush()) return std::nullopt;
            if (!tls) continue;
            SSL* ssl = SSL_new(config.tls->context());
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
                // Until start_tls receives the SSL object it belongs to this function, so a failed
                // SSL_set_fd must free it here.
                if (ssl) SSL_free(ssl);
                log_connection_line("[pg] TLS setup failed for " + peer + ": " + server::openssl_error_text());
                return std::nullopt;
            }
            SSL_set_accept_state(ssl);
            s.start_tls(ssl);
            // After the upgrade the client starts again with a new packet, now read through TLS. A
            // second encryption request or a complete CancelRequest is refused at this point; a
            // StartupMessage takes the place of `p` and continues below.
            auto q = read_startup(s);
            if (!q) return fail(q.error());
            if (q->code == kSslRequest || q->code == kGssEncRequest ||
                (q->code == kCancelRequest && q->body.size() + 4 >= 12)) {
                send_fatal(s, "08P01", "expected a startup packet on the encrypted connection");
                return std::nullopt;
            }
            p = std::move(q);
        }
        if (p->code == kCancelRequest) {
            // The 12 bytes are the code, the process id and the secret, 4 each, without the length
            // field; the body alone must therefore hold at least 8.
            if (p->body.size() + 4 < 12) return fail(IoError::invalid("truncated CancelRequest"));
            // No answer either way, as PostgreSQL: the client learns nothing about the key.
            BodyReader r(p->body);
            auto pid = r.read_i32();
            auto secret = r.read_i32();
            if (pid && secret) pg::cancel_request(*pid, *secret);
            return std::nullopt;
        }
        // Only an exact 3.0 passes. A code of 196610 is refused and logged as version 3.2.
        if (p->code != kProtocol30) {
            int32_t major = p->code >> 16;
            int32_t minor = p->code & 0xFFFF;
            return fail(IoError::invalid("unsupported protocol version " + std::to_string(major) + "." +
                                         std::to_string(minor)));
        }
        auto params = parse_params(p->body);
        if (!params) return fail(params.error());
        return std::move(*params);
    }
}

// Owns the connection, so every early return also destroys it. The references taken below point
// into `conn` and must not be used once it has been moved to the loop workers.
void serve(std::unique_ptr<LoopConnection> conn, const PgListenerConfig& config) {
    const int fd = conn->fd;
    const std::string& peer = conn->peer;
    PgStream& s = conn->stream;
    auto params = negotiate(fd, s, config, peer);
    if (!params) return;

    auto user = param(*params, "user");
    if (!user) return send_fatal(s, "28000", "no user name was supplied");
    // The default applies only when the parameter is absent; a database sent as an empty string
    // stays empty and goes to engine_for like that.
    std::string database = param(*params, "database").value_or("tavri");

    // Authentication comes before the database is looked at, so an unauthenticated client
    // learns nothing about which databases exist.
    server::Role role = server::Role::Admin;
    // Stays 0, with the Admin role, when authentication is off.
    uint64_t account_id = 0;
    if (config.auth_required) {
        if (!config.users) return send_fatal(s, "28000", "authentication is enabled but this server has no user store");
        // A host that keeps failing is examined one hold-off apart, on every login road.
        if (!server::auth::wait_for_login_turn(peer, *user))
            return send_fatal(s, "28000", std::string(server::auth::kLoginThrottled));
        // The record is reduced to two flags because `rec` points into the store and may be used
        // only while the mutex is held.
        bool has_record = false, has_verifier = false;
        {
            std::lock_guard lock(config.users->mutex);
            if (const auto* rec = config.users->store->get(*user)) {
                has_record = true;
                has_verifier = rec->scram_salt.has_value();
            }
        }
        std::expected<uint64_t, AuthFailure> auth;
        // A known account without a verifier takes the cleartext road. An unknown user goes to
        // SCRAM just like an account with a verifier, and a refusal there gives the usual 28P01
        // answer.
        if (has_record && !has_verifier) {
            // A cleartext password crosses the network only inside TLS.
            if (!s.is_tls())
                return send_fatal(s, "28000",
                                  "user \"" + *user +
                                      "\" has no SCRAM-SHA-256 verifier and cleartext passwords are accepted only over "
                                      "TLS: set a new password for the user, which derives the verifier");
            auth = cleartext_exchange(s, *user, *config.users);
        } else {
            auth = scram_exchange(s, *user, *config.users);
        }
        if (!auth) {
            // Failed guesses wait per host, as on the other login roads: a client that
            // reconnects for each guess gains nothing by it.
            if (auth.error().code == "28P01") server::auth::pause_after_failed_login_from(peer, *user);
            return send_fatal(s, auth.error().code, auth.error().message);
        }
        // Reached only after a successful exchange, so a failed one leaves the record of failures
        // in place.
        server::auth::clear_failed_logins_from(peer, *user);
        account_id = *auth;
        // The role is looked up under a new lock, after the exchange has released its own, so a
        // good password can still end without a role.
        std::optional<server::Role> r;
        {
            std::lock_guard lock(config.users->mutex);
            r = config.users->store->session_role(*user, account_id, database);
        }
        if (!r) return send_fatal(s, "28000", "role \"" + *user + "\" does not exist");
        role = *r;
    }

    // Every statement of the session asks the access layer with the account as the store has it
    // at that moment.
    std::optional<server::access::PgAccount> account;
    if (config.auth_required)
        account = server::access::PgAccount{config.users, config.manager, *user, database, account_id};
    // The fallback is spelled out as the full expected type so that both arms of the conditional
    // agree. `account` is moved into the call and must not be read afterwards.
    auto engine = config.engine_for ? config.engine_for(database, std::move(account))
                                    : std::expected<std::shared_ptr<pg::SqlBackend>, std::string>(
                                          std::unexpected(std::string("SQL engine is not enabled (set TAVRI_SQL=1)")));
    if (!engine) return send_fatal(s, "3D000", engine.error());

    // From here to the flush the greeting is only collected. Its order is fixed by the protocol:
    // authentication OK, parameter statuses, key data, then ReadyForQuery, after which the client
    // may send statements.
    write_auth_ok(s);
    // The session is built inside the connection object so that it moves with it to the loop
    // workers.
    pg::PgSession& session = conn->session.emplace(*user, database, role, *engine);
    if (auto app = param(*params, "application_name")) session.settings.set("application_name", *app);
    // A TimeZone in the start-up packet (JDBC sends the JVM's) is the session's from the start.
    if (auto tz = param(*params, "timezone")) {
        // An unknown zone name ends the connection instead of falling back to UTC.
        auto zone = sql::TimeZone::named(*tz);
        if (!zone) return send_fatal(s, "22023", "invalid value for parameter \"TimeZone\": \"" + *tz + "\"");
        session.time_zone = std::move(*zone);
        if (!session.time_zone.is_utc()) session.settings.set("timezone", session.time_zone.name());
    }
    // The message loop compares the session's zone with this value and reports a change only when
    // they differ, so it must match what the greeting sends.
    session.reported_time_zone = session.time_zone.name();
    auto rows = pg_catalog::settings_rows(session.user, session.read_only, role == server::Role::Admin);
    static constexpr std::string_view kReported[] = {"server_version", "server_encoding", "client_encoding",
                                                     "DateStyle", "IntervalStyle", "TimeZone", "integer_datetimes",
                                                     "standard_conforming_strings", "session_authorization",
                                                     "is_superuser"};
    // Sends the settings in the order of kReported and skips a name that has no row. TimeZone
    // takes its value from the session, because settings_rows is not given the zone.
    for (auto name : kReported)
        for (const auto& [n, v] : rows)
            if (n == name) write_parameter_status(s, n, n == "TimeZone" ? session.reported_time_zone : v);
    // The slot is registered before the key is written, as the secret comes from the registration.
    // The key is kept in the connection, next to the session whose slot it names.
    conn->cancel_key = pg::register_cancel_slot(session.cancel_slot);
    write_backend_key_data(s, pg_catalog::backend_pid(), conn->cancel_key.secret());
    write_ready_for_query(s, session.transaction_status());
    if (!s.flush()) return;
    log_connection_line("[pg] " + peer + " connected as " + *user + " to " + database + " (role " +
             std::string(server::role::as_str(role)) + ")");

    // A plain connection joins the loop workers. A TLS one keeps this thread: its record layer
    // reads and writes on its own terms, and a TLS client is the rare one.
    if (!s.is_tls()) return loop_workers().adopt(std::move(conn));
    // Blocks this thread until the client terminates or an error ends the loop. A client that just
    // drops the connection gives UnexpectedEof, which is ordinary and not logged.
    auto ended = message_loop(s, session);
    if (!ended && ended.error().kind != IoError::Kind::UnexpectedEof) log_connection_line("[pg] " + peer + ": " + ended.error().text);
}

}  // namespace

// The peer text serves the log and also identifies the host to the login throttle, so connections
// whose address cannot be read share the name "unknown".
void serve_connection(int fd, const PgListenerConfig& config) {
    std::string peer = server::peer_text(fd, nullptr);
    if (peer.empty()) peer = "unknown";
    serve(std::make_unique<LoopConnection>(fd, std::move(peer)), config);
}

}  // namespace tavri::pg_wire
