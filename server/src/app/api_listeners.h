// Start-up of the REST and WebSocket listeners: reads the token secret once, refuses to run a
// login-gated server (TAVRI_AUTH=1) whose HTTP front ends would have no token to check, then
// starts each listener its port asks for. Called once by run_server after the native bind.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri

namespace tavri::server {

class GelfLogger;

// The shortest token secret accepted: the length of the HMAC-SHA-256 output.
inline constexpr size_t kMinJwtSecretBytes = 32;

// Each started listener's port is added to `ready` ("http", "ws"). The error is (message,
// detail) for startup::fatal.
std::expected<void, std::pair<std::string, std::string>> start_api_listeners(std::shared_ptr<Engine> engine,
                                                                             std::shared_ptr<DatabaseManager> manager,
                                                                             bool auth_enabled,
                                                                             const std::shared_ptr<GelfLogger>& gelf,
                                                                             std::vector<std::pair<std::string, std::string>>& ready);

}  // namespace tavri::server
