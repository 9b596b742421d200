// http::Response, its builders and the writer every HTTP listener answers with.
//
// The writer sends "HTTP/1.1 <status> <reason>", "Connection", "Server: Tavri-S3", the length
// (Content-Length, or chunked transfer coding past 1 MiB), Content-Type when set, the extra headers
// in order, then the body: the bytes held, a slice of an open file sent from the kernel's page
// cache (an object read from its data file, never held whole in memory), or the bytes held
// followed by what a BodyStream produces as it is sent (a large answer built piece by piece, so
// the memory it takes is one buffer, not the answer). The bytes on the wire are the same whichever
// way a body is given. Send failures end the write silently; the caller's next read notices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavri::http {

// `length` bytes from `offset` of an open file, sent as a response body. Owns the descriptor and
// closes it when the last holder lets go.
class FileSlice {
public:
    FileSlice(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
    ~FileSlice();
    FileSlice(const FileSlice&) = delete;
    FileSlice& operator=(const FileSlice&) = delete;
    int fd() const { return fd_; }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

private:
    int fd_;
    uint64_t offset_, length_;
};

// The rest of a body, produced as the writer sends it.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Appends the next bytes of the body to `out` (a few kilobytes or more, each call); false once
    // the body is complete, after appending its last bytes.
    virtual bool next(std::string& out) = 0;
    // True once next() ended because the rest of the body could not be produced: the writer then
    // closes the connection instead of ending the body, so the client sees an incomplete answer
    // rather than a short one it would take as whole.
    virtual bool broken() const { return false; }
};

struct Response {
    uint16_t status = 200;
    std::string_view reason = "OK";  // always a text built into the program
    std::string content_type;        // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Announced length instead of the body's (HEAD answers); set only with an empty body.
    std::optional<uint64_t> content_length;
    // The body taken from a file instead of `body` (left empty); its length is announced.
    std::shared_ptr<const FileSlice> file;
    // What follows `body`, produced while it is sent (never with `file` or `content_length`). The
    // writer buffers up to kChunkedThreshold to choose the framing as for a body held whole.
    std::shared_ptr<BodyStream> stream;

    static Response xml(std::string body);
    static Response with_type(std::string content_type, std::string body);
    Response header(std::string name, std::string value) &&;
    Response& add_header(std::string name, std::string value) &;
};

inline constexpr size_t kChunkedThreshold = 1048576;
inline constexpr size_t kChunkBytes = 262144;

// 206 "Partial Content" with "Content-Range: bytes <range>/<total>".
Response write_partial_content(std::string body, std::string content_type, std::string_view range, uint64_t total);
// Appends the S3 listener's five CORS headers (origin from TAVRI_S3_CORS_ORIGIN, read once).
Response add_cors_headers(Response response);

// The exact bytes of the head the writer sends for `r` (with a stream: once the writer has found
// the body longer than kChunkedThreshold).
std::string format_head(const Response& r, bool keep_alive);
// Writes the response on `fd`; failures are not reported.
void write_response(Response response, int fd, bool keep_alive);

// Sends every byte (EINTR retried, no SIGPIPE); false on failure.
bool send_all(int fd, std::string_view bytes);

}  // namespace tavri::http
