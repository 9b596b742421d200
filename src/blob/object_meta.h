// The metadata record of a stored object and its JSON sidecar text, plus the small helpers the
// object writer stamps it with (entity tag, creation time, the compressed-type test, the
// switch reader). Used by the blob store, the engine's object operations and the S3 front end.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri {

struct ObjectMeta {
    std::string key;
    std::string bucket;
    uint64_t size = 0;
    std::string content_type;
    std::string etag;
    std::string created_at;
    std::map<std::string, std::string> metadata;
    // Headers stored with the object and given back on reads (lower-case names: cache-control,
    // content-disposition, content-encoding, content-language, expires, x-amz-checksum-*).
    // Records written before it have none.
    std::map<std::string, std::string> headers;
    std::optional<std::string> storage_compression;
    std::optional<uint64_t> stored_size;
    uint32_t format_version = 1;

    // The JSON view: key, bucket, size, content_type, etag, created_at, metadata, then headers,
    // storage_compression and stored_size only when present, format_version last.
    base::Document to_json() const;
    // The compact sidecar text of to_json.
    std::string to_text() const;
    // Reads a sidecar text; the error is the reader's message (a missing or twice-given member is
    // named; wrong types and trailing bytes are refused).
    static std::expected<ObjectMeta, std::string> from_json(std::string_view text);
};

namespace blob {

// 32 lowercase hex digits of the MD5 digest of `data`.
std::string md5_etag(std::string_view data);
// UTC time in whole seconds as YYYY-MM-DDTHH:MM:SSZ; a time before 1970 gives the epoch.
std::string utc_timestamp(int64_t unix_seconds);
std::string utc_timestamp_now();
// Content types whose bodies are already compressed (images, audio, video, archives, office
// formats); compared on an ASCII-lowercased copy, exact names matched whole.
bool is_compressed_content_type(std::string_view content_type);
// A blob switch: on for "1", or "true" / "on" in any case; everything else (and unset) is off.
bool env_flag(const char* name);

}  // namespace blob
}  // namespace tavri
