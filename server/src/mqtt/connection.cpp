#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "server/src/auth/login_throttle.h"
#include "server/src/pubsub/broker_routes.h"
#include "server/src/mqtt/ack_removals.h"
#include "server/src/mqtt/broker.h"
#include "server/src/mqtt/durable_acks.h"
#include "server/src/common/peer_address.h"
#include "server/src/mqtt/mqtt.h"
#include "server/src/mqtt/mqtt_ingest.h"
#include "server/src/mqtt/mqtt_session.h"
#include "server/src/mqtt/outbox.h"
#include "server/src/mqtt/wakeup.h"
#include "http/src/response.h"

namespace tavri::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using mqtt_session::sessions;
using server::peer_text;

void log_line(const std::string& s) {
    std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

bool same_bytes(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Buffered socket I/O with deadlines. Bodies grow as their bytes arrive, so a declared length
// costs memory only once the peer actually sends it.
class Conn {
public:
    enum class Status { Ok, Timeout, Closed, Error };

    explicit Conn(int fd) : fd_(fd) {}

    Status read_byte(uint8_t& out, std::chrono::milliseconds wait) {
        if (rpos_ == rbuf_.size()) {
            Status s = fill(wait);
            if (s != Status::Ok) return s;
        }
        out = static_cast<uint8_t>(rbuf_[rpos_++]);
        return Status::Ok;
    }

    Status read_byte_by(uint8_t& out, Clock::time_point deadline) { return read_byte(out, left(deadline)); }

    Status read_exact(std::string& out, size_t n, Clock::time_point deadline) {
        out.clear();
        while (out.size() < n) {
            if (rpos_ == rbuf_.size()) {
                Status s = fill(left(deadline));
                if (s != Status::Ok) return s;
            }
            size_t take = std::min(n - out.size(), rbuf_.size() - rpos_);
            out.append(rbuf_, rpos_, take);
            rpos_ += take;
        }
        return Status::Ok;
    }

    // Takes the next packet when it is of `type` and already here in full: in the buffer, or
    // readable from the socket without waiting. Anything else leaves the input as it was, for
    // the caller's ordinary read. A client that sends a window of publications ahead has them
    // taken together, so their stored copies share one durable write.
    bool take_ready_packet(uint8_t type, uint8_t& first, std::string& body, uint32_t cap) {
        if (rpos_ == rbuf_.size() || !complete_here()) {
            if (rpos_ > 0) rbuf_.erase(0, rpos_), rpos_ = 0;
            // The read goes straight into the buffer's new room, which is never zeroed first.
            const size_t have = rbuf_.size();
            rbuf_.resize_and_overwrite(have + kReadChunk, [&](char* p, size_t) {
                ssize_t n;
                do n = ::recv(fd_, p + have, kReadChunk, MSG_DONTWAIT);
                while (n < 0 && errno == EINTR);
                return have + (n > 0 ? static_cast<size_t>(n) : 0);
            });
            if (!complete_here()) return false;
        }
        if ((static_cast<uint8_t>(rbuf_[rpos_]) >> 4) != type) return false;
        LengthDecoder dec;
        size_t at = rpos_ + 1;
        while (dec.feed(static_cast<uint8_t>(rbuf_[at++])) == LengthDecoder::Step::More) {
        }
        if (dec.value() > cap) return false;  // the ordinary read refuses it
        first = static_cast<uint8_t>(rbuf_[rpos_]);
        body.assign(rbuf_, at, dec.value());
        rpos_ = at + dec.value();
        return true;
    }

    void write(std::string_view bytes) { wbuf_.append(bytes); }
    bool has_output() const { return !wbuf_.empty(); }

    enum class Ready { Input, Woken, Timeout, Error };
    // Waits until the socket has input (buffered bytes count), `wake_fd` is raised, or `wait`
    // passes. A wake-up is reported only when no input is there.
    Ready wait_input(int wake_fd, std::chrono::milliseconds wait) {
        if (rpos_ < rbuf_.size()) return Ready::Input;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (r < 0) return errno == EINTR ? Ready::Timeout : Ready::Error;
        if (p[0].revents) return Ready::Input;
        return r == 0 ? Ready::Timeout : Ready::Woken;
    }

    // Sends everything buffered; the buffer is emptied either way (a failed send ends the session).
    bool flush() {
        bool ok = http::send_all(fd_, wbuf_);
        wbuf_.clear();
        return ok;
    }

private:
    static constexpr size_t kReadChunk = 65536;

    // Whether the buffer from rpos_ holds one whole packet (a malformed length counts as not).
    bool complete_here() const {
        if (rbuf_.size() - rpos_ < 2) return false;
        LengthDecoder dec;
        for (size_t at = rpos_ + 1; at < rbuf_.size(); ++at) {
            auto step = dec.feed(static_cast<uint8_t>(rbuf_[at]));
            if (step == LengthDecoder::Step::Malformed) return false;
            if (step == LengthDecoder::Step::Done) return rbuf_.size() - at - 1 >= dec.value();
        }
        return false;
    }

    static std::chrono::milliseconds left(Clock::time_point deadline) {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return d.count() < 0 ? std::chrono::milliseconds(0) : d;
    }

    Status fill(std::chrono::milliseconds wait) {
        rbuf_.clear();
        rpos_ = 0;
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            int r = ::poll(&p, 1, static_cast<int>(wait.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Status::Error;
            if (r == 0) return Status::Timeout;
            break;
        }
        ssize_t n;
        int err = 0;
        rbuf_.resize_and_overwrite(kReadChunk, [&](char* b, size_t) {
            do n = ::recv(fd_, b, kReadChunk, 0);
            while (n < 0 && errno == EINTR);
            err = errno;
            return n > 0 ? static_cast<size_t>(n) : 0;
        });
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Status::Timeout;
        if (n <= 0) return n == 0 ? Status::Closed : Status::Error;
        return Status::Ok;
    }

    int fd_;
    std::string rbuf_;
    size_t rpos_ = 0;
    std::string wbuf_;
};

// The bytes of a u16-counted field as they are (a will message and a password are binary).
std::optional<std::string> read_bytes_field(std::string_view body, size_t& pos) {
    if (pos > body.size() || body.size() - pos < 2) return std::nullopt;
    size_t len = (static_cast<uint8_t>(body[pos]) << 8) | static_cast<uint8_t>(body[pos + 1]);
    if (body.size() - pos - 2 < len) return std::nullopt;
    std::string s(body.substr(pos + 2, len));
    pos += 2 + len;
    return s;
}

// Publications (or acknowledgements) taken together at most, so that one batch's write stays small.
constexpr size_t kMaxPublishBatch = 256;

// Reads the remaining length and the body of a packet whose first byte has arrived.
bool read_rest(Conn& c, std::string& body, Clock::time_point deadline, uint32_t cap) {
    LengthDecoder dec;
    for (;;) {
        uint8_t b = 0;
        if (c.read_byte_by(b, deadline) != Conn::Status::Ok) return false;
        auto step = dec.feed(b);
        if (step == LengthDecoder::Step::Malformed) return false;
        if (step == LengthDecoder::Step::Done) break;
    }
    if (dec.value() > cap) return false;
    return c.read_exact(body, dec.value(), deadline) == Conn::Status::Ok;
}

uint16_t u16_at(std::string_view b, size_t pos) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[pos]) << 8) | static_cast<uint8_t>(b[pos + 1]));
}

std::string id_bytes(uint16_t id) {
    std::string s;
    s.push_back(static_cast<char>(id >> 8));
    s.push_back(static_cast<char>(id & 0xFF));
    return s;
}

struct Will {
    std::string topic;
    std::string message;
    bool retain = false;
};

// One PUBLISH of a batch as taken: its QoS, packet identifier, and whether it was a QoS 2
// message already received (answered again, never stored again).
struct Accepted {
    uint8_t qos = 0;
    std::optional<uint16_t> id;
    bool duplicate = false;
};

// A connection's publication batches whose acknowledgements are not written yet, in the order
// they came, as MQTT requires of PUBACK and PUBREC. A batch is answered once its stored copies
// are on the device: by the flusher thread itself, straight to the socket, when the connection's
// thread is waiting for input (so no wake-up stands between the flush and the answer), and
// otherwise by the connection's thread, which is woken for it.
class AckQueue {
public:
    struct Batch {
        enum State { Waiting, Durable, Failed } state = Waiting;
        uint64_t number = 0;
        std::vector<Accepted> accepted;
        // The answer as bytes, when the flusher may write it: nothing else is to be done first
        // (a new QoS 2 message of a kept session has its state stored before its PUBREC).
        std::optional<std::string> bytes;
    };

    // The connection's thread: a new batch, to be answered after every earlier one.
    uint64_t push(std::vector<Accepted> accepted, std::optional<std::string> bytes) {
        std::lock_guard l(mu_);
        held_ += accepted.size();
        batches_.push_back(Batch{Batch::Waiting, ++last_, std::move(accepted), std::move(bytes)});
        return last_;
    }

    // The flusher: batch `number` is durable (or its flush failed). Answers what it may.
    void finished(uint64_t number, bool ok, Outbox& outbox, const Wakeup& wake) {
        std::lock_guard l(mu_);
        for (auto& b : batches_)
            if (b.number == number) b.state = ok ? Batch::Durable : Batch::Failed;
        while (!batches_.empty() && batches_.front().state == Batch::Durable && batches_.front().bytes &&
               outbox.write_if_idle(*batches_.front().bytes))
            (void)pop_front();
        if (!batches_.empty() && batches_.front().state != Batch::Waiting) wake.notify_output();
        cv_.notify_all();
    }

    // The connection's thread: takes the leading batches that are answered by their flush, after
    // waiting until at most `keep` publications are left unanswered. False when a flush failed;
    // `failed` then holds that batch and every later one, none of them to be acknowledged.
    bool take_durable(size_t keep, std::vector<Batch>& out, std::vector<Batch>& failed) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return held_ <= keep || batches_.front().state != Batch::Waiting; });
        for (;;) {
            while (!batches_.empty() && batches_.front().state == Batch::Durable) out.push_back(pop_front());
            if (!batches_.empty() && batches_.front().state == Batch::Failed) {
                for (auto& b : batches_) failed.push_back(std::move(b));
                batches_.clear();
                held_ = 0;
                return false;
            }
            if (held_ <= keep) return true;
            cv_.wait(l, [&] { return batches_.front().state != Batch::Waiting; });
        }
    }

private:
    Batch pop_front() {
        Batch b = std::move(batches_.front());
        batches_.pop_front();
        held_ -= std::min(held_, b.accepted.size());
        return b;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Batch> batches_;
    size_t held_ = 0;  // publications of batches_
    uint64_t last_ = 0;
};

class Session {
public:
    Session(int fd, tavmem::PubSubHub& hub, const ConnectionOptions& opts)
        : conn_(fd), fd_(fd), hub_(hub), opts_(opts) {}
    // Publishers holding this connection's outbox write nothing once the session object is gone
    // (the descriptor is closed right after).
    ~Session() { outbox_->close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void run();

private:
    bool write_publish(const std::string& topic, const std::string& payload, uint8_t qos, uint16_t id, bool dup,
                       bool retain);
    struct Incoming {
        uint8_t first = 0;
        std::string body;
    };
    bool on_publishes(std::vector<Incoming>& batch);
    // Writes the acknowledgements of every leading batch whose flush is done (waiting until at
    // most `keep` publications are left unanswered); false when a flush failed: the
    // connection must end with that batch and every later one unacknowledged.
    bool answer_flushed(size_t keep = SIZE_MAX);
    // Logs the violation; false, for the caller to end the connection.
    bool protocol_violation(const std::string& what);
    // False on a protocol violation (the connection ends, as MQTT 3.1.1 requires).
    bool on_subscribe(const std::string& body);
    bool on_unsubscribe(const std::string& body);
    void close_session(bool graceful);

    Conn conn_;
    int fd_;
    std::shared_ptr<const Wakeup> wake_ = std::make_shared<const Wakeup>();
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>(fd_, wake_);
    // The session's way to whichever connection owns it; hub subscriptions deliver through it.
    std::shared_ptr<OutboxLink> link_;
    tavmem::PubSubHub& hub_;
    const ConnectionOptions& opts_;
    std::string peer_;
    std::string client_id_;
    std::string effective_;
    std::optional<Will> will_;
    bool keep_session_ = false;
    bool persistent_ = false;
    uint64_t generation_ = 0;
    std::shared_ptr<AckQueue> acks_ = std::make_shared<AckQueue>();
    // Publications whose flush may be outstanding at once before the connection waits for the
    // oldest batch. A client that sends one publication at a time has each taken as a batch of
    // its own: a bound by batches would hold the connection's thread while the device flushes,
    // and the next flush would start only once it had read and written what came meanwhile.
    static constexpr size_t kMaxAwaitingFlush = 1024;
};

bool Session::write_publish(const std::string& topic, const std::string& payload, uint8_t qos, uint16_t id,
                            bool dup, bool retain) {
    // A topic from another protocol may be no MQTT topic name: not deliverable.
    if (!deliverable_topic(topic)) return false;
    std::string body;
    body.reserve(topic.size() + payload.size() + 4);
    put_string(body, topic);
    if (qos > 0) body += id_bytes(id);
    body += payload;
    uint8_t flags = static_cast<uint8_t>((qos << 1) | (dup ? 0x08 : 0) | (retain ? 0x01 : 0));
    conn_.write(packet(3, flags, body));
    return true;
}

// False when the connection must end: a protocol violation, or a message that could not be
// kept, which is then not acknowledged (nor any publication of the batch) and the client sends
// it again when it reconnects. The batch is consecutive PUBLISH packets that arrived together;
// each goes to the hub, the other broker and the ingest routes in its order, and their copies
// for stored sessions are written in one durable write before any of them is acknowledged.
bool Session::on_publishes(std::vector<Incoming>& batch) {
    std::vector<Accepted> accepted;
    std::vector<mqtt_session::Publication> stored;
    std::vector<std::string> topics;  // the stored publications' topics, alive for the write
    accepted.reserve(batch.size());
    topics.reserve(batch.size());
    bool violation = false;
    for (auto& [first, body] : batch) {
        uint8_t qos = (first >> 1) & 3;
        bool retain = first & 0x01;
        // A malformed PUBLISH ends the connection, and none of it (nor anything after it in the
        // batch) is forwarded: a topic rewritten or guessed at would reach subscribers as a
        // message nobody published.
        if (!valid_client_header(first)) {
            violation = !protocol_violation(qos == 3 ? "PUBLISH with QoS 3" : "PUBLISH with DUP set at QoS 0");
            break;
        }
        size_t pos = 0;
        auto topic = read_string(body, pos);
        if (!topic) {
            violation = !protocol_violation("PUBLISH topic: " + topic.error().text);
            break;
        }
        if (!valid_topic_name(*topic)) {
            violation = !protocol_violation("PUBLISH to the topic \"" + *topic + "\"");
            break;
        }
        std::optional<uint16_t> id;
        if (qos != 0) {
            if (body.size() - pos < 2 || u16_at(body, pos) == 0) {
                violation = !protocol_violation("PUBLISH at QoS " + std::to_string(qos) + " without a packet identifier");
                break;
            }
            id = u16_at(body, pos);
            pos += 2;
        }
        // A session kept in memory that is away and full cannot take it: the publisher is told
        // nothing (it sends the message again later) and none of it is forwarded.
        if (qos > 0) {
            if (auto full = sessions().full_away_session(*topic)) {
                log_line("[mqtt] the session \"" + *full +
                         "\" is away and holds what a session kept in memory may (TAVRI_MQTT_PERSIST=1 keeps more on "
                         "disk): the publisher \"" + client_id_ + "\" is disconnected without an acknowledgement");
                violation = true;
                break;
            }
        }
        // The payload is bytes and travels as it came; only the log line shows it as text.
        body.erase(0, pos);
        const std::string& payload = body;
        if (opts_.log_commands)
            log_line("[mqtt] << PUBLISH topic=\"" + *topic + "\" qos=" + std::to_string(qos) + " msg=\"" +
                     lossy_utf8(payload) + "\"");
        bool duplicate = qos == 2 && id && sessions().record_qos2_received(effective_, *id);
        if (!duplicate) {
            if (retain) {
                // The hub's copy and the stored copy change together, so concurrent publishers to
                // one topic leave the same last writer in memory and on disk.
                static std::mutex retained_mu;
                std::lock_guard l(retained_mu);
                if (payload.empty())
                    hub_.clear_retained(*topic);
                else
                    hub_.set_retained(*topic, payload);
                sessions().persist_retained(*topic, payload);
            }
            hub_.publish_local(*topic, payload);
            pubsub::publish_to_amqp(*topic, payload, qos);
            if (mqtt_ingest::enabled()) mqtt_ingest::ingest(*topic, payload);
            topics.push_back(std::move(*topic));
            stored.push_back(mqtt_session::Publication{topics.back(), payload, qos});
        }
        accepted.push_back(Accepted{qos, id, duplicate});
    }
    // The records are appended here and flushed by the flusher thread, while this thread goes on
    // reading the client's next publications; their acknowledgements wait for the flush.
    server::access::BrokerDurability pending;
    // While this batch is written, the flusher answers the earlier ones straight to the socket
    // as their flushes end, instead of leaving them for this thread to write afterwards.
    const bool lent = !stored.empty() && conn_.flush();
    if (lent) outbox_->lend();
    std::vector<uint16_t> received;
    if (persistent_)
        for (const auto& a : accepted)
            if (a.qos == 2 && a.id && !a.duplicate) received.push_back(*a.id);
    bool kept = sessions().enqueue_persistent(stored, &pending, effective_, received);
    if (lent) conn_.write(outbox_->take_back());
    std::erase_if(accepted, [](const Accepted& a) { return !a.id; });
    if (!kept) {
        for (const auto& a : accepted)
            if (a.qos == 2 && !a.duplicate) sessions().release_qos2_received(effective_, *a.id);
        if (!accepted.empty()) {
            log_line("[mqtt] a message for a stored session could not be written; the publisher \"" + client_id_ +
                     "\" is disconnected without an acknowledgement");
            return false;
        }
    }
    if (!accepted.empty()) {
        std::optional<std::string> bytes = std::string();
        for (const auto& a : accepted) {
            if (a.qos == 2 && !a.duplicate && persistent_) bytes.reset();
            if (bytes) *bytes += packet(a.qos == 1 ? 4 : 5, 0, id_bytes(*a.id));
        }
        uint64_t number = acks_->push(std::move(accepted), std::move(bytes));
        flush_later(std::move(pending), [acks = acks_, outbox = outbox_, wake = wake_, number](bool ok) {
            acks->finished(number, ok, *outbox, *wake);
        });
    } else if (!pending.empty()) {
        flush_later(std::move(pending), [](bool) {});  // QoS 0 only: nobody waits for an answer
    }
    // A client that sends faster than the device flushes is held here, not buffered without end.
    if (!answer_flushed(kMaxAwaitingFlush)) return false;
    (void)conn_.flush();
    return !violation;
}

bool Session::answer_flushed(size_t keep) {
    std::vector<AckQueue::Batch> ready, failed;
    const bool ok = acks_->take_durable(keep, ready, failed);
    for (const auto& b : ready)
        for (const auto& a : b.accepted) conn_.write(packet(a.qos == 1 ? 4 : 5, 0, id_bytes(*a.id)));
    if (ok) return true;
    for (const auto& b : failed)
        for (const auto& a : b.accepted)
            if (a.qos == 2 && !a.duplicate) sessions().release_qos2_received(effective_, *a.id);
    log_line("[mqtt] a message for a stored session could not be flushed; the publisher \"" + client_id_ +
             "\" is disconnected without an acknowledgement");
    return false;
}

bool Session::on_subscribe(const std::string& body) {
    uint16_t id = u16_at(body, 0);
    if (id == 0) return protocol_violation("SUBSCRIBE with packet identifier 0");
    // The whole packet is checked before any entry takes effect: a malformed filter, a requested
    // QoS above 2 (or reserved bits set), a missing QoS byte or no entry at all ends the
    // connection, as MQTT 3.1.1 requires and Mosquitto does, with nothing subscribed.
    std::vector<std::pair<std::string, uint8_t>> entries;
    for (size_t at = 2; at < body.size();) {
        auto filter = read_string(body, at);
        if (!filter && filter.error().kind == CodecError::Kind::InvalidData)
            return protocol_violation("SUBSCRIBE filter: " + filter.error().text);
        if (!filter || at >= body.size()) return protocol_violation("SUBSCRIBE entry cut short");
        const uint8_t requested = static_cast<uint8_t>(body[at++]);
        if (requested > 2) return protocol_violation("SUBSCRIBE asks for QoS " + std::to_string(requested));
        if (!valid_topic_filter(*filter)) return protocol_violation("SUBSCRIBE filter \"" + *filter + "\" is malformed");
        entries.emplace_back(std::move(*filter), requested);
    }
    if (entries.empty()) return protocol_violation("SUBSCRIBE without a filter");
    std::string codes;
    for (auto& [filter_text, requested] : entries) {
        const std::string* filter = &filter_text;
        // Logged once the subscription is in place (or refused), so a line in the log means a
        // publication from then on reaches it.
        auto log_subscribe = [&] {
            if (opts_.log_commands) log_line("[mqtt] << SUBSCRIBE topic=\"" + *filter + "\"");
        };
        uint8_t granted = requested < 2 ? requested : 2;
        auto matcher = filter_to_regex(*filter);
        if (!matcher) {
            log_subscribe();
            codes.push_back(static_cast<char>(0x80));
            continue;
        }
        // Through the session's link: after a take-over the deliveries reach the new owner.
        auto notify = [link = link_] { link->queued(); };
        // QoS 0 deliveries may be written by the publisher itself (see Outbox); QoS 1 and 2 need
        // the session's in-flight state, so they are always queued.
        tavmem::Offer offer;
        if (granted == 0)
            offer = [link = link_, log = opts_.log_commands](std::string_view topic, std::string_view payload,
                                                              bool may_write) {
                if (!deliverable_topic(topic)) return tavmem::Taken::No;
                std::string body;
                body.reserve(topic.size() + payload.size() + 2);
                put_string(body, topic);
                body += payload;
                tavmem::Taken t = link->offer(packet(3, 0, body), may_write);
                if (t != tavmem::Taken::No && log)
                    log_line("[mqtt] >> PUBLISH topic=\"" + std::string(topic) + "\" qos=0 len=" +
                             std::to_string(payload.size()));
                return t;
            };
        tavmem::Receiver rx = persistent_                  ? mqtt_session::dead_receiver()
                              : is_wildcard_filter(*filter) ? hub_.psubscribe(*filter, matcher, notify, offer)
                                                            : hub_.subscribe(*filter, notify, offer);
        sessions().add_subscription(effective_, std::move(rx), *filter, matcher, granted);
        if (persistent_) sessions().persist_subscription(effective_, *filter, granted);
        log_subscribe();
        for (auto& [topic, payload] : hub_.retained_matching(*matcher)) {
            uint16_t pid = 0;
            if (granted > 0) pid = sessions().track_inflight(effective_, topic, payload, granted).value_or(0);
            if (!write_publish(topic, payload, granted, pid, false, true) && granted > 0)
                (void)sessions().ack_inflight(effective_, pid);
        }
        (void)conn_.flush();
        codes.push_back(static_cast<char>(granted));
    }
    conn_.write(packet(9, 0, id_bytes(id) + codes));
    (void)conn_.flush();
    return true;
}

bool Session::protocol_violation(const std::string& what) {
    log_line("[mqtt] protocol violation by \"" + client_id_ + "\": " + what + "; closing the connection");
    return false;
}

bool Session::on_unsubscribe(const std::string& body) {
    uint16_t id = u16_at(body, 0);
    if (id == 0) return protocol_violation("UNSUBSCRIBE with packet identifier 0");
    // As for SUBSCRIBE, the whole packet is checked before any filter is removed.
    std::vector<std::string> filters;
    for (size_t pos = 2; pos < body.size();) {
        auto filter = read_string(body, pos);
        if (!filter) return protocol_violation("UNSUBSCRIBE filter: " + filter.error().text);
        if (!valid_topic_filter(*filter))
            return protocol_violation("UNSUBSCRIBE filter \"" + *filter + "\" is malformed");
        filters.push_back(std::move(*filter));
    }
    if (filters.empty()) return protocol_violation("UNSUBSCRIBE without a filter");
    for (const auto& filter : filters) {
        if (opts_.log_commands) log_line("[mqtt] << UNSUBSCRIBE topic=\"" + filter + "\"");
        sessions().remove_subscription(effective_, filter);
        if (persistent_) sessions().unpersist_subscription(effective_, filter);
        if (!is_wildcard_filter(filter)) hub_.unsubscribe(filter);
    }
    conn_.write(packet(11, 0, id_bytes(id)));
    (void)conn_.flush();
    return true;
}

void Session::close_session(bool graceful) {
    sessions().disconnect(effective_, generation_, keep_session_);
    if (!graceful && will_) {
        if (will_->retain) {
            // An empty retained will clears the topic, as an empty retained PUBLISH does.
            if (will_->message.empty())
                hub_.clear_retained(will_->topic);
            else
                hub_.set_retained(will_->topic, will_->message);
        }
        hub_.publish_local(will_->topic, will_->message);
        sessions().enqueue_persistent(will_->topic, will_->message, 0);
        pubsub::publish_to_amqp(will_->topic, will_->message, 0);
        if (opts_.log_commands) log_line("[mqtt] will published topic=\"" + will_->topic + "\"");
    }
    if (opts_.log_commands) log_line("[mqtt] closed client_id=\"" + client_id_ + "\" peer=" + peer_);
}

void Session::run() {
    peer_ = peer_text(fd_, nullptr);
    auto connect_deadline = Clock::now() + opts_.connect_timeout;
    uint8_t first = 0;
    if (conn_.read_byte_by(first, connect_deadline) != Conn::Status::Ok || first != 0x10) return;
    std::string body;
    if (!read_rest(conn_, body, connect_deadline, kMaxConnectBody)) return;

    size_t pos = 0;
    // MQTT 3.1.1 only: another protocol name, or the reserved flag set, is not a CONNECT this
    // server understands and the connection is closed; another level is answered 0x01 first.
    auto protocol = read_bytes_field(body, pos);
    if (!protocol || *protocol != "MQTT" || pos + 3 >= body.size()) return;
    uint8_t level = static_cast<uint8_t>(body[pos]);
    uint8_t flags = static_cast<uint8_t>(body[pos + 1]);
    if (level != 4) {
        conn_.write(std::string("\x20\x02\x00\x01", 4));
        (void)conn_.flush();
        return;
    }
    // Flags that contradict each other, and fields missing or not UTF-8 text, close the
    // connection without an answer, as MQTT 3.1.1 requires and Mosquitto does: the reserved bit;
    // a will QoS or will retain without a will; a will QoS of 3; a password without a user name.
    auto refuse = [&](const std::string& what) {
        log_line("[mqtt] protocol violation in CONNECT from " + peer_ + ": " + what + "; closing the connection");
    };
    if (flags & 0x01) return refuse("the reserved flag is set");
    const bool has_will = flags & 0x04;
    if (!has_will && (flags & 0x38)) return refuse("will QoS or will retain without a will");
    if (((flags >> 3) & 3) == 3) return refuse("will QoS 3");
    if ((flags & 0x40) && !(flags & 0x80)) return refuse("a password without a user name");
    uint16_t keep_alive = u16_at(body, pos + 2);
    pos += 4;
    auto id = read_string(body, pos);
    if (!id) return refuse("client identifier: " + id.error().text);
    client_id_ = std::move(*id);
    if (has_will) {
        Will w;
        auto topic = read_string(body, pos);
        if (!topic) return refuse("will topic: " + topic.error().text);
        if (!valid_topic_name(*topic)) return refuse("will topic \"" + *topic + "\"");
        auto message = read_bytes_field(body, pos);
        if (!message) return refuse("will message cut short");
        w.topic = std::move(*topic);
        w.message = std::move(*message);
        w.retain = flags & 0x20;
        will_ = std::move(w);
    }
    std::string user, password;
    if (flags & 0x80) {
        auto u = read_string(body, pos);
        if (!u) return refuse("user name: " + u.error().text);
        user = std::move(*u);
    }
    if (flags & 0x40) {
        auto p = read_bytes_field(body, pos);
        if (!p) return refuse("password cut short");
        password = std::move(*p);
    }
    if (opts_.log_commands) log_line("[mqtt] CONNECT client_id=\"" + client_id_ + "\" peer=" + peer_);

    const auto& cred = opts_.credentials;
    if (cred.configured()) {
        // The connection has a thread of its own, so a held-off attempt waits for its turn.
        if (!server::auth::wait_for_login_turn(peer_, user)) {
            conn_.write(std::string("\x20\x02\x00\x05", 4));  // not authorized, unexamined
            (void)conn_.flush();
            return;
        }
        bool ok = same_bytes(user, *cred.user) & same_bytes(password, *cred.password);
        if (!ok) {
            server::auth::pause_after_failed_login_from(peer_, user);
            conn_.write(std::string("\x20\x02\x00\x04", 4));
            (void)conn_.flush();
            return;
        }
        server::auth::clear_failed_logins_from(peer_, user);
    }
    bool clean = flags & 0x02;
    if (client_id_.empty() && !clean) {
        // A kept session needs a name to be found again by.
        conn_.write(std::string("\x20\x02\x00\x02", 4));
        (void)conn_.flush();
        return;
    }
    effective_ = !client_id_.empty() ? client_id_ : "__anon__" + peer_;
    keep_session_ = !clean;
    persistent_ = keep_session_ && sessions().persistence_enabled();
    auto cr = sessions().connect(effective_, clean, persistent_, wake_, outbox_);
    generation_ = cr.generation;
    link_ = std::move(cr.link);
    conn_.write(std::string("\x20\x02", 2) + static_cast<char>(cr.session_present ? 1 : 0) + std::string(1, '\0'));
    if (!conn_.flush()) return close_session(false);

    std::optional<std::chrono::milliseconds> silence;
    if (keep_alive) silence = std::chrono::milliseconds(uint64_t{keep_alive} * 1500);
    auto last_activity = Clock::now();
    bool resume = cr.session_present;
    // Whether the session store may hold something for this connection: after a packet of the
    // client's (an acknowledgement frees room for more deliveries), a time-out, or a wake-up by
    // the store. A wake-up for bytes left in the outbox does not ask it, so a QoS 0 fan-out to
    // many subscribers never has them all queue on the store's lock.
    bool ask_store = true;
    for (;;) {
        // Lowered before anything is taken: whatever is handed over after this raises it again.
        wake_->drain();
        if (wake_->take_work()) ask_store = true;
        // From here to the wait for input this thread is the socket's only writer; what is
        // kept in the outbox goes out first.
        conn_.write(outbox_->hold());
        if (!answer_flushed()) return close_session(false);
        mqtt_session::Outgoing out;
        if (ask_store) {
            out = sessions().take_outgoing(effective_, generation_, resume);
            resume = false;
            ask_store = false;
        }
        if (out.status != mqtt_session::Outgoing::Status::Ok) return;  // superseded or removed: leave quietly
        // At most once, also across a crash: a stored QoS 0 message's record is gone, in one
        // durable write for the whole batch, before its bytes go out. When the delete fails the
        // messages go back to the queue unsent and the next pass tries again.
        bool held = false;
        if (persistent_ && !out.finished.empty() && !sessions().unpersist_messages(effective_, out.finished)) {
            std::vector<mqtt_session::QueuedMessage> back;
            for (auto& p : out.publishes)
                if (p.qos == 0 && p.seq)
                    back.push_back({std::move(p.topic), std::move(p.payload), 0, p.seq, false, p.record});
            std::erase_if(out.publishes, [](const mqtt_session::OutgoingPublish& p) { return p.qos == 0 && p.seq; });
            sessions().requeue_front(effective_, generation_, std::move(back));
            held = true;
            log_line("[mqtt] stored QoS 0 messages for \"" + client_id_ +
                     "\" could not be removed from the store; they wait, unsent, for the next try");
        }
        // A stored QoS 2 message's identifier is in its record before the message goes out.
        if (persistent_ && !out.new_ids.empty() && !sessions().send_ids(effective_, out.new_ids))
            log_line("[mqtt] the packet identifiers of stored messages for \"" + client_id_ +
                     "\" could not be stored; a restart may send them again under new ones");
        if (!out.released.empty() || !out.publishes.empty() || conn_.has_output()) {
            for (uint16_t id : out.released) conn_.write(packet(6, 2, id_bytes(id)));
            for (const auto& p : out.publishes) {
                if (opts_.log_commands)
                    log_line("[mqtt] >> PUBLISH topic=\"" + p.topic + "\" qos=" + std::to_string(p.qos) +
                             " len=" + std::to_string(p.payload.size()));
                if (!write_publish(p.topic, p.payload, p.qos, p.packet_id, p.dup, false) && p.qos > 0)
                    (void)sessions().ack_inflight(effective_, p.packet_id);
            }
            if (!conn_.flush()) return close_session(false);
        }
        // Stored messages read back into the queue go out on the next pass, without waiting.
        if (!held && out.refill && sessions().refill(effective_, generation_)) wake_->notify();

        // Deliveries wake this wait through wake_; the time-out only paces the keep-alive check
        // (and covers a connection whose wake-up descriptor could not be had).
        outbox_->release();
        auto ready = conn_.wait_input(wake_->fd(), std::chrono::milliseconds(wake_->fd() >= 0 ? 1000 : 50));
        if (ready == Conn::Ready::Error) return close_session(false);
        if (ready != Conn::Ready::Input) {
            if (ready == Conn::Ready::Timeout) ask_store = true;
            if (silence && Clock::now() - last_activity > *silence) return close_session(false);
            continue;
        }
        ask_store = true;
        conn_.write(outbox_->hold());  // the answers to this packet follow what publishers wrote
        uint8_t b = 0;
        auto st = conn_.read_byte(b, opts_.packet_timeout);
        if (st == Conn::Status::Timeout) continue;
        if (st != Conn::Status::Ok) return close_session(false);
        last_activity = Clock::now();
        if (!read_rest(conn_, body, last_activity + opts_.packet_timeout, 0x0FFFFFFF)) return close_session(false);
        uint8_t type = b >> 4;
        if (!valid_client_header(b)) {
            (void)protocol_violation("packet type " + std::to_string(type) + " with flags " + std::to_string(b & 0x0F));
            return close_session(false);
        }
        // The acknowledgements carry exactly a non-zero packet identifier; PINGREQ and
        // DISCONNECT carry nothing.
        const bool ack = type == 4 || type == 5 || type == 6 || type == 7;
        if ((ack && (body.size() != 2 || u16_at(body, 0) == 0)) || ((type == 12 || type == 14) && !body.empty()) ||
            ((type == 8 || type == 10) && body.size() < 2)) {
            (void)protocol_violation("malformed packet of type " + std::to_string(type));
            return close_session(false);
        }
        bool has_id = body.size() >= 2;
        switch (type) {
            case 1:
                // A second CONNECT is a protocol violation: the connection ends (will included).
                return close_session(false);
            case 3: {
                std::vector<Incoming> batch;
                batch.push_back(Incoming{b, std::move(body)});
                Incoming next;
                while (batch.size() < kMaxPublishBatch && conn_.take_ready_packet(3, next.first, next.body, 0x0FFFFFFF))
                    batch.push_back(std::move(next));
                if (!on_publishes(batch)) return close_session(false);
                break;
            }
            case 4: {
                // Acknowledgements that arrived together remove their stored records in one write,
                // made by another thread while this one goes on sending.
                std::vector<mqtt_session::StoredRef> done;
                for (;;) {
                    if (body.size() >= 2) {
                        auto r = sessions().ack_inflight(effective_, u16_at(body, 0));
                        if (persistent_ && r.seq) done.push_back(mqtt_session::StoredRef{*r.seq, r.record});
                    }
                    uint8_t f = 0;
                    if (done.size() >= kMaxPublishBatch || !conn_.take_ready_packet(4, f, body, 0x0FFFFFFF)) break;
                    if (f != 0x40 || body.size() != 2 || u16_at(body, 0) == 0) {
                        remove_acknowledged(effective_, std::move(done));
                        (void)protocol_violation("malformed PUBACK");
                        return close_session(false);
                    }
                }
                remove_acknowledged(effective_, std::move(done));
                break;
            }
            case 5:
                if (has_id) {
                    uint16_t id = u16_at(body, 0);
                    auto r = sessions().inflight_to_released(effective_, id);
                    // No PUBREL before the exchange's record is written: without it the client
                    // keeps the message unreleased, and gets the PUBREL when it comes back (or,
                    // after a restart, the message again under its identifier).
                    if (persistent_ && r.status == mqtt_session::AckResult::Status::Removed &&
                        !sessions().persist_received(effective_, r.seq, id)) {
                        log_line("[mqtt] the PUBREC of \"" + client_id_ +
                                 "\" could not be stored; the connection is closed without its PUBREL");
                        return close_session(false);
                    }
                    conn_.write(packet(6, 2, id_bytes(id)));
                    (void)conn_.flush();
                }
                break;
            case 6:
                if (has_id) {
                    uint16_t id = u16_at(body, 0);
                    sessions().release_qos2_received(effective_, id);
                    if (persistent_) sessions().unpersist_rx2(effective_, id);
                    conn_.write(packet(7, 0, body.substr(0, 2)));
                    (void)conn_.flush();
                }
                break;
            case 7:
                if (has_id) {
                    uint16_t id = u16_at(body, 0);
                    if (sessions().complete_released(effective_, id) && persistent_)
                        sessions().unpersist_rel(effective_, id);
                }
                break;
            case 8:
                if (!has_id || !on_subscribe(body)) return close_session(false);
                break;
            case 10:
                if (!on_unsubscribe(body)) return close_session(false);
                break;
            case 12:
                conn_.write(std::string("\xD0\x00", 2));
                (void)conn_.flush();
                break;
            case 14:
                if (opts_.log_commands) log_line("[mqtt] DISCONNECT client_id=\"" + client_id_ + "\"");
                return close_session(true);
            default:
                // Excluded by valid_client_header above.
                return close_session(false);
        }
    }
}

}  // namespace

void serve_connection(int fd, tavmem::PubSubHub& hub, const ConnectionOptions& opts) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Session(fd, hub, opts).run();
}

void accept_loop(int listen_fd, tavmem::PubSubHub* hub, ConnectionOptions opts, bool loopback_only) {
    for (;;) {
        int fd = server::accept_client(listen_fd, "[mqtt]", loopback_only,
                                       "no credentials are configured, so only loopback clients are served (set TAVRI_MQTT_USER and "
                                       "TAVRI_MQTT_PASSWORD to serve other hosts)",
                                       log_line);
        // A subscriber that stops reading ends its connection instead of holding the thread.
        timeval snd{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
        try {
            std::thread([fd, hub, opts] {
                base::run_guarded("[mqtt] connection handler", [&] { serve_connection(fd, *hub, opts); });
            }).detach();
        } catch (const std::system_error& e) {
            log_line(std::string("[mqtt] accept error: ") + e.what());
            ::close(fd);
        }
    }
}

}  // namespace tavri::mqtt
