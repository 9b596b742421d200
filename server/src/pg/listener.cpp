/*
 * Turns the port setting into a bound socket and a detached accept thread. start does the one-time
 * work and treats a failure as fatal; accept_loop then gives each client a detached thread running
 * serve_connection. Settings reach the threads as copies of PgListenerConfig, whose shared
 * pointers keep the user store, TLS settings and database manager alive after start returns.
 */
#include "server/src/pg/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/listen.h"
#include "server/src/common/peer_address.h"
#include "server/src/pg/sql_backend.h"
#include "server/src/common/server_context.h"

namespace tavri::pg_wire {

namespace {

void log_listener_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// The outer result tells a bad value from a good one, the inner optional tells off from on. Unset
// and "0" both give nothing, "auto" gives port 0, and "5433" gives 5433.
std::expected<std::optional<uint16_t>, std::string> port_setting(const std::optional<std::string>& value) {
    if (!value) return std::optional<uint16_t>();
    if (*value == "auto") return std::optional<uint16_t>(0);
    auto p = server::startup::parse_unsigned(*value, 65535);
    if (!p) return std::unexpected(p.error());
    if (*p == 0) return std::optional<uint16_t>();
    return std::optional<uint16_t>(static_cast<uint16_t>(*p));
}

// Takes the config by value, because the loop outlives the call to start that built it.
void accept_loop(int listen_fd, PgListenerConfig config, bool loopback_only) {
    for (;;) {
        int fd = server::accept_client(listen_fd, "[pg]", loopback_only,
                                       "authentication is off, so only loopback clients are served (set "
                                       "TAVRI_AUTH=1 to serve other hosts)",
                                       log_listener_line);
        try {
            // Captures by value: the thread is detached, and `fd` belongs to one pass of the loop.
            std::thread([fd, config] {
                base::run_guarded("[pg] connection handler", [&] { serve_connection(fd, config); });
            }).detach();
        } catch (const std::system_error& e) {
            // Failing to create a thread costs this one client, not the listener. No handler has
            // taken the descriptor, so it must be closed here.
            log_listener_line(std::string("[pg] accept error: ") + e.what());
            ::close(fd);
        }
    }
}

void start(const std::shared_ptr<const server::ServerContext>& ctx, std::shared_ptr<const server::TlsConfig> tls,
           std::vector<std::pair<std::string, std::string>>& ready,
           const std::function<void(const std::string&, int)>& line) {
    namespace su = server::startup;
    auto port = port_setting(su::env_text("TAVRI_PG_PORT"));
    if (!port) su::fatal("TAVRI_PG_PORT must be a valid u16", port.error());
    if (!*port) return;
    auto bound = server::bind_address("0.0.0.0:" + std::to_string(**port));
    if (!bound) su::fatal("failed to bind PostgreSQL listener", bound.error());
    std::string port_text = bound->local_addr.substr(bound->local_addr.rfind(':') + 1);
    ready.emplace_back("pg", port_text);
    PgListenerConfig config;
    config.users = ctx->users;
    config.tls = std::move(tls);
    config.auth_required = ctx->auth_enabled;
    config.manager = ctx->manager;
    config.engine_for = pg::open_backend;
    // With authentication off each session runs as Admin, which is why other hosts are kept out.
    bool loopback_only = !ctx->auth_enabled;
    int fd = bound->fd;
    try {
        // The socket is already bound here, so a port conflict stops start-up instead of surfacing
        // later in the thread.
        std::thread([fd, config, loopback_only] { accept_loop(fd, config, loopback_only); }).detach();
    } catch (const std::system_error& e) {
        su::fatal("failed to spawn thread", e.what());
    }
    line("PostgreSQL wire protocol listening on 0.0.0.0:" + port_text, 5);
    if (loopback_only) line("PostgreSQL: authentication is off, serving loopback clients only", 5);
}

}  // namespace tavri::pg_wire
