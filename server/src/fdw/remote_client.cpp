/*
 * Sends one JSON command to another server over TCP and returns the reply, either parsed or as
 * JSON text. send_with drives both forms: it takes a pooled socket, or opens one through
 * connect_to and login, and runs the exchange function it was given. Only a socket whose exchange
 * succeeded goes back to the pool. One deadline, fixed at the start, is passed through the steps.
 * The pool is shared between threads under its mutex, while a socket taken out belongs to one
 * caller until it is given back or closed. RemoteAdapter sits on top and puts in the remote
 * collection name.
 */
#include "server/src/fdw/remote_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "server/src/common/compact_json.h"
#include "server/src/fdw/router.h"
#include "server/src/auth/scram.h"
#include "server/src/auth/scram_client.h"
#include "doc/automation/alerting.h"

namespace tavri::server {

namespace remote_client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSocketWait = std::chrono::seconds(10);
// The whole time one command may take, login and retry included (tests shorten it).
std::atomic<int64_t> command_budget_ms{60000};

// Two targets share connections only when all four fields are equal. The collection is left out
// because it travels in each request, so links to different collections of one server can use the
// same sockets.
struct PoolKey {
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> user;
    // A digest of the password: a connection logged in with one password never serves another.
    std::string password_digest;
    auto operator<=>(const PoolKey&) const = default;
};

// Plain data that does not own the descriptor: dropping an entry closes nothing. Code that removes
// one must close fd or hand it on.
struct IdleConnection {
    // Taken from the steady clock, so a change of the system time neither expires nor revives a
    // connection.
    Clock::time_point returned;
    int fd = -1;
};

// mu guards the map and the lists in it. The newest connection is at the back of its list.
struct Pool {
    std::mutex mu;
    std::map<PoolKey, std::vector<IdleConnection>> idle;
};

Pool& pool() {
    // Never deleted on purpose of lifetime: threads still running while static objects are
    // destroyed at exit can go on using it.
    static Pool* p = new Pool();
    return *p;
}

PoolKey key_of(const links::RemoteTarget& t) {
    PoolKey k{t.host, t.port, t.user, {}};
    // Without a password the digest stays empty, which differs from the digest of an empty
    // password (64 hex digits).
    if (t.password) k.password_digest = base::hex_encode(scram::sha256(*t.password));
    return k;
}

// Hands out the most recently returned usable socket for this key, or nullopt. Ownership passes to
// the caller, who must give it back or close it. Only the list of this key is swept for expired
// entries.
std::optional<int> take_idle(const PoolKey& key) {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    auto it = p.idle.find(key);
    if (it == p.idle.end()) return std::nullopt;
    auto now = Clock::now();
    auto& list = it->second;
    std::vector<IdleConnection> kept;
    kept.reserve(list.size());
    for (auto& c : list) {
        // Whole seconds, rounded down: 59.9 seconds counts as 59 and is kept, 60.0 is closed.
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - c.returned).count();
        if (idle >= kIdleSeconds) ::close(c.fd);
        else kept.push_back(c);
    }
    list = std::move(kept);
    // A connection the remote side has closed (or one holding stray bytes) is not reused: a
    // write sent on it could not be retried safely.
    while (!list.empty()) {
        int fd = list.back().fd;
        list.pop_back();
        pollfd pf{fd, POLLIN, 0};
        // A zero timeout makes this a check without waiting. Result 0 means nothing is pending.
        // End of stream, stray bytes or a socket error make poll return 1, and the socket is
        // dropped.
        if (::poll(&pf, 1, 0) == 0) return fd;
        ::close(fd);
    }
    return std::nullopt;
}

// Takes ownership of fd. The caller must have read the last reply to its end, since leftover bytes
// would be taken for the start of the next one. With 8 sockets already idle for the key, a ninth
// is closed.
void give_back(const PoolKey& key, int fd) {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    auto& list = p.idle[key];
    if (list.size() < kMaxIdlePerKey) list.push_back({Clock::now(), fd});
    else ::close(fd);
}

std::string os_error(int code) { return std::strerror(code); }

// The wait before the next socket step: 10 seconds, or what is left of the command's budget.
int wait_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kSocketWait);
    // With 45 seconds left the wait is 10000 ms, with 3 seconds left 3000. A deadline that has
    // passed, or is under a millisecond away, gives 0, which callers treat as timed out.
    return static_cast<int>(std::max<int64_t>(0, std::min(left, cap).count()));
}

// 0 when the socket is ready; else the errno of the failure (ETIMEDOUT when the wait ran out).
int wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Computed anew on each round, so interrupted polls cannot push the wait past the
        // deadline.
        int ms = wait_ms(deadline);
        if (ms == 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        // An error or hang-up on the socket also counts as ready; the caller's next send, recv or
        // SO_ERROR query brings out the actual failure.
        return 0;
    }
}

struct ExchangeError {
    std::string text;
    // Whether the whole request frame reached the socket (the remote may have run it).
    bool sent = false;
};

// Sends first and waits only when the socket buffer is full. MSG_NOSIGNAL turns a closed peer into
// EPIPE instead of a SIGPIPE that could end the process.
std::expected<void, std::string> write_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (int e = wait_for(fd, POLLOUT, deadline); e != 0) return std::unexpected("write: " + os_error(e));
            continue;
        }
        // A return of 0 is treated as EPIPE, so the loop cannot spin without progress.
        if (n <= 0) return std::unexpected("write: " + os_error(n < 0 ? errno : EPIPE));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Succeeds only once exactly len bytes have arrived; on failure, out may be partly filled. A len
// of 0 succeeds without touching the socket.
std::expected<void, std::string> read_exact(int fd, char* out, size_t len, Clock::time_point deadline) {
    size_t got = 0;
    while (got < len) {
        // The deadline holds even while bytes keep trickling in.
        if (wait_ms(deadline) == 0) return std::unexpected("read: " + os_error(ETIMEDOUT));
        ssize_t n = ::recv(fd, out + got, len - got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (int e = wait_for(fd, POLLIN, deadline); e != 0) return std::unexpected("read: " + os_error(e));
            continue;
        }
        if (n < 0) return std::unexpected("read: " + os_error(errno));
        if (n == 0) return std::unexpected(std::string("read: connection closed before the whole reply arrived"));
        got += static_cast<size_t>(n);
    }
    return {};
}

// One request frame out, one reply frame's body back (at most 16 MiB).
std::expected<std::string, ExchangeError> exchange_body(int fd, std::string_view body, Clock::time_point deadline) {
    std::string frame;
    frame.reserve(4 + body.size());
    uint32_t len = static_cast<uint32_t>(body.size());
    // The length goes out least significant byte first: a body of 300 bytes (0x012C) starts with
    // 2C 01 00 00. Header and body share one buffer so that they leave together.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    frame.append(body);
    // sent is false because a failed write means the frame was not handed over whole. From here on
    // errors carry true, and send_with decides on a retry by that.
    if (auto w = write_all(fd, frame, deadline); !w) return std::unexpected(ExchangeError{w.error(), false});
    unsigned char head[4];
    if (auto r = read_exact(fd, reinterpret_cast<char*>(head), 4, deadline); !r)
        return std::unexpected(ExchangeError{r.error(), true});
    // The casts come before the shifts because a byte of 128 or more, shifted by 24 as an int,
    // would not fit.
    uint32_t reply_len = uint32_t(head[0]) | (uint32_t(head[1]) << 8) | (uint32_t(head[2]) << 16) |
                         (uint32_t(head[3]) << 24);
    // Checked before the buffer is allocated, so a huge announced length costs no memory. Exactly
    // 16777216 is still accepted.
    if (reply_len > kMaxFrameBytes)
        return std::unexpected(ExchangeError{"read: message too large (>16 MiB)", true});
    std::string reply(reply_len, '\0');
    if (auto r = read_exact(fd, reply.data(), reply_len, deadline); !r)
        return std::unexpected(ExchangeError{r.error(), true});
    return reply;
}

std::expected<base::Document, ExchangeError> exchange(int fd, std::string_view body, Clock::time_point deadline) {
    auto reply = exchange_body(fd, body, deadline);
    if (!reply) return std::unexpected(reply.error());
    auto doc = base::parse_json(*reply);
    // The remote has answered, so the command may have run even though the answer is unreadable;
    // hence sent is true.
    if (!doc) return std::unexpected(ExchangeError{"parse response: " + doc.error().text(), true});
    return std::move(*doc);
}

// The reply body as compact JSON text without building a document when it already is one: a
// checked relay of the remote's bytes. Anything the quick check does not take is parsed and
// written again.
std::expected<std::string, ExchangeError> exchange_json(int fd, std::string_view body, Clock::time_point deadline) {
    auto reply = exchange_body(fd, body, deadline);
    if (!reply) return std::unexpected(reply.error());
    if (compact_json::is_compact_json(*reply)) return std::move(*reply);
    auto doc = base::parse_json(*reply);
    if (!doc) return std::unexpected(ExchangeError{"parse response: " + doc.error().text(), true});
    return base::to_json(*doc);
}

// Returns a connected, non-blocking socket that the caller owns. Error texts use the address as
// the link gives it.
std::expected<int, std::string> connect_to(const links::RemoteTarget& t, Clock::time_point deadline) {
    std::string address = t.host + ":" + std::to_string(t.port);
    std::string host = t.host;
    // getaddrinfo wants an IPv6 literal without brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(t.port);
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected("resolve " + address + ": " + ::gai_strerror(rc));
    if (res == nullptr) return std::unexpected("resolve " + address + ": no addresses returned");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    // This tests the very address that connect uses below; with no second lookup in between, the
    // name cannot resolve differently.
    if (!alerting::outbound_address_allowed(res->ai_addr)) return std::unexpected("link target not allowed: " + t.host);
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
    if (fd < 0) return std::unexpected("connect " + address + ": " + os_error(errno));
    // Each failure after the socket exists must return through here, or the descriptor leaks.
    auto fail = [&](std::string text) {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail("connect " + address + ": " + os_error(errno));
        // The inner limit bounds the whole connect to 10 seconds, even when poll is interrupted
        // and starts over.
        if (int e = wait_for(fd, POLLOUT, std::min(deadline, Clock::now() + kSocketWait)); e != 0)
            return fail("connect " + address + ": " + os_error(e));
        // Writable only says that the attempt has ended. SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail("connect " + address + ": " + os_error(err));
    }
    timeval tv{10, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail("set read timeout: " + os_error(errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return fail("set write timeout: " + os_error(errno));
    // A request is one frame followed by a wait for the answer, so delaying small packets to merge
    // them would only add latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Runs the two SCRAM round trips on a fresh connection. The target must have both user and
// password, which send_with checks first. On failure the socket stays open and the caller closes
// it.
std::expected<void, std::string> login(int fd, const links::RemoteTarget& t, Clock::time_point deadline) {
    scram_client::ScramClient client(*t.user, *t.password);
    base::Object first;
    first.push_back_unchecked("cmd", base::Document("authenticate"));
    first.push_back_unchecked("payload", base::Document(client.client_first()));
    auto r1 = exchange(fd, base::to_json(base::Document(std::move(first))), deadline);
    if (!r1) return std::unexpected(r1.error().text);
    auto server_first = scram_client::extract_payload(*r1, "authenticate");
    if (!server_first) return std::unexpected(server_first.error());
    auto final_msg = client.client_final(*server_first);
    if (!final_msg) return std::unexpected("SCRAM client_final: " + final_msg.error());
    base::Object second;
    second.push_back_unchecked("cmd", base::Document("authenticate_continue"));
    second.push_back_unchecked("payload", base::Document(*final_msg));
    auto r2 = exchange(fd, base::to_json(base::Document(std::move(second))), deadline);
    if (!r2) return std::unexpected(r2.error().text);
    auto server_final = scram_client::extract_payload(*r2, "authenticate_continue");
    if (!server_final) return std::unexpected(server_final.error());
    // The server must prove in turn that it knows the credentials. Without this step a connection
    // to a server that merely answered would be used and pooled.
    if (auto v = scram_client::verify_server_final(*server_final, client.expected_signature()); !v)
        return std::unexpected("SCRAM verify_server_final: " + v.error());
    return {};
}

// Tries a pooled socket first, then at most one fresh connection. Reply and exchange_fn go
// together: exchange yields a document, exchange_json yields text.
template <typename Reply, typename Exchange>
std::expected<Reply, std::string> send_with(const links::RemoteTarget& target, const base::Document& request,
                                            Exchange&& exchange_fn) {
    // Set once for all attempts: if a pooled socket uses up 20 of 60 seconds, connect, login and
    // retry share the remaining 40.
    auto deadline = Clock::now() + std::chrono::milliseconds(command_budget_ms.load());
    std::string body = base::to_json(request);
    PoolKey key = key_of(target);
    const auto* cmd = request.is_object() ? request.get("cmd") : nullptr;
    // A request without a string "cmd" counts as a write, the cautious choice for the retry below.
    bool read_only = cmd && cmd->is_string() && fdw::is_read_command(cmd->as_string());

    // No login here: the key holds the credentials, so a pooled socket has already passed it. A
    // failed attempt goes on to a fresh connection if the frame was not fully sent or the command
    // only reads.
    if (auto fd = take_idle(key)) {
        auto r = exchange_fn(*fd, body, deadline);
        if (r) {
            give_back(key, *fd);
            return std::move(*r);
        }
        ::close(*fd);
        // A write that reached the remote may have run there: it is not sent twice.
        if (r.error().sent && !read_only) return std::unexpected(r.error().text);
    }
    auto fd = connect_to(target, deadline);
    if (!fd) return std::unexpected(fd.error());
    if (target.user) {
        if (!target.password) {
            ::close(*fd);
            return std::unexpected(std::string("link URL has user but no password \xE2\x80\x94 SCRAM needs both"));
        }
        if (auto l = login(*fd, target, deadline); !l) {
            ::close(*fd);
            return std::unexpected(l.error());
        }
    }
    auto r = exchange_fn(*fd, body, deadline);
    if (!r) {
        ::close(*fd);
        return std::unexpected(r.error().text);
    }
    // An "ok": false reply arrives here as well, since the exchange itself was complete and the
    // socket is ready for another command.
    give_back(key, *fd);
    return std::move(*r);
}

}  // namespace

std::expected<base::Document, std::string> send_command(const links::RemoteTarget& target,
                                                        const base::Document& request) {
    return send_with<base::Document>(target, request, exchange);
}

std::expected<std::string, std::string> send_command_json(const links::RemoteTarget& target,
                                                          const base::Document& request) {
    return send_with<std::string>(target, request, exchange_json);
}

namespace testing {

// Also counts expired connections that no take_idle has swept yet.
size_t idle_connections() {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    size_t n = 0;
    for (const auto& [_, list] : p.idle) n += list.size();
    return n;
}

// Shifts the return times back: after a call with 60, the next take_idle for a key closes what was
// idle there.
void age_idle_connections(int secs) {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    for (auto& [_, list] : p.idle)
        for (auto& c : list) c.returned -= std::chrono::seconds(secs);
}

// Applies to commands that start later; one already running keeps its deadline.
void set_command_budget(std::chrono::milliseconds budget) { command_budget_ms.store(budget.count()); }

// Closes the descriptors before dropping the entries, which would not do it themselves. Sockets in
// use by a command are not in the pool and stay open.
void clear_pool() {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    for (auto& [_, list] : p.idle)
        for (auto& c : list) ::close(c.fd);
    p.idle.clear();
}

}  // namespace testing

}  // namespace remote_client

namespace fdw {

// Works on a copy, so the caller's request keeps the local name. If the link points to "users",
// {"cmd": "find", "collection": "people"} goes out with "users". A request that is not an object
// is passed on unchanged.
base::Document RemoteAdapter::forwarded(const base::Document& request) const {
    base::Document copy = request;
    if (copy.is_object()) copy.set("collection", base::Document(target_.collection));
    return copy;
}

// The command name is not needed here, because the request carries it in "cmd".
std::expected<base::Document, std::string> RemoteAdapter::execute(std::string_view, const base::Document& request) {
    return remote_client::send_command(target_, forwarded(request));
}

std::expected<std::string, std::string> RemoteAdapter::execute_json(const base::Document& request) {
    return remote_client::send_command_json(target_, forwarded(request));
}

}  // namespace fdw

}  // namespace tavri::server
