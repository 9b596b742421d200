// The text form of a connected socket's peer ("1.2.3.4:5", "[::1]:5") and whether it is a
// loopback address; used by the broker listeners for log lines and the loopback-only rule.
#pragma once

#include <string>

namespace tavri::server {

// Empty when the address cannot be had; `loopback` (when given) says whether the peer is local.
std::string peer_text(int fd, bool* loopback);

}  // namespace tavri::server
