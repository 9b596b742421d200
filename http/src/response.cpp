#include "http/src/response.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/settings.h"
#include "base/utf8.h"

namespace tavri::http {

FileSlice::~FileSlice() {
    if (fd_ >= 0) ::close(fd_);
}

Response Response::xml(std::string body) { return with_type("application/xml", std::move(body)); }

Response Response::with_type(std::string content_type, std::string body) {
    Response r;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Response& Response::add_header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Response write_partial_content(std::string body, std::string content_type, std::string_view range, uint64_t total) {
    Response r;
    r.status = 206;
    r.reason = "Partial Content";
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    r.headers.emplace_back("Content-Range", "bytes " + std::string(range) + "/" + std::to_string(total));
    return r;
}

Response add_cors_headers(Response r) {
    static const std::string origin = [] {
        auto v = base::env("TAVRI_S3_CORS_ORIGIN");
        return v && base::is_valid_utf8(*v) ? *v : std::string("*");
    }();
    r.headers.emplace_back("Access-Control-Allow-Origin", origin);
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, HEAD, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers",
                           "Content-Type, Authorization, x-amz-date, x-amz-content-sha256, x-amz-copy-source, Range, "
                           "If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since");
    r.headers.emplace_back("Access-Control-Expose-Headers", "ETag, x-amz-request-id, Content-Range, Accept-Ranges");
    r.headers.emplace_back("Access-Control-Max-Age", "3600");
    return r;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

std::string head_of(const Response& r, bool keep_alive, bool chunked) {
    std::string head;
    head.reserve(160 + r.headers.size() * 48);
    head += "HTTP/1.1 ";
    head += std::to_string(r.status);
    head += ' ';
    head += r.reason;
    head += keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    head += "Server: Tavri-S3\r\n";
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        head += "Content-Length: ";
        head += std::to_string(r.content_length ? *r.content_length : r.file ? r.file->length() : r.body.size());
        head += "\r\n";
    }
    if (!r.content_type.empty()) {
        head += "Content-Type: ";
        head += r.content_type;
        head += "\r\n";
    }
    for (const auto& [name, value] : r.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

// Sends the file's slice after the head (the process ignores SIGPIPE, as every listener's does).
void send_file(int fd, const FileSlice& file) {
    off_t offset = static_cast<off_t>(file.offset());
    uint64_t left = file.length();
    while (left > 0) {
        ssize_t n = ::sendfile(fd, file.fd(), &offset, static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            // The file is shorter than announced: the client must not take what follows on the
            // connection for the rest of the body.
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        if (n < 0) return;  // a broken peer or a send time-out
        left -= static_cast<uint64_t>(n);
    }
}

// Sends `body` and then what `stream` produces in the chunked coding: pieces of kChunkBytes and
// a shorter last one, the same chunks whether the bytes were held whole or produced on the way.
void send_chunked(int fd, std::string body, BodyStream* stream) {
    char size_line[32];
    auto send_chunk = [&](std::string_view piece) {
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        return send_all(fd, std::string_view(size_line, static_cast<size_t>(n))) && send_all(fd, piece) &&
               send_all(fd, "\r\n");
    };
    bool more = stream != nullptr;
    for (;;) {
        while (more && body.size() < kChunkBytes) more = stream->next(body);
        size_t sent = 0;
        while (body.size() - sent >= kChunkBytes) {
            if (!send_chunk(std::string_view(body).substr(sent, kChunkBytes))) return;
            sent += kChunkBytes;
        }
        body.erase(0, sent);
        if (!more) break;
    }
    if (stream && stream->broken()) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (!body.empty() && !send_chunk(body)) return;
    send_all(fd, "0\r\n\r\n");
}

}  // namespace

std::string format_head(const Response& r, bool keep_alive) {
    return head_of(r, keep_alive, !r.content_length && !r.file && (r.stream || r.body.size() > kChunkedThreshold));
}

void write_response(Response r, int fd, bool keep_alive) {
    if (r.file) {
        std::string head = head_of(r, keep_alive, false);
        if (send_all(fd, head)) send_file(fd, *r.file);
        return;
    }
    // A streamed body that ends within the threshold is sent with its length, as it would be
    // had it been held whole.
    // An announced length (a HEAD answer) sends no body, so nothing is produced for it.
    bool more = r.stream != nullptr && !r.content_length;
    while (more && r.body.size() <= kChunkedThreshold) more = r.stream->next(r.body);
    if (r.stream && r.stream->broken()) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (!more) r.stream.reset();
    bool chunked = !r.content_length && r.body.size() > kChunkedThreshold;
    std::string head = head_of(r, keep_alive, chunked);
    if (!chunked) {
        // Head and a small body leave in one write.
        if (r.body.size() <= 64 * 1024) {
            head += r.body;
            send_all(fd, head);
        } else if (send_all(fd, head)) {
            send_all(fd, r.body);
        }
        return;
    }
    if (!send_all(fd, head)) return;
    send_chunked(fd, std::move(r.body), r.stream.get());
}

}  // namespace tavri::http
