// The process-wide ServerContext built once by start-up (default engine, database manager, user
// store, audit log, auth switch) that every front end runs with, and the ClusterHooks a cluster
// node sets in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {
class Document;
}

namespace tavri {
class Engine;
class DatabaseManager;
struct EncryptionKey;
}  // namespace tavri

namespace tavri::server {

enum class Role : unsigned char;
struct LockedUserStore;
class AuditLog;
class GelfLogger;

struct ConnectionState;
using DocTxSlot = std::optional<uint64_t>;

// A write whose reply comes later: the cluster hook proposes it without waiting, sets `started` and
// hands `finish` the reply once the outcome is known, on whichever thread learns it. The prelude's
// own reply is then empty.
struct DeferredReply {
    std::function<void(std::string)> finish;
    bool started = false;
};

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
    // proposed (or refused) here, or nothing to run the command on this node. Given `deferred`,
    // a plain write is answered through it instead of waiting for its outcome.
    virtual std::optional<std::string> replicate(std::string_view cmd, const base::Document& request,
                                                 const std::string& db_name, Engine& engine, ConnectionState& state,
                                                 DocTxSlot& doc_tx, bool read_only,
                                                 DeferredReply* deferred) const = 0;
    // The term in which this node leads once its engines hold every entry committed before it (a
    // fresh leader is waited for a few seconds at most), or 0: a write decided on the documents
    // this node holds is decided only then.
    virtual uint64_t settled_term() const = 0;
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

}  // namespace tavri::server
