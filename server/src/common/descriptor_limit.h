// The process's descriptor budget: start-up raises the soft limit of open descriptors to the hard
// one, and the listeners that hold many idle connections (REST, WebSocket) refuse a new one
// politely once the process nears the limit, keeping room for the other listeners' accepts, the
// engines' files and the connections already served.
#pragma once

#include <cstdint>

namespace tavri::server {

// Raises the soft RLIMIT_NOFILE to the hard one (to the kernel's per-process ceiling when the hard
// limit is unlimited) and returns the soft limit in force. Called once by start-up, before any
// listener; a refusal by the kernel leaves the limit as it was.
uint64_t raise_descriptor_limit();

// Whether a just-accepted descriptor lies in the reserve at the top of the limit (descriptors are
// handed out lowest first, so its number says how many are open): the caller answers it with a
// refusal and closes it.
bool in_descriptor_reserve(int fd);

}  // namespace tavri::server
