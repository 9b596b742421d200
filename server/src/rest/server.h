// The REST listener on TAVRI_HTTP_PORT: bind, protected mode, the accept thread and the worker
// pool that reads requests, routes them and writes the answers. Started once by server start-up.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri
namespace tavri::http {
class BrowserGuard;
}  // namespace tavri::http

namespace tavri::server::rest {

inline constexpr size_t kWorkers = 64;
inline constexpr size_t kQueueDepth = 512;
inline constexpr int kReadTimeoutSecs = 30;

// Whether a TCP peer may be served: with no credentials to check (no secret) only loopback peers
// are, as a local-only default; with a secret every peer is.
bool peer_allowed(int fd, bool have_secret, std::string* peer_text);

// Starts the listener when TAVRI_HTTP_PORT asks for one; returns the reported address, nothing
// when the port is off, or the start-up error text. Every request passes `guard` before it is
// routed (and before its body is read).
std::expected<std::optional<std::string>, std::string> start(std::shared_ptr<Engine> engine,
                                                             std::shared_ptr<DatabaseManager> manager,
                                                             std::optional<std::string> jwt_secret,
                                                             std::shared_ptr<const http::BrowserGuard> guard);

// Binds a TCP listener on 0.0.0.0:port (backlog 1024); the error text names the failure.
std::expected<int, std::string> bind_any(uint16_t port);
// The local port a bound listener has (the kernel's pick for port 0).
uint16_t bound_port(int fd);

}  // namespace tavri::server::rest
