// RESP2: the value type of TavMem requests and replies, the buffered reader that takes one value
// from a socket and the buffered writer that appends values and sends them on flush. Used by the
// TavMem connection loop and subscriber mode; the command layer builds RespValue replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::resp {

// Largest bulk-string length accepted (inclusive): Redis's default proto-max-bulk-len, so that a
// request carries any string a key may hold.
inline constexpr int64_t MAX_BULK_LENGTH = 536870912;
// Largest array count accepted (inclusive).
inline constexpr int64_t MAX_ARRAY_LENGTH = 16777216;
// Largest line (inline command or header) the reader collects, and deepest array nesting.
inline constexpr size_t MAX_LINE_LENGTH = 65536;
inline constexpr size_t MAX_NESTING = 32;

struct RespValue {
    enum class Kind : uint8_t { Simple, Error, Integer, Bulk, Nil, Array, NilArray };
    Kind kind = Kind::Nil;
    std::string str;  // Simple, Error, Bulk
    int64_t integer = 0;
    std::vector<RespValue> array;

    static RespValue simple(std::string s) { return {Kind::Simple, std::move(s), 0, {}}; }
    static RespValue error(std::string s) { return {Kind::Error, std::move(s), 0, {}}; }
    // An error whose text is "ERR " followed by the message.
    static RespValue err(std::string_view msg) { return error("ERR " + std::string(msg)); }
    static RespValue ok() { return simple("OK"); }
    static RespValue integer_value(int64_t v) { return {Kind::Integer, {}, v, {}}; }
    static RespValue bulk(std::string_view bytes) { return {Kind::Bulk, std::string(bytes), 0, {}}; }
    static RespValue nil() { return {}; }
    static RespValue nil_array() { return {Kind::NilArray, {}, 0, {}}; }
    static RespValue array_of(std::vector<RespValue> items) { return {Kind::Array, {}, 0, std::move(items)}; }

    bool is_error() const { return kind == Kind::Error; }
    bool is_array() const { return kind == Kind::Array; }
    // The text of a Simple, or of a Bulk holding valid UTF-8; nothing otherwise.
    std::optional<std::string_view> as_text() const;
    bool operator==(const RespValue&) const = default;
};

// Wire form, for test failure messages.
inline void PrintTo(const RespValue& v, std::ostream* os);

// The accessor the connection handler reads names and arguments through (same as as_text).
std::optional<std::string_view> value_as_text(const RespValue& v);

struct IoError {
    // CrossProtocol: a request named POST or "Host:", which is a browser's HTTP request sent to
    // this port; the connection must close before the commands in its body run.
    enum class Kind : uint8_t { UnexpectedEof, InvalidData, TimedOut, CrossProtocol, Other };
    Kind kind;
    std::string message;
};

// Buffered reader over a socket. A value is parsed from the buffered bytes without consuming them
// until it is whole, so a receive time-out never loses a half-received request.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    // Reader over fixed bytes (tests, fuzzing): the end of the bytes is the end of the stream.
    static Reader from_bytes(std::string bytes);

    std::expected<RespValue, IoError> read_value();
    // The next value when it is whole among the bytes already received; nothing when more must
    // arrive first (no receive is made). A pipelined batch is read this way, so that it holds
    // what the client has sent so far and never grows with a client that keeps sending.
    std::expected<std::optional<RespValue>, IoError> read_buffered();
    // As read_buffered, into `out`, reusing the room its strings and arrays already have (an
    // event loop's batch slots, which then cost no allocation per request); true when a value
    // was read. On false or an error `out` holds some other value.
    std::expected<bool, IoError> read_buffered_into(RespValue& out);
    // Bytes already received and not yet consumed.
    bool has_buffered() const { return pos_ < buf_.size(); }
    // One receive into the buffer (an event loop's read on a non-blocking socket: "timed out"
    // when nothing is there yet). Consumed bytes are dropped first, as read_value does.
    std::expected<void, IoError> receive();
    // The peer has closed its side; what is buffered may still hold whole requests.
    bool at_eof() const { return eof_; }

private:
    enum class Step : uint8_t { Done, NeedMore, Failed };
    Step parse(size_t& at, size_t depth, RespValue& out, IoError& err);
    Step line(size_t& at, std::string_view& text, IoError& err);
    // The bytes of a whole "$<digits>\r\n" or "*<digits>\r\n" line at `at` (at most 18 digits),
    // its number in `n`; 0 when the line there is any other or not all here.
    size_t plain_header(size_t at, int64_t& n) const;
    // Makes `out` the bulk string of the `n` bytes at `at` (all received).
    void take_bulk(size_t at, size_t n, RespValue& out) const;
    std::expected<void, IoError> fill();
    void drop_consumed();

    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
    size_t pos_ = 0;
};

// Buffered writer over a socket; values are sent on flush (or when the buffer grows large).
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    std::expected<void, IoError> write_value(const RespValue& v);
    std::expected<void, IoError> flush();
    // On a non-blocking socket: sends what the socket takes now; true when nothing is left.
    std::expected<bool, IoError> flush_some();
    // While deferred, write_value only appends, however large the buffer grows: an event loop
    // sends with flush_some once a batch's replies are in, and never waits in write_value.
    void set_deferred(bool on) { deferred_ = on; }
    bool has_pending() const { return !out_.empty(); }
    // The bytes not yet sent (tests).
    const std::string& pending() const { return out_; }

private:
    int fd_ = -1;
    bool deferred_ = false;
    std::string out_;
};

// Appends the wire form of `v` to `out`.
void encode(const RespValue& v, std::string& out);

inline void PrintTo(const RespValue& v, std::ostream* os) {
    std::string s;
    encode(v, s);
    *os << s;
}

}  // namespace tavri::resp
