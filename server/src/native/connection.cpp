/*
 * Serves one client connection from handoff to close. serve_connection prepares the socket, wraps
 * it in a plain or TLS stream, and runs connection_loop, which reads a length-prefixed frame,
 * decodes it, runs the command and writes one reply frame. Pipelines run their commands in order
 * over the same session state and transaction slot, and their replies are joined in the request's
 * own format. A watch takes over a plain connection, with a second thread reading client frames
 * while the first sends events. When the loop ends, cleanup rolls back what the connection left
 * open.
 */
#include "server/src/native/connection.h"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/channel.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "server/src/common/gelf.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/protocol.h"
#include "server/src/native/prelude.h"
#include "server/src/native/reply.h"
#include "server/src/common/request_fields.h"
#include "server/src/native/tavwire.h"
#include "server/src/common/tls.h"
#include "server/src/common/wire_values.h"
#include "server/src/engines/sql_engines.h"
#include "server/src/access/databases.h"
#include "server/src/native/commands/db_admin.h"
#include "server/src/access/native_docs.h"

namespace tavri::server {

namespace {

// Bodies are read in steps of at most this much, so memory follows the bytes actually sent.
constexpr size_t kReadStep = 64 * 1024;

// Borrows the descriptor and does not close it; whoever creates the stream keeps that duty.
class PlainStream final : public FrameStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    // A result of 0 means that the peer closed its side. timed_out is set on EAGAIN or
    // EWOULDBLOCK, which a blocking socket returns when the SO_RCVTIMEO set in serve_connection
    // expires.
    std::expected<size_t, std::string> read_some(char* buf, size_t n, bool& timed_out) override {
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno == EINTR) continue;
            timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it the resulting SIGPIPE
    // would by default end the whole process.
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            // A send may take part of the data: if 4 of 10 bytes go out, the loop continues with
            // the remaining 6.
            bytes.remove_prefix(static_cast<size_t>(w));
        }
        return {};
    }

private:
    int fd_;
};

// Borrows the SSL object, which serve_connection shuts down and frees after the loop. Its results
// follow the same conventions as PlainStream, so the frame code need not know which one it has.
class TlsStream final : public FrameStream {
public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    std::expected<size_t, std::string> read_some(char* buf, size_t n, bool& timed_out) override {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so an old entry left there
            // could make this call's result look like a failure.
            ERR_clear_error();
            // SSL_read takes an int, so the size is capped at 1 << 30 before the cast; read_exact
            // asks again for the rest.
            int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (r > 0) return static_cast<size_t>(r);
            int e = SSL_get_error(ssl_, r);
            // The peer's close_notify is turned into 0, the same end-of-stream value that recv
            // gives.
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_SYSCALL) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    timed_out = true;
                    return std::unexpected(std::string(std::strerror(errno)));
                }
                // A peer that drops the connection without close_notify is also reported as end of
                // stream, so it is not logged as a read error.
                if (r == 0 || errno == 0) return 0;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            // OpenSSL's socket layer treats EAGAIN as a retry, so an expired receive timeout
            // normally surfaces here as SSL_ERROR_WANT_READ rather than as a system error.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                timed_out = true;
                return std::unexpected(std::string("timed out"));
            }
            return std::unexpected(openssl_error_text());
        }
    }
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ERR_clear_error();
            int w = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
            // A failed write is not retried; the error goes up to the caller, and connection_loop
            // then ends the connection.
            if (w <= 0) {
                int e = SSL_get_error(ssl_, w);
                if (e == SSL_ERROR_SYSCALL) return std::unexpected(std::string(std::strerror(errno)));
                return std::unexpected(openssl_error_text());
            }
            bytes.remove_prefix(static_cast<size_t>(w));
        }
        return {};
    }

private:
    SSL* ssl_;
};

// Loops because a read may return fewer bytes than asked: 4 wanted may arrive as 1 and then 3. End
// of stream gives the same error kind whether it falls between frames or in the middle of one.
// With n of 0 nothing is read.
std::expected<void, FrameReadError> read_exact(FrameStream& s, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        bool timed_out = false;
        auto r = s.read_some(out + got, n - got, timed_out);
        if (!r) return std::unexpected(FrameReadError{timed_out ? FrameReadError::TimedOut : FrameReadError::Other, r.error()});
        if (*r == 0) return std::unexpected(FrameReadError{FrameReadError::EndOfStream, "end of stream"});
        got += *r;
    }
    return {};
}

// A connection line on standard error, mirrored to GELF with the peer.
void log_line(const ServerContext& ctx, int level, const std::string& peer, const std::string& line) {
    log_mirrored(ctx.gelf.get(), level, line, {{"peer", peer}});
}

}  // namespace

// A frame is a 4-byte little-endian length followed by that many bytes, so 05 00 00 00 announces a
// five-byte body. A length of zero gives an empty body, not an error.
std::expected<std::string, FrameReadError> read_frame(FrameStream& s) {
    unsigned char len_bytes[4];
    if (auto r = read_exact(s, reinterpret_cast<char*>(len_bytes), 4); !r) return std::unexpected(r.error());
    uint32_t n = static_cast<uint32_t>(wire::get_le(len_bytes, 4));
    // Tested before the body is allocated. The announced bytes stay unread, so the stream is no
    // longer at a frame boundary and cannot be used for another frame; callers stop reading on
    // this error.
    if (n > protocol::kMaxFrameBody)
        return std::unexpected(FrameReadError{FrameReadError::Other, std::string(protocol::kFrameTooLarge)});
    std::string body;
    size_t done = 0;
    while (done < n) {
        // A body of 150000 bytes is read in steps of 65536, 65536 and 18928. The buffer grows just
        // ahead of each step, so a large announced length costs little until the data arrives.
        size_t step = std::min<size_t>(kReadStep, n - done);
        body.resize(done + step);
        if (auto r = read_exact(s, body.data() + done, step); !r) return std::unexpected(r.error());
        done += step;
    }
    return body;
}

// Length and body go into one buffer and one write_all, because with TCP_NODELAY set a separately
// written length could leave as its own small packet.
std::expected<void, std::string> write_frame(FrameStream& s, std::string_view body) {
    std::string frame;
    frame.reserve(body.size() + 4);
    wire::put_le32(frame, static_cast<uint32_t>(body.size()));
    frame.append(body);
    return s.write_all(frame);
}

// Failure is not fatal: the text serves as a label, and "unknown" stands in when the socket has no
// peer or another address family.
std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        // The brackets keep the colons within an IPv6 address apart from the one before the port.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "unknown";
}

// The items share state and doc_tx, so a begin_tx early in the list applies to the commands after
// it. A failing item does not stop the later ones: its error takes its place in the list, and the
// outer reply is still ok. Items are moved out of the request as they run.
std::string run_pipeline(base::Document& request, const ServerContext& ctx, ConnectionState& state, DocTxSlot& doc_tx) {
    base::Document* commands = request.get("commands");
    if (commands == nullptr || !commands->is_array()) return handler::error_reply("pipeline: missing 'commands' array");
    // The reply format is kept outside this function, so it is noted here and set again after each
    // item; otherwise a change made while handling one item would affect the encoding of the later
    // ones.
    WireFormat format = protocol::reply_format();
    auto& items = commands->as_array();
    std::string out;
    out.reserve(64 + 128 * items.size());
    if (format == WireFormat::TavWire) {
        base::Array results;
        results.reserve(items.size());
        for (auto& item : items) {
            std::string r = handle_request(std::move(item), ctx, state, doc_tx);
            protocol::set_reply_format(format);
            // As read here, a TavWire reply has 0xDB in byte 0, a status in byte 1 where 0 means
            // ok, and its value from byte 2 on.
            if (r.size() < 2 || static_cast<unsigned char>(r[0]) != 0xDB) {
                // A reply written as JSON text (hello) is carried as its decoded value.
                auto parsed = base::parse_json(r);
                results.push_back(parsed ? std::move(*parsed) : base::Document());
                continue;
            }
            // The nested reply is decoded and rebuilt as an object with "ok" and either "data" or
            // "error", because the list is encoded again as a single value by ok_reply.
            size_t pos = 2;
            auto v = tavwire::decode_value(r, pos, 0);
            base::Object o;
            o.push_back_unchecked("ok", base::Document(r[1] == 0));
            o.push_back_unchecked(r[1] == 0 ? "data" : "error", v ? std::move(*v) : base::Document());
            results.push_back(base::Document(std::move(o)));
        }
        return handler::ok_reply(base::Document(std::move(results)));
    }
    if (format == WireFormat::Json) {
        // The replies are already JSON text, so they are joined with commas without parsing. An
        // empty command list gives {"ok":true,"data":[]}.
        out += "{\"ok\":true,\"data\":[";
        bool first = true;
        for (auto& item : items) {
            std::string r = handle_request(std::move(item), ctx, state, doc_tx);
            protocol::set_reply_format(format);
            if (!first) out += ',';
            first = false;
            out += r;
        }
        out += "]}";
        return out;
    }
    // This is a MessagePack map of two entries, "ok" with true and "data" with the array that
    // follows. The literal is split before "data" because d and a are hex digits and would
    // otherwise be read as part of the \xa4 escape.
    out += "\x82\xa2ok\xc3\xa4" "data";
    // MessagePack has three array headers by length: 3 items give the single byte 0x93, 300 items
    // give dc 01 2c, and from 65536 items a four-byte count is used. The count is written up
    // front, so the loop must append exactly one value per item.
    size_t n = items.size();
    if (n < 16) out.push_back(static_cast<char>(0x90 | n));
    else if (n < 65536) { out.push_back(static_cast<char>(0xdc)); wire::put_be(out, n, 2); }
    else { out.push_back(static_cast<char>(0xdd)); wire::put_be(out, n, 4); }
    for (auto& item : items) {
        std::string r = handle_request(std::move(item), ctx, state, doc_tx);
        protocol::set_reply_format(format);
        // The first byte is enough to tell them apart, as a MessagePack map does not begin with
        // the byte for '{'.
        if (!r.empty() && r[0] == '{') {
            // hello answers in JSON text; inside a MessagePack pipeline it is re-encoded.
            auto parsed = base::parse_json(r);
            std::string enc;
            protocol::encode_msgpack_value(enc, parsed ? *parsed : base::Document());
            out += enc;
            continue;
        }
        out += r;
    }
    return out;
}

namespace {

enum class LoopEnd { Done };

// Change event as the watch sends it.
std::string change_frame(const ChangeEvent& e) {
    // Events are encoded as JSON whatever format the watch request came in.
    base::Object o;
    o.push_back_unchecked("event", base::Document("change"));
    o.push_back_unchecked("data", e.to_json());
    return protocol::encode_json(base::Document(std::move(o)));
}

// Tells the client how many events it missed; run_watch sends it just ahead of the next change
// event.
std::string overflow_frame(uint64_t dropped) {
    base::Object o;
    o.push_back_unchecked("event", base::Document("overflow"));
    o.push_back_unchecked("dropped", base::Document::unsigned_integer(dropped));
    return protocol::encode_json(base::Document(std::move(o)));
}

// Why the session may not watch (its account is gone or is no administrator), or nothing.
std::optional<std::string> watch_refusal(const ServerContext& ctx, ConnectionState& state) {
    // With authentication off nothing is refused. A non-empty result is the text for the client,
    // used both before the watch starts and while it runs.
    if (!ctx.auth_enabled) return std::nullopt;
    if (!session_account_current(ctx, state) || !state.authenticated) return std::string("authentication required");
    if (state.role != Role::Admin) return std::string("permission denied: watch requires Admin role");
    return std::nullopt;
}

// Serves a watch on a plain connection. Returns true when the watch ran (the connection ends),
// false when the request was refused and the loop goes on. The account is looked up again before
// every event and at every pass of the wait: a watch whose account is dropped, made anew under
// its name or demoted ends with the refusal as its last frame.
bool run_watch(base::Document& request, const ServerContext& ctx, ConnectionState& state, FrameStream& stream,
               int fd, const std::string& peer) {
    if (auto refusal = watch_refusal(ctx, state)) {
        (void)write_frame(stream, handler::error_reply(*refusal));
        return false;
    }
    // A collection that is not a string is treated like an absent one, and the subscription is
    // then made without a collection name.
    std::optional<std::string> collection;
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();
    std::optional<uint64_t> resume = fields::non_negative_integer(request.get("resume_after"));
    // With authentication on, the check above has already established the Admin role, so the
    // caller carries it; with authentication off an open caller is used.
    access::Caller caller = ctx.auth_enabled && state.role
                                ? access::Caller::with_role(access::Door::Native, state.user.value_or(""), *state.role,
                                                            std::string(role::stored_name(*state.role)))
                                : access::Caller::open(access::Door::Native);
    auto& engine = *ctx.default_engine;
    auto sub = access::NativeDocs::watch(caller, engine, collection, resume);
    if (!sub) {
        (void)write_frame(stream, handler::error_reply(sub.error()));
        return false;
    }
    // From here on the subscription exists, so each way out of the function has to call unwatch
    // with this id.
    uint64_t sub_id = sub->id;
    // Sent before the event loop starts, so the client sees this confirmation ahead of the first
    // event.
    if (auto w = write_frame(stream, handler::ok_reply(base::Document("watching"))); !w) {
        log_line(ctx, 3, peer, "write error to " + peer + ": " + w.error());
        access::NativeDocs::unwatch(engine, sub_id);
        return true;
    }
    // The reader gets its own descriptor for the same socket and closes it itself. It therefore
    // does not depend on when the connection's thread closes fd, or on that number being reused.
    int clone = ::dup(fd);
    if (clone < 0) {
        log_line(ctx, 3, peer, "stream clone error for " + peer + ": " + std::strerror(errno));
        access::NativeDocs::unwatch(engine, sub_id);
        return true;
    }
    // Frame bodies from the reader; nothing marks the end of the reader.
    auto frames = std::make_shared<base::Channel<std::optional<std::string>>>();
    // The thread is detached and may outlive this function, so it captures the descriptor and the
    // shared channel by value and must not touch the stream, the state or other locals.
    std::thread([clone, frames] {
        PlainStream s(clone);
        for (;;) {
            auto f = read_frame(s);
            if (!f) {
                // A failed read, whether end of stream, timeout or error, is passed on as nullopt,
                // and the watch loop ends on it.
                frames->send(std::nullopt);
                break;
            }
            if (!frames->send(std::optional<std::string>(std::move(*f)))) break;
        }
        ::close(clone);
    }).detach();

    // One pass waits up to 50 ms for an event, checks the account, writes the event if there is
    // one, then takes at most one client frame. The short wait bounds how long a client frame or a
    // lost account goes unnoticed while no events arrive.
    for (;;) {
        auto ev = sub->receiver.recv_for(std::chrono::milliseconds(50));
        // Placed between receiving and writing, so an event already taken from the queue is not
        // sent once the account has lost its right to watch.
        if (auto refusal = watch_refusal(ctx, state)) {
            (void)write_frame(stream, handler::error_reply("watch ended: " + *refusal));
            break;
        }
        if (ev) {
            // Exchange reads and zeroes the counter in one step, so a drop is reported once and
            // none is lost in between. If it held 3, the client gets an overflow frame with 3
            // before this event, and no such frame next time unless more were dropped.
            uint64_t dropped = sub->superseded ? sub->superseded->exchange(0) : 0;
            if (dropped != 0) {
                if (auto w = write_frame(stream, overflow_frame(dropped)); !w) {
                    log_line(ctx, 3, peer, "watch write error to " + peer + ": " + w.error());
                    break;
                }
            }
            if (auto w = write_frame(stream, change_frame(*ev)); !w) {
                log_line(ctx, 3, peer, "watch write error to " + peer + ": " + w.error());
                break;
            }
        } else if (sub->receiver.disconnected()) {
            break;
        }
        // There are two levels: an empty outer optional means that no frame is waiting, and an
        // empty inner one is the reader's end mark.
        auto f = frames->try_recv();
        if (!f) {
            if (frames->finished()) break;
            continue;
        }
        if (!*f) break;
        // Client frames are parsed as JSON here. One that is not an unwatch command is dropped
        // without a reply, and the watch goes on.
        auto doc = base::parse_json(**f);
        if (doc && doc->is_object()) {
            const auto* cmd = doc->get("cmd");
            if (cmd && cmd->is_string() && handler::command_table::op_of(cmd->as_string()) == handler::Op::Unwatch) {
                // The subscription is removed first, then the confirmation goes out as the last
                // frame before the socket is shut down.
                access::NativeDocs::unwatch(engine, sub_id);
                (void)write_frame(stream, handler::ok_reply(base::Document("unwatched")));
                // Closing the channel makes the reader's next send fail, and the shutdown wakes it
                // if it is blocked in recv. Shutdown acts on the socket itself, so it reaches the
                // reader's duplicate descriptor as well.
                frames->close();
                ::shutdown(fd, SHUT_RDWR);
                return true;
            }
        }
    }
    access::NativeDocs::unwatch(engine, sub_id);
    frames->close();
    // Wakes the reader so the socket really closes with the connection.
    ::shutdown(fd, SHUT_RDWR);
    return true;
}

}  // namespace

// Runs once per connection, after the loop, and covers both kinds of transaction: the document one
// in the slot and the SQL one in state.
void cleanup(const ServerContext& ctx, ConnectionState& state, DocTxSlot& doc_tx) {
    if (doc_tx) {
        // A recorded tx_db takes precedence over current_db, so the rollback goes to the
        // transaction's database even if the session's current one differs.
        const std::string& db = state.tx_db ? *state.tx_db : state.current_db;
        if (ctx.manager) {
            // The connection's own transaction, rolled back for the caller that opened it.
            auto caller = db_admin::directory_caller(state.role, state.user, ctx.auth_enabled);
            if (auto engine = access::open_database(caller, *ctx.manager, db))
                access::NativeDocs::abandon_transaction(**engine, *doc_tx);
        }
        // The slot is cleared even when there is no manager or the database could not be opened.
        doc_tx.reset();
    }
    // The open SQL transaction is rolled back and the connection's prepared statements freed.
    sql_bridge::connection_closed(state.session_id, state.tx_db ? state.tx_db : std::optional<std::string>(state.current_db),
                                  state.sql_tx);
}

namespace {

// Session state and transaction slot live on this stack frame, so they belong to one connection.
// The loop is left by break, not return, so that cleanup runs on each of those paths.
void connection_loop(FrameStream& stream, int fd, bool tls, const ServerContext& ctx, const std::string& peer) {
    ConnectionState state = ConnectionState::initial(ctx.auth_enabled);
    state.peer = peer;
    DocTxSlot doc_tx;
    for (;;) {
        auto frame = read_frame(stream);
        if (!frame) {
            // Timeouts and errors are logged; an ordinary end of stream ends the loop without a
            // line here.
            if (frame.error().kind == FrameReadError::TimedOut) log_line(ctx, 4, peer, "idle timeout for " + peer + ", disconnecting");
            else if (frame.error().kind == FrameReadError::Other)
                log_line(ctx, 3, peer, "read error from " + peer + ": " + frame.error().message);
            break;
        }
        auto decoded = protocol::decode_request(*frame);
        // The raw bytes are released before the command runs, so a large request is not held both
        // raw and decoded. Clearing alone would keep the capacity, hence the shrink. The decoded
        // request must not point into the frame.
        frame->clear();
        frame->shrink_to_fit();
        if (!decoded) {
            // The request's format is not known when decoding fails, so this error is written as
            // JSON. The frame was read in full, so the stream stands at the next one and the loop
            // can go on.
            base::Object o;
            o.push_back_unchecked("ok", base::Document(false));
            o.push_back_unchecked("error", base::Document(decoded.error()));
            (void)write_frame(stream, protocol::encode_json(base::Document(std::move(o))));
            continue;
        }
        protocol::set_reply_format(decoded->format);
        base::Document& req = decoded->request;
        // This view points into req, so it must not be used after req is moved into
        // handle_request; the op is worked out from it before that.
        std::string_view cmd;
        if (req.is_object())
            if (const auto* c = req.get("cmd"); c && c->is_string()) cmd = c->as_string();
        const handler::Op op = handler::command_table::op_of(cmd);
        std::string reply;
        if (op == handler::Op::Watch) {
            // run_watch reads the client's frames through a PlainStream on the bare descriptor,
            // which on a TLS connection would deliver encrypted records.
            if (tls) {
                (void)write_frame(stream, handler::error_reply("watch is not supported over TLS connections"));
                continue;
            }
            // True means that the watch has used up the connection; false means that it was
            // refused with a reply already sent, so the next frame is read.
            if (run_watch(req, ctx, state, stream, fd, peer)) break;
            continue;
        }
        if (op == handler::Op::Pipeline) reply = run_pipeline(req, ctx, state, doc_tx);
        else reply = handle_request(std::move(req), ctx, state, doc_tx);
        if (auto w = write_frame(stream, reply); !w) {
            log_line(ctx, 3, peer, "write error to " + peer + ": " + w.error());
            break;
        }
    }
    cleanup(ctx, state, doc_tx);
}

}  // namespace

// Takes over the handed descriptor and closes it on the way out. An idle timeout of zero or less
// sets no receive timeout, so reads then wait without limit.
void serve_connection(ConnectionHandoff h) {
    int fd = h.fd;
    if (h.idle_timeout.count() > 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(h.idle_timeout.count());
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Switches off Nagle's algorithm, so small replies are sent without waiting for earlier data
    // to be acknowledged.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string peer = peer_text(fd);
    log_line(*h.context, 6, peer, "client connected: " + peer);
    base::run_guarded("connection handler", [&] {
        if (h.tls) {
            SSL* ssl = SSL_new(h.tls->context());
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
                log_line(*h.context, 3, peer, "TLS handshake error for " + peer + ": " + openssl_error_text());
                if (ssl) SSL_free(ssl);
                ::close(fd);
                // Marks the socket as closed for the code after the guarded block, which would
                // otherwise close the same number again, by then possibly another connection's.
                fd = -1;
                return;
            }
            // The handshake is not run here: OpenSSL performs it inside the first SSL_read, so a
            // client that fails it shows up as a read error in connection_loop.
            SSL_set_accept_state(ssl);
            TlsStream stream(ssl);
            connection_loop(stream, fd, true, *h.context, peer);
            // Sends close_notify while the socket is still open. SSL_free does not close a
            // descriptor given through SSL_set_fd, so the close below is still needed.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        } else {
            PlainStream stream(fd);
            connection_loop(stream, fd, false, *h.context, peer);
        }
    });
    if (fd < 0) return;
    ::close(fd);
    log_line(*h.context, 6, peer, "client disconnected: " + peer);
}

}  // namespace tavri::server
