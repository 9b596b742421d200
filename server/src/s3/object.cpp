// S3 object operations: head, get (conditions, one range, decryption), ListObjectsV2, put (aws-
// chunked bodies, encryption), copy, delete, multi-object delete and object tags.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/s3/checksum.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/object_spool.h"
#include "server/src/s3/operations.h"

namespace tavri::s3_object {

namespace {

using s3::SseMode;
using s3_helpers::error_response;
using s3_helpers::xml_escape;

// The line is put together first and written with one call, so lines logged by several threads at
// once do not mix halfway.
void log_error(std::string_view op, const EngineError& e) {
    std::string line = "[s3] " + std::string(op) + " error: " + e.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Joins a missing object and a missing bucket for callers that answer both alike: head, the copy
// source, tagging and the deletes. Code that must tell them apart, such as get_object and
// store_failed, tests the kinds itself.
bool is_missing(const EngineError& e) {
    return e.is(EngineError::Kind::BlobNotFound) || e.is(EngineError::Kind::BucketNotFound);
}

http::Response no_such_key(const std::string& key) {
    return error_response(404, "NoSuchKey", "The specified key does not exist", key);
}

// Serves failed conditions on reads, on copy sources and on writes; `resource` is the key the
// condition was about.
http::Response precondition_failed(const std::string& resource) {
    return error_response(412, "PreconditionFailed", "Precondition Failed", resource);
}

// An object may be stored with an empty type, since a PUT keeps its Content-Type header as it
// came. Replies, copies and retags fill the gap here.
std::string content_type_or_default(const std::string& ct) {
    return ct.empty() ? std::string("application/octet-stream") : ct;
}

// Turns a header's entity tag into the bare form that ObjectMeta::etag has: "abc" in quotes
// becomes abc. A run of quotes at either end goes as a whole, and a value without quotes is
// unchanged. Replies put the quotes back when they write ETag.
std::string strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

// The stored headers by lower-case name, with the name a reply spells them with.
struct StoredHeader {
    // `name` is the key both for finding the header in a request and for ObjectMeta::headers;
    // `override_param` is the query parameter that replaces the stored value in one reply.
    std::string_view name, reply_name, override_param;
};
// One table drives both directions: stored_headers fills the record from it and add_object_headers
// answers from it, so a new row takes effect in both. Content-Type has no row because it is kept
// in a field of its own.
constexpr StoredHeader kStoredHeaders[] = {
    {"cache-control", "Cache-Control", "response-cache-control"},
    {"content-disposition", "Content-Disposition", "response-content-disposition"},
    {"content-encoding", "Content-Encoding", "response-content-encoding"},
    {"content-language", "Content-Language", "response-content-language"},
    {"expires", "Expires", "response-expires"},
};

// The value is compared without regard to case, so "enabled" counts too. Any other value, or no
// header, means that no checksum is added to the reply.
bool checksum_mode(const http::Request& request) {
    const std::string* v = request.header("x-amz-checksum-mode");
    if (!v) return false;
    std::string m = *v;
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m == "ENABLED";
}

// Reply headers shared by head and get: ETag, Last-Modified, Accept-Ranges, the encryption
// header of the stored mode, the user metadata (tags included, `_sse` left out), the stored
// headers and, when asked for, the checksum; then the response-* overrides of the query.
void add_object_headers(http::Response& r, const ObjectMeta& meta, const http::Request& request) {
    // The record holds the bare tag; HTTP wants it quoted.
    r.add_header("ETag", "\"" + meta.etag + "\"");
    r.add_header("Last-Modified", s3_helpers::http_date(meta.created_at));
    r.add_header("Accept-Ranges", "bytes");
    s3_encryption::add_sse_response_header(r, s3_encryption::stored_kind(meta.metadata));
    // Metadata names were stored without their x-amz-meta- prefix, so it is put back here: a
    // stored "color" goes out as x-amz-meta-color.
    for (const auto& [name, value] : meta.metadata)
        if (name != "_sse") r.add_header("x-amz-meta-" + name, s3_helpers::mail_safe(value));
    // This map must live as long as the pointers `given` returns, since they point into it.
    auto query = http::parse_query(request.query);
    auto given = [&](std::string_view param) -> const std::string* {
        auto it = query.find(std::string(param));
        return it == query.end() ? nullptr : &it->second;
    };
    for (const auto& h : kStoredHeaders) {
        // An override wins over the stored value and also works when nothing was stored. It comes
        // straight from the query string, hence mail_safe before it becomes a header line.
        if (const std::string* v = given(h.override_param)) {
            r.add_header(std::string(h.reply_name), s3_helpers::mail_safe(*v));
        } else if (auto it = meta.headers.find(std::string(h.name)); it != meta.headers.end()) {
            r.add_header(std::string(h.reply_name), it->second);
        }
    }
    // The type is a field of the response and not an added header, so the override replaces what
    // the caller has set. Callers must therefore set content_type before they call this function.
    if (const std::string* v = given("response-content-type")) r.content_type = s3_helpers::mail_safe(*v);
    // A part of the object is not what the whole object's checksum covers.
    if (checksum_mode(request) && r.status != 206) {
        // Remembers whether a checksum was really stored, so that an object without one does not
        // get a checksum type on its own.
        bool any = false;
        for (const auto& [name, value] : meta.headers)
            if (name.starts_with("x-amz-checksum-")) {
                r.add_header(name, value);
                any = true;
            }
        // A multipart object keeps its type; any other checksum is of the whole object's bytes.
        if (any && !meta.headers.contains("x-amz-checksum-type")) r.add_header("x-amz-checksum-type", "FULL_OBJECT");
    }
}

// Builds replies without a body, here 304 for an unchanged object and 204 after a delete.
http::Response empty_status(uint16_t status, std::string_view reason) {
    http::Response r;
    r.status = status;
    r.reason = reason;
    return r;
}

// An SSE-C object read with another key than it was stored with: the key is refused, as S3 does,
// rather than reported as a fault of the server.
http::Response wrong_customer_key(const std::string& resource) {
    // Both readers of sealed bytes, get_object and read_copy_source, come here when decryption
    // with a customer key fails. The same failure under the server's own encryption is answered
    // with 500 instead.
    return error_response(403, "AccessDenied",
                          "The SSE-C key does not match the key the object was encrypted with", resource);
}

// Body text of an XML request, invalid UTF-8 replaced.
std::string body_text(const http::Request& request) { return http::utf8_lossy(request.body); }

}  // namespace

// Has three outcomes: an error reply to send at once, an empty optional when neither header is
// there, or a condition for the store to test. The condition is not judged here: the caller passes
// its address along with the write and, if the write fails, asks met() why.
std::expected<std::optional<WriteCondition>, http::Response> write_condition(const http::Request& request,
                                                                              const std::string& key) {
    const std::string* none = request.header("if-none-match");
    const std::string* match = request.header("if-match");
    if (!none && !match) return std::nullopt;
    WriteCondition c;
    if (none) {
        // If-None-Match is taken on writes just in its "*" form, meaning that the key must not
        // exist yet. An entity tag there is refused with 501, as ignoring it would write where the
        // client had set a limit.
        if (*none != "*")
            return std::unexpected(error_response(501, "NotImplemented",
                                                  "A header you provided implies functionality that is not implemented",
                                                  key));
        c.must_be_absent = true;
    }
    // "*" is passed through as it is, while a real tag loses its quotes so that it can equal the
    // stored one. Both headers may be given, and then both fields are set.
    if (match) c.etag = *match == "*" ? std::string("*") : strip_quotes(*match);
    return c;
}

// Meant for a condition whose met() is false after a failed write or delete. A condition that
// failed because there was no object gives 404; every other unmet outcome gives 412.
http::Response unmet_condition(const WriteCondition& condition, const std::string& key) {
    if (condition.outcome == WriteCondition::Outcome::Missing) return no_such_key(key);
    return precondition_failed(key);
}

// The error names the bucket as its resource when the bucket is missing, and the key otherwise.
// `what` opens the message, so a PUT and a copy can be told apart in the reply.
http::Response store_failed(const EngineError& e, std::string_view what, const std::string& bucket,
                            const std::string& key) {
    if (e.is(EngineError::Kind::BucketNotFound))
        return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket);
    // The cause (a full disk, say) is the client's to see, not only the log's.
    return error_response(500, "InternalError", std::string(what) + ": " + s3_helpers::engine_text(e), key);
}

// Gives the size the client sent without decrypting anything, which HEAD and listings depend on:
// sealing adds a fixed kSealOverhead to the stored size. The comparison keeps the unsigned
// subtraction from wrapping when a record is smaller than that overhead; such a size is returned
// unchanged.
uint64_t plain_size(const ObjectMeta& meta) {
    if (s3_encryption::stored_kind(meta.metadata) != SseMode::Kind::None && meta.size >= s3::kSealOverhead)
        return meta.size - s3::kSealOverhead;
    return meta.size;
}

// Collects what add_object_headers will later replay, keyed by the lower-case names of the table.
// A header that is absent, or empty once cleaned, gets no entry.
std::map<std::string, std::string> stored_headers(const http::Request& request) {
    std::map<std::string, std::string> out;
    for (const auto& h : kStoredHeaders) {
        const std::string* v = request.header(std::string(h.name));
        if (!v) continue;
        std::string value = *v;
        if (h.name == "content-encoding") {
            // aws-chunked names the request's framing, not the object's encoding.
            std::string kept;
            size_t p = 0;
            // The test is <= so that the last token is handled too: without another comma, `comma`
            // becomes value.size() and p ends one past it. For "aws-chunked,gzip" (16 characters)
            // the comma is at 11, p moves to 12, then to 17, and the loop stops.
            while (p <= value.size()) {
                size_t comma = std::min(value.find(',', p), value.size());
                std::string_view token(value.data() + p, comma - p);
                while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
                while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
                std::string lower(token);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The lower-case copy serves the comparison alone; the token is kept in the
                // client's spelling. Kept tokens are joined by a bare comma, so "aws-chunked,
                // gzip, br" is stored as "gzip,br".
                if (!token.empty() && lower != "aws-chunked") kept += (kept.empty() ? "" : ",") + std::string(token);
                p = comma + 1;
            }
            value = kept;
        }
        // "aws-chunked" alone leaves an empty value. Storing it would make later replies carry an
        // empty Content-Encoding.
        if (!value.empty()) out[std::string(h.name)] = value;
    }
    return out;
}

// The prefix x-amz-meta- is 11 characters long, so x-amz-meta-color is stored as "color". Encoded
// words are decoded on the way in; add_object_headers passes the values through mail_safe on the
// way out.
std::map<std::string, std::string> user_metadata(const http::Request& request) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : request.headers)
        if (name.starts_with("x-amz-meta-")) out[name.substr(11)] = s3_helpers::decode_encoded_words(value);
    return out;
}

// Picks the object's bytes for a body held in memory: already decoded by `chunked`, sent plain, or
// still framed and decoded here. The result is a view into `chunked`, the request or `decoded`, so
// the caller must keep all three alive while it uses the view.
std::string_view memory_body(const http::Request& request, s3::ChunkedBody* chunked, std::string& decoded) {
    if (chunked) return chunked->decoded();
    if (!is_aws_chunked(request.headers)) return request.body;
    decoded = decode_aws_chunked(request.body);
    return decoded;
}

// Gives the header name and value to store with the object and to repeat in the reply, an empty
// optional when the client asked for no checksum, or an error reply on a mismatch. Callers run it
// before the write, so a body that fails the check never replaces an object.
std::expected<std::optional<std::pair<std::string, std::string>>, http::Response> checked_checksum(
    const http::Request& request, s3::ObjectSpool* spool, std::string_view bytes, s3::ChunkedBody* chunked,
    const std::string& resource) {
    auto asked = s3::requested_checksum(request, resource);
    if (!asked) return std::unexpected(std::move(asked.error()));
    if (!*asked) return std::nullopt;
    const auto& a = **asked;
    // A checksum the spool already has is used as it is; otherwise it is computed from `bytes`.
    std::optional<std::string> computed = spool ? spool->checksum() : std::nullopt;
    if (!computed) {
        s3::Checksum c(a.algorithm);
        c.update(bytes);
        computed = c.finish();
    }
    // The same header name serves three purposes: finding the value in the trailer of a chunked
    // body, storing it with the object and naming it in the reply.
    const std::string header = s3::checksum_header(a.algorithm);
    if (auto bad = s3::checksum_mismatch(a, *computed, chunked ? chunked->trailer(header) : nullptr, resource))
        return std::unexpected(std::move(*bad));
    return std::pair{header, *computed};
}

// Two signs count, and one is enough: a Content-Encoding that contains aws-chunked in any letter
// case, perhaps beside other encodings, or an x-amz-content-sha256 value that starts with
// STREAMING-. A Content-Encoding without the token does not settle it; the second header is still
// looked at.
bool is_aws_chunked(const std::unordered_map<std::string, std::string>& headers) {
    if (headers.empty()) return false;
    if (auto it = headers.find("content-encoding"); it != headers.end()) {
        std::string v = it->second;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v.find("aws-chunked") != std::string::npos) return true;
    }
    if (auto it = headers.find("x-amz-content-sha256"); it != headers.end())
        return it->second.size() >= 10 && it->second.starts_with("STREAMING-");
    return false;
}

// Unwraps frames of a hexadecimal size, optional fields after ';', CRLF, the data and CRLF.
// "5\r\nhello\r\n0\r\n\r\n" gives "hello": the size is 5, the data starts at 3, p moves to 8 and
// past the CRLF to 10, and the chunk of size 0 ends the loop. A frame that cannot be read also
// ends it, and the result is what was decoded up to there.
std::string decode_aws_chunked(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    size_t p = 0;
    // p never passes body.size(), so the subtraction cannot wrap; fewer than two bytes left cannot
    // hold another CRLF.
    while (body.size() - p > 1) {
        size_t crlf = body.find("\r\n", p);
        if (crlf == std::string_view::npos) break;
        std::string_view header = body.substr(p, crlf - p);
        if (!base::is_valid_utf8(header)) break;
        // With no ';' find returns npos, and substr then takes the whole header.
        std::string_view size_text = header.substr(0, header.find(';'));
        while (!size_text.empty() && std::isspace(static_cast<unsigned char>(size_text.front()))) size_text.remove_prefix(1);
        while (!size_text.empty() && std::isspace(static_cast<unsigned char>(size_text.back()))) size_text.remove_suffix(1);
        // Sixteen hexadecimal digits are exactly 64 bits, so the sum below cannot overflow.
        if (size_text.empty() || size_text.size() > 16) break;
        uint64_t size = 0;
        bool ok = true;
        for (char c : size_text) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) {
                ok = false;
                break;
            }
            // "1f" is built up as 1, then 1 * 16 + 15 = 31.
            size = size * 16 + static_cast<uint64_t>(d);
        }
        if (!ok || size == 0) break;
        size_t data = crlf + 2;
        // Compared by subtraction because data + size could wrap for a huge size. `data` is at
        // most body.size(), as the CRLF before it was found inside the body.
        if (body.size() - data < size) break;
        out.append(body.substr(data, size));
        p = data + size;
        // The CRLF after the data is skipped if it is there; without it the next header is read
        // straight after the data.
        if (body.substr(p, 2) == "\r\n") p += 2;
        if (p >= body.size()) break;
    }
    return out;
}

// Returns the first and last byte, both inclusive, so a caller needs last - first + 1 for the
// length. Nothing means the range cannot be served, which both GET roads answer with 416. An empty
// object has no valid range, because any start is already >= 0.
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view v, uint64_t size) {
    if (v.size() < 6 || !v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = v.substr(0, dash), last = v.substr(dash + 1);
    if (!first.empty()) {
        auto start = s3_helpers::parse_u64_plus(first);
        // Besides refusing a start past the end, this guarantees size > 0, so size - 1 below
        // cannot wrap.
        if (!start || *start >= size) return std::nullopt;
        uint64_t end = size - 1;
        if (!last.empty()) {
            auto l = s3_helpers::parse_u64_plus(last);
            if (!l) return std::nullopt;
            // An end past the object is cut to its last byte: "bytes=0-99" on 50 bytes gives 0 to
            // 49. With no end given, as in "bytes=10-", the range runs to the last byte.
            end = std::min(*l, size - 1);
        }
        // Refuses a range written backwards, such as "bytes=5-2".
        if (end < *start) return std::nullopt;
        return std::pair{*start, end};
    }
    if (last.empty()) return std::nullopt;
    // No start means the last n bytes: "bytes=-10" on 100 bytes gives 90 to 99. The bounds on n
    // keep size - n from wrapping and the range from being empty.
    auto n = s3_helpers::parse_u64_plus(last);
    if (!n || *n == 0 || *n > size) return std::nullopt;
    return std::pair{size - *n, size - 1};
}

// Answers from the record alone, without reading or decrypting the bytes. An SSE-C object
// therefore needs no key here.
http::Response head_object(S3State&, const http::Request& request, const s3::BlobBucket& bucket,
                           const std::string& key) {
    auto meta = bucket.head(key);
    if (!meta) {
        if (is_missing(meta.error())) return no_such_key(key);
        log_error("head_object", meta.error());
        return error_response(500, "InternalError", "Failed to retrieve object metadata", key);
    }
    http::Response r;
    r.content_type = content_type_or_default(meta->content_type);
    // Set by hand because a HEAD reply has no body to measure. The unsealed size is used, so that
    // HEAD announces the same length as a full GET.
    r.content_length = plain_size(*meta);
    add_object_headers(r, *meta, request);
    return r;
}

namespace {

// The reply of the first conditional header that fails (304 or 412), or nothing.
std::optional<http::Response> failed_condition(const http::Request& request, const ObjectMeta& meta,
                                               const std::string& key) {
    // The 304 carries the ETag so that the client can tell which of its cached copies is still
    // good.
    auto not_modified = [&] {
        http::Response r = empty_status(304, "Not Modified");
        r.add_header("ETag", "\"" + meta.etag + "\"");
        return r;
    };
    // Dates are compared as instants to the second; a date that does not parse is ignored. Each
    // date condition counts only without its entity-tag partner, in the order HTTP evaluates them.
    const std::optional<int64_t> modified = s3_helpers::timestamp_seconds(meta.created_at);
    // Gives a value just when the header is there and both dates could be parsed. Having `date`
    // thus also proves that `modified` is set, which the comparisons below rely on when they
    // dereference it.
    auto since = [&](const char* name) -> std::optional<int64_t> {
        const std::string* v = request.header(name);
        if (!v || !modified) return std::nullopt;
        return s3_helpers::http_date_seconds(*v);
    };
    // When If-Match is present its date partner is not looked at, even if the tag matches. This
    // pair comes before If-None-Match, so a request that fails both gets 412 and not 304.
    if (const std::string* v = request.header("if-match")) {
        if (*v != "*" && strip_quotes(*v) != meta.etag) return precondition_failed(key);
    } else if (auto date = since("if-unmodified-since"); date && *modified > *date) {
        return precondition_failed(key);
    }
    // "*" matches any object that exists, and this point is reached only for one that does. For
    // the date form an equal second counts as not modified, since dates in headers carry no
    // fractions.
    if (const std::string* v = request.header("if-none-match")) {
        if (*v == "*" || strip_quotes(*v) == meta.etag) return not_modified();
    } else if (auto date = since("if-modified-since"); date && *modified <= *date) {
        return not_modified();
    }
    return std::nullopt;
}

// A GET of an object kept on disk as sent (no server-side encryption, not compressed, no at-rest
// key) is answered from its data file, whole or one range, without holding it in memory. Nothing
// when the object must be read whole and transformed: the caller then takes the general road,
// which also gives every error reply for a missing object.
std::optional<http::Response> file_get(const http::Request& request, const s3::BlobBucket& handle,
                                       const std::string& key) {
    const std::string& bucket = handle.name();
    // A failed open and an empty result are treated alike: get_object then reads the object the
    // general way and forms the reply from that.
    auto opened = handle.open_object(key);
    if (!opened || !*opened) return std::nullopt;
    // Closes the descriptor on every road that does not hand it to the reply.
    struct Descriptor {
        // Holds -1 once the reply owns the descriptor, and the destructor then closes nothing.
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } file{(*opened)->first};
    const ObjectMeta& meta = (*opened)->second;
    // Sealed bytes must be decrypted first, so they cannot be sent from the file; the descriptor
    // is closed on this return.
    if (s3_encryption::stored_kind(meta.metadata) != SseMode::Kind::None) return std::nullopt;
    struct stat st{};
    // The length is announced before the bytes are sent, so a file too short for its record has to
    // be found now, while an error reply is still possible. A file longer than the record is
    // accepted, as the slice below ends at meta.size.
    if (::fstat(file.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < meta.size) {
        std::string line = "[s3] get_object error: the data file of " + bucket + "/" + key + " is shorter than its record\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return error_response(500, "InternalError", "Failed to retrieve object: its data file is damaged", key);
    }
    // Judged on the record that was opened together with the descriptor, so the tag that is
    // compared belongs to the file that would be sent.
    if (auto refused = failed_condition(request, meta, key)) return std::move(*refused);
    const std::string ct = content_type_or_default(meta.content_type);
    http::Response r;
    uint64_t offset = 0, length = meta.size;
    if (const std::string* v = request.header("range")) {
        auto range = parse_range(*v, meta.size);
        if (!range) return error_response(416, "InvalidRange", "The requested range is not satisfiable", key);
        offset = range->first;
        // Both ends are inclusive: 0-99 is 100 bytes.
        length = range->second - range->first + 1;
        // The body stays empty because the file slice set below supplies the bytes. This call also
        // replaces the whole response, so nothing may be added to `r` before it.
        r = http::write_partial_content("", ct, std::to_string(range->first) + "-" + std::to_string(range->second),
                                        meta.size);
    } else {
        r = http::Response::with_type(ct, "");
    }
    // Hands the descriptor over and leaves -1 in the guard; without the exchange the guard would
    // close the file before the reply had been sent from it.
    r.file = std::make_shared<http::FileSlice>(std::exchange(file.fd, -1), offset, length);
    // Objects go out with their length, never chunked: clients check it against what they read.
    r.content_length = length;
    // Comes last because it reads r.status to leave the checksum out of a 206, and because
    // response-content-type has to replace the type set above.
    add_object_headers(r, meta, request);
    return r;
}

}  // namespace

// Tries the file first and otherwise reads the whole object into memory, decrypts it if it is
// sealed, and cuts the range from the plain bytes.
http::Response get_object(S3State& state, const http::Request& request, const s3::BlobBucket& handle,
                          const std::string& key) {
    const std::string& bucket = handle.name();
    if (auto served = file_get(request, handle, key)) return std::move(*served);
    auto got = handle.read(key);
    if (!got) {
        if (got.error().is(EngineError::Kind::BlobNotFound)) return no_such_key(key);
        if (got.error().is(EngineError::Kind::BucketNotFound))
            return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket);
        log_error("get_object", got.error());
        return error_response(500, "InternalError", "Failed to retrieve object", key);
    }
    // These are references into `got`, which has to stay alive until the reply is built.
    auto& [stored, meta] = *got;
    SseMode mode;
    // The stored marker, not the request, decides how the object is decrypted. The request is
    // consulted for SSE-C alone, where the client must send the key again.
    switch (s3_encryption::stored_kind(meta.metadata)) {
        case SseMode::Kind::SseC: {
            auto m = s3_encryption::parse_sse_headers(request.headers, state.sse_config());
            if (!m || m->kind != SseMode::Kind::SseC)
                return error_response(400, "InvalidRequest",
                                      "This object was encrypted with SSE-C. Provide the customer encryption key.", key);
            mode = std::move(*m);
            break;
        }
        case SseMode::Kind::SseS3: mode = SseMode::s3(); break;
        default: break;
    }
    // A plain object is served from the bytes as read; only a sealed one needs a second buffer.
    std::expected<std::string, std::string> plain = std::move(stored);
    if (mode.kind != SseMode::Kind::None) {
        plain = s3_encryption::decrypt_for_mode(*plain, mode, state.sse_config());
        // A failure under a customer key is laid to the key the client sent and gives 403; under
        // the server's own encryption it is a server error.
        if (!plain && mode.kind == SseMode::Kind::SseC) return wrong_customer_key(key);
        if (!plain) return error_response(500, "InternalError", "decryption failed: " + plain.error(), key);
    }
    // Conditions are looked at only after decryption, so a request with the wrong customer key
    // gets 403 and cannot learn from a 304 or 412 whether its tag matches.
    if (auto refused = failed_condition(request, meta, key)) return std::move(*refused);
    const std::string ct = content_type_or_default(meta.content_type);
    http::Response r;
    if (const std::string* v = request.header("range")) {
        // The range counts plain bytes, as the client knows nothing of the sealed form or its
        // extra length.
        auto range = parse_range(*v, plain->size());
        if (!range) return error_response(416, "InvalidRange", "The requested range is not satisfiable", key);
        // Read before clear() empties the buffer, since Content-Range names the size of the whole
        // object.
        const uint64_t total = plain->size();
        std::string part = plain->substr(range->first, range->second - range->first + 1);
        plain->clear();
        r = http::write_partial_content(std::move(part), ct,
                                        std::to_string(range->first) + "-" + std::to_string(range->second), total);
    } else {
        r = http::Response::with_type(ct, std::move(*plain));
    }
    // Objects go out with their length, never chunked: clients check it against what they read.
    r.content_length = r.body.size();
    add_object_headers(r, meta, request);
    return r;
}

// Collects up to max_keys entries plus one extra in `page`, then writes them as XML. `fetch` reads
// batches from the store and shares page, cursor and exhausted with the loop that calls it.
http::Response list_objects(S3State&, const s3::BlobBucket& handle, const QueryMap& query) {
    const std::string& bucket = handle.name();
    auto param = [&](const char* name) -> const std::string* {
        auto it = query.find(name);
        return it == query.end() ? nullptr : &it->second;
    };
    // ListObjectsV2 says so with list-type=2; the first form pages with marker and NextMarker.
    const std::string* list_type = param("list-type");
    // The two forms are listed in the same way; this flag only decides whether NextMarker is
    // written.
    const bool v2 = list_type && *list_type == "2";
    const std::string* prefix_p = param("prefix");
    const std::string prefix = prefix_p ? *prefix_p : std::string();
    uint64_t max_keys = 1000;
    if (const std::string* mk = param("max-keys")) {
        auto v = s3_helpers::parse_u64_plus(*mk);
        // The bound, besides refusing what S3 refuses, keeps max_keys + 1 below from overflowing.
        if (!v || *v > INT32_MAX)
            return error_response(400, "InvalidArgument", "Provided max-keys not an integer or within integer range",
                                  bucket);
        max_keys = *v;
    }
    bool url_encoded = false;
    if (const std::string* enc = param("encoding-type")) {
        if (*enc != "url") return error_response(400, "InvalidArgument", "Invalid Encoding Method specified in Request", bucket);
        url_encoded = true;
    }
    // Keys, prefixes and the delimiter go through here: URL encoding first, if asked for, then XML
    // escaping. Continuation tokens are only XML-escaped, because the client must send them back
    // exactly as they were.
    auto text = [&](const std::string& t) { return xml_escape(url_encoded ? s3_helpers::url_encode_key(t) : t); };
    // An empty delimiter groups nothing (as S3 does): every key is listed as itself.
    const std::string* delimiter = param("delimiter");
    if (delimiter && delimiter->empty()) delimiter = nullptr;
    const std::string* marker = param("marker");
    const std::string* start_after = param("start-after");
    const std::string* token = param("continuation-token");
    std::optional<std::string> start;
    // The token goes first, because a client that pages on repeats start-after with each request;
    // preferring that would bring the first page again.
    if (token) start = *token;
    else if (start_after) start = *start_after;
    else if (marker) start = *marker;

    // Entries of the page in key order: an object, or a common prefix standing for every key
    // under it. A common prefix is one entry, so a later page never repeats it.
    struct Entry {
        // Set for an object and empty for a common prefix. Code below tells the two apart by this
        // field, and `common_prefix` is filled only in the second case.
        std::optional<ObjectMeta> object;
        std::string common_prefix;
    };
    std::vector<Entry> page;
    std::optional<std::string> cursor = start;
    bool exhausted = false;
    // U+10FFFF, the largest code point: keys are UTF-8, so `cp + kAfterAll` sorts after every
    // key that begins with cp and before every other key that sorts after cp.
    static const std::string kAfterAll = "\xF4\x8F\xBF\xBF";
    // One entry past the page tells whether more follow.
    std::optional<std::string> more_after;
    // Returns an error reply, or nothing after taking in one batch. It may stop partway through a
    // batch, and `cursor` then tells where the next one goes on.
    auto fetch = [&](uint64_t want) -> std::optional<http::Response> {
        auto batch = handle.list(prefix_p ? std::optional<std::string>(prefix) : std::nullopt, cursor, want);
        if (!batch) {
            if (batch.error().is(EngineError::Kind::BucketNotFound))
                return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket);
            return error_response(500, "InternalError", s3_helpers::engine_text(batch.error()), bucket);
        }
        // Fewer keys than asked for means that the store has none left after this batch.
        if (batch->size() < want) exhausted = true;
        for (auto& obj : *batch) {
            // Moved before the entry is handled, so that the next batch begins after this key
            // wherever the loop stops.
            cursor = obj.key;
            if (delimiter && obj.key.starts_with(prefix)) {
                std::string_view rest = std::string_view(obj.key).substr(prefix.size());
                // The delimiter is looked for after the prefix alone. With prefix "photos/" and
                // delimiter "/", the key "photos/2024/a.jpg" leaves "2024/a.jpg", the delimiter is
                // at 4, and the common prefix is "photos/2024/".
                size_t d = rest.find(*delimiter);
                if (d != std::string_view::npos) {
                    // A key that ends at the delimiter (a folder marker such as photos/) is rolled
                    // up into its common prefix like the keys under it, as S3 lists it.
                    std::string cp = prefix + std::string(rest.substr(0, d)) + *delimiter;
                    page.push_back(Entry{std::nullopt, cp});
                    // Skip the rest of the keys under this prefix in one step.
                    cursor = cp + kAfterAll;
                    // The rest of the batch is dropped here, so even a short batch no longer
                    // proves the end. For keys a/1, a/2 and b the loop leaves at a/1; b comes with
                    // the next batch, which would never be read if `exhausted` stayed true.
                    exhausted = false;
                    break;
                }
            }
            page.push_back(Entry{std::move(obj), {}});
            // The extra entry is in, which is enough to know that the page is truncated.
            if (page.size() > max_keys) break;
        }
        return std::nullopt;
    };
    // A page of no keys is complete (S3 answers it untruncated, so a client does not loop on it).
    while (max_keys > 0 && page.size() <= max_keys && !exhausted) {
        // Asks for what is missing up to the extra entry, at most 1000 keys at a time: an empty
        // page with max-keys 2 asks for 3. Larger pages, and pages with many keys rolled up, take
        // several rounds.
        const uint64_t want = std::max<uint64_t>(std::min<uint64_t>(max_keys + 1 - page.size(), 1000), 1);
        if (auto failed = fetch(want)) return std::move(*failed);
    }
    const bool truncated = page.size() > max_keys;
    // The extra entry has done its work and is dropped; the next page finds it again.
    if (truncated) page.resize(max_keys);
    std::optional<std::string> next;
    // The next page starts after the last entry that was kept. After a common prefix the position
    // lies behind every key under it, so the group is not listed a second time.
    if (truncated && !page.empty())
        next = page.back().object ? page.back().object->key : page.back().common_prefix + kAfterAll;

    std::string body(s3_helpers::kXmlDecl);
    body += "\n<ListBucketResult xmlns=\"" + std::string(s3_helpers::kS3Namespace) + "\">\n";
    body += "  <Name>" + xml_escape(bucket) + "</Name>\n";
    body += "  <Prefix>" + text(prefix) + "</Prefix>\n";
    if (marker) body += "  <Marker>" + text(*marker) + "</Marker>\n";
    if (start_after) body += "  <StartAfter>" + text(*start_after) + "</StartAfter>\n";
    body += "  <MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>\n";
    if (url_encoded) body += "  <EncodingType>url</EncodingType>\n";
    body += std::string("  <IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>\n";
    // Objects and common prefixes both count, as both use up max-keys.
    body += "  <KeyCount>" + std::to_string(page.size()) + "</KeyCount>\n";
    if (delimiter) body += "  <Delimiter>" + text(*delimiter) + "</Delimiter>\n";
    if (next) body += "  <NextContinuationToken>" + xml_escape(*next) + "</NextContinuationToken>\n";
    if (next && !v2) body += "  <NextMarker>" + text(*next) + "</NextMarker>\n";
    if (token) body += "  <ContinuationToken>" + xml_escape(*token) + "</ContinuationToken>\n";
    // Entries are in key order across both sorts, but the reply keeps the sorts apart: this pass
    // writes the objects and the next one the common prefixes.
    for (const auto& e : page) {
        if (!e.object) continue;
        const ObjectMeta& o = *e.object;
        // Size is the unsealed size, so a listing agrees with HEAD and GET for encrypted objects.
        body += "  <Contents>\n    <Key>" + text(o.key) + "</Key>\n    <LastModified>" + xml_escape(o.created_at) +
                "</LastModified>\n    <ETag>\"" + xml_escape(o.etag) + "\"</ETag>\n    <Size>" +
                std::to_string(plain_size(o)) + "</Size>\n    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n";
    }
    for (const auto& e : page)
        if (!e.object)
            body += "  <CommonPrefixes>\n    <Prefix>" + text(e.common_prefix) + "</Prefix>\n  </CommonPrefixes>\n";
    body += "</ListBucketResult>";
    return http::Response::xml(std::move(body));
}

namespace {

// A PUT whose body went to a spool file as it came: the file becomes the object.
http::Response put_spooled(const s3::BlobBucket& handle, const std::string& key, const http::Request& request,
                           const std::string& ct, s3::ObjectSpool& spool, std::optional<WriteCondition>& condition,
                           s3::ChunkedBody* chunked) {
    const std::string& bucket = handle.name();
    // Writing the spool may have failed while the body was still arriving; this is where that
    // failure becomes a reply, before any digest of an incomplete file is used.
    if (const auto& failed = spool.failure()) {
        log_error("put_object", *failed);
        return store_failed(*failed, "Failed to store object", bucket, key);
    }
    // Ends the body before its digests are asked for below.
    spool.body_complete();
    const std::string md5 = spool.md5_raw();
    // This check and the checksum that follows run before write_upload, so a damaged upload leaves
    // an existing object as it was.
    if (auto bad = s3_helpers::content_md5_digest_mismatch(request.headers, md5, key)) return std::move(*bad);
    auto checksum = checked_checksum(request, &spool, {}, chunked, key);
    if (!checksum) return std::move(checksum.error());
    auto headers = stored_headers(request);
    if (*checksum) headers.insert(**checksum);
    // The ETag is the hexadecimal MD5 of the body, taken from the spool so that the file need not
    // be read again. The spec holds a pointer to the caller's condition, which must stay in place
    // until the write has returned.
    server::access::BlobWrite spec{ct, user_metadata(request), s3::auth::hex_encode(md5), std::nullopt,
                                   condition ? &*condition : nullptr, std::move(headers)};
    // Gives the file away, so nothing below may count on the spool still having it.
    auto rec = handle.write_upload(spool.take_file(), key, std::move(spec));
    // Asked before the general failure, or else an unmet condition would be logged and reported as
    // a storage error.
    if (!rec && condition && !condition->met()) return unmet_condition(*condition, key);
    if (!rec) {
        // A missing bucket is the client's mistake and stays out of the log.
        if (!rec.error().is(EngineError::Kind::BucketNotFound)) log_error("put_object", rec.error());
        return store_failed(rec.error(), "Failed to store object", bucket, key);
    }
    http::Response r = http::Response::xml("").header("ETag", "\"" + rec->etag + "\"");
    if (*checksum) r.add_header((*checksum)->first, (*checksum)->second);
    return r;
}

}  // namespace

// Settles the encryption mode and the write condition from the headers first, as both may refuse
// the request, and then takes one of two roads: a spooled file that becomes the object, or a body
// in memory that may be sealed before it is written.
http::Response put_object(S3State& state, const s3::BlobBucket& handle, const std::string& key,
                          const http::Request& request, s3::ObjectSpool* spool, s3::ChunkedBody* chunked) {
    const std::string& bucket = handle.name();
    const std::string* ct_header = request.header("content-type");
    const std::string ct = ct_header ? *ct_header : std::string("application/octet-stream");
    auto mode = s3_encryption::parse_sse_headers(request.headers, state.sse_config());
    if (!mode) return std::move(mode.error());
    auto condition = write_condition(request, key);
    if (!condition) return std::move(condition.error());
    // A body is spooled only for an object stored as sent (object_body decides from the head).
    if (spool && mode->kind == SseMode::Kind::None)
        return put_spooled(handle, key, request, ct, *spool, *condition, chunked);
    // Sealing needs the body in memory, and here it went to the spool. The request is refused,
    // because going on would store whatever the request still holds in place of the object.
    if (spool) return error_response(500, "InternalError", "Failed to store object: the body was not kept", key);
    // Backs the view in `body` when the framing is decoded here, so it has to live until the
    // write.
    std::string decoded;
    std::string_view body = memory_body(request, chunked, decoded);
    // Digest and checksum cover the decoded, unsealed bytes, the form in which the client computed
    // them.
    if (auto bad = s3_helpers::content_md5_mismatch(request.headers, body, key)) return std::move(*bad);
    auto checksum = checked_checksum(request, nullptr, body, chunked, key);
    if (!checksum) return std::move(checksum.error());
    auto headers = stored_headers(request);
    // The checksum is kept among the stored headers under its x-amz-checksum- name, where
    // add_object_headers looks for it when a reader asks.
    if (*checksum) headers.insert(**checksum);
    // Declared out here because `stored` points into it up to the write.
    std::string sealed;
    if (mode->kind != SseMode::Kind::None) {
        auto s = s3_encryption::encrypt_for_mode(body, *mode, state.sse_config());
        if (!s) return error_response(500, "InternalError", "encryption failed: " + s.error(), key);
        sealed = std::move(*s);
    }
    // Plain bodies go to the store as received, without a copy.
    std::string_view stored = mode->kind == SseMode::Kind::None ? body : std::string_view(sealed);
    auto meta = user_metadata(request);
    // The marker records the encryption mode in the metadata as "_sse". stored_kind reads the mode
    // from the metadata when the object is served, so sealed bytes without the marker would go out
    // undecrypted.
    auto marker = s3_encryption::sse_marker(*mode);
    if (marker) meta["_sse"] = *marker;
    // A sealed object keeps the digest of what the client sent, so its ETag is what the client
    // can check (and the same content gives the same ETag).
    std::optional<std::string> etag;
    if (marker) etag = s3_helpers::md5_hex(body);
    // The last field tells the store that the bytes are sealed. The condition is passed by
    // address, so that its outcome can be read after a failed write.
    server::access::BlobWrite spec{ct, std::move(meta), std::move(etag), std::nullopt,
                                   *condition ? &**condition : nullptr, std::move(headers), marker.has_value()};
    auto rec = handle.write(key, stored, std::move(spec));
    // An unmet condition is a normal answer to the client, so it is sorted out before anything is
    // logged as an error.
    if (!rec && *condition && !(*condition)->met()) return unmet_condition(**condition, key);
    if (!rec) {
        if (!rec.error().is(EngineError::Kind::BucketNotFound)) log_error("put_object", rec.error());
        return store_failed(rec.error(), "Failed to store object", bucket, key);
    }
    http::Response r = http::Response::xml("");
    r.add_header("ETag", "\"" + rec->etag + "\"");
    if (*checksum) r.add_header((*checksum)->first, (*checksum)->second);
    s3_encryption::add_sse_response_header(r, mode->kind);
    return r;
}

// Resolves the source header, tests the copy-source conditions, and returns the bytes decrypted
// together with the source's record. Callers must make sure that x-amz-copy-source is present,
// since it is dereferenced without a test. `from` must be the handle of the bucket the header
// names.
std::expected<CopySource, http::Response> read_copy_source(S3State& state, const s3::BlobBucket& from,
                                                           const http::Request& request, const std::string& key) {
    // Decoded first, then split at the first slash: "/media/cats/a.jpg" gives bucket "media" and
    // key "cats/a.jpg". Later slashes belong to the key.
    std::string source = http::url_decode(*request.header("x-amz-copy-source"));
    if (source.starts_with('/')) source.erase(0, 1);
    size_t slash = source.find('/');
    if (slash == std::string::npos)
        return std::unexpected(error_response(400, "InvalidArgument", "Invalid x-amz-copy-source", key));
    CopySource out;
    out.bucket = source.substr(0, slash);
    out.key = source.substr(slash + 1);
    const std::string& src_bucket = out.bucket;
    const std::string& src_key = out.key;
    // The source is read only from the bucket the copy was decided for.
    if (from.name() != src_bucket) return std::unexpected(error_response(403, "AccessDenied", "Access Denied", src_bucket));
    // When the head fails the condition is passed over, and the read below gives the error reply.
    if (const std::string* v = request.header("x-amz-copy-source-if-match"))
        if (auto head = from.head(src_key); head && *v != "*" && strip_quotes(*v) != head->etag)
            return std::unexpected(precondition_failed(src_key));
    if (const std::string* v = request.header("x-amz-copy-source-if-none-match"))
        if (auto head = from.head(src_key); head && strip_quotes(*v) == head->etag)
            return std::unexpected(precondition_failed(src_key));
    auto got = from.read(src_key);
    if (!got) {
        if (is_missing(got.error())) return std::unexpected(no_such_key(src_key));
        log_error("copy get_object", got.error());
        return std::unexpected(error_response(500, "InternalError", "Failed to read source object", src_key));
    }
    auto& [src_bytes, src_meta] = *got;
    SseMode src_mode;
    switch (s3_encryption::stored_kind(src_meta.metadata)) {
        case SseMode::Kind::SseS3: src_mode = SseMode::s3(); break;
        case SseMode::Kind::SseC: {
            // The source's key comes in the copy-source headers; the plain SSE-C headers are the
            // target's.
            auto m = s3_encryption::parse_copy_source_key(request.headers);
            if (!m) return std::unexpected(std::move(m.error()));
            // There are two levels: an error means the key headers were unusable and brings its
            // own reply, while an empty optional means they were not sent at all.
            if (!*m)
                return std::unexpected(error_response(
                    400, "InvalidRequest",
                    "The source object is SSE-C encrypted: provide its key in the "
                    "x-amz-copy-source-server-side-encryption-customer-* headers.",
                    src_key));
            src_mode = std::move(**m);
            break;
        }
        default: break;
    }
    // Moved only after the mode was read from it. It still carries the source's "_sse" marker,
    // which copy_object has to remove or replace.
    out.meta = std::move(src_meta);
    // Unsealed bytes are moved on without another copy.
    if (src_mode.kind == SseMode::Kind::None) {
        out.plain = std::move(src_bytes);
        return out;
    }
    auto plain = s3_encryption::decrypt_for_mode(src_bytes, src_mode, state.sse_config());
    if (!plain && src_mode.kind == SseMode::Kind::SseC) return std::unexpected(wrong_customer_key(src_key));
    if (!plain)
        return std::unexpected(error_response(500, "InternalError", "decryption failed: " + plain.error(), src_key));
    out.plain = std::move(*plain);
    return out;
}

// Copies by way of the plain bytes: the source is decrypted in its own mode and sealed again in
// the mode the request asks for. The two need not match, and the source's encryption is not
// inherited by the target.
http::Response copy_object(S3State& state, const s3::BlobBucket& handle, const s3::BlobBucket& source,
                           const std::string& key, const http::Request& request) {
    const std::string& bucket = handle.name();
    // Read first, so that a header this server cannot honour is refused before the source is
    // loaded.
    auto condition = write_condition(request, key);
    if (!condition) return std::move(condition.error());
    auto src = read_copy_source(state, source, request, key);
    if (!src) return std::move(src.error());
    const std::string* plain = &src->plain;
    const ObjectMeta& src_meta = src->meta;
    auto target = s3_encryption::parse_sse_headers(request.headers, state.sse_config());
    if (!target) return std::move(target.error());
    std::expected<std::string, std::string> sealed;
    // Views either the source bytes or `sealed`; both are locals that outlive the write.
    std::string_view stored = *plain;
    if (target->kind != SseMode::Kind::None) {
        sealed = s3_encryption::encrypt_for_mode(*plain, *target, state.sse_config());
        if (!sealed) return error_response(500, "InternalError", "encryption failed: " + sealed.error(), key);
        stored = *sealed;
    }
    std::map<std::string, std::string> meta, headers;
    const std::string* directive = request.header("x-amz-metadata-directive");
    // Only the exact word REPLACE takes metadata and headers from the request. Any other value, or
    // none, copies those of the source.
    if (directive && *directive == "REPLACE") {
        meta = user_metadata(request);
        headers = stored_headers(request);
        // The bytes are the source's: so is their checksum.
        for (const auto& [name, value] : src_meta.headers)
            if (name.starts_with("x-amz-checksum-")) headers[name] = value;
    } else {
        meta = src_meta.metadata;
        // The marker describes the source's bytes. Left in place on an unencrypted target, it
        // would make later reads try to decrypt plain data.
        meta.erase("_sse");
        headers = src_meta.headers;
    }
    // x-amz-checksum-algorithm asks the copy to carry that checksum of its bytes.
    if (const std::string* name = request.header("x-amz-checksum-algorithm")) {
        auto a = s3::checksum_algorithm(*name);
        if (!a) return error_response(400, "InvalidRequest", "Checksum algorithm provided is unsupported.", key);
        // The checksum type shares this prefix and goes as well, so a copy of a multipart object
        // no longer claims the old type. Replies then call the new checksum FULL_OBJECT, which
        // fits, as it is computed over the whole plain content.
        std::erase_if(headers, [](const auto& h) { return h.first.starts_with("x-amz-checksum-"); });
        s3::Checksum sum(*a);
        sum.update(*plain);
        headers[s3::checksum_header(*a)] = sum.finish();
    }
    auto marker = s3_encryption::sse_marker(*target);
    if (marker) meta["_sse"] = *marker;
    const std::string* ct_header = request.header("content-type");
    const std::string ct = ct_header ? *ct_header : content_type_or_default(src_meta.content_type);
    std::optional<std::string> etag;
    // As in put_object, a sealed target gets the MD5 of its plain bytes as ETag, so copies of one
    // content agree whatever key sealed them.
    if (marker) etag = s3_helpers::md5_hex(*plain);
    server::access::BlobWrite spec{ct, std::move(meta), std::move(etag), std::nullopt,
                                   *condition ? &**condition : nullptr, std::move(headers), marker.has_value()};
    auto rec = handle.write(key, stored, std::move(spec));
    if (!rec && *condition && !(*condition)->met()) return unmet_condition(**condition, key);
    if (!rec) {
        if (!rec.error().is(EngineError::Kind::BucketNotFound)) log_error("copy put_object", rec.error());
        return store_failed(rec.error(), "Failed to store copied object", bucket, key);
    }
    // A copy answers with the new ETag and time in the body, where S3 clients look for them, while
    // a PUT sends its ETag as a header.
    http::Response r = http::Response::xml(std::string(s3_helpers::kXmlDecl) + "\n<CopyObjectResult>\n  <ETag>\"" +
                                           xml_escape(rec->etag) + "\"</ETag>\n  <LastModified>" + rec->created_at +
                                           "</LastModified>\n</CopyObjectResult>");
    s3_encryption::add_sse_response_header(r, target->kind);
    return r;
}

namespace {

// Conditions on a delete this server does not check. A delete that names one is refused whole:
// deleting without checking it would remove what the client asked to keep.
constexpr std::string_view kUncheckedDeleteHeaders[] = {"x-amz-if-match-size", "x-amz-if-match-last-modified-time"};
// The names of the same two conditions as they appear inside an Object element of a multi-object
// delete.
constexpr std::string_view kUncheckedDeleteElements[] = {"Size", "LastModifiedTime"};

// `what` is the header or element that was found, so the client can see which condition to leave
// out.
http::Response unchecked_condition(std::string_view what, const std::string& resource) {
    return error_response(501, "NotImplemented",
                          "Conditional deletes by " + std::string(what) +
                              " are not implemented by this server; nothing was deleted (If-Match and an ETag are)",
                          resource);
}

}  // namespace

// Deleting a key that does not exist succeeds with 204, as in S3, so a client may repeat a delete.
// With If-Match the same case is a failed condition.
http::Response delete_object(S3State&, const s3::BlobBucket& bucket, const std::string& key,
                             const http::Request& request) {
    for (auto name : kUncheckedDeleteHeaders)
        if (request.header(std::string(name))) return unchecked_condition(name, key);
    // Tested on its own because is_missing below also covers a missing bucket, which would
    // otherwise pass as a successful delete.
    if (!bucket.exists())
        return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket.name());
    std::optional<WriteCondition> condition;
    if (const std::string* match = request.header("if-match")) {
        condition.emplace();
        condition->etag = *match == "*" ? std::string("*") : strip_quotes(*match);
    }
    auto r = bucket.remove(key, condition ? &*condition : nullptr);
    // Must come before the is_missing test: a conditional delete of an absent key gives 404 here,
    // where the test below would let it through as 204.
    if (!r && condition && !condition->met()) return unmet_condition(*condition, key);
    if (!r && !is_missing(r.error())) {
        log_error("delete_object", r.error());
        return error_response(500, "InternalError", "Failed to delete object", key);
    }
    return empty_status(204, "No Content");
}

// Refusals that concern the whole request come first; after that each key is removed by itself and
// a failure becomes an Error entry, so the reply can report successes and failures side by side.
http::Response delete_objects(S3State&, const s3::BlobBucket& bucket, const http::Request& request) {
    const std::string body = body_text(request);
    std::string out(s3_helpers::kXmlDecl);
    out += "\n<DeleteResult xmlns=\"" + std::string(s3_helpers::kS3Namespace) + "\">\n";
    // Each <Object> names a key and, optionally, its ETag; a body of bare <Key> elements is taken too.
    auto objects = s3_helpers::extract_elements(body, "Object");
    // Bare keys are wrapped to give the loops below one shape to handle. The text is still escaped
    // as it came, so wrapping it needs no escaping and the single unescape below is enough.
    if (objects.empty())
        for (const auto& k : s3_helpers::extract_elements(body, "Key")) objects.push_back("<Key>" + k + "</Key>");
    // A separate pass over the full list, before the first removal. Tested inside the delete loop,
    // a condition on the last object would be refused after the others were gone.
    for (const auto& object : objects)
        for (auto name : kUncheckedDeleteElements)
            if (!s3_helpers::extract_elements(object, std::string(name)).empty())
                return unchecked_condition(name, bucket.name());
    if (!bucket.exists())
        return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket.name());
    for (const auto& object : objects) {
        // The first Key of an object counts; an object without one is skipped and leaves no entry
        // in the reply.
        auto keys = s3_helpers::extract_elements(object, "Key");
        if (keys.empty()) continue;
        // Keys come XML-escaped in the request; the stored key is the unescaped text.
        const std::string key = s3_helpers::xml_unescape(keys.front());
        // An ETag beside the key deletes only that version, as If-Match does for one DELETE.
        std::optional<WriteCondition> condition;
        // The tag is unescaped before its quotes are stripped, since they may arrive as entities
        // that strip_quotes would not recognise.
        if (auto tags = s3_helpers::extract_elements(object, "ETag"); !tags.empty()) {
            condition.emplace();
            std::string tag = s3_helpers::xml_unescape(tags.front());
            condition->etag = tag == "*" ? tag : strip_quotes(tag);
        }
        auto r = bucket.remove(key, condition ? &*condition : nullptr);
        if (!r && condition && !condition->met()) {
            // Gives the same distinction as unmet_condition, but as an entry in the list, because
            // one failed key does not end the request.
            const bool missing = condition->outcome == WriteCondition::Outcome::Missing;
            out += "  <Error><Key>" + xml_escape(key) + "</Key><Code>" + (missing ? "NoSuchKey" : "PreconditionFailed") +
                   "</Code><Message>" +
                   (missing ? "The specified key does not exist" : "At least one of the pre-conditions you specified did not hold") +
                   "</Message></Error>\n";
            continue;
        }
        // A key that was not there falls through to Deleted, in line with the 204 of a single
        // delete.
        if (!r && !is_missing(r.error())) {
            log_error("delete_objects", r.error());
            out += "  <Error><Key>" + xml_escape(key) + "</Key><Code>InternalError</Code><Message>" +
                   xml_escape(r.error().message()) + "</Message></Error>\n";
            continue;
        }
        out += "  <Deleted><Key>" + xml_escape(key) + "</Key></Deleted>\n";
    }
    out += "</DeleteResult>";
    return http::Response::xml(std::move(out));
}

// Tags are not stored apart: they are metadata entries whose names begin with "tag-". The four
// characters are cut off here, so "tag-team" is listed as "team".
http::Response get_object_tagging(S3State&, const s3::BlobBucket& bucket, const std::string& key) {
    auto meta = bucket.head(key);
    if (!meta) {
        if (is_missing(meta.error())) return no_such_key(key);
        return error_response(500, "InternalError", s3_helpers::engine_text(meta.error()), key);
    }
    std::string body(s3_helpers::kXmlDecl);
    body += "\n<Tagging>\n  <TagSet>\n";
    for (const auto& [name, value] : meta->metadata)
        if (name.starts_with("tag-"))
            body += "    <Tag><Key>" + xml_escape(name.substr(4)) + "</Key><Value>" + xml_escape(value) + "</Value></Tag>\n";
    body += "  </TagSet>\n</Tagging>";
    return http::Response::xml(std::move(body));
}

namespace {

// Rewrites an object with new tags, keeping its bytes, ETag and creation time: only the
// metadata changes.
http::Response retag(const s3::BlobBucket& bucket, const std::string& key,
                     const std::vector<std::pair<std::string, std::string>>& tags, bool deleting) {
    // The callback gets the object's current record and returns the one to replace it, so the new
    // metadata starts from what the store holds and not from an earlier head.
    auto rec = bucket.rewrite(key, [&](const ObjectMeta& meta) {
        server::access::BlobRewrite next;
        next.content_type = content_type_or_default(meta.content_type);
        // Old tags are left out, which makes this a replacement of the whole set and not a merge.
        // The other entries must be carried over, above all "_sse", without which a sealed object
        // could no longer be decrypted.
        for (const auto& [name, value] : meta.metadata)
            if (!name.starts_with("tag-")) next.metadata[name] = value;
        // If a name is given twice, the last value stays.
        for (const auto& [k, v] : tags) next.metadata["tag-" + k] = v;
        // The bytes are not touched, so the flag has to repeat what the current record says about
        // them.
        next.sealed = s3_encryption::stored_kind(meta.metadata) != SseMode::Kind::None;
        return next;
    });
    if (!rec) {
        if (is_missing(rec.error())) return no_such_key(key);
        return error_response(500, "InternalError", s3_helpers::engine_text(rec.error()), key);
    }
    return deleting ? empty_status(204, "No Content") : http::Response::xml("");
}

}  // namespace

// Names and values are collected as two lists and paired by position, the first Key with the first
// Value. The shorter list sets the number of tags. An empty set is accepted and clears the tags.
http::Response put_object_tagging(S3State&, const s3::BlobBucket& bucket, const std::string& key,
                                  const http::Request& request) {
    const std::string body = body_text(request);
    auto keys = s3_helpers::extract_elements(body, "Key");
    auto values = s3_helpers::extract_elements(body, "Value");
    std::vector<std::pair<std::string, std::string>> tags;
    for (size_t i = 0; i < std::min(keys.size(), values.size()); ++i)
        tags.emplace_back(s3_helpers::xml_unescape(keys[i]), s3_helpers::xml_unescape(values[i]));
    return retag(bucket, key, tags, false);
}

// An empty list makes retag drop the existing tags and add none; the flag only changes the success
// reply to 204.
http::Response delete_object_tagging(S3State&, const s3::BlobBucket& bucket, const std::string& key) {
    return retag(bucket, key, {}, true);
}

}  // namespace tavri::s3_object
