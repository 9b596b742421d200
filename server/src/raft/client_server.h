// The client server of a cluster node.
//
// Client connections are tasks spread over a few threads of their own (one I/O context each): each
// reads one request frame at a time (JSON bodies only), hands it on and reads the next once it is
// answered. Requests go through the same prelude as the standalone server (hello, login, roles,
// databases, transactions, audit) with the cluster's hooks: replicated writes, database changes
// and document commits are proposed through the node's Raft instance and answered once applied
// here; everything else runs on this node. The prelude and the engines block, so a request runs on
// a pool of blocking threads, except a plain replicated write, which the task proposes itself. On
// plain TCP the reply is sent by the thread that produces it (client_reply.h); on TLS the task
// writes it. Started once by the server start-up when TAVRI_NODE_ID is set.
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
