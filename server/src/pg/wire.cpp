/*
 * Carries one client connection of the PostgreSQL protocol: buffered reading and writing over a
 * plain socket or TLS, the framing of messages, and the writers that turn results into protocol
 * messages. Input collects in one buffer where pos_ to len_ marks the bytes not yet taken;
 * read_exact and read_message block until they have what they need, while fill or receive add
 * bytes and next_message takes whole messages from them. Writers append to the shared output
 * buffer through MessageBuilder or append_data_row, so nothing reaches the client until flush,
 * flush_some or send_fatal runs. A builder must be finished before the next message starts,
 * because its length is taken from the end of that buffer.
 */
#include "server/src/pg/wire.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/thread.h"
#include "base/utf8.h"
#include "server/src/common/client_text.h"
#include "server/src/pg/types.h"

namespace tavri::pg_wire {

namespace {

// Starting size of the input buffer and the size make_room returns to. It shrinks only an empty
// buffer that has grown beyond eight times this, 65536 bytes.
constexpr size_t kReadBuffer = 8192;
constexpr size_t kOutputCapacity = 16384;

IoError os_error(int err) { return IoError{IoError::Kind::Os, std::strerror(err)}; }

// A client that waits for each answer sends its next request a few tens of microseconds after
// the answer left, and a reader that blocks at once pays a wake-up for every request: the
// scheduler's hand-off and, on a virtual machine, the interrupt that restarts a halted CPU. While
// every open connection can have a CPU of its own with as many left for the rest of the server
// (the connections are at most half the CPUs this process may run on), a reader whose buffer is
// empty polls its socket for up to kSpinFor before it blocks. With more connections the CPUs
// are better spent on statements, and every read blocks at once.
constexpr auto kSpinFor = std::chrono::microseconds(80);
// Counts the live PgStream objects, raised in the constructor and lowered in the destructor.
// Relaxed order is enough because the count only steers the choice to poll and guards no other
// data.
std::atomic<size_t> g_open_streams{0};

// With 8 usable CPUs, 4 open streams may poll (4 * 2 <= 8) and a fifth makes every reader block at
// once.
bool may_spin() { return g_open_streams.load(std::memory_order_relaxed) * 2 <= base::usable_cpus(); }

// The loop workers' reads and sends never block, and no thread of this server is ever cancelled:
// they go to the kernel directly, without the C library's cancellation-point bookkeeping (two
// atomic updates of the thread's state around every call, twice a transaction).
ssize_t recv_now(int fd, char* buf, size_t cap) {
    // syscall returns -1 and sets errno as recv does, so receive can test errno in the usual way.
    // MSG_DONTWAIT makes this one call non-blocking whatever the mode of the descriptor.
    return ::syscall(SYS_recvfrom, fd, buf, cap, MSG_DONTWAIT, nullptr, nullptr);
}
ssize_t send_now(int fd, const char* buf, size_t n) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; without it the SIGPIPE
    // signal would by default end the process.
    return ::syscall(SYS_sendto, fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
}

// recv without blocking, tried until bytes, end of stream or an error other than EAGAIN come, or
// kSpinFor has passed (-1 with errno EAGAIN).
ssize_t recv_polling(int fd, char* buf, size_t cap) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (;;) {
        ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
        // EINTR also leaves here, and read_some starts over on it. The deadline is looked at after
        // a try, so at least one recv is made however late the thread runs.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (std::chrono::steady_clock::now() >= until) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// Turns a failed SSL_read or SSL_write into an IoError. The caller must have cleared the OpenSSL
// error queue and errno just before the call, since both are read here and an older entry would be
// reported as this failure. The queue belongs to the thread, so it is emptied again before an
// error taken from it is returned.
IoError tls_error(ssl_st* ssl, int ret) {
    int e = SSL_get_error(ssl, ret);
    // The peer closed the TLS session in order with a close notification.
    if (e == SSL_ERROR_ZERO_RETURN) return IoError::eof();
    if (e == SSL_ERROR_SYSCALL) {
        unsigned long q = ERR_get_error();
        // With nothing queued, errno decides: a set value is a socket error, and zero means the
        // stream ended without a TLS close.
        if (q == 0) return errno != 0 ? os_error(errno) : IoError::eof();
        char buf[256];
        ERR_error_string_n(q, buf, sizeof buf);
        ERR_clear_error();
        return IoError{IoError::Kind::Os, buf};
    }
    unsigned long q = ERR_get_error();
    char buf[256] = "TLS error";
    if (q != 0) ERR_error_string_n(q, buf, sizeof buf);
    ERR_clear_error();
    // A peer that closed mid-record looks like an unexpected EOF to OpenSSL 3.
    if (ERR_GET_REASON(q) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return IoError::eof();
    return IoError{IoError::Kind::Os, buf};
}

}  // namespace

// Input starts as a buffer of full size with pos_ and len_ marking what is in use; output only
// reserves room, because its size is the count of bytes waiting to be sent.
PgStream::PgStream(int fd) : fd_(fd), buf_(kReadBuffer) {
    out_.reserve(kOutputCapacity);
    g_open_streams.fetch_add(1, std::memory_order_relaxed);
}

// After start_tls the stream owns the SSL object and frees it here. SSL_shutdown writes a close
// notification, so the descriptor must still be open at this point; its result is ignored, as the
// stream ends either way.
PgStream::~PgStream() {
    g_open_streams.fetch_sub(1, std::memory_order_relaxed);
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
}

void PgStream::start_tls(ssl_st* ssl) {
    ssl_ = ssl;
    // Bytes buffered before the switch came in clear and are dropped, so they cannot be taken for
    // messages from the encrypted session. Unsent output is dropped too, which means the caller
    // has to flush any plain answer before this call.
    pos_ = len_ = 0;
    out_.clear();
    out_.reserve(kOutputCapacity);
}

// Returns at least one byte or an error; end of stream is an error of its own kind, so callers
// need no test for zero. Interrupted calls are repeated.
IoResult<size_t> PgStream::read_some(char* buf, size_t cap) {
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            errno = 0;
            // SSL_read takes an int, so a larger request is cut to 1 << 30 bytes. The caller gets
            // a short read and asks again.
            int n = SSL_read(ssl_, buf, static_cast<int>(cap > 1 << 30 ? 1 << 30 : cap));
            if (n > 0) return static_cast<size_t>(n);
            if (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            return std::unexpected(tls_error(ssl_, n));
        }
        ssize_t n = -1;
        // The blocking recv runs when polling is not allowed or when it ended with EAGAIN. Bytes,
        // end of stream or another error from polling skip it and are handled below.
        if (!may_spin() || ((n = recv_polling(fd_, buf, cap)) < 0 && errno == EAGAIN)) n = ::recv(fd_, buf, cap, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return std::unexpected(IoError::eof());
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
}

// Serves buffered bytes first, then reads more until n bytes are delivered. On an error the bytes
// already copied are gone from the stream, so the caller cannot repeat the call.
IoResult<void> PgStream::read_exact(char* out, size_t n) {
    while (n > 0) {
        if (pos_ < len_) {
            size_t k = std::min(n, len_ - pos_);
            std::memcpy(out, buf_.data() + pos_, k);
            pos_ += k;
            out += k;
            n -= k;
            continue;
        }
        // The buffer is empty here, so a large remainder can go straight to the caller without
        // breaking the byte order. For 20000 bytes with 100 buffered, 100 are copied, reads go
        // directly into out while at least 8192 are missing from a buffer of that size, and the
        // rest passes through the buffer.
        if (n >= buf_.size()) {
            auto r = read_some(out, n);
            if (!r) return std::unexpected(r.error());
            out += *r;
            n -= *r;
            continue;
        }
        // This read may take more than n bytes; the surplus stays between pos_ and len_ for the
        // next call.
        auto r = read_some(buf_.data(), buf_.size());
        if (!r) return std::unexpected(r.error());
        pos_ = 0;
        len_ = *r;
    }
    return {};
}

// Sends the whole output buffer, looping over partial writes, and clears it only on full success.
// An error leaves the buffer as it was, including the part already sent, so flushing again would
// send that part twice.
IoResult<void> PgStream::flush() {
    size_t done = 0;
    if (ssl_) {
        while (done < out_.size()) {
            ERR_clear_error();
            errno = 0;
            int n = SSL_write(ssl_, out_.data() + done, static_cast<int>(std::min<size_t>(out_.size() - done, 1 << 30)));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
            return std::unexpected(tls_error(ssl_, n));
        }
    } else {
        while (done < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
            return std::unexpected(os_error(errno));
        }
    }
    out_.clear();
    return {};
}

namespace {

// The length field of the message whose header starts at `p` (counting itself).
int32_t message_length(const char* p) {
    // Big-endian, read from the four bytes after the type byte. The casts to unsigned char stop a
    // byte such as 0x80 from being sign-extended over the others. The result can be negative, so
    // callers check its range before using it as a size.
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 24) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 8) |
                                static_cast<uint32_t>(static_cast<unsigned char>(p[4])));
}

IoError length_error(char type, int32_t len) {
    std::string c;
    base::append_utf8(c, static_cast<unsigned char>(type));
    return IoError::invalid("message '" + c + "' length " + std::to_string(len) + " out of range");
}

}  // namespace

// Takes one whole message from the buffer, or nothing when more bytes are needed, in which case
// pos_ stays put. The view points into buf_ and must be used before the next fill, receive,
// read_exact or start_tls, which may move or overwrite those bytes.
IoResult<std::optional<MessageView>> PgStream::next_message() {
    if (len_ - pos_ < 5) return std::optional<MessageView>();
    const char* head = buf_.data() + pos_;
    int32_t len = message_length(head);
    // Checked before waiting for the body, so a bad length fails as soon as the header is there.
    // The least valid length is 4, the length field counting itself.
    if (len < 4 || len > kMaxMessage) return std::unexpected(length_error(head[0], len));
    // The length leaves out the type byte, hence the added 1: a length of 4 needs 5 bytes in the
    // buffer.
    if (len_ - pos_ < 1 + static_cast<size_t>(len)) return std::optional<MessageView>();
    MessageView m{head[0], std::string_view(head + 5, static_cast<size_t>(len) - 4)};
    pos_ += 1 + static_cast<size_t>(len);
    return m;
}

// Makes free space behind len_ and returns true, or returns false when the full buffer already
// starts with a whole message or a bad length. On false the caller has to run next_message before
// reading more. Unread bytes may move, which ends the life of earlier views.
bool PgStream::make_room() {
    if (pos_ == len_) {
        pos_ = len_ = 0;
        // A long message's room goes back once it has been run.
        if (buf_.size() > 8 * kReadBuffer) {
            buf_.assign(kReadBuffer, '\0');
            buf_.shrink_to_fit();
        }
    } else if (pos_ > 0 && len_ == buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    if (len_ < buf_.size()) return true;
    // Full: grow only for a message that does not fit (its length is checked when it is taken).
    if (len_ - pos_ >= 5) {
        int32_t len = message_length(buf_.data() + pos_);
        if (len < 4 || len > kMaxMessage || len_ - pos_ >= 1 + static_cast<size_t>(len)) return false;
        // Here pos_ is 0, because a full buffer with a taken front was compacted above. A full
        // 8192-byte buffer holding the start of a message of length 20000 grows to max(16384,
        // 20001) = 20001 bytes.
        buf_.resize(std::max(buf_.size() * 2, pos_ + 1 + static_cast<size_t>(len)));
        return true;
    }
    buf_.resize(buf_.size() * 2);
    return true;
}

IoResult<void> PgStream::fill() {
    // Success without reading: next_message has a message or a length error to give first.
    if (!make_room()) return {};
    auto r = read_some(buf_.data() + len_, buf_.size() - len_);
    if (!r) return std::unexpected(r.error());
    len_ += *r;
    return {};
}

// Reads what the socket holds now, without blocking. drained_ tells whether the socket was
// emptied; it stays false when make_room stops the loop, so the caller must take messages and call
// again. End of stream is recorded in eof_ and is not an error, which lets the messages already
// buffered still be taken.
IoResult<void> PgStream::receive() {
    drained_ = eof_;
    while (!eof_ && make_room()) {
        // Greater than zero whenever make_room returned true; a recv of zero bytes would return 0
        // and pass for end of stream.
        const size_t room = buf_.size() - len_;
        ssize_t n = recv_now(fd_, buf_.data() + len_, room);
        if (n > 0) {
            len_ += static_cast<size_t>(n);
            // Less than the room: a stream socket's read takes all it holds up to the room, so
            // it was empty, and asking again to be told so would cost a call per request.
            // Anything that came meanwhile makes it readable again.
            if (static_cast<size_t>(n) < room) {
                drained_ = true;
                break;
            }
            continue;
        }
        if (n == 0) {
            eof_ = drained_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            break;
        }
        return std::unexpected(os_error(errno));
    }
    return {};
}

// Returns true when all output has gone and false when the socket took only part, so the caller
// waits until it is writable and calls again. TLS streams and streams not marked non-blocking take
// the full flush instead.
IoResult<bool> PgStream::flush_some() {
    if (ssl_ || !nonblocking_) {
        if (auto f = flush(); !f) return std::unexpected(f.error());
        return true;
    }
    size_t done = 0;
    while (done < out_.size()) {
        ssize_t n = send_now(fd_, out_.data() + done, out_.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
        return std::unexpected(os_error(errno));
    }
    // Drops just the sent front; the rest moves to the start and later messages are appended
    // behind it in order.
    out_.erase(0, done);
    return out_.empty();
}

// Counts the Execute messages ahead of the first buffered Sync without taking anything: Parse,
// Bind, Execute, Sync gives 1. Nothing comes back when no Sync header is buffered yet or a length
// is below 4.
std::optional<size_t> PgStream::executes_before_sync() const {
    size_t executes = 0;
    for (size_t at = pos_; at + 5 <= len_;) {
        const char type = buf_[at];
        if (type == 'S') return executes;
        if (type == 'E') ++executes;
        const int32_t len = message_length(buf_.data() + at);
        if (len < 4) return std::nullopt;
        // A message whose body is still incomplete carries at past len_, which ends the loop.
        // Stepping by length keeps an 'S' or 'E' inside a body from being counted.
        at += 1 + static_cast<size_t>(len);
    }
    return std::nullopt;
}

// Blocking counterpart of next_message that copies the body, so the result does not depend on the
// stream's buffer. The length is checked before the body is allocated.
IoResult<Message> read_message(PgStream& s) {
    char head[5];
    if (auto r = s.read_exact(head, 5); !r) return std::unexpected(r.error());
    int32_t len = message_length(head);
    if (len < 4 || len > kMaxMessage) return std::unexpected(length_error(head[0], len));
    Message m;
    m.type = head[0];
    if (len > 4) {
        m.body.resize(static_cast<size_t>(len - 4));
        if (auto r = s.read_exact(m.body.data(), m.body.size()); !r) return std::unexpected(r.error());
    }
    return m;
}

// Every fixed-size read goes through this bounds check. On failure pos_ does not move; on success
// the view points into the message body and lives no longer than it.
IoResult<std::string_view> BodyReader::take(size_t n) {
    if (remaining() < n) return std::unexpected(IoError::invalid("truncated message"));
    auto v = body_.substr(pos_, n);
    pos_ += n;
    return v;
}

IoResult<uint16_t> BodyReader::read_u16() {
    auto b = take(2);
    if (!b) return std::unexpected(b.error());
    return static_cast<uint16_t>((static_cast<unsigned char>((*b)[0]) << 8) | static_cast<unsigned char>((*b)[1]));
}

IoResult<int32_t> BodyReader::read_i32() {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    uint32_t v = 0;
    for (char c : *b) v = (v << 8) | static_cast<unsigned char>(c);
    return static_cast<int32_t>(v);
}

IoResult<std::string> BodyReader::read_cstring() {
    auto raw = read_raw_cstring();
    if (!raw) return std::unexpected(std::move(raw.error()));
    return lossy_utf8(*raw);
}

// The search begins at pos_, and pos_ then steps over the terminator, so an empty string still
// consumes one byte.
IoResult<std::string_view> BodyReader::read_raw_cstring() {
    size_t nul = body_.find('\0', pos_);
    if (nul == std::string_view::npos) return std::unexpected(IoError::invalid("unterminated string"));
    auto s = body_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return s;
}

// Returns valid input unchanged and puts U+FFFD in place of each byte that starts no valid
// sequence. The bytes 61 FF 62 become a, U+FFFD, b; a cut-off E2 82 gives two replacements, since
// the scan moves on by one byte after a failure.
std::string lossy_utf8(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Sequence length from the lead byte's top bits: 110 gives 2, 1110 gives 3, 11110 gives 4.
        // Continuation bytes and other values give 0 and are replaced.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len > 0 && i + len <= bytes.size() && base::is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Remembers the start as an offset, because appending may reallocate the string. The four zero
// bytes after the type hold the place of the length until finish fills it in.
MessageBuilder::MessageBuilder(PgStream& s, char type) : out_(s.output()), start_(out_.size()) {
    const char head[5] = {type, 0, 0, 0, 0};
    out_.append(head, 5);
}

MessageBuilder& MessageBuilder::i16(int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
    out_.append(b, 2);
    return *this;
}

MessageBuilder& MessageBuilder::i32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                       static_cast<char>(u)};
    out_.append(b, 4);
    return *this;
}

MessageBuilder& MessageBuilder::cstr(std::string_view s) {
    out_.append(s);
    out_.push_back('\0');
    return *this;
}

MessageBuilder& MessageBuilder::raw(std::string_view s) {
    out_.append(s);
    return *this;
}

void MessageBuilder::finish() {
    // Everything after the type byte counts, the length field included. A ReadyForQuery with its
    // one status byte takes 6 bytes in all and gets length 5.
    const auto len = static_cast<uint32_t>(out_.size() - start_ - 1);
    for (int k = 0; k < 4; ++k) out_[start_ + 1 + static_cast<size_t>(k)] = static_cast<char>((len >> (8 * (3 - k))) & 0xFF);
}

void write_empty(PgStream& s, char type) { MessageBuilder(s, type).finish(); }
void write_auth_ok(PgStream& s) { MessageBuilder(s, 'R').i32(0).finish(); }
void write_auth_cleartext(PgStream& s) { MessageBuilder(s, 'R').i32(3).finish(); }
// The list of mechanism names ends with an empty string, which the second cstr writes as a single
// zero byte.
void write_auth_sasl(PgStream& s) { MessageBuilder(s, 'R').i32(10).cstr("SCRAM-SHA-256").cstr("").finish(); }
void write_auth_sasl_continue(PgStream& s, std::string_view data) { MessageBuilder(s, 'R').i32(11).raw(data).finish(); }
void write_auth_sasl_final(PgStream& s, std::string_view data) { MessageBuilder(s, 'R').i32(12).raw(data).finish(); }

void write_parameter_status(PgStream& s, std::string_view name, std::string_view value) {
    MessageBuilder(s, 'S').cstr(name).cstr(value).finish();
}

void write_backend_key_data(PgStream& s, int32_t pid, int32_t secret) {
    MessageBuilder(s, 'K').i32(pid).i32(secret).finish();
}

void write_ready_for_query(PgStream& s, char status) {
    MessageBuilder(s, 'Z').raw(std::string_view(&status, 1)).finish();
}

void write_command_complete(PgStream& s, std::string_view tag) { MessageBuilder(s, 'C').cstr(tag).finish(); }

void write_parameter_description(PgStream& s, std::span<const uint32_t> oids) {
    MessageBuilder m(s, 't');
    m.i16(static_cast<int16_t>(oids.size()));
    for (uint32_t o : oids) m.i32(static_cast<int32_t>(o));
    m.finish();
}

void write_row_description(PgStream& s, std::span<const pg::ColumnDesc> columns) {
    MessageBuilder m(s, 'T');
    m.i16(static_cast<int16_t>(columns.size()));
    // The zeros for table OID and column number say that the column is tied to no table, and -1
    // says that there is no type modifier.
    for (const auto& c : columns)
        m.cstr(c.name).i32(0).i16(0).i32(static_cast<int32_t>(c.type_oid)).i16(c.type_len).i32(-1).i16(c.format);
    m.finish();
}

void write_data_row(PgStream& s, std::span<const std::optional<std::string>> values) {
    MessageBuilder m(s, 'D');
    m.i16(static_cast<int16_t>(values.size()));
    for (const auto& v : values) {
        if (!v) {
            // Length -1 with no bytes after it marks NULL, which keeps it apart from an empty
            // string of length 0.
            m.i32(-1);
        } else {
            m.i32(static_cast<int32_t>(v->size()));
            m.raw(*v);
        }
    }
    m.finish();
}

void write_error_message(PgStream& s, char type, std::string_view severity, std::string_view code,
                         std::string_view message, std::string_view routine) {
    // Files are named relative to the data directory, never by the server's own path.
    auto relative = server::without_data_root(message);
    if (relative) message = *relative;
    MessageBuilder m(s, type);
    // Severity goes out twice, as the S field that may be localized and the V field that may not.
    // Each field is a code byte and a zero-terminated string.
    m.raw("S").cstr(severity).raw("V").cstr(severity).raw("C").cstr(code).raw("M").cstr(message);
    if (!routine.empty()) m.raw("R").cstr(routine);
    // The zero byte that ends the field list. The explicit size is needed, as a view made from the
    // literal alone would stop at the zero and be empty.
    m.raw(std::string_view("\0", 1));
    m.finish();
}

void send_fatal(PgStream& s, std::string_view code, std::string_view message) {
    write_error_message(s, 'E', "FATAL", code, message);
    (void)s.flush();
}

namespace {

void put_u32(std::string& out, uint32_t u) {
    const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                       static_cast<char>(u)};
    out.append(b, 4);
}

// One DataRow appended to the output buffer, each cell written in place: the bytes of
// write_data_row over the cells pg_types encodes (binary for columns of format 1, text
// otherwise), without a string per cell. TEXT and INT cells in text format, the common ones, go
// straight from the value.
void append_data_row(std::string& out, std::span<const sql::Value> row, std::span<const pg::ColumnDesc> columns) {
    const size_t start = out.size();
    out.push_back('D');
    // Holds the place of the length, which is filled in once the cells are written and their size
    // is known.
    put_u32(out, 0);
    const uint16_t n = static_cast<uint16_t>(row.size());
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
    auto put_cell = [&](const std::optional<std::string>& cell) {
        if (!cell) {
            put_u32(out, 0xFFFFFFFFu);
            return;
        }
        put_u32(out, static_cast<uint32_t>(cell->size()));
        out.append(*cell);
    };
    for (size_t i = 0; i < row.size(); ++i) {
        const sql::Value& v = row[i];
        // A cell without a column description falls through to the text forms.
        if (i < columns.size() && columns[i].format == 1) {
            put_cell(pg_types::encode_binary_as(v, columns[i].type_oid));
        } else if (v.kind() == sql::Value::Kind::Text) {
            put_u32(out, static_cast<uint32_t>(v.as_text().size()));
            out.append(v.as_text());
        } else if (v.kind() == sql::Value::Kind::Int) {
            // The longest 64-bit integer text has 20 characters, sign included, so it fits.
            char digits[24];
            auto r = std::to_chars(digits, digits + sizeof digits, v.as_int());
            put_u32(out, static_cast<uint32_t>(r.ptr - digits));
            out.append(digits, r.ptr);
        } else if (v.is_null()) {
            put_u32(out, 0xFFFFFFFFu);
        } else {
            put_cell(pg_types::encode_text(v));
        }
    }
    const uint32_t len = static_cast<uint32_t>(out.size() - start - 1);
    for (int k = 0; k < 4; ++k) out[start + 1 + k] = static_cast<char>((len >> (8 * (3 - k))) & 0xFF);
}

}  // namespace

// Appends the rows, and the CommandComplete message only when a tag is given; with a null tag the
// result is left open for the caller to end.
void write_rows(PgStream& s, std::span<const pg::ColumnDesc> columns, std::span<const sql::Row> rows,
                const std::string* tag) {
    for (const auto& row : rows) append_data_row(s.output(), row, columns);
    if (tag) write_command_complete(s, *tag);
}

// Only appends to the output buffer, so success does not mean that the client has received
// anything; the caller must flush. Leaving out the row description suits a client that already got
// it from an earlier Describe.
IoResult<void> write_result(PgStream& s, const pg::PgOutcome& o, bool with_row_description) {
    using K = pg::PgOutcome::Kind;
    switch (o.kind) {
        case K::Rows:
            if (with_row_description) write_row_description(s, o.columns);
            write_rows(s, o.columns, o.rows, o.tag ? &*o.tag : nullptr);
            break;
        case K::Command: write_command_complete(s, o.tag.value_or("")); break;
        case K::Notice: write_error_message(s, 'N', "NOTICE", "00000", o.notice); break;
        case K::Suspended: write_empty(s, 's'); break;
    }
    return {};
}

}  // namespace tavri::pg_wire
