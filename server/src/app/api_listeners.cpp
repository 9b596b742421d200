#include "server/src/app/api_listeners.h"

#include <cstdio>
#include <optional>

#include "base/settings.h"
#include "base/utf8.h"
#include "http/src/browser_guard.h"
#include "server/src/common/gelf.h"
#include "server/src/common/listen.h"
#include "server/src/rest/server.h"
#include "server/src/ws/server.h"

namespace tavri::server {

namespace {

// "message: detail" as the pair start-up prints; a message without detail keeps an empty one.
std::pair<std::string, std::string> split_error(const std::string& e) {
    size_t at = e.find(": ");
    if (at == std::string::npos) return {e, std::string()};
    return {e.substr(0, at), e.substr(at + 2)};
}

}  // namespace

std::expected<void, std::pair<std::string, std::string>> start_api_listeners(std::shared_ptr<Engine> engine,
                                                                             std::shared_ptr<DatabaseManager> manager,
                                                                             bool auth_enabled,
                                                                             const std::shared_ptr<GelfLogger>& gelf,
                                                                             std::vector<std::pair<std::string, std::string>>& ready) {
    std::optional<std::string> secret = base::env("TAVRI_JWT_SECRET");
    if (secret && (secret->empty() || !base::is_valid_utf8(*secret))) secret.reset();
    // HS256 keys shorter than the hash are found by trying keys against one captured token.
    if (secret && secret->size() < kMinJwtSecretBytes)
        return std::unexpected(std::pair{std::string("TAVRI_JWT_SECRET must be at least 32 bytes"),
                                         "it has " + std::to_string(secret->size()) +
                                             "; a shorter secret can be guessed from any token it signed"});
    auto http_port = listener_port("TAVRI_HTTP_PORT");
    if (!http_port) return std::unexpected(http_port.error());
    auto ws_port = listener_port("TAVRI_WS_PORT");
    if (!ws_port) return std::unexpected(ws_port.error());
    // With logins required, an HTTP front end without a token secret would serve everyone.
    if (auth_enabled && !secret && (*http_port || *ws_port))
        return std::unexpected(std::pair{std::string("TAVRI_AUTH=1 requires TAVRI_JWT_SECRET"),
                                         std::string("the REST and WebSocket listeners check bearer tokens signed with it")});
    // One guard for every listener a browser can reach: without a secret nothing but loopback Host
    // names are served, and only the request's own or a configured Origin.
    auto cors = base::env("TAVRI_HTTP_CORS_ORIGIN");
    if (cors && !base::is_valid_utf8(*cors)) cors.reset();
    auto guard = http::BrowserGuard::make(!secret, cors ? std::optional<std::string_view>(*cors) : std::nullopt);
    if (!guard) return std::unexpected(std::pair{guard.error(), std::string("origins are separated by commas")});
    auto shared_guard = std::make_shared<const http::BrowserGuard>(std::move(*guard));
    auto say = [&](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        if (gelf) gelf->send(5, line);
    };
    auto rest_addr = rest::start(engine, manager, secret, shared_guard);
    if (!rest_addr) return std::unexpected(split_error(rest_addr.error()));
    auto port_of = [](const std::string& addr) { return addr.substr(addr.rfind(':') + 1); };
    if (*rest_addr) {
        ready.emplace_back("http", port_of(**rest_addr));
        say("REST HTTP API listening on " + **rest_addr);
    }
    auto ws_addr = ws::start(engine, manager, secret, shared_guard);
    if (!ws_addr) return std::unexpected(split_error(ws_addr.error()));
    if (*ws_addr) {
        ready.emplace_back("ws", port_of(**ws_addr));
        say("WebSocket API listening on " + **ws_addr);
    }
    return {};
}

}  // namespace tavri::server
