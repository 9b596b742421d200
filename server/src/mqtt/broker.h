// The MQTT 3.1.1 broker's connections and start-up: the accept loop (one thread per connection),
// the life of one connection (CONNECT, credentials, the session, the delivery/read loop, the will),
// and the start-up step that binds the listener, restores persisted sessions, starts the reaper
// and installs the ingest routes. Called by server start-up with the keyspace's hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/src/common/server_context.h"
#include "server/src/pubsub/hub.h"

namespace tavri::mqtt {

// TAVRI_MQTT_USER and TAVRI_MQTT_PASSWORD; both present or both absent (start-up refuses a
// half-set pair).
struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool configured() const { return user && password; }
};

struct ConnectionOptions {
    bool log_commands = false;
    Credentials credentials;
    // Time for a CONNECT to arrive in full, and for the rest of any later packet.
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds packet_timeout{5'000};
};

// Largest CONNECT body accepted: two u16 strings per field with room to spare.
inline constexpr uint32_t kMaxConnectBody = 1u << 20;

// Runs one connection until it ends; owns and closes the socket.
void serve_connection(int fd, tavmem::PubSubHub& hub, const ConnectionOptions& opts);

// Accepts forever; with `loopback_only` other peers are refused and logged.
[[noreturn]] void accept_loop(int listen_fd, tavmem::PubSubHub* hub, ConnectionOptions opts, bool loopback_only);

// The start-up step (nothing when TAVRI_MQTT_PORT is unset); adds "mqtt" to the ready entries.
void start(std::shared_ptr<const server::ServerContext> ctx, tavmem::PubSubHub& hub,
           std::vector<std::pair<std::string, std::string>>& ready,
           const std::function<void(const std::string&, int)>& line);

}  // namespace tavri::mqtt
