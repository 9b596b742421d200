// What every listener shares: the port setting of an optional listener, binding its TCP address
// and publishing the ready file that names the bound ports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavri::server {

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
std::expected<BoundListener, std::string> bind_address(const std::string& addr);

// Writes `name=value\n` lines to path + ".tmp" and renames it over `path`; the error names the step.
std::expected<void, std::pair<std::string, std::string>> write_ready_file(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tavri::server
