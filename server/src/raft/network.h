// The node-to-node transport of the Raft port: requests and answers as frames over TCP.
//
// A sender writes one frame (4-byte little-endian length, JSON body of at most 16 MiB) to the
// peer's Raft address and reads one answer frame. The Raft node sends through a `PeerPool`, which
// keeps connections open between messages, so a message costs no connection set-up on either side;
// a one-off `call` opens and closes its own. The receiving side accepts connections for the life
// of the process and serves each on its own task: it reads request envelopes one after another,
// hands each to the node and writes the node's answer before it reads the next. A node that names
// an executor of its own has its connections served there (its own thread), so that a request
// reaches it and its answer leaves without a hop between threads. The cluster start runs
// `serve_rpc` on the bound Raft listener.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    // The executor the target's connections are served on; none: the acceptor's. A frame larger
    // than kInlineDecode is still checked and decoded on the acceptor's, so that a big one never
    // holds up the target's thread for its parsing.
    virtual asio::any_io_executor connection_executor() { return {}; }
};

inline constexpr uint32_t kInlineDecode = 64u * 1024;

// Sends one request to `addr` ("host:port") on a connection of its own and reads its answer. The
// whole exchange is bounded by `deadline`; on expiry the connection is closed and the call fails.
asio::awaitable<std::expected<raft::RpcEnvelope, std::string>> call(std::string addr, raft::RpcEnvelope request,
                                                                    std::chrono::milliseconds deadline);

struct Channel;

// Connections to peers kept open between calls. A call takes a kept connection to its address or
// opens one, and keeps it again once its exchange is whole (at most a few per address; a call that
// failed or ran out of time closes its connection). A kept connection that the peer closed
// meanwhile shows when the call that takes it gets no answer at all: the request then goes once
// more on a new connection (a Raft message that arrives twice does no harm). Calls may run at
// once, from any thread of the runtime; each has a connection to itself. The kept connections
// belong to the I/O context the calls ran on, which must outlive the pool.
class PeerPool {
  public:
    PeerPool() = default;
    PeerPool(const PeerPool&) = delete;
    PeerPool& operator=(const PeerPool&) = delete;
    ~PeerPool();

    asio::awaitable<std::expected<raft::RpcEnvelope, std::string>> call(std::string addr, raft::RpcEnvelope request,
                                                                        std::chrono::milliseconds deadline);
    // Closes every kept connection.
    void clear();
    // How many connections to `addr` are kept now.
    size_t kept(const std::string& addr);

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<Channel>>> idle_;
};

// Serves one accepted connection: its requests in order, each answered before the next is read,
// until the sender closes or sends a frame that cannot be read, or the target is gone (it is held
// weakly: a connection served on the target's own executor must not keep the target alive). Frames
// larger than kInlineDecode are unsealed and decoded on `bulk` when given. The access layer decides
// the connection and each frame (access/raft_peers.h): without a cluster key only a peer on this
// host is served, and none while `accounts` (authentication) is on; with one, only signed frames.
asio::awaitable<void> handle_rpc_connection(asio::ip::tcp::socket socket, std::shared_ptr<RpcTarget> target,
                                            asio::any_io_executor bulk = {}, bool accounts = false);

// Accepts connections for ever, each served by its own task on a strand of the target's
// connection executor (or of the acceptor's), as handle_rpc_connection says.
asio::awaitable<void> serve_rpc(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RpcTarget> target,
                                bool accounts);

}  // namespace raft_network
