// What every listener shares: binding its TCP address and publishing the ready file that names
// the bound ports.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tavri::server {

struct BoundListener {
    int fd = -1;
    std::string local_addr;  // host:port as bound, IPv6 hosts in brackets
};

// Resolves `addr` (host names allowed) and binds the first address that accepts, backlog 128.
std::expected<BoundListener, std::string> bind_address(const std::string& addr);

// Writes `name=value\n` lines to path + ".tmp" and renames it over `path`; the error names the step.
std::expected<void, std::pair<std::string, std::string>> write_ready_file(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tavri::server
