// The state one native connection runs with, owned by its connection thread: the current
// database and transaction, the login (user, role, SCRAM exchange) and the wire version. Read by
// the request loop, the prelude and the cluster's client server.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "server/src/auth/roles.h"
#include "server/src/auth/scram_state.h"

namespace tavri::server {

struct ConnectionState {
    std::optional<uint64_t> sql_tx;
    // Unique per connection for the process's life; owns the connection's prepared SQL.
    uint64_t session_id = next_session_id();
    std::string current_db = "tavri";
    std::optional<std::string> user;
    // The identity of the account `user` logged in to (UserRecord::id): a session belongs to that
    // account, not to whichever holds its name later.
    uint64_t account_id = 0;
    std::optional<ScramServerState> scram;
    std::optional<std::string> tx_db;
    uint32_t wire_version = 1;
    bool authenticated = false;
    std::optional<Role> role;
    // Failed logins since the last success; each later failure is answered more slowly.
    uint32_t failed_logins = 0;
    // The client's address ("host:port"), for the failed-login count its host and account share
    // across connections.
    std::string peer;

    static uint64_t next_session_id() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
    }

    // The initial state: logged in as "anonymous" admin when authentication is off.
    static ConnectionState initial(bool auth_enabled) {
        ConnectionState s;
        if (!auth_enabled) {
            s.user = "anonymous";
            s.authenticated = true;
            s.role = Role::Admin;
        }
        return s;
    }
};

}  // namespace tavri::server
