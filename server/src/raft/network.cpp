#include "server/src/raft/network.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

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

#include "server/src/auth/scram.h"

namespace raft_network {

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
// connection's nonce and the text. The nonce is drawn by the serving side for each connection, so
// a recorded frame is worth nothing on any other connection.
std::string tag_of(Way way, std::string_view nonce, std::string_view text) {
    std::string signed_text;
    signed_text.reserve(16 + nonce.size() + text.size());
    signed_text += way == Way::Request ? "raft-request:" : "raft-answer:";
    signed_text += nonce;
    signed_text += text;
    return tavri::server::scram::hmac_sha256(cluster_key(), signed_text);
}

// The frame body of a JSON text: the text, then its tag when there is a key.
std::string seal(std::string text, Way way, std::string_view nonce) {
    if (!cluster_key().empty()) text += tag_of(way, nonce, text);
    return text;
}

// The JSON text of a received body; nothing when its tag is missing or wrong.
std::optional<std::string> unseal(std::string body, Way way, std::string_view nonce) {
    if (cluster_key().empty()) return body;
    if (body.size() < kTagSize) return std::nullopt;
    std::string text = body.substr(0, body.size() - kTagSize);
    std::string tag = tag_of(way, nonce, text);
    if (CRYPTO_memcmp(tag.data(), body.data() + text.size(), kTagSize) != 0) return std::nullopt;
    return text;
}

using asio::ip::tcp;
using Result = std::expected<raft::RpcEnvelope, std::string>;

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

asio::awaitable<Result> exchange(tcp::socket& socket, const std::string& addr, const raft::RpcEnvelope& request) {
    std::error_code ec;
    auto ex = co_await asio::this_coro::executor;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) co_return std::unexpected("connect to " + addr + ": invalid socket address");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A numeric address (every member address in practice) is its own resolution: the resolver
    // would hand it to a thread of its own and back for every message.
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
    std::string nonce;
    if (!cluster_key().empty()) {
        std::array<unsigned char, 4> nhead{};
        co_await asio::async_read(socket, asio::buffer(nhead), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("read nonce: " + ec.message());
        if (length_of(nhead) != kNonceSize) co_return std::unexpected(std::string("read nonce: not a nonce frame"));
        nonce.resize(kNonceSize);
        co_await asio::async_read(socket, asio::buffer(nonce), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("read nonce: " + ec.message());
    }

    std::string body = seal(raft::envelope_to_json(request), Way::Request, nonce);
    // Length and body leave in one write (one segment for a small message); a failure before the
    // four length bytes were taken is the length's.
    auto head = length_bytes(static_cast<uint32_t>(body.size()));
    std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(body)};
    size_t sent = co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected((sent < head.size() ? "write len: " : "write payload: ") + ec.message());

    std::array<unsigned char, 4> rhead{};
    co_await asio::async_read(socket, asio::buffer(rhead), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("read resp len: " + ec.message());
    uint32_t len = length_of(rhead);
    if (len > kMaxBody) co_return std::unexpected(std::string("response too large"));
    std::string resp;
    ec = co_await read_body(socket, len, resp);
    if (ec) co_return std::unexpected("read resp: " + ec.message());
    auto text = unseal(std::move(resp), Way::Answer, nonce);
    if (!text) co_return std::unexpected(std::string("read resp: frame not signed with the cluster key"));
    auto env = raft::envelope_from_json(*text);
    if (!env) co_return std::unexpected("deserialize resp: " + env.error());
    co_return std::move(*env);
}

}  // namespace

void set_cluster_key(std::string key) { cluster_key() = std::move(key); }
bool has_cluster_key() { return !cluster_key().empty(); }

asio::awaitable<Result> call(std::string addr, raft::RpcEnvelope request, std::chrono::milliseconds deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto expired = std::make_shared<bool>(false);
    timer->async_wait([socket, expired](std::error_code ec) {
        if (ec) return;
        *expired = true;
        std::error_code ignored;
        socket->close(ignored);
    });
    Result r = co_await exchange(*socket, addr, request);
    timer->cancel();
    std::error_code ignored;
    socket->close(ignored);
    if (*expired && !r) r = std::unexpected(r.error() + " (deadline passed)");
    co_return r;
}

asio::awaitable<void> handle_rpc_connection(tcp::socket socket, std::shared_ptr<RpcTarget> target) {
    std::error_code ec;
    std::string nonce;
    if (!cluster_key().empty()) {
        nonce.resize(kNonceSize);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceSize)) != 1) co_return;
        socket.set_option(tcp::no_delay(true), ec);
        ec = co_await write_body(socket, nonce);
        if (ec) co_return;
    }
    std::array<unsigned char, 4> head{};
    co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    uint32_t len = length_of(head);
    if (len > kMaxBody) co_return;
    std::string body;
    ec = co_await read_body(socket, len, body);
    if (ec) co_return;
    auto text = unseal(std::move(body), Way::Request, nonce);
    if (!text) co_return;
    auto env = raft::envelope_from_json(*text);
    if (!env) co_return;

    raft::RpcEnvelope answer;
    if (env->kind != "vote" && env->kind != "append_entries" && env->kind != "install_snapshot") {
        answer = raft::RpcEnvelope{"error", base::Document("unknown rpc kind")};
    } else {
        // The node answers from its own thread; the answer is handed back to this task through a
        // timer that the answer cancels. The node's callback holds the slot weakly: kept by the
        // node after this task ended, it must not keep a timer of the runtime alive with it.
        auto ex = co_await asio::this_coro::executor;
        struct Slot {
            explicit Slot(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
            std::optional<raft::RpcEnvelope> answer;
            asio::steady_timer wake;
        };
        auto slot = std::make_shared<Slot>(ex);
        target->receive(std::move(*env), [weak = std::weak_ptr<Slot>(slot), ex](raft::RpcEnvelope a) {
            auto slot = weak.lock();
            if (!slot) return;
            asio::post(ex, [slot = std::move(slot), a = std::move(a)]() mutable {
                slot->answer = std::move(a);
                slot->wake.cancel();
            });
        });
        while (!slot->answer) {
            std::error_code wait_ec;
            co_await slot->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        }
        answer = std::move(*slot->answer);
    }
    co_await write_body(socket, seal(raft::envelope_to_json(answer), Way::Answer, nonce));
    socket.close(ec);
}

asio::awaitable<void> serve_rpc(tcp::acceptor& acceptor, std::shared_ptr<RpcTarget> target, bool allow_remote) {
    for (;;) {
        std::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            std::fprintf(stderr, "raft accept error: %s\n", ec.message().c_str());
            continue;
        }
        if (!allow_remote) {
            auto peer = socket.remote_endpoint(ec);
            if (ec || !is_loopback(peer)) {
                socket.close(ec);
                continue;
            }
        }
        // A strand per connection: the node's answer is posted onto it, never beside the task.
        auto strand = asio::make_strand(acceptor.get_executor());
        asio::co_spawn(strand, handle_rpc_connection(std::move(socket), target), asio::detached);
    }
}

}  // namespace raft_network
