// The AMQP 0-9-1 connections and start-up: the accept loop (one thread per connection), the life
// of one connection (handshake with the optional PLAIN login, channels, publishing with confirms,
// deliveries, acknowledgements) and the start-up step that binds the listener and rebuilds the
// durable state. Called by server start-up with the keyspace's hub.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/src/common/server_context.h"
#include "server/src/pubsub/hub.h"

namespace tavri::amqp {

struct ConnectionOptions {
    bool log_commands = false;
    std::optional<std::string> user;      // TAVRI_AMQP_USER
    std::optional<std::string> password;  // TAVRI_AMQP_PASSWORD
    bool credentials() const { return user && password; }
};

// Largest message body a publish may announce or gather.
inline constexpr uint64_t kMaxBody = 64ull << 20;

void serve_connection(int fd, const ConnectionOptions& opts);
[[noreturn]] void accept_loop(int listen_fd, ConnectionOptions opts, bool loopback_only);

// The start-up step (nothing when TAVRI_AMQP_PORT is unset); adds "amqp" to the ready entries.
void start(std::shared_ptr<const server::ServerContext> ctx, tavmem::PubSubHub& hub,
           std::vector<std::pair<std::string, std::string>>& ready,
           const std::function<void(const std::string&, int)>& line);

}  // namespace tavri::amqp
