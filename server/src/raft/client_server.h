// The client server of a cluster node.
//
// Client connections are tasks of an Asio runtime: each reads one request frame at a time (JSON
// bodies only), answers it and reads the next. Requests go through the same prelude as the
// standalone server (hello, login, roles, databases, transactions, audit) with the cluster's
// hooks: replicated writes, database changes and document commits are proposed through the
// node's Raft instance and answered once applied here; everything else runs on this node. The
// prelude and the engines block, so every request runs on a pool of blocking threads while the
// connection task waits. Started once by the server start-up when TAVRI_NODE_ID is set.
#pragma once

#include <memory>
#include <string>

namespace raft {
struct RaftNodeConfig;
}

namespace tavri::server {

struct CoreSettings;
struct ServerContext;
class TlsConfig;

namespace async_server {

// Builds the Raft node, binds the Raft and client listeners and serves them for the life of the
// process. Failures to start end the process with their message.
[[noreturn]] void cluster_main(const raft::RaftNodeConfig& config, const CoreSettings& settings,
                               std::shared_ptr<ServerContext> ctx, std::shared_ptr<const TlsConfig> tls);

}  // namespace async_server
}  // namespace tavri::server
