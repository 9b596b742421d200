// AWS Signature Version 4 check of S3 requests: the Authorization-header form and the presigned
// URL form, against the configured access keys. Called by the S3 request loop for every request
// but a CORS pre-flight when credentials are configured; the answer is only accept or refuse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/src/request.h"

namespace tavri::s3 {

// Access key to secret key.
using S3Credentials = std::map<std::string, std::string>;

namespace auth {

// Longest lifetime a presigned URL may ask for (seven days).
inline constexpr uint64_t kMaxPresignedExpiry = 604800;
// How far a request date may lie from the server's clock.
inline constexpr int64_t kClockSkewSeconds = 900;

std::string hex_encode(std::string_view bytes);
// The 32-byte signing key of a secret, a date (YYYYMMDD) and a credential scope
// (date/region/service/aws4_request; a missing region or service is us-east-1 or s3).
std::string signing_key(std::string_view secret, std::string_view date, std::string_view scope);
// The canonical query string: raw pairs sorted by name then value, X-Amz-Signature left out
// when `presigned`.
std::string canonical_query(std::string_view raw_query, bool presigned);
// Seconds since 1970 of an ISO basic time (YYYYMMDDTHHMMSSZ), or nothing when unreadable.
std::optional<int64_t> amz_time(std::string_view text);

// True when the request carries a valid signature of a configured key. `query` is the decoded
// query map; `now` the wall-clock time in seconds since 1970.
bool authenticate(const http::Request& request, const std::unordered_map<std::string, std::string>& query,
                  const S3Credentials& credentials, int64_t now);

enum class HeadAuth { Refused, Accepted, NeedsBody };

// The check on a request's head alone, before any body byte is read: presigned URLs and signed
// heads that declare their payload (a digest or UNSIGNED-PAYLOAD) are decided here; a signed head
// without x-amz-content-sha256 needs the body (NeedsBody: read it under a small cap, then call
// authenticate). An Accepted head that declared a digest still needs payload_matches.
HeadAuth authenticate_head(const http::Request& head, const std::unordered_map<std::string, std::string>& query,
                           const S3Credentials& credentials, int64_t now);
// The body's SHA-256 equals the declared x-amz-content-sha256 digest (true when none was declared).
bool payload_matches(const http::Request& request);
// The same for a body hashed as it arrived: `body_sha256_hex` is its digest.
bool payload_matches(const http::Request& head, const std::string& body_sha256_hex);
// Whether the head declares the payload's digest (so the body must be hashed with SHA-256).
bool declares_payload_digest(const http::Request& head);

// What the chunks of a signed streaming upload (aws-chunked, x-amz-content-sha256:
// STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER]) are signed with: the request's signing key, time
// and scope, and the head's signature, which seeds the chain (each chunk signs the one before).
struct StreamSigning {
    std::string key, date_time, scope, seed;
    StreamSigning() = default;
    StreamSigning(const StreamSigning&) = default;
    ~StreamSigning();
};
// Checks a streaming head's own signature (its payload hash is the STREAMING- text itself); the
// chain's start, or nothing when refused.
std::optional<StreamSigning> authenticate_streaming_head(const http::Request& head, const S3Credentials& credentials,
                                                         int64_t now);
// The signature a chunk must carry: over the previous signature and the chunk's SHA-256 (hex).
std::string chunk_signature(const StreamSigning& s, std::string_view previous, std::string_view chunk_sha256_hex);
// The signature of the trailer: over the last chunk's signature and the trailing headers, each
// as "name:value\n".
std::string trailer_signature(const StreamSigning& s, std::string_view previous, std::string_view trailer_text);
// Constant-time comparison of two signatures.
bool same_signature(std::string_view a, std::string_view b);

}  // namespace auth
}  // namespace tavri::s3
