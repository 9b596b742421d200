// http::Request and the request reader of the HTTP listeners (REST, S3-compatible API).
//
// One ConnectionReader per connection holds the bytes read ahead from the socket, so pipelined
// requests are read one after another. RequestAssembler takes a request piece by piece as bytes
// arrive, for listeners that read from an event loop and hand a worker only a whole request;
// read_request is the same parse with blocking reads. Both use Boost.Beast's request parser:
// anything Beast refuses (bare LF, no version, a header without ':', Content-Length together with
// chunked, bad chunk sizes), a time-out, end of input or a body over the caller's cap gives
// nothing, and the caller closes the connection without an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/src/body_sink.h"

namespace tavri::http {

struct Request {
    std::string method;  // upper-cased
    std::string path;    // target up to the first '?', not decoded
    std::string query;   // target after the first '?', not decoded
    std::unordered_map<std::string, std::string> headers;  // lower-cased names, trimmed values; last wins (a repeated Prefer is joined)
    std::string body;  // empty when the head check gave the body to a sink
    // Set when a head check declined the body: the body's bytes are still unread on the
    // connection, so the caller answers and closes.
    bool body_skipped = false;
    // The peer as the listener saw it ("1.2.3.4:5", "[::1]:5"); set by the listener, not read.
    std::string peer;

    // The header's value, or nothing.
    const std::string* header(std::string_view lower_name) const;
};

// Largest body any request may announce or send (5 GiB).
inline constexpr uint64_t kMaxBodyBytes = 5368709120ull;
// Largest request line plus header section.
inline constexpr uint32_t kMaxHeaderBytes = 64 * 1024;

// Buffered reader over a connection's read descriptor. Not thread-safe; owned by one worker at a time.
class ConnectionReader {
public:
    explicit ConnectionReader(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // True when bytes of a next request are already buffered (no read needed to start it).
    bool has_buffered() const { return pos_ < end_; }

    // Receives more bytes into the buffer; false on end of input, error or time-out.
    bool fill();
    // Receives what the socket holds now without waiting: Data, Again (nothing there yet) or End
    // (end of input or an error).
    enum class Fill { Data, Again, End };
    Fill fill_now();
    std::string_view pending() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
    void consume(size_t n);

private:
    // Room for the next receive: the unread tail moves to the front, or the buffer grows.
    void make_room();

    int fd_;
    std::string buf_;  // bytes [pos_, end_) are unread; the rest is room for the next receive
    size_t pos_ = 0;
    size_t end_ = 0;
};

// Chooses the body cap of a request from its method and path, once its head is read. A body
// announced or sent beyond the cap ends the request with nothing.
using BodyCap = std::function<uint64_t(std::string_view method, std::string_view path)>;

// Reads one request. `reply_fd` receives the interim "100 Continue" when the request asks for it.
std::optional<Request> read_request(ConnectionReader& reader, int reply_fd, const BodyCap& cap = {});

// What a listener decides from a request's head (method, target, headers; no body yet): whether
// the body is read at all, and its cap. A declined body is never asked for with "100 Continue".
struct HeadVerdict {
    bool read_body = true;
    uint64_t cap = kMaxBodyBytes;
    // Reserve the announced length at once (a head the listener trusts, signed say) instead of
    // growing the body as bytes arrive.
    bool reserve_announced = false;
    // Where the body's bytes go instead of Request::body; owned by the listener, alive until the
    // request is taken or given up.
    BodySink* sink = nullptr;
};
using HeadCheck = std::function<HeadVerdict(const Request& head)>;

// As above, with the head checked before any body byte is read (a request signature, say).
std::optional<Request> read_request_checked(ConnectionReader& reader, int reply_fd, const HeadCheck& check);

// One request taken in pieces: each `advance` parses what the reader holds and never reads the
// socket itself, so the caller decides when to wait for more bytes. Accepts and refuses exactly
// what read_request does. Make a new one for each request of a connection.
class RequestAssembler {
public:
    enum class Step { NeedMore, Done, Failed };
    explicit RequestAssembler(HeadCheck check);
    ~RequestAssembler();
    RequestAssembler(const RequestAssembler&) = delete;
    RequestAssembler& operator=(const RequestAssembler&) = delete;

    // Consumes the reader's buffered bytes. When the head completes it runs the check and sends
    // the interim "100 Continue" through `reply_fd` if the request asks for it. Done: `take` the
    // request; Failed: the request is unreadable or over its cap, and the caller closes.
    Step advance(ConnectionReader& reader, int reply_fd);
    // The finished request; only after Done.
    Request take();
    // Whether any byte of this request has been taken (an idle connection has none).
    bool started() const;
    bool head_done() const;
    // After Failed: whether the body passed its cap (the caller may answer 413 before closing).
    bool over_cap() const;
    // After Failed: whether the bytes are no well-formed request (a Content-Length that is not a
    // number, a bad chunk, a broken start line), which the caller may answer 400 before closing.
    bool malformed() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tavri::http
