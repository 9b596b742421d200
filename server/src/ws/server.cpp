#include "server/src/ws/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/json.h"
#include "base/utf8.h"
#include "http/src/response.h"
#include "server/src/rest/server.h"
#include "server/src/worker_pool.h"
#include "server/src/ws/commands.h"
#include "server/src/ws/frame.h"

namespace tavri::server::ws {

namespace {

constexpr size_t kHandshakeLimit = 8192;
constexpr auto kAuthTimeout = std::chrono::seconds(10);
constexpr auto kDeliveryBatch = std::chrono::milliseconds(25);

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The host[:port] of an Origin value ("http://host:port").
std::string origin_host(std::string_view origin) {
    size_t scheme = origin.find("://");
    if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    return lower(origin.substr(0, origin.find('/')));
}

class WsSession final : public PooledSession {
public:
    WsSession(int fd, std::shared_ptr<const WsContext> ctx) : fd_(fd), ctx_(std::move(ctx)) {
        started_ = std::chrono::steady_clock::now();
    }
    ~WsSession() override {
        subscriptions_.clear();
        ::close(fd_);
    }
    int fd() const override { return fd_; }

    // Parked, the session asks for a worker when an event is pending or the login wait is over.
    bool ticks() const override { return state_ == State::Gate || state_ == State::Open; }
    bool wants_tick() const override {
        auto now = std::chrono::steady_clock::now();
        if (state_ == State::Gate) return now - started_ >= kAuthTimeout;
        // Events are gathered for a short while, so one wake delivers several of them.
        if (subscriptions_.empty() || now - last_delivery_ < kDeliveryBatch) return false;
        for (const auto& [id, sub] : subscriptions_) {
            if (sub->watch.receiver.queued() > 0) return true;
            if (sub->watch.overflow) {
                std::lock_guard lock(sub->watch.overflow->mutex);
                if (!sub->watch.overflow->events.empty()) return true;
            }
        }
        return false;
    }

    Verdict tick() override {
        if (state_ == State::Gate) {
            send_json(auth_required());
            return Verdict::Close;
        }
        deliver();
        return Verdict::Park;
    }

    Verdict serve() override {
        if (!receive()) return Verdict::Close;
        if (state_ == State::Handshake) {
            auto v = handshake();
            if (v != Verdict::Park || state_ == State::Handshake) return v;
        }
        for (;;) {
            WsFrame frame;
            size_t used = 0;
            auto status = decode_frame(std::string_view(buf_).substr(pos_), frame, used);
            if (status == FrameStatus::TooLarge) return Verdict::Close;
            if (status == FrameStatus::Incomplete) break;  // the rest of the frame comes with a later read
            pos_ += used;
            if (handle(frame) == Verdict::Close) return Verdict::Close;
        }
        compact();
        if (state_ == State::Open) deliver();
        return Verdict::Park;
    }

private:
    enum class State { Handshake, Gate, Open };

    // Takes whatever the socket holds now; false when the peer closed or the socket failed.
    bool receive() {
        char chunk[65536];
        bool got = false;
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                buf_.append(chunk, static_cast<size_t>(n));
                got = true;
                if (buf_.size() - pos_ > kMaxFramePayload + 64) return true;  // let the decoder refuse it
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? (got || true) : false;
        }
    }

    void compact() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }

    bool send_raw(std::string_view bytes) { return http::send_all(fd_, bytes); }
    bool send_json(const base::Document& v) { return send_raw(encode_frame(1, base::to_json(v))); }

    static base::Document auth_required() {
        base::Document r = base::Document::object();
        r.set("ok", base::Document(false));
        r.set("error", base::Document::string("auth required: send {\"cmd\":\"auth\",\"token\":\"...\"}"));
        return r;
    }

    Verdict handshake() {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) return buf_.size() > kHandshakeLimit ? Verdict::Close : Verdict::Park;
        std::string_view head = std::string_view(buf_).substr(0, end + 2);
        std::unordered_map<std::string, std::string> headers;
        size_t line_end = head.find('\n');
        for (size_t at = line_end + 1; at < head.size();) {
            size_t nl = head.find('\n', at);
            std::string_view line = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            if (size_t colon = line.find(':'); colon != std::string_view::npos)
                headers.insert_or_assign(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
            if (nl == std::string_view::npos) break;
            at = nl + 1;
        }
        pos_ = end + 4;
        auto upgrade = headers.find("upgrade");
        if (upgrade == headers.end() || lower(upgrade->second) != "websocket") {
            send_raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return Verdict::Close;
        }
        auto key = headers.find("sec-websocket-key");
        if (key == headers.end()) return Verdict::Close;
        // A page of another site must not drive this server through a visitor's browser.
        if (auto origin = headers.find("origin"); origin != headers.end()) {
            auto host = headers.find("host");
            if (host == headers.end() || origin_host(origin->second) != lower(host->second)) {
                std::fprintf(stderr, "[ws] refused foreign origin %s\n", origin->second.c_str());
                send_raw("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                return Verdict::Close;
            }
        }
        std::string protocol_line;
        if (auto p = headers.find("sec-websocket-protocol"); p != headers.end()) {
            std::string_view offered = p->second;
            for (size_t at = 0; at <= offered.size();) {
                size_t comma = offered.find(',', at);
                auto piece = trim(offered.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
                if (piece == "tavri.v1") protocol_line = "Sec-WebSocket-Protocol: tavri.v1\r\n";
                if (comma == std::string_view::npos) break;
                at = comma + 1;
            }
        }
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                            accept_key(trim(key->second)) + "\r\n" + protocol_line + "\r\n";
        if (!send_raw(reply)) return Verdict::Close;
        state_ = ctx_->jwt_secret ? State::Gate : State::Open;
        started_ = std::chrono::steady_clock::now();
        return Verdict::Park;
    }

    Verdict handle(const WsFrame& frame) {
        if (state_ == State::Gate) {
            std::optional<base::Document> req;
            if (frame.opcode == 1 && base::is_valid_utf8(frame.payload))
                if (auto v = base::parse_json(frame.payload)) req = std::move(*v);
            const base::Document* cmd = req && req->is_object() ? req->get("cmd") : nullptr;
            if (!cmd || !cmd->is_string() || cmd->as_string() != "auth") {
                send_json(auth_required());
                return Verdict::Close;
            }
            auto id = authenticate(*req, *ctx_);
            if (!id) {
                base::Document r = base::Document::object();
                r.set("ok", base::Document(false));
                r.set("error", base::Document::string(id.error()));
                send_json(r);
                return Verdict::Close;
            }
            identity_ = std::move(*id);
            state_ = State::Open;
            base::Document r = base::Document::object();
            r.set("ok", base::Document(true));
            r.set("data", base::Document::string("authenticated"));
            return send_json(r) ? Verdict::Park : Verdict::Close;
        }
        switch (frame.opcode) {
            case 1: {
                if (!base::is_valid_utf8(frame.payload)) return Verdict::Park;
                auto req = base::parse_json(frame.payload);
                if (!req) return Verdict::Park;
                auto reply = handle_command(*req, *ctx_, identity_, subscriptions_);
                return send_json(reply) ? Verdict::Park : Verdict::Close;
            }
            case 9: send_raw(encode_frame(10, frame.payload)); return Verdict::Park;
            case 8: send_raw(encode_frame(8, "")); return Verdict::Close;
            default: return Verdict::Park;
        }
    }

    void deliver() {
        last_delivery_ = std::chrono::steady_clock::now();
        deliver_events(subscriptions_, identity_, [&](const base::Document& event) { return send_json(event); });
    }

    int fd_;
    std::shared_ptr<const WsContext> ctx_;
    State state_ = State::Handshake;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_delivery_{};
    std::string buf_;
    size_t pos_ = 0;
    WsIdentity identity_;
    SubscriptionTable subscriptions_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> start(std::shared_ptr<Engine> engine,
                                                             std::shared_ptr<DatabaseManager> manager,
                                                             std::optional<std::string> jwt_secret) {
    auto port = rest::strict_port("TAVRI_WS_PORT");
    if (!port) return std::unexpected(port.error());
    if (!*port) return std::optional<std::string>();
    auto listener = rest::bind_any(**port);
    if (!listener) return std::unexpected("failed to bind WebSocket listener: " + listener.error());
    if (jwt_secret) std::fprintf(stderr, "[ws] JWT authentication enabled (send {\"cmd\":\"auth\",\"token\":\"...\"} first)\n");
    else std::fprintf(stderr, "[ws] protected mode: without TAVRI_JWT_SECRET only loopback peers are served\n");
    auto ctx = std::make_shared<WsContext>();
    ctx->jwt_secret = jwt_secret;
    ctx->engine = std::move(engine);
    ctx->manager = std::move(manager);
    // Connections without work are parked, not held by a worker; an open connection has no idle limit.
    auto pool = std::make_shared<WorkerPool>("ws-worker-", "[ws] ", rest::kWorkers, rest::kQueueDepth, std::chrono::hours(24 * 365));
    std::fprintf(stderr, "[ws] thread pool: %zu workers, queue depth %zu\n", rest::kWorkers, rest::kQueueDepth);
    bool have_secret = jwt_secret.has_value();
    std::thread([fd = *listener, pool, ctx, have_secret] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "[ws] accept error: %s\n", std::strerror(errno));
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::string peer;
            if (!rest::peer_allowed(c, have_secret, &peer)) {
                std::fprintf(stderr, "[ws] refused %s: no TAVRI_JWT_SECRET, so only loopback peers are served\n", peer.c_str());
                ::close(c);
                continue;
            }
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (!pool->offer(std::make_unique<WsSession>(c, ctx))) std::fprintf(stderr, "[ws] connection rejected: queue full\n");
        }
    }).detach();
    return std::optional<std::string>("0.0.0.0:" + std::to_string(**port));
}

}  // namespace tavri::server::ws
