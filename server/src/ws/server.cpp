#include "server/src/ws/server.h"

#include "server/src/rest/server.h"

namespace tavri::server::ws {

std::expected<std::optional<std::string>, std::string> start(std::shared_ptr<Engine>, std::shared_ptr<DatabaseManager>,
                                                             std::optional<std::string>) {
    auto port = rest::strict_port("TAVRI_WS_PORT");
    if (!port) return std::unexpected(port.error());
    if (!*port) return std::optional<std::string>();
    return std::unexpected(std::string("WebSocket listener is not available in this build"));
}

}  // namespace tavri::server::ws
