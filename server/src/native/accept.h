// The native listener's accept loop, which gives every accepted connection its own thread, and
// the loopback rule of a server without authentication. Run on the main thread at the end of
// start-up; the cluster's client server applies the same loopback rule.
#pragma once

#include <chrono>
#include <memory>

#include "server/src/common/server_context.h"

namespace tavri::server {

class TlsConfig;

// Without TAVRI_AUTH the native port serves loopback peers only, as every other listener without
// credentials does. True for a loopback peer; otherwise logs "refused connection from {peer}: ..."
// and answers false (the caller closes the socket). Shared by the plain and the cluster-mode accept loops.
bool peer_is_loopback(int fd, const ServerContext* ctx);

// Never returns: accepts and serves every connection on its own detached thread.
[[noreturn]] void accept_loop(int listen_fd, std::chrono::seconds idle_timeout,
                              std::shared_ptr<const ServerContext> ctx, std::shared_ptr<const TlsConfig> tls);

}  // namespace tavri::server
