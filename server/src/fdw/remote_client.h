// The client of tavri:// links: forwards one request to the collection on another tavri-server
// over the native protocol (length-prefixed JSON frames on plain TCP), logging in with
// SCRAM-SHA-256 when the link names a user. Connections wait in a process-wide pool (at most 8
// per host, port and credentials; reused while idle under 60 seconds). A command gets at most
// 60 seconds in all; each socket wait at most 10.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/fdw/adapter.h"
#include "doc/links/links.h"

namespace tavri::server {

namespace remote_client {

inline constexpr size_t kMaxFrameBytes = 16777216;
inline constexpr size_t kMaxIdlePerKey = 8;
inline constexpr int kIdleSeconds = 60;

// The remote server's whole reply envelope, as received (an "ok": false reply included).
std::expected<base::Document, std::string> send_command(const links::RemoteTarget& target,
                                                        const base::Document& request);

// The same exchange, answering the reply as compact JSON text (for connections whose replies
// are JSON: the remote's bytes are relayed once checked, with no document built).
std::expected<std::string, std::string> send_command_json(const links::RemoteTarget& target,
                                                          const base::Document& request);

namespace testing {
// Idle connections of the pool in all.
size_t idle_connections();
// Makes every idle connection look `secs` seconds older.
void age_idle_connections(int secs);
// The time one command may take in all (60 seconds unless a test shortens it).
void set_command_budget(std::chrono::milliseconds budget);
// Closes every idle connection.
void clear_pool();
}  // namespace testing

}  // namespace remote_client

namespace fdw {

class RemoteAdapter : public FdwAdapter {
public:
    explicit RemoteAdapter(links::RemoteTarget target) : target_(std::move(target)) {}
    // Sends the request with "collection" set to the remote collection name.
    std::expected<base::Document, std::string> execute(std::string_view command,
                                                       const base::Document& request) override;
    // The reply envelope as compact JSON text.
    std::expected<std::string, std::string> execute_json(const base::Document& request);

private:
    base::Document forwarded(const base::Document& request) const;
    links::RemoteTarget target_;
};

}  // namespace fdw

}  // namespace tavri::server
