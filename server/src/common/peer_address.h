// The text form of a connected socket's peer ("1.2.3.4:5", "[::1]:5") and whether it is a
// loopback address, and the accept step the thread-per-connection listeners (MQTT, AMQP, TavMem,
// PostgreSQL) share, with their loopback-only rule.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavri::server {

// Empty when the address cannot be had; `loopback` (when given) says whether the peer is local.
std::string peer_text(int fd, bool* loopback);
// The host part of a peer text: "1.2.3.4:5" gives "1.2.3.4", "[::1]:5" gives "[::1]".
std::string_view peer_host(std::string_view peer);

// Waits for the next client of `listen_fd` and answers its descriptor with TCP_NODELAY set.
// Failures are logged as "{tag} accept error: ..." and retried, pausing 100 ms while the process
// is out of descriptors or memory. With `loopback_only`, a peer that is not local is logged as
// "{tag} refused connection from {peer}: {why}" and closed.
int accept_client(int listen_fd, std::string_view tag, bool loopback_only, std::string_view why,
                  const std::function<void(const std::string&)>& log);

}  // namespace tavri::server
