// PeerLimit: how many connections one peer address may hold open on a listener at once, so one
// host cannot take every descriptor of the process with idle or slow connections. The accept
// thread asks for a slot; the connection keeps it and gives it back when it closes.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavri::server {

class PeerLimit : public std::enable_shared_from_this<PeerLimit> {
public:
    // A held place; returns it on destruction.
    class Slot {
    public:
        Slot(std::shared_ptr<PeerLimit> owner, std::string peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        std::shared_ptr<PeerLimit> owner_;
        std::string peer_;
    };

    // `per_peer` connections per address at most.
    static std::shared_ptr<PeerLimit> make(size_t per_peer);
    // A slot for a connection from the address `peer` (without its port), or nothing when that
    // address already holds `per_peer` connections.
    std::unique_ptr<Slot> acquire(const std::string& peer);
    size_t per_peer() const { return per_peer_; }

private:
    explicit PeerLimit(size_t per_peer) : per_peer_(per_peer) {}
    void release(const std::string& peer);

    size_t per_peer_;
    std::mutex mu_;
    std::unordered_map<std::string, size_t> open_;
};

// The per-address bound of the HTTP-style listeners (REST, WebSocket, S3) from
// TAVRI_HTTP_MAX_CONNS_PER_PEER (default 4096); a value that is not a positive number is an error
// naming the variable.
std::expected<size_t, std::string> http_conns_per_peer();

// How long a client may take to send a whole request head (TAVRI_HTTP_HEADER_TIMEOUT_SECS) and how
// long a body may go without a byte arriving (TAVRI_HTTP_BODY_TIMEOUT_SECS); 60 s each by default.
// Past either the request is answered 408 and the connection closed.
struct RequestTimeouts {
    int header_secs = 60;
    int body_secs = 60;
};
std::expected<RequestTimeouts, std::string> http_request_timeouts();

}  // namespace tavri::server
