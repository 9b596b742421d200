#include "server/src/tavmem/resp.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cctype>
#include <cstring>

#include "base/copy_short.h"
#include "base/utf8.h"

namespace tavri::resp {

namespace {

// True when every byte is below 0x80, read eight at a time: names, keys and most values are
// ASCII, and the full UTF-8 check is then not needed.
bool all_ascii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<std::string_view> RespValue::as_text() const {
    if (kind == Kind::Simple) return std::string_view(str);
    if (kind == Kind::Bulk && (all_ascii(str) || base::is_valid_utf8(str))) return std::string_view(str);
    return std::nullopt;
}

std::optional<std::string_view> value_as_text(const RespValue& v) { return v.as_text(); }

namespace {

IoError invalid(std::string msg) { return {IoError::Kind::InvalidData, std::move(msg)}; }

// A request whose name is POST or "Host:" (either case) is the start of an HTTP request: a web
// page can make a browser send one to this port, with RESP commands in its body. Like Redis,
// the reader refuses it, and with it everything after it on the connection.
bool looks_like_http(const RespValue& v) {
    if (v.kind != RespValue::Kind::Array || v.array.empty()) return false;
    const RespValue& name = v.array[0];
    if (name.kind != RespValue::Kind::Bulk && name.kind != RespValue::Kind::Simple) return false;
    auto is = [&](std::string_view word) {
        if (name.str.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(name.str[i])) != word[i]) return false;
        return true;
    };
    return is("POST") || is("HOST:");
}

IoError cross_protocol() {
    return {IoError::Kind::CrossProtocol,
            "Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: commands to "
            "TavMem. This is likely due to an attacker attempting to use Cross Protocol Scripting to compromise "
            "your TavMem instance. Connection aborted."};
}

// Signed 64-bit decimal: optional sign, one or more digits, nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (1ULL << 63) / 10 + 1) return std::nullopt;  // keeps v * 10 + 9 inside 64 bits
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > (1ULL << 63)) return std::nullopt;
    }
    if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t decode_at(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

RespValue split_inline(std::string_view line) {
    RespValue out = RespValue::array_of({});
    size_t i = 0;
    size_t word = std::string_view::npos;
    while (i < line.size()) {
        size_t start = i;
        char32_t cp = decode_at(line, i);
        if (is_unicode_space(cp)) {
            if (word != std::string_view::npos) out.array.push_back(RespValue::bulk(line.substr(word, start - word)));
            word = std::string_view::npos;
        } else if (word == std::string_view::npos) {
            word = start;
        }
    }
    if (word != std::string_view::npos) out.array.push_back(RespValue::bulk(line.substr(word)));
    return out;
}

}  // namespace

Reader Reader::from_bytes(std::string bytes) {
    Reader r(-1);
    r.buf_ = std::move(bytes);
    r.eof_ = true;
    return r;
}

Reader::Step Reader::line(size_t& at, std::string_view& text, IoError& err) {
    size_t avail = buf_.size() - at;
    const char* base = buf_.data() + at;
    const void* lf = std::memchr(base, '\n', avail);
    size_t len;
    size_t consumed;
    if (lf) {
        len = static_cast<const char*>(lf) - base;
        consumed = len + 1;
    } else if (eof_ && avail > 0) {
        len = avail;
        consumed = avail;
    } else if (eof_) {
        err = {IoError::Kind::UnexpectedEof, "client disconnected"};
        return Step::Failed;
    } else if (avail > MAX_LINE_LENGTH) {
        at = buf_.size();
        err = invalid("line length exceeds max (" + std::to_string(MAX_LINE_LENGTH) + ")");
        return Step::Failed;
    } else {
        return Step::NeedMore;
    }
    if (len > MAX_LINE_LENGTH) {
        at += consumed;
        err = invalid("line length exceeds max (" + std::to_string(MAX_LINE_LENGTH) + ")");
        return Step::Failed;
    }
    std::string_view l(base, len);
    at += consumed;
    if (!base::is_valid_utf8(l)) {
        err = invalid("stream did not contain valid UTF-8");
        return Step::Failed;
    }
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
        err = invalid("empty line");
        return Step::Failed;
    }
    text = l;
    return Step::Done;
}

size_t Reader::plain_header(size_t at, int64_t& n) const {
    if (at >= buf_.size() || (buf_[at] != '$' && buf_[at] != '*')) return 0;
    const char* const start = buf_.data() + at + 1;
    const char* const end = buf_.data() + buf_.size();
    const char* const stop = end - start > 18 ? start + 18 : end;
    const char* d = start;
    int64_t v = 0;
    for (; d < stop && static_cast<unsigned char>(*d - '0') < 10; ++d) v = v * 10 + (*d - '0');
    if (d == start || end - d < 2 || d[0] != '\r' || d[1] != '\n') return 0;
    n = v;
    return static_cast<size_t>(d + 2 - start) + 1;
}

void Reader::take_bulk(size_t at, size_t n, RespValue& out) const {
    // Assigned in place: a reused value keeps the room of its string (copied straight in, which
    // costs a fraction of a general assign for a request's short strings).
    out.kind = RespValue::Kind::Bulk;
    const char* from = buf_.data() + at;
    // (The size the callback is handed is not n with this standard library, but the room.)
    out.str.resize_and_overwrite(n, [from, n](char* to, size_t) {
        base::copy_short(to, from, n);
        return n;
    });
    out.integer = 0;
    out.array.clear();
}

Reader::Step Reader::parse(size_t& at, size_t depth, RespValue& out, IoError& err) {
    if (depth == 0) {
        // Blank lines between requests are skipped, as Redis does: redis-cli --pipe sends one
        // before its closing ECHO.
        for (;;) {
            if (at < buf_.size() && buf_[at] == '\n') {
                ++at;
            } else if (at + 1 < buf_.size() && buf_[at] == '\r' && buf_[at + 1] == '\n') {
                at += 2;
            } else if (at + 1 == buf_.size() && buf_[at] == '\r' && !eof_) {
                return Step::NeedMore;
            } else {
                break;
            }
        }
    }
    // The headers of bulk strings and arrays, nearly every line of a request, are read in one
    // pass over their digits; any other line (and a header of another form) as a line of text.
    std::string_view l;
    char type;
    std::optional<int64_t> length;
    int64_t plain = 0;
    if (size_t used = plain_header(at, plain)) {
        type = buf_[at];
        length = plain;
        at += used;
    } else {
        if (Step s = line(at, l, err); s != Step::Done) return s;
        type = l[0];
    }
    std::string_view operand = l.empty() ? l : l.substr(1);
    switch (type) {
        case '$': {
            auto n = length ? length : parse_i64(operand);
            if (!n) {
                err = invalid("invalid bulk string length");
                return Step::Failed;
            }
            if (*n < 0) {
                out = RespValue::nil();
                return Step::Done;
            }
            if (*n > MAX_BULK_LENGTH) {
                err = invalid("bulk string length " + std::to_string(*n) + " exceeds max (" +
                              std::to_string(MAX_BULK_LENGTH) + ")");
                return Step::Failed;
            }
            size_t need = static_cast<size_t>(*n) + 2;
            if (buf_.size() - at < need) {
                if (eof_) {
                    at = buf_.size();
                    err = {IoError::Kind::UnexpectedEof, "client disconnected"};
                    return Step::Failed;
                }
                return Step::NeedMore;
            }
            take_bulk(at, static_cast<size_t>(*n), out);
            at += need;
            return Step::Done;
        }
        case '*': {
            auto n = length ? length : parse_i64(operand);
            if (!n) {
                err = invalid("invalid array length");
                return Step::Failed;
            }
            if (*n < 0) {
                out = RespValue::nil();
                return Step::Done;
            }
            if (*n > MAX_ARRAY_LENGTH) {
                err = invalid("array length " + std::to_string(*n) + " exceeds max (" +
                              std::to_string(MAX_ARRAY_LENGTH) + ")");
                return Step::Failed;
            }
            if (depth + 1 > MAX_NESTING) {
                err = invalid("array nesting exceeds max (" + std::to_string(MAX_NESTING) + ")");
                return Step::Failed;
            }
            // Built in place: a reused value keeps its elements and their room.
            out.kind = RespValue::Kind::Array;
            out.str.clear();
            out.integer = 0;
            auto& items = out.array;
            size_t count = static_cast<size_t>(*n);
            if (items.size() > count) items.resize(count);
            // Room grows with the elements that arrive, never from the announced count alone.
            if (items.capacity() == 0) items.reserve(std::min<size_t>(count, 64));
            for (size_t i = 0; i < count; ++i) {
                if (i == items.size()) items.emplace_back();
                // A bulk string whose bytes are all here, nearly every element of a request, is
                // taken without a call of parse; any other element (or one not all here) is parsed.
                int64_t len = 0;
                if (size_t used = plain_header(at, len); used != 0 && buf_[at] == '$' && len <= MAX_BULK_LENGTH &&
                                                         buf_.size() - at - used >= static_cast<size_t>(len) + 2) {
                    take_bulk(at + used, static_cast<size_t>(len), items[i]);
                    at += used + static_cast<size_t>(len) + 2;
                    continue;
                }
                if (Step s = parse(at, depth + 1, items[i], err); s != Step::Done) return s;
            }
            return Step::Done;
        }
        case '+':
            out = RespValue::simple(std::string(operand));
            return Step::Done;
        case '-':
            out = RespValue::error(std::string(operand));
            return Step::Done;
        case ':': {
            auto n = parse_i64(operand);
            if (!n) {
                err = invalid("invalid integer");
                return Step::Failed;
            }
            out = RespValue::integer_value(*n);
            return Step::Done;
        }
        default: {
            RespValue words = split_inline(l);
            if (words.array.empty()) {
                err = invalid("empty inline command");
                return Step::Failed;
            }
            out = std::move(words);
            return Step::Done;
        }
    }
}

std::expected<void, IoError> Reader::fill() {
    if (fd_ < 0) {
        eof_ = true;
        return {};
    }
    // Large values arrive in growing receives, so a long request is parsed a logarithmic number of times.
    size_t want = std::max<size_t>(8192, std::min<size_t>(buf_.size() - pos_, 4u << 20));
    size_t old = buf_.size();
    for (;;) {
        // Received straight into the room past the buffered bytes, which is never zeroed first:
        // a plain request would otherwise clear 8 KiB for the few bytes it brings.
        ssize_t n = 0;
        buf_.resize_and_overwrite(old + want, [&](char* p, size_t) {
            n = ::recv(fd_, p + old, want, 0);
            return old + (n > 0 ? static_cast<size_t>(n) : 0);
        });
        if (n > 0) return {};
        if (n == 0) {
            eof_ = true;
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(IoError{IoError::Kind::TimedOut, "timed out"});
        return std::unexpected(IoError{IoError::Kind::Other, std::strerror(errno)});
    }
}

void Reader::drop_consumed() {
    // Consumed bytes are dropped once they are the larger part of the buffer: moving the rest
    // then costs no more than what was consumed.
    if (pos_ > 0 && (pos_ == buf_.size() || (pos_ > 65536 && pos_ * 2 > buf_.size()))) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
}

std::expected<void, IoError> Reader::receive() {
    drop_consumed();
    if (eof_) return {};
    return fill();
}

std::expected<RespValue, IoError> Reader::read_value() {
    drop_consumed();
    for (;;) {
        size_t at = pos_;
        RespValue v;
        IoError err{IoError::Kind::Other, {}};
        Step s = parse(at, 0, v, err);
        if (s == Step::Done) {
            pos_ = at;
            if (looks_like_http(v)) return std::unexpected(cross_protocol());
            return v;
        }
        if (s == Step::Failed) {
            pos_ = std::min(at, buf_.size());
            return std::unexpected(std::move(err));
        }
        if (auto f = fill(); !f) return std::unexpected(f.error());
    }
}

std::expected<std::optional<RespValue>, IoError> Reader::read_buffered() {
    RespValue v;
    auto got = read_buffered_into(v);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::nullopt;
    return std::optional<RespValue>(std::move(v));
}

std::expected<bool, IoError> Reader::read_buffered_into(RespValue& out) {
    size_t at = pos_;
    IoError err{IoError::Kind::Other, {}};
    Step s = parse(at, 0, out, err);
    if (s == Step::NeedMore) return false;
    if (s == Step::Failed) {
        pos_ = std::min(at, buf_.size());
        return std::unexpected(std::move(err));
    }
    pos_ = at;
    if (looks_like_http(out)) return std::unexpected(cross_protocol());
    return true;
}

void encode(const RespValue& v, std::string& out) {
    using K = RespValue::Kind;
    char num[24];
    auto append_num = [&](int64_t n) {
        auto r = std::to_chars(num, num + sizeof num, n);
        out.append(num, r.ptr);
    };
    switch (v.kind) {
        case K::Simple:
            out += '+';
            out += v.str;
            out += "\r\n";
            break;
        case K::Error:
            out += '-';
            out += v.str;
            out += "\r\n";
            break;
        case K::Integer:
            out += ':';
            append_num(v.integer);
            out += "\r\n";
            break;
        case K::Bulk:
            out += '$';
            append_num(static_cast<int64_t>(v.str.size()));
            out += "\r\n";
            out += v.str;
            out += "\r\n";
            break;
        case K::Nil:
            out += "$-1\r\n";
            break;
        case K::NilArray:
            out += "*-1\r\n";
            break;
        case K::Array:
            out += '*';
            append_num(static_cast<int64_t>(v.array.size()));
            out += "\r\n";
            for (const auto& e : v.array) encode(e, out);
            break;
    }
}

std::expected<void, IoError> Writer::write_value(const RespValue& v) {
    encode(v, out_);
    if (!deferred_ && out_.size() >= (1u << 20)) return flush();
    return {};
}

std::expected<bool, IoError> Writer::flush_some() {
    size_t sent = 0;
    while (sent < out_.size() && fd_ >= 0) {
        ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        out_.clear();
        return std::unexpected(IoError{IoError::Kind::Other, n == 0 ? "write zero" : std::strerror(errno)});
    }
    if (fd_ < 0) sent = out_.size();
    out_.erase(0, sent);
    return out_.empty();
}

std::expected<void, IoError> Writer::flush() {
    size_t sent = 0;
    while (sent < out_.size()) {
        if (fd_ < 0) {
            out_.clear();
            return {};
        }
        ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        out_.erase(0, sent);
        return std::unexpected(IoError{IoError::Kind::Other, n == 0 ? "write zero" : std::strerror(errno)});
    }
    out_.clear();
    return {};
}

}  // namespace tavri::resp
