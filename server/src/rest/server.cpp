#include "server/src/rest/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/settings.h"
#include "base/utf8.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/access_log.h"
#include "server/src/rest/router.h"
#include "server/src/rest/state.h"
#include "server/src/worker_pool.h"

namespace tavri::server::rest {

namespace {

bool connection_close(const http::Request& req) {
    const std::string* c = req.header("connection");
    if (!c || c->size() != 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if ((*c)[i] != "close"[i] && (*c)[i] != "CLOSE"[i]) return false;
    return true;
}

class RestSession final : public PooledSession {
public:
    RestSession(int fd, int read_fd, std::shared_ptr<const RestState> state)
        : fd_(fd), read_fd_(read_fd), reader_(read_fd), state_(std::move(state)) {}
    ~RestSession() override {
        ::close(read_fd_);
        ::close(fd_);
    }
    int fd() const override { return fd_; }

    Verdict serve() override {
        do {
            auto req = http::read_request(reader_, fd_, body_cap);
            if (!req) return Verdict::Close;
            bool close = connection_close(*req);
            auto started = std::chrono::steady_clock::now();
            http::Response resp = route(*req, *state_);
            log_access(*req, resp.status, std::chrono::steady_clock::now() - started, *state_);
            if (req->method == "HEAD" && !resp.content_length) {
                // A HEAD answer announces its length but carries no body, or the client would read
                // the body as the start of the next answer.
                resp.content_length = resp.body.size();
                resp.body.clear();
            }
            http::write_response(std::move(resp), fd_, !close);
            if (close) return Verdict::Close;
        } while (reader_.has_buffered() || next_request_follows());
        return Verdict::Park;
    }

private:
    // Keeps the worker for a moment when nobody else waits for one: a client that sends its next
    // request at once is served without the round trip through the parking set.
    bool next_request_follows() const {
        if (WorkerPool::others_waiting()) return false;
        pollfd p{read_fd_, POLLIN, 0};
        return ::poll(&p, 1, kLingerMs) == 1 && (p.revents & POLLIN) != 0;
    }

    static constexpr int kLingerMs = 2;
    int fd_;
    int read_fd_;
    http::ConnectionReader reader_;
    std::shared_ptr<const RestState> state_;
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

std::expected<std::optional<uint16_t>, std::string> strict_port(const char* name) {
    auto v = base::env(name);
    std::string error = std::string(name) + " must be a valid u16";
    if (!v) return std::optional<uint16_t>();
    auto port = base::parse_u16(*v);
    if (!port) return std::unexpected(error);
    if (*port == 0) return std::optional<uint16_t>();
    return std::optional<uint16_t>(*port);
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
                                                             std::optional<std::string> jwt_secret) {
    auto port = strict_port("TAVRI_HTTP_PORT");
    if (!port) return std::unexpected(port.error());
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
    auto pool = std::make_shared<WorkerPool>("rest-worker-", "[rest] ", kWorkers, kQueueDepth,
                                             std::chrono::seconds(kReadTimeoutSecs));
    std::fprintf(stderr, "[rest] thread pool: %zu workers, queue depth %zu\n", kWorkers, kQueueDepth);
    bool have_secret = jwt_secret.has_value();
    std::thread([fd = *listener, pool, state, have_secret] {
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
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{kReadTimeoutSecs, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // A client that stops reading must not hold a worker in a send for ever.
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int rd = ::fcntl(c, F_DUPFD_CLOEXEC, 0);
            if (rd < 0) {
                std::fprintf(stderr, "[rest] handler panicked: failed to clone stream\n");
                ::close(c);
                continue;
            }
            if (!pool->offer(std::make_unique<RestSession>(c, rd, state)))
                std::fprintf(stderr, "[rest] connection rejected: queue full\n");
        }
    }).detach();
    return std::optional<std::string>("0.0.0.0:" + std::to_string(**port));
}

}  // namespace tavri::server::rest
