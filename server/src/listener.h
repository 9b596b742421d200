// The native listener: bind of TAVRI_ADDR, the ready file, and the accept loop that gives every
// accepted connection its own thread. Run on the main thread at the end of start-up. Also the port
// setting every optional listener reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/src/server_context.h"

namespace tavri::server {

class TlsConfig;

struct BoundListener {
    int fd = -1;
    std::string local_addr;  // host:port as bound, IPv6 hosts in brackets
};

// The port setting of an optional listener, one rule for all of them: unset, not valid UTF-8 or
// "0" is off (nothing); "auto" asks the kernel for a port (given as 0); otherwise an optional '+'
// and decimal digits up to 65535. Anything else, the empty text included unless `empty_is_off`,
// is the error ("<NAME> must be a valid u16 or 'auto'", the parse error) for startup::fatal.
std::expected<std::optional<uint16_t>, std::pair<std::string, std::string>> listener_port(const char* name,
                                                                                          bool empty_is_off = false);

// Resolves `addr` (host names allowed) and binds the first address that accepts, backlog 128.
std::expected<BoundListener, std::string> bind_native(const std::string& addr);

// Writes `name=value\n` lines to path + ".tmp" and renames it over `path`; the error names the step.
std::expected<void, std::pair<std::string, std::string>> write_ready_file(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

// Without TAVRI_AUTH the native port serves loopback peers only, as every other listener without
// credentials does. True for a loopback peer; otherwise logs "refused connection from {peer}: ..."
// and answers false (the caller closes the socket). Shared by the plain and the cluster-mode accept loops.
bool peer_is_loopback(int fd, const ServerContext* ctx);

// Never returns: accepts and serves every connection on its own detached thread.
[[noreturn]] void accept_loop(int listen_fd, std::chrono::seconds idle_timeout,
                              std::shared_ptr<const ServerContext> ctx, std::shared_ptr<const TlsConfig> tls);

}  // namespace tavri::server
