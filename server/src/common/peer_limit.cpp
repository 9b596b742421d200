/*
 * Keeps a count of open connections per peer address under one mutex, and reads the HTTP
 * listeners' limits from the environment. acquire raises the count and answers a Slot; destroying
 * the Slot calls release, which lowers it again. A setting that is unset takes its fallback, while
 * one that is 0, above its maximum or no number is an error.
 */
#include "server/src/common/peer_limit.h"

#include "base/settings.h"

namespace tavri::server {

namespace {

std::expected<uint64_t, std::string> positive(const char* name, uint64_t fallback, uint64_t max) {
    auto v = base::env(name);
    if (!v) return fallback;
    auto n = base::parse_u64(*v);
    if (!n || *n == 0 || *n > max)
        return std::unexpected(std::string(name) + " must be a whole number from 1 to " + std::to_string(max));
    return *n;
}

}  // namespace

PeerLimit::Slot::~Slot() { owner_->release(peer_); }

std::shared_ptr<PeerLimit> PeerLimit::make(size_t per_peer) {
    return std::shared_ptr<PeerLimit>(new PeerLimit(per_peer));
}

std::unique_ptr<PeerLimit::Slot> PeerLimit::acquire(const std::string& peer) {
    {
        std::lock_guard lock(mu_);
        size_t& n = open_[peer];
        if (n >= per_peer_) return nullptr;
        ++n;
    }
    // Made after the lock is dropped. The Slot shares ownership of this PeerLimit, so the owner is
    // still there when a late connection gives its place back.
    return std::make_unique<Slot>(shared_from_this(), peer);
}

void PeerLimit::release(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = open_.find(peer);
    if (it == open_.end()) return;
    // Dropping the entry at zero keeps the map from growing with every address that has ever
    // connected.
    if (--it->second == 0) open_.erase(it);
}

std::expected<size_t, std::string> http_conns_per_peer() {
    auto n = positive("TAVRI_HTTP_MAX_CONNS_PER_PEER", 4096, 1000000);
    if (!n) return std::unexpected(n.error());
    return static_cast<size_t>(*n);
}

std::expected<RequestTimeouts, std::string> http_request_timeouts() {
    auto header = positive("TAVRI_HTTP_HEADER_TIMEOUT_SECS", 60, 86400);
    if (!header) return std::unexpected(header.error());
    auto body = positive("TAVRI_HTTP_BODY_TIMEOUT_SECS", 60, 86400);
    if (!body) return std::unexpected(body.error());
    return RequestTimeouts{static_cast<int>(*header), static_cast<int>(*body)};
}

}  // namespace tavri::server
