// The PostgreSQL listener: TAVRI_PG_PORT (a port, "0" for off, or "auto"), the bind on every
// IPv4 interface, the "pg" ready entry, the listening line and the accept thread that gives each
// connection its own guarded thread. Without credentials to check only loopback peers are served.
// Called once by standalone start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/src/pg/connection.h"

namespace tavri::server {
struct ServerContext;
}

namespace tavri::pg_wire {

// The port setting: nothing when off, 0 for "auto", else the port; the error is fatal.
std::expected<std::optional<uint16_t>, std::string> port_setting(const std::optional<std::string>& value);

// Starts the listener when TAVRI_PG_PORT turns it on; appends ("pg", port) to `ready`.
void start(const std::shared_ptr<const server::ServerContext>& ctx, std::shared_ptr<const server::TlsConfig> tls,
           std::vector<std::pair<std::string, std::string>>& ready,
           const std::function<void(const std::string&, int)>& line);

// Accepts forever; with `loopback_only` peers outside the loopback network are refused and logged.
void accept_loop(int listen_fd, PgListenerConfig config, bool loopback_only);

}  // namespace tavri::pg_wire
