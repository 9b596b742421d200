/*
 * Serves AMQP clients, one detached thread each: accept_loop takes a socket, and Connection runs
 * the handshake, the main loop and the tear-down on it. Frames read through Socket go to dispatch,
 * on_header or on_body; a publish is gathered across those three, placed in pending_, and handed
 * to the shared broker in batches by flush_publishes. Messages travel the other way through
 * write_deliveries and, when they need acknowledging, stay in their channel's unacked map until
 * settled or put back. Channel faults are answered with a channel close and the connection lives
 * on, while a thrown TearDown ends it. The broker knows a connection by its id and holds state
 * under it until tear_down releases it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "base/thread.h"
#include "server/src/amqp/amqp_queue.h"
#include "server/src/auth/login_throttle.h"
#include "server/src/amqp/amqp_wire.h"
#include "server/src/amqp/broker.h"
#include "base/utf8.h"
#include "server/src/common/peer_address.h"
#include "http/src/response.h"

namespace tavri::amqp {

namespace {

using Clock = std::chrono::steady_clock;
using amqp_queue::AmqpMessage;
using amqp_queue::AmqpReplyError;
using amqp_queue::broker;
using namespace amqp_wire;

// Atomic because connection threads draw from it at the same time. Ids start at 1 and are the key
// for calls into the broker.
std::atomic<uint64_t> g_connection_ids{0};
std::atomic<uint64_t> g_consumer_tags{0};

// Joins text and newline first so that a line is one fwrite, which keeps lines from different
// connection threads from mixing.
void log_line(const std::string& s) {
    std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The size test has to come first
// because it reads a.size() bytes from both sides.
bool same_bytes(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Frame {
    uint8_t type = 0;
    uint16_t channel = 0;
    std::string payload;
};

// Buffered reading with deadlines and an optional wake descriptor; frames are read whole.
class Socket {
public:
    // Closed is an orderly end by the peer. Error covers failed system calls as well as frames
    // that are refused.
    enum class Status { Ok, Timeout, Closed, Error };
    explicit Socket(int fd) : fd_(fd) {}

    // Input already buffered is invisible to poll on the descriptor, so callers ask here before
    // waiting or deciding that the client has gone quiet.
    bool has_unread() const { return rpos_ < rbuf_.size(); }

    // Serves from the buffer and refills it when empty. The deadline is a point in time, so it
    // covers all refills together. After a failure the bytes taken so far are gone, so a read that
    // stopped midway cannot be resumed.
    Status read_exact(char* out, size_t n, Clock::time_point deadline) {
        size_t got = 0;
        while (got < n) {
            if (rpos_ == rbuf_.size()) {
                Status s = fill(deadline);
                if (s != Status::Ok) return s;
            }
            size_t take = std::min(n - got, rbuf_.size() - rpos_);
            std::memcpy(out + got, rbuf_.data() + rpos_, take);
            rpos_ += take;
            got += take;
        }
        return Status::Ok;
    }

    // The rest of a frame whose type byte has arrived; `err` names a refusal.
    Status read_frame_rest(Frame& f, uint32_t max, Clock::time_point deadline, std::string& err) {
        // Two bytes of channel and four of payload size, both big-endian; the type byte was taken
        // by the caller.
        char hdr[6];
        if (Status s = read_exact(hdr, 6, deadline); s != Status::Ok) return s;
        f.channel = static_cast<uint16_t>((static_cast<uint8_t>(hdr[0]) << 8) | static_cast<uint8_t>(hdr[1]));
        uint32_t size = (uint32_t{static_cast<uint8_t>(hdr[2])} << 24) | (uint32_t{static_cast<uint8_t>(hdr[3])} << 16) |
                        (uint32_t{static_cast<uint8_t>(hdr[4])} << 8) | static_cast<uint8_t>(hdr[5]);
        // Checked before the resize, so the size a peer announces cannot make this allocate more
        // than max. The comparison covers the payload alone, without the 8 bytes of framing.
        if (size > max) {
            err = "frame exceeds negotiated max";
            return Status::Error;
        }
        f.payload.resize(size);
        if (Status s = read_exact(f.payload.data(), size, deadline); s != Status::Ok) return s;
        char end = 0;
        if (Status s = read_exact(&end, 1, deadline); s != Status::Ok) return s;
        // A wrong end octet means the size did not match the data. Frame boundaries are lost from
        // there on, so the stream cannot be continued.
        if (static_cast<uint8_t>(end) != kFrameEnd) {
            err = "missing frame-end";
            return Status::Error;
        }
        return Status::Ok;
    }

    // Used during the handshake, where a frame must arrive by the deadline; the reason for a
    // refusal is dropped because the handshake simply ends.
    Status read_frame(Frame& f, uint32_t max, Clock::time_point deadline) {
        char t = 0;
        if (Status s = read_exact(&t, 1, deadline); s != Status::Ok) return s;
        f.type = static_cast<uint8_t>(t);
        std::string err;
        return read_frame_rest(f, max, deadline, err);
    }

    // Waits up to 50 ms for input (or a wake); no frame when nothing arrived. Without
    // `read_socket` only the wake descriptor is watched and no frame is read.
    Status poll_frame(Frame& f, uint32_t max, int wake_fd, bool& got, bool read_socket = true) {
        got = false;
        // Taken while publishes are held back. Without a wake descriptor poll gets zero entries
        // and is just a 50 ms pause, which keeps the main loop from spinning.
        if (!read_socket) {
            pollfd p{wake_fd, POLLIN, 0};
            int r = ::poll(&p, wake_fd >= 0 ? 1 : 0, 50);
            if (r < 0) return errno == EINTR ? Status::Ok : Status::Error;
            if (r > 0) {
                char buf[64];
                // Empties the wake descriptor so that old wakes do not end the next wait at once.
                // With 100 bytes waiting the reads return 64 and 36, and the short one ends the
                // loop. The descriptor is non-blocking, so a read on an empty one returns -1
                // rather than stalling.
                while (::read(wake_fd, buf, sizeof buf) == 64) {
                }
            }
            return Status::Ok;
        }
        // Skipped when input is buffered: poll would see an idle socket and delay a frame that is
        // already here.
        if (!has_unread()) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            int r = ::poll(p, wake_fd >= 0 ? 2 : 1, 50);
            if (r < 0) return errno == EINTR ? Status::Ok : Status::Error;
            if (wake_fd >= 0 && (p[1].revents & POLLIN)) {
                char buf[64];
                while (::read(wake_fd, buf, sizeof buf) == 64) {
                }
            }
            // Hangups and errors go on to the read below, which turns them into a status. A wake
            // alone returns without a frame, so the main loop can write deliveries.
            if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) return Status::Ok;
        }
        char t = 0;
        Status s = read_exact(&t, 1, Clock::now() + std::chrono::seconds(5));
        // No byte of the frame was consumed yet, so this is harmless and the next turn tries
        // again.
        if (s == Status::Timeout) return Status::Ok;
        if (s != Status::Ok) return s;
        f.type = static_cast<uint8_t>(t);
        std::string err;
        s = read_frame_rest(f, max, Clock::now() + std::chrono::seconds(5), err);
        // Here the type byte is already gone. Trying again would take the middle of a frame for
        // its start, so a timeout becomes an error.
        if (s != Status::Ok) return s == Status::Timeout ? Status::Error : s;
        got = true;
        return Status::Ok;
    }

    std::string& out() { return wbuf_; }

    // Sends everything buffered; the buffer is emptied either way (a failed send ends the session).
    bool flush() {
        bool ok = http::send_all(fd_, wbuf_);
        wbuf_.clear();
        return ok;
    }

private:
    // Called with the buffer fully consumed, so overwriting it loses nothing. Failures clear it,
    // because its resized contents would otherwise look like 64 KiB of unread input.
    Status fill(Clock::time_point deadline) {
        rbuf_.resize(64 * 1024);
        rpos_ = 0;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is worked out again on each pass, so interrupted waits do not
            // extend the deadline. A deadline already past gives 0, which still picks up input
            // that is waiting.
            int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return rbuf_.clear(), Status::Error;
            if (r == 0) return rbuf_.clear(), Status::Timeout;
            ssize_t n = ::recv(fd_, rbuf_.data(), rbuf_.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A result of 0 is the peer closing its side; the comma expression clears the buffer
            // before the status is returned.
            if (n <= 0) return rbuf_.clear(), n == 0 ? Status::Closed : Status::Error;
            rbuf_.resize(static_cast<size_t>(n));
            return Status::Ok;
        }
    }

    int fd_;
    std::string rbuf_;
    size_t rpos_ = 0;
    std::string wbuf_;
};

// A publish under construction, from its method frame to its last body byte. An empty `properties`
// means that the content header has not come yet, which on_body relies on.
struct PendingPublish {
    std::string exchange;
    std::string routing_key;
    std::string body;
    std::optional<std::string> properties;
    uint64_t body_size = 0;
    bool has_delivery_mode = false;
    uint8_t delivery_mode = 0;
    std::optional<uint64_t> expiration;
    bool mandatory = false;
};

// A delivered message that still awaits its acknowledgement. `counts` is true for consumer
// deliveries, which occupy a prefetch slot, and false for messages fetched with basic.get.
struct Unacked {
    AmqpMessage message;
    std::string queue;
    bool counts = false;
};

// Delivery tags and confirm numbers count up from 1 separately for each channel. `unacked` is
// ordered by tag, which settling "up to this tag" and putting messages back in order both need.
// `closing` means that our close was sent and the client's close-ok is still due.
struct Channel {
    std::vector<std::string> consumer_tags;
    std::optional<PendingPublish> pending;
    uint64_t publish_seq = 0;
    uint64_t delivery_tags = 0;
    std::map<uint64_t, Unacked> unacked;
    bool confirm = false;
    bool closing = false;
};

// What basic.return has to send back. It is copied ahead of routing because the body is moved into
// the broker.
struct ReturnCopy {
    std::string properties, body, exchange, routing_key;
};

// A resolved publish waiting in pending_, with what is needed to answer it later. The channel is
// stored by number, since it may be closed before the batch is routed.
struct PublishEntry {
    bool confirm = false;
    uint64_t seq = 0;
    amqp_queue::RoutedPublish routed;
    std::optional<ReturnCopy> ret;
    uint16_t channel = 0;
};

// A failure that ends the connection.
struct TearDown {};

// Publishes a connection keeps unconfirmed while a target queue is at its ready limit; past
// this many it stops reading its socket, so the publisher's own TCP window holds it back.
constexpr size_t kMaxHeldPublishes = 4096;

// Runs on a single thread from start to finish, so its members need no lock; what threads share is
// reached through broker().
class Connection {
public:
    // Keeps a reference to the options, so they must outlive the connection.
    Connection(int fd, const ConnectionOptions& opts) : sock_(fd), fd_(fd), opts_(opts) {}
    void run();

private:
    bool handshake();
    void main_loop();
    void tear_down();
    // The flush sends everything buffered so far, not just this method, in the order it was
    // written.
    void send_method(uint16_t channel, const std::string& payload) {
        write_frame(sock_.out(), 1, channel, payload);
        if (!sock_.flush()) throw TearDown{};
    }
    void dispatch(uint16_t ch, uint16_t cls, uint16_t mth, ArgCursor& args);
    void close_channel_with_error(uint16_t ch, const AmqpReplyError& err, uint16_t cls, uint16_t mth);
    void release_channel_state(uint16_t ch, Channel& c);
    void requeue_unacked(Channel& c);
    void on_header(const Frame& f);
    void on_body(const Frame& f);
    void complete_publish(uint16_t ch);
    // Routes the gathered publishes, unless one of their queues is full (`force`: regardless).
    void flush_publishes(bool force = false);
    void write_deliveries();
    void settle(uint16_t ch, uint64_t tag, bool multiple, std::optional<bool> requeue);
    // Also returns channels that are closing, so callers that write to the client must test
    // `closing` too. The pointer stays valid while other channels come and go, but not once this
    // one is erased.
    Channel* open_channel(uint16_t ch) {
        auto it = channels_.find(ch);
        return it == channels_.end() ? nullptr : &it->second;
    }
    // Turns arguments that cannot be decoded into the end of the connection, since there is no
    // telling what the client meant.
    template <typename T>
    static T need(std::expected<T, WireError> v) {
        if (!v) throw TearDown{};
        return std::move(*v);
    }
    static void need(std::expected<void, WireError> v) {
        if (!v) throw TearDown{};
    }

    Socket sock_;
    int fd_;
    const ConnectionOptions& opts_;
    uint64_t id_ = 0;
    std::string peer_;
    uint32_t frame_max_ = 131072;
    uint16_t heartbeat_ = 0;
    std::map<uint16_t, Channel> channels_;
    std::vector<PublishEntry> pending_;
    bool held_ = false;  // pending_ waits for room in a queue
    // Moved on by deliveries and heartbeats but not by method replies, so a heartbeat may go out
    // although a reply was sent just before.
    Clock::time_point last_send_;
    // Stays -1 if the socket pair could not be made. Deliveries then wait for the 50 ms poll to
    // run out instead of being woken.
    int wake_fd_ = -1;
};

// Exchanges protocol header, start, start-ok, tune, tune-ok, open and open-ok, in that order. When
// this returns false, run() leaves without tear_down, so nothing may be registered with the broker
// before the last step.
bool Connection::handshake() {
    // A function rather than a value: each read gets 10 fresh seconds.
    auto deadline = [] { return Clock::now() + std::chrono::seconds(10); };
    char header[8];
    if (sock_.read_exact(header, 8, deadline()) != Socket::Status::Ok) return false;
    // As the protocol asks, a client speaking another version is sent the supported header before
    // the socket closes.
    if (std::string_view(header, 8) != kProtocolHeader) {
        sock_.out().append(kProtocolHeader);
        (void)sock_.flush();
        return false;
    }
    write_frame(sock_.out(), 1, 0, connection_start());
    if (!sock_.flush()) return false;

    Frame f;
    if (sock_.read_frame(f, 131072, deadline()) != Socket::Status::Ok || f.type != 1) return false;
    ArgCursor c{f.payload, 0};
    // Expects start-ok (10.11). `||` evaluates left to right, so the class id is read first, and a
    // payload that is too short yields 0 and fails the comparison.
    if (read_u16(c).value_or(0) != 10 || read_u16(c).value_or(0) != 11) return false;
    if (!skip_table(c)) return false;
    (void)read_short_string(c).value_or("");
    // The mechanism name before this is read past without being compared; the response is always
    // split as PLAIN.
    std::string response = read_long_string(c).value_or("");
    std::string user, password;
    // A PLAIN response is an optional identity, NUL, user, NUL, password. For NUL guest NUL pw,
    // nul1 is 0 and nul2 is 6, so the user is the 5 bytes from 1 and the password starts at 7.
    // Without any NUL both stay empty.
    size_t nul1 = response.find('\0');
    if (nul1 != std::string::npos) {
        size_t nul2 = response.find('\0', nul1 + 1);
        if (nul2 == std::string::npos) {
            user = base::lossy_utf8(std::string_view(response).substr(nul1 + 1));
        } else {
            user = base::lossy_utf8(std::string_view(response).substr(nul1 + 1, nul2 - nul1 - 1));
            size_t nul3 = response.find('\0', nul2 + 1);
            password = base::lossy_utf8(std::string_view(response).substr(
                nul2 + 1, nul3 == std::string::npos ? std::string::npos : nul3 - nul2 - 1));
        }
    }
    // The connection has a thread of its own, so a held-off attempt waits for its turn.
    bool throttled = opts_.credentials() && !server::auth::wait_for_login_turn(peer_, user);
    // The single & runs both comparisons, so the time taken does not show whether the user or the
    // password was wrong. credentials() is tested first because the options are dereferenced here;
    // without configured credentials no login is refused.
    bool refused = throttled || (opts_.credentials() && !(same_bytes(user, *opts_.user) & same_bytes(password, *opts_.password)));
    if (opts_.credentials() && !refused) server::auth::clear_failed_logins_from(peer_, user);
    if (refused) {
        // An attempt that never got its turn was not checked against the password, so it is not
        // counted as a failed one.
        if (!throttled) server::auth::pause_after_failed_login_from(peer_, user);
        // Connection close (10.50) with code 403; the two zeros stand where the class and method
        // at fault would go, as none applies.
        std::string m = begin_method(10, 50);
        put_u16(m, 403);
        put_short_string(m, throttled ? "ACCESS_REFUSED - " + std::string(server::auth::kLoginThrottled)
                                      : std::string("ACCESS_REFUSED - PLAIN login refused"));
        put_u16(m, 0);
        put_u16(m, 0);
        write_frame(sock_.out(), 1, 0, m);
        (void)sock_.flush();
        return false;
    }

    // Proposes at most 2047 channels, frames of 131072 bytes and a heartbeat of 60 seconds.
    std::string tune = begin_method(10, 30);
    put_u16(tune, 2047);
    put_u32(tune, 131072);
    put_u16(tune, 60);
    write_frame(sock_.out(), 1, 0, tune);
    if (!sock_.flush()) return false;
    if (sock_.read_frame(f, 131072, deadline()) != Socket::Status::Ok || f.type != 1) return false;
    c = ArgCursor{f.payload, 0};
    if (read_u16(c).value_or(0) != 10 || read_u16(c).value_or(0) != 31) return false;
    (void)read_u16(c);
    auto fm = read_u32(c);
    // The client may lower the frame size but not raise it: 4096 is taken as it is, while 0, which
    // means no limit, and a missing value both become 131072.
    frame_max_ = !fm || *fm == 0 || *fm >= 131072 ? 131072 : *fm;
    // The client has the last word on the heartbeat; 0 turns it off in main_loop.
    heartbeat_ = read_u16(c).value_or(0);
    if (sock_.read_frame(f, frame_max_, deadline()) != Socket::Status::Ok || f.type != 1) return false;
    c = ArgCursor{f.payload, 0};
    if (read_u16(c).value_or(0) != 10 || read_u16(c).value_or(0) != 40) return false;
    std::string ok = begin_method(10, 41);
    put_short_string(ok, "");
    write_frame(sock_.out(), 1, 0, ok);
    if (!sock_.flush()) return false;
    if (opts_.log_commands)
        log_line("[amqp] open conn=" + std::to_string(id_) + " peer=" + peer_ + " frame_max=" +
                 std::to_string(frame_max_) + " heartbeat=" + std::to_string(heartbeat_));
    last_send_ = Clock::now();
    int pair[2];
    // The broker gets one end to signal new deliveries and poll_frame watches the other. Both are
    // non-blocking, which the draining loops need in order to stop. Failure is tolerated, because
    // the main loop also looks for deliveries without being woken.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0) {
        wake_fd_ = pair[0];
        broker().register_wake_fd(id_, pair[1]);
    }
    return true;
}

// Clearing the map lets this run twice on one channel, as happens when a channel closed by an
// error is still listed at tear-down. Prefetch slots are not touched here; both callers go on to
// release the channel or the whole connection in the broker.
void Connection::requeue_unacked(Channel& c) {
    // Put back from the highest tag down: each requeue goes to the head of its queue, so the
    // queue then holds them in their original order.
    for (auto it = c.unacked.rbegin(); it != c.unacked.rend(); ++it) broker().requeue(it->second.queue, std::move(it->second.message));
    c.unacked.clear();
}

// Leaves the Channel object in the map; the caller then erases it or marks it as closing.
void Connection::release_channel_state(uint16_t ch, Channel& c) {
    requeue_unacked(c);
    for (const auto& tag : c.consumer_tags) broker().cancel_consumer(id_, tag);
    c.consumer_tags.clear();
    broker().release_channel(id_, ch);
}

// State is released before anything is sent, because send_method may throw. The entry stays,
// marked as closing, so that frames already on their way are ignored until close-ok arrives. `cls`
// and `mth` tell the client which method failed. The close is also sent for a channel number that
// was never opened.
void Connection::close_channel_with_error(uint16_t ch, const AmqpReplyError& err, uint16_t cls, uint16_t mth) {
    if (Channel* c = open_channel(ch)) {
        release_channel_state(ch, *c);
        c->closing = true;
        c->pending.reset();
    }
    std::string m = begin_method(20, 40);
    put_u16(m, err.reply_code);
    put_short_string(m, err.reply_text);
    put_u16(m, cls);
    put_u16(m, mth);
    send_method(ch, m);
}

// Needs a pending publish whose content is complete. It resolves the targets and queues the entry;
// storing and confirming are left to flush_publishes.
void Connection::complete_publish(uint16_t ch) {
    Channel& c = channels_[ch];
    PendingPublish p = std::move(*c.pending);
    c.pending.reset();
    std::optional<ReturnCopy> ret;
    // Has to come before the body is moved out below. Only mandatory publishes pay for the copy.
    if (p.mandatory) ret = ReturnCopy{p.properties.value_or(""), p.body, p.exchange, p.routing_key};
    auto rp = broker().resolve_routes(p.exchange, p.routing_key, p.properties.value_or(""), std::move(p.body),
                                      p.has_delivery_mode, p.delivery_mode, true);
    if (!rp) {
        // Earlier publishes go first: once the channel is closing, flush_publishes skips its
        // confirms and returns.
        flush_publishes();
        close_channel_with_error(ch, rp.error(), 60, 40);
        return;
    }
    rp->expiration = p.expiration;
    PublishEntry e;
    if (c.confirm) {
        e.confirm = true;
        // Numbered after routing was resolved, so a refused publish uses up no confirm number.
        e.seq = ++c.publish_seq;
    }
    e.routed = std::move(*rp);
    e.ret = std::move(ret);
    e.channel = ch;
    pending_.push_back(std::move(e));
}

// Hands the whole batch to the broker, then answers entry by entry: a return for an unroutable
// mandatory publish, then an ack or nack in confirm mode. Without `force`, one full target queue
// holds back the entire batch, which keeps publishes in the order they were sent.
void Connection::flush_publishes(bool force) {
    if (pending_.empty()) return;
    if (!force) {
        // Flow control at the ready limit: nothing is dropped; the publishes wait here,
        // unconfirmed, and are tried again as the connection's loop comes round.
        std::vector<std::string> names;
        for (const auto& e : pending_)
            for (const auto& t : e.routed.targets) names.push_back(t.queue);
        held_ = !broker().has_room(names);
        if (held_) return;
    }
    held_ = false;
    // Emptied before publishing, so if the send below throws, the forced flush in tear_down does
    // not publish the same messages again.
    auto entries = std::move(pending_);
    pending_.clear();
    std::vector<amqp_queue::RoutedPublish> routed;
    routed.reserve(entries.size());
    for (auto& e : entries) routed.push_back(std::move(e.routed));
    auto outcomes = broker().publish_batch(std::move(routed));
    bool wrote = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The messages are with the broker by now whatever state the channel is in; a closed or
        // closing one just gets no answer.
        Channel* c = open_channel(e.channel);
        if (!c || c->closing) continue;
        // Stored but routed to no queue, and sent as mandatory. The return is written before the
        // ack, which is the order the protocol requires.
        if (outcomes[i].stored && outcomes[i].routed == 0 && e.ret) {
            std::string m = begin_method(60, 50);
            put_u16(m, 312);
            put_short_string(m, "NO_ROUTE");
            put_short_string(m, e.ret->exchange);
            put_short_string(m, e.ret->routing_key);
            write_content(sock_.out(), e.channel, m, e.ret->properties, e.ret->body, frame_max_);
            wrote = true;
        }
        if (e.confirm) {
            // A publish whose stored copies could not be written is refused, not confirmed.
            std::string m = begin_method(60, outcomes[i].stored ? 80 : 120);
            put_u64(m, e.seq);
            // The zero octet leaves the multiple bit unset, so each publish is confirmed by
            // itself.
            put_octet(m, 0);
            write_frame(sock_.out(), 1, e.channel, m);
            wrote = true;
        }
    }
    if (wrote && !sock_.flush()) throw TearDown{};
}

// Takes what the broker has set aside for this connection and writes it all with one flush at the
// end.
void Connection::write_deliveries() {
    auto list = broker().take_deliveries(id_);
    bool wrote = false;
    for (size_t i = 0; i < list.size(); ++i) {
        auto& d = list[i];
        Channel* c = open_channel(d.channel);
        // The channel went away after the broker picked the message. It goes back to its queue,
        // and the prefetch slot is freed because no acknowledgement will ever do so.
        if (!c || c->closing) {
            broker().requeue(d.queue, std::move(d.message));
            if (!d.no_ack) broker().release_prefetch_slot(id_, d.channel);
            continue;
        }
        uint64_t tag = ++c->delivery_tags;
        std::string m = begin_method(60, 60);
        put_short_string(m, d.consumer_tag);
        put_u64(m, tag);
        put_octet(m, d.message.redelivered ? 1 : 0);
        put_short_string(m, d.message.exchange);
        put_short_string(m, d.message.routing_key);
        write_content(sock_.out(), d.channel, m, d.message.properties, d.message.body, frame_max_);
        wrote = true;
        // Recorded after write_content has read the message, since this moves it away, and before
        // the flush, so a failed send still finds it in the map. With no_ack it is forgotten as
        // soon as it is written.
        if (!d.no_ack) c->unacked[tag] = Unacked{std::move(d.message), d.queue, true};
    }
    if (wrote) {
        if (!sock_.flush()) throw TearDown{};  // the unacknowledged ones go back in tear_down
        last_send_ = Clock::now();
    }
}

// Shared by ack, reject and nack. `requeue` is empty for an ack, and an ack and a reject without
// requeue end the same way: the message is dropped. With tags 1, 2, 3 and 5 open, tag 3 with
// `multiple` takes 1 to 3 and leaves 5. A tag that is not open changes nothing and raises no
// error.
void Connection::settle(uint16_t ch, uint64_t tag, bool multiple, std::optional<bool> requeue) {
    Channel* c = open_channel(ch);
    if (!c) return;
    std::vector<std::pair<uint64_t, Unacked>> taken;
    if (multiple) {
        for (auto it = c->unacked.begin(); it != c->unacked.end() && it->first <= tag;) {
            taken.emplace_back(it->first, std::move(it->second));
            it = c->unacked.erase(it);
        }
    } else if (auto it = c->unacked.find(tag); it != c->unacked.end()) {
        taken.emplace_back(it->first, std::move(it->second));
        c->unacked.erase(it);
    }
    bool put_back = requeue.value_or(false);
    if (put_back) std::reverse(taken.begin(), taken.end());  // keeps their order at the head
    // Sequence numbers of messages that were persisted, gathered so that the broker settles them
    // in a single call.
    std::vector<uint64_t> stored;
    for (auto& [t, u] : taken) {
        if (put_back)
            broker().requeue(u.queue, std::move(u.message));
        else if (u.message.persisted_seq)
            stored.push_back(*u.message.persisted_seq);
        // Messages from basic.get never took a slot, so freeing one for them would let too many
        // deliveries through.
        if (u.counts) broker().release_prefetch_slot(id_, ch);
    }
    broker().settle_many(stored);
}

// Carries out one method, with the cursor standing just after the two ids. main_loop keeps class
// 10 and closing channels away from here. Refusals by the broker close the channel, and arguments
// that cannot be read throw.
void Connection::dispatch(uint16_t ch, uint16_t cls, uint16_t mth, ArgCursor& a) {
    auto reply = [&](uint16_t k, uint16_t m) { send_method(ch, begin_method(k, m)); };
    // Packs both ids into one switch key: 50.10 becomes (50 << 16) | 10. The shift keeps pairs
    // from colliding, as both parts are 16 bits wide.
    uint32_t method = (uint32_t{cls} << 16) | mth;
    switch (method) {
        case (20u << 16) | 10:
            channels_[ch] = Channel{};
            {
                std::string m = begin_method(20, 11);
                // Open-ok carries one reserved long string, sent empty.
                put_long_string(m, "");
                send_method(ch, m);
            }
            return;
        case (20u << 16) | 40:
            // Close-ok goes out even for a channel that is not open, so the client is not left
            // waiting.
            if (auto it = channels_.find(ch); it != channels_.end()) {
                release_channel_state(ch, it->second);
                channels_.erase(it);
            }
            reply(20, 41);
            return;
        case (40u << 16) | 10: {
            need(skip_reserved(a));
            // Variables in one declaration are initialised left to right, so they read the wire in
            // the order they are written; the multi-name declarations below count on this too.
            std::string name = need(read_short_string(a)), type = need(read_short_string(a));
            uint8_t bits = need(read_bits(a));
            // Bits from the lowest up: passive, durable, auto-delete, internal, no-wait. The
            // arguments table after them is left unread, which is fine because the cursor covers
            // this frame alone.
            if (auto r = broker().declare_exchange(name, type, bits & 0x02, bits & 0x01); !r)
                return close_channel_with_error(ch, r.error(), 40, 10);
            if (!(bits & 0x10)) reply(40, 11);
            return;
        }
        case (50u << 16) | 10: {
            need(skip_reserved(a));
            std::string name = need(read_short_string(a));
            uint8_t bits = need(read_bits(a));
            auto table = need(read_table(a));
            // A passive declare only asserts that the queue exists; its arguments say nothing.
            amqp_queue::QueueArgs args;
            if (!(bits & 0x01)) {
                auto parsed = amqp_queue::parse_queue_args(table, name);
                if (!parsed) return close_channel_with_error(ch, parsed.error(), 50, 10);
                args = *parsed;
            }
            // Bits from the lowest up: passive, durable, exclusive, auto-delete, no-wait. The
            // connection id is passed along with the exclusive flag.
            auto r = broker().declare_queue(name, bits & 0x02, bits & 0x04, bits & 0x08, bits & 0x01, id_, args);
            if (!r) return close_channel_with_error(ch, r.error(), 50, 10);
            if (!(bits & 0x10)) {
                std::string m = begin_method(50, 11);
                // The name comes from the broker's result rather than from the request.
                put_short_string(m, r->name);
                put_u32(m, r->message_count);
                put_u32(m, r->consumer_count);
                send_method(ch, m);
            }
            return;
        }
        case (50u << 16) | 20: {
            need(skip_reserved(a));
            std::string q = need(read_short_string(a)), x = need(read_short_string(a)), k = need(read_short_string(a));
            uint8_t bits = need(read_bits(a));
            if (auto r = broker().bind_queue(q, x, k, id_); !r) return close_channel_with_error(ch, r.error(), 50, 20);
            if (!(bits & 0x01)) reply(50, 21);
            return;
        }
        // Prefetch size and the global flag are read past; just the count is used, and it applies
        // to this channel.
        case (60u << 16) | 10: {
            (void)need(read_u32(a));
            uint16_t count = need(read_u16(a));
            (void)need(read_bits(a));
            broker().set_prefetch(id_, ch, count);
            reply(60, 11);
            return;
        }
        case (60u << 16) | 20: {
            need(skip_reserved(a));
            std::string q = need(read_short_string(a)), tag = need(read_short_string(a));
            uint8_t bits = need(read_bits(a));
            Channel* c = open_channel(ch);
            // Deliveries for a channel that was never opened would only circle back to the queue.
            if (!c) return close_channel_with_error(ch, AmqpReplyError{504, "CHANNEL_ERROR - channel is not open"}, 60, 20);
            // The client left the choice of a tag to the server: ctag-1, ctag-2 and so on, unique
            // among generated tags across connections.
            if (tag.empty()) tag = "ctag-" + std::to_string(++g_consumer_tags);
            if (auto r = broker().add_consumer(q, id_, ch, tag, bits & 0x02); !r)
                return close_channel_with_error(ch, r.error(), 60, 20);
            // Noted once the broker has accepted the consumer, so closing the channel cancels
            // exactly the consumers that were registered. The no-wait bit here is 0x08.
            c->consumer_tags.push_back(tag);
            if (!(bits & 0x08)) {
                std::string m = begin_method(60, 21);
                put_short_string(m, tag);
                send_method(ch, m);
            }
            return;
        }
        case (60u << 16) | 30: {
            std::string tag = need(read_short_string(a));
            uint8_t bits = need(read_bits(a));
            broker().cancel_consumer(id_, tag);
            // Messages this consumer already delivered stay in `unacked` and can still be
            // acknowledged.
            if (Channel* c = open_channel(ch)) std::erase(c->consumer_tags, tag);
            if (!(bits & 0x01)) {
                std::string m = begin_method(60, 31);
                put_short_string(m, tag);
                send_method(ch, m);
            }
            return;
        }
        // Just opens the publish; on_header and on_body fill it, and complete_publish finishes it.
        // There is no direct reply, since outcomes are reported through confirms and returns.
        case (60u << 16) | 40: {
            need(skip_reserved(a));
            std::string x = need(read_short_string(a)), k = need(read_short_string(a));
            uint8_t bits = need(read_bits(a));
            if (bits & 0x02)
                return close_channel_with_error(
                    ch, AmqpReplyError{540, "the `immediate` flag is not supported (RabbitMQ dropped it too)"}, 60, 40);
            if (Channel* c = open_channel(ch)) {
                PendingPublish p;
                p.exchange = std::move(x);
                p.routing_key = std::move(k);
                p.mandatory = bits & 0x01;
                c->pending = std::move(p);
            }
            return;
        }
        case (60u << 16) | 70: {
            need(skip_reserved(a));
            std::string q = need(read_short_string(a));
            bool no_ack = need(read_bits(a)) & 0x01;
            // Two layers of result: an error closes the channel, while an empty value means that
            // the queue had no message and is answered with get-empty (60.72).
            auto r = broker().basic_get(q, no_ack, id_);
            if (!r) return close_channel_with_error(ch, r.error(), 60, 70);
            if (!*r) {
                std::string m = begin_method(60, 72);
                put_short_string(m, "");
                return send_method(ch, m);
            }
            Channel& c = channels_[ch];
            uint64_t tag = ++c.delivery_tags;
            auto& msg = (*r)->message;
            std::string m = begin_method(60, 71);
            put_u64(m, tag);
            put_octet(m, msg.redelivered ? 1 : 0);
            put_short_string(m, msg.exchange);
            put_short_string(m, msg.routing_key);
            put_u32(m, (*r)->message_count);
            write_content(sock_.out(), ch, m, msg.properties, msg.body, frame_max_);
            if (!sock_.flush()) {
                // Unlike in write_deliveries the message is not in `unacked` yet, so tear_down
                // would not find it and it must be put back here.
                broker().requeue(q, std::move(msg));
                throw TearDown{};
            }
            // Marked as not counting, because a get does not use the consumer prefetch.
            if (!no_ack) c.unacked[tag] = Unacked{std::move(msg), q, false};
            return;
        }
        case (60u << 16) | 80: {
            uint64_t tag = need(read_u64(a));
            bool multiple = need(read_bits(a)) & 0x01;
            return settle(ch, tag, multiple, std::nullopt);
        }
        case (60u << 16) | 90: {
            uint64_t tag = need(read_u64(a));
            bool requeue = need(read_bits(a)) & 0x01;
            return settle(ch, tag, false, requeue);
        }
        case (60u << 16) | 120: {
            uint64_t tag = need(read_u64(a));
            uint8_t bits = need(read_bits(a));
            // Bit 0x01 is multiple and bit 0x02 is requeue.
            return settle(ch, tag, bits & 0x01, (bits & 0x02) != 0);
        }
        case (85u << 16) | 10: {
            bool no_wait = need(read_bits(a)) & 0x01;
            if (Channel* c = open_channel(ch)) {
                c->confirm = true;
                // The next publish on this channel is number 1, which is where clients start
                // counting after confirm.select.
                c->publish_seq = 0;
            }
            if (!no_wait) reply(85, 11);
            return;
        }
        // Takes in methods the protocol defines but this switch lacks, such as queue.delete, as
        // well as unknown ids.
        default:
            return close_channel_with_error(ch, AmqpReplyError{540, not_implemented_text(cls, mth)}, cls, mth);
    }
}

// Content without a pending publish is dropped silently: after a refusal the client may still be
// sending the header and body of the refused message.
void Connection::on_header(const Frame& f) {
    Channel* c = open_channel(f.channel);
    if (!c || c->closing || !c->pending) return;
    auto h = parse_content_header(f.payload);
    if (!h) throw TearDown{};
    // Judged by the announced size, so an oversized message is refused before its body is
    // gathered.
    if (h->body_size > kMaxBody || c->pending->body.size() > kMaxBody) {
        flush_publishes();
        return close_channel_with_error(f.channel,
                                        AmqpReplyError{406, "PRECONDITION_FAILED - message body of " +
                                                                std::to_string(h->body_size) +
                                                                " bytes exceeds the limit of " +
                                                                std::to_string(kMaxBody) + " bytes"},
                                        60, 40);
    }
    // Setting `properties`, even to an empty string, is what marks the header as received.
    c->pending->properties = std::move(h->properties);
    c->pending->body_size = h->body_size;
    c->pending->has_delivery_mode = h->has_delivery_mode;
    c->pending->delivery_mode = h->delivery_mode;
    auto expiration = amqp_queue::parse_expiration(h->expiration);
    // A refused expiration closes the channel, after earlier publishes had their chance to be
    // confirmed.
    if (!expiration) {
        flush_publishes();
        return close_channel_with_error(f.channel, expiration.error(), 60, 40);
    }
    c->pending->expiration = *expiration;
    // No body frame follows a size of 0, so the publish has to be completed here.
    if (h->body_size == 0) complete_publish(f.channel);
}

// A body announced as 200000 bytes and sent in frames of 131064 and 68936 completes on the second
// one, when the gathered size reaches body_size.
void Connection::on_body(const Frame& f) {
    Channel* c = open_channel(f.channel);
    if (!c || c->closing || !c->pending) return;
    c->pending->body += f.payload;
    // Counts the bytes that really arrived, because a client can send more than its header
    // announced.
    if (c->pending->body.size() > kMaxBody) {
        flush_publishes();
        return close_channel_with_error(
            f.channel,
            AmqpReplyError{406, "PRECONDITION_FAILED - message body exceeds the limit of " + std::to_string(kMaxBody) +
                                    " bytes"},
            60, 40);
    }
    if (c->pending->properties && c->pending->body.size() >= c->pending->body_size) complete_publish(f.channel);
}

// Each turn writes deliveries, sends a heartbeat if one is due, and then waits up to 50 ms for one
// frame. The loop has no normal exit; it ends when TearDown is thrown.
void Connection::main_loop() {
    // Twice as often as agreed, so one late heartbeat does not look like a dead connection: 60
    // gives 30 seconds. A value of 1 halves to 0 and is raised to 1.
    auto interval = std::chrono::seconds(std::max<int>(heartbeat_ / 2, 1));
    for (;;) {
        write_deliveries();
        if (heartbeat_ != 0 && Clock::now() - last_send_ > interval) {
            write_frame(sock_.out(), 8, 0, "");
            if (!sock_.flush()) throw TearDown{};
            last_send_ = Clock::now();
        }
        Frame f;
        bool got = false;
        // Deliveries and heartbeats go on while reading is paused, so consumers on this connection
        // can still receive messages.
        bool read_socket = !(held_ && pending_.size() >= kMaxHeldPublishes);
        if (sock_.poll_frame(f, frame_max_, wake_fd_, got, read_socket) != Socket::Status::Ok) throw TearDown{};
        if (!got) {
            // A quiet turn is where held publishes are tried again. With reading paused `got`
            // stays false, so this runs after each wait.
            flush_publishes();
            continue;
        }
        switch (f.type) {
            case 1: {
                ArgCursor a{f.payload, 0};
                uint16_t cls = need(read_u16(a)), mth = need(read_u16(a));
                // Earlier publishes are routed before another method takes effect, so a basic.get
                // sees a message published just ahead of it, unless the batch is held. Consecutive
                // publishes skip this and gather into a batch.
                if (!(cls == 60 && mth == 40)) flush_publishes();
                // Connection methods end the session whichever one it is; a close (10.50) is
                // answered with close-ok first.
                if (cls == 10) {
                    if (mth == 50) {
                        send_method(0, begin_method(10, 51));
                    }
                    throw TearDown{};
                }
                // Until close-ok (20.41) arrives, methods for this channel were sent before the
                // client learned of the close, so they are ignored. Erasing the entry frees the
                // number for a new open.
                if (auto it = channels_.find(f.channel); it != channels_.end() && it->second.closing) {
                    if (cls == 20 && mth == 41) channels_.erase(it);
                    break;
                }
                dispatch(f.channel, cls, mth, a);
                break;
            }
            case 2:
                on_header(f);
                break;
            case 3:
                on_body(f);
                break;
            case 8:
                break;
            default:
                throw TearDown{};
        }
        // Routes at 256 gathered publishes, or sooner once the input buffer is used up. A client
        // sending a burst gets batches, while one waiting for a single confirm gets it without
        // delay.
        if (pending_.size() > 255 || (!pending_.empty() && !sock_.has_unread())) flush_publishes();
    }
}

// Publishes are stored first, then unacknowledged messages return to their queues, and only then
// is the id released in the broker. The forced flush may still fail to send its answers, but by
// then the messages were handed over.
void Connection::tear_down() {
    try {
        flush_publishes(true);  // what was read is kept, room or not
    } catch (const TearDown&) {
    }
    // Covers the channels that are still closing as well; theirs were put back earlier, so their
    // maps are empty.
    for (auto& [ch, c] : channels_) requeue_unacked(c);
    broker().release_connection(id_);
    if (opts_.log_commands) log_line("[amqp] closed conn=" + std::to_string(id_) + " peer=" + peer_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    (void)sock_.flush();
}

// Peer and id are set first because the login throttle, the log lines and the broker registration
// in the handshake use them. A failed handshake registered nothing, so it needs no tear_down.
void Connection::run() {
    peer_ = server::peer_text(fd_, nullptr);
    id_ = ++g_connection_ids;
    if (!handshake()) return;
    try {
        main_loop();
    } catch (const TearDown&) {
    }
    tear_down();
}

}  // namespace

void serve_connection(int fd, const ConnectionOptions& opts) {
    // Closes the socket on every way out, exceptions included. The Connection is a temporary that
    // is gone by the end of its statement, so the descriptor outlives it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Connection(fd, opts).run();
}

void accept_loop(int listen_fd, ConnectionOptions opts, bool loopback_only) {
    for (;;) {
        int fd = server::accept_client(listen_fd, "[amqp]", loopback_only,
                                       "no credentials are configured, so only loopback clients are served (set TAVRI_AMQP_USER and "
                                       "TAVRI_AMQP_PASSWORD to serve other hosts)",
                                       log_line);
        // Limits a blocked send to 30 seconds. Writes happen on the connection's own thread, and a
        // client that stops reading would otherwise hold it there indefinitely.
        timeval snd{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
        try {
            // Copies the options into the thread, which is detached and has to own what Connection
            // refers to. The descriptor now belongs to serve_connection.
            std::thread([fd, opts] {
                base::run_guarded("[amqp] connection handler", [&] { serve_connection(fd, opts); });
            }).detach();
        } catch (const std::system_error& e) {
            // The thread could not be started, so no handler owns the descriptor and it is closed
            // here. The loop goes on to the next client.
            log_line(std::string("[amqp] accept error: ") + e.what());
            ::close(fd);
        }
    }
}

}  // namespace tavri::amqp
