#include "server/src/raft/network.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/src/access/raft_peers.h"
#include "server/src/auth/scram.h"

namespace raft_network {

using asio::ip::tcp;

struct Channel {
    explicit Channel(asio::any_io_executor ex) : socket(std::move(ex)) {}
    tcp::socket socket;
    std::string nonce;       // with a cluster key: the one the serving side opened with
    uint64_t exchanges = 0;  // requests answered on it so far
};

namespace {

std::string& cluster_key() {
    static std::string key;
    return key;
}

constexpr size_t kTagSize = 32;
constexpr size_t kNonceSize = 16;

// Which way a frame travels; part of what its tag covers, so that an answer cannot be sent back
// as a request.
enum class Way { Request, Answer };

// The tag of a frame's JSON text: HMAC-SHA256 under the cluster key of the direction, the
// connection's nonce, the exchange's number on the connection (0 for the first request and its
// answer) and the text. The nonce is drawn by the serving side for each connection, so a recorded
// frame is worth nothing on any other connection, and the number keeps it from being played again
// later on its own.
std::string tag_of(Way way, std::string_view nonce, uint64_t seq, std::string_view text) {
    std::string signed_text;
    signed_text.reserve(40 + nonce.size() + text.size());
    signed_text += way == Way::Request ? "raft-request:" : "raft-answer:";
    signed_text += nonce;
    signed_text += std::to_string(seq);
    signed_text += ':';
    signed_text += text;
    return tavri::server::scram::hmac_sha256(cluster_key(), signed_text);
}

// The frame body of a JSON text: the text, then its tag when there is a key.
std::string seal(std::string text, Way way, std::string_view nonce, uint64_t seq) {
    if (!cluster_key().empty()) text += tag_of(way, nonce, seq, text);
    return text;
}

// The JSON text of a received body; nothing when its tag is missing or wrong.
std::optional<std::string> unseal(std::string body, Way way, std::string_view nonce, uint64_t seq) {
    if (cluster_key().empty()) return body;
    if (body.size() < kTagSize) return std::nullopt;
    std::string text = body.substr(0, body.size() - kTagSize);
    std::string tag = tag_of(way, nonce, seq, text);
    if (CRYPTO_memcmp(tag.data(), body.data() + text.size(), kTagSize) != 0) return std::nullopt;
    return text;
}

using Result = std::expected<raft::RpcEnvelope, std::string>;

// Kept connections per peer address beyond which a finished one is closed.
constexpr size_t kKeptPerPeer = 8;

std::array<unsigned char, 4> length_bytes(uint32_t n) {
    return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 24)};
}

uint32_t length_of(const std::array<unsigned char, 4>& h) {
    return uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
}

// Reads a body of `len` bytes in steps, so an announced length costs memory only as bytes arrive.
asio::awaitable<std::error_code> read_body(tcp::socket& s, uint32_t len, std::string& body) {
    std::error_code ec;
    constexpr size_t kStep = 64 * 1024;
    while (body.size() < len) {
        size_t have = body.size();
        size_t step = std::min<size_t>(kStep, len - have);
        body.resize(have + step);
        co_await asio::async_read(s, asio::buffer(body.data() + have, step),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
    }
    co_return ec;
}

asio::awaitable<std::error_code> write_body(tcp::socket& s, const std::string& body) {
    auto head = length_bytes(static_cast<uint32_t>(body.size()));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    std::error_code ec;
    co_await asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

bool is_loopback(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_loopback()) return true;
    return a.is_v6() && a.to_v6().is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

// Connects `channel` to `addr` and, with a key, reads the nonce the serving side opens with.
asio::awaitable<std::expected<void, std::string>> open_channel(Channel& channel, const std::string& addr) {
    std::error_code ec;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket& socket = channel.socket;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) co_return std::unexpected("connect to " + addr + ": invalid socket address");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A numeric address (every member address in practice) is its own resolution: the resolver
    // would hand it to a thread of its own and back for every connection.
    std::vector<tcp::endpoint> endpoints;
    if (auto ip = asio::ip::make_address(host, ec); !ec) {
        uint16_t port = 0;
        std::string_view digits = std::string_view(addr).substr(colon + 1);
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (err == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            endpoints.emplace_back(ip, port);
    }
    if (endpoints.empty()) {
        tcp::resolver resolver(ex);
        auto resolved = co_await resolver.async_resolve(host, addr.substr(colon + 1),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("connect to " + addr + ": " + ec.message());
        for (const auto& r : resolved) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return std::unexpected("connect to " + addr + ": could not resolve to any address");
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("connect to " + addr + ": " + ec.message());
    socket.set_option(tcp::no_delay(true), ec);

    // With a key the serving side speaks first: the nonce this connection's frames are signed with.
    if (!cluster_key().empty()) {
        std::array<unsigned char, 4> nhead{};
        co_await asio::async_read(socket, asio::buffer(nhead), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("read nonce: " + ec.message());
        if (length_of(nhead) != kNonceSize) co_return std::unexpected(std::string("read nonce: not a nonce frame"));
        channel.nonce.resize(kNonceSize);
        co_await asio::async_read(socket, asio::buffer(channel.nonce), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("read nonce: " + ec.message());
    }
    co_return std::expected<void, std::string>();
}

// One request and its answer on an open channel. `answered` tells whether any byte of an answer
// arrived, so that a failure before it (a kept connection the peer has closed) can be sent again.
asio::awaitable<Result> round_trip(Channel& channel, const raft::RpcEnvelope& request, bool& answered) {
    std::error_code ec;
    tcp::socket& socket = channel.socket;
    const uint64_t seq = channel.exchanges;
    answered = false;
    std::string body = seal(raft::envelope_to_json(request), Way::Request, channel.nonce, seq);
    // Length and body leave in one write (one segment for a small message); a failure before the
    // four length bytes were taken is the length's.
    auto head = length_bytes(static_cast<uint32_t>(body.size()));
    std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(body)};
    size_t sent = co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected((sent < head.size() ? "write len: " : "write payload: ") + ec.message());

    std::array<unsigned char, 4> rhead{};
    size_t got = co_await asio::async_read(socket, asio::buffer(rhead), asio::redirect_error(asio::use_awaitable, ec));
    answered = got > 0;
    if (ec) co_return std::unexpected("read resp len: " + ec.message());
    uint32_t len = length_of(rhead);
    if (len > kMaxBody) co_return std::unexpected(std::string("response too large"));
    std::string resp;
    ec = co_await read_body(socket, len, resp);
    if (ec) co_return std::unexpected("read resp: " + ec.message());
    auto text = unseal(std::move(resp), Way::Answer, channel.nonce, seq);
    if (!text) co_return std::unexpected(std::string("read resp: frame not signed with the cluster key"));
    auto env = raft::envelope_from_json(*text);
    if (!env) co_return std::unexpected("deserialize resp: " + env.error());
    ++channel.exchanges;
    co_return std::move(*env);
}

// One call: on `kept` when given (sent again on a new connection when that one turns out to be
// closed before any answer came), else on a new connection. The whole call is bounded by
// `deadline`. On success the channel it ended on is returned for keeping.
asio::awaitable<std::pair<Result, std::shared_ptr<Channel>>> call_on(std::shared_ptr<Channel> kept, std::string addr,
                                                                     raft::RpcEnvelope request,
                                                                     std::chrono::milliseconds deadline) {
    auto ex = co_await asio::this_coro::executor;
    // The timer closes whichever connection the call is using when the deadline passes.
    struct Watch {
        std::shared_ptr<Channel> current;
        bool expired = false;
    };
    auto watch = std::make_shared<Watch>();
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    timer->async_wait([watch](std::error_code ec) {
        if (ec) return;
        watch->expired = true;
        std::error_code ignored;
        if (watch->current) watch->current->socket.close(ignored);
    });
    Result r = std::unexpected(std::string());
    std::shared_ptr<Channel> channel = std::move(kept);
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = channel != nullptr;
        if (!channel) {
            channel = std::make_shared<Channel>(ex);
            watch->current = channel;
            if (auto o = co_await open_channel(*channel, addr); !o) {
                r = std::unexpected(o.error());
                break;
            }
        }
        watch->current = channel;
        bool answered = false;
        r = co_await round_trip(*channel, request, answered);
        if (r || !reused || answered || watch->expired) break;
        std::error_code ignored;
        channel->socket.close(ignored);
        channel.reset();
    }
    timer->cancel();
    if (watch->expired && !r) r = std::unexpected(r.error() + " (deadline passed)");
    if (!r || watch->expired) {
        if (channel) {
            std::error_code ignored;
            channel->socket.close(ignored);
        }
        channel.reset();
    }
    watch->current.reset();
    co_return std::pair(std::move(r), std::move(channel));
}


// `call_on` on a strand of its own, so that its deadline timer never closes the connection while
// the call itself is using it.
asio::awaitable<std::pair<Result, std::shared_ptr<Channel>>> call_on_strand(std::shared_ptr<Channel> kept,
                                                                            std::string addr,
                                                                            raft::RpcEnvelope request,
                                                                            std::chrono::milliseconds deadline) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, call_on(std::move(kept), std::move(addr), std::move(request), deadline),
                                      asio::use_awaitable);
}

// The request of a frame body: unsealed and parsed, or nothing when it cannot be read (with a key,
// one without the key's signature is not parsed at all). `signed_frame` tells whether a tag was
// checked.
std::optional<raft::RpcEnvelope> read_request(std::string body, std::string_view nonce, uint64_t seq,
                                              bool& signed_frame) {
    auto text = unseal(std::move(body), Way::Request, nonce, seq);
    signed_frame = text && !cluster_key().empty();
    if (!text) return std::nullopt;
    auto env = raft::envelope_from_json(*text);
    if (!env) return std::nullopt;
    return std::move(*env);
}

}  // namespace

void set_cluster_key(std::string key) { cluster_key() = std::move(key); }
bool has_cluster_key() { return !cluster_key().empty(); }

asio::awaitable<Result> call(std::string addr, raft::RpcEnvelope request, std::chrono::milliseconds deadline) {
    auto [r, channel] = co_await call_on_strand(nullptr, std::move(addr), std::move(request), deadline);
    if (channel) {
        std::error_code ignored;
        channel->socket.close(ignored);
    }
    co_return std::move(r);
}

PeerPool::~PeerPool() { clear(); }

void PeerPool::clear() {
    std::map<std::string, std::vector<std::shared_ptr<Channel>>> idle;
    {
        std::lock_guard lock(mutex_);
        idle.swap(idle_);
    }
    for (auto& [addr, channels] : idle)
        for (auto& c : channels) {
            std::error_code ignored;
            c->socket.close(ignored);
        }
}

size_t PeerPool::kept(const std::string& addr) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(addr);
    return it == idle_.end() ? 0 : it->second.size();
}

asio::awaitable<Result> PeerPool::call(std::string addr, raft::RpcEnvelope request, std::chrono::milliseconds deadline) {
    std::shared_ptr<Channel> kept;
    {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(addr);
        if (it != idle_.end() && !it->second.empty()) {
            kept = std::move(it->second.back());
            it->second.pop_back();
        }
    }
    auto [r, channel] = co_await call_on_strand(std::move(kept), addr, std::move(request), deadline);
    if (channel) {
        std::lock_guard lock(mutex_);
        auto& list = idle_[addr];
        if (list.size() < kKeptPerPeer) {
            list.push_back(std::move(channel));
        } else {
            std::error_code ignored;
            channel->socket.close(ignored);
        }
    }
    co_return std::move(r);
}

asio::awaitable<void> handle_rpc_connection(tcp::socket socket, std::shared_ptr<RpcTarget> target,
                                            asio::any_io_executor bulk, bool accounts) {
    std::weak_ptr<RpcTarget> weak_target = target;
    target.reset();
    std::error_code ec;
    std::string nonce;
    tavri::server::access::PeerEvidence peer;
    peer.keyed = !cluster_key().empty();
    peer.accounts = accounts;
    auto remote = socket.remote_endpoint(ec);
    peer.loopback = !ec && is_loopback(remote);
    if (tavri::server::access::decide_peer(peer, "").refused()) {
        socket.close(ec);
        co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (!cluster_key().empty()) {
        nonce.resize(kNonceSize);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceSize)) != 1) co_return;
        ec = co_await write_body(socket, nonce);
        if (ec) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Requests are answered one after the other, in order, until the sender closes (or sends
    // what cannot be read: then the connection closes without an answer).
    for (uint64_t seq = 0;; ++seq) {
        std::array<unsigned char, 4> head{};
        co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        uint32_t len = length_of(head);
        if (len > kMaxBody) break;
        std::string body;
        ec = co_await read_body(socket, len, body);
        if (ec) break;
        std::optional<raft::RpcEnvelope> env;
        if (len > kInlineDecode && bulk) {
            co_await asio::post(asio::bind_executor(bulk, asio::use_awaitable));
            env = read_request(std::move(body), nonce, seq, peer.signed_frame);
            co_await asio::post(asio::bind_executor(ex, asio::use_awaitable));
        } else {
            env = read_request(std::move(body), nonce, seq, peer.signed_frame);
        }
        if (!env) break;

        raft::RpcEnvelope answer;
        if (auto d = tavri::server::access::decide_peer(peer, env->kind); d.refused()) {
            // A kind the port does not serve is answered; a sender it does not serve is not.
            if (d.status != 400) break;
            answer = raft::RpcEnvelope{"error", base::Document(d.text)};
        } else {
            auto served = weak_target.lock();
            if (!served) break;
            // The target answers from any thread; the answer is handed back to this task through
            // a timer that the answer cancels. The target's callback holds only the slot, and that
            // weakly: kept by the target after this task ended (even after its I/O context is
            // gone), it must keep neither a timer nor an executor of that context alive.
            struct Slot {
                explicit Slot(asio::any_io_executor e) : ex(e), wake(e, asio::steady_timer::time_point::max()) {}
                asio::any_io_executor ex;
                std::optional<raft::RpcEnvelope> answer;
                asio::steady_timer wake;
            };
            auto slot = std::make_shared<Slot>(ex);
            served->receive(std::move(*env), [weak = std::weak_ptr<Slot>(slot)](raft::RpcEnvelope a) {
                auto slot = weak.lock();
                if (!slot) return;
                auto to = slot->ex;
                asio::post(to, [slot = std::move(slot), a = std::move(a)]() mutable {
                    slot->answer = std::move(a);
                    slot->wake.cancel();
                });
            });
            served.reset();
            while (!slot->answer) {
                std::error_code wait_ec;
                co_await slot->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
            }
            answer = std::move(*slot->answer);
        }
        ec = co_await write_body(socket, seal(raft::envelope_to_json(answer), Way::Answer, nonce, seq));
        if (ec) break;
    }
    socket.close(ec);
}

asio::awaitable<void> serve_rpc(tcp::acceptor& acceptor, std::shared_ptr<RpcTarget> target, bool accounts) {
    // Connections are served where the target wants them; large frames are decoded here.
    asio::any_io_executor bulk = acceptor.get_executor();
    asio::any_io_executor home = target->connection_executor();
    if (!home) home = bulk;
    for (;;) {
        std::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            std::fprintf(stderr, "raft accept error: %s\n", ec.message().c_str());
            continue;
        }
        // A strand per connection: the node's answer is posted onto it, never beside the task.
        auto strand = asio::make_strand(home);
        asio::co_spawn(strand,
                       handle_rpc_connection(std::move(socket), target, bulk == home ? asio::any_io_executor() : bulk,
                                             accounts),
                       asio::detached);
    }
}

}  // namespace raft_network
