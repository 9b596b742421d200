// The wire layer of the PostgreSQL front end: the connection's transport (plain socket or a
// server-side TLS session on it) with its read buffer and output buffer, the frontend message
// reader with its 64 MiB bound, a cursor over a message body, one writer per backend message,
// and the writing of a statement's outcome as RowDescription, DataRows and CommandComplete.
// Writers only append to the output buffer; nothing reaches the socket before flush().
// Used by start-up and the message loop; one stream is used by one thread at a time (the start-up
// thread, then the loop worker serving its connection).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/pg/outcome.h"

struct ssl_st;

namespace tavri::pg_wire {

inline constexpr int32_t kMaxMessage = 67108864;

struct IoError {
    enum class Kind : uint8_t { InvalidData, UnexpectedEof, WriteZero, Os };
    Kind kind = Kind::Os;
    std::string text;

    static IoError invalid(std::string t) { return {Kind::InvalidData, std::move(t)}; }
    static IoError eof() { return {Kind::UnexpectedEof, "failed to fill whole buffer"}; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

struct Message {
    char type = 0;
    std::string body;
};

struct MessageView {
    char type = 0;
    std::string_view body;
};

class PgStream {
  public:
    // A plain stream over `fd`; the stream does not own the descriptor.
    explicit PgStream(int fd);
    ~PgStream();
    PgStream(const PgStream&) = delete;
    PgStream& operator=(const PgStream&) = delete;

    // Switches to TLS over the same socket: the read buffer is dropped, the handshake runs on the
    // first read. Takes ownership of `ssl`.
    void start_tls(ssl_st* ssl);
    bool is_tls() const { return ssl_ != nullptr; }

    // Exactly `n` bytes into `out`, through the read buffer.
    IoResult<void> read_exact(char* out, size_t n);
    // Sends the whole output buffer; on failure the buffer is left as it was.
    IoResult<void> flush();

    // The message loop's reading: whole messages out of the read buffer, which grows to hold a
    // message longer than its room (up to kMaxMessage).
    // The next whole message buffered, its body a view into the read buffer that stays valid
    // until the next fill or receive; nothing when no whole message is buffered. A length out
    // of range is an error.
    IoResult<std::optional<MessageView>> next_message();
    // Blocks until at least one more byte is buffered (end of stream is an error).
    IoResult<void> fill();
    // From here on flush_some sends without blocking (a plain stream joining the loop workers).
    void use_nonblocking_sends() { nonblocking_ = true; }
    // Reads what the socket holds now, without blocking (never with TLS). It stops early once
    // the buffer is full of whole messages, or after a read that left room (the socket is
    // drained, or what came since keeps it readable): the rest waits in the socket.
    IoResult<void> receive();
    // The peer closed its side (seen by receive); what is buffered is still to be run.
    bool at_eof() const { return eof_; }
    // The last receive left the socket empty (a short read, nothing to read, or its end), so
    // whatever comes next makes it readable again; false when it stopped with the buffer full.
    bool drained() const { return drained_; }
    // After use_nonblocking_sends, sends what the socket takes now: true when nothing is left
    // to send. Before it (and always with TLS), sends the whole buffer, blocking, as flush.
    IoResult<bool> flush_some();
    // The number of Execute messages already received, unread, before the first Sync among
    // them; nothing when no Sync has been received yet. Reads nothing from the socket.
    std::optional<size_t> executes_before_sync() const;
    // Appends raw bytes to the output buffer (the unframed 'S' / 'N' answers).
    void append_raw(std::string_view bytes) { out_.append(bytes); }
    std::string& output() { return out_; }

  private:
    IoResult<size_t> read_some(char* buf, size_t cap);
    // Moves the unread bytes to the front and grows the buffer for the first message's length
    // when it is longer; false when the buffer is full of whole messages.
    bool make_room();
    int fd_;
    bool eof_ = false;
    bool drained_ = true;
    bool nonblocking_ = false;
    ssl_st* ssl_ = nullptr;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    std::string out_;
};


// One frontend message: type byte, length (4..=64 MiB, counting itself), body.
IoResult<Message> read_message(PgStream& s);

class BodyReader {
  public:
    explicit BodyReader(std::string_view body) : body_(body) {}
    IoResult<std::string_view> take(size_t n);
    IoResult<uint16_t> read_u16();
    IoResult<int32_t> read_i32();
    // The bytes up to the next NUL (invalid UTF-8 replaced), moving past the NUL.
    IoResult<std::string> read_cstring();
    // The bytes up to the next NUL as they are, a view into the body, moving past the NUL.
    IoResult<std::string_view> read_raw_cstring();
    size_t remaining() const { return body_.size() - pos_; }
    size_t position() const { return pos_; }

  private:
    std::string_view body_;
    size_t pos_ = 0;
};

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A message under construction at the end of the stream's output buffer: type byte and a length
// placeholder, then the body, written in place. Nothing else may be appended to the buffer before
// finish().
class MessageBuilder {
  public:
    MessageBuilder(PgStream& s, char type);
    MessageBuilder& i16(int16_t v);
    MessageBuilder& i32(int32_t v);
    MessageBuilder& cstr(std::string_view s);
    MessageBuilder& raw(std::string_view s);
    // Fills in the length.
    void finish();

  private:
    std::string& out_;
    size_t start_;
};

void write_empty(PgStream& s, char type);
void write_auth_ok(PgStream& s);
void write_auth_cleartext(PgStream& s);
void write_auth_sasl(PgStream& s);
void write_auth_sasl_continue(PgStream& s, std::string_view data);
void write_auth_sasl_final(PgStream& s, std::string_view data);
void write_parameter_status(PgStream& s, std::string_view name, std::string_view value);
void write_backend_key_data(PgStream& s, int32_t pid, int32_t secret);
void write_ready_for_query(PgStream& s, char status);
void write_command_complete(PgStream& s, std::string_view tag);
void write_parameter_description(PgStream& s, std::span<const uint32_t> oids);
void write_row_description(PgStream& s, std::span<const pg::ColumnDesc> columns);
void write_data_row(PgStream& s, std::span<const std::optional<std::string>> values);
// ErrorResponse ('E') or NoticeResponse ('N'): severity twice, code, message, and the routine
// when there is one.
void write_error_message(PgStream& s, char type, std::string_view severity, std::string_view code,
                         std::string_view message, std::string_view routine = {});
// FATAL ErrorResponse and a flush whose failure is dropped.
void send_fatal(PgStream& s, std::string_view code, std::string_view message);

// DataRows of `rows` described by `columns` (each cell binary for a column of format 1, text
// otherwise), then CommandComplete with `tag` when one is given.
void write_rows(PgStream& s, std::span<const pg::ColumnDesc> columns, std::span<const sql::Row> rows,
                const std::string* tag);
// Rows (with RowDescription when asked; each cell binary for a column of format 1, text
// otherwise), CommandComplete, NoticeResponse or PortalSuspended.
IoResult<void> write_result(PgStream& s, const pg::PgOutcome& outcome, bool with_row_description);

}  // namespace tavri::pg_wire
