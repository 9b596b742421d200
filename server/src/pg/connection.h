// One PostgreSQL connection from its first byte to its close: the start-up packet (SSLRequest,
// GSSENCRequest, CancelRequest, protocol 3.0 StartupMessage), the TLS upgrade, authentication
// (SCRAM-SHA-256, or a cleartext password over TLS for accounts without a verifier), the
// greeting with the session's cancel key and the message loop; a CancelRequest trips the
// statement of the session its key names and closes at once; an open transaction is rolled
// back at the end. Start-up runs on a thread the listener gives the connection; then a plain
// connection joins the loop workers (workers.h), a TLS one keeps its thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/src/access/pg_gate.h"
#include "server/src/pg/backend.h"
#include "server/src/auth/user_store.h"

namespace tavri {
class DatabaseManager;
}

namespace tavri::server {
struct LockedUserStore;
class TlsConfig;
}  // namespace tavri::server

namespace tavri::pg_wire {

struct PgListenerConfig {
    std::shared_ptr<server::LockedUserStore> users;  // absent when the server has no user store
    std::shared_ptr<const server::TlsConfig> tls;    // present when TLS is offered
    bool auth_required = false;
    // The document databases, whose security rules bind the SQL tables of the same name.
    std::shared_ptr<DatabaseManager> manager;
    // The SQL database of a name ("" and "postgres": the default one) for a session of the
    // account (nothing when authentication is off), or the FATAL 3D000 text.
    std::function<std::expected<std::shared_ptr<pg::SqlBackend>, std::string>(
        const std::string&, std::optional<server::access::PgAccount>)>
        engine_for;
};

// Serves the connection's start-up and takes `fd`: it is closed before the return, or by the
// loop workers, which serve the connection on from its first ReadyForQuery.
void serve_connection(int fd, const PgListenerConfig& config);

}  // namespace tavri::pg_wire
