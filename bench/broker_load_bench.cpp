// Load generator for the message brokers over raw frames: one thread per connection, a window
// of unacknowledged messages per connection, throughput and p50/p99 of the acknowledgement
// latency. Rows: MQTT QoS 0 (counted at a subscriber) and QoS 1 with 1 and 64 publishers, MQTT
// fan-out latency to 100 subscribers at 200 msg/s, the same at 1,000 msg/s of 1 KB with the
// share of deliveries that arrived, QoS 1 publishing of 1 KB into a kept (offline) session that
// is then drained and checked for count and order; AMQP confirmed persistent publishes into a
// durable queue with 1 and 64 publishers, and persistent consumption with one ack per message by
// 4 consumers (prefetch 100) of a queue filled beforehand.
// BROKER_BENCH_MQTT and BROKER_BENCH_AMQP give host:port of the brokers (a row is skipped when
// its variable is unset); BROKER_BENCH_SECONDS the length of a row (default 3);
// BROKER_BENCH_WINDOW the window (default 64); BROKER_BENCH_ROWS a comma-separated choice of
// rows (fanout, fanout-1k, offline-qos1, qos0, qos1, amqp-publish, amqp-consume; default all). bench/broker_compare.sh
// starts the servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/src/amqp/amqp_wire.h"
#include "server/src/mqtt/mqtt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens a blocking TCP connection and returns its descriptor, which the caller closes, or -1 when
// the connection fails. The text is split at the last colon and needs a dotted IPv4 address before
// it, because inet_pton does not resolve host names.
int dial(const std::string& hostport) {
    auto colon = hostport.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
    ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // With Nagle's algorithm on, small frames could wait for the acknowledgement of earlier data,
    // and that wait would show up in the measured latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may take only part of the data, so the loop continues from the offset reached. MSG_NOSIGNAL
// makes a closed peer a false result instead of a SIGPIPE that would end the whole benchmark.
bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Buffers a socket's bytes so that whole packets can be cut from the stream. The unread bytes are
// those from pos on: need(n) receives until there are n of them, and take(n) hands them out and
// moves pos. It does not own the descriptor.
struct Reader {
    explicit Reader(int f) : fd(f) {}
    int fd;
    std::string buf;
    size_t pos = 0;
    // False means end of stream, an error or a receive time-out. What had arrived by then stays in
    // buf, so a later call goes on from there.
    bool need(size_t n) {
        while (buf.size() - pos < n) {
            // Erasing moves the unread rest to the front, so it is put off until more than 64 KB
            // have been consumed; buf still cannot grow with the length of the run.
            if (pos > 65536) buf.erase(0, pos), pos = 0;
            char tmp[65536];
            ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
            if (got <= 0) return false;
            buf.append(tmp, static_cast<size_t>(got));
        }
        return true;
    }
    // Call this only after need(n) returned true. With fewer bytes pos would pass the end of buf,
    // and the unsigned subtraction in need would wrap to a huge count.
    std::string take(size_t n) {
        std::string s = buf.substr(pos, n);
        pos += n;
        return s;
    }
    // One MQTT packet: first byte and body.
    bool mqtt(uint8_t& first, std::string& body) {
        if (!need(1)) return false;
        first = static_cast<uint8_t>(take(1)[0]);
        // The length field of an MQTT packet varies in size, so it is fed to the decoder byte by
        // byte until the decoder says that it is complete.
        tavri::mqtt::LengthDecoder d;
        for (;;) {
            if (!need(1)) return false;
            auto st = d.feed(static_cast<uint8_t>(take(1)[0]));
            if (st == tavri::mqtt::LengthDecoder::Step::Done) break;
            if (st == tavri::mqtt::LengthDecoder::Step::Malformed) return false;
        }
        if (!need(d.value())) return false;
        body = take(d.value());
        return true;
    }
    // One AMQP frame.
    // Nothing is taken until the whole frame is there, so a receive time-out loses no bytes.
    bool amqp(uint8_t& type, std::string& payload) {
        if (!need(7)) return false;
        std::string h = buf.substr(pos, 7);
        // The size is the big-endian number in bytes 3 to 6 of the header. The casts through
        // uint8_t matter: a byte of 0x80 or more in a signed char would otherwise spread ones over
        // the higher bits.
        uint32_t n = (uint32_t(uint8_t(h[3])) << 24) | (uint32_t(uint8_t(h[4])) << 16) | (uint32_t(uint8_t(h[5])) << 8) |
                     uint8_t(h[6]);
        // Header, payload and the one octet that ends a frame.
        if (!need(7 + n + 1)) return false;
        type = static_cast<uint8_t>(h[0]);
        take(7);
        payload = take(n);
        take(1);
        return true;
    }
};

// What the threads of one row add up. Most workers keep their own counts and latencies and merge
// them once at the end, so the mutex around lat_us is not taken inside the timed loops. The totals
// are complete only after the threads have been joined.
struct Result {
    std::mutex mu;
    std::vector<double> lat_us;
    std::atomic<uint64_t> done{0};
};

std::string mqtt_connect(const std::string& id, bool clean = true) {
    std::string body;
    tavri::mqtt::put_string(body, "MQTT");
    // Protocol level 4, the connect flags and a keep-alive of zero, which switches keep-alive off
    // so that the loops need no pings. Flag 0x02 asks for a clean session. The explicit length of
    // 4 is needed because the bytes include zeros, where a C string would end.
    body += std::string(clean ? "\x04\x02\x00\x00" : "\x04\x00\x00\x00", 4);
    tavri::mqtt::put_string(body, id);
    return tavri::mqtt::packet(1, 0, body);
}

// Publishes until `end`. With QoS 0 it sends batches and reads nothing back; otherwise it keeps up
// to `window` messages in flight and lets each PUBACK make room for one more. The oldest send time
// is paired with the next PUBACK without a look at the packet id, which relies on MQTT's rule that
// acknowledgements follow the order of the publishes.
void mqtt_publisher(const std::string& addr, int idx, int qos, size_t window, Clock::time_point end, Result& r) {
    int fd = dial(addr);
    if (fd < 0) return;
    Reader rd(fd);
    uint8_t first;
    std::string body;
    if (!send_all(fd, mqtt_connect("bench-pub-" + std::to_string(idx))) || !rd.mqtt(first, body)) return;
    std::string payload(100, 'x');
    std::deque<Clock::time_point> sent;
    std::vector<double> lat;
    uint16_t id = 0;
    uint64_t n = 0;
    while (Clock::now() < end) {
        if (qos == 0) {
            std::string b;
            tavri::mqtt::put_string(b, "bench/" + std::to_string(idx));
            b += payload;
            std::string batch;
            // Sixty-four packets share one send call. For QoS 0 the count means messages handed to
            // the socket; deliveries are counted by the subscriber.
            for (int i = 0; i < 64; ++i) batch += tavri::mqtt::packet(3, 0, b);
            if (!send_all(fd, batch)) break;
            n += 64;
            continue;
        }
        // The first pass fills the whole window; after that one acknowledgement is read per round,
        // so at most one message is missing here.
        while (sent.size() < window) {
            // MQTT forbids packet id 0, so 65535 is followed by 1. The window must stay below
            // 65535, or an id would be used again while its first message is in flight.
            id = id == 65535 ? 1 : id + 1;
            std::string b;
            tavri::mqtt::put_string(b, "bench/" + std::to_string(idx));
            b.push_back(char(id >> 8));
            b.push_back(char(id & 0xFF));
            b += payload;
            if (!send_all(fd, tavri::mqtt::packet(3, 2, b))) break;
            sent.push_back(Clock::now());
        }
        if (!rd.mqtt(first, body)) break;
        // Packet type 4 is PUBACK. Only acknowledged messages enter n, so those still in flight at
        // the end are left out of the rate.
        if ((first >> 4) == 4 && !sent.empty()) {
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
            sent.pop_front();
            ++n;
        }
    }
    ::close(fd);
    r.done += n;
    std::lock_guard l(r.mu);
    r.lat_us.insert(r.lat_us.end(), lat.begin(), lat.end());
}

// Counts QoS 0 deliveries on bench/#.
void mqtt_subscriber(const std::string& addr, std::atomic<bool>& stop, std::atomic<uint64_t>& got, std::atomic<bool>& ready) {
    int fd = dial(addr);
    if (fd < 0) return;
    Reader rd(fd);
    uint8_t first;
    std::string body;
    send_all(fd, mqtt_connect("bench-sub"));
    rd.mqtt(first, body);
    // Packet id 1, with an explicit length because its first byte is zero. The zero pushed after
    // the topic filter asks for QoS 0.
    std::string s("\x00\x01", 2);
    tavri::mqtt::put_string(s, "bench/#");
    s.push_back('\0');
    send_all(fd, tavri::mqtt::packet(8, 2, s));
    rd.mqtt(first, body);
    // Set after the reply to SUBSCRIBE has been read, so that the publishers, which wait for this
    // flag, do not start before the subscription exists.
    ready = true;
    // The 200 ms time-out brings the loop back to its test of stop when no messages arrive.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
        if (rd.mqtt(first, body)) {
            if ((first >> 4) == 3) ++got;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
    }
    ::close(fd);
}

// Takes a fresh connection to the point where channel 1 is open, the durable queue is declared and
// publisher confirms are on. The first two exchanges wait for their replies; the remaining methods
// go out in one write. The publishers and the consumers both start from here.
bool amqp_open(int fd, Reader& rd, const std::string& queue = "bench") {
    using namespace tavri::amqp_wire;
    std::string out(kProtocolHeader);
    if (!send_all(fd, out)) return false;
    uint8_t t;
    std::string p;
    if (!rd.amqp(t, p)) return false;
    std::string so = begin_method(10, 11);
    put_u32(so, 0);
    put_short_string(so, "PLAIN");
    // A PLAIN response is a zero byte, the user, a zero byte and the password. The length is given
    // because a C string would end at the first byte.
    put_long_string(so, std::string("\0guest\0guest", 12));
    put_short_string(so, "en_US");
    out.clear();
    write_frame(out, 1, 0, so);
    if (!send_all(fd, out) || !rd.amqp(t, p)) return false;  // Tune
    std::string tok = begin_method(10, 31);
    // The server's channel limit echoed back (RabbitMQ refuses 0, "no limit", above its own).
    put_u16(tok, p.size() >= 6 ? uint16_t((uint8_t(p[4]) << 8) | uint8_t(p[5])) : 2047);
    // The largest frame this client agrees to. The publishers pass the same number to
    // write_content, so the two must change together.
    put_u32(tok, 131072);
    // A heartbeat of zero switches heartbeats off; the loops below send none.
    put_u16(tok, 0);
    std::string open = begin_method(10, 40);
    put_short_string(open, "/");
    put_octet(open, 0);
    put_octet(open, 0);
    std::string ch = begin_method(20, 10);
    put_short_string(ch, "");
    std::string qd = begin_method(50, 10);
    put_u16(qd, 0);
    put_short_string(qd, queue);
    put_octet(qd, 0x02);  // durable
    put_u32(qd, 0);
    // Confirm.Select puts the channel into confirm mode. Without it the server would send no
    // basic.ack for publishes, and the publishers would wait for replies that never come.
    std::string cs = begin_method(85, 10);
    put_octet(cs, 0);
    out.clear();
    write_frame(out, 1, 0, tok);
    write_frame(out, 1, 0, open);
    write_frame(out, 1, 1, ch);
    write_frame(out, 1, 1, qd);
    write_frame(out, 1, 1, cs);
    if (!send_all(fd, out)) return false;
    // Five methods were sent but four replies are read, because Tune-Ok has none.
    for (int i = 0; i < 4; ++i)
        if (!rd.amqp(t, p)) return false;  // Open-Ok, Channel.Open-Ok, Declare-Ok, Select-Ok
    return true;
}

void amqp_publisher(const std::string& addr, size_t window, Clock::time_point end, Result& r) {
    using namespace tavri::amqp_wire;
    int fd = dial(addr);
    if (fd < 0) return;
    Reader rd(fd);
    if (!amqp_open(fd, rd)) return;
    std::string pub = begin_method(60, 40);
    put_u16(pub, 0);
    put_short_string(pub, "");
    put_short_string(pub, "bench");
    put_octet(pub, 0);
    std::string message;
    // The property bytes are the flag word 0x1000, which says that a delivery mode follows, and
    // the mode 2, persistent. Nothing in a publish differs from one message to the next, so the
    // encoded frames are built once and appended again and again.
    write_content(message, 1, pub, std::string("\x10\x00\x02", 3), std::string(100, 'x'), 131072);
    std::deque<Clock::time_point> sent;
    std::vector<double> lat;
    uint64_t n = 0;
    while (Clock::now() < end) {
        std::string batch;
        while (sent.size() < window) {
            batch += message;
            // Taken as the message joins the batch, so the latency includes the time spent in
            // send.
            sent.push_back(Clock::now());
        }
        if (!batch.empty() && !send_all(fd, batch)) break;
        uint8_t t;
        std::string p;
        if (!rd.amqp(t, p)) break;
        // A method payload starts with the class and method ids as two big-endian 16-bit numbers.
        // All ids used here are below 256, so the low bytes at 1 and 3 are enough to compare.
        if (t == 1 && p.size() >= 4 && p[1] == 60 && (p[3] == char(80) || p[3] == char(120)) && !sent.empty()) {
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
            sent.pop_front();
            ++n;
        }
    }
    ::close(fd);
    r.done += n;
    std::lock_guard l(r.mu);
    r.lat_us.insert(r.lat_us.end(), lat.begin(), lat.end());
}

// Fills `queue` with `count` persistent messages through confirmed publishes.
bool amqp_fill(const std::string& addr, const std::string& queue, uint64_t count) {
    using namespace tavri::amqp_wire;
    int fd = dial(addr);
    if (fd < 0) return false;
    Reader rd(fd);
    if (!amqp_open(fd, rd, queue)) return false;
    std::string pub = begin_method(60, 40);
    put_u16(pub, 0);
    put_short_string(pub, "");
    put_short_string(pub, queue);
    put_octet(pub, 0);
    std::string message;
    write_content(message, 1, pub, std::string("\x10\x00\x02", 3), std::string(100, 'x'), 131072);
    uint64_t sent = 0, confirmed = 0;
    // At most 256 messages are unconfirmed at a time. The loop ends on confirmations and not on
    // sends, so the broker has taken all `count` messages before consumption is timed.
    while (confirmed < count) {
        std::string batch;
        while (sent < count && sent - confirmed < 256) batch += message, ++sent;
        if (!batch.empty() && !send_all(fd, batch)) return false;
        uint8_t t;
        std::string p;
        if (!rd.amqp(t, p)) return false;
        // A basic.ack has 13 bytes: four of ids, eight of delivery tag and one of flags.
        if (t != 1 || p.size() < 13 || p[1] != 60 || p[3] != char(80)) continue;
        uint64_t tag = 0;
        for (int i = 0; i < 8; ++i) tag = (tag << 8) | uint8_t(p[4 + i]);
        bool multiple = p[12] & 1;
        // Tags count a channel's publishes from 1, so with the multiple bit the tag is itself the
        // number confirmed: after 3 confirmations, tag 10 with the bit set moves the count to 10.
        // Without the bit it rises by one.
        confirmed = multiple ? tag : confirmed + 1;
    }
    ::close(fd);
    return true;
}

// Consumes with prefetch 100 and one basic.ack per delivery until `left` reaches zero or `end`.
void amqp_consumer(const std::string& addr, const std::string& queue, std::atomic<int64_t>& left,
                   Clock::time_point end, Clock::time_point& finished, Result& r) {
    using namespace tavri::amqp_wire;
    int fd = dial(addr);
    if (fd < 0) return;
    Reader rd(fd);
    if (!amqp_open(fd, rd, queue)) return;
    std::string qos = begin_method(60, 10);
    put_u32(qos, 0);
    // The server holds back further deliveries while 100 are unacknowledged. Basic.Qos goes out
    // before Basic.Consume so that the limit covers the consumer from its first message.
    put_u16(qos, 100);
    put_octet(qos, 0);
    std::string consume = begin_method(60, 20);
    put_u16(consume, 0);
    put_short_string(consume, queue);
    // An empty consumer tag lets the server choose one. Its length is therefore not known here and
    // is read from each delivery below.
    put_short_string(consume, "");
    put_octet(consume, 0);
    put_u32(consume, 0);
    std::string out;
    write_frame(out, 1, 1, qos);
    write_frame(out, 1, 1, consume);
    if (!send_all(fd, out)) return;
    // Another consumer may take the last message, so a receive gives up after 200 ms and the loop
    // looks at `left` again.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint64_t n = 0;
    while (left > 0 && Clock::now() < end) {
        uint8_t t;
        std::string p;
        if (!rd.amqp(t, p)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        // Method 60 of class 60 is Basic.Deliver. The header and body frames that follow it have
        // other types and are skipped, so a message is counted once.
        if (t != 1 || p.size() < 5 || p[1] != 60 || p[3] != char(60)) continue;
        // With a consumer tag of 10 bytes the delivery tag starts at byte 15. Its eight bytes are
        // copied into the ack as they are, already in network order.
        size_t tag_at = 5 + uint8_t(p[4]);  // after the consumer tag
        std::string ack = begin_method(60, 80);
        ack.append(p, tag_at, 8);
        put_octet(ack, 0);
        out.clear();
        write_frame(out, 1, 1, ack);
        if (!send_all(fd, out)) break;
        ++n;
        // The atomic decrement reaches zero in exactly one thread, so finished has a single writer
        // and needs no lock; it is read after the joins.
        if (--left == 0) finished = Clock::now();  // the one that takes the last message
    }
    ::close(fd);
    r.done += n;
}

// 100 subscribers of one topic; one publisher at `rate` msg/s stamps each payload (padded to
// `bytes`) with its send time; the latency is taken at every subscriber. Returns the share of
// the deliveries owed (messages sent x subscribers) that arrived, waiting up to 5 s after the
// last publication for stragglers, so that a slow broker is measured as slow, not as lossy.
double mqtt_fanout(const std::string& addr, double secs, Result& r, int rate = 200, size_t bytes = 0) {
    constexpr int kSubs = 100;
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::vector<std::thread> subs;
    for (int i = 0; i < kSubs; ++i)
        subs.emplace_back([&, i] {
            int fd = dial(addr);
            // A subscriber that cannot connect still reports ready, or the wait below would not
            // end. Its share stays in the deliveries owed and lowers the result.
            if (fd < 0) return (void)++ready;
            Reader rd(fd);
            uint8_t first;
            std::string body;
            send_all(fd, mqtt_connect("bench-fan-" + std::to_string(i)));
            rd.mqtt(first, body);
            std::string s("\x00\x01", 2);
            tavri::mqtt::put_string(s, "fan/t");
            s.push_back('\0');
            send_all(fd, tavri::mqtt::packet(8, 2, s));
            rd.mqtt(first, body);
            ++ready;
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::vector<double> lat;
            while (!stop) {
                if (!rd.mqtt(first, body)) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                    break;
                }
                // The topic takes two length bytes and five characters, and QoS 0 carries no
                // packet id, so the time stamp starts at byte 7. At least one byte of it must be
                // there.
                if ((first >> 4) != 3 || body.size() < 7 + 1) continue;
                int64_t sent_ns = std::strtoll(body.c_str() + 7, nullptr, 10);  // after the topic "fan/t"
                // Publisher and subscribers run in one process and read the same steady clock, so
                // the difference needs no correction. Ticks are taken as nanoseconds and become
                // microseconds.
                lat.push_back(double(Clock::now().time_since_epoch().count() - sent_ns) / 1000.0);
                ++delivered;
            }
            ::close(fd);
            r.done += lat.size();
            std::lock_guard l(r.mu);
            r.lat_us.insert(r.lat_us.end(), lat.begin(), lat.end());
        });
    while (ready < kSubs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int fd = dial(addr);
    Reader rd(fd);
    uint8_t first;
    std::string body;
    send_all(fd, mqtt_connect("bench-fan-pub"));
    rd.mqtt(first, body);
    // The schedule is absolute: next advances by a fixed step, 5 ms at 200 msg/s, and not from the
    // time of the last send. A late send is followed by quicker ones, so the average rate holds.
    auto next = Clock::now();
    auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    uint64_t sent = 0;
    while (next < end) {
        std::this_thread::sleep_until(next);
        std::string b;
        tavri::mqtt::put_string(b, "fan/t");
        b += std::to_string(Clock::now().time_since_epoch().count());
        // The padding starts behind the digits, where strtoll stops reading. With `bytes` at 0 the
        // condition is false and the payload is the time stamp alone.
        if (b.size() < bytes + 7) b.append(bytes + 7 - b.size(), 'x');
        if (!send_all(fd, tavri::mqtt::packet(3, 0, b))) break;
        ++sent;
        next += step;
    }
    // The last deliveries: until every one owed is in, or nothing has come for 5 s.
    uint64_t owed = sent * kSubs, seen = 0;
    auto quiet_since = Clock::now();
    while (delivered < owed && Clock::now() - quiet_since < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Progress restarts the quiet period, so a broker that keeps delivering may take far
        // longer than 5 s in all.
        if (delivered != seen) seen = delivered, quiet_since = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // The subscribers add to r.done as they leave, so the share below can be computed only after
    // this join.
    for (auto& t : subs) t.join();
    ::close(fd);
    return owed ? double(r.done) / double(owed) : 0.0;
}

// One kept session (clean session off, QoS 1 on "off/t") subscribes and leaves; one publisher
// then sends 1 KB QoS 1 messages with a window for `secs`, each acknowledged once the broker has
// taken it for the away session. The session then comes back and takes every message, answering
// each with PUBACK: how many arrived and whether in order, before it leaves with a clean session
// so the next round starts empty. False when the broker could not be reached.
struct OfflineRow {
    // What one round measured: messages the broker acknowledged, messages that came back, and the
    // time for the drain, which includes the MQTT handshake of the returning session.
    uint64_t acked = 0, drained = 0;
    bool in_order = true;
    double drain_secs = 0;
};
bool mqtt_offline_qos1(const std::string& addr, size_t window, double secs, Result& r, OfflineRow& row) {
    uint8_t first;
    std::string body;
    auto subscribe = [&](int fd, Reader& rd) {
        std::string s("\x00\x01", 2);
        tavri::mqtt::put_string(s, "off/t");
        // Asks for QoS 1, so that the stored messages come back with packet ids that the drain can
        // acknowledge.
        s.push_back('\x01');
        return send_all(fd, tavri::mqtt::packet(8, 2, s)) && rd.mqtt(first, body);
    };
    {
        int fd = dial(addr);
        if (fd < 0) return false;
        Reader rd(fd);
        if (!send_all(fd, mqtt_connect("bench-off-sub", false)) || !rd.mqtt(first, body) || !subscribe(fd, rd))
            return ::close(fd), false;
        send_all(fd, std::string("\xE0\x00", 2));  // DISCONNECT: the session stays
        ::close(fd);
    }
    int fd = dial(addr);
    if (fd < 0) return false;
    Reader rd(fd);
    if (!send_all(fd, mqtt_connect("bench-off-pub")) || !rd.mqtt(first, body)) return ::close(fd), false;
    std::deque<Clock::time_point> sent;
    std::vector<double> lat;
    uint16_t id = 0;
    uint64_t n = 0, next_seq = 0;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    while (Clock::now() < end) {
        std::string batch;
        while (sent.size() < window) {
            id = id == 65535 ? 1 : id + 1;
            std::string b;
            tavri::mqtt::put_string(b, "off/t");
            b.push_back(char(id >> 8));
            b.push_back(char(id & 0xFF));
            // The sequence number leads the payload and the padding fills it to 1024 bytes; the
            // drain reads the number back to check the order.
            std::string payload = std::to_string(next_seq++);
            payload.resize(1024, 'x');
            b += payload;
            batch += tavri::mqtt::packet(3, 2, b);
            sent.push_back(Clock::now());
        }
        if (!batch.empty() && !send_all(fd, batch)) break;
        if (!rd.mqtt(first, body)) break;
        if ((first >> 4) == 4 && !sent.empty()) {
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
            sent.pop_front();
            ++n;
        }
    }
    // The window's last acknowledgements, so that every message sent is one the broker took.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // These late acknowledgements raise n but add no latency sample, as they arrive after the
    // timed part. A silence of 10 s ends the wait.
    while (!sent.empty() && rd.mqtt(first, body))
        if ((first >> 4) == 4) sent.pop_front(), ++n;
    ::close(fd);
    r.done += n;
    r.lat_us = std::move(lat);
    row.acked = n;

    fd = dial(addr);
    if (fd < 0) return false;
    Reader back(fd);
    auto started = Clock::now();
    if (!send_all(fd, mqtt_connect("bench-off-sub", false)) || !back.mqtt(first, body)) return ::close(fd), false;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // 10 s of silence ends the drain
    int64_t last = -1;
    while (row.drained < n && back.mqtt(first, body)) {
        // A QoS 1 PUBLISH to "off/t" has seven bytes of topic and two of packet id, so the payload
        // starts at byte 9. Those two id bytes are what a PUBACK must carry.
        if ((first >> 4) != 3 || body.size() < 9) continue;
        std::string ack = body.substr(7, 2);  // after the topic "off/t"
        if (!send_all(fd, tavri::mqtt::packet(4, 0, ack))) break;
        int64_t seq = std::strtoll(body.c_str() + 9, nullptr, 10);
        // Since last starts at -1, the first number must be 0. A gap, a repeat or a swap clears
        // the flag for good: after 0 and 1, a 3 fails because 2 was due.
        if (seq != last + 1) row.in_order = false;
        last = seq;
        ++row.drained;
    }
    row.drain_secs = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    // A clean session ends the kept one and its stored state.
    fd = dial(addr);
    if (fd >= 0) {
        Reader rd2(fd);
        send_all(fd, mqtt_connect("bench-off-sub", true));
        rd2.mqtt(first, body);
        send_all(fd, std::string("\xE0\x00", 2));
        ::close(fd);
    }
    return true;
}

// Sorts the latencies in place and prints one row. It takes no lock, so the row's threads must
// have been joined.
void report(const char* row, int conns, double secs, Result& r) {
    auto& v = r.lat_us;
    std::sort(v.begin(), v.end());
    // The sample at index q times the size, rounded down: for 5 samples and 0.5 that is index 2,
    // the middle one. Without samples, as in a row where no connection succeeded, it gives 0.
    auto pct = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * v.size()))]; };
    std::printf("%-34s conns=%-3d %10.0f msg/s  p50=%8.0fus  p99=%8.0fus\n", row, conns, double(r.done) / secs,
                pct(0.5), pct(0.99));
    std::fflush(stdout);
}

}  // namespace

int main() {
    double secs = std::getenv("BROKER_BENCH_SECONDS") ? std::atof(std::getenv("BROKER_BENCH_SECONDS")) : 3.0;
    size_t window = std::getenv("BROKER_BENCH_WINDOW") ? std::strtoul(std::getenv("BROKER_BENCH_WINDOW"), nullptr, 10) : 64;
    const char* mqtt = std::getenv("BROKER_BENCH_MQTT");
    const char* amqp = std::getenv("BROKER_BENCH_AMQP");
    const char* rows = std::getenv("BROKER_BENCH_ROWS");
    // Whole names between commas are compared, so "fanout" does not switch on "fanout-1k"; spaces
    // are not trimmed. An unset or empty list selects all rows. For "qos0,qos1" the pieces start
    // at 0 and 5, and the next start, 10, lies past the length of 9 and ends the loop.
    auto row_on = [&](std::string_view name) {
        if (!rows || !*rows) return true;
        std::string_view all(rows);
        for (size_t at = 0; at <= all.size();) {
            size_t comma = std::min(all.find(',', at), all.size());
            if (all.substr(at, comma - at) == name) return true;
            at = comma + 1;
        }
        return false;
    };
    if (!mqtt && !amqp) {
        std::fprintf(stderr, "set BROKER_BENCH_MQTT and/or BROKER_BENCH_AMQP to host:port (see bench/broker_compare.sh)\n");
        return 0;
    }
    // Runs `body` on one thread per connection and reports after the join. The deadline is fixed
    // before the threads start, so connecting uses up part of the measured time. All threads share
    // body and r by reference.
    auto run = [&](const char* row, int conns, auto&& body) {
        Result r;
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
        std::vector<std::thread> ts;
        for (int i = 0; i < conns; ++i) ts.emplace_back([&, i] { body(i, end, r); });
        for (auto& t : ts) t.join();
        report(row, conns, secs, r);
    };
    if (mqtt) {
        // First: the QoS 0 rows leave a broker that queues instead of dropping busy for a while.
        if (row_on("fanout")) {
            Result fan;
            mqtt_fanout(mqtt, secs, fan);
            // Dividing by secs * 100 spreads the deliveries over the subscribers: 100 subscribers
            // at 200 msg/s for 3 s give 60000 deliveries, and 60000 / 300 is 200. The 101
            // connections include the publisher.
            report("mqtt fan-out 100 subs, 200 msg/s", 101, secs * 100, fan);  // msg/s is per subscriber
        }
        if (row_on("fanout-1k")) {
            Result fan;
            double share = mqtt_fanout(mqtt, secs, fan, 1000, 1024);
            report("mqtt fan-out 100 subs, 1000x1KB/s", 101, secs * 100, fan);
            std::printf("%-34s %.2f%% delivered\n", "mqtt fan-out 100 subs, 1000x1KB/s", share * 100);
        }
        if (row_on("offline-qos1")) {
            Result r;
            OfflineRow row;
            if (mqtt_offline_qos1(mqtt, window, secs, r, row)) {
                report("mqtt qos1 1KB to offline session", 1, secs, r);
                std::printf("%-34s %llu acked, %llu drained in %.2f s, %s\n", "mqtt offline session drain",
                            static_cast<unsigned long long>(row.acked), static_cast<unsigned long long>(row.drained),
                            row.drain_secs, row.in_order ? "in order" : "OUT OF ORDER");
            }
        }
        // This row does not go through run because a subscriber has to be in place before the
        // publishers start and must outlast them; it also prints two rates, sent and delivered.
        for (int conns : {1, 64}) {
            if (!row_on("qos0")) break;
            std::atomic<bool> stop{false}, ready{false};
            std::atomic<uint64_t> got{0};
            std::thread sub([&] { mqtt_subscriber(mqtt, stop, got, ready); });
            while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Result r;
            auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
            std::vector<std::thread> ts;
            for (int i = 0; i < conns; ++i) ts.emplace_back([&, i] { mqtt_publisher(mqtt, i, 0, window, end, r); });
            for (auto& t : ts) t.join();
            // The subscriber is stopped only after the publishers are done. Messages that the
            // broker still holds when it leaves are missing from the delivered rate.
            stop = true;
            sub.join();
            std::printf("%-34s conns=%-3d %10.0f msg/s sent, %10.0f msg/s delivered\n", "mqtt qos0", conns,
                        double(r.done) / secs, double(got) / secs);
        }
        for (int conns : {1, 64})
            if (row_on("qos1"))
                run("mqtt qos1 publish", conns, [&](int i, Clock::time_point end, Result& r) {
                    mqtt_publisher(mqtt, i, 1, window, end, r);
                });
    }
    if (amqp) {
        for (int conns : {1, 64})
            if (row_on("amqp-publish"))
                run("amqp confirmed persistent publish", conns,
                    [&](int, Clock::time_point end, Result& r) { amqp_publisher(amqp, window, end, r); });
        // BROKER_BENCH_CONSUME sets how many messages the queue is filled with before the
        // consumers start.
        uint64_t fill = std::getenv("BROKER_BENCH_CONSUME") ? std::strtoull(std::getenv("BROKER_BENCH_CONSUME"), nullptr, 10)
                                                            : 20000;
        if (row_on("amqp-consume") && amqp_fill(amqp, "bench-consume", fill)) {
            std::atomic<int64_t> left{int64_t(fill)};
            Result r;
            auto start = Clock::now();
            auto end = start + std::chrono::seconds(120);
            // Starts at the deadline, so if the queue is not emptied in time the rate is taken
            // over the full 120 s.
            Clock::time_point finished = end;
            std::vector<std::thread> ts;
            for (int i = 0; i < 4; ++i)
                ts.emplace_back([&] { amqp_consumer(amqp, "bench-consume", left, end, finished, r); });
            for (auto& t : ts) t.join();
            report("amqp persistent consume+ack", 4, std::chrono::duration<double>(finished - start).count(), r);
        }
    }
    return 0;
}
