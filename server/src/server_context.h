// The state a native connection runs with: the process-wide ServerContext built once by start-up
// (default engine, database manager, user store, audit log, auth switch) and the per-connection
// ConnectionState owned by the connection thread. Read by the request loop, the prelude and the
// shutdown watcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/src/roles.h"
#include "server/src/scram_state.h"

namespace base {
class Document;
}

namespace tavri {
class Engine;
class DatabaseManager;
struct EncryptionKey;
}  // namespace tavri

namespace tavri::server {

class UserStore;
class AuditLog;
class GelfLogger;

// A user store together with the one mutex every caller holds for a single operation.
struct LockedUserStore {
    std::mutex mutex;
    std::unique_ptr<UserStore> store;

    // The account's role when the password matches. The record is copied under the mutex and
    // the slow Argon2id check runs outside it, so password guessing never holds up the commands
    // of other connections, which take the mutex too.
    std::optional<Role> check_password(const std::string& username, std::string_view password);
};

// Counts a failed login of one connection and waits before it is answered: nothing for the
// first, then 200 ms doubling up to 3.2 s, so repeated guessing costs the guesser time. A
// success resets the count to 0.
void pause_after_failed_login(uint32_t& failures);

struct ConnectionState;
using DocTxSlot = std::optional<uint64_t>;

// What a cluster node changes in the request prelude: its management commands, and the writes it
// proposes to the cluster instead of running them here. Present only in cluster mode.
class ClusterHooks {
  public:
    virtual ~ClusterHooks() = default;
    // The reply to a cluster management command; nothing when `cmd` is not one.
    virtual std::optional<std::string> management(std::string_view cmd, const base::Document& request) const = 0;
    // A database creation or removal, proposed to the cluster.
    virtual std::string database_change(bool create, const std::string& name, bool flag) const = 0;
    // Called once the database and the transaction binding are settled: the reply of a command
    // proposed (or refused) here, or nothing to run the command on this node.
    virtual std::optional<std::string> replicate(std::string_view cmd, const base::Document& request,
                                                 const std::string& db_name, Engine& engine, ConnectionState& state,
                                                 DocTxSlot& doc_tx, bool read_only) const = 0;
    // An account command (native or SQL form) proposed to the cluster: its audit name and reply,
    // or nothing when `cmd` is not one that changes accounts.
    virtual std::optional<std::pair<std::string, std::string>> account_change(std::string_view cmd,
                                                                             const base::Document& request,
                                                                             LockedUserStore& users,
                                                                             std::optional<Role> role,
                                                                             bool auth_enabled) const = 0;
};

struct ServerContext {
    std::shared_ptr<Engine> default_engine;
    std::shared_ptr<DatabaseManager> manager;
    std::shared_ptr<LockedUserStore> users;  // present when authentication is on
    std::shared_ptr<AuditLog> audit;         // present when TAVRI_AUDIT is on
    std::shared_ptr<GelfLogger> gelf;        // present when TAVRI_GELF_ADDR is set
    bool auth_enabled = false;
    // The at-rest key (TAVRI_ENCRYPTION_KEY), for the point-in-time restore of encrypted logs.
    std::shared_ptr<const EncryptionKey> encryption_key;
    // Cluster mode only.
    std::shared_ptr<const ClusterHooks> cluster;
};

struct ConnectionState {
    std::optional<uint64_t> sql_tx;
    // Unique per connection for the process's life; owns the connection's prepared SQL.
    uint64_t session_id = next_session_id();
    std::string current_db = "tavri";
    std::optional<std::string> user;
    std::optional<ScramServerState> scram;
    std::optional<std::string> tx_db;
    uint32_t wire_version = 1;
    bool authenticated = false;
    std::optional<Role> role;
    // Failed logins since the last success; each later failure is answered more slowly.
    uint32_t failed_logins = 0;
    // The client's address ("host:port"), for the failed-login count its host shares across
    // connections.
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
