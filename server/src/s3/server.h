// The S3 service: start-up on TAVRI_S3_PORT (settings, credentials, server key), the accept
// thread, the pool of "s3-worker-" threads serving connections (CORS pre-flight, signature check
// before any body byte is read, dispatch), the lifecycle thread and the upload janitor.
// Started once by server start-up.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/src/s3/state.h"

namespace tavri {
class Engine;
}

namespace tavri::s3 {

inline constexpr size_t kWorkers = 256;
inline constexpr size_t kQueueDepth = 1024;
inline constexpr int kReadTimeoutSecs = 30;

// What the S3 settings give: the credentials (empty: none), the server key, the browser rules
// of a service without credentials, whether the other doors authenticate, and the lines start-up
// prints. A setting that would leave the service weaker than it looks is an error: half a key
// pair, default encryption without a usable key, or (without credentials) a
// TAVRI_S3_CORS_ORIGIN that is not a list of origins.
struct S3Settings {
    S3Credentials credentials;
    std::shared_ptr<const SseConfig> sse;
    std::shared_ptr<const http::BrowserGuard> browser_guard;
    bool server_authenticates = false;
    std::vector<std::string> lines;
};
using EnvReader = std::function<std::optional<std::string>(const char*)>;
std::expected<S3Settings, std::string> load_settings(const EnvReader& env);

// Serves one accepted connection until it ends (used by the workers; tests drive it directly).
void serve_connection(int fd, S3State& state);

// Builds S3State from the settings and starts the lifecycle thread, the janitor, the workers
// and the accept thread on `listen_fd`. Without credentials only loopback peers are served.
std::expected<std::shared_ptr<S3State>, std::string> start_server(int listen_fd, std::shared_ptr<Engine> engine,
                                                                  S3Settings settings);

// The start-up step: reads TAVRI_S3_PORT (unset or 0: off; "auto": a chosen port), binds on
// 0.0.0.0, starts the service, adds the ready entry "s3" and prints the listening line.
// Configuration errors end start-up.
void start_listener(std::shared_ptr<Engine> engine, std::vector<std::pair<std::string, std::string>>& ready,
                    const std::function<void(const std::string&, int)>& line);

}  // namespace tavri::s3
