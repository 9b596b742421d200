// Text helpers of the S3 front end: the XML error reply, XML escaping and the substring search
// that reads the few XML request bodies, the HTTP date of a stored timestamp, and the hex
// digests. Used by every S3 operation and by the request loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/src/response.h"
#include "doc/common/engine_error.h"

namespace tavri::s3_helpers {

inline constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The S3 XML error document with the status's reason phrase.
http::Response error_response(uint16_t status, std::string_view code, std::string_view message,
                              std::string_view resource);

// & < > " ' as entities; '&' first, so an entity in the input is escaped again.
std::string xml_escape(std::string_view text);
// The five named entities and decimal or hex character references back to text; anything
// else (an unknown or unterminated entity) stays as written.
std::string xml_unescape(std::string_view text);
// The raw contents of every <name>...</name> in `body`, in order (plain substring search).
std::vector<std::string> extract_elements(std::string_view body, std::string_view name);

// "Tue, 02 Jan 2024 03:04:05 GMT" of "2024-01-02T03:04:05Z"; a text of at most 18 bytes (after
// trimming) comes back unchanged. Never fails.
std::string http_date(std::string_view timestamp);
// Seconds since the epoch of an HTTP date in any of the three forms HTTP accepts (IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT", asctime
// "Sun Nov  6 08:49:37 1994"); nothing for any other text, which conditions then ignore.
std::optional<int64_t> http_date_seconds(std::string_view text);
// Seconds since the epoch of a stored timestamp ("2024-01-02T03:04:05[.fff]Z"), to the second.
std::optional<int64_t> timestamp_seconds(std::string_view timestamp);

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);
// The 16 raw bytes of the MD5 digest.
std::string md5_raw(std::string_view bytes);

// The text of a store error as S3 replies show it: its message without the "io error: " of
// refusals the store reports as I/O (bucket names).
std::string engine_text(const EngineError& e);

// A key or prefix as a listing with encoding-type=url shows it: every byte but A-Z a-z 0-9 - _ . ~
// and '/' as %XX.
std::string url_encode_key(std::string_view text);

// Metadata values travel in HTTP headers, which carry ASCII only. As S3 does, a value written as
// RFC 2047 encoded words (=?UTF-8?B?...?= or =?UTF-8?Q?...?=) is stored decoded, and a stored
// value that is not printable ASCII goes out as one UTF-8 B encoded word.
std::string decode_encoded_words(std::string_view value);
std::string mail_safe(std::string_view value);

// The Content-MD5 check of a body: nothing when the header is absent or matches; else the 400
// reply (InvalidDigest for a header that is not a Base64 MD5, BadDigest for another digest).
std::optional<http::Response> content_md5_mismatch(const std::unordered_map<std::string, std::string>& headers,
                                                   std::string_view body, std::string_view resource);
// The same for a body hashed as it arrived: `body_md5` is its raw MD5.
std::optional<http::Response> content_md5_digest_mismatch(const std::unordered_map<std::string, std::string>& headers,
                                                          std::string_view body_md5, std::string_view resource);

// An unsigned decimal with an optional leading '+', nothing else; nothing on overflow.
std::optional<uint64_t> parse_u64_plus(std::string_view text);


}  // namespace tavri::s3_helpers
