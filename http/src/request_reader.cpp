/*
 * Turns the bytes of a socket into whole requests. ConnectionReader buffers what recv delivers;
 * RequestAssembler::advance feeds that buffer to a Beast parser, stops once at the end of the head
 * to run the caller's check, then lets the body flow through GrowingBody into a string or a sink.
 * The blocking read functions are a loop around advance that calls fill whenever it needs more.
 * Bytes the parser does not take stay in the reader, so one reader must serve all requests of a
 * connection, with a new assembler for each.
 */
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>

#include "http/src/request.h"

namespace tavri::http {

namespace bhttp = boost::beast::http;

namespace {

// Also the unit of buffer growth; make_room acts once less than a quarter of it (16 KiB) is free.
constexpr size_t kReadChunk = 64 * 1024;

// A body that grows as bytes arrive: nothing is reserved for an announced length beyond one
// read's worth, and the cap chosen after the head is enforced on every piece.
struct GrowingBody {
    struct value_type {
        std::string data;
        uint64_t cap = kMaxBodyBytes;
        BodySink* sink = nullptr;  // set: the bytes go there, not to `data`
        uint64_t received = 0;
    };

    class reader {
    public:
        template <bool IsRequest, class Fields>
        reader(bhttp::header<IsRequest, Fields>&, value_type& v) : v_(v) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            ec = {};
            // A client can announce gigabytes and send nothing, so the announced length reserves
            // 64 KiB at most here.
            if (length && !v_.sink) v_.data.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kReadChunk)));
        }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            size_t n = boost::asio::buffer_size(buffers);
            // Catches chunked bodies, which announce no length. A piece that would cross the cap
            // is refused whole: with a cap of 10 and 8 received, 3 more bytes store nothing.
            if (v_.received + n > v_.cap) {
                ec = bhttp::error::body_limit;
                return 0;
            }
            v_.received += n;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                std::string_view piece(static_cast<const char*>(b.data()), b.size());
                if (v_.sink) v_.sink->write(piece);
                else v_.data.append(piece);
            }
            ec = {};
            return n;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& v_;
    };
};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

void send_continue(int fd) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // The array's terminating NUL is not part of the reply.
    size_t off = 0, len = sizeof kContinue - 1;
    while (off < len) {
        ssize_t n = ::send(fd, kContinue + off, len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the body read that follows notices a broken peer
        off += static_cast<size_t>(n);
    }
}

}  // namespace

// Names are stored lower-cased, so a lookup with capitals finds nothing. The pointer refers into
// `headers` and lasts as long as that entry.
const std::string* Request::header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? nullptr : &it->second;
}

void ConnectionReader::make_room() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (buf_.size() - end_ < kReadChunk / 4 && pos_ > 0) {
        // Move the unread tail to the front before growing.
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // The first call makes 64 KiB. Later, with 65536 bytes of buffer, `pos_` 0 and `end_` 60000,
    // 5536 are free and the buffer doubles to 131072. Moving or resizing invalidates a view
    // obtained from pending(), so take a new one after each fill.
    if (buf_.size() - end_ < kReadChunk / 4) buf_.resize(std::max(buf_.size() * 2, end_ + kReadChunk));
}

bool ConnectionReader::fill() {
    make_room();
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
}

ConnectionReader::Fill ConnectionReader::fill_now() {
    make_room();
    for (;;) {
        ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return Fill::Data;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty socket is not an end: the caller may wait and try again, while End is final.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::Again;
        return Fill::End;
    }
}

void ConnectionReader::consume(size_t n) {
    pos_ += n;
    if (pos_ >= end_) pos_ = end_ = 0;
}

namespace {

template <class Msg>
void fill_head(const Msg& msg, Request& req) {
    req.method = std::string(msg.method_string());
    for (char& c : req.method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view target(msg.target().data(), msg.target().size());
    size_t q = target.find('?');
    // Without '?' `q` is npos and the whole target is the path; "/a?b?c" gives "/a" and "b?c".
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : msg) {
        std::string_view name(f.name_string().data(), f.name_string().size());
        std::string_view value(f.value().data(), f.value().size());
        std::string key = lower_ascii(name);
        // Prefer is a list (RFC 7240): repeated fields are one list joined by commas, so none is lost.
        if (auto it = req.headers.find(key); key == "prefer" && it != req.headers.end()) {
            it->second += ", " + std::string(trim(value));
            continue;
        }
        req.headers.insert_or_assign(std::move(key), std::string(trim(value)));
    }
}

std::optional<Request> read_with(ConnectionReader& reader, int reply_fd, const HeadCheck& check) {
    RequestAssembler assembler(check);
    for (;;) {
        switch (assembler.advance(reader, reply_fd)) {
            case RequestAssembler::Step::Done: return assembler.take();
            case RequestAssembler::Step::Failed: return std::nullopt;
            case RequestAssembler::Step::NeedMore:
                // End of input in the middle of a request, or before its first byte, gives
                // nothing.
                if (!reader.fill()) return std::nullopt;
                break;
        }
    }
}

}  // namespace

struct RequestAssembler::State {
    explicit State(HeadCheck c) : check(std::move(c)) {
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxBodyBytes);
        // Without eager parsing, put stops after the head, which lets advance run the check and
        // set cap and sink before a body byte is parsed.
        parser.eager(false);
    }
    HeadCheck check;
    bhttp::request_parser<GrowingBody> parser;
    bool started = false;
    bool head_seen = false;
    bool finished = false;
    bool over_cap = false;
    bool malformed = false;
    std::optional<Request> head;
};

RequestAssembler::RequestAssembler(HeadCheck check) : s_(std::make_unique<State>(std::move(check))) {}
RequestAssembler::~RequestAssembler() = default;

bool RequestAssembler::started() const { return s_->started; }
bool RequestAssembler::head_done() const { return s_->head_seen; }
bool RequestAssembler::over_cap() const { return s_->over_cap; }
bool RequestAssembler::malformed() const { return s_->malformed; }

RequestAssembler::Step RequestAssembler::advance(ConnectionReader& reader, int reply_fd) {
    State& s = *s_;
    // A further call must not feed the parser bytes that belong to the next pipelined request.
    if (s.finished) return Step::Done;
    while (!reader.pending().empty()) {
        s.started = true;
        auto data = reader.pending();
        boost::beast::error_code ec;
        size_t used = s.parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
        reader.consume(used);
        // An incomplete line or chunk header stays unconsumed in the reader and is offered again
        // together with the bytes that follow it.
        if (ec == bhttp::error::need_more) return Step::NeedMore;
        // An oversized header section sets neither flag, so the caller sees a plain Failed.
        if (ec == bhttp::error::body_limit) s.over_cap = true;
        else if (ec && ec != bhttp::error::header_limit) s.malformed = true;
        if (ec) return Step::Failed;
        if (!s.head_seen && s.parser.is_header_done()) {
            s.head_seen = true;
            auto& msg = s.parser.get();
            s.head.emplace();
            fill_head(msg, *s.head);
            HeadVerdict verdict = s.check(*s.head);
            if (!verdict.read_body) {
                // Nothing of the body is asked for or read; a request without one stays a
                // complete request on a usable connection.
                if (!s.parser.is_done()) s.head->body_skipped = true;
                s.finished = true;
                return Step::Done;
            }
            // Looked at after the verdict, so a declined body is never invited.
            auto expect = msg.find(bhttp::field::expect);
            if (expect != msg.end() && std::string_view(expect->value().data(), expect->value().size())
                                               .find("100-continue") != std::string_view::npos)
                send_continue(reply_fd);
            // A check can lower the limit but not raise it above kMaxBodyBytes.
            uint64_t limit = std::min(verdict.cap, kMaxBodyBytes);
            auto len = s.parser.content_length();
            // An announced length over the limit fails at once, without waiting for the body.
            if (len && *len > limit) {
                s.over_cap = true;
                return Step::Failed;
            }
            if (len && verdict.reserve_announced && !verdict.sink) msg.body().data.reserve(static_cast<size_t>(*len));
            msg.body().cap = limit;
            msg.body().sink = verdict.sink;
            // Cap and sink are in place now, so the next put may take as much of the body as the
            // buffer holds.
            s.parser.eager(true);
        }
        if (s.parser.is_done()) {
            s.finished = true;
            return Step::Done;
        }
    }
    return Step::NeedMore;
}

// Moves the head and body out, so call it once. With a sink or a skipped body, `body` stays empty.
Request RequestAssembler::take() {
    State& s = *s_;
    Request out = std::move(*s.head);
    if (!out.body_skipped) out.body = std::move(s.parser.get().body().data);
    return out;
}

std::optional<Request> read_request(ConnectionReader& reader, int reply_fd, const BodyCap& cap) {
    return read_with(reader, reply_fd, [&](const Request& head) {
        // An empty `cap` function must not be called, so it stands for the general maximum.
        return HeadVerdict{true, cap ? cap(head.method, head.path) : kMaxBodyBytes};
    });
}

std::optional<Request> read_request_checked(ConnectionReader& reader, int reply_fd, const HeadCheck& check) {
    return read_with(reader, reply_fd, check);
}

}  // namespace tavri::http
