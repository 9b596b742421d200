// The WebSocket listener on TAVRI_WS_PORT (subprotocol "tavri.v1"): the upgrade handshake,
// frames, the JSON commands and change subscriptions. Started once by server start-up.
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

namespace tavri::server::ws {

// Starts the listener when TAVRI_WS_PORT asks for one; returns the reported address, nothing
// when the port is off, or the start-up error text. Every upgrade passes `guard` first.
std::expected<std::optional<std::string>, std::string> start(std::shared_ptr<Engine> engine,
                                                             std::shared_ptr<DatabaseManager> manager,
                                                             std::optional<std::string> jwt_secret,
                                                             std::shared_ptr<const http::BrowserGuard> guard);

}  // namespace tavri::server::ws
