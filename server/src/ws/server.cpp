/*
 * Runs the WebSocket listener: a detached thread accepts sockets, filters them by peer address,
 * descriptor reserve and connections per peer, and offers each as a session to a worker pool. A
 * session moves from the upgrade request, through a login when a secret is configured, to commands
 * and events. Input gathers in one buffer and is cut into frames, then messages, then commands;
 * time-outs, unsent output and pending events are handled on ticks. Replies and events share one
 * output buffer, which keeps their frames whole and in order.
 */
#include "server/src/ws/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/json.h"
#include "base/utf8.h"
#include "http/src/browser_guard.h"
#include "http/src/response.h"
#include "base/thread.h"
#include "server/src/common/descriptor_limit.h"
#include "server/src/common/listen.h"
#include "server/src/common/peer_limit.h"
#include "server/src/rest/server.h"
#include "server/src/common/worker_pool.h"
#include "server/src/ws/commands.h"
#include "server/src/ws/frame.h"
#include "server/src/common/output_limit.h"

namespace tavri::server::ws {

namespace {

// Most bytes that may wait while the blank line that ends the request head has not come.
constexpr size_t kHandshakeLimit = 8192;
constexpr auto kAuthTimeout = std::chrono::seconds(10);
// Event ticks of a parked session are at least this far apart, so at most about 40 a second (1000
// / 25).
constexpr auto kDeliveryBatch = std::chrono::milliseconds(25);

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips '\r' as well, because handshake() splits lines at '\n' and leaves the '\r' at their end.
// The result points into the caller's bytes and must not outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// One connection, which owns its descriptor, its peer slot and its subscriptions. Verdict::Park
// keeps it for the next input or tick, Verdict::Close ends it. No lock guards the members, so the
// code relies on serve(), tick() and wants_tick() not running at the same time for one session.
class WsSession final : public PooledSession {
public:
    WsSession(int fd, std::shared_ptr<const WsContext> ctx, std::shared_ptr<const http::BrowserGuard> guard,
              int header_timeout_secs, std::unique_ptr<PeerLimit::Slot> slot)
        : fd_(fd), ctx_(std::move(ctx)), guard_(std::move(guard)), header_timeout_secs_(header_timeout_secs),
          slot_(std::move(slot)) {
        // The request-head time-out runs from here and arriving bytes do not move it, so a peer
        // that sends its head one byte at a time still runs out of time.
        started_ = std::chrono::steady_clock::now();
    }
    ~WsSession() override {
        // Members are destroyed only after this body, so without the explicit clear the
        // subscriptions would outlive the closed descriptor.
        subscriptions_.clear();
        ::close(fd_);
    }
    int fd() const override { return fd_; }

    // Parked, the session asks for a worker when an event is pending or the login wait is over.
    // The upgrade request must be whole within the request-head time-out of the connection's start.
    bool ticks() const override { return true; }
    bool wants_tick() const override {
        auto now = std::chrono::steady_clock::now();
        if (state_ == State::Handshake) return now - started_ >= std::chrono::seconds(header_timeout_secs_);
        if (state_ == State::Gate) return now - started_ >= kAuthTimeout;
        // Output the peer has not taken goes as soon as the socket takes more, and the soft
        // bound of the output limit is enforced even when nothing else happens.
        if (pending() > 0) {
            if (writable()) return true;
            if (auto deadline = limit_.soft_deadline(); deadline && now >= *deadline) return true;
        }
        // Events are gathered for a short while, so one wake delivers several of them.
        if (subscriptions_.empty() || now - last_delivery_ < kDeliveryBatch) return false;
        for (const auto& [id, sub] : subscriptions_) {
            if (sub->watch.receiver.queued() > 0) return true;
            // Events can sit in the overflow list while the receiver's queue is empty, so both are
            // looked at. The list is read under its mutex, as in deliver_events.
            if (sub->watch.overflow) {
                std::lock_guard lock(sub->watch.overflow->mutex);
                if (!sub->watch.overflow->events.empty()) return true;
            }
        }
        return false;
    }

    // Takes wants_tick() at its word: in Handshake or Gate a tick means that the deadline has
    // passed, and the clock is not read again.
    Verdict tick() override {
        if (state_ == State::Handshake) {
            send_raw("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return Verdict::Close;
        }
        if (state_ == State::Gate) {
            send_json(auth_required());
            return close_with(kClosePolicy, "auth required");
        }
        // Comes before the flush and the delivery, so an expired session is told why it ends and
        // gets no further events queued.
        if (session_expired(identity_)) return expire();
        // Moves older output on first, so that deliver() measures the limit against what the peer
        // still has not taken.
        if (!flush(false)) return Verdict::Close;
        return deliver();
    }

    // The token's time is up: the session ends with a policy close, as an unauthenticated one.
    Verdict expire() {
        send_json(error_reply("token expired"));
        return close_with(kClosePolicy, "token expired");
    }

    // Reads what the socket holds, then handles every whole frame in the buffer, so commands sent
    // together are answered in one call and in their order.
    Verdict serve() override {
        if (!receive()) return Verdict::Close;
        if (state_ == State::Handshake) {
            auto v = handshake();
            // After an accepted upgrade the loop below runs at once: the client's first frames may
            // have come in the same read as the request head, and no new input would announce
            // them.
            if (v != Verdict::Park || state_ == State::Handshake) return v;
        }
        for (;;) {
            WsFrame frame;
            size_t used = 0;
            auto status = decode_frame(std::string_view(buf_).substr(pos_), frame, used);
            if (status == FrameStatus::TooLarge) return close_with(kCloseTooBig, "frame too big");
            if (status == FrameStatus::Incomplete) break;  // the rest of the frame comes with a later read
            // The frame holds its own copy of the payload, so the position can move on before the
            // frame is handled.
            pos_ += used;
            if (handle(frame) == Verdict::Close) return Verdict::Close;
        }
        compact();
        // Events follow the replies to the frames just handled. In Gate there is nothing to
        // deliver, as no command has run yet.
        if (state_ == State::Open) return deliver();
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
                // A client's frame header takes at most 14 bytes: 2, then 8 of length and 4 of
                // mask. With more than the payload limit plus 64 bytes unread, the decoder
                // therefore finds either a whole frame or one that is too large, never an
                // incomplete one, and a fast sender cannot keep this loop filling the buffer.
                if (buf_.size() - pos_ > kMaxFramePayload + 64) return true;  // let the decoder refuse it
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? (got || true) : false;
        }
    }

    // Drops the handled bytes. Erasing moves the rest to the front, so a handled prefix of up to
    // 64 KiB is left in place while a partial frame waits behind it.
    void compact() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }

    // Replies and control frames wait, up to the socket's send time-out, until the peer has taken
    // them (and the events queued before them); events only join the output and go as the
    // socket takes them (see queue_event).
    bool send_raw(std::string_view bytes) {
        // Joins the pending output instead of going straight to the socket: out_ may begin with
        // the rest of a half-sent event frame, and bytes put in between would break the framing.
        out_.append(bytes);
        return flush(true);
    }
    bool send_json(const base::Document& v) { return send_raw(encode_frame(1, base::to_json(v))); }

    size_t pending() const { return out_.size() - out_pos_; }
    bool writable() const {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }

    // Sends what is pending: all of it, waiting (`wait`), or what the socket takes now. False
    // when the socket failed or, waiting, the send time-out passed.
    bool flush(bool wait) {
        while (pending() > 0) {
            ssize_t n = ::send(fd_, out_.data() + out_pos_, pending(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
            if (n < 0 && errno == EINTR) continue;
            // Without waiting, a full socket buffer is no failure: the rest stays pending and the
            // result is true. When waiting, the same errno means that the send time-out has
            // passed, and the next line reports it.
            if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) return false;
            out_pos_ += static_cast<size_t>(n);
        }
        if (out_pos_ == out_.size()) {
            out_.clear();
            // The sent part is cut off only once it passes 1 MiB, so that a slow peer's small
            // reads do not each move the whole remaining output.
            out_pos_ = 0;
        } else if (out_pos_ > (size_t{1} << 20)) {
            out_.erase(0, out_pos_);
            out_pos_ = 0;
        }
        return true;
    }

    // An event joins the output without waiting for the peer. False once the output is past
    // its limit or the socket failed: the connection is then ended.
    bool queue_event(const base::Document& event) {
        // The flag stays set because deliver_events goes on to the other subscriptions after a
        // failed send: each of them then fails at once, and deliver() reads the flag afterwards to
        // close.
        if (over_limit_) return false;
        out_.append(encode_frame(1, base::to_json(event)));
        // Tried before the limit is measured, so a peer that keeps up is not charged for bytes its
        // socket can take now.
        if (!flush(false)) {
            over_limit_ = true;
            return false;
        }
        if (!limit_.within(pending(), std::chrono::steady_clock::now())) {
            log_over_limit();
            over_limit_ = true;
            return false;
        }
        return true;
    }

    void log_over_limit() const {
        auto soft_secs = std::chrono::duration_cast<std::chrono::seconds>(OutputLimit::kSoftFor).count();
        std::fprintf(stderr,
                     "[ws] closed a subscriber that does not read: %zu bytes pending "
                     "(limit %zu MiB, or %zu MiB for %lld s)\n",
                     pending(), OutputLimit::kHardBytes >> 20, OutputLimit::kSoftBytes >> 20,
                     static_cast<long long>(soft_secs));
    }

    static base::Document auth_required() {
        base::Document r = base::Document::object();
        r.set("ok", base::Document(false));
        r.set("error", base::Document::string("auth required: send {\"cmd\":\"auth\",\"token\":\"...\"}"));
        return r;
    }

    // Parses the upgrade request and answers it. Park with the state unchanged means that the head
    // is not whole yet; Park with the state moved on means that the 101 reply was sent. Every
    // refusal closes.
    Verdict handshake() {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) return buf_.size() > kHandshakeLimit ? Verdict::Close : Verdict::Park;
        // Keeps the line end of the last header line, so a '\n' is found even when the request
        // line stands alone.
        std::string_view head = std::string_view(buf_).substr(0, end + 2);
        std::unordered_map<std::string, std::string> headers;
        size_t line_end = head.find('\n');
        // Starts after the request line. A line without a colon is skipped, and of a repeated
        // header the last value stays.
        for (size_t at = line_end + 1; at < head.size();) {
            size_t nl = head.find('\n', at);
            std::string_view line = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            if (size_t colon = line.find(':'); colon != std::string_view::npos)
                headers.insert_or_assign(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
            if (nl == std::string_view::npos) break;
            at = nl + 1;
        }
        // Whatever follows the blank line is already frame data and stays in the buffer for the
        // decoder.
        pos_ = end + 4;
        auto upgrade = headers.find("upgrade");
        if (upgrade == headers.end() || lower(upgrade->second) != "websocket") {
            send_raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return Verdict::Close;
        }
        auto key = headers.find("sec-websocket-key");
        if (key == headers.end()) return Verdict::Close;
        // A page of another site must not drive this server through a visitor's browser.
        auto host = headers.find("host");
        auto origin = headers.find("origin");
        // An absent header is passed as null, which keeps it distinct from one that is present but
        // empty.
        auto verdict = guard_->check(host == headers.end() ? nullptr : &host->second,
                                     origin == headers.end() ? nullptr : &origin->second);
        if (verdict != http::BrowserGuard::Verdict::Serve) {
            std::fprintf(stderr, "[ws] refused upgrade (Host %s, Origin %s): %s\n",
                         host == headers.end() ? "-" : host->second.c_str(),
                         origin == headers.end() ? "-" : origin->second.c_str(),
                         std::string(http::BrowserGuard::refusal_text(verdict)).c_str());
            std::string text(http::BrowserGuard::refusal_text(verdict));
            send_raw("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
            return Verdict::Close;
        }
        std::string protocol_line;
        if (auto p = headers.find("sec-websocket-protocol"); p != headers.end()) {
            std::string_view offered = p->second;
            // An offer of "chat, tavri.v1" gives the pieces "chat" and "tavri.v1", and the second
            // matches. The comparison is exact, case included. Without a match the reply names no
            // protocol and the upgrade still goes through.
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
        // Without a secret there is no login step and commands are taken at once; the accept loop
        // has then let in only the peers that peer_allowed() accepts.
        state_ = ctx_->jwt_secret ? State::Gate : State::Open;
        // Restarts the clock, so the login has its full 10 seconds however long the request head
        // took.
        started_ = std::chrono::steady_clock::now();
        return Verdict::Park;
    }

    // Control frames may come between the fragments of a message; data frames are gathered into
    // whole messages (RFC 6455 section 5.4) before a message is handled.
    Verdict handle(const WsFrame& frame) {
        // A client's frames are masked (RFC 6455 section 5.1), so that nothing it sends can pose
        // as a request to a proxy between; an unmasked one ends the connection.
        if (!frame.masked) return close_with(kCloseProtocolError, "client frame is not masked");
        if (frame.opcode >= 8) return control(frame);
        if (frame.opcode == 0) {
            if (!partial_) return close_with(kCloseProtocolError, "continuation frame without a message");
            // Each frame is within the limit by itself, but their sum need not be: 10 MiB gathered
            // and 7 MiB more is past 16 MiB and is refused before it is appended.
            if (partial_->payload.size() + frame.payload.size() > kMaxFramePayload)
                return close_with(kCloseTooBig, "message too big");
            partial_->payload += frame.payload;
            if (!frame.fin) return Verdict::Park;
            // Moved out and reset first, so the next message can start whatever message() returns.
            // The opcode is the first fragment's, since continuation frames carry 0.
            WsFrame whole = std::move(*partial_);
            partial_.reset();
            return message(whole);
        }
        if (partial_) return close_with(kCloseProtocolError, "new message before the previous one ended");
        if (!frame.fin) {
            partial_ = frame;
            return Verdict::Park;
        }
        return message(frame);
    }

    Verdict control(const WsFrame& frame) {
        // RFC 6455 allows no fragmented control frame and at most 125 bytes of payload, so one
        // always fits the short length form.
        if (!frame.fin || frame.payload.size() > 125) return close_with(kCloseProtocolError, "bad control frame");
        if (frame.opcode == 8) {
            // Echo the peer's status code; a close without one is answered as a normal close.
            uint16_t code = kCloseNormal;
            // The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
            if (frame.payload.size() >= 2)
                code = static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]));
            send_raw(encode_close(code));
            return Verdict::Close;
        }
        // Stands after the close case, so a peer may leave without logging in, while a ping or
        // pong before the login ends the session as other frames do.
        if (state_ == State::Gate) {
            send_json(auth_required());
            return close_with(kClosePolicy, "auth required");
        }
        // A pong returns the ping's payload unchanged, as the protocol requires. A pong from the
        // client needs no answer and is ignored.
        if (frame.opcode == 9) send_raw(encode_frame(10, frame.payload));
        else if (frame.opcode != 10) return close_with(kCloseProtocolError, "unknown control frame");
        return Verdict::Park;
    }

    Verdict message(const WsFrame& frame) {
        if (state_ == State::Gate) {
            std::optional<base::Document> req;
            if (frame.opcode == 1 && base::is_valid_utf8(frame.payload))
                if (auto v = base::parse_json(frame.payload)) req = std::move(*v);
            // A binary message, bad UTF-8, bad JSON and JSON that is no object all leave cmd null,
            // so they get the same refusal as a command other than auth.
            const base::Document* cmd = req && req->is_object() ? req->get("cmd") : nullptr;
            if (!cmd || !cmd->is_string() || cmd->as_string() != "auth") {
                send_json(auth_required());
                return close_with(kClosePolicy, "auth required");
            }
            auto id = authenticate(*req, *ctx_);
            if (!id) {
                send_json(error_reply(id.error()));
                return close_with(kClosePolicy, "authentication failed");
            }
            // In place before the state opens, because the expiry checks, the commands and the
            // deliveries all read it from then on.
            identity_ = std::move(*id);
            state_ = State::Open;
            base::Document r = base::Document::object();
            r.set("ok", base::Document(true));
            r.set("data", base::Document::string("authenticated"));
            return send_json(r) ? Verdict::Park : Verdict::Close;
        }
        switch (frame.opcode) {
            case 1: {
                if (session_expired(identity_)) return expire();
                if (!base::is_valid_utf8(frame.payload)) return close_with(kCloseInvalidPayload, "text message is not UTF-8");
                auto req = base::parse_json(frame.payload);
                // Bad JSON costs the client an error reply but not the connection, unlike bad
                // UTF-8 above, which breaks the protocol itself.
                if (!req) return send_json(error_reply("invalid JSON: a message is one JSON command object"))
                                     ? Verdict::Park : Verdict::Close;
                // May change both the identity and the subscription table, so the deliver() after
                // it works from what the last command left.
                auto reply = handle_command(*req, *ctx_, identity_, subscriptions_);
                return send_json(reply) ? Verdict::Park : Verdict::Close;
            }
            case 2:
                return send_json(error_reply("binary messages are not supported: send commands as JSON text"))
                           ? Verdict::Park : Verdict::Close;
            // Opcodes 3 to 7 end here, since handle() has already taken 0 and everything from 8
            // up.
            default: return close_with(kCloseProtocolError, "unknown opcode");
        }
    }

    static base::Document error_reply(std::string_view message) {
        base::Document r = base::Document::object();
        r.set("ok", base::Document(false));
        r.set("error", base::Document::string(std::string(message)));
        return r;
    }

    // Starts the close handshake with a status code and ends the connection.
    Verdict close_with(uint16_t code, std::string_view reason) {
        send_raw(encode_close(code, reason));
        return Verdict::Close;
    }

    // Queues the subscriptions' pending events; Close when the output went past its limit.
    Verdict deliver() {
        // Set on calls from serve() too, so the batch window counts from the latest delivery of
        // either kind.
        last_delivery_ = std::chrono::steady_clock::now();
        // A session past its token, or whose account is gone, gets no more events.
        if (!subscriptions_.empty() && session_expired(identity_)) subscriptions_.clear();
        if (!subscriptions_.empty() && identity_.account) {
            // Asked once per pass, not per event. A changed role already counts for the events of
            // this pass, because deliver_events builds its request identity afterwards.
            if (auto gone = refresh_account(identity_, *ctx_)) {
                subscriptions_.clear();
                // Only the events stop here: once the error is sent, the connection stays open
                // without subscriptions.
                return send_json(error_reply(*gone)) ? Verdict::Park : Verdict::Close;
            }
        }
        deliver_events(subscriptions_, identity_, [&](const base::Document& event) { return queue_event(event); });
        if (over_limit_) return Verdict::Close;
        // The soft bound runs out with the pending bytes still above it, events or none; output
        // that went back under it starts the soft time afresh.
        if (!limit_.within(pending(), std::chrono::steady_clock::now())) {
            log_over_limit();
            return Verdict::Close;
        }
        return Verdict::Park;
    }

    int fd_;
    std::shared_ptr<const WsContext> ctx_;
    std::shared_ptr<const http::BrowserGuard> guard_;
    int header_timeout_secs_;
    // Held until the session is destroyed, so the peer's count covers the connection for its whole
    // life.
    std::unique_ptr<PeerLimit::Slot> slot_;
    std::optional<WsFrame> partial_;  // a fragmented message still arriving
    State state_ = State::Handshake;
    std::chrono::steady_clock::time_point started_;
    // Starts at the clock's epoch, so the first events normally do not wait for the batch window.
    std::chrono::steady_clock::time_point last_delivery_{};
    // Received bytes; those before pos_ are already handled.
    std::string buf_;
    size_t pos_ = 0;
    std::string out_;  // output the peer has not taken yet, from out_pos_ on
    size_t out_pos_ = 0;
    OutputLimit limit_;
    bool over_limit_ = false;
    WsIdentity identity_;
    SubscriptionTable subscriptions_;
};

}  // namespace

// Gives the bound address, an empty optional when no port is set, or the error text. On success
// the accept thread already runs, detached, and the caller gets no handle to stop it.
std::expected<std::optional<std::string>, std::string> start(std::shared_ptr<Engine> engine,
                                                             std::shared_ptr<DatabaseManager> manager,
                                                             std::optional<std::string> jwt_secret,
                                                             std::shared_ptr<const http::BrowserGuard> guard) {
    auto port = listener_port("TAVRI_WS_PORT");
    if (!port) return std::unexpected(port.error().first + ": " + port.error().second);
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
    auto timeouts = http_request_timeouts();
    if (!timeouts) return std::unexpected(timeouts.error());
    auto per_peer = http_conns_per_peer();
    if (!per_peer) return std::unexpected(per_peer.error());
    auto limit = PeerLimit::make(*per_peer);
    bool have_secret = jwt_secret.has_value();
    // The captures are copies because the thread outlives this call: they keep the pool, the
    // context, the guard and the peer limit alive.
    base::spawn_named("ws-accept", [fd = *listener, pool, ctx, guard, have_secret, limit, header_secs = timeouts->header_secs] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "[ws] accept error: %s\n", std::strerror(errno));
                // Out of descriptors, accept fails at once while the connection stays in the
                // backlog, so without the pause this loop would spin and flood the log.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::string peer;
            if (!rest::peer_allowed(c, have_secret, &peer)) {
                std::fprintf(stderr, "[ws] refused %s: no TAVRI_JWT_SECRET, so only loopback peers are served\n", peer.c_str());
                ::close(c);
                continue;
            }
            if (in_descriptor_reserve(c)) {
                // This reply is sent on the accept thread, where a peer that does not read would
                // hold up every new connection, hence a time-out of one second.
                timeval quick{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &quick, sizeof quick);
                http::send_all(c, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                ::close(c);
                continue;
            }
            auto slot = limit->acquire(peer);
            if (!slot) {
                std::fprintf(stderr, "[ws] refused %s: it already holds %zu connections\n", peer.c_str(), limit->per_peer());
                ::close(c);
                continue;
            }
            // Replies and events are often small; this sends them at once instead of holding them
            // until earlier data is acknowledged.
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // This is the wait behind flush(true): a send that moves nothing for 10 seconds fails,
            // which bounds how long a peer that does not read can hold a worker.
            timeval tv{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            // The session owns the descriptor and the slot from here on. Its destructor closes the
            // one and releases the other, so a refused offer needs no close here.
            if (!pool->offer(std::make_unique<WsSession>(c, ctx, guard, header_secs, std::move(slot))))
                std::fprintf(stderr, "[ws] connection rejected: queue full\n");
        }
    }).detach();
    // The port is read back from the socket, so it is the one really bound.
    return std::optional<std::string>("0.0.0.0:" + std::to_string(rest::bound_port(*listener)));
}

}  // namespace tavri::server::ws
