// The native connection server: the body of each connection thread (socket options, log lines,
// TLS), frame reading and writing, the request loop with `watch` and `pipeline`, and the
// clean-up that rolls back what a connection leaves open. Started by the accept loop
// (listener.h), one thread per accepted connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/document.h"
#include "server/src/common/server_context.h"
#include "server/src/native/connection_state.h"

namespace tavri::server {

class TlsConfig;

// Transport of one connection (plain socket or TLS).
class FrameStream {
public:
    virtual ~FrameStream() = default;
    // Reads up to n bytes; 0 at end of stream; an error sets `timed_out` when the receive
    // time-out fired.
    virtual std::expected<size_t, std::string> read_some(char* buf, size_t n, bool& timed_out) = 0;
    virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
};

struct FrameReadError {
    enum Kind { EndOfStream, TimedOut, Other } kind = Other;
    std::string message;
};

// Reads one frame body: 4-byte little-endian length (at most 16 MiB), then the body, grown as
// bytes arrive so that an announced length alone never allocates its whole size.
std::expected<std::string, FrameReadError> read_frame(FrameStream& s);
// Writes the length prefix and the body.
std::expected<void, std::string> write_frame(FrameStream& s, std::string_view body);

struct ConnectionHandoff {
    std::chrono::seconds idle_timeout{0};
    std::shared_ptr<const ServerContext> context;
    std::shared_ptr<const TlsConfig> tls;
    int fd = -1;
};

// The connection thread's body; closes the socket before it returns.
void serve_connection(ConnectionHandoff handoff);

// Runs the `commands` of a pipeline request through the prelude and joins their replies.
std::string run_pipeline(base::Document& request, const ServerContext& ctx, ConnectionState& state, DocTxSlot& doc_tx);

// Rolls back what a connection leaves open: its document transaction (on the database it is
// bound to) and its SQL transaction. Also run by the cluster-mode client server.
void cleanup(const ServerContext& ctx, ConnectionState& state, DocTxSlot& doc_tx);

// Text form of the socket's peer ("1.2.3.4:5", "[::1]:5") or "unknown".
std::string peer_text(int fd);

}  // namespace tavri::server
