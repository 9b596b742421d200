// The small helpers the object writer stamps a record with (entity tag, creation time, the
// compressed-type test, the switch reader); the record itself is in object_meta_types.h. Used by
// the blob store and the engine's object operations.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "doc/blob/object_meta_types.h"

namespace tavri {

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
