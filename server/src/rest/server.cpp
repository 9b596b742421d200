#include "server/src/rest/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/settings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "http/src/browser_guard.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/common/descriptor_limit.h"
#include "server/src/common/listen.h"
#include "server/src/common/peer_address.h"
#include "server/src/common/peer_limit.h"
#include "server/src/common/request_intake.h"
#include "server/src/rest/access_log.h"
#include "server/src/rest/reply.h"
#include "server/src/rest/router.h"
#include "server/src/rest/state.h"
#include "server/src/common/worker_pool.h"

namespace tavri::server::rest {

namespace {

bool connection_close(const http::Request& req) {
    const std::string* c = req.header("connection");
    if (!c || c->size() != 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if ((*c)[i] != "close"[i] && (*c)[i] != "CLOSE"[i]) return false;
    return true;
}

// One keep-alive connection. Its bytes are taken only as the socket has them: a request still
// arriving parks the connection (holding no worker) until more bytes come or its deadline passes,
// and a worker routes only whole requests.
class RestSession final : public PooledSession {
public:
    RestSession(int fd, int read_fd, std::shared_ptr<const RestState> state,
                std::shared_ptr<const http::BrowserGuard> guard, RequestTimeouts timeouts,
                std::unique_ptr<PeerLimit::Slot> slot, std::string peer)
        : fd_(fd), read_fd_(read_fd), reader_(read_fd), state_(std::move(state)), guard_(std::move(guard)),
          intake_(reader_, fd, timeouts, [this](const http::Request& head) { return head_verdict(head); }),
          slot_(std::move(slot)), peer_(std::move(peer)) {}
    ~RestSession() override {
        ::close(read_fd_);
        ::close(fd_);
    }
    int fd() const override { return fd_; }

    // A request under way has a deadline; between requests the pool's idle time-out applies.
    bool ticks() const override { return intake_.in_progress(); }
    bool wants_tick() const override { return intake_.expired(); }
    Verdict tick() override {
        std::fprintf(stderr, "[rest] request timed out: %s not received in time\n", intake_.missing());
        http::write_response(error_response(408, "request timed out"), fd_, false);
        return Verdict::Close;
    }

    Verdict serve() override {
        for (;;) {
            switch (intake_.next()) {
                case RequestIntake::Step::Request:
                    if (!answer(intake_.take())) return Verdict::Close;
                    break;  // a pipelined request may already be buffered
                case RequestIntake::Step::Wait: return Verdict::Park;
                case RequestIntake::Step::TooLarge:
                    http::write_response(error_response(413, "request body too large"), fd_, false);
                    return Verdict::Close;
                case RequestIntake::Step::Malformed:
                case RequestIntake::Step::Close: return Verdict::Close;
            }
        }
    }

private:
    // A request the browser guard refuses is answered from its head: its body is never read. An
    // upload's head is routed first, so a refusal (no token, no right, over quota) comes before
    // the body too, and an accepted one has its body written to the blob store as it arrives.
    http::HeadVerdict head_verdict(const http::Request& head) {
        head_refusal_.reset();
        spool_.reset();
        if (guard_->check(head.header("host"), head.header("origin")) != http::BrowserGuard::Verdict::Serve)
            return http::HeadVerdict{false, 0};
        http::HeadVerdict v{true, body_cap(head.method, head.path)};
        if (is_upload_path(head.method, head.path)) {
            http::Request routed = head;
            routed.peer = peer_;
            auto prepared = route_upload_head(routed, *state_);
            if (!prepared) {
                head_refusal_ = std::move(prepared.error());
                return http::HeadVerdict{false, 0};
            }
            spool_ = std::move(*prepared);
            v.sink = spool_.get();
        }
        return v;
    }

    // The Access-Control-Allow-Origin answer, for a configured origin only, in front of the CORS
    // headers the router added (a reply without them, /metrics, gets none).
    void add_allow_origin(const http::Request& req, http::Response& resp) const {
        auto allowed = guard_->cors_allow_origin(req.header("origin"));
        if (!allowed) return;
        auto at = std::find_if(resp.headers.begin(), resp.headers.end(),
                               [](const auto& h) { return h.first == "Access-Control-Allow-Methods"; });
        if (at == resp.headers.end()) return;
        at = resp.headers.emplace(at, "Access-Control-Allow-Origin", *allowed);
        if (*allowed != "*") resp.headers.emplace_back("Vary", "Origin");
    }

    // Routes one whole request and writes its answer; false when the connection is to close.
    bool answer(http::Request req) {
        bool close = connection_close(req) || req.body_skipped;
        auto started = std::chrono::steady_clock::now();
        req.peer = peer_;
        http::Response resp;
        if (auto v = guard_->check(req.header("host"), req.header("origin")); v != http::BrowserGuard::Verdict::Serve) {
            base::Document body = base::Document::object();
            body.set("error", base::Document::string(std::string(http::BrowserGuard::refusal_text(v))));
            resp = json_response(403, "Forbidden", body);
            close = true;  // nothing more of a browser's page is served on this connection
        } else if (head_refusal_) {
            resp = std::move(*head_refusal_);
            head_refusal_.reset();
            add_allow_origin(req, resp);
        } else {
            resp = route(req, *state_, spool_.get());
            spool_.reset();  // an upload not stored is removed before the answer goes
            add_allow_origin(req, resp);
        }
        log_access(req, resp.status, std::chrono::steady_clock::now() - started, *state_);
        if (req.method == "HEAD" && !resp.content_length) {
            // A HEAD answer announces its length but carries no body, or the client would read
            // the body as the start of the next answer.
            resp.content_length = resp.body.size();
            resp.body.clear();
        }
        http::write_response(std::move(resp), fd_, !close);
        return !close;
    }

    int fd_;
    int read_fd_;
    http::ConnectionReader reader_;
    std::shared_ptr<const RestState> state_;
    std::shared_ptr<const http::BrowserGuard> guard_;
    RequestIntake intake_;
    std::unique_ptr<PeerLimit::Slot> slot_;
    std::string peer_;
    std::optional<http::Response> head_refusal_;  // the answer to a head routed before its body
    std::unique_ptr<UploadSpool> spool_;          // the body of the upload being read, when spooled
};

}  // namespace

bool peer_allowed(int fd, bool have_secret, std::string* peer_text) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    char host[INET6_ADDRSTRLEN] = "?";
    bool loopback = false;
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) ||
                   (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127);
    } else if (addr.ss_family == AF_UNIX) {
        loopback = true;
    }
    if (peer_text) *peer_text = host;
    return have_secret || loopback;
}

std::expected<int, std::string> bind_any(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        return std::unexpected(e);
    }
    return fd;
}

std::expected<std::optional<std::string>, std::string> start(std::shared_ptr<Engine> engine,
                                                             std::shared_ptr<DatabaseManager> manager,
                                                             std::optional<std::string> jwt_secret,
                                                             std::shared_ptr<const http::BrowserGuard> guard) {
    auto port = listener_port("TAVRI_HTTP_PORT");
    if (!port) return std::unexpected(port.error().first + ": " + port.error().second);
    init_access_log();
    if (!*port) return std::optional<std::string>();
    auto listener = bind_any(**port);
    if (!listener) return std::unexpected("failed to bind REST HTTP listener: " + listener.error());
    if (jwt_secret) std::fprintf(stderr, "[rest] JWT authentication enabled\n");
    else
        std::fprintf(stderr,
                     "[rest] WARNING: no TAVRI_JWT_SECRET \u2014 REST API is open (no auth)\n"
                     "[rest] protected mode: without TAVRI_JWT_SECRET only loopback peers are served\n");
    auto state = std::make_shared<RestState>();
    state->jwt_secret = jwt_secret;
    state->engine = std::move(engine);
    state->manager = std::move(manager);
    auto timeouts = http_request_timeouts();
    if (!timeouts) return std::unexpected(timeouts.error());
    auto per_peer = http_conns_per_peer();
    if (!per_peer) return std::unexpected(per_peer.error());
    auto limit = PeerLimit::make(*per_peer);
    auto pool = std::make_shared<WorkerPool>("rest-worker-", "[rest] ", kWorkers, kQueueDepth,
                                             std::chrono::seconds(kReadTimeoutSecs));
    std::fprintf(stderr, "[rest] thread pool: %zu workers, queue depth %zu\n", kWorkers, kQueueDepth);
    bool have_secret = jwt_secret.has_value();
    base::spawn_named("rest-accept", [fd = *listener, pool, state, guard, have_secret, limit, t = *timeouts] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "[rest] accept error: %s\n", std::strerror(errno));
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::string peer;
            if (!peer_allowed(c, have_secret, &peer)) {
                std::fprintf(stderr, "[rest] refused %s: no TAVRI_JWT_SECRET, so only loopback peers are served\n",
                             peer.c_str());
                ::close(c);
                continue;
            }
            // Near the descriptor limit a new connection is answered and closed, so that the
            // other listeners can still accept.
            if (in_descriptor_reserve(c)) {
                timeval quick{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &quick, sizeof quick);
                http::write_response(error_response(503, "too many open connections; try again later"), c, false);
                ::close(c);
                continue;
            }
            auto slot = limit->acquire(peer);
            if (!slot) {
                std::fprintf(stderr, "[rest] refused %s: it already holds %zu connections\n", peer.c_str(),
                             limit->per_peer());
                ::close(c);
                continue;
            }
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Requests are read without waiting; a client that stops reading must still not hold a
            // worker in a send for ever.
            timeval tv{kReadTimeoutSecs, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int rd = ::fcntl(c, F_DUPFD_CLOEXEC, 0);
            if (rd < 0) {
                std::fprintf(stderr, "[rest] handler panicked: failed to clone stream\n");
                ::close(c);
                continue;
            }
            if (!pool->offer(std::make_unique<RestSession>(c, rd, state, guard, t, std::move(slot), peer_text(c, nullptr))))
                std::fprintf(stderr, "[rest] connection rejected: queue full\n");
        }
    }).detach();
    return std::optional<std::string>("0.0.0.0:" + std::to_string(bound_port(*listener)));
}

uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace tavri::server::rest
