// The node-to-node transport of the Raft port: one request per TCP connection.
//
// A sender opens a connection to the peer's Raft address, writes one frame (4-byte little-endian
// length, JSON body of at most 16 MiB), reads one answer frame and closes. The receiving side
// accepts connections for the life of the process and serves each on its own task: it reads one
// request envelope, hands it to the node and writes the node's answer. The Raft node calls `call`
// for every message it sends; the cluster start runs `serve_rpc` on the bound Raft listener.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/src/raft/wire.h"

namespace raft_network {

inline constexpr uint32_t kMaxBody = 16u * 1024 * 1024;

// With a cluster key the serving side first sends a frame of 16 random bytes, the connection's
// nonce; then every frame in both directions ends with the 32-byte HMAC-SHA256, under that key, of
// its direction, the nonce and its JSON text (counted in the length). A frame whose tag does not
// match is treated as unreadable, so a recorded frame cannot be played again on another connection.
// Set once at start-up, before any message travels; without it nothing is added.
void set_cluster_key(std::string key);
bool has_cluster_key();

// What a served connection hands its decoded request to.
class RpcTarget {
  public:
    virtual ~RpcTarget() = default;
    // Answers the request by calling `answer` exactly once, from any thread.
    virtual void receive(raft::RpcEnvelope request, std::function<void(raft::RpcEnvelope)> answer) = 0;
};

// Sends one request to `addr` ("host:port") and reads its answer. The whole exchange is bounded by
// `deadline`; on expiry the connection is closed and the call fails.
asio::awaitable<std::expected<raft::RpcEnvelope, std::string>> call(std::string addr, raft::RpcEnvelope request,
                                                                    std::chrono::milliseconds deadline);

// Serves one accepted connection: one request, one answer, then the connection closes.
asio::awaitable<void> handle_rpc_connection(asio::ip::tcp::socket socket, std::shared_ptr<RpcTarget> target);

// Accepts connections for ever, each served by its own task. Only peers on a loopback address are
// served unless `allow_remote` is set.
asio::awaitable<void> serve_rpc(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RpcTarget> target,
                                bool allow_remote);

}  // namespace raft_network
