// The values a reader of the object store holds: an object's record (ObjectMeta, with its JSON
// sidecar text) and the condition a write or delete must meet (WriteCondition). No store call is
// declared here, so the front ends may hold these values while the store itself stays behind the
// access layer.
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

// A condition on the key's current version that a write or delete must meet when it takes
// effect (S3's If-None-Match: * and If-Match). The store fills `outcome`.
struct WriteCondition {
    bool must_be_absent = false;       // no version of the key may exist
    std::optional<std::string> etag;   // the current version's tag must be this ("*": any version)
    enum class Outcome { Met, Failed, Missing } outcome = Outcome::Met;  // Missing: etag given, no object
    bool met() const { return outcome == Outcome::Met; }
};

}  // namespace tavri
